#pragma once

// Plan text is read in 80-column windows: a line is wrapped after its last
// blank, comma or hyphen that keeps it within the width (CR LF inserted
// there); a line with no such place is cut at the width. Breaks already in
// the text (CR, LF) start a new line.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::size_t kPlanLineWidth = 80;

std::string WrapPlanText(std::string_view text, std::size_t width = kPlanLineWidth);

}  // namespace korvel
