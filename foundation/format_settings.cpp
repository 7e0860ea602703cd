#include "foundation/format_settings.h"

#include <mutex>
#include <string_view>

#include "platform/locale_table.h"

namespace korvel {

namespace {

constexpr std::array<const char*, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

void SetEnglishNames(TFormatSettings& s) {
  for (std::size_t i = 0; i < 12; ++i) {
    s.ShortMonthNames[i] = kShortMonths[i];
    s.LongMonthNames[i] = kLongMonths[i];
  }
  for (std::size_t i = 0; i < 7; ++i) {
    s.ShortDayNames[i] = kShortDays[i];
    s.LongDayNames[i] = kLongDays[i];
  }
}

TFormatSettings LocaleZeroSettings() {
  TFormatSettings s;
  s.CurrencyString = "";
  s.CurrencyFormat = 0;
  s.NegCurrFormat = 0;
  s.ThousandSeparator = ',';
  s.DecimalSeparator = '.';
  s.CurrencyDecimals = 2;
  s.DateSeparator = '-';
  s.ShortDateFormat = "yyyy-mm-dd";
  s.LongDateFormat = "dddd, mmmm dd, yyyy";
  s.TimeSeparator = ':';
  s.TimeAMString = "AM";
  s.TimePMString = "PM";
  s.ShortTimeFormat = "hh:mm AMPM";
  s.LongTimeFormat = "hh:mm:ss AMPM";
  SetEnglishNames(s);
  return s;
}

// One separator character from a table text; the fall-back when the text is
// empty.
char SeparatorOf(const char* text, char fallback) {
  return (text != nullptr && text[0] != '\0') ? text[0] : fallback;
}

std::string TextOr(const char* text, const char* fallback) {
  return (text != nullptr && text[0] != '\0') ? std::string(text) : std::string(fallback);
}

// The process-wide record, the decimal separator included, is one value
// behind one small lock: a reader copies the pointer (or reads the separator)
// under it, a swap replaces the pointer under it. The record itself is never
// changed once published.
struct TProcessSettings {
  std::mutex mutex;
  std::shared_ptr<const TFormatSettings> current =
      std::make_shared<const TFormatSettings>(LocaleZeroSettings());
};

// Never destroyed: number parsing may run while static objects go away.
TProcessSettings& ProcessSettings() {
  static TProcessSettings* settings = new TProcessSettings();
  return *settings;
}

std::recursive_mutex& SettingsLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

void GetLocaleFormatSettings(std::uint32_t localeId, TFormatSettings& out) {
  if (localeId == 0) {
    out = LocaleZeroSettings();
    return;
  }
  const LocaleInfo* info = FindLocaleInfo(localeId);
  TFormatSettings s;
  s.CurrencyString = TextOr(info ? info->currency : nullptr, "$");
  s.CurrencyFormat = 0;
  s.NegCurrFormat = 0;
  s.ThousandSeparator = SeparatorOf(info ? info->thousands_separator : nullptr, ',');
  s.DecimalSeparator = SeparatorOf(info ? info->decimal_separator : nullptr, '.');
  s.CurrencyDecimals = 2;
  s.DateSeparator = SeparatorOf(info ? info->date_separator : nullptr, '/');
  s.ShortDateFormat = TextOr(info ? info->short_date_format : nullptr, "M/d/yyyy");
  s.LongDateFormat = "dddd, MMMM dd, yyyy";
  s.TimeSeparator = SeparatorOf(info ? info->time_separator : nullptr, ':');
  s.TimeAMString = "AM";
  s.TimePMString = "PM";

  // The locale's clock: hours with a leading zero when its time format
  // writes two hour letters, a 12-hour clock when it carries an AM/PM mark.
  // Without a format the platform's defaults hold: no zero, 12 hours.
  bool leadingZero = false;
  bool twelveHour = true;
  if (info != nullptr && info->long_time_format != nullptr && info->long_time_format[0] != '\0') {
    const std::string_view format = info->long_time_format;
    leadingZero = format.find("hh") != std::string_view::npos ||
                  format.find("HH") != std::string_view::npos;
    twelveHour = format.find('t') != std::string_view::npos;
  }
  const std::string hour = leadingZero ? "hh" : "h";
  const std::string suffix = twelveHour ? " AMPM" : "";
  s.ShortTimeFormat = hour + ":mm" + suffix;
  s.LongTimeFormat = hour + ":mm:ss" + suffix;
  SetEnglishNames(s);
  out = std::move(s);
}

std::shared_ptr<const TFormatSettings> CurrentFormatSettings() {
  TProcessSettings& process = ProcessSettings();
  std::lock_guard<std::mutex> guard(process.mutex);
  return process.current;
}

char CurrentDecimalSeparator() {
  TProcessSettings& process = ProcessSettings();
  std::lock_guard<std::mutex> guard(process.mutex);
  return process.current->DecimalSeparator;
}

void SaveFormatSettings(TFormatSettings& out) { out = *CurrentFormatSettings(); }

void RestoreFormatSettings(const TFormatSettings& settings) {
  std::lock_guard<std::recursive_mutex> holder(SettingsLock());
  // Built before the swap, and the old record released after it, so the
  // readers' lock covers a pointer exchange only.
  std::shared_ptr<const TFormatSettings> next = std::make_shared<const TFormatSettings>(settings);
  TProcessSettings& process = ProcessSettings();
  {
    std::lock_guard<std::mutex> guard(process.mutex);
    process.current.swap(next);
  }
}

void LockFormatSettings() { SettingsLock().lock(); }

void UnlockFormatSettings() { SettingsLock().unlock(); }

}  // namespace korvel
