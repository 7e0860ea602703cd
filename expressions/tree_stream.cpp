/*
 * Turns an expression tree into a run of length-prefixed records and back, and renumbers node
 * kinds for older peers. Saving makes two passes: the first fixes each record's position and finds
 * what cannot be written, the second writes the records with their children's offsets. Loading
 * reads the records in the same order with its own stack, holds each offset against the place
 * actually reached, and hands the tree over once the structural check passes. Saving writes kinds
 * as they stand, so a tree for an older peer must go through ToStreamKinds first, while loading
 * renumbers by itself.
 */
#include "expressions/tree_stream.h"

#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "expressions/constant_list.h"
#include "expressions/tree_check.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Faults in received bytes end here and faults in a tree to be sent end in RaiseUnwritableTree, so
// the error code tells the direction. Neither returns, and the code after each check relies on
// that.
[[noreturn]] void RaiseBadTree(const char* fault) {
  TErrorContext context;
  context.DetailText = fault;
  GetDataEngine().RaiseDataEngineError(KORVEL_UNCOMPRESS, context);
}

[[noreturn]] void RaiseUnwritableTree(const char* fault) {
  TErrorContext context;
  context.DetailText = fault;
  GetDataEngine().RaiseDataEngineError(KORVEL_INVALIDFILTER, context);
}

// In-memory kind of an older wire kind; 0 for a number the table lacks.
TExpNodeKind KindFromOldNumber(std::uint8_t wire) {
  // Searches the table backwards, from old number to kind, so one table serves both directions.
  for (TExpNodeKind kind = kMinNodeKind; kind <= kMaxNodeKind; ++kind) {
    if (kOldStreamKinds[kind] == wire) return kind;
  }
  return 0;
}

template <class Visit>
void ForEachNode(TExpToken* tree, Visit visit) {
  std::vector<TExpToken*> pending;
  if (tree != nullptr) pending.push_back(tree);
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    // The visitor may change Kind, so the children are found through the links below and not
    // through the kind.
    visit(*node);
    if (node->Left()) pending.push_back(node->Left());
    if (node->Right()) pending.push_back(node->Right());
    for (int i = 0; i < node->ArgumentCount(); ++i) {
      if (node->GetArgument(i)) pending.push_back(node->GetArgument(i));
    }
  }
}

// Item writer over a growing buffer.
class TItemWriter {
 public:
  // Keeps a reference to the caller's buffer, which must outlive the writer.
  TItemWriter(std::vector<std::uint8_t>& buffer, std::size_t position)
      : buffer_(buffer), position_(position) {}

  void Item(const void* data, std::size_t size) {
    std::size_t end = position_ + kTreeItemLengthSize + size;
    // The buffer grows when it is too short and is never cut, so a record can also be written over
    // existing bytes.
    if (buffer_.size() < end) buffer_.resize(end, 0);
    auto length = static_cast<std::uint32_t>(size);
    // The shifts put the low byte first on any machine. Int16(258), for instance, writes the six
    // bytes 2 0 0 0 2 1: the length 2, then 258 as 2 + 1 * 256.
    std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                              static_cast<std::uint8_t>(length >> 16),
                              static_cast<std::uint8_t>(length >> 24)};
    std::memcpy(buffer_.data() + position_, prefix, sizeof prefix);
    // An empty item is just its prefix. The copy is skipped because data may be null then, as for
    // a node without a value.
    if (size > 0) std::memcpy(buffer_.data() + position_ + kTreeItemLengthSize, data, size);
    position_ = end;
  }
  void Byte(std::uint8_t value) { Item(&value, 1); }
  void Int16(std::int16_t value) {
    std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    Item(bytes, 2);
  }
  void Int32(std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    Item(bytes, 4);
  }
  std::size_t Position() const { return position_; }

 private:
  std::vector<std::uint8_t>& buffer_;
  std::size_t position_;
};

// The caller must have made sure of four bytes. Each byte is widened before its shift, so a high
// byte of 128 or more does not run into the sign bit of an int.
std::uint32_t ReadUint32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Item reader bounded by the buffer: every length is checked against the
// bytes left before anything is read.
class TItemReader {
 public:
  TItemReader(std::span<const std::uint8_t> buffer, std::size_t position)
      : buffer_(buffer), position_(position) {}

