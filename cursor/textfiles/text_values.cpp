/*
 * Converts single values between a record's fields and the texts of a delimited file. On export a
 * value is fetched into a zeroed buffer and turned into text in place; on import the text is put
 * into such a buffer, parsed in place and then stored in the record. Both directions choose the
 * conversion by the field's data type and take formats and decimal separator from the job. Field
 * lookup and quoting are separate helpers, so callers resolve a field number first and add quotes
 * themselves.
 */
#include "cursor/textfiles/text_values.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/fields/field_values.h"
#include "foundation/convert.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "platform/collation.h"

namespace korvel {

namespace {

bool IsWideString(const FieldDescriptor& field) {
  return field.DataType == field_type::kString && field.SubType == field_subtype::kWideChar;
}

bool IsDateTime(std::uint8_t type) {
  return type == field_type::kDate || type == field_type::kTime ||
         type == field_type::kTimestamp;
}

// Room for any value a field hands out or takes, and for any text a
// conversion writes over it, zeroed: on the stack for the usual fields, as
// every value of every line of a transfer takes one.
class TValueRoom {
 public:
  // The two bytes past the stored size keep a zero terminator even for a full wide string. A
  // StoredSize of 2048 needs at least 2050 bytes, more than kInline, and so goes to the heap.
  explicit TValueRoom(const FieldDescriptor& field)
      : size_(std::max<std::size_t>(kValueBufferSize, field.StoredSize + 2u)) {
    if (size_ > kInline) {
      heap_.assign(size_, 0);
    } else {
      std::memset(inline_.data(), 0, size_);
    }
  }
  TValueRoom(const TValueRoom&) = delete;
  TValueRoom& operator=(const TValueRoom&) = delete;

  // Repeats the constructor's size test, so it returns the storage that was zeroed.
  std::uint8_t* data() { return size_ > kInline ? heap_.data() : inline_.data(); }
  std::span<const std::uint8_t> Bytes() { return {data(), size_}; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInline = 1024;
  std::size_t size_;
  std::array<std::uint8_t, kInline> inline_;
  std::vector<std::uint8_t> heap_;
};

// The zero-terminated text at the start of the buffer.
std::string BufferText(std::span<const std::uint8_t> buffer) {
  // The search is bounded by the buffer: without a zero in it, the whole buffer is the text.
  const auto* begin = reinterpret_cast<const char*>(buffer.data());
  const auto* end = static_cast<const char*>(std::memchr(begin, 0, buffer.size()));
  return std::string(begin, end != nullptr ? end : begin + buffer.size());
}

// The text over the start of a fresh room, its terminator the zero after
// it (the room is at least kValueBufferSize bytes, the text at most
// kMaxValueTextLength).
void PutText(TValueRoom& room, std::string_view text) {
  // Nothing checks the length here; the caller must have cut the text first.
  std::memcpy(room.data(), text.data(), text.size());
}

// Reads units low byte first, so 41 00 is 'A', and stops at a zero unit or after size bytes,
// ignoring an odd last byte. A unit with no CP1252 character becomes '?'. size must not exceed the
// buffer.
std::string WideUnitsToText(std::span<const std::uint8_t> buffer, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<std::uint16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (unit == 0) break;
    const int c = Utf16ToCp1252(unit);
    text.push_back(c < 0 ? '?' : static_cast<char>(c));
  }
  return text;
}

}  // namespace

// Field numbers start at 1, which leaves 0 free to mean that no field has the name.
std::int32_t CursorFieldByName(const TDataCursor& cursor, std::string_view name) {
  const auto& defs = cursor.FieldDefs();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (CompareNames(defs[i].Descriptor.Name, name) == 0) return static_cast<std::int32_t>(i + 1);
  }
  return 0;
}

// A name takes precedence and there is no fallback: a descriptor with an unknown name gives 0 even
// if its number is valid.
std::int32_t ResolveJobField(const TDataCursor& cursor, const FieldDescriptor& wanted) {
  if (!wanted.Name.empty()) return CursorFieldByName(cursor, wanted.Name);
  if (wanted.Number >= 1 && wanted.Number <= cursor.FieldCount()) return wanted.Number;
  return 0;
}

