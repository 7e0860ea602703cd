// The cursor's table operations end to end: create, empty, delete, rename,
// optimise and copy through TDataCursor, on disk.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/fields/tests/field_set_probe.h"
#include "cursor/tables/table_operations.h"
#include "storage/engine/engine_error.h"
#include "storage/format/table_format.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_session.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::MakeField;

// Sets up one secondary index in slot 1 over field 2, a full-text index over field 1 and a memo
// field. Indexes[0] stays as constructed, so the caller names no primary key. Tests take this by
// value and add what they need, such as encryption.
TCreateTableInput ClaimInput() {
  TCreateTableInput input;
  input.Fields = {MakeField(1, "Name", field_type::kString, 30),
                  MakeField(2, "Amount", field_type::kInteger),
                  MakeField(3, "Notes", field_type::kBlob, 0, field_subtype::kMemo)};
  input.SecondaryCount = 1;
  input.Indexes[1].Name = "ByAmount";
  input.Indexes[1].FieldNumbers[0] = 2;
  input.Indexes[kFullTextSlot].FieldNumbers[0] = 1;
  input.Description = "claims";
  return input;
}

// Each test gets its own engine, session and temporary database directory, so names such as Claim
// can recur from test to test without meeting.
class CursorTableOperationsTest : public ::testing::Test {
 protected:
  CursorTableOperationsTest() : session_(std::make_unique<TDataSession>(engine_)) {
    engine_.StartEngine("korvel.lck");
    directory_ = &session_->OpenDirectory("db", dir_.path(), false, false, 0);
  }

  // Names a table without opening it. Exclusive is the default because CreateTable and EmptyTable
  // refuse a shared cursor with KORVEL_NEEDEXCLACCESS; tests pass false to read a table or to
  // provoke that refusal.
  std::unique_ptr<TDataCursor> Cursor(const std::string& name, bool exclusive = true) {
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName(name);
    cursor->SetExclusive(exclusive);
    return cursor;
  }
  // With a null word list CreateTable supplies stop words of its own, 22 of them as the first test
  // checks. The cursor is a temporary that ends with the statement, so none is left holding the
  // new table.
  void Create(const std::string& name, const TLocaleStringList* words = nullptr) {
    TCreateTableInput input = ClaimInput();
    const TTextCharSet none{};
    Cursor(name)->CreateTable(input, false, words, none, none);
  }
  // The name is joined to the directory's path as it stands, so callers pass a bare file name with
  // its extension.
  bool FileThere(const std::string& name) {
    return GetFileRegistry(engine_, false).FileExists(directory_->Path() + name);
  }
  std::vector<std::string> Tables() {
    std::vector<std::string> names;
    directory_->GetTableNames(names, false);
    return names;
  }
  // The stop words a fresh open of the table reads.
  std::vector<std::string> StopWords(const std::string& name) {
    // A new shared cursor is used, so the words come from what the table stores and not from the
    // cursor that wrote them. Callers close their own exclusive cursor first.
    auto cursor = Cursor(name, false);
    cursor->OpenCursor();
    const TLocaleStringList& list = cursor->GetTextIndexStopWords();
    std::vector<std::string> words;
    // The words are copied out because list is only a reference, while the cursor is closed and
    // destroyed before the caller sees the result.
    for (int i = 0; i < list.Count(); ++i) words.push_back(list[i]);
    cursor->CloseCursor();
    return words;
  }

  // Declaration order matters here: session_ is built from engine_, so engine_ must come first.
  // Destruction runs in reverse, which ends the session before the temporary directory and the
  // engine go.
  TDataEngine engine_;
  testing::TempDir dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
};

