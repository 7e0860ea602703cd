#include "foundation/format_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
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

// Record i of a numbered series: its number in CurrencyString and one of
// kSeparators.size() separators, so neighbouring records differ in both.
constexpr std::string_view kSeparators = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

char SeparatorOf(int i) { return kSeparators[static_cast<std::size_t>(i) % kSeparators.size()]; }

TFormatSettings NumberedSettings(int i) {
  TFormatSettings s;
  GetLocaleFormatSettings(0, s);
  s.CurrencyString = std::to_string(i);
  s.DecimalSeparator = SeparatorOf(i);
  return s;
}

int NumberOf(const TFormatSettings& s) { return std::stoi(s.CurrencyString); }

// The decimal separator belongs to the record it came with: a reader that
// takes a record, then the separator alone, then a record again, finds the
// separator of a record installed between the two (never the one before the
// first, which a separate store of the separator would show), and every
// record carries its own separator.
TEST(FormatSettingsThreadsTest, SeparatorIsNeverSeenApartFromItsRecord) {
  TFormatSettings saved;
  SaveFormatSettings(saved);
  TFormatSettingsLock lock;
  RestoreFormatSettings(NumberedSettings(0));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> checked{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto before = CurrentFormatSettings();
        const char separator = CurrentDecimalSeparator();
        const auto after = CurrentFormatSettings();
        const int first = NumberOf(*before);
        const int last = NumberOf(*after);
        for (const auto& s : {before, after}) {
          if (s->DecimalSeparator != SeparatorOf(NumberOf(*s))) ++torn;
        }
        // Beyond a full cycle of separators the numbers do not say which
        // separators were current.
        if (last - first >= static_cast<int>(kSeparators.size())) continue;
        bool seen = false;
        for (int i = first; i <= last; ++i) {
          seen = seen || SeparatorOf(i) == separator;
        }
        if (!seen) ++torn;
        ++checked;
      }
    });
  }
  // The numbers only grow: a series that started again would let a reader
  // that slept through a whole round take a long window for a short one.
  // At least 10,000 records, and on until the readers have checked some
  // windows: on a loaded machine they may not run at all at first.
  for (int i = 1; i <= 10000 || (checked.load() < 100 && i < 20000000); ++i) {
    RestoreFormatSettings(NumberedSettings(i));
  }
  stop = true;
  for (auto& r : readers) r.join();
  RestoreFormatSettings(saved);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(checked.load(), 0);
}

}  // namespace
}  // namespace korvel
