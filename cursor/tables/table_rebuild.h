#pragma once

// The table-level steps of optimise and copy: a new table is created under
// a fresh temporary name with the source's settings, filled by a record
// loop, given the source's counters, and then swapped in for the table it
// replaces (storage/session/table_swap.h). Until the swap nothing of the
// replaced table is touched; a failure before it removes the new table
// again.
//
// The record loop is a seam (IRecordCopyLoop). TPhysicalRecordCopy walks
// the source's records in physical order through the shared tables'
// record buffers and writes no keys and no BLOBs; the cursor's loop
// (cursor_record_copy.h) reads and writes through cursors and writes
// everything an append writes.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cursor/tables/table_copy.h"
#include "cursor/tables/table_operations.h"
#include "storage/session/data_directory.h"
#include "storage/table/data_table.h"

namespace korvel {

class IRecordCopyLoop {
 public:
  virtual ~IRecordCopyLoop() = default;
  // Appends a record to the new table `newTable` of `directory` for each
  // live record of `source`, its values paired by `pairing` (target field
  // position -> source field position, -1 none), RecordID and RecordHash
  // carried over. The new table is closed when the loop begins and must be
  // closed again when it ends: the loop opens it as it needs (exclusively).
  virtual void CopyRecords(TDataTable& source, TDataDirectory& directory,
                           const std::string& newTable,
                           std::span<const std::int32_t> pairing) = 0;
};

class TPhysicalRecordCopy final : public IRecordCopyLoop {
 public:
  // A record holding a BLOB value raises 9482: BLOB contents are carried
  // by the cursor's BLOB write path, not here. The new records get no
  // index keys.
  void CopyRecords(TDataTable& source, TDataDirectory& directory, const std::string& newTable,
                   std::span<const std::int32_t> pairing) override;

 private:
  static void CopyInto(TDataTable& source, TDataTable& target,
                       std::span<const std::int32_t> pairing);
};

// The settings of an open table as a create input: its fields, index
// descriptors (slots 0..n and 31), locale, user versions, description,
// encryption and password, sizes and last auto-increment value.
TCreateTableInput TableSettingsOf(TDataTable& table);

// Called with the new table's name once it is filled and closed, before
// the swap (the cursor writes the full-text parameters there). May be
// empty.
using TPrepareNewTable =
    std::function<void(TDataDirectory& directory, const std::string& newTableName)>;

// Optimise: `tableName` of the directory is rebuilt under a temporary name
// from its own settings, then swapped in; the old files become backups
// unless noBackup. The table must not be in use.
void RebuildTable(TDataDirectory& directory, std::string_view tableName, bool noBackup,
                  IRecordCopyLoop& loop, const TPrepareNewTable& prepare = {});

// The two halves of RebuildTable, for a caller that reads the source
// through a cursor of its own: the new table is built beside the open
// `source` from its settings and its name returned; once the source is
// closed, it is swapped in (and removed again when the swap fails).
std::string BuildRebuiltTable(TDataDirectory& directory, TDataTable& source,
                              IRecordCopyLoop& loop, const TPrepareNewTable& prepare = {});
void SwapRebuiltTable(TDataDirectory& directory, const std::string& newTableName,
                      std::string_view tableName, bool noBackup);

// Copy: a table of `targetName` in `target` (any directory) is built from
// the open `source` as `plan` describes, under a temporary name, then
// swapped in (an existing table of that name is replaced, without
// backup). The name is refused (11013) when it leaves the directory.
void CopyTableTo(TDataTable& source, const TCopyPlan& plan, TDataDirectory& target,
                 std::string_view targetName, IRecordCopyLoop& loop,
                 const TPrepareNewTable& prepare = {});

}  // namespace korvel
