// TKORVELTable: field and index definitions read from the table.

#include <algorithm>

#include "components/korvel_record.h"
#include "components/tables/korvel_table.h"
#include "cursor/core/data_cursor.h"
#include "framework/db_errors.h"

namespace korvel {

namespace {


// Sets a flag for a scope and puts the old value back on every path.
class TFlagScope {
 public:
  // Restoring the old value rather than false makes scopes nest: InitFieldDefs sets loadingDefs_,
  // AddFieldDef sets it again, and the end of the inner scope leaves it true for the fields that
  // follow.
  explicit TFlagScope(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = old_; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& flag_;
  bool old_;
};

}  // namespace

void TKORVELTable::ClearFieldDefs() {
  // Keeps DefChanged from taking the clearing of fieldDefs_ for a change by the user.
  TFlagScope clearing(clearingDefs_);
  TKORVELDBDataSet::ClearFieldDefs();
  fieldDefs_.Clear();
}

void TKORVELTable::AddFieldDef(int fieldNo, const std::string& name, TFieldType fieldType, int size,
                               bool required, const std::string& defaultValue,
                               const std::string& minValue, const std::string& maxValue,
                               const std::string& description, std::uint8_t charCase,
                               std::uint8_t compression) {
  // Both collections are filled by the component itself: no change by the
  // user, so StoreDefs stays as it is.
  TFlagScope loading(loadingDefs_);
  TKORVELDBDataSet::AddFieldDef(fieldNo, name, fieldType, size, required, defaultValue, minValue,
                                maxValue, description, charCase, compression);
  // A field of unknown type is passed to the base class but gets no entry in fieldDefs_.
  if (fieldType == ftUnknown) return;
  fieldDefs_.Add(fieldNo, name, fieldType, size, required, defaultValue, minValue, maxValue,
                 description, static_cast<TFieldCharCase>(charCase), compression);
}

void TKORVELTable::InitFieldDefs() {
  if (tableName_.empty()) DatabaseError(kMissingTableNameMessage, this);
  TFlagScope loading(loadingDefs_);
  TUseScope use(*this, TDatabaseUseReason::druFieldDefs);
  // Opened before the old definitions are cleared, so a table that can't be opened leaves them as
  // they were.
  TTableCursor cursor(*this, true, false);
  ClearFieldDefs();
  // Cursor fields count from 1. The number stored is the descriptor's own, not n.
  for (std::int32_t n = 1; n <= cursor->FieldCount(); ++n) {
    const TCursorFieldDef& def = cursor->GetFieldDef(n);
    // Internal columns of result tables are not the user's.
    if (def.Virtual) continue;
    const TFieldDefValues values = FieldDescriptorToFieldDefValues(def.Descriptor);
    AddFieldDef(def.Descriptor.Number, def.Descriptor.Name, values.DataType, values.Size,
                values.Required, values.DefaultValue, values.MinValue, values.MaxValue,
                values.Description, values.CharCase, values.Compression);
  }
}

void TKORVELTable::UpdateIndexDefs() {
  if (indexDefs_.Updated()) return;
  TUseScope use(*this, TDatabaseUseReason::druIndexDefs);
  // The lookup below turns field numbers into names through fieldDefs_, so the field definitions
  // have to be current before the indexes are read.
  TDataSet::FieldDefs().Update();
  TTableCursor cursor(*this, true, false);
  indexDefs_.Clear();
  auto fieldName = [this](std::int16_t number, std::string& name) {
    // The two system columns have no entry in fieldDefs_ and are matched by their reserved numbers
    // first.
    if (number == kRecordIdFieldNumber) {
      name = "RecordID";
      return true;
    }
    if (number == kRecordHashFieldNumber) {
      name = "RecordHash";
      return true;
    }
    for (int i = 0; i < fieldDefs_.Count(); ++i) {
      if (fieldDefs_[i]->FieldNo() == number) {
        name = fieldDefs_[i]->Name();
        return true;
      }
    }
    return false;
  };
  const std::int32_t last = cursor->GetSecondaryIndexCount();
  // Slot 0 is the primary index and is not part of the secondary count, hence the inclusive bound:
  // a count of 2 reads slots 0, 1 and 2.
  for (std::int32_t slot = 0; slot <= last; ++slot) {
    const IndexDescriptor& index = cursor->GetIndexDef(static_cast<std::uint32_t>(slot));
    std::uint8_t options = slot == 0 ? ixPrimary : 0;
    if (index.Descending) options |= ixDescending;
    if (index.CaseInsensitive) options |= ixCaseInsensitive;
    if (index.Unique) options |= ixUnique;
    std::string fields;
    std::string descFields;
    // The count comes from the table's descriptor, so it is held to the size of the key field
    // arrays.
    const std::uint32_t count = std::min<std::uint32_t>(index.KeyFieldCount, kMaxKeyFields);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name;
      // A number without a known name is left out, so the list can be shorter than the key. For
      // fields A and B with B descending, fields becomes "A;B" and descFields "B".
      if (!fieldName(index.FieldNumbers[i], name)) continue;
      fields += (fields.empty() ? "" : ";") + name;
      if (index.FieldDescending[i] != 0) descFields += (descFields.empty() ? "" : ";") + name;
    }
    TIndexCompression compression = TIndexCompression::icNone;
    // A byte beyond the last enumerator is reported as no compression instead of being cast to a
    // value the enum lacks.
    if (index.Compression <= static_cast<std::uint8_t>(TIndexCompression::icFull)) {
      compression = static_cast<TIndexCompression>(index.Compression);
    }
    indexDefs_.Add(index.Name, fields, options, descFields, compression);
  }
  // Set after the loop has finished: if a read raises halfway, the collection still counts as out
  // of date and the next update starts again.
  indexDefs_.SetUpdated(true);
}

void TKORVELTable::DataEvent(TDataEvent event, std::intptr_t info) {
  // SetTableName sends this event. Marking both collections out of date makes their next update
  // read the newly named table instead of keeping the old definitions.
  if (event == TDataEvent::dePropertyChange) {
    fieldDefs_.SetUpdated(false);
    indexDefs_.SetUpdated(false);
  }
  TKORVELDBDataSet::DataEvent(event, info);
}

void TKORVELTable::DefChanged(TDefCollection* defs) {
  (void)defs;
  // Filling and clearing run under one of these flags and leave storeDefs_ alone; a change outside
  // them marks the definitions as ones to store.
  if (!loadingDefs_ && !clearingDefs_) storeDefs_ = true;
}

}  // namespace korvel
