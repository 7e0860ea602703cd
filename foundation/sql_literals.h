#pragma once

// SQL literals: the one locale-independent text form in which statements,
// filters and the client/server protocol carry dates, times, timestamps,
// booleans and numbers, whatever the user's formats are. Also the fixed
// words of query plans and DDL text.
//
//   date       yyyy-mm-dd (year padded to 4 digits, month and day to 2)
//   time       hh:mm[:ss[.ms]] [AM|PM]   (ms written as a plain number:
//              ".5" is 5 ms, and reads back as 5 ms)
//   timestamp  date, one blank, time
//   number     "." as the decimal separator

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel {

// The conversion error of the class library: bad text for a date, time,
// boolean or number.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidDateMessage = "'%s' is not a valid date";
inline constexpr const char* kInvalidTimeMessage = "'%s' is not a valid time";
inline constexpr const char* kInvalidDateTimeMessage = "'%s' is not a valid date and time";
inline constexpr const char* kInvalidBooleanMessage = "'%s' is not a valid boolean";
inline constexpr const char* kInvalidFloatMessage = "'%s' is not a valid floating point value";
inline constexpr const char* kInvalidIntegerMessage = "'%s' is not a valid integer value";

// Replaces each "%s" of the format with the next argument (a missing
// argument leaves the rest as written; "%%" is a percent sign) and raises
// EConvertError with the result.
[[noreturn]] void RaiseConvertError(std::string_view format,
                                    std::initializer_list<std::string_view> arguments = {});
std::string FormatMessageText(std::string_view format, std::initializer_list<std::string_view> arguments);

// Date-time (platform double) forms. Out-of-range or non-finite date-times
// raise EConvertError instead of writing nonsense text.
std::string DateToSqlStr(double dateTime);
// 24-hour when `twentyFourHour`, else 12-hour with " AM" / " PM". Seconds are
// written when seconds or milliseconds are not 0, so a literal always reads
// back to the same time.
std::string TimeToSqlStr(bool twentyFourHour, double dateTime);
std::string TimestampToSqlStr(bool twentyFourHour, double dateTime);

double SqlStrToDate(std::string_view text);       // "'%s' is not a valid date"
double SqlStrToTime(std::string_view text);       // "'%s' is not a valid time"
double SqlStrToTimestamp(std::string_view text);  // "'%s' is not a valid date and time"

// The same in native forms (day number, milliseconds of the day), without
// exceptions; ConvertValue and the expression constants use these.
bool TryParseSqlDate(std::string_view text, std::int32_t& dayNumber);
bool TryParseSqlTime(std::string_view text, std::int32_t& ms);
bool TryParseSqlTimestamp(std::string_view text, std::int32_t& dayNumber, std::int32_t& ms);
// False for a day number outside 1..9999-12-31 or a time outside the day.
bool TryDayNumberToSqlStr(std::int32_t dayNumber, std::string& out);
bool TryTimeOfDayToSqlStr(bool twentyFourHour, std::int32_t ms, std::string& out);
bool TryTimestampPartsToSqlStr(bool twentyFourHour, std::int32_t dayNumber, std::int32_t ms,
                               std::string& out);

// "TRUE" / "FALSE" in any letter case; anything else raises
// "'%s' is not a valid boolean".
bool SqlStrToBoolean(std::string_view text);
bool TryParseSqlBoolean(std::string_view text, bool& out);
std::string BooleanToText(bool flag);  // "True" / "False"

// Numbers with "." as the decimal separator (the locale's separator is read
// as well, as the platform's parse does after the replacement).
std::string FloatToSqlStr(double value);
std::string CurrencyToSqlStr(std::int64_t currency);
double SqlStrToFloat(std::string_view text);          // raises the float message
std::int64_t SqlStrToCurrency(std::string_view text);  // raises the float message
bool TryParseSqlFloat(std::string_view text, double& out);
bool TryParseSqlCurrency(std::string_view text, std::int64_t& out);

// Validators: true when the conversion succeeds; the value is discarded.
bool IsSqlBooleanText(std::string_view text);
bool IsSqlFloatText(std::string_view text);
bool IsSqlCurrencyText(std::string_view text);
bool IsSqlDateText(std::string_view text);
bool IsSqlTimestampText(std::string_view text);
bool IsSqlTimeText(std::string_view text);

// Plan and DDL words; values outside the lists give empty text.
std::string OptimizationLevelText(int level);  // 0..2
std::string JoinKindText(int kind);            // 0..2
std::string SetOperationText(int kind);        // 1..6
// Column type text of a data type code, subtype, size and scale.
std::string SqlTypeText(std::uint8_t type, std::uint8_t subtype, std::uint16_t size,
                        std::uint8_t scale);

}  // namespace korvel
