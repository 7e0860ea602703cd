#pragma once

// Locale string comparison and case mapping for the engine's single-byte
// text (Windows-1252), through ICU. The comparison takes the Windows sort
// flags the engine uses and is a consistent total order: B+tree keys and
// sorted lists depend on that.
//
// Locale 0 is not handled here (its byte rules live with the callers);
// for it, and for any id the locale table does not accept, the comparison
// answers kCompareFailed and the case tables are absent.

#include <array>
#include <cstdint>
#include <string_view>

namespace korvel {

// Windows comparison flags.
inline constexpr std::uint32_t kNormIgnoreCase = 0x1;
inline constexpr std::uint32_t kNormIgnoreNonSpace = 0x2;
inline constexpr std::uint32_t kSortStringSort = 0x1000;

// Result of a comparison under a locale the platform does not support.
inline constexpr int kCompareFailed = -2;

// A byte-to-byte mapping over Windows-1252 (case mapping tables).
using TCaseTable = std::array<std::uint8_t, 256>;

// The Unicode character of a Windows-1252 byte. The five bytes the code page
// leaves undefined map to the C1 control characters of the same value.
char16_t Cp1252ToUtf16(std::uint8_t c);
// The Windows-1252 byte of a Unicode character, or -1 when it has none.
[[nodiscard]] int Utf16ToCp1252(char32_t c);

// True when the locale table accepts the id and ICU can collate for it.
bool PlatformLocaleSupported(std::uint32_t locale);

// Three-way comparison of two Windows-1252 texts (the views as given, every
// byte counted) under a locale with the flags above: -1, 0 or 1, or
// kCompareFailed when the locale is not supported.
//
// The ICU strength follows the flags: case and non-spacing marks (accents)
// are ignored when asked. Without kSortStringSort (word sort) hyphens and
// apostrophes weigh less than any other difference. Strings that ICU finds
// equal but that the flags keep distinct (characters ICU ignores, such as
// control characters, or compatibility variants such as the ordinal
// indicators) are ordered by their bytes after the flags' own folding (upper
// case when ignoring case, accents stripped when ignoring non-spacing
// marks), so 0 means "equal under the flags" and the order stays total.
[[nodiscard]] int PlatformCompareText(std::uint32_t locale, std::uint32_t flags, std::string_view a,
                                      std::string_view b);

// The locale's linguistic upper / lower case mapping of every byte; a
// character whose mapping is not one Windows-1252 character (the German
// sharp s, the Turkish dotted capital I) maps to itself. nullptr when the
// locale is not supported.
[[nodiscard]] const TCaseTable* PlatformUpperCaseTable(std::uint32_t locale);
[[nodiscard]] const TCaseTable* PlatformLowerCaseTable(std::uint32_t locale);

// Every byte mapped to its letter without accents ("\xE9" to "e") where the
// Unicode decomposition gives a single Windows-1252 character; other bytes
// map to themselves. The same for every locale.
const TCaseTable& AccentFoldTable();

}  // namespace korvel
