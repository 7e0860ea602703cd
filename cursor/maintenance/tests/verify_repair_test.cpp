// Verify and repair on sound tables, undelete, lenient BLOB ownership, the
// preconditions, and a table left behind by an appending process killed at
// random points.

#include <csignal>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "cursor/maintenance/tests/verify_repair_fixture.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"

namespace korvel::testing {
namespace {

const std::string kIndexesFixing =
    "Indexes do not match record data and are invalid, starting to fix indexes";
const std::string kIndexesFixed = "Invalid indexes fixed";
const std::string kCountAdjusted = "Record count adjusted to reflect undeleted records";

class VerifyRepairTest : public ::testing::Test, protected VerifyRepairFixture {
 protected:
  std::map<std::int32_t, TRowSeen> ById() {
    std::map<std::int32_t, TRowSeen> out;
    for (const auto& [recordId, row] : Rows()) out[row.Id] = row;
    return out;
  }
};

// What a commit cut short leaves past the published count: record slots
// whose ids the header never handed out. The table opens as it was, verify
// finds nothing, and a repair does not make them records: its log names
// each one it leaves out.
TEST_F(VerifyRepairTest, RecordsOfACutCommitPastTheCountStayOutOfTheTable) {
  MakeSoundTable();
  TFileImages files = Files();
  std::vector<std::uint8_t>& data = files.at(DataExt());
  // Slots 9 and 10: records 8 and 7 as a cut commit would have appended
  // them, under the ids 9 and 10 (and their hashes, which leave the id out).
  for (const std::int32_t from : {8, 7}) {
    std::vector<std::uint8_t> slot(
        data.begin() + static_cast<std::ptrdiff_t>(firstRecord_ + (from - 1) * recordSize_),
        data.begin() + static_cast<std::ptrdiff_t>(firstRecord_ + from * recordSize_));
    const std::int32_t n = static_cast<std::int32_t>((data.size() - firstRecord_) / recordSize_) + 1;
    TDataCursor::SetRecordID(slot.data(), n);
    TDataCursor::SetRecordLink(slot.data(), n);
    data.insert(data.end(), slot.begin(), slot.end());
  }
  WriteFiles(files);
  const TFileImages damaged = Files();

  std::map<std::int32_t, TRowSeen> before;
  for (const std::int32_t i : {1, 2, 3, 5, 7, 8}) before[i] = Expected(i);
  EXPECT_EQ(ById(), before);
  const TVerifyRun verify = RunCheck(true);
  EXPECT_TRUE(verify.Result);
  EXPECT_EQ(verify.Lines, std::vector<std::string>{});
  EXPECT_TRUE(Files() == damaged);
  const TVerifyRun repair = RunCheck(false);
  EXPECT_TRUE(repair.Result);
  EXPECT_EQ(repair.Lines,
            (std::vector<std::string>{
                "Physical record # 9 (logical record ID of 9) lies past the published record "
                "count and was never committed, record dropped",
                "Physical record # 10 (logical record ID of 10) lies past the published record "
                "count and was never committed, record dropped"}));
  EXPECT_EQ(ById(), before);
  // The next write's header cut them off.
  EXPECT_EQ(static_cast<std::int64_t>(Files().at(DataExt()).size()), firstRecord_ + 8 * recordSize_);
  auto cursor = OpenTable();
  AppendRow(*cursor, 9);
  cursor->CloseCursor();
  before[9] = Expected(9);
  EXPECT_EQ(ById(), before);
}

// An auto-increment field that ends exactly where the record ends (no
// padding after it) is still read: a next value below the largest stored
// one is reported and mended.
TEST_F(VerifyRepairTest, AnAutoIncrementFieldThatEndsTheRecordIsChecked) {
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "Id", field_type::kInteger), MakeField(2, "Code", field_type::kInteger),
                       MakeField(3, "Seq", field_type::kInteger, 0, field_subtype::kAutoInc)};
  CreateTable(kTable, definition);
  auto cursor = OpenTable();
  for (std::int32_t i = 1; i <= 6; ++i) {
    std::vector<std::uint8_t> buffer(cursor->RecordSize(), 0);
    cursor->SetFieldValue(1, buffer.data(), false, true, &i);
    cursor->AppendRecord(buffer.data(), true, false, false, false, true);
  }
  const FieldDescriptor seq = cursor->GetStoredFieldDef(3);
  ASSERT_EQ(seq.Offset + 5, cursor->Table()->GetRecordSize()) << "the field must end the record";
  cursor->CloseCursor();
  TFileImages files = Files();
  le::StoreI32(&files.at(DataExt()).at(37), 2);
  WriteFiles(files);
  EXPECT_EQ(RunCheck(true).Lines, std::vector<std::string>{"Invalid next available auto-increment value of 2"});
  EXPECT_EQ(RunCheck(false).Lines,
            std::vector<std::string>{"Invalid next available auto-increment value of 2, error fixed"});
  EXPECT_EQ(RunCheck(true).Lines, std::vector<std::string>{});
}

