// TEXTSEARCH and TEXTOCCURS over words already split: a search word ending
// in "*" matches every word of the text that starts with the letters before
// it; a stop word is always found and counts nothing.

#include "cursor/fulltext/text_search.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "storage/engine/engine_hooks.h"

namespace korvel {

namespace {

bool IsPrefixWord(const std::string& word) { return !word.empty() && word.back() == '*'; }

// Calls fn(index) for every word of `words` that starts with the prefix
// word's letters before its "*" and is not a stop word, in list order. Stop
// words of the text are never indexed, so a prefix must not find them here
// either: the full-text index answers the same question.
template <class Fn>
void ForEachPrefixMatch(const TLocaleStringList& words, const std::string& prefixWord,
                        const TLocaleStringList& stopWords, Fn&& fn) {
  const std::string prefix = prefixWord.substr(0, prefixWord.size() - 1);
  const int length = static_cast<int>(prefix.size());
  int index = 0;
  if (!words.FindPartial(prefix, index, length)) return;
  // The matches sit together in the sorted list; the search lands on one
  // of them, not necessarily the first.
  auto matches = [&](int i) {
    return length == 0 || LocaleCompareText(words.GetLocaleId(), words[i], prefix, true,
                                            static_cast<std::size_t>(length)) == 0;
  };
  int first = index;
  while (first > 0 && matches(first - 1)) --first;
  for (int i = first; i < words.Count() && matches(i); ++i) {
    int at = 0;
    if (!stopWords.Find(words[i], at)) fn(i);
  }
}

}  // namespace

bool TextWordsMatch(const TLocaleStringList& searchWords, const TLocaleStringList& textWords,
                    const TLocaleStringList& stopWords) {
  for (int i = 0; i < searchWords.Count(); ++i) {
    const std::string& word = searchWords[i];
    int index = 0;
    if (IsPrefixWord(word)) {
      bool found = false;
      ForEachPrefixMatch(textWords, word, stopWords, [&](int) { found = true; });
      if (!found) return false;
      continue;
    }
    if (stopWords.Find(word, index)) continue;
    if (!textWords.Find(word, index)) return false;
  }
  return true;
}

std::int32_t TextWordsOccur(const TLocaleStringList& searchWords,
                            const TLocaleStringList& textWords,
                            const TLocaleStringList& stopWords) {
  std::int64_t total = 0;
  for (int i = 0; i < searchWords.Count(); ++i) {
    const std::string& word = searchWords[i];
    int index = 0;
    if (IsPrefixWord(word)) {
      ForEachPrefixMatch(textWords, word, stopWords,
                         [&](int at) { total += TextWordNumber(textWords, at); });
      continue;
    }
    if (stopWords.Find(word, index)) continue;
    if (textWords.Find(word, index)) total += TextWordNumber(textWords, index);
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
}

}  // namespace korvel
