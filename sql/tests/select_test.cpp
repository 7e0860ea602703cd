// SELECT over one table through the statement handle: result columns and
// their names, the dialect's value rules, WHERE, ORDER BY and TOP, live
// and canned results, result tables and the limits of a result.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "foundation/native_value.h"
#include "sql/result_columns.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

using Rows = std::vector<TRow>;

// Most tests below count on the same four rows of Claim, so a change to this data changes their
// expected results. Amount 10 occurs twice to give ties and equal matches, Note is NULL for bob
// alone, and Amount is the one column besides the key that starts with an index.
class SelectTest : public SelectFixture {
 protected:
  void SetUp() override {
    // The column text names no Id, yet each row begins with one: SELECT * over this table gives
    // Id, Name, Amount, Note, in that order.
    MakeTable("Claim", "Name VARCHAR(20), Amount INTEGER, Note VARCHAR(10)",
              {{"1", "ann", "30", "x"},
               {"2", "bob", "10", std::nullopt},
               {"3", "cid", "20", "y"},
               {"4", "dan", "10", "z"}});
    (void)Run("CREATE INDEX ByAmount ON Claim (Amount)");
  }
};

// Sets nothing but the names, which is all these cases need to make a new name collide with an
// earlier column.
std::vector<TResultColumn> Named(std::initializer_list<const char*> names) {
  std::vector<TResultColumn> columns;
  for (const char* name : names) {
    TResultColumn column;
    column.Name = name;
    columns.push_back(std::move(column));
  }
  return columns;
}

// The cases fix an order of choice: the AS name wins over the source, an aggregate puts its own
// words before the source, and an empty source falls back to a fixed word. After that the name is
// made unique and kept within 60 characters.
TEST(ResultColumnNaming, CasesOfTheNamingRule) {
  const std::string seventy(70, 'n');
  struct TCase {
    std::string Source;
    std::string As;
    TAggregateKind Kind;
    std::vector<TResultColumn> Earlier;
    std::string Expected;
  };
  std::vector<TCase> cases;
  cases.push_back({"Name", "", TAggregateKind::kNone, {}, "Name"});
  cases.push_back({"Name", "Alias", TAggregateKind::kNone, {}, "Alias"});
  cases.push_back({"", "", TAggregateKind::kNone, {}, "Expression"});
  cases.push_back({"", "", TAggregateKind::kSum, {}, "Sum Of Expr"});
  cases.push_back({"*", "", TAggregateKind::kCount, {}, "Count Of *"});
  cases.push_back({"Amount", "", TAggregateKind::kAvg, {}, "Average Of Amount"});
  // RecordID and RecordHash get a suffix even with no earlier columns, so the rule treats them as
  // taken from the start. The match ignores case, and the name keeps the spelling it was given.
  cases.push_back({"RecordID", "", TAggregateKind::kNone, {}, "RecordID_1"});
  cases.push_back({"recordhash", "", TAggregateKind::kNone, {}, "recordhash_1"});
  // Names collide without regard to case: NAME is there already, so Name becomes Name_1.
  cases.push_back({"Name", "", TAggregateKind::kNone, Named({"NAME"}), "Name_1"});
  // The number counts up until the name is free. Name and Name_1 are both taken, which leaves
  // Name_2.
  cases.push_back({"Name", "", TAggregateKind::kNone, Named({"Name", "Name_1"}), "Name_2"});
  cases.push_back({"", "", TAggregateKind::kNone, Named({"Expression"}), "Expression_1"});
  cases.push_back({"", seventy, TAggregateKind::kNone, {}, std::string(60, 'n')});
  // A suffix must fit within the 60 characters too, so the base gives way: 58 letters plus the two
  // characters of _1 make 60 again.
  cases.push_back({"", std::string(60, 'a'), TAggregateKind::kNone, Named({std::string(60, 'a').c_str()}),
                   std::string(58, 'a') + "_1"});
  for (const TCase& c : cases) {
    EXPECT_EQ(MakeResultColumnName(c.Source, c.As, c.Kind, c.Earlier), c.Expected)
        << c.Source << " / " << c.As;
  }
  // The base is cut by just as much as the suffix needs. 59 letters and _12 would make 62
  // characters, so two letters go and 57 + 3 = 60 remain.
  EXPECT_EQ(MakeUniqueColumnName(std::string(59, 'b'), 12), std::string(57, 'b') + "_12");
}

