// TKORVELTable: following a master data set.

#include "components/tables/korvel_table.h"
#include "framework/data_set.h"

namespace korvel {

bool TKORVELTable::SetMasterRange() {
  // Fills the key from the master's current values and applies the range without moving to the
  // first record, as ApplyRange would; the callers are opening the table or changing its index and
  // position it themselves.
  SetKeyFieldsFromList(masterLink_.Fields());
  return ApplyRangeBuffers();
}

void TKORVELTable::MasterChanged() {
  CheckBrowseMode();
  SetKeyFieldsFromList(masterLink_.Fields());
  ApplyRange();
}

void TKORVELTable::MasterDisabled() { CancelRange(); }

void TKORVELTable::DoOnNewRecord() {
  if (masterLink_.Active()) {
    const std::vector<TField*>& fields = masterLink_.Fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Pairs by position: the first master field fills the first field of the current index, and
      // so on. This precedes the base call, so that step already finds the link values in the new
      // record.
      AssignIndexField(static_cast<int>(i), fields[i]);
    }
  }
  TKORVELDBDataSet::DoOnNewRecord();
}

void TKORVELTable::GetDetailLinkFields(std::vector<TField*>& masterFields,
                                       std::vector<TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
  TDataSource* source = masterLink_.DataSource();
  // Without a complete link both lists stay empty.
  if (source == nullptr || source->DataSet() == nullptr || MasterFields().empty()) return;
  source->DataSet()->GetFieldList(masterFields, MasterFields());
  indexDefs_.Update();
  TKORVELIndexDef* index = nullptr;
  if (!IndexName().empty()) {
    index = indexDefs_.Find(IndexName());  // "Index '%s' not found" when unknown
  } else if (!IndexFieldNames().empty()) {
    index = indexDefs_.GetIndexForFields(IndexFieldNames(), false);
  }
  // With no index selected, or no fit for the field list, the primary index supplies the detail
  // fields.
  if (index == nullptr) {
    for (int i = 0; i < indexDefs_.Count(); ++i) {
      if ((indexDefs_[i]->Options() & ixPrimary) != 0) {
        index = indexDefs_[i];
        break;
      }
    }
  }
  if (index != nullptr) GetFieldList(detailFields, index->Fields());
}

}  // namespace korvel
