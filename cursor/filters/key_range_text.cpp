// The records holding every search word in a full-text field, from the
// full-text index (slot 31): one key range per word.

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/key_range.h"
#include "cursor/keys/range_keys.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Offsets of the full-text key (docs/formats: flag, field number, word).
constexpr std::size_t kWordOffset = 3;
constexpr std::size_t kWordBytes = 61;

}  // namespace

void TDataCursor::TextSearchBitmap(TRecordsBitmap& bitmap, std::int16_t fieldNumber,
                                   std::string_view searchText) {
  if (bitmap.Size() == 0) bitmap.SetSize(GetPhysicalRecordCount());
  bitmap.ClearAll();
  if (GetIndexDef(kFullTextSlot).IsEmpty())
    RaiseTableError(KORVEL_SEARCHCOLREQD, "full-text index");
  if (fieldNumber <= 0 || fieldNumber > GetTableFieldCount())
    RaiseTableError(KORVEL_INVALIDFIELDNAME, "TEXTSEARCH");

  TLocaleStringList words;
  Engine().SplitTextWords(GetTableName(), TableFieldDefByNumber(fieldNumber).Name, true, false,
                          GetTextIndexIncludeChars(), GetTextIndexSpaceChars(), words,
                          searchText);
  const TLocaleStringList& stopWords = GetTextIndexStopWords();
  const auto locale = static_cast<std::uint32_t>(GetTableLocale());

  TIndexSelectionGuard guard(*this);
  SelectIndexForKeys(static_cast<std::uint8_t>(kFullTextSlot));
  const TRangeKeys fill(keyLayout_);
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
    MarkKeyRangeInBitmap(low.data(), high.data(), part);
    if (first) {
      bitmap.Assign(part);
      first = false;
    } else {
      bitmap.IntersectWith(part);
    }
  }
}

}  // namespace korvel
