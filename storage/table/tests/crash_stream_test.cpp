// What a crash, a killed process or a failed write can cost a shared table
// that commits with forced flushing: a stream of small commits (new,
// changed and deleted records, BLOB values, index pages) is stopped at
// every write, truncation, create and delete, in each way a machine can
// stop, and the table is opened again from what the disk then holds.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/format/table_format.h"
#include "storage/table/blob_file.h"
#include "storage/table/commit_journal.h"
#include "storage/table/data_table.h"
#include "storage/table/table_directory.h"
#include "storage/table/tests/crash_disk_table.h"
#include "testing/crash_point_file.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::TCrashAction;
using testing::TCrashDisk;
using testing::TCrashLoss;
using testing::TCrashPointReached;

using testing::TFlushingDirectory;

FieldDescriptor Field(const std::string& name, std::uint8_t type, std::uint16_t size = 0,
                      std::uint8_t subType = 0) {
  FieldDescriptor field;
  field.Name = name;
  field.DataType = type;
  field.DeclaredSize = size;
  field.SubType = subType;
  return field;
}

TTableDefinition ClaimDefinition() {
  TTableDefinition definition;
  definition.Description = "Claims";
  definition.BlobBlockSize = 128;
  definition.IndexPageSize = 1024;
  definition.Fields = {Field("ID", field_type::kInteger), Field("Name", field_type::kString, 20),
                       Field("Notes", field_type::kBlob, 0, field_subtype::kMemo)};
  return definition;
}

bool IsCorruptTableError(ErrorCode code) {
  return code == KORVEL_HEADERCORRUPT || code == KORVEL_FILECORRUPT ||
         code == KORVEL_MEMOCORRUPT || code == KORVEL_INDEXCORRUPT;
}

std::uint8_t PatternByte(std::uint32_t seed, std::int32_t i) {
  return static_cast<std::uint8_t>(seed * 131 + static_cast<std::uint32_t>(i) * 7 + 3);
}

std::vector<std::uint8_t> BlobValue(std::uint32_t seed, std::size_t size) {
  std::vector<std::uint8_t> value(size);
  for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<std::uint8_t>(seed + i * 13);
  return value;
}

// ---------------------------------------------------------------------------
// The model: what the table holds after each commit.

struct Row {
  std::int32_t id = 0;
  std::uint32_t seed = 0;
  std::vector<std::uint8_t> blob;
  bool operator==(const Row&) const = default;
};

struct PageEntry {
  std::vector<std::uint8_t> key;
  std::int32_t link = 0;
  bool operator==(const PageEntry&) const = default;
};
using PageModel = std::vector<PageEntry>;

struct State {
  std::map<std::int32_t, Row> rows;  // by record number
  std::int32_t physical = 0;
  std::int32_t count = 0;
  std::vector<PageModel> pages;  // index pages 1..n
  std::int32_t dataCounter = 0;  // the data header's update counter
};

enum class OpKind { kInsert, kChange, kDelete, kAppendPage, kChangePage };

struct Op {
  OpKind kind;
  std::int32_t target = 0;  // record or page number
  std::uint32_t seed = 0;
  std::size_t blobSize = 0;
};
using Commit = std::vector<Op>;

// The operations on an open table, each under the commit's transaction.
class TableWriter {
 public:
  explicit TableWriter(TDataTable& table) : table_(table) {
    const FieldDescriptor* notes = table.FindFieldDescriptorByName("Notes");
    notes_ = *notes;
  }

  void Apply(const Op& op, State& state) {
    switch (op.kind) {
      case OpKind::kInsert: {
        TRecord* record = nullptr;
        ASSERT_TRUE(table_.AllocRecord(nullptr, record));
        Row row{table_.TakeNextRecordID(), op.seed, BlobValue(op.seed, op.blobSize)};
        const std::int32_t number = record->Number();
        Fill(*record, row, {});
        table_.IncRecordCount();
        table_.ReleaseRecordBuffer(record);
        state.rows[number] = row;
        state.count += 1;
        break;
      }
      case OpKind::kChange: {
        TRecord* record = Fetch(op.target);
        Row row = state.rows.at(op.target);
        row.seed = op.seed;
        row.blob = BlobValue(op.seed, op.blobSize);
        Fill(*record, row, Reference(*record));
        table_.ReleaseRecordBuffer(record);
        state.rows[op.target] = row;
        break;
      }
      case OpKind::kDelete: {
        TRecord* record = Fetch(op.target);
        const BlobReference reference = Reference(*record);
        if (reference.FirstBlock != 0) {
          table_.BlobFile().FreeBlocks(reference.FirstBlock, reference.BlobID);
        }
        table_.FreeRecordSlot(*record);
        table_.DecRecordCount();
        table_.ReleaseRecordBuffer(record);
        state.rows.erase(op.target);
        state.count -= 1;
        break;
      }
      case OpKind::kAppendPage:
      case OpKind::kChangePage: {
        const bool append = op.kind == OpKind::kAppendPage;
        const std::int32_t number = append ? table_.GetIndexPageCount() + 1 : op.target;
        TPage* page = nullptr;
        ASSERT_TRUE(table_.GetIndexPage(nullptr, 0, number, page));
        if (append) page->SetPageType(kPageRootLeaf);
        PageModel model = append ? PageModel{} : state.pages.at(number - 1);
        const int adding = append ? 3 : 1;
        for (int i = 0; i < adding; ++i) {
          PageEntry entry;
          entry.key.assign(page->KeySize(), 0);
          const std::size_t position = model.size();
          entry.key[0] = static_cast<std::uint8_t>(position + 1);
          entry.key[1] = static_cast<std::uint8_t>(op.seed);
          // A link to any record the table has so far, this commit's
          // new ones too: only its data header publishes those.
          const std::int32_t most = state.rows.empty() ? 1 : state.rows.rbegin()->first;
          entry.link = 1 + static_cast<std::int32_t>((op.seed + position) %
                                                     static_cast<std::uint32_t>(most));
          std::int32_t p = static_cast<std::int32_t>(position);
          page->InsertEntry(entry.key.data(), p);
          page->SetEntryLink(p, entry.link);
          page->UpdatePackedSize(p, true);
          model.push_back(entry);
        }
        table_.ReleaseIndexPage(page);
        if (append) {
          state.pages.push_back(model);
        } else {
          state.pages[number - 1] = model;
        }
        break;
      }
    }
  }

  BlobReference Reference(TRecord& record) const {
    BlobReference reference;
    reference.Decode(record.Data() + notes_.Offset + 1);
    return reference;
  }

  TRecord* Fetch(std::int32_t number) {
    TRecord* record = nullptr;
    EXPECT_TRUE(table_.GetRecordBuffer(nullptr, number, false, kReadDirectionNone, record));
    return record;
  }