  // The next item's bytes; its length must be width when width >= 0, at most
  // maxLength otherwise.
  std::span<const std::uint8_t> Item(int width, std::size_t maxLength) {
    // The position is compared first so that the subtraction cannot wrap around to a huge count of
    // bytes left.
    if (position_ > buffer_.size() || buffer_.size() - position_ < kTreeItemLengthSize) {
      RaiseBadTree("truncated item length");
    }
    std::uint32_t length = ReadUint32(buffer_.data() + position_);
    position_ += kTreeItemLengthSize;
    if (width >= 0 && length != static_cast<std::uint32_t>(width)) {
      RaiseBadTree("item of the wrong width");
    }
    if (length > maxLength) RaiseBadTree("item too long");
    // Subtracting keeps the test free of overflow, where position plus length could wrap on a
    // narrow size type. With 10 bytes left, a length of 10 passes and 11 raises.
    if (buffer_.size() - position_ < length) RaiseBadTree("truncated item");
    // This is a view into the buffer, not a copy, so callers must copy what they keep.
    auto bytes = buffer_.subspan(position_, length);
    position_ += length;
    return bytes;
  }
  std::uint8_t Byte() { return Item(1, 1)[0]; }
  bool Flag() {
    std::uint8_t value = Byte();
    // Other values are refused rather than read as true, so a flag has one byte form for each
    // state.
    if (value > 1) RaiseBadTree("flag other than 0 or 1");
    return value == 1;
  }
  std::int16_t Int16() {
    auto bytes = Item(2, 2);
    // The bytes are joined as an int and then narrowed, which brings the sign back: 255 255
    // becomes -1.
    return static_cast<std::int16_t>(bytes[0] | bytes[1] << 8);
  }
  std::int32_t Int32() { return static_cast<std::int32_t>(ReadUint32(Item(4, 4).data())); }
  std::size_t Position() const { return position_; }

 private:
  std::span<const std::uint8_t> buffer_;
  std::size_t position_;
};

// For items bounded by nothing but the bytes left, such as the node text.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

}  // namespace

TKindNumbering KindNumberingForPeer(std::uint32_t peerVersion) {
  return peerVersion <= kLastOldKindPeerVersion ? TKindNumbering::knOld
                                                : TKindNumbering::knCurrent;
}

// Afterwards the kinds no longer match the in-memory constants, so code that looks at Kind must
// not run on this tree until FromStreamKinds has been called. A second call would renumber the new
// numbers again.
void ToStreamKinds(TExpToken* tree) {
  // The item nodes of a packed list must be renumbered with the rest.
  UnpackConstantLists(tree);
  ForEachNode(tree, [](TExpToken& node) {
    // The kind is an index into the table, so the range test also keeps the access within bounds.
    if (node.Kind >= kMinNodeKind && node.Kind <= kMaxNodeKind) {
      node.Kind = kOldStreamKinds[node.Kind];
    }
  });
}

void FromStreamKinds(TExpToken* tree) {
  ForEachNode(tree, [](TExpToken& node) {
    TExpNodeKind kind = KindFromOldNumber(node.Kind);
    if (kind != 0) node.Kind = kind;
  });
}

std::size_t TreeRecordSize(const TExpToken& node) {
  // The fixed part is 19 prefixes of 4 bytes, 76, plus 35 bytes of fixed-width items, 111 in all.
  // A node with the text AND, no column name and a 2-byte value takes 116. The sum must match what
  // SaveToBuffer writes, since all offsets are computed from it.
  std::size_t size = kMinTreeRecordSize + node.Text.size() + node.ColumnName.size();
  return size + static_cast<std::size_t>(node.DataSize());
}

std::size_t SaveToBuffer(const TExpToken& node, const TTreeRecordLinks& links,
                         std::vector<std::uint8_t>& buffer, std::size_t position) {
  // The order of these calls is the format: LoadFromBuffer must read the same items in the same
  // order and widths.
  TItemWriter out(buffer, position);
  out.Item(node.Text.data(), node.Text.size());
  out.Byte(node.Kind);
  out.Byte(node.Code);
  out.Byte(node.OptimizeLevel);
  out.Item(node.ColumnName.data(), node.ColumnName.size());
  out.Int16(node.FieldNumber);
  // The data size goes out twice, here as a number and again as the length of the value item; the
  // reader insists that the two agree.
  out.Int32(node.DataSize());
  out.Item(node.Value(), static_cast<std::size_t>(node.DataSize()));
  out.Byte(node.IsNull ? 1 : 0);
  out.Int32(node.CompareLength);
  out.Byte(node.CaseInsensitive ? 1 : 0);
  out.Byte(node.ReservedFlag);
  out.Byte(node.DataType);
  out.Byte(node.SubType);
  out.Byte(node.Scale);
  out.Int32(links.LeftOffset);
  out.Int32(links.RightOffset);
  out.Int32(links.ArgumentCount);
  out.Int32(links.ArgumentsOffset);
  return out.Position();
}

