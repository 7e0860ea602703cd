// Result design of a SELECT: the live-result test, the ORDER BY index of
// the source, and the canned result table.

#include "sql/result_table.h"

#include <algorithm>

#include "cursor/core/data_cursor.h"
#include "cursor/tables/table_names.h"
#include "cursor/filters/filter_state.h"
#include "expressions/expression_verifier.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "sql/data_query.h"
#include "sql/grouping.h"
#include "sql/join_plan.h"
#include "sql/run/select_generators.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {

namespace {

constexpr std::uint32_t kRecordIdKeyBytes = 5;

}  // namespace

namespace {

// The first slot of the source's indexes whose leading key fields are the
// ORDER BY columns in their directions (and case rule); -1 when none or
// when an item is not a plain column of that source.
std::int32_t OrderIndexOf(TDataQuery& query, TSelectRun& run, std::size_t source) {
  TSelectPlan& plan = run.Plan();
  IndexDescriptor wanted;
  wanted.CaseInsensitive = query.orderByNoCase;
  const TSourceTable* table = run.Sources[source].Table;
  for (std::size_t i = 0; i < plan.Order.size(); ++i) {
    const TResultColumn& column = plan.Columns[static_cast<std::size_t>(plan.Order[i].Column - 1)];
    if (column.Calculated) {
      plan.OrderOnCalculated = true;
      return -1;
    }
    if (i >= kMaxKeyFields) return -1;
    // Over several tables an item of another table is not in this index.
    if (run.Sources.size() > 1 &&
        (table == nullptr || CompareNames(table->Alias, column.TableAlias) != 0)) {
      return -1;
    }
    wanted.FieldNumbers[i] = column.SourceField;
    wanted.FieldDescending[i] = plan.Order[i].Descending ? 1 : 0;
    wanted.Descending = wanted.Descending || plan.Order[i].Descending;
    wanted.KeyFieldCount = static_cast<std::uint8_t>(i + 1);
  }
  if (!query.setOperationBlocks.empty()) return -1;
  const TDataCursor& cursor = *run.Sources[source].Cursor;
  const std::int32_t secondary = cursor.GetSecondaryIndexCount();
  for (std::int32_t slot = 0; slot <= secondary && slot < static_cast<std::int32_t>(kFullTextSlot);
       ++slot) {
    const IndexDescriptor& index = cursor.GetIndexDef(static_cast<std::uint32_t>(slot));
    if (!cursor.IndexDefinitionsMatch(wanted, index, false, true)) continue;
    // The directions must agree key field by key field.
    bool sameOrder = true;
    for (std::size_t i = 0; i < wanted.KeyFieldCount; ++i) {
      sameOrder = sameOrder && wanted.FieldDescending[i] == index.FieldDescending[i];
    }
    if (sameOrder) return slot;
  }
  return -1;
}

}  // namespace

void FindOrderByIndex(TDataQuery& query, TSelectRun& run) {
  TSelectPlan& plan = run.Plan();
  plan.OrderByIndex = false;
  plan.OrderIndexSlot = 0;
  plan.OrderOnCalculated = false;
  if (plan.Order.empty() || run.Sources.size() != 1) return;
  const std::int32_t slot = OrderIndexOf(query, run, 0);
  if (slot < 0) return;
  plan.OrderByIndex = true;
  plan.OrderIndexSlot = static_cast<std::uint8_t>(slot);
}

bool DriverServesOrderBy(TDataQuery& query, TSelectRun& run, std::size_t driver) {
  TSelectPlan& plan = run.Plan();
  if (plan.Order.empty() || plan.Grouping != nullptr || driver >= run.Sources.size()) return false;
  const bool calculated = plan.OrderOnCalculated;
  const bool served = OrderIndexOf(query, run, driver) >= 0;
  plan.OrderOnCalculated = calculated;
  return served;
}

