/*
 * Runs literal cases through a cursor's text export and import and compares file bytes, record
 * counts, rows and error positions exactly. The export test fills a source table, writes a file,
 * then feeds the same job to an empty target table, so one case checks both directions. The import
 * tests write their files by hand, to reach forms the export does not produce and lines that must
 * fail. Cases share the fixture's directory, so each one either uses table names of its own or
 * deletes its table before the next begins.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cursor/textfiles/tests/text_table_fixture.h"
#include "storage/engine/engine_error.h"

namespace korvel::testing {
namespace {

class TextTransfer : public TextTableFixture {};

// Fields gives the file's column order, which need not be the table's, and may leave fields out.
// Expected is the whole file, including the name line when Names is set and the CR LF after the
// last record.
struct TExportCase {
  std::string Label;
  std::vector<TTextRow> Rows;
  std::vector<std::string> Fields;
  char Delimiter;
  bool Names;
  std::string DateFormat;
  std::string TimeFormat;
  char Decimal;
  std::string Expected;
};

// Each file as the export writes it, byte for byte; importing the file
// into an empty table gives back the rows (BLOBs come back NULL).
TEST_F(TextTransfer, ExportWritesExactFilesThatImportBack) {
  // The time part is milliseconds since midnight: 13 * 60 + 5 is 785 minutes, times 60 plus 9 is
  // 47109 seconds, so 47109000. The second case expects it back as 13.05.09.
  const double stamp = EncodeTimestamp(Day(2026, 12, 13), ((13 * 60 + 5) * 60 + 9) * 1000);
  // Rows are positional: Id, Name, Amount, Day, Flag, Stamp, Code. A NULL string is written as
  // nothing at all, without quotes, so in the first case the NULL Code and the BLOB Note leave
  // just the two commas after the name.
  const std::vector<TExportCase> cases = {
      {"quotes doubled, NULL and BLOB empty, name line",
       {{1, "a\"b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       {"Id", "Name", "Code", "Note"},
       ',', true, "yyyy-mm-dd", "hh:nn:ss", '.',
       "Id,Name,Code,Note\r\n1,\"a\"\"b\",,\r\n"},
      {"dates and decimals in the given formats",
       {{2, std::nullopt, 1.5, Day(2026, 12, 13), true, stamp, "x"},
        {-3, "it's", -0.25, Day(1999, 1, 2), false, std::nullopt, std::nullopt}},
       {"Id", "Amount", "Day", "Flag", "Stamp", "Name"},
       ';', false, "dd/mm/yyyy", "hh.nn.ss", ',',
       "2;1,5;13/12/2026;True;13/12/2026 13.05.09;\r\n"
       "-3;-0,25;02/01/1999;False;;\"it's\"\r\n"},
      {"tab delimiter",
       {{7, "a b", 2.0, std::nullopt, std::nullopt, std::nullopt, "c\td"}},
       {"Name", "Id", "Code"},
       '\t', true, "yyyy-mm-dd", "hh:nn:ss", '.',
       "Name\tId\tCode\r\n\"a b\"\t7\t\"c\td\"\r\n"},
      {"blank delimiter",
       {{8, "two words", 0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       {"Id", "Name", "Amount"},
       ' ', false, "yyyy-mm-dd", "hh:nn:ss", '.',
       "8 \"two words\" 0.5\r\n"},
      {"a record of NULLs",
       {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        {9, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       {"Id", "Name"},
       ',', false, "yyyy-mm-dd", "hh:nn:ss", '.',
       ",\r\n9,\r\n"},
  };
  // The counter gives every case its own source table, target table and file (S0, D0 and S0.txt,
  // then S1 and so on), so no rows carry over between cases.
  int n = 0;
  for (const TExportCase& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string source = "S" + std::to_string(n);
    const std::string target = "D" + std::to_string(n);
    ++n;
    MakeTable(source);
    MakeTable(target);
    auto cursor = OpenTable(source);
    for (const TTextRow& row : c.Rows) Append(*cursor, row, "a BLOB value");
    TTextTransferJob job = Job(*cursor, source + ".txt", c.Fields);
    job.Delimiter = c.Delimiter;
    job.WithFieldNames = c.Names;
    job.DateFormat = c.DateFormat;
    job.TimeFormat = c.TimeFormat;
    job.DecimalSeparator = c.Decimal;
    // The result counts records, not lines: the first case returns 1 although its file also has a
    // name line.
    EXPECT_EQ(cursor->ExportTable(job), static_cast<std::int32_t>(c.Rows.size()));
    EXPECT_EQ(ReadWholeFile(job.FileName), c.Expected);

    // Only the listed fields travel.
    std::vector<TTextRow> expected;
    // A field left out of the list must come back NULL, so the expected row starts out empty and
    // takes over listed fields only. In the second case Code holds "x" but is not listed, and the
    // row read back has no Code.
    for (const TTextRow& row : c.Rows) {
      TTextRow kept;
      for (const std::string& f : c.Fields) {
        if (f == "Id") kept.Id = row.Id;
        if (f == "Name") kept.Name = row.Name;
        if (f == "Amount") kept.Amount = row.Amount;
        if (f == "Day") kept.Day = row.Day;
        if (f == "Flag") kept.Flag = row.Flag;
        if (f == "Stamp") kept.Stamp = row.Stamp;
        if (f == "Code") kept.Code = row.Code;
      }
      expected.push_back(kept);
    }
    auto into = OpenTable(target);
    // The job is passed on unchanged, because the import can read the values only with the
    // delimiter, formats and separator they were written with. The record of NULLs counts here
    // too: with two columns its line is a lone comma, not an empty line.
    EXPECT_EQ(into->ImportTable(job), static_cast<std::int32_t>(c.Rows.size()));
    EXPECT_EQ(Rows(*into), expected);
    into->CloseCursor();
    cursor->CloseCursor();
  }
}

// Fields may be empty when Names is set, as the file's first line then supplies the columns.
// Expected lists the table's rows after the import, in the order of the lines.
struct TImportCase {
  std::string Label;
  std::string File;
  std::vector<std::string> Fields;
  char Delimiter;
  bool Names;
  std::vector<TTextRow> Expected;
};

TEST_F(TextTransfer, ImportReadsTheFormsOfTheFile) {
  constexpr std::nullopt_t kNull = std::nullopt;
  // With a blank as delimiter, blanks are not skipped before a value: in "3  4" the two blanks
  // enclose an empty Name, and 4 lands in Amount. With a comma, "  1 ,   \"x\"" still gives 1 and
  // x. The last case cuts 16 letters to the 10 that Code holds.
  const std::vector<TImportCase> cases = {
      {"single quotes", "1,'it''s'\r\n2,'a\"b'\r\n", {"Id", "Name"}, ',', false,
       {{1, "it's", kNull, kNull, kNull, kNull, kNull}, {2, "a\"b", kNull, kNull, kNull, kNull, kNull}}},
      {"last line without CR LF", "1,\"a\"\r\n2,\"b\"", {"Id", "Name"}, ',', false,
       {{1, "a", kNull, kNull, kNull, kNull, kNull}, {2, "b", kNull, kNull, kNull, kNull, kNull}}},
      {"CR alone at the very end", "1,\"a\"\r", {"Id", "Name"}, ',', false,
       {{1, "a", kNull, kNull, kNull, kNull, kNull}}},
      {"LF-only lines", "1,\"a\"\n2,\"b\"\n3,\"c\"", {"Id", "Name"}, ',', false,
       {{1, "a", kNull, kNull, kNull, kNull, kNull}, {2, "b", kNull, kNull, kNull, kNull, kNull}, {3, "c", kNull, kNull, kNull, kNull, kNull}}},
      {"tab delimiter", "1\t\"a b\"\t2.5\r\n", {"Id", "Name", "Amount"}, '\t', false,
       {{1, "a b", 2.5, kNull, kNull, kNull, kNull}}},
      {"blank delimiter", "1 \"a b\" 2.5\r\n3  4\r\n", {"Id", "Name", "Amount"}, ' ', false,
       {{1, "a b", 2.5, kNull, kNull, kNull, kNull}, {3, kNull, 4.0, kNull, kNull, kNull, kNull}}},
      {"blanks before values skipped", "  1 ,   \"x\"\r\n", {"Id", "Name"}, ',', false,
       {{1, "x", kNull, kNull, kNull, kNull, kNull}}},
      {"name line in another order, empty name skipped",
       "Name,,Id\r\n\"x\",junk,7\r\n\"y\",,8\r\n", {}, ',', true,
       {{7, "x", kNull, kNull, kNull, kNull, kNull}, {8, "y", kNull, kNull, kNull, kNull, kNull}}},
      {"name line replaces the caller's list", "Code,Id\r\n\"k\",5\r\n", {"Id", "Name"}, ',',
       true, {{5, kNull, kNull, kNull, kNull, kNull, "k"}}},
      {"fewer values than fields", "1\r\n", {"Id", "Name", "Amount"}, ',', false,
       {{1, kNull, kNull, kNull, kNull, kNull, kNull}}},
      {"empty lines are no records", "\r\n1\r\n\r\n\n2\r\n", {"Id"}, ',', false,
       {{1, kNull, kNull, kNull, kNull, kNull, kNull}, {2, kNull, kNull, kNull, kNull, kNull, kNull}}},
      {"BLOB column stays NULL", "1,\"text\"\r\n", {"Id", "Note"}, ',', false,
       {{1, kNull, kNull, kNull, kNull, kNull, kNull}}},
      {"string cut to the field", "1,\"abcdefghijklmnop\"\r\n", {"Id", "Code"}, ',', false,
       {{1, kNull, kNull, kNull, kNull, kNull, "abcdefghij"}}},
  };
  int n = 0;
  for (const TImportCase& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string name = "I" + std::to_string(n++);
    MakeTable(name);
    auto cursor = OpenTable(name);
    WriteWholeFile(files_.file(name + ".txt"), c.File);
    TTextTransferJob job = Job(*cursor, name + ".txt", c.Fields);
    job.Delimiter = c.Delimiter;
    job.WithFieldNames = c.Names;
    // Neither name lines nor empty lines may be counted: the five lines of the empty-lines case
    // give 2.
    EXPECT_EQ(cursor->ImportTable(job), static_cast<std::int32_t>(c.Expected.size()));
    EXPECT_EQ(Rows(*cursor), c.Expected);
    cursor->CloseCursor();
  }
}

// Line and Column count from 1, and a name line counts as a line. RecordsBefore is the number of
// rows that must remain in the table after the failure.
struct TMalformedCase {
  std::string Label;
  std::string File;
  std::vector<std::string> Fields;
  bool Names;
  ErrorCode Code;
  std::string Message;
  std::int32_t Line;
  std::int32_t Column;
  std::int32_t RecordsBefore;
};

TEST_F(TextTransfer, MalformedImportStopsWithLineAndColumn) {
  // Shared start of the messages with code KORVEL_IMPORTERROR. The unknown-name case has another
  // code and a message of its own, so it goes without.
  const std::string head = "An error occurred during the import into the table 'T' - ";
  // Columns point at the offending place: a missing quote is reported at the opening one (column 3
  // of 2,"b), a surplus value at its first character (column 7 of 2,"b",3). The NUL case passes
  // its length, 11 bytes, because a string built from the bare literal would end at the NUL.
  const std::vector<TMalformedCase> cases = {
      {"missing quote", "1,\"a\"\r\n2,\"b\r\n", {"Id", "Name"}, false, KORVEL_IMPORTERROR,
       head + "Missing \" in import data", 2, 3, 1},
      {"CR without LF", "1,\"a\"\r\n2,\"b\"\rx\r\n", {"Id", "Name"}, false, KORVEL_IMPORTERROR,
       head + "Expected #10 but instead found x in import data", 2, 7, 1},
      {"too many values", "1,\"a\"\r\n2,\"b\",3\r\n", {"Id", "Name"}, false, KORVEL_IMPORTERROR,
       head + "Invalid number of fields in import data", 2, 7, 1},
      {"bad value", "1,\"a\"\r\n2,\"b\"\r\nxy,\"c\"\r\n", {"Id", "Name"}, false,
       KORVEL_IMPORTERROR, head + "Invalid expression xy found  in import data", 3, 1, 2},
      {"bad date", "1,2026-13-01\r\n", {"Id", "Day"}, false, KORVEL_IMPORTERROR,
       head + "Invalid expression 2026-13-01 found  in import data", 1, 3, 0},
      {"NUL before the end", std::string("1\r\n2\0,\"b\"\r\n", 11), {"Id", "Name"}, false,
       KORVEL_IMPORTERROR, head + "Invalid expression #0 found  in import data", 2, 2, 1},
      {"no fields", "1\r\n", {}, false, KORVEL_IMPORTERROR,
       head + "No fields specified in import data", 1, 1, 0},
      {"name line naming no field", ",\r\n1\r\n", {}, true, KORVEL_IMPORTERROR,
       head + "No fields specified in import data", 1, 2, 0},
      {"unknown name", "Id,Nope\r\n1,2\r\n", {}, true, KORVEL_OUTOFRANGE,
       "Invalid field number or name 'Nope' specified for the table 'T'", 1, 4, 0},
      {"columns past the name line", "Id\r\n1\r\n2,3\r\n", {}, true, KORVEL_IMPORTERROR,
       head + "Invalid number of fields in import data", 3, 3, 1},
      {"two values in one column", "1,\"a\"\r\n2,\"b\"c\r\n", {"Id", "Name"}, false,
       KORVEL_IMPORTERROR, head + "Expected , but instead found c in import data", 2, 6, 1},
  };
  for (const TMalformedCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // The table has the same name in every case because the expected messages quote it.
    MakeTable("T");
    {
      auto cursor = OpenTable("T");
      WriteWholeFile(files_.file("bad.txt"), c.File);
      TTextTransferJob job = Job(*cursor, "bad.txt", c.Fields);
      job.WithFieldNames = c.Names;
      try {
        (void)cursor->ImportTable(job);
        // This failure does not end the test, so the cursor is still closed and the table deleted
        // before the next case.
        ADD_FAILURE() << "no error";
      } catch (const EKORVELEngineError& error) {
        EXPECT_EQ(error.ErrorCode(), c.Code);
        // The text from what() starts with the engine's prefix and the error number; the case's
        // Message holds only what follows.
        EXPECT_EQ(std::string(error.what()),
                  "KORVEL Engine Error # " + std::to_string(c.Code) + " " + c.Message);
        EXPECT_EQ(error.ErrorLine(), c.Line);
        EXPECT_EQ(error.ErrorColumn(), c.Column);
        EXPECT_EQ(error.ErrorTableName(), "T");
      }
      // Closed before the reader opens the table, so the rows counted below come from a fresh
      // cursor and not from the one whose import failed.
      cursor->CloseCursor();
    }
    {
      // The records appended before the error are in the table for
      // whoever opens it next.
      auto reader = OpenTable("T");
      EXPECT_EQ(static_cast<std::int32_t>(Rows(*reader).size()), c.RecordsBefore);
      reader->CloseCursor();
    }
    // Must come after both cursors are closed; the next case makes a table T again and relies on
    // finding it empty.
    directory_->DeleteTable("T");
  }
}

}  // namespace
}  // namespace korvel::testing
