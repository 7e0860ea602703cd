#pragma once

// The table component's own field definitions: beside what the framework's
// TFieldDef knows they carry the engine's attributes of a field (default,
// minimum and maximum texts, description, character case, BLOB
// compression). They are filled from an open table and are the input of
// the structure builder that creates one.
//
// Invariants (TKORVELFieldDefs::CheckInvariants):
//  1. Every item's type and size pass CheckFieldSize, unless the size is
//     0 or the type's own default size.
//  2. Texts are at most kMaxFieldDefText characters once they have passed
//     through the engine; the collection itself keeps what it was given.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/collection.h"
#include "framework/field_defs.h"

namespace korvel {

enum class TFieldCharCase : std::uint8_t { fcNoChange, fcLowerCase, fcUpperCase };

inline constexpr const char* kFieldNameMissingMessage = "Field name missing";
// The engine keeps at most this many characters of each attribute text.
inline constexpr std::size_t kMaxFieldDefText = 100;

// The default size a field type takes when it is chosen (0 for most).
int DefaultFieldSize(TFieldType type);
// Raises "Invalid field size" when the size does not suit the type:
// character and byte types 1..512, BCD 0..32, every other type only 0.
void CheckFieldSize(TFieldType type, int size);

class TKORVELFieldDef : public TNamedItem {
 public:
  int FieldNo() const { return fieldNo_; }
  void SetFieldNo(int fieldNo) { fieldNo_ = fieldNo; }
  int Size() const { return size_; }
  // Checks the size against the type when both are set.
  void SetSize(int size);
  TFieldType DataType() const { return dataType_; }
  // Also takes the type's default size.
  void SetDataType(TFieldType dataType);
  std::uint8_t Attributes() const { return attributes_; }
  void SetAttributes(std::uint8_t attributes);
  bool Required() const { return (attributes_ & faRequired) != 0; }
  void SetRequired(bool required);
  const std::string& DefaultValue() const { return defaultValue_; }
  void SetDefaultValue(const std::string& text) { defaultValue_ = text; }
  const std::string& MinValue() const { return minValue_; }
  void SetMinValue(const std::string& text) { minValue_ = text; }
  const std::string& MaxValue() const { return maxValue_; }
  void SetMaxValue(const std::string& text) { maxValue_ = text; }
  const std::string& Description() const { return description_; }
  void SetDescription(const std::string& text) { description_ = text; }
  TFieldCharCase CharCase() const { return charCase_; }
  void SetCharCase(TFieldCharCase charCase) { charCase_ = charCase; }
  std::uint8_t Compression() const { return compression_; }
  void SetCompression(std::uint8_t level) { compression_ = level; }

  // From a framework TFieldDef (engine attributes kept) or another
  // TKORVELFieldDef (everything).
  void Assign(const TCollectionItem& source) override;
  // Into a framework TFieldDef.
  bool AssignTo(TCollectionItem& target) const override;

 private:
  int fieldNo_ = 0;
  int size_ = 0;
  TFieldType dataType_ = ftUnknown;
  std::uint8_t attributes_ = 0;
  std::string defaultValue_;
  std::string minValue_;
  std::string maxValue_;
  std::string description_;
  TFieldCharCase charCase_ = TFieldCharCase::fcNoChange;
  std::uint8_t compression_ = 0;
};

class TKORVELFieldDefs : public TDefCollection {
 public:
  TKORVELFieldDefs(TDataSet* dataSet, TComponent* owner) : TDefCollection(dataSet, owner) {}

  // Raises "Field name missing" for an empty name; a size the type refuses
  // raises "Invalid field size" and leaves the collection as it was.
  TKORVELFieldDef* Add(int fieldNo, const std::string& name, TFieldType dataType, int size,
                       bool required, const std::string& defaultValue = {},
                       const std::string& minValue = {}, const std::string& maxValue = {},
                       const std::string& description = {},
                       TFieldCharCase charCase = TFieldCharCase::fcNoChange,
                       std::uint8_t compression = 0);
  using TCollection::Add;
  // Raises "Field '%s' not found".
  TKORVELFieldDef* Find(std::string_view name) const;
  TKORVELFieldDef* Items(int index) const {
    return static_cast<TKORVELFieldDef*>(TCollection::Items(index));
  }
  TKORVELFieldDef* operator[](int index) const { return Items(index); }
  // Brings the data set's framework definitions up to date (reading them
  // from the table, which fills this collection too).
  void Update();

  void CheckInvariants() const;

 protected:
  // The collection's per-item notification, which Update() above hides.
  using TDefCollection::Update;
  std::unique_ptr<TCollectionItem> CreateItem() override {
    return std::make_unique<TKORVELFieldDef>();
  }
};

}  // namespace korvel
