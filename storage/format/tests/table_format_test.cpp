/*
 * Checks the byte layout and the validation rules of the data, index and BLOB files: each
 * structure is filled, encoded, read at literal offsets, and decoded again. Small builders supply
 * valid fields, headers and indexes, and most validation tests copy a valid value, spoil it in one
 * respect and expect a particular error code. The last part parses the Markdown tables under the
 * format docs into rows, evaluates their offset and size texts, and compares them with the bytes
 * the encoders and PackPage write. That comparison is driven by a map of image descriptions, each
 * pairing a field name with its offset constant and a change to that field. Buffers are usually
 * prefilled with a nonzero byte, so a byte the encoder leaves unwritten shows up as a mismatch.
 */
#include "storage/format/table_format.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/md5.h"
#include "storage/format/index_page_codec.h"
#include "storage/format/little_endian.h"
#include "testing/format_docs.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The engine's own signature in the CheckFileSignature cases. It has to differ from
// kDefaultSignatureDigest, or the case that accepts the default digest beside the engine's would
// prove nothing.
const TDigest kEngineDigest = MD5String("SOME_OTHER_SIGNATURE");

// Builds a descriptor with only the declared side filled in. StoredSize and Offset keep their
// defaults until AssignRecordLayout runs, so a field made here is not yet fit for
// ValidateFieldDescriptors.
FieldDescriptor MakeField(std::int16_t number, const std::string& name, std::uint8_t type,
                          std::uint16_t declaredSize = 0, std::uint8_t subType = 0) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.DeclaredSize = declaredSize;
  return field;
}

// integer, string(10), BLOB, BCD(2 decimals), with stored sizes and offsets.
std::vector<FieldDescriptor> SampleFields() {
  // The layout starts after the 25-byte record prefix and gives each field its stored size plus
  // one byte: offsets 25, 30, 42 and 51, ending at 86. Several tests depend on these positions and
  // on the order integer, string, BLOB, BCD, so a change here alters their expected numbers.
  std::vector<FieldDescriptor> fields = {
      MakeField(1, "Number", field_type::kInteger),
      MakeField(2, "Patient ID", field_type::kString, 10),
      MakeField(3, "Notes", field_type::kBlob, 0, field_subtype::kMemo),
      MakeField(4, "Amount", field_type::kBcd),
  };
  // The decimals are set before the layout is assigned. ValidateFieldDescriptors later insists
  // that the stored decimals equal the declared ones, and the fault that sets them to 3 relies on
  // 2 being the right value.
  fields[3].DeclaredDecimals = 2;
  RecordLayout layout;
  EXPECT_EQ(AssignRecordLayout(fields, layout), KORVEL_NONE);
  return fields;
}

// Expects fields that already went through AssignRecordLayout. The index page size and BLOB block
// size are chosen inside the accepted ranges, 1024 to 16384 and 64 to 65536, because
// ValidateDataFileHeader refuses a header without a proper page size.
TableFileHeader SampleHeader(const std::vector<FieldDescriptor>& fields) {
  TableFileHeader header = NewDataFileHeader(kDefaultSignatureDigest);
  EXPECT_EQ(SetFieldLayout(header, fields), KORVEL_NONE);
  header.IndexPageSize = 4096;
  header.BlobBlockSize = 512;
  return header;
}

Bytes Encoded(const TableFileHeader& header) {
  // The 0xEE fill makes a skipped byte visible: if Encode left a reserved byte alone, it would
  // read 0xEE where the tests expect 0.
  Bytes image(kTableFileHeaderSize, 0xEE);
  header.Encode(image.data());
  return image;
}

// ---------------------------------------------------------------------------
// Data file header

TEST(TableFileHeader, NewHeaderGoldenBytes) {
  // Pins the digest constant twice, as literal hex and as the result of hashing the signature
  // text, so neither the constant nor the hash can change unnoticed.
  EXPECT_EQ(DigestToHex(kDefaultSignatureDigest), "bfc2e5551bff046a565c167819e106cd");
  EXPECT_EQ(SignatureDigest(kDefaultSignature), kDefaultSignatureDigest);

  const std::vector<FieldDescriptor> fields = SampleFields();
  const TableFileHeader header = SampleHeader(fields);
  const Bytes image = Encoded(header);

  // The literal offsets are deliberate. Using the offset constants here would let a wrong constant
  // agree with itself, while these numbers fix the format on disk.
  EXPECT_EQ(image[8], 6);
  EXPECT_EQ(Bytes(image.begin() + 9, image.begin() + 25),
            Bytes(kDefaultSignatureDigest.begin(), kDefaultSignatureDigest.end()));
  EXPECT_EQ(le::LoadI32(&image[25]), 0);  // empty free chain
  EXPECT_EQ(le::LoadI32(&image[29]), 1);  // next record number
  // 25 + (4+1) + (11+1) + (8+1) + (34+1) = 86, rounded up to 88.
  EXPECT_EQ(le::Load16(&image[45]), 88);
  // Four fields, of which one is a BLOB. SetFieldLayout derives both counts from the descriptor
  // list.
  EXPECT_EQ(le::Load16(&image[47]), 4);
  EXPECT_EQ(le::Load16(&image[49]), 1);
  // Records follow the 512-byte header and one 768-byte descriptor per field: 512 + 4 * 768 =
  // 3584.
  EXPECT_EQ(header.FirstRecordOffset(), 512u + 768u * 4);
  // Record numbers start at 1, so record 3 lies two records of 88 bytes past the first: 3584 + 176
  // = 3760.
  EXPECT_EQ(header.RecordOffset(3), 512u + 768u * 4 + 2 * 88);
  // Bytes 4 to 7 lie between the update counter and the version and are reserved. They must come
  // out as 0, not as the 0xEE of the buffer.
  for (int i : {4, 5, 6, 7}) EXPECT_EQ(image[i], 0) << i;
  // Everything after the header-changed byte at 197 is zero in a new header, including the table
  // stamp, which has not been set yet.
  for (std::size_t i = 198; i < image.size(); ++i) ASSERT_EQ(image[i], 0) << i;
}

TEST(TableFileHeader, TableWithoutFieldsHas32ByteRecordsAt512) {
  TableFileHeader header = NewDataFileHeader(kDefaultSignatureDigest);
  ASSERT_EQ(SetFieldLayout(header, {}), KORVEL_NONE);
  // With no fields only the 25-byte prefix remains, and rounding up to a multiple of 8 gives 32.
  EXPECT_EQ(header.RecordSize, 32);
  EXPECT_EQ(header.FirstRecordOffset(), 512u);
  EXPECT_EQ(FirstRecordOffset(0), 512u);
}

TEST(TableFileHeader, LastUpdateStoresDateTimeMinusBias) {
  TableFileHeader header = NewDataFileHeader(kDefaultSignatureDigest);
  // The stored number is the date value less 693594, here 36526.5 - 693594 = -657067.5. Both
  // values are exact in binary, so the test can compare doubles for equality, and GetLastUpdated
  // must add the same bias back.
  header.SetLastUpdated(36526.5);  // 1 January 2000, 12:00
  const Bytes image = Encoded(header);
  EXPECT_EQ(le::LoadDouble(&image[63]), 36526.5 - 693594.0);

  TableFileHeader read;
  ASSERT_EQ(read.Decode(image.data()), KORVEL_NONE);
  EXPECT_EQ(read.GetLastUpdated(), 36526.5);
}

TEST(TableFileHeader, EveryFieldAtItsOffset) {
  TableFileHeader h;
  // Each value has different bytes, such as 01 02 03 04, so a swapped byte order or two fields
  // written in each other's place gives a wrong number instead of an accidental match.
  h.Prefix.UpdateCounter = 0x01020304;
  h.Prefix.Version = 6;
  h.Prefix.FreeChainHead = 0x11121314;
  h.Prefix.NextNumber = 0x21222324;
  h.LastRecordID = 0x31323334;
  h.LastAutoInc = 0x41424344;
  h.RecordCount = 0x51525354;
  h.RecordSize = 0x6162;
  h.FieldCount = 0x7172;
  h.BlobFieldCount = 0x0102;
  h.BlobBlockSize = 0x0A0B0C0D;
  h.LastBlobID = 0x1A1B1C1D;
  h.IndexPageSize = 0x2A2B2C2D;
  h.LastUpdate = -1234.25;
  h.Description = "Claims";
  h.Encrypted = true;
  // The sixteen bytes run from 0xC0 to 0xCF. The slot table below looks at the first and the last,
  // at 173 and 188, which fixes both ends of the array.
  for (int i = 0; i < 16; ++i) h.PasswordCheck[i] = static_cast<std::uint8_t>(0xC0 + i);
  h.LocaleId = 1033;
  h.UserMajorVersion = 0x3132;
  h.UserMinorVersion = 0x4142;
  h.HeaderChanged = true;
  const Bytes b = Encoded(h);

  // One expected integer in the image: where it starts, how many bytes it takes (1, 2 or 4) and
  // its value. Doubles and text do not fit this form and are checked after the loop.
  struct Slot {
    std::size_t offset;
    int width;
    std::uint64_t value;
  };
  // Offset 71 holds the length of the description, 6 for "Claims", and the text follows at 72. Its
  // room is 100 bytes, which puts the encryption flag at 172.
  const Slot slots[] = {
      {0, 4, 0x01020304},  {8, 1, 6},           {25, 4, 0x11121314}, {29, 4, 0x21222324},
      {33, 4, 0x31323334}, {37, 4, 0x41424344}, {41, 4, 0x51525354}, {45, 2, 0x6162},
      {47, 2, 0x7172},     {49, 2, 0x0102},     {51, 4, 0x0A0B0C0D}, {55, 4, 0x1A1B1C1D},
      {59, 4, 0x2A2B2C2D}, {71, 1, 6},          {172, 1, 1},         {173, 1, 0xC0},
      {188, 1, 0xCF},      {189, 4, 1033},      {193, 2, 0x3132},    {195, 2, 0x4142},
      {197, 1, 1},
  };
  for (const Slot& s : slots) {
    const std::uint64_t got = s.width == 1   ? b[s.offset]
                              : s.width == 2 ? le::Load16(&b[s.offset])
                                             : le::Load32(&b[s.offset]);
    EXPECT_EQ(got, s.value) << "offset " << s.offset;
  }
  EXPECT_EQ(le::LoadDouble(&b[63]), -1234.25);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[72]), 6), "Claims");
  // 72 + 6 = 78 is the first byte after the text. The rest of the room must be zero, so nothing
  // left in the buffer reaches the file.
  for (std::size_t i = 78; i < 172; ++i) ASSERT_EQ(b[i], 0) << i;

  // The header-changed byte is not taken back on read; everything else is.
  TableFileHeader read;
  ASSERT_EQ(read.Decode(b.data()), KORVEL_NONE);
  // Decode leaves the mark false although byte 197 was written as 1, so the expected value has to
  // be adjusted before the comparison.
  h.HeaderChanged = false;
  EXPECT_EQ(read, h);
}

// Dirties every byte that Decode should pass over, then shows two things: the decoded header
// equals the original, and encoding it again gives the original image. The second check proves
// that the dirt was not kept anywhere.
TEST(TableFileHeader, ReservedBytesAreIgnoredOnRead) {
  const TableFileHeader header = SampleHeader(SampleFields());
  Bytes image = Encoded(header);
  Bytes dirty = image;
  std::memset(dirty.data() + prefix_offset::kReserved, 0x5A, 4);
  // Starts at 206 and not at 198, because the eight bytes between hold the table stamp, which is
  // read back and would make the headers differ.
  for (std::size_t i = 206; i < dirty.size(); ++i) dirty[i] = static_cast<std::uint8_t>(i);
  dirty[197] = 1;
  for (std::size_t i = 72 + header.Description.size(); i < 172; ++i)
    dirty[i] = 0x77;  // after the text

  TableFileHeader read;
  ASSERT_EQ(read.Decode(dirty.data()), KORVEL_NONE);
  TableFileHeader expected = header;
  expected.HeaderChanged = false;
  EXPECT_EQ(read, expected);
  // The mark is lost on read but present in the original image. Putting it back makes the two
  // encodings comparable byte for byte.
  read.HeaderChanged = header.HeaderChanged;
  EXPECT_EQ(Encoded(read), image);
}

TEST(TableFileHeader, OverlongDescriptionIsCutAndReported) {
  Bytes image = Encoded(SampleHeader(SampleFields()));
  // Byte 71 is the length of the description, whose room is 100. A length of 200 must not make
  // Decode read into the fields that follow: it keeps 100 characters and still returns the error,
  // so a caller that ignores the code holds a bounded value.
  image[71] = 200;
  TableFileHeader read;
  EXPECT_EQ(read.Decode(image.data()), KORVEL_HEADERCORRUPT);
  EXPECT_EQ(read.Description.size(), 100u);
}

// ---------------------------------------------------------------------------
// Version and signature

