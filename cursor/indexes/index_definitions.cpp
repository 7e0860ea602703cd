// Adding an index to a table through a cursor: the definition completed and
// checked, the index file copied aside, the descriptor installed and the
// fill pass (index_fill.h) over the trees of cursor_index_keys.h, the copy
// put back when the pass ends early.

#include "cursor/indexes/index_definitions.h"

#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/index_definition_rules.h"
#include "cursor/indexes/index_fill.h"
#include "cursor/writes/write_locks.h"
#include "storage/engine/data_engine.h"

namespace korvel {

void RaiseIndexError(const TDataCursor& cursor, ErrorCode code, const std::string& indexName,
                     const std::string& fieldName) {
  TErrorContext context;
  context.DatabaseName = cursor.GetDatabaseName();
  context.TableName = cursor.GetDisplayName();
  context.IndexName = indexName;
  context.FieldName = fieldName;
  cursor.Engine().RaiseDataEngineError(code, context);
}

namespace {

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

}  // namespace

void AddTableIndex(TDataCursor& cursor, const IndexDescriptor& definition, bool primary,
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
  TDataTable& table = cursor.OpenTable();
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

}  // namespace korvel
