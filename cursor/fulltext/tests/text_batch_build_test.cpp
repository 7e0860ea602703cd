// The same rows written into the full-text index two ways must leave the
// same index: appended one at a time outside a transaction (each key goes
// into the tree at once), and appended inside one transaction (the keys
// wait in the cursor's batch and go in sorted: built bottom-up into an
// empty index, inserted into a filled one). Random rows with the edge cases
// that matter: empty memos and names, repeated words in one memo and across
// records, words in other case, stop words, words at and beyond the key's
// word length (cut to the same key), deletes inside the transaction (they
// read the index and so put the batch in mid-way), appends taken back by a
// failing trigger (their words leave the batch or the tree), and a
// transaction that began on a filled index. Both ways must hold exactly the
// keys of a model of words -> records, link each key to the record holding
// its RecordID, answer every search as the model does, keep the batch's
// invariants after every write and verify clean.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/filters/filter_state.h"
#include "cursor/fulltext/pending_words.h"
#include "cursor/fulltext/tests/text_index_fixture.h"
#include "storage/engine/data_engine.h"

namespace korvel::testing {
namespace {

using namespace text_fields;

// Words the engine keeps of a longer one.
constexpr std::size_t kWordLimit = 60;

const std::vector<std::string>& BuildVocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out = {"ab", "abc", "b", "ba", "bab", "ca", "cab", "c", "acc",
                                    "dove", "the", "of", "zebra", "quill", "ab", "qux"};
    out.push_back(std::string(kWordLimit - 1, 'm'));
    out.push_back(std::string(kWordLimit, 'n'));
    // Two words beyond the limit that share their first 60 letters: one key.
    out.push_back(std::string(kWordLimit, 'p') + "a");
    out.push_back(std::string(kWordLimit, 'p') + "bcd");
    return out;
  }();
  return words;
}

// Names (a string field of 100) take only the short words, so that none is
// cut by the field's size.
std::string RandomText(std::mt19937& random, int most, bool shortWords) {
  std::string text;
  const int count = static_cast<int>(random() % static_cast<std::uint32_t>(most + 1));
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += random() % 3 == 0 ? ", " : " ";
    std::string word;
    do {
      word = BuildVocabulary()[random() % BuildVocabulary().size()];
    } while (shortWords && word.size() > 5);
    if (random() % 4 == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    text += word;
    // A word said twice in one text gets one key.
    if (random() % 6 == 0) text += " " + word;
  }
  return text;
}

// The keys' words of a text: runs of letters, cut to the limit, upper-cased.
std::set<std::string> KeyWordsOf(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
      if (word.size() < kWordLimit)
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.insert(word);
      word.clear();
    }
  }
  return out;
}

// One step of the script both builds follow.
struct TStep {
  enum Kind { kAppend, kDelete, kFailedAppend } Action = kAppend;
  std::optional<std::string> Name;
  std::string Memo;
  std::size_t Victim = 0;  // kDelete: picks among the live records
};

struct TBuildCase {
  const char* Name;
  std::uint32_t Seed;
  int Steps;
  int AppendsBefore;  // appended outside the transaction first
  int DeleteEvery;    // 0: no deletes
  int FailEvery;      // 0: no failed appends
};

std::ostream& operator<<(std::ostream& out, const TBuildCase& c) { return out << c.Name; }

