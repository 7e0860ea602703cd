// IsPrefixPattern: whether a pattern can be replaced by a comparison of a
// literal prefix. It reads the pattern exactly as the matcher of
// foundation/wildcards.h does, so the prefix comparison and the matcher agree
// on every text.

#include <string>

#include "expressions/operators.h"

namespace korvel {

bool IsPrefixPattern(std::string_view pattern, char wildcard, char escape, std::string* prefix) {
  const bool sqlStyle = wildcard == '%';
  const bool hasEscape = escape != '\0';
  const std::size_t m = pattern.size();
  std::string literal;
  std::size_t j = 0;
  // The literal part: ordinary characters and escaped pairs.
  while (j < m) {
    const char c = pattern[j];
    if (j + 1 == m && c == wildcard) break;  // a last wildcard is never escaped away
    if (hasEscape && c == escape && m - j >= 2) {
      literal.push_back(pattern[j + 1]);
      j += 2;
      continue;
    }
    if (c == wildcard) break;
    if (sqlStyle && c == '_') return false;  // one character of any kind
    literal.push_back(c);
    ++j;
  }
  if (j == m) return false;  // no wildcard: an equality, not a prefix
  // The rest must be wildcards only, none of them read as an escape.
  for (; j < m; ++j) {
    if (pattern[j] != wildcard) return false;
    if (hasEscape && pattern[j] == escape && m - j >= 2) return false;
  }
  if (prefix != nullptr) *prefix = std::move(literal);
  return true;
}

}  // namespace korvel
