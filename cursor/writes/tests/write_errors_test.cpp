// Triggers and the record-error handler around the record writes: the
// images each trigger sees, the handler's three answers, the bound on
// retries, and failures after the record slot was taken (a full file, a
// throwing after-trigger or hook) taken back completely.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "cursor/writes/record_error_loop.h"
#include "cursor/writes/tests/write_fixture.h"
#include "cursor/writes/write_locks.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"

namespace korvel::testing {
namespace {

// Drives record writes through one cursor on a small table and checks what a failure leaves
// behind. The fixture fills the table and mirrors it in a map from record ID to row. A test hooks
// the engine's trigger or error handler, or caps the file size, then writes and compares table and
// map. The map is changed just where a write is expected to stand, so a half-undone write shows up
// as a mismatch. The trigger recorder keeps its calls in order, so tests can index them as before
// and after, and they clear it between operations.
struct TSeenTrigger {
  TTriggerKind Kind;
  std::int32_t RecordNumber;
  std::vector<std::uint8_t> Old;
  std::vector<std::uint8_t> New;
};

class WriteErrorsTest : public WriteFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    CreateWriteTable();
    cursor_ = Open();
    // Five rows, {1, "n1", 1} to {5, "n5", 5}. The model is keyed by the record ID that Append
    // returns, not by slot. The tests rely on the fresh table giving these rows slots 1 to 5, and
    // on the first one having ID 1.
    for (int i = 1; i <= 5; ++i) model_[Append(*cursor_, {i, "n" + std::to_string(i), i})] =
        TWriteRow{i, "n" + std::to_string(i), i};
  }
  void TearDown() override {
    // The installed handlers capture the fixture and, in some tests, locals of the test body that
    // are gone by now. Clearing both here keeps the engine from calling into them while the cursor
    // and the table are torn down.
    engine_.SetTriggerHandler({});
    engine_.SetRecordErrorHandler({});
  }

  // Records each trigger call, then runs `also`. The images are copied first, so a change that
  // `also` makes to the new record reaches the write but does not show in seen_.
  void WatchTriggers(std::function<void(const TTriggerCall&)> also = {}) {
    engine_.SetTriggerHandler([this, also](const TTriggerCall& call) {
      const std::size_t size = cursor_->RecordSize();
      // Copies the bytes, because the write goes on using its record buffers after the trigger
      // returns. Both pointers are read for a full record size whatever the kind, so an insert's
      // old image and a delete's new image must be real buffers too.
      seen_.push_back({call.Kind, call.RecordNumber,
                       std::vector<std::uint8_t>(call.OldRecord, call.OldRecord + size),
                       std::vector<std::uint8_t>(call.NewRecord, call.NewRecord + size)});
      if (also) also(call);
    });
  }

  // Takes a physical slot number, not a record ID, and returns the image as read for editing. The
  // cursor stays on that slot, which is where the modify or delete that follows acts.
  std::vector<std::uint8_t> Edit(std::int32_t physical) {
    cursor_->GotoPhysicalRecord(physical);
    return ReadForEdit(*cursor_);
  }

  std::unique_ptr<TDataCursor> cursor_;
  std::map<std::int32_t, TWriteRow> model_;
  std::vector<TSeenTrigger> seen_;
};

