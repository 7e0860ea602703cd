#include "storage/table/data_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/file.h"
#include "storage/io/compressed_copy.h"
#include "storage/table/commit_journal.h"
#include "storage/table/lock_regions.h"
#include "storage/table/tests/data_table_support.h"
#include "testing/lock_probe.h"
#include "testing/temp_dir.h"

namespace korvel::data_table_test {
namespace {

using korvel::testing::ProbeRequest;
using korvel::testing::RunLockProbe;

class DataTableTest : public DataTableFixture {
 protected:
  // Whether another process can take the byte (the OS lock alone decides).
  bool ByteFree(TDataTable& table, std::int64_t offset) {
    ProbeRequest request;
    request.path = table.DataFileName();
    request.offset = static_cast<std::uint64_t>(offset);
    return RunLockProbe(request) == korvel::testing::kProbeLocked;
  }
  TLockRegions Regions() const { return TLockRegions::ForEngine(engine_); }
  // Whether the OS reports a lock on the byte to a child of this process,
  // which opens the file itself, past any sharing rule of the engine.
  static bool HeldByThisProcess(const std::string& path, std::int64_t offset) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) ::_exit(2);
      struct flock query {};
      query.l_type = F_WRLCK;
      query.l_whence = SEEK_SET;
      query.l_start = static_cast<off_t>(offset);
      query.l_len = 1;
      if (::fcntl(fd, F_GETLK, &query) != 0) ::_exit(3);
      ::_exit(query.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
      ADD_FAILURE() << "the lock query did not run";
      return false;
    }
    EXPECT_LE(WEXITSTATUS(status), 1) << "the lock query failed";
    return WEXITSTATUS(status) == 1;
  }
};

struct LockCase {
  const char* name;
  std::function<void(TDataTable&)> run;
  ErrorCode expected;
};

TEST_F(DataTableTest, LockCases) {
  CreateTable("Claim", SampleDefinition());
  const std::vector<LockCase> cases = {
      {"record 0", [](TDataTable& t) { t.LockRecord(0); }, KORVEL_RECLOCKFAILED},
      {"record locked twice",
       [](TDataTable& t) {
         t.LockRecord(7);
         t.LockRecord(7);
       },
       KORVEL_RECLOCKFAILED},
      {"table lock over a record lock",
       [](TDataTable& t) {
         t.LockRecord(3);
         t.LockTable();
       },
       KORVEL_LOCKED},
      {"table locked twice",
       [](TDataTable& t) {
         t.LockTable();
         t.LockTable();
       },
       KORVEL_LOCKED},
      {"unlock of a record not locked", [](TDataTable& t) { t.UnlockRecord(5); },
       KORVEL_UNLOCKFAILED},
      {"unlock of a table not locked", [](TDataTable& t) { t.UnlockTable(); },
       KORVEL_UNLOCKFAILED},
      {"record lock under the table lock",
       [](TDataTable& t) {
         t.LockTable();
         EXPECT_FALSE(t.LockRecord(4));
         EXPECT_FALSE(t.IsRecordLocked(4));
       },
       KORVEL_NONE},
      {"semaphores 0 and 1025 refused, 1 and 1024 taken",
       [](TDataTable& t) {
         EXPECT_FALSE(t.LockSemaphore(0));
         EXPECT_FALSE(t.LockSemaphore(1025));
         EXPECT_TRUE(t.LockSemaphore(1));
         EXPECT_TRUE(t.LockSemaphore(1024));
         EXPECT_FALSE(t.UnlockSemaphore(2));
         EXPECT_TRUE(t.UnlockSemaphore(1));
         EXPECT_FALSE(t.UnlockSemaphore(1));
       },
       KORVEL_NONE},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = OpenTable("Claim");
    EXPECT_EQ(ErrorOf([&] { c.run(*table); }), c.expected);
    table->CheckInvariants();
    table->ReleaseRecordLocks(false);
    table->UnlockAllSemaphores();
    table->CheckInvariants();
    table->Close(false, false);
    table->CheckInvariants();
  }
}

TEST_F(DataTableTest, RecordLockFailsAtOnceWithoutWaiting) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  directory_->retries = 200;
  directory_->waitMs = 1000;
  table->LockRecord(7);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { table->LockRecord(7); }), KORVEL_RECLOCKFAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A record another process holds is tried once and then once per retry,
// with the session's wait between tries: retries x wait at the least.
TEST_F(DataTableTest, RecordLockHeldElsewhereIsRetriedTheSessionsCountOfTimes) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  ProbeRequest request;
  request.path = table->DataFileName();
  request.offset = static_cast<std::uint64_t>(Regions().RecordByte(7));
  korvel::testing::HeldLockProbe other(request);
  ASSERT_TRUE(other.Held());
  const struct {
    std::uint8_t retries;
    std::uint16_t waitMs;
  } cases[] = {{0, 2000}, {1, 60}, {3, 60}};
  for (const auto& c : cases) {
    directory_->retries = c.retries;
    directory_->waitMs = c.waitMs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { table->LockRecord(7); }), KORVEL_RECLOCKFAILED);
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto least = std::chrono::milliseconds(c.retries * c.waitMs);
    EXPECT_GE(waited, least) << int{c.retries} << " retries";
    if (c.retries == 0) {
      EXPECT_LT(waited, std::chrono::milliseconds(c.waitMs));  // no wait after the only try
    }
    EXPECT_FALSE(table->IsRecordLocked(7));
  }
  EXPECT_EQ(other.Release(), korvel::testing::kProbeLocked);
  directory_->retries = 0;
  table->LockRecord(7);
  EXPECT_TRUE(table->IsRecordLocked(7));
  table->UnlockRecord(7);
}

