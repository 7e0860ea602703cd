// The face of alter table: the preconditions and the new definitions'
// checks, the remote request, the passes (alter/alter_table.h), then the
// close and the swap of a rebuilt table; and the record purge the index
// rebuilds use.

#include <string>
#include <vector>

#include "cursor/alter/alter_table.h"
#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/tables/table_definitions.h"
#include "cursor/tables/table_rebuild.h"
#include "storage/engine/data_engine.h"

namespace korvel {

void TDataCursor::AlterTable(const TAlterTableInput& given) {
  CommitBeforeMaintenance();
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  TAlterTableInput input = given;
  TCreateTableInput& table = input.Table;
  table.IndexPageSize = RoundUpToEight(table.IndexPageSize);
  table.BlobBlockSize = RoundUpToEight(table.BlobBlockSize);
  {
    TTableDefinitionChecker checker(Engine(), GetDisplayName(), GetDatabaseName());
    checker.ValidateTableDefinition(table.LocaleId, table.Encrypted, table.Password, table.Indexes,
                                    table.SecondaryCount, table.Fields, table.BlobBlockSize,
                                    table.IndexPageSize);
  }
  side_->AlterTable(input);
}

void TDataCursor::LocalAlterTable(TAlterTableInput input) {
  const std::string scratch = RunAlterPasses(*this, input);
  // Closing lets go of the cursor's callbacks, and the last report comes
  // only once the new table is in place.
  const TCursorCallback<TProgressRoutine> progress = callbacks_.Progress();
  CloseCursor(true);
  if (!scratch.empty()) {
    // An in-memory table keeps no backup files.
    SwapRebuiltTable(directory_, scratch, tableName_,
                     input.NoBackup || directory_.DirectoryInMemory());
  }
  if (progress.Installed()) progress.Code(progress.Data, 100);
}

void TDataCursor::PurgeRecord(const std::uint8_t* record, std::uint8_t slot) {
  PurgeStoredRecord(*this, record, std::vector<std::uint8_t>{slot});
}

void TDataCursor::PurgeRecordExcept(const std::uint8_t* record,
                                    const std::vector<std::uint8_t>& skipSlots) {
  PurgeStoredRecord(*this, record, skipSlots);
}

}  // namespace korvel