TEST(CheckFileSignature, VersionsAndDigests) {
  // The expected codes fix the order of the checks. An empty digest is reported first, whatever
  // the version, then a version below 6, and only then a version above 6 or an unknown digest.
  struct Case {
    int version;
    TDigest digest;
    ErrorCode expected;
  };
  const TDigest foreign = MD5String("FOREIGN");
  std::vector<Case> cases;
  for (int v = 0; v <= 5; ++v) cases.push_back({v, kEngineDigest, KORVEL_OLDVERSION});
  // Version 5 with an unknown digest would fail either check. Expecting KORVEL_OLDVERSION proves
  // that the digest is not consulted before the version.
  cases.push_back({5, foreign, KORVEL_OLDVERSION});  // the version is looked at first
  for (int v : {7, 8, 100, 255}) cases.push_back({v, kEngineDigest, KORVEL_BADSIGNATURE});
  cases.push_back({6, kEngineDigest, KORVEL_NONE});
  cases.push_back({6, kDefaultSignatureDigest, KORVEL_NONE});  // always accepted
  cases.push_back({6, foreign, KORVEL_BADSIGNATURE});
  // No signature at all is a damaged header, not a table of another kind.
  cases.push_back({6, TDigest{}, KORVEL_HEADERCORRUPT});
  // Versions 0 and 7 would otherwise give KORVEL_OLDVERSION and KORVEL_BADSIGNATURE, so these two
  // cases show that the missing signature takes precedence.
  cases.push_back({0, TDigest{}, KORVEL_HEADERCORRUPT});
  cases.push_back({7, TDigest{}, KORVEL_HEADERCORRUPT});

  for (const Case& c : cases) {
    // Through the bytes, as an open reads them.
    TableFileHeader written = NewDataFileHeader(c.digest);
    written.Prefix.Version = static_cast<std::uint8_t>(c.version);
    TableFileHeader read;
    // Decode accepts any version and digest. Judging them is left to CheckFileSignature, which is
    // why each case must decode with KORVEL_NONE. The temporary image lives until Decode has
    // returned.
    ASSERT_EQ(read.Decode(Encoded(written).data()), KORVEL_NONE);
    EXPECT_EQ(CheckFileSignature(read.Prefix, kEngineDigest), c.expected)
        << "version " << c.version;
  }
  // The engine's own digest is the default one: nothing else passes.
  TableFilePrefix prefix = NewDataFileHeader(foreign).Prefix;
  // An engine that uses the default digest has a single accepted signature, so the same prefix
  // fails with the foreign digest and passes once the default one is put in.
  EXPECT_EQ(CheckFileSignature(prefix, kDefaultSignatureDigest), KORVEL_BADSIGNATURE);
  prefix.Signature = kDefaultSignatureDigest;
  EXPECT_EQ(CheckFileSignature(prefix, kDefaultSignatureDigest), KORVEL_NONE);
}

// ---------------------------------------------------------------------------
// Header and descriptor validation

TEST(ValidateDataFileHeader, CatchesEveryBadCountAndSize) {
  // The starting header must pass on its own. If it did not, every fault below would be refused
  // for the wrong reason and the table would test nothing.
  const std::vector<FieldDescriptor> fields = SampleFields();
  TableFileHeader good = SampleHeader(fields);
  // NextNumber is the number the next new record will get, so records 1 to 10 exist. The record
  // count may be at most 10, and the free chain head must be 0 or one of those numbers.
  good.Prefix.NextNumber = 11;  // 10 records
  good.RecordCount = 7;
  good.Prefix.FreeChainHead = 4;
  ASSERT_EQ(ValidateDataFileHeader(good), KORVEL_NONE);
  ASSERT_EQ(ValidateFieldDescriptors(good, fields), KORVEL_NONE);

  // Each entry breaks one rule as narrowly as it can. The case of 129 BLOB fields also raises the
  // field count to 200, since with 4 fields it would already fail for having more BLOB fields than
  // fields. Size 24 is a multiple of 8 but smaller than the 25-byte prefix.
  const std::vector<std::pair<const char*, std::function<void(TableFileHeader&)>>> faults = {
      {"field count 1025", [](TableFileHeader& h) { h.FieldCount = 1025; }},
      {"field count 65535", [](TableFileHeader& h) { h.FieldCount = 65535; }},
      {"129 BLOB fields", [](TableFileHeader& h) { h.FieldCount = 200, h.BlobFieldCount = 129; }},
      {"more BLOB fields than fields", [](TableFileHeader& h) { h.BlobFieldCount = 5; }},
      {"record size 0", [](TableFileHeader& h) { h.RecordSize = 0; }},
      {"record size 24", [](TableFileHeader& h) { h.RecordSize = 24; }},
      {"record size not a multiple of 8", [](TableFileHeader& h) { h.RecordSize = 90; }},
      {"record size 65535", [](TableFileHeader& h) { h.RecordSize = 65535; }},
      {"index page size 0", [](TableFileHeader& h) { h.IndexPageSize = 0; }},
      {"index page size 1023", [](TableFileHeader& h) { h.IndexPageSize = 1023; }},
      {"index page size 16385", [](TableFileHeader& h) { h.IndexPageSize = 16385; }},
      {"negative index page size", [](TableFileHeader& h) { h.IndexPageSize = -4096; }},
      {"BLOB block size 63", [](TableFileHeader& h) { h.BlobBlockSize = 63; }},
      {"BLOB block size 65537", [](TableFileHeader& h) { h.BlobBlockSize = 65537; }},
      {"next number 0", [](TableFileHeader& h) { h.Prefix.NextNumber = 0; }},
      {"negative next number", [](TableFileHeader& h) { h.Prefix.NextNumber = -5; }},
      {"free chain head beyond the records",
       [](TableFileHeader& h) { h.Prefix.FreeChainHead = 11; }},
      {"negative free chain head", [](TableFileHeader& h) { h.Prefix.FreeChainHead = -1; }},
      {"negative record count", [](TableFileHeader& h) { h.RecordCount = -1; }},
      {"more records in use than records", [](TableFileHeader& h) { h.RecordCount = 11; }},
  };
  for (const auto& [name, spoil] : faults) {
    // A new copy for each fault keeps one spoiled value from hiding the next.
    TableFileHeader bad = good;
    spoil(bad);
    EXPECT_EQ(ValidateDataFileHeader(bad), KORVEL_HEADERCORRUPT) << name;
  }

  // Limits themselves are fine.
  TableFileHeader edge = good;
  // The smallest allowed page and block sizes, together with a free chain head and a record count
  // equal to the last record, 10. The largest sizes follow.
  edge.IndexPageSize = 1024;
  edge.BlobBlockSize = 64;
  edge.Prefix.FreeChainHead = 10;
  edge.RecordCount = 10;
  EXPECT_EQ(ValidateDataFileHeader(edge), KORVEL_NONE);
  edge.IndexPageSize = 16384;
  edge.BlobBlockSize = 65536;
  EXPECT_EQ(ValidateDataFileHeader(edge), KORVEL_NONE);
  // Without BLOB fields the BLOB block size is not used.
  TableFileHeader noBlobs = NewDataFileHeader(kDefaultSignatureDigest);
  ASSERT_EQ(SetFieldLayout(noBlobs, {}), KORVEL_NONE);
  noBlobs.IndexPageSize = 4096;
  EXPECT_EQ(ValidateDataFileHeader(noBlobs), KORVEL_NONE);
}

TEST(ValidateFieldDescriptors, CatchesBadOffsetsSizesAndNumbers) {
  // These checks compare descriptors with each other and with the header, so the valid pair comes
  // from the same field list.
  const std::vector<FieldDescriptor> fields = SampleFields();
  const TableFileHeader header = SampleHeader(fields);
  ASSERT_EQ(ValidateFieldDescriptors(header, fields), KORVEL_NONE);

  using Spoil = std::function<void(std::vector<FieldDescriptor>&, TableFileHeader&)>;
  // A spoiler gets both the fields and the header, because the last two faults change the header
  // and leave the descriptors alone. The decimals fault on the integer sets declared and stored
  // alike, so it is not caught merely because the two differ.
  const std::vector<std::pair<const char*, Spoil>> faults = {
      {"offset moved", [](auto& f, auto&) { f[1].Offset += 1; }},
      {"offset beyond the record", [](auto& f, auto&) { f[3].Offset = 60000; }},
      {"stored size too large", [](auto& f, auto&) { f[1].StoredSize = 4000; }},
      {"stored size too small", [](auto& f, auto&) { f[0].StoredSize = 2; }},
      {"field number", [](auto& f, auto&) { f[2].Number = 7; }},
      {"negative field number", [](auto& f, auto&) { f[0].Number = -1; }},
      {"type 0", [](auto& f, auto&) { f[0].DataType = 0; }},
      {"unknown type 13", [](auto& f, auto&) { f[0].DataType = 13; }},
      {"string of size 0", [](auto& f, auto&) { f[1].DeclaredSize = 0; }},
      {"string of size 513", [](auto& f, auto&) { f[1].DeclaredSize = 513; }},
      {"wide string of size 257",
       [](auto& f, auto&) { f[1].SubType = field_subtype::kWideChar, f[1].DeclaredSize = 257; }},
      {"declared size on an integer", [](auto& f, auto&) { f[0].DeclaredSize = 4; }},
      {"decimals on an integer",
       [](auto& f, auto&) { f[0].DeclaredDecimals = f[0].StoredDecimals = 2; }},
      {"stored decimals differ", [](auto& f, auto&) { f[3].StoredDecimals = 3; }},
      {"character case 3", [](auto& f, auto&) { f[1].CharCase = 3; }},
      {"compression level 10", [](auto& f, auto&) { f[2].BlobCompression = 10; }},
      {"one descriptor missing", [](auto& f, auto&) { f.pop_back(); }},
      {"record size differs", [](auto&, auto& h) { h.RecordSize += 8; }},
      {"BLOB count differs", [](auto&, auto& h) { h.BlobFieldCount = 0; }},
  };
  for (const auto& [name, spoil] : faults) {
    // Both halves are copied for each fault, as a spoiler may change either one.
    std::vector<FieldDescriptor> badFields = fields;
    TableFileHeader badHeader = header;
    spoil(badFields, badHeader);
    EXPECT_EQ(ValidateFieldDescriptors(badHeader, badFields), KORVEL_HEADERCORRUPT) << name;
  }

  // A wide string of 256 characters and a string of 512 are the limits.
  std::vector<FieldDescriptor> limits = {
      MakeField(1, "W", field_type::kString, 256, field_subtype::kWideChar),
      MakeField(2, "S", field_type::kString, 512)};
  // At these limits both fields take the same room: 2 * 256 + 1 = 513 bytes for the wide string
  // and 512 + 1 = 513 for the other.
  RecordLayout layout;
  ASSERT_EQ(AssignRecordLayout(limits, layout), KORVEL_NONE);
  TableFileHeader limitsHeader = NewDataFileHeader(kDefaultSignatureDigest);
  ASSERT_EQ(SetFieldLayout(limitsHeader, limits), KORVEL_NONE);
  EXPECT_EQ(ValidateFieldDescriptors(limitsHeader, limits), KORVEL_NONE);
}

