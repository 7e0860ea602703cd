// Packing and unpacking full index pages, per layout, against the natural
// peer: copying the same page image, which the buffer cache does for every
// page anyway. Items are pages, so the rates read as pages per second.
//
// The page buffer itself (TPage of an index file) on its two hot paths, with
// the heap allocations each costs ("allocs" counter, per item):
//  - a page miss: a recycled page buffer cleared and filled from an image
//    (TPage::Clear + ReadImage), against copying the image (BM_CopyPage);
//  - an insertion and its removal in the middle of a half-full leaf
//    (InsertEntry + UpdatePackedSize, then the reverse), against inserting
//    and erasing the same entry bytes in a std::vector that has the room.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/engine/data_engine.h"
#include "storage/format/index_page_codec.h"
#include "storage/table/index_file.h"

// Every heap allocation of the process, counted.
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// None inlined: GCC would otherwise see malloc and free meet new- and
// delete-expressions and warn about a mismatch that is not one.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace korvel {
namespace {

constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint16_t kKeySize = 21;  // integer + string(10) + suffix, say

struct Page {
  IndexPageParams params;
  IndexPageHeader header;
  std::vector<std::uint8_t> entries;
  std::vector<std::uint8_t> image;
};

// Layout 0..3: leaf in that compression mode; 4: inner page with key counts.
Page MakeFullPage(int layout) {
  Page page;
  page.params.PageSize = kPageSize;
  page.params.KeySize = kKeySize;
  page.params.Unique = false;
  page.params.Compression = static_cast<std::uint8_t>(layout == 4 ? 0 : layout);
  page.header.PageType = layout == 4 ? kPageInner : kPageLeaf;

  // Sorted keys with a shared head, a varying middle, zero padding and a
  // record-number suffix, as keys of a string index look.
  std::mt19937 rng(7);
  std::vector<std::array<std::uint8_t, kKeySize>> keys(3000);
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    auto& k = keys[i];
    k.fill(0);
    k[0] = 0x80;
    k[1] = static_cast<std::uint8_t>(rng() % 4);
    const std::uint32_t used = 2 + rng() % 8;
    for (std::uint32_t b = 2; b < used; ++b) k[b] = static_cast<std::uint8_t>('A' + rng() % 26);
    for (int b = 0; b < 4; ++b) k[kKeySize - 4 + b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
  }
  std::sort(keys.begin(), keys.end());

  const std::size_t size = page.params.EntrySize();
  page.entries.assign(keys.size() * size, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::memcpy(&page.entries[i * size], keys[i].data(), kKeySize);
    SetEntryLink(&page.entries[i * size], kKeySize, static_cast<std::int32_t>(i + 1));
    SetEntryRecordCount(&page.entries[i * size], kKeySize, 5);
  }
  std::size_t count = keys.size();
  if (page.header.IsInner() || page.params.Compression == kPackNone) {
    count = PageCapacity(page.params, page.header.PageType);
  } else {
    ComputePackedSize(page.params, page.header.PageType, page.entries);
    std::uint32_t total = 0;
    for (count = 0; count < keys.size(); ++count) {
      const std::uint8_t* e = &page.entries[count * size];
      const std::uint32_t next =
          total + PackedEntrySize(page.params, EntryLead(e, kKeySize), EntryTrail(e, kKeySize));
      if (next > page.params.Payload()) break;
      total = next;
    }
  }
  page.entries.resize(count * size);
  page.header.EntryCount = static_cast<std::uint16_t>(count);
  page.image.assign(kPageSize, 0);
  if (PackPage(page.params, page.header, page.entries, page.image) != KORVEL_NONE) std::abort();
  return page;
}

void SetLabel(benchmark::State& state, int layout, std::size_t entries) {
  static const char* const kNames[] = {"leaf mode 0", "leaf mode 1", "leaf mode 2", "leaf mode 3",
                                       "inner"};
  state.SetLabel(std::string(kNames[layout]) + ", " + std::to_string(entries) + " entries");
  state.SetItemsProcessed(state.iterations());
}

void BM_PackPage(benchmark::State& state) {
  const int layout = static_cast<int>(state.range(0));
  Page page = MakeFullPage(layout);
  std::vector<std::uint8_t> image(kPageSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PackPage(page.params, page.header, page.entries, image));
    benchmark::ClobberMemory();
  }
  SetLabel(state, layout, page.header.EntryCount);
}

