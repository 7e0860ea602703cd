#pragma once

// Auto-increment values and RecordIDs of records being written.
//
// Before a write, a null auto-increment field (integer, subtype 29) gets the
// table's last value plus one, and the record gets the last RecordID plus
// one unless the caller keeps RecordIDs; after 2147483647 comes 1. After the
// write the counters move: a value that was taken from the counter becomes
// the counter, so a wrap carries on 1, 2, 3; a value the caller gave raises
// the counter only when it is larger. (Taking "the larger of the counter
// and the value" for every value would leave a wrapped counter at
// 2147483647 and hand out 1 again and again.)
//
// The unit remembers what it handed out before the write; the after-write
// step compares the record with that, so a value a trigger or the caller
// changed in between counts as the caller's.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cursor/fields/field_values.h"

namespace korvel {

// The table's two counters as the data-file header keeps them.
class IRecordCounterStore {
 public:
  virtual ~IRecordCounterStore() = default;
  virtual std::int32_t GetLastAutoInc() const = 0;
  virtual void SetLastAutoInc(std::int32_t value) = 0;
  virtual std::int32_t GetLastRecordID() const = 0;
  virtual void SetLastRecordID(std::int32_t id) = 0;
};

class TRecordCounters {
 public:
  TRecordCounters(const TFieldList& fields, const TFieldValues& values)
      : fields_(fields), values_(values) {}

  // Before a write: fills the null auto-increment fields of the record.
  void AssignAutoIncBeforeWrite(std::span<std::uint8_t> record, const IRecordCounterStore& store);
  // After a write: moves the table's counter by the record's values and
  // returns the counter (the session's last auto-increment value). Without
  // an auto-increment field nothing changes and the counter is returned.
  std::int32_t AssignAutoIncAfterWrite(std::span<const std::uint8_t> record,
                                       IRecordCounterStore& store);
  // What the last after-write step found the record holding of the values
  // it handed out before the write (the generated value); nothing when the
  // record kept none of them (the caller gave every value, or there is no
  // auto-increment field).
  std::optional<std::int32_t> LastGenerated() const { return lastGenerated_; }

  // Before a write: the record's RecordID becomes the last one plus one,
  // unless RecordIDs are kept (copies, optimise, restructure, stream loads).
  void AssignRecordIdBeforeWrite(std::span<std::uint8_t> record, const IRecordCounterStore& store,
                                 bool keepRecordIds);
  // After a write: moves the table's RecordID counter.
  void AssignRecordIdAfterWrite(std::span<const std::uint8_t> record, IRecordCounterStore& store);

 private:
  // By position in the stored list: the list may be rebuilt between the
  // two steps, and a stale position is only a miss.
  struct THandedOut {
    std::size_t Index;
    std::int32_t Value;
  };

  const TFieldList& fields_;
  const TFieldValues& values_;
  std::vector<THandedOut> autoIncTaken_;
  std::optional<std::int32_t> lastGenerated_;
  bool recordIdTaken_ = false;
  std::int32_t recordIdValue_ = 0;
};

}  // namespace korvel
