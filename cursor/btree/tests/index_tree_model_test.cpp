// The index B+tree against a model: a std::map of keys for a unique index,
// a std::multimap by the value part for the others. After every insert and
// delete the tree's invariants hold and its leaves, walked in order, hold
// exactly the model's keys and record numbers.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cursor/btree/tests/tree_fixture.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::TKey;
namespace slots = testing::tree_slots;

enum class Order { Ascending, Descending, Random };

struct ModelCase {
  const char* name;
  std::uint8_t slot;
  int keys;
  Order order;
  int minDepth;  // the depth the keys must reach
  // Long runs of keys that pack to a few bytes broken by long keys that do
  // not pack: a split by count then leaves one half over full.
  bool skewed = false;
};

std::ostream& operator<<(std::ostream& out, const ModelCase& c) { return out << c.name; }

class IndexTreeModelTest : public ::testing::TestWithParam<ModelCase>,
                           protected testing::TreeFixture {
 protected:
  // The i-th value of the case's key space, ascending with i for ints and
  // for texts of one length class; random text lengths exercise packing.
  TKey MakeKey(std::uint8_t slot, int i, std::int32_t suffix, bool skewed) {
    if (skewed) {
      std::mt19937 gen(static_cast<std::uint32_t>(i) * 2246822519u);
      std::string text;
      const char lead = static_cast<char>('b' + gen() % 24);
      if (i % 5 == 0) {
        // Sorts right after the run of its lead letter; half of them right before it.
        text += lead;
        const char low = gen() % 2 == 0 ? 'a' : 'y';
        for (int c = 1; c < testing::kNameChars; ++c) text += static_cast<char>(low + gen() % 2);
      } else {
        text = std::string(320, lead) + std::to_string(100000 + i);
      }
      return TextKey(slot, text, suffix);
    }
    switch (slot) {
      case slots::kId:
      case slots::kIdDesc:
        return IntKey(slot, i * 7 - 5000);
      default: {
        // Mixed case and digits under the locale; a long tail now and then.
        static const char kChars[] =
            "aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789AbCdEfGhIjKlMnOpQrStUvWxYz";
        std::mt19937 gen(static_cast<std::uint32_t>(i) * 2654435761u);
        std::string text;
        const int length = gen() % 5 == 0 ? 1 + static_cast<int>(gen() % 300) : 3 + i % 9;
        for (int c = 0; c < length; ++c) text += kChars[gen() % (sizeof kChars - 1)];
        // Non-unique indexes see the same value under several suffixes.
        return TextKey(slot, text, suffix);
      }
    }
  }

  struct ByIndexOrder {
    const TIndexKeyLayout* layout;
    std::uint32_t length;
    bool operator()(const TKey& a, const TKey& b) const {
      return CompareIndexKeys(*layout, a.data(), b.data(), length) < 0;
    }
  };
};

TEST_P(IndexTreeModelTest, TreeMatchesTheModelAfterEveryChange) {
  const ModelCase& c = GetParam();
  const std::uint8_t slot = c.slot;
  const TIndexKeyLayout& layout = Layout(slot);
  TIndexTree& tree = Tree(slot);
  const std::int32_t pagesBefore = Store(slot).PageCount();
  const bool unique = layout.Unique;
  // Non-unique: by the value part only, the suffix deciding among equals.
  const std::uint32_t valueBytes = layout.FullText ? 64u : layout.FieldBytes();
  using Model = std::multimap<TKey, std::pair<TKey, std::int32_t>, ByIndexOrder>;
  Model model(ByIndexOrder{&layout, unique ? layout.KeyLength : valueBytes});
  std::mt19937 gen(1234u + slot * 31u + static_cast<unsigned>(c.order));

  auto expected = [&] {
    std::vector<std::pair<TKey, std::int32_t>> out;
    for (auto it = model.begin(); it != model.end();) {
      auto end = model.upper_bound(it->first);
      std::vector<std::pair<TKey, std::int32_t>> group;
      for (; it != end; ++it) group.push_back(it->second);
      std::sort(group.begin(), group.end(), [&](const auto& a, const auto& b) {
        return CompareIndexKeys(layout, a.first.data(), b.first.data(), layout.KeyLength) < 0;
      });
      out.insert(out.end(), group.begin(), group.end());
    }
    return out;
  };
  auto check = [&](const char* step, int i) {
    SCOPED_TRACE(std::string(step) + " " + std::to_string(i));
    ASSERT_NO_THROW(tree.CheckInvariants());
    ASSERT_EQ(LeafEntries(slot), expected());
    ASSERT_EQ(tree.RecordCount(), static_cast<std::int64_t>(model.size()));
  };

  std::vector<int> order(static_cast<std::size_t>(c.keys));
  for (int i = 0; i < c.keys; ++i) order[static_cast<std::size_t>(i)] = i;
  if (c.order == Order::Descending) std::reverse(order.begin(), order.end());
  if (c.order == Order::Random) std::shuffle(order.begin(), order.end(), gen);

  std::vector<TKey> present;
  for (const int i : order) {
    // Non-unique: every third value comes again under another suffix.
    const int value = unique ? i : i - i % 3;
    const TKey key = MakeKey(slot, value, i + 1, c.skewed);
    const std::int32_t link = 1 + static_cast<std::int32_t>(gen() % 2000);
    const TKey part(key.begin(), key.begin() + (unique ? key.size() : valueBytes));
    bool exists = false;
    for (auto [it, end] = model.equal_range(part); it != end; ++it)
      exists |= CompareIndexKeys(layout, it->second.first.data(), key.data(), layout.KeyLength) == 0;
    if (exists) {
      EXPECT_EQ(CodeOf([&] { tree.InsertIndexKey(key.data(), link); }), KORVEL_KEYVIOL);
    } else {
      tree.InsertIndexKey(key.data(), link);
      model.emplace(part, std::make_pair(key, link));
      present.push_back(key);
      ASSERT_TRUE(tree.KeyExists(key.data()));
    }
    check("insert", i);
  }
  EXPECT_GE(tree.Depth(), c.minDepth);

  // Random deletes down to empty.
  std::shuffle(present.begin(), present.end(), gen);
  for (std::size_t n = 0; n < present.size(); ++n) {
    const TKey& key = present[n];
    tree.DeleteIndexKey(key.data());
    const TKey part(key.begin(), key.begin() + (unique ? key.size() : valueBytes));
    for (auto [it, end] = model.equal_range(part); it != end; ++it) {
      if (it->second.first == key) {
        model.erase(it);
        break;
      }
    }
    ASSERT_FALSE(tree.KeyExists(key.data()));
    check("delete", static_cast<int>(n));
  }
  EXPECT_EQ(Store(slot).RootPage(), 0);
  std::vector<std::int32_t> free;
  Store(slot).FreePages(free);
  EXPECT_EQ(static_cast<std::int32_t>(free.size()), Store(slot).PageCount() - pagesBefore);
}

