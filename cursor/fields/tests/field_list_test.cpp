/*
 * Checks how a TFieldList accepts a set of field definitions and finds them again by position,
 * number and name. Most tests take sample fields, have them numbered and laid out by the support
 * header, and pass them to Assign with the record size. The list keeps two views: the fields a
 * cursor sees, and the stored fields of the table, which include the record ID and hash. Without
 * remapping both use the same numbers; AssignRemapped lets them differ. Other tests cover the
 * summary flags and the refusal of layouts that do not fit the record or its buffer.
 */
#include "cursor/fields/field_list.h"

#include <functional>

#include <gtest/gtest.h>

#include "cursor/fields/tests/field_test_support.h"

namespace korvel {
namespace {

using namespace testing_fields;

// Returns fields without numbers or offsets, so they must go through Lay or MakeList before a list
// accepts them. The default and the maximum are there for the flag test.
std::vector<TFieldDef> SampleFields() {
  std::vector<TFieldDef> fields = {
      Field("Name", field_type::kString, 0, 20),
      Field("Count", field_type::kInteger, field_subtype::kAutoInc),
      Field("Notes", field_type::kBlob, field_subtype::kMemo),
      Field("Total", field_type::kFloat),
  };
  fields[0].DefaultValue = "x";
  fields[3].MaxValue = "10";
  return fields;
}

TEST(FieldListTest, LooksUpFieldsByPositionNumberAndName) {
  TFieldList list;
  MakeList(list, SampleFields());
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.StoredCount(), 4);
  EXPECT_EQ(list.RecordSize(), 72u);  // 25 + 22 + 5 + 9 + 9 = 70, rounded up
  // Without computed fields nothing follows the record, so the buffer is no larger than the record
  // itself.
  EXPECT_EQ(list.BufferSize(), list.RecordSize());
  ASSERT_NE(list.ByPosition(2), nullptr);
  EXPECT_EQ(list.ByPosition(2)->Name, "Count");
  EXPECT_EQ(list.ByNumber(4)->Name, "Total");
  // Positions run from 1 to Count, and whatever lies outside gives null rather than an error.
  EXPECT_EQ(list.ByPosition(0), nullptr);
  EXPECT_EQ(list.ByPosition(5), nullptr);
  EXPECT_EQ(list.ByPosition(-1), nullptr);
  EXPECT_EQ(list.ByName("nOTES")->Number, 3);
  EXPECT_EQ(list.ByName("RecordID"), nullptr);  // cursor fields only
  EXPECT_EQ(list.ByName("Missing"), nullptr);

