/*
 * Converts dates, times, timestamps, booleans and numbers to and from one fixed text form, and
 * maps type and plan codes to their words. The Try functions do the parsing and formatting of
 * dates and times on day numbers and milliseconds of the day, and report failure by returning
 * false. The functions that take or return a date-time double wrap them: they split or compose the
 * double and turn a false into an EConvertError quoting the bad value. The validators run the same
 * parsers and drop the value. Number parsing also depends on the current decimal separator.
 */
#include "foundation/sql_literals.h"

#include <cstdio>

#include "foundation/date_time.h"
#include "foundation/format_settings.h"
#include "foundation/number_text.h"
#include "foundation/native_value.h"

namespace korvel {

namespace {

// Changes a to z only, so the outcome does not depend on the C locale and bytes above 127 pass
// through unchanged.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Unequal lengths are refused first, so the loop can index b with the positions of a. Nothing is
// trimmed.
bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

void AppendPadded(std::string& out, int value, int width) {
  // The longest int takes 11 characters and a terminating zero, so 16 bytes hold any value at the
  // widths used here, 2 and 4.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  out += buffer;
}

}  // namespace

// Scans the format once and never the inserted text, so a percent sign inside an argument is
// copied as it stands.
std::string FormatMessageText(std::string_view format, std::initializer_list<std::string_view> arguments) {
  std::string text;
  auto next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        text.push_back('%');
        ++i;
        continue;
      }
      // With the arguments used up this test fails, the percent sign is copied by the last line of
      // the loop, and the s follows on the next round.
      if (format[i + 1] == 's' && next != arguments.end()) {
        text += *next++;
        ++i;
        continue;
      }
    }
    text.push_back(format[i]);
  }
  return text;
}

void RaiseConvertError(std::string_view format, std::initializer_list<std::string_view> arguments) {
  throw EConvertError(FormatMessageText(format, arguments));
}

// ---- dates and times -------------------------------------------------------

bool TryParseSqlDate(std::string_view text, std::int32_t& dayNumber) {
  // 2024-03-15 splits at 4 into 2024 and 03-15, then at 2 into 03 and 15. Whatever follows the
  // second hyphen goes to the day parser whole, so further text there has to get past
  // TryParseInt32Text.
  const std::size_t first = text.find('-');
  if (first == std::string_view::npos) return false;
  const std::string_view rest = text.substr(first + 1);
  const std::size_t second = rest.find('-');
  if (second == std::string_view::npos) return false;
  int year = 0;
  int month = 0;
  int day = 0;
  if (!TryParseInt32Text(text.substr(0, first), year) || !TryParseInt32Text(rest.substr(0, second), month) ||
      !TryParseInt32Text(rest.substr(second + 1), day)) {
    return false;
  }
  return TryEncodeDate(year, month, day, dayNumber);
}

bool TryParseSqlTime(std::string_view text, std::int32_t& ms) {
  std::string work(text);
  // The marker is searched for in an upper-case copy of the same length, so a position found there
  // also fits work.
  std::string upper(text);
  for (char& c : upper) c = UpperAscii(c);
  bool am = false;
  bool pm = false;
  // PM is looked for only when there is no AM, so the two flags are never both true.
  if (const std::size_t at = upper.find("AM"); at != std::string::npos) {
    work.erase(at, 2);
    am = true;
  } else if (const std::size_t pt = upper.find("PM"); pt != std::string::npos) {
    work.erase(pt, 2);
    pm = true;
  }
  // Cutting the marker from 1:05 PM leaves a trailing blank, which would otherwise reach the
  // minute parser.
  const std::string_view s = TrimBlanks(work);
  const std::size_t firstColon = s.find(':');
  if (firstColon == std::string_view::npos) return false;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  if (!TryParseInt32Text(s.substr(0, firstColon), hour)) return false;
  const std::string_view rest = s.substr(firstColon + 1);
  const std::size_t secondColon = rest.find(':');
  // Seconds and milliseconds are optional, and a dot is looked for only behind a second colon:
  // 13:05:07.250 gives 13, 5, 7 and 250, while in 13:05.5 the whole of 05.5 goes to the minute
  // parser.
  if (secondColon != std::string_view::npos) {
    if (!TryParseInt32Text(rest.substr(0, secondColon), minute)) return false;
    const std::string_view tail = rest.substr(secondColon + 1);
    const std::size_t dot = tail.find('.');
    if (dot != std::string_view::npos) {
      if (!TryParseInt32Text(tail.substr(0, dot), second) || !TryParseInt32Text(tail.substr(dot + 1), millisecond)) {
        return false;
      }
    } else if (!TryParseInt32Text(tail, second)) {
      return false;
    }
  } else if (!TryParseInt32Text(rest, minute)) {
    return false;
  }
  // On the 12-hour clock 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13. Without a
  // marker the hour is taken as written.
  if (am && hour == 12) hour = 0;
  if (pm && hour != 12 && hour < 24) hour += 12;  // a huge hour must not overflow
  return TryEncodeTime(hour, minute, second, millisecond, ms);
}