TEST_F(WriteErrorsTest, TriggersSeeTheImagesOfEachMoment) {
  WatchTriggers();
  const std::vector<std::uint8_t> empty(cursor_->RecordSize(), 0);

  auto appended = Buffer(*cursor_, {6, "six", 6});
  // AppendRecord gets a writable buffer, so the caller's bytes are kept aside to compare with what
  // the before-trigger saw.
  const auto callerAppend = appended;
  cursor_->AppendRecord(appended.data(), true, false, false, false, true);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].Kind, TTriggerKind::tkBeforeInsert);
  // Before the insert no slot has been taken, hence -1. The after-trigger gets 6, the slot
  // following the five rows of SetUp.
  EXPECT_EQ(seen_[0].RecordNumber, -1);
  EXPECT_EQ(seen_[0].Old, empty);
  EXPECT_EQ(seen_[0].New, callerAppend);
  EXPECT_EQ(seen_[1].Kind, TTriggerKind::tkAfterInsert);
  EXPECT_EQ(seen_[1].RecordNumber, 6);
  EXPECT_EQ(seen_[1].Old, empty);
  // Compared by field values and not by bytes, since the written record also carries data the
  // caller's buffer lacked, such as the record ID checked next.
  EXPECT_EQ(RowOf(*cursor_, seen_[1].New.data()), (TWriteRow{6, "six", 6}));
  EXPECT_NE(TDataCursor::GetRecordID(seen_[1].New.data()), 0) << "the record as written";

  seen_.clear();
  const auto saved = Edit(3);
  auto modified = Buffer(*cursor_, {33, "three", 33});
  const auto callerModify = modified;
  cursor_->ModifyRecord(modified.data(), true, false, true);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].Kind, TTriggerKind::tkBeforeUpdate);
  EXPECT_EQ(seen_[0].RecordNumber, 3);
  EXPECT_EQ(RowOf(*cursor_, seen_[0].Old.data()), RowOf(*cursor_, saved.data()));
  EXPECT_EQ(seen_[0].New, callerModify);
  EXPECT_EQ(seen_[1].Kind, TTriggerKind::tkAfterUpdate);
  EXPECT_EQ(seen_[1].RecordNumber, 3);
  EXPECT_EQ(RowOf(*cursor_, seen_[1].Old.data()), RowOf(*cursor_, saved.data()));
  EXPECT_EQ(RowOf(*cursor_, seen_[1].New.data()), (TWriteRow{33, "three", 33}));
  // The buffer was built from field values alone, so the modify itself has to carry the old
  // record's ID over to the new image.
  EXPECT_EQ(TDataCursor::GetRecordID(seen_[1].New.data()), TDataCursor::GetRecordID(saved.data()));

  seen_.clear();
  const auto doomed = Edit(2);
  cursor_->DeleteRecord(doomed.data(), true);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].Kind, TTriggerKind::tkBeforeDelete);
  EXPECT_EQ(seen_[0].RecordNumber, 2);
  EXPECT_EQ(RowOf(*cursor_, seen_[0].Old.data()), RowOf(*cursor_, doomed.data()));
  // Before a delete both images show the doomed row. The new image is blank only in the
  // after-trigger.
  EXPECT_EQ(RowOf(*cursor_, seen_[0].New.data()), RowOf(*cursor_, doomed.data()));
  EXPECT_EQ(seen_[1].Kind, TTriggerKind::tkAfterDelete);
  EXPECT_EQ(seen_[1].RecordNumber, 2);
  EXPECT_EQ(RowOf(*cursor_, seen_[1].Old.data()), RowOf(*cursor_, doomed.data()));
  auto emptyNumbered = empty;
  // The blank image is all zeros except for its record link, which holds the slot number 2. With
  // that set, the whole image can be compared byte for byte.
  TDataCursor::SetRecordLink(emptyNumbered.data(), 2);
  EXPECT_EQ(seen_[1].New, emptyNumbered);
}

TEST_F(WriteErrorsTest, BeforeTriggerMayChangeTheRecord) {
  WatchTriggers([this](const TTriggerCall& call) {
    if (call.Kind != TTriggerKind::tkBeforeInsert) return;
    std::int32_t code = 77;
    cursor_->SetFieldValue(3, call.NewRecord, false, true, &code);
  });
  // Code 1 belongs to the first row, so this append would fail with a key violation as passed in.
  // It succeeds because the trigger's 77 is in the record before the keys are checked.
  model_[Append(*cursor_, {6, "six", 1})] = {6, "six", 77};
  ExpectTableMatches(*cursor_, model_);
}

