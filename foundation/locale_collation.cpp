/*
 * Compares and case-maps Windows-1252 text under a numeric locale id, and builds a searchable
 * string list on that comparison. Text is first cut at its zero byte or length limit, then goes to
 * the platform collation; locale 0, or a platform call that fails, falls back to a byte comparison
 * using built-in case tables. TLocaleStringList bisects with the same comparison it sorts by, so
 * its order must be rebuilt when the locale changes. It also records where items ending in '*'
 * stand, and each insertion, deletion or sort has to keep those positions in step with the items.
 */
#include "foundation/locale_collation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "platform/collation.h"
#include "platform/locale_table.h"

namespace korvel {

namespace {

using CaseTable = std::array<std::uint8_t, 256>;

// Case pairs of Windows-1252 outside the ASCII letters: upper, lower.
constexpr std::uint8_t kExtraPairs[][2] = {
    {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x9F, 0xFF}};

// 0xD7 is the multiplication sign, and adding 32 to it would give 0xF7, the division sign, so it
// must not count as a letter. The range stops at 0xDE because 0xDF, the sharp s, has no
// single-byte upper case.
constexpr bool IsUpperLatin1Letter(int c) { return c >= 0xC0 && c <= 0xDE && c != 0xD7; }

// Locale 0 maps case like the default locale does on Windows-1252 text,
// without needing the platform's locale data.
constexpr CaseTable MakeCaseTable(bool upper) {
  CaseTable t{};
  // Starts as the identity, so a byte without a case partner maps to itself.
  for (int c = 0; c < 256; ++c) t[c] = static_cast<std::uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) {
    if (upper) {
      t[c + 32] = static_cast<std::uint8_t>(c);
    } else {
      t[c] = static_cast<std::uint8_t>(c + 32);
    }
  }
  // Upper and lower case are 32 apart in this range too: 0xC9 pairs with 0xE9. The upper table is
  // written at the lower-case index, the lower table at the upper-case index.
  for (int c = 0; c < 256; ++c) {
    if (!IsUpperLatin1Letter(c)) continue;
    if (upper) {
      t[c + 32] = static_cast<std::uint8_t>(c);
    } else {
      t[c] = static_cast<std::uint8_t>(c + 32);
    }
  }
  // These pairs need listing because their distance is not 32: 0x8A and 0x9A are 16 apart, 0x9F
  // and 0xFF are 96 apart.
  for (const auto& pair : kExtraPairs) {
    if (upper) {
      t[pair[1]] = pair[0];
    } else {
      t[pair[0]] = pair[1];
    }
  }
  return t;
}

// Both tables are computed at compile time, so they are ready even for code that runs during
// static initialisation.
constexpr CaseTable kUpper0 = MakeCaseTable(true);
constexpr CaseTable kLower0 = MakeCaseTable(false);

// An id for which the platform has no table gets the locale 0 mapping, so callers receive a usable
// table in every case.
const CaseTable& UpperTable(std::uint32_t locale) {
  if (locale != kNoLocaleId) {
    if (const TCaseTable* t = PlatformUpperCaseTable(locale)) return *t;
  }
  return kUpper0;
}

const CaseTable& LowerTable(std::uint32_t locale) {
  if (locale != kNoLocaleId) {
    if (const TCaseTable* t = PlatformLowerCaseTable(locale)) return *t;
  }
  return kLower0;
}

// The text up to its first zero byte, and to at most length characters
// when a length is given.
std::string_view Bounded(std::string_view text, std::size_t length) {
  // The zero is looked for before the limit applies: "ab", a zero and "cd" with length 4 gives
  // "ab". A length of 0 sets no limit.
  const std::size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  if (length != 0 && text.size() > length) text = text.substr(0, length);
  return text;
}

// A null pointer becomes an empty view and so compares equal to "". With length 0 the text must be
// zero-terminated; with a length, a fixed field filled to its last byte needs no terminator.
std::string_view BoundedPointer(const char* text, std::size_t length) {
  if (text == nullptr) return {};
  if (length == 0) return std::string_view(text);
  // Never read past the terminator, nor past the given length.
  const void* zero = std::memchr(text, 0, length);
  const std::size_t n =
      zero == nullptr ? length : static_cast<std::size_t>(static_cast<const char*>(zero) - text);
  return std::string_view(text, n);
}

// std::memcmp promises only the sign of its result, so it is reduced to the -1, 0 or 1 that
// callers expect.
int Sign(int v) { return (v > 0) - (v < 0); }

// The rules of locale 0: bytes ascending, upper-cased first when
// case-insensitive; a proper prefix sorts first.
int ByteCompare(std::string_view a, std::string_view b, bool caseInsensitive) {
  const std::size_t n = std::min(a.size(), b.size());
  if (!caseInsensitive) {
    // An empty view may hold a null data pointer, which std::memcmp must not be given even for
    // zero bytes.
    const int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (r != 0) return Sign(r);
  } else {
    // The loop header has no increment: a matching block advances i by 8, a matching single
    // character by 1.
    for (std::size_t i = 0; i < n;) {
      // Skip identical runs eight bytes at a time.
      if (i + 8 <= n) {
        // Copying with std::memcpy allows unaligned positions. Equal bytes stay equal after
        // upper-casing, so an equal block can be skipped; an unequal one may differ only in case
        // and is decided byte by byte.
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x == y) {
          i += 8;
          continue;
        }
      }
      // The cast matters where char is signed: 0xE9 would otherwise become a negative index.
      const std::uint8_t x = kUpper0[static_cast<std::uint8_t>(a[i])];
      const std::uint8_t y = kUpper0[static_cast<std::uint8_t>(b[i])];
      if (x != y) return x < y ? -1 : 1;
      ++i;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Both texts must already be cut to their bounds. Accents are ignored only on the platform path;
// the byte rules keep 0xC9 and 'E' apart, so the same two texts can compare differently under
// locale 0.
int CompareBounded(std::uint32_t locale, std::string_view a, std::string_view b,
                   bool caseInsensitive) {
  if (locale != kNoLocaleId) {
    const std::uint32_t flags =
        kSortStringSort | kNormIgnoreNonSpace | (caseInsensitive ? kNormIgnoreCase : 0);
    const int r = PlatformCompareText(locale, flags, a, b);
    if (r != kCompareFailed) return r;
  }
  return ByteCompare(a, b, caseInsensitive);
}

template <typename Table>
void MapInPlace(const Table& table, char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p) {
    *p = static_cast<char>(table[static_cast<std::uint8_t>(*p)]);
  }
}

// Unlike the pointer form, this one runs over the whole string and does not stop at an embedded
// zero.
template <typename Table>
void MapInPlace(const Table& table, std::string& text) {
  for (char& c : text) c = static_cast<char>(table[static_cast<std::uint8_t>(c)]);
}

}  // namespace

int LocaleCompareText(std::uint32_t locale, const char* a, const char* b,
                      bool caseInsensitive, std::size_t length) {
  return CompareBounded(locale, BoundedPointer(a, length), BoundedPointer(b, length),
                        caseInsensitive);
}

int LocaleCompareText(std::uint32_t locale, std::string_view a, std::string_view b,
                      bool caseInsensitive, std::size_t length) {
  return CompareBounded(locale, Bounded(a, length), Bounded(b, length), caseInsensitive);
}

// No ignore-case flag is passed, so case can decide the result. Under locale 0, 'a' (97) comes
// after 'B' (66).
int LocaleCompareChar(std::uint32_t locale, unsigned char a, unsigned char b) {
  if (locale != kNoLocaleId) {
    const char ca = static_cast<char>(a);
    const char cb = static_cast<char>(b);
    const int r = PlatformCompareText(locale, kSortStringSort | kNormIgnoreNonSpace,
                                      std::string_view(&ca, 1), std::string_view(&cb, 1));
    if (r != kCompareFailed) return r;
  }
  return a == b ? 0 : (a < b ? -1 : 1);
}

int CompareLocaleChars(std::uint32_t locale, unsigned char a, unsigned char b) {
  return LocaleCompareChar(locale, a, b);
}

// Engine text is Windows-1252 under every locale of the locale table: none
// of them is a Japanese, Chinese or Korean locale, whose double-byte code
// pages (932, 936, 949, 950) would have lead bytes.
bool IsLeadByte(unsigned char) { return false; }

// A null pointer is read as a zero character, the same as standing at the end of a text.
int LocaleCompareMbcsChar(std::uint16_t locale, const char* a, const char* b) {
  const auto ua = static_cast<unsigned char>(a == nullptr ? 0 : a[0]);
  const auto ub = static_cast<unsigned char>(b == nullptr ? 0 : b[0]);
  const int r = LocaleCompareChar(locale, ua, ub);
  if (r != 0 || locale == 0 || !IsLeadByte(ua)) return r;
  const auto ta = static_cast<unsigned char>(a[1]);
  const auto tb = static_cast<unsigned char>(b[1]);
  if (ta == 0 && tb == 0) return 0;
  if (ta == 0) return -1;
  if (tb == 0) return 1;
  return LocaleCompareChar(locale, ta, tb);
}

void AdvanceChar(std::uint32_t locale, const char*& p) {
  if (p == nullptr) return;
  if (locale == kNoLocaleId) {
    ++p;
    return;
  }
  if (*p == '\0') return;
  if (IsLeadByte(static_cast<unsigned char>(*p)) && p[1] != '\0') {
    p += 2;
  } else {
    ++p;
  }
}

// A char* cannot bind to the const char*& parameter, so a copy is advanced and the distance it
// moved is applied to p. A null p moves by 0.
void AdvanceChar(std::uint32_t locale, char*& p) {
  const char* q = p;
  AdvanceChar(locale, q);
  p += q - p;
}

void LocaleUpperCase(std::uint32_t locale, char* text) { MapInPlace(UpperTable(locale), text); }
void LocaleLowerCase(std::uint32_t locale, char* text) { MapInPlace(LowerTable(locale), text); }
void LocaleUpperCase(std::uint32_t locale, std::string& text) {
  MapInPlace(UpperTable(locale), text);
}
void LocaleLowerCase(std::uint32_t locale, std::string& text) {
  MapInPlace(LowerTable(locale), text);
}

unsigned char LocaleUpperChar(std::uint32_t locale, unsigned char c) {
  return UpperTable(locale)[c];
}

unsigned char LocaleLowerChar(std::uint32_t locale, unsigned char c) {
  return LowerTable(locale)[c];
}

// Accents are not ignored here, unlike in LocaleCompareText, and the names are passed on whole,
// without a cut at a zero byte.
int CompareNames(std::string_view a, std::string_view b) {
  const int r = PlatformCompareText(kDefaultLocaleId, kNormIgnoreCase, a, b);
  if (r != kCompareFailed) return r;
  return ByteCompare(a, b, true);
}

// Language 1033 with sort id 1 gives 65536 + 1033 = 66569. sortId is not masked, so the caller has
// to keep it within its four bits.
std::uint32_t MakeLocaleId(std::uint32_t languageId, std::uint32_t sortId) {
  return sortId * 65536u + (languageId & 0xFFFFu);
}

// Primary language 9 with sub-language 2 gives 2 * 1024 + 9 = 2057; PrimaryLanguageId and
// SubLanguageId split that back into 9 and 2.
std::uint16_t MakeLanguageId(std::uint32_t primary, std::uint32_t subLanguage) {
  return static_cast<std::uint16_t>(subLanguage * 1024u + (primary & 0xFFu));
}

std::uint16_t PrimaryLanguageId(std::uint16_t languageId) {
  return static_cast<std::uint16_t>(languageId & 0x3FFu);
}

std::uint16_t SubLanguageId(std::uint16_t languageId) {
  return static_cast<std::uint16_t>(languageId >> 10);
}

bool IsLocaleInstalled(std::uint32_t locale) {
  return locale != kNoLocaleId && PlatformLocaleSupported(locale);
}

// ---------------------------------------------------------------------------
// TLocaleStringList

TLocaleStringList::TLocaleStringList() = default;
TLocaleStringList::~TLocaleStringList() = default;

// Must run before an index is cast to std::size_t, where a negative value would turn into a huge
// position.
void TLocaleStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
}

