// The plain generator of a canned SELECT result, with TOP.

#include "sql/run/select_generators.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "expressions/evaluator.h"
#include "expressions/prepare.h"
#include "foundation/native_value.h"
#include "sql/column_readers.h"
#include "sql/data_query.h"
#include "sql/dml_support.h"
#include "sql/join_plan.h"
#include "sql/run/result_row_writer.h"
#include "sql/select_key_set.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"

namespace korvel {

namespace {

// Every unique index of a result ends in the row's new RecordID: a result
// row can never repeat a key, so appends skip the look-up that checks it.
constexpr bool kKeysAreUnique = true;

// Room for the widest stored value (a 512-character string and its
// terminator, or 512 bytes) and the widest value form of a short field.
constexpr std::size_t kValueRoom = 1024;

// A value read through the source cursor, ready to be written through the
// result cursor (same type on both sides).
void CopyPlainColumn(TDataCursor& source, const std::uint8_t* sourceRow, TDataCursor& result,
                     std::uint8_t* row, const TResultColumn& column) {
  if (column.SourceField == kRecordIdFieldNumber) {
    const std::int32_t id = TDataCursor::GetRecordID(sourceRow);
    result.SetFieldValue(column.Number, row, false, true, &id);
    return;
  }
  if (column.SourceField == kRecordHashFieldNumber) {
    const TDigest hash = TDataCursor::GetRecordHash(sourceRow);
    result.SetFieldValue(column.Number, row, false, true, hash.data());
    return;
  }
  const FieldDescriptor& field = source.OwnFieldDef(column.SourceField).Descriptor;
  const std::size_t size = static_cast<std::size_t>(std::max<std::int32_t>(field.StoredSize, 8)) + 1;
  if (size > kValueRoom) throw std::logic_error("result value wider than its room");
  std::array<std::uint8_t, kValueRoom> value;
  std::memset(value.data(), 0, size);
  bool isNull = false;
  source.GetOwnFieldValue(column.SourceField, sourceRow, isNull, value.data());
  result.SetFieldValue(column.Number, row, false, true, isNull ? nullptr : value.data());
}

void WriteCalculatedColumn(TDataCursor& result, std::uint8_t* row, const TResultColumn& column,
                           const TExpToken& root) {
  if (root.IsNull) {
    result.SetFieldValue(column.Number, row, false, true, nullptr);
    return;
  }
  const FieldDescriptor& field = result.GetFieldDef(column.Number).Descriptor;
  if (field.DataType == dtString) {
    // At most the column's characters; longer texts are cut.
    const std::size_t length =
        strnlen(reinterpret_cast<const char*>(root.Value()),
                std::min<std::size_t>(static_cast<std::size_t>(root.DataSize()), field.DeclaredSize));
    std::string text(reinterpret_cast<const char*>(root.Value()), length);
    result.SetFieldValue(column.Number, row, false, true, text.c_str());
    return;
  }
  std::vector<std::uint8_t> value(static_cast<std::size_t>(field.StoredSize) + 8, 0);
  std::memcpy(value.data(), root.Value(),
              std::min<std::size_t>(value.size(), static_cast<std::size_t>(std::max(root.DataSize(), 0))));
  result.SetFieldValue(column.Number, row, false, true, value.data());
}


// Keeps the first n rows of the result's ORDER BY index: the row goes in,
// and when that makes n + 1 rows the last one in index order goes out
// (equal keys keep the earlier row: the index ends in RecordID).
void InsertTopRow(TDataCursor& result, std::uint8_t* row, std::int32_t top,
                  std::vector<std::uint8_t>& scratch) {
  result.AppendRecord(row, false, false, false, kKeysAreUnique, true);
  if (result.VisibleRecordCount() <= top) return;
  result.SetToEnd();
  if (result.GetPriorRecord(scratch.data()) == KORVEL_NONE) result.DeleteRecord(scratch.data(), false);
}

}  // namespace

void BuildResultRow(TDataQuery& query, TSelectRun& run, std::uint8_t* row) {
  TSelectPlan& plan = run.Plan();
  TDataCursor& result = *run.ResultTable;
  // Zeroed first: the row's hash covers every byte, padding included.
  std::memset(row, 0, result.RecordSize());
  result.InitRecordBuffer(row);
  for (const TResultColumn& column : plan.Columns) {
    // Aggregates get their values when their group is finished.
    if (column.Aggregate != TAggregateKind::kNone || column.HasAggregates) continue;
    BuildResultColumn(query, run, row, column);
  }
}

TBlobColumnValue TakeBlobValue(std::int32_t number, const TExpToken& node) {
  TBlobColumnValue value;
  value.Number = number;
  value.IsNull = node.IsNull;
  if (node.IsNull) return value;
  std::int32_t count = std::max(node.DataSize(), 0);
  const bool text = node.DataType == dtString || (node.DataType == dtBlob && node.SubType == sbtMemo);
  if (text && count > 0) --count;
  value.Bytes.assign(node.Value(), node.Value() + count);
  return value;
}

TBlobColumnValue ReadBlobColumn(TSelectRun& run, const TResultColumn& column) {
  TSelectSource* source = &run.Sources.front();
  if (run.Join && !column.Calculated) {
    source = &run.Sources[run.Join->ColumnSource[static_cast<std::size_t>(column.Number - 1)]];
  }
  if (column.Calculated) {
    TExpToken& expression = run.Expression(column);
    if (run.Join) {
      EvaluateOverSources(expression, run);
    } else {
      EvaluateExpression(expression, source->Record.data(), source->Cursor.get(),
                         &ReadSourceColumnValue, static_cast<std::uint32_t>(source->Cursor->GetTableLocale()));
    }
    return TakeBlobValue(column.Number, expression);
  }
  // The cursor's own reader opens, reads and frees the source's BLOB.
  TExpToken node;
  ReadStoredField(*source->Cursor, source->Record.data(), column.SourceField, node);
  return TakeBlobValue(column.Number, node);
}

TBlobColumnValue ReadStoredBlob(TDataCursor& cursor, std::uint8_t* record, std::int32_t number) {
  TExpToken node;
  ReadStoredField(cursor, record, static_cast<std::int16_t>(number), node);
  return TakeBlobValue(number, node);
}

void WriteBlobColumn(TDataCursor& result, std::uint8_t* row, const TBlobColumnValue& value) {
  result.SetFieldValue(value.Number, row, false, true, nullptr);
  if (value.IsNull || value.Bytes.empty()) return;
  (void)result.OpenBlob(value.Number, row, false, true, false, TDataCursor::kBlobModeWrite);
  result.PutBlob(value.Number, row, false, static_cast<std::int32_t>(value.Bytes.size()), value.Bytes.data(), 0);
}

void BuildResultColumn(TDataQuery& /*query*/, TSelectRun& run, std::uint8_t* row,
                       const TResultColumn& column) {
  TDataCursor& result = *run.ResultTable;
  if (column.DataType == dtBlob) {
    WriteBlobColumn(result, row, ReadBlobColumn(run, column));
    return;
  }
  if (run.Join) {
    // Several sources: a plain column reads its own table's row, an
    // expression every table's.
    if (!column.Calculated) {
      TSelectSource& own = run.Sources[run.Join->ColumnSource[static_cast<std::size_t>(column.Number - 1)]];
      CopyPlainColumn(*own.Cursor, own.Record.data(), result, row, column);
    } else {
      TExpToken& expression = run.Expression(column);
      EvaluateOverSources(expression, run);
      WriteCalculatedColumn(result, row, column, expression);
    }
    return;
  }
  TSelectSource& source = run.Sources.front();
  if (!column.Calculated) {
    CopyPlainColumn(*source.Cursor, source.Record.data(), result, row, column);
    return;
  }
  const auto locale = static_cast<std::uint32_t>(source.Cursor->GetTableLocale());
  TExpToken& expression = run.Expression(column);
  EvaluateExpression(expression, source.Record.data(), source.Cursor.get(), &ReadSourceColumnValue, locale);
  WriteCalculatedColumn(result, row, column, expression);
}

bool RowLimitReached(const TDataQuery& query, const TSelectRun& run, std::int32_t written) {
  const TSelectPlan& plan = run.Plan();
  if (query.maxRowCount >= 0 && written >= query.maxRowCount) return true;
  // DISTINCT counts only the rows it kept, so its n-th row ends it too.
  const bool topStops = query.top >= 0 && query.setOperationBlocks.empty() && !query.hasHaving &&
                        !query.hasGroupBy && (plan.Order.empty() || plan.OrderByIndex);
  return topStops && written >= query.top;
}

namespace {

// The walk over the combinations of several sources' rows.
template <class Write>
bool WalkJoinRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition,
                  std::vector<std::uint8_t>& row, const Write& write) {
  TJoinWalker walker(run);
  // A condition of constants is the same for every row.
  if (scanCondition != nullptr && !ContainsFieldReference(scanCondition)) {
    if (!HoldsOverSources(*scanCondition, run)) return true;
    scanCondition = nullptr;
  }
  TScanProgress progress(query, run.Sources[run.Join->Driver].Cursor->VisibleRecordCount());
  bool stop = false;
  std::int32_t written = 0;
  std::int32_t counted = 0;
  for (bool more = walker.First(); more && !stop; more = walker.Next()) {
    for (; counted < walker.DriverRows() && !stop; ++counted) progress.Count(stop);
    if (scanCondition != nullptr && !HoldsOverSources(*scanCondition, run)) continue;
    if (RowLimitReached(query, run, written)) break;
    // Without a row buffer the rows go to `write` as the sources stand.
    if (!row.empty()) BuildResultRow(query, run, row.data());
    if (write()) ++written;
  }
  if (!stop) query.DoQueryProgress(100, stop);
  return !stop;
}

// The walk both generators share: each source row that passes the scan
// condition is built into `row` and handed to `write`, which answers
// whether it wrote the row. Stops at the row limit or when the progress
// callback asks.
template <class Write>
bool WalkSourceRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition,
                    std::vector<std::uint8_t>& row, const Write& write) {
  TSelectPlan& plan = run.Plan();
  if (run.Join) return WalkJoinRows(query, run, scanCondition, row, write);
  TSelectSource& source = run.Sources.front();
  TDataCursor& cursor = *source.Cursor;
  const auto locale = static_cast<std::uint32_t>(cursor.GetTableLocale());
  source.Record.assign(cursor.RecordSize(), 0);
  // A condition of constants is the same for every row.
  if (scanCondition != nullptr && !ContainsFieldReference(scanCondition)) {
    if (!SourceRowHolds(*scanCondition, source, locale)) return true;
    scanCondition = nullptr;
  }
  if (plan.OrderByIndex) cursor.SetIndexNumber(plan.OrderIndexSlot);
  TScanProgress progress(query, cursor.VisibleRecordCount());
  bool stop = false;
  std::int32_t written = 0;
  std::optional<TKeySetReader> keys;
  if (source.KeySet) {
    keys.emplace(cursor, *source.KeySet);
  } else {
    cursor.SetToBegin();
  }
  const auto next = [&] {
    return keys ? keys->Next(source.Record.data()) : cursor.GetNextRecord(source.Record.data()) == KORVEL_NONE;
  };
  while (!stop && next()) {
    progress.Count(stop);
    if (scanCondition != nullptr && !SourceRowHolds(*scanCondition, source, locale)) continue;
    if (RowLimitReached(query, run, written)) break;
    // Without a row buffer the rows go to `write` as the sources stand.
    if (!row.empty()) BuildResultRow(query, run, row.data());
    if (write()) ++written;
  }
  if (!stop) query.DoQueryProgress(100, stop);
  return !stop;
}

