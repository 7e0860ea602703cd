/*
 * Answers position questions by searching the visible-record bitmap for set bits. Slots run from 1
 * to the bitmap's size, so 0 and size + 1 serve as starting points just outside either end. Only a
 * reference to the bitmap is held: it must outlive the object, and answers follow its current
 * bits.
 */
#include "cursor/navigation/natural_order.h"

#include <algorithm>

namespace korvel {

std::int32_t TNaturalOrder::First() const {
  std::int32_t p = 0;
  return visible_.FindNext(p) ? p : 0;
}

std::int32_t TNaturalOrder::Last() const {
  std::int32_t p = visible_.Size() + 1;
  return visible_.FindPrior(p) ? p : 0;
}

std::int32_t TNaturalOrder::Nth(std::int32_t n) const {
  if (n < 1) return 0;
  std::int32_t p = 0;
  return visible_.FindNext(p, n) ? p : 0;
}

// Counts set bits up to p, which need not be visible itself: with 2 and 5 visible, Rank(4) is 1.
std::int32_t TNaturalOrder::Rank(std::int32_t p) const {
  if (p < 1) return 0;
  if (p >= visible_.Size()) return visible_.CountSetBits();
  std::int32_t rank = 0;
  visible_.ForEachSetRecord([&](std::int32_t n) {
    if (n > p) return false;
    ++rank;
    return true;
  });
  return rank;
}

bool TNaturalOrder::Skip(std::int32_t& p, std::int32_t n) const {
  if (n == 0) return false;
  // Searching on a copy keeps the caller's p intact on failure.
  std::int32_t q = p;
  // A position outside the bitmap counts from its nearer end.
  if (n > 0) {
    q = std::max(q, 0);
    if (!visible_.FindNext(q, n)) return false;
  } else {
    if (q < 1) return false;
    q = std::min(q, visible_.Size() + 1);
    // Guard against n == INT32_MIN: no bitmap holds that many records.
    if (n == INT32_MIN || !visible_.FindPrior(q, -n)) return false;
  }
  p = q;
  return true;
}

std::int32_t TNaturalOrder::Nearest(std::int32_t p) const {
  if (Visible(p)) return p;
  std::int32_t q = std::max(p, 0);
  if (visible_.FindNext(q)) return q;
  // Capped at size + 1, a p far past the end still finds the last slot.
  q = std::min(std::max(p, 1), visible_.Size() + 1);
  if (visible_.FindPrior(q)) return q;
  return 0;
}

std::int32_t TNaturalOrder::ReadAheadCount(std::int32_t p, std::int32_t count,
                                           std::uint8_t direction) const {
  const std::int32_t size = visible_.Size();
  if (count <= 1 || p < 1 || p > size) return 1;
  const std::int32_t step = direction == 2 ? -1 : 1;
  const std::int32_t maxGap = count / 4 + 2;
  std::int32_t result = 1;
  std::int32_t q = p + step;
  while (result < count && q >= 1 && q <= size) {
    if (visible_.GetBit(q)) {
      ++result;
      q += step;
      continue;
    }
    // An invisible run: look for the next visible record close enough.
    std::int32_t gap = 0;
    while (gap <= maxGap && q + gap * step >= 1 && q + gap * step <= size &&
           !visible_.GetBit(q + gap * step))
      ++gap;
    const std::int32_t after = q + gap * step;
    if (gap > maxGap || after < 1 || after > size) break;
    // The read covers the crossed slots and the visible record after them.
    if (result + gap + 1 > count) break;
    // With count 8 and slots 1, 2 and 5 visible, a forward read from 1 has result 2 at slot 3; gap
    // is 2, so result becomes 5, covering slots 1 to 5.
    result += gap + 1;
    q = after + step;
  }
  return result;
}

}  // namespace korvel