// The reference points into the item vector, so adding, deleting, sorting or clearing can
// invalidate it.
const std::string& TLocaleStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].text;
}

void* TLocaleStringList::GetObject(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].object;
}

void TLocaleStringList::PutObject(int index, void* object) {
  CheckIndex(index);
  items_[static_cast<std::size_t>(index)].object = object;
}

// The flag is set before the virtual Sort runs, so an override already sees a sorted list.
// Switching sorting off leaves the items in their present order.
void TLocaleStringList::SetSorted(bool sorted) {
  if (sorted && !sorted_) {
    sorted_ = true;
    Sort();
  }
  sorted_ = sorted;
}

void TLocaleStringList::SetLocaleId(std::uint32_t locale) {
  if (locale == locale_) return;
  locale_ = locale;
  if (sorted_) Sort();
}

namespace {
bool IsWildcardItem(std::string_view text) { return !text.empty() && text.back() == '*'; }
}  // namespace

// Scanning by rising index leaves the positions ascending, which the std::lower_bound calls and
// the early exit in FindWildcard rely on.
void TLocaleStringList::FindWildcardItems() {
  wildcards_.clear();
  for (int i = 0; i < Count(); ++i) {
    if (IsWildcardItem(items_[static_cast<std::size_t>(i)].text)) wildcards_.push_back(i);
  }
}

