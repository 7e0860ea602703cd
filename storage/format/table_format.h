#pragma once

// Byte images of the three table files: the data file (".dat": header, field
// descriptors, records), the index file (".idx": header, 32 index descriptors,
// pages) and the BLOB file (".blb": header, blocks).
//
// Each image is a plain struct with Encode/Decode over explicit little-endian
// offsets. Encode writes every reserved byte as zero; Decode ignores reserved
// bytes and never reads beyond the fixed image size. Nothing that only makes
// sense in memory (pointers, positions, repair marks) is part of an image.
//
// Decode only checks what it must to stay in bounds (short strings longer
// than their room). Everything else read from a file or a server is checked
// by the Validate* functions below before use; they return 0 or the engine's
// corrupt-file code, which the file classes raise with the table's name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/md5.h"

namespace korvel {

// ---------------------------------------------------------------------------
// Sizes, offsets and limits

inline constexpr std::uint8_t kTableFileVersion = 6;  // versions 0..5 are older tables
inline constexpr std::uint32_t kTableFileHeaderSize = 512;
inline constexpr std::uint32_t kTableFilePrefixSize = 33;
inline constexpr std::uint32_t kFieldDescriptorSize = 768;
inline constexpr std::uint32_t kIndexDescriptorSize = 768;
inline constexpr std::uint32_t kIndexSlotCount = 32;
inline constexpr std::uint32_t kIndexDescriptorAreaSize = kIndexSlotCount * kIndexDescriptorSize;
inline constexpr std::uint64_t kFirstIndexPageOffset =
    kTableFileHeaderSize + kIndexDescriptorAreaSize;
inline constexpr std::uint32_t kIndexPageHeaderSize = 13;
inline constexpr std::uint32_t kBlobBlockHeaderSize = 18;
inline constexpr std::uint32_t kBlobReferenceSize = 8;
inline constexpr std::uint32_t kRecordPrefixSize = 25;

inline constexpr std::uint32_t kMaxFieldCount = 1024;
inline constexpr std::uint32_t kMaxBlobFieldCount = 128;
inline constexpr std::uint32_t kMaxRecordSize = 65534;
inline constexpr std::uint32_t kMaxSecondaryIndexes = 30;
inline constexpr std::uint32_t kFullTextSlot = 31;
inline constexpr std::uint32_t kMaxKeyFields = 128;
inline constexpr std::uint32_t kMaxKeySize = 4106;  // summed field keys, without the suffix
inline constexpr std::uint32_t kKeySuffixSize = 4;  // makes keys of non-unique indexes unique
inline constexpr std::uint32_t kMinIndexPageSize = 1024;
inline constexpr std::uint32_t kMaxIndexPageSize = 16384;
inline constexpr std::uint32_t kMinBlobBlockSize = 64;
inline constexpr std::uint32_t kMaxBlobBlockSize = 65536;
inline constexpr std::uint32_t kMaxDeclaredSize = 512;
inline constexpr std::uint32_t kMaxWideDeclaredSize = 256;
inline constexpr std::uint8_t kMaxBlobCompression = 9;

inline constexpr std::uint32_t kFieldNameLength = 60;
inline constexpr std::uint32_t kIndexNameLength = 60;
inline constexpr std::uint32_t kDescriptionLength = 100;
inline constexpr std::uint32_t kValueTextLength = 100;

// The header's last-update value is a day count from 30 December 1899 minus
// this bias (the day number of that date counted from 1 January of year 1).
inline constexpr double kLastUpdateBias = 693594.0;

// The signature every engine accepts besides its own, and its digest.
inline constexpr char kDefaultSignature[] = "PWWGKR_YLV";
inline constexpr TDigest kDefaultSignatureDigest = {0xbf, 0xc2, 0xe5, 0x55, 0x1b, 0xff, 0x04, 0x6a,
                                                    0x56, 0x5c, 0x16, 0x78, 0x19, 0xe1, 0x06, 0xcd};

inline constexpr char kFullTextIndexName[] = "Sys Text";
inline constexpr std::uint16_t kFullTextKeySize = 68;

// Field numbers of the pseudo fields every table has.
inline constexpr std::int16_t kRecordIdFieldNumber = -1;
inline constexpr std::int16_t kRecordHashFieldNumber = -2;

// Field data type codes, fixed for the whole engine.
namespace field_type {
inline constexpr std::uint8_t kString = 1;
inline constexpr std::uint8_t kDate = 2;
inline constexpr std::uint8_t kBlob = 3;
inline constexpr std::uint8_t kBoolean = 4;
inline constexpr std::uint8_t kSmallInt = 5;
inline constexpr std::uint8_t kInteger = 6;
inline constexpr std::uint8_t kFloat = 7;
inline constexpr std::uint8_t kBcd = 8;
inline constexpr std::uint8_t kBytes = 9;
inline constexpr std::uint8_t kTime = 10;
inline constexpr std::uint8_t kTimestamp = 11;
inline constexpr std::uint8_t kWord = 12;
inline constexpr std::uint8_t kVarBytes = 15;
inline constexpr std::uint8_t kLargeInt = 18;
}  // namespace field_type

namespace field_subtype {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kFixedChar = 31;    // string, no trailing-space trimming
inline constexpr std::uint8_t kWideChar = 32;     // string
inline constexpr std::uint8_t kGuid = 50;         // string
inline constexpr std::uint8_t kMemo = 22;         // BLOB
inline constexpr std::uint8_t kGraphic = 26;      // BLOB
inline constexpr std::uint8_t kAutoInc = 29;      // integer
inline constexpr std::uint8_t kMoney = 21;        // float
inline constexpr std::uint8_t kRecordHash = 100;  // bytes
}  // namespace field_subtype

// ---------------------------------------------------------------------------
// Field offsets of the images below. The encoders and decoders use these and
// nothing else; docs/formats/ lists the same numbers, and a test reads those
// tables and checks every row against the encoders.

// The prefix every table file header starts with.
namespace prefix_offset {
inline constexpr std::uint32_t kUpdateCounter = 0;   // int32
inline constexpr std::uint32_t kReserved = 4;        // 4 bytes, zero
inline constexpr std::uint32_t kVersion = 8;         // uint8
inline constexpr std::uint32_t kSignature = 9;       // 16-byte digest
inline constexpr std::uint32_t kFreeChainHead = 25;  // int32
inline constexpr std::uint32_t kNextNumber = 29;     // int32
}  // namespace prefix_offset

namespace data_header_offset {
inline constexpr std::uint32_t kLastRecordID = 33;
inline constexpr std::uint32_t kLastAutoInc = 37;
inline constexpr std::uint32_t kRecordCount = 41;
inline constexpr std::uint32_t kRecordSize = 45;
inline constexpr std::uint32_t kFieldCount = 47;
inline constexpr std::uint32_t kBlobFieldCount = 49;
inline constexpr std::uint32_t kBlobBlockSize = 51;
inline constexpr std::uint32_t kLastBlobID = 55;
inline constexpr std::uint32_t kIndexPageSize = 59;
inline constexpr std::uint32_t kLastUpdate = 63;
inline constexpr std::uint32_t kDescription = 71;  // length byte, then 100
inline constexpr std::uint32_t kEncrypted = 172;
inline constexpr std::uint32_t kPasswordCheck = 173;
inline constexpr std::uint32_t kLocaleId = 189;
inline constexpr std::uint32_t kUserMajorVersion = 193;
inline constexpr std::uint32_t kUserMinorVersion = 195;
inline constexpr std::uint32_t kHeaderChanged = 197;
inline constexpr std::uint32_t kTableStamp = 198;  // uint64
inline constexpr std::uint32_t kReserved = 206;    // to 511, zero
}  // namespace data_header_offset

namespace field_offset {
inline constexpr std::uint32_t kNumber = 0;
inline constexpr std::uint32_t kName = 2;  // length byte, then 60
inline constexpr std::uint32_t kDescription = 63;
inline constexpr std::uint32_t kDataType = 164;
inline constexpr std::uint32_t kSubType = 165;
inline constexpr std::uint32_t kDeclaredSize = 166;
inline constexpr std::uint32_t kDeclaredDecimals = 168;
inline constexpr std::uint32_t kStoredSize = 169;
inline constexpr std::uint32_t kStoredDecimals = 171;
inline constexpr std::uint32_t kOffset = 172;
inline constexpr std::uint32_t kRequired = 174;
inline constexpr std::uint32_t kCharCase = 175;
inline constexpr std::uint32_t kMinValue = 176;
inline constexpr std::uint32_t kMaxValue = 277;
inline constexpr std::uint32_t kDefaultValue = 378;
inline constexpr std::uint32_t kBlobCompression = 479;
inline constexpr std::uint32_t kComputed = 480;
inline constexpr std::uint32_t kReserved = 481;  // to 767, zero
}  // namespace field_offset

namespace index_header_offset {
inline constexpr std::uint32_t kSecondaryCount = 33;
inline constexpr std::uint32_t kRootPages = 34;    // int32 per slot
inline constexpr std::uint32_t kParamPages = 162;  // int32 per slot
inline constexpr std::uint32_t kHeaderChanged = 290;
inline constexpr std::uint32_t kTableStamp = 291;  // uint64
inline constexpr std::uint32_t kReserved = 299;    // to 511, zero
}  // namespace index_header_offset

namespace index_descriptor_offset {
inline constexpr std::uint32_t kName = 0;  // length byte, then 60
inline constexpr std::uint32_t kKeySize = 61;
inline constexpr std::uint32_t kReserved = 63;  // to 125, zero
inline constexpr std::uint32_t kDescending = 126;
inline constexpr std::uint32_t kCaseInsensitive = 127;
inline constexpr std::uint32_t kUnique = 128;
inline constexpr std::uint32_t kCompression = 129;
inline constexpr std::uint32_t kKeyFieldCount = 130;
inline constexpr std::uint32_t kFieldDescending = 131;  // one byte per key field
inline constexpr std::uint32_t kFieldNumbers = 259;     // int16 per key field
inline constexpr std::uint32_t kNoKeyCounts = 515;
inline constexpr std::uint32_t kTextIndex = 516;
inline constexpr std::uint32_t kReservedTail = 517;  // to 767, zero
}  // namespace index_descriptor_offset

namespace blob_header_offset {
inline constexpr std::uint32_t kHeaderChanged = 33;
inline constexpr std::uint32_t kTableStamp = 34;  // uint64
inline constexpr std::uint32_t kReserved = 42;    // to 511, zero
}  // namespace blob_header_offset

namespace blob_block_offset {
inline constexpr std::uint32_t kPriorBlock = 0;
inline constexpr std::uint32_t kNextBlock = 4;
inline constexpr std::uint32_t kUsedBytes = 8;
inline constexpr std::uint32_t kBlobID = 10;
inline constexpr std::uint32_t kBlobSize = 14;
}  // namespace blob_block_offset

namespace blob_reference_offset {
inline constexpr std::uint32_t kFirstBlock = 0;
inline constexpr std::uint32_t kBlobID = 4;
}  // namespace blob_reference_offset

// The 13-byte header of every index page.
namespace page_header_offset {
inline constexpr std::uint32_t kPageType = 0;
inline constexpr std::uint32_t kEntryCount = 1;
inline constexpr std::uint32_t kPriorPage = 3;
inline constexpr std::uint32_t kNextPage = 7;
inline constexpr std::uint32_t kPackedSize = 11;
}  // namespace page_header_offset

// A compressed copy of an engine file: a digest of the copy mark, the
// level, then chunks of an int32 length and that many bytes of zlib output.
namespace copy_offset {
inline constexpr std::uint32_t kDigest = 0;
inline constexpr std::uint32_t kLevel = 16;
inline constexpr std::uint32_t kChunks = 17;
}  // namespace copy_offset
inline constexpr std::uint32_t kCopyHeaderSize = copy_offset::kChunks;
inline constexpr std::uint32_t kCopyChunkLengthSize = 4;

// Record prefix offsets (the same in a stored record and in the cursor's
// record buffer).
inline constexpr std::uint32_t kRecordStatusOffset = 0;
inline constexpr std::uint32_t kRecordLinkOffset = 1;
inline constexpr std::uint32_t kRecordIdOffset = 5;
inline constexpr std::uint32_t kRecordHashOffset = 9;

inline constexpr std::uint8_t kRecordInUse = 0;
inline constexpr std::uint8_t kRecordFree = 1;
inline constexpr std::uint8_t kRecordCachedCopy = 3;  // written by the cached-updates copy

// A slot holds a record: in use, or written by a cached-updates copy.
inline constexpr bool IsLiveRecordStatus(std::uint8_t status) {
  return status == kRecordInUse || status == kRecordCachedCopy;
}

// Index page types.
inline constexpr std::uint8_t kPageRootInner = 0;
inline constexpr std::uint8_t kPageInner = 1;
inline constexpr std::uint8_t kPageLeaf = 2;
inline constexpr std::uint8_t kPageRootLeaf = 3;
inline constexpr std::uint8_t kPageParams = 4;

// Leaf compression modes.
inline constexpr std::uint8_t kPackNone = 0;
inline constexpr std::uint8_t kPackLeading = 1;   // duplicate leading bytes
inline constexpr std::uint8_t kPackTrailing = 2;  // trailing zero bytes
inline constexpr std::uint8_t kPackFull = 3;      // both

// ---------------------------------------------------------------------------
// File images

// The first 33 bytes of every table file.
struct TableFilePrefix {
  std::int32_t UpdateCounter = 0;  // +1 at every header write
  std::uint8_t Version = 0;
  TDigest Signature{};
  std::int32_t FreeChainHead = 0;  // 0 = empty
  std::int32_t NextNumber = 0;     // number of the next appended record, page or block

