/*
 * Takes a cursor through its life against real tables in a temporary directory: construction and
 * names, open and close, counts and header values, and the callbacks that report to a caller.
 * Opening fills the field definitions, flags and range from the table, and closing empties them
 * again, so several tests compare the same getter in both states. Changes to records go through
 * the fixture's Append or a write lock taken by the test. CheckInvariants is called at points
 * where a half-finished open or close would show.
 */
#include "cursor/core/data_cursor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cursor/core/tests/cursor_test_support.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::MakeField;

// The test framework makes a new object for each test, so session, directory and table list start
// afresh and tests can reuse the name Claim.
class DataCursorTest : public ::testing::Test, protected testing::CursorFixture {};

// ---------------------------------------------------------------------------
// The object and its names

TEST_F(DataCursorTest, CreateRegistersWithTheDirectoryAndDestroyUnregisters) {
  EXPECT_EQ(directory_->CursorCount(), 0u);
  {
    // A cursor registers in its constructor, before it has a table name or is opened; the one from
    // NewCursor is counted in the same way. Both go at the end of this block.
    TDataCursor first(*directory_);
    auto second = NewCursor("Claim");
    EXPECT_EQ(directory_->CursorCount(), 2u);
    EXPECT_FALSE(first.IsOpen());
    EXPECT_TRUE(first.IsValid());
    EXPECT_TRUE(first.PositionInSync());
    EXPECT_EQ(first.ReadBlockSize(), 1);
    first.CheckInvariants();
    directory_->CheckInvariants();
  }
  EXPECT_EQ(directory_->CursorCount(), 0u);
}

TEST_F(DataCursorTest, DestroyClosesAnOpenCursorAndReleasesTheTable) {
  CreateTable("Claim");
  {
    auto cursor = NewCursor("Claim");
    cursor->OpenCursor();
    // The fixture closes the table after creating it, so this one entry comes from the cursor's
    // open.
    EXPECT_EQ(directory_->TableCount(), 1u);
  }
  EXPECT_EQ(directory_->CursorCount(), 0u);
  // There was no CloseCursor call: the destructor has to give the table back, or the directory
  // would keep it listed.
  EXPECT_EQ(directory_->TableCount(), 0u);
}

TEST_F(DataCursorTest, NamesAreCutDropTheExtensionAndTheDisplayNameFallsBack) {
  TDataCursor cursor(*directory_);
  // Ten characters over the limit of 60, so that the cut is visible in the result.
  const std::string longName(70, 'x');
  struct Case {
    std::string given;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"Claim", "Claim"},
      {"Claim" + engine_.TableDataExtension(), "Claim"},
      {longName, std::string(60, 'x')},
      {"", ""},
  };
  for (const auto& c : cases) {
    cursor.SetTableName(c.given);
    EXPECT_EQ(cursor.GetTableName(), c.stored) << c.given;
    // An empty display name is not shown as such but falls back to the table name, which is why
    // this check comes after SetTableName.
    cursor.SetDisplayName("");
    EXPECT_EQ(cursor.GetDisplayName(), c.stored) << "empty display name reports the table name";
    cursor.SetDisplayName(c.given);
    // The display name goes through the same cutting as the table name: with the data file's
    // extension added, Claim is again reported as Claim.
    EXPECT_EQ(cursor.GetDisplayName(), c.stored.empty() ? "" : c.stored);
  }
  cursor.SetDisplayName("Shown");
  // Setting the table name later leaves an explicit display name in place.
  cursor.SetTableName("Claim");
  EXPECT_EQ(cursor.GetDisplayName(), "Shown");
  EXPECT_EQ(cursor.TableName(), "Shown");  // the name expressions show
}

