/*
 * Turns field definitions and records into the bytes of a record stream, and walks such bytes
 * back. The writer appends to one growing vector: its constructor puts down signature and version,
 * and the definitions must follow before the first record header. The reader takes the same order
 * over bytes it does not own, checking what remains before it loads and then moving its position.
 * On both sides the version chooses the layout of sizes and record headers. Callers must keep to
 * the order of the definitions, because values carry no field number.
 */
#include "cursor/streams/record_stream_format.h"

#include <algorithm>
#include <cstring>

#include "foundation/native_value.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"

namespace korvel {

namespace {

void Append(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

void Append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  std::uint8_t b[2];
  le::Store16(b, v);
  Append(out, b, 2);
}

void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  le::Store32(b, v);
  Append(out, b, 4);
}

// Low half first, so the eight bytes are little-endian as the reader's Load64 expects: 42600
// (0xA668) becomes 68 A6 and six zero bytes.
void Append64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  Append32(out, static_cast<std::uint32_t>(v));
  Append32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

bool IsValidStreamFieldDef(const TStreamFieldDef& field) {
  // Comes first so that the size rules below are applied to known types only.
  if (!IsKnownDataType(field.DataType)) return false;
  const std::uint16_t size = field.StoredSize;
  switch (field.DataType) {
    case field_type::kString:
      // Characters plus the terminating zero (two bytes a character wide).
      return size >= 1 && size <= kValueBufferSize;
    case field_type::kBytes:
    case field_type::kVarBytes:
      return size >= 1 && size <= kMaxDeclaredSize;
    default:
      // The remaining types, BLOB among them, have one possible size, so the stream's size must
      // equal it exactly.
      return size == StoredFieldSize(field.DataType, 0, 0);
  }
}

// ---- Writer.

TRecordStreamWriter::TRecordStreamWriter(const TDigest& signature, std::int64_t version)
    : version_(version) {
  // The digest's 16 bytes and the version's 8 put the field count at offset 24, where
  // record_stream_offset places it.
  Append(bytes_, signature.data(), signature.size());
  Append64(bytes_, static_cast<std::uint64_t>(version));
}

void TRecordStreamWriter::WriteFieldDefinitions(std::span<const TStreamFieldDef> fields) {
  if (fieldsWritten_) throw std::logic_error("stream definitions written twice");
  if (fields.empty() || fields.size() > static_cast<std::size_t>(kMaxStreamFields))
    throw std::logic_error("stream field count out of range");
  Append16(bytes_, static_cast<std::uint16_t>(fields.size()));
  for (const TStreamFieldDef& field : fields) {
    // The length goes out as one byte; a longer name would be cut to its low bits and the reader
    // would lose its place.
    if (field.Name.size() > 255) throw std::logic_error("stream field name too long");
    bytes_.push_back(field.DataType);
    // A size of 300 is written as 2C 01 in a wide stream and refused in an older one, where one
    // byte can't hold it.
    if (version_ >= kStreamWideSizeVersion) {
      Append16(bytes_, field.StoredSize);
    } else {
      if (field.StoredSize > 255) throw std::logic_error("stream field size needs two bytes");
      bytes_.push_back(static_cast<std::uint8_t>(field.StoredSize));
    }
    bytes_.push_back(field.Decimals);
    bytes_.push_back(static_cast<std::uint8_t>(field.Name.size()));
    Append(bytes_, field.Name.data(), field.Name.size());
  }
  fieldsWritten_ = true;
}

void TRecordStreamWriter::WriteRecordHeader(const TStreamRecordHeader& header) {
  if (!fieldsWritten_) throw std::logic_error("stream record before the definitions");
  Append32(bytes_, static_cast<std::uint32_t>(header.RecordNumber));
  Append32(bytes_, static_cast<std::uint32_t>(header.RecordID));
  if (version_ >= kStreamRecordHashVersion)
    Append(bytes_, header.RecordHash.data(), header.RecordHash.size());
  bytes_.push_back(header.State);
}

void TRecordStreamWriter::WriteNull() {
  bytes_.push_back(0);
}

// No length is written with the value. The reader takes StoredSize bytes from the definition, so a
// value of another size would shift what follows.
void TRecordStreamWriter::WriteValue(std::span<const std::uint8_t> value) {
  bytes_.push_back(1);
  Append(bytes_, value.data(), value.size());
}

void TRecordStreamWriter::WriteBlob(std::span<const std::uint8_t> content) {
  // The reader loads the length as a signed 32-bit number, so anything above 2147483647 would come
  // back negative.
  if (content.size() > 0x7FFFFFFFu) throw std::length_error("BLOB too large for a stream");
  bytes_.push_back(1);
  Append32(bytes_, static_cast<std::uint32_t>(content.size()));
  Append(bytes_, content.data(), content.size());
}

// Compares against the fixed part only: 24 bytes from the constructor on, 26 once the definitions
// are in. Call it before Take, which moves the bytes out.
void TRecordStreamWriter::CheckInvariants() const {
  if (bytes_.size() < record_stream_offset::kFieldCount)
    throw std::logic_error("stream writer: 1: signature and version missing");
  if (fieldsWritten_ && bytes_.size() < record_stream_offset::kFields)
    throw std::logic_error("stream writer: 3: definitions missing");
}

// ---- Reader.

TRecordStreamReader::TRecordStreamReader(std::span<const std::uint8_t> data) : data_(data) {}

void TRecordStreamReader::Fail(const char* text, std::size_t fieldIndex) const {
  std::string field;
  // The default index, SIZE_MAX, is beyond the list, so header errors carry an empty field name.
  if (fieldIndex < fields_.size()) field = fields_[fieldIndex].Name;
  throw ERecordStreamFormat(text, std::move(field));
}

void TRecordStreamReader::ReadHeader(const TDigest& engineSignature) {
  if (headerRead_) throw std::logic_error("stream header read twice");
  // headerRead_ is set only at the end, so after a header that failed midway another call is
  // allowed and starts again from the first byte.
  position_ = 0;
  TDigest signature{};
  if (!Has(signature.size())) Fail(stream_error::kSignature);
  std::memcpy(signature.data(), data_.data(), signature.size());
  if (signature != engineSignature && signature != kDefaultSignatureDigest)
    Fail(stream_error::kSignature);
  position_ = record_stream_offset::kVersion;

  if (!Has(8)) Fail(stream_error::kVersion);
  version_ = static_cast<std::int64_t>(le::Load64(data_.data() + position_));
  position_ += 8;

  if (!Has(2)) Fail(stream_error::kFieldCount);
  // Loaded as signed: the bytes FF FF give -1 and are refused below, not taken as 65535 fields.
  const std::int16_t count = le::LoadI16(data_.data() + position_);
  // A stream without fields would hold records of no bytes: a load of it
  // would never reach the end.
  if (count < 1 || count > kMaxStreamFields) Fail(stream_error::kFieldCount);
  position_ += 2;

  const bool wide = version_ >= kStreamWideSizeVersion;
  fields_.clear();
  fields_.reserve(static_cast<std::size_t>(count));
  for (std::int16_t i = 0; i < count; ++i) {
    TStreamFieldDef field;
    const std::size_t fixed = wide ? 5 : 4;  // type, size, decimals, name length
    if (!Has(fixed)) Fail(stream_error::kFieldDefinitions);
    const std::uint8_t* p = data_.data() + position_;
    field.DataType = p[0];
    std::int32_t size = 0;
    if (wide) {
      // Also signed, so a two-byte size of 0x8000 or more turns negative and is refused before the
      // cast to uint16.
      size = le::LoadI16(p + 1);
    } else {
      size = p[1];
    }
    field.Decimals = p[wide ? 3 : 2];
    const std::uint8_t nameLength = p[wide ? 4 : 3];
    position_ += fixed;
    if (size < 0 || !Has(nameLength)) Fail(stream_error::kFieldDefinitions);
    field.StoredSize = static_cast<std::uint16_t>(size);
    field.Name.assign(reinterpret_cast<const char*>(data_.data() + position_), nameLength);
    position_ += nameLength;
    // ReadValue later relies on StoredSize to know how far to move, so a definition is checked
    // before it joins the list.
    if (!IsValidStreamFieldDef(field)) Fail(stream_error::kFieldDefinitions);
    fields_.push_back(std::move(field));
  }
  headerRead_ = true;
}

TStreamRecordHeader TRecordStreamReader::ReadRecordHeader() {
  if (!headerRead_) throw std::logic_error("stream record before the definitions");
  TStreamRecordHeader header;
  header.HasHash = HasRecordHash();
  // The state byte comes last, so its offset plus one is the header's size: 25 bytes with the
  // hash, 9 without.
  const std::size_t size = header.HasHash ? record_stream_header::kStateWithHash + 1
                                          : record_stream_header::kStateWithoutHash + 1;
  if (!Has(size)) Fail(stream_error::kRecordHeader);
  const std::uint8_t* p = data_.data() + position_;
  header.RecordNumber = le::LoadI32(p + record_stream_header::kRecordNumber);
  header.RecordID = le::LoadI32(p + record_stream_header::kRecordID);
  if (header.HasHash) {
    std::memcpy(header.RecordHash.data(), p + record_stream_header::kRecordHash,
                header.RecordHash.size());
    header.State = p[record_stream_header::kStateWithHash];
  } else {
    header.State = p[record_stream_header::kStateWithoutHash];
  }
  position_ += size;
  return header;
}

bool TRecordStreamReader::ReadHasValue(std::size_t index) {
  if (!headerRead_ || index >= fields_.size()) throw std::logic_error("stream field index");
  if (!Has(1)) Fail(stream_error::kNullByte, index);
  // Any byte other than 1 counts as no value, so a 2 reads as null and raises no error. The
  // position moves past it either way.
  return data_[position_++] == 1;
}

std::span<const std::uint8_t> TRecordStreamReader::ReadValue(std::size_t index) {
  if (!headerRead_ || index >= fields_.size()) throw std::logic_error("stream field index");
  const TStreamFieldDef& field = fields_[index];
  // A BLOB carries its own length in front of its content and has to be read with ReadBlob.
  if (field.DataType == field_type::kBlob) Fail(stream_error::kDataValue, index);
  if (!Has(field.StoredSize)) Fail(stream_error::kDataValue, index);
  // A view into the caller's data, not a copy: it is valid only as long as that data is.
  const auto value = data_.subspan(position_, field.StoredSize);
  position_ += field.StoredSize;
  return value;
}

std::span<const std::uint8_t> TRecordStreamReader::ReadBlob(std::size_t index) {
  if (!headerRead_ || index >= fields_.size()) throw std::logic_error("stream field index");
  if (fields_[index].DataType != field_type::kBlob) Fail(stream_error::kDataValue, index);
  if (!Has(4)) Fail(stream_error::kBlobSize, index);
  const std::int32_t length = le::LoadI32(data_.data() + position_);
  // Tested before the cast to size_t, where -1 would become a huge length and be reported as
  // missing BLOB data, not as a bad size.
  if (length < 0) Fail(stream_error::kBlobSize, index);
  position_ += 4;
  if (!Has(static_cast<std::size_t>(length))) Fail(stream_error::kBlobData, index);
  const auto content = data_.subspan(position_, static_cast<std::size_t>(length));
  position_ += static_cast<std::size_t>(length);
  return content;
}

void TRecordStreamReader::CheckInvariants() const {
  // Has subtracts the position from the size without sign; a position past the end would wrap to a
  // huge remainder and let reads run beyond the data.
  if (position_ > data_.size()) throw std::logic_error("stream reader: 1: position past the data");
  for (const TStreamFieldDef& field : fields_) {
    if (!IsValidStreamFieldDef(field))
      throw std::logic_error("stream reader: 2: definition out of range");
  }
}

}  // namespace korvel