// An index free chain whose head is a page in use: verify reports it, and
// writes on the damaged table meet a corrupt-index error, never a page
// split that copies from nothing.
TEST_F(VerifyRepairTest, AnIndexFreeChainIntoAPageInUseIsReportedAndNeverSplitOnto) {
  MakeSoundTable();
  TFileImages files = Files();
  std::vector<std::uint8_t>& index = files.at(IndexExt());
  const std::int32_t root = le::LoadI32(&index.at(34 + 4 * 2));  // ByName
  ASSERT_GT(root, 0);
  le::StoreI32(&index.at(25), root);
  WriteFiles(files);
  EXPECT_EQ(RunCheck(true).Lines,
            (std::vector<std::string>{"Invalid free index page chain",
                                      "Indexes do not match record data and are invalid"}));
  auto cursor = OpenTable();
  int refused = 0;
  for (std::int32_t i = 20; i < 220; ++i) {
    try {
      AppendRow(*cursor, i, false);
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_INDEXCORRUPT) << error.what();
      ++refused;
      cursor->FreeAllBlobs(true);
    }
  }
  cursor->CloseCursor();
  EXPECT_GT(refused, 0);
  const TVerifyRun repair = RunCheck(false);
  EXPECT_FALSE(repair.Result);
  const TVerifyRun again = RunCheck(true);
  EXPECT_TRUE(again.Result);
  EXPECT_EQ(again.Lines, std::vector<std::string>{});
}

// A zeroed record slot reads as in use with id 0: readers are told the
// table is damaged rather than shown an empty record.
TEST_F(VerifyRepairTest, AZeroedSlotIsCorruptToReaders) {
  MakeSoundTable();
  TFileImages files = Files();
  std::fill_n(files.at(DataExt()).begin() + static_cast<std::ptrdiff_t>(firstRecord_ + recordSize_),
              recordSize_, 0);
  WriteFiles(files);
  ErrorCode code = KORVEL_NONE;
  try {
    auto cursor = OpenTable();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    while ((code = cursor->GetNextRecord(record.data())) == KORVEL_NONE) {
    }
  } catch (const EKORVELEngineError& error) {
    code = error.ErrorCode();
  }
  EXPECT_EQ(code, KORVEL_FILECORRUPT);
}

TEST_F(VerifyRepairTest, SoundTableWithDeletionsVerifiesAndRepairsClean) {
  MakeSoundTable();
  const TFileImages before = Files();
  const TVerifyRun verify = RunCheck(true);
  EXPECT_TRUE(verify.Result);
  EXPECT_EQ(verify.Lines, std::vector<std::string>{});
  EXPECT_TRUE(Files() == before);

  const TVerifyRun repair = RunCheck(false);
  EXPECT_TRUE(repair.Result);
  EXPECT_EQ(repair.Lines, std::vector<std::string>{});
  const auto rows = ById();
  ASSERT_EQ(rows.size(), 6u);
  for (const std::int32_t i : {1, 2, 3, 5, 7, 8}) EXPECT_EQ(rows.at(i), Expected(i));
}

