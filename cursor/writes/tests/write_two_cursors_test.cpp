// One cursor writes, another reads a key range of the same table: after
// each real append, modify or delete the reader's count, range and
// position are right at its next read, and it stays on its record while
// that record is still in its range.

#include <gtest/gtest.h>

#include <random>

#include "cursor/writes/tests/write_fixture.h"

namespace korvel::testing {
namespace {

class WriteTwoCursorsTest : public WriteFixture, public ::testing::Test {};

TEST_F(WriteTwoCursorsTest, ReaderFollowsTheWritersChangesAtItsNextRead) {
  CreateWriteTable();
  auto writer = Open();
  auto reader = Open();
  std::mt19937 random(4242);
  std::map<std::int32_t, TWriteRow> model;        // RecordID -> row
  std::map<std::int32_t, std::int32_t> slotOf;     // RecordID -> slot
  std::set<std::int32_t> codes;
  auto freshCode = [&] {
    for (;;) {
      const auto code = static_cast<std::int32_t>(random() % 1000);
      if (!codes.count(code)) return code;
    }
  };
  for (int i = 0; i < 60; ++i) {
    const TWriteRow row{i, "r" + std::to_string(i), freshCode()};
    const std::int32_t id = Append(*writer, row);
    model[id] = row;
    codes.insert(row.Code);
    slotOf[id] = writer->PhysicalRecordNumber();
  }
  constexpr std::int32_t kLow = 300;
  constexpr std::int32_t kHigh = 700;
  reader->SetIndexName("ByCode");
  auto low = Buffer(*reader, {0, "", kLow});
  auto high = Buffer(*reader, {0, "", kHigh});
  reader->SetKeyRange(false, low.data(), 1, high.data(), 1);
  const auto inRange = [&](const TWriteRow& row) { return row.Code >= kLow && row.Code <= kHigh; };
  const auto countInRange = [&] {
    std::int32_t n = 0;
    for (const auto& [id, row] : model) n += inRange(row) ? 1 : 0;
    return n;
  };
  reader->GoFirst();
  std::vector<std::uint8_t> buffer(reader->RecordSize());
  ASSERT_EQ(reader->GetCurRecord(buffer.data(), false), KORVEL_NONE);

  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::int32_t standing = TDataCursor::GetRecordID(buffer.data());
    const int op = static_cast<int>(random() % 3);
    // A third of the changes hit the reader's own record.
    std::int32_t target = 0;
    if (!model.empty()) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(random() % model.size()));
      target = (random() % 3 == 0 && model.count(standing)) ? standing : it->first;
    }
    if (op == 0 || model.size() < 5) {
      const TWriteRow row{1000 + step, "a" + std::to_string(step), freshCode()};
      const std::int32_t id = Append(*writer, row, step % 2 == 0);
      model[id] = row;
      codes.insert(row.Code);
      slotOf[id] = TDataCursor::GetRecordLink(writer->WorkRecord(1));
    } else {
      writer->GotoPhysicalRecord(slotOf[target]);
      const auto row = ReadForEdit(*writer);
      ASSERT_EQ(TDataCursor::GetRecordID(row.data()), target);
      if (op == 1) {
        TWriteRow changed = model[target];
        codes.erase(changed.Code);
        changed.Code = freshCode();
        codes.insert(changed.Code);
        auto image = Buffer(*writer, changed);
        writer->ModifyRecord(image.data(), true, false, true);
        model[target] = changed;
      } else {
        writer->DeleteRecord(row.data(), true);
        codes.erase(model[target].Code);
        model.erase(target);
        slotOf.erase(target);
      }
    }

    const ErrorCode code = reader->GetCurRecord(buffer.data(), false);
    const std::int32_t expected = countInRange();
    EXPECT_EQ(reader->VisibleRecordCount(), expected);
    EXPECT_EQ(reader->GetRecordCount(), static_cast<std::int32_t>(model.size()));
    if (expected == 0) {
      EXPECT_NE(code, KORVEL_NONE);
      continue;
    }
    const bool movedUnderIt = op == 1 && target == standing;
    const bool stillThere = !movedUnderIt && model.count(standing) && inRange(model[standing]);
    if (code == KORVEL_EOF && !stillThere) {
      // Its record went and nothing follows in the range: the reader rests
      // at the end; it starts again from the first record.
      reader->GoFirst();
      ASSERT_EQ(reader->GetCurRecord(buffer.data(), false), KORVEL_NONE);
      continue;
    }
    ASSERT_EQ(code, KORVEL_NONE);
    const std::int32_t id = TDataCursor::GetRecordID(buffer.data());
    ASSERT_TRUE(model.count(id)) << "the reader stands on a record that is gone";
    const TWriteRow now = RowOf(*reader, buffer.data());
    EXPECT_EQ(now, model[id]);
    EXPECT_TRUE(inRange(now));
    // A record whose key another cursor changed is sought by its old key:
    // the reader lands beside where it stood.
    if (stillThere) {
      EXPECT_EQ(id, standing) << "the reader left a record still in its range";
    }
    std::int32_t rank = 0;
    for (const auto& [other, row] : model) rank += inRange(row) && row.Code <= now.Code ? 1 : 0;
    EXPECT_EQ(reader->CurrentRecordNumber(), rank);
    if (HasFailure()) return;
  }
  ExpectTableMatches(*writer, model);
}

}  // namespace
}  // namespace korvel::testing
