/*
 * Turns index pages from fixed-size memory entries into disk images and back, and keeps the byte
 * count of a compressed leaf right while entries change. ComputePackedSize or UpdatePackedSize
 * stores lead and trail counts inside the entries; PackPage later relies on those counts but
 * checks each against the key bytes before dropping anything. Unpacking sizes the entry area with
 * PageEntryBytes, then rebuilds keys front to back. Both directions share the small helpers below
 * for where zeros may be dropped, so changing one of them changes the disk format. The functions
 * keep no state between calls.
 */
#include "storage/format/index_page_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/ordered_keys.h"

namespace korvel {

namespace {

constexpr std::uint32_t kMaxRun = 254;  // the largest lead or trail count a page records

bool UsesLead(std::uint8_t mode) {
  return mode == kPackLeading || mode == kPackFull;
}
bool UsesTrail(std::uint8_t mode) {
  return mode == kPackTrailing || mode == kPackFull;
}

// Inner pages stay uncompressed whatever the index's mode, so the packing and size functions
// branch on this test instead of on Compression alone.
bool IsPackedLeaf(const IndexPageParams& params, std::uint8_t pageType) {
  return (pageType == kPageLeaf || pageType == kPageRootLeaf) && params.Compression != kPackNone;
}

bool ValidPageSize(std::uint32_t pageSize) {
  return pageSize >= kMinIndexPageSize && pageSize <= kMaxIndexPageSize;
}

// A non-unique key keeps its 4-byte suffix whole when at least 5 bytes follow
// the shared lead; the zero run is then counted in front of the suffix.
bool KeepsSuffix(const IndexPageParams& params, std::uint32_t lead) {
  // Needs lead <= KeySize, since the unsigned subtraction would wrap otherwise. With K = 12, a
  // lead of 7 leaves 5 bytes and keeps the suffix; a lead of 8 leaves 4 and does not.
  return !params.Unique && params.KeySize - lead >= 5;
}

// End of the region in which trailing zeros are dropped (lead <= K).
std::uint32_t ZeroEnd(const IndexPageParams& params, std::uint32_t lead) {
  return KeepsSuffix(params, lead) ? params.KeySize - kKeySuffixSize : params.KeySize;
}

// How many zeros may be dropped after a lead of `lead` bytes.
std::uint32_t TrailRoom(const IndexPageParams& params, std::uint32_t lead) {
  // ZeroEnd returns K in this case, so without the early return zeros of the suffix itself would
  // count as droppable. For a non-unique K = 12, lead 7 gives room 8 - 7 = 1 and lead 8 gives 0.
  if (!params.Unique && params.KeySize - lead < 5) return 0;
  return ZeroEnd(params, lead) - lead;
}

// Lead and trail of the entry at `entry` after `previous` (nullptr: first).
void SetCounts(const IndexPageParams& params, std::uint8_t* entry, const std::uint8_t* previous) {
  const std::uint16_t k = params.KeySize;
  std::uint8_t lead = 0;
  std::uint8_t trail = 0;
  if (UsesLead(params.Compression) && previous != nullptr) lead = CommonPrefix(previous, entry, k);
  // The lead must be settled first: the trail may cover only bytes after it, and the lead also
  // decides whether the suffix is kept.
  if (UsesTrail(params.Compression)) trail = TrailingZeros(params, entry, lead);
  SetEntryLead(entry, k, lead);
  SetEntryTrail(entry, k, trail);
}

// The fewest bytes one packed entry of this layout takes: the most key bytes
// a lead and a trail count may drop. `first`: the page's first entry, which
// shares nothing.
std::uint32_t SmallestPackedEntry(const IndexPageParams& params, bool first) {
  // Tries each possible lead because the size does not fall evenly with it. Non-unique, K = 12,
  // full packing: lead 0 with trail 8 takes 10 bytes, lead 9 allows no trail and takes 9, lead 12
  // takes 6. The first entry is held to lead 0, so its minimum is 10.
  const std::uint32_t k = params.KeySize;
  const std::uint32_t mostLead = UsesLead(params.Compression) && !first ? std::min(k, kMaxRun) : 0;
  std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t lead = 0; lead <= mostLead; ++lead) {
    const std::uint32_t trail =
        UsesTrail(params.Compression) ? std::min(TrailRoom(params, lead), kMaxRun) : 0;
    smallest = std::min(smallest, PackedEntrySize(params, static_cast<std::uint8_t>(lead),
                                                  static_cast<std::uint8_t>(trail)));
  }
  return smallest;
}

// Reads the counts stored in the entry instead of deriving them, so they must already have been
// set for its present predecessor.
std::uint32_t Contribution(const IndexPageParams& params, const std::uint8_t* entry) {
  return PackedEntrySize(params, EntryLead(entry, params.KeySize),
                         EntryTrail(entry, params.KeySize));
}

}  // namespace

