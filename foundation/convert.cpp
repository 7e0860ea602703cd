#include "foundation/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/date_time.h"
#include "foundation/format_settings.h"
#include "foundation/number_text.h"
#include "foundation/sql_literals.h"

namespace korvel {

namespace {

// ---- value buffer helpers ---------------------------------------------------

std::size_t FixedWidth(TDataType type) {
  switch (type) {
    case dtBoolean: case dtSmallInt: case dtWord: return 2;
    case dtDate: case dtInteger: case dtTime: return 4;
    case dtFloat: case dtTimestamp: case dtLargeInt: return 8;
    case dtBcd: return kBcdSize;
    default: return 0;
  }
}

bool IsSized(TDataType type) { return type == dtString || type == dtBytes || type == dtVarBytes; }
bool IsBytes(TDataType type) { return type == dtBytes || type == dtVarBytes; }
bool IsIntegerType(TDataType type) {
  return type == dtSmallInt || type == dtInteger || type == dtWord || type == dtLargeInt;
}

std::size_t ValueWidth(TDataType type, std::uint16_t size) {
  return IsSized(type) ? size : FixedWidth(type);
}

void ZeroRange(std::span<std::uint8_t> buffer, std::size_t from, std::size_t to) {
  to = std::min(to, buffer.size());
  if (from < to) std::memset(buffer.data() + from, 0, to - from);
}

// A zero-terminated text read from the front of the buffer, never past
// `limit` bytes or the buffer's end.
std::string_view TextAt(std::span<const std::uint8_t> buffer, std::size_t limit) {
  limit = std::min(limit, buffer.size());
  const auto* data = reinterpret_cast<const char*>(buffer.data());
  return std::string_view(data, strnlen(data, limit));
}

// Writes a string target: at most size - 1 characters, a terminating zero,
// zeros to the end of the target.
void WriteText(std::span<std::uint8_t> buffer, std::uint16_t size, std::string_view text) {
  const std::size_t count = std::min<std::size_t>(text.size(), size - 1U);
  std::memmove(buffer.data(), text.data(), count);
  ZeroRange(buffer, count, size);
}

std::int64_t ReadInteger(const std::uint8_t* data, TDataType type) {
  switch (type) {
    case dtSmallInt: return LoadNative<std::int16_t>(data);
    case dtWord: return LoadNative<std::uint16_t>(data);
    case dtInteger: return LoadNative<std::int32_t>(data);
    default: return LoadNative<std::int64_t>(data);
  }
}

// Narrowing keeps the low 16 or 32 bits, as the conversion table asks.
void StoreInteger(std::uint8_t* data, TDataType type, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  switch (type) {
    case dtSmallInt: StoreNative(data, static_cast<std::int16_t>(static_cast<std::uint16_t>(bits))); break;
    case dtWord: StoreNative(data, static_cast<std::uint16_t>(bits)); break;
    case dtInteger: StoreNative(data, static_cast<std::int32_t>(static_cast<std::uint32_t>(bits))); break;
    default: StoreNative(data, value); break;
  }
}

void StoreBoolean(std::uint8_t* data, bool value, std::int16_t trueValue) {
  StoreNative<std::int16_t>(data, value ? trueValue : std::int16_t{0});
}

// A double truncated toward zero into int64; false for NaN, infinities and
// anything outside the 64-bit range (a plain cast would be undefined).
bool TruncToInt64(double value, std::int64_t& out) {
  if (!std::isfinite(value)) return false;
  const double whole = std::trunc(value);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (whole < -kTwoTo63 || whole >= kTwoTo63) return false;
  out = static_cast<std::int64_t>(whole);
  return true;
}

// value x 10000 rounded (to nearest, ties to even) into currency.
bool FloatToCurrency(double value, std::int64_t& out) {
  if (!std::isfinite(value)) return false;
  const double scaled = std::nearbyint(value * 10000.0);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (scaled < -kTwoTo63 || scaled >= kTwoTo63) return false;
  out = static_cast<std::int64_t>(scaled);
  return true;
}

bool StoreCurrencyAsBcd(std::uint8_t* data, std::uint8_t scale, std::int64_t currency) {
  TBcd bcd;
  if (!TryCurrencyToBcd(scale, bcd, currency)) return false;
  StoreBcd(data, bcd);
  return true;
}

// The raw-copy rule: the first min(source, target) bytes stay; a longer
// target is zero-filled past the source.
void RawCopy(std::span<std::uint8_t> buffer, std::size_t sourceWidth, std::size_t targetWidth) {
  ZeroRange(buffer, sourceWidth, targetWidth);
}

// ---- per-source conversions (value already known to fit the buffer) ---------

bool FromString(std::span<std::uint8_t> buffer, std::uint16_t sourceSize, std::uint8_t scale,
                TDataType targetType) {
  std::uint8_t* data = buffer.data();
  const std::string_view text = TextAt(buffer, sourceSize);
  switch (targetType) {
    case dtBoolean: {
      bool value = false;
      if (!TryParseSqlBoolean(text, value)) return false;
      StoreBoolean(data, value, 1);
      return true;
    }
    case dtSmallInt: case dtInteger: case dtWord: {
      std::int32_t value = 0;
      if (!TryParseInt32Text(text, value)) return false;
      StoreInteger(data, targetType, value);
      return true;
    }
    case dtLargeInt: {
      std::int64_t value = 0;
      if (!TryParseInt64Text(text, value)) return false;
      StoreInteger(data, targetType, value);
      return true;
    }
    case dtFloat: {
      double value = 0;
      if (!TryParseSqlFloat(text, value)) return false;
      StoreNative(data, value);
      return true;
    }
    case dtBcd: {
      std::int64_t currency = 0;
      // The SQL form's rule ("." or the locale's separator), the one the
      // value-text validator applies, so an accepted default converts.
      if (!TryParseSqlCurrency(text, currency)) return false;
      return StoreCurrencyAsBcd(data, scale, currency);
    }
    case dtDate: {
      std::int32_t day = 0;
      if (!TryParseSqlDate(text, day)) return false;
      StoreNative(data, day);
      return true;
    }
    case dtTime: {
      std::int32_t ms = 0;
      if (!TryParseSqlTime(text, ms)) return false;
      StoreNative(data, ms);
      return true;
    }
    case dtTimestamp: {
      std::int32_t day = 0;
      std::int32_t ms = 0;
      if (!TryParseSqlTimestamp(text, day, ms)) return false;
      StoreNative(data, EncodeTimestamp(day, ms));
      return true;
    }
    default:
      return false;
  }
}

bool FromDate(std::span<std::uint8_t> buffer, std::uint16_t targetSize, TDataType targetType) {
  const auto day = LoadNative<std::int32_t>(buffer.data());
  switch (targetType) {
    case dtString: {
      std::string text;
      if (!TryDayNumberToSqlStr(day, text)) return false;
      WriteText(buffer, targetSize, text);
      return true;
    }
    case dtTimestamp:
      StoreNative(buffer.data(), EncodeTimestamp(day, 0));
      return true;
    default:
      return false;
  }
}

bool FromBoolean(std::span<std::uint8_t> buffer, std::uint8_t scale, std::uint16_t targetSize,
                 TDataType targetType) {
  std::uint8_t* data = buffer.data();
  const bool value = LoadNative<std::int16_t>(data) != 0;
  if (IsIntegerType(targetType)) {
    StoreInteger(data, targetType, value ? 1 : 0);
    return true;
  }
  switch (targetType) {
    case dtString:
      WriteText(buffer, targetSize, BooleanToText(value));
      return true;
    case dtFloat:
      StoreNative(data, value ? 1.0 : 0.0);
      return true;
    case dtBcd:
      return StoreCurrencyAsBcd(data, scale, value ? 10000 : 0);
    default:
      return false;
  }
}

bool FromInteger(std::span<std::uint8_t> buffer, TDataType sourceType, std::uint8_t scale,
                 std::uint16_t targetSize, TDataType targetType) {
  std::uint8_t* data = buffer.data();
  const std::int64_t value = ReadInteger(data, sourceType);
  if (IsIntegerType(targetType)) {
    StoreInteger(data, targetType, value);
    return true;
  }
  switch (targetType) {
    case dtString:
      WriteText(buffer, targetSize, std::to_string(value));
      return true;
    case dtBoolean:
      StoreBoolean(data, value != 0, -1);
      return true;
    case dtFloat:
      StoreNative(data, static_cast<double>(value));
      return true;
    case dtBcd: {
      std::int64_t currency = 0;
      if (__builtin_mul_overflow(value, std::int64_t{10000}, &currency)) return false;
      return StoreCurrencyAsBcd(data, scale, currency);
    }
    default:
      return false;
  }
}

bool FromFloat(std::span<std::uint8_t> buffer, std::uint8_t scale, std::uint16_t targetSize,
               TDataType targetType) {
  std::uint8_t* data = buffer.data();
  const auto value = LoadNative<double>(data);
  if (IsIntegerType(targetType)) {
    std::int64_t whole = 0;
    if (!TruncToInt64(value, whole)) return false;
    StoreInteger(data, targetType, whole);
    return true;
  }
  switch (targetType) {
    case dtString:
      WriteText(buffer, targetSize, FloatToSqlStr(value));
      return true;
    case dtBoolean:
      StoreBoolean(data, value != 0, -1);
      return true;
    case dtBcd: {
      std::int64_t currency = 0;
      if (!FloatToCurrency(value, currency)) return false;
      return StoreCurrencyAsBcd(data, scale, currency);
    }
    default:
      return false;
  }
}

bool FromBcd(std::span<std::uint8_t> buffer, std::uint16_t targetSize, TDataType targetType) {
  std::uint8_t* data = buffer.data();
  const TBcd bcd = LoadBcd(data);
  if (!IsValidBcd(bcd)) return false;
  if (IsIntegerType(targetType)) {
    std::int64_t whole = 0;
    if (!TryBcdToInt64(bcd, whole)) return false;
    StoreInteger(data, targetType, whole);
    return true;
  }
  switch (targetType) {
    case dtString: {
      std::int64_t currency = 0;
      if (!TryBcdToCurrency(bcd, currency)) return false;
      WriteText(buffer, targetSize, FormatCurrencyText(currency, CurrentDecimalSeparator()));
      return true;
    }
    case dtBoolean:
      StoreBoolean(data, !BcdIsZero(bcd), -1);
      return true;
    case dtFloat: {
      double value = 0;
      if (!TryBcdToDouble(bcd, value)) return false;
      StoreNative(data, value);
      return true;
    }
    default:
      return false;
  }
}

bool FromTime(std::span<std::uint8_t> buffer, std::uint16_t targetSize, TDataType targetType) {
  const auto ms = LoadNative<std::int32_t>(buffer.data());
  switch (targetType) {
    case dtString: {
      std::string text;
      if (!TryTimeOfDayToSqlStr(true, ms, text)) return false;
      WriteText(buffer, targetSize, text);
      return true;
    }
    case dtTimestamp:
      if (ms < 0 || ms >= kMsPerDay) return false;
      StoreNative(buffer.data(), EncodeTimestamp(CurrentLocalDate(), ms));
      return true;
    default:
      return false;
  }
}

bool FromTimestamp(std::span<std::uint8_t> buffer, std::uint16_t targetSize, TDataType targetType) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DecodeTimestamp(LoadNative<double>(buffer.data()), day, ms)) return false;
  switch (targetType) {
    case dtString: {
      std::string text;
      if (!TryTimestampPartsToSqlStr(true, day, ms, text)) return false;
      WriteText(buffer, targetSize, text);
      return true;
    }
    case dtDate:
      StoreNative(buffer.data(), day);
      return true;
    case dtTime:
      StoreNative(buffer.data(), ms);
      return true;
    default:
      return false;
  }
}

