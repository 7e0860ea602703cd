/*
 * Checks text comparison by locale, case mapping, locale ids and the sorted string list whose
 * order must agree with that comparison. Locale 0 stands for plain byte order, while ids such as
 * 1033 bring alphabetical rules that ignore accents, so many cases run under both. Fixed tables
 * pin exact results first. Seeded random strings then test general properties, and the list is
 * replayed step by step against a plain vector or a linear scan that uses LocaleCompareText as the
 * reference. A wrong comparison can therefore also show up as a list failure, so look at the
 * comparison tests first.
 */
#include "foundation/locale_collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/total_order.h"

namespace korvel {
namespace {

// 1033 is 0x409: primary language 9 plus sublanguage 1 shifted left by ten bits, as the LocaleIds
// tests spell out.
constexpr std::uint32_t kEnUs = 1033;

// ---------------------------------------------------------------------------
// LocaleCompareText

struct CompareCase {
  std::uint32_t locale;
  const char* a;
  const char* b;
  bool case_insensitive;
  // The most characters to compare; 0 means no limit, not an empty comparison. With 3, "abcX" and
  // "abcY" are equal.
  std::size_t length;
  // Exactly -1, 0 or 1. The table test negates it for swapped arguments, so any other magnitude
  // would fail.
  int expected;
};

// Rows with the same strings under both locales show where the orders part: "abc" against "ABC"
// with case counted gives 1 by bytes (97 is above 65) but -1 under 1033, where the small letter
// sorts first.
TEST(LocaleCompareText, Table) {
  const CompareCase cases[] = {
      // Locale 0: bytes.
      {0, "abc", "ABC", true, 0, 0},
      {0, "abc", "ABC", false, 0, 1},
      {0, "ab", "abc", true, 0, -1},
      {0, "ab", "abc", false, 0, -1},
      {0, "", "", false, 0, 0},
      {0, "", "a", true, 0, -1},
      {0, "\x80", "a", false, 0, 1},  // unsigned bytes
      {0, "\xE9", "f", false, 0, 1},
      {0, "\xE9t\xE9", "\xC9T\xC9", true, 0, 0},  // locale 0 upper-cases accented letters
      {0, "\xE9", "e", true, 0, 1},
      {0, "abcX", "abcY", false, 3, 0},
      {0, "abcX", "ABCY", true, 3, 0},
      {0, "abX", "abcY", false, 3, -1},
      // 1033: letters in alphabetical order, accents ignored.
      {kEnUs, "abc", "ABC", true, 0, 0},
      {kEnUs, "abc", "ABC", false, 0, -1},
      {kEnUs, "resume", "r\xE9sum\xE9", false, 0, 0},
      {kEnUs, "RESUME", "r\xE9sum\xE9", false, 0, 1},
      {kEnUs, "RESUME", "r\xE9sum\xE9", true, 0, 0},
      {kEnUs, "\xE9", "f", false, 0, -1},
      {kEnUs, "Zebra", "apple", true, 0, 1},
      {kEnUs, "ab", "abc", true, 0, -1},
      {kEnUs, "abcX", "abcY", false, 3, 0},
      {kEnUs, "abcX", "ABCY", true, 3, 0},
      {kEnUs, "abX", "abcY", false, 3, 1},  // alphabetical: c before X
      {kEnUs, "a\x01", "a", true, 0, 1},    // a character ICU ignores still counts
  };
  for (const CompareCase& c : cases) {
    // Names the failing row, since every row shares the same three expectations below.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " locale " + std::to_string(c.locale) +
                 (c.case_insensitive ? " ci" : " cs") + " len " + std::to_string(c.length));
    EXPECT_EQ(LocaleCompareText(c.locale, c.a, c.b, c.case_insensitive, c.length), c.expected);
    // Swapping the sides must flip the sign and leave 0 alone; a comparison without this symmetry
    // could not be used for sorting.
    EXPECT_EQ(LocaleCompareText(c.locale, c.b, c.a, c.case_insensitive, c.length), -c.expected);
    // The std::string overload has to agree with the C string one for the same text and limit.
    EXPECT_EQ(LocaleCompareText(c.locale, std::string(c.a), std::string(c.b), c.case_insensitive,
                                c.length),
              c.expected);
  }
}

TEST(LocaleCompareText, LengthNeverReadsPastATerminator) {
  // Exactly sized heap buffers: a read past the terminator would be caught
  // by AddressSanitizer.
  for (std::uint32_t locale : {0u, kEnUs}) {
    for (bool ci : {false, true}) {
      // Three bytes hold "ab" and its terminator with nothing to spare, so the limit of 64 below
      // reaches far past the allocation and only the terminator can stop the comparison.
      auto a = std::make_unique<char[]>(3);
      auto b = std::make_unique<char[]>(3);
      std::memcpy(a.get(), "ab", 3);
      std::memcpy(b.get(), "AB", 3);
      const int r = LocaleCompareText(locale, a.get(), b.get(), ci, 64);
      // The texts differ only in case, so the result is 0 exactly when case is ignored. This also
      // proves that the comparison really ran over the letters.
      EXPECT_EQ(r == 0, ci) << locale;
    }
  }
  // Bytes after both terminators are not part of the strings.
  const char a[] = {'a', 'b', '\0', 'x'};
  // The arrays differ only at index 3, behind the zero at index 2. A limit of 4 would reach that
  // difference if the zero did not end the text.
  const char b[] = {'a', 'b', '\0', 'y'};
  EXPECT_EQ(LocaleCompareText(0, a, b, false, 4), 0);
  // A view carries its own size of 4, so the zero is inside it; the text must still end there, as
  // it does for a C string.
  EXPECT_EQ(LocaleCompareText(kEnUs, std::string_view(a, 4), std::string_view(b, 4), false), 0);
}

TEST(LocaleCompareText, NullPointersReadAsEmpty) {
  // The cast gives the null pointer the type of a C string, so this call takes the pointer
  // overload.
  EXPECT_EQ(LocaleCompareText(0, static_cast<const char*>(nullptr), "", false), 0);
  EXPECT_EQ(LocaleCompareText(kEnUs, static_cast<const char*>(nullptr), "a", true), -1);
}

TEST(LocaleCompareText, UnsupportedLocaleIsStillAnOrder) {
  // An id the platform lacks compares by the rules of locale 0 instead of
  // reporting every string as less than every other.
  EXPECT_FALSE(IsLocaleInstalled(9999));
  // Equal strings must give 0 and swapped ones opposite signs, or sorting and searching under an
  // unknown id would break down.
  EXPECT_EQ(LocaleCompareText(9999, "abc", "abc", false), 0);
  EXPECT_EQ(LocaleCompareText(9999, "abc", "ABC", true), 0);
  EXPECT_EQ(LocaleCompareText(9999, "a", "b", false), -1);
  EXPECT_EQ(LocaleCompareText(9999, "b", "a", false), 1);
  EXPECT_EQ(LocaleCompareChar(9999, 'x', 'x'), 0);
}

// Windows-1252 characters where collations disagree with bytes: case pairs,
// accents, ligatures, ignorables, punctuation.
const std::string kAlphabet =
    "aAbBeEsSzZ\xE1\xC1\xE4\xC4\xE9\xC9\xDF\xE6\xC6\xAA\xFF\x9F\x8A\x9A\xD8\xF8"
    "-' \x01\xAD\x7F\x81"
    "09.,_";

// Fixes the size argument and the alphabet, so that callers vary only the comparator and the seed.
void ExpectTotalOrder(const testing::TextComparator& cmp, unsigned seed) {
  testing::ExpectTotalOrder(cmp, seed, 150, kAlphabet);
}

// Each pairing of locale and case flag gets its own seed, 7 to 16 for the ten pairings, and
// CompareNames takes 17. The fixed start makes a failure repeatable.
TEST(LocaleCompareText, IsATotalOrderOnRandomStrings) {
  unsigned seed = 7;
  for (std::uint32_t locale : {0u, kEnUs, 1031u, 1055u, 9999u}) {
    for (bool ci : {false, true}) {
      SCOPED_TRACE("locale " + std::to_string(locale) + (ci ? " ci" : " cs"));
      ExpectTotalOrder([&](const std::string& a,
                           const std::string& b) { return LocaleCompareText(locale, a, b, ci); },
                       seed++);
    }
  }
  SCOPED_TRACE("CompareNames");
  ExpectTotalOrder(CompareNames, seed);
}

// Equal under the flags means equal after the flags' own folding: the
// comparator never merges strings that differ in anything but case (when
// ignored) and accents.
TEST(LocaleCompareText, EqualOnlyWhenTheFlagsMakeStringsEqual) {
  std::mt19937 rng(99);
  const std::vector<std::string> s = testing::RandomStrings(rng, 200, kAlphabet);
  // Works on its own copy of the string. Accents go first and case second, so 0xE9 at index 4 of
  // the accented table becomes 'e' from index 4 of the plain one, and then 'E' if case is ignored.
  // The two tables must stay aligned position by position.
  auto fold = [](std::string t, bool ci) {
    for (char& c : t) {
      static const char* accented = "\xE1\xC1\xE4\xC4\xE9\xC9\x8A\x9A\xFF\x9F";
      static const char* plain = "aAaAeESsyY";
      // strchr also finds the terminator when asked for a zero character, so the second test keeps
      // a zero from being taken for an accented letter.
      if (const char* p = std::strchr(accented, c); p != nullptr && c != '\0') {
        c = plain[p - accented];
      }
      if (ci) c = static_cast<char>(LocaleUpperChar(0, static_cast<unsigned char>(c)));
    }
    return t;
  };
  for (bool ci : {false, true}) {
    for (const std::string& a : s) {
      for (const std::string& b : s) {
        // The check runs one way only: an equal result demands equal folded forms, but strings
        // with equal folded forms are not required to compare equal here.
        if (LocaleCompareText(kEnUs, a, b, ci) == 0) {
          EXPECT_EQ(fold(a, ci), fold(b, ci)) << a << " / " << b;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Characters, case mapping, names, ids

TEST(LocaleCompareChar, ByLocale) {
  EXPECT_EQ(LocaleCompareChar(0, 'a', 'b'), -1);
  EXPECT_EQ(LocaleCompareChar(0, 0xE9, 'f'), 1);
  // By bytes 'a' is 97 and 'A' is 65, so the small letter is the greater one.
  EXPECT_EQ(LocaleCompareChar(0, 'a', 'A'), 1);
  EXPECT_EQ(LocaleCompareChar(kEnUs, 0xE9, 'f'), -1);
  EXPECT_EQ(LocaleCompareChar(kEnUs, 'a', 0xE1), 0);  // accents ignored
  // Only inequality is asked for, which leaves open which letter case comes first.
  EXPECT_NE(LocaleCompareChar(kEnUs, 'a', 'A'), 0);   // case is not
  EXPECT_EQ(CompareLocaleChars(kEnUs, 0xE9, 'f'), -1);
  EXPECT_EQ(CompareLocaleChars(0, 'a', 'a'), 0);
}

TEST(LocaleCompareChar, SortsTheCollationOrderConsistently) {
  // The engine sorts the characters 31..255 by this comparison to build a
  // locale's collation order; it must be a strict weak ordering.
  for (std::uint32_t locale : {0u, kEnUs, 1053u}) {
    std::vector<int> chars;
    for (int c = 31; c < 256; ++c) chars.push_back(c);
    // Turns the three-way result into the "comes before" test that std::sort needs; a result of 0
    // makes neither character less.
    auto less = [&](int a, int b) {
      return LocaleCompareChar(locale, static_cast<unsigned char>(a),
                               static_cast<unsigned char>(b)) < 0;
    };
    std::sort(chars.begin(), chars.end(), less);
    // Looks for a neighbour pair in the wrong order. Characters that compare equal pass, because
    // less is false both ways for them.
    for (std::size_t i = 1; i < chars.size(); ++i) EXPECT_FALSE(less(chars[i], chars[i - 1]));
    if (locale == 0) {
      // Under locale 0 the order is the byte value itself, so the sorted list must run 31, 32 and
      // so on up to 255.
      EXPECT_TRUE(std::is_sorted(chars.begin(), chars.end()));
    } else {
      // Gives a character's place in the sorted list. The two pairs checked hold whichever letter
      // case sorts first, since they compare different letters.
      const auto pos = [&](int c) { return std::find(chars.begin(), chars.end(), c); };
      EXPECT_LT(pos('a'), pos('b'));
      EXPECT_LT(pos('B'), pos('c'));
    }
  }
}

TEST(LocaleCompareMbcsChar, SingleByteCodePage) {
  EXPECT_FALSE(IsLeadByte(0x81));
  // Locale 0 compares single bytes only, even for bytes that lead pairs in
  // other code pages; the trail byte never counts.
  EXPECT_EQ(LocaleCompareMbcsChar(0, "\x81\x40", "\x81\x41"), 0);
  EXPECT_EQ(LocaleCompareMbcsChar(0, "a", "b"), -1);
  // Only the first character counts: 0xE9 equals 'e' under 1033 because accents are ignored, and
  // the differing 'x' and 'y' after it play no part.
  EXPECT_EQ(LocaleCompareMbcsChar(kEnUs, "\xE9x", "ey"), 0);
  EXPECT_EQ(LocaleCompareMbcsChar(kEnUs, "\xE9", "f"), -1);
}

// With a locale the pointer stays on the terminator, so a loop can call it repeatedly without
// leaving the text. With locale 0 it steps on regardless, and the caller has to test for the end
// first.
TEST(AdvanceChar, StopsAtTheTerminatorOnlyWithALocale) {
  const char text[] = "ab";
  const char* p = text + 2;
  AdvanceChar(kEnUs, p);
  EXPECT_EQ(p, text + 2);
  AdvanceChar(0, p);
  // This is one past the three-byte array: a valid pointer to hold, but not one to read through.
  EXPECT_EQ(p, text + 3);
  char buffer[] = "xy";
  // A pointer to writable characters must be accepted and advanced as well.
  char* q = buffer;
  AdvanceChar(kEnUs, q);
  EXPECT_EQ(q, buffer + 1);
}

TEST(LocaleCase, MapsInPlace) {
  // The mapping is byte for byte, so the length cannot change. 0xDF has no single-byte capital and
  // stays as it is, while 0xFF becomes 0x9F and 0x9C becomes 0x8C, which are not a fixed distance
  // from their small letters.
  char text[] = "abc \xE9\xFF\xDF\x9C xyz";
  LocaleUpperCase(0, text);
  EXPECT_STREQ(text, "ABC \xC9\x9F\xDF\x8C XYZ");
  LocaleLowerCase(0, text);
  EXPECT_STREQ(text, "abc \xE9\xFF\xDF\x9C xyz");
  std::string s = "Istanbul";
  LocaleUpperCase(1055, s);
  EXPECT_EQ(s, "ISTANBUL");
  std::string t = "istanbul";
  LocaleUpperCase(1055, t);  // the Turkish capital of i is not in the code page
  EXPECT_EQ(t, "iSTANBUL");
  LocaleUpperCase(kEnUs, t);
  EXPECT_EQ(t, "ISTANBUL");
  LocaleLowerCase(kEnUs, t);
  EXPECT_EQ(t, "istanbul");
  LocaleUpperCase(kEnUs, static_cast<char*>(nullptr));  // nothing to map
}

TEST(LocaleCase, LocaleZeroMatchesTheDefaultLocale) {
  // Covers every byte value, so the two mappings cannot drift apart for a rarely used character.
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_EQ(LocaleUpperChar(0, b), LocaleUpperChar(kEnUs, b)) << c;
    EXPECT_EQ(LocaleLowerChar(0, b), LocaleLowerChar(kEnUs, b)) << c;
  }
  EXPECT_EQ(LocaleUpperChar(9999, 'q'), 'Q');  // unsupported: the default mapping
}

TEST(CompareNames, CaseInsensitiveAndClamped) {
  EXPECT_EQ(CompareNames("Customer", "CUSTOMER"), 0);
  EXPECT_EQ(CompareNames(".DAT", ".dat"), 0);
  EXPECT_EQ(CompareNames("\xC9t\xE9", "\xE9T\xC9"), 0);
  EXPECT_EQ(CompareNames("a.dat", "b.dat"), -1);
  // Case folding decides this one: as raw bytes 'Z' (90) would come before 'a' (97), but 'Z' comes
  // after 'A'.
  EXPECT_EQ(CompareNames("Zeta", "alpha"), 1);
  // Differs from LocaleCompareText under 1033, which treats these two as equal.
  EXPECT_NE(CompareNames("\xE9", "e"), 0);  // accents make names distinct
  EXPECT_EQ(CompareNames("", ""), 0);
  EXPECT_EQ(CompareNames("", "x"), -1);
}

TEST(LocaleIds, Helpers) {
  EXPECT_EQ(MakeLanguageId(9, 1), 1033);
  EXPECT_EQ(MakeLanguageId(7, 1), 0x407);
  // The second argument lands above the low 16 bits, which hold the language id; 0 leaves that id
  // unchanged.
  EXPECT_EQ(MakeLocaleId(0x407, 1), 0x10407u);
  EXPECT_EQ(MakeLocaleId(1033, 0), 1033u);
  EXPECT_EQ(PrimaryLanguageId(1033), 9);
  EXPECT_EQ(SubLanguageId(1033), 1);
  // 3082 is 3 * 1024 + 10, so it splits into primary language 10 and sublanguage 3.
  EXPECT_EQ(PrimaryLanguageId(3082), 10);
  EXPECT_EQ(SubLanguageId(3082), 3);
}

TEST(LocaleIds, Installed) {
  EXPECT_TRUE(IsLocaleInstalled(kEnUs));
  EXPECT_TRUE(IsLocaleInstalled(0x10407));
  EXPECT_TRUE(IsLocaleInstalled(1055));
  // Locale 0 is accepted by the comparison and mapping functions, yet it does not count as an
  // installed locale.
  EXPECT_FALSE(IsLocaleInstalled(0));
  EXPECT_FALSE(IsLocaleInstalled(9999));
  // The language part, 0x409, is installed, but the id as a whole is not: the bits above the low
  // 16 count too.
  EXPECT_FALSE(IsLocaleInstalled(0x20409));
}

// ---------------------------------------------------------------------------
// TLocaleStringList

std::vector<std::string> Items(const TLocaleStringList& list) {
  // Copies the items out in list order, so a test can compare the whole content with one
  // expectation.
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

TEST(TLocaleStringList, CreatedSortedIgnoringDuplicatesWithLocaleZero) {
  TLocaleStringList list;
  EXPECT_TRUE(list.Sorted());
  EXPECT_EQ(list.Duplicates(), dupIgnore);
  EXPECT_EQ(list.GetLocaleId(), 0u);
  EXPECT_EQ(list.Count(), 0);
  int index = -1;
  EXPECT_FALSE(list.Find("x", index));
  // A failed search still sets the index, to the place where the key would be inserted; in an
  // empty list that is 0.
  EXPECT_EQ(index, 0);
}

TEST(TLocaleStringList, AddKeepsOrderAndIgnoresCaseDuplicates) {
  TLocaleStringList list;
  list.Add("pear");
  list.Add("Apple");
  list.Add("banana");
  // An ignored duplicate returns the index of the item already there, and the spelling that came
  // first is kept.
  EXPECT_EQ(list.Add("APPLE"), 0);  // already there in another letter case
  EXPECT_EQ(Items(list), (std::vector<std::string>{"Apple", "banana", "pear"}));
  int index = -1;
  EXPECT_TRUE(list.Find("BANANA", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.Find("cherry", index));
  EXPECT_EQ(index, 2);  // insertion point
  EXPECT_EQ(list.IndexOf("Pear"), 2);
  EXPECT_EQ(list.IndexOf("plum"), -1);
}

TEST(TLocaleStringList, DuplicateModes) {
  TLocaleStringList accept;
  accept.SetDuplicates(dupAccept);
  accept.Add("b");
  accept.Add("a");
  accept.Add("B");
  accept.Add("c");
  EXPECT_EQ(accept.Count(), 4);
  int index = -1;
  EXPECT_TRUE(accept.Find("b", index));
  // Both "b" and "B" match, at 1 and 2, and Find has to settle on the lower index.
  EXPECT_EQ(index, 1);  // the first of the equal items

  TLocaleStringList refuse;
  refuse.SetDuplicates(dupError);
  refuse.Add("a");
  // The refused item must leave the list as it was, which the count afterwards confirms.
  EXPECT_THROW(refuse.Add("A"), std::invalid_argument);
  EXPECT_EQ(refuse.Count(), 1);
}

TEST(TLocaleStringList, ObjectsAndIndexErrors) {
  TLocaleStringList list;
  int x = 1, y = 2;
  list.AddObject("b", &x);
  // "a" sorts ahead of "b" and moves it to index 1; the object pointer has to move along with its
  // text.
  list.AddObject("a", &y);
  EXPECT_EQ(list.GetObject(0), &y);
  EXPECT_EQ(list.GetObject(1), &x);
  list.PutObject(0, &x);
  EXPECT_EQ(list.GetObject(0), &x);
  // Two items make 0 and 1 the valid indexes, so the count itself is already out of range.
  EXPECT_THROW(list.GetObject(2), std::out_of_range);
  EXPECT_THROW(list.Strings(-1), std::out_of_range);
  EXPECT_THROW(list.Delete(5), std::out_of_range);
  list.Delete(0);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"b"}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(TLocaleStringList, LocaleOrderAndResort) {
  TLocaleStringList list;
  list.Add("f");
  list.Add("\xE9t\xE9");
  list.Add("e");
  // Locale 0: bytes, the accented letter last.
  EXPECT_EQ(Items(list), (std::vector<std::string>{"e", "f", "\xE9t\xE9"}));
  list.SetLocaleId(kEnUs);  // re-sorted under the new locale
  EXPECT_EQ(Items(list), (std::vector<std::string>{"e", "\xE9t\xE9", "f"}));
  int index = -1;
  EXPECT_TRUE(list.Find("ETE", index));  // case and accents ignored
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(list.Find("f", index));
  EXPECT_EQ(index, 2);
  list.Add("ez");
  // "ez" lands between the accented word and "f", which shows that insertion follows the new
  // locale too, not just the re-sort.
  EXPECT_EQ(Items(list), (std::vector<std::string>{"e", "\xE9t\xE9", "ez", "f"}));

  list.SetLocaleId(0);  // and back to bytes
  EXPECT_EQ(Items(list), (std::vector<std::string>{"e", "ez", "f", "\xE9t\xE9"}));
  // Locale 0 still ignores case for accented letters when the list searches, although it sorts
  // them by byte.
  EXPECT_TRUE(list.Find("\xC9T\xC9", index));
  EXPECT_EQ(index, 3);

  TLocaleStringList unsorted;  // an unsorted list keeps its order
  unsorted.SetSorted(false);
  unsorted.Add("b");
  unsorted.Add("a");
  unsorted.SetLocaleId(kEnUs);
  EXPECT_EQ(Items(unsorted), (std::vector<std::string>{"b", "a"}));
}

TEST(TLocaleStringList, FindWildcard) {
  TLocaleStringList list;
  list.Add("ab*");
  list.Add("cd");
  list.Add("mn");
  int index = -1;
  EXPECT_TRUE(list.FindWildcard("abxyz", index));
  EXPECT_EQ(index, 0);
  // The part that '*' stands for may be empty, so "AB" alone matches "ab*", again without regard
  // to case.
  EXPECT_TRUE(list.FindWildcard("AB", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(list.FindWildcard("cd", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.FindWildcard("cde", index));  // "cd" has no wildcard
  EXPECT_EQ(index, 2);
  // No item matches, so the index is the insertion point: "b" goes after "ab*" and before "cd".
  EXPECT_FALSE(list.FindWildcard("b", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.Find("abxyz", index));  // plain Find takes the '*' literally

  TLocaleStringList all;
  // With nothing before the '*', the item matches whatever key is given.
  all.Add("*");
  EXPECT_TRUE(all.FindWildcard("anything", index));
  EXPECT_EQ(index, 0);

  // A wildcard item does not sort next to the keys it matches.
  TLocaleStringList mixed;
  // The '*' sorts below the letters, so the order is "ab*", "abc", "abz", "b". The key "abd" would
  // go in at index 2, yet its match is at index 0, so looking only next to the insertion point
  // would miss it.
  for (const char* item : {"ab*", "abc", "abz", "b"}) mixed.Add(item);
  EXPECT_TRUE(mixed.FindWildcard("abd", index));
  EXPECT_EQ(mixed[index], "ab*");
  EXPECT_TRUE(mixed.FindWildcard("abz", index));  // the wildcard comes first
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(mixed.FindWildcard("b", index));
  EXPECT_EQ(mixed[index], "b");
  // "a" is shorter than the text before the '*', so it does not match and sorts ahead of
  // everything.
  EXPECT_FALSE(mixed.FindWildcard("a", index));
  EXPECT_EQ(index, 0);
  // Once the wildcard item is gone, "abd" must stop matching and get its insertion point between
  // "abc" and "abz".
  mixed.Delete(0);
  EXPECT_FALSE(mixed.FindWildcard("abd", index));
  EXPECT_EQ(index, 1);
}

TEST(TLocaleStringList, FindPartial) {
  TLocaleStringList list;
  for (const char* word : {"apple", "apply", "banana", "band", "bandit", "cherry"}) {
    list.Add(word);
  }
  // The index is read as well as written: it gives the lowest position to search and receives the
  // result, so it is set again before the calls that should start elsewhere.
  int index = 0;
  ASSERT_TRUE(list.FindPartial("ban", index, 3));
  // Three items begin with "ban" and which of them is returned is left open, so only the prefix is
  // checked.
  EXPECT_EQ(list[index].substr(0, 3), "ban");
  index = 0;
  // Only the first 4 characters of the key count, so "BANDAGE" is searched for as "BAND".
  ASSERT_TRUE(list.FindPartial("BANDAGE", index, 4));
  EXPECT_EQ(list[index].substr(0, 4), "band");
  index = 0;
  EXPECT_FALSE(list.FindPartial("bx", index, 2));
  EXPECT_EQ(index, 5);  // insertion point before "cherry"
  index = 5;            // a lower bound past the matches
  EXPECT_FALSE(list.FindPartial("app", index, 3));
  EXPECT_EQ(index, 5);
  index = 99;  // a lower bound beyond the list is clamped
  EXPECT_FALSE(list.FindPartial("app", index, 3));
  EXPECT_EQ(index, 6);
  index = 0;
  EXPECT_TRUE(list.FindPartial("zzz", index, 0));  // no characters: all match
}

TEST(TLocaleStringList, UnsortedListAppendsUntilSorted) {
  TLocaleStringList list;
  list.SetSorted(false);
  list.Add("c");
  list.Add("a");
  // An unsorted list does not apply the duplicate rule, so "A" goes in next to "a".
  list.Add("A");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"c", "a", "A"}));
  EXPECT_EQ(list.IndexOf("a"), 1);
  // Sorting does not drop duplicates either: "a" and "A" both stay, in the order they were added.
  list.SetSorted(true);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "A", "c"}));
}

// Model test: the list against a plain vector kept sorted by the same
// comparator, with duplicates (under the comparator) left out.
TEST(TLocaleStringList, RandomizedAgainstAModel) {
  for (std::uint32_t locale : {0u, kEnUs}) {
    std::mt19937 rng(locale + 3);
    const std::vector<std::string> pool = testing::RandomStrings(rng, 60, kAlphabet);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    TLocaleStringList list;
    list.SetLocaleId(locale);
    std::vector<std::string> model;
    // The same case-blind comparison orders the model and judges duplicates in it, as the list is
    // expected to do.
    auto cmp = [&](const std::string& a, const std::string& b) {
      return LocaleCompareText(locale, a, b, true);
    };
    for (int step = 0; step < 400; ++step) {
      const std::string& s = pool[pick(rng)];
      // Every fifth step deletes, unless there is nothing to delete; the other steps add, so the
      // list grows while still being disturbed.
      if (step % 5 == 4 && !model.empty()) {
        // Reduces a pool index to a valid position. The same position can be deleted on both sides
        // because the previous step proved their contents equal.
        const int at = static_cast<int>(pick(rng) % model.size());
        list.Delete(at);
        model.erase(model.begin() + at);
      } else {
        list.Add(s);
        // When an equal item exists, nothing is inserted, so the model keeps the first spelling
        // just as the list must.
        if (std::none_of(model.begin(), model.end(),
                         [&](const std::string& m) { return cmp(m, s) == 0; })) {
          model.insert(std::upper_bound(model.begin(), model.end(), s,
                                        [&](const std::string& a, const std::string& b) {
                                          return cmp(a, b) < 0;
                                        }),
                       s);
        }
      }
      // Stops at the first difference, since every later step would only repeat it.
      ASSERT_EQ(Items(list), model) << "locale " << locale << " step " << step;
      const std::string& key = pool[pick(rng)];
      int index = -1;
      const bool found = list.Find(key, index);
      // Finds the first item not below the key by a plain scan, so the reference does not depend
      // on another binary search.
      const auto it = std::find_if(model.begin(), model.end(),
                                   [&](const std::string& m) { return cmp(m, key) >= 0; });
      EXPECT_EQ(index, it - model.begin());
      EXPECT_EQ(found, it != model.end() && cmp(*it, key) == 0);
    }
  }
}

TEST(TLocaleStringList, TextsWithZeroBytesCompareUpToTheirZeroAgainstAModel) {
  // Items and keys that hold a zero byte compare as their text before it.
  for (std::uint32_t locale : {0u, kEnUs}) {
    std::mt19937 rng(locale + 11);
    // The alphabet is put together from counted pieces because a zero inside an ordinary C string
    // would cut it short. The count 6 covers the four letters and the two accented bytes.
    const std::vector<std::string> pool =
        testing::RandomStrings(rng, 80, std::string("aAbB\xE9\xC9", 6) + std::string(1, '\0'));
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    TLocaleStringList list;
    list.SetLocaleId(locale);
    std::vector<std::string> model;
    auto cmp = [&](const std::string& a, const std::string& b) {
      return LocaleCompareText(locale, a, b, true);
    };
    for (int step = 0; step < 300; ++step) {
      const std::string& s = pool[pick(rng)];
      list.Add(s);
      // Yields the first item not below the new text: either its equal, in which case nothing is
      // added, or the place to insert it.
      const auto place = std::lower_bound(model.begin(), model.end(), s,
                                          [&](const std::string& a, const std::string& b) {
                                            return cmp(a, b) < 0;
                                          });
      if (place == model.end() || cmp(*place, s) != 0) model.insert(place, s);
      // Here std::string equality looks at all bytes, including those behind a zero. Of two texts
      // such as "a" and "a" followed by a zero and "b", which compare equal, both sides must have
      // kept the one added first.
      ASSERT_EQ(Items(list), model) << "locale " << locale << " step " << step;
      const std::string& key = pool[pick(rng)];
      int index = -1;
      const bool found = list.Find(key, index);
      const auto it = std::find_if(model.begin(), model.end(),
                                   [&](const std::string& m) { return cmp(m, key) >= 0; });
      EXPECT_EQ(index, it - model.begin());
      EXPECT_EQ(found, it != model.end() && cmp(*it, key) == 0);
    }
  }
}

// The first item in list order that the key matches: equal as a whole, or
// beginning with the text before a trailing '*'; otherwise the insertion
// point of the key.
bool LinearFindWildcard(const TLocaleStringList& list, const std::string& key, int& index) {
  const std::uint32_t locale = list.GetLocaleId();
  for (int i = 0; i < list.Count(); ++i) {
    const std::string& item = list[i];
    // A whole match comes first, so a wildcard item is also found by a key spelled exactly like
    // it, '*' included.
    bool match = LocaleCompareText(locale, item, key, true) == 0;
    if (!item.empty() && item.back() == '*') {
      // A lone '*' needs its own test: its prefix length would be 0, which LocaleCompareText takes
      // as no limit, and the '*' would be compared literally. For "ab*" the length is 2, so only
      // "ab" is compared.
      match = match || item.size() == 1 ||
              LocaleCompareText(locale, item, key, true, item.size() - 1) == 0;
    }
    if (match) {
      index = i;
      return true;
    }
  }
  // Reached only when nothing matched: counts past the items below the key to get the insertion
  // point.
  index = 0;
  while (index < list.Count() && LocaleCompareText(locale, list[index], key, true) < 0) ++index;
  return false;
}

// Wildcard search and locale changes against a linear scan: items and keys
// from a small alphabet (so prefixes meet), some items ending in '*', the
// locale changed now and then.
TEST(TLocaleStringList, WildcardSearchAndLocaleChangesAgainstALinearScan) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "aAbB\xE9\xC9-";
  std::vector<std::string> pool = testing::RandomStrings(rng, 80, alphabet);
  // The first 30 strings return with a '*' added, so plain items and wildcards with the same
  // beginning meet in one list.
  for (int i = 0; i < 30; ++i) pool.push_back(pool[static_cast<std::size_t>(i)] + "*");
  const std::uint32_t locales[] = {0, kEnUs, 0x10407};
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  for (int round = 0; round < 6; ++round) {
    TLocaleStringList list;
    // Odd rounds keep equal items, so the searches also have to pick the first of several.
    if (round % 2 == 1) list.SetDuplicates(dupAccept);
    for (int step = 0; step < 300; ++step) {
      // Of 20 values, 0 changes the locale, 1 to 3 delete, and the other 16 add. A delete drawn on
      // an empty list becomes an add.
      const int action = static_cast<int>(rng() % 20);
      if (action == 0) {
        list.SetLocaleId(locales[rng() % 3]);
      } else if (action < 4 && list.Count() > 0) {
        list.Delete(static_cast<int>(rng() % static_cast<unsigned>(list.Count())));
      } else {
        list.Add(pool[pick(rng)]);
      }
      // Read after the action, because the action may just have changed it and the checks below
      // must use the order now in force.
      const std::uint32_t locale = list.GetLocaleId();
      for (int i = 1; i < list.Count(); ++i) {
        // Equal neighbours are allowed, as the rounds that accept duplicates produce them.
        ASSERT_LE(LocaleCompareText(locale, list[i - 1], list[i], true), 0)
            << "unsorted at " << i << " step " << step << " locale " << locale;
      }
      for (int probe = 0; probe < 4; ++probe) {
        std::string key = pool[pick(rng)];
        // Takes the '*' off so the key is plain text; only items act as patterns here.
        if (!key.empty() && key.back() == '*') key.pop_back();
        // Adds either nothing or one character, so some keys equal a pool string and others run
        // one character beyond it, which is where prefix matches matter.
        key += alphabet.substr(rng() % alphabet.size(), rng() % 2);
        int expectedIndex = -1;
        const bool expected = LinearFindWildcard(list, key, expectedIndex);
        int index = -1;
        ASSERT_EQ(list.FindWildcard(key, index), expected)
            << "key '" << key << "' step " << step << " locale " << locale;
        ASSERT_EQ(index, expectedIndex) << "key '" << key << "' step " << step;
        // Find after any locale change: the first item not below the key.
        int lowerBound = 0;
        // The same list is also checked through plain Find, whose answer may differ from the
        // wildcard one: it takes '*' literally and reports the lower bound even when an earlier
        // wildcard item matches.
        while (lowerBound < list.Count() &&
               LocaleCompareText(locale, list[lowerBound], key, true) < 0) {
          ++lowerBound;
        }
        const bool equal = lowerBound < list.Count() &&
                           LocaleCompareText(locale, list[lowerBound], key, true) == 0;
        ASSERT_EQ(list.Find(key, index), equal) << "key '" << key << "' step " << step;
        ASSERT_EQ(index, lowerBound) << "key '" << key << "' step " << step;
      }
    }
  }
}

TEST(SameLocaleLists, Cases) {
  TLocaleStringList a, b, c, empty;
  for (const char* s : {"one", "two"}) a.Add(s);
  for (const char* s : {"ONE", "Two"}) b.Add(s);
  for (const char* s : {"one", "three"}) c.Add(s);
  EXPECT_TRUE(SameLocaleLists(0, nullptr, nullptr));
  // A null list equals another null list but not an empty one, whichever side it is on.
  EXPECT_FALSE(SameLocaleLists(0, &empty, nullptr));
  EXPECT_FALSE(SameLocaleLists(0, nullptr, &empty));
  EXPECT_TRUE(SameLocaleLists(0, &empty, &empty));
  EXPECT_TRUE(SameLocaleLists(0, &a, &b));
  EXPECT_TRUE(SameLocaleLists(kEnUs, &a, &b));
  // Both lists hold two items and share the first, so only comparing the second can tell them
  // apart.
  EXPECT_FALSE(SameLocaleLists(0, &a, &c));
  EXPECT_FALSE(SameLocaleLists(0, &a, &empty));
}

}  // namespace
}  // namespace korvel
