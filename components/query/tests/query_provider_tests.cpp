// SQL from the database component, the shared end of a transaction, and
// the provider operations of the database-bound data sets.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "components/query/provider_support.h"
#include "components/query/tests/query_fixture.h"
#include "components/tables/korvel_table.h"
#include "framework/db_errors.h"

namespace korvel::testing {
namespace {

// An update object that supplies SQL per update kind.
class TTestUpdateSql : public TKORVELDataSetUpdateObject, public ISqlUpdateObject {
 public:
  TTestUpdateSql() : TKORVELDataSetUpdateObject(nullptr) {}
  TKORVELDataSet* GetDataSet() const override { return dataSet_; }
  void SetDataSet(TKORVELDataSet* dataSet) override { dataSet_ = dataSet; }
  // Does nothing, because the changes checked below come from the statements that UpdateSQL hands
  // to PSUpdateRecord.
  void Apply(TUpdateKind) override {}
  // An empty string means there is no statement for this kind, and PSUpdateRecord then returns
  // false.
  std::string UpdateSQL(TUpdateKind kind) const override {
    auto found = sql_.find(kind);
    return found != sql_.end() ? found->second : std::string();
  }
  std::map<TUpdateKind, std::string> sql_;

 private:
  TKORVELDataSet* dataSet_ = nullptr;
};

// A table whose record stands for a change: the current values are the new
// ones, the old ones are given per field.
class TDeltaTable : public TKORVELTable, public IProviderDelta {
 public:
  TDeltaTable() : TKORVELTable(nullptr) {}
  // A field without an entry counts as unchanged, so its old value is the current one. The map is
  // keyed by the exact spelling of the field name.
  TVariant OldValue(const TField& field) const override {
    auto found = old_.find(field.FieldName());
    return found != old_.end() ? found->second : field.Value();
  }
  // An empty variant marks the field as not changed, and the update then falls back to the old
  // value for the plain parameter.
  TVariant NewValue(const TField& field) const override {
    return unchanged_.count(field.FieldName()) != 0 ? TVariant() : field.Value();
  }
  std::map<std::string, TVariant> old_;
  std::set<std::string> unchanged_;
};

// Each test starts with table N holding (1, 'one') and (2, 'two'). The base constructor has opened
// the database by the time the script runs.
class QueryProviderTest : public QueryFixture {
 protected:
  QueryProviderTest() {
    (void)Exec("CREATE TABLE N (Id INTEGER, Name VARCHAR(20), PRIMARY KEY (Id));"
               "INSERT INTO N VALUES (1, 'one'); INSERT INTO N VALUES (2, 'two')");
  }
  // Reads the table through a query of its own and pops it again, so queries held by the test are
  // left alone.
  std::vector<TRowText> All() {
    TKORVELQuery& query = NewQuery("SELECT Id, Name FROM N ORDER BY Id");
    query.Open();
    std::vector<TRowText> rows = Rows(query);
    queries_.pop_back();
    return rows;
  }
  // The table is returned closed, because the provider calls work without opening it.
  std::unique_ptr<TKORVELTable> Table() {
    auto table = std::make_unique<TKORVELTable>(nullptr);
    table->SetDatabaseName("QDB");
    table->SetTableName("N");
    return table;
  }
};

// A nullptr stands for a null field. It has to be tested first, since a std::string must not be
// built from a null pointer.
TRowText R(std::initializer_list<const char*> values) {
  TRowText row;
  for (const char* v : values) row.push_back(v == nullptr ? std::nullopt : std::optional<std::string>(v));
  return row;
}

TEST_F(QueryProviderTest, DatabaseExecutesSql) {
  EXPECT_EQ(database_->Execute("UPDATE N SET Name = 'x'"), 2);
  TKORVELParams params;
  // Names match in any case, so "id" serves :ID and "name" serves :Name. A parameter that the
  // statement does not mention is ignored.
  params.CreateParam(ftInteger, "id", TParamType::ptInput)->SetAsInteger(3);
  params.CreateParam(ftString, "name", TParamType::ptInput)->SetAsString("three");
  params.CreateParam(ftString, "unused", TParamType::ptInput)->SetAsString("-");
  EXPECT_EQ(database_->Execute("INSERT INTO N VALUES (:ID, :Name)", &params), 1);
  // A given query keeps the result.
  TKORVELQuery& query = NewQuery();
  // The name given here must be replaced, as Execute ties the query to its own database.
  query.SetDatabaseName("elsewhere");
  // For a SELECT the result is the number of rows, here those with Id 2 and 3, and the query stays
  // open for reading.
  EXPECT_EQ(database_->Execute("SELECT Id, Name FROM N WHERE Id > 1 ORDER BY Id", nullptr, &query), 2);
  EXPECT_EQ(query.DatabaseName(), "QDB");
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(Rows(query), (std::vector<TRowText>{R({"2", "x"}), R({"3", "three"})}));
  // A closed database is opened first.
  query.Close();
  database_->Close();
  EXPECT_EQ(database_->Execute("DELETE FROM N WHERE Id = 3"), 1);
  EXPECT_TRUE(database_->Connected());
  EXPECT_EQ(All().size(), 2u);
}

TEST_F(QueryProviderTest, KeepTablesOpenReachesTheDirectory) {
  for (bool keep : {true, false}) {
    database_->Close();
    // Set while the database is closed, so that the following Open passes it to the new directory
    // handle.
    database_->SetKeepTablesOpen(keep);
    database_->Open();
    EXPECT_EQ(database_->Handle()->KeepTablesOpen(), keep ? 1 : 0);
    EXPECT_EQ(database_->Execute("UPDATE N SET Name = 'k'"), 2);
  }
}

TEST_F(QueryProviderTest, OneStepEndsEveryTransaction) {
  EXPECT_EQ(MessageOf([&] { database_->EndTransaction(true, false); }),
            "Database 'QDB' has no active transaction");
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    database_->StartTransaction();
    (void)database_->Execute("INSERT INTO N VALUES (9, 'nine')");
    database_->EndTransaction(commit, true);
    EXPECT_FALSE(database_->InTransaction());
    // A commit keeps row 9 and gives three rows, a rollback leaves the two from the start. The
    // delete after it restores those two rows for the next round.
    EXPECT_EQ(All().size(), commit ? 3u : 2u);
    (void)database_->Execute("DELETE FROM N WHERE Id = 9");
  }
  database_->Close();
  // A closed database has no transaction either, but the closed state is reported first.
  EXPECT_EQ(MessageOf([&] { database_->EndTransaction(false, false); }),
            "Cannot perform this operation on a closed database");
}

TEST_F(QueryProviderTest, ProviderTransactionsAndStatements) {
  auto table = Table();
  EXPECT_FALSE(table->PSIsSQLBased());
  EXPECT_EQ(table->PSGetQuoteChar(), "\"");
  EXPECT_FALSE(table->PSInTransaction());
  table->PSStartTransaction();
  // The transaction holds the database under the druProvider reason until PSEndTransaction. A
  // statement run in between must not release it.
  EXPECT_TRUE(table->Use().Holds(TDatabaseUseReason::druProvider));
  EXPECT_TRUE(table->PSInTransaction());
  TParams params;
  params.CreateParam(ftInteger, "Id", TParamType::ptInput)->SetAsInteger(5);
  EXPECT_EQ(table->PSExecuteStatement("INSERT INTO N (Id) VALUES (:id)", &params), 1);
  // The reason held by the transaction stays.
  EXPECT_TRUE(table->Use().Holds(TDatabaseUseReason::druProvider));
  // The caller receives ownership of the open result query and drops it before the transaction
  // ends.
  std::unique_ptr<TKORVELQuery> result;
  EXPECT_EQ(table->PSExecuteStatement("SELECT Id FROM N WHERE Id = 5", nullptr, &result), 1);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Rows(*result), (std::vector<TRowText>{R({"5"})}));
  result.reset();
  // The rollback removes row 5, leaving two rows, and gives up the reason as well.
  table->PSEndTransaction(false);
  EXPECT_FALSE(table->Use().Held());
  EXPECT_FALSE(database_->InTransaction());
  EXPECT_EQ(All().size(), 2u);
  // Outside a transaction the statement takes the reason for itself only.
  EXPECT_EQ(table->PSExecuteStatement("DELETE FROM N WHERE Id = 2", nullptr), 1);
  EXPECT_FALSE(table->Use().Held());
  // The session is looked up by name when the call is made, so a wrong name raises the error
  // there.
  table->SetSessionName("NoSuchSession");
  EXPECT_EQ(MessageOf([&] { (void)table->PSInTransaction(); }), "Session name 'NoSuchSession' is not valid");
}

