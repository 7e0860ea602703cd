// Text helpers of the string functions; see text_functions.h.

#include "expressions/text_functions.h"

#include <limits>

namespace korvel {

std::string TrimLeftChar(std::string_view text, char c) {
  if (c == 0) return std::string(text);
  // When the whole text is made of c, start ends at text.size(), which substr accepts and answers
  // with an empty view.
  std::size_t start = 0;
  while (start < text.size() && text[start] == c) ++start;
  return std::string(text.substr(start));
}

std::string TrimRightChar(std::string_view text, char c) {
  if (c == 0) return std::string(text);
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == c) --end;
  return std::string(text.substr(0, end));
}

std::string TrimChar(std::string_view text, char c) {
  // The string from TrimLeftChar lives until the end of this statement, so the view of it stays
  // valid while the result is copied.
  return TrimRightChar(TrimLeftChar(text, c), c);
}

std::string CopyFirstChars(std::string_view text, std::int64_t n) {
  if (n <= 0) return {};
  // n is above 0 here, so the unsigned comparison is exact; it comes first because the cast to
  // std::size_t could cut a large n.
  if (static_cast<std::uint64_t>(n) >= text.size()) return std::string(text);
  return std::string(text.substr(0, static_cast<std::size_t>(n)));
}

std::string CopyLastChars(std::string_view text, std::int64_t n) {
  if (n <= 0) return {};
  if (static_cast<std::uint64_t>(n) >= text.size()) return std::string(text);
  return std::string(text.substr(text.size() - static_cast<std::size_t>(n)));
}

std::int64_t RepeatedLength(std::string_view text, std::int64_t n) {
  if (n <= 0 || text.empty()) return 0;
  const auto length = static_cast<std::int64_t>(text.size());
  // The division finds an overflow before the multiplication could cause it. Empty text has
  // already returned, so length is not 0.
  if (n > std::numeric_limits<std::int64_t>::max() / length) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return n * length;
}

std::string RepeatChars(std::string_view text, std::int64_t n) {
  std::string out;
  if (n <= 0 || text.empty()) return out;
  out.reserve(static_cast<std::size_t>(RepeatedLength(text, n)));
  for (std::int64_t i = 0; i < n; ++i) out += text;
  return out;
}

std::int64_t TextPosition(std::string_view sub, std::string_view text) {
  // find would report an empty sub at offset 0, which would come out as position 1.
  if (sub.empty()) return 0;
  const std::size_t at = text.find(sub);
  return at == std::string_view::npos ? 0 : static_cast<std::int64_t>(at) + 1;
}

std::int64_t CountOccurrences(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  std::int64_t count = 0;
  // The search resumes after the whole match, so "aa" is found twice in "aaaa". An empty sub would
  // never advance, hence the return above. ReplaceAll steps the same way, which keeps
  // ReplacedLength exact.
  for (std::size_t at = text.find(sub); at != std::string_view::npos;
       at = text.find(sub, at + sub.size())) {
    ++count;
  }
  return count;
}

std::int64_t ReplacedLength(std::string_view find, std::string_view repl, std::string_view text) {
  const auto length = static_cast<std::int64_t>(text.size());
  // Replacing "ab" by "x" in "abcab" gives 5 + 2 * (1 - 2) = 3.
  const std::int64_t count = CountOccurrences(find, text);
  if (count == 0) return length;
  // count <= length and the lengths are below 2^62: no overflow.
  return length + count * (static_cast<std::int64_t>(repl.size()) -
                           static_cast<std::int64_t>(find.size()));
}

std::string ReplaceAll(std::string_view find, std::string_view repl, std::string_view text) {
  if (find.empty() || find == repl) return std::string(text);
  std::string out;
  std::size_t from = 0;
  // The search goes on in the original text, so an inserted repl is not searched again: "a"
  // replaced by "aa" in "aba" gives "aabaa".
  for (std::size_t at = text.find(find); at != std::string_view::npos;
       at = text.find(find, from)) {
    out.append(text.substr(from, at - from));
    out.append(repl);
    from = at + find.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace korvel
