#pragma once

// Parameters of statements, procedures and custom functions (TParam /
// TParams). A parameter holds a variant value and the field type it was
// declared or last assigned as. Items of one collection that share a name
// (ignoring case; a statement may name a parameter twice) stand for one
// parameter: a value set through any of them is set in all of them.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/collection.h"
#include "framework/field_defs.h"
#include "framework/variant.h"

namespace korvel {

enum class TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam : public TCollectionItem {
 public:
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  std::string DisplayName() const override { return name_; }
  TFieldType DataType() const { return dataType_; }
  // A new type converts the held value where it can and clears it where it
  // cannot.
  void SetDataType(TFieldType dataType);
  TParamType ParamType() const { return paramType_; }
  void SetParamType(TParamType type) { paramType_ = type; }
  bool Bound() const { return bound_; }
  void SetBound(bool bound) { bound_ = bound; }
  int Size() const { return size_; }
  void SetSize(int size) { size_ = size; }
  int Precision() const { return precision_; }
  void SetPrecision(int precision) { precision_ = precision; }
  int NumericScale() const { return numericScale_; }
  void SetNumericScale(int scale) { numericScale_ = scale; }

  const TVariant& Value() const { return value_; }
  // Takes the value; an unknown type becomes the variant's type.
  void SetValue(const TVariant& value);
  bool IsNull() const { return value_.IsEmptyOrNull(); }
  void Clear();

  std::string AsString() const { return VarToStr(value_); }
  void SetAsString(const std::string& value) { Assign(ftString, TVariant(value)); }
  std::int32_t AsInteger() const { return IsNull() ? 0 : value_.ToInt32(); }
  void SetAsInteger(std::int32_t value) { Assign(ftInteger, TVariant(value)); }
  std::int64_t AsLargeInt() const { return IsNull() ? 0 : value_.ToInt64(); }
  void SetAsLargeInt(std::int64_t value) { Assign(ftLargeint, TVariant(value)); }
  std::int16_t AsSmallInt() const { return static_cast<std::int16_t>(AsInteger()); }
  void SetAsSmallInt(std::int16_t value) { Assign(ftSmallint, TVariant(static_cast<std::int32_t>(value))); }
  std::uint16_t AsWord() const { return static_cast<std::uint16_t>(AsInteger()); }
  void SetAsWord(std::uint16_t value) { Assign(ftWord, TVariant(static_cast<std::int32_t>(value))); }
  double AsFloat() const { return IsNull() ? 0 : value_.ToDouble(); }
  void SetAsFloat(double value) { Assign(ftFloat, TVariant(value)); }
  std::int64_t AsCurrency() const { return IsNull() ? 0 : value_.ToCurrency(); }
  void SetAsCurrency(std::int64_t value) { Assign(ftCurrency, TVariant::FromCurrency(value)); }
  void SetAsBCD(std::int64_t value) { Assign(ftBCD, TVariant::FromCurrency(value)); }
  bool AsBoolean() const { return !IsNull() && value_.ToBool(); }
  void SetAsBoolean(bool value) { Assign(ftBoolean, TVariant(value)); }
  double AsDateTime() const { return IsNull() ? 0 : value_.ToDateTime(); }
  void SetAsDateTime(double value) { Assign(ftDateTime, TVariant::FromDateTime(value)); }
  void SetAsDate(double value) { Assign(ftDate, TVariant::FromDateTime(value)); }
  void SetAsTime(double value) { Assign(ftTime, TVariant::FromDateTime(value)); }
  std::string AsMemo() const { return AsString(); }
  void SetAsMemo(const std::string& value) { Assign(ftMemo, TVariant(value)); }
  std::string AsBlob() const { return AsString(); }
  void SetAsBlob(const std::string& value) { Assign(ftBlob, TVariant(value)); }

  // Copies name, types, value and bound flag.
  void AssignParam(const TParam& source);
  void Assign(const TCollectionItem& source) override;

 private:
  friend class TParams;
  void Assign(TFieldType type, const TVariant& value);
  // Gives this item's type, value and bound flag to the other items of its
  // name in its collection.
  void ShareValue();

  std::string name_;
  TFieldType dataType_ = ftUnknown;
  TParamType paramType_ = TParamType::ptUnknown;
  bool bound_ = false;
  int size_ = 0;
  int precision_ = 0;
  int numericScale_ = 0;
  TVariant value_ = TVariant::Null();
};

class TParams : public TCollection {
 public:
  explicit TParams(TComponent* owner = nullptr) : TCollection(owner) {}

  TParam* Items(int index) const { return static_cast<TParam*>(TCollection::Items(index)); }
  TParam* operator[](int index) const { return Items(index); }
  TParam* CreateParam(TFieldType dataType, const std::string& name, TParamType paramType);
  // The first parameter of that name, ignoring case; nullptr when none.
  TParam* FindParam(std::string_view name) const;
  // Raises "Parameter '%s' not found".
  TParam* ParamByName(std::string_view name) const;
  void AssignValues(const TParams& source);

 protected:
  std::unique_ptr<TCollectionItem> CreateItem() override { return std::make_unique<TParam>(); }
};

// The field type a variant value suggests (ftUnknown for Empty and Null).
TFieldType VarTypeToDataType(TVarType type);

}  // namespace korvel