// An insert that starts from the place a look-up of its key remembered
// lands where a descent would put it, also when the tree changed between
// the look-up and the insert (the place is then checked against the pages,
// not trusted): the leaves hold exactly the model's keys after each one.
TEST_P(IndexTreeModelTest, InsertsFromRememberedPlacesMatchTheModel) {
  const ModelCase& c = GetParam();
  const std::uint8_t slot = c.slot;
  const TIndexKeyLayout& layout = Layout(slot);
  TIndexTree& tree = Tree(slot);
  // Whole keys are unique in every index (the suffix tells equal values
  // apart), so one map in index order over the whole key is the model.
  std::map<TKey, std::int32_t, ByIndexOrder> model(ByIndexOrder{&layout, layout.KeyLength});
  std::mt19937 gen(4321u + slot * 17u + static_cast<unsigned>(c.order));
  std::vector<TKey> keys;
  for (int i = 0; i < c.keys; ++i)
    keys.push_back(MakeKey(slot, layout.Unique ? i : i - i % 3, i + 1, c.skewed));
  std::vector<int> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  if (c.order == Order::Descending) std::reverse(order.begin(), order.end());
  if (c.order == Order::Random) std::shuffle(order.begin(), order.end(), gen);
  auto link = [&] { return 1 + static_cast<std::int32_t>(gen() % 2000); };

  for (const int i : order) {
    SCOPED_TRACE("key " + std::to_string(i));
    const TKey& key = keys[static_cast<std::size_t>(i)];
    TInsertPlace place;
    ASSERT_EQ(tree.KeyExists(key.data(), place), model.count(key) > 0);
    // A third of the time the tree changes before the insert: other keys
    // deleted or inserted, maybe splitting or merging the remembered pages.
    const int changes = gen() % 3 == 0 ? 1 + static_cast<int>(gen() % 4) : 0;
    for (int k = 0; k < changes; ++k) {
      if (!model.empty() && gen() % 2 == 0) {
        auto at = model.begin();
        std::advance(at, static_cast<long>(gen() % model.size()));
        if (at->first == key) continue;
        tree.DeleteIndexKey(at->first.data());
        model.erase(at);
      } else {
        const TKey& other = keys[gen() % keys.size()];
        if (other == key || model.count(other) > 0) continue;
        const std::int32_t l = link();
        tree.InsertIndexKey(other.data(), l);
        model[other] = l;
      }
    }
    const std::int32_t l = link();
    if (model.count(key) > 0) {
      EXPECT_EQ(CodeOf([&] { tree.InsertIndexKey(key.data(), l, place); }), KORVEL_KEYVIOL);
    } else {
      tree.InsertIndexKey(key.data(), l, place);
      model[key] = l;
    }
    ASSERT_NO_THROW(tree.CheckInvariants());
    ASSERT_EQ(LeafEntries(slot),
              (std::vector<std::pair<TKey, std::int32_t>>(model.begin(), model.end())));
  }
  // The places walked more than one level.
  EXPECT_GE(tree.Depth(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, IndexTreeModelTest,
    ::testing::Values(
        ModelCase{"IntegerAscending", slots::kId, 600, Order::Ascending, 2},
        ModelCase{"IntegerDescending", slots::kId, 600, Order::Descending, 2},
        ModelCase{"IntegerDescendingFieldRandomPacked2", slots::kIdDesc, 600, Order::Random, 2},
        ModelCase{"Name337Random", slots::kName, 160, Order::Random, 5},
        ModelCase{"Name337Ascending", slots::kName, 120, Order::Ascending, 5},
        ModelCase{"Name337Descending", slots::kName, 120, Order::Descending, 5},
        ModelCase{"NameNonUniquePacked3Random", slots::kNameDup, 200, Order::Random, 4},
        ModelCase{"NameNonUniquePacked3SkewedRandom", slots::kNameDup, 400, Order::Random, 2, true},
        ModelCase{"NameNonUniquePacked3SkewedAscending", slots::kNameDup, 400, Order::Ascending, 2,
                  true},
        ModelCase{"CodeDescendingCaseInsensitivePacked1", slots::kCodeDesc, 600, Order::Random, 2},
        ModelCase{"CodePacked3Descending", slots::kCode, 600, Order::Descending, 2},
        ModelCase{"TagRandom", slots::kTag, 500, Order::Random, 3},
        ModelCase{"FullTextWithoutCounts", slots::kText, 600, Order::Random, 2}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel
