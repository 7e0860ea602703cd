#pragma once

// TCursorCallbacks: the routines a cursor reports through. It owns the four
// report callbacks (log message, status message, progress, data loss) and
// the apply-error question of a stream load, each a routine with the user
// data it was installed with, and makes the calls: an absent routine
// reports nothing (a data-loss question then answers "go on", an apply
// error "raise").
//
// Invariants (CheckInvariants):
//  1. A callback without a routine keeps no user data.

#include <cstdint>
#include <string>

namespace korvel {

class EKORVELEngineError;

// The four callbacks: a routine and the user data it was installed with. A
// null routine switches the report off.
using TLogMessageRoutine = void (*)(void* userData, const std::string& text, std::int32_t value);
using TStatusMessageRoutine = void (*)(void* userData, const std::string& text);
using TProgressRoutine = void (*)(void* userData, std::int32_t percent);
// cause, context text; the routine may clear continueOn (stop the
// operation) and set stopAsking (no more questions for this operation).
using TDataLossRoutine = void (*)(void* userData, std::int32_t cause, const std::string& context,
                                  bool& continueOn, bool& stopAsking);

// The apply-error question of a mode-2 stream load: the record's number
// in the stream, the record-buffer length, the answer (0 raise, 1 end the
// load silently, 2 apply the record again, other values skip it), whether
// the record was already read, the kind (0 append, 1 modify, 2 delete), the
// error, the stream's record and the cursor's current record.
using TApplyErrorRoutine = void (*)(void* userData, std::int32_t recordNumber,
                                    std::int32_t recordSize, std::uint8_t& answer,
                                    std::uint8_t alreadyRead, std::uint8_t kind,
                                    const EKORVELEngineError& error, std::uint8_t* record,
                                    const std::uint8_t* currentRecord);

template <class Routine>
struct TCursorCallback {
  Routine Code = nullptr;
  void* Data = nullptr;
  bool Installed() const { return Code != nullptr; }
  // A null routine keeps no user data.
  static TCursorCallback Of(void* userData, Routine routine) {
    return {routine, routine != nullptr ? userData : nullptr};
  }
};

class TCursorCallbacks {
 public:
  void SetLog(void* userData, TLogMessageRoutine routine) { log_ = decltype(log_)::Of(userData, routine); }
  void SetStatus(void* userData, TStatusMessageRoutine routine) {
    status_ = decltype(status_)::Of(userData, routine);
  }
  void SetProgress(void* userData, TProgressRoutine routine) {
    progress_ = decltype(progress_)::Of(userData, routine);
  }
  void SetDataLoss(void* userData, TDataLossRoutine routine) {
    dataLoss_ = decltype(dataLoss_)::Of(userData, routine);
  }
  void SetApplyError(void* userData, TApplyErrorRoutine routine) {
    applyError_ = decltype(applyError_)::Of(userData, routine);
  }

  const TCursorCallback<TProgressRoutine>& Progress() const { return progress_; }
  // Any of the four report callbacks is installed.
  bool AnyReport() const;

  void Log(const std::string& text, std::int32_t value) const;
  void Status(const std::string& text) const;
  void Percent(std::int32_t percent) const;
  // True when the operation goes on (no routine: true).
  [[nodiscard]] bool DataLoss(std::int32_t cause, const std::string& context,
                              bool& stopAsking) const;
  // answer := 0, then the routine (when installed) decides.
  void ApplyError(std::int32_t recordNumber, std::int32_t recordSize, std::uint8_t& answer,
                  std::uint8_t alreadyRead, std::uint8_t kind, const EKORVELEngineError& error,
                  std::uint8_t* record, const std::uint8_t* currentRecord) const;

  // The installed report callbacks' user data becomes `data` (a server
  // thread runs them).
  void BindReportsTo(void* data);
  // The four report callbacks removed (closing); the apply-error question
  // stays with the cursor.
  void ClearReports();
  // The four report callbacks as `saved` holds them.
  void RestoreReports(const TCursorCallbacks& saved);

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  TCursorCallback<TLogMessageRoutine> log_;
  TCursorCallback<TStatusMessageRoutine> status_;
  TCursorCallback<TProgressRoutine> progress_;
  TCursorCallback<TDataLossRoutine> dataLoss_;
  TCursorCallback<TApplyErrorRoutine> applyError_;
};

}  // namespace korvel
