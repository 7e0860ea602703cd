/*
 * Checks CompareIndexKeys, ComparesBytewise and MakeKeyLayout. Two tables of hand-picked keys, one
 * for ordinary indexes and one for full text, fix the expected sign, with each pair compared both
 * ways round. Random keys then set the comparison against a plain reference for full text and
 * against memcmp for layouts that claim byte order. The last test derives layouts from descriptors
 * and spoils one part at a time to see the matching error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "cursor/keys/index_key_layout.h"
#include "cursor/keys/tests/key_test_support.h"
#include "foundation/ordered_keys.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

using keys_test::Buffer;
using keys_test::MakeLayout;
using keys_test::PutInt;
using keys_test::PutNull;
using keys_test::PutText;
using keys_test::SegmentSpec;
using keys_test::TKey;

constexpr std::uint32_t kEnUs = 1033;
constexpr std::uint8_t kInt = field_type::kInteger;
constexpr std::uint8_t kStr = field_type::kString;

// A key of an (integer or string) first field, then an integer, then the
// suffix; "~" is NULL.
struct Side {
  std::string first;
  std::int32_t second = 0;
  std::int32_t suffix = 0;
};

struct CompareCase {
  const char* what;
  std::uint8_t type;
  bool descending;
  std::uint32_t locale;
  Side a;
  Side b;
  std::uint32_t length;  // 0: the whole key
  int expected;
};

TEST(KeyComparisonTest, Table) {
  // Lengths count key bytes from the first null byte. Length 3 on a string thus covers the null
  // byte and two characters, so abX equals abY, and length 10 on two integers of 5 bytes each ends
  // just before the suffix. Byte order puts 0xE9 (233) after f (102), where the collation files it
  // with e.
  const CompareCase cases[] = {
      {"byte-wise under locale 0", kStr, false, 0, {"\xE9"}, {"f"}, 0, 1},
      {"collation under the locale", kStr, false, kEnUs, {"\xE9"}, {"f"}, 0, -1},
      {"locale 0: upper case first", kStr, false, 0, {"abc"}, {"ABC"}, 0, 1},
      {"locale: lower case first", kStr, false, kEnUs, {"abc"}, {"ABC"}, 0, -1},
      {"locale: accents ignored", kStr, false, kEnUs, {"resume", 1}, {"r\xE9sum\xE9", 2}, 0, -1},
      {"shorter text first", kStr, false, kEnUs, {"ab"}, {"abc"}, 0, -1},
      {"descending string reverses the collation", kStr, true, kEnUs, {"\xE9"}, {"f"}, 0, 1},
      {"descending string, locale 0", kStr, true, 0, {"\xE9"}, {"f"}, 0, -1},
      {"NULL below a value", kInt, false, 0, {"~"}, {"-5"}, 0, -1},
      {"descending: NULL after the values", kInt, true, 0, {"~"}, {"-5"}, 0, 1},
      {"descending string: NULL after", kStr, true, kEnUs, {"~"}, {""}, 0, 1},
      {"ascending integers", kInt, false, 0, {"5"}, {"7"}, 0, -1},
      {"descending integers", kInt, true, 0, {"5"}, {"7"}, 0, 1},
      {"negative below positive", kInt, false, 0, {"-1"}, {"1"}, 0, -1},
      {"second field decides", kInt, true, 0, {"5", 1}, {"5", 2}, 0, -1},
      {"suffix ascending under a descending field", kInt, true, 0, {"5", 1, 9}, {"5", 1, 10}, 0,
       -1},
      {"suffix is compared only within length", kInt, false, 0, {"5", 1, 9}, {"5", 1, 10}, 10, 0},
      {"prefix length: first bytes only", kStr, false, kEnUs, {"abX"}, {"abY"}, 3, 0},
      {"prefix length under locale 0", kStr, false, 0, {"abX"}, {"abY"}, 3, 0},
      {"equal keys", kStr, false, kEnUs, {"same", 3, 4}, {"same", 3, 4}, 0, 0},
  };
  const TCollationOrder order = BuildLocaleSortOrder(kEnUs);
  for (const CompareCase& c : cases) {
    const std::uint16_t size = c.type == kInt ? 4 : 8;
    const TIndexKeyLayout layout =
        MakeLayout({{c.type, size, c.descending}, {kInt, 4, false}}, false, c.locale,
                   c.locale == 0 ? nullptr : &order);
    // Segment offsets follow from size: the first null byte is at 0, the second at size + 1, and
    // the suffix, which has no null byte, at size + 6. With an integer first field that is 0, 5
    // and 10 in a key of 14 bytes.
    auto make = [&](const Side& s) {
      TKey k = Buffer();
      if (s.first == "~") {
        PutNull(k, 0, size);
      } else if (c.type == kInt) {
        PutInt(k, 0, std::stoi(s.first));
      } else {
        PutText(k, 0, size, s.first);
      }
      PutInt(k, size + 1u, s.second);
      IntegerKey(s.suffix, k.data() + size + 6);
      return k;
    };
    const TKey a = make(c.a);
    const TKey b = make(c.b);
    const std::uint32_t length = c.length == 0 ? layout.KeyLength : c.length;
    EXPECT_EQ(CompareIndexKeys(layout, a.data(), b.data(), length), c.expected) << c.what;
    EXPECT_EQ(CompareIndexKeys(layout, b.data(), a.data(), length), -c.expected) << c.what;
  }
}

TEST(KeyComparisonTest, FullTextOrder) {
  const TCollationOrder order = BuildLocaleSortOrder(kEnUs);
  // Bytes 0 to 2 hold the flag and field number, 3 to 63 the word and 64 to 67 the RecordID. The
  // zeroed key ends the word, as strlen leaves the terminator uncopied.
  auto word = [](std::uint8_t flag, std::uint16_t field, const char* text, std::int32_t id) {
    TKey k(68, 0);
    k[0] = flag;
    WordKey(field, k.data() + 1);
    std::memcpy(k.data() + 3, text, std::strlen(text));
    IntegerKey(id, k.data() + 64);
    return k;
  };
  struct Case {
    std::uint32_t locale;
    TKey a;
    TKey b;
    int expected;
  };
  // Several pairs set two parts against each other so that the earlier one must win. Field 300 is
  // 0x012C, and its leading byte 1 beats the 0 of field 2 although the word A sorts before B.
  // RecordID -1 must come before 7, which holds for the bytes of IntegerKey but not for a plain
  // two's complement copy.
  const Case cases[] = {
      {kEnUs, word(0, 1, "ZZZ", 1), word(0, 2, "AAA", 1), -1},   // field number first
      {kEnUs, word(0, 300, "A", 1), word(0, 2, "B", 1), 1},      // most significant byte first
      {kEnUs, word(0, 1, "\xC9" "COLE", 1), word(0, 1, "FOO", 1), -1},  // by the collation
      {0, word(0, 1, "\xC9" "COLE", 1), word(0, 1, "FOO", 1), 1},       // byte-wise
      {kEnUs, word(0, 1, "GRE", 1), word(0, 1, "GREEN", 1), -1},
      {kEnUs, word(0, 1, "GREEN", 5), word(0, 1, "GREEN", 7), -1},  // then the RecordID
      {kEnUs, word(0, 1, "GREEN", -1), word(0, 1, "GREEN", 7), -1},
      {kEnUs, word(1, 1, "A", 1), word(0, 1, "B", 1), 1},  // the flag byte leads
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TIndexKeyLayout layout =
        keys_test::FullTextLayout(c.locale, c.locale == 0 ? nullptr : &order);
    EXPECT_EQ(CompareIndexKeys(layout, c.a.data(), c.b.data(), 68), c.expected) << i;
    EXPECT_EQ(CompareIndexKeys(layout, c.b.data(), c.a.data(), 68), -c.expected) << i;
  }
}

// Without a locale: the head and the RecordID byte by byte, the word read
// up to its first zero only (bytes after it, as a damaged page may hold,
// count for nothing), at every compared length; against a plain reference.
TEST(KeyComparisonTest, FullTextWithoutLocaleMatchesAReference) {
  const TIndexKeyLayout layout = keys_test::FullTextLayout(0, nullptr);
  auto reference = [](const TKey& a, const TKey& b, std::uint32_t length) {
    const std::uint32_t head = std::min<std::uint32_t>(length, 3);
    if (int r = std::memcmp(a.data(), b.data(), head); r != 0) return r < 0 ? -1 : 1;
    if (length <= 3) return 0;
    const std::uint32_t n = std::min<std::uint32_t>(length - 3, 61);
    auto word = [n](const TKey& k) {
      const auto* p = reinterpret_cast<const char*>(k.data() + 3);
      return std::string(p, strnlen(p, n));
    };
    const std::string wa = word(a);
    const std::string wb = word(b);
    if (wa != wb) {
      // Unsigned bytes, a prefix first.
      const int r = std::memcmp(wa.data(), wb.data(), std::min(wa.size(), wb.size()));
      if (r != 0) return r < 0 ? -1 : 1;
      return wa.size() < wb.size() ? -1 : 1;
    }
    if (length <= 64) return 0;
    const int r = std::memcmp(a.data() + 64, b.data() + 64, length - 64);
    return (r > 0) - (r < 0);
  };
  std::mt19937 random(36);
  auto key = [&] {
    TKey k(68, 0);
    k[0] = static_cast<std::uint8_t>(random() % 2);
    k[1] = 0;
    k[2] = static_cast<std::uint8_t>(1 + random() % 2);
    // Words of 0 to 12 bytes, some high bytes, from a small alphabet so
    // that long common runs come about.
    const std::size_t size = random() % 13;
    for (std::size_t i = 0; i < size; ++i)
      k[3 + i] = static_cast<std::uint8_t>(random() % 5 == 0 ? 0xC9 : 'A' + random() % 2);
    if (random() % 4 == 0) {
      // Garbage after the terminator.
      const std::size_t at = 3 + size + 1 + random() % (60 - size);
      // The terminator sits at 3 + size, and at runs from one past it to 63, the word's last byte.
      // With 12 characters that is 16 to 63, so neither the terminator nor the RecordID is
      // overwritten.
      k[at] = static_cast<std::uint8_t>(1 + random() % 255);
    }
    for (std::size_t i = 64; i < 68; ++i) k[i] = static_cast<std::uint8_t>(random() % 3);
    return k;
  };
  for (int i = 0; i < 20000; ++i) {
    const TKey a = key();
    TKey b = random() % 3 == 0 ? a : key();
    // Independent keys would mostly part within the first bytes. Copying 3 to 64 bytes of a gives
    // pairs that share the head and some or all of the word, up to those that differ in the
    // RecordID alone.
    if (random() % 3 == 0 && b != a) std::memcpy(b.data(), a.data(), 3 + random() % 62);
    // The lengths stop at or inside each part: 2 within the field number, 3 after the head, 10 in
    // the word, 64 after it, 67 in the RecordID and 68 at the end.
    for (const std::uint32_t length : {68u, 64u, 67u, 10u, 3u, 2u}) {
      ASSERT_EQ(CompareIndexKeys(layout, a.data(), b.data(), length), reference(a, b, length))
          << i << " length " << length;
    }
  }
}

// A layout said to compare byte-wise orders every pair of keys as memcmp
// over the key length; the others are those where the bytes would lie.
TEST(KeyComparisonTest, ByteWiseLayoutsOrderAsTheirBytes) {
  const TCollationOrder order = BuildLocaleSortOrder(kEnUs);
  struct Case {
    const char* what;
    TIndexKeyLayout layout;
    bool bytewise;
  };
  // A locale matters to string fields alone, so integers stay in byte order under one, whereas a
  // descending field breaks it. Full text is out because its word ends at the first zero, while
  // memcmp would count the bytes behind it.
  const Case cases[] = {
      {"integers, unique", MakeLayout({{kInt, 4}, {kInt, 4}}), true},
      {"string under locale 0, suffix", MakeLayout({{kStr, 8}, {kInt, 4}}, false), true},
      {"integer under a locale", MakeLayout({{kInt, 4}}, false, kEnUs, &order), true},
      {"string under a locale", MakeLayout({{kInt, 4}, {kStr, 8}}, false, kEnUs, &order), false},
      {"descending integer", MakeLayout({{kInt, 4}, {kInt, 4, true}}, false), false},
      {"full text", keys_test::FullTextLayout(), false},
  };
  std::mt19937 random(36);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ComparesBytewise(c.layout), c.bytewise);
    if (!c.bytewise) continue;
    // Keys from few byte values, so that equal prefixes are common.
    for (int round = 0; round < 2000; ++round) {
      TKey a(c.layout.KeyLength);
      TKey b(c.layout.KeyLength);
      for (std::size_t k = 0; k < a.size(); ++k) {
        // 0x7F and 0x80 are neighbours as unsigned bytes but far apart as signed ones, so a signed
        // comparison would show. The cast undoes the sign that char may have.
        a[k] = static_cast<std::uint8_t>("\x00\x01\x7F\x80\xFF"[random() % 5]);
        b[k] = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : a[k];
      }
      const int bytes = std::memcmp(a.data(), b.data(), a.size());
      const int keys = CompareIndexKeys(c.layout, a.data(), b.data(), c.layout.KeyLength);
      ASSERT_EQ((bytes > 0) - (bytes < 0), keys) << "round " << round;
    }
  }
}

TEST(KeyComparisonTest, LayoutsFromDescriptors) {
  std::vector<FieldDescriptor> fields(2);
  fields[0].Number = 1;
  fields[0].DataType = field_type::kString;
  fields[0].DeclaredSize = 10;
  fields[0].StoredSize = 11;
  fields[1].Number = 2;
  fields[1].DataType = field_type::kBcd;
  fields[1].StoredSize = 34;
  IndexDescriptor index;
  index.KeyFieldCount = 3;
  index.FieldNumbers[0] = 1;
  index.FieldNumbers[1] = 2;
  index.FieldNumbers[2] = kRecordIdFieldNumber;
  index.FieldDescending[1] = 1;
  index.Unique = false;
  // String 1 + 11, BCD 1 + 8, RecordID 1 + 4 and the suffix of 4 make 30. Without the suffix that
  // leaves 26 for FieldBytes, and the RecordID segment starts at 12 + 9 = 21.
  index.KeySize = 12 + 9 + 5 + 4;
  TIndexKeyLayout layout;
  ASSERT_EQ(MakeKeyLayout(2, index, fields, 0, nullptr, layout), 0);
  layout.CheckInvariants();
  ASSERT_EQ(layout.Segments.size(), 3u);
  EXPECT_TRUE(layout.Segments[0].IsString);
  EXPECT_EQ(layout.Segments[1].KeySize, 8) << "BCD keys as currency";
  EXPECT_TRUE(layout.Segments[1].Descending);
  EXPECT_EQ(layout.Segments[2].Offset, 21);
  EXPECT_EQ(layout.FieldBytes(), 26);

  index.KeySize = 29;
  EXPECT_EQ(MakeKeyLayout(2, index, fields, 0, nullptr, layout), KORVEL_INVALIDKEY);
  // Each part is put right before the next is spoiled, so one cause explains each error. Field 3
  // is not among the two descriptors.
  index.KeySize = 30;
  index.FieldNumbers[1] = 3;
  EXPECT_EQ(MakeKeyLayout(2, index, fields, 0, nullptr, layout), KORVEL_INVALIDIDXDESC);
  index.FieldNumbers[1] = 2;
  TCollationOrder bad{};
  // An order whose entries are all 0 is no permutation of the characters and is refused.
  EXPECT_EQ(MakeKeyLayout(2, index, fields, kEnUs, &bad, layout), KORVEL_INVALIDKEY);

  TIndexKeyLayout text;
  // An empty index descriptor will do, since the slot selects the fixed full-text form of 1 + 2 +
  // 61 + 4 = 68 bytes.
  ASSERT_EQ(MakeKeyLayout(kFullTextSlot, IndexDescriptor{}, fields, 0, nullptr, text), 0);
  EXPECT_TRUE(text.FullText);
  EXPECT_EQ(text.KeyLength, 68);
  text.CheckInvariants();
  text.KeyLength = 67;
  EXPECT_THROW(text.CheckInvariants(), std::logic_error);
}

}  // namespace
}  // namespace korvel
