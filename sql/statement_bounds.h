#pragma once

// Bounds on a statement's size where no count past them means anything
// useful: every block of a statement (the root, each UNION, INTERSECT or
// EXCEPT block, each sub-query, an INSERT's source) makes its own result
// table, and the join of a block is planned over every pair of its tables.
// Past them the text is refused at the block or table that crossed them
// (docs/architecture.md lists every bound of a statement).

#include <cstddef>

namespace korvel {

inline constexpr std::size_t kMaxQueryBlocks = 256;
inline constexpr std::size_t kMaxSourceTables = 64;

}  // namespace korvel