TEST(ValidateFieldDescriptors, ADeclaredSizeOutOfRangeIsRefusedEvenWhenTheLayoutAgrees) {
  // Each field is laid out as its (bad) declared size would make it, so only
  // the size's own range can refuse it.
  struct Case {
    // SubType and Size describe the one string field of the case. Expected is the verdict on that
    // size alone, as everything that depends on it is computed to match.
    std::uint8_t SubType;
    std::uint16_t Size;
    ErrorCode Expected;
  };
  const std::vector<Case> cases = {
      {0, 0, KORVEL_HEADERCORRUPT},
      {0, 1, KORVEL_NONE},
      {0, 512, KORVEL_NONE},
      {0, 513, KORVEL_HEADERCORRUPT},
      {field_subtype::kWideChar, 256, KORVEL_NONE},
      {field_subtype::kWideChar, 257, KORVEL_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    FieldDescriptor field = MakeField(1, "S", field_type::kString, 1, c.SubType);
    // DeclaredSize is set before the stored size, offset and record size are derived from it. For
    // 512 the stored size is 513, and the record is 25 + 513 + 1 = 539, rounded up to 544.
    field.DeclaredSize = c.Size;
    field.StoredSize = StoredFieldSize(field_type::kString, c.SubType, c.Size);
    field.Offset = kRecordPrefixSize;
    TableFileHeader header = NewDataFileHeader(kDefaultSignatureDigest);
    header.FieldCount = 1;
    header.BlobFieldCount = 0;
    header.RecordSize = RoundRecordSize(kRecordPrefixSize + field.StoredSize + 1u);
    const std::vector<FieldDescriptor> fields = {field};
    EXPECT_EQ(ValidateFieldDescriptors(header, fields), c.Expected)
        << "subtype " << int(c.SubType) << " size " << c.Size;
  }
}

TEST(ValidateFileExtent, HeaderCountMustFitTheFile) {
  // The arguments are file size, offset of the first record, record size and record count. Three
  // records of 88 bytes end at 512 + 264 = 776. A longer file is accepted even when the rest is
  // not a whole record, but 775 bytes cut the last record short.
  EXPECT_EQ(ValidateFileExtent(512 + 3 * 88, 512, 88, 3), KORVEL_NONE);
  EXPECT_EQ(ValidateFileExtent(512 + 3 * 88 + 40, 512, 88, 3), KORVEL_NONE);
  EXPECT_EQ(ValidateFileExtent(512 + 3 * 88 - 1, 512, 88, 3), KORVEL_HEADERCORRUPT);
  EXPECT_EQ(ValidateFileExtent(512, 512, 88, -1), KORVEL_HEADERCORRUPT);
  // A record size of 0 is refused even with no records. The next case shows that the file must
  // also reach the first record offset when the count is 0.
  EXPECT_EQ(ValidateFileExtent(512, 512, 0, 0), KORVEL_HEADERCORRUPT);
  EXPECT_EQ(ValidateFileExtent(100, 512, 88, 0), KORVEL_HEADERCORRUPT);
}

// ---------------------------------------------------------------------------
// Record layout and size rules

TEST(RecordLayout, StoredSizesAndOffsets) {
  // Covers both string widths and a computed field. The declared sizes 10 and 5 both give 11
  // stored bytes, 10 + 1 and 2 * 5 + 1, so the offsets advance by the same 12.
  std::vector<FieldDescriptor> fields = {
      MakeField(1, "I", field_type::kInteger),
      MakeField(2, "S", field_type::kString, 10),
      MakeField(3, "W", field_type::kString, 5, field_subtype::kWideChar),
      MakeField(4, "C", field_type::kFloat),
      MakeField(5, "D", field_type::kDate),
  };
  // Must be set before AssignRecordLayout, which skips the field: the date lands at 54, directly
  // after the wide string, where the float would have been.
  fields[3].Computed = true;  // no room in the stored record
  RecordLayout layout;
  ASSERT_EQ(AssignRecordLayout(fields, layout), KORVEL_NONE);
  EXPECT_EQ(fields[0].Offset, 25);
  EXPECT_EQ(fields[1].Offset, 30);
  EXPECT_EQ(fields[1].StoredSize, 11);
  EXPECT_EQ(fields[2].Offset, 42);
  EXPECT_EQ(fields[2].StoredSize, 11);
  EXPECT_EQ(fields[4].Offset, 54);
  // The date takes 4 + 1 bytes from 54, so the fields end at 59. Record sizes are multiples of 8,
  // which gives 64.
  EXPECT_EQ(layout.RecordSize, 64u);  // 59 rounded up

  // Expected room in the record and in an index key, before the extra byte that each adds per
  // field.
  struct Case {
    std::uint8_t type, subType;
    std::uint16_t declared, stored, key;
  };
  // The two sizes differ in two rows. A BLOB is stored as an 8-byte reference but has key size 0,
  // as it cannot be a key field, and a BCD value takes 34 bytes in the record but 8 in a key. The
  // unknown type 13 gives 0 for both.
  const Case cases[] = {
      {field_type::kString, 0, 10, 11, 11}, {field_type::kString, 32, 10, 21, 21},
      {field_type::kDate, 0, 0, 4, 4},      {field_type::kBlob, 22, 0, 8, 0},
      {field_type::kBoolean, 0, 0, 2, 2},   {field_type::kSmallInt, 0, 0, 2, 2},
      {field_type::kInteger, 29, 0, 4, 4},  {field_type::kFloat, 21, 0, 8, 8},
      {field_type::kBcd, 0, 0, 34, 8},      {field_type::kBytes, 0, 16, 16, 16},
      {field_type::kTime, 0, 0, 4, 4},      {field_type::kTimestamp, 0, 0, 8, 8},
      {field_type::kWord, 0, 0, 2, 2},      {field_type::kVarBytes, 0, 100, 100, 100},
      {field_type::kLargeInt, 0, 0, 8, 8},  {13, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoredFieldSize(c.type, c.subType, c.declared), c.stored) << int(c.type);
    EXPECT_EQ(FieldKeySize(c.type, c.subType, c.declared), c.key) << int(c.type);
  }
}

TEST(RecordLayout, Limits) {
  // 128 BLOB fields are fine, the 129th is refused.
  std::vector<FieldDescriptor> blobs;
  // All fields share the name "B". The layout step looks at numbers, types and sizes here and does
  // not refuse equal names.
  for (int i = 1; i <= 128; ++i)
    blobs.push_back(MakeField(static_cast<std::int16_t>(i), "B", field_type::kBlob));
  RecordLayout layout;
  ASSERT_EQ(AssignRecordLayout(blobs, layout), KORVEL_NONE);
  EXPECT_EQ(layout.BlobFieldCount, 128);
  blobs.push_back(MakeField(129, "B", field_type::kBlob));
  // The limit is on BLOB fields and not on room: 129 references of 8 + 1 bytes come nowhere near
  // the largest record size.
  EXPECT_EQ(AssignRecordLayout(blobs, layout), KORVEL_BLOBLIMIT);

  // 127 bytes fields of 512 and one of s bytes: the running size is 65177 + s.
  auto sized = [](std::uint16_t last) {
    // The prefix and the 127 full fields take 25 + 127 * 513 = 65176 bytes, and the last field
    // adds its size plus one. The caller can therefore set the total to the byte through the last
    // argument.
    std::vector<FieldDescriptor> fields;
    for (int i = 1; i <= 127; ++i)
      fields.push_back(MakeField(static_cast<std::int16_t>(i), "F", field_type::kBytes, 512));
    fields.push_back(MakeField(128, "L", field_type::kBytes, last));
    return fields;
  };
  auto fits = sized(351);  // 65528
  ASSERT_EQ(AssignRecordLayout(fits, layout), KORVEL_NONE);
  EXPECT_EQ(layout.RecordSize, 65528u);
  // One byte more than 65528 rounds up to 65536, which no longer fits the 16-bit record size in
  // the header. The limit therefore applies to the rounded size.
  auto tooBig = sized(352);  // 65529, rounded to 65536
  EXPECT_EQ(AssignRecordLayout(tooBig, layout), KORVEL_RECTOOBIG);

  TableFileHeader header = NewDataFileHeader(kDefaultSignatureDigest);
  EXPECT_EQ(SetFieldLayout(header, tooBig), KORVEL_RECTOOBIG);
  // These 1025 fields need only 25 + 1025 * 3 = 3100 bytes, so the field count is the sole reason
  // for the refusal.
  std::vector<FieldDescriptor> many(1025, MakeField(1, "X", field_type::kBoolean));
  EXPECT_EQ(SetFieldLayout(header, many), KORVEL_FLDLIMIT);
  // After two failed calls the header still shows no fields. SetFieldLayout must finish its checks
  // before it writes to the header, or a caller could save one that is half changed.
  EXPECT_EQ(header.FieldCount, 0);  // untouched on failure
}

// ---------------------------------------------------------------------------
// Field descriptors

TEST(FieldDescriptor, EveryFieldAtItsOffset) {
  // Every member gets a value of its own, so a member written to the wrong place, or not decoded,
  // fails a check.
  FieldDescriptor f =
      MakeField(0x0102, "Name", field_type::kString, 0x0304, field_subtype::kFixedChar);
  f.Description = "Desc";
  f.DeclaredDecimals = 5;
  f.StoredSize = 0x0506;
  f.StoredDecimals = 7;
  f.Offset = 0x0809;
  f.Required = true;
  f.CharCase = 2;
  f.MinValue = "1";
  f.MaxValue = "99";
  f.DefaultValue = "abc";
  f.BlobCompression = 6;
  f.Computed = true;
  Bytes b(kFieldDescriptorSize, 0xEE);
  f.Encode(b.data());

  EXPECT_EQ(le::Load16(&b[0]), 0x0102);
  EXPECT_EQ(b[2], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[3]), 4), "Name");
  // Texts are stored as a length byte followed by a fixed room: the name has its length at 2 and
  // 60 bytes from 3, so the description starts at 63. The three value texts take 1 + 100 bytes
  // each, which explains 176, 277, 378 and then 479.
  EXPECT_EQ(b[63], 4);
  EXPECT_EQ(b[164], field_type::kString);
  EXPECT_EQ(b[165], field_subtype::kFixedChar);
  EXPECT_EQ(le::Load16(&b[166]), 0x0304);
  EXPECT_EQ(b[168], 5);
  EXPECT_EQ(le::Load16(&b[169]), 0x0506);
  EXPECT_EQ(b[171], 7);
  EXPECT_EQ(le::Load16(&b[172]), 0x0809);
  EXPECT_EQ(b[174], 1);
  EXPECT_EQ(b[175], 2);
  EXPECT_EQ(b[176], 1);
  EXPECT_EQ(b[177], '1');
  EXPECT_EQ(b[277], 2);
  EXPECT_EQ(b[378], 3);
  EXPECT_EQ(b[479], 6);
  EXPECT_EQ(b[480], 1);
  // Byte 480 is the last one in use. The reserved rest must be written as zeros over the 0xEE
  // fill.
  for (std::size_t i = 481; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
  for (std::size_t i = 7; i < 63; ++i) ASSERT_EQ(b[i], 0) << i;  // unused name room

  FieldDescriptor read;
  ASSERT_EQ(read.Decode(b.data()), KORVEL_NONE);
  EXPECT_EQ(read, f);
}

// In memory a computed field's descriptor used to carry its expression
// pointer and its position (a uint16 at 589) in the reserved bytes, which
// were written to disk and taken from a server as they stood.
TEST(FieldDescriptor, InMemoryStateNeverCrossesTheImage) {
  const FieldDescriptor f = SampleFields()[1];
  Bytes clean(kFieldDescriptorSize);
  f.Encode(clean.data());

  // Simulates an image from a peer that left live memory in the reserved bytes. The values at 481
  // and 589 and the run from 600 all lie beyond the last defined field.
  Bytes fromPeer = clean;
  const std::uint64_t pointer = 0x00007FFDDEADBEEFull;
  le::Store64(&fromPeer[481], pointer);
  le::Store16(&fromPeer[589], 17);
  for (std::size_t i = 600; i < fromPeer.size(); ++i) fromPeer[i] = 0xA5;

  FieldDescriptor read;
  ASSERT_EQ(read.Decode(fromPeer.data()), KORVEL_NONE);
  EXPECT_EQ(read, f);
  // The 0xEE fill makes sure that the encoder itself writes zeros there and does not merely leave
  // the buffer as it was.
  Bytes again(kFieldDescriptorSize, 0xEE);
  read.Encode(again.data());
  EXPECT_EQ(again, clean);
}

TEST(FieldDescriptor, OverlongTextsAreCutAndReported) {
  Bytes b(kFieldDescriptorSize);
  SampleFields()[0].Encode(b.data());
  // These are the length bytes of the five texts. Each is spoiled separately, so every text needs
  // its own bound in Decode.
  for (std::size_t offset :
       {std::size_t{2}, std::size_t{63}, std::size_t{176}, std::size_t{277}, std::size_t{378}}) {
    Bytes bad = b;
    // 255 exceeds the room of each text, 60 for the name and 100 for the others. Decode reports
    // the damage and still leaves strings no longer than their room.
    bad[offset] = 255;
    FieldDescriptor read;
    EXPECT_EQ(read.Decode(bad.data()), KORVEL_HEADERCORRUPT) << offset;
    EXPECT_LE(read.Name.size(), kFieldNameLength);
    EXPECT_LE(read.Description.size(), kDescriptionLength);
    EXPECT_LE(read.DefaultValue.size(), kValueTextLength);
  }
  // Encoding cuts to the room instead of running past it.
  FieldDescriptor longName = SampleFields()[0];
  // Only 60 of the 70 characters fit, in bytes 3 to 62. Byte 63 is the length of the description,
  // and its value 0 shows that the last ten were dropped and not written across it.
  longName.Name = std::string(70, 'x');
  Bytes out(kFieldDescriptorSize);
  longName.Encode(out.data());
  EXPECT_EQ(out[2], 60);
  EXPECT_EQ(out[63], 0);
}

TEST(FieldDescriptor, RegionRoundTrip) {
  const std::vector<FieldDescriptor> fields = SampleFields();
  Bytes region(fields.size() * kFieldDescriptorSize);
  EncodeFieldDescriptors(fields, region.data());
  // Field numbers start at 1 and FieldDescriptorOffset counts from the start of the file. The
  // region buffer begins at the first descriptor, so the 512 bytes of the header are subtracted:
  // field 3 is at 2 * 768 = 1536.
  EXPECT_EQ(FieldDescriptorOffset(3) - 512, 2u * 768);
  EXPECT_EQ(le::Load16(&region[FieldDescriptorOffset(3) - 512]), 3);
  std::vector<FieldDescriptor> read;
  ASSERT_EQ(DecodeFieldDescriptors(region.data(), fields.size(), read), KORVEL_NONE);
  EXPECT_EQ(read, fields);
}

// ---------------------------------------------------------------------------
// Index file

IndexDescriptor Secondary(const std::string& name, std::initializer_list<std::int16_t> numbers,
                          bool unique, std::span<const FieldDescriptor> fields) {
  // Builds a valid secondary index. The sum covers each key field's key size plus one byte, and an
  // index that is not unique gets a 4-byte suffix on top. With string(10) and integer that is 12 +
  // 5 + 4 = 21. SumKeySize must run after the field numbers are filled in.
  IndexDescriptor index;
  index.Name = name;
  index.Unique = unique;
  std::size_t i = 0;
  for (std::int16_t n : numbers) index.FieldNumbers[i++] = n;
  index.KeyFieldCount = static_cast<std::uint8_t>(i);
  std::uint32_t sum = 0;
  EXPECT_EQ(SumKeySize(index, fields, sum), KORVEL_NONE);
  index.KeySize = static_cast<std::uint16_t>(sum + (unique ? 0 : 4));
  return index;
}

IndexDescriptor FullText(std::initializer_list<std::int16_t> numbers) {
  // The full-text slot has a fixed shape: one name, one key size, full packing and no key counts.
  // Only the field list varies, and unlike Secondary the key size does not depend on those fields.
  IndexDescriptor index;
  index.Name = kFullTextIndexName;
  index.KeySize = kFullTextKeySize;
  index.Compression = kPackFull;
  index.NoKeyCounts = true;
  std::size_t i = 0;
  for (std::int16_t n : numbers) index.FieldNumbers[i++] = n;
  index.KeyFieldCount = static_cast<std::uint8_t>(i);
  return index;
}

