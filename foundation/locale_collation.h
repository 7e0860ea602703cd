#pragma once

// The one collation rule for stored strings, the matching case mappings,
// the locale-id helpers, name comparison and TLocaleStringList, a sorted
// string list ordered by a locale.
//
// Locale 0 means no locale: strings compare as bytes (upper-cased first
// when case-insensitive) and case mapping uses the default locale's
// Windows-1252 letters. Any other id goes through the platform collation
// (platform/collation.h). Every comparison here is a consistent total order
// and answers -1, 0 or 1; an id the platform does not support compares by
// the rules of locale 0 (tables refuse such ids before use, see
// IsLocaleInstalled).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Three-way comparison of two zero-terminated strings under a locale
// (string sort, accents ignored, case ignored when asked). A length of 0
// compares the whole strings; otherwise at most that many characters of each,
// never past a string's terminator.
int LocaleCompareText(std::uint32_t locale, const char* a, const char* b,
                      bool caseInsensitive, std::size_t length = 0);
// The same for texts held in views; a view is read up to its first zero
// byte, as a zero-terminated string would be.
int LocaleCompareText(std::uint32_t locale, std::string_view a, std::string_view b,
                      bool caseInsensitive, std::size_t length = 0);

// Two single characters, case-sensitive: the locale's collation, or their
// byte values with locale 0.
int LocaleCompareChar(std::uint32_t locale, unsigned char a, unsigned char b);
// The same, for the cursor's character tests.
int CompareLocaleChars(std::uint32_t locale, unsigned char a, unsigned char b);

// True when the byte leads a two-byte character of the system code page.
// The engine's code page (Windows-1252) is single-byte: never.
bool IsLeadByte(unsigned char c);
// Compares the characters at two text positions (a lead byte with its trail
// byte when the code page has such pairs).
int LocaleCompareMbcsChar(std::uint16_t locale, const char* a, const char* b);
// Moves past one character; with a locale it never moves past a terminating
// zero, with locale 0 it always moves one byte.
void AdvanceChar(std::uint32_t locale, const char*& p);
void AdvanceChar(std::uint32_t locale, char*& p);

// In-place case mapping of a zero-terminated string (or of a whole
// std::string): the locale's linguistic mapping, the default locale's with
// locale 0. Characters whose mapping is not a single Windows-1252 character
// stay as they are, so the length never changes.
void LocaleUpperCase(std::uint32_t locale, char* text);
void LocaleLowerCase(std::uint32_t locale, char* text);
void LocaleUpperCase(std::uint32_t locale, std::string& text);
void LocaleLowerCase(std::uint32_t locale, std::string& text);
// One byte mapped as above.
unsigned char LocaleUpperChar(std::uint32_t locale, unsigned char c);
unsigned char LocaleLowerChar(std::uint32_t locale, unsigned char c);

// Case-insensitive comparison of names (tables, indexes, files, extensions)
// under the engine's default locale: -1, 0 or 1.
int CompareNames(std::string_view a, std::string_view b);

// Locale identifiers: bits 0..15 language, bits 16..19 sort id.
std::uint32_t MakeLocaleId(std::uint32_t languageId, std::uint32_t sortId);
// Language identifiers: bits 0..9 primary language, bits 10..15 sub-language.
std::uint16_t MakeLanguageId(std::uint32_t primary, std::uint32_t subLanguage);
std::uint16_t PrimaryLanguageId(std::uint16_t languageId);
std::uint16_t SubLanguageId(std::uint16_t languageId);

// True when the platform supports the locale (0 is not a platform locale).
bool IsLocaleInstalled(std::uint32_t locale);

enum TDuplicates : std::uint8_t { dupIgnore, dupAccept, dupError };

// A string list kept sorted by LocaleCompareText under the list's locale,
// case-insensitive, with an untyped object pointer per item (not owned).
// Created sorted, duplicates ignored, locale 0. Index errors throw
// std::out_of_range; adding a duplicate with dupError throws
// std::invalid_argument. The searches assume a sorted list.
class TLocaleStringList {
 public:
  TLocaleStringList();
  virtual ~TLocaleStringList();
  TLocaleStringList(const TLocaleStringList&) = default;
  TLocaleStringList& operator=(const TLocaleStringList&) = default;

  // A sorted list is re-sorted under the new locale, so Find and Add keep
  // working. Items that the new locale finds equal all stay.
  void SetLocaleId(std::uint32_t locale);
  std::uint32_t GetLocaleId() const { return locale_; }

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }

  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  void* GetObject(int index) const;
  void PutObject(int index, void* object);

  // Adds in sorted place (appends when unsorted); returns the item's index.
  // An existing item with dupIgnore is left alone and its index returned.
  int Add(std::string_view text);
  int AddObject(std::string_view text, void* object);
  // Position of the item, -1 when absent.
  int IndexOf(std::string_view text) const;
  void Delete(int index);
  void Clear();

  // Sorts by the list's locale (case-insensitive, whole strings).
  virtual void Sort();
  // Binary search; index receives the match or the insertion point.
  virtual bool Find(std::string_view key, int& index) const;
  // Find, except that an item ending in '*' also matches every key that
  // begins with the item's text before the '*' (compared over that many
  // characters, as LocaleCompareText with a length does). Such items do not
  // sort next to the keys they match, so they are not found by bisection:
  // the list keeps their positions and tests them one by one. index receives
  // the first matching item in list order, or Find's insertion point.
  virtual bool FindWildcard(std::string_view key, int& index) const;
  // Find from the lower bound index (in) comparing only the first n
  // characters (at most 65535) of item and key; n = 0 matches every item.
  virtual bool FindPartial(std::string_view key, int& index, int n) const;

 private:
  struct Item {
    std::string text;
    void* object = nullptr;
  };
  enum class SearchMode { kWhole, kPartial };
  bool Search(std::string_view key, int& index, int low, SearchMode mode,
              std::size_t length) const;
  int Compare(std::string_view item, std::string_view key, SearchMode mode,
              std::size_t length) const;
  void CheckIndex(int index) const;
  bool WildcardMatches(std::string_view item, std::string_view key) const;
  void FindWildcardItems();

  std::vector<Item> items_;
  // Positions of the items that end in '*', ascending.
  std::vector<int> wildcards_;
  std::uint32_t locale_ = 0;
  bool sorted_ = true;
  TDuplicates duplicates_ = dupIgnore;
};

// True when both lists are absent, or both present with equally many items
// that are pairwise equal under LocaleCompareText (case-insensitive).
bool SameLocaleLists(std::uint32_t locale, const TLocaleStringList* a,
                     const TLocaleStringList* b);

}  // namespace korvel