TEST_F(CursorTableOperationsTest, CreateWritesTheDefinitionAndTheFullTextParameters) {
  TLocaleStringList words;
  words.Add("alpha");
  words.Add("beta");
  Create("Claim", &words);
  // Exactly the two given words come back, so a caller's list replaces the default one and is not
  // added to it.
  EXPECT_EQ(StopWords("Claim"), (std::vector<std::string>{"alpha", "beta"}));
  Create("Other");
  EXPECT_EQ(StopWords("Other").size(), 22u);
  auto cursor = Cursor("Claim", false);
  cursor->OpenCursor();
  EXPECT_EQ(cursor->FieldCount(), 3);
  // The full-text index has a slot of its own and is not counted as a secondary index, hence 1 and
  // not 2.
  EXPECT_EQ(cursor->GetSecondaryIndexCount(), 1);
  // ClaimInput leaves this index unnamed, so the name checked here is one the create supplied.
  EXPECT_EQ(cursor->Table()->GetIndexDescriptor(kFullTextSlot).Name, "Sys Text");
  cursor->CheckInvariants();
  cursor->CloseCursor();
  // The cursor let the table go: nothing is listed.
  EXPECT_EQ(directory_->TableCount(), 0u);
}

TEST_F(CursorTableOperationsTest, CreateChecksItsPreconditionsAndTheName) {
  TCreateTableInput input = ClaimInput();
  const TTextCharSet none{};
  auto shared = Cursor("Claim", false);
  EXPECT_EQ(CodeOf([&] { shared->CreateTable(input, false, nullptr, none, none); }),
            KORVEL_NEEDEXCLACCESS);
  // This cursor is exclusive, so the read-only setting alone accounts for the refusal.
  auto readOnly = Cursor("Claim");
  readOnly->SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { readOnly->CreateTable(input, false, nullptr, none, none); }),
            KORVEL_OSEACCES);
  for (const char* bad : {"../Claim", "x/Claim", "x\\Claim", "C:Claim"}) {
    SCOPED_TRACE(bad);
    // SetTableName runs outside CodeOf and must accept the bad name; the refusal is expected from
    // CreateTable.
    auto cursor = Cursor(bad);
    EXPECT_EQ(CodeOf([&] { cursor->CreateTable(input, false, nullptr, none, none); }),
              KORVEL_OSEACCES);
  }
  Create("Claim");
  EXPECT_EQ(CodeOf([&] { Create("Claim"); }), KORVEL_TABLEEXISTS);
  // One listed table shows that none of the refused creates left another behind, and that the
  // duplicate create did not remove the first.
  EXPECT_EQ(Tables(), std::vector<std::string>{"Claim"});
}

TEST_F(CursorTableOperationsTest, DeleteAndRenameNeedAClosedCursorAndAPlainName) {
  Create("Claim");
  auto cursor = Cursor("Claim");
  cursor->OpenCursor();
  // Delete and rename work on a closed cursor, even when the open one is exclusive and belongs to
  // the caller.
  EXPECT_EQ(CodeOf([&] { cursor->DeleteTable(); }), KORVEL_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { cursor->RenameTable("Other"); }), KORVEL_TABLEOPEN);
  cursor->CloseCursor();
  // The last name holds no separator or drive letter and is still refused, so a check for those
  // characters alone would not be enough.
  for (const char* bad : {"../Other", "sub/Other", "sub\\Other", "D:Other", ".."}) {
    EXPECT_EQ(CodeOf([&] { cursor->RenameTable(bad); }), KORVEL_OSEACCES) << bad;
  }
  // The same cursor succeeds after its refusals, so a refused rename must leave both the table and
  // the cursor's name for it unchanged.
  cursor->RenameTable("Other");
  EXPECT_EQ(Tables(), std::vector<std::string>{"Other"});
  auto other = Cursor("Other");
  other->DeleteTable();
  EXPECT_TRUE(Tables().empty());
  // A file that is no table is not deleted.
  std::string junk(512, '\0');
  junk[prefix_offset::kVersion] = 9;
  testing::WriteWholeFile(dir_.file("Junk.dat"), junk);
  // (Zeros where the signature goes: a damaged header, not another kind.)
  EXPECT_EQ(CodeOf([&] { Cursor("Junk")->DeleteTable(); }), KORVEL_HEADERCORRUPT);
  // The header has to be judged before the file is removed, or the error would come too late to
  // save it.
  EXPECT_TRUE(FileThere("Junk.dat"));
}

