/*
 * Parameters hold a type, a variant value and a bound flag, and named ones whose names differ at
 * most in case act as one parameter used in several places. Setting or clearing a value ends in
 * ShareValue, which copies those three members to the namesakes in the same collection. Changing
 * the type converts the value already held, and copying values between collections pairs the
 * parameters by name.
 */
#include "framework/params.h"

#include "framework/db_errors.h"
#include "framework/strings.h"

namespace korvel {

TFieldType VarTypeToDataType(TVarType type) {
  switch (type) {
    case TVarType::varSmallint:
    case TVarType::varByte:
      return ftSmallint;
    case TVarType::varWord: return ftWord;
    case TVarType::varInteger: return ftInteger;
    case TVarType::varInt64: return ftLargeint;
    case TVarType::varSingle:
    case TVarType::varDouble:
      return ftFloat;
    case TVarType::varCurrency: return ftCurrency;
    case TVarType::varDate: return ftDateTime;
    case TVarType::varBoolean: return ftBoolean;
    case TVarType::varString: return ftString;
    default: return ftUnknown;
  }
}

void TParam::Assign(TFieldType type, const TVariant& value) {
  // The type is taken as given and the value is not converted to it; a null value counts as bound
  // too.
  dataType_ = type;
  value_ = value;
  bound_ = true;
  ShareValue();
}

void TParam::SetValue(const TVariant& value) {
  // The type is inferred only while unknown. A first int32 value makes it ftInteger; a string set
  // later is stored as a string and the type stays ftInteger.
  if (dataType_ == ftUnknown) dataType_ = VarTypeToDataType(value.VarType());
  value_ = value.IsEmpty() ? TVariant::Null() : value;
  bound_ = true;
  ShareValue();
}

void TParam::Clear() {
  // The type and the bound flag stay, so a bound parameter remains bound, now to null.
  value_ = TVariant::Null();
  ShareValue();
}

void TParam::ShareValue() {
  // Unnamed items (positional parameters) are each their own.
  const auto* params = dynamic_cast<const TParams*>(Collection());
  if (params == nullptr || name_.empty()) return;
  for (int i = 0; i < params->Count(); ++i) {
    TParam* other = params->Items(i);
    if (other == this || !SameText(other->name_, name_)) continue;
    // Written to the members directly: SetValue would call ShareValue on the namesake, which would
    // come back here without end. Size, precision and parameter type remain each item's own.
    other->dataType_ = dataType_;
    other->value_ = value_;
    other->bound_ = bound_;
  }
}

void TParam::SetDataType(TFieldType dataType) {
  if (dataType == dataType_) return;
  // Set before the conversion, so the new type holds even when the value cannot be converted and
  // becomes null.
  dataType_ = dataType;
  if (IsNull()) return;
  // Keep the value in the new type's form when it converts, else drop it.
  try {
    switch (dataType) {
      case ftString:
      case ftFixedChar:
      case ftWideString:
      case ftMemo:
      case ftFmtMemo:
        value_ = TVariant(value_.ToString());
        break;
      case ftSmallint:
      case ftInteger:
      case ftWord:
      case ftAutoInc:
        value_ = TVariant(value_.ToInt32());
        break;
      case ftLargeint: value_ = TVariant(value_.ToInt64()); break;
      case ftFloat: value_ = TVariant(value_.ToDouble()); break;
      case ftCurrency:
      case ftBCD:
        value_ = TVariant::FromCurrency(value_.ToCurrency());
        break;
      case ftBoolean: value_ = TVariant(value_.ToBool()); break;
      case ftDate:
      case ftTime:
      case ftDateTime:
        value_ = TVariant::FromDateTime(value_.ToDateTime());
        break;
      // Types not listed keep the value in the form it had.
      default: break;
    }
  } catch (const std::exception&) {
    value_ = TVariant::Null();
  }
}

void TParam::AssignParam(const TParam& source) {
  if (&source == this) return;
  // The name is overwritten as well, and namesakes are not touched; a caller that wants them in
  // step calls ShareValue afterwards.
  name_ = source.name_;
  dataType_ = source.dataType_;
  paramType_ = source.paramType_;
  bound_ = source.bound_;
  size_ = source.size_;
  precision_ = source.precision_;
  numericScale_ = source.numericScale_;
  value_ = source.value_;
}

void TParam::Assign(const TCollectionItem& source) {
  const auto* param = dynamic_cast<const TParam*>(&source);
  if (param == nullptr) {
    TCollectionItem::Assign(source);
    return;
  }
  AssignParam(*param);
}

TParam* TParams::CreateParam(TFieldType dataType, const std::string& name, TParamType paramType) {
  auto* param = static_cast<TParam*>(Add());
  param->SetName(name);
  param->SetDataType(dataType);
  param->SetParamType(paramType);
  return param;
}

TParam* TParams::FindParam(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    if (SameText(Items(i)->Name(), name)) return Items(i);
  }
  return nullptr;
}

TParam* TParams::ParamByName(std::string_view name) const {
  TParam* param = FindParam(name);
  if (param == nullptr) {
    auto* owner = Owner();
    DatabaseErrorFmt(kParameterNotFoundMessage, {name}, owner);
  }
  return param;
}

void TParams::AssignValues(const TParams& source) {
  for (int i = 0; i < source.Count(); ++i) {
    // Source names with no match here are skipped, and parameters the source does not name keep
    // their values.
    TParam* target = FindParam(source[i]->Name());
    if (target != nullptr) {
      target->AssignParam(*source[i]);
      // FindParam gives only the first namesake, so the others receive the new value here.
      target->ShareValue();
    }
  }
}

}  // namespace korvel
