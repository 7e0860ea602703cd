// The tables of LASTAUTOINC() and IDENT_CURRENT(): bound by the verifier,
// opened at preparation, refreshed at each execution.

#include "sql/function_tables.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "expressions/expression_codes.h"
#include "foundation/locale_collation.h"
#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/query_statement.h"
#include "storage/session/data_directory.h"

namespace korvel {

namespace {

// The text of a string constant: its bytes up to the first 0 within its size.
std::string StringConstant(const TExpToken& node) {
  const auto* bytes = reinterpret_cast<const char*>(node.Value());
  // A negative size counts as 0 and gives an empty string. The search for the 0 byte stays within
  // the size, since a value that fills it has no terminator: size 4 holding a, b, 0, c gives "ab".
  const std::size_t limit = static_cast<std::size_t>(std::max(node.DataSize(), 0));
  const auto* end = static_cast<const char*>(std::memchr(bytes, 0, limit));
  return std::string(bytes, end == nullptr ? limit : static_cast<std::size_t>(end - bytes));
}

}  // namespace

// ---------------------------------------------------------------------------
// One table

TFunctionTable::TFunctionTable(TDataQuery& root, std::string_view name, bool named)
    : root_(root), table_(root), named_(named) {
  table_.SetTableName(name);
}

// Calling this again on an open entry does nothing, which lets RefreshTables call it on each
// execution. The source is built in a local and moved in last, so a failed open leaves the entry
// closed and a later call can try again.
void TFunctionTable::Open() {
  if (source_.Cursor) return;
  // The one place a call's table name becomes an open table.
  TSelectSource source;
  source.Table = &table_;
  // The directory hold comes first because the cursor is constructed on the held directory.
  source.Directory = HoldDatabase(root_, table_.DatabaseName, rkRead);
  source.Cursor = std::make_unique<TDataCursor>(*source.Directory.Get());
  source.Cursor->SetTableName(table_.TableName);
  source.Cursor->SetReadOnly(true);
  source.Cursor->OpenCursor();
  source_ = std::move(source);
}

// Refresh and the calls' answers come through here, so an entry without a cursor raises the
// illegal-use error instead of using a null pointer.
TDataCursor& TFunctionTable::OpenCursor() const {
  if (!source_.Cursor) root_.RaiseExecError(kIllegalIdentityUse);
  return *source_.Cursor;
}

void TFunctionTable::Refresh() { OpenCursor().ResyncCursor(); }

bool TFunctionTable::TextSearch(std::int16_t fieldNumber, std::string_view fieldName, std::string_view text,
                                std::string_view words) {
  return OpenCursor().TextSearch(fieldNumber, fieldName, text, words);
}

std::int32_t TFunctionTable::TextOccurs(std::int16_t fieldNumber, std::string_view fieldName,
                                        std::string_view text, std::string_view words) {
  return OpenCursor().TextOccurs(fieldNumber, fieldName, text, words);
}

std::int32_t TFunctionTable::GetLastAutoIncValue() { return OpenCursor().GetLastAutoIncValue(); }

// ---------------------------------------------------------------------------
// The statement's list

TFunctionTable& TFunctionTables::Entry(std::string_view tableName, bool named) {
  // The wanted name goes through SetTableName like the stored ones, so both sides are split into
  // database and table by the same rules before they are compared.
  TSourceTable wanted(root_);
  wanted.SetTableName(tableName);
  for (const auto& table : tables_) {
    if (CompareNames(table->Table().TableName, wanted.TableName) == 0 &&
        CompareNames(table->Table().DatabaseName, wanted.DatabaseName) == 0) {
      return *table;
    }
  }
  // Entries are held by pointer, so an entry handed to the verifier keeps its address when the
  // list grows. The named flag is set at creation; finding an existing entry does not change it.
  tables_.push_back(std::make_unique<TFunctionTable>(root_, tableName, named));
  return *tables_.back();
}

TExpressionOwner* TFunctionTables::AddFunctionTable(std::string_view tableName) {
  // A name bound after preparation makes an entry with named false. RefreshTables does not open
  // it, and its Refresh then raises the illegal-use error.
  return &Entry(tableName, !prepared_);
}

void TFunctionTables::CollectNames(const TExpToken* tree) {
  if (tree == nullptr) return;
  if (tree->Kind == nkFunctionName && (tree->Code == fcLastAutoInc || tree->Code == fcIdentCurrent)) {
    const TExpToken* name = tree->GetArgument(0);
    // A parameter also appears in the tree as a constant node, so it is recognised by its address
    // in this list, not by its kind.
    const std::vector<TExpToken*>& params = root_.Statement().Params();
    // A parameter's value is known only when the statement runs.
    if (name != nullptr && name->Kind == nkConstantValue && !name->IsNull && name->DataType == dtString &&
        std::find(params.begin(), params.end(), name) == params.end()) {
      (void)Entry(StringConstant(*name), true);
    }
  }
  CollectNames(tree->Left());
  CollectNames(tree->Right());
  for (int i = 0; i < tree->ArgumentCount(); ++i) CollectNames(tree->GetArgument(i));
}

// Subqueries and set operation blocks are walked recursively, so one list serves the whole
// statement. Missing clauses are null trees, which the tree walk accepts.
void TFunctionTables::CollectNames(TDataQuery& block) {
  CollectNames(block.where.get());
  CollectNames(block.having.get());
  for (const auto& field : block.resultFields) CollectNames(field->Expression.get());
  for (const auto& term : block.aggregateTerms) CollectNames(term->Expression.get());
  if (block.change) {
    for (const auto& value : block.change->Values) CollectNames(value->Expression.get());
  }
  for (const auto& join : block.joinExpressions) CollectNames(join->Condition.get());
  for (const auto& sub : block.subQueries) CollectNames(*sub);
  for (const auto& set : block.setOperationBlocks) CollectNames(*set);
}

void TFunctionTables::PrepareTables() {
  CollectNames(root_);
  // Set after the names are collected, so that bindings made from now on count as not named by the
  // text.
  prepared_ = true;
  for (const auto& table : tables_) {
    if (!table->Named() || table->IsOpen()) continue;
    const TDirectoryHold directory = HoldDatabase(root_, table->Table().DatabaseName, rkRead);
    // A table the script makes later is opened when the statement runs.
    if (!directory.Get()->TableExists(table->Table().TableName, false, false)) continue;
    table->Open();
  }
}

// Open does nothing for a table that is already open and raises for a named one that still cannot
// be opened. An unnamed entry skips it and fails in Refresh.
void TFunctionTables::RefreshTables() {
  for (const auto& table : tables_) {
    if (table->Named()) table->Open();
    table->Refresh();
  }
}

void TFunctionTables::CheckInvariants() const {
  const auto broken = [](int number, const std::string& what) {
    throw std::logic_error("function tables invariant " + std::to_string(number) + ": " + what);
  };
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    const TFunctionTable& table = *tables_[i];
    // Each entry is compared with those before it, so a duplicate is reported at its later
    // position.
    for (std::size_t j = 0; j < i; ++j) {
      if (CompareNames(tables_[j]->Table().TableName, table.Table().TableName) == 0 &&
          CompareNames(tables_[j]->Table().DatabaseName, table.Table().DatabaseName) == 0) {
        broken(1, table.Table().TableName + " listed twice");
      }
    }
    const TDataCursor* cursor = table.Cursor();
    if (cursor != nullptr && (!cursor->IsOpen() || !cursor->ReadOnly() ||
                              CompareNames(cursor->GetTableName(), table.Table().TableName) != 0)) {
      broken(2, table.Table().TableName + " has a cursor that is not open read-only on it");
    }
    if (cursor != nullptr && !table.Named()) broken(3, table.Table().TableName + " opened unnamed");
  }
}

}  // namespace korvel
