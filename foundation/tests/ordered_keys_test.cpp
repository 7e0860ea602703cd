/*
 * Checks the encoders that turn integers, currency and doubles into fixed-length byte keys, whose
 * unsigned byte order must equal the order of the values. Exact byte forms are pinned first, then
 * CheckOrder compares key order with value order over extremes and random draws. The remaining
 * tests cover the helpers around such keys: byte comparison and clearing, capped prefix and
 * trailing-zero counts, id stepping, minimum and maximum, and list copying.
 */
#include "foundation/ordered_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace korvel {
namespace {

template <std::size_t N>
using Key = std::array<std::uint8_t, N>;

// The encoders differ in argument order: the 16-bit and 32-bit ones take the value first, the
// 64-bit ones the key buffer first. These wrappers hide that and return arrays that can be
// compared whole.
Key<4> Int32Key(std::int32_t v) {
  Key<4> k{};
  IntegerKey(v, k.data());
  return k;
}
Key<2> Int16Key(std::int16_t v) {
  Key<2> k{};
  SmallIntKey(v, k.data());
  return k;
}
Key<2> UInt16Key(std::uint16_t v) {
  Key<2> k{};
  WordKey(v, k.data());
  return k;
}
Key<8> Int64Key(std::int64_t v) {
  Key<8> k{};
  LargeIntKey(k.data(), v);
  return k;
}
Key<8> Float64Key(double v) {
  Key<8> k{};
  DoubleKey(k.data(), v);
  return k;
}
Key<8> MoneyKey(std::int64_t v) {
  Key<8> k{};
  CurrencyKey(k.data(), v);
  return k;
}

// memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 before being
// compared with ValueOrder.
int Sign(int v) { return (v > 0) - (v < 0); }

template <class T>
int ValueOrder(T a, T b) {
  // Comparing instead of subtracting avoids overflow at the extremes. A NaN would give 0 against
  // everything, so NaNs must be kept out of CheckOrder.
  return (a > b) - (a < b);
}

TEST(OrderedKeys, DocumentedByteForms) {
  // Signed integers are stored highest byte first with the sign bit flipped: 1 becomes 80 00 00
  // 01, and -1, FF FF FF FF, becomes 7F FF FF FF. Negative values thus sort below positive ones.
  EXPECT_EQ(Int32Key(1), (Key<4>{0x80, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Int32Key(0), (Key<4>{0x80, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Int32Key(-1), (Key<4>{0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Int16Key(-1), (Key<2>{0x7F, 0xFF}));
  EXPECT_EQ(Int16Key(1), (Key<2>{0x80, 0x01}));
  // Unsigned words keep their top bit; only the byte order is fixed, highest first.
  EXPECT_EQ(UInt16Key(1), (Key<2>{0x00, 0x01}));
  EXPECT_EQ(UInt16Key(65535), (Key<2>{0xFF, 0xFF}));
  EXPECT_EQ(Int64Key(1), (Key<8>{0x80, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Int64Key(std::numeric_limits<std::int64_t>::min()), (Key<8>{}));
  EXPECT_EQ(MoneyKey(-1), (Key<8>{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // 1.0 has the bits 3FF0 followed by zeros, and a positive number just gets its top bit set,
  // giving BFF0.
  EXPECT_EQ(Float64Key(1.0), (Key<8>{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  // A negative double has all its bits inverted, BFF0 and zeros becoming 400F and FFs, so that a
  // larger magnitude yields a smaller key.
  EXPECT_EQ(Float64Key(-1.0), (Key<8>{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Float64Key(0.0), (Key<8>{0x80, 0, 0, 0, 0, 0, 0, 0}));
  // Plain inversion would put -0.0 at 7F FF and so on, just below 0.0, although the two values are
  // equal; they have to share one key.
  EXPECT_EQ(Float64Key(-0.0), Float64Key(0.0));
}

TEST(OrderedKeys, NaNSortsBeyondTheInfinitiesAndNeverSharesANumbersKey) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_GT(std::memcmp(Float64Key(nan).data(), Float64Key(inf).data(), 8), 0);
  EXPECT_LT(std::memcmp(Float64Key(-nan).data(), Float64Key(-inf).data(), 8), 0);
  EXPECT_NE(Float64Key(nan), Float64Key(std::numeric_limits<double>::denorm_min()));
}

// memcmp order of every encoder's keys equals the value order, for random
// values and for the extremes of each type.
template <class T, class Encode, class Draw>
void CheckOrder(const char* name, Encode encode, Draw draw, std::vector<T> extremes,
                std::mt19937_64& random) {
  // The extremes stay at the front, so an index below extremes.size() marks one. Each of them
  // meets every value, itself included, which also covers equal keys.
  std::vector<T> values = extremes;
  for (int i = 0; i < 3000; ++i) values.push_back(draw(random));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Every extreme against every value, the rest against a random partner.
    const std::size_t partners = i < extremes.size() ? values.size() : 8;
    for (std::size_t p = 0; p < partners; ++p) {
      const std::size_t j = i < extremes.size() ? p : random() % values.size();
      const auto ka = encode(values[i]);
      const auto kb = encode(values[j]);
      ASSERT_EQ(Sign(std::memcmp(ka.data(), kb.data(), ka.size())),
                ValueOrder(values[i], values[j]))
          << name << ": " << +values[i] << " vs " << +values[j];
      // No Sign here: CompareBytes has to return exactly -1, 0 or 1.
      ASSERT_EQ(CompareBytes(ka.data(), kb.data(), ka.size()), ValueOrder(values[i], values[j]));
    }
  }
}

TEST(OrderedKeys, ByteOrderIsValueOrderForEveryEncoder) {
  std::mt19937_64 random(20240611);
  using L32 = std::numeric_limits<std::int32_t>;
  using L16 = std::numeric_limits<std::int16_t>;
  using L64 = std::numeric_limits<std::int64_t>;
  using LD = std::numeric_limits<double>;

  CheckOrder<std::int32_t>("IntegerKey", Int32Key,
                           [](auto& r) { return static_cast<std::int32_t>(r()); },
                           {L32::min(), L32::min() + 1, -1, 0, 1, L32::max() - 1, L32::max()},
                           random);
  CheckOrder<std::int16_t>("SmallIntKey", Int16Key,
                           [](auto& r) { return static_cast<std::int16_t>(r()); },
                           {L16::min(), -1, 0, 1, L16::max()}, random);
  CheckOrder<std::uint16_t>("WordKey", UInt16Key,
                            [](auto& r) { return static_cast<std::uint16_t>(r()); },
                            {0, 1, 255, 256, 65535}, random);
  CheckOrder<std::int64_t>("LargeIntKey", Int64Key,
                           [](auto& r) { return static_cast<std::int64_t>(r()); },
                           {L64::min(), L64::min() + 1, -1, 0, 1, L64::max() - 1, L64::max()},
                           random);
  // Unshifted 64-bit draws are nearly all huge; the shift by 0 to 62 bits mixes in small and
  // middling amounts.
  CheckOrder<std::int64_t>("CurrencyKey", MoneyKey,
                           [](auto& r) { return static_cast<std::int64_t>(r()) >> (r() % 63); },
                           {L64::min(), -10000, -1, 0, 1, 10000, L64::max()}, random);
  CheckOrder<double>(
      "DoubleKey", Float64Key,
      [](auto& r) {
        // Random bit patterns cover every exponent; NaNs are redrawn.
        for (;;) {
          double d;
          const std::uint64_t bits = r();
          std::memcpy(&d, &bits, sizeof d);
          // Rounding a quarter of the draws brings in whole numbers, and any draw below one half
          // in magnitude becomes a zero of either sign, so equal values with different bits get
          // compared too.
          if (!std::isnan(d)) return r() % 4 == 0 ? std::round(d) : d;
        }
      },
      {-LD::infinity(), -LD::max(), -1.0, -LD::min(), -LD::denorm_min(), -0.0, 0.0,
       LD::denorm_min(), LD::min(), 1.0, LD::max(), LD::infinity()},
      random);
}

TEST(ByteHelpers, CompareBytesRules) {
  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {1, 2, 4};
  const std::uint8_t high[] = {0xFF};
  const std::uint8_t low[] = {0x01};
  EXPECT_EQ(CompareBytes(a, b, 0), 0);
  EXPECT_EQ(CompareBytes(a, b, 2), 0);
  EXPECT_EQ(CompareBytes(a, b, 3), -1);
  EXPECT_EQ(CompareBytes(b, a, 3), 1);
  EXPECT_EQ(CompareBytes(b, a, 3, true), -1);  // descending: greater compares -1
  EXPECT_EQ(CompareBytes(high, low, 1), 1);    // unsigned bytes
  // A null pointer ranks after real bytes and equals another null, whatever the length says.
  EXPECT_EQ(CompareBytes(nullptr, a, 3), 1);
  EXPECT_EQ(CompareBytes(a, nullptr, 3), -1);
  EXPECT_EQ(CompareBytes(nullptr, nullptr, 3), 0);
}

TEST(ByteHelpers, LongKeysCountBeyondSixteenBits) {
  // Differences past byte 65535 must still be seen.
  for (std::size_t length : {65535u, 65536u, 70000u}) {
    std::vector<std::uint8_t> a(length + 1, 7);
    std::vector<std::uint8_t> b = a;
    // The one difference sits in the last byte compared. A 16-bit count would turn 65536 into 0
    // and 70000 into 4464, and so never reach it.
    b[length - 1] = 8;
    EXPECT_EQ(CompareBytes(a.data(), b.data(), length), -1) << length;
    EXPECT_EQ(CompareBytes(b.data(), a.data(), length), 1) << length;
    EXPECT_EQ(CompareBytes(a.data(), b.data(), length - 1), 0) << length;
  }
  std::vector<std::uint8_t> zeros(70000, 0);
  ClearBytes(zeros.data(), 0);
  std::vector<std::uint8_t> filled(70000, 9);
  ClearBytes(filled.data(), filled.size());
  EXPECT_EQ(filled, zeros);
}

TEST(ByteHelpers, PrefixAndTrailingCountsAreCappedAt254) {
  std::vector<std::uint8_t> a(300, 5), b(300, 5);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 254u);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 100), 100u);
  b[3] = 6;
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 3u);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 0), 0u);

  std::vector<std::uint8_t> key(300, 0);
  key[0] = 1;
  // The pointer names the last byte of the key and the count runs backwards from it. 299 zeros
  // precede the 1 at the front, and the cap reduces that to 254.
  EXPECT_EQ(TrailingZeroCount(&key.back(), 300), 254u);
  EXPECT_EQ(TrailingZeroCount(&key.back(), 10), 10u);
  key[297] = 1;
  // With a 1 at index 297, only the bytes at 298 and 299 still trail as zeros.
  EXPECT_EQ(TrailingZeroCount(&key.back(), 300), 2u);
  EXPECT_EQ(TrailingZeroCount(&key.back(), 0), 0u);
}

TEST(ByteHelpers, NextIdNegateAndMinMax) {
  // The highest id is followed by 1, not by 0 or a negative number.
  EXPECT_EQ(NextId(2147483647), 1);
  EXPECT_EQ(NextId(0), 1);
  EXPECT_EQ(NextId(1), 2);
  EXPECT_EQ(NextId(-5), -4);  // id + 1: only the highest id wraps
  EXPECT_EQ(NextId(-1), 0);
  EXPECT_EQ(NextId(std::numeric_limits<std::int32_t>::min()), -2147483647);
  EXPECT_EQ(NextId(2147483646), 2147483647);
  EXPECT_EQ(NegateInt(5), -5);
  EXPECT_EQ(NegateInt(-5), 5);
  // The lowest 32-bit value has no positive counterpart, so it comes back unchanged; a plain
  // signed negation would be undefined here.
  EXPECT_EQ(NegateInt(std::numeric_limits<std::int32_t>::min()),
            std::numeric_limits<std::int32_t>::min());

  EXPECT_EQ(MaxInt(-3, 2), 2);
  EXPECT_EQ(MinInt(-3, 2), -3);
  EXPECT_EQ(MaxInt64(std::numeric_limits<std::int64_t>::min(), -1), -1);
  EXPECT_EQ(MinInt64(5, -5), -5);
  EXPECT_EQ(MaxWord(65535, 1), 65535);  // unsigned
  EXPECT_EQ(MinWord(65535, 1), 1);
  EXPECT_EQ(MaxSmallInt(-32768, 1), 1);
  EXPECT_EQ(MinSmallInt(-32768, 1), -32768);
  EXPECT_EQ(MaxCurrency(-10000, 5), 5);
  EXPECT_EQ(MinCurrency(-10000, 5), -10000);
  EXPECT_EQ(MaxExtended(1.5L, -2.0L), 1.5L);
  EXPECT_EQ(MinExtended(1.5L, -2.0L), -2.0L);
  EXPECT_EQ(MaxByte(200, 100), 200);
}

TEST(ByteHelpers, CopyListItemsMakesAnExactCopy) {
  int x = 1, y = 2, z = 3;
  std::vector<void*> source = {&x, &y, &z};
  // Three items in a capacity of at least 40 make the capacity check below meaningful, since
  // copying the items alone need not carry the reserve over.
  source.reserve(40);
  std::vector<void*> target = {&z};
  CopyListItems(source, target);
  EXPECT_EQ(target, source);
  EXPECT_GE(target.capacity(), source.capacity());
  // Emptying the target before reading the source would lose the items here, as both are the same
  // list.
  CopyListItems(target, target);  // onto itself: unchanged
  EXPECT_EQ(target, source);
  std::vector<void*> empty;
  CopyListItems(empty, target);
  EXPECT_TRUE(target.empty());
}

}  // namespace
}  // namespace korvel
