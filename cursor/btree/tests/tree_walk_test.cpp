// Reading the B+tree: every search, step, logical number and range bound
// against a sorted model of the keys, on trees of every index shape; and
// damaged trees that must give 8965 rather than hang.

#include "cursor/btree/tree_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cursor/btree/page_search.h"
#include "cursor/btree/tests/tree_fixture.h"
#include "foundation/records_bitmap.h"

namespace korvel::testing {
namespace {

using namespace tree_slots;

// Delegates to the real store, counting pins and read locks, and can make
// the next fetches answer "start again".
class CountingStore final : public IIndexPageStore {
 public:
  // Keeps a reference and owns nothing, so the wrapped store must outlive this one.
  explicit CountingStore(IIndexPageStore& inner) : inner_(inner) {}

  // A refusal returns before the inner store is asked and leaves `out` alone. With failFetches at
  // 2, two calls are refused and the third goes through. A pin is counted only after the inner
  // fetch succeeds, so a refused fetch needs no release.
  bool FetchPage(std::int32_t number, TPage*& out) override {
    if (failFetches > 0) {
      --failFetches;
      return false;
    }
    if (!inner_.FetchPage(number, out)) return false;
    ++pinned;
    return true;
  }
  void ReleasePage(TPage* page) override {
    --pinned;
    inner_.ReleasePage(page);
  }
  // Pages from here are not counted in `pinned`. That is enough for the walks in this file, which
  // only read through this store.
  TPage* AllocPage() override { return inner_.AllocPage(); }
  void FreePage(TPage& page) override { inner_.FreePage(page); }
  std::int32_t RootPage() const override { return inner_.RootPage(); }
  void SetRootPage(std::int32_t page) override { inner_.SetRootPage(page); }
  std::int32_t PageCount() const override { return inner_.PageCount(); }
  std::int32_t RecordSlots() const override { return inner_.RecordSlots(); }
  void FreePages(std::vector<std::int32_t>& out) override { inner_.FreePages(out); }
  // lockDepth is the balance of begins and ends and must be back at 0 after a call; lockTaken only
  // grows, so it still shows afterwards that a lock was used.
  void BeginReadLock() override {
    ++lockDepth;
    ++lockTaken;
    inner_.BeginReadLock();
  }
  void EndReadLock() override {
    --lockDepth;
    inner_.EndReadLock();
  }
  // The abort is reached only if the inner call returns, which a [[noreturn]] function must not
  // let happen.
  [[noreturn]] void RaiseError(std::int32_t code, const char* what) const override {
    inner_.RaiseError(code, what);
    std::abort();
  }

  // Refusals still to give. Each refused fetch uses one up, so a test has to set it again before
  // each call it wants disturbed.
  int failFetches = 0;
  int pinned = 0;
  int lockDepth = 0;
  int lockTaken = 0;

 private:
  IIndexPageStore& inner_;
};

// One parameter set of TreeWalkTest: which index to fill, how large, and in what order.
struct Shape {
  const char* name;
  std::uint8_t slot;
  // An upper limit: Build keeps fewer when too many candidates compare equal, so tests count with
  // model_.size() instead.
  int keys;
  bool ascending;  // inserted in key order, links rising with them
};

// Each test calls Build first, which fills the slot's tree and a sorted copy of its entries, then
// checks what a TTreeWalk answers against that copy. Index i of the copy is logical number i + 1
// of the tree.
class TreeWalkTest : public ::testing::TestWithParam<Shape>, protected TreeFixture {
 protected:
  // A key of the slot's kind, distinct for distinct seeds (mostly: the
  // model drops keys that compare equal).
  TKey MakeKey(std::uint8_t slot, std::uint32_t seed) {
    // The unsigned product wraps modulo 2^32, and as 7919 is odd, two different seeds cannot give
    // the same value. Seed 1000 gives 7919000, while seed 900000 wraps to -1462834592, so negative
    // keys occur too.
    if (slot == kId || slot == kIdDesc) return IntKey(slot, static_cast<std::int32_t>(seed * 7919u));
    static const char letters[] = "abcdeXYZmnq\xe9\xc9";
    // Seeded from the argument, so the same seed gives the same key in every run.
    std::mt19937 gen(seed);
    std::string text;
    const int length = 1 + static_cast<int>(gen() % 10);
    // sizeof counts the terminating zero of the literal, so one is taken off to keep it out of the
    // keys.
    for (int i = 0; i < length; ++i) text += letters[gen() % (sizeof(letters) - 1)];
    return TextKey(slot, text, static_cast<std::int32_t>(seed));
  }

  int Cmp(std::uint8_t slot, const TKey& a, const TKey& b) {
    // The model is ordered by the index's own comparison, so case, locale and descending parts put
    // the keys in the same order here as in the tree.
    return CompareIndexKeys(Layout(slot), a.data(), b.data(), KeyLength(slot));
  }
  bool Less(std::uint8_t slot, const TKey& a, const TKey& b) { return Cmp(slot, a, b) < 0; }

