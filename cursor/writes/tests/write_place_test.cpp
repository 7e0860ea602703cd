// Where a cursor stands after its own writes, against a sorted model of
// its index: after a modify, on the record it changed, at that record's
// rank; after an append that asks for no resync, on the record it stood on
// before, at its new rank; after an append with resync, on the new record.
// Steps to both neighbours follow the model, so a place kept through a
// page split or a moved rank shows. Another cursor writes now and then, in
// and out of transactions, so the writer's place is also sought again
// after writes it did not make.

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>

#include "cursor/writes/tests/write_fixture.h"

namespace korvel::testing {
namespace {

class WritePlaceTest : public WriteFixture, public ::testing::TestWithParam<std::string> {};

// The model of the cursor's index: Code (ByCode) or RecordID (primary)
// order, both unique.
struct TOrderModel {
  bool ByCode = true;
  std::map<std::int32_t, TWriteRow> Rows;  // RecordID -> row

  std::int32_t KeyOf(std::int32_t id) const { return ByCode ? Rows.at(id).Code : id; }
  // RecordIDs in index order.
  std::vector<std::int32_t> Order() const {
    std::map<std::int32_t, std::int32_t> byKey;
    for (const auto& [id, row] : Rows) byKey[KeyOf(id)] = id;
    std::vector<std::int32_t> order;
    for (const auto& [key, id] : byKey) order.push_back(id);
    return order;
  }
};

std::int32_t CurrentId(TDataCursor& cursor) {
  std::vector<std::uint8_t> row(cursor.RecordSize());
  if (cursor.GetCurRecord(row.data(), false) != KORVEL_NONE) return 0;
  return TDataCursor::GetRecordID(row.data());
}

// The cursor stands on `id` at its rank in the model, and its neighbours
// are the model's; it stands there again afterwards.
void ExpectPlace(TDataCursor& cursor, const TOrderModel& model, std::int32_t id) {
  const std::vector<std::int32_t> order = model.Order();
  const auto at = std::find(order.begin(), order.end(), id);
  ASSERT_NE(at, order.end()) << "RecordID " << id << " not in the model";
  const auto rank = static_cast<std::int32_t>(at - order.begin()) + 1;
  ASSERT_EQ(CurrentId(cursor), id);
  ASSERT_EQ(cursor.CurrentRecordNumber(), rank);
  std::vector<std::uint8_t> row(cursor.RecordSize());
  if (rank < static_cast<std::int32_t>(order.size())) {
    ASSERT_EQ(cursor.GetNextRecord(row.data()), KORVEL_NONE);
    EXPECT_EQ(TDataCursor::GetRecordID(row.data()), order[static_cast<std::size_t>(rank)]);
    ASSERT_EQ(cursor.GetPriorRecord(row.data()), KORVEL_NONE);
  } else {
    EXPECT_NE(cursor.GetNextRecord(row.data()), KORVEL_NONE);
    cursor.GotoLogicalRecord(rank);
  }
  if (rank > 1) {
    ASSERT_EQ(cursor.GetPriorRecord(row.data()), KORVEL_NONE);
    EXPECT_EQ(TDataCursor::GetRecordID(row.data()), order[static_cast<std::size_t>(rank - 2)]);
    ASSERT_EQ(cursor.GetNextRecord(row.data()), KORVEL_NONE);
  }
  ASSERT_EQ(CurrentId(cursor), id);
  ASSERT_EQ(cursor.CurrentRecordNumber(), rank);
}

TEST_P(WritePlaceTest, CursorStandsWhereTheModelSaysAfterEveryWrite) {
  CreateWriteTable();
  auto writer = Open();
  auto other = Open();
  TOrderModel model;
  model.ByCode = GetParam() == "ByCode";
  writer->SetIndexName(GetParam());
  other->SetIndexName("ByCode");
  std::mt19937 random(3620);
  std::set<std::int32_t> codes;
  auto freshCode = [&] {
    for (;;) {
      const auto code = static_cast<std::int32_t>(random() % 100000);
      if (codes.insert(code).second) return code;
    }
  };
  auto row = [&](std::int32_t code) {
    return TWriteRow{static_cast<std::int32_t>(random() % 1000), "n" + std::to_string(random() % 9),
                     code};
  };
  // Enough rows for several leaves, so that appends split pages under the
  // cursor and beside it.
  for (int i = 0; i < 300; ++i) {
    const TWriteRow r = row(freshCode());
    model.Rows[Append(*writer, r)] = r;
  }
  writer->GotoLogicalRecord(1);
  std::int32_t standing = CurrentId(*writer);
  bool inTransaction = false;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int op = static_cast<int>(random() % 12);
    if (op == 0) {
      // Somewhere else in the order.
      writer->GotoLogicalRecord(1 + static_cast<std::int32_t>(random() % model.Rows.size()));
      standing = CurrentId(*writer);
    } else if (op == 1) {
      if (inTransaction)
        directory_->CommitTransaction(false, true, false);
      else
        directory_->StartTransaction(false);
      inTransaction = !inTransaction;
    } else if (op == 2) {
      // Another cursor's append: low, high or anywhere in the order.
      const TWriteRow r = row(freshCode());
      model.Rows[Append(*other, r)] = r;
    } else if (op < 6) {
      // An append that keeps the place: mostly above it (the rising keys of
      // a load), now and then below it.
      const bool below = op == 3;
      std::int32_t code = 0;
      if (model.ByCode) {
        do {
          const std::int32_t from = below ? 0 : model.Rows.at(standing).Code + 1;
          code = from + static_cast<std::int32_t>(random() % 2000);
        } while (!codes.insert(code).second);
      } else {
        code = freshCode();
      }
      const TWriteRow r = row(code);
      model.Rows[Append(*writer, r, false)] = r;
    } else if (op == 6) {
      const TWriteRow r = row(freshCode());
      standing = Append(*writer, r, true);
      model.Rows[standing] = r;
    } else {
      // A modify of the current record: its key mostly kept, now and then
      // moved anywhere in the order.
      std::vector<std::uint8_t> current = ReadForEdit(*writer);
      TWriteRow r = model.Rows.at(standing);
      r.Id = static_cast<std::int32_t>(random() % 1000);
      r.Name = "m" + std::to_string(random() % 9);
      if (op == 11) {
        codes.erase(r.Code);
        r.Code = freshCode();
      }
      auto buffer = Buffer(*writer, r);
      writer->ModifyRecord(buffer.data(), true, false, true);
      model.Rows[standing] = r;
    }
    ExpectPlace(*writer, model, standing);
    if (HasFailure()) FAIL();
  }
  if (inTransaction) directory_->CommitTransaction(false, true, false);
  ExpectTableMatches(*writer, model.Rows);
}

INSTANTIATE_TEST_SUITE_P(Orders, WritePlaceTest, ::testing::Values("ByCode", ""),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.empty() ? std::string("Primary") : info.param;
                         });

}  // namespace
}  // namespace korvel::testing
