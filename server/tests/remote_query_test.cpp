// The query component on a database behind a server: statements with
// parameters, live and canned results, scripts, errors. Each script runs on
// a local database first and through the server after; every observation
// (rows, rows affected, state, message) must be the same.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/query/korvel_query.h"
#include "framework/fields.h"
#include "server/tests/remote_components_fixture.h"

namespace korvel {
namespace {

using testing::RemoteComponentsFixture;

class RemoteQueryThreads : public RemoteComponentsFixture {
 protected:
  // What one database shows for the script.
  using TScript = std::function<void(RemoteQueryThreads&)>;

  std::vector<std::string> Run(const std::string& database, const TScript& script) {
    database_ = database;
    seen_.clear();
    script(*this);
    queries_.clear();
    return seen_;
  }

  void ExpectSame(const TScript& script) {
    const std::vector<std::string> local = Run("near", script);
    const std::vector<std::string> remote = Run("far", script);
    EXPECT_FALSE(local.empty());
    ASSERT_EQ(remote.size(), local.size());
    for (std::size_t i = 0; i < local.size(); ++i) EXPECT_EQ(remote[i], local[i]) << "observation " << i;
  }

 public:
  TKORVELQuery& Query(const std::string& sql) {
    queries_.push_back(std::make_unique<TKORVELQuery>(nullptr));
    TKORVELQuery& query = *queries_.back();
    query.SetName("Q");
    query.SetDatabaseName(database_);
    query.SetSessionName(database_ == "far" ? "far" : "Default");
    query.SetSQLText(sql);
    return query;
  }

  void See(const std::string& what) { seen_.push_back(what); }

  // Runs the action and notes its message ("" when none).
  void Try(const std::string& label, const std::function<void()>& action) {
    std::string message;
    try {
      action();
    } catch (const std::exception& error) {
      message = error.what();
    }
    // A server names a table without the path of its folder (which the
    // client has no use for): the local path is cut the same way.
    const std::string folder = dir_.file("local") + "/";
    for (std::size_t at = message.find(folder); at != std::string::npos; at = message.find(folder)) {
      message.erase(at, folder.size());
      const std::size_t dat = message.find(".dat'", at);
      if (dat != std::string::npos) message.erase(dat, 4);
    }
    See(label + " -> " + message);
  }

  // Every row of an open query from the first, with the field names.
  void SeeRows(const std::string& label, TKORVELQuery& query) {
    if (!query.Active()) {
      See(label + " closed");
      return;
    }
    std::string text = label + " [";
    for (int i = 0; i < query.Fields().Count(); ++i) text += query.Fields()[i]->FieldName() + ",";
    text += "]";
    query.CheckInvariants();
    query.First();
    while (!query.Eof()) {
      text += " (";
      for (int i = 0; i < query.Fields().Count(); ++i) {
        const TField& field = *query.Fields()[i];
        const std::string value = field.IsNull() ? std::string("null") : field.AsString();
        // Long values by their size and a sum of their bytes.
        std::uint32_t sum = 0;
        for (char c : value) sum = sum * 31 + static_cast<std::uint8_t>(c);
        text += value.size() > 40 ? std::to_string(value.size()) + "#" + std::to_string(sum) : value;
        text += ";";
      }
      text += ")";
      query.Next();
    }
    text += " count " + std::to_string(query.RecordCount());
    See(text);
  }

  void Exec(const std::string& sql) {
    TKORVELQuery& query = Query(sql);
    Try(sql, [&] { query.ExecSQL(); });
    See("rows " + std::to_string(query.RowsAffected()));
  }