TEST_F(WriteErrorsTest, CursorWithTriggersOffCallsNeitherTriggersNorHandler) {
  WatchTriggers();
  int handled = 0;
  engine_.SetRecordErrorHandler([&](const TRecordErrorCall&, TDataAction& action) {
    ++handled;
    // Abort would turn the failure into a normal return, as the InsertAbort case shows.
    // KORVEL_KEYVIOL reaching the caller therefore proves the handler was bypassed.
    action = TDataAction::daAbort;
  });
  cursor_->SetTriggersOff(true);
  model_[Append(*cursor_, {6, "six", 6})] = {6, "six", 6};
  auto duplicate = Buffer(*cursor_, {7, "seven", 6});
  EXPECT_EQ(CodeOf([&] { cursor_->AppendRecord(duplicate.data(), true, false, false, false, true); }),
            KORVEL_KEYVIOL);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(handled, 0);
}

// One failing write per operation, and the handler's answer.
struct THandlerCase {
  const char* Name;
  TRecordErrorKind Kind;
  // Answers, one per call; the last repeats.
  std::vector<TDataAction> Answers;
  ErrorCode Expected;
  // Equals the number of failed attempts. A write mended on its third attempt has two, and one
  // that is retried to the bound has kMaxRecordWriteAttempts.
  int ExpectedCalls;
  // The write went in at last (a before-trigger mended it on a retry).
  bool Written;
};

class WriteHandlerTest : public WriteErrorsTest, public ::testing::WithParamInterface<THandlerCase> {};

TEST_P(WriteHandlerTest, HandlerAnswerDecidesWhatFollows) {
  const THandlerCase& c = GetParam();
  int calls = 0;
  std::vector<TRecordErrorKind> kinds;
  engine_.SetRecordErrorHandler([&](const TRecordErrorCall& call, TDataAction& action) {
    kinds.push_back(call.Kind);
    EXPECT_EQ(call.Cursor, cursor_.get());
    EXPECT_TRUE(call.Error);
    // The index is clamped to the last answer: with the single answer daRetry, calls 0, 1, 2 and
    // so on all read entry 0.
    action = c.Answers[std::min<std::size_t>(calls, c.Answers.size() - 1)];
    ++calls;
  });
  // Every before-trigger counts; from the third attempt on it mends the
  // record (a code nobody has).
  int before = 0;
  WatchTriggers([&](const TTriggerCall& call) {
    const bool beforeWrite = call.Kind == TTriggerKind::tkBeforeInsert ||
                             call.Kind == TTriggerKind::tkBeforeUpdate;
    if (!beforeWrite) return;
    // For a mended case attempts one and two fail with the duplicate code. The third
    // before-trigger writes 900, and that attempt goes in, giving two handler calls and three
    // before-triggers.
    if (++before >= 3 && c.Written) {
      std::int32_t code = 900;
      cursor_->SetFieldValue(3, call.NewRecord, false, true, &code);
    }
  });

  ErrorCode code = KORVEL_NONE;
  if (c.Kind == TRecordErrorKind::rkInsert) {
    auto buffer = Buffer(*cursor_, {6, "six", 2});  // Code 2 is taken
    code = CodeOf([&] { cursor_->AppendRecord(buffer.data(), true, false, false, false, true); });
    if (c.Written) model_[TDataCursor::GetRecordID(cursor_->CurrentRecord())] = {6, "six", 900};
  } else if (c.Kind == TRecordErrorKind::rkUpdate) {
    const auto row = Edit(4);
    auto buffer = Buffer(*cursor_, {4, "four", 2});
    code = CodeOf([&] { cursor_->ModifyRecord(buffer.data(), true, false, true); });
    // The ID comes from the image read before the modify, because a modify keeps the record's ID.
    if (c.Written) model_[TDataCursor::GetRecordID(row.data())] = {4, "four", 900};
    cursor_->CancelRecord();
  } else {
    // The caller's image is stale: another cursor changed the record.
    session_->SetLockProtocol(kOptimisticLocking);
    auto row = Edit(4);
    auto other = Open();
    other->GotoPhysicalRecord(4);
    (void)ReadForEdit(*other);
    auto changed = Buffer(*other, {4, "other", 44});
    other->ModifyRecord(changed.data(), true, false, true);
    // The other cursor's change goes into the model before the delete is tried, since the delete
    // fails in each of its cases and that row must survive.
    model_[TDataCursor::GetRecordID(row.data())] = {4, "other", 44};
    code = CodeOf([&] { cursor_->DeleteRecord(row.data(), true); });
  }
  EXPECT_EQ(code, c.Expected);
  EXPECT_EQ(calls, c.ExpectedCalls);
  for (const TRecordErrorKind kind : kinds) EXPECT_EQ(kind, c.Kind);
  // Each attempt ran its before-trigger.
  if (c.Kind != TRecordErrorKind::rkDelete) {
    // One before-trigger for each failed attempt, plus one for the attempt that succeeded. This
    // also shows that the handler is asked after the last allowed attempt, although its retry is
    // no longer followed.
    EXPECT_EQ(before, calls + (c.Written ? 1 : 0));
  }
  ExpectTableMatches(*cursor_, model_);
}

