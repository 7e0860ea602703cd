// WHERE "column IN (SELECT ...)" read by one seek per nested value.

#include "sql/select_key_set.h"

#include <stdexcept>

#include "cursor/filters/index_answers.h"
#include "cursor/filters/key_range.h"
#include "expressions/prepare.h"
#include "foundation/native_value.h"
#include "sql/sub_query.h"

namespace korvel {

namespace {

// Turns a condition of the form column IN (nested values) into index seeks, in two steps.
// ChooseKeySet gets the value list, tries it against the cursor's indexes and records slot, field
// and list in a TKeySetChoice. TKeySetReader then makes that slot current and hands out the
// records value by value. The reader keeps references to cursor and choice, so both must outlive
// it. Between calls of Next the cursor must stay where it was left, because walking goes on from
// its current record.
TExpTokenPtr PrepareFor(TDataCursor& cursor, const TExpToken& condition) {
  TEvaluationContext context;
  context.Owner = &cursor;
  context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
  context.Locale = static_cast<std::uint32_t>(cursor.GetTableLocale());
  return PrepareExpression(&condition, context, TPrepareOptions{});
}

// The choice over the cursor's index selection, which it may change. The
// index that answers the list answers it for its first value alone: only
// that much is prepared (a thousand values would be folded one by one).
void Choose(TDataCursor& cursor, TExpTokenPtr list, bool anySlot, std::uint8_t requiredSlot,
            TKeySetChoice& choice) {
  // For a list of the column and 3, 7, 9 the tree built here is the column and 3, so its size is
  // 2. Argument 1 is read without a test, so the list must hold at least one value.
  TExpTokenPtr first = NewExpToken(list->Kind, list->Code, list->Text);
  first->DataType = list->DataType;
  first->SetSize(2);
  first->AddArgument(CopyExpression(list->GetArgument(0)));
  first->AddArgument(CopyExpression(list->GetArgument(1)));
  TExpTokenPtr prepared = PrepareFor(cursor, *first);
  if (!SelectAnsweringIndex(cursor, *prepared)) return;
  const std::uint8_t slot = cursor.IndexSlot();
  if (slot == kNaturalOrderSlot || (!anySlot && slot != requiredSlot)) return;
  const IndexDescriptor& index = cursor.GetIndexDef(slot);
  const TExpToken& column = *list->GetArgument(0);
  // Ascending values give the index's order only over an ascending first
  // field that is the column itself.
  if (index.Descending || index.FieldDescending[0] != 0 || index.CaseInsensitive ||
      index.FieldNumbers[0] != column.FieldNumber) {
    return;
  }
  // Filled only after every test has passed; a refused choice keeps its defaults, with no list and
  // a ValueCount of 0.
  choice.Chosen = true;
  choice.Slot = slot;
  choice.Field = index.FieldNumbers[0];
  choice.List = std::move(list);
}

}  // namespace

TKeySetChoice ChooseKeySet(TDataCursor& cursor, const TExpToken& condition, bool anySlot,
                           std::uint8_t requiredSlot) {
  TKeySetChoice choice;
  TExpTokenPtr keys = KeySetCondition(condition);
  if (!keys) return choice;
  // Taken only once the condition has proved to be a key set, so other conditions leave without
  // saving a selection.
  TIndexSelectionGuard guard(cursor);
  Choose(cursor, std::move(keys), anySlot, requiredSlot, choice);
  return choice;
}

void TKeySetChoice::CheckInvariants(const TDataCursor& cursor) const {
  if (!Chosen) return;
  if (!List || List->ArgumentCount() < 2) throw std::logic_error("key set: no values");
  const TExpToken& column = *List->GetArgument(0);
  const IndexDescriptor& index = cursor.GetIndexDef(Slot);
  if (index.FieldNumbers[0] != Field || column.FieldNumber != Field || index.Descending ||
      index.FieldDescending[0] != 0) {
    throw std::logic_error("key set: the column does not lead an ascending index");
  }
  for (std::size_t i = 0; i < ValueCount(); ++i) {
    const TExpToken& value = Value(i);
    if (value.Kind != nkConstantValue || value.IsNull || value.DataType != column.DataType) {
      throw std::logic_error("key set: a value is not a constant of the column's type");
    }
    // Strictly less, so equal neighbours are refused too: 3, 3 would seek the same key twice and
    // return its records twice.
    if (i > 0 && !(ExactNumber(Value(i - 1)) < ExactNumber(value))) {
      throw std::logic_error("key set: values out of order");
    }
  }
}

TKeySetReader::TKeySetReader(TDataCursor& cursor, const TKeySetChoice& choice)
    : cursor_(cursor), choice_(choice), image_(static_cast<std::size_t>(cursor.RecordSize()), 0) {
  // Comes first because the prefix length and the key field count below are asked of the cursor
  // without naming a slot.
  cursor_.SetIndexNumber(choice.Slot);
  cursor_.InitRecordBuffer(image_.data());
  prefix_ = cursor_.PrefixLength(1, 0);
  single_ = cursor_.GetIndexDef(choice.Slot).Unique && cursor_.KeyFieldCount() == 1;
}

// Only the column's field changes in image_ from value to value; other key fields come from the
// initialised buffer. Matching therefore compares just the first prefix_ bytes.
void TKeySetReader::MakeKey(std::size_t i) {
  cursor_.SetStoredFieldValue(choice_.Field, image_.data(), false, choice_.Value(i).Value());
  cursor_.BuildKeyFromRecord(image_.data(), key_.data());
}

// Take values 3, 7, 9 over a non-unique index with two records for 3, none for 7 and one for 9.
// The first call seeks 3, the second walks to its other record. The third walks off the value,
// misses 7 and finds 9; the fourth walks off 9, moves next_ to 3 and returns false.
bool TKeySetReader::Next(std::uint8_t* record) {
  if (inValue_) {
    // This step may leave a record of another key in the buffer; a later successful seek replaces
    // it, and after false the buffer holds no result.
    if (cursor_.GetNextRecord(record) == KORVEL_NONE && cursor_.CurrentRecordMatchesKey(key_.data(), prefix_)) {
      return true;
    }
    inValue_ = false;
    ++next_;
  }
  while (next_ < choice_.ValueCount()) {
    MakeKey(next_);
    if (cursor_.FindKey(true, key_.data(), record, 0, false, 1)) {
      // The records after the first that share the value come by walking.
      if (single_) {
        ++next_;
      } else {
        inValue_ = true;
      }
      return true;
    }
    ++next_;
  }
  return false;
}

void TKeySetReader::CheckInvariants() const {
  if (next_ > choice_.ValueCount()) throw std::logic_error("key set reader: past the values");
  // next_ may equal the count once reading is over, but not inside a value, since it advances only
  // when the walk ends.
  if (inValue_ && (next_ == choice_.ValueCount() || !cursor_.CurrentRecordMatchesKey(key_.data(), prefix_))) {
    throw std::logic_error("key set reader: the current record is not of the value being walked");
  }
}

}  // namespace korvel