  // Negative when the header is corrupt (next number below 1).
  std::int32_t BufferCount() const { return NextNumber > 0 ? NextNumber - 1 : -1; }
  // One up, wrapping: the counter only has to differ from what another
  // opener saw last, and a file may hold any value.
  void BumpUpdateCounter() {
    UpdateCounter = static_cast<std::int32_t>(static_cast<std::uint32_t>(UpdateCounter) + 1u);
  }

  void Encode(std::uint8_t* out) const;  // bytes 0..32
  void Decode(const std::uint8_t* in);
  bool operator==(const TableFilePrefix&) const = default;
};

// The 512-byte data-file header. Index and BLOB headers share its prefix.
struct TableFileHeader {
  TableFilePrefix Prefix;
  std::int32_t LastRecordID = 0;
  std::int32_t LastAutoInc = 0;
  std::int32_t RecordCount = 0;  // records in use
  std::uint16_t RecordSize = 0;
  std::uint16_t FieldCount = 0;
  std::uint16_t BlobFieldCount = 0;
  std::int32_t BlobBlockSize = 0;
  std::int32_t LastBlobID = 0;
  std::int32_t IndexPageSize = 0;
  double LastUpdate = 0.0;  // as stored: date-time minus kLastUpdateBias
  std::string Description;  // at most 100 characters
  bool Encrypted = false;
  TDigest PasswordCheck{};
  std::int32_t LocaleId = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  // Written as it stands; a read always yields false.
  bool HeaderChanged = false;
  // Random at the table's creation and copied into its index and BLOB
  // headers, so that a file of another table put in place is told apart.
  // 0: not stamped (tables made before the stamp), never compared.
  std::uint64_t TableStamp = 0;

