#include "foundation/format_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvel {
namespace {

TEST(FormatSettings, LocaleZeroIsFixed) {
  TFormatSettings s;
  GetLocaleFormatSettings(0, s);
  EXPECT_EQ(s.CurrencyString, "");
  EXPECT_EQ(s.CurrencyFormat, 0);
  EXPECT_EQ(s.NegCurrFormat, 0);
  EXPECT_EQ(s.ThousandSeparator, ',');
  EXPECT_EQ(s.DecimalSeparator, '.');
  EXPECT_EQ(s.CurrencyDecimals, 2);
  EXPECT_EQ(s.DateSeparator, '-');
  EXPECT_EQ(s.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(s.LongDateFormat, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(s.TimeSeparator, ':');
  EXPECT_EQ(s.TimeAMString, "AM");
  EXPECT_EQ(s.TimePMString, "PM");
  EXPECT_EQ(s.ShortTimeFormat, "hh:mm AMPM");
  EXPECT_EQ(s.LongTimeFormat, "hh:mm:ss AMPM");
  EXPECT_EQ(s.ShortMonthNames[0], "Jan");
  EXPECT_EQ(s.ShortMonthNames[11], "Dec");
  EXPECT_EQ(s.LongMonthNames[8], "September");
  EXPECT_EQ(s.ShortDayNames[0], "Sun");
  EXPECT_EQ(s.LongDayNames[6], "Saturday");
}

struct LocaleCase {
  std::uint32_t id;
  const char* currency;
  char thousand, decimal, dateSep;
  const char* shortDate;
  const char* shortTime;
  const char* longTime;
};

TEST(FormatSettings, OtherLocalesFromTheTableWithFallBacks) {
  const LocaleCase cases[] = {
      {1033, "$", ',', '.', '/', "M/d/yyyy", "h:mm AMPM", "h:mm:ss AMPM"},
      {1031, "\x80", '.', ',', '.', "dd.MM.yyyy", "hh:mm", "hh:mm:ss"},
      {1036, "\x80", '\xA0', ',', '/', "dd/MM/yyyy", "hh:mm", "hh:mm:ss"},
      {1034, "\x80", '.', ',', '/', "dd/MM/yyyy", "h:mm", "h:mm:ss"},
      {2058, "$", ',', '.', '/', "dd/MM/yyyy", "hh:mm AMPM", "hh:mm:ss AMPM"},
      // An id the table does not know takes every fall-back.
      {0x1234, "$", ',', '.', '/', "M/d/yyyy", "h:mm AMPM", "h:mm:ss AMPM"},
  };
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(c.id);
    TFormatSettings s;
    GetLocaleFormatSettings(c.id, s);
    EXPECT_EQ(s.CurrencyString, c.currency);
    EXPECT_EQ(s.ThousandSeparator, c.thousand);
    EXPECT_EQ(s.DecimalSeparator, c.decimal);
    EXPECT_EQ(s.DateSeparator, c.dateSep);
    EXPECT_EQ(s.ShortDateFormat, c.shortDate);
    EXPECT_EQ(s.ShortTimeFormat, c.shortTime);
    EXPECT_EQ(s.LongTimeFormat, c.longTime);
    EXPECT_EQ(s.LongDateFormat, "dddd, MMMM dd, yyyy");
    EXPECT_EQ(s.TimeSeparator, ':');
    EXPECT_EQ(s.TimeAMString, "AM");
    EXPECT_EQ(s.CurrencyDecimals, 2);
    EXPECT_EQ(s.LongMonthNames[0], "January");
  }
}

TEST(FormatSettings, SaveInstallRestore) {
  TFormatSettingsLock lock;
  TFormatSettings saved;
  SaveFormatSettings(saved);
  TFormatSettings zero;
  GetLocaleFormatSettings(0, zero);
  EXPECT_EQ(saved, zero) << "the process starts with locale 0's values";

  TFormatSettings german;
  GetLocaleFormatSettings(1031, german);
  RestoreFormatSettings(german);
  EXPECT_EQ(*CurrentFormatSettings(), german);
  EXPECT_EQ(CurrentDecimalSeparator(), ',');

  RestoreFormatSettings(saved);
  TFormatSettings again;
  SaveFormatSettings(again);
  EXPECT_EQ(again, saved);
  EXPECT_EQ(CurrentDecimalSeparator(), '.');
}

TEST(FormatSettings, LockIsRecursive) {
  LockFormatSettings();
  LockFormatSettings();
  UnlockFormatSettings();
  UnlockFormatSettings();
  TFormatSettingsLock outer;
  TFormatSettingsLock inner;
  SUCCEED();
}

// Readers never see half of one record and half of another while a holder
// of the lock swaps the process-wide values back and forth.
TEST(FormatSettings, SwapsAreNeverTorn) {
  TFormatSettings a, b, saved;
  GetLocaleFormatSettings(0, a);
  GetLocaleFormatSettings(1031, b);
  SaveFormatSettings(saved);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto s = CurrentFormatSettings();
        if (!(*s == a) && !(*s == b)) torn.fetch_add(1);
      }
    });
  }
  {
    TFormatSettingsLock lock;
    for (int i = 0; i < 2000; ++i) RestoreFormatSettings(i % 2 == 0 ? b : a);
    RestoreFormatSettings(saved);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace korvel
