/*
 * Works on bit masks, 256-bit character sets and byte strings through free functions that keep no
 * state between calls. Positions are 1-based at the interface, which leaves 0 free to mean "not
 * found", and are converted to offsets inside each routine. Both list splitters share one loop
 * that cuts tokens off a private copy of the text and hands them to a callback. Signed lengths and
 * counts are checked before they are cast to std::size_t, where a negative value would turn into a
 * huge one.
 */
#include "foundation/text.h"

#include <algorithm>

#include "foundation/locale_collation.h"

namespace korvel {

bool IsBitSet(std::uint32_t mask, int n) {
  // A shift by 32 or more is undefined (and on x86 wraps to another bit).
  if (n < 0 || n > 31) return false;
  return (mask >> n) & 1u;
}

void SetBit(std::uint32_t& mask, int n, bool on) {
  if (n < 0 || n > 31) return;
  if (on) {
    mask |= (1u << n);
  } else {
    mask &= ~(1u << n);
  }
}

// The upper five bits of c choose the byte and the lower three the bit, so no value of c can leave
// the array. For 'z', 122, that is byte 15, bit 2.
bool CharInSet(const TCharSet& set, unsigned char c) { return (set[c >> 3] >> (c & 7)) & 1u; }

void IncludeChar(TCharSet& set, unsigned char c) {
  set[c >> 3] = static_cast<std::uint8_t>(set[c >> 3] | (1u << (c & 7)));
}

void ExcludeChar(TCharSet& set, unsigned char c) {
  set[c >> 3] = static_cast<std::uint8_t>(set[c >> 3] & ~(1u << (c & 7)));
}

std::string CharSetToText(const TCharSet& set) {
  std::string text;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int c = 1; c < 256; ++c) {
    if (CharInSet(set, static_cast<unsigned char>(c))) text.push_back(static_cast<char>(c));
  }
  return text;
}

TCharSet TextToCharSet(std::string_view text) {
  TCharSet set{};
  for (char c : text) IncludeChar(set, static_cast<unsigned char>(c));
  return set;
}

std::size_t PosText(std::string_view sub, std::string_view text) {
  // find would report an empty sub at offset 0, which would come out as position 1.
  if (sub.empty()) return 0;
  const std::size_t at = text.find(sub);
  return at == std::string_view::npos ? 0 : at + 1;
}

std::size_t LastPosText(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  // rfind tries the start positions from the last one that still fits.
  const std::size_t at = text.rfind(sub);
  return at == std::string_view::npos ? 0 : at + 1;
}

void CutToken(std::string& text, std::string_view delimiter, std::string& token) {
  // find would match an empty delimiter at offset 0 and remove nothing, and the loop in
  // SplitTokens would never end.
  const std::size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter);
  if (at == std::string::npos) {
    token = std::move(text);
    // A moved-from string has an unspecified value, and SplitTokens relies on the text being empty
    // here to stop.
    text.clear();
    return;
  }
  // The token is copied out before the erase discards it, so token must be a different string from
  // text.
  token = text.substr(0, at);
  text.erase(0, at + delimiter.size());
}

namespace {

// Each pass removes at least one delimiter or takes the whole rest, so the loop ends. "a,,b"
// leaves ",b", then "b", then nothing.
template <typename AddToken>
void SplitTokens(std::string_view text, std::string_view delimiter, AddToken add) {
  std::string rest(text);
  std::string token;
  while (!rest.empty()) {
    CutToken(rest, delimiter, token);
    add(token);
  }
}

}  // namespace

void SplitToList(std::string_view text, std::string_view delimiter,
                 std::vector<std::string>& list) {
  // The list is emptied before the text is copied, so neither text nor delimiter may view into the
  // list's own strings.
  list.clear();
  SplitTokens(text, delimiter, [&](const std::string& token) { list.push_back(token); });
}

void SplitToList(std::string_view text, std::string_view delimiter, TLocaleStringList& list) {
  list.Clear();
  SplitTokens(text, delimiter, [&](const std::string& token) { list.Add(token); });
}

std::string PadLeft(std::string_view text, int length, char fill) {
  // Returning here for long texts also keeps the subtraction below from wrapping. For "7" and
  // length 3 it gives two fill characters.
  if (length <= 0 || text.size() >= static_cast<std::size_t>(length)) return std::string(text);
  std::string result(static_cast<std::size_t>(length) - text.size(), fill);
  result.append(text);
  return result;
}

std::string RepeatText(std::string_view text, int n) {
  std::string result;
  if (n <= 0 || text.empty()) return result;
  result.reserve(text.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) result.append(text);
  return result;
}

std::string LeftText(std::string_view text, int n) {
  if (n <= 0) return {};
  return std::string(text.substr(0, static_cast<std::size_t>(n)));
}

std::string RightText(std::string_view text, int n) {
  if (n <= 0) return {};
  // The smaller value keeps the start offset from going below zero: for "ab" and 5 the count is 2
  // and the offset 0.
  const std::size_t count = std::min(text.size(), static_cast<std::size_t>(n));
  return std::string(text.substr(text.size() - count));
}

std::string CopyText(std::string_view text, int start, int count) {
  if (start < 1) start = 1;
  if (count <= 0 || static_cast<std::size_t>(start) > text.size()) return {};
  return std::string(text.substr(static_cast<std::size_t>(start) - 1,
                                 static_cast<std::size_t>(count)));
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') result.push_back(c);
  }
  return result;
}

std::string UndoubleQuotes(char quote, std::string_view text) {
  const bool both = quote != '"' && quote != '\'';
  auto treated = [&](char c) { return both ? (c == '"' || c == '\'') : c == quote; };
  // From the end: a reduced pair is passed as a whole, so four quotes give
  // two. The result is built backwards and turned round once, so the work
  // stays linear however many pairs there are.
  std::string result;
  result.reserve(text.size());
  std::size_t i = text.size();
  while (i >= 2) {
    const char c = text[i - 1];
    result.push_back(c);
    // With three equal treated quotes, i goes from 3 to 1 and the loop ends. The character left
    // over has no partner and is added below.
    i -= treated(c) && text[i - 2] == c ? 2 : 1;
  }
  if (i == 1) result.push_back(text[0]);
  std::reverse(result.begin(), result.end());
  return result;
}

}  // namespace korvel