TEST_F(DataCursorTest, AnOpenCursorRefusesANewTableName) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  // The refusal must come before the name is stored, as the next check shows; otherwise an open
  // cursor would carry the name of another table.
  EXPECT_EQ(CodeOf([&] { cursor->SetTableName("Other"); }), KORVEL_TABLEOPEN);
  EXPECT_EQ(cursor->GetTableName(), "Claim");
  cursor->SetDisplayName("Shown");  // no open check
  EXPECT_EQ(cursor->GetDisplayName(), "Shown");
}

// ---------------------------------------------------------------------------
// Open and close

TEST_F(DataCursorTest, OpenBuildsTheFieldDefinitionsBuffersAndRange) {
  // Each field switches on a different flag: Id the auto-increment, Name the value checks through
  // its minimum, and Note the defaults. None is computed, so that flag must stay off.
  TTableDefinition definition;
  FieldDescriptor id = MakeField(1, "Id", field_type::kInteger, 0, field_subtype::kAutoInc);
  FieldDescriptor name = MakeField(2, "Name", field_type::kString, 20);
  name.MinValue = "A";
  FieldDescriptor note = MakeField(3, "Note", field_type::kString, 10);
  note.DefaultValue = "none";
  definition.Fields = {id, name, note};
  CreateTable("Claim", definition);

  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  ASSERT_TRUE(cursor->IsOpen());
  ASSERT_NE(cursor->Table(), nullptr);
  EXPECT_EQ(cursor->FieldCount(), 3);
  EXPECT_EQ(cursor->RecordSize(), cursor->Table()->GetRecordSize());
  ASSERT_EQ(cursor->FieldDefs().size(), 3u);
  // The vector counts from 0 and table field numbers from 1, so index 1 holds field 2.
  const TCursorFieldDef& second = cursor->FieldDefs()[1];
  EXPECT_EQ(second.Descriptor.Name, "Name");
  EXPECT_EQ(second.QualifiedName, "Claim.Name");
  EXPECT_EQ(second.TableFieldNumber, 2);
  EXPECT_EQ(second.DatabaseName, directory_->GetLocation());
  EXPECT_TRUE(cursor->HasAutoIncField());
  EXPECT_TRUE(cursor->HasDefaultValues());
  EXPECT_TRUE(cursor->HasValueChecks());
  EXPECT_FALSE(cursor->HasComputedFields());
  // An empty range is written as 1 to 0, which gives a count of 0 - 1 + 1 = 0 without a special
  // value.
  EXPECT_EQ(cursor->RangeFirst(), 1);
  EXPECT_EQ(cursor->RangeLast(), 0);
  EXPECT_EQ(cursor->VisibleRecordCount(), 0);
  // Open moves to the first record: on an empty table there is none.
  EXPECT_TRUE(cursor->IsBOF());
  EXPECT_TRUE(cursor->IsEOF());
  EXPECT_EQ(cursor->IndexSlot(), 0);
  cursor->CheckInvariants();

  // Close resets what the open derived from the table, so a stale field count or flag cannot be
  // taken for the state of a later table.
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_EQ(cursor->Table(), nullptr);
  EXPECT_EQ(cursor->FieldCount(), 0);
  EXPECT_EQ(cursor->RecordSize(), 0);
  EXPECT_FALSE(cursor->HasAutoIncField());
  cursor->CheckInvariants();
  cursor->CloseCursor();  // closing a closed cursor does nothing
}

