// A tree built bottom-up from sorted keys against a model: for every index
// shape (plain, packed three ways, descending, case-insensitive, long keys,
// no key counts) the built tree passes every tree check, its leaves hold
// exactly the sorted keys, every key is found, and the tree then takes
// random inserts and deletes as any tree does, down to empty.

#include "cursor/btree/bulk_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "cursor/btree/tests/tree_fixture.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::TKey;
namespace slots = testing::tree_slots;

struct BulkCase {
  // It becomes the test's name through the lambda of the suite below, so it must be unique there
  // and made of letters and digits.
  const char* name;
  std::uint8_t slot;
  int keys;
  // A lower bound on the depth: it keeps a case from passing on a tree too flat for the shape it
  // is meant to cover.
  int minDepth;
};

// gtest prints a failing case's parameter with this operator; without it the message would show
// the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const BulkCase& c) { return out << c.name; }

class BulkBuildTest : public ::testing::TestWithParam<BulkCase>, protected testing::TreeFixture {
 protected:
  // The i-th key of the slot's key space (distinct for distinct i).
  TKey MakeKey(std::uint8_t slot, int i) {
    // The step of 13 keeps integers distinct, and the start makes them cross zero: i = 538 gives
    // -6 and i = 539 gives 7, so larger cases order negative keys against positive ones.
    if (slot == slots::kId || slot == slots::kIdDesc) return IntKey(slot, i * 13 - 7000);
    static const char kChars[] = "aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789";
    // Seeding from i alone makes a key a function of slot and i. The test can ask for the same key
    // again, or for one past the end, without storing it.
    std::mt19937 gen(static_cast<std::uint32_t>(i) * 2654435761u);
    std::string text;
    // About one text in seven is 1 to 120 characters long, the others 2 to 7, so packed pages mix
    // short and long entries.
    const int length = gen() % 7 == 0 ? 1 + static_cast<int>(gen() % 120) : 2 + i % 6;
    for (int c = 0; c < length; ++c) text += kChars[gen() % (sizeof kChars - 1)];
    // Unique text indexes get a distinct tail; the others tell equals apart
    // by the suffix.
    if (Layout(slot).Unique || slot == slots::kText) text += "#" + std::to_string(i);
    // The suffix i + 1 differs for each i, which keeps equal texts in a non-unique index apart as
    // whole keys.
    return TextKey(slot, text, i + 1);
  }

  void Empty(std::uint8_t slot) {
    // A build refuses an index that has a root page, so a tree already there is freed first. Root
    // 0 means there is none.
    if (Store(slot).RootPage() != 0) Tree(slot).FreeAllPages();
  }

  // Puts entries in the order of the index's own comparison over the whole key, suffix included.
  // Which of several equal keys stays is unspecified, but the build is fed from the result, so
  // tree and model agree.
  std::vector<std::pair<TKey, std::int32_t>> Sorted(std::uint8_t slot,
                                                    std::vector<std::pair<TKey, std::int32_t>> v) {
    const TIndexKeyLayout& layout = Layout(slot);
    std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) {
      return CompareIndexKeys(layout, a.first.data(), b.first.data(), layout.KeyLength) < 0;
    });
    // Keys equal under the collation (case-insensitive ones) keep one.
    v.erase(std::unique(v.begin(), v.end(),
                        [&](const auto& a, const auto& b) {
                          return CompareIndexKeys(layout, a.first.data(), b.first.data(),
                                                  layout.KeyLength) == 0;
                        }),
            v.end());
    return v;
  }
};

TEST_P(BulkBuildTest, BuiltTreeMatchesTheModelAndTakesChanges) {
  const BulkCase& c = GetParam();
  const std::uint8_t slot = c.slot;
  TIndexTree& tree = Tree(slot);
  Empty(slot);
  std::mt19937 gen(99u + slot);

  std::vector<std::pair<TKey, std::int32_t>> entries;
  for (int i = 0; i < c.keys; ++i) {
    entries.emplace_back(MakeKey(slot, i), 1 + static_cast<std::int32_t>(gen() % 2000));
  }
  std::vector<std::pair<TKey, std::int32_t>> model = Sorted(slot, entries);

  {
    // The build's scope ends before the finished tree is read through the fixture's own tree
    // object.
    TIndexBulkBuild build(Layout(slot), Store(slot));
    for (std::size_t i = 0; i < model.size(); ++i) {
      build.Add(model[i].first.data(), model[i].second);
      // The half-built state is checked after keys 1, 98, 195 and so on, when the right edge is
      // still open.
      if (i % 97 == 0) {
        ASSERT_NO_THROW(build.CheckInvariants());
      }
    }
    build.Finish();
    ASSERT_NO_THROW(build.CheckInvariants());
    EXPECT_EQ(build.KeysAdded(), static_cast<std::int64_t>(model.size()));
  }
  ASSERT_NO_THROW(tree.CheckInvariants());
  // Keys are compared as bytes here, so under a case-insensitive index the stored spelling must
  // match too.
  ASSERT_EQ(LeafEntries(slot), model);
  EXPECT_EQ(tree.RecordCount(), static_cast<std::int64_t>(model.size()));
  EXPECT_GE(tree.Depth(), c.minDepth);
  for (const auto& [key, link] : model) ASSERT_TRUE(tree.KeyExists(key.data()));
  // Index c.keys + 5 was never handed to the build, so its key must be missing.
  EXPECT_FALSE(tree.KeyExists(MakeKey(slot, c.keys + 5).data()));
  // The full-text index keeps no key counts; -1 asks for the check without an expected total.
  ASSERT_TRUE(tree.CheckIndexSubtree(Store(slot).RootPage(), nullptr,
                                     Layout(slot).FullText ? -1 : std::int64_t(model.size())));

  // The tree carries on as one built key by key: new keys in, random keys
  // out, then everything out.
  for (int i = c.keys; i < c.keys + c.keys / 4; ++i) {
    const TKey key = MakeKey(slot, i);
    bool exists = false;
    // New keys are appended to the model unsorted, so the search for an equal one is linear.
    // Inserting an equal key would raise a key violation and end the test.
    for (const auto& e : model) {
      exists |= CompareIndexKeys(Layout(slot), e.first.data(), key.data(), KeyLength(slot)) == 0;
    }
    if (exists) continue;
    tree.InsertIndexKey(key.data(), 7);
    model.emplace_back(key, 7);
  }
  // The appended keys must be moved to their index order before the leaves can be compared.
  model = Sorted(slot, model);
  ASSERT_NO_THROW(tree.CheckInvariants());
  ASSERT_EQ(LeafEntries(slot), model);
  std::shuffle(model.begin(), model.end(), gen);
  for (std::size_t n = 0; n < model.size(); ++n) {
    tree.DeleteIndexKey(model[n].first.data());
    // Checks are spaced out to keep big cases fast: 11250 keys are checked each 450 deletes, 25
    // keys just at the first. The last delete is checked in any case.
    if (n % std::max<std::size_t>(31, model.size() / 25) == 0 || n + 1 == model.size()) {
      SCOPED_TRACE(n);
      ASSERT_NO_THROW(tree.CheckInvariants());
      ASSERT_EQ(LeafEntries(slot).size(), model.size() - n - 1);
    }
  }
  EXPECT_EQ(Store(slot).RootPage(), 0);
}

