#pragma once

// A WHERE condition of a one-table SELECT that one index answers whole, as
// one range of its keys ("Id = ?", "Amount BETWEEN 5 AND 9", "Name >= 'k'"),
// is set as a key range of the source cursor instead of a filter: the
// cursor then walks and counts only the keys of that range (a seek and a
// counting descent), where a filter first builds a bitmap over every record
// of the table on each execution. Which comparisons an index answers
// exactly is the filters' own rule (cursor/filters/index_answers.h), so
// both paths give the same records.

#include <array>
#include <cstdint>

#include "cursor/core/data_cursor.h"
#include "expressions/exp_token.h"

namespace korvel {

struct TKeyRangeChoice {
  bool Chosen = false;
  std::uint8_t Slot = 0;  // the answering index
  // Set only when chosen (not cleared: 8 KB per execution).
  std::array<std::uint8_t, kKeyBufferSize> Low;
  std::array<std::uint8_t, kKeyBufferSize> High;
  std::int32_t KeyCount = 0;  // only when counted
};

// Whether an index of the cursor answers the prepared condition as one key
// range; anySlot lets any index answer, else only requiredSlot (the order
// the result must keep). countKeys also counts the range's keys. The
// cursor's index selection is left as it was.
TKeyRangeChoice ChooseKeyRange(TDataCursor& cursor, const TExpToken& condition, bool anySlot,
                               std::uint8_t requiredSlot, bool countKeys);

// Makes the chosen index current and sets the range, the cursor before its
// first record; without a choice, a range left by an earlier execution is
// cancelled and baseSlot made current again.
void ApplyKeyRange(TDataCursor& cursor, const TKeyRangeChoice& choice, std::uint8_t baseSlot);

}  // namespace korvel
