/*
 * Carries a parsed statement from the parser's block to the code that runs it. DdlStatementOf
 * copies the block into a TDdlStatement, turning pairs of value and flag into optionals.
 * PrepareQuery builds one to check it; ExecuteQuery builds another, settles which database
 * directory to work in and hands both to a TDdlDispatch, whose plan lines, row count and time go
 * back into the query. The executor keeps no state between calls, so one static object serves
 * every kind in its range.
 */
#include "sql/ddl_query_executor.h"

#include <cstddef>
#include <utility>

#include "sql/data_query.h"
#include "sql/ddl_builder.h"
#include "sql/ddl_dispatch.h"
#include "sql/run/directory_hold.h"

namespace korvel {
namespace {

TTextPlace PlaceOf(const TExpTokenPtr& token) {
  return token ? TTextPlace{token->Line, token->Column} : TTextPlace{};
}

// Keeps a written zero or empty value apart from a clause that was not written: COMPRESS 0 becomes
// an optional holding 0, no COMPRESS becomes nullopt.
template <class T>
std::optional<T> Given(bool given, const T& value) {
  return given ? std::optional<T>(value) : std::nullopt;
}

TTextCharSet CharSetOf(const std::bitset<256>& bits) {
  TTextCharSet set{};
  for (std::size_t c = 0; c < bits.size(); ++c) {
    // Eight characters share a byte, the lowest code in the lowest bit. For A, code 65, c >> 3 is
    // 8 and c & 7 is 1, so byte 8 gets the value 2 added.
    if (bits[c]) set[c >> 3] = static_cast<std::uint8_t>(set[c >> 3] | (1u << (c & 7)));
  }
  return set;
}

TDdlColumn ColumnOf(const TCreateField& field) {
  TDdlColumn column;
  column.FieldName = field.FieldName;
  column.NewFieldName = field.NewFieldName;
  column.TypeGiven = field.DataType != 0;
  column.DataType = field.DataType;
  column.SubType = field.SubType;
  column.Size = field.Size;
  column.Scale = field.Scale;
  column.Description = Given(field.DescriptionGiven, field.Description);
  column.Required = field.Required;
  column.NullabilityGiven = field.NullabilityGiven;
  column.CharCase = Given(field.CharCaseGiven, field.CharCase);
  column.Compression = Given(field.CompressionGiven, field.Compression);
  column.MinValue = Given(field.MinValueGiven, field.MinValue);
  column.MaxValue = Given(field.MaxValueGiven, field.MaxValue);
  column.DefaultValue = Given(field.DefaultValueGiven, field.DefaultValue);
  column.IsAdd = field.IsAdd;
  column.IsRedefine = field.IsRedefine;
  column.IsDrop = field.IsDrop;
  if (field.Position != 0) column.Position = field.Position;
  column.IfExists = field.IfExists;
  column.IfNotExists = field.IfNotExists;
  column.DefinitionText = field.DefinitionText;
  column.Place = PlaceOf(field.NameToken);
  return column;
}

TDdlIndex IndexOf(const TCreateIndex& index) {
  TDdlIndex out;
  out.IndexName = index.IndexName;
  for (const auto& field : index.Fields) {
    out.Fields.push_back({field->FieldName, field->Descending, PlaceOf(field->Token)});
  }
  out.Unique = index.Unique;
  out.NoCase = index.NoCase;
  out.Compression = index.Compression;
  out.IsAdd = index.IsAdd;
  out.IsRedefine = index.IsRedefine;
  out.IsDrop = index.IsDrop;
  out.Place = {index.Line, index.Column};
  return out;
}

// The callbacks hold a reference to root, so they must not outlive it. DataLost passes its two
// bool references straight on, so what the handler writes there reaches the code that asked.
TDdlCallbacks CallbacksOf(const TDataQuery& root) {
  TDdlCallbacks callbacks;
  callbacks.TableProgress = [&root](std::int32_t percent) { root.DoTableProgress(percent); };
  callbacks.MaintenanceProgress = [&root](const std::string& step, std::int32_t percent) {
    root.DoMaintenanceProgress(step, percent);
  };
  callbacks.DataLost = [&root](std::int32_t cause, const std::string& context, bool& continueOn,
                               bool& stopAsking) {
    root.DoDataLost(static_cast<std::uint8_t>(cause), context, continueOn, stopAsking);
  };
  callbacks.LogMessage = [&root](const std::string& text) { root.DoLogMessage(text); };
  return callbacks;
}

}  // namespace

// The block is only read and its values are copied, so a statement can be built from it again for
// each execution, and changes to the result, such as the table name in ExecuteQuery, do not reach
// the block.
TDdlStatement DdlStatementOf(const TDataQuery& block) {
  TDdlStatement s;
  s.Kind = block.kind;
  s.StatementText = block.statementText;
  s.TargetTableName = block.targetTableName;
  s.NewTableName = block.newTableName;
  s.IndexName = block.indexName;
  s.FileName = block.fileName;
  s.Exclusive = block.exclusive;
  s.IfExists = block.ifExists;
  s.IfNotExists = block.ifNotExists;
  s.NoBackup = block.noBackup;
  s.ForceIndexRebuild = block.forceIndexRebuild;
  for (const auto& field : block.createFields) s.Columns.push_back(ColumnOf(*field));
  for (const auto& index : block.createIndexes) s.Indexes.push_back(IndexOf(*index));
  if (block.textIndex) s.TextIndex = IndexOf(*block.textIndex);
  if (block.stopWordsGiven) s.StopWords = block.stopWords;
  if (block.spaceCharsGiven) s.SpaceChars = CharSetOf(block.spaceChars);
  if (block.includeCharsGiven) s.IncludeChars = CharSetOf(block.includeChars);
  TDdlTableOptions& t = s.Table;
  t.LocaleId = Given(block.localeGiven, block.localeId);
  t.IndexPageSize = Given(block.indexPageSizeGiven, block.indexPageSize);
  t.BlobBlockSize = Given(block.blobBlockSizeGiven, block.blobBlockSize);
  t.Description = Given(block.descriptionGiven, block.description);
  // A clause that left encrypted false gives nullopt, the same as no clause.
  if (block.encryptionGiven && block.encrypted) t.EncryptionPassword = block.encryptionPassword;
  t.UserMajorVersion = Given(block.majorVersionGiven, block.userMajorVersion);
  t.UserMinorVersion = Given(block.minorVersionGiven, block.userMinorVersion);
  // LAST AUTOINC is the only clause that sets the flag while parsing.
  if (block.hasChanges) t.LastAutoInc = block.lastAutoInc;
  s.Text.Delimiter = block.delimiter;
  s.Text.WithHeaders = block.withHeaders;
  s.Text.Columns = block.columns;
  s.Text.DateFormat = block.dateFormat;
  s.Text.TimeFormat = block.timeFormat;
  s.Text.DecimalSeparator = block.decimalSeparator;
  if (block.transactionTables) s.TransactionTables = *block.transactionTables;
  s.CommitFlush = block.commitFlush;
  return s;
}

void TDdlQueryExecutor::PrepareQuery(TDataQuery& root) {
  // What needs no table is checked now: a CREATE TABLE's definitions. The
  // rest reads the table, which may not exist yet when the text is
  // prepared (a script creates it first), and is prepared when it runs.
  const TDdlStatement statement = DdlStatementOf(root);
  statement.CheckInvariants();
  // The result is dropped because only the checks made on the way matter here; ExecuteQuery starts
  // from a new statement.
  if (statement.Kind == SqlStatementKind::kCreateTable) (void)PrepareCreateTable(statement);
}

void TDdlQueryExecutor::ExecuteQuery(TDataQuery& root) {
  TDdlStatement statement = DdlStatementOf(root);
  const int right = StatementKindRight(root.kind);
  // This hold on the query's own directory is kept when the kind has no right to check or no table
  // is named; otherwise the one from HoldDatabase replaces it. It is declared before dispatch,
  // which works on the directory it holds, and so is released after it.
  TDirectoryHold directory(root.Directory(), false);
  if (right >= 0 && !root.targetTableName.empty()) {
    // The table the statement names lives where the session's resolver
    // places its database, with the kind's right checked there.
    TSourceTable target(root);
    target.SetTableName(root.targetTableName);
    directory = HoldDatabase(root, target.DatabaseName, static_cast<std::uint32_t>(right));
    statement.TargetTableName = target.TableName;
  }
  TDdlDispatch dispatch(*directory.Get(), std::move(statement));
  dispatch.SetGeneratePlan(root.GeneratePlan());
  // The count goes in before the run and comes back after it, so the dispatcher starts from the
  // query's current value. After an exception neither the count nor the time is copied back.
  dispatch.SetRowsAffected(root.rowsAffected);
  try {
    dispatch.Execute(CallbacksOf(root));
  } catch (...) {
    // The head written before the failure stays in the plan.
    for (const std::string& line : dispatch.Plan()) root.AddPlanLine(line);
    throw;
  }
  for (const std::string& line : dispatch.Plan()) root.AddPlanLine(line);
  root.rowsAffected = dispatch.RowsAffected();
  root.executionTime = dispatch.ExecutionTime();
}

void TDdlQueryExecutor::SaveResultTable(TDataQuery& root, const std::string& /*databaseName*/,
                                        const std::string& /*tableName*/) {
  root.RaiseExecError("There is no result set to save");
}

// The pointer is to a static object, so callers must not delete it. Both ends of the range are
// included: kinds 5 and 20 get the executor, 4 and 21 get nullptr.
IQueryExecutor* FindDdlQueryExecutor(SqlStatementKind kind) {
  static TDdlQueryExecutor executor;
  const auto k = static_cast<std::uint8_t>(kind);
  return k >= kFirstDdlKind && k <= kLastDdlKind ? &executor : nullptr;
}

}  // namespace korvel
