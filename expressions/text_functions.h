#pragma once

// Text helpers of the string functions. All positions are bytes (engine text
// is single-byte); "n characters" are n bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// Every occurrence of c removed at both ends, at the start, at the end. c 0
// removes nothing.
std::string TrimChar(std::string_view text, char c);
std::string TrimLeftChar(std::string_view text, char c);
std::string TrimRightChar(std::string_view text, char c);

// At most n characters from the start; the last n characters (all of the
// text when shorter). n below 0 counts as 0.
std::string CopyFirstChars(std::string_view text, std::int64_t n);
std::string CopyLastChars(std::string_view text, std::int64_t n);

// text written n times (n below 1 gives an empty text). The caller bounds
// the size first (RepeatedLength).
std::string RepeatChars(std::string_view text, std::int64_t n);
// text's length times n, saturating at INT64_MAX; 0 for n below 1.
std::int64_t RepeatedLength(std::string_view text, std::int64_t n);

// 1-based position of the first occurrence of sub in text; 0 when absent or
// when sub is empty.
std::int64_t TextPosition(std::string_view sub, std::string_view text);
// Non-overlapping occurrences left to right; 0 for an empty sub.
std::int64_t CountOccurrences(std::string_view sub, std::string_view text);

// Length of text with every occurrence of find replaced by repl; the text's
// own length when find is empty or absent.
std::int64_t ReplacedLength(std::string_view find, std::string_view repl, std::string_view text);
// Every non-overlapping occurrence of find, left to right, replaced by repl;
// an empty find leaves the text as it is. The caller bounds the size first.
std::string ReplaceAll(std::string_view find, std::string_view repl, std::string_view text);

}  // namespace korvel
