#pragma once

// General text routines: bits of rights masks, 256-bit character sets,
// searching, cutting, splitting, padding and substrings, quote and
// line-break clean-up. Positions are 1-based as the engine counts them.
//
// Routines that the engine applies to short strings (at most 255
// characters) never cut their result: a cut text can name something else,
// so the layers that store or send a short string check the limit there.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class TLocaleStringList;

// The engine's limit for short strings (names and paths).
inline constexpr std::size_t kShortStringMax = 255;

// Rights masks: bit n (0..31). Bits outside that range are never set and
// read as clear.
bool IsBitSet(std::uint32_t mask, int n);
void SetBit(std::uint32_t& mask, int n, bool on);

// A 256-bit character set: character c is bit c mod 8 of byte c div 8 (the
// 32 bytes stored in index pages and sent over the wire as they are).
using TCharSet = std::array<std::uint8_t, 32>;

bool CharInSet(const TCharSet& set, unsigned char c);
void IncludeChar(TCharSet& set, unsigned char c);
void ExcludeChar(TCharSet& set, unsigned char c);
// The characters #1..#255 of the set in ascending order (#0 never).
std::string CharSetToText(const TCharSet& set);
// The set holding exactly the characters of the text.
TCharSet TextToCharSet(std::string_view text);

// 1-based position of the first / last occurrence of sub in text; 0 when
// absent or when sub is empty.
std::size_t PosText(std::string_view sub, std::string_view text);
std::size_t LastPosText(std::string_view sub, std::string_view text);

// When the delimiter occurs in text: token = the text before its first
// occurrence, text = the rest after it. Otherwise (an empty delimiter
// included) token = the whole text and text becomes empty.
void CutToken(std::string& text, std::string_view delimiter, std::string& token);
// Clears the list, then adds the tokens of CutToken until the text is
// empty: adjacent delimiters give an empty item, a leading one an empty
// first item, a trailing one no empty last item.
void SplitToList(std::string_view text, std::string_view delimiter,
                 std::vector<std::string>& list);
void SplitToList(std::string_view text, std::string_view delimiter, TLocaleStringList& list);

// The text with fill prepended up to length characters; a text as long or
// longer is returned unchanged.
std::string PadLeft(std::string_view text, int length, char fill);
// The text n times; empty for n <= 0.
std::string RepeatText(std::string_view text, int n);
// First n / last n characters (the whole text when shorter, empty for
// n <= 0); the substring from a 1-based start of count characters, clipped
// to the text (a start below 1 counts from 1).
std::string LeftText(std::string_view text, int n);
std::string RightText(std::string_view text, int n);
std::string CopyText(std::string_view text, int start, int count);
// The text without any CR or LF.
std::string RemoveLineBreaks(std::string_view text);
// Scanning from the end, each pair of adjacent quote characters becomes one.
// With quote '"' or '\'' only that character is treated; any other argument
// treats both.
std::string UndoubleQuotes(char quote, std::string_view text);

}  // namespace korvel
