// The visible set of a cursor under callback filters: record bitmaps, the
// combined bitmap and its count, the cached key list, record scans, and
// the record hooks that keep them current; checked against a model of the
// live records.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "cursor/filters/filter_state.h"
#include "cursor/navigation/tests/navigation_fixture.h"
#include "foundation/locale_collation.h"

namespace korvel {
namespace {

using testing::RowModel;
namespace slots = testing::nav_slots;

// A callback filter's predicate over Id and Name, with the cursor that
// reads the fields; counts its calls.
struct Predicate {
  Predicate() = default;
  Predicate(TDataCursor* cursor, std::function<bool(std::int32_t, const std::string&)> test)
      : Cursor(cursor), Test(std::move(test)) {}

  // Null where a test hands the predicate to AddCallbackFilter, which fills it in; set directly
  // where the test calls ScanFilterIntoBitmap itself.
  TDataCursor* Cursor = nullptr;
  std::function<bool(std::int32_t id, const std::string& name)> Test;
  // Runs inside the scan with the number of the record under test, so a test can delete a row or
  // throw at a chosen point.
  std::function<void(std::int32_t physical)> Hook;
  int Calls = 0;

  // Static, so that it can be passed as a plain function pointer; the object travels through
  // `data`. The count goes up before the hook runs, so a call whose hook throws is still counted:
  // a throw at the fifth record leaves Calls at 5.
  static bool Routine(void* data, std::int32_t, const std::uint8_t* record, std::int32_t n) {
    auto* self = static_cast<Predicate*>(data);
    ++self->Calls;
    if (self->Hook) self->Hook(n);
    bool isNull = false;
    std::int32_t id = 0;
    self->Cursor->GetFieldValue(1, record, isNull, &id);
    // Zeroed like the Id, so a read that leaves the buffer untouched hands the test an empty name
    // rather than stray bytes.
    char name[32] = {};
    self->Cursor->GetFieldValue(2, record, isNull, name);
    return self->Test(id, name);
  }
};

// The fixture's model_ maps a physical record number to the Id and Name of the live row there.
// Appends, deletes and ModifyRow keep it in step with the table, and the tests take their expected
// sets from it.
class VisibilityTest : public ::testing::Test, protected testing::NavigationFixture {
 protected:
  // One record; the code follows the Id so that (Name, Code) stays unique.
  std::int32_t Add(TDataCursor& writer, std::int32_t id, const std::string& name) {
    // Id 7 gets the code "c7". ModifyRow leaves the code alone, and the random test never hands
    // out an Id twice, so codes stay distinct after changes as well.
    return AppendRow(writer, id, name, "c" + std::to_string(id));
  }

  // Appends a callback filter to the cursor's list, active.
  TFilter& AddCallbackFilter(TDataCursor& cursor, Predicate& predicate, bool narrow = false) {
    // The filter keeps a raw pointer to the predicate, so the predicate must stay at its address
    // for as long as the cursor may scan. The tests call RebuildRangeAndFilters afterwards, before
    // they look at counts or bitmaps.
    predicate.Cursor = &cursor;
    auto filter = std::make_unique<TFilter>(cursor, &Predicate::Routine, &predicate, false, narrow,
                                            false, nullptr);
    // Taken before the move: the filter object stays where it is on the heap when its owning
    // pointer goes into the list, so the reference remains good for the caller.
    TFilter& added = *filter;
    cursor.FilterState().Filters.push_back(std::move(filter));
    added.Activate();
    return added;
  }

  // Visible records in navigation order: their Ids.
  static std::vector<std::int32_t> Walk(TDataCursor& cursor) {
    // Any result other than KORVEL_NONE ends the loop, so an error on the way shows up as a list
    // that is too short.
    std::vector<std::int32_t> ids;
    cursor.SetToBegin();
    std::vector<std::uint8_t> buffer(cursor.RecordSize(), 0);
    while (cursor.GetNextRecord(buffer.data()) == KORVEL_NONE) ids.push_back(IdOf(cursor, buffer.data()));
    return ids;
  }

