/*
 * Stores literal constants end to end in one byte store and one text store, and turns them back
 * into expression nodes on demand. Adding an item records only where it starts; its end comes from
 * the next item's record, so loading, comparing and checking all depend on the offsets staying in
 * order. The free functions decide which parsed items may be packed, fold a sign and its number
 * into one constant, and walk trees with an explicit stack to find packed lists or unpack them.
 */
#include "expressions/constant_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "expressions/operators.h"
#include "foundation/native_value.h"

namespace korvel {

void TConstantList::Add(const TExpToken& constant) {
  const std::size_t size = static_cast<std::size_t>(std::max(constant.DataSize(), 0));
  // Offsets are 32-bit, so neither store may grow past 4294967295 bytes. The test comes before any
  // change, so a list that throws here is left as it was.
  if (bytes_.size() + size > std::numeric_limits<std::uint32_t>::max() ||
      texts_.size() + constant.Text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("constant list too long");
  }
  TItem item;
  // Both offsets are taken before the stores grow: after values of 4 and 8 bytes, the third item
  // starts at 12.
  item.ValueOffset = static_cast<std::uint32_t>(bytes_.size());
  item.TextOffset = static_cast<std::uint32_t>(texts_.size());
  item.Line = constant.Line;
  item.Column = constant.Column;
  item.DataType = constant.DataType;
  item.SubType = constant.SubType;
  item.Scale = constant.Scale;
  item.Flags = static_cast<std::uint8_t>((constant.ConversionFailed ? kConversionFailed : 0) |
                                         (constant.IsNull ? kNull : 0));
  const std::uint8_t* value = constant.Value();
  bytes_.insert(bytes_.end(), value, value + size);
  texts_ += constant.Text;
  items_.push_back(item);
}

void TConstantList::Reserve(std::size_t valueBytes, std::size_t textBytes) {
  bytes_.reserve(valueBytes);
  texts_.reserve(textBytes);
}

void TConstantList::Trim() {
  items_.shrink_to_fit();
  bytes_.shrink_to_fit();
  texts_.shrink_to_fit();
}

// With value offsets 0, 4 and 12 and 20 bytes stored, the ends are 4, 12 and 20. An item without
// bytes ends where it starts.
std::size_t TConstantList::ValueEnd(std::size_t i) const {
  return i + 1 < items_.size() ? items_[i + 1].ValueOffset : bytes_.size();
}

std::size_t TConstantList::TextEnd(std::size_t i) const {
  return i + 1 < items_.size() ? items_[i + 1].TextOffset : texts_.size();
}

// Attributes not set here or in LoadValue stay as the node had them, so callers fill in Query and
// Owner themselves. An index past the end throws std::out_of_range.
void TConstantList::Load(std::size_t i, TExpToken& node) const {
  const TItem& item = items_.at(i);
  node.Kind = nkConstantValue;
  node.Code = 0;
  node.Text.assign(texts_, item.TextOffset, TextEnd(i) - item.TextOffset);
  node.Line = item.Line;
  node.Column = item.Column;
  LoadValue(i, node);
}

void TConstantList::LoadValue(std::size_t i, TExpToken& node) const {
  const TItem& item = items_.at(i);
  node.IsNull = (item.Flags & kNull) != 0;
  node.ConversionFailed = (item.Flags & kConversionFailed) != 0;
  node.DataType = item.DataType;
  node.SubType = item.SubType;
  node.Scale = item.Scale;
  node.SetValueBytes(bytes_.data() + item.ValueOffset,
                     static_cast<std::int32_t>(ValueEnd(i) - item.ValueOffset));
}

// The view points into texts_, so it must not be used after the list changes or is destroyed.
std::string_view TConstantList::ItemText(std::size_t i) const {
  const TItem& item = items_.at(i);
  return std::string_view(texts_).substr(item.TextOffset, TextEnd(i) - item.TextOffset);
}

// Order counts, and line and column are ignored like the text. Values are compared as stored
// bytes.
bool TConstantList::Same(const TConstantList& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const TItem& a = items_[i];
    const TItem& b = other.items_[i];
    const std::size_t size = ValueEnd(i) - a.ValueOffset;
    if (a.DataType != b.DataType || a.SubType != b.SubType || a.Scale != b.Scale ||
        a.Flags != b.Flags || size != other.ValueEnd(i) - b.ValueOffset) {
      return false;
    }
    // Sizes are known to be equal here. Empty values skip memcmp, which must not be given the null
    // pointer an empty store may return.
    if (size > 0 && std::memcmp(bytes_.data() + a.ValueOffset,
                                other.bytes_.data() + b.ValueOffset, size) != 0) {
      return false;
    }
  }
  return true;
}

