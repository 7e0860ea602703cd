#pragma once

// Index pages between their file image and their in-memory form.
//
// On disk a page is the 13-byte IndexPageHeader and its entries; leaf entries
// may be key-compressed (modes 1 to 3). In memory every entry has the same
// size, key size K + 10:
//   key (K) | int32 link at K | int32 record count at K + 4 |
//   uint8 lead count L at K + 8 | uint8 trail count T at K + 9
// A parameter page (type 4) holds its payload (page size - 13) as raw bytes.
//
// Lead and trail counts, per leaf compression mode:
//   mode 1: L = bytes shared with the previous key (0 for the first), T = 0;
//   mode 2: L = 0, T = zero bytes at the key's end;
//   mode 3: both, T looking only at the bytes after L.
// For a non-unique index the zero run is counted in front of the 4-byte
// suffix, and T is 0 when fewer than 5 key bytes follow L. L and T are at
// most 254.
//
// The image is plain (the callers encipher and decipher whole page images).
//
// Invariants of a page in memory (not a parameter page), between changes
// (an entry's insertion or removal and its UpdatePackedSize together);
// CheckPageInvariants and TPage::CheckInvariants check them:
//  1. Counts: the entry area holds exactly entry count x (K + 10) bytes.
//  2. (Key order is not a page rule here: it is the index's order, under
//     its collation and descending fields, which the page does not know.
//     The B+tree checks it, cursor/btree/index_tree.h.)
//  3. Lead and trail counts hold for their keys: 0 on inner pages, on
//     uncompressed leaves and in the modes that do not use them; else the
//     lead is at most 254 and the key's first `lead` bytes are the
//     predecessor's (0 for the first entry), the trail at most 254 and the
//     room the rule above leaves, over zero bytes only. PackPage writes
//     exactly such entries, and UnpackPage yields them.
//  4. Packed size: the sum of the packed entry sizes on a compressed leaf,
//     0 on every other page.
//  5. Record counts: not negative on inner pages with key counts, 0 on
//     every other page.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"

namespace korvel {

struct IndexPageHeader {
  std::uint8_t PageType = kPageLeaf;
  std::uint16_t EntryCount = 0;
  std::int32_t PriorPage = 0;    // 0 = none
  std::int32_t NextPage = 0;     // 0 = none; chains parameter pages too
  std::uint16_t PackedSize = 0;  // bytes of compressed leaf entries, else 0

  bool IsInner() const { return PageType < kPageLeaf; }
  bool IsLeaf() const { return PageType == kPageLeaf || PageType == kPageRootLeaf; }

  void Encode(std::uint8_t* out) const;  // 13 bytes
  void Decode(const std::uint8_t* in);
  bool operator==(const IndexPageHeader&) const = default;
};

// What a page's layout depends on: the page size and the parameters of the
// index the page belongs to.
struct IndexPageParams {
  std::uint32_t PageSize = 0;
  std::uint16_t KeySize = 0;
  bool Unique = false;
  bool NoKeyCounts = false;
  std::uint8_t Compression = kPackNone;

  std::uint32_t Payload() const {
    return PageSize > kIndexPageHeaderSize ? PageSize - kIndexPageHeaderSize : 0;
  }
  std::size_t EntrySize() const { return std::size_t{KeySize} + 10; }
};

IndexPageParams PageParamsFor(const IndexDescriptor& index, std::uint32_t pageSize);

// KORVEL_INDEXCORRUPT unless the page size is 1024..16384, the key size
// 1..4110 and at most a third of the payload (plus the suffix), a non-unique
// key at least 5 bytes and the compression mode 0..3.
[[nodiscard]] ErrorCode ValidatePageParams(const IndexPageParams& params);

// Entries an inner page (with or without key counts) or an uncompressed leaf
// page holds; a compressed leaf is bounded by its packed size instead.
std::uint32_t PageCapacity(const IndexPageParams& params, std::uint8_t pageType);

// ---------------------------------------------------------------------------
// One in-memory entry (`entry` points at its key)

inline std::int32_t EntryLink(const std::uint8_t* entry, std::uint16_t keySize) {
  return le::LoadI32(entry + keySize);
}
inline void SetEntryLink(std::uint8_t* entry, std::uint16_t keySize, std::int32_t link) {
  le::StoreI32(entry + keySize, link);
}
inline std::int32_t EntryRecordCount(const std::uint8_t* entry, std::uint16_t keySize) {
  return le::LoadI32(entry + keySize + 4);
}
inline void SetEntryRecordCount(std::uint8_t* entry, std::uint16_t keySize, std::int32_t count) {
  le::StoreI32(entry + keySize + 4, count);
}
inline std::uint8_t EntryLead(const std::uint8_t* entry, std::uint16_t keySize) {
  return entry[keySize + 8];
}
inline void SetEntryLead(std::uint8_t* entry, std::uint16_t keySize, std::uint8_t lead) {
  entry[keySize + 8] = lead;
}
inline std::uint8_t EntryTrail(const std::uint8_t* entry, std::uint16_t keySize) {
  return entry[keySize + 9];
}
inline void SetEntryTrail(std::uint8_t* entry, std::uint16_t keySize, std::uint8_t trail) {
  entry[keySize + 9] = trail;
}

// ---------------------------------------------------------------------------
// Packing helpers

// Equal leading bytes of two keys, at most K and at most 254.
std::uint8_t CommonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t keySize);
// The trail count of a key whose first `lead` bytes are shared (rule above).
std::uint8_t TrailingZeros(const IndexPageParams& params, const std::uint8_t* key,
                           std::uint8_t lead);
