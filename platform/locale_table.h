#pragma once

// The Windows locale ids the engine accepts, with what the engine reads of
// each: its ICU name for collation and case mapping, the names shown to a
// user, and the date, time and number formats.
//
// Texts are Windows-1252 bytes (the engine's text form). Formats use the
// Windows locale format letters: d, dd (day), M, MM (month), yyyy (year),
// h, hh (12-hour), H, HH (24-hour), mm (minute), ss (second), tt (AM/PM);
// a one-letter hour means no leading zero, "tt" means a 12-hour clock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel {

// The id of locale 0: no locale, strings compare as bytes.
inline constexpr std::uint32_t kNoLocaleId = 0;
// The engine's default (user) locale: English (United States).
inline constexpr std::uint32_t kDefaultLocaleId = 1033;

struct LocaleInfo {
  std::uint32_t id;                 // Windows locale id (sort id in bits 16..19)
  const char* icu_name;             // ICU locale id; empty for locale 0
  const char* display_name;         // "English (United States)"
  const char* abbreviation;         // three-letter Windows abbreviation, "ENU"
  const char* short_date_format;    // "M/d/yyyy"
  const char* date_separator;       // "/"
  const char* time_separator;       // ":"
  const char* decimal_separator;    // "."
  const char* thousands_separator;  // ","
  const char* long_time_format;     // "h:mm:ss tt"
  const char* currency;             // "$"
};

// Every accepted id, locale 0 first, in ascending id order (alternate sort
// orders such as the German phone book, id 0x10407, included).
std::span<const LocaleInfo> LocaleTable();

// The entry of an id, or nullptr when the engine does not accept it.
[[nodiscard]] const LocaleInfo* FindLocaleInfo(std::uint32_t id);

// Position of an id in LocaleTable(), or -1.
[[nodiscard]] int LocaleTableIndex(std::uint32_t id);

// The locales the platform reports as installed, as an enumeration of the
// system's locales would: without locale 0 and without alternate sort
// orders (those have a sort id above 0 and are derived by their users).
std::vector<const LocaleInfo*> EnumSystemLocales();

}  // namespace korvel
