/*
 * Keeps index definitions as a collection that can be edited one by one, refreshed through the
 * data set, searched, and copied out by option bits. The setters here store the new value and then
 * call Changed(false). A search by field list prefers an exact match over a longer index that
 * starts with the same fields; on a miss it returns nullptr or raises, depending on which of the
 * two forms is called.
 */
#include "framework/index_defs.h"

#include "framework/data_set.h"
#include "framework/db_errors.h"
#include "framework/strings.h"

namespace korvel {

void TIndexDef::SetFields(const std::string& fields) {
  fields_ = fields;
  Changed(false);
}

void TIndexDef::SetOptions(std::uint8_t options) {
  options_ = options;
  Changed(false);
}

void TIndexDef::SetDescFields(const std::string& fields) {
  descFields_ = fields;
  Changed(false);
}

void TIndexDef::SetCaseInsFields(const std::string& fields) {
  caseInsFields_ = fields;
  Changed(false);
}

void TIndexDef::SetExpression(const std::string& expression) {
  expression_ = expression;
  Changed(false);
}

void TIndexDef::Assign(const TCollectionItem& source) {
  const auto* def = dynamic_cast<const TIndexDef*>(&source);
  if (def == nullptr) {
    TCollectionItem::Assign(source);
    return;
  }
  // The remaining members are written directly, not through their setters, so the one
  // Changed(false) at the end covers them.
  SetName(def->Name());
  fields_ = def->fields_;
  options_ = def->options_;
  descFields_ = def->descFields_;
  caseInsFields_ = def->caseInsFields_;
  expression_ = def->expression_;
  source_ = def->source_;
  groupingLevel_ = def->groupingLevel_;
  Changed(false);
}

TIndexDef* TIndexDefs::Add(const std::string& name, const std::string& fields, std::uint8_t options) {
  BeginUpdate();
  TIndexDef* def = nullptr;
  try {
    def = AddIndexDef();
    def->SetName(name);
    // With ixExpression set, `fields` carries the expression text and the new definition's
    // Fields() stays empty.
    if ((options & ixExpression) != 0) {
      def->SetExpression(fields);
    } else {
      def->SetFields(fields);
    }
    def->SetOptions(options);
  } catch (...) {
    // An exception must not leave the BeginUpdate above unmatched.
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

TIndexDef* TIndexDefs::Find(std::string_view name) const {
  auto* def = static_cast<TIndexDef*>(TDefCollection::Find(name));
  if (def == nullptr) DatabaseErrorFmt(kIndexNotFoundMessage, {name}, DataSet());
  return def;
}

TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) const {
  if (fields.empty()) return nullptr;
  TIndexDef* prefixMatch = nullptr;
  // An exact match returns at once, even after a prefix was noted. Searching "A;B" passes over
  // "A;BC", notes "A;B;C" because its character 3 is ';', and still prefers a later "A;B".
  for (int i = 0; i < Count(); ++i) {
    TIndexDef* def = Items(i);
    if ((def->Options() & ixExpression) != 0) continue;
    if (caseInsensitive && (def->Options() & ixCaseInsensitive) == 0) continue;
    const std::string& own = def->Fields();
    if (SameText(own, fields)) return def;
    // A prefix counts only when it ends at a field boundary.
    if (prefixMatch == nullptr && own.size() > fields.size() && own[fields.size()] == ';' &&
        SameText(std::string_view(own).substr(0, fields.size()), fields)) {
      prefixMatch = def;
    }
  }
  return prefixMatch;
}

void TIndexDefs::Update() {
  UpdateDefs([this] {
    if (DataSet() != nullptr) DataSet()->UpdateIndexDefs();
  });
}

TIndexDef* TIndexDefs::FindIndexForFields(std::string_view fields) const {
  // Passing false lets case-sensitive and case-insensitive indexes both match.
  TIndexDef* def = GetIndexForFields(fields, false);
  if (def == nullptr) DatabaseErrorFmt(kNoIndexForFieldsMessage, {fields}, DataSet());
  return def;
}

std::unique_ptr<TIndexDefs> SelectIndexDefs(const TIndexDefs& defs, std::uint8_t indexTypes) {
  auto selected = std::make_unique<TIndexDefs>(nullptr, nullptr);
  for (int i = 0; i < defs.Count(); ++i) {
    const TIndexDef& def = *defs[i];
    // One common bit is enough: indexTypes 3 (primary, unique) takes options 6 (unique,
    // descending), since 6 & 3 is 2.
    if (indexTypes != 0 && (def.Options() & indexTypes) == 0) continue;
    selected->AddIndexDef()->Assign(def);
  }
  return selected;
}

}  // namespace korvel
