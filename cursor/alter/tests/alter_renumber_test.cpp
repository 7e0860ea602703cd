// Fields that move in a structure change: the table numbers its fields by
// position, so an index over a field that moves must follow it to its new
// number. Each case moves or drops a field ahead of the fields that a
// secondary and a composite index use; afterwards each index orders by its
// own fields, finds every record by its key, and the table checks clean.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cursor/alter/tests/alter_table_fixture.h"

namespace korvel {
namespace {

using testing::AlterTableFixture;
using testing::kClaimAmount;
using testing::kClaimId;
using testing::kClaimName;
using testing::kClaimNotes;
using testing::MakeField;
using testing::TClaimRow;

constexpr std::uint8_t kByAmountSlot = 1;
constexpr std::uint8_t kComposite = 2;

class AlterRenumberTest : public AlterTableFixture {
 protected:
  // The Claim table with a composite index "ByAmountId" (Amount, Id)
  // beside "ByAmount".
  static TAlterTableInput WithComposite() {
    TAlterTableInput input = Unchanged();
    input.Table.SecondaryCount = 2;
    input.Table.Indexes[kComposite].Name = "ByAmountId";
    input.Table.Indexes[kComposite].FieldNumbers[0] = kClaimAmount;
    input.Table.Indexes[kComposite].FieldNumbers[1] = kClaimId;
    return input;
  }

  void Alter(const TAlterTableInput& input) { Cursor()->AlterTable(input); }

  // The rows in the order of `slot`, as (Amount, Id).
  static std::vector<std::pair<std::int32_t, std::int32_t>> InOrder(TDataCursor& cursor,
                                                                    std::uint8_t slot) {
    std::vector<std::pair<std::int32_t, std::int32_t>> order;
    cursor.SetIndexNumber(slot);
    cursor.SetToBegin();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      const TClaimRow row = Get(cursor, record.data());
      order.emplace_back(row.Amount, row.Id);
    }
    return order;
  }

  // Each index orders by its own fields and finds each record of `rows`.
  void ExpectIndexesFollowTheFields(const std::map<std::int32_t, TClaimRow>& rows) {
    auto cursor = Cursor();
    cursor->OpenCursor();
    ASSERT_EQ(cursor->Table()->GetIndexCount(), 2);
    const std::int32_t amountField = cursor->FieldDefByName("Amount").Descriptor.Number;
    const std::int32_t idField = cursor->FieldDefByName("Id").Descriptor.Number;

    std::vector<std::pair<std::int32_t, std::int32_t>> expected;
    for (const auto& [id, row] : rows) expected.emplace_back(row.Amount, id);
    std::sort(expected.begin(), expected.end());

    // The composite index: exactly (Amount, Id) order.
    EXPECT_EQ(InOrder(*cursor, kComposite), expected);
    // The single-field index: Amount order, every row once.
    auto byAmount = InOrder(*cursor, kByAmountSlot);
    for (std::size_t i = 1; i < byAmount.size(); ++i) {
      EXPECT_LE(byAmount[i - 1].first, byAmount[i].first) << "at " << i;
    }
    std::sort(byAmount.begin(), byAmount.end());
    EXPECT_EQ(byAmount, expected);

    std::vector<std::uint8_t> key(cursor->RecordSize());
    std::vector<std::uint8_t> found(cursor->RecordSize());
    for (const auto& [id, row] : rows) {
      SCOPED_TRACE("Id " + std::to_string(id));
      cursor->ClearRecordBuffer(key.data());
      cursor->SetFieldValue(amountField, key.data(), false, false, &row.Amount);
      cursor->SetFieldValue(idField, key.data(), false, false, &id);
      cursor->SetIndexNumber(kComposite);
      ASSERT_TRUE(cursor->FindKey(false, key.data(), found.data(), 0, false, 0));
      EXPECT_EQ(Get(*cursor, found.data()).Id, id);
      EXPECT_EQ(Get(*cursor, found.data()).Amount, row.Amount);
      cursor->SetIndexNumber(kByAmountSlot);
      ASSERT_TRUE(cursor->FindKey(false, key.data(), found.data(), 0, false, 1));
      EXPECT_EQ(Get(*cursor, found.data()).Amount, row.Amount);
    }
    ExpectIndexesWhole(*cursor);
    cursor->CloseCursor();
    ExpectVerifiesClean();
  }
};

TEST_F(AlterRenumberTest, IndexesFollowFieldsThatMoveOrAreDropped) {
  using TFields = std::vector<std::int32_t>;  // old field numbers, in new order
  struct TCase {
    const char* Name;
    TFields Order;
  };
  const std::vector<TCase> cases = {
      {"Name dropped", {kClaimId, kClaimAmount, kClaimNotes}},
      {"Amount moved ahead of Name", {kClaimId, kClaimAmount, kClaimName, kClaimNotes}},
      {"Amount first, Id last", {kClaimAmount, kClaimNotes, kClaimName, kClaimId}},
      {"Name dropped, Notes ahead", {kClaimId, kClaimNotes, kClaimAmount}},
      {"Id and Amount swapped", {kClaimAmount, kClaimName, kClaimId, kClaimNotes}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Fill(40);
    // Adding the composite index rebuilds the indexes only.
    Alter(WithComposite());
    ExpectIndexesFollowTheFields(model_);

    // The move: given as the old definitions in the new order, each with
    // the old number it continues; the indexes still name old numbers.
    TAlterTableInput input = WithComposite();
    const std::vector<FieldDescriptor> old = input.Table.Fields;
    input.Table.Fields.clear();
    for (const std::int32_t number : c.Order) {
      input.Table.Fields.push_back(old[static_cast<std::size_t>(number - 1)]);
    }
    input.NoBackup = true;
    Alter(input);
    auto expected = model_;
    ExpectIndexesFollowTheFields(expected);

    // On the moved table, a definitions-only change and an index rebuild
    // name the fields by their new numbers.
    auto cursor = Cursor();
    cursor->OpenCursor();
    TAlterTableInput now = WithComposite();
    now.Table.Fields.clear();
    for (std::int32_t i = 1; i <= cursor->FieldCount(); ++i) {
      now.Table.Fields.push_back(cursor->GetFieldDef(i).Descriptor);
    }
    cursor->CloseCursor();
    cursor.reset();
    auto newNumber = [&](std::int16_t oldNumber) {
      const auto at = std::find(c.Order.begin(), c.Order.end(), oldNumber);
      return static_cast<std::int16_t>(at - c.Order.begin() + 1);
    };
    for (IndexDescriptor& index : now.Table.Indexes) {
      for (std::int16_t& number : index.FieldNumbers) {
        if (number > 0) number = newNumber(number);
      }
    }
    now.Table.Description = "moved";
    Alter(now);
    ExpectIndexesFollowTheFields(expected);
    now.Table.Indexes[kComposite].Descending = true;
    Alter(now);
    now.Table.Indexes[kComposite].Descending = false;
    Alter(now);
    ExpectIndexesFollowTheFields(expected);

    directory_->DeleteTable("Claim");
  }
}

}  // namespace
}  // namespace korvel