TEST_F(VerifyRepairTest, StepsAndCallbacksAreReportedAndKept) {
  MakeSoundTable();
  std::vector<std::pair<std::string, std::int32_t>> steps;
  std::vector<std::string> lines;
  auto cursor = NewCursor(kTable);
  cursor->SetLogMessageCallback(&steps, [](void* data, const std::string& text, std::int32_t v) {
    static_cast<std::vector<std::pair<std::string, std::int32_t>>*>(data)->emplace_back(text, v);
  });
  cursor->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
    static_cast<std::vector<std::string>*>(data)->push_back(text);
  });
  EXPECT_TRUE(cursor->VerifyRepairTable(true, false, false, false));
  EXPECT_FALSE(cursor->IsOpen());
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps.front(), std::make_pair(std::string("Verifying headers"), 0));
  EXPECT_EQ(steps[1], std::make_pair(std::string("Verifying headers"), 100));
  EXPECT_NE(std::find(steps.begin(), steps.end(),
                      std::make_pair(std::string("Verifying record, index, and BLOB data"), 100)),
            steps.end());
  EXPECT_NE(std::find(steps.begin(), steps.end(),
                      std::make_pair(std::string("Verifying index data"), 100)),
            steps.end());
  // The callbacks stay installed for the next run.
  const std::size_t seen = lines.size();
  EXPECT_TRUE(cursor->VerifyRepairTable(false, false, false, true));
  EXPECT_EQ(lines.size(), seen + 2);
  EXPECT_NE(std::find(steps.begin(), steps.end(),
                      std::make_pair(std::string("Rebuilding indexes"), 100)),
            steps.end());
}

// The work reads record slots in natural order: while it runs (seen from the
// report lines) the cursor carries no index layout and no position taken
// over from the index it opened on.
TEST_F(VerifyRepairTest, TheCursorWorksInNaturalOrderWithoutAnIndexLayout) {
  MakeSoundTable();
  auto cursor = NewCursor(kTable);
  struct Seen {
    TDataCursor* cursor = nullptr;
    int lines = 0;
    std::vector<std::string> wrong;
  } seen;
  seen.cursor = cursor.get();
  cursor->SetStatusMessageCallback(&seen, [](void* data, const std::string& text) {
    auto& s = *static_cast<Seen*>(data);
    ++s.lines;
    const TDataCursor& c = *s.cursor;
    if (!c.IsOpen()) return;
    if (!c.IsNaturalOrder()) s.wrong.push_back("not natural order at: " + text);
    if (c.KeyLength() != 0 || !c.KeyLayout().Segments.empty())
      s.wrong.push_back("an index layout at: " + text);
    if (!(c.IsBOF() && c.IsEOF())) s.wrong.push_back("a position at: " + text);
    try {
      c.TCursorIndexSelection::CheckInvariants();
    } catch (const std::logic_error& error) {
      s.wrong.push_back(error.what());
    }
  });
  for (const bool verifyOnly : {true, false}) {
    EXPECT_TRUE(cursor->VerifyRepairTable(verifyOnly, false, false, false));
    EXPECT_FALSE(cursor->IsOpen());
  }
  EXPECT_GE(seen.lines, 4);
  EXPECT_EQ(seen.wrong, std::vector<std::string>{});
}

TEST_F(VerifyRepairTest, ForcedRebuildKeepsEveryRecordAndReportsNothing) {
  MakeSoundTable();
  const TVerifyRun repair = RunCheck(false, false, true);
  EXPECT_TRUE(repair.Result);
  EXPECT_EQ(repair.Lines, std::vector<std::string>{});
  EXPECT_EQ(RunCheck(true).Lines, std::vector<std::string>{});
  const auto rows = ById();
  ASSERT_EQ(rows.size(), 6u);
  for (const std::int32_t i : {1, 2, 3, 5, 7, 8}) EXPECT_EQ(rows.at(i), Expected(i));
}

