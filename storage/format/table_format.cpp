/*
 * Converts the headers, descriptors and prefixes of table, index and BLOB files between in-memory
 * structs and fixed byte images, and works out and checks the sizes they record. Encode and Decode
 * only move values and report over-long strings; whether the decoded numbers make sense is judged
 * by the Validate functions, which callers run afterwards, header before descriptors.
 * AssignRecordLayout, ComputeRecordLayout and ValidateFieldDescriptors walk the fields by the same
 * size rule, so a change to one has to be made in all three. No state is kept between calls, and
 * callers supply buffers big enough for the whole image.
 */
#include "storage/format/table_format.h"

#include <algorithm>
#include <cstring>

#include "storage/format/little_endian.h"

namespace korvel {

namespace {

// A short string: one length byte, then `room` bytes of text, unused ones 0.
void PutShortString(std::uint8_t* out, std::size_t room, const std::string& text) {
  // Longer text is cut to the room without any error. With room 5, "abc" becomes 3, a, b, c, 0, 0,
  // while "abcdefg" becomes 5 and its first five bytes.
  const std::size_t n = std::min(text.size(), room);
  out[0] = static_cast<std::uint8_t>(n);
  std::memcpy(out + 1, text.data(), n);
  std::memset(out + 1 + n, 0, room - n);
}

// False when the length byte exceeds the room; the text is then cut to it.
bool GetShortString(const std::uint8_t* in, std::size_t room, std::string& text) {
  // The length byte can hold anything up to 255, so it is capped before the copy to keep the read
  // inside the string's own room. With room 31 and a length byte of 200, the caller gets 31 bytes
  // of text and false.
  std::size_t n = in[0];
  const bool fits = n <= room;
  if (!fits) n = room;
  text.assign(reinterpret_cast<const char*>(in + 1), n);
  return fits;
}

// The 64-bit signed parameter takes both the signed header fields and the unsigned page size
// arguments without changing their value.
bool ValidIndexPageSize(std::int64_t size) {
  return size >= kMinIndexPageSize && size <= kMaxIndexPageSize;
}

// Takes a 64-bit signed value for the same reason as ValidIndexPageSize.
bool ValidBlobBlockSize(std::int64_t size) {
  return size >= kMinBlobBlockSize && size <= kMaxBlobBlockSize;
}

// 0, or 1 to count.
bool ValidBufferNumber(std::int32_t number, std::int32_t count) {
  // 0 stands for no buffer and passes even when the count is 0. With a negative count nothing
  // passes.
  return number >= 0 && number <= count;
}

// These are the types whose DeclaredSize has to be at least 1; ValidateFieldDescriptors demands 0
// for the others.
bool HasDeclaredSize(std::uint8_t dataType) {
  return dataType == field_type::kString || dataType == field_type::kBytes ||
         dataType == field_type::kVarBytes;
}

// Returns a pointer into the caller's span, so it is good only as long as that storage is. Null
// means that no field carries the number.
const FieldDescriptor* FindField(std::span<const FieldDescriptor> fields, std::int16_t number) {
  if (number <= 0) return nullptr;
  const auto index = static_cast<std::size_t>(number - 1);
  // In a validated list field n sits at index n - 1, so this hits at once. The scan below serves
  // lists that are numbered differently.
  if (index < fields.size() && fields[index].Number == number) return &fields[index];
  for (const FieldDescriptor& field : fields) {
    if (field.Number == number) return &field;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Images

void TableFilePrefix::Encode(std::uint8_t* out) const {
  le::StoreI32(out + prefix_offset::kUpdateCounter, UpdateCounter);
  // The reserved gap is cleared here, so its bytes are defined even if the caller did not clear
  // the buffer. Decode does not read them back.
  std::memset(out + prefix_offset::kReserved, 0,
              prefix_offset::kVersion - prefix_offset::kReserved);
  out[prefix_offset::kVersion] = Version;
  std::memcpy(out + prefix_offset::kSignature, Signature.data(), Signature.size());
  le::StoreI32(out + prefix_offset::kFreeChainHead, FreeChainHead);
  le::StoreI32(out + prefix_offset::kNextNumber, NextNumber);
}

void TableFilePrefix::Decode(const std::uint8_t* in) {
  UpdateCounter = le::LoadI32(in + prefix_offset::kUpdateCounter);
  Version = in[prefix_offset::kVersion];
  std::memcpy(Signature.data(), in + prefix_offset::kSignature, Signature.size());
  FreeChainHead = le::LoadI32(in + prefix_offset::kFreeChainHead);
  NextNumber = le::LoadI32(in + prefix_offset::kNextNumber);
}

std::uint64_t TableFileHeader::FirstRecordOffset() const {
  // The namespace is spelled out because the plain name would find this member, which hides the
  // free function. FieldCount has to be set before this is called.
  return korvel::FirstRecordOffset(FieldCount);
}

std::uint64_t TableFileHeader::RecordOffset(std::int32_t n) const {
  // Records count from 1: with a RecordSize of 64, record 1 lies at the first offset and record 3
  // lies 128 bytes after it. The arithmetic is 64-bit because the product can pass 4 GB. Callers
  // must pass n >= 1, since 0 would point one record before the first.
  return FirstRecordOffset() +
         std::uint64_t{RecordSize} * static_cast<std::uint64_t>(std::int64_t{n} - 1);
}

void TableFileHeader::Encode(std::uint8_t* out) const {
  // Clearing comes first because the prefix and all the fields are written into this same buffer.
  // Bytes that no store covers then reach the file as zeros instead of old buffer contents.
  std::memset(out, 0, kTableFileHeaderSize);
  Prefix.Encode(out);
  le::StoreI32(out + data_header_offset::kLastRecordID, LastRecordID);
  le::StoreI32(out + data_header_offset::kLastAutoInc, LastAutoInc);
  le::StoreI32(out + data_header_offset::kRecordCount, RecordCount);
  le::Store16(out + data_header_offset::kRecordSize, RecordSize);
  le::Store16(out + data_header_offset::kFieldCount, FieldCount);
  le::Store16(out + data_header_offset::kBlobFieldCount, BlobFieldCount);
  le::StoreI32(out + data_header_offset::kBlobBlockSize, BlobBlockSize);
  le::StoreI32(out + data_header_offset::kLastBlobID, LastBlobID);
  le::StoreI32(out + data_header_offset::kIndexPageSize, IndexPageSize);
  le::StoreDouble(out + data_header_offset::kLastUpdate, LastUpdate);
  PutShortString(out + data_header_offset::kDescription, kDescriptionLength, Description);
  out[data_header_offset::kEncrypted] = Encrypted ? 1 : 0;
  std::memcpy(out + data_header_offset::kPasswordCheck, PasswordCheck.data(), PasswordCheck.size());
  le::StoreI32(out + data_header_offset::kLocaleId, LocaleId);
  le::Store16(out + data_header_offset::kUserMajorVersion, UserMajorVersion);
  le::Store16(out + data_header_offset::kUserMinorVersion, UserMinorVersion);
  out[data_header_offset::kHeaderChanged] = HeaderChanged ? 1 : 0;
  le::Store64(out + data_header_offset::kTableStamp, TableStamp);
}

ErrorCode TableFileHeader::Decode(const std::uint8_t* in) {
  Prefix.Decode(in);
  LastRecordID = le::LoadI32(in + data_header_offset::kLastRecordID);
  LastAutoInc = le::LoadI32(in + data_header_offset::kLastAutoInc);
  RecordCount = le::LoadI32(in + data_header_offset::kRecordCount);
  RecordSize = le::Load16(in + data_header_offset::kRecordSize);
  FieldCount = le::Load16(in + data_header_offset::kFieldCount);
  BlobFieldCount = le::Load16(in + data_header_offset::kBlobFieldCount);
  BlobBlockSize = le::LoadI32(in + data_header_offset::kBlobBlockSize);
  LastBlobID = le::LoadI32(in + data_header_offset::kLastBlobID);
  IndexPageSize = le::LoadI32(in + data_header_offset::kIndexPageSize);
  LastUpdate = le::LoadDouble(in + data_header_offset::kLastUpdate);
  // The outcome is held until the end, so the remaining members are filled in even when the
  // description's length byte is bad.
  const bool descriptionFits =
      GetShortString(in + data_header_offset::kDescription, kDescriptionLength, Description);
  Encrypted = in[data_header_offset::kEncrypted] != 0;
  std::memcpy(PasswordCheck.data(), in + data_header_offset::kPasswordCheck, PasswordCheck.size());
  LocaleId = le::LoadI32(in + data_header_offset::kLocaleId);
  UserMajorVersion = le::Load16(in + data_header_offset::kUserMajorVersion);
  UserMinorVersion = le::Load16(in + data_header_offset::kUserMinorVersion);
  // The stored flag is ignored: a header that has just been decoded counts as unchanged, even
  // though Encode does write the flag.
  HeaderChanged = false;
  TableStamp = le::Load64(in + data_header_offset::kTableStamp);
  return descriptionFits ? KORVEL_NONE : KORVEL_HEADERCORRUPT;
}

void FieldDescriptor::Encode(std::uint8_t* out) const {
  // This clear supplies the zeros for string tails and for any range the stores below skip, so it
  // has to stay ahead of them.
  std::memset(out, 0, kFieldDescriptorSize);
  le::StoreI16(out + field_offset::kNumber, Number);
  PutShortString(out + field_offset::kName, kFieldNameLength, Name);
  PutShortString(out + field_offset::kDescription, kDescriptionLength, Description);
  out[field_offset::kDataType] = DataType;
  out[field_offset::kSubType] = SubType;
  le::Store16(out + field_offset::kDeclaredSize, DeclaredSize);
  out[field_offset::kDeclaredDecimals] = DeclaredDecimals;
  le::Store16(out + field_offset::kStoredSize, StoredSize);
  out[field_offset::kStoredDecimals] = StoredDecimals;
  le::Store16(out + field_offset::kOffset, Offset);
  out[field_offset::kRequired] = Required ? 1 : 0;
  out[field_offset::kCharCase] = CharCase;
  PutShortString(out + field_offset::kMinValue, kValueTextLength, MinValue);
  PutShortString(out + field_offset::kMaxValue, kValueTextLength, MaxValue);
  PutShortString(out + field_offset::kDefaultValue, kValueTextLength, DefaultValue);
  out[field_offset::kBlobCompression] = BlobCompression;
  out[field_offset::kComputed] = Computed ? 1 : 0;
  // 481..767 stay zero: in memory a computed field refers to its expression
  // there, which must never reach a file or a peer.
}

ErrorCode FieldDescriptor::Decode(const std::uint8_t* in) {
  Number = le::LoadI16(in + field_offset::kNumber);
  bool fits = GetShortString(in + field_offset::kName, kFieldNameLength, Name);
  // The results are joined with &= and not with &&, which would stop decoding the later strings
  // after the first bad one.
  fits &= GetShortString(in + field_offset::kDescription, kDescriptionLength, Description);
  DataType = in[field_offset::kDataType];
  SubType = in[field_offset::kSubType];
  DeclaredSize = le::Load16(in + field_offset::kDeclaredSize);
  DeclaredDecimals = in[field_offset::kDeclaredDecimals];
  StoredSize = le::Load16(in + field_offset::kStoredSize);
  StoredDecimals = in[field_offset::kStoredDecimals];
  Offset = le::Load16(in + field_offset::kOffset);
  Required = in[field_offset::kRequired] != 0;
  CharCase = in[field_offset::kCharCase];
  fits &= GetShortString(in + field_offset::kMinValue, kValueTextLength, MinValue);
  fits &= GetShortString(in + field_offset::kMaxValue, kValueTextLength, MaxValue);
  fits &= GetShortString(in + field_offset::kDefaultValue, kValueTextLength, DefaultValue);
  BlobCompression = in[field_offset::kBlobCompression];
  Computed = in[field_offset::kComputed] != 0;
  // One over-long string is enough for an error, but all members have been filled by now, with
  // that string cut to its room.
  return fits ? KORVEL_NONE : KORVEL_HEADERCORRUPT;
}

void IndexFileHeader::Encode(std::uint8_t* out) const {
  std::memset(out, 0, kTableFileHeaderSize);
  Prefix.Encode(out);
  out[index_header_offset::kSecondaryCount] = SecondaryCount;
  // Each slot takes four bytes in either array, so slot 3 lies 12 bytes in. All slots are written,
  // whatever SecondaryCount says.
  for (std::uint32_t s = 0; s < kIndexSlotCount; ++s) {
    le::StoreI32(out + index_header_offset::kRootPages + 4 * s, RootPages[s]);
    le::StoreI32(out + index_header_offset::kParamPages + 4 * s, ParamPages[s]);
  }
  out[index_header_offset::kHeaderChanged] = HeaderChanged ? 1 : 0;
  le::Store64(out + index_header_offset::kTableStamp, TableStamp);
}

// There is no string here that could be over-long, so decoding cannot fail.
// ValidateIndexFileHeader has to judge the numbers before they are used as page numbers or loop
// bounds.
void IndexFileHeader::Decode(const std::uint8_t* in) {
  Prefix.Decode(in);
  SecondaryCount = in[index_header_offset::kSecondaryCount];
  for (std::uint32_t s = 0; s < kIndexSlotCount; ++s) {
    RootPages[s] = le::LoadI32(in + index_header_offset::kRootPages + 4 * s);
    ParamPages[s] = le::LoadI32(in + index_header_offset::kParamPages + 4 * s);
  }
  // Reset and not read, as in the data file header.
  HeaderChanged = false;
  TableStamp = le::Load64(in + index_header_offset::kTableStamp);
}

void IndexDescriptor::Encode(std::uint8_t* out) const {
  std::memset(out, 0, kIndexDescriptorSize);
  PutShortString(out + index_descriptor_offset::kName, kIndexNameLength, Name);
  le::Store16(out + index_descriptor_offset::kKeySize, KeySize);
  out[index_descriptor_offset::kDescending] = Descending ? 1 : 0;
  out[index_descriptor_offset::kCaseInsensitive] = CaseInsensitive ? 1 : 0;
  out[index_descriptor_offset::kUnique] = Unique ? 1 : 0;
  out[index_descriptor_offset::kCompression] = Compression;
  out[index_descriptor_offset::kKeyFieldCount] = KeyFieldCount;
  // These per-field bytes are copied as they are, not reduced to 0 or 1 like the flags above.
  std::memcpy(out + index_descriptor_offset::kFieldDescending, FieldDescending.data(),
              kMaxKeyFields);
  // The whole array is written, including the zeros behind the last key field, because
  // KeyFieldListMatches checks those zeros after a decode.
  for (std::uint32_t i = 0; i < kMaxKeyFields; ++i)
    le::StoreI16(out + index_descriptor_offset::kFieldNumbers + 2 * i, FieldNumbers[i]);
  out[index_descriptor_offset::kNoKeyCounts] = NoKeyCounts ? 1 : 0;
  out[index_descriptor_offset::kTextIndex] = TextIndex ? 1 : 0;
}

ErrorCode IndexDescriptor::Decode(const std::uint8_t* in) {
  const bool fits = GetShortString(in + index_descriptor_offset::kName, kIndexNameLength, Name);
  KeySize = le::Load16(in + index_descriptor_offset::kKeySize);
  Descending = in[index_descriptor_offset::kDescending] != 0;
  CaseInsensitive = in[index_descriptor_offset::kCaseInsensitive] != 0;
  Unique = in[index_descriptor_offset::kUnique] != 0;
  Compression = in[index_descriptor_offset::kCompression];
  KeyFieldCount = in[index_descriptor_offset::kKeyFieldCount];
  std::memcpy(FieldDescending.data(), in + index_descriptor_offset::kFieldDescending,
              kMaxKeyFields);
  for (std::uint32_t i = 0; i < kMaxKeyFields; ++i)
    FieldNumbers[i] = le::LoadI16(in + index_descriptor_offset::kFieldNumbers + 2 * i);
  NoKeyCounts = in[index_descriptor_offset::kNoKeyCounts] != 0;
  TextIndex = in[index_descriptor_offset::kTextIndex] != 0;
  return fits ? KORVEL_NONE : KORVEL_HEADERCORRUPT;
}

void BlobFileHeader::Encode(std::uint8_t* out) const {
  std::memset(out, 0, kTableFileHeaderSize);
  Prefix.Encode(out);
  out[blob_header_offset::kHeaderChanged] = HeaderChanged ? 1 : 0;
  le::Store64(out + blob_header_offset::kTableStamp, TableStamp);
}

void BlobFileHeader::Decode(const std::uint8_t* in) {
  Prefix.Decode(in);
  HeaderChanged = false;
  TableStamp = le::Load64(in + blob_header_offset::kTableStamp);
}

void BlobBlockHeader::Encode(std::uint8_t* out) const {
  // Unlike the file headers, this does not clear the buffer first. Only the bytes of these five
  // members change, so a block's data behind its header is kept.
  le::StoreI32(out + blob_block_offset::kPriorBlock, PriorBlock);
  le::StoreI32(out + blob_block_offset::kNextBlock, NextBlock);
  le::Store16(out + blob_block_offset::kUsedBytes, UsedBytes);
  le::StoreI32(out + blob_block_offset::kBlobID, BlobID);
  le::StoreI32(out + blob_block_offset::kBlobSize, BlobSize);
}

void BlobBlockHeader::Decode(const std::uint8_t* in) {
  PriorBlock = le::LoadI32(in + blob_block_offset::kPriorBlock);
  NextBlock = le::LoadI32(in + blob_block_offset::kNextBlock);
  UsedBytes = le::Load16(in + blob_block_offset::kUsedBytes);
  BlobID = le::LoadI32(in + blob_block_offset::kBlobID);
  BlobSize = le::LoadI32(in + blob_block_offset::kBlobSize);
}

void BlobReference::Encode(std::uint8_t* out) const {
  le::StoreI32(out + blob_reference_offset::kFirstBlock, FirstBlock);
  le::StoreI32(out + blob_reference_offset::kBlobID, BlobID);
}

void BlobReference::Decode(const std::uint8_t* in) {
  FirstBlock = le::LoadI32(in + blob_reference_offset::kFirstBlock);
  BlobID = le::LoadI32(in + blob_reference_offset::kBlobID);
}

void RecordPrefix::Encode(std::uint8_t* out) const {
  // Only the prefix members are written and nothing is cleared, so field values already placed in
  // the same record buffer survive.
  out[kRecordStatusOffset] = Status;
  le::StoreI32(out + kRecordLinkOffset, Link);
  le::StoreI32(out + kRecordIdOffset, RecordID);
  std::memcpy(out + kRecordHashOffset, RecordHash.data(), RecordHash.size());
}

void RecordPrefix::Decode(const std::uint8_t* in) {
  Status = in[kRecordStatusOffset];
  Link = le::LoadI32(in + kRecordLinkOffset);
  RecordID = le::LoadI32(in + kRecordIdOffset);
  std::memcpy(RecordHash.data(), in + kRecordHashOffset, RecordHash.size());
}

// ---------------------------------------------------------------------------
// Regions

void EncodeFieldDescriptors(std::span<const FieldDescriptor> fields, std::uint8_t* out) {
  // The images lie back to back, so the buffer needs fields.size() times kFieldDescriptorSize
  // bytes.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].Encode(out + i * kFieldDescriptorSize);
}

ErrorCode DecodeFieldDescriptors(const std::uint8_t* in, std::size_t count,
                                 std::vector<FieldDescriptor>& fields) {
  // Whatever the vector held is replaced by default descriptors before decoding.
  fields.assign(count, FieldDescriptor{});
  ErrorCode result = KORVEL_NONE;
  for (std::size_t i = 0; i < count; ++i) {
    const ErrorCode code = fields[i].Decode(in + i * kFieldDescriptorSize);
    // The first error is the one returned, but the loop goes on so that each descriptor is
    // decoded.
    if (result == KORVEL_NONE) result = code;
  }
  return result;
}

void EncodeIndexDescriptors(const IndexDescriptorSet& slots, std::uint8_t secondaryCount,
                            std::uint8_t* out) {
  // Slots that are not in use have to read back as zeros, so the whole area is cleared and then
  // only the used slots are written.
  std::memset(out, 0, kIndexDescriptorAreaSize);
  // A count above the limit is capped here so that it cannot index past the slots;
  // DecodeIndexDescriptors refuses such a count instead. Slot 0 is the primary index, so a count
  // of 2 writes slots 0, 1 and 2.
  const std::uint32_t last = std::min<std::uint32_t>(secondaryCount, kMaxSecondaryIndexes);
  for (std::uint32_t s = 0; s <= last; ++s) slots[s].Encode(out + s * kIndexDescriptorSize);
  // The full-text index has a fixed slot outside the secondary count, so it is written on each
  // call, even when empty.
  slots[kFullTextSlot].Encode(out + kFullTextSlot * kIndexDescriptorSize);
}

ErrorCode DecodeIndexDescriptors(const std::uint8_t* in, std::uint8_t secondaryCount,
                                 IndexDescriptorSet& slots) {
  // Slots beyond the count keep these defaults; bytes stored in them are not looked at.
  slots = IndexDescriptorSet{};
  // The count bounds the loop below, so it is checked before any slot is touched.
  if (secondaryCount > kMaxSecondaryIndexes) return KORVEL_HEADERCORRUPT;
  ErrorCode result = KORVEL_NONE;
  auto take = [&](std::uint32_t s) {
    const ErrorCode code = slots[s].Decode(in + s * kIndexDescriptorSize);
    if (result == KORVEL_NONE) result = code;
  };
  for (std::uint32_t s = 0; s <= secondaryCount; ++s) take(s);
  take(kFullTextSlot);
  return result;
}

// ---------------------------------------------------------------------------
// New files

namespace {
// The common start of all three new file headers. NextNumber begins at 1, the lowest value the
// header checks accept; the members not set here keep their defaults.
TableFilePrefix NewPrefix(const TDigest& signature) {
  TableFilePrefix prefix;
  prefix.Version = kTableFileVersion;
  prefix.Signature = signature;
  prefix.NextNumber = 1;
  return prefix;
}
}  // namespace

TableFileHeader NewDataFileHeader(const TDigest& signature) {
  TableFileHeader header;
  header.Prefix = NewPrefix(signature);
  // A new header counts as changed, the opposite of what Decode leaves. The field counts and the
  // record size are not set here; SetFieldLayout fills them in.
  header.HeaderChanged = true;
  return header;
}

IndexFileHeader NewIndexFileHeader(const TDigest& signature) {
  IndexFileHeader header;
  header.Prefix = NewPrefix(signature);
  header.HeaderChanged = true;
  return header;
}

BlobFileHeader NewBlobFileHeader(const TDigest& signature) {
  BlobFileHeader header;
  header.Prefix = NewPrefix(signature);
  header.HeaderChanged = true;
  return header;
}

IndexDescriptor DefaultPrimaryIndex() {
  IndexDescriptor index;
  // 5 is what SumKeyFields yields for the record ID alone. As the index is unique, no suffix is
  // added, so ValidateIndexDescriptor finds 5 == 5 + 0. The name stays empty, as slot 0 requires.
  index.KeySize = 5;
  index.Unique = true;
  index.KeyFieldCount = 1;
  index.FieldNumbers[0] = kRecordIdFieldNumber;
  return index;
}

bool IsDefaultPrimaryIndex(const IndexDescriptor& index) {
  // The comparison is with a freshly built default, so changing DefaultPrimaryIndex also changes
  // which stored indexes count as default.
  return index == DefaultPrimaryIndex();
}

// ---------------------------------------------------------------------------
// Size rules

bool IsKnownFieldType(std::uint8_t dataType) {
  // Keep this list in step with StoredFieldSize, where a type without a case gets size 0.
  switch (dataType) {
    case field_type::kString:
    case field_type::kDate:
    case field_type::kBlob:
    case field_type::kBoolean:
    case field_type::kSmallInt:
    case field_type::kInteger:
    case field_type::kFloat:
    case field_type::kBcd:
    case field_type::kBytes:
    case field_type::kTime:
    case field_type::kTimestamp:
    case field_type::kWord:
    case field_type::kVarBytes:
    case field_type::kLargeInt:
      return true;
    default:
      return false;
  }
}

std::uint16_t StoredFieldSize(std::uint8_t dataType, std::uint8_t subType,
                              std::uint16_t declaredSize) {
  switch (dataType) {
    case field_type::kString: {
      // Wide characters take two bytes each, and every string gets one byte more. A declared size
      // of 20 gives 21 for a plain string and 41 for a wide one.
      const std::uint32_t chars =
          subType == field_subtype::kWideChar ? 2u * declaredSize : std::uint32_t{declaredSize};
      // The cap prevents a wrap to a small size: a wide string declared as 40000 needs 80001
      // bytes, which would turn into 14465 in 16 bits. At 65535 it is large enough to be noticed.
      return static_cast<std::uint16_t>(std::min<std::uint32_t>(chars + 1, 0xFFFF));
    }
    case field_type::kDate:
    case field_type::kInteger:
    case field_type::kTime:
      return 4;
    case field_type::kBlob:
    case field_type::kFloat:
    case field_type::kTimestamp:
    case field_type::kLargeInt:
      return 8;
    case field_type::kBoolean:
    case field_type::kSmallInt:
    case field_type::kWord:
      return 2;
    case field_type::kBcd:
      return 34;
    case field_type::kBytes:
    case field_type::kVarBytes:
      return declaredSize;
    default:
      // An unknown type is not reported as an error here; callers have to ask IsKnownFieldType
      // first, as ValidateFieldDescriptors does.
      return 0;
  }
}

std::uint16_t FieldKeySize(std::uint8_t dataType, std::uint8_t subType,
                           std::uint16_t declaredSize) {
  switch (dataType) {
    case field_type::kBlob:
      // A BLOB has no key form. SumKeyFields refuses such a field before it asks for a size.
      return 0;
    case field_type::kBcd:
      return 8;  // keyed as currency
    default:
      return StoredFieldSize(dataType, subType, declaredSize);
  }
}

ErrorCode ComputeRecordLayout(std::span<const FieldDescriptor> fields, RecordLayout& layout) {
  // Reads the StoredSize of each field, so the fields must have been decoded or sized by
  // AssignRecordLayout before. The layout is left untouched on failure.
  std::uint32_t running = kRecordPrefixSize;
  std::uint32_t blobs = 0;
  for (const FieldDescriptor& field : fields) {
    if (field.DataType == field_type::kBlob) {
      // Tested before counting, so exactly kMaxBlobFieldCount BLOB fields are still accepted.
      // Computed BLOB fields count too, as they do in ValidateFieldDescriptors.
      if (blobs == kMaxBlobFieldCount) return KORVEL_BLOBLIMIT;
      ++blobs;
    }
    // Each stored field takes one byte beyond its size: an integer and a small integer add 5 + 3 =
    // 8 bytes to the prefix. Computed fields take no room.
    if (!field.Computed) running += field.StoredSize + 1u;
  }
  const std::uint32_t size = RoundRecordSize(running);
  // The limit applies to the rounded size, because that is the size records occupy in the file.
  if (size > kMaxRecordSize) return KORVEL_RECTOOBIG;
  layout.RecordSize = size;
  layout.BlobFieldCount = static_cast<std::uint16_t>(blobs);
  return KORVEL_NONE;
}

ErrorCode AssignRecordLayout(std::span<FieldDescriptor> fields, RecordLayout& layout) {
  std::uint32_t running = kRecordPrefixSize;
  for (FieldDescriptor& field : fields) {
    // Stored sizes are set for computed fields too, because ValidateFieldDescriptors checks them
    // before it skips such a field.
    field.StoredSize = StoredFieldSize(field.DataType, field.SubType, field.DeclaredSize);
    field.StoredDecimals = field.DeclaredDecimals;
    // A computed field has no place in the record; its Offset keeps whatever value it had.
    if (field.Computed) continue;
    // A running size beyond 16 bits is refused below, before any use.
    field.Offset = static_cast<std::uint16_t>(running);
    // The step has to equal the one in ComputeRecordLayout. An integer field at offset 40 would
    // put the next stored field at 45.
    running += field.StoredSize + 1u;
  }
  // The sums are taken again from the sizes just stored, which also applies the limits. On an
  // error the fields have already been changed, so the caller must not go on using them.
  return ComputeRecordLayout(fields, layout);
}

ErrorCode SetFieldLayout(TableFileHeader& header, std::span<const FieldDescriptor> fields) {
  // The header is written only after both checks have passed, so a refused field list leaves it as
  // it was. Offsets are not assigned here; AssignRecordLayout has to run first.
  if (fields.size() > kMaxFieldCount) return KORVEL_FLDLIMIT;
  RecordLayout layout;
  if (const ErrorCode code = ComputeRecordLayout(fields, layout); code != KORVEL_NONE) return code;
  header.FieldCount = static_cast<std::uint16_t>(fields.size());
  header.BlobFieldCount = layout.BlobFieldCount;
  header.RecordSize = static_cast<std::uint16_t>(layout.RecordSize);
  return KORVEL_NONE;
}

std::uint32_t MaxKeySizeForPage(std::uint32_t pageSize) {
  // The subtraction below is unsigned, so a page no larger than its header would wrap round to a
  // huge key size.
  if (pageSize <= kIndexPageHeaderSize) return 0;
  // Dividing by 3 leaves room for at least three keys of the largest size on a page: 3000 bytes
  // behind the header allow keys of 1000, unless kMaxKeySize is lower.
  return std::min<std::uint32_t>(kMaxKeySize, (pageSize - kIndexPageHeaderSize) / 3);
}

namespace {

// Counts the listed key fields (up to the first 0) and sums their key sizes.
ErrorCode SumKeyFields(const IndexDescriptor& index, std::span<const FieldDescriptor> fields,
                       std::uint32_t& keySize, std::uint32_t& fieldCount) {
  // After an error both outputs hold partial sums and must not be used.
  keySize = 0;
  fieldCount = 0;
  bool ended = false;
  for (std::uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const std::int16_t number = index.FieldNumbers[i];
    // The loop runs on past the end of the list to make sure that only zeros follow: 3, 0, 5 is
    // refused. An empty list succeeds with a size of 0, which ValidateIndexDescriptor then
    // rejects.
    if (number == 0) {
      ended = true;
      continue;
    }
    if (ended) return KORVEL_INVALIDIDXDESC;  // a field after the end of the list
    ++fieldCount;
    // The record ID and the record hash are not in the descriptor list, so they have to be
    // recognised before FindField is asked. The 5 equals what an integer field gives, 4 + 1, and
    // DefaultPrimaryIndex repeats it.
    if (number == kRecordIdFieldNumber) {
      keySize += 5;
    } else if (number == kRecordHashFieldNumber) {
      keySize += 17;
    } else {
      const FieldDescriptor* field = FindField(fields, number);
      if (field == nullptr) return KORVEL_INVALIDIDXDESC;
      if (field->DataType == field_type::kBlob) return KORVEL_SEARCHCOLREQD;
      // The size comes from the declared size, so this works before a layout has been assigned.
      // Each key field adds one byte: a BCD field counts 8 + 1 = 9 here, though it takes 34 bytes
      // in the record.
      keySize += FieldKeySize(field->DataType, field->SubType, field->DeclaredSize) + 1u;
    }
  }
  return KORVEL_NONE;
}

}  // namespace

ErrorCode SumKeySize(const IndexDescriptor& index, std::span<const FieldDescriptor> fields,
                     std::uint32_t& keySize) {
  // The sum leaves out kKeySuffixSize, which the KeySize of a non-unique index must include as
  // well.
  std::uint32_t count = 0;
  return SumKeyFields(index, fields, keySize, count);
}

// ---------------------------------------------------------------------------
// Checks

ErrorCode CheckFileSignature(const TableFilePrefix& prefix, const TDigest& engineDigest) {
  // No signature at all (a zeroed header) is damage, whatever the version
  // byte says: every table, old or new, carries a digest.
  if (prefix.Signature == TDigest{}) return KORVEL_HEADERCORRUPT;
  // The version is judged before the digest, so an older table is reported as old whatever its
  // signature. A version above the current one counts as a bad signature.
  if (prefix.Version != kTableFileVersion) {
    return prefix.Version < kTableFileVersion ? KORVEL_OLDVERSION : KORVEL_BADSIGNATURE;
  }
  // Either the digest passed in or the default one is accepted.
  if (prefix.Signature != engineDigest && prefix.Signature != kDefaultSignatureDigest) {
    return KORVEL_BADSIGNATURE;
  }
  return KORVEL_NONE;
}

ErrorCode ValidateDataFileHeader(const TableFileHeader& header) {
  const TableFilePrefix& prefix = header.Prefix;
  // The chain stops at the first failure, so NextNumber is known to be at least 1 before
  // BufferCount() is asked. The smallest record is the rounded prefix alone, as in a table without
  // fields. The BLOB block size matters only if there are BLOB fields.
  const bool fine =
      header.FieldCount <= kMaxFieldCount && header.BlobFieldCount <= kMaxBlobFieldCount &&
      header.BlobFieldCount <= header.FieldCount &&
      header.RecordSize >= RoundRecordSize(kRecordPrefixSize) && header.RecordSize % 8 == 0 &&
      header.RecordSize <= kMaxRecordSize && ValidIndexPageSize(header.IndexPageSize) &&
      (header.BlobFieldCount == 0 || ValidBlobBlockSize(header.BlobBlockSize)) &&
      prefix.NextNumber >= 1 && ValidBufferNumber(prefix.FreeChainHead, prefix.BufferCount()) &&
      header.RecordCount >= 0 && header.RecordCount <= prefix.BufferCount();
  return fine ? KORVEL_NONE : KORVEL_HEADERCORRUPT;
}

ErrorCode ValidateFieldDescriptors(const TableFileHeader& header,
                                   std::span<const FieldDescriptor> fields) {
  if (fields.size() != header.FieldCount) return KORVEL_HEADERCORRUPT;
  // This repeats the walk of AssignRecordLayout and compares each stored offset with the running
  // one, so a gap, an overlap or a changed order is refused.
  std::uint32_t running = kRecordPrefixSize;
  std::uint32_t blobs = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDescriptor& f = fields[i];
    // Fields have to be numbered 1, 2, 3 and so on by position, which lets FindField go straight
    // to index number - 1. Both sides are compared as signed 64-bit values, so a negative number
    // simply does not match.
    if (f.Number != static_cast<std::int64_t>(i + 1) || !IsKnownFieldType(f.DataType)) {
      return KORVEL_HEADERCORRUPT;
    }
    if (HasDeclaredSize(f.DataType)) {
      // Wide strings have a limit of their own because each character takes two bytes.
      const std::uint32_t most =
          f.DataType == field_type::kString && f.SubType == field_subtype::kWideChar
              ? kMaxWideDeclaredSize
              : kMaxDeclaredSize;
      if (f.DeclaredSize < 1 || f.DeclaredSize > most) return KORVEL_HEADERCORRUPT;
    } else if (f.DeclaredSize != 0) {
      return KORVEL_HEADERCORRUPT;
    }
    // Only BCD fields may have decimals, and the stored count has to be the plain copy that
    // AssignRecordLayout makes.
    if ((f.DeclaredDecimals != 0 && f.DataType != field_type::kBcd) ||
        f.StoredDecimals != f.DeclaredDecimals) {
      return KORVEL_HEADERCORRUPT;
    }
    if (f.StoredSize != StoredFieldSize(f.DataType, f.SubType, f.DeclaredSize))
      return KORVEL_HEADERCORRUPT;
    if (f.CharCase > 2 || f.BlobCompression > kMaxBlobCompression) return KORVEL_HEADERCORRUPT;
    // Counted before computed fields are skipped, as in ComputeRecordLayout; otherwise the total
    // could differ from the header's.
    if (f.DataType == field_type::kBlob) ++blobs;
    if (f.Computed) continue;  // no room in the stored record
    // The running offset has 32 bits, so once it passes 65535 no stored 16-bit offset can match
    // it.
    if (f.Offset != running) return KORVEL_HEADERCORRUPT;
    running += f.StoredSize + 1u;
  }
  if (RoundRecordSize(running) != header.RecordSize || blobs != header.BlobFieldCount) {
    return KORVEL_HEADERCORRUPT;
  }
  return KORVEL_NONE;
}

ErrorCode ValidateFileExtent(std::uint64_t fileSize, std::uint64_t firstOffset,
                             std::uint32_t bufferSize, std::int32_t bufferCount) {
  // A negative count has to be refused before the cast below, which would make it enormous.
  if (bufferCount < 0 || bufferSize == 0) return KORVEL_HEADERCORRUPT;
  // With a first offset of 1000 and 10 buffers of 64 bytes, 1640 bytes are needed: a file of 1640
  // passes and one of 1639 does not. Extra bytes at the end are accepted.
  const std::uint64_t needed =
      firstOffset + std::uint64_t{bufferSize} * static_cast<std::uint64_t>(bufferCount);
  return needed <= fileSize ? KORVEL_NONE : KORVEL_HEADERCORRUPT;
}

ErrorCode ValidateIndexFileHeader(const IndexFileHeader& header) {
  const TableFilePrefix& prefix = header.Prefix;
  if (header.SecondaryCount > kMaxSecondaryIndexes || prefix.NextNumber < 1)
    return KORVEL_HEADERCORRUPT;
  const std::int32_t pages = prefix.BufferCount();
  if (!ValidBufferNumber(prefix.FreeChainHead, pages)) return KORVEL_HEADERCORRUPT;
  // All slots are checked, also those beyond SecondaryCount, so a page number out of range fails
  // even in an unused slot.
  for (std::uint32_t s = 0; s < kIndexSlotCount; ++s) {
    if (!ValidBufferNumber(header.RootPages[s], pages) ||
        !ValidBufferNumber(header.ParamPages[s], pages)) {
      return KORVEL_HEADERCORRUPT;
    }
  }
  return KORVEL_NONE;
}

namespace {

// The key field list: numbers up to the first 0, none after it, and as many
// as the stored count.
bool KeyFieldListMatches(const IndexDescriptor& index) {
  if (index.KeyFieldCount < 1 || index.KeyFieldCount > kMaxKeyFields) return false;
  for (std::uint32_t i = 0; i < kMaxKeyFields; ++i) {
    // Each position must be non-zero exactly when it lies below the count. With a count of 2, the
    // list 3, 1, 0 passes, while 3, 0, 1 fails at its second entry.
    if ((index.FieldNumbers[i] != 0) != (i < index.KeyFieldCount)) return false;
  }
  return true;
}

ErrorCode ValidateFullTextIndex(const IndexDescriptor& index,
                                std::span<const FieldDescriptor> fields) {
  // An empty slot is the normal state of a table without a full-text index, so it is accepted
  // before the fixed values are demanded.
  if (index.IsEmpty() && index.Name.empty()) return KORVEL_NONE;  // no full-text index
  if (index.Name != kFullTextIndexName || index.KeySize != kFullTextKeySize ||
      index.Compression != kPackFull || !index.NoKeyCounts || !KeyFieldListMatches(index)) {
    return KORVEL_HEADERCORRUPT;
  }
  for (std::uint32_t i = 0; i < index.KeyFieldCount; ++i) {
    const FieldDescriptor* field = FindField(fields, index.FieldNumbers[i]);
    if (field == nullptr) return KORVEL_HEADERCORRUPT;
    // Memo BLOBs are allowed as sources here, although SumKeyFields refuses BLOB fields in
    // ordinary keys.
    const bool text =
        field->DataType == field_type::kString ||
        (field->DataType == field_type::kBlob && field->SubType == field_subtype::kMemo);
    if (!text) return KORVEL_HEADERCORRUPT;
  }
  return KORVEL_NONE;
}

}  // namespace

ErrorCode ValidateIndexDescriptor(const IndexDescriptor& index, std::uint32_t slot,
                                  std::span<const FieldDescriptor> fields, std::uint32_t pageSize) {
  if (slot >= kIndexSlotCount || !ValidIndexPageSize(pageSize) || index.Compression > kPackFull) {
    return KORVEL_HEADERCORRUPT;
  }
  // This has to branch off before the key size sum, which would reject memo fields and does not
  // apply to the fixed full-text key size.
  if (slot == kFullTextSlot) return ValidateFullTextIndex(index, fields);
  // The primary index in slot 0 must be unnamed and unique; a secondary index must have a name and
  // may be either.
  if (slot == 0 ? (!index.Name.empty() || !index.Unique) : index.Name.empty())
    return KORVEL_HEADERCORRUPT;
  if (!KeyFieldListMatches(index)) return KORVEL_HEADERCORRUPT;
  std::uint32_t sum = 0;
  std::uint32_t count = 0;
  // The reason does not matter for a stored descriptor, so every code from the sum, including the
  // one for BLOB fields, becomes a corrupt header.
  if (SumKeyFields(index, fields, sum, count) != KORVEL_NONE) return KORVEL_HEADERCORRUPT;
  // The page limit is applied to the bare sum, without the suffix of a non-unique key.
  if (sum < 1 || sum > MaxKeySizeForPage(pageSize)) return KORVEL_HEADERCORRUPT;
  // For an index on one integer field the sum is 5: a unique index must store 5, a non-unique one
  // 5 + kKeySuffixSize.
  if (index.KeySize != sum + (index.Unique ? 0 : kKeySuffixSize)) return KORVEL_HEADERCORRUPT;
  return KORVEL_NONE;
}

ErrorCode ValidateIndexDescriptors(const IndexFileHeader& header, const IndexDescriptorSet& slots,
                                   std::span<const FieldDescriptor> fields,
                                   std::uint32_t pageSize) {
  // The header goes first because its SecondaryCount bounds the loop over the slots.
  if (const ErrorCode code = ValidateIndexFileHeader(header); code != KORVEL_NONE) return code;
  for (std::uint32_t s = 0; s <= header.SecondaryCount; ++s) {
    if (const ErrorCode code = ValidateIndexDescriptor(slots[s], s, fields, pageSize);
        code != KORVEL_NONE) {
      return code;
    }
  }
  // Checked whatever the secondary count, because the full-text slot is not part of it.
  return ValidateIndexDescriptor(slots[kFullTextSlot], kFullTextSlot, fields, pageSize);
}

ErrorCode ValidateBlobFileHeader(const BlobFileHeader& header) {
  const TableFilePrefix& prefix = header.Prefix;
  if (prefix.NextNumber < 1 || !ValidBufferNumber(prefix.FreeChainHead, prefix.BufferCount())) {
    return KORVEL_HEADERCORRUPT;
  }
  return KORVEL_NONE;
}

ErrorCode ValidateBlobBlockHeader(const BlobBlockHeader& block, std::int32_t blockNumber,
                                  std::uint32_t blockSize, std::int32_t blockCount) {
  // The block size is tested first, so the unsigned subtraction below is made only with a size in
  // the valid range. Links may be 0 for no neighbour, but a block that names itself is refused,
  // since following it would not end.
  const bool fine = ValidBlobBlockSize(blockSize) &&
                    block.UsedBytes <= blockSize - kBlobBlockHeaderSize &&
                    ValidBufferNumber(block.PriorBlock, blockCount) &&
                    ValidBufferNumber(block.NextBlock, blockCount) &&
                    (block.PriorBlock == 0 || block.PriorBlock != blockNumber) &&
                    (block.NextBlock == 0 || block.NextBlock != blockNumber) && block.BlobSize >= 0;
  return fine ? KORVEL_NONE : KORVEL_MEMOCORRUPT;
}

ErrorCode ValidateBlobReference(const BlobReference& reference, std::int32_t blockCount) {
  // Only the range of the block number is judged, and 0 passes as no block. The BlobID is not
  // looked at.
  return ValidBufferNumber(reference.FirstBlock, blockCount) ? KORVEL_NONE : KORVEL_MEMOCORRUPT;
}

ErrorCode ValidateRecordPrefix(const RecordPrefix& prefix, std::int32_t recordCount) {
  // The link is checked only in a free record; in the other two states its value is ignored. A
  // status byte with no case here means a damaged file.
  switch (prefix.Status) {
    case kRecordInUse:
    case kRecordCachedCopy:
      return KORVEL_NONE;
    case kRecordFree:
      return ValidBufferNumber(prefix.Link, recordCount) ? KORVEL_NONE : KORVEL_FILECORRUPT;
    default:
      return KORVEL_FILECORRUPT;
  }
}

}  // namespace korvel
