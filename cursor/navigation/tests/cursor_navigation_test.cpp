// The navigation unit on its own: natural-order steps against a sorted list
// of the visible slots, index-order steps along a real tree against a
// sorted list of its keys within random ranges, the landing of a vanished
// record, open and close, and each invariant broken on purpose.

#include "cursor/navigation/cursor_navigation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/btree/tests/tree_fixture.h"

namespace korvel::testing {
namespace {

// Long runs: KORVEL_NAVIGATION_STEPS=<steps per round>.
int StepsPerRound(int fallback) {
  const char* text = std::getenv("KORVEL_NAVIGATION_STEPS");
  // atoi gives 0 for text that does not start with a number, so an unset, non-numeric, zero or
  // negative setting all end in the caller's fallback.
  const int steps = text != nullptr ? std::atoi(text) : 0;
  return steps > 0 ? steps : fallback;
}

// The natural-order model: the visible slots, sorted.
struct NaturalModel {
  // Must stay ascending and without duplicates: the binary searches here and in the test depend on
  // it, and an element's index plus one is its logical number.
  std::vector<std::int32_t> visible;
  // Slots in the table, hidden ones included; physical numbers run from 1 to this.
  std::int32_t size = 0;

  std::int32_t Count() const { return static_cast<std::int32_t>(visible.size()); }
  bool Visible(std::int32_t p) const {
    return std::binary_search(visible.begin(), visible.end(), p);
  }
  // Counts the visible slots at or before p. With {2, 5, 9} the rank of 5 is 2, but hidden 6 also
  // gives 2, so callers ask Visible first and expect logical number 0 for a hidden slot.
  std::int32_t Rank(std::int32_t p) const {
    return static_cast<std::int32_t>(std::upper_bound(visible.begin(), visible.end(), p) -
                                     visible.begin());
  }
};

// The part of the position compared after a step. Physical 0 means no slot, and logical 0 means
// that no number is known.
struct Expected {
  std::int32_t physical = 0;
  std::int32_t logical = 0;
  bool bof = false;
  bool eof = false;
};

// Uses EXPECT rather than ASSERT so that one bad step reports all its wrong fields; the random
// loops then stop by asking HasFailure.
void ExpectState(const TCursorNavigation& unit, const Expected& want, const std::string& step) {
  const TCursorPosition& p = unit.Position();
  EXPECT_EQ(p.Physical, want.physical) << step;
  EXPECT_EQ(p.Logical, want.logical) << step;
  EXPECT_EQ(p.Bof, want.bof) << step;
  EXPECT_EQ(p.Eof, want.eof) << step;
}

// Runs the unit and the sorted list side by side: each round draws a table, then each step applies
// one random operation to the unit, works out the same result from the list and compares the two.
// The fixed seed makes a failing round and step repeatable.
TEST(CursorNavigationTest, NaturalOrderStepsFollowASortedModel) {
  std::mt19937 random(35);
  const int steps = StepsPerRound(250);
  for (int round = 0; round < 8; ++round) {
    NaturalModel model;
    model.size = 5 + static_cast<std::int32_t>(random() % 40);
    TRecordsBitmap bitmap;
    bitmap.SetSize(model.size);
    // Between 10 and 89 percent of the slots are visible. A small table at a low density can start
    // with none, which exercises the empty state.
    const int density = 10 + static_cast<int>(random() % 80);
    for (std::int32_t p = 1; p <= model.size; ++p) {
      if (static_cast<int>(random() % 100) < density) {
        bitmap.SetBit(p);
        model.visible.push_back(p);
      }
    }
    TCursorNavigation unit;
    unit.Open();
    // Open leaves the cursor before any slot, yet with logical number 1; the first real position
    // comes from NaturalFirst below.
    Expected want{0, 1, false, false};
    ExpectState(unit, want, "open");
    unit.NaturalFirst(bitmap);
    for (int step = 0; step < steps; ++step) {
      const int op = static_cast<int>(random() % 8);
      const std::string where = "round " + std::to_string(round) + " step " +
                                std::to_string(step) + " op " + std::to_string(op);
      const Expected before{unit.Position().Physical, unit.Position().Logical,
                            unit.Position().Bof, unit.Position().Eof};
      const std::int32_t count = model.Count();
      // Turns a 0-based index of the list into a full state: with {3, 8}, index 1 is physical 8,
      // logical 2, with neither end mark.
      auto onSlot = [&](std::size_t i) {
        return Expected{model.visible[i], static_cast<std::int32_t>(i) + 1, false, false};
      };
      const Expected empty{0, 0, true, true};
      if (op == 0) {
        unit.NaturalFirst(bitmap);
        want = count == 0 ? empty : onSlot(0);
      } else if (op == 1) {
        unit.NaturalLast(bitmap);
        want = count == 0 ? empty : onSlot(static_cast<std::size_t>(count) - 1);
      } else if (op == 2 || op == 3) {
        // An empty position can outlast the empty table, because a later op 6 may show a slot
        // without moving the cursor. Stepping from there is not modelled, so the step is passed
        // over.
        if (unit.Empty()) continue;
        const std::int32_t n = static_cast<std::int32_t>(random() % 11) - 5;
        unit.NaturalSkip(bitmap, n);
        if (n == 0) {
          want = before;
        } else if (count == 0) {
          want = empty;
        } else {
          // The current slot may have been hidden by op 6, so each direction needs its own search.
          // On hidden 6 in {2, 5, 9} both searches give 2: one step on is index 2 (slot 9), one
          // step back is index 1 (slot 5). On visible 5 they give 2 and 1, so the slot itself is
          // not counted as a step.
          const auto first = std::upper_bound(model.visible.begin(), model.visible.end(),
                                              before.physical) - model.visible.begin();
          const auto at = std::lower_bound(model.visible.begin(), model.visible.end(),
                                           before.physical) - model.visible.begin();
          const std::int64_t i = n > 0 ? first + n - 1 : at + n;
          if (i >= 0 && i < count) {
            want = onSlot(static_cast<std::size_t>(i));
          } else {
            // A step past either end does not move to the last reachable slot: slot and number
            // stay as they were and just the mark for that direction is set.
            want = before;
            want.bof = n < 0;
            want.eof = n > 0;
          }
        }
      } else if (op == 4) {
        // Draws -2 to count + 2, so numbers beyond both ends occur. Unlike a skip, such a number
        // does move the cursor, to the first or last visible slot, and sets the matching end mark.
        const std::int32_t n = static_cast<std::int32_t>(random() % (count + 5)) - 2;
        unit.NaturalGotoLogical(bitmap, n);
        if (count == 0) {
          want = empty;
        } else if (n < 1) {
          want = onSlot(0);
          want.bof = true;
        } else if (n > count) {
          want = onSlot(static_cast<std::size_t>(count) - 1);
          want.eof = true;
        } else {
          want = onSlot(static_cast<std::size_t>(n) - 1);
        }
      } else if (op == 5) {
        const std::int32_t n = static_cast<std::int32_t>(random() % (model.size + 6)) - 2;
        unit.GotoPhysical(n, model.size);
        // GotoPhysical limits the number to the table but does not look at visibility, so it may
        // stand on a hidden slot. The logical number stays 0 until NaturalNearest settles the
        // position.
        const std::int32_t p = std::clamp(n, 1, model.size);
        ExpectState(unit, Expected{p, 0, false, false}, where + " physical");
        unit.NaturalNearest(bitmap);
        // The nearest slot is the first visible one at or after p, and the last visible one if
        // none follows. With {2, 5}, p = 3 gives slot 5 and so does p = 6.
        const auto above = std::lower_bound(model.visible.begin(), model.visible.end(), p);
        if (count == 0) {
          want = empty;
        } else if (above != model.visible.end()) {
          want = onSlot(static_cast<std::size_t>(above - model.visible.begin()));
        } else {
          want = onSlot(static_cast<std::size_t>(count) - 1);
        }
      } else if (op == 6) {
        // Another cursor's write: a slot comes or goes, the number follows.
        const std::int32_t p = 1 + static_cast<std::int32_t>(random() % model.size);
        // Bitmap and list must change together; inserting at the upper bound keeps the list
        // sorted.
        if (model.Visible(p)) {
          bitmap.ClearBit(p);
          model.visible.erase(std::find(model.visible.begin(), model.visible.end(), p));
        } else {
          bitmap.SetBit(p);
          model.visible.insert(std::upper_bound(model.visible.begin(), model.visible.end(), p),
                               p);
        }
        // Renumbering never moves the cursor. On slot 5 of {2, 5}, hiding slot 2 changes the
        // logical number from 2 to 1, while hiding slot 5 itself makes it 0.
        unit.NaturalRenumber(bitmap);
        want = before;
        if (!unit.Empty() && before.physical >= 1)
          want.logical = model.Visible(before.physical) ? model.Rank(before.physical) : 0;
      } else {
        // A rolled-back append: the table's last slots are gone.
        if (unit.Empty() || model.size <= 5) continue;
        // Cuts one to three slots. As this runs only above size 5, at least 3 remain, and the
        // draws modulo the size elsewhere never divide by zero.
        const std::int32_t size = model.size - 1 - static_cast<std::int32_t>(random() % 3);
        model.size = size;
        bitmap.SetSize(size);
        model.visible.erase(std::upper_bound(model.visible.begin(), model.visible.end(), size),
                            model.visible.end());
        unit.NaturalReseek(bitmap);
        const std::int32_t left = model.Count();
        // A slot that survived the cut keeps its place and end marks, and is only renumbered.
        // Otherwise the cursor falls back to the last visible slot: on 9 of {2, 4, 9}, a cut to 7
        // lands on slot 4, logical 2.
        if (before.physical <= size) {
          want = before;
          want.logical = model.Visible(before.physical) ? model.Rank(before.physical) : 0;
        } else if (left == 0) {
          want = empty;
        } else {
          want = onSlot(static_cast<std::size_t>(left) - 1);
          // Landed before the vanished slot: a backward step stays there.
          ExpectState(unit, want, where + " reseek");
          EXPECT_TRUE(unit.ConsumeLanding(-1)) << where;
        }
      }
      ExpectState(unit, want, where);
      EXPECT_NO_THROW(unit.CheckInvariants(true, false, 0, &bitmap)) << where;
      // Later steps would start from a state that no longer matches the model and only add noise,
      // so the test ends at the first bad step.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Gives the tests a real tree whose entries can be computed instead of listed: logical number,
// link and key all follow from the entry's index.
class CursorNavigationTreeTest : public ::testing::Test, protected TreeFixture {
 protected:
  CursorNavigationTreeTest() : TreeFixture(400) {}

  static constexpr std::uint8_t kSlot = tree_slots::kId;

  // Keys 10, 20, ... with links 1, 2, ..., inserted in a shuffled order.
  void Build(int count) {
    // The shuffle makes the order of the entries come from their keys and not from the order of
    // insertion. Links are tied to the key, so i = 4 always inserts key 50 with link 5.
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(9));
    for (int i : order) {
      const TKey key = IntKey(kSlot, (i + 1) * 10);
      Tree(kSlot).InsertIndexKey(key.data(), i + 1);
    }
    count_ = count;
  }

  // Entry i (1-based): key i * 10, link i.
  void ExpectOnEntry(const TCursorNavigation& unit, std::int64_t i, bool bof, bool eof,
                     const std::string& where) {
    const TCursorPosition& p = unit.Position();
    // This ASSERT leaves only the helper, not the calling test; the caller finds the failure
    // through HasFailure.
    ASSERT_TRUE(p.Tree.Valid()) << where;
    EXPECT_EQ(p.Logical, i) << where;
    EXPECT_EQ(p.Tree.Record, i) << where;
    const TKey key = IntKey(kSlot, static_cast<std::int32_t>(i * 10));
    // The position's key room is wider than the index key, so only the bytes the index uses are
    // compared.
    EXPECT_EQ(TKey(p.Key.begin(), p.Key.begin() + KeyLength(kSlot)), key) << where;
    EXPECT_EQ(p.Bof, bof) << where;
    EXPECT_EQ(p.Eof, eof) << where;
  }

  int count_ = 0;
};

TEST_F(CursorNavigationTreeTest, IndexStepsStayWithinRandomRanges) {
  Build(300);
  TTreeWalk walk(Layout(kSlot), Store(kSlot));
  const std::uint32_t keyLength = KeyLength(kSlot);
  std::mt19937 random(53);
  const int steps = StepsPerRound(120);
  for (int round = 0; round < 6; ++round) {
    // A range of keys lo..hi (tens, or between them), its logical bounds
    // from the tree as the cursor computes them.
    const std::int32_t lo = static_cast<std::int32_t>(random() % 3200);
    // Keys run from 10 to 3000 while lo reaches 3199, and a narrow range can fall between two
    // keys, so empty ranges occur as well.
    const std::int32_t hi = lo + static_cast<std::int32_t>(random() % 1500);
    const TKey low = IntKey(kSlot, lo);
    const TKey high = IntKey(kSlot, hi);
    TCursorKeyRange range;
    range.Set(low.data(), high.data(), keyLength);
    // The key limits must be set before the walk can turn them into logical bounds, and the bounds
    // must be stored before Count means anything.
    const TRangeBounds bounds = walk.ComputeRangeBounds(range.StartKey(), range.EndKey());
    range.SetBoundsNormalized(bounds.First, bounds.Last);
    // Rounds lo up and hi down to whole entries. 25..47 gives first 3 and last 4, so two entries
    // (keys 30 and 40); 41..48 gives first 5 and last 4, so none.
    const std::int64_t first = std::max<std::int64_t>((lo + 9) / 10, 1);
    const std::int64_t last = std::min<std::int64_t>(hi / 10, count_);
    const std::int32_t visible = first <= last ? static_cast<std::int32_t>(last - first + 1) : 0;
    const std::string name = "range " + std::to_string(lo) + ".." + std::to_string(hi);
    ASSERT_EQ(range.Count(), visible) << name;

    TCursorNavigation unit;
    unit.Open();
    unit.TreeFirst(walk, range, visible, keyLength);
    if (visible == 0) {
      EXPECT_TRUE(unit.Empty()) << name;
      unit.TreeLast(walk, range, visible, keyLength);
      EXPECT_TRUE(unit.Empty()) << name;
      continue;
    }
    // Counts entries of the whole tree, not of the range, as the unit's logical number does here.
    std::int64_t at = first;
    ExpectOnEntry(unit, at, false, false, name + " first");
    for (int step = 0; step < steps; ++step) {
      const int op = static_cast<int>(random() % 5);
      const std::string where = name + " step " + std::to_string(step);
      bool bof = false;
      bool eof = false;
      if (op == 0) {
        unit.TreeFirst(walk, range, visible, keyLength);
        at = first;
      } else if (op == 1) {
        unit.TreeLast(walk, range, visible, keyLength);
        at = last;
      } else if (op == 2) {
        const std::int32_t n = static_cast<std::int32_t>(random() % visible) + 1;
        unit.TreeGotoInRange(walk, range, n, keyLength);
        // The number passed in is relative to the range: with first 3, n = 2 is entry 4.
        at = first + n - 1;
      } else {
        static constexpr std::int32_t kSteps[] = {1, -1, 1, -1, 2, -3, 7, -7, 40};
        const std::int32_t n = kSteps[random() % std::size(kSteps)];
        unit.TreeSkip(walk, range, n, keyLength);
        // The range ends act like the ends of the table. With last 10, a step of 2 from entry 9
        // would reach 11, so the cursor stays on 9 with Eof set.
        if (at + n < first || at + n > last) {
          bof = n < 0;
          eof = n > 0;
        } else {
          at += n;
        }
      }
      ExpectOnEntry(unit, at, bof, eof, where);
      EXPECT_TRUE(unit.TreeKeyInRange(range, Layout(kSlot), keyLength)) << where;
      EXPECT_EQ(unit.TreeReadAheadCount(walk, 1, 1), 1) << where;
      EXPECT_NO_THROW(unit.CheckInvariants(true, true, keyLength, nullptr)) << where;
      if (::testing::Test::HasFailure()) return;
    }
    // A place outside the range is not in it.
    if (last < count_) {
      TTreePosition outside;
      // The walk knows nothing of the range, and TakeTreePosition accepts what it is given, so the
      // cursor can be put just past the end to test the refusal.
      ASSERT_TRUE(walk.GotoLogical(last + 1, outside));
      unit.TakeTreePosition(outside, keyLength);
      EXPECT_FALSE(unit.TreeKeyInRange(range, Layout(kSlot), keyLength)) << name;
    }
  }
}

TEST(CursorNavigationTest, ALandingServesOneStepOfItsDirection) {
  struct Case {
    int compare;    // how the landing record compares with the vanished one
    int direction;  // the step that follows
    bool onRecord;
    bool stays;
  };
  const Case cases[] = {
      {1, 1, true, true},     // landed after, next: already there
      {1, -1, true, false},   // landed after, prior: steps back
      {-1, -1, true, true},   // landed before, prior: already there
      {-1, 1, true, false},   // landed before, next: steps on
      {0, 1, true, false},    // found it again: no landing
      {1, 1, false, false},   // off the end: nothing to keep
      {-1, -1, false, false}, // off the beginning: nothing to keep
  };
  for (const Case& c : cases) {
    TCursorNavigation unit;
    unit.Open();
    unit.StandOnSlot(4);
    // The sign tells the side: positive means the cursor landed after the vanished record and so
    // already stands on the next one. A step is absorbed only when its direction has the same
    // sign.
    unit.RecordLanding(c.compare);
    const std::string name = std::to_string(c.compare) + "/" + std::to_string(c.direction);
    if (!c.onRecord) {
      // A seek that ends off an end within the operation that recorded the
      // landing: the landing goes with the record.
      if (c.compare > 0) {
        unit.MarkEof(true);
      } else {
        unit.MarkBof(true);
      }
      EXPECT_EQ(unit.Position().Landing(), TLanding::None) << name;
      EXPECT_NO_THROW(unit.Position().CheckInvariants(0, false)) << name;
    }
    EXPECT_EQ(unit.ConsumeLanding(c.direction), c.stays) << name;
    // Used up either way.
    EXPECT_FALSE(unit.ConsumeLanding(c.direction)) << name;
  }
  TCursorNavigation unit;
  unit.StandOnSlot(4);
  unit.RecordLanding(1);
  // A landing that was only recorded goes when it is forgotten; one stored by KeepLanding does
  // not, as the next test shows.
  unit.ForgetLanding();
  EXPECT_FALSE(unit.ConsumeLanding(1));
}

// A kept landing (the cursor's own delete) outlives the start of later
// operations, serves one step, and goes with any move of the position.
TEST(CursorNavigationTest, AKeptLandingLastsUntilAStepOrAMove) {
  // "none" is the control: it alone must leave the landing in place, which shows that the moves,
  // and not the set-up, remove it in the other rows.
  const std::vector<std::pair<std::string, std::function<void(TCursorNavigation&)>>> moves = {
      {"none", [](TCursorNavigation&) {}},
      {"stand on a slot", [](TCursorNavigation& u) { u.StandOnSlot(5); }},
      {"assign", [](TCursorNavigation& u) { u.Assign(2, 4, false, false); }},
      {"tree position",
       [](TCursorNavigation& u) {
         TTreePosition tree;
         tree.Page = 5;
         tree.Logical = 2;
         tree.Record = 4;
         u.TakeTreePosition(tree, 4);
       }},
      {"end mark", [](TCursorNavigation& u) { u.MarkEof(true); }},
      {"both end marks", [](TCursorNavigation& u) { u.MarkEnds(true, false); }},
      {"open", [](TCursorNavigation& u) { u.Open(); }},
      {"empty", [](TCursorNavigation& u) { u.SetEmpty(); }},
  };
  for (const auto& [name, move] : moves) {
    for (int compare : {1, -1}) {
      SCOPED_TRACE(name + " " + std::to_string(compare));
      TCursorNavigation unit;
      unit.Open();
      unit.StandOnSlot(4);
      unit.SetLogical(2);
      unit.KeepLanding(compare);
      // Two operations start without taking it.
      unit.ForgetLanding();
      unit.ForgetLanding();
      EXPECT_NO_THROW(unit.Position().CheckInvariants(0, false));
      move(unit);
      const bool kept = name == "none";
      EXPECT_EQ(unit.Position().Landing() != TLanding::None, kept);
      // The opposite direction is tried first on purpose: it must be refused even where the
      // landing was kept, and must still use it up.
      EXPECT_FALSE(unit.ConsumeLanding(-compare));
      // A step the other way used it up too.
      EXPECT_FALSE(unit.ConsumeLanding(compare));
      EXPECT_NO_THROW(unit.Position().CheckInvariants(0, false));
    }
  }
  TCursorNavigation unit;
  unit.Open();
  unit.StandOnSlot(4);
  unit.KeepLanding(1);
  unit.ForgetLanding();
  EXPECT_TRUE(unit.ConsumeLanding(1));
  unit.ForgetLanding();
  EXPECT_FALSE(unit.ConsumeLanding(1));
  // Found the record itself: nothing kept.
  unit.KeepLanding(0);
  EXPECT_EQ(unit.Position().Landing(), TLanding::None);
  EXPECT_NO_THROW(unit.Position().CheckInvariants(0, false));
}

TEST(CursorNavigationTest, OpenAndCloseStartAndEndClean) {
  TCursorNavigation unit;
  unit.Open();
  // Gives the position and its flags values other than their defaults, so that a field Close
  // forgets to reset shows in the checks below.
  unit.StandOnSlot(9);
  unit.SetLogical(3);
  TTreePosition tree;
  tree.Page = 5;
  tree.Logical = 3;
  tree.Record = 9;
  tree.Key[0] = 7;
  unit.TakeTreePosition(tree, 4);
  unit.SetCachedKey(2);
  unit.SetSlotScan(true);
  unit.RecordLanding(1);
  unit.Close();
  const TCursorPosition& p = unit.Position();
  EXPECT_EQ(p.Physical, 0);
  EXPECT_EQ(p.Logical, 0);
  EXPECT_FALSE(p.Bof);
  EXPECT_FALSE(p.Eof);
  EXPECT_FALSE(p.Tree.Valid());
  EXPECT_EQ(p.Key[0], 0);
  EXPECT_FALSE(unit.SlotScan());
  EXPECT_EQ(p.Landing(), TLanding::None);
  EXPECT_NO_THROW(unit.CheckInvariants(false, false, 0, nullptr));
  unit.Open();
  EXPECT_EQ(unit.Position().Logical, 1);
  EXPECT_EQ(unit.Position().Entry, 1);
  unit.ForgetTreePlace();
  EXPECT_FALSE(unit.Position().Tree.Valid());
}

// The current key under keys of changing length, against a model of the
// whole key room: a key takes its bytes, a longer earlier key's tail stays
// until the key is cleared, and clearing (empty, forget, close) leaves the
// whole room zero, however long the keys were. Invariant 5 is checked after
// every step, so a clear that misses bytes a key took is caught.
TEST(CursorNavigationTest, TheCurrentKeyClearsEveryByteAKeyTook) {
  std::mt19937 random(41);
  TCursorNavigation unit;
  unit.Open();
  TCursorPosition::TKey model{};
  TCursorPosition::TKey saved{};
  const std::uint32_t lengths[] = {1, 4, 9, 255, 1024, kTreeKeySize};
  for (int step = 0; step < 400; ++step) {
    const int op = static_cast<int>(random() % 6);
    if (op <= 2) {
      TTreePosition tree;
      tree.Page = 3;
      tree.Logical = 1 + static_cast<std::int64_t>(random() % 50);
      tree.Record = 2;
      const std::uint32_t length = lengths[random() % std::size(lengths)];
      for (std::uint32_t i = 0; i < length; ++i) {
        // Key bytes are never zero, so a byte left behind by an incomplete clear cannot pass for a
        // cleared one.
        tree.Key[i] = static_cast<std::uint8_t>(1 + random() % 255);
      }
      unit.TakeTreePosition(tree, length);
      // Only the new key's bytes are replaced. After a 9-byte key, a 4-byte one leaves bytes 4 to
      // 8 of the old key in the model, and the unit must show the same.
      std::copy_n(tree.Key.begin(), length, model.begin());
      ASSERT_EQ(unit.Position().Tree.KeyBytes, length);
    } else if (op == 3) {
      unit.SetEmpty();
      model.fill(0);
      ASSERT_FALSE(unit.Position().Tree.Valid());
      ASSERT_TRUE(unit.Position().Empty());
    } else if (op == 4) {
      if (random() % 2 == 0) {
        unit.ForgetTreePlace();
      } else {
        unit.Close();
        unit.Open();
      }
      model.fill(0);
      ASSERT_FALSE(unit.Position().Tree.Valid());
    } else {
      // A key saved whole and put back after other index work moved the
      // cursor (as around a look-up through another index).
      saved = unit.Position().Key;
      // Both parts are copied before the other position overwrites them. The restore must bring
      // back the whole room, including a tail beyond the current key's length.
      const TTreePosition tree = unit.Position().Tree;
      TTreePosition other;
      other.Page = 4;
      other.Logical = 2;
      other.Record = 5;
      other.Key[0] = 9;
      unit.TakeTreePosition(other, 1);
      unit.RestoreTreePlace(saved, tree);
      model = saved;
    }
    ASSERT_EQ(unit.Position().Key, model) << "step " << step << " op " << op;
    ASSERT_NO_THROW(unit.Position().CheckInvariants(0, false)) << "step " << step;
  }
}

TEST(CursorNavigationTest, EachBrokenRuleIsNamed) {
  TRecordsBitmap bitmap;
  bitmap.SetSize(5);
  bitmap.SetBit(2);
  bitmap.SetBit(4);
  struct Case {
    const char* rule;
    bool open;
    bool indexOrder;
    std::uint32_t keyLength;
    void (*make)(TCursorNavigation&);
  };
  const Case cases[] = {
      {"1:", true, true, 0, [](TCursorNavigation& u) { u.Assign(-1, 2, false, false); }},
      {"2:", true, false, 0, [](TCursorNavigation& u) { u.StandOnSlot(6); }},
      {"2:", true, false, 0, [](TCursorNavigation& u) { u.StandOnSlot(0); }},
      {"2:", true, false, 0,
       [](TCursorNavigation& u) {
         // Slot 4 is the second visible slot of {2, 4}, so logical number 3 contradicts the
         // bitmap.
         u.StandOnSlot(4);
         u.SetLogical(3);
       }},
      {"3:", true, true, 8,
       [](TCursorNavigation& u) {
         TTreePosition tree;
         tree.Page = 3;
         tree.Logical = 1;
         tree.Record = 2;
         // Takes 5 key bytes while the check is told that the index key has 8.
         u.TakeTreePosition(tree, 5);
       }},
      {"4:", false, false, 0, [](TCursorNavigation& u) { u.SetSlotScan(true); }},
  };
  for (const Case& c : cases) {
    TCursorNavigation unit;
    unit.Open();
    c.make(unit);
    // Caught by hand, not with EXPECT_THROW, because the message must also name the expected rule;
    // another rule failing first would otherwise pass.
    try {
      // Whether the cursor is open is an argument and not read from the unit, so the rule 4 case
      // can be checked as closed although Open was called. The bitmap is given only for natural
      // order.
      unit.CheckInvariants(c.open, c.indexOrder, c.keyLength, c.indexOrder ? nullptr : &bitmap);
      ADD_FAILURE() << "rule " << c.rule << " not noticed";
    } catch (const std::logic_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.rule), std::string::npos) << error.what();
    }
  }
  // The sound states of the same kinds pass.
  TCursorNavigation unit;
  unit.Open();
  unit.StandOnSlot(4);
  unit.SetLogical(2);
  EXPECT_NO_THROW(unit.CheckInvariants(true, false, 0, &bitmap));
  unit.SetEmpty();
  EXPECT_NO_THROW(unit.CheckInvariants(true, false, 0, &bitmap));
  // Rule 5 of the position: a key byte past the used length.
  TCursorPosition position;
  position.Key[7] = 1;
  try {
    position.CheckInvariants(0, false);
    ADD_FAILURE() << "rule 5 not noticed";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("5:"), std::string::npos) << error.what();
  }
  // Taking 8 bytes brings byte 7 within the used length, so the same content that broke the rule
  // now satisfies it.
  position.TakeKey(position.Key.data(), 8);
  EXPECT_NO_THROW(position.CheckInvariants(0, false));
}

}  // namespace
}  // namespace korvel::testing