  // The bytes of every field but the BLOB reference come from the seed.
  bool Holds(TRecord& record, const Row& row) const {
    if (record.GetStatus() != kRecordInUse || record.GetRecordID() != row.id) return false;
    for (std::int32_t i = kRecordPrefixSize; i < record.DataSize(); ++i) {
      if (InReference(i)) continue;
      if (record.Data()[i] != PatternByte(row.seed, i)) return false;
    }
    return true;
  }

  const FieldDescriptor& Notes() const { return notes_; }

 private:
  bool InReference(std::int32_t i) const {
    return i >= notes_.Offset && i < notes_.Offset + 9;
  }

  void Fill(TRecord& record, const Row& row, BlobReference old) {
    TBlobBuffer buffer(nullptr, table_.Engine());
    buffer.SetField(notes_);
    buffer.SetFirstBlock(old.FirstBlock);
    buffer.SetBlobID(old.BlobID);
    buffer.SetValue(row.blob);
    table_.BlobFile().WriteBlobChain(buffer, table_.TakeNextBlobID());
    for (std::int32_t i = kRecordPrefixSize; i < record.DataSize(); ++i) {
      if (!InReference(i)) record.Data()[i] = PatternByte(row.seed, i);
    }
    record.Data()[notes_.Offset] = 1;
    buffer.Reference().Encode(record.Data() + notes_.Offset + 1);
    record.SetRecordID(row.id);
    record.SetDirty(true);
  }

  TDataTable& table_;
  FieldDescriptor notes_;
};

// The stream: eight commits over a table that starts with three records.
std::vector<Commit> MakeStream() {
  std::mt19937 random(20240611);
  std::vector<Commit> stream;
  // The starting records are 1, 2, 3; the model below only picks numbers
  // that are in use in the state before the commit.
  std::set<std::int32_t> live = {1, 2, 3};
  std::int32_t next = 4;
  std::vector<std::int32_t> freed;
  int pages = 0;
  for (int c = 0; c < 8; ++c) {
    Commit commit;
    std::set<std::int32_t> touched;
    const int inserts = 1 + static_cast<int>(random() % 2);
    for (int i = 0; i < inserts; ++i) {
      commit.push_back({OpKind::kInsert, 0, static_cast<std::uint32_t>(random()),
                        static_cast<std::size_t>(random() % 300)});
      std::int32_t slot = 0;
      if (!freed.empty()) {
        slot = freed.back();
        freed.pop_back();
      } else {
        slot = next++;
      }
      touched.insert(slot);
    }
    auto pick = [&]() {
      std::vector<std::int32_t> candidates;
      for (std::int32_t n : live) {
        if (!touched.contains(n)) candidates.push_back(n);
      }
      if (candidates.empty()) return 0;
      return candidates[random() % candidates.size()];
    };
    if (random() % 3 != 0) {
      if (const std::int32_t n = pick(); n != 0) {
        commit.push_back({OpKind::kChange, n, static_cast<std::uint32_t>(random()),
                          static_cast<std::size_t>(random() % 300)});
        touched.insert(n);
      }
    }
    if (c % 2 == 1) {
      if (const std::int32_t n = pick(); n != 0) {
        commit.push_back({OpKind::kDelete, n, 0, 0});
        touched.insert(n);
        live.erase(n);
        freed.push_back(n);
      }
    }
    for (std::int32_t n : touched) {
      if (std::find_if(commit.begin(), commit.end(), [n](const Op& op) {
            return op.kind == OpKind::kDelete && op.target == n;
          }) == commit.end()) {
        live.insert(n);
      }
    }
    if (c % 3 == 0) {
      commit.push_back({OpKind::kAppendPage, 0, static_cast<std::uint32_t>(random()), 0});
      ++pages;
    } else if (pages > 0) {
      commit.push_back({OpKind::kChangePage, 1 + static_cast<std::int32_t>(random() % pages),
                        static_cast<std::uint32_t>(random()), 0});
    }
    stream.push_back(commit);
  }
  return stream;
}

// ---------------------------------------------------------------------------
// Running the stream over a disk and checking what a reopen finds.

class CrashStreamTest : public ::testing::Test {
 public:
  static constexpr const char* kTable = "Claims";

 protected:

  // The table with three records, on a disk of its own.
  static std::unique_ptr<TCrashDisk> StartingDisk(State& state) {
    auto disk = std::make_unique<TCrashDisk>();
    testing::TCrashDiskTable on(*disk, "crash/", kTable);
    TDataTable& table = on.table;
    table.CreateFiles(ClaimDefinition());
    TableWriter writer(table);
    table.StartTransaction();
    for (std::uint32_t seed : {11u, 12u, 13u}) writer.Apply({OpKind::kInsert, 0, seed, 200}, state);
    table.CommitTransaction(true, true);
    state.physical = table.GetPhysicalRecordCount();
    state.dataCounter = table.GetDataUpdateCount();
    table.Close(false, false);
    return disk->AfterCrash(TCrashLoss::kProcessKilled);
  }

  void SetUp() override {
    stream_ = MakeStream();
    base_ = StartingDisk(start_);
    // The states after each commit, and the points the stream takes.
    states_.push_back(start_);
    std::unique_ptr<TCrashDisk> disk = base_->AfterCrash(TCrashLoss::kProcessKilled);
    testing::TCrashDiskTable on(*disk, "crash/", kTable);
    TDataTable& table = on.table;
    table.Open(false, false);
    TableWriter writer(table);
    for (const Commit& commit : stream_) {
      State state = states_.back();
      RunCommit(table, writer, commit, state);
      states_.push_back(state);
    }
    table.Close(false, false);
    streamPoints_ = disk->Points();
    final_ = disk->AfterCrash(TCrashLoss::kPowerLoss);
  }

  static void RunCommit(TDataTable& table, TableWriter& writer, const Commit& commit,
                        State& state) {
    table.StartTransaction();
    for (const Op& op : commit) writer.Apply(op, state);
    table.CommitTransaction(true, true);
    state.physical = table.GetPhysicalRecordCount();
    state.dataCounter = table.GetDataUpdateCount();
  }

