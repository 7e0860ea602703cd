/*
 * Exercises two running numbers, the auto-increment value and the record ID, through the two steps
 * that surround a write. The step before the write puts a number into the record without moving
 * the stored counter; the step after it compares the record with the number taken and then updates
 * the counter. A number taken becomes the counter even when it is smaller, as after a wrap, while
 * a number given by the caller can only raise it. TRecordCounters remembers the taken number
 * between the steps, so both must run on the same object.
 */
#include "cursor/fields/record_counters.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "cursor/fields/tests/field_test_support.h"
#include "storage/format/little_endian.h"

namespace korvel {
namespace {

using namespace testing_fields;

// Keeps the counters in memory. Both hold the last number used, not the next one, so a counter of
// 10 leads to 11.
struct Store final : IRecordCounterStore {
  std::int32_t GetLastAutoInc() const override { return autoInc; }
  void SetLastAutoInc(std::int32_t value) override { autoInc = value; }
  std::int32_t GetLastRecordID() const override { return recordId; }
  void SetLastRecordID(std::int32_t id) override { recordId = id; }
  std::int32_t autoInc = 0;
  std::int32_t recordId = 0;
};

// values_ and counters_ are constructed over a list_ that is still empty and see its fields only
// once SetUp has filled it. list_ has to be declared before them because members are built in
// declaration order.
class RecordCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeList(list_, {Field("Name", field_type::kString, 0, 4),
                     Field("Auto", field_type::kInteger, field_subtype::kAutoInc),
                     Field("Plain", field_type::kInteger)});
    // The size is known only once the fields are laid out. Zero bytes leave Auto null, which is
    // what lets the next insert number it.
    record_.assign(list_.BufferSize(), 0);
  }
  const FieldDescriptor& Auto() { return *list_.ByPosition(2); }
  void SetAuto(std::int32_t n) {
    const std::vector<std::uint8_t> v = Raw<std::int32_t>(n);
    values_.SetValue(Auto(), record_, false, false, v.data(), v.size());
  }
  // GetValue returns true for a null, so reading a field that was not numbered fails the test.
  std::int32_t AutoValue() {
    std::uint8_t v[4];
    EXPECT_FALSE(values_.GetValue(Auto(), record_, v));
    return As<std::int32_t>(v);
  }
  std::int32_t RecordId() { return As<std::int32_t>(record_.data() + kRecordIdOffset); }

  // One insert as the write path does it: numbering before, write, counters after.
  void Insert() {
    counters_.AssignAutoIncBeforeWrite(record_, store_);
    counters_.AssignRecordIdBeforeWrite(record_, store_, false);
    // The after step returns the counter as it then stands, which is not the field's value when
    // the caller gave a lower one.
    session_ = counters_.AssignAutoIncAfterWrite(record_, store_);
    counters_.AssignRecordIdAfterWrite(record_, store_);
  }

  TFieldList list_;
  TFieldValues values_{list_, 0};
  TRecordCounters counters_{list_, values_};
  Store store_;
  std::int32_t session_ = 0;
  std::vector<std::uint8_t> record_;
};

// From 2147483646 the next number is the maximum and the one after it is 1, skipping zero and the
// negative range. Storing that 1 lowers the counter; if a taken number could only raise it, the
// counter would stay at the maximum and give 1 again on later inserts.
TEST_F(RecordCountersTest, CountersCarryOnAcrossTheWrap) {
  store_.autoInc = 2147483646;
  store_.recordId = 2147483646;
  std::vector<std::int32_t> autoValues, ids;
  for (int i = 0; i < 4; ++i) {
    // Without the reset, Auto would still hold the previous number and count as one given by the
    // caller.
    std::fill(record_.begin(), record_.end(), 0);
    Insert();
    autoValues.push_back(AutoValue());
    ids.push_back(RecordId());
    EXPECT_EQ(session_, autoValues.back());
  }
  const std::vector<std::int32_t> expected = {2147483647, 1, 2, 3};
  EXPECT_EQ(autoValues, expected);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(store_.autoInc, 3);
  EXPECT_EQ(store_.recordId, 3);
}

// With the counter at 10, a given 5 is kept in the record but session_ is 10. A given 50 lifts the
// counter, so the next record with a null gets 51.
TEST_F(RecordCountersTest, CallersValueOnlyRaisesTheCounter) {
  store_.autoInc = 10;
  SetAuto(5);
  Insert();
  EXPECT_EQ(AutoValue(), 5);  // a value given is kept
  EXPECT_EQ(store_.autoInc, 10);
  EXPECT_EQ(session_, 10);

  std::fill(record_.begin(), record_.end(), 0);
  SetAuto(50);
  Insert();
  EXPECT_EQ(store_.autoInc, 50);

  std::fill(record_.begin(), record_.end(), 0);
  Insert();
  EXPECT_EQ(AutoValue(), 51);
  EXPECT_EQ(store_.autoInc, 51);
}

// Starting at the maximum tells the two rules apart. The number taken is 1, the record then holds
// 7, and as 7 is not the number taken it may only raise the counter, which it cannot do here.
// Treated as taken, it would have pulled the counter down to 7.
TEST_F(RecordCountersTest, ValueChangedBetweenTheStepsCountsAsTheCallers) {
  store_.autoInc = 2147483647;
  counters_.AssignAutoIncBeforeWrite(record_, store_);
  EXPECT_EQ(AutoValue(), 1);
  SetAuto(7);  // a trigger changes the new record
  EXPECT_EQ(counters_.AssignAutoIncAfterWrite(record_, store_), 2147483647);
  EXPECT_EQ(store_.autoInc, 2147483647);
}

