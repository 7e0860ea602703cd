// TTreeWalk::StillAt: a kept position is confirmed only while its leaf
// entry holds its key and record. Against a model: whenever it confirms a
// position after random inserts and deletes, a fresh seek of the key finds
// that very entry; a deleted key is never confirmed.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "cursor/btree/tests/tree_fixture.h"
#include "cursor/btree/tree_walk.h"

namespace korvel::testing {
namespace {

// TreeFixture is a protected base, so the tests call its Tree, Store, Layout and IntKey helpers
// directly; gtest builds a new fixture object for each test.
class TreeStillAtTest : public ::testing::Test, protected TreeFixture {};

TEST_F(TreeStillAtTest, OnlyTheEntryItselfConfirmsAPosition) {
  for (std::int32_t v = 1; v <= 400; ++v)
    Tree(tree_slots::kId).InsertIndexKey(IntKey(tree_slots::kId, v * 10).data(), v);
  TTreeWalk walk(Layout(tree_slots::kId), Store(tree_slots::kId));
  TTreePosition at;
  // Keys step by 10 and the link equals the rank, so logical number 200 is key 2000 with record
  // 200.
  ASSERT_TRUE(walk.GotoLogical(200, at));
  EXPECT_TRUE(walk.StillAt(at));
  struct TCase {
    const char* Name;
    void (*Change)(TTreePosition&);
  };
  const TCase cases[] = {
      {"no position", [](TTreePosition& p) { p.Clear(); }},
      {"another entry", [](TTreePosition& p) { p.Entry = p.Entry > 1 ? p.Entry - 1 : 2; }},
      {"an entry past the page", [](TTreePosition& p) { p.Entry = 10000; }},
      {"entry 0", [](TTreePosition& p) { p.Entry = 0; }},
      {"another record", [](TTreePosition& p) { ++p.Record; }},
      {"another key", [](TTreePosition& p) { p.Key[2] ^= 1; }},
      {"a page past the file", [](TTreePosition& p) { p.Page = 1 << 20; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts again from the confirmed position, so a refusal comes from that case's
    // change alone.
    TTreePosition changed = at;
    c.Change(changed);
    EXPECT_FALSE(walk.StillAt(changed));
  }
  // Another page of the tree (an inner page or another leaf).
  for (std::int32_t page = 1; page <= Store(tree_slots::kId).PageCount(); ++page) {
    // The page that really holds the entry is skipped. On the others the entry number, key and
    // record are right and the page alone is wrong.
    if (page == at.Page) continue;
    TTreePosition elsewhere = at;
    elsewhere.Page = page;
    EXPECT_FALSE(walk.StillAt(elsewhere)) << "page " << page;
  }
}

TEST_F(TreeStillAtTest, ConfirmedPositionsAreWhereAFreshSeekLands) {
  std::map<std::int32_t, std::int32_t> model;  // value -> link
  std::mt19937 gen(3621);
  auto key = [&](std::int32_t v) { return IntKey(tree_slots::kId, v); };
  for (std::int32_t i = 0; i < 600; ++i) {
    const auto v = static_cast<std::int32_t>(gen() % 4000);
    if (model.count(v) != 0) continue;
    // The link is taken from the model's size, so the starting keys all have different links.
    model[v] = 1 + static_cast<std::int32_t>(model.size());
    Tree(tree_slots::kId).InsertIndexKey(key(v).data(), model[v]);
  }
  TTreeWalk walk(Layout(tree_slots::kId), Store(tree_slots::kId));
  int confirmed = 0;
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto it = model.begin();
    std::advance(it, static_cast<long>(gen() % model.size()));
    const std::int32_t value = it->first;
    TTreePosition p;
    // Logical numbers count from 1, so the model's first key, at distance 0, is asked for as 1.
    ASSERT_TRUE(walk.GotoLogical(std::distance(model.begin(), it) + 1, p));
    ASSERT_TRUE(walk.StillAt(p));
    bool deleted = false;
    // One to four changes: round 0 makes 1, round 3 makes 4, round 4 makes 1 again.
    for (int change = 0; change < 1 + round % 4; ++change) {
      const auto v = static_cast<std::int32_t>(gen() % 4000);
      if (model.count(v) != 0) {
        // Below 100 keys a delete is skipped, though it still uses up one of the round's changes,
        // so the tree does not run empty.
        if (model.size() < 100) continue;
        Tree(tree_slots::kId).DeleteIndexKey(key(v).data());
        model.erase(v);
        // Stays set once the kept key has gone, whatever the later changes of this round do.
        deleted = deleted || v == value;
      } else {
        model[v] = 1 + static_cast<std::int32_t>(gen() % 1900);
        Tree(tree_slots::kId).InsertIndexKey(key(v).data(), model[v]);
      }
    }
    const bool still = walk.StillAt(p);
    if (deleted) {
      EXPECT_FALSE(still);
      continue;
    }
    // The kept key was not deleted, so it must be found, though other changes may have moved its
    // entry.
    const TTreeSeek seek = walk.SeekKey(key(value).data(), false);
    ASSERT_TRUE(seek.Found);
    if (still) {
      EXPECT_EQ(seek.Position.Page, p.Page);
      EXPECT_EQ(seek.Position.Entry, p.Entry);
      EXPECT_EQ(seek.Position.Record, p.Record);
      ++confirmed;
    } else {
      // The key is still stored, so StillAt may refuse only when its entry now lies on another
      // page or at another number.
      EXPECT_TRUE(seek.Position.Page != p.Page || seek.Position.Entry != p.Entry);
      ++refused;
    }
  }
  // The rounds met both outcomes.
  EXPECT_GT(confirmed, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace korvel::testing
