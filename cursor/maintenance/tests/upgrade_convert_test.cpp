// The conversions of the table upgrade on their own: value texts in the
// user's formats, BLOB positions, definitions and record images.

#include "cursor/maintenance/upgrade_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cursor/maintenance/upgrade_defaults.h"
#include "foundation/format_settings.h"
#include "foundation/native_value.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::MakeField;

// Formats unlike the SQL forms: month first, comma decimals, 12-hour short
// times.
class UserFormats {
 public:
  // The settings in force are saved first, because the changed set starts as a copy of them and
  // the destructor needs the originals. RestoreFormatSettings doubles as the setter here: it
  // installs whatever set it is handed.
  UserFormats() {
    SaveFormatSettings(saved_);
    TFormatSettings formats = saved_;
    formats.ShortDateFormat = "m/d/yyyy";
    formats.DateSeparator = '/';
    formats.DecimalSeparator = ',';
    formats.ThousandSeparator = '.';
    formats.LongTimeFormat = "hh:mm:ss";
    formats.ShortTimeFormat = "hh:mm";
    RestoreFormatSettings(formats);
  }
  // The formats outlive this object, so without this step later tests in the same run would read
  // dates and decimals by the formats chosen here.
  ~UserFormats() { RestoreFormatSettings(saved_); }

 private:
  TFormatSettings saved_;
};

// A text that can be read in the user's formats, or that is an old keyword for its type, is
// rewritten; one that cannot be read comes back unchanged instead of failing. With m/d/yyyy in
// force 12/31/1999 becomes 1999-12-31, while 31/12/1999 would name month 31 and stays as it is.
TEST(ParseDefaultValueTest, RewritesOldTextsIntoSqlForms) {
  UserFormats formats;
  struct Case {
    std::uint8_t type;
    const char* text;
    const char* expected;
  };
  // Keywords depend on the type: DATE stays a plain word for a string but turns into CURRENT_DATE
  // for a date or timestamp, and NOW is rewritten for a timestamp but not for a date. Case and
  // surrounding blanks do not matter, as " date " shows.
  const Case cases[] = {
      // Types whose texts never depended on the user's formats.
      {field_type::kString, "12/31/1999", "12/31/1999"},
      {field_type::kString, "DATE", "DATE"},
      {field_type::kBoolean, "True", "True"},
      {field_type::kSmallInt, "-12", "-12"},
      {field_type::kInteger, "1,5", "1,5"},
      {field_type::kLargeInt, "9000000000", "9000000000"},
      {field_type::kWord, "65535", "65535"},
      {field_type::kBytes, "ab", "ab"},
      {field_type::kVarBytes, "ab", "ab"},
      {field_type::kBlob, "x", "x"},
      // Dates.
      {field_type::kDate, "DATE", "CURRENT_DATE"},
      {field_type::kDate, " date ", "CURRENT_DATE"},
      {field_type::kDate, "12/31/1999", "1999-12-31"},
      {field_type::kDate, "2/3/2001", "2001-02-03"},
      {field_type::kDate, "31/12/1999", "31/12/1999"},
      {field_type::kDate, "NOW", "NOW"},
      {field_type::kDate, "", ""},
      // Times.
      {field_type::kTime, "TIME", "CURRENT_TIME"},
      {field_type::kTime, "13:45:10", "13:45:10"},
      {field_type::kTime, "07:05", "07:05"},
      {field_type::kTime, "25:00", "25:00"},
      // Timestamps.
      {field_type::kTimestamp, "NOW", "CURRENT_TIMESTAMP"},
      {field_type::kTimestamp, "Date", "CURRENT_DATE"},
      {field_type::kTimestamp, "TIME", "CURRENT_TIME"},
      {field_type::kTimestamp, "12/31/1999 13:45:10", "1999-12-31 13:45:10"},
      {field_type::kTimestamp, "12/31/1999 07:05", "1999-12-31 07:05"},
      {field_type::kTimestamp, "12/31/1999", "1999-12-31"},
      {field_type::kTimestamp, "13:45:10", "13:45:10"},
      {field_type::kTimestamp, "soon", "soon"},
      // Numbers.
      {field_type::kFloat, "1,5", "1.5"},
      {field_type::kFloat, "-0,25", "-0.25"},
      {field_type::kFloat, "abc", "abc"},
      {field_type::kBcd, "12,34", "12.34"},
      {field_type::kBcd, "-7", "-7"},
  };
  for (const Case& c : cases) {
    const std::string result = ParseDefaultValue(c.text, c.type);
    EXPECT_EQ(result, c.expected) << "type " << int{c.type} << " text '" << c.text << "'";
    // A rewritten text is one the current engine takes for its type.
    if (result != c.text && c.type != field_type::kBlob) {
      // Unchanged texts are left out of this check, because the unreadable ones among them, such
      // as "soon", need not be valid values.
      EXPECT_TRUE(TDataEngine::IsValidValueText(result, c.type)) << result;
    }
  }
}

