/*
 * Rebuilds or copies a table by filling a new one under a temporary name and swapping it in.
 * RebuildTable and CopyTableTo both go through BuildNewTable, which creates the files, hands them
 * to the record loop, sets the counters and runs the caller's prepare step. The new table must be
 * closed before the loop, before prepare and before the swap. Each stage that fails removes the
 * new table through DropNewTable and passes the first error on.
 */
#include "cursor/tables/table_rebuild.h"

#include <vector>

#include "cursor/tables/table_names.h"
#include "storage/engine/data_engine.h"
#include "storage/io/buffered_file.h"
#include "storage/session/table_swap.h"

namespace korvel {
namespace {

// Holds a pinned record of a table until the scope ends.
class TPinnedRecord {
 public:
  // Starts without a record; Slot() is handed to the table calls as their output parameter, and
  // the destructor releases whatever they put there. Copying is deleted because two holders would
  // release one pin twice.
  explicit TPinnedRecord(TDataTable& table) : table_(table) {}
  ~TPinnedRecord() {
    if (record_ != nullptr) table_.ReleaseRecordBuffer(record_);
  }
  TPinnedRecord(const TPinnedRecord&) = delete;
  TPinnedRecord& operator=(const TPinnedRecord&) = delete;
  TRecord*& Slot() { return record_; }
  TRecord* operator->() const { return record_; }