// Writes field by field at fixed offsets because the struct may contain padding, while the image
// packs 1 + 2 + 4 + 4 + 2 = 13 bytes in little-endian order.
void IndexPageHeader::Encode(std::uint8_t* out) const {
  out[page_header_offset::kPageType] = PageType;
  le::Store16(out + page_header_offset::kEntryCount, EntryCount);
  le::StoreI32(out + page_header_offset::kPriorPage, PriorPage);
  le::StoreI32(out + page_header_offset::kNextPage, NextPage);
  le::Store16(out + page_header_offset::kPackedSize, PackedSize);
}

// Takes the bytes as they are, without checks; the unpacking functions test the page type and the
// counts before using them.
void IndexPageHeader::Decode(const std::uint8_t* in) {
  PageType = in[page_header_offset::kPageType];
  EntryCount = le::Load16(in + page_header_offset::kEntryCount);
  PriorPage = le::LoadI32(in + page_header_offset::kPriorPage);
  NextPage = le::LoadI32(in + page_header_offset::kNextPage);
  PackedSize = le::Load16(in + page_header_offset::kPackedSize);
}

// Copies the index's settings unchecked; ValidatePageParams is the step that rejects impossible
// ones.
IndexPageParams PageParamsFor(const IndexDescriptor& index, std::uint32_t pageSize) {
  IndexPageParams params;
  params.PageSize = pageSize;
  params.KeySize = index.KeySize;
  params.Unique = index.Unique;
  params.NoKeyCounts = index.NoKeyCounts;
  params.Compression = index.Compression;
  return params;
}

ErrorCode ValidatePageParams(const IndexPageParams& params) {
  if (!ValidPageSize(params.PageSize) || params.Compression > kPackFull) return KORVEL_INDEXCORRUPT;
  const std::uint32_t most =
      MaxKeySizeForPage(params.PageSize) + (params.Unique ? 0 : kKeySuffixSize);
  // KeySize includes the suffix on a non-unique index, so 5 means one real key byte plus the 4
  // suffix bytes. The upper bound grows by the same 4 bytes.
  const std::uint32_t least = params.Unique ? 1 : 5;
  if (params.KeySize < least || params.KeySize > most) return KORVEL_INDEXCORRUPT;
  return KORVEL_NONE;
}

// Ignores compression and counts entries stored whole. On a 1024-byte page the payload is 1011
// bytes, so K = 12 gives 1011 / 16 = 63 leaf entries, or 1011 / 20 = 50 inner entries with record
// counts. Parameter pages and unknown types give 0.
std::uint32_t PageCapacity(const IndexPageParams& params, std::uint8_t pageType) {
  if (pageType > kPageRootLeaf) return 0;
  const bool counts = pageType < kPageLeaf && !params.NoKeyCounts;
  return params.Payload() / (params.KeySize + (counts ? 8u : 4u));
}

std::uint8_t CommonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t keySize) {
  return static_cast<std::uint8_t>(CommonPrefixLength(a, b, keySize));
}

std::uint8_t TrailingZeros(const IndexPageParams& params, const std::uint8_t* key,
                           std::uint8_t lead) {
  // Beyond this point K - lead is computed unsigned, so a lead longer than the key has to be
  // turned away first.
  if (lead > params.KeySize) return 0;
  const std::uint32_t room = TrailRoom(params, lead);
  if (room == 0) return 0;
  // Hands over the last droppable byte and the number of bytes that may be examined. For a
  // non-unique K = 12 with lead 0 that is key[7] and room 8, so the suffix in key[8..11] is never
  // touched.
  return static_cast<std::uint8_t>(TrailingZeroCount(key + ZeroEnd(params, lead) - 1, room));
}

