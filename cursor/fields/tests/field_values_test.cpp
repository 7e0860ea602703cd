/*
 * Checks how TFieldValues writes values into a raw record buffer and reads them back. The fixture
 * lays out one field for each type or option of interest, and its helpers Set, SetNull and Get
 * address them by name. A stored field is a has-value byte followed by its data, and the tests
 * look at both, often over a buffer filled with a pattern so that stray or missing writes show.
 * Further tests cover wide strings, BLOB references, the read-only pseudo fields, computed fields
 * and records that are too short.
 */
#include "cursor/fields/field_values.h"

#include <gtest/gtest.h>

#include "cursor/fields/tests/field_test_support.h"
#include "foundation/native_value.h"

namespace korvel {
namespace {

using namespace testing_fields;
using namespace std::string_literals;

// Shares one list, one TFieldValues and one record among the helpers. A test that needs another
// layout builds its own list.
class FieldValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<TFieldDef> fields = {
        Field("Var", field_type::kString, 0, 8),
        Field("Fixed", field_type::kString, field_subtype::kFixedChar, 8),
        Field("Lower", field_type::kString, 0, 8),
        Field("Upper", field_type::kString, 0, 8),
        Field("Wide", field_type::kString, field_subtype::kWideChar, 4),
        Field("Flag", field_type::kBoolean),
        Field("Small", field_type::kSmallInt),
        Field("Int", field_type::kInteger),
        Field("Word", field_type::kWord),
        Field("Large", field_type::kLargeInt),
        Field("Float", field_type::kFloat),
        Field("Money", field_type::kBcd, 0, 0, 2),
        Field("Date", field_type::kDate),
        Field("Time", field_type::kTime),
        Field("Stamp", field_type::kTimestamp),
        Field("Bytes", field_type::kBytes, 0, 4),
        Field("VarBytes", field_type::kVarBytes, 0, 6),
        Field("Blob", field_type::kBlob),
        Field("Calc", field_type::kInteger),
    };
    // The indexes follow the list above: 2 is Lower, 3 is Upper and 18 is Calc. A field inserted
    // before them would shift these options to the wrong fields.
    fields[2].CharCase = 1;
    fields[3].CharCase = 2;
    fields[18].Computed = true;
    MakeList(list_, fields);
    // BufferSize rather than RecordSize, because Calc is computed and lies behind the record.
    record_.assign(list_.BufferSize(), 0);
  }

  // The name must be in the list, as the lookup result is dereferenced without a check.
  const FieldDescriptor& F(const char* name) { return *list_.ByName(name); }

  // Writes without force, so a computed field is left as it is.
  void Set(const char* name, const std::vector<std::uint8_t>& value, bool emptyBlob = false) {
    values_.SetValue(F(name), record_, emptyBlob, false, value.data(), value.size());
  }
  // A null data pointer stands for null, whatever the field's type.
  void SetNull(const char* name) { values_.SetValue(F(name), record_, false, false, nullptr, 0); }
  // Null flag and the data bytes as read.
  std::vector<std::uint8_t> Get(const char* name, bool& isNull) {
    // Starts from 0xEE so that bytes GetValue fails to fill make the comparison fail.
    std::vector<std::uint8_t> out(TFieldValues::DataSize(F(name)), 0xEE);
    isNull = values_.GetValue(F(name), record_, out);
    return out;
  }

  // Must be declared before values_, which is constructed from it. The list is still empty at that
  // moment and gets its fields in SetUp.
  TFieldList list_;
  TFieldValues values_{list_, 0};
  std::vector<std::uint8_t> record_;
};