// TOP n kept through the result's primary index: everything but a TOP that
// the walk itself ends (no reordering after it).
bool KeepsTopByIndex(const TDataQuery& query, const TSelectRun& run) {
  const TSelectPlan& plan = run.Plan();
  return query.top >= 0 && query.setOperationBlocks.empty() && !plan.OrderByIndex;
}

}  // namespace

TCreateTableInput IdentityResultDefinition(const TDataQuery& query) {
  TCreateTableInput input;
  input.LocaleId = static_cast<std::uint32_t>(query.localeGiven ? query.localeId : 0);
  input.BlobBlockSize = query.blobBlockSizeGiven ? query.blobBlockSize : 512;
  FieldDescriptor field;
  field.Number = 1;
  field.Name = "Identity";
  field.DataType = dtInteger;
  input.Fields.push_back(std::move(field));
  IndexDescriptor& primary = input.Indexes[0];
  primary.Unique = true;
  primary.Compression = kPackFull;
  primary.FieldNumbers[0] = kRecordIdFieldNumber;
  primary.KeyFieldCount = 1;
  return input;
}

void GenerateIdentityRow(TDataQuery& query, TSelectRun& run) {
  TDataCursor& result = *run.ResultTable;
  std::vector<std::uint8_t> row(result.RecordSize(), 0);
  result.InitRecordBuffer(row.data());
  const std::int32_t value = query.Directory().Session().LastAutoIncValue();
  result.SetFieldValue(1, row.data(), false, true, &value);
  result.AppendRecord(row.data(), false, false, false, kKeysAreUnique, true);
}

