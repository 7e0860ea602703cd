// INSERT ... VALUES and INSERT ... SELECT, and what the data-change
// statements share (sources, values, the writing of a target column).

#include "sql/dml_executor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "cursor/core/data_cursor.h"
#include "expressions/evaluator.h"
#include "expressions/expression_verifier.h"
#include "foundation/convert.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "sql/run/change_run.h"
#include "sql/column_readers.h"
#include "sql/commit_interval.h"
#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/dml_support.h"
#include "sql/query_statement.h"
#include "sql/result_columns.h"
#include "sql/select_executor.h"
#include "storage/session/data_directory.h"
#include "storage/table/data_table.h"

namespace korvel {

// ---------------------------------------------------------------------------
// Shared

void OpenChangeSources(TDataQuery& query, TSelectRun& run, std::size_t count, bool readOnly) {
  run.Sources.clear();
  for (std::size_t i = 0; i < count && i < query.sourceTables.size(); ++i) {
    TSourceTable& table = *query.sourceTables[i];
    TSelectSource source;
    source.Table = &table;
    // The target's right was checked before the statement ran
    // (TDataQuery::CheckTableRights); opening needs reading.
    source.Directory = HoldDatabase(query, table.DatabaseName, rkRead);
    source.Cursor = std::make_unique<TDataCursor>(*source.Directory.Get());
    source.Cursor->SetTableName(table.TableName);
    source.Cursor->SetExclusive(table.Exclusive);
    // Only the target is written.
    if (i > 0 || readOnly) source.Cursor->SetReadOnly(true);
    source.Cursor->OpenCursor();
    source.Record.assign(source.Cursor->RecordSize(), 0);
    run.Sources.push_back(std::move(source));
  }
}

bool ChangeTablesExist(TDataQuery& query) {
  for (const auto& table : query.sourceTables) {
    TDirectoryHold directory = HoldDatabase(query, table->DatabaseName, rkRead);
    if (!directory.Get()->TableExists(table->TableName, false, false)) return false;
  }
  return true;
}

std::vector<TTargetValue> VerifyTargetValues(TDataQuery& query, const TChangePlan& plan, TSelectRun& run) {
  const std::vector<std::unique_ptr<TUpdateValue>>& parsed = query.change->Values;
  std::vector<TTargetValue> values;
  TExpressionVerifier& verifier = query.Verifier();
  for (std::size_t i = 0; i < plan.Columns.size() && i < parsed.size(); ++i) {
    TTargetValue value;
    value.Field = &plan.Fields[i];
    TExpToken& expression = *parsed[i]->Expression;
    if (expression.Kind == nkConstantValue && expression.Left() == nullptr && expression.Right() == nullptr &&
        expression.ArgumentCount() == 0) {
      value.Value = &expression;
      values.push_back(std::move(value));
      continue;
    }
    value.Owned = CopyExpression(&expression);
    value.Value = value.Owned.get();
    verifier.SetNameResolver(&run, &ResolveSourceColumn, query.FunctionTableBinder());
    verifier.VerifyExpression(*value.Value, false, true);
    values.push_back(std::move(value));
  }
  return values;
}

void TTargetValue::Evaluate(TSelectRun& run) const {
  if (Owned) EvaluateOverSources(*Owned, run);
}

void ReadPlanColumnValue(TExpressionOwner* /*owner*/, void* record, TExpToken& column) {
  auto* cursor = dynamic_cast<TDataCursor*>(column.Owner);
  if (cursor == nullptr) return;
  auto& run = *static_cast<TSelectRun*>(record);
  for (TSelectSource& source : run.Sources) {
    if (source.Cursor.get() != cursor) continue;
    TDataCursor::LoadColumnValueForFilter(cursor, source.Record.data(), column);
    return;
  }
}

void EvaluateOverSources(TExpToken& expression, TSelectRun& run) {
  TDataCursor& first = *run.Sources.front().Cursor;
  EvaluateExpression(expression, &run, &first, &ReadPlanColumnValue,
                     static_cast<std::uint32_t>(first.GetTableLocale()));
}

bool HoldsOverSources(TExpToken& condition, TSelectRun& run) {
  EvaluateOverSources(condition, run);
  return !condition.IsNull && ConditionHolds(condition);
}

namespace {

// Wider than any value of a fixed-width type, in either direction of a
// conversion.
constexpr std::size_t kWidestNative = 64;

std::string ValueText(const TExpToken& value) {
  if (value.DataType == dtString) {
    return std::string(reinterpret_cast<const char*>(value.Value()),
                       strnlen(reinterpret_cast<const char*>(value.Value()),
                               static_cast<std::size_t>(std::max(value.DataSize(), 0))));
  }
  TExpTokenPtr copy = NewExpToken(nkConstantValue, 0, "");
  copy->AssignValue(value);
  return ExpressionToSql(copy.get());
}

void WriteBlobColumn(TDataCursor& target, std::uint8_t* record, const FieldDescriptor& field,
                     const TExpToken& value, bool truncate) {
  (void)target.OpenBlob(field.Number, record, false, false, true, 2);
  if (truncate) target.TruncateBlob(field.Number, record, true, 0);
  std::int32_t count = std::max(value.DataSize(), 0);
  // Texts and memos go without their terminating byte.
  const bool text = value.DataType == dtString || (value.DataType == dtBlob && value.SubType == sbtMemo);
  if (text && count > 0) count -= 1;
  if (count > 0) target.PutBlob(field.Number, record, true, count, value.Value(), 0);
}

}  // namespace

void WriteTargetColumn(TDataQuery& query, TDataCursor& target, std::uint8_t* record,
                       const FieldDescriptor& field, const TExpToken& value,
                       std::string_view statementName) {
  if (value.IsNull) {
    target.SetFieldValue(field.Number, record, false, true, nullptr);
    return;
  }
  if (field.DataType == dtBlob) {
    WriteBlobColumn(target, record, field, value, statementName == "UPDATE");
    return;
  }
  // The widest value (513 bytes) and room for any conversion. Only the
  // bytes past the value that the conversion or the column can read are
  // cleared (clearing all of it was a measurable part of a row's cost):
  // the column's stored width, a string's terminator and the widest
  // native value.
  std::array<std::uint8_t, 1024> buffer;
  const std::size_t size =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(value.DataSize(), 0)), kValueBufferSize);
  std::memcpy(buffer.data(), value.Value(), size);
  const std::size_t read = std::min<std::size_t>(
      buffer.size(), std::max<std::size_t>({static_cast<std::size_t>(field.StoredSize),
                                            static_cast<std::size_t>(field.DeclaredSize) + 1, kWidestNative}));
  if (read > size) std::memset(buffer.data() + size, 0, read - size);
  if (value.DataType != field.DataType || field.DataType == dtString) {
    const std::uint16_t targetSize =
        static_cast<std::uint16_t>(field.DataType == dtString ? field.DeclaredSize + 1 : field.StoredSize);
    if (value.DataType != field.DataType &&
        !ConvertValue(value.DataType, static_cast<std::uint16_t>(size), std::span<std::uint8_t>(buffer),
                      static_cast<std::uint8_t>(field.StoredDecimals), targetSize, field.DataType)) {
      query.RaiseExecError("Internal error: type mismatch between column " + field.Name +
                           " and constant value " + ValueText(value) + " in " +
                           std::string(statementName) + " statement");
    }
    // A text keeps the column's characters.
    if (field.DataType == dtString) buffer[std::min<std::size_t>(field.DeclaredSize, buffer.size() - 1)] = 0;
  }
  target.SetFieldValue(field.Number, record, false, true, buffer.data());
}