// Bytes of one packed leaf entry with these counts (0 in mode 0).
std::uint32_t PackedEntrySize(const IndexPageParams& params, std::uint8_t lead, std::uint8_t trail);

// Sets the lead and trail counts of every entry and returns the packed size;
// 0 (and counts 0) on inner pages and in mode 0. `entries` holds whole
// entries; its size fixes the count.
std::uint32_t ComputePackedSize(const IndexPageParams& params, std::uint8_t pageType,
                                std::span<std::uint8_t> entries);

// Keeps the packed size and the counts right around one change at entry n
// (1-based): after entry n was inserted (`inserted` set) or before it is
// removed (clear). Recomputes n and, in modes 1 and 3, its successor against
// n's predecessor. Returns the new packed size; 0 on inner pages and in mode
// 0; the size unchanged for an n outside the entries.
std::uint32_t UpdatePackedSize(const IndexPageParams& params, std::uint8_t pageType,
                               std::span<std::uint8_t> entries, std::uint32_t n, bool inserted,
                               std::uint32_t packedSize);

// The packed size the page would have with `key` (K bytes) inserted as
// entry n (1-based: after the n - 1 entries before it), from the current
// size and counts, the entries left untouched: what UpdatePackedSize would
// return after the insertion. 0 on inner pages and in mode 0; the size
// unchanged for an n outside 1..count + 1.
std::uint32_t PackedSizeWithInsert(const IndexPageParams& params, std::uint8_t pageType,
                                   std::span<const std::uint8_t> entries, std::uint32_t n,
                                   const std::uint8_t* key, std::uint32_t packedSize);

// ---------------------------------------------------------------------------
// Page images

// Writes the page image (page size bytes): header, then the entries in the
// page's layout; unused bytes are zeros. The header's packed size is written
// as the entries come out (0 unless a compressed leaf). KORVEL_INDEXCORRUPT,
// with the image unusable, when the page does not fit (more entries than the
// capacity, packed bytes beyond the payload), the entry area does not match
// the header's count, or a lead or trail count does not hold for its key.
[[nodiscard]] ErrorCode PackPage(const IndexPageParams& params, const IndexPageHeader& header,
                                 std::span<const std::uint8_t> entries,
                                 std::span<std::uint8_t> image);

// The most entries a page of this layout can hold on disk, whatever its
// type (0 for invalid parameters).
std::uint32_t MaxPageEntries(const IndexPageParams& params);

// The bytes of the in-memory entry area a page with this header needs
// (entry count x (K + 10)), once the count is known to fit: at most the
// capacity, or on a compressed leaf as many entries as the packed size holds
// at the smallest an entry of the layout can pack to. KORVEL_INDEXCORRUPT
// otherwise, and for parameter pages and invalid parameters. Nothing is
// allocated on the way, whatever the header says.
[[nodiscard]] ErrorCode PageEntryBytes(const IndexPageParams& params, const IndexPageHeader& header,
                                       std::size_t& bytes);

// UnpackPage of an index page (types 0 to 3) straight into `entries`, which
// must be exactly PageEntryBytes long for the image's header: no memory is
// taken. KORVEL_INDEXCORRUPT as UnpackPage; `header` is set only on
// success, `entries` is then partly written.
[[nodiscard]] ErrorCode UnpackPageInto(const IndexPageParams& params,
                                       std::span<const std::uint8_t> image,
                                       IndexPageHeader& header, std::span<std::uint8_t> entries);

// The number of the first invariant above that the page breaks, 0 when it
// holds them all (always 0 for a parameter page).
std::uint32_t CheckPageInvariants(const IndexPageParams& params, const IndexPageHeader& header,
                                  std::span<const std::uint8_t> entries, std::uint32_t packedSize);

// Reads a page image into its header and whole entries (a type-4 page: the
// raw payload). Every count and length is checked against the page before
// use: KORVEL_INDEXCORRUPT for an unknown page type, more entries than fit
// (PageEntryBytes), a packed size beyond the payload, a lead or trail count
// beyond 254 or the key, entries running past the packed size or not using
// it exactly.
[[nodiscard]] ErrorCode UnpackPage(const IndexPageParams& params,
                                   std::span<const std::uint8_t> image, IndexPageHeader& header,
                                   std::vector<std::uint8_t>& entries);

// KORVEL_INDEXCORRUPT unless the sibling links and, on inner pages, the
// child links are valid page numbers (1..pageCount; siblings may be 0) and
// leaf links valid record numbers (1..recordCount).
[[nodiscard]] ErrorCode ValidatePageLinks(const IndexPageParams& params,
                                          const IndexPageHeader& header,
                                          std::span<const std::uint8_t> entries,
                                          std::int32_t pageCount, std::int32_t recordCount);

}  // namespace korvel
