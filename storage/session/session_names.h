#pragma once

// The text rules of session settings and directory lookups: blanks
// trimmed, the 255-character cut of short strings, a trailing separator on
// directory paths, and names and paths compared by the engine's one folding
// rule.

#include <algorithm>
#include <string>
#include <string_view>

#include "foundation/locale_collation.h"
#include "foundation/paths.h"

namespace korvel::session_names {

inline std::string_view TrimBlanks(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

// Trimmed, with a trailing "/" unless empty or already ending in a
// separator.
inline std::string WithTrailingSeparator(std::string_view path) {
  std::string result(TrimBlanks(path));
  if (!result.empty() && !IsPathSeparator(result.back())) result += '/';
  return result;
}

inline std::string ShortText(std::string_view text) {
  return std::string(text.substr(0, std::min<std::size_t>(text.size(), 255)));
}

inline bool SamePath(std::string_view a, std::string_view b) {
  return CompareNames(NormalizeSlashes(a), NormalizeSlashes(b)) == 0;
}

inline bool SameName(std::string_view a, std::string_view b) {
  return CompareNames(TrimBlanks(a), TrimBlanks(b)) == 0;
}

}  // namespace korvel::session_names
