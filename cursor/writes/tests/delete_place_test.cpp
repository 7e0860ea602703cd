// Where a cursor stands after it deletes its record. Without a resync it
// stands between the deleted record's neighbours: a step forward reads the
// record that followed it, a step back the one before it, even after a
// read of the current record in between, so that a loop deleting as it
// steps reaches every record. With a resync it stands on the nearest
// record, the one after the deleted record when there is one. Natural and
// index order, with and without a filter, at either end and in the
// middle, shared, exclusive and inside a transaction.

#include <gtest/gtest.h>

#include <set>

#include "cursor/writes/tests/write_fixture.h"

namespace korvel::testing {
namespace {

class DeletePlaceTest : public WriteFixture, public ::testing::Test {
 protected:
  // Twelve rows; Codes descend with the slots, so index and natural order
  // differ. The filter keeps 90..99 but Id 5.
  std::unique_ptr<TDataCursor> Filled(const std::string& name, bool natural, bool filter,
                                      bool exclusive) {
    CreateWriteTable(name);
    auto cursor = Open(name, exclusive);
    for (int i = 0; i < 12; ++i) Append(*cursor, {i + 1, "n" + std::to_string(i), 100 - i});
    if (!natural) cursor->SelectIndexNumber(write_slots::kCode);
    if (filter) {
      TFilter* f = cursor->AddFilter(nullptr, "Code >= 90 and Code <= 99 and Id <> 5", false,
                                     false, false, false, nullptr, false, nullptr);
      cursor->ActivateFilter(f);
    }
    return cursor;
  }

  static std::vector<std::int32_t> Order(TDataCursor& cursor) {
    std::vector<std::int32_t> order;
    std::vector<std::uint8_t> row(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(row.data()) == KORVEL_NONE) order.push_back(IdOf(row));
    return order;
  }

  static std::int32_t IdOf(const std::vector<std::uint8_t>& row) {
    return TDataCursor::GetRecordID(row.data());
  }
};

TEST_F(DeletePlaceTest, StepsAfterADeleteReachTheDeletedRecordsNeighbours) {
  struct TCase {
    bool Natural;
    bool Filter;
    bool Resync;
    int Victim;  // 0 first, 3 a middle one, 5 the last visible
    int Direction;
    int Mode;  // 0 shared, 1 exclusive, 2 in a transaction
    bool ReadBetween;
  };
  std::vector<TCase> cases;
  for (bool natural : {true, false})
    for (bool filter : {false, true})
      for (bool resync : {false, true})
        for (int victim : {0, 3, 5})
          for (int direction : {1, -1})
            for (int mode : {0, 1, 2})
              cases.push_back({natural, filter, resync, victim, direction, mode, mode == 0});
  int n = 0;
  for (const TCase& c : cases) {
    const std::string name = "T" + std::to_string(n++);
    SCOPED_TRACE(name + (c.Natural ? " natural" : " ByCode") + (c.Filter ? " filter" : "") +
                 (c.Resync ? " resync" : "") + " victim " + std::to_string(c.Victim) +
                 " direction " + std::to_string(c.Direction) + " mode " + std::to_string(c.Mode));
    auto cursor = Filled(name, c.Natural, c.Filter, c.Mode == 1);
    if (c.Mode == 2) directory_->StartTransaction(false);
    const std::vector<std::int32_t> order = Order(*cursor);
    ASSERT_GT(order.size(), 6u);
    const int last = static_cast<int>(order.size()) - 1;
    const int victim = c.Victim == 5 ? last : c.Victim;
    // Reach the victim walking back from the end.
    std::vector<std::uint8_t> row(cursor->RecordSize());
    cursor->SetToEnd();
    for (int i = last; i >= victim; --i) ASSERT_EQ(cursor->GetPriorRecord(row.data()), KORVEL_NONE);
    ASSERT_EQ(IdOf(row), order[static_cast<std::size_t>(victim)]);
    cursor->DeleteRecord(row.data(), c.Resync);

    std::vector<std::int32_t> rest = order;
    rest.erase(rest.begin() + victim);
    if (c.Resync) {
      // On the record after the deleted one; past the last, at the end.
      const ErrorCode code = cursor->GetCurRecord(row.data(), false);
      if (victim < last) {
        ASSERT_EQ(code, KORVEL_NONE);
        EXPECT_EQ(IdOf(row), order[static_cast<std::size_t>(victim) + 1]);
      }
    } else {
      if (c.ReadBetween) (void)cursor->GetCurRecord(row.data(), false);
      // Two steps from the deleted record's place follow the order.
      for (int step = 1; step <= 2; ++step) {
        const int expected = victim + (c.Direction > 0 ? step - 1 : -step);
        const ErrorCode code = c.Direction > 0 ? cursor->GetNextRecord(row.data())
                                               : cursor->GetPriorRecord(row.data());
        if (expected < 0 || expected >= static_cast<int>(rest.size())) {
          EXPECT_NE(code, KORVEL_NONE) << "step " << step << " read " << IdOf(row);
          break;
        }
        ASSERT_EQ(code, KORVEL_NONE) << "step " << step;
        EXPECT_EQ(IdOf(row), rest[static_cast<std::size_t>(expected)]) << "step " << step;
      }
    }
    if (c.Mode == 2) directory_->CommitTransaction(false, true, false);
    EXPECT_EQ(Order(*cursor), rest);
  }
}

// The loop of a user who deletes what a condition picks as he steps: every
// picked record goes, every other stays, in either direction and order.
TEST_F(DeletePlaceTest, DeletingWhileSteppingReachesEveryRecord) {
  int n = 0;
  for (bool natural : {true, false}) {
    for (bool forward : {true, false}) {
      const std::string name = "L" + std::to_string(n++);
      SCOPED_TRACE(name + (natural ? " natural" : " ByCode") + (forward ? " forward" : " back"));
      auto cursor = Filled(name, natural, false, false);
      const std::set<std::int32_t> doomed = {1, 2, 3, 6, 7, 11, 12};
      std::vector<std::uint8_t> row(cursor->RecordSize());
      std::set<std::int32_t> seen;
      if (forward) {
        cursor->SetToBegin();
      } else {
        cursor->SetToEnd();
      }
      while ((forward ? cursor->GetNextRecord(row.data()) : cursor->GetPriorRecord(row.data())) ==
             KORVEL_NONE) {
        ASSERT_TRUE(seen.insert(IdOf(row)).second) << "read twice: " << IdOf(row);
        if (doomed.count(IdOf(row)) != 0) cursor->DeleteRecord(row.data(), false);
      }
      EXPECT_EQ(seen.size(), 12u);
      for (std::int32_t id : Order(*cursor)) EXPECT_EQ(doomed.count(id), 0u) << id;
      EXPECT_EQ(cursor->VisibleRecordCount(), 5);
    }
  }
}

}  // namespace
}  // namespace korvel::testing
