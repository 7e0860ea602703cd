#pragma once

// Manual-reset signals: a handle that one thread sets and others wait for.
// A handle keeps its event alive for every holder, so closing one variable
// never pulls the event from under a thread still waiting on a copy.

#include <cstdint>
#include <memory>

#include "platform/sync.h"

namespace korvel {

using TSignal = std::shared_ptr<TEvent>;

// WaitSignal results.
inline constexpr int kWaitAbandoned = 0;
inline constexpr int kWaitSignalled = 1;
inline constexpr int kWaitTimeout = 2;
inline constexpr int kWaitFailed = 3;

// A new manual-reset signal, not set.
TSignal CreateSignal();
// Sets / clears the signal; false for no signal.
bool SetSignal(const TSignal& signal);
bool ResetSignal(const TSignal& signal);
// Waits up to `milliseconds` (kInfiniteWait: no limit; 0: test only).
// kWaitSignalled when set, kWaitTimeout when the time ran out, kWaitFailed
// for no signal or a platform failure.
int WaitSignal(TSignal signal, std::uint32_t milliseconds);
// Releases the handle held in the variable and clears it.
void CloseSignal(TSignal& signal);

}  // namespace korvel
