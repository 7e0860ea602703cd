#pragma once

// The questions a structure change puts to the cursor's data-loss callback
// about records or values that cannot survive it.
//
// Causes and the text that goes with each:
//   0 any other error while copying a record   (empty)
//   1 key violation in a unique index           (the index name)
//   2 required, minimum or maximum check failed (the field name)
//   3 a field is dropped                        (the old field's name)
//   4 a value does not convert to the new type  (the old field's name)
//
// Each question starts with continue set and the stop-asking flag as the
// callback last left it. Once the callback has set stop-asking it is not
// called again, and the continue answer it gave last holds for the rest
// of the job. Without a callback every question continues.

#include <cstdint>
#include <string>

namespace korvel {

class TDataCursor;

inline constexpr std::int32_t kLossOther = 0;
inline constexpr std::int32_t kLossKeyViolation = 1;
inline constexpr std::int32_t kLossValueCheck = 2;
inline constexpr std::int32_t kLossFieldDropped = 3;
inline constexpr std::int32_t kLossConversion = 4;

class TDataLossAsker {
 public:
  explicit TDataLossAsker(const TDataCursor& cursor) : cursor_(cursor) {}

  // True when the job goes on.
  [[nodiscard]] bool Ask(std::int32_t cause, const std::string& text);

 private:
  const TDataCursor& cursor_;
  bool stopAsking_ = false;
  bool lastContinue_ = true;
};

}  // namespace korvel