// Before version 5 a position is a byte offset: block n starts at 512 + (n - 1) * blockSize, so
// with 500-byte blocks 1012 is block 2 and 5012 is block 10. An offset between two block starts,
// or one whose block lies beyond the count, is refused. Zero means no block and converts to 0.
TEST(UpgradeConvertTest, BlobPositionsBecomeBlockNumbersByTheOldBlockSize) {
  struct Case {
    std::uint8_t version;
    std::int64_t position;
    std::int32_t blockSize;
    std::int32_t count;
    bool converts;
    std::int32_t block;
  };
  const Case cases[] = {
      {3, 0, 500, 10, true, 0},
      {3, 512, 500, 10, true, 1},
      {3, 1012, 500, 10, true, 2},
      {3, 512 + 9 * 500, 500, 10, true, 10},
      {3, 512 + 10 * 500, 500, 10, false, 0},  // past the last block
      {3, 1016, 500, 10, false, 0},            // where a rounded size (504) would put block 2
      {3, 511, 500, 10, false, 0},
      {3, -500, 500, 10, false, 0},
      {0, 512 + 3 * 123, 123, 4, true, 4},
      {4, 512, 500, 0, false, 0},  // no blocks at all
      {5, 7, 500, 10, true, 7},    // numbers already
      {5, 11, 500, 10, false, 0},
      {5, -1, 500, 10, false, 0},
  };
  // The result is preset to a number no case expects, so a conversion that reports success without
  // storing a block is caught. On refusal the stored value is left open and not compared.
  for (const Case& c : cases) {
    std::int32_t block = -99;
    EXPECT_EQ(OldBlobPositionToBlock(c.version, c.position, c.blockSize, c.count, block),
              c.converts)
        << c.version << " " << c.position;
    if (c.converts) {
      EXPECT_EQ(block, c.block) << c.position;
    }
  }
}

TEST(UpgradeConvertTest, ReservedNamesAreRenamedWithTheirLine) {
  // The comparison with the reserved names ignores case but takes the whole name, so "recordhash"
  // is renamed and "RecordIDs" is not. The 60-character name checks that a long, unreserved name
  // passes through uncut.
  std::vector<FieldDescriptor> old = {MakeField(1, "RecordID", field_type::kInteger),
                                      MakeField(2, "recordhash", field_type::kString, 10),
                                      MakeField(3, "RecordIDs", field_type::kInteger),
                                      MakeField(4, std::string(60, 'R'), field_type::kInteger)};
  std::vector<std::string> lines;
  const auto fields = UpgradeFieldDefinitions(3, old, lines);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].Name, "_RecordID");
  EXPECT_EQ(fields[1].Name, "_recordhash");
  EXPECT_EQ(fields[2].Name, "RecordIDs");
  EXPECT_EQ(fields[3].Name, std::string(60, 'R'));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Field name 'RecordID' is a reserved field name and has been changed to "
                       "'_RecordID'",
                       "Field name 'recordhash' is a reserved field name and has been changed "
                       "to '_recordhash'"}));
}

