// What a provider asks of a table component and of any data set of the
// engine: the table's name, key fields, index definitions, default order
// and parameter ranges; the update exception, SQL support, the reset and
// the update event.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "components/tests/table_fixture.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using testing::TableFixture;
using testing::TTestTable;

class TableProvider : public TableFixture {
 protected:
  TableProvider() {
    CreateClaim();
    TTestTable& writer = NewTable();
    writer.Open();
    for (int n = 1; n <= 9; ++n) AddClaim(writer, n, "P" + std::to_string(n % 3), n * 10);
    writer.Close();
  }
  static std::string Names(const TIndexDefs* defs) {
    if (defs == nullptr) return "none";
    std::string names;
    for (int i = 0; i < defs->Count(); ++i) names += (*defs)[i]->Name() + ";";
    return names;
  }
};

TEST_F(TableProvider, TheTableNameAndTheCommandThatSetsIt) {
  TTestTable& table = NewTable();
  EXPECT_EQ(table.PSGetTableName(), "Claim");
  table.PSSetCommandText("");
  EXPECT_EQ(table.PSGetTableName(), "Claim");
  table.PSSetCommandText("Other");
  EXPECT_EQ(table.TableName(), "Other");
  EXPECT_EQ(table.PSGetTableName(), "Other");
  // Through the framework's face too.
  TDataSet& dataSet = table;
  dataSet.PSSetCommandText("Claim");
  EXPECT_EQ(dataSet.PSGetTableName(), "Claim");
}

TEST_F(TableProvider, KeyFieldsComeFromTheFirstUniqueIndexOverFieldsOfTheDataSet) {
  TTestTable& table = NewTable();
  table.Open();
  EXPECT_EQ(table.PSGetKeyFields(), "Number");
  table.Close();
  // A table that does not exist has none.
  TTestTable& missing = NewTable("Nowhere");
  EXPECT_EQ(missing.PSGetKeyFields(), "");
  // A table whose only unique index is the default primary on RecordID,
  // which is no field of the open data set: none.
  TTestTable& plain = NewTable("Plain");
  plain.FieldDefs().Add(0, "Name", ftString, 10, false);
  plain.IndexDefs().Add("ByName", "Name", 0);
  plain.CreateTable();
  plain.Open();
  EXPECT_EQ(plain.PSGetKeyFields(), "");
}

TEST_F(TableProvider, IndexDefinitionsAreSelectedByIndexTypes) {
  TTestTable& table = NewTable();
  const std::unique_ptr<TIndexDefs> all = table.PSGetIndexDefs(0);
  ASSERT_NE(all, nullptr);
  const std::string names = Names(all.get());
  EXPECT_NE(names.find("ByNumber;"), std::string::npos) << names;
  EXPECT_NE(names.find("ByPatient;"), std::string::npos) << names;
  const std::unique_ptr<TIndexDefs> unique = table.PSGetIndexDefs(ixUnique);
  EXPECT_NE(Names(unique.get()).find("ByNumber;"), std::string::npos);
  EXPECT_EQ(Names(unique.get()).find("ByPatient;"), std::string::npos);
  for (int i = 0; i < unique->Count(); ++i) EXPECT_NE((*unique)[i]->Options() & ixUnique, 0);
  // The copies carry the fields; the table's own collection is untouched.
  for (int i = 0; i < all->Count(); ++i) {
    if ((*all)[i]->Name() == "ByPatient") {
      EXPECT_EQ((*all)[i]->Fields(), "Patient ID;Number");
    }
  }
  EXPECT_EQ(all->Count(), table.IndexDefs().Count());
  EXPECT_EQ(Names(table.PSGetIndexDefs(ixDescending).get()), "");
}

TEST_F(TableProvider, TheDefaultOrderIsTheCurrentIndexElseAPrimaryOrUniqueOne) {
  struct TCase {
    const char* indexName;
    const char* indexFields;
    bool open;
    const char* expected;  // the chosen index's name and fields, or "none"
  };
  const std::vector<TCase> cases = {
      {"ByPatient", "", true, "ByPatient Patient ID;Number"},
      {"", "Patient ID", true, "ByPatient Patient ID;Number"},
      {"", "", true, "ByNumber Number"},
      {"ByNumber", "", true, "ByNumber Number"},
      // Closed: no field exists, so no index can be the order.
      {"ByPatient", "", false, "none"},
  };
  for (const TCase& c : cases) {
    TTestTable& table = NewTable();
    if (*c.indexName != '\0') table.SetIndexName(c.indexName);
    if (*c.indexFields != '\0') table.SetIndexFieldNames(c.indexFields);
    if (c.open) table.Open();
    const std::unique_ptr<TIndexDef> order = table.PSGetDefaultOrder();
    const std::string got = order == nullptr ? "none" : order->Name() + " " + order->Fields();
    EXPECT_EQ(got, c.expected) << c.indexName << "/" << c.indexFields << " open " << c.open;
  }
}

