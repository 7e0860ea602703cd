// A local cursor's side, its table: the open and close of the directory's
// shared table, the index choice and definitions, the filters' bitmaps and
// the whole-table operations and transfers (their work is the cursor's
// Local* halves over the units of cursor/tables/, maintenance/, alter/,
// textfiles/ and streams/).

#include <algorithm>
#include <chrono>
#include <string>

#include "cursor/alter/alter_table.h"
#include "cursor/blobs/cursor_blobs.h"
#include "cursor/core/data_cursor.h"
#include "cursor/core/local_table_side.h"
#include "cursor/filters/cursor_filters.h"
#include "cursor/filters/filter_rating.h"
#include "cursor/filters/filter_reorder.h"
#include "cursor/filters/filter_state.h"
#include "cursor/filters/index_answers.h"
#include "cursor/indexes/index_definition_rules.h"
#include "cursor/indexes/index_definitions.h"
#include "cursor/navigation/navigation_support.h"
#include "cursor/writes/write_locks.h"
#include "foundation/locale_collation.h"
#include "storage/engine/data_engine.h"

namespace korvel {

// ---- Open and close.

void TLocalTableSide::Open(bool /*alreadyOpenRemote*/) { cursor_.OpenTableCursor(true); }

void TLocalTableSide::Closing(std::exception_ptr& failure) noexcept {
  TDataCursor& c = cursor_;
  if (c.table_ == nullptr) return;
  // The word keys held back go into the index while the cursor can still
  // write them; a failure is reported like the next one.
  try {
    c.ReleaseWordBatch();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Never left with the table after the cursor: on failure the keys still
  // held are dropped and the error says so (the transaction is rolled
  // back, or the index rebuilt by a repair).
  c.wordBatch_.reset();
  // A failed write of the full-text parameters is reported, but the
  // cursor still closes so that nothing of it stays behind.
  try {
    c.WriteTextIndexParams();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // The cursor's record locks go with it: no other owner could ever
  // release them.
  try {
    c.table_->ReleaseRecordLocksOf(&c);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

// ---- Indexes.

void TLocalTableSide::SetIndexName(std::string_view name) {
  TDataCursor& c = cursor_;
  TDataTable& table = c.OpenTable();
  if (!c.IsNaturalOrder() && c.IndexSlot() <= kFullTextSlot &&
      CompareNames(TrimIndexName(name),
                   TrimIndexName(table.GetIndexDescriptor(c.IndexSlot()).Name)) == 0) {
    return;
  }
  const std::int32_t slot = FindIndexSlotByName(table, name);
  if (slot < 0) {
    TErrorContext context;
    context.DatabaseName = c.GetDatabaseName();
    context.TableName = c.GetDisplayName();
    context.IndexName = std::string(name);
    c.Engine().RaiseDataEngineError(KORVEL_INVALIDINDEXNAME, context);
  }
  c.SwitchToIndex(static_cast<std::uint8_t>(slot));
}

void TLocalTableSide::SetIndexNumber(std::uint8_t slot) { cursor_.SwitchToIndex(slot); }

void TLocalTableSide::AddIndex(const IndexDescriptor& index, bool primary, bool purgeDuplicates,
                               std::uint8_t /*option1*/, std::uint8_t /*option2*/) {
  const std::uint8_t previous = cursor_.IndexSlot();
  AddTableIndex(cursor_, index, primary, purgeDuplicates);
  cursor_.ShowIndexAfterChange(previous);
}

bool TLocalTableSide::IndexExists(std::string_view name) const {
  return FindIndexSlotByName(cursor_.OpenTable(), name) >= 0;
}

void TLocalTableSide::DeleteIndex(std::string_view name) {
  TDataCursor& c = cursor_;
  const std::int32_t slot = FindIndexSlotByName(c.OpenTable(), name);
  if (slot < 0) RaiseIndexError(c, KORVEL_INVALIDINDEXNAME, std::string(name));
  c.ClearRange();
  {
    TWriteLockScope bracket(c);
    c.DeleteIndexSlot(static_cast<std::uint8_t>(slot), true, true);
    c.FlushBuffers({.Force = true, .IndexChanged = true, .DataChanged = true});
  }
  c.ShowIndexAfterChange(0);
}

void TLocalTableSide::DeleteAllIndexes() {
  TDataCursor& c = cursor_;
  c.ClearRange();
  {
    TWriteLockScope bracket(c);
    for (std::int32_t slot = c.GetSecondaryIndexCount(); slot >= 0; --slot) {
      c.DeleteIndexSlot(static_cast<std::uint8_t>(slot), true, true);
    }
    c.FlushBuffers({.Force = true, .IndexChanged = true, .DataChanged = true});
  }
  c.ShowIndexAfterChange(0);
}

// ---- Filters: each one's bitmap is built over the table here.

std::uint32_t TLocalTableSide::FilterLocale() {
  return static_cast<std::uint32_t>(cursor_.GetTableLocale());
}

std::unique_ptr<TFilter> TLocalTableSide::MakeFilter(void* userData, bool withCosts,
                                                     bool afterOthers, TFilterCallback callback,
                                                     bool ownsExpression, TExpToken* expression) {
  return std::make_unique<TFilter>(cursor_, callback, userData, withCosts, afterOthers,
                                   ownsExpression, expression);
}

void TLocalTableSide::DropFilters(const std::vector<TFilter*>& /*dropped*/) {}

void TLocalTableSide::FilterRemoved(std::size_t from, bool wasActive) {
  if (cursor_.table_ == nullptr) return;
  cursor_.RefreshAfterFilterRemoved(from, wasActive);
}

void TLocalTableSide::ActivateFilters(TFilter* filter, const std::vector<TFilter*>& switched) {
  TDataCursor& c = cursor_;
  TCursorFilterState& state = c.FilterState();
  try {
    InLocalOperation(c, [&] {
      for (TFilter* f : switched) f->Activate();
      if (filter != nullptr) filter->Activate();
      const auto started = std::chrono::steady_clock::now();
      if (filter == nullptr) {
        c.RebuildAllFilterBitmaps();
      } else {
        c.RebuildFilterBitmap(*filter);
      }
      const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;
      state.LastActivationTime = std::max(0.0, taken.count());
      c.SettleAfterFilterChange();
    });
  } catch (...) {
    // A filter whose bitmap could not be built takes no part.
    for (TFilter* f : switched) f->Deactivate();
    c.UpdateFilteredState();
    throw;
  }
}

void TLocalTableSide::DeactivateFilters(const std::vector<TFilter*>& /*switched*/) {}

void TLocalTableSide::FilterValuesChanged(TFilter& filter) {
  TDataCursor& c = cursor_;
  if (c.table_ == nullptr) return;
  InLocalOperation(c, [&] {
    c.RebuildFilterBitmap(filter);
    c.SettleAfterFilterChange();
  });
}

std::uint8_t TLocalTableSide::OptimizeFilterExpression(TExpToken& tree, bool withCosts) {
  TCursorFilterStatistics stats(cursor_);
  return RateFilterExpression(&tree, withCosts, stats);
}

bool TLocalTableSide::ReorderAndOperands(TExpToken& tree, bool withCosts) {
  return korvel::ReorderAndOperands(&tree, withCosts);
}

void TLocalTableSide::CheckFilterInvariants() const { cursor_.Filters().CheckInvariants(); }

// ---- Table operations.

std::string TLocalTableSide::ReadClosedTableHeader(TableFileHeader& header) {
  return cursor_.LocalReadTableHeader(header);
}

void TLocalTableSide::CreateTable(TCreateTableInput& input, bool overwrite,
                                  const TLocaleStringList* stopWords,
                                  const TTextCharSet& spaceChars,
                                  const TTextCharSet& includeChars) {
  cursor_.LocalCreateTable(input, overwrite, stopWords, spaceChars, includeChars);
}

void TLocalTableSide::EmptyTable() { cursor_.LocalEmptyTable(); }

void TLocalTableSide::DeleteTable() { cursor_.LocalDeleteTable(); }

void TLocalTableSide::RenameTable(std::string_view newName) { cursor_.LocalRenameTable(newName); }

void TLocalTableSide::OptimizeTable(std::string_view indexName, bool noBackup) {
  cursor_.LocalOptimizeTable(indexName, noBackup);
}

void TLocalTableSide::CopyTable(std::string_view databaseName, std::string_view tableName,
                                bool copyIndexes) {
  cursor_.LocalCopyTable(databaseName, tableName, copyIndexes);
}

bool TLocalTableSide::RepairTable(bool verifyOnly, bool lenientBlobOwnership, bool undelete,
                                  bool forceIndexRebuild, std::uint8_t /*option1*/,
                                  std::uint8_t /*option2*/) {
  return cursor_.LocalRepairTable(verifyOnly, lenientBlobOwnership, undelete, forceIndexRebuild);
}

void TLocalTableSide::UpgradeTable(std::uint8_t option1, std::uint8_t option2) {
  cursor_.LocalUpgradeTable(option1, option2);
}

void TLocalTableSide::AlterTable(const TAlterTableInput& input) { cursor_.LocalAlterTable(input); }

// ---- BLOBs.

TDataTable& TLocalTableSide::ChainFiles(std::uint16_t /*requestCode*/) { return cursor_.OpenTable(); }

void TLocalTableSide::ReadBlobValue(TBlobBuffer& buffer, std::int32_t /*fieldNumber*/,
                                    const FieldDescriptor& field, std::uint8_t* record,
                                    std::uint8_t /*mode*/, bool /*byTableDef*/) {
  cursor_.Blobs().LoadWholeValue(buffer, field, record);
}

// ---- Transfers.

std::int32_t TLocalTableSide::ImportTable(const TTextTransferJob& job) {
  return cursor_.LocalImportTable(job);
}

std::int32_t TLocalTableSide::ExportTable(const TTextTransferJob& job) {
  return cursor_.LocalExportTable(job);
}

std::vector<std::uint8_t> TLocalTableSide::SaveToStream(std::uint8_t mode) {
  return cursor_.LocalSaveToStream(mode);
}

void TLocalTableSide::LoadFromStream(const std::uint8_t* data, std::int32_t length,
                                     std::uint8_t mode) {
  cursor_.LocalLoadFromStream(data, length, mode);
}

}  // namespace korvel