  // Fills the slot's tree and the model (sorted, with each key's link).
  void Build(const Shape& shape) {
    // Set before anything else, because the sort below and the later helpers take their slot from
    // it.
    slot_ = shape.slot;
    std::vector<TKey> keys;
    // One key is added per pass, so the 3/2 limit is the one that ends the loop: 2250 candidates
    // for 1500 wanted keys. The surplus makes up for those dropped as equal.
    for (int i = 0; i < shape.keys * 2 && static_cast<int>(keys.size()) < shape.keys * 3 / 2;
         ++i)
      keys.push_back(MakeKey(slot_, 1000u + static_cast<std::uint32_t>(i)));
    // The sort has to come first, as std::unique only drops equal keys that are neighbours.
    std::sort(keys.begin(), keys.end(), [&](const TKey& a, const TKey& b) { return Less(slot_, a, b); });
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [&](const TKey& a, const TKey& b) { return Cmp(slot_, a, b) == 0; }),
               keys.end());
    // Cuts off the highest keys, so what remains is still sorted and without duplicates.
    if (static_cast<int>(keys.size()) > shape.keys) keys.resize(shape.keys);
    // Links: distinct record numbers, rising with the keys when ascending
    // (with a gap now and then), else shuffled.
    std::mt19937 gen(42);
    // Every tenth step leaves a gap: i = 9 gets link 10 and i = 10 gets 12, so a run of
    // consecutive links breaks there even on an ascending tree.
    std::vector<std::int32_t> links;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(keys.size()); ++i)
      links.push_back(1 + i + i / 10);
    if (!shape.ascending) std::shuffle(links.begin(), links.end(), gen);
    // Insertion goes through a list of indexes rather than by shuffling the keys, so keys[i] and
    // links[i] stay a pair and `keys` stays sorted for the model.
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (!shape.ascending) std::shuffle(order.begin(), order.end(), gen);
    for (std::size_t i : order) Tree(slot_).InsertIndexKey(keys[i].data(), links[i]);
    // Checked before the first read, so a tree that was built badly fails here and not as a
    // puzzling walk error later.
    Tree(slot_).CheckInvariants();
    // From here on model_ and links_ run in parallel: entry i of both describes logical number i +
    // 1.
    model_ = keys;
    links_ = links;
  }

  // The model's index of the first key not below `key`.
  std::size_t LowerBound(const TKey& key) {
    // Gives the number of model keys below `key`, hence model_.size() when all are below. For a
    // key between the third and fourth it is 3, the index of the fourth.
    return static_cast<std::size_t>(
        std::lower_bound(model_.begin(), model_.end(), key,
                         [&](const TKey& a, const TKey& b) { return Less(slot_, a, b); }) -
        model_.begin());
  }
  // Keys just around every model key and beyond both ends, absent from it.
  std::vector<TKey> AbsentProbes(int count) {
    std::vector<TKey> out;
    TKey low(KeyLength(slot_), 0);
    TKey high(KeyLength(slot_), 0);
    high[0] = 0xFF;
    // These two go in without the look-up in the model that the loop makes for its own keys.
    out.push_back(low);
    out.push_back(high);
    // The seeds lie far from those of Build, which start at 1000. Short texts can still come out
    // equal to a stored key, so each candidate is looked up and passed over when the model has it.
    for (std::uint32_t seed = 900000; static_cast<int>(out.size()) < count; ++seed) {
      TKey key = MakeKey(slot_, seed);
      const std::size_t i = LowerBound(key);
      if (i < model_.size() && Cmp(slot_, model_[i], key) == 0) continue;
      out.push_back(key);
    }
    return out;
  }

  std::string Where(const TTreePosition& p) {
    return "page " + std::to_string(p.Page) + " entry " + std::to_string(p.Entry) + " logical " +
           std::to_string(p.Logical);
  }

  // The position must be model key `i` (0-based) with its rank and link.
  void ExpectAt(const TTreePosition& p, std::size_t i) {
    // Keeps the indexing below in range. A failed ASSERT leaves only this helper, and the calling
    // test goes on.
    ASSERT_LT(i, model_.size());
    EXPECT_TRUE(p.Valid());
    EXPECT_EQ(p.Logical, static_cast<std::int64_t>(i) + 1) << Where(p);
    // Compares the stored bytes, which is stricter than Cmp: a key that differs only in case would
    // not pass. Only the slot's key length is taken from the position's buffer.
    EXPECT_EQ(TKey(p.Key.begin(), p.Key.begin() + KeyLength(slot_)), model_[i]) << Where(p);
    EXPECT_EQ(p.Record, links_[i]);
  }

  std::uint8_t slot_ = 0;
  std::vector<TKey> model_;
  std::vector<std::int32_t> links_;
};

TEST_P(TreeWalkTest, SteppingVisitsTheModelInOrderBothWays) {
  Build(GetParam());
  TTreeWalk walk(Layout(slot_), Store(slot_));
  EXPECT_EQ(walk.RecordCount(), static_cast<std::int64_t>(model_.size()));
  EXPECT_NE(walk.GetRootPage(), 0);

  TTreePosition p;
  ASSERT_TRUE(walk.FirstEntry(p));
  for (std::size_t i = 0; i < model_.size(); ++i) {
    ExpectAt(p, i);
    // No step from the last key, so that `p` still stands on it when the loop ends.
    if (i + 1 < model_.size()) {
      ASSERT_TRUE(walk.NextEntry(p)) << i;
    }
  }
  const TTreePosition last = p;
  // A step past the end must fail and leave the position usable. The raw step has to say Ended
  // here and not Restart, or a caller would seek again for nothing.
  EXPECT_FALSE(walk.NextEntry(p));
  EXPECT_EQ(p.Logical, last.Logical);
  EXPECT_EQ(walk.StepForward(p), TStep::Ended);

  ASSERT_TRUE(walk.LastEntry(p));
  // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0
  // without wrapping.
  for (std::size_t i = model_.size(); i-- > 0;) {
    ExpectAt(p, i);
    // The raw step too: nothing changes under it here, so it never asks
    // to start again.
    if (i > 0) {
      ASSERT_EQ(walk.StepBackward(p), TStep::Moved) << i;
    }
  }
  // Both ways of stepping before the first entry fail, and the position must still be that entry
  // afterwards.
  EXPECT_EQ(walk.StepBackward(p), TStep::Ended);
  EXPECT_FALSE(walk.PriorEntry(p));
  ExpectAt(p, 0);
}

