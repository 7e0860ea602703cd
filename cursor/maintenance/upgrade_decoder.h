#pragma once

// The reading side of the table upgrade: a table written by an older
// release (table versions 0..5), delivered decoded. The decoded form is all
// the upgrade needs; how the old files store it (their 127-byte data
// header, old descriptors, index and BLOB headers, the byte scrambler's
// keys) lives behind IOldTableDecoder. This build reads no old layout: the
// built-in decoder refuses every old file with 12035 before reading more
// than the header's first bytes, so such a table stays as it is.
//
// Values that are file positions in the old files (BLOB references in
// records, block links, the BLOB free-chain head) are delivered raw, as the
// old version stores them: byte offsets into the BLOB file before version
// 5, block numbers from version 5 on. The upgrade turns them into block
// numbers (upgrade_convert.h), so the one rule for that lives in one place.
//
// Everything a decoder delivers comes from a file and is checked by the
// upgrade before use: counts, sizes, offsets and links are bounded there.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor/core/text_params_chain.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataDirectory;

// The first bytes of an old data file the upgrade reads itself; the version
// byte is at offset 8 in every version.
inline constexpr std::uint32_t kOldDataHeaderSize = 127;
inline constexpr std::uint32_t kOldVersionOffset = 8;
// Old versions below this one store BLOB positions as byte offsets, BCD
// values as scaled integers and value texts in the user's formats.
inline constexpr std::uint8_t kFirstBlockNumberVersion = 5;
// Old versions below this one have no character-case byte.
inline constexpr std::uint8_t kFirstCharCaseVersion = 4;
// Bytes of a BLOB reference / a BCD value in a record before version 5.
inline constexpr std::uint16_t kOldBlobReferenceSize = 4;
inline constexpr std::uint16_t kOldBcdSize = 8;
// The BLOB block header is the same 18 bytes in every version.
inline constexpr std::uint32_t kOldFirstBlobBlockOffset = kTableFileHeaderSize;

// The settings of the old data header.
struct TOldTableHeader {
  std::uint8_t Version = 0;  // 0..5
  std::int32_t LastRecordID = 0;
  std::int32_t LastAutoInc = 0;
  // Bytes of one record image as the decoder delivers it.
  std::uint32_t RecordSize = 0;
  // Head of the free-record chain: a record number, 0 when empty.
  std::int32_t FreeRecord = 0;
  std::string Description;
  bool Encrypted = false;
  // Unscrambled; empty unless encrypted.
  std::string Password;
  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
};

// The old definitions.
struct TOldTableDefinition {
  TOldTableHeader Header;
  // One per field, in field order. Offset is the has-value byte of the
  // field in the old record image and StoredSize the value bytes after it
  // there; the other members are the old descriptor's (texts as stored,
  // value texts still in the old form before version 5).
  std::vector<FieldDescriptor> Fields;
  // Name, option bytes (descending, case-insensitive, unique, compression,
  // key field count) and key field numbers of each old index; key sizes
  // are computed again. No primary: the RecordID primary.
  std::optional<IndexDescriptor> PrimaryIndex;
  std::vector<IndexDescriptor> SecondaryIndexes;
  std::optional<IndexDescriptor> TextIndex;
  // The old table's full-text parameters; nothing: the engine's defaults.
  std::optional<TTextIndexParams> TextParams;
  // The old BLOB file: its block size and free-chain head (raw, as
  // stored). Without BLOB fields there is none.
  bool HasBlobFile = false;
  std::int32_t BlobBlockSize = 0;
  std::int32_t BlobFreeHead = 0;
};

// One old BLOB block: its 18-byte header (links raw) and its used bytes.
struct TOldBlobBlock {
  BlobBlockHeader Header;
  std::vector<std::uint8_t> Payload;
};

class IOldTableDecoder {
 public:
  virtual ~IOldTableDecoder() = default;
  // The header and definitions, unscrambled.
  virtual void ReadDefinition(TOldTableDefinition& out) = 0;
  // Record slots of the old data file.
  virtual std::int32_t RecordCount() = 0;
  // Record n (1..RecordCount()) unscrambled: the header's RecordSize bytes,
  // status at 0, link at 1, RecordID at 5.
  virtual void ReadRecord(std::int32_t n, std::vector<std::uint8_t>& image) = 0;
  // Blocks of the old BLOB file (0 without one).
  virtual std::int32_t BlobBlockCount() = 0;
  // Block n (1..BlobBlockCount()) unscrambled.
  virtual void ReadBlobBlock(std::int32_t n, TOldBlobBlock& out) = 0;
};

// Makes the decoder for a table's old files; `header` holds the first bytes
// of its data file (the version at offset 8).
using TOldTableDecoderFactory = std::function<std::unique_ptr<IOldTableDecoder>(
    TDataDirectory& directory, const std::string& tableName,
    const std::array<std::uint8_t, kOldDataHeaderSize>& header)>;

// The built-in factory: raises 12035 naming the table, since this build
// reads none of the old layouts.
TOldTableDecoderFactory BuiltInOldTableDecoders();

}  // namespace korvel