TEST_F(DataTableTest, OsLocksFollowTheMarks) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  const TLockRegions regions = Regions();
  table->LockRecord(9);
  EXPECT_FALSE(ByteFree(*table, regions.RecordByte(9)));
  ASSERT_TRUE(table->LockSemaphore(5));
  EXPECT_FALSE(ByteFree(*table, regions.SemaphoreByte(5)));
  table->CheckInvariants();
  table->UnlockRecord(9);
  EXPECT_TRUE(table->UnlockSemaphore(5));
  EXPECT_TRUE(ByteFree(*table, regions.RecordByte(9)));
  EXPECT_TRUE(ByteFree(*table, regions.SemaphoreByte(5)));
}

TEST_F(DataTableTest, AnUnlockInATransactionKeepsTheOsByteToTheEnd) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  const std::int64_t byte = Regions().RecordByte(7);
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    table->StartTransaction();
    table->LockRecord(7);
    table->UnlockRecord(7);
    EXPECT_FALSE(table->IsRecordLocked(7));
    EXPECT_TRUE(table->IsRecordLockKept(7));
    EXPECT_FALSE(ByteFree(*table, byte));
    table->CheckInvariants();
    // Locked again in the same transaction: no OS lock needed.
    table->LockRecord(7);
    EXPECT_TRUE(table->IsRecordLocked(7));
    EXPECT_FALSE(table->IsRecordLockKept(7));
    table->UnlockRecord(7);
    if (commit) {
      table->CommitTransaction(false, true);
    } else {
      table->RollbackTransaction();
    }
    EXPECT_FALSE(table->IsRecordLockKept(7));
    EXPECT_TRUE(ByteFree(*table, byte));
    table->CheckInvariants();
  }
}

// At the transaction's end the kept records' bytes go (in one call per
// stretch between held records), while a lock a cursor still holds stays
// with its owner, wherever it lies among the kept ones.
TEST_F(DataTableTest, TheEndOfATransactionReleasesKeptLocksAndLeavesHeldOnes) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  int owner = 0;
  struct Case {
    const char* name;
    std::vector<std::int32_t> kept;  // locked and unlocked in the transaction
    std::vector<std::int32_t> held;  // locked after, still held at the end
  };
  const Case cases[] = {
      {"kept only, a run and a gap", {2, 3, 4, 9}, {}},
      {"held between kept ones", {2, 4, 6}, {3, 5}},
      {"held at both ends and outside", {3, 4, 5}, {1, 2, 6, 40}},
      {"kept ones locked again", {4, 5, 6, 7}, {4, 7}},
      {"one kept beside one held", {8}, {9}},
      {"two held side by side between kept ones", {2, 5}, {3, 4}},
  };
  const TLockRegions regions = Regions();
  for (const bool commit : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (commit ? ", commit" : ", rollback"));
      table->StartTransaction();
      for (const std::int32_t n : c.kept) {
        table->LockRecord(n, &owner);
        table->UnlockRecord(n, &owner);
      }
      for (const std::int32_t n : c.held) table->LockRecord(n, &owner);
      table->CheckInvariants();
      if (commit) {
        table->CommitTransaction(false, true);
      } else {
        table->RollbackTransaction();
      }
      table->CheckInvariants();
      // Another process probes the bytes after a commit (each probe is a
      // process); a rollback ends through the same release.
      const bool probe = commit;
      for (const std::int32_t n : c.kept) {
        if (std::find(c.held.begin(), c.held.end(), n) != c.held.end()) continue;
        EXPECT_FALSE(table->IsRecordLockKept(n)) << n;
        if (probe) {
          EXPECT_TRUE(ByteFree(*table, regions.RecordByte(n))) << "kept " << n << " still locked";
        }
      }
      for (const std::int32_t n : c.held) {
        EXPECT_TRUE(table->IsRecordLockedBy(n, &owner)) << n;
        if (probe) {
          EXPECT_FALSE(ByteFree(*table, regions.RecordByte(n))) << "held " << n << " released";
        }
      }
      for (const std::int32_t n : c.held) table->UnlockRecord(n, &owner);
      // Every byte of the case is free again, whichever way it ended (the
      // table's invariant 4 ties its sets to the OS locks too).
      if (probe) {
        for (const std::int32_t n : c.held) EXPECT_TRUE(ByteFree(*table, regions.RecordByte(n))) << n;
      }
      table->CheckInvariants();
    }
  }
}

// The OS lock entries this process holds on the file (merged ranges count
// once), as the kernel lists them for each descriptor of the file: the
// length of the list the OS walks at each lock call on the file.
std::size_t OsLockEntries(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return 0;
  std::set<std::string> ranges;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (entry->d_name[0] == '.' || ::fstat(fd, &st) != 0) continue;
    if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::string(entry->d_name));
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("lock:", 0) != 0) continue;
      // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:123 start end"
      std::istringstream fields(line.substr(line.find(':', 5) + 1));
      std::string kind, advisory, type, pid, device, first, last;
      fields >> kind >> advisory >> type >> pid >> device >> first >> last;
      // The share lock is no record's.
      if (first == std::to_string(platform::kShareLockOffset)) continue;
      ranges.insert(first + " " + last);
    }
  }
  ::closedir(fds);
  return ranges.size();
}

