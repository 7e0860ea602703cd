// Range and search keys: fills, steps and the key pair of a comparison.

#include "cursor/keys/range_keys.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "foundation/locale_collation.h"

namespace korvel {

namespace {

// The full-text key: flag byte, field number (2 bytes), word, RecordID.
constexpr std::uint32_t kWordOffset = 3;
// One past the word (3 + 61); the RecordID starts here.
constexpr std::uint32_t kWordEnd = 64;
// Range construction sees the word as a field whose null byte were byte 2.
constexpr std::uint32_t kWordFieldBase = 2;
constexpr std::uint32_t kWordKeySize = 61;

// Under a locale a stepped string can still compare equal to the value (a
// character that sorts apart but compares equal); so many more steps at
// most before the key is taken as it is.
constexpr int kMaxLocaleSteps = 256;

}  // namespace

// Prepares the tables that fills and steps work from: order_ lists the characters from lowest to
// highest, rank_ is its inverse, and kinds_ gives for each key byte the order it sorts in. Without
// a sort order, order_ is the identity.
TRangeKeys::TRangeKeys(const TIndexKeyLayout& layout) : layout_(layout) {
  for (int i = 0; i < 256; ++i) order_[i] = static_cast<std::uint8_t>(i);
  if (layout.SortOrder != nullptr) {
    if (!IsPermutation(*layout.SortOrder))
      throw std::invalid_argument("sort order is not a permutation of the byte values");
    order_ = *layout.SortOrder;
  }
  // If order_[65] is 97, rank_[97] becomes 65. Only a permutation gives every byte a rank, hence
  // the check above.
  for (int i = 0; i < 256; ++i) rank_[order_[i]] = static_cast<std::uint8_t>(i);

  // Bytes no segment covers stay kPlain, so the RecordID suffix ascends even after a descending
  // field. A descending 4-byte field in a non-unique index gives kNullDescending at 0,
  // kPlainDescending at 1 to 4 and kPlain at 5 to 8.
  kinds_.assign(layout.KeyLength, kPlain);
  if (layout.FullText) {
    for (std::uint32_t i = kWordOffset; i < kWordEnd && i < kinds_.size(); ++i) kinds_[i] = kText;
    return;
  }
  for (const TKeySegment& s : layout.Segments) {
    const std::uint32_t end = std::min<std::uint32_t>(s.Offset + 1u + s.KeySize, layout.KeyLength);
    if (s.Offset >= end) continue;
    kinds_[s.Offset] = s.Descending ? kNullDescending : kNull;
    const ByteKind value = s.IsString ? (s.Descending ? kTextDescending : kText)
                                      : (s.Descending ? kPlainDescending : kPlain);
    for (std::uint32_t i = s.Offset + 1u; i < end; ++i) kinds_[i] = value;
  }
}

// ---------------------------------------------------------------------------
// Collation

std::uint8_t TRangeKeys::NextCollationChar(std::uint8_t c) const {
  // Characters that the locale holds equal to c are passed over, since moving to one would not
  // change the comparison. With nothing higher, the result stays at the top of the order.
  for (int i = rank_[c] + 1; i < 256; ++i) {
    if (CompareLocaleChars(layout_.LocaleId, order_[i], c) != 0) return order_[i];
  }
  return order_[255];
}

std::uint8_t TRangeKeys::PreviousCollationChar(std::uint8_t c) const {
  for (int i = rank_[c] - 1; i >= 0; --i) {
    if (CompareLocaleChars(layout_.LocaleId, order_[i], c) != 0) return order_[i];
  }
  return order_[0];
}

bool TRangeKeys::IsLowestCollationChar(std::uint8_t c) const {
  // Several characters may compare equal to the lowest one; each of them must count as lowest, or
  // a step down would find nothing below it and not carry.
  return c == order_[0] || CompareLocaleChars(layout_.LocaleId, c, order_[0]) == 0;
}

bool TRangeKeys::IsHighestCollationChar(std::uint8_t c) const {
  return c == order_[255] || CompareLocaleChars(layout_.LocaleId, c, order_[255]) == 0;
}

// ---------------------------------------------------------------------------
// Byte orders

std::uint8_t TRangeKeys::LowestAt(std::uint32_t i) const {
  // Lowest means first in index order, not the smallest byte: a descending value starts at 255,
  // and a descending null byte at 1 because its NULL keys come last.
  switch (kinds_[i]) {
    case kPlain:
    case kNull:
      return 0;
    case kPlainDescending:
      return 255;
    case kNullDescending:
      return 1;
    case kText:
      return order_[0];
    case kTextDescending:
      return order_[255];
  }
  return 0;
}

std::uint8_t TRangeKeys::HighestAt(std::uint32_t i) const {
  switch (kinds_[i]) {
    case kPlain:
      return 255;
    case kNull:
      return 1;
    case kPlainDescending:
    case kNullDescending:
      return 0;
    case kText:
      return order_[255];
    case kTextDescending:
      return order_[0];
  }
  return 255;
}

bool TRangeKeys::IsHighestAt(std::uint32_t i, std::uint8_t b) const {
  switch (kinds_[i]) {
    case kPlain:
      return b == 255;
    case kNull:
      // Every nonzero null byte counts as a value, so one above 1 also wraps when stepped up.
      return b >= 1;
    case kPlainDescending:
    case kNullDescending:
      return b == 0;
    case kText:
      return IsHighestCollationChar(b);
    case kTextDescending:
      return IsLowestCollationChar(b);
  }
  return true;
}

bool TRangeKeys::IsLowestAt(std::uint32_t i, std::uint8_t b) const {
  switch (kinds_[i]) {
    case kPlain:
    case kNull:
      return b == 0;
    case kPlainDescending:
      return b == 255;
    case kNullDescending:
      return b >= 1;
    case kText:
      return IsLowestCollationChar(b);
    case kTextDescending:
      return IsHighestCollationChar(b);
  }
  return true;
}

void TRangeKeys::CheckBuffer(std::span<const std::uint8_t> key) const {
  if (key.size() < layout_.KeyLength) throw std::out_of_range("key buffer shorter than the key");
}

void TRangeKeys::FillFrom(std::span<std::uint8_t> key, std::uint32_t from, std::uint32_t to,
                          bool highest) const {
  // Each byte is filled by its own kind, so one call can run across fields of different direction
  // and into the suffix.
  for (std::uint32_t i = from; i < to; ++i) key[i] = highest ? HighestAt(i) : LowestAt(i);
}

// ---------------------------------------------------------------------------
// Whole keys and prefixes

void TRangeKeys::FillLowestKey(std::span<std::uint8_t> key) const {
  CheckBuffer(key);
  FillFrom(key, 0, layout_.KeyLength, false);
}

void TRangeKeys::FillHighestKey(std::span<std::uint8_t> key) const {
  CheckBuffer(key);
  FillFrom(key, 0, layout_.KeyLength, true);
}

void TRangeKeys::FillLowFrom(std::span<std::uint8_t> key, std::uint32_t position) const {
  CheckBuffer(key);
  if (layout_.FullText) {
    // Position counts from the field's null byte, taken as byte 2 here: position 4 keeps three
    // characters (bytes 3 to 5) and fills from byte 6. The max keeps position 0 from overwriting
    // the field number. Past the word's end only the RecordID is filled.
    if (position + kWordFieldBase <= kWordEnd)
      FillFrom(key, std::max(position + kWordFieldBase, kWordOffset), kWordEnd, false);
    FillFrom(key, kWordEnd, layout_.KeyLength, false);
    return;
  }
  FillFrom(key, std::min<std::uint32_t>(position, layout_.KeyLength), layout_.KeyLength, false);
}

void TRangeKeys::FillHighFrom(std::span<std::uint8_t> key, std::uint32_t position) const {
  CheckBuffer(key);
  if (layout_.FullText) {
    if (position + kWordFieldBase <= kWordEnd)
      FillFrom(key, std::max(position + kWordFieldBase, kWordOffset), kWordEnd, true);
    FillFrom(key, kWordEnd, layout_.KeyLength, true);
    return;
  }
  FillFrom(key, std::min<std::uint32_t>(position, layout_.KeyLength), layout_.KeyLength, true);
}

// ---------------------------------------------------------------------------
// Stepping

int TRangeKeys::Step(std::span<std::uint8_t> key, std::uint32_t position, std::uint32_t length,
                     bool up) const {
  // Moves the key to its neighbour in index order at the given byte, carrying towards the front,
  // and returns the index of the byte that changed, or -1 when the carry reaches byte 0. Bytes
  // after the position are left alone unless the step fails. Plain bytes 01 00 00 01 FF stepped up
  // at 4 become 01 00 00 02 00, and the result is 3.
  CheckBuffer(key);
  if (length > layout_.KeyLength || position >= length)
    throw std::out_of_range("key step position beyond the key");
  // Bytes already at the end of their order wrap round and carry one byte
  // towards the front; the walk is bounded by the position.
  std::uint32_t i = position;
  // Byte 0 is never stepped: for an ordinary index it is the first field's null byte, and crossing
  // between values and NULL is left to BuildRangeKey.
  for (; i > 0; --i) {
    if (up ? !IsHighestAt(i, key[i]) : !IsLowestAt(i, key[i])) break;
    key[i] = up ? LowestAt(i) : HighestAt(i);
  }
  if (i == 0) {
    // On failure the first length bytes are set to the end of the order that was being approached:
    // all highest going up, all lowest going down.
    FillFrom(key, 0, length, up);
    return -1;
  }
  std::uint8_t& b = key[i];
  switch (kinds_[i]) {
    case kPlain:
    case kNull:
      b = static_cast<std::uint8_t>(up ? b + 1 : b - 1);
      break;
    case kPlainDescending:
    case kNullDescending:
      // Moving up in index order lowers the stored byte of a descending field.
      b = static_cast<std::uint8_t>(up ? b - 1 : b + 1);
      break;
    case kText:
      b = up ? NextCollationChar(b) : PreviousCollationChar(b);
      break;
    case kTextDescending:
      b = up ? PreviousCollationChar(b) : NextCollationChar(b);
      break;
  }
  return static_cast<int>(i);
}

bool TRangeKeys::IncrementKey(std::span<std::uint8_t> key, std::uint32_t position,
                              std::uint32_t length) const {
  return Step(key, position, length, true) >= 0;
}

bool TRangeKeys::DecrementKey(std::span<std::uint8_t> key, std::uint32_t position,
                              std::uint32_t length) const {
  return Step(key, position, length, false) >= 0;
}

// Turns valueKey into the nearest stepped key above or below it, judged on the kept bytes. False
// means no such key exists, and key then holds the fill that Step leaves.
bool TRangeKeys::NextKey(std::span<std::uint8_t> key, std::span<const std::uint8_t> valueKey,
                         std::uint32_t keep, bool isString, bool above) const {
  CheckBuffer(key);
  CheckBuffer(valueKey);
  if (isString && keep == 0) throw std::out_of_range("no string character kept");
  // For a string, keep is the number of bytes kept from the key's start, null byte included;
  // otherwise it is already the index of the last kept byte. Index 0 is refused below, as Step
  // cannot step it.
  const std::uint32_t last = isString ? keep - 1 : keep;
  if (last == 0 || last >= layout_.KeyLength)
    throw std::out_of_range("key step position beyond the key");
  // The value is kept apart: key and valueKey may share a buffer.
  const std::vector<std::uint8_t> value(valueKey.begin(), valueKey.begin() + layout_.KeyLength);
  if (key.data() != valueKey.data()) std::copy(value.begin(), value.end(), key.begin());

  std::uint32_t position = last;
  const ByteKind kind = kinds_[last];
  const bool text = kind == kText || kind == kTextDescending;
  // A step that makes a string larger in its collation goes where the text
  // ends: characters after the terminator are never compared, so a step
  // there would not move the key at all under a locale.
  if (text && ((kind == kText) == above)) {
    // The null byte before the text has another kind, so the walk back stops at the first
    // character. With text "AB" in bytes 1 and 2 and a zero at 3, the step happens at 3 even when
    // last is 20; without a zero it stays at last.
    std::uint32_t start = last;
    while (start > 0 && (kinds_[start - 1] == kind)) --start;
    for (std::uint32_t i = start; i < last; ++i) {
      if (key[i] == 0) {
        position = i;
        break;
      }
    }
  }
  // Only the kept bytes are compared, so a difference in later fields or the suffix cannot pass
  // for a step beyond the value.
  const std::uint32_t compared = last + 1;
  for (int round = 0; round < kMaxLocaleSteps; ++round) {
    const int stepped = Step(key, position, layout_.KeyLength, above);
    if (stepped < 0) return false;
    // Outside a locale's collation, one changed byte already changes the order, so a single step
    // is enough.
    if (!text || layout_.LocaleId == 0) return true;
    const int r = CompareIndexKeys(layout_, key.data(), value.data(), compared);
    // The comparison is in index order and reverses descending fields itself, so the test is the
    // same for both directions.
    if (above ? r > 0 : r < 0) return true;
    // Still not past the value: step the character that changed again (the
    // bytes after it stay where the carry left them).
    position = static_cast<std::uint32_t>(stepped);
  }
  return true;
}

bool TRangeKeys::NextKeyAbove(std::span<std::uint8_t> key, std::span<const std::uint8_t> valueKey,
                              std::uint32_t keep, bool isString) const {
  return NextKey(key, valueKey, keep, isString, true);
}

bool TRangeKeys::NextKeyBelow(std::span<std::uint8_t> key, std::span<const std::uint8_t> valueKey,
                              std::uint32_t keep, bool isString) const {
  return NextKey(key, valueKey, keep, isString, false);
}

// ---------------------------------------------------------------------------
// Key pairs

void TRangeKeys::MakeEmptyRange(std::span<std::uint8_t> highKey,
                                std::span<std::uint8_t> lowKey) const {
  // The bounds are crossed on purpose: the low key is the highest possible and the high key the
  // lowest, so no key lies between them.
  FillHighestKey(lowKey);
  FillLowestKey(highKey);
}

bool TRangeKeys::NoKeyBeyond(bool towardsNulls, bool nullsStay, bool valueIsNull,
                             std::span<std::uint8_t> highKey,
                             std::span<std::uint8_t> lowKey) const {
  // Beyond the last value towards the NULL end of the field there are
  // still the NULL keys, when they count.
  if (towardsNulls && nullsStay && !valueIsNull && !layout_.FullText) {
    // Both bounds get null byte 0 and the remaining bytes are opened from lowest to highest, which
    // takes in every NULL key of the first field whatever follows it.
    lowKey[0] = 0;
    std::copy(lowKey.begin(), lowKey.begin() + layout_.KeyLength, highKey.begin());
    FillLowFrom(lowKey, 1);
    FillHighFrom(highKey, 1);
    return true;
  }
  MakeEmptyRange(highKey, lowKey);
  return false;
}

bool TRangeKeys::BuildRangeKey(TRangeOperator op, std::uint8_t dataType, bool keepNulls,
                               bool valueIsNull, std::span<std::uint8_t> highKey,
                               std::span<std::uint8_t> lowKey, std::uint32_t partialLength,
                               std::uint32_t fieldKeySize) const {
  // Takes the value's key in lowKey and turns the two buffers into the inclusive bounds of the
  // keys that satisfy op on the first field. Strict operators step the value by one key, the other
  // side is opened to the end of the index, and the bytes after the kept part are filled last. For
  // plain bytes 01 00 00 00 05, Greater gives a low key of 01 00 00 00 06 and a high key of 01 FF
  // FF FF FF. False means the range is empty.
  CheckBuffer(highKey);
  CheckBuffer(lowKey);
  std::uint32_t base = 0;
  bool descending = false;
  bool isString = dataType == field_type::kString;
  if (layout_.FullText) {
    // The word is handled as a field with its null byte at 2, so base + 1 + 61 ends exactly at
    // byte 64. It always counts as a string.
    base = kWordFieldBase;
    fieldKeySize = kWordKeySize;
    isString = true;
  } else {
    if (layout_.Segments.empty()) throw std::invalid_argument("range key on an index without fields");
    descending = layout_.Segments.front().Descending;
  }
  if (fieldKeySize == 0 || base + 1u + fieldKeySize > layout_.KeyLength)
    throw std::out_of_range("field key size beyond the key");
  // A prefix as long as the field is the whole field.
  if (partialLength >= fieldKeySize) partialLength = 0;

  // Apart from strings, no value is ordered against NULL here, so "at least NULL" and "at most
  // NULL" select just the NULL keys. A NULL string stays an inequality.
  if (!isString && valueIsNull) {
    if (op == TRangeOperator::GreaterOrEqual || op == TRangeOperator::LessOrEqual)
      op = TRangeOperator::Equal;
  }
  if (op == TRangeOperator::ReadyPair || op == TRangeOperator::ReadyPairAlt) {
    // The caller has filled both keys; with a descending first field the larger value comes first
    // in the index, so the bounds trade places.
    if (descending) {
      for (std::uint32_t i = 0; i < layout_.KeyLength; ++i) std::swap(lowKey[i], highKey[i]);
    }
    return true;
  }

  switch (op) {
    case TRangeOperator::Greater:
    case TRangeOperator::Less:
    case TRangeOperator::GreaterOrEqual:
    case TRangeOperator::LessOrEqual: {
      // In index order a descending field reverses the comparison.
      if (descending) {
        switch (op) {
          case TRangeOperator::Greater: op = TRangeOperator::Less; break;
          case TRangeOperator::Less: op = TRangeOperator::Greater; break;
          case TRangeOperator::GreaterOrEqual: op = TRangeOperator::LessOrEqual; break;
          default: op = TRangeOperator::GreaterOrEqual; break;
        }
      }
      // The byte the step starts at: the last kept byte of the value.
      // A stored string ends in its terminator, so its last character is
      // one byte before the end; the full-text word has none.
      const std::uint32_t wholeLast =
          isString && !layout_.FullText ? fieldKeySize - 1 : fieldKeySize;
      // A 4-byte integer gives 4, and a 21-byte string gives 20, leaving out its terminator at 21.
      // A 3-character prefix gives 3, or byte 5 in a full-text key.
      const std::uint32_t lastKept = base + (partialLength > 0 ? partialLength : wholeLast);
      // NextKey takes one off keep for strings, so adding one here makes it start at lastKept in
      // both cases.
      const std::uint32_t keep = layout_.FullText || kinds_[lastKept] == kText ||
                                         kinds_[lastKept] == kTextDescending
                                     ? lastKept + 1
                                     : lastKept;
      const bool stepIsString = keep != lastKept;
      if (op == TRangeOperator::Greater) {
        // Above NULL lies every value: setting the null byte is enough, because the fill from
        // position 1 then makes this the lowest value key.
        if (valueIsNull && !descending) {
          lowKey[base] = 1;
        } else if (!NextKeyAbove(lowKey, lowKey, keep, stepIsString)) {
          // NULL keys lie above the values only in a descending field, so only then can they
          // remain once the step up has run out. For strings they count even without keepNulls.
          return NoKeyBeyond(descending, keepNulls || isString, valueIsNull, highKey, lowKey);
        }
      } else if (op == TRangeOperator::Less) {
        // In a descending field the values come before NULL, so the same null byte change gives
        // the upper bound here.
        if (valueIsNull && descending) {
          lowKey[base] = 1;
        } else if (!NextKeyBelow(lowKey, lowKey, keep, stepIsString)) {
          return NoKeyBeyond(!descending, keepNulls || isString, valueIsNull, highKey, lowKey);
        }
      }
      // The value, stepped if strict, becomes the upper bound; it has to be copied before lowKey
      // is overwritten.
      if (op == TRangeOperator::Less || op == TRangeOperator::LessOrEqual) {
        std::copy(lowKey.begin(), lowKey.begin() + layout_.KeyLength, highKey.begin());
        FillLowestKey(lowKey);
      } else {
        FillHighestKey(highKey);
      }
      const bool strict = op == TRangeOperator::Greater || op == TRangeOperator::Less;
      // The open side was filled to the end of the index, which includes the NULL keys. Null byte
      // 1 in both bounds cuts them off: for an ascending Less the low key goes from 00 to 01 in
      // its first byte.
      if (!keepNulls && !isString && (strict || !valueIsNull)) {
        lowKey[base] = 1;
        highKey[base] = 1;
      }
      break;
    }
    case TRangeOperator::Equal:
    case TRangeOperator::NotEqual:
      // Both bounds start as the value, and the fills below open what follows it. NotEqual with
      // NULL turns into the range of all values, while NotEqual with a value gives the same pair
      // as Equal.
      std::copy(lowKey.begin(), lowKey.begin() + layout_.KeyLength, highKey.begin());
      if (op == TRangeOperator::NotEqual && valueIsNull) {
        lowKey[base] = 1;
        highKey[base] = 1;
      }
      break;
    default:
      throw std::invalid_argument("unknown range operator");
  }

  // First position after the kept part, counted from the null byte: 5 for a whole 4-byte field, 4
  // for a 3-character prefix, and 1 for NULL, whose value bytes do not matter.
  const std::uint32_t fill =
      valueIsNull ? 1u : (partialLength > 0 ? partialLength + 1u : fieldKeySize + 1u);
  // The fills reach through later fields and the suffix, so records that share the kept part fall
  // inside the bounds whatever their RecordID.
  FillLowFrom(lowKey, fill);
  FillHighFrom(highKey, fill);
  return true;
}

}  // namespace korvel
