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

// An IN list of at least this many bare "?" markers is one packed list of
// parameter slots (tens of bytes an item, however many copies of the tree a
// statement makes) instead of a node per marker. A shorter list keeps its
// nodes so that a prepared one-table SELECT keeps its verified WHERE and
// only refreshes the values (where_cache.h); a packed list is verified and
// prepared again at each execution, in time proportional to its length.
inline constexpr std::size_t kMinPackedParameters = 32;

}  // namespace korvel
