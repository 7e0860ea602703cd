/*
 * Checks the record bitmap against a plain vector of bool that does the same work one record at a
 * time. A long seeded run of random operations changes both and compares them after each step. The
 * shorter tests pin down the edges: unused bits in the last word, positions far outside the range,
 * operands of different size, and objects that were moved from. Records count from 1, so record n
 * is at index n - 1 of the model throughout.
 */
#include "foundation/records_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// The reference: model[n - 1] is record n.
using Model = std::vector<bool>;

// Walks upward from the record behind position and stops at the count-th set one. The position is
// written only on success, which the callers check. A negative start counts as 0, and the 64-bit
// sum keeps position + 1 from overflowing at the largest value. With records 4, 9 and 70 set, a
// start of 3 and a count of 2 end at 9.
bool ModelFindNext(const Model& model, std::int32_t& position, std::int32_t count) {
  if (count < 1) return false;
  std::int32_t found = 0;
  for (std::int64_t r = std::max<std::int64_t>(position, 0) + 1;
       r <= static_cast<std::int64_t>(model.size()); ++r) {
    if (model[r - 1] && ++found == count) {
      position = static_cast<std::int32_t>(r);
      return true;
    }
  }
  return false;
}

// The mirror image of ModelFindNext: it starts just below position and walks down to record 1. A
// start beyond the end is cut to the last record, and the subtraction is done in 64 bits so that
// the smallest position does not wrap.
bool ModelFindPrior(const Model& model, std::int32_t& position, std::int32_t count) {
  if (count < 1) return false;
  std::int32_t found = 0;
  const std::int64_t start =
      std::min<std::int64_t>(static_cast<std::int64_t>(position) - 1, model.size());
  for (std::int64_t r = start; r >= 1; --r) {
    if (model[r - 1] && ++found == count) {
      position = static_cast<std::int32_t>(r);
      return true;
    }
  }
  return false;
}

// Compares size, every bit and the count. A failed ASSERT returns from this helper only, so the
// caller goes on to its next step.
void ExpectSame(const TRecordsBitmap& bitmap, const Model& model, int step) {
  ASSERT_NO_THROW(bitmap.CheckInvariants()) << "step " << step;
  ASSERT_EQ(bitmap.Size(), static_cast<std::int32_t>(model.size())) << "step " << step;
  std::int32_t set = 0;
  // The probe runs from -2 to 40 past the end, more than one 32-bit word, so a bit left set behind
  // the last record or a read without a range check would show up.
  for (std::int32_t n = -2; n <= bitmap.Size() + 40; ++n) {
    const bool expected = n >= 1 && n <= bitmap.Size() && model[n - 1];
    ASSERT_EQ(bitmap.GetBit(n), expected) << "record " << n << " step " << step;
    set += expected;
  }
  ASSERT_EQ(bitmap.CountSetBits(), set) << "step " << step;
}

// Both members must hold the same set; code that changes one has to change the other.
struct Pair {
  TRecordsBitmap bitmap;
  Model model;
};

// Draws a size from 0 to maxSize and one density for the whole pair. A density of 0 sets nothing
// and 100 sets every record, so empty and full bitmaps turn up as well as mixed ones.
Pair RandomPair(std::mt19937& random, std::int32_t maxSize) {
  Pair pair;
  const auto size = static_cast<std::int32_t>(random() % (maxSize + 1));
  pair.bitmap.SetSize(size);
  pair.model.assign(size, false);
  const int density = static_cast<int>(random() % 101);
  for (std::int32_t n = 1; n <= size; ++n) {
    if (static_cast<int>(random() % 100) < density) {
      pair.bitmap.SetBit(n);
      pair.model[n - 1] = true;
    }
  }
  return pair;
}