TEST(UpgradeConvertTest, OldDefinitionsKeepWhatTheVersionHad) {
  FieldDescriptor name = MakeField(1, "Name", field_type::kString, 10);
  name.CharCase = 2;
  name.Required = true;
  FieldDescriptor blob = MakeField(2, "Data", field_type::kBlob, 0, 17);
  FieldDescriptor memo = MakeField(3, "Memo", field_type::kBlob, 0, field_subtype::kMemo);
  FieldDescriptor when = MakeField(4, "When", field_type::kDate);
  when.DefaultValue = "DATE";
  // The same definitions go through as versions 3, 4 and 5, so any difference between the results
  // comes from the version number alone. The messages collect in one vector over the three calls,
  // and since no name here is reserved it has to stay empty.
  const std::vector<FieldDescriptor> old = {name, blob, memo, when};
  std::vector<std::string> lines;
  const auto v3 = UpgradeFieldDefinitions(3, old, lines);
  EXPECT_EQ(v3[0].CharCase, 0) << "no character case before version 4";
  EXPECT_TRUE(v3[0].Required);
  EXPECT_EQ(v3[1].SubType, 0) << "an unknown BLOB subtype becomes 0";
  EXPECT_EQ(v3[2].SubType, field_subtype::kMemo);
  EXPECT_EQ(v3[3].DefaultValue, "CURRENT_DATE");
  const auto v4 = UpgradeFieldDefinitions(4, old, lines);
  EXPECT_EQ(v4[0].CharCase, 2);
  const auto v5 = UpgradeFieldDefinitions(5, old, lines);
  EXPECT_EQ(v5[3].DefaultValue, "DATE") << "version 5 texts are current already";
  EXPECT_TRUE(lines.empty());
}

// The old definition has one direction for the whole index, the new one a flag per key field. The
// single flag is spread over the entire flag array, including the entries beyond the two key
// fields in use.
TEST(UpgradeConvertTest, DescendingIndexesSetEveryFieldFlag) {
  IndexDescriptor old;
  old.Name = "ByName";
  old.Descending = true;
  old.CaseInsensitive = true;
  old.Unique = true;
  old.Compression = kPackFull;
  old.KeyFieldCount = 2;
  old.KeySize = 999;
  old.FieldNumbers[0] = 2;
  old.FieldNumbers[1] = 1;
  const IndexDescriptor index = UpgradeIndexDefinition(old);
  EXPECT_EQ(index.Name, "ByName");
  EXPECT_TRUE(index.Descending && index.CaseInsensitive && index.Unique);
  EXPECT_EQ(index.Compression, kPackFull);
  EXPECT_EQ(index.KeyFieldCount, 2);
  EXPECT_EQ(index.KeySize, 0) << "computed again from the fields";
  EXPECT_EQ(index.FieldNumbers, old.FieldNumbers);
  for (std::uint8_t flag : index.FieldDescending) EXPECT_EQ(flag, 1);
  old.Descending = false;
  // The upgraded definition is a temporary, but the loop binds to a data member of it, which keeps
  // the whole object alive until the loop ends.
  for (std::uint8_t flag : UpgradeIndexDefinition(old).FieldDescending) EXPECT_EQ(flag, 0);
}

// Old layout: Amount (BCD, 8 bytes) at 9, Notes (BLOB, 4 bytes) at 18;
// new layout placed as the table checks would.
struct RecordLayouts {
  std::vector<FieldDescriptor> Old;
  std::vector<FieldDescriptor> New;
  // The 9 prefix bytes are status (1), link (4) and RecordID (4). Each field then takes one flag
  // byte and its value: Amount 9 + 1 + 8 = 18, Notes 18 + 1 + 4 = 23.
  std::uint32_t OldSize = 23;
  std::uint32_t NewSize = 0;
  RecordLayouts() {
    FieldDescriptor amount = MakeField(1, "Amount", field_type::kBcd);
    amount.DeclaredDecimals = 2;
    FieldDescriptor notes = MakeField(2, "Notes", field_type::kBlob, 0, field_subtype::kMemo);
    Old = {amount, notes};
    // An offset names the flag byte, and the value starts one byte later. That is why the tests
    // write the flag at 9 and the scaled integer at 10.
    Old[0].Offset = 9;
    Old[0].StoredSize = 8;
    Old[1].Offset = 18;
    Old[1].StoredSize = 4;
    New = {amount, notes};
    RecordLayout layout;
    // The offsets are filled into New in place, and the tests read them back from there. EXPECT is
    // used because an ASSERT returns from the function, which gtest does not allow in a
    // constructor.
    EXPECT_EQ(AssignRecordLayout(New, layout), KORVEL_NONE);
    NewSize = layout.RecordSize;
  }
};