TWriteBracket::TWriteBracket(TDataCursor& cursor) : cursor_(cursor) { cursor_.BeginWriteLock(); }

TWriteBracket::~TWriteBracket() {
  try {
    cursor_.EndWriteLock();
  } catch (...) {
    // Unwinding already, or the lock went with the file.
  }
}

// ---------------------------------------------------------------------------
// INSERT

namespace {

void ExecuteInsertValues(TDataQuery& query) {
  std::unique_ptr<TChangeRun> own;
  TChangeRun& change = ChangeRunFor(query, 1, own);
  TSelectRun& run = change.Sources();
  // The verified values are this execution's alone, however it ends.
  struct TValuesScope {
    std::vector<TTargetValue>& Values;
    ~TValuesScope() { Values.clear(); }
  } scope{change.Values};
  change.Values = VerifyTargetValues(query, ChangePlanFor(query, change), run);
  std::vector<TTargetValue>& values = change.Values;
  TDataCursor& target = *run.Sources.front().Cursor;
  std::vector<std::uint8_t> record(target.RecordSize(), 0);
  query.rowsAffected = 0;
  target.InitRecordBuffer(record.data());
  try {
    for (TTargetValue& value : values) {
      value.Evaluate(run);
      WriteTargetColumn(query, target, record.data(), *value.Field, *value.Value, "INSERT");
    }
    target.AppendRecord(record.data(), false, false, false, false, true);
  } catch (...) {
    target.FreeAllBlobs(true);
    throw;
  }
  query.rowsAffected = 1;
}

// The SELECT's rows straight into the target, without a result table in
// between, when nobody watches the progress (whose percentages count the
// rows of a made result) and the SELECT reads another table than the
// target (a walk over the table it appends to could meet its own rows).
class TInsertRowSink final : public ISelectRowSink {
 public:
  explicit TInsertRowSink(TDataQuery& query) : query_(query) {}

