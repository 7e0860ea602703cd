// The token scanner of TExpressionParser, its token tests and marks, and the
// three parse errors.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "expressions/expression_parser.h"
#include "foundation/text.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Bytes 128 to 254 count as letters, so names with non-ASCII text pass through whole and
// undecoded. The parameter is unsigned because a plain char may be negative for those bytes and
// would then fail the range test.
bool IsIdentifierStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Digits, "!", "$" and "@" may continue a name but not start one: "a1$" is one token, while "$a"
// is the punctuation token "$" followed by the identifier "a".
bool IsIdentifierPart(unsigned char c) {
  return IsIdentifierStart(c) || (c >= '0' && c <= '9') || c == '!' || c == '$' || c == '@';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

TExpressionParser::TExpressionParser(TSafeObject* owner)
    : TExpressionErrorSettings(owner) {
  // The lone terminator lets a parser with no text be used: At(0) is readable, NextToken answers
  // tkEnd, and size() - 1 in GetText cannot wrap below zero.
  text_.assign(1, '\0');
}

TExpressionParser::~TExpressionParser() = default;


// Only loads; the first token is read by the caller's NextToken. The view must not point into
// text_, which is cleared before the view is copied. The current query and the error settings stay
// as they were.
void TExpressionParser::SetText(std::string_view text, std::int32_t line, std::int32_t column) {
  // A 0 byte ends the text for the scanner; the copy keeps only what it sees.
  const auto zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  // Room for the terminator at once: appending it to an exact copy would
  // double the copy's room.
  text_.clear();
  text_.reserve(text.size() + 1);
  text_.append(text);
  text_.push_back('\0');
  loaded_ = true;
  scan_ = tokenStart_ = mark_ = quotedEnd_ = 0;
  statementMark_ = expressionMark_ = previousEnd_ = 0;
  lineStart_ = markedLineStart_ = 0;
  line_ = markedLine_ = line;
  columnBase_ = markedColumnBase_ = column;
  tokenKind_ = tkEnd;
  // The nesting and node limits apply to one text, so both counts restart here, also after a parse
  // that ended in an error.
  nesting_ = 0;
  parsedNodes_ = 0;
}

std::string TExpressionParser::GetText() const { return text_.substr(0, text_.size() - 1); }

std::uint8_t TExpressionParser::NextToken() {
  // Taken before blanks are skipped, so it is the end of the token being left, without what
  // follows it. In "a  + b", moving from "a" to "+" sets it to 1 although "+" starts at 3.
  previousEnd_ = scan_;
  SkipBlanksAndComments();
  ScanToken();
  return tokenKind_;
}

void TExpressionParser::NewLineAt(std::size_t next) {
  ++line_;
  lineStart_ = next;
  columnBase_ = 1;
}

void TExpressionParser::SkipBlanksAndComments() {
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(At(scan_));
    // Control characters count as blanks too. The 0 byte is left out, which is what ends this loop
    // at the end of the text.
    if (c >= 1 && c <= 32) {
      if (c == '\n') {
        NewLineAt(scan_ + 1);
      } else if (c == '\r') {
        // CR LF is one break.
        if (At(scan_ + 1) == '\n') ++scan_;
        NewLineAt(scan_ + 1);
      }
      ++scan_;
      continue;
    }
    if (c == '-' && At(scan_ + 1) == '-') {
      // The line comment stops in front of its break, leaving it to the blank branch above so that
      // the line is counted once.
      scan_ += 2;
      while (At(scan_) != '\0' && At(scan_) != '\r' && At(scan_) != '\n') ++scan_;
      continue;
    }
    if (c == '/' && At(scan_ + 1) == '*') {
      scan_ += 2;
      for (;;) {
        const char d = At(scan_);
        if (d == '\0') {
          // The comment swallowed the rest: the current token is the end.
          tokenStart_ = quotedEnd_ = scan_;
          // The position was moved to the 0 byte before raising because RaiseMissing looks at the
          // character there, and so words the error as "Missing /".
          tokenKind_ = tkEnd;
          RaiseMissing("/");
        }
        if (d == '*' && At(scan_ + 1) == '/') {
          scan_ += 2;
          break;
        }
        if (d == '\n') {
          NewLineAt(scan_ + 1);
        } else if (d == '\r') {
          if (At(scan_ + 1) == '\n') ++scan_;
          NewLineAt(scan_ + 1);
        }
        ++scan_;
      }
      continue;
    }
    return;
  }
}

