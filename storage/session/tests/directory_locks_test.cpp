/*
 * Checks directory and table locks by running real lock calls against files in a test directory
 * and comparing results, error codes, held bits and held range counts. A matrix sets one holder's
 * locks against one probe, with the holder either a second process or a second session of this
 * process. Single tests cover repeated calls on one session, database-wide locks, a failed reopen,
 * a killed process and a racing first open. The last test plays seeded random calls from two
 * sessions and predicts the outcome of each from a small model, which is then compared with the
 * real slots after the step.
 */
#include "storage/session/directory_locks.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/engine/engine_error.h"
#include "storage/session/lock_file.h"
#include "storage/session/tests/lock_process.h"
#include "storage/session/tests/lock_test_support.h"

namespace korvel {
namespace {

// Whoever holds locks in the matrix: another process, or another session
// of this process on the same path.
class Holder {
 public:
  // Virtual because the matrix destroys its holder through a std::unique_ptr<Holder>.
  virtual ~Holder() = default;
  // Replies start with "ok", sometimes followed by a value, or are "err" and the engine's error
  // code. The matrix compares these texts, so both holders have to speak the same format.
  virtual std::string Run(const std::string& command) = 0;
};

class ProcessHolder : public Holder {
 public:
  ProcessHolder() : process_(false, 0) {}
  std::string Run(const std::string& command) override { return process_.Run(command); }

 private:
  testing::LockProcess process_;
};

// Has a session of its own on the shared engine, so a conflict with the probing session arises
// inside one process.
class SessionHolder : public Holder {
 public:
  explicit SessionHolder(TDataEngine& engine) : session_(engine), commands_(session_) {}
  std::string Run(const std::string& command) override { return commands_.Run(command); }