int TLocaleStringList::Add(std::string_view text) { return AddObject(text, nullptr); }

// Duplicates are checked only in a sorted list. With dupIgnore the existing item keeps its own
// object and the one passed in is not stored. With dupAccept, Find returns the first equal item,
// so the new one goes in front of its equals.
int TLocaleStringList::AddObject(std::string_view text, void* object) {
  int index = Count();
  if (sorted_) {
    if (Find(text, index)) {
      if (duplicates_ == dupIgnore) return index;
      if (duplicates_ == dupError) {
        throw std::invalid_argument("String list does not allow duplicates");
      }
    }
  }
  // Room first, so the positions never go out of step with the items.
  if (IsWildcardItem(text)) wildcards_.reserve(wildcards_.size() + 1);
  items_.insert(items_.begin() + index, Item{std::string(text), object});
  // Positions at or after the insertion move up by one before the new one is recorded: with
  // wildcards at 1 and 4, inserting "b*" at 3 gives 1, 3, 5.
  auto at = std::lower_bound(wildcards_.begin(), wildcards_.end(), index);
  for (auto it = at; it != wildcards_.end(); ++it) ++*it;
  if (IsWildcardItem(text)) wildcards_.insert(at, index);
  return index;
}

int TLocaleStringList::IndexOf(std::string_view text) const {
  if (sorted_) {
    int index = 0;
    return Find(text, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (LocaleCompareText(locale_, items_[static_cast<std::size_t>(i)].text, text, true) == 0) {
      return i;
    }
  }
  return -1;
}

void TLocaleStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
  // The reverse of insertion: with wildcards at 1, 3 and 5, deleting item 3 drops that entry and
  // moves 5 down to 4.
  auto at = std::lower_bound(wildcards_.begin(), wildcards_.end(), index);
  if (at != wildcards_.end() && *at == index) at = wildcards_.erase(at);
  for (auto it = at; it != wildcards_.end(); ++it) --*it;
}

