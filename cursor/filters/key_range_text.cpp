// The records holding every search word in a full-text field, from the
// full-text index (slot 31): one key range per word.

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/tree_walk.h"
#include "cursor/core/data_cursor.h"
#include "cursor/filters/key_range.h"
#include "cursor/keys/range_keys.h"
#include "foundation/locale_collation.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Offsets of the full-text key (docs/formats: flag, field number, word).
constexpr std::size_t kWordOffset = 3;
constexpr std::size_t kWordBytes = 61;

// The records of the field's words that begin with `prefix` under a
// locale. The collation weighs whole words (accents and case only after all
// the letters, ignorable characters not at all), so a pair of filled keys
// does not reliably enclose exactly the words that the record-by-record
// search takes for a match. Every word of the field is looked at instead,
// and its start compared as that search compares it. Only index pages are
// read.
void MarkWordsWithPrefix(TDataCursor& cursor, const std::uint8_t* fieldKey,
                         const std::string& prefix, TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  const auto locale = static_cast<std::uint32_t>(cursor.GetTableLocale());
  TCursorPageStore store(cursor, static_cast<std::uint8_t>(kFullTextSlot));
  TTreeWalk walk(cursor.KeyLayout(), store);
  // The field's first key: the word bytes at their lowest.
  TTreeSeek seek = walk.SeekKeyUnranked(fieldKey, true);
  if (!seek.Position.Valid()) return;
  TTreePosition position = seek.Position;
  if (CompareIndexKeys(cursor.KeyLayout(), position.Key.data(), fieldKey, cursor.KeyLength()) < 0 &&
      !walk.NextEntry(position))
    return;
  do {
    if (std::memcmp(position.Key.data(), fieldKey, kWordOffset) != 0) break;
    const auto* word = reinterpret_cast<const char*>(position.Key.data() + kWordOffset);
    const std::string_view text(word, strnlen(word, kWordBytes));
    if (text.size() >= prefix.size() &&
        (prefix.empty() ||
         LocaleCompareText(locale, text, prefix, true, prefix.size()) == 0) &&
        position.Record >= 1 && position.Record <= bitmap.Size())
      bitmap.SetBit(position.Record);
  } while (walk.NextEntry(position));
}

}  // namespace

void TFilterKeyRanges::TextSearchBitmap(TRecordsBitmap& bitmap, std::int16_t fieldNumber,
                                        std::string_view searchText) {
  if (bitmap.Size() == 0) bitmap.SetSize(cursor_.GetPhysicalRecordCount());
  bitmap.ClearAll();
  if (cursor_.GetIndexDef(kFullTextSlot).IsEmpty())
    cursor_.RaiseTableError(KORVEL_SEARCHCOLREQD, "full-text index");
  if (fieldNumber <= 0 || fieldNumber > cursor_.GetTableFieldCount())
    cursor_.RaiseTableError(KORVEL_INVALIDFIELDNAME, "TEXTSEARCH");

  TLocaleStringList words;
  cursor_.Engine().SplitTextWords(
      cursor_.GetTableName(), cursor_.TableFieldDefByNumber(fieldNumber).Name, true, false,
      cursor_.GetTextIndexIncludeChars(), cursor_.GetTextIndexSpaceChars(), words, searchText);
  const TLocaleStringList& stopWords = cursor_.GetTextIndexStopWords();
  const auto locale = static_cast<std::uint32_t>(cursor_.GetTableLocale());

  TIndexSelectionGuard guard(cursor_);
  cursor_.SelectIndexForKeys(static_cast<std::uint8_t>(kFullTextSlot));
  const TRangeKeys fill(cursor_.KeyLayout());
  TRecordsBitmap part;
  bool first = true;
  for (int i = 0; i < words.Count(); ++i) {
    std::string word = words[i];
    int at = 0;
    if (stopWords.Find(word, at)) continue;
    // A trailing "*" keeps only the characters before it.
    const bool prefix = !word.empty() && word.back() == '*';
    if (prefix) word.pop_back();
    LocaleUpperCase(locale, word);
    if (word.size() > kWordBytes) word.resize(kWordBytes);
    std::array<std::uint8_t, kKeyBufferSize> low{};
    low[0] = 1;
    low[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(fieldNumber) >> 8);
    low[2] = static_cast<std::uint8_t>(fieldNumber & 0xFF);
    std::memcpy(low.data() + kWordOffset, word.data(), word.size());
    auto high = low;
    const auto kept = static_cast<std::uint32_t>(1 + (prefix ? word.size() : kWordBytes));
    fill.FillLowFrom(std::span<std::uint8_t>(low), kept);
    fill.FillHighFrom(std::span<std::uint8_t>(high), kept);
    part.SetSize(bitmap.Size());
    if (prefix && locale != 0) {
      fill.FillLowFrom(std::span<std::uint8_t>(low), 1);
      MarkWordsWithPrefix(cursor_, low.data(), word, part);
    } else {
      MarkKeyRangeInBitmap(low.data(), high.data(), part);
    }
    if (first) {
      bitmap.Assign(part);
      first = false;
    } else {
      bitmap.IntersectWith(part);
    }
  }
}

}  // namespace korvel
