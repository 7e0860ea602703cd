// Files of another table put in place of a table's own: the table stamp in
// the headers tells them apart. Opening refuses such a table; verify names
// the file and writes nothing; repair rebuilds the indexes from the records
// or, for a BLOB file, keeps none of its blocks (every note NULL). Files
// without a stamp (made before it existed) open as they always did.

#include <algorithm>
#include <filesystem>

#include "cursor/maintenance/tests/verify_repair_fixture.h"
#include "testing/engine_test_support.h"

namespace korvel::testing {
namespace {

const std::string kIndexesBad = "Indexes do not match record data and are invalid";
const std::string kIndexesFixing =
    "Indexes do not match record data and are invalid, starting to fix indexes";
const std::string kIndexesFixed = "Invalid indexes fixed";

std::uint64_t StampAt(const std::vector<std::uint8_t>& file, std::uint32_t offset) {
  return le::Load64(file.data() + offset);
}

class ForeignFileTest : public ::testing::Test, protected VerifyRepairFixture {
 protected:
  // The sound table's files, then the files of a second table of the same
  // name and structure that holds fewer records (1, 2 and 5, with notes).
  void MakeBothTables() {
    MakeSoundTable();
    own_ = Files();
    directory_->DeleteTable(kTable);
    MakeTable();
    {
      auto cursor = OpenTable();
      for (const std::int32_t i : {1, 2, 5}) AppendRow(*cursor, i);
      cursor->CloseCursor();
    }
    other_ = Files();
    ASSERT_NE(StampAt(own_.at(DataExt()), data_header_offset::kTableStamp),
              StampAt(other_.at(DataExt()), data_header_offset::kTableStamp));
  }
  ErrorCode OpenCode() {
    return CodeOf([&] {
      auto cursor = OpenTable();
      cursor->CloseCursor();
    });
  }
  // Every header of the table carries the data header's stamp.
  void ExpectOneStamp() {
    const TFileImages files = Files();
    const std::uint64_t stamp = StampAt(files.at(DataExt()), data_header_offset::kTableStamp);
    EXPECT_NE(stamp, 0u);
    EXPECT_EQ(StampAt(files.at(IndexExt()), index_header_offset::kTableStamp), stamp);
    EXPECT_EQ(StampAt(files.at(BlobExt()), blob_header_offset::kTableStamp), stamp);
  }
  void ExpectRows(bool notes) {
    std::map<std::int32_t, TRowSeen> byId;
    for (const auto& [recordId, row] : Rows()) byId[row.Id] = row;
    EXPECT_EQ(byId.size(), 6u);
    for (const std::int32_t i : {1, 2, 3, 5, 7, 8}) {
      ASSERT_TRUE(byId.contains(i)) << "record " << i << " is gone";
      EXPECT_EQ(byId[i], Expected(i, notes)) << "record " << i;
    }
  }
  // The keys of ByCode in index order: 1, 2, 3, 5, 7, 8 once the index is
  // this table's own.
  std::vector<std::int32_t> CodesByIndex() {
    auto cursor = NewCursor(kTable);
    cursor->OpenCursor();
    cursor->SelectIndexNumber(1);  // ByCode
    std::vector<std::uint8_t> record(cursor->RecordSize());
    std::vector<std::int32_t> codes;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = false;
      std::int32_t code = 0;
      cursor->GetFieldValue(kCode, record.data(), isNull, &code);
      codes.push_back(code);
    }
    cursor->CloseCursor();
    return codes;
  }

