// Key layouts and the comparison of keys in index order.

#include "cursor/keys/index_key_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/locale_collation.h"
#include "foundation/ordered_keys.h"

namespace korvel {

namespace {

constexpr std::uint16_t kRecordIdKeySize = 4;
constexpr std::uint16_t kRecordHashKeySize = 16;
// The word of a full-text key: after the flag byte and the field number.
constexpr std::uint32_t kWordOffset = 3;
constexpr std::uint32_t kWordSize = 61;

int Sign(int v) { return (v > 0) - (v < 0); }

// The head and word of two full-text keys without a locale, over n bytes
// (at most the word's end): bytes in order, as the head's byte compare and
// the word's collation without a locale together order them. The word is
// read up to its first zero byte only, so a difference after it counts for
// nothing.
int CompareWordKeyBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return 0;
  if (i > kWordOffset && std::memchr(a + kWordOffset, 0, i - kWordOffset) != nullptr) return 0;
  return a[i] < b[i] ? -1 : 1;
}

// Two runs of n bytes in byte order (-1, 0, 1): eight bytes at a time, as
// big-endian words, then byte by byte. Keys are short; a library call
// costs more than the comparison.
int CompareKeyBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x == y) continue;
    if constexpr (std::endian::native == std::endian::little) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
    }
    return x < y ? -1 : 1;
  }
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

// The locale's collation over n bytes of two key strings (each read up to
// its first zero byte, as stored strings end).
int CollateBytes(std::uint32_t locale, const std::uint8_t* a, const std::uint8_t* b,
                 std::uint32_t n) {
  if (n == 0) return 0;
  const std::string_view va(reinterpret_cast<const char*>(a), n);
  const std::string_view vb(reinterpret_cast<const char*>(b), n);
  return Sign(LocaleCompareText(locale, va, vb, false, n));
}

}  // namespace

bool IsPermutation(const TCollationOrder& order) {
  std::array<bool, 256> seen{};
  for (std::uint8_t c : order) {
    if (seen[c]) return false;
    seen[c] = true;
  }
  return true;
}

void TIndexKeyLayout::CheckInvariants() const {
  auto fail = [](const std::string& what) {
    throw std::logic_error("index key layout invariant " + what);
  };
  if (FullText) {
    if (!Segments.empty() || KeyLength != kFullTextKeySize) fail("2: full-text layout");
  } else {
    std::uint32_t at = 0;
    for (const TKeySegment& s : Segments) {
      if (s.Offset != at) fail("1: segment offsets");
      at += 1u + s.KeySize;
    }
    if (at + (Unique ? 0u : kKeySuffixSize) != KeyLength) fail("1: key length");
  }
  if (SortOrder != nullptr && !IsPermutation(*SortOrder)) fail("3: sort order");
}

ErrorCode MakeKeyLayout(std::uint8_t slot, const IndexDescriptor& index,
                        std::span<const FieldDescriptor> fields, std::uint32_t localeId,
                        const TCollationOrder* sortOrder, TIndexKeyLayout& layout) {
  TIndexKeyLayout out;
  out.Slot = slot;
  out.Unique = index.Unique;
  out.CaseInsensitive = index.CaseInsensitive;
  out.LocaleId = localeId;
  out.SortOrder = sortOrder;
  if (sortOrder != nullptr && !IsPermutation(*sortOrder)) return KORVEL_INVALIDKEY;
  if (slot == kFullTextSlot) {
    out.FullText = true;
    out.Unique = true;
    out.KeyLength = kFullTextKeySize;
    layout = std::move(out);
    return 0;
  }
  std::uint32_t at = 0;
  const std::uint32_t count = std::min<std::uint32_t>(index.KeyFieldCount, kMaxKeyFields);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int16_t number = index.FieldNumbers[i];
    if (number == 0) break;
    TKeySegment s;
    s.Offset = static_cast<std::uint16_t>(at);
    s.FieldNumber = number;
    s.Descending = index.FieldDescending[i] != 0;
    if (number == kRecordIdFieldNumber) {
      s.DataType = field_type::kInteger;
      s.KeySize = kRecordIdKeySize;
    } else if (number == kRecordHashFieldNumber) {
      s.DataType = field_type::kBytes;
      s.KeySize = kRecordHashKeySize;
    } else {
      if (number < 1 || static_cast<std::size_t>(number) > fields.size())
        return KORVEL_INVALIDIDXDESC;
      const FieldDescriptor& f = fields[static_cast<std::size_t>(number) - 1];
      s.DataType = f.DataType;
      s.IsString = f.DataType == field_type::kString;
      s.KeySize = FieldKeySize(f.DataType, f.SubType, f.DeclaredSize);
      if (s.KeySize == 0) return KORVEL_INVALIDIDXDESC;
    }
    at += 1u + s.KeySize;
    out.Segments.push_back(s);
  }
  const std::uint32_t length = at + (index.Unique ? 0u : kKeySuffixSize);
  if (length != index.KeySize) return KORVEL_INVALIDKEY;
  out.KeyLength = static_cast<std::uint16_t>(length);
  layout = std::move(out);
  return 0;
}