std::vector<TStep> Script(const TBuildCase& c) {
  std::mt19937 random(c.Seed);
  std::vector<TStep> steps;
  for (int i = 0; i < c.Steps; ++i) {
    TStep step;
    if (c.DeleteEvery > 0 && i % c.DeleteEvery == c.DeleteEvery - 1) {
      step.Action = TStep::kDelete;
      step.Victim = random();
    } else {
      if (c.FailEvery > 0 && i % c.FailEvery == c.FailEvery - 1) step.Action = TStep::kFailedAppend;
      if (random() % 5 != 0) step.Name = RandomText(random, 3, true);
      // One memo in six is empty.
      if (random() % 6 != 0) step.Memo = RandomText(random, 12, false);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

class TextBatchBuildTest : public TextIndexFixture,
                           public ::testing::WithParamInterface<TBuildCase> {
 protected:
  // RecordID -> (name, memo) of the live records.
  using TModel = std::map<std::int32_t, std::pair<std::optional<std::string>, std::string>>;

  // What one build left: the slot-31 keys in index order (their links are
  // checked apart: a transaction may give a record another slot) and the
  // records each search finds.
  struct TResult {
    std::vector<std::vector<std::uint8_t>> Keys;
    std::map<std::string, std::set<std::int32_t>> Found;  // by RecordID
    bool operator==(const TResult&) const = default;
  };

  void Run(const std::vector<TStep>& steps, bool inTransaction, int appendsBefore,
           TModel& model) {
    bool failNext = false;
    engine_.SetTriggerHandler([&failNext](const TTriggerCall& call) {
      if (call.Kind == TTriggerKind::tkAfterInsert && failNext) throw std::runtime_error("refused");
    });
    std::vector<std::int32_t> live;  // physical records, in append order
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      if (inTransaction && static_cast<int>(i) == appendsBefore) directory_->StartTransaction(false);
      const TStep& step = steps[i];
      if (step.Action == TStep::kDelete) {
        if (live.empty()) continue;
        const std::size_t at = step.Victim % live.size();
        const std::int32_t id = RecordIdOf(live[at]);
        Delete(live[at]);
        model.erase(id);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (step.Action == TStep::kFailedAppend) {
        failNext = true;
        EXPECT_THROW(Insert(step.Name, step.Memo), std::runtime_error);
        failNext = false;
      } else {
        const std::int32_t n = Insert(step.Name, step.Memo);
        live.push_back(n);
        model[RecordIdOf(n)] = {step.Name, step.Memo};
      }
      if (TPendingWords* batch = Scribe().WordBatch()) batch->CheckInvariants();
    }
    if (inTransaction) directory_->CommitTransaction(false, true, false);
    engine_.SetTriggerHandler({});
  }

  // The model's keys: (field, word, RecordID) of every word not a stop word.
  std::set<std::tuple<std::int16_t, std::string, std::int32_t>> ModelKeys(const TModel& model) {
    const TLocaleStringList& stops = cursor_->GetTextIndexStopWords();
    std::set<std::tuple<std::int16_t, std::string, std::int32_t>> out;
    for (const auto& [id, row] : model) {
      // A lambda may not capture a structured binding before Clang 16.
      const auto recordId = id;
      const auto add = [&](std::int16_t field, const std::string& text) {
        for (const std::string& w : KeyWordsOf(text)) {
          int at = 0;
          if (!stops.Find(w, at)) out.emplace(field, w, recordId);
        }
      };
      if (row.first) add(kName, *row.first);
      add(kMemo, row.second);
    }
    return out;
  }

  // The records (RecordIDs) a search finds through the index.
  std::set<std::int32_t> Found(const std::string& word) {
    TFilter* filter = cursor_->AddFilter(nullptr, "TEXTSEARCH('" + word + "' IN Memo) = TRUE",
                                         false, false, false, false, nullptr, false, nullptr);
    cursor_->ActivateFilter(filter);
    EXPECT_EQ(filter->OptimizeLevel, 2) << word;
    std::set<std::int32_t> found;
    std::vector<std::int32_t> numbers;
    cursor_->VisibleBitmap().ForEachSetRecord([&](std::int32_t n) { numbers.push_back(n); });
    cursor_->DropFilter(filter);
    for (const std::int32_t n : numbers) found.insert(RecordIdOf(n));
    return found;
  }

  TResult Check(const TModel& model) {
    cursor_->RefreshIfChanged();
    TResult result;
    std::set<std::tuple<std::int16_t, std::string, std::int32_t>> held;
    for (const auto& [key, n] : Leaves()) {
      result.Keys.push_back(key);
      const TTextWordKeyParts parts = DecodeTextWordKey(key.data());
      held.emplace(parts.FieldNumber, parts.Word, parts.RecordID);
      EXPECT_EQ(RecordIdOf(n), parts.RecordID) << parts.Word;
    }
    EXPECT_EQ(held, ModelKeys(model));
    std::set<std::string> searches;
    for (const std::string& w : BuildVocabulary()) {
      int at = 0;
      if (!cursor_->GetTextIndexStopWords().Find(*KeyWordsOf(w).begin(), at))
        searches.insert(w.substr(0, kWordLimit));
    }
    for (const std::string& search : searches) {
      std::set<std::int32_t> expected;
      const std::string upper = *KeyWordsOf(search).begin();
      for (const auto& [id, row] : model) {
        if (KeyWordsOf(row.second).count(upper) != 0) expected.insert(id);
      }
      result.Found[search] = Found(search);
      EXPECT_EQ(result.Found[search], expected) << search;
    }
    return result;
  }

  void ExpectVerifiesClean() {
    scribe_.reset();
    cursor_->CloseCursor();
    cursor_.reset();
    auto checker = NewCursor("Notes");
    EXPECT_TRUE(checker->VerifyRepairTable(true, false, false, false));
    checker.reset();
    cursor_ = NewCursor("Notes");
    cursor_->OpenCursor();
  }

  void Remake() {
    scribe_.reset();
    cursor_->CloseCursor();
    cursor_.reset();
    directory_->DeleteTable("Notes");
    MakeTable();
  }
};

TEST_P(TextBatchBuildTest, BatchedBuildEqualsOneKeyAtATime) {
  const TBuildCase& c = GetParam();
  const std::vector<TStep> steps = Script(c);
  TModel oneByOne;
  Run(steps, false, c.AppendsBefore, oneByOne);
  const TResult single = Check(oneByOne);
  ExpectVerifiesClean();

  Remake();
  TModel batched;
  Run(steps, true, c.AppendsBefore, batched);
  EXPECT_EQ(batched, oneByOne);
  const TResult built = Check(batched);
  EXPECT_EQ(built.Keys, single.Keys);
  EXPECT_EQ(built.Found, single.Found);
  ExpectVerifiesClean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextBatchBuildTest,
    ::testing::Values(TBuildCase{"IntoAnEmptyIndex", 7, 400, 0, 0, 0},
                      TBuildCase{"DeletesInside", 31, 300, 0, 9, 0},
                      TBuildCase{"FailedAppendsInside", 77, 300, 0, 0, 11},
                      TBuildCase{"IntoAFilledIndex", 2027, 300, 60, 13, 17},
                      TBuildCase{"AFewRows", 5, 12, 0, 0, 0}),
    [](const ::testing::TestParamInfo<TBuildCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace korvel::testing
