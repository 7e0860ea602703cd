// A cursor that writes after another process appended below its place:
// the other process's keys move the ranks of the records the cursor stands
// on without touching the leaf it stands in, and the cursor's own modify or
// append must land on its record at the new rank, with the new neighbours.

#include <memory>
#include <string>
#include <vector>

#include "cursor/indexes/tests/index_table_fixture.h"
#include "cursor/writes/tests/helper/append_process.h"
#include "cursor/writes/tests/helper/helper_table.h"
#include "cursor/writes/write_locks.h"

namespace korvel {
namespace {

using testing::AppendProcess;

// The helper's table: its appends check and write the same trees.
class TwoProcessPlaceTest : public testing::HelperTableFixture {
 protected:
  std::string Path() { return directory_->DirectoryPath(); }

  // The helper's row for an Id.
  static std::vector<std::uint8_t> Image(TDataCursor& cursor, std::int32_t id) {
    return RowImage(cursor, id);
  }

  // The cursor stands on `id` at `rank` with `id` + 1 after it.
  static void ExpectOn(TDataCursor& cursor, std::int32_t id, std::int32_t rank) {
    std::vector<std::uint8_t> image(cursor.RecordSize());
    ASSERT_EQ(cursor.GetCurRecord(image.data(), false), KORVEL_NONE);
    EXPECT_EQ(IdOf(cursor, image.data()), id);
    EXPECT_EQ(cursor.CurrentRecordNumber(), rank);
    ASSERT_EQ(cursor.GetNextRecord(image.data()), KORVEL_NONE);
    EXPECT_EQ(IdOf(cursor, image.data()), id + 1);
    EXPECT_EQ(cursor.CurrentRecordNumber(), rank + 1);
    ASSERT_EQ(cursor.GetPriorRecord(image.data()), KORVEL_NONE);
  }

  static void AppendBelow(const std::string& path, std::int32_t first, std::int32_t count) {
    AppendProcess other(path, "Claims", first, count);
    other.Go();
    ASSERT_EQ(other.Finish(), "done " + std::to_string(count));
    EXPECT_EQ(other.ExitStatus(), 0);
  }
};

TEST_F(TwoProcessPlaceTest, WritesAfterAnotherProcessesAppendsLandAtTheNewRank) {
  // Pessimistic: the locked read that begins the edit refreshes the view
  // before the modify starts.
  session_->SetLockProtocol(kPessimisticLocking);
  auto writer = NewCursor("Claims");
  writer->OpenCursor();
  writer->SelectIndexNumber(0);
  // Ids 1001..1600: a few dozen leaves of the primary; the place is near
  // the end, far from the leaf the other process's low Ids go to.
  constexpr std::int32_t kFirst = 1001;
  constexpr std::int32_t kOwn = 600;
  for (std::int32_t id = kFirst; id < kFirst + kOwn; ++id) {
    auto image = Image(*writer, id);
    writer->AppendRecord(image.data(), false, false, false, false, true);
  }
  constexpr std::int32_t kPlace = 1550;
  std::int32_t below = kPlace - kFirst;  // records before the place
  std::vector<std::uint8_t> image(writer->RecordSize());
  for (std::int32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto key = Image(*writer, kPlace);
    ASSERT_TRUE(writer->FindKey(false, key.data(), image.data(), 0, false, 0));
    ExpectOn(*writer, kPlace, below + 1);

    // A modify that keeps the key, after 20 Ids below.
    AppendBelow(Path(), 1 + round * 40, 20);
    below += 20;
    ASSERT_EQ(writer->GetCurRecord(image.data(), false), KORVEL_NONE);
    ASSERT_EQ(writer->GetCurRecord(image.data(), true), KORVEL_NONE);
    const std::int32_t code = (kPlace + round + 1) % 37;
    writer->SetFieldValue(3, image.data(), false, true, &code);
    writer->ModifyRecord(image.data(), true, false, true);
    ExpectOn(*writer, kPlace, below + 1);

    // An append above the place, without resync, after 20 more below.
    AppendBelow(Path(), 21 + round * 40, 20);
    below += 20;
    auto high = Image(*writer, 5000 + round);
    writer->AppendRecord(high.data(), false, false, false, false, true);
    ExpectOn(*writer, kPlace, below + 1);
  }
  writer->CloseCursor(false);
}

}  // namespace
}  // namespace korvel
