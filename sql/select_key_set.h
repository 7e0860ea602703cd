#pragma once

// A WHERE condition of a one-table SELECT that is "column IN (SELECT ...)"
// over a nested result of numbers (KeySetCondition), the column leading an
// ascending index, is read by one seek per value of the set, in ascending
// order, instead of a filter: the filter would count every value's keys to
// rate itself and mark a bitmap over the whole table on each execution.
// Walking the index's keys value by value gives the records in the order
// the index walk through a filter gives them, so the rows and their order
// stay those of the filter path.
//
// Invariants (CheckInvariants):
//  1. A chosen set holds at least one value; the values ascend strictly
//     and each is a non-NULL constant of the column's own type.
//  2. The column is the first key field of the answering index, which is
//     ascending; Field is its stored field number.
//  3. A reader's position lies within the values (0..count); while it is
//     inside a value's records, the cursor's current record carries that
//     value's key.

#include <array>
#include <cstdint>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "expressions/exp_token.h"

namespace korvel {

struct TKeySetChoice {
  bool Chosen = false;
  std::uint8_t Slot = 0;    // the answering index
  std::int16_t Field = 0;   // the column's stored field number
  // The condition as an IN list over the nested values (not prepared):
  // argument 0 the column, then the values in ascending order.
  TExpTokenPtr List;

  std::size_t ValueCount() const { return List ? static_cast<std::size_t>(List->ArgumentCount() - 1) : 0; }
  const TExpToken& Value(std::size_t i) const { return *List->GetArgument(static_cast<int>(i) + 1); }
  void CheckInvariants(const TDataCursor& cursor) const;
};

// Whether the prepared condition is a key set that an index of the cursor
// answers by seeks; anySlot lets any index answer, else only requiredSlot
// (the order the result must keep). The cursor's index selection is left as
// it was.
TKeySetChoice ChooseKeySet(TDataCursor& cursor, const TExpToken& condition, bool anySlot,
                           std::uint8_t requiredSlot);

// Reads the records of a chosen key set: each value sought once in the
// answering index (made current here), then the records that share
// its key walked while the key holds.
class TKeySetReader {
 public:
  TKeySetReader(TDataCursor& cursor, const TKeySetChoice& choice);
  // The next record into record; false after the last one.
  [[nodiscard]] bool Next(std::uint8_t* record);
  void CheckInvariants() const;

 private:
  // Builds the key of value i into key_.
  void MakeKey(std::size_t i);

  TDataCursor& cursor_;
  const TKeySetChoice& choice_;
  std::vector<std::uint8_t> image_;
  std::array<std::uint8_t, kKeyBufferSize> key_{};
  // The bytes of the key that a value fixes (its field alone).
  std::uint32_t prefix_ = 0;
  // A unique index on the column alone holds at most one record per value.
  bool single_ = false;
  std::size_t next_ = 0;
  bool inValue_ = false;
};

}  // namespace korvel