// The outputs mean nothing after a false: the day may already be set when the time part is
// refused.
bool TryParseSqlTimestamp(std::string_view text, std::int32_t& dayNumber, std::int32_t& ms) {
  const std::size_t blank = text.find(' ');
  // A blank means date plus time. The first one divides them, so 2024-03-15 1:05 PM keeps its
  // second blank in the time part.
  if (blank != std::string_view::npos) {
    return TryParseSqlDate(text.substr(0, blank), dayNumber) &&
           TryParseSqlTime(text.substr(blank + 1), ms);
  }
  if (text.find(':') != std::string_view::npos) {
    dayNumber = kDateDelta;  // a time alone sits on the date of date-time 0
    return TryParseSqlTime(text, ms);
  }
  // A text with neither blank nor colon is taken as a date alone, at midnight.
  ms = 0;
  return TryParseSqlDate(text, dayNumber);
}

bool TryDayNumberToSqlStr(std::int32_t dayNumber, std::string& out) {
  int year = 0;
  int month = 0;
  int day = 0;
  if (!DecodeDate(dayNumber, year, month, day)) return false;
  // The text is gathered in a local and moved at the end, so a refused day number leaves out as it
  // was.
  std::string text;
  AppendPadded(text, year, 4);
  text.push_back('-');
  AppendPadded(text, month, 2);
  text.push_back('-');
  AppendPadded(text, day, 2);
  out = std::move(text);
  return true;
}

bool TryTimeOfDayToSqlStr(bool twentyFourHour, std::int32_t ms, std::string& out) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  if (!DecodeTime(ms, hour, minute, second, millisecond)) return false;
  bool pm = false;
  // Hour 0 becomes 12 AM, 12 drops to 0 and comes back as 12 PM, and 13 becomes 1 PM. The two hour
  // rules at the end of TryParseSqlTime undo this.
  if (!twentyFourHour) {
    if (hour > 11) {
      hour -= 12;
      pm = true;
    }
    if (hour == 0) hour = 12;
  }
  std::string text;
  AppendPadded(text, hour, 2);
  text.push_back(':');
  AppendPadded(text, minute, 2);
  // Seconds go out whenever milliseconds do: "13:05" would read back without
  // the milliseconds of 13:05:00.250.
  if (second != 0 || millisecond != 0) {
    text.push_back(':');
    AppendPadded(text, second, 2);
    if (millisecond != 0) {
      text.push_back('.');
      // Written as a count, not as a decimal fraction: 5 ms gives .5 and 250 ms gives .250,
      // matching how TryParseSqlTime reads the digits.
      text += std::to_string(millisecond);
    }
  }
  if (!twentyFourHour) text += pm ? " PM" : " AM";
  out = std::move(text);
  return true;
}

bool TryTimestampPartsToSqlStr(bool twentyFourHour, std::int32_t dayNumber, std::int32_t ms,
                               std::string& out) {
  std::string date;
  std::string time;
  // Both parts are made in locals before out is touched, so a bad time cannot leave a lone date in
  // it.
  if (!TryDayNumberToSqlStr(dayNumber, date) || !TryTimeOfDayToSqlStr(twentyFourHour, ms, time)) {
    return false;
  }
  out = date + " " + time;
  return true;
}

