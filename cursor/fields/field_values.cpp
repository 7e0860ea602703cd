/*
 * Reads and writes single field values inside a raw record buffer. An ordinary field has its
 * has-value byte at its offset and its data right after; a pseudo field has data only. SetValue
 * decides whether a write is allowed, StoreValue encodes the value by type and sets the has-value
 * byte, and SetValue then runs the evaluator so that computed fields follow the change. A field
 * that does not fit the given buffer raises an exception before any byte is touched.
 */
#include "cursor/fields/field_values.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/convert.h"
#include "foundation/locale_collation.h"
#include "platform/collation.h"
#include "storage/format/little_endian.h"

namespace korvel {

namespace {

// Only the reference is read and written here; the BLOB id stored behind it is left as it is.
constexpr std::uint16_t kBlobReferenceBytes = 4;

// The has-value byte and the data of a field must lie inside the record.
void RequireInside(const FieldDescriptor& field, std::size_t recordSize) {
  // Pseudo fields have no has-value byte, so their data starts at the offset itself and the end is
  // one byte lower.
  const std::size_t end = TFieldList::IsPseudo(field)
                              ? std::size_t{field.Offset} + field.StoredSize
                              : std::size_t{field.Offset} + 1u + field.StoredSize;
  if (end > recordSize) throw std::out_of_range("field beyond the record buffer");
}

bool IsWide(const FieldDescriptor& field) {
  return field.DataType == field_type::kString && field.SubType == field_subtype::kWideChar;
}

// Case is mapped through code page 1252, and a character outside it comes back unchanged. Any
// charCase other than 1 means upper case, so callers pass only 1 or 2.
std::uint16_t MapWideCase(std::uint32_t locale, std::uint16_t unit, std::uint8_t charCase) {
  const int c = Utf16ToCp1252(unit);
  if (c < 0) return unit;
  const auto byte = static_cast<unsigned char>(c);
  const unsigned char mapped =
      charCase == 1 ? LocaleLowerChar(locale, byte) : LocaleUpperChar(locale, byte);
  return static_cast<std::uint16_t>(Cp1252ToUtf16(mapped));
}

}  // namespace

std::u16string WidenText(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  for (const char c : text) wide.push_back(Cp1252ToUtf16(static_cast<std::uint8_t>(c)));
  return wide;
}

std::uint16_t TFieldValues::DataSize(const FieldDescriptor& field) {
  if (field.Number == kRecordIdFieldNumber) return 4;
  if (field.Number == kRecordHashFieldNumber) return 16;
  if (field.DataType == field_type::kBlob) return kBlobReferenceBytes;
  return field.StoredSize;
}

// Returns true when the field is empty, not when reading succeeded. The data bytes are copied in
// either case, and a pseudo field never counts as empty.
bool TFieldValues::GetValue(const FieldDescriptor& field, std::span<const std::uint8_t> record,
                            std::span<std::uint8_t> dest) const {
  RequireInside(field, record.size());
  // A short destination gets only the leading bytes; in a longer one the rest is left untouched.
  const std::size_t size = std::min<std::size_t>(DataSize(field), dest.size());
  if (TFieldList::IsPseudo(field)) {
    if (size > 0) std::memcpy(dest.data(), record.data() + field.Offset, size);
    return false;
  }
  if (size > 0) std::memcpy(dest.data(), record.data() + field.Offset + 1, size);
  return record[field.Offset] == 0;
}

void TFieldValues::SetValue(const FieldDescriptor& field, std::span<std::uint8_t> record,
                            bool emptyBlob, bool force, const void* value,
                            std::size_t valueSize) const {
  if (TFieldList::IsPseudo(field)) return;
  // Writes to computed fields are silently dropped unless forced.
  if (field.Computed && !force) return;
  StoreValue(field, record, emptyBlob, static_cast<const std::uint8_t*>(value),
             value == nullptr ? 0 : valueSize);
  // Storing a computed field does not start the evaluator, so an evaluator that writes its results
  // through SetValue does not call itself again.
  if (!field.Computed && fields_.HasComputed() && evaluator_) evaluator_(record);
}

void TFieldValues::StoreValue(const FieldDescriptor& field, std::span<std::uint8_t> record,
                              bool emptyBlob, const std::uint8_t* value,
                              std::size_t valueSize) const {
  RequireInside(field, record.size());
  std::uint8_t& hasValue = record[field.Offset];
  std::uint8_t* data = record.data() + field.Offset + 1;
  const std::uint16_t size = DataSize(field);

  // A null pointer empties the field. The data is zeroed too, so no old bytes remain behind a
  // cleared has-value byte.
  if (value == nullptr) {
    std::memset(data, 0, size);
    hasValue = 0;
    return;
  }
  switch (field.DataType) {
    case field_type::kString:
      if (IsWide(field)) {
        StoreWideText(field, data, hasValue, value, valueSize);
      } else {
        StoreText(field, data, hasValue, value, valueSize);
      }
      return;
    case field_type::kBlob: {
      // Going through a zeroed local extends a value shorter than four bytes with zeros.
      std::uint8_t reference[kBlobReferenceBytes] = {};
      std::memcpy(reference, value, std::min<std::size_t>(valueSize, kBlobReferenceBytes));
      std::memcpy(data, reference, kBlobReferenceBytes);
      const std::int32_t ref = le::LoadI32(reference);
      // A negative reference counts as a value unless emptyBlob is set: -1 gives 1, or 0 with
      // emptyBlob. Reference 0 is empty and 12 is a value.
      hasValue = ref < 0 ? (emptyBlob ? 0 : 1) : (ref != 0 ? 1 : 0);
      return;
    }
    case field_type::kBoolean: {
      std::uint8_t raw[2] = {};
      std::memcpy(raw, value, std::min<std::size_t>(valueSize, 2));
      le::StoreI16(data, NormalizeBoolean(le::LoadI16(raw)));
      // False is a value as well; only a null pointer makes a boolean empty.
      hasValue = 1;
      return;
    }
    default: {
      // Longer values are cut and shorter ones padded: two bytes for a 4-byte field leave its last
      // two bytes zero.
      const std::size_t n = std::min<std::size_t>(valueSize, size);
      std::memcpy(data, value, n);
      std::memset(data + n, 0, size - n);
      hasValue = 1;
      return;
    }
  }
}

void TFieldValues::StoreText(const FieldDescriptor& field, std::uint8_t* data,
                             std::uint8_t& hasValue, const std::uint8_t* value,
                             std::size_t valueSize) const {
  // The field is cleared before the value is read, so value must not point into this field's own
  // data.
  std::memset(data, 0, field.StoredSize);
  // One byte is kept for the closing zero. With a stored size of 6, "Hi   x" is cut to "Hi   " and
  // then trimmed to "Hi", which is why trimming follows the cut.
  const std::size_t room = field.StoredSize - 1u;
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(value, 0, valueSize));
  std::size_t length = end != nullptr ? static_cast<std::size_t>(end - value) : valueSize;
  length = std::min(length, room);
  std::string text(reinterpret_cast<const char*>(value), length);
  if (field.SubType != field_subtype::kFixedChar) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  if (field.CharCase == 1) {
    LocaleLowerCase(localeId_, text);
  } else if (field.CharCase == 2) {
    LocaleUpperCase(localeId_, text);
  }
  std::memcpy(data, text.data(), text.size());
  // Text that trims to nothing is stored as empty; a fixed-length field keeps its spaces and so
  // holds a value.
  hasValue = text.empty() ? 0 : 1;
}

