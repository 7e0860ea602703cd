/*
 * Checks BuildIndexKey against keys assembled by hand: the encoded field types, NULL fields,
 * upper-casing, the RecordID and hash columns, the non-unique suffix, sort order and refused
 * input. The tests add field descriptors to a Table, fill a zeroed record through Set and SetText,
 * and have Layout turn a list of field numbers into a TIndexKeyLayout. Build then runs the builder
 * over the record and returns just the key's bytes. Fields must be added before Record is called,
 * since the record is sized from the fields known at that moment.
 */
#include "cursor/keys/index_key_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/keys/tests/key_test_support.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "foundation/ordered_keys.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

using keys_test::TKey;

constexpr std::uint32_t kEnUs = 1033;

// A table's fields laid out one after the other behind the record prefix.
struct Table {
  std::vector<FieldDescriptor> fields;
  std::uint32_t recordSize = kRecordPrefixSize;

  // Offset is taken before recordSize grows, so it points at the field's null byte and the value
  // starts one byte later. An integer of 4 stored bytes thus moves the next field up by 5. Numbers
  // start at 1 and follow the order of the calls, which lets the other methods find a field at
  // index number - 1.
  void Add(std::uint8_t type, std::uint16_t declared = 0, std::uint8_t subType = 0) {
    FieldDescriptor f;
    f.Number = static_cast<std::int16_t>(fields.size() + 1);
    f.Name = "F" + std::to_string(f.Number);
    f.DataType = type;
    f.SubType = subType;
    f.DeclaredSize = declared;
    f.StoredSize = StoredFieldSize(type, subType, declared);
    f.Offset = static_cast<std::uint16_t>(recordSize);
    recordSize += 1u + f.StoredSize;
    fields.push_back(f);
  }
  TKey Record() const { return TKey(RoundRecordSize(recordSize), 0); }
  // Copies exactly StoredSize bytes, so value must point at no fewer: 4 for an integer, 34 for a
  // BCD value. A field stays NULL until this or SetText marks it.
  void Set(TKey& record, int number, const void* value) const {
    const FieldDescriptor& f = fields.at(static_cast<std::size_t>(number) - 1);
    record[f.Offset] = 1;
    std::memcpy(record.data() + f.Offset + 1, value, f.StoredSize);
  }
  // The value area is cleared first so that a short text ends in zeros even in a record that was
  // filled before. The text must not be longer than StoredSize, because its own length sets the
  // copy.
  void SetText(TKey& record, int number, const std::string& text) const {
    const FieldDescriptor& f = fields.at(static_cast<std::size_t>(number) - 1);
    record[f.Offset] = 1;
    std::memset(record.data() + f.Offset + 1, 0, f.StoredSize);
    std::memcpy(record.data() + f.Offset + 1, text.data(), text.size());
  }
  // KeySize is added up here independently of MakeKeyLayout, which must agree with it. The hash
  // followed by an integer in a non-unique index gives 4 + 17 + 5 = 26.
  TIndexKeyLayout Layout(const std::vector<std::int16_t>& numbers, bool unique,
                         bool caseInsensitive = false, std::uint32_t locale = 0) const {
    IndexDescriptor index;
    index.Name = "ix";
    index.Unique = unique;
    index.CaseInsensitive = caseInsensitive;
    index.KeyFieldCount = static_cast<std::uint8_t>(numbers.size());
    std::uint32_t size = unique ? 0 : kKeySuffixSize;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      index.FieldNumbers[i] = numbers[i];
      if (numbers[i] == kRecordIdFieldNumber) {
        size += 5;
      } else if (numbers[i] == kRecordHashFieldNumber) {
        size += 17;
      } else {
        const FieldDescriptor& f = fields.at(static_cast<std::size_t>(numbers[i]) - 1);
        size += 1u + FieldKeySize(f.DataType, f.SubType, f.DeclaredSize);
      }
    }
    index.KeySize = static_cast<std::uint16_t>(size);
    TIndexKeyLayout layout;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot
    // stand in a function that returns a layout.
    EXPECT_EQ(MakeKeyLayout(1, index, fields, locale, nullptr, layout), 0);
    layout.CheckInvariants();
    return layout;
  }
};