// The constant is the 4-byte link plus one byte for each count the mode stores: 5 with one count,
// 6 with both. Full packing of K = 12 with lead 3 and trail 2 takes 12 - 3 - 2 + 6 = 13 bytes. The
// counts must not exceed the key together, or the unsigned result wraps.
std::uint32_t PackedEntrySize(const IndexPageParams& params, std::uint8_t lead,
                              std::uint8_t trail) {
  const std::uint32_t k = params.KeySize;
  switch (params.Compression) {
    case kPackLeading:
      return k - lead + 5;
    case kPackTrailing:
      return k - trail + 5;
    case kPackFull:
      return k - lead - trail + 6;
    default:
      return 0;
  }
}

std::uint32_t ComputePackedSize(const IndexPageParams& params, std::uint8_t pageType,
                                std::span<std::uint8_t> entries) {
  // Returns before touching the entries, so on these pages the lead and trail bytes keep whatever
  // they held.
  if (!IsPackedLeaf(params, pageType)) return 0;
  const std::size_t size = params.EntrySize();
  const std::size_t count = entries.size() / size;
  std::uint32_t total = 0;
  const std::uint8_t* previous = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* entry = entries.data() + i * size;
    // Only key bytes are compared, so writing counts into one entry does not affect the lead of
    // the next.
    SetCounts(params, entry, previous);
    total += Contribution(params, entry);
    previous = entry;
  }
  return total;
}

// Example in leading mode, unique, K = 4: AAAA and ABBB take 9 + 8 = 17 bytes. Inserting ABAA as
// entry 2 adds 8, and ABBB now shares 2 bytes instead of 1, falling from 8 to 7, which gives 24.
// Removing entry 2 again gives 24 - 8 - 7 + 8 = 17.
std::uint32_t UpdatePackedSize(const IndexPageParams& params, std::uint8_t pageType,
                               std::span<std::uint8_t> entries, std::uint32_t n, bool inserted,
                               std::uint32_t packedSize) {
  if (!IsPackedLeaf(params, pageType)) return 0;
  const std::size_t size = params.EntrySize();
  const std::size_t count = entries.size() / size;
  if (n < 1 || n > count) return packedSize;
  auto at = [&](std::size_t i) { return entries.data() + i * size; };
  const std::size_t i = n - 1;
  const std::uint8_t* before = i > 0 ? at(i - 1) : nullptr;
  std::int64_t total = packedSize;
  if (inserted) {
    SetCounts(params, at(i), before);
    total += Contribution(params, at(i));
  } else {
    // The entry is still in place here, so its stored counts tell how many bytes it had added.
    // Calling this after the entry is gone would subtract a different entry's size.
    total -= Contribution(params, at(i));
  }
  // The successor's lead depends on its predecessor: entry n after an
  // insertion, n's predecessor once n is gone.
  if (UsesLead(params.Compression) && i + 1 < count) {
    // The old size has to be subtracted before SetCounts overwrites the counts it is computed
    // from.
    total -= Contribution(params, at(i + 1));
    SetCounts(params, at(i + 1), inserted ? at(i) : before);
    total += Contribution(params, at(i + 1));
  }
  // Signed arithmetic and the floor at 0 keep a packed size that did not match the entries from
  // wrapping into a huge unsigned value.
  return static_cast<std::uint32_t>(std::max<std::int64_t>(total, 0));
}

std::uint32_t PackedSizeWithInsert(const IndexPageParams& params, std::uint8_t pageType,
                                   std::span<const std::uint8_t> entries, std::uint32_t n,
                                   const std::uint8_t* key, std::uint32_t packedSize) {
  if (!IsPackedLeaf(params, pageType)) return 0;
  const std::size_t size = params.EntrySize();
  const std::size_t count = entries.size() / size;
  // One position past the last entry is allowed, which means appending; no successor needs
  // recounting then.
  if (n < 1 || n > count + 1) return packedSize;
  const std::uint16_t k = params.KeySize;
  auto at = [&](std::size_t i) { return entries.data() + i * size; };
  const std::size_t i = n - 1;
  // The new entry against its predecessor, as SetCounts would count it.
  std::uint8_t lead = 0;
  if (UsesLead(params.Compression) && i > 0) lead = CommonPrefix(at(i - 1), key, k);
  const std::uint8_t trail = UsesTrail(params.Compression) ? TrailingZeros(params, key, lead) : 0;
  std::int64_t total = std::int64_t{packedSize} + PackedEntrySize(params, lead, trail);
  // Its successor would then follow the new key instead.
  if (UsesLead(params.Compression) && i < count) {
    const std::uint8_t* next = at(i);
    const std::uint8_t nextLead = CommonPrefix(key, next, k);
    const std::uint8_t nextTrail =
        UsesTrail(params.Compression) ? TrailingZeros(params, next, nextLead) : 0;
    // The stored counts of `next` still describe its old predecessor, so they give the size to
    // take away. The difference can be negative, as when ABBB shrinks from 8 to 7 behind ABAA,
    // hence the signed type.
    total += std::int64_t{PackedEntrySize(params, nextLead, nextTrail)} - Contribution(params, next);
  }
  return static_cast<std::uint32_t>(std::max<std::int64_t>(total, 0));
}