  void SetLastUpdated(double dateTime) { LastUpdate = dateTime - kLastUpdateBias; }
  double GetLastUpdated() const { return LastUpdate + kLastUpdateBias; }

  std::uint64_t FirstRecordOffset() const;
  // Offset of record n (1-based).
  std::uint64_t RecordOffset(std::int32_t n) const;

  void Encode(std::uint8_t* out) const;  // 512 bytes
  // KORVEL_HEADERCORRUPT when the description's length byte exceeds its room
  // (the text is then cut to the room).
  [[nodiscard]] ErrorCode Decode(const std::uint8_t* in);
  bool operator==(const TableFileHeader&) const = default;
};
using DataFileHeader = TableFileHeader;

// One field of the data file, 768 bytes.
struct FieldDescriptor {
  std::int16_t Number = 0;  // 1-based position
  std::string Name;         // at most 60
  std::string Description;  // at most 100
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::uint16_t DeclaredSize = 0;  // strings: characters; bytes, varbytes: bytes; else 0
  std::uint8_t DeclaredDecimals = 0;
  std::uint16_t StoredSize = 0;  // value bytes in the record, without the null-flag byte
  std::uint8_t StoredDecimals = 0;
  std::uint16_t Offset = 0;  // of the null-flag byte in the record
  bool Required = false;
  std::uint8_t CharCase = 0;  // 0 unchanged, 1 lower, 2 upper
  std::string MinValue;
  std::string MaxValue;
  std::string DefaultValue;
  std::uint8_t BlobCompression = 0;  // 0..9
  bool Computed = false;