// Every type: what is written, what is read back, and whether it is null.
TEST_F(FieldValuesTest, EachTypeStoresItsValue) {
  struct Case {
    const char* field;
    std::vector<std::uint8_t> value;
    std::vector<std::uint8_t> stored;  // DataSize bytes
    bool isNull;
  };
  // Pads with zeros to the size a read returns: 9 bytes for an 8-character field and its
  // terminator.
  auto text = [](const std::string& t, std::size_t size) {
    std::vector<std::uint8_t> out(t.begin(), t.end());
    out.resize(size, 0);
    return out;
  };
  auto bcd = [](std::int64_t currency) {
    TBcd value;
    // Two decimals, the same as the Money field declares.
    CurrencyToBcd(2, value, currency);
    std::vector<std::uint8_t> out(kBcdSize);
    StoreBcd(out.data(), value);
    return out;
  };
  // Each row gives the bytes written, the bytes expected back and the null flag. Values may be
  // longer or shorter than the field: "abcdefghijk" is cut to 8 characters, and a single byte 9 in
  // a 4-byte field reads as 9, 0, 0, 0. The case options reach beyond ASCII, turning 0xC9 into
  // 0xE9 and back.
  const std::vector<Case> cases = {
      {"Var", Text("abc"), text("abc", 9), false},
      {"Var", Text(""), text("", 9), true},                        // empty is null
      {"Var", Text("   "), text("", 9), true},                     // blanks only: empty
      {"Var", Text("ab  "), text("ab", 9), false},                 // trailing blanks go
      {"Var", Text("  ab"), text("  ab", 9), false},               // leading ones stay
      {"Var", Text("abcdefghijk"), text("abcdefgh", 9), false},    // cut to 8
      {"Var", {'a', 'b', 'c'}, text("abc", 9), false},             // no terminator in the value
      {"Fixed", Text("ab  "), text("ab  ", 9), false},             // kept in subtype 31
      {"Fixed", Text("abcdefghij"), text("abcdefgh", 9), false},
      {"Lower", Text("MiXeD \xC9"), text("mixed \xE9", 9), false},
      {"Upper", Text("MiXeD \xE9"), text("MIXED \xC9", 9), false},
      {"Flag", Raw<std::int16_t>(0), Raw<std::int16_t>(0), false},
      {"Flag", Raw<std::int16_t>(1), Raw<std::int16_t>(1), false},
      {"Flag", Raw<std::int16_t>(-7), Raw<std::int16_t>(1), false},  // any other value is true
      {"Small", Raw<std::int16_t>(-32768), Raw<std::int16_t>(-32768), false},
      {"Int", Raw<std::int32_t>(-5), Raw<std::int32_t>(-5), false},
      {"Int", Raw<std::int32_t>(0), Raw<std::int32_t>(0), false},  // zero is a value
      {"Word", Raw<std::uint16_t>(65535), Raw<std::uint16_t>(65535), false},
      {"Large", Raw<std::int64_t>(1LL << 40), Raw<std::int64_t>(1LL << 40), false},
      {"Float", Raw<double>(2.5), Raw<double>(2.5), false},
      {"Money", bcd(123400), bcd(123400), false},
      {"Date", Raw<std::int32_t>(738000), Raw<std::int32_t>(738000), false},
      {"Time", Raw<std::int32_t>(3600000), Raw<std::int32_t>(3600000), false},
      {"Stamp", Raw<double>(6.3e13), Raw<double>(6.3e13), false},
      {"Bytes", {1, 0, 3, 4}, {1, 0, 3, 4}, false},
      {"Bytes", {9}, {9, 0, 0, 0}, false},  // a short value reads as zeros beyond
      {"VarBytes", {2, 0, 7, 7, 7, 7}, {2, 0, 7, 7, 7, 7}, false},
      {"Blob", Raw<std::int32_t>(0), Raw<std::int32_t>(0), true},  // no BLOB
      {"Blob", Raw<std::int32_t>(12), Raw<std::int32_t>(12), false},
      {"Blob", Raw<std::int32_t>(-3), Raw<std::int32_t>(-3), false},  // open buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " #" + std::to_string(&c - cases.data()));
    // The old content is non-zero, so a value shorter than its field must clear or end what was
    // there before.
    std::fill(record_.begin(), record_.end(), 0xAB);
    Set(c.field, c.value);
    bool isNull = false;
    EXPECT_EQ(Get(c.field, isNull), c.stored);
    EXPECT_EQ(isNull, c.isNull);
    // The first byte of the field tells whether it has a value: 1 if so, 0 for null. The data
    // starts one byte later.
    EXPECT_EQ(record_[F(c.field).Offset], c.isNull ? 0 : 1);

    SetNull(c.field);
    // A null field reads as zeros and not as the value it held just before.
    const std::vector<std::uint8_t> zeros(TFieldValues::DataSize(F(c.field)), 0);
    EXPECT_EQ(Get(c.field, isNull), zeros);
    EXPECT_TRUE(isNull);
  }
}

