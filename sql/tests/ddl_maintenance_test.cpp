// Each maintenance statement runs its table operation with the statement's
// callbacks: VERIFY reports a damaged table and changes nothing, REPAIR
// mends it, OPTIMIZE drops the free slots, UPGRADE reports on a current
// table, EMPTY counts what it removed; IF EXISTS only suppresses the
// operation on a missing table.

#include "sql/tests/ddl_test_support.h"
#include "storage/format/little_endian.h"
#include "storage/session/data_session.h"

namespace korvel::testing {
namespace {

// Runs maintenance statements on a Claim table of 20 rows and checks the rows, the file's bytes
// and what the callbacks received. RunRecorded hooks three callbacks to a statement, and each
// casts its self pointer back to the fixture and appends to progress_, steps_ or lines_. These
// vectors grow from run to run, so a test that runs several statements calls Clear between them.
// Where just the outcome counts, the tests use Run or RunCode.
class DdlMaintenanceTest : public DdlFixture {
 protected:
  void SetUp() override {
    (void)Run("CREATE TABLE Claim (Id INTEGER, Name VARCHAR(20), PRIMARY KEY (Id))");
    std::vector<TRow> rows;
    for (int i = 1; i <= 20; ++i) rows.push_back({std::to_string(i), "N" + std::to_string(i)});
    AppendRows("Claim", rows);
  }

  // Runs with every callback recorded.
  std::unique_ptr<TQueryStatement> RunRecorded(const std::string& sql) {
    auto statement = std::make_unique<TQueryStatement>(*directory_);
    // The lambdas capture nothing and reach the fixture through self. The returned statement still
    // holds that pointer, so it must not outlive the fixture.
    statement->SetTableProgressCallback(this, [](void* self, int percent) {
      static_cast<DdlMaintenanceTest*>(self)->progress_.push_back(percent);
    });
    statement->SetMaintenanceProgressCallback(this, [](void* self, const std::string& step, int) {
      static_cast<DdlMaintenanceTest*>(self)->steps_.push_back(step);
    });
    statement->SetLogCallback(this, [](void* self, const std::string& text) {
      static_cast<DdlMaintenanceTest*>(self)->lines_.push_back(text);
    });
    statement->PrepareStatement(sql);
    statement->ExecuteStatement({}, false);
    return statement;
  }

  // Matches a whole line, so a fault followed by ", error fixed" does not count as the bare fault.
  bool HasLine(const std::string& text) const {
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }
  void Clear() {
    progress_.clear();
    steps_.clear();
    lines_.clear();
  }

  std::vector<int> progress_;
  std::vector<std::string> steps_;
  std::vector<std::string> lines_;
};

TEST_F(DdlMaintenanceTest, VerifyReportsADamagedTableAndRepairMendsIt) {
  (void)RunRecorded("VERIFY TABLE Claim");
  EXPECT_FALSE(steps_.empty());
  ASSERT_FALSE(lines_.empty());
  // A search fixed at position 0 is a prefix test; the start time that follows differs from run to
  // run.
  EXPECT_EQ(lines_.front().rfind("Verification of table Claim started at ", 0), 0u) << lines_.front();
  const std::string fault = "Record ID 1 for physical record # 2 is invalid";
  // Shows that the undamaged table does not report the fault, so the later hit comes from the
  // damage.
  EXPECT_FALSE(HasLine(fault));

  // Record 2 takes record 1's RecordID.
  std::string bytes = FileBytes("Claim.dat");
  {
    auto cursor = NewCursor("Claim");
    cursor->OpenCursor();
    // Skips the file's leading part, whose length depends on the field count, then one whole
    // record, then 5 bytes into the second record to its RecordID. The cursor is needed for these
    // sizes and is closed before the file is rewritten.
    const std::size_t at = FirstRecordOffset(static_cast<std::uint32_t>(cursor->FieldCount())) +
                           cursor->RecordSize() + 5u;
    cursor->CloseCursor();
    std::uint8_t id[4];
    le::StoreI32(id, 1);
    // Four bytes replace four, so the file keeps its length and nothing after them moves.
    bytes.replace(at, 4, reinterpret_cast<const char*>(id), 4);
  }
  WriteWholeFile(dir_.file("Claim.dat"), bytes);

  Clear();
  (void)RunRecorded("VERIFY TABLE Claim");
  EXPECT_TRUE(HasLine(fault));
  // VERIFY must leave the damaged file byte for byte as it was.
  EXPECT_EQ(FileBytes("Claim.dat"), bytes);

  Clear();
  (void)RunRecorded("REPAIR TABLE Claim");
  EXPECT_TRUE(HasLine(fault + ", error fixed"));
  EXPECT_EQ(lines_.front().rfind("Repair of table Claim started at ", 0), 0u);

  Clear();
  (void)RunRecorded("VERIFY TABLE Claim");
  EXPECT_FALSE(HasLine(fault));
  // The repair has to keep the record with the doubled ID, not drop it: all 20 rows are still
  // there.
  EXPECT_EQ(ReadRows("Claim").size(), 20u);
}

TEST_F(DdlMaintenanceTest, OptimizeDropsFreeSlotsAndKeepsTheRecords) {
  {
    auto cursor = NewCursor("Claim");
    cursor->OpenCursor();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    for (int n = 0; n < 4; ++n) {
      // Position 3 is used four times: after each delete another record moves into it, so four
      // different records go and 20 become 16. The conditional turns the bool into an error code,
      // so that both asserts compare codes.
      ASSERT_EQ(cursor->SetToRecNo(3) ? KORVEL_NONE : KORVEL_EOF, KORVEL_NONE);
      ASSERT_EQ(cursor->GetCurRecord(record.data(), false), KORVEL_NONE);
      cursor->DeleteRecord(record.data(), false);
    }
    cursor->CloseCursor();
  }
  const std::vector<TRow> before = ReadRows("Claim");
  ASSERT_EQ(before.size(), 16u);
  (void)RunRecorded("OPTIMIZE TABLE Claim NOBACKUP");
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), 100);
  EXPECT_EQ(ReadRows("Claim"), before);
  auto cursor = NewCursor("Claim");
  // The physical count takes in free slots; 16 here equals the 16 live rows, so none are left.
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), 16);
}