TEST(UpgradeConvertTest, RecordsTakeBcdFromScaledIntegersAndBlobIdsByPosition) {
  RecordLayouts layouts;
  // Version 2 is used with old blocks of 500 bytes, 4 of them. The later calls pass the record
  // number and the record count: 6 of 9.
  TRecordUpgrader upgrader(2, layouts.Old, layouts.OldSize, layouts.New, layouts.NewSize, 500, 4);
  std::string field;
  ASSERT_EQ(upgrader.CheckLayout(field), KORVEL_NONE);
  upgrader.CheckInvariants();

  std::vector<std::uint8_t> old(layouts.OldSize, 0);
  old[0] = 0;
  le::StoreI32(old.data() + 1, 77);  // a stale link: live records link to themselves
  le::StoreI32(old.data() + 5, 41);
  old[9] = 1;
  // The last digit counts the decimals and the digits before it are the number: 12345 with 2
  // decimals is 123.45. Currency has four decimals, so the expected value is -1234500.
  le::Store64(old.data() + 10, static_cast<std::uint64_t>(-123452));  // -123.45
  old[18] = 1;
  le::StoreI32(old.data() + 19, 512 + 2 * 500);  // block 3

  // Filled with a pattern other than zero, so that a flag or value the conversion forgets to write
  // cannot pass for a correct zero.
  std::vector<std::uint8_t> out(layouts.NewSize, 0xEE);
  ASSERT_EQ(upgrader.Convert(6, 9, old, out, field), KORVEL_NONE);
  RecordPrefix prefix;
  prefix.Decode(out.data());
  EXPECT_EQ(prefix.Status, kRecordInUse);
  EXPECT_EQ(prefix.Link, 6);
  EXPECT_EQ(prefix.RecordID, 41);
  const FieldDescriptor& amount = layouts.New[0];
  EXPECT_EQ(out[amount.Offset], 1);
  std::int64_t currency = 0;
  ASSERT_TRUE(TryBcdToCurrency(LoadBcd(out.data() + amount.Offset + 1), currency));
  EXPECT_EQ(currency, -1234500);
  EXPECT_EQ(BcdScale(LoadBcd(out.data() + amount.Offset + 1)), 2);
  BlobReference reference;
  reference.Decode(out.data() + layouts.New[1].Offset + 1);
  EXPECT_EQ(reference.FirstBlock, 3);
  EXPECT_EQ(reference.BlobID, 6) << "(6 - 1) x 1 BLOB field + 1";

  // A free record keeps a link that names a record, loses one that does not.
  old[0] = 1;
  // Record 4 exists among the 9 records, so the link survives. Further down, 10 lies past the last
  // record and becomes 0, which ends the free chain there.
  le::StoreI32(old.data() + 1, 4);
  ASSERT_EQ(upgrader.Convert(6, 9, old, out, field), KORVEL_NONE);
  prefix.Decode(out.data());
  EXPECT_EQ(prefix.Status, kRecordFree);
  EXPECT_EQ(prefix.Link, 4);
  old[0] = 7;  // any status but 0 is a free slot
  le::StoreI32(old.data() + 1, 10);
  ASSERT_EQ(upgrader.Convert(6, 9, old, out, field), KORVEL_NONE);
  prefix.Decode(out.data());
  EXPECT_EQ(prefix.Status, kRecordFree);
  EXPECT_EQ(prefix.Link, 0);

  // A reference that is no block start is marked for the closing repair.
  old[0] = 0;
  // The offset is 1520, and 1520 - 512 = 1008 is no multiple of 500. The record still converts
  // without an error; -1 in the reference is the mark.
  le::StoreI32(old.data() + 19, 512 + 2 * 504);
  ASSERT_EQ(upgrader.Convert(1, 9, old, out, field), KORVEL_NONE);
  reference.Decode(out.data() + layouts.New[1].Offset + 1);
  EXPECT_EQ(reference.FirstBlock, -1);
}