  // Writes the 768 bytes; bytes 481..767 are always zero. Texts longer than
  // their room are cut (definitions are validated and cut before this).
  void Encode(std::uint8_t* out) const;
  // Ignores bytes 481..767. KORVEL_HEADERCORRUPT for a text length byte
  // beyond its room.
  [[nodiscard]] ErrorCode Decode(const std::uint8_t* in);

  bool operator==(const FieldDescriptor&) const = default;
};

// The 512-byte index-file header.
struct IndexFileHeader {
  TableFilePrefix Prefix;
  std::uint8_t SecondaryCount = 0;  // 0..30
  std::array<std::int32_t, kIndexSlotCount> RootPages{};
  std::array<std::int32_t, kIndexSlotCount> ParamPages{};
  bool HeaderChanged = false;  // written as it stands; a read yields false
  std::uint64_t TableStamp = 0;  // the data header's; 0 not stamped

  void Encode(std::uint8_t* out) const;
  void Decode(const std::uint8_t* in);
  bool operator==(const IndexFileHeader&) const = default;
};

// One index slot, 768 bytes: 0 primary, 1..30 secondary, 31 full text.
struct IndexDescriptor {
  std::string Name;           // at most 60; empty for the primary index
  std::uint16_t KeySize = 0;  // suffix included for non-unique indexes
  bool Descending = false;
  bool CaseInsensitive = false;
  bool Unique = false;
  std::uint8_t Compression = kPackNone;
  std::uint8_t KeyFieldCount = 0;
  std::array<std::uint8_t, kMaxKeyFields> FieldDescending{};
  std::array<std::int16_t, kMaxKeyFields> FieldNumbers{};  // -1 RecordID, -2 RecordHash, unused 0
  bool NoKeyCounts = false;
  // Byte 516: set by definitions of the full-text index; the index file
  // clears it whenever it stores a descriptor.
  bool TextIndex = false;

