/*
 * Pins down the byte offsets that TLockRegions computes for the lock file and for table files,
 * with and without large file support. Cases() feeds both uses of the numbers: one test compares
 * them with the computed values, another lets a helper process hold a region and probes its edges
 * from this process. Processes must agree on these offsets, or their locks would not meet.
 */
#include "storage/table/lock_regions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "storage/session/tests/lock_process.h"
#include "storage/session/tests/lock_test_support.h"

namespace korvel {
namespace {

struct RegionCase {
  const char* name;
  bool largeFileSupport;
  std::int64_t offset;  // as documented in docs/formats/lock-file.md
  std::int64_t length;
  std::function<std::int64_t(const TLockRegions&)> computed;
  std::string hold;  // the helper command that takes the region
  const char* file;
};

// Highest offset probed; with large file support Top() lies one above it.
constexpr std::int64_t kMaxLockable = 0x7FFFFFFFFFFFFFFELL;

// In the lock file the regions stack downwards from Top(), 4294967295 without large file support:
// 65535 guard bytes, 4096 transaction bytes, then 4096 slot regions of 65535 bytes down to
// 4026466304. Indexes count down as well, so trans1 is the byte just below the guard.
std::vector<RegionCase> Cases() {
  auto guard = [](const TLockRegions& r) { return r.GuardOffset(); };
  auto trans1 = [](const TLockRegions& r) { return r.TransByte(1); };
  auto dbTrans = [](const TLockRegions& r) { return r.DatabaseTransOffset(); };
  auto slot1 = [](const TLockRegions& r) { return r.SlotRegion(1); };
  auto dbWrite = [](const TLockRegions& r) { return r.DatabaseWriteOffset(); };
  auto record1 = [](const TLockRegions& r) { return r.RecordByte(1); };
  auto table = [](const TLockRegions& r) { return r.TableLockOffset(); };
  auto sem1 = [](const TLockRegions& r) { return r.SemaphoreByte(1); };
  // For a.dat the helper is told the raw offset and length, so these cases show that the bytes can
  // be locked as computed, not that a lock command picks them.
  auto range = [](std::int64_t offset, std::int64_t length) {
    return "range a.dat " + std::to_string(offset) + " " + std::to_string(length);
  };
  return {
      {"guard", false, 4294901760LL, 65535, guard, "guardw", "korvel.lck"},
      {"guard", true, 9223372036854710272LL, 65535, guard, "guardw", "korvel.lck"},
      {"trans1", false, 4294901759LL, 1, trans1, "trans a", "korvel.lck"},
      {"trans1", true, 9223372036854710271LL, 1, trans1, "trans a", "korvel.lck"},
      {"dbtrans", false, 4294897664LL, 4096, dbTrans, "dbtrans", "korvel.lck"},
      {"dbtrans", true, 9223372036854706176LL, 4096, dbTrans, "dbtrans", "korvel.lck"},
      {"slot1", false, 4294832129LL, 65535, slot1, "write a 0", "korvel.lck"},
      {"slot1", true, 9223372036854640641LL, 65535, slot1, "write a 0", "korvel.lck"},
      {"dbwrite", false, 4026466304LL, 268431360, dbWrite, "dbwrite", "korvel.lck"},
      {"dbwrite", true, 9223372036586274816LL, 268431360, dbWrite, "dbwrite", "korvel.lck"},
      {"record1", false, 4294967294LL, 1, record1, range(4294967294LL, 1), "a.dat"},
      {"record1", true, 9223372036854775806LL, 1, record1, range(9223372036854775806LL, 1),
       "a.dat"},
      {"table", false, 4094967295LL, 200000000, table, range(4094967295LL, 200000000), "a.dat"},
      {"table", true, 9223372035854775807LL, 1000000000, table,
       range(9223372035854775807LL, 1000000000), "a.dat"},
      {"sem1", false, 4094967294LL, 1, sem1, range(4094967294LL, 1), "a.dat"},
      {"sem1", true, 9223372035854775806LL, 1, sem1, range(9223372035854775806LL, 1), "a.dat"},
  };
}

TEST(LockRegionsTest, OffsetsForBothLargeFileSupportValues) {
  for (const RegionCase& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + (c.largeFileSupport ? " large" : " small"));
    const TLockRegions regions = TLockRegions::ForLargeFileSupport(c.largeFileSupport);
    EXPECT_EQ(c.computed(regions), c.offset);
    TDataEngine engine;
    engine.SetLargeFileSupport(c.largeFileSupport);
    engine.StartEngine("korvel.lck");
    EXPECT_EQ(c.computed(TLockRegions::ForEngine(engine)), c.offset);
  }
  // The guard region ends just below the top, the last slot region just
  // above the database-wide transaction region.
  for (bool on : {false, true}) {
    const TLockRegions r = TLockRegions::ForLargeFileSupport(on);
    EXPECT_EQ(r.GuardOffset() + r.GuardLength(), r.Top());
    EXPECT_EQ(r.TransByte(4096), r.DatabaseTransOffset());
    // Slot 4096 is the lowest, so the database-wide write region starts with it and spans 4096 *
    // 65535 = 268431360 bytes up to SlotBase().
    EXPECT_EQ(r.SlotRegion(4096), r.DatabaseWriteOffset());
    EXPECT_EQ(r.DatabaseWriteOffset() + r.DatabaseWriteLength(), r.SlotBase());
    EXPECT_EQ(r.TableLockOffset() + r.TableLockLength(), r.Top());
  }
}

// One process holds each region; this one probes its first and last byte
// and the bytes just outside it.
TEST(LockRegionsTest, EachRegionHeldByAnotherProcessCoversExactlyItsBytes) {
  for (const RegionCase& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + (c.largeFileSupport ? " large" : " small"));
    // The using declarations open up protected members, as the test builds a fresh engine and
    // directory for each case.
    struct Fixture : testing::LockFixtureBase {
      explicit Fixture(bool lfs) : LockFixtureBase(lfs, 0) {}
      using LockFixtureBase::dir_;
      using LockFixtureBase::engine_;
      using LockFixtureBase::MakeTables;
    } fixture(c.largeFileSupport);
    // As the one table, a gets slot 1, which the commands naming it rely on.
    fixture.MakeTables({"a"});
    TDataSession session(fixture.engine_);
    testing::LockCommands mine(session);
    ASSERT_EQ(mine.Run("open " + fixture.dir_.path()), "ok 0 a");

    // Started with the same large file setting, since both processes derive their offsets from it.
    testing::LockProcess other(c.largeFileSupport, 0);
    ASSERT_EQ(other.Run("open " + fixture.dir_.path()), "ok 0 a");
    ASSERT_EQ(other.Run(c.hold).substr(0, 2), "ok");

    // The reply is "ok 0" for a byte the other process holds and "ok 1" for a free one.
    auto probe = [&](std::int64_t offset) {
      return mine.Run("probe " + std::string(c.file) + " " + std::to_string(offset) + " 1");
    };
    // The sum stays in range: the highest region ends at 9223372036854775807, the int64 maximum.
    const std::int64_t last = c.offset + c.length - 1;
    EXPECT_EQ(probe(c.offset), "ok 0") << "first byte";
    EXPECT_EQ(probe(last), "ok 0") << "last byte";
    EXPECT_EQ(probe(c.offset - 1), "ok 1") << "byte before";
    if (last + 1 <= kMaxLockable) {
      EXPECT_EQ(probe(last + 1), "ok 1") << "byte after";
    }
  }
}

}  // namespace
}  // namespace korvel
