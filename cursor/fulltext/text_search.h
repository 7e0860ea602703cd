#pragma once

// The answers of TEXTSEARCH and TEXTOCCURS over split words (the cursor
// splits the search text with wildcards and the column's text through the
// text hook and the table's parameters): every search word is found in the
// text / how often the search words occur in it. A search word ending in
// "*" matches every text word starting with the letters before it; a stop
// word is always found and counts nothing, and a prefix never finds one.

#include <cstdint>

#include "foundation/locale_collation.h"

namespace korvel {

bool TextWordsMatch(const TLocaleStringList& searchWords, const TLocaleStringList& textWords,
                    const TLocaleStringList& stopWords);
// The occurrences summed (each text word's count), at most INT32_MAX.
std::int32_t TextWordsOccur(const TLocaleStringList& searchWords,
                            const TLocaleStringList& textWords,
                            const TLocaleStringList& stopWords);

}  // namespace korvel