void BM_UnpackPage(benchmark::State& state) {
  const int layout = static_cast<int>(state.range(0));
  Page page = MakeFullPage(layout);
  IndexPageHeader header;
  std::vector<std::uint8_t> entries;
  entries.reserve(page.entries.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(UnpackPage(page.params, page.image, header, entries));
    benchmark::ClobberMemory();
  }
  SetLabel(state, layout, page.header.EntryCount);
}

// The peer: moving one page image.
void BM_CopyPage(benchmark::State& state) {
  Page page = MakeFullPage(0);
  std::vector<std::uint8_t> image(kPageSize);
  for (auto _ : state) {
    std::memcpy(image.data(), page.image.data(), kPageSize);
    benchmark::ClobberMemory();
  }
  state.SetLabel("4096-byte page image");
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------
// Page buffers of an index file

class BenchTable final : public ITableFileOwner, public ITableFileContext {
 public:
  BenchTable() {
    FieldDescriptor id;
    id.Number = 1;
    id.Name = "ID";
    id.DataType = field_type::kInteger;
    FieldDescriptor code;
    code.Number = 2;
    code.Name = "Code";
    code.DataType = field_type::kString;
    code.DeclaredSize = 15;
    fields_ = {id, code};
    RecordLayout layout;
    if (AssignRecordLayout(fields_, layout) != KORVEL_NONE) std::abort();
  }
  bool InTransaction() const override { return false; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  void MarkTableWritten() override {}
  bool TableWritten() const override { return false; }
  std::string GetTableName() const override { return "Bench"; }
  std::string GetDatabaseName() const override { return "Bench"; }
  bool GetEncrypted() const override { return false; }
  void EncryptBuffer(void*, std::size_t) override {}
  void DecryptBuffer(void*, std::size_t) override {}
  std::int32_t GetIndexPageSize() const override { return kPageSize; }
  std::int32_t GetBlobBlockSize() const override { return 512; }
  std::span<const FieldDescriptor> GetTableFields() const override { return fields_; }
  std::int32_t GetPhysicalRecordCount() const override { return 1 << 30; }

 private:
  std::vector<FieldDescriptor> fields_;
};

// An index file (created once in a temporary directory) with the secondary
// index "ByCode" (Code, ID; key 21 bytes with the suffix) in each mode, in
// slots 1..4.
struct IndexBench {
  IndexBench() {
    char pattern[] = "/tmp/korvel_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    directory = pattern;
    engine.StartEngine("korvel.lck");
    file = std::make_unique<TIndexFile>(engine, table, table);
    file->SetFileName(directory + "/bench.idx");
    file->CreateFile();
    for (std::uint8_t mode = 0; mode <= kPackFull; ++mode) {
      IndexDescriptor index;
      index.Name = "ByCode" + std::to_string(mode);
      index.KeyFieldCount = 2;
      index.FieldNumbers[0] = 2;
      index.FieldNumbers[1] = 1;
      index.Compression = mode;
      std::uint32_t sum = 0;
      if (SumKeySize(index, table.GetTableFields(), sum) != KORVEL_NONE) std::abort();
      index.KeySize = static_cast<std::uint16_t>(sum + kKeySuffixSize);
      file->AddSecondaryIndex(index);
    }
  }

  // The scratch folder goes at exit.
  ~IndexBench() {
    try {
      file.reset();
    } catch (...) {
    }
    std::error_code error;
    std::filesystem::remove_all(directory, error);
  }

  // A leaf page of slot `slot` filled with sorted keys up to `fill` of what
  // fits.
  std::unique_ptr<TPage> Leaf(std::uint8_t slot, double fill) {
    std::unique_ptr<TPage> page = file->CreatePage(slot);
    page->SetPageType(kPageLeaf);
    const std::uint16_t k = page->KeySize();
    std::mt19937 rng(11);
    std::vector<std::vector<std::uint8_t>> keys(4000, std::vector<std::uint8_t>(k, 0));
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
      auto& key = keys[i];
      key[0] = 1;
      const std::uint32_t used = 1 + rng() % 10;
      for (std::uint32_t b = 1; b < used; ++b) key[b] = static_cast<std::uint8_t>('A' + rng() % 26);
      for (int b = 0; b < 4; ++b) key[k - 4 + b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
    }
    std::sort(keys.begin(), keys.end(), [k](const auto& a, const auto& b) {
      return std::memcmp(a.data(), b.data(), k) < 0;
    });
    const auto limit = static_cast<std::uint32_t>(page->Params().Payload() * fill);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::int32_t p = static_cast<std::int32_t>(i);
      page->InsertEntry(keys[i].data(), p);
      page->SetEntryLink(p, p);
      page->UpdatePackedSize(p, true);
      const bool packed = page->Params().Compression != kPackNone;
      const std::uint64_t used = packed ? page->GetPackedSize()
                                        : std::uint64_t{page->GetKeyCount()} * (k + 4u);
      if (used > limit) {
        page->UpdatePackedSize(p, false);
        page->DeleteEntry(p);
        break;
      }
    }
    return page;
  }

  std::string directory;
  TDataEngine engine;
  BenchTable table;
  std::unique_ptr<TIndexFile> file;
};

IndexBench& Bench() {
  static IndexBench bench;
  return bench;
}

void SetAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_PageMiss(benchmark::State& state) {
  const auto mode = static_cast<std::uint8_t>(state.range(0));
  IndexBench& bench = Bench();
  std::unique_ptr<TPage> full = bench.Leaf(static_cast<std::uint8_t>(mode + 1), 1.0);
  std::vector<std::uint8_t> image(kPageSize);
  full->WriteImage(image.data());
  std::vector<std::uint8_t> work(kPageSize);
  // A buffer of the cache, recycled from page to page.
  std::unique_ptr<TPage> page = bench.file->CreatePage(static_cast<std::uint8_t>(mode + 1));
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    std::memcpy(work.data(), image.data(), kPageSize);  // the read
    page->Clear(static_cast<std::uint8_t>(mode + 1));
    page->ReadImage(work.data());
    benchmark::ClobberMemory();
  }
  SetAllocations(state, before);
  state.SetLabel("leaf mode " + std::to_string(mode) + ", " +
                 std::to_string(full->GetKeyCount()) + " entries");
  state.SetItemsProcessed(state.iterations());
}

