// LIKE matching with one backtrack point: the most recent "%" is enough,
// since a later "%" can absorb whatever an earlier one would have. Engine
// text is single-byte, so a character is one byte.

#include "expressions/like_match.h"

#include <cstddef>
#include <cstring>

#include "foundation/locale_collation.h"

namespace korvel {
namespace {

std::string_view UpToZero(std::string_view text) {
  const void* zero = std::memchr(text.data(), 0, text.size());
  if (zero == nullptr) return text;
  return text.substr(0, static_cast<std::size_t>(static_cast<const char*>(zero) - text.data()));
}

}  // namespace

bool MatchLike(std::uint32_t locale, std::string_view value, std::string_view pattern,
               char escape) {
  value = UpToZero(value);
  pattern = UpToZero(pattern);
  const std::size_t valueEnd = value.size();
  const std::size_t patternEnd = pattern.size();

  std::size_t v = 0;
  std::size_t p = 0;
  bool haveBack = false;
  std::size_t backValue = 0;
  std::size_t backPattern = 0;
  while (true) {
    bool matched = false;
    if (v < valueEnd && p < patternEnd) {
      char pc = pattern[p];
      bool literal = false;
      if (escape != 0 && pc == escape) {
        literal = true;
        // An escape as the last character stands for itself.
        if (p + 1 < patternEnd) pc = pattern[++p];
      }
      if (!literal && pc == '%') {
        haveBack = true;
        backValue = v;
        backPattern = p;
        ++p;
        continue;
      }
      // Locale 0 compares bytes: no call needed for it.
      if ((!literal && pc == '_') || (locale == 0 && pc == value[v]) ||
          (locale != 0 && LocaleCompareChar(locale, static_cast<unsigned char>(pc),
                                            static_cast<unsigned char>(value[v])) == 0)) {
        ++p;
        ++v;
        matched = true;
      }
    } else if (v == valueEnd && p == patternEnd) {
      return true;
    } else if (v == valueEnd && pattern[p] == '%' && escape != '%') {
      // The value is used up: a "%" still matches the empty run, so a
      // trailing run of them ("ab" LIKE "ab%%") holds.
      haveBack = true;
      backValue = v;
      backPattern = p;
      ++p;
      continue;
    }
    if (matched) continue;
    if (!haveBack || backValue >= valueEnd) return false;
    p = backPattern;
    v = backValue + 1;
    haveBack = false;
  }
}

}  // namespace korvel
