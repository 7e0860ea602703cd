#pragma once

// The number, currency and date/time formatting values the engine formats
// and parses user text with. Nothing reads the C library's locale: the
// process-wide values start as locale 0's fixed values and change only when
// a holder of the format-settings lock restores another record (the table
// upgrade installs a table's locale for a while and puts the old values
// back). The values, the decimal separator among them, are swapped as one
// record: readers take a snapshot of it, so a swap never tears a value under
// them and the separator always belongs to the record it came with.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace korvel {

struct TFormatSettings {
  std::string CurrencyString;
  std::uint8_t CurrencyFormat = 0;
  std::uint8_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  std::uint8_t CurrencyDecimals = 2;
  char DateSeparator = '-';
  std::string ShortDateFormat;
  std::string LongDateFormat;
  char TimeSeparator = ':';
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::array<std::string, 12> ShortMonthNames;  // January first
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;  // Sunday first
  std::array<std::string, 7> LongDayNames;

  bool operator==(const TFormatSettings&) const = default;
};

// The values of a locale. Locale 0 gives fixed values (ISO-like dates,
// "." decimal, English names); other locales take what the locale table
// knows of them and the stated fall-backs ("$", "M/d/yyyy", "/", ...) for
// everything else, including ids the table does not list.
void GetLocaleFormatSettings(std::uint32_t localeId, TFormatSettings& out);

// A snapshot of the process-wide values; cheap, never torn.
std::shared_ptr<const TFormatSettings> CurrentFormatSettings();
// The decimal separator of the current record, without copying a snapshot
// (the number parsers read it on every call). A caller that needs it together
// with other values reads them all from one CurrentFormatSettings().
char CurrentDecimalSeparator();
// Copies the process-wide values into a record.
void SaveFormatSettings(TFormatSettings& out);
// Makes a record the process-wide values (takes the lock for the swap).
void RestoreFormatSettings(const TFormatSettings& settings);

// The format-settings lock (recursive): held by whoever replaces the
// process-wide values for a while, so two such callers cannot interleave
// their save / install / restore steps.
void LockFormatSettings();
void UnlockFormatSettings();

class TFormatSettingsLock {
 public:
  TFormatSettingsLock() { LockFormatSettings(); }
  ~TFormatSettingsLock() { UnlockFormatSettings(); }
  TFormatSettingsLock(const TFormatSettingsLock&) = delete;
  TFormatSettingsLock& operator=(const TFormatSettingsLock&) = delete;
};

}  // namespace korvel
