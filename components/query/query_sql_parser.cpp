// The SQL splitter and parameter parser of the query component: one
// statement of a script at a time, with ":name" references turned into the
// "?" markers the statement handle binds in order.

#include <string>
#include <string_view>

#include "components/korvel_params.h"

namespace korvel {

namespace {

bool IsNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '!' || c == '$' || c == '@' || (c >= 128 && c <= 254);
}

// Walks the text, copying to the output and counting lines. Every line
// break counts, wherever it stands (quoted texts and names included), so
// that the start line of each statement is its line in the script.
class TSqlScanner {
 public:
  TSqlScanner(std::string_view text, const TSqlParsePosition& at)
      : text_(text),
        pos_(static_cast<std::size_t>(at.Position - 1)),
        line_(at.Line),
        lineStart_(static_cast<std::int64_t>(at.Position) - at.Column + 1) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  std::string& Out() { return out_; }

  // Copies (when copy) and steps over one character, counting a line break
  // (LF, CR, or the pair CR LF as one).
  void Step(bool copy = true) {
    const char c = text_[pos_];
    if (copy) out_ += c;
    ++pos_;
    if (c == '\r' && Peek() == '\n') {
      if (copy) out_ += '\n';
      ++pos_;
    }
    if (c == '\r' || c == '\n') {
      ++line_;
      lineStart_ = static_cast<std::int64_t>(pos_) + 1;
    }
  }

  // Blanks (every character below 33), "--" comments to the end of the
  // line and "/* */" comments (to the end of the text when unclosed).
  void CopyBlanksAndComments() {
    while (!AtEnd()) {
      const auto c = static_cast<unsigned char>(Peek());
      if (c < 33) {
        Step();
      } else if (c == '-' && Peek(1) == '-') {
        while (!AtEnd() && Peek() != '\r' && Peek() != '\n') Step();
      } else if (c == '/' && Peek(1) == '*') {
        Step();
        Step();
        while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) Step();
        if (!AtEnd()) {
          Step();
          Step();
        }
      } else {
        return;
      }
    }
  }

  // A quoted text up to its closing quote (a doubled quote does not close
  // it), copied unchanged.
  void CopyQuoted() {
    const char quote = Peek();
    Step();
    while (!AtEnd()) {
      if (Peek() == quote) {
        Step();
        if (Peek() != quote) return;
      }
      Step();
    }
  }

  void CopyBracketed() {
    while (!AtEnd()) {
      const char c = Peek();
      Step();
      if (c == ']') return;
    }
  }

  // The name after a ":" (the colon already passed), not copied.
  std::string ReadParamName() {
    std::string name;
    if (Peek() == '"') {
      Step(false);
      while (!AtEnd()) {
        if (Peek() == '"') {
          Step(false);
          if (Peek() != '"') return name;
        }
        name += Peek();
        Step(false);
      }
    } else if (Peek() == '[') {
      Step(false);
      while (!AtEnd() && Peek() != ']') {
        name += Peek();
        Step(false);
      }
      if (!AtEnd()) Step(false);
    } else {
      while (!AtEnd() && IsNameChar(static_cast<unsigned char>(Peek()))) {
        name += Peek();
        Step(false);
      }
    }
    return name;
  }

  void Save(TSqlParsePosition& at) const {
    at.Position = static_cast<std::int32_t>(pos_ + 1);
    at.Line = line_;
    at.Column = static_cast<std::int32_t>(static_cast<std::int64_t>(pos_ + 1) - lineStart_ + 1);
  }

 private:
  std::string_view text_;
  std::size_t pos_;
  std::int32_t line_;
  std::int64_t lineStart_;
  std::string out_;
};

}  // namespace

std::string TKORVELParams::ParseSQL(std::string_view text, TSqlParsePosition& at, bool createParams) {
  if (createParams) Clear();
  if (at.Position < 1) at.Position = 1;
  for (;;) {
    at.StartLine = at.Line;
    at.StartColumn = at.Column;
    if (at.AtEnd(text)) return {};
    TSqlScanner scan(text, at);
    bool significant = false;
    bool endedBySemicolon = false;
    while (!scan.AtEnd()) {
      scan.CopyBlanksAndComments();
      if (scan.AtEnd()) break;
      const char c = scan.Peek();
      if (c == ';') {
        scan.Step(false);
        endedBySemicolon = true;
        break;
      }
      significant = true;
      if (c == '\'' || c == '"') {
        scan.CopyQuoted();
      } else if (c == '[') {
        scan.CopyBracketed();
      } else if (c == ':') {
        scan.Step(false);
        const std::string name = scan.ReadParamName();
        if (createParams && !name.empty()) CreateParam(ftUnknown, name, TParamType::ptInput);
        scan.Out() += '?';
      } else {
        scan.Step();
      }
    }
    scan.CopyBlanksAndComments();
    scan.Save(at);
    // A statement of nothing but blanks and comments (";;", or what
    // follows the last ";") is passed over rather than ending the script.
    if (significant) return std::move(scan.Out());
    if (!endedBySemicolon) return {};
  }
}

}  // namespace korvel
