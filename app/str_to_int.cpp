/*
 * Parses decimal text by hand: TryStrToInt does all the checking, and StrToInt turns its false
 * into a raised conversion error.
 */
#include "app/str_to_int.h"

#include "foundation/sql_literals.h"

namespace korvel {

bool TryStrToInt(std::string_view text, std::int32_t& value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Empty or blank text and a lone sign end here; "- 5" fails at its inner blank below.
  if (text.empty()) return false;
  // Accumulated as a negative number so that -2147483648 fits.
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // Tested after each digit, so a long run of digits returns before the 64-bit sum can overflow;
    // 2147483648 passes for the negative case only.
    if (magnitude > std::int64_t{2147483648}) return false;
  }
  if (!negative && magnitude > std::int64_t{2147483647}) return false;
  value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

std::int32_t StrToInt(std::string_view text) {
  std::int32_t value = 0;
  if (!TryStrToInt(text, value)) RaiseConvertError(kInvalidIntegerMessage, {text});
  return value;
}

}  // namespace korvel
