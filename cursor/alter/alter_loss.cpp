/*
 * Passes each question to the cursor, which may set stopAsking_ and so freeze the stored answer.
 */
#include "cursor/alter/alter_loss.h"

#include "cursor/core/data_cursor.h"

namespace korvel {

bool TDataLossAsker::Ask(std::int32_t cause, const std::string& text) {
  if (stopAsking_) return lastContinue_;
  lastContinue_ = cursor_.ReportDataLoss(cause, text, stopAsking_);
  return lastContinue_;
}

}  // namespace korvel