TEST(IndexFile, LayoutOffsets) {
  // The 32 descriptor slots of 768 bytes follow the 512-byte header: 512 + 32 * 768 = 25088. Pages
  // are numbered from 1, slots from 0.
  EXPECT_EQ(kFirstIndexPageOffset, 25088u);
  EXPECT_EQ(IndexPageOffset(4096, 1), 25088u);
  EXPECT_EQ(IndexPageOffset(4096, 3), 25088u + 2 * 4096);
  for (std::uint32_t s = 0; s < kIndexSlotCount; ++s)
    EXPECT_EQ(IndexDescriptorOffset(s), 512u + 768u * s);
  // Slot 32 does not exist. Its offset being that of the first page shows that no gap lies between
  // the descriptors and the pages.
  EXPECT_EQ(IndexDescriptorOffset(32), kFirstIndexPageOffset);
  // A BLOB file has no descriptor area, so block 1 comes directly after the 512-byte header.
  EXPECT_EQ(BlobBlockOffset(512, 1), 512u);
  EXPECT_EQ(BlobBlockOffset(512, 3), 512u + 1024);
}

TEST(IndexFile, HeaderGoldenBytes) {
  IndexFileHeader h = NewIndexFileHeader(kDefaultSignatureDigest);
  h.SecondaryCount = 2;
  // Every slot gets its own page numbers, 100 to 131 and 200 to 231, so checking the first and the
  // last entry fixes the start and the stride of both arrays.
  for (std::uint32_t s = 0; s < kIndexSlotCount; ++s) {
    h.RootPages[s] = static_cast<std::int32_t>(100 + s);
    h.ParamPages[s] = static_cast<std::int32_t>(200 + s);
  }
  Bytes b(kTableFileHeaderSize, 0xEE);
  h.Encode(b.data());
  EXPECT_EQ(b[8], 6);
  EXPECT_EQ(le::LoadI32(&b[29]), 1);
  EXPECT_EQ(b[33], 2);
  EXPECT_EQ(le::LoadI32(&b[34]), 100);
  // Each array has 32 entries of 4 bytes: 34 + 128 = 162 starts the second one, and 162 + 128 =
  // 290 is the header-changed byte.
  EXPECT_EQ(le::LoadI32(&b[34 + 4 * 31]), 131);
  EXPECT_EQ(le::LoadI32(&b[162]), 200);
  EXPECT_EQ(le::LoadI32(&b[162 + 4 * 31]), 231);
  EXPECT_EQ(b[290], 1);  // new header: changed
  for (std::size_t i = 291; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;  // not stamped

  Bytes dirty = b;
  // The dirt begins at 299 because bytes 291 to 298 hold the table stamp, which the comparison
  // below includes.
  for (std::size_t i = 299; i < dirty.size(); ++i) dirty[i] = 0x3C;
  IndexFileHeader read;
  read.Decode(dirty.data());
  EXPECT_FALSE(read.HeaderChanged);
  // Decoding clears the mark that a new header carries, so the original is changed to match before
  // the two are compared.
  h.HeaderChanged = false;
  EXPECT_EQ(read, h);
}

TEST(IndexFile, DescriptorGoldenBytes) {
  IndexDescriptor d;
  d.Name = "ByName";
  d.KeySize = 0x0102;
  d.Descending = true;
  d.CaseInsensitive = true;
  d.Unique = false;
  d.Compression = 3;
  d.KeyFieldCount = 2;
  // The second key field has a descending flag while the first has none, and one field number is
  // negative. This shows that the flags are stored per position and the numbers as signed values.
  d.FieldDescending[1] = 1;
  d.FieldNumbers[0] = 2;
  d.FieldNumbers[1] = -2;
  d.NoKeyCounts = true;
  d.TextIndex = true;
  Bytes b(kIndexDescriptorSize, 0xEE);
  d.Encode(b.data());
  EXPECT_EQ(b[0], 6);
  EXPECT_EQ(le::Load16(&b[61]), 0x0102);
  EXPECT_EQ(b[126], 1);
  EXPECT_EQ(b[127], 1);
  EXPECT_EQ(b[128], 0);
  EXPECT_EQ(b[129], 3);
  EXPECT_EQ(b[130], 2);
  // The flags take 128 bytes from 131, one per possible key field, and the 16-bit numbers take 256
  // bytes from 259. That brings the next flag to 515.
  EXPECT_EQ(b[131], 0);
  EXPECT_EQ(b[132], 1);
  EXPECT_EQ(le::LoadI16(&b[259]), 2);
  EXPECT_EQ(le::LoadI16(&b[261]), -2);
  EXPECT_EQ(b[515], 1);
  EXPECT_EQ(b[516], 1);
  for (std::size_t i = 63; i < 126; ++i) ASSERT_EQ(b[i], 0) << i;
  for (std::size_t i = 517; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;

  // The repair's removal mark at 517 and the reserved bytes are not taken on
  // read.
  Bytes dirty = b;
  // Two reserved stretches are dirtied: the one between the key size at 61 and the first flag at
  // 126, and the tail from 517. The second encoding must give back the original zeros in both.
  for (std::size_t i = 63; i < 126; ++i) dirty[i] = 0x11;
  for (std::size_t i = 517; i < dirty.size(); ++i) dirty[i] = 0x22;
  IndexDescriptor read;
  ASSERT_EQ(read.Decode(dirty.data()), KORVEL_NONE);
  EXPECT_EQ(read, d);
  Bytes again(kIndexDescriptorSize);
  read.Encode(again.data());
  EXPECT_EQ(again, b);
}

TEST(IndexFile, DescriptorAreaWritesUsedSlotsAndFullText) {
  const std::vector<FieldDescriptor> fields = SampleFields();
  // Slot 0 is the primary index, slots from 1 up to the secondary count are in use, and slot 31 is
  // kept for the full-text index. The slots between may hold leftovers in memory, as slot 5 does
  // here.
  IndexDescriptorSet slots{};
  slots[0] = DefaultPrimaryIndex();
  slots[1] = Secondary("A", {1}, false, fields);
  slots[2] = Secondary("B", {2, 1}, true, fields);
  slots[5] = Secondary("Stale", {1}, true, fields);  // beyond the count: not written
  slots[31] = FullText({2, 3});

  Bytes area(kIndexDescriptorAreaSize, 0xEE);
  EncodeIndexDescriptors(slots, 2, area.data());
  EXPECT_EQ(area[768 * 1], 1);  // slot 1 name length
  EXPECT_EQ(area[768 * 2], 1);
  // With a count of 2, slots 3 to 30 must be all zero, so the leftover index in slot 5 does not
  // reach the file.
  for (std::size_t i = 768 * 3; i < 768 * 31; ++i) ASSERT_EQ(area[i], 0) << i;
  EXPECT_EQ(area[768 * 31], 8);  // "Sys Text"

  IndexDescriptorSet read;
  ASSERT_EQ(DecodeIndexDescriptors(area.data(), 2, read), KORVEL_NONE);
  IndexDescriptorSet expected = slots;
  // Decoding gives an empty descriptor for the slot that was not written, which is the one
  // difference from the set that went in.
  expected[5] = IndexDescriptor{};
  EXPECT_EQ(read, expected);

  // Slot 31 goes to disk even without secondary indexes.
  Bytes none(kIndexDescriptorAreaSize);
  EncodeIndexDescriptors(slots, 0, none.data());
  EXPECT_EQ(none[768 * 31], 8);
  EXPECT_EQ(none[768], 0);

  // A count of 31 would make slot 31 a secondary index as well as the full-text slot, so 30 is the
  // most that can be accepted.
  EXPECT_EQ(DecodeIndexDescriptors(area.data(), 31, read), KORVEL_HEADERCORRUPT);
  area[768 * 2] = 61;  // name length beyond 60
  EXPECT_EQ(DecodeIndexDescriptors(area.data(), 2, read), KORVEL_HEADERCORRUPT);
}

TEST(IndexFile, KeySizeRule) {
  std::vector<FieldDescriptor> fields = SampleFields();  // integer, string(10), BLOB, BCD
  IndexDescriptor index;
  // The sum follows the number list up to its first 0. Field 1 gives 4 + 1, field 2 gives 11 + 1
  // and field 4 gives 8 + 1, while the special numbers -1 and -2 add 5 and 17 without needing a
  // descriptor. The total is 48.
  index.FieldNumbers = {1, 2, -1, -2, 4};
  std::uint32_t sum = 0;
  ASSERT_EQ(SumKeySize(index, fields, sum), KORVEL_NONE);
  EXPECT_EQ(sum, 5u + 12 + 5 + 17 + 9);

  // A BLOB field has its own error, because the field exists but cannot be searched. Unknown
  // numbers, a gap in the list and the undefined special number -3 make the description itself
  // invalid.
  index.FieldNumbers = {1, 3};
  EXPECT_EQ(SumKeySize(index, fields, sum), KORVEL_SEARCHCOLREQD);
  index.FieldNumbers = {1, 9};
  EXPECT_EQ(SumKeySize(index, fields, sum), KORVEL_INVALIDIDXDESC);
  index.FieldNumbers = {1, 0, 2};
  EXPECT_EQ(SumKeySize(index, fields, sum), KORVEL_INVALIDIDXDESC);
  index.FieldNumbers = {-3};
  EXPECT_EQ(SumKeySize(index, fields, sum), KORVEL_INVALIDIDXDESC);

  // A page must have room for three keys after its 13-byte header, so 1024 gives 1011 / 3 = 337.
  // For 16384 the same division would give 5457, so there the lower cap of 4106 applies.
  EXPECT_EQ(MaxKeySizeForPage(1024), 337u);
  EXPECT_EQ(MaxKeySizeForPage(16384), 4106u);
  EXPECT_TRUE(IsDefaultPrimaryIndex(DefaultPrimaryIndex()));
  // The primary key is the record ID alone: 4 bytes plus one. It is unique and so carries no
  // suffix.
  EXPECT_EQ(DefaultPrimaryIndex().KeySize, 5);
}

TEST(IndexFile, ValidateDescriptor) {
  const std::vector<FieldDescriptor> fields = SampleFields();
  const IndexDescriptor good = Secondary("ByPatient", {2, 1}, false, fields);
  EXPECT_EQ(good.KeySize, 12 + 5 + 4);
  ASSERT_EQ(ValidateIndexDescriptor(good, 1, fields, 4096), KORVEL_NONE);
  // The primary index is checked as slot 0, where the rules on name and uniqueness differ from
  // those for slots 1 to 30.
  ASSERT_EQ(ValidateIndexDescriptor(DefaultPrimaryIndex(), 0, fields, 1024), KORVEL_NONE);

  // The key size must match the computed sum exactly. One byte less is refused, and so is the size
  // without the 4-byte suffix that an index which is not unique needs. The gap fault moves the
  // second number to the third position, leaving a 0 between them.
  const std::vector<std::pair<const char*, std::function<void(IndexDescriptor&)>>> faults = {
      {"key size one less", [](IndexDescriptor& d) { d.KeySize -= 1; }},
      {"key size without the suffix", [](IndexDescriptor& d) { d.KeySize -= 4; }},
      {"no key fields", [](IndexDescriptor& d) { d.KeyFieldCount = 0, d.FieldNumbers = {}; }},
      {"129 key fields", [](IndexDescriptor& d) { d.KeyFieldCount = 129; }},
      {"count differs from the list", [](IndexDescriptor& d) { d.KeyFieldCount = 1; }},
      {"gap in the list", [](IndexDescriptor& d) { d.FieldNumbers[1] = 0, d.FieldNumbers[2] = 1; }},
      {"BLOB key field", [](IndexDescriptor& d) { d.FieldNumbers[1] = 3; }},
      {"unknown key field", [](IndexDescriptor& d) { d.FieldNumbers[1] = 40; }},
      {"compression 4", [](IndexDescriptor& d) { d.Compression = 4; }},
      {"secondary without a name", [](IndexDescriptor& d) { d.Name.clear(); }},
  };
  for (const auto& [name, spoil] : faults) {
    IndexDescriptor bad = good;
    spoil(bad);
    EXPECT_EQ(ValidateIndexDescriptor(bad, 1, fields, 4096), KORVEL_HEADERCORRUPT) << name;
  }
  IndexDescriptor named = DefaultPrimaryIndex();
  // The name rule is reversed for slot 0: the primary index must have none, while a secondary
  // index without one was refused above.
  named.Name = "P";
  EXPECT_EQ(ValidateIndexDescriptor(named, 0, fields, 4096), KORVEL_HEADERCORRUPT);
  IndexDescriptor notUnique = DefaultPrimaryIndex();
  notUnique.Unique = false;
  // 9 is 5 + 4, the right size for an index that is not unique. With the size in order, only the
  // rule that the primary index is unique can refuse it.
  notUnique.KeySize = 9;
  EXPECT_EQ(ValidateIndexDescriptor(notUnique, 0, fields, 4096), KORVEL_HEADERCORRUPT);
  for (std::uint32_t pageSize : {0u, 512u, 1023u, 16385u}) {
    EXPECT_EQ(ValidateIndexDescriptor(DefaultPrimaryIndex(), 0, fields, pageSize),
              KORVEL_HEADERCORRUPT)
        << pageSize;
  }
}

TEST(IndexFile, KeySizeAgainstPagePayload) {
  // (1024 - 13) / 3 = 337: a key of 337 bytes fits a 1024-byte page, 338 not.
  const std::vector<FieldDescriptor> fits = {MakeField(1, "S", field_type::kString, 335)};
  const std::vector<FieldDescriptor> over = {MakeField(1, "S", field_type::kString, 336)};
  const IndexDescriptor a = Secondary("K", {1}, true, fits);
  const IndexDescriptor b = Secondary("K", {1}, true, over);
  EXPECT_EQ(a.KeySize, 337);
  EXPECT_EQ(ValidateIndexDescriptor(a, 1, fits, 1024), KORVEL_NONE);
  EXPECT_EQ(ValidateIndexDescriptor(b, 1, over, 1024), KORVEL_HEADERCORRUPT);
  // The same key is accepted on a larger page, where (2048 - 13) / 3 = 678. The refusal before it
  // came from the page size and not from the key.
  EXPECT_EQ(ValidateIndexDescriptor(b, 1, over, 2048), KORVEL_NONE);
}

TEST(IndexFile, ValidateFullTextSlot) {
  std::vector<FieldDescriptor> fields = SampleFields();  // 2 string, 3 memo
  // An empty slot 31 is valid and means that the table has no full-text index. A secondary slot
  // within the count gets no such exception.
  EXPECT_EQ(ValidateIndexDescriptor(IndexDescriptor{}, 31, fields, 4096), KORVEL_NONE);
  EXPECT_EQ(ValidateIndexDescriptor(FullText({2, 3}), 31, fields, 4096), KORVEL_NONE);

  // The slot must keep the fixed shape that the helper builds, and its fields may be strings or
  // memos. The integer field and the special number -1 are refused for that reason.
  const std::vector<std::pair<const char*, std::function<void(IndexDescriptor&)>>> faults = {
      {"name", [](IndexDescriptor& d) { d.Name = "Text"; }},
      {"key size", [](IndexDescriptor& d) { d.KeySize = 67; }},
      {"mode", [](IndexDescriptor& d) { d.Compression = 2; }},
      {"key counts", [](IndexDescriptor& d) { d.NoKeyCounts = false; }},
      {"integer field", [](IndexDescriptor& d) { d.FieldNumbers[0] = 1; }},
      {"RecordID", [](IndexDescriptor& d) { d.FieldNumbers[0] = -1; }},
      {"count", [](IndexDescriptor& d) { d.KeyFieldCount = 3; }},
  };
  for (const auto& [name, spoil] : faults) {
    IndexDescriptor bad = FullText({2, 3});
    spoil(bad);
    EXPECT_EQ(ValidateIndexDescriptor(bad, 31, fields, 4096), KORVEL_HEADERCORRUPT) << name;
  }
  // fields[2] is field number 3, which stays a BLOB. Only its subtype changes, so the refusal
  // shows that the subtype is checked too.
  fields[2].SubType = field_subtype::kGraphic;  // not a memo
  EXPECT_EQ(ValidateIndexDescriptor(FullText({2, 3}), 31, fields, 4096), KORVEL_HEADERCORRUPT);
}

TEST(IndexFile, ValidateHeaderAndSlots) {
  const std::vector<FieldDescriptor> fields = SampleFields();
  IndexFileHeader header = NewIndexFileHeader(kDefaultSignatureDigest);
  // Pages 1 to 20 exist. The primary root uses the last one, which proves that the upper limit is
  // inclusive, and slots without pages keep 0.
  header.Prefix.NextNumber = 21;  // 20 pages
  header.SecondaryCount = 1;
  header.RootPages[0] = 20;
  header.RootPages[1] = 3;
  header.ParamPages[31] = 7;
  header.Prefix.FreeChainHead = 9;
  IndexDescriptorSet slots{};
  slots[0] = DefaultPrimaryIndex();
  slots[1] = Secondary("A", {1}, false, fields);
  ASSERT_EQ(ValidateIndexDescriptors(header, slots, fields, 4096), KORVEL_NONE);

  // All 32 entries of both page arrays are held to the limits, not just those within the secondary
  // count. The negative root sits in slot 30 while the count is 1.
  const std::vector<std::pair<const char*, std::function<void(IndexFileHeader&)>>> faults = {
      {"31 secondary indexes", [](IndexFileHeader& h) { h.SecondaryCount = 31; }},
      {"next number 0", [](IndexFileHeader& h) { h.Prefix.NextNumber = 0; }},
      {"free chain beyond the pages", [](IndexFileHeader& h) { h.Prefix.FreeChainHead = 21; }},
      {"root beyond the pages", [](IndexFileHeader& h) { h.RootPages[1] = 21; }},
      {"negative root", [](IndexFileHeader& h) { h.RootPages[30] = -1; }},
      {"parameter page beyond the pages", [](IndexFileHeader& h) { h.ParamPages[31] = 100; }},
  };
  for (const auto& [name, spoil] : faults) {
    IndexFileHeader bad = header;
    spoil(bad);
    EXPECT_EQ(ValidateIndexFileHeader(bad), KORVEL_HEADERCORRUPT) << name;
    // ValidateIndexDescriptors must report a bad header as well, so a caller that uses it alone
    // still gets the header checks.
    EXPECT_EQ(ValidateIndexDescriptors(bad, slots, fields, 4096), KORVEL_HEADERCORRUPT) << name;
  }
  // A declared secondary slot must hold an index; slot 31 must be valid too.
  IndexFileHeader more = header;
  // Raising the count to 2 declares slot 2 as an index, but that slot is empty, so header and
  // descriptors no longer agree.
  more.SecondaryCount = 2;
  EXPECT_EQ(ValidateIndexDescriptors(more, slots, fields, 4096), KORVEL_HEADERCORRUPT);
  IndexDescriptorSet badText = slots;
  badText[31] = FullText({1});
  EXPECT_EQ(ValidateIndexDescriptors(header, badText, fields, 4096), KORVEL_HEADERCORRUPT);
}

// ---------------------------------------------------------------------------
// BLOB file

TEST(BlobFile, HeaderAndBlockGoldenBytes) {
  // The BLOB header is the common prefix and the changed mark at byte 33. The stamp of a new
  // header is zero, as the loop over the remaining bytes requires.
  BlobFileHeader h = NewBlobFileHeader(kDefaultSignatureDigest);
  Bytes b(kTableFileHeaderSize, 0xEE);
  h.Encode(b.data());
  EXPECT_EQ(b[8], 6);
  EXPECT_EQ(le::LoadI32(&b[29]), 1);
  EXPECT_EQ(b[33], 1);
  for (std::size_t i = 34; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
  BlobFileHeader read;
  read.Decode(b.data());
  h.HeaderChanged = false;
  EXPECT_EQ(read, h);

  // The five values take 4 + 4 + 2 + 4 + 4 = 18 bytes without padding, so the 32-bit values after
  // the 16-bit one lie at 10 and 14.
  BlobBlockHeader block{0x01020304, 0x11121314, 0x2122, 0x31323334, 0x41424344};
  Bytes bb(kBlobBlockHeaderSize, 0xEE);
  block.Encode(bb.data());
  EXPECT_EQ(le::LoadI32(&bb[0]), 0x01020304);
  EXPECT_EQ(le::LoadI32(&bb[4]), 0x11121314);
  EXPECT_EQ(le::Load16(&bb[8]), 0x2122);
  EXPECT_EQ(le::LoadI32(&bb[10]), 0x31323334);
  EXPECT_EQ(le::LoadI32(&bb[14]), 0x41424344);
  BlobBlockHeader readBlock;
  readBlock.Decode(bb.data());
  EXPECT_EQ(readBlock, block);

  BlobReference ref{7, 99};
  Bytes rb(kBlobReferenceSize);
  ref.Encode(rb.data());
  EXPECT_EQ(le::LoadI32(&rb[0]), 7);
  EXPECT_EQ(le::LoadI32(&rb[4]), 99);
  BlobReference readRef;
  readRef.Decode(rb.data());
  EXPECT_EQ(readRef, ref);
}

TEST(BlobFile, ValidateHeaderBlocksAndReferences) {
  BlobFileHeader header = NewBlobFileHeader(kDefaultSignatureDigest);
  // Blocks 1 to 3 exist. The free chain may start at 3, but 4 is the number that the next new
  // block will get.
  header.Prefix.NextNumber = 4;
  header.Prefix.FreeChainHead = 3;
  EXPECT_EQ(ValidateBlobFileHeader(header), KORVEL_NONE);
  header.Prefix.FreeChainHead = 4;
  EXPECT_EQ(ValidateBlobFileHeader(header), KORVEL_HEADERCORRUPT);
  // The chain head goes back to 0, so the bad next number is the only fault left in the header.
  header.Prefix.FreeChainHead = 0;
  header.Prefix.NextNumber = 0;
  EXPECT_EQ(ValidateBlobFileHeader(header), KORVEL_HEADERCORRUPT);

  // Block size 512: payload 494.
  const BlobBlockHeader good{0, 2, 494, 5, 1000};
  EXPECT_EQ(ValidateBlobBlockHeader(good, 1, 512, 3), KORVEL_NONE);
  // A link must be 0 or an existing block and must not be the block itself, because following such
  // a link would never end. These faults give KORVEL_MEMOCORRUPT and not the code for a damaged
  // header.
  const std::vector<std::pair<const char*, BlobBlockHeader>> faults = {
      {"used bytes beyond the payload", {0, 2, 495, 5, 1000}},
      {"next beyond the blocks", {0, 4, 10, 5, 1000}},
      {"negative next", {0, -1, 10, 5, 1000}},
      {"prior beyond the blocks", {9, 0, 10, 5, 0}},
      {"next to itself", {0, 1, 10, 5, 1000}},
      {"prior to itself", {1, 0, 10, 5, 1000}},
      {"negative total", {0, 2, 10, 5, -1}},
  };
  for (const auto& [name, block] : faults) {
    EXPECT_EQ(ValidateBlobBlockHeader(block, 1, 512, 3), KORVEL_MEMOCORRUPT) << name;
  }
  EXPECT_EQ(ValidateBlobBlockHeader(good, 1, 63, 3), KORVEL_MEMOCORRUPT);
  EXPECT_EQ(ValidateBlobBlockHeader(good, 1, 65537, 3), KORVEL_MEMOCORRUPT);

  // A reference of zeros means that the record has no BLOB, and it is valid even in a file without
  // blocks. Otherwise the first block must lie between 1 and the block count.
  EXPECT_EQ(ValidateBlobReference({0, 0}, 0), KORVEL_NONE);
  EXPECT_EQ(ValidateBlobReference({3, 1}, 3), KORVEL_NONE);
  EXPECT_EQ(ValidateBlobReference({4, 1}, 3), KORVEL_MEMOCORRUPT);
  EXPECT_EQ(ValidateBlobReference({-2, 1}, 3), KORVEL_MEMOCORRUPT);
}

// ---------------------------------------------------------------------------
// Records

TEST(RecordPrefix, GoldenBytesAndValidation) {
  // The prefix has status at 0, link at 1, record ID at 5 and the 16-byte hash from 9 to 24, which
  // makes the 25 bytes where the first field begins.
  RecordPrefix p;
  p.Status = kRecordFree;
  p.Link = 0x01020304;
  p.RecordID = 0x11121314;
  for (int i = 0; i < 16; ++i) p.RecordHash[i] = static_cast<std::uint8_t>(i + 1);
  Bytes b(kRecordPrefixSize);
  p.Encode(b.data());
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(le::LoadI32(&b[1]), 0x01020304);
  EXPECT_EQ(le::LoadI32(&b[5]), 0x11121314);
  EXPECT_EQ(b[9], 1);
  EXPECT_EQ(b[24], 16);
  RecordPrefix read;
  read.Decode(b.data());
  EXPECT_EQ(read, p);

  struct Case {
    std::uint8_t status;
    std::int32_t link;
    ErrorCode expected;
  };
  // The link is judged by status. In a free record it is the next free record, so with 10 records
  // only 0 to 10 is allowed, and 0 ends the chain. In a record that is in use any value passes,
  // even -77. Unknown status values are refused whatever the link.
  const Case cases[] = {
      {kRecordInUse, 5, KORVEL_NONE},
      {kRecordInUse, -77, KORVEL_NONE},  // own number: not trusted
      {kRecordCachedCopy, 5, KORVEL_NONE},
      {kRecordFree, 0, KORVEL_NONE},
      {kRecordFree, 10, KORVEL_NONE},
      {kRecordFree, 11, KORVEL_FILECORRUPT},
      {kRecordFree, -1, KORVEL_FILECORRUPT},
      {2, 0, KORVEL_FILECORRUPT},
      {255, 0, KORVEL_FILECORRUPT},
  };
  for (const Case& c : cases) {
    RecordPrefix r;
    r.Status = c.status;
    r.Link = c.link;
    EXPECT_EQ(ValidateRecordPrefix(r, 10), c.expected) << int(c.status) << " " << c.link;
  }
}

// ---------------------------------------------------------------------------
// Garbage images: decoding never reads out of bounds, and an image decoded
// and encoded again decodes to the same values (nothing but the defined
// fields survives).

TEST(TableImages, RandomImagesDecodeStably) {
  // The fixed seed repeats the same images on every run, so a failing round can be reproduced.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
    return b;
  };
  for (int round = 0; round < 300; ++round) {
    {
      const Bytes image = random(kTableFileHeaderSize);
      // The result is ignored because random length bytes often exceed their room. What counts is
      // that the decoded value is bounded, so the second decode of the newly encoded image must
      // succeed.
      TableFileHeader a;
      (void)a.Decode(image.data());
      Bytes again(kTableFileHeaderSize);
      a.Encode(again.data());
      TableFileHeader b;
      ASSERT_EQ(b.Decode(again.data()), KORVEL_NONE);
      // The timestamp is compared by its bits, since random bytes can form a NaN, which is not
      // equal to itself. Copying the value over does not help a NaN either, as the note on the
      // next line implies for number comparison.
      EXPECT_EQ(std::memcmp(&a.LastUpdate, &b.LastUpdate, sizeof(double)), 0);
      b.LastUpdate = a.LastUpdate;  // NaN images compare unequal as numbers
      EXPECT_EQ(b, a);
      (void)ValidateDataFileHeader(a);
    }
    {
      const Bytes image = random(kFieldDescriptorSize);
      FieldDescriptor a;
      (void)a.Decode(image.data());
      Bytes again(kFieldDescriptorSize);
      a.Encode(again.data());
      // Random bytes in the reserved tail must be gone after a decode and an encode.
      for (std::size_t i = 481; i < again.size(); ++i) ASSERT_EQ(again[i], 0);
      FieldDescriptor b;
      ASSERT_EQ(b.Decode(again.data()), KORVEL_NONE);
      EXPECT_EQ(b, a);
    }
    {
      const Bytes image = random(kIndexDescriptorSize);
      IndexDescriptor a;
      (void)a.Decode(image.data());
      Bytes again(kIndexDescriptorSize);
      a.Encode(again.data());
      IndexDescriptor b;
      ASSERT_EQ(b.Decode(again.data()), KORVEL_NONE);
      EXPECT_EQ(b, a);
      (void)ValidateIndexDescriptor(a, static_cast<std::uint32_t>(round % 32), SampleFields(),
                                    4096);
    }
  }
}

// ---------------------------------------------------------------------------
// The byte tables in docs/formats/ against the encoders. Each table that an
// "<!-- image: name -->" line introduces is read row by row; every row must
// name the offset constant's value, and the encoder must write exactly the
// row's bytes when only that field changes, and the decoder take it from
// there.

struct DocRow {
  // Offset and size stay as text, because in the entry tables they are expressions such as a sum
  // with K and L, whose values differ from entry to entry.
  std::string offset;
  std::string size;
  std::string field;
  std::string where;  // file and line, for messages
};

// Returns an empty string for a cell of nothing but blanks. Without the early return, the npos
// result would be used as a position in substr.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Reads every Markdown file in the format docs line by line with a small state: image names the
// table being read and is empty outside one, and rowInTable counts the lines that start with a
// bar. The result is keyed by image name, so the order in which the directory lists its files does
// not matter to the checks.
std::map<std::string, std::vector<DocRow>> ReadFormatTables() {
  std::map<std::string, std::vector<DocRow>> tables;
  const std::filesystem::path dir = testing::FormatDocPath("");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".md") continue;
    std::ifstream in(entry.path());
    std::string line;
    std::string image;
    int lineNumber = 0;
    int rowInTable = 0;
    while (std::getline(in, line)) {
      ++lineNumber;
      const std::string marker = "<!-- image: ";
      // rfind with position 0 matches only at the start of the line, so a marker quoted inside a
      // sentence does not start a table.
      if (line.rfind(marker, 0) == 0) {
        // The marker is 12 characters long. In a line for image prefix the closing sign is found
        // at 19, so 7 characters are taken, and trimming removes the blank at the end.
        image = Trim(line.substr(marker.size(), line.find("-->") - marker.size()));
        EXPECT_EQ(tables.count(image), 0u) << "image " << image << " described twice";
        // Creates the entry even if no row follows. A marker without a table then leads to an
        // empty row list, which the coverage checks report.
        tables[image];
        rowInTable = 0;
        continue;
      }
      if (image.empty()) continue;
      if (line.empty() || line[0] != '|') {
        // Prose or blank lines between the marker and its table are skipped. Once a row has been
        // seen, the first line that is not a row closes the table, so a later table without a
        // marker is not added to it.
        if (rowInTable > 0) image.clear();  // the table ended
        continue;
      }
      if (++rowInTable <= 2) continue;  // column names and the rule under them
      std::vector<std::string> cells;
      // Starts after the opening bar and cuts a cell at each following bar. A row with the cells
      // 8, 1 and Version yields those three texts, and anything after the last bar is dropped.
      std::size_t start = 1;
      for (std::size_t bar = line.find('|', start); bar != std::string::npos;
           bar = line.find('|', start)) {
        cells.push_back(Trim(line.substr(start, bar - start)));
        start = bar + 1;
      }
      EXPECT_GE(cells.size(), 3u) << entry.path() << ":" << lineNumber;
      // The check above does not stop the test, so a short row is skipped here before cells[2] is
      // read. Further cells, such as a description, are ignored.
      if (cells.size() < 3) continue;
      std::string field = cells[2];
      // Field names may be set in backticks in the docs. They are removed so that the names match
      // the keys used in the code.
      field.erase(std::remove(field.begin(), field.end(), '`'), field.end());
      tables[image].push_back(
          {cells[0], cells[1], field,
           entry.path().filename().string() + ":" + std::to_string(lineNumber)});
    }
  }
  return tables;
}