void TExpressionParser::ScanToken() {
  tokenStart_ = scan_;
  const unsigned char c = static_cast<unsigned char>(At(scan_));
  if (IsIdentifierStart(c)) {
    ++scan_;
    while (IsIdentifierPart(static_cast<unsigned char>(At(scan_)))) ++scan_;
    tokenKind_ = tkIdentifier;
  } else if (c == '#') {
    ++scan_;
    while (IsDigit(At(scan_))) ++scan_;
    tokenKind_ = tkCharConst;
  } else if (c == '\'') {
    ScanQuoted('\'');
    tokenKind_ = tkString;
  } else if (c == '"') {
    ScanQuoted('"');
    tokenKind_ = tkQuotedName;
  } else if (c == '[') {
    ScanQuoted(']');
    tokenKind_ = tkBracketName;
  } else if (IsDigit(static_cast<char>(c)) || (c == '.' && IsDigit(At(scan_ + 1)))) {
    ScanNumber();
  } else if (c == 0) {
    tokenKind_ = tkEnd;  // the scan position stays on the 0 byte
  } else {
    ++scan_;
    // The kind is the character itself, so "<=" arrives as two tokens. It cannot collide with the
    // named kinds 1 to 7, since NextToken has already skipped bytes 1 to 32.
    tokenKind_ = c;
  }
  quotedEnd_ = scan_;
}

void TExpressionParser::ScanQuoted(char closing) {
  const char opening = At(scan_);
  ++scan_;
  for (;;) {
    const char c = At(scan_);
    if (c == '\0' || c == '\r' || c == '\n') {
      // The token quoted in the message runs from the opening delimiter up
      // to, not including, the last character before the break.
      const std::size_t end = scan_ - 1 > tokenStart_ ? scan_ - 1 : tokenStart_;
      // The opening delimiter still stands at tokenStart_, so RaiseMissing picks its "Expected"
      // wording: an unclosed 'abc reports 'ab as found. The comparison above keeps the end from
      // falling before the token's start.
      scan_ = end;
      quotedEnd_ = end;
      // Set here because the error leaves before ScanToken can assign the kind.
      tokenKind_ = closing == ']' ? tkBracketName : (closing == '"' ? tkQuotedName : tkString);
      RaiseMissing(std::string(1, closing == ']' ? ']' : opening));
    }
    ++scan_;
    if (c == closing) {
      // A doubled quote stands for one and does not close; "]" always closes.
      if (closing != ']' && At(scan_) == closing) {
        // In 'it''s' the second quote is followed by another, so both are passed and the last one
        // closes. The pair stays in the raw text; GetTokenText reduces it.
        ++scan_;
        continue;
      }
      return;
    }
  }
}

// Finds only where the number ends; its value is neither computed nor checked. A sign belongs to
// it just after an exponent letter, so "1e-5" is one tkFloat but "1-5" is three tokens.
void TExpressionParser::ScanNumber() {
  tokenKind_ = tkInteger;
  for (;;) {
    const char c = At(scan_);
    if (IsDigit(c)) {
      ++scan_;
    } else if (c == '.') {
      tokenKind_ = tkFloat;
      ++scan_;
    } else if (c == 'E' || c == 'e') {
      tokenKind_ = tkFloat;
      ++scan_;
      if (At(scan_) == '+' || At(scan_) == '-') ++scan_;
    } else {
      return;
    }
  }
}

std::string TExpressionParser::GetTokenText() const {
  const std::string_view raw(text_.data() + tokenStart_, scan_ - tokenStart_);
  switch (tokenKind_) {
    case tkString: {
      std::string_view inner = raw.substr(1);
      // Removes one closing quote at most, and only if present, as a token cut short by ScanQuoted
      // may lack it. For 'a''' this leaves a'', which becomes a'.
      if (!inner.empty() && inner.back() == '\'') inner.remove_suffix(1);
      return UndoubleQuotes('\'', inner);
    }
    case tkBracketName:
    case tkQuotedName: {
      std::string_view inner = raw.substr(1);
      const char closing = tokenKind_ == tkBracketName ? ']' : '"';
      if (!inner.empty() && inner.back() == closing) inner.remove_suffix(1);
      return UndoubleQuotes(0, inner);
    }
    default:
      return UndoubleQuotes(0, raw);
  }
}

std::string TExpressionParser::GetRawTokenText() const {
  return text_.substr(tokenStart_, scan_ - tokenStart_);
}

std::string TExpressionParser::GetMarkedText() const {
  // Also covers a mark on the end token, where both positions are equal, and keeps the unsigned
  // subtraction below from wrapping.
  if (mark_ >= scan_) return {};
  return text_.substr(mark_, scan_ - mark_);
}

bool TExpressionParser::IsNameToken() const {
  return tokenKind_ == tkIdentifier || tokenKind_ == tkBracketName ||
         tokenKind_ == tkQuotedName;
}

bool TExpressionParser::IsKeyword(std::string_view word) const {
  if (tokenKind_ != tkIdentifier) return false;
  const std::size_t length = scan_ - tokenStart_;
  // Comparing lengths first keeps word[i] in range and stops a mere prefix from matching.
  if (length != word.size()) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (UpperAscii(At(tokenStart_ + i)) != UpperAscii(word[i])) return false;
  }
  return true;
}