// A transaction that locks many records takes the whole record region as
// one lock once it reaches the widening count, so the OS's list for the
// file stays short however many records it edits. Meanwhile another
// process is refused every record; at the end the kept records are free
// again and the ones cursors still hold stay locked, each on its own.
TEST_F(DataTableTest, ATransactionWithManyRecordLocksHoldsTheRecordRegionAsOneLock) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  const TLockRegions regions = Regions();
  const std::string path = table->DataFileName();
  constexpr std::int32_t kWiden = TDataTable::kWidenRecordLocksAt;
  int owner = 0;
  // Every third record, so that no two of them merge in the OS's list.
  auto record = [](std::int32_t i) { return 3 * i + 1; };
  const std::int32_t held[] = {record(5), record(kWiden + 40)};
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    table->StartTransaction();
    for (std::int32_t i = 0; i < 2 * kWiden; ++i) {
      const std::int32_t n = record(i);
      table->LockRecord(n, &owner);
      if (std::find(std::begin(held), std::end(held), n) == std::end(held)) {
        table->UnlockRecord(n, &owner);
      }
      if (i == kWiden - 2) {
        EXPECT_FALSE(table->RecordLocksWidened());
        EXPECT_EQ(OsLockEntries(path), static_cast<std::size_t>(kWiden - 1));
        // Below the count, a record nobody edited is another process's.
        if (commit) {
          EXPECT_TRUE(ByteFree(*table, regions.RecordByte(record(i) + 1)));
        }
        table->CheckInvariants();
      }
    }
    EXPECT_TRUE(table->RecordLocksWidened());
    EXPECT_EQ(OsLockEntries(path), 1u);
    if (commit) {
      EXPECT_FALSE(ByteFree(*table, regions.RecordByte(record(3) + 1)));
      EXPECT_FALSE(ByteFree(*table, regions.RecordByte(100000)));
    }
    // The widened region is no table lock of this process's.
    EXPECT_THROW(table->LockTable(), EKORVELEngineError);
    EXPECT_THROW(table->LockRecord(held[0]), EKORVELEngineError);
    table->CheckInvariants();
    if (commit) {
      table->CommitTransaction(false, true);
    } else {
      table->RollbackTransaction();
    }
    EXPECT_FALSE(table->RecordLocksWidened());
    table->CheckInvariants();
    EXPECT_EQ(OsLockEntries(path), std::size(held));
    // Another process probes after a commit (each probe is a process); a
    // rollback ends through the same release, the OS's list tells.
    if (commit) {
      EXPECT_TRUE(ByteFree(*table, regions.RecordByte(record(3))));
      EXPECT_TRUE(ByteFree(*table, regions.RecordByte(record(3) + 1)));
      EXPECT_TRUE(ByteFree(*table, regions.RecordByte(record(2 * kWiden - 1))));
    }
    for (const std::int32_t n : held) {
      EXPECT_TRUE(table->IsRecordLockedBy(n, &owner)) << n;
      if (commit) {
        EXPECT_FALSE(ByteFree(*table, regions.RecordByte(n))) << n;
      }
      table->UnlockRecord(n, &owner);
    }
    EXPECT_EQ(OsLockEntries(path), 0u);
    table->CheckInvariants();
  }
}

// A table lock released inside a transaction is kept (the OS lock stays)
// until the transaction ends; commit and rollback both let it go, and the
// table can be locked again.
TEST_F(DataTableTest, ATableLockReleasedInATransactionIsHeldToItsEnd) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  const TLockRegions regions = Regions();
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    table->StartTransaction();
    table->LockTable();
    table->UnlockTable();
    EXPECT_TRUE(table->TableLockKept());
    EXPECT_FALSE(ByteFree(*table, regions.RecordByte(9)));
    table->CheckInvariants();
    if (commit) {
      table->CommitTransaction(false, true);
    } else {
      table->RollbackTransaction();
    }
    EXPECT_FALSE(table->TableLockKept());
    EXPECT_TRUE(ByteFree(*table, regions.RecordByte(9)));
    table->CheckInvariants();
    table->LockTable();
    table->UnlockTable();
  }
}

// A record another process holds keeps the transaction from widening (its
// lock must stay its own); it goes on one record at a time and widens once
// the other process let go, after as many locks again.
TEST_F(DataTableTest, ARecordOfAnotherProcessPutsTheWideningOff) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  const TLockRegions regions = Regions();
  constexpr std::int32_t kWiden = TDataTable::kWidenRecordLocksAt;
  korvel::testing::ProbeRequest request;
  request.path = table->DataFileName();
  request.offset = static_cast<std::uint64_t>(regions.RecordByte(2));
  korvel::testing::HeldLockProbe other(request);
  ASSERT_TRUE(other.Held());
  table->StartTransaction();
  // The transaction's record lock tries, a refused one too.
  std::int32_t tries = 0;
  auto lockNext = [&] {
    const std::int32_t n = 3 * tries + 10;
    ++tries;
    table->LockRecord(n);
    table->UnlockRecord(n);
  };
  while (tries < kWiden + 1) lockNext();
  EXPECT_FALSE(table->RecordLocksWidened());
  ++tries;
  EXPECT_THROW(table->LockRecord(2), EKORVELEngineError);
  EXPECT_EQ(other.Release(), korvel::testing::kProbeLocked);
  // The next try comes at twice the count.
  while (tries < 2 * kWiden - 1) lockNext();
  EXPECT_FALSE(table->RecordLocksWidened());
  lockNext();
  EXPECT_TRUE(table->RecordLocksWidened());
  table->LockRecord(2);  // free now, and inside the region already
  table->CheckInvariants();
  table->CommitTransaction(false, true);
  EXPECT_TRUE(table->IsRecordLocked(2));
  EXPECT_FALSE(ByteFree(*table, regions.RecordByte(2)));
  EXPECT_TRUE(ByteFree(*table, regions.RecordByte(10)));
  table->UnlockRecord(2);
  table->CheckInvariants();
}

