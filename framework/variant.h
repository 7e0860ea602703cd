#pragma once

// TVariant: the subset of the class library's variant that field values,
// parameters and function results use. Dates are the platform's date-time
// (days since 30 December 1899, time of day as the fraction); currency is
// an int64 holding the value x 10000. Texts read and write with the
// engine's process-wide format settings.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class TVarType {
  varEmpty,
  varNull,
  varSmallint,
  varInteger,
  varSingle,
  varDouble,
  varCurrency,
  varDate,
  varString,
  varBoolean,
  varByte,
  varWord,
  varInt64,
  varArray,
};

class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TVariant {
 public:
  TVariant() = default;
  TVariant(std::int16_t v) : type_(TVarType::varSmallint), int_(v) {}
  TVariant(std::int32_t v) : type_(TVarType::varInteger), int_(v) {}
  TVariant(std::int64_t v) : type_(TVarType::varInt64), int_(v) {}
  TVariant(std::uint8_t v) : type_(TVarType::varByte), int_(v) {}
  TVariant(std::uint16_t v) : type_(TVarType::varWord), int_(v) {}
  TVariant(double v) : type_(TVarType::varDouble), double_(v) {}
  TVariant(bool v) : type_(TVarType::varBoolean), int_(v ? 1 : 0) {}
  TVariant(std::string v) : type_(TVarType::varString), text_(std::move(v)) {}
  TVariant(const char* v) : type_(TVarType::varString), text_(v) {}

  static TVariant Null();
  static TVariant FromCurrency(std::int64_t scaled);
  static TVariant FromDateTime(double dateTime);
  static TVariant FromSingle(float v);
  static TVariant ArrayOf(std::vector<TVariant> items);

  TVarType VarType() const { return type_; }
  bool IsEmpty() const { return type_ == TVarType::varEmpty; }
  bool IsNull() const { return type_ == TVarType::varNull; }
  bool IsEmptyOrNull() const { return IsEmpty() || IsNull(); }
  bool IsArray() const { return type_ == TVarType::varArray; }
  bool IsNumeric() const;

  // Conversions; a value that does not convert raises EVariantError
  // ("Could not convert variant of type (%s) into type (%s)") or, for bad
  // text, EConvertError. Empty converts to 0, "" and false; Null raises.
  std::int64_t ToInt64() const;
  std::int32_t ToInt32() const;
  double ToDouble() const;
  std::int64_t ToCurrency() const;
  double ToDateTime() const;
  bool ToBool() const;
  std::string ToString() const;

  const std::vector<TVariant>& Items() const;
  std::string TypeName() const;

  // Same type and value (arrays item by item).
  bool operator==(const TVariant& other) const;

 private:
  [[noreturn]] void CastError(std::string_view target) const;

  TVarType type_ = TVarType::varEmpty;
  std::int64_t int_ = 0;  // integers, currency x 10000, booleans 0/1
  double double_ = 0;     // single, double, date
  std::string text_;
  std::vector<TVariant> items_;
};

// The text of a variant, "" for Empty and Null.
std::string VarToStr(const TVariant& value);

std::string VarTypeName(TVarType type);

}  // namespace korvel
