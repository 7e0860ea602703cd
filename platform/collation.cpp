/*
 * Compares and case-maps Windows-1252 text by the rules of a locale, using ICU. The public
 * functions go through GetLocale, which turns the locale id into a table index and builds that
 * locale's collators and byte tables once, on first use; afterwards they are only read, so
 * comparisons share them without a lock. A comparison picks one of four collators by its flags,
 * may first run without hyphens and apostrophes, then runs on the full texts, and settles a
 * remaining tie by folded bytes. The accent table depends on no locale and is built separately.
 */
#include "platform/collation.h"

#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/locale_table.h"

namespace korvel {

namespace {

// Unicode characters of bytes 0x80..0x9F; the rest of Windows-1252 equals
// ISO-8859-1. Undefined bytes keep their value (C1 controls).
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Evaluated at compile time, so the table is ready before any static constructor runs. Byte 0x80
// takes entry 0 of the list above, while 0xE9 simply becomes U+00E9.
constexpr std::array<char16_t, 256> MakeToUnicode() {
  std::array<char16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= 0x80 && c <= 0x9F ? kHighControls[c - 0x80] : static_cast<char16_t>(c);
  }
  return t;
}
constexpr std::array<char16_t, 256> kToUnicode = MakeToUnicode();

// Index of the collator for the case and non-spacing flags.
constexpr int kVariants = 4;
// The two flags are bits 0x1 and 0x2, so the masked value is itself an index from 0 to 3. The
// string sort bit drops out: 0x1001 gives variant 1.
int VariantOf(std::uint32_t flags) {
  return static_cast<int>(flags & (kNormIgnoreCase | kNormIgnoreNonSpace));
}

// Everything one locale needs, built once on first use and kept for the
// life of the process (comparisons may run during static destruction).
struct LocaleCollation {
  // Set last, after the collators and tables are complete. A locale whose build failed keeps false
  // and is reported as unsupported from then on, without another try.
  bool ok = false;
  UCollator* collators[kVariants] = {};
  TCaseTable upper{};
  TCaseTable lower{};
  // Per variant: the folding the flags themselves ask for, used to order
  // strings ICU finds equal.
  TCaseTable fold[kVariants]{};
};

// Both vectors are indexed by position in the locale table and keep the size given here, because a
// once_flag can be neither moved nor copied.
struct Registry {
  explicit Registry(std::size_t n) : once(n), slots(n) {}
  std::vector<std::once_flag> once;
  std::vector<std::unique_ptr<LocaleCollation>> slots;
};

Registry& GetRegistry() {
  // Never destroyed, see LocaleCollation.
  static Registry* registry = new Registry(LocaleTable().size());
  return *registry;
}

// Starts each byte as its own mapping and replaces it only when the result is a single UTF-16 unit
// that has a Windows-1252 byte. Upper-casing 0xFF gives U+0178, which comes back as 0x9F; 0xB5
// gives U+039C, which has no byte, so it stays 0xB5.
TCaseTable BuildCaseTable(const char* icuName, bool upper) {
  TCaseTable table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = static_cast<std::uint8_t>(b);
    const UChar source = Cp1252ToUtf16(static_cast<std::uint8_t>(b));
    UChar mapped[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = upper ? u_strToUpper(mapped, 8, &source, 1, icuName, &status)
                            : u_strToLower(mapped, 8, &source, 1, icuName, &status);
    if (U_FAILURE(status) || n != 1) continue;
    const int back = Utf16ToCp1252(mapped[0]);
    if (back >= 0) table[b] = static_cast<std::uint8_t>(back);
  }
  return table;
}

// Returns an open collator that the caller owns, or nullptr. Variant 0 compares at tertiary
// strength, 1 at secondary (accents but not case), 2 at primary with the case level on (case but
// not accents), and 3 at primary alone.
UCollator* OpenCollator(const char* icuName, int variant) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(icuName, &status);
  if (U_FAILURE(status) || collator == nullptr) {
    if (collator != nullptr) ucol_close(collator);
    return nullptr;
  }
  const bool ignoreCase = (variant & kNormIgnoreCase) != 0;
  const bool ignoreMarks = (variant & kNormIgnoreNonSpace) != 0;
  UColAttributeValue strength = UCOL_TERTIARY;
  if (ignoreMarks) {
    strength = UCOL_PRIMARY;  // case comes back through the case level
  } else if (ignoreCase) {
    strength = UCOL_SECONDARY;
  }
  ucol_setStrength(collator, strength);
  // ICU functions do nothing when the status passed in already holds an error, so the one check
  // after both calls is enough.
  ucol_setAttribute(collator, UCOL_CASE_LEVEL,
                    ignoreMarks && !ignoreCase ? UCOL_ON : UCOL_OFF, &status);
  // String sort: punctuation and symbols are significant.
  ucol_setAttribute(collator, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  if (U_FAILURE(status)) {
    ucol_close(collator);
    return nullptr;
  }
  return collator;
}

std::unique_ptr<LocaleCollation> BuildLocale(const LocaleInfo& info) {
  auto result = std::make_unique<LocaleCollation>();
  if (info.id == kNoLocaleId) return result;  // byte rules, not ours
  for (int v = 0; v < kVariants; ++v) {
    result->collators[v] = OpenCollator(info.icu_name, v);
    if (result->collators[v] == nullptr) {
      // The four collators are wanted together; those opened before the failure are closed here
      // because nothing else would own them.
      for (UCollator*& c : result->collators) {
        if (c != nullptr) ucol_close(c);
        c = nullptr;
      }
      return result;
    }
  }
  result->upper = BuildCaseTable(info.icu_name, true);
  result->lower = BuildCaseTable(info.icu_name, false);
  const TCaseTable& accents = AccentFoldTable();
  for (int v = 0; v < kVariants; ++v) {
    for (int b = 0; b < 256; ++b) {
      std::uint8_t c = static_cast<std::uint8_t>(b);
      // Upper case comes before accent stripping. With both flags 0xE9 goes to 0xC9 and then to
      // "E"; with accents alone ignored it goes to "e".
      if (v & kNormIgnoreCase) c = result->upper[c];
      if (v & kNormIgnoreNonSpace) c = accents[c];
      result->fold[v][b] = c;
    }
  }
  result->ok = true;
  return result;
}

const LocaleCollation* GetLocale(std::uint32_t locale) {
  const int index = LocaleTableIndex(locale);
  if (index < 0) return nullptr;
  Registry& registry = GetRegistry();
  // Threads that ask for the same locale at once wait for one build, while other locales have
  // flags of their own. If the build throws, the flag stays unset and the next call tries again.
  std::call_once(registry.once[index], [&] {
    registry.slots[index] = BuildLocale(LocaleTable()[index]);
  });
  const LocaleCollation* result = registry.slots[index].get();
  return result != nullptr && result->ok ? result : nullptr;
}

// A text widened to UTF-16, on the stack when short.
class WideText {
 public:
  // Each byte becomes exactly one UTF-16 unit, so the length carries over unchanged. The data
  // pointer may lead into the object's own array, which is why copying is disabled.
  explicit WideText(std::string_view text) {
    UChar* out = small_;
    if (text.size() > kSmall) {
      large_.resize(text.size());
      out = large_.data();
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = kToUnicode[bytes[i]];
    data_ = out;
    size_ = static_cast<int32_t>(text.size());
  }
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  const UChar* data() const { return data_; }
  int32_t size() const { return size_; }

 private:
  static constexpr std::size_t kSmall = 256;
  UChar small_[kSmall];
  std::vector<UChar> large_;
  const UChar* data_ = nullptr;
  int32_t size_ = 0;
};

bool IsAscii(std::string_view text) {
  // Eight bytes at a time: this runs on every comparison.
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  // The mask picks the top bit of each of the eight bytes. A text of 11 bytes is gathered as one
  // word and three single bytes, and an empty text counts as ASCII.
  return (any & 0x8080808080808080ull) == 0;
}

int IcuCompare(const UCollator* collator, std::string_view a, std::string_view b) {
  // ICU lengths are 32-bit; engine texts are far shorter, but never let a
  // huge view wrap around.
  constexpr std::size_t kMax = 0x7FFFFFFF;
  if (a.size() > kMax) a = a.substr(0, kMax);
  if (b.size() > kMax) b = b.substr(0, kMax);
  UCollationResult result;
  if (IsAscii(a) && IsAscii(b)) {
    // ASCII is the same in UTF-8: no widening needed.
    UErrorCode status = U_ZERO_ERROR;
    result = ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                              static_cast<int32_t>(b.size()), &status);
    if (U_FAILURE(status)) result = UCOL_EQUAL;  // only on bad UTF-8, which ASCII is not
  } else {
    const WideText wa(a);
    const WideText wb(b);
    result = ucol_strcoll(collator, wa.data(), wa.size(), wb.data(), wb.size());
  }
  switch (result) {
    case UCOL_LESS:
      return -1;
    case UCOL_GREATER:
      return 1;
    default:
      return 0;
  }
}

bool IsWordSortMark(char c) { return c == '-' || c == '\''; }

std::string WithoutWordSortMarks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (!IsWordSortMark(c)) result.push_back(c);
  }
  return result;
}

