#pragma once

// The cursor's view after its table's indexes changed: what adding or
// deleting an index leaves the cursor on.

#include <cstdint>

namespace korvel {

class TDataCursor;

// Range keys cleared, no range.
void ClearIndexRange(TDataCursor& cursor);

// Range keys cleared, `slot` made current, range and filter state rebuilt
// and the cursor on its first record.
void ReturnToIndex(TDataCursor& cursor, std::uint8_t slot);

}  // namespace korvel