TEST_F(DataCursorTest, FieldFlagsFollowEachSetting) {
  struct Case {
    const char* what;
    std::function<void(FieldDescriptor&)> set;
    bool defaults, checks, autoInc;
  };
  // One setting per row, so a flag that reacts to the wrong setting shows up by name. Required,
  // minimum and maximum all lead to the same value-check flag.
  const std::vector<Case> cases = {
      {"plain", [](FieldDescriptor&) {}, false, false, false},
      {"default", [](FieldDescriptor& f) { f.DefaultValue = "7"; }, true, false, false},
      {"required", [](FieldDescriptor& f) { f.Required = true; }, false, true, false},
      {"minimum", [](FieldDescriptor& f) { f.MinValue = "1"; }, false, true, false},
      {"maximum", [](FieldDescriptor& f) { f.MaxValue = "9"; }, false, true, false},
      {"auto-increment", [](FieldDescriptor& f) { f.SubType = field_subtype::kAutoInc; }, false,
       false, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    TTableDefinition definition;
    FieldDescriptor field = MakeField(1, "Value", field_type::kInteger);
    c.set(field);
    definition.Fields = {field};
    // The tables share one directory, so each row gets its own name, T0, T1 and so on.
    const std::string name = "T" + std::to_string(i++);
    CreateTable(name, definition);
    auto cursor = NewCursor(name);
    cursor->OpenCursor();
    EXPECT_EQ(cursor->HasDefaultValues(), c.defaults) << c.what;
    EXPECT_EQ(cursor->HasValueChecks(), c.checks) << c.what;
    EXPECT_EQ(cursor->HasAutoIncField(), c.autoInc) << c.what;
  }
}

TEST_F(DataCursorTest, AFailedOpenLeavesTheCursorClosed) {
  CreateTable("Claim");
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TDataCursor>()> make;
    ErrorCode code;
  };
  // The holder is made here but opened only by the second case, so the first case runs without any
  // open table. It outlives the loop because the exclusive hold must last through the failing
  // open.
  auto holder = NewCursor("Claim");
  const std::vector<Case> cases = {
      {"missing table", [&] { return NewCursor("Missing"); }, KORVEL_OSENOENT},
      {"held exclusively",
       [&] {
         holder->SetExclusive(true);
         holder->OpenCursor();
         return NewCursor("Claim");
       },
       KORVEL_OSEACCES},
  };
  for (const auto& c : cases) {
    auto cursor = c.make();
    // Counted after make has run: in the second case the holder's table is already in the list and
    // must not be mistaken for a leftover of the failed open.
    const std::size_t tables = directory_->TableCount();
    const ErrorCode code = CodeOf([&] { cursor->OpenCursor(); });
    EXPECT_NE(code, KORVEL_NONE) << c.what;
    if (c.code != KORVEL_NONE) {
      EXPECT_EQ(code, c.code) << c.what;
    }
    EXPECT_FALSE(cursor->IsOpen()) << c.what;
    EXPECT_EQ(cursor->Table(), nullptr) << c.what;
    EXPECT_EQ(cursor->FieldCount(), 0) << c.what;
    // An open that fails part of the way must release whatever it had registered, so the count
    // returns to the value before the attempt.
    EXPECT_EQ(directory_->TableCount(), tables) << c.what;
    cursor->CheckInvariants();
  }
  // The exclusive hold has to end first, or the open below would fail for the same reason as in
  // the second case.
  holder->CloseCursor();
  auto again = NewCursor("Claim");
  again->OpenCursor();  // nothing of the failures stays in the way
  EXPECT_TRUE(again->IsOpen());
}

TEST_F(DataCursorTest, ARemoteSessionsCursorRaisesAClearError) {
  TDataSession remote(engine_);
  remote.SetSessionType(kSessionRemote);
  remote.SetRemoteHost("db.example");
  TDataDirectory& directory = remote.OpenDirectory("db", "", false, true, 0);
  // The plain constructor throws for a remote directory, and the count that follows shows that the
  // failed object is not left registered.
  EXPECT_EQ(CodeOf([&] { TDataCursor cursor(directory); }), KORVEL_REMOTECONNECT);
  EXPECT_EQ(directory.CursorCount(), 0u);
  {
    // With true as the second argument the cursor may exist without a client; the error then waits
    // until the open.
    TDataCursor attached(directory, true);  // the handle comes later
    attached.SetTableName("Claim");
    EXPECT_TRUE(attached.IsRemote());
    try {
      attached.OpenCursor();
      FAIL() << "no error";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_REMOTECONNECT);
      EXPECT_NE(error.ErrorMessage().find("150"), std::string::npos);
    }
    EXPECT_FALSE(attached.IsOpen());
  }
  // The attached cursor has to be gone before the directory is closed below, which is why it lives
  // in its own block.
  EXPECT_EQ(directory.CursorCount(), 0u);
  remote.CloseDirectory(&directory, false);
}

