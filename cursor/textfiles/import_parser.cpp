/*
 * Splits delimited text into tokens for an import: quoted values, bare values, delimiters, line
 * breaks and the end of the text. NextImportValue moves one token forward and records its offsets,
 * line and column; ValueText and TokenText then read that token, and the error methods report its
 * place. The parser doesn't copy the text, so the caller must keep the buffer alive, and calls
 * ShiftText when it drops bytes from the front.
 */
#include "cursor/textfiles/import_parser.h"

#include <stdexcept>

#include "storage/engine/engine_error.h"

namespace korvel {

namespace {

// Collapses each adjacent pair of a treated quote character into one, left
// to right in one pass (a long value of quotes must not cost more than its
// length).
std::string CollapseQuotes(std::string_view text, char quote, bool both) {
  // With both set, either quote character is treated, otherwise only the one given. Three quotes
  // in a row become two: the first pair collapses and the third stands alone.
  auto treated = [&](char c) { return both ? (c == '"' || c == '\'') : c == quote; };
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    result.push_back(c);
    if (treated(c) && i + 1 < text.size() && text[i + 1] == c) ++i;
  }
  return result;
}

}  // namespace

// Quotes, line breaks and NUL already have a meaning of their own to the parser, so none of them
// can separate values.
bool IsUsableDelimiter(char delimiter) {
  switch (delimiter) {
    case '\0':
    case '\x01':
    case '\x03':
    case '\x04':
    case '\n':
    case '\r':
    case '"':
    case '\'':
      return false;
    default:
      return true;
  }
}

std::string PrintableChar(char c) {
  const auto code = static_cast<unsigned char>(c);
  // A tab comes out as #9, so control characters stay readable in messages.
  if (code < 32) return "#" + std::to_string(code);
  return std::string(1, c);
}

TImportParser::TImportParser(std::string_view tableName, char delimiter, TRaiser raiser)
    : tableName_(tableName), delimiter_(delimiter), raiser_(std::move(raiser)) {}

void TImportParser::SetText(const char* text, std::size_t length) {
  text_ = text;
  length_ = length;
  // Clamped from the position down, so that a shorter text keeps the order start, end, position,
  // length.
  if (position_ > length_) position_ = length_;
  if (tokenEnd_ > position_) tokenEnd_ = position_;
  if (tokenStart_ > tokenEnd_) tokenStart_ = tokenEnd_;
  if (lineStart_ > position_) lineStart_ = position_;
}

void TImportParser::ShiftText(const char* text, std::size_t length, std::size_t removed) {
  // With 100 bytes removed, offset 120 becomes 20, while 80 lay in the dropped part and becomes 0.
  auto back = [removed](std::size_t& offset) { offset = offset >= removed ? offset - removed : 0; };
  back(position_);
  back(tokenStart_);
  back(tokenEnd_);
  back(lineStart_);
  SetText(text, length);
}

bool TImportParser::StopsBareValue(char c) const {
  return c == '\0' || c == '\n' || c == '\r' || c == delimiter_;
}

// Expects the position on the opening quote. A doubled quote belongs to the value, so 'it''s' is
// one token. A line break or the end of the text before the closing quote is an error.
void TImportParser::ReadQuoted(char quote) {
  std::size_t i = position_ + 1;
  while (true) {
    if (i >= length_ || text_[i] == '\0' || text_[i] == '\n' || text_[i] == '\r') {
      tokenEnd_ = i;
      RaiseMissing(quote);
    }
    if (text_[i] == quote) {
      if (i + 1 < length_ && text_[i + 1] == quote) {
        i += 2;
        continue;
      }
      break;
    }
    ++i;
  }
  position_ = i + 1;
  tokenEnd_ = position_;
  kind_ = quote == '\'' ? kImportTokenSingleQuoted : kImportTokenDoubleQuoted;
}

