// The face's index definitions: adding (indexes/index_definitions.h does
// the work), deleting a slot and resetting to the default indexes, each a
// short composition of the table's descriptors, the index trees
// (indexes/cursor_index_keys.h), the fill pass (indexes/index_fill.h) and
// the write bracket; the view is shown afresh afterwards.

#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/index_definition_rules.h"
#include "cursor/indexes/index_definitions.h"
#include "cursor/indexes/index_fill.h"
#include "cursor/writes/write_locks.h"
#include "storage/engine/request_codes.h"

namespace korvel {

void TDataCursor::AddPrimaryIndex(const IndexDescriptor& index, bool purgeDuplicates,
                                  std::uint8_t option1, std::uint8_t option2) {
  // The option bytes only travel with the remote request.
  if (IsRemote()) {
    CommitBeforeMaintenance();
    RequireExclusive();
    RequireWritable();
    RemoteIndexChange(REQUEST_ADDPRIMARYINDEX, &index, {}, purgeDuplicates, option1, option2);
    return;
  }
  const std::uint8_t previous = IndexSlot();
  AddTableIndex(*this, index, true, purgeDuplicates);
  ShowIndexAfterChange(previous);
}

void TDataCursor::AddSecondaryIndex(const IndexDescriptor& index, bool purgeDuplicates,
                                    std::uint8_t option1, std::uint8_t option2) {
  if (IsRemote()) {
    CommitBeforeMaintenance();
    RequireExclusive();
    RequireWritable();
    RemoteIndexChange(REQUEST_ADDSECONDARYINDEX, &index, {}, purgeDuplicates, option1, option2);
    return;
  }
  const std::uint8_t previous = IndexSlot();
  AddTableIndex(*this, index, false, purgeDuplicates);
  ShowIndexAfterChange(previous);
}

bool TDataCursor::IndexExists(std::string_view name) const {
  if (RemoteOpen()) {
    // The definitions the server sent with the open, read as a local
    // table's slots are.
    return FindIndexSlotByName(
               GetSecondaryIndexCount(),
               [&](std::uint32_t slot) -> const IndexDescriptor& { return GetIndexDef(slot); },
               name) >= 0;
  }
  return FindIndexSlotByName(OpenTable(), name) >= 0;
}

void TDataCursor::DeleteIndex(std::string_view name) {
  RequireExclusive();
  RequireWritable();
  if (IsRemote()) {
    RemoteIndexChange(REQUEST_DELETEINDEX, nullptr, name);
    return;
  }
  const std::int32_t slot = FindIndexSlotByName(OpenTable(), name);
  if (slot < 0) RaiseIndexError(*this, KORVEL_INVALIDINDEXNAME, std::string(name));
  if (IsRemote()) RemoteRequest(REQUEST_DELETEINDEX);
  ClearRange();
  {
    TWriteLockScope bracket(*this);
    DeleteIndexSlot(static_cast<std::uint8_t>(slot), true, true);
    FlushBuffers({.Force = true, .IndexChanged = true, .DataChanged = true});
  }
  ShowIndexAfterChange(0);
}

void TDataCursor::DeleteIndexSlot(std::uint8_t slot, bool rebuild, bool remove) {
  TDataTable& table = OpenTable();
  if (slot > kFullTextSlot) RaiseTableError(KORVEL_INVALIDINDEXNAME, std::to_string(slot));
  // The RecordID primary is what slot 0 returns to: it keeps its keys.
  if (slot == 0 && table.HasNoPrimaryKey()) return;
  TWriteLockScope bracket(*this);
  if (!IsRemote() && table.GetIndexRootPage(slot) != 0) {
    TCursorIndexKeys(*this).FreeAllPages(slot);
  }
  table.DeleteIndexDescriptor(slot, remove);
  if (slot == 0 && rebuild && !IsRemote()) FillIndexKeys();
}

void TDataCursor::DeleteAllIndexes() {
  RequireExclusive();
  RequireWritable();
  if (IsRemote()) {
    RemoteIndexChange(REQUEST_DELETEALLINDEXES, nullptr, {});
    return;
  }
  ClearRange();
  {
    TWriteLockScope bracket(*this);
    for (std::int32_t slot = GetSecondaryIndexCount(); slot >= 0; --slot) {
      DeleteIndexSlot(static_cast<std::uint8_t>(slot), true, true);
    }
    FlushBuffers({.Force = true, .IndexChanged = true, .DataChanged = true});
  }
  ShowIndexAfterChange(0);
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
