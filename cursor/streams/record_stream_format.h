#pragma once

// The binary record stream (docs/formats/record_stream.md): the signature
// digest, the writer's version, the field definitions by name, then the
// records. TRecordStreamWriter builds one in memory; TRecordStreamReader
// walks one and trusts nothing in it. Neither knows a table: the cursor's
// save and load (record_stream_save.cpp, record_stream_load.cpp) put
// records in and take them out.
//
// What the reader refuses, each with its own text (raised as
// ERecordStreamFormat, which the load turns into engine error 11312):
//  - a signature that is short or neither the engine's nor the default
//    signature's digest;
//  - a version cut short;
//  - a field count missing, below 1 or above 1024;
//  - a definition cut short, of an unknown type, or with a stored size its
//    type cannot have (a name is a length byte and that many characters,
//    always within the data);
//  - a record header cut short;
//  - a has-value byte missing, a value shorter than its own field's stored
//    size, a BLOB length that is missing, negative or beyond the data.
// The position only ever moves forward and never past the data.
//
// Invariants (CheckInvariants of each side):
//  1. Reader: position <= data size; definitions are read only once, and
//     records only after them.
//  2. Reader: every definition has a known type and a size in range for it.
//  3. Writer: the definitions are written once, before any record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/md5.h"

namespace korvel {

// The version a stream records (engine version x 10,000).
inline constexpr std::int64_t kStreamVersion = 42600;
// Streams from this version on carry two-byte stored sizes (one byte
// before).
inline constexpr std::int64_t kStreamWideSizeVersion = 40200;
// Streams from this version on carry the RecordHash in record headers.
inline constexpr std::int64_t kStreamRecordHashVersion = 41800;
inline constexpr std::int32_t kMaxStreamFields = 1024;

// Fixed offsets of the stream's start; definitions follow at kFields.
namespace record_stream_offset {
inline constexpr std::size_t kSignature = 0;
inline constexpr std::size_t kVersion = 16;
inline constexpr std::size_t kFieldCount = 24;
inline constexpr std::size_t kFields = 26;
}  // namespace record_stream_offset

// Record header byte offsets (from the header's start) and sizes.
namespace record_stream_header {
inline constexpr std::size_t kRecordNumber = 0;
inline constexpr std::size_t kRecordID = 4;
inline constexpr std::size_t kRecordHash = 8;
// Where the state byte sits with and without the hash.
inline constexpr std::size_t kStateWithHash = 24;
inline constexpr std::size_t kStateWithoutHash = 8;
}  // namespace record_stream_header

// The save and load modes.
inline constexpr std::uint8_t kStreamPlain = 0;
inline constexpr std::uint8_t kStreamWithHeaders = 1;
inline constexpr std::uint8_t kStreamChanges = 2;

// Record state bytes of mode 2 (the record's status byte).
inline constexpr std::uint8_t kStreamStateUnchanged = 0;
inline constexpr std::uint8_t kStreamStateDeleted = 1;

// The 11312 texts.
namespace stream_error {
inline constexpr char kSignature[] = "Invalid signature in stream data";
inline constexpr char kVersion[] = "Invalid engine version number in stream data";
inline constexpr char kFieldCount[] = "Invalid field count in stream data";
inline constexpr char kFieldDefinitions[] = "Invalid field definitions in stream data";
inline constexpr char kRecordHeader[] = "Invalid record header in stream data";
inline constexpr char kNullByte[] = "Invalid NULL byte in stream data";
inline constexpr char kDataValue[] = "Invalid data value in stream data";
inline constexpr char kBlobSize[] = "Invalid BLOB field size in stream data";
inline constexpr char kBlobData[] = "Invalid BLOB data value in stream data";
}  // namespace stream_error

// A stream that is not well formed: the text is one of stream_error; the
// field is named for value errors.
class ERecordStreamFormat : public std::runtime_error {
 public:
  ERecordStreamFormat(const std::string& text, std::string field)
      : std::runtime_error(text), field_(std::move(field)) {}
  const std::string& FieldName() const noexcept { return field_; }

 private:
  std::string field_;
};

struct TStreamFieldDef {
  std::uint8_t DataType = 0;
  std::uint16_t StoredSize = 0;
  std::uint8_t Decimals = 0;
  std::string Name;
  bool operator==(const TStreamFieldDef&) const = default;
};

struct TStreamRecordHeader {
  // The record-number field: the record's physical number where it came
  // from; 0 for a new record.
  std::int32_t RecordNumber = 0;
  std::int32_t RecordID = 0;
  TDigest RecordHash{};
  // False when the stream is older than kStreamRecordHashVersion.
  bool HasHash = true;
  std::uint8_t State = 0;
};

// True when the definition's type is known and its stored size one the
// type can have.
[[nodiscard]] bool IsValidStreamFieldDef(const TStreamFieldDef& field);

class TRecordStreamWriter {
 public:
  // Writes the signature and version at once. A version before
  // kStreamWideSizeVersion writes one-byte sizes, one before
  // kStreamRecordHashVersion no RecordHash (old streams for tests and
  // tools; the engine writes kStreamVersion).
  explicit TRecordStreamWriter(const TDigest& signature, std::int64_t version = kStreamVersion);

  // Count and definitions; std::logic_error when called twice or for a
  // count outside 1..1024 or a name over 255 characters.
  void WriteFieldDefinitions(std::span<const TStreamFieldDef> fields);
  void WriteRecordHeader(const TStreamRecordHeader& header);
  void WriteNull();
  // Has-value byte 1 and the value's bytes (exactly its stored size).
  void WriteValue(std::span<const std::uint8_t> value);
  // Has-value byte 1, the int32 length and the content.
  void WriteBlob(std::span<const std::uint8_t> content);

  std::int64_t Version() const { return version_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

  void CheckInvariants() const;

 private:
  std::int64_t version_;
  bool fieldsWritten_ = false;
  std::vector<std::uint8_t> bytes_;
};

class TRecordStreamReader {
 public:
  // The data is not copied; it must outlive the reader.
  explicit TRecordStreamReader(std::span<const std::uint8_t> data);

  // Signature, version, field count and definitions, in that order.
  void ReadHeader(const TDigest& engineSignature);

  std::int64_t Version() const { return version_; }
  bool HasRecordHash() const { return version_ >= kStreamRecordHashVersion; }
  const std::vector<TStreamFieldDef>& Fields() const { return fields_; }

  bool AtEnd() const { return position_ >= data_.size(); }
  std::size_t Position() const { return position_; }
  std::size_t Size() const { return data_.size(); }

  TStreamRecordHeader ReadRecordHeader();
  // The has-value byte of stream field `index` (0-based): true for 1.
  bool ReadHasValue(std::size_t index);
  // A non-BLOB value of stream field `index`: exactly its stored size.
  std::span<const std::uint8_t> ReadValue(std::size_t index);
  // A BLOB value of stream field `index`: the length and the content.
  std::span<const std::uint8_t> ReadBlob(std::size_t index);

  void CheckInvariants() const;

 private:
  [[noreturn]] void Fail(const char* text, std::size_t fieldIndex = SIZE_MAX) const;
  bool Has(std::size_t n) const { return data_.size() - position_ >= n; }

  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
  std::int64_t version_ = 0;
  bool headerRead_ = false;
  std::vector<TStreamFieldDef> fields_;
};

}  // namespace korvel