void TFieldValues::StoreWideText(const FieldDescriptor& field, std::uint8_t* data,
                                 std::uint8_t& hasValue, const std::uint8_t* value,
                                 std::size_t valueSize) const {
  std::memset(data, 0, field.StoredSize);
  // One byte is taken off before halving, so at least one byte stays unused: a stored size of 22
  // gives 10 units.
  const std::size_t room = (field.StoredSize - 1u) / 2u;
  std::u16string text;
  // An odd last byte is ignored: five bytes give two units.
  for (std::size_t i = 0; i + 1 < valueSize && text.size() < room; i += 2) {
    const std::uint16_t unit = le::Load16(value + i);
    if (unit == 0) break;
    text.push_back(static_cast<char16_t>(unit));
  }
  while (!text.empty() && text.back() == u' ') text.pop_back();
  if (field.CharCase == 1 || field.CharCase == 2) {
    for (char16_t& unit : text)
      unit = static_cast<char16_t>(MapWideCase(localeId_, unit, field.CharCase));
  }
  for (std::size_t i = 0; i < text.size(); ++i)
    le::Store16(data + 2 * i, static_cast<std::uint16_t>(text[i]));
  hasValue = text.empty() ? 0 : 1;
}

std::string TFieldValues::GetText(const FieldDescriptor& field,
                                  std::span<const std::uint8_t> record) const {
  RequireInside(field, record.size());
  std::string text;
  // The pseudo test must come first, because the byte at a pseudo field's offset is already data.
  if (TFieldList::IsPseudo(field) || record[field.Offset] == 0) return text;
  const std::uint8_t* data = record.data() + field.Offset + 1;
  if (IsWide(field)) {
    for (std::size_t i = 0; i + 1 < field.StoredSize; i += 2) {
      const std::uint16_t unit = le::Load16(data + i);
      if (unit == 0) break;
      const int c = Utf16ToCp1252(unit);
      // A character without a code page 1252 form becomes a question mark, so this text cannot
      // always be turned back into the stored one.
      text.push_back(c < 0 ? '?' : static_cast<char>(c));
    }
    return text;
  }
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, field.StoredSize));
  // Data without a closing zero is taken at its full stored size.
  const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - data) : field.StoredSize;
  text.assign(reinterpret_cast<const char*>(data), length);
  return text;
}

}  // namespace korvel
