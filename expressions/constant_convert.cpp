// ConvertConstant: one native value between the numeric, boolean, date and
// timestamp types, for constant folding.
//
// target     accepted sources
// date       timestamp (milliseconds rounded, the day number of the instant)
// boolean    smallint, integer, word, largeint (nonzero gives 1)
// smallint   boolean, integer, word, float, BCD, largeint
// integer    boolean, smallint, word, float, BCD, largeint
// float      smallint, integer, word, largeint, BCD
// BCD        smallint, integer, word, largeint (n x 10000), float (x 10000
//            rounded), written at the given scale
// timestamp  date (its midnight)
// word       boolean, smallint (its 16 bits), integer, float, BCD, largeint
// largeint   boolean, smallint, integer, word, float, BCD
//
// BCD sources take part through their currency count (4 places). Integer
// targets truncate toward zero and saturate at their bounds.

#include <cmath>
#include <limits>

#include "expressions/operator_values.h"
#include "expressions/operators.h"
#include "foundation/date_time.h"

namespace korvel {

using namespace operator_values;

namespace {

// A source value: an integer, a double or a currency count.
struct TSource {
  enum class TKind : std::uint8_t { Integer, Boolean, Float, Currency };
  TKind Kind = TKind::Integer;
  std::int64_t Integer = 0;
  double Float = 0;
  std::int64_t Currency = 0;
  bool CurrencyExact = true;  // no BCD digit beyond the fourth place
  int BeyondCurrency = 0;     // a BCD past the currency range: its sign
};

int BcdDigit(const TBcd& value, int index) {
  const std::uint8_t byte = value.Fraction[index / 2];
  return (index % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
}

// False for a malformed BCD.
bool ReadBcdSource(const void* source, TSource& out) {
  const TBcd bcd = LoadBcd(source);
  if (!IsValidBcd(bcd)) return false;
  out.Kind = TSource::TKind::Currency;
  // Digits past the fourth decimal place are lost to the currency count.
  const int scale = BcdScale(bcd);
  for (int i = std::max(0, bcd.Precision - scale + 4); i < bcd.Precision; ++i) {
    if (BcdDigit(bcd, i) != 0) out.CurrencyExact = false;
  }
  if (!TryBcdToCurrency(bcd, out.Currency)) out.BeyondCurrency = BcdIsNegative(bcd) ? -1 : 1;
  return true;
}

bool ReadSource(TDataType type, const void* source, TSource& out) {
  switch (type) {
    case dtBoolean:
      out.Kind = TSource::TKind::Boolean;
      out.Integer = LoadNative<std::int16_t>(source);
      return true;
    case dtSmallInt:
      out.Integer = LoadNative<std::int16_t>(source);
      return true;
    case dtWord:
      out.Integer = LoadNative<std::uint16_t>(source);
      return true;
    case dtInteger:
    case dtDate:
      out.Integer = LoadNative<std::int32_t>(source);
      return true;
    case dtLargeInt:
      out.Integer = LoadNative<std::int64_t>(source);
      return true;
    case dtFloat:
    case dtTimestamp:
      out.Kind = TSource::TKind::Float;
      out.Float = LoadNative<double>(source);
      return true;
    case dtBcd:
      return ReadBcdSource(source, out);
    default:
      return false;
  }
}

// The source truncated toward zero into [low, high]; saturation and NaN set
// the overflow flag.
std::int64_t TruncateInto(const TSource& s, std::int64_t low, std::int64_t high,
                          TConstantConversion& report) {
  bool exact = true;
  bool saturated = false;
  std::int64_t v = 0;
  switch (s.Kind) {
    case TSource::TKind::Boolean:
      v = s.Integer != 0 ? 1 : 0;
      exact = s.Integer == 0 || s.Integer == 1;
      break;
    case TSource::TKind::Integer:
      v = s.Integer;
      break;
    case TSource::TKind::Float: {
      const double f = s.Float;
      if (std::isnan(f)) {
        report.Overflow = true;
        return 0;
      }
      const double t = std::trunc(f);
      exact = t == f;
      // 2^63 is the first double beyond int64; -2^63 is its lowest value.
      constexpr double kTwo63 = 9223372036854775808.0;
      if (t >= kTwo63) {
        v = std::numeric_limits<std::int64_t>::max();
        saturated = true;
      } else if (t < -kTwo63) {
        v = std::numeric_limits<std::int64_t>::min();
        saturated = true;
      } else {
        v = static_cast<std::int64_t>(t);
      }
      break;
    }
    case TSource::TKind::Currency:
      if (s.BeyondCurrency != 0) {
        v = s.BeyondCurrency > 0 ? std::numeric_limits<std::int64_t>::max()
                                 : std::numeric_limits<std::int64_t>::min();
        saturated = true;
      } else {
        v = s.Currency / kCurrencyUnit;
        exact = s.CurrencyExact && s.Currency % kCurrencyUnit == 0;
      }
      break;
  }
  if (v > high) {
    v = high;
    saturated = true;
  } else if (v < low) {
    v = low;
    saturated = true;
  }
  report.Overflow = saturated;
  report.Exact = exact && !saturated;
  return v;
}

// The timestamp's day number: milliseconds rounded, then the day they fall
// in (floor, so a time of day is never negative).
std::int32_t TimestampDay(double ms, TConstantConversion& report) {
  if (std::isnan(ms)) {
    report.Overflow = true;
    return 0;
  }
  const double rounded = std::round(ms);
  // Beyond 2^62 milliseconds the day number is far past int32 anyway.
  constexpr double kTwo62 = 4611686018427387904.0;
  std::int64_t day = 0;
  if (rounded >= kTwo62) {
    day = std::numeric_limits<std::int64_t>::max();
  } else if (rounded <= -kTwo62) {
    day = std::numeric_limits<std::int64_t>::min();
  } else {
    const auto whole = static_cast<std::int64_t>(rounded);
    day = whole / kMsPerDay;
    if (whole % kMsPerDay < 0) --day;
  }
  bool saturated = false;
  if (day > std::numeric_limits<std::int32_t>::max()) {
    day = std::numeric_limits<std::int32_t>::max();
    saturated = true;
  } else if (day < std::numeric_limits<std::int32_t>::min()) {
    day = std::numeric_limits<std::int32_t>::min();
    saturated = true;
  }
  report.Overflow = saturated;
  report.Exact = !saturated && static_cast<long double>(ms) ==
                                   static_cast<long double>(day) * static_cast<long double>(kMsPerDay);
  return static_cast<std::int32_t>(day);
}

// The currency count of a numeric source, saturating at the 64-bit range.
std::int64_t CurrencyOf(const TSource& s, TConstantConversion& report) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (s.Kind == TSource::TKind::Float) {
    if (std::isnan(s.Float)) {
      report.Overflow = true;
      return 0;
    }
    const long double scaled = std::nearbyint(static_cast<long double>(s.Float * kCurrencyUnit));
    constexpr long double kTwo63 = 9223372036854775808.0L;
    if (scaled >= kTwo63 || scaled < -kTwo63) {
      report.Overflow = true;
      return scaled > 0 ? kMax : kMin;
    }
    const auto c = static_cast<std::int64_t>(scaled);
    // Exact when f x 10000, in the double arithmetic that compares a float
    // with a BCD, is that whole count (so 0.1 is exactly 1000).
    report.Exact = static_cast<long double>(s.Float * kCurrencyUnit) == static_cast<long double>(c);
    return c;
  }
  const int128 c = int128{s.Integer} * kCurrencyUnit;
  if (c > kMax || c < kMin) {
    report.Overflow = true;
    return c > 0 ? kMax : kMin;
  }
  report.Exact = true;
  return static_cast<std::int64_t>(c);
}

}  // namespace

TConstantConversion ConvertConstant(TDataType sourceType, const void* source,
                                    TDataType targetType, void* target, std::uint8_t scale) {
  TConstantConversion report;
  TSource s;
  if (source == nullptr || target == nullptr || !ReadSource(sourceType, source, s)) return report;
  const bool isInteger = sourceType == dtSmallInt || sourceType == dtInteger ||
                         sourceType == dtWord || sourceType == dtLargeInt;
  const bool isNumeric = isInteger || sourceType == dtFloat || sourceType == dtBcd;
  switch (targetType) {
    case dtDate: {
      if (sourceType != dtTimestamp) return report;
      StoreNative(target, TimestampDay(s.Float, report));
      break;
    }
    case dtTimestamp: {
      if (sourceType != dtDate) return report;
      StoreNative(target, static_cast<double>(s.Integer) * kMsPerDay);
      report.Exact = true;
      break;
    }
    case dtBoolean: {
      if (!isInteger) return report;
      StoreNative<std::int16_t>(target, s.Integer != 0 ? 1 : 0);
      report.Exact = s.Integer == 0 || s.Integer == 1;
      break;
    }
    case dtSmallInt:
    case dtInteger:
    case dtLargeInt: {
      if (!isNumeric && sourceType != dtBoolean) return report;
      if (sourceType == targetType) return report;
      if (targetType == dtSmallInt) {
        StoreNative(target, static_cast<std::int16_t>(TruncateInto(s, -32768, 32767, report)));
      } else if (targetType == dtInteger) {
        StoreNative(target, static_cast<std::int32_t>(TruncateInto(
                                s, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), report)));
      } else {
        StoreNative(target, TruncateInto(s, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(), report));
      }
      break;
    }
    case dtWord: {
      if (!isNumeric && sourceType != dtBoolean) return report;
      if (sourceType == dtWord) return report;
      if (sourceType == dtSmallInt) {
        // Its 16 bits as they are: not a saturation, but a negative value
        // changes.
        StoreNative(target, static_cast<std::uint16_t>(s.Integer));
        report.Exact = s.Integer >= 0;
        break;
      }
      StoreNative(target, static_cast<std::uint16_t>(TruncateInto(s, 0, 65535, report)));
      break;
    }
    case dtFloat: {
      if (!isInteger && sourceType != dtBcd) return report;
      if (s.Kind == TSource::TKind::Currency) {
        if (s.BeyondCurrency != 0) {
          // Past the currency count; the float still holds the magnitude's sign.
          StoreNative(target, s.BeyondCurrency * 922337203685477.5807);
          report.Overflow = true;
          break;
        }
        const double f = static_cast<double>(static_cast<long double>(s.Currency) / 10000.0L);
        StoreNative(target, f);
        // Exact when it meets the same count again (see the BCD target).
        report.Exact = s.CurrencyExact && static_cast<long double>(f * kCurrencyUnit) ==
                                              static_cast<long double>(s.Currency);
        break;
      }
      const auto f = static_cast<double>(s.Integer);
      StoreNative(target, f);
      report.Exact = static_cast<long double>(f) == static_cast<long double>(s.Integer);
      break;
    }
    case dtBcd: {
      if (!isInteger && sourceType != dtFloat) return report;
      const std::int64_t currency = CurrencyOf(s, report);
      TBcd bcd;
      if (!TryCurrencyToBcd(scale, bcd, currency)) {
        // More digits than a BCD holds at this scale.
        bcd = TBcd{};
        bcd.Precision = kBcdCurrencyPrecision;
        report.Overflow = true;
      }
      // Fewer than four places round the count.
      if (scale < 4) {
        std::int64_t unit = 1;
        for (int i = scale; i < 4; ++i) unit *= 10;
        if (currency % unit != 0) report.Exact = false;
      }
      if (report.Overflow) report.Exact = false;
      StoreBcd(target, bcd);
      break;
    }
    default:
      return report;
  }
  report.Converted = true;
  return report;
}

}  // namespace korvel