TEST_P(TreeWalkTest, PresentKeysAreFoundWithTheirRanks) {
  Build(GetParam());
  TTreeWalk walk(Layout(slot_), Store(slot_));
  for (std::size_t i = 0; i < model_.size(); ++i) {
    const TKey& key = model_[i];
    // For a stored key the nearest flag must make no difference: both seeks land on the same entry
    // with Compare 0.
    const TTreeSeek exact = walk.SeekKey(key.data(), false);
    ASSERT_TRUE(exact.Found) << i;
    EXPECT_EQ(exact.Compare, 0);
    ExpectAt(exact.Position, i);
    const TTreeSeek nearest = walk.SeekKey(key.data(), true);
    EXPECT_TRUE(nearest.Found);
    ExpectAt(nearest.Position, i);
    // Unranked: the same entry, with no logical number.
    for (const bool near : {false, true}) {
      const TTreeSeek unranked = walk.SeekKeyUnranked(key.data(), near);
      ASSERT_TRUE(unranked.Found) << i;
      EXPECT_EQ(unranked.Compare, 0);
      EXPECT_EQ(unranked.Position.Logical, 0);
      // Page and entry are compared with the ranked seek, so leaving out the rank may not change
      // where the search lands.
      EXPECT_EQ(unranked.Position.Page, exact.Position.Page);
      EXPECT_EQ(unranked.Position.Entry, exact.Position.Entry);
      EXPECT_EQ(unranked.Position.Record, exact.Position.Record);
    }

    TTreePosition on;
    ASSERT_TRUE(walk.PositionOnKey(key.data(), on));
    ExpectAt(on, i);
    TTreePosition found;
    found.Logical = -5;  // left as it was
    ASSERT_TRUE(walk.FindExactKey(key.data(), found));
    EXPECT_EQ(found.Logical, -5);
    // FindExactKey's record is compared for unique indexes only; KeyExistsForRecord below checks
    // the link for the other slots as well.
    if (Layout(slot_).Unique) {
      EXPECT_EQ(found.Record, links_[i]);
    }
    EXPECT_TRUE(walk.KeyExists(key.data()));
    EXPECT_TRUE(walk.KeyExistsForRecord(key.data(), links_[i]));
    // The key is stored, but with another record, so the key alone must not be enough for a match.
    EXPECT_FALSE(walk.KeyExistsForRecord(key.data(), links_[i] + 1));

    TTreePosition nth;
    ASSERT_TRUE(walk.GotoLogical(static_cast<std::int64_t>(i) + 1, nth));
    ExpectAt(nth, i);

    // A position kept from a shorter key carries the whole key it was
    // filled with into its copies.
    TTreePosition kept;
    kept.KeyBytes = 1;
    // The call has to raise KeyBytes from 1 to the layout's key length, and the check is made on a
    // copy taken afterwards.
    ASSERT_TRUE(walk.GotoLogical(static_cast<std::int64_t>(i) + 1, kept));
    const TTreePosition copy = kept;
    const std::uint32_t length = Layout(slot_).KeyLength;
    ASSERT_EQ(copy.KeyBytes, length);
    EXPECT_EQ(std::memcmp(copy.Key.data(), key.data(), length), 0) << i;
  }
  TTreePosition none;
  // Logical numbers run from 1 to the model's size, so both neighbours of that range are refused
  // and leave no valid position behind.
  EXPECT_FALSE(walk.GotoLogical(0, none));
  EXPECT_FALSE(walk.GotoLogical(static_cast<std::int64_t>(model_.size()) + 1, none));
  EXPECT_FALSE(none.Valid());
}

TEST_P(TreeWalkTest, AbsentKeysRestNextToWhereTheyWouldBe) {
  Build(GetParam());
  TTreeWalk walk(Layout(slot_), Store(slot_));
  int belowAll = 0;
  int aboveAll = 0;
  for (const TKey& key : AbsentProbes(300)) {
    // `i` is the index of the first key above the absent one. With i = 3 the key belongs between
    // logical numbers 3 and 4: a plain seek rests on 3, a nearest seek on 4 or 3.
    const std::size_t i = LowerBound(key);
    belowAll += i == 0;
    aboveAll += i == model_.size();
    EXPECT_FALSE(walk.KeyExists(key.data()));
    TTreePosition untouched;
    // A marker value: a failed PositionOnKey must not write to the position it was given.
    untouched.Logical = 77;
    EXPECT_FALSE(walk.PositionOnKey(key.data(), untouched));
    EXPECT_EQ(untouched.Logical, 77);
    EXPECT_FALSE(untouched.Valid());

    // Without nearest: the last entry not above the key (entry 1 below all).
    const TTreeSeek plain = walk.SeekKey(key.data(), false);
    EXPECT_FALSE(plain.Found);
    // The sign of Compare tells how the entry found stands to the key sought: above 0 the entry is
    // higher, below 0 it is lower. Only with nothing below the key may a plain seek rest on a
    // higher one.
    if (i == 0) {
      EXPECT_GT(plain.Compare, 0);
      ExpectAt(plain.Position, 0);
    } else {
      EXPECT_LT(plain.Compare, 0);
      ExpectAt(plain.Position, i - 1);
    }
    // With nearest: the first entry above it when its leaf holds one, else
    // the one below; a step then reaches the other side.
    const TTreeSeek nearest = walk.SeekKey(key.data(), true);
    EXPECT_FALSE(nearest.Found);
    for (const bool near : {false, true}) {
      const TTreeSeek ranked = near ? nearest : plain;
      const TTreeSeek unranked = walk.SeekKeyUnranked(key.data(), near);
      EXPECT_FALSE(unranked.Found);
      EXPECT_EQ(unranked.Compare, ranked.Compare);
      EXPECT_EQ(unranked.Position.Logical, 0);
      EXPECT_EQ(unranked.Position.Page, ranked.Position.Page);
      EXPECT_EQ(unranked.Position.Entry, ranked.Position.Entry);
    }
    TTreePosition p = nearest.Position;
    // Which side a nearest seek takes depends on how the leaves are split, so the test accepts
    // either and lets the sign of Compare decide what to expect.
    if (nearest.Compare > 0) {
      ExpectAt(p, i);
      if (i > 0) {
        ASSERT_TRUE(walk.PriorEntry(p));
        ExpectAt(p, i - 1);
      }
    } else {
      ASSERT_LT(nearest.Compare, 0);
      // Resting below the key needs an entry below it, and this also keeps i - 1 from wrapping.
      ASSERT_GT(i, 0u);
      ExpectAt(p, i - 1);
      if (i < model_.size()) {
        ASSERT_TRUE(walk.NextEntry(p));
        ExpectAt(p, i);
      } else {
        EXPECT_FALSE(walk.NextEntry(p));
      }
    }
  }
  // Without these counts the two end cases could go untested unnoticed if the probes changed.
  EXPECT_GT(belowAll, 0);
  EXPECT_GT(aboveAll, 0);
}

