// Lock ownership inside one process: several sessions (each its own table
// object over the one shared file handle) and several owners per session
// take, release and abandon record and table locks, in and out of
// transactions. A model says after every step who holds what; each table's
// sets must match it, and so must the bytes another opener of the file (and,
// now and then, another process) finds free or taken: no owner ever loses a
// lock to another's release.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/table/lock_regions.h"
#include "storage/table/tests/data_table_support.h"
#include "testing/lock_probe.h"

namespace korvel::data_table_test {
namespace {

constexpr int kSessions = 3;
constexpr int kOwnersPerSession = 2;
constexpr int kRecords = 10;

class RecordLockOwnersTest : public DataTableFixture {
 protected:
  struct TRecordState {
    int Session = -1;  // -1: free
    int Owner = -1;    // -1 with a session: kept by its transaction
  };
  enum TTableState { kNone, kHeld, kKept };

  void SetUp() override {
    CreateTable("Claim", SampleDefinition());
    for (int s = 0; s < kSessions; ++s) {
      directories_[s] = s == 0 ? nullptr : std::make_unique<TestDirectory>(engine_, dir_.path());
      TestDirectory& directory = s == 0 ? *directory_ : *directories_[s];
      // One try: a refused lock is refused at once.
      directory.retries = 0;
      tables_[s] = std::make_unique<TDataTable>(directory, "Claim");
      tables_[s]->Open(false, false);
    }
    prober_ = std::make_unique<TestDirectory>(engine_, dir_.path());
    probe_ = std::make_unique<TDataTable>(*prober_, "Claim");
    probe_->Open(false, false);
  }
  void TearDown() override {
    for (auto& table : tables_) {
      if (table->InTransaction()) table->RollbackTransaction();
      table->ReleaseRecordLocks(false);
      if (table->TableLocked()) table->UnlockTable();
      table->Close(false, false);
    }
    probe_->Close(false, false);
  }

  const void* OwnerId(int session, int owner) const { return &owners_[session][owner]; }

  bool ByteTakenInModel(int n) const {
    if (records_[n].Session >= 0) return true;
    for (int s = 0; s < kSessions; ++s) {
      if (table_[s] != kNone) return true;
    }
    return false;
  }

  // Every table's sets against the model, and the record bytes as another
  // opener of the file finds them.
  void CheckAgainstModel(const std::string& where, bool withProcess) {
    for (int s = 0; s < kSessions; ++s) {
      TDataTable& table = *tables_[s];
      ASSERT_NO_THROW(table.CheckInvariants()) << where;
      ASSERT_EQ(table.TableLocked(), table_[s] == kHeld) << where << " session " << s;
      ASSERT_EQ(table.TableLockKept(), table_[s] == kKept) << where << " session " << s;
      ASSERT_EQ(table.InTransaction(), inTransaction_[s]) << where;
      for (int n = 1; n <= kRecords; ++n) {
        const TRecordState& state = records_[n];
        const bool mine = state.Session == s;
        ASSERT_EQ(table.IsRecordLocked(n), mine && state.Owner >= 0)
            << where << " session " << s << " record " << n;
        ASSERT_EQ(table.IsRecordLockKept(n), mine && state.Owner < 0)
            << where << " session " << s << " record " << n;
        for (int o = 0; o < kOwnersPerSession; ++o) {
          ASSERT_EQ(table.IsRecordLockedBy(n, OwnerId(s, o)), mine && state.Owner == o)
              << where << " session " << s << " record " << n << " owner " << o;
        }
      }
    }
    ASSERT_NO_THROW(probe_->DataFile().SharedFile()->CheckLockOwners());
    for (int n = 1; n <= kRecords; ++n) {
      const bool free = probe_->DataFile().LockRecordByte(n);
      if (free) {
        ASSERT_TRUE(probe_->DataFile().UnlockRecordByte(n));
      }
      ASSERT_EQ(!free, ByteTakenInModel(n)) << where << " record " << n;
    }
    if (withProcess) {
      const int n = 1 + static_cast<int>(random_() % kRecords);
      testing::ProbeRequest request;
      request.path = probe_->DataFileName();
      request.offset = static_cast<std::uint64_t>(TLockRegions::ForEngine(engine_).RecordByte(n));
      const bool free = testing::RunLockProbe(request) == testing::kProbeLocked;
      ASSERT_EQ(!free, ByteTakenInModel(n)) << where << " record " << n << " (another process)";
    }
  }

  // ---- The steps, each with the model's answer.

  ErrorCode ExpectedLock(int s, int n) const {
    const TRecordState& state = records_[n];
    for (int other = 0; other < kSessions; ++other) {
      if (other != s && table_[other] != kNone) return KORVEL_RECLOCKFAILED;
    }
    if (state.Session >= 0 && (state.Session != s || state.Owner >= 0)) return KORVEL_RECLOCKFAILED;
    return KORVEL_NONE;
  }

