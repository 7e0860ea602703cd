// The readers of text from outside (import files, SQL literals, filters,
// defaults): value conversion from text, the SQL and user-format date, time
// and number readers, and the wildcard matcher. Each must give a result or
// its own failure, never crash, hang or touch memory outside its buffer.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/convert.h"
#include "foundation/native_value.h"
#include "foundation/number_text.h"
#include "foundation/sql_literals.h"
#include "foundation/wildcards.h"
#include "fuzz/text_parse_input.h"

namespace {

using namespace korvel;

// An input picks its type by position, the parameter modulo 13. Reordering the list or adding to
// it changes what saved inputs test.
constexpr TDataType kTypes[] = {dtString, dtDate,    dtBoolean, dtSmallInt, dtInteger,
                                dtFloat,  dtBcd,     dtBytes,   dtTime,     dtTimestamp,
                                dtWord,   dtVarBytes, dtLargeInt};

// The text as a zero-terminated string value in a buffer of exactly the
// size the routines need, so ASan sees any step past it.
std::vector<std::uint8_t> ValueBuffer(std::string_view text, std::size_t size) {
  // The zero fill supplies the terminator, and longer text is cut: ten characters in a size of 8
  // keep seven. `size` must be at least 1, because size - 1 would wrap at 0.
  std::vector<std::uint8_t> buffer(size, 0);
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer.data(), text.data(), n);
  return buffer;
}

void ConvertFromText(std::uint8_t parameter, std::string_view text) {
  const TDataType target = kTypes[parameter % std::size(kTypes)];
  // Counts the terminator and stops at 256, so a text of 300 characters is still declared as 256.
  const auto sourceSize = static_cast<std::uint16_t>(std::min<std::size_t>(text.size() + 1, 256));
  // The high four bits give sizes from 1 to 241 in steps of 16. One parameter sets three things:
  // 0x35 means dtDate (53 % 13 = 1), size 49 and a fourth argument of 3 (53 % 5).
  const std::uint16_t targetSize = static_cast<std::uint16_t>(1 + (parameter >> 4) * 16);
  std::vector<std::uint8_t> buffer = ValueBuffer(text, kValueBufferSize);
  (void)ConvertValue(dtString, sourceSize, buffer, static_cast<std::uint8_t>(parameter % 5),
                     targetSize, target);
}

void DateValue(std::uint8_t parameter, std::string_view text, std::string_view format) {
  static constexpr TDataType kDateTypes[] = {dtDate, dtTime, dtTimestamp};
  const TDataType type = kDateTypes[parameter % 3];
  // Short text still gets 8 bytes, the least this target gives the date readers: "abc" has a
  // buffer of 8 and not 4.
  std::vector<std::uint8_t> buffer = ValueBuffer(text, std::max<std::size_t>(text.size() + 1, 8));
  (void)ParseDateValue(buffer, type);
  // Filled again so that the second reader starts from the text, whatever the first one left in
  // the buffer.
  buffer = ValueBuffer(text, std::max<std::size_t>(text.size() + 1, 8));
  // Inputs without a second part still reach the format reader, through this default.
  const std::string_view dateFormat = format.empty() ? std::string_view("yyyy-mm-dd") : format;
  (void)ParseFormattedDateValue(buffer, type, dateFormat, "hh:nn:ss");
}

void FormattedNumber(std::uint8_t parameter, std::string_view text) {
  const char separator = (parameter & 1) != 0 ? ',' : '.';
  // The parameter's bits are split: bit 0 the separator, bit 1 the type, the rest modulo 5 the
  // third argument. 0x0F gives a comma, dtBcd and 3.
  std::vector<std::uint8_t> buffer = ValueBuffer(text, std::max<std::size_t>(text.size() + 1, 10));
  (void)ParseFormattedNumber(buffer, (parameter & 2) != 0 ? dtBcd : dtFloat,
                             static_cast<std::uint8_t>((parameter >> 2) % 5), separator);
  // EConvertError is these readers' own way to refuse a text. Each call has its own handler so
  // that the second runs even when the first throws.
  try {
    (void)TextToFloatSep(text, separator);
  } catch (const EConvertError&) {
  }
  try {
    (void)TextToCurrencySep(text, separator);
  } catch (const EConvertError&) {
  }
}