TEST_F(DataCursorTest, EveryKeyBufferHoldsTheLargestNonUniqueKey) {
  // 4106 bytes of key fields and the 4-byte suffix of a non-unique index.
  EXPECT_EQ(kKeyBufferSize, 4110u);
  // The cursor was never opened: the buffers have their full size from construction, independent
  // of a table's actual keys.
  TDataCursor cursor(*directory_);
  EXPECT_EQ(cursor.RangeStartKey().size(), kKeyBufferSize);
  EXPECT_EQ(cursor.RangeEndKey().size(), kKeyBufferSize);
  EXPECT_EQ(cursor.CurrentKey().size(), kKeyBufferSize);
}

// ---------------------------------------------------------------------------
// Record prefix

TEST_F(DataCursorTest, RecordPrefixAccessorsUseTheirOwnBytes) {
  // The buffer is longer than the prefix and filled with 0xEE, so a write past the end of the
  // prefix changes a byte that can be checked.
  std::vector<std::uint8_t> record(40, 0xEE);
  TDataCursor::SetRecordStatus(record.data(), 1);
  TDataCursor::SetRecordLink(record.data(), 0x01020304);
  TDataCursor::SetRecordID(record.data(), -7);
  // The status comes first, then the link in bytes 1 to 4, the ID in bytes 5 to 8 and the hash in
  // bytes 9 to 24. Numbering the hash bytes from 1 makes a shift by a single position visible.
  TDigest hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i + 1);
  TDataCursor::SetRecordHash(record.data(), hash);
  EXPECT_EQ(TDataCursor::GetRecordStatus(record.data()), 1);
  EXPECT_EQ(TDataCursor::GetRecordLink(record.data()), 0x01020304);
  EXPECT_EQ(record[1], 0x04);  // little-endian at byte 1
  EXPECT_EQ(TDataCursor::GetRecordID(record.data()), -7);
  // -7 is 0xFFFFFFF9 in 32 bits, and its low byte is stored first.
  EXPECT_EQ(record[5], 0xF9);
  EXPECT_EQ(TDataCursor::GetRecordHash(record.data()), hash);
  EXPECT_EQ(record[9], 1);
  EXPECT_EQ(record[24], 16);
  EXPECT_EQ(record[25], 0xEE);  // nothing beyond the prefix
}

// ---------------------------------------------------------------------------
// Counts and statistics

TEST_F(DataCursorTest, CountsFollowRangeAndFilterState) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  struct Case {
    std::int32_t first, last;
    bool filter;
    std::int32_t filtered, logical;
    std::int32_t visible, current;
  };
  // Without a filter the visible count is last - first + 1 and the record number counts from the
  // start of the range: for 3 to 7 at position 5 that is 5 visible records and number 5 - 3 + 1 =
  // 3. A first of 0, or a last below the first, gives 0 for both. With a filter on, the filtered
  // count replaces the range's size, so 1 to 10 with 3 matches shows 3. Position 0 means no
  // current record even when 8 are visible.
  const std::vector<Case> cases = {
      {1, 10, false, 0, 4, 10, 4},  {3, 7, false, 0, 5, 5, 3},  {0, 7, false, 0, 5, 0, 0},
      {1, 0, false, 0, 1, 0, 0},    {5, 4, false, 0, 5, 0, 0},  {1, 10, true, 3, 2, 3, 2},
      {1, 10, true, 0, 2, 0, 0},    {2, 9, false, 0, 0, 8, 0},
  };
  for (const auto& c : cases) {
    // The table holds no records; the results come purely from the range, filter and position set
    // here.
    cursor->SetRange(c.first, c.last, false);
    cursor->SetFilterState(c.filter, c.filtered);
    cursor->SetPosition(c.logical, 0, false, false);
    EXPECT_EQ(cursor->VisibleRecordCount(), c.visible) << c.first << ".." << c.last;
    EXPECT_EQ(cursor->CurrentRecordNumber(), c.current) << c.first << ".." << c.last;
  }
}

