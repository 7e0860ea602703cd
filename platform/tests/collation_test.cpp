#include "platform/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/locale_table.h"
#include "testing/total_order.h"

namespace korvel {
namespace {

constexpr std::uint32_t kStringSort = kSortStringSort | kNormIgnoreNonSpace;
constexpr std::uint32_t kStringSortNoCase = kStringSort | kNormIgnoreCase;

int Cmp(std::uint32_t locale, std::uint32_t flags, const std::string& a, const std::string& b) {
  return PlatformCompareText(locale, flags, a, b);
}

TEST(Cp1252, RoundTripsEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char16_t u = Cp1252ToUtf16(static_cast<std::uint8_t>(b));
    EXPECT_EQ(Utf16ToCp1252(u), b) << b;
  }
  EXPECT_EQ(Cp1252ToUtf16(0x80), u'\u20AC');
  EXPECT_EQ(Cp1252ToUtf16(0x9F), u'\u0178');
  EXPECT_EQ(Cp1252ToUtf16(0xE9), u'\u00E9');
  EXPECT_EQ(Utf16ToCp1252(U'\u0130'), -1);  // Turkish dotted capital I
  EXPECT_EQ(Utf16ToCp1252(U'\u039C'), -1);
}

TEST(PlatformCollation, SupportsTheTableButNotLocaleZeroOrUnknownIds) {
  for (const LocaleInfo& info : LocaleTable()) {
    EXPECT_EQ(PlatformLocaleSupported(info.id), info.id != 0) << info.id;
  }
  EXPECT_FALSE(PlatformLocaleSupported(9999));
  EXPECT_EQ(Cmp(9999, kStringSort, "a", "b"), kCompareFailed);
  EXPECT_EQ(Cmp(0, kStringSort, "a", "a"), kCompareFailed);
  EXPECT_EQ(PlatformUpperCaseTable(9999), nullptr);
  EXPECT_EQ(PlatformLowerCaseTable(0), nullptr);
}

// The flags decide what counts as a difference.
TEST(PlatformCollation, FlagsTable) {
  struct Case {
    std::uint32_t flags;
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      // Case: equal only when ignoring case.
      {kStringSortNoCase, "abc", "ABC", 0},
      {kStringSort, "abc", "ABC", -1},
      {kSortStringSort | kNormIgnoreCase,
       "Stra\xDF"
       "e",
       "STRA\xDF"
       "E",
       0},
      // Accents: equal only when ignoring non-spacing marks.
      {kStringSort, "resume", "r\xE9sum\xE9", 0},
      {kStringSortNoCase, "RESUME", "r\xE9sum\xE9", 0},
      {kSortStringSort, "resume", "r\xE9sum\xE9", -1},
      {kSortStringSort | kNormIgnoreCase, "RESUME", "r\xE9sum\xE9", -1},
      // Letters sort alphabetically, not by code.
      {kStringSort, "apple", "Banana", -1},
      {kStringSort, "\xE9t\xE9", "f", -1},
      {kStringSort, "z",
       "\xC0"
       "b",
       1},
      // A prefix sorts first.
      {kStringSort, "ab", "abc", -1},
      {kStringSort, "", "a", -1},
      // Characters ICU ignores still make strings distinct.
      {kStringSortNoCase,
       "a\x01"
       "b",
       "ab", -1},
      {kStringSortNoCase,
       "a\xAD"
       "b",
       "ab", 1},
      // Compatibility variants differ even at primary strength.
      {kStringSortNoCase, "\xAA", "a", 1},
      // Punctuation counts in string sort.
      {kStringSort, "a-b", "ab", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " flags " + std::to_string(c.flags));
    EXPECT_EQ(Cmp(1033, c.flags, c.a, c.b), c.expected);
    EXPECT_EQ(Cmp(1033, c.flags, c.b, c.a), -c.expected);
  }
}

TEST(PlatformCollation, WordSortKeepsHyphenatedWordsTogether) {
  const std::uint32_t word = kNormIgnoreCase;
  // Word sort: hyphens and apostrophes decide only between words that are
  // otherwise equal, so "co-op" stays beside "coop".
  EXPECT_EQ(Cmp(1033, word, "co-op", "coop"), -1);
  EXPECT_EQ(Cmp(1033, word, "co-op", "coo"), 1);
  EXPECT_EQ(Cmp(1033, word, "co-op", "coopa"), -1);
  EXPECT_EQ(Cmp(1033, word, "it's", "itr"), 1);
  EXPECT_EQ(Cmp(1033, word, "it's", "ITS"), -1);
  // String sort: the hyphen is a symbol that sorts before every letter.
  EXPECT_EQ(Cmp(1033, word | kSortStringSort, "co-op", "coo"), -1);
  EXPECT_EQ(Cmp(1033, word | kSortStringSort, "it's", "itr"), -1);
}

TEST(PlatformCollation, LocaleTailorings) {
  // Traditional Spanish sorts "ch" as a letter after "c"; modern does not.
  EXPECT_EQ(Cmp(1034, kStringSort, "cz", "ch"), -1);
  EXPECT_EQ(Cmp(3082, kStringSort, "cz", "ch"), 1);
  // Swedish puts a-umlaut after z; English beside a.
  EXPECT_EQ(Cmp(1053, kStringSort, "\xE4", "z"), 1);
  EXPECT_EQ(Cmp(1033, kStringSort, "\xE4", "z"), -1);
  // The German phone book reads a-umlaut as "ae".
  EXPECT_EQ(Cmp(0x10407, kStringSort,
                "\xE4"
                "f",
                "af"),
            -1);
  EXPECT_EQ(Cmp(1031, kStringSort,
                "\xE4"
                "f",
                "af"),
            0);  // only an accent apart
  EXPECT_EQ(Cmp(1031, kSortStringSort,
                "\xE4"
                "f",
                "af"),
            1);
  EXPECT_EQ(Cmp(0x10407, kStringSort,
                "M\xFC"
                "ller",
                "Muf"),
            -1);
  EXPECT_EQ(Cmp(1031, kStringSort,
                "M\xFC"
                "ller",
                "Muf"),
            1);
}

TEST(PlatformCollation, CaseTables) {
  const TCaseTable* upper = PlatformUpperCaseTable(1033);
  const TCaseTable* lower = PlatformLowerCaseTable(1033);
  ASSERT_NE(upper, nullptr);
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ((*upper)['a'], 'A');
  EXPECT_EQ((*upper)[0xE9], 0xC9);  // e acute
  EXPECT_EQ((*upper)[0xFF], 0x9F);  // y diaeresis to its capital at 0x9F
  EXPECT_EQ((*upper)[0x9A], 0x8A);  // s caron
  EXPECT_EQ((*upper)[0xDF], 0xDF);  // sharp s has no one-character capital
  EXPECT_EQ((*upper)[0xB5], 0xB5);  // micro sign: its capital is not in the code page
  EXPECT_EQ((*lower)['Q'], 'q');
  EXPECT_EQ((*lower)[0x8C], 0x9C);  // OE ligature
  // Turkish: the capital of i is a dotted I that Windows-1252 lacks.
  EXPECT_EQ((*PlatformUpperCaseTable(1055))['i'], 'i');
  EXPECT_EQ((*PlatformLowerCaseTable(1055))['I'], 'I');
  EXPECT_EQ((*PlatformUpperCaseTable(1055))['a'], 'A');
}

TEST(PlatformCollation, AccentFolding) {
  const TCaseTable& fold = AccentFoldTable();
  EXPECT_EQ(fold[0xE9], 'e');
  EXPECT_EQ(fold[0xC7], 'C');
  EXPECT_EQ(fold[0xFF], 'y');
  EXPECT_EQ(fold[0x9F], 'Y');
  EXPECT_EQ(fold[0x8A], 'S');
  EXPECT_EQ(fold[0xD8], 0xD8);  // O with stroke does not decompose
  EXPECT_EQ(fold[0xDF], 0xDF);
  for (int b = 0; b < 128; ++b) EXPECT_EQ(fold[b], b);
}

// Windows-1252 characters where collations disagree with bytes: case pairs,
// accents, ligatures, ignorables, punctuation.
const std::string kAlphabet =
    "aAbBcCsSzZ\xE1\xC1\xE4\xC4\xE9\xC9\xDF\xE6\xC6\xAA\xBA\xFF\x9F\x8A\x9A"
    "-' \x01\xAD\x7F\x81"
    "0129.,";

void ExpectTotalOrder(const testing::TextComparator& cmp, unsigned seed) {
  testing::ExpectTotalOrder(cmp, seed, 120, kAlphabet);
}

TEST(PlatformCollation, EveryFlagCombinationIsATotalOrder) {
  const std::uint32_t locales[] = {1033, 1034, 1053, 1055, 0x10407};
  const std::uint32_t flagSets[] = {kStringSort, kStringSortNoCase, kSortStringSort,
                                     kNormIgnoreCase, 0};
  unsigned seed = 1;
  for (std::uint32_t locale : locales) {
    for (std::uint32_t flags : flagSets) {
      SCOPED_TRACE("locale " + std::to_string(locale) + " flags " + std::to_string(flags));
      ExpectTotalOrder(
          [&](const std::string& a, const std::string& b) { return Cmp(locale, flags, a, b); },
          seed++);
    }
  }
}

TEST(PlatformCollation, FirstUseFromManyThreadsAgrees) {
  // Every locale is built on first use; many threads race for it here.
  std::vector<std::uint32_t> ids;
  for (const LocaleInfo& info : LocaleTable()) {
    if (info.id != 0) ids.push_back(info.id);
  }
  const std::string a = "R\xE9sum\xE9-co";
  const std::string b = "resume-CO";
  std::vector<std::vector<int>> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::uint32_t id : ids) {
          results[t].push_back(PlatformCompareText(id, kStringSortNoCase, a, b));
          results[t].push_back(PlatformCompareText(id, kSortStringSort, a, b));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(results[t], results[0]);
  EXPECT_EQ(PlatformCompareText(1033, kStringSortNoCase, a, b), 0);
}

}  // namespace
}  // namespace korvel