TEST_F(CursorTableOperationsTest, HeaderOfAnOpenOrClosedTable) {
  TCreateTableInput input = ClaimInput();
  input.Encrypted = true;
  input.Password = "key";
  input.UserMajorVersion = 3;
  const TTextCharSet none{};
  // The test never calls AddPassword; it relies on the session that created the table being able
  // to open it again.
  Cursor("Secret")->CreateTable(input, false, nullptr, none, none);
  auto cursor = Cursor("Secret", false);
  TableFileHeader closed;
  // ReadTableHeader fills the header and returns the table's password. It is called once closed
  // and once open, and the comparisons below require both routes to agree.
  EXPECT_EQ(cursor->ReadTableHeader(closed), "key");
  cursor->OpenCursor();
  TableFileHeader open;
  EXPECT_EQ(cursor->ReadTableHeader(open), "key");
  cursor->CloseCursor();
  EXPECT_EQ(open.UserMajorVersion, 3);
  EXPECT_EQ(closed.UserMajorVersion, 3);
  EXPECT_EQ(open.PasswordCheck, closed.PasswordCheck);
  EXPECT_EQ(open.FieldCount, closed.FieldCount);
}

TEST_F(CursorTableOperationsTest, EmptyTableResetsTheFilesAndKeepsTheParameters) {
  TLocaleStringList words;
  words.Add("gamma");
  Create("Claim", &words);
  auto cursor = Cursor("Claim");
  cursor->OpenCursor();
  TRecord* record = nullptr;
  // Makes the table non-empty by hand: AllocRecord adds a physical slot, its buffer is released,
  // and the record count and next RecordID are raised separately. EmptyTable then has three
  // different counters to reset.
  ASSERT_TRUE(cursor->AllocRecord(record));
  cursor->ReleaseRecordBuffer(record);
  cursor->IncRecordCount();
  cursor->SetNextRecordID(9);
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), 1);
  // Unlike delete and rename, this runs on an open cursor, which stays open and must show the
  // reset counts at once.
  cursor->EmptyTable();
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), 0);
  EXPECT_EQ(cursor->GetRecordCount(), 0);
  EXPECT_EQ(cursor->GetNextRecordID(), 0);
  cursor->CloseCursor();
  EXPECT_EQ(StopWords("Claim"), std::vector<std::string>{"gamma"});
  // The exclusive cursor was closed above, so this shared open succeeds and the refusal comes from
  // EmptyTable itself.
  auto shared = Cursor("Claim", false);
  shared->OpenCursor();
  EXPECT_EQ(CodeOf([&] { shared->EmptyTable(); }), KORVEL_NEEDEXCLACCESS);
}

