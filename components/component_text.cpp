/*
 * Compares names byte by byte after a length check, and cuts text at kShortStringMax.
 */
#include "components/component_text.h"

#include <cctype>

#include "foundation/text.h"

namespace korvel {

bool SameComponentText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast keeps bytes above 127 non-negative, as tolower requires.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string ShortComponentText(std::string_view text) {
  return std::string(text.substr(0, kShortStringMax));
}

}  // namespace korvel