// Names are settled from left to right with each star expanded where it stands. In "Name, *" the
// star's own Name comes second and gets the suffix; in "c.*, Id" it is the Id after the star.
TEST_F(SelectTest, ColumnsAreNamedInOrder) {
  const struct {
    const char* Sql;
    std::vector<std::string> Names;
  } cases[] = {
      {"SELECT * FROM Claim", {"Id", "Name", "Amount", "Note"}},
      {"SELECT Name, Name, Amount + 1, Amount * 2 FROM Claim",
       {"Name", "Name_1", "Expression", "Expression_1"}},
      {"SELECT Id AS x, Name AS x, Amount AS RecordID FROM Claim", {"x", "x_1", "RecordID_1"}},
      {"SELECT RecordID, Name FROM Claim", {"RecordID_1", "Name"}},
      {"SELECT Name, * FROM Claim", {"Name", "Id", "Name_1", "Amount", "Note"}},
      {"SELECT c.*, Id FROM Claim c", {"Id", "Name", "Amount", "Note", "Id_1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Select(c.Sql).Names, c.Names) << c.Sql;
  }
}

// Three rules stand out. Division gives a fraction even for integers, and NULL when dividing by
// zero. Integer arithmetic wraps at 32 bits: 10 * 214748365 is 2147483650, and less 4294967296
// that is -2147483646. Comparisons with NULL give a plain true, and NULL joined to a text adds
// nothing.
TEST_F(SelectTest, TheDialectsValueRules) {
  // Each expression over the row with Id 2 (Note NULL, Amount 10).
  const struct {
    const char* Expression;
    // An empty optional stands for NULL, which keeps it apart from an empty text.
    std::optional<std::string> Value;
  } cases[] = {
      {"7 / 2", "3.500000"},
      {"Amount / 4", "2.500000"},
      {"Amount / 0", std::nullopt},
      {"2147483647 + 1", "-2147483648"},
      {"Amount * 214748365", "-2147483646"},
      {"'' = NULL", "1"},
      {"NULL = NULL", "1"},
      {"5 <> NULL", "1"},
      {"Note = NULL", "1"},
      {"Note = ''", "1"},
      {"Name + Note", "bob"},
  };
  for (const auto& c : cases) {
    const TSelectResult result =
        Select(std::string("SELECT ") + c.Expression + " FROM Claim WHERE Id = 2");
    // The row has to be there before the next line indexes it, so a wrong count ends the test
    // here.
    ASSERT_EQ(result.Rows.size(), 1u) << c.Expression;
    EXPECT_EQ(result.Rows[0][0], c.Value) << c.Expression;
  }
  // '' is NULL in a condition as well.
  EXPECT_EQ(Select("SELECT Id FROM Claim WHERE Note = ''").Rows, (Rows{{"2"}}));
  // The same single row as the line before, since bob's is the only NULL Note.
  EXPECT_EQ(Select("SELECT Id FROM Claim WHERE Note IS NULL").Rows, (Rows{{"2"}}));
}

// TOP stands at the end, after ORDER BY, and takes its rows from the sorted result: by Amount and
// Id the order is 2, 4, 3, 1, so TOP 3 leaves out 1. TOP 0 is a valid request for no rows.
TEST_F(SelectTest, WhereOrderByAndTop) {
  const struct {
    const char* Sql;
    Rows Expected;
  } cases[] = {
      {"SELECT Id FROM Claim WHERE Amount = 10 ORDER BY Id", {{"2"}, {"4"}}},
      {"SELECT Id FROM Claim WHERE Amount = 10 AND Name LIKE 'd%'", {{"4"}}},
      {"SELECT Id FROM Claim WHERE Name LIKE '%n' ORDER BY Id DESC", {{"4"}, {"1"}}},
      {"SELECT Id, Amount FROM Claim ORDER BY Amount DESC, Id", {{"1", "30"}, {"3", "20"}, {"2", "10"}, {"4", "10"}}},
      {"SELECT Id, Name FROM Claim ORDER BY Name DESC TOP 2", {{"4", "dan"}, {"3", "cid"}}},
      {"SELECT Id, Amount FROM Claim ORDER BY Amount, Id TOP 3", {{"2", "10"}, {"4", "10"}, {"3", "20"}}},
      {"SELECT Id FROM Claim ORDER BY 1 TOP 0", {}},
      {"SELECT Id FROM Claim WHERE 1 = 0", {}},
      {"SELECT Id FROM Claim WHERE NOT (1 = 0) ORDER BY Id TOP 1", {{"1"}}},
      {"SELECT Id FROM Claim WHERE Amount BETWEEN 15 AND 30 OR Id IN (2) ORDER BY Id",
       {{"1"}, {"2"}, {"3"}}},
  };
  for (const auto& c : cases) {
    // The flag only asks for a live result; several of these texts cannot have one and come
    // canned. The rows must be the same either way.
    for (const bool live : {false, true}) {
      EXPECT_EQ(Select(c.Sql, live).Rows, c.Expected) << c.Sql << (live ? " live" : "");
    }
  }
}

// The condition rests on the parameter alone, so it holds for all rows or for none. Both values go
// through one prepared statement, which shows that the outcome of the first execution is not
// carried into the second.
TEST_F(SelectTest, AConditionWithoutColumnsIsKeptAndTestedOnce) {
  auto statement = Prepared("SELECT Id FROM Claim WHERE ? = 1");
  // An integer parameter is passed as its four raw bytes, lowest byte first, so 1, 0, 0, 0 is the
  // number 1.
  const auto zero = std::vector<std::uint8_t>{0, 0, 0, 0};
  const auto one = std::vector<std::uint8_t>{1, 0, 0, 0};
  statement->ExecuteStatement(std::vector<TStatementParam>{{dtInteger, 0, 0, false, zero}}, false);
  EXPECT_TRUE(ReadResult(*statement).Rows.empty());
  EXPECT_EQ(statement->RowsAffected(), 0);
  statement->ExecuteStatement(std::vector<TStatementParam>{{dtInteger, 0, 0, false, one}}, false);
  EXPECT_EQ(ReadResult(*statement).Rows.size(), 4u);
  EXPECT_EQ(statement->RowsAffected(), 4);
}

// Each text is run with a live result asked for and again without. The two results must agree in
// names, values and row order, because the row lists are compared in sequence, even where the text
// has no ORDER BY.
TEST_F(SelectTest, LiveAndCannedResultsGiveTheSameRows) {
  struct TCase {
    const char* Sql;
    bool Live;  // a live result is possible
  };
  const TCase cases[] = {
      {"SELECT * FROM Claim", true},
      {"SELECT * FROM Claim WHERE Amount = 10", true},
      {"SELECT * FROM Claim WHERE Amount > 10 AND Note <> 'q' ORDER BY Amount", true},
      {"SELECT * FROM Claim ORDER BY Id DESC", false},
      {"SELECT * FROM Claim WHERE Name LIKE '%a%' OR Note IS NULL ORDER BY Id", true},
      // Chosen, reordered and renamed columns; conditions on columns the
      // result does not show; a key range and an index order under them.
      {"SELECT Name FROM Claim", true},
      {"SELECT Amount, Id FROM Claim WHERE Note IS NOT NULL", true},
      {"SELECT Name AS Who, Amount AS Much FROM Claim WHERE Amount >= 20 ORDER BY Amount", true},
      {"SELECT Note, Name, Note, Id AS Name FROM Claim WHERE Name <> 'bob'", true},
      {"SELECT Amount FROM Claim WHERE Id = 3", true},
      {"SELECT Note AS Total, Amount AS Much FROM Claim WHERE Amount BETWEEN 10 AND 20 "
       "ORDER BY Much",
       true},
      // ORDER BY a name that is a source column of the first column.
      {"SELECT Note AS Total, Amount AS Note FROM Claim ORDER BY Note", false},
      {"SELECT Id AS X, Note, Amount, Name FROM Claim WHERE NOT (Amount = 10) ORDER BY Id", true},
      // ORDER BY the result name of another column: the Note column, no index.
      {"SELECT Claim.Note AS Amount, Amount AS Note FROM Claim ORDER BY Amount", false},
  };
  for (const TCase& c : cases) {
    const TSelectResult live = Select(c.Sql, true);
    const TSelectResult canned = Select(c.Sql, false);
    // The table's flag tells whether the wish for a live result can be met. Without the wish the
    // result is canned even where a live one would be possible.
    EXPECT_EQ(live.Live, c.Live) << c.Sql;
    EXPECT_FALSE(canned.Live) << c.Sql;
    EXPECT_EQ(live.Names, canned.Names) << c.Sql;
    EXPECT_EQ(live.Rows, canned.Rows) << c.Sql;
  }
  // What a cursor on the table cannot show comes canned.
  EXPECT_TRUE(Select("SELECT * FROM Claim ORDER BY Amount", true).Live);
  // No index on Name exists in this test, so nothing on the table can supply this order, while
  // ByAmount supplies the one above.
  EXPECT_FALSE(Select("SELECT * FROM Claim ORDER BY Name", true).Live);
  EXPECT_TRUE(Select("SELECT Name FROM Claim", true).Live);
  // Amount + 1 is not stored in any field of the table, so one calculated column is enough to make
  // the whole result canned.
  EXPECT_FALSE(Select("SELECT Name, Amount + 1 FROM Claim", true).Live);
  EXPECT_FALSE(Select("SELECT RecordID, Name FROM Claim", true).Live);
  EXPECT_FALSE(Select("SELECT * FROM Claim TOP 1", true).Live);
}

// The select list turns the table's first three fields around and renames two of them, so a mix-up
// between the result's field numbers and the table's would show in the values read and written.
TEST_F(SelectTest, ALiveResultShowsItsColumnsAndWritesReachTheTable) {
  auto statement =
      Prepared("SELECT Amount AS Much, Name, Id AS Code FROM Claim WHERE Amount = 10", true);
  statement->ExecuteStatement({}, false);
  ASSERT_TRUE(statement->ResultIsLive());
  // This reference belongs to the statement's result, so it must not be used once the statement is
  // reset further down.
  TDataCursor& live = *statement->ResultCursor();
  live.CheckInvariants();
  ASSERT_EQ(live.FieldCount(), 3);
  EXPECT_EQ(live.GetFieldDef(1).Descriptor.Name, "Much");
  EXPECT_EQ(live.GetFieldDef(2).Descriptor.Name, "Name");
  // The number is the position in the select list, 3, although Id is the first field of the table.
  EXPECT_EQ(live.FieldDefByName("Code").Descriptor.Number, 3);
  // A renamed column is known by its new name only, and a column left out of the list cannot be
  // found at all.
  EXPECT_FALSE(live.FieldExists("Amount"));
  EXPECT_FALSE(live.FieldExists("Note"));

  // A change through the result's numbers lands in the table's field.
  std::vector<std::uint8_t> record(live.RecordSize(), 0);
  live.SetToBegin();
  ASSERT_EQ(live.GetNextRecord(record.data()), KORVEL_NONE);
  EXPECT_EQ(ValueText(live, record.data(), 2), "bob");
  // The record is fetched again before the change, so that ModifyRecord starts from a full current
  // record and the fields that are not set keep their values.
  ASSERT_EQ(live.GetCurRecord(record.data(), true), KORVEL_NONE);
  PutValue(live, record.data(), 2, "bobby");
  live.ModifyRecord(record.data(), true, false, false);

  // A new row: the column the result does not show stays NULL.
  live.InitRecordBuffer(record.data());
  // Much is 10 so that the new row meets the statement's own condition. Id is reached through
  // Code, the result's field 3.
  PutValue(live, record.data(), 1, "10");
  PutValue(live, record.data(), 2, "eve");
  PutValue(live, record.data(), 3, "7");
  live.AppendRecord(record.data(), false, false, false, false, true);

  // The filter still holds over the table's record: dan is deleted.
  std::set<std::optional<std::string>> names;
  live.SetToBegin();
  while (live.GetNextRecord(record.data()) == KORVEL_NONE) {
    names.insert(ValueText(live, record.data(), 2));
    // The name is noted before the row is deleted, which is why dan is still expected in the set
    // although its row is gone.
    if (ValueText(live, record.data(), 2) == "dan") live.DeleteRecord(record.data(), false);
  }
  // ann has Amount 30, so finding that name would mean that the filter was lost after the writes.
  EXPECT_TRUE(names.count("bobby") == 1 && names.count("dan") == 1 && names.count("ann") == 0);
  live.CheckInvariants();
  statement.reset();

  // Read from the table itself, not through the result: bob is renamed with Amount and the NULL
  // Note untouched, dan is gone, and eve has Id 7 with a NULL Note.
  EXPECT_EQ(ReadRows("Claim"), (Rows{{"1", "ann", "30", "x"},
                                     {"2", "bobby", "10", std::nullopt},
                                     {"3", "cid", "20", "y"},
                                     {"7", "eve", "10", std::nullopt}}));
}

// An execution again empties the result table of the last one and fills it
// anew (its files are made once); the rows are this execution's alone, and
// the table goes with the statement.
TEST_F(SelectTest, EachExecutionRefillsTheResultTable) {
  auto statement = Prepared("SELECT Id FROM Claim WHERE Amount = 10");
  statement->ExecuteStatement({}, false);
  TDataCursor* cursor = statement->ResultCursor();
  // The name is kept as a string of its own because it is needed after the statement, and the
  // cursor with it, is gone.
  const std::string first = cursor->GetTableName();
  EXPECT_EQ(cursor->Directory().Path(), dir_.file("private") + "/");
  // What a reader set on the result goes with its rows.
  cursor->SetToBegin();
  std::vector<std::uint8_t> record(cursor->RecordSize());
  ASSERT_EQ(cursor->GetNextRecord(record.data()), KORVEL_NONE);
  // The row is removed from the result table alone. The next execution has to bring it back, which
  // the check for both rows below confirms.
  cursor->DeleteRecord(record.data(), false);
  statement->ExecuteStatement({}, false);
  // The same cursor object serves each execution, so a pointer taken after the first one still
  // holds after the second.
  EXPECT_EQ(statement->ResultCursor(), cursor);
  EXPECT_EQ(cursor->GetTableName(), first);
  EXPECT_EQ(ReadResult(*statement).Rows, (Rows{{"2"}, {"4"}}));
  EXPECT_EQ(statement->RowsAffected(), 2);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("private/" + first + ".dat")));
  // The file's life ends with the statement: it is checked just before this line as present and
  // just after it as removed.
  statement.reset();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("private/" + first + ".dat")));
}