TEST_F(VerifyRepairTest, ATableInUseIsRefused) {
  MakeSoundTable();
  auto open = OpenTable();
  auto other = NewCursor(kTable);
  EXPECT_NE(CodeOf([&] { (void)other->VerifyRepairTable(true, false, false, false); }),
            KORVEL_NONE);
  EXPECT_EQ(CodeOf([&] { (void)open->VerifyRepairTable(true, false, false, false); }),
            KORVEL_TABLEOPEN);
  open->CloseCursor();
  // The refused run kept the caller's callback.
  std::vector<std::string> lines;
  other->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
    static_cast<std::vector<std::string>*>(data)->push_back(text);
  });
  auto holder = OpenTable();
  EXPECT_NE(CodeOf([&] { (void)other->VerifyRepairTable(true, false, false, false); }),
            KORVEL_NONE);
  holder->CloseCursor();
  EXPECT_TRUE(other->VerifyRepairTable(true, false, false, false));
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(VerifyRepairTest, UndeleteRevivesRecordsWithTheirBlobs) {
  MakeSoundTable();
  const TVerifyRun repair = RunCheck(false, true);
  EXPECT_FALSE(repair.Result);
  EXPECT_EQ(repair.Lines,
            (std::vector<std::string>{kIndexesFixing, kIndexesFixed, kCountAdjusted}));
  const TVerifyRun again = RunCheck(true);
  EXPECT_TRUE(again.Result);
  EXPECT_EQ(again.Lines, std::vector<std::string>{});
  const auto rows = ById();
  ASSERT_EQ(rows.size(), 8u);
  for (std::int32_t i = 1; i <= 8; ++i) EXPECT_EQ(rows.at(i), Expected(i)) << "record " << i;
  // The revived values own their blocks again: new values take others.
  auto cursor = OpenTable();
  AppendRow(*cursor, 30);
  cursor->CloseCursor();
  EXPECT_TRUE(RunCheck(true).Result);
  const auto after = ById();
  for (std::int32_t i = 1; i <= 8; ++i) EXPECT_EQ(after.at(i), Expected(i)) << "record " << i;
  EXPECT_EQ(after.at(30), Expected(30));
}

TEST_F(VerifyRepairTest, UndeleteReportsABlobWhoseBlocksWereTaken) {
  MakeSoundTable();
  {
    // Record 1's note grows by one block, taken from the free chain's
    // head: the last block of record 6's freed note.
    auto cursor = OpenTable();
    cursor->GotoPhysicalRecord(1);
    std::vector<std::uint8_t> row(cursor->RecordSize());
    ASSERT_EQ(cursor->GetCurRecord(row.data(), false), KORVEL_NONE);
    ASSERT_EQ(cursor->GetCurRecord(row.data(), true), KORVEL_NONE);
    const auto note = Note(3);
    (void)cursor->OpenBlob(kNote, row.data(), false, false, false, TDataCursor::kBlobModeWrite);
    cursor->TruncateBlob(kNote, row.data(), false, 0);
    cursor->PutBlob(kNote, row.data(), false, static_cast<std::int32_t>(note.size()), note.data(),
                    0);
    cursor->ModifyRecord(row.data(), true, false, true);
    cursor->FreeAllBlobs(true);
    cursor->CloseCursor();
  }
  const TVerifyRun repair = RunCheck(false, true);
  EXPECT_EQ(repair.Lines,
            (std::vector<std::string>{
                "Could not recover BLOB data for field Note in physical record # 6 (logical "
                "record ID of 6)",
                kIndexesFixing, kIndexesFixed, kCountAdjusted}));
  EXPECT_EQ(RunCheck(true).Lines, std::vector<std::string>{});
  const auto rows = ById();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.at(1).Note, Note(3));
  EXPECT_EQ(rows.at(4), Expected(4));
  EXPECT_EQ(rows.at(6), Expected(6, false));
}