  // Bytes 63..125 and 517..767 are written as zero and ignored on read; 517
  // (the repair's removal mark) lives in memory only.
  void Encode(std::uint8_t* out) const;
  [[nodiscard]] ErrorCode Decode(const std::uint8_t* in);

  bool IsEmpty() const { return KeySize == 0 && KeyFieldCount == 0; }
  bool operator==(const IndexDescriptor&) const = default;
};

using IndexDescriptorSet = std::array<IndexDescriptor, kIndexSlotCount>;

// The 512-byte BLOB-file header.
struct BlobFileHeader {
  TableFilePrefix Prefix;
  bool HeaderChanged = false;  // written as it stands; a read yields false
  std::uint64_t TableStamp = 0;  // the data header's; 0 not stamped

  void Encode(std::uint8_t* out) const;
  void Decode(const std::uint8_t* in);
  bool operator==(const BlobFileHeader&) const = default;
};

// The 18 bytes at the head of every BLOB block.
struct BlobBlockHeader {
  std::int32_t PriorBlock = 0;
  std::int32_t NextBlock = 0;
  std::uint16_t UsedBytes = 0;
  std::int32_t BlobID = 0;
  std::int32_t BlobSize = 0;  // total stored size, first block only

  void Encode(std::uint8_t* out) const;
  void Decode(const std::uint8_t* in);
  bool operator==(const BlobBlockHeader&) const = default;
};

// A BLOB field's 8 bytes in a record, after its null-flag byte.
struct BlobReference {
  std::int32_t FirstBlock = 0;
  std::int32_t BlobID = 0;

  void Encode(std::uint8_t* out) const;
  void Decode(const std::uint8_t* in);
  bool operator==(const BlobReference&) const = default;
};

// The 25 bytes at the head of every record.
struct RecordPrefix {
  std::uint8_t Status = kRecordInUse;
  std::int32_t Link = 0;  // next free record when free, the own number when in use
  std::int32_t RecordID = 0;
  TDigest RecordHash{};