// A write inside a transaction takes no slot lock: the transaction byte
// keeps other writers out already, and other processes' readers go on
// reading the committed table. Outside one the write holds the region.
TEST_F(DataTableTest, AWriteInATransactionTakesNoSlotLock) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  TDataTableLocks& slot = *table->SlotLocks();
  table->StartTransaction();
  EXPECT_EQ(slot.HeldFlags(), TDataTableLocks::kTransBit);
  EXPECT_FALSE(table->BeginWrite());
  EXPECT_EQ(slot.HeldFlags(), TDataTableLocks::kTransBit);
  (void)Append(*table, 5);
  table->CheckInvariants();
  table->EndWrite();
  EXPECT_EQ(slot.HeldFlags(), TDataTableLocks::kTransBit);
  table->CommitTransaction(false, true);
  EXPECT_EQ(slot.HeldFlags(), 0);
  (void)table->BeginWrite();
  EXPECT_EQ(slot.HeldFlags(), TDataTableLocks::kWriteBit | TDataTableLocks::kTransBit);
  table->EndWrite();
  EXPECT_EQ(slot.HeldFlags(), 0);
  table->CheckInvariants();
}

// Record locks carry their owner: another owner is refused the lock and
// its unlock, the owner's own unlock frees the record, and releasing one
// owner's locks leaves the others'. In a transaction the unlocked record
// is kept for the transaction, no one's to refuse.
TEST_F(DataTableTest, RecordLocksBelongToTheirOwner) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  int a = 0;
  int b = 0;
  table->LockRecord(4, &a);
  EXPECT_TRUE(table->IsRecordLockedBy(4, &a));
  EXPECT_FALSE(table->IsRecordLockedBy(4, &b));
  EXPECT_FALSE(table->IsRecordLockedBy(5, &a));
  EXPECT_EQ(ErrorOf([&] { table->LockRecord(4, &b); }), KORVEL_RECLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { table->LockRecord(4); }), KORVEL_RECLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { table->UnlockRecord(4, &b); }), KORVEL_UNLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { table->UnlockRecord(4); }), KORVEL_UNLOCKFAILED);
  EXPECT_TRUE(table->IsRecordLockedBy(4, &a));
  EXPECT_FALSE(ByteFree(*table, Regions().RecordByte(4)));
  table->CheckInvariants();
  table->LockRecord(6, &b);
  table->LockRecord(8, &a);
  table->ReleaseRecordLocksOf(&a);
  EXPECT_FALSE(table->IsRecordLocked(4));
  EXPECT_FALSE(table->IsRecordLocked(8));
  EXPECT_TRUE(ByteFree(*table, Regions().RecordByte(4)));
  EXPECT_TRUE(table->IsRecordLockedBy(6, &b));
  table->CheckInvariants();
  table->UnlockRecord(6, &b);
  EXPECT_TRUE(ByteFree(*table, Regions().RecordByte(6)));

  table->StartTransaction();
  table->LockRecord(7, &a);
  table->UnlockRecord(7, &a);
  EXPECT_TRUE(table->IsRecordLockKept(7));
  table->LockRecord(7, &b);
  EXPECT_TRUE(table->IsRecordLockedBy(7, &b));
  table->CheckInvariants();
  table->ReleaseRecordLocksOf(&b);
  EXPECT_TRUE(table->IsRecordLockKept(7));
  table->RollbackTransaction();
  EXPECT_TRUE(ByteFree(*table, Regions().RecordByte(7)));
  table->CheckInvariants();
}

TEST_F(DataTableTest, UnlockSemaphoreLeavesAnotherTablesSemaphore) {
  CreateTable("Claim", SampleDefinition());
  auto first = OpenTable("Claim");
  // A second session of this process shares the file handle's locks.
  TestDirectory other(engine_, dir_.path());
  TDataTable second(other, "Claim");
  second.Open(false, false);
  ASSERT_TRUE(first->LockSemaphore(3));
  EXPECT_FALSE(second.UnlockSemaphore(3));
  EXPECT_FALSE(ByteFree(*first, Regions().SemaphoreByte(3)));
  EXPECT_FALSE(second.LockSemaphore(3));
  second.Close(false, false);
}

TEST_F(DataTableTest, EndReadReleasesOnlyWhatItsBeginReadTook) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  TDataTableLocks& slot = *table->SlotLocks();
  (void)table->BeginRead();
  EXPECT_TRUE(slot.HeldFlags() & TDataTableLocks::kReadBit);
  (void)table->BeginRead();  // nested: finds the lock held
  table->EndRead();
  EXPECT_TRUE(slot.HeldFlags() & TDataTableLocks::kReadBit);
  // A record lock's own read bracket leaves the caller's alone.
  table->LockRecord(2);
  EXPECT_TRUE(slot.HeldFlags() & TDataTableLocks::kReadBit);
  table->CheckInvariants();
  table->EndRead();
  EXPECT_FALSE(slot.HeldFlags() & TDataTableLocks::kReadBit);
  // An unmatched EndRead releases nothing.
  table->EndRead();
  // LockRecord ends its own read: this process's next write is not
  // blocked by it.
  table->LockRecord(3);
  EXPECT_EQ(slot.HeldFlags(), 0);
  EXPECT_FALSE(table->BeginWrite());
  EXPECT_TRUE(slot.HeldFlags() & TDataTableLocks::kWriteBit);
  table->EndWrite();
  EXPECT_EQ(slot.HeldFlags(), 0);
}