  TFileImages own_;
  TFileImages other_;
};

TEST_F(ForeignFileTest, AnotherTablesIndexFileIsRefusedReportedAndRebuilt) {
  MakeBothTables();
  TFileImages mixed = own_;
  mixed.at(IndexExt()) = other_.at(IndexExt());
  WriteFiles(mixed);
  EXPECT_EQ(OpenCode(), KORVEL_HEADERCORRUPT) << "another table's index opened";

  const TVerifyRun verify = RunCheck(true);
  EXPECT_FALSE(verify.Result);
  EXPECT_EQ(verify.Lines,
            (std::vector<std::string>{"Index file belongs to another table", kIndexesBad}));
  EXPECT_TRUE(Files() == mixed) << "verify changed the files";

  const TVerifyRun repair = RunCheck(false);
  EXPECT_FALSE(repair.Result);
  EXPECT_EQ(repair.Lines,
            (std::vector<std::string>{"Index file belongs to another table, error fixed",
                                      kIndexesFixing, kIndexesFixed}));
  const TVerifyRun again = RunCheck(true);
  EXPECT_TRUE(again.Result);
  EXPECT_EQ(again.Lines, std::vector<std::string>{});
  ExpectOneStamp();
  EXPECT_EQ(OpenCode(), KORVEL_NONE);
  ExpectRows(true);
  EXPECT_EQ(CodesByIndex(), (std::vector<std::int32_t>{1, 2, 3, 5, 7, 8}));
}

TEST_F(ForeignFileTest, AnotherTablesBlobFileIsRefusedAndItsValuesAreNotTaken) {
  MakeBothTables();
  TFileImages mixed = own_;
  mixed.at(BlobExt()) = other_.at(BlobExt());
  WriteFiles(mixed);
  EXPECT_EQ(OpenCode(), KORVEL_HEADERCORRUPT) << "another table's BLOB file opened";

  // Records 1, 2 and 5 refer to blocks the other table's file happens to
  // have, under the same BLOB ids: without the stamp they would read as
  // notes. Each record that refers to a block is named, deleted ones too.
  std::vector<std::string> verifyLines = {"BLOB file belongs to another table"};
  std::vector<std::string> repairLines = {"BLOB file belongs to another table, error fixed"};
  for (const int n : {1, 2, 4, 5, 6, 7, 8}) {
    const std::string head =
        "Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n);
    const std::string id = std::to_string(n);
    verifyLines.push_back(head + " (logical record ID of " + id + ")");
    repairLines.push_back(head + "(logical record ID of " + id + "), error fixed");
  }
  const TVerifyRun verify = RunCheck(true);
  EXPECT_FALSE(verify.Result);
  EXPECT_EQ(verify.Lines, verifyLines);
  EXPECT_TRUE(Files() == mixed) << "verify changed the files";

  const TVerifyRun repair = RunCheck(false);
  EXPECT_FALSE(repair.Result);
  EXPECT_EQ(repair.Lines, repairLines);
  const TVerifyRun again = RunCheck(true);
  EXPECT_TRUE(again.Result);
  EXPECT_EQ(again.Lines, std::vector<std::string>{});
  ExpectOneStamp();
  ExpectRows(false);
  // New notes go to the table's own (now empty) BLOB file.
  {
    auto cursor = OpenTable();
    AppendRow(*cursor, 20);
    cursor->CloseCursor();
  }
  std::map<std::int32_t, TRowSeen> byId;
  for (const auto& [recordId, row] : Rows()) byId[row.Id] = row;
  EXPECT_EQ(byId[20], Expected(20));
  EXPECT_TRUE(RunCheck(true).Result);
}

// Tables made before the stamp have zeros there; a file of either age
// opens beside one of the other, and repair and verify leave them be.
TEST_F(ForeignFileTest, UnstampedFilesOpenAsBefore) {
  MakeSoundTable();
  const TFileImages stamped = Files();
  struct TCase {
    const char* Name;
    bool Data, Index, Blob;  // which headers lose their stamp
  };
  for (const TCase& c : {TCase{"all", true, true, true}, TCase{"data only", true, false, false},
                         TCase{"index only", false, true, false},
                         TCase{"BLOB only", false, false, true}}) {
    SCOPED_TRACE(c.Name);
    TFileImages files = stamped;
    auto unstamp = [](std::vector<std::uint8_t>& file, std::uint32_t at) {
      std::fill_n(file.begin() + at, 8, 0);
    };
    if (c.Data) unstamp(files.at(DataExt()), data_header_offset::kTableStamp);
    if (c.Index) unstamp(files.at(IndexExt()), index_header_offset::kTableStamp);
    if (c.Blob) unstamp(files.at(BlobExt()), blob_header_offset::kTableStamp);
    WriteFiles(files);
    EXPECT_EQ(OpenCode(), KORVEL_NONE);
    ExpectRows(true);
    EXPECT_EQ(CodesByIndex(), (std::vector<std::int32_t>{1, 2, 3, 5, 7, 8}));
    const TVerifyRun verify = RunCheck(true);
    EXPECT_TRUE(verify.Result);
    EXPECT_EQ(verify.Lines, std::vector<std::string>{});
    // Appending writes headers again: the stamps stay as they were.
    {
      auto cursor = OpenTable();
      AppendRow(*cursor, 30);
      DeleteSlot(*cursor, 9);
      cursor->CloseCursor();
    }
    const TFileImages after = Files();
    for (const auto& [ext, offset] :
         {std::pair{DataExt(), data_header_offset::kTableStamp},
          std::pair{IndexExt(), index_header_offset::kTableStamp},
          std::pair{BlobExt(), blob_header_offset::kTableStamp}}) {
      EXPECT_EQ(StampAt(after.at(ext), offset), StampAt(files.at(ext), offset)) << ext;
    }
  }
}

// An index file made again for the table takes the data header's stamp,
// so the table opens again afterwards.
TEST_F(ForeignFileTest, ARecreatedIndexFileTakesTheTablesStamp) {
  MakeSoundTable();
  std::filesystem::remove(PathOf(IndexExt()));
  EXPECT_EQ(OpenCode(), KORVEL_NONE);
  ExpectOneStamp();
  EXPECT_EQ(OpenCode(), KORVEL_NONE);
  // Emptying keeps it too.
  {
    auto cursor = NewCursor(kTable);
    cursor->SetExclusive(true);
    cursor->OpenCursor();
    cursor->EmptyTable();
    cursor->CloseCursor();
  }
  ExpectOneStamp();
  EXPECT_EQ(OpenCode(), KORVEL_NONE);
}

}  // namespace
}  // namespace korvel::testing