void TLocaleStringList::Clear() {
  items_.clear();
  wildcards_.clear();
}

void TLocaleStringList::Sort() {
  // LocaleCompareText is a total order, so this is a strict weak ordering.
  std::stable_sort(items_.begin(), items_.end(), [this](const Item& x, const Item& y) {
    return LocaleCompareText(locale_, x.text, y.text, true) < 0;
  });
  FindWildcardItems();
}

int TLocaleStringList::Compare(std::string_view item, std::string_view key, SearchMode mode,
                               std::size_t length) const {
  switch (mode) {
    case SearchMode::kWhole:
      return LocaleCompareText(locale_, item, key, true);
    // Length 0 needs its own answer because LocaleCompareText takes 0 to mean the whole string.
    case SearchMode::kPartial:
      // Comparing no characters finds every item equal.
      if (length == 0) return 0;
      return LocaleCompareText(locale_, item, key, true, length);
  }
  return 0;
}

// Bisects from low to the end of the list, so the items there must be ordered by the comparison
// that mode selects. When nothing matches, index is where the key would be inserted; for an empty
// range that is low itself.
bool TLocaleStringList::Search(std::string_view key, int& index, int low, SearchMode mode,
                               std::size_t length) const {
  bool found = false;
  int high = Count() - 1;
  // Without a locale a whole comparison is the bytes' up to each text's
  // zero: the key is cut once, not at every probe.
  const bool plain = locale_ == kNoLocaleId && mode == SearchMode::kWhole;
  if (plain) key = Bounded(key, 0);
  while (low <= high) {
    const int probe = low + (high - low) / 2;
    const std::string& item = items_[static_cast<std::size_t>(probe)].text;
    const int c =
        plain ? ByteCompare(Bounded(item, 0), key, true) : Compare(item, key, mode, length);
    if (c < 0) {
      low = probe + 1;
    } else {
      high = probe - 1;
      if (c == 0) {
        found = true;
        // Setting low to probe, with high already below it, ends the loop at this match. With
        // dupAccept the search goes on to the left: in a, b, b, b, c the key b gives index 1
        // instead of the first probe, 2.
        if (duplicates_ != dupAccept) low = probe;
      }
    }
  }
  index = low;
  return found;
}

