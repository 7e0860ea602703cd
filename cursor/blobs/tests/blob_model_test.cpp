// BLOB values against a plain byte-array model: random writes, truncates
// and reads through the cursor's buffers, posted and read back from the
// files, with every block of the file accounted for after each post.

#include <map>
#include <random>
#include <tuple>

#include "cursor/blobs/tests/blob_test_support.h"

namespace korvel {
namespace {

using testing::BlobFixture;

// Plays one random edit script per pair of block size and compression level on a writing cursor,
// while a map of byte vectors records what each field should hold. Edits stay in the writer's open
// buffers until a post step stores them. The record is then read back, CheckBlocks walks its
// chains, and a second cursor reads both values. The next step opens the fields again on the
// record just read, so later edits build on stored data.
class BlobModelTest : public BlobFixture,
                      public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  // Blocks of every live chain plus the free chain cover the file exactly
  // once; a chain has the blocks its stored size needs.
  void CheckBlocks(TDataCursor& cursor, const std::vector<std::uint8_t>& record) {
    const std::int32_t payload = cursor.GetBlobPayloadSize();
    // Chains are gathered in any order, free blocks first, and compared as one sorted list at the
    // end.
    std::vector<std::int32_t> seen = FreeChain(cursor);
    for (const std::int32_t field : {kMemo, kPic}) {
      const BlobReference reference = ReferenceIn(cursor, field, record.data());
      ASSERT_GE(reference.FirstBlock, 0) << "a handle reached the stored record";
      const std::vector<std::int32_t> chain = Chain(cursor, reference.FirstBlock);
      // First block 0 means an empty value: its chain is empty and there is no block to take a
      // size from.
      if (reference.FirstBlock != 0) {
        TBlock* first = nullptr;
        ASSERT_TRUE(cursor.FetchBlobBlock(reference.FirstBlock, 1, first));
        const std::int32_t stored = first->GetBlobSize();
        EXPECT_EQ(first->GetBlobID(), reference.BlobID);
        cursor.ReleaseBlobBlock(first);
        // Rounds up: with a payload of 100, a stored size of 250 needs (250 + 99) / 100 = 3
        // blocks.
        EXPECT_EQ(static_cast<std::int32_t>(chain.size()), (stored + payload - 1) / payload);
      }
      seen.insert(seen.end(), chain.begin(), chain.end());
    }
    // After sorting, a block on two chains shows up twice and a lost one leaves a gap, so either
    // differs from 1, 2, 3 and so on.
    std::sort(seen.begin(), seen.end());
    std::vector<std::int32_t> all(static_cast<std::size_t>(cursor.GetBlobBlockCount()));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int32_t>(i + 1);
    EXPECT_EQ(seen, all) << "a block is lost or on two chains";
  }
};

TEST_P(BlobModelTest, RandomEditsMatchAByteArray) {
  const auto [blockSize, compression] = GetParam();
  MakeTable(blockSize, static_cast<std::uint8_t>(compression));
  auto cursor = OpenClaim();
  auto reader = OpenClaim();
  const std::int32_t n = Append(*cursor, 1)[0];
  std::vector<std::uint8_t> record = ReadRecord(*cursor, n);
  std::map<std::int32_t, std::vector<std::uint8_t>> model{{kMemo, {}}, {kPic, {}}};

  // The seed depends only on the parameters, so a failing step can be run again.
  std::mt19937 rng(static_cast<std::uint32_t>(blockSize * 31 + compression));
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  bool open = false;
  for (int step = 0; step < 400; ++step) {
    const std::int32_t field = pick(0, 1) == 0 ? kMemo : kPic;
    std::vector<std::uint8_t>& value = model[field];
    if (!open) {
      for (const std::int32_t f : {kMemo, kPic})
        ASSERT_EQ(cursor->OpenBlob(f, record.data(), false, false, false, 2),
                  static_cast<std::int32_t>(model[f].size()));
      open = true;
    }
    const int op = pick(0, 9);
    const auto size = static_cast<int>(value.size());
    // Of ten draws, four write, two truncate, two read and two post.
    if (op <= 3) {
      // The offset may lie up to 50 past the end. With size 10, offset 30 and count 5 the value
      // grows to 35 and bytes 10 to 29 are zero; with count 0 the model still grows to 30.
      const int offset = pick(0, size + 50);
      const int count = pick(0, 3 * blockSize);
      const auto bytes = Bytes(static_cast<std::size_t>(count), static_cast<std::uint32_t>(step),
                               pick(0, 1) == 0);
      cursor->PutBlob(field, record.data(), false, count, bytes.data(), offset);
      if (offset + count > size) value.resize(static_cast<std::size_t>(offset + count), 0);
      std::copy(bytes.begin(), bytes.end(), value.begin() + offset);
    } else if (op <= 5) {
      const int newSize = pick(0, 1) == 0 ? pick(0, size) : pick(0, size + blockSize);
      cursor->TruncateBlob(field, record.data(), false, newSize);
      value.resize(static_cast<std::size_t>(newSize), 0);
    } else if (op <= 7) {
      const int offset = pick(0, size + 20);
      const int count = pick(0, 2 * blockSize);
      std::vector<std::uint8_t> got(static_cast<std::size_t>(count), 0xEE);
      const std::int32_t read = cursor->GetBlob(field, record.data(), false, count, got.data(),
                                                offset);
      // A read stops at the value's end: size 100, offset 90 and count 30 give 10. Past the end
      // the difference would be negative, hence the separate 0.
      const int expected = offset >= size ? 0 : std::min(count, size - offset);
      ASSERT_EQ(read, expected) << "step " << step;
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + read, value.begin() + offset));
    } else {
      EXPECT_EQ(cursor->GetBlobSize(field, record.data(), false),
                static_cast<std::int32_t>(value.size()));
      // The post comes before the buffers are freed, since it takes the edits from them.
      Post(*cursor, n, record.data());
      cursor->FreeAllBlobs(true);
      open = false;
      record = ReadRecord(*cursor, n);
      CheckBlocks(*cursor, record);
      // Another cursor reads what was posted.
      std::vector<std::uint8_t> copy = ReadRecord(*reader, n);
      for (const std::int32_t f : {kMemo, kPic}) {
        ASSERT_EQ(ReadValue(*reader, f, copy.data()), model[f]) << "step " << step;
        EXPECT_EQ(HasValue(*reader, f, copy.data()), model[f].empty() ? 0 : 1);
      }
    }
    cursor->CheckBlobInvariants();
    cursor->CheckInvariants();
    cursor->OpenTable().BlobFile().CheckInvariants();
  }
  // Only the reader must have nothing open, because ReadValue frees what it opens; the writer may
  // end the loop between two posts.
  reader->CheckBlobInvariants();
  EXPECT_EQ(reader->OpenBlobCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockSizesAndLevels, BlobModelTest,
                         ::testing::Combine(::testing::Values(64, 128, 512),
                                            ::testing::Values(0, 1, 9)));

}  // namespace
}  // namespace korvel
