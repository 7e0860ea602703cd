// Key ranges against a std::map model, and master/detail links.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "components/tests/table_fixture.h"
#include "framework/data_source_link.h"

namespace korvel {
namespace {

using testing::MessageOf;
using testing::TableFixture;
using testing::TTestTable;

// Fixture that fills a claim table and a std::map with the same 150 records, so that a test can
// compute what a range must show without asking the table. The writer is closed before the test
// body opens its own table object on the data.
class TableRanges : public TableFixture {
 protected:
  TableRanges() {
    CreateClaim();
    TTestTable& writer = NewTable();
    writer.Open();
    std::mt19937 random(11);
    std::uniform_int_distribution<int> number(1, 600);
    // Counts distinct numbers, not draws: a number drawn twice is skipped before it reaches the
    // map or the table, so both hold exactly one record per key.
    while (model_.size() < 150) {
      const int n = number(random);
      if (model_.count(n) != 0) continue;
      model_[n] = "P" + std::to_string(n % 9);
      AddClaim(writer, n, model_[n], n * 2);
    }
    writer.Close();
  }

  // Both ends are inclusive. With low above high, say 400 and 100, lower_bound finds the first key
  // from 400 up, which already fails the test against 100, so the result is empty.
  std::vector<std::int32_t> ModelRange(int low, int high) const {
    std::vector<std::int32_t> numbers;
    for (auto it = model_.lower_bound(low); it != model_.end() && it->first <= high; ++it) {
      numbers.push_back(it->first);
    }
    return numbers;
  }

  std::map<int, std::string> model_;
};

TEST_F(TableRanges, RandomRangesShowTheModelsSubRange) {
  TTestTable& claim = NewTable();
  claim.SetIndexFieldNames("Number");
  claim.Open();
  std::mt19937 random(5);
  // The bounds reach past the keys 1 to 600 on both sides, and the two draws are not sorted, so
  // reversed ranges come up too and must show nothing.
  std::uniform_int_distribution<int> bound(-10, 620);
  for (int round = 0; round < 40; ++round) {
    int low = bound(random);
    int high = bound(random);
    if (round % 5 == 0) high = low;  // single-key ranges, present or not
    // Each assignment fills the bound opened by the call before it. No CancelRange runs between
    // rounds, so every new range must fully replace the last one.
    claim.SetRangeStart();
    claim.FieldByName("Number")->SetAsInteger(low);
    claim.SetRangeEnd();
    claim.FieldByName("Number")->SetAsInteger(high);
    claim.ApplyRange();
    const std::vector<std::int32_t> expected = ModelRange(low, high);
    EXPECT_EQ(Numbers(claim), expected) << low << ".." << high;
    // The count is checked apart from the walk, since a table could visit the right records and
    // still report the unfiltered total.
    EXPECT_EQ(claim.RecordCount(), static_cast<int>(expected.size())) << low << ".." << high;
    claim.CheckInvariants();
  }
  claim.CancelRange();
  EXPECT_EQ(claim.RecordCount(), static_cast<int>(model_.size()));
  EXPECT_EQ(Numbers(claim), ModelRange(-100, 1000));
}

TEST_F(TableRanges, ARangeOverBothFieldsOfATwoFieldIndex) {
  TTestTable& claim = NewTable();
  claim.SetIndexName("ByPatient");
  claim.Open();
  claim.SetRangeStart();
  claim.FieldByName("Patient ID")->SetAsString("P4");
  claim.FieldByName("Number")->SetAsInteger(100);
  claim.SetRangeEnd();
  claim.FieldByName("Patient ID")->SetAsString("P4");
  claim.FieldByName("Number")->SetAsInteger(450);
  claim.ApplyRange();
  std::vector<std::int32_t> expected;
  // The map runs in number order, which is also the index order once the patient is fixed. P4
  // means n % 9 == 4, so the candidates run from 103 to 445.
  for (const auto& [n, patient] : model_) {
    if (patient == "P4" && n >= 100 && n <= 450) expected.push_back(n);
  }
  // Without a match in the data, the comparison below would pass on two empty lists.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Numbers(claim), expected);
  claim.CancelRange();
  EXPECT_EQ(claim.RecordCount(), static_cast<int>(model_.size()));
}

TEST_F(TableRanges, ASetKeyCancelLeavesTheRangeAsItWas) {
  TTestTable& claim = NewTable();
  claim.SetIndexFieldNames("Number");
  claim.Open();
  claim.SetRangeStart();
  claim.FieldByName("Number")->SetAsInteger(100);
  claim.SetRangeEnd();
  claim.FieldByName("Number")->SetAsInteger(200);
  claim.ApplyRange();
  // Reopens the start bound of a range already in force. Had Cancel kept the 0, the second
  // ApplyRange would show records below 100 as well.
  claim.SetRangeStart();
  claim.FieldByName("Number")->SetAsInteger(0);
  claim.Cancel();
  claim.ApplyRange();
  EXPECT_EQ(Numbers(claim), ModelRange(100, 200));
}

class TableMasterDetail : public TableFixture {
 protected:
  TableMasterDetail() {
    // Master: patients; detail: claims by patient.
    TTestTable& patients = NewTable("Patient");
    patients.FieldDefs().Add(0, "Patient ID", ftString, 20, false);
    patients.FieldDefs().Add(0, "Name", ftString, 30, false);
    patients.IndexDefs().Add("", "Patient ID", ixPrimary | ixUnique);
    patients.CreateTable();
    patients.Open();
    for (int p = 0; p < 5; ++p) {
      patients.Append();
      patients.FieldByName("Patient ID")->SetAsString("P" + std::to_string(p));
      patients.FieldByName("Name")->SetAsString("Name " + std::to_string(p));
      patients.Post();
    }
    patients.Close();
    CreateClaim();
    TTestTable& writer = NewTable();
    writer.Open();
    // Skipping 4, 9, up to 39 drops eight numbers and leaves 32 claims, eight each for P0 to P3.
    for (int n = 1; n <= 40; ++n) {
      if (n % 5 == 4) continue;  // patient P4 has no claims
      AddClaim(writer, n, "P" + std::to_string(n % 5), n);
    }
    writer.Close();
  }