// A statement prepared again (a new text) makes a result table of its own.
TEST_F(SelectTest, APreparationAgainMakesANewResultTable) {
  auto statement = Prepared("SELECT Id FROM Claim WHERE Amount = 10");
  statement->ExecuteStatement({}, false);
  const std::string first = statement->ResultCursor()->GetTableName();
  statement->PrepareStatement("SELECT Id, Name FROM Claim WHERE Amount = 10");
  // Checked before the next execution, so it is the preparation itself that removes the old result
  // table and not the later refill.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("private/" + first + ".dat")));
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(ReadResult(*statement).Rows, (Rows{{"2", "bob"}, {"4", "dan"}}));
}

TEST_F(SelectTest, IntoMemoryMakesAnInMemoryTable) {
  // The quoted name has two parts: the one before the backslash selects the in-memory database,
  // and the one after it names the table.
  auto statement = Prepared("SELECT Id, Name INTO \"Memory\\Picked\" FROM Claim WHERE Amount = 10");
  statement->ExecuteStatement({}, false);
  TDataCursor* cursor = statement->ResultCursor();
  ASSERT_NE(cursor, nullptr);
  EXPECT_TRUE(cursor->Directory().IsMemory());
  EXPECT_EQ(cursor->GetTableName(), "Picked");
  EXPECT_EQ(ReadResult(*statement).Rows, (Rows{{"2", "bob"}, {"4", "dan"}}));
  // The second execution finds Picked already there. It has to replace the rows, so two are
  // expected again and not four.
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(ReadResult(*statement).Rows, (Rows{{"2", "bob"}, {"4", "dan"}}));
  // A bare INTO name lands in the statement's own database and stays.
  (void)Select("SELECT Id INTO Kept FROM Claim WHERE Id > 2");
  EXPECT_EQ(ReadRows("Kept"), (Rows{{"3"}, {"4"}}));
}