ErrorCode PackPage(const IndexPageParams& params, const IndexPageHeader& header,
                   std::span<const std::uint8_t> entries, std::span<std::uint8_t> image) {
  // An exact image size is what keeps the entry writes and the zero fill, both limited by the
  // payload, inside the buffer.
  if (!ValidPageSize(params.PageSize) || image.size() != params.PageSize ||
      header.PageType > kPageParams) {
    return KORVEL_INDEXCORRUPT;
  }
  const std::uint32_t payload = params.Payload();
  std::uint8_t* area = image.data() + kIndexPageHeaderSize;
  IndexPageHeader written = header;
  std::uint32_t used = 0;

  if (header.PageType == kPageParams) {
    if (entries.size() > payload) return KORVEL_INDEXCORRUPT;
    if (!entries.empty()) std::memcpy(area, entries.data(), entries.size());
    used = static_cast<std::uint32_t>(entries.size());
  } else {
    if (ValidatePageParams(params) != KORVEL_NONE) return KORVEL_INDEXCORRUPT;
    const std::uint16_t k = params.KeySize;
    const std::size_t size = params.EntrySize();
    const std::uint32_t count = header.EntryCount;
    if (entries.size() != count * size) return KORVEL_INDEXCORRUPT;

    if (!IsPackedLeaf(params, header.PageType)) {
      if (count > PageCapacity(params, header.PageType)) return KORVEL_INDEXCORRUPT;
      // In memory the key, link and count already lie in their disk order.
      const bool counts = header.IsInner() && !params.NoKeyCounts;
      const std::size_t stored = k + (counts ? 8u : 4u);
      for (std::uint32_t i = 0; i < count; ++i) {
        // Copies a prefix of the memory entry and leaves the rest out: with K = 12, 20 of its 22
        // bytes when record counts are stored, otherwise 16. The lead and trail bytes are never
        // written on these pages.
        std::memcpy(area + used, entries.data() + i * size, stored);
        used += static_cast<std::uint32_t>(stored);
      }
      written.PackedSize = 0;
    } else {
      const std::uint8_t mode = params.Compression;
      const std::uint8_t* previous = nullptr;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = entries.data() + i * size;
        // The first entry has no predecessor, so its lead counts as 0 whatever its byte says; this
        // also keeps the comparison below from reading a null `previous`.
        const std::uint32_t lead = UsesLead(mode) && i > 0 ? EntryLead(entry, k) : 0;
        const std::uint32_t trail = UsesTrail(mode) ? EntryTrail(entry, k) : 0;
        // Counts that do not hold for the key would lose key bytes: refuse.
        if (lead > kMaxRun || lead > k) return KORVEL_INDEXCORRUPT;
        if (lead > 0 && std::memcmp(entry, previous, lead) != 0) return KORVEL_INDEXCORRUPT;
        // Relies on the lead <= k test above, because TrailRoom subtracts the lead from the key
        // size.
        if (trail > kMaxRun || trail > TrailRoom(params, lead)) return KORVEL_INDEXCORRUPT;
        const std::uint32_t zeroEnd = ZeroEnd(params, lead);
        const std::uint32_t zeroStart = zeroEnd - trail;
        for (std::uint32_t b = zeroStart; b < zeroEnd; ++b) {
          if (entry[b] != 0) return KORVEL_INDEXCORRUPT;
        }
        const std::uint32_t entryBytes = PackedEntrySize(params, static_cast<std::uint8_t>(lead),
                                                         static_cast<std::uint8_t>(trail));
        // Tested before any byte of the entry is written, so the copies below cannot run past the
        // payload.
        if (used + entryBytes > payload) return KORVEL_INDEXCORRUPT;
        std::uint8_t* out = area + used;
        if (UsesLead(mode)) *out++ = static_cast<std::uint8_t>(lead);
        if (UsesTrail(mode)) *out++ = static_cast<std::uint8_t>(trail);
        // Writes the key in two pieces around the dropped zeros. Non-unique, K = 12, lead 3, trail
        // 2: zeros lie at 6 and 7, so bytes 3..5 go out first, then the suffix 8..11, then the
        // link.
        std::memcpy(out, entry + lead, zeroStart - lead);
        out += zeroStart - lead;
        std::memcpy(out, entry + zeroEnd, k - zeroEnd);
        out += k - zeroEnd;
        std::memcpy(out, entry + k, 4);  // link
        used += entryBytes;
        previous = entry;
      }
      written.PackedSize = static_cast<std::uint16_t>(used);
    }
  }
  std::memset(area + used, 0, payload - used);
  // The header goes last because a compressed leaf's packed size is known only once all its
  // entries are written. A page refused earlier may leave a partly written entry area.
  written.Encode(image.data());
  return KORVEL_NONE;
}