  // Repeats the constructor's rule: patient 1 gives 1, 6, up to 36, and patient 4 gives an empty
  // list.
  static std::vector<std::int32_t> ExpectedFor(int patient) {
    std::vector<std::int32_t> numbers;
    for (int n = 1; n <= 40; ++n) {
      if (n % 5 == patient && patient != 4) numbers.push_back(n);
    }
    return numbers;
  }
};

TEST_F(TableMasterDetail, MovingTheMasterReRangesTheDetail) {
  TTestTable& master = NewTable("Patient");
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  TTestTable& detail = NewTable();
  detail.SetIndexName("ByPatient");
  detail.SetMasterSource(&source);
  detail.SetMasterFields("Patient ID");
  master.Open();
  detail.Open();
  // Opening the detail already applies the master's current record, P0, before any move.
  EXPECT_EQ(Numbers(detail), ExpectedFor(0));
  for (int p = 1; p < 5; ++p) {
    master.Next();
    ASSERT_EQ(master.FieldByName("Patient ID")->AsString(), "P" + std::to_string(p));
    EXPECT_EQ(Numbers(detail), ExpectedFor(p)) << p;
    EXPECT_EQ(detail.RecordCount(), static_cast<int>(ExpectedFor(p).size()));
  }
  std::vector<TField*> masterFields;
  std::vector<TField*> detailFields;
  detail.GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  EXPECT_EQ(masterFields[0]->FieldName(), "Patient ID");
  // Only the first index field is linked, yet the detail list returns both fields of the index.
  ASSERT_EQ(detailFields.size(), 2u);
  EXPECT_EQ(detailFields[1]->FieldName(), "Number");
  // Closing the master lifts the range.
  master.Close();
  EXPECT_EQ(detail.RecordCount(), 32);
  detail.Close();
  source.SetDataSet(nullptr);
}

TEST_F(TableMasterDetail, ANewDetailRecordTakesTheMasterKey) {
  TTestTable& master = NewTable("Patient");
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  TTestTable& detail = NewTable();
  detail.SetIndexName("ByPatient");
  detail.SetMasterSource(&source);
  detail.SetMasterFields("Patient ID");
  master.Open();
  detail.Open();
  // The master is ordered by Patient ID, so its last record is P4.
  master.Last();  // P4: no claims yet
  EXPECT_TRUE(detail.IsEmpty());
  detail.Append();
  // The test never assigned this field; the value comes from the link.
  EXPECT_EQ(detail.FieldByName("Patient ID")->AsString(), "P4");
  detail.FieldByName("Number")->SetAsInteger(1000);
  detail.Post();
  EXPECT_EQ(Numbers(detail), std::vector<std::int32_t>{1000});
  detail.Close();
  master.Close();
  source.SetDataSet(nullptr);
}

TEST_F(TableMasterDetail, ACircularLinkIsRefused) {
  TTestTable& first = NewTable("Patient");
  TTestTable& second = NewTable();
  TDataSource firstSource(nullptr);
  firstSource.SetDataSet(&first);
  TDataSource secondSource(nullptr);
  secondSource.SetDataSet(&second);
  second.SetMasterSource(&firstSource);
  // second already follows first, so this link would close a loop of two tables; the next check
  // tries the shortest loop, a table following itself.
  EXPECT_EQ(MessageOf([&] { first.SetMasterSource(&secondSource); }),
            "Circular data links are not allowed");
  EXPECT_EQ(MessageOf([&] { first.SetMasterSource(&firstSource); }),
            "Circular data links are not allowed");
  EXPECT_EQ(first.MasterSource(), nullptr);
  // Undoes the one link that was accepted while the local source it points to still exists.
  second.SetMasterSource(nullptr);
  firstSource.SetDataSet(nullptr);
  secondSource.SetDataSet(nullptr);
}

}  // namespace
}  // namespace korvel
