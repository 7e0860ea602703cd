/*
 * Implements a tree node's value buffer, its setters and child ownership, then the functions that
 * copy, compare, search and measure whole trees. A value's bytes live in a buffer that grows but
 * does not shrink, while the data size and type fields say how to read them, so the typed setters
 * write these together. The tree functions keep their own stack of raw node pointers and rely on
 * the tree staying unchanged during the walk. CopyExpression builds on Assign, which leaves
 * children and parent alone, and SameExpression pairs nodes up and leaves their attributes to
 * SameToken.
 */
#include "expressions/exp_token.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "expressions/constant_list.h"
#include "storage/engine/custom_value_slot.h"

namespace korvel {

namespace {

// Folds only the letters a to z, by subtracting 32 ('u' 117 becomes 'U' 85). Other bytes, accented
// letters included, must match exactly, so the result does not depend on a locale.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The const Value() returns this for a node without a buffer, so reading a fixed-size value there
// yields zeros instead of following a null pointer.
const std::uint8_t TExpToken::kNoValue[kMinValueCapacity] = {};

TExpToken::TExpToken() = default;

TExpToken::TExpToken(TExpNodeKind kind, TExpCode code, std::string text) : TExpToken() {
  Kind = kind;
  Code = code;
  Text = std::move(text);
}

TExpToken::~TExpToken() {
  // Detach every descendant into a work list so that freeing never recurses:
  // a node popped here has no children left when its destructor runs.
  std::vector<std::unique_ptr<TExpToken>> pending;
  auto detach = [&pending](TExpToken& node) {
    if (node.left_) pending.push_back(std::move(node.left_));
    if (node.right_) pending.push_back(std::move(node.right_));
    for (auto& argument : node.arguments_) {
      if (argument) pending.push_back(std::move(argument));
    }
    node.arguments_.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    // Ownership is moved out before the pop because detach pushes into the same vector, which may
    // reallocate and would invalidate a reference to its last element.
    std::unique_ptr<TExpToken> node = std::move(pending.back());
    pending.pop_back();
    detach(*node);
  }
}

// Example: a first request for 10 bytes allocates 40, a later one for 41 gives 80, and one for 200
// then gives 200, since doubling to 160 is not enough.
void TExpToken::GrowValue(std::int32_t size) {
  // The first buffer is exact (most values are set once); a buffer that has
  // to grow again at least doubles, so a column reader meeting ever longer
  // values reallocates a logarithmic number of times.
  std::int64_t wanted = std::max(size, kMinValueCapacity);
  if (capacity_ > 0) wanted = std::max<std::int64_t>(wanted, std::int64_t{capacity_} * 2);
  // The doubling runs in 64 bits so it cannot overflow. The cap cannot fall below the request,
  // which is itself a 32-bit number.
  wanted = std::min<std::int64_t>(wanted, std::numeric_limits<std::int32_t>::max());
  auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(wanted));  // zeroed
  // Copies the full old capacity, not just the data size, because a writer may have stored bytes
  // after ReserveValue and before setting the size.
  if (value_) std::memcpy(buffer.get(), value_.get(), static_cast<std::size_t>(capacity_));
  value_ = std::move(buffer);
  capacity_ = static_cast<std::int32_t>(wanted);
}

// SetSize comes here when the size is negative or exceeds the capacity. A negative size becomes 0,
// which reserves nothing.
void TExpToken::SetSizeReserving(std::int32_t size) {
  if (size < 0) size = 0;
  ReserveValue(size);
  dataSize_ = size;
}

// The data must not point into this node's own buffer, since SetSize may replace that buffer
// before the copy. A null pointer sets the size and leaves the bytes as they stand. Type and NULL
// flag are up to the caller.
void TExpToken::SetValueBytes(const void* data, std::int32_t size) {
  SetSize(size);
  if (dataSize_ > 0 && data != nullptr) {
    std::memcpy(value_.get(), data, static_cast<std::size_t>(dataSize_));
  }
}

// "abc" gets data size 4, and an empty text gets size 1 and is not NULL. The text must not view
// this node's own buffer, and its length plus one must fit in 32 bits.
void TExpToken::SetStringValue(std::string_view text) {
  auto length = static_cast<std::int32_t>(text.size());
  SetSize(length + 1);
  std::memcpy(value_.get(), text.data(), text.size());
  value_[static_cast<std::size_t>(length)] = 0;
  DataType = 1;
  SubType = 0;
  Scale = 0;
  IsNull = false;
}

void TExpToken::SetIntegerValue(std::int32_t value) {
  SetValueBytes(&value, sizeof value);
  DataType = 6;
  SubType = 0;
  Scale = 0;
  IsNull = false;
}

void TExpToken::SetLargeIntValue(std::int64_t value) {
  SetValueBytes(&value, sizeof value);
  DataType = 18;
  SubType = 0;
  Scale = 0;
  IsNull = false;
}

void TExpToken::SetFloatValue(double value) {
  SetValueBytes(&value, sizeof value);
  DataType = 7;
  SubType = 0;
  Scale = 0;
  IsNull = false;
}

void TExpToken::SetBooleanValue(bool value) {
  // A boolean takes 16 bits, the width at which ConditionHolds reads it.
  std::uint16_t flag = value ? 1 : 0;
  SetValueBytes(&flag, sizeof flag);
  DataType = 4;
  SubType = 0;
  Scale = 0;
  IsNull = false;
}

// Pointer members are copied as they are, so both nodes name the same owner, query, aggregate term
// and source column. None of these is duplicated, and they must outlive the copy's use of them.
void TExpToken::Assign(const TExpToken& source) {
  if (&source == this) return;
  Text = source.Text;
  Kind = source.Kind;
  Code = source.Code;
  OptimizeLevel = source.OptimizeLevel;
  MatchCount = source.MatchCount;
  Cost = source.Cost;
  Depth = source.Depth;
  ColumnName = source.ColumnName;
  FieldNumber = source.FieldNumber;
  TableQualifier = source.TableQualifier;
  Owner = source.Owner;
  Query = source.Query;
  SourceColumn = source.SourceColumn;
  AggregateTerm = source.AggregateTerm;
  CompareLength = source.CompareLength;
  CaseInsensitive = source.CaseInsensitive;
  ReservedFlag = source.ReservedFlag;
  Line = source.Line;
  Column = source.Column;
  List = source.List;
  AssignValue(source);
}

void TExpToken::AssignValue(const TExpToken& source) {
  if (&source == this) return;
  // The source is const, so a source without a buffer is not made to allocate one. Its size of 0
  // then empties this node's value while the buffer here is kept.
  SetValueBytes(source.Value(), source.DataSize());
  IsNull = source.IsNull;
  ConversionFailed = source.ConversionFailed;
  DataType = source.DataType;
  SubType = source.SubType;
  Scale = source.Scale;
}

// A null result can mean an index out of range or a nil entry, so callers that must tell them
// apart need ArgumentCount.
TExpToken* TExpToken::GetArgument(int index) const {
  if (index < 0 || index >= ArgumentCount()) return nullptr;
  return arguments_[static_cast<std::size_t>(index)].get();
}

void TExpToken::SetArgument(int index, std::unique_ptr<TExpToken> node) {
  if (index < 0) return;
  // Storing at index 2 of an empty list gives a count of 3, with nil at 0 and 1.
  if (index >= ArgumentCount()) arguments_.resize(static_cast<std::size_t>(index) + 1);
  arguments_[static_cast<std::size_t>(index)] = std::move(node);
}

void TExpToken::AddArgument(std::unique_ptr<TExpToken> node) {
  arguments_.push_back(std::move(node));
}

std::unique_ptr<TExpToken> TExpToken::TakeArgument(int index) {
  if (index < 0 || index >= ArgumentCount()) return nullptr;
  // The emptied entry stays in the list, so the count and the positions of later arguments do not
  // shift.
  return std::move(arguments_[static_cast<std::size_t>(index)]);
}

void TExpToken::SetArgumentCount(int count) {
  if (count < 0) count = 0;
  arguments_.resize(static_cast<std::size_t>(count));
}

// The single test behind GetValueType, GetValueSubtype, GetValueSize and GetValue, which must
// agree on the form presented. The terminator is not counted, so a string exactly at the limit
// still presents its own bytes.
bool TExpToken::UsesValueSlot() const {
  if (DataType == 3) return true;
  return DataType == 1 && dataSize_ - 1 > kValueSlotTextLimit;
}

std::uint8_t TExpToken::GetValueType() const {
  return UsesValueSlot() ? kValueSlotType : DataType;
}

std::uint8_t TExpToken::GetValueSubtype() const {
  return UsesValueSlot() ? kValueSlotSubtype : SubType;
}

std::int32_t TExpToken::GetValueSize() const {
  return UsesValueSlot() ? kValueSlotSize : dataSize_;
}

// The area must have room for GetValueSize() bytes. A slot written here refers to this node's
// buffer, so it must not be used after the value grows or the node is freed.
void TExpToken::GetValue(void* area) const {
  if (!UsesValueSlot()) {
    if (dataSize_ > 0) std::memcpy(area, value_.get(), static_cast<std::size_t>(dataSize_));
    return;
  }
  // Text (strings and memos) carries a terminator that is not part of its
  // length; binary and graphic BLOBs are all data.
  bool isText = DataType == 1 || SubType == 22;
  // A memo of data size 501 has length 500, while a binary BLOB of 501 stays 501. The max keeps an
  // empty text at 0 rather than -1.
  std::int32_t length = isText ? std::max(dataSize_ - 1, 0) : dataSize_;
  WriteValueSlot(area, length, Value());
}

TExpTokenPtr NewExpToken(TExpNodeKind kind, TExpCode code, std::string text) {
  return std::make_unique<TExpToken>(kind, code, std::move(text));
}

// ---------------------------------------------------------------------------
// Tree tools. Each walks with an explicit stack, so depth costs heap, not
// the thread's stack.

TExpTokenPtr CopyExpression(const TExpToken* tree) {
  if (tree == nullptr) return nullptr;
  auto root = std::make_unique<TExpToken>();
  root->Assign(*tree);
  struct Step {
    const TExpToken* source;
    TExpToken* copy;
  };
  std::vector<Step> pending{{tree, root.get()}};
  auto copyChild = [&pending](const TExpToken* sourceChild, TExpToken* parentCopy) {
    auto child = std::make_unique<TExpToken>();
    child->Assign(*sourceChild);
    // Assign does not touch Parent, so the link is set here, and only where the source had one.
    if (sourceChild->Parent != nullptr) child->Parent = parentCopy;
    // The raw pointer stays valid when the unique_ptr is handed to the parent, because the node
    // itself does not move.
    pending.push_back({sourceChild, child.get()});
    return child;
  };
  while (!pending.empty()) {
    // Taken by value, since copyChild pushes onto the same vector and may move its elements.
    Step step = pending.back();
    pending.pop_back();
    if (step.source->Left()) step.copy->SetLeft(copyChild(step.source->Left(), step.copy));
    if (step.source->Right()) step.copy->SetRight(copyChild(step.source->Right(), step.copy));
    // Sizing the list first keeps nil arguments at their places, the last ones included, so the
    // copy has the same count as the source.
    step.copy->SetArgumentCount(step.source->ArgumentCount());
    for (int i = 0; i < step.source->ArgumentCount(); ++i) {
      const TExpToken* argument = step.source->GetArgument(i);
      if (argument) step.copy->SetArgument(i, copyChild(argument, step.copy));
    }
  }
  return root;
}

void FreeExpression(TExpTokenPtr& tree) { tree.reset(); }

// Text, position, field number and the links are not compared. Two constants spelled differently
// but holding the same type and bytes are equal, and so are two columns with the same names but
// different owners.
bool SameToken(const TExpToken& a, const TExpToken& b) {
  if (a.Kind != b.Kind || a.Code != b.Code) return false;
  if (!SameTextIgnoringCase(a.ColumnName, b.ColumnName)) return false;
  if (!SameTextIgnoringCase(a.TableQualifier, b.TableQualifier)) return false;
  if (a.CompareLength != b.CompareLength || a.CaseInsensitive != b.CaseInsensitive ||
      a.ReservedFlag != b.ReservedFlag || a.DataType != b.DataType || a.SubType != b.SubType ||
      a.DataSize() != b.DataSize() || a.Scale != b.Scale) {
    return false;
  }
  if (static_cast<bool>(a.List) != static_cast<bool>(b.List)) return false;
  // Copies of a node share one list, so equal pointers settle the question without comparing
  // items.
  if (a.List && a.List != b.List && !a.List->Same(*b.List)) return false;
  if (a.Kind == nkConstantValue) {
    if (a.IsNull != b.IsNull) return false;
    if (a.DataSize() > 0 &&
        std::memcmp(a.Value(), b.Value(), static_cast<std::size_t>(a.DataSize())) != 0) {
      return false;
    }
  }
  return true;
}

bool SameExpression(const TExpToken* a, const TExpToken* b) {
  std::vector<std::pair<const TExpToken*, const TExpToken*>> pending{{a, b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x == nullptr || y == nullptr) {
      if (x != y) return false;
      continue;
    }
    // Without this check, extra arguments of y would go unvisited, because the loop below runs
    // over the count of x.
    if (x->ArgumentCount() != y->ArgumentCount()) return false;
    if (!SameToken(*x, *y)) return false;
    pending.emplace_back(x->Left(), y->Left());
    pending.emplace_back(x->Right(), y->Right());
    for (int i = 0; i < x->ArgumentCount(); ++i) {
      pending.emplace_back(x->GetArgument(i), y->GetArgument(i));
    }
  }
  return true;
}

const TExpToken* FindFirstFieldReference(const TExpToken* tree) {
  // Pre-order, left to right: children are pushed in reverse.
  std::vector<const TExpToken*> pending{tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    switch (node->Kind) {
      case nkColumnName:
        return node;
      case nkUnaryOperator:
        pending.push_back(node->Left());
        break;
      case nkBinaryOperator:
      case nkCompareOperator:
        // For A + B the right side goes in first, so A is popped and searched before B.
        pending.push_back(node->Right());
        pending.push_back(node->Left());
        break;
      case nkExtendedOperator:
      case nkFunctionName:
        for (int i = node->ArgumentCount() - 1; i >= 0; --i) pending.push_back(node->GetArgument(i));
        break;
      default:
        break;
    }
  }
  return nullptr;
}

TExpToken* FindFirstFieldReference(TExpToken* tree) {
  return const_cast<TExpToken*>(FindFirstFieldReference(static_cast<const TExpToken*>(tree)));
}

namespace {

// The last-positioned node of a subtree, without recursion: walk down to the
// leaves first, then settle each binary node from its sides' results.
TExpToken* LastPositioned(TExpToken* tree) {
  if (tree == nullptr) return nullptr;
  struct Frame {
    TExpToken* node;
    bool expanded;
  };
  std::vector<Frame> pending{{tree, false}};
  std::vector<TExpToken*> results;
  while (!pending.empty()) {
    Frame frame = pending.back();
    pending.pop_back();
    TExpToken* node = frame.node;
    bool binary = node->Kind == nkBinaryOperator || node->Kind == nkCompareOperator;
    // A unary node is replaced by its operand, so the operator's own position plays no part.
    if (node->Kind == nkUnaryOperator && node->Left()) {
      pending.push_back({node->Left(), false});
      continue;
    }
    // Functions, predicates, columns and constants stand for themselves, and their arguments are
    // not looked at. A binary node lacking an operand is treated the same way.
    if (!binary || !node->Left() || !node->Right()) {
      results.push_back(node);
      continue;
    }
    // On the first visit the node is put back beneath its operands, so it comes up again once both
    // have left a result.
    if (!frame.expanded) {
      pending.push_back({node, true});
      pending.push_back({node->Right(), false});
      pending.push_back({node->Left(), false});
      continue;
    }
    // The left side was processed first, so the right side's result is on top.
    TExpToken* right = results.back();
    results.pop_back();
    TExpToken* left = results.back();
    results.pop_back();
    bool leftLater = left->Line > right->Line ||
                     (left->Line == right->Line && left->Column > right->Column);
    results.push_back(leftLater ? left : right);
  }
  return results.back();
}

}  // namespace

TExpToken* LastPositionedNode(TExpToken* tree) { return LastPositioned(tree); }

TExpCode AggregateCode(std::string_view name) {
  static constexpr std::pair<std::string_view, TExpCode> kAggregates[] = {
      {"SUM", fcSum}, {"RUNSUM", fcRunSum}, {"COUNT", fcCount}, {"MIN", fcMin},
      {"MAX", fcMax}, {"AVG", fcAvg},       {"STDDEV", fcStdDev}};
  for (const auto& [word, code] : kAggregates) {
    // The whole name must match, so RUNSUM is not taken for SUM.
    if (SameTextIgnoringCase(name, word)) return code;
  }
  return 0;
}

// Null children are pushed and then skipped, so a null tree gives 0. For a + b the root counts 1
// and the operands 2, giving 2.
int ExpressionDepth(const TExpToken* tree) {
  int deepest = 0;
  std::vector<std::pair<const TExpToken*, int>> pending{{tree, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    deepest = std::max(deepest, depth);
    pending.emplace_back(node->Left(), depth + 1);
    pending.emplace_back(node->Right(), depth + 1);
    for (int i = 0; i < node->ArgumentCount(); ++i) {
      pending.emplace_back(node->GetArgument(i), depth + 1);
    }
  }
  return deepest;
}

}  // namespace korvel