 private:
  TDataTable& table_;
  TRecord* record_ = nullptr;
};

[[noreturn]] void RaiseFor(TDataTable& table, ErrorCode code, const std::string& detail = {}) {
  TErrorContext context;
  context.TableName = table.FilePathName();
  context.DatabaseName = table.Directory().DirectoryLocation();
  context.DetailText = detail;
  table.Engine().RaiseDataEngineError(code, context);
}

// The new table's files go again; its own failure is not the one to report.
void DropNewTable(TDataDirectory& directory, TDataTable* table, const std::string& name) noexcept {
  // Closing and deleting are tried separately, so a failed close does not stop the attempt to
  // delete. Callers run this inside a catch block and then rethrow, which is why nothing may
  // escape from here.
  try {
    if (table != nullptr) directory.CloseTable(table, true, false, false, false);
  } catch (...) {
  }
  try {
    if (directory.TableExists(name, false, false)) directory.DeleteTable(name);
  } catch (...) {
  }
}

// Creates the new table under a temporary name, fills it and closes it;
// returns the temporary name. On failure the new table is gone again.
std::string BuildNewTable(TDataTable& source, TCreateTableInput settings,
                          TDataDirectory& directory, IRecordCopyLoop& loop,
                          const TPrepareNewTable& prepare) {
  const std::string scratch = directory.TempResultTableName();
  TDataTable* target = nullptr;
  try {
    target = &CreateTableFiles(directory, scratch, settings, true);
    // Worked out while both tables are open. The result is a list of its own, so it stays valid
    // once the new table is closed.
    const std::vector<std::int32_t> pairing =
        PairFieldsByName(source.GetTableFields(), target->GetTableFields());
    // The loop opens the new table itself (through a cursor, which needs
    // it idle to open it exclusively).
    TDataTable* created = target;
    // Cleared before the close: if CloseTable throws, the catch block must not close the same
    // table a second time. The same is done before the second close below.
    target = nullptr;
    directory.CloseTable(created, false, false, false, false);
    loop.CopyRecords(source, directory, scratch, pairing);
    target = &directory.OpenTable(scratch, {}, false, false, false, false, true, false);
    // Set after the loop, so the source's counters replace whatever the loop left there. Without
    // this step the new table could go on numbering from a different place than the old one.
    target->SetNextAutoInc(source.GetNextAutoInc());
    target->SetNextRecordID(source.GetNextRecordID());
    TDataTable* closing = target;
    target = nullptr;
    directory.CloseTable(closing, false, false, false, false);
    // A failure in prepare also ends in the catch block; target is null by then, so the table is
    // only deleted.
    if (prepare) prepare(directory, scratch);
  } catch (...) {
    DropNewTable(directory, target, scratch);
    throw;
  }
  return scratch;
}

}  // namespace

void TPhysicalRecordCopy::CopyRecords(TDataTable& source, TDataDirectory& directory,
                                      const std::string& newTable,
                                      std::span<const std::int32_t> pairing) {
  TDataTable& target = directory.OpenTable(newTable, {}, false, false, false, false, true, false);
  try {
    CopyInto(source, target, pairing);
  } catch (...) {
    // An error from this close is swallowed so that the copy's own error reaches the caller. On
    // the normal path below, a failing close is reported.
    try {
      directory.CloseTable(&target, false, false, false, false);
    } catch (...) {
    }
    throw;
  }
  directory.CloseTable(&target, false, false, false, false);
}

void TPhysicalRecordCopy::CopyInto(TDataTable& source, TDataTable& target,
                                   std::span<const std::int32_t> pairing) {
  const std::span<const FieldDescriptor> sourceFields = source.GetTableFields();
  const std::span<const FieldDescriptor> targetFields = target.GetTableFields();
  const std::int32_t count = source.GetPhysicalRecordCount();
  // Record numbers start at 1 and include freed slots, which are skipped. With slots 1 and 3 live
  // and 2 freed, the target is given two records. Both pins end with each pass, so at most two are
  // held at once.
  for (std::int32_t n = 1; n <= count; ++n) {
    TPinnedRecord in(source);
    (void)source.GetRecordBuffer(nullptr, n, true, kReadDirectionForward, in.Slot());
    if (!IsLiveRecordStatus(in->GetStatus())) continue;
    for (const FieldDescriptor& field : sourceFields) {
      // A nonzero byte at the field's offset means that the BLOB field holds a value. The test
      // runs before a target record is allocated for this row, and the error names the field.
      if (field.DataType == field_type::kBlob && in->Data()[field.Offset] != 0) {
        RaiseFor(source, KORVEL_INTERNALLIMIT, field.Name);
      }
    }
    TPinnedRecord out(target);
    (void)target.AllocRecord(nullptr, out.Slot());
    CopyRecordValues(pairing, sourceFields, in->Data(), targetFields, out->Data());
    out->SetDirty(true);
    target.IncRecordCount();
  }
}

TCreateTableInput TableSettingsOf(TDataTable& table) {
  TCreateTableInput input;
  input.LocaleId = static_cast<std::uint32_t>(table.GetLocaleID());
  input.UserMajorVersion = table.GetUserMajorVersion();
  input.UserMinorVersion = table.GetUserMinorVersion();
  const std::span<const FieldDescriptor> fields = table.GetTableFields();
  input.Fields.assign(fields.begin(), fields.end());
  input.SecondaryCount = static_cast<std::uint32_t>(table.GetIndexCount());
  for (std::uint32_t slot = 0; slot <= input.SecondaryCount && slot <= kMaxSecondaryIndexes;
       ++slot) {
    input.Indexes[slot] = table.GetIndexDescriptor(slot);
  }
  // Taken over even when the table has no full-text index; ToTableDefinition leaves an empty
  // descriptor out.
  input.Indexes[kFullTextSlot] = table.GetIndexDescriptor(kFullTextSlot);
  input.LastAutoInc = table.GetNextAutoInc();
  input.BlobBlockSize = table.GetBlobBlockSize();
  input.IndexPageSize = table.GetIndexPageSize();
  input.Description = table.GetDescription();
  input.Encrypted = table.GetEncrypted();
  if (input.Encrypted) input.Password = table.GetPassword();
  return input;
}

std::string BuildRebuiltTable(TDataDirectory& directory, TDataTable& source,
                              IRecordCopyLoop& loop, const TPrepareNewTable& prepare) {
  return BuildNewTable(source, TableSettingsOf(source), directory, loop, prepare);
}

void SwapRebuiltTable(TDataDirectory& directory, const std::string& newTableName,
                      std::string_view tableName, bool noBackup) {
  try {
    // SwapTableIn's last argument asks for backups, hence the negation.
    SwapTableIn(directory, newTableName, tableName, !noBackup);
  } catch (...) {
    // The swap put the old table back: the new one has no use.
    DropNewTable(directory, nullptr, newTableName);
    throw;
  }
}

void RebuildTable(TDataDirectory& directory, std::string_view tableName, bool noBackup,
                  IRecordCopyLoop& loop, const TPrepareNewTable& prepare) {
  TDataTable& source =
      directory.OpenTable(tableName, {}, false, false, false, false, true, false);
  std::string scratch;
  try {
    scratch = BuildRebuiltTable(directory, source, loop, prepare);
  } catch (...) {
    try {
      directory.CloseTable(&source, false, false, false, false);
    } catch (...) {
    }
    throw;
  }
  // The source has to be closed before the swap, which replaces the files it was reading.
  directory.CloseTable(&source, false, false, false, false);
  SwapRebuiltTable(directory, scratch, tableName, noBackup);
}

void CopyTableTo(TDataTable& source, const TCopyPlan& plan, TDataDirectory& target,
                 std::string_view targetName, IRecordCopyLoop& loop,
                 const TPrepareNewTable& prepare) {
  CheckTableName(target.Engine(), targetName, target.GetLocation());
  TCreateTableInput settings = TableSettingsOf(source);
  // The plan decides fields and indexes, the full-text slot included; locale, versions, sizes,
  // description and encryption stay those of the source.
  settings.Fields = plan.Fields;
  settings.Indexes = plan.Indexes;
  settings.SecondaryCount = plan.SecondaryCount;
  // Built in the target directory, not the source's, so the swap works within one directory.
  const std::string scratch = BuildNewTable(source, settings, target, loop, prepare);
  try {
    SwapTableIn(target, scratch, targetName, false);
  } catch (...) {
    DropNewTable(target, nullptr, scratch);
    throw;
  }
}

}  // namespace korvel