// Bytes stay as they are for every target; a string target is terminated
// within its size (the bytes carry no terminator of their own), a longer
// target is zero-filled past the source, and a shorter one gets a zero at its
// last position.
bool FromBytes(std::span<std::uint8_t> buffer, std::uint16_t sourceSize, std::uint16_t targetSize,
               TDataType targetType) {
  if (targetType == dtString) {
    const std::size_t end = std::min<std::size_t>(sourceSize, targetSize - 1U);
    ZeroRange(buffer, end, targetSize);
    return true;
  }
  const std::size_t targetWidth = ValueWidth(targetType, targetSize);
  RawCopy(buffer, sourceSize, targetWidth);
  if (targetWidth != 0 && targetWidth < sourceSize) buffer[targetWidth - 1] = 0;
  return true;
}

}  // namespace

bool ConvertValue(TDataType sourceType, std::uint16_t sourceSize, std::span<std::uint8_t> buffer,
                  std::uint8_t scale, std::uint16_t targetSize, TDataType targetType) {
  const std::size_t targetWidth = ValueWidth(targetType, targetSize);
  const auto fail = [&] {
    ZeroRange(buffer, 0, targetWidth);
    return false;
  };
  if (!IsKnownDataType(sourceType) || !IsKnownDataType(targetType)) return fail();
  // BLOB contents are not values of this layer.
  if (sourceType == dtBlob || targetType == dtBlob) return fail();
  const std::size_t sourceWidth = ValueWidth(sourceType, sourceSize);
  if (buffer.size() < sourceWidth || buffer.size() < targetWidth) return fail();
  // A string target needs room for its terminating zero.
  if (targetType == dtString && targetSize == 0) return fail();

  if (sourceType == targetType) {
    if (sourceType == dtString) {
      const std::size_t length = TextAt(buffer, std::min<std::size_t>(sourceSize, targetSize - 1U)).size();
      buffer[length] = 0;
    }
    return true;
  }

  bool ok = false;
  if (IsBytes(sourceType)) {
    ok = FromBytes(buffer, sourceSize, targetSize, targetType);
  } else if (IsBytes(targetType)) {
    RawCopy(buffer, sourceWidth, targetWidth);
    ok = true;
  } else {
    switch (sourceType) {
      case dtString: ok = FromString(buffer, sourceSize, scale, targetType); break;
      case dtDate: ok = FromDate(buffer, targetSize, targetType); break;
      case dtBoolean: ok = FromBoolean(buffer, scale, targetSize, targetType); break;
      case dtSmallInt: case dtInteger: case dtWord: case dtLargeInt:
        ok = FromInteger(buffer, sourceType, scale, targetSize, targetType);
        break;
      case dtFloat: ok = FromFloat(buffer, scale, targetSize, targetType); break;
      case dtBcd: ok = FromBcd(buffer, targetSize, targetType); break;
      case dtTime: ok = FromTime(buffer, targetSize, targetType); break;
      case dtTimestamp: ok = FromTimestamp(buffer, targetSize, targetType); break;
      default: ok = false; break;
    }
  }
  return ok ? true : fail();
}