TEST_F(VerifyRepairTest, UndeleteEndsOnAFreeChainThatLoops) {
  MakeSoundTable();
  TFileImages files = Files();
  auto& blob = files.at(BlobExt());
  // The free chain's last block links back to its head, and record 4's
  // value id is one no block carries: the search must stop by itself.
  const std::int32_t head = le::LoadI32(&blob[25]);
  std::int32_t last = head;
  for (int guard = 0; guard < 100; ++guard) {
    const std::int32_t next = le::LoadI32(&blob[BlockAt(last) + blob_block_offset::kNextBlock]);
    if (next == 0) break;
    last = next;
  }
  le::StoreI32(&blob[BlockAt(last) + blob_block_offset::kNextBlock], head);
  le::StoreI32(&files.at(DataExt())[RecordAt(4) + noteOffset_ + 5], 999);
  WriteFiles(files);
  const TVerifyRun repair = RunCheck(false, true);
  EXPECT_EQ(repair.Lines,
            (std::vector<std::string>{
                "Could not recover BLOB data for field Note in physical record # 4 (logical "
                "record ID of 4)",
                kIndexesFixing, kIndexesFixed, kCountAdjusted,
                "Invalid free BLOB block chain, error fixed"}));
  const auto rows = ById();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.at(4), Expected(4, false));
  EXPECT_EQ(rows.at(6), Expected(6));
  // The loop back into record 6's revived blocks is cut: a new value
  // takes no block twice.
  auto cursor = OpenTable();
  AppendRow(*cursor, 9);
  cursor->CloseCursor();
  EXPECT_EQ(RunCheck(true).Lines, std::vector<std::string>{});
  const auto after = ById();
  EXPECT_EQ(after.at(6), Expected(6));
  EXPECT_EQ(after.at(9), Expected(9));
}

// A free block's prior link may name any block of the file, the last one
// included: such a chain is sound and verifies clean.
TEST_F(VerifyRepairTest, AFreeBlockMayLinkBackToTheFilesLastBlock) {
  MakeSoundTable();
  TFileImages files = Files();
  auto& blob = files.at(BlobExt());
  const auto count = static_cast<std::int32_t>((blob.size() - 512) / kBlockSize);
  std::int32_t block = le::LoadI32(&blob[25]);
  while (block == count && block != 0) {
    block = le::LoadI32(&blob[BlockAt(block) + blob_block_offset::kNextBlock]);
  }
  ASSERT_NE(block, 0) << "the sound table has free blocks besides the last";
  le::StoreI32(&blob[BlockAt(block) + blob_block_offset::kPriorBlock], count);
  WriteFiles(files);
  const TVerifyRun verify = RunCheck(true);
  EXPECT_TRUE(verify.Result);
  EXPECT_EQ(verify.Lines, std::vector<std::string>{});
}

TEST_F(VerifyRepairTest, ABlobFileCutShortIsReportedPerRecordAndMended) {
  MakeSoundTable();
  TFileImages files = Files();
  const auto chain = NoteChain(files, 8);
  ASSERT_EQ(chain.size(), 5u);
  // Record 8's last two blocks are the file's last: they go.
  files.at(BlobExt()).resize(BlockAt(chain.at(3)));
  WriteFiles(files);
  const TFileImages damaged = Files();
  const TVerifyRun verify = RunCheck(true);
  EXPECT_FALSE(verify.Result);
  ASSERT_EQ(verify.Lines.size(), 2u);
  EXPECT_EQ(verify.Lines[0], "Physical BLOB block count not correct");
  EXPECT_TRUE(std::regex_match(
      verify.Lines[1],
      std::regex("Unexpected error '.+' during verification for physical record # 8 \\(logical "
                 "record ID of 8\\), continuing with verification")))
      << verify.Lines[1];
  EXPECT_TRUE(Files() == damaged);

  const TVerifyRun repair = RunCheck(false);
  EXPECT_EQ(repair.Lines,
            (std::vector<std::string>{
                "Physical BLOB block count not correct, error fixed",
                "Invalid intra-block pointer in BLOB file for physical record # 8 (logical "
                "record ID of 8), error fixed",
                "BLOB size mismatch in BLOB file for physical record # 8 (logical record ID of "
                "8), error fixed"}));
  EXPECT_EQ(RunCheck(true).Lines, std::vector<std::string>{});
  const auto rows = ById();
  const auto note = Note(8);
  EXPECT_EQ(rows.at(8).Note, std::vector<std::uint8_t>(note.begin(), note.begin() + 3 * kPayload));
  for (const std::int32_t i : {1, 2, 3, 5, 7}) EXPECT_EQ(rows.at(i), Expected(i));
}