TEST_F(DataCursorTest, PhysicalCountsIncludeDeletedSlotsOpenOrClosed) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  const auto numbers = Append(*cursor, 10);
  ASSERT_EQ(numbers.size(), 10u);
  cursor->BeginWriteLock();
  // These are positions in the list of appended records, not physical numbers, hence the lookup
  // through numbers.
  for (int i : {2, 5, 7}) {
    TRecord* record = nullptr;
    ASSERT_TRUE(cursor->FetchRecord(numbers[static_cast<std::size_t>(i)], true, record));
    cursor->FreeRecordSlot(*record);
    cursor->ReleaseRecordBuffer(record);
    // FreeRecordSlot does not lower the record count; the caller must do it, just as Append raises
    // it after each allocation.
    cursor->DecRecordCount();
  }
  // The flush belongs inside the write lock, before other users may read the table again.
  cursor->FlushBuffers({.DataChanged = true});
  cursor->EndWriteLock();
  // The three freed slots still take up space in the file, so 10 slots remain while 7 records are
  // in use.
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), 10);
  EXPECT_EQ(cursor->GetRecordCount(), 7);
  // Kept from the open table to compare with what the closed cursor reads below.
  const std::int32_t pages = cursor->GetIndexPageCount();
  const double updated = cursor->GetLastUpdated();
  const std::int64_t size = cursor->TableSize();
  EXPECT_GT(size, 0);
  cursor->CloseCursor();

  // The size is reported for an open table alone, whereas the counts below are fetched from the
  // table even when the cursor is closed.
  EXPECT_EQ(cursor->TableSize(), 0);
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), 10);
  EXPECT_EQ(cursor->GetIndexPageCount(), pages);
  EXPECT_EQ(cursor->GetBlobBlockCount(), 0);
  EXPECT_DOUBLE_EQ(cursor->GetLastUpdated(), updated);
  EXPECT_EQ(directory_->TableCount(), 0u);  // the closed read keeps nothing open
  // A freed slot is reused before the file grows.
  cursor->OpenCursor();
  // One of the three freed slots takes the new record, so the physical count stays at 10 and two
  // free slots are left.
  Append(*cursor, 1);
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), 10);
}

TEST_F(DataCursorTest, TableSizeIsTheSumOfTheFileSizes) {
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                       MakeField(2, "Memo", field_type::kBlob, 0, field_subtype::kMemo)};
  CreateTable("Claim", definition);
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  Append(*cursor, 3);
  // Force and OsFlush push the buffered changes out before stat reads the sizes; otherwise the
  // comparison could depend on what was still in memory.
  cursor->FlushBuffers({.Force = true, .OsFlush = true, .DataChanged = true});
  std::int64_t sum = 0;
  // The memo field gives the table a blob file, so the sum covers three files. A missing one stops
  // the test at the ASSERT instead of adding nothing.
  for (const std::string& extension : {engine_.TableDataExtension(), engine_.TableIndexExtension(),
                                       engine_.TableBlobExtension()}) {
    struct stat info{};
    ASSERT_EQ(stat(dir_.file("Claim" + extension).c_str(), &info), 0) << extension;
    sum += info.st_size;
  }
  EXPECT_EQ(cursor->TableSize(), sum);
}

