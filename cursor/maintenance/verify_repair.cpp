// Placeholder until the verify and repair unit lands: the declaration in
// data_cursor.h links, and every call says plainly that it cannot run yet.
#include <stdexcept>

#include "cursor/core/data_cursor.h"

namespace korvel {

bool TDataCursor::VerifyRepairTable(bool, bool, bool, bool, std::uint8_t, std::uint8_t) {
  throw std::logic_error("VerifyRepairTable is not available in this build");
}

}  // namespace korvel