TEST(RecordsBitmap, MatchesAVectorOfBoolUnderRandomOperations) {
  // The fixed seed repeats the same sequence on each run, so a failure can be found again by its
  // step number.
  std::mt19937 random(424242);
  for (int round = 0; round < 20; ++round) {
    TRecordsBitmap bitmap;
    Model model;
    for (int step = 0; step < 600; ++step) {
      const std::int32_t size = bitmap.Size();
      // Setting bits and both searches own two case labels each, which makes them twice as likely
      // as the others.
      switch (random() % 15) {
        case 0: {  // grow or shrink, now and then across many words
          const auto n = static_cast<std::int32_t>(random() % 8 == 0 ? random() % 2000
                                                                     : random() % 200);
          bitmap.SetSize(n);
          model.resize(n, false);
          break;
        }
        case 1:
        case 2: {
          // The record number runs from -3 to Size + 46, so misses on both sides of the range are
          // tried too. The model changes only for valid numbers, and the bitmap must do the same.
          const auto n = static_cast<std::int32_t>(random() % (size + 50)) - 3;
          bitmap.SetBit(n);  // outside 1..Size: no change
          if (n >= 1 && n <= size) model[n - 1] = true;
          break;
        }
        case 3: {
          const auto n = static_cast<std::int32_t>(random() % (size + 50)) - 3;
          bitmap.ClearBit(n);
          if (n >= 1 && n <= size) model[n - 1] = false;
          break;
        }
        case 4:
        case 5: {
          for (int probe = 0; probe < 10; ++probe) {
            std::int32_t position = static_cast<std::int32_t>(random() % (size + 10)) - 2;
            // Counts run from -1 to 5. Zero and negative counts must fail without a search.
            const auto count = static_cast<std::int32_t>(random() % 7) - 1;
            // Both searches start from the same position. Comparing the positions even after a
            // failure proves that a failed search leaves its argument alone.
            std::int32_t expectedPosition = position;
            const bool expected = ModelFindNext(model, expectedPosition, count);
            ASSERT_EQ(bitmap.FindNext(position, count), expected) << "step " << step;
            ASSERT_EQ(position, expectedPosition) << "step " << step;
          }
          break;
        }
        case 6:
        case 7: {
          for (int probe = 0; probe < 10; ++probe) {
            // Starts reach 77 past the end, from where a backward search must still find the last
            // records.
            std::int32_t position = static_cast<std::int32_t>(random() % (size + 80)) - 2;
            const auto count = static_cast<std::int32_t>(random() % 7) - 1;
            std::int32_t expectedPosition = position;
            const bool expected = ModelFindPrior(model, expectedPosition, count);
            ASSERT_EQ(bitmap.FindPrior(position, count), expected) << "step " << step;
            ASSERT_EQ(position, expectedPosition) << "step " << step;
          }
          break;
        }
        case 8: {  // other sizes: missing bits count as clear, extra bits ignored
          Pair other = RandomPair(random, 2 * size + 70);
          bitmap.IntersectWith(other.bitmap);
          for (std::int32_t i = 0; i < size; ++i) {
            model[i] = model[i] && i < other.bitmap.Size() && other.model[i];
          }
          break;
        }
        case 9: {
          Pair other = RandomPair(random, 2 * size + 70);
          bitmap.UnionWith(other.bitmap);
          for (std::int32_t i = 0; i < size; ++i) {
            // A union never enlarges the target: records of the other bitmap beyond its size are
            // dropped.
            model[i] = model[i] || (i < other.bitmap.Size() && other.model[i]);
          }
          break;
        }
        case 10:
          bitmap.InvertAll();
          model.flip();
          break;
        case 11:
          if (random() % 2) {
            bitmap.SetAll();
            model.assign(size, true);
          } else {
            bitmap.ClearAll();
            model.assign(size, false);
          }
          break;
        case 12: {
          Pair other = RandomPair(random, 300);
          // Unlike the two combining operations, assignment also takes over the size, so the whole
          // model is replaced.
          bitmap.Assign(other.bitmap);
          model = other.model;
          break;
        }
        case 14: {  // the word-at-a-time walk, from anywhere, stopped anywhere
          const std::int32_t after = static_cast<std::int32_t>(random() % (size + 70)) - 3;
          const auto limit = static_cast<std::size_t>(random() % 40);
          std::vector<std::int32_t> expected;
          for (std::int32_t n = std::max(after, 0) + 1; n <= size; ++n) {
            if (model[n - 1]) expected.push_back(n);
          }
          std::vector<std::int32_t> all;
          // This callback returns nothing, so the walk goes on to the end. The start is exclusive:
          // the first candidate is after + 1.
          bitmap.ForEachSetRecord([&](std::int32_t n) { all.push_back(n); }, after);
          ASSERT_EQ(all, expected) << "after " << after << " step " << step;
          std::vector<std::int32_t> some;
          bitmap.ForEachSetRecord(
              [&](std::int32_t n) {
                some.push_back(n);
                // Returning false ends the walk after the current record. With a limit of 3 the
                // third call compares 3 < 3 and stops with three records collected.
                return some.size() < limit;
              },
              after);
          // The callback has to run once before it can ask to stop, so a limit of 0 still yields
          // one record if there is one.
          expected.resize(std::min(expected.size(), std::max<std::size_t>(limit, 1)));
          ASSERT_EQ(some, expected) << "stopped after " << limit << " step " << step;
          break;
        }
        case 13: {  // copies and moves carry the same set
          TRecordsBitmap copy(bitmap);
          TRecordsBitmap moved(std::move(copy));
          bitmap = moved;
          break;
        }
      }
      ExpectSame(bitmap, model, step);
    }
  }
}

