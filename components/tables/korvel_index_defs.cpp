/*
 * Keeps index definitions with their key compression, converts them to and from the framework's
 * TIndexDef, and finds an index that serves a given field list. The field list, the descending
 * fields and the option bits depend on each other: setting one can change another, so code that
 * fills an item sets the fields first and the options last. Lookups by field list refresh the
 * collection before they search.
 */
#include "components/tables/korvel_index_defs.h"

#include <stdexcept>

#include "framework/data_set.h"
#include "framework/db_errors.h"
#include "framework/strings.h"
#include "framework/scopes.h"

namespace korvel {

// --- TKORVELIndexDef ----------------------------------------------------------

std::string TKORVELIndexDef::Fields() const {
  // fields_ can still hold text here, for example when Add was given both a field list and
  // ixExpression; that text is withheld while the option is set.
  if ((options_ & ixExpression) != 0) return {};
  return fields_;
}

void TKORVELIndexDef::SetFields(const std::string& fields) {
  if (fields == fields_ && (options_ & ixExpression) == 0) return;
  options_ = static_cast<std::uint8_t>(options_ & ~ixExpression);
  fields_ = fields;
  Changed(false);
}

void TKORVELIndexDef::SetDescFields(const std::string& fields) {
  if (fields == descFields_) return;
  // Clearing the text leaves ixDescending as it was; it takes SetOptions to remove the bit.
  if (!fields.empty()) options_ = static_cast<std::uint8_t>(options_ | ixDescending);
  descFields_ = fields;
  Changed(false);
}

void TKORVELIndexDef::SetOptions(std::uint8_t options) {
  if (options == options_) return;
  options_ = options;
  // With fields "A;B" and no descending fields, turning the option on stores "A;B" here. This is a
  // one-time copy, so a later SetFields does not change it.
  if ((options_ & ixDescending) != 0 && descFields_.empty()) descFields_ = fields_;
  Changed(false);
}

std::string TKORVELIndexDef::DisplayName() const {
  if (Name().empty() && (options_ & ixPrimary) != 0) return kPrimaryIndexDisplayName;
  return Name();
}

void TKORVELIndexDef::Assign(const TCollectionItem& source) {
  if (const auto* own = dynamic_cast<const TKORVELIndexDef*>(&source)) {
    TUpdateScope<TCollection> scope(Collection());
    SetName(own->Name());
    SetFields(own->Fields());
    SetDescFields(own->DescFields());
    // The options go last because SetFields clears ixExpression and SetDescFields may add
    // ixDescending; this call puts the source's own bits in place. If it turns ixDescending on
    // with no descending fields, it needs the field list already set.
    SetOptions(own->Options());
    compression_ = own->compression_;
    return;
  }
  if (const auto* def = dynamic_cast<const TIndexDef*>(&source)) {
    TUpdateScope<TCollection> scope(Collection());
    SetName(def->Name());
    SetFields(def->Fields());
    SetDescFields(def->DescFields());
    SetOptions(def->Options());
    // Reset explicitly so that a compression set earlier on this item does not survive the copy.
    compression_ = TIndexCompression::icNone;
    return;
  }
  TNamedItem::Assign(source);
}

bool TKORVELIndexDef::AssignTo(TCollectionItem& target) const {
  auto* def = dynamic_cast<TIndexDef*>(&target);
  if (def == nullptr) return false;
  TUpdateScope<TCollection> scope(def->Collection());
  def->SetName(Name());
  // For an expression index this passes an empty list, and the ixExpression bit follows with the
  // options. Compression is not handed over.
  def->SetFields(Fields());
  def->SetDescFields(descFields_);
  def->SetOptions(options_);
  return true;
}

// --- TKORVELIndexDefs ---------------------------------------------------------

TKORVELIndexDef* TKORVELIndexDefs::Add(const std::string& name, const std::string& fields,
                                       std::uint8_t options, const std::string& descFields,
                                       TIndexCompression compression) {
  // Checked before the item is created, so a refused name leaves the collection unchanged.
  if (IndexOf(name) >= 0) DatabaseErrorFmt(kDuplicateIndexNameMessage, {name}, DataSet());
  TUpdateScope<TCollection> scope(this);
  auto* def = static_cast<TKORVELIndexDef*>(TCollection::Add());
  def->SetName(name);
  def->SetFields(fields);
  def->SetDescFields(descFields);
  // DescFields may have added ixDescending: it stays.
  def->SetOptions(static_cast<std::uint8_t>(options | (def->Options() & ixDescending)));
  def->SetCompression(compression);
  return def;
}

TKORVELIndexDef* TKORVELIndexDefs::Find(std::string_view name) const {
  auto* def = static_cast<TKORVELIndexDef*>(TDefCollection::Find(name));
  if (def == nullptr) DatabaseErrorFmt(kIndexNotFoundMessage, {name}, DataSet());
  return def;
}

TKORVELIndexDef* TKORVELIndexDefs::FindIndexForFields(std::string_view fields) {
  // False means that case does not matter, so case-insensitive indexes can be found as well as
  // case-sensitive ones.
  TKORVELIndexDef* def = GetIndexForFields(fields, false);
  if (def == nullptr) DatabaseErrorFmt(kNoIndexForFieldsMessage, {fields}, DataSet());
  return def;
}

TKORVELIndexDef* TKORVELIndexDefs::GetIndexForFields(std::string_view fields,
                                                     bool caseInsensitive) {
  Update();
  auto eligible = [caseInsensitive](const TKORVELIndexDef* def) {
    if ((def->Options() & (ixDescending | ixExpression)) != 0) return false;
    return !caseInsensitive || (def->Options() & ixCaseInsensitive) != 0;
  };
  // The whole collection is searched for an exact match before leading parts are considered. A
  // search for "City" therefore picks an index on "City" even when one on "City;Name" stands
  // earlier.
  for (int i = 0; i < Count(); ++i) {
    TKORVELIndexDef* def = Items(i);
    if (eligible(def) && SameText(def->Fields(), fields)) return def;
  }
  for (int i = 0; i < Count(); ++i) {
    TKORVELIndexDef* def = Items(i);
    if (!eligible(def)) continue;
    const std::string own = def->Fields();
    // The length test keeps the index into own below within range. For "City", the list
    // "City;Name" has ';' at position 4 and matches, while "CityCode" has 'C' there and does not.
    if (own.size() < fields.size()) continue;
    if (!SameText(std::string_view(own).substr(0, fields.size()), fields)) continue;
    // A leading part counts only when it ends at a field boundary.
    if (own.size() == fields.size() || own[fields.size()] == ';') return def;
  }
  return nullptr;
}

void TKORVELIndexDefs::Update() {
  UpdateDefs([this] {
    // Without a data set there is nothing to read from, and the items stay as they are.
    if (DataSet() != nullptr) DataSet()->UpdateIndexDefs();
  });
}

void TKORVELIndexDefs::CheckInvariants() const {
  TCollection::CheckInvariants();
  for (int i = 0; i < Count(); ++i) {
    const TKORVELIndexDef* def = Items(i);
    if ((def->Options() & ixExpression) != 0 && !def->Fields().empty()) {
      throw std::logic_error("an expression index answers a field list");
    }
    // Nameless items, such as a primary index shown as "<Primary>", are not compared, so several
    // may coexist.
    if (def->Name().empty()) continue;
    // Starting after i compares each pair once and keeps an item from being matched with itself.
    for (int j = i + 1; j < Count(); ++j) {
      if (SameText(Items(j)->Name(), def->Name())) throw std::logic_error("duplicate index name");
    }
  }
}

}  // namespace korvel