std::string DateToSqlStr(double dateTime) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  std::string text;
  if (!DateTimeToParts(dateTime, day, ms) || !TryDayNumberToSqlStr(day, text)) {
    // The temporary string behind the view lives until this full expression ends, and the
    // exception takes its own copy of the message before that. RaiseConvertError does not return,
    // so the line after this block is reached only with a finished text.
    RaiseConvertError(kInvalidDateMessage, {FormatFloatText(dateTime, '.')});
  }
  return text;
}

std::string TimeToSqlStr(bool twentyFourHour, double dateTime) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  std::string text;
  // The day part is split off but never written, so a date-time that goes through this text and
  // SqlStrToTime keeps only its time of day.
  if (!DateTimeToParts(dateTime, day, ms) || !TryTimeOfDayToSqlStr(twentyFourHour, ms, text)) {
    RaiseConvertError(kInvalidTimeMessage, {FormatFloatText(dateTime, '.')});
  }
  return text;
}

std::string TimestampToSqlStr(bool twentyFourHour, double dateTime) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  std::string text;
  if (!DateTimeToParts(dateTime, day, ms) ||
      !TryTimestampPartsToSqlStr(twentyFourHour, day, ms, text)) {
    RaiseConvertError(kInvalidDateTimeMessage, {FormatFloatText(dateTime, '.')});
  }
  return text;
}

double SqlStrToDate(std::string_view text) {
  std::int32_t day = 0;
  if (!TryParseSqlDate(text, day)) RaiseConvertError(kInvalidDateMessage, {text});
  return DateTimeFromParts(day, 0);
}

double SqlStrToTime(std::string_view text) {
  std::int32_t ms = 0;
  if (!TryParseSqlTime(text, ms)) RaiseConvertError(kInvalidTimeMessage, {text});
  // kDateDelta is the day of date-time 0, so the result carries a time of day and no whole days.
  return DateTimeFromParts(kDateDelta, ms);
}

double SqlStrToTimestamp(std::string_view text) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!TryParseSqlTimestamp(text, day, ms)) RaiseConvertError(kInvalidDateTimeMessage, {text});
  // Composed, not added: before 1900 the platform's date-time keeps the time
  // as a positive fraction of a negative day count.
  return DateTimeFromParts(day, ms);
}

// ---- booleans ---------------------------------------------------------------

bool TryParseSqlBoolean(std::string_view text, bool& out) {
  // The comparison ignores ASCII case and nothing else: true passes, while 1, T or a word with a
  // blank behind it is refused and leaves out unchanged.
  if (SameTextAscii(text, "TRUE")) {
    out = true;
    return true;
  }
  if (SameTextAscii(text, "FALSE")) {
    out = false;
    return true;
  }
  return false;
}

bool SqlStrToBoolean(std::string_view text) {
  bool value = false;
  if (!TryParseSqlBoolean(text, value)) RaiseConvertError(kInvalidBooleanMessage, {text});
  return value;
}

std::string BooleanToText(bool flag) { return flag ? "True" : "False"; }

// ---- numbers ----------------------------------------------------------------

std::string FloatToSqlStr(double value) { return FormatFloatText(value, '.'); }

std::string CurrencyToSqlStr(std::int64_t currency) { return FormatCurrencyText(currency, '.'); }

bool TryParseSqlFloat(std::string_view text, double& out) {
  // Both separators are handed over, so the text accepted depends on the setting at the time of
  // the call, while FloatToSqlStr and CurrencyToSqlStr pass the dot alone.
  return TryParseFloatText(text, '.', CurrentDecimalSeparator(), out);
}

bool TryParseSqlCurrency(std::string_view text, std::int64_t& out) {
  return TryParseCurrencyText(text, '.', CurrentDecimalSeparator(), out);
}

double SqlStrToFloat(std::string_view text) {
  double value = 0;
  if (!TryParseSqlFloat(text, value)) RaiseConvertError(kInvalidFloatMessage, {text});
  return value;
}

