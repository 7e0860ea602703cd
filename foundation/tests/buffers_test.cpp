/*
 * Exercises buffer helpers that change the caller's own pointer and size variables, so each check
 * reads those variables back after the call. Memory from malloc goes to FreeBuffer and objects
 * from new go to FreeAndClear. ResizeBuffer starts from a null pointer with size 0, and the
 * pointer and its size are then passed together from one call to the next.
 */
#include "foundation/buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvel {
namespace {

TEST(Buffers, FreeBufferAndFreeAndClearClearTheVariable) {
  auto* block = static_cast<char*>(std::malloc(16));
  FreeBuffer(block);
  EXPECT_EQ(block, nullptr);
  FreeBuffer(block);  // already clear: nothing

  // Destructors are noexcept by default, so without noexcept(false) the throw would end the
  // process instead of reaching EXPECT_THROW.
  struct Thrower {
    ~Thrower() noexcept(false) { throw std::runtime_error("destructor failed"); }
  };
  auto* object = new Thrower();
  EXPECT_THROW(FreeAndClear(object), std::runtime_error);
  EXPECT_EQ(object, nullptr);  // cleared even though freeing failed

  std::string* text = new std::string("x");
  FreeAndClear(text);
  EXPECT_EQ(text, nullptr);
}

TEST(Buffers, ResizeGrowsZeroFillingExactlyTheAddedBytes) {
  std::uint8_t* buffer = nullptr;
  std::int32_t size = 0;
  ResizeBuffer(8, buffer, size, false);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], 0);
  // A non-zero fill lets the next resize tell the 8 kept bytes from the 12 added zeros.
  std::memset(buffer, 0xAB, 8);

  ResizeBuffer(20, buffer, size, false);
  EXPECT_EQ(size, 20);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], 0xAB) << i;   // kept
  for (int i = 8; i < 20; ++i) EXPECT_EQ(buffer[i], 0) << i;     // added
  FreeBuffer(buffer);
}

TEST(Buffers, ResizeShrinksOnlyWhenAllowedAndZeroFrees) {
  std::uint8_t* buffer = nullptr;
  std::int64_t size = 0;
  ResizeBuffer(std::int64_t{32}, buffer, size, false);
  std::uint8_t* before = buffer;
  ResizeBuffer(std::int64_t{10}, buffer, size, false);
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(size, 32);

  ResizeBuffer(std::int64_t{10}, buffer, size, true);
  EXPECT_EQ(size, 10);
  ASSERT_NE(buffer, nullptr);

  // Size zero frees the buffer even with the shrink flag false.
  ResizeBuffer(std::int64_t{0}, buffer, size, false);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0);
  ResizeBuffer(std::int64_t{-5}, buffer, size, true);  // already empty: nothing
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0);
}

TEST(Buffers, RoundUpTo) {
  struct Case {
    std::int64_t value, unit, expected;
  };
  // Rounding goes upward, not away from zero: 4097 gives 9 * 512 = 4608, and -5 gives -4, not -8.
  const Case cases[] = {
      {4096, 512, 4096}, {4097, 512, 4608}, {0, 8, 0},   {1, 8, 8},
      {7, 8, 8},         {9, 8, 16},        {-5, 4, -4}, {-8, 4, -8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundUpTo(c.value, c.unit), c.expected) << c.value << " / " << c.unit;
  }
  EXPECT_THROW(RoundUpTo(10, 0), std::invalid_argument);
  EXPECT_THROW(RoundUpTo(10, -8), std::invalid_argument);
  // The maximum leaves remainder 7 on division by 8, so the next multiple, 2^63, does not fit in
  // 64 signed bits.
  EXPECT_THROW(RoundUpTo(std::numeric_limits<std::int64_t>::max(), 8), std::overflow_error);
}

}  // namespace
}  // namespace korvel
