#pragma once

// Reading and writing one field value inside a record buffer.
//
// A field's has-value byte sits at its offset (1: a value, 0: null) and its
// data follows. The pseudo fields RecordID (bytes 5-8) and RecordHash
// (bytes 9-24) have no has-value byte and are never null. A BLOB field's
// reads and writes move only its 4-byte reference (0: no BLOB; negative: an
// open BLOB buffer of the cursor); the BLOB id after it is left alone.
//
// Strings: the text ends at its first zero (a wide string, subtype 32, at
// its first zero 16-bit unit) or at the end of the value given, is cut to
// the stored size less the terminator, loses trailing blanks unless it is
// fixed-width (subtype 31) and takes the field's case option. An empty
// string is stored as null.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "cursor/fields/field_list.h"

namespace korvel {

class TFieldValues {
 public:
  // Re-evaluates the computed fields of a record after a stored field
  // changed (the cursor's expression evaluator).
  using TComputedEvaluator = std::function<void(std::span<std::uint8_t> record)>;

  TFieldValues(const TFieldList& fields, std::uint32_t localeId) : fields_(fields), localeId_(localeId) {}

  void SetLocale(std::uint32_t localeId) { localeId_ = localeId; }
  std::uint32_t Locale() const { return localeId_; }
  void SetComputedEvaluator(TComputedEvaluator evaluator) { evaluator_ = std::move(evaluator); }

  // Bytes a read hands out and a write takes: 4 for RecordID and for a
  // BLOB field's reference, 16 for RecordHash, the stored size otherwise.
  static std::uint16_t DataSize(const FieldDescriptor& field);

  // True when the field is null. When `dest` is not empty it receives the
  // field's data (DataSize bytes, fewer when `dest` is shorter). A record
  // shorter than the field's end raises std::out_of_range.
  bool GetValue(const FieldDescriptor& field, std::span<const std::uint8_t> record,
                std::span<std::uint8_t> dest = {}) const;

  // Stores a value (null when `value` is null; `valueSize` bytes readable
  // at `value`; fixed-size types take DataSize bytes and read missing ones
  // as zero). Pseudo fields are never written; a computed field only with
  // `force`. After a write to a field that is not computed, the computed
  // fields of the record are evaluated again.
  void SetValue(const FieldDescriptor& field, std::span<std::uint8_t> record, bool emptyBlob,
                bool force, const void* value, std::size_t valueSize) const;

  // The stored text of a string field: single-byte characters up to the
  // terminator; a wide string's units as Windows-1252 where they have a
  // character there, '?' where not. Empty for a null field.
  std::string GetText(const FieldDescriptor& field, std::span<const std::uint8_t> record) const;

 private:
  void StoreValue(const FieldDescriptor& field, std::span<std::uint8_t> record, bool emptyBlob,
                  const std::uint8_t* value, std::size_t valueSize) const;
  void StoreText(const FieldDescriptor& field, std::uint8_t* data, std::uint8_t& hasValue,
                 const std::uint8_t* value, std::size_t valueSize) const;
  void StoreWideText(const FieldDescriptor& field, std::uint8_t* data, std::uint8_t& hasValue,
                     const std::uint8_t* value, std::size_t valueSize) const;

  const TFieldList& fields_;
  std::uint32_t localeId_;
  TComputedEvaluator evaluator_;
};

// A single-byte text as 16-bit units (Windows-1252 to UTF-16), without a
// terminator; the form default texts take for a wide string field.
std::u16string WidenText(std::string_view text);

}  // namespace korvel