TEST_F(DataCursorTest, DescriptionVersionsAndLocaleReadOpenOrClosed) {
  // No fields are given here, so the fixture supplies Id and Name.
  TTableDefinition definition;
  definition.Description = "Claims of 2026";
  definition.UserMajorVersion = 3;
  definition.UserMinorVersion = 14;
  definition.IndexPageSize = 8192;
  definition.BlobBlockSize = 1024;
  definition.LastAutoInc = 41;
  CreateTable("Claim", definition);
  auto cursor = NewCursor("Claim");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "closed" : "open");
    EXPECT_EQ(cursor->GetDescription(), "Claims of 2026");
    EXPECT_EQ(cursor->GetUserMajorVersion(), 3);
    EXPECT_EQ(cursor->GetUserMinorVersion(), 14);
    EXPECT_EQ(cursor->GetIndexPageSize(), 8192);
    // A page loses 13 bytes to its own header, leaving 8179; a blob block below loses 18 and
    // leaves 1006.
    EXPECT_EQ(cursor->GetIndexPagePayload(), 8192 - 13);
    EXPECT_EQ(cursor->GetBlobBlockSize(), 1024);
    EXPECT_EQ(cursor->GetBlobPayloadSize(), 1024 - 18);
    EXPECT_EQ(cursor->BlocksForBlobLength(0), 0);
    // 1006 bytes fill one block exactly and the next byte needs a second one: the count is rounded
    // up, and an empty blob takes no block.
    EXPECT_EQ(cursor->BlocksForBlobLength(1006), 1);
    EXPECT_EQ(cursor->BlocksForBlobLength(1007), 2);
    EXPECT_EQ(cursor->GetTableLocale(), 0);
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 41);
    EXPECT_FALSE(cursor->GetEncrypted());
    EXPECT_EQ(cursor->GetPassword(), "");
    // The open at the end of the first pass is what makes the second pass run on an open cursor.
    cursor->OpenCursor();
  }
}

TEST_F(DataCursorTest, EncryptedTableReportsItsPasswordOpenOrClosed) {
  // The session learns the password first; the cursor itself is never given one in this test.
  session_->AddPassword("secret");
  TTableDefinition definition;
  definition.Encrypted = true;
  definition.Password = "secret";
  CreateTable("Claim", definition);
  auto cursor = NewCursor("Claim");
  EXPECT_TRUE(cursor->GetEncrypted());
  EXPECT_EQ(cursor->GetPassword(), "secret");
  cursor->OpenCursor();
  EXPECT_TRUE(cursor->GetEncrypted());
  EXPECT_EQ(cursor->GetPassword(), "secret");
}

// ---------------------------------------------------------------------------
// Callbacks

struct Calls {
  // Each callback routine below gets a pointer to this struct as its data argument and adds to its
  // own list, so order and number of the reports can be compared afterwards.
  std::vector<std::string> log;
  std::vector<std::string> status;
  std::vector<std::int32_t> progress;
  std::vector<std::int32_t> loss;
  void* lastData = nullptr;
};

// Text and value are joined into one entry, so a report of checked with 3 is stored as checked=3.
void LogTo(void* data, const std::string& text, std::int32_t value) {
  static_cast<Calls*>(data)->log.push_back(text + "=" + std::to_string(value));
}
void StatusTo(void* data, const std::string& text) {
  static_cast<Calls*>(data)->status.push_back(text);
}
void ProgressTo(void* data, std::int32_t percent) {
  static_cast<Calls*>(data)->progress.push_back(percent);
}
void LossTo(void* data, std::int32_t cause, const std::string&, bool& continueOn,
            bool& stopAsking) {
  static_cast<Calls*>(data)->loss.push_back(cause);
  // The cause selects the answer: 1 goes on, 2 refuses, and 3 goes on but asks not to be
  // questioned again. Both reference parameters are written on every call.
  continueOn = cause != 2;
  stopAsking = cause == 3;
}