  void Encode(std::uint8_t* out) const;
  void Decode(const std::uint8_t* in);
  bool operator==(const RecordPrefix&) const = default;
};

// ---------------------------------------------------------------------------
// Offsets of the parts of a file (numbers are 1-based and must be valid)

inline std::uint64_t FieldDescriptorOffset(std::uint32_t fieldNumber) {
  return kTableFileHeaderSize +
         std::uint64_t{kFieldDescriptorSize} * (std::uint64_t{fieldNumber} - 1);
}
inline std::uint64_t FirstRecordOffset(std::uint32_t fieldCount) {
  return kTableFileHeaderSize + std::uint64_t{kFieldDescriptorSize} * fieldCount;
}
inline std::uint64_t IndexDescriptorOffset(std::uint32_t slot) {
  return kTableFileHeaderSize + std::uint64_t{kIndexDescriptorSize} * slot;
}
inline std::uint64_t IndexPageOffset(std::uint32_t pageSize, std::int32_t page) {
  return kFirstIndexPageOffset +
         std::uint64_t{pageSize} * static_cast<std::uint64_t>(std::int64_t{page} - 1);
}
inline std::uint64_t BlobBlockOffset(std::uint32_t blockSize, std::int32_t block) {
  return kTableFileHeaderSize +
         std::uint64_t{blockSize} * static_cast<std::uint64_t>(std::int64_t{block} - 1);
}

// ---------------------------------------------------------------------------
// Whole regions

// Field descriptors 1..n, 768 bytes each, as stored from offset 512.
void EncodeFieldDescriptors(std::span<const FieldDescriptor> fields, std::uint8_t* out);
[[nodiscard]] ErrorCode DecodeFieldDescriptors(const std::uint8_t* in, std::size_t count,
                                               std::vector<FieldDescriptor>& fields);

// The 24576-byte descriptor area of the index file: slots 0..secondaryCount
// and 31 are written, every other slot is zeros; a read takes the same slots
// and leaves the others empty. KORVEL_HEADERCORRUPT for more than 30
// secondary indexes or a malformed descriptor.
void EncodeIndexDescriptors(const IndexDescriptorSet& slots, std::uint8_t secondaryCount,
                            std::uint8_t* out);
[[nodiscard]] ErrorCode DecodeIndexDescriptors(const std::uint8_t* in, std::uint8_t secondaryCount,
                                               IndexDescriptorSet& slots);

// ---------------------------------------------------------------------------
// New files

// Version 6, the given digest, next number 1, everything else zero.
TableFileHeader NewDataFileHeader(const TDigest& signature);
IndexFileHeader NewIndexFileHeader(const TDigest& signature);
BlobFileHeader NewBlobFileHeader(const TDigest& signature);

// Slot 0 of a table without a primary index: unique on RecordID alone.
IndexDescriptor DefaultPrimaryIndex();
bool IsDefaultPrimaryIndex(const IndexDescriptor& index);

// ---------------------------------------------------------------------------
// Size rules

// Bytes of a field's value in the record (0 for an unknown type).
std::uint16_t StoredFieldSize(std::uint8_t dataType, std::uint8_t subType,
                              std::uint16_t declaredSize);
// Bytes of a field's value in an index key (0 for BLOB and unknown types).
std::uint16_t FieldKeySize(std::uint8_t dataType, std::uint8_t subType, std::uint16_t declaredSize);
bool IsKnownFieldType(std::uint8_t dataType);

// Record size for a running size: rounded up to a multiple of 8.
inline std::uint32_t RoundRecordSize(std::uint32_t size) {
  return (size + 7u) & ~7u;
}

struct RecordLayout {
  std::uint32_t RecordSize = 0;
  std::uint16_t BlobFieldCount = 0;
};

// The record size of a field list from the stored sizes as they stand: 25,
// plus stored size + 1 for each field that is not computed, rounded up to 8.
// KORVEL_BLOBLIMIT for a 129th BLOB field, KORVEL_RECTOOBIG above 65534 bytes.
[[nodiscard]] ErrorCode ComputeRecordLayout(std::span<const FieldDescriptor> fields,
                                            RecordLayout& layout);
// Sets every field's stored size from its type, its stored decimals from the
// declared ones, and the offset of each stored field from 25 on; then as
// ComputeRecordLayout.
[[nodiscard]] ErrorCode AssignRecordLayout(std::span<FieldDescriptor> fields, RecordLayout& layout);

// Fills field count, BLOB field count and record size of a data header.
// KORVEL_FLDLIMIT beyond 1024 fields, else as ComputeRecordLayout.
[[nodiscard]] ErrorCode SetFieldLayout(TableFileHeader& header,
                                       std::span<const FieldDescriptor> fields);

// The largest summed key (without suffix) a page of this size takes: three
// keys must fit the payload.
std::uint32_t MaxKeySizeForPage(std::uint32_t pageSize);

// Sum over the key fields of (field key size + 1), RecordID counting 5 and
// RecordHash 17, without the suffix; the list ends at the first 0.
// KORVEL_INVALIDIDXDESC when a key field is unknown or a number follows the
// end of the list; KORVEL_SEARCHCOLREQD for a BLOB key field.
[[nodiscard]] ErrorCode SumKeySize(const IndexDescriptor& index,
                                   std::span<const FieldDescriptor> fields, std::uint32_t& keySize);

// ---------------------------------------------------------------------------
// Checks of what was read (0 = fine)

// Version 0..5: KORVEL_OLDVERSION; any other version but 6, or a digest that
// is neither the engine's nor the default signature's: KORVEL_BADSIGNATURE.
[[nodiscard]] ErrorCode CheckFileSignature(const TableFilePrefix& prefix,
                                           const TDigest& engineDigest);

// KORVEL_HEADERCORRUPT unless: field count <= 1024, BLOB field count <= 128
// and <= field count, record size a multiple of 8 from 32 to 65534, index
// page size 1024..16384, BLOB block size 64..65536 when there are BLOB
// fields, next number >= 1, free-chain head and record count within the
// records.
[[nodiscard]] ErrorCode ValidateDataFileHeader(const TableFileHeader& header);

// KORVEL_HEADERCORRUPT unless the descriptors match the header: one per
// field, numbered by position, known types, declared sizes and decimals as
// the type allows, stored sizes by the type's rule, offsets running from 25,
// option bytes in range, and the record size and BLOB field count those the
// descriptors give.
[[nodiscard]] ErrorCode ValidateFieldDescriptors(const TableFileHeader& header,
                                                 std::span<const FieldDescriptor> fields);

// KORVEL_HEADERCORRUPT unless the file holds at least the buffers the header
// counts: first offset + count x buffer size <= file size.
[[nodiscard]] ErrorCode ValidateFileExtent(std::uint64_t fileSize, std::uint64_t firstOffset,
                                           std::uint32_t bufferSize, std::int32_t bufferCount);

// KORVEL_HEADERCORRUPT unless: at most 30 secondary indexes, next number >=
// 1, free-chain head, roots and parameter pages valid page numbers.
[[nodiscard]] ErrorCode ValidateIndexFileHeader(const IndexFileHeader& header);

// One slot against the table's fields and the index page size.
// KORVEL_HEADERCORRUPT unless: 1..128 key fields without a gap, each an
// existing non-BLOB field, RecordID or RecordHash; summed key size 1..4106
// and at most a third of the page payload; the stored key size that sum
// (+ 4 when not unique); compression 0..3; the primary unique and unnamed;
// a secondary named. Slot 31 is either empty or the full-text index ("Sys
// Text", key size 68, mode 3, no key counts, string or memo fields).
[[nodiscard]] ErrorCode ValidateIndexDescriptor(const IndexDescriptor& index, std::uint32_t slot,
                                                std::span<const FieldDescriptor> fields,
                                                std::uint32_t pageSize);
// Slots 0..secondary count and 31, plus the header.
[[nodiscard]] ErrorCode ValidateIndexDescriptors(const IndexFileHeader& header,
                                                 const IndexDescriptorSet& slots,
                                                 std::span<const FieldDescriptor> fields,
                                                 std::uint32_t pageSize);

// KORVEL_HEADERCORRUPT unless next number >= 1 and the free-chain head is a
// valid block number.
[[nodiscard]] ErrorCode ValidateBlobFileHeader(const BlobFileHeader& header);

// KORVEL_MEMOCORRUPT unless: block size 64..65536, used bytes within the
// payload (block size - 18), links valid block numbers other than the
// block's own (blockNumber, 1-based), total size not negative.
[[nodiscard]] ErrorCode ValidateBlobBlockHeader(const BlobBlockHeader& block,
                                                std::int32_t blockNumber, std::uint32_t blockSize,
                                                std::int32_t blockCount);

// KORVEL_MEMOCORRUPT unless the first block is 0 or a valid block number.
[[nodiscard]] ErrorCode ValidateBlobReference(const BlobReference& reference,
                                              std::int32_t blockCount);

// KORVEL_FILECORRUPT unless the status is 0, 1 or 3 and a free record's
// link is 0 or a valid record number.
[[nodiscard]] ErrorCode ValidateRecordPrefix(const RecordPrefix& prefix, std::int32_t recordCount);

}  // namespace korvel