// Appends to out without clearing it. Only the double quote is doubled: a"b becomes "a""b", while
// it's keeps its single quote.
void AppendQuotedText(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
}

// A NULL or a BLOB succeeds with empty text and quoted false, which lets the caller tell a NULL
// string from one that needs quotes. False means that the value could not be converted, and out is
// then empty.
bool FieldValueToText(const TDataCursor& cursor, std::int32_t field, const std::uint8_t* record,
                      const TTextTransferJob& job, std::string& out, bool& quoted) {
  const FieldDescriptor& def = cursor.FieldDefByNumber(field).Descriptor;
  out.clear();
  quoted = false;
  if (def.DataType == field_type::kBlob) return true;
  TValueRoom buffer(def);
  bool isNull = false;
  cursor.GetFieldValue(field, record, isNull, buffer.data());
  if (isNull) return true;
  const std::span<std::uint8_t> span(buffer.data(), kValueBufferSize);
  switch (def.DataType) {
    case field_type::kString:
      quoted = true;
      // Strings return from here, so the cut to kMaxValueTextLength below does not apply to them.
      out = IsWideString(def) ? WideUnitsToText(buffer.Bytes(), def.StoredSize)
                              : BufferText(buffer.Bytes());
      return true;
    case field_type::kFloat:
    case field_type::kBcd:
      if (!FormatNumberValue(span, def.DataType, job.DecimalSeparator)) return false;
      break;
    default:
      if (IsDateTime(def.DataType)) {
        if (!FormatDateValue(span, def.DataType, job.DateFormat, job.TimeFormat)) return false;
      } else if (!ConvertValue(def.DataType, def.StoredSize, span, def.StoredDecimals,
                               static_cast<std::uint16_t>(kMaxValueTextLength + 1), dtString)) {
        return false;
      }
      break;
  }
  out = BufferText(buffer.Bytes());
  if (out.size() > kMaxValueTextLength) out.resize(kMaxValueTextLength);
  return true;
}

// The record is written only after a successful conversion; on false it is as it was before the
// call.
bool TextToFieldValue(TDataCursor& cursor, std::int32_t field, std::uint8_t* record,
                      std::string_view text, const TTextTransferJob& job) {
  const FieldDescriptor& def = cursor.FieldDefByNumber(field).Descriptor;
  // Has to come before any PutText, which relies on this limit.
  if (text.size() > kMaxValueTextLength) text = text.substr(0, kMaxValueTextLength);
  if (def.DataType == field_type::kBlob) {
    // The file's text for a BLOB is dropped, yet the call succeeds so that the import can go on.
    cursor.SetFieldValue(field, record, false, false, nullptr);
    return true;
  }
  TValueRoom buffer(def);
  const std::span<std::uint8_t> span(buffer.data(), kValueBufferSize);
  bool ok = true;
  switch (def.DataType) {
    case field_type::kString:
      if (IsWideString(def)) {
        const std::u16string units = WidenText(text);
        // Two bytes stay free for the terminator: a room of 1026 bytes takes at most 512 units.
        const std::size_t n = std::min(units.size(), (buffer.size() - 2) / 2);
        std::uint8_t* bytes = buffer.data();
        for (std::size_t i = 0; i < n; ++i) {
          bytes[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
          bytes[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
        }
      } else {
        PutText(buffer, text);
      }
      break;
    case field_type::kFloat:
    case field_type::kBcd:
      PutText(buffer, text);
      ok = ParseFormattedNumber(span, def.DataType, def.StoredDecimals, job.DecimalSeparator);
      break;
    default:
      PutText(buffer, text);
      if (IsDateTime(def.DataType)) {
        ok = ParseFormattedDateValue(span, def.DataType, job.DateFormat, job.TimeFormat);
      } else {
        // The length passed includes the terminating zero, so "2.5" counts as 4.
        ok = ConvertValue(dtString, static_cast<std::uint16_t>(text.size() + 1), span,
                          def.StoredDecimals, def.StoredSize, def.DataType);
      }
      break;
  }
  if (!ok) return false;
  cursor.SetFieldValue(field, record, false, false, buffer.data());
  return true;
}

}  // namespace korvel
