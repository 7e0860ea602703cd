#pragma once

// The backup file of a database (docs/formats/backup_file.md): a header
// naming the tables, then one block per table holding its data, index and
// (with BLOB fields) BLOB file, each as a compressed copy embedded at its
// place (storage/io/compressed_copy.h). Everything is little-endian.
//
// TBackupWriter writes a file front to back; TBackupReader reads one and
// trusts nothing in it:
//  - a digest other than the engine's signature digest or the default
//    signature's raises 12036 (bad signature);
//  - a header or block cut short, a negative count, a table count larger
//    than the bytes left could name, a negative BLOB field count or file
//    size, bytes after the last block raise 8962 (corrupt file) with the
//    backup's name;
//  - a stored file name that is not a plain file part of the block's table
//    (a separator, "..", a drive, NUL; a data name without the data
//    extension; an index or BLOB name of another base) raises 12036, so no
//    name can lead a restore outside its directory or onto another table;
//  - a copy is read through the bounded copy reader (15002 for a bad one)
//    and checked in full before a byte of its target is written.
//
// Order (both sides): header; per table: the data file (name, BLOB field
// count, size, copy), the index file (name, size, copy), and only with a
// BLOB field count above 0 the BLOB file (name, size, copy).
//
// Invariants (CheckInvariants of each side):
//  1. The blocks written or read never exceed the header's table count.
//  2. Within a block the files come in the order data, index, BLOB; a BLOB
//     file only when the block's BLOB field count is above 0.
//  3. A file's copy follows its name and size exactly once (written, or
//     loaded or skipped) before the next file starts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/md5.h"
#include "storage/io/compressed_copy.h"
#include "storage/io/engine_file.h"

namespace korvel {

// The version a backup records (engine version x 10,000).
inline constexpr std::int64_t kBackupEngineVersion = 42600;

// Fixed offsets of the header; the description's text, the table count and
// the names follow at offsets that depend on their lengths.
namespace backup_offset {
inline constexpr std::int64_t kSignature = 0;
inline constexpr std::int64_t kEngineVersion = 16;
inline constexpr std::int64_t kBackupTime = 24;
inline constexpr std::int64_t kDescription = 32;
}  // namespace backup_offset

// Longest text a length byte can carry.
inline constexpr std::size_t kBackupMaxText = 255;

struct TBackupHeader {
  TDigest Signature{};
  std::int64_t EngineVersion = kBackupEngineVersion;
  // Local date-time, days since 1899-12-30.
  double BackupTime = 0;
  std::string Description;
  // Without the data extension.
  std::vector<std::string> TableNames;
};

enum class TBackupFileKind : std::uint8_t { kData, kIndex, kBlob };

// One stored file: its name (file part, with extension) and its size.
struct TBackupFileEntry {
  TBackupFileKind Kind = TBackupFileKind::kData;
  std::string FileName;
  std::int64_t Size = 0;
};

// The start of a table block.
struct TBackupBlock {
  std::string DataFileName;
  std::int32_t BlobFieldCount = 0;
  std::int64_t DataSize = 0;
  // The data file name without the data extension: the block's table.
  std::string TableName;
};

// The extensions the stored names are checked against.
struct TBackupExtensions {
  std::string Data;
  std::string Index;
  std::string Blob;
};

// A plain file part: not empty, at most 255 characters, no "/", "\", ":",
// NUL, and neither "." nor "..".
[[nodiscard]] bool IsPlainBackupFileName(std::string_view name);

class TBackupWriter {
 public:
  // Writes at the file's position, which must be its start for a new file.
  explicit TBackupWriter(TEngineFile& file);

  // The description is cut to 255 characters; a table name longer than
  // that raises 9985.
  void WriteHeader(const TBackupHeader& header);
  // Starts the next block with its data file, writing the name, the BLOB
  // field count, the source's size and its copy at the level (0 to 9).
  void WriteDataFile(const std::string& fileName, std::int32_t blobFieldCount,
                     TEngineFile& source, std::int32_t level, std::int32_t step,
                     const CopyProgressHandler& callback, void* data);
  // The index file, then (only with BLOB fields) the BLOB file.
  void WriteIndexFile(const std::string& fileName, TEngineFile& source, std::int32_t level,
                      std::int32_t step, const CopyProgressHandler& callback, void* data);
  void WriteBlobFile(const std::string& fileName, TEngineFile& source, std::int32_t level,
                     std::int32_t step, const CopyProgressHandler& callback, void* data);
  // Raises std::logic_error unless every announced block is complete.
  void Finish() const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  enum class TNext : std::uint8_t { kHeader, kData, kIndex, kBlob };
  void WriteText(std::string_view text);
  void WriteSizedCopy(const std::string& fileName, TEngineFile& source, std::int32_t level,
                      std::int32_t step, const CopyProgressHandler& callback, void* data);
  void WriteCopy(const std::string& fileName, TEngineFile& source, std::int64_t size,
                 std::int32_t level, std::int32_t step, const CopyProgressHandler& callback,
                 void* data);
  void Expect(TNext next) const;
  void EndFile(bool lastOfBlock);

  TEngineFile& file_;
  TNext next_ = TNext::kHeader;
  std::size_t tableCount_ = 0;
  std::size_t blocksStarted_ = 0;
  std::int32_t blobFieldCount_ = 0;
};

class TBackupReader {
 public:
  // Reads from the file's position (its start for a whole backup).
  // `engineSignature` is the digest the engine writes into its files.
  TBackupReader(TEngineFile& file, const TDigest& engineSignature, TBackupExtensions extensions);

  // The header, its digest checked.
  TBackupHeader ReadHeader();
  // The next block's start; false after the last block the header named.
  // The block's files must have been loaded or skipped first.
  [[nodiscard]] bool NextBlock(TBackupBlock& block);
  // The next file of the current block (the data file first, whose name and
  // size NextBlock read already); false when the block has no more. The
  // previous file's copy must have been loaded or skipped first.
  [[nodiscard]] bool NextFile(TBackupFileEntry& entry);
  // Fills the target (from its start, cut to the size) from the current
  // file's copy, or moves past it.
  void LoadFile(TEngineFile& target, std::int32_t step, const CopyProgressHandler& callback,
                void* data);
  void SkipFile();

  std::size_t TableCount() const { return tableCount_; }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  enum class TState : std::uint8_t { kHeader, kBlockStart, kFileName, kCopy, kBlockEnd };
  [[noreturn]] void Raise(ErrorCode code) const;
  void ReadExact(void* buffer, std::int32_t count);
  std::string ReadText();
  std::int32_t ReadInt32();
  std::int64_t ReadInt64();
  std::int64_t BytesLeft();
  void CheckName(const std::string& name, TBackupFileKind kind) const;
  void CopyDone();

  TEngineFile& file_;
  TDigest engineSignature_;
  TBackupExtensions extensions_;
  TState state_ = TState::kHeader;
  std::size_t tableCount_ = 0;
  std::size_t blocksRead_ = 0;
  TBackupBlock block_;
  TBackupFileEntry entry_;
};

}  // namespace korvel
