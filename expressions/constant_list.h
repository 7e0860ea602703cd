#pragma once

// TConstantList: the values of an IN list whose items are all literals,
// packed into one store. A list of n literals as n tree nodes costs a node
// (some hundred bytes) per item, and again for every copy of the tree a
// statement makes; packed, an item costs its record and its bytes, and
// copies of the tree share the list (it is never changed once attached to a
// node). An IN node holding a list keeps only its tested value as argument
// 0; TInListItems presents both forms of an IN list item by item.
//
// Invariants (CheckInvariants):
//  1. Items' value offsets and text offsets ascend and lie within bytes_
//     and texts_.
//  2. An item's flags hold only the conversion-failed and NULL bits.
//  3. A list attached to a node holds at least one item (tree_check.h).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/exp_token.h"

namespace korvel {

class TConstantList {
 public:
  // Appends the constant's value part, text and position.
  void Add(const TExpToken& constant);
  // Room for values and texts of these sizes in all, so that a list whose
  // size is known grows without spare room.
  void Reserve(std::size_t valueBytes, std::size_t textBytes);
  // Gives back the room growth left unused (a parsed list is final).
  void Trim();
  std::size_t Count() const { return items_.size(); }
  // Makes node the constant of item i: kind, code 0, text, position and
  // value part; every other attribute as a new node has it.
  void Load(std::size_t i, TExpToken& node) const;
  // The value part of item i only (is-null, conversion-failed, type,
  // subtype, scale, bytes): what comparing with it reads.
  void LoadValue(std::size_t i, TExpToken& node) const;
  // The text item i was written as.
  std::string_view ItemText(std::size_t i) const;
  // The bytes of item i's value; the text bytes of every item.
  std::size_t ItemValueSize(std::size_t i) const { return ValueEnd(i) - items_.at(i).ValueOffset; }
  std::size_t TextBytes() const { return texts_.size(); }
  // Item by item: value part, text ignored.
  bool Same(const TConstantList& other) const;
  // A list of "?" markers: its items are the statement's parameters (NULL
  // until bound), and each binding gives the node a new list of the values.
  void MarkParameters() { parameters_ = true; }
  bool Parameters() const { return parameters_; }
  void CheckInvariants() const;

 private:
  // An item's bytes and text run to the next item's (or the store's end).
  struct TItem {
    std::uint32_t ValueOffset = 0;
    std::uint32_t TextOffset = 0;
    std::int32_t Line = 0;
    std::int32_t Column = 0;
    std::uint8_t DataType = 0;
    std::uint8_t SubType = 0;
    std::uint8_t Scale = 0;
    std::uint8_t Flags = 0;
  };
  static constexpr std::uint8_t kConversionFailed = 1;
  static constexpr std::uint8_t kNull = 2;

  std::size_t ValueEnd(std::size_t i) const;
  std::size_t TextEnd(std::size_t i) const;

  // A deque grows without copying what it holds: a long list never holds
  // its records twice while it is read.
  std::deque<TItem> items_;
  std::vector<std::uint8_t> bytes_;
  std::string texts_;
  bool parameters_ = false;
};

// Whether a parsed IN-list item can go into a packed list of literals: a
// typed literal constant, not NULL, with no operands or arguments.
bool PackableListItem(const TExpToken& item);

// Whether a parsed IN-list item is a sign before a number literal ("-5",
// "+2.5"), and that item's value as one constant (the value, type and text
// evaluating it gives, at its place).
bool IsSignedNumber(const TExpToken& item);
TExpTokenPtr SignedNumberValue(const TExpToken& item);

// The items of an IN / NOT IN node (arguments 1.. or its packed list), one
// at a time: At(i) of a packed item loads it into this object's own node,
// which the next At call overwrites.
class TInListItems {
 public:
  explicit TInListItems(const TExpToken& node);
  int Count() const { return count_; }
  // Item i (0-based); nullptr for a nil argument.
  const TExpToken* At(int i);

 private:
  const TExpToken& node_;
  int count_ = 0;
  TExpToken scratch_;
};

// Every packed list of the tree becomes argument nodes again, in place (for
// a reader that knows only argument lists: the stream format).
void UnpackConstantLists(TExpToken* tree);
// A copy of the tree with its packed lists unpacked.
TExpTokenPtr ExpandConstantLists(const TExpToken* tree);
// Whether any node of the tree holds a packed list.
bool HasConstantList(const TExpToken* tree);

}  // namespace korvel