// An aborted write returns KORVEL_NONE with nothing written, so the Written flag is what tells it
// from a success. The mended cases need kMaxRecordWriteAttempts to be at least 3. Delete has no
// mended case, as its image stays stale on each retry.
INSTANTIATE_TEST_SUITE_P(
    Answers, WriteHandlerTest,
    ::testing::Values(
        THandlerCase{"InsertRaise", TRecordErrorKind::rkInsert, {TDataAction::daFail},
                     KORVEL_KEYVIOL, 1, false},
        THandlerCase{"InsertAbort", TRecordErrorKind::rkInsert, {TDataAction::daAbort},
                     KORVEL_NONE, 1, false},
        THandlerCase{"InsertRetryTillMended", TRecordErrorKind::rkInsert, {TDataAction::daRetry},
                     KORVEL_NONE, 2, true},
        THandlerCase{"InsertAlwaysRetry", TRecordErrorKind::rkInsert, {TDataAction::daRetry},
                     KORVEL_KEYVIOL, kMaxRecordWriteAttempts, false},
        THandlerCase{"UpdateRaise", TRecordErrorKind::rkUpdate, {TDataAction::daFail},
                     KORVEL_KEYVIOL, 1, false},
        THandlerCase{"UpdateAbort", TRecordErrorKind::rkUpdate, {TDataAction::daAbort},
                     KORVEL_NONE, 1, false},
        THandlerCase{"UpdateRetryTillMended", TRecordErrorKind::rkUpdate, {TDataAction::daRetry},
                     KORVEL_NONE, 2, true},
        THandlerCase{"UpdateAlwaysRetry", TRecordErrorKind::rkUpdate, {TDataAction::daRetry},
                     KORVEL_KEYVIOL, kMaxRecordWriteAttempts, false},
        THandlerCase{"DeleteRaise", TRecordErrorKind::rkDelete, {TDataAction::daFail},
                     KORVEL_KEYORRECDELETED, 1, false},
        THandlerCase{"DeleteAbort", TRecordErrorKind::rkDelete, {TDataAction::daAbort},
                     KORVEL_NONE, 1, false},
        THandlerCase{"DeleteAlwaysRetry", TRecordErrorKind::rkDelete, {TDataAction::daRetry},
                     KORVEL_KEYORRECDELETED, kMaxRecordWriteAttempts, false}),
    [](const ::testing::TestParamInfo<THandlerCase>& info) { return info.param.Name; });

