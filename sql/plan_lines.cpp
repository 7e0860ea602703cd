// Word wrapping of plan text.

#include "sql/plan_lines.h"

namespace korvel {

std::string WrapPlanText(std::string_view text, std::size_t width) {
  if (width == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / width * 2 + 2);
  std::size_t lineStart = 0;
  std::size_t lastBreak = std::string::npos;  // a wrap may go here (after a break character)
  for (const char c : text) {
    out.push_back(c);
    if (c == '\r' || c == '\n') {
      lineStart = out.size();
      lastBreak = std::string::npos;
      continue;
    }
    if (out.size() - lineStart > width) {
      // The line just grew past the width: wrap at the last break place,
      // or cut before the character that did not fit.
      const std::size_t at =
          lastBreak != std::string::npos && lastBreak > lineStart ? lastBreak : out.size() - 1;
      out.insert(at, "\r\n");
      lineStart = at + 2;
      lastBreak = std::string::npos;
    }
    if (c == ' ' || c == ',' || c == '-') lastBreak = out.size();
  }
  return out;
}

}  // namespace korvel
