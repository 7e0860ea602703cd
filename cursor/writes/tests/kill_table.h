#pragma once

// The table of the killed-writer tests (testing/kill_loop.h) as the
// cursor sees it: its definition (Id, Name, Code unique, Note memo; the
// RecordID primary, a unique index on Code, a non-unique one on Name), a
// session that forces flushing, a row's fields, the check a reader makes
// after each kill, and the loop's verdict.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "testing/engine_test_support.h"
#include "testing/kill_loop.h"

namespace korvel::testing {

constexpr std::int16_t kId = 1;
constexpr std::int16_t kName = 2;
constexpr std::int16_t kCode = 3;
constexpr std::int16_t kNote = 4;
constexpr std::uint8_t kByCodeSlot = 1;
constexpr std::uint8_t kByNameSlot = 2;
constexpr const char* kTable = "Claims";

inline TTableDefinition KillTableDefinition() {
  TTableDefinition definition;
  // Small pages and blocks: commits split pages and take new blocks often.
  definition.IndexPageSize = 1024;
  definition.BlobBlockSize = 128;
  definition.Fields = {MakeField(kId, "Id", field_type::kInteger),
                       MakeField(kName, "Name", field_type::kString, 20),
                       MakeField(kCode, "Code", field_type::kInteger),
                       MakeField(kNote, "Note", field_type::kBlob, 0, field_subtype::kMemo)};
  definition.SecondaryIndexes = {
      MakeFieldIndex(definition.Fields, "ByCode", {kCode}, {false}, true),
      MakeFieldIndex(definition.Fields, "ByName", {kName}, {false}, false)};
  return definition;
}

// A session forcing flushing on the folder, and a cursor on the table.
struct TKillSession {
  explicit TKillSession(const std::string& folder) {
    engine.StartEngine("korvel.lck");
    session = std::make_unique<TDataSession>(engine);
    session->SetForceBufferFlush(true);
    session->SetLockRetryCount(50);
    session->SetLockWaitTime(10);
    directory = &session->OpenDirectory("db", folder, false, false, 0);
  }
  ~TKillSession() {
    cursor.reset();
    session->CloseDirectory(directory, true);
  }
  TDataCursor& Open(const std::string& table = kTable) {
    cursor = std::make_unique<TDataCursor>(*directory);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    return *cursor;
  }