 private:
  // Has to stay declared before commands_, which is built on this session and has to be destroyed
  // before it.
  TDataSession session_;
  testing::LockCommands commands_;
};

// One row: the holder runs the hold commands in order, then the probing session runs probe and
// must get exactly the expected reply.
struct MatrixCase {
  const char* name;
  std::vector<std::string> hold;
  std::string probe;
  std::string expected;
};

// In the replies, 10225 is a refused read, 10227 a refused table write and 10229 a refused
// transaction or database-wide lock. The value after "ok" is the call's result. For a write it
// tells whether the transaction byte was taken, so "write a 0" gives "ok 0" although the write
// lock is held.
const std::vector<MatrixCase>& MatrixCases() {
  static const std::vector<MatrixCase> cases = {
      {"read locks coexist", {"read a"}, "read a", "ok 1"},
      {"write under a read byte", {"read a"}, "write a 1", "err 10227"},
      {"read under a write lock", {"write a 1"}, "read a", "err 10225"},
      {"writer outside a transaction waits for it", {"trans a"}, "write a 1", "err 10227"},
      {"writer inside a transaction needs only the region", {"trans a"}, "write a 0", "ok 0"},
      {"database transaction against a slot's byte", {"trans b"}, "dbtrans", "err 10229"},
      {"slot transaction against the database's", {"dbtrans"}, "trans c", "err 10229"},
      {"database write against a read byte", {"read c"}, "dbwrite", "err 10229"},
      {"read under the database write lock", {"dbwrite"}, "read b", "err 10225"},
      {"other slots stay free", {"write a 1"}, "write b 1", "ok 1"},
  };
  return cases;
}

// The parameter picks the holder: true for another process, false for another session of this
// process.
class DirectoryLocksTest : public ::testing::TestWithParam<bool>,
                           protected testing::LockFixtureBase {};

TEST_P(DirectoryLocksTest, ConflictMatrix) {
  const bool otherProcess = GetParam();
  MakeTables({"a", "b", "c"});
  for (const MatrixCase& c : MatrixCases()) {
    SCOPED_TRACE(c.name);
    // Session and holder are made anew for each row, so no lock of one row reaches the next. The
    // holder is declared last and therefore goes first.
    TDataSession session(engine_);
    testing::LockCommands mine(session);
    ASSERT_EQ(mine.Run("open " + dir_.path()), "ok 0 a,b,c");
    std::unique_ptr<Holder> holder;
    if (otherProcess) {
      holder = std::make_unique<ProcessHolder>();
    } else {
      holder = std::make_unique<SessionHolder>(engine_);
    }
    ASSERT_EQ(holder->Run("open " + dir_.path()), "ok 0 a,b,c");
    // Only the first two characters are compared, since some commands answer a bare "ok" and
    // others add a value.
    for (const std::string& command : c.hold) ASSERT_EQ(holder->Run(command).substr(0, 2), "ok");
    TDataDirectoryLocks& locks = *mine.Directory()->Locks();
    const std::size_t heldBefore = locks.HeldRangeCount();
    EXPECT_EQ(mine.Run(c.probe), c.expected);
    if (c.expected.starts_with("err")) {
      // A failed lock leaves bits and ranges as they were.
      EXPECT_EQ(locks.HeldRangeCount(), heldBefore);
      // The probing session held nothing before its probe, so after a failure its slots must show
      // no bits at all.
      for (std::size_t i = 0; i < locks.SlotCount(); ++i) {
        EXPECT_EQ(locks.SlotAt(i).HeldFlags(), 0) << i;
      }
    }
    locks.CheckInvariants();
  }
}

INSTANTIATE_TEST_SUITE_P(ProcessOrSession, DirectoryLocksTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Process" : "Session"; });

class DirectoryLocksSingleTest : public ::testing::Test, protected testing::LockFixtureBase {};

// Walks one slot through its states. A lock call on bits already held returns false and takes no
// further range, while a clash with the session's own read byte throws.
TEST_F(DirectoryLocksSingleTest, HeldBitsStopASecondLockOfTheSameSession) {
  MakeTables({"a"});
  TDataSession session(engine_);
  TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
  TDataDirectoryLocks& locks = *directory.Locks();
  TDataTableLocks& slot = locks.GetTableLocks("a");
  ASSERT_TRUE(slot.TableReadLock());
  const std::uint16_t byte = slot.ReadByte();
  EXPECT_GE(byte, 1);
  EXPECT_LE(byte, 65534);
  EXPECT_FALSE(slot.TableReadLock());
  // The refused second call must keep the first byte: the unlock has to give back the range that
  // was really taken, and a new number here would lose it.
  EXPECT_EQ(slot.ReadByte(), byte);
  EXPECT_EQ(locks.HeldRangeCount(), 1u);
  slot.TableReadUnlock();
  EXPECT_EQ(locks.HeldRangeCount(), 0u);

  EXPECT_TRUE(slot.TableWriteLock(true));
  EXPECT_EQ(slot.HeldFlags(), TDataTableLocks::kWriteBit | TDataTableLocks::kTransBit);
  EXPECT_FALSE(slot.TableReadLock());
  EXPECT_FALSE(slot.TableWriteLock(true));
  EXPECT_FALSE(slot.TableTransLock());
  // Two ranges for one write lock: the write region and the transaction byte. The three refused
  // calls above added none.
  EXPECT_EQ(locks.HeldRangeCount(), 2u);
  locks.CheckInvariants();
  // With false only the write region is given back and the transaction byte stays; the call with
  // true then frees that byte although the write bit is already gone.
  slot.TableWriteUnlock(false);
  EXPECT_EQ(slot.HeldFlags(), TDataTableLocks::kTransBit);
  slot.TableWriteUnlock(true);
  EXPECT_EQ(slot.HeldFlags(), 0);
  // A read byte of its own keeps the session's write lock out too.
  ASSERT_TRUE(slot.TableReadLock());
  try {
    (void)slot.TableWriteLock(false);
    FAIL() << "write over its own read byte";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_WRITELOCK);
    EXPECT_EQ(error.Context().TableName, "a");
    EXPECT_EQ(error.Context().DatabaseName, directory.GetLocation());
  }
  EXPECT_EQ(slot.HeldFlags(), TDataTableLocks::kReadBit);
  // A failed write lock gives back the transaction byte it took.
  try {
    (void)slot.TableWriteLock(true);
    FAIL() << "write over its own read byte";
  } catch (const EKORVELEngineError&) {
  }
  EXPECT_EQ(slot.HeldFlags(), TDataTableLocks::kReadBit);
  EXPECT_EQ(locks.HeldRangeCount(), 1u);
  locks.CheckInvariants();
  // Unlocks of what is not held do nothing.
  slot.TableReadUnlock();
  slot.TableReadUnlock();
  slot.TableTransUnlock();
  slot.TableWriteUnlock(true);
  EXPECT_EQ(locks.HeldRangeCount(), 0u);
}

// A database-wide lock shows in the bits of each slot but costs one range, not one per slot: both
// locks together count 2 here. A slot added later must start with the same bits, or its read lock
// would go ahead under the database write lock.
TEST_F(DirectoryLocksSingleTest, DatabaseLocksSetTheBitsOfEverySlotAndNewOnes) {
  MakeTables({"a", "b"});
  TDataSession session(engine_);
  TDataDirectoryLocks& locks = *session.OpenDirectory("db", dir_.path(), false, false, 0).Locks();
  locks.DatabaseTransLock();
  locks.DatabaseWriteLock();
  TDataTableLocks& added = locks.GetTableLocks("c");
  for (std::size_t i = 0; i < locks.SlotCount(); ++i) {
    EXPECT_EQ(locks.SlotAt(i).HeldFlags(), TDataTableLocks::kWriteBit | TDataTableLocks::kTransBit);
  }
  EXPECT_FALSE(added.TableReadLock());
  EXPECT_EQ(locks.HeldRangeCount(), 2u);
  locks.CheckInvariants();
  locks.DatabaseWriteUnlock();
  locks.DatabaseTransUnlock();
  for (std::size_t i = 0; i < locks.SlotCount(); ++i) EXPECT_EQ(locks.SlotAt(i).HeldFlags(), 0);
  EXPECT_EQ(locks.HeldRangeCount(), 0u);
  locks.CheckInvariants();
}

TEST_F(DirectoryLocksSingleTest, AFailedReopenUnderTheGuardLeavesNothingHeldBehind) {
  TDataSession session(engine_);
  TDataDirectoryLocks& locks = *session.OpenDirectory("db", dir_.path(), false, false, 0).Locks();
  ASSERT_FALSE(locks.NoLocking());
  ASSERT_EQ(locks.SlotCount(), 0u);
  // Its own guard region keeps the reopen's read byte out: no need to wait.
  locks.SetGuardRetries(2, 1);
  locks.LockFileWriteLock();
  EXPECT_EQ(locks.HeldRangeCount(), 1u);
  // A new counter with a length past the file's end: every reading of it
  // fails, and the open gives up everything this object held.
  const std::string original = testing::ReadWholeFile(LockFilePath());
  testing::WriteWholeFile(LockFilePath(), std::string("\x55\x55\x55\x55\xff\xff\xff\x7f", 8));
  try {
    locks.OpenLockFile();
    FAIL() << "a corrupt lock file was read";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_HEADERCORRUPT);
  }
  EXPECT_EQ(locks.HeldRangeCount(), 0u);
  EXPECT_NO_THROW(locks.CheckInvariants());
  // The guard is no longer held, so its unlock has nothing to give back.
  EXPECT_NO_THROW(locks.LockFileWriteUnlock());
  testing::WriteWholeFile(LockFilePath(), original);
  // With the old content back, the same object must be able to reopen the file and take the guard
  // again, so the failure left it usable.
  locks.OpenLockFile();
  locks.LockFileWriteLock();
  locks.LockFileWriteUnlock();
  EXPECT_EQ(locks.HeldRangeCount(), 0u);
  locks.CheckInvariants();
}

TEST_F(DirectoryLocksSingleTest, KilledProcessFreesEveryLockAtOnce) {
  MakeTables({"a", "b", "c"});
  // Without retries a conflict is reported straight away, and success after the kill cannot come
  // from waiting.
  engine_.SetTableTransLockRetryCount(0);
  engine_.SetTableWriteLockRetryCount(0);
  TDataSession session(engine_);
  testing::LockCommands mine(session);
  ASSERT_EQ(mine.Run("open " + dir_.path()), "ok 0 a,b,c");
  // Must describe the same layout the two sessions lock with; otherwise the range and probe
  // commands would address bytes that the lock calls don't use.
  const TLockRegions regions = TLockRegions::ForLargeFileSupport(false);
  const std::string record = std::to_string(regions.RecordByte(1));
  const std::string semaphore = std::to_string(regions.SemaphoreByte(1));
  testing::LockProcess other(false, 0);
  ASSERT_EQ(other.Run("open " + dir_.path()), "ok 0 a,b,c");
  for (const std::string& command : std::vector<std::string>{
           "read a", "write b 1", "trans c", "guardw", "range a.dat " + record + " 1",
        "range c.dat " + std::to_string(regions.TableLockOffset()) + " " +
            std::to_string(regions.TableLockLength()),
        "range b.dat " + semaphore + " 1"}) {
    ASSERT_EQ(other.Run(command).substr(0, 2), "ok") << command;
  }
  // The transaction bytes of b and c stop the database transaction; the read byte of a and the
  // write region of b stop the database write.
  EXPECT_EQ(mine.Run("dbtrans"), "err 10229");
  EXPECT_EQ(mine.Run("dbwrite"), "err 10229");
  EXPECT_EQ(mine.Run("probe a.dat " + record + " 1"), "ok 0");
  // No unlock or close is sent first. The locks have to vanish because the operating system drops
  // those of a process that ends.
  other.Kill();
  EXPECT_EQ(mine.Run("dbtrans"), "ok");
  EXPECT_EQ(mine.Run("dbwrite"), "ok");
  EXPECT_EQ(mine.Run("probe korvel.lck " + std::to_string(regions.GuardOffset()) + " 65535"),
            "ok 1");
  EXPECT_EQ(mine.Run("probe a.dat " + record + " 1"), "ok 1");
  EXPECT_EQ(mine.Run("probe b.dat " + semaphore + " 1"), "ok 1");
  EXPECT_EQ(mine.Run("probe c.dat " + std::to_string(regions.TableLockOffset()) + " " +
                     std::to_string(regions.TableLockLength())),
            "ok 1");
  mine.Directory()->Locks()->CheckInvariants();
}

// Tables are made out of order, yet each process must report a,b,c, so the order doesn't depend on
// who opened first.
TEST_F(DirectoryLocksSingleTest, EightProcessesOpeningAFreshDirectoryAgree) {
  MakeTables({"c", "a", "b"});
  std::vector<std::unique_ptr<testing::LockProcess>> processes;
  for (int i = 0; i < 8; ++i) processes.push_back(std::make_unique<testing::LockProcess>(false, 0));
  // Sends to all processes before reading any reply, so that the opens overlap. Calling Run in a
  // loop would wait for each one and remove the race.
  for (auto& process : processes) process->Send("open " + dir_.path());
  for (auto& process : processes) EXPECT_EQ(process->ReadLine(), "ok 0 a,b,c");
  // They all locked through the same file: a write lock of one slot keeps
  // every other process out.
  EXPECT_EQ(processes[0]->Run("write a 1"), "ok 1");
  for (std::size_t i = 1; i < processes.size(); ++i) {
    EXPECT_EQ(processes[i]->Run("read a"), "err 10225") << i;
  }
  std::vector<platform::FindData> found;
  ASSERT_TRUE(platform::FindFiles(dir_.path() + "/*", &found));
  std::vector<std::string> names;
  for (const auto& entry : found) names.push_back(entry.name);
  // Exactly one lock file may remain beside the tables, with no leftovers from processes that lost
  // the race.
  EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "b.dat", "c.dat", "korvel.lck"}));
  EXPECT_EQ(testing::ReadWholeFile(LockFilePath()).size(), 8u + 6);
}