  // Rewrites record n's Id and Name through the write path (keys moved in
  // every index); `writer` sees the write as another cursor's, at once.
  void ModifyRow(TDataCursor& writer, std::int32_t n, std::int32_t id, const std::string& name) {
    TDataCursor& scribe = Scribe(writer);
    // The first read takes no lock and only proves that the cursor really stands on slot n. The
    // second one locks and fills the row again, so the fields not set below, the code among them,
    // are written back as they were under the lock.
    scribe.GotoPhysicalRecord(n);
    std::vector<std::uint8_t> row(scribe.RecordSize(), 0);
    if (scribe.GetCurRecord(row.data(), false) != KORVEL_NONE ||
        scribe.CurrentPhysicalRecord() != n)
      throw std::runtime_error("no record in slot " + std::to_string(n));
    if (scribe.GetCurRecord(row.data(), true) != KORVEL_NONE)
      throw std::runtime_error("slot " + std::to_string(n) + " not locked");
    scribe.SetFieldValue(1, row.data(), false, false, &id);
    scribe.SetFieldValue(2, row.data(), false, false, name.c_str());
    scribe.ModifyRecord(row.data(), true, false, false);
    writer.RefreshIfChanged();
    // Reached only when the write went through; a throw above leaves the model as it was. The slot
    // must already be in the model, since operator[] would otherwise create a row.
    model_[n].Id = id;
    model_[n].Name = name;
  }