  TDataEngine engine;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* directory = nullptr;
  std::unique_ptr<TDataCursor> cursor;
};

// Creates the table in `folder` holding the control row alone.
inline void CreateKillTable(const std::string& folder, const std::string& table = kTable);

// The row of a record image, memo read through the cursor.
inline TKillRow RowOf(TDataCursor& cursor, std::uint8_t* record, std::int32_t& code) {
  TKillRow row;
  bool isNull = false;
  char name[32] = {};
  cursor.GetFieldValue(kId, record, isNull, &row.Id);
  cursor.GetFieldValue(kName, record, isNull, name);
  row.Name = name;
  cursor.GetFieldValue(kCode, record, isNull, &code);
  const std::int32_t size = cursor.OpenBlob(kNote, record, false, false, false, 1);
  row.Note.resize(static_cast<std::size_t>(std::max(size, 0)));
  if (size > 0) (void)cursor.GetBlob(kNote, record, false, size, row.Note.data(), 0);
  cursor.FreeBlob(kNote, record, true, false);
  return row;
}

inline void PutRow(TDataCursor& cursor, std::uint8_t* buffer, std::int32_t code, const TKillRow& row) {
  std::int32_t id = row.Id;
  cursor.SetFieldValue(kId, buffer, false, true, &id);
  cursor.SetFieldValue(kName, buffer, false, true, row.Name.c_str());
  cursor.SetFieldValue(kCode, buffer, false, true, &code);
  (void)cursor.OpenBlob(kNote, buffer, false, false, false, TDataCursor::kBlobModeWrite);
  cursor.TruncateBlob(kNote, buffer, false, 0);
  if (!row.Note.empty()) {
    cursor.PutBlob(kNote, buffer, false, static_cast<std::int32_t>(row.Note.size()),
                   row.Note.data(), 0);
  }
}

inline void CreateKillTable(const std::string& folder, const std::string& table) {
  TKillSession creator(folder);
  TDataTable& created = creator.directory->CreateTable(table, false, KillTableDefinition());
  creator.directory->CloseTable(&created, false, false, false, false);
  TDataCursor& cursor = creator.Open(table);
  std::vector<std::uint8_t> buffer(cursor.RecordSize(), 0);
  PutRow(cursor, buffer.data(), 0, TKillModel().Rows().at(0));
  cursor.AppendRecord(buffer.data(), false, false, false, false, true);
  cursor.FreeAllBlobs(true);
  cursor.CloseCursor();
}

// The table as a reader sees it after a kill: its rows (natural order),
// each index walked whole and holding exactly those rows; the faults as
// text, "repair: " first when the table would not open or read.
inline std::vector<std::string> CheckKillTable(const std::string& folder, std::int32_t reported,
                                               std::int32_t& shown,
                                               const std::string& table = kTable) {
  std::vector<std::string> faults;
  TKillSession reader(folder);
  std::map<std::int32_t, TKillRow> seen;
  try {
    TDataCursor& cursor = reader.Open(table);
    std::vector<std::uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      std::int32_t code = 0;
      const TKillRow row = RowOf(cursor, record.data(), code);
      if (!seen.emplace(code, row).second) faults.push_back("code " + std::to_string(code) + " twice");
    }
    for (const std::uint8_t slot : {std::uint8_t{0}, kByCodeSlot, kByNameSlot}) {
      cursor.SelectIndexNumber(slot);
      cursor.SetToBegin();
      std::vector<std::int32_t> codes;
      std::vector<std::int32_t> ids;
      while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
        bool isNull = false;
        std::int32_t code = 0;
        cursor.GetFieldValue(kCode, record.data(), isNull, &code);
        codes.push_back(code);
        ids.push_back(TDataCursor::GetRecordID(record.data()));
      }
      const std::string name = "index slot " + std::to_string(slot);
      if (cursor.GetRecordCount() != static_cast<std::int32_t>(seen.size())) {
        faults.push_back("record count " + std::to_string(cursor.GetRecordCount()) + " of " +
                         std::to_string(seen.size()) + " rows");
      }
      if (slot == 0 && !std::is_sorted(ids.begin(), ids.end())) faults.push_back(name + " out of order");
      if (slot == kByCodeSlot && !std::is_sorted(codes.begin(), codes.end())) {
        faults.push_back(name + " out of order");
      }
      std::sort(codes.begin(), codes.end());
      std::vector<std::int32_t> live;
      for (const auto& [code, row] : seen) live.push_back(code);
      if (codes != live) {
        faults.push_back(name + " holds " + std::to_string(codes.size()) + " keys for " +
                         std::to_string(live.size()) + " rows");
      }
    }
    cursor.CloseCursor();
  } catch (const EKORVELEngineError& error) {
    faults.insert(faults.begin(), std::string("repair: ") + error.what());
    return faults;
  }
  if (std::string fault = CheckKilledState(seen, reported, shown); !fault.empty()) {
    faults.push_back(fault);
  }
  return faults;
}

// The options of a loop whose one writer (the test `writerFilter` names)
// commits on the table in `folder`.
inline TKillLoopOptions OneTableKillLoop(const std::string& folder, const std::string& writerFilter,
                                         int rounds, std::uint32_t seed) {
  TKillLoopOptions options;
  options.Folder = folder;
  options.WriterFilter = writerFilter;
  options.DefaultRounds = rounds;
  options.MostMillis = 60;
  options.Seed = seed;
  options.Check = [folder](int, std::int32_t reported, std::int32_t& shown) {
    return CheckKillTable(folder, reported, shown);
  };
  return options;
}

// Runs the loop and prints its figures under `what`: every fault fails the
// test, and so does a table that needed a repair or a reported commit lost.
inline void ExpectEveryKillSound(const TKillLoopOptions& options, const std::string& what) {
  const TKillLoopResult result = RunKillLoop(options);
  std::cout << "[ kill loop ] " << what << ": " << result.Kills << " kills, " << result.OpenedClean
            << " rounds whose tables opened without repair, " << result.Lost
            << " reported commits lost, " << result.Known << " commits known\n";
  for (const std::string& fault : result.Faults) ADD_FAILURE() << fault;
  EXPECT_EQ(result.OpenedClean, result.Kills);
  EXPECT_EQ(result.Lost, 0);
  EXPECT_GT(result.Known, 0);
}

}  // namespace korvel::testing