 protected:
  std::string database_;
  std::vector<std::string> seen_;
  std::vector<std::unique_ptr<TKORVELQuery>> queries_;
};

TEST_F(RemoteQueryThreads, ParametersResultsAndScriptsAsOnALocalDatabase) {
  ExpectSame([](RemoteQueryThreads& t) {
    t.Exec("CREATE TABLE N (Id INTEGER, Name VARCHAR(20), Amount FLOAT, Notes MEMO, PRIMARY KEY (Id))");
    // A script: rows affected summed over its statements.
    t.Exec("INSERT INTO N (Id, Name, Amount) VALUES (1, 'one', 1.5);;\n"
           "INSERT INTO N (Id, Name) VALUES (2, 'two'); -- a comment\n"
           "INSERT INTO N (Id, Name, Amount) VALUES (3, 'three', -2.25)");
    // Parameters of several types, a null and a long string (a memo).
    TKORVELQuery& insert = t.Query("INSERT INTO N (Id, Name, Amount, Notes) VALUES (:Id, :Name, :Amount, :Notes)");
    for (int i = 4; i <= 9; ++i) {
      insert.Params().ParamByName("id")->SetAsInteger(i);
      if (i == 6) {
        insert.Params().ParamByName("Name")->Clear();
      } else {
        insert.Params().ParamByName("Name")->SetAsString("n" + std::to_string(i));
      }
      insert.Params().ParamByName("Amount")->SetAsFloat(i * 0.5);
      insert.Params().ParamByName("Notes")->SetAsString(std::string(static_cast<std::size_t>(500 + i * 3), 'm'));
      t.Try("insert " + std::to_string(i), [&] { insert.ExecSQL(); });
      t.See("rows " + std::to_string(insert.RowsAffected()));
    }
    // A repeated key fails the same way.
    insert.Params().ParamByName("id")->SetAsInteger(4);
    t.Try("repeated", [&] { insert.ExecSQL(); });

    // A canned result with a parameter, opened twice with other values.
    TKORVELQuery& canned = t.Query("SELECT Id, Name, Amount FROM N WHERE Id >= :low ORDER BY Id DESC");
    canned.Params().ParamByName("low")->SetAsInteger(5);
    t.Try("open canned", [&] { canned.Open(); });
    t.SeeRows("canned", canned);
    t.See(std::string("can modify ") + (canned.CanModify() ? "yes" : "no"));
    // A canned result is a table of its own: changing it leaves N alone.
    t.Try("edit canned", [&] {
      canned.First();
      canned.Edit();
      canned.FieldByName("Name")->SetAsString("result only");
      canned.Post();
      canned.Append();
      canned.FieldByName("Id")->SetAsInteger(99);
      canned.Post();
    });
    t.SeeRows("canned edited", canned);
    canned.Close();
    canned.Params().ParamByName("low")->SetAsInteger(8);
    t.Try("open canned again", [&] { canned.Open(); });
    t.SeeRows("canned again", canned);
    canned.Close();

    // Aggregates and a memo column.
    TKORVELQuery& sums = t.Query("SELECT COUNT(*) AS C, SUM(Amount) AS S, MAX(Name) AS M FROM N");
    t.Try("open sums", [&] { sums.Open(); });
    t.SeeRows("sums", sums);
    TKORVELQuery& memo = t.Query("SELECT * FROM N WHERE Id = 7");
    t.Try("open memo", [&] { memo.Open(); });
    t.SeeRows("memo", memo);
    memo.Close();

    // A live result: an edit through the data set reaches the table.
    TKORVELQuery& live = t.Query("SELECT * FROM N");
    live.SetRequestLive(true);
    t.Try("open live", [&] { live.Open(); });
    t.See(std::string("live can modify ") + (live.CanModify() ? "yes" : "no"));
    t.SeeRows("live", live);
    t.Try("edit live", [&] {
      live.First();
      live.Next();
      live.Edit();
      live.FieldByName("Name")->SetAsString("changed");
      live.Post();
    });
    t.Try("append live", [&] {
      live.Append();
      live.FieldByName("Id")->SetAsInteger(20);
      live.FieldByName("Name")->SetAsString("twenty");
      live.Post();
    });
    t.SeeRows("live after", live);
    live.Close();

    // A script of changes with parameters.
    TKORVELQuery& script = t.Query("UPDATE N SET Amount = :a WHERE Id < :b; DELETE FROM N WHERE Name IS NULL");
    script.Params().ParamByName("a")->SetAsFloat(10);
    script.Params().ParamByName("b")->SetAsInteger(4);
    t.Try("script", [&] { script.ExecSQL(); });
    t.See("rows " + std::to_string(script.RowsAffected()));
    // A failing statement and a statement on a missing table.
    t.Exec("UPDATE N SET Id = 1 WHERE Id = 2");
    t.Exec("SELECT * FROM Missing");
    TKORVELQuery& after = t.Query("SELECT Id, Name, Amount FROM N ORDER BY Id");
    t.Try("open after", [&] { after.Open(); });
    t.SeeRows("after", after);
  });
}

}  // namespace
}  // namespace korvel
