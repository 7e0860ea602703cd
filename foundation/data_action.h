#pragma once

// What a caller does after a failed record write: one type shared by the
// engine's record-error hook and the data-set framework's error events.

#include <cstdint>

namespace korvel {

enum class TDataAction : std::uint8_t {
  daFail = 0,   // raise the error
  daAbort = 1,  // give up silently
  daRetry = 2,  // try again
};

}  // namespace korvel