  void LockRecord(int s, int o, int n) {
    if (table_[s] != kNone) {
      bool changed = true;
      ASSERT_EQ(ErrorOf([&] { changed = tables_[s]->LockRecord(n, OwnerId(s, o)); }), KORVEL_NONE);
      EXPECT_FALSE(changed);
      return;  // no record lock under the table lock
    }
    const ErrorCode expected = ExpectedLock(s, n);
    ASSERT_EQ(ErrorOf([&] { (void)tables_[s]->LockRecord(n, OwnerId(s, o)); }), expected);
    if (expected == KORVEL_NONE) records_[n] = {s, o};
  }

  void UnlockRecord(int s, int o, int n) {
    const TRecordState state = records_[n];
    ErrorCode expected = KORVEL_UNLOCKFAILED;
    if (table_[s] == kNone && state.Session == s && (state.Owner == o || state.Owner < 0))
      expected = KORVEL_NONE;
    ASSERT_EQ(ErrorOf([&] { tables_[s]->UnlockRecord(n, OwnerId(s, o)); }), expected);
    if (expected == KORVEL_NONE) records_[n] = inTransaction_[s] ? TRecordState{s, -1} : TRecordState{};
  }

  void ReleaseOwner(int s, int o) {
    ASSERT_EQ(ErrorOf([&] { tables_[s]->ReleaseRecordLocksOf(OwnerId(s, o)); }), KORVEL_NONE);
    for (int n = 1; n <= kRecords; ++n) {
      if (records_[n].Session == s && records_[n].Owner == o)
        records_[n] = inTransaction_[s] ? TRecordState{s, -1} : TRecordState{};
    }
  }

  void LockTable(int s) {
    ErrorCode expected = KORVEL_NONE;
    for (int n = 1; n <= kRecords; ++n) {
      if (records_[n].Session >= 0) expected = KORVEL_LOCKED;
    }
    for (int other = 0; other < kSessions; ++other) {
      if (other != s && table_[other] != kNone) expected = KORVEL_LOCKED;
    }
    if (table_[s] == kHeld) expected = KORVEL_LOCKED;
    ASSERT_EQ(ErrorOf([&] { (void)tables_[s]->LockTable(); }), expected);
    if (expected == KORVEL_NONE) table_[s] = kHeld;
  }

  void UnlockTable(int s) {
    const ErrorCode expected = table_[s] == kNone ? KORVEL_UNLOCKFAILED : KORVEL_NONE;
    ASSERT_EQ(ErrorOf([&] { tables_[s]->UnlockTable(); }), expected);
    if (expected == KORVEL_NONE) table_[s] = inTransaction_[s] ? kKept : kNone;
  }

  void Start(int s) {
    ErrorCode expected = KORVEL_NONE;
    for (int other = 0; other < kSessions; ++other) {
      if (other != s && inTransaction_[other]) expected = KORVEL_TRANSLOCK;
    }
    ASSERT_EQ(ErrorOf([&] { tables_[s]->StartTransaction(); }), expected);
    if (expected == KORVEL_NONE && !inTransaction_[s]) {
      inTransaction_[s] = true;
      locksInTransaction_[s] = 0;
    }
  }

  // The transaction's kept locks go; the records other sessions (and this
  // one's owners) hold stay.
  void End(int s, bool commit) {
    ASSERT_EQ(ErrorOf([&] {
                if (commit) {
                  tables_[s]->CommitTransaction(false, true);
                } else {
                  tables_[s]->RollbackTransaction();
                }
              }),
              KORVEL_NONE);
    if (!inTransaction_[s]) return;
    inTransaction_[s] = false;
    for (int n = 1; n <= kRecords; ++n) {
      if (records_[n].Session == s && records_[n].Owner < 0) records_[n] = {};
    }
    if (table_[s] == kKept) table_[s] = kNone;
  }

  // As the server abandons a session whose client is gone: its transaction
  // rolled back, every lock of its owners released.
  void Abandon(int s) {
    TDataTable& table = *tables_[s];
    ASSERT_EQ(ErrorOf([&] {
                if (table.InTransaction()) table.RollbackTransaction();
                table.ReleaseRecordLocks(false);
                if (table.TableLocked()) table.UnlockTable();
              }),
              KORVEL_NONE);
    inTransaction_[s] = false;
    for (int n = 1; n <= kRecords; ++n) {
      if (records_[n].Session == s) records_[n] = {};
    }
    table_[s] = kNone;
  }

