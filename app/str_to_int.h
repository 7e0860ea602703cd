#pragma once

// The utility's text-to-integer conversion: decimal digits only, with
// blanks (spaces, tabs) allowed around them and an optional sign, in the
// 32-bit range. Hexadecimal forms ("$1F", "0x1F") are not numbers here: a
// claim number written "0x1F" must not find claim 31.

#include <cstdint>
#include <string_view>

namespace korvel {

// Raises EConvertError "'<text>' is not a valid integer value" for any
// other text.
std::int32_t StrToInt(std::string_view text);
// The same without raising: false for text that is not such a number.
[[nodiscard]] bool TryStrToInt(std::string_view text, std::int32_t& value);

}  // namespace korvel