TKey Build(const TIndexKeyLayout& layout, const Table& table, const TKey& record) {
  // The 0xCD filler makes a key byte that the builder leaves unwritten show up in the comparison
  // instead of passing as a zero.
  TKey key(kKeyBufferSize, 0xCD);
  BuildIndexKey(layout, std::span<const FieldDescriptor>(table.fields), record, key);
  key.resize(layout.KeyLength);
  return key;
}

TEST(IndexKeyBuilderTest, EveryKeyableTypeInKeyForm) {
  Table t;
  t.Add(field_type::kString, 5);     // 1
  t.Add(field_type::kDate);          // 2
  t.Add(field_type::kBoolean);       // 3
  t.Add(field_type::kSmallInt);      // 4
  t.Add(field_type::kInteger);       // 5
  t.Add(field_type::kFloat);         // 6
  t.Add(field_type::kBcd, 10);       // 7
  t.Add(field_type::kBytes, 3);      // 8
  t.Add(field_type::kTime);          // 9
  t.Add(field_type::kTimestamp);     // 10
  t.Add(field_type::kWord);          // 11
  t.Add(field_type::kLargeInt);      // 12
  t.Add(field_type::kVarBytes, 4);   // 13
  TKey record = t.Record();
  TDataCursor::SetRecordID(record.data(), 77);
  t.SetText(record, 1, "Abc");
  const std::int32_t date = 738000;
  t.Set(record, 2, &date);
  const std::uint16_t yes = 1;
  t.Set(record, 3, &yes);
  const std::int16_t small = -3;
  t.Set(record, 4, &small);
  const std::int32_t integer = -100000;
  t.Set(record, 5, &integer);
  const double real = -2.5;
  t.Set(record, 6, &real);
  std::uint8_t bcdBytes[34] = {};
  TBcd bcd{};
  CurrencyToBcd(2, bcd, 123450000);  // 12345.0000
  StoreBcd(bcdBytes, bcd);
  t.Set(record, 7, bcdBytes);
  const std::uint8_t bytes[3] = {9, 8, 7};
  t.Set(record, 8, bytes);
  const std::int32_t time = 3600000;
  t.Set(record, 9, &time);
  const double stamp = 63800000000000.0;
  t.Set(record, 10, &stamp);
  const std::uint16_t word = 65000;
  t.Set(record, 11, &word);
  const std::int64_t large = -(std::int64_t{1} << 40);
  t.Set(record, 12, &large);
  const std::uint8_t var[4] = {2, 0, 'x', 'y'};
  t.Set(record, 13, var);
  const TKey before = record;

  const TIndexKeyLayout layout =
      t.Layout({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, kRecordIdFieldNumber}, true);
  const TKey key = Build(layout, t, record);
  TKey expected;
  auto segment = [&](std::initializer_list<std::uint8_t> bytes) {
    expected.push_back(1);
    expected.insert(expected.end(), bytes);
  };
  // Forms the expected bytes with the library's own encoders, so this test settles which encoder
  // and width belong to each type, not whether the encoders themselves are right.
  auto encoded = [&](std::size_t size, auto encode) {
    std::vector<std::uint8_t> b(size);
    encode(b.data());
    expected.push_back(1);
    expected.insert(expected.end(), b.begin(), b.end());
  };
  segment({'A', 'b', 'c', 0, 0, 0});
  encoded(4, [&](std::uint8_t* p) { IntegerKey(date, p); });
  encoded(2, [&](std::uint8_t* p) { WordKey(yes, p); });
  encoded(2, [&](std::uint8_t* p) { SmallIntKey(small, p); });
  encoded(4, [&](std::uint8_t* p) { IntegerKey(integer, p); });
  encoded(8, [&](std::uint8_t* p) { DoubleKey(p, real); });
  // The 34 stored BCD bytes shrink to an 8-byte currency key of the value scaled by 10000, the
  // same 123450000 that went into CurrencyToBcd.
  encoded(8, [&](std::uint8_t* p) { CurrencyKey(p, 123450000); });
  segment({9, 8, 7});
  encoded(4, [&](std::uint8_t* p) { IntegerKey(time, p); });
  encoded(8, [&](std::uint8_t* p) { DoubleKey(p, stamp); });
  encoded(2, [&](std::uint8_t* p) { WordKey(word, p); });
  encoded(8, [&](std::uint8_t* p) { LargeIntKey(p, large); });
  segment({2, 0, 'x', 'y'});
  encoded(4, [&](std::uint8_t* p) { IntegerKey(77, p); });
  EXPECT_EQ(key, expected);
  EXPECT_EQ(record, before) << "building a key leaves the record alone";
}