void TExpressionParser::RequireToken(std::uint8_t kind) {
  // The kind is printed as a character, so this suits punctuation kinds, not the named ones.
  if (tokenKind_ != kind) RaiseMissing(std::string(1, static_cast<char>(kind)));
}

void TExpressionParser::ExpectKeyword(std::string_view word) {
  if (!IsKeyword(word)) RaiseExpected(word);
}

bool TExpressionParser::AcceptToken(std::uint8_t kind) {
  if (tokenKind_ != kind) return false;
  // Scanning ahead can itself raise, for instance on an unclosed quote right after the accepted
  // token.
  NextToken();
  return true;
}

bool TExpressionParser::AcceptKeyword(std::string_view word) {
  if (!IsKeyword(word)) return false;
  NextToken();
  return true;
}

void TExpressionParser::ConsumeToken(std::uint8_t kind) {
  RequireToken(kind);
  NextToken();
}

void TExpressionParser::MarkToken() {
  mark_ = tokenStart_;
  // The line data is saved with the offset because the scanner keeps only the current line's, and
  // an error at the mark may be raised several lines later.
  markedLine_ = line_;
  markedLineStart_ = lineStart_;
  markedColumnBase_ = columnBase_;
}

void TExpressionParser::MarkStatementStart() { statementMark_ = tokenStart_; }
void TExpressionParser::MarkExpressionStart() { expressionMark_ = tokenStart_; }

void TExpressionParser::SetStatementMarkPosition(std::size_t position) {
  statementMark_ = std::min(position, text_.size() - 1);
}

std::string TExpressionParser::GetStatementText() const {
  // Ends at previousEnd_ so the look-ahead token stays out: for "SELECT a ;" with ";" current, the
  // result is "SELECT a".
  if (statementMark_ >= previousEnd_) return {};
  return text_.substr(statementMark_, previousEnd_ - statementMark_);
}

std::string TExpressionParser::GetExpressionText() const {
  if (expressionMark_ >= previousEnd_) return {};
  return RemoveLineBreaks(
      std::string_view(text_.data() + expressionMark_, previousEnd_ - expressionMark_));
}

std::int32_t TExpressionParser::TokenColumn() const {
  // Columns count bytes, not characters. A token never spans lines, so the current line data
  // always fits its start.
  return static_cast<std::int32_t>(tokenStart_ - lineStart_) + columnBase_;
}

std::int32_t TExpressionParser::MarkedColumn() const {
  return static_cast<std::int32_t>(mark_ - markedLineStart_) + markedColumnBase_;
}

// ---------------------------------------------------------------------------
// Errors

std::string TExpressionParser::FoundText(bool atMark) const {
  return atMark ? GetMarkedText() : GetRawTokenText();
}

void TExpressionParser::Raise(std::string_view message, bool atMark) const {
  RaiseExpressionError(message, atMark ? markedLine_ : line_,
                       atMark ? MarkedColumn() : TokenColumn());
}

void TExpressionParser::RaiseMissing(std::string_view item) const {
  const char at = At(tokenStart_);
  if (at == '\0' || at == '\r' || at == '\n') {
    Raise("Missing " + std::string(item), false);
  }
  Raise("Expected " + std::string(item) + " but instead found " + GetRawTokenText(), false);
}

void TExpressionParser::RaiseExpected(std::string_view item, bool atMark) const {
  // An error at the mark skips this test, since the marked text can still be quoted after the
  // scanner has reached the end.
  if (!atMark && tokenKind_ == tkEnd) Raise("Missing " + std::string(item), false);
  Raise("Expected " + std::string(item) + " but instead found " + FoundText(atMark), atMark);
}

void TExpressionParser::RaiseInvalidExpression(bool atMark) const {
  Raise("Invalid expression " + FoundText(atMark) + " found ", atMark);
}

void TExpressionParser::CheckInvariants() const {
  const auto fail = [](int number) {
    throw std::logic_error("expression parser invariant " + std::to_string(number) + " broken");
  };
  // Tested first because the size() - 1 below relies on a non-empty text.
  if (text_.empty() || text_.back() != '\0') fail(2);
  const std::size_t last = text_.size() - 1;
  if (!loaded_ && (scan_ != 0 || tokenStart_ != 0 || mark_ != 0 || tokenKind_ != tkEnd)) fail(1);
  if (scan_ > last || tokenStart_ > last || quotedEnd_ > last || previousEnd_ > last) fail(2);
  // Holds between calls only: inside NextToken, previousEnd_ may pass the old tokenStart_ until
  // ScanToken moves it.
  if (tokenStart_ > scan_ || previousEnd_ > tokenStart_ || lineStart_ > scan_) fail(3);
  if (mark_ > last || statementMark_ > last || expressionMark_ > last) fail(4);
  if (nesting_ < 0 || nesting_ > kMaxExpressionNesting) fail(5);
  if (parsedNodes_ < 0 || parsedNodes_ > kMaxParsedNodes) fail(6);
}

}  // namespace korvel
