#pragma once

// SQL LIKE matching: "%" matches any run of characters (empty included), "_"
// exactly one character, and an escape character makes the next pattern
// character literal. Characters compare under the locale (its case-sensitive
// collation ignoring non-spacing marks; bytes with locale 0).

#include <cstdint>
#include <string_view>

namespace korvel {

// True when value matches pattern. escape 0 means none; an escape as the
// last pattern character stands for itself. Both views are read up to their
// first zero byte. A run of "%" matches like one "%", so "ab" matches "ab%%".
[[nodiscard]] bool MatchLike(std::uint32_t locale, std::string_view value, std::string_view pattern,
                             char escape);

}  // namespace korvel
