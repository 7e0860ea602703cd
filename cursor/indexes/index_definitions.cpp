// Adding, deleting and resetting a table's indexes through a cursor: the
// face methods of TDataCursor for index definitions. The key work is the
// fill pass (index_fill.h) over the trees of cursor_index_keys.h.

#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/index_definition_rules.h"
#include "cursor/indexes/index_fill.h"
#include "cursor/writes/write_locks.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"

namespace korvel {
namespace {

void RaiseIndexError(const TDataCursor& cursor, ErrorCode code, const std::string& indexName,
                     const std::string& fieldName = {}) {
  TErrorContext context;
  context.DatabaseName = cursor.GetDatabaseName();
  context.TableName = cursor.GetDisplayName();
  context.IndexName = indexName;
  context.FieldName = fieldName;
  cursor.Engine().RaiseDataEngineError(code, context);
}

// The slots whose keys a removed record leaves: every index but the new
// one (the primary and the secondary slots 1..n).
std::vector<std::uint8_t> OtherSlots(const TDataTable& table, std::uint8_t newSlot) {
  std::vector<std::uint8_t> slots;
  const std::int32_t count = table.GetIndexCount();
  for (std::int32_t s = 0; s <= count; ++s) {
    if (s != newSlot) slots.push_back(static_cast<std::uint8_t>(s));
  }
  return slots;
}

// The fill pass, the removal of what it noted and the index copy's fate,
// for an index installed in `slot`. False when the pass ended early (the
// copy is back in place then).
bool FillAddedIndex(TDataCursor& cursor, std::uint8_t slot, bool purgeDuplicates,
                    const std::string& displayName) {
  TDataTable& table = *cursor.Table();
  const std::string path = cursor.Directory().DirectoryPath();
  const bool unique = table.GetIndexDescriptor(slot).Unique;
  TIndexFillResult result;
  bool purging = false;
  try {
    TCursorIndexKeys keys(cursor);
    TIndexFillPass pass(cursor, keys);
    result = pass.Run(slot, unique, purgeDuplicates, displayName);
    if (result.Completed) {
      purging = true;
      pass.Purge(result.ToPurge, OtherSlots(table, slot));
    }
  } catch (...) {
    try {
      // The pass itself changed only the index file. The copy was taken
      // with every buffer written, so the records the removal freed before
      // failing are undone by dropping the caches (unless the cache had to
      // write them back meanwhile).
      if (purging) table.DiscardBuffers(true, true, false);
      table.RestoreIndexFile(path, false, true);
    } catch (...) {
      // The copy stays on disk for a repair; the pass's error counts.
    }
    throw;
  }
  if (!result.Completed) {
    table.RestoreIndexFile(path, false, true);
    return false;
  }
  cursor.FlushBuffers({.Force = true, .IndexChanged = true, .DataChanged = true});
  table.RestoreIndexFile(path, true, true);
  return true;
}

void AddIndex(TDataCursor& cursor, const IndexDescriptor& definition, bool primary,
              bool purgeDuplicates) {
  cursor.CommitBeforeMaintenance();
  cursor.RequireExclusive();
  cursor.RequireWritable();
  IndexDescriptor index = definition;
  // Names are kept without surrounding blanks, as a new table's are.
  index.Name = primary ? std::string() : std::string(TrimIndexName(index.Name));
  const std::string displayName = AddedIndexDisplayName(index, primary);
  std::string badField;
  const std::uint32_t pageSize = static_cast<std::uint32_t>(cursor.GetIndexPageSize());
  std::span<const FieldDescriptor> fields;
  if (cursor.Table() != nullptr) fields = cursor.Table()->GetTableFields();
  if (const ErrorCode code = CompleteAddedIndex(index, primary, fields, pageSize, badField);
      code != KORVEL_NONE) {
    RaiseIndexError(cursor, code, displayName, badField);
  }
  if (cursor.IsRemote()) {
    cursor.RemoteRequest(primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX);
  }
  TDataTable& table = *cursor.Table();
  const std::string path = cursor.Directory().DirectoryPath();
  TWriteLockScope bracket(cursor);
  table.BackupIndexFile(path);
  std::uint8_t slot = 0;
  try {
    if (primary) {
      // The primary it replaces (only the RecordID default: the file
      // refuses to replace another) gives its pages back first.
      if (table.HasNoPrimaryKey() && table.GetIndexRootPage(0) != 0) {
        TCursorIndexKeys(cursor).FreeAllPages(0);
      }
      table.SetPrimaryIndex(index);
    } else {
      slot = static_cast<std::uint8_t>(table.AddIndexDescriptor(index));
    }
  } catch (...) {
    try {
      table.RestoreIndexFile(path, false, true);
    } catch (...) {
      // As in FillAddedIndex.
    }
    throw;
  }
  (void)FillAddedIndex(cursor, slot, purgeDuplicates, displayName);
}

}  // namespace

void TDataCursor::AddPrimaryIndex(const IndexDescriptor& index, bool purgeDuplicates,
                                  std::uint8_t option1, std::uint8_t option2) {
  // The option bytes only travel with the remote request.
  (void)option1;
  (void)option2;
  if (IsRemote()) {
    CommitBeforeMaintenance();
    RequireExclusive();
    RequireWritable();
    RemoteIndexChange(REQUEST_ADDPRIMARYINDEX, &index, {});
    return;
  }
  const std::uint8_t previous = indexSlot_;
  AddIndex(*this, index, true, purgeDuplicates);
  ShowIndexAfterChange(previous);
}

void TDataCursor::AddSecondaryIndex(const IndexDescriptor& index, bool purgeDuplicates,
                                    std::uint8_t option1, std::uint8_t option2) {
  (void)option1;
  (void)option2;
  if (IsRemote()) {
    CommitBeforeMaintenance();
    RequireExclusive();
    RequireWritable();
    RemoteIndexChange(REQUEST_ADDSECONDARYINDEX, &index, {});
    return;
  }
  const std::uint8_t previous = indexSlot_;
  AddIndex(*this, index, false, purgeDuplicates);
  ShowIndexAfterChange(previous);
}

bool TDataCursor::IndexExists(std::string_view name) const {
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
