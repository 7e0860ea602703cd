/*
 * Runs table rebuilds, table copies and the planning behind them, and checks what ends up in the
 * files. The fixture tests work on real tables in a temporary directory: Create makes the files,
 * Fill writes the rows, the operation under test runs, then Rows reads the live records back and
 * SameRows compares them. These helpers open and close the table themselves, so a test holds a
 * table open only where it says so. The plan tests use field and index descriptors in memory and
 * touch no table files.
 */
#include "cursor/tables/table_rebuild.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/engine/engine_error.h"
#include "storage/io/buffered_file.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_session.h"
#include "storage/session/table_swap.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::MakeField;

// One stored row as the tests see it: RecordID, hash, and per field NULL
// or bytes.
struct Row {
  std::int32_t Id = 0;
  TDigest Hash{};
  std::map<std::string, std::string> Values;  // absent: NULL
};

// Each test gets its own engine, session and temporary directory, so table names such as "Claim"
// can be used again from test to test.
class TableRebuildTest : public ::testing::Test {
 protected:
  TableRebuildTest() : session_(std::make_unique<TDataSession>(engine_)) {
    engine_.StartEngine("korvel.lck");
    directory_ = &session_->OpenDirectory("db", dir_.path(), false, false, 0);
  }
  // The hook is set through a free function and so outlives the fixture. Clearing it here covers a
  // test that leaves early, whose hook would otherwise still refer to its dead local variables.
  ~TableRebuildTest() override { SetTableSwapMoveHookForTesting({}); }

  // The number in secondary is the field that gets the one secondary index; 0 means no such index.
  // An empty password makes an unencrypted table.
  void Create(const std::string& name, std::vector<FieldDescriptor> fields,
              std::uint32_t secondary = 0, const std::string& password = {}) {
    TCreateTableInput input;
    input.Fields = std::move(fields);
    input.Description = "claims";
    input.Encrypted = !password.empty();
    input.Password = password;
    // Slot 0 is left empty, so the table has no primary key and the secondary index goes to slot
    // 1. With secondary = 2 the index BySecond covers field 2.
    if (secondary > 0) {
      input.SecondaryCount = 1;
      input.Indexes[1].Name = "BySecond";
      input.Indexes[1].FieldNumbers[0] = static_cast<std::int16_t>(secondary);
    }
    // The new table comes back open. It is closed here so that Fill and the test can open it by
    // name.
    TDataTable& table = CreateTableFiles(*directory_, name, input, false);
    directory_->CloseTable(&table, false, false, false, false);
  }

  // Appends the rows, with holes (deleted records) between them, and sets
  // the counters.
  void Fill(const std::string& name, const std::vector<Row>& rows, std::int32_t lastAutoInc,
            std::int32_t lastRecordId) {
    // The only OpenTable call here that passes true for the seventh argument, and the only one
    // whose table is then written to.
    TDataTable& table = directory_->OpenTable(name, {}, false, false, false, false, true, false);
    const std::span<const FieldDescriptor> fields = table.GetTableFields();
    for (const Row& row : rows) {
      // Two passes for each row: pass 0 allocates a record and frees it again, pass 1 allocates
      // the record that takes the row.
      for (int hole = 0; hole < 2; ++hole) {
        TRecord* record = nullptr;
        (void)table.AllocRecord(nullptr, record);
        if (hole == 0) {
          // A deleted record before each live one.
          table.FreeRecordSlot(*record);
          table.ReleaseRecordBuffer(record);
          continue;
        }
        // ID and hash are set by hand to known values, so a rebuild that made new ones would show
        // up in SameRows.
        record->SetRecordID(row.Id);
        record->SetRecordHash(row.Hash);
        for (const FieldDescriptor& field : fields) {
          std::uint8_t* at = record->Data() + field.Offset;
          const auto value = row.Values.find(field.Name);
          // A field missing from the row is skipped and keeps the bytes the allocated record came
          // with; Rows has to find a 0 flag there.
          if (value == row.Values.end()) continue;
          // A stored field starts with a flag byte, 0 for NULL and 1 for a value. The value's
          // bytes follow at offset + 1.
          at[0] = 1;
          // The length is cut to the stored size so that a long value can't run into the next
          // field. A shorter one fills only the front.
          std::memcpy(at + 1, value->second.data(),
                      std::min<std::size_t>(value->second.size(), field.StoredSize));
        }
        record->SetDirty(true);
        table.ReleaseRecordBuffer(record);
        // Only live rows are counted. Rows later compares this count with the number of records it
        // finds in use.
        table.IncRecordCount();
      }
    }
    // The counters come last, so whatever the appends did to them, the table closes with exactly
    // the values the test asked for.
    table.SetNextAutoInc(lastAutoInc);
    table.SetNextRecordID(lastRecordId);
    directory_->CloseTable(&table, false, false, false, false);
  }

