// Structure statements run one after another on one table with records:
// after each, the table's fields and indexes are those of a model of the
// expected structure, a refused statement raises its error and changes
// nothing, and every record reads back with the values it had.

#include <map>

#include "sql/tests/ddl_test_support.h"

namespace korvel::testing {
namespace {

// Walks one table of 12 records through a fixed list of structure statements and compares it with
// a model after each. Steps gives every statement with its expected error, fields and indexes; the
// test runs them in order through RunCode and checks FieldShape, IndexShape and ReadRows. Each
// step starts from the structure the one before it left, so adding, removing or moving a step
// means correcting the expectations of those after it. A second test checks the message texts of
// refused definitions.
struct TDdlStep {
  const char* Sql;
  // KORVEL_NONE also stands for statements that are accepted and do nothing, such as IF EXISTS on
  // a missing column.
  ErrorCode Error;
  // The fields and indexes after the step (as FieldShape / IndexShape
  // give them).
  std::vector<std::string> Fields;
  // The primary index comes first and has no name, just its columns in brackets; named indexes
  // follow with their flags.
  std::vector<std::string> Indexes;
  // A column renamed by the step: old name, new name.
  std::pair<const char*, const char*> Renamed{nullptr, nullptr};
};

// The shapes carry type codes as numbers in text form; taking them from the constants keeps the
// expectations in step with those.
const std::string kInt = std::to_string(field_type::kInteger);
const std::string kStr = std::to_string(field_type::kString);
const std::string kFlt = std::to_string(field_type::kFloat);
const std::string kBool = std::to_string(field_type::kBoolean);

// A size of 0 is left out: F("Name", kStr, 20) ends in ":20", while F("Id", kInt) stops after the
// type code.
std::string F(const std::string& name, const std::string& type, int size = 0) {
  return name + ":" + type + (size != 0 ? ":" + std::to_string(size) : std::string());
}

std::vector<TDdlStep> Steps() {
  // Title is Name after its rename and widening from 20 to 40, so the two do not appear in one
  // step together.
  const auto id = F("Id", kInt);
  const auto name = F("Name", kStr, 20);
  const auto amount = F("Amount", kFlt);
  const auto note = F("Note", kStr, 30);
  const auto title = F("Title", kStr, 40);
  const auto flag = F("Flag", kBool);
  // Positions count from 1, and one past the end means last: AT 9 moves Id behind Amount, AT 1
  // brings it back. A primary key can be replaced by dropping and adding it in one statement,
  // while ADD alone is refused. Once DROP INDEX Claim.PRIMARY has left "(RecordID)" in its place,
  // ADD PRIMARY KEY works without a DROP. IF NOT EXISTS goes by the index name: ByAmount keeps its
  // two columns though the statement lists one.
  return {
      {"ALTER TABLE Claim ADD Note VARCHAR(30) AT 1", KORVEL_NONE, {note, id, name, amount}, {"(Id)"}},
      {"ALTER TABLE Claim ADD Note VARCHAR(30)", KORVEL_SQLPARSE, {note, id, name, amount}, {"(Id)"}},
      {"ALTER TABLE Claim ADD IF NOT EXISTS Note VARCHAR(30)", KORVEL_NONE,
       {note, id, name, amount}, {"(Id)"}},
      {"ALTER TABLE Claim REDEFINE Name Title VARCHAR(40)", KORVEL_NONE,
       {note, id, title, amount}, {"(Id)"}, {"Name", "Title"}},
      {"ALTER TABLE Claim DROP Note", KORVEL_NONE, {id, title, amount}, {"(Id)"}},
      {"ALTER TABLE Claim DROP Missing", KORVEL_SQLPARSE, {id, title, amount}, {"(Id)"}},
      {"ALTER TABLE Claim DROP IF EXISTS Missing", KORVEL_NONE, {id, title, amount}, {"(Id)"}},
      {"ALTER TABLE Claim REDEFINE Missing INTEGER", KORVEL_SQLPARSE, {id, title, amount}, {"(Id)"}},
      {"ALTER TABLE Claim ADD PRIMARY KEY (Title)", KORVEL_SQLPARSE, {id, title, amount}, {"(Id)"}},
      {"ALTER TABLE Claim DROP PRIMARY KEY, ADD PRIMARY KEY (Title)", KORVEL_NONE,
       {id, title, amount}, {"(Title)"}},
      {"ALTER TABLE Claim REDEFINE Id AT 9", KORVEL_NONE, {title, amount, id}, {"(Title)"}},
      {"ALTER TABLE Claim REDEFINE Id AT 1", KORVEL_NONE, {id, title, amount}, {"(Title)"}},
      // The model keeps no mark of AT 0 being written: the column goes last.
      {"ALTER TABLE Claim ADD Flag BOOLEAN AT 0", KORVEL_NONE, {id, title, amount, flag},
       {"(Title)"}},
      {"ALTER TABLE Claim ADD Flag2 BOOLEAN, DROP Flag2", KORVEL_NONE, {id, title, amount, flag},
       {"(Title)"}},
      {"ALTER TABLE Claim", KORVEL_NONE, {id, title, amount, flag}, {"(Title)"}},
      {"CREATE INDEX ByAmount ON Claim (Amount DESC, Id)", KORVEL_NONE,
       {id, title, amount, flag}, {"(Title)", "ByAmount(Amount DESC,Id)"}},
      {"CREATE INDEX ByAmount ON Claim (Amount)", KORVEL_INDEXEXISTS,
       {id, title, amount, flag}, {"(Title)", "ByAmount(Amount DESC,Id)"}},
      {"CREATE INDEX IF NOT EXISTS ByAmount ON Claim (Amount)", KORVEL_NONE,
       {id, title, amount, flag}, {"(Title)", "ByAmount(Amount DESC,Id)"}},
      {"CREATE UNIQUE NOCASE INDEX ByTitle ON Claim (Title) COMPRESS FULL", KORVEL_NONE,
       {id, title, amount, flag},
       {"(Title)", "ByAmount(Amount DESC,Id)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"CREATE INDEX Bad ON Claim (Nothing)", KORVEL_SQLPARSE, {id, title, amount, flag},
       {"(Title)", "ByAmount(Amount DESC,Id)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"DROP INDEX Claim.ByAmount", KORVEL_NONE, {id, title, amount, flag},
       {"(Title)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"DROP INDEX IF EXISTS Claim.ByAmount", KORVEL_NONE, {id, title, amount, flag},
       {"(Title)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"DROP INDEX Claim.ByAmount", KORVEL_INVALIDINDEXNAME, {id, title, amount, flag},
       {"(Title)", "ByTitle(Title) UNIQUE NOCASE"}},
      // No index named: refused, the primary index stays.
      {"DROP INDEX Claim", KORVEL_SQLPARSE, {id, title, amount, flag},
       {"(Title)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"DROP INDEX Claim.PRIMARY", KORVEL_NONE, {id, title, amount, flag},
       {"(RecordID)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"DROP INDEX IF EXISTS Claim.PRIMARY", KORVEL_NONE, {id, title, amount, flag},
       {"(RecordID)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"ALTER TABLE Claim ADD PRIMARY KEY (Id DESC)", KORVEL_NONE, {id, title, amount, flag},
       {"(Id DESC)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"CREATE TABLE Claim (X INTEGER)", KORVEL_TABLEEXISTS, {id, title, amount, flag},
       {"(Id DESC)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"CREATE TABLE IF NOT EXISTS Claim (X INTEGER)", KORVEL_NONE, {id, title, amount, flag},
       {"(Id DESC)", "ByTitle(Title) UNIQUE NOCASE"}},
      {"ALTER TABLE IF EXISTS Nothing ADD X INTEGER", KORVEL_NONE, {id, title, amount, flag},
       {"(Id DESC)", "ByTitle(Title) UNIQUE NOCASE"}},
  };
}

class DdlSequenceTest : public DdlFixture {};

TEST_F(DdlSequenceTest, EachStatementLeavesTheModelledStructureAndTheRecords) {
  (void)Run("CREATE TABLE Claim (Id INTEGER, Name VARCHAR(20), Amount FLOAT, PRIMARY KEY (Id))");
  // The records as a model: column name -> value text, per record.
  std::vector<std::map<std::string, std::optional<std::string>>> model;
  std::vector<TRow> rows;
  for (int i = 1; i <= 12; ++i) {
    // Names run from "Claim 99" down to "Claim 88" as Id rises. They are all different, so Title
    // can later become the primary key, and their order is the reverse of Id order.
    TRow row = {std::to_string(i), "Claim " + std::to_string(100 - i),
                std::to_string(i * 2.5)};
    // Records 4, 8 and 12 have a null Amount, so nulls too must come through each change of
    // structure.
    if (i % 4 == 0) row[2] = std::nullopt;
    rows.push_back(row);
    // Keyed by column name, so moving a column needs no change to the model; a rename does.
    model.push_back({{"Id", row[0]}, {"Name", row[1]}, {"Amount", row[2]}});
  }
  AppendRows("Claim", rows);

  for (const TDdlStep& step : Steps()) {
    SCOPED_TRACE(step.Sql);
    // Taken afresh before each step, for comparison if the step is meant to be refused.
    const std::string before = FileBytes("Claim.dat");
    EXPECT_EQ(RunCode(step.Sql), step.Error);
    if (step.Error != KORVEL_NONE) {
      // A refused statement must leave the data file byte for byte the same, not merely the same
      // in structure.
      EXPECT_EQ(FileBytes("Claim.dat"), before);
    }
    // A null first name marks a step that renames nothing.
    if (step.Renamed.first != nullptr) {
      for (auto& record : model) {
        // The value is copied to the new name before the old entry is erased; the other way round
        // it would be lost.
        record[step.Renamed.second] = record[step.Renamed.first];
        record.erase(step.Renamed.first);
      }
    }
    const std::vector<std::string> fields = FieldShape("Claim");
    EXPECT_EQ(fields, step.Fields);
    EXPECT_EQ(IndexShape("Claim"), step.Indexes);
    std::vector<TRow> expected;
    for (const auto& record : model) {
      TRow row;
      // Follows the table's own field order, so each expected row lines up with what ReadRows
      // returns.
      for (const std::string& shape : fields) {
        // Cuts the shape at its first colon, so a Title shape with type and size becomes "Title".
        const std::string column = shape.substr(0, shape.find(':'));
        const auto found = record.find(column);
        // Columns added by a step, Note and Flag, are not in the model, so null is expected for
        // them in every record.
        row.push_back(found != record.end() ? found->second : std::nullopt);
      }
      expected.push_back(row);
    }
    // Both sides are sorted because the primary index goes from Id to Title to RecordID to Id
    // DESC, and the reading order may change with it.
    EXPECT_EQ(Sorted(ReadRows("Claim")), Sorted(expected));
  }
}

// The errors of refused definitions name what is wrong and where.
TEST_F(DdlSequenceTest, RefusedDefinitionsSayWhy) {
  (void)Run("CREATE TABLE Claim (Id INTEGER, Name VARCHAR(20), PRIMARY KEY (Id))");
  struct TCase {
    const char* Sql;
    const char* Message;
  };
  const TCase cases[] = {
      {"ALTER TABLE Claim ADD Name INTEGER", "Duplicate Name column not allowed in ALTER TABLE SQL statement"},
      {"ALTER TABLE Claim DROP Nope",
       "Expected column name but instead found Nope in ALTER TABLE SQL statement"},
      {"ALTER TABLE Claim ADD PRIMARY KEY (Name)",
       "Cannot REDEFINE an existing primary index using the ADD keyword in ALTER TABLE SQL "
       "statement"},
      {"CREATE INDEX I ON Claim (Nope)",
       "Expected column name but instead found Nope in CREATE INDEX SQL statement"},
      {"CREATE TABLE T2 (A INTEGER, PRIMARY KEY (Nope))",
       "Expected column name but instead found Nope in CREATE TABLE SQL statement"},
      {"DROP INDEX Claim", "Missing index name in DROP INDEX SQL statement"},
  };
  // Each case is refused, so Claim stays as created and the cases do not depend on their order.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(RunError(c.Sql), c.Message);
  }
  // Column A was valid, yet the bad key must stop the whole CREATE TABLE: no T2 may be left
  // behind.
  EXPECT_FALSE(directory_->TableExists("T2", false, false));
}

}  // namespace
}  // namespace korvel::testing