TEST_F(DdlMaintenanceTest, UpgradeOfACurrentTableReportsAndKeepsIt) {
  const std::vector<TRow> before = ReadRows("Claim");
  (void)RunRecorded("UPGRADE TABLE Claim");
  EXPECT_FALSE(lines_.empty());
  EXPECT_EQ(ReadRows("Claim"), before);
}

TEST_F(DdlMaintenanceTest, EmptyReportsTheRecordsItRemoved) {
  auto statement = Run("EMPTY TABLE Claim");
  EXPECT_EQ(statement->RowsAffected(), 20);
  EXPECT_TRUE(ReadRows("Claim").empty());
  // Emptying an already empty table is no error and counts 0.
  EXPECT_EQ(Run("EMPTY TABLE Claim")->RowsAffected(), 0);
}

TEST_F(DdlMaintenanceTest, IfExistsSuppressesOnlyTheOperation) {
  struct TCase {
    const char* Sql;
    bool Fails;
  };
  const TCase cases[] = {
      {"DROP TABLE IF EXISTS Nothing", false},      {"DROP TABLE Nothing", true},
      {"EMPTY TABLE IF EXISTS Nothing", false},     {"EMPTY TABLE Nothing", true},
      {"OPTIMIZE TABLE IF EXISTS Nothing", false},  {"VERIFY TABLE IF EXISTS Nothing", false},
      {"REPAIR TABLE IF EXISTS Nothing", false},    {"UPGRADE TABLE IF EXISTS Nothing", false},
      {"RENAME TABLE IF EXISTS Nothing TO Other", false},
      {"RENAME TABLE Nothing TO Other", true},
      {"DROP INDEX IF EXISTS Nothing.I", false},
      {"EXPORT TABLE IF EXISTS Nothing TO \"x.txt\"", false},
      // The table exists: the operation's own error is raised.
      {"OPTIMIZE TABLE IF EXISTS Claim ON NoSuchIndex", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const ErrorCode code = RunCode(c.Sql);
    if (c.Fails) {
      EXPECT_NE(code, KORVEL_NONE);
      // A failure has to come from running the statement. Without this check a misspelt statement,
      // refused by the parser, would pass as the expected error.
      EXPECT_NE(code, KORVEL_SQLPARSE);
    } else {
      EXPECT_EQ(code, KORVEL_NONE);
    }
  }
  // Neither RENAME of the missing table may have created its target.
  EXPECT_FALSE(directory_->TableExists("Other", false, false));
  EXPECT_EQ(ReadRows("Claim").size(), 20u);
}

TEST_F(DdlMaintenanceTest, RenameAndDropTheTable) {
  const std::vector<TRow> before = ReadRows("Claim");
  (void)Run("RENAME TABLE Claim TO Claims");
  EXPECT_FALSE(directory_->TableExists("Claim", false, false));
  // The rows must follow the table to its new name.
  EXPECT_EQ(ReadRows("Claims"), before);
  (void)Run("DROP TABLE Claims");
  EXPECT_FALSE(directory_->TableExists("Claims", false, false));
}

}  // namespace
}  // namespace korvel::testing
