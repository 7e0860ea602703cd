#pragma once

// What the table-file fuzz targets and the seed writer share: one engine, the
// sample table's fields and indexes, stand-ins for the shared table around a
// file (optionally with the real cipher of a fixed password), a reply made of
// length-prefixed parameters, and a writer of sample tables through the
// engine itself. The targets and the seeds must agree on the fields and on
// the bytes that pick a table's parameters, so both live here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "storage/engine/data_engine.h"
#include "storage/io/base_file.h"
#include "storage/table/data_file.h"
#include "storage/table/table_file_context.h"
#include "storage/format/table_format.h"

namespace korvel::fuzz {

// One started engine for the whole process.
TDataEngine& Engine();

// The password of every encrypted sample table.
inline constexpr char kPassword[] = "fuzz password";

// Index page sizes and BLOB block sizes a target's first input byte picks
// from (byte % 4).
inline constexpr std::int32_t kPageSizes[] = {1024, 2048, 4096, 16384};
inline constexpr std::int32_t kBlockSizes[] = {64, 100, 512, 4096};
// BLOB values are compressed when the first byte has this bit.
inline constexpr std::uint8_t kCompressedBlobBit = 0x10;

// ID integer, Name string(40), Notes memo BLOB, Stamp timestamp, Amount
// BCD(2), Code string(10), laid out.
std::vector<FieldDescriptor> SampleFields(std::uint8_t blobCompression = 0);

// The table around an index or BLOB file.
class TableContext final : public ITableFileOwner,
                           public ITableFileContext,
                           public ITableRepairLog {
 public:
  TableContext(std::int32_t pageSize, std::int32_t blockSize, bool encrypted,
               std::uint8_t blobCompression = 0);

  bool InTransaction() const override { return false; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  void MarkTableWritten() override {}
  bool TableWritten() const override { return false; }
  std::string GetTableName() const override { return "Fuzz"; }
  std::string GetDatabaseName() const override { return "Fuzz"; }
  bool GetEncrypted() const override { return cipher_ != nullptr; }
  void EncryptBuffer(void* data, std::size_t length) override;
  void DecryptBuffer(void* data, std::size_t length) override;
  std::int32_t GetIndexPageSize() const override { return pageSize_; }
  std::int32_t GetBlobBlockSize() const override { return blockSize_; }
  std::span<const FieldDescriptor> GetTableFields() const override { return fields_; }
  std::int32_t GetPhysicalRecordCount() const override { return 1000; }
  void LogRepairMessage(const std::string&) override {}

 private:
  std::int32_t pageSize_;
  std::int32_t blockSize_;
  std::vector<FieldDescriptor> fields_;
  std::unique_ptr<TCipherContext> cipher_;
};

// The shared table as a data file sees it: with `encrypted`, the real cipher
// of kPassword and its check block; without, any encrypted file is refused
// as a table without its password would be.
class DataOwner final : public IDataFileOwner {
 public:
  explicit DataOwner(bool encrypted);

  bool InTransaction() const override { return false; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  void MarkTableWritten() override {}
  bool TableWritten() const override { return false; }
  std::string GetTableName() const override { return "Fuzz"; }
  std::string GetDatabaseName() const override { return "Fuzz"; }
  void OpenWithCheckBlock(const TDigest& checkBlock) override;
  void EncryptBuffer(void* data, std::size_t length) override;
  void DecryptBuffer(void* data, std::size_t length) override;
  void SetRemotePassword(const std::string&) override {}

  TDigest CheckBlock();

 private:
  [[noreturn]] void RaiseNoPassword() const;

  TDigest digest_{};
  std::unique_ptr<TCipherContext> cipher_;
};

class RepairLog final : public ITableRepairLog {
 public:
  void LogRepairMessage(const std::string&) override {}
};

// A server reply read from bytes: each parameter is a 2-byte little-endian
// length and that many bytes. A parameter longer than the caller's room, or
// one cut short, raises 15002 as the session's reply reader does; past the
// end every parameter is empty.
class BytesReply final : public IRemoteReply {
 public:
  BytesReply(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::int32_t ReadReplyParam(void* buffer, std::int32_t capacity) override;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Appends one parameter in BytesReply's form.
void AppendReplyParam(std::vector<std::uint8_t>& reply, const std::uint8_t* data,
                      std::size_t size);

// What a sample table is made of.
struct SampleOptions {
  std::int32_t pageSizeIndex = 0;   // into kPageSizes
  std::int32_t blockSizeIndex = 2;  // into kBlockSizes
  bool compressedBlobs = false;
  bool encrypted = false;
  std::int32_t records = 12;
  std::int32_t freedRecords = 2;  // of them, put on the free chain
  // Keys a leaf page of each index holds (two leaves under an inner root).
  std::int32_t keysPerLeaf = 5;
};

// The table table_reread_fuzz opens before it swaps the bytes underneath.
inline SampleOptions RereadBaseOptions() {
  SampleOptions options;
  options.pageSizeIndex = 0;
  options.blockSizeIndex = 2;
  return options;
}

struct SampleImages {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> index;
  std::vector<std::uint8_t> blob;
};

// Writes <dir>/<stem>.dat, .idx and .blb through the engine's own file
// classes and returns their bytes: records (a few freed), the primary index
// and a secondary index in each packing mode plus the full-text index, each a
// two-level tree, and BLOB values of several lengths (one freed).
SampleImages WriteSampleTable(const std::string& dir, const std::string& stem,
                              const SampleOptions& options);

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);

// What the file targets do with a file: open it (strictly or for repair),
// check and verify-repair it, then read its first buffers the way the table
// code does. Engine errors are the expected failures and are swallowed; any
// other escape, crash or hang is a finding.
void ExerciseDataFile(IDataFileOwner& owner, TBaseFile& input, bool maintenance);
void ExerciseIndexFile(TableContext& table, TBaseFile& input, bool strict);
void ExerciseBlobFile(TableContext& table, std::uint8_t level, TBaseFile& input, bool strict);

}  // namespace korvel::fuzz
