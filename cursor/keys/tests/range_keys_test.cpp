/*
 * Checks how TRangeKeys turns a condition on an index field or a full-text word into a low and a
 * high key. The tests go from the parts to the whole: collation steps, fills with lowest and
 * highest bytes, steps with carry, then BuildRangeKey itself. A build test puts the condition's
 * value into the low buffer, lets the call rewrite both buffers, and checks the bytes or asks
 * Admits which keys lie between them. A hand-written table and a random comparison with a plain
 * filter cover operators, directions, nulls and prefixes together.
 */
#include "cursor/keys/range_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/keys/tests/key_test_support.h"
#include "foundation/locale_collation.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

using keys_test::Buffer;
using keys_test::Compare;
using keys_test::MakeLayout;
using keys_test::PutInt;
using keys_test::PutNull;
using keys_test::PutText;
using keys_test::SegmentSpec;
using keys_test::TKey;

constexpr std::uint32_t kEnUs = 1033;
constexpr std::uint8_t kInt = field_type::kInteger;
constexpr std::uint8_t kStr = field_type::kString;

// Built on first use and kept for the whole run. Layouts hold a pointer to this table, so it has
// to be one lasting object and not a temporary.
const TCollationOrder& EnUsOrder() {
  static const TCollationOrder order = BuildLocaleSortOrder(kEnUs);
  return order;
}

// Both ends belong to the range. With low above high no key can pass both tests, which is how an
// empty range shows itself here.
bool Admits(const TIndexKeyLayout& layout, const TKey& low, const TKey& high, const TKey& key) {
  return Compare(layout, key, low) >= 0 && Compare(layout, key, high) <= 0;
}

// ---------------------------------------------------------------------------
// Collation helpers

TEST(RangeKeysCollationTest, LocaleZeroIsTheByteOrder) {
  // No locale and no sort order are passed, so rank, entry and character are expected to be the
  // same number.
  const TIndexKeyLayout layout = MakeLayout({{kStr, 10}});
  const TRangeKeys keys(layout);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(keys.CollationRank(static_cast<std::uint8_t>(c)), c);
    EXPECT_EQ(keys.CollationEntry(static_cast<std::uint8_t>(c)), c);
  }
  EXPECT_EQ(keys.NextCollationChar('a'), 'b');
  EXPECT_EQ(keys.PreviousCollationChar('a'), '`');
  EXPECT_EQ(keys.NextCollationChar(255), 255);  // the walk stops at the end
  EXPECT_EQ(keys.PreviousCollationChar(0), 0);
  EXPECT_TRUE(keys.IsLowestCollationChar(0));
  EXPECT_FALSE(keys.IsLowestCollationChar(1));
  EXPECT_TRUE(keys.IsHighestCollationChar(255));
  EXPECT_FALSE(keys.IsHighestCollationChar(254));
}

TEST(RangeKeysCollationTest, LocaleStepsSkipCharactersThatCompareEqual) {
  const TIndexKeyLayout layout = MakeLayout({{kStr, 10}}, true, kEnUs, &EnUsOrder());
  const TRangeKeys keys(layout);
  keys.CheckInvariants();
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(keys.CollationRank(EnUsOrder()[i]), i) << "rank is the inverse of the order";
  // Every character: the next one compares different, everything ranked
  // between compares equal to it; the same downwards.
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<std::uint8_t>(i);
    if (!keys.IsHighestCollationChar(c)) {
      const std::uint8_t next = keys.NextCollationChar(c);
      EXPECT_NE(CompareLocaleChars(kEnUs, next, c), 0) << i;
      // Walks the ranks strictly between the character and its successor. If the step had jumped
      // over a character that compares different, that character would turn up here.
      for (int r = keys.CollationRank(c) + 1; r < keys.CollationRank(next); ++r)
        EXPECT_EQ(CompareLocaleChars(kEnUs, EnUsOrder()[r], c), 0) << i;
    }
    if (!keys.IsLowestCollationChar(c)) {
      const std::uint8_t previous = keys.PreviousCollationChar(c);
      EXPECT_NE(CompareLocaleChars(kEnUs, previous, c), 0) << i;
      EXPECT_LT(keys.CollationRank(previous), keys.CollationRank(c));
    }
  }
  // 'e' and 'e' acute compare equal (accents ignored): one step passes both.
  ASSERT_EQ(CompareLocaleChars(kEnUs, 'e', 0xE9), 0);
  // Which of the two ranks first is left to the collation, so the test asks for it. Stepping up
  // from the lower one and down from the higher one makes each step cross the other character.
  const std::uint8_t first = keys.CollationRank('e') < keys.CollationRank(0xE9) ? 'e' : 0xE9;
  const std::uint8_t next = keys.NextCollationChar(first);
  EXPECT_NE(next, 'e');
  EXPECT_NE(next, 0xE9);
  // Differing from both is not enough: the step must also land above the higher rank of the pair,
  // or it would have moved the wrong way.
  EXPECT_GT(keys.CollationRank(next), std::max(keys.CollationRank('e'), keys.CollationRank(0xE9)));
  const std::uint8_t last = first == 'e' ? 0xE9 : 'e';
  const std::uint8_t previous = keys.PreviousCollationChar(last);
  EXPECT_LT(keys.CollationRank(previous),
            std::min(keys.CollationRank('e'), keys.CollationRank(0xE9)));
  EXPECT_TRUE(keys.IsHighestCollationChar(EnUsOrder()[255]));
  EXPECT_TRUE(keys.IsLowestCollationChar(EnUsOrder()[0]));
}