  bool Accepts(const TDataQuery& /*block*/, const TSelectRun& run) override {
    const TSelectPlan& plan = run.Plan();
    if (query_.Statement().QueryProgressCallback().Installed()) return false;
    const TDataCursor& source = *run.Sources.front().Cursor;
    if (source.Table() == nullptr) return false;
    for (const TResultColumn& column : plan.Columns) {
      // RecordID and RecordHash, and calculated values stored in forms a
      // result field would change (scaled numbers, bytes, BLOBs), go
      // through the result.
      if (!column.Calculated && column.SourceField < 1) return false;
      if (column.Calculated && (column.DataType == dtBcd || column.DataType == dtBytes ||
                                column.DataType == dtVarBytes || column.DataType == dtBlob)) {
        return false;
      }
    }
    Open();
    return !SameTable(source, *target_);
  }

  void Begin(TSelectRun& run) override {
    TSelectPlan& plan = run.Plan();
    TDataCursor& target = *target_;
    const std::size_t count = plan.Columns.size();
    columns_ = ResolveTargetColumns(query_, target, count);
    if (columns_.size() != count) {
      query_.RaiseExecError("The number of columns must match match the number of values");
    }
    fields_.clear();
    for (const TTargetColumn& column : columns_) fields_.push_back(target.GetFieldDef(column.Field).Descriptor);
    record_.assign(target.RecordSize(), 0);
    // Asked once: the table answers under its lock.
    locale_ = static_cast<std::uint32_t>(run.Sources.front().Cursor->GetTableLocale());
    transaction_.emplace(query_, *targetRun_.Sources.front().Directory.Get(), target);
    bracket_.emplace(target);
  }

  bool Row(TSelectRun& run) override {
    TSelectPlan& plan = run.Plan();
    TSelectSource& source = run.Sources.front();
    if (TDataCursor::GetRecordStatus(source.Record.data()) == 1) return false;
    TDataCursor& target = *target_;
    target.InitRecordBuffer(record_.data());
    for (std::size_t c = 0; c < plan.Columns.size(); ++c) {
      const TExpToken& value = ColumnValue(run, plan.Columns[c], source);
      WriteTargetColumn(query_, target, record_.data(), fields_[c], value, "INSERT");
    }
    target.AppendRecord(record_.data(), false, false, false, false, true);
    transaction_->RowWritten();
    return true;
  }

  // The statement ran through (or was stopped) over the sink's rows.
  void End(bool stopped) {
    bracket_.reset();
    if (stopped) {
      transaction_->Abort();
    } else {
      transaction_->Finish();
    }
  }

  // The target, opened for the rows of a result instead.
  TSelectRun& Target() {
    Open();
    return targetRun_;
  }

 private:
  void Open() {
    if (target_ != nullptr) return;
    OpenChangeSources(query_, targetRun_, 1);
    target_ = targetRun_.Sources.front().Cursor.get();
  }

  static bool SameTable(const TDataCursor& source, const TDataCursor& target) {
    if (source.Table() == target.Table()) return true;
    if (target.Table() == nullptr) return true;
    return CompareNames(source.Table()->DataFile().FileName(), target.Table()->DataFile().FileName()) == 0;
  }