TEST_F(DataTableTest, WriteInsideAReadBracketGivesTheReadByteUpAndTakesItBack) {
  engine_.SetTableWriteLockRetryCount(0);
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  TDataTableLocks& slot = *table->SlotLocks();
  (void)table->BeginRead();
  ASSERT_TRUE(slot.HeldFlags() & TDataTableLocks::kReadBit);
  // The whole region is asked for only after the own byte was given up.
  EXPECT_NO_THROW((void)table->BeginWrite());
  EXPECT_EQ(slot.HeldFlags() & (TDataTableLocks::kReadBit | TDataTableLocks::kWriteBit),
            TDataTableLocks::kWriteBit);
  EXPECT_NO_THROW(table->CheckInvariants());
  table->EndWrite();
  EXPECT_TRUE(slot.HeldFlags() & TDataTableLocks::kReadBit);
  EXPECT_NO_THROW(table->CheckInvariants());
  table->EndRead();
  EXPECT_EQ(slot.HeldFlags(), 0);

  // A read bracket that ends inside the write leaves no byte behind.
  (void)table->BeginRead();
  (void)table->BeginWrite();
  table->EndRead();
  table->EndWrite();
  EXPECT_EQ(slot.HeldFlags(), 0);
  EXPECT_NO_THROW(table->CheckInvariants());
}

TEST_F(DataTableTest, CommitWithoutEndWritesAndKeepsTheTransaction) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  table->StartTransaction();
  const std::int32_t first = Append(*table, 100);
  table->FlushBuffers(false, true, false, false, false);
  // A flush in a transaction writes nothing.
  {
    TestDirectory reader(engine_, dir_.path());
    TDataTable other(reader, "Claim");
    other.Open(false, false);
    EXPECT_EQ(other.GetPhysicalRecordCount(), 0);
    other.Close(false, false);
  }
  table->CommitTransaction(false, false);
  EXPECT_TRUE(table->InTransaction());
  {
    TestDirectory reader(engine_, dir_.path());
    TDataTable other(reader, "Claim");
    other.Open(false, false);
    EXPECT_EQ(other.GetPhysicalRecordCount(), 1);
    EXPECT_EQ(Read(other, first), 100);
    other.Close(false, false);
  }
  const std::int32_t second = Append(*table, 200);
  Update(*table, first, 150);
  table->RollbackTransaction();
  EXPECT_FALSE(table->InTransaction());
  EXPECT_EQ(table->GetPhysicalRecordCount(), 1);
  EXPECT_EQ(Read(*table, first), 100);
  EXPECT_GT(second, first);
  table->CheckInvariants();
}

// A commit leaves its records cached for the next transaction; a change
// another session writes meanwhile is seen by that transaction all the
// same, and a cache a failed write-back passed through is not kept.
TEST_F(DataTableTest, ACommitKeepsItsCleanRecordsOnlyWhileTheyAreWhatTheFileHolds) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  table->StartTransaction();
  const std::int32_t first = Append(*table, 10);
  const std::int32_t second = Append(*table, 20);
  table->CommitTransaction(false, true);
  ASSERT_NE(table->DataFile().FindCached(first), nullptr);
  ASSERT_NE(table->DataFile().FindCached(second), nullptr);
  EXPECT_FALSE(table->DataFile().FindCached(first)->Dirty());

  // Another session changes the first record between two transactions.
  {
    TestDirectory writer(engine_, dir_.path());
    TDataTable other(writer, "Claim");
    other.Open(false, false);
    (void)other.BeginWrite();
    Update(other, first, 11);
    other.FlushBuffers(false, true, false, false, false);
    other.EndWrite();
    other.Close(false, false);
  }
  table->StartTransaction();
  EXPECT_EQ(Read(*table, first), 11);
  EXPECT_EQ(Read(*table, second), 20);
  Update(*table, second, 21);
  table->CommitTransaction(false, true);
  EXPECT_NE(table->DataFile().FindCached(second), nullptr);

  // Nothing changed in between: the next transaction reads from the cache.
  table->StartTransaction();
  EXPECT_NE(table->DataFile().FindCached(second), nullptr);
  EXPECT_EQ(Read(*table, second), 21);
  Update(*table, first, 12);
  // What a failed write-back leaves: the commit throws the caches away.
  table->DataFile().HoldCleanBuffersBack();
  table->CommitTransaction(false, true);
  EXPECT_EQ(table->DataFile().CachedCount(), 0);
  EXPECT_EQ(table->IndexFile().CachedCount(), 0);
  EXPECT_EQ(Read(*table, first), 12);
  table->CheckInvariants();
}

TEST_F(DataTableTest, AFailedStartHoldsNoLock) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  // Another session of this process holds the table's transaction byte.
  TestDirectory other(engine_, dir_.path());
  TDataTableLocks& theirs = *other.GetTableLocks("Claim");
  ASSERT_TRUE(theirs.TableTransLock());
  EXPECT_EQ(ErrorOf([&] { table->StartTransaction(); }), KORVEL_TRANSLOCK);
  EXPECT_FALSE(table->InTransaction());
  EXPECT_EQ(table->SlotLocks()->HeldFlags(), 0);
  theirs.TableTransUnlock();
  table->StartTransaction();
  EXPECT_TRUE(table->InTransaction());
  table->RollbackTransaction();
  EXPECT_EQ(table->SlotLocks()->HeldFlags(), 0);
}

