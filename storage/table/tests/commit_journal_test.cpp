// The undo journal of a table's durable write-backs: a commit cut short
// between its first write and its data header is taken back on the next
// open, byte for byte; the journal reaches the disk before any table byte
// changes; and a journal that does not check out (torn, damaged, stale,
// of an earlier table) changes nothing.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/md5.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/table/commit_journal.h"
#include "storage/table/data_table.h"
#include "storage/table/tests/crash_disk_table.h"
#include "testing/crash_point_file.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::TCrashAction;
using testing::TCrashDisk;
using testing::TCrashLoss;
using testing::TCrashPointReached;
using TFiles = std::map<std::string, std::vector<std::uint8_t>>;

constexpr const char* kTable = "Claims";
const std::string kJournal = std::string("journal/Claims.dat") + kCommitJournalSuffix;

TTableDefinition Definition() {
  TTableDefinition definition;
  definition.IndexPageSize = 1024;
  definition.BlobBlockSize = 128;
  definition.Fields = {testing::MakeField(1, "Id", field_type::kInteger),
                       testing::MakeField(2, "Name", field_type::kString, 20)};
  return definition;
}

// One commit: `records` new records (bytes from the seed), a change of
// record 1 when there is one, and an index page linking to every record.
void Commit(TDataTable& table, std::uint8_t seed, int records) {
  table.StartTransaction();
  for (int i = 0; i < records; ++i) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.AllocRecord(nullptr, record));
    record->SetRecordID(table.TakeNextRecordID());
    for (std::int32_t b = kRecordPrefixSize; b < record->DataSize(); ++b) record->Data()[b] = seed;
    record->SetDirty(true);
    table.IncRecordCount();
    table.ReleaseRecordBuffer(record);
  }
  if (table.GetPhysicalRecordCount() > records) {
    TRecord* first = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(nullptr, 1, false, kReadDirectionNone, first));
    first->Data()[kRecordPrefixSize] = seed;
    first->SetDirty(true);
    table.ReleaseRecordBuffer(first);
  }
  TPage* page = nullptr;
  const bool append = table.GetIndexPageCount() == 0;
  ASSERT_TRUE(table.GetIndexPage(nullptr, 0, 1, page));
  if (append) page->SetPageType(kPageRootLeaf);
  std::vector<std::uint8_t> key(page->KeySize(), 0);
  key[0] = seed;
  std::int32_t p = page->GetKeyCount();
  page->InsertEntry(key.data(), p);
  page->SetEntryLink(p, table.GetPhysicalRecordCount());
  page->UpdatePackedSize(p, true);
  table.ReleaseIndexPage(page);
  table.CommitTransaction(true, true);
}

// Where two sets of files first differ, as text; empty when they do not.
std::string FirstDifference(const TFiles& a, const TFiles& b) {
  for (const auto& [name, bytes] : a) {
    const auto other = b.find(name);
    if (other == b.end()) return name + " only on one side";
    if (bytes.size() != other->second.size()) {
      return name + ": " + std::to_string(bytes.size()) + " bytes against " +
             std::to_string(other->second.size());
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != other->second[i]) return name + " differs at byte " + std::to_string(i);
    }
  }
  if (a.size() != b.size()) return "file counts differ";
  return "";
}

TFiles TableFiles(const TCrashDisk& disk) {
  TFiles files;
  for (const std::string& name : disk.Names()) {
    if (!name.ends_with(kCommitJournalSuffix)) files[name] = disk.Bytes(name);
  }
  return files;
}

