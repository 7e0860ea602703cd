// Choosing the current index by name or number keeps the cursor on its
// record (or the nearest visible one), and the record-change hooks keep
// counts and the natural-order view in step with records written beside
// the cursor.

#include <gtest/gtest.h>

#include "cursor/indexes/tests/index_table_fixture.h"

namespace korvel::testing {
namespace {

using IndexDefinitionsOnTextTest = IndexTableFixture;

class IndexSwitchTest : public IndexTableFixture {
 protected:
  // Id i, Name "n<i>", Code (i * 7) % 23 for i = 1..23: all codes differ;
  // a non-unique index on Code, a unique one on Name.
  void SetUp() override {
    Create(std::nullopt, {Definition("ByCode", {3}, false), Definition("ByName", {2}, true)});
    // The hooks run as the write path runs them: the cursor is exclusive,
    // so only they tell it of records written beside it.
    for (int i = 1; i <= 23; ++i) {
      numbers_[i] = Add({i, "n" + std::to_string(i), (i * 7) % 23});
      cursor_->RecordChanged(numbers_[i]);
    }
  }

  // The Id of the record the cursor stands on (0: none).
  std::int32_t CurrentId() {
    std::vector<std::uint8_t> buffer(cursor_->RecordSize(), 0);
    if (cursor_->GetCurRecord(buffer.data(), false) != KORVEL_NONE) return 0;
    bool isNull = true;
    std::int32_t id = 0;
    cursor_->GetFieldValue(1, buffer.data(), isNull, &id);
    return isNull ? 0 : id;
  }

  // The Id in the current-record buffer (0: none).
  std::int32_t BufferId() {
    bool isNull = true;
    std::int32_t id = 0;
    cursor_->GetFieldValue(1, cursor_->CurrentRecord(), isNull, &id);
    return isNull ? 0 : id;
  }

  // Positions on the record with this Id in the current order.
  void GoToId(std::int32_t id) {
    cursor_->SetToBegin();
    std::vector<std::uint8_t> buffer(cursor_->RecordSize(), 0);
    for (int guard = 0; guard < 100; ++guard) {
      ASSERT_EQ(cursor_->GetNextRecord(buffer.data()), KORVEL_NONE);
      if (CurrentId() == id) return;
    }
    FAIL() << "no record " << id;
  }

