// The face's index definitions: adding (indexes/index_definitions.h does
// the work), deleting a slot and resetting to the default indexes, each a
// short composition of the table's descriptors, the index trees
// (indexes/cursor_index_keys.h), the fill pass (indexes/index_fill.h) and
// the write bracket; the view is shown afresh afterwards.

#include <string>
#include <vector>

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/index_definition_rules.h"
#include "cursor/indexes/index_definitions.h"
#include "cursor/indexes/index_fill.h"
#include "cursor/writes/write_locks.h"

namespace korvel {

void TDataCursor::AddPrimaryIndex(const IndexDescriptor& index, bool purgeDuplicates,
                                  std::uint8_t option1, std::uint8_t option2) {
  side_->AddIndex(index, true, purgeDuplicates, option1, option2);
}

void TDataCursor::AddSecondaryIndex(const IndexDescriptor& index, bool purgeDuplicates,
                                    std::uint8_t option1, std::uint8_t option2) {
  side_->AddIndex(index, false, purgeDuplicates, option1, option2);
}

bool TDataCursor::IndexExists(std::string_view name) const {
  return side_->IndexExists(name);
}

void TDataCursor::DeleteIndex(std::string_view name) {
  RequireExclusive();
  RequireWritable();
  side_->DeleteIndex(name);
}

void TDataCursor::DeleteIndexSlot(std::uint8_t slot, bool rebuild, bool remove) {
  TDataTable& table = OpenTable();
  if (slot > kFullTextSlot) RaiseTableError(KORVEL_INVALIDINDEXNAME, std::to_string(slot));
  // The RecordID primary is what slot 0 returns to: it keeps its keys.
  if (slot == 0 && table.HasNoPrimaryKey()) return;
  TWriteLockScope bracket(*this);
  if (table.GetIndexRootPage(slot) != 0) {
    TCursorIndexKeys(*this).FreeAllPages(slot);
  }
  table.DeleteIndexDescriptor(slot, remove);
  if (slot == 0 && rebuild) FillIndexKeys();
}

void TDataCursor::DeleteAllIndexes() {
  RequireExclusive();
  RequireWritable();
  side_->DeleteAllIndexes();
}

void TDataCursor::ResetDefaultIndexes() {
  TDataTable& table = OpenTable();
  TWriteLockScope bracket(*this);
  {
    TCursorIndexKeys keys(*this);
    if (table.GetIndexRootPage(0) != 0) keys.FreeAllPages(0);
    // Word keys held back belong to the tree about to go.
    if (ITableDeferredWork* work = table.DeferredWork()) work->Apply();
    if (table.GetIndexRootPage(kFullTextSlot) != 0) keys.FreeAllPages(kFullTextSlot);
  }
  table.SetIndexDescriptor(0, DefaultPrimaryIndex());
  // A table without full-text fields keeps its full-text slot empty.
  table.DeleteIndexDescriptor(kFullTextSlot, true);
  FillIndexKeys();
  table.MarkHeadersChanged(false, true, false);
  FlushBuffers({.Force = true, .IndexChanged = true, .DataChanged = true});
}

void TDataCursor::FillIndexKeys() {
  TDataTable& table = OpenTable();
  TWriteLockScope bracket(*this);
  TCursorIndexKeys keys(*this);
  TIndexFillPass pass(*this, keys);
  table.SetRecordCount(0);
  pass.FillAll(0, [this] { IncRecordCount(); });
}

}  // namespace korvel
