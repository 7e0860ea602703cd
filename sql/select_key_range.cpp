// WHERE answered by one key range of an index of the source cursor.

#include "sql/select_key_range.h"

#include "cursor/filters/index_answers.h"
#include "cursor/filters/key_range.h"
#include "expressions/prepare.h"

namespace korvel {

namespace {

// The choice over the cursor's index selection, which it may change.
void Choose(TDataCursor& cursor, const TExpToken& condition, bool anySlot, std::uint8_t requiredSlot,
            bool countKeys, TKeyRangeChoice& choice) {
  if (!SelectAnsweringIndex(cursor, condition)) return;
  const std::uint8_t slot = cursor.IndexSlot();
  if (!anySlot && slot != requiredSlot) return;
  if (!cursor.ComparisonKeyRange(condition, choice.Low.data(), choice.High.data())) return;
  choice.Chosen = true;
  choice.Slot = slot;
  if (countKeys) choice.KeyCount = cursor.CountKeysInRange(choice.Low.data(), choice.High.data());
}

void SelectSlotAgain(TDataCursor& cursor, std::uint8_t slot) {
  if (cursor.IndexSlot() != slot) cursor.SelectIndexForKeys(slot);
}

}  // namespace

TKeyRangeChoice ChooseKeyRange(TDataCursor& cursor, const TExpToken& condition, bool anySlot,
                               std::uint8_t requiredSlot, bool countKeys) {
  TKeyRangeChoice choice;
  if (!ContainsFieldReference(&condition)) return choice;
  const std::uint8_t original = cursor.IndexSlot();
  if (original == kNaturalOrderSlot) {
    TIndexSelectionGuard guard(cursor);
    Choose(cursor, condition, anySlot, requiredSlot, countKeys, choice);
    return choice;
  }
  // An index order comes back by its slot alone. The caller settles the
  // cursor anew (a range, or the filters and a first record), so the place
  // a whole saved selection would restore (a layout and two keys copied on
  // every execution) is of no use; and when the current index answers, as
  // a key look-up's does, nothing changes at all.
  try {
    Choose(cursor, condition, anySlot, requiredSlot, countKeys, choice);
  } catch (...) {
    SelectSlotAgain(cursor, original);
    throw;
  }
  SelectSlotAgain(cursor, original);
  return choice;
}

void ApplyKeyRange(TDataCursor& cursor, const TKeyRangeChoice& choice, std::uint8_t baseSlot) {
  if (!choice.Chosen) {
    if (cursor.RangeActive()) cursor.CancelKeyRange();
    cursor.SetIndexNumber(baseSlot);
    return;
  }
  cursor.SetIndexNumber(choice.Slot);
  // Whole keys: nothing is widened. The last execution's record is of no
  // interest in the new range, and the descent that finds the range's
  // first key leaves the cursor before its first record.
  cursor.SetKeyRangeAtBegin(true, choice.Low.data(), 0, choice.High.data(), 0);
}

}  // namespace korvel