  // The live rows of a table in physical order.
  std::vector<Row> Rows(const std::string& name, std::int32_t* lastAutoInc = nullptr,
                        std::int32_t* lastRecordId = nullptr) {
    TDataTable& table = directory_->OpenTable(name, {}, false, false, false, false, false, false);
    std::vector<Row> rows;
    const std::span<const FieldDescriptor> fields = table.GetTableFields();
    // Record numbers start at 1 and run through deleted records too, so the status has to be
    // checked for each one.
    for (std::int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
      TRecord* record = nullptr;
      (void)table.GetRecordBuffer(nullptr, n, false, kReadDirectionForward, record);
      if (record->GetStatus() == kRecordInUse) {
        Row row;
        row.Id = record->GetRecordID();
        row.Hash = record->GetRecordHash();
        for (const FieldDescriptor& field : fields) {
          const std::uint8_t* at = record->Data() + field.Offset;
          // A NULL field gets no entry in the map, which is how Row tells NULL from a value of
          // zeros.
          if (at[0] == 0) continue;
          // Takes the full stored size, so a short string comes back with the bytes behind it.
          // SameRows allows for that.
          row.Values[field.Name] =
              std::string(reinterpret_cast<const char*>(at + 1), field.StoredSize);
        }
        rows.push_back(row);
      }
      table.ReleaseRecordBuffer(record);
    }
    // The table's own count must agree with the scan. This check runs in every test that reads
    // rows back.
    EXPECT_EQ(static_cast<std::size_t>(table.GetRecordCount()), rows.size());
    if (lastAutoInc != nullptr) *lastAutoInc = table.GetNextAutoInc();
    if (lastRecordId != nullptr) *lastRecordId = table.GetNextRecordID();
    directory_->CloseTable(&table, false, false, false, false);
    return rows;
  }

  // Asks the engine's file registry. The name needs its extension, and it is joined to the
  // directory path without a separator.
  bool FileThere(const std::string& name) {
    return GetFileRegistry(engine_, false).FileExists(directory_->Path() + name);
  }

  // The same seed gives the same rows in each run, because the sequence of mt19937 is fixed by the
  // standard.
  static std::vector<Row> SampleRows(int count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) {
      Row row;
      // IDs leave gaps: 1000, 1007, 1014 and so on. Records renumbered in sequence by a rebuild
      // would not match.
      row.Id = 1000 + i * 7;
      for (auto& b : row.Hash) b = static_cast<std::uint8_t>(random());
      // A draw divisible by 3 leaves Name out, so about a third of the rows have a NULL name.
      // Amount is NULL for about a quarter.
      if (random() % 3 != 0) row.Values["Name"] = "name" + std::to_string(random() % 1000);
      if (random() % 4 != 0) {
        // The number is stored as its four raw bytes, the form in which Fill copies it into the
        // record.
        std::string amount(4, '\0');
        const std::uint32_t v = random();
        std::memcpy(amount.data(), &v, 4);
        row.Values["Amount"] = amount;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // The order of these members matters. The session is built from engine_, so the engine must be
  // constructed before it and destroyed after it. The pointer directory_ refers to what the
  // session opened and is not owned here.
  TDataEngine engine_;
  testing::TempDir dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
};

// The arguments are not interchangeable: a holds rows read from a table, b the rows expected. Row
// order counts as well. A value in a may be longer than in b if the rest is zero bytes, so
// "name42" matches a stored "name42" padded with zeros.
bool SameRows(const std::vector<Row>& a, const std::vector<Row>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Id != b[i].Id || a[i].Hash != b[i].Hash) return false;
    for (const auto& [name, value] : b[i].Values) {
      const auto found = a[i].Values.find(name);
      if (found == a[i].Values.end() || found->second.compare(0, value.size(), value) != 0 ||
          found->second.find_first_not_of('\0', value.size()) != std::string::npos) {
        return false;
      }
    }
    // Every value of b was found in a by now, so equal sizes mean that a has no extra ones, such
    // as a NULL that turned into a value.
    if (a[i].Values.size() != b[i].Values.size()) return false;
  }
  return true;
}

