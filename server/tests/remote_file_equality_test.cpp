// The table operations of the engine's cursor run locally and through a
// server on identical tables leave byte-identical files: create, appends,
// index added and deleted, alter with a data-lost question, optimize, copy,
// rename, export and import, a stream saved and loaded, verify, repair,
// upgrade, empty and delete. The last-update time stamps are masked; the
// callbacks each side's caller sees are compared too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "cursor/alter/alter_table.h"
#include "cursor/tables/table_operations.h"
#include "cursor/textfiles/text_job.h"
#include "server/tests/remote_cursor_fixture.h"
#include "storage/engine/engine_error.h"
#include "storage/format/table_format.h"

namespace korvel {
namespace {

using testing::MakeField;
using testing::MakeFieldIndex;
using testing::Files;
using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

// What a caller's callbacks heard, in order.
struct THeard {
  // Grows through the whole test and is not cleared between steps, so the step loop remembers the
  // old length and compares the lines added after it.
  std::vector<std::string> Lines;
  static void Progress(void* self, std::int32_t percent) {
    static_cast<THeard*>(self)->Lines.push_back("progress " + std::to_string(percent));
  }
  // Answers each question with go on and keep asking, so one accepted loss doesn't silence the
  // questions after it. The cause and context are recorded, which makes the order of the questions
  // part of the comparison.
  static void Loss(void* self, std::int32_t cause, const std::string& context, bool& continueOn,
                   bool& stopAsking) {
    static_cast<THeard*>(self)->Lines.push_back("lost " + std::to_string(cause) + " " + context);
    continueOn = true;
    stopAsking = false;
  }
  static void Status(void* self, const std::string& text) {
    // A line's time of day differs between the two runs.
    static_cast<THeard*>(self)->Lines.push_back("status " + text.substr(0, 20));
  }
  // The text is cut to 20 characters as in Status, but the value is kept whole, so a differing
  // value still shows up even where the text after the cut may differ.
  static void Log(void* self, const std::string& text, std::int32_t value) {
    static_cast<THeard*>(self)->Lines.push_back("log " + text.substr(0, 20) + " " +
                                                std::to_string(value));
  }
};

// The helpers are static so that the test's step lambdas can call them without capturing the
// fixture.
class RemoteFileEqualityThreads : public RemoteCursorFixture {
 protected:
  // Id integer, Name string(20), Code string(10), Note BLOB; the primary
  // on Id and "Code".
  static TCreateTableInput Input() {
    TCreateTableInput input;
    input.LocaleId = 1033;
    input.Fields = {MakeField(1, "Id", field_type::kInteger),
                    MakeField(2, "Name", field_type::kString, 20),
                    MakeField(3, "Code", field_type::kString, 10),
                    MakeField(4, "Note", field_type::kBlob, 0, field_subtype::kMemo)};
    // Slot 0 holds the primary, which has an empty name; secondaries start at slot 1. The numbers
    // in braces are the field numbers given to MakeField above, so {3} is Code.
    input.Indexes[0] = MakeFieldIndex(input.Fields, "", {1}, {false}, true);
    input.Indexes[1] = MakeFieldIndex(input.Fields, "Code", {3}, {false}, false);
    // Counts slot 1 but not the primary in slot 0. The alter step puts another index into slot 1
    // and relies on this count still being right.
    input.SecondaryCount = 1;
    return input;
  }

  // The fields a text file carries: all but the BLOB.
  static std::vector<FieldDescriptor> TextFields() {
    std::vector<FieldDescriptor> fields = Input().Fields;
    // Relies on Note being the last field in Input(). A field added after it would be dropped here
    // instead, and the BLOB would end up in the text job.
    fields.pop_back();
    return fields;
  }

  struct TSide {
    // Borrowed from the fixture, not owned; the cursors of every step on this side are built on
    // it.
    TDataDirectory* Directory = nullptr;
    // Where a text file of the table's directory is named from: a path
    // locally, a plain name through the server.
    std::string FilePrefix;
    // Cursors get this member's address as the callbacks' self pointer, so a TSide must stay in
    // place while a cursor made for it is alive.
    THeard Heard;
  };

  // A fresh cursor on the side's directory for one step (freed after it).
  static std::unique_ptr<TDataCursor> CursorOn(TSide& side, const std::string& table) {
    // The callbacks are set before the cursor is handed out, so whatever the step then does,
    // opening included, is already heard. The table need not exist yet: the create step names E
    // before making it.
    auto cursor = std::make_unique<TDataCursor>(*side.Directory);
    cursor->SetTableName(table);
    cursor->SetProgressCallback(&side.Heard, &THeard::Progress);
    cursor->SetDataLossCallback(&side.Heard, &THeard::Loss);
    cursor->SetStatusMessageCallback(&side.Heard, &THeard::Status);
    cursor->SetLogMessageCallback(&side.Heard, &THeard::Log);
    return cursor;
  }