// SelectError gives the text of the error, or an empty string when the statement goes through.
// Apart from the first case, only the telling part of the message is compared.
TEST_F(SelectTest, ErrorsOfTheSelectList) {
  EXPECT_EQ(SelectError("SELECT * AS x FROM Claim"),
            "Invalid use of column correlation name x in SELECT SQL statement");
  EXPECT_NE(SelectError("SELECT Missing FROM Claim").find("Expected column name"), std::string::npos);
  // The result has one column, so 2 is past its end. Counting starts at 1, which makes 0 further
  // down an error of the same kind.
  EXPECT_NE(SelectError("SELECT Id FROM Claim ORDER BY 2").find("column number"), std::string::npos);
  EXPECT_NE(SelectError("SELECT Id FROM Claim ORDER BY Missing").find("column name"),
            std::string::npos);
  // NULL is accepted as an operand, as in the value rules above, but is refused as a column by
  // itself.
  EXPECT_NE(SelectError("SELECT NULL FROM Claim").find("Invalid column expression"),
            std::string::npos);
  // The table is known here as c, so x matches nothing, whether it qualifies a name or a star.
  EXPECT_NE(SelectError("SELECT x.Name FROM Claim c").find("Expected column name"),
            std::string::npos);
  EXPECT_NE(SelectError("SELECT x.* FROM Claim c").find("Expected column name"), std::string::npos);
  EXPECT_NE(SelectError("SELECT Id FROM Claim ORDER BY 0").find("column number"), std::string::npos);
  EXPECT_NE(SelectError("SELECT Id FROM Claim ORDER BY x.Id").find("column name"),
            std::string::npos);
}

