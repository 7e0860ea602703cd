// The word keys of the full-text index: what a record's fields give, byte
// for byte; modify, delete, verify and rebuild; the hooks; a failed record
// form leaving the index as it was.

#include <gtest/gtest.h>

#include <filesystem>

#include "cursor/fulltext/tests/text_index_fixture.h"
#include "cursor/fulltext/text_word_index.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"

namespace korvel::testing {
namespace {

using namespace text_fields;

TEST_F(TextIndexFixture, SentenceGivesOneKeyPerDistinctWordThatIsNotAStopWord) {
  const std::int32_t n = Insert(std::string("the Cat sat on the mat"));
  const std::int32_t id = RecordIdOf(n);
  const std::vector<TTextLeaf> expected = {{ExpectedKey(kName, "CAT", id), n},
                                           {ExpectedKey(kName, "MAT", id), n},
                                           {ExpectedKey(kName, "SAT", id), n}};
  EXPECT_EQ(Leaves(), expected);
}

TEST_F(TextIndexFixture, WordsAsTheSplitterCutsThem) {
  const std::string seventy(70, 'q');
  struct Case {
    std::string Text;
    std::set<std::string> Words;
  };
  const std::vector<Case> cases = {
      {"don't", {"DONT"}},
      {seventy, {std::string(60, 'Q')}},
      {"x-ray, 3D; a+b/c", {"X", "RAY", "3D", "B", "C"}},
      {"Dog dog DOG", {"DOG"}},
      {"the of and", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::int32_t n = Insert(c.Text);
    const std::int32_t id = RecordIdOf(n);
    std::set<std::string> got;
    for (const auto& [field, word, recordId, link] : Words()) {
      if (recordId != id) continue;
      EXPECT_EQ(field, kName);
      EXPECT_EQ(link, n);
      got.insert(word);
    }
    EXPECT_EQ(got, c.Words);
  }
}

// The words of the Name field the record with the RecordID has, as indexed.
template <class Words>
std::set<std::string> NameWordsOf(const Words& words, std::int32_t id) {
  std::set<std::string> got;
  for (const auto& [field, word, recordId, link] : words) {
    if (recordId == id && field == kName) got.insert(word);
  }
  return got;
}

TEST_F(TextIndexFixture, StopWordsOfAnyLengthAndCaseGetNoKeys) {
  // Stop words as long as a word can be and as short; words one letter
  // longer or shorter, or differing only in an accent, are indexed.
  TLocaleStringList stops;
  stops.Add("a");
  stops.Add("Seven77");
  stops.Add(std::string(60, 'z'));
  stops.Add("ab\xE9");
  cursor_->SetTextIndexParams(&stops, DefaultSpaceChars(), DefaultIncludeChars());
  struct Case {
    std::string Text;
    std::set<std::string> Words;
  };
  const std::vector<Case> cases = {
      {"A b", {"B"}},
      {"SEVEN77 seven7 seven777 sEvEn77", {"SEVEN7", "SEVEN777"}},
      // Seventy letters are cut to sixty: the stop word.
      {std::string(70, 'Z'), {}},
      {std::string(59, 'z'), {std::string(59, 'Z')}},
      {"AB\xC9 abe", {"ABE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::int32_t n = Insert(c.Text);
    EXPECT_EQ(NameWordsOf(Words(), RecordIdOf(n)), c.Words);
  }
}

class TextIndexLocaleStopTest : public TextIndexFixture {
 protected:
  void SetUp() override { MakeTable(1033); }
};

TEST_F(TextIndexLocaleStopTest, StopWordsMatchAsTheTableLocaleCompares) {
  // The locale ignores accents: a word of other bytes is the stop word.
  TLocaleStringList stops;
  stops.SetLocaleId(1033);
  stops.Add("cafe");
  stops.Add("a");
  cursor_->SetTextIndexParams(&stops, DefaultSpaceChars(), DefaultIncludeChars());
  const std::int32_t n = Insert(std::string("caf\xE9 cafes CAFE \xE0 ab"));
  EXPECT_EQ(NameWordsOf(Words(), RecordIdOf(n)), (std::set<std::string>{"AB", "CAFES"}));
}

TEST_F(TextIndexFixture, MemoModifyTouchesOnlyTheWordsThatChanged) {
  const std::int32_t n = Insert(std::nullopt, std::string("red green"));
  const std::int32_t id = RecordIdOf(n);
  using W = TWordEntry;
  EXPECT_EQ(Words(), (std::set<W>{{kMemo, "GREEN", id, n}, {kMemo, "RED", id, n}}));
  const std::vector<TTextLeaf> before = Leaves();
  const std::vector<std::uint8_t> green = before[0].first;

  EXPECT_TRUE(Modify(n, std::nullopt, std::string("green blue")));
  EXPECT_EQ(Words(), (std::set<W>{{kMemo, "BLUE", id, n}, {kMemo, "GREEN", id, n}}));
  // GREEN's key was never taken out: its bytes are those from the insert.
  const std::vector<TTextLeaf> after = Leaves();
  EXPECT_EQ(after[1].first, green);

  // The same words again, in another order and case: nothing changes.
  EXPECT_FALSE(Modify(n, std::nullopt, std::string("BLUE, Green")));
  EXPECT_EQ(Leaves(), after);
  // A memo left alone keeps its words while the name changes.
  EXPECT_TRUE(Modify(n, std::string("Otter"), std::nullopt));
  EXPECT_EQ(Words(), (std::set<W>{{kName, "OTTER", id, n},
                                  {kMemo, "BLUE", id, n},
                                  {kMemo, "GREEN", id, n}}));
}

TEST_F(TextIndexFixture, NullStringsAndDeletes) {
  const std::int32_t a = Insert(std::nullopt, std::string("alpha"));
  const std::int32_t b = Insert(std::string("beta gamma"), std::string("delta"));
  const std::int32_t idA = RecordIdOf(a);
  const std::int32_t idB = RecordIdOf(b);
  using W = TWordEntry;
  // NULL to NULL changes nothing.
  EXPECT_FALSE(Modify(a, std::nullopt, std::nullopt));
  EXPECT_TRUE(Modify(a, std::string("omega"), std::nullopt));
  EXPECT_TRUE(Modify(b, std::nullopt, std::nullopt));
  EXPECT_EQ(Words(), (std::set<W>{{kName, "OMEGA", idA, a},
                                  {kMemo, "ALPHA", idA, a},
                                  {kMemo, "DELTA", idB, b}}));
  Delete(a);
  EXPECT_EQ(Words(), (std::set<W>{{kMemo, "DELTA", idB, b}}));
  Delete(b);
  EXPECT_TRUE(Words().empty());
}

TEST_F(TextIndexFixture, VerifyFindsAMissingKey) {
  const std::int32_t n = Insert(std::string("alpha beta"), std::string("gamma delta"));
  const std::int32_t id = RecordIdOf(n);
  cursor_->BeginWriteLock();
  std::vector<std::uint8_t> image = ReadRecord(n);
  EXPECT_TRUE(cursor_->VerifyRecordWords(image.data()));
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
  // Each of a string word and a memo word, removed on its own.
  for (const auto& [field, word] : {std::pair<std::int16_t, std::string>{kName, "BETA"},
                                    std::pair<std::int16_t, std::string>{kMemo, "GAMMA"}}) {
    SCOPED_TRACE(word);
    TCursorIndexKeys keys(*cursor_);
    const std::vector<std::uint8_t> key = ExpectedKey(field, word, id);
    keys.DeleteKey(kSlot, key.data());
    EXPECT_FALSE(cursor_->VerifyRecordWords(image.data()));
    EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
    keys.InsertKey(kSlot, key.data(), n);
    EXPECT_TRUE(cursor_->VerifyRecordWords(image.data()));
  }
  // A key pointing at another record does not count.
  {
    TCursorIndexKeys keys(*cursor_);
    const std::vector<std::uint8_t> key = ExpectedKey(kName, "ALPHA", id);
    keys.DeleteKey(kSlot, key.data());
    keys.InsertKey(kSlot, key.data(), n + 1);
    EXPECT_FALSE(cursor_->VerifyRecordWords(image.data()));
  }
  cursor_->EndWriteLock();
}

TEST_F(TextIndexFixture, RebuildGivesTheSameKeysAsTheWrites) {
  std::vector<std::int32_t> slots;
  slots.push_back(Insert(std::string("one two three"), std::string("four five")));
  slots.push_back(Insert(std::nullopt, std::string("six")));
  slots.push_back(Insert(std::string("seven"), std::nullopt));
  const std::vector<TTextLeaf> written = Leaves();
  ASSERT_EQ(written.size(), 7u);
  cursor_->BeginWriteLock();
  TCursorIndexKeys(*cursor_).FreeAllPages(kSlot);
  Finish();
  EXPECT_TRUE(Leaves().empty());
  cursor_->BeginWriteLock();
  for (const std::int32_t n : slots) {
    std::vector<std::uint8_t> image = ReadRecord(n);
    cursor_->IndexRecordWords(image.data());
  }
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
  Finish();
  EXPECT_EQ(Leaves(), written);
}

TEST_F(TextIndexFixture, TextHookReplacesTheTextAndAFailingHookLeavesIt) {
  engine_.SetOnTextIndexFilter([](const std::string& table, const std::string& field,
                                  std::string& text) {
    if (table != "Notes") throw std::runtime_error("table");
    if (field == "Name") text = "replaced";
    if (field == "Memo") throw std::runtime_error("no filter");
  });
  const std::int32_t n = Insert(std::string("original"), std::string("kept"));
  const std::int32_t id = RecordIdOf(n);
  using W = TWordEntry;
  EXPECT_EQ(Words(), (std::set<W>{{kName, "REPLACED", id, n}, {kMemo, "KEPT", id, n}}));
  // The hook is applied to the old text as well, so a modify that keeps
  // the name finds the replaced words and changes nothing.
  EXPECT_FALSE(Modify(n, std::string("other words"), std::nullopt));
  Delete(n);
  EXPECT_TRUE(Words().empty());
}

TEST_F(TextIndexFixture, TokenHookRejectsWordsAndAFailingHookKeepsThem) {
  engine_.SetOnTextIndexTokenFilter(
      [](const std::string&, const std::string&, const std::string& token, bool& include) {
        if (token == "secret") include = false;
        if (token == "boom") throw std::runtime_error("hook failed");
      });
  const std::int32_t n = Insert(std::string("open secret boom"));
  const std::int32_t id = RecordIdOf(n);
  using W = TWordEntry;
  EXPECT_EQ(Words(), (std::set<W>{{kName, "BOOM", id, n}, {kName, "OPEN", id, n}}));
}

TEST_F(TextIndexFixture, FailedRecordFormLeavesTheIndexAsBefore) {
  const std::int32_t n = Insert(std::string("cat"));
  const std::int32_t id = RecordIdOf(n);
  const std::int32_t m = Insert(std::nullopt);
  // A key the next change of record m will meet again.
  cursor_->BeginWriteLock();
  TCursorIndexKeys(*cursor_).InsertKey(kSlot, ExpectedKey(kMemo, "MAT", RecordIdOf(m)).data(), m);
  Finish();
  const std::vector<TTextLeaf> before = Leaves();
  try {
    (void)Modify(m, std::string("ant bee"), std::string("mat cow"));
    ADD_FAILURE() << "the duplicate key was not refused";
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVEL_KEYVIOL);
    cursor_->FreeAllBlobs(true);
    cursor_->EndWriteLock();
  }
  // Neither ANT and BEE of the string field nor COW went in.
  EXPECT_EQ(Leaves(), before);

  // A failing modify takes back the keys it deleted and inserted.
  cursor_->BeginWriteLock();
  std::vector<std::uint8_t> old = ReadRecord(n);
  std::vector<std::uint8_t> neu = old;
  SetName(neu.data(), std::string("dog"));
  TCursorIndexKeys(*cursor_).InsertKey(kSlot, ExpectedKey(kName, "DOG", id).data(), n);
  Finish();
  const std::vector<TTextLeaf> beforeModify = Leaves();
  cursor_->BeginWriteLock();
  EXPECT_THROW((void)cursor_->UpdateRecordWords(old.data(), neu.data()), EKORVELEngineError);
  cursor_->EndWriteLock();
  EXPECT_EQ(Leaves(), beforeModify);
}

TEST_F(TextIndexFixture, IndexFieldsAndTheTableWithout) {
  EXPECT_TRUE(cursor_->HasTextIndex());
  EXPECT_FALSE(cursor_->IsTextIndexField(kId));
  EXPECT_TRUE(cursor_->IsTextIndexField(kName));
  EXPECT_TRUE(cursor_->IsTextIndexField(kMemo));
  EXPECT_FALSE(cursor_->IsTextIndexField(kCode));
  EXPECT_FALSE(cursor_->IsTextIndexField(0));
  cursor_->CloseCursor();
  EXPECT_FALSE(cursor_->HasTextIndex());
  EXPECT_FALSE(cursor_->IsTextIndexField(kName));

  cursor_.reset();
  std::filesystem::remove_all(std::filesystem::path(directory_->DirectoryPath()));
  std::filesystem::create_directories(std::filesystem::path(directory_->DirectoryPath()));
  MakeTable(0, false);
  EXPECT_FALSE(cursor_->HasTextIndex());
  EXPECT_FALSE(cursor_->IsTextIndexField(kName));
  // The record forms do nothing on such a table.
  const std::int32_t n = Insert(std::string("cat"), std::string("dog"));
  EXPECT_FALSE(Modify(n, std::string("owl"), std::string("eel")));
  cursor_->BeginWriteLock();
  std::vector<std::uint8_t> image = ReadRecord(n);
  EXPECT_TRUE(cursor_->VerifyRecordWords(image.data()));
  cursor_->IndexRecordWords(image.data());
  cursor_->EndWriteLock();
  Delete(n);
  EXPECT_THROW(TTextWordIndex{*cursor_}, EKORVELEngineError);
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

using namespace text_fields;

TEST_F(TextIndexFixture, OneWordIndexUndoesEveryChangeItMade) {
  const std::int32_t n = Insert(std::string("keep these words"));
  const std::int32_t id = RecordIdOf(n);
  const std::vector<TTextLeaf> before = Leaves();
  const FieldDescriptor name = cursor_->GetStoredFieldDef(kName);
  const FieldDescriptor memo = cursor_->GetStoredFieldDef(kMemo);
  cursor_->BeginWriteLock();
  {
    TTextWordIndex index(*cursor_);
    EXPECT_TRUE(index.UpdateWords(kName, name, n, id, id, "keep these words", "keep new words"));
    index.AddWords(kMemo, memo, n, id, "one two two");
    index.DeleteWords(kName, name, id, "keep absent");
    EXPECT_TRUE(index.VerifyWords(kMemo, memo, n, id, "two one the"));
    EXPECT_FALSE(index.VerifyWords(kName, name, n, id, "keep"));
    EXPECT_NO_THROW(index.CheckInvariants());
    index.Undo();
    EXPECT_NO_THROW(index.CheckInvariants());
    index.Undo();  // nothing left to take back
  }
  Finish();
  EXPECT_EQ(Leaves(), before);
  // Committed changes stay.
  cursor_->BeginWriteLock();
  {
    TTextWordIndex index(*cursor_);
    index.AddWords(kMemo, memo, n, id, "kept");
    index.Commit();
    index.Undo();
  }
  Finish();
  EXPECT_EQ(Leaves().size(), before.size() + 1);
}

}  // namespace
}  // namespace korvel::testing
