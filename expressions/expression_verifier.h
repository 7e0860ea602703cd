#pragma once

// TExpressionVerifier: the type checker of expression trees. It walks a
// freshly parsed tree, resolves column names through its owner's resolver,
// checks every operand against what its operator or function accepts, and
// gives every node its result type, subtype, size and scale, which the
// evaluator relies on. It also sets parent links, turns bare conditions into
// comparisons with TRUE where asked, converts date and time literals written
// as strings, and sizes CAST results. The rules themselves are data
// (type_tables.h).
//
// After VerifyExpression returns, the tree holds:
//  1. Every node's parent link names the node that owns it (the root's is
//     the given parent, nil for VerifyExpression).
//  2. Every operator, predicate and checked function node carries the type
//     its rules give; with the wrap flag no boolean or integer column,
//     constant or typed function stands directly under NOT, AND, OR or at the
//     root: each became "x = TRUE".
// A failure raises the engine error with the verifier's code and context; the
// tree is then partly typed and must not be evaluated.

#include <cstdint>
#include <string>
#include <string_view>

#include "expressions/exp_token.h"
#include "expressions/expression_errors.h"
#include "expressions/expression_links.h"
#include "expressions/type_tables.h"
#include "foundation/error_codes.h"

namespace korvel {

class TSafeObject;

// Engine code of a filter's expression errors, and its context words.
inline constexpr ErrorCode kFilterExpressionError = KORVEL_INVALIDFILTER;

// Longest CAST length: characters of a string, bytes of a byte value, and
// bytes of a wide-character string (two per character).
inline constexpr std::int64_t kMaxCastLength = 512;
// Largest scale a BCD CAST may name (BCD arithmetic keeps four places).
inline constexpr std::int64_t kMaxCastScale = 4;

// What the verifier asks of a statement block for LASTAUTOINC and
// IDENT_CURRENT: a new source table of the block, added to its function
// tables under the given table name, which the call node then belongs to.
// The block keeps and frees it.
class TFunctionTableBinder {
 public:
  virtual ~TFunctionTableBinder() = default;
  virtual TExpressionOwner* AddFunctionTable(std::string_view tableName) = 0;
};

// Answers true when the column is known, having filled the node's field
// number, data type, subtype, size and scale (and, for SQL, its owner).
using TNameResolver = bool (*)(void* data, TExpToken& node);

class TExpressionVerifier : public TExpressionErrorSettings {
 public:
  // Owner: the cursor or statement that owns the verifier (not owned). The
  // error settings start as a filter's.
  explicit TExpressionVerifier(TSafeObject* owner);
  virtual ~TExpressionVerifier();
  TExpressionVerifier(const TExpressionVerifier&) = delete;
  TExpressionVerifier& operator=(const TExpressionVerifier&) = delete;

  // ---- Settings made by the owner, used in every error (expression_errors.h).

  // The resolver and its data; a nil callback leaves column names as the
  // parser made them. A statement block passes itself as functionTables so
  // that LASTAUTOINC and IDENT_CURRENT bind a table; without one such calls
  // stay unbound.
  void SetNameResolver(void* data, TNameResolver callback,
                       TFunctionTableBinder* functionTables = nullptr);

  // Verifies the whole tree, root first with no parent. Filters pass true
  // for both flags.
  void VerifyExpression(TExpToken& tree, bool wrapBooleans, bool allowNullOperands);
  // Sets the node's parent, verifies its children, then checks and types the
  // node. The node may be rewritten in place (wrapping).
  void VerifyNode(TExpToken& node, TExpToken* parent, bool wrapBooleans, bool allowNullOperands);