TEST_F(VerifyRepairTest, LenientOwnershipIsSilentAndVerifyStillChangesNothing) {
  MakeSoundTable();
  TFileImages files = Files();
  const auto chain = NoteChain(files, 8);
  le::StoreI32(&files.at(BlobExt()).at(BlockAt(chain.at(0)) + blob_block_offset::kBlobID), 901);
  le::StoreI32(&files.at(BlobExt()).at(BlockAt(chain.at(2)) + blob_block_offset::kBlobID), 902);
  WriteFiles(files);
  const TFileImages damaged = Files();
  const TVerifyRun verify = RunCheck(true, false, false, true);
  EXPECT_TRUE(verify.Result);
  EXPECT_EQ(verify.Lines, std::vector<std::string>{});
  EXPECT_TRUE(Files() == damaged) << "a lenient verify stamped blocks";
  // A lenient repair stamps the blocks with the record's id again.
  EXPECT_TRUE(RunCheck(false, false, false, true).Result);
  EXPECT_EQ(RunCheck(true).Lines, std::vector<std::string>{});
  EXPECT_EQ(ById().at(8), Expected(8));
}

// ---------------------------------------------------------------------------
// A process appending in a loop, killed at random points.

// The child: appends records first, first + 1, ... to the table, each
// through its own append, and reports each completed one on `out`.
[[noreturn]] void AppendUntilKilled(const std::string& path, std::int32_t first, int out) {
  int status = 0;
  try {
    TDataEngine engine;
    engine.StartEngine("korvel.lck");
    {
      TDataSession session(engine);
      TDataDirectory& directory = session.OpenDirectory("db", path, false, false, 0);
      TDataCursor cursor(directory);
      cursor.SetTableName("Claims");
      cursor.OpenCursor();
      std::vector<std::uint8_t> buffer(cursor.RecordSize());
      for (std::int32_t i = first; i < first + 100000; ++i) {
        cursor.ClearRecordBuffer(buffer.data());
        const std::string name = "word" + std::to_string(i) + " common";
        cursor.SetFieldValue(1, buffer.data(), false, true, &i);
        cursor.SetFieldValue(2, buffer.data(), false, true, name.c_str());
        cursor.SetFieldValue(3, buffer.data(), false, true, &i);
        if (i % 2 == 0) {
          std::vector<std::uint8_t> note(static_cast<std::size_t>(60 * (i % 7 + 1)),
                                         static_cast<std::uint8_t>('a' + i % 26));
          (void)cursor.OpenBlob(4, buffer.data(), false, false, false, 2);
          cursor.PutBlob(4, buffer.data(), false, static_cast<std::int32_t>(note.size()),
                         note.data(), 0);
        }
        cursor.AppendRecord(buffer.data(), false, false, false, false, true);
        cursor.FreeAllBlobs(true);
        if (write(out, &i, sizeof i) != sizeof i) break;
      }
    }
  } catch (...) {
    status = 1;
  }
  _exit(status);
}

