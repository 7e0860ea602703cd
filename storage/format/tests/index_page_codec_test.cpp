#include "storage/format/index_page_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "storage/format/little_endian.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

IndexPageParams Params(std::uint32_t pageSize, std::uint16_t keySize, bool unique,
                       std::uint8_t mode, bool noKeyCounts = false) {
  IndexPageParams p;
  p.PageSize = pageSize;
  p.KeySize = keySize;
  p.Unique = unique;
  p.Compression = mode;
  p.NoKeyCounts = noKeyCounts;
  return p;
}

// Whole in-memory entries from keys and links (counts, lead, trail 0).
Bytes MakeEntries(const IndexPageParams& p, const std::vector<Bytes>& keys,
                  std::int32_t firstLink = 1) {
  Bytes entries(keys.size() * p.EntrySize(), 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint8_t* e = entries.data() + i * p.EntrySize();
    std::memcpy(e, keys[i].data(), p.KeySize);
    SetEntryLink(e, p.KeySize, firstLink + static_cast<std::int32_t>(i));
  }
  return entries;
}

Bytes KeyOf(const IndexPageParams& p, const Bytes& entries, std::size_t i) {
  const std::uint8_t* e = entries.data() + i * p.EntrySize();
  return Bytes(e, e + p.KeySize);
}

IndexPageHeader LeafHeader(std::size_t count, std::uint8_t type = kPageLeaf) {
  IndexPageHeader h;
  h.PageType = type;
  h.EntryCount = static_cast<std::uint16_t>(count);
  h.PriorPage = 4;
  h.NextPage = 9;
  return h;
}

// Byte order of keys. The library's vector order inlined at -O3 makes GCC 12
// warn about a compare bound it cannot prove (a false positive); comparing
// the common length explicitly says the same thing in a way it can follow.
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    const std::size_t common = std::min(a.size(), b.size());
    const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    return order != 0 ? order < 0 : a.size() < b.size();
  }
};

// Random sorted keys shaped like real ones: a few shared leading bytes,
// zero runs at the end, and for non-unique indexes a 4-byte suffix.
class KeyMaker {
 public:
  explicit KeyMaker(std::uint32_t seed) : rng_(seed) {}

  std::vector<Bytes> SortedKeys(const IndexPageParams& p, std::size_t count) {
    const std::uint32_t body = p.Unique ? p.KeySize : p.KeySize - 4u;
    std::vector<Bytes> keys;
    for (std::size_t i = 0; i < count; ++i) {
      Bytes key(p.KeySize, 0);
      const std::uint32_t used = Pick(0, body);  // bytes before the zero run
      for (std::uint32_t b = 0; b < used; ++b) key[b] = Byte();
      if (!p.Unique) {
        for (std::uint32_t b = body; b < p.KeySize; ++b)
          key[b] = rng_() % 2 ? 0 : static_cast<std::uint8_t>(rng_());
      }
      keys.push_back(std::move(key));
    }
    std::sort(keys.begin(), keys.end(), KeyLess{});
    if (p.Unique) keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }

  std::uint32_t Pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
  }
  std::mt19937& rng() { return rng_; }

 private:
  // Mostly 0, 1 and 2, so that neighbours share leading bytes.
  std::uint8_t Byte() {
    const std::uint32_t r = rng_();
    return static_cast<std::uint8_t>((r & 3) == 0 ? r >> 24 : (r >> 8) % 3);
  }

 public:
 private:
  std::mt19937 rng_;
};

// The most leading keys of `keys` that fit a page of this layout. An
// entry's packed size depends only on the entries before it, so the sizes of
// one count over all keys add up prefix by prefix.
std::size_t FillCount(const IndexPageParams& p, std::uint8_t type, const std::vector<Bytes>& keys) {
  if (type < kPageLeaf || p.Compression == kPackNone) {
    return std::min<std::size_t>(keys.size(), PageCapacity(p, type));
  }
  Bytes entries = MakeEntries(p, keys);
  ComputePackedSize(p, type, entries);
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint8_t* e = entries.data() + i * p.EntrySize();
    total += PackedEntrySize(p, EntryLead(e, p.KeySize), EntryTrail(e, p.KeySize));
    if (total > p.Payload()) return i;
  }
  return keys.size();
}

// ---------------------------------------------------------------------------

TEST(IndexPageHeader, GoldenBytes) {
  IndexPageHeader h{kPageRootLeaf, 0x0102, 0x11121314, 0x21222324, 0x3132};
  Bytes b(kIndexPageHeaderSize);
  h.Encode(b.data());
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(le::Load16(&b[1]), 0x0102);
  EXPECT_EQ(le::LoadI32(&b[3]), 0x11121314);
  EXPECT_EQ(le::LoadI32(&b[7]), 0x21222324);
  EXPECT_EQ(le::Load16(&b[11]), 0x3132);
  IndexPageHeader read;
  read.Decode(b.data());
  EXPECT_EQ(read, h);
}

TEST(IndexPageCodec, HelperLimits) {
  const IndexPageParams p = Params(4096, 300, true, kPackFull);
  const Bytes a(300, 7);
  EXPECT_EQ(CommonPrefix(a.data(), a.data(), 300), 254);
  const Bytes zeros(300, 0);
  EXPECT_EQ(TrailingZeros(p, zeros.data(), 0), 254);
  EXPECT_EQ(TrailingZeros(p, zeros.data(), 100), 200);

  // Non-unique: the run is counted in front of the suffix; none when fewer
  // than 5 bytes follow the lead.
  const IndexPageParams n = Params(4096, 12, false, kPackFull);
  const Bytes key = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(TrailingZeros(n, key.data(), 0), 6);
  EXPECT_EQ(TrailingZeros(n, key.data(), 7), 1);
  EXPECT_EQ(TrailingZeros(n, key.data(), 8), 0);

  EXPECT_EQ(PageCapacity(Params(1024, 20, true, 0), kPageInner), 1011u / 28);
  EXPECT_EQ(PageCapacity(Params(1024, 20, true, 0, true), kPageInner), 1011u / 24);
  EXPECT_EQ(PageCapacity(Params(1024, 20, true, 3), kPageLeaf), 1011u / 24);
}

