#pragma once

// Field types of the framework and the field definitions a data set reads
// from its cursor (TFieldDef / TFieldDefs).

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/collection.h"

namespace korvel {

class TField;

// The class library's field types, in its order (the low 7 bits of a type
// byte).
enum TFieldType : std::uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
  ftOraTimeStamp,
  ftOraInterval,
};

std::string FieldTypeName(TFieldType type);

// Attribute bits of a field definition.
enum TFieldAttribute : std::uint8_t {
  faHiddenCol = 1,
  faReadonly = 2,
  faRequired = 4,
  faLink = 8,
  faUnNamed = 16,
  faFixed = 32,
};

class TFieldDefs;

class TFieldDef : public TNamedItem {
 public:
  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType dataType);
  int Size() const { return size_; }
  void SetSize(int size);
  int Precision() const { return precision_; }
  void SetPrecision(int precision);
  int FieldNo() const { return fieldNo_; }
  void SetFieldNo(int fieldNo) { fieldNo_ = fieldNo; }
  bool Required() const { return (attributes_ & faRequired) != 0; }
  void SetRequired(bool required);
  std::uint8_t Attributes() const { return attributes_; }
  void SetAttributes(std::uint8_t attributes);
  bool InternalCalcField() const { return internalCalcField_; }
  void SetInternalCalcField(bool on) { internalCalcField_ = on; }

  // Makes the field this definition describes, owned by `owner`, named after
  // the definition and bound to the collection's data set. Raises
  // "Field '%s' is of an unknown type" for a type without a field class.
  TField* CreateField(TComponent* owner);
  void Assign(const TCollectionItem& source) override;

 private:
  TFieldType dataType_ = ftUnknown;
  int size_ = 0;
  int precision_ = 0;
  int fieldNo_ = 0;
  std::uint8_t attributes_ = 0;
  bool internalCalcField_ = false;
};

class TFieldDefs : public TDefCollection {
 public:
  TFieldDefs(TDataSet* dataSet, TComponent* owner) : TDefCollection(dataSet, owner) {}

  TFieldDef* AddFieldDef() { return static_cast<TFieldDef*>(Add()); }
  // Raises "Duplicate field name '%s'" when the name is taken.
  TFieldDef* Add(const std::string& name, TFieldType dataType, int size = 0, bool required = false);
  using TCollection::Add;
  TFieldDef* Items(int index) const { return static_cast<TFieldDef*>(TCollection::Items(index)); }
  TFieldDef* operator[](int index) const { return Items(index); }
  // Raises "Field '%s' not found".
  TFieldDef* Find(std::string_view name) const;
  // Reads the definitions from the data set unless they are up to date.
  void Update();

 protected:
  // The collection's per-item notification, which Update() above hides.
  using TDefCollection::Update;
  std::unique_ptr<TCollectionItem> CreateItem() override { return std::make_unique<TFieldDef>(); }
};

}  // namespace korvel
