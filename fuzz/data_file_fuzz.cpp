// A whole data file as TDataFile opens it: strictly, then for repair, with
// the header checks, a verify-only repair and a read of its first records.
// Every failure must be an engine error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/input_file.h"
#include "storage/engine/data_engine.h"
#include "storage/table/data_file.h"
#include "storage/engine/engine_error.h"

namespace {

using namespace korvel;

using fuzz::InputFile;

class Owner final : public IDataFileOwner {
 public:
  bool InTransaction() const override { return false; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  void MarkTableWritten() override {}
  bool TableWritten() const override { return false; }
  std::string GetTableName() const override { return "Fuzz"; }
  std::string GetDatabaseName() const override { return "Fuzz"; }
  void OpenWithCheckBlock(const TDigest&) override {}
  // Deciphering with a wrong key gives noise, which is what a reader must
  // survive anyway.
  void EncryptBuffer(void*, std::size_t) override {}
  void DecryptBuffer(void* data, std::size_t length) override {
    auto* p = static_cast<std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) p[i] ^= 0x5A;
  }
  void SetRemotePassword(const std::string&) override {}
};

class Log final : public ITableRepairLog {
 public:
  void LogRepairMessage(const std::string&) override {}
};

TDataEngine& Engine() {
  static TDataEngine* engine = [] {
    auto* e = new TDataEngine();
    e->StartEngine("korvel.lck");
    return e;
  }();
  return *engine;
}

void Exercise(const std::uint8_t* data, std::size_t size, bool maintenance) {
  InputFile input(Engine(), "input.dat", data, size);
  Owner owner;
  TDataFile file(Engine(), owner);
  file.SetMaintenanceOpen(maintenance);
  try {
    file.OpenShared(input, true);
    file.Open();
    Log log;
    (void)file.RepairFile(&log, true);
    try {
      file.VerifyHeader();
    } catch (const EKORVELEngineError&) {
    }
    const std::int32_t count = std::min(file.GetPhysicalRecordCount(), 64);
    for (std::int32_t n = 1; n <= count; ++n) {
      TBuffer* buffer = nullptr;
      file.GetBuffer(nullptr, 0, n, true, kReadDirectionForward, buffer);
      file.ReleaseBuffer(buffer);
    }
    std::int32_t length = 0;
    bool sound = false;
    (void)file.CheckFreeChain(nullptr, length, sound);
  } catch (const EKORVELEngineError&) {
  }
  file.DiscardBuffers();
  file.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  Exercise(data, size, false);
  Exercise(data, size, true);
  return 0;
}