std::int16_t NormalizeBoolean(std::int16_t value) { return (value == 0 || value == 1) ? value : 1; }

int SignOf(std::int64_t n) { return n < 0 ? -1 : (n > 0 ? 1 : 0); }

// ---- user formats -----------------------------------------------------------

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Finds "AM" (else "PM") in any letter case, removes it and trims.
std::string_view StripMarker(std::string_view part, std::string& storage, bool& am, bool& pm) {
  std::string upper(part);
  for (char& c : upper) c = UpperAscii(c);
  std::size_t at = upper.find("AM");
  bool isAm = true;
  if (at == std::string::npos) {
    at = upper.find("PM");
    isAm = false;
  }
  if (at == std::string::npos) return part;
  storage.assign(part);
  storage.erase(at, 2);
  (isAm ? am : pm) = true;
  return TrimBlanks(storage);
}

// A current year the parse asks the clock for only when a two-digit year
// needs it: reading the local time costs more than parsing a date.
constexpr int kYearFromClock = std::numeric_limits<int>::min();

bool TryParseDateByFormat(std::string_view text, std::string_view format, int currentYear,
                          std::int32_t& dayNumber) {
  char slots[3] = {0, 0, 0};
  int slotCount = 0;
  char separator = 0;
  char last = 0;
  for (char c : format) {
    const char u = UpperAscii(c);
    if (u == 'D' || u == 'M' || u == 'Y') {
      if (u != last && slotCount < 3) slots[slotCount++] = u;
      last = u;
      continue;
    }
    if (c == ' ') continue;
    if (separator == 0) separator = c;
    last = 0;
  }
  if (separator == 0) return false;
  const std::size_t first = text.find(separator);
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find(separator, first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view parts[3] = {text.substr(0, first), text.substr(first + 1, second - first - 1),
                                     text.substr(second + 1)};
  int year = 0;
  int month = 0;
  int day = 0;
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    if (!TryParseInt32Text(parts[i], value)) return false;
    if (i >= slotCount) continue;
    if (slots[i] == 'D') day = value;
    if (slots[i] == 'M') month = value;
    if (slots[i] == 'Y') {
      const std::string_view digits = TrimBlanks(parts[i]);
      if (digits.size() <= 2 && value >= 0) {
        // Two-digit years fall in the window of the 50 years before the
        // current year and the 50 after.
        const int pivot = (currentYear == kYearFromClock ? CurrentYear() : currentYear) - 50;
        value += pivot / 100 * 100;
        if (value < pivot) value += 100;
      }
      year = value;
    }
  }
  return TryEncodeDate(year, month, day, dayNumber);
}