TEST(IndexPageCodec, ValidateParams) {
  EXPECT_EQ(ValidatePageParams(Params(4096, 5, true, 0)), KORVEL_NONE);
  EXPECT_EQ(ValidatePageParams(Params(1024, 337, true, 1)), KORVEL_NONE);
  EXPECT_EQ(ValidatePageParams(Params(1024, 341, false, 2)), KORVEL_NONE);
  EXPECT_EQ(ValidatePageParams(Params(1024, 338, true, 1)), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(ValidatePageParams(Params(16384, 4107, true, 1)), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(ValidatePageParams(Params(4096, 0, true, 0)), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(ValidatePageParams(Params(4096, 4, false, 0)), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(ValidatePageParams(Params(4096, 20, true, 4)), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(ValidatePageParams(Params(1023, 20, true, 0)), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(ValidatePageParams(Params(16385, 20, true, 0)), KORVEL_INDEXCORRUPT);

  IndexDescriptor d;
  d.KeySize = 21;
  d.Unique = false;
  d.NoKeyCounts = true;
  d.Compression = 2;
  const IndexPageParams p = PageParamsFor(d, 8192);
  EXPECT_EQ(p.PageSize, 8192u);
  EXPECT_EQ(p.KeySize, 21);
  EXPECT_FALSE(p.Unique);
  EXPECT_TRUE(p.NoKeyCounts);
  EXPECT_EQ(p.Compression, 2);
  EXPECT_EQ(p.Payload(), 8192u - 13);
}

// Key size 20, mode 1: two entries sharing 12 leading bytes pack to 25 + 13.
TEST(IndexPageCodec, ModeOneExample) {
  const IndexPageParams p = Params(1024, 20, true, kPackLeading);
  Bytes k1(20), k2(20);
  for (int i = 0; i < 20; ++i) k1[i] = static_cast<std::uint8_t>('A' + i);
  k2 = k1;
  for (int i = 12; i < 20; ++i) k2[i] = static_cast<std::uint8_t>('a' + i);
  Bytes entries = MakeEntries(p, {k1, k2}, 70);
  EXPECT_EQ(ComputePackedSize(p, kPageLeaf, entries), 38u);
  EXPECT_EQ(EntryLead(entries.data() + p.EntrySize(), 20), 12);

  Bytes image(1024);
  ASSERT_EQ(PackPage(p, LeafHeader(2), entries, image), KORVEL_NONE);
  EXPECT_EQ(le::Load16(&image[11]), 38);
  const std::uint8_t* area = &image[13];
  EXPECT_EQ(area[0], 0);
  EXPECT_EQ(std::memcmp(area + 1, k1.data(), 20), 0);
  EXPECT_EQ(le::LoadI32(area + 21), 70);
  EXPECT_EQ(area[25], 12);
  EXPECT_EQ(std::memcmp(area + 26, k2.data() + 12, 8), 0);
  EXPECT_EQ(le::LoadI32(area + 34), 71);
  for (std::size_t i = 13 + 38; i < image.size(); ++i) ASSERT_EQ(image[i], 0) << i;

  IndexPageHeader header;
  Bytes read;
  ASSERT_EQ(UnpackPage(p, image, header, read), KORVEL_NONE);
  EXPECT_EQ(read, entries);
  EXPECT_EQ(header.PackedSize, 38);
  EXPECT_EQ(header.PriorPage, 4);
  EXPECT_EQ(header.NextPage, 9);
}

// Mode 2, non-unique: a zero suffix is kept; only zeros in front of it go.
TEST(IndexPageCodec, ModeTwoKeepsTheSuffix) {
  const IndexPageParams p = Params(1024, 12, false, kPackTrailing);
  const Bytes key = {'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes entries = MakeEntries(p, {key}, 5);
  EXPECT_EQ(ComputePackedSize(p, kPageLeaf, entries), 12u - 6 + 5);
  EXPECT_EQ(EntryTrail(entries.data(), 12), 6);

  Bytes image(1024);
  ASSERT_EQ(PackPage(p, LeafHeader(1), entries, image), KORVEL_NONE);
  const Bytes expected = {6, 'A', 'B', 0, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(Bytes(image.begin() + 13, image.begin() + 24), expected);

  // With a non-zero suffix the same run is dropped and the suffix stays.
  const Bytes suffixed = {'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  Bytes e2 = MakeEntries(p, {suffixed}, 5);
  EXPECT_EQ(ComputePackedSize(p, kPageLeaf, e2), 11u);
  ASSERT_EQ(PackPage(p, LeafHeader(1), e2, image), KORVEL_NONE);
  IndexPageHeader header;
  Bytes read;
  ASSERT_EQ(UnpackPage(p, image, header, read), KORVEL_NONE);
  EXPECT_EQ(KeyOf(p, read, 0), suffixed);
}

// Mode 3: with fewer than 5 bytes after the lead the rest is stored as it
// is, without treating a suffix.
TEST(IndexPageCodec, ModeThreeShortTail) {
  const IndexPageParams p = Params(1024, 12, false, kPackFull);
  const Bytes k1 = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 1};
  const Bytes k2 = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 2};
  Bytes entries = MakeEntries(p, {k1, k2}, 1);
  // First: L 0, T 3 (the zeros 5..7 in front of the suffix): 12 - 3 + 6 = 15.
  // Second: L 11 leaves fewer than 5 bytes, so T 0: 12 - 11 + 6 = 7.
  EXPECT_EQ(ComputePackedSize(p, kPageLeaf, entries), 22u);
  EXPECT_EQ(EntryTrail(entries.data(), 12), 3);
  const std::uint8_t* second = entries.data() + p.EntrySize();
  EXPECT_EQ(EntryLead(second, 12), 11);
  EXPECT_EQ(EntryTrail(second, 12), 0);

  Bytes image(1024);
  ASSERT_EQ(PackPage(p, LeafHeader(2), entries, image), KORVEL_NONE);
  const Bytes secondPacked = {11, 0, 2, 2, 0, 0, 0};
  EXPECT_EQ(Bytes(image.begin() + 13 + 15, image.begin() + 13 + 22), secondPacked);
  IndexPageHeader header;
  Bytes read;
  ASSERT_EQ(UnpackPage(p, image, header, read), KORVEL_NONE);
  EXPECT_EQ(read, entries);

  // A unique key of 3 bytes after its lead still drops its zeros.
  const IndexPageParams u = Params(1024, 12, true, kPackFull);
  const Bytes u1 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 0, 0};
  const Bytes u2 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 0, 0};
  Bytes ue = MakeEntries(u, {u1, u2});
  ComputePackedSize(u, kPageLeaf, ue);
  EXPECT_EQ(EntryLead(ue.data() + u.EntrySize(), 12), 9);
  EXPECT_EQ(EntryTrail(ue.data() + u.EntrySize(), 12), 2);
}

TEST(IndexPageCodec, CompressedLeafIsBoundedByPackedSizeNotCount) {
  // All-zero unique keys of 40 bytes shrink to 6 bytes each in mode 3.
  const IndexPageParams p = Params(1024, 40, true, kPackFull);
  const std::uint32_t capacity = PageCapacity(p, kPageLeaf);  // 1011 / 44 = 22
  std::vector<Bytes> keys(100, Bytes(40, 0));
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i][0] = static_cast<std::uint8_t>(i);
  Bytes entries = MakeEntries(p, keys);
  const std::uint32_t packed = ComputePackedSize(p, kPageLeaf, entries);
  ASSERT_LE(packed, p.Payload());
  ASSERT_GT(keys.size(), capacity);
  Bytes image(1024);
  ASSERT_EQ(PackPage(p, LeafHeader(keys.size()), entries, image), KORVEL_NONE);
  IndexPageHeader header;
  Bytes read;
  ASSERT_EQ(UnpackPage(p, image, header, read), KORVEL_NONE);
  EXPECT_EQ(read, entries);

  // The same count uncompressed does not fit.
  const IndexPageParams flat = Params(1024, 40, true, kPackNone);
  Bytes flatEntries = MakeEntries(flat, keys);
  EXPECT_EQ(PackPage(flat, LeafHeader(keys.size()), flatEntries, image), KORVEL_INDEXCORRUPT);
  // Nor do packed entries beyond the payload.
  std::vector<Bytes> big(30, Bytes(40, 0));
  for (std::size_t i = 0; i < big.size(); ++i)
    std::fill(big[i].begin(), big[i].end(), static_cast<std::uint8_t>(i + 1));
  Bytes bigEntries = MakeEntries(p, big);
  ASSERT_GT(ComputePackedSize(p, kPageLeaf, bigEntries), p.Payload());
  EXPECT_EQ(PackPage(p, LeafHeader(big.size()), bigEntries, image), KORVEL_INDEXCORRUPT);
}

// Every layout on random sorted keys, unique and not, filled to the brim.
TEST(IndexPageCodec, RoundTripEveryLayout) {
  KeyMaker maker(12345);
  int checked = 0;
  for (std::uint32_t pageSize : {1024u, 16384u}) {
    for (std::uint16_t keySize :
         {std::uint16_t{9}, std::uint16_t{21}, std::uint16_t{68}, std::uint16_t{300}}) {
      for (bool unique : {true, false}) {
        const IndexPageParams shape = Params(pageSize, keySize, unique, 0);
        // Enough keys to overfill any layout of the page.
        const std::vector<Bytes> keys = maker.SortedKeys(
            shape, std::min<std::size_t>(3000, 8 * shape.Payload() / keySize + 50));
        for (std::uint8_t mode = 0; mode <= 3; ++mode) {
          for (std::uint8_t type : {kPageRootInner, kPageInner, kPageLeaf, kPageRootLeaf}) {
            for (bool noCounts : {false, true}) {
              if (noCounts && type >= kPageLeaf) continue;
              const IndexPageParams q = Params(pageSize, keySize, unique, mode, noCounts);
              ASSERT_EQ(ValidatePageParams(q), KORVEL_NONE);
              const std::size_t count = FillCount(q, type, keys);
              ASSERT_GT(count, 2u);
              ASSERT_LT(count, keys.size());  // a full page
              Bytes entries = MakeEntries(
                  q, {keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count)}, 3);
              if (type < kPageLeaf && !noCounts) {
                for (std::size_t i = 0; i < count; ++i) {
                  SetEntryRecordCount(entries.data() + i * q.EntrySize(), keySize,
                                      static_cast<std::int32_t>(i * 7));
                }
              }
              const std::uint32_t packed = ComputePackedSize(q, type, entries);
              IndexPageHeader h = LeafHeader(count, type);
              Bytes image(pageSize, 0xCD);
              ASSERT_EQ(PackPage(q, h, entries, image), KORVEL_NONE)
                  << pageSize << "/" << keySize << "/" << unique << "/" << int(mode) << "/"
                  << int(type);
              EXPECT_EQ(le::Load16(&image[11]), packed);
              IndexPageHeader read;
              Bytes readEntries;
              ASSERT_EQ(UnpackPage(q, image, read, readEntries), KORVEL_NONE);
              h.PackedSize = static_cast<std::uint16_t>(packed);
              EXPECT_EQ(read, h);
              ASSERT_EQ(readEntries, entries) << pageSize << "/" << keySize << "/" << unique << "/"
                                              << int(mode) << "/" << int(type);
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 2 * 4 * 2 * 4 * 6);
}

TEST(IndexPageCodec, EmptyAndParameterPages) {
  const IndexPageParams p = Params(1024, 20, true, kPackFull);
  Bytes image(1024, 0xCD);
  ASSERT_EQ(PackPage(p, LeafHeader(0, kPageRootLeaf), {}, image), KORVEL_NONE);
  for (std::size_t i = 13; i < image.size(); ++i) ASSERT_EQ(image[i], 0);
  IndexPageHeader header;
  Bytes entries{1, 2, 3};
  ASSERT_EQ(UnpackPage(p, image, header, entries), KORVEL_NONE);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(header.PageType, kPageRootLeaf);

  // Type 4 carries its payload as it is, whatever the slot's parameters.
  const IndexPageParams none = Params(1024, 0, false, 0);
  Bytes payload(1011);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  IndexPageHeader params{kPageParams, 0, 0, 17, 0};
  ASSERT_EQ(PackPage(none, params, payload, image), KORVEL_NONE);
  Bytes read;
  ASSERT_EQ(UnpackPage(none, image, header, read), KORVEL_NONE);
  EXPECT_EQ(read, payload);
  EXPECT_EQ(header, params);
  Bytes tooLong(1012);
  EXPECT_EQ(PackPage(none, params, tooLong, image), KORVEL_INDEXCORRUPT);
}

// The packed size kept entry by entry equals a full recount after every
// insertion and removal; lead and trail counts too.
TEST(IndexPageCodec, UpdatePackedSizeFollowsAFullRecount) {
  KeyMaker maker(777);
  for (bool unique : {true, false}) {
    for (std::uint8_t mode = 1; mode <= 3; ++mode) {
      const IndexPageParams p = Params(4096, 24, unique, mode);
      const std::size_t size = p.EntrySize();
      std::vector<Bytes> pool = maker.SortedKeys(p, 400);
      std::vector<Bytes> model;  // sorted keys in the page
      Bytes entries;
      std::uint32_t packed = 0;
      for (int step = 0; step < 600; ++step) {
        const bool insert = model.size() < 3 || (model.size() < 120 && maker.Pick(0, 2) != 0);
        if (insert) {
          const Bytes& key = pool[maker.Pick(0, static_cast<std::uint32_t>(pool.size() - 1))];
          const auto at = std::upper_bound(model.begin(), model.end(), key, KeyLess{});
          const std::size_t pos = static_cast<std::size_t>(at - model.begin());
          const Bytes untouched = entries;
          const std::uint32_t forecast = PackedSizeWithInsert(
              p, kPageLeaf, entries, static_cast<std::uint32_t>(pos + 1), key.data(), packed);
          ASSERT_EQ(entries, untouched);
          model.insert(at, key);
          Bytes entry(size, 0);
          std::memcpy(entry.data(), key.data(), p.KeySize);
          SetEntryLink(entry.data(), p.KeySize, step + 1);
          entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(pos * size), entry.begin(),
                         entry.end());
          packed = UpdatePackedSize(p, kPageLeaf, entries, static_cast<std::uint32_t>(pos + 1),
                                    true, packed);
          // The forecast made before the insertion is the size after it.
          ASSERT_EQ(forecast, packed) << "mode " << int(mode) << " step " << step;
        } else {
          const std::size_t pos = maker.Pick(0, static_cast<std::uint32_t>(model.size() - 1));
          packed = UpdatePackedSize(p, kPageLeaf, entries, static_cast<std::uint32_t>(pos + 1),
                                    false, packed);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
          entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(pos * size),
                        entries.begin() + static_cast<std::ptrdiff_t>((pos + 1) * size));
        }
        Bytes recount = entries;
        ASSERT_EQ(packed, ComputePackedSize(p, kPageLeaf, recount))
            << "mode " << int(mode) << " unique " << unique << " step " << step;
        ASSERT_EQ(recount, entries) << "mode " << int(mode) << " step " << step;
      }
      // And the page it describes packs to exactly that size.
      Bytes image(4096);
      ASSERT_EQ(PackPage(p, LeafHeader(model.size()), entries, image), KORVEL_NONE);
      EXPECT_EQ(le::Load16(&image[11]), packed);
    }
  }
  // Nothing to keep on inner pages and in mode 0.
  const IndexPageParams p0 = Params(4096, 24, true, kPackNone);
  Bytes e = MakeEntries(p0, {Bytes(24, 1), Bytes(24, 2)});
  EXPECT_EQ(UpdatePackedSize(p0, kPageLeaf, e, 1, true, 0), 0u);
  EXPECT_EQ(UpdatePackedSize(Params(4096, 24, true, kPackFull), kPageInner, e, 1, true, 0), 0u);
  EXPECT_EQ(ComputePackedSize(Params(4096, 24, true, kPackFull), kPageInner, e), 0u);
  EXPECT_EQ(PackedSizeWithInsert(p0, kPageLeaf, e, 1, e.data(), 0), 0u);
  EXPECT_EQ(PackedSizeWithInsert(Params(4096, 24, true, kPackFull), kPageInner, e, 1, e.data(), 0),
            0u);
  // A place outside 1..count + 1 leaves the size as it is.
  const IndexPageParams p3 = Params(4096, 24, true, kPackFull);
  Bytes three = MakeEntries(p3, {Bytes(24, 1), Bytes(24, 2)});
  const std::uint32_t size = ComputePackedSize(p3, kPageLeaf, three);
  const Bytes key(24, 3);
  EXPECT_EQ(PackedSizeWithInsert(p3, kPageLeaf, three, 0, key.data(), size), size);
  EXPECT_EQ(PackedSizeWithInsert(p3, kPageLeaf, three, 4, key.data(), size), size);
  EXPECT_GT(PackedSizeWithInsert(p3, kPageLeaf, three, 3, key.data(), size), size);
}

// Counts that do not hold for their keys would silently lose key bytes on
// the way to disk: PackPage refuses them.
TEST(IndexPageCodec, PackRefusesCountsThatDoNotHold) {
  const IndexPageParams p = Params(1024, 12, true, kPackFull);
  const Bytes k1 = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  const Bytes k2 = {1, 2, 3, 9, 9, 9, 9, 9, 9, 0, 0, 0};
  Bytes entries = MakeEntries(p, {k1, k2});
  ComputePackedSize(p, kPageLeaf, entries);
  Bytes image(1024);
  ASSERT_EQ(PackPage(p, LeafHeader(2), entries, image), KORVEL_NONE);

  std::uint8_t* second = entries.data() + p.EntrySize();
  Bytes bad = entries;
  SetEntryLead(bad.data() + p.EntrySize(), 12, 5);  // only 3 bytes are shared
  EXPECT_EQ(PackPage(p, LeafHeader(2), bad, image), KORVEL_INDEXCORRUPT);
  bad = entries;
  SetEntryTrail(bad.data() + p.EntrySize(), 12, 4);  // byte 8 is 9
  EXPECT_EQ(PackPage(p, LeafHeader(2), bad, image), KORVEL_INDEXCORRUPT);
  bad = entries;
  SetEntryLead(bad.data() + p.EntrySize(), 12, 255);
  EXPECT_EQ(PackPage(p, LeafHeader(2), bad, image), KORVEL_INDEXCORRUPT);
  (void)second;

  // The entry area must match the header's count, and the image the page.
  EXPECT_EQ(PackPage(p, LeafHeader(3), entries, image), KORVEL_INDEXCORRUPT);
  Bytes small(512);
  EXPECT_EQ(PackPage(p, LeafHeader(2), entries, small), KORVEL_INDEXCORRUPT);
  IndexPageHeader unknown = LeafHeader(2);
  unknown.PageType = 5;
  EXPECT_EQ(PackPage(p, unknown, entries, image), KORVEL_INDEXCORRUPT);

  // A stale lead on the first entry is not a fault: the first shares nothing.
  bad = entries;
  SetEntryLead(bad.data(), 12, 7);
  ASSERT_EQ(PackPage(p, LeafHeader(2), bad, image), KORVEL_NONE);
  IndexPageHeader header;
  Bytes read;
  ASSERT_EQ(UnpackPage(p, image, header, read), KORVEL_NONE);
  EXPECT_EQ(read, entries);
}

// Targeted corruptions of a good page, each rejected.
TEST(IndexPageCodec, UnpackRejectsBadCountsAndLengths) {
  const IndexPageParams p = Params(1024, 12, false, kPackFull);
  KeyMaker maker(99);
  const std::vector<Bytes> keys = maker.SortedKeys(p, 20);
  Bytes entries = MakeEntries(p, keys);
  const std::uint32_t packed = ComputePackedSize(p, kPageLeaf, entries);
  Bytes good(1024);
  ASSERT_EQ(PackPage(p, LeafHeader(keys.size()), entries, good), KORVEL_NONE);

  struct Fault {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  const std::uint16_t count = static_cast<std::uint16_t>(keys.size());
  const Fault faults[] = {
      {"page type 5", 0, 5},
      {"page type 255", 0, 255},
      {"one entry more", 1, static_cast<std::uint8_t>(count + 1)},
      {"one entry less", 1, static_cast<std::uint8_t>(count - 1)},
      {"entry count high byte", 2, 0x7F},
      {"packed size one more", 11, static_cast<std::uint8_t>(packed + 1)},
      {"packed size one less", 11, static_cast<std::uint8_t>(packed - 1)},
      {"packed size beyond the payload", 12, 0x04},
      {"trail beyond the key", 14, 200},
      {"trail 255", 14, 255},
      {"trail into the suffix", 14, 9},
  };
  for (const Fault& f : faults) {
    Bytes image = good;
    image[f.offset] = f.value;
    IndexPageHeader header;
    Bytes read{9};
    EXPECT_EQ(UnpackPage(p, image, header, read), KORVEL_INDEXCORRUPT) << f.name;
    EXPECT_TRUE(read.empty()) << f.name;
  }

  // A second entry whose lead exceeds the key.
  {
    Bytes image = good;
    const std::uint32_t first = 2 + 12 - good[14] + 4;  // L, T, key bytes, link
    image[13 + first] = 13;
    IndexPageHeader header;
    Bytes read;
    EXPECT_EQ(UnpackPage(p, image, header, read), KORVEL_INDEXCORRUPT);
  }

  // Uncompressed and inner pages: counts beyond the capacity.
  for (std::uint8_t type : {kPageInner, kPageLeaf}) {
    const IndexPageParams flat = Params(1024, 12, false, kPackNone);
    const std::uint32_t capacity = PageCapacity(flat, type);
    Bytes image(1024, 0);
    IndexPageHeader h = LeafHeader(capacity, type);
    h.Encode(image.data());
    IndexPageHeader header;
    Bytes read;
    EXPECT_EQ(UnpackPage(flat, image, header, read), KORVEL_NONE) << int(type);
    h.EntryCount = static_cast<std::uint16_t>(capacity + 1);
    h.Encode(image.data());
    EXPECT_EQ(UnpackPage(flat, image, header, read), KORVEL_INDEXCORRUPT) << int(type);
    h.EntryCount = 0xFFFF;
    h.Encode(image.data());
    EXPECT_EQ(UnpackPage(flat, image, header, read), KORVEL_INDEXCORRUPT) << int(type);
  }

  // Parameters that cannot describe a page, and an image of the wrong size.
  IndexPageHeader header;
  Bytes read;
  EXPECT_EQ(UnpackPage(Params(1024, 400, true, 3), good, header, read), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(UnpackPage(Params(1024, 0, true, 3), good, header, read), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(UnpackPage(Params(512, 12, false, 3), Bytes(512), header, read), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(UnpackPage(p, Bytes(1023), header, read), KORVEL_INDEXCORRUPT);
}

// A 16 KB page of the largest key claims as many entries as the old bound
// (count bytes and link per entry) let through: it must be refused before
// its entry area (13.5 MB) is allocated. Pages really that full still read.
TEST(IndexPageCodec, EntryCountIsBoundedByTheSmallestPackedEntry) {
  for (std::uint8_t mode = kPackLeading; mode <= kPackFull; ++mode) {
    SCOPED_TRACE(int(mode));
    const IndexPageParams p = Params(16384, 4110, false, mode);
    ASSERT_EQ(ValidatePageParams(p), KORVEL_NONE);
    // Keys of zeros, told apart by their suffix: the most a page can pack.
    std::vector<Bytes> keys;
    for (std::uint8_t i = 1; i <= 16; ++i) {
      Bytes key(p.KeySize, 0);
      key[p.KeySize - 1] = i;
      keys.push_back(key);
    }
    const std::size_t most = FillCount(p, kPageLeaf, keys);
    ASSERT_GT(most, 1u);
    EXPECT_EQ(MaxPageEntries(p), most);
    keys.resize(most);
    Bytes entries = MakeEntries(p, keys);
    ComputePackedSize(p, kPageLeaf, entries);
    Bytes full(16384);
    ASSERT_EQ(PackPage(p, LeafHeader(most), entries, full), KORVEL_NONE);
    IndexPageHeader header;
    Bytes read;
    ASSERT_EQ(UnpackPage(p, full, header, read), KORVEL_NONE);
    EXPECT_EQ(read, entries);
    std::size_t bytes = 0;
    EXPECT_EQ(PageEntryBytes(p, header, bytes), KORVEL_NONE);
    EXPECT_EQ(bytes, most * p.EntrySize());

    const std::uint32_t countBytes = mode == kPackFull ? 2 : 1;
    for (const std::uint32_t count :
         {static_cast<std::uint32_t>(most + 1), p.Payload() / (countBytes + 4), 0xFFFFu}) {
      Bytes image = full;
      IndexPageHeader claimed = header;
      claimed.EntryCount = static_cast<std::uint16_t>(count);
      claimed.PackedSize = static_cast<std::uint16_t>(p.Payload());
      claimed.Encode(image.data());
      EXPECT_EQ(PageEntryBytes(p, claimed, bytes), KORVEL_INDEXCORRUPT) << count;
      Bytes rejected;
      EXPECT_EQ(UnpackPage(p, image, header, rejected), KORVEL_INDEXCORRUPT) << count;
      EXPECT_EQ(rejected.capacity(), 0u) << count;
      // The page straight into a caller's area: nothing written for a
      // count that cannot be, whatever area is offered.
      Bytes area(p.EntrySize(), 0xEE);
      EXPECT_EQ(UnpackPageInto(p, image, header, area), KORVEL_INDEXCORRUPT) << count;
      EXPECT_EQ(area, Bytes(p.EntrySize(), 0xEE)) << count;
    }
  }
  // Small keys keep the bound of count bytes and link.
  const IndexPageParams small = Params(1024, 5, true, kPackLeading);
  EXPECT_EQ(MaxPageEntries(small), 1 + (small.Payload() - 10) / 5);
}

// Each invariant of a page in memory, broken on its own, is named.
TEST(IndexPageCodec, KeysFallingInByteOrderAreAPage) {
  // A descending index, or strings under a locale, store keys whose bytes
  // fall from entry to entry: the page rules accept them, packed or not.
  for (std::uint8_t mode : {kPackNone, kPackFull}) {
    const IndexPageParams p = Params(1024, 12, false, mode);
    KeyMaker maker(9);
    std::vector<Bytes> keys = maker.SortedKeys(p, 12);
    std::reverse(keys.begin(), keys.end());
    Bytes entries = MakeEntries(p, keys);
    const std::uint32_t packed = ComputePackedSize(p, kPageLeaf, entries);
    EXPECT_EQ(CheckPageInvariants(p, LeafHeader(keys.size()), entries, packed), 0u) << int{mode};
  }
}

TEST(IndexPageCodec, CheckPageInvariantsNamesTheBrokenOne) {
  const IndexPageParams p = Params(1024, 12, false, kPackFull);
  KeyMaker maker(5);
  const std::vector<Bytes> keys = maker.SortedKeys(p, 12);
  const std::size_t size = p.EntrySize();
  Bytes good = MakeEntries(p, keys);
  const std::uint32_t packed = ComputePackedSize(p, kPageLeaf, good);
  const IndexPageHeader leaf = LeafHeader(keys.size());
  ASSERT_EQ(CheckPageInvariants(p, leaf, good, packed), 0u);

  struct Case {
    const char* what;
    std::function<void(Bytes&, IndexPageHeader&, std::uint32_t&)> change;
    std::uint32_t broken;
  };
  const std::size_t last = (keys.size() - 1) * size;
  const Case cases[] = {
      {"an entry area one byte short", [](Bytes& e, IndexPageHeader&, std::uint32_t&) { e.pop_back(); }, 1},
      {"one entry more counted", [](Bytes&, IndexPageHeader& h, std::uint32_t&) { ++h.EntryCount; }, 1},
      // Byte order is no page rule (a descending index stores its keys
      // falling), but the swapped entries' leads no longer hold.
      {"two keys swapped",
       [&](Bytes& e, IndexPageHeader&, std::uint32_t&) {
         std::swap_ranges(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(size),
                          e.begin() + static_cast<std::ptrdiff_t>(last));
       },
       3},
      {"a lead on the first entry",
       [&](Bytes& e, IndexPageHeader&, std::uint32_t&) { SetEntryLead(e.data(), p.KeySize, 1); }, 3},
      {"a lead longer than the shared bytes",
       [&](Bytes& e, IndexPageHeader&, std::uint32_t&) {
         std::uint8_t* second = e.data() + size;
         SetEntryLead(second, p.KeySize, CommonPrefix(e.data(), second, p.KeySize) + 1);
       },
       3},
      {"a trail over a byte that is not zero",
       [&](Bytes& e, IndexPageHeader&, std::uint32_t&) {
         std::uint8_t* entry = e.data() + last;
         SetEntryTrail(entry, p.KeySize, static_cast<std::uint8_t>(EntryTrail(entry, p.KeySize) + 1));
       },
       3},
      {"a packed size one more", [](Bytes&, IndexPageHeader&, std::uint32_t& n) { ++n; }, 4},
      {"a record count on a leaf",
       [&](Bytes& e, IndexPageHeader&, std::uint32_t&) { SetEntryRecordCount(e.data(), p.KeySize, 1); }, 5},
  };
  for (const Case& c : cases) {
    Bytes entries = good;
    IndexPageHeader header = leaf;
    std::uint32_t n = packed;
    c.change(entries, header, n);
    EXPECT_EQ(CheckPageInvariants(p, header, entries, n), c.broken) << c.what;
  }

  // Inner pages: no counts packed, record counts not negative.
  const IndexPageParams flat = Params(1024, 12, false, kPackNone);
  Bytes inner = MakeEntries(flat, keys);
  const IndexPageHeader innerHeader = LeafHeader(keys.size(), kPageInner);
  EXPECT_EQ(CheckPageInvariants(flat, innerHeader, inner, 0), 0u);
  SetEntryRecordCount(inner.data(), flat.KeySize, -1);
  EXPECT_EQ(CheckPageInvariants(flat, innerHeader, inner, 0), 5u);
  SetEntryRecordCount(inner.data(), flat.KeySize, 7);
  SetEntryTrail(inner.data(), flat.KeySize, 1);
  EXPECT_EQ(CheckPageInvariants(flat, innerHeader, inner, 0), 3u);
  SetEntryTrail(inner.data(), flat.KeySize, 0);
  EXPECT_EQ(CheckPageInvariants(flat, innerHeader, inner, 1), 4u);
  // A parameter page has none.
  EXPECT_EQ(CheckPageInvariants(flat, LeafHeader(3, kPageParams), Bytes(5), 9), 0u);
}

// Random damage to packed pages: UnpackPage either rejects the page or gives
// whole entries whose counts hold, which pack again to an image that reads
// back the same. Under AddressSanitizer this also proves no access outside
// the image or the entries.
TEST(IndexPageCodec, RandomCorruptionIsRejectedOrBounded) {
  KeyMaker maker(4242);
  std::mt19937& rng = maker.rng();
  int accepted = 0;
  int rejected = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::uint32_t pageSize = round % 2 ? 1024u : 2048u;
    const std::uint16_t keySize = static_cast<std::uint16_t>(maker.Pick(9, 40));
    const bool unique = maker.Pick(0, 1) != 0;
    const std::uint8_t mode = static_cast<std::uint8_t>(maker.Pick(0, 3));
    const std::uint8_t type = static_cast<std::uint8_t>(maker.Pick(0, 3));
    const IndexPageParams p = Params(pageSize, keySize, unique, mode, maker.Pick(0, 1) != 0);
    const std::vector<Bytes> keys = maker.SortedKeys(p, 300);
    const std::size_t count = FillCount(p, type, keys);
    Bytes entries =
        MakeEntries(p, {keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count)});
    ComputePackedSize(p, type, entries);
    Bytes image(pageSize);
    ASSERT_EQ(PackPage(p, LeafHeader(count, type), entries, image), KORVEL_NONE);

    const int damage = static_cast<int>(maker.Pick(1, 8));
    for (int d = 0; d < damage; ++d) {
      // Mostly near the front, where the header and the counts are.
      const std::size_t at =
          maker.Pick(0, 3) == 0 ? maker.Pick(0, pageSize - 1) : maker.Pick(0, 80);
      image[at] = static_cast<std::uint8_t>(rng());
    }
    IndexPageHeader header;
    Bytes read;
    if (UnpackPage(p, image, header, read) != KORVEL_NONE) {
      EXPECT_TRUE(read.empty());
      ++rejected;
      continue;
    }
    ++accepted;
    if (header.PageType == kPageParams) {
      ASSERT_EQ(read.size(), p.Payload());
      continue;
    }
    ASSERT_EQ(read.size(), header.EntryCount * p.EntrySize());
    ASSERT_LE(header.PackedSize, p.Payload());
    Bytes again(pageSize);
    ASSERT_EQ(PackPage(p, header, read, again), KORVEL_NONE) << "round " << round;
    IndexPageHeader header2;
    Bytes read2;
    ASSERT_EQ(UnpackPage(p, again, header2, read2), KORVEL_NONE);
    EXPECT_EQ(read2, read);
    EXPECT_EQ(header2, header);
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
}

TEST(IndexPageCodec, RandomImagesNeverOverrun) {
  std::mt19937 rng(31337);
  for (int round = 0; round < 3000; ++round) {
    const std::uint8_t mode = static_cast<std::uint8_t>(round % 4);
    const IndexPageParams p =
        Params(1024, static_cast<std::uint16_t>(5 + round % 60), round % 3 == 0, mode);
    Bytes image(1024);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    image[0] = static_cast<std::uint8_t>(rng() % 6);
    IndexPageHeader header;
    Bytes read;
    if (UnpackPage(p, image, header, read) == KORVEL_NONE && header.PageType != kPageParams) {
      ASSERT_EQ(read.size(), header.EntryCount * p.EntrySize());
    }
  }
}

TEST(IndexPageCodec, ValidateLinks) {
  const IndexPageParams p = Params(1024, 9, true, kPackNone);
  Bytes entries = MakeEntries(p, {Bytes(9, 1), Bytes(9, 2), Bytes(9, 3)}, 5);  // links 5, 6, 7
  IndexPageHeader inner = LeafHeader(3, kPageInner);
  EXPECT_EQ(ValidatePageLinks(p, inner, entries, 10, 0), KORVEL_NONE);
  EXPECT_EQ(ValidatePageLinks(p, inner, entries, 6, 1000),
            KORVEL_INDEXCORRUPT);  // child 7 of 6 pages
  IndexPageHeader leaf = LeafHeader(3, kPageLeaf);
  EXPECT_EQ(ValidatePageLinks(p, leaf, entries, 10, 7), KORVEL_NONE);
  EXPECT_EQ(ValidatePageLinks(p, leaf, entries, 10, 6), KORVEL_INDEXCORRUPT);  // record 7 of 6
  SetEntryLink(entries.data(), 9, 0);
  EXPECT_EQ(ValidatePageLinks(p, leaf, entries, 10, 7), KORVEL_INDEXCORRUPT);
  SetEntryLink(entries.data(), 9, 5);
  SetEntryRecordCount(entries.data(), 9, -1);
  EXPECT_EQ(ValidatePageLinks(p, inner, entries, 10, 0), KORVEL_INDEXCORRUPT);
  SetEntryRecordCount(entries.data(), 9, 0);
  leaf.NextPage = 11;
  EXPECT_EQ(ValidatePageLinks(p, leaf, entries, 10, 7), KORVEL_INDEXCORRUPT);
  leaf.NextPage = 0;
  leaf.PriorPage = -1;
  EXPECT_EQ(ValidatePageLinks(p, leaf, entries, 10, 7), KORVEL_INDEXCORRUPT);
  IndexPageHeader params{kPageParams, 0, 0, 3, 0};
  EXPECT_EQ(ValidatePageLinks(p, params, Bytes(1011), 3, 0), KORVEL_NONE);
  params.NextPage = 4;
  EXPECT_EQ(ValidatePageLinks(p, params, Bytes(1011), 3, 0), KORVEL_INDEXCORRUPT);
}

// Keys sharing far more than 255 leading bytes, or ending in more than 255
// zeros: a count byte records at most 254, the rest of the key is stored.
TEST(IndexPageCodec, LongRunsPackAsTwoFiftyFour) {
  constexpr std::uint16_t kKey = 300;  // within a third of a 1 KB page
  struct Case {
    const char* name;
    std::uint8_t mode;
    std::uint8_t lead;   // of the second entry
    std::uint8_t trail;  // of the second entry
  };
  const Case cases[] = {
      {"leading", kPackLeading, 254, 0},
      {"trailing", kPackTrailing, 0, 254},
      {"both, long lead", kPackFull, 254, 0},
      {"both, long trail", kPackFull, 0, 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexPageParams p = Params(1024, kKey, true, c.mode);
    Bytes k1(kKey, 'A'), k2(kKey, 'A');
    if (c.lead != 0) {
      k2[kKey - 1] = 'B';  // 299 shared bytes
    } else {
      k1.assign(kKey, 0);  // 'A' then 299 zeros, after an all-zero key
      k2.assign(kKey, 0);
      k2[0] = 'A';
    }
    Bytes entries = MakeEntries(p, {k1, k2}, 40);
    const std::uint32_t packed = ComputePackedSize(p, kPageLeaf, entries);
    const std::uint8_t* second = entries.data() + p.EntrySize();
    EXPECT_EQ(EntryLead(second, kKey), c.lead);
    EXPECT_EQ(EntryTrail(second, kKey), c.trail);
    const std::uint32_t countBytes = c.mode == kPackFull ? 2 : 1;
    const std::uint32_t secondBytes = countBytes + kKey - c.lead - c.trail + 4;
    EXPECT_EQ(packed - PackedEntrySize(p, EntryLead(entries.data(), kKey),
                                       EntryTrail(entries.data(), kKey)),
              secondBytes);

    Bytes image(1024);
    ASSERT_EQ(PackPage(p, LeafHeader(2), entries, image), KORVEL_NONE);
    ASSERT_EQ(le::Load16(&image[11]), packed);
    const std::uint8_t* at = &image[13 + packed - secondBytes];
    if (c.mode != kPackTrailing) {
      EXPECT_EQ(*at++, c.lead);
    }
    if (c.mode != kPackLeading) {
      EXPECT_EQ(*at++, c.trail);
    }
    const std::uint32_t stored = kKey - c.lead - c.trail;
    EXPECT_EQ(std::memcmp(at, k2.data() + c.lead, stored), 0);
    EXPECT_EQ(le::LoadI32(at + stored), 41);

    IndexPageHeader header;
    Bytes read;
    ASSERT_EQ(UnpackPage(p, image, header, read), KORVEL_NONE);
    EXPECT_EQ(read, entries);
    EXPECT_EQ(KeyOf(p, read, 1), k2);
    EXPECT_EQ(CheckPageInvariants(p, header, read, packed), 0u);

    // The same entry claiming one byte more of run cannot be packed.
    Bytes over = entries;
    std::uint8_t* overSecond = over.data() + p.EntrySize();
    if (c.lead != 0) {
      SetEntryLead(overSecond, kKey, 255);
    } else {
      SetEntryTrail(overSecond, kKey, 255);
    }
    EXPECT_EQ(PackPage(p, LeafHeader(2), over, image), KORVEL_INDEXCORRUPT);
    EXPECT_NE(CheckPageInvariants(p, header, over, packed), 0u);
  }
}

// A crafted leaf whose second entry records a lead or trail of 255, with the
// entry lengths consistent with that count, is corrupt; 254 reads.
TEST(IndexPageCodec, UnpackRefusesARunOfTwoFiftyFive) {
  constexpr std::uint16_t kKey = 300;
  struct Case {
    std::uint8_t mode;
    std::uint8_t lead;
    std::uint8_t trail;
    ErrorCode expected;
  };
  const Case cases[] = {
      {kPackLeading, 254, 0, KORVEL_NONE},   {kPackLeading, 255, 0, KORVEL_INDEXCORRUPT},
      {kPackTrailing, 0, 254, KORVEL_NONE},  {kPackTrailing, 0, 255, KORVEL_INDEXCORRUPT},
      {kPackFull, 254, 0, KORVEL_NONE},      {kPackFull, 255, 0, KORVEL_INDEXCORRUPT},
      {kPackFull, 0, 254, KORVEL_NONE},      {kPackFull, 0, 255, KORVEL_INDEXCORRUPT},
      {kPackFull, 30, 255, KORVEL_INDEXCORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << int(c.mode) << " lead " << int(c.lead)
                                      << " trail " << int(c.trail));
    const IndexPageParams p = Params(1024, kKey, true, c.mode);
    Bytes image(1024, 0);
    Bytes area;
    auto putEntry = [&](std::uint8_t lead, std::uint8_t trail, std::int32_t link) {
      if (c.mode != kPackTrailing) area.push_back(lead);
      if (c.mode != kPackLeading) area.push_back(trail);
      area.insert(area.end(), kKey - lead - trail, 'A');
      Bytes linkBytes(4);
      le::StoreI32(linkBytes.data(), link);
      area.insert(area.end(), linkBytes.begin(), linkBytes.end());
    };
    putEntry(0, 0, 1);
    putEntry(c.lead, c.trail, 2);
    IndexPageHeader h = LeafHeader(2);
    h.PackedSize = static_cast<std::uint16_t>(area.size());
    h.Encode(image.data());
    std::memcpy(&image[13], area.data(), area.size());

    IndexPageHeader header;
    Bytes read;
    ASSERT_EQ(UnpackPage(p, image, header, read), c.expected);
    if (c.expected == KORVEL_NONE) {
      EXPECT_EQ(EntryLead(read.data() + p.EntrySize(), kKey), c.lead);
      EXPECT_EQ(EntryTrail(read.data() + p.EntrySize(), kKey), c.trail);
    }
  }
}

}  // namespace
}  // namespace korvel