// Compares as unsigned bytes, so those from 0x80 up sort after ASCII even where char is signed.
// When one text is the start of the other, the shorter comes first.
int FoldedCompare(const TCaseTable& fold, std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t x = fold[static_cast<std::uint8_t>(a[i])];
    const std::uint8_t y = fold[static_cast<std::uint8_t>(b[i])];
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

char16_t Cp1252ToUtf16(std::uint8_t c) { return kToUnicode[c]; }

// Answers 0x80 + the index for characters in the special block. U+0080 itself gives -1, because
// byte 0x80 stands for another character.
int Utf16ToCp1252(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == c) return 0x80 + i;
  }
  return -1;
}

bool PlatformLocaleSupported(std::uint32_t locale) { return GetLocale(locale) != nullptr; }

int PlatformCompareText(std::uint32_t locale, std::uint32_t flags, std::string_view a,
                        std::string_view b) {
  // Tested before the equality shortcut, so two equal texts under an unsupported locale still
  // answer kCompareFailed.
  const LocaleCollation* lc = GetLocale(locale);
  if (lc == nullptr) return kCompareFailed;
  if (a == b) return 0;
  const int variant = VariantOf(flags);
  const UCollator* collator = lc->collators[variant];
  // The copies without marks are made only when a mark is present. "co-op" and "coop" tie there,
  // and the full comparison below then puts "co-op" first, since punctuation sorts before letters.
  if ((flags & kSortStringSort) == 0 &&
      (std::any_of(a.begin(), a.end(), IsWordSortMark) ||
       std::any_of(b.begin(), b.end(), IsWordSortMark))) {
    // Word sort: "co-op" stays beside "coop"; the marks decide only a tie.
    const int r = IcuCompare(collator, WithoutWordSortMarks(a), WithoutWordSortMarks(b));
    if (r != 0) return r;
  }
  const int r = IcuCompare(collator, a, b);
  if (r != 0) return r;
  return FoldedCompare(lc->fold[variant], a, b);
}