class CommitJournalTest : public ::testing::Test {
 protected:
  // A table with one commit, then a second commit stopped at its data
  // header: the disk as a killed process leaves it, and the files as the
  // first commit left them.
  void SetUp() override {
    TCrashDisk start;
    {
      testing::TCrashDiskTable on(start, "journal/", kTable);
      TDataTable& table = on.table;
      table.CreateFiles(Definition());
      Commit(table, 1, 3);
      table.Close(false, false);
    }
    published_ = TableFiles(start);
    // Where the second commit writes its data header.
    std::int64_t header = 0;
    {
      auto probe = start.AfterCrash(TCrashLoss::kProcessKilled);
      const std::int64_t before = probe->Points();
      RunSecondCommit(*probe);
      for (const testing::TCrashEvent& event : probe->Events()) {
        if (event.point > before && event.kind == 'w' && event.offset == 0 &&
            event.name.ends_with(".dat") && header == 0) {
          header = event.point;
        }
      }
      written_ = TableFiles(*probe);
    }
    ASSERT_GT(header, 0);
    cut_ = start.AfterCrash(TCrashLoss::kProcessKilled);
    cut_->CrashAt(header, TCrashAction::kThrow);
    try {
      RunSecondCommit(*cut_);
    } catch (const TCrashPointReached&) {
    }
    ASSERT_TRUE(cut_->Crashed());
    cut_ = cut_->AfterCrash(TCrashLoss::kProcessKilled);
  }

  static void RunSecondCommit(TCrashDisk& disk) {
    testing::TCrashDiskTable on(disk, "journal/", kTable);
    TDataTable& table = on.table;
    table.Open(false, false);
    Commit(table, 2, 40);
    table.Close(false, false);
  }

  // Opens the table on `disk` (a fresh copy) and returns its files after.
  static TFiles OpenedFiles(TCrashDisk& disk, std::string* failure = nullptr) {
    testing::TMountedEngine mounted(disk);
    testing::TFlushingDirectory directory(mounted.engine, "journal/");
    {
      TDataTable table(directory, kTable);
      try {
        table.Open(false, true);
        for (std::int32_t n = 1; n <= table.GetIndexPageCount(); ++n) {
          TPage* page = nullptr;
          if (table.GetIndexPage(nullptr, 0, n, page)) table.ReleaseIndexPage(page);
        }
        table.Close(false, false);
      } catch (const EKORVELEngineError& error) {
        if (failure != nullptr) *failure = error.what();
      }
    }
    return TableFiles(disk);
  }

  // The files but the data header's update counter and time stamp, which
  // a rollback moves so that other processes refresh, and its changed flag
  // (written as it stands, read as 0).
  static TFiles WithoutHeaderStamps(TFiles files) {
    for (auto& [name, bytes] : files) {
      if (name.ends_with(".dat") && bytes.size() >= kTableFileHeaderSize) {
        std::fill_n(bytes.begin(), 4, 0);
        std::fill_n(bytes.begin() + data_header_offset::kLastUpdate, 8, 0);
        bytes[data_header_offset::kHeaderChanged] = 0;
      }
    }
    return files;
  }

  TFiles published_;
  TFiles written_;
  std::unique_ptr<TCrashDisk> cut_;
};

TEST_F(CommitJournalTest, ACutCommitIsTakenBackByteForByteOnOpen) {
  // The cut commit wrote its pages: the files are neither state.
  ASSERT_NE(WithoutHeaderStamps(TableFiles(*cut_)), WithoutHeaderStamps(published_));
  ASSERT_TRUE(cut_->Exists(kJournal));
  ASSERT_GT(cut_->Bytes(kJournal).size(), static_cast<std::size_t>(kCommitJournalHeaderSize));
  auto disk = cut_->AfterCrash(TCrashLoss::kPowerLoss);
  std::string failure;
  const TFiles after = OpenedFiles(*disk, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(FirstDifference(WithoutHeaderStamps(after), WithoutHeaderStamps(published_)), "");
  // Gone once the table was back.
  EXPECT_FALSE(disk->Exists(kJournal));
  // A second open finds nothing to take back.
  EXPECT_EQ(OpenedFiles(*disk), after);
}

// The journal reaches the disk before the first write of the commit to any
// table file: a power loss at any point of the commit finds the table
// either untouched or with a journal that takes it back.
TEST_F(CommitJournalTest, TheJournalIsDurableBeforeTheTableChanges) {
  auto disk = cut_->AfterCrash(TCrashLoss::kProcessKilled);
  (void)OpenedFiles(*disk);
  const std::int64_t before = disk->Points();
  RunSecondCommit(*disk);
  bool journalWritten = false;
  bool journalFlushed = false;
  int tableWrites = 0;
  for (const testing::TCrashEvent& event : disk->Events()) {
    if (event.point != 0 && event.point <= before) continue;
    if (event.name == kJournal) {
      if (event.kind == 'w') journalWritten = true;
      if (event.kind == 'f' && journalWritten) journalFlushed = true;
      continue;
    }
    if (event.kind == 'w' || event.kind == 't') {
      ++tableWrites;
      EXPECT_TRUE(journalFlushed) << "point " << event.point << " wrote " << event.name
                                  << " before the journal was on the disk";
    }
  }
  EXPECT_GT(tableWrites, 0);
}

// Makes a journal's digest again after its bytes were changed.
void Redigest(std::vector<std::uint8_t>& journal) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, journal.data(), 48);
  MD5Update(context, journal.data() + kCommitJournalHeaderSize,
            journal.size() - static_cast<std::size_t>(kCommitJournalHeaderSize));
  TDigest digest{};
  MD5Final(digest, context);
  std::copy(digest.begin(), digest.end(), journal.begin() + 48);
}

