#pragma once

// TExpressionParser: one object that holds a text, splits it into tokens on
// demand and carries the recursive-descent grammar that filters and every SQL
// clause share. The scanner and its token tests, marks and error raisers live
// in expression_scanner.cpp; the grammar levels in expression_grammar.cpp;
// the argument syntax of each function in grammar_functions.cpp.
//
// Positions into the text are byte offsets into the parser's own copy, which
// always ends in a 0 byte: the scanner stops there, so every look-ahead of one
// character stays inside the copy.
//
// Invariants (CheckInvariants asserts them):
//  1. With no text loaded every position is 0 and the token kind is 0.
//  2. text_ ends in a 0 byte; every position lies within [0, text_.size() - 1].
//  3. tokenStart_ <= scan_, previousEnd_ <= tokenStart_, lineStart_ <= scan_.
//  4. mark_, statementMark_ and expressionMark_ lie within the text.
//  5. nesting_ stays within [0, kMaxExpressionNesting].
//  6. parsedNodes_ stays within [0, kMaxParsedNodes].

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "expressions/exp_token.h"
#include "expressions/expression_errors.h"
#include "expressions/parser_query_block.h"
#include "foundation/error_codes.h"
#include "foundation/safe_object.h"

namespace korvel {

struct TCustomFunctionEntry;
struct TFunctionWord;

// Token kinds; any other kind is a single punctuation character, the kind
// being its character code ("(" is 40, "=" is 61 and so on).
inline constexpr std::uint8_t tkEnd = 0;
inline constexpr std::uint8_t tkIdentifier = 1;
inline constexpr std::uint8_t tkBracketName = 2;  // [name]
inline constexpr std::uint8_t tkString = 3;       // 'text'
inline constexpr std::uint8_t tkQuotedName = 4;   // "name"
inline constexpr std::uint8_t tkCharConst = 5;    // #nnn
inline constexpr std::uint8_t tkInteger = 6;
inline constexpr std::uint8_t tkFloat = 7;

// Permission flags passed down the grammar levels.
inline constexpr std::uint8_t pfAggregates = 1;   // SUM ... STDDEV
inline constexpr std::uint8_t pfStar = 2;         // "*" as an operand
inline constexpr std::uint8_t pfPredicates = 4;   // LIKE, BETWEEN, IN, IS [NOT] NULL
inline constexpr std::uint8_t pfParameters = 8;   // "?"
inline constexpr std::uint8_t pfSubQueries = 16;  // IN (SELECT ...)
inline constexpr std::uint8_t pfQualified = 32;   // table.column
// What a filter may use.
inline constexpr std::uint8_t pfFilter = pfPredicates;

// How deeply expressions may nest (parentheses, function arguments, CASE).
// The grammar recurses about ten frames per level, so this keeps the parser
// well within a thread's stack even under AddressSanitizer. Past it, and
// past kMaxExpressionDepth for a tree grown through operator chains, the
// parser raises the invalid-expression error at the token where the limit
// was crossed.
inline constexpr int kMaxExpressionNesting = 256;
// How many nodes one text may make (every operand, operator, list value and
// parameter counts once; the literals of an IN list packed into one store,
// constant_list.h, make no nodes). Each node costs about a kilobyte and a statement
// copies its trees a few times while it runs, so this bounds what a long
// list (IN values, arguments, select items) costs before any of it is
// copied; past it the parser raises "Maximum number of expression terms
// (N) exceeded" at the token that crossed it.
inline constexpr int kMaxParsedNodes = 20'000;

class TExpressionParser : public TExpressionErrorSettings {
 public:
  // Owner: the cursor or statement that owns the parser (not owned). The
  // error settings start as a filter's: code 10051, "filter expression".
  explicit TExpressionParser(TSafeObject* owner);
  virtual ~TExpressionParser();
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  // ---- Settings made by the owner (the error settings: expression_errors.h).
  // The statement block being parsed (not owned); nil for filters. New nodes
  // record it, "?" parameters are appended to it and nested queries hang
  // below it. Without one, "?" and IN (SELECT ...) are invalid expressions.
  TParserQueryBlock* CurrentQuery() const { return currentQuery_; }
  void SetCurrentQuery(TParserQueryBlock* query) { currentQuery_ = query; }

  // ---- Text and scanning.
  // Takes an own copy of the text (a 0 byte in it ends it) and puts every
  // position at its start; line and column number its first character.
  void SetText(std::string_view text, std::int32_t line = 1, std::int32_t column = 1);
  // Records the previous end, skips blanks and comments, scans one token and
  // returns its kind.
  std::uint8_t NextToken();
  std::uint8_t TokenKind() const { return tokenKind_; }

  // The current token: its text (delimiters removed, doubled quotes undone)
  // and its text exactly as written.
  std::string GetTokenText() const;
  std::string GetRawTokenText() const;
  // From the mark to the end of the current token.
  std::string GetMarkedText() const;
  // The whole loaded text.
  std::string GetText() const;

  // Token tests; none of them advances.
  bool IsNameToken() const;
  bool IsStringToken() const { return tokenKind_ == tkString; }
  // An identifier (never a bracketed or quoted name) equal to the word,
  // ignoring letter case.
  bool IsKeyword(std::string_view word) const;
  bool IsTokenKind(std::uint8_t kind) const { return tokenKind_ == kind; }

  // The missing-character error for kind unless the current token is of it.
  void RequireToken(std::uint8_t kind);
  // The expected error naming the word unless the token is that keyword.
  void ExpectKeyword(std::string_view word);
  // Moves past a token of that kind and answers true; false otherwise.
  [[nodiscard]] bool AcceptToken(std::uint8_t kind);
  // RequireToken, then the next token.
  void ConsumeToken(std::uint8_t kind);
  // Moves past the keyword and answers true; false otherwise.
  [[nodiscard]] bool AcceptKeyword(std::string_view word);

  // ---- Marks and positions.
  void MarkToken();
  void MarkStatementStart();
  void MarkExpressionStart();
  // The statement mark as a position, and putting it back: a statement
  // nested in another (an IN sub-query) moves the one mark, and the outer
  // statement takes its own back afterwards. A position past the text is
  // taken as its end.
  std::size_t StatementMarkPosition() const { return statementMark_; }
  void SetStatementMarkPosition(std::size_t position);
  // From the statement mark to the end of the last token consumed.
  std::string GetStatementText() const;
  // From the expression mark likewise, without CR and LF.
  std::string GetExpressionText() const;
  std::int32_t TokenLine() const { return line_; }
  std::int32_t TokenColumn() const;
  std::int32_t MarkedLine() const { return markedLine_; }
  std::int32_t MarkedColumn() const;

  // A new node whose text is the marked text, placed at the mark, recording
  // the current query; counted against kMaxParsedNodes of the loaded text.
  TExpTokenPtr CreateToken();

  // Reads an SQL data-type name at the current token into the node's type
  // and subtype; a size, or precision and scale, become arguments 1 and 2.
  // Quiet: an unknown name answers false without reading anything;
  // otherwise it raises the expected error naming "SQL data type".
  [[nodiscard]] bool ParseDataType(TExpToken& node, std::uint8_t flags, bool quiet);

  // ---- The three parse errors. Each raises the parser's error code with the
  // message as detail text; none returns.
  // "Missing X in C" at the end of the text (or at a line break), otherwise
  // "Expected X but instead found T in C"; at the current token.
  [[noreturn]] void RaiseMissing(std::string_view item) const;
  // "Expected X but instead found T in C", or "Missing X in C" at the end of
  // the text; at the current token or, when asked, at the mark.
  [[noreturn]] void RaiseExpected(std::string_view item, bool atMark = false) const;
  // "Invalid expression T found  in C" (two blanks, as the message has always
  // read); at the current token or, when asked, at the mark.
  [[noreturn]] void RaiseInvalidExpression(bool atMark = false) const;

  // ---- Grammar. The caller loads the text and reads the first token; each
  // level returns the tree it read and leaves the current token on the first
  // one past it (the caller decides whether that is an error). On an error
  // the part already built is freed and nothing is left with the caller.
  TExpTokenPtr ParseOrExpression(std::uint8_t flags);
  TExpTokenPtr ParseAndExpression(std::uint8_t flags);
  TExpTokenPtr ParseNotExpression(std::uint8_t flags);
  using TLevelParser = TExpTokenPtr (TExpressionParser::*)(std::uint8_t flags);
  TExpTokenPtr ParseBooleanChain(const char* keyword, TExpCode code, TLevelParser parseOperand,
                                 std::uint8_t flags);
  TExpTokenPtr ParsePredicate(std::uint8_t flags);
  TExpTokenPtr ParseAdditive(std::uint8_t flags);
  TExpTokenPtr ParseMultiplicative(std::uint8_t flags);
  TExpTokenPtr ParseUnary(std::uint8_t flags);
  TExpTokenPtr ParsePrimary(std::uint8_t flags);
  // Invalid expression at the mark when the node is a column named "*".
  void CheckOperand(const TExpToken* node) const;

  // Asserts the invariants listed at the top (tests and debug builds).
  void CheckInvariants() const;

 private:
  // Scanner steps.
  void SkipBlanksAndComments();
  void ScanToken();
  void ScanQuoted(char closing);
  void ScanNumber();
  void NewLineAt(std::size_t next);
  [[noreturn]] void Raise(std::string_view message, bool atMark) const;
  std::string FoundText(bool atMark) const;
  char At(std::size_t position) const { return text_[position]; }

  // Grammar helpers. Each level also leaves the depth of the tree it
  // returned in lastDepth_, so chains are measured as they grow.
  TExpTokenPtr MakeNode(std::uint8_t kind, std::uint8_t code, std::uint8_t dataType);
  TExpTokenPtr ParseColumnReference(std::uint8_t flags);
  TExpTokenPtr ParseNumber();
  TExpTokenPtr ParseIdentifier(std::uint8_t flags);
  TExpTokenPtr ParseFunction(const TFunctionWord& word, std::uint8_t flags);
  TExpTokenPtr ParseCustomFunction(const TCustomFunctionEntry& entry, std::uint8_t flags);
  void ParseCase(TExpToken& node, std::uint8_t flags, int& depth);
  void ParseFunctionArguments(const TFunctionWord& word, TExpToken& node, std::uint8_t flags,
                              int& depth);
  void ParseInList(TExpToken& node, std::uint8_t flags, int& depth);
  // Whether the current token is a "?" that is a whole IN-list item and the
  // block packs such items.
  bool BareParameterItem(std::uint8_t flags) const;
  // Reads bare markers from the current one on: packs them into the node's
  // list when they are the whole list and enough of them, else makes each
  // a node. True when an item that is no bare marker follows (the current
  // token then starts it).
  bool ParseParameterList(TExpToken& node, int& depth);
  void ParseSubQuery(TExpToken& node, int& depth);
  void ParseLikeRest(TExpToken& node, std::uint8_t flags, int& depth);
  void ParseBetweenRest(TExpToken& node, std::uint8_t flags, int& depth);
  // ParseDataType, keeping the depth of the size arguments.
  [[nodiscard]] bool ReadDataType(TExpToken& node, std::uint8_t flags, bool quiet, int& depth);
  // Appends an argument read by the level given, keeping the deepest depth.
  void AddArgument(TExpToken& node, TExpTokenPtr argument, int& depth) const;
  // Reads a keyword or "," that separates two arguments; otherwise the
  // expected error naming "<word> or ,".
  void ConsumeSeparator(std::string_view word);
  // Raises the invalid-expression error at the current token when a tree of
  // that depth would be built.
  void CheckDepth(int depth) const;

  TParserQueryBlock* currentQuery_ = nullptr;

  bool loaded_ = false;
  std::string text_;  // own copy, 0-terminated
  std::size_t scan_ = 0;
  std::size_t tokenStart_ = 0;
  std::size_t mark_ = 0;
  std::uint8_t tokenKind_ = tkEnd;
  std::size_t quotedEnd_ = 0;
  std::size_t statementMark_ = 0;
  std::size_t expressionMark_ = 0;
  std::size_t previousEnd_ = 0;
  std::int32_t line_ = 0;
  std::size_t lineStart_ = 0;
  std::int32_t markedLine_ = 0;
  std::size_t markedLineStart_ = 0;
  std::int32_t columnBase_ = 0;
  // The column base that held when the mark was taken (a mark on the first
  // line keeps the starting column).
  std::int32_t markedColumnBase_ = 0;

  int nesting_ = 0;
  int lastDepth_ = 0;
  int parsedNodes_ = 0;
};

}  // namespace korvel
