#pragma once

// Windows-1252 as the GUI shows 8-bit text. The five bytes the code page
// leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the code points
// of the same number, so every byte has a character and every such
// character gives its byte back.

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The UTF-16 code unit shown for a byte.
char16_t Cp1252ToUnicode(unsigned char byte);
// The byte of a code unit, or nothing when the code page has none.
std::optional<unsigned char> UnicodeToCp1252(char16_t unit);

// Whole strings; a code unit without a byte becomes '?'.
std::u16string DecodeCp1252(std::string_view bytes);
std::string EncodeCp1252(std::u16string_view text);

}  // namespace korvel
