#include "cursor/core/cursor_options.h"

#include <gtest/gtest.h>

#include <vector>

#include "cursor/core/tests/cursor_test_support.h"

namespace korvel {
namespace {

// Who takes locks and who sees other cursors' writes: every combination of
// share mode, files that allow no writes, locking switched off and an open
// table.
TEST(CursorOptionsTest, SharingAndLockingFollowShareModeFilesAndSwitch) {
  for (int bits = 0; bits < 16; ++bits) {
    const bool exclusive = (bits & 1) != 0;
    const bool filesReadOnly = (bits & 2) != 0;
    const bool noLocking = (bits & 4) != 0;
    const bool tableOpen = (bits & 8) != 0;
    TCursorOptions options;
    options.SetExclusive(exclusive);
    options.SetNoLocking(noLocking);
    options.TakeTableAccess(false, filesReadOnly);
    SCOPED_TRACE(bits);
    EXPECT_EQ(options.SharesTable(), !exclusive && !filesReadOnly);
    EXPECT_EQ(options.TakesLocks(tableOpen), tableOpen && !exclusive && !filesReadOnly && !noLocking);
    options.CheckInvariants();
  }
}

TEST(CursorOptionsTest, TheOpensFindingsMakeTheCursorReadOnly) {
  struct Case {
    bool wantedReadOnly;
    bool tableReadOnly;
    bool filesReadOnly;
    bool readOnly;
  };
  const std::vector<Case> cases = {
      {false, false, false, false}, {false, true, false, true}, {false, false, true, true},
      {false, true, true, true},    {true, false, false, true},
  };
  for (const Case& c : cases) {
    TCursorOptions options;
    options.SetReadOnly(c.wantedReadOnly);
    options.TakeTableAccess(c.tableReadOnly, c.filesReadOnly);
    EXPECT_EQ(options.ReadOnly(), c.readOnly);
    EXPECT_EQ(options.TableReadOnly(), c.filesReadOnly);
  }
  // A later open of writable files drops the earlier finding, not the
  // caller's read-only flag.
  TCursorOptions options;
  options.TakeTableAccess(false, true);
  options.TakeTableAccess(false, false);
  EXPECT_FALSE(options.TableReadOnly());
  EXPECT_TRUE(options.ReadOnly());
}

TEST(CursorOptionsTest, ReadBlockSizeStaysAtLeastOne) {
  TCursorOptions options;
  EXPECT_EQ(options.ReadBlockSize(), 1);
  for (const std::int32_t n : {5, 0, -3, 1, 7}) {
    const std::int32_t before = options.ReadBlockSize();
    options.SetReadBlockSize(n);
    EXPECT_EQ(options.ReadBlockSize(), n >= 1 ? n : before);
    options.CheckInvariants();
  }
  EXPECT_TRUE(options.OpensIndexes());
  options.SetNoIndexes2(true);
  EXPECT_FALSE(options.OpensIndexes());
}

class CursorOptionsOnTableTest : public ::testing::Test, protected testing::CursorFixture {};

// The options reach the table: a cursor with locking switched off or an
// exclusive one holds no record lock after LockRecord and sees no other
// cursor's change; a shared one does.
TEST_F(CursorOptionsOnTableTest, LockingAndChangeChecksFollowTheOptions) {
  CreateTable("Claim");
  struct Case {
    bool exclusive;
    bool noLocking;
    bool locks;
  };
  for (const Case& c : std::vector<Case>{{false, false, true}, {false, true, false}, {true, false, false}}) {
    auto cursor = NewCursor("Claim");
    cursor->SetExclusive(c.exclusive);
    cursor->SetNoLocking(c.noLocking);
    cursor->OpenCursor();
    Append(*cursor, 2);
    cursor->LockRecord(1);
    EXPECT_EQ(cursor->HoldsRecordLock(1), c.locks);
    cursor->UnlockRecord(1);
    EXPECT_FALSE(cursor->HoldsRecordLock(1));
    if (!c.exclusive) {
      auto writer = NewCursor("Claim");
      writer->OpenCursor();
      Append(*writer, 1);
      EXPECT_TRUE(cursor->TableChanged());
    } else {
      EXPECT_FALSE(cursor->TableChanged());
    }
    cursor->CheckInvariants();
  }
}

}  // namespace
}  // namespace korvel
