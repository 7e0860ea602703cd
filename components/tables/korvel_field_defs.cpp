/*
 * Keeps field definitions that carry engine attributes and converts them to and from the
 * framework's TFieldDef. Choosing a type resets the size to that type's default, so code that sets
 * both must set the size last. When the long form of Add fails while filling an item, it removes
 * that item again. Reading definitions is left to the data set's framework collection, with which
 * Update exchanges the updated flag.
 */
#include "components/tables/korvel_field_defs.h"

#include <stdexcept>

#include "framework/data_set.h"
#include "framework/db_errors.h"
#include "framework/scopes.h"

namespace korvel {

int DefaultFieldSize(TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
      return 20;
    case ftBCD:
      return 4;
    case ftBytes:
    case ftVarBytes:
      return 16;
    case ftArray:
      return 10;
    case ftGuid:
      return 38;
    default:
      return 0;
  }
}

// Zero is refused here for character and byte types, yet it also stands for a size not given, so
// SetSize and CheckInvariants skip this call when the size is 0.
void CheckFieldSize(TFieldType type, int size) {
  bool valid = false;
  switch (type) {
    case ftString:
    case ftBytes:
    case ftVarBytes:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      valid = size >= 1 && size <= 512;
      break;
    case ftBCD:
      valid = size >= 0 && size <= 32;
      break;
    default:
      valid = size == 0;
      break;
  }
  if (!valid) DatabaseError(kInvalidFieldSizeMessage);
}

// --- TKORVELFieldDef ----------------------------------------------------------

void TKORVELFieldDef::SetSize(int size) {
  size_ = size;
  Changed(false);
  // An ftString size of 512 passes and 513 raises. The check uses the type set so far, and an
  // ftUnknown item takes whatever size it is given.
  if (dataType_ != ftUnknown && size_ != 0) CheckFieldSize(dataType_, size_);
}

void TKORVELFieldDef::SetDataType(TFieldType dataType) {
  dataType_ = dataType;
  size_ = DefaultFieldSize(dataType);
  Changed(false);
}

void TKORVELFieldDef::SetAttributes(std::uint8_t attributes) {
  attributes_ = attributes;
  Changed(false);
}

void TKORVELFieldDef::SetRequired(bool required) {
  SetAttributes(required ? static_cast<std::uint8_t>(attributes_ | faRequired)
                         : static_cast<std::uint8_t>(attributes_ & ~faRequired));
}

void TKORVELFieldDef::Assign(const TCollectionItem& source) {
  if (const auto* own = dynamic_cast<const TKORVELFieldDef*>(&source)) {
    TUpdateScope<TCollection> scope(Collection());
    // The members are copied directly because SetDataType would reset the size and SetSize could
    // refuse it: an ftArray item at its default of 10 copies unchanged, although CheckFieldSize
    // accepts only 0 for that type.
    fieldNo_ = own->fieldNo_;
    SetName(own->Name());
    dataType_ = own->dataType_;
    size_ = own->size_;
    attributes_ = own->attributes_;
    defaultValue_ = own->defaultValue_;
    minValue_ = own->minValue_;
    maxValue_ = own->maxValue_;
    description_ = own->description_;
    charCase_ = own->charCase_;
    compression_ = own->compression_;
    Changed(false);
    return;
  }
  if (const auto* def = dynamic_cast<const TFieldDef*>(&source)) {
    TUpdateScope<TCollection> scope(Collection());
    fieldNo_ = def->FieldNo();
    SetName(def->Name());
    // The type goes before the size. For an ftString of 50, SetDataType first puts in 20 and
    // SetSize then replaces it with 50; in the other order the 50 would be lost.
    SetDataType(def->DataType());
    SetSize(def->Size());
    SetAttributes(def->Attributes());
    return;
  }
  TNamedItem::Assign(source);
}

bool TKORVELFieldDef::AssignTo(TCollectionItem& target) const {
  auto* def = dynamic_cast<TFieldDef*>(&target);
  // False tells the caller that the target is of another kind and was not touched.
  if (def == nullptr) return false;
  TUpdateScope<TCollection> scope(def->Collection());
  def->SetFieldNo(fieldNo_);
  def->SetName(Name());
  def->SetDataType(dataType_);
  def->SetSize(size_);
  // This class has no precision or internal-calculation state, so the target's earlier values are
  // overwritten with fixed ones. The engine attributes have no counterpart here and are not passed
  // on.
  def->SetPrecision(0);
  def->SetAttributes(attributes_);
  def->SetInternalCalcField(false);
  return true;
}

// --- TKORVELFieldDefs ---------------------------------------------------------

TKORVELFieldDef* TKORVELFieldDefs::Add(int fieldNo, const std::string& name, TFieldType dataType,
                                       int size, bool required, const std::string& defaultValue,
                                       const std::string& minValue, const std::string& maxValue,
                                       const std::string& description, TFieldCharCase charCase,
                                       std::uint8_t compression) {
  if (name.empty()) DatabaseError(kFieldNameMissingMessage, DataSet());
  TUpdateScope<TCollection> scope(this);
  TKORVELFieldDef* def = static_cast<TKORVELFieldDef*>(TCollection::Add());
  try {
    def->SetFieldNo(fieldNo);
    def->SetName(name);
    def->SetDataType(dataType);
    // A size of 0 replaces the default that SetDataType just chose. An ftString size of 600 raises
    // here, and the handler below then deletes the item.
    def->SetSize(size);
    def->SetRequired(required);
    def->SetDefaultValue(defaultValue);
    def->SetMinValue(minValue);
    def->SetMaxValue(maxValue);
    def->SetDescription(description);
    def->SetCharCase(charCase);
    def->SetCompression(compression);
  } catch (...) {
    // The half-made item goes: the collection stays as it was.
    Delete(def->Index());
    throw;
  }
  return def;
}

TKORVELFieldDef* TKORVELFieldDefs::Find(std::string_view name) const {
  auto* def = static_cast<TKORVELFieldDef*>(TDefCollection::Find(name));
  if (def == nullptr) DatabaseErrorFmt(kFieldNotFoundMessage, {name}, DataSet());
  return def;
}

void TKORVELFieldDefs::Update() {
  TDataSet* dataSet = DataSet();
  if (dataSet == nullptr) return;
  TFieldDefs& framework = dataSet->FieldDefs();
  // The framework collection first takes over this collection's flag, so its Update starts from
  // the state known here; the resulting flag is then copied back to keep the two in step.
  framework.SetUpdated(Updated());
  framework.Update();
  SetUpdated(framework.Updated());
}

void TKORVELFieldDefs::CheckInvariants() const {
  TCollection::CheckInvariants();
  for (int i = 0; i < Count(); ++i) {
    const TKORVELFieldDef* def = Items(i);
    if (def->DataType() == ftUnknown || def->Size() == 0) continue;
    // Default sizes are exempt because the two tables differ: ftArray defaults to 10, while
    // CheckFieldSize would accept only 0.
    if (def->Size() == DefaultFieldSize(def->DataType())) continue;
    try {
      CheckFieldSize(def->DataType(), def->Size());
    } catch (const EDatabaseError&) {
      throw std::logic_error("field definition " + def->Name() + " has a size its type refuses");
    }
  }
}

}  // namespace korvel