std::int64_t SqlStrToCurrency(std::string_view text) {
  std::int64_t value = 0;
  if (!TryParseSqlCurrency(text, value)) RaiseConvertError(kInvalidFloatMessage, {text});
  return value;
}

// ---- validators -------------------------------------------------------------

bool IsSqlBooleanText(std::string_view text) {
  // The validators call the Try parsers rather than the raising ones, so a bad text costs no
  // exception here.
  bool value = false;
  return TryParseSqlBoolean(text, value);
}

bool IsSqlFloatText(std::string_view text) {
  double value = 0;
  return TryParseSqlFloat(text, value);
}

bool IsSqlCurrencyText(std::string_view text) {
  std::int64_t value = 0;
  return TryParseSqlCurrency(text, value);
}

bool IsSqlDateText(std::string_view text) {
  std::int32_t day = 0;
  return TryParseSqlDate(text, day);
}

bool IsSqlTimestampText(std::string_view text) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  return TryParseSqlTimestamp(text, day, ms);
}

bool IsSqlTimeText(std::string_view text) {
  std::int32_t ms = 0;
  return TryParseSqlTime(text, ms);
}

// ---- plan and DDL words -----------------------------------------------------

std::string OptimizationLevelText(int level) {
  switch (level) {
    case 0: return "UN-OPTIMIZED";
    case 1: return "PARTIALLY-OPTIMIZED";
    case 2: return "OPTIMIZED";
    default: return "";
  }
}

std::string JoinKindText(int kind) {
  switch (kind) {
    case 0: return "CARTESIAN JOIN";
    case 1: return "INNER JOIN";
    case 2: return "LEFT OUTER JOIN";
    default: return "";
  }
}

// Codes start at 1 here, unlike the two lists above, so 0 gives empty text. Each even code is the
// ALL form of the odd code before it.
std::string SetOperationText(int kind) {
  switch (kind) {
    case 1: return "UNION";
    case 2: return "UNION ALL";
    case 3: return "INTERSECT";
    case 4: return "INTERSECT ALL";
    case 5: return "EXCEPT";
    case 6: return "EXCEPT ALL";
    default: return "";
  }
}

// The subtype refines the type, and one that a case does not name falls back to the plain word,
// such as VARCHAR or INTEGER. A dtString of size 21 with such a subtype gives VARCHAR(20).
std::string SqlTypeText(std::uint8_t type, std::uint8_t subtype, std::uint16_t size, std::uint8_t scale) {
  // Character sizes count the terminating zero; the text shows characters.
  const std::string characters = std::to_string(static_cast<int>(size) - 1);
  switch (type) {
    case dtString:
      if (subtype == sbtFixedChar) return "CHAR(" + characters + ")";
      if (subtype == sbtWideChar) return "WIDECHAR(" + characters + ")";
      if (subtype == sbtGuid) return "GUID";
      return "VARCHAR(" + characters + ")";
    case dtDate: return "DATE";
    case dtBlob:
      if (subtype == sbtMemo) return "MEMO";
      if (subtype == sbtGraphic) return "GRAPHIC";
      return "BLOB";
    case dtBoolean: return "BOOLEAN";
    case dtSmallInt: return "SMALLINT";
    case dtInteger: return subtype == sbtAutoInc ? "AUTOINC" : "INTEGER";
    case dtFloat: return subtype == sbtMoney ? "MONEY" : "FLOAT";
    // The first number is fixed at 0 and only the scale comes from the caller: scale 4 gives
    // DECIMAL(0,4).
    case dtBcd: return "DECIMAL(0," + std::to_string(scale) + ")";
    // Byte sizes are written as given; the subtraction of one applies to the character types
    // alone.
    case dtBytes: return "BYTES(" + std::to_string(size) + ")";
    case dtTime: return "TIME";
    case dtTimestamp: return "TIMESTAMP";
    case dtWord: return "WORD";
    case dtVarBytes: return "VARBYTES(" + std::to_string(size) + ")";
    case dtLargeInt: return "LARGEINT";
    default: return "";
  }
}

}  // namespace korvel
