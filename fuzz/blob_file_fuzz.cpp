// A whole BLOB file as TBlobFile opens it: strictly, then for repair, with
// the header check, a verify-only repair and chain reads from its first
// blocks with the ids those blocks carry. The first input byte picks the
// table's block size and whether values are compressed. Every failure must
// be an engine error, and no chain walk may hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/input_file.h"
#include "storage/table/blob_file.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"

namespace {

using namespace korvel;

using fuzz::InputFile;

class Table final : public ITableFileOwner, public ITableFileContext, public ITableRepairLog {
 public:
  explicit Table(std::int32_t blockSize) : blockSize_(blockSize) {}
  bool InTransaction() const override { return false; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  void MarkTableWritten() override {}
  bool TableWritten() const override { return false; }
  std::string GetTableName() const override { return "Fuzz"; }
  std::string GetDatabaseName() const override { return "Fuzz"; }
  bool GetEncrypted() const override { return false; }
  void EncryptBuffer(void*, std::size_t) override {}
  void DecryptBuffer(void*, std::size_t) override {}
  std::int32_t GetIndexPageSize() const override { return 1024; }
  std::int32_t GetBlobBlockSize() const override { return blockSize_; }
  std::span<const FieldDescriptor> GetTableFields() const override { return {}; }
  std::int32_t GetPhysicalRecordCount() const override { return 0; }
  void LogRepairMessage(const std::string&) override {}

 private:
  std::int32_t blockSize_;
};

TDataEngine& Engine() {
  static TDataEngine* engine = [] {
    auto* e = new TDataEngine();
    e->StartEngine("korvel.lck");
    return e;
  }();
  return *engine;
}

void Exercise(std::int32_t blockSize, std::uint8_t level, const std::uint8_t* data,
              std::size_t size, bool strict) {
  InputFile input(Engine(), "input.blb", data, size);
  Table table(blockSize);
  TBlobFile file(Engine(), table, table);
  try {
    file.OpenShared(input, true);
    if (strict) {
      file.Open();
    } else {
      file.OpenForRepair();
    }
    (void)file.RepairFile(&table, true);
    try {
      file.VerifyHeader();
    } catch (const EKORVELEngineError&) {
    }
    const std::int32_t count = std::min(file.GetBufferCount(), 16);
    for (std::int32_t first = 1; first <= count; ++first) {
      try {
        TBlock* block = nullptr;
        file.GetBlock(nullptr, first, block);
        const std::int32_t id = block->GetBlobID();
        file.ReleaseBlock(block);
        TBlobBuffer buffer(nullptr, Engine());
        FieldDescriptor field;
        field.DataType = field_type::kBlob;
        field.BlobCompression = level;
        buffer.SetField(field);
        buffer.SetReference({first, id});
        (void)file.ReadBlobChain(nullptr, buffer);
      } catch (const EKORVELEngineError&) {
      }
    }
  } catch (const EKORVELEngineError&) {
  }
  file.DiscardBuffers();
  try {
    file.Close();
  } catch (const EKORVELEngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static const std::int32_t kBlockSizes[] = {64, 100, 512, 4096};
  const std::int32_t blockSize = kBlockSizes[data[0] % 4];
  const std::uint8_t level = (data[0] & 0x10) != 0 ? 6 : 0;
  Exercise(blockSize, level, data + 1, size - 1, true);
  Exercise(blockSize, level, data + 1, size - 1, false);
  return 0;
}
