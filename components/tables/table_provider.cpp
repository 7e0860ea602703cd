// TKORVELTable: the answers a provider gets from a table component.

#include <string>
#include <vector>

#include "components/tables/korvel_table.h"
#include "framework/db_errors.h"
#include "framework/fields.h"

namespace korvel {

namespace {

// Every field the ";"-separated list names is a field of the data set.
bool AllFieldsExist(const TDataSet& dataSet, const std::string& fields) {
  // An empty list or an unknown name counts as "no", so callers can test an index without handling
  // the exception GetFieldList raises.
  if (fields.empty()) return false;
  try {
    std::vector<TField*> list;
    dataSet.GetFieldList(list, fields);
    return !list.empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::unique_ptr<TIndexDef> FrameworkIndexDef(const TKORVELIndexDef& def) {
  auto copy = std::make_unique<TIndexDef>();
  (void)def.AssignTo(*copy);
  return copy;
}

}  // namespace

std::string TKORVELTable::PSGetKeyFields() {
  std::string keys = TKORVELDBDataSet::PSGetKeyFields();
  // Keys from the base class win, and a table that does not exist yields an empty answer instead
  // of an error from the index update.
  if (!keys.empty() || !TableExists()) return keys;
  indexDefs_.Update();
  for (int i = 0; i < indexDefs_.Count(); ++i) {
    const TKORVELIndexDef& def = *indexDefs_[i];
    if ((def.Options() & ixUnique) == 0) continue;
    const std::string fields = def.Fields();
    // With no fields in the data set there is nothing to compare, and the first unique index is
    // taken as it is. Otherwise its fields must all be present: a unique index on A;B is passed
    // over if B is missing.
    if (FieldCount() == 0 || AllFieldsExist(*this, fields)) return fields;
  }
  return {};
}

void TKORVELTable::PSSetCommandText(const std::string& text) {
  if (!text.empty()) SetTableName(text);
}

std::unique_ptr<TIndexDefs> TKORVELTable::PSGetIndexDefs(std::uint8_t indexTypes) {
  indexDefs_.Update();
  TIndexDefs copy(nullptr, nullptr);
  // The definitions are copied into a framework collection first because SelectIndexDefs filters
  // that type.
  for (int i = 0; i < indexDefs_.Count(); ++i) (void)indexDefs_[i]->AssignTo(*copy.AddIndexDef());
  return SelectIndexDefs(copy, indexTypes);
}

std::unique_ptr<TIndexDef> TKORVELTable::PSGetDefaultOrder() {
  indexDefs_.Update();
  const TKORVELIndexDef* chosen = nullptr;
  try {
    if (!IndexName().empty()) {
      chosen = indexDefs_.Find(IndexName());
    } else if (!IndexFieldNames().empty()) {
      chosen = indexDefs_.GetIndexForFields(IndexFieldNames(), false);
    }
    if (chosen != nullptr && !AllFieldsExist(*this, chosen->Fields())) chosen = nullptr;
  } catch (const std::exception&) {
    // An unknown index name is no failure here; the search falls through to the loops below.
    chosen = nullptr;
  }
  // Two passes, so a usable primary index beats a unique one wherever it stands in the list. The
  // test on chosen skips both passes when the selected index already fits.
  for (const std::uint8_t kind : {ixPrimary, ixUnique}) {
    for (int i = 0; chosen == nullptr && i < indexDefs_.Count(); ++i) {
      const TKORVELIndexDef& def = *indexDefs_[i];
      if ((def.Options() & kind) != 0 && AllFieldsExist(*this, def.Fields())) chosen = &def;
    }
  }
  return chosen != nullptr ? FrameworkIndexDef(*chosen) : nullptr;
}

void TKORVELTable::PSSetParams(const TParams& params) {
  if (params.Count() > 0) {
    Open();
    auto assign = [&] {
      for (int i = 0; i < params.Count(); ++i) {
        const TParam& param = *params[i];
        // A parameter without a name goes by position to the index field of the same number; a
        // named one goes to the field of that name.
        TField* field = param.Name().empty() ? GetIndexField(i) : FieldByName(param.Name());
        if (param.IsNull()) {
          field->Clear();
        } else {
          field->SetValue(param.Value());
        }
      }
    };
    // The same values are assigned to both bounds, so the range holds the records equal to them: a
    // single value 42 gives a range from 42 to 42. Each assignment must follow the call that
    // selects its key buffer.
    SetRangeStart();
    assign();
    SetRangeEnd();
    assign();
    ApplyRange();
  } else if (Active()) {
    // No parameters means no restriction, so an open table drops its range; a closed one is not
    // opened for this.
    CancelRange();
  }
  TDataSet::PSReset();
}

}  // namespace korvel