// Passing true keeps the ID already in the record. An ID of 40 under a counter of 100 changes
// nothing, and 400 lifts the counter to 400.
TEST_F(RecordCountersTest, KeptRecordIdsOnlyRaiseTheCounter) {
  store_.recordId = 100;
  le::StoreI32(record_.data() + kRecordIdOffset, 40);
  counters_.AssignRecordIdBeforeWrite(record_, store_, true);
  EXPECT_EQ(RecordId(), 40);
  counters_.AssignRecordIdAfterWrite(record_, store_);
  EXPECT_EQ(store_.recordId, 100);
  le::StoreI32(record_.data() + kRecordIdOffset, 400);
  counters_.AssignRecordIdBeforeWrite(record_, store_, true);
  counters_.AssignRecordIdAfterWrite(record_, store_);
  EXPECT_EQ(store_.recordId, 400);
}

// Being an integer is not enough to be numbered: without the auto-increment subtype the field
// stays null. The after step still returns the stored counter, here 9.
TEST_F(RecordCountersTest, TableWithoutAutoIncrementLeavesItsCounter) {
  TFieldList list;
  MakeList(list, {Field("Plain", field_type::kInteger)});
  TFieldValues values(list, 0);
  TRecordCounters counters(list, values);
  std::vector<std::uint8_t> record(list.BufferSize(), 0);
  store_.autoInc = 9;
  counters.AssignAutoIncBeforeWrite(record, store_);
  EXPECT_TRUE(values.GetValue(*list.ByPosition(1), record));
  EXPECT_EQ(counters.AssignAutoIncAfterWrite(record, store_), 9);
  EXPECT_EQ(store_.autoInc, 9);
}

// Both fields receive the same number, and the counter advances once for the record, not once per
// field.
TEST_F(RecordCountersTest, TwoAutoIncrementFieldsShareTheNextValue) {
  TFieldList list;
  MakeList(list, {Field("A", field_type::kInteger, field_subtype::kAutoInc),
                  Field("B", field_type::kInteger, field_subtype::kAutoInc)});
  TFieldValues values(list, 0);
  TRecordCounters counters(list, values);
  std::vector<std::uint8_t> record(list.BufferSize(), 0);
  auto read = [&](int n) {
    std::uint8_t v[4];
    EXPECT_FALSE(values.GetValue(*list.ByPosition(n), record, v));
    return As<std::int32_t>(v);
  };
  store_.autoInc = 2147483647;
  counters.AssignAutoIncBeforeWrite(record, store_);
  EXPECT_EQ(read(1), 1);
  EXPECT_EQ(read(2), 1);
  EXPECT_EQ(counters.AssignAutoIncAfterWrite(record, store_), 1);

  // One taken, one given: the given one raises the counter past the taken.
  std::fill(record.begin(), record.end(), 0);
  const std::vector<std::uint8_t> given = Raw<std::int32_t>(30);
  values.SetValue(*list.ByPosition(2), record, false, false, given.data(), given.size());
  counters.AssignAutoIncBeforeWrite(record, store_);
  EXPECT_EQ(read(1), 2);
  EXPECT_EQ(read(2), 30);
  // The field numbered 2 does not hold the counter back: the given 30 is larger, so the next
  // number would be 31.
  EXPECT_EQ(counters.AssignAutoIncAfterWrite(record, store_), 30);
}

TEST_F(RecordCountersTest, RecordIdChangedBetweenTheStepsCountsAsTheCallers) {
  store_.recordId = 2147483647;
  counters_.AssignRecordIdBeforeWrite(record_, store_, false);
  EXPECT_EQ(RecordId(), 1);
  le::StoreI32(record_.data() + kRecordIdOffset, 5);
  counters_.AssignRecordIdAfterWrite(record_, store_);
  EXPECT_EQ(store_.recordId, 2147483647);
  // The memory of a taken value lasts one write only.
  counters_.AssignRecordIdBeforeWrite(record_, store_, false);
  counters_.AssignRecordIdAfterWrite(record_, store_);
  EXPECT_EQ(store_.recordId, 1);
  // The after step runs alone here. This 1 equals the number taken for the previous write; had it
  // still been remembered, the counter would fall from 9 to 1.
  le::StoreI32(record_.data() + kRecordIdOffset, 1);
  store_.recordId = 9;
  counters_.AssignRecordIdAfterWrite(record_, store_);
  EXPECT_EQ(store_.recordId, 9);
}

// Random inserts, some with values of their own, against a model of the
// rule: taken values become the counter, given ones raise it.
TEST_F(RecordCountersTest, RandomInsertsFollowTheModel) {
  // A fixed seed makes a failing step repeatable. The model starts 47 below the maximum so that
  // the wrap comes early in the run.
  std::mt19937 random(1234);
  std::int32_t model = 2147483600;
  store_.autoInc = model;
  for (int step = 0; step < 2000; ++step) {
    std::fill(record_.begin(), record_.end(), 0);
    const bool given = random() % 4 == 0;
    std::int32_t value = 0;
    if (given) {
      // The remainder is at most 2147483646, so adding one gives 1 to 2147483647, without overflow
      // and without zero.
      value = static_cast<std::int32_t>(random() % 2147483647) + 1;
      SetAuto(value);
      if (value > model) model = value;
    } else {
      // The maximum is tested before adding because signed overflow is undefined in C++.
      value = model == 2147483647 ? 1 : model + 1;
      model = value;
    }
    Insert();
    // ASSERT ends the run at the first mismatch, since later steps build on the same counter.
    ASSERT_EQ(AutoValue(), value) << step;
    ASSERT_EQ(store_.autoInc, model) << step;
    ASSERT_EQ(session_, model) << step;
  }
}

}  // namespace
}  // namespace korvel
