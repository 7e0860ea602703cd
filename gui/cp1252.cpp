/*
 * Converts between Windows-1252 bytes and UTF-16 through one 32-entry table for 0x80 to 0x9F;
 * elsewhere byte and code unit have the same number. The string functions apply the single-unit
 * ones in order. Decoding cannot fail, while encoding loses whatever the code page lacks.
 */
#include "gui/cp1252.h"

#include <array>

namespace korvel {

namespace {

// 0x80..0x9F; the unassigned ones map to themselves.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

}  // namespace

// Byte 0x80 reads entry 0 and gives 0x20AC; byte 0xE9 lies outside the table and gives 0x00E9.
char16_t Cp1252ToUnicode(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
  return static_cast<char16_t>(byte);
}

// Searches the table backwards: 0x20AC is found at index 0 and gives 0x80. Unit 0x0080 is in
// neither direct range nor the table, so it has no byte.
std::optional<unsigned char> UnicodeToCp1252(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<unsigned char>(unit);
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == unit) return static_cast<unsigned char>(0x80 + i);
  }
  return std::nullopt;
}

std::u16string DecodeCp1252(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (const char c : bytes) text.push_back(Cp1252ToUnicode(static_cast<unsigned char>(c)));
  return text;
}

std::string EncodeCp1252(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A character beyond the first plane is one '?', not two.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Skips the low surrogate; the high one has no byte and yields the '?'. So D83D DE00 becomes
      // one '?'.
      ++i;
    }
    const auto byte = UnicodeToCp1252(unit);
    bytes.push_back(byte ? static_cast<char>(*byte) : '?');
  }
  return bytes;
}

}  // namespace korvel