  // Slot numbers rather than Ids, so that the result compares directly with sets built from the
  // keys of model_.
  std::set<std::int32_t> VisibleSlots(const TDataCursor& cursor) const {
    std::set<std::int32_t> set;
    cursor.VisibleBitmap().ForEachSetRecord([&](std::int32_t n) { set.insert(n); });
    return set;
  }
};

// With 1,000 slots the list is expected at 10 visible records and not at 11, a limit of 1 percent.
// The base has to be slots, not live records: 1 percent of the 989 live ones is 9.89, and the case
// of 10 would then fall outside.
TEST_F(VisibilityTest, KeyListIsBuiltUpToTheThresholdExactly) {
  struct Case {
    std::int32_t visible;
    bool built;
  };
  for (const Case c : {Case{10, true}, Case{11, false}, Case{1, true}}) {
    SCOPED_TRACE(c.visible);
    const std::string name = "K" + std::to_string(c.visible);
    CreateIndexedTable(name);
    auto writer = NewCursor(name);
    writer->OpenCursor();
    // 1,000 record slots; the deleted ones still count as physical.
    for (std::int32_t i = 0; i < 1000; ++i) Add(*writer, 1000 - i, "n" + std::to_string(i % 7));
    // Ids run against the slots: slot 1 holds Id 1000 and slot n holds 1001 - n. These deletes
    // therefore take Ids 11 down to 1 and never touch the visible ones, which for 10 are Ids 991
    // to 1000 in slots 10 down to 1.
    for (std::int32_t n = 990; n <= 1000; ++n) DeleteRow(*writer, n);
    ASSERT_EQ(writer->GetPhysicalRecordCount(), 1000);
    writer->SetIndexNumber(slots::kId);
    Predicate keep{nullptr, [&](std::int32_t id, const std::string&) { return id > 1000 - c.visible; }};
    AddCallbackFilter(*writer, keep);
    writer->RebuildRangeAndFilters();
    EXPECT_EQ(writer->FilteredCount(), c.visible);
    // A count builds no list: the first navigation does.
    EXPECT_FALSE(writer->FilterKeyListBuilt());
    writer->CheckInvariants();
    std::vector<std::int32_t> expected;
    for (std::int32_t id = 1000 - c.visible + 1; id <= 1000; ++id) expected.push_back(id);
    // Ascending Ids are descending slots here, so a walk in physical order would fail, with the
    // key list or without it.
    EXPECT_EQ(Walk(*writer), expected);
    EXPECT_EQ(writer->FilterKeyListBuilt(), c.built);
    EXPECT_EQ(writer->FilterState().KeyList.Size(), c.built ? std::size_t(c.visible) : 0u);
    if (c.built) {
      // Flat keys of the index's own length, not a key buffer each.
      EXPECT_EQ(writer->FilterState().KeyList.KeyLength(), writer->KeyLength());
    }
    writer->CheckInvariants();
    writer->CloseCursor(true);
    // The next case makes a new table whose slots start at 1 again; rows left over would mix with
    // its own.
    model_.clear();
  }
}

TEST_F(VisibilityTest, AnEmptyTableCountsNothingAndBuildsNoKeyList) {
  CreateIndexedTable("Empty");
  auto cursor = NewCursor("Empty");
  cursor->OpenCursor();
  // Accepts whatever it is shown, so a count of zero can only come from there being no records.
  Predicate all{nullptr, [](std::int32_t, const std::string&) { return true; }};
  AddCallbackFilter(*cursor, all);
  for (const std::uint8_t slot : {slots::kId, kNaturalOrderSlot, slots::kName}) {
    cursor->SetIndexNumber(slot);
    cursor->RebuildRangeAndFilters();
    EXPECT_EQ(cursor->FilteredCount(), 0);
    EXPECT_EQ(cursor->VisibleRecordCount(), 0);
    // Zero lies under any threshold, so the size test alone would ask for a list; an empty result
    // has to be left out of it.
    EXPECT_FALSE(cursor->FilterKeyListBuilt());
    EXPECT_TRUE(cursor->FilterState().KeyList.Empty());
    cursor->CheckInvariants();
    EXPECT_TRUE(Walk(*cursor).empty());
  }
  EXPECT_EQ(all.Calls, 0);
}

TEST_F(VisibilityTest, WithoutFilterOrRangeEveryLiveRecordIsCounted) {
  CreateIndexedTable("Plain");
  auto writer = NewCursor("Plain");
  writer->OpenCursor();
  std::vector<std::int32_t> written;
  for (std::int32_t i = 0; i < 40; ++i) written.push_back(Add(*writer, i, "x"));
  // The first and last slots, and two neighbours in between; 40 - 4 leaves 36.
  for (const std::int32_t i : {0, 5, 6, 39}) DeleteRow(*writer, written[i]);
  auto reader = OpenNatural("Plain");
  reader->SetToBegin();
  // Natural order alone makes the cursor filtered: only live slots count.
  EXPECT_TRUE(reader->FilterState().Filtered);
  EXPECT_EQ(reader->FilteredCount(), 36);
  EXPECT_EQ(reader->VisibleRecordCount(), reader->GetRecordCount());
  reader->CheckInvariants();
  // Filters listed but none active: still no free slot.
  Predicate all{nullptr, [](std::int32_t, const std::string&) { return true; }};
  AddCallbackFilter(*reader, all).Deactivate();
  reader->RebuildRangeAndFilters();
  EXPECT_EQ(reader->FilteredCount(), 36);
  // The slots at both ends, where an error of one in the bounds would show.
  EXPECT_FALSE(reader->VisibleBitmap().GetBit(written[0]));
  EXPECT_FALSE(reader->VisibleBitmap().GetBit(written[39]));
  reader->CheckInvariants();
  EXPECT_EQ(Walk(*reader).size(), 36u);
  // An index holds no deleted records, so in Id order the cursor needs no filtering to arrive at
  // the same 36.
  reader->SetIndexNumber(slots::kId);
  EXPECT_FALSE(reader->FilterState().Filtered);
  EXPECT_EQ(reader->VisibleRecordCount(), 36);
  reader->CheckInvariants();
}

TEST_F(VisibilityTest, ARangeWithItsLowKeyAboveItsHighKeyMarksNothing) {
  CreateIndexedTable("Range");
  auto writer = NewCursor("Range");
  writer->OpenCursor();
  for (std::int32_t i = 1; i <= 30; ++i) Add(*writer, i, "r");
  writer->SetIndexNumber(slots::kId);
  std::vector<std::uint8_t> low(writer->RecordSize(), 0), high(writer->RecordSize(), 0);
  // Low is 20 and high is 10, both within the Ids 1 to 30 of the table, so the result is empty
  // because of the order of the bounds and not for lack of records near them.
  const std::int32_t a = 20, b = 10;
  writer->SetFieldValue(1, low.data(), false, false, &a);
  writer->SetFieldValue(1, high.data(), false, false, &b);
  Predicate all{nullptr, [](std::int32_t, const std::string&) { return true; }};
  AddCallbackFilter(*writer, all);
  writer->SetKeyRange(false, low.data(), 1, high.data(), 1);
  writer->RebuildRangeAndFilters();
  EXPECT_EQ(writer->FilterState().RangeBitmap.CountSetBits(), 0);
  EXPECT_EQ(writer->FilteredCount(), 0);
  // With nothing in the range, no record may be offered to the callback.
  EXPECT_EQ(all.Calls, 0);
  writer->CheckInvariants();
  EXPECT_TRUE(Walk(*writer).empty());
  // The right way round: exactly the keys between, both ends included.
  writer->SetKeyRange(false, high.data(), 1, low.data(), 1);
  writer->RebuildRangeAndFilters();
  // The buffers are swapped, so the range runs from 10 to 20: 20 - 10 + 1 = 11 records.
  EXPECT_EQ(writer->FilterState().RangeBitmap.CountSetBits(), 11);
  EXPECT_EQ(writer->FilteredCount(), 11);
  writer->CheckInvariants();
  std::vector<std::int32_t> expected;
  for (std::int32_t id = 10; id <= 20; ++id) expected.push_back(id);
  EXPECT_EQ(Walk(*writer), expected);
}

TEST_F(VisibilityTest, ARecordDeletedByAnotherCursorDuringAScanDropsOut) {
  CreateIndexedTable("Scan");
  auto writer = NewCursor("Scan");
  writer->OpenCursor();
  std::vector<std::int32_t> written;
  for (std::int32_t i = 1; i <= 50; ++i) written.push_back(Add(*writer, i, "s"));
  // Small batches: the scan gives up its read access many times.
  engine_.SetTableMaxReadLockCount(7);
  // The two modes have different starting sets: for mode 0 the expected result starts from the
  // live records, for mode 10 from the bits set beforehand.
  for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{10}}) {
    SCOPED_TRACE(int(mode));
    auto reader = NewCursor("Scan");
    // As another session's cursor: its reads take no lock, so the writer
    // can delete while the scan is under way.
    reader->SetNoLocking(true);
    reader->OpenCursor();
    // A different victim for each pass, since the record deleted in the first is gone by the
    // second.
    const std::int32_t victim = written[30 + mode / 10];
    Predicate all{reader.get(), [](std::int32_t, const std::string&) { return true; }};
    all.Hook = [&](std::int32_t n) {
      if (n == written[3]) DeleteRow(*writer, victim);
    };
    TRecordsBitmap bits;
    bits.SetSize(reader->GetPhysicalRecordCount());
    if (mode == 10) {
      for (std::int32_t n = 1; n <= bits.Size(); n += 2) bits.SetBit(n);
    }
    // Copied before the scan, which writes its result into the same bitmap.
    const std::set<std::int32_t> before = [&] {
      std::set<std::int32_t> s;
      if (mode == 10) bits.ForEachSetRecord([&](std::int32_t n) { s.insert(n); });
      else for (const auto& [n, row] : model_) s.insert(n);
      return s;
    }();
    // A record that vanishes on the way must not surface as an error to the caller.
    ASSERT_NO_THROW(reader->ScanFilterIntoBitmap(bits, nullptr, &Predicate::Routine, &all, mode));
    std::set<std::int32_t> expected;
    // The model is asked as well as the victim. In the second pass the odd slots are marked, among
    // them slot 31, which the first pass deleted, and that bit has to drop out too.
    for (const std::int32_t n : before)
      if (n != victim && model_.count(n)) expected.insert(n);
    std::set<std::int32_t> got;
    bits.ForEachSetRecord([&](std::int32_t n) { got.insert(n); });
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(bits.GetBit(victim));
  }
}

