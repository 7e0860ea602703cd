/*
 * Implements a variant: a type tag plus one payload slot that the tag selects, with conversions
 * from whatever is stored to the type a caller asks for. Integers, currency and booleans share the
 * integer slot, while singles, doubles and dates share the floating one, so every read has to
 * switch on the tag first. The conversions build on each other: 32-bit reads go through the 64-bit
 * one, and currency, date and boolean reads fall back on the double one. Text is parsed and
 * written with the current format settings, so the same string can convert differently once those
 * change.
 */
#include "framework/variant.h"

#include <cmath>
#include <limits>

#include "foundation/convert.h"
#include "foundation/date_time.h"
#include "foundation/format_settings.h"
#include "foundation/number_text.h"
#include "foundation/sql_literals.h"
#include "framework/strings.h"

namespace korvel {

namespace {

// Round half to even, as the platform stores a float into an integer.
bool RoundToInt64(double value, std::int64_t& out) {
  // NaN and the infinities have no integer value, and casting them would be undefined behaviour.
  if (!std::isfinite(value)) return false;
  // Uses the current rounding mode, by default half to even: 2.5 becomes 2 and 3.5 becomes 4.
  double rounded = std::nearbyint(value);
  // Both literals are exactly 2^63 in magnitude as doubles. The lower bound is itself a valid
  // int64, but the upper one is one past the maximum, hence < on one side and >= on the other.
  if (rounded < -9.2233720368547758e18 || rounded >= 9.2233720368547758e18) return false;
  out = static_cast<std::int64_t>(rounded);
  return true;
}

}  // namespace

std::string VarTypeName(TVarType type) {
  switch (type) {
    case TVarType::varEmpty: return "Empty";
    case TVarType::varNull: return "Null";
    case TVarType::varSmallint: return "Smallint";
    case TVarType::varInteger: return "Integer";
    case TVarType::varSingle: return "Single";
    case TVarType::varDouble: return "Double";
    case TVarType::varCurrency: return "Currency";
    case TVarType::varDate: return "Date";
    case TVarType::varString: return "String";
    case TVarType::varBoolean: return "Boolean";
    case TVarType::varByte: return "Byte";
    case TVarType::varWord: return "Word";
    case TVarType::varInt64: return "Int64";
    case TVarType::varArray: return "Array Variant";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

TVariant TVariant::Null() {
  TVariant v;
  v.type_ = TVarType::varNull;
  return v;
}

// The argument is already multiplied by 10000, so 12345 means 1.2345. Passing the same number to
// the int64 constructor would tag it as a plain integer.
TVariant TVariant::FromCurrency(std::int64_t scaled) {
  TVariant v;
  v.type_ = TVarType::varCurrency;
  v.int_ = scaled;
  return v;
}

TVariant TVariant::FromDateTime(double dateTime) {
  TVariant v;
  v.type_ = TVarType::varDate;
  v.double_ = dateTime;
  return v;
}

TVariant TVariant::FromSingle(float value) {
  TVariant v;
  v.type_ = TVarType::varSingle;
  // Widening keeps the single's own rounding: 0.1f reads back as about 0.1000000015, not as the
  // double 0.1.
  v.double_ = value;
  return v;
}

TVariant TVariant::ArrayOf(std::vector<TVariant> items) {
  TVariant v;
  v.type_ = TVarType::varArray;
  v.items_ = std::move(items);
  return v;
}

bool TVariant::IsNumeric() const {
  switch (type_) {
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varSingle:
    case TVarType::varDouble:
    case TVarType::varCurrency:
    case TVarType::varByte:
    case TVarType::varWord:
    case TVarType::varInt64:
      return true;
    default:
      return false;
  }
}

std::string TVariant::TypeName() const { return VarTypeName(type_); }

// Never returns, which is why the switches that end in it need no value after the call.
void TVariant::CastError(std::string_view target) const {
  throw EVariantError("Could not convert variant of type (" + TypeName() + ") into type (" +
                      std::string(target) + ")");
}

// The reference points into this variant and must not outlive it or its next assignment.
const std::vector<TVariant>& TVariant::Items() const {
  if (type_ != TVarType::varArray) CastError("Array Variant");
  return items_;
}

std::int64_t TVariant::ToInt64() const {
  switch (type_) {
    case TVarType::varEmpty: return 0;
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varByte:
    case TVarType::varWord:
    case TVarType::varInt64:
      return int_;
    // The platform's true is -1 as a number.
    case TVarType::varBoolean: return int_ != 0 ? -1 : 0;
    case TVarType::varCurrency: {
      std::int64_t out = 0;
      // Currency drops its four decimals by rounding: a stored 25000 is 2.5 and gives 2.
      if (!RoundToInt64(static_cast<double>(int_) / 10000.0, out)) CastError("Int64");
      return out;
    }
    case TVarType::varSingle:
    case TVarType::varDouble:
    case TVarType::varDate: {
      std::int64_t out = 0;
      if (!RoundToInt64(double_, out)) CastError("Int64");
      return out;
    }
    case TVarType::varString: {
      std::int64_t out = 0;
      // Integer parsing goes first because a double holds only 53 bits of precision, so large
      // whole numbers would lose their low digits. Text that is not an integer may still be a
      // float, which is then rounded.
      if (TryParseInt64Text(text_, out)) return out;
      double d = 0;
      if (TryParseFloatText(text_, CurrentDecimalSeparator(), 0, d) && RoundToInt64(d, out)) return out;
      RaiseConvertError(kInvalidIntegerMessage, {text_});
    }
    default:
      CastError("Int64");
  }
}

std::int32_t TVariant::ToInt32() const {
  std::int64_t v = ToInt64();
  // Checked at 64 bits, before the cast could drop the high half. A failure here names Integer as
  // the target, while one inside ToInt64 names Int64.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    CastError("Integer");
  }
  return static_cast<std::int32_t>(v);
}

double TVariant::ToDouble() const {
  switch (type_) {
    case TVarType::varEmpty: return 0;
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varByte:
    case TVarType::varWord:
    case TVarType::varInt64:
      return static_cast<double>(int_);
    case TVarType::varBoolean: return int_ != 0 ? -1.0 : 0.0;
    case TVarType::varCurrency: return static_cast<double>(int_) / 10000.0;
    case TVarType::varSingle:
    case TVarType::varDouble:
    case TVarType::varDate:
      return double_;
    case TVarType::varString: {
      double d = 0;
      if (TryParseFloatText(text_, CurrentDecimalSeparator(), 0, d)) return d;
      RaiseConvertError(kInvalidFloatMessage, {text_});
    }
    default:
      CastError("Double");
  }
}

std::int64_t TVariant::ToCurrency() const {
  switch (type_) {
    case TVarType::varCurrency: return int_;
    case TVarType::varString: {
      std::int64_t out = 0;
      if (TryParseCurrencyText(text_, CurrentDecimalSeparator(), 0, out)) return out;
      RaiseConvertError(kInvalidFloatMessage, {text_});
    }
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varByte:
    case TVarType::varWord:
    case TVarType::varInt64:
      // Tests against the limit divided by 10000, because testing the product would come after the
      // overflow. The largest whole amount accepted is 922337203685477.
      if (int_ > std::numeric_limits<std::int64_t>::max() / 10000 ||
          int_ < std::numeric_limits<std::int64_t>::min() / 10000) {
        CastError("Currency");
      }
      return int_ * 10000;
    default: {
      std::int64_t out = 0;
      if (!RoundToInt64(ToDouble() * 10000.0, out)) CastError("Currency");
      return out;
    }
  }
}

double TVariant::ToDateTime() const {
  if (type_ == TVarType::varString) {
    auto settings = CurrentFormatSettings();
    std::string_view text = TrimBlanks(text_);
    // A date alone, a date and a time, or a time alone.
    try {
      // Each attempt signals a mismatch by throwing, and the empty handler lets the next layout
      // try.
      std::int32_t day = ParseDateByFormat(text, settings->ShortDateFormat);
      return DateTimeFromParts(day, 0);
    } catch (const EConvertError&) {
    }
    try {
      double timestamp = ParseDateTimeByFormat(text, settings->ShortDateFormat, settings->LongTimeFormat);
      std::int32_t day = 0;
      std::int32_t ms = 0;
      // A timestamp that does not decode falls through to the time-only attempt.
      if (DecodeTimestamp(timestamp, day, ms)) return DateTimeFromParts(day, ms);
    } catch (const EConvertError&) {
    }
    try {
      std::int32_t ms = ParseTimeByFormat(text, settings->LongTimeFormat);
      // A time alone lands on day 0, so six in the morning gives 0.25.
      return static_cast<double>(ms) / kMsPerDay;
    } catch (const EConvertError&) {
    }
    RaiseConvertError(kInvalidDateTimeMessage, {text_});
  }
  if (type_ == TVarType::varBoolean || type_ == TVarType::varNull || type_ == TVarType::varArray) {
    CastError("Date");
  }
  return ToDouble();
}

bool TVariant::ToBool() const {
  switch (type_) {
    case TVarType::varEmpty: return false;
    case TVarType::varBoolean: return int_ != 0;
    case TVarType::varString:
      if (SameText(text_, "True")) return true;
      if (SameText(text_, "False")) return false;
      {
        double d = 0;
        // Numeric text counts as true when nonzero: "2" is true and "0" is false.
        if (TryParseFloatText(text_, CurrentDecimalSeparator(), 0, d)) return d != 0;
      }
      RaiseConvertError(kInvalidBooleanMessage, {text_});
    case TVarType::varNull:
    case TVarType::varArray:
      CastError("Boolean");
    default:
      // No rounding takes place, so 0.5 is true even though ToInt64 turns it into 0.
      return ToDouble() != 0;
  }
}

std::string TVariant::ToString() const {
  switch (type_) {
    case TVarType::varEmpty: return "";
    case TVarType::varString: return text_;
    case TVarType::varBoolean: return int_ != 0 ? "True" : "False";
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varByte:
    case TVarType::varWord:
    case TVarType::varInt64:
      return std::to_string(int_);
    case TVarType::varCurrency: return FormatCurrencyText(int_, CurrentDecimalSeparator());
    case TVarType::varSingle:
    case TVarType::varDouble:
      return FormatFloatText(double_, CurrentDecimalSeparator());
    case TVarType::varDate: {
      std::int32_t day = 0;
      std::int32_t ms = 0;
      // A stored double can lie outside the dates that split into day and milliseconds.
      if (!DateTimeToParts(double_, day, ms)) CastError("String");
      auto settings = CurrentFormatSettings();
      return FormatDateTimeText("c", day, ms, *settings);
    }
    default:
      CastError("String");
  }
}

bool TVariant::operator==(const TVariant& other) const {
  // No conversion before comparing: Integer 1 and Int64 1 are unequal.
  if (type_ != other.type_) return false;
  switch (type_) {
    case TVarType::varEmpty:
    case TVarType::varNull:
      return true;
    case TVarType::varSingle:
    case TVarType::varDouble:
    case TVarType::varDate:
      // Floating comparison, so a NaN payload is unequal even to itself.
      return double_ == other.double_;
    case TVarType::varString: return text_ == other.text_;
    case TVarType::varArray: return items_ == other.items_;
    default: return int_ == other.int_;
  }
}

std::string VarToStr(const TVariant& value) {
  // Null has to be caught here, since ToString raises for it. Arrays still raise.
  if (value.IsEmptyOrNull()) return "";
  return value.ToString();
}

}  // namespace korvel
