// The query component over a real database: scripts, parameters, error
// actions, results as data sets.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "components/query/tests/query_fixture.h"
#include "foundation/date_time.h"
#include "framework/db_errors.h"
#include "storage/engine/engine_error.h"

namespace korvel::testing {
namespace {

// Adds the small table N and a one-call SELECT to the fixture. Results are compared as rows of
// optional texts, where an empty optional stands for NULL.
class QueryComponentTest : public QueryFixture {
 protected:
  void MakeNumbers() {
    (void)Exec("CREATE TABLE N (Id INTEGER, Name VARCHAR(20), PRIMARY KEY (Id))");
  }
  // The ORDER BY lets a test compare the whole list without depending on the order in which the
  // engine finds the rows.
  std::vector<TRowText> NumbersInN() { return Select("SELECT Id FROM N ORDER BY Id"); }
  // Copies the rows out while the query is still open. The query made here leaves queries_ again
  // at the end, so the last one there is the caller's own once more, and the local reference must
  // not be used after that.
  std::vector<TRowText> Select(const std::string& sql) {
    TKORVELQuery& query = NewQuery(sql);
    query.Open();
    std::vector<TRowText> rows = Rows(query);
    query.Close();
    queries_.pop_back();
    return rows;
  }
};

// Builds an expected row from literals: a nullptr becomes an empty optional, so R({"2", nullptr})
// is a row whose second column is NULL, which differs from an empty text.
TRowText R(std::initializer_list<const char*> values) {
  TRowText row;
  for (const char* v : values) row.push_back(v == nullptr ? std::nullopt : std::optional<std::string>(v));
  return row;
}

// Takes one query through repeated runs with new values, then another through Open, ExecSQL and a
// change of text.
TEST_F(QueryComponentTest, ParametersSelectAndRowsAffected) {
  MakeNumbers();
  TKORVELQuery& insert = NewQuery("INSERT INTO N (Id, Name) VALUES (:Id, :Name)");
  ASSERT_EQ(insert.Params().Count(), 2);
  for (int i = 1; i <= 5; ++i) {
    // The text says ":Id" and ":Name"; finding them as "id" and "NAME" shows that the lookup
    // ignores case.
    insert.Params().ParamByName("id")->SetAsInteger(i);
    insert.Params().ParamByName("NAME")->SetAsString("n" + std::to_string(i));
    insert.ExecSQL();
    EXPECT_EQ(insert.RowsAffected(), 1);
    EXPECT_FALSE(insert.Active());
    // Without a result set to keep open, the query has let go of its database by the time ExecSQL
    // returns.
    EXPECT_TRUE(insert.Database() == nullptr);
  }
  TKORVELQuery& select = NewQuery("SELECT Id, Name FROM N WHERE Id >= :low ORDER BY Id");
  select.Params().ParamByName("low")->SetAsInteger(4);
  select.Open();
  EXPECT_EQ(Rows(select), (std::vector<TRowText>{R({"4", "n4"}), R({"5", "n5"})}));
  select.Close();
  select.Params()[0]->SetAsInteger(2);
  // Unlike the INSERT above, a SELECT run by ExecSQL leaves its result open. With low set to 2 it
  // holds the ids 2 to 5, hence four rows.
  select.ExecSQL();
  EXPECT_TRUE(select.Active());
  EXPECT_EQ(Rows(select).size(), 4u);
  // A changed text closes the query and keeps the values of names that stay.
  select.SetSQLText("SELECT Id FROM N WHERE Id < :low OR Id = :other");
  EXPECT_FALSE(select.Active());
  EXPECT_FALSE(select.Prepared());
  // The 2 set before the text changed is still there, so only the new name needs a value: Id < 2
  // gives row 1 and Id = 5 gives row 5.
  EXPECT_EQ(select.Params().ParamByName("low")->AsInteger(), 2);
  select.Params().ParamByName("other")->SetAsInteger(5);
  select.Open();
  EXPECT_EQ(Rows(select), (std::vector<TRowText>{R({"1"}), R({"5"})}));
  // The UPDATE changes the four rows 2 to 5 and the DELETE removes row 1, and the script reports
  // the sum, 5.
  EXPECT_EQ(Exec("UPDATE N SET Name = 'x' WHERE Id > 1; DELETE FROM N WHERE Id = 1"), 5);
}

// Named parameters in a long IN list (packed by the statement into one
// list of parameter slots): each opening takes the values the names hold
// then, by name and by place, and a name of the condition after the list
// keeps its own.
TEST_F(QueryComponentTest, NamedParametersOfALongInListFollowEachOpening) {
  MakeNumbers();
  for (int i = 1; i <= 60; ++i) {
    (void)Exec("INSERT INTO N (Id, Name) VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i % 3) + "')");
  }
  constexpr int kNames = 40;
  std::string sql = "SELECT Id FROM N WHERE Id IN (";
  // Makes the names k0 to k39, so that k followed by i is also the item at place i; skip comes
  // after them at place 40.
  for (int i = 0; i < kNames; ++i) sql += (i > 0 ? ", :k" : ":k") + std::to_string(i);
  sql += ") AND Name <> :skip ORDER BY Id";
  TKORVELQuery& query = NewQuery(sql);
  ASSERT_EQ(query.Params().Count(), kNames + 1);
  for (int round = 0; round < 3; ++round) {
    std::vector<TRowText> expected;
    // Names in N are "n" and the id modulo 3, so the three rounds leave out each third of the rows
    // in turn.
    const std::string skip = "n" + std::to_string(round);
    for (int i = 0; i < kNames; ++i) {
      // The step through the ids changes with the round: 1, 3, 5 in round 0 and 1, 4, 7 in round
      // 1. Values from 61 to 70 match no row, and in round 0 the item 35 gives 1 again, as item 0
      // does, so a repeated value must not repeat its row.
      const int id = 1 + (i * (round + 2)) % 70;
      // By name on even rounds, by place on odd ones.
      if (round % 2 == 0) {
        query.Params().ParamByName("k" + std::to_string(i))->SetAsInteger(id);
      } else {
        query.Params()[i]->SetAsInteger(id);
      }
    }
    query.Params().ParamByName("skip")->SetAsString(skip);
    // Works out the expected rows with the same formula, going up by id because the query orders
    // by Id.
    for (int id = 1; id <= 60; ++id) {
      bool listed = false;
      for (int i = 0; i < kNames; ++i) listed = listed || 1 + (i * (round + 2)) % 70 == id;
      // The temporary string lives until the end of the full expression, and R copies the
      // characters before that, so the pointer stays valid long enough.
      if (listed && "n" + std::to_string(id % 3) != skip) expected.push_back(R({std::to_string(id).c_str()}));
    }
    // The text is not set again between rounds, so a value left over from the previous opening
    // would show up as wrong rows.
    query.Open();
    EXPECT_EQ(Rows(query), expected) << "round " << round;
    query.Close();
  }
}

// Checks the wording of errors for misuse. The query is named "Q" so that the name in front of
// each message can be checked too.
TEST_F(QueryComponentTest, MessagesOfMisuse) {
  MakeNumbers();
  TKORVELQuery& query = NewQuery();
  query.SetName("Q");
  EXPECT_EQ(MessageOf([&] { query.ExecSQL(); }), "Q: No SQL statement available");
  // Comments and bare semicolons make no statement: ParseSQL passes over both empty pieces and
  // returns an empty text, which ends in the same error as no text at all.
  query.SetSQLText("-- nothing but a comment\n;;");
  EXPECT_EQ(MessageOf([&] { query.Open(); }), "Q: No SQL statement available");
  EXPECT_FALSE(query.Active());
  EXPECT_TRUE(query.Database() == nullptr);
  query.SetSQLText("SELECT * FROM N WHERE Id = :a");
  EXPECT_EQ(MessageOf([&] { (void)query.Params().ParamByName("b"); }), "Q: Parameter 'b' not found");
  // A parameter nobody gave a type.
  EXPECT_EQ(MessageOf([&] { query.Open(); }), "Q: Field 'a' is of an unknown type");
  // The query had to reach its database before the parameter could fail; the failed opening must
  // let go of it again.
  EXPECT_TRUE(query.Database() == nullptr);

  TKORVELQuery& other = NewQuery("SELECT * FROM N");
  TDataSource mine(nullptr);
  mine.SetDataSet(&query);
  TDataSource theirs(nullptr);
  theirs.SetDataSet(&other);
  // The data source shows the query itself, the shortest possible circle.
  EXPECT_EQ(MessageOf([&] { query.SetDataSource(&mine); }), "Q: Circular data links are not allowed");
  other.SetDataSource(&mine);
  // A circle through two queries: other already follows query by way of mine, so query may not
  // follow other.
  EXPECT_EQ(MessageOf([&] { query.SetDataSource(&theirs); }), "Q: Circular data links are not allowed");
  // With that link cut, the assignment refused above is accepted.
  other.SetDataSource(nullptr);
  query.SetDataSource(&theirs);
  EXPECT_EQ(query.DataSource(), &theirs);
  // The data sources are locals of this test while the queries belong to the fixture, so the link
  // is undone before theirs goes away.
  query.SetDataSource(nullptr);
}

TEST_F(QueryComponentTest, ScriptShowsTheLastSelectAndRewinds) {
  MakeNumbers();
  (void)Exec("INSERT INTO N (Id) VALUES (1);;\n INSERT INTO N (Id) VALUES (2); -- done\n");
  // The doubled semicolon and the comment after the last statement add nothing to run: exactly the
  // two rows are there.
  EXPECT_EQ(NumbersInN(), (std::vector<TRowText>{R({"1"}), R({"2"})}));
  TKORVELQuery& query = NewQuery("SELECT Id FROM N WHERE Id = :a;\nSELECT Id, Name FROM N WHERE Id = :b ;  ");
  // Only the statement at hand has its parameters made, so b does not exist yet and is given its
  // value by the handler below.
  ASSERT_EQ(query.Params().Count(), 1);
  query.Params()[0]->SetAsInteger(1);
  query.OnGetParams = [](TKORVELQuery& q) {
    // FindParam answers null for a name that is missing, where ParamByName raises, so the handler
    // can be called for either statement.
    if (q.Params().FindParam("b") != nullptr) q.Params().ParamByName("b")->SetAsInteger(2);
  };
  int before = 0;
  int after = 0;
  query.BeforeExecute = [&](TKORVELQuery&) { ++before; };
  query.AfterExecute = [&](TKORVELQuery&) { ++after; };
  query.Open();
  // One call for each of the two SELECTs; the blanks after the last semicolon count for nothing.
  EXPECT_EQ(before, 2);
  EXPECT_EQ(after, 2);
  // The row comes from the second SELECT, with b at 2. Name is NULL because the INSERT gave only
  // an Id; the first SELECT's row 1 is not shown.
  EXPECT_EQ(Rows(query), (std::vector<TRowText>{R({"2", nullptr})}));
  query.Close();
  // Back at the first statement, with its parameter.
  EXPECT_EQ(query.StatementText(), "SELECT Id FROM N WHERE Id = ?\r\n");
  ASSERT_NE(query.Params().FindParam("a"), nullptr);
  query.Params()[0]->SetAsInteger(1);
  query.Open();
  EXPECT_EQ(before, 4);
  EXPECT_EQ(Rows(query), (std::vector<TRowText>{R({"2", nullptr})}));
  query.Close();
  // A script whose last statement is no SELECT leaves the query closed.
  query.SetSQLText("SELECT Id FROM N WHERE Id = 2; UPDATE N SET Name = 'z' WHERE Id = 1; DELETE FROM N WHERE Id = 2");
  // The SELECT finds one row, the UPDATE changes one and the DELETE removes one, which makes the 3
  // expected below.
  query.ExecSQL();
  EXPECT_FALSE(query.Active());
  // Summed over the statements (a SELECT counts the rows it found).
  EXPECT_EQ(query.RowsAffected(), 3);
  // Row 2 is gone and row 1 only had its Name changed, so the statements after the SELECT did run.
  EXPECT_EQ(NumbersInN(), (std::vector<TRowText>{R({"1"})}));
}

// A script in a transaction whose middle statement fails, under each
// answer of the error handler.
TEST_F(QueryComponentTest, ErrorActionsOnAFailingMiddleStatement) {
  const std::string script =
      "START TRANSACTION;\n"
      "INSERT INTO N (Id) VALUES (1);\n"
      "INSERT INTO Missing (Id) VALUES (2);\n"
      "INSERT INTO N (Id) VALUES (3);\n"
      "COMMIT";
  // One answer of the handler with what must follow from it. With Handler false no handler is set,
  // and Action then has no effect.
  struct TActionCase {
    const char* Name;
    bool Handler;
    TAbortAction Action;
    std::vector<TRowText> Rows;
    int HandlerCalls;
    bool Raises;
  };
  // Going on reaches the COMMIT, so rows 1 and 3 stay although the statement between them failed.
  // Aborting, or having no handler, raises out of ExecSQL and undoes row 1 together with the
  // transaction.
  const std::vector<TActionCase> cases = {
      {"continue", true, TAbortAction::aaContinue, {R({"1"}), R({"3"})}, 1, false},
      {"retry, then continue", true, TAbortAction::aaRetry, {R({"1"}), R({"3"})}, 4, false},
      {"abort rolls back", true, TAbortAction::aaAbort, {}, 1, true},
      {"no handler rolls back", false, TAbortAction::aaContinue, {}, 0, true},
  };
  bool first = true;
  for (const TActionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // N exists from the second case on and is made anew, so that no rows of an earlier case are
    // counted.
    if (!first) (void)Exec("DROP TABLE N");
    first = false;
    MakeNumbers();
    TKORVELQuery& query = NewQuery(script);
    int calls = 0;
    std::string firstError;
    if (c.Handler) {
      query.OnQueryError = [&](TDataSet&, const std::exception& error, TAbortAction& action) {
        // The count goes up here, before the answer is chosen. In the retry case calls 1 to 3 ask
        // for another try and call 4 sees 4 > 3 and goes on, which gives the four handler calls in
        // the table.
        if (calls++ == 0) firstError = error.what();
        // Retry three times, then go on.
        action = c.Action == TAbortAction::aaRetry && calls > 3 ? TAbortAction::aaContinue : c.Action;
      };
    }
    int afterCount = 0;
    query.AfterExecute = [&](TKORVELQuery&) { ++afterCount; };
    // An empty message means that nothing was raised, which is what the next line compares with
    // Raises.
    std::string raised = MessageOf([&] { query.ExecSQL(); });
    EXPECT_EQ(!raised.empty(), c.Raises) << raised;
    EXPECT_EQ(calls, c.HandlerCalls);
    if (c.Handler) {
      EXPECT_NE(firstError.find("Missing"), std::string::npos) << firstError;
    }
    // Whether by the COMMIT or by the rollback, no transaction may be left open after the run.
    EXPECT_FALSE(database_->InTransaction());
    EXPECT_EQ(NumbersInN(), c.Rows);
    if (!c.Raises) {
      // The two INSERTs into N count one row each; the failing one adds nothing, however often it
      // is tried.
      EXPECT_EQ(query.RowsAffected(), 2);
      // Each attempt at a statement fires the event, a failed one included: five statements make 5
      // when the handler goes on at once, and three retries on top make 8.
      EXPECT_EQ(afterCount, 5 + c.HandlerCalls - 1);
    }
    // The next run starts from the first statement again.
    EXPECT_EQ(query.StatementText(), "START TRANSACTION\r\n");
    // The handlers refer to locals of this loop body, so the query goes before they do.
    queries_.pop_back();
  }
}

// Compares the component with RawRows for the same text. The data has gaps on purpose for the
// outer joins: customers 3 and 4 have no orders, order 4 names a customer 9 who does not exist,
// and region 30 has no label.
TEST_F(QueryComponentTest, SameRowsAsTheStatementHandle) {
  (void)Exec(
      "CREATE TABLE C (Id INTEGER, Name VARCHAR(10), Region INTEGER, PRIMARY KEY (Id));"
      "CREATE TABLE O (Id INTEGER, Cust INTEGER, Amount FLOAT, Note VARCHAR(10), PRIMARY KEY (Id));"
      "CREATE TABLE R (Id INTEGER, Code INTEGER, Label VARCHAR(10), PRIMARY KEY (Id));"
      "INSERT INTO C VALUES (1, 'ann', 10); INSERT INTO C VALUES (2, 'bob', 20);"
      "INSERT INTO C VALUES (3, 'cy', 30); INSERT INTO C VALUES (4, 'di', 10);"
      "INSERT INTO O VALUES (1, 1, 5, 'a'); INSERT INTO O VALUES (2, 1, 7.5, 'b');"
      "INSERT INTO O VALUES (3, 2, 9, 'c'); INSERT INTO O VALUES (4, 9, 1, NULL);"
      "INSERT INTO R VALUES (1, 10, 'north'); INSERT INTO R VALUES (2, 20, 'south')");
  const std::vector<std::string> cases = {
      "SELECT C.Name, O.Amount FROM C JOIN O ON O.Cust = C.Id ORDER BY O.Amount",
      "SELECT C.Name, O.Amount FROM C LEFT OUTER JOIN O ON O.Cust = C.Id",
      "SELECT C.Name, O.Amount FROM O RIGHT JOIN C ON O.Cust = C.Id",
      "SELECT C.Name, R.Label, O.Note FROM C JOIN R ON R.Code = C.Region LEFT JOIN O ON O.Cust = C.Id",
      "SELECT a.Id, b.Id FROM C a JOIN C b ON b.Region = a.Region AND b.Id <> a.Id",
      "SELECT C.Id, O.Id, R.Id FROM C, O, R WHERE O.Cust = C.Id AND R.Code = C.Region AND O.Amount < 9",
      "SELECT C.Name, COUNT(*), SUM(O.Amount) FROM C LEFT JOIN O ON O.Cust = C.Id GROUP BY C.Name",
      "SELECT Region, COUNT(*), MIN(Name), MAX(Id) FROM C GROUP BY Region HAVING COUNT(*) > 1",
      "SELECT COUNT(*), SUM(Amount), AVG(Amount), MIN(Note) FROM O",
      "SELECT DISTINCT Region FROM C",
      "SELECT Cust, SUM(Amount) FROM O WHERE Amount > 1 GROUP BY Cust ORDER BY 2 DESC",
  };
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    const std::vector<TRowText> raw = RawRows(sql);
    // Two empty results would be equal as well and would show nothing.
    ASSERT_FALSE(raw.empty());
    for (bool live : {false, true}) {
      TKORVELQuery& query = NewQuery(sql);
      query.SetRequestLive(live);
      query.Open();
      // The vectors are compared whole, so the order of the rows must agree too, even for a SELECT
      // without ORDER BY.
      EXPECT_EQ(Rows(query), raw);
      query.Close();
      queries_.pop_back();
    }
  }
}

// Values of every parameter type go into a table through INSERT and come
// back through the data set; each also finds its row as a WHERE value.
TEST_F(QueryComponentTest, ParametersOfEveryTypeRoundTrip) {
  (void)Exec(
      "CREATE TABLE V (Id INTEGER, S SMALLINT, W WORD, I INTEGER, L LARGEINT, F FLOAT, M MONEY, "
      "B BOOLEAN, D DATE, T TIME, TS TIMESTAMP, VC VARCHAR(20), CH CHAR(6), BC DECIMAL(20,4), "
      "LM MEMO, BL BLOB, PRIMARY KEY (Id))");
  // Day 738000 at 12:34:56, which is 45296 seconds or 45296000 milliseconds.
  const double when = DateTimeFromParts(738000, 45'296'000);
  // More than kMaxStringParamLength (512) characters, so this string takes the memo path of the
  // conversion.
  const std::string longText(600, 'q');
  struct TTypeCase {
    // Set is called on the parameter of the INSERT and again on that of the WHERE, so it must work
    // on a fresh parameter each time.
    const char* Column;
    std::function<void(TParam&)> Set;
    std::function<void(const TField&)> Check;
  };
  // The values are picked for the edges of the conversion. 60000 does not fit a signed 16-bit
  // integer, and the money and decimal values count ten-thousandths, so 123456 is 12.3456. The
  // date loses its time, while the time comes back on day kDateDelta. The VARCHAR loses its
  // trailing blanks; of the CHAR only the first two characters are compared. The BLOB text is
  // built with an explicit length of 3, because it begins with a zero byte.
  const std::vector<TTypeCase> cases = {
      {"S", [](TParam& p) { p.SetAsSmallInt(-123); }, [](const TField& f) { EXPECT_EQ(f.AsInteger(), -123); }},
      {"W", [](TParam& p) { p.SetAsWord(60000); }, [](const TField& f) { EXPECT_EQ(f.AsInteger(), 60000); }},
      {"I", [](TParam& p) { p.SetAsInteger(-2000000000); },
       [](const TField& f) { EXPECT_EQ(f.AsInteger(), -2000000000); }},
      {"L", [](TParam& p) { p.SetAsLargeInt(1234567890123LL); },
       [](const TField& f) { EXPECT_EQ(f.AsLargeInt(), 1234567890123LL); }},
      {"F", [](TParam& p) { p.SetAsFloat(-2.75); }, [](const TField& f) { EXPECT_EQ(f.AsFloat(), -2.75); }},
      {"M", [](TParam& p) { p.SetAsCurrency(123456); }, [](const TField& f) { EXPECT_EQ(f.AsCurrency(), 123456); }},
      {"B", [](TParam& p) { p.SetAsBoolean(true); }, [](const TField& f) { EXPECT_TRUE(f.AsBoolean()); }},
      {"D", [&](TParam& p) { p.SetAsDate(when); },
       [&](const TField& f) { EXPECT_EQ(f.AsDateTime(), DateTimeFromParts(738000, 0)); }},
      {"T", [&](TParam& p) { p.SetAsTime(when); },
       [&](const TField& f) { EXPECT_EQ(f.AsDateTime(), DateTimeFromParts(kDateDelta, 45'296'000)); }},
      {"TS", [&](TParam& p) { p.SetAsDateTime(when); }, [&](const TField& f) { EXPECT_EQ(f.AsDateTime(), when); }},
      {"VC", [](TParam& p) { p.SetAsString("hello  "); }, [](const TField& f) { EXPECT_EQ(f.AsString(), "hello"); }},
      {"CH", [](TParam& p) { p.SetDataType(ftFixedChar); p.SetValue(TVariant("ab")); },
       [](const TField& f) { EXPECT_EQ(f.AsString().substr(0, 2), "ab"); }},
      {"BC", [](TParam& p) { p.SetAsBCD(-98765432); }, [](const TField& f) { EXPECT_EQ(f.AsCurrency(), -98765432); }},
      {"LM", [&](TParam& p) { p.SetAsString(longText); }, [&](const TField& f) { EXPECT_EQ(f.AsString(), longText); }},
      {"BL", [](TParam& p) { p.SetAsBlob(std::string("\0\1\xff", 3)); },
       [](const TField& f) { EXPECT_EQ(f.AsString(), std::string("\0\1\xff", 3)); }},
  };
  int id = 0;
  for (const TTypeCase& c : cases) {
    SCOPED_TRACE(c.Column);
    // Each case gets a row of its own in which only Id and the column under test are filled.
    ++id;
    TKORVELQuery& insert = NewQuery(std::string("INSERT INTO V (Id, ") + c.Column + ") VALUES (:id, :v)");
    insert.Params().ParamByName("id")->SetAsInteger(id);
    c.Set(*insert.Params().ParamByName("v"));
    // Comparing the message instead of just expecting no exception puts the error's text into the
    // test output.
    ASSERT_EQ(MessageOf([&] { insert.ExecSQL(); }), "");
    // Live: a canned result holds no BLOB columns yet.
    TKORVELQuery& select = NewQuery("SELECT * FROM V WHERE Id = :id");
    select.SetRequestLive(true);
    select.Params()[0]->SetAsInteger(id);
    select.Open();
    ASSERT_FALSE(select.IsEmpty());
    c.Check(*select.FieldByName(c.Column));
    select.Close();
    // The memo and BLOB columns are left out here; for the others the same value must find the row
    // through "=".
    if (std::string(c.Column) != "LM" && std::string(c.Column) != "BL") {
      TKORVELQuery& where = NewQuery(std::string("SELECT Id FROM V WHERE ") + c.Column + " = :v");
      c.Set(*where.Params()[0]);
      where.Open();
      EXPECT_EQ(Rows(where), (std::vector<TRowText>{TRowText{std::to_string(id)}}));
      where.Close();
    }
  }
  // NULL of a typed parameter, and a blank string, store NULL.
  TKORVELQuery& nulls = NewQuery("INSERT INTO V (Id, I, VC) VALUES (100, :i, :s)");
  // The type alone is set and no value. Without it the conversion would stop at ftUnknown and
  // raise before NULL could be sent.
  nulls.Params()[0]->SetDataType(ftInteger);
  // The conversion trims the three blanks away and marks the empty string that remains as NULL.
  nulls.Params()[1]->SetAsString("   ");
  nulls.ExecSQL();
  EXPECT_EQ(Select("SELECT I, VC FROM V WHERE Id = 100"), (std::vector<TRowText>{R({nullptr, nullptr})}));
}

// A statement naming a parameter twice sends the value set through either
// of its items, in both places.
TEST_F(QueryComponentTest, AParameterNamedTwiceSendsOneValue) {
  (void)Exec("CREATE TABLE P (Id INTEGER, A INTEGER, B INTEGER, PRIMARY KEY (Id))");
  TKORVELQuery& insert = NewQuery("INSERT INTO P (Id, A, B) VALUES (:id, :v, :V)");
  // There are three items for two names: each reference makes its own, v at place 1 and V at place
  // 2.
  ASSERT_EQ(insert.Params().Count(), 3);
  // Through the later item of the name, then through the first.
  for (int item : {2, 1}) {
    insert.Params().ParamByName("id")->SetAsInteger(item);
    // Place 2 is given 20 and place 1 is given 10. Whichever item is set, columns A and B must
    // both receive the value.
    insert.Params()[item]->SetAsInteger(10 * item);
    ASSERT_EQ(MessageOf([&] { insert.ExecSQL(); }), "");
  }
  // A null through the later item reaches the first.
  insert.Params().ParamByName("id")->SetAsInteger(3);
  // The item at place 1 still held 10 from the last round; Clear on the other item of the name has
  // to take that away as well.
  insert.Params()[2]->Clear();
  ASSERT_EQ(MessageOf([&] { insert.ExecSQL(); }), "");
  EXPECT_EQ(Select("SELECT Id, A, B FROM P ORDER BY Id"),
            (std::vector<TRowText>{R({"1", "10", "10"}), R({"2", "20", "20"}), R({"3", nullptr, nullptr})}));
}

TEST_F(QueryComponentTest, MaxRowCountReachesThePreparedStatement) {
  MakeNumbers();
  (void)Exec("INSERT INTO N (Id) VALUES (1); INSERT INTO N (Id) VALUES (2); INSERT INTO N (Id) VALUES (3)");
  TKORVELQuery& query = NewQuery("SELECT Id FROM N");
  // N has three rows, so a limit of 2 is seen in the row count.
  query.SetMaxRowCount(2);
  query.Open();
  EXPECT_EQ(Rows(query).size(), 2u);
  ASSERT_TRUE(query.Prepared());
  // Set while the statement is prepared, the new limit must reach that statement at once and not
  // wait for the next opening. With -1 the next opening returns all three rows.
  query.SetMaxRowCount(-1);
  EXPECT_EQ(query.Statement()->MaxRowCount(), -1);
  query.Close();
  // The last reason on the database went: the statement with it.
  EXPECT_FALSE(query.Prepared());
  query.Open();
  EXPECT_EQ(Rows(query).size(), 3u);
}

TEST_F(QueryComponentTest, ClosingTheDatabaseUnderAnOpenQuery) {
  MakeNumbers();
  (void)Exec("INSERT INTO N (Id) VALUES (1)");
  TKORVELQuery& query = NewQuery("SELECT * FROM N");
  query.SetRequestLive(true);
  query.Open();
  ASSERT_TRUE(query.Prepared());
  // Closed from outside, the database must take the open query and its prepared statement down
  // with it.
  database_->Close();
  EXPECT_FALSE(query.Active());
  EXPECT_FALSE(query.Prepared());
  // Prepared while the provider holds the database, closed: the statement
  // goes with the database.
  TKORVELQuery& insert = NewQuery("INSERT INTO N (Id) VALUES (2)");
  // The transaction started here keeps the database held, so the statement is still prepared after
  // ExecSQL has returned.
  insert.PSStartTransaction();
  insert.ExecSQL();
  ASSERT_TRUE(insert.Prepared());
  database_->Close();
  EXPECT_FALSE(insert.Prepared());
  EXPECT_FALSE(insert.Use().Held());
  // From here on the insert reference refers to a query that has left the list.
  queries_.pop_back();
  query.Open();
  // Row 2 was inserted in a transaction that was never committed, and closing the database dropped
  // it.
  EXPECT_EQ(Rows(query), (std::vector<TRowText>{R({"1", nullptr})}));
  // Without parameter checking the text's references make no parameters;
  // the ones given are sent in order.
  query.Close();
  query.SetParamCheck(false);
  query.SetSQLText("SELECT Id FROM N WHERE Id = :a");
  EXPECT_EQ(query.Params().Count(), 0);
  // The name matches nothing in the text: the value reaches ":a" because it is the first parameter
  // and ":a" the first marker.
  query.Params().CreateParam(ftInteger, "whatever", TParamType::ptInput)->SetAsInteger(1);
  query.Open();
  EXPECT_EQ(Rows(query), (std::vector<TRowText>{R({"1"})}));
  query.Close();
}

TEST_F(QueryComponentTest, RecordStreamsOfAnOpenResult) {
  MakeNumbers();
  (void)Exec("CREATE TABLE M (Id INTEGER, Name VARCHAR(20), PRIMARY KEY (Id));"
             "INSERT INTO N VALUES (1, 'a'); INSERT INTO N VALUES (2, 'b'); INSERT INTO N VALUES (3, 'c')");
  TKORVELQuery& source = NewQuery("SELECT * FROM N WHERE Id > 1");
  source.SetName("S");
  TMemoryStream stream;
  // Saving needs an open result. The message starts with the name "S" given just above.
  EXPECT_EQ(MessageOf([&] { source.SaveToStream(stream); }), "S: Cannot perform this operation on a closed dataset");
  source.Open();
  source.SaveToStream(stream);
  EXPECT_GT(stream.Size(), 0);
  (void)stream.Seek(0, TSeekOrigin::soBeginning);
  // M has the same columns as N, so the stream's records fit. The result is live because the
  // loaded rows have to arrive in the table itself.
  TKORVELQuery& target = NewQuery("SELECT * FROM M");
  target.SetRequestLive(true);
  target.Open();
  target.LoadFromStream(stream);
  target.Close();
  // Row 1 was filtered out by the source's WHERE, so only rows 2 and 3 were in the stream.
  EXPECT_EQ(Select("SELECT Id, Name FROM M ORDER BY Id"), (std::vector<TRowText>{R({"2", "b"}), R({"3", "c"})}));
}

TEST_F(QueryComponentTest, OnlyItsOwnTransactionIsRolledBack) {
  MakeNumbers();
  // The test starts this transaction, not the script, so a failure inside the query must leave it
  // open.
  database_->StartTransaction();
  TKORVELQuery& query = NewQuery("INSERT INTO N (Id) VALUES (1); INSERT INTO Missing (Id) VALUES (2)");
  // The first INSERT succeeds before the second one fails, and its row stays in the open
  // transaction.
  EXPECT_NE(MessageOf([&] { query.ExecSQL(); }), "");
  ASSERT_TRUE(database_->InTransaction());
  query.OnQueryError = [](TDataSet&, const std::exception&, TAbortAction& action) {
    action = TAbortAction::aaAbort;
  };
  // The script starts over with Id 1, which is already in N, so the primary key refuses the first
  // statement. The handler answers with an abort, and that raises EAbort.
  EXPECT_THROW(query.ExecSQL(), EAbort);
  ASSERT_TRUE(database_->InTransaction());
  // The commit still works and keeps the row of the first run: neither failure has undone it.
  database_->Commit();
  EXPECT_EQ(NumbersInN(), (std::vector<TRowText>{R({"1"})}));
  // A conversion failure goes to the handler like an execution error.
  TKORVELQuery& typeless = NewQuery("INSERT INTO N (Id) VALUES (:x)");
  std::string seen;
  typeless.OnQueryError = [&](TDataSet&, const std::exception& error, TAbortAction& action) {
    seen = error.what();
    action = TAbortAction::aaContinue;
  };
  // No type was given for x, so the conversion raises before the statement can run. The handler
  // goes on, so nothing is thrown here and the row count stays 0.
  typeless.ExecSQL();
  EXPECT_EQ(seen, "Field 'x' is of an unknown type");
  EXPECT_EQ(typeless.RowsAffected(), 0);
}

TEST(QueryTableNameTest, FindsTheTableInTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM Claim WHERE A = 1", "Claim"},
      {"select a, (select max(b) from Other) from \"My Table\" t", "My Table"},
      {"SELECT * /* FROM Not */ FROM [Claims 2026] ORDER BY 1", "Claims 2026"},
      {"SELECT * /*/ FROM Not */ FROM T", "T"},
      {"-- FROM x\nSELECT 1 FROM T1, T2", "T1"},
      {"INSERT INTO Target (A) SELECT A FROM Source", "Target"},
      {"UPDATE Upd SET A = 1", "Upd"},
      {"DELETE FROM Gone WHERE 1 = 1", "Gone"},
      {"SELECT 1", ""},
      {"", ""},
      {"SELECT * FROM", ""},
      {"INSERT", ""},
      {"insert into", ""},
      {"SELECT A FROM T -- a comment that ends the text", "T"},
      {"SELECT A FROM T /* a comment left open", "T"},
  };
  for (const auto& [text, table] : cases) EXPECT_EQ(SqlTableName(text), table) << text;
}

TEST_F(QueryComponentTest, AResultThatFailsToOpenLeavesTheQueryReadyForTheNextRun) {
  MakeNumbers();
  (void)Exec("INSERT INTO N (Id, Name) VALUES (1, 'a')");
  TKORVELQuery& query = NewQuery("SELECT Id FROM N");
  bool refuse = true;
  // Throws from within the opening until refuse is cleared, so that the same query can be seen to
  // fail once and then succeed.
  query.BeforeOpen = [&](TDataSet&) {
    if (refuse) throw std::runtime_error("not now");
  };
  EXPECT_THROW(query.ExecSQL(), std::runtime_error);
  EXPECT_FALSE(query.Active());
  query.CheckInvariants();
  refuse = false;
  // Nothing is reset in between: the failed run itself must have left the query able to run again.
  query.ExecSQL();
  EXPECT_EQ(Rows(query), (std::vector<TRowText>{R({"1"})}));
  query.Close();
}

// Field names are joined with ";" in the order of the clause, and the descending ones are listed a
// second time. A table prefix such as "t." is dropped. An ORDER BY inside parentheses or a comment
// does not count, and an item that is no plain column name, such as A + B, 2 or UPPER(A), gives no
// index at all.
TEST(QueryOrderIndexTest, TheOrderByClauseBecomesAnIndexDefinition) {
  struct TCase {
    std::string text;
    bool found;
    std::string fields;
    std::string descending;
  };
  const std::vector<TCase> cases = {
      {"SELECT * FROM T", false, "", ""},
      {"SELECT A FROM T ORDER BY A", true, "A", ""},
      {"select a, b from t order by a desc, b", true, "a;b", "a"},
      {"SELECT * FROM T ORDER BY A ASC, B DESC, C", true, "A;B;C", "B"},
      {"SELECT * FROM T ORDER BY t.A, \"Patient ID\" DESC", true, "A;Patient ID", "Patient ID"},
      {"SELECT X FROM T WHERE Y IN (SELECT Y FROM U ORDER BY Y) ORDER BY X", true, "X", ""},
      {"SELECT X FROM T WHERE Y IN (SELECT Y FROM U ORDER BY Y)", false, "", ""},
      {"SELECT * FROM T -- ORDER BY A", false, "", ""},
      {"SELECT * FROM T ORDER BY A + B", false, "", ""},
      {"SELECT * FROM T ORDER BY 2", false, "", ""},
      {"SELECT * FROM T ORDER BY UPPER(A)", false, "", ""},
      {"SELECT * FROM T ORDER BY", false, "", ""},
      {"SELECT * FROM T ORDER", false, "", ""},
      {"SELECT * FROM T ORDER BY DESC", false, "", ""},
  };
  for (const TCase& c : cases) {
    const std::unique_ptr<TIndexDef> order = SqlOrderIndex(c.text);
    // Stops the test on a mismatch, because the pointer is used below whenever a result was
    // expected.
    ASSERT_EQ(order != nullptr, c.found) << c.text;
    if (!order) continue;
    EXPECT_EQ(order->Fields(), c.fields) << c.text;
    EXPECT_EQ(order->DescFields(), c.descending) << c.text;
  }
}

// N is not created here: the order is read from the text, without running anything. Before a run
// the first statement of the script is the current one, so its Name DESC is reported and not the
// second one's Id.
TEST_F(QueryComponentTest, TheProviderOrderFollowsTheCurrentStatement) {
  TKORVELQuery& query = NewQuery("SELECT * FROM N ORDER BY Name DESC; SELECT * FROM N ORDER BY Id");
  std::unique_ptr<TIndexDef> order = query.PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Fields(), "Name");
  EXPECT_EQ(order->DescFields(), "Name");
  query.SetSQLText("SELECT * FROM N WHERE Id = :id");
  EXPECT_EQ(query.PSGetDefaultOrder(), nullptr);
}

