#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "cursor/navigation/natural_order.h"

namespace korvel {
namespace {

// The visible slots as a plain array, positions 1..size.
struct Model {
  std::vector<bool> bits;  // bits[0] unused
  std::int32_t Size() const { return static_cast<std::int32_t>(bits.size()) - 1; }
  bool At(std::int32_t p) const { return p >= 1 && p <= Size() && bits[p]; }
  std::vector<std::int32_t> Visible() const {
    std::vector<std::int32_t> out;
    for (std::int32_t p = 1; p <= Size(); ++p)
      if (bits[p]) out.push_back(p);
    return out;
  }
};

TEST(NaturalOrderTest, AgreesWithAPlainArrayOnRandomSets) {
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    const std::int32_t size = static_cast<std::int32_t>(random() % 300);
    const int density = static_cast<int>(random() % 100);
    Model model{std::vector<bool>(static_cast<std::size_t>(size) + 1, false)};
    TRecordsBitmap bitmap;
    bitmap.SetSize(size);
    for (std::int32_t p = 1; p <= size; ++p) {
      if (static_cast<int>(random() % 100) < density) {
        model.bits[p] = true;
        bitmap.SetBit(p);
      }
    }
    const TNaturalOrder order(bitmap);
    const auto visible = model.Visible();
    const auto count = static_cast<std::int32_t>(visible.size());
    EXPECT_EQ(order.First(), visible.empty() ? 0 : visible.front());
    EXPECT_EQ(order.Last(), visible.empty() ? 0 : visible.back());
    for (std::int32_t n = -1; n <= count + 1; ++n)
      EXPECT_EQ(order.Nth(n), n >= 1 && n <= count ? visible[n - 1] : 0) << n;
    for (std::int32_t p = -2; p <= size + 2; ++p) {
      std::int32_t rank = 0;
      for (const std::int32_t v : visible) rank += v <= p ? 1 : 0;
      EXPECT_EQ(order.Rank(p), rank) << p;
      // Nearest: at or after, else at or before.
      std::int32_t nearest = 0;
      for (const std::int32_t v : visible)
        if (v >= p) {
          nearest = v;
          break;
        }
      if (nearest == 0)
        for (const std::int32_t v : visible)
          if (v <= p) nearest = v;
      EXPECT_EQ(order.Nearest(p), nearest) << p;
      for (const std::int32_t n : {1, 2, 5, -1, -3, 0}) {
        std::vector<std::int32_t> way;
        if (n > 0) {
          for (const std::int32_t v : visible)
            if (v > p) way.push_back(v);
        } else {
          for (auto it = visible.rbegin(); it != visible.rend(); ++it)
            if (*it < p) way.push_back(*it);
        }
        const std::size_t steps = static_cast<std::size_t>(n > 0 ? n : -n);
        std::int32_t q = p;
        const bool moved = order.Skip(q, n);
        const bool expected = n != 0 && way.size() >= steps;
        EXPECT_EQ(moved, expected) << p << " " << n;
        EXPECT_EQ(q, expected ? way[steps - 1] : p) << p << " " << n;
      }
    }
  }
}

// Read-ahead: the run covers visible records and crosses short invisible
// runs; the expected figures follow the rule by hand.
TEST(NaturalOrderTest, ReadAheadCrossesShortInvisibleRunsOnly) {
  struct Case {
    const char* slots;  // '1' visible, '0' not, slot 1 first
    std::int32_t from;
    std::int32_t count;
    std::uint8_t direction;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"1111111111", 1, 4, 1, 4},          // stops at count
      {"1111111111", 8, 16, 1, 3},         // stops at the last slot
      {"1111111111", 3, 16, 2, 3},         // backward stops at the first slot
      {"1100111111", 1, 8, 1, 8},          // gap of 2 <= 8/4+2: crossed (slots count)
      {"1100000111", 1, 8, 1, 2},          // gap of 5 > 4: stops before it
      {"1100001111", 1, 8, 1, 8},          // gap of 4 is within 4: crossed
      {"1100011111", 1, 16, 1, 10},        // gap of 3 crossed, then to the end
      {"1111100111", 10, 8, 2, 8},         // backward over a gap of 2
      {"1000000000", 1, 8, 1, 1},          // nothing after
      {"1111", 2, 1, 1, 1},                // count 1: one record
      {"1101", 1, 3, 1, 2},                // crossing would pass count
  };
  for (const Case& c : cases) {
    TRecordsBitmap bitmap;
    const auto size = static_cast<std::int32_t>(std::string(c.slots).size());
    bitmap.SetSize(size);
    for (std::int32_t p = 1; p <= size; ++p)
      if (c.slots[p - 1] == '1') bitmap.SetBit(p);
    EXPECT_EQ(TNaturalOrder(bitmap).ReadAheadCount(c.from, c.count, c.direction), c.expected)
        << c.slots << " from " << c.from << " count " << c.count;
  }
}

}  // namespace
}  // namespace korvel
