#pragma once

// TExpToken: one node of an expression tree (filters, computed fields, every
// SQL expression), and the tools that copy, free, compare, search and render
// whole trees.
//
// Invariants of a tree (CheckExpressionTree in tree_check.h asserts them):
//  1. A node owns its left and right operands and its non-nil arguments; no
//     node is owned twice, so a tree is a tree (no sharing, no cycles).
//  2. Kind and code are known and match (expression_codes.h); a unary node
//     has a left operand only, binary and compare nodes both operands, column,
//     constant, predicate and function nodes no operands.
//  3. Predicates and functions carry an argument count their code allows.
//  4. A parent link, when set, names the node that owns this one.
//  5. DataSize() >= 0. The value buffer is absent (ValueCapacity() 0, only
//     while DataSize() is 0) or holds at least kMinValueCapacity bytes; it
//     always holds at least DataSize() bytes.
//  6. No path from the root is longer than kMaxExpressionDepth nodes.
//  7. Only an IN or NOT IN node holds a packed list (List); it then has its
//     tested value as its only argument and the list at least one item.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/expression_codes.h"
#include "expressions/expression_links.h"

namespace korvel {

class TConstantList;

// The smallest value buffer a node allocates: any value of a fixed-size type
// (a BCD is 34 bytes) fits, so code that stores or loads one of them by its
// type needs no reserve of its own. A node allocates nothing until it holds
// a value, and then only what the value needs: a statement of many small
// constants costs in proportion to them.
inline constexpr std::int32_t kMinValueCapacity = 40;
// Longest column name or table qualifier.
inline constexpr std::size_t kMaxColumnNameLength = 255;
// Deepest tree any walk, the reader or the parser accepts (root at depth 1).
// Recursive walks stay well inside a thread's stack at this depth.
inline constexpr int kMaxExpressionDepth = 4096;

class TExpToken {
 public:
  TExpToken();
  TExpToken(TExpNodeKind kind, TExpCode code, std::string text);
  // Frees the subtrees it owns (without recursion, so any depth is safe).
  ~TExpToken();
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  // ---- Attributes.
  std::string Text;
  TExpNodeKind Kind = 0;
  TExpCode Code = 0;
  std::uint8_t OptimizeLevel = 0;  // 0 none, 1 partial, 2 full
  std::int32_t MatchCount = 0;     // filter analysis estimate; not streamed
  std::int64_t Cost = 0;           // filter analysis estimate; not streamed
  std::int32_t Depth = 0;          // rating depth of the filter analysis; not streamed
  std::string ColumnName;
  std::int16_t FieldNumber = 0;
  std::string TableQualifier;
  TExpressionOwner* Owner = nullptr;  // not owned
  TQueryBlock* Query = nullptr;       // not owned
  // A constant taken from a column remembers that column's node; not owned.
  const TExpToken* SourceColumn = nullptr;
  // The aggregate term made for an aggregate call; not owned.
  TAggregateTermLink* AggregateTerm = nullptr;
  bool IsNull = false;
  bool ConversionFailed = false;
  std::int32_t CompareLength = 0;  // kind 3: leading characters compared, 0 all
  bool CaseInsensitive = false;
  std::uint8_t ReservedFlag = 0;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::uint8_t Scale = 0;
  std::int32_t Line = 0;
  std::int32_t Column = 0;
  TExpToken* Parent = nullptr;  // set by verification; not owned
  // An IN list of literals packed into one store (constant_list.h), shared
  // by the copies of the node and never changed once set.
  std::shared_ptr<const TConstantList> List;

  // ---- Value buffer.
  // Makes room for size bytes (at least kMinValueCapacity once any room is
  // made); never shrinks, keeps the bytes held and zero-fills the new ones.
  // Cheap when the room is there already.
  void ReserveValue(std::int32_t size) {
    if (size > capacity_) GrowValue(size);
  }
  // Sets the data size (a negative size is 0), making room for it. Column
  // readers set a size per value per row: once the buffer is big enough this
  // stays an inline check, with no allocation.
  void SetSize(std::int32_t size) {
    if (size >= 0 && size <= capacity_) {
      dataSize_ = size;
      return;
    }
    SetSizeReserving(size);
  }
  std::int32_t DataSize() const { return dataSize_; }
  std::int32_t ValueCapacity() const { return capacity_; }
  // The buffer for writing: a node without one gets kMinValueCapacity bytes
  // here, so a fixed-size store needs no reserve. Anything longer is written
  // only after SetSize or ReserveValue made room for it.
  std::uint8_t* Value() {
    if (capacity_ == 0) GrowValue(kMinValueCapacity);
    return value_.get();
  }
  // A node without a buffer reads as kMinValueCapacity zero bytes.
  const std::uint8_t* Value() const { return capacity_ == 0 ? kNoValue : value_.get(); }
  // Room for size bytes, then the buffer: the one call for a writer of a
  // value of that size.
  std::uint8_t* ValueFor(std::int32_t size) {
    ReserveValue(size);
    return Value();
  }
  // Sets data size and bytes together.
  void SetValueBytes(const void* data, std::int32_t size);
  // Value helpers for the common types (set type, size, bytes, not null).
  void SetStringValue(std::string_view text);    // type 1, size characters + 1
  void SetIntegerValue(std::int32_t value);      // type 6, size 4
  void SetLargeIntValue(std::int64_t value);     // type 18, size 8
  void SetFloatValue(double value);              // type 7, size 8
  void SetBooleanValue(bool value);              // type 4, size 2