TEST(IndexKeyBuilderTest, NullFieldsHaveAZeroNullByteAndZeroBytes) {
  Table t;
  t.Add(field_type::kInteger);
  t.Add(field_type::kString, 4);
  t.Add(field_type::kFloat);
  TKey record = t.Record();
  // Value bytes behind a NULL flag do not leak into the key.
  std::fill(record.begin() + kRecordPrefixSize, record.end(), 0x5A);
  // Clearing the null bytes has to come after the fill, which covers them too. The values keep
  // their 0x5A bytes, and the 20 key bytes must still be 0.
  for (const FieldDescriptor& f : t.fields) record[f.Offset] = 0;
  const TIndexKeyLayout layout = t.Layout({1, 2, 3}, true);
  EXPECT_EQ(Build(layout, t, record), TKey(layout.KeyLength, 0));
}

TEST(IndexKeyBuilderTest, CaseInsensitiveIndexesUpperCaseUnderTheLocale) {
  Table t;
  t.Add(field_type::kString, 6);
  t.Add(field_type::kString, 6);
  TKey record = t.Record();
  t.SetText(record, 1, "r\xE9sum\xE9");
  t.SetText(record, 2, "abc");
  const TKey before = record;
  for (const std::uint32_t locale : {0u, kEnUs}) {
    const TIndexKeyLayout insensitive = t.Layout({1, 2}, true, true, locale);
    const TKey key = Build(insensitive, t, record);
    std::string upper = "r\xE9sum\xE9";
    LocaleUpperCase(locale, upper);
    EXPECT_EQ(std::string(key.begin() + 1, key.begin() + 7), upper) << locale;
    // Field 1 takes bytes 0 to 7, a null byte and 7 key bytes, so field 2 has its null byte at 8
    // and its text from 9.
    EXPECT_EQ(std::string(key.begin() + 9, key.begin() + 12), "ABC");
    EXPECT_EQ(record, before);
  }
  const TIndexKeyLayout sensitive = t.Layout({1, 2}, true, false, kEnUs);
  const TKey key = Build(sensitive, t, record);
  EXPECT_EQ(std::string(key.begin() + 9, key.begin() + 12), "abc");
}

TEST(IndexKeyBuilderTest, RecordIdHashAndTheNonUniqueSuffix) {
  Table t;
  t.Add(field_type::kInteger);
  TKey record = t.Record();
  TDataCursor::SetRecordID(record.data(), -2);
  TDigest hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7);
  TDataCursor::SetRecordHash(record.data(), hash);
  const std::int32_t v = 5;
  t.Set(record, 1, &v);

  const TIndexKeyLayout layout = t.Layout({kRecordHashFieldNumber, 1}, false);
  const TKey key = Build(layout, t, record);
  ASSERT_EQ(key.size(), 17u + 5u + 4u);
  EXPECT_EQ(key[0], 1);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), key.begin() + 1));
  std::uint8_t id[4];
  IntegerKey(-2, id);
  // The hash segment fills bytes 0 to 16 and the integer 17 to 21. The suffix follows at 22 with
  // no null byte of its own, unlike the RecordID segment of the next index, which has one.
  EXPECT_TRUE(std::equal(id, id + 4, key.begin() + 22)) << "RecordID suffix in key form";

  const TIndexKeyLayout byId = t.Layout({kRecordIdFieldNumber}, true);
  const TKey idKey = Build(byId, t, record);
  EXPECT_EQ(idKey, (TKey{1, id[0], id[1], id[2], id[3]}));

  // Through the cursor's field definitions the key is the same.
  std::vector<TCursorFieldDef> defs(1);
  defs[0].Descriptor = t.fields[0];
  TKey viaDefs(kKeyBufferSize, 0);
  BuildIndexKey(layout, std::span<const TCursorFieldDef>(defs), record, viaDefs);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), viaDefs.begin()));
}