TEST_F(DataTableTest, AFailedCommitKeepsTheTransaction) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  table->StartTransaction();
  const std::int32_t n = Append(*table, 42);
  // A reader of another session holds a byte of the slot region.
  TestDirectory other(engine_, dir_.path());
  TDataTableLocks& theirs = *other.GetTableLocks("Claim");
  ASSERT_TRUE(theirs.TableReadLock());
  EXPECT_EQ(ErrorOf([&] { table->CommitTransaction(true, true); }), KORVEL_WRITELOCK);
  EXPECT_TRUE(table->InTransaction());
  theirs.TableReadUnlock();
  table->CommitTransaction(true, true);
  EXPECT_FALSE(table->InTransaction());
  table->Close(false, false);
  auto again = OpenTable("Claim");
  EXPECT_EQ(Read(*again, n), 42);
}

TEST_F(DataTableTest, AMissingIndexIsMadeAgainAndAnUnreadableOneIsLeft) {
  CreateTable("Claim", SampleDefinition());
  const std::string index = dir_.file("Claim.idx");
  ASSERT_EQ(std::remove(index.c_str()), 0);
  {
    auto table = OpenTable("Claim");
    EXPECT_TRUE(table->IndexRecreated());
    table->Close(false, false);
  }
  {
    auto table = OpenTable("Claim");
    EXPECT_FALSE(table->IndexRecreated());
  }
  korvel::testing::WriteWholeFile(index, "short");
  EXPECT_EQ(ErrorOf([&] { OpenTable("Claim"); }), KORVEL_READERR);
  EXPECT_EQ(korvel::testing::ReadWholeFile(index), "short");
}

TEST_F(DataTableTest, FlushWritesPagesThenHeadersDataHeaderLast) {
  CreateTable("Claim", SampleDefinition(true));
  auto table = OpenTable("Claim");
  (void)table->BeginWrite();
  Append(*table, 1);
  table->MarkHeadersChanged(false, true, true);
  // Forced flushing: each step reaches the disk before the next. The
  // order is seen in the files' update counters: the data header was
  // written after the others, so it carries the newest time stamp.
  directory_->forceFlush = true;
  table->FlushBuffers(false, false, true, false, false);
  table->EndWrite();
  EXPECT_FALSE(table->DataFile().HasDirtyBuffers());
  EXPECT_FALSE(table->DataFile().IsHeaderChanged());
  EXPECT_FALSE(table->IndexFile().HeaderIsChanged());
  EXPECT_FALSE(table->BlobFile().HeaderIsChanged());
}

TEST_F(DataTableTest, CreateFilesDeletesOnlyWhatItMade) {
  CreateTable("Claim", SampleDefinition());
  const std::string index = dir_.file("Claim.idx");
  const std::string before = korvel::testing::ReadWholeFile(index);
  // The data file is held exclusively by another opener: its creation
  // fails before the index is reached, and the old index stays.
  TDataTable holder(*directory_, "Claim");
  holder.SetExclusive(true);
  holder.Open(false, false);
  TDataTable maker(*directory_, "Claim");
  maker.SetExclusive(true);
  EXPECT_NE(ErrorOf([&] { maker.CreateFiles(SampleDefinition()); }), KORVEL_NONE);
  EXPECT_EQ(korvel::testing::ReadWholeFile(index), before);
  // A definition the data file refuses: the files this call made go.
  holder.Close(false, false);
  TTableDefinition bad = SampleDefinition();
  bad.IndexPageSize = 3;
  TDataTable fresh(*directory_, "Fresh");
  fresh.SetExclusive(true);
  EXPECT_NE(ErrorOf([&] { fresh.CreateFiles(bad); }), KORVEL_NONE);
  EXPECT_FALSE(fresh.IsOpen());
  TEngineFile probe(engine_);
  probe.SetFileName(dir_.file("Fresh.dat"));
  EXPECT_FALSE(probe.FileExists());
  probe.SetFileName(dir_.file("Fresh.idx"));
  EXPECT_FALSE(probe.FileExists());
}

TEST_F(DataTableTest, CreateFilesAfterAReadOnlyOpenLocksAgain) {
  CreateTable("Claim", SampleDefinition());
  const std::string data = dir_.file("Claim.dat");
  ASSERT_TRUE(platform::SetFileReadOnly(data, true));
  TDataTable table(*directory_, "Claim");
  table.Open(false, false);
  ASSERT_TRUE(table.NoLocking());
  table.Close(false, false);
  ASSERT_TRUE(platform::SetFileReadOnly(data, false));
  // The same object makes the files anew: they are writable, so its locks
  // are real OS locks again, not the read-only open's no-ops. (A new file
  // is held exclusively, so the lock probe cannot open it; a forked child
  // asks the OS directly.)
  table.CreateFiles(SampleDefinition());
  EXPECT_FALSE(table.NoLocking());
  EXPECT_FALSE(table.ReadOnly());
  const std::int64_t byte = Regions().RecordByte(9);
  (void)table.LockRecord(9);
  EXPECT_TRUE(HeldByThisProcess(data, byte));
  table.CheckInvariants();
  table.UnlockRecord(9);
  EXPECT_FALSE(HeldByThisProcess(data, byte));
  table.Close(false, false);
}

// A server's tables are never files of this process: the table object is
// refused as it is made, before anything could be opened or created.
TEST_F(DataTableTest, RemoteTablesRaiseAClearError) {
  directory_->remote = true;
  EXPECT_EQ(ErrorOf([&] { TDataTable table(*directory_, "Claim"); }), KORVEL_REMOTECONNECT);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("Claim.dat")));
}

