#include "cursor/remote/remote_table_definitions.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

#include "foundation/error_codes.h"
#include <cctype>
#include "wire/wire_error.h"

namespace korvel {

namespace {

[[noreturn]] void Malformed() { throw wire::EWireError(KORVEL_UNCOMPRESS, "malformed table definitions"); }

void ReadExactly(wire::TParamReader& reader, std::uint8_t* out, std::size_t size) {
  if (reader.ReadInto(out, size) != size) Malformed();
}

// Slots 0..31 exist; 31 is the full-text index.
constexpr std::uint8_t kLastIndexSlot = 31;
constexpr std::size_t kSecondaryCountOffset = 33;

// A power of two, more than the cores: clients of different directories
// rarely meet on a lock.
constexpr std::size_t kCacheShardCount = 64;
// Below this a shard is not swept: a few dead entries cost less than scans.
constexpr std::size_t kSweepFloor = 16;

using TCacheKey = std::pair<const void*, std::string>;

struct alignas(64) TCacheShard {
  std::mutex lock;
  std::map<TCacheKey, std::weak_ptr<const TRemoteTableDefinitions>> entries;
  // The entry count at which the next Keep sweeps out entries no cursor holds.
  std::size_t sweepAt = kSweepFloor;
};

// Never destroyed: cursors with static storage may close after it.
std::array<TCacheShard, kCacheShardCount>& Cache() {
  static auto* cache = new std::array<TCacheShard, kCacheShardCount>();
  return *cache;
}

std::size_t ShardOf(const void* directory) {
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(directory));
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 58) & (kCacheShardCount - 1);
}

std::string FoldedName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

}  // namespace

TRemoteTableDefinitions TRemoteTableDefinitions::Read(wire::TParamReader& reader,
                                                      bool withDescription) {
  TRemoteTableDefinitions d;
  d.ReadOnly = reader.ReadBool();
  d.FilesReadOnly = reader.ReadBool();
  std::uint8_t image[kFieldDescriptorSize] = {};
  ReadExactly(reader, image, kTableFileHeaderSize);
  if (d.Header.Decode(image) != KORVEL_NONE) Malformed();
  if (withDescription) d.Description = reader.ReadText();
  // The count comes from the header: each descriptor must have arrived
  // before anything is sized by it.
  const std::size_t count = d.Header.FieldCount;
  if (count == 0 || count > reader.Remaining() / (4 + kFieldDescriptorSize)) Malformed();
  d.Fields.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    ReadExactly(reader, image, kFieldDescriptorSize);
    if (d.Fields[i].Decode(image) != KORVEL_NONE) Malformed();
  }
  d.IndexHeader.assign(kTableFileHeaderSize, 0);
  ReadExactly(reader, d.IndexHeader.data(), kTableFileHeaderSize);
  const std::size_t last = d.IndexHeader[kSecondaryCountOffset];
  if (last >= kLastIndexSlot) Malformed();
  d.Indexes.resize(last + 2);
  for (IndexDescriptor& index : d.Indexes) {
    ReadExactly(reader, image, kIndexDescriptorSize);
    if (index.Decode(image) != KORVEL_NONE) Malformed();
  }
  d.BlobHeader.assign(kTableFileHeaderSize, 0);
  ReadExactly(reader, d.BlobHeader.data(), kTableFileHeaderSize);
  try {
    d.CheckInvariants();
  } catch (const std::logic_error&) {
    Malformed();
  }
  return d;
}

void TRemoteTableDefinitions::CheckInvariants() const {
  if (Fields.size() != Header.FieldCount) throw std::logic_error("definitions: 1: field count");
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i].Number != static_cast<std::int16_t>(i + 1)) {
      throw std::logic_error("definitions: 1: field numbers");
    }
    // Computed fields lie after the stored record, in the cursor's part.
    if (!Fields[i].Computed &&
        static_cast<std::uint32_t>(Fields[i].Offset) + Fields[i].StoredSize + 1 > Header.RecordSize) {
      throw std::logic_error("definitions: 3: a field lies outside the record");
    }
  }
  if (Indexes.size() < 2) throw std::logic_error("definitions: 2: index slots");
}

