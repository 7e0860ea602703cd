#pragma once

// Small text rules of the component layer: names compared ignoring ASCII
// letter case, and texts cut to the engine's short-string limit.

#include <string>
#include <string_view>

namespace korvel {

bool SameComponentText(std::string_view a, std::string_view b);
// At most 255 characters.
std::string ShortComponentText(std::string_view text);

}  // namespace korvel