bool TryParseTimeByFormat(std::string_view text, std::string_view format, std::int32_t& ms) {
  char slots[4] = {0, 0, 0, 0};
  int slotCount = 0;
  char separator = 0;
  char last = 0;
  bool twelveHour = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char u = UpperAscii(format[i]);
    if ((u == 'A' || u == 'P') && i + 1 < format.size() && UpperAscii(format[i + 1]) == 'M') {
      twelveHour = true;
      ++i;  // that M marks the clock, not minutes
      last = 0;
      continue;
    }
    if (u == 'H' || u == 'M' || u == 'N' || u == 'S' || u == 'Z') {
      // "n" is minutes as the formatter writes them, wherever it stands.
      const char slot = u == 'N' ? 'M' : u;
      if (slot != last && slotCount < 4) slots[slotCount++] = slot;
      last = slot;
      continue;
    }
    if (format[i] == ' ') continue;
    if (separator == 0) separator = format[i];
    last = 0;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  bool am = false;
  bool pm = false;
  std::string_view rest = text;
  for (int i = 0; i < slotCount; ++i) {
    std::string_view part;
    const std::size_t at = separator != 0 ? rest.find(separator) : std::string_view::npos;
    if (at != std::string_view::npos) {
      part = rest.substr(0, at);
      rest = rest.substr(at + 1);
    } else if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
      part = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    } else {
      part = rest;
      rest = {};
    }
    std::string storage;
    if (twelveHour) part = StripMarker(part, storage, am, pm);
    int value = 0;
    if (!TryParseInt32Text(part, value)) return false;
    switch (slots[i]) {
      case 'H': hour = value; break;
      case 'M': minute = value; break;
      case 'S': second = value; break;
      default: millisecond = value; break;
    }
  }
  if (am && hour == 12) hour = 0;
  if (pm && hour != 12 && hour < 24) hour += 12;  // a huge hour must not overflow
  return TryEncodeTime(hour, minute, second, millisecond, ms);
}

