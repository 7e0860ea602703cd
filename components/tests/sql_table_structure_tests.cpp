// A table made by SQL CREATE TABLE and the same definition made through the
// table component's structure builder are the same files: data-file header
// and field descriptors, index-file header, index descriptors and the
// full-text parameters, byte for byte (the moment of the last update
// aside).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "components/tests/table_fixture.h"
#include "framework/strings.h"
#include "sql/query_statement.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"

namespace korvel::testing {
namespace {

// Each definition is written twice, once as SQL text and once as a callback that fills the table
// component's field definitions, index definitions and create arguments. The test creates a table
// T from each form in its own temporary folder, one through CreateTable and one through a query
// statement on a bare data engine. Files then reads a folder back as one string with the
// table-specific bytes blanked, and the two strings must be equal. Both tables must be closed
// before their files are read.
struct TSameDefinition {
  const char* Name;
  const char* Sql;
  // The stop word list comes from the caller because the create arguments hold just a pointer to
  // it, so it has to outlive the callback.
  std::function<void(TKORVELTable&, TTableCreateArguments&, TStringList&)> Component;
};

// The callbacks add fields in the order of the SQL columns, since descriptors are compared by
// position. Field number 0 leaves the numbering to the structure builder.
std::vector<TSameDefinition> Definitions() {
  return {
      {"EveryType",
       "CREATE TABLE T (A SMALLINT, B WORD, C INTEGER, D AUTOINC, E LARGEINT, F FLOAT, G MONEY, "
       "H DECIMAL(20,4), I BOOLEAN, J DATE, K TIME, L TIMESTAMP, M VARCHAR(30), N CHAR(12), "
       "O GUID, P BYTES(16), Q VARBYTES(24), R BLOB, S MEMO, U GRAPHIC)",
       [](TKORVELTable& t, TTableCreateArguments&, TStringList&) {
         TKORVELFieldDefs& f = t.FieldDefs();
         f.Add(0, "A", ftSmallint, 0, false);
         f.Add(0, "B", ftWord, 0, false);
         f.Add(0, "C", ftInteger, 0, false);
         f.Add(0, "D", ftAutoInc, 0, false);
         f.Add(0, "E", ftLargeint, 0, false);
         f.Add(0, "F", ftFloat, 0, false);
         f.Add(0, "G", ftCurrency, 0, false);
         // For ftBCD the size argument carries the decimals, so DECIMAL(20,4) becomes 4 and the
         // precision of 20 is not passed.
         f.Add(0, "H", ftBCD, 4, false);
         f.Add(0, "I", ftBoolean, 0, false);
         f.Add(0, "J", ftDate, 0, false);
         f.Add(0, "K", ftTime, 0, false);
         f.Add(0, "L", ftDateTime, 0, false);
         f.Add(0, "M", ftString, 30, false);
         f.Add(0, "N", ftFixedChar, 12, false);
         // A GUID in text form with its braces is 38 characters long; the SQL type takes no
         // length, so it has to arrive at the same number.
         f.Add(0, "O", ftGuid, 38, false);
         f.Add(0, "P", ftBytes, 16, false);
         f.Add(0, "Q", ftVarBytes, 24, false);
         f.Add(0, "R", ftBlob, 0, false);
         f.Add(0, "S", ftMemo, 0, false);
         f.Add(0, "U", ftGraphic, 0, false);
       }},
      {"ColumnOptionsAndPrimaryKey",
       "CREATE TABLE T (Name VARCHAR(30) DESCRIPTION 'the name' NOT NULL DEFAULT 'x' MIN 'a' "
       "MAX 'zz' CHARCASE UPPER, Amount DECIMAL(20,2) DEFAULT 0 MINIMUM -5, "
       "Notes MEMO COMPRESS 6, Code CHAR(4) CHARCASE LOWER, "
       "CONSTRAINT pk NOCASE PRIMARY KEY (Name DESC, Amount) COMPRESS FULL)",
       [](TKORVELTable& t, TTableCreateArguments&, TStringList&) {
         TKORVELFieldDefs& f = t.FieldDefs();
         // After the required flag come default, minimum, maximum and description, whatever order
         // the SQL clauses stand in.
         f.Add(0, "Name", ftString, 30, true, "x", "a", "zz", "the name",
               TFieldCharCase::fcUpperCase);
         f.Add(0, "Amount", ftBCD, 2, false, "0", "-5");
         f.Add(0, "Notes", ftMemo, 0, false, "", "", "", "", TFieldCharCase::fcNoChange, 6);
         f.Add(0, "Code", ftFixedChar, 4, false, "", "", "", "", TFieldCharCase::fcLowerCase);
         // DESC follows Name alone, so Name is the one descending field and Amount stays
         // ascending. The constraint name pk is not passed on: the primary index has an empty
         // name. ixUnique is left out here and given in the next definition, and both must match a
         // PRIMARY KEY clause.
         t.IndexDefs().Add("", "Name;Amount", ixPrimary | ixCaseInsensitive | ixDescending,
                           "Name", TIndexCompression::icFull);
       }},
      {"UniqueColumnsAndTableOptions",
       "CREATE TABLE T (Id INTEGER UNIQUE, Code VARCHAR(8) NOT NULL UNIQUE, Notes MEMO, "
       "Day DATE, PRIMARY KEY (Day, RecordID) COMPRESS DUPBYTE "
       "TEXT INDEX (Notes, Code) STOP WORDS 'a an the' SPACE CHARS ' ,;' INCLUDE CHARS '-_' "
       "DESCRIPTION 'Claims' INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 "
       "USER MINOR VERSION 4 USER MAJOR VERSION 3)",
       [](TKORVELTable& t, TTableCreateArguments& a, TStringList& stopWords) {
         TKORVELFieldDefs& f = t.FieldDefs();
         f.Add(0, "Id", ftInteger, 0, false);
         f.Add(0, "Code", ftString, 8, true);
         f.Add(0, "Notes", ftMemo, 0, false);
         f.Add(0, "Day", ftDate, 0, false);
         // A UNIQUE column corresponds to a unique index that bears the column's name, added in
         // column order.
         t.IndexDefs().Add("Id", "Id", ixUnique);
         t.IndexDefs().Add("Code", "Code", ixUnique);
         t.IndexDefs().Add("", "Day;RecordID", ixPrimary | ixUnique, "",
                           TIndexCompression::icDuplicateByte);
         a.TextIndexFields = "Notes;Code";
         // SQL gives the stop words as one string separated by spaces, the component as one list
         // entry per word.
         for (const char* word : {"a", "an", "the"}) stopWords.Add(word);
         a.TextIndexStopWords = &stopWords;
         a.TextIndexSpaceChars = " ,;";
         a.TextIndexIncludeChars = "-_";
         a.Description = "Claims";
         a.IndexPageSize = 8192;
         a.BlobBlockSize = 1024;
         // Replaces the 1 that the test sets before it runs the callback. The SQL text names the
         // minor version first, so 4 is the minor and 3 the major.
         a.UserMajorVersion = 3;
         a.UserMinorVersion = 4;
       }},
      {"Encrypted",
       "CREATE TABLE T (Id INTEGER, Name VARCHAR(10), PRIMARY KEY (Id) ENCRYPTED WITH 'secret')",
       [](TKORVELTable& t, TTableCreateArguments& a, TStringList&) {
         t.FieldDefs().Add(0, "Id", ftInteger, 0, false);
         t.FieldDefs().Add(0, "Name", ftString, 10, false);
         t.IndexDefs().Add("", "Id", ixPrimary);
         a.Encrypted = true;
         // Both sides need the same password, because enciphered bytes are compared as they stand
         // on disk.
         a.Password = "secret";
       }},
  };
}

class SqlTableStructureTest : public TableFixture {
 protected:
  // The table's files with what differs from table to table taken out:
  // the last-update moment of the data-file header and the table stamp of
  // every header (of an enciphered index or BLOB header, from the 8-byte
  // block that holds it to the header's end, as the cipher chains).
  static std::string Files(const std::string& folder) {
    std::string dat = ReadWholeFile(folder + "/T.dat");
    TableFileHeader header;
    EXPECT_EQ(header.Decode(reinterpret_cast<const std::uint8_t*>(dat.data())), KORVEL_NONE);
    // Checked before the stamp is blanked; afterwards a table written without one would look the
    // same as any other.
    EXPECT_NE(header.TableStamp, 0u);
    header.LastUpdate = 0;
    header.TableStamp = 0;
    std::uint8_t image[kTableFileHeaderSize];
    // Just the header is encoded anew; the field descriptors and whatever follows them stay as
    // read.
    header.Encode(image);
    dat.replace(0, kTableFileHeaderSize, reinterpret_cast<const char*>(image),
                kTableFileHeaderSize);
    auto maskStamp = [&](std::string file, std::size_t at) {
      // A file too short to hold a header is returned as it is, so the comparison still shows the
      // difference.
      if (file.size() < kTableFileHeaderSize) return file;
      // Rounds down to the cipher block: a stamp at offset 20 would be blanked from 16 on, since
      // 20 / 8 * 8 is 16. In a plain file exactly the 8 bytes of the stamp go.
      const std::size_t from = header.Encrypted ? at / 8 * 8 : at;
      const std::size_t to = header.Encrypted ? kTableFileHeaderSize : at + 8;
      for (std::size_t i = from; i < to; ++i) file[i] = '\0';
      return file;
    };
    std::string all = dat + "|" +
                      maskStamp(ReadWholeFile(folder + "/T.idx"), index_header_offset::kTableStamp);
    // The BLOB file is optional. If just one of the two tables has it, the extra part makes the
    // strings differ.
    if (std::filesystem::exists(folder + "/T.blb")) {
      all += "|" + maskStamp(ReadWholeFile(folder + "/T.blb"), blob_header_offset::kTableStamp);
    }
    return all;
  }
};

TEST_F(SqlTableStructureTest, CreateTableWritesWhatTheStructureBuilderWrites) {
  for (const TSameDefinition& d : Definitions()) {
    SCOPED_TRACE(d.Name);
    TempDir built;
    {
      TTestTable& table = NewTable("T");
      table.SetDatabaseName(built.path());
      TTableCreateArguments arguments;
      arguments.UserMajorVersion = 1;  // the SQL default
      // Declared beside the arguments so that it is still alive when CreateTable follows the
      // pointer to it.
      TStringList stopWords;
      d.Component(table, arguments, stopWords);
      table.CreateTable(arguments);
    }
    TempDir bySql;
    {
      TDataEngine engine;
      engine.StartEngine("korvel.lck");
      TDataSession session(engine);
      TDataDirectory& directory = session.OpenDirectory("db", bySql.path(), false, false, 0);
      {
        // The inner block destroys the statement before the directory it was made on is closed.
        TQueryStatement statement(directory);
        statement.PrepareStatement(d.Sql);
        statement.ExecuteStatement({}, false);
      }
      session.CloseDirectory(&directory, true);
    }
    // Lets go of the component's table before its files are read, and leaves the fixture empty for
    // the next definition's T.
    tables_.clear();
    EXPECT_EQ(Files(bySql.path()), Files(built.path()));
  }
}

}  // namespace
}  // namespace korvel::testing