  // Opens the table from `disk` and checks it against the state of the
  // last returned commit (`old`) and the one after it (`next`, null when
  // every commit returned): a failure message, empty when sound.
  static std::string CheckReopened(TCrashDisk& disk, const State& old, const State* next,
                                   bool rolledBack = false) {
    testing::TCrashDiskTable on(disk, "crash/", kTable);
    TDataTable& table = on.table;
    // Whatever the crash, the table opens as it is, headers verified: no
    // repair is needed.
    try {
      table.Open(false, true);
    } catch (const EKORVELEngineError& error) {
      return std::string("open raised ") + error.what();
    }
    TableWriter reader(table);
    const std::int32_t counter = table.GetDataUpdateCount();
    const auto countsOf = [&table](const State& state) {
      return table.GetPhysicalRecordCount() == state.physical &&
             table.GetRecordCount() == state.count;
    };
    const State* published = nullptr;
    // A rolled-back commit never publishes; the close after it may write
    // the old header again, with a later counter, so that other processes
    // drop what they cached of pages it changed in place.
    if (counter == old.dataCounter || (rolledBack && counter >= old.dataCounter)) {
      published = &old;
    }
    // A commit that let go of BLOB chains writes its data header, frees
    // them, then writes the header once more: either header publishes it.
    const bool nextHeader = next != nullptr && (counter == next->dataCounter ||
                                                counter + 1 == next->dataCounter);
    if (nextHeader && (published == nullptr || (!countsOf(old) && countsOf(*next)))) {
      published = next;
    }
    if (published == nullptr) return "data header of neither state: " + std::to_string(counter);
    if (table.GetPhysicalRecordCount() != published->physical ||
        table.GetRecordCount() != published->count) {
      return "counts differ from the published header's state";
    }
    // With the new header published, everything before it reached the
    // disk: the state must be exactly the new one. Without it, whatever
    // the cut commit wrote in place was taken back on open: exactly the
    // old one.
    const State* other = nullptr;
    std::string fault;
    for (std::int32_t n = 1; n <= published->physical && fault.empty(); ++n) {
      fault = CheckRecord(table, reader, n, published->rows, other ? &other->rows : nullptr);
    }
    if (!fault.empty()) return fault;
    // Nothing beyond the published count is visible: the next number
    // comes as a new, cleared record (never what an unpublished commit
    // left in the file), and the one after it does not exist.
    table.StartTransaction();
    TRecord* beyond = nullptr;
    if (!table.GetRecordBuffer(nullptr, published->physical + 1, false, kReadDirectionNone,
                               beyond)) {
      return "the table changed";
    }
    const bool cleared = std::all_of(beyond->Data(), beyond->Data() + beyond->DataSize(),
                                     [](std::uint8_t b) { return b == 0; });
    table.ReleaseRecordBuffer(beyond);
    table.RollbackTransaction();
    if (!cleared) return "a record past the published count was visible";
    try {
      (void)table.GetRecordBuffer(nullptr, published->physical + 2, false, kReadDirectionNone,
                                  beyond);
      table.ReleaseRecordBuffer(beyond);
      return "a record two past the published count was visible";
    } catch (const EKORVELEngineError& error) {
      if (error.ErrorCode() != KORVEL_FILECORRUPT) {
        return "past the count: " + std::string(error.what());
      }
    }
    // Index pages: those of the published state, none of a cut commit.
    const std::int32_t pages = table.GetIndexPageCount();
    const State* indexState = nullptr;
    if (pages == static_cast<std::int32_t>(published->pages.size())) indexState = published;
    if (other != nullptr && pages == static_cast<std::int32_t>(other->pages.size()) &&
        indexState == nullptr) {
      indexState = other;
    }
    if (indexState == nullptr) return "index page count of neither state";
    for (std::int32_t n = 1; n <= pages && fault.empty(); ++n) {
      const PageModel* mine = &indexState->pages[n - 1];
      const State* alternative = indexState == published ? other : published;
      const PageModel* theirs = alternative != nullptr &&
                                        n <= static_cast<std::int32_t>(alternative->pages.size())
                                    ? &alternative->pages[n - 1]
                                    : nullptr;
      fault = CheckPage(table, n, *mine, theirs);
    }
    table.Close(false, false);
    return fault;
  }

  static std::string CheckRecord(TDataTable& table, TableWriter& reader, std::int32_t n,
                                 const std::map<std::int32_t, Row>& rows,
                                 const std::map<std::int32_t, Row>* otherRows) {
    const auto find = [n](const std::map<std::int32_t, Row>* map) -> std::optional<Row> {
      if (map == nullptr) return std::nullopt;
      auto it = map->find(n);
      return it == map->end() ? std::nullopt : std::optional<Row>(it->second);
    };
    const std::optional<Row> mine = find(&rows);
    const std::optional<Row> theirs = find(otherRows);
    const bool either = otherRows != nullptr && mine != theirs;
    TRecord* record = nullptr;
    try {
      if (!table.GetRecordBuffer(nullptr, n, false, kReadDirectionNone, record)) {
        return "record " + std::to_string(n) + ": table changed";
      }
    } catch (const EKORVELEngineError& error) {
      if (either && IsCorruptTableError(error.ErrorCode())) return {};
      return "record " + std::to_string(n) + ": " + error.what();
    }
    const BlobReference reference = reader.Reference(*record);
    const std::optional<Row> found =
        mine && reader.Holds(*record, *mine)                  ? mine
        : either && theirs && reader.Holds(*record, *theirs) ? theirs
                                                              : std::nullopt;
    const bool free = record->GetStatus() == kRecordFree;
    table.ReleaseRecordBuffer(record);
    if (!found) {
      if (free && (!mine || (either && !theirs))) return {};
      return "record " + std::to_string(n) + " holds neither state";
    }
    // Its BLOB value.
    TBlobBuffer buffer(nullptr, table.Engine());
    buffer.SetField(reader.Notes());
    buffer.SetFirstBlock(reference.FirstBlock);
    buffer.SetBlobID(reference.BlobID);
    // The value the record refers to is whole: its old one, or the new one
    // of the commit that never returned, never a mix or a freed chain.
    try {
      const TBlobReadResult result = table.BlobFile().ReadBlobChain(nullptr, buffer);
      if (result == TBlobReadResult::Done && buffer.Value() == found->blob) return {};
      return "record " + std::to_string(n) + ": BLOB value differs";
    } catch (const EKORVELEngineError& error) {
      return "record " + std::to_string(n) + " BLOB: " + error.what();
    }
  }

  static std::string CheckPage(TDataTable& table, std::int32_t n, const PageModel& mine,
                               const PageModel* theirs) {
    const bool either = theirs != nullptr && *theirs != mine;
    TPage* page = nullptr;
    try {
      if (!table.GetIndexPage(nullptr, 0, n, page)) return "page: table changed";
    } catch (const EKORVELEngineError& error) {
      if (either && IsCorruptTableError(error.ErrorCode())) return {};
      return "page " + std::to_string(n) + ": " + error.what();
    }
    PageModel read;
    for (std::int32_t i = 1; i <= page->GetKeyCount(); ++i) {
      const std::uint8_t* key = page->GetEntryKey(i);
      read.push_back({std::vector<std::uint8_t>(key, key + page->KeySize()), page->GetEntryLink(i)});
    }
    table.ReleaseIndexPage(page);
    if (read == mine || (theirs != nullptr && read == *theirs)) return {};

    return "page " + std::to_string(n) + " holds neither state";
  }

