#pragma once

// Positions in natural order: physical record numbers walked over the set
// of visible record slots (the cursor's VisibleBitmap, which in natural
// order holds exactly the live slots, ANDed with active filters). Pure
// arithmetic over the bitmap: no file access, no cursor state.
//
// A position is a physical record number; 0 means none. The logical number
// of a visible record is its rank: how many visible records lie in 1..p.

#include <cstdint>

#include "foundation/records_bitmap.h"

namespace korvel {

class TNaturalOrder {
 public:
  explicit TNaturalOrder(const TRecordsBitmap& visible) : visible_(visible) {}

  bool Visible(std::int32_t p) const { return visible_.GetBit(p); }
  // The first / last visible record; 0 when none is.
  std::int32_t First() const;
  std::int32_t Last() const;
  // The n-th visible record (1-based); 0 when n < 1 or fewer are visible.
  std::int32_t Nth(std::int32_t n) const;
  // Visible records in 1..p (p beyond the bitmap counts them all).
  std::int32_t Rank(std::int32_t p) const;
  // Moves p to the |n|-th visible record after it (n > 0) or before it
  // (n < 0). False, with p unchanged, when fewer lie that way or n is 0.
  bool Skip(std::int32_t& p, std::int32_t n) const;
  // The first visible record at or after p, else the last one at or
  // before it; 0 when none is visible.
  std::int32_t Nearest(std::int32_t p) const;
  // How many record slots one read starting at p may cover, moving forward
  // (direction 1) or backward (2), at most `count` and at least 1. The run
  // grows over visible records and crosses a run of invisible slots only
  // when a visible record follows within count / 4 + 2 slots of the run's
  // start (the crossed slots are part of the read); it stops at the first
  // or last slot of the bitmap.
  std::int32_t ReadAheadCount(std::int32_t p, std::int32_t count, std::uint8_t direction) const;

 private:
  const TRecordsBitmap& visible_;
};

}  // namespace korvel