const TCaseTable* PlatformUpperCaseTable(std::uint32_t locale) {
  const LocaleCollation* lc = GetLocale(locale);
  return lc == nullptr ? nullptr : &lc->upper;
}

const TCaseTable* PlatformLowerCaseTable(std::uint32_t locale) {
  const LocaleCollation* lc = GetLocale(locale);
  return lc == nullptr ? nullptr : &lc->lower;
}

// Uses canonical decomposition: 0xE9 becomes "e" plus a combining accent and so maps to 0x65.
// Characters without such a decomposition keep their own byte, and so does the entire table if ICU
// gives no normalizer.
const TCaseTable& AccentFoldTable() {
  static const TCaseTable table = [] {
    TCaseTable t{};
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    for (int b = 0; b < 256; ++b) {
      t[b] = static_cast<std::uint8_t>(b);
      if (U_FAILURE(status) || nfd == nullptr) continue;
      const UChar source = Cp1252ToUtf16(static_cast<std::uint8_t>(b));
      UChar decomposed[8];
      UErrorCode st = U_ZERO_ERROR;
      const int32_t n = unorm2_normalize(nfd, &source, 1, decomposed, 8, &st);
      if (U_FAILURE(st) || n < 2) continue;
      // Keep the base character when everything after it is a non-spacing mark.
      bool marksOnly = true;
      for (int32_t i = 1; i < n; ++i) {
        if (u_charType(decomposed[i]) != U_NON_SPACING_MARK) marksOnly = false;
      }
      const int base = Utf16ToCp1252(decomposed[0]);
      if (marksOnly && base >= 0) t[b] = static_cast<std::uint8_t>(base);
    }
    return t;
  }();
  return table;
}

}  // namespace korvel
