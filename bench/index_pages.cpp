// Packing and unpacking full index pages, per layout, against the natural
// peer: copying the same page image, which the buffer cache does for every
// page anyway. Items are pages, so the rates read as pages per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/format/index_page_codec.h"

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

BENCHMARK(BM_CopyPage);
BENCHMARK(BM_PackPage)->DenseRange(0, 4);
BENCHMARK(BM_UnpackPage)->DenseRange(0, 4);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