void BM_PageInsertEntry(benchmark::State& state) {
  const auto mode = static_cast<std::uint8_t>(state.range(0));
  std::unique_ptr<TPage> page = Bench().Leaf(static_cast<std::uint8_t>(mode + 1), 0.5);
  const std::int32_t middle = page->GetKeyCount() / 2;
  std::vector<std::uint8_t> key(page->GetEntryKey(middle), page->GetEntryKey(middle) + page->KeySize());
  key[page->KeySize() - 1] ^= 1;  // between its neighbours
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    std::int32_t p = middle;
    page->InsertEntry(key.data(), p);
    page->UpdatePackedSize(p, true);
    page->UpdatePackedSize(p, false);
    page->DeleteEntry(p);
    benchmark::ClobberMemory();
  }
  SetAllocations(state, before);
  state.SetLabel("leaf mode " + std::to_string(mode) + ", " +
                 std::to_string(page->GetKeyCount()) + " entries");
  state.SetItemsProcessed(state.iterations());
}

// The peer of an insertion: the same entry bytes inserted into and erased
// from the middle of a vector holding the same entry area, with room kept.
void BM_VectorInsertEntry(benchmark::State& state) {
  std::unique_ptr<TPage> page = Bench().Leaf(1, 0.5);
  const std::size_t size = page->Params().EntrySize();
  std::vector<std::uint8_t> area(page->Data(), page->Data() + page->DataSize());
  area.reserve(area.size() + size);
  const std::vector<std::uint8_t> entry(size, 7);
  const std::size_t middle = (page->GetKeyCount() / 2) * size;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    area.insert(area.begin() + static_cast<std::ptrdiff_t>(middle), entry.begin(), entry.end());
    area.erase(area.begin() + static_cast<std::ptrdiff_t>(middle),
               area.begin() + static_cast<std::ptrdiff_t>(middle + size));
    benchmark::ClobberMemory();
  }
  SetAllocations(state, before);
  state.SetLabel(std::to_string(page->GetKeyCount()) + " entries");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PageMiss)->DenseRange(0, 3);
BENCHMARK(BM_PageInsertEntry)->DenseRange(0, 3);
BENCHMARK(BM_VectorInsertEntry);
BENCHMARK(BM_CopyPage);
BENCHMARK(BM_PackPage)->DenseRange(0, 4);
BENCHMARK(BM_UnpackPage)->DenseRange(0, 4);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
