/*
 * Checks the built-in table of locale formats and the ways to reach it: by position, by id and by
 * system enumeration. The table is walked for its order first, then single ids are looked up and
 * their text fields compared. Ids above 16 bits get separate attention, since the enumeration must
 * leave them out while a direct lookup still finds them.
 */
#include "platform/locale_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvel {
namespace {

TEST(LocaleTable, SortedByIdWithLocaleZeroFirst) {
  const auto table = LocaleTable();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table[0].id, 0u);
  EXPECT_STREQ(table[0].display_name, "ANSI Standard");
  EXPECT_STREQ(table[0].abbreviation, "ANSI");
  // Strictly less also rules out duplicate ids.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].id, table[i].id);
}

TEST(LocaleTable, HoldsTheAcceptedLocales) {
  struct Case {
    std::uint32_t id;
    const char* icu_prefix;
  };
  // Ids 1034 and 3082 share es_ES, so an ICU name does not identify a single entry.
  const Case cases[] = {
      {1033, "en_US"}, {2057, "en_GB"}, {1031, "de_DE"}, {1036, "fr_FR"}, {1034, "es_ES"},
      {3082, "es_ES"}, {1040, "it_IT"}, {1043, "nl_NL"}, {1053, "sv_SE"}, {1030, "da_DK"},
      {1044, "nb_NO"}, {1035, "fi_FI"}, {1046, "pt_BR"}, {2070, "pt_PT"}, {4105, "en_CA"},
      {3084, "fr_CA"}, {2058, "es_MX"}, {3081, "en_AU"}, {1045, "pl_PL"}, {1029, "cs_CZ"},
      {1038, "hu_HU"}, {1055, "tr_TR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const LocaleInfo* info = FindLocaleInfo(c.id);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->id, c.id);
    // With start position 0, rfind can match only at the front, so this is a prefix test that lets
    // the ICU name carry a suffix.
    EXPECT_EQ(std::string(info->icu_name).rfind(c.icu_prefix, 0), 0u) << info->icu_name;
    // Every format value is present; a short date holds its separator.
    for (const char* field : {info->display_name, info->abbreviation, info->short_date_format,
                              info->date_separator, info->time_separator,
                              info->decimal_separator, info->thousands_separator,
                              info->long_time_format, info->currency}) {
      ASSERT_NE(field, nullptr);
      EXPECT_NE(std::string(field), "");
    }
    EXPECT_NE(std::string(info->short_date_format).find(info->date_separator),
              std::string::npos);
    // Equal separators would make a number such as 1,234 ambiguous.
    EXPECT_NE(std::string(info->decimal_separator), info->thousands_separator);
  }
}

TEST(LocaleTable, SampleFormats) {
  const LocaleInfo* us = FindLocaleInfo(1033);
  ASSERT_NE(us, nullptr);
  EXPECT_STREQ(us->short_date_format, "M/d/yyyy");
  EXPECT_STREQ(us->long_time_format, "h:mm:ss tt");
  EXPECT_STREQ(us->decimal_separator, ".");
  EXPECT_STREQ(us->currency, "$");
  const LocaleInfo* de = FindLocaleInfo(1031);
  ASSERT_NE(de, nullptr);
  EXPECT_STREQ(de->short_date_format, "dd.MM.yyyy");
  EXPECT_STREQ(de->decimal_separator, ",");
  EXPECT_STREQ(de->thousands_separator, ".");
  EXPECT_STREQ(de->currency, "\x80");  // the euro sign in Windows-1252
  // 0xA3 is the pound sign in Windows-1252, one byte like the euro sign above.
  EXPECT_STREQ(FindLocaleInfo(2057)->currency, "\xA3");
}

TEST(LocaleTable, UnknownIdsAreAbsent) {
  // 0x20409 has 1033 in its low 16 bits, which is a known id; the lookup must compare the full
  // number and not mask it.
  for (std::uint32_t id : {1u, 1032u, 9999u, 0x20409u, 0xFFFFFFFFu}) {
    EXPECT_EQ(FindLocaleInfo(id), nullptr) << id;
    EXPECT_EQ(LocaleTableIndex(id), -1) << id;
  }
  // Index 0 is a real position, so callers must test for -1 and not for zero.
  EXPECT_EQ(LocaleTableIndex(0), 0);
}

TEST(LocaleTable, SystemEnumerationLeavesOutLocaleZeroAndAlternateSorts) {
  const auto locales = EnumSystemLocales();
  std::set<std::uint32_t> lowIds;
  for (const LocaleInfo* info : locales) {
    EXPECT_NE(info->id, 0u);
    EXPECT_EQ(info->id >> 16, 0u) << info->id;
    // An enumeration keyed by the low 16 bits must not see an id twice.
    EXPECT_TRUE(lowIds.insert(info->id & 0xFFFF).second) << info->id;
  }
  EXPECT_EQ(locales.size() + 2, LocaleTable().size());  // 0 and the phone book
  // 0x10407 is 1031 with a sort number of 1 above the low 16 bits; the enumeration drops it, but
  // lookup by id must not.
  ASSERT_NE(FindLocaleInfo(0x10407), nullptr);
  EXPECT_STREQ(FindLocaleInfo(0x10407)->display_name, "German (German Phone Book)");
}

}  // namespace
}  // namespace korvel