// Sums, differences and products of numbers and one-letter names.
class Expression {
 public:
  // Only references are kept, so the text and the map must outlive the object. Eval creates the
  // object and uses it within one expression.
  Expression(const std::string& text, const std::map<char, std::int64_t>& names)
      : text_(text), names_(names) {}

  // Succeeds only if the whole text was used. For "4 5" the sum ends after 4 with the position at
  // the 5, and the result is false. The position is not reset, so an object can evaluate its text
  // once.
  bool Evaluate(std::int64_t& value) {
    value = Sum();
    Skip();
    return ok_ && pos_ == text_.size();
  }

 private:
  void Skip() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  // Works from left to right, so K - L - S with 12, 3 and 4 gives 5 and not 11.
  std::int64_t Sum() {
    std::int64_t value = Product();
    for (Skip(); pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'); Skip()) {
      const char op = text_[pos_++];
      const std::int64_t right = Product();
      value = op == '+' ? value + right : value - right;
    }
    return value;
  }
  // Called for both sides of a plus or minus, which makes multiplication bind tighter: 1 + 2 * 3
  // is 7.
  std::int64_t Product() {
    std::int64_t value = Factor();
    for (Skip(); pos_ < text_.size() && text_[pos_] == '*'; Skip()) {
      ++pos_;
      value *= Factor();
    }
    return value;
  }
  // Reads a number, a name or a sum in parentheses, the last by calling Sum again. A leading minus
  // sign is none of these and fails. Names are single characters, so KL reads as K with text left
  // over.
  std::int64_t Factor() {
    Skip();
    if (pos_ >= text_.size()) return Fail();
    const char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      const std::int64_t value = Sum();
      Skip();
      if (pos_ >= text_.size() || text_[pos_] != ')') return Fail();
      ++pos_;
      return value;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::int64_t value = 0;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
        value = value * 10 + (text_[pos_++] - '0');
      return value;
    }
    const auto found = names_.find(c);
    if (found == names_.end()) return Fail();
    ++pos_;
    return found->second;
  }
  // Moving to the end of the text makes the loops in Sum and Product stop at once. Since the
  // position then looks like a complete read, ok_ is what makes Evaluate return false.
  std::int64_t Fail() {
    ok_ = false;
    pos_ = text_.size();
    return 0;
  }

  const std::string& text_;
  const std::map<char, std::int64_t>& names_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Adds the row's file and line to the message and does not stop the test on failure. The caller