TEST(RecordsBitmap, NewBitmapIsEmpty) {
  TRecordsBitmap bitmap;
  std::int32_t position = 0;
  EXPECT_EQ(bitmap.Size(), 0);
  EXPECT_EQ(bitmap.CountSetBits(), 0);
  EXPECT_FALSE(bitmap.FindNext(position, 1));
  // The assignment in the argument yields the variable itself, so the call gets a reference to it.
  // The next line can then check that the failed search left it at 5.
  EXPECT_FALSE(bitmap.FindPrior(position = 5, 1));
  EXPECT_EQ(position, 5);
  EXPECT_FALSE(bitmap.GetBit(1));
  bitmap.SetBit(1);  // beyond Size: nothing, no write
  bitmap.InvertAll();
  bitmap.SetAll();
  EXPECT_EQ(bitmap.CountSetBits(), 0);
}

TEST(RecordsBitmap, TailBitsStayClear) {
  TRecordsBitmap bitmap;
  // Forty records fill one 32-bit word and 8 bits of the next. If the other 24 bits were not kept
  // clear, the counts after SetAll and InvertAll would include them.
  bitmap.SetSize(40);
  bitmap.SetAll();
  EXPECT_EQ(bitmap.CountSetBits(), 40);
  bitmap.InvertAll();
  EXPECT_EQ(bitmap.CountSetBits(), 0);

  bitmap.SetBit(5);
  bitmap.SetBit(37);
  // Shrinking must clear record 37, not merely hide it, or growing back to 40 would bring it back.
  bitmap.SetSize(20);
  bitmap.SetSize(40);
  EXPECT_TRUE(bitmap.GetBit(5));
  EXPECT_FALSE(bitmap.GetBit(37));
  EXPECT_EQ(bitmap.CountSetBits(), 1);
}

TEST(RecordsBitmap, FindNextAndPriorWithCounts) {
  TRecordsBitmap bitmap;
  bitmap.SetSize(100);
  for (std::int32_t n : {4, 9, 70}) bitmap.SetBit(n);

  std::int32_t position = 3;
  // Behind 3 come records 4 and 9, so the second one is 9. With three records set, a count of 4
  // must fail and leave the position at 3.
  EXPECT_TRUE(bitmap.FindNext(position, 2));
  EXPECT_EQ(position, 9);
  position = 3;
  EXPECT_FALSE(bitmap.FindNext(position, 4));
  EXPECT_EQ(position, 3);

  position = 1;
  EXPECT_FALSE(bitmap.FindPrior(position, 1));
  position = 101;  // Size + 1
  EXPECT_TRUE(bitmap.FindPrior(position, 1));
  EXPECT_EQ(position, 70);
  // Going back from beyond the end, the third set record after 70 and 9 is 4.
  position = std::numeric_limits<std::int32_t>::max();  // far beyond the end
  EXPECT_TRUE(bitmap.FindPrior(position, 3));
  EXPECT_EQ(position, 4);
  position = std::numeric_limits<std::int32_t>::min();
  EXPECT_TRUE(bitmap.FindNext(position, 1));
  EXPECT_EQ(position, 4);
}

