/*
 * Repeats a write attempt until it succeeds, the handler aborts it, or its error is raised to the
 * caller.
 */
#include "cursor/writes/record_error_loop.h"

#include <exception>

#include "cursor/core/data_cursor.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"

namespace korvel {

void RunRecordWrite(TDataCursor& cursor, TRecordErrorKind kind, std::uint8_t* record,
                    const std::function<std::int32_t()>& recordNumber,
                    const std::function<void()>& attempt) {
  for (int tries = 1;; ++tries) {
    try {
      attempt();
      return;
    } catch (const std::exception&) {
      if (cursor.TriggersOff()) throw;
      // If the handler leaves the action alone, it stays daFail and the error is raised.
      TDataAction action = TDataAction::daFail;
      const TRecordErrorCall call{kind,         cursor.GetSession(), std::current_exception(),
                                  recordNumber(), record,            &cursor,
                                  &cursor.Directory()};
      cursor.Engine().DoRecordError(call, action);
      // An abort returns just as a success does, so the caller cannot tell them apart.
      if (action == TDataAction::daAbort) return;
      // With tries at 16, daRetry no longer loops.
      if (action != TDataAction::daRetry || tries >= kMaxRecordWriteAttempts) throw;
    }
  }
}

}  // namespace korvel
