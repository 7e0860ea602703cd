// The word index through the record writes: a deleted record's memo words
// go with it, and a delete taken back (its after-trigger failed) keeps the
// record's memo readable and its words in place.

#include <gtest/gtest.h>

#include <stdexcept>

#include "cursor/fulltext/tests/text_index_fixture.h"
#include "storage/engine/data_engine.h"

namespace korvel::testing {
namespace {

class TextRecordWritesTest : public TextIndexFixture {
 protected:
  // Natural order, so that a physical record number positions the cursor.
  void SetUp() override {
    TextIndexFixture::SetUp();
    cursor_->SetIndexNumber(kNaturalOrderSlot);
  }
  std::int32_t Append(const std::string& name, const std::string& memo) {
    std::vector<std::uint8_t> image(cursor_->RecordSize(), 0);
    cursor_->InitRecordBuffer(image.data());
    SetName(image.data(), name);
    WriteMemo(image.data(), memo);
    cursor_->AppendRecord(image.data(), true, false, false, false, true);
    return cursor_->PhysicalRecordNumber();
  }
  std::vector<std::uint8_t> Current() {
    std::vector<std::uint8_t> image(cursor_->RecordSize(), 0);
    EXPECT_EQ(cursor_->GetCurRecord(image.data(), false), KORVEL_NONE);
    return image;
  }
  std::set<std::string> WordsOf(std::int32_t n) {
    std::set<std::string> out;
    for (const auto& [field, word, id, slot] : Words())
      if (slot == n) out.insert(word);
    return out;
  }
  std::string Memo(std::int32_t n) {
    cursor_->GotoPhysicalRecord(n);
    auto image = Current();
    const std::int32_t size =
        cursor_->OpenBlob(text_fields::kMemo, image.data(), false, false, false, 1);
    std::string value(static_cast<std::size_t>(size), '\0');
    EXPECT_EQ(cursor_->GetBlob(text_fields::kMemo, image.data(), false, size, value.data(), 0),
              size);
    cursor_->FreeBlob(text_fields::kMemo, image.data(), true, false);
    return value;
  }
};

TEST_F(TextRecordWritesTest, ADeletedRecordTakesItsMemoWordsWithIt) {
  const std::int32_t kept = Append("alpha", "red green");
  const std::int32_t doomed = Append("beta", "blue yellow");
  EXPECT_EQ(WordsOf(doomed), (std::set<std::string>{"BETA", "BLUE", "YELLOW"}));

  cursor_->GotoPhysicalRecord(doomed);
  const auto image = Current();
  cursor_->DeleteRecord(image.data(), true);

  EXPECT_TRUE(WordsOf(doomed).empty());
  EXPECT_EQ(WordsOf(kept), (std::set<std::string>{"ALPHA", "RED", "GREEN"}));
}

TEST_F(TextRecordWritesTest, ADeleteTakenBackKeepsItsMemoAndWords) {
  const std::string memo(600, 'x');  // several 128-byte blocks
  const std::int32_t n = Append("alpha", "red " + memo);
  const std::int32_t blocks = cursor_->GetBlobBlockCount();
  const auto before = Words();

  engine_.SetTriggerHandler([](const TTriggerCall& call) {
    if (call.Kind == TTriggerKind::tkAfterDelete) throw std::runtime_error("trigger failed");
  });
  cursor_->GotoPhysicalRecord(n);
  const auto image = Current();
  EXPECT_THROW(cursor_->DeleteRecord(image.data(), true), std::runtime_error);
  engine_.SetTriggerHandler({});

  EXPECT_EQ(cursor_->GetRecordCount(), 1);
  EXPECT_EQ(Words(), before);
  EXPECT_EQ(Memo(n), "red " + memo);
  // Its chain was never freed: a new value of the same size takes new
  // blocks rather than the record's.
  const std::int32_t other = Append("beta", "blue " + memo);
  EXPECT_GT(cursor_->GetBlobBlockCount(), blocks);
  EXPECT_NE(other, n);
  EXPECT_EQ(cursor_->GetRecordCount(), 2);
  EXPECT_EQ(Memo(n), "red " + memo);
  EXPECT_EQ(Memo(other), "blue " + memo);
}

// A modify of the name and the memo whose after-update trigger fails keeps
// the record's old words and only those, and its old memo.
TEST_F(TextRecordWritesTest, AModifyTakenBackKeepsItsOldWords) {
  const std::int32_t n = Append("alpha", "red green");
  const auto before = Words();
  engine_.SetTriggerHandler([](const TTriggerCall& call) {
    if (call.Kind == TTriggerKind::tkAfterUpdate) throw std::runtime_error("trigger failed");
  });
  cursor_->GotoPhysicalRecord(n);
  auto image = Current();
  ASSERT_EQ(cursor_->GetCurRecord(image.data(), true), KORVEL_NONE);
  SetName(image.data(), "beta");
  WriteMemo(image.data(), "blue yellow");
  EXPECT_THROW(cursor_->ModifyRecord(image.data(), true, false, true), std::runtime_error);
  engine_.SetTriggerHandler({});
  cursor_->CancelRecord();
  cursor_->FreeAllBlobs(true);
  EXPECT_EQ(Words(), before);
  EXPECT_EQ(WordsOf(n), (std::set<std::string>{"ALPHA", "RED", "GREEN"}));
  EXPECT_EQ(Memo(n), "red green");
  cursor_->CloseCursor();
  cursor_.reset();
  scribe_.reset();
  auto checker = NewCursor("Notes");
  EXPECT_TRUE(checker->VerifyRepairTable(true, false, false, false));
}

// The same modify with a handler that retries: the second attempt writes
// the new name and memo once, with their words.
TEST_F(TextRecordWritesTest, AModifyRetriedAfterItsTriggerFailedWritesTheNewMemo) {
  const std::int32_t n = Append("alpha", "red green");
  int throws = 0;
  engine_.SetTriggerHandler([&](const TTriggerCall& call) {
    if (call.Kind == TTriggerKind::tkAfterUpdate && throws++ == 0)
      throw std::runtime_error("trigger failed");
  });
  engine_.SetRecordErrorHandler(
      [](const TRecordErrorCall&, TDataAction& action) { action = TDataAction::daRetry; });
  cursor_->GotoPhysicalRecord(n);
  auto image = Current();
  ASSERT_EQ(cursor_->GetCurRecord(image.data(), true), KORVEL_NONE);
  SetName(image.data(), "beta");
  WriteMemo(image.data(), "blue yellow");
  try {
    cursor_->ModifyRecord(image.data(), true, false, true);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  engine_.SetTriggerHandler({});
  engine_.SetRecordErrorHandler({});
  EXPECT_EQ(throws, 2);
  EXPECT_EQ(WordsOf(n), (std::set<std::string>{"BETA", "BLUE", "YELLOW"}));
  EXPECT_EQ(Memo(n), "blue yellow");
  cursor_->CloseCursor();
  cursor_.reset();
  scribe_.reset();
  auto checker = NewCursor("Notes");
  EXPECT_TRUE(checker->VerifyRepairTable(true, false, false, false));
}

// Inside a transaction the new words wait in the cursor's batch: an append
// whose after-insert trigger fails leaves none of them, whether they were
// still waiting or a read of the index had put them into the tree (the
// trigger searches first); a rollback drops the words of the appends that
// stayed; what a commit keeps is in the index on disk.
// Outside a transaction too: the name's and the memo's words of an append
// taken back are gone, and the table verifies clean.
TEST_F(TextRecordWritesTest, AnAppendTakenBackLeavesNoneOfItsWords) {
  const std::int32_t kept = Append("alpha", "red green");
  const auto before = Words();
  engine_.SetTriggerHandler([](const TTriggerCall& call) {
    if (call.Kind == TTriggerKind::tkAfterInsert) throw std::runtime_error("trigger failed");
  });
  EXPECT_THROW(Append("beta", "blue yellow"), std::runtime_error);
  // A failed write keeps its memo buffer for a post again; this caller
  // gives the record up.
  cursor_->FreeAllBlobs(true);
  engine_.SetTriggerHandler({});
  EXPECT_EQ(Words(), before);
  EXPECT_EQ(cursor_->GetRecordCount(), 1);
  // The slot goes to the next append, which must not be found by the
  // taken-back words.
  const std::int32_t next = Append("delta", "orange");
  EXPECT_EQ(WordsOf(next), (std::set<std::string>{"DELTA", "ORANGE"}));
  EXPECT_EQ(WordsOf(kept), (std::set<std::string>{"ALPHA", "RED", "GREEN"}));
  cursor_->CloseCursor();
  cursor_.reset();
  scribe_.reset();
  auto checker = NewCursor("Notes");
  EXPECT_TRUE(checker->VerifyRepairTable(true, false, false, false));
}

TEST_F(TextRecordWritesTest, WordsOfATransactionFollowFailuresRollbackAndCommit) {
  const std::int32_t before = Append("alpha", "red green");
  const auto kept = Words();
  for (const bool searchFirst : {false, true}) {
    SCOPED_TRACE(searchFirst ? "searched in the trigger" : "still waiting");
    directory_->StartTransaction(false);
    const std::int32_t stays = Append("beta", "blue");
    std::set<std::string> seen;
    engine_.SetTriggerHandler([&](const TTriggerCall& call) {
      if (call.Kind != TTriggerKind::tkAfterInsert) return;
      if (searchFirst) seen = WordsOf(call.RecordNumber);
      throw std::runtime_error("trigger failed");
    });
    EXPECT_THROW(Append("gamma violet", "indigo"), std::runtime_error);
    cursor_->FreeAllBlobs(true);
    engine_.SetTriggerHandler({});
    if (searchFirst) {
      EXPECT_EQ(seen, (std::set<std::string>{"GAMMA", "VIOLET", "INDIGO"}));
    }
    // The failed append's words are gone; the one that stayed is seen.
    std::set<std::string> all;
    for (const auto& [field, word, id, slot] : Words()) all.insert(word);
    EXPECT_EQ(all, (std::set<std::string>{"ALPHA", "RED", "GREEN", "BETA", "BLUE"}));
    EXPECT_EQ(WordsOf(stays), (std::set<std::string>{"BETA", "BLUE"}));
    directory_->RollbackTransaction(false);
    cursor_->RefreshIfChanged();
    EXPECT_EQ(Words(), kept);
  }
  // Committed words reach the files: another cursor opened after the
  // commit finds them, and the table verifies clean.
  directory_->StartTransaction(false);
  const std::int32_t added = Append("delta", "orange");
  directory_->CommitTransaction(false, true, false);
  cursor_->CloseCursor();
  cursor_.reset();
  scribe_.reset();
  {
    auto checker = NewCursor("Notes");
    EXPECT_TRUE(checker->VerifyRepairTable(true, false, false, false));
  }
  cursor_ = NewCursor("Notes");
  cursor_->OpenCursor();
  EXPECT_EQ(WordsOf(added), (std::set<std::string>{"DELTA", "ORANGE"}));
  EXPECT_EQ(WordsOf(before), (std::set<std::string>{"ALPHA", "RED", "GREEN"}));
}

}  // namespace
}  // namespace korvel::testing