std::vector<FieldDescriptor> ClaimFields() {
  return {MakeField(1, "Name", field_type::kString, 20),
          MakeField(2, "Amount", field_type::kInteger)};
}

TEST_F(TableRebuildTest, OptimiseKeepsRecordIdsHashesAndCountersAndLeavesBackups) {
  Create("Claim", ClaimFields(), 2);
  const std::vector<Row> rows = SampleRows(40, 7);
  // Both counters differ from what the rows would suggest: the highest ID is 1000 + 39 * 7 = 1273,
  // the counter 5000. A rebuild that worked the counter out from the records would fail.
  Fill("Claim", rows, 77, 5000);
  // Read after Fill has closed the table and before the rebuild, to be compared with the backup
  // later.
  const std::string before = testing::ReadWholeFile(dir_.file("Claim.dat"));
  TPhysicalRecordCopy loop;
  // Passing false keeps the old files as backups; the tests that pass true expect none.
  RebuildTable(*directory_, "Claim", false, loop);
  std::int32_t autoInc = 0;
  std::int32_t recordId = 0;
  const std::vector<Row> after = Rows("Claim", &autoInc, &recordId);
  EXPECT_TRUE(SameRows(after, rows));
  EXPECT_EQ(autoInc, 77);
  EXPECT_EQ(recordId, 5000);
  // The deleted records are gone: one record per row.
  TDataTable& table = directory_->OpenTable("Claim", {}, false, false, false, false, false, false);
  EXPECT_EQ(table.GetPhysicalRecordCount(), 40);
  // The count covers secondary indexes only; the empty slot 0 is not part of it.
  EXPECT_EQ(table.GetIndexCount(), 1);
  EXPECT_EQ(table.GetIndexDescriptor(1).Name, "BySecond");
  EXPECT_EQ(table.GetDescription(), "claims");
  directory_->CloseTable(&table, false, false, false, false);
  // The old files are the backups, byte for byte.
  EXPECT_TRUE(FileThere("Claim.ibk"));
  EXPECT_EQ(testing::ReadWholeFile(dir_.file("Claim.dbk")), before);
  EXPECT_FALSE(FileThere("Claim.bbk"));  // the table has no BLOB file
  std::vector<std::string> tables;
  directory_->GetTableNames(tables, false);
  // Neither the backups nor a leftover scratch table may be listed as a table.
  EXPECT_EQ(tables, std::vector<std::string>{"Claim"});
}

TEST_F(TableRebuildTest, OptimiseCarriesTheSettingsOfAnEncryptedTable) {
  Create("Secret", ClaimFields(), 0, "pw");
  const std::vector<Row> rows = SampleRows(6, 5);
  Fill("Secret", rows, 4, 60);
  TDataTable& before =
      directory_->OpenTable("Secret", {}, false, false, false, false, false, false);
  // A copy, not a reference, because the table is closed and its files are replaced before the
  // values are compared.
  const TableFileHeader old = before.GetDataHeader();
  directory_->CloseTable(&before, false, false, false, false);
  TPhysicalRecordCopy loop;
  RebuildTable(*directory_, "Secret", true, loop);
  // Reading the rows back also shows that the rebuilt encrypted table still opens and yields the
  // same values.
  EXPECT_TRUE(SameRows(Rows("Secret"), rows));
  TDataTable& after = directory_->OpenTable("Secret", {}, false, false, false, false, false, false);
  const TableFileHeader& now = after.GetDataHeader();
  EXPECT_TRUE(now.Encrypted);
  EXPECT_EQ(now.PasswordCheck, old.PasswordCheck);
  EXPECT_EQ(after.GetPassword(), "pw");
  EXPECT_EQ(now.LocaleId, old.LocaleId);
  EXPECT_EQ(now.IndexPageSize, old.IndexPageSize);
  EXPECT_EQ(now.BlobBlockSize, old.BlobBlockSize);
  EXPECT_EQ(now.Description, old.Description);
  EXPECT_EQ(now.RecordSize, old.RecordSize);
  directory_->CloseTable(&after, false, false, false, false);
}

