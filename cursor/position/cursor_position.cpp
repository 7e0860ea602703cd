/*
 * Tests a cursor position's fields against each other without changing them; the numbers in the
 * messages are the header's invariant numbers, not the order of the tests.
 */
#include "cursor/position/cursor_position.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace korvel {

void TCursorPosition::CheckInvariants(std::uint32_t keyLength, bool indexOrder) const {
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorPosition: ") + what);
  };
  if (Logical < 0 || Physical < 0) fail("1: a negative record number");
  if (Empty()) {
    if (Logical != 0 || Physical != 0) fail("2: an empty position names a record");
    if (Tree.Valid()) fail("2: an empty position keeps a tree position");
    if (landing_ != TLanding::None) fail("2: an empty position keeps a landing");
  }
  if (indexOrder && !Empty() && Tree.Valid()) {
    if (Logical != Tree.Logical) fail("3: the logical number is not the tree position's");
    // Only keyLength bytes count, since TakeKey leaves a longer earlier key's tail in place; the
    // size test comes first to keep memcmp inside Key.
    if (keyLength > Key.size() || std::memcmp(Key.data(), Tree.Key.data(), keyLength) != 0)
      fail("3: the current key is not the tree position's");
  }
  if (landing_ != TLanding::None && (Bof || Eof)) fail("4: a landing off a record");
  if (landingKept_ && landing_ == TLanding::None) fail("6: a kept landing without a landing");
  if (landingForRequest_ && !landingKept_) fail("7: a request's landing that is not kept");
  // ClearKey zeroes just the used bytes, so a set byte beyond them would outlive it. After
  // RestoreKey the range is empty and passes.
  if (keyUsed_ > Key.size() ||
      std::any_of(Key.begin() + keyUsed_, Key.end(), [](std::uint8_t b) { return b != 0; }))
    fail("5: key bytes set past the used length");
}

}  // namespace korvel