bool IsLiveResultPossible(const TDataQuery& query, const TSelectRun& run) {
  const TSelectPlan& plan = run.Plan();
  if (!query.requestLive || !query.targetTableName.empty() || query.distinct) return false;
  if (run.Sources.size() != 1 || query.hasGroupBy || query.hasHaving) return false;
  if (query.hasOrderBy && (!plan.OrderByIndex || plan.OrderOnCalculated)) return false;
  if (query.top >= 0 || !query.setOperationBlocks.empty() || !query.subQueries.empty()) {
    return false;
  }
  if (query.role != QueryRole::kStatement || query.parent != nullptr) return false;
  // The cursor shows the result columns as a user field list over the
  // table's fields: plain stored columns only; a list other than the
  // table's own needs a table whose fields such a list can show (no BLOB
  // or computed field).
  const TDataCursor& cursor = *run.Sources.front().Cursor;
  if (plan.Columns.size() > kMaxCursorFields) return false;
  const bool plain =
      std::all_of(plan.Columns.begin(), plan.Columns.end(), [](const TResultColumn& column) {
        return !column.Calculated && column.SourceField >= 1;
      });
  if (!plain) return false;
  return LiveFieldList(run).empty() ||
         (cursor.GetBlobFieldCount() == 0 && !cursor.HasComputedFields());
}

std::vector<TUserField> LiveFieldList(const TSelectRun& run) {
  const TSelectPlan& plan = run.Plan();
  const TDataCursor& cursor = *run.Sources.front().Cursor;
  const std::vector<TCursorFieldDef>& own = cursor.OwnFieldDefs();
  std::vector<TUserField> fields;
  bool same = plan.Columns.size() == own.size();
  for (std::size_t i = 0; i < plan.Columns.size(); ++i) {
    const TResultColumn& column = plan.Columns[i];
    TUserField field;
    field.OwnField = column.SourceField;
    field.Name = column.Name.substr(0, kFieldNameLength);
    same = same && field.OwnField == static_cast<std::int16_t>(i + 1) &&
           field.Name == own[i].Descriptor.Name;
    fields.push_back(std::move(field));
  }
  // The table's own list needs no list over it.
  if (same) fields.clear();
  return fields;
}