std::size_t LoadFromBuffer(TExpToken& node, TTreeRecordLinks& links,
                           std::span<const std::uint8_t> buffer, std::size_t position,
                           TKindNumbering numbering) {
  // The node is filled item by item, so after a raise it may be half read and must be dropped.
  TItemReader in(buffer, position);
  auto text = in.Item(-1, kNoLimit);
  node.Text.assign(text.begin(), text.end());
  std::uint8_t kind = in.Byte();
  if (numbering == TKindNumbering::knOld) {
    // An unknown old number is refused at once. In the current numbering the kind is stored as
    // read, and the tree check at the end of LoadExpressionTree judges it.
    kind = KindFromOldNumber(kind);
    if (kind == 0) RaiseBadTree("unknown kind number");
  }
  node.Kind = kind;
  node.Code = in.Byte();
  node.OptimizeLevel = in.Byte();
  if (node.OptimizeLevel > 2) RaiseBadTree("optimisation level out of range");
  auto name = in.Item(-1, kMaxColumnNameLength);
  node.ColumnName.assign(name.begin(), name.end());
  node.FieldNumber = in.Int16();
  std::int32_t dataSize = in.Int32();
  if (dataSize < 0) RaiseBadTree("negative data size");
  // The announced size serves as the required width, so SetValueBytes gets exactly that many
  // bytes, known to lie inside the buffer.
  auto value = in.Item(dataSize, static_cast<std::size_t>(dataSize));
  node.SetValueBytes(value.data(), dataSize);
  node.IsNull = in.Flag();
  node.CompareLength = in.Int32();
  node.CaseInsensitive = in.Flag();
  node.ReservedFlag = in.Byte();
  node.DataType = in.Byte();
  node.SubType = in.Byte();
  node.Scale = in.Byte();
  // The links are passed on as read; LoadExpressionTree judges their signs and values.
  links.LeftOffset = in.Int32();
  links.RightOffset = in.Int32();
  links.ArgumentCount = in.Int32();
  links.ArgumentsOffset = in.Int32();
  return in.Position();
}

std::size_t SaveExpressionTree(const TExpToken* tree, std::vector<std::uint8_t>& buffer) {
  // The faults are all found before the first record is written, so a raise leaves the buffer
  // empty.
  buffer.clear();
  if (tree == nullptr) return 0;
  // The format knows lists only as arguments: a packed list goes out as them.
  if (HasConstantList(tree)) {
    // The caller's tree is const and keeps its packed lists; the expanded copy lives until the
    // nested call has written it.
    const TExpTokenPtr expanded = ExpandConstantLists(tree);
    return SaveExpressionTree(expanded.get(), buffer);
  }
  // Lay the records out in pre-order first: a node's children then have known
  // positions when its own record is written.
  std::vector<const TExpToken*> order;
  std::unordered_map<const TExpToken*, std::size_t> positions;
  std::size_t total = 0;
  std::vector<std::pair<const TExpToken*, int>> pending{{tree, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxExpressionDepth) RaiseUnwritableTree("expression tree too deep");
    if (node->ColumnName.size() > kMaxColumnNameLength) {
      RaiseUnwritableTree("column name longer than 255 characters");
    }
    positions[node] = total;
    order.push_back(node);
    total += TreeRecordSize(*node);
    // Tested after each record, because offsets are stored as signed 32-bit numbers and must not
    // be cut when they are cast below.
    if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      RaiseUnwritableTree("expression tree too large");
    }
    // Pushed in reverse so that they pop in pre-order.
    for (int i = node->ArgumentCount() - 1; i >= 0; --i) {
      const TExpToken* argument = node->GetArgument(i);
      // A nil entry would count in the record but write nothing, misaligning
      // every record after it.
      if (argument == nullptr) RaiseUnwritableTree("nil argument in expression tree");
      pending.emplace_back(argument, depth + 1);
    }
    // Right goes in before left, and both after the arguments, so they pop as left, right,
    // arguments, which is the order the reader expects.
    if (node->Right()) pending.emplace_back(node->Right(), depth + 1);
    if (node->Left()) pending.emplace_back(node->Left(), depth + 1);
  }
  buffer.reserve(total);
  for (const TExpToken* node : order) {
    TTreeRecordLinks links;
    // An offset of 0 can mean "no child" because position 0 belongs to the root, which is nobody's
    // child.
    if (node->Left()) links.LeftOffset = static_cast<std::int32_t>(positions[node->Left()]);
    if (node->Right()) links.RightOffset = static_cast<std::int32_t>(positions[node->Right()]);
    links.ArgumentCount = node->ArgumentCount();
    if (node->ArgumentCount() > 0) {
      // One offset serves all arguments: each later one starts where the subtree before it ends.
      links.ArgumentsOffset = static_cast<std::int32_t>(positions[node->GetArgument(0)]);
    }
    SaveToBuffer(*node, links, buffer, positions[node]);
  }
  return total;
}

