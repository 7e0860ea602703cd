#pragma once

// A database directory in a temporary folder with short lock retries, and
// tables made straight through the directory, for the cursor's tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "storage/session/tests/lock_test_support.h"
#include "testing/engine_test_support.h"

namespace korvel::testing {

class CursorFixture : protected LockFixtureBase {
 protected:
  CursorFixture() : LockFixtureBase(false, 2) {
    session_ = std::make_unique<TDataSession>(engine_);
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
    directory_ = &session_->OpenDirectory("db", dir_.path(), false, false, 0);
  }
  ~CursorFixture() { session_->CloseDirectory(directory_, true); }

  // An integer "Id" and a 20-character string "Name", unless given.
  void CreateTable(const std::string& name, TTableDefinition definition = {}) {
    if (definition.Fields.empty()) {
      definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                           MakeField(2, "Name", field_type::kString, 20)};
    }
    TDataTable& table = directory_->CreateTable(name, false, definition);
    directory_->CloseTable(&table, false, false, false, false);
  }

  std::unique_ptr<TDataCursor> NewCursor(const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName(table);
    return cursor;
  }

  // Appends `count` records through the cursor's record chain; returns
  // their physical numbers.
  static std::vector<std::int32_t> Append(TDataCursor& cursor, int count) {
    std::vector<std::int32_t> numbers;
    cursor.BeginWriteLock();
    for (int i = 0; i < count; ++i) {
      TRecord* record = nullptr;
      if (!cursor.AllocRecord(record)) throw std::runtime_error("table changed");
      record->SetRecordID(cursor.TakeNextRecordID());
      numbers.push_back(record->Number());
      cursor.ReleaseRecordBuffer(record);
      cursor.IncRecordCount();
    }
    cursor.FlushBuffers({.DataChanged = true});
    cursor.EndWriteLock();
    return numbers;
  }

  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
};

}  // namespace korvel::testing