// The depths follow from page capacity. An integer leaf holds 112 keys, so 9000 keys need at least
// 81 leaves; an inner page has room for 77 entries of 13 bytes, which forces a third level.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BulkBuildTest,
    ::testing::Values(BulkCase{"IntegerOneLeaf", slots::kId, 20, 1},
                      BulkCase{"IntegerTwoLevels", slots::kId, 400, 2},
                      BulkCase{"IntegerThreeLevels", slots::kId, 9000, 3},
                      BulkCase{"IntegerDescendingPacked2", slots::kIdDesc, 3000, 2},
                      BulkCase{"LongNamesThreeKeysALeaf", slots::kName, 300, 4},
                      BulkCase{"NameNonUniquePacked3", slots::kNameDup, 900, 3},
                      BulkCase{"CodeDescendingCaseInsensitivePacked1", slots::kCodeDesc, 2000, 2},
                      BulkCase{"CodePacked3", slots::kCode, 2000, 2},
                      BulkCase{"NotesSixALeaf", slots::kNote, 700, 3},
                      BulkCase{"TagsThirteenAnInnerPage", slots::kTag, 1500, 3},
                      BulkCase{"FullTextWithoutCounts", slots::kText, 2000, 2}),
    [](const ::testing::TestParamInfo<BulkCase>& info) { return std::string(info.param.name); });

class BulkBuildRulesTest : public ::testing::Test, protected testing::TreeFixture {};

TEST_F(BulkBuildRulesTest, NoKeysLeaveTheIndexEmpty) {
  Tree(slots::kId).FreeAllPages();
  TIndexBulkBuild build(Layout(slots::kId), Store(slots::kId));
  // Finishing without a single Add must not create a root page, since an empty index is one whose
  // root is 0.
  build.Finish();
  EXPECT_NO_THROW(build.CheckInvariants());
  EXPECT_EQ(Store(slots::kId).RootPage(), 0);
  EXPECT_EQ(Tree(slots::kId).Depth(), 0);
}

TEST_F(BulkBuildRulesTest, KeysMustAscendStrictly) {
  const std::uint8_t slot = slots::kCodeDesc;  // descending and case-insensitive
  if (Store(slot).RootPage() != 0) Tree(slot).FreeAllPages();
  const TIndexKeyLayout& layout = Layout(slot);
  TKey low = TextKey(slot, "b", 1);
  TKey high = TextKey(slot, "d", 1);
  // In a descending index "d" comes before "b", so the two are swapped to make low the earlier key
  // in index order, whatever the slot's direction.
  if (CompareIndexKeys(layout, low.data(), high.data(), layout.KeyLength) > 0) std::swap(low, high);
  const TKey between = TextKey(slot, "c", 1);
  TIndexBulkBuild build(layout, Store(slot));
  build.Add(between.data(), 1);
  // A key before the last one is a caller's mistake and throws logic_error; an equal key is a data
  // error and carries the key violation code.
  EXPECT_THROW(build.Add(low.data(), 2), std::logic_error);
  EXPECT_EQ(CodeOf([&] { build.Add(between.data(), 3); }), KORVEL_KEYVIOL);
  // Neither refusal may spoil the build: it still takes a later key, and the tree ends with just
  // the two accepted entries.
  build.Add(high.data(), 4);
  build.Finish();
  EXPECT_NO_THROW(Tree(slot).CheckInvariants());
  EXPECT_EQ(LeafEntries(slot), (std::vector<std::pair<TKey, std::int32_t>>{{between, 1}, {high, 4}}));
}

TEST_F(BulkBuildRulesTest, OnlyAnEmptyIndexIsBuilt) {
  const TKey key = IntKey(slots::kId, 5);
  // The constructor must find a root page to refuse, so an empty index gets one key first.
  if (Store(slots::kId).RootPage() == 0) Tree(slots::kId).InsertIndexKey(key.data(), 1);
  EXPECT_THROW(TIndexBulkBuild(Layout(slots::kId), Store(slots::kId)), std::logic_error);
}

}  // namespace
}  // namespace korvel
