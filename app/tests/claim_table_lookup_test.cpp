#include "app/claim_table_lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/claim_fixer.h"
#include "app/tests/fix_cases.h"
#include "components/component_globals.h"
#include "components/tables/korvel_table.h"
#include "framework/fields.h"
#include "framework/strings.h"
#include "storage/engine/engine_error.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using korvel::testing::FixCase;
using korvel::testing::FixCases;
using korvel::testing::IsaLine;
using korvel::testing::kClaims;
using korvel::testing::TempDir;

// The component layer started for one test, and a database folder.
class ClaimTableFix : public ::testing::Test {
 protected:
  ClaimTableFix() { StartupComponents(); }
  ~ClaimTableFix() override {
    tables_.clear();
    ShutdownComponents();
  }

  // The table component as the main window sets it up.
  TKORVELTable& ClaimComponent() {
    tables_.push_back(std::make_unique<TKORVELTable>(nullptr));
    TKORVELTable& table = *tables_.back();
    table.SetDatabaseName(dir_.path());
    table.SetTableName(tableName_);
    table.SetIndexFieldNames("Number");
    return table;
  }

  void CreateClaimTable(const std::map<std::int32_t, std::string>& claims, TFieldType numberType = ftInteger,
                        unsigned indexOptions = ixUnique) {
    TKORVELTable table(nullptr);
    table.SetDatabaseName(dir_.path());
    table.SetTableName(tableName_);
    table.FieldDefs().Add(0, "Number", numberType, numberType == ftString ? 12 : 0, false);
    table.FieldDefs().Add(0, "Patient ID", ftString, 20, false);
    table.IndexDefs().Add("ByNumber", "Number", indexOptions);
    table.CreateTable();
    table.Open();
    for (const auto& [number, patient] : claims) {
      table.Append();
      if (numberType == ftString) {
        table.FieldByName("Number")->SetAsString(std::to_string(number));
      } else {
        table.FieldByName("Number")->SetAsInteger(number);
      }
      if (!patient.empty()) table.FieldByName("Patient ID")->SetAsString(patient);
      table.Post();
    }
    table.Close();
  }

  static TStringList Lines(const std::vector<std::string>& texts) {
    TStringList lines;
    for (const std::string& text : texts) lines.Add(text);
    return lines;
  }
  static std::vector<std::string> Texts(const TStringList& lines) {
    std::vector<std::string> texts;
    for (int i = 0; i < lines.Count(); ++i) texts.push_back(lines[i]);
    return texts;
  }

  TempDir dir_;
  std::string tableName_ = "Claim";
  std::vector<std::unique_ptr<TKORVELTable>> tables_;
};

// The same rules, the claims now in a Claim table found through FindKey;
// one table component stays open from run to run, as in the window.
TEST_F(ClaimTableFix, FixRulesOnARealClaimTable) {
  CreateClaimTable(kClaims);
  TKORVELTable& table = ClaimComponent();
  TClaimTableLookup lookup(table);
  TClaimFixer fixer(lookup);
  for (const FixCase& c : FixCases()) {
    if (c.faulty) continue;
    SCOPED_TRACE(c.name);
    TStringList lines = Lines(c.input);
    fixer.Run(lines);
    EXPECT_EQ(Texts(lines), c.output);
    EXPECT_EQ(fixer.Mismatch(), c.mismatch);
    EXPECT_TRUE(table.Active());
  }
}

TEST_F(ClaimTableFix, LookupTakesTheRecordOfTheNumber) {
  CreateClaimTable({{1, "A"}, {2, "B"}, {3, ""}, {100, "C"}});
  TKORVELTable& table = ClaimComponent();
  TClaimTableLookup lookup(table);
  lookup.Activate();
  std::string patient;
  for (const auto& [number, expected] : std::vector<std::pair<std::int32_t, std::string>>{
           {1, "A"}, {2, "B"}, {3, ""}, {100, "C"}}) {
    ASSERT_TRUE(lookup.FindPatientId(number, patient)) << number;
    EXPECT_EQ(patient, expected);
  }
  patient = "kept";
  for (const std::int32_t missing : {0, 4, 99, -1, 2147483647}) {
    EXPECT_FALSE(lookup.FindPatientId(missing, patient)) << missing;
  }
  EXPECT_EQ(patient, "kept");
}

// Prepared numbers are answered from one search each in key order, the
// rest by a search of their own: the answers are those of plain searches.
TEST_F(ClaimTableFix, PreparedAnswersAreThoseOfPlainSearches) {
  std::map<std::int32_t, std::string> claims;
  for (std::int32_t n = 1; n <= 3000; n += 3) claims[n] = "P" + std::to_string(n * 7);
  claims[3001] = "";
  CreateClaimTable(claims);
  TKORVELTable& table = ClaimComponent();
  TClaimTableLookup prepared(table);
  TClaimTableLookup plain(ClaimComponent());
  prepared.Activate();
  plain.Activate();
  std::mt19937 random(835);
  std::vector<std::int32_t> numbers;
  for (int i = 0; i < 1500; ++i) numbers.push_back(static_cast<std::int32_t>(random() % 3200) - 100);
  numbers.push_back(3001);
  numbers.push_back(2147483647);
  prepared.Prepare(numbers);
  prepared.CheckInvariants();
  numbers.push_back(2);  // never prepared
  numbers.push_back(4);
  for (const std::int32_t number : numbers) {
    std::string fromPrepared = "none";
    std::string fromPlain = "none";
    ASSERT_EQ(prepared.FindPatientId(number, fromPrepared), plain.FindPatientId(number, fromPlain)) << number;
    EXPECT_EQ(fromPrepared, fromPlain) << number;
    EXPECT_EQ(claims.count(number) != 0, fromPlain != "none") << number;
  }
}

// Prepared searches step from record to record where that gives what a
// search by key gives: over dense and sparse numbers, gaps longer than the
// steps, a descending index, a text "Number" (searched by key, since its
// order is not the numbers' order) and a range that hides records.
TEST_F(ClaimTableFix, PreparedStepsAnswerAsSearchesByKeyOnEveryShapeOfTable) {
  struct Shape {
    const char* name;
    int stride;  // claims at 1, 1 + stride, ...; a stride of 0 makes runs with gaps of 40
    TFieldType numberType;
    unsigned indexOptions;
    bool range;  // only 500..2000 visible
  };
  const std::vector<Shape> shapes = {
      {"dense", 1, ftInteger, ixUnique, false},
      {"every third", 3, ftInteger, ixUnique, false},
      {"runs and long gaps", 0, ftInteger, ixUnique, false},
      {"descending index", 2, ftInteger, ixUnique | ixDescending, false},
      {"text numbers", 1, ftString, ixUnique, false},
      {"non-unique index", 2, ftInteger, 0, false},
      {"range", 2, ftInteger, ixUnique, true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    tableName_ = std::string("Claim") + std::to_string(&shape - shapes.data());
    std::map<std::int32_t, std::string> claims;
    for (std::int32_t n = 1; n <= 2400; n += shape.stride == 0 ? 1 : shape.stride) {
      if (shape.stride == 0 && n % 50 >= 10) continue;
      claims[n] = "P" + std::to_string(n * 7);
    }
    CreateClaimTable(claims, shape.numberType, shape.indexOptions);
    TKORVELTable& preparedTable = ClaimComponent();
    TKORVELTable& plainTable = ClaimComponent();
    if ((shape.indexOptions & ixDescending) != 0) {
      // Field names choose an ascending index only.
      preparedTable.SetIndexName("ByNumber");
      plainTable.SetIndexName("ByNumber");
    }
    TClaimTableLookup prepared(preparedTable);
    TClaimTableLookup plain(plainTable);
    prepared.Activate();
    plain.Activate();
    if (shape.range) {
      for (TKORVELTable* table : {&preparedTable, &plainTable}) {
        table->SetRangeStart();
        table->FieldByName("Number")->SetAsInteger(500);
        table->SetRangeEnd();
        table->FieldByName("Number")->SetAsInteger(2000);
        table->ApplyRange();
      }
    }
    std::mt19937 random(static_cast<unsigned>(shape.stride * 31 + shape.indexOptions));
    std::vector<std::int32_t> numbers;
    for (int i = 0; i < 1200; ++i) numbers.push_back(static_cast<std::int32_t>(random() % 2600) - 50);
    for (std::int32_t n = 1; n <= 60; ++n) numbers.push_back(n);  // a run of neighbours
    prepared.Prepare(numbers);
    prepared.CheckInvariants();
    for (const std::int32_t number : numbers) {
      std::string fromPrepared = "none";
      std::string fromPlain = "none";
      ASSERT_EQ(prepared.FindPatientId(number, fromPrepared), plain.FindPatientId(number, fromPlain)) << number;
      EXPECT_EQ(fromPrepared, fromPlain) << number;
      const bool visible = !shape.range || (number >= 500 && number <= 2000);
      EXPECT_EQ(claims.count(number) != 0 && visible, fromPlain != "none") << number;
    }
    tables_.clear();
  }
}

// A search that raised while preparing raises again for its claim (the
// fixer then leaves that line alone); other numbers are searched afresh.
TEST_F(ClaimTableFix, APreparedSearchThatFailedFailsForItsClaim) {
  CreateClaimTable({{1, "A"}, {2, "B"}});
  TKORVELTable& table = ClaimComponent();
  TClaimTableLookup lookup(table);
  lookup.Prepare({2, 1});  // not active yet: each search raises
  lookup.Activate();
  std::string patient;
  EXPECT_THROW((void)lookup.FindPatientId(1, patient), std::exception);
  EXPECT_THROW((void)lookup.FindPatientId(2, patient), std::exception);
  lookup.Prepare({2});
  ASSERT_TRUE(lookup.FindPatientId(2, patient));
  EXPECT_EQ(patient, "B");
  ASSERT_TRUE(lookup.FindPatientId(1, patient));  // no longer prepared
  EXPECT_EQ(patient, "A");
}

TEST_F(ClaimTableFix, EmptyTextAreaOpensNoTable) {
  TKORVELTable& table = ClaimComponent();  // no table files exist at all
  TClaimTableLookup lookup(table);
  TClaimFixer fixer(lookup);
  TStringList lines;
  fixer.Run(lines);
  EXPECT_FALSE(table.Active());
  EXPECT_FALSE(fixer.Mismatch());
}

TEST_F(ClaimTableFix, MissingTableRaisesAndChangesNoLine) {
  TKORVELTable& table = ClaimComponent();
  TClaimTableLookup lookup(table);
  TClaimFixer fixer(lookup);
  const std::vector<std::string> input = {IsaLine(), "CLP*1234*1~", "REF*EA*Q~"};
  TStringList lines = Lines(input);
  EXPECT_THROW(fixer.Run(lines), EKORVELEngineError);
  EXPECT_EQ(Texts(lines), input);
  EXPECT_FALSE(fixer.Mismatch());
  EXPECT_FALSE(table.Active());
}

}  // namespace
}  // namespace korvel