void TConstantList::CheckInvariants() const {
  std::size_t value = 0;
  std::size_t text = 0;
  for (const TItem& item : items_) {
    // Equal offsets pass because an item may have no bytes. A falling offset would make the
    // unsigned size, end minus start, wrap around.
    if (item.ValueOffset < value || item.ValueOffset > bytes_.size()) {
      throw std::logic_error("TConstantList 1: value outside the store");
    }
    if (item.TextOffset < text || item.TextOffset > texts_.size()) {
      throw std::logic_error("TConstantList 1: text outside the store");
    }
    value = item.ValueOffset;
    text = item.TextOffset;
    if ((item.Flags & ~(kConversionFailed | kNull)) != 0) {
      throw std::logic_error("TConstantList 2: unknown flags");
    }
  }
}

// A list record keeps only value, text and position, so a node carrying anything more would lose
// it when packed.
bool PackableListItem(const TExpToken& item) {
  return item.Kind == nkConstantValue && item.Code == 0 && !item.IsNull &&
         item.DataType != 0 && item.Left() == nullptr && item.Right() == nullptr &&
         item.ArgumentCount() == 0 && item.SourceColumn == nullptr && !item.List;
}

bool IsSignedNumber(const TExpToken& item) {
  if (item.Kind != nkUnaryOperator || (item.Code != ocNegate && item.Code != ocUnaryPlus)) {
    return false;
  }
  const TExpToken* number = item.Left();
  return number != nullptr && item.Right() == nullptr && item.ArgumentCount() == 0 &&
         PackableListItem(*number) &&
         (number->DataType == dtInteger || number->DataType == dtLargeInt ||
          number->DataType == dtFloat);
}

// Call only when IsSignedNumber holds, since the operand is dereferenced unchecked.
TExpTokenPtr SignedNumberValue(const TExpToken& item) {
  const TExpToken& number = *item.Left();
  auto value = std::make_unique<TExpToken>();
  value->Assign(number);
  EvalUnaryOperator(item.Code, number, *value);
  // The constant replaces the sign node, so it takes that node's text and position, not the bare
  // number's.
  value->Text = item.Text;
  value->Line = item.Line;
  value->Column = item.Column;
  return value;
}

TInListItems::TInListItems(const TExpToken& node) : node_(node) {
  // Argument 0 is the tested value: four arguments mean three items, and none gives 0 rather than
  // -1.
  count_ = node.List ? static_cast<int>(node.List->Count())
                     : std::max(node.ArgumentCount() - 1, 0);
}

const TExpToken* TInListItems::At(int i) {
  if (!node_.List) return node_.GetArgument(i + 1);
  // A negative index would become a huge one in the cast below and make Load throw.
  if (i < 0 || i >= count_) return nullptr;
  node_.List->Load(static_cast<std::size_t>(i), scratch_);
  scratch_.Query = node_.Query;
  scratch_.Owner = node_.Owner;
  return &scratch_;
}

void UnpackConstantLists(TExpToken* tree) {
  std::vector<TExpToken*> pending;
  if (tree != nullptr) pending.push_back(tree);
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node->List) {
      // The local pointer keeps the list alive while its items are read, after the node has let go
      // of it.
      const std::shared_ptr<const TConstantList> list = std::move(node->List);
      node->List.reset();
      for (std::size_t i = 0; i < list->Count(); ++i) {
        auto item = std::make_unique<TExpToken>();
        list->Load(i, *item);
        item->Query = node->Query;
        item->Owner = node->Owner;
        item->Parent = node;
        // Appending after the tested value makes item i argument i + 1, the place TInListItems
        // reads it from.
        node->AddArgument(std::move(item));
      }
    }
    if (node->Left() != nullptr) pending.push_back(node->Left());
    if (node->Right() != nullptr) pending.push_back(node->Right());
    for (int i = 0; i < node->ArgumentCount(); ++i) {
      if (node->GetArgument(i) != nullptr) pending.push_back(node->GetArgument(i));
    }
  }
}

TExpTokenPtr ExpandConstantLists(const TExpToken* tree) {
  // Only the copy is unpacked; the given tree keeps its packed lists.
  TExpTokenPtr copy = CopyExpression(tree);
  UnpackConstantLists(copy.get());
  return copy;
}

bool HasConstantList(const TExpToken* tree) {
  if (tree == nullptr) return false;
  std::vector<const TExpToken*> pending{tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node->List) return true;
    if (node->Left() != nullptr) pending.push_back(node->Left());
    if (node->Right() != nullptr) pending.push_back(node->Right());
    for (int i = 0; i < node->ArgumentCount(); ++i) {
      if (node->GetArgument(i) != nullptr) pending.push_back(node->GetArgument(i));
    }
  }
  return false;
}

}  // namespace korvel