// A modify of a record read without the lock, after a lock read of another
// record: the triggers see the modified record's old image, not the other
// record's saved copy.
TEST_F(WriteErrorsTest, TheOldImageIsTheModifiedRecordsAfterALockReadOfAnother) {
  WatchTriggers();
  // Leaves the saved copy of slot 4, {4, "n4", 4}, in the cursor. Slot 3 is then read without the
  // lock, so that copy is not replaced by a lock read before the modify.
  const auto other = Edit(4);
  cursor_->GotoPhysicalRecord(3);
  std::vector<std::uint8_t> before(cursor_->RecordSize());
  ASSERT_EQ(cursor_->GetCurRecord(before.data(), false), KORVEL_NONE);
  auto modified = Buffer(*cursor_, {33, "three", 33});
  cursor_->ModifyRecord(modified.data(), true, false, true);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].Kind, TTriggerKind::tkBeforeUpdate);
  EXPECT_EQ(RowOf(*cursor_, seen_[0].Old.data()), RowOf(*cursor_, before.data()));
  EXPECT_NE(RowOf(*cursor_, seen_[0].Old.data()), RowOf(*cursor_, other.data()));
  EXPECT_EQ(RowOf(*cursor_, seen_[1].Old.data()), RowOf(*cursor_, before.data()));
}

