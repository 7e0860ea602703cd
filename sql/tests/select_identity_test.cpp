// SELECT @@IDENTITY: the last auto-increment value that an append of the
// statement's own session generated, written by real appends through
// cursors of that session (and of another session, which must not show).

#include <algorithm>
#include <stdexcept>

#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

using Rows = std::vector<TRow>;

class IdentityTest : public SelectFixture {
 protected:
  void SetUp() override {
    (void)Run("CREATE TABLE Counted (Id AUTOINC, Name VARCHAR(10), PRIMARY KEY (Id))");
    (void)Run("CREATE TABLE Plain (Id INTEGER, Name VARCHAR(10), PRIMARY KEY (Id))");
  }
  void TearDown() override { engine_.SetTriggerHandler({}); }

  std::optional<std::string> Identity(TDataDirectory& directory) {
    TQueryStatement statement(directory);
    statement.PrepareStatement("SELECT @@IDENTITY");
    statement.ExecuteStatement({}, false);
    const TSelectResult result = ReadResult(statement);
    if (result.Names != std::vector<std::string>{"Identity"} || result.Rows.size() != 1 ||
        result.Live) {
      throw std::logic_error("not one canned row of one column Identity");
    }
    statement.Query()->selectRun->CheckInvariants();
    return result.Rows.front().front();
  }
  std::optional<std::string> Identity() { return Identity(*directory_); }

  // One append through a cursor of `directory` (its session), keeping the
  // auto-increment values the record holds when asked.
  static void Append(TDataDirectory& directory, const std::string& table, const TRow& row,
                     bool keepAutoInc = false) {
    TDataCursor cursor(directory);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    cursor.InitRecordBuffer(record.data());
    for (std::size_t i = 0; i < row.size(); ++i) {
      PutValue(cursor, record.data(), static_cast<std::int32_t>(i + 1), row[i]);
    }
    try {
      cursor.AppendRecord(record.data(), false, false, keepAutoInc, false, true);
    } catch (...) {
      cursor.CloseCursor();
      throw;
    }
    cursor.CloseCursor();
  }
};