// continues with whatever value was read.
std::int64_t Eval(const std::string& text, const std::map<char, std::int64_t>& names,
                  const std::string& where) {
  std::int64_t value = 0;
  EXPECT_TRUE(Expression(text, names).Evaluate(value)) << where << ": cannot read " << text;
  return value;
}

// A fixed-size image: how to encode and decode it, and per field the offset
// constant and a change that alters every byte of the field.
struct FixedImage {
  // Hides the structure's type behind functions on bytes and field names, so one check can serve
  // every structure. The offsets map also tells the check which fields must be documented.
  std::size_t size = 0;
  std::function<Bytes(const std::string& field)> encodeWith;  // "" = defaults only
  // Decodes the image and compares it with the defaults plus that change.
  std::function<bool(const Bytes& image, const std::string& field)> decodesTo;
  std::map<std::string, std::uint32_t> offsets;
};

// Maps a field name to its offset constant and a function that changes that field. The names must
// be spelled as in the tables, since rows are matched by them.
template <class T>
using Changes = std::map<std::string, std::pair<std::uint32_t, std::function<void(T&)>>>;

// Turns a structure and its changes into a FixedImage. The notRead function takes a member that is
// written but not restored out of the expected value. It is left empty for structures without such
// a member.
template <class T>
FixedImage MakeImage(std::size_t size, Changes<T> changes,
                     std::function<void(const T&, std::uint8_t*)> encode,
                     std::function<bool(T&, const std::uint8_t*)> decode,
                     std::function<void(T&)> notRead = nullptr) {
  FixedImage image;
  image.size = size;
  // The returned functions outlive this call and std::function copies what it holds. Sharing the
  // map lets both use one instance that stays alive as long as either of them does.
  auto shared = std::make_shared<Changes<T>>(std::move(changes));
  auto changed = [shared](const std::string& field) {
    T value{};
    // An unknown name makes at throw, so CheckFixedImage looks the name up in offsets first. The
    // empty name leaves the defaults unchanged.
    if (!field.empty()) shared->at(field).second(value);
    return value;
  };
  image.encodeWith = [=](const std::string& field) {
    Bytes bytes(size, 0xEE);  // every byte must be written, reserved ones as zero
    encode(changed(field), bytes.data());
    return bytes;
  };
  image.decodesTo = [=](const Bytes& bytes, const std::string& field) {
    T read{};
    if (!decode(read, bytes.data())) return false;
    T expected = changed(field);
    if (notRead) notRead(expected);
    // The two values are compared through their encodings and not with ==, so a double is compared
    // by its bits and a structure needs no comparison operator here.
    Bytes a(size), b(size);
    encode(read, a.data());
    encode(expected, b.data());
    return a == b;
  };
  for (const auto& [name, change] : *shared) image.offsets[name] = change.first;
  return image;
}

