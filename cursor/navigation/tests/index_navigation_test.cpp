/*
 * Checks cursors that walk, jump, skip, bookmark and set ranges on an index by holding them
 * against a plain sorted vector. The fixture writes rows through one cursor and mirrors them in
 * model_. Sorted puts that mirror in the order a slot should have, the tests cut it to a range,
 * and another cursor must then give the same ids, record numbers and end flags. Random choices
 * come from fixed seeds, so a failing case comes back in the next run of the same build. The later
 * tests cover changes made by another cursor, an empty table, positioning one cursor from another,
 * and read-ahead counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "cursor/navigation/tests/navigation_fixture.h"
#include "foundation/locale_collation.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::RowModel;
namespace slots = testing::nav_slots;

// With case ignored these eight spellings make five keys, so the name index holds many duplicates.
// MakeTable draws with random() % 8, so that divisor has to change with the length of this array.
const char* const kNames[] = {"alpha", "Beta", "ALPHA", "gamma", "delta", "Delta", "beta", "omega"};

// Order alone says how a slot ranks two rows. Sorted builds the expected sequence with it, and the
// tests use it again to cut that sequence at the range bounds. A slot added to a test needs a case
// there; without one, its rows count as equal and fall back to record order.
class IndexNavigationTest : public ::testing::Test, protected testing::NavigationFixture {
 protected:
  // 60 records, some slots deleted (both ends, a run, scattered).
  std::unique_ptr<TDataCursor> MakeTable() {
    CreateIndexedTable("Claim");
    auto writer = NewCursor("Claim");
    writer->OpenCursor();
    std::mt19937 random(5);
    std::vector<std::int32_t> ids(60);
    // Ids are 5, 15, ... 595, so a bound such as 300 falls between two records and equals none.
    // The shuffle then parts id order from append order; without it a walk that ignored the
    // ascending id index could still pass.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(i * 10 + 5);
    std::shuffle(ids.begin(), ids.end(), random);
    std::vector<std::int32_t> slotsWritten;
    for (std::size_t i = 0; i < ids.size(); ++i)
      slotsWritten.push_back(AppendRow(*writer, ids[i], kNames[random() % 8],
                                       "c" + std::to_string(i)));
    for (const std::size_t i : {0u, 1u, 7u, 20u, 21u, 22u, 23u, 40u, 59u})
      DeleteRow(*writer, slotsWritten[i]);
    return writer;
  }

  // -1, 0, 1 as a stands before, with or after b on the slot's key fields.
  static int Order(std::uint8_t slot, const RowModel& a, const RowModel& b) {
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    switch (slot) {
      case slots::kId:
        return sign(a.Id - b.Id);
      case slots::kIdDesc:
        return sign(b.Id - a.Id);
      case slots::kName:
        return sign(LocaleCompareText(1033, a.Name, b.Name, true));
      default:
        return 0;
    }
  }

  std::vector<RowModel> Sorted(std::uint8_t slot) const {
    std::vector<RowModel> rows = Natural();
    std::stable_sort(rows.begin(), rows.end(), [&](const RowModel& a, const RowModel& b) {
      const int o = Order(slot, a, b);
      if (o != 0) return o < 0;
      return a.RecordId < b.RecordId;  // the suffix of a non-unique key
    });
    return rows;
  }

  std::vector<std::uint8_t> Image(TDataCursor& cursor, std::int32_t id, const std::string& name) {
    std::vector<std::uint8_t> image(cursor.RecordSize(), 0);
    cursor.SetFieldValue(1, image.data(), false, false, &id);
    cursor.SetFieldValue(2, image.data(), false, false, name.c_str());
    return image;
  }
};

// One range of the matrix. With active false no range is set and the bounds are ignored; with
// active true a missing bound goes to SetKeyRange as a null pointer.
struct RangeCase {
  const char* name;
  bool active;
  std::optional<RowModel> start;  // nullopt: open
  std::optional<RowModel> end;
};

// Runs 15 combinations, three slots with five ranges each, and opens a new cursor for each so that
// no position or range carries over. A row equal to a bound stays in the expected list, so both
// ends belong to the range.
TEST_F(IndexNavigationTest, NavigationMatrixAgainstASortedModel) {
  auto writer = MakeTable();
  for (const std::uint8_t slot : {slots::kId, slots::kName, slots::kIdDesc}) {
    std::vector<RangeCase> ranges;
    if (slot == slots::kName) {
      // The bounds differ in case from many of the rows: "BETA" to "Delta" must take in beta,
      // Beta, delta and Delta, and leave out alpha, gamma and omega.
      ranges = {{"none", false, {}, {}},
                {"inside", true, RowModel{0, 0, "BETA", "", 0}, RowModel{0, 0, "Delta", "", 0}},
                {"start above end", true, RowModel{0, 0, "omega", "", 0}, RowModel{0, 0, "alpha", "", 0}},
                {"open start", true, std::nullopt, RowModel{0, 0, "beta", "", 0}},
                {"open end", true, RowModel{0, 0, "delta", "", 0}, std::nullopt}};
    } else {
      // Larger ids come first in the descending index, so the bounds trade places: start 455 with
      // end 105 spans the same 36 ids, before deletions, as 105 to 455 ascending. The empty case
      // is mirrored too: descending from 100 to 400 asks for ids of at most 100 and at least 400,
      // which no row meets.
      const bool desc = slot == slots::kIdDesc;
      ranges = {{"none", false, {}, {}},
                {"inside", true, RowModel{0, desc ? 455 : 105, "", "", 0}, RowModel{0, desc ? 105 : 455, "", "", 0}},
                {"start above end", true, RowModel{0, desc ? 100 : 400, "", "", 0},
                 RowModel{0, desc ? 400 : 100, "", "", 0}},
                {"open start", true, std::nullopt, RowModel{0, 300, "", "", 0}},
                {"open end", true, RowModel{0, 300, "", "", 0}, std::nullopt}};
    }
    for (const RangeCase& range : ranges) {
      SCOPED_TRACE(std::string("slot ") + std::to_string(slot) + " range " + range.name);
      auto cursor = NewCursor("Claim");
      cursor->OpenCursor();
      cursor->SelectIndexNumber(slot);
      std::vector<RowModel> expected;
      for (const RowModel& row : Sorted(slot)) {
        if (range.active) {
          if (range.start && Order(slot, row, *range.start) < 0) continue;
          if (range.end && Order(slot, row, *range.end) > 0) continue;
        }
        expected.push_back(row);
      }
      if (range.active) {
        std::vector<std::uint8_t> start, end;
        if (range.start) start = Image(*cursor, range.start->Id, range.start->Name);
        if (range.end) end = Image(*cursor, range.end->Id, range.end->Name);
        cursor->SetKeyRange(false, range.start ? start.data() : nullptr, 0,
                            range.end ? end.data() : nullptr, 0);
      }
      const auto count = static_cast<std::int32_t>(expected.size());
      EXPECT_EQ(cursor->VisibleRecordCount(), count);
      std::vector<std::int32_t> ids;
      for (const RowModel& row : expected) ids.push_back(row.Id);

      std::vector<std::uint8_t> buffer(cursor->RecordSize());
      cursor->SetToBegin();
      std::vector<std::int32_t> forward;
      while (cursor->GetNextRecord(buffer.data()) == KORVEL_NONE) {
        forward.push_back(IdOf(*cursor, buffer.data()));
      cursor->CheckInvariants();
        EXPECT_EQ(cursor->CurrentRecordNumber(), static_cast<std::int32_t>(forward.size()));
        // Stops after one id too many. A walk that never came to its end would otherwise hang the
        // test; the comparison after the loop reports the surplus.
        if (forward.size() > ids.size()) break;
      }
      EXPECT_EQ(forward, ids);
      cursor->SetToEnd();
      std::vector<std::int32_t> backward;
      while (cursor->GetPriorRecord(buffer.data()) == KORVEL_NONE) {
        backward.insert(backward.begin(), IdOf(*cursor, buffer.data()));
        if (backward.size() > ids.size()) break;
      }
      EXPECT_EQ(backward, ids);

      // Record numbers start at 1. The loop also tries 0 and count + 1, which must fail and leave
      // the cursor at the begin and at the end. For an empty range these are the only two tries,
      // and the flags are not looked at.
      for (std::int32_t n = 0; n <= count + 1; ++n) {
        const bool inside = n >= 1 && n <= count;
        EXPECT_EQ(cursor->SetToRecNo(n), inside) << n;
        cursor->CheckInvariants();
        if (inside) {
          EXPECT_EQ(cursor->CurrentRecordNumber(), n);
          EXPECT_EQ(CurrentId(*cursor), ids[n - 1]);
        } else if (count > 0) {
          EXPECT_EQ(cursor->IsBOF(), n == 0) << n;
          EXPECT_EQ(cursor->IsEOF(), n > count) << n;
        }
      }
      for (std::int32_t from = 1; from <= count; from += 3) {
        // A skip that would leave the range keeps the record number and raises the end flag. With
        // no range there are 51 rows: 49 + 4 = 53 leaves the number at 49 with IsEOF true, and 1 -
        // 5 = -4 leaves it at 1 with IsBOF true.
        for (const std::int32_t n : {1, 4, -1, -5}) {
          ASSERT_TRUE(cursor->SetToRecNo(from));
          cursor->SkipRecords(n);
        cursor->CheckInvariants();
          const std::int32_t target = from + n;
          if (target >= 1 && target <= count) {
            EXPECT_EQ(cursor->CurrentRecordNumber(), target);
            // A skip moves; the read comes after it.
            ASSERT_EQ(cursor->GetCurRecord(buffer.data(), false), KORVEL_NONE);
            EXPECT_EQ(IdOf(*cursor, buffer.data()), ids[target - 1]);
          } else {
            EXPECT_EQ(cursor->CurrentRecordNumber(), from);
            EXPECT_EQ(cursor->IsBOF(), n < 0);
            EXPECT_EQ(cursor->IsEOF(), n > 0);
          }
        }
      }
      // Bookmarks are the index's keys and lead back to their records.
      EXPECT_EQ(cursor->GetBookmarkSize(), cursor->KeyLength());
      for (std::int32_t n = 1; n <= count; n += 2) {
        ASSERT_TRUE(cursor->SetToRecNo(n));
        std::vector<std::uint8_t> mark(static_cast<std::size_t>(cursor->GetBookmarkSize()));
        cursor->GetBookmark(mark.data());
        cursor->SetToBegin();
        EXPECT_TRUE(cursor->SetToBookmark(mark.data(), true, false));
        EXPECT_EQ(CurrentId(*cursor), ids[n - 1]);
        EXPECT_EQ(cursor->CurrentRecordNumber(), n);
      }
      cursor->CheckInvariants();
      if (range.active) {
        cursor->CancelKeyRange();
        EXPECT_EQ(cursor->VisibleRecordCount(), static_cast<std::int32_t>(model_.size()));
      }
    }
  }
}

// A range set with the cursor put before its first record, from wherever
// the cursor stood: random ranges (one key present or absent, open ends,
// an end below the start, a NULL key) over a unique, a non-unique and a
// descending index, against the sorted model and against a second cursor
// that sets the same range and then goes to the begin.
TEST_F(IndexNavigationTest, ARangeSetAtTheBeginMatchesTheModel) {
  auto writer = MakeTable();
  // Two records whose name (the key of the non-unique index) is NULL.
  (void)AppendRow(*writer, 1001, "", "n1");
  (void)AppendRow(*writer, 1002, "", "n2");
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  names.insert(names.end(), {"", "a", "zeta", "Gamma"});
  std::mt19937 random(4141);
  auto cursor = NewCursor("Claim");
  // The twin gets to the expected state in two steps, SetKeyRange and then SetToBegin. Both
  // cursors live through all 240 rounds, so each round starts from what the one before left
  // behind.
  auto twin = NewCursor("Claim");
  cursor->OpenCursor();
  twin->OpenCursor();
  std::vector<std::uint8_t> buffer(cursor->RecordSize());
  std::vector<std::uint8_t> other(cursor->RecordSize());
  for (int round = 0; round < 240; ++round) {
    const std::uint8_t slot = std::vector<std::uint8_t>{slots::kId, slots::kName,
                                                        slots::kIdDesc}[random() % 3];
    auto value = [&]() {
      RowModel row;
      if (slot == slots::kName) {
        row.Name = names[random() % names.size()];
      } else {
        // Present ids end in 5; the others are absent.
        row.Id = static_cast<std::int32_t>(random() % 640) - 10;
        // Half the draws are moved to an id ending in 5: 372 becomes 375. That does not make each
        // of them present, since 605 to 625 lie above 595, -5 lies below the lowest id, and some
        // ids were deleted.
        if (random() % 2 == 0) row.Id = row.Id / 10 * 10 + 5;
      }
      return row;
    };
    std::optional<RowModel> start;
    std::optional<RowModel> end;
    switch (random() % 4) {
      case 0:  // one key as both ends
        start = value();
        end = start;
        break;
      case 1:
        start = value();
        break;
      case 2:
        end = value();
        break;
      default:
        start = value();
        end = value();
        break;
    }
    SCOPED_TRACE("round " + std::to_string(round) + " slot " + std::to_string(slot));
    // The index is selected only when it changes. Rounds that stay on one index therefore set the
    // new range over the old one, with the old position still in place.
    if (cursor->IndexSlot() != slot) cursor->SelectIndexNumber(slot);
    if (twin->IndexSlot() != slot) twin->SelectIndexNumber(slot);
    // Wherever the cursor stood, under whatever range.
    switch (random() % 3) {
      // The number may be 0 or lie beyond the range left by the last round, and the call then
      // fails. The result is ignored because any starting position will do.
      case 0:
        (void)cursor->SetToRecNo(static_cast<std::int32_t>(random() % 60));
        break;
      case 1:
        cursor->SetToEnd();
        break;
      default:
        break;
    }
    std::vector<std::int32_t> ids;
    for (const RowModel& row : Sorted(slot)) {
      if (start && Order(slot, row, *start) < 0) continue;
      if (end && Order(slot, row, *end) > 0) continue;
      ids.push_back(row.Id);
    }
    std::vector<std::uint8_t> low, high;
    if (start) low = Image(*cursor, start->Id, start->Name);
    if (end) high = Image(*cursor, end->Id, end->Name);
    cursor->SetKeyRangeAtBegin(false, start ? low.data() : nullptr, 0, end ? high.data() : nullptr, 0);
    cursor->CheckInvariants();
    twin->SetKeyRange(false, start ? low.data() : nullptr, 0, end ? high.data() : nullptr, 0);
    twin->SetToBegin();
    const auto count = static_cast<std::int32_t>(ids.size());
    ASSERT_EQ(cursor->VisibleRecordCount(), count);
    EXPECT_EQ(cursor->IsBOF(), twin->IsBOF());
    EXPECT_EQ(cursor->IsEOF(), twin->IsEOF());
    EXPECT_EQ(cursor->CurrentRecordNumber(), twin->CurrentRecordNumber());
    EXPECT_EQ(cursor->GetCurRecord(buffer.data(), false), twin->GetCurRecord(other.data(), false));
    if (count > 0) {
      // The cursor is before the first record and on it at once: IsBOF is true, yet reading the
      // current record gives the first id.
      EXPECT_TRUE(cursor->IsBOF());
      EXPECT_EQ(CurrentId(*cursor), ids.front());
    }
    // Half the time the walk starts with a step back, which finds the begin.
    if (random() % 2 == 0) {
      const ErrorCode code = cursor->GetPriorRecord(buffer.data());
      EXPECT_EQ(code, twin->GetPriorRecord(other.data()));
      if (count > 0) {
        EXPECT_EQ(code, KORVEL_BOF);
      }
    }
    std::vector<std::int32_t> forward;
    while (cursor->GetNextRecord(buffer.data()) == KORVEL_NONE) {
      forward.push_back(IdOf(*cursor, buffer.data()));
      EXPECT_EQ(cursor->CurrentRecordNumber(), static_cast<std::int32_t>(forward.size()));
      if (forward.size() > ids.size()) break;
    }
    ASSERT_EQ(forward, ids);
    cursor->CheckInvariants();
  }
}

TEST_F(IndexNavigationTest, TwoCursorsSeeEachOthersChangesAtTheNextPositioning) {
  auto writer = MakeTable();
  auto reader = NewCursor("Claim");
  reader->OpenCursor();
  reader->SelectIndexNumber(slots::kId);
  auto image = Image(*reader, 300, "");
  auto end = Image(*reader, 400, "");
  reader->SetKeyRange(false, image.data(), 0, end.data(), 0);
  const auto inRange = [&] {
    std::int32_t n = 0;
    for (const auto& [p, row] : model_) n += row.Id >= 300 && row.Id <= 400 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(reader->VisibleRecordCount(), inRange());
  ASSERT_TRUE(reader->SetToRecNo(3));
  const std::int32_t standing = CurrentId(*reader);

  // Through the writer: a record inside the range before the reader's, one
  // outside, and one deleted.
  AppendRow(*writer, 301, "new", "n1");
  // Id 301 sorts before the reader's record and moves it from number 3 to 4. Id 9999 lies outside
  // the range and shows only in GetRecordCount, which counts the whole table.
  AppendRow(*writer, 9999, "far", "n2");
  std::vector<std::uint8_t> buffer(reader->RecordSize());
  EXPECT_EQ(reader->GetCurRecord(buffer.data(), false), KORVEL_NONE);
  EXPECT_EQ(IdOf(*reader, buffer.data()), standing);
  EXPECT_EQ(reader->VisibleRecordCount(), inRange());
  EXPECT_EQ(reader->CurrentRecordNumber(), 4);  // one more before it now
  EXPECT_EQ(reader->GetRecordCount(), static_cast<std::int32_t>(model_.size()));

  // The record the reader stands on is deleted: the next read moves on.
  for (const auto& [p, row] : model_)
    if (row.Id == standing) {
      // The loop must end right after this call, because model_ loses the very row it is visiting.
      DeleteRow(*writer, p);
      break;
    }
  EXPECT_EQ(reader->GetCurRecord(buffer.data(), false), KORVEL_NONE);
  EXPECT_GT(IdOf(*reader, buffer.data()), standing);
  EXPECT_EQ(reader->VisibleRecordCount(), inRange());
}

TEST_F(IndexNavigationTest, CodesOnAnEmptyIndexedTable) {
  CreateIndexedTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  cursor->SelectIndexNumber(slots::kName);
  // The filler is not zero, so the comparison with zeros shows that a read at the end clears the
  // buffer.
  std::vector<std::uint8_t> buffer(cursor->RecordSize(), 0x5A);
  const std::vector<std::uint8_t> zeros(buffer.size(), 0);
  cursor->SetToBegin();
  EXPECT_EQ(cursor->GetNextRecord(buffer.data()), KORVEL_EOF);
  EXPECT_EQ(buffer, zeros);
  EXPECT_EQ(cursor->GetPriorRecord(buffer.data()), KORVEL_BOF);
  EXPECT_EQ(cursor->GetCurRecord(buffer.data(), false), KORVEL_NOCURRREC);
  auto key = Image(*cursor, 1, "alpha");
  EXPECT_FALSE(cursor->FindKey(false, key.data(), nullptr, 0, false, 0));
  EXPECT_FALSE(cursor->FindKey(false, key.data(), nullptr, 0, true, 0));
}

TEST_F(IndexNavigationTest, SetToCursorOnANonUniqueIndexLandsOnTheFirstRecordWithThatKey) {
  auto writer = MakeTable();
  auto a = NewCursor("Claim");
  a->OpenCursor();
  a->SelectIndexNumber(slots::kName);
  auto b = NewCursor("Claim");
  b->OpenCursor();
  b->SelectIndexNumber(slots::kName);
  const auto sorted = Sorted(slots::kName);
  // The last record of the "delta" group (Delta and delta are one key).
  std::size_t last = 0;
  // Keeps the last match; first then steps back over the group. Both are zero-based while record
  // numbers start at 1, hence the + 1 below: with the group at indexes 20 to 30, a goes to number
  // 31 and b must report 21.
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (LocaleCompareText(1033, sorted[i].Name, "delta", true) == 0) last = i;
  std::size_t first = last;
  while (first > 0 && LocaleCompareText(1033, sorted[first - 1].Name, "delta", true) == 0) --first;
  // The group needs two records, or landing on its first could not be told from landing on the
  // record where a stands.
  ASSERT_LT(first, last);
  ASSERT_TRUE(a->SetToRecNo(static_cast<std::int32_t>(last) + 1));
  b->SetToCursor(*a);
  EXPECT_EQ(b->CurrentRecordNumber(), static_cast<std::int32_t>(first) + 1);
  EXPECT_EQ(CurrentId(*b), sorted[first].Id);
}

TEST_F(IndexNavigationTest, ReadAheadFollowsRunsOfAdjacentRecordsInTheIndex) {
  CreateIndexedTable("Claim");
  auto writer = NewCursor("Claim");
  writer->OpenCursor();
  // Ids rise with the slots: the primary's leaf links run 1, 2, 3, ...
  for (std::int32_t i = 1; i <= 30; ++i) AppendRow(*writer, i, "n", "c" + std::to_string(i));
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  cursor->SelectIndexNumber(slots::kId);
  ASSERT_TRUE(cursor->SetToRecNo(5));
  // Links 5, 6, 7, ... forward and 4, 3, ... backward: both run.
  EXPECT_GT(cursor->GetReadAheadCount(1), 1);
  EXPECT_GT(cursor->GetReadAheadCount(2), 1);
  EXPECT_EQ(cursor->GetReadAheadCount(0), 1);
  // The descending index meets the links the other way round: the file
  // read would run over records the walk has left behind.
  cursor->SelectIndexNumber(slots::kIdDesc);
  // Number 5 is now id 26, followed by 25 and 24, so a forward walk meets falling links.
  ASSERT_TRUE(cursor->SetToRecNo(5));
  EXPECT_EQ(cursor->GetReadAheadCount(1), 1);
  EXPECT_EQ(cursor->GetReadAheadCount(2), 1);
}

}  // namespace
}  // namespace korvel
