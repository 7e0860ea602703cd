#pragma once

// A directory for shared-table tests: ITableDirectory over a real session
// and a real local directory (its lock file gives the table slots), with
// the session settings the tests need to vary.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/table/data_table.h"
#include "storage/table/table_directory.h"
#include "testing/table_directory_double.h"
#include "testing/temp_dir.h"

namespace korvel::data_table_test {

class TestDirectory : public testing::TTableDirectoryDouble {
 public:
  TestDirectory(TDataEngine& engine, const std::string& path)
      : TTableDirectoryDouble(engine, path + "/") {
    session_ = std::make_unique<TDataSession>(engine);
    directory_ = std::make_unique<TDataDirectory>(*session_, path + "/", "Data");
    locks = directory_->Locks();
  }

  void AddSessionPassword(std::string_view text) override { session_->AddPassword(text); }
  const TTablePassword* FindSessionPassword(std::string_view text) const override {
    return session_->FindPassword(text);
  }
  const TTablePassword* FindSessionPasswordByCheckBlock(const TCheckBlock& block) const override {
    return session_->FindPasswordByCheckBlock(block);
  }

  TDataSession& Session() { return *session_; }
  TDataDirectoryLocks& Locks() { return *directory_->Locks(); }
  // Frees the lock object and the session with its passwords, as a
  // session's end does while a table still lives.
  void DestroySession() {
    locks = nullptr;
    directory_.reset();
    session_.reset();
  }

 private:
  std::unique_ptr<TDataSession> session_;
  std::unique_ptr<TDataDirectory> directory_;
};

inline FieldDescriptor MakeField(const std::string& name, std::uint8_t type,
                                 std::uint16_t size = 0) {
  FieldDescriptor field;
  field.Name = name;
  field.DataType = type;
  field.DeclaredSize = size;
  return field;
}

// ID integer, Name string(20), and a BLOB field when asked.
inline TTableDefinition SampleDefinition(bool blob = false) {
  TTableDefinition definition;
  definition.Description = "Claims";
  definition.Fields = {MakeField("ID", field_type::kInteger),
                       MakeField("Name", field_type::kString, 20)};
  if (blob) definition.Fields.push_back(MakeField("Notes", field_type::kBlob));
  return definition;
}

// Runs `body` and returns the engine error code it raised (0 when none).
inline ErrorCode ErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

class DataTableFixture : public ::testing::Test {
 protected:
  DataTableFixture() {
    engine_.SetTableReadLockRetryCount(2);
    engine_.SetTableWriteLockRetryCount(2);
    engine_.SetTableTransLockRetryCount(2);
    engine_.SetTableReadLockWaitTime(1);
    engine_.SetTableWriteLockWaitTime(1);
    engine_.SetTableTransLockWaitTime(1);
    engine_.StartEngine("korvel.lck");
    directory_ = std::make_unique<TestDirectory>(engine_, dir_.path());
  }

  // A new table's files, created exclusively and closed.
  void CreateTable(const std::string& name, const TTableDefinition& definition) {
    TDataTable maker(*directory_, name);
    maker.SetExclusive(true);
    maker.CreateFiles(definition);
    maker.Close(false, false);
  }
  std::unique_ptr<TDataTable> OpenTable(const std::string& name, bool exclusive = false) {
    auto table = std::make_unique<TDataTable>(*directory_, name);
    table->SetExclusive(exclusive);
    table->Open(false, false);
    return table;
  }

  // The ID field's value bytes in a record.
  static std::int32_t ValueOffset(TDataTable& table) {
    return table.GetFieldDescriptor(1)->Offset + 1;
  }
  // Appends a record holding `value` (the caller flushes or commits).
  static std::int32_t Append(TDataTable& table, std::int32_t value) {
    TRecord* record = nullptr;
    EXPECT_TRUE(table.AllocRecord(nullptr, record));
    record->SetRecordID(table.TakeNextRecordID());
    std::memcpy(record->Data() + ValueOffset(table), &value, sizeof value);
    record->SetDirty(true);
    const std::int32_t n = record->Number();
    table.ReleaseRecordBuffer(record);
    table.IncRecordCount();
    return n;
  }
  static void Update(TDataTable& table, std::int32_t n, std::int32_t value) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(nullptr, n, false, kReadDirectionNone, record));
    std::memcpy(record->Data() + ValueOffset(table), &value, sizeof value);
    record->SetDirty(true);
    table.ReleaseRecordBuffer(record);
  }
  static void Delete(TDataTable& table, std::int32_t n) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(nullptr, n, false, kReadDirectionNone, record));
    table.FreeRecordSlot(*record);
    table.ReleaseRecordBuffer(record);
    table.DecRecordCount();
  }
  // The value of record n, or nullopt when it is free.
  static std::optional<std::int32_t> Read(TDataTable& table, std::int32_t n) {
    TRecord* record = nullptr;
    EXPECT_TRUE(table.GetRecordBuffer(nullptr, n, false, kReadDirectionNone, record));
    std::optional<std::int32_t> value;
    if (record->GetStatus() == kRecordInUse) {
      std::int32_t v = 0;
      std::memcpy(&v, record->Data() + ValueOffset(table), sizeof v);
      value = v;
    }
    table.ReleaseRecordBuffer(record);
    return value;
  }

  TDataEngine engine_;
  korvel::testing::TempDir dir_;
  std::unique_ptr<TestDirectory> directory_;
};

}  // namespace korvel::data_table_test
