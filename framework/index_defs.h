#pragma once

// Index definitions of a data set (TIndexDef / TIndexDefs).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/collection.h"

namespace korvel {

// Index option bits.
enum TIndexOption : std::uint8_t {
  ixPrimary = 1,
  ixUnique = 2,
  ixDescending = 4,
  ixCaseInsensitive = 8,
  ixExpression = 16,
  ixNonMaintained = 32,
};

class TIndexDef : public TNamedItem {
 public:
  // Semicolon-separated field names.
  const std::string& Fields() const { return fields_; }
  void SetFields(const std::string& fields);
  std::uint8_t Options() const { return options_; }
  void SetOptions(std::uint8_t options);
  const std::string& DescFields() const { return descFields_; }
  void SetDescFields(const std::string& fields);
  const std::string& CaseInsFields() const { return caseInsFields_; }
  void SetCaseInsFields(const std::string& fields);
  const std::string& Expression() const { return expression_; }
  void SetExpression(const std::string& expression);
  const std::string& Source() const { return source_; }
  void SetSource(const std::string& source) { source_ = source; }
  int GroupingLevel() const { return groupingLevel_; }
  void SetGroupingLevel(int level) { groupingLevel_ = level; }
  void Assign(const TCollectionItem& source) override;

 private:
  std::string fields_;
  std::uint8_t options_ = 0;
  std::string descFields_;
  std::string caseInsFields_;
  std::string expression_;
  std::string source_;
  int groupingLevel_ = 0;
};

class TIndexDefs : public TDefCollection {
 public:
  TIndexDefs(TDataSet* dataSet, TComponent* owner) : TDefCollection(dataSet, owner) {}

  TIndexDef* AddIndexDef() { return static_cast<TIndexDef*>(Add()); }
  TIndexDef* Add(const std::string& name, const std::string& fields, std::uint8_t options);
  using TCollection::Add;
  TIndexDef* Items(int index) const { return static_cast<TIndexDef*>(TCollection::Items(index)); }
  TIndexDef* operator[](int index) const { return Items(index); }
  // Raises "Index '%s' not found".
  TIndexDef* Find(std::string_view name) const;
  // The index over exactly these fields, else the first whose fields begin
  // with them (ignoring case); an expression index never matches. With
  // caseInsensitive only case-insensitive indexes count. nullptr when none.
  TIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive) const;
  // As GetIndexForFields, raising "No index for fields '%s'".
  TIndexDef* FindIndexForFields(std::string_view fields) const;
  // Reads the definitions from the data set unless they are up to date.
  void Update();

 protected:
  // The collection's per-item notification, which Update() above hides.
  using TDefCollection::Update;
  std::unique_ptr<TCollectionItem> CreateItem() override { return std::make_unique<TIndexDef>(); }
};

// A new collection (of no data set) holding copies of the definitions whose
// options share a bit with `indexTypes`; with 0, copies of all of them.
std::unique_ptr<TIndexDefs> SelectIndexDefs(const TIndexDefs& defs, std::uint8_t indexTypes);

}  // namespace korvel
