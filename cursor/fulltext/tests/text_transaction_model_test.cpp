// Random appends, modifies and deletes of memos through the cursor's write
// path, in and out of transactions that are committed or rolled back, with
// word searches between the writes: every search (a TEXTSEARCH filter
// answered by the full-text index, inside the transaction too) must find
// exactly the records a plain loop over a map of the memos finds, the
// index must hold exactly the keys of the live records, and the table must
// verify clean after each phase.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "cursor/filters/filter_state.h"
#include "cursor/fulltext/tests/text_index_fixture.h"

namespace korvel::testing {
namespace {

using namespace text_fields;

// Words of one to three letters from a small alphabet, so that searches
// find many records and prefixes overlap; "the" and "of" are stop words.
const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = {"ab", "abc", "b", "ba", "bab", "ca",
                                                 "cab", "c", "acc", "the", "of"};
  return words;
}

std::string RandomMemo(std::mt19937& random) {
  std::string memo;
  const int count = static_cast<int>(random() % 7);
  for (int i = 0; i < count; ++i) {
    if (i > 0) memo += random() % 3 == 0 ? ", " : " ";
    std::string word = Vocabulary()[random() % Vocabulary().size()];
    if (random() % 4 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    memo += word;
  }
  return memo;
}

// The words of a memo as the reference sees them: split on anything that
// is not a letter, folded to lower case.
std::set<std::string> WordsOf(const std::string& memo) {
  std::set<std::string> out;
  std::string word;
  for (const char c : memo + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.insert(word);
      word.clear();
    }
  }
  return out;
}

class TextTransactionModelTest : public TextIndexFixture {
 protected:
  // Slot -> memo of the live records, as the writes so far left them.
  using TModel = std::map<std::int32_t, std::string>;

  std::int32_t Append(const std::string& memo) {
    TDataCursor& w = Scribe();
    std::vector<std::uint8_t> image(w.RecordSize(), 0);
    WriteMemo(w, image.data(), memo);
    try {
      w.AppendRecord(image.data(), true, false, false, false, true);
    } catch (...) {
      w.FreeAllBlobs(true);
      throw;
    }
    w.FreeAllBlobs(true);
    return w.CurrentPhysicalRecord();
  }

  void Change(std::int32_t n, const std::string& memo) {
    TDataCursor& w = Scribe();
    w.GotoPhysicalRecord(n);
    std::vector<std::uint8_t> row(w.RecordSize(), 0);
    // The lock read compares with the record as last read.
    ASSERT_EQ(w.GetCurRecord(row.data(), false), KORVEL_NONE);
    ASSERT_EQ(w.GetCurRecord(row.data(), true), KORVEL_NONE);
    ASSERT_EQ(w.CurrentPhysicalRecord(), n);
    WriteMemo(w, row.data(), memo);
    try {
      w.ModifyRecord(row.data(), true, false, true);
    } catch (...) {
      w.FreeAllBlobs(true);
      throw;
    }
    w.FreeAllBlobs(true);
  }

  void Remove(std::int32_t n) {
    TDataCursor& w = Scribe();
    w.GotoPhysicalRecord(n);
    std::vector<std::uint8_t> row(w.RecordSize(), 0);
    ASSERT_EQ(w.GetCurRecord(row.data(), false), KORVEL_NONE);
    ASSERT_EQ(w.GetCurRecord(row.data(), true), KORVEL_NONE);
    w.DeleteRecord(row.data(), false);
  }

  // The records the index finds for the search, through a filter of the
  // writing cursor (it must see its own words, also inside a transaction).
  std::set<std::int32_t> Found(const std::string& search) {
    TDataCursor& w = Scribe();
    TFilter* filter = w.AddFilter(nullptr, "TEXTSEARCH('" + search + "' IN Memo) = TRUE", false,
                                  false, false, false, nullptr, false, nullptr);
    w.ActivateFilter(filter);
    std::set<std::int32_t> found;
    w.VisibleBitmap().ForEachSetRecord([&](std::int32_t n) { found.insert(n); });
    EXPECT_EQ(w.FilteredCount(), static_cast<std::int32_t>(found.size())) << search;
    EXPECT_EQ(filter->OptimizeLevel, 2) << search;
    w.DropFilter(filter);
    return found;
  }

