// The choice of work for a structure change, as a table of changes: each
// row changes one thing of a base definition and names the work it needs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cursor/alter/alter_path.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::MakeField;

// Id integer, Name string(20), Price BCD(12,2), Notes memo; stored sizes
// as a validated definition holds them; primary on Id, "ByName" on Name,
// full text on Notes.
TAlterShape Base() {
  // The rows of the case table address these definitions by position, so the order of the fields
  // and the slots used here must stay as they are, or a row changes something other than its text
  // says.
  TAlterShape shape;
  FieldDescriptor id = MakeField(1, "Id", field_type::kInteger);
  id.StoredSize = 4;
  FieldDescriptor name = MakeField(2, "Name", field_type::kString, 20);
  name.StoredSize = 21;
  // A default has to be present for two rows: "NONE" must compare equal to it and "some" must not.
  name.DefaultValue = "none";
  FieldDescriptor price = MakeField(3, "Price", field_type::kBcd, 12);
  price.DeclaredDecimals = 2;
  price.StoredSize = 34;
  price.StoredDecimals = 2;
  FieldDescriptor notes = MakeField(4, "Notes", field_type::kBlob, 0, field_subtype::kMemo);
  notes.StoredSize = 8;
  shape.Fields = {id, name, price, notes};
  // Key fields are given by field Number, counted from 1, while the rows index Fields from 0:
  // number 1 here is Fields[0].
  shape.Indexes[0].FieldNumbers[0] = 1;
  shape.Indexes[0].KeyFieldCount = 1;
  shape.Indexes[0].KeySize = 5;
  shape.Indexes[0].Unique = true;
  // Makes slot 1 the last counted slot, which leaves slot 5 free for the row that expects an index
  // past the count to be ignored.
  shape.SecondaryCount = 1;
  shape.Indexes[1].Name = "ByName";
  shape.Indexes[1].FieldNumbers[0] = 2;
  shape.Indexes[1].KeyFieldCount = 1;
  shape.Indexes[1].KeySize = 30;
  shape.Indexes[kFullTextSlot].Name = kFullTextIndexName;
  shape.Indexes[kFullTextSlot].FieldNumbers[0] = 4;
  shape.Indexes[kFullTextSlot].KeyFieldCount = 1;
  shape.TextParams = TTextIndexParams::Defaults();
  return shape;
}

// One row: Apply edits a fresh copy of the base shape, Expected is the path that edit must lead
// to, and Change labels the row when it fails.
struct TPathCase {
  const char* Change;
  std::function<void(TAlterShape&)> Apply;
  TAlterPath Expected;
};