bool SplitDateTime(std::string_view text, std::string_view dateFormat, std::string_view timeFormat,
                   std::string_view& datePart, std::string_view& timePart) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos || dateFormat.empty() || timeFormat.empty()) return false;
  datePart = text.substr(0, blank);
  timePart = text.substr(blank + 1);
  return !datePart.empty() && !timePart.empty();
}

bool TryParseDateTimeByFormat(std::string_view text, std::string_view dateFormat,
                              std::string_view timeFormat, int currentYear, std::int32_t& day,
                              std::int32_t& ms) {
  std::string_view datePart;
  std::string_view timePart;
  if (!SplitDateTime(text, dateFormat, timeFormat, datePart, timePart)) return false;
  return TryParseDateByFormat(datePart, dateFormat, currentYear, day) &&
         TryParseTimeByFormat(timePart, timeFormat, ms);
}

// The text of the buffer for the in-place readers: up to the first zero,
// never past the buffer.
std::string BufferText(std::span<const std::uint8_t> buffer) {
  return std::string(TextAt(buffer, buffer.size()));
}

// Writes zero-terminated text over the buffer; false (and empty text) when
// it does not fit.
bool WriteBufferText(std::span<std::uint8_t> buffer, std::string_view text) {
  if (buffer.empty()) return false;
  if (text.size() + 1 > buffer.size()) {
    buffer[0] = 0;
    return false;
  }
  std::memcpy(buffer.data(), text.data(), text.size());
  buffer[text.size()] = 0;
  return true;
}

// Stores the date-time 0 value of a date, time or timestamp type.
void StoreDateTimeZero(std::span<std::uint8_t> buffer, TDataType type) {
  if (type == dtDate) StoreNative<std::int32_t>(buffer.data(), kDateDelta);
  if (type == dtTime) StoreNative<std::int32_t>(buffer.data(), 0);
  if (type == dtTimestamp) StoreNative(buffer.data(), EncodeTimestamp(kDateDelta, 0));
}

bool IsDateTimeType(TDataType type) { return type == dtDate || type == dtTime || type == dtTimestamp; }

// ---- the platform's date-time formatting ------------------------------------

struct TFormatParts {
  int year, month, day, hour, minute, second, millisecond, weekday;  // weekday 0 = Sunday
};

void AppendNumber(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

std::size_t RunLength(std::string_view format, std::size_t at) {
  const char u = UpperAscii(format[at]);
  std::size_t n = 1;
  while (at + n < format.size() && UpperAscii(format[at + n]) == u) ++n;
  return n;
}

bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (UpperAscii(text[at + i]) != word[i]) return false;
  }
  return true;
}

// True when an AM/PM mark follows `from` outside quoted text.
bool AmPmFollows(std::string_view format, std::size_t from) {
  for (std::size_t i = from; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = format.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
      continue;
    }
    if (StartsWithNoCase(format, i, "AM/PM") || StartsWithNoCase(format, i, "A/P") ||
        StartsWithNoCase(format, i, "AMPM")) {
      return true;
    }
  }
  return false;
}

