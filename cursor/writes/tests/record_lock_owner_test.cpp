// Record locks belong to the cursor that took them. A lock held by one
// cursor refuses every other: another cursor of the same directory,
// another directory of this process, another process; for an edit read,
// a modify, a delete and an unlock, under both lock protocols. The
// holder's lock stays through every refusal and its own write goes
// through.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cursor/writes/tests/helper/lock_process.h"
#include "cursor/writes/tests/write_fixture.h"
#include "cursor/writes/write_locks.h"
#include "storage/session/data_session.h"

namespace korvel::testing {
namespace {

enum class TOther { SameDirectory, OtherDirectory, OtherProcess };
enum class TOperation { ReadForEdit, Modify, Delete, Unlock };

const char* Name(TOther other) {
  switch (other) {
    case TOther::SameDirectory:
      return "another cursor of the directory";
    case TOther::OtherDirectory:
      return "another directory";
    case TOther::OtherProcess:
      return "another process";
  }
  return "";
}

const char* Name(TOperation operation) {
  switch (operation) {
    case TOperation::ReadForEdit:
      return "read for edit";
    case TOperation::Modify:
      return "modify";
    case TOperation::Delete:
      return "delete";
    case TOperation::Unlock:
      return "unlock";
  }
  return "";
}

// What the other party meets while the record is locked by the holder.
ErrorCode Expected(TOperation operation, std::uint8_t protocol) {
  switch (operation) {
    case TOperation::ReadForEdit:
      // An optimistic edit read takes no lock.
      return protocol == kPessimisticLocking ? KORVEL_RECLOCKFAILED : KORVEL_NONE;
    case TOperation::Modify:
    case TOperation::Delete:
      return KORVEL_RECLOCKFAILED;
    case TOperation::Unlock:
      return KORVEL_UNLOCKFAILED;
  }
  return KORVEL_NONE;
}

ErrorCode CodeOfAnswer(const std::string& answer) {
  if (answer.rfind("ok", 0) == 0) return KORVEL_NONE;
  if (answer.rfind("error ", 0) == 0) return static_cast<ErrorCode>(std::stoi(answer.substr(6)));
  throw std::runtime_error("lock helper: " + answer);
}

class RecordLockOwnerTest : public WriteFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    CreateWriteTable();
    auto writer = Open();
    for (int i = 1; i <= 5; ++i) Append(*writer, {i, "n" + std::to_string(i), i});
    session_->SetLockRetryCount(1);
    session_->SetLockWaitTime(1);
  }

  void TearDown() override {
    if (other_) other_->CloseDirectory(otherDirectory_, true);
  }

  TDataDirectory& SecondDirectory() {
    if (!other_) {
      other_ = std::make_unique<TDataSession>(engine_);
      other_->SetLockRetryCount(1);
      other_->SetLockWaitTime(1);
      other_->SetStrictChangeDetection(true);
      otherDirectory_ = &other_->OpenDirectory("db2", dir_.path(), false, false, 0);
    }
    return *otherDirectory_;
  }

  static std::vector<std::uint8_t> ReadAt(TDataCursor& cursor, std::int32_t physical) {
    cursor.GotoPhysicalRecord(physical);
    std::vector<std::uint8_t> row(cursor.RecordSize());
    if (cursor.GetCurRecord(row.data(), false) != KORVEL_NONE) throw std::runtime_error("read");
    return row;
  }

  // The operation by a cursor of this process.
  static ErrorCode Attempt(TDataCursor& cursor, TOperation operation, std::int32_t n,
                           std::int32_t code) {
    return CodeOf([&] {
      auto row = ReadAt(cursor, n);
      switch (operation) {
        case TOperation::ReadForEdit:
          if (cursor.GetCurRecord(row.data(), true) != KORVEL_NONE)
            throw std::runtime_error("edit read");
          cursor.CancelRecord();
          break;
        case TOperation::Modify:
          cursor.SetFieldValue(3, row.data(), false, true, &code);
          cursor.ModifyRecord(row.data(), true, false, true);
          break;
        case TOperation::Delete:
          cursor.DeleteRecord(row.data(), true);
          break;
        case TOperation::Unlock:
          cursor.UnlockRecord(n);
          break;
      }
    });
  }

  static std::string Command(TOperation operation, std::int32_t n, std::int32_t code) {
    const std::string at = " " + std::to_string(n);
    switch (operation) {
      case TOperation::ReadForEdit:
        return "edit" + at;
      case TOperation::Modify:
        return "modify" + at + " " + std::to_string(code);
      case TOperation::Delete:
        return "delete" + at;
      case TOperation::Unlock:
        return "unlock" + at;
    }
    return "";
  }

  // The holder takes record n's lock as its protocol does: a pessimistic
  // edit read, else the explicit lock.
  static void HolderLocks(TDataCursor& holder, std::uint8_t protocol, std::int32_t n) {
    if (protocol == kPessimisticLocking) {
      holder.GotoPhysicalRecord(n);
      (void)ReadForEdit(holder);
    } else {
      holder.LockRecord(n);
    }
  }

  std::unique_ptr<TDataSession> other_;
  TDataDirectory* otherDirectory_ = nullptr;
};