std::uint32_t MaxPageEntries(const IndexPageParams& params) {
  if (ValidatePageParams(params) != KORVEL_NONE) return 0;
  // Leaf capacity uses K + 4 bytes per entry, the smallest uncompressed form, so it also covers
  // inner pages. The packed bound is compared with it because a compressed index still has
  // uncompressed inner pages.
  std::uint32_t most = PageCapacity(params, kPageLeaf);
  if (params.Compression != kPackNone) {
    const std::uint32_t payload = params.Payload();
    const std::uint32_t first = SmallestPackedEntry(params, true);
    if (payload >= first) {
      // With a 1024-byte page, a non-unique K = 12 and full packing this is 1 + (1011 - 10) / 6 =
      // 167 entries, against 63 uncompressed.
      most = std::max(most, 1 + (payload - first) / SmallestPackedEntry(params, false));
    }
  }
  return std::min<std::uint32_t>(most, std::numeric_limits<std::uint16_t>::max());
}

ErrorCode PageEntryBytes(const IndexPageParams& params, const IndexPageHeader& header,
                         std::size_t& bytes) {
  bytes = 0;
  if (header.PageType >= kPageParams || ValidatePageParams(params) != KORVEL_NONE) {
    return KORVEL_INDEXCORRUPT;
  }
  const std::uint32_t count = header.EntryCount;
  if (!IsPackedLeaf(params, header.PageType)) {
    if (count > PageCapacity(params, header.PageType)) return KORVEL_INDEXCORRUPT;
  } else {
    // Every packed entry takes at least the bytes the counts cannot drop,
    // which bounds the entry area before anything is allocated.
    const std::uint64_t packed = header.PackedSize;
    if (packed > params.Payload()) return KORVEL_INDEXCORRUPT;
    // Non-unique, K = 12, full packing: a packed size of 100 admits at most 16 entries, as 10 + 15
    // * 6 = 100. A header claiming 17 is refused.
    if (count > 0 && SmallestPackedEntry(params, true) +
                             std::uint64_t{count - 1} * SmallestPackedEntry(params, false) >
                         packed) {
      return KORVEL_INDEXCORRUPT;
    }
  }
  bytes = std::size_t{count} * params.EntrySize();
  return KORVEL_NONE;
}