// Fills a text field's whole room with letters, running from a to z and starting over. Shares its
// name with the index helper above: a number selects this one, a braced list of field numbers the
// other.
std::string FullText(std::size_t room) {
  std::string text;
  for (std::size_t i = 0; i < room; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// Sixteen different nonzero bytes, 0xA0 to 0xAF, so that every byte of a digest differs from an
// empty one.
TDigest FullDigest() {
  TDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  return digest;
}

// CheckFixedImage finds a field by the bytes that change from the defaults. A zero byte at either
// end of a value could match the default, and the field would then look shorter than it is.
constexpr std::int32_t kAll32 = 0x5A6B7C1D;  // no zero byte
constexpr std::uint16_t kAll16 = 0x5A6B;
constexpr std::uint64_t kAll64 = 0x5A6B7C1D2E3F4A5Bull;

// In the three file headers the prefix is one row of the table, so all its members change
// together. The reserved bytes in the middle stay zero, which does no harm because only the first
// and last changed byte are compared.
void ChangePrefix(TableFilePrefix& p) {
  p.UpdateCounter = kAll32;
  p.Version = 0x5A;
  p.Signature = FullDigest();
  p.FreeChainHead = kAll32;
  p.NextNumber = kAll32;
}

// Some headers' Decode returns nothing and others' an error code. The branch is chosen at compile
// time because comparing a void result with KORVEL_NONE would not compile.
template <class Header>
bool DecodeHeader(Header& h, const std::uint8_t* in) {
  if constexpr (std::is_same_v<decltype(h.Decode(in)), void>) {
    h.Decode(in);
    return true;
  } else {
    return h.Decode(in) == KORVEL_NONE;
  }
}

// The header-changed byte is written as it stands but never read back.
template <class Header>
void ClearChangedMark(Header& h) {
  h.HeaderChanged = false;
}

std::map<std::string, FixedImage> FixedImages() {
  namespace p = prefix_offset;
  namespace d = data_header_offset;
  namespace f = field_offset;
  namespace ih = index_header_offset;
  namespace id = index_descriptor_offset;
  namespace bb = blob_block_offset;
  namespace pg = page_header_offset;
  // Every entry follows one pattern: size, field changes, encoder and decoder. A member added to
  // one of these structures needs a row here and one in the docs, since the check compares both
  // directions for the fields listed.
  std::map<std::string, FixedImage> images;

  // Describes the prefix member by member, while the file headers below treat it as a single field
  // at offset 0. Its Decode returns no code, so the wrapper reports success.
  images["prefix"] = MakeImage<TableFilePrefix>(
      kTableFilePrefixSize,
      {{"UpdateCounter", {p::kUpdateCounter, [](auto& x) { x.UpdateCounter = kAll32; }}},
       {"Version", {p::kVersion, [](auto& x) { x.Version = 0x5A; }}},
       {"Signature", {p::kSignature, [](auto& x) { x.Signature = FullDigest(); }}},
       {"FreeChainHead", {p::kFreeChainHead, [](auto& x) { x.FreeChainHead = kAll32; }}},
       {"NextNumber", {p::kNextNumber, [](auto& x) { x.NextNumber = kAll32; }}}},
      [](const TableFilePrefix& x, std::uint8_t* out) { x.Encode(out); },
      [](TableFilePrefix& x, const std::uint8_t* in) {
        x.Decode(in);
        return true;
      });

  // The value for LastUpdate is given as a bit pattern, because an ordinary number such as 1.0 has
  // zero bytes that would match the default.
  Changes<TableFileHeader> data = {
      {"Prefix", {0, [](auto& x) { ChangePrefix(x.Prefix); }}},
      {"LastRecordID", {d::kLastRecordID, [](auto& x) { x.LastRecordID = kAll32; }}},
      {"LastAutoInc", {d::kLastAutoInc, [](auto& x) { x.LastAutoInc = kAll32; }}},
      {"RecordCount", {d::kRecordCount, [](auto& x) { x.RecordCount = kAll32; }}},
      {"RecordSize", {d::kRecordSize, [](auto& x) { x.RecordSize = kAll16; }}},
      {"FieldCount", {d::kFieldCount, [](auto& x) { x.FieldCount = kAll16; }}},
      {"BlobFieldCount", {d::kBlobFieldCount, [](auto& x) { x.BlobFieldCount = kAll16; }}},
      {"BlobBlockSize", {d::kBlobBlockSize, [](auto& x) { x.BlobBlockSize = kAll32; }}},
      {"LastBlobID", {d::kLastBlobID, [](auto& x) { x.LastBlobID = kAll32; }}},
      {"IndexPageSize", {d::kIndexPageSize, [](auto& x) { x.IndexPageSize = kAll32; }}},
      {"LastUpdate",
       {d::kLastUpdate,
        [](auto& x) { x.LastUpdate = std::bit_cast<double>(0x40F1A2B3C4D5E6F7ull); }}},
      {"Description",
       {d::kDescription, [](auto& x) { x.Description = FullText(kDescriptionLength); }}},
      {"Encrypted", {d::kEncrypted, [](auto& x) { x.Encrypted = true; }}},
      {"PasswordCheck", {d::kPasswordCheck, [](auto& x) { x.PasswordCheck = FullDigest(); }}},
      {"LocaleId", {d::kLocaleId, [](auto& x) { x.LocaleId = kAll32; }}},
      {"UserMajorVersion", {d::kUserMajorVersion, [](auto& x) { x.UserMajorVersion = kAll16; }}},
      {"UserMinorVersion", {d::kUserMinorVersion, [](auto& x) { x.UserMinorVersion = kAll16; }}},
      {"HeaderChanged", {d::kHeaderChanged, [](auto& x) { x.HeaderChanged = true; }}},
      {"TableStamp", {d::kTableStamp, [](auto& x) { x.TableStamp = kAll64; }}},
  };
  // The header-changed byte is written but not restored, so ClearChangedMark resets it in the
  // expected value. Without that, decoding the HeaderChanged row would never match.
  images["data-header"] = MakeImage<TableFileHeader>(
      kTableFileHeaderSize, data,
      [](const TableFileHeader& x, std::uint8_t* out) { x.Encode(out); },
      DecodeHeader<TableFileHeader>, ClearChangedMark<TableFileHeader>);

  // Text fields are filled to their full room, so the change covers the length byte and all
  // characters: Name spans bytes 2 to 62. Types and levels get 0x5A, which shows that Decode
  // leaves ranges to the validation functions.
  images["field-descriptor"] = MakeImage<FieldDescriptor>(
      kFieldDescriptorSize,
      {{"Number", {f::kNumber, [](auto& x) { x.Number = kAll16; }}},
       {"Name", {f::kName, [](auto& x) { x.Name = FullText(kFieldNameLength); }}},
       {"Description",
        {f::kDescription, [](auto& x) { x.Description = FullText(kDescriptionLength); }}},
       {"DataType", {f::kDataType, [](auto& x) { x.DataType = 0x5A; }}},
       {"SubType", {f::kSubType, [](auto& x) { x.SubType = 0x5A; }}},
       {"DeclaredSize", {f::kDeclaredSize, [](auto& x) { x.DeclaredSize = kAll16; }}},
       {"DeclaredDecimals", {f::kDeclaredDecimals, [](auto& x) { x.DeclaredDecimals = 0x5A; }}},
       {"StoredSize", {f::kStoredSize, [](auto& x) { x.StoredSize = kAll16; }}},
       {"StoredDecimals", {f::kStoredDecimals, [](auto& x) { x.StoredDecimals = 0x5A; }}},
       {"Offset", {f::kOffset, [](auto& x) { x.Offset = kAll16; }}},
       {"Required", {f::kRequired, [](auto& x) { x.Required = true; }}},
       {"CharCase", {f::kCharCase, [](auto& x) { x.CharCase = 0x5A; }}},
       {"MinValue", {f::kMinValue, [](auto& x) { x.MinValue = FullText(kValueTextLength); }}},
       {"MaxValue", {f::kMaxValue, [](auto& x) { x.MaxValue = FullText(kValueTextLength); }}},
       {"DefaultValue",
        {f::kDefaultValue, [](auto& x) { x.DefaultValue = FullText(kValueTextLength); }}},
       {"BlobCompression", {f::kBlobCompression, [](auto& x) { x.BlobCompression = 0x5A; }}},
       {"Computed", {f::kComputed, [](auto& x) { x.Computed = true; }}}},
      [](const FieldDescriptor& x, std::uint8_t* out) { x.Encode(out); },
      [](FieldDescriptor& x, const std::uint8_t* in) { return x.Decode(in) == KORVEL_NONE; });

  images["record-prefix"] = MakeImage<RecordPrefix>(
      kRecordPrefixSize,
      {{"Status", {kRecordStatusOffset, [](auto& x) { x.Status = 0x5A; }}},
       {"Link", {kRecordLinkOffset, [](auto& x) { x.Link = kAll32; }}},
       {"RecordID", {kRecordIdOffset, [](auto& x) { x.RecordID = kAll32; }}},
       {"RecordHash", {kRecordHashOffset, [](auto& x) { x.RecordHash = FullDigest(); }}}},
      [](const RecordPrefix& x, std::uint8_t* out) { x.Encode(out); },
      [](RecordPrefix& x, const std::uint8_t* in) {
        x.Decode(in);
        return true;
      });

  images["blob-reference"] = MakeImage<BlobReference>(
      kBlobReferenceSize,
      {{"FirstBlock", {blob_reference_offset::kFirstBlock, [](auto& x) { x.FirstBlock = kAll32; }}},
       {"BlobID", {blob_reference_offset::kBlobID, [](auto& x) { x.BlobID = kAll32; }}}},
      [](const BlobReference& x, std::uint8_t* out) { x.Encode(out); },
      [](BlobReference& x, const std::uint8_t* in) {
        x.Decode(in);
        return true;
      });

  // Adds the slot number, at most 31, to a value whose low byte is 0x1D. That byte reaches 0x3C at
  // most, so every slot differs and no byte becomes zero.
  auto allPages = [](std::array<std::int32_t, kIndexSlotCount>& pages) {
    for (std::uint32_t s = 0; s < kIndexSlotCount; ++s)
      pages[s] = kAll32 + static_cast<std::int32_t>(s);
  };
  // Each page array is one documented field of 32 * 4 = 128 bytes, so its first and last changed
  // byte also confirm the number of slots.
  images["index-header"] = MakeImage<IndexFileHeader>(
      kTableFileHeaderSize,
      {{"Prefix", {0, [](auto& x) { ChangePrefix(x.Prefix); }}},
       {"SecondaryCount", {ih::kSecondaryCount, [](auto& x) { x.SecondaryCount = 0x5A; }}},
       {"RootPages", {ih::kRootPages, [=](auto& x) { allPages(x.RootPages); }}},
       {"ParamPages", {ih::kParamPages, [=](auto& x) { allPages(x.ParamPages); }}},
       {"HeaderChanged", {ih::kHeaderChanged, [](auto& x) { x.HeaderChanged = true; }}},
       {"TableStamp", {ih::kTableStamp, [](auto& x) { x.TableStamp = kAll64; }}}},
      [](const IndexFileHeader& x, std::uint8_t* out) { x.Encode(out); },
      DecodeHeader<IndexFileHeader>, ClearChangedMark<IndexFileHeader>);

  // The flags and numbers per key field are filled completely. An encoder that wrote only the
  // entries in use would leave the row short and fail the check.
  images["index-descriptor"] = MakeImage<IndexDescriptor>(
      kIndexDescriptorSize,
      {{"Name", {id::kName, [](auto& x) { x.Name = FullText(kIndexNameLength); }}},
       {"KeySize", {id::kKeySize, [](auto& x) { x.KeySize = kAll16; }}},
       {"Descending", {id::kDescending, [](auto& x) { x.Descending = true; }}},
       {"CaseInsensitive", {id::kCaseInsensitive, [](auto& x) { x.CaseInsensitive = true; }}},
       {"Unique", {id::kUnique, [](auto& x) { x.Unique = true; }}},
       {"Compression", {id::kCompression, [](auto& x) { x.Compression = 0x5A; }}},
       {"KeyFieldCount", {id::kKeyFieldCount, [](auto& x) { x.KeyFieldCount = 0x5A; }}},
       {"FieldDescending", {id::kFieldDescending, [](auto& x) { x.FieldDescending.fill(0x5A); }}},
       {"FieldNumbers",
        {id::kFieldNumbers,
         [](auto& x) { x.FieldNumbers.fill(static_cast<std::int16_t>(kAll16)); }}},
       {"NoKeyCounts", {id::kNoKeyCounts, [](auto& x) { x.NoKeyCounts = true; }}},
       {"TextIndex", {id::kTextIndex, [](auto& x) { x.TextIndex = true; }}}},
      [](const IndexDescriptor& x, std::uint8_t* out) { x.Encode(out); },
      [](IndexDescriptor& x, const std::uint8_t* in) { return x.Decode(in) == KORVEL_NONE; });

  images["blob-header"] = MakeImage<BlobFileHeader>(
      kTableFileHeaderSize,
      {{"Prefix", {0, [](auto& x) { ChangePrefix(x.Prefix); }}},
       {"HeaderChanged",
        {blob_header_offset::kHeaderChanged, [](auto& x) { x.HeaderChanged = true; }}},
       {"TableStamp", {blob_header_offset::kTableStamp, [](auto& x) { x.TableStamp = kAll64; }}}},
      [](const BlobFileHeader& x, std::uint8_t* out) { x.Encode(out); },
      DecodeHeader<BlobFileHeader>, ClearChangedMark<BlobFileHeader>);

  images["blob-block"] = MakeImage<BlobBlockHeader>(
      kBlobBlockHeaderSize,
      {{"PriorBlock", {bb::kPriorBlock, [](auto& x) { x.PriorBlock = kAll32; }}},
       {"NextBlock", {bb::kNextBlock, [](auto& x) { x.NextBlock = kAll32; }}},
       {"UsedBytes", {bb::kUsedBytes, [](auto& x) { x.UsedBytes = kAll16; }}},
       {"BlobID", {bb::kBlobID, [](auto& x) { x.BlobID = kAll32; }}},
       {"BlobSize", {bb::kBlobSize, [](auto& x) { x.BlobSize = kAll32; }}}},
      [](const BlobBlockHeader& x, std::uint8_t* out) { x.Encode(out); },
      [](BlobBlockHeader& x, const std::uint8_t* in) {
        x.Decode(in);
        return true;
      });

  // The five members take 1 + 2 + 4 + 4 + 2 = 13 bytes, the same 13 that the key size limit
  // subtracts from the page size.
  images["page-header"] = MakeImage<IndexPageHeader>(
      kIndexPageHeaderSize,
      {{"PageType", {pg::kPageType, [](auto& x) { x.PageType = 0x5A; }}},
       {"EntryCount", {pg::kEntryCount, [](auto& x) { x.EntryCount = kAll16; }}},
       {"PriorPage", {pg::kPriorPage, [](auto& x) { x.PriorPage = kAll32; }}},
       {"NextPage", {pg::kNextPage, [](auto& x) { x.NextPage = kAll32; }}},
       {"PackedSize", {pg::kPackedSize, [](auto& x) { x.PackedSize = kAll16; }}}},
      [](const IndexPageHeader& x, std::uint8_t* out) { x.Encode(out); },
      [](IndexPageHeader& x, const std::uint8_t* in) {
        x.Decode(in);
        return true;
      });
  return images;
}

// Walks the rows in order and holds three sources against each other: the documented offset and
// size, the offset constant, and the bytes that the encoder really changes. For a field of 4 bytes
// at 4, the first changed byte must be 4 and the last 7.
void CheckFixedImage(const std::string& name, const FixedImage& image,
                     const std::vector<DocRow>& rows) {
  SCOPED_TRACE("image " + name);
  const Bytes plain = image.encodeWith("");
  std::set<std::string> documented;
  std::int64_t next = 0;
  for (const DocRow& row : rows) {
    SCOPED_TRACE(row.where);
    const std::int64_t offset = Eval(row.offset, {}, row.where);
    const std::int64_t size = Eval(row.size, {}, row.where);
    EXPECT_EQ(offset, next) << "rows must follow each other without gap or overlap";
    // Taken from the row itself and not from the expected position, so one shifted row does not
    // make every later row fail too.
    next = offset + size;
    // Rows outside the image are dropped before their numbers are used as indexes. Unlike in the
    // page entry tables, a size of 0 is an error here.
    if (offset < 0 || size <= 0 || next > static_cast<std::int64_t>(image.size)) {
      ADD_FAILURE() << "row outside the " << image.size << "-byte image";
      continue;
    }
    const auto begin = static_cast<std::size_t>(offset);
    const auto end = static_cast<std::size_t>(next);
    // Reserved rows have no constant. The encoder must write zeros there, and filling the bytes
    // with 0x5A must not change what is decoded.
    if (row.field == "reserved") {
      for (std::size_t i = begin; i < end; ++i) ASSERT_EQ(plain[i], 0) << "reserved byte " << i;
      Bytes dirty = plain;
      std::fill(dirty.begin() + offset, dirty.begin() + next, 0x5A);
      EXPECT_TRUE(image.decodesTo(dirty, "")) << "reserved bytes must be ignored on read";
      continue;
    }
    const auto constant = image.offsets.find(row.field);
    if (constant == image.offsets.end()) {
      ADD_FAILURE() << "no field " << row.field << " in the code";
      continue;
    }
    // Recorded only for names that exist in the code. The loop at the end uses the set to find
    // fields that the docs leave out.
    documented.insert(row.field);
    EXPECT_EQ(constant->second, offset) << row.field << ": the offset constant differs";

    // The encoder writes exactly the documented bytes of the field...
    const Bytes changed = image.encodeWith(row.field);
    // These starting values cannot pass by accident: if no byte changes, first stays at the image
    // size, which is not the start of any accepted row.
    std::size_t first = image.size;
    std::size_t last = 0;
    for (std::size_t i = 0; i < image.size; ++i) {
      if (changed[i] == plain[i]) continue;
      first = std::min(first, i);
      last = i;
    }
    EXPECT_EQ(first, begin) << row.field << ": first byte the encoder writes";
    EXPECT_EQ(last + 1, end) << row.field << ": last byte the encoder writes";

    // ...and the decoder takes the field from those bytes alone.
    Bytes only = plain;
    // Only the documented bytes are taken from the changed image. If the decoder read part of the
    // field from elsewhere, it would find the default there and the comparison would fail.
    std::copy(changed.begin() + offset, changed.begin() + next, only.begin() + offset);
    EXPECT_TRUE(image.decodesTo(only, row.field)) << row.field << ": decoded from elsewhere";
  }
  // Catches a table that stops early. Together with the check for gaps it means that every byte of
  // the image belongs to a row.
  EXPECT_EQ(next, static_cast<std::int64_t>(image.size)) << "rows must reach the image's end";
  for (const auto& [field, offset] : image.offsets) {
    EXPECT_EQ(documented.count(field), 1u)
        << field << " (offset " << offset << ") is not documented";
  }
}

// Starts from the images in the code and looks up each table by name, so a structure whose table
// was removed or renamed in the docs is reported and not skipped.
TEST(FormatTables, EveryFixedImageMatchesItsTable) {
  const auto tables = ReadFormatTables();
  for (const auto& [name, image] : FixedImages()) {
    const auto table = tables.find(name);
    if (table == tables.end()) {
      ADD_FAILURE() << "docs/formats/ has no table for image " << name;
      continue;
    }
    CheckFixedImage(name, image, table->second);
  }
}

TEST(FormatTables, CompressedCopyHeaderMatchesItsConstants) {
  const auto tables = ReadFormatTables();
  ASSERT_EQ(tables.count("compressed-copy"), 1u);
  // This header has no structure to encode, so the rows are compared with constants for offset and
  // size. ChunkLength is the first item after the header, which is why the header size must equal
  // its offset.
  const std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> fields = {
      {"Digest", {copy_offset::kDigest, static_cast<std::uint32_t>(TDigest{}.size())}},
      {"Level", {copy_offset::kLevel, 1}},
      {"ChunkLength", {copy_offset::kChunks, kCopyChunkLengthSize}},
  };
  std::int64_t next = 0;
  std::size_t seen = 0;
  for (const DocRow& row : tables.at("compressed-copy")) {
    SCOPED_TRACE(row.where);
    const std::int64_t offset = Eval(row.offset, {}, row.where);
    const std::int64_t size = Eval(row.size, {}, row.where);
    EXPECT_EQ(offset, next);
    next = offset + size;
    const auto field = fields.find(row.field);
    // Stops the test at an unknown name, because the lines below read through the iterator.
    ASSERT_NE(field, fields.end()) << row.field;
    ++seen;
    EXPECT_EQ(offset, field->second.first) << row.field;
    EXPECT_EQ(size, field->second.second) << row.field;
  }
  EXPECT_EQ(seen, fields.size());
  EXPECT_EQ(kCopyHeaderSize, copy_offset::kChunks);
}

// Entries of index pages: the tables give offsets and sizes in K, L, T and S
// (see docs/formats/index_pages.md); the pages PackPage writes must have
// each entry's parts where the table puts them.
struct EntryKind {
  // Ties a table to the settings that choose its entry form: page type, packing mode and whether
  // record counts are left out.
  std::uint8_t pageType;
  std::uint8_t mode;
  bool noKeyCounts;
};

// Packs three entries into a page and then reads the page with nothing but the table's
// expressions. The two flags are set when an entry really has a lead or a trail, and the caller
// collects them over several key sizes.
void CheckEntries(const std::string& name, const EntryKind& kind, const std::vector<DocRow>& rows,
                  bool unique, std::uint16_t keySize, bool& sawLead, bool& sawTrail) {
  SCOPED_TRACE(name + (unique ? " unique" : " not unique") + " K=" + std::to_string(keySize));
  IndexPageParams params;
  params.PageSize = 1024;
  params.KeySize = keySize;
  params.Unique = unique;
  params.NoKeyCounts = kind.noKeyCounts;
  params.Compression = kind.mode;
  const std::size_t k = keySize;
  // In an index that is not unique the last 4 bytes of the key are the suffix, and the zero run
  // has to end before it. With K = 12 the run ends at byte 8, in a unique index at 12.
  const std::size_t zeroEnd = unique ? k : k - kKeySuffixSize;

  // Three keys in order: the second shares half of the first, the third a
  // third of the second; zero runs of 3, 2 and 0 bytes before the suffix.
  const std::size_t count = 3;
  Bytes entries(count * params.EntrySize(), 0);
  const std::size_t shared[count] = {0, k / 2, k / 3};
  const std::size_t zeros[count] = {3, 2, 0};
  // Stays null for the first entry, which shares 0 bytes, so it is not read before it has been
  // set.
  std::uint8_t* previous = nullptr;
  for (std::size_t e = 0; e < count; ++e) {
    std::uint8_t* key = entries.data() + e * params.EntrySize();
    for (std::size_t b = 0; b < k; ++b) {
      // Shared bytes come first, even when they reach into the suffix. With K = 6 and no
      // uniqueness the second key copies 3 bytes, although the suffix begins at byte 2.
      if (b < shared[e]) {
        key[b] = previous[b];
      } else if (b < zeroEnd) {
        // Makes the last bytes before zeroEnd zero. For the first key with K = 12 in a unique
        // index these are bytes 9, 10 and 11. The other bytes start at 0x20 and are not zero.
        key[b] = b + zeros[e] >= zeroEnd ? 0 : static_cast<std::uint8_t>(0x20 + 0x10 * e + b);
      } else {
        key[b] = static_cast<std::uint8_t>(0xC0 + e);  // the suffix
      }
    }
    SetEntryLink(key, keySize, kAll32 + static_cast<std::int32_t>(e));
    // Only inner pages with key counts store a record count, so other entries get 0. Each entry
    // has its own count and link, so parts taken from a neighbour would be noticed.
    SetEntryRecordCount(key, keySize,
                        kind.pageType < kPageLeaf && !kind.noKeyCounts
                            ? 0x3A4B5C6D + static_cast<std::int32_t>(e)
                            : 0);
    previous = key;
  }
  IndexPageHeader header;
  header.PageType = kind.pageType;
  header.EntryCount = static_cast<std::uint16_t>(count);
  // Comes before PackPage. The lead and trail that the loop below reads from the entries are
  // available only after this work, as the entries were created with zeros.
  ComputePackedSize(params, kind.pageType, entries);
  Bytes page(params.PageSize);
  ASSERT_EQ(PackPage(params, header, entries, page), KORVEL_NONE);

  std::size_t pos = kIndexPageHeaderSize;
  for (std::size_t e = 0; e < count; ++e) {
    const std::uint8_t* entry = entries.data() + e * params.EntrySize();
    // The lead and trail are read from the entry and not taken from the shared and zero tables
    // above, because neighbouring keys can happen to agree in more bytes than were copied.
    const std::int64_t lead = EntryLead(entry, keySize);
    const std::int64_t trail = EntryTrail(entry, keySize);
    sawLead |= lead > 0;
    sawTrail |= trail > 0;
    // S is the room for a separately stored suffix. It is used only when the index is not unique
    // and at least 5 key bytes remain after the lead. With K = 12, a lead of 6 leaves 6 bytes and
    // S is 4, while a lead of 8 leaves 4 and S is 0.
    const std::map<char, std::int64_t> names = {
        {'K', keySize},
        {'L', lead},
        {'T', trail},
        {'S', !unique && keySize - lead >= 5 ? kKeySuffixSize : 0}};
    std::int64_t next = 0;
    for (const DocRow& row : rows) {
      SCOPED_TRACE(row.where + " entry " + std::to_string(e));
      const std::int64_t offset = Eval(row.offset, names, row.where);
      const std::int64_t size = Eval(row.size, names, row.where);
      EXPECT_EQ(offset, next) << "rows must follow each other";
      next = offset + size;
      // A size of 0 is allowed, since parts such as the suffix vanish for some entries. The bound
      // on the page is checked before a pointer into it is formed.
      ASSERT_GE(size, 0);
      ASSERT_LE(pos + next, page.size());
      const std::uint8_t* at = page.data() + pos + offset;
      const auto n = static_cast<std::size_t>(size);
      if (row.field == "key") {
        // The stored key starts after the bytes it shares with the entry before, so it is compared
        // from position lead onwards. The suffix is compared with the last bytes of the full key.
        EXPECT_EQ(Bytes(at, at + n), Bytes(entry + lead, entry + lead + n));
      } else if (row.field == "suffix") {
        EXPECT_EQ(Bytes(at, at + n), Bytes(entry + k - n, entry + k));
      } else if (row.field == "lead") {
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(at[0], lead);
      } else if (row.field == "trail") {
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(at[0], trail);
      } else if (row.field == "link") {
        ASSERT_EQ(n, 4u);
        EXPECT_EQ(le::LoadI32(at), EntryLink(entry, keySize));
      } else if (row.field == "count") {
        ASSERT_EQ(n, 4u);
        EXPECT_EQ(le::LoadI32(at), EntryRecordCount(entry, keySize));
      } else {
        ADD_FAILURE() << "unknown entry part " << row.field;
      }
    }
    // After the last row next is the length of the whole entry, so the next entry is expected
    // directly behind it, without alignment.
    pos += static_cast<std::size_t>(next);
  }
  IndexPageHeader written;
  written.Decode(page.data());
  // The packed size is recorded only for leaf pages with a packing mode and counts the bytes after
  // the page header. In all other pages it must be 0.
  const bool packed = kind.mode != kPackNone && kind.pageType >= kPageLeaf;
  EXPECT_EQ(written.PackedSize, packed ? pos - kIndexPageHeaderSize : 0u);
  for (std::size_t i = pos; i < page.size(); ++i)
    ASSERT_EQ(page[i], 0) << "after the entries, " << i;
}

TEST(FormatTables, IndexPageEntriesMatchTheirTables) {
  const auto tables = ReadFormatTables();
  // Inner pages are tried with and without record counts, and leaf pages once for each packing
  // mode. Every entry name must have a table in the docs.
  const std::map<std::string, EntryKind> kinds = {
      {"entry-inner", {kPageInner, kPackNone, false}},
      {"entry-inner-nocounts", {kPageInner, kPackNone, true}},
      {"entry-leaf-0", {kPageLeaf, kPackNone, false}},
      {"entry-leaf-1", {kPageLeaf, kPackLeading, false}},
      {"entry-leaf-2", {kPageLeaf, kPackTrailing, false}},
      {"entry-leaf-3", {kPageLeaf, kPackFull, false}},
  };
  for (const auto& [name, kind] : kinds) {
    const auto table = tables.find(name);
    if (table == tables.end()) {
      ADD_FAILURE() << "docs/formats/ has no table for " << name;
      continue;
    }
    // Collected over all six runs of a kind, because one key size alone need not produce both a
    // lead and a trail.
    bool sawLead = false;
    bool sawTrail = false;
    for (const bool unique : {true, false}) {
      // The sizes cover different cases: 6 leaves only 2 bytes before a 4-byte suffix, while 12
      // and 40 leave room for a shared start and a run of zeros.
      for (const std::uint16_t keySize : {6, 12, 40}) {
        CheckEntries(name, kind, table->second, unique, keySize, sawLead, sawTrail);
      }
    }
    // The pages must have exercised the table's lead and trail terms.
    EXPECT_EQ(sawLead,
              kind.pageType >= kPageLeaf && (kind.mode == kPackLeading || kind.mode == kPackFull))
        << name;
    // Works in both directions: a mode that drops trailing zeros must have shown a trail at least
    // once, and the other modes must not show one.
    EXPECT_EQ(sawTrail,
              kind.pageType >= kPageLeaf && (kind.mode == kPackTrailing || kind.mode == kPackFull))
        << name;
  }
}

// A table that lies is caught: a shifted row fails the check.
TEST(FormatTables, AShiftedRowIsCaught) {
  // Checks the checker. Without this test, a CheckFixedImage that accepted everything would let
  // the other table tests pass.
  const auto tables = ReadFormatTables();
  ASSERT_EQ(tables.count("blob-block"), 1u);
  std::vector<DocRow> rows = tables.at("blob-block");
  ASSERT_GE(rows.size(), 3u);
  // The second row is a 4-byte field at 4. Moved to 5 with a size of 3 it still ends at 8, so the
  // rows after it fit and only this row is wrong.
  rows[1].offset = "5";
  rows[1].size = "3";
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // The failures reported here go to the array and do not fail this test. The reporter is
    // removed at the end of the block, so the final check is reported normally again.
    CheckFixedImage("blob-block", FixedImages().at("blob-block"), rows);
  }
  EXPECT_GT(failures.size(), 0);
}

}  // namespace
}  // namespace korvel
