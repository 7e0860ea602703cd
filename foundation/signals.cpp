#include "foundation/signals.h"

namespace korvel {

TSignal CreateSignal() { return std::make_shared<TEvent>(false); }

bool SetSignal(const TSignal& signal) {
  if (!signal) return false;
  signal->Set();
  return true;
}

bool ResetSignal(const TSignal& signal) {
  if (!signal) return false;
  signal->Reset();
  return true;
}

// Takes the handle by value so the event outlives the wait even when the
// caller's variable is closed meanwhile.
int WaitSignal(TSignal signal, std::uint32_t milliseconds) {
  if (!signal) return kWaitFailed;
  return static_cast<int>(signal->Wait(milliseconds));
}

void CloseSignal(TSignal& signal) { signal.reset(); }

}  // namespace korvel
