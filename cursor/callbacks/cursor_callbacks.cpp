/*
 * Passes a cursor's reports and questions on to whichever routines are installed, each with the
 * user data kept beside it. The calls themselves leave the slots as they are. Rebinding, clearing
 * and restoring rewrite the four report slots and leave the apply-error slot alone.
 */
#include "cursor/callbacks/cursor_callbacks.h"

#include <stdexcept>

namespace korvel {

bool TCursorCallbacks::AnyReport() const {
  return log_.Installed() || status_.Installed() || progress_.Installed() ||
         dataLoss_.Installed();
}

void TCursorCallbacks::Log(const std::string& text, std::int32_t value) const {
  if (log_.Installed()) log_.Code(log_.Data, text, value);
}

void TCursorCallbacks::Status(const std::string& text) const {
  if (status_.Installed()) status_.Code(status_.Data, text);
}

void TCursorCallbacks::Percent(std::int32_t percent) const {
  if (progress_.Installed()) progress_.Code(progress_.Data, percent);
}

bool TCursorCallbacks::DataLoss(std::int32_t cause, const std::string& context,
                                bool& stopAsking) const {
  // Set before the call, so a routine that leaves continueOn untouched lets the operation go on.
  // stopAsking is not preset here and keeps the caller's value.
  bool continueOn = true;
  if (dataLoss_.Installed()) dataLoss_.Code(dataLoss_.Data, cause, context, continueOn, stopAsking);
  return continueOn;
}

void TCursorCallbacks::ApplyError(std::int32_t recordNumber, std::int32_t recordSize,
                                  std::uint8_t& answer, std::uint8_t alreadyRead,
                                  std::uint8_t kind, const EKORVELEngineError& error,
                                  std::uint8_t* record, const std::uint8_t* currentRecord) const {
  // Overwrites whatever the caller left in answer, so a routine that writes nothing also means
  // raise.
  answer = 0;
  if (applyError_.Installed())
    applyError_.Code(applyError_.Data, recordNumber, recordSize, answer, alreadyRead, kind, error,
                     record, currentRecord);
}

void TCursorCallbacks::BindReportsTo(void* data) {
  // Data goes into occupied slots only; in an empty one it would break invariant 1.
  if (log_.Installed()) log_.Data = data;
  if (status_.Installed()) status_.Data = data;
  if (progress_.Installed()) progress_.Data = data;
  if (dataLoss_.Installed()) dataLoss_.Data = data;
}

void TCursorCallbacks::ClearReports() {
  log_ = {};
  status_ = {};
  progress_ = {};
  dataLoss_ = {};
}

void TCursorCallbacks::RestoreReports(const TCursorCallbacks& saved) {
  // Whole slots are copied, so a report installed since but absent from `saved` is dropped.
  log_ = saved.log_;
  status_ = saved.status_;
  progress_ = saved.progress_;
  dataLoss_ = saved.dataLoss_;
}

void TCursorCallbacks::CheckInvariants() const {
  auto check = [](const auto& callback) {
    if (!callback.Installed() && callback.Data != nullptr)
      throw std::logic_error("TCursorCallbacks: 1: user data without a routine");
  };
  check(log_);
  check(status_);
  check(progress_);
  check(dataLoss_);
  check(applyError_);
}

}  // namespace korvel
