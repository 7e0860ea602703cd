/*
 * Compares two table shapes, checking what calls for a full copy first and index differences after
 * it, and returns at the first difference found. A field change therefore hides any index change
 * beside it. Fields are paired by position and indexes by slot.
 */
#include "cursor/alter/alter_path.h"

#include "cursor/tables/table_definitions.h"

namespace korvel {

bool SameFieldData(const FieldDescriptor& before, const FieldDescriptor& after) {
  if (before.Number != after.Number || before.DataType != after.DataType) return false;
  // An integer that becomes auto-increment needs its values checked and
  // counted as the new table takes them.
  if (before.DataType == field_type::kInteger && before.SubType == field_subtype::kNone &&
      after.SubType == field_subtype::kAutoInc) {
    return false;
  }
  // A SubType change other than plain to auto-increment is not looked at and passes.
  return before.StoredSize == after.StoredSize && before.StoredDecimals == after.StoredDecimals &&
         before.Required == after.Required && before.CharCase == after.CharCase &&
         before.BlobCompression == after.BlobCompression &&
         SameName(before.DefaultValue, after.DefaultValue) &&
         SameName(before.MinValue, after.MinValue) && SameName(before.MaxValue, after.MaxValue);
}

bool SameIndexDefinition(const IndexDescriptor& before, const IndexDescriptor& after) {
  // Copies let the marker be cleared on both sides, so operator== can compare the rest.
  IndexDescriptor a = before;
  IndexDescriptor b = after;
  a.TextIndex = false;
  b.TextIndex = false;
  return a == b;
}

TAlterPath ChooseAlterPath(const TAlterShape& before, const TAlterShape& after) {
  if (before.Encrypted != after.Encrypted || before.Password != after.Password ||
      before.IndexPageSize != after.IndexPageSize || before.BlobBlockSize != after.BlobBlockSize ||
      before.LocaleId != after.LocaleId || before.Fields.size() != after.Fields.size()) {
    return TAlterPath::kFullCopy;
  }
  // The field counts are equal by now, so after.Fields[i] exists for every i.
  for (std::size_t i = 0; i < before.Fields.size(); ++i) {
    if (!SameFieldData(before.Fields[i], after.Fields[i])) return TAlterPath::kFullCopy;
  }
  if (before.SecondaryCount != after.SecondaryCount || !(before.TextParams == after.TextParams)) {
    return TAlterPath::kIndexRebuild;
  }
  // Slot 0 counts too: with SecondaryCount 1, slots 0 and 1 are compared and slot 5 is ignored.
  for (std::uint32_t slot = 0; slot <= after.SecondaryCount && slot < kFullTextSlot; ++slot) {
    if (!SameIndexDefinition(before.Indexes[slot], after.Indexes[slot])) {
      return TAlterPath::kIndexRebuild;
    }
  }
  // The full-text slot lies outside the counted range, so it needs its own comparison.
  if (!SameIndexDefinition(before.Indexes[kFullTextSlot], after.Indexes[kFullTextSlot])) {
    return TAlterPath::kIndexRebuild;
  }
  return TAlterPath::kDefinitionsOnly;
}

}  // namespace korvel