  static void Append(TDataCursor& cursor, std::int32_t id, const std::string& name,
                     const std::string& code) {
    Bytes image = Row(cursor, id, name, code);
    cursor.AppendRecord(image.data(), false, false, false, false, true);
  }
};

// Each step works on the files the earlier ones left, so their order matters: E is created and
// filled, copied to E2, renamed to E3, and E3 then takes the import and the stream before it is
// deleted.
TEST_F(RemoteFileEqualityThreads, OperationsLeaveTheSameFilesLocallyAndThroughTheServer) {
  TSide local{local_, dir_.file("local") + "/", {}};
  TSide remote{&RemoteDirectory(), "", {}};

  using TStep = std::function<void(TSide&)>;
  const std::vector<std::pair<const char*, TStep>> steps = {
      {"create", [](TSide& side) {
         auto cursor = CursorOn(side, "E");
         cursor->SetExclusive(true);
         TCreateTableInput input = Input();
         cursor->CreateTable(input, false, nullptr, TTextCharSet{}, TTextCharSet{});
       }},
      {"create over it", [](TSide& side) {
         // Refused without overwrite, made again with it.
         for (const bool overwrite : {false, true}) {
           // Each attempt gets its own cursor, so the second create doesn't depend on the state
           // the refused one left behind.
           auto cursor = CursorOn(side, "E");
           cursor->SetExclusive(true);
           TCreateTableInput input = Input();
           try {
             cursor->CreateTable(input, overwrite, nullptr, TTextCharSet{}, TTextCharSet{});
             side.Heard.Lines.push_back("created");
           } catch (const EKORVELEngineError& error) {
             // The refusal is caught here because an exception leaving the step would end the
             // test. Recording its code makes both sides have to refuse with the same one.
             side.Heard.Lines.push_back("error " + std::to_string(error.ErrorCode()));
           }
         }
       }},
      {"append", [](TSide& side) {
         auto cursor = CursorOn(side, "E");
         cursor->OpenCursor();
         for (std::int32_t i = 1; i <= 12; ++i) {
           // Twelve rows share five names and four codes: n1 goes to ids 1, 6 and 11, c1 to ids 1,
           // 5 and 9. These repeats are what the later unique index on Name runs into.
           Append(*cursor, i, "n" + std::to_string(i % 5), "c" + std::to_string(i % 4));
         }
         side.Heard.Lines.push_back("size " + std::to_string(cursor->TableSize()));
         cursor->CloseCursor();
       }},
      {"add secondary index", [](TSide& side) {
         auto cursor = CursorOn(side, "E");
         cursor->SetExclusive(true);
         cursor->OpenCursor();
         const TCreateTableInput input = Input();
         // Must be non-unique, since the names already repeat. With Code deleted in the next step,
         // Name is the one secondary left before the alter.
         cursor->AddSecondaryIndex(MakeFieldIndex(input.Fields, "Name", {2}, {false}, false), false);
         cursor->CloseCursor();
       }},
      {"delete index", [](TSide& side) {
         auto cursor = CursorOn(side, "E");
         cursor->SetExclusive(true);
         cursor->OpenCursor();
         cursor->DeleteIndex("Code");
         cursor->CloseCursor();
       }},
      {"alter with a data-lost question", [](TSide& side) {
         auto cursor = CursorOn(side, "E");
         cursor->SetExclusive(true);
         TAlterTableInput input;
         // Starts from the original definition, whose slot 1 still describes Code, and replaces
         // that slot below. With five distinct names in twelve rows, at most five rows can stay
         // under the unique index.
         input.Table = Input();
         // A unique index on Name: the duplicates go, each asked about.
         input.Table.Indexes[1] = MakeFieldIndex(input.Table.Fields, "Name", {2}, {false}, true);
         input.Table.LastAutoInc = -1;
         input.NoBackup = true;
         cursor->AlterTable(input);
       }},
      {"optimize", [](TSide& side) {
         // The table is optimized by the Name index, so this step depends on the alter having left
         // an index of that name.
         auto cursor = CursorOn(side, "E");
         cursor->SetExclusive(true);
         (void)cursor->OptimizeTable("Name", true);
       }},
      {"copy", [](TSide& side) {
         auto cursor = CursorOn(side, "E");
         cursor->OpenCursor();
         cursor->CopyTable("", "E2", true);
         cursor->CloseCursor();
       }},
      {"rename", [](TSide& side) {
         auto cursor = CursorOn(side, "E2");
         cursor->SetExclusive(true);
         cursor->RenameTable("E3");
         // The renamed table's header, read without opening it.
         auto renamed = CursorOn(side, "E3");
         TableFileHeader header;
         (void)renamed->ReadTableHeader(header);
         // Comparing files can't show what a header read returned to its caller, so the values go
         // into the heard lines and are compared there.
         side.Heard.Lines.push_back("header " + std::to_string(header.RecordCount) + " " +
                                    std::to_string(header.FieldCount) + " " +
                                    std::to_string(header.LocaleId));
       }},
      {"export", [](TSide& side) {
         auto cursor = CursorOn(side, "E");
         cursor->OpenCursor();
         TTextTransferJob job;
         // The prefix makes this a path on the local side and a bare name on the remote one. The
         // import step builds the same name to read the file back.
         job.FileName = side.FilePrefix + "e.txt";
         job.Fields = TextFields();
         job.WithFieldNames = true;
         job.Progress = true;
         (void)cursor->ExportTable(job);
         cursor->CloseCursor();
       }},
      {"import", [](TSide& side) {
         auto cursor = CursorOn(side, "E3");
         cursor->SetExclusive(true);
         cursor->OpenCursor();
         // E3 still holds the rows copied from E, and the text file carries the same ids. Without
         // emptying it first, the import would bring in every id a second time.
         cursor->EmptyTable();
         TTextTransferJob job;
         job.FileName = side.FilePrefix + "e.txt";
         job.Fields = TextFields();
         job.WithFieldNames = true;
         (void)cursor->ImportTable(job);
         cursor->CloseCursor();
       }},
      {"stream save and load", [](TSide& side) {
         auto source = CursorOn(side, "E");
         source->OpenCursor();
         // The bytes are held here, so the source can be closed before the target is opened and
         // loaded.
         const Bytes stream = source->SaveToStream(0);
         source->CloseCursor();
         auto target = CursorOn(side, "E3");
         target->SetExclusive(true);
         target->OpenCursor();
         target->EmptyTable();
         target->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), 0);
         target->CloseCursor();
       }},
      {"verify", [](TSide& side) {
         auto cursor = CursorOn(side, "E3");
         // The verdict is recorded, not asserted: the step checks that both sides reach the same
         // one. Unlike the repair below, it doesn't ask for exclusive use.
         side.Heard.Lines.push_back(cursor->VerifyRepairTable(true, false, false, false) ? "sound"
                                                                                            : "faults");
       }},
      {"repair", [](TSide& side) {
         auto cursor = CursorOn(side, "E3");
         cursor->SetExclusive(true);
         side.Heard.Lines.push_back(cursor->VerifyRepairTable(false, false, false, true) ? "sound"
                                                                                            : "faults");
       }},
      {"upgrade", [](TSide& side) {
         auto cursor = CursorOn(side, "E");
         cursor->SetExclusive(true);
         cursor->UpgradeTable();
       }},
      {"empty", [](TSide& side) {
         auto cursor = CursorOn(side, "E");
         cursor->SetExclusive(true);
         cursor->OpenCursor();
         cursor->EmptyTable();
         cursor->CloseCursor();
       }},
      {"delete", [](TSide& side) {
         auto cursor = CursorOn(side, "E3");
         cursor->SetExclusive(true);
         cursor->DeleteTable();
       }},
  };
  for (const auto& [what, step] : steps) {
    // Adds the step's name to any failure reported in this pass, since the assertions below are
    // shared by all steps.
    SCOPED_TRACE(what);
    // Kept as counts, not iterators, because the callbacks append to the vector and may make it
    // reallocate.
    const std::size_t heardLocal = local.Heard.Lines.size();
    const std::size_t heardRemote = remote.Heard.Lines.size();
    // A throw on either side ends the test here, as the later steps would run on tables this one
    // left half done.
    ASSERT_NO_THROW(step(local));
    ASSERT_NO_THROW(step(remote));
    const auto localFiles = Files(dir_.file("local"));
    const auto remoteFiles = Files(dir_.file("db"));
    std::vector<std::string> localNames;
    std::vector<std::string> remoteNames;
    for (const auto& [name, bytes] : localFiles) localNames.push_back(name);
    for (const auto& [name, bytes] : remoteFiles) remoteNames.push_back(name);
    // Has to hold before the contents are compared: equal name lists guarantee that the at() below
    // finds each file.
    ASSERT_EQ(localNames, remoteNames);
    for (const auto& [name, bytes] : localFiles) {
      // Comparing inside EXPECT_TRUE keeps a failure down to the file's name, where EXPECT_EQ
      // would print the bytes. It doesn't stop the loop, so every differing file of the step is
      // named.
      EXPECT_TRUE(bytes == remoteFiles.at(name)) << name << " differs";
    }
    EXPECT_EQ(std::vector<std::string>(local.Heard.Lines.begin() + heardLocal, local.Heard.Lines.end()),
              std::vector<std::string>(remote.Heard.Lines.begin() + heardRemote,
                                       remote.Heard.Lines.end()));
  }
  // The steps did something: the alter asked about lost records, and the
  // files are there.
  bool lostAsked = false;
  // rfind with position 0 matches only at the start of a line, so a status or log text containing
  // the word doesn't count. Looking at the local lines is enough, as the loop has compared the
  // remote ones with them.
  for (const std::string& line : local.Heard.Lines) lostAsked |= line.rfind("lost", 0) == 0;
  EXPECT_TRUE(lostAsked);
  // Comparing the sides would also pass if neither refused to create over an existing table, so
  // the refusal itself is looked for here.
  EXPECT_NE(std::find(local.Heard.Lines.begin(), local.Heard.Lines.end(),
                      "error " + std::to_string(KORVEL_TABLEEXISTS)),
            local.Heard.Lines.end());
}

}  // namespace
}  // namespace korvel
