// LocateRecord where no index serves the located fields.

#include "cursor/core/data_cursor.h"

namespace korvel {

bool TDataCursor::LocateByFilter(std::int16_t, const std::int16_t*, std::uint8_t*, std::uint16_t,
                                 bool, const std::uint8_t*) {
  RaiseTableError(KORVEL_INVALIDFILTER, "locate needs an index on the located fields");
  return false;
}

}  // namespace korvel
