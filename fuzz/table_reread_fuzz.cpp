// Re-reads of an open table file whose bytes another process rewrote: a
// sound sample table (written by the engine at start-up) is opened and read,
// then the input takes its place and the file re-reads it as a running table
// does: HeaderChanged, ReadHeader, ReadFieldDescriptors / ReadIndexDescriptors
// and reads of records, pages and BLOB chains after the cache is dropped.
// Byte 0 picks the file (0 data, 1 index, 2 BLOB); the rest replaces it.
// Seeds: later states of the same table (scripts/fuzz.sh).
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "fuzz/fuzz_tables.h"
#include "fuzz/input_file.h"
#include "storage/engine/engine_error.h"
#include "storage/table/blob_file.h"
#include "storage/table/index_file.h"

namespace {

using namespace korvel;
using namespace korvel::fuzz;

const SampleImages& Base() {
  static const SampleImages images = [] {
    char dir[] = "/tmp/korvel-reread-XXXXXX";
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    SampleImages made = WriteSampleTable(dir, "base", RereadBaseOptions());
    for (const char* ext : {".dat", ".idx", ".blb"}) {
      (void)std::remove((std::string(dir) + "/base" + ext).c_str());
    }
    (void)std::remove(dir);
    return made;
  }();
  return images;
}

// Engine errors are the expected outcome of each step; the next step runs
// anyway, as a table that catches and carries on would.
void Step(const std::function<void()>& body) {
  try {
    body();
  } catch (const EKORVELEngineError&) {
  }
}

void Data(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t>& base = Base().data;
  InputFile input(Engine(), "input.dat", base.data(), base.size());
  DataOwner owner(false);
  TDataFile file(Engine(), owner);
  file.OpenShared(input, true);
  file.Open();
  auto readRecords = [&] {
    const std::int32_t count = std::min(file.GetPhysicalRecordCount(), 64);
    for (std::int32_t n = 1; n <= count; ++n) {
      TBuffer* buffer = nullptr;
      if (!file.GetBuffer(nullptr, 0, n, true, kReadDirectionForward, buffer)) return;
      file.ReleaseBuffer(buffer);
    }
  };
  Step(readRecords);
  input.Replace(data, size);
  Step([&] { (void)file.HeaderChanged(); });
  Step([&] { file.ReadHeader(); });
  Step([&] { file.ReadFieldDescriptors(); });
  file.DiscardBuffers();
  Step(readRecords);
  Step([&] {
    std::int32_t length = 0;
    bool sound = false;
    (void)file.CheckFreeChain(nullptr, length, sound);
  });
  file.DiscardBuffers();
  Step([&] { file.Close(); });
}

void Index(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t>& base = Base().index;
  InputFile input(Engine(), "input.idx", base.data(), base.size());
  TableContext table(kPageSizes[RereadBaseOptions().pageSizeIndex],
                     kBlockSizes[RereadBaseOptions().blockSizeIndex], false);
  TIndexFile file(Engine(), table, table);
  file.OpenShared(input, true);
  file.Open();
  auto readPages = [&] {
    const std::int32_t count = std::min(file.GetBufferCount(), 24);
    for (std::int32_t n = 1; n <= count; ++n) {
      for (std::uint8_t slot = 0; slot <= file.GetSecondaryCount(); ++slot) {
        Step([&] {
          TPage* page = nullptr;
          if (!file.GetPage(nullptr, slot, n, page)) return;
          for (std::int32_t e = 1; e <= page->GetKeyCount(); ++e) {
            (void)page->GetEntryKey(e);
            (void)page->GetEntryLink(e);
          }
          file.ReleasePage(page);
          file.DiscardBuffers();
        });
      }
    }
  };
  Step(readPages);
  input.Replace(data, size);
  Step([&] { (void)file.HeaderChanged(); });
  Step([&] { file.ReadHeader(); });
  Step([&] { file.ReadIndexDescriptors(); });
  file.DiscardBuffers();
  Step(readPages);
  file.DiscardBuffers();
  Step([&] { file.Close(); });
}

void Blob(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t>& base = Base().blob;
  InputFile input(Engine(), "input.blb", base.data(), base.size());
  TableContext table(kPageSizes[RereadBaseOptions().pageSizeIndex],
                     kBlockSizes[RereadBaseOptions().blockSizeIndex], false);
  TBlobFile file(Engine(), table, table);
  file.OpenShared(input, true);
  file.Open();
  auto readChains = [&] {
    const std::int32_t count = std::min(file.GetBufferCount(), 16);
    for (std::int32_t first = 1; first <= count; ++first) {
      Step([&] {
        TBlock* block = nullptr;
        if (!file.GetBlock(nullptr, first, block)) return;
        const std::int32_t id = block->GetBlobID();
        file.ReleaseBlock(block);
        TBlobBuffer buffer(nullptr, Engine());
        buffer.SetField(table.GetTableFields()[2]);
        buffer.SetReference({first, id});
        (void)file.ReadBlobChain(nullptr, buffer);
      });
    }
  };
  Step(readChains);
  input.Replace(data, size);
  Step([&] { (void)file.HeaderChanged(); });
  Step([&] { file.ReadHeader(); });
  file.DiscardBuffers();
  Step(readChains);
  file.DiscardBuffers();
  Step([&] { file.Close(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  switch (data[0] % 3) {
    case 0: Data(data + 1, size - 1); break;
    case 1: Index(data + 1, size - 1); break;
    default: Blob(data + 1, size - 1); break;
  }
  return 0;
}