  // ---- Operand checks; each raises the types error at the failing node.
  void CheckOperand(const TExpToken& node, const TTypeCheck& check, bool allowNull) const;
  // NOT needs a boolean, the signs a number.
  void CheckUnaryOperand(const TExpToken& node, bool allowNull) const;
  void CheckBinaryOperands(TExpCode code, const TExpToken& left, const TExpToken& right,
                           bool allowNull) const;
  void CheckComparisonOperands(const TExpToken& left, const TExpToken& right, bool allowNull) const;
  // target: the CAST node, typed by the parser.
  void CheckCastOperand(const TExpToken& value, const TExpToken& target, bool allowNull) const;
  // A string (plain, fixed char, GUID) when of type 1, else a memo.
  void CheckStringOperand(const TExpToken& node, bool allowNull) const;
  void CheckBlobOperand(const TExpToken& node, bool allowNull) const;
  void CheckOrderedOperand(const TExpToken& node, bool allowNull) const;
  void CheckConditionOperand(const TExpToken& node, bool allowNull) const;
  void CheckNumericOperand(const TExpToken& node, bool allowNull) const;
  void CheckNumericOrDateOperand(const TExpToken& node, bool allowNull) const;
  void CheckIntegerOperand(const TExpToken& node, bool allowNull) const;
  void CheckDateTimeOperand(const TExpToken& node, bool allowNull) const;

  // Sizes a CAST node by its own type and its length, precision and scale
  // arguments; raises the length or scale error when they are out of range.
  void SetCastSize(TExpToken& node) const;
  // Gives the node the common type of its arguments from firstIndex on
  // (named in the all-NULL error), then wraps it where asked.
  void CommonArgumentType(TExpToken& node, int firstIndex, std::string_view name,
                          bool wrapBooleans);
  // When reference is a date, time or timestamp and literal a string
  // constant, the literal must read as that type: it is converted in place.
  // The NULL literal '' only takes the type and stays NULL.
  void CoerceDateConstant(const TExpToken& reference, TExpToken& literal) const;
  // With wrapBooleans, a boolean or integer node at the root or under NOT,
  // AND or OR becomes "node = TRUE" in place.
  void WrapBooleanOperand(TExpToken& node, const TExpToken* parent, bool wrapBooleans) const;

  // ---- Node-kind expectations.
  void ExpectColumnName(const TExpToken& node) const;
  void ExpectConstantValue(const TExpToken& node) const;
  void ExpectColumnOrConstant(const TExpToken& node) const;

  // ---- Raisers: the message, " in ", the context words, at a position.
  [[noreturn]] void RaiseExpectedTypes(const TExpToken& node, const TTypeCheck& check) const;
  [[noreturn]] void RaiseExpected(const TExpToken& node, std::string_view item) const;
  // kindMask: bit (1 << kind) for each kind named.
  [[noreturn]] void RaiseExpectedNodeKind(const TExpToken& node, std::uint32_t kindMask) const;
  [[noreturn]] void RaiseErrorAt(std::string_view message, std::int32_t line,
                                 std::int32_t column) const;
  // At the node standing last in the node's subtree.
  [[noreturn]] void RaiseErrorAtEnd(const TExpToken& node, std::string_view message) const;

 private:
  void VerifyUnary(TExpToken& node, bool allowNull);
  void VerifyBinary(TExpToken& node, bool allowNull);
  void VerifyPredicate(TExpToken& node, bool allowNull);
  void VerifyPackedList(TExpToken& node, bool allowNull);
  void VerifyColumn(TExpToken& node);
  void VerifyFunction(TExpToken& node, bool wrapBooleans, bool allowNull);
  void VerifyCustomFunction(TExpToken& node, bool allowNull);
  void VerifyExtract(TExpToken& node, bool allowNull);
  void BindFunctionTable(TExpToken& node) const;
  // The argument at index; raises the expected error naming "expression"
  // when the node lacks it.
  TExpToken& Argument(const TExpToken& node, int index) const;
  std::int64_t CastArgumentValue(const TExpToken& node, int index, std::string_view message) const;

  void* resolverData_ = nullptr;
  TNameResolver resolver_ = nullptr;
  TFunctionTableBinder* functionTables_ = nullptr;
};

}  // namespace korvel