TEST_F(VerifyRepairTest, AppenderKilledAtRandomPointsLeavesARepairableTable) {
  MakeTable();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<std::int32_t> reported;
  std::int32_t first = 1;
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeEnds[0]);
      AppendUntilKilled(directory_->DirectoryPath(), first, pipeEnds[1]);
    }
    close(pipeEnds[1]);
    // Let it complete a few appends, then kill it a moment later.
    const int wanted = 2 + static_cast<int>(random() % 12);
    std::int32_t id = 0;
    int got = 0;
    while (got < wanted && read(pipeEnds[0], &id, sizeof id) == sizeof id) {
      reported.insert(id);
      ++got;
    }
    usleep(static_cast<useconds_t>(random() % 1500));
    kill(child, SIGKILL);
    while (read(pipeEnds[0], &id, sizeof id) == sizeof id) reported.insert(id);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    first = reported.empty() ? first : *reported.rbegin() + 1000;

    const TVerifyRun verify = RunCheck(true);
    if (!verify.Result) {
      // Whatever the kill left half done is mended.
      EXPECT_FALSE(RunCheck(false).Result);
    }
    const TVerifyRun again = RunCheck(true);
    EXPECT_TRUE(again.Result);
    EXPECT_EQ(again.Lines, std::vector<std::string>{});

    const auto rows = ById();
    for (const std::int32_t i : reported) {
      ASSERT_TRUE(rows.contains(i)) << "reported record " << i << " is missing";
      EXPECT_EQ(rows.at(i).Name, NameOf(i));
      EXPECT_EQ(rows.at(i).Code, i);
      const std::size_t noteSize = i % 2 == 0 ? static_cast<std::size_t>(60 * (i % 7 + 1)) : 0;
      EXPECT_EQ(rows.at(i).Note,
                std::vector<std::uint8_t>(noteSize, static_cast<std::uint8_t>('a' + i % 26)));
    }
    auto cursor = OpenTable();
    AppendRow(*cursor, 900000 + run, false);
    cursor->CloseCursor();
    EXPECT_TRUE(RunCheck(true).Result);
  }
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

// Random damage to the records, the BLOB blocks or the index pages of a
// sound table: verify changes no byte and reports; a repair leaves a table
// that verifies clean, reads every record and takes an append.
TEST_F(VerifyRepairTest, RandomDamageIsReportedAndRepaired) {
  MakeSoundTable();
  const TFileImages pristine = Files();
  // KORVEL_VERIFY_SEED replays a reported seed.
  const char* given = std::getenv("KORVEL_VERIFY_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::pair<std::string, std::size_t>> areas = {
      {DataExt(), RecordAt(1)}, {BlobExt(), BlockAt(1)}, {IndexExt(), 25088}};
  for (int round = 0; round < 16; ++round) {
    TFileImages files = pristine;
    const auto& [extension, from] = areas[random() % areas.size()];
    auto& bytes = files.at(extension);
    const int hits = 1 + static_cast<int>(random() % 4);
    std::string where;
    for (int h = 0; h < hits; ++h) {
      const std::size_t at = from + random() % (bytes.size() - from);
      bytes[at] = static_cast<std::uint8_t>(random());
      where += " " + std::to_string(at);
    }
    SCOPED_TRACE("round " + std::to_string(round) + " " + extension + where);
    WriteFiles(files);
    const TFileImages damaged = Files();
    const TVerifyRun verify = RunCheck(true);
    EXPECT_TRUE(Files() == damaged) << "verify changed the files";
    const TVerifyRun repair = RunCheck(false);
    // Repair reports what verify reported, mended.
    EXPECT_EQ(repair.Result, verify.Result);
    const TVerifyRun again = RunCheck(true);
    EXPECT_TRUE(again.Result);
    EXPECT_EQ(again.Lines, std::vector<std::string>{});
    EXPECT_NO_THROW((void)ById());
    auto cursor = OpenTable();
    // Codes 4 and 6 belong to deleted records; the appended notes take
    // blocks from the free chain.
    EXPECT_NO_THROW(AppendRow(*cursor, 4 + 2 * (round % 2)));
    cursor->CloseCursor();
    const TVerifyRun last = RunCheck(true);
    EXPECT_TRUE(last.Result);
    EXPECT_EQ(last.Lines, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korvel::testing