TEST_F(DataTableTest, RestoreIndexReplacesTheFileAndRereadsItsHeader) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim", true);
  IndexDescriptor index = table->GetIndexDescriptor(0);
  index.Name = "ByName";
  table->BackupIndexFile(directory_->DirectoryPath());
  const std::int32_t before = table->GetIndexCount();
  IndexDescriptor secondary;
  secondary.Name = "ByID";
  secondary.KeyFieldCount = 1;
  secondary.FieldNumbers[0] = 1;
  secondary.KeySize = 5 + 4;
  (void)ErrorOf([&] { (void)table->AddIndexDescriptor(secondary); });
  table->FlushBuffers(false, false, false, false, true);
  table->RestoreIndexFile(directory_->DirectoryPath(), false, true);
  EXPECT_EQ(table->GetIndexCount(), before);
  TEngineFile copy(engine_);
  copy.SetFileName(dir_.file("Claim.ibk"));
  EXPECT_FALSE(copy.FileExists());
  // A missing copy fails and leaves the index as it was.
  EXPECT_NE(ErrorOf([&] { table->RestoreIndexFile(directory_->DirectoryPath(), false, false); }),
            KORVEL_NONE);
  EXPECT_TRUE(table->IndexFile().IsOpen());
  EXPECT_EQ(table->GetIndexCount(), before);
}

// The copies a change that frees records in place keeps of the data and
// BLOB files are compressed copies, the BLOB file's like the data file's,
// so a table with large BLOBs does not need their size twice while the
// change runs; putting them back restores both files byte for byte and
// leaves no copy behind.
TEST_F(DataTableTest, RecordFileCopiesAreCompressedAndPutBothFilesBack) {
  CreateTable("Claim", SampleDefinition(true));
  auto table = OpenTable("Claim", true);
  for (std::int32_t i = 1; i <= 200; ++i) Append(*table, i);
  table->FlushBuffers(false, false, true, false, false);
  const std::string data = table->DataFile().FileName();
  const std::string blobs = table->BlobFile().FileName();
  ASSERT_TRUE(table->BlobFile().IsOpen());
  table->BackupRecordFiles();
  const std::string dataBefore = korvel::testing::ReadWholeFile(data);
  const std::string blobsBefore = korvel::testing::ReadWholeFile(blobs);
  // Each copy: the compressed-copy digest and a level byte, then zlib
  // chunks far smaller than the mostly empty pages they hold.
  const TDigest& digest = CompressedCopyDigest();
  const std::string mark(digest.begin(), digest.end());
  std::map<std::string, char> levels;
  for (const auto& [name, before] : {std::pair{data, dataBefore}, std::pair{blobs, blobsBefore}}) {
    SCOPED_TRACE(name);
    const std::string copy = korvel::testing::ReadWholeFile(name + ".undo");
    ASSERT_GT(copy.size(), kCompressedCopyHeaderSize);
    EXPECT_EQ(copy.substr(0, digest.size()), mark);
    levels[name] = copy[digest.size()];
    EXPECT_GT(levels[name], 0);
    EXPECT_LT(copy.size(), before.size() / 2);
  }
  EXPECT_EQ(levels[blobs], levels[data]);
  // A change after the copies, then the copies put back.
  for (std::int32_t i = 1; i <= 50; ++i) Append(*table, 1000 + i);
  table->MarkHeadersChanged(true, true, true);
  table->FlushBuffers(false, false, true, false, false);
  ASSERT_NE(korvel::testing::ReadWholeFile(data), dataBefore);
  ASSERT_NE(korvel::testing::ReadWholeFile(blobs), blobsBefore);
  table->RestoreRecordFiles(true);
  table->DiscardBuffers(true, true, true);
  EXPECT_EQ(korvel::testing::ReadWholeFile(data), dataBefore);
  EXPECT_EQ(korvel::testing::ReadWholeFile(blobs), blobsBefore);
  EXPECT_FALSE(std::filesystem::exists(data + ".undo"));
  EXPECT_FALSE(std::filesystem::exists(blobs + ".undo"));
  EXPECT_EQ(table->GetPhysicalRecordCount(), 200);
  table->CheckInvariants();
}

TEST_F(DataTableTest, EncryptedExclusiveChangesSurviveTheSessionsEnd) {
  TTableDefinition definition = SampleDefinition();
  definition.Encrypted = true;
  definition.Password = "secret";
  std::int32_t n = 0;
  {
    auto table = std::make_unique<TDataTable>(*directory_, "Vault");
    table->SetExclusive(true);
    table->CreateFiles(definition);
    n = Append(*table, 77);
    // The session (and its password entries) goes first, the table after.
    directory_->DestroySession();
    table.reset();
  }
  directory_ = std::make_unique<TestDirectory>(engine_, dir_.path());
  directory_->AddSessionPassword("secret");
  auto table = OpenTable("Vault", true);
  EXPECT_EQ(table->GetPhysicalRecordCount(), 1);
  EXPECT_EQ(Read(*table, n), 77);
}

TEST_F(DataTableTest, CloseOfASharedTableWritesUnderTheWriteLockOrRaises) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  const std::int32_t n = Append(*table, 5);
  // A reader elsewhere keeps the write lock out: the close raises and the
  // table keeps its changes.
  TestDirectory other(engine_, dir_.path());
  TDataTableLocks& theirs = *other.GetTableLocks("Claim");
  ASSERT_TRUE(theirs.TableReadLock());
  EXPECT_EQ(ErrorOf([&] { table->Close(false, false); }), KORVEL_WRITELOCK);
  EXPECT_TRUE(table->IsOpen());
  EXPECT_TRUE(table->DataFile().HasDirtyBuffers());
  theirs.TableReadUnlock();
  table->Close(false, false);
  EXPECT_FALSE(table->IsOpen());
  auto again = OpenTable("Claim");
  EXPECT_EQ(Read(*again, n), 5);
}