void AppendFormatted(std::string& out, std::string_view format, const TFormatParts& p,
                     const TFormatSettings& s, int depth) {
  // Nested formats (t, c, ddddd) come from the settings; a format that names
  // itself must not recurse forever.
  if (depth > 3) return;
  bool afterHour = false;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char u = UpperAscii(c);
    if (c == '"' || c == '\'') {
      const std::size_t close = format.find(c, i + 1);
      if (close == std::string_view::npos) {
        out.append(format.substr(i + 1));
        return;
      }
      out.append(format.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    const std::size_t run = RunLength(format, i);
    switch (u) {
      case 'Y':
        if (run <= 2) AppendNumber(out, p.year % 100, 2);
        else AppendNumber(out, p.year, 4);
        i += run;
        afterHour = false;
        continue;
      case 'M': {
        if (afterHour && run <= 2) {
          AppendNumber(out, p.minute, run == 2 ? 2 : 1);
          i += run;
        } else {
          const std::size_t used = std::min<std::size_t>(run, 4);
          if (used == 1) AppendNumber(out, p.month, 1);
          else if (used == 2) AppendNumber(out, p.month, 2);
          else if (used == 3) out += s.ShortMonthNames[static_cast<std::size_t>(p.month - 1)];
          else out += s.LongMonthNames[static_cast<std::size_t>(p.month - 1)];
          i += used;
        }
        afterHour = false;
        continue;
      }
      case 'D': {
        const std::size_t used = std::min<std::size_t>(run, 6);
        if (used == 1) AppendNumber(out, p.day, 1);
        else if (used == 2) AppendNumber(out, p.day, 2);
        else if (used == 3) out += s.ShortDayNames[static_cast<std::size_t>(p.weekday)];
        else if (used == 4) out += s.LongDayNames[static_cast<std::size_t>(p.weekday)];
        else if (used == 5) AppendFormatted(out, s.ShortDateFormat, p, s, depth + 1);
        else AppendFormatted(out, s.LongDateFormat, p, s, depth + 1);
        i += used;
        afterHour = false;
        continue;
      }
      case 'H': {
        const std::size_t used = std::min<std::size_t>(run, 2);
        int hour = p.hour;
        if (AmPmFollows(format, i + used)) {
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        AppendNumber(out, hour, used == 2 ? 2 : 1);
        i += used;
        afterHour = true;
        continue;
      }
      case 'N': {
        const std::size_t used = std::min<std::size_t>(run, 2);
        AppendNumber(out, p.minute, used == 2 ? 2 : 1);
        i += used;
        afterHour = false;
        continue;
      }
      case 'S': {
        const std::size_t used = std::min<std::size_t>(run, 2);
        AppendNumber(out, p.second, used == 2 ? 2 : 1);
        i += used;
        afterHour = false;
        continue;
      }
      case 'Z': {
        const std::size_t used = std::min<std::size_t>(run, 3);
        AppendNumber(out, p.millisecond, used == 1 ? 1 : 3);
        i += used;
        afterHour = false;
        continue;
      }
      case 'T': {
        const std::size_t used = std::min<std::size_t>(run, 2);
        AppendFormatted(out, used == 1 ? s.ShortTimeFormat : s.LongTimeFormat, p, s, depth + 1);
        i += used;
        afterHour = false;
        continue;
      }
      case 'C':
        AppendFormatted(out, s.ShortDateFormat, p, s, depth + 1);
        if (p.hour != 0 || p.minute != 0 || p.second != 0 || p.millisecond != 0) {
          out.push_back(' ');
          AppendFormatted(out, s.LongTimeFormat, p, s, depth + 1);
        }
        i += 1;
        afterHour = false;
        continue;
      case 'A':
        if (StartsWithNoCase(format, i, "AMPM")) {
          out += p.hour < 12 ? s.TimeAMString : s.TimePMString;
          i += 4;
        } else if (StartsWithNoCase(format, i, "AM/PM")) {
          out.append(p.hour < 12 ? format.substr(i, 2) : format.substr(i + 3, 2));
          i += 5;
        } else if (StartsWithNoCase(format, i, "A/P")) {
          out.push_back(p.hour < 12 ? format[i] : format[i + 2]);
          i += 3;
        } else {
          out.push_back(c);
          i += 1;
        }
        continue;
      default:
        out.push_back(c);
        i += 1;
        continue;
    }
  }
}

}  // namespace

std::string FormatDateTimeText(std::string_view format, std::int32_t dayNumber, std::int32_t ms,
                               const TFormatSettings& settings) {
  TFormatParts p{};
  if (!DecodeDate(dayNumber, p.year, p.month, p.day)) return {};
  if (!DecodeTime(ms, p.hour, p.minute, p.second, p.millisecond)) return {};
  p.weekday = DayOfWeek(dayNumber) - 1;
  std::string text;
  AppendFormatted(text, format, p, settings, 0);
  return text;
}

std::int32_t ParseDateByFormat(std::string_view text, std::string_view format, int currentYear) {
  std::int32_t day = 0;
  if (!TryParseDateByFormat(text, format, currentYear, day)) RaiseConvertError(kInvalidDateMessage, {text});
  return day;
}

std::int32_t ParseDateByFormat(std::string_view text, std::string_view format) {
  return ParseDateByFormat(text, format, CurrentYear());
}

std::int32_t ParseTimeByFormat(std::string_view text, std::string_view format) {
  std::int32_t ms = 0;
  if (!TryParseTimeByFormat(text, format, ms)) RaiseConvertError(kInvalidTimeMessage, {text});
  return ms;
}

double ParseDateTimeByFormat(std::string_view text, std::string_view dateFormat,
                             std::string_view timeFormat) {
  std::string_view datePart;
  std::string_view timePart;
  if (!SplitDateTime(text, dateFormat, timeFormat, datePart, timePart)) {
    RaiseConvertError(kInvalidDateTimeMessage, {text});
  }
  const std::int32_t day = ParseDateByFormat(datePart, dateFormat);
  const std::int32_t ms = ParseTimeByFormat(timePart, timeFormat);
  return EncodeTimestamp(day, ms);
}

bool ParseDateValue(std::span<std::uint8_t> buffer, TDataType type) {
  if (!IsDateTimeType(type)) return true;
  if (buffer.size() < FixedWidth(type)) return false;
  const std::string text = BufferText(buffer);
  std::int32_t day = 0;
  std::int32_t ms = 0;
  bool ok = false;
  switch (type) {
    case dtDate:
      ok = TryParseSqlDate(text, day);
      if (ok) StoreNative(buffer.data(), day);
      break;
    case dtTime:
      ok = TryParseSqlTime(text, ms);
      if (ok) StoreNative(buffer.data(), ms);
      break;
    default:
      ok = TryParseSqlTimestamp(text, day, ms);
      if (ok) StoreNative(buffer.data(), EncodeTimestamp(day, ms));
      break;
  }
  if (!ok) StoreDateTimeZero(buffer, type);
  return ok;
}

bool ParseFormattedDateValue(std::span<std::uint8_t> buffer, TDataType type,
                             std::string_view dateFormat, std::string_view timeFormat) {
  if (!IsDateTimeType(type)) return true;
  if (buffer.size() < FixedWidth(type)) return false;
  const std::string text = BufferText(buffer);
  const int currentYear = kYearFromClock;
  std::int32_t day = 0;
  std::int32_t ms = 0;
  bool ok = false;
  switch (type) {
    case dtDate:
      ok = TryParseDateByFormat(text, dateFormat, currentYear, day);
      if (ok) StoreNative(buffer.data(), day);
      break;
    case dtTime:
      ok = TryParseTimeByFormat(text, timeFormat, ms);
      if (ok) StoreNative(buffer.data(), ms);
      break;
    default:
      ok = TryParseDateTimeByFormat(text, dateFormat, timeFormat, currentYear, day, ms);
      if (ok) StoreNative(buffer.data(), EncodeTimestamp(day, ms));
      break;
  }
  if (!ok) StoreDateTimeZero(buffer, type);
  return ok;
}

bool FormatDateValue(std::span<std::uint8_t> buffer, TDataType type, std::string_view dateFormat,
                     std::string_view timeFormat) {
  if (!IsDateTimeType(type)) return true;
  if (buffer.size() < FixedWidth(type)) {
    if (!buffer.empty()) buffer[0] = 0;
    return false;
  }
  std::int32_t day = kDateDelta;
  std::int32_t ms = 0;
  std::string format;
  bool ok = true;
  switch (type) {
    case dtDate:
      day = LoadNative<std::int32_t>(buffer.data());
      format = dateFormat;
      break;
    case dtTime:
      ms = LoadNative<std::int32_t>(buffer.data());
      format = timeFormat;
      break;
    default:
      ok = DecodeTimestamp(LoadNative<double>(buffer.data()), day, ms);
      format = std::string(dateFormat) + " " + std::string(timeFormat);
      break;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, z = 0;
  ok = ok && DecodeDate(day, y, mo, d) && DecodeTime(ms, h, mi, s, z);
  if (!ok) {
    buffer[0] = 0;
    return false;
  }
  return WriteBufferText(buffer, FormatDateTimeText(format, day, ms, *CurrentFormatSettings()));
}

bool ParseFormattedNumber(std::span<std::uint8_t> buffer, TDataType type, std::uint8_t scale,
                          char separator) {
  if (type != dtFloat && type != dtBcd) return true;
  if (buffer.size() < FixedWidth(type)) return false;
  const std::string text = BufferText(buffer);
  const char localeSeparator = CurrentDecimalSeparator();
  if (type == dtFloat) {
    double value = 0;
    const bool ok = TryParseFloatText(text, separator, localeSeparator, value);
    StoreNative(buffer.data(), ok ? value : 0.0);
    return ok;
  }
  std::int64_t currency = 0;
  TBcd bcd;
  const bool ok = TryParseCurrencyText(text, separator, localeSeparator, currency) &&
                  TryCurrencyToBcd(scale, bcd, currency);
  if (!ok) {
    std::memset(buffer.data(), 0, kBcdSize);
    return false;
  }
  StoreBcd(buffer.data(), bcd);
  return true;
}

bool FormatNumberValue(std::span<std::uint8_t> buffer, TDataType type, char separator) {
  if (type != dtFloat && type != dtBcd) return true;
  if (buffer.size() < FixedWidth(type)) {
    if (!buffer.empty()) buffer[0] = 0;
    return false;
  }
  std::string text;
  if (type == dtFloat) {
    text = FloatToTextSep(separator, LoadNative<double>(buffer.data()));
  } else {
    std::int64_t currency = 0;
    if (!TryBcdToCurrency(LoadBcd(buffer.data()), currency)) {
      buffer[0] = 0;
      return false;
    }
    text = CurrencyToTextSep(separator, currency);
  }
  return WriteBufferText(buffer, text);
}

double TextToFloatSep(std::string_view text, char separator) {
  double value = 0;
  if (!TryParseFloatText(text, separator, CurrentDecimalSeparator(), value)) {
    RaiseConvertError(kInvalidFloatMessage, {text});
  }
  return value;
}

std::int64_t TextToCurrencySep(std::string_view text, char separator) {
  std::int64_t value = 0;
  if (!TryParseCurrencyText(text, separator, CurrentDecimalSeparator(), value)) {
    RaiseConvertError(kInvalidFloatMessage, {text});
  }
  return value;
}

std::string FloatToTextSep(char separator, double value) { return FormatFloatText(value, separator); }

std::string CurrencyToTextSep(char separator, std::int64_t currency) {
  return FormatCurrencyText(currency, separator);
}

std::int64_t ScaledIntToCurrency(std::int64_t n) {
  std::string digits = std::to_string(n);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.erase(0, 1);
  const auto places = static_cast<std::size_t>(digits.back() - '0');
  digits.pop_back();
  if (digits.size() < places) digits.insert(0, places - digits.size(), '0');
  digits.insert(digits.size() - places, 1, '.');
  if (digits.front() == '.') digits.insert(0, 1, '0');
  if (negative) digits.insert(0, 1, '-');
  std::int64_t currency = 0;
  if (!TryParseCurrencyText(digits, '.', 0, currency)) RaiseConvertError(kInvalidFloatMessage, {digits});
  return currency;
}

bool IsWordText(std::string_view text) {
  std::int32_t value = 0;
  return TryParseInt32Text(text, value) && value >= 0 && value <= 65535;
}

bool IsIntegerText(std::string_view text) {
  std::int32_t value = 0;
  return TryParseInt32Text(text, value);
}

bool IsSmallIntText(std::string_view text) {
  std::int32_t value = 0;
  return TryParseInt32Text(text, value) && value >= -32768 && value <= 32767;
}

bool IsLargeIntText(std::string_view text) {
  std::int64_t value = 0;
  return TryParseInt64Text(text, value);
}

bool IsLocaleDateText(std::string_view text) {
  const auto settings = CurrentFormatSettings();
  std::int32_t day = 0;
  return TryParseDateByFormat(text, settings->ShortDateFormat, CurrentYear(), day);
}

bool IsLocaleTimeText(std::string_view text) {
  const auto settings = CurrentFormatSettings();
  std::int32_t ms = 0;
  return TryParseTimeByFormat(text, settings->LongTimeFormat, ms) ||
         TryParseTimeByFormat(text, settings->ShortTimeFormat, ms);
}

bool IsLocaleDateTimeText(std::string_view text) {
  const auto settings = CurrentFormatSettings();
  const int year = CurrentYear();
  std::int32_t day = 0;
  std::int32_t ms = 0;
  return TryParseDateTimeByFormat(text, settings->ShortDateFormat, settings->LongTimeFormat, year, day, ms) ||
         TryParseDateTimeByFormat(text, settings->ShortDateFormat, settings->ShortTimeFormat, year, day, ms) ||
         TryParseDateByFormat(text, settings->ShortDateFormat, year, day);
}

}  // namespace korvel
