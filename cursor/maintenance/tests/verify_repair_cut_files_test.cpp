// Index and BLOB files cut short or with their header wiped: verify names
// what is lost and writes nothing; repair rebuilds every index whose
// definition survives from the records, falls back to the RecordID primary
// index where the definitions are gone, turns BLOB values it cannot find
// into NULL (a line per record) and leaves a table that verifies clean and
// takes new records. A data file cut inside its header is the one case
// repair gives up on, saying so.

#include <algorithm>
#include <optional>

#include "cursor/maintenance/tests/verify_repair_fixture.h"

namespace korvel::testing {
namespace {

const std::string kIndexesBad = "Indexes do not match record data and are invalid";
const std::string kIndexesFixing =
    "Indexes do not match record data and are invalid, starting to fix indexes";
const std::string kIndexesFixed = "Invalid indexes fixed";

// Where the fixture's index file keeps its parts (4096-byte pages).
constexpr std::size_t kDescriptors = 512;
constexpr std::size_t kDescriptorSize = 768;
constexpr std::size_t kFirstPage = 25088;

enum class TFile : std::uint8_t { kIndex, kBlob };

struct TCutCase {
  const char* Name;
  TFile File;
  // The file keeps its first Cut bytes (nothing: it keeps all of them).
  std::optional<std::size_t> Cut;
  // Its first 512 bytes are zeros.
  bool ZeroHeader = false;
  // Each line a verification writes, and the line a repair writes for it.
  std::vector<std::pair<std::string, std::string>> Lines;
  // The secondary indexes the repaired table has, in slot order, and
  // whether its full-text index survives.
  std::vector<std::string> Indexes;
  bool TextIndex = true;
  // The notes read back empty (their values are lost).
  bool NotesLost = false;
};

using TLine = std::pair<std::string, std::string>;
TLine Fixed(const std::string& line, const std::string& ending = ", error fixed") {
  return {line, line + ending};
}
TLine Removed(const std::string& line) {
  return Fixed(line, ", error fixed and index removed");
}
TLine PrimaryLost() {
  return Fixed("Definition of the primary index is lost",
               ", error fixed and RecordID primary index used");
}
TLine UnknownFrom(int slot) {
  return Fixed("Index definitions from index # " + std::to_string(slot) +
                   " on are lost (how many there were is unknown)",
               ", error fixed and indexes removed");
}

// A header and descriptors cut off before anything of them is left.
TCutCase HeaderGone(const char* name, std::size_t cut) {
  return {name,
          TFile::kIndex,
          cut,
          false,
          {Fixed("Index file header is missing or corrupt"), PrimaryLost(), UnknownFrom(1)},
          {},
          false};
}

// The header read, every descriptor cut off: the header still says which
// slots were in use.
TCutCase DescriptorsGone(const char* name, std::size_t cut) {
  return {
      name,
      TFile::kIndex,
      cut,
      false,
      {PrimaryLost(), Removed("Definition of index # 1 is lost"),
       Removed("Definition of index # 2 is lost"), Removed("Definition of index Sys Text is lost")},
      {},
      false};
}

// Lines of a BLOB file without its header: the header line, then each
// record that referred to a block, deleted ones (4, 6) too.
std::vector<TLine> NotesGoneLines() {
  std::vector<TLine> lines = {Fixed("BLOB file header is missing or corrupt")};
  for (const int n : {1, 2, 4, 5, 6, 7, 8}) {
    const std::string head =
        "Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n);
    const std::string id = std::to_string(n);
    // The repaired form has no blank before the parenthesis.
    lines.push_back({head + " (logical record ID of " + id + ")",
                     head + "(logical record ID of " + id + "), error fixed"});
  }
  return lines;
}

std::vector<TCutCase> Cases() {
  std::vector<TCutCase> cases = {
      HeaderGone("IndexEmpty", 0),          HeaderGone("IndexCutAt1", 1),
      HeaderGone("IndexCutAt32", 32),       HeaderGone("IndexCutAt100", 100),
      HeaderGone("IndexCutAt511", 511),     DescriptorsGone("IndexCutAt512", 512),
      DescriptorsGone("IndexCutAt513", 513)};
  // The primary and ByCode whole, the name of ByName still there.
  cases.push_back({"IndexCutInTheThirdDescriptor",
                   TFile::kIndex,
                   kDescriptors + 2 * kDescriptorSize + 10,
                   false,
                   {Removed("Definition of index ByName is lost"),
                    Removed("Definition of index Sys Text is lost")},
                   {"ByCode"},
                   false});
  // Without a header every whole, valid descriptor is taken back.
  cases.push_back({"IndexHeaderZeroed",
                   TFile::kIndex,
                   std::nullopt,
                   true,
                   {Fixed("Index file header is missing or corrupt")},
                   {"ByCode", "ByName"},
                   true});
  cases.push_back({"IndexHeaderZeroedDescriptorsCut",
                   TFile::kIndex,
                   kDescriptors + 2 * kDescriptorSize,
                   true,
                   {Fixed("Index file header is missing or corrupt"), UnknownFrom(2)},
                   {"ByCode"},
                   false});
  // Every secondary descriptor whole, the text slot cut off: it may never
  // have been in use.
  cases.push_back({"IndexHeaderZeroedTextSlotCut",
                   TFile::kIndex,
                   kDescriptors + 31 * kDescriptorSize,
                   true,
                   {Fixed("Index file header is missing or corrupt"),
                    Removed("Definition of index Sys Text is lost, if the table had one")},
                   {"ByCode", "ByName"},
                   false});
  // Pages cut: the definitions all survive, the roots past the end do not.
  cases.push_back({"IndexCutInThePages",
                   TFile::kIndex,
                   kFirstPage + 100,
                   false,
                   {Fixed("Physical index page count not correct"),
                    Fixed("Invalid root page pointer for index "),
                    Fixed("Invalid root page pointer for index ByCode"),
                    Fixed("Invalid root page pointer for index ByName"),
                    Fixed("Invalid root page pointer for index Sys Text")},
                   {"ByCode", "ByName"},
                   true});
  cases.push_back(
      {"BlobEmpty", TFile::kBlob, 0, false, NotesGoneLines(), {"ByCode", "ByName"}, true, true});
  cases.push_back({"BlobCutInItsHeader",
                   TFile::kBlob,
                   300,
                   false,
                   NotesGoneLines(),
                   {"ByCode", "ByName"},
                   true,
                   true});
  // The blocks are all there: every value's chain verifies.
  cases.push_back({"BlobHeaderZeroed",
                   TFile::kBlob,
                   std::nullopt,
                   true,
                   {Fixed("BLOB file header is missing or corrupt")},
                   {"ByCode", "ByName"},
                   true});
  return cases;
}

class CutFileTest : public ::testing::TestWithParam<std::size_t>, protected VerifyRepairFixture {
 protected:
  // The secondary index names and whether the full-text index is there,
  // as a strict open of the table sees them.
  std::pair<std::vector<std::string>, bool> IndexesOfTable() {
    auto cursor = OpenTable();
    TDataTable& table = *cursor->Table();
    std::vector<std::string> names;
    for (std::int32_t s = 1; s <= table.GetIndexCount(); ++s) {
      names.push_back(table.GetIndexDescriptor(static_cast<std::uint32_t>(s)).Name);
    }
    const bool text = !table.GetIndexDescriptor(kFullTextSlot).IsEmpty();
    EXPECT_TRUE(table.HasNoPrimaryKey());
    cursor->CloseCursor();
    return {names, text};
  }
};

TEST_P(CutFileTest, VerifyNamesTheLossRepairRebuildsFromTheRecords) {
  const TCutCase cut = Cases().at(GetParam());
  SCOPED_TRACE(cut.Name);
  MakeSoundTable();
  TFileImages files = Files();
  std::vector<std::uint8_t>& bytes = files.at(cut.File == TFile::kIndex ? IndexExt() : BlobExt());
  if (cut.ZeroHeader) std::fill_n(bytes.begin(), 512, 0);
  if (cut.Cut) {
    ASSERT_LT(*cut.Cut, bytes.size());
    bytes.resize(*cut.Cut);
  }
  WriteFiles(files);
  const TFileImages damaged = Files();

  std::vector<std::string> verifyLines;
  std::vector<std::string> repairLines;
  for (const auto& [verifyLine, repairLine] : cut.Lines) {
    verifyLines.push_back(verifyLine);
    repairLines.push_back(repairLine);
  }
  const bool indexesRebuilt = cut.File == TFile::kIndex;
  if (indexesRebuilt) {
    verifyLines.push_back(kIndexesBad);
    repairLines.push_back(kIndexesFixing);
    repairLines.push_back(kIndexesFixed);
  }

  const TVerifyRun verify = RunCheck(true);
  EXPECT_FALSE(verify.Result);
  EXPECT_EQ(verify.Lines, verifyLines);
  EXPECT_TRUE(Files() == damaged) << "verify changed the files";

  const TVerifyRun repair = RunCheck(false);
  EXPECT_FALSE(repair.Result);
  EXPECT_EQ(repair.Lines, repairLines);

  const TVerifyRun again = RunCheck(true);
  EXPECT_TRUE(again.Result);
  EXPECT_EQ(again.Lines, std::vector<std::string>{});

  // Every live record is back with its fields; a lost note is NULL.
  const auto rows = Rows();
  std::map<std::int32_t, TRowSeen> byId;
  for (const auto& [recordId, row] : rows) byId[row.Id] = row;
  EXPECT_EQ(byId.size(), 6u);
  for (const std::int32_t i : {1, 2, 3, 5, 7, 8}) {
    ASSERT_TRUE(byId.contains(i)) << "record " << i << " is gone";
    EXPECT_EQ(byId[i], Expected(i, !cut.NotesLost)) << "record " << i;
  }
  const auto [indexes, text] = IndexesOfTable();
  EXPECT_EQ(indexes, cut.Indexes);
  EXPECT_EQ(text, cut.TextIndex);

  // The table takes new records, notes and keys included, and stays sound.
  {
    auto cursor = OpenTable();
    for (const std::int32_t i : {20, 21}) AppendRow(*cursor, i);
    cursor->CloseCursor();
  }
  const TVerifyRun last = RunCheck(true);
  EXPECT_TRUE(last.Result);
  EXPECT_EQ(last.Lines, std::vector<std::string>{});
  byId.clear();
  for (const auto& [recordId, row] : Rows()) byId[row.Id] = row;
  EXPECT_EQ(byId[20], Expected(20));
  EXPECT_EQ(byId[21], Expected(21));
}

std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info) {
  return Cases().at(info.param).Name;
}

INSTANTIATE_TEST_SUITE_P(CutPoints, CutFileTest, ::testing::Range<std::size_t>(0, Cases().size()),
                         CaseName);

// The data file's header is where the table's layout lives: cut inside it,
// the table cannot be verified or repaired, and the log says why. Nothing
// is written.
class CutDataHeaderTest : public ::testing::TestWithParam<std::size_t>,
                          protected VerifyRepairFixture {};

TEST_P(CutDataHeaderTest, RepairGivesUpSayingTheHeaderIsGone) {
  MakeSoundTable();
  TFileImages files = Files();
  files.at(DataExt()).resize(GetParam());
  WriteFiles(files);
  const TFileImages damaged = Files();
  for (const bool verifyOnly : {true, false}) {
    std::vector<std::string> lines;
    auto cursor = NewCursor(kTable);
    cursor->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    try {
      (void)cursor->VerifyRepairTable(verifyOnly, false, false, false);
      ADD_FAILURE() << "a table without its header was " << (verifyOnly ? "verified" : "repaired");
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_HEADERCORRUPT);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(std::string(verifyOnly ? "Verification" : "Repair") +
                             " of table Claims failed: .*the table header is gone.*")))
        << lines[0];
    EXPECT_TRUE(Files() == damaged);
  }
}

INSTANTIATE_TEST_SUITE_P(CutPoints, CutDataHeaderTest,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{100},
                                           std::size_t{511}));

}  // namespace
}  // namespace korvel::testing
