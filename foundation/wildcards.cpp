#include "foundation/wildcards.h"

#include <array>
#include <utility>
#include <vector>

#include "foundation/locale_collation.h"
#include "platform/locale_table.h"

namespace korvel {

namespace {

// Case-insensitive character equality of the default locale: the same
// upper-case form.
const std::array<unsigned char, 256>& DefaultUpperTable() {
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = LocaleUpperChar(kDefaultLocaleId, static_cast<unsigned char>(c));
    }
    return t;
  }();
  return table;
}

}  // namespace

bool MatchesPattern(std::string_view text, std::string_view pattern, TPatternStyle style,
                    bool caseSensitive, std::string_view escape) {
  const char run = style == psSql ? '%' : '*';
  const bool hasEscape = !escape.empty();
  const char escapeChar = hasEscape ? escape.front() : '\0';
  const auto& upper = DefaultUpperTable();
  auto same = [&](char p, char t) {
    if (caseSensitive) return p == t;
    return upper[static_cast<unsigned char>(p)] == upper[static_cast<unsigned char>(t)];
  };

  const std::size_t n = text.size();
  const std::size_t m = pattern.size();
  // next[j] holds the match of text[i+1..] against pattern[j..], cur[j] that
  // of text[i..]; rows are filled from the end of the text backwards.
  std::vector<unsigned char> next(m + 1, 0);
  std::vector<unsigned char> cur(m + 1, 0);
  for (std::size_t i = n + 1; i-- > 0;) {
    for (std::size_t j = m + 1; j-- > 0;) {
      bool match;
      if (j + 1 == m && pattern[j] == run) {
        match = true;  // the pattern is exactly the run wildcard
      } else if (i == n) {
        match = j == m;  // an empty text matches only an empty pattern
      } else if (j == m) {
        match = false;
      } else if (hasEscape && pattern[j] == escapeChar && m - j >= 2) {
        match = same(pattern[j + 1], text[i]) && next[j + 2];
      } else if (pattern[j] == run) {
        match = cur[j + 1] || next[j];
      } else if (style == psSql && pattern[j] == '_') {
        match = next[j + 1];
      } else {
        match = same(pattern[j], text[i]) && next[j + 1];
      }
      cur[j] = match ? 1 : 0;
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

}  // namespace korvel