  // The value of one result column over the source's current row: a stored
  // column as read, a calculated one evaluated (a text cut to the column's
  // characters, as a result field keeps it).
  const TExpToken& ColumnValue(const TSelectRun& run, const TResultColumn& column, TSelectSource& source) {
    TDataCursor& cursor = *source.Cursor;
    if (column.Calculated) {
      TExpToken& root = run.Expression(column);
      EvaluateExpression(root, source.Record.data(), &cursor, &ReadSourceColumnValue, locale_);
      if (root.IsNull || root.DataType != dtString) return root;
      const std::size_t chars = static_cast<std::size_t>(std::max(column.Size - 1, 1));
      const std::size_t length = strnlen(reinterpret_cast<const char*>(root.Value()),
                                         std::min(chars, static_cast<std::size_t>(std::max(root.DataSize(), 0))));
      cut_.DataType = dtString;
      cut_.IsNull = false;
      cut_.SetSize(static_cast<std::int32_t>(length + 1));
      std::memcpy(cut_.Value(), root.Value(), length);
      cut_.Value()[length] = 0;
      return cut_;
    }
    ReadStoredField(cursor, source.Record.data(), column.SourceField, value_);
    return value_;
  }

  TDataQuery& query_;
  // The target as a run of no decisions: it is only written.
  TSelectPlan targetPlan_;
  TSelectRun targetRun_{targetPlan_};
  TDataCursor* target_ = nullptr;
  std::vector<TTargetColumn> columns_;
  std::vector<FieldDescriptor> fields_;
  std::vector<std::uint8_t> record_;
  std::uint32_t locale_ = 0;
  std::optional<TImplicitTransaction> transaction_;
  std::optional<TWriteBracket> bracket_;
  TExpToken value_;
  TExpToken cut_;
};

void ExecuteInsertSelect(TDataQuery& query) {
  TDataQuery& select = *query.subQueries.front();
  if (!select.selectPlan || select.selectPlan->Deferred) PrepareSelectBlock(select);
  TInsertRowSink sink(query);
  if (ExecuteSelectBlock(select, &sink)) {
    sink.End(select.selectRun->Stopped);
    return;
  }
  // Stopped while its rows were made: nothing is inserted.
  if (select.selectRun->Stopped) {
    query.rowsAffected = 0;
    return;
  }
  TDataCursor& source = *select.selectRun->ResultCursor();
  TSelectRun& run = sink.Target();
  TSelectSource& targetSource = run.Sources.front();
  TDataCursor& target = *targetSource.Cursor;
  const std::size_t sourceColumns = select.selectPlan->Columns.size();
  const std::vector<TTargetColumn> columns = ResolveTargetColumns(query, target, sourceColumns);
  if (columns.size() != sourceColumns) {
    query.RaiseExecError("The number of columns must match match the number of values");
  }
  std::vector<FieldDescriptor> fields;
  for (const TTargetColumn& column : columns) fields.push_back(target.GetFieldDef(column.Field).Descriptor);

  std::vector<std::uint8_t> row(source.RecordSize(), 0);
  std::vector<std::uint8_t> record(target.RecordSize(), 0);
  TImplicitTransaction transaction(query, *targetSource.Directory.Get(), target);
  TRowProgress progress(query, source.VisibleRecordCount());
  TExpToken value;
  std::int32_t index = 0;
  source.SetToBegin();
  TWriteBracket bracket(target);
  while (!progress.Stopped() && source.GetNextRecord(row.data()) == KORVEL_NONE) {
    (void)progress.Row(++index);
    if (TDataCursor::GetRecordStatus(row.data()) == 1) continue;
    target.InitRecordBuffer(record.data());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      ReadStoredField(source, row.data(), static_cast<std::int16_t>(c + 1), value);
      WriteTargetColumn(query, target, record.data(), fields[c], value, "INSERT");
    }
    target.AppendRecord(record.data(), false, false, false, false, true);
    transaction.RowWritten();
  }
  if (progress.Stopped()) {
    transaction.Abort();
    return;
  }
  transaction.Finish();
  progress.Done();
}

}  // namespace

void ExecuteInsert(TDataQuery& root) {
  if (root.subQueries.empty()) {
    ExecuteInsertValues(root);
  } else {
    ExecuteInsertSelect(root);
  }
}

}  // namespace korvel