TEST_F(QueryComponentTest, ReadOnlyAndProviderSettings) {
  MakeNumbers();
  (void)Exec("INSERT INTO N (Id, Name) VALUES (1, 'a')");
  TKORVELQuery& query = NewQuery("SELECT * FROM N WHERE Id = :id");
  query.SetRequestLive(true);
  query.Params()[0]->SetAsInteger(1);
  query.Open();
  EXPECT_TRUE(query.CanModify());
  // No name was set on this query, so the message comes without one in front.
  EXPECT_EQ(MessageOf([&] { query.SetReadOnly(true); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(query.PSGetTableName(), "N");
  query.Close();
  query.SetReadOnly(true);
  query.Open();
  EXPECT_FALSE(query.CanModify());
  query.Close();

  const TParams& copy = query.PSGetParams();
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy[0]->AsInteger(), 1);
  TParams given;
  // "ID" must find the query's ":id" in spite of its case, while "other" has no counterpart and
  // must not be added.
  given.CreateParam(ftInteger, "ID", TParamType::ptInput)->SetAsInteger(7);
  given.CreateParam(ftInteger, "other", TParamType::ptInput)->SetAsInteger(8);
  query.Open();
  query.PSSetParams(given);
  // Taking over new parameter values closes an open query.
  EXPECT_FALSE(query.Active());
  ASSERT_EQ(query.Params().Count(), 1);
  EXPECT_EQ(query.Params()[0]->AsInteger(), 7);
  // An empty command text leaves the SQL as it was.
  query.PSSetCommandText("");
  EXPECT_EQ(query.SQL().Text(), "SELECT * FROM N WHERE Id = :id\r\n");
  query.PSSetCommandText("DELETE FROM N");
  query.PSExecute();
  // N holds a single row, so the DELETE without a condition counts 1.
  EXPECT_EQ(query.RowsAffected(), 1);
}

// The detail query takes its ":Id" from the current row of the master, found by the field of that
// name, and follows as the master moves.
TEST_F(QueryComponentTest, MasterSourceDrivesTheParameters) {
  MakeNumbers();
  (void)Exec("CREATE TABLE D (Id INTEGER, Parent INTEGER, PRIMARY KEY (Id));"
             "INSERT INTO N (Id, Name) VALUES (1, 'one'); INSERT INTO N (Id, Name) VALUES (2, 'two');"
             "INSERT INTO D VALUES (10, 1); INSERT INTO D VALUES (11, 1); INSERT INTO D VALUES (20, 2)");
  TKORVELQuery& master = NewQuery("SELECT Id FROM N ORDER BY Id");
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  TKORVELQuery& detail = NewQuery("SELECT Id FROM D WHERE Parent = :Id ORDER BY Id");
  detail.SetDataSource(&source);
  master.Open();
  detail.Open();
  EXPECT_EQ(Rows(detail), (std::vector<TRowText>{R({"10"}), R({"11"})}));
  master.Next();
  // The master now stands on Id 2. The detail has fetched its rows again without any call from the
  // test.
  EXPECT_EQ(Rows(detail), (std::vector<TRowText>{R({"20"})}));
  // A value taken from the master does not mark the parameter as bound; if it did, the next move
  // of the master would no longer reach it.
  EXPECT_FALSE(detail.Params()[0]->Bound());
  // A parameter given a value of its own no longer follows the master.
  detail.Close();
  detail.Params()[0]->SetAsInteger(1);
  detail.Open();
  // The master still stands on Id 2, so rows 10 and 11 can only come from the parameter's own 1.
  EXPECT_EQ(Rows(detail), (std::vector<TRowText>{R({"10"}), R({"11"})}));
  // Gives the parameter back to the master before the link fields are asked for.
  detail.Params()[0]->SetBound(false);
  std::vector<TField*> masterFields;
  std::vector<TField*> detailFields;
  detail.GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  EXPECT_EQ(masterFields[0], master.FieldByName("Id"));
  ASSERT_EQ(detailFields.size(), 1u);
  // The detail field is found by the parameter's name, so it is Id and not the column Parent that
  // the WHERE compares.
  EXPECT_EQ(detailFields[0], detail.FieldByName("Id"));
  detail.Close();
  master.Close();
}

TEST_F(QueryComponentTest, TableStatementsReachTheirEvents) {
  MakeNumbers();
  (void)Exec("INSERT INTO N (Id) VALUES (1); INSERT INTO N (Id) VALUES (2)");
  TKORVELQuery& query = NewQuery();
  int optimize = 0;
  int index = 0;
  int verify = 0;
  int verifyLog = 0;
  int repair = 0;
  query.OnOptimizeProgress = [&](TDataSet& sender, std::uint16_t) {
    // Handlers are given the query itself as the sender, not some inner object.
    EXPECT_EQ(&sender, &query);
    ++optimize;
  };
  query.OnIndexProgress = [&](TDataSet&, std::uint16_t) { ++index; };
  query.OnVerifyProgress = [&](TDataSet&, const std::string&, std::uint16_t) { ++verify; };
  query.OnVerifyLog = [&](TDataSet&, const std::string&) { ++verifyLog; };
  query.OnRepairProgress = [&](TDataSet&, const std::string&, std::uint16_t) { ++repair; };
  // The events reach nothing but their own kinds.
  query.OnQueryProgress = [&](TDataSet&, std::uint16_t, bool&) { ADD_FAILURE() << "query progress"; };
  query.BeforeExecute = [](TKORVELQuery& q) {
    // True for every statement of the script but CREATE INDEX.
    const bool table = q.Statement()->Kind() != SqlStatementKind::kCreateIndex;
    // The table progress callback is expected for OPTIMIZE TABLE and for CREATE INDEX, where
    // !table holds. For VERIFY and REPAIR both sides are false, so it must not be installed.
    EXPECT_EQ(q.Statement()->TableProgressCallback().Installed(),
              q.Statement()->Kind() == SqlStatementKind::kOptimizeTable || !table);
  };
  // Callbacks are there only while a statement runs and must be gone again by this event.
  query.AfterExecute = [](TKORVELQuery& q) {
    EXPECT_FALSE(q.Statement()->TableProgressCallback().Installed());
    EXPECT_FALSE(q.Statement()->MaintenanceProgressCallback().Installed());
    EXPECT_FALSE(q.Statement()->LogCallback().Installed());
  };
  query.SetSQLText("OPTIMIZE TABLE N; CREATE INDEX ByName ON N (Name); VERIFY TABLE N; REPAIR TABLE N");
  query.ExecSQL();
  // How often progress is reported is left to the engine, so the test asks only for at least one
  // call of each kind.
  EXPECT_GT(optimize, 0);
  EXPECT_GT(index, 0);
  EXPECT_GT(verify, 0);
  EXPECT_GT(verifyLog, 0);
  EXPECT_GT(repair, 0);
}

TEST_F(QueryComponentTest, ProgressReachesTheHandler) {
  MakeNumbers();
  std::string script;
  for (int i = 1; i <= 50; ++i) script += "INSERT INTO N (Id) VALUES (" + std::to_string(i) + ");";
  (void)Exec(script);
  // Every Id forms a group of its own, so the 50 rows come back as 50 groups.
  TKORVELQuery& query = NewQuery("SELECT Id, COUNT(*) FROM N GROUP BY Id ORDER BY Id DESC");
  std::vector<int> seen;
  query.OnQueryProgress = [&](TDataSet&, std::uint16_t percent, bool&) { seen.push_back(percent); };
  // The callback is in place before the statement runs and gone after it; between the two events
  // the percentages are collected.
  query.BeforeExecute = [](TKORVELQuery& q) { EXPECT_TRUE(q.Statement()->QueryProgressCallback().Installed()); };
  query.AfterExecute = [](TKORVELQuery& q) { EXPECT_FALSE(q.Statement()->QueryProgressCallback().Installed()); };
  query.Open();
  EXPECT_EQ(Rows(query).size(), 50u);
  // Has to stop the test when nothing was reported, since back() needs a last element.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  query.Close();
}

}  // namespace
}  // namespace korvel::testing
