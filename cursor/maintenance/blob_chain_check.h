#pragma once

// The BLOB chain work of verify and repair over one exclusively opened
// cursor: the check (and mend) of one live record's chain, and the
// undelete of a value whose blocks still lie together on the free chain.
// Both walk the BLOB file block by block through the cursor's block
// operations and never take more steps than the file counts blocks.
//
// It keeps nothing between calls: the BLOB file is the state.
//
// Invariants (CheckInvariants):
//  1. The cursor is open on a local table (the work reads its BLOB file).

#include <cstdint>

namespace korvel {

class TDataCursor;

class TBlobChainCheck {
 public:
  explicit TBlobChainCheck(TDataCursor& cursor) : cursor_(cursor) {}

  // One BLOB value of a live record: its chain from firstBlock is walked
  // and every fault reported as a line of the table check. Verifying
  // changes no byte; repairing mends what it reports, and firstBlock
  // becomes 0 when the reference cannot be kept. True when the chain was
  // sound.
  [[nodiscard]] bool VerifyChain(bool verifyOnly, std::int32_t& firstBlock, bool lenient,
                                 std::int32_t blobId, std::int32_t physicalRecord,
                                 std::int32_t recordId);
  // The value stamped with blobId whose blocks lie together on the free
  // chain, taken off it and linked into a chain again (firstBlock names
  // it). False, nothing changed, when no such run is found.
  [[nodiscard]] bool RecoverDeleted(std::int32_t& firstBlock, std::int32_t blobId);

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  TDataCursor& cursor_;
};

}  // namespace korvel
