// Full-text word sets against a word model: random records of words from a
// small vocabulary (stop words among them), random searches with prefixes
// and stop words; a record is found when it holds every usable word.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cursor/filters/tests/key_range_fixture.h"
#include "foundation/locale_collation.h"

namespace korvel::testing {
namespace {

// Holds case variants, words that begin other words, and stop words. The test draws with Pick(11),
// so that number must follow the length of this list.
const std::vector<std::string> kVocabulary = {"fox", "Fox", "foxes", "hen", "HENS", "red",
                                              "reed", "the", "and", "zebra", "f"};
// Kept in upper case because IsStop raises the word before looking it up here.
const std::vector<std::string> kStopWords = {"THE", "AND", "A", "OF"};

std::string Upper(std::string s) {
  LocaleUpperCase(0, s);
  return s;
}

// The test builds a table and searches from one seed, then compares TextSearchBitmap with
// Expected, which splits each row's text and matches the words itself without touching the index.
class KeyRangeTextTest : public KeyRangeFixture, public ::testing::TestWithParam<int> {
 protected:
  std::mt19937 rng_{static_cast<std::uint32_t>(GetParam())};
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  bool IsStop(const std::string& word) const {
    return std::find(kStopWords.begin(), kStopWords.end(), Upper(word)) != kStopWords.end();
  }

  // The records holding every usable search word; none without one.
  std::set<std::int32_t> Expected(const std::vector<std::string>& search) const {
    std::vector<std::string> usable;
    for (const std::string& w : search) {
      // The star is still attached here, so "the*" is not a stop word. It stays usable yet finds
      // nothing, as THE is dropped from the record's words below.
      if (!IsStop(w)) usable.push_back(w);
    }
    std::set<std::int32_t> out;
    // Without this return, all_of over an empty list would be true and every record would match.
    if (usable.empty()) return out;
    for (const auto& [n, row] : rows_) {
      std::vector<std::string> words;
      std::string word;
      // The added space ends the last word, which would otherwise never be stored.
      for (char ch : row.Words + " ") {
        if (ch == ' ') {
          // Stop words are never indexed: no prefix finds them.
          if (!word.empty() && !IsStop(word)) words.push_back(Upper(word));
          word.clear();
        } else {
          word += ch;
        }
      }
      const bool all = std::all_of(usable.begin(), usable.end(), [&](const std::string& w) {
        const bool prefix = w.back() == '*';
        const std::string stem = Upper(prefix ? w.substr(0, w.size() - 1) : w);
        return std::any_of(words.begin(), words.end(), [&](const std::string& have) {
          // A lone "*" has an empty stem, which matches any word, so it finds each record with at
          // least one word that is not a stop word. "fox*" finds FOXES, but "foxes*" does not find
          // FOX.
          return prefix ? have.compare(0, stem.size(), stem) == 0 : have == stem;
        });
      });
      if (all) out.insert(n);
    }
    return out;
  }
};

TEST_P(KeyRangeTextTest, WordSetsEqualTheWordModel) {
  Create({});
  TLocaleStringList stops;
  for (const std::string& w : kStopWords) stops.Add(w);
  // Set before the first record is added, so all words are indexed under this list. The space and
  // include characters are passed back unchanged.
  cursor_->SetTextIndexParams(&stops, cursor_->GetTextIndexSpaceChars(),
                              cursor_->GetTextIndexIncludeChars());
  const int rows = 40 + Pick(60);
  for (int i = 0; i < rows; ++i) {
    TKeyRow row;
    const int count = Pick(5);
    for (int k = 0; k < count; ++k) row.Words += (k ? " " : "") + kVocabulary[Pick(11)];
    const std::int32_t n = Add(row);
    if (Pick(5) == 0) Remove(n);
  }
  const std::uint8_t slot = cursor_->IndexSlot();
  for (int round = 0; round < 80; ++round) {
    std::vector<std::string> search;
    const int count = Pick(4);
    for (int k = 0; k < count; ++k) {
      std::string w = kVocabulary[Pick(11)];
      const int cut = Pick(4);
      // Keeps at least one letter: "fox" becomes "f*", "fo*" or "fox*".
      if (cut == 0) w = w.substr(0, 1 + Pick(static_cast<int>(w.size()))) + "*";
      if (cut == 1 && Pick(4) == 0) w = "*";
      search.push_back(w);
    }
    std::string text;
    // Words are joined by a space or by a comma and space, and both must separate them alike.
    for (const std::string& w : search) text += (text.empty() ? "" : (Pick(2) ? " " : ", ")) + w;
    TRecordsBitmap bitmap;
    bitmap.SetSize(cursor_->GetPhysicalRecordCount());
    // All bits start set, so a search without words must actively clear them to give the empty
    // set.
    bitmap.SetAll();
    cursor_->TextSearchBitmap(bitmap, key_fields::kWords, text);
    EXPECT_EQ(SetOf(bitmap), Expected(search)) << '"' << text << '"';
    // The search must leave the cursor's current index as it was.
    EXPECT_EQ(cursor_->IndexSlot(), slot);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeyRangeTextTest, ::testing::Range(1, 7));

}  // namespace
}  // namespace korvel::testing
