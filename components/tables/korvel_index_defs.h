#pragma once

// The table component's own index definitions: beside the framework's
// TIndexDef they know the key compression of an index, and they are read
// from and written to the table's index descriptors. The system fields
// "RecordID" and "RecordHash" may stand in a key field list.
//
// Invariants (TKORVELIndexDefs::CheckInvariants):
//  1. An item with ixExpression answers an empty Fields.
//  2. Names are unique (ignoring case) among the named items.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/collection.h"
#include "framework/index_defs.h"

namespace korvel {

enum class TIndexCompression : std::uint8_t { icNone, icDuplicateByte, icTrailingByte, icFull };

inline constexpr const char* kDuplicateIndexNameMessage = "Duplicate index name '%s'";
inline constexpr const char* kPrimaryIndexDisplayName = "<Primary>";

class TKORVELIndexDef : public TNamedItem {
 public:
  // Empty for an expression index.
  std::string Fields() const;
  // A changed text (or an expression index) drops ixExpression.
  void SetFields(const std::string& fields);
  const std::string& DescFields() const { return descFields_; }
  // A non-empty text adds ixDescending.
  void SetDescFields(const std::string& fields);
  std::uint8_t Options() const { return options_; }
  // Turning ixDescending on with no DescFields makes every key field
  // descending.
  void SetOptions(std::uint8_t options);
  TIndexCompression Compression() const { return compression_; }
  void SetCompression(TIndexCompression compression) { compression_ = compression; }

  // The name; "<Primary>" for a nameless primary index.
  std::string DisplayName() const override;
  // From a framework TIndexDef (no compression) or a TKORVELIndexDef.
  void Assign(const TCollectionItem& source) override;
  // Into a framework TIndexDef.
  bool AssignTo(TCollectionItem& target) const override;

 private:
  std::string fields_;
  std::string descFields_;
  std::uint8_t options_ = 0;
  TIndexCompression compression_ = TIndexCompression::icNone;
};

class TKORVELIndexDefs : public TDefCollection {
 public:
  TKORVELIndexDefs(TDataSet* dataSet, TComponent* owner) : TDefCollection(dataSet, owner) {}

  // Raises "Duplicate index name '%s'" when the name is taken.
  TKORVELIndexDef* Add(const std::string& name, const std::string& fields, std::uint8_t options,
                       const std::string& descFields = {},
                       TIndexCompression compression = TIndexCompression::icNone);
  using TCollection::Add;
  // Raises "Index '%s' not found".
  TKORVELIndexDef* Find(std::string_view name) const;
  // As GetIndexForFields (any case option), raising "No index for fields
  // '%s'".
  TKORVELIndexDef* FindIndexForFields(std::string_view fields);
  // Brings the collection up to date, then: the first index whose field
  // list equals `fields`, else the first whose list starts with `fields`
  // followed by ";" (names compared ignoring case). Descending and
  // expression indexes never match; with caseInsensitive only
  // case-insensitive ones do. nullptr when none fits.
  TKORVELIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive);
  TKORVELIndexDef* Items(int index) const {
    return static_cast<TKORVELIndexDef*>(TCollection::Items(index));
  }
  TKORVELIndexDef* operator[](int index) const { return Items(index); }
  // Reads the definitions from the data set unless they are up to date.
  void Update();

  void CheckInvariants() const;

 protected:
  // The collection's per-item notification, which Update() above hides.
  using TDefCollection::Update;
  std::unique_ptr<TCollectionItem> CreateItem() override {
    return std::make_unique<TKORVELIndexDef>();
  }
};

}  // namespace korvel