bool ComparesBytewise(const TIndexKeyLayout& layout) {
  if (layout.FullText) return false;
  return std::none_of(layout.Segments.begin(), layout.Segments.end(), [&](const TKeySegment& s) {
    return s.Descending || (layout.LocaleId != 0 && s.IsString);
  });
}

int CompareIndexKeys(const TIndexKeyLayout& layout, const std::uint8_t* entryKey,
                     const std::uint8_t* searchKey, std::uint32_t length) {
  if (layout.FullText && layout.LocaleId == 0) {
    const std::uint32_t done = kWordOffset + kWordSize;
    if (int r = CompareWordKeyBytes(entryKey, searchKey, std::min(length, done)); r != 0)
      return r;
    return length <= done ? 0 : CompareBytes(entryKey + done, searchKey + done, length - done);
  }
  if (layout.FullText) {
    const std::uint32_t head = std::min(length, kWordOffset);
    if (int r = CompareBytes(entryKey, searchKey, head); r != 0 || length <= kWordOffset) return r;
    const std::uint32_t word = std::min(length - kWordOffset, kWordSize);
    if (int r = CollateBytes(layout.LocaleId, entryKey + kWordOffset, searchKey + kWordOffset, word);
        r != 0)
      return r;
    const std::uint32_t done = kWordOffset + kWordSize;
    return length <= done ? 0 : CompareBytes(entryKey + done, searchKey + done, length - done);
  }
  if (layout.LocaleId == 0) {
    // Without a locale every field compares byte-wise and the segments lie
    // end to end from the key's start: with no descending field that is
    // one comparison of the whole length.
    bool ascending = true;
    for (const TKeySegment& s : layout.Segments) ascending = ascending && !s.Descending;
    if (ascending) return CompareKeyBytes(entryKey, searchKey, length);
  }
  std::uint32_t done = 0;
  for (const TKeySegment& s : layout.Segments) {
    if (done >= length) return 0;
    const std::uint32_t remaining = length - done;
    int r = 0;
    if (layout.LocaleId != 0 && s.IsString) {
      r = CompareBytes(entryKey + done, searchKey + done, 1, s.Descending);
      if (r == 0) {
        const std::uint32_t n = std::min<std::uint32_t>(s.KeySize, remaining - 1);
        r = CollateBytes(layout.LocaleId, entryKey + done + 1, searchKey + done + 1, n);
        if (s.Descending) r = -r;
      }
    } else {
      const std::uint32_t n = std::min<std::uint32_t>(s.KeySize + 1u, remaining);
      r = CompareBytes(entryKey + done, searchKey + done, n, s.Descending);
    }
    if (r != 0) return r;
    done += 1u + s.KeySize;
  }
  if (done >= length) return 0;
  return CompareBytes(entryKey + done, searchKey + done, length - done);
}

}  // namespace korvel