TEST_F(TableProvider, ParametersRangeTheTableByNameOrByKeyPosition) {
  TTestTable& table = NewTable();
  table.SetIndexName("ByNumber");
  TParams byName;
  byName.CreateParam(ftInteger, "Number", TParamType::ptInput)->SetAsInteger(4);
  table.PSSetParams(byName);
  EXPECT_TRUE(table.Active());
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{4}));
  // An unnamed parameter goes to the key field at its position.
  table.Close();
  table.SetIndexName("ByPatient");
  TParams byPosition;
  byPosition.CreateParam(ftString, "", TParamType::ptInput)->SetAsString("P2");
  byPosition.CreateParam(ftInteger, "", TParamType::ptInput)->SetAsInteger(5);
  table.PSSetParams(byPosition);
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{5}));
  // No parameters: the range goes.
  table.PSSetParams(TParams());
  EXPECT_EQ(Numbers(table).size(), 9u);
  // A name that is no field fails as a field lookup does.
  TParams wrong;
  wrong.CreateParam(ftInteger, "Nothing", TParamType::ptInput)->SetAsInteger(1);
  EXPECT_ANY_THROW(table.PSSetParams(wrong));
}

TEST_F(TableProvider, UpdateExceptionsSqlSupportResetAndTheUpdateEvent) {
  TTestTable& table = NewTable();
  TDataSet& dataSet = table;
  EXPECT_TRUE(dataSet.PSIsSQLSupported());

  // An engine error becomes an update error carrying its code, the
  // previous error's code and the engine error itself.
  const std::exception_ptr engineError = std::make_exception_ptr(EKORVELEngineError(9729));
  const EUpdateError previous("before", "", 8708, 0, nullptr);
  for (const EUpdateError* prior : {static_cast<const EUpdateError*>(nullptr), &previous}) {
    const std::exception_ptr got = dataSet.PSGetUpdateException(engineError, prior);
    try {
      std::rethrow_exception(got);
    } catch (const EUpdateError& error) {
      EXPECT_EQ(error.ErrorCode(), 9729);
      EXPECT_EQ(error.PreviousError(), prior == nullptr ? 0 : 8708);
      EXPECT_EQ(error.OriginalException(), engineError);
      EXPECT_NE(std::string(error.what()), "");
    } catch (...) {
      ADD_FAILURE() << "not an update error";
    }
  }
  // Anything else is the framework's answer: the error itself.
  const std::exception_ptr other = std::make_exception_ptr(std::runtime_error("x"));
  EXPECT_EQ(dataSet.PSGetUpdateException(other, nullptr), other);

  // The reset reads the cursor again: another writer's record is seen.
  dataSet.PSReset();  // closed: nothing to read
  table.Open();
  TTestTable& writer = NewTable();
  writer.Open();
  AddClaim(writer, 50, "P9", 1);
  dataSet.PSReset();
  EXPECT_EQ(table.Cursor()->GetRecordCount(), 10);

  // OnUpdateRecord decides whether the update was applied.
  EXPECT_FALSE(dataSet.PSUpdateRecord(TUpdateKind::ukModify, table));
  for (const auto& [action, applied] : {std::pair{TUpdateAction::uaApplied, true},
                                        std::pair{TUpdateAction::uaSkip, false},
                                        std::pair{TUpdateAction::uaFail, false}}) {
    TUpdateKind seenKind = TUpdateKind::ukInsert;
    table.OnUpdateRecord = [&, action = action](TDataSet& delta, TUpdateKind kind,
                                                TUpdateAction& answer) {
      EXPECT_EQ(&delta, &writer);
      EXPECT_EQ(answer, TUpdateAction::uaFail);
      seenKind = kind;
      answer = action;
    };
    EXPECT_EQ(dataSet.PSUpdateRecord(TUpdateKind::ukDelete, writer), applied);
    EXPECT_EQ(seenKind, TUpdateKind::ukDelete);
  }
}

}  // namespace
}  // namespace korvel