std::size_t LoadExpressionTree(std::span<const std::uint8_t> buffer, TExpTokenPtr& tree,
                               TKindNumbering numbering) {
  if (buffer.empty()) return 0;
  if (buffer.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    RaiseBadTree("expression tree buffer too large");
  }
  // A node still waiting for children: which part comes next and what the
  // record said about them.
  struct Frame {
    TExpToken* node;
    TTreeRecordLinks links;
    int nextPart;  // 0 left, 1 right, 2.. arguments
  };
  std::size_t position = 0;
  // Children promised by records read so far and not yet read; each needs at
  // least a minimal record in the bytes left.
  std::size_t outstanding = 0;
  auto readRecord = [&](TExpToken& node, TTreeRecordLinks& links) {
    position = LoadFromBuffer(node, links, buffer, position, numbering);
    // The reader never moves past the end of the buffer, so this cannot wrap.
    std::size_t left = buffer.size() - position;
    if (links.ArgumentCount < 0) RaiseBadTree("negative argument count");
    if (links.LeftOffset < 0 || links.RightOffset < 0 || links.ArgumentsOffset < 0) {
      RaiseBadTree("negative offset");
    }
    if ((links.ArgumentCount == 0) != (links.ArgumentsOffset == 0)) {
      RaiseBadTree("argument count and offset disagree");
    }
    std::size_t children = static_cast<std::size_t>(links.ArgumentCount) +
                           (links.LeftOffset != 0 ? 1 : 0) + (links.RightOffset != 0 ? 1 : 0);
    outstanding += children;
    // With 250 bytes left there is room for 250 / 111 = 2 more records, so a third promised child
    // raises here. A huge argument count is thus refused before any child is created.
    if (outstanding > left / kMinTreeRecordSize) RaiseBadTree("counts exceed the bytes left");
  };

  // Each node belongs to this local root as soon as it is created, so a raise releases the partly
  // built tree and the caller's pointer is not touched.
  auto root = std::make_unique<TExpToken>();
  std::vector<Frame> stack;
  {
    TTreeRecordLinks links;
    readRecord(*root, links);
    stack.push_back({root.get(), links, 0});
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const TTreeRecordLinks& links = frame.links;
    // Which child comes next, and where the record said it lies (0: wherever
    // the previous sibling ended).
    int part = frame.nextPart;
    // Missing operands are stepped over without reading. A node with a right operand and two
    // arguments goes through parts 1, 2 and 3, and is popped at 4.
    if (part == 0 && links.LeftOffset == 0) part = 1;
    if (part == 1 && links.RightOffset == 0) part = 2;
    if (part >= 2 + links.ArgumentCount) {
      stack.pop_back();
      continue;
    }
    std::int32_t offset = part == 0   ? links.LeftOffset
                          : part == 1 ? links.RightOffset
                          : part == 2 ? links.ArgumentsOffset
                                      : 0;
    // An offset is never followed, just compared: the previous sibling's subtree has been read
    // completely, so the next child must start here. Offsets that overlap, skip bytes or point
    // back therefore raise.
    if (offset != 0 && static_cast<std::size_t>(offset) != position) {
      RaiseBadTree("offset does not match its subtree");
    }
    // The stack holds the path from the root to the parent, so its size is the parent's depth and
    // the child would lie one deeper. This matches the writer's limit, where the root has depth 1.
    if (stack.size() >= static_cast<std::size_t>(kMaxExpressionDepth)) {
      RaiseBadTree("expression tree too deep");
    }
    frame.nextPart = part + 1;
    // The child about to be read no longer counts as promised. This must come before readRecord,
    // which compares the promises with the bytes after that record.
    --outstanding;
    auto child = std::make_unique<TExpToken>();
    TExpToken* childNode = child.get();
    TExpToken* parent = frame.node;
    if (part == 0) {
      parent->SetLeft(std::move(child));
    } else if (part == 1) {
      parent->SetRight(std::move(child));
    } else {
      parent->AddArgument(std::move(child));
    }
    // frame may dangle once the stack grows; nothing below uses it.
    TTreeRecordLinks childLinks;
    readRecord(*childNode, childLinks);
    stack.push_back({childNode, childLinks, 0});
  }
  // All promised nodes have been read, so any byte left over belongs to no record.
  if (position != buffer.size()) RaiseBadTree("bytes after the expression tree");
  // Runs last because it needs the whole tree: the reading above proves the layout of the bytes,
  // not that kinds, codes and operands fit together.
  std::string fault = CheckExpressionTree(root.get(), TTreeCheckMode::tcReceived);
  if (!fault.empty()) RaiseBadTree("expression tree fails its check");
  tree = std::move(root);
  return position;
}

}  // namespace korvel