// ORDER BY looks through the result columns in order and takes the first that fits by AS name or
// by source name. In the last case Name is therefore the renamed Amount and not Who: the values
// run 30, 20, 10, 10, and Who settles the two tens.
TEST_F(SelectTest, OrderByNamesAResultColumn) {
  const struct {
    const char* Sql;
    Rows Expected;
  } cases[] = {
      // By AS name, by source name behind an AS name, qualified, by number.
      {"SELECT Id, Amount AS Cost FROM Claim ORDER BY Cost DESC, Id", {{"1", "30"}, {"3", "20"}, {"2", "10"}, {"4", "10"}}},
      {"SELECT Id, Amount AS Cost FROM Claim ORDER BY Amount, Id DESC", {{"4", "10"}, {"2", "10"}, {"3", "20"}, {"1", "30"}}},
      {"SELECT c.Id, c.Name FROM Claim c ORDER BY c.Name DESC", {{"4", "dan"}, {"3", "cid"}, {"2", "bob"}, {"1", "ann"}}},
      {"SELECT Name, Amount * 2 FROM Claim ORDER BY 2, 1", {{"bob", "20"}, {"dan", "20"}, {"cid", "40"}, {"ann", "60"}}},
      {"SELECT Name, Amount * 2 AS Twice FROM Claim ORDER BY Twice DESC, Name TOP 2", {{"ann", "60"}, {"cid", "40"}}},
      // A name that is one column's AS name and another's source name: the
      // first column in order.
      {"SELECT Amount AS Name, Name AS Who FROM Claim ORDER BY Name DESC, Who",
       {{"30", "ann"}, {"20", "cid"}, {"10", "bob"}, {"10", "dan"}}},
  };
  for (const auto& c : cases) {
    for (const bool live : {false, true}) {
      EXPECT_EQ(Select(c.Sql, live).Rows, c.Expected) << c.Sql;
    }
  }
}

TEST_F(SelectTest, OnlyAnIndexInTheSameDirectionsServesALiveOrder) {
  EXPECT_TRUE(Select("SELECT * FROM Claim ORDER BY Amount", true).Live);
  // An index is not read backwards for this: ByAmount ascends, so a descending order on the same
  // column comes canned.
  EXPECT_FALSE(Select("SELECT * FROM Claim ORDER BY Amount DESC", true).Live);
  (void)Run("CREATE INDEX ByNameDown ON Claim (Name DESC)");
  const TSelectResult down = Select("SELECT * FROM Claim ORDER BY Name DESC", true);
  EXPECT_TRUE(down.Live);
  ASSERT_EQ(down.Rows.size(), 4u);
  // Element 1 of a row is Name, and dan is the last name by alphabet, so it shows that the
  // descending index really sets the order.
  EXPECT_EQ(down.Rows.front()[1], "dan");
  // The rule holds the other way round as well: a descending index on Name does not serve the
  // ascending order.
  EXPECT_FALSE(Select("SELECT * FROM Claim ORDER BY Name", true).Live);
  // A longer index serves its leading column.
  (void)Run("CREATE INDEX ByNoteId ON Claim (Note, Id)");
  EXPECT_TRUE(Select("SELECT * FROM Claim ORDER BY Note", true).Live);
}

// NOCASE stands after Id but also governs T. B and b then count as equal and Id decides, 1 before
// 4. An order by character codes would put both capitals, B and C, ahead of a and b.
TEST_F(SelectTest, NocaseOrdersTheResultWithoutCase) {
  MakeTable("Mixed", "T VARCHAR(5)", {{"1", "B"}, {"2", "a"}, {"3", "C"}, {"4", "b"}});
  const Rows nocase = Select("SELECT T, Id FROM Mixed ORDER BY T, Id NOCASE").Rows;
  EXPECT_EQ(nocase, (Rows{{"a", "2"}, {"B", "1"}, {"b", "4"}, {"C", "3"}}));
}


TEST_F(SelectTest, OneLimitOnTheColumnsOfAResult) {
  std::string list = "Id";
  // The list starts with one Id, so counting from 1 up to 1023 brings it to exactly 1024 columns,
  // the most that is allowed.
  for (int i = 1; i < 1024; ++i) list += ", Id";
  const TSelectResult full = Select("SELECT " + list + " FROM Claim WHERE Id = 1");
  EXPECT_EQ(full.Names.size(), 1024u);
  // The first Id keeps its name and the others are numbered from 1, so the last of 1024 is
  // Id_1023.
  EXPECT_EQ(full.Names.back(), "Id_1023");
  EXPECT_NE(SelectError("SELECT " + list + ", Id FROM Claim").find(
                "Maximum number of columns (1024) exceeded"),
            std::string::npos);
  // Stars count once expanded.
  std::string stars = "*";
  // Claim has four columns, so 256 stars expand to 1024. The list is full, and the single Id added
  // below is one too many.
  for (int i = 1; i < 256; ++i) stars += ", *";
  EXPECT_EQ(Select("SELECT " + stars + " FROM Claim WHERE Id = 1").Names.size(), 1024u);
  EXPECT_NE(SelectError("SELECT " + stars + ", Id FROM Claim").find(
                "Maximum number of columns (1024) exceeded"),
            std::string::npos);
}

// Nine columns of 500 characters need at least 4500 bytes of key against a limit of 4106. Eight
// need 4000, which leaves 106 for whatever else the key holds.
TEST_F(SelectTest, AResultKeyPastTheKeyLimitIsRefused) {
  std::string columns;
  std::string order;
  for (int i = 0; i < 9; ++i) {
    columns += std::string(i > 0 ? ", " : "") + "S" + std::to_string(i) + " VARCHAR(500)";
    order += std::string(i > 0 ? ", " : "") + "S" + std::to_string(i);
  }
  // The table has no rows, so the refusal comes from the declared widths and not from the length
  // of stored values.
  MakeTable("Wide", columns, {});
  const std::string error = SelectError("SELECT * FROM Wide ORDER BY " + order);
  EXPECT_NE(error.find("Maximum key size (4106) exceeded for the ORDER BY columns"),
            std::string::npos)
      << error;
  // Eight such columns fit.
  EXPECT_EQ(SelectError("SELECT * FROM Wide ORDER BY S0, S1, S2, S3, S4, S5, S6, S7"), "");
}