// Writes an overlong string, a number, a null and a BLOB reference into a patterned record, then
// goes through every byte and expects the pattern wherever none of them may write.
TEST_F(FieldValuesTest, WritesStayInsideTheirField) {
  std::fill(record_.begin(), record_.end(), 0x5A);
  Set("Var", Text("abcdefghijklmnop"));
  Set("Int", Raw<std::int32_t>(1));
  SetNull("Money");
  const std::vector<std::uint8_t> blobRef = Raw<std::int32_t>(44);
  Set("Blob", blobRef);
  for (std::size_t i = 0; i < record_.size(); ++i) {
    bool inside = false;
    for (const char* name : {"Var", "Int", "Money"}) {
      const FieldDescriptor& f = F(name);
      // Both ends are included: the has-value byte at Offset, then StoredSize data bytes up to
      // Offset + StoredSize.
      inside |= i >= f.Offset && i <= std::size_t{f.Offset} + f.StoredSize;
    }
    // A BLOB write moves the has-value byte and the 4-byte reference only.
    inside |= i >= F("Blob").Offset && i <= F("Blob").Offset + 4u;
    if (!inside) {
      EXPECT_EQ(record_[i], 0x5A) << "byte " << i;
    }
  }
}

TEST_F(FieldValuesTest, OpenBlobBufferFollowsTheEmptyFlag) {
  // A negative reference means an open buffer, whose number does not tell whether it holds data.
  // The caller's flag decides about null, while the reference is stored either way.
  Set("Blob", Raw<std::int32_t>(-1), /*emptyBlob=*/true);
  bool isNull = false;
  EXPECT_EQ(Get("Blob", isNull), Raw<std::int32_t>(-1));
  EXPECT_TRUE(isNull);
  Set("Blob", Raw<std::int32_t>(-1), /*emptyBlob=*/false);
  Get("Blob", isNull);
  EXPECT_FALSE(isNull);
  // The flag means nothing for a stored reference.
  Set("Blob", Raw<std::int32_t>(5), /*emptyBlob=*/true);
  Get("Blob", isNull);
  EXPECT_FALSE(isNull);
}

TEST_F(FieldValuesTest, WideStringEndsAtAZeroUnit) {
  // Writes each UTF-16 unit low byte first, as the record stores it.
  auto units = [](std::u16string s) {
    std::vector<std::uint8_t> out;
    for (char16_t u : s) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
  };
  struct Case {
    std::vector<std::uint8_t> value;
    std::u16string stored;  // 4 units and the terminator's odd byte
  };
  // U+0100 has a zero low byte, so a search for a single zero byte would end the first text at
  // once. The end is a whole zero unit, and the q behind it is dropped.
  const std::vector<Case> cases = {
      // A zero low byte inside a unit does not end the text.
      {units(u"\u0100\u4E2Dz\0q"s), u"\u0100\u4E2Dz"},
      {units(u"abcdef"), u"abcd"},       // cut to 4 units
      {units(u"ab  \0"s), u"ab"},         // trailing blanks go
      {units(u"a"), u"a"},               // no terminator in the value
      {{0x41, 0x00, 0x42}, u"A"},        // an odd byte is not a unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    Set("Wide", c.value);
    bool isNull = true;
    std::vector<std::uint8_t> got = Get("Wide", isNull);
    // Four units of two bytes and one odd byte.
    ASSERT_EQ(got.size(), 9u);
    std::vector<std::uint8_t> want = units(c.stored);
    want.resize(9, 0);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(isNull);
  }
  // A zero unit at the start makes the text empty, and an empty wide string is null just like a
  // narrow one.
  Set("Wide", units(u"\0abc"s));
  bool isNull = false;
  Get("Wide", isNull);
  EXPECT_TRUE(isNull);
  Set("Wide", units(u"d\u00E9j\u4E2D"));
  EXPECT_EQ(values_.GetText(F("Wide"), record_), "d\xE9j?");
}