TEST_F(CursorTableOperationsTest, OptimiseKeepsTheTableItsParametersAndBackups) {
  TLocaleStringList words;
  words.Add("delta");
  Create("Claim", &words);
  auto cursor = Cursor("Claim");
  cursor->OpenCursor();
  // Records as an append writes them (keys and all), with given RecordIDs.
  cursor->SetKeepRecordIDs(true);
  std::vector<std::uint8_t> buffer(cursor->RecordSize());
  for (int i = 0; i < 3; ++i) {
    cursor->ClearRecordBuffer(buffer.data());
    // Amounts run 10, 9, 8 while RecordIDs run 100, 101, 102, so the order of ByAmount is the
    // reverse of the order of appending.
    const std::int32_t amount = 10 - i;
    cursor->SetFieldValue(2, buffer.data(), false, false, &amount);
    TDataCursor::SetRecordID(buffer.data(), 100 + i);
    cursor->AppendRecord(buffer.data(), false, false, false, false, false);
  }
  cursor->SetKeepRecordIDs(false);
  // Both counters get known values that the rebuilt table must carry over. 102 is the highest
  // RecordID given above, 100 + 2.
  cursor->SetNextRecordID(102);
  cursor->SetNextAutoInc(55);
  EXPECT_EQ(CodeOf([&] { cursor->OptimizeTable("ByAmount", false); }), KORVEL_TABLEOPEN);
  cursor->CloseCursor();
  // The unknown index name is reported with the cursor still closed, so a failed optimise must not
  // leave open what it opened to look the name up.
  EXPECT_EQ(CodeOf([&] { cursor->OptimizeTable("NoSuchIndex", false); }), KORVEL_INVALIDINDEXNAME);
  EXPECT_FALSE(cursor->IsOpen());
  // False as the second argument keeps the old files as backups, which the .dbk, .ibk and .bbk
  // checks below confirm; true leaves none.
  EXPECT_EQ(cursor->OptimizeTable("ByAmount", false), 0);
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_TRUE(FileThere("Claim.dbk"));
  EXPECT_TRUE(FileThere("Claim.ibk"));
  EXPECT_TRUE(FileThere("Claim.bbk"));
  EXPECT_EQ(StopWords("Claim"), std::vector<std::string>{"delta"});
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetRecordCount(), 3);
  EXPECT_EQ(cursor->GetNextRecordID(), 102);
  EXPECT_EQ(cursor->GetLastAutoIncValue(), 55);
  EXPECT_EQ(cursor->GetSecondaryIndexCount(), 1);
  cursor->CloseCursor();
  // Without backup the old files go; older backups are not the swap's.
  for (const char* backup : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) {
    // The backups of the first optimise must be gone before the second runs, or the checks after
    // it would find them and fail for the wrong reason.
    ASSERT_EQ(GetFileRegistry(engine_, false).DeleteFile(directory_->Path() + backup), 0);
  }
  cursor->OptimizeTable("", true);
  for (const char* backup : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) {
    EXPECT_FALSE(FileThere(backup)) << backup;
  }
  // A single listed name shows that the rebuild left no working table behind.
  EXPECT_EQ(Tables(), std::vector<std::string>{"Claim"});
}

TEST_F(CursorTableOperationsTest, CopyBuildsTheCopyBesideAndReplacesAnExistingTable) {
  TLocaleStringList words;
  words.Add("epsilon");
  Create("Claim", &words);
  // Target starts with the default stop words, so finding epsilon there later proves that the copy
  // replaced it.
  Create("Target");
  auto cursor = Cursor("Claim", false);
  cursor->OpenCursor();
  // An empty path means the cursor's own database, and true brings the indexes along. The source
  // may be open and shared, as it is here.
  cursor->CopyTable("", "Target", true);
  EXPECT_EQ(CodeOf([&] { cursor->CopyTable("", "../Target", true); }), KORVEL_OSEACCES);
  // Onto itself: the table is in use, and stays as it was.
  EXPECT_EQ(CodeOf([&] { cursor->CopyTable("", "Claim", true); }), KORVEL_OSEACCES);
  cursor->CloseCursor();
  EXPECT_EQ(StopWords("Target"), std::vector<std::string>{"epsilon"});
  EXPECT_EQ((std::vector<std::string>{"Claim", "Target"}), Tables());
  EXPECT_FALSE(FileThere("Target.dbk"));

  // Into another database, without indexes.
  testing::TempDir other;
  // The source was closed for the checks above and has to be open again to be copied.
  cursor->OpenCursor();
  cursor->CopyTable(other.path() + "/", "Copy", false);
  cursor->CloseCursor();
  TDataDirectory& otherDirectory = session_->OpenDirectory("other", other.path(), false, false, 0);
  TDataCursor copy(otherDirectory);
  copy.SetTableName("Copy");
  copy.OpenCursor();
  EXPECT_EQ(copy.FieldCount(), 3);
  EXPECT_EQ(copy.GetSecondaryIndexCount(), 0);
  // Without indexes the copy falls back to the default primary index and loses the full-text index
  // as well as the secondary one.
  EXPECT_TRUE(copy.HasDefaultPrimaryIndex());
  EXPECT_TRUE(copy.Table()->GetIndexDescriptor(kFullTextSlot).IsEmpty());
  copy.CloseCursor();
}

