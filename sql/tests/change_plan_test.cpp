// The plan of a prepared INSERT, UPDATE or DELETE: its decisions made once,
// its executions run again with new values. Random executions of prepared
// changes whose WHERE names a unique key (the primary one, a unique
// secondary index, a case-insensitive unique index the case-sensitive
// comparison cannot use) against a model of the table; every plan and run
// checked after every step.

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/plan/change_plan.h"
#include "sql/tests/parameterised_statement.h"

namespace korvel::testing {
namespace {

struct TKeyRow {
  int Code = 0;
  std::string Name;
  int A = 0;
};

using TKeyModel = std::map<int, TKeyRow>;

class ChangePlanTest : public ParameterisedFixture {
 protected:
  static std::vector<TRow> Rows(const TKeyModel& model) {
    std::vector<TRow> rows;
    for (const auto& [id, row] : model) {
      rows.push_back({std::to_string(id), std::to_string(row.Code), row.Name, std::to_string(row.A)});
    }
    return rows;
  }

  static std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  // The row holding a value of a unique column (model.end(): none).
  template <class TMatch>
  static TKeyModel::iterator Find(TKeyModel& model, TMatch match) {
    for (auto at = model.begin(); at != model.end(); ++at) {
      if (match(at->second)) return at;
    }
    return model.end();
  }
};

TEST_F(ChangePlanTest, PreparedKeyChangesRunAgainWithNewValuesAndAgreeWithAModel) {
  const TDiffRun run = DiffRun(20261661, 400);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  (void)Run("CREATE TABLE K (Id INTEGER, Code INTEGER, Name VARCHAR(4), A INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE UNIQUE INDEX KC ON K (Code)");
  (void)Run("CREATE UNIQUE NOCASE INDEX KN ON K (Name)");
  struct TShape {
    std::string Sql;
    bool KeySeek;  // the plan's key condition
  };
  const std::vector<TShape> shapes = {
      {"INSERT INTO K (Id, Code, Name, A) VALUES (?, ?, ?, ?)", false},
      {"UPDATE K SET A = ? WHERE Id = ?", true},
      {"UPDATE K SET A = ? WHERE Code = ?", true},
      {"UPDATE K SET Id = ? WHERE Code = ?", true},
      {"UPDATE K SET Code = ? WHERE Code = ?", true},
      {"DELETE FROM K WHERE Code = ?", true},
      {"DELETE FROM K WHERE Id = ?", true},
      // The index ignores case, the comparison does not: the index cannot
      // answer it, and the rows are found as without a key condition.
      {"UPDATE K SET A = ? WHERE Name = ?", true},
      {"UPDATE K SET A = A + ? WHERE ? = Id", true},
      // Not a key condition: an equality on a column no unique index keys
      // alone, and one whose value reads a column.
      {"UPDATE K SET A = ? WHERE A = ?", false},
      {"DELETE FROM K WHERE Id = Code + ?", false},
  };
  std::vector<std::unique_ptr<TQueryStatement>> statements;
  for (const TShape& shape : shapes) statements.push_back(Prepared(shape.Sql));
  TKeyModel model;
  const auto name = [&pick] {
    std::string text;
    const int length = pick.Between(1, 2);
    for (int k = 0; k < length; ++k) text += "abAB"[pick.Pick(4)];
    return text;
  };
  for (int step = 0; step < run.Count; ++step) {
    const std::size_t s = static_cast<std::size_t>(pick.Pick(static_cast<int>(shapes.size())));
    const int first = pick.Between(0, 30);
    const int second = pick.Between(0, 30);
    std::vector<TParamValue> values = {{false, std::to_string(first)}, {false, std::to_string(second)}};
    int expected = 0;
    bool refused = false;
    auto byCode = Find(model, [&](const TKeyRow& row) { return row.Code == second; });
    switch (s) {
      case 0: {
        const int a = pick.Between(0, 9);
        const std::string text = name();
        values.push_back({true, text});
        values.push_back({false, std::to_string(a)});
        refused = model.count(first) != 0 || Find(model, [&](const TKeyRow& row) { return row.Code == second; }) != model.end() ||
                  Find(model, [&](const TKeyRow& row) { return Upper(row.Name) == Upper(text); }) != model.end();
        if (!refused) {
          model[first] = {second, text, a};
          expected = 1;
        }
        break;
      }
      case 1:
        if (model.count(second) != 0) {
          model[second].A = first;
          expected = 1;
        }
        break;
      case 2:
        if (byCode != model.end()) {
          byCode->second.A = first;
          expected = 1;
        }
        break;
      case 3:
        if (byCode != model.end()) {
          refused = byCode->first != first && model.count(first) != 0;
          if (!refused) {
            const TKeyRow row = byCode->second;
            model.erase(byCode);
            model[first] = row;
            expected = 1;
          }
        }
        break;
      case 4:
        if (byCode != model.end()) {
          refused = first != second && Find(model, [&](const TKeyRow& row) { return row.Code == first; }) != model.end();
          if (!refused) {
            byCode->second.Code = first;
            expected = 1;
          }
        }
        break;
      case 5:
        values.erase(values.begin());
        if (byCode != model.end()) {
          model.erase(byCode);
          expected = 1;
        }
        break;
      case 6:
        values.erase(values.begin());
        expected = static_cast<int>(model.erase(second));
        break;
      case 7: {
        const std::string text = name();
        values[1] = {true, text};
        auto at = Find(model, [&](const TKeyRow& row) { return row.Name == text; });
        if (at != model.end()) {
          at->second.A = first;
          expected = 1;
        }
        break;
      }
      case 8:
        if (model.count(second) != 0) {
          model[second].A += first;
          expected = 1;
        }
        break;
      case 9:
        for (auto& [id, row] : model) {
          if (row.A == second) {
            row.A = first;
            ++expected;
          }
        }
        break;
      default:
        for (auto at = model.begin(); at != model.end();) {
          if (at->first == at->second.Code + first) {
            at = model.erase(at);
            ++expected;
          } else {
            ++at;
          }
        }
        values.pop_back();
        break;
    }
    const std::string shown = shapes[s].Sql + " with " + ShownValues(values);
    bool raised = false;
    try {
      statements[s]->ExecuteStatement(TOurParams(values).Params(), false);
    } catch (const EKORVELEngineError&) {
      raised = true;
    }
    ASSERT_EQ(raised, refused) << "step " << step << ": " << shown;
    if (!raised) {
      EXPECT_EQ(statements[s]->RowsAffected(), expected) << "step " << step << ": " << shown;
    }
    const TChangeStatement& change = *statements[s]->Query()->change;
    ASSERT_NE(change.Plan, nullptr) << shown;
    EXPECT_EQ(change.Plan->KeySeek, shapes[s].KeySeek) << shown;
    for (const auto& statement : statements) statement->Query()->CheckInvariants();
    ASSERT_EQ(Select("SELECT Id, Code, Name, A FROM K ORDER BY Id").Rows, Rows(model)) << "step " << step << ": " << shown;
  }
}

// Preparation plans against the table as it stands; a table altered under
// a prepared statement that kept it closed is planned again, so the
// values go to the columns they name.
TEST_F(ChangePlanTest, APlanIsMadeAgainWhenItsTableChangedItsDesign) {
  (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, PRIMARY KEY (Id))");
  (void)Run("INSERT INTO T (Id, A, B) VALUES (1, 1, 1)");
  auto update = Prepared("UPDATE T SET B = ? WHERE Id = ?");
  auto insert = Prepared("INSERT INTO T (B, Id) VALUES (?, ?)");
  const TChangePlan* planned = update->Query()->change->Plan.get();
  ASSERT_NE(planned, nullptr);
  planned->CheckInvariants();
  EXPECT_TRUE(planned->KeySeek);
  ASSERT_EQ(planned->Columns.size(), 1u);
  EXPECT_EQ(planned->Columns.front().Field, 3);
  update->ExecuteStatement(TOurParams({{false, "7"}, {false, "1"}}).Params(), false);
  // Run again over the same design: the same plan.
  update->ExecuteStatement(TOurParams({{false, "8"}, {false, "1"}}).Params(), false);
  EXPECT_EQ(update->Query()->change->Plan.get(), planned);
  // From the second execution on, the key condition's WHERE is kept and
  // refreshed with each execution's values.
  ASSERT_NE(update->Query()->change->Run, nullptr);
  EXPECT_NE(update->Query()->change->Run->Sources().WhereCache, nullptr);
  update->ExecuteStatement(TOurParams({{false, "6"}, {false, "2"}}).Params(), false);
  EXPECT_EQ(update->RowsAffected(), 0);
  update->Query()->CheckInvariants();
  EXPECT_EQ(Select("SELECT B FROM T").Rows, (std::vector<TRow>{{"8"}}));
  (void)Run("ALTER TABLE T DROP A");
  update->ExecuteStatement(TOurParams({{false, "9"}, {false, "1"}}).Params(), false);
  insert->ExecuteStatement(TOurParams({{false, "4"}, {false, "2"}}).Params(), false);
  EXPECT_EQ(update->Query()->change->Plan->Columns.front().Field, 2);
  update->Query()->CheckInvariants();
  insert->Query()->CheckInvariants();
  const TSelectResult result = Select("SELECT * FROM T ORDER BY Id");
  EXPECT_EQ(result.Names, (std::vector<std::string>{"Id", "B"}));
  EXPECT_EQ(result.Rows, (std::vector<TRow>{{"1", "9"}, {"2", "4"}}));
  // A target made after the text was prepared is planned by the execution.
  auto later = Prepared("INSERT INTO L (Id) VALUES (?)");
  EXPECT_EQ(later->Query()->change->Plan, nullptr);
  (void)Run("CREATE TABLE L (Id INTEGER, PRIMARY KEY (Id))");
  later->ExecuteStatement(TOurParams({{false, "5"}}).Params(), false);
  ASSERT_NE(later->Query()->change->Plan, nullptr);
  later->Query()->CheckInvariants();
  EXPECT_EQ(Select("SELECT * FROM L").Rows, (std::vector<TRow>{{"5"}}));
}

// A key condition on NULL: however many NULL keys the unique index holds,
// the statement changes every row the condition holds for.
TEST_F(ChangePlanTest, AKeyConditionOnNullChangesEveryRowItHoldsFor) {
  (void)Run("CREATE TABLE N (Id INTEGER, Code INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE UNIQUE INDEX NC ON N (Code)");
  (void)Run("INSERT INTO N (Id, Code) VALUES (1, NULL)");
  try {
    (void)Run("INSERT INTO N (Id, Code) VALUES (2, NULL)");
  } catch (const EKORVELEngineError&) {
    // The index holds one NULL key at most.
  }
  (void)Run("INSERT INTO N (Id, Code) VALUES (3, 3)");
  const std::size_t nulls = Select("SELECT Id FROM N WHERE Code IS NULL").Rows.size();
  ASSERT_GE(nulls, 1u);
  auto update = Prepared("UPDATE N SET Id = Id + 10 WHERE Code IS NULL");
  update->ExecuteStatement({}, false);
  EXPECT_EQ(update->RowsAffected(), static_cast<std::int32_t>(nulls));
  auto remove = Prepared("DELETE FROM N WHERE Code IS NULL");
  remove->ExecuteStatement({}, false);
  EXPECT_EQ(remove->RowsAffected(), static_cast<std::int32_t>(nulls));
  update->Query()->CheckInvariants();
  remove->Query()->CheckInvariants();
  EXPECT_EQ(Select("SELECT * FROM N").Rows, (std::vector<TRow>{{"3", "3"}}));
}

// Each check of a change statement and of its plan names the invariant it
// finds broken, and the statement checks again once it is mended.
TEST_F(ChangePlanTest, TheInvariantChecksNameWhatIsBroken) {
  (void)Run("CREATE TABLE K (Id INTEGER, Code INTEGER, Name VARCHAR(4), A INTEGER, PRIMARY KEY (Id))");
  (void)Run("INSERT INTO K (Id, Code, Name, A) VALUES (1, 2, 'x', 3)");
  auto statement = Prepared("UPDATE K SET A = ? WHERE Id = ?", false);
  statement->ExecuteStatement(TOurParams({{false, "7"}, {false, "1"}}).Params(), false);
  TDataQuery& block = *statement->Query();
  TChangeStatement& change = *block.change;
  ASSERT_NE(change.Plan, nullptr);
  TChangePlan& plan = *change.Plan;
  ASSERT_TRUE(plan.KeySeek);
  ASSERT_NO_THROW(block.CheckInvariants());
  struct TBreak {
    std::string Names;  // the words the broken invariant is named by
    std::function<void()> Break;
    std::function<void()> Mend;
  };
  std::unique_ptr<TUpdateValue> value;
  TDataQuery* owner = nullptr;
  const std::vector<TBreak> breaks = {
      {"change statement invariant 1",
       [&] {
         owner = change.Fields[0]->Query;
         change.Fields[0]->Query = nullptr;
       },
       [&] { change.Fields[0]->Query = owner; }},
      {"change statement invariant 2",
       [&] {
         value = std::move(change.Values.back());
         change.Values.pop_back();
       },
       [&] { change.Values.push_back(std::move(value)); }},
      {"change statement invariant 3", [&] { plan.Kind = SqlStatementKind::kDelete; },
       [&] { plan.Kind = SqlStatementKind::kUpdate; }},
      {"change plan invariant 1", [&] { plan.Tables = 0; }, [&] { plan.Tables = 1; }},
      {"change plan invariant 2", [&] { plan.Columns[0].Name = "Code"; }, [&] { plan.Columns[0].Name = "A"; }},
      {"change plan invariant 3", [&] { plan.BookmarkSlot = 5; }, [&] { plan.BookmarkSlot = 0; }},
      {"change plan invariant 4", [&] { plan.KeyField = 4; }, [&] { plan.KeyField = 1; }},
  };
  for (const TBreak& broken : breaks) {
    broken.Break();
    try {
      block.CheckInvariants();
      ADD_FAILURE() << broken.Names << " was not found broken";
    } catch (const std::logic_error& error) {
      EXPECT_NE(std::string(error.what()).find(broken.Names + " broken"), std::string::npos)
          << broken.Names << ": " << error.what();
    }
    broken.Mend();
    ASSERT_NO_THROW(block.CheckInvariants()) << broken.Names << " mended";
  }
}

}  // namespace
}  // namespace korvel::testing
