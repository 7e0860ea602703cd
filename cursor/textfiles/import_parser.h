#pragma once

// TImportParser: the tokenizer of delimited import text, over a byte buffer
// it does not own. It knows nothing of tables: the import loop
// (import_table.cpp) decides what each token means.
//
// Tokens (NextImportValue gives the kind):
//   1  a bare value: up to the next NUL, LF, CR or delimiter;
//   3  a value in single quotes, 4 a value in double quotes (a doubled
//      quote inside stands for one);
//   0  the end of the text, or a NUL byte inside it (the position stays);
//   10 LF, 13 CR, or the delimiter's own code: the position moves past it.
// Blanks before a token are skipped, except when the delimiter is a blank
// (it would never be seen otherwise).
//
// Errors are engine error 11309 with the table name, the line (from 1) and
// the column (from 1) of the current token, and a text ending in
// " in import data". Control characters in message texts appear as "#n".
//
// Invariants (CheckInvariants):
//  1. tokenStart_ <= tokenEnd_ <= position_ <= length_, and
//     lineStart_ <= position_.
//  2. The line of the position and the token's line and column are >= 1.
//  3. The delimiter is none of NUL, 1, 3, 4, LF, CR, a single or a double
//     quote (IsUsableDelimiter), so every kind means one thing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/error_codes.h"
#include "storage/engine/error_messages.h"

namespace korvel {

// Token kinds of NextImportValue besides the stopping characters.
inline constexpr std::uint8_t kImportTokenEnd = 0;
inline constexpr std::uint8_t kImportTokenBare = 1;
inline constexpr std::uint8_t kImportTokenSingleQuoted = 3;
inline constexpr std::uint8_t kImportTokenDoubleQuoted = 4;
inline constexpr std::uint8_t kImportTokenLineFeed = 10;
inline constexpr std::uint8_t kImportTokenReturn = 13;

// The context text every import message ends with.
inline constexpr std::string_view kImportContext = "import data";

// A delimiter that cannot be told apart from a token kind, a line end or a
// quote is refused.
bool IsUsableDelimiter(char delimiter);

// "#n" for a control character (below 32), the character itself otherwise.
std::string PrintableChar(char c);

class TImportParser {
 public:
  // Receives the code and the filled context; must throw. The default
  // throws EKORVELEngineError directly; the cursor routes it through its
  // engine so that the engine records the last error.
  using TRaiser = std::function<void(ErrorCode, const TErrorContext&)>;

  TImportParser(std::string_view tableName, char delimiter, TRaiser raiser = {});

  // The text to read from `position` on; `length` bytes are readable.
  void SetText(const char* text, std::size_t length);
  // The buffer's first `removed` bytes were dropped and the rest moved to
  // the front (more may follow): every offset moves back with it. Only
  // bytes before the position may be dropped.
  void ShiftText(const char* text, std::size_t length, std::size_t removed);

  std::uint8_t NextImportValue();

  std::uint8_t TokenKind() const { return kind_; }
  bool IsValueToken() const {
    return kind_ == kImportTokenBare || kind_ == kImportTokenSingleQuoted ||
           kind_ == kImportTokenDoubleQuoted;
  }
  // The current value: a quoted token's text between its quotes with the
  // doubled quote collapsed; a bare token's text with doubled single and
  // double quotes collapsed.
  std::string ValueText() const;
  // The token as it stands in the text (quotes included; a stopping
  // character printable).
  std::string TokenText() const;

  // True when the position is at the end of the text (a NUL token there
  // means the text is finished, anywhere else a NUL byte in the data).
  bool AtEnd() const { return position_ >= length_; }
  // The byte at the position, or NUL at the end.
  char PeekChar() const { return AtEnd() ? '\0' : text_[position_]; }
  // Bytes left after the position.
  std::size_t Remaining() const { return length_ - position_; }
  std::size_t Position() const { return position_; }
  // Line and column (from 1) where the current token starts.
  std::int32_t Line() const { return tokenLine_; }
  std::int32_t Column() const { return tokenColumn_; }
  char Delimiter() const { return delimiter_; }

  // Makes the position the current token's place (for an error about
  // the line that starts there).
  void MarkPosition();

  // The four raisers; each throws 11309 at the current token.
  // "Missing <quote> in import data".
  [[noreturn]] void RaiseMissing(char quote) const;
  // "Expected <expected> but instead found <token> in import data".
  [[noreturn]] void RaiseExpected(std::string_view expected) const;
  // "Invalid expression <token> found  in import data".
  [[noreturn]] void RaiseInvalid() const;
  // "<text> in import data".
  [[noreturn]] void RaiseError(std::string_view text) const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  [[noreturn]] void Raise(const std::string& detail) const;
  bool StopsBareValue(char c) const;
  void ReadQuoted(char quote);

  std::string tableName_;
  char delimiter_;
  TRaiser raiser_;
  const char* text_ = nullptr;
  std::size_t length_ = 0;
  std::size_t position_ = 0;
  std::size_t tokenStart_ = 0;
  std::size_t tokenEnd_ = 0;
  std::uint8_t kind_ = kImportTokenEnd;
  // The line the position is on and where it starts in the buffer.
  std::int32_t line_ = 1;
  std::size_t lineStart_ = 0;
  std::int32_t tokenLine_ = 1;
  std::int32_t tokenColumn_ = 1;
};

}  // namespace korvel