  std::array<std::unique_ptr<TestDirectory>, kSessions> directories_;
  std::array<std::unique_ptr<TDataTable>, kSessions> tables_;
  std::unique_ptr<TestDirectory> prober_;
  std::unique_ptr<TDataTable> probe_;
  std::array<std::array<int, kOwnersPerSession>, kSessions> owners_{};
  std::array<TRecordState, kRecords + 1> records_{};
  std::array<TTableState, kSessions> table_{};
  std::array<bool, kSessions> inTransaction_{};
  std::array<int, kSessions> locksInTransaction_{};
  std::mt19937 random_;
};

TEST_F(RecordLockOwnersTest, EveryOwnerKeepsItsLocksThroughOthersReleasesAndTransactions) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    random_.seed(seed);
    for (int step = 0; step < 160; ++step) {
      // Half the steps go to the session in a transaction, if one is:
      // its kept records then lie around records others hold.
      int s = static_cast<int>(random_() % kSessions);
      for (int t = 0; t < kSessions; ++t) {
        if (inTransaction_[t] && random_() % 2 == 0) s = t;
      }
      int o = static_cast<int>(random_() % kOwnersPerSession);
      int n = 1 + static_cast<int>(random_() % kRecords);
      const int roll = static_cast<int>(random_() % 100);
      // An unlock mostly names a record the session's owner holds.
      if (roll >= 40 && roll < 62 && random_() % 4 != 0) {
        std::vector<int> held;
        for (int r = 1; r <= kRecords; ++r) {
          if (records_[r].Session == s && records_[r].Owner >= 0) held.push_back(r);
        }
        if (!held.empty()) {
          n = held[random_() % held.size()];
          o = records_[n].Owner;
        }
      }
      std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": ";
      // A transaction ends before it could take enough locks to widen them
      // (that case has its own test).
      if (inTransaction_[s] && locksInTransaction_[s] > 100) {
        where += "end";
        End(s, roll % 2 == 0);
      } else if (roll < 40) {
        where += "lock " + std::to_string(n);
        if (inTransaction_[s]) ++locksInTransaction_[s];
        LockRecord(s, o, n);
      } else if (roll < 62) {
        where += "unlock " + std::to_string(n);
        UnlockRecord(s, o, n);
      } else if (roll < 66) {
        where += "release owner";
        ReleaseOwner(s, o);
      } else if (roll < 70) {
        where += "lock table";
        LockTable(s);
      } else if (roll < 74) {
        where += "unlock table";
        UnlockTable(s);
      } else if (roll < 84) {
        where += "start";
        Start(s);
      } else if (roll < 90) {
        where += "commit";
        End(s, true);
      } else if (roll < 96) {
        where += "rollback";
        End(s, false);
      } else {
        where += "abandon";
        Abandon(s);
      }
      where += " by session " + std::to_string(s) + " owner " + std::to_string(o);
      if (HasFatalFailure()) FAIL() << where;
      CheckAgainstModel(where, false);
      if (HasFatalFailure()) return;
    }
    for (int s = 0; s < kSessions; ++s) Abandon(s);
    CheckAgainstModel("seed " + std::to_string(seed) + " end", true);
  }
}

// The end of a transaction releases its kept records in stretches: a
// record another session holds between them stays that session's, and so
// does one this session's own cursor holds.
TEST_F(RecordLockOwnersTest, ATransactionsEndLeavesRecordsOthersHoldInsideItsStretch) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    LockRecord(1, 0, 5);
    LockRecord(0, 1, 6);
    Start(0);
    for (const int n : {3, 7, 9}) {
      LockRecord(0, 0, n);
      UnlockRecord(0, 0, n);
    }
    CheckAgainstModel("before the end", false);
    End(0, commit);
    CheckAgainstModel("after the end", true);
    Abandon(0);
    Abandon(1);
    CheckAgainstModel("abandoned", false);
  }
}

// A transaction that widens its record locks to the whole record region
// must not fold in a record another session of the process holds: it waits
// until that one is free, and its end leaves the other's lock alone.
TEST_F(RecordLockOwnersTest, WideningNeverTakesAnotherSessionsRecord) {
  LockRecord(1, 0, 5);
  Start(0);
  const int many = TDataTable::kWidenRecordLocksAt + 20;
  for (int n = 10; n < 10 + many; ++n) {
    ASSERT_EQ(ErrorOf([&] { (void)tables_[0]->LockRecord(n, OwnerId(0, 0)); }), KORVEL_NONE);
    ASSERT_EQ(ErrorOf([&] { tables_[0]->UnlockRecord(n, OwnerId(0, 0)); }), KORVEL_NONE);
  }
  EXPECT_FALSE(tables_[0]->RecordLocksWidened());
  EXPECT_TRUE(tables_[1]->IsRecordLockedBy(5, OwnerId(1, 0)));
  // Free of the other session's record, the next lock widens.
  UnlockRecord(1, 0, 5);
  for (int n = 10 + many; n < 10 + 3 * many && !tables_[0]->RecordLocksWidened(); ++n) {
    ASSERT_EQ(ErrorOf([&] { (void)tables_[0]->LockRecord(n, OwnerId(0, 0)); }), KORVEL_NONE);
  }
  EXPECT_TRUE(tables_[0]->RecordLocksWidened());
  // Widened, every record is the transaction's until it ends.
  EXPECT_EQ(ErrorOf([&] { (void)tables_[1]->LockRecord(5, OwnerId(1, 0)); }), KORVEL_RECLOCKFAILED);
  tables_[0]->RollbackTransaction();
  inTransaction_[0] = false;
  EXPECT_FALSE(tables_[0]->RecordLocksWidened());
  tables_[0]->ReleaseRecordLocks(false);
  LockRecord(1, 0, 5);
  EXPECT_TRUE(tables_[1]->IsRecordLockedBy(5, OwnerId(1, 0)));
  CheckAgainstModel("after the widened transaction", true);
}

}  // namespace
}  // namespace korvel::data_table_test