  std::vector<Commit> stream_;
  State start_;
  std::unique_ptr<TCrashDisk> base_;
  std::vector<State> states_;
  std::int64_t streamPoints_ = 0;
  // The disk after the whole stream, as a power loss would leave it.
  std::unique_ptr<TCrashDisk> final_;
};

TEST_F(CrashStreamTest, TheStreamTouchesEveryKindOfPage) {
  // Records appended, changed in place and freed, BLOB blocks and index
  // pages, each written in many points.
  EXPECT_GT(streamPoints_, 40);
  EXPECT_EQ(states_.size(), stream_.size() + 1);
  EXPECT_GT(states_.back().pages.size(), 1u);
  // Every commit returned and was flushed: after a power loss the table
  // holds the last state exactly.
  EXPECT_EQ(CheckReopened(*final_, states_.back(), nullptr), "");
  // A starting state that is not the last one is told apart.
  EXPECT_NE(CheckReopened(*base_->AfterCrash(TCrashLoss::kPowerLoss), states_[1], nullptr), "");
}

TEST_F(CrashStreamTest, ACrashAtEveryPointLosesNoReturnedCommit) {
  for (const TCrashAction action : {TCrashAction::kThrow, TCrashAction::kHalt}) {
    for (const TCrashLoss loss : {TCrashLoss::kPowerLoss, TCrashLoss::kProcessKilled}) {
      for (std::int64_t point = 1; point <= streamPoints_; ++point) {
        const std::string where = std::string(action == TCrashAction::kThrow ? "throw" : "halt") +
                                  (loss == TCrashLoss::kPowerLoss ? ", power loss" : ", killed") +
                                  ", point " + std::to_string(point);
        std::unique_ptr<TCrashDisk> disk = base_->AfterCrash(TCrashLoss::kProcessKilled);
        disk->CrashAt(point, action);
        // Commits that returned before the machine stopped.
        std::size_t returned = 0;
        {
          testing::TCrashDiskTable on(*disk, "crash/", kTable);
          TDataTable& table = on.table;
          try {
            table.Open(false, false);
            TableWriter writer(table);
            // A halted process runs on to the end, unaware.
            for (std::size_t c = 0; c < stream_.size(); ++c) {
              State scratch = states_[c];
              RunCommit(table, writer, stream_[c], scratch);
              if (!disk->Crashed()) returned = c + 1;
            }
          } catch (const TCrashPointReached&) {
          }
          ASSERT_TRUE(disk->Crashed()) << where;
        }
        disk->CheckInvariants();
        std::unique_ptr<TCrashDisk> after = disk->AfterCrash(loss);
        const State* next = returned + 1 < states_.size() ? &states_[returned + 1] : nullptr;
        EXPECT_EQ(CheckReopened(*after, states_[returned], next, true), "") << where;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Creating and deleting a table, stopped at every point.

// The claim table with a secondary index too: a table that came back
// without its index file would show.
TTableDefinition IndexedClaimDefinition() {
  TTableDefinition definition = ClaimDefinition();
  IndexDescriptor byId;
  byId.Name = "ByID";
  byId.KeySize = 5;
  byId.Unique = true;
  byId.KeyFieldCount = 1;
  byId.FieldNumbers[0] = 1;
  definition.SecondaryIndexes = {byId};
  return definition;
}

// Whether the disk holds a file whose name ends so (case as created).
bool HasFileEndingIn(const TCrashDisk& disk, const std::string& ending) {
  for (const std::string& name : disk.Names()) {
    if (name.size() >= ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      return true;
    }
  }
  return false;
}

// An open table as the indexed definition makes it, with no records: a
// failure message, empty when so.
std::string EmptyIndexedTable(TDataTable& table) {
  if (table.GetFieldCount() != 3 || table.GetBlobFieldCount() != 1) return "fields differ";
  if (table.GetIndexCount() != 1 || table.GetIndexDescriptor(1).Name != "ByID") {
    return "the secondary index is missing";
  }
  if (table.GetRecordCount() != 0 || table.GetPhysicalRecordCount() != 0) return "records";
  if (table.GetBlobBlockCount() != 0) return "BLOB blocks of another table";
  return "";
}

// Each crash inside CreateFiles leaves no table, and a new create of the
// same name then gives the whole table; a crash once it returned leaves the
// whole new table; never one that opens without its indexes or BLOB file,
// or cannot open.
TEST(CrashCreateDelete, ACrashWhileCreatingLeavesNoTableOrTheWholeOne) {
  std::int64_t points = 0;
  {
    TCrashDisk probe;
    testing::TCrashDiskTable on(probe, "crash/", CrashStreamTest::kTable);
    TDataTable& table = on.table;
    table.CreateFiles(IndexedClaimDefinition());
    table.Close(false, false);
    points = probe.Points();
  }
  ASSERT_GE(points, 6);
  int whole = 0;
  int absent = 0;
  // A session without forced flushing too: creating flushes all the same.
  for (const bool forced : {true, false}) {
    for (const TCrashAction action : {TCrashAction::kThrow, TCrashAction::kHalt}) {
      for (const TCrashLoss loss : {TCrashLoss::kPowerLoss, TCrashLoss::kProcessKilled}) {
        for (std::int64_t point = 1; point <= points + 1; ++point) {
          const std::string where = std::string(forced ? "forced, " : "not forced, ") +
                                    (action == TCrashAction::kThrow ? "throw" : "halt") +
                                    (loss == TCrashLoss::kPowerLoss ? ", power loss" : ", killed") +
                                    ", point " + std::to_string(point);
          TCrashDisk disk;
          disk.CrashAt(point, action);
          {
            testing::TCrashDiskTable on(disk, "crash/", CrashStreamTest::kTable);
            TDataTable& table = on.table;
            on.directory.forceFlush = forced;
            try {
              table.CreateFiles(IndexedClaimDefinition());
              table.Close(false, false);
            } catch (const TCrashPointReached&) {
            }
          }
          // Past the last point the create returns, then the machine stops.
          ASSERT_EQ(disk.Crashed(), point <= points) << where;
          std::unique_ptr<TCrashDisk> after = disk.AfterCrash(loss);
          testing::TCrashDiskTable on(*after, "crash/", CrashStreamTest::kTable);
          TDataTable& table = on.table;
          if (HasFileEndingIn(*after, CrashStreamTest::kTable + table.Engine().TableDataExtension())) {
            try {
              table.Open(false, true);
            } catch (const EKORVELEngineError& error) {
              ADD_FAILURE() << where << ": the table does not open: " << error.what();
              continue;
            }
            ++whole;
          } else {
            table.CreateFiles(IndexedClaimDefinition());
            ++absent;
          }
          EXPECT_EQ(EmptyIndexedTable(table), "") << where;
          table.Close(false, false);
        }
      }
    }
  }
  // The name comes last: a crash inside the create leaves no table, one
  // after it the whole table.
  EXPECT_EQ(absent, 2 * 2 * 2 * points);
  EXPECT_EQ(whole, 2 * 2 * 2);
}

// A scratch create (a query's result table) in a session that does not
// force flushing writes the table in place: no staged name, rename or
// flush reaches the disk, and the table opens whole and empty. Without the
// definition's flag, the same create is staged and flushed. The flag is
// the create's own choice: both leave the very same files behind.
TEST(CrashCreateDelete, AScratchCreateWritesInPlaceWithoutFlushes) {
  std::map<std::string, std::vector<std::uint8_t>> files[2];
  for (const bool scratch : {true, false}) {
    SCOPED_TRACE(scratch ? "scratch" : "lasting");
    TCrashDisk disk;
    TDataEngine engine;
    engine.StartEngine("korvel.lck");
    disk.Mount(engine);
    TFlushingDirectory directory(engine, "crash/");
    // A session that does not force flushing, as a query's is by default.
    directory.forceFlush = false;
    {
      TTableDefinition definition = IndexedClaimDefinition();
      definition.Scratch = scratch;
      TDataTable table(directory, CrashStreamTest::kTable);
      table.CreateFiles(definition);
      table.Close(false, false);
    }
    int flushes = 0;
    int renames = 0;
    for (const testing::TCrashEvent& event : disk.Events()) {
      if (event.kind == 'f') ++flushes;
      if (event.kind == 'r') ++renames;
      if (scratch) {
        EXPECT_EQ(event.name.find(kStagedDataSuffix), std::string::npos) << event.name;
      }
    }
    EXPECT_EQ(flushes == 0, scratch) << flushes;
    EXPECT_EQ(renames, scratch ? 0 : 1);
    for (const std::string& name : disk.Names()) files[scratch ? 1 : 0][name] = disk.Bytes(name);
    TDataTable table(directory, CrashStreamTest::kTable);
    table.Open(false, true);
    EXPECT_EQ(EmptyIndexedTable(table), "");
    table.Close(false, false);
  }
  EXPECT_EQ(files[0].size(), 3U);
  // Apart from the random stamp and the time of the create, the same files.
  for (auto& made : files) {
    for (auto& entry : made) {
      const auto& name = entry.first;
      auto& bytes = entry.second;
      auto clear = [&bytes](std::uint32_t offset, std::uint32_t length) {
        if (bytes.size() >= offset + length) std::fill_n(bytes.begin() + offset, length, 0);
      };
      if (name.ends_with(".dat")) {
        clear(data_header_offset::kLastUpdate, 8);
        clear(data_header_offset::kTableStamp, 8);
      } else if (name.ends_with(".idx")) {
        clear(index_header_offset::kTableStamp, 8);
      } else {
        clear(blob_header_offset::kTableStamp, 8);
      }
    }
  }
  EXPECT_TRUE(files[0] == files[1]);
}

// Each crash inside DeleteFiles leaves the whole table with its records,
// or no table; then the name takes a new table, whatever files of the old
// one a crash left behind.
TEST_F(CrashStreamTest, ACrashWhileDeletingLeavesTheWholeTableOrNone) {
  std::int64_t points = 0;
  {
    std::unique_ptr<TCrashDisk> probe = base_->AfterCrash(TCrashLoss::kProcessKilled);
    const std::int64_t before = probe->Points();
    testing::TCrashDiskTable on(*probe, "crash/", kTable);
    TDataTable& table = on.table;
    table.DeleteFiles();
    points = probe->Points() - before;
    EXPECT_TRUE(probe->Names().empty());
  }
  ASSERT_EQ(points, 3);
  for (const TCrashAction action : {TCrashAction::kThrow, TCrashAction::kHalt}) {
    for (const TCrashLoss loss : {TCrashLoss::kPowerLoss, TCrashLoss::kProcessKilled}) {
      for (std::int64_t point = 1; point <= points; ++point) {
        const std::string where = std::string(action == TCrashAction::kThrow ? "throw" : "halt") +
                                  (loss == TCrashLoss::kPowerLoss ? ", power loss" : ", killed") +
                                  ", point " + std::to_string(point);
        std::unique_ptr<TCrashDisk> disk = base_->AfterCrash(TCrashLoss::kProcessKilled);
        disk->CrashAt(disk->Points() + point, action);
        {
          testing::TCrashDiskTable on(*disk, "crash/", kTable);
          TDataTable& table = on.table;
          try {
            table.DeleteFiles();
          } catch (const TCrashPointReached&) {
          }
        }
        ASSERT_TRUE(disk->Crashed()) << where;
        std::unique_ptr<TCrashDisk> after = disk->AfterCrash(loss);
        TDataEngine engine;
        engine.StartEngine("korvel.lck");
        if (HasFileEndingIn(*after, kTable + engine.TableDataExtension())) {
          EXPECT_EQ(CheckReopened(*after, start_, nullptr), "") << where;
          continue;
        }
        after->Mount(engine);
        TFlushingDirectory directory(engine, "crash/");
        TDataTable table(directory, kTable);
        table.CreateFiles(IndexedClaimDefinition());
        EXPECT_EQ(EmptyIndexedTable(table), "") << where;
        table.Close(false, false);
        table.Open(false, true);
        EXPECT_EQ(EmptyIndexedTable(table), "") << where;
        table.Close(false, false);
      }
    }
  }
}

// The first write of the data header that some earlier write (of any file
// of the table) had not reached the disk before, as text; empty when the
// header is only ever written over flushed data. The header publishes the
// record count and the other files' states, so whatever it counts on must
// be durable first, also when a commit is retried after a failed write.
std::string HeaderPublishedUnflushedWrite(const TCrashDisk& disk) {
  std::map<std::string, std::int64_t> unflushed;  // file -> point of its oldest unflushed write
  for (const testing::TCrashEvent& event : disk.Events()) {
    if (event.failed) continue;
    if (event.kind == 'f') {
      unflushed.erase(event.name);
      continue;
    }
    if (event.kind != 'w' && event.kind != 't') continue;
    // The journal is emptied after the header without a flush: once the
    // header moved on it is stale whatever it holds.
    if (event.name.ends_with(kCommitJournalSuffix)) continue;
    const bool dataFile = event.name.size() > 4 && event.name.substr(event.name.size() - 4) == ".dat";
    if (event.kind == 'w' && dataFile && event.offset == 0) {
      for (const auto& [name, point] : unflushed) {
        return "point " + std::to_string(event.point) + ": the data header went out before " +
               name + " (written at point " + std::to_string(point) + ") was flushed";
      }
      continue;
    }
    if (event.kind == 'w' || event.kind == 't') unflushed.emplace(event.name, event.point);
  }
  return "";
}

// A write that fails part-way through a commit: the commit raises and
// keeps its transaction; committing again writes it whole, rolling back
// leaves the last returned commit (in-place changes may have reached the
// disk already).
TEST_F(CrashStreamTest, AFailedWriteThenARetriedCommitOrARollback) {
  for (const bool retry : {true, false}) {
    for (std::int64_t point = 1; point <= streamPoints_; ++point) {
      const std::string where =
          std::string(retry ? "retry" : "rollback") + ", point " + std::to_string(point);
      std::unique_ptr<TCrashDisk> disk = base_->AfterCrash(TCrashLoss::kProcessKilled);
      disk->FailAt(point);
      std::size_t returned = 0;
      bool failed = false;
      {
        testing::TCrashDiskTable on(*disk, "crash/", kTable);
        TDataTable& table = on.table;
        table.Open(false, false);
        TableWriter writer(table);
        for (const Commit& commit : stream_) {
          State scratch = states_[returned];
          table.StartTransaction();
          for (const Op& op : commit) writer.Apply(op, scratch);
          try {
            table.CommitTransaction(true, true);
          } catch (const EKORVELEngineError& error) {
            failed = true;
            EXPECT_EQ(error.ErrorCode(), KORVEL_WRITEERR) << where;
            EXPECT_TRUE(table.InTransaction()) << where;
            if (!retry) {
              table.RollbackTransaction();
              break;
            }
            table.CommitTransaction(true, true);
          }
          ++returned;
        }
        table.Close(false, false);
      }
      if (retry || !failed) {
        EXPECT_EQ(HeaderPublishedUnflushedWrite(*disk), "") << where;
      }

      std::unique_ptr<TCrashDisk> after = disk->AfterCrash(TCrashLoss::kPowerLoss);
      if (!failed) {
        // The write that failed was one of freeing the chains a commit let
        // go of after its data header published it: the commit stands, is
        // reported as done, and a later write-back frees them. Its headers
        // count differently from the undisturbed run's, so the state is
        // judged by its records and pages under the counter found.
        ASSERT_EQ(returned, stream_.size()) << where;
        State expected = states_[returned];
        {
          testing::TCrashDiskTable on(*after, "crash/", kTable);
          TDataTable& table = on.table;
          table.Open(false, true);
          expected.dataCounter = table.GetDataUpdateCount();
          table.Close(false, false);
        }
        EXPECT_EQ(CheckReopened(*after, expected, nullptr), "") << where;
        continue;
      }
      const State* next = returned + 1 < states_.size() ? &states_[returned + 1] : nullptr;
      if (retry) {
        ASSERT_EQ(returned, stream_.size()) << where;
        EXPECT_EQ(CheckReopened(*after, states_[returned], nullptr), "") << where;
      } else {
        EXPECT_EQ(CheckReopened(*after, states_[returned], next, true), "") << where;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A real process killed with SIGKILL while it commits in a loop.

namespace killed_process {

constexpr const char* kDirectoryVariable = "KORVEL_CRASH_CHILD_DIRECTORY";
constexpr const char* kPipeVariable = "KORVEL_CRASH_CHILD_PIPE";
// Kills of the loop below; a longer run sets more (scripts/kill_loop.sh).
constexpr const char* kRoundsVariable = "KORVEL_KILL_LOOP_ROUNDS";
constexpr int kDefaultRounds = 20;

// Commit k appends the record of RecordID k (seed k) and gives record k / 2
// (records are never deleted, so record n holds RecordID n) a new seed:
// new field bytes and a new BLOB value, which takes new blocks while its
// old ones are freed.
std::uint32_t ChangedSeed(std::int32_t commit, std::int32_t record) {
  return static_cast<std::uint32_t>(commit) * 1000u + static_cast<std::uint32_t>(record);
}
std::size_t BlobSize(std::uint32_t seed) { return seed % 300; }

// The seed of record n once commit `last` has returned (0: no record yet).
std::uint32_t SeedAfter(std::int32_t n, std::int32_t last) {
  if (n > last) return 0;
  for (std::int32_t commit = std::min(last, 2 * n + 1); commit >= 2 * n; --commit) {
    if (commit >= 2) return ChangedSeed(commit, n);
  }
  return static_cast<std::uint32_t>(n);
}

int Rounds() {
  const char* text = std::getenv(kRoundsVariable);
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : kDefaultRounds;
}

// Each commit also files its new record in the primary index's pages, as
// an index would: page p holds the entries of commits (p - 1) K + 1 .. p K,
// each linking to its record (the new record's number is the commit's).
// A new page is appended every K commits, so that a commit writes index
// pages that link to a record only its own data header publishes.
constexpr std::int32_t kEntriesPerPage = 40;

std::int32_t PageOfCommit(std::int32_t commit) { return (commit - 1) / kEntriesPerPage + 1; }

// The key of commit k's entry: k big-endian, so that entries ascend.
std::vector<std::uint8_t> EntryKey(std::int32_t commit, std::uint16_t keySize) {
  std::vector<std::uint8_t> key(keySize, 0);
  for (std::size_t i = 0; i < 4 && i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(commit) >> (24 - 8 * i));
  }
  return key;
}

void FileInIndex(TDataTable& table, std::int32_t commit) {
  const std::int32_t number = PageOfCommit(commit);
  const bool append = number > table.GetIndexPageCount();
  TPage* page = nullptr;
  ASSERT_TRUE(table.GetIndexPage(nullptr, 0, number, page));
  if (append) page->SetPageType(kPageRootLeaf);
  const std::vector<std::uint8_t> key = EntryKey(commit, page->KeySize());
  std::int32_t p = page->GetKeyCount();
  page->InsertEntry(key.data(), p);
  page->SetEntryLink(p, commit);
  page->UpdatePackedSize(p, true);
  table.ReleaseIndexPage(page);
}

// One commit of the writer: the next record, its index entry and a new
// value for record commit / 2. The commit's number once it returned.
std::int32_t CommitNext(TDataTable& table, TableWriter& writer, State& state) {
  const std::int32_t commit = table.GetNextRecordID() + 1;
  const auto seed = static_cast<std::uint32_t>(commit);
  table.StartTransaction();
  writer.Apply({OpKind::kInsert, 0, seed, BlobSize(seed)}, state);
  FileInIndex(table, commit);
  if (commit >= 2) {
    const std::int32_t n = commit / 2;
    state.rows.try_emplace(n, Row{n, 0, {}});
    const std::uint32_t changed = ChangedSeed(commit, n);
    writer.Apply({OpKind::kChange, n, changed, BlobSize(changed)}, state);
  }
  table.CommitTransaction(true, true);
  return commit;
}

// The index pages hold exactly the entries of commits 1..published: a
// fault as text, empty when so. A page the reader refuses is a fault too,
// and sets `refused`: a reader's cursor would not open on the table
// without a repair.
std::string CheckIndexAfterKill(TDataTable& table, std::int32_t published, bool& refused) {
  const std::int32_t pages = published == 0 ? 0 : PageOfCommit(published);
  if (table.GetIndexPageCount() != pages) {
    return std::to_string(table.GetIndexPageCount()) + " index pages after commit " +
           std::to_string(published);
  }
  for (std::int32_t number = 1; number <= pages; ++number) {
    TPage* page = nullptr;
    try {
      if (!table.GetIndexPage(nullptr, 0, number, page)) return "the table changed";
    } catch (const EKORVELEngineError& error) {
      refused = true;
      return "index page " + std::to_string(number) + ": " + error.what();
    }
    const std::int32_t first = (number - 1) * kEntriesPerPage + 1;
    const std::int32_t last = std::min(published, number * kEntriesPerPage);
    std::string fault;
    if (page->GetKeyCount() != last - first + 1) {
      fault = "index page " + std::to_string(number) + " holds " +
              std::to_string(page->GetKeyCount()) + " entries after commit " +
              std::to_string(published);
    }
    for (std::int32_t commit = first; fault.empty() && commit <= last; ++commit) {
      const std::int32_t i = commit - first + 1;
      const std::vector<std::uint8_t> key = EntryKey(commit, page->KeySize());
      if (page->GetEntryLink(i) != commit ||
          !std::equal(key.begin(), key.end(), page->GetEntryKey(i))) {
        fault = "index entry of commit " + std::to_string(commit) + " differs";
      }
    }
    table.ReleaseIndexPage(page);
    if (!fault.empty()) return fault;
  }
  return "";
}

// Checks the table as opened after its writer was killed against the
// last commit known to be in it (`known`: the last one the writer reported,
// or one an earlier check saw published). The published state is that
// commit or the one after it, which the writer was killed in before it
// could report it (then no later commit had started). Each record and each
// index page holds exactly the state of the published commit, always with
// the whole BLOB value of that state. The published commit is known from here on:
// the next writer goes on from it, and a later kill must not lose it. The
// faults found, as text; `lost` counts the records of known commits that
// did not read back.
std::vector<std::string> CheckAfterKill(TDataTable& table, std::int32_t& known,
                                        std::int64_t& lost, bool& refused) {
  std::vector<std::string> faults;
  const std::int32_t published = table.GetPhysicalRecordCount();
  if (published != known && published != known + 1) {
    faults.push_back(std::to_string(published) + " records after commit " +
                     std::to_string(known));
  }
  if (table.GetRecordCount() != published) {
    faults.push_back("record count " + std::to_string(table.GetRecordCount()) + " of " +
                     std::to_string(published));
  }
  if (std::string fault = CheckIndexAfterKill(table, published, refused); !fault.empty()) {
    faults.push_back(fault);
  }
  TableWriter reader(table);
  for (std::int32_t n = 1; n <= std::max(published, known); ++n) {
    // Exactly the published commit: nothing a cut commit changed in place
    // is left.
    const std::vector<std::uint32_t> seeds = {SeedAfter(n, published)};
    bool whole = false;
    if (n <= published) {
      TRecord* record = nullptr;
      if (!table.GetRecordBuffer(nullptr, n, false, kReadDirectionNone, record)) {
        faults.push_back("record " + std::to_string(n) + ": the table changed");
        continue;
      }
      const BlobReference reference = reader.Reference(*record);
      // Seeds 256 apart give the same field bytes: the BLOB value tells
      // them apart.
      std::vector<std::uint32_t> held;
      for (const std::uint32_t seed : seeds) {
        if (reader.Holds(*record, Row{n, seed, {}})) held.push_back(seed);
      }
      table.ReleaseRecordBuffer(record);
      if (!held.empty()) {
        TBlobBuffer buffer(nullptr, table.Engine());
        buffer.SetField(reader.Notes());
        buffer.SetFirstBlock(reference.FirstBlock);
        buffer.SetBlobID(reference.BlobID);
        try {
          if (table.BlobFile().ReadBlobChain(nullptr, buffer) == TBlobReadResult::Done) {
            for (const std::uint32_t seed : held) {
              whole = whole || buffer.Value() == BlobValue(seed, BlobSize(seed));
            }
          }
        } catch (const EKORVELEngineError&) {
          whole = false;
        }
      }
    }
    if (!whole) {
      faults.push_back("record " + std::to_string(n) + " after commit " + std::to_string(known));
      if (n <= known) ++lost;
    }
  }
  known = std::max(known, published);
  return faults;
}

}  // namespace killed_process

// The child's side: started by the test below with the table's directory
// and a pipe; reports each commit that returned, until it is killed.
TEST(CrashStreamChild, CommitsInALoopUntilKilled) {
  const char* path = std::getenv(killed_process::kDirectoryVariable);
  const char* pipe = std::getenv(killed_process::kPipeVariable);
  if (path == nullptr || pipe == nullptr) GTEST_SKIP() << "runs as the killed process only";
  const int report = std::atoi(pipe);
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  TFlushingDirectory directory(engine, std::string(path) + "/", false);
  TDataTable table(directory, CrashStreamTest::kTable);
  table.Open(false, false);
  TableWriter writer(table);
  State state;
  for (;;) {
    const std::int32_t commit = killed_process::CommitNext(table, writer, state);
    if (::write(report, &commit, sizeof commit) != sizeof commit) std::_Exit(3);
  }
}

// A real writer killed with SIGKILL at random moments of a loop of commits
// that append records and change BLOB values: after each kill the table
// opens with its headers verified (no repair), every commit the writer
// reported reads back exactly, the one it may have been in the middle of
// is there whole or not at all, and no BLOB value is empty or mixed.
TEST(CrashStreamKill, AKilledCommitterLosesNoReturnedCommit) {
  testing::TempDir dir;
  {
    TDataEngine engine;
    engine.StartEngine("korvel.lck");
    TFlushingDirectory directory(engine, dir.path() + "/", false);
    TDataTable table(directory, CrashStreamTest::kTable);
    table.CreateFiles(ClaimDefinition());
    table.Close(false, false);
  }
  std::mt19937 random(99);
  const int rounds = killed_process::Rounds();
  int kills = 0;
  int openedClean = 0;
  std::int64_t lost = 0;
  // The last commit known to be in the table: reported by the writer, or
  // seen published after a kill.
  std::int32_t known = 0;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      // Its test output would only mix with ours.
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::setenv(killed_process::kDirectoryVariable, dir.path().c_str(), 1);
      ::setenv(killed_process::kPipeVariable, std::to_string(fds[1]).c_str(), 1);
      // The child runs one test of its own; a shard of ours might not hold it.
      ::unsetenv("GTEST_SHARD_INDEX");
      ::unsetenv("GTEST_TOTAL_SHARDS");
      ::execl("/proc/self/exe", "crash_child", "--gtest_filter=CrashStreamChild.*",
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    // Let it commit until its first commit returns, then for a random while
    // more, and kill it wherever it then is.
    std::int32_t last = 0;
    if (::read(fds[0], &last, sizeof last) == sizeof last) known = std::max(known, last);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(1 + random() % 40);
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      pollfd ready{fds[0], POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (::poll(&ready, 1, static_cast<int>(left) + 1) <= 0) continue;
      if (::read(fds[0], &last, sizeof last) != sizeof last) break;
      known = std::max(known, last);
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    ++kills;
    // Reports already in the pipe are commits that returned too.
    while (::read(fds[0], &last, sizeof last) == sizeof last) known = std::max(known, last);
    ::close(fds[0]);
    ASSERT_GT(known, 0);

    TDataEngine engine;
    engine.StartEngine("korvel.lck");
    TFlushingDirectory directory(engine, dir.path() + "/", false);
    TDataTable table(directory, CrashStreamTest::kTable);
    try {
      table.Open(false, true);
    } catch (const EKORVELEngineError& error) {
      ADD_FAILURE() << "round " << round << ": the table needs a repair: " << error.what();
      lost += known;
      break;
    }
    bool refused = false;
    for (const std::string& fault : killed_process::CheckAfterKill(table, known, lost, refused)) {
      ADD_FAILURE() << "round " << round << ": " << fault;
    }
    table.Close(false, false);
    if (refused) {
      ADD_FAILURE() << "round " << round << ": the table needs a repair";
      lost += known;
      break;
    }
    ++openedClean;
  }
  std::cout << "[ kill loop ] " << kills << " kills, " << openedClean
            << " tables opened without repair, " << lost << " reported commits lost, "
            << known << " commits known\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(openedClean, kills);
}

// The killed writer's life on a disk that stops at a random write of its
// commits, again and again: after each stop the table is opened, checked
// as above and written on by the next writer, so that what one cut commit
// left behind meets the commits after it and the next cut.
TEST(CrashStreamKill, CutAfterCutLosesNoReturnedCommit) {
  auto disk = std::make_unique<TCrashDisk>();
  {
    testing::TCrashDiskTable on(*disk, "crash/", CrashStreamTest::kTable);
    TDataTable& table = on.table;
    table.CreateFiles(ClaimDefinition());
    table.Close(false, false);
  }
  std::mt19937 random(4711);
  std::int64_t lost = 0;
  std::int32_t known = 0;
  // Two cuts per kill of the loop above (40 by default; scripts/kill_loop.sh
  // sets more).
  const int rounds = 2 * killed_process::Rounds();
  for (int round = 0; round < rounds; ++round) {
    disk = disk->AfterCrash(TCrashLoss::kProcessKilled);
    disk->CrashAt(disk->Points() + 1 + static_cast<std::int64_t>(random() % 48),
                  TCrashAction::kThrow);
    {
      testing::TCrashDiskTable on(*disk, "crash/", CrashStreamTest::kTable);
      TDataTable& table = on.table;
      try {
        table.Open(false, false);
        TableWriter writer(table);
        State state;
        // A commit that swallowed its cut would go on for ever: the disk
        // throws only once.
        while (!disk->Crashed()) known = killed_process::CommitNext(table, writer, state);
        FAIL() << "round " << round << ": a commit returned past the cut at point "
               << disk->CrashPoint();
      } catch (const TCrashPointReached&) {
      } catch (const EKORVELEngineError& error) {
        FAIL() << "round " << round << ": the writer after commit " << known
               << " met: " << error.what();
      }
    }
    ASSERT_TRUE(disk->Crashed());
    disk = disk->AfterCrash(TCrashLoss::kProcessKilled);
    testing::TCrashDiskTable on(*disk, "crash/", CrashStreamTest::kTable);
    TDataTable& table = on.table;
    try {
      table.Open(false, true);
    } catch (const EKORVELEngineError& error) {
      FAIL() << "round " << round << ": the table needs a repair: " << error.what();
    }
    bool refused = false;
    for (const std::string& fault : killed_process::CheckAfterKill(table, known, lost, refused)) {
      ADD_FAILURE() << "round " << round << ": " << fault;
    }
    table.Close(false, false);
    if (HasFailure()) break;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_GT(known, rounds / 2);
}

// Only blocks of ids the data header never published count as a cut
// commit's: a live value's block at the head of the free chain is damage,
// refused (8963), whether the table published its id a moment ago or
// when it was opened.
TEST(CrashStreamKill, ALiveBlockOnTheFreeChainIsRefusedNotTakenForATrace) {
  TCrashDisk disk;
  testing::TCrashDiskTable on(disk, "crash/", CrashStreamTest::kTable);
  TDataTable& table = on.table;
  table.CreateFiles(ClaimDefinition());
  State state;
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "reopened" : "just committed");
    TableWriter writer(table);
    const std::int32_t commit = killed_process::CommitNext(table, writer, state);
    if (reopen) {
      table.Close(false, false);
      table.Open(false, true);
    }
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(nullptr, commit, false, kReadDirectionNone, record));
    const BlobReference live = writer.Reference(*record);
    table.ReleaseRecordBuffer(record);
    ASSERT_NE(live.FirstBlock, 0);
    table.StartTransaction();
    table.BlobFile().SetFreeBlock(live.FirstBlock);
    ErrorCode code = KORVEL_NONE;
    try {
      State scratch = state;
      writer.Apply({OpKind::kInsert, 0, 7, 100}, scratch);
    } catch (const EKORVELEngineError& error) {
      code = error.ErrorCode();
    }
    EXPECT_EQ(code, KORVEL_MEMOCORRUPT);
    table.RollbackTransaction();
  }
  table.Close(false, false);
}

}  // namespace
}  // namespace korvel