TEST(UpgradeConvertTest, DamagedOldLayoutsAndValuesAreRefused) {
  RecordLayouts layouts;
  std::string field;
  {
    auto old = layouts.Old;
    old[1].Offset = 20;  // its 4 bytes would end past the 23-byte image
    TRecordUpgrader upgrader(3, old, layouts.OldSize, layouts.New, layouts.NewSize, 500, 4);
    EXPECT_EQ(upgrader.CheckLayout(field), KORVEL_HEADERCORRUPT);
    EXPECT_EQ(field, "Notes");
  }
  {
    auto old = layouts.Old;
    old[0].StoredSize = 4;  // too small for the scaled integer
    TRecordUpgrader upgrader(3, old, layouts.OldSize, layouts.New, layouts.NewSize, 500, 4);
    EXPECT_EQ(upgrader.CheckLayout(field), KORVEL_HEADERCORRUPT);
    EXPECT_EQ(field, "Amount");
  }
  TRecordUpgrader upgrader(3, layouts.Old, layouts.OldSize, layouts.New, layouts.NewSize, 500, 4);
  std::vector<std::uint8_t> old(layouts.OldSize, 0);
  old[9] = 1;
  // No decimal places: 922337203685477580 is beyond the currency range.
  le::Store64(old.data() + 10, static_cast<std::uint64_t>(INT64_MAX - 7));
  std::vector<std::uint8_t> out(layouts.NewSize, 0);
  // The text still holds "Amount" from the layout check above; without clearing it, the comparison
  // below would pass even if Convert named no field.
  field.clear();
  EXPECT_EQ(upgrader.Convert(1, 1, old, out, field), KORVEL_FILECORRUPT);
  EXPECT_EQ(field, "Amount");
  // An image one byte shorter than the old record size is refused before it can be read past its
  // end.
  std::vector<std::uint8_t> shortImage(layouts.OldSize - 1, 0);
  EXPECT_EQ(upgrader.Convert(1, 1, shortImage, out, field), KORVEL_FILECORRUPT);
}

TEST(UpgradeConvertTest, BlockHeadersTakeNumbersAndBoundedSizes) {
  BlobBlockHeader old;
  old.PriorBlock = 512;
  old.NextBlock = 512 + 2 * 500;
  old.UsedBytes = 482;
  old.BlobID = 9;
  old.BlobSize = 900;
  // The arguments describe block 2 of 3 in an old file with 500-byte blocks, and 486 is the most a
  // new block can hold. Offset 512 becomes block 1 and 1512 becomes block 3.
  BlobBlockHeader header = UpgradeBlobBlockHeader(3, old, 2, 500, 3, 486);
  EXPECT_EQ(header.PriorBlock, 1);
  EXPECT_EQ(header.NextBlock, 3);
  EXPECT_EQ(header.UsedBytes, 482);
  EXPECT_EQ(header.BlobID, 9);
  EXPECT_EQ(header.BlobSize, 900);
  // A link to itself, a link past the file, and too many used bytes.
  old.PriorBlock = 1012;
  old.NextBlock = 512 + 3 * 500;
  old.UsedBytes = 600;
  old.BlobSize = -4;
  header = UpgradeBlobBlockHeader(3, old, 2, 500, 3, 486);
  EXPECT_EQ(header.PriorBlock, 0);
  EXPECT_EQ(header.NextBlock, 0);
  EXPECT_EQ(header.UsedBytes, 486);
  EXPECT_EQ(header.BlobSize, 0);
  EXPECT_EQ(ValidateBlobBlockHeader(header, 2, 504, 3), KORVEL_NONE);
}

}  // namespace
}  // namespace korvel