// An after-trigger that throws once: the write it followed is taken back,
// and the retry writes the record exactly once.
TEST_F(WriteErrorsTest, ThrowingAfterTriggerTakesTheWriteBack) {
  struct Case {
    const char* Name;
    TTriggerKind Kind;
  };
  // The cases build on each other through the table and the model: the insert adds a sixth row,
  // the update changes the row with ID 1, and the delete removes that same row.
  for (const Case c : {Case{"insert", TTriggerKind::tkAfterInsert},
                       Case{"update", TTriggerKind::tkAfterUpdate},
                       Case{"delete", TTriggerKind::tkAfterDelete}}) {
    SCOPED_TRACE(c.Name);
    int throws = 0;
    engine_.SetTriggerHandler([&](const TTriggerCall& call) {
      // The count moves only for the kind under test, so the first such call throws and later ones
      // pass.
      if (call.Kind == c.Kind && throws++ == 0) throw std::runtime_error("trigger failed");
    });
    const std::int32_t slots = cursor_->Table()->GetPhysicalRecordCount();
    // Reads the row again for each call, since the first failure is followed by CancelRecord and
    // the edit has to start over.
    auto attempt = [&] {
      if (c.Kind == TTriggerKind::tkAfterInsert) {
        auto buffer = Buffer(*cursor_, {60, "sixty", 60});
        cursor_->AppendRecord(buffer.data(), true, false, false, false, true);
      } else if (c.Kind == TTriggerKind::tkAfterUpdate) {
        Edit(1);
        auto buffer = Buffer(*cursor_, {10, "ten", 10});
        cursor_->ModifyRecord(buffer.data(), true, false, true);
      } else {
        const auto row = Edit(1);
        cursor_->DeleteRecord(row.data(), true);
      }
    };
    EXPECT_THROW(attempt(), std::runtime_error);
    cursor_->CancelRecord();
    ExpectTableMatches(*cursor_, model_);
    // An appended slot stays in the file, on the free chain.
    if (c.Kind != TTriggerKind::tkAfterInsert) {
      EXPECT_EQ(cursor_->Table()->GetPhysicalRecordCount(), slots);
    }

    // With a handler that retries, the second attempt goes through once.
    throws = 0;
    engine_.SetRecordErrorHandler(
        [](const TRecordErrorCall&, TDataAction& action) { action = TDataAction::daRetry; });
    try {
      attempt();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    engine_.SetRecordErrorHandler({});
    if (c.Kind == TTriggerKind::tkAfterInsert) {
      model_[TDataCursor::GetRecordID(cursor_->CurrentRecord())] = {60, "sixty", 60};
    } else if (c.Kind == TTriggerKind::tkAfterUpdate) {
      model_[1] = {10, "ten", 10};
    } else {
      model_.erase(1);
    }
    ExpectTableMatches(*cursor_, model_);
  }
}

// The index file may not grow: an append whose key needs a new index page
// fails with 9479 after its slot, count and first keys were written, and
// leaves the table as it was.
TEST_F(WriteErrorsTest, TableFullAfterTheSlotWasTakenLeavesTheTableAsBefore) {
  const std::int64_t limit = engine_.MaxFileSize();
  // Forces pending pages out first, so that the index file size taken as the limit on the next
  // line covers what has been written so far.
  cursor_->FlushBuffers({.Force = true});
  engine_.SetMaxFileSize(cursor_->Table()->GetIndexFileSize());
  ErrorCode code = KORVEL_NONE;
  int appended = 0;
  for (int i = 6; i < 400 && code == KORVEL_NONE; ++i) {
    // Long names, 34 characters such as thirty a's and "1006" for i = 6, fill the index pages
    // after fewer rows. Name and code both differ from row to row, so the full file is the one
    // expected failure.
    const TWriteRow row{i, std::string(30, 'a') + std::to_string(1000 + i), i};
    // Taken anew before each append, so the failing one is compared with the state just before it
    // and not with the start of the loop.
    const std::int32_t count = cursor_->GetRecordCount();
    const std::int32_t nextId = cursor_->GetNextRecordID();
    auto buffer = Buffer(*cursor_, row);
    code = CodeOf([&] { cursor_->AppendRecord(buffer.data(), true, false, false, false, true); });
    if (code == KORVEL_NONE) {
      model_[TDataCursor::GetRecordID(cursor_->CurrentRecord())] = row;
      ++appended;
    } else {
      EXPECT_EQ(cursor_->GetRecordCount(), count);
      EXPECT_EQ(cursor_->GetNextRecordID(), nextId);
    }
  }
  ASSERT_EQ(code, KORVEL_TABLEFULL) << "the index never needed a new page";
  // At least one append fitted into the existing pages, so the limit alone does not stop writes.
  // The failure comes from needing a new page.
  ASSERT_GT(appended, 0);
  ExpectTableMatches(*cursor_, model_);
  // The slot it took is free again and is the next one used.
  const std::int32_t freeSlot = cursor_->Table()->GetFreeRecord();
  engine_.SetMaxFileSize(limit);
  const std::int32_t id = Append(*cursor_, {999, "after", 999});
  model_[id] = {999, "after", 999};
  EXPECT_EQ(cursor_->PhysicalRecordNumber(), freeSlot);
  ExpectTableMatches(*cursor_, model_);
}

TEST_F(WriteErrorsTest, TableFullOnModifyAndDeleteLeavesTheTableAsBefore) {
  // Enough records that the name index has several leaves.
  for (int i = 6; i <= 160; ++i) {
    const TWriteRow row{i, std::string(30, 'b') + std::to_string(1000 + i), i};
    model_[Append(*cursor_, row)] = row;
  }
  cursor_->FlushBuffers({.Force = true});
  const std::int64_t limit = engine_.MaxFileSize();
  engine_.SetMaxFileSize(cursor_->Table()->GetIndexFileSize());
  // Moving names from the last leaf to the first until the first must
  // split (no page has been freed to take).
  ErrorCode code = KORVEL_NONE;
  // Slots are walked downwards, 160 first. Its name changes from thirty b's and "1160" to thirty
  // a's and "1160", which sorts ahead of the b names and of "n1" to "n5". The code stays the same,
  // so the name is the key that moves.
  for (std::int32_t n = 160; n >= 6 && code == KORVEL_NONE; --n) {
    const auto row = Edit(n);
    const std::int32_t id = TDataCursor::GetRecordID(row.data());
    TWriteRow changed = model_[id];
    changed.Name = std::string(30, 'a') + std::to_string(1000 + n);
    auto buffer = Buffer(*cursor_, changed);
    code = CodeOf([&] { cursor_->ModifyRecord(buffer.data(), true, false, true); });
    // A failed modify leaves the model at the old name, which the comparison after the loop then
    // expects in the table.
    if (code == KORVEL_NONE) model_[id] = changed;
    cursor_->CancelRecord();
  }
  ASSERT_EQ(code, KORVEL_TABLEFULL);
  ExpectTableMatches(*cursor_, model_);
  engine_.SetMaxFileSize(limit);
}

}  // namespace
}  // namespace korvel::testing