TEST(RecordsBitmap, WholeWordShortcutsAcrossManyWords) {
  TRecordsBitmap bitmap;
  // 327 records make ten full words and 7 bits, so a large count can pass whole words by their bit
  // count and must still stop at the right bit.
  bitmap.SetSize(32 * 10 + 7);
  bitmap.SetAll();
  std::int32_t position = 0;
  EXPECT_TRUE(bitmap.FindNext(position, 100));  // spans full words
  EXPECT_EQ(position, 100);
  // With all records set, the first one below 100 is 99, so the 65th is 100 - 65 = 35.
  EXPECT_TRUE(bitmap.FindPrior(position, 65));
  EXPECT_EQ(position, 35);
  position = 0;
  EXPECT_TRUE(bitmap.FindNext(position, 327));
  EXPECT_EQ(position, 327);
  // One more than the number of set records has to fail, even after every word has been counted.
  EXPECT_FALSE(bitmap.FindNext(position = 0, 328));
}

TEST(RecordsBitmap, WalkVisitsFullAndPartialWordsInOrder) {
  TRecordsBitmap bitmap;
  std::vector<std::int32_t> seen;
  const auto collect = [&seen](std::int32_t n) { seen.push_back(n); };
  bitmap.ForEachSetRecord(collect);
  EXPECT_TRUE(seen.empty());

  bitmap.SetSize(32 * 5 + 7);  // an odd word count: the last word walks alone
  bitmap.SetAll();
  // Record 40 lies in the second word (33 to 64), so a partly filled word stands between full
  // ones.
  bitmap.ClearBit(40);
  std::vector<std::int32_t> expected;
  for (std::int32_t n = 1; n <= bitmap.Size(); ++n) {
    if (n != 40) expected.push_back(n);
  }
  bitmap.ForEachSetRecord(collect);
  EXPECT_EQ(seen, expected);

  seen.clear();
  bitmap.ForEachSetRecord(collect, 165);  // records 166 and 167 follow
  EXPECT_EQ(seen, (std::vector<std::int32_t>{166, 167}));
  seen.clear();
  // A start at or behind the last record visits nothing. The largest value must not wrap when the
  // walk looks for the record after it, and the smallest one below must act like a start at 0.
  bitmap.ForEachSetRecord(collect, bitmap.Size());
  bitmap.ForEachSetRecord(collect, std::numeric_limits<std::int32_t>::max());
  EXPECT_TRUE(seen.empty());
  bitmap.ForEachSetRecord(collect, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(seen, expected);
}

TEST(RecordsBitmap, OutOfRangeAccessIsBounded) {
  TRecordsBitmap bitmap;
  // The 33rd record uses a single bit of the second word. Records 34 and 64 would fit into that
  // word's storage, so only a check against Size keeps them out.
  bitmap.SetSize(33);
  for (std::int32_t n : {0, -1, 34, 64, 1000000, std::numeric_limits<std::int32_t>::max(),
                         std::numeric_limits<std::int32_t>::min()}) {
    bitmap.SetBit(n);
    EXPECT_FALSE(bitmap.GetBit(n)) << n;
    bitmap.ClearBit(n);
  }
  EXPECT_EQ(bitmap.CountSetBits(), 0);
  EXPECT_EQ(bitmap.Size(), 33);
  // The refused size must leave the bitmap as it was, hence the second look at Size.
  EXPECT_THROW(bitmap.SetSize(-1), std::invalid_argument);
  EXPECT_EQ(bitmap.Size(), 33);
}

TEST(RecordsBitmap, CombiningWithASmallerBitmap) {
  TRecordsBitmap big, small;
  big.SetSize(200);
  big.SetAll();
  small.SetSize(10);
  small.SetBit(3);

  // The copy keeps all 200 records of big intact for the union below. Of these only record 3 is
  // also set in small.
  TRecordsBitmap anded(big);
  anded.IntersectWith(small);  // small's missing records count as clear
  EXPECT_EQ(anded.CountSetBits(), 1);
  EXPECT_TRUE(anded.GetBit(3));

  small.UnionWith(big);  // big's records beyond 10 are ignored
  EXPECT_EQ(small.Size(), 10);
  EXPECT_EQ(small.CountSetBits(), 10);
}

TEST(RecordsBitmap, SizeZeroFreesAndAssignCopies) {
  TRecordsBitmap bitmap;
  bitmap.SetSize(1000);
  bitmap.SetBit(999);
  bitmap.SetSize(0);
  EXPECT_EQ(bitmap.Size(), 0);
  EXPECT_EQ(bitmap.CountSetBits(), 0);
  // Growing again after size zero must give clear records; record 999 may not return from the old
  // contents.
  bitmap.SetSize(1000);
  EXPECT_FALSE(bitmap.GetBit(999));

  TRecordsBitmap source;
  source.SetSize(65);
  source.SetBit(65);
  bitmap.Assign(source);
  EXPECT_EQ(bitmap.Size(), 65);
  EXPECT_TRUE(bitmap.GetBit(65));
  EXPECT_EQ(bitmap.CountSetBits(), 1);
  // Assigning a bitmap to itself must not lose the set by clearing the target before reading the
  // source.
  bitmap.Assign(bitmap);
  EXPECT_EQ(bitmap.CountSetBits(), 1);
}

TEST(RecordsBitmap, MoveAssignmentTakesTheSetAndEmptiesTheSource) {
  struct Case {
    std::int32_t targetSize;
    std::int32_t sourceSize;
  };
  // The pairs cover a target smaller than, larger than and equal to its source, either side empty,
  // and a size of exactly two words.
  const Case cases[] = {{0, 70}, {5000, 33}, {33, 5000}, {64, 64}, {100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.targetSize) + " <- " + std::to_string(c.sourceSize));
    TRecordsBitmap target;
    target.SetSize(c.targetSize);
    // The target holds every third record and the source every seventh from 2, so remains of the
    // old set would differ from the model.
    for (std::int32_t n = 1; n <= c.targetSize; n += 3) target.SetBit(n);
    TRecordsBitmap source;
    source.SetSize(c.sourceSize);
    std::vector<bool> model(static_cast<std::size_t>(c.sourceSize));
    for (std::int32_t n = 2; n <= c.sourceSize; n += 7) {
      source.SetBit(n);
      model[static_cast<std::size_t>(n - 1)] = true;
    }
    target = std::move(source);
    target.CheckInvariants();
    ExpectSame(target, model, 0);
    EXPECT_EQ(source.Size(), 0);  // NOLINT(bugprone-use-after-move): a moved-from bitmap is empty
    EXPECT_EQ(source.CountSetBits(), 0);
    source.CheckInvariants();

    // Both stay usable: each grows with fresh storage of its own.
    target.SetSize(c.sourceSize + 3000);
    model.resize(static_cast<std::size_t>(c.sourceSize + 3000));
    // Setting the very last record after growing proves that the new storage reaches the whole
    // size.
    target.SetBit(c.sourceSize + 3000);
    model.back() = true;
    target.CheckInvariants();
    ExpectSame(target, model, 1);
    source.SetSize(200);
    source.SetBit(200);
    source.CheckInvariants();
    EXPECT_EQ(source.CountSetBits(), 1);
    EXPECT_TRUE(source.GetBit(200));

    // The reference makes the next line a move of an object into itself without naming it twice.
    // Emptying the source after the move would lose the set here.
    TRecordsBitmap& alias = target;
    target = std::move(alias);  // moving into itself keeps the set
    ExpectSame(target, model, 2);
  }
}

}  // namespace
}  // namespace korvel