TEST_F(SelectTest, AnAutoIncrementColumnIsCopiedAsItsValues) {
  (void)Run("CREATE TABLE Counted (Id AUTOINC, Name VARCHAR(10), PRIMARY KEY (Id))");
  // Id is left NULL so that the table numbers the rows itself, here 1, 2 and 3.
  AppendRows("Counted", {{std::nullopt, "a"}, {std::nullopt, "b"}, {std::nullopt, "c"}});
  auto statement = Prepared("SELECT Id, Name FROM Counted WHERE Id > 1 ORDER BY Id DESC");
  statement->ExecuteStatement({}, false);
  TDataCursor* cursor = statement->ResultCursor();
  // The result's Id is an ordinary column. If it kept the numbering of its source, the copied rows
  // could be given numbers of their own in place of 3 and 2.
  EXPECT_EQ(cursor->GetFieldDef(1).Descriptor.SubType, 0);
  EXPECT_FALSE(cursor->HasAutoIncField());
  EXPECT_EQ(ReadResult(*statement).Rows, (Rows{{"3", "c"}, {"2", "b"}}));
}

// A text expression's column is as wide as its value can be; only an
// expression of unknown width takes the widest result text.
TEST_F(SelectTest, ACalculatedTextColumnIsAsWideAsItsValue) {
  (void)Run("CREATE TABLE Words (Id INTEGER, Name VARCHAR(10), PRIMARY KEY (Id))");
  AppendRows("Words", {{"1", "x"}});
  auto statement = Prepared("SELECT 'a' AS One, 'abcd' AS Four FROM Words");
  statement->ExecuteStatement({}, false);
  TDataCursor* cursor = statement->ResultCursor();
  const auto width = [&](std::int32_t n) { return cursor->GetFieldDef(n).Descriptor.DeclaredSize; };
  EXPECT_GT(width(1), 0);
  // Only the difference is compared, 4 characters less 1, so the test does not depend on any fixed
  // amount that DeclaredSize may include.
  EXPECT_EQ(width(2) - width(1), 3);
  EXPECT_EQ(ReadResult(*statement).Rows, (Rows{{"a", "abcd"}}));
}

TEST_F(SelectTest, DistinctKeepsOneOfEqualRows) {
  // The new rows repeat ann and bob in all but Id, so they are duplicates only for lists that
  // leave Id out. The second bob has a NULL Note as well, which puts two NULLs among the rows with
  // Amount 10.
  AppendRows("Claim", {{"5", "ann", "30", "x"}, {"6", "bob", "10", std::nullopt}});
  const struct {
    const char* Sql;
    Rows Expected;
  } cases[] = {
      {"SELECT DISTINCT Name, Amount FROM Claim ORDER BY Name",
       {{"ann", "30"}, {"bob", "10"}, {"cid", "20"}, {"dan", "10"}}},
      {"SELECT DISTINCT Amount FROM Claim ORDER BY Amount DESC", {{"30"}, {"20"}, {"10"}}},
      {"SELECT DISTINCT Note FROM Claim WHERE Amount = 10 ORDER BY Note", {{std::nullopt}, {"z"}}},
      {"SELECT DISTINCT Amount FROM Claim ORDER BY Amount TOP 2", {{"10"}, {"20"}}},
      {"SELECT DISTINCT Amount + 1 AS Next FROM Claim ORDER BY Next", {{"11"}, {"21"}, {"31"}}},
  };
  for (const auto& c : cases) {
    for (const bool live : {false, true}) {
      const TSelectResult result = Select(c.Sql, live);
      // One row of a DISTINCT result can stand for several rows of the table, so the result is
      // canned even when a live one is asked for.
      EXPECT_FALSE(result.Live) << c.Sql;
      // Two NULL notes fold into one and sort before z. TOP counts the rows left after the
      // folding: three rows have Amount 10, yet TOP 2 gives 10 and 20.
      EXPECT_EQ(result.Rows, c.Expected) << c.Sql;
    }
  }
  // Texts of different lengths written over one another leave no trace in
  // the hash: equal values are equal rows.
  MakeTable("Texts", "T VARCHAR(20)", {{"1", "abcdefghijklmnop"}, {"2", "ab"}, {"3", "ab"}});
  EXPECT_EQ(Select("SELECT DISTINCT T FROM Texts ORDER BY T").Rows, (Rows{{"ab"}, {"abcdefghijklmnop"}}));
  // All three texts begin with ab, so the shortened values are equal although one comes from a
  // much longer text, and a single row remains.
  EXPECT_EQ(Select("SELECT DISTINCT SUBSTRING(T FROM 1 FOR 2) AS P FROM Texts").Rows, (Rows{{"ab"}}));
}

TEST_F(SelectTest, DistinctRefusesBlobColumns) {
  (void)Run("CREATE TABLE Notes (Id INTEGER, Body MEMO, PRIMARY KEY (Id))");
  EXPECT_NE(SelectError("SELECT DISTINCT Id, Body FROM Notes").find("Invalid DISTINCT BLOB column"),
            std::string::npos);
  // Body is not in the select list, and the error expected here is the one about the column name,
  // not the BLOB error of DISTINCT.
  EXPECT_NE(SelectError("SELECT Id FROM Notes ORDER BY Body").find("column name"),
            std::string::npos);
}