TEST_F(TableRebuildTest, OptimiseWithoutBackupKeepsNoOldFiles) {
  // The BLOB field gives the table a third file, so that all three backup names are worth
  // checking.
  Create("Claim", {MakeField(1, "Name", field_type::kString, 20),
                   MakeField(2, "Amount", field_type::kInteger),
                   MakeField(3, "Notes", field_type::kBlob, 0, field_subtype::kMemo)});
  // SampleRows sets no Notes value, so the physical loop meets only NULL BLOB fields and doesn't
  // refuse the table.
  const std::vector<Row> rows = SampleRows(5, 3);
  Fill("Claim", rows, 3, 2000);
  TPhysicalRecordCopy loop;
  RebuildTable(*directory_, "Claim", true, loop);
  EXPECT_TRUE(SameRows(Rows("Claim"), rows));
  for (const char* backup : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) {
    EXPECT_FALSE(FileThere(backup)) << backup;
  }
  EXPECT_TRUE(FileThere("Claim.blb"));
}

TEST_F(TableRebuildTest, AFailedSwapLeavesTheOldTableAndNoScratchTable) {
  Create("Claim", ClaimFields());
  const std::vector<Row> rows = SampleRows(10, 11);
  Fill("Claim", rows, 1, 100);
  const std::string before = testing::ReadWholeFile(dir_.file("Claim.dat"));
  // Each round lets a different move of the swap fail. With failAt = 3, moves 1 and 2 go through,
  // move 3 is refused, and any later one goes through again, so moves that put the old files back
  // are not blocked.
  for (int failAt = 1; failAt <= 4; ++failAt) {
    SCOPED_TRACE(failAt);
    int count = 0;
    SetTableSwapMoveHookForTesting([&](const std::string&, const std::string&) {
      return ++count == failAt ? KORVEL_OSEACCES : KORVEL_NONE;
    });
    TPhysicalRecordCopy loop;
    EXPECT_EQ(CodeOf([&] { RebuildTable(*directory_, "Claim", true, loop); }), KORVEL_OSEACCES);
    // Must go before count leaves scope, since the hook holds a reference to it.
    SetTableSwapMoveHookForTesting({});
    // The data file is unchanged byte for byte, so each round also starts from the same table as
    // the first.
    EXPECT_EQ(testing::ReadWholeFile(dir_.file("Claim.dat")), before);
    EXPECT_TRUE(SameRows(Rows("Claim"), rows));
    std::vector<std::string> tables;
    directory_->GetTableNames(tables, false);
    EXPECT_EQ(tables, std::vector<std::string>{"Claim"});
  }
}

TEST_F(TableRebuildTest, ALoopFailureRemovesTheNewTable) {
  Create("Claim", {MakeField(1, "Name", field_type::kString, 20),
                   MakeField(2, "Notes", field_type::kBlob, 0, field_subtype::kMemo)});
  Row withBlob;
  withBlob.Id = 1;
  // No BLOB is written. A Notes field that isn't NULL is enough to make the loop refuse the
  // record.
  withBlob.Values["Notes"] = std::string(8, '\1');
  Fill("Claim", {withBlob}, 0, 1);
  TPhysicalRecordCopy loop;
  // BLOB contents are not carried by the physical loop: it says so.
  EXPECT_EQ(CodeOf([&] { RebuildTable(*directory_, "Claim", false, loop); }), KORVEL_INTERNALLIMIT);
  std::vector<std::string> tables;
  directory_->GetTableNames(tables, false);
  EXPECT_EQ(tables, std::vector<std::string>{"Claim"});
  // Backups were asked for, but the failure comes while records are being copied, before the old
  // files are moved.
  EXPECT_FALSE(FileThere("Claim.dbk"));
  EXPECT_EQ(Rows("Claim").size(), 1u);
}