  // On the stored side negative positions are valid for the two pseudo fields, -1 and -2. The
  // cursor lookup above returns null for the same -1.
  EXPECT_EQ(list.StoredByPosition(-1)->Name, "RecordID");
  EXPECT_EQ(list.StoredByPosition(-2)->Name, "RecordHash");
  EXPECT_EQ(list.StoredByPosition(-3), nullptr);
  EXPECT_EQ(list.StoredByName("recordhash")->Number, kRecordHashFieldNumber);
  EXPECT_EQ(list.StoredByName("recordid")->Number, kRecordIdFieldNumber);
  EXPECT_EQ(list.StoredByName("total")->Number, 4);
  // Goes from a cursor field's name to the stored field it stands for. Here both carry the same
  // number because nothing is remapped.
  EXPECT_EQ(list.StoredBehind("TOTAL")->Number, 4);
  EXPECT_EQ(list.StoredBehind("nothing"), nullptr);
  EXPECT_EQ(list.ByPosition(3)->StoredNumber, 3);
}

TEST(FieldListTest, FlagsFollowTheList) {
  TFieldList list;
  MakeList(list, SampleFields());
  EXPECT_TRUE(list.HasDefaults());
  EXPECT_TRUE(list.HasChecks());
  EXPECT_TRUE(list.HasAutoInc());
  EXPECT_FALSE(list.HasComputed());
  EXPECT_EQ(list.BlobFieldCount(), 1);

  TFieldList plain;
  MakeList(plain, {Field("A", field_type::kInteger), Field("B", field_type::kDate)});
  EXPECT_FALSE(plain.HasDefaults());
  EXPECT_FALSE(plain.HasChecks());
  EXPECT_FALSE(plain.HasAutoInc());
  EXPECT_EQ(plain.BlobFieldCount(), 0);

  // Required counts as a check by itself, without a minimum or maximum.
  std::vector<TFieldDef> required = {Field("A", field_type::kInteger)};
  required[0].Required = true;
  TFieldList checked;
  MakeList(checked, required);
  EXPECT_TRUE(checked.HasChecks());

  std::vector<TFieldDef> computed = {Field("A", field_type::kInteger),
                                     Field("B", field_type::kString, 0, 10)};
  computed[1].Computed = true;
  TFieldList withComputed;
  MakeList(withComputed, computed);
  EXPECT_TRUE(withComputed.HasComputed());
  // The computed field takes no room in the record: 25 + 5 = 30, rounded up to 32. It follows in
  // the buffer with 12 bytes, a has-value byte and 11 for ten characters and the terminator.
  EXPECT_EQ(withComputed.RecordSize(), 32u);
  EXPECT_EQ(withComputed.BufferSize(), 32u + 12u);
}

TEST(FieldListTest, RefusesListsThatDoNotFitTheRecord) {
  struct Case {
    const char* what;
    // Damages a layout that was valid until then, through the fields or through the record size,
    // so each case breaks on its own change.
    std::function<void(std::vector<TFieldDef>&, std::uint32_t&)> spoil;
    ErrorCode code;
  };
  // For example, the sample record has 72 bytes. A Total field moved to 72 - 4 = 68 needs 9 bytes
  // and would end at 77, and a size of 76 is no multiple of 8. A computed field past the limit has
  // its own code, KORVEL_RECTOOBIG, as it is the buffer that grows too large and not the header
  // that is wrong.
  const std::vector<Case> cases = {
      {"overlap", [](auto& f, auto&) { f[1].Offset = f[0].Offset + 3; }, KORVEL_HEADERCORRUPT},
      {"inside the prefix", [](auto& f, auto&) { f[0].Offset = 20; }, KORVEL_HEADERCORRUPT},
      {"beyond the record", [](auto& f, auto& size) { f[3].Offset = size - 4; },
       KORVEL_HEADERCORRUPT},
      {"stored size", [](auto& f, auto&) { f[0].StoredSize = 200; }, KORVEL_HEADERCORRUPT},
      {"numbering", [](auto& f, auto&) { f[2].Number = 7; }, KORVEL_HEADERCORRUPT},
      {"unknown type", [](auto& f, auto&) { f[3].DataType = 13; }, KORVEL_HEADERCORRUPT},
      {"record size not a multiple of 8", [](auto&, auto& size) { size += 4; },
       KORVEL_HEADERCORRUPT},
      {"record size beyond 65534", [](auto&, auto& size) { size = 65536; }, KORVEL_HEADERCORRUPT},
      {"computed inside the record",
       [](auto& f, auto&) {
         // Total keeps its offset within the record, but a computed field has to lie behind it.
         f[3].Computed = true;
       },
       KORVEL_HEADERCORRUPT},
      {"computed beyond 65534",
       [](auto& f, auto& size) {
         f[3].Computed = true;
         // 65530 plus the has-value byte and 8 data bytes ends at 65539, beyond 65534.
         f[3].Offset = 65530;
         size = 72;
       },
       KORVEL_RECTOOBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TFieldDef> fields = SampleFields();
    std::uint32_t size = 0;
    Lay(fields, size);
    c.spoil(fields, size);
    TFieldList list;
    EXPECT_EQ(list.Assign(fields, size), c.code);
    // A refused Assign leaves a new list empty and consistent, not partly filled.
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.CheckInvariants());
  }
}

TEST(FieldListTest, ComputedFieldsMayFillTheBufferUpTo65534) {
  std::vector<TFieldDef> fields = {Field("A", field_type::kInteger),
                                   Field("Long", field_type::kString, 0, 512)};
  fields[1].Computed = true;
  std::uint32_t size = 0;
  Lay(fields, size);
  // The string stores 513 bytes, so the offset is 65534 - 1 - 513 = 65020 and the field ends
  // exactly at the limit. The gap between the record and the field is allowed.
  fields[1].Offset = static_cast<std::uint16_t>(65534 - 1 - fields[1].StoredSize);
  TFieldList list;
  ASSERT_EQ(list.Assign(fields, size), KORVEL_NONE);
  EXPECT_EQ(list.BufferSize(), 65534u);
  // One byte further the end is 65535, and the same list is refused.
  fields[1].Offset += 1;
  EXPECT_EQ(list.Assign(fields, size), KORVEL_RECTOOBIG);
}

TEST(FieldListTest, RemappedListLooksUpByNumber) {
  std::vector<TFieldDef> stored = SampleFields();
  std::uint32_t size = 0;
  Lay(stored, size);
  // Copies just the FieldDescriptor part of each definition, which is the form AssignRemapped
  // takes for the table's side.
  std::vector<FieldDescriptor> storedPlain(stored.begin(), stored.end());
  // The cursor sees the table's fields 4 and 1 under numbers 9 and 2.
  std::vector<TFieldDef> cursor = {stored[3], stored[0]};
  cursor[0].Number = 9;
  cursor[0].StoredNumber = 4;
  cursor[1].Number = 2;
  cursor[1].StoredNumber = 1;
  TFieldList list;
  ASSERT_EQ(list.AssignRemapped(cursor, storedPlain, size), KORVEL_NONE);
  EXPECT_TRUE(list.CheckInvariants());
  EXPECT_TRUE(list.Remapped());
  EXPECT_EQ(list.ByNumber(9)->Name, "Total");
  // 1 is a number of the stored Name field. The cursor knows that field as 2, so its own lookup
  // finds nothing.
  EXPECT_EQ(list.ByNumber(1), nullptr);
  EXPECT_EQ(list.ByPosition(1)->Name, "Total");
  EXPECT_EQ(list.StoredByNumber(4)->Name, "Total");
  EXPECT_EQ(list.StoredBehind("Name")->Number, 1);
  // All four stored fields remain reachable although the cursor shows two of them.
  EXPECT_EQ(list.StoredCount(), 4);

  cursor[0].StoredNumber = 5;  // no such stored field
  EXPECT_EQ(list.AssignRemapped(cursor, storedPlain, size), KORVEL_HEADERCORRUPT);
}

}  // namespace
}  // namespace korvel
