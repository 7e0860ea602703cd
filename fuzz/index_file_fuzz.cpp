// A whole index file as TIndexFile opens it: strictly, then for repair,
// with the header checks, a verify-only repair and a read of its first
// pages under every defined index slot and as raw pages. The first input
// byte picks the table's index page size. Every failure must be an engine
// error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/input_file.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/table/index_file.h"

namespace {

using namespace korvel;

using fuzz::InputFile;

FieldDescriptor MakeField(std::int16_t number, const char* name, std::uint8_t type,
                          std::uint16_t declared, std::uint8_t subType) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.DeclaredSize = declared;
  return field;
}

class Table final : public ITableFileOwner, public ITableFileContext, public ITableRepairLog {
 public:
  explicit Table(std::int32_t pageSize) : pageSize_(pageSize) {
    fields_ = {MakeField(1, "ID", field_type::kInteger, 0, 0),
               MakeField(2, "Name", field_type::kString, 40, 0),
               MakeField(3, "Notes", field_type::kBlob, 0, field_subtype::kMemo),
               MakeField(4, "Stamp", field_type::kTimestamp, 0, 0)};
    RecordLayout layout;
    (void)AssignRecordLayout(fields_, layout);
  }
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
  std::int32_t GetIndexPageSize() const override { return pageSize_; }
  std::int32_t GetBlobBlockSize() const override { return 512; }
  std::span<const FieldDescriptor> GetTableFields() const override { return fields_; }
  std::int32_t GetPhysicalRecordCount() const override { return 1000; }
  void LogRepairMessage(const std::string&) override {}

 private:
  std::int32_t pageSize_;
  std::vector<FieldDescriptor> fields_;
};

TDataEngine& Engine() {
  static TDataEngine* engine = [] {
    auto* e = new TDataEngine();
    e->StartEngine("korvel.lck");
    return e;
  }();
  return *engine;
}

void Exercise(std::int32_t pageSize, const std::uint8_t* data, std::size_t size, bool strict) {
  InputFile input(Engine(), "input.idx", data, size);
  Table table(pageSize);
  TIndexFile file(Engine(), table, table);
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
    std::vector<std::uint8_t> slots = {kNoIndexSlot, kFullTextSlot};
    for (std::uint8_t s = 0; s <= file.GetSecondaryCount(); ++s) slots.push_back(s);
    const std::int32_t count = std::min(file.GetBufferCount(), 16);
    for (std::int32_t n = 1; n <= count; ++n) {
      for (std::uint8_t slot : slots) {
        try {
          TPage* page = nullptr;
          file.GetPage(nullptr, slot, n, page);
          // Walk the entries the way the tree code does.
          for (std::int32_t e = 1; e <= page->GetKeyCount(); ++e) {
            (void)page->GetEntryKey(e);
            (void)page->GetEntryLink(e);
            (void)page->GetEntryRecordCount(e);
          }
          (void)page->GetTotalRecordCount();
          (void)page->IsOverfull();
          file.ReleasePage(page);
          file.DiscardBuffers();
        } catch (const EKORVELEngineError&) {
        }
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
  static const std::int32_t kPageSizes[] = {1024, 2048, 4096, 16384};
  const std::int32_t pageSize = kPageSizes[data[0] % 4];
  Exercise(pageSize, data + 1, size - 1, true);
  Exercise(pageSize, data + 1, size - 1, false);
  return 0;
}