void NumberText(std::uint8_t parameter, std::string_view text) {
  const char separator = (parameter & 1) != 0 ? ',' : '.';
  const char alternate = (parameter & 2) != 0 ? '.' : 0;
  // The results are never looked at, so `c` can serve both the currency and the 64-bit reader.
  double d = 0;
  std::int64_t c = 0;
  std::int32_t i = 0;
  (void)TryParseFloatText(text, separator, alternate, d);
  (void)TryParseCurrencyText(text, separator, alternate, c);
  (void)TryParseInt32Text(text, i);
  (void)TryParseInt64Text(text, c);
  (void)IsWordText(text);
  (void)IsIntegerText(text);
  (void)IsSmallIntText(text);
  (void)IsLargeIntText(text);
  (void)IsLocaleDateText(text);
  (void)IsLocaleDateTimeText(text);
  (void)IsLocaleTimeText(text);
}

void SqlLiterals(std::string_view text) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  bool flag = false;
  double d = 0;
  std::int64_t c = 0;
  (void)TryParseSqlDate(text, day);
  (void)TryParseSqlTime(text, ms);
  (void)TryParseSqlTimestamp(text, day, ms);
  (void)TryParseSqlBoolean(text, flag);
  (void)TryParseSqlFloat(text, d);
  (void)TryParseSqlCurrency(text, c);
  (void)IsSqlBooleanText(text);
  (void)IsSqlFloatText(text);
  (void)IsSqlCurrencyText(text);
  // The calls above report failure by their return value, while those from here on throw. Separate
  // handlers let every reader see the text even if an earlier one refuses it.
  try {
    (void)SqlStrToDate(text);
  } catch (const EConvertError&) {
  }
  try {
    (void)SqlStrToTime(text);
  } catch (const EConvertError&) {
  }
  try {
    (void)SqlStrToTimestamp(text);
  } catch (const EConvertError&) {
  }
  try {
    (void)SqlStrToFloat(text);
  } catch (const EConvertError&) {
  }
  try {
    (void)SqlStrToCurrency(text);
  } catch (const EConvertError&) {
  }
}

void Pattern(std::uint8_t parameter, std::string_view text, std::string_view pattern) {
  // Bit 2 chooses a single backslash as the escape, or none. Bits 0 and 1 go into the call below,
  // so the three settings vary independently.
  const std::string_view escape = (parameter & 4) != 0 ? std::string_view("\\") : std::string_view();
  (void)MatchesPattern(text, pattern, (parameter & 1) != 0 ? psSql : psPlain,
                       (parameter & 2) != 0, escape);
}

void UserFormat(std::string_view text, std::string_view format) {
  // The year is fixed at 2024, not taken from the clock, so an input gives the same result on any
  // day.
  try {
    (void)ParseDateByFormat(text, format, 2024);
  } catch (const EConvertError&) {
  }
  try {
    (void)ParseTimeByFormat(text, format);
  } catch (const EConvertError&) {
  }
  // One format serves as both the date and the time part, since the input has only one to give.
  try {
    (void)ParseDateTimeByFormat(text, format, format);
  } catch (const EConvertError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::fuzz;
  // Two bytes are needed for the operation and the parameter; exactly two leave an empty text. The
  // upper limit keeps single runs short.
  if (size < 2 || size > 4096) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 2, size - 2);
  // The first zero byte divides the text from the second part, a format or pattern: "12/3", zero,
  // "m/d" gives "12/3" and "m/d". Later zero bytes stay in the second part.
  const std::size_t zero = all.find('\0');
  const std::string_view text = all.substr(0, zero);
  // Without a zero byte the second part is empty. The test is needed because npos + 1 wraps to 0,
  // which would return the whole text again.
  const std::string_view second =
      zero == std::string_view::npos ? std::string_view() : all.substr(zero + 1);
  const std::uint8_t parameter = data[1];
  // The remainder lets first bytes above the operation count wrap round instead of being wasted.
  switch (data[0] % kTextOperationCount) {
    case kConvertFromText: ConvertFromText(parameter, text); break;
    case kSqlDateValue: DateValue(parameter, text, second); break;
    case kFormattedNumber: FormattedNumber(parameter, text); break;
    case kNumberText: NumberText(parameter, text); break;
    case kSqlLiterals: SqlLiterals(text); break;
    case kPattern: Pattern(parameter, text, second); break;
    case kUserFormat: UserFormat(text, second); break;
  }
  return 0;
}
