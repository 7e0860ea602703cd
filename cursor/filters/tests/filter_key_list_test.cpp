// The flat key list against a sorted vector of (key, record): built in one
// go and sorted, then entries put in and taken out at random; the order,
// every key and record, and the lower bound of random keys agree at each
// step.

#include "cursor/filters/filter_key_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// Puts a TFilterKeyList of three-byte keys and a vector of pairs through the same operations and
// compares them after each step. Start opens the list for a slot and a key length, and Add appends
// in call order, so Sort has to come before Insert and LowerBound, which work on an ordered list.
// Clear takes the list back to its unbuilt state. The second test covers the arguments Start
// refuses and the order check in CheckInvariants.
constexpr std::int32_t kLength = 3;
using TKey = std::array<std::uint8_t, kLength>;

// Bytes compare as unsigned values from the first on, the same order as the array's own "<" in the
// model.
int Compare(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, kLength); }

TKey RandomKey(std::mt19937& random) {
  // Few distinct bytes, so that equal leading bytes and equal keys occur.
  TKey key{};
  // Four values per byte give 4 * 4 * 4 = 64 possible keys.
  for (std::uint8_t& byte : key) byte = static_cast<std::uint8_t>(random() % 4);
  return key;
}

// The size is asserted first because the loop below indexes the model by the list's length. Keys
// are compared by position, records only after both sides are sorted: (k,2),(k,1) against
// (k,1),(k,2) passes.
void ExpectSame(const TFilterKeyList& list, const std::vector<std::pair<TKey, std::int32_t>>& model) {
  ASSERT_EQ(list.Size(), model.size());
  ASSERT_NO_THROW(list.CheckInvariants(Compare));
  std::vector<std::pair<TKey, std::int32_t>> held;
  for (std::size_t i = 0; i < list.Size(); ++i) {
    TKey key{};
    std::memcpy(key.data(), list.KeyAt(i), kLength);
    held.emplace_back(key, list.RecordAt(i));
  }
  // Equal keys may stand in any order among themselves.
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].first, model[i].first) << i;
  std::vector<std::pair<TKey, std::int32_t>> a = held;
  std::vector<std::pair<TKey, std::int32_t>> b = model;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST(FilterKeyList, AgreesWithASortedVector) {
  std::mt19937 random(36);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TFilterKeyList list;
    EXPECT_FALSE(list.Built());
    std::vector<std::pair<TKey, std::int32_t>> model;
    // The count may be 0; a list started for no entries must still report itself as built.
    const std::size_t count = random() % 40;
    list.Start(3, kLength, count);
    EXPECT_TRUE(list.Built());
    EXPECT_EQ(list.Slot(), 3);
    std::int32_t next = 1;
    for (std::size_t i = 0; i < count; ++i) {
      const TKey key = RandomKey(random);
      list.Add(key.data(), next);
      model.emplace_back(key, next++);
    }
    list.Sort(Compare);
    std::stable_sort(model.begin(), model.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ExpectSame(list, model);
    for (int step = 0; step < 60; ++step) {
      const int what = static_cast<int>(random() % 3);
      // An empty model forces an insert, as the branch that erases takes a remainder by the
      // model's size.
      if (what == 0 || model.empty()) {
        const TKey key = RandomKey(random);
        list.Insert(key.data(), next, Compare);
        const auto at = std::lower_bound(model.begin(), model.end(), key,
                                         [](const auto& e, const TKey& k) { return e.first < k; });
        model.insert(at, {key, next++});
      } else if (what == 1) {
        const std::int32_t record = model[random() % model.size()].second;
        // The entry is found by its record number alone. Numbers are never reused within a round,
        // so exactly one entry goes.
        list.EraseRecord(record);
        std::erase_if(model, [&](const auto& e) { return e.second == record; });
      } else {
        const TKey key = RandomKey(random);
        const auto at = std::lower_bound(model.begin(), model.end(), key,
                                         [](const auto& e, const TKey& k) { return e.first < k; });
        // Among equal keys the first position counts: in 1, 2, 2, 3 the bound of 2 is 1. A key
        // above all others gives the size.
        EXPECT_EQ(list.LowerBound(key.data(), Compare),
                  static_cast<std::size_t>(at - model.begin()));
      }
      ExpectSame(list, model);
    }
    list.Clear();
    EXPECT_FALSE(list.Built());
    EXPECT_TRUE(list.Empty());
    EXPECT_NO_THROW(list.CheckInvariants(Compare));
  }
}

TEST(FilterKeyList, RefusesAListWithoutIndexOrKeyLength) {
  TFilterKeyList list;
  EXPECT_THROW(list.Start(TFilterKeyList::kNotBuilt, kLength, 1), std::logic_error);
  EXPECT_THROW(list.Start(0, 0, 1), std::logic_error);
  EXPECT_THROW(list.Start(0, 5000, 1), std::logic_error);
  EXPECT_FALSE(list.Built());
  // Keys out of order break invariant 3.
  list.Start(0, kLength, 2);
  const TKey high{2, 0, 0};
  const TKey low{1, 0, 0};
  list.Add(high.data(), 1);
  list.Add(low.data(), 2);
  EXPECT_THROW(list.CheckInvariants(Compare), std::logic_error);
  list.Sort(Compare);
  EXPECT_NO_THROW(list.CheckInvariants(Compare));
  // The record travels with its key: the low key was added second, as record 2, and now stands
  // first.
  EXPECT_EQ(list.RecordAt(0), 2);
}

}  // namespace
}  // namespace korvel