// Compares the untouched base with an edited copy for each row, so a wrong result points at the
// one rule that row exercises.
TEST(AlterPathTest, EachChangeNeedsItsWork) {
  using P = TAlterPath;
  // The rows follow the order of the checks in ChooseAlterPath only loosely. "A field more" gives
  // 5 fields against 4 and returns at the size check, before any field is compared. "Another field
  // number" keeps 4 fields and fails in the field loop, 9 against 3.
  const std::vector<TPathCase> cases = {
      {"nothing", [](TAlterShape&) {}, P::kDefinitionsOnly},
      {"a field's description", [](TAlterShape& s) { s.Fields[1].Description = "who"; },
       P::kDefinitionsOnly},
      {"a field's name", [](TAlterShape& s) { s.Fields[1].Name = "Title"; }, P::kDefinitionsOnly},
      {"default text in another letter case",
       [](TAlterShape& s) { s.Fields[1].DefaultValue = "NONE"; }, P::kDefinitionsOnly},
      {"a plain integer becomes auto-increment",
       [](TAlterShape& s) {
         // Number, type and stored size stay equal, so the full copy can only come from the
         // auto-increment rule in SameFieldData.
         s.Fields[0].SubType = field_subtype::kAutoInc;
       },
       P::kFullCopy},
      {"encryption", [](TAlterShape& s) { s.Encrypted = true; }, P::kFullCopy},
      {"password",
       [](TAlterShape& s) {
         // Both settings now differ from the base, and either difference is enough for a full
         // copy.
         s.Encrypted = true;
         s.Password = "x";
       },
       P::kFullCopy},
      {"index page size", [](TAlterShape& s) { s.IndexPageSize = 8192; }, P::kFullCopy},
      {"BLOB block size", [](TAlterShape& s) { s.BlobBlockSize = 1024; }, P::kFullCopy},
      {"locale", [](TAlterShape& s) { s.LocaleId = 1031; }, P::kFullCopy},
      {"a field more",
       [](TAlterShape& s) { s.Fields.push_back(MakeField(5, "Extra", field_type::kInteger)); },
       P::kFullCopy},
      {"a field less", [](TAlterShape& s) { s.Fields.pop_back(); }, P::kFullCopy},
      {"another field number", [](TAlterShape& s) { s.Fields[2].Number = 9; }, P::kFullCopy},
      {"another type", [](TAlterShape& s) { s.Fields[0].DataType = field_type::kLargeInt; },
       P::kFullCopy},
      {"another stored size", [](TAlterShape& s) { s.Fields[1].StoredSize = 31; }, P::kFullCopy},
      {"other decimals", [](TAlterShape& s) { s.Fields[2].StoredDecimals = 3; }, P::kFullCopy},
      {"required", [](TAlterShape& s) { s.Fields[1].Required = true; }, P::kFullCopy},
      {"character case", [](TAlterShape& s) { s.Fields[1].CharCase = 2; }, P::kFullCopy},
      {"BLOB compression", [](TAlterShape& s) { s.Fields[3].BlobCompression = 6; },
       P::kFullCopy},
      {"another default", [](TAlterShape& s) { s.Fields[1].DefaultValue = "some"; },
       P::kFullCopy},
      {"a minimum", [](TAlterShape& s) { s.Fields[0].MinValue = "1"; }, P::kFullCopy},
      {"a maximum", [](TAlterShape& s) { s.Fields[0].MaxValue = "9"; }, P::kFullCopy},
      {"a secondary index more",
       [](TAlterShape& s) {
         // The count check, 2 against 1, already decides this row before any slot is compared.
         s.SecondaryCount = 2;
         s.Indexes[2] = s.Indexes[1];
         s.Indexes[2].Name = "ByName2";
       },
       P::kIndexRebuild},
      {"no secondary index", [](TAlterShape& s) {
         // Decided by the count as well, 0 against 1; clearing slot 1 only keeps the shape
         // consistent.
         s.SecondaryCount = 0;
         s.Indexes[1] = {};
       },
       P::kIndexRebuild},
      {"an index made unique", [](TAlterShape& s) { s.Indexes[1].Unique = true; },
       P::kIndexRebuild},
      {"an index renamed", [](TAlterShape& s) { s.Indexes[1].Name = "Other"; },
       P::kIndexRebuild},
      {"another primary", [](TAlterShape& s) { s.Indexes[0].FieldNumbers[0] = 2; },
       P::kIndexRebuild},
      {"no full-text index", [](TAlterShape& s) { s.Indexes[kFullTextSlot] = {}; },
       P::kIndexRebuild},
      {"stop words", [](TAlterShape& s) { s.TextParams.StopWords = {"only"}; },
       P::kIndexRebuild},
      {"separating characters", [](TAlterShape& s) { s.TextParams.SpaceChars[3] ^= 1; },
       P::kIndexRebuild},
      {"characters kept in words", [](TAlterShape& s) { s.TextParams.IncludeChars[5] ^= 4; },
       P::kIndexRebuild},
      {"the full-text marker byte only",
       [](TAlterShape& s) { s.Indexes[kFullTextSlot].TextIndex = true; }, P::kDefinitionsOnly},
      {"an index past the count", [](TAlterShape& s) { s.Indexes[5].Name = "Stale"; },
       P::kDefinitionsOnly},
      {"a field change beats an index change",
       [](TAlterShape& s) {
         // The unique flag alone would give kIndexRebuild. The field loop runs first and meets the
         // changed Required flag, so kFullCopy is returned before the indexes are reached.
         s.Indexes[1].Unique = true;
         s.Fields[1].Required = true;
       },
       P::kFullCopy},
  };
  const TAlterShape before = Base();
  for (const TPathCase& c : cases) {
    // Built anew for each row, so that one row's edit does not carry over into the next.
    TAlterShape after = Base();
    c.Apply(after);
    // A failed expectation does not end the loop, so one run reports every row that is wrong.
    EXPECT_EQ(ChooseAlterPath(before, after), c.Expected) << c.Change;
  }
}

// The auto-increment rule works in one direction only, which the case table does not show because
// its base is always the plain integer.
TEST(AlterPathTest, OnlyAPlainIntegerBecomingAutoIncrementNeedsACopy) {
  FieldDescriptor plain = MakeField(1, "Id", field_type::kInteger);
  plain.StoredSize = 4;
  FieldDescriptor counted = plain;
  counted.SubType = field_subtype::kAutoInc;
  EXPECT_FALSE(SameFieldData(plain, counted));
  // With kAutoInc on the old side the special rule does not apply, and the remaining comparison
  // ignores SubType, so the two fields count as the same.
  EXPECT_TRUE(SameFieldData(counted, plain)) << "values stay as they are";
  // A field that was auto-increment before must not be taken for one that becomes so.
  EXPECT_TRUE(SameFieldData(counted, counted));
}

}  // namespace
}  // namespace korvel