ErrorCode UnpackPageInto(const IndexPageParams& params, std::span<const std::uint8_t> image,
                         IndexPageHeader& header, std::span<std::uint8_t> entries) {
  if (!ValidPageSize(params.PageSize) || image.size() != params.PageSize)
    return KORVEL_INDEXCORRUPT;
  // Decoded into a local so that the caller's header stays unchanged on each failing path.
  IndexPageHeader read;
  read.Decode(image.data());
  if (read.PageType >= kPageParams) return KORVEL_INDEXCORRUPT;
  if (!IsPackedLeaf(params, read.PageType)) read.PackedSize = 0;  // meaningless there
  std::size_t bytes = 0;
  if (PageEntryBytes(params, read, bytes) != KORVEL_NONE || entries.size() != bytes) {
    return KORVEL_INDEXCORRUPT;
  }
  const std::uint8_t* area = image.data() + kIndexPageHeaderSize;
  const std::uint16_t k = params.KeySize;
  const std::size_t size = params.EntrySize();
  const std::uint32_t count = read.EntryCount;

  if (!IsPackedLeaf(params, read.PageType)) {
    const bool counts = read.IsInner() && !params.NoKeyCounts;
    const std::size_t stored = k + (counts ? 8u : 4u);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t* entry = entries.data() + i * size;
      std::memcpy(entry, area + i * stored, stored);
      // The copy ended at the link, so the remaining fields of the memory entry are filled in
      // here; `entries` may hold old bytes.
      if (!counts) SetEntryRecordCount(entry, k, 0);
      SetEntryLead(entry, k, 0);
      SetEntryTrail(entry, k, 0);
    }
    header = read;
    return KORVEL_NONE;
  }

  const std::uint8_t mode = params.Compression;
  const std::uint32_t packed = read.PackedSize;
  const std::uint32_t countBytes = (UsesLead(mode) ? 1u : 0u) + (UsesTrail(mode) ? 1u : 0u);
  std::uint32_t pos = 0;
  const std::uint8_t* previous = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* entry = entries.data() + i * size;
    // Limits are taken from the packed size, not the payload, so the zero fill behind the last
    // entry is never read as an entry.
    if (pos + countBytes > packed) return KORVEL_INDEXCORRUPT;
    std::uint32_t lead = 0;
    std::uint32_t trail = 0;
    if (UsesLead(mode)) {
      lead = area[pos++];
      // The stored byte is still consumed, which keeps `pos` aligned with the trail count that may
      // follow.
      if (i == 0) lead = 0;  // the first entry shares nothing
    }
    if (UsesTrail(mode)) trail = area[pos++];
    if (lead > kMaxRun || lead > k) return KORVEL_INDEXCORRUPT;
    if (trail > kMaxRun || trail > TrailRoom(params, lead)) return KORVEL_INDEXCORRUPT;
    const std::uint32_t zeroEnd = ZeroEnd(params, lead);
    const std::uint32_t zeroStart = zeroEnd - trail;
    const std::uint32_t head = zeroStart - lead;
    const std::uint32_t tail = k - zeroEnd;
    // Checks the rest of the entry at once: bytes before the zeros, bytes after them and the
    // 4-byte link. For K = 12, lead 3 and trail 2 on a non-unique key that is 3 + 4 + 4 = 11,
    // after 2 count bytes.
    if (pos + head + tail + 4 > packed) return KORVEL_INDEXCORRUPT;
    // `previous` is the entry already rebuilt in memory, with its own shared bytes restored, so
    // entries must be unpacked in order.
    if (lead > 0) std::memcpy(entry, previous, lead);
    std::memcpy(entry + lead, area + pos, head);
    pos += head;
    std::memset(entry + zeroStart, 0, trail);
    std::memcpy(entry + zeroEnd, area + pos, tail);
    pos += tail;
    std::memcpy(entry + k, area + pos, 4);
    pos += 4;
    SetEntryRecordCount(entry, k, 0);
    SetEntryLead(entry, k, static_cast<std::uint8_t>(lead));
    SetEntryTrail(entry, k, static_cast<std::uint8_t>(trail));
    previous = entry;
  }
  // Leftover bytes mean the entry count and the packed size disagree, even though each entry was
  // readable.
  if (pos != packed) return KORVEL_INDEXCORRUPT;
  header = read;
  return KORVEL_NONE;
}

ErrorCode UnpackPage(const IndexPageParams& params, std::span<const std::uint8_t> image,
                     IndexPageHeader& header, std::vector<std::uint8_t>& entries) {
  entries.clear();  // nothing of a rejected page is left behind
  if (!ValidPageSize(params.PageSize) || image.size() != params.PageSize)
    return KORVEL_INDEXCORRUPT;
  IndexPageHeader read;
  read.Decode(image.data());
  if (read.PageType > kPageParams) return KORVEL_INDEXCORRUPT;
  if (read.PageType == kPageParams) {
    const std::uint8_t* area = image.data() + kIndexPageHeaderSize;
    // The image does not record how much of the payload was used, so the whole area comes back,
    // including the zeros PackPage filled in.
    entries.assign(area, area + params.Payload());
    header = read;
    return KORVEL_NONE;
  }
  if (!IsPackedLeaf(params, read.PageType)) read.PackedSize = 0;
  std::size_t bytes = 0;
  if (PageEntryBytes(params, read, bytes) != KORVEL_NONE) return KORVEL_INDEXCORRUPT;
  // Memory is taken only after PageEntryBytes has bounded the count, so a damaged header cannot
  // demand an oversized buffer.
  entries.resize(bytes);
  if (UnpackPageInto(params, image, header, entries) != KORVEL_NONE) {
    entries.clear();
    return KORVEL_INDEXCORRUPT;
  }
  return KORVEL_NONE;
}

