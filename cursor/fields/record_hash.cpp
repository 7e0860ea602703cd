/*
 * Computes a record's MD5 digest, directly from its bytes where it can and otherwise from a
 * scratch copy of the fields that count.
 */
#include "cursor/fields/record_hash.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvel {

TDigest ComputeRecordHash(const TFieldList& fields, std::span<const std::uint8_t> record,
                          bool liveResult) {
  const std::uint32_t size = fields.RecordSize();
  if (size < kRecordPrefixSize || record.size() < size)
    throw std::out_of_range("record buffer too small");
  if (fields.BlobFieldCount() == 0 && !liveResult)
    return MD5Buffer(record.data() + kRecordPrefixSize, size - kRecordPrefixSize);

  // Starts at zero, so whatever is not copied below, padding included, adds the same bytes to each
  // digest.
  std::vector<std::uint8_t> scratch(size, 0);
  for (const TFieldDef& field : fields.Fields()) {
    if (field.Computed || field.Virtual || field.DataType == field_type::kBlob) continue;
    // Cursor fields of a remapped list may have no place in this record.
    if (field.StoredNumber <= 0) continue;
    const FieldDescriptor* stored = fields.StoredByNumber(field.StoredNumber);
    if (stored == nullptr || stored->Computed) continue;
    // The extra byte is the has-value byte at the offset: a 4-byte integer copies 5.
    std::memcpy(scratch.data() + stored->Offset, record.data() + stored->Offset,
                std::size_t{stored->StoredSize} + 1u);
  }
  return MD5Buffer(scratch.data() + kRecordPrefixSize, size - kRecordPrefixSize);
}

}  // namespace korvel