TEST(RangeKeysCollationTest, SortOrderMustBeAPermutation) {
  TCollationOrder bad{};
  for (int i = 0; i < 256; ++i) bad[i] = static_cast<std::uint8_t>(i);
  // Now 8 occurs twice and 7 not at all, so the table has no inverse and ranks cannot be derived
  // from it. The constructor has to refuse it.
  bad[7] = 8;
  const TIndexKeyLayout layout = MakeLayout({{kStr, 10}}, true, kEnUs, &bad);
  EXPECT_THROW(TRangeKeys{layout}, std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Fills

TEST(RangeKeysFillTest, LowestAndHighestFollowIndexOrder) {
  // string(5) ascending, integer descending, non-unique: 6 + 5 + 4 bytes.
  const TIndexKeyLayout layout = MakeLayout({{kStr, 5}, {kInt, 4, true}}, false);
  const TRangeKeys keys(layout);
  keys.CheckInvariants();
  TKey key = Buffer();
  // The lowest key has a null in the ascending string (null byte 0), but a non-null in the
  // descending integer (null byte 1, value bytes 255), because a descending field sorts its null
  // last. The suffix ascends in either case, hence four zeros.
  keys.FillLowestKey(key);
  EXPECT_EQ(TKey(key.begin(), key.begin() + 15),
            (TKey{0, 0, 0, 0, 0, 0, 1, 255, 255, 255, 255, 0, 0, 0, 0}));
  EXPECT_EQ(key[15], 0xAB) << "bytes past the key stay";
  // The mirror image: the string is non-null with 255 bytes, the descending integer becomes null
  // with zero bytes, and the suffix is 255.
  keys.FillHighestKey(key);
  EXPECT_EQ(TKey(key.begin(), key.begin() + 15),
            (TKey{1, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255}));

  // From position 3: the first two value bytes stay, the rest widen.
  key = Buffer();
  PutText(key, 0, 5, "abcd");
  PutInt(key, 6, 7);
  // Positions count from the null byte at 0, so 3 is the third character. 'c' and 'd' are
  // overwritten with zeros, and the integer 7 at offset 6 gives way to its lowest form.
  keys.FillLowFrom(key, 3);
  EXPECT_EQ(TKey(key.begin(), key.begin() + 15),
            (TKey{1, 'a', 'b', 0, 0, 0, 1, 255, 255, 255, 255, 0, 0, 0, 0}));
  // Position 6 is the null byte of the second field. The first field is finished there, so the
  // zeros the low fill left in bytes 3 to 5 remain, and only the integer and the suffix move to
  // their highest form.
  keys.FillHighFrom(key, 6);
  EXPECT_EQ(TKey(key.begin(), key.begin() + 15),
            (TKey{1, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255}));

  // Under a locale strings widen to the collation's first and last entry.
  const TIndexKeyLayout localeLayout = MakeLayout({{kStr, 5}}, true, kEnUs, &EnUsOrder());
  const TRangeKeys localeKeys(localeLayout);
  localeKeys.FillHighestKey(key);
  EXPECT_EQ(TKey(key.begin(), key.begin() + 6),
            (TKey{1, EnUsOrder()[255], EnUsOrder()[255], EnUsOrder()[255], EnUsOrder()[255],
                  EnUsOrder()[255]}));

  // The key needs 15 bytes and this buffer has 10, so the fill must throw and not write past its
  // end.
  TKey small(10);
  EXPECT_THROW(keys.FillLowestKey(small), std::out_of_range);
}

TEST(RangeKeysFillTest, FullTextFillsTheWordAndTheRecordId) {
  const TIndexKeyLayout layout = keys_test::FullTextLayout(kEnUs, &EnUsOrder());
  const TRangeKeys keys(layout);
  keys.CheckInvariants();
  TKey key = Buffer();
  keys.FillLowestKey(key);
  // The 68 bytes are a flag at 0, the field number at 1 and 2, the word at 3 to 63 and the
  // RecordID at 64 to 67. Only the word follows the collation; the other parts are plain bytes, so
  // they go to 0 here and to 255 in the highest key.
  TKey expected(68, 0);
  std::fill(expected.begin() + 3, expected.begin() + 64, EnUsOrder()[0]);
  EXPECT_EQ(TKey(key.begin(), key.begin() + 68), expected);
  keys.FillHighestKey(key);
  expected.assign(68, 255);
  std::fill(expected.begin() + 3, expected.begin() + 64, EnUsOrder()[255]);
  EXPECT_EQ(TKey(key.begin(), key.begin() + 68), expected);

  // Position 0 keeps the flag and the field number, position 62 and beyond
  // the whole word; the RecordID is always widened.
  key.assign(kKeyBufferSize, 7);
  keys.FillLowFrom(key, 0);
  EXPECT_EQ(key[2], 7);
  EXPECT_EQ(key[3], EnUsOrder()[0]);
  EXPECT_EQ(key[67], 0);
  key.assign(kKeyBufferSize, 7);
  // Byte 63 is the last one of the word and must survive, while byte 64 starts the RecordID and is
  // still raised to 255.
  keys.FillHighFrom(key, 63);
  EXPECT_EQ(key[63], 7);
  EXPECT_EQ(key[64], 255);
}

// ---------------------------------------------------------------------------
// Stepping

TEST(RangeKeysStepTest, IncrementAndDecrementCarryInIndexOrder) {
  const TIndexKeyLayout layout = MakeLayout({{kInt, 4}, {kInt, 4, true}});
  const TRangeKeys keys(layout);
  TKey key = Buffer();
  // The first field is 0x10FFFFFF in key bytes. Adding one at byte 4 rolls three 0xFF bytes to 0
  // and carries into byte 1, giving 0x11000000; the decrement has to undo exactly that.
  key[0] = 1;
  key[1] = 0x10;
  key[2] = 0xFF;
  key[3] = 0xFF;
  key[4] = 0xFF;
  ASSERT_TRUE(keys.IncrementKey(key, 4, layout.KeyLength));
  EXPECT_EQ(TKey(key.begin(), key.begin() + 5), (TKey{1, 0x11, 0, 0, 0}));
  ASSERT_TRUE(keys.DecrementKey(key, 4, layout.KeyLength));
  EXPECT_EQ(TKey(key.begin(), key.begin() + 5), (TKey{1, 0x10, 0xFF, 0xFF, 0xFF}));
  // A descending field steps its bytes the other way.
  key[5] = 1;
  // In a descending field the next key in index order has the smaller bytes. Going up from
  // 0x20000000 therefore borrows through three zero bytes and ends at 0x1FFFFFFF.
  key[6] = 0x20;
  key[7] = key[8] = key[9] = 0;
  ASSERT_TRUE(keys.IncrementKey(key, 9, layout.KeyLength));
  EXPECT_EQ(TKey(key.begin() + 5, key.begin() + 10), (TKey{1, 0x1F, 0xFF, 0xFF, 0xFF}));
  // Beyond the top: no next key, everything at its highest.
  TKey top = Buffer();
  PutInt(top, 0, INT_MAX);
  // The largest integer has all key bytes at 255, so the carry finds no room. The call returns
  // false and leaves the highest key: the first field at its top, the descending second field as a
  // null with zeros.
  EXPECT_FALSE(keys.IncrementKey(top, 4, layout.KeyLength));
  EXPECT_EQ(TKey(top.begin(), top.begin() + 10), (TKey{1, 255, 255, 255, 255, 0, 0, 0, 0, 0}));
  TKey bottom = Buffer();
  PutInt(bottom, 0, INT_MIN);
  // A length of 5 limits the step to the first field. From INT_MIN the borrow runs out of value
  // bytes, so the result is false and the bytes end as the lowest pattern, with the null byte at 0
  // as well.
  EXPECT_FALSE(keys.DecrementKey(bottom, 4, 5));
  EXPECT_EQ(TKey(bottom.begin(), bottom.begin() + 5), (TKey{0, 0, 0, 0, 0}));
  // The key is 10 bytes long, so 9 is the last position that can be stepped.
  EXPECT_THROW((void)keys.IncrementKey(key, 10, layout.KeyLength), std::out_of_range);
}

TEST(RangeKeysStepTest, NextKeyStopsAtTheTopOfTheCollation) {
  // Every character already the collation's last: under the locale there is
  // no next key, and the step reports it instead of stepping for ever.
  const TIndexKeyLayout layout = MakeLayout({{kStr, 20}}, true, kEnUs, &EnUsOrder());
  const TRangeKeys keys(layout);
  TKey value = Buffer();
  // A segment of 20 bytes takes 19 characters and a closing zero, so this text fills the field
  // with the top character.
  PutText(value, 0, 20, std::string(19, static_cast<char>(EnUsOrder()[255])));
  TKey key = Buffer();
  EXPECT_FALSE(keys.NextKeyAbove(key, value, 20, true));
  TKey low = Buffer();
  // An empty text is not a null: its null byte is 1 and the characters are zero. Even so, no text
  // lies below it, and the downward step must say so.
  PutText(low, 0, 20, "");
  EXPECT_FALSE(keys.NextKeyBelow(key, low, 20, true));
  // Just below the top there is a next key, and it is above the value.
  PutText(value, 0, 20, "ab" + std::string(17, static_cast<char>(EnUsOrder()[255])));
  ASSERT_TRUE(keys.NextKeyAbove(key, value, 20, true));
  EXPECT_GT(Compare(layout, key, value), 0);
  // A short text steps where it ends.
  PutText(value, 0, 20, "abc");
  ASSERT_TRUE(keys.NextKeyAbove(key, value, 20, true));
  EXPECT_GT(Compare(layout, key, value), 0);
  TKey abcd = Buffer();
  // "abca" extends "abc", so the next key may not lie beyond it. A larger step would still sort
  // above the value, but a range built from it would lose texts such as this one.
  PutText(abcd, 0, 20, "abca");
  EXPECT_LE(Compare(layout, key, abcd), 0);
}

// ---------------------------------------------------------------------------
// BuildRangeKey: the cases named for it

TEST(RangeKeysBuildTest, PrefixOfThreeCharactersWidensTheRest) {
  // The prefix is kept the same way in both runs; only the widening bytes change, from 0 and 255
  // to the first and last entry of the collation.
  for (const std::uint32_t locale : {0u, kEnUs}) {
    const TCollationOrder* order = locale == 0 ? nullptr : &EnUsOrder();
    const TIndexKeyLayout layout = MakeLayout({{kStr, 20}}, true, locale, order);
    const TRangeKeys keys(layout);
    TKey low = Buffer();
    TKey high = Buffer();
    PutText(low, 0, 20, "abcdef");
    // The high buffer comes before the low one in the argument list. Low carries the value in and
    // both carry the result out, so high may hold filler beforehand. The last two numbers are the
    // prefix length, where 0 means the whole field, and the field's key size.
    ASSERT_TRUE(keys.BuildRangeKey(TRangeOperator::Equal, kStr, false, false, high, low, 3, 20));
    TKey expectLow{1, 'a', 'b', 'c'};
    TKey expectHigh = expectLow;
    // One null byte and three characters are kept and the remaining 17 bytes are widened. "def"
    // must vanish from low, or "abca" would fall outside the range.
    expectLow.resize(21, keys.CollationEntry(0));
    expectHigh.resize(21, keys.CollationEntry(255));
    EXPECT_EQ(TKey(low.begin(), low.begin() + 21), expectLow) << locale;
    EXPECT_EQ(TKey(high.begin(), high.begin() + 21), expectHigh) << locale;
  }
}

TEST(RangeKeysBuildTest, GreaterThanTheHighestIntegerIsEmpty) {
  const TIndexKeyLayout layout = MakeLayout({{kInt, 4}});
  const TRangeKeys keys(layout);
  TKey low = Buffer();
  TKey high = Buffer();
  PutInt(low, 0, INT_MAX);
  // Nothing lies above INT_MAX. The call must return false and also leave low above high, so that
  // a caller who only compares keys finds nothing either.
  EXPECT_FALSE(keys.BuildRangeKey(TRangeOperator::Greater, kInt, false, false, high, low, 0, 4));
  EXPECT_GT(Compare(layout, low, high), 0);
  TKey max = Buffer();
  PutInt(max, 0, INT_MAX);
  EXPECT_FALSE(Admits(layout, low, high, max));
}

TEST(RangeKeysBuildTest, DescendingGreaterThanTenCoversTheKeysBeforeIt) {
  const TIndexKeyLayout layout = MakeLayout({{kInt, 4, true}});
  const TRangeKeys keys(layout);
  TKey low = Buffer();
  TKey high = Buffer();
  PutInt(low, 0, 10);
  // On a descending field, values above 10 stand before it. The range therefore runs from the
  // highest non-null value up to 11, and the stepped value ends up in high instead of low. Nulls
  // sort last in this field and stay out.
  ASSERT_TRUE(keys.BuildRangeKey(TRangeOperator::Greater, kInt, false, false, high, low, 0, 4));
  TKey expectLow{1, 255, 255, 255, 255};
  TKey expectHigh = Buffer();
  PutInt(expectHigh, 0, 11);
  EXPECT_EQ(TKey(low.begin(), low.begin() + 5), expectLow);
  EXPECT_EQ(TKey(high.begin(), high.begin() + 5), TKey(expectHigh.begin(), expectHigh.begin() + 5));
  TKey eleven = Buffer();
  PutInt(eleven, 0, 11);
  TKey ten = Buffer();
  PutInt(ten, 0, 10);
  EXPECT_LT(Compare(layout, eleven, ten), 0) << "11 sorts before 10";
}

TEST(RangeKeysBuildTest, EqualCharactersUnderTheLocaleAreSkippedTogether) {
  const TIndexKeyLayout layout = MakeLayout({{kStr, 8}}, true, kEnUs, &EnUsOrder());
  const TRangeKeys keys(layout);
  // Starting from the lower-ranked of the two is the harder case: a step by a single rank could
  // stop at the other one, which compares equal and must be excluded as well.
  const char first =
      static_cast<char>(keys.CollationRank('e') < keys.CollationRank(0xE9) ? 'e' : 0xE9);
  const char other = first == 'e' ? static_cast<char>(0xE9) : 'e';
  TKey low = Buffer();
  TKey high = Buffer();
  PutText(low, 0, 8, std::string("a") + first);
  // A prefix of 2 makes the condition "first two characters greater than this pair". Byte 0 is the
  // null byte and byte 1 the 'a', so low[2] is the character that had to step.
  ASSERT_TRUE(keys.BuildRangeKey(TRangeOperator::Greater, kStr, false, false, high, low, 2, 8));
  EXPECT_NE(low[2], 'e');
  EXPECT_NE(low[2], 0xE9);
  // Only the two-character keys are checked: under a collation with a case
  // level the keys whose first two characters pass are not contiguous in
  // index order ("ae" < "aE" < "aez" < "aEz"), so no key pair holds exactly
  // them.
  for (const std::string& text : {std::string("a") + first, std::string("a") + other}) {
    TKey k = Buffer();
    PutText(k, 0, 8, text);
    EXPECT_FALSE(Admits(layout, low, high, k)) << text;
  }
  TKey three = Buffer();
  // The variable's name aside, this key holds the two characters "af", which lie past both forms
  // of 'e' and must be admitted.
  PutText(three, 0, 8, "af");
  EXPECT_TRUE(Admits(layout, low, high, three));
}

TEST(RangeKeysBuildTest, GreaterThanAWholeStringStepsInCollationOrder) {
  // The whole value is kept, its last character stepped under the locale:
  // the value itself stays out, longer texts that start with it and later
  // texts come in.
  const TIndexKeyLayout layout = MakeLayout({{kStr, 8}}, true, kEnUs, &EnUsOrder());
  const TRangeKeys keys(layout);
  TKey low = Buffer();
  TKey high = Buffer();
  PutText(low, 0, 8, "az");
  ASSERT_TRUE(keys.BuildRangeKey(TRangeOperator::Greater, kStr, false, false, high, low, 0, 8));
  // The samples bracket the value closely: "a" and "ay" sort before it, "aza" is a longer text
  // right behind it, and "b" and "zz" start later.
  for (const auto& [text, admitted] : {std::pair<const char*, bool>{"az", false},
                                       {"ay", false},
                                       {"a", false},
                                       {"aza", true},
                                       {"b", true},
                                       {"zz", true}}) {
    TKey k = Buffer();
    PutText(k, 0, 8, text);
    EXPECT_EQ(Admits(layout, low, high, k), admitted) << text;
  }
}

TEST(RangeKeysBuildTest, FullTextLowKeyOfAWordPrefix) {
  const TIndexKeyLayout layout = keys_test::FullTextLayout(kEnUs, &EnUsOrder());
  const TRangeKeys keys(layout);
  TKey low = Buffer();
  TKey high = Buffer();
  std::fill(low.begin(), low.begin() + 68, 0);
  low[0] = 0;
  // Writes the field number 3 as the bytes 0 and 3 at positions 1 and 2, the high byte first. Keys
  // of one field therefore stand together in the index, ahead of the next field's.
  WordKey(3, low.data() + 1);
  std::memcpy(low.data() + 3, "GRE", 3);
  // For a full-text key the prefix length counts letters of the word, not the three bytes before
  // it, and the key size is the word's 61 bytes.
  ASSERT_TRUE(keys.BuildRangeKey(TRangeOperator::Equal, kStr, false, false, high, low, 3, 61));
  TKey expectLow{0, 0, 3, 'G', 'R', 'E'};
  TKey expectHigh = expectLow;
  // Two resizes are needed because the word and the RecordID widen differently: up to byte 64 with
  // the collation's first entry, then up to 68 with zeros. The high key follows the same split
  // with the last entry and 255.
  expectLow.resize(64, EnUsOrder()[0]);
  expectLow.resize(68, 0);
  expectHigh.resize(64, EnUsOrder()[255]);
  expectHigh.resize(68, 255);
  EXPECT_EQ(TKey(low.begin(), low.begin() + 68), expectLow);
  EXPECT_EQ(TKey(high.begin(), high.begin() + 68), expectHigh);
  // Words of that field starting with GRE lie between, others not.
  auto word = [&](std::uint16_t field, const char* text, std::int32_t id) {
    TKey k(68, 0);
    WordKey(field, k.data() + 1);
    std::memcpy(k.data() + 3, text, std::strlen(text));
    IntegerKey(id, k.data() + 64);
    return k;
  };
  EXPECT_TRUE(Admits(layout, low, high, word(3, "GRE", 1)));
  EXPECT_TRUE(Admits(layout, low, high, word(3, "GREEN", 5)));
  EXPECT_FALSE(Admits(layout, low, high, word(3, "GRD", 5)));
  EXPECT_FALSE(Admits(layout, low, high, word(3, "GRF", 5)));
  // The word matches the prefix, but field 4 sorts behind every key of field 3 that high allows.
  EXPECT_FALSE(Admits(layout, low, high, word(4, "GREEN", 5)));
  // Greater than the word prefix steps its last letter.
  low.assign(kKeyBufferSize, 0);
  WordKey(3, low.data() + 1);
  std::memcpy(low.data() + 3, "GRE", 3);
  ASSERT_TRUE(keys.BuildRangeKey(TRangeOperator::Greater, kStr, false, false, high, low, 3, 61));
  // With Greater on the prefix GRE, a longer word such as GREEN still counts as equal and stays
  // out. GRF is the first of these samples past it, and words of later fields follow, since high
  // is not tied to field 3.
  EXPECT_FALSE(Admits(layout, low, high, word(3, "GREEN", 5)));
  EXPECT_TRUE(Admits(layout, low, high, word(3, "GRF", 5)));
  EXPECT_TRUE(Admits(layout, low, high, word(4, "A", 5)));
  // Above the field's last possible word the step carries into the field
  // number: the next field's words follow.
  low.assign(kKeyBufferSize, 0);
  WordKey(3, low.data() + 1);
  // All 61 letters are at the top of the collation, so the step finds nothing to raise inside the
  // word.
  std::fill(low.begin() + 3, low.begin() + 64, EnUsOrder()[255]);
  ASSERT_TRUE(keys.BuildRangeKey(TRangeOperator::Greater, kStr, false, false, high, low, 0, 61));
  // Byte 2 is the low byte of the field number, so the carry has turned field 3 into field 4.
  EXPECT_EQ(low[2], 4);
  EXPECT_FALSE(Admits(layout, low, high, word(3, "ZZZZ", 5)));
  EXPECT_TRUE(Admits(layout, low, high, word(4, "A", 5)));
  // Below the first word of field 0 there is nothing.
  low.assign(kKeyBufferSize, 0);
  // Flag, field number and word are all zero here, so the downward step has nothing left to borrow
  // from.
  EXPECT_FALSE(keys.BuildRangeKey(TRangeOperator::Less, kStr, false, false, high, low, 0, 61));
  EXPECT_GT(keys_test::Compare(layout, low, high), 0);
}

TEST(RangeKeysBuildTest, ReadyPairExchangesOnADescendingField) {
  // With ReadyPair the caller supplies both ends in value order, 1 in low and 2 in high. An
  // ascending field keeps them; a descending one sorts 2 before 1, so the two must change places
  // or the range would be empty.
  for (const bool descending : {false, true}) {
    const TIndexKeyLayout layout = MakeLayout({{kInt, 4, descending}});
    const TRangeKeys keys(layout);
    TKey low = Buffer();
    TKey high = Buffer();
    PutInt(low, 0, 1);
    PutInt(high, 0, 2);
    const TKey one = low;
    const TKey two = high;
    ASSERT_TRUE(keys.BuildRangeKey(TRangeOperator::ReadyPair, kInt, false, false, high, low, 0, 4));
    // Whole buffers are compared, so the filler behind the five key bytes must also come through
    // unchanged.
    EXPECT_EQ(low, descending ? two : one);
    EXPECT_EQ(high, descending ? one : two);
  }
}

TEST(RangeKeysBuildTest, RefusesWhatItCannotBuild) {
  const TIndexKeyLayout layout = MakeLayout({{kInt, 4}});
  const TRangeKeys keys(layout);
  TKey low = Buffer();
  TKey high = Buffer();
  // Three bytes cannot hold the null byte and four value bytes. It is tried once as the high
  // buffer and once as the low one, since each needs its own length check.
  TKey small(3);
  EXPECT_THROW(
      (void)keys.BuildRangeKey(TRangeOperator::Equal, kInt, false, false, small, low, 0, 4),
      std::out_of_range);
  EXPECT_THROW(
      (void)keys.BuildRangeKey(TRangeOperator::Equal, kInt, false, false, high, small, 0, 4),
      std::out_of_range);
  // The stated key size of 8 contradicts the 4 bytes of the layout's first field.
  EXPECT_THROW((void)keys.BuildRangeKey(TRangeOperator::Equal, kInt, false, false, high, low, 0, 8),
               std::invalid_argument);
  EXPECT_THROW(
      (void)keys.BuildRangeKey(static_cast<TRangeOperator>(9), kInt, false, false, high, low, 0, 4),
      std::invalid_argument);
  // Here the source value is the short buffer. The next two calls pass lengths outside the field:
  // 5 is beyond its four bytes, and 0 leaves no byte to step.
  EXPECT_THROW((void)keys.NextKeyAbove(low, small, 4, false), std::out_of_range);
  EXPECT_THROW((void)keys.NextKeyAbove(low, low, 5, false), std::out_of_range);
  EXPECT_THROW((void)keys.NextKeyBelow(low, low, 0, true), std::out_of_range);
  // A layout whose key is shorter than its first field.
  TIndexKeyLayout cut = MakeLayout({{kInt, 4}});
  // The field takes five bytes, so a key length of 3 cuts into it. The constructor accepts such a
  // layout; the build call is the one that must refuse it, although both buffers are large enough.
  cut.KeyLength = 3;
  const TRangeKeys cutKeys(cut);
  EXPECT_THROW(
      (void)cutKeys.BuildRangeKey(TRangeOperator::Equal, kInt, false, false, high, low, 0, 4),
      std::out_of_range);
  // A layout without segments can also be constructed, but there is no first field to build a
  // range on.
  const TIndexKeyLayout empty = MakeLayout({});
  const TRangeKeys none(empty);
  EXPECT_THROW((void)none.BuildRangeKey(TRangeOperator::Equal, kInt, false, false, high, low, 0, 4),
               std::invalid_argument);
}

// ---------------------------------------------------------------------------
// BuildRangeKey: operator x order x type x NULL x partial length

struct RangeCase {
  TRangeOperator op;
  bool descending;
  std::uint8_t type;  // integer or string(8)
  bool valueIsNull;
  const char* value;  // integer as text for kInt
  // Number of leading key bytes the condition looks at; 0 takes the whole field.
  std::uint32_t partial;
  // Asks for null keys to stay in Less and LessOrEqual ranges of an integer field. String fields
  // keep them regardless.
  bool keepNulls;
  bool expectRange;  // BuildRangeKey's result
  // The samples that must lie in the range, and by omission those that must not. The set may be
  // empty although expectRange is true: texts above "zz" exist, but none is among the samples.
  std::set<std::string> admitted;
};

// "~" stands for NULL among the samples.
const std::vector<std::string> kIntSamples = {"~",  "-2147483648", "-5",        "9",
                                              "10", "11",          "2147483647"};
// "ab", "abc" and "abd" share a prefix, so a condition on two characters must treat them alike,
// while one on the whole value must tell them apart. The empty text stands next to the null to
// show that they differ.
const std::vector<std::string> kTextSamples = {"~", "", "ab", "abc", "abd", "b", "zz"};

TEST(RangeKeysBuildTest, OperatorTable) {
  using O = TRangeOperator;
  // The cases store only the character pointers of these two strings, so both must live as long as
  // the table.
  const std::string kMin = "-2147483648";
  const std::string kMax = "2147483647";
  // Some rules the rows fix: NotEqual with a value yields the range of that value itself, and only
  // NotEqual NULL yields the non-null keys. For integers, GreaterOrEqual and LessOrEqual with NULL
  // admit just the nulls. For strings NULL is simply the lowest value, so GreaterOrEqual NULL
  // admits everything. The integer prefix rows work because 9, 10 and 11 share their first key
  // byte, while -5 and the two ends do not.
  const std::vector<RangeCase> cases = {
      // Integers, ascending and descending.
      {O::Equal, false, kInt, false, "10", 0, false, true, {"10"}},
      {O::Equal, true, kInt, false, "10", 0, false, true, {"10"}},
      {O::Equal, false, kInt, true, "", 0, false, true, {"~"}},
      {O::NotEqual, false, kInt, false, "10", 0, false, true, {"10"}},
      {O::NotEqual, true, kInt, true, "", 0, false, true, {kMin, "-5", "9", "10", "11", kMax}},
      {O::Greater, false, kInt, false, "10", 0, false, true, {"11", kMax}},
      {O::Greater, true, kInt, false, "10", 0, false, true, {"11", kMax}},
      {O::Greater, false, kInt, false, "10", 0, true, true, {"11", kMax}},
      {O::Less, false, kInt, false, "10", 0, false, true, {kMin, "-5", "9"}},
      {O::Less, true, kInt, false, "10", 0, false, true, {kMin, "-5", "9"}},
      {O::Less, false, kInt, false, "10", 0, true, true, {"~", kMin, "-5", "9"}},
      {O::Less, true, kInt, false, "10", 0, true, true, {"~", kMin, "-5", "9"}},
      {O::GreaterOrEqual, false, kInt, false, "10", 0, false, true, {"10", "11", kMax}},
      {O::GreaterOrEqual, true, kInt, false, "10", 0, false, true, {"10", "11", kMax}},
      {O::LessOrEqual, false, kInt, false, "10", 0, false, true, {kMin, "-5", "9", "10"}},
      {O::LessOrEqual, true, kInt, false, "10", 0, false, true, {kMin, "-5", "9", "10"}},
      {O::LessOrEqual, true, kInt, false, "10", 0, true, true, {"~", kMin, "-5", "9", "10"}},
      // At the ends of the integers.
      {O::Greater, false, kInt, false, kMax.c_str(), 0, false, false, {}},
      {O::Greater, true, kInt, false, kMax.c_str(), 0, false, false, {}},
      {O::Less, false, kInt, false, kMin.c_str(), 0, false, false, {}},
      {O::Less, true, kInt, false, kMin.c_str(), 0, false, false, {}},
      {O::Less, false, kInt, false, kMin.c_str(), 0, true, true, {"~"}},
      {O::Less, true, kInt, false, kMin.c_str(), 0, true, true, {"~"}},
      {O::GreaterOrEqual, false, kInt, false, kMax.c_str(), 0, false, true, {kMax}},
      {O::LessOrEqual, true, kInt, false, kMin.c_str(), 0, false, true, {kMin}},
      // NULL values.
      {O::Greater, false, kInt, true, "", 0, false, true, {kMin, "-5", "9", "10", "11", kMax}},
      {O::Greater, true, kInt, true, "", 0, false, true, {kMin, "-5", "9", "10", "11", kMax}},
      {O::Less, false, kInt, true, "", 0, true, false, {}},
      {O::Less, true, kInt, true, "", 0, true, false, {}},
      {O::GreaterOrEqual, false, kInt, true, "", 0, false, true, {"~"}},
      {O::LessOrEqual, true, kInt, true, "", 0, false, true, {"~"}},
      // A byte prefix of an integer: the first key byte of 10 (and 9, 11).
      {O::Equal, false, kInt, false, "10", 1, false, true, {"9", "10", "11"}},
      {O::Greater, false, kInt, false, "10", 1, false, true, {kMax}},
      // Strings: NULL keys stay with less.
      {O::Equal, false, kStr, false, "abc", 0, false, true, {"abc"}},
      {O::Equal, true, kStr, false, "abc", 0, false, true, {"abc"}},
      {O::Equal, false, kStr, false, "ab", 2, false, true, {"ab", "abc", "abd"}},
      {O::Equal, true, kStr, false, "abz", 2, false, true, {"ab", "abc", "abd"}},
      {O::Equal, false, kStr, true, "", 0, false, true, {"~"}},
      {O::Greater, false, kStr, false, "ab", 0, false, true, {"abc", "abd", "b", "zz"}},
      {O::Greater, true, kStr, false, "ab", 0, false, true, {"abc", "abd", "b", "zz"}},
      {O::Greater, false, kStr, false, "ab", 2, false, true, {"b", "zz"}},
      {O::Greater, true, kStr, false, "abq", 2, false, true, {"b", "zz"}},
      {O::Less, false, kStr, false, "abd", 0, false, true, {"~", "", "ab", "abc"}},
      {O::Less, true, kStr, false, "abd", 0, false, true, {"~", "", "ab", "abc"}},
      {O::Less, false, kStr, false, "abd", 2, false, true, {"~", ""}},
      {O::Less, true, kStr, false, "abd", 2, false, true, {"~", ""}},
      {O::Less, false, kStr, false, "", 0, false, true, {"~"}},
      {O::Less, true, kStr, false, "", 0, false, true, {"~"}},
      {O::GreaterOrEqual, false, kStr, false, "abc", 0, false, true, {"abc", "abd", "b", "zz"}},
      {O::GreaterOrEqual, true, kStr, false, "abd", 3, false, true, {"abd", "b", "zz"}},
      {O::LessOrEqual, false, kStr, false, "b", 1, false, true, {"~", "", "ab", "abc", "abd", "b"}},
      {O::GreaterOrEqual,
       false,
       kStr,
       true,
       "",
       0,
       false,
       true,
       {"~", "", "ab", "abc", "abd", "b", "zz"}},
      {O::LessOrEqual, true, kStr, true, "", 0, false, true, {"~"}},
      {O::Greater, false, kStr, true, "", 0, false, true, {"", "ab", "abc", "abd", "b", "zz"}},
      {O::Greater, true, kStr, true, "", 0, false, true, {"", "ab", "abc", "abd", "b", "zz"}},
      {O::NotEqual, false, kStr, true, "", 0, false, true, {"", "ab", "abc", "abd", "b", "zz"}},
      {O::Greater, false, kStr, false, "zz", 0, false, true, {}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const RangeCase& c = cases[n];
    const bool isInt = c.type == kInt;
    const std::uint16_t keySize = isInt ? 4 : 8;
    // A second field and the suffix: the range must hold for whole keys.
    const TIndexKeyLayout layout =
        MakeLayout({{c.type, keySize, c.descending}, {kInt, 4, n % 2 == 1}}, false);
    // The second field's direction alternates with the case number, so its widening is tried both
    // ways across the table.
    const TRangeKeys keys(layout);
    auto put = [&](TKey& key, const std::string& v) {
      if (v == "~") {
        PutNull(key, 0, keySize);
      } else if (isInt) {
        PutInt(key, 0, std::stoi(v));
      } else {
        PutText(key, 0, keySize, v);
      }
    };
    TKey low = Buffer();
    TKey high = Buffer();
    // For a null condition the value column is ignored and the buffer gets a real null field, in
    // line with the flag passed to the call.
    put(low, c.valueIsNull ? "~" : c.value);
    const bool got =
        keys.BuildRangeKey(c.op, c.type, c.keepNulls, c.valueIsNull, high, low, c.partial, keySize);
    EXPECT_EQ(got, c.expectRange) << "case " << n;
    if (!got) {
      // A refused range must be empty for a plain key comparison too, whatever the second field
      // and the suffix hold.
      EXPECT_GT(Compare(layout, low, high), 0) << "case " << n;
    }
    std::set<std::string> admitted;
    for (const std::string& s : isInt ? kIntSamples : kTextSamples) {
      // Nine keys are made for each sample, from the extremes and the middle of the later fields.
      // If low or high left one of those fields too narrow, some of the nine would drop out.
      for (const std::int32_t second : {INT_MIN, 0, INT_MAX}) {
        for (const std::int32_t suffix : {INT_MIN, 0, INT_MAX}) {
          TKey k(layout.KeyLength + 0u, 0);
          put(k, s);
          PutInt(k, keySize + 1u, second);
          // The suffix follows both fields: keySize + 1 bytes for the first and 5 for the second,
          // so an integer field puts it at 10 and a string field at 14.
          IntegerKey(suffix, k.data() + keySize + 6);
          const bool in = Admits(layout, low, high, k);
          // INT_MIN comes first in both loops, so this combination decides whether the sample
          // counts as admitted. The other eight are then held against that decision, which is why
          // the order of the loop values matters.
          if (second == INT_MIN && suffix == INT_MIN) {
            if (in) admitted.insert(s);
          } else {
            EXPECT_EQ(in, admitted.count(s) == 1) << "case " << n << " the later bytes decide";
          }
        }
      }
    }
    EXPECT_EQ(admitted, c.admitted) << "case " << n;
  }
}

// ---------------------------------------------------------------------------
// BuildRangeKey against a brute-force filter (locale 0, every key type)

struct TypeSpec {
  std::uint8_t Type;
  std::uint16_t KeySize;
};

// A random value of a type in key form (null byte and key bytes).
void RandomValue(std::mt19937& rng, const TypeSpec& t, std::uint8_t* out, bool allowNull) {
  std::uniform_int_distribution<int> pick(0, 9);
  std::memset(out, 0, t.KeySize + 1u);
  if (allowNull && pick(rng) == 0) return;  // NULL: zero bytes
  out[0] = 1;
  // One value in ten becomes the type's upper extreme and one in ten the lower, because steps and
  // carries run out of room there. The rest come from a narrow range, so that equal and
  // neighbouring keys turn up often.
  const int edge = pick(rng);
  switch (t.Type) {
    case field_type::kInteger: {
      std::int32_t v = std::uniform_int_distribution<std::int32_t>(-20, 20)(rng);
      if (edge == 1) v = INT_MAX;
      if (edge == 2) v = INT_MIN;
      IntegerKey(v, out + 1);
      break;
    }
    case field_type::kSmallInt:
      SmallIntKey(static_cast<std::int16_t>(edge == 1   ? 32767
                                            : edge == 2 ? -32768
                                                        : pick(rng) - 5),
                  out + 1);
      break;
    case field_type::kWord:
      // Words have no sign, so their lower extreme is 0, which the ordinary values from 0 to 9
      // also produce.
      WordKey(static_cast<std::uint16_t>(edge == 1 ? 65535 : edge == 2 ? 0 : pick(rng)), out + 1);
      break;
    case field_type::kLargeInt:
      LargeIntKey(out + 1, edge == 1   ? INT64_MAX
                           : edge == 2 ? INT64_MIN
                                       : std::int64_t{pick(rng)} - 5);
      break;
    case field_type::kFloat:
      // Ordinary floats run from -2.5 to 2.0 in halves, so zero and both signs occur.
      DoubleKey(out + 1, edge == 1 ? 1e300 : edge == 2 ? -1e300 : (pick(rng) - 5) * 0.5);
      break;
    default: {  // string: letters from a small alphabet, high bytes included
      // The bytes above 0x7F would sort first if they were compared as signed characters; the key
      // comparison has to treat them as large.
      static const char kAlphabet[] = {'a', 'b', 'c', '\x7f', '\xe9', '\xff'};
      // One byte less than the key size, so at least one zero closes the text: up to 3 characters
      // in a field of 4.
      const int length = std::uniform_int_distribution<int>(0, t.KeySize - 1)(rng);
      for (int i = 0; i < length; ++i)
        out[1 + i] = static_cast<std::uint8_t>(kAlphabet[pick(rng) % 6]);
      break;
    }
  }
}

// Random two-field layouts, random keys and random conditions on the first
// field: the key pair admits exactly the keys the condition admits. Under a
// locale a string first field is asked only what a key pair can hold
// exactly there (see EqualCharactersUnderTheLocaleAreSkippedTogether): its
// whole value, equal or at one end.
int RunRangeProperty(std::uint32_t locale, const TCollationOrder* order, int rounds,
                     std::uint32_t seed) {
  // A fixed seed makes the run repeatable, so the round named in a failure message can be reached
  // again.
  std::mt19937 rng(seed);
  const TypeSpec types[] = {{field_type::kInteger, 4}, {field_type::kSmallInt, 2},
                            {field_type::kWord, 2},    {field_type::kLargeInt, 8},
                            {field_type::kFloat, 8},   {field_type::kString, 4}};
  const TRangeOperator ops[] = {TRangeOperator::Equal,          TRangeOperator::NotEqual,
                                TRangeOperator::Greater,        TRangeOperator::Less,
                                TRangeOperator::GreaterOrEqual, TRangeOperator::LessOrEqual};
  const TRangeOperator exactOps[] = {TRangeOperator::Equal, TRangeOperator::NotEqual,
                                     TRangeOperator::GreaterOrEqual, TRangeOperator::LessOrEqual};
  // Counts admitted keys over all queries, not ranges, so callers can tell that the comparison was
  // not made of empty results alone.
  int nonEmpty = 0;
  for (int round = 0; round < rounds; ++round) {
    const TypeSpec first = types[rng() % 6];
    const TypeSpec second = types[rng() % 6];
    const bool descending = rng() % 2 == 1;
    const bool unique = rng() % 2 == 1;
    // The condition applies to the first field alone. The second field, with a type and direction
    // of its own, and the optional suffix are there to be widened by the build.
    const TIndexKeyLayout layout = MakeLayout(
        {{first.Type, first.KeySize, descending}, {second.Type, second.KeySize, rng() % 2 == 1}},
        unique, locale, order);
    // The same field compared in value order.
    const TIndexKeyLayout ascending =
        MakeLayout({{first.Type, first.KeySize, false}}, true, locale, order);
    const TRangeKeys keys(layout);
    keys.CheckInvariants();
    const bool isString = first.Type == field_type::kString;

    std::vector<TKey> samples;
    for (int i = 0; i < 60; ++i) {
      TKey k(layout.KeyLength, 0);
      RandomValue(rng, first, k.data(), true);
      RandomValue(rng, second, k.data() + first.KeySize + 1, true);
      // FieldBytes is where the fields end, so the suffix fills the last bytes of a non-unique
      // key.
      if (!unique) IntegerKey(static_cast<std::int32_t>(rng()), k.data() + layout.FieldBytes());
      samples.push_back(k);
    }
    for (int q = 0; q < 10; ++q) {
      // Under a locale a string is asked only with a whole value and with the four operators of
      // exactOps. Keys matching a prefix need not be contiguous there, so no single pair could
      // agree with the filter.
      const bool exactOnly = locale != 0 && isString;
      const TRangeOperator op = exactOnly ? exactOps[rng() % 4] : ops[rng() % 6];
      const bool keepNulls = rng() % 2 == 1;
      // A prefix of 1 .. key size - 1 bytes, or the whole field.
      const std::uint32_t partial =
          !exactOnly && rng() % 3 == 0 ? 1 + static_cast<std::uint32_t>(rng() % (first.KeySize - 1))
                                       : 0;
      // The value: often one of the samples, so equal keys exist.
      TKey value(layout.KeyLength, 0);
      if (rng() % 2 == 0) {
        // Copies the null byte and the key bytes of the first field only; the rest of the value
        // stays zero and takes no part in the condition.
        std::copy_n(samples[rng() % samples.size()].begin(), first.KeySize + 1, value.begin());
      } else {
        RandomValue(rng, first, value.data(), true);
      }
      // Read back from the null byte, so the flag always agrees with the bytes, also when a null
      // was drawn or copied from a sample.
      const bool valueIsNull = value[0] == 0;
      TKey low = Buffer();
      TKey high = Buffer();
      // The call overwrites low, so it works on a copy and the value stays intact for the filter
      // below.
      std::copy(value.begin(), value.end(), low.begin());
      const bool range = keys.BuildRangeKey(op, first.Type, keepNulls, valueIsNull, high, low,
                                            partial, first.KeySize);
      // The null byte always counts. A prefix of 2 on an integer compares 3 bytes, the whole field
      // 5.
      const std::uint32_t compared = 1 + (partial > 0 ? partial : first.KeySize);
      for (const TKey& k : samples) {
        const bool keyIsNull = k[0] == 0;
        // Compared under the ascending twin of the field, so the sign speaks of values: positive
        // means the key's value is greater, even where the index itself runs downwards.
        const int c = CompareIndexKeys(ascending, k.data(), value.data(), compared);
        const bool nullsStay = keepNulls || isString;
        // The filter has to restate one special rule: on a field that is not a string, "at least
        // NULL" and "at most NULL" both mean "is NULL".
        TRangeOperator effective = op;
        if (!isString && valueIsNull &&
            (op == TRangeOperator::GreaterOrEqual || op == TRangeOperator::LessOrEqual))
          effective = TRangeOperator::Equal;
        bool expected = false;
        switch (effective) {
          case TRangeOperator::Equal:
            expected = c == 0;
            break;
          case TRangeOperator::NotEqual:
            // A value gives the keys equal to it, as in the table above; a null gives all the
            // others.
            expected = valueIsNull ? !keyIsNull : c == 0;
            break;
          case TRangeOperator::Greater:
            // Nulls need no separate test here: a null key is the lowest, so it is never greater
            // than the value, while against a null value each non-null key is.
            expected = c > 0;
            break;
          case TRangeOperator::GreaterOrEqual:
            expected = c >= 0;
            break;
          case TRangeOperator::Less:
            // Below a non-null value a null key always compares lower, so the extra condition
            // alone decides whether it belongs to the range.
            expected = c < 0 && (!keyIsNull || nullsStay);
            break;
          case TRangeOperator::LessOrEqual:
            expected = c <= 0 && (!keyIsNull || nullsStay);
            break;
          default:
            break;
        }
        // The returned flag is applied first, so a refused range counts as admitting nothing;
        // whether its keys say the same is checked after the loop.
        const bool got = range && Admits(layout, low, high, k);
        EXPECT_EQ(got, expected) << "locale " << locale << " round " << round << " op "
                                 << static_cast<int>(op) << " type " << int{first.Type} << " desc "
                                 << descending << " partial " << partial << " keepNulls "
                                 << keepNulls << " null " << valueIsNull;
        if (got) ++nonEmpty;
        // Stops at the first disagreement, so one fault does not flood the log. The -1 also fails
        // the caller's lower bound.
        if (got != expected) return -1;
      }
      if (!range) {
        EXPECT_GT(Compare(layout, low, high), 0);
      }
    }
  }
  return nonEmpty;
}

TEST(RangeKeysPropertyTest, RangeAdmitsExactlyWhatTheFilterAdmits) {
  // There are up to 400 x 10 x 60 = 240000 comparisons. The bound of 1000 makes sure a good share
  // of them admitted a key; a builder and a filter that both rejected everything would otherwise
  // pass.
  EXPECT_GT(RunRangeProperty(0, nullptr, 400, 20261212), 1000) << "the ranges admit keys at all";
}

TEST(RangeKeysPropertyTest, UnderALocale) {
  // Half as many rounds, and string fields are asked fewer kinds of condition, so the lower bound
  // is smaller too.
  EXPECT_GT(RunRangeProperty(kEnUs, &EnUsOrder(), 200, 77), 500);
}

}  // namespace
}  // namespace korvel