  // Copies every attribute and the value, but no child: operands and
  // arguments stay as they are, so no two nodes ever own one child. Parent
  // is left unchanged too (it describes where this node stands).
  void Assign(const TExpToken& source);
  // Copies the value part: bytes, is-null, conversion-failed, type, subtype,
  // size, scale.
  void AssignValue(const TExpToken& source);

  // ---- Operands.
  TExpToken* Left() const { return left_.get(); }
  TExpToken* Right() const { return right_.get(); }
  // Replaces (and frees) the operand held before.
  void SetLeft(std::unique_ptr<TExpToken> node) { left_ = std::move(node); }
  void SetRight(std::unique_ptr<TExpToken> node) { right_ = std::move(node); }
  // Hands the operand to the caller, leaving none.
  [[nodiscard]] std::unique_ptr<TExpToken> TakeLeft() { return std::move(left_); }
  [[nodiscard]] std::unique_ptr<TExpToken> TakeRight() { return std::move(right_); }

  // ---- Arguments.
  int ArgumentCount() const { return static_cast<int>(arguments_.size()); }
  // The argument at index; nullptr at or past the end (or below 0).
  TExpToken* GetArgument(int index) const;
  // Stores node at index (freeing what stood there), first growing the list
  // to index + 1 with nil entries. A negative index is ignored.
  void SetArgument(int index, std::unique_ptr<TExpToken> node);
  void AddArgument(std::unique_ptr<TExpToken> node);
  // Hands the argument to the caller, leaving nil at its place.
  [[nodiscard]] std::unique_ptr<TExpToken> TakeArgument(int index);
  // Grows with nil entries or shrinks, freeing the entries cut off.
  void SetArgumentCount(int count);
  void ClearArguments() { SetArgumentCount(0); }

  // ---- Value view for custom-function calls. A string whose character
  // count exceeds kValueSlotTextLimit, and any BLOB, present as a memo of
  // kValueSlotSize bytes holding a TCustomValueSlot (custom_value_slot.h)
  // that points at this node's value; everything else presents its own type,
  // subtype, size and bytes.
  std::uint8_t GetValueType() const;
  std::uint8_t GetValueSubtype() const;
  std::int32_t GetValueSize() const;
  // Writes GetValueSize() bytes to area.
  void GetValue(void* area) const;

 private:
  bool UsesValueSlot() const;
  void GrowValue(std::int32_t size);
  void SetSizeReserving(std::int32_t size);

  static const std::uint8_t kNoValue[kMinValueCapacity];

  std::unique_ptr<std::uint8_t[]> value_;
  std::int32_t capacity_ = 0;
  std::int32_t dataSize_ = 0;
  std::unique_ptr<TExpToken> left_;
  std::unique_ptr<TExpToken> right_;
  std::vector<std::unique_ptr<TExpToken>> arguments_;
};

using TExpTokenPtr = std::unique_ptr<TExpToken>;

// A new node of that kind, code and text.
TExpTokenPtr NewExpToken(TExpNodeKind kind, TExpCode code, std::string text);

// ---- Tree tools. None of them recurses deeper than the tree, and trees deeper
// than kMaxExpressionDepth are never built by the parser or the reader.

// A deep copy; nullptr gives nullptr. Nil arguments stay nil. Parent links of
// the copy are fresh: a copied child whose source had a parent link points at
// its new parent; the copied root keeps no parent.
TExpTokenPtr CopyExpression(const TExpToken* tree);
// Frees the tree and clears the reference; an empty reference does nothing.
void FreeExpression(TExpTokenPtr& tree);
// Structure and SameToken of every pair of nodes; two nils are equal.
bool SameExpression(const TExpToken* a, const TExpToken* b);
// Kind, code, names (case ignored), comparison attributes and type; for
// constants also is-null and the value bytes.
bool SameToken(const TExpToken& a, const TExpToken& b);
// The first column node left to right; nullptr when there is none.
TExpToken* FindFirstFieldReference(TExpToken* tree);
const TExpToken* FindFirstFieldReference(const TExpToken* tree);
// The node of the tree standing last in the text.
TExpToken* LastPositionedNode(TExpToken* tree);
// 21..27 for SUM, RUNSUM, COUNT, MIN, MAX, AVG, STDDEV (case ignored); else 0.
TExpCode AggregateCode(std::string_view name);
// Number of nodes on the longest path from the root (0 for nullptr).
int ExpressionDepth(const TExpToken* tree);
// The tree rendered as SQL text; nullptr gives "".
std::string ExpressionToSql(const TExpToken* tree);

}  // namespace korvel