bool TLocaleStringList::Find(std::string_view key, int& index) const {
  return Search(key, index, 0, SearchMode::kWhole, 0);
}

// For "ab*" two characters are compared, so "Abacus" matches and "a" does not. The item must not
// be empty, which holds for entries of wildcards_.
bool TLocaleStringList::WildcardMatches(std::string_view item, std::string_view key) const {
  // A bare "*" has an empty prefix: every key begins with it.
  if (item.size() == 1) return true;
  return LocaleCompareText(locale_, item, key, true, item.size() - 1) == 0;
}

// For the key "abc" in a list of "a*" and "abc" under locale 0, Find gives 1, but "a*" at 0 also
// matches and wins. If no wildcard matches, Find's result and index stand.
bool TLocaleStringList::FindWildcard(std::string_view key, int& index) const {
  const bool found = Find(key, index);
  // Only a wildcard item before an exact match can come first.
  for (const int w : wildcards_) {
    if (found && w >= index) break;
    if (WildcardMatches(items_[static_cast<std::size_t>(w)].text, key)) {
      index = w;
      return true;
    }
  }
  return found;
}

bool TLocaleStringList::FindPartial(std::string_view key, int& index, int n) const {
  // A start beyond the end is clamped to Count(), which leaves nothing to search and returns false
  // with index at Count(). A negative n counts as 0.
  const int low = std::clamp(index, 0, Count());
  const std::size_t length = static_cast<std::size_t>(std::clamp(n, 0, 65535));
  return Search(key, index, low, SearchMode::kPartial, length);
}

bool SameLocaleLists(std::uint32_t locale, const TLocaleStringList* a,
                     const TLocaleStringList* b) {
  // With a list missing, the pointers are equal only if both are null.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->Count() != b->Count()) return false;
  // Items are compared position by position, so the same texts in another order do not match. The
  // attached objects are not compared.
  for (int i = 0; i < a->Count(); ++i) {
    if (LocaleCompareText(locale, a->Strings(i), b->Strings(i), true) != 0) return false;
  }
  return true;
}

}  // namespace korvel
