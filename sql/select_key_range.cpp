// WHERE answered by one key range of an index of the source cursor.

#include "sql/select_key_range.h"

#include "cursor/filters/index_answers.h"
#include "cursor/filters/key_range.h"
#include "expressions/prepare.h"

namespace korvel {

TKeyRangeChoice ChooseKeyRange(TDataCursor& cursor, const TExpToken& condition, bool anySlot,
                               std::uint8_t requiredSlot, bool countKeys) {
  TKeyRangeChoice choice;
  if (cursor.IsRemote() || !ContainsFieldReference(&condition)) return choice;
  TIndexSelectionGuard guard(cursor);
  if (!SelectAnsweringIndex(cursor, condition)) return choice;
  const std::uint8_t slot = cursor.IndexSlot();
  if (!anySlot && slot != requiredSlot) return choice;
  if (!cursor.ComparisonKeyRange(condition, choice.Low.data(), choice.High.data())) return choice;
  choice.Chosen = true;
  choice.Slot = slot;
  if (countKeys) choice.KeyCount = cursor.CountKeysInRange(choice.Low.data(), choice.High.data());
  return choice;
}

void ApplyKeyRange(TDataCursor& cursor, const TKeyRangeChoice& choice, std::uint8_t baseSlot) {
  if (!choice.Chosen) {
    if (cursor.RangeActive()) cursor.CancelKeyRange();
    cursor.SetIndexNumber(baseSlot);
    return;
  }
  cursor.SetIndexNumber(choice.Slot);
  // Whole keys: nothing is widened.
  cursor.SetKeyRange(true, choice.Low.data(), 0, choice.High.data(), 0);
}

}  // namespace korvel