TEST(IndexKeyBuilderTest, KeysOrderAsTheirValues) {
  // Keys built from random records sort, under the comparison, as the
  // records' (value, RecordID) pairs do: ascending and descending.
  Table t;
  t.Add(field_type::kInteger);
  t.Add(field_type::kString, 3);
  std::mt19937 rng(99);
  for (const bool descending : {false, true}) {
    TIndexKeyLayout layout = t.Layout({1, 2}, false);
    // The flag changes how keys compare and not their bytes, so it can be set once the layout is
    // made.
    layout.Segments[0].Descending = descending;
    std::multimap<std::tuple<std::int64_t, std::string, std::int32_t>, TKey> model;
    for (int i = 0; i < 300; ++i) {
      TKey record = t.Record();
      const bool isNull = rng() % 8 == 0;
      const std::int32_t v = static_cast<std::int32_t>(rng() % 7) - 3;
      if (!isNull) t.Set(record, 1, &v);
      const std::string text(1, static_cast<char>('a' + rng() % 3));
      t.SetText(record, 2, text);
      TDataCursor::SetRecordID(record.data(), static_cast<std::int32_t>(rng()));
      // NULL is below every value; descending reverses both.
      std::int64_t order = isNull ? INT64_MIN : v;
      // Negation turns the descending order into an ascending one for the model: 3 becomes -3 and
      // sorts first, while NULL takes INT64_MAX and sorts last.
      if (descending) order = isNull ? INT64_MAX : -std::int64_t{v};
      model.emplace(std::make_tuple(order, text, TDataCursor::GetRecordID(record.data())),
                    Build(layout, t, record));
    }
    std::vector<TKey> keys;
    for (auto& [k, key] : model) keys.push_back(key);
    for (std::size_t i = 1; i < keys.size(); ++i)
      EXPECT_LE(keys_test::Compare(layout, keys[i - 1], keys[i]), 0) << i;
    std::vector<TKey> sorted = keys;
    // Sorting by the comparison alone also reaches pairs that are not neighbours, and a stable
    // sort leaves an already ordered list as it is.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const TKey& a, const TKey& b) {
      return keys_test::Compare(layout, a, b) < 0;
    });
    EXPECT_EQ(sorted, keys);
  }
}

TEST(IndexKeyBuilderTest, RefusesWhatItCannotBuild) {
  Table t;
  t.Add(field_type::kInteger);
  const TKey record = t.Record();
  const TIndexKeyLayout layout = t.Layout({1}, false);
  // The key needs 9 bytes, 5 for the integer segment and 4 for the suffix, so a 4-byte buffer
  // cannot hold it.
  TKey small(4);
  EXPECT_THROW(BuildIndexKey(layout, std::span<const FieldDescriptor>(t.fields), record, small),
               std::out_of_range);
  TKey key(kKeyBufferSize);
  // Room for the null byte and one of the 4 value bytes. The field reads as NULL here, and the
  // call must throw all the same.
  const TKey shortRecord(kRecordPrefixSize + 2);
  EXPECT_THROW(
      BuildIndexKey(layout, std::span<const FieldDescriptor>(t.fields), shortRecord, key),
      std::out_of_range);
  // Record and key are full size again, so what is refused is the layout: first one naming a field
  // that the empty list lacks, then a full-text one.
  EXPECT_THROW(BuildIndexKey(layout, std::span<const FieldDescriptor>(), record, key),
               std::invalid_argument);
  EXPECT_THROW(BuildIndexKey(keys_test::FullTextLayout(), std::span<const FieldDescriptor>(t.fields),
                             record, key),
               std::invalid_argument);
}

}  // namespace
}  // namespace korvel