// A hash-excluded field in the middle: every other value stays in its own
// column of the copy.
TEST_F(TableRebuildTest, ACopyKeepsEveryValueInItsColumn) {
  Create(
      "Claim",
      {MakeField(1, "First", field_type::kString, 10), MakeField(2, "Middle", field_type::kInteger),
       MakeField(3, "Last", field_type::kString, 10), MakeField(4, "Count", field_type::kSmallInt)},
      4);
  std::vector<Row> rows;
  for (int i = 0; i < 6; ++i) {
    Row row;
    row.Id = i + 1;
    row.Values["First"] = "f" + std::to_string(i);
    // The length is given, so all four bytes are taken as the raw integer.
    row.Values["Middle"] = std::string("\x01\x02\x03\x04", 4);
    if (i % 2 == 0) row.Values["Last"] = "l" + std::to_string(i);
    // Adding the character '\0' appends a real zero byte, which makes the two bytes of a small
    // integer. An empty literal would append nothing.
    row.Values["Count"] = std::string(1, static_cast<char>('a' + i)) + '\0';
    rows.push_back(row);
  }
  Fill("Claim", rows, 0, 6);
  TDataTable& source = directory_->OpenTable("Claim", {}, false, false, false, false, false, false);
  std::vector<TCopySourceField> fields;
  for (const FieldDescriptor& field : source.GetTableFields()) {
    // The second member marks a field to leave out of the copy.
    fields.push_back({field, field.Name == "Middle"});
  }
  IndexDescriptorSet indexes{};
  // Slot 0 and the single secondary index are taken over; the other slots, the full-text one
  // included, stay empty.
  for (std::uint32_t slot = 0; slot <= 1; ++slot) indexes[slot] = source.GetIndexDescriptor(slot);
  // The third argument is the number of secondary indexes in the set, the fourth says whether the
  // plan takes indexes along.
  const TCopyPlan plan = PlanTableCopy(fields, indexes, 1, true);
  plan.CheckInvariants();
  ASSERT_EQ(plan.Fields.size(), 3u);
  EXPECT_EQ(plan.SecondaryCount, 1u);
  EXPECT_EQ(plan.Indexes[1].FieldNumbers[0], 3);  // "Count" is the third field now
  TPhysicalRecordCopy loop;
  CopyTableTo(source, plan, *directory_, "Copy", loop);
  directory_->CloseTable(&source, false, false, false, false);

  std::vector<Row> expected = rows;
  for (Row& row : expected) row.Values.erase("Middle");
  EXPECT_TRUE(SameRows(Rows("Copy"), expected));
  TDataTable& copy = directory_->OpenTable("Copy", {}, false, false, false, false, false, false);
  EXPECT_EQ(copy.GetFieldCount(), 3);
  EXPECT_EQ(copy.GetFieldDescriptor(2)->Name, "Last");
  EXPECT_EQ(copy.GetIndexDescriptor(1).FieldNumbers[0], 3);
  directory_->CloseTable(&copy, false, false, false, false);

  // Copying onto an existing table replaces it; a bad name is refused.
  TDataTable& again = directory_->OpenTable("Claim", {}, false, false, false, false, false, false);
  // This plan carries no indexes, unlike the first, so the index checks below can tell the
  // replaced table from the earlier copy.
  CopyTableTo(again, PlanTableCopy(fields, indexes, 1, false), *directory_, "Copy", loop);
  EXPECT_EQ(CodeOf([&] { CopyTableTo(again, plan, *directory_, "../Copy", loop); }),
            KORVEL_OSEACCES);
  directory_->CloseTable(&again, false, false, false, false);
  TDataTable& replaced =
      directory_->OpenTable("Copy", {}, false, false, false, false, false, false);
  EXPECT_EQ(replaced.GetIndexCount(), 0);
  EXPECT_TRUE(replaced.HasNoPrimaryKey());
  directory_->CloseTable(&replaced, false, false, false, false);
  EXPECT_TRUE(SameRows(Rows("Copy"), expected));
  // Replacing a table through a copy leaves no backup, unlike a rebuild called with false.
  EXPECT_FALSE(FileThere("Copy.dbk"));
}