TEST_F(FieldValuesTest, WideStringTakesTheCaseOption) {
  std::vector<TFieldDef> fields = {Field("W", field_type::kString, field_subtype::kWideChar, 6)};
  fields[0].CharCase = 2;
  TFieldList list;
  MakeList(list, fields);
  TFieldValues values(list, 0);
  std::vector<std::uint8_t> record(list.BufferSize(), 0);
  const std::vector<std::uint8_t> value = {'a', 0, 0xE9, 0, 0x2D, 0x4E, 'z', 0, 0, 0};
  values.SetValue(*list.ByPosition(1), record, false, false, value.data(), value.size());
  // The added 1 skips the has-value byte.
  const std::uint8_t* data = record.data() + list.ByPosition(1)->Offset + 1;
  const std::vector<std::uint8_t> stored(data, data + 8);
  EXPECT_EQ(stored, (std::vector<std::uint8_t>{'A', 0, 0xC9, 0, 0x2D, 0x4E, 'Z', 0}));
}

TEST_F(FieldValuesTest, PseudoFieldsAreReadNeverWritten) {
  // Each prefix byte holds its own index, so the values read back show where they came from: the
  // record ID from bytes 5 to 8, the hash from 9 to 24.
  for (std::size_t i = 0; i < 25; ++i) record_[i] = static_cast<std::uint8_t>(i);
  const FieldDescriptor& id = TFieldList::RecordIdField();
  const FieldDescriptor& hash = TFieldList::RecordHashField();
  std::vector<std::uint8_t> out(16, 0);
  // The pseudo fields have no has-value byte and are reported as not null.
  EXPECT_FALSE(values_.GetValue(id, record_, out));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4),
            (std::vector<std::uint8_t>{5, 6, 7, 8}));
  EXPECT_FALSE(values_.GetValue(hash, record_, out));
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[15], 24);
  const std::vector<std::uint8_t> before = record_;
  const std::vector<std::uint8_t> value(16, 0xFF);
  // Even a forced write, with data or with null, must leave the pseudo fields as they are.
  values_.SetValue(id, record_, false, true, value.data(), value.size());
  values_.SetValue(hash, record_, false, true, nullptr, 0);
  EXPECT_EQ(record_, before);
}

TEST_F(FieldValuesTest, ComputedFieldsWrittenOnlyWhenForcedAndEvaluatedAfterWrites) {
  int evaluations = 0;
  // The evaluator writes Calc with force, which a computed field requires. That inner write must
  // not start another evaluation, or the two would call each other without end; the count of
  // exactly 1 below shows that it does not.
  values_.SetComputedEvaluator([&](std::span<std::uint8_t> record) {
    ++evaluations;
    const std::vector<std::uint8_t> value = Raw<std::int32_t>(77);
    values_.SetValue(F("Calc"), record, false, true, value.data(), value.size());
  });
  // An unforced write to a computed field is ignored: Calc stays null and the evaluator is not
  // called.
  Set("Calc", Raw<std::int32_t>(5));
  bool isNull = false;
  EXPECT_TRUE(values_.GetValue(F("Calc"), record_));
  EXPECT_EQ(evaluations, 0);

  Set("Int", Raw<std::int32_t>(5));
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(Get("Calc", isNull), Raw<std::int32_t>(77));
  EXPECT_FALSE(isNull);
  // Setting a field to null counts as a write too, as the computed value may depend on it.
  SetNull("Var");
  EXPECT_EQ(evaluations, 2);
}

TEST_F(FieldValuesTest, ShortRecordIsRefused) {
  // The BLOB field needs its has-value byte and a 4-byte reference, so this record ends one byte
  // too early. Both writing and reading must throw instead of going past the end.
  std::vector<std::uint8_t> shortRecord(F("Blob").Offset + 4, 0);
  const std::vector<std::uint8_t> value = Raw<std::int32_t>(1);
  EXPECT_THROW(values_.SetValue(F("Blob"), shortRecord, false, false, value.data(), value.size()),
               std::out_of_range);
  EXPECT_THROW((void)values_.GetValue(F("Blob"), shortRecord), std::out_of_range);
  // Eight bytes end before the hash, which starts at byte 9.
  std::vector<std::uint8_t> prefixOnly(8, 0);
  EXPECT_THROW((void)values_.GetValue(TFieldList::RecordHashField(), prefixOnly),
               std::out_of_range);
}

}  // namespace
}  // namespace korvel