bool GeneratePlainRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition) {
  TDataCursor& result = *run.ResultTable;
  std::vector<std::uint8_t> row(result.RecordSize(), 0);
  std::vector<std::uint8_t> scratch(result.RecordSize(), 0);
  const bool topByIndex = KeepsTopByIndex(query, run);
  if (!topByIndex && TResultRowWriter::Suits(result, run.ResultTemporary)) {
    // A new table of ours alone: rows sorted in memory, stored in key
    // order, the index built once.
    TResultRowWriter writer(result);
    const bool done = WalkSourceRows(query, run, scanCondition, row, [&] {
      writer.Add(row.data());
      return true;
    });
    writer.Finish();
    return done;
  }
  return WalkSourceRows(query, run, scanCondition, row, [&] {
    if (topByIndex) {
      InsertTopRow(result, row.data(), query.top, scratch);
    } else {
      result.AppendRecord(row.data(), false, false, false, kKeysAreUnique, true);
    }
    return true;
  });
}

bool WalkPlainRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition,
                   const std::function<bool()>& write) {
  std::vector<std::uint8_t> none;
  return WalkSourceRows(query, run, scanCondition, none, write);
}

// Bytes of distinct rows kept in memory to drop repeats early.
constexpr std::size_t kDistinctSetBudget = std::size_t{32} << 20;