TEST_F(IdentityTest, IsTheLastValueTheSessionsAppendsGenerated) {
  // Before any append: 0, in a canned result even when a live one is asked.
  EXPECT_EQ(Identity(), "0");
  EXPECT_FALSE(Select("SELECT @@IDENTITY", true).Live);

  AppendRows("Counted", {{std::nullopt, "a"}, {std::nullopt, "b"}, {std::nullopt, "c"}});
  EXPECT_EQ(Identity(), "3");

  const struct {
    const char* What;
    std::string Table;
    TRow Row;
    bool KeepAutoInc;
    const char* Expected;
  } cases[] = {
      // A value the caller gives is not generated: the counter moves, the
      // session's value does not.
      {"caller's value", "Counted", {"50", "d"}, false, "3"},
      {"next generated", "Counted", {std::nullopt, "e"}, false, "51"},
      {"table without auto-increment", "Plain", {"1", "p"}, false, "51"},
      // A copy keeping its values (a null stays null) generates nothing.
      {"kept values", "Counted", {std::nullopt, "f"}, true, "51"},
      {"generated again", "Counted", {std::nullopt, "g"}, false, "52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Append(*directory_, c.Table, c.Row, c.KeepAutoInc);
    EXPECT_EQ(Identity(), c.Expected);
  }
  EXPECT_EQ(ReadRows("Counted").back(), (TRow{"52", "g"}));
}

// Each cursor remembers what it handed out; a later append of one cursor
// that generates nothing must not bring back its own earlier value over a
// newer one of another cursor of the session.
TEST_F(IdentityTest, TheNewestGeneratedValueOfAnyCursorOfTheSession) {
  auto first = NewCursor("Counted");
  auto second = NewCursor("Counted");
  first->OpenCursor();
  second->OpenCursor();
  std::vector<std::uint8_t> record(first->RecordSize(), 0);
  const auto append = [&](TDataCursor& cursor, const TRow& row) {
    cursor.InitRecordBuffer(record.data());
    for (std::size_t i = 0; i < row.size(); ++i) {
      PutValue(cursor, record.data(), static_cast<std::int32_t>(i + 1), row[i]);
    }
    cursor.AppendRecord(record.data(), false, false, false, false, true);
  };
  append(*first, {std::nullopt, "a"});
  append(*second, {std::nullopt, "b"});
  append(*first, {"70", "c"});
  first->CloseCursor();
  second->CloseCursor();
  EXPECT_EQ(Identity(), "2");
}

TEST_F(IdentityTest, InsertStatementsSetTheValueTheirAppendsGenerate) {
  (void)Run("INSERT INTO Counted (Name) VALUES ('a')");
  (void)Run("INSERT INTO Counted (Name) VALUES ('b')");
  EXPECT_EQ(Identity(), "2");
  // A value given in the statement generates nothing.
  (void)Run("INSERT INTO Counted (Id, Name) VALUES (40, 'c')");
  EXPECT_EQ(Identity(), "2");
  (void)Run("INSERT INTO Plain (Id, Name) VALUES (1, 'p')");
  EXPECT_EQ(Identity(), "2");
  (void)Run("INSERT INTO Counted (Name) VALUES ('d')");
  EXPECT_EQ(Identity(), "41");
}

TEST_F(IdentityTest, AnAppendTakenBackLeavesTheValue) {
  AppendRows("Counted", {{std::nullopt, "a"}});
  engine_.SetTriggerHandler([](const TTriggerCall& call) {
    if (call.Kind == TTriggerKind::tkAfterInsert) throw std::runtime_error("refused");
  });
  EXPECT_THROW(Append(*directory_, "Counted", {std::nullopt, "b"}), std::runtime_error);
  engine_.SetTriggerHandler({});
  EXPECT_EQ(Identity(), "1");
  EXPECT_EQ(ReadRows("Counted").size(), 1u);
}

TEST_F(IdentityTest, EachSessionSeesOnlyItsOwnValue) {
  TDataSession other(engine_);
  other.SetPrivateDir(session_->PrivateDir());
  TDataDirectory& otherDirectory = other.OpenDirectory("other", dir_.path(), false, false, 0);
  AppendRows("Counted", {{std::nullopt, "a"}, {std::nullopt, "b"}});
  Append(otherDirectory, "Counted", {std::nullopt, "c"});
  EXPECT_EQ(Identity(), "2");
  EXPECT_EQ(Identity(otherDirectory), "3");
  AppendRows("Counted", {{std::nullopt, "d"}});
  EXPECT_EQ(Identity(), "4");
  EXPECT_EQ(Identity(otherDirectory), "3");
  // The statement is prepared once; each execution reads the value anew.
  auto statement = Prepared("SELECT @@IDENTITY");
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(ReadResult(*statement).Rows, (Rows{{"4"}}));
  AppendRows("Counted", {{std::nullopt, "e"}});
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(ReadResult(*statement).Rows, (Rows{{"5"}}));
  other.CloseDirectory(&otherDirectory, true);
}

TEST_F(IdentityTest, ThePlanOfAnIdentityQuery) {
  AppendRows("Counted", {{std::nullopt, "a"}});
  auto statement = Prepared("SELECT @@IDENTITY");
  statement->ExecuteStatement({}, true);
  std::vector<std::string> lines;
  for (const std::string& line : statement->Plan()) {
    lines.push_back(line.rfind(">>>>> ", 0) == 0 ? line.substr(0, line.find(" in ")) : line);
  }
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("Result set will be canned"));
  EXPECT_TRUE(has("Result set will consist of one or more rows"));
  EXPECT_TRUE(has("Tables Involved"));
  EXPECT_TRUE(has(">>>>> 1 rows affected"));
}

}  // namespace
}  // namespace korvel::testing