TEST_F(DataCursorTest, CallbacksReportToTheirRoutineUntilSwitchedOff) {
  TDataCursor cursor(*directory_);
  Calls calls;
  // Nothing set: reports go nowhere and the data loss question goes on.
  bool stop = false;
  // With no routine to ask, the answer is to go on, so work without a callback is not halted by a
  // data loss.
  EXPECT_TRUE(cursor.ReportDataLoss(1, "x", stop));
  cursor.ReportProgress(5);

  cursor.SetLogMessageCallback(&calls, &LogTo);
  cursor.SetStatusMessageCallback(&calls, &StatusTo);
  cursor.SetProgressCallback(&calls, &ProgressTo);
  cursor.SetDataLossCallback(&calls, &LossTo);
  cursor.ReportLogMessage("checked", 3);
  cursor.ReportStatusMessage("verifying");
  cursor.ReportProgress(50);
  cursor.ReportProgress(100);
  EXPECT_TRUE(cursor.ReportDataLoss(1, "a", stop));
  EXPECT_FALSE(stop);
  // The return value carries the routine's continue answer, while the stop answer comes back
  // through the third argument.
  EXPECT_FALSE(cursor.ReportDataLoss(2, "b", stop));
  EXPECT_TRUE(cursor.ReportDataLoss(3, "c", stop));
  EXPECT_TRUE(stop);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"checked=3"}));
  EXPECT_EQ(calls.status, (std::vector<std::string>{"verifying"}));
  EXPECT_EQ(calls.progress, (std::vector<std::int32_t>{50, 100}));
  EXPECT_EQ(calls.loss, (std::vector<std::int32_t>{1, 2, 3}));

  // The data pointer is still passed, so it is the null routine that decides. The status callback
  // set earlier keeps working.
  cursor.SetProgressCallback(&calls, nullptr);  // a nil routine switches it off
  cursor.ReportProgress(7);
  EXPECT_EQ(calls.progress.size(), 2u);
  cursor.ReportStatusMessage("still");
  EXPECT_EQ(calls.status.size(), 2u);
}

TEST_F(DataCursorTest, BindingToAThreadReplacesOnlyTheDataOfSetCallbacks) {
  TDataCursor cursor(*directory_);
  // Static, so that the lambdas can write to it without a capture; a lambda with a capture would
  // not convert to the plain function pointer the setters take.
  static void* seen = nullptr;
  auto progress = [](void* data, std::int32_t) { seen = data; };
  auto status = [](void* data, const std::string&) { seen = data; };
  int mine = 0;
  cursor.SetProgressCallback(&mine, progress);
  int threadMarker = 0;
  // The pointer serves as a recognisable address and is never dereferenced here.
  auto* thread = reinterpret_cast<TServerThread*>(&threadMarker);
  cursor.BindCallbacksToThread(thread);
  cursor.ReportProgress(1);
  EXPECT_EQ(seen, static_cast<void*>(thread));
  // The status callback was not set at the time of the binding, and the binding is not remembered
  // for later ones, so this routine receives the data given here.
  cursor.SetStatusMessageCallback(&mine, status);  // set after the binding
  cursor.ReportStatusMessage("s");
  EXPECT_EQ(seen, static_cast<void*>(&mine));
}

TEST_F(DataCursorTest, CloseSwitchesEveryCallbackOff) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  Calls calls;
  cursor->OpenCursor();
  cursor->SetProgressCallback(&calls, &ProgressTo);
  cursor->SetLogMessageCallback(&calls, &LogTo);
  cursor->ReportProgress(1);
  // Close drops the callbacks together with the table, so a report made later cannot reach a
  // caller's data that may already be gone. The log routine was set but not used before, and its
  // list must stay empty.
  cursor->CloseCursor();
  cursor->ReportProgress(2);
  cursor->ReportLogMessage("after", 0);
  EXPECT_EQ(calls.progress, (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(calls.log.empty());
  cursor->CheckInvariants();
}

}  // namespace
}  // namespace korvel