TEST_P(TreeWalkTest, RangeBoundsMatchTheModel) {
  Build(GetParam());
  TTreeWalk walk(Layout(slot_), Store(slot_));
  std::vector<TKey> probes = AbsentProbes(60);
  // Takes about 40 stored keys whatever the size: 1500 keys give a step of 38, 160 keys a step of
  // 5.
  for (std::size_t i = 0; i < model_.size(); i += 1 + model_.size() / 40) probes.push_back(model_[i]);
  const auto n = static_cast<std::int64_t>(model_.size());
  // Logical number of the first key not below `start`: 1 without a start, 0 when every key is
  // below it.
  auto first = [&](const TKey* start) -> std::int64_t {
    if (start == nullptr) return 1;
    const std::size_t i = LowerBound(*start);
    return i < model_.size() ? static_cast<std::int64_t>(i) + 1 : 0;
  };
  // Logical number of the last key not above `end`. LowerBound counts the keys below it, and an
  // equal key adds one: if `end` is model_[4], that is 4 + 1 = 5. When all keys are above, the
  // result is 0.
  auto last = [&](const TKey* end) -> std::int64_t {
    if (end == nullptr) return n;
    std::size_t i = LowerBound(*end);
    if (i < model_.size() && Cmp(slot_, model_[i], *end) == 0) ++i;
    return static_cast<std::int64_t>(i);
  };
  for (const TKey& start : probes) {
    EXPECT_EQ(walk.RangeFirst(start.data()), first(&start));
    EXPECT_EQ(walk.RangeLast(start.data()), last(&start));
  }
  // One key as both ends (a key look-up): every stored key gives its own
  // entries, an absent one none.
  std::vector<TKey> lookups = AbsentProbes(60);
  lookups.insert(lookups.end(), model_.begin(), model_.end());
  for (const TKey& key : lookups) {
    std::int64_t f = first(&key);
    std::int64_t l = last(&key);
    // An absent key between logical numbers 3 and 4 has first 4 and last 3. Such crossed bounds
    // mean an empty range, which is reported as 0 and 0.
    if (f == 0 || l == 0 || f > l) f = l = 0;
    TTreePosition at;
    // Goes in with a page number no tree has, so a valid position afterwards was filled in by the
    // call.
    at.Page = -1;
    const TRangeBounds bounds = walk.ComputeRangeBounds(key.data(), key.data(), &at);
    ASSERT_EQ(bounds.First, f);
    ASSERT_EQ(bounds.Last, l);
    // The first entry comes with the bounds, or nothing when they are empty.
    if (f == 0) {
      EXPECT_FALSE(at.Valid());
    } else {
      ExpectAt(at, static_cast<std::size_t>(f - 1));
    }
  }
  std::mt19937 gen(7);
  for (int round = 0; round < 300; ++round) {
    // A null pointer is an open end. Every 17th round has no start and every 13th no end, so
    // rounds 0 and 221 cover the whole index.
    const TKey* start = round % 17 == 0 ? nullptr : &probes[gen() % probes.size()];
    const TKey* end = round % 13 == 0 ? nullptr : &probes[gen() % probes.size()];
    std::int64_t f = first(start);
    std::int64_t l = last(end);
    if ((start != nullptr && end != nullptr && Less(slot_, *end, *start)) || f == 0 || l == 0 ||
        f > l)
      f = l = 0;
    TTreePosition at;
    at.Page = -1;
    const TRangeBounds bounds = walk.ComputeRangeBounds(start ? start->data() : nullptr,
                                                        end ? end->data() : nullptr, &at);
    EXPECT_EQ(bounds.First, f) << round;
    EXPECT_EQ(bounds.Last, l) << round;
    if (f == 0) {
      EXPECT_FALSE(at.Valid()) << round;
    } else {
      ExpectAt(at, static_cast<std::size_t>(f - 1));
    }
    // Without a position asked for, the same bounds.
    const TRangeBounds plain = walk.ComputeRangeBounds(start ? start->data() : nullptr,
                                                       end ? end->data() : nullptr);
    EXPECT_EQ(plain.First, f) << round;
    EXPECT_EQ(plain.Last, l) << round;
  }
}

TEST_P(TreeWalkTest, SeekInRangeStaysInsideTheRange) {
  Build(GetParam());
  TTreeWalk walk(Layout(slot_), Store(slot_));
  std::vector<TKey> probes = AbsentProbes(80);
  std::mt19937 gen(11);
  for (int round = 0; round < 200; ++round) {
    const TKey& key = round % 2 == 0 ? probes[gen() % probes.size()] : model_[gen() % model_.size()];
    const TKey& end = model_[gen() % model_.size()];
    // A range whose end lies below the key is left out; the checks below assume key <= end.
    if (Less(slot_, end, key)) continue;
    const std::size_t i = LowerBound(key);
    const bool present = i < model_.size() && Cmp(slot_, model_[i], key) == 0;
    for (bool nearest : {false, true}) {
      const TTreeSeek seek = walk.SeekKeyInRange(key.data(), nearest, end.data());
      EXPECT_EQ(seek.Found, present);
      if (present) {
        ExpectAt(seek.Position, i);
        continue;
      }
      // Next to the key, and never on an entry past the end when one
      // below the key exists.
      if (seek.Compare > 0) {
        // Without nearest, the seek may rest above the key only when no entry lies below it.
        EXPECT_TRUE(nearest || i == 0);
        ExpectAt(seek.Position, i);
        if (i > 0) {
          EXPECT_LE(Cmp(slot_, model_[i], end), 0);
        }
      } else {
        ASSERT_GT(i, 0u);
        ExpectAt(seek.Position, i - 1);
      }
    }
  }
}

