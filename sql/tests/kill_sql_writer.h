#pragma once

// The killed writer's SQL side (testing/kill_loop.h): each commit of the
// model as one SQL transaction (START TRANSACTION, prepared INSERT, UPDATE
// and DELETE with a memo parameter, the control row's UPDATE, COMMIT), on
// a local directory or on a remote one through a server, until the
// process is killed or its connection goes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "foundation/native_value.h"
#include "sql/query_statement.h"
#include "storage/session/data_directory.h"
#include "testing/kill_loop.h"

namespace korvel::testing {

// Parameter values that keep their bytes alive.
class TKillParams {
 public:
  TKillParams& Int(std::int32_t value) {
    auto& bytes = Keep(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    Add(dtInteger, 0, bytes);
    return *this;
  }
  TKillParams& Text(const std::string& value) {
    auto& bytes = Keep(value.size() + 1);
    std::memcpy(bytes.data(), value.c_str(), value.size() + 1);
    Add(dtString, 0, bytes);
    return *this;
  }
  TKillParams& Memo(const std::vector<std::uint8_t>& value) {
    auto& bytes = Keep(value.size());
    std::copy(value.begin(), value.end(), bytes.begin());
    Add(dtBlob, sbtMemo, bytes);
    return *this;
  }
  std::span<const TStatementParam> Span() const { return params_; }

 private:
  std::vector<std::uint8_t>& Keep(std::size_t size) {
    kept_.push_back(std::make_unique<std::vector<std::uint8_t>>(size));
    return *kept_.back();
  }
  void Add(std::uint8_t type, std::uint8_t subType, const std::vector<std::uint8_t>& bytes) {
    TStatementParam param;
    param.DataType = type;
    param.SubType = subType;
    param.Value = std::span<const std::uint8_t>(bytes.data(), bytes.size());
    params_.push_back(param);
  }
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> kept_;
  std::vector<TStatementParam> params_;
};

// The last commit `table` holds: its control row's Id.
inline std::int32_t PublishedSqlCommit(TDataDirectory& directory, const std::string& table) {
  TQueryStatement select(directory);
  select.PrepareStatement("SELECT Id FROM " + table + " WHERE Code = 0");
  select.ExecuteStatement({}, false);
  TDataCursor* cursor = select.ResultCursor();
  if (cursor == nullptr) throw std::runtime_error("no result for the control row");
  std::vector<std::uint8_t> record(cursor->RecordSize());
  cursor->SetToBegin();
  if (cursor->GetNextRecord(record.data()) != KORVEL_NONE) {
    throw std::runtime_error("no control row in " + table);
  }
  bool isNull = false;
  std::int32_t commit = -1;
  cursor->GetFieldValue(1, record.data(), isNull, &commit);
  return commit;
}

// Commits the model's next commits on `table` one transaction each,
// reporting each once COMMIT returned; returns only by an exception.
inline void CommitSqlUntilKilled(TDataDirectory& directory, const std::string& table,
                                 const TKillWriterEnvironment& environment) {
  TKillModel model = TKillModel::After(PublishedSqlCommit(directory, table));
  const auto prepare = [&](const std::string& text) {
    auto statement = std::make_unique<TQueryStatement>(directory);
    statement->PrepareStatement(text);
    return statement;
  };
  auto start = prepare("START TRANSACTION");
  auto commit = prepare("COMMIT");
  auto insert = prepare("INSERT INTO " + table + " (Id, Name, Code, Note) VALUES (?, ?, ?, ?)");
  auto update = prepare("UPDATE " + table + " SET Name = ?, Note = ? WHERE Code = ?");
  auto remove = prepare("DELETE FROM " + table + " WHERE Code = ?");
  auto control = prepare("UPDATE " + table + " SET Id = ? WHERE Code = 0");
  for (;;) {
    const TKillCommit work = model.Next();
    start->ExecuteStatement({}, false);
    for (const auto& [code, row] : work.Appends) {
      insert->ExecuteStatement(
          TKillParams().Int(row.Id).Text(row.Name).Int(code).Memo(row.Note).Span(), false);
    }
    if (work.Modify) {
      const auto& [code, row] = *work.Modify;
      update->ExecuteStatement(TKillParams().Text(row.Name).Memo(row.Note).Int(code).Span(), false);
    }
    if (work.Delete) remove->ExecuteStatement(TKillParams().Int(*work.Delete).Span(), false);
    control->ExecuteStatement(TKillParams().Int(work.Number).Span(), false);
    commit->ExecuteStatement({}, false);
    environment.Report(work.Number);
  }
}

}  // namespace korvel::testing
