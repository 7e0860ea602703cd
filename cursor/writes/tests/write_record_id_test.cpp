// The RecordID primary index refuses a RecordID it holds already, whether
// the append brings it (kept RecordIDs) or a damaged counter hands it out
// again: 9729, and the table as it was.

#include <gtest/gtest.h>

#include "cursor/writes/tests/write_fixture.h"

namespace korvel::testing {
namespace {

class WriteRecordIdTest : public WriteFixture, public ::testing::Test {};

TEST_F(WriteRecordIdTest, RecordIdKeyHeldAlreadyIsRefusedWithNothingWritten) {
  struct TCase {
    const char* Name;
    bool KeepIds;              // the append brings its RecordID
    std::int32_t CounterAt;    // the table's last RecordID set to this first (0: left)
    std::int32_t RecordId;     // the kept RecordID
    ErrorCode Expected;
  };
  const TCase cases[] = {
      {"a new RecordID", false, 0, 0, KORVEL_NONE},
      {"a kept RecordID held already", true, 0, 3, KORVEL_KEYVIOL},
      {"a kept RecordID not held", true, 0, 40, KORVEL_NONE},
      {"a counter set back below the RecordIDs held", false, 2, 0, KORVEL_KEYVIOL},
      {"a counter set back to the highest RecordID", false, 5, 0, KORVEL_NONE},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = std::string("T") + std::to_string(&c - cases);
    CreateWriteTable(table);
    auto cursor = Open(table);
    std::map<std::int32_t, TWriteRow> model;
    for (int i = 1; i <= 5; ++i) model[Append(*cursor, {i, "n", i})] = {i, "n", i};
    if (c.CounterAt != 0) cursor->Table()->SetNextRecordID(c.CounterAt);
    const std::int32_t counter = cursor->Table()->GetNextRecordID();
    cursor->SetKeepRecordIDs(c.KeepIds);
    auto buffer = Buffer(*cursor, {9, "x", 9});
    if (c.KeepIds) TDataCursor::SetRecordID(buffer.data(), c.RecordId);
    const ErrorCode code =
        CodeOf([&] { cursor->AppendRecord(buffer.data(), true, false, false, false, true); });
    EXPECT_EQ(code, c.Expected);
    if (code == KORVEL_NONE) {
      model[TDataCursor::GetRecordID(cursor->CurrentRecord())] = {9, "x", 9};
      EXPECT_GT(cursor->Table()->GetNextRecordID(), 5);
    } else {
      EXPECT_EQ(cursor->Table()->GetNextRecordID(), counter);
    }
    ExpectTableMatches(*cursor, model);
    cursor->CloseCursor();
  }
}

}  // namespace
}  // namespace korvel::testing
