// CreateTable, DeleteTable, TableExists, definitions read back from the
// table, the database shared by two tables, record streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_session.h"
#include "components/tests/table_fixture.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using testing::MessageOf;
using testing::TableFixture;
using testing::TTestTable;

// Runs the table component's whole-table operations and checks what lies on disk or reads back
// afterwards. Tables are usually made through one component and inspected through a fresh one, so
// the answers come from the stored table and not from definitions the maker still holds. Many
// checks end on Use().Held(): an operation on a closed table takes the database for its duration
// and has to give it back, also when it fails. EngineCodeOf turns an engine error into its code
// and gives 0 when nothing is thrown; other exceptions pass through it.
template <class F>
ErrorCode EngineCodeOf(F&& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

using TableOperations = TableFixture;

TEST_F(TableOperations, APrimaryGivenSecondMovesFirstAndDefinitionsComeBack) {
  TTestTable& maker = NewTable("Visit");
  maker.FieldDefs().Add(0, "Visit", ftInteger, 0, true);
  maker.FieldDefs().Add(0, "Patient ID", ftString, 24, false, "", "", "", "who came",
                        TFieldCharCase::fcUpperCase);
  maker.FieldDefs().Add(0, "Day", ftDate, 0, false);
  // Only ixUnique is passed; the descending field Day makes the table report ixDescending as well.
  maker.IndexDefs().Add("ByDay", "Day;Visit", ixUnique, "Day", TIndexCompression::icDuplicateByte);
  // The primary index is given second and without a name, and has to come back at position 0 with
  // a display name of its own.
  maker.IndexDefs().Add("", "Visit", ixPrimary | ixUnique);
  maker.IndexDefs().Add("ByPatient", "Patient ID", ixCaseInsensitive, "", TIndexCompression::icFull);
  maker.CreateTable();
  EXPECT_TRUE(maker.TableExists());

  TTestTable& reader = NewTable("Visit");
  TKORVELIndexDefs& indexes = reader.IndexDefs();
  indexes.Update();
  ASSERT_EQ(indexes.Count(), 3);
  EXPECT_EQ(indexes[0]->Name(), "");
  EXPECT_EQ(indexes[0]->DisplayName(), "<Primary>");
  EXPECT_EQ(indexes[0]->Fields(), "Visit");
  EXPECT_EQ(indexes[0]->Options(), ixPrimary | ixUnique);
  EXPECT_EQ(indexes[1]->Name(), "ByDay");
  EXPECT_EQ(indexes[1]->Fields(), "Day;Visit");
  EXPECT_EQ(indexes[1]->DescFields(), "Day");
  EXPECT_EQ(indexes[1]->Options(), ixUnique | ixDescending);
  EXPECT_EQ(indexes[1]->Compression(), TIndexCompression::icDuplicateByte);
  EXPECT_EQ(indexes[2]->Name(), "ByPatient");
  EXPECT_EQ(indexes[2]->Options(), ixCaseInsensitive);
  EXPECT_EQ(indexes[2]->Compression(), TIndexCompression::icFull);

  TKORVELFieldDefs& fields = reader.FieldDefs();
  fields.Update();
  ASSERT_EQ(fields.Count(), 3);
  EXPECT_TRUE(fields.Find("Visit")->Required());
  EXPECT_EQ(fields.Find("Patient ID")->Size(), 24);
  EXPECT_EQ(fields.Find("Patient ID")->Description(), "who came");
  EXPECT_EQ(fields.Find("Patient ID")->CharCase(), TFieldCharCase::fcUpperCase);
  EXPECT_EQ(fields.Find("Day")->DataType(), ftDate);
  // Reading the definitions is not a change by the user.
  EXPECT_FALSE(reader.StoreDefs());
  // The database taken for each reading of the definitions has been given back.
  EXPECT_FALSE(reader.Use().Held());
  reader.CheckInvariants();
  // Nor is opening; a definition changed by the application is.
  reader.Open();
  EXPECT_FALSE(reader.StoreDefs());
  // Opening does not append the table's fields to the definitions already read; there are still
  // three.
  EXPECT_EQ(reader.FieldDefs().Count(), 3);
  reader.Close();
  reader.FieldDefs().Add(0, "Extra", ftInteger, 0, false);
  EXPECT_TRUE(reader.StoreDefs());
}

TEST_F(TableOperations, WithoutAPrimaryTheTableGetsTheDefaultOnRecordID) {
  CreateClaim();
  TTestTable& reader = NewTable();
  reader.IndexDefs().Update();
  // The default primary comes on top of the two indexes CreateClaim defines and takes position 0,
  // which moves ByNumber to 1.
  ASSERT_GE(reader.IndexDefs().Count(), 3);
  EXPECT_EQ(reader.IndexDefs()[0]->Fields(), "RecordID");
  EXPECT_NE(reader.IndexDefs()[0]->Options() & ixPrimary, 0);
  EXPECT_EQ(reader.IndexDefs()[1]->Name(), "ByNumber");
  EXPECT_EQ(reader.IndexDefs()[2]->Fields(), "Patient ID;Number");
}

TEST_F(TableOperations, RefusedDefinitionsLeaveNoFileOnDisk) {
  // One refused set of definitions. When message is set, the refusal is compared by its text and
  // code is ignored; otherwise it is compared by the engine code.
  struct TCase {
    const char* what;
    int fields;
    int indexes;
    int keyFields;
    bool twoPrimaries;
    ErrorCode code;
    const char* message;
  };
  // In the third row the default primary counts too: 31 definitions and the one on RecordID make
  // 32 indexes. In the fourth a single index asks for 129 of 130 fields.
  const TCase cases[] = {
      {"two primaries", 3, 2, 1, true, 0, "Only one primary index allowed per table"},
      {"1024 fields", 1024, 0, 1, false, KORVEL_FLDLIMIT, nullptr},
      {"31 index definitions without a primary", 40, 31, 1, false, KORVEL_INDEXLIMIT, nullptr},
      {"129 key fields", 130, 1, 129, false, KORVEL_INDEXLIMIT, nullptr},
  };
  for (const TCase& c : cases) {
    TTestTable& maker = NewTable("Refused");
    for (int i = 0; i < c.fields; ++i) maker.FieldDefs().Add(0, "F" + std::to_string(i + 1), ftInteger, 0, false);
    for (int i = 0; i < c.indexes; ++i) {
      std::string list;
      // The field numbers wrap at the field count and start one further for each index: with 40
      // fields, index 30 takes F31; with 130 fields and 129 keys the list runs from F1 to F129
      // without a repeat.
      for (int k = 0; k < c.keyFields; ++k) list += (k ? ";F" : "F") + std::to_string((i + k) % c.fields + 1);
      maker.IndexDefs().Add("I" + std::to_string(i), list, c.twoPrimaries ? ixPrimary : 0);
    }
    if (c.message != nullptr) {
      EXPECT_EQ(MessageOf([&] { maker.CreateTable(); }), c.message) << c.what;
    } else {
      EXPECT_EQ(EngineCodeOf([&] { maker.CreateTable(); }), c.code) << c.what;
    }
    EXPECT_FALSE(TableFilesExist("Refused")) << c.what;
    EXPECT_FALSE(maker.TableExists()) << c.what;
    EXPECT_FALSE(maker.Use().Held()) << c.what;
  }
}

TEST_F(TableOperations, CreatingAnExistingTableFailsAndKeepsIt) {
  CreateClaim();
  TTestTable& writer = NewTable();
  writer.Open();
  AddClaim(writer, 1, "P1", 5);
  writer.Close();
  EXPECT_EQ(EngineCodeOf([&] { CreateClaim(); }), KORVEL_TABLEEXISTS);
  writer.Open();
  EXPECT_EQ(writer.RecordCount(), 1);
}

TEST_F(TableOperations, DeleteTableAndTableExists) {
  CreateClaim();
  TTestTable& table = NewTable();
  EXPECT_TRUE(table.TableExists());
  table.Open();
  EXPECT_TRUE(table.TableExists());
  // An open table cannot be deleted, not even through the component that has it open; Close has to
  // come first.
  EXPECT_NE(MessageOf([&] { table.DeleteTable(); }), "");
  table.Close();
  table.DeleteTable();
  EXPECT_FALSE(table.TableExists());
  // TableFilesExist matches any file whose name starts with "Claim.", so a leftover of any
  // extension would show.
  EXPECT_FALSE(TableFilesExist("Claim"));
  EXPECT_FALSE(table.Use().Held());
  EXPECT_NE(MessageOf([&] { table.Open(); }), "");
  EXPECT_FALSE(table.Use().Held());
}

TEST_F(TableOperations, TableExistsWithAnEmptyNameTouchesNoDatabase) {
  TTestTable& table = NewTable("");
  // A session that does not exist would raise the moment the database is
  // bound.
  table.SetSessionName("NoSuchSession");
  // The empty name is answered before the session is looked up; with a name, the same call below
  // raises for the unknown session.
  EXPECT_FALSE(table.TableExists());
  EXPECT_FALSE(table.Use().Held());
  table.SetTableName("Claim");
  EXPECT_EQ(MessageOf([&] { (void)table.TableExists(); }), "Session name 'NoSuchSession' is not valid");
  EXPECT_FALSE(table.Use().Held());
  EXPECT_EQ(MessageOf([&] { NewTable("").Open(); }), "Missing table name");
}

TEST_F(TableOperations, TwoTablesShareOneDatabaseUntilTheLastReasonGoes) {
  // Without this the session may keep a database connected after its last user has gone, and the
  // count at the end could not return to its starting value.
  GetDefaultSession()->SetKeepConnections(false);
  CreateClaim();
  CreateClaim("Other");
  TKORVELSession& session = *GetDefaultSession();
  const int before = session.DatabaseCount();
  TTestTable& first = NewTable();
  TTestTable& second = NewTable("Other");
  first.Open();
  second.Open();
  // The same folder with the other slashes is no change, open or not.
  std::string backslashed = dir_.path();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  // Both calls reach an open table, where a real change raises as shown below; the two spellings
  // count as one folder.
  first.SetDatabaseName(backslashed);
  first.SetDatabaseName(dir_.path());
  EXPECT_EQ(MessageOf([&] { first.SetDatabaseName(dir_.path() + "/elsewhere"); }),
            "Cannot perform this operation on an open dataset");
  ASSERT_NE(first.Database(), nullptr);
  EXPECT_EQ(first.Database(), second.Database());
  EXPECT_EQ(session.DatabaseCount(), before + 1);
  TKORVELDatabase* shared = first.Database();
  EXPECT_EQ(shared->OpenCount(), 2);
  EXPECT_EQ(shared->DataSetCount(), 2);
  first.Close();
  EXPECT_EQ(first.Database(), nullptr);
  EXPECT_EQ(second.Database(), shared);
  EXPECT_TRUE(shared->Connected());
  EXPECT_EQ(shared->OpenCount(), 1);
  // A table operation of the closed table takes the database again.
  EXPECT_TRUE(first.TableExists());
  // TableExists held the database only for the question, so the count is that of the second table
  // alone.
  EXPECT_EQ(shared->OpenCount(), 1);
  second.Close();
  // The last reason released: the on-demand database is gone.
  EXPECT_EQ(session.DatabaseCount(), before);
  // Changing the database of a closed table that holds none is allowed.
  first.SetDatabaseName(dir_.path() + "/");
  first.SetDatabaseName(dir_.path());
  first.CheckInvariants();
}

TEST_F(TableOperations, RecordStreamsRoundTripThroughAClosedAndAnOpenTable) {
  CreateClaim();
  CreateClaim("Copy");
  TTestTable& source = NewTable();
  source.Open();
  for (int n = 1; n <= 30; ++n) AddClaim(source, n, "P" + std::to_string(n), n * 3);
  source.Close();
  TMemoryStream stream;
  source.SaveToStream(stream);  // closed: a temporary cursor
  EXPECT_GT(stream.Size(), 0);
  TTestTable& copy = NewTable("Copy");
  copy.SetIndexFieldNames("Number");
  copy.Open();
  // The test does not rewind the stream between saving and loading; all thirty records still
  // arrive.
  copy.LoadFromStream(stream);  // open: its own cursor
  EXPECT_EQ(copy.RecordCount(), 30);
  ASSERT_TRUE(copy.FindKey({TVariant(17)}));
  EXPECT_EQ(copy.FieldByName("Patient ID")->AsString(), "P17");
  EXPECT_EQ(copy.FieldByName("Amount")->AsInteger(), 51);
  EXPECT_FALSE(source.Use().Held());
}

TEST_F(TableOperations, ExclusiveAndReadOnlyOpens) {
  CreateClaim();
  TTestTable& first = NewTable();
  first.SetExclusive(true);
  first.SetIndexFieldNames("Number");  // the index is found through the opening cursor
  first.Open();
  EXPECT_EQ(MessageOf([&] { first.SetExclusive(false); }), "Cannot perform this operation on an open dataset");
  TTestTable& second = NewTable();
  // The exclusive open shuts out the second component, which must not keep the database after its
  // failed Open.
  EXPECT_NE(MessageOf([&] { second.Open(); }), "");
  EXPECT_FALSE(second.Active());
  EXPECT_FALSE(second.Use().Held());
  first.Close();
  second.SetReadOnly(true);
  second.Open();
  // The first table was closed above, so this open succeeds; read-only then makes Append raise and
  // leaves the state at browse.
  EXPECT_FALSE(second.CanModify());
  EXPECT_NE(MessageOf([&] { second.Append(); }), "");
  EXPECT_EQ(second.State(), TDataSetState::dsBrowse);
}

TEST_F(TableOperations, WithoutItsOwnDefinitionsTheFrameworksAreUsed) {
  TTestTable& maker = NewTable("Plain");
  // The table's own FieldDefs hides the framework's collection of the same name; the base
  // reference reaches it. CreateTable turns to it because the table's own definitions are empty.
  TDataSet& asDataSet = maker;
  asDataSet.FieldDefs().Add("Code", ftString, 12, true);
  asDataSet.FieldDefs().Add("Count", ftInteger);
  maker.CreateTable();
  TTestTable& reader = NewTable("Plain");
  reader.FieldDefs().Update();
  ASSERT_EQ(reader.FieldDefs().Count(), 2);
  EXPECT_EQ(reader.FieldDefs()[0]->Name(), "Code");
  EXPECT_EQ(reader.FieldDefs()[0]->Size(), 12);
  EXPECT_TRUE(reader.FieldDefs()[0]->Required());
  EXPECT_EQ(reader.FieldDefs()[1]->DataType(), ftInteger);
}

TEST_F(TableOperations, ADatabasePlacedForASessionMadeLaterJoinsIt) {
  CreateClaim();
  TKORVELDatabase placed(nullptr);  // in the global session for now
  placed.SetDatabaseName("ClaimsDb");
  placed.SetDirectory(dir_.path());
  placed.SetSessionName("Later");
  TKORVELSession later(nullptr);
  later.SetSessionName("Later");
  // The session now exists under the name the database was given, yet the database has not joined
  // it. That happens when the table's Open looks for ClaimsDb in the session Later.
  ASSERT_EQ(later.FindDatabase("ClaimsDb"), nullptr);
  TTestTable& table = NewTable();
  table.SetDatabaseName("ClaimsDb");
  table.SetSessionName("Later");
  table.Open();
  EXPECT_EQ(table.Database(), &placed);
  EXPECT_EQ(placed.Session(), &later);
  // The table is closed here because placed and later are locals: they are destroyed before the
  // fixture's tables.
  table.Close();
  EXPECT_FALSE(table.Use().Held());
  placed.Close();
}

TEST_F(TableOperations, ADatabaseClosedUnderAnOpenTableClosesTheTableFirst) {
  CreateClaim();
  TTestTable& table = NewTable();
  table.SetIndexFieldNames("Number");
  table.Open();
  // Leaves an insert pending, so the close below has to discard a record and not only a cursor.
  table.Append();
  table.FieldByName("Number")->SetAsInteger(5);
  TKORVELDatabase* database = table.Database();
  ASSERT_NE(database, nullptr);
  database->Close();
  EXPECT_FALSE(table.Active());
  EXPECT_FALSE(table.Use().Held());
  EXPECT_EQ(database->DataSetCount(), 0);
  // Nothing was posted; the table opens again through the same name.
  table.Open();
  EXPECT_EQ(table.RecordCount(), 0);
  EXPECT_TRUE(table.Database()->Connected());
  table.CheckInvariants();
}

// Random definitions created and read back: what the table gives back is
// what was asked for (a primary definition first, descending flags per
// key field, options and compression).
TEST_F(TableOperations, RandomDefinitionsComeBackAsCreated) {
  std::mt19937 random(21);
  for (int round = 0; round < 12; ++round) {
    const std::string name = "Random" + std::to_string(round);
    TTestTable& maker = NewTable(name);
    const int fieldCount = 2 + static_cast<int>(random() % 6);
    std::vector<std::string> names;
    for (int f = 0; f < fieldCount; ++f) {
      names.push_back("Col" + std::to_string(f));
      switch (random() % 3) {
        case 0:
          maker.FieldDefs().Add(0, names.back(), ftInteger, 0, false);
          break;
        case 1:
          maker.FieldDefs().Add(0, names.back(), ftString, 1 + static_cast<int>(random() % 40), false);
          break;
        default:
          maker.FieldDefs().Add(0, names.back(), ftDate, 0, false);
          break;
      }
    }
    // RecordID is not defined above, but the table has it, so indexes may use it. With at least
    // two columns the pool has three names or more, enough for the longest key.
    names.push_back("RecordID");
    struct TExpected {
      std::string name, fields, desc;
      std::uint8_t options;
      TIndexCompression compression;
    };
    std::vector<TExpected> expected;
    const int indexCount = static_cast<int>(random() % 6);
    // About half the rounds or more have no primary, marked by -1; then the default one is
    // expected.
    const int primaryAt = random() % 2 == 0 && indexCount > 0 ? static_cast<int>(random() % indexCount) : -1;
    for (int i = 0; i < indexCount; ++i) {
      // Each index shuffles its own copy, so no field occurs twice in a key.
      std::vector<std::string> pool = names;
      std::shuffle(pool.begin(), pool.end(), random);
      const int keyCount = 1 + static_cast<int>(random() % 3);
      std::string fields;
      std::string desc;
      for (int k = 0; k < keyCount; ++k) {
        fields += (k ? ";" : "") + pool[static_cast<std::size_t>(k)];
        // The descending fields are picked in key order, as the comparison below is on the joined
        // text: key Col2;Col0;Col1 may give Col2;Col1, never Col1;Col2.
        if (random() % 3 == 0) desc += (desc.empty() ? "" : ";") + pool[static_cast<std::size_t>(k)];
      }
      std::uint8_t options = 0;
      if (random() % 2) options |= ixUnique;
      if (random() % 3 == 0) options |= ixCaseInsensitive;
      const bool primary = i == primaryAt;
      if (primary) options |= ixPrimary | ixUnique;
      const auto compression = static_cast<TIndexCompression>(random() % 4);
      const std::string indexName = primary ? "" : "Idx" + std::to_string(i);
      maker.IndexDefs().Add(indexName, fields, options, desc, compression);
      TExpected row{indexName, fields, desc, options, compression};
      // ixDescending was not passed to Add; the table derives it from the descending fields.
      if (!desc.empty()) row.options |= ixDescending;
      if (primary) {
        // The primary is expected first wherever it was added, and the others keep their order:
        // with the primary at 2, indexes 0, 1, 2 come back as 2, 0, 1.
        expected.insert(expected.begin(), row);
      } else {
        expected.push_back(row);
      }
    }
    maker.CreateTable();

    TTestTable& reader = NewTable(name);
    reader.IndexDefs().Update();
    const int offset = primaryAt < 0 ? 1 : 0;  // the default primary on RecordID
    ASSERT_EQ(reader.IndexDefs().Count(), static_cast<int>(expected.size()) + offset) << name;
    if (offset == 1) {
      EXPECT_EQ(reader.IndexDefs()[0]->Fields(), "RecordID") << name;
    }
    // With no primary asked for, expected[0] is compared with definition 1, behind the default
    // one.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const TKORVELIndexDef* def = reader.IndexDefs()[static_cast<int>(i) + offset];
      EXPECT_EQ(def->Name(), expected[i].name) << name << " " << i;
      EXPECT_EQ(def->Fields(), expected[i].fields) << name << " " << i;
      EXPECT_EQ(def->DescFields(), expected[i].desc) << name << " " << i;
      EXPECT_EQ(def->Options(), expected[i].options) << name << " " << i;
      EXPECT_EQ(def->Compression(), expected[i].compression) << name << " " << i;
    }
    reader.IndexDefs().CheckInvariants();
  }
}

