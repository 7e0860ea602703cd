#pragma once

// SELECT statements run through the statement handle on a database in a
// temporary folder (its own private directory for result tables), with the
// result read back as rows of value texts.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sql/run/select_run.h"
#include "sql/tests/ddl_test_support.h"

namespace korvel::testing {

struct TSelectResult {
  std::vector<std::string> Names;
  std::vector<TRow> Rows;
  bool Live = false;
  std::string TableName;
  std::string DatabaseName;
};

class SelectFixture : public DdlFixture {
 protected:
  SelectFixture() {
    std::filesystem::create_directories(dir_.file("private"));
    session_->SetPrivateDir(dir_.file("private"));
  }

  // A field's value as text; a BLOB read whole (NULL as nullopt).
  static std::optional<std::string> CellText(TDataCursor& cursor, std::uint8_t* record, std::int32_t n) {
    if (cursor.GetFieldDef(n).Descriptor.DataType != field_type::kBlob) return ValueText(cursor, record, n);
    bool isNull = false;
    std::uint8_t reference[8] = {};
    cursor.GetFieldValue(n, record, isNull, reference);
    if (isNull) return std::nullopt;
    const std::int32_t size = cursor.OpenBlob(n, record, false, true, false, TDataCursor::kBlobModeRead);
    std::string bytes(static_cast<std::size_t>(std::max(size, 0)), '\0');
    const std::int32_t read = size > 0 ? cursor.GetBlob(n, record, false, size, bytes.data(), 0) : 0;
    cursor.FreeBlob(n, record, false, false);
    bytes.resize(static_cast<std::size_t>(std::max(read, 0)));
    return bytes;
  }

  // Rows of the result cursor from its first row on (BLOBs whole).
  static TSelectResult ReadResult(TQueryStatement& statement) {
    TSelectResult out;
    TDataCursor* cursor = statement.ResultCursor();
    if (cursor == nullptr) throw std::runtime_error("no result cursor");
    out.Live = statement.ResultIsLive();
    out.TableName = cursor->GetTableName();
    out.DatabaseName = cursor->GetDatabaseName();
    for (const TCursorFieldDef& def : cursor->FieldDefs()) out.Names.push_back(def.Descriptor.Name);
    std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) {
      TRow row;
      for (std::int32_t n = 1; n <= cursor->FieldCount(); ++n) {
        row.push_back(CellText(*cursor, record.data(), n));
      }
      out.Rows.push_back(std::move(row));
    }
    return out;
  }

  // Prepares (live when asked) and executes; the statement stays for more
  // executions.
  std::unique_ptr<TQueryStatement> Prepared(const std::string& sql, bool live = false) {
    auto statement = std::make_unique<TQueryStatement>(*directory_);
    statement->SetRequestLive(live);
    statement->PrepareStatement(sql);
    return statement;
  }

  TSelectResult Select(const std::string& sql, bool live = false,
                       std::vector<TStatementParam> params = {}) {
    auto statement = Prepared(sql, live);
    statement->ExecuteStatement(params, false);
    if (statement->Query()->selectRun) statement->Query()->selectRun->CheckInvariants();
    return ReadResult(*statement);
  }

  // The statement's rows, sorted, into `rows`; an error it raises is the
  // failure, naming the statement.
  ::testing::AssertionResult SortedSelect(const std::string& sql, std::vector<TRow>& rows) {
    try {
      rows = Sorted(Select(sql).Rows);
    } catch (const std::exception& error) {
      return ::testing::AssertionFailure() << sql << ": " << error.what();
    }
    return ::testing::AssertionSuccess();
  }

  // The message of the error the statement raises while preparing or
  // executing ("" when none).
  std::string SelectError(const std::string& sql, bool live = false) {
    try {
      (void)Select(sql, live);
    } catch (const EKORVELEngineError& error) {
      return error.ErrorMessage();
    }
    return {};
  }

  // A table with an integer key "Id" and the given column definitions.
  void MakeTable(const std::string& name, const std::string& columns,
                 const std::vector<TRow>& rows) {
    (void)Run("CREATE TABLE " + name + " (Id INTEGER, " + columns + ", PRIMARY KEY (Id))");
    AppendRows(name, rows);
  }
};

}  // namespace korvel::testing