  // The plain loop: the live records holding every search word (a word
  // ending in "*" as a prefix of an indexed word; stop words hold always).
  static std::set<std::int32_t> Expected(const TModel& model, const std::string& search) {
    std::istringstream in(search);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::set<std::int32_t> out;
    for (const auto& [n, memo] : model) {
      const std::set<std::string> held = WordsOf(memo);
      bool all = true;
      for (const std::string& w : words) {
        if (w == "the" || w == "of") continue;
        if (w.back() == '*') {
          const std::string prefix = w.substr(0, w.size() - 1);
          bool any = false;
          for (const std::string& h : held)
            any = any || (h != "the" && h != "of" && h.compare(0, prefix.size(), prefix) == 0);
          all = all && any;
        } else {
          all = all && held.count(w) != 0;
        }
      }
      if (all) out.insert(n);
    }
    return out;
  }

  void ExpectSearches(const TModel& model, std::mt19937& random) {
    static const std::vector<std::string> fixed = {"ab", "b", "cab", "ab b", "a*", "ca*", "the ab"};
    for (const std::string& search : fixed) {
      SCOPED_TRACE("search [" + search + "]");
      EXPECT_EQ(Found(search), Expected(model, search));
    }
    const std::string word = Vocabulary()[random() % Vocabulary().size()];
    SCOPED_TRACE("search [" + word + "]");
    EXPECT_EQ(Found(word), Expected(model, word));
  }

  // The keys of slot 31 are exactly the words of the live memos.
  void ExpectKeys(const TModel& model) {
    std::set<std::pair<std::string, std::int32_t>> expected;
    for (const auto& [n, memo] : model) {
      for (const std::string& w : WordsOf(memo)) {
        if (w == "the" || w == "of") continue;
        std::string upper = w;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        expected.emplace(upper, n);
      }
    }
    std::set<std::pair<std::string, std::int32_t>> held;
    for (const auto& [field, word, id, n] : Words()) {
      EXPECT_EQ(field, kMemo);
      held.emplace(word, n);
    }
    EXPECT_EQ(held, expected);
  }

  void ExpectVerifiesClean() {
    scribe_->CloseCursor();
    scribe_.reset();
    cursor_->CloseCursor();
    cursor_.reset();
    auto checker = NewCursor("Notes");
    std::vector<std::string> lines;
    checker->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    if (!checker->VerifyRepairTable(true, false, false, false)) {
      std::string report;
      for (const std::string& line : lines) report += line + "\n";
      ADD_FAILURE() << report;
    }
    checker.reset();
    cursor_ = NewCursor("Notes");
    cursor_->OpenCursor();
  }
};

TEST_F(TextTransactionModelTest, SearchesFollowTheWritesCommitsAndRollbacks) {
  TModel model;
  for (const std::uint32_t seed : {11u, 2027u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int phase = 0; phase < 8; ++phase) {
      SCOPED_TRACE("phase " + std::to_string(phase));
      // Phases 0, 3, 6 outside a transaction; the others inside one, every
      // third of those rolled back.
      const bool inTransaction = phase % 3 != 0;
      const bool rollBack = inTransaction && random() % 3 == 0;
      TModel working = model;
      Scribe();
      if (inTransaction) directory_->StartTransaction(false);
      for (int step = 0; step < 25; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int action = static_cast<int>(random() % 10);
        if (working.empty() || action < 5) {
          const std::string memo = RandomMemo(random);
          working[Append(memo)] = memo;
        } else {
          auto it = working.begin();
          std::advance(it, static_cast<long>(random() % working.size()));
          if (action < 8) {
            const std::string memo = RandomMemo(random);
            Change(it->first, memo);
            it->second = memo;
          } else {
            Remove(it->first);
            working.erase(it);
          }
        }
        if (step % 5 == 4) ExpectSearches(working, random);
      }
      if (inTransaction) {
        if (rollBack) {
          directory_->RollbackTransaction(false);
        } else {
          directory_->CommitTransaction(false, true, false);
          model = working;
        }
      } else {
        model = working;
      }
      scribe_->RefreshIfChanged();
      ExpectSearches(model, random);
      ExpectKeys(model);
      ExpectVerifiesClean();
    }
  }
}

}  // namespace
}  // namespace korvel::testing