// A journal that does not check out is never applied: the open changes no
// byte of the table (the cut commit's pages stay, as without a journal) and
// the journal is removed.
TEST_F(CommitJournalTest, AJournalThatDoesNotCheckOutChangesNothing) {
  const std::vector<std::uint8_t> journal = cut_->Bytes(kJournal);
  ASSERT_GT(journal.size(), 200u);
  struct TCase {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const std::vector<TCase> cases = {
      {"magic", [](auto& j) { j[0] = 'X'; }},
      {"cut in its header", [](auto& j) { j.resize(40); }},
      {"cut in an entry", [](auto& j) { j.resize(j.size() - 7); }},
      {"a byte of an entry", [](auto& j) { j[j.size() - 3] ^= 0x55; }},
      {"the digest", [](auto& j) { j[50] ^= 1; }},
      {"entry count", [](auto& j) { le::Store32(j.data() + 8, le::Load32(j.data() + 8) + 1); }},
      {"entry length", [](auto& j) { le::Store64(j.data() + 40, le::Load64(j.data() + 40) + 16); }},
      {"empty", [](auto& j) { j.clear(); }},
      // The digest is made again in these, so that only the bound refuses them.
      {"an entry past its file's size",
       [](auto& j) {
         // The first entry's offset moved past the data file's recorded size.
         le::Store64(j.data() + kCommitJournalHeaderSize + 8, 1u << 30);
         Redigest(j);
       }},
      {"an entry whose end is past the largest offset",
       [](auto& j) {
         constexpr std::uint64_t kTop = std::numeric_limits<std::int64_t>::max();
         le::Store64(j.data() + 16, kTop);
         le::Store64(j.data() + kCommitJournalHeaderSize + 8, kTop - 8);
         Redigest(j);
       }},
      {"a recorded size far past any file",
       [](auto& j) {
         le::Store64(j.data() + 16, std::uint64_t{1} << 62);
         le::Store64(j.data() + kCommitJournalHeaderSize + 8, std::uint64_t{1} << 61);
         Redigest(j);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = cut_->AfterCrash(TCrashLoss::kProcessKilled);
    std::vector<std::uint8_t> damaged = journal;
    c.damage(damaged);
    disk->Store(kJournal, damaged);
    const TFiles before = TableFiles(*disk);
    const TFiles after = OpenedFiles(*disk);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(disk->Exists(kJournal));
  }
}

// A journal whose data header is no longer the one on the disk belongs to
// a write-back that was published (or to another table of the name): it is
// stale and never applied.
TEST_F(CommitJournalTest, AStaleJournalIsNeverApplied) {
  // The second commit, published whole, with the cut one's journal beside.
  TCrashDisk disk;
  for (const auto& [name, bytes] : written_) disk.Store(name, bytes);
  disk.Store(kJournal, cut_->Bytes(kJournal));
  const TFiles after = OpenedFiles(disk);
  EXPECT_EQ(after, written_);
  EXPECT_FALSE(disk.Exists(kJournal));
}

}  // namespace
}  // namespace korvel
