/*
 * Runs a fixed-capacity byte buffer through filling, overfilling, moving and shrinking at sizes on
 * both sides of kLargeBlockThreshold, then lets a vector grow through the matching allocator.
 */
#include "platform/large_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

namespace korvel::platform {
namespace {

// Every size keeps every byte put into it, through moves too, small or
// mapped.
TEST(LargeBuffer, HoldsWhatIsPutIn) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kLargeBlockThreshold - 1, kLargeBlockThreshold,
                                 kLargeBlockThreshold + 1, std::size_t{9} << 20}) {
    SCOPED_TRACE(size);
    LargeBuffer buffer(size);
    EXPECT_EQ(buffer.Capacity(), size);
    EXPECT_EQ(buffer.Size(), 0u);
    std::vector<char> bytes(size);
    // The i / 4096 term shifts the pattern by one per 4096 bytes: byte 0 is 0 and byte 4096 is 1.
    // Without it those blocks would be identical, and a swapped one would go unnoticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    buffer.Append(bytes.data(), size / 2);
    buffer.Append(bytes.data() + size / 2, size - size / 2);
    EXPECT_EQ(buffer.Room(), 0u);
    EXPECT_THROW(buffer.Append("x", 1), std::length_error);
    EXPECT_THROW(buffer.Resize(size + 1), std::length_error);
    LargeBuffer moved(std::move(buffer));
    EXPECT_EQ(buffer.Capacity(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    buffer.CheckInvariants();
    LargeBuffer assigned;
    assigned = std::move(moved);
    assigned.CheckInvariants();
    ASSERT_EQ(assigned.Size(), size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), assigned.Data()));
    // Size 0 stays at 0 here, because growing past the capacity throws.
    assigned.Resize(1 < size ? 1 : size);
    EXPECT_EQ(assigned.Size(), 1 < size ? 1u : size);
  }
}

TEST(LargeBuffer, AllocatorServesAGrowingVector) {
  std::vector<int, LargeAllocator<int>> values;
  for (int i = 0; i < 3'000'000; ++i) values.push_back(i);
  // The 0LL start keeps the sum in 64 bits; 4,499,998,500,000 would overflow an int.
  EXPECT_EQ(std::accumulate(values.begin(), values.end(), 0LL), 3'000'000LL * 2'999'999 / 2);
}

}  // namespace
}  // namespace korvel::platform
