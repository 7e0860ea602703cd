// Random inserts, modifies and deletes of records with a string field and
// a memo in the full-text index, against a model of the keys every live
// record should have; from time to time the index is rebuilt from the
// records and must come out byte for byte the same.

#include <gtest/gtest.h>

#include <random>

#include "cursor/fulltext/tests/text_index_fixture.h"

namespace korvel::testing {
namespace {

using namespace text_fields;

// Drives the full-text index with seeded random writes while a map from record number to field
// texts and their expected index words is kept beside it. The text generator builds each text
// together with its word set, so the expectation never comes from the splitter under test. After
// each step the index's words are compared with the set derived from the map, and every fifteenth
// step the index is emptied, refilled from the stored records and compared leaf by leaf.
struct TToken {
  std::string Text;
  std::string Word;  // as indexed; empty for a stop word
};

const std::vector<TToken>& Vocabulary() {
  static const std::vector<TToken> tokens = [] {
    std::vector<TToken> t = {
        {"cat", "CAT"},     {"Cat", "CAT"},   {"CAT", "CAT"},         {"dog", "DOG"},
        {"Greenland", "GREENLAND"},           {"green", "GREEN"},     {"grey", "GREY"},
        {"red", "RED"},     {"Blue", "BLUE"}, {"don't", "DONT"},      {"x1", "X1"},
        {"42", "42"},       {"under_score", "UNDER_SCORE"},           {"the", ""},
        {"The", ""},        {"on", ""},       {"of", ""},             {"Which", ""},
    };
    return t;
  }();
  return tokens;
}

const std::vector<std::string> kSeparators = {" ", ", ", ". ", "-", "\n", "/", " + "};

struct TText {
  std::string Text;
  std::set<std::string> Words;
};

// A count of 0 gives an empty text with no words. Repeats collapse in the set, so "cat, Cat"
// expects the single word CAT.
TText RandomText(std::mt19937& random, int maxTokens, bool longWords) {
  TText out;
  const int count = std::uniform_int_distribution<int>(0, maxTokens)(random);
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.Text += kSeparators[random() % kSeparators.size()];
    // About one token in eight is a run of 55 to 75 letters, which falls on both sides of the
    // 60-character cut of indexed words. A 72-letter word is expected under its first 60 letters,
    // while a 57-letter one stays whole.
    if (longWords && random() % 8 == 0) {
      std::string word(std::uniform_int_distribution<int>(55, 75)(random), 'a');
      for (char& c : word) c = static_cast<char>('a' + random() % 3);
      out.Text += word;
      std::string upper = word.substr(0, 60);
      for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
      out.Words.insert(upper);
      continue;
    }
    const TToken& token = Vocabulary()[random() % Vocabulary().size()];
    out.Text += token.Text;
    if (!token.Word.empty()) out.Words.insert(token.Word);
  }
  return out;
}

struct TModelRecord {
  std::int32_t Id = 0;
  std::optional<TText> Name;
  TText Memo;
};

class TextIndexModelTest : public TextIndexFixture {
 protected:
  // A record without a name adds no kName entries, the same as one whose name holds only stop
  // words.
  std::set<TWordEntry> Expected() const {
    std::set<TWordEntry> out;
    for (const auto& [n, record] : model_) {
      if (record.Name)
        for (const std::string& w : record.Name->Words) out.emplace(kName, w, record.Id, n);
      for (const std::string& w : record.Memo.Words) out.emplace(kMemo, w, record.Id, n);
    }
    return out;
  }

  // Slot 31 emptied and filled again from the live records: the same
  // leaves, and every record verifies.
  void ExpectRebuildMatches() {
    // The leaves must be copied before the pages are freed, since they are what the refilled index
    // is measured against.
    const std::vector<TTextLeaf> written = Leaves();
    cursor_->BeginWriteLock();
    TCursorIndexKeys(*cursor_).FreeAllPages(kSlot);
    for (const auto& [n, record] : model_) {
      std::vector<std::uint8_t> image = ReadRecord(n);
      cursor_->IndexRecordWords(image.data());
    }
    Finish();
    // A failed assertion returns from this helper only, before the read lock is taken, so no lock
    // is left held.
    ASSERT_EQ(Leaves(), written);
    cursor_->BeginReadLock();
    for (const auto& [n, record] : model_) {
      std::vector<std::uint8_t> image = ReadRecord(n);
      EXPECT_TRUE(cursor_->VerifyRecordWords(image.data())) << "record " << n;
    }
    cursor_->EndReadLock();
  }

  std::map<std::int32_t, TModelRecord> model_;
};

TEST_F(TextIndexModelTest, RandomChangesKeepTheKeysOfTheRecords) {
  // The model and the table carry over between seeds, so the second run starts on the records the
  // first one left.
  for (const std::uint32_t seed : {7u, 1234u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int action = static_cast<int>(random() % 10);
      // Of ten draws, 0 to 3 insert, 4 to 7 modify and 8 or 9 delete. An empty model forces an
      // insert, because the other branch takes a modulus by its size.
      if (model_.empty() || action < 4) {
        TModelRecord record;
        if (random() % 5 != 0) record.Name = RandomText(random, 5, false);
        record.Memo = RandomText(random, 25, true);
        const std::int32_t n =
            Insert(record.Name ? std::optional<std::string>(record.Name->Text) : std::nullopt,
                   record.Memo.Text);
        record.Id = RecordIdOf(n);
        model_[n] = record;
      } else {
        auto it = model_.begin();
        std::advance(it, static_cast<long>(random() % model_.size()));
        const std::int32_t n = it->first;
        if (action < 8) {
          TModelRecord& record = it->second;
          // Taken before the model entry is edited in place through the reference below;
          // afterwards the old words could no longer be derived.
          const std::set<TWordEntry> before = Expected();
          std::optional<std::string> memo;
          // 0 redraws the name, 1 the memo, 2 both. A memo that is not redrawn is passed as
          // nullopt, and the model keeps its old words.
          const int what = static_cast<int>(random() % 3);
          if (what != 1) {
            record.Name = random() % 4 == 0 ? std::nullopt
                                            : std::optional<TText>(RandomText(random, 5, false));
          }
          if (what != 0) {
            record.Memo = RandomText(random, 25, true);
            memo = record.Memo.Text;
          }
          const bool changed = Modify(
              n, record.Name ? std::optional<std::string>(record.Name->Text) : std::nullopt, memo);
          // Modify must report a change only when the set of words differs: going from "cat dog"
          // to "Dog, CAT" rewrites the text but must return false.
          EXPECT_EQ(changed, before != Expected());
        } else {
          Delete(n);
          model_.erase(it);
        }
      }
      ASSERT_EQ(Words(), Expected());
      EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
      if (step % 15 == 14) ExpectRebuildMatches();
    }
    ExpectRebuildMatches();
  }
}

}  // namespace
}  // namespace korvel::testing