TEST_F(QueryProviderTest, UpdatesThroughSqlWithOldValues) {
  TTestUpdateSql updateSql;
  // A parameter with the prefix "old_", in any case, takes the old value of the field, and one
  // without it takes the new value. Here :Id is the new key and :old_ID finds the row.
  updateSql.sql_[TUpdateKind::ukModify] = "UPDATE N SET Id = :Id, Name = :Name WHERE Id = :old_ID";
  updateSql.sql_[TUpdateKind::ukDelete] = "DELETE FROM N WHERE Id = :OLD_Id AND Name = :Old_Name";
  TDeltaTable delta;
  delta.SetDatabaseName("QDB");
  delta.SetTableName("N");
  delta.Open();
  // Puts the delta on (2, 'two'), whose values serve as the new ones.
  ASSERT_TRUE(delta.Locate("Id", TVariant(2), 0));

  auto table = Table();
  // Without an update object nothing is applied.
  EXPECT_FALSE(table->PSUpdateRecord(TUpdateKind::ukModify, delta));
  table->SetUpdateObject(&updateSql);
  // The update object has no statement for inserts, so this also returns false.
  EXPECT_FALSE(table->PSUpdateRecord(TUpdateKind::ukInsert, delta));

  // The delta's record (Id 2) was row 1 with the name "uno"; its name is
  // unchanged, so the old name is the value set.
  delta.old_["Id"] = TVariant(1);
  delta.unchanged_.insert("Name");
  delta.old_["Name"] = TVariant("uno");
  // Id 2 exists already: move it away first through plain SQL.
  (void)database_->Execute("UPDATE N SET Id = 7 WHERE Id = 2");
  // Runs with new Id 2, name 'uno' and old Id 1, so row 1 becomes (2, 'uno'). The delta is not
  // read again, and its current Id is still 2 although that row has moved to 7.
  EXPECT_TRUE(table->PSUpdateRecord(TUpdateKind::ukModify, delta));
  EXPECT_EQ(All(), (std::vector<TRowText>{R({"2", "uno"}), R({"7", "two"})}));

  // Nothing matches the old values any more.
  EXPECT_EQ(MessageOf([&] { (void)table->PSUpdateRecord(TUpdateKind::ukModify, delta); }),
            "Record not found or changed by another user");
  // The old name is still "uno", so the delete looks for Id 2 with 'uno' and finds the row just
  // changed. An empty message means that no error was raised.
  delta.old_["Id"] = TVariant(2);
  EXPECT_EQ(MessageOf([&] { (void)table->PSUpdateRecord(TUpdateKind::ukDelete, delta); }), "");
  EXPECT_EQ(All(), (std::vector<TRowText>{R({"7", "two"})}));
  // Neither the successful updates nor the failed one may leave the database held.
  EXPECT_FALSE(table->Use().Held());
  table->SetUpdateObject(nullptr);
  delta.Close();
}

}  // namespace
}  // namespace korvel::testing
