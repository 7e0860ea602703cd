/*
 * Checks which bytes of a record count towards its MD5 digest. Without BLOBs and outside a live
 * result, the digest covers the raw bytes from 25 up to the record size. BLOB fields, and virtual
 * fields in a live result, are left out, while a change in another field still alters the digest.
 * The tests alter copies of a record and compare digests.
 */
#include "cursor/fields/record_hash.h"

#include <gtest/gtest.h>

#include "cursor/fields/field_values.h"
#include "cursor/fields/tests/field_test_support.h"

namespace korvel {
namespace {

using namespace testing_fields;

TEST(RecordHashTest, DigestOfTheBytesAfterThePrefix) {
  TFieldList list;
  MakeList(list, {Field("A", field_type::kString, 0, 10), Field("B", field_type::kInteger)});
  std::vector<std::uint8_t> record(list.BufferSize());
  // Neighbouring bytes differ, and because 7 and 256 share no factor, no value repeats within 256
  // bytes. A range that starts one byte off therefore gives different input.
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7);
  const TDigest digest = ComputeRecordHash(list, record, false);
  EXPECT_EQ(digest, MD5Buffer(record.data() + 25, list.RecordSize() - 25));
  // The prefix does not count; every byte after it does, padding included.
  std::vector<std::uint8_t> other = record;
  for (std::size_t i = 0; i < 25; ++i) other[i] ^= 0xFF;
  EXPECT_EQ(ComputeRecordHash(list, other, false), digest);
  for (std::size_t i = 25; i < list.RecordSize(); ++i) {
    other = record;
    other[i] ^= 1;
    EXPECT_NE(ComputeRecordHash(list, other, false), digest) << i;
  }
  // The buffer must reach the record size; one byte less throws instead of hashing a shorter
  // range.
  std::vector<std::uint8_t> tooShort(list.RecordSize() - 1);
  EXPECT_THROW((void)ComputeRecordHash(list, tooShort, false), std::out_of_range);
}

TEST(RecordHashTest, RecordsDifferingOnlyInABlobHashAlike) {
  TFieldList list;
  MakeList(list, {Field("A", field_type::kString, 0, 10), Field("Memo", field_type::kBlob, 22),
                  Field("B", field_type::kInteger)});
  TFieldValues values(list, 0);
  std::vector<std::uint8_t> a(list.BufferSize(), 0);
  const std::vector<std::uint8_t> text = Text("same");
  const std::vector<std::uint8_t> n = Raw<std::int32_t>(42);
  values.SetValue(*list.ByPosition(1), a, false, false, text.data(), text.size());
  values.SetValue(*list.ByPosition(3), a, false, false, n.data(), n.size());
  // Up to the first comparison, b differs from a only in bytes that belong to the BLOB field.
  std::vector<std::uint8_t> b = a;
  const std::vector<std::uint8_t> blob = Raw<std::int32_t>(17);
  values.SetValue(*list.ByPosition(2), b, false, false, blob.data(), blob.size());
  b[list.ByPosition(2)->Offset + 6] = 0x99;  // the BLOB id too
  EXPECT_EQ(ComputeRecordHash(list, a, false), ComputeRecordHash(list, b, false));

  // Stored fields still count, laid out at their offsets in a zeroed record.
  std::vector<std::uint8_t> scratch(list.RecordSize(), 0);
  for (int f : {1, 3}) {
    const FieldDescriptor& field = *list.ByPosition(f);
    // StoredSize + 1 takes in the leading byte of the field. The place of the BLOB stays zero but
    // keeps its length, so the field behind it is hashed at its own offset.
    std::copy_n(a.begin() + field.Offset, field.StoredSize + 1, scratch.begin() + field.Offset);
  }
  EXPECT_EQ(ComputeRecordHash(list, a, false), MD5Buffer(scratch.data() + 25, scratch.size() - 25));
  // B goes from 42 to 43 while the BLOB still differs, so leaving out the BLOB must not hide a
  // change elsewhere.
  const std::vector<std::uint8_t> m = Raw<std::int32_t>(43);
  values.SetValue(*list.ByPosition(3), b, false, false, m.data(), m.size());
  EXPECT_NE(ComputeRecordHash(list, a, false), ComputeRecordHash(list, b, false));
}

TEST(RecordHashTest, LiveResultLeavesOutVirtualFields) {
  std::vector<TFieldDef> fields = {Field("A", field_type::kInteger),
                                   Field("V", field_type::kInteger)};
  fields[1].Virtual = true;
  TFieldList list;
  MakeList(list, fields);
  std::vector<std::uint8_t> a(list.BufferSize(), 0);
  std::vector<std::uint8_t> b(list.BufferSize(), 0);
  // V differs in its leading byte and in its first value byte, and only the calls that pass true
  // may ignore this.
  b[list.ByPosition(2)->Offset] = 1;
  b[list.ByPosition(2)->Offset + 1] = 5;
  EXPECT_EQ(ComputeRecordHash(list, a, true), ComputeRecordHash(list, b, true));
  // Outside a live result, and without BLOBs, every byte counts.
  EXPECT_NE(ComputeRecordHash(list, a, false), ComputeRecordHash(list, b, false));
  // Just the leading byte of A changes, its value bytes stay zero, and that alone has to alter the
  // digest.
  b[list.ByPosition(1)->Offset] = 1;
  EXPECT_NE(ComputeRecordHash(list, a, true), ComputeRecordHash(list, b, true));
}

}  // namespace
}  // namespace korvel