std::uint8_t TImportParser::NextImportValue() {
  // With a blank delimiter the blanks are the separators themselves.
  if (delimiter_ != ' ') {
    while (position_ < length_ && text_[position_] == ' ') ++position_;
  }
  tokenStart_ = position_;
  tokenEnd_ = position_;
  tokenLine_ = line_;
  // Columns count from 1 and in bytes.
  tokenColumn_ = static_cast<std::int32_t>(position_ - lineStart_ + 1);
  if (position_ >= length_) {
    kind_ = kImportTokenEnd;
    return kind_;
  }
  const char c = text_[position_];
  if (c == '\'' || c == '"') {
    ReadQuoted(c);
    return kind_;
  }
  if (StopsBareValue(c)) {
    // A stopping character is its own token kind, so the caller can compare the result with the
    // delimiter or '\n'.
    kind_ = static_cast<std::uint8_t>(c);
    // A NUL is not passed over, so each further call finds it again.
    if (c != '\0') ++position_;
    tokenEnd_ = position_;
    // Only '\n' starts a new line. "\r\n" gives two tokens but counts as one line.
    if (c == '\n') {
      ++line_;
      lineStart_ = position_;
    }
    return kind_;
  }
  std::size_t i = position_;
  while (i < length_ && !StopsBareValue(text_[i])) ++i;
  position_ = i;
  tokenEnd_ = i;
  kind_ = kImportTokenBare;
  return kind_;
}

// Puts an empty token at the current position, so that an error raised next points there.
void TImportParser::MarkPosition() {
  tokenStart_ = position_;
  tokenEnd_ = position_;
  tokenLine_ = line_;
  tokenColumn_ = static_cast<std::int32_t>(position_ - lineStart_ + 1);
  kind_ = kImportTokenEnd;
}

std::string TImportParser::ValueText() const {
  if (tokenEnd_ <= tokenStart_ || text_ == nullptr) return {};
  const std::string_view raw(text_ + tokenStart_, tokenEnd_ - tokenStart_);
  if (kind_ == kImportTokenSingleQuoted || kind_ == kImportTokenDoubleQuoted) {
    if (raw.size() < 2) return {};
    // The outer quotes come off, and only doubled quotes of the same kind collapse; a bare value
    // has both kinds collapsed.
    return CollapseQuotes(raw.substr(1, raw.size() - 2), raw.front(), false);
  }
  if (kind_ == kImportTokenBare) return CollapseQuotes(raw, '\0', true);
  return {};
}

std::string TImportParser::TokenText() const {
  if (IsValueToken()) return std::string(text_ + tokenStart_, tokenEnd_ - tokenStart_);
  // A stopping character, the end of the text, or a NUL byte.
  return PrintableChar(static_cast<char>(kind_));
}

void TImportParser::Raise(const std::string& detail) const {
  TErrorContext context;
  context.TableName = tableName_;
  context.DetailText = detail;
  context.ErrorLine = tokenLine_;
  context.ErrorColumn = tokenColumn_;
  // The caller's raiser goes first. If there is none, or it returns, the exception below still
  // stops the parser.
  if (raiser_) raiser_(KORVEL_IMPORTERROR, context);
  throw EKORVELEngineError(KORVEL_IMPORTERROR, context);
}

void TImportParser::RaiseMissing(char quote) const {
  Raise("Missing " + std::string(1, quote) + " in " + std::string(kImportContext));
}

void TImportParser::RaiseExpected(std::string_view expected) const {
  Raise("Expected " + std::string(expected) + " but instead found " + TokenText() + " in " +
        std::string(kImportContext));
}

void TImportParser::RaiseInvalid() const {
  Raise("Invalid expression " + TokenText() + " found " + " in " + std::string(kImportContext));
}

void TImportParser::RaiseError(std::string_view text) const {
  Raise(std::string(text) + " in " + std::string(kImportContext));
}

void TImportParser::CheckInvariants() const {
  if (!(tokenStart_ <= tokenEnd_ && tokenEnd_ <= position_ && lineStart_ <= position_ &&
        position_ <= length_))
    throw std::logic_error("import parser: offsets out of order");
  if (line_ < 1 || tokenLine_ < 1 || tokenColumn_ < 1)
    throw std::logic_error("import parser: line or column below 1");
  if (!IsUsableDelimiter(delimiter_)) throw std::logic_error("import parser: unusable delimiter");
}

}  // namespace korvel