bool GenerateDistinctRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition) {
  TDataCursor& result = *run.ResultTable;
  std::vector<std::uint8_t> row(result.RecordSize(), 0);
  std::vector<std::uint8_t> scratch(result.RecordSize(), 0);
  const bool topByIndex = KeepsTopByIndex(query, run);
  const std::uint8_t distinctSlot = result.IndexSlot();
  // The bytes of rows already stored: a row met again byte for byte is
  // dropped without hashing it or searching the result's index. The set
  // only short-cuts; past its budget the index alone decides. TOP by index
  // deletes stored rows, so it keeps no set.
  std::unordered_set<std::string> stored;
  std::size_t storedBytes = 0;
  const bool keepSet = !topByIndex;
  std::string bytes;
  return WalkSourceRows(query, run, scanCondition, row, [&] {
    if (keepSet) {
      bytes.assign(reinterpret_cast<const char*>(row.data()), row.size());
      if (stored.contains(bytes)) return false;
    }
    // The cursor's own hash of the row, over its zeroed padding.
    TDataCursor::SetRecordHash(row.data(), result.ComputeRecordHash(row.data()));
    if (result.FindRecordByKey(row.data(), scratch.data())) return false;
    if (keepSet && storedBytes + bytes.size() <= kDistinctSetBudget) {
      storedBytes += bytes.size();
      stored.insert(bytes);
    }
    if (topByIndex) {
      result.SetIndexNumber(0);
      InsertTopRow(result, row.data(), query.top, scratch);
      result.SetIndexNumber(distinctSlot);
    } else {
      result.AppendRecord(row.data(), false, false, false, kKeysAreUnique, true);
    }
    return true;
  });
}

bool SourceRowHolds(TExpToken& condition, TSelectSource& source, std::uint32_t locale) {
  EvaluateExpression(condition, source.Record.data(), source.Cursor.get(), &ReadSourceColumnValue,
                     locale);
  return !condition.IsNull && ConditionHolds(condition);
}

TScanProgress::TScanProgress(TDataQuery& query, std::int32_t total)
    : query_(query), total_(std::max(total, 1)), step_(std::max<std::int32_t>(query.ProgressStep(), 1)) {}

void TScanProgress::Count(bool& stop) {
  ++seen_;
  const auto percent = static_cast<std::int32_t>(std::int64_t{seen_} * 100 / total_);
  if (percent - reported_ >= step_ && percent < 100) {
    reported_ = percent;
    query_.DoQueryProgress(percent, stop);
  }
}

}  // namespace korvel