// Random lock calls from two sessions of one process on one path, against
// a model of what each holds.
class DirectoryLocksModelTest : public ::testing::Test, protected testing::LockFixtureBase {
 protected:
  DirectoryLocksModelTest() : LockFixtureBase(false, 1) {}
};

// Keeps a slot's own bits apart from the database-wide locks, because only own bits can be
// released through the slot. Bits joins them into what HeldFlags must show: with own[0] holding
// the transaction bit and dbWrite set, slot 0 shows both bits and slot 1 only the write bit.
struct SessionModel {
  std::uint8_t own[3] = {0, 0, 0};  // bits taken by the slot's own calls
  bool dbTrans = false;
  bool dbWrite = false;
  std::uint8_t Bits(int t) const {
    return static_cast<std::uint8_t>(own[t] | (dbTrans ? TDataTableLocks::kTransBit : 0) |
                                     (dbWrite ? TDataTableLocks::kWriteBit : 0));
  }
};

TEST_F(DirectoryLocksModelTest, RandomCallsFromTwoSessionsFollowTheModel) {
  MakeTables({"a", "b", "c"});
  TDataSession s0(engine_);
  TDataSession s1(engine_);
  TDataDirectoryLocks* locks[2] = {
      s0.OpenDirectory("db", dir_.path(), false, false, 0).Locks(),
      s1.OpenDirectory("db", dir_.path(), false, false, 0).Locks()};
  SessionModel model[2];
  // The fixed seed makes a failure repeatable. An added, removed or reordered draw changes the
  // whole sequence after it.
  std::mt19937 random(20240611);
  constexpr std::uint8_t readBit = TDataTableLocks::kReadBit;
  constexpr std::uint8_t writeBit = TDataTableLocks::kWriteBit;
  constexpr std::uint8_t transBit = TDataTableLocks::kTransBit;
  for (int step = 0; step < 600; ++step) {
    const int s = static_cast<int>(random() % 2);
    const int o = 1 - s;
    const int t = static_cast<int>(random() % 3);
    const int op = static_cast<int>(random() % 12);
    SessionModel& m = model[s];
    const SessionModel& other = model[o];
    TDataTableLocks& slot = locks[s]->GetTableLocks(std::string(1, static_cast<char>('a' + t)));
    SCOPED_TRACE("step " + std::to_string(step) + " session " + std::to_string(s) + " op " +
                 std::to_string(op) + " table " + std::to_string(t));
    ErrorCode expectError = 0;
    bool expectResult = false;
    ErrorCode error = 0;
    bool result = false;
    // Keeps an engine error's code instead of letting it end the test; other exceptions pass
    // through. Unlocks without a result are wrapped as "call, false" so that they fit the same
    // lambda.
    auto run = [&](auto&& call) {
      try {
        result = call();
      } catch (const EKORVELEngineError& e) {
        error = e.ErrorCode();
      }
    };
    // What the other session blocks for this table, by its slot or database-wide: otherRegion is
    // the write region, otherByte the transaction byte.
    const bool otherRegion = (other.own[t] & writeBit) != 0 || other.dbWrite;
    const bool otherByte = (other.own[t] & transBit) != 0 || other.dbTrans;
    switch (op) {
      case 0:
      case 1: {  // read
        // Any bit already on the slot makes a read lock return false, a transaction bit included,
        // even when the other session would block it.
        if (m.Bits(t) != 0) {
        } else if (otherRegion) {
          expectError = KORVEL_READLOCK;
        } else {
          expectResult = true;
          m.own[t] |= readBit;
        }
        run([&] { return slot.TableReadLock(); });
        break;
      }
      case 2:
      case 3: {  // write, with or without the transaction byte
        const bool withTrans = op == 2;
        if ((m.Bits(t) & writeBit) != 0) break;
        // The byte is taken only if asked for and not yet held. After an own transaction lock, a
        // write with op 2 sets the write bit but returns false.
        const bool takeByte = withTrans && (m.Bits(t) & transBit) == 0;
        const bool ownRead = (m.own[t] & readBit) != 0;
        const bool otherRead = (other.own[t] & readBit) != 0;
        if (takeByte && otherByte) {
          expectError = KORVEL_WRITELOCK;
        } else if (ownRead || otherRead || otherRegion) {
          expectError = KORVEL_WRITELOCK;
        } else {
          expectResult = takeByte;
          m.own[t] |= writeBit;
          if (takeByte) m.own[t] |= transBit;
        }
        run([&] { return slot.TableWriteLock(withTrans); });
        break;
      }
      case 4: {  // transaction byte
        if ((m.Bits(t) & transBit) != 0) {
        } else if (otherByte) {
          expectError = KORVEL_TRANSLOCK;
        } else {
          expectResult = true;
          m.own[t] |= transBit;
        }
        run([&] { return slot.TableTransLock(); });
        break;
      }
      case 5:
        if ((m.Bits(t) & readBit) != 0) m.own[t] &= static_cast<std::uint8_t>(~readBit);
        run([&] { return slot.TableReadUnlock(), false; });
        break;
      case 6:
      case 7: {
        const bool withTrans = op == 6;
        if ((m.Bits(t) & writeBit) != 0) {
          // A write bit that comes from the database lock can't be released through the slot. The
          // call fails before it reaches the transaction byte, so an own transaction bit survives.
          if ((m.own[t] & writeBit) == 0) {
            expectError = KORVEL_WRITEUNLOCK;
            run([&] { return slot.TableWriteUnlock(withTrans), false; });
            break;
          }
          m.own[t] &= static_cast<std::uint8_t>(~writeBit);
        }
        if (withTrans && (m.Bits(t) & transBit) != 0) {
          // The write bit is already gone by now. With an own write bit under a database
          // transaction, op 6 frees the region and still reports an error.
          if ((m.own[t] & transBit) == 0) {
            expectError = KORVEL_WRITEUNLOCK;
          } else {
            m.own[t] &= static_cast<std::uint8_t>(~transBit);
          }
        }
        run([&] { return slot.TableWriteUnlock(withTrans), false; });
        break;
      }
      case 8:
        if ((m.Bits(t) & transBit) != 0) {
          if ((m.own[t] & transBit) == 0) {
            expectError = KORVEL_TRANSUNLOCK;
          } else {
            m.own[t] &= static_cast<std::uint8_t>(~transBit);
          }
        }
        run([&] { return slot.TableTransUnlock(), false; });
        break;
      case 9: {  // database-wide transaction
        bool anyByte = other.dbTrans;
        // The session's own slot bytes count as well: a table transaction has to be released
        // before the same session can lock the whole database.
        for (int i = 0; i < 3; ++i) anyByte |= ((m.own[i] | other.own[i]) & transBit) != 0;
        if (!m.dbTrans) {
          if (anyByte) {
            expectError = KORVEL_TRANSLOCK;
          } else {
            m.dbTrans = true;
          }
        }
        run([&] { return locks[s]->DatabaseTransLock(), false; });
        break;
      }
      case 10: {  // database-wide write
        bool anyHeld = other.dbWrite;
        // Read and write bits of either session block this, but transaction bits don't. The
        // refusal carries the transaction lock's error code, not the write lock's.
        for (int i = 0; i < 3; ++i) anyHeld |= ((m.own[i] | other.own[i]) & (readBit | writeBit)) != 0;
        if (!m.dbWrite) {
          if (anyHeld) {
            expectError = KORVEL_TRANSLOCK;
          } else {
            m.dbWrite = true;
          }
        }
        run([&] { return locks[s]->DatabaseWriteLock(), false; });
        break;
      }
      case 11:
        // Takes one more draw from the generator. Releasing a database lock that isn't held is no
        // error, so the flag is cleared without a check.
        if (random() % 2 == 0) {
          m.dbTrans = false;
          run([&] { return locks[s]->DatabaseTransUnlock(), false; });
        } else {
          m.dbWrite = false;
          run([&] { return locks[s]->DatabaseWriteUnlock(), false; });
        }
        break;
    }
    ASSERT_EQ(error, expectError);
    // A call that threw has no result to compare.
    if (expectError == 0) {
      ASSERT_EQ(result, expectResult);
    }
    // Both sessions are compared, so a call that disturbs the other session's bits is caught at
    // that very step. Slots 0 to 2 must be a, b and c, as in the model.
    for (int u = 0; u < 2; ++u) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(locks[u]->SlotAt(static_cast<std::size_t>(i)).HeldFlags(), model[u].Bits(i))
            << "session " << u << " slot " << i;
      }
      locks[u]->CheckInvariants();
    }
  }
}

}  // namespace
}  // namespace korvel