TEST_F(RecordLockOwnerTest, ALockHeldByOneOwnerRefusesEveryOtherOnEveryPath) {
  std::map<std::int32_t, TWriteRow> model;
  for (int i = 1; i <= 5; ++i) model[i] = {i, "n" + std::to_string(i), i};
  std::int32_t next = 100;
  for (const std::uint8_t protocol : {kPessimisticLocking, kOptimisticLocking}) {
    for (const TOther other : {TOther::SameDirectory, TOther::OtherDirectory, TOther::OtherProcess}) {
      for (const TOperation operation :
           {TOperation::ReadForEdit, TOperation::Modify, TOperation::Delete, TOperation::Unlock}) {
        SCOPED_TRACE(std::string(protocol == kPessimisticLocking ? "pessimistic" : "optimistic") +
                     ", " + Name(other) + ", " + Name(operation));
        session_->SetLockProtocol(protocol);
        if (other != TOther::OtherProcess) SecondDirectory().Session().SetLockProtocol(protocol);
        auto holder = Open();
        HolderLocks(*holder, protocol, 3);
        ASSERT_TRUE(holder->HoldsRecordLock(3));

        const std::int32_t refused = next++;
        ErrorCode got = KORVEL_NONE;
        std::unique_ptr<TDataCursor> cursor;
        std::unique_ptr<LockProcess> process;
        if (other == TOther::OtherProcess) {
          process = std::make_unique<LockProcess>(dir_.path(), "Claims");
          ASSERT_EQ(process->Ask("protocol " + std::to_string(protocol)), "ok");
          got = CodeOfAnswer(process->Ask(Command(operation, 3, refused)));
        } else {
          cursor = Open("Claims", false,
                        other == TOther::SameDirectory ? nullptr : &SecondDirectory());
          got = Attempt(*cursor, operation, 3, refused);
        }
        EXPECT_EQ(got, Expected(operation, protocol));

        // The holder's lock stayed, the record is as it was.
        EXPECT_TRUE(holder->HoldsRecordLock(3));
        EXPECT_TRUE(holder->Table()->IsRecordLocked(3));
        EXPECT_NO_THROW(holder->Table()->CheckInvariants());
        ExpectTableMatches(*holder, model);

        // The holder's own post goes through and lets go of the lock.
        const std::int32_t mine = next++;
        if (protocol == kPessimisticLocking) {
          auto row = Buffer(*holder, {3, "n3", mine});
          ASSERT_NO_THROW(holder->ModifyRecord(row.data(), true, false, true));
          model[3].Code = mine;
        } else {
          holder->UnlockRecord(3);
        }
        EXPECT_FALSE(holder->HoldsRecordLock(3));
        EXPECT_FALSE(holder->Table()->IsRecordLocked(3));

        // Free now: the other party's write goes through.
        const std::int32_t later = next++;
        if (process) {
          EXPECT_EQ(process->Ask(Command(TOperation::Modify, 3, later)), "ok");
        } else {
          EXPECT_EQ(Attempt(*cursor, TOperation::Modify, 3, later), KORVEL_NONE);
        }
        model[3].Code = later;
        ExpectTableMatches(*holder, model);
        if (cursor) cursor->CloseCursor(false);
        process.reset();
        holder->CloseCursor(false);
      }
    }
  }
}

// The story as it was met: b's modify under a's edit must neither succeed
// nor free a's lock, so that a's post still checks and writes its own.
TEST_F(RecordLockOwnerTest, ASecondCursorCannotWriteOrFreeARecordAnotherEdits) {
  session_->SetLockProtocol(kPessimisticLocking);
  auto a = Open();
  auto b = Open();
  a->GotoPhysicalRecord(3);
  auto rowA = ReadForEdit(*a);
  auto rowB = ReadAt(*b, 3);
  auto byB = Buffer(*b, {3, "by b", 31});
  EXPECT_EQ(CodeOf([&] { b->ModifyRecord(byB.data(), true, false, true); }),
            KORVEL_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { b->UnlockRecord(3); }), KORVEL_UNLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { b->CancelRecord(); }), KORVEL_NONE);
  EXPECT_TRUE(a->HoldsRecordLock(3));
  EXPECT_FALSE(b->HoldsRecordLock(3));
  auto byA = Buffer(*a, {3, "by a", 30});
  ASSERT_NO_THROW(a->ModifyRecord(byA.data(), true, false, true));
  std::map<std::int32_t, TWriteRow> model;
  for (int i = 1; i <= 5; ++i) model[i] = {i, "n" + std::to_string(i), i};
  model[3] = {3, "by a", 30};
  ExpectTableMatches(*b, model);
  (void)rowA;
  (void)rowB;
}

// A cursor that closes takes its record locks with it; a lock released in
// a transaction stays on disk until the end but is no one's to refuse.
TEST_F(RecordLockOwnerTest, ClosingACursorReleasesItsLocks) {
  session_->SetLockProtocol(kPessimisticLocking);
  auto a = Open();
  auto b = Open();
  a->LockRecord(2);
  a->LockRecord(4);
  EXPECT_EQ(CodeOf([&] { b->LockRecord(2); }), KORVEL_RECLOCKFAILED);
  a->CloseCursor(false);
  EXPECT_FALSE(b->Table()->IsRecordLocked(2));
  EXPECT_FALSE(b->Table()->IsRecordLocked(4));
  EXPECT_NO_THROW(b->LockRecord(2));
  EXPECT_TRUE(b->HoldsRecordLock(2));
  EXPECT_NO_THROW(b->Table()->CheckInvariants());
  // Another process finds record 4 free and record 2 held.
  LockProcess process(dir_.path(), "Claims");
  EXPECT_EQ(process.Ask("lock 4"), "ok");
  EXPECT_EQ(CodeOfAnswer(process.Ask("lock 2")), KORVEL_RECLOCKFAILED);
  EXPECT_EQ(process.Ask("unlock 4"), "ok");
}

}  // namespace
}  // namespace korvel::testing
