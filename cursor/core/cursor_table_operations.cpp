// The cursor's table definitions and whole-table operations: each one
// checks its preconditions and goes to the cursor's table side; a local
// side's work is the Local* half here, over the units of cursor/tables/.

#include <algorithm>

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/core/text_params_chain.h"
#include "cursor/tables/cursor_record_copy.h"
#include "cursor/tables/table_copy.h"
#include "cursor/tables/table_definitions.h"
#include "cursor/tables/table_header.h"
#include "cursor/tables/table_names.h"
#include "cursor/tables/table_operations.h"
#include "cursor/tables/table_rebuild.h"
#include "foundation/paths.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {

void WriteTextParamsTo(TDataDirectory& directory, const std::string& tableName,
                       const TTextIndexParams& params) {
  TDataCursor work(directory);
  work.SetTableName(tableName);
  work.SetExclusive(true);
  work.SetNoLocking(true);
  work.SetUserCursor(false);
  work.OpenCursor();
  TLocaleStringList words;
  for (const std::string& word : params.StopWords) words.Add(word);
  work.SetTextIndexParams(&words, params.SpaceChars, params.IncludeChars);
  work.CloseCursor(true);
}

namespace {

std::string Cut(std::string text, std::size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Preconditions

void TDataCursor::RequireExclusive() const {
  if (!Exclusive()) RaiseTableError(KORVEL_NEEDEXCLACCESS);
}

void TDataCursor::RequireWritable() const {
  if (ReadOnly()) RaiseTableError(KORVEL_OSEACCES);
}

void TDataCursor::RequireClosed() const {
  if (isOpen_) RaiseTableError(KORVEL_TABLEOPEN);
}

void TDataCursor::CommitBeforeMaintenance() {
  if (ResultCursor() && !MemoryResult()) return;
  directory_.CommitPendingTransaction();
}

// ---------------------------------------------------------------------------
// Definitions

std::int32_t TDataCursor::ComputeIndexPageSize(std::vector<FieldDescriptor>& fields,
                                               IndexDescriptorSet& indexes,
                                               std::int32_t secondaryCount) {
  if (secondaryCount < 0) RaiseTableError(KORVEL_INDEXLIMIT);
  TTableDefinitionChecker checker(Engine(), GetDisplayName(), GetDatabaseName());
  return checker.ComputeIndexPageSize(fields, indexes, static_cast<std::uint32_t>(secondaryCount));
}

void TDataCursor::SetFieldDefinitions(std::vector<FieldDescriptor> fields) {
  if (fields.size() > kMaxCursorFields) RaiseTableError(KORVEL_FLDLIMIT);
  TTableDefinitionChecker checker(Engine(), GetDisplayName(), GetDatabaseName());
  checker.ValidateFieldDefinitions(false, fields, true);
  RecordLayout layout;
  if (const ErrorCode code = ComputeRecordLayout(fields, layout); code != KORVEL_NONE) {
    RaiseTableError(code);
  }
  // The offsets come from elsewhere (a server, a result table): each stored
  // value must lie inside the record, after its prefix.
  for (const FieldDescriptor& field : fields) {
    if (field.Computed) continue;
    if (field.Offset < kRecordPrefixSize ||
        std::uint32_t{field.Offset} + field.StoredSize + 1u > layout.RecordSize) {
      TErrorContext context;
      context.TableName = GetDisplayName();
      context.DatabaseName = GetDatabaseName();
      context.FieldName = field.Name;
      Engine().RaiseDataEngineError(KORVEL_INVALIDFLDTYPE, context);
    }
  }
  const std::uint32_t length = checker.PlaceComputedFields(fields, layout.RecordSize);
  std::vector<TCursorFieldDef> defs;
  defs.reserve(fields.size());
  for (FieldDescriptor& field : fields) {
    TCursorFieldDef def;
    def.Descriptor = std::move(field);
    defs.push_back(std::move(def));
  }
  FreeFieldDefinitions();
  InstallFieldDefinitions(std::move(defs), static_cast<std::uint16_t>(length));
}

void TDataCursor::CompleteFieldDefinitions() {
  TTableDefinitionChecker checker(Engine(), GetDisplayName(), GetDatabaseName());
  std::vector<FieldDescriptor> fields;
  fields.reserve(OwnFieldDefs().size());
  for (const TCursorFieldDef& def : OwnFieldDefs()) fields.push_back(def.Descriptor);
  RecordLayout layout;
  if (const ErrorCode code = ComputeRecordLayout(fields, layout); code != KORVEL_NONE) {
    RaiseTableError(code);
  }
  const std::uint32_t length = checker.PlaceComputedFields(fields, layout.RecordSize);
  const std::string database =
      Cut(GetSession().IsServerClientSession() ? directory_.Name()
                                               : RemoveTrailingBackslash(directory_.Path()),
          kMaxQualifiedNameLength);
  std::vector<TCursorFieldDef>& defs = MutableFieldDefs();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    TCursorFieldDef& def = defs[i];
    def.Descriptor.Offset = fields[i].Offset;
    def.QualifiedName = Cut(tableName_ + "." + def.Descriptor.Name, kMaxQualifiedNameLength);
    def.TableFieldNumber = def.Descriptor.Number;
    def.DatabaseName = database;
  }
  SetRecordSize(static_cast<std::uint16_t>(length));
  if (isOpen_) {
    SizeRecordBuffers();
  }
}

void TDataCursor::SetTableInfo(const TTableDefinition& definition) {
  OpenTable().SetTableInfo(definition);
}

std::string TDataCursor::ReadTableHeader(TableFileHeader& header) {
  if (table_ != nullptr) {
    header = table_->GetDataHeader();
    return FindHeaderPassword(directory_, GetDisplayName(), header);
  }
  return side_->ReadClosedTableHeader(header);
}

std::string TDataCursor::LocalReadTableHeader(TableFileHeader& header) {
  return korvel::ReadTableHeader(directory_, tableName_, header);
}

// ---------------------------------------------------------------------------
// Operations

void TDataCursor::CreateTable(TCreateTableInput& input, bool overwrite,
                              const TLocaleStringList* stopWords, const TTextCharSet& spaceChars,
                              const TTextCharSet& includeChars) {
  CommitBeforeMaintenance();
  RequireExclusive();
  RequireWritable();
  // Refused before any request: a server must not see such a name either.
  CheckTableName(Engine(), tableName_, GetDatabaseName());
  side_->CreateTable(input, overwrite, stopWords, spaceChars, includeChars);
}

void TDataCursor::LocalCreateTable(TCreateTableInput& input, bool overwrite,
                                   const TLocaleStringList* stopWords,
                                   const TTextCharSet& spaceChars,
                                   const TTextCharSet& includeChars) {
  TDataTable& table = CreateTableFiles(directory_, tableName_, input, overwrite);
  // The cursor holds the new table while it writes the full-text
  // parameters, and lets it go on every path.
  table_ = &table;
  std::exception_ptr failure;
  try {
    const TTextIndexParams params = MergeTextIndexParams(stopWords, spaceChars, includeChars);
    textParams_.Replace(params);
    // A temporary table (a query's result) without a full-text index that
    // takes the defaults writes no chain: no chain reads as the defaults.
    if (!Temporary() || !TextParamsImplied(table)) WriteTextIndexParams();
  } catch (...) {
    failure = std::current_exception();
  }
  table_ = nullptr;
  textParams_.Clear();
  try {
    directory_.CloseTable(&table, false, false, false, false);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void TDataCursor::EmptyTable() {
  CommitBeforeMaintenance();
  RequireExclusive();
  RequireWritable();
  side_->EmptyTable();
}

void TDataCursor::LocalEmptyTable() {
  TDataTable& table = OpenTable();
  LoadTextIndexParams();
  {
    TTableLockGuard guard(table);
    // Asked of the chain before the emptying takes it away.
    const bool implied = table.Temporary() && TextParamsImplied(table);
    table.DataFile().EmptyFile();
    table.IndexFile().EmptyFile();
    if (table.GetBlobFieldCount() > 0) table.BlobFile().EmptyFile();
    // The parameters lived in index pages that are gone. A temporary table
    // (a query's result kept for the next execution) without a full-text
    // index that holds the defaults needs none written again: no chain
    // reads as the defaults, so emptying it costs what truncating its
    // files costs.
    if (!implied) {
      textParams_.MarkChanged();
      WriteTextIndexParams();
    }
    // A temporary table's emptied headers stay in memory until its next
    // write-back: nobody else reads its files.
    if (!table.Temporary()) table.FlushBuffers(false, true, false, true, true);
  }
  SaveChangeCounters();
  RebuildRangeAndFilters();
  // Moving to the first record is navigation's; an empty table has none.
  SetPosition(0, 0, true, true);
}

void TDataCursor::DeleteTable() {
  CommitBeforeMaintenance();
  RequireClosed();
  side_->DeleteTable();
}

void TDataCursor::LocalDeleteTable() {
  TableFileHeader header;
  (void)ReadTableHeader(header);
  directory_.DeleteTable(tableName_);
}

void TDataCursor::RenameTable(std::string_view newName) {
  CommitBeforeMaintenance();
  RequireClosed();
  CheckTableName(Engine(), newName, GetDatabaseName());
  side_->RenameTable(newName);
}

void TDataCursor::LocalRenameTable(std::string_view newName) {
  TableFileHeader header;
  (void)ReadTableHeader(header);
  directory_.RenameTable(tableName_, nullptr, false, newName);
}

std::int32_t TDataCursor::OptimizeTable(std::string_view indexName, bool noBackup,
                                        std::uint8_t /*option: for the server only*/) {
  CommitBeforeMaintenance();
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  side_->OptimizeTable(indexName, noBackup);
  return 0;
}

void TDataCursor::LocalOptimizeTable(std::string_view indexName, bool noBackup) {
  // The cursor reads the old table in the chosen index's order while the
  // new one is built beside it; the swap needs the table closed again.
  OpenCursor();
  std::string scratch;
  try {
    if (!indexName.empty() && !table_->IndexNameExists(std::string(indexName))) {
      TErrorContext context;
      context.TableName = GetDisplayName();
      context.DatabaseName = GetDatabaseName();
      context.IndexName = std::string(indexName);
      Engine().RaiseDataEngineError(KORVEL_INVALIDINDEXNAME, context);
    }
    LoadTextIndexParams();
    const TTextIndexParams params = textParams_.Params();
    if (!indexName.empty()) SetIndexName(indexName);
    TCursorRecordCopy loop(*this);
    loop.SetTextIndexParams(params);
    scratch = BuildRebuiltTable(directory_, *table_, loop,
                                [&](TDataDirectory& directory, const std::string& newTable) {
                                  WriteTextParamsTo(directory, newTable, params);
                                });
  } catch (...) {
    try {
      CloseCursor(true);
    } catch (...) {
    }
    throw;
  }
  CloseCursor(true);
  SwapRebuiltTable(directory_, scratch, tableName_, noBackup);
}

void TDataCursor::CopyTable(std::string_view databaseName, std::string_view tableName,
                            bool copyIndexes, std::uint8_t /*option: for the server only*/) {
  CommitBeforeMaintenance();
  CheckTableName(Engine(), tableName, GetDatabaseName());
  // Before any trimming: a name the file layer would cut is refused whole.
  CheckKeepableName(Engine(), databaseName, GetDatabaseName());
  side_->CopyTable(databaseName, tableName, copyIndexes);
}

void TDataCursor::LocalCopyTable(std::string_view databaseName, std::string_view tableName,
                                 bool copyIndexes) {
  // Destination: this database when no name is given, else the place the
  // session's resolver gives the name; replacing a table there needs the
  // right to drop it as well.
  TDataSession& session = GetSession();
  const std::string destination = RemoveTrailingBackslashes(databaseName);
  TDataDirectory* target = &directory_;
  bool opened = false;
  if (!destination.empty() && !IsDatabaseOf(session, directory_, destination)) {
    target = &OpenDatabase(session, destination, rkCreate, 0);
    opened = true;
  } else {
    CheckRight(session, directory_, rkCreate);
  }
  try {
    if (target->TableExists(std::string(tableName), false, false)) CheckRight(session, *target, rkDrop);
  } catch (...) {
    if (opened) session.CloseDirectory(target, true);
    throw;
  }
  std::exception_ptr failure;
  bool locked = false;
  try {
    TDataTable& source = OpenTable();
    BeginReadLock();
    locked = true;
    LoadTextIndexParams();
    const TTextIndexParams params = textParams_.Params();

    std::vector<TCopySourceField> fields;
    fields.reserve(OwnFieldDefs().size());
    for (const TCursorFieldDef& def : OwnFieldDefs())
      fields.push_back({def.Descriptor, def.Virtual});
    IndexDescriptorSet indexes{};
    const std::uint32_t secondary = static_cast<std::uint32_t>(source.GetIndexCount());
    for (std::uint32_t slot = 0; slot <= secondary && slot <= kMaxSecondaryIndexes; ++slot) {
      indexes[slot] = source.GetIndexDescriptor(slot);
    }
    indexes[kFullTextSlot] = source.GetIndexDescriptor(kFullTextSlot);
    const TCopyPlan plan = PlanTableCopy(fields, indexes, secondary, copyIndexes);
    TCursorRecordCopy loop(*this);
    loop.SetTextIndexParams(params);
    CopyTableTo(source, plan, *target, tableName, loop,
                [&](TDataDirectory& directory, const std::string& newTable) {
                  WriteTextParamsTo(directory, newTable, params);
                });
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (locked) EndReadLock();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (opened) GetSession().CloseDirectory(target, false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel
