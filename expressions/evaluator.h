#pragma once

// EvaluateExpression: computes a typed expression tree for one record. Each
// node is evaluated into its own value buffer (the root holds the result);
// nothing is kept between calls but those values, so one thread evaluates a
// tree at a time.
//
// The evaluator reaches the world above it through three seams that it owns
// and the cursor and SQL layers implement:
//  - the column reader (TColumnValueCallback), which fills a column node;
//  - TExpressionSource, the table a column or a LASTAUTOINC call is bound to
//    (full-text search, last auto-increment value, the table's name);
//  - TSubQueryBlock, the nested query of an IN (SELECT ...) predicate.
// A source and a sub-query block are found by cross-casting the node's
// TExpressionOwner or TQueryBlock link; a link that does not implement the
// seam counts as absent.
//
// A tree is evaluated as it stands, also one received from a peer: a missing
// argument, a sub-query holder without its query or any other malformed part
// raises KORVEL_SQLPARSE, never touches memory it does not own. Sizes of
// built texts are computed in 64 bits; one above kMaxEvaluatedTextSize raises
// the arithmetic error (operators.h) before anything is allocated.

#include <cstdint>
#include <string>
#include <string_view>

#include "expressions/exp_token.h"
#include "expressions/expression_links.h"

namespace korvel {

// Largest text (bytes with the terminating zero) that REPEAT, REPLACE and
// concatenation build.
inline constexpr std::int64_t kMaxEvaluatedTextSize = std::int64_t{64} << 20;

// Stores the column's current value into the node: value bytes, data size (a
// string's length + 1, a BLOB whole, a memo with its terminating zero) and the
// NULL flag. Contract: a NULL value leaves an empty text (strings, memos) or
// zeros (every other type) over the node's size, never stale bytes; the
// evaluator zero-fills behind the reader as well.
using TColumnValueCallback = void (*)(TExpressionOwner* owner, void* record, TExpToken& column);

// What one evaluation passes down the whole walk.
struct TEvaluationContext {
  // The record being tested or built (opaque; handed to the reader).
  void* Record = nullptr;
  // The cursor or statement that owns the tree; handed to the reader, and
  // the source of TEXTSEARCH and TEXTOCCURS when the column names none.
  TExpressionOwner* Owner = nullptr;
  // Without a reader a column node raises KORVEL_SQLPARSE.
  TColumnValueCallback ColumnReader = nullptr;
  // Locale of every text comparison, LIKE match and case mapping (0: bytes).
  std::uint32_t Locale = 0;
};

// A table as the built-in functions see it: a cursor, or an SQL source
// table's cursor.
class TExpressionSource {
 public:
  virtual ~TExpressionSource() = default;
  // True when every search word occurs among the words of text (a word
  // ending in "*" matches by prefix).
  virtual bool TextSearch(std::int16_t fieldNumber, std::string_view fieldName,
                          std::string_view text, std::string_view words) = 0;
  // The number of occurrences of the search words among the words of text.
  virtual std::int32_t TextOccurs(std::int16_t fieldNumber, std::string_view fieldName,
                                  std::string_view text, std::string_view words) = 0;
  virtual std::int32_t GetLastAutoIncValue() = 0;
  // The table's name as messages and custom-function parameters show it.
  virtual std::string TableName() const = 0;
};

// The nested query of an IN (SELECT ...) predicate, reached from the holder
// node (argument 1) through its Query link.
class TSubQueryBlock {
 public:
  virtual ~TSubQueryBlock() = default;
  // Runs the nested query for the predicate, whose argument 0 holds the
  // tested value (already evaluated): afterwards the result cursor shows
  // exactly the rows matching that value.
  virtual void ExecuteSubQuery(TExpToken& predicate) = 0;
  // Records visible in the result cursor after ExecuteSubQuery.
  virtual std::int32_t VisibleRecordCount() = 0;
};

// Evaluates node and everything under it; the result is in node.
void EvaluateExpression(TExpToken& node, const TEvaluationContext& context);
void EvaluateExpression(TExpToken& node, void* record, TExpressionOwner* owner,
                        TColumnValueCallback reader, std::uint32_t locale);

// The truth of a condition's value, read at its type's width (boolean,
// smallint and word 16 bits, integer 32, largeint 64); other types by their
// first min(size, 8) bytes.
bool ConditionHolds(const TExpToken& node);

// The source a node is bound to (its Owner link), else the fallback's; nullptr
// when neither implements TExpressionSource.
TExpressionSource* FindExpressionSource(const TExpToken& node, TExpressionOwner* fallback);

}  // namespace korvel