// B is left out, so A stays field 1 and C moves from 3 to 2, and every index has to be renumbered
// to match. OnB loses its only field and is dropped, which moves OnAAndId from slot 2 to slot 1.
TEST(CopyPlanTest, IndexesFollowTheFieldsThatCameAlong) {
  std::vector<TCopySourceField> fields = {
      {MakeField(1, "A", field_type::kInteger), false},
      {MakeField(2, "B", field_type::kInteger), true},
      {MakeField(3, "C", field_type::kString, 5), false},
  };
  // The copy holds C as an ordinary field, so the plan must clear this mark.
  fields[2].Field.Computed = true;
  IndexDescriptorSet indexes{};
  indexes[0].FieldNumbers[0] = 3;
  indexes[0].Unique = true;
  indexes[1].Name = "OnB";
  indexes[1].FieldNumbers[0] = 2;
  indexes[2].Name = "OnAAndId";
  indexes[2].FieldNumbers[0] = 1;
  // A negative number is not a position among the fields, so it must come through without
  // renumbering.
  indexes[2].FieldNumbers[1] = -1;
  // The full-text index covers B and C. Without B, C closes up to the first position under its new
  // number: {2, 3} becomes {2, 0}, with a key field count of 1.
  indexes[kFullTextSlot].FieldNumbers[0] = 2;
  indexes[kFullTextSlot].FieldNumbers[1] = 3;
  const TCopyPlan plan = PlanTableCopy(fields, indexes, 2, true);
  plan.CheckInvariants();
  ASSERT_EQ(plan.Fields.size(), 2u);
  EXPECT_EQ(plan.Fields[1].Name, "C");
  EXPECT_EQ(plan.Fields[1].Number, 2);
  EXPECT_FALSE(plan.Fields[1].Computed);
  EXPECT_EQ(plan.Indexes[0].FieldNumbers[0], 2);
  ASSERT_EQ(plan.SecondaryCount, 1u);
  EXPECT_EQ(plan.Indexes[1].Name, "OnAAndId");
  EXPECT_EQ(plan.Indexes[1].FieldNumbers[0], 1);
  EXPECT_EQ(plan.Indexes[1].FieldNumbers[1], -1);
  EXPECT_EQ(plan.Indexes[kFullTextSlot].FieldNumbers[0], 2);
  EXPECT_EQ(plan.Indexes[kFullTextSlot].FieldNumbers[1], 0);
  EXPECT_EQ(plan.Indexes[kFullTextSlot].KeyFieldCount, 1);

  // With the last argument false no index survives, not even those whose fields all came along.
  const TCopyPlan bare = PlanTableCopy(fields, indexes, 2, false);
  bare.CheckInvariants();
  EXPECT_EQ(bare.SecondaryCount, 0u);
  EXPECT_EQ(bare.Indexes[0], IndexDescriptor{});
  EXPECT_EQ(bare.Indexes[kFullTextSlot], IndexDescriptor{});

  // Only the B field in the full-text index: none is left.
  indexes[kFullTextSlot].FieldNumbers[1] = 0;
  EXPECT_EQ(PlanTableCopy(fields, indexes, 0, true).Indexes[kFullTextSlot], IndexDescriptor{});
}

