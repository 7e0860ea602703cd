// A whole data file as TDataFile opens it: strictly, then for repair, with
// the header checks, a verify-only repair, a read of its first records and
// a walk of its free chain. Every failure must be an engine error. Seeds:
// data files the engine wrote (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_tables.h"
#include "fuzz/input_file.h"

namespace {

using namespace korvel;

// An encrypted file is read through a stand-in cipher here, so that every
// input gets past the password check: deciphering with a wrong key gives
// noise, which is what a reader must survive anyway. encrypted_table_fuzz
// reads through the real cipher.
class NoiseOwner final : public IDataFileOwner {
 public:
  bool InTransaction() const override { return false; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  void MarkTableWritten() override {}
  bool TableWritten() const override { return false; }
  std::string GetTableName() const override { return "Fuzz"; }
  std::string GetDatabaseName() const override { return "Fuzz"; }
  void OpenWithCheckBlock(const TDigest&) override {}
  void EncryptBuffer(void*, std::size_t) override {}
  void DecryptBuffer(void* data, std::size_t length) override {
    auto* p = static_cast<std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) p[i] ^= 0x5A;
  }
  void SetRemotePassword(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::fuzz;
  if (size > (1u << 20)) return 0;
  NoiseOwner owner;
  for (bool maintenance : {false, true}) {
    InputFile input(Engine(), "input.dat", data, size);
    ExerciseDataFile(owner, input, maintenance);
  }
  return 0;
}
