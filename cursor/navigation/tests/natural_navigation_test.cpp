/*
 * Tests how a data cursor moves through a table in natural order, that is by physical slot, when
 * some slots are deleted. Rows go in and out through the fixture's AppendRow and DeleteRow, which
 * write with a separate cursor and update a model keyed by slot at the same time. The cursor under
 * test is opened by OpenNatural, and its ids, record numbers, end marks and return codes are
 * compared with that model or with fixed codes. A write that went around those two helpers would
 * leave the model out of step with the table.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "cursor/navigation/tests/navigation_fixture.h"

namespace korvel {
namespace {

using testing::CodeOf;

class NaturalNavigationTest : public ::testing::Test, protected testing::NavigationFixture {
 protected:
  // 40 records with random ids; slots deleted at both ends and in runs.
  std::unique_ptr<TDataCursor> MakeTable(const std::vector<int>& deleted) {
    // The fixture's CreateTable first closes its writing cursor for this name, so a test can make
    // the same table again and again.
    CreateTable("Claim");
    auto writer = NewCursor("Claim");
    writer->OpenCursor();
    // The fixed seed gives the same ids on every run. Ids can repeat, so the tests compare whole
    // sequences rather than sets.
    std::mt19937 random(11);
    std::vector<std::int32_t> slots;
    for (int i = 0; i < 40; ++i)
      slots.push_back(AppendRow(*writer, static_cast<std::int32_t>(random() % 1000),
                                "n" + std::to_string(i)));
    // Entries of `deleted` are append indexes from 0, so index 2 is slot 3. Deleting starts only
    // after all 40 appends, because a slot freed earlier could be reused by a later append and the
    // holes would move.
    for (const int i : deleted) DeleteRow(*writer, slots[static_cast<std::size_t>(i)]);
    return writer;
  }

  std::vector<std::int32_t> ModelIds() const {
    std::vector<std::int32_t> ids;
    // The model is a map keyed by slot, so its rows come out in natural order without sorting.
    for (const auto& row : Natural()) ids.push_back(row.Id);
    return ids;
  }
};

// Append indexes to delete, one list per round: no holes, both end slots, runs at both ends and in
// the middle, then single holes and a run of 11. They leave 40, 38, 28 and 26 live records.
const std::vector<std::vector<int>> kDeletions = {
    {},
    {0, 39},
    {0, 1, 2, 10, 11, 12, 13, 14, 15, 37, 38, 39},
    {5, 7, 9, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
};

TEST_F(NaturalNavigationTest, WalksMatchTheModelWithDeletedSlots) {
  for (std::size_t c = 0; c < kDeletions.size(); ++c) {
    SCOPED_TRACE(c);
    // The model outlives the table of the previous round, and making the table again does not
    // clear it.
    model_.clear();
    auto writer = MakeTable(kDeletions[c]);
    auto cursor = OpenNatural("Claim");
    const auto ids = ModelIds();
    const auto count = static_cast<std::int32_t>(ids.size());
    EXPECT_EQ(cursor->VisibleRecordCount(), count);
    EXPECT_EQ(cursor->VisibleBitmap().CountSetBits(), count);

    std::vector<std::uint8_t> buffer(cursor->RecordSize());
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->IsBOF());
    std::vector<std::int32_t> forward;
    while (cursor->GetNextRecord(buffer.data()) == KORVEL_NONE) {
      forward.push_back(IdOf(*cursor, buffer.data()));
      // Record numbers count live records, not slots: with the first slot deleted, slot 2 is
      // record 1.
      EXPECT_EQ(cursor->CurrentRecordNumber(), static_cast<std::int32_t>(forward.size()));
    }
    EXPECT_EQ(forward, ids);
    EXPECT_TRUE(cursor->IsEOF());

    cursor->SetToEnd();
    EXPECT_TRUE(cursor->IsEOF());
    std::vector<std::int32_t> backward;
    while (cursor->GetPriorRecord(buffer.data()) == KORVEL_NONE)
      backward.insert(backward.begin(), IdOf(*cursor, buffer.data()));
    EXPECT_EQ(backward, ids);
    EXPECT_TRUE(cursor->IsBOF());

    // Goes one past each end: with 38 live records, 0 must fail and mark BOF, and 39 must fail and
    // mark EOF.
    for (std::int32_t n = 0; n <= count + 1; ++n) {
      const bool inside = n >= 1 && n <= count;
      EXPECT_EQ(cursor->SetToRecNo(n), inside) << n;
      if (inside) {
        EXPECT_EQ(cursor->CurrentRecordNumber(), n);
        EXPECT_EQ(CurrentId(*cursor), ids[n - 1]);
      } else {
        EXPECT_EQ(cursor->IsBOF(), n == 0) << n;
        EXPECT_EQ(cursor->IsEOF(), n > count) << n;
      }
      cursor->CheckInvariants();
    }

    // Skips from every record, both ways, against the model.
    for (std::int32_t from = 1; from <= count; ++from) {
      // With 38 live records, 3 from record 36 would reach 39, so the cursor stays on 36 with EOF;
      // -4 from record 4 would reach 0, so it stays on 4 with BOF.
      for (const std::int32_t n : {1, 3, -1, -4, 17}) {
        // Positions afresh for each step, since the previous skip either moved the cursor or left
        // an end mark set.
        ASSERT_TRUE(cursor->SetToRecNo(from));
        cursor->SkipRecords(n);
        const std::int32_t target = from + n;
        if (target >= 1 && target <= count) {
          EXPECT_EQ(cursor->CurrentRecordNumber(), target);
          EXPECT_FALSE(cursor->IsBOF() || cursor->IsEOF());
        } else {
          // Not that many: the cursor stays and marks the end it met.
          EXPECT_EQ(cursor->CurrentRecordNumber(), from);
          EXPECT_EQ(cursor->IsBOF(), n < 0);
          EXPECT_EQ(cursor->IsEOF(), n > 0);
        }
      }
    }

    // Bookmarks: four bytes, and each leads back to its record.
    EXPECT_EQ(cursor->GetBookmarkSize(), 4);
    for (std::int32_t n = 1; n <= count; ++n) {
      ASSERT_TRUE(cursor->SetToRecNo(n));
      std::uint8_t mark[4];
      cursor->GetBookmark(mark);
      // Moves away first, so that only the bookmark can bring the cursor back to record n.
      cursor->SetToEnd();
      EXPECT_TRUE(cursor->SetToBookmark(mark, true, false));
      EXPECT_EQ(CurrentId(*cursor), ids[n - 1]);
      EXPECT_EQ(cursor->CurrentRecordNumber(), n);
    }
  }
}

TEST_F(NaturalNavigationTest, CodesOnAnEmptyTable) {
  CreateTable("Claim");
  auto cursor = OpenNatural("Claim");
  // The non-zero fill shows that a read that finds no record clears the whole buffer; it is put
  // back before the later reads for the same reason.
  std::vector<std::uint8_t> buffer(cursor->RecordSize(), 0xAB);
  const std::vector<std::uint8_t> zeros(cursor->RecordSize(), 0);
  cursor->SetToBegin();
  EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
  EXPECT_EQ(cursor->GetNextRecord(buffer.data()), KORVEL_EOF);
  EXPECT_EQ(buffer, zeros);
  buffer.assign(buffer.size(), 0xAB);
  EXPECT_EQ(cursor->GetPriorRecord(buffer.data()), KORVEL_BOF);
  EXPECT_EQ(buffer, zeros);
  buffer.assign(buffer.size(), 0xAB);
  cursor->SetToEnd();
  // With no records the code is KORVEL_NOCURRREC, not the KORVEL_EOF that the same calls give on a
  // filled table.
  EXPECT_EQ(cursor->GetCurRecord(buffer.data(), false), KORVEL_NOCURRREC);
  EXPECT_EQ(buffer, zeros);
  EXPECT_FALSE(cursor->SetToRecNo(1));
  EXPECT_EQ(cursor->VisibleRecordCount(), 0);
  EXPECT_EQ(cursor->CurrentRecordNumber(), 0);
}

TEST_F(NaturalNavigationTest, CodesAtBothEnds) {
  auto writer = MakeTable({0, 39});
  auto cursor = OpenNatural("Claim");
  const auto ids = ModelIds();
  std::vector<std::uint8_t> buffer(cursor->RecordSize());
  cursor->SetToBegin();
  // SetToBegin stands before the first record, not on it: there is no current record to read yet,
  // and the next read gives the first one.
  EXPECT_EQ(cursor->GetCurRecord(buffer.data(), false), KORVEL_BOF);
  EXPECT_EQ(cursor->GetPriorRecord(buffer.data()), KORVEL_BOF);
  EXPECT_EQ(cursor->GetNextRecord(buffer.data()), KORVEL_NONE);
  EXPECT_EQ(IdOf(*cursor, buffer.data()), ids.front());
  EXPECT_EQ(cursor->GetCurRecord(buffer.data(), false), KORVEL_NONE);
  EXPECT_EQ(cursor->GetPriorRecord(buffer.data()), KORVEL_BOF);
  // BOF on the first record: the next read gives it again.
  EXPECT_EQ(cursor->GetNextRecord(buffer.data()), KORVEL_NONE);
  EXPECT_EQ(IdOf(*cursor, buffer.data()), ids.front());

  cursor->SetToEnd();
  EXPECT_EQ(cursor->GetCurRecord(buffer.data(), false), KORVEL_EOF);
  EXPECT_EQ(cursor->GetNextRecord(buffer.data()), KORVEL_EOF);
  EXPECT_EQ(cursor->GetPriorRecord(buffer.data()), KORVEL_NONE);
  EXPECT_EQ(IdOf(*cursor, buffer.data()), ids.back());
  EXPECT_EQ(cursor->GetNextRecord(buffer.data()), KORVEL_EOF);
  EXPECT_EQ(cursor->GetPriorRecord(buffer.data()), KORVEL_NONE);
  EXPECT_EQ(IdOf(*cursor, buffer.data()), ids.back());
}

TEST_F(NaturalNavigationTest, ASecondCursorSeesChangesAtItsNextPositioning) {
  auto writer = MakeTable({3, 4});
  auto reader = OpenNatural("Claim");
  std::vector<std::uint8_t> buffer(reader->RecordSize());
  ASSERT_TRUE(reader->SetToRecNo(5));
  const std::int32_t standing = CurrentId(*reader);
  const std::int32_t physical = reader->CurrentPhysicalRecord();

  // Another cursor deletes the first two live records and appends three:
  // the freed slots are reused, so the new records come first.
  const auto before = Natural();
  // `before` holds copies, so its slots stay valid while DeleteRow erases rows from the model.
  DeleteRow(*writer, before[0].Physical);
  DeleteRow(*writer, before[1].Physical);
  AppendRow(*writer, 5001, "a");
  AppendRow(*writer, 5002, "b");
  AppendRow(*writer, 5003, "c");
  const auto after = Natural();

  // The helpers refresh only `writer`; the reader meets the changes in this read and stays on its
  // slot.
  EXPECT_EQ(reader->GetCurRecord(buffer.data(), false), KORVEL_NONE);
  EXPECT_EQ(IdOf(*reader, buffer.data()), standing);
  EXPECT_EQ(reader->VisibleRecordCount(), static_cast<std::int32_t>(after.size()));
  // The expected number is the slot's place among the live rows. Record 5 was slot 7, after 1, 2,
  // 3 and 6; two rows below it went and three came, so it is now record 6 of 39.
  std::int32_t rank = 0;
  for (const auto& row : after) {
    ++rank;
    if (row.Physical == physical) break;
  }
  EXPECT_EQ(reader->CurrentRecordNumber(), rank);
  EXPECT_EQ(reader->RangeLast(), static_cast<std::int32_t>(after.size()));

  // The record it stands on is deleted: reading settles on the next one.
  DeleteRow(*writer, physical);
  EXPECT_EQ(reader->GetCurRecord(buffer.data(), false), KORVEL_NONE);
  std::int32_t expected = 0;
  for (const auto& row : after)
    if (row.Physical > physical) {
      // `after` was taken before this delete and still lists the deleted row, so the search takes
      // the first slot strictly beyond it.
      expected = row.Id;
      break;
    }
  EXPECT_EQ(IdOf(*reader, buffer.data()), expected);
  reader->CheckInvariants();
}

TEST_F(NaturalNavigationTest, AReadThatFindsNothingKeepsTheCounts) {
  auto writer = MakeTable({});
  auto cursor = OpenNatural("Claim");
  const std::int32_t count = cursor->VisibleRecordCount();
  // SetEmpty raises both end marks but leaves the visible set alone, so the last record can still
  // be reached by number.
  cursor->SetEmpty();
  EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
  EXPECT_EQ(cursor->VisibleRecordCount(), count);
  EXPECT_EQ(cursor->RangeLast(), count);
  EXPECT_TRUE(cursor->SetToRecNo(count));
  EXPECT_EQ(CurrentId(*cursor), ModelIds().back());
}

TEST_F(NaturalNavigationTest, SetToBookmarkWithKeepLockLeavesTheCallersReadLock) {
  session_->SetStrictChangeDetection(true);
  auto writer = MakeTable({2});
  auto cursor = OpenNatural("Claim");
  ASSERT_TRUE(cursor->SetToRecNo(7));
  std::uint8_t mark[4];
  cursor->GetBookmark(mark);
  const std::int32_t id = CurrentId(*cursor);
  cursor->SetToBegin();

  TDataTable& table = *cursor->Table();
  cursor->BeginReadLock();
  // Depth is compared with this starting value rather than with 1, so the test holds even if
  // another read bracket is already open.
  const std::int32_t depth = table.ReadBracketDepth();
  ASSERT_GE(depth, 1);
  EXPECT_TRUE(cursor->SetToBookmark(mark, true, true));
  EXPECT_EQ(table.ReadBracketDepth(), depth);
  EXPECT_EQ(CurrentId(*cursor), id);
  // Without keep-lock the call takes and ends its own nested read only.
  cursor->SetToBegin();
  EXPECT_TRUE(cursor->SetToBookmark(mark, true, false));
  EXPECT_EQ(table.ReadBracketDepth(), depth);
  cursor->EndReadLock();
  EXPECT_EQ(table.ReadBracketDepth(), depth - 1);
}

TEST_F(NaturalNavigationTest, ABookmarkOfADeletedRecordLeadsToTheNextAndSaysSo) {
  auto writer = MakeTable({});
  auto cursor = OpenNatural("Claim");
  ASSERT_TRUE(cursor->SetToRecNo(10));
  std::uint8_t mark[4];
  cursor->GetBookmark(mark);
  const auto rows = Natural();
  DeleteRow(*writer, rows[9].Physical);
  // False does not mean the cursor was left unplaced: record 10 is gone, and the cursor stands on
  // the former record 11.
  EXPECT_FALSE(cursor->SetToBookmark(mark, true, false));
  EXPECT_EQ(CurrentId(*cursor), rows[10].Id);
}

TEST_F(NaturalNavigationTest, SetToCursorFindsTheOtherCursorsRecord) {
  auto writer = MakeTable({1});
  auto a = OpenNatural("Claim");
  auto b = OpenNatural("Claim");
  ASSERT_TRUE(a->SetToRecNo(12));
  b->SetToCursor(*a);
  EXPECT_EQ(CurrentId(*b), CurrentId(*a));
  EXPECT_EQ(b->CurrentRecordNumber(), 12);
  // The record went away: not found.
  DeleteRow(*writer, a->CurrentPhysicalRecord());
  // Unlike a bookmark, SetToCursor does not settle on the next record; it raises an error.
  EXPECT_EQ(CodeOf([&] { b->SetToCursor(*a); }), KORVEL_RECNOTFOUND);
}

TEST_F(NaturalNavigationTest, LockReadRaisesWhenTheRecordChangedOrWentAway) {
  auto writer = MakeTable({});
  auto cursor = OpenNatural("Claim");
  std::vector<std::uint8_t> buffer(cursor->RecordSize());
  ASSERT_TRUE(cursor->SetToRecNo(3));
  ASSERT_EQ(cursor->GetCurRecord(buffer.data(), false), KORVEL_NONE);
  // With true the call locks the record and checks it against the image passed in, so `buffer`
  // must still hold the earlier read.
  EXPECT_EQ(cursor->GetCurRecord(buffer.data(), true), KORVEL_NONE);
  // Gives the lock back, because DeleteRow below locks the same slot through another cursor.
  cursor->UnlockRecord(cursor->CurrentPhysicalRecord());
  // The caller's image no longer matches the record (another hash).
  std::vector<std::uint8_t> stale = buffer;
  stale[kRecordHashOffset] ^= 0xFF;
  EXPECT_EQ(CodeOf([&] { (void)cursor->GetCurRecord(stale.data(), true); }),
            KORVEL_KEYORRECDELETED);
  // Deleted by another cursor.
  DeleteRow(*writer, cursor->CurrentPhysicalRecord());
  // The image itself is still the right one here; the missing record alone raises the same code as
  // a changed one.
  EXPECT_EQ(CodeOf([&] { (void)cursor->GetCurRecord(buffer.data(), true); }),
            KORVEL_KEYORRECDELETED);
}

TEST_F(NaturalNavigationTest, ReadAheadCountsAcrossRunsOfDeletedSlots) {
  // Slots 1..40; delete 3-4 (a short run) and 11-30 (a long one).
  std::vector<int> deleted = {2, 3};
  for (int i = 10; i < 30; ++i) deleted.push_back(i);
  auto writer = MakeTable(deleted);
  auto cursor = OpenNatural("Claim");
  const std::int32_t limit = cursor->Table()->DataFile().ReadAheadLimit();
  // A lower limit could cap the requests for 16 below and change the expected counts.
  ASSERT_GE(limit, 16);
  cursor->GotoPhysicalRecord(1);
  // 1,2 then the run 3-4 is crossed: 5..10 follow, then the long run stops it.
  EXPECT_EQ(cursor->NaturalReadAheadCount(16, 1), 10);
  cursor->GotoPhysicalRecord(40);
  // 40..31 then the long run.
  EXPECT_EQ(cursor->NaturalReadAheadCount(16, 2), 10);
  // The same backward run is cut off at the 4 asked for.
  EXPECT_EQ(cursor->NaturalReadAheadCount(4, 2), 4);
  EXPECT_EQ(cursor->GetReadAheadCount(0), 1);
}

}  // namespace
}  // namespace korvel