TEST_F(TableOperations, TextExportAndImportThroughClosedTables) {
  CreateClaim();
  CreateClaim("Copy");
  TTestTable& source = NewTable();
  source.Open();
  for (int n = 1; n <= 12; ++n) AddClaim(source, n, "P" + std::to_string(n), n + 100);
  source.Close();
  TTextTransferOptions options;
  options.WithFieldNames = true;
  // The Notes memo is left out of the list. Export and import get the same options, so both sides
  // agree on the row of field names.
  source.ExportTable(dir_.file("claims.txt"), {"Number", "Patient ID", "Amount"}, options);
  EXPECT_FALSE(source.Use().Held());
  TTestTable& copy = NewTable("Copy");
  copy.ImportTable(dir_.file("claims.txt"), {"Number", "Patient ID", "Amount"}, options);
  copy.SetIndexFieldNames("Number");
  copy.Open();
  EXPECT_EQ(copy.RecordCount(), 12);
  ASSERT_TRUE(copy.FindKey({TVariant(9)}));
  EXPECT_EQ(copy.FieldByName("Patient ID")->AsString(), "P9");
  EXPECT_EQ(copy.FieldByName("Amount")->AsInteger(), 109);
  // An unknown field name raises, and the closed table still gives the database back.
  EXPECT_NE(MessageOf([&] { source.ExportTable(dir_.file("x.txt"), {"Nope"}, options); }), "");
  EXPECT_FALSE(source.Use().Held());
}

}  // namespace
}  // namespace korvel
