// EXPORT and IMPORT through SQL: a table's records written to a text file
// and read into a new table of the same definition come back the same,
// with every text option; in a session a server runs, the file stays in
// the database's directory.

#include <filesystem>

#include "sql/ddl_executor.h"
#include "sql/tests/ddl_test_support.h"
#include "storage/session/data_session.h"

namespace korvel::testing {
namespace {

// Each fixture test starts from a Claim table of 25 records, whose source rows stay in rows_ as
// the expected values. Statements run through Run, and their effect is checked by row counts, by
// reading tables back as texts and by looking at the files. Text files go to files_, a folder
// apart from the database's dir_, so a path into it is an outside path for a session a server
// runs. The last test calls ResolveTextFileName directly, with an engine and session of its own.
const char* const kDefinition =
    " (Id INTEGER, Name VARCHAR(20), Amount FLOAT, Day DATE, Done BOOLEAN, PRIMARY KEY (Id))";

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

class DdlTextFilesTest : public DdlFixture {
 protected:
  void SetUp() override {
    (void)Run(std::string("CREATE TABLE Claim") + kDefinition);
    for (int i = 1; i <= 25; ++i) {
      // Name holds both the default delimiter and quotes, as in Name, "1", so a writer that failed
      // to quote or double them would break the round trip.
      TRow row = {std::to_string(i), "Name, \"" + std::to_string(i) + "\"",
                  std::to_string(i * 1.25), std::to_string(738000 + i), std::to_string(i % 2)};
      // Amount is NULL in rows 5, 10, 15, 20 and 25, Name in rows 7, 14 and 21; no row lacks both.
      if (i % 5 == 0) row[2] = std::nullopt;
      if (i % 7 == 0) row[1] = std::nullopt;
      rows_.push_back(row);
    }
    AppendRows("Claim", rows_);
  }

  std::vector<TRow> rows_;
  TempDir files_;
};

TEST_F(DdlTextFilesTest, ExportThenImportGivesTheSameRecords) {
  struct TCase {
    const char* Options;
  };
  const TCase cases[] = {
      {""},
      {" DELIMITER ';' WITH HEADERS"},
      {" DELIMITER '|' DATE 'dd/mm/yyyy' DECIMAL ','"},
      {" WITH HEADERS COLUMNS (Id, Name, Amount, Day, Done)"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options);
    // The increment happens here, so the table name below takes the same number: claims1.txt goes
    // with Copy1.
    const std::string file = files_.file("claims" + std::to_string(++n) + ".txt");
    const std::string table = "Copy" + std::to_string(n);
    auto exported = Run("EXPORT TABLE Claim TO \"" + file + "\"" + c.Options);
    EXPECT_EQ(exported->RowsAffected(), 25);
    (void)Run("CREATE TABLE " + table + kDefinition);
    auto imported = Run("IMPORT TABLE " + table + " FROM \"" + file + "\"" + c.Options);
    EXPECT_EQ(imported->RowsAffected(), 25);
    // Both tables have Id as primary key and ReadRows follows the primary index, so the rows
    // compare without sorting.
    EXPECT_EQ(ReadRows(table), ReadRows("Claim"));
  }
}

TEST_F(DdlTextFilesTest, ColumnsChooseAndOrderTheFields) {
  const std::string file = files_.file("two.txt");
  (void)Run("EXPORT TABLE Claim TO \"" + file + "\" COLUMNS (Name, Id)");
  const std::string text = ReadWholeFile(file);
  // Quotes inside the text are doubled and the integer stands bare. The cut is made before the
  // line feed, so the carriage return of the line ending remains.
  EXPECT_EQ(text.substr(0, text.find('\n')), "\"Name, \"\"1\"\"\",1\r");
  (void)Run("CREATE TABLE Two (Id INTEGER, Name VARCHAR(20), Amount FLOAT, Day DATE, Done BOOLEAN)");
  (void)Run("IMPORT TABLE Two FROM \"" + file + "\" COLUMNS (Name, Id)");
  std::vector<TRow> expected;
  // Fields left out of COLUMNS come back NULL.
  for (const TRow& row : rows_) expected.push_back({row[0], row[1], std::nullopt, std::nullopt, std::nullopt});
  // Two has no primary key, so its reading order is not tied to Id and both sides are sorted.
  EXPECT_EQ(Sorted(ReadRows("Two")), Sorted(expected));
  EXPECT_NE(RunCode("EXPORT TABLE Claim TO \"" + file + "\" COLUMNS (Nope)"), KORVEL_NONE);
}

TEST_F(DdlTextFilesTest, AServerRunSessionKeepsFilesInTheDatabaseDirectory) {
  session_->SetServerRun(true);
  // Two dots are refused even inside a plain name such as a..b.txt.
  const char* const refused[] = {"../up.txt", "sub/x.txt", "sub\\x.txt", "c:x.txt", "..",
                                 "a..b.txt"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RunCode(std::string("EXPORT TABLE Claim TO \"") + name + "\""), KORVEL_SQLEXEC);
    EXPECT_EQ(RunCode(std::string("IMPORT TABLE Claim FROM \"") + name + "\""), KORVEL_SQLEXEC);
  }
  EXPECT_EQ(RunCode("EXPORT TABLE Claim TO \"" + files_.file("abs.txt") + "\""), KORVEL_SQLEXEC);
  // The refusal must come before the file is created; the local export below writes this same
  // path.
  EXPECT_FALSE(FileExists(files_.file("abs.txt")));
  // A plain name is a file of the database's directory.
  EXPECT_EQ(Run("EXPORT TABLE Claim TO \"inside.txt\"")->RowsAffected(), 25);
  EXPECT_TRUE(FileExists(dir_.file("inside.txt")));
  (void)Run(std::string("CREATE TABLE Back") + kDefinition);
  EXPECT_EQ(Run("IMPORT TABLE Back FROM \"inside.txt\"")->RowsAffected(), 25);
  EXPECT_EQ(ReadRows("Back"), ReadRows("Claim"));

  // A local session takes any path.
  session_->SetServerRun(false);
  EXPECT_EQ(Run("EXPORT TABLE Claim TO \"" + files_.file("abs.txt") + "\"")->RowsAffected(), 25);
  EXPECT_TRUE(FileExists(files_.file("abs.txt")));
}

TEST(TextFileNameTest, ResolvesByTheSessionsKind) {
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  TempDir dir;
  TDataSession session(engine);
  TDataDirectory& directory = session.OpenDirectory("db", dir.path(), false, false, 0);
  EXPECT_EQ(ResolveTextFileName(directory, "/tmp/x.txt"), "/tmp/x.txt");
  session.SetServerRun(true);
  // Nothing is put between the two parts, so Path() has to end with a separator.
  EXPECT_EQ(ResolveTextFileName(directory, "x.txt"), directory.Path() + "x.txt");
  EXPECT_EQ(CodeOf([&] { (void)ResolveTextFileName(directory, ""); }), KORVEL_SQLEXEC);
  session.CloseDirectory(&directory, true);
}

}  // namespace
}  // namespace korvel::testing