TEST_F(CursorTableOperationsTest, SetFieldDefinitionsPlacesComputedFieldsAfterTheRecord) {
  auto cursor = Cursor("Result");
  std::vector<FieldDescriptor> fields = {MakeField(1, "A", field_type::kInteger),
                                         MakeField(2, "Total", field_type::kInteger)};
  fields[0].Offset = 25;
  fields[0].StoredSize = 4;
  fields[1].Computed = true;
  cursor->SetFieldDefinitions(fields);
  EXPECT_EQ(cursor->FieldCount(), 2);
  // The stored field ends at 25 + 4 + 1 = 30, its data plus one extra byte, and the computed field
  // starts behind it at 32. The record size follows the same way: 32 + 4 + 1 = 37.
  EXPECT_EQ(cursor->GetFieldDef(2).Descriptor.Offset, 32);
  EXPECT_EQ(cursor->RecordSize(), 37);
  EXPECT_TRUE(cursor->HasComputedFields());
  // Computed columns past the 16-bit offsets are refused; the old list stays.
  std::vector<FieldDescriptor> wide;
  // 200 columns of 512 declared characters need at least 102,400 bytes, while a 16-bit offset
  // reaches no further than 65,535.
  for (std::int16_t n = 1; n <= 200; ++n) {
    wide.push_back(MakeField(n, "C" + std::to_string(n), field_type::kString, 512));
    wide.back().Computed = true;
  }
  EXPECT_EQ(CodeOf([&] { cursor->SetFieldDefinitions(wide); }), KORVEL_RECTOOBIG);
  EXPECT_EQ(cursor->FieldCount(), 2);
  EXPECT_EQ(cursor->RecordSize(), 37);
  // Stored offsets outside the record are refused as well.
  for (const std::uint16_t offset : {std::uint16_t{24}, std::uint16_t{28}, std::uint16_t{60000}}) {
    // Each turn starts from the accepted list and changes one offset. 24 lies just before the
    // accepted 25; 28 would end at 28 + 4 + 1 = 33, past the 32 where the computed field starts.
    std::vector<FieldDescriptor> moved = fields;
    moved[0].Offset = offset;
    EXPECT_EQ(CodeOf([&] { cursor->SetFieldDefinitions(moved); }), KORVEL_INVALIDFLDTYPE) << offset;
  }
  EXPECT_EQ(cursor->RecordSize(), 37);
  // Completion fills in what depends on the cursor: the table name that prefixes QualifiedName,
  // the database name and the field's number in its table.
  cursor->CompleteFieldDefinitions();
  EXPECT_EQ(cursor->GetFieldDef(2).QualifiedName, "Result.Total");
  EXPECT_EQ(cursor->GetFieldDef(1).TableFieldNumber, 1);
  EXPECT_EQ(cursor->GetFieldDef(1).DatabaseName, dir_.path());
}