TCreateTableInput BuildResultDefinition(TDataQuery& query, const TSelectRun& run) {
  const TSelectPlan& plan = run.Plan();
  if (plan.Identity) return IdentityResultDefinition(query);
  TCreateTableInput input;
  TDataCursor& source = *run.Sources.front().Cursor;
  input.LocaleId = static_cast<std::uint32_t>(query.localeGiven ? query.localeId
                                                                 : source.GetTableLocale());
  input.BlobBlockSize = query.blobBlockSizeGiven ? query.blobBlockSize : 512;
  input.Encrypted = query.encryptionGiven && query.encrypted;
  if (input.Encrypted) input.Password = query.encryptionPassword;
  for (const TResultColumn& column : plan.Columns) {
    // Copied BLOBs keep their source's block size or a larger one.
    // (A join's columns know their table once the join is built.)
    if (column.Calculated || column.DataType != dtBlob) continue;
    if (!run.Join && run.Sources.size() != 1) continue;
    const std::size_t from =
        run.Join ? run.Join->ColumnSource[static_cast<std::size_t>(column.Number - 1)] : 0;
    input.BlobBlockSize = std::max(input.BlobBlockSize, run.Sources[from].Cursor->GetBlobBlockSize());
  }
  for (const TResultColumn& column : plan.Columns) {
    FieldDescriptor field;
    if (!column.Calculated) {
      field = column.SourceDescriptor;
      field.Required = false;
      field.MinValue.clear();
      field.MaxValue.clear();
      field.DefaultValue.clear();
      field.Description.clear();
      field.Computed = false;
      // The result keeps the values as they are: no renumbering.
      if (field.DataType == dtInteger && field.SubType == sbtAutoInc) field.SubType = 0;
      if (column.SourceField == kRecordIdFieldNumber) field.SubType = 0;
    } else {
      field.DataType = column.DataType;
      field.SubType = column.SubType;
      if (column.DataType == dtString) {
        field.DeclaredSize = static_cast<std::uint16_t>(std::max(column.Size - 1, 1));
      } else if (column.DataType == dtBcd) {
        field.DeclaredSize = column.Scale;
      } else if (column.DataType == dtBytes || column.DataType == dtVarBytes) {
        field.DeclaredSize = static_cast<std::uint16_t>(column.Size);
      }
    }
    field.Number = static_cast<std::int16_t>(column.Number);
    field.Name = column.Name.substr(0, kFieldNameLength);
    field.Offset = 0;
    field.StoredSize = 0;
    field.StoredDecimals = 0;
    input.Fields.push_back(std::move(field));
  }

  IndexDescriptor& primary = input.Indexes[0];
  primary.Unique = true;
  primary.Compression = kPackFull;
  std::uint32_t keyBytes = kRecordIdKeyBytes;
  std::size_t count = 0;
  // A grouped result without ORDER BY is ordered by its groups.
  const std::vector<TResultOrderItem> order = plan.Order.empty() ? GroupOrder(run) : plan.Order;
  if (!order.empty()) {
    const std::size_t keys = std::min(order.size(), kMaxResultOrderKeys);
    bool allDown = true;
    for (std::size_t i = 0; i < keys; ++i) {
      const TResultOrderItem& item = order[i];
      const FieldDescriptor& field = input.Fields[static_cast<std::size_t>(item.Column - 1)];
      keyBytes += FieldKeySize(field.DataType, field.SubType, field.DeclaredSize) + 1u;
      if (keyBytes > kMaxKeySize) {
        // A key this long would not fit any index page of the result.
        const TExpToken& token = plan.Order.empty() ? *query.groupByFields[i]->Token
                                                    : *query.orderByFields[i]->Token;
        query.Verifier().RaiseErrorAt("Maximum key size (" + std::to_string(kMaxKeySize) +
                                          ") exceeded for the ORDER BY columns",
                                      token.Line, token.Column);
      }
      primary.FieldNumbers[count] = static_cast<std::int16_t>(item.Column);
      primary.FieldDescending[count] = item.Descending ? 1 : 0;
      allDown = allDown && item.Descending;
      ++count;
    }
    primary.CaseInsensitive = query.orderByNoCase;
    primary.Descending = allDown;
  } else {
    const IndexDescriptor& sourceKey = source.GetIndexDef(0);
    for (std::size_t k = 0; k < sourceKey.KeyFieldCount && k < kMaxKeyFields; ++k) {
      const std::int16_t number = sourceKey.FieldNumbers[k];
      if (number <= 0) continue;
      const auto found = std::find_if(plan.Columns.begin(), plan.Columns.end(),
                                      [&](const TResultColumn& c) {
                                        return !c.Calculated && c.SourceField == number;
                                      });
      if (found == plan.Columns.end()) continue;
      primary.FieldNumbers[count] = static_cast<std::int16_t>(found->Number);
      primary.FieldDescending[count] = sourceKey.FieldDescending[k];
      ++count;
    }
    primary.CaseInsensitive = sourceKey.CaseInsensitive;
  }
  primary.FieldNumbers[count] = kRecordIdFieldNumber;
  primary.KeyFieldCount = static_cast<std::uint8_t>(count + 1);
  if (query.distinct) {
    // Equal rows have equal hashes: one look-up per row finds a duplicate.
    IndexDescriptor& distinct = input.Indexes[kDistinctIndexSlot];
    distinct.Name = kDistinctIndexName;
    distinct.FieldNumbers[0] = kRecordHashFieldNumber;
    distinct.KeyFieldCount = 1;
    distinct.Compression = kPackLeading;
    input.SecondaryCount = 1;
  }
  return input;
}

namespace {

// A password the statement gives and the session does not know is the
// session's only while the result is created and opened: the open table
// keeps what it needs, and the session is left as it was, also on failure.
class TLentPassword {
 public:
  TLentPassword(TDataSession& session, const TCreateTableInput& input)
      : session_(session),
        password_(input.Encrypted && !session.HasPassword(input.Password) ? input.Password : std::string()) {
    if (!password_.empty()) session_.AddPassword(password_);
  }
  ~TLentPassword() {
    if (password_.empty()) return;
    try {
      session_.RemovePassword(password_);
    } catch (...) {
      // A remote session that cannot be told keeps it until it closes.
    }
  }
  TLentPassword(const TLentPassword&) = delete;
  TLentPassword& operator=(const TLentPassword&) = delete;

