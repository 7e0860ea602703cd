// Table names of source tables: the path part names the database, a bare
// name takes the statement's database, the data extension is dropped and
// the alias defaults to the table name.

#include <string>
#include <vector>

#include "sql/tests/sql_test_support.h"
#include "testing/temp_dir.h"

namespace korvel::testing {
namespace {

// Checks how a name given to SetTableName is split into database, table and alias, with expected
// results held as plain C strings. ExpectNames runs a list of cases against whichever directory a
// test passes in: one on disk, the fixture's in-memory one, or one opened while the engine is set
// as a server. The remaining tests work on the fixture's own statement and cover setting names
// repeatedly and alias clashes during preparation.
struct NameCase {
  const char* Given;
  const char* Database;
  const char* Table;
};

class SourceTableTest : public ::testing::Test, protected SqlFixture {
 protected:
  // A source table of a block of a statement on that directory.
  void ExpectNames(TDataDirectory& directory, const std::vector<NameCase>& cases) {
    TQueryStatement statement(directory);
    for (const NameCase& c : cases) {
      // A new table for each case, so no alias or database carries over from the case before.
      TSourceTable table(*statement.Query());
      table.SetTableName(c.Given);
      EXPECT_EQ(table.DatabaseName, c.Database) << c.Given;
      EXPECT_EQ(table.TableName, c.Table) << c.Given;
      EXPECT_EQ(table.Alias, c.Table) << c.Given;
    }
  }
};

TEST_F(SourceTableTest, NamesResolveAgainstAStatementOnDisk) {
  TempDir dir;
  TDataDirectory& disk = session_->OpenDirectory("db", dir.path(), false, false, 0);
  // The cases hold this string's raw c_str() pointer, so it must outlive them.
  const std::string path = dir.path();
  // Only the .dat ending goes, in either letter case; .txt stays in the name. Forward slashes
  // become backslashes, so c:/data/Claim.dat gives c:\data and Claim.
  ExpectNames(disk, {
                        {"Claim", path.c_str(), "Claim"},
                        {"Claim.dat", path.c_str(), "Claim"},
                        {"Claim.DAT", path.c_str(), "Claim"},
                        {"Claim.txt", path.c_str(), "Claim.txt"},
                        {"other\\Claim", "other", "Claim"},
                        {"other\\\\Claim.dat", "other", "Claim"},
                        {"c:\\data\\Claim", "c:\\data", "Claim"},
                        {"c:/data/Claim.dat", "c:\\data", "Claim"},
                        {"c:Claim", "c:", "Claim"},
                        {"Memory\\Claim", "Memory", "Claim"},
                        {"\\memory\\Claim", "Memory", "Claim"},
                        {"\\\\server\\share\\Claim", "\\\\server\\share", "Claim"},
                    });
  // The statement made in ExpectNames is already destroyed here, before its directory closes.
  session_->CloseDirectory(&disk, true);
}

TEST_F(SourceTableTest, NamesResolveAgainstTheInMemoryDatabase) {
  ExpectNames(*directory_, {
                               {"Claim", "Memory", "Claim"},
                               {"Memory\\Claim.dat", "Memory", "Claim"},
                               {"/data/Claim", "\\data", "Claim"},
                           });
}

TEST_F(SourceTableTest, AServerResolvesNamesByDatabaseName) {
  engine_.SetServerEngine(true);
  TempDir dir;
  TDataDirectory& named = session_->OpenDirectory("Claims", dir.path(), true, false, 0);
  // A bare name now gives the directory's name, not its path.
  ExpectNames(named, {
                         {"Claim", "Claims", "Claim"},
                         {"\\Other\\Claim", "Other", "Claim"},
                         {"Other\\\\Claim.dat", "Other", "Claim"},
                     });
  session_->CloseDirectory(&named, true);
  // Reset before the fixture's destructor closes the in-memory directory.
  engine_.SetServerEngine(false);
}

TEST_F(SourceTableTest, TheSameNameAgainChangesNothingAndTheAliasStays) {
  TSourceTable table(*statement_->Query());
  table.SetTableName("other\\Claim");
  table.SetAlias("c");
  // A marker: parsing the name again would put "other" back.
  table.DatabaseName = "changed";
  table.SetTableName("other/Claim");  // the same name once slashes are turned
  EXPECT_EQ(table.DatabaseName, "changed");
  EXPECT_EQ(table.Alias, "c");
  // A bare name after a pathed one: the statement's database, the alias kept.
  table.SetTableName("Payment");
  EXPECT_EQ(table.DatabaseName, "Memory");
  EXPECT_EQ(table.TableName, "Payment");
  EXPECT_EQ(table.Alias, "c");
  table.SetAlias("d");
  EXPECT_EQ(table.Alias, "d");
}

TEST_F(SourceTableTest, TheSameTableUnderTwoAliasesIsTwoSourceTables) {
  ASSERT_FALSE(Prepare("SELECT a.x FROM Claim a, \"Memory\\Claim.dat\" b WHERE a.k = b.k"));
  const TDataQuery& root = *statement_->Query();
  ASSERT_EQ(root.sourceTables.size(), 2u);
  EXPECT_EQ(root.sourceTables[1]->TableName, "Claim");
  EXPECT_EQ(root.sourceTables[1]->Alias, "b");
  // Number counts from 1, so index 1 holds 2.
  EXPECT_EQ(root.sourceTables[1]->Number, 2);
  EXPECT_EQ(root.FirstSourceTable(), root.sourceTables[0].get());
  // Without an alias the second would clash with the first.
  const auto raised = Prepare("SELECT x FROM Claim, \"Memory\\Claim.dat\"");
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Message, "Duplicate table or table correlation name Claim in SELECT SQL statement");
  // Column 15 is where the first Claim starts; the quoted second name starts at 22.
  EXPECT_EQ(raised->Column, 15);
}

}  // namespace
}  // namespace korvel::testing