std::shared_ptr<const TRemoteTableDefinitions> FindRemoteDefinitions(const void* directory,
                                                                     const std::string& table) {
  TCacheShard& shard = Cache()[ShardOf(directory)];
  std::lock_guard guard(shard.lock);
  auto it = shard.entries.find({directory, FoldedName(table)});
  if (it == shard.entries.end()) return nullptr;
  auto kept = it->second.lock();
  if (kept == nullptr) shard.entries.erase(it);
  return kept;
}

void KeepRemoteDefinitions(const void* directory, const std::string& table,
                           const std::shared_ptr<const TRemoteTableDefinitions>& definitions) {
  TCacheShard& shard = Cache()[ShardOf(directory)];
  std::lock_guard guard(shard.lock);
  shard.entries[{directory, FoldedName(table)}] = definitions;
  // Entries whose cursors are all gone go, once the shard has doubled since
  // the last sweep: a scan per doubling, not per execution.
  if (shard.entries.size() >= shard.sweepAt) {
    std::erase_if(shard.entries, [](const auto& entry) { return entry.second.expired(); });
    shard.sweepAt = std::max(kSweepFloor, 2 * shard.entries.size());
  }
}

std::size_t CheckRemoteDefinitionsCacheInvariants() {
  auto& cache = Cache();
  std::size_t entries = 0;
  for (std::size_t i = 0; i < cache.size(); ++i) {
    std::lock_guard guard(cache[i].lock);
    for (const auto& entry : cache[i].entries) {
      if (ShardOf(entry.first.first) != i) throw std::logic_error("definitions cache: 4: entry in another shard");
    }
    if (cache[i].entries.size() >= cache[i].sweepAt || cache[i].sweepAt < kSweepFloor) {
      throw std::logic_error("definitions cache: 5: dead entries not swept");
    }
    entries += cache[i].entries.size();
  }
  return entries;
}

void TRemoteTableCounters::Take(const wire::TCursorStateReply& state) {
  Slots.store(state.Slots, std::memory_order_relaxed);
  LastAutoInc.store(state.LastAutoInc, std::memory_order_relaxed);
  LastUpdated.store(state.LastUpdated, std::memory_order_relaxed);
  RecordCount.store(state.RecordCount, std::memory_order_relaxed);
}

void TRemoteTableCounters::CheckInvariants() const {
  if (Slots.load(std::memory_order_relaxed) < 0 || RecordCount.load(std::memory_order_relaxed) < 0) {
    throw std::logic_error("table counters: 6: a negative count");
  }
}

namespace {

// Sharded by directory as the definitions' cache: every result a
// statement opens takes its table's counters, and the sessions of one
// process must not queue on one lock for that.
struct alignas(64) TCountersRegistry {
  std::mutex lock;
  std::map<TCacheKey, std::weak_ptr<TRemoteTableCounters>> entries;
  std::size_t sweepAt = kSweepFloor;
};

// Never destroyed, as the definitions' cache.
TCountersRegistry& CountersRegistry(const void* directory) {
  static auto* registry = new std::array<TCountersRegistry, kCacheShardCount>();
  return (*registry)[ShardOf(directory)];
}

}  // namespace

std::shared_ptr<TRemoteTableCounters> ShareRemoteTableCounters(const void* directory,
                                                               const std::string& table) {
  TCountersRegistry& registry = CountersRegistry(directory);
  std::lock_guard guard(registry.lock);
  std::weak_ptr<TRemoteTableCounters>& entry = registry.entries[{directory, FoldedName(table)}];
  std::shared_ptr<TRemoteTableCounters> counters = entry.lock();
  if (counters != nullptr) return counters;
  counters = std::make_shared<TRemoteTableCounters>();
  entry = counters;
  if (registry.entries.size() >= registry.sweepAt) {
    std::erase_if(registry.entries, [](const auto& e) { return e.second.expired(); });
    registry.sweepAt = std::max(kSweepFloor, 2 * registry.entries.size());
  }
  return counters;
}

}  // namespace korvel