// A result cursor's stored record grows under the definitions it holds (a
// field widened in place, as a restructure of the table behind it leaves
// them): completing the definitions moves each computed field behind the
// new record, so values written by their definitions read back whole and
// none overwrites another.
TEST_F(CursorTableOperationsTest, CompletingDefinitionsMovesComputedFieldsBehindAGrownRecord) {
  auto cursor = Cursor("Result");
  std::vector<FieldDescriptor> fields = {MakeField(1, "Name", field_type::kString, 4),
                                         MakeField(2, "Total", field_type::kInteger)};
  fields[0].Offset = kRecordPrefixSize;
  fields[0].StoredSize = StoredFieldSize(field_type::kString, 0, 4);
  fields[1].StoredSize = StoredFieldSize(field_type::kInteger, 0, 0);
  fields[1].Computed = true;
  cursor->SetFieldDefinitions(fields);
  // Copied by value, because completion changes the offset this is compared with.
  const std::uint16_t before = cursor->GetFieldDef(2).Descriptor.Offset;
  // A reference into the cursor's own list, read again after CompleteFieldDefinitions, so that
  // call has to update the list in place. DeclaredSize and StoredSize are changed together to keep
  // the definition consistent.
  FieldDescriptor& name = TFieldSetProbe::EditInPlace(*cursor)[0].Descriptor;
  name.DeclaredSize = 40;
  name.StoredSize = StoredFieldSize(field_type::kString, 0, 40);
  cursor->CompleteFieldDefinitions();
  const FieldDescriptor& total = cursor->GetFieldDef(2).Descriptor;
  EXPECT_GT(total.Offset, before);
  EXPECT_GE(total.Offset, kRecordPrefixSize + name.StoredSize + 1u);
  EXPECT_EQ(cursor->RecordSize(), total.Offset + total.StoredSize + 1u);

  std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
  // The text fills all 40 declared characters, so a computed field left at its old offset would
  // overlap it and one of the two reads would fail.
  const std::string text(40, 'n');
  const std::int32_t value = 123456789;
  cursor->SetFieldValue(1, record.data(), false, false, text.c_str());
  cursor->SetFieldValue(2, record.data(), false, true, &value);
  bool isNull = true;
  std::int32_t readValue = 0;
  cursor->GetFieldValue(2, record.data(), isNull, &readValue);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(readValue, value);
  std::vector<char> readText(64, 0);
  cursor->GetFieldValue(1, record.data(), isNull, readText.data());
  EXPECT_FALSE(isNull);
  EXPECT_EQ(std::string(readText.data()), text);
}

TEST_F(CursorTableOperationsTest, ARemoteCursorRaisesTheRemoteErrorAfterTheNameCheck) {
  TDataSession remote(engine_);
  remote.SetSessionType(kSessionRemote);
  TDataDirectory& directory = remote.OpenDirectory("db", "", false, true, 0);
  {
    // The inner block destroys the cursor before CloseDirectory closes the directory it refers to.
    TDataCursor cursor(directory, true);
    cursor.SetTableName("Claim");
    cursor.SetExclusive(true);
    TCreateTableInput input = ClaimInput();
    const TTextCharSet none{};
    EXPECT_EQ(CodeOf([&] { cursor.CreateTable(input, false, nullptr, none, none); }),
              KORVEL_REMOTECONNECT);
    // The pairs of calls fix the order of checks: a bad name gives KORVEL_OSEACCES even on a
    // remote cursor, and a good one gets as far as the remote error.
    EXPECT_EQ(CodeOf([&] { cursor.RenameTable("a/b"); }), KORVEL_OSEACCES);
    EXPECT_EQ(CodeOf([&] { cursor.RenameTable("Other"); }), KORVEL_REMOTECONNECT);
    EXPECT_EQ(CodeOf([&] { cursor.DeleteTable(); }), KORVEL_REMOTECONNECT);
    EXPECT_EQ(CodeOf([&] { cursor.OptimizeTable("", false); }), KORVEL_REMOTECONNECT);
    EXPECT_EQ(CodeOf([&] { cursor.CopyTable("", "..", false); }), KORVEL_OSEACCES);
    TableFileHeader header;
    EXPECT_EQ(CodeOf([&] { (void)cursor.ReadTableHeader(header); }), KORVEL_REMOTECONNECT);
  }
  remote.CloseDirectory(&directory, true);
}

}  // namespace
}  // namespace korvel