// Over Claim a reduced list can be live. Here the table has a MEMO column, and the same kind of
// list comes canned even though it does not select that column.
TEST_F(SelectTest, AReducedListOverABlobTableComesCannedAndTheWholeListLive) {
  (void)Run("CREATE TABLE Notes (Id INTEGER, Body MEMO, Code INTEGER, PRIMARY KEY (Id))");
  (void)Run("INSERT INTO Notes (Id, Code) VALUES (1, 5)");
  (void)Run("INSERT INTO Notes (Id, Code) VALUES (2, 7)");
  const TSelectResult reduced = Select("SELECT Code, Id AS Key FROM Notes WHERE Code > 5", true);
  EXPECT_FALSE(reduced.Live);
  EXPECT_EQ(reduced.Names, (std::vector<std::string>{"Code", "Key"}));
  EXPECT_EQ(reduced.Rows, (Rows{{"7", "2"}}));
  // The table's own list needs no list over it: live, BLOB and all.
  auto whole = Prepared("SELECT * FROM Notes WHERE Code > 5", true);
  whole->ExecuteStatement({}, false);
  EXPECT_TRUE(whole->ResultIsLive());
  // A live result reports its row count too: only the row with Code 7 is above 5.
  EXPECT_EQ(whole->RowsAffected(), 1);
  const TDataCursor& cursor = *whole->ResultCursor();
  EXPECT_FALSE(cursor.HasUserFieldList());
  ASSERT_EQ(cursor.FieldCount(), 3);
  EXPECT_EQ(cursor.GetFieldDef(2).Descriptor.Name, "Body");
}

TEST_F(SelectTest, TheStatementsRowLimitEndsTheResult) {
  for (const char* sql : {"SELECT Id FROM Claim", "SELECT Id FROM Claim ORDER BY Id DESC",
                          "SELECT Id, Name FROM Claim ORDER BY Name DESC"}) {
    auto statement = std::make_unique<TQueryStatement>(*directory_);
    // The limit is set before the text is prepared, which is why the statement is built by hand
    // here. The later change to 0 takes effect at the next execution without a new preparation.
    statement->SetMaxRowCount(2);
    statement->PrepareStatement(sql);
    statement->ExecuteStatement({}, false);
    EXPECT_EQ(ReadResult(*statement).Rows.size(), 2u) << sql;
    // Zero is a real limit that lets no row through; it does not mean unlimited.
    statement->SetMaxRowCount(0);
    statement->ExecuteStatement({}, false);
    EXPECT_EQ(statement->RowsAffected(), 0) << sql;
  }
}

TEST_F(SelectTest, ProgressIsReportedAndCanStopTheResult) {
  struct TProgress {
    std::vector<int> Percents;
    // 101 is above any percentage reported here, so by default the callback never asks to stop.
    int StopAt = 101;
  } progress;
  auto statement = Prepared("SELECT Id FROM Claim");
  // The callback is a plain function without captures, so its state comes in through the first
  // argument. progress is declared before the statement and so outlives it.
  statement->SetQueryProgressCallback(&progress, [](void* data, int percent, bool& abort) {
    auto& p = *static_cast<TProgress*>(data);
    p.Percents.push_back(percent);
    if (percent >= p.StopAt) abort = true;
  });
  statement->ExecuteStatement({}, false);
  // One report for each row read: each of the four rows is a quarter of the table.
  EXPECT_EQ(progress.Percents, (std::vector<int>{25, 50, 75, 100}));
  EXPECT_EQ(statement->RowsAffected(), 4);
  progress.Percents.clear();
  progress.StopAt = 50;
  // The stop ends the execution without an exception, and the result keeps the rows gathered so
  // far.
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(progress.Percents, (std::vector<int>{25, 50}));
  // The row that was being read when the caller stopped still counts.
  EXPECT_EQ(statement->RowsAffected(), 2);
}

TEST_F(SelectTest, AResultSetIsSavedAsATable) {
  auto statement = Prepared("SELECT Name, Amount FROM Claim WHERE Amount = 10");
  statement->ExecuteStatement({}, false);
  statement->SaveResult(directory_->Path(), "Saved", false);
  // The saved table has the result's two columns and not those of Claim.
  EXPECT_EQ(ReadRows("Saved"), (Rows{{"bob", "10"}, {"dan", "10"}}));
}

TEST_F(SelectTest, InsertTargetsMustMatchTheirValues) {
  const struct {
    const char* Sql;
    const char* Error;  // "" when the text prepares
    // Where the error points in the text, counted from 1; 0 leaves it unchecked. A wrong count
    // points at the last name in the list: "INSERT INTO Claim (" takes 19 characters, so Id stands
    // at 20, Name at 24 and Amount at 30.
    std::int32_t Column;
  } cases[] = {
      {"INSERT INTO Claim (Id, Name, Amount) VALUES (1, 'a')",
       "The number of columns must match match the number of values", 30},
      {"INSERT INTO Claim (Id, Name) VALUES (1, 'a', 3)",
       "The number of columns must match match the number of values", 24},
      {"INSERT INTO Claim VALUES (1, 'a', 3)",
       "The number of columns must match match the number of values", 0},
      {"INSERT INTO Claim VALUES (1, 'a', 3, 'n')", "", 0},
      {"INSERT INTO Claim (Name, Id) VALUES ('a', 1)", "", 0},
      {"INSERT INTO Claim (Missing) VALUES (1)", "Expected column name", 20},
      // A table that does not exist yet is checked when the statement runs.
      {"INSERT INTO Later (A, B) VALUES (1)", "", 0},
  };
  for (const auto& c : cases) {
    TQueryStatement statement(*directory_);
    std::string message;
    std::int32_t column = 0;
    try {
      statement.PrepareStatement(c.Sql);
    } catch (const EKORVELEngineError& error) {
      message = error.ErrorMessage();
      column = error.ErrorColumn();
    }
    // An empty expected text means that preparing must not throw, in which case message is still
    // empty here.
    if (*c.Error == 0) {
      EXPECT_EQ(message, "") << c.Sql;
      continue;
    }
    EXPECT_NE(message.find(c.Error), std::string::npos) << c.Sql << ": " << message;
    if (c.Column != 0) {
      EXPECT_EQ(column, c.Column) << c.Sql;
    }
  }
}

