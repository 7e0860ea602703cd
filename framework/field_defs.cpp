/*
 * Turns field definitions into live fields and keeps the set of definitions consistent.
 * Definitions arrive through Add or through the data set's InitFieldDefs; CreateField later picks
 * a field class from the definition's type, builds the field, copies the settings over and
 * attaches it to the collection's data set. Changes to a definition are reported through Changed,
 * so Add groups its several setter calls between BeginUpdate and EndUpdate.
 */
#include "framework/field_defs.h"

#include "framework/data_set.h"
#include "framework/db_errors.h"
#include "framework/fields.h"

namespace korvel {

// The table follows the order of TFieldType, so a new type needs its name at the same index;
// ftAutoInc is 14 and picks "AutoInc". A value past the end, such as 42, gives "Unknown".
std::string FieldTypeName(TFieldType type) {
  static const char* const kNames[] = {
      "Unknown",   "String",   "SmallInt",   "Integer",     "Word",      "Boolean",     "Float",
      "Currency",  "BCD",      "Date",       "Time",        "DateTime",  "Bytes",       "VarBytes",
      "AutoInc",   "Blob",     "Memo",       "Graphic",     "FmtMemo",   "ParadoxOle",  "DBaseOle",
      "TypedBinary", "Cursor", "FixedChar",  "WideString",  "Largeint",  "ADT",         "Array",
      "Reference", "DataSet",  "OraBlob",    "OraClob",     "Variant",   "Interface",   "IDispatch",
      "Guid",      "TimeStamp", "FMTBcd",    "FixedWideChar", "WideMemo", "OraTimeStamp", "OraInterval"};
  if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
  return "Unknown";
}

void TFieldDef::SetDataType(TFieldType dataType) {
  dataType_ = dataType;
  Changed(false);
}

void TFieldDef::SetSize(int size) {
  size_ = size;
  Changed(false);
}

void TFieldDef::SetPrecision(int precision) {
  precision_ = precision;
  Changed(false);
}

void TFieldDef::SetRequired(bool required) {
  // Only the faRequired bit moves: attributes 2 become 6 when it is set and go back to 2 when it
  // is cleared.
  SetAttributes(required ? static_cast<std::uint8_t>(attributes_ | faRequired)
                         : static_cast<std::uint8_t>(attributes_ & ~faRequired));
}

void TFieldDef::SetAttributes(std::uint8_t attributes) {
  attributes_ = attributes;
  Changed(false);
}

TField* TFieldDef::CreateField(TComponent* owner) {
  auto* defs = static_cast<TFieldDefs*>(Collection());
  TDataSet* dataSet = defs != nullptr ? defs->DataSet() : nullptr;
  TFieldClass fieldClass = dataSet != nullptr ? dataSet->GetFieldClass(dataType_) : DefaultFieldClass(dataType_);
  if (fieldClass == nullptr) DatabaseErrorFmt(kUnknownFieldTypeMessage, {Name()}, dataSet);
  TField* field = fieldClass(owner);
  try {
    // The class fixes the type's width; only sized types take the size.
    if (field->IsSizeable()) field->SetSize(size_);
    field->SetFieldName(Name());
    field->SetRequired(Required());
    field->SetReadOnly((attributes_ & faReadonly) != 0);
    field->SetFieldNo(fieldNo_);
    if (auto* bcd = dynamic_cast<TBCDField*>(field)) bcd->SetPrecision(precision_);
    if (internalCalcField_) field->SetFieldKind(TFieldKind::fkInternalCalc);
    // Attaching comes last because SetDataSet checks the field's name for duplicates, so the name
    // must be in place by then.
    field->SetDataSet(dataSet);
  } catch (...) {
    delete field;
    throw;
  }
  return field;
}

void TFieldDef::Assign(const TCollectionItem& source) {
  const auto* def = dynamic_cast<const TFieldDef*>(&source);
  if (def == nullptr) {
    TCollectionItem::Assign(source);
    return;
  }
  SetName(def->Name());
  // Written straight to the members, so the copied values share the one Changed call at the end.
  dataType_ = def->dataType_;
  size_ = def->size_;
  precision_ = def->precision_;
  fieldNo_ = def->fieldNo_;
  attributes_ = def->attributes_;
  internalCalcField_ = def->internalCalcField_;
  Changed(false);
}

TFieldDef* TFieldDefs::Add(const std::string& name, TFieldType dataType, int size, bool required) {
  // Both checks run before an item exists, so a refused name leaves the collection as it was.
  if (name.empty()) DatabaseError("Field name missing", DataSet());
  if (IndexOf(name) >= 0) DatabaseErrorFmt(kDuplicateFieldNameMessage, {name}, DataSet());
  BeginUpdate();
  TFieldDef* def = nullptr;
  try {
    def = AddFieldDef();
    def->SetName(name);
    def->SetDataType(dataType);
    def->SetSize(size);
    def->SetRequired(required);
    // Count already includes the new item, so numbering starts at 1.
    def->SetFieldNo(Count());
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

TFieldDef* TFieldDefs::Find(std::string_view name) const {
  auto* item = static_cast<TFieldDef*>(TDefCollection::Find(name));
  if (item == nullptr) DatabaseErrorFmt(kFieldNotFoundMessage, {name}, DataSet());
  return item;
}

void TFieldDefs::Update() {
  UpdateDefs([this] {
    if (DataSet() != nullptr) DataSet()->InitFieldDefs();
  });
}

}  // namespace korvel