// Reports the first failure in the order 1, 3, 4, 5; it never returns 2, as key order is not
// examined. Parameters are not validated here.
std::uint32_t CheckPageInvariants(const IndexPageParams& params, const IndexPageHeader& header,
                                  std::span<const std::uint8_t> entries, std::uint32_t packedSize) {
  if (header.PageType >= kPageParams) return 0;
  const std::uint16_t k = params.KeySize;
  const std::size_t size = params.EntrySize();
  const std::uint32_t count = header.EntryCount;
  if (entries.size() != std::size_t{count} * size) return 1;
  auto at = [&](std::uint32_t i) { return entries.data() + i * size; };
  const bool packedLeaf = IsPackedLeaf(params, header.PageType);
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = at(i);
    const std::uint32_t lead = EntryLead(entry, k);
    const std::uint32_t trail = EntryTrail(entry, k);
    if (!packedLeaf || !UsesLead(params.Compression) || i == 0) {
      if (lead != 0) return 3;
    } else if (lead > kMaxRun || lead > k || std::memcmp(entry, at(i - 1), lead) != 0) {
      return 3;
    }
    if (!packedLeaf || !UsesTrail(params.Compression)) {
      if (trail != 0) return 3;
    } else {
      if (trail > kMaxRun || trail > TrailRoom(params, lead)) return 3;
      const std::uint32_t zeroEnd = ZeroEnd(params, lead);
      for (std::uint32_t b = zeroEnd - trail; b < zeroEnd; ++b) {
        if (entry[b] != 0) return 3;
      }
    }
    if (packedLeaf) total += PackedEntrySize(params, static_cast<std::uint8_t>(lead),
                                             static_cast<std::uint8_t>(trail));
  }
  // On pages that are not packed leaves the sum stays 0, so this also demands a packed size of 0
  // there.
  if (total != packedSize) return 4;
  const bool counts = header.IsInner() && !params.NoKeyCounts;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int32_t records = EntryRecordCount(at(i), k);
    // Runs as a separate pass after the size check, so a page with both faults reports 4 instead
    // of 5.
    if (counts ? records < 0 : records != 0) return 5;
  }
  return 0;
}

ErrorCode ValidatePageLinks(const IndexPageParams& params, const IndexPageHeader& header,
                            std::span<const std::uint8_t> entries, std::int32_t pageCount,
                            std::int32_t recordCount) {
  auto sibling = [&](std::int32_t page) { return page >= 0 && page <= pageCount; };
  if (!sibling(header.PriorPage) || !sibling(header.NextPage)) return KORVEL_INDEXCORRUPT;
  // Parameter pages hold raw bytes instead of entries, so only their sibling links can be checked.
  if (header.PageType >= kPageParams) return KORVEL_NONE;
  const std::uint16_t k = params.KeySize;
  const std::size_t size = params.EntrySize();
  if (entries.size() != std::size_t{header.EntryCount} * size) return KORVEL_INDEXCORRUPT;
  const bool inner = header.IsInner();
  // Inner entries point at pages and leaf entries at records, so the upper bound differs. With a
  // record count of 0, a leaf holding any entry is refused.
  const std::int32_t most = inner ? pageCount : recordCount;
  for (std::size_t i = 0; i < header.EntryCount; ++i) {
    const std::uint8_t* entry = entries.data() + i * size;
    const std::int32_t link = EntryLink(entry, k);
    if (link < 1 || link > most) return KORVEL_INDEXCORRUPT;
    if (inner && !params.NoKeyCounts && EntryRecordCount(entry, k) < 0) return KORVEL_INDEXCORRUPT;
  }
  return KORVEL_NONE;
}

}  // namespace korvel
