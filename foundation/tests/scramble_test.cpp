#include "foundation/scramble.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Straightforward model: byte ^ hi ^ lo, lo counting up, hi counting down.
Bytes Model(Bytes data, std::uint8_t lo, std::uint8_t hi) {
  if (data.size() % 65536 == 0) return data;
  for (auto& b : data) {
    b = std::uint8_t(b ^ hi ^ lo);
    lo = std::uint8_t(lo + 1);
    hi = std::uint8_t(hi - 1);
  }
  return data;
}

TEST(ScrambleTest, MatchesModelAndTwiceRestores) {
  std::mt19937 rng(42);
  for (std::size_t length : {0u, 1u, 2u, 7u, 255u, 256u, 257u, 1000u, 65535u, 65536u, 65537u,
                             131072u, 131073u}) {
    Bytes original(length);
    for (auto& b : original) b = std::uint8_t(rng());
    const std::uint8_t lo = std::uint8_t(rng()), hi = std::uint8_t(rng());
    Bytes data = original;
    ScrambleBytes(data.data(), data.size(), lo, hi);
    ASSERT_EQ(data, Model(original, lo, hi)) << length;
    ScrambleBytes(data.data(), data.size(), lo, hi);
    ASSERT_EQ(data, original) << length;
  }
}

TEST(ScrambleTest, LengthWithZeroLow16BitsIsLeftAlone) {
  for (std::size_t length : {0u, 65536u, 131072u}) {
    Bytes data(length, 0x5A);
    ScrambleBytes(data.data(), data.size(), 0x12, 0x34);
    EXPECT_EQ(data, Bytes(length, 0x5A)) << length;
  }
  // 65537 is not a multiple of 65536: every byte, the last one included, changes
  // as the counters dictate.
  Bytes data(65537, 0);
  ScrambleBytes(data.data(), data.size(), 0, 0);
  EXPECT_EQ(data[0], 0);                            // 0 ^ 0 ^ 0
  EXPECT_EQ(data[1], std::uint8_t(0xFF ^ 0x01));    // hi 255, lo 1
  EXPECT_EQ(data[65536], std::uint8_t(0 ^ 0));      // counters wrapped back to 0
  EXPECT_EQ(data[65535], std::uint8_t(0x01 ^ 0xFF));
}

TEST(ScrambleTest, DifferentSeedsGiveDifferentBytes) {
  Bytes a(10, 0), b(10, 0);
  ScrambleBytes(a.data(), a.size(), 1, 2);
  ScrambleBytes(b.data(), b.size(), 1, 3);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace korvel