  std::map<std::int32_t, std::int32_t> numbers_;  // Id -> physical number
};

TEST_F(IndexSwitchTest, SwitchingKeepsTheCurrentRecord) {
  cursor_->SetIndexNumber(0);
  GoToId(9);
  for (const char* name : {"ByCode", "byname", "", "  BYCODE "}) {
    SCOPED_TRACE(name);
    cursor_->SetIndexName(name);
    EXPECT_EQ(CurrentId(), 9);
    EXPECT_FALSE(cursor_->IsBOF());
    EXPECT_FALSE(cursor_->IsEOF());
  }
  EXPECT_EQ(cursor_->IndexSlot(), 1);
  // By number, natural order included: the bookmark is the physical number.
  cursor_->SetIndexNumber(kNaturalOrderSlot);
  EXPECT_TRUE(cursor_->IsNaturalOrder());
  EXPECT_EQ(cursor_->GetBookmarkSize(), 4);
  EXPECT_EQ(CurrentId(), 9);
  EXPECT_EQ(cursor_->CurrentPhysicalRecord(), numbers_[9]);
  cursor_->SetIndexNumber(2);
  EXPECT_EQ(CurrentId(), 9);
  EXPECT_EQ(cursor_->GetBookmarkSize(), Table().GetIndexDescriptor(2).KeySize);
  // The logical number is the record's place in the new order: Names sort
  // n1, n10, ..., n19, n2, n20, ..., n23, n3, ..., n9.
  EXPECT_EQ(cursor_->CurrentRecordNumber(), 23);
}

TEST_F(IndexSwitchTest, SameNameDoesNothingUnknownNameRaises) {
  cursor_->SetIndexName("ByCode");
  GoToId(5);
  const std::int32_t logical = cursor_->CurrentRecordNumber();
  cursor_->SetIndexName("bycode");
  EXPECT_EQ(cursor_->CurrentRecordNumber(), logical);
  try {
    cursor_->SetIndexName("Missing");
    ADD_FAILURE() << "not raised";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_INVALIDINDEXNAME);
    EXPECT_EQ(error.ErrorIndexName(), "Missing");
    EXPECT_EQ(error.ErrorTableName(), "Claims");
  }
  EXPECT_EQ(cursor_->IndexSlot(), 1);
  EXPECT_EQ(CurrentId(), 5);
}

TEST_F(IndexSwitchTest, DeletedCurrentRecordGivesTheNearestVisible) {
  // By Code the neighbours of Id 9 (code 17) are Id 19 (code 18) after and
  // Id 22 (code 16) before.
  cursor_->SetIndexName("ByCode");
  GoToId(9);
  RemoveBehindTheCursor(numbers_[9]);
  cursor_->RecordDeleted(numbers_[9]);
  cursor_->ResyncAfterIndexChange(0);
  EXPECT_EQ(CurrentId(), 19);
  cursor_->SetIndexName("ByCode");  // same index: nothing moves
  EXPECT_EQ(CurrentId(), 19);
  GoToId(19);
  RemoveBehindTheCursor(numbers_[19]);
  cursor_->RecordDeleted(numbers_[19]);
  // The seek lands on the next key (Id 6, code 19): visible, so it stays
  // whatever the preference.
  cursor_->ResyncAfterIndexChange(2);
  EXPECT_EQ(CurrentId(), 6);
  EXPECT_EQ(cursor_->VisibleRecordCount(), 21);
}

TEST_F(IndexSwitchTest, LastRecordDeletedTurnsRoundAndSetsEof) {
  cursor_->SetIndexName("ByCode");
  cursor_->SetToEnd();
  std::vector<std::uint8_t> buffer(cursor_->RecordSize(), 0);
  ASSERT_EQ(cursor_->GetPriorRecord(buffer.data()), KORVEL_NONE);
  const std::int32_t last = CurrentId();  // code 22: Id 13
  ASSERT_EQ(last, 13);
  RemoveBehindTheCursor(numbers_[last]);
  cursor_->RecordDeleted(numbers_[last]);
  // Forward first finds nothing after it: turned round onto Id 3 (code
  // 21), the end it left set.
  cursor_->ResyncAfterIndexChange(0);
  EXPECT_EQ(BufferId(), 3);
  EXPECT_TRUE(cursor_->IsEOF());
  EXPECT_FALSE(cursor_->IsBOF());
  std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
  EXPECT_EQ(cursor_->GetCurRecord(record.data(), false), KORVEL_EOF);
  // Backward first: the last record without turning round.
  GoToId(3);
  RemoveBehindTheCursor(numbers_[3]);
  cursor_->RecordDeleted(numbers_[3]);
  cursor_->ResyncAfterIndexChange(2);
  EXPECT_EQ(CurrentId(), 16);  // code 20
  EXPECT_FALSE(cursor_->IsEOF());
}

TEST_F(IndexSwitchTest, EmptyViewSetsBothEnds) {
  cursor_->SetIndexNumber(0);
  for (const auto& [id, n] : numbers_) {
    RemoveBehindTheCursor(n);
    cursor_->RecordDeleted(n);
  }
  cursor_->SetIndexName("ByName");
  EXPECT_TRUE(cursor_->IsBOF());
  EXPECT_TRUE(cursor_->IsEOF());
  EXPECT_EQ(cursor_->VisibleRecordCount(), 0);
  cursor_->SetIndexNumber(kNaturalOrderSlot);
  EXPECT_TRUE(cursor_->IsBOF());
  EXPECT_TRUE(cursor_->IsEOF());
}

TEST_F(IndexSwitchTest, HooksKeepCountsAndTheNaturalView) {
  cursor_->SetIndexNumber(kNaturalOrderSlot);
  const std::int32_t n = Add({24, "n24", 30});
  cursor_->RecordChanged(n);
  EXPECT_EQ(cursor_->VisibleRecordCount(), 24);
  EXPECT_TRUE(cursor_->VisibleBitmap().GetBit(n));
  RemoveBehindTheCursor(numbers_[1]);  // the first record slot
  cursor_->RecordDeleted(numbers_[1]);
  EXPECT_EQ(cursor_->VisibleRecordCount(), 23);
  EXPECT_FALSE(cursor_->VisibleBitmap().GetBit(numbers_[1]));
  // A walk in natural order meets exactly the live records.
  std::set<std::int32_t> seen;
  std::vector<std::uint8_t> buffer(cursor_->RecordSize(), 0);
  cursor_->SetToBegin();
  while (cursor_->GetNextRecord(buffer.data()) == KORVEL_NONE) seen.insert(CurrentId());
  std::set<std::int32_t> expected;
  for (const auto& [slot, row] : model_) expected.insert(row.Id);
  EXPECT_EQ(seen, expected);

  // Index order with a range on Code 10..20: only a record inside it counts.
  cursor_->SetIndexName("ByCode");
  std::vector<std::uint8_t> low(cursor_->RecordSize(), 0);
  std::vector<std::uint8_t> high(cursor_->RecordSize(), 0);
  std::int32_t from = 10;
  std::int32_t to = 20;
  cursor_->SetFieldValue(3, low.data(), false, true, &from);
  cursor_->SetFieldValue(3, high.data(), false, true, &to);
  cursor_->SetKeyRange(false, low.data(), 1, high.data(), 1);
  std::int32_t inRange = 0;
  for (const auto& [slot, row] : model_) inRange += row.Code >= 10 && row.Code <= 20;
  ASSERT_EQ(cursor_->VisibleRecordCount(), inRange);
  cursor_->RecordChanged(Add({25, "n25", 15}));
  EXPECT_EQ(cursor_->VisibleRecordCount(), inRange + 1);
  cursor_->RecordChanged(Add({26, "n26", 99}));
  EXPECT_EQ(cursor_->VisibleRecordCount(), inRange + 1);
}

TEST_F(IndexDefinitionsOnTextTest, FullTextSlotByNameIsTheCurrentOne) {
  Create(std::nullopt, {}, true);
  cursor_->SetIndexNumber(kFullTextSlot);
  ASSERT_EQ(cursor_->IndexSlot(), kFullTextSlot);
  // Its name is not among the slots a name selects, but it is the current one.
  EXPECT_EQ(CodeOf([&] { cursor_->SetIndexName(kFullTextIndexName); }), KORVEL_NONE);
  EXPECT_EQ(cursor_->IndexSlot(), kFullTextSlot);
  // Slot 31 is the last one a slot removal takes.
  cursor_->SetIndexNumber(0);
  cursor_->DeleteIndexSlot(kFullTextSlot, false, true);
  EXPECT_TRUE(Table().GetIndexDescriptor(kFullTextSlot).IsEmpty());
  EXPECT_EQ(CodeOf([&] { cursor_->DeleteIndexSlot(kFullTextSlot + 1, false, true); }),
            KORVEL_INVALIDINDEXNAME);
}

TEST_F(IndexSwitchTest, ChangedIndexesLeaveTheCursorOnItsFirstRecord) {
  cursor_->SetIndexName("ByName");
  GoToId(9);
  cursor_->AddSecondaryIndex(Definition("ById", {1}, true), false);
  EXPECT_EQ(cursor_->IndexSlot(), 2);  // ByName again
  EXPECT_EQ(CurrentId(), 1);           // "n1" comes first
  EXPECT_EQ(BufferId(), 1) << "the first record is read, not only pointed at";
  EXPECT_EQ(cursor_->CurrentRecordNumber(), 1);

  // The primary replaced while current: its new definition is loaded.
  cursor_->SetIndexNumber(0);
  GoToId(9);
  cursor_->AddPrimaryIndex(Definition("", {3}, true), false);
  EXPECT_EQ(cursor_->IndexSlot(), 0);
  EXPECT_EQ(cursor_->KeyLayout().KeyLength, Table().GetIndexDescriptor(0).KeySize);
  EXPECT_EQ(CurrentId(), 23);  // code 0
  EXPECT_EQ(BufferId(), 23);
  EXPECT_EQ(cursor_->VisibleRecordCount(), 23);

  cursor_->SetIndexName("ById");
  GoToId(9);
  cursor_->DeleteIndex("ByCode");
  EXPECT_EQ(cursor_->IndexSlot(), 0);
  EXPECT_EQ(CurrentId(), 23);
  cursor_->DeleteAllIndexes();
  EXPECT_EQ(cursor_->IndexSlot(), 0);
  EXPECT_EQ(CurrentId(), 1);  // RecordID order: the first record written
  EXPECT_EQ(cursor_->VisibleRecordCount(), 23);
}

}  // namespace
}  // namespace korvel::testing
