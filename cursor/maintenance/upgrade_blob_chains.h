#pragma once

// BLOB chains after the upgrade copied an old BLOB file block for block.
//
// The new block size is the old one rounded up to a multiple of 8, so a
// block has room for more bytes than the old block held. A chain copied as
// it was would have blocks that are not full: a reader that walks only the
// blocks the total size needs takes it for a cycle, and a check that wants
// every block but the last full cuts the value. Each sound chain is
// therefore packed again into its own first blocks (the first block, and so
// every record's reference, stays where it was); the blocks it no longer
// needs go to the free chain.
//
// A chain that is not sound (a link out of range, a loop, a block another
// chain already holds, used bytes that do not add up to its total size) is
// left as it is for the closing repair to report and mend.

#include <cstdint>
#include <span>

namespace korvel {

class TBlobFile;

// Packs the chains that start at `firstBlocks` (BLOB references of live
// records; 0 and numbers out of range are skipped). Returns the number of
// blocks freed.
std::int32_t RepackBlobChains(TBlobFile& file, std::span<const std::int32_t> firstBlocks);

}  // namespace korvel