TEST_F(VisibilityTest, ARecordChangedWhileTestedDropsOutAndOtherErrorsEndTheScan) {
  CreateIndexedTable("Errors");
  {
    auto appender = NewCursor("Errors");
    appender->OpenCursor();
    for (std::int32_t i = 1; i <= 20; ++i) Add(*appender, i, "e");
  }
  // Opened after the writes: its view holds them.
  auto writer = NewCursor("Errors");
  writer->OpenCursor();
  struct Case {
    ErrorCode code;
    bool propagates;
  };
  // A deleted record is an ordinary event during a scan: it loses its bit and the scan goes on. A
  // corrupt file has to reach the caller.
  for (const Case c : {Case{KORVEL_KEYORRECDELETED, false}, Case{KORVEL_FILECORRUPT, true}}) {
    SCOPED_TRACE(c.code);
    Predicate raise{writer.get(), [](std::int32_t, const std::string&) { return true; }};
    raise.Hook = [&](std::int32_t n) {
      if (n == 5) throw EKORVELEngineError(c.code, TErrorContext{});
    };
    TRecordsBitmap bits;
    bits.SetSize(20);
    if (c.propagates) {
      EXPECT_THROW(writer->ScanFilterIntoBitmap(bits, nullptr, &Predicate::Routine, &raise, 0),
                   EKORVELEngineError);
      // Records are tested in slot order, so the throw at slot 5 comes in the fifth call and no
      // sixth follows.
      EXPECT_EQ(raise.Calls, 5);
    } else {
      writer->ScanFilterIntoBitmap(bits, nullptr, &Predicate::Routine, &raise, 0);
      // Slot 5 alone is missing from the 20, and the 15 records after it were still tested.
      EXPECT_EQ(bits.CountSetBits(), 19);
      EXPECT_FALSE(bits.GetBit(5));
      EXPECT_EQ(raise.Calls, 20);
    }
  }
  // The cursor is usable afterwards: its read brackets were closed.
  EXPECT_EQ(Walk(*writer).size(), 20u);
}

