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

}  // namespace
}  // namespace korvel::testing
