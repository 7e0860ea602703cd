/*
 * Keeps a cursor's stop words and two character sets between loads and writes of the table's
 * parameters. Take, Set and Replace each empty the word list before refilling it and differ in the
 * marks they touch: Take none, Set both, Replace only the change. Params copies the words out in
 * list order, the order Holds compares in.
 */
#include "cursor/textparams/cursor_text_params.h"

#include <stdexcept>

namespace korvel {

// Adds to whatever the list holds, so both callers clear it first.
void TCursorTextParams::TakeWords(const TTextIndexParams& params) {
  for (const auto& word : params.StopWords) stopWords_.Add(word);
  spaceChars_ = params.SpaceChars;
  includeChars_ = params.IncludeChars;
}

void TCursorTextParams::Take(const TTextIndexParams& params, std::uint32_t localeId) {
  stopWords_.Clear();
  // The locale is set before any word is added, so the words are sorted under it.
  stopWords_.SetLocaleId(localeId);
  TakeWords(params);
}

void TCursorTextParams::Set(const TLocaleStringList* stopWords, const TTextCharSet& spaceChars,
                            const TTextCharSet& includeChars, std::uint32_t localeId) {
  stopWords_.Clear();
  stopWords_.SetLocaleId(localeId);
  if (stopWords != nullptr) {
    for (int i = 0; i < stopWords->Count(); ++i) {
      const std::string& word = (*stopWords)[i];
      if (word.empty()) continue;
      // A 300-character word is kept as its first 255, which keeps invariant 1.
      stopWords_.Add(word.substr(0, kMaxStopWordLength));
    }
  }
  spaceChars_ = spaceChars;
  includeChars_ = includeChars;
  changed_ = true;
  loaded_ = true;
}

void TCursorTextParams::Replace(const TTextIndexParams& params) {
  stopWords_.Clear();
  TakeWords(params);
  changed_ = true;
}

void TCursorTextParams::Clear() {
  stopWords_.Clear();
  spaceChars_.fill(0);
  includeChars_.fill(0);
  loaded_ = changed_ = false;
}

TTextIndexParams TCursorTextParams::Params() const {
  TTextIndexParams params;
  for (int i = 0; i < stopWords_.Count(); ++i) params.StopWords.push_back(stopWords_[i]);
  params.SpaceChars = spaceChars_;
  params.IncludeChars = includeChars_;
  return params;
}

bool TCursorTextParams::Holds(const TTextIndexParams& params) const {
  if (spaceChars_ != params.SpaceChars || includeChars_ != params.IncludeChars) return false;
  // Equal counts also keep the index into params.StopWords in range below.
  if (static_cast<std::size_t>(stopWords_.Count()) != params.StopWords.size()) return false;
  for (int i = 0; i < stopWords_.Count(); ++i) {
    // Compared by position: the same words in another order do not match.
    if (stopWords_[i] != params.StopWords[static_cast<std::size_t>(i)]) return false;
  }
  return true;
}

void TCursorTextParams::CheckInvariants() const {
  for (int i = 0; i < stopWords_.Count(); ++i)
    if (stopWords_[i].size() > kMaxStopWordLength)
      throw std::logic_error("TCursorTextParams: 1: a stop word is too long");
}

}  // namespace korvel