TEST_P(TreeWalkTest, MarkRecordsUpToKeyMarksTheModelsRun) {
  Build(GetParam());
  TTreeWalk walk(Layout(slot_), Store(slot_));
  std::vector<TKey> probes = AbsentProbes(20);
  std::mt19937 gen(5);
  for (int round = 0; round < 25; ++round) {
    const std::size_t from = gen() % model_.size();
    // Every third round ends the run on a stored key, which must itself be marked; the other
    // rounds end it on an absent one.
    const TKey& key = round % 3 == 0 ? model_[gen() % model_.size()] : probes[gen() % probes.size()];
    TTreePosition start;
    ASSERT_TRUE(walk.GotoLogical(static_cast<std::int64_t>(from) + 1, start));
    TRecordsBitmap bitmap;
    bitmap.SetSize(Store(slot_).RecordSlots());
    const std::int64_t marked = walk.MarkRecordsUpToKey(start, key.data(), KeyLength(slot_), bitmap);
    std::set<std::int32_t> expected;
    // The run starts at `from` and includes keys equal to the bound. If the bound lies below the
    // start key, the loop stops at once and nothing may be marked.
    for (std::size_t i = from; i < model_.size() && Cmp(slot_, model_[i], key) <= 0; ++i)
      expected.insert(links_[i]);
    // Links are distinct, so the size of the set is also the number of entries passed.
    EXPECT_EQ(marked, static_cast<std::int64_t>(expected.size()));
    std::set<std::int32_t> got;
    bitmap.ForEachSetRecord([&](std::int32_t r) { got.insert(r); });
    EXPECT_EQ(got, expected) << round;
  }
}

TEST_P(TreeWalkTest, CountConsecutiveRecordsFollowsLinksWithinThePage) {
  Build(GetParam());
  TTreeWalk walk(Layout(slot_), Store(slot_));
  // The model's entries with their leaf pages, from a walk.
  std::vector<std::int32_t> pages;
  TTreePosition p;
  ASSERT_TRUE(walk.FirstEntry(p));
  // The first entry's page is stored before the first step, so pages[i] belongs to model_[i].
  do pages.push_back(p.Page);
  while (walk.NextEntry(p));
  ASSERT_EQ(pages.size(), model_.size());
  std::mt19937 gen(3);
  for (int round = 0; round < 200; ++round) {
    const std::size_t i = gen() % model_.size();
    const std::int32_t count = 1 + static_cast<std::int32_t>(gen() % 15);
    const bool forward = round % 2 == 0;
    TTreePosition at;
    ASSERT_TRUE(walk.GotoLogical(static_cast<std::int64_t>(i) + 1, at));
    // The starting entry counts as the first of its run, so the answer is at least 1 while the
    // position holds.
    std::int32_t expected = 1;
    for (std::size_t j = i; expected < count;) {
      // Going backward from 0 this wraps around, which is harmless as the test for j == 0 comes
      // before `k` is used as an index.
      const std::size_t k = forward ? j + 1 : j - 1;
      // The run ends at the model's edge, at the page's edge, or where the link does not go on by
      // exactly one. Links 8, 9, 10, 12 on one page give 3 when going forward from 8.
      if ((!forward && j == 0) || k >= model_.size() || pages[k] != pages[i] ||
          links_[k] != links_[j] + (forward ? 1 : -1))
        break;
      ++expected;
      j = k;
    }
    EXPECT_EQ(walk.CountConsecutiveRecords(count, at, forward), expected) << i;
  }
  // A position whose page no longer holds its key: re-seek first.
  ASSERT_TRUE(walk.FirstEntry(p));
  // Changes the kept key so that the entry no longer matches it. The answer 0 is distinct from 1,
  // which means a good position with no following neighbour.
  p.Key[1] ^= 0x5A;
  EXPECT_EQ(walk.CountConsecutiveRecords(5, p, true), 0);
  EXPECT_EQ(walk.CountConsecutiveRecords(0, p, true), 0);
}

