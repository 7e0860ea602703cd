#include "cursor/range/cursor_key_range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>

namespace korvel {
namespace {

// One one-byte field: a key is its null byte (1: a value) and the byte.
TIndexKeyLayout ByteLayout(bool descending) {
  TIndexKeyLayout layout;
  layout.KeyLength = 2;
  layout.Segments.push_back(TKeySegment{.Offset = 0,
                                        .KeySize = 1,
                                        .FieldNumber = 1,
                                        .DataType = 0,
                                        .IsString = false,
                                        .Descending = descending});
  return layout;
}

std::array<std::uint8_t, 2> Key(int v) { return {1, static_cast<std::uint8_t>(v)}; }

// Random ranges (either end open or closed) and keys against the plain
// rule: a key before a closed start is -1, after a closed end 1, else 0;
// in a descending index "before" is the larger value.
TEST(CursorKeyRangeTest, PlaceAgreesWithTheEndsInBothDirections) {
  std::mt19937 random(35);
  for (const bool descending : {false, true}) {
    const TIndexKeyLayout layout = ByteLayout(descending);
    TCursorKeyRange range;
    for (int round = 0; round < 400; ++round) {
      const int mode = static_cast<int>(random() % 5);
      std::optional<int> low;
      std::optional<int> high;
      if (mode == 0) {
        range.Clear(1, static_cast<std::int32_t>(random() % 20));
      } else {
        if (random() % 3 != 0) low = static_cast<int>(random() % 12);
        if (random() % 3 != 0) high = static_cast<int>(random() % 12);
        const auto lowKey = Key(low.value_or(0));
        const auto highKey = Key(high.value_or(0));
        range.Set(low ? lowKey.data() : nullptr, high ? highKey.data() : nullptr, 2);
      }
      range.CheckInvariants();
      ASSERT_EQ(range.Active(), mode != 0);
      ASSERT_EQ(range.StartKey() == nullptr, !low.has_value());
      ASSERT_EQ(range.EndKey() == nullptr, !high.has_value());
      for (int v = 0; v < 12; ++v) {
        const auto key = Key(v);
        auto before = [&](int a, int b) { return descending ? a > b : a < b; };
        int expected = 0;
        if (low && before(v, *low)) expected = -1;
        else if (high && before(*high, v)) expected = 1;
        ASSERT_EQ(range.Place(layout, key.data(), 2), expected)
            << "descending " << descending << " round " << round << " key " << v;
        ASSERT_EQ(range.Contains(layout, key.data(), 2), expected == 0);
      }
    }
  }
}

TEST(CursorKeyRangeTest, BoundsCountAndNormalize) {
  struct Case {
    std::int64_t first, last;
    std::int32_t wantFirst, wantLast, count;
  };
  const Case cases[] = {
      {1, 10, 1, 10, 10}, {3, 3, 3, 3, 1}, {4, 3, 0, 0, 0}, {0, 5, 0, 0, 0}, {-2, 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TCursorKeyRange range;
    range.SetBoundsNormalized(c.first, c.last);
    EXPECT_EQ(range.First(), c.wantFirst) << c.first << ".." << c.last;
    EXPECT_EQ(range.Last(), c.wantLast) << c.first << ".." << c.last;
    EXPECT_EQ(range.Count(), c.count) << c.first << ".." << c.last;
    if (c.count > 0) {
      EXPECT_TRUE(range.ContainsLogical(c.wantFirst));
      EXPECT_TRUE(range.ContainsLogical(c.wantLast));
      EXPECT_FALSE(range.ContainsLogical(c.wantFirst - 1));
    }
    EXPECT_FALSE(range.ContainsLogical(c.wantLast + 1));
    range.CheckInvariants();
  }
}

// Keys of changing length in both ends, against a model of the two key
// rooms: an end set takes exactly its key's bytes and the rest of the room
// is zero, whatever longer key stood there before; an end passed in as the
// range's own current key keeps its bytes (one end set anew, the other
// kept). Invariants 3 and 4 are checked after every step.
TEST(CursorKeyRangeTest, EndsOfChangingLengthLeaveNoBytesBehind) {
  std::mt19937 random(4196);
  TCursorKeyRange range;
  TCursorKeyRange::TKey lowModel{};
  TCursorKeyRange::TKey highModel{};
  const std::uint32_t lengths[] = {1, 2, 7, 300, 2048, kMaxKeySize + kKeySuffixSize};
  auto randomKey = [&](std::uint32_t length) {
    TCursorKeyRange::TKey key{};
    for (std::uint32_t i = 0; i < length; ++i) key[i] = static_cast<std::uint8_t>(1 + random() % 255);
    return key;
  };
  // A range never set reads as open, all zero.
  ASSERT_NO_THROW(range.CheckInvariants());
  ASSERT_EQ(range.StartKeyBuffer(), lowModel);
  ASSERT_EQ(range.EndKeyBuffer(), highModel);
  for (int step = 0; step < 300; ++step) {
    const int op = static_cast<int>(random() % 5);
    const std::uint32_t length = lengths[random() % std::size(lengths)];
    if (op == 0) {
      range.Clear(1, 5);
      lowModel.fill(0);
      highModel.fill(0);
    } else if (op == 1 && range.EndKey() != nullptr) {
      // A new start, the end kept as it stands (its own buffer passed in).
      const auto low = randomKey(length);
      range.Set(low.data(), range.EndKey(), length);
      lowModel = low;
      std::fill(highModel.begin() + length, highModel.end(), 0);
    } else if (op == 2 && range.StartKey() != nullptr) {
      const auto high = randomKey(length);
      range.Set(range.StartKey(), high.data(), length);
      highModel = high;
      std::fill(lowModel.begin() + length, lowModel.end(), 0);
    } else {
      const bool lowOpen = random() % 4 == 0;
      const bool highOpen = random() % 4 == 0;
      const auto low = randomKey(length);
      const auto high = randomKey(length);
      range.Set(lowOpen ? nullptr : low.data(), highOpen ? nullptr : high.data(), length);
      lowModel = lowOpen ? TCursorKeyRange::TKey{} : low;
      highModel = highOpen ? TCursorKeyRange::TKey{} : high;
    }
    ASSERT_NO_THROW(range.CheckInvariants()) << "step " << step;
    ASSERT_EQ(range.StartKeyBuffer(), lowModel) << "step " << step << " op " << op;
    ASSERT_EQ(range.EndKeyBuffer(), highModel) << "step " << step << " op " << op;
  }
}

// Dropping the range (Clear, or Assign without a range) opens both ends:
// setting a range flag again later never brings back keys of an old range.
TEST(CursorKeyRangeTest, DroppingTheRangeOpensBothEnds) {
  const TIndexKeyLayout layout = ByteLayout(false);
  const auto low = Key(3);
  const auto high = Key(5);
  for (const bool viaAssign : {false, true}) {
    TCursorKeyRange range;
    range.Set(low.data(), high.data(), 2);
    range.SetBounds(2, 4);
    EXPECT_EQ(range.Place(layout, Key(9).data(), 2), 1);
    if (viaAssign) {
      range.Assign(1, 8, false);
    } else {
      range.Clear(1, 8);
    }
    range.CheckInvariants();
    EXPECT_EQ(range.StartKey(), nullptr);
    EXPECT_EQ(range.EndKey(), nullptr);
    range.Assign(1, 8, true);
    EXPECT_EQ(range.Place(layout, Key(9).data(), 2), 0);
    EXPECT_EQ(range.Place(layout, Key(0).data(), 2), 0);
    EXPECT_EQ(range.Count(), 8);
  }
}

}  // namespace
}  // namespace korvel
