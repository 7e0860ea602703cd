#include "cursor/locks/cursor_locks.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cursor/core/tests/cursor_test_support.h"
#include "storage/table/lock_regions.h"
#include "testing/lock_probe.h"

namespace korvel::testing {
namespace {

class CursorLocksTest : public CursorFixture, public ::testing::Test {};

// A script of bracket calls, with and without locking, against the table's
// own bracket depths: only brackets that took the table's lock reach it,
// the cache's read bracket ends with the outermost read bracket, and
// closing ends every bracket.
TEST_F(CursorLocksTest, OnlyLockingBracketsReachTheTableAndAllEndTogether) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  TDataTable& table = *cursor->Table();
  for (const bool locking : {true, false}) {
    SCOPED_TRACE(locking ? "locking" : "not locking");
    TCursorLocks locks;
    const int took = locking ? 1 : 0;
    (void)locks.BeginRead(table, locking);
    locks.BeginEmptyRead();
    (void)locks.BeginWrite(table, locking);
    EXPECT_EQ(locks.ReadDepth(), 2u);
    EXPECT_EQ(locks.WriteDepth(), 1u);
    EXPECT_EQ(table.ReadBracketDepth(), took);
    EXPECT_EQ(table.WriteBracketDepth(), took);
    EXPECT_NO_THROW(locks.CheckInvariants(true, locking));

    (void)locks.BeginCacheRead(table);
    EXPECT_FALSE(locks.BeginCacheRead(table));  // once per operation
    EXPECT_EQ(table.ReadBracketDepth(), took + 1);
    locks.EndRead(&table);  // the empty one: the cache's stays
    EXPECT_TRUE(locks.CacheReadOpen());
    EXPECT_EQ(table.ReadBracketDepth(), took + 1);
    locks.EndRead(&table);  // the outermost: the cache's ends with it
    EXPECT_FALSE(locks.CacheReadOpen());
    EXPECT_EQ(table.ReadBracketDepth(), 0);
    locks.EndRead(&table);  // nothing open: nothing happens
    EXPECT_EQ(locks.ReadDepth(), 0u);

    (void)locks.BeginRead(table, locking);
    locks.EndAll(&table);
    EXPECT_EQ(locks.ReadDepth(), 0u);
    EXPECT_EQ(locks.WriteDepth(), 0u);
    EXPECT_EQ(table.ReadBracketDepth(), 0);
    EXPECT_EQ(table.WriteBracketDepth(), 0);
    EXPECT_NO_THROW(locks.CheckInvariants(false, locking));
  }
  table.CheckInvariants();
}

TEST_F(CursorLocksTest, TheCheckNamesABracketLeftOpenOrTakenWithoutLocking) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  TDataTable& table = *cursor->Table();
  TCursorLocks locks;
  (void)locks.BeginRead(table, true);
  EXPECT_THROW(locks.CheckInvariants(false, true), std::logic_error);
  EXPECT_THROW(locks.CheckInvariants(true, false), std::logic_error);
  EXPECT_NO_THROW(locks.CheckInvariants(true, true));
  locks.EndAll(&table);
}

// The snapshot moves only with the table's counters; another cursor's
// write moves them.
TEST_F(CursorLocksTest, CountersChangeWithAnotherCursorsWrite) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  auto writer = NewCursor("Claim");
  writer->OpenCursor();
  TCursorLocks locks;
  locks.SaveCounters(*cursor->Table());
  EXPECT_FALSE(locks.CountersChanged(*cursor->Table()));
  (void)Append(*writer, 1);
  EXPECT_TRUE(locks.CountersChanged(*cursor->Table()));
  locks.SaveCounters(*cursor->Table());
  EXPECT_FALSE(locks.CountersChanged(*cursor->Table()));
  EXPECT_EQ(locks.Counters().Data, cursor->Table()->GetDataUpdateCount());
}

// A miss under a write opens the cache's bracket while the write region
// is held: it holds nothing of its own, so it ends with the write. The
// next miss must take the read lock again: while another process holds the
// slot's region (a write in progress there) it is refused, never let
// through to read pages being written.
TEST_F(CursorLocksTest, AMissAfterAWriteTakesTheReadLockAgain) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  TDataTable& table = *cursor->Table();
  const TDataTableLocks& slot = *table.SlotLocks();
  for (const bool readOpen : {false, true}) {
    SCOPED_TRACE(readOpen ? "inside an operation's read bracket" : "a write alone");
    TCursorLocks locks;
    if (readOpen) locks.BeginEmptyRead();
    (void)locks.BeginWrite(table, true);
    (void)locks.BeginCacheRead(table);
    EXPECT_TRUE(locks.CacheReadOpen());
    EXPECT_FALSE(locks.BeginCacheRead(table));  // the write keeps writers out
    locks.EndWrite(&table);
    EXPECT_EQ(locks.CacheReadOpen(), readOpen);  // stale inside a read bracket
    EXPECT_EQ(slot.HeldFlags(), 0);

    const TLockRegions regions = TLockRegions::ForEngine(engine_);
    HeldLockProbe writer(ProbeRequest{LockFilePath(),
                                      static_cast<std::uint64_t>(regions.SlotRegion(slot.Slot())),
                                      static_cast<std::uint64_t>(TLockRegions::kRegionLength)});
    ASSERT_TRUE(writer.Held());
    try {
      (void)locks.BeginCacheRead(table);
      ADD_FAILURE() << "a miss passed while another process writes";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_READLOCK);
    }
    EXPECT_EQ(writer.Release(), kProbeLocked);
    locks.EndAll(&table);
    EXPECT_EQ(table.ReadBracketDepth(), 0);
    EXPECT_EQ(slot.HeldFlags(), 0);
    table.CheckInvariants();
  }
}

}  // namespace
}  // namespace korvel::testing