TEST(CopyPlanTest, BrokenPlansAreCaught) {
  // Builds a fresh valid plan on each call, so that every case below breaks one rule only.
  auto good = [] {
    TCopyPlan plan;
    plan.Fields = {MakeField(1, "A", field_type::kInteger),
                   MakeField(2, "B", field_type::kString, 4)};
    plan.SecondaryCount = 1;
    plan.Indexes[0].FieldNumbers[0] = 2;
    plan.Indexes[1].FieldNumbers[0] = -1;
    plan.Indexes[kFullTextSlot].FieldNumbers[0] = 2;
    return plan;
  };
  // Without this check a plan that was bad from the start would make all the cases below pass.
  EXPECT_NO_THROW(good().CheckInvariants());
  // In order: field numbers that don't run 1, 2; a computed field; too many secondary indexes; an
  // index beyond SecondaryCount; field 3 in a plan of two; a gap in an index's field list; and -1
  // in the full-text index, though a secondary index may hold it.
  const std::vector<std::function<void(TCopyPlan&)>> breaks = {
      [](TCopyPlan& p) { p.Fields[1].Number = 3; },
      [](TCopyPlan& p) { p.Fields[0].Computed = true; },
      [](TCopyPlan& p) { p.SecondaryCount = 31; },
      [](TCopyPlan& p) { p.Indexes[2].Name = "Stray"; },
      [](TCopyPlan& p) { p.Indexes[0].FieldNumbers[0] = 3; },
      [](TCopyPlan& p) { p.Indexes[1].FieldNumbers[2] = 1; },
      [](TCopyPlan& p) { p.Indexes[kFullTextSlot].FieldNumbers[0] = -1; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    TCopyPlan plan = good();
    breaks[i](plan);
    EXPECT_THROW(plan.CheckInvariants(), std::logic_error) << i;
  }
}

TEST(CopyPlanTest, RecordValuesArePairedByName) {
  std::vector<FieldDescriptor> source = {MakeField(1, "A", field_type::kInteger),
                                         MakeField(2, "B", field_type::kInteger),
                                         MakeField(3, "C", field_type::kInteger)};
  std::vector<FieldDescriptor> target = {MakeField(1, "c", field_type::kInteger),
                                         MakeField(2, "A", field_type::kInteger),
                                         MakeField(3, "New", field_type::kInteger)};
  // AssignRecordLayout fills in the offsets of the fields, which the copy below relies on. The
  // layout itself isn't used again.
  RecordLayout layout;
  ASSERT_EQ(AssignRecordLayout(source, layout), KORVEL_NONE);
  ASSERT_EQ(AssignRecordLayout(target, layout), KORVEL_NONE);
  const std::vector<std::int32_t> pairing = PairFieldsByName(source, target);
  // One entry per target field, holding the position of its source field from 0, or -1 for none.
  // Names match regardless of case: "c" finds C at 2, A is at 0, New has no partner.
  EXPECT_EQ(pairing, (std::vector<std::int32_t>{2, 0, -1}));
  std::vector<std::uint8_t> in(64, 0);
  // Filled with a value that isn't zero, so bytes the copy cleared can be told from bytes it never
  // touched.
  std::vector<std::uint8_t> out(64, 0xEE);
  // Each of the bytes 5 to 24 holds its own index. The copy must carry this stretch over
  // unchanged, whatever the pairing.
  for (std::size_t i = 5; i < 25; ++i) in[i] = static_cast<std::uint8_t>(i);
  in[source[0].Offset] = 1;
  in[source[0].Offset + 1] = 0xA1;
  in[source[2].Offset] = 0;  // C is NULL
  // A stale byte behind a NULL flag, which must not reach the target.
  in[source[2].Offset + 1] = 0xC1;
  CopyRecordValues(pairing, source, in.data(), target, out.data());
  for (std::size_t i = 5; i < 25; ++i) EXPECT_EQ(out[i], i);
  EXPECT_EQ(out[target[0].Offset], 0);      // NULL stays NULL
  EXPECT_EQ(out[target[0].Offset + 1], 0);  // and carries no bytes
  EXPECT_EQ(out[target[1].Offset], 1);
  EXPECT_EQ(out[target[1].Offset + 1], 0xA1);
  EXPECT_EQ(out[target[2].Offset], 0xEE);  // unpaired: left as the caller made it
}

}  // namespace
}  // namespace korvel
