// Index keys built from record buffers.

#include "cursor/keys/index_key_builder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "foundation/ordered_keys.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Fills the key segment by segment; fieldAt turns a zero-based index into a descriptor, so one
// body serves both overloads. The buffer checks come before the first write, but a throw inside
// the loop leaves the key partly built.
template <class FieldAt>
void BuildKey(const TIndexKeyLayout& layout, std::size_t fieldCount, FieldAt fieldAt,
              std::span<const std::uint8_t> record, std::span<std::uint8_t> key) {
  if (layout.FullText) throw std::invalid_argument("full-text keys are built per word");
  if (key.size() < layout.KeyLength) throw std::out_of_range("key buffer shorter than the key");
  if (record.size() < kRecordPrefixSize) throw std::out_of_range("record shorter than its prefix");
  // A NULL field is skipped below and relies on these zeros. Bytes of a longer buffer past
  // KeyLength stay untouched.
  std::fill(key.begin(), key.begin() + layout.KeyLength, std::uint8_t{0});
  const std::int32_t recordId = TDataCursor::GetRecordID(record.data());
  // The key form of a value is made from a copy: upper-casing works in place.
  // Values up to the inline size are copied on the stack (no allocation
  // per key built).
  std::array<std::uint8_t, 512> inlineValue;
  std::vector<std::uint8_t> largeValue;
  for (const TKeySegment& s : layout.Segments) {
    if (s.Offset + 1u + s.KeySize > layout.KeyLength)
      throw std::out_of_range("key field beyond the key");
    std::uint8_t* out = key.data() + s.Offset;
    if (s.FieldNumber == kRecordIdFieldNumber) {
      out[0] = 1;
      IntegerKey(recordId, out + 1);
      continue;
    }
    if (s.FieldNumber == kRecordHashFieldNumber) {
      out[0] = 1;
      // A key size above the digest size leaves the extra key bytes zero.
      std::memcpy(out + 1, record.data() + kRecordHashOffset,
                  std::min<std::size_t>(s.KeySize, sizeof(TDigest)));
      continue;
    }
    // With 3 fields, numbers 1 to 3 pass and reach fieldAt as 0 to 2; 0 and negatives other than
    // the two handled above are rejected.
    if (s.FieldNumber < 1 || static_cast<std::size_t>(s.FieldNumber) > fieldCount)
      throw std::invalid_argument("key field not among the fields");
    const FieldDescriptor& field = fieldAt(static_cast<std::size_t>(s.FieldNumber) - 1);
    // A field takes its null byte plus StoredSize bytes: at offset 24 with 4 bytes the record must
    // hold at least 29.
    if (static_cast<std::size_t>(field.Offset) + 1u + field.StoredSize > record.size())
      throw std::out_of_range("key field outside the record");
    // The encoder below is given no output size, so the bounds check on the segment covers its
    // writes only if both sizes agree.
    if (TDataEngine::GetFieldKeySize(field) != s.KeySize)
      throw std::invalid_argument("key field size differs from the layout");
    if (record[field.Offset] == 0) continue;  // NULL: null byte and value stay 0
    out[0] = 1;
    const std::uint8_t* data = record.data() + field.Offset + 1;
    // Room for the largest key form (BCD keys as 8 bytes of currency).
    const std::size_t room = std::max<std::size_t>(field.StoredSize, 8);
    std::uint8_t* value = inlineValue.data();
    if (room > inlineValue.size()) {
      largeValue.assign(room, 0);
      value = largeValue.data();
    }
    // Clears the tail as well: a 2-byte field has room 8, so bytes 2 to 7 are zero and not left
    // over from an earlier field.
    std::memset(value, 0, room);
    std::memcpy(value, data, field.StoredSize);
    const bool upper = layout.CaseInsensitive && field.DataType == field_type::kString;
    TDataEngine::EncodeFieldKeyValue(field, value, out + 1, layout.LocaleId, upper);
  }
  if (!layout.Unique) {
    // The suffix follows the last field: one 4-byte field gives at = 5, and the RecordID fills
    // bytes 5 to 8 of a 9-byte key.
    const std::uint32_t at = layout.FieldBytes();
    if (at + kKeySuffixSize > layout.KeyLength) throw std::out_of_range("suffix beyond the key");
    IntegerKey(recordId, key.data() + at);
  }
}

}  // namespace

void BuildIndexKey(const TIndexKeyLayout& layout, std::span<const FieldDescriptor> fields,
                   std::span<const std::uint8_t> record, std::span<std::uint8_t> key) {
  BuildKey(
      layout, fields.size(), [&](std::size_t i) -> const FieldDescriptor& { return fields[i]; },
      record, key);
}

void BuildIndexKey(const TIndexKeyLayout& layout, std::span<const TCursorFieldDef> fields,
                   std::span<const std::uint8_t> record, std::span<std::uint8_t> key) {
  BuildKey(
      layout, fields.size(),
      [&](std::size_t i) -> const FieldDescriptor& { return fields[i].Descriptor; }, record, key);
}

}  // namespace korvel
