#pragma once

// TCursorTextParams: the full-text parameters a cursor works with. It owns
// the stop words (a locale-sorted list), the space and include character
// sets, whether they were loaded from the table (or set, which counts as
// loaded) and whether they changed since, so that they are written back.
// Reading and writing the table's parameter chain is the cursor's
// (core/text_index_params.cpp); this unit keeps what was read or set.
//
// Invariants (CheckInvariants):
//  1. No stop word is longer than kMaxStopWordLength characters.

#include <cstddef>
#include <cstdint>

#include "cursor/core/text_params_chain.h"
#include "foundation/locale_collation.h"
#include "storage/engine/engine_hooks.h"

namespace korvel {

// Longest stop word of the full-text parameters.
inline constexpr std::size_t kMaxStopWordLength = 255;

class TCursorTextParams {
 public:
  const TLocaleStringList& StopWords() const { return stopWords_; }
  const TTextCharSet& SpaceChars() const { return spaceChars_; }
  const TTextCharSet& IncludeChars() const { return includeChars_; }
  bool Loaded() const { return loaded_; }
  bool Changed() const { return changed_; }

  // The parameters as the table's chain holds them, sorted under the
  // locale; neither loaded nor changed is touched.
  void Take(const TTextIndexParams& params, std::uint32_t localeId);
  // The parameters a user set (null stop words: none; empty words left
  // out, long ones cut): changed, and loaded, so that no load replaces
  // them.
  void Set(const TLocaleStringList* stopWords, const TTextCharSet& spaceChars,
           const TTextCharSet& includeChars, std::uint32_t localeId);
  // The parameters of a table being made or emptied: to be written.
  void Replace(const TTextIndexParams& params);
  void MarkLoaded() { loaded_ = true; }
  void MarkChanged() { changed_ = true; }
  void MarkWritten() { changed_ = false; }
  // A new open: neither loaded nor changed, the values kept until a load.
  void Forget() { loaded_ = changed_ = false; }
  // Nothing held (closed).
  void Clear();
  // A copy for the chain or for a table copy.
  TTextIndexParams Params() const;
  // Whether the held parameters are these (what Params would give),
  // without a copy.
  bool Holds(const TTextIndexParams& params) const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  void TakeWords(const TTextIndexParams& params);

  TLocaleStringList stopWords_;
  TTextCharSet spaceChars_{};
  TTextCharSet includeChars_{};
  bool loaded_ = false;
  bool changed_ = false;
};

}  // namespace korvel
