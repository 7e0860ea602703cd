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

  // From wildFrom on the pattern is only unescaped "%" (a run matches any
  // text, the empty one included). When "%" is the escape, none is a
  // wildcard run.
  std::size_t wildFrom = patternEnd;
  if (escape != '%') {
    while (wildFrom > 0 && pattern[wildFrom - 1] == '%') --wildFrom;
    // "\%" at the end is a literal "%": the run starts after it.
    if (escape != 0 && wildFrom > 0 && wildFrom < patternEnd && pattern[wildFrom - 1] == escape) {
      std::size_t escapes = 0;
      for (std::size_t i = wildFrom; i > 0 && pattern[i - 1] == escape; --i) ++escapes;
      if (escapes % 2 == 1) ++wildFrom;
    }
  }

  std::size_t v = 0;
  std::size_t p = 0;
  bool haveBack = false;
  std::size_t backValue = 0;
  std::size_t backPattern = 0;
  while (true) {
    if (p >= wildFrom && p < patternEnd) return true;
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
      if ((!literal && pc == '_') ||
          LocaleCompareChar(locale, static_cast<unsigned char>(pc),
                            static_cast<unsigned char>(value[v])) == 0) {
        ++p;
        ++v;
        matched = true;
      }
    } else if (v == valueEnd && p == patternEnd) {
      return true;
    } else if (v == valueEnd && pattern[p] == '%' && escape != '%') {
      // An empty run of the value left for a "%" still inside the pattern.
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