std::vector<std::string> PlanOf(TQueryStatement& statement) {
  std::vector<std::string> lines = statement.Plan();
  // Long lines come wrapped at 80 columns; the foot's seconds depend on the
  // clock.
  for (std::string& line : lines) {
    // Only the two characters of the break are taken out, which restores the line as it was before
    // wrapping. Each pass removes one break, and the search runs until none is left.
    for (std::size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n")) {
      line.erase(at, 2);
    }
    // Cuts the foot before " in ", so "1 rows affected" stays and the time goes. A foot without
    // that part is kept whole.
    if (line.rfind(">>>>> ", 0) == 0) line = line.substr(0, line.find(" in "));
  }
  return lines;
}

TEST_F(SelectTest, ThePlanTellsHowTheResultIsMade) {
  const std::string rule(80, '=');
  auto canned = Prepared("SELECT Id, Name FROM Claim WHERE Amount = 10 AND Name LIKE '%n' ORDER BY Name DESC");
  // The second argument is true in the executions whose plan is read; the other tests pass false.
  canned->ExecuteStatement({}, true);
  const std::vector<std::string> cannedPlan = PlanOf(*canned);
  // The head of the plan is compared line by line, so its wording, blank lines and order are all
  // fixed. Each row of dashes is as long as the title over it, for example 15 for "Tables
  // Involved".
  const std::vector<std::string> expected = {
      rule,
      "SQL statement (Executed with 4.26 Build 3)",
      rule,
      "",
      "SELECT Id, Name FROM Claim WHERE Amount = 10 AND Name LIKE '%n' ORDER BY Name DESC",
      "",
      "Tables Involved",
      std::string(15, '-'),
      "",
      "Claim (Claim) table opened shared, has 4 rows",
      "",
      "Result Set Generation",
      std::string(21, '-'),
      "",
      "Result set will be canned",
      "Result set will consist of one or more rows",
      "Result set will be ordered by the following column(s) using a case-sensitive temporary "
      "index:",
      "Name DESC",
      "",
      "WHERE Clause Execution",
      std::string(22, '-'),
      "",
      "The expression:",
      "",
  };
  // Guards the indexing below, which reaches past the fixed head and counts back from the end of
  // the plan.
  ASSERT_GE(cannedPlan.size(), expected.size() + 5);
  EXPECT_EQ(std::vector<std::string>(cannedPlan.begin(), cannedPlan.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  // The indexed equality is a filter; the LIKE is tested per row.
  EXPECT_EQ(cannedPlan[expected.size()], "Amount = 10");
  EXPECT_NE(cannedPlan[expected.size() + 2].find("is OPTIMIZED, covers"), std::string::npos)
      << cannedPlan[expected.size() + 2];
  EXPECT_NE(std::find(cannedPlan.begin(), cannedPlan.end(),
                      "is UN-OPTIMIZED and will be applied to each candidate row in the Claim "
                      "table (Claim) as the result set is generated"),
            cannedPlan.end());
  // Amount 10 leaves bob and dan, and of these only dan ends in n.
  EXPECT_EQ(cannedPlan[cannedPlan.size() - 2], ">>>>> 1 rows affected");
  // The canned statement still exists at this point, and its condition on Claim must not narrow
  // what another statement sees.
  EXPECT_TRUE(Select("SELECT Id FROM Claim").Rows.size() == 4);

  auto live = Prepared("SELECT * FROM Claim WHERE Name LIKE '%n' ORDER BY Amount", true);
  live->ExecuteStatement({}, true);
  const std::vector<std::string> livePlan = PlanOf(*live);
  const auto has = [&](const std::string& line) {
    return std::find(livePlan.begin(), livePlan.end(), line) != livePlan.end();
  };
  EXPECT_TRUE(has("Result set will be live"));
  EXPECT_TRUE(has("Result set will be ordered by the secondary index ByAmount for the table Claim"));
  // ann and dan end in n. The LIKE has no index to help it, yet the result can still be live, in
  // the order of ByAmount.
  EXPECT_TRUE(has(">>>>> 2 rows affected"));

  // A condition that names no column still appears in the plan, reported as tested per row, and
  // lets nothing through.
  auto scan = Prepared("SELECT Id FROM Claim WHERE 1 = 0");
  scan->ExecuteStatement({}, true);
  const std::vector<std::string> scanPlan = PlanOf(*scan);
  EXPECT_NE(std::find(scanPlan.begin(), scanPlan.end(),
                      "is UN-OPTIMIZED and will be applied to each candidate row in the Claim "
                      "table (Claim) as the result set is generated"),
            scanPlan.end());
  EXPECT_EQ(scanPlan[scanPlan.size() - 2], ">>>>> 0 rows affected");
}

TEST_F(SelectTest, AnOrderByOfMoreColumnsThanAKeyHoldsIsSortedOrRefused) {
  // More ORDER BY columns than an index key can name: no index can serve the
  // order, and the result is still sorted by its first columns (or refused
  // with a clear error), never a key written past its field list.
  std::string order = "Amount DESC";
  // 128 more terms after Amount make 129. Repeating Id does not change the order, so the rows can
  // still be checked by Amount alone.
  for (int i = 1; i <= 128; ++i) order += ", Id";
  for (const bool live : {false, true}) {
    const std::string sql = "SELECT Id, Amount FROM Claim ORDER BY " + order;
    const std::string error = SelectError(sql, live);
    if (!error.empty()) {
      ADD_FAILURE() << error;
      // Goes on to the other mode, so one run reports on both the live and the canned request.
      continue;
    }
    const TSelectResult result = Select(sql, live);
    EXPECT_FALSE(result.Live);
    ASSERT_EQ(result.Rows.size(), 4u);
    for (std::size_t i = 1; i < result.Rows.size(); ++i) {
      // Neighbouring rows are compared as numbers, since as texts 9 would come after 10. Equal
      // values are allowed because Amount 10 occurs twice.
      EXPECT_GE(std::stod(result.Rows[i - 1][1].value()), std::stod(result.Rows[i][1].value()));
    }
  }
}

}  // namespace
}  // namespace korvel::testing
