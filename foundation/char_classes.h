#pragma once

// Character classes of the expression and SQL lexers, on single bytes.

namespace korvel {

// 'A'..'Z', 'a'..'z', '_' and the bytes 128..254 (255 is not a letter).
constexpr bool IsIdentStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (c >= 128 && c <= 254);
}

constexpr bool IsDigitChar(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || IsDigitChar(c); }

// '!', '$' and '@'.
constexpr bool IsIdentPrefix(unsigned char c) { return c == '!' || c == '$' || c == '@'; }

// * + , - . / : ; < = > \ and the back-quote.
constexpr bool IsOperatorChar(unsigned char c) {
  switch (c) {
    case '*': case '+': case ',': case '-': case '.': case '/': case ':':
    case ';': case '<': case '=': case '>': case '\\': case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace korvel