// The shapes vary key type, direction, uniqueness, size and insertion order. The last argument
// supplies the test names, which gtest requires to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TreeWalkTest,
    ::testing::Values(Shape{"IntAscending", kId, 1500, true}, Shape{"IntRandom", kId, 1500, false},
                      Shape{"LocaleStringDeep", kName, 160, false},
                      Shape{"NonUniqueCompressedFull", kNameDup, 160, false},
                      Shape{"DescendingCaseInsensitiveLeading", kCodeDesc, 900, false},
                      Shape{"DescendingIntTrailing", kIdDesc, 900, true},
                      Shape{"StringCompressedFull", kCode, 900, false},
                      Shape{"FullTextWithoutCounts", kText, 700, false}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// ---- An empty index and damaged ones.

class TreeWalkDamageTest : public ::testing::Test, protected TreeFixture {
 protected:
  // A deep tree of 337-byte keys (two entries per inner page).
  void Build(int keys) {
    // The numbers 1000 and up all have four digits, so text order is insertion order. The model is
    // therefore sorted without a sort, and the link of each key equals its logical number.
    for (int i = 0; i < keys; ++i) {
      model_.push_back(TextKey(kName, "key" + std::to_string(1000 + i)));
      Tree(kName).InsertIndexKey(model_.back().data(), i + 1);
    }
    Tree(kName).CheckInvariants();
    TTreeWalk walk(Layout(kName), Store(kName));
    TTreePosition p;
    ASSERT_TRUE(walk.FirstEntry(p));
    do {
      // Neighbouring entries of one leaf give the same page, so each leaf is listed once, in key
      // order.
      if (leaves_.empty() || leaves_.back() != p.Page) leaves_.push_back(p.Page);
    } while (walk.NextEntry(p));
    // With at least five leaves, the one in the middle has two or more on either side, so its
    // links in both directions matter.
    ASSERT_GE(leaves_.size(), 5u);
  }

  // Forward and backward walks, seeks of every key, logical numbers and
  // the marking walk: each must end in 8965 or succeed, never hang, and
  // leave no page pinned and no read lock held.
  std::vector<ErrorCode> Exercise(CountingStore& store) {
    TTreeWalk walk(Layout(kName), store);
    // The order of the results is fixed, as the caller picks them by index: 0 forward walk, 1
    // backward walk, 2 seeks, 3 logical numbers, 4 marking walk, 5 range bounds. Each runs in its
    // own CodeOf, so an error in one does not stop the others.
    std::vector<ErrorCode> codes;
    codes.push_back(CodeOf([&] {
      TTreePosition p;
      if (walk.FirstEntry(p))
        while (walk.NextEntry(p)) {
        }
    }));
    codes.push_back(CodeOf([&] {
      TTreePosition p;
      if (walk.LastEntry(p))
        while (walk.PriorEntry(p)) {
        }
    }));
    codes.push_back(CodeOf([&] {
      for (const TKey& key : model_) (void)walk.SeekKey(key.data(), true);
    }));
    codes.push_back(CodeOf([&] {
      TTreePosition p;
      for (std::int64_t n = 1; n <= static_cast<std::int64_t>(model_.size()); ++n)
        (void)walk.GotoLogical(n, p);
    }));
    codes.push_back(CodeOf([&] {
      TTreePosition p;
      TRecordsBitmap bitmap;
      bitmap.SetSize(Store(kName).RecordSlots());
      if (walk.FirstEntry(p)) (void)walk.MarkRecordsUpToKey(p, model_.back().data(), KeyLength(kName), bitmap);
    }));
    codes.push_back(CodeOf([&] { (void)walk.ComputeRangeBounds(model_.front().data(), model_.back().data()); }));
    // Checked after all the walks, including those that ended in an error: pages and locks must be
    // given back on that way out too.
    EXPECT_EQ(store.pinned, 0);
    EXPECT_EQ(store.lockDepth, 0);
    return codes;
  }

  template <class Change>
  void Damage(std::int32_t page, Change&& damage) {
    WithPage(kName, page, [&](TPage& p) { damage(p); });
  }

  std::vector<TKey> model_;
  // Page numbers of the leaves from lowest to highest keys, as Build met them.
  std::vector<std::int32_t> leaves_;
  // Copies of the pages a damage case has touched, with their page numbers, held until the case is
  // mended.
  std::vector<std::pair<std::int32_t, std::unique_ptr<TPage>>> savedPages_;
};

TEST_F(TreeWalkDamageTest, EmptyIndexHasNoPositions) {
  TTreeWalk walk(Layout(kName), Store(kName));
  const TKey key = TextKey(kName, "x");
  EXPECT_EQ(walk.GetRootPage(), 0);
  EXPECT_EQ(walk.RecordCount(), 0);
  TTreePosition p;
  EXPECT_FALSE(walk.FirstEntry(p));
  EXPECT_FALSE(walk.LastEntry(p));
  EXPECT_FALSE(walk.GotoLogical(1, p));
  EXPECT_FALSE(walk.KeyExists(key.data()));
  EXPECT_FALSE(walk.FindExactKey(key.data(), p));
  // Even a nearest seek has nothing to rest on here, so it returns a position that is not valid.
  EXPECT_FALSE(walk.SeekKey(key.data(), true).Position.Valid());
  EXPECT_FALSE(walk.SeekKeyInRange(key.data(), true, key.data()).Position.Valid());
  EXPECT_EQ(walk.RangeFirst(key.data()), 0);
  EXPECT_EQ(walk.RangeLast(key.data()), 0);
  // An open range over nothing gives 0 and 0, not a first entry of 1.
  const TRangeBounds bounds = walk.ComputeRangeBounds(nullptr, nullptr);
  EXPECT_EQ(bounds.First, 0);
  EXPECT_EQ(bounds.Last, 0);
  TRecordsBitmap bitmap;
  // `p` holds no entry at this point and the bitmap has no size yet, so the call has to return 0
  // before it marks anything.
  EXPECT_EQ(walk.MarkRecordsUpToKey(p, key.data(), KeyLength(kName), bitmap), 0);
  EXPECT_FALSE(walk.NextEntry(p) || walk.PriorEntry(p));
}

TEST_F(TreeWalkDamageTest, ARefusedFetchStartsAgainThenRetriesUnderTheReadLock) {
  Build(20);
  CountingStore store(Store(kName));
  TTreeWalk walk(Layout(kName), store);
  struct Case {
    int failures;
    bool found;
    int locks;
  };
  // Each refusal ends one attempt at its first fetch. Up to kPlainRestarts - 1 of them are made
  // good without a lock; with kPlainRestarts the plain attempts are used up and the one under the
  // read lock succeeds.
  for (const Case& c : {Case{0, true, 0}, Case{kPlainRestarts - 1, true, 0},
                        Case{kPlainRestarts, true, 1}}) {
    store.failFetches = c.failures;
    store.lockTaken = 0;
    const TTreeSeek seek = walk.SeekKey(model_[7].data(), false);
    EXPECT_EQ(seek.Found, c.found) << c.failures;
    // Index 7 is the eighth key, and its rank must be right however many attempts were thrown
    // away.
    EXPECT_EQ(seek.Position.Logical, 8);
    EXPECT_EQ(store.lockTaken, c.locks) << c.failures;
    EXPECT_EQ(store.pinned, 0);
    EXPECT_EQ(store.lockDepth, 0);
  }
  // Refused even under the read lock: damage.
  store.failFetches = kPlainRestarts + 1;
  store.lockTaken = 0;
  EXPECT_EQ(CodeOf([&] { (void)walk.SeekKey(model_[7].data(), false); }), KORVEL_INDEXCORRUPT);
  // The lock is taken once and not again, so a lasting refusal ends in an error instead of a loop.
  // The refusals are used up as well, and the next call meets none.
  EXPECT_EQ(store.lockTaken, 1);
  EXPECT_EQ(store.lockDepth, 0);
  EXPECT_EQ(store.pinned, 0);
  // A step whose page changed under it re-seeks its key and goes on.
  TTreePosition p;
  ASSERT_TRUE(walk.GotoLogical(5, p));
  store.failFetches = 1;
  // The raw step only reports that it has to start again and leaves the position as it was;
  // NextEntry below deals with the same refusal itself.
  EXPECT_EQ(walk.StepForward(p), TStep::Restart);
  EXPECT_EQ(p.Logical, 5);
  store.failFetches = 1;
  ASSERT_TRUE(walk.NextEntry(p));
  EXPECT_EQ(p.Logical, 6);
  EXPECT_EQ(TKey(p.Key.begin(), p.Key.begin() + KeyLength(kName)), model_[5]);
  EXPECT_EQ(store.pinned, 0);
}

TEST_F(TreeWalkDamageTest, StaleStepPositionReseeksItsKey) {
  Build(30);
  TTreeWalk walk(Layout(kName), Store(kName));
  TTreePosition p;
  ASSERT_TRUE(walk.GotoLogical(10, p));
  // The key moved elsewhere (as after a split): the entry no longer holds it.
  TTreePosition stale = p;
  // Page and key stay right but the entry number is wrong, so the step must notice that the entry
  // holds another key.
  stale.Entry = stale.Entry == 1 ? 2 : 1;
  ASSERT_TRUE(walk.NextEntry(stale));
  EXPECT_EQ(stale.Logical, 11);
  EXPECT_EQ(TKey(stale.Key.begin(), stale.Key.begin() + KeyLength(kName)), model_[10]);
  stale = p;
  // Picks a leaf that does not hold the key: the last one, or the first when the key is on the
  // last.
  stale.Page = leaves_.back() == p.Page ? leaves_.front() : leaves_.back();
  ASSERT_TRUE(walk.PriorEntry(stale));
  EXPECT_EQ(stale.Logical, 9);
  // The key was deleted: the next entry is the one after where it was.
  stale = p;
  // Logical number 10 is model_[9]. Its old position in `p` now describes a key that is gone.
  Tree(kName).DeleteIndexKey(model_[9].data());
  ASSERT_TRUE(walk.NextEntry(stale));
  EXPECT_EQ(TKey(stale.Key.begin(), stale.Key.begin() + KeyLength(kName)), model_[10]);
  // model_[10] was number 11 and moves down to 10 with the delete, so the expected rank equals
  // that of the deleted key. The entry before it keeps its 9.
  EXPECT_EQ(stale.Logical, 10);
  stale = p;
  ASSERT_TRUE(walk.PriorEntry(stale));
  EXPECT_EQ(TKey(stale.Key.begin(), stale.Key.begin() + KeyLength(kName)), model_[8]);
  EXPECT_EQ(stale.Logical, 9);
}

struct DamageCase {
  const char* name;
  // Applied to the tree; the chosen page by role.
  int kind;
};

// kRootPastFile changes only the store's root number; the other kinds write to a page, either the
// middle leaf or the root.
enum DamageKind {
  kEmptyMiddleLeaf,
  kNextLinkZero,
  kPriorLinkZero,
  kNextPastFile,
  kNextToItself,
  kChildCycle,
  kRootPastFile,
  kRootIsLeafType,
  kKeysFallAcrossLeaves,
};

TEST_F(TreeWalkDamageTest, DamagedTreesGiveIndexCorruptNeverAHang) {
  const std::vector<DamageCase> cases = {
      {"empty leaf in the chain", kEmptyMiddleLeaf}, {"next link 0 mid-level", kNextLinkZero},
      {"prior link 0 mid-level", kPriorLinkZero},    {"next link past the file", kNextPastFile},
      {"next link to itself", kNextToItself},        {"child cycle", kChildCycle},
      {"root past the file", kRootPastFile},         {"root of leaf type", kRootIsLeafType},
      {"keys fall across leaves", kKeysFallAcrossLeaves}};
  Build(40);
  const std::int32_t middle = leaves_[leaves_.size() / 2];
  const std::int32_t root = Store(kName).RootPage();
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a copy of the pages it touches and puts them back.
    auto save = [&](std::int32_t page) {
      std::unique_ptr<TPage> copy = cursor_->Table()->IndexFile().CreatePage(kName);
      WithPage(kName, page, [&](TPage& p) { copy->Assign(p); });
      savedPages_.emplace_back(page, std::move(copy));
    };
    switch (c.kind) {
      case kEmptyMiddleLeaf:
        save(middle);
        Damage(middle, [](TPage& p) { p.SetKeyCount(0); });
        break;
      case kNextLinkZero:
        save(middle);
        // Link 0 is also how the last leaf ends the chain, so the walk has to notice from
        // something else that entries are still to come.
        Damage(middle, [](TPage& p) { p.SetNextPage(0); });
        break;
      case kPriorLinkZero:
        save(middle);
        Damage(middle, [](TPage& p) { p.SetPriorPage(0); });
        break;
      case kNextPastFile:
        save(middle);
        // Page numbers run up to PageCount(), so this one cannot be fetched.
        Damage(middle, [&](TPage& p) { p.SetNextPage(Store(kName).PageCount() + 3); });
        break;
      case kNextToItself:
        save(middle);
        // Followed blindly, this link would give the same entries again without end.
        Damage(middle, [&](TPage& p) { p.SetNextPage(middle); });
        break;
      case kChildCycle:
        save(root);
        // The root's last child becomes the root itself, so a descent to the highest keys would
        // not reach a leaf.
        Damage(root, [&](TPage& p) { p.SetEntryLink(p.GetKeyCount(), root); });
        break;
      case kRootPastFile:
        // No page is touched and none saved; the root number is put back by hand after the case.
        Store(kName).SetRootPage(Store(kName).PageCount() + 1);
        break;
      case kKeysFallAcrossLeaves:
        // The middle leaf's first key goes below every key before it.
        save(middle);
        Damage(middle, [&](TPage& p) {
          TKey low = TextKey(kName, "a");
          p.SetEntryKey(1, low.data());
        });
        break;
      case kRootIsLeafType:
        save(root);
        // The descent would stop at the root and read its child links as record numbers.
        Damage(root, [](TPage& p) { p.SetPageType(kPageLeaf); });
        break;
    }
    // A new counter for each case, so that the pins and locks of an earlier one do not show up
    // here.
    CountingStore store(Store(kName));
    const std::vector<ErrorCode> codes = Exercise(store);
    int corrupt = 0;
    for (ErrorCode code : codes) {
      // An error of another kind counts as a failure too, not only a hang.
      EXPECT_TRUE(code == KORVEL_NONE || code == KORVEL_INDEXCORRUPT) << code;
      corrupt += code == KORVEL_INDEXCORRUPT;
    }
    // The walks that cross the damage all see it.
    EXPECT_GE(corrupt, c.kind == kPriorLinkZero ? 1 : 2);
    // A broken prior link does not show when going forward, so that case needs only the backward
    // walk to fail. The other kinds must stop both walks that follow the leaves forward.
    if (c.kind != kPriorLinkZero) {
      EXPECT_EQ(codes[0], KORVEL_INDEXCORRUPT) << "forward walk";
      EXPECT_EQ(codes[4], KORVEL_INDEXCORRUPT) << "marking walk";
    } else {
      EXPECT_EQ(codes[1], KORVEL_INDEXCORRUPT) << "backward walk";
    }
    // Some walk has reported damage by now, and at least one must have tried under the read lock
    // first.
    EXPECT_GT(store.lockTaken, 0);
    // Mend it for the next case.
    if (c.kind == kRootPastFile) Store(kName).SetRootPage(root);
    // The tree is shared by all cases, so each page gets its saved contents back, and the list is
    // emptied to keep old copies out of the next case.
    for (auto& saved : savedPages_)
      WithPage(kName, saved.first, [&](TPage& p) { p.Assign(*saved.second); });
    savedPages_.clear();
    TTreeWalk walk(Layout(kName), Store(kName));
    // A full count through a new walk shows that the mended tree can be read again.
    EXPECT_EQ(walk.RecordCount(), static_cast<std::int64_t>(model_.size()));
  }
  Tree(kName).CheckInvariants();
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

// A position kept across changes of the tree (as a cursor keeps one between
// calls): each step must still land on the model's neighbour of its key,
// with the neighbour's rank, whether or not the key itself survived.
class TreeWalkChangesTest : public ::testing::Test, protected TreeFixture {};

TEST_F(TreeWalkChangesTest, StepsFromAKeptPositionFollowTheModelAcrossChanges) {
  std::map<std::int32_t, std::int32_t> model;  // value -> link
  std::mt19937 gen(99);
  auto key = [&](std::int32_t v) { return IntKey(tree_slots::kId, v); };
  for (std::int32_t i = 0; i < 900; ++i) {
    const std::int32_t v = static_cast<std::int32_t>(gen() % 5000);
    if (model.count(v) != 0) continue;
    model[v] = 1 + static_cast<std::int32_t>(model.size());
    Tree(tree_slots::kId).InsertIndexKey(key(v).data(), model[v]);
  }
  TTreeWalk walk(Layout(tree_slots::kId), Store(tree_slots::kId));
  // Counts from 1, as logical numbers do, and reads the model as it is at the time of the call, so
  // it gives ranks from before or after the changes.
  auto rank = [&](std::map<std::int32_t, std::int32_t>::iterator it) {
    return static_cast<std::int64_t>(std::distance(model.begin(), it)) + 1;
  };
  for (int round = 0; round < 300; ++round) {
    // Stand on a random key, then change the tree around it.
    auto at = model.begin();
    std::advance(at, static_cast<long>(gen() % model.size()));
    const std::int32_t value = at->first;
    TTreePosition p;
    ASSERT_TRUE(walk.GotoLogical(rank(at), p));
    for (int change = 0; change < 6; ++change) {
      const std::int32_t v = static_cast<std::int32_t>(gen() % 5000);
      if (model.count(v) != 0) {
        // With fewer than 50 keys left a delete is passed over, so there is a key to stand on in
        // every round.
        if (model.size() < 50) continue;
        Tree(tree_slots::kId).DeleteIndexKey(key(v).data());
        model.erase(v);
      } else {
        model[v] = 1 + static_cast<std::int32_t>(gen() % 1900);
        Tree(tree_slots::kId).InsertIndexKey(key(v).data(), model[v]);
      }
    }
    const bool forward = round % 2 == 0;
    // Works whether or not `value` is still stored. With keys 10, 20, 30 and value 20, forward
    // finds 30; backward, lower_bound finds 20, or 30 if 20 is gone, and one step back gives 10
    // either way.
    auto next = forward ? model.upper_bound(value) : model.lower_bound(value);
    const bool exists = forward ? next != model.end() : next != model.begin();
    // Only when a lower key exists, as stepping back from begin() is undefined.
    if (!forward && exists) --next;
    // The step works on a copy, so `p` is kept for the second try below.
    TTreePosition moved = p;
    ASSERT_EQ(forward ? walk.NextEntry(moved) : walk.PriorEntry(moved), exists) << round;
    if (!exists) continue;
    EXPECT_EQ(TKey(moved.Key.begin(), moved.Key.begin() + KeyLength(tree_slots::kId)),
              key(next->first))
        << round;
    EXPECT_EQ(moved.Record, next->second);
    // A key that is gone is found again from the root, so its rank is
    // fresh; a surviving key's number is the caller's to refresh first.
    if (model.count(value) != 0) {
      // Say `p` was number 40 and two keys were inserted below it: the key is now number 42 and
      // its next neighbour 43. PositionOnKey fetches the new number before the step counts on from
      // it.
      moved = p;
      ASSERT_TRUE(walk.PositionOnKey(key(value).data(), moved));
      ASSERT_TRUE(forward ? walk.NextEntry(moved) : walk.PriorEntry(moved));
    }
    EXPECT_EQ(moved.Logical, rank(next)) << round;
  }
  Tree(tree_slots::kId).CheckInvariants();
}

}  // namespace
}  // namespace korvel::testing
