#pragma once

// The byte form of an expression tree, in which filters and computed fields
// cross the client/server link (docs/formats/expression_tree.md).
//
// Node records follow one another in pre-order (node, left subtree, right
// subtree, argument subtrees). A record is 19 items, each a 4-byte
// little-endian length N and N bytes. The constants below are the record's
// layout; a test ties them to the format page.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "expressions/exp_token.h"

namespace korvel {

inline constexpr int kTreeRecordItems = 19;
inline constexpr std::size_t kTreeItemLengthSize = 4;
// Widths of the fixed-width items (index = item number); -1 marks the
// variable items 1 (text), 5 (column name) and 8 (value).
inline constexpr std::array<int, kTreeRecordItems + 1> kTreeItemWidths = {
    0, -1, 1, 1, 1, -1, 2, 4, -1, 1, 4, 1, 1, 1, 1, 1, 4, 4, 4, 4};
inline constexpr int kTreeTextItem = 1;
inline constexpr int kTreeNameItem = 5;
inline constexpr int kTreeValueItem = 8;
// A record with empty text, name and value.
inline constexpr std::size_t kMinTreeRecordSize = 111;

// Which kind numbering a buffer carries: the in-memory one, or the older one
// of peers of version kLastOldKindPeerVersion or lower.
enum class TKindNumbering : std::uint8_t { knCurrent, knOld };

TKindNumbering KindNumberingForPeer(std::uint32_t peerVersion);

// Renumber every node's kind in place, to the older numbering and back
// (ToStreamKinds first unpacks packed lists, which the format lacks).
// nullptr does nothing; kinds outside the table stay as they are.
void ToStreamKinds(TExpToken* tree);
void FromStreamKinds(TExpToken* tree);

// The positions of a record's children, items 16 to 19.
struct TTreeRecordLinks {
  std::int32_t LeftOffset = 0;
  std::int32_t RightOffset = 0;
  std::int32_t ArgumentCount = 0;
  std::int32_t ArgumentsOffset = 0;
};

// Bytes of one node's record.
std::size_t TreeRecordSize(const TExpToken& node);
// Writes one record at position, growing the buffer (zero-filled) as needed;
// returns the position after it.
std::size_t SaveToBuffer(const TExpToken& node, const TTreeRecordLinks& links,
                         std::vector<std::uint8_t>& buffer, std::size_t position);
// Reads one record at position into node, with its links, in the numbering
// given; every item must lie inside buffer and carry its width (15002
// otherwise). Returns the position after it.
std::size_t LoadFromBuffer(TExpToken& node, TTreeRecordLinks& links,
                           std::span<const std::uint8_t> buffer, std::size_t position,
                           TKindNumbering numbering = TKindNumbering::knCurrent);

// Writes the tree from position 0 of buffer (replacing its contents) and
// returns its size; nullptr writes nothing and returns 0. A nil argument, a
// name over 255 characters, a tree deeper than kMaxExpressionDepth or one
// over 2 GB raises KORVEL_INVALIDFILTER: no tree that crosses the link has
// them, and the reader could not read them back.
std::size_t SaveExpressionTree(const TExpToken* tree, std::vector<std::uint8_t>& buffer);

// Reads a tree written by SaveExpressionTree that fills buffer exactly,
// renumbering kinds from the numbering given, and stores its root in tree.
// An empty buffer returns 0 and leaves tree untouched. Anything malformed
// (an item outside the buffer or of the wrong width, a name over 255 bytes,
// a value item not of the data size, an offset not where its subtree lies,
// counts the bytes left cannot hold, depth over kMaxExpressionDepth, bytes
// after the tree, or a tree failing the received-tree check) raises
// KORVEL_UNCOMPRESS (15002) with nothing allocated and tree untouched.
// Returns the buffer's size.
std::size_t LoadExpressionTree(std::span<const std::uint8_t> buffer, TExpTokenPtr& tree,
                               TKindNumbering numbering = TKindNumbering::knCurrent);

}  // namespace korvel