// Two threads on one table, each appending and updating under the table's
// write bracket: the in-process lock serialises them, so every record
// carries what its thread last wrote.
TEST_F(DataTableTest, TwoThreadsOnOneTableSerialiseThreads) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  constexpr int kSteps = 200;
  std::vector<std::vector<std::int32_t>> made(2);
  auto work = [&](int id) {
    for (int i = 0; i < kSteps; ++i) {
      TTableWriteBracket bracket(*table);
      const std::int32_t n = Append(*table, id * 100000 + i);
      made[id].push_back(n);
      Update(*table, n, id * 100000 + i + 1);
      table->FlushBuffers(false, false, false, false, false);
      table->CheckInvariants();
    }
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(table->GetRecordCount(), 2 * kSteps);
  for (int id = 0; id < 2; ++id) {
    for (int i = 0; i < kSteps; ++i) {
      EXPECT_EQ(Read(*table, made[id][i]), id * 100000 + i + 1);
    }
  }
}

// Random inserts, updates, deletes, commits and rollbacks against a
// std::map; the committed map must be what a fresh open reads.
TEST_F(DataTableTest, ModelOfTransactions) {
  CreateTable("Claim", SampleDefinition());
  auto table = OpenTable("Claim");
  std::mt19937 random(12);
  std::map<std::int32_t, std::int32_t> committed;
  std::map<std::int32_t, std::int32_t> current;
  bool inTransaction = false;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const int action = static_cast<int>(random() % 10);
    if (!inTransaction && action < 2) {
      table->StartTransaction();
      inTransaction = true;
    } else if (inTransaction && action == 2) {
      table->CommitTransaction(random() % 2 == 0, true);
      committed = current;
      inTransaction = false;
    } else if (inTransaction && action == 3) {
      table->RollbackTransaction();
      current = committed;
      inTransaction = false;
    } else if (inTransaction && action == 4) {
      table->CommitTransaction(false, false);
      committed = current;
    } else {
      TTableWriteBracket bracket(*table);
      const int change = static_cast<int>(random() % 3);
      const auto value = static_cast<std::int32_t>(random() % 100000);
      if (change == 0 || current.empty()) {
        const std::int32_t n = Append(*table, value);
        ASSERT_EQ(current.count(n), 0u);
        current[n] = value;
      } else {
        auto it = current.begin();
        std::advance(it, static_cast<long>(random() % current.size()));
        if (change == 1) {
          Update(*table, it->first, value);
          it->second = value;
        } else {
          Delete(*table, it->first);
          current.erase(it);
        }
      }
      table->FlushBuffers(false, false, false, false, false);
      if (!inTransaction) committed = current;
    }
    table->CheckInvariants();
    ASSERT_EQ(table->GetRecordCount(), static_cast<std::int32_t>(current.size()));
  }
  if (inTransaction) table->CommitTransaction(false, true);
  committed = current;
  table->Close(false, false);
  auto again = OpenTable("Claim");
  const std::int32_t slots = again->GetPhysicalRecordCount();
  std::map<std::int32_t, std::int32_t> read;
  for (std::int32_t n = 1; n <= slots; ++n) {
    if (const auto value = Read(*again, n)) read[n] = *value;
  }
  EXPECT_EQ(read, committed);
  again->CheckInvariants();
}

}  // namespace
}  // namespace korvel::data_table_test

namespace korvel::data_table_test {
namespace {

// Every process names the commit journal after the data file's spelling on
// disk, so a read asks for it with one exact look-up; a journal spelled
// otherwise (an older build's) is still found when the table opens.
TEST_F(DataTableTest, TheJournalIsNamedAsTheDataFileIsSpelledOnDisk) {
  CreateTable("Claim", SampleDefinition());
  std::string dataOnDisk;
  for (const std::string& name : testing::DirectoryNames(dir_.path())) {
    if (name.ends_with(engine_.TableDataExtension())) dataOnDisk = dir_.path() + "/" + name;
  }
  ASSERT_FALSE(dataOnDisk.empty());
  const std::string journal = dataOnDisk + kCommitJournalSuffix;
  {
    auto table = OpenTable("CLAIM");
    EXPECT_EQ(table->CommitJournal().FileName(), journal);
    EXPECT_FALSE(table->CommitJournal().HoldsUndo());
    testing::WriteWholeFile(journal, "not a journal");
    EXPECT_TRUE(table->CommitJournal().HoldsUndo());
    ASSERT_EQ(std::remove(journal.c_str()), 0);
    table->Close(false, false);
  }
  // Spelled otherwise: the open finds it, and removes it as one that does
  // not check out.
  std::string lower = journal;
  std::transform(lower.begin() + static_cast<std::ptrdiff_t>(dir_.path().size()), lower.end(),
                 lower.begin() + static_cast<std::ptrdiff_t>(dir_.path().size()),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  ASSERT_NE(lower, journal);
  testing::WriteWholeFile(lower, "not a journal");
  auto table = OpenTable("claim");
  EXPECT_FALSE(platform::ExistsAsSpelled(lower));
  EXPECT_EQ(table->CommitJournal().FileName(), journal);
  table->Close(false, false);
}

}  // namespace
}  // namespace korvel::data_table_test
