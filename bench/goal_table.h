#pragma once

// The table most table benchmarks compare on, on both sides: an integer key,
// two integers and an 80-character string.
//   Ours: Claim(Id integer, Amount integer, Units integer, Note string(80)),
//     a unique primary index on Id and, when asked, a non-unique secondary
//     index "ByUnits" on Units.
//   SQLite: t(id INTEGER PRIMARY KEY, amount INTEGER, units INTEGER, note
//     TEXT), and the index t_units on units when asked; a file database
//     with a cache that holds the table.

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/index_definition_rules.h"

namespace korvel::bench {

inline constexpr std::int16_t kGoalId = 1;
inline constexpr std::int16_t kGoalAmount = 2;
inline constexpr std::int16_t kGoalUnits = 3;
inline constexpr std::int16_t kGoalNote = 4;
inline constexpr std::uint16_t kGoalNoteLength = 80;

inline std::int32_t GoalAmountOf(std::int32_t i) {
  return static_cast<std::int32_t>(std::int64_t{i} * 37 % 100);
}
inline std::int32_t GoalUnitsOf(std::int32_t i) {
  return static_cast<std::int32_t>(std::int64_t{i} * 7919 % 100);
}

// 80 characters that differ from row to row.
inline std::string GoalNoteOf(std::int32_t i) {
  std::string note = "Note " + std::to_string(std::int64_t{i} * 7919 % 1000003) + " ";
  while (note.size() < kGoalNoteLength) note.push_back(static_cast<char>('a' + note.size() % 26));
  return note;
}

inline void CreateGoalTable(TDataDirectory& directory, const std::string& name,
                            bool secondaryIndex) {
  TTableDefinition definition;
  definition.IndexPageSize = 4096;
  definition.Fields = {Field(kGoalId, "Id", field_type::kInteger),
                       Field(kGoalAmount, "Amount", field_type::kInteger),
                       Field(kGoalUnits, "Units", field_type::kInteger),
                       Field(kGoalNote, "Note", field_type::kString, kGoalNoteLength)};
  IndexDescriptor primary;
  primary.Unique = true;
  primary.KeyFieldCount = 1;
  primary.FieldNumbers[0] = kGoalId;
  IndexDescriptor byUnits;
  byUnits.Name = "ByUnits";
  byUnits.KeyFieldCount = 1;
  byUnits.FieldNumbers[0] = kGoalUnits;
  std::string bad;
  if (CompleteAddedIndex(primary, true, definition.Fields, 4096, bad) != KORVEL_NONE ||
      CompleteAddedIndex(byUnits, false, definition.Fields, 4096, bad) != KORVEL_NONE)
    throw std::runtime_error("index definition: " + bad);
  primary.Name.clear();
  definition.PrimaryIndex = primary;
  if (secondaryIndex) definition.SecondaryIndexes = {byUnits};
  TDataTable& table = directory.CreateTable(name, false, definition);
  directory.CloseTable(&table, false, false, false, false);
}

// Row i's field values into a cleared record image.
inline void FillGoalImage(TDataCursor& cursor, std::uint8_t* image, std::int32_t i) {
  cursor.ClearRecordBuffer(image);
  const std::string note = GoalNoteOf(i);
  const std::int32_t amount = GoalAmountOf(i);
  const std::int32_t units = GoalUnitsOf(i);
  cursor.SetFieldValue(kGoalId, image, false, false, &i);
  cursor.SetFieldValue(kGoalAmount, image, false, false, &amount);
  cursor.SetFieldValue(kGoalUnits, image, false, false, &units);
  cursor.SetFieldValue(kGoalNote, image, false, false, note.c_str());
}

// Appends rows 1..count through the cursor in one transaction, computing
// the record hash as the table component's appends do.
inline void AppendGoalRows(TDataDirectory& directory, TDataCursor& cursor, std::int32_t count) {
  std::vector<std::uint8_t> image(cursor.RecordSize());
  directory.StartTransaction(false);
  for (std::int32_t i = 1; i <= count; ++i) {
    FillGoalImage(cursor, image.data(), i);
    cursor.AppendRecord(image.data(), false, false, false, false, true);
  }
  directory.CommitTransaction(false, true, false);
}

// synchronous=OFF unless `flushed`: the same durability as our commit
// without forced flushing (or with it).
inline void CreateGoalSqlite(TSqliteDatabase& db, bool secondaryIndex, bool flushed = false) {
  db.Exec("PRAGMA page_size=4096");
  db.Exec("PRAGMA cache_size=-1048576");
  db.Exec(flushed ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, amount INTEGER, units INTEGER, note TEXT)");
  if (secondaryIndex) db.Exec("CREATE INDEX t_units ON t(units)");
}

// Inserts rows 1..count with one prepared statement in one transaction.
inline void InsertGoalRows(TSqliteDatabase& db, std::int32_t count) {
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t VALUES(?,?,?,?)");
  db.Exec("BEGIN");
  for (std::int32_t i = 1; i <= count; ++i) {
    const std::string note = GoalNoteOf(i);
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_int(insert, 2, GoalAmountOf(i));
    sqlite3_bind_int(insert, 3, GoalUnitsOf(i));
    sqlite3_bind_text(insert, 4, note.c_str(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
    db.Check(sqlite3_step(insert));
    sqlite3_reset(insert);
  }
  db.Exec("COMMIT");
  sqlite3_finalize(insert);
}

}  // namespace korvel::bench
