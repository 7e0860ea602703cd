#pragma once

// The wildcard matcher of the engine's and the server's name and address
// filters.

#include <cstdint>
#include <string_view>

namespace korvel {

// Plain: '*' matches any run of characters ('?' and '_' are ordinary).
// SQL: '%' matches any run and '_' exactly one character.
enum TPatternStyle : std::uint8_t { psPlain = 0, psSql = 1 };

// True when the text matches the pattern. The escape is a short string whose
// first character, when it stands in the pattern before another character,
// makes that character literal; an empty escape means none. Characters
// compare under the engine's default locale, case-sensitive or not as asked.
//
// The result is that of the recursive rules (a pattern that is exactly the
// run wildcard matches anything; an empty text matches only an empty
// pattern; escape; run wildcard: the rest of the pattern here or one text
// character further; '_'; equal characters), computed over text x pattern
// positions in O(length(text) * length(pattern)) time, so no pattern can
// make it backtrack exponentially.
bool MatchesPattern(std::string_view text, std::string_view pattern, TPatternStyle style,
                    bool caseSensitive, std::string_view escape);

}  // namespace korvel
