#pragma once

// Value conversion between the engine's data types (restructuring a table,
// query results, CAST, import and export), the user-format date and number
// text of delimited import and export, and the text validators.
//
// All in-place routines take the value buffer as a span: it carries its own
// size, and nothing is ever read or written outside it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/native_value.h"

namespace korvel {

struct TFormatSettings;

// Converts the value in `buffer` from (sourceType, sourceSize) to
// (targetType, targetSize) in place; `scale` is the decimal places of a BCD
// target. Sizes matter for strings, bytes and varbytes (a string's size counts
// its terminating zero); the other types have their native width.
//
// The buffer must hold the source value and the target value: at least
// max(source width, target width) bytes, kValueBufferSize for any pair. A
// string target is cut to targetSize - 1 characters and always terminated.
// Text reads by the rules of the SQL-form readers and validators
// (sql_literals.h): a number takes "." or the locale's decimal separator, so
// a text that IsSqlFloatText / IsSqlCurrencyText accept converts to float /
// BCD under any locale. A bytes or varbytes source keeps its bytes; a smaller
// target gets a zero at its last position.
//
// False when the value does not convert (bad text, a value outside the
// target's range, NaN to an integer, a BLOB, an unknown type, a buffer too
// small): the target then holds zeros (an empty string for a string target).
bool ConvertValue(TDataType sourceType, std::uint16_t sourceSize, std::span<std::uint8_t> buffer,
                  std::uint8_t scale, std::uint16_t targetSize, TDataType targetType);

// 0 and 1 stay, any other 16-bit value gives 1.
std::int16_t NormalizeBoolean(std::int16_t value);
// -1, 0 or 1.
int SignOf(std::int64_t n);

// SQL-form text in the buffer (zero-terminated) to the native date (2), time
// (10) or timestamp (11) over it; other types are left alone and give true.
// Bad text gives false and the value of date-time 0 (day 693594, time 0).
bool ParseDateValue(std::span<std::uint8_t> buffer, TDataType type);

// The same with caller-given formats (delimited import).
bool ParseFormattedDateValue(std::span<std::uint8_t> buffer, TDataType type,
                             std::string_view dateFormat, std::string_view timeFormat);
// A date, time or timestamp value written as zero-terminated text over the
// buffer with the formats (a timestamp: date format, one blank, time format);
// false with empty text when the value is out of range or the text does not
// fit; other types are left alone and give true.
bool FormatDateValue(std::span<std::uint8_t> buffer, TDataType type, std::string_view dateFormat,
                     std::string_view timeFormat);

// Float (7) or BCD (8, stored at `scale`) from text with `separator` as the
// decimal separator; failure stores zero and gives false. Other types are
// left alone and give true.
bool ParseFormattedNumber(std::span<std::uint8_t> buffer, TDataType type, std::uint8_t scale,
                          char separator);
// Float or BCD value written as text with `separator`; failure gives empty
// text and false. Other types are left alone and give true.
bool FormatNumberValue(std::span<std::uint8_t> buffer, TDataType type, char separator);

// Text with `separator` (or the locale's decimal separator) as the decimal
// point; raise EConvertError on bad text.
double TextToFloatSep(std::string_view text, char separator);
std::int64_t TextToCurrencySep(std::string_view text, char separator);
std::string FloatToTextSep(char separator, double value);
std::string CurrencyToTextSep(char separator, std::int64_t currency);

// The upgrade's scaled integer: the last decimal digit is the number of
// decimal places, the other digits the unscaled value (123452 is 123.45).
std::int64_t ScaledIntToCurrency(std::int64_t n);

// Validators: true when the text converts.
bool IsWordText(std::string_view text);      // 0..65535
bool IsIntegerText(std::string_view text);   // 32-bit
bool IsSmallIntText(std::string_view text);  // -32768..32767
bool IsLargeIntText(std::string_view text);  // 64-bit
// The process-wide formats: short date; short date then long or short time
// (or a date alone); long or short time.
bool IsLocaleDateText(std::string_view text);
bool IsLocaleDateTimeText(std::string_view text);
bool IsLocaleTimeText(std::string_view text);

// User-format readers. Dates take the D, M and Y slots of the format and its
// first other character as the separator; two-digit years fall in the
// 50-year window around `currentYear`. Failures raise EConvertError
// ("'%s' is not a valid date", "... time", "... date and time").
std::int32_t ParseDateByFormat(std::string_view text, std::string_view format);
std::int32_t ParseDateByFormat(std::string_view text, std::string_view format, int currentYear);
std::int32_t ParseTimeByFormat(std::string_view text, std::string_view format);
// A native timestamp: the date before the first blank, the time after it.
double ParseDateTimeByFormat(std::string_view text, std::string_view dateFormat,
                             std::string_view timeFormat);

// The platform's date-time formatting: d dd ddd dddd ddddd dddddd, m mm mmm
// mmmm (minutes right after an hour), yy yyyy, h hh (12-hour when an AM/PM
// mark follows), n nn, s ss, z zzz, t tt, c, am/pm a/p ampm, quoted text as
// is; letters in either case. Separators are written as the format gives
// them, so text written with a format reads back with the same format
// whatever the process-wide date separator is.
std::string FormatDateTimeText(std::string_view format, std::int32_t dayNumber, std::int32_t ms,
                               const TFormatSettings& settings);

}  // namespace korvel
