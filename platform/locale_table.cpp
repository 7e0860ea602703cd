/*
 * Holds a fixed table of locale records and answers lookups on it. One binary search,
 * LocaleTableIndex, finds the position of an id, and FindLocaleInfo turns that position into a
 * pointer. The search depends on the row order, so a compile-time check stops the build when a row
 * is put in the wrong place. What the functions hand out points into the static array itself, so
 * the caller frees no records.
 */
#include "platform/locale_table.h"

#include <algorithm>
#include <iterator>

namespace korvel {

namespace {

// Ascending by id (FindLocaleInfo searches it by halves). The values are
// those the Windows locale data gives for the locale, written in
// Windows-1252: "\x80" is the euro sign, "\xA3" the pound sign, "\xA0" the
// no-break space used as a thousands separator.
constexpr LocaleInfo kLocales[] = {
    // id, ICU name, display name, abbreviation,
    //   short date, date sep, time sep, decimal, thousands, long time, currency
    {0, "", "ANSI Standard", "ANSI",
     "yyyy-MM-dd", "-", ":", ".", ",", "hh:mm:ss tt", ""},
    {1027, "ca_ES", "Catalan (Spain)", "CAT",
     "dd/MM/yyyy", "/", ":", ",", ".", "H:mm:ss", "\x80"},
    {1029, "cs_CZ", "Czech (Czech Republic)", "CSY",
     "d.M.yyyy", ".", ":", ",", "\xA0", "H:mm:ss", "Kc"},
    {1030, "da_DK", "Danish (Denmark)", "DAN",
     "dd-MM-yyyy", "-", ":", ",", ".", "HH:mm:ss", "kr"},
    {1031, "de_DE", "German (Germany)", "DEU",
     "dd.MM.yyyy", ".", ":", ",", ".", "HH:mm:ss", "\x80"},
    {1033, "en_US", "English (United States)", "ENU",
     "M/d/yyyy", "/", ":", ".", ",", "h:mm:ss tt", "$"},
    {1034, "es_ES@collation=traditional", "Spanish - Traditional Sort", "ESP",
     "dd/MM/yyyy", "/", ":", ",", ".", "H:mm:ss", "\x80"},
    {1035, "fi_FI", "Finnish (Finland)", "FIN",
     "d.M.yyyy", ".", ":", ",", "\xA0", "H:mm:ss", "\x80"},
    {1036, "fr_FR", "French (France)", "FRA",
     "dd/MM/yyyy", "/", ":", ",", "\xA0", "HH:mm:ss", "\x80"},
    {1038, "hu_HU", "Hungarian (Hungary)", "HUN",
     "yyyy. MM. dd.", ".", ":", ",", "\xA0", "H:mm:ss", "Ft"},
    {1039, "is_IS", "Icelandic (Iceland)", "ISL",
     "d.M.yyyy", ".", ":", ",", ".", "HH:mm:ss", "kr."},
    {1040, "it_IT", "Italian (Italy)", "ITA",
     "dd/MM/yyyy", "/", ":", ",", ".", "HH:mm:ss", "\x80"},
    {1043, "nl_NL", "Dutch (Netherlands)", "NLD",
     "d-M-yyyy", "-", ":", ",", ".", "HH:mm:ss", "\x80"},
    {1044, "nb_NO", "Norwegian, Bokm\xE5l (Norway)", "NOR",
     "dd.MM.yyyy", ".", ":", ",", "\xA0", "HH:mm:ss", "kr"},
    {1045, "pl_PL", "Polish (Poland)", "PLK",
     "yyyy-MM-dd", "-", ":", ",", "\xA0", "HH:mm:ss", "zl"},
    {1046, "pt_BR", "Portuguese (Brazil)", "PTB",
     "dd/MM/yyyy", "/", ":", ",", ".", "HH:mm:ss", "R$"},
    {1053, "sv_SE", "Swedish (Sweden)", "SVE",
     "yyyy-MM-dd", "-", ":", ",", "\xA0", "HH:mm:ss", "kr"},
    {1055, "tr_TR", "Turkish (Turkey)", "TRK",
     "dd.MM.yyyy", ".", ":", ",", ".", "HH:mm:ss", "TL"},
    {2055, "de_CH", "German (Switzerland)", "DES",
     "dd.MM.yyyy", ".", ":", ".", "'", "HH:mm:ss", "Fr."},
    {2057, "en_GB", "English (United Kingdom)", "ENG",
     "dd/MM/yyyy", "/", ":", ".", ",", "HH:mm:ss", "\xA3"},
    {2058, "es_MX", "Spanish (Mexico)", "ESM",
     "dd/MM/yyyy", "/", ":", ".", ",", "hh:mm:ss tt", "$"},
    {2060, "fr_BE", "French (Belgium)", "FRB",
     "d/MM/yyyy", "/", ":", ",", ".", "HH:mm:ss", "\x80"},
    {2067, "nl_BE", "Dutch (Belgium)", "NLB",
     "d/MM/yyyy", "/", ":", ",", ".", "H:mm:ss", "\x80"},
    {2070, "pt_PT", "Portuguese (Portugal)", "PTG",
     "dd-MM-yyyy", "-", ":", ",", ".", "HH:mm:ss", "\x80"},
    {3079, "de_AT", "German (Austria)", "DEA",
     "dd.MM.yyyy", ".", ":", ",", ".", "HH:mm:ss", "\x80"},
    {3081, "en_AU", "English (Australia)", "ENA",
     "d/MM/yyyy", "/", ":", ".", ",", "h:mm:ss tt", "$"},
    {3082, "es_ES", "Spanish - Modern Sort", "ESN",
     "dd/MM/yyyy", "/", ":", ",", ".", "H:mm:ss", "\x80"},
    {3084, "fr_CA", "French (Canada)", "FRC",
     "yyyy-MM-dd", "-", ":", ",", "\xA0", "HH:mm:ss", "$"},
    {4105, "en_CA", "English (Canada)", "ENC",
     "dd/MM/yyyy", "/", ":", ".", ",", "h:mm:ss tt", "$"},
    {4108, "fr_CH", "French (Switzerland)", "FRS",
     "dd.MM.yyyy", ".", ":", ".", "'", "HH:mm:ss", "fr."},
    {5129, "en_NZ", "English (New Zealand)", "ENZ",
     "d/MM/yyyy", "/", ":", ".", ",", "h:mm:ss tt", "$"},
    {6153, "en_IE", "English (Ireland)", "ENI",
     "dd/MM/yyyy", "/", ":", ".", ",", "HH:mm:ss", "\x80"},
    // Alternate sort order of 1031 (sort id 1).
    {0x10407, "de_DE@collation=phonebook", "German (German Phone Book)", "DEP",
     "dd.MM.yyyy", ".", ":", ",", ".", "HH:mm:ss", "\x80"},
};

// Compares neighbours, starting at row 1 because row 0 has none before it. The test is >= rather
// than >, so a repeated id, such as two rows of 1033, fails as well as a swapped pair.
constexpr bool IdsAscending() {
  for (std::size_t i = 1; i < std::size(kLocales); ++i) {
    if (kLocales[i - 1].id >= kLocales[i].id) return false;
  }
  return true;
}
static_assert(IdsAscending(), "the locale table must stay sorted by id");
// Ids are unsigned and ascending, so 0 can stand nowhere but first; this check catches its row
// being removed.
static_assert(kLocales[0].id == kNoLocaleId, "locale 0 comes first");

}  // namespace

// The array converts to a span over all its rows, so a position from LocaleTableIndex fits the
// span directly.
std::span<const LocaleInfo> LocaleTable() { return kLocales; }

int LocaleTableIndex(std::uint32_t id) {
  const auto* end = std::end(kLocales);
  // Gives the first row whose id is not below the key, which for a missing id is the next higher
  // one: 1032 lands on the row of 1033.
  const auto* it = std::lower_bound(
      std::begin(kLocales), end, id,
      [](const LocaleInfo& info, std::uint32_t key) { return info.id < key; });
  // The end test must come first, since end is not a row and cannot be read. An id above the last,
  // such as 0x10408, stops there; 1032 fails the comparison, and 1033 passes and gives position 5.
  if (it == end || it->id != id) return -1;
  return static_cast<int>(it - std::begin(kLocales));
}

const LocaleInfo* FindLocaleInfo(std::uint32_t id) {
  const int index = LocaleTableIndex(id);
  // -1 has to be caught before it is used as an array index.
  return index < 0 ? nullptr : &kLocales[index];
}

std::vector<const LocaleInfo*> EnumSystemLocales() {
  std::vector<const LocaleInfo*> result;
  for (const LocaleInfo& info : kLocales) {
    // The shift leaves the sort id: 0x10407 >> 16 is 1, so that row is left out, while 1034 gives
    // 0 and stays in, although it too names a collation.
    if (info.id != kNoLocaleId && (info.id >> 16) == 0) result.push_back(&info);
  }
  return result;
}

}  // namespace korvel
