#pragma once

// Runs one record write (append, modify or delete) under the engine's
// record-error handler: a failure of an attempt (already undone by the
// attempt) is passed to TDataEngine::DoRecordError, which answers raise,
// abort silently or retry. A retry runs the whole operation again, triggers
// included, but at most kMaxRecordWriteAttempts attempts are made: a
// handler that keeps answering retry ends with the last error. A cursor with
// triggers off calls no handler: the first failure is raised.

#include <cstdint>
#include <functional>

#include "storage/engine/engine_hooks.h"

namespace korvel {

class TDataCursor;

inline constexpr int kMaxRecordWriteAttempts = 16;

// attempt: one try of the operation. record: the caller's buffer handed to
// the handler; recordNumber: the slot named in the call (the current slot,
// or -1 for an append).
void RunRecordWrite(TDataCursor& cursor, TRecordErrorKind kind, std::uint8_t* record,
                    const std::function<std::int32_t()>& recordNumber,
                    const std::function<void()>& attempt);

}  // namespace korvel