 private:
  TDataSession& session_;
  std::string password_;
};

TResultDesign DesignOf(const TCreateTableInput& input) {
  TResultDesign design;
  design.FieldCount = input.Fields.size();
  design.SecondaryCount = input.SecondaryCount;
  design.LocaleId = input.LocaleId;
  design.BlobBlockSize = input.BlobBlockSize;
  return design;
}

// A temporary result of the last run is emptied and filled anew: a
// prepared statement run again (and an IN sub-query run once per outer row)
// spares the creation and deletion of its files. Its design is not worked
// out again: it follows from the plan and from the designs the open source
// cursors took when they were opened, and the run keeps both until the
// statement is prepared anew. The result cursor stays the one object the
// caller was handed; what the last run or its reader set on it (filters, a
// range, the order) goes with the rows.
bool ReuseResultTable(TDataQuery& query, TSelectRun& run) {
  if (!query.targetTableName.empty()) return false;
  TDataCursor* result = run.ResultTable.get();
  if (result == nullptr || !run.ResultTemporary || !result->IsOpen() || !run.ResultDesign) return false;
  if (run.ResultTakenOver) {
    // Made for an earlier preparation: the tables may have changed since.
    run.ResultTakenOver = false;
    if (DesignOf(BuildResultDefinition(query, run)) != *run.ResultDesign) return false;
  }
  if (!result->FilterState().Filters.empty()) result->DropFilter(nullptr);
  if (result->RangeActive()) result->CancelKeyRange();
  result->FreeAllBlobs(true);
  result->SetIndexNumber(0);
  result->EmptyTable();
  return true;
}

}  // namespace

void CreateResultTable(TDataQuery& query, TSelectRun& run) {
  if (run.ResultTable && ReuseResultTable(query, run)) return;
  TDataDirectory& own = query.Directory();
  std::string tableName;
  TDirectoryHold directory;
  bool temporary = false;
  if (query.targetTableName.empty()) {
    // The new name is reserved while the last result still holds its own,
    // so each execution gets a table of its own.
    const std::string privateDir = own.Session().GetPrivateDir();
    directory = TDirectoryHold(own.Session().OpenDirectory("", privateDir, false, false, 0), true);
    const std::string reserved = directory.Get()->TempResultTableName();
    const std::string& extension = own.Engine().TableDataExtension();
    tableName = reserved.substr(0, reserved.size() - extension.size());
    temporary = true;
  } else {
    // The INTO name resolves as a table name of the statement does.
    TSourceTable target(query);
    target.SetTableName(query.targetTableName);
    // Making the table needs the create right on its database, replacing
    // one the drop right as well.
    directory = HoldDatabase(query, target.DatabaseName, rkCreate);
    tableName = target.TableName;
    CheckTableName(own.Engine(), tableName, directory.Get()->GetLocation());
    if (directory.Get()->TableExists(tableName, false, false)) {
      CheckRight(own.Session(), *directory.Get(), rkDrop);
    }
  }
  run.DropResultTable();
  run.ResultDirectory = std::move(directory);
  run.ResultTemporary = temporary;
  TCreateTableInput input = BuildResultDefinition(query, run);
  run.ResultDesign = std::make_unique<TResultDesign>(DesignOf(input));
  auto cursor = std::make_unique<TDataCursor>(*run.ResultDirectory.Get());
  cursor->SetTableName(tableName);
  if (temporary) cursor->SetDisplayName("query (" + tableName + ")");
  cursor->SetExclusive(true);
  // A result of our own needs no durability: no one reads it after a
  // crash (its name is reserved for it alone in the private directory, and
  // it is deleted when the result is dropped), so it is written in place
  // without the flushes of a lasting table's create.
  input.Scratch = temporary;
  const TLentPassword lent(run.ResultDirectory.Get()->Session(), input);
  // Temporary before it is made: a result writes no full-text parameters.
  cursor->SetTemporary(temporary);
  cursor->CreateTable(input, true, nullptr, {}, {});
  cursor->SetResultCursor(true);
  cursor->OpenCursor();
  run.ResultTable = std::move(cursor);
}

}  // namespace korvel