TEST_F(VisibilityTest, SweepClearsFreeSlotsOnly) {
  CreateIndexedTable("Sweep");
  auto writer = NewCursor("Sweep");
  writer->OpenCursor();
  std::vector<std::int32_t> written;
  for (std::int32_t i = 1; i <= 25; ++i) written.push_back(Add(*writer, i, "w"));
  for (const std::int32_t i : {0, 12, 24}) DeleteRow(*writer, written[i]);
  TRecordsBitmap bits;
  bits.SetSize(30);  // beyond the slots too
  bits.SetAll();
  // A live record whose bit is clear: the sweep may take bits away but must not put this one back.
  bits.ClearBit(written[3]);
  writer->SweepDeletedFromBitmap(bits);
  // Slots 1, 13 and 25 are free, 26 to 30 do not exist and slot 4 was cleared by hand, so 21 of
  // the 30 bits remain.
  std::set<std::int32_t> expected;
  for (const auto& [n, row] : model_)
    if (n != written[3]) expected.insert(n);
  std::set<std::int32_t> got;
  bits.ForEachSetRecord([&](std::int32_t n) { got.insert(n); });
  EXPECT_EQ(got, expected);
}

// Random tables, callback filters (narrowed or not), ranges and orders; then
// record changes through the hooks. The visible set always equals the model,
// the kept bitmaps equal a fresh rebuild, and the invariants hold.
TEST_F(VisibilityTest, RandomFiltersAndChangesMatchTheModel) {
  const char* const names[] = {"alpha", "Beta", "gamma", "delta", "", "omega"};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    // The sequence of mt19937 is fixed by the C++ standard, so a failing seed can be replayed.
    // Adding or removing a draw changes the ones that follow it.
    std::mt19937 random(seed);
    const std::string table = "R" + std::to_string(seed);
    model_.clear();
    CreateIndexedTable(table);
    auto writer = NewCursor(table);
    writer->OpenCursor();
    std::int32_t nextId = 1;
    for (int i = 0; i < 80; ++i) Add(*writer, nextId++, names[random() % 6]);
    for (int i = 0; i < 15; ++i) {
      auto it = model_.begin();
      std::advance(it, random() % model_.size());
      DeleteRow(*writer, it->first);
    }
    // A low and a high threshold, so that runs with and without a key list are both within reach.
    engine_.SetTableFilterIndexThreshhold(static_cast<std::uint8_t>(random() % 2 == 0 ? 1 : 40));
    engine_.SetTableMaxReadLockCount(static_cast<std::uint16_t>(1 + random() % 20));
    auto reader = NewCursor(table);
    reader->OpenCursor();
    const std::uint8_t order[] = {slots::kId, slots::kIdDesc, slots::kName, kNaturalOrderSlot};
    const std::uint8_t slot = order[random() % 4];
    reader->SetIndexNumber(slot);
    // Filters: Id modulo, a name, an Id bound.
    std::vector<std::unique_ptr<Predicate>> predicates;
    std::vector<TFilter*> filters;
    const int filterCount = 1 + static_cast<int>(random() % 3);
    for (int f = 0; f < filterCount; ++f) {
      auto p = std::make_unique<Predicate>();
      // The modulus is 2 to 5 and the remainder is below it, so the test can match: 3 and 1 keep
      // Ids 1, 4, 7 and so on.
      const std::int32_t m = 2 + static_cast<std::int32_t>(random() % 4);
      const std::int32_t r = static_cast<std::int32_t>(random() % m);
      const std::string name = names[random() % 6];
      // May lie above the Ids in the table, 80 at first. A bound of 95 then shows nothing until
      // the steps below have handed out Ids that high.
      const std::int32_t bound = static_cast<std::int32_t>(random() % 100);
      // The lambdas capture by value, because these locals end with the loop body while the
      // predicates are used to the end of the seed.
      switch (random() % 3) {
        case 0: p->Test = [m, r](std::int32_t id, const std::string&) { return id % m == r; }; break;
        case 1: p->Test = [name](std::int32_t, const std::string& n) { return n != name; }; break;
        default: p->Test = [bound](std::int32_t id, const std::string&) { return id >= bound; }; break;
      }
      filters.push_back(&AddCallbackFilter(*reader, *p, random() % 2 == 0));
      if (random() % 4 == 0) filters.back()->Deactivate();
      // Only the owning pointer moves; the Predicate itself keeps the address that the filter was
      // given, even when the vector grows.
      predicates.push_back(std::move(p));
    }
    // A range on Id.
    bool ranged = slot == slots::kId && random() % 2 == 0;
    std::int32_t low = 0, high = 0;
    if (ranged) {
      low = static_cast<std::int32_t>(random() % 60);
      // Never below low, since the inverted range has its own test; equal bounds select a single
      // Id.
      high = low + static_cast<std::int32_t>(random() % 50);
      std::vector<std::uint8_t> a(reader->RecordSize(), 0), b(reader->RecordSize(), 0);
      reader->SetFieldValue(1, a.data(), false, false, &low);
      reader->SetFieldValue(1, b.data(), false, false, &high);
      reader->SetKeyRange(false, a.data(), 1, b.data(), 1);
    }
    reader->RebuildRangeAndFilters();

    // The model's own verdict on a row. It reads Active at the time of the call, so filters
    // switched on or off by a step count from then on.
    auto passes = [&](const RowModel& row) {
      if (ranged && (row.Id < low || row.Id > high)) return false;
      for (std::size_t f = 0; f < filters.size(); ++f)
        if (filters[f]->Active && !predicates[f]->Test(row.Id, row.Name)) return false;
      return true;
    };
    auto expectedSet = [&] {
      std::set<std::int32_t> set;
      for (const auto& [n, row] : model_)
        if (passes(row)) set.insert(n);
      return set;
    };
    // The kept bitmaps against a rebuild from scratch.
    auto checkAgainstRebuild = [&] {
      reader->CheckInvariants();
      const bool anyActive = std::any_of(filters.begin(), filters.end(),
                                         [](TFilter* f) { return f->Active; });
      // With an index order and no active filter the combined bitmap is not compared with the
      // model.
      if (anyActive || slot == kNaturalOrderSlot) {
        EXPECT_EQ(VisibleSlots(*reader), expectedSet());
        EXPECT_EQ(reader->FilteredCount(), static_cast<std::int32_t>(expectedSet().size()));
      }
      // Copies, because the rebuild below overwrites the bitmaps they come from.
      std::vector<TRecordsBitmap> kept;
      for (TFilter* f : filters) kept.push_back(*f->Bitmap);
      const TRecordsBitmap combined = reader->VisibleBitmap();
      const auto keys = reader->FilterState().KeyList;
      reader->RebuildRangeAndFilters();
      for (std::size_t f = 0; f < filters.size(); ++f) {
        if (!filters[f]->Active) continue;
        // Inverting the kept bits and intersecting them with the rebuilt ones leaves the records
        // that the kept bitmap lacks. None lacking, together with equal counts, means equal sets.
        // Kept {1, 2} against rebuilt {1, 3} has equal counts, but record 3 remains and fails the
        // first check.
        TRecordsBitmap a = kept[f], b = *filters[f]->Bitmap;
        const std::int32_t size = std::max(a.Size(), b.Size());
        // Both are brought to the larger size before the inversion, so that slots present in only
        // one of them take part.
        a.SetSize(size);
        b.SetSize(size);
        a.InvertAll();
        a.IntersectWith(b);
        EXPECT_EQ(a.CountSetBits(), 0) << "filter " << f;
        EXPECT_EQ(kept[f].CountSetBits(), filters[f]->Bitmap->CountSetBits()) << "filter " << f;
      }
      if (anyActive || slot == kNaturalOrderSlot) {
        std::set<std::int32_t> before;
        combined.ForEachSetRecord([&](std::int32_t n) { before.insert(n); });
        EXPECT_EQ(before, VisibleSlots(*reader));
      }
      reader->CheckInvariants();
    };

    checkAgainstRebuild();
    // Navigation shows exactly the model's visible rows.
    {
      std::vector<std::int32_t> walked = Walk(*reader);
      // Compared without regard to order, as the slot may be by name, descending or natural.
      std::multiset<std::int32_t> got(walked.begin(), walked.end()), want;
      for (const auto& [n, row] : model_)
        if (passes(row)) want.insert(row.Id);
      EXPECT_EQ(got, want);
    }
    // Changes written beside the reader, told through its hooks.
    for (int step = 0; step < 30; ++step) {
      const int what = static_cast<int>(random() % 5);
      // An empty model always leads to an append, which also keeps the draws below from taking a
      // remainder by zero.
      if (what == 0 || model_.empty()) {
        const std::int32_t n = Add(*writer, nextId++, names[random() % 6]);
        reader->RecordChanged(n);
      } else if (what == 1) {
        auto it = model_.begin();
        std::advance(it, random() % model_.size());
        // Copied first: the delete takes the row out of the model and the iterator with it. A
        // modified row keeps its entry, so the next branch can go on using its iterator.
        const std::int32_t n = it->first;
        DeleteRow(*writer, n);
        reader->RecordDeleted(n);
      } else if (what == 2) {
        auto it = model_.begin();
        std::advance(it, random() % model_.size());
        // The new Id moves the row in the Id indexes and can carry it into or out of the range and
        // the filters.
        ModifyRow(*writer, it->first, nextId++, names[random() % 6]);
        reader->RecordChanged(it->first);
      } else if (what == 3) {
        TFilter* f = filters[random() % filters.size()];
        if (f->Active) {
          f->Deactivate();
          reader->RebuildAllFilterBitmaps();
        } else {
          f->Activate();
          reader->RebuildFilterBitmap(*f);
        }
        // The order matters: the combined bitmap is made from the filters' own, and the key list
        // from the records that are then visible.
        reader->RebuildCombinedBitmap();
        reader->BuildFilterKeyList();
        reader->ComputeRangeBounds();
      } else {
        checkAgainstRebuild();
        // This branch writes nothing, so there is no change for the reader to take note of.
        continue;
      }
      // The hooks brought the view up to date.
      reader->SaveChangeCounters();
      reader->CheckInvariants();
      // Compared after each change and before any full rebuild, which would hide a bit that a hook
      // had left stale.
      if (std::any_of(filters.begin(), filters.end(), [](TFilter* f) { return f->Active; }) ||
          slot == kNaturalOrderSlot) {
        EXPECT_EQ(VisibleSlots(*reader), expectedSet()) << "step " << step;
      }
    }
    checkAgainstRebuild();
    reader->CloseCursor(true);
    writer->CloseCursor(true);
  }
}

}  // namespace
}  // namespace korvel
