// The cursor and record-block requests one by one: the cases of the record
// blocks, the position mark after block reads, rights and handles, the
// bounds of client-given counts, the bytes of three requests, and the locks
// of a session whose client went away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>

#include "cursor/blocks/record_blocks.h"
#include "server/tests/remote_cursor_fixture.h"
#include "server/session_rights.h"
#include "wire/wire_error.h"

namespace korvel {
namespace {

using testing::B16;
using testing::B32;
using testing::B8;
using testing::CodeOf;
using testing::RemoteCursorFixture;
using testing::Reply;
using testing::Text;
using Bytes = std::vector<std::uint8_t>;

// Fills a table on the server through a remote cursor and keeps a local cursor on the identically
// defined local table. The local table stays empty unless a test fills it: its cursor is there for
// the record layout, with which the tests build, change and decode the images that travel. IdOf
// and Ids depend on it, so TableWithRows has to run first.
class RemoteCursorRequestThreads : public RemoteCursorFixture {
 protected:
  void TearDown() override {
    // The local session frees its directory's cursors.
    localForRows_.reset();
    // The base class ends the remote sessions, then the local session, then the server, so the
    // local cursor has to be gone before this call.
    RemoteCursorFixture::TearDown();
  }
  // Table "T" with rows of Id 1..n (names "n<i>", codes "c<i>").
  void TableWithRows(int n) {
    // The definition is the same on both sides, so an image built with the local cursor fits the
    // server's table byte for byte.
    CreateTables("T");
    auto local = LocalCursor("T");
    TDataDirectory& directory = RemoteDirectory();
    TRemoteCursor writer(directory);
    writer.Open("T", false, false);
    for (int i = 1; i <= n; ++i) {
      auto row = Row(*local, i, "n" + std::to_string(i), "c" + std::to_string(i));
      writer.AppendRecord(row.data(), true);
    }
    // The writer ends with this method, but its session stays in the fixture's list until
    // teardown. The local cursor is handed over because the tests go on using its field access.
    localForRows_ = std::move(local);
  }
  // Gives -1 for a null Id; the rows of these tests have positive ids, so the two cannot be
  // confused.
  std::int32_t IdOf(const std::uint8_t* record) {
    bool isNull = true;
    std::int32_t id = 0;
    localForRows_->GetFieldValue(1, record, isNull, &id);
    return isNull ? -1 : id;
  }
  // Decodes the first `count` records of a block in which they lie end to end: record i starts at
  // byte i * size, so the third starts at 2 * size. Entries past `count` are not looked at, and
  // `records` must hold at least count * size bytes.
  std::vector<std::int32_t> Ids(const Bytes& records, std::int32_t count, std::size_t size) {
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < count; ++i) ids.push_back(IdOf(records.data() + static_cast<std::size_t>(i) * size));
    return ids;
  }
  std::unique_ptr<TDataCursor> localForRows_;
};

// The reads share one cursor, and each relative read starts where the one before left it, so their
// order matters. Moving or adding a read changes the rows expected of those after it.
TEST_F(RemoteCursorRequestThreads, BlockReadsStopAtTheEndsWithTheirCodes) {
  TableWithRows(6);
  TRemoteCursor cursor(RemoteDirectory());
  cursor.Open("T", false, false);
  const std::size_t size = cursor.RecordSize();
  Bytes records;
  Bytes marks;
  // Next 10 with 3 left: three rows and 8706.
  cursor.SetToRecNo(3);
  TBlockRead read = cursor.ReadNextRecordBlock(10, records, marks);
  // A short block delivers its rows together with an end code. The code says why the block is
  // short; Count says how many entries hold a record.
  EXPECT_EQ(read.Result, KORVEL_EOF);
  EXPECT_EQ(read.Count, 3);
  EXPECT_EQ(Ids(records, read.Count, size), (std::vector<std::int32_t>{4, 5, 6}));
  // Everything past the rows read is cleared.
  EXPECT_TRUE(std::all_of(records.begin() + static_cast<std::ptrdiff_t>(3 * size), records.end(),
                          [](std::uint8_t b) { return b == 0; }));
  // First 4 of 6: 0.
  read = cursor.ReadFirstRecordBlock(4, records, marks);
  // All four rows asked for were there, so no end code comes back even though the table goes on.
  // The cursor now stands on row 4, which makes 3 the first row of the prior read below.
  EXPECT_EQ(read.Result, KORVEL_NONE);
  EXPECT_EQ(Ids(records, read.Count, size), (std::vector<std::int32_t>{1, 2, 3, 4}));
  // Prior from there: 3, 2, 1 at the front in ascending order, then 8705.
  read = cursor.ReadPriorRecordBlock(5, records, marks);
  EXPECT_EQ(read.Result, KORVEL_BOF);
  EXPECT_EQ(Ids(records, read.Count, size), (std::vector<std::int32_t>{1, 2, 3}));
  // Absolute from record 2 on, bookmark reads with and without return.
  read = cursor.ReadAbsoluteRecordBlock(2, 2, records, marks);
  // The record named is not part of the block: from record 2 the two rows after it are read, 3 and
  // 4.
  EXPECT_EQ(Ids(records, read.Count, size), (std::vector<std::int32_t>{3, 4}));
  // Bookmarks lie end to end like the records, BookmarkSize() bytes each, so the first one belongs
  // to the first row read.
  const Bytes second(marks.begin(), marks.begin() + cursor.BookmarkSize());  // row 3
  // The offset counts from the bookmarked row: 1 from row 3 starts the block at row 4.
  read = cursor.ReadBookmarkRecordBlock(1, second, true, 2, records, marks);
  EXPECT_EQ(Ids(records, read.Count, size), (std::vector<std::int32_t>{4, 5}));
  Bytes now(size);
  ASSERT_EQ(cursor.GetCurRecord(now.data(), false), KORVEL_NONE);
  EXPECT_EQ(IdOf(now.data()), 3) << "the return flag leaves the cursor on the bookmark";
  // Offset 0 starts on the bookmarked row itself, giving 3 and 4. Without the return flag the
  // cursor stays on the last row read, so the next check finds 4.
  read = cursor.ReadBookmarkRecordBlock(0, second, false, 2, records, marks);
  EXPECT_EQ(Ids(records, read.Count, size), (std::vector<std::int32_t>{3, 4}));
  ASSERT_EQ(cursor.GetCurRecord(now.data(), false), KORVEL_NONE);
  EXPECT_EQ(IdOf(now.data()), 4);
}

TEST_F(RemoteCursorRequestThreads, LastBlockOfFourIsAscendingAtTheFront) {
  TableWithRows(4);
  TRemoteCursor cursor(RemoteDirectory());
  cursor.Open("T", false, false);
  Bytes records;
  Bytes marks;
  // Ten rows are asked for and four exist. Reading from the end backwards runs into the beginning,
  // so the code is KORVEL_BOF, while the rows still come out in ascending order.
  const TBlockRead read = cursor.ReadLastRecordBlock(10, records, marks);
  EXPECT_EQ(read.Result, KORVEL_BOF);
  EXPECT_EQ(read.Count, 4);
  EXPECT_EQ(Ids(records, read.Count, cursor.RecordSize()), (std::vector<std::int32_t>{1, 2, 3, 4}));
  // The same on the local table (made the same way, rows appended here).
  auto local = LocalCursor("T");
  // TableWithRows filled only the server's table, so the local one is still empty here. The same
  // four rows go in, in the same order, to make the two blocks comparable.
  for (int i = 1; i <= 4; ++i) {
    auto row = Row(*local, i, "n" + std::to_string(i), "c" + std::to_string(i));
    local->AppendRecord(row.data(), true, false, false, false, true);
  }
  const std::size_t size = local->RecordSize();
  // Filled with 0xEE and not with zeros, so that an entry the block read forgets to clear shows
  // up.
  Bytes lr(10 * size, 0xEE);
  Bytes lb(10 * static_cast<std::size_t>(local->GetBookmarkSize()), 0xEE);
  TRecordBlocks blocks(*local);
  const TBlockRead own = blocks.ReadLast(10, lr.data(), lb.data());
  EXPECT_EQ(own.Result, KORVEL_BOF);
  EXPECT_EQ(Ids(lr, own.Count, size), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_NO_THROW(blocks.CheckBlock(own, 10, lr.data(), lb.data()));
  // The local and the remote block must agree byte for byte over the four records, not merely in
  // their ids.
  EXPECT_TRUE(std::equal(lr.begin(), lr.begin() + static_cast<std::ptrdiff_t>(4 * size), records.begin()));
  // Forward: first 10 of 4 leaves every entry past the fourth cleared.
  std::fill(lr.begin(), lr.end(), 0xEE);
  // Both buffers are filled again, since the backward read has already written to them and its
  // leftovers could hide an entry the forward read misses.
  std::fill(lb.begin(), lb.end(), 0xEE);
  const TBlockRead first = blocks.ReadFirst(10, lr.data(), lb.data());
  EXPECT_EQ(first.Result, KORVEL_EOF);
  EXPECT_EQ(Ids(lr, first.Count, size), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_NO_THROW(blocks.CheckBlock(first, 10, lr.data(), lb.data()));
  local.reset();
}

TEST_F(RemoteCursorRequestThreads, RefreshAndUpdateSeeWhatAnotherSessionDid) {
  TableWithRows(3);
  TRemoteCursor cursor(RemoteDirectory());
  cursor.Open("T", false, false);
  const std::size_t size = cursor.RecordSize();
  Bytes records;
  Bytes marks;
  // These records and marks are the state before the other session's changes. The updates below
  // depend on the images staying as they were read here.
  ASSERT_EQ(cursor.ReadFirstRecordBlock(3, records, marks).Count, 3);
  // Another session deletes row 2 and changes row 1.
  TRemoteCursor other(RemoteDirectory());
  other.Open("T", false, false);
  Bytes row(size);
  other.SetToRecNo(2);
  ASSERT_EQ(other.GetCurRecord(row.data(), false), KORVEL_NONE);
  other.DeleteRecord(row.data(), true);
  other.SetToBegin();
  ASSERT_EQ(other.GetNextRecord(row.data()), KORVEL_NONE);
  // GetNextRecord has moved to row 1, and reading it again with `true` takes the record lock ahead
  // of the modify.
  ASSERT_EQ(other.GetCurRecord(row.data(), true), KORVEL_NONE);
  // The image came from the remote cursor; the local cursor can change it because both tables have
  // the same layout.
  localForRows_->SetFieldValue(2, row.data(), false, false, "changed");
  other.ModifyRecord(row.data(), true, true);

  // The refresh works on copies because it writes into the buffers it is given, and the original
  // images are still needed for the updates.
  Bytes again = records;
  Bytes againMarks = marks;
  cursor.RefreshRecordBlock(3, again, againMarks);
  // An entry's outcome is read from its own place in the record buffer. Row 2 is the second entry,
  // so its outcome starts at byte `size`, and that of row 3 at 2 * size.
  EXPECT_EQ(TRecordBlocks::OutcomeState(again.data() + size), kBlockEntryGone);
  EXPECT_EQ(TRecordBlocks::OutcomeCode(again.data() + size), KORVEL_KEYORRECDELETED);
  EXPECT_EQ(TRecordBlocks::OutcomeState(again.data() + 2 * size), kBlockEntryDone);

  // Updating row 1 as it was read first: changed elsewhere, 2 / 8708.
  Bytes first(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(size));
  const Bytes firstMark(marks.begin(), marks.begin() + cursor.BookmarkSize());
  const auto values = Values(*localForRows_, 1, "mine", "c1");
  // The third argument goes in as the record the caller last read and comes back with the outcome.
  // Row 1 now has the name "changed", so the old image no longer matches: no entry is written and
  // the call returns 0 without raising.
  EXPECT_EQ(cursor.UpdateRecordBlock(values, firstMark, first.data()), 0);
  EXPECT_EQ(TRecordBlocks::OutcomeState(first.data()), kBlockEntryFailed);
  EXPECT_EQ(TRecordBlocks::OutcomeCode(first.data()), KORVEL_KEYORRECDELETED);
  // Row 3 as read: updated (1 / state 0).
  Bytes third(records.begin() + static_cast<std::ptrdiff_t>(2 * size), records.begin() + static_cast<std::ptrdiff_t>(3 * size));
  // The third bookmark: with the five-byte keys of this index it takes bytes 10 to 14 of `marks`.
  const Bytes thirdMark(marks.begin() + 2 * cursor.BookmarkSize(), marks.begin() + 3 * cursor.BookmarkSize());
  // Nobody touched row 3, so its image still matches and the update goes through, although it
  // changes the primary key itself from 3 to 33.
  EXPECT_EQ(cursor.UpdateRecordBlock(Values(*localForRows_, 33, "n3", "c3"), thirdMark, third.data()), 1);
  EXPECT_EQ(TRecordBlocks::OutcomeState(third.data()), kBlockEntryDone);
  // Deleting row 2 again: gone.
  Bytes gone(size);
  const Bytes secondMark(marks.begin() + cursor.BookmarkSize(), marks.begin() + 2 * cursor.BookmarkSize());
  // A bookmark whose row has gone is no exception for a block delete: the return value counts 0
  // rows deleted, and the reason stands in the entry.
  EXPECT_EQ(cursor.DeleteRecordBlock(1, secondMark, gone), 0);
  EXPECT_EQ(TRecordBlocks::OutcomeCode(gone.data()), KORVEL_KEYORRECDELETED);
}

TEST_F(RemoteCursorRequestThreads, ABlockWriteUsesTheCallersLockAndLeavesIt) {
  // Locally, on a table of the local directory made the same way.
  CreateTables("L");
  // Only the local copy of "L" is used here; the server's copy stays empty.
  auto own = LocalCursor("L");
  auto image = Row(*own, 7, "x", "y");
  own->AppendRecord(image.data(), true, false, false, false, true);
  Bytes read(own->RecordSize());
  ASSERT_EQ(own->GetCurRecord(read.data(), false), KORVEL_NONE);
  // Locks go by the physical record number, so that number is kept for the lock, the unlock and
  // both checks.
  const std::int32_t n = own->CurrentPhysicalRecord();
  own->LockRecord(n);
  Bytes ownMark(static_cast<std::size_t>(own->GetBookmarkSize()));
  own->GetBookmark(ownMark.data());
  // The row is updated while this same cursor holds its lock. The write must neither fail on that
  // lock nor release it when it is done.
  EXPECT_EQ(TRecordBlocks(*own).Update(Values(*own, 7, "locked", "y"), ownMark.data(), read.data()), 1)
      << "code " << TRecordBlocks::OutcomeCode(read.data());
  EXPECT_TRUE(own->HoldsRecordLock(n)) << "the caller's lock stays";
  own->UnlockRecord(n);
  // Without a lock of the caller's, the write takes one and lets it go.
  ASSERT_EQ(own->GetCurRecord(read.data(), false), KORVEL_NONE);
  // The first update left its outcome in `read`, so the row had to be fetched again to serve as
  // the old image. The bookmark still fits, because Id stays 7.
  EXPECT_EQ(TRecordBlocks(*own).Update(Values(*own, 7, "free", "y"), ownMark.data(), read.data()), 1);
  EXPECT_FALSE(own->HoldsRecordLock(n));
}

TEST_F(RemoteCursorRequestThreads, APositionedWriteAfterABlockReadChangesTheClientsRecord) {
  TableWithRows(5);
  TDataDirectory& directory = RemoteDirectory();
  TRemoteCursor cursor(directory);
  cursor.Open("T", false, false);
  const std::size_t size = cursor.RecordSize();
  // The client stands on row 2; a raw position block names it below.
  cursor.SetToRecNo(2);
  // The position is saved now, because the block read below moves the cursor on and State() would
  // no longer give row 2.
  const wire::TCursorStateReply onTwo = cursor.State();
  Bytes records;
  Bytes marks;
  // The block read moves the server cursor to row 5.
  ASSERT_EQ(cursor.ReadNextRecordBlock(3, records, marks).Count, 3);
  // A modify positioned on row 2 (the client's position before the block,
  // as a client that keeps its own position sends it).
  Bytes row(size);
  {
    // A second cursor fetches the image of row 2. Using `cursor` for it would move the server
    // cursor back from row 5 and take away the very situation under test.
    TRemoteCursor reader(directory);
    reader.Open("T", false, false);
    reader.SetToRecNo(2);
    ASSERT_EQ(reader.GetCurRecord(row.data(), false), KORVEL_NONE);
  }
  localForRows_->SetFieldValue(2, row.data(), false, false, "second");
  // The request is put together by hand so that it can name a position of the test's choosing. The
  // handle is that of the cursor standing on row 5, while the bookmark and the two end flags are
  // those saved on row 2.
  TRemoteRequest request;
  request.Code = REQUEST_MODIFYRECORD;
  wire::TPositionBlock position{cursor.Handle(), onTwo.Bookmark, onTwo.Bof, onTwo.Eof};
  position.AppendTo(request.Params);
  request.AddBytes(row);
  request.AddByte(1);
  request.AddByte(1);
  request.AddInt32(0);
  (void)directory.SendRemoteRequest(request);
  // Row 2 changed, row 5 did not.
  auto local = LocalCursor("T");
  (void)local;
  // A fresh cursor reads both rows back. Row 5 is checked as well, because a write that ignored
  // the position block would have landed there.
  TRemoteCursor check(directory);
  check.Open("T", false, false);
  Bytes got(size);
  bool isNull = true;
  char name[32] = {};
  check.SetToRecNo(2);
  ASSERT_EQ(check.GetCurRecord(got.data(), false), KORVEL_NONE);
  localForRows_->GetFieldValue(2, got.data(), isNull, name);
  EXPECT_STREQ(name, "second");
  check.SetToRecNo(5);
  ASSERT_EQ(check.GetCurRecord(got.data(), false), KORVEL_NONE);
  localForRows_->GetFieldValue(2, got.data(), isNull, name);
  EXPECT_STREQ(name, "n5");
}

TEST_F(RemoteCursorRequestThreads, ReadAheadStopsAfterTheEndAndTheMarkFollowsTheCount) {
  TableWithRows(5);
  TRemoteCursor cursor(RemoteDirectory());
  cursor.Open("T", false, false);
  cursor.SetToRecNo(2);
  // From row 2 five entries are asked for and four come back: rows 3, 4 and 5, then one entry that
  // carries only the end code. Nothing is read past the end to make up the fifth.
  const auto entries = cursor.ReadAhead(true, 5);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Result, KORVEL_NONE);
  EXPECT_EQ(entries[2].Result, KORVEL_NONE);
  EXPECT_EQ(entries[3].Result, KORVEL_EOF);
  EXPECT_EQ(IdOf(entries[2].Record.data()), 5);
  EXPECT_EQ(cursor.LastRequestCode(), REQUEST_GETNEXTRECORD);
  // A flush sends a request of its own, yet the remembered code must remain that of the read.
  cursor.FlushBuffers(false, false, false, false, false);
  EXPECT_EQ(cursor.LastRequestCode(), REQUEST_GETNEXTRECORD) << "310 does not count";
  cursor.CheckInvariants();
}

// After a read ahead of more than one record the next positioned request
// puts the server cursor where the client says; after one record the
// server cursor is already there and is left alone.
TEST_F(RemoteCursorRequestThreads, AReadAheadOfMoreThanOneRecordClearsThePositionMark) {
  TableWithRows(5);
  TDataDirectory& directory = RemoteDirectory();
  TRemoteCursor cursor(directory);
  cursor.Open("T", false, false);
  const std::size_t size = cursor.RecordSize();
  // Asks the server for the current record while naming position `at`, whatever the client's
  // cursor believes. The record is the last parameter of the reply, and its Id tells where the
  // server cursor stood.
  auto currentAt = [&](const wire::TCursorStateReply& at) {
    TRemoteRequest request;
    request.Code = REQUEST_GETCURRECORD;
    wire::TPositionBlock position{cursor.Handle(), at.Bookmark, at.Bof, at.Eof};
    position.AppendTo(request.Params);
    request.AddBytes(Bytes(size));
    request.AddByte(0);
    const TRemoteReply reply = directory.SendRemoteRequest(request);
    return IdOf(reply.Params.back().data());
  };
  cursor.SetToRecNo(2);
  // Both calls of currentAt name this same position, so the difference between their answers comes
  // from the read-ahead count alone.
  const wire::TCursorStateReply onTwo = cursor.State();
  (void)cursor.ReadAhead(true, 5);
  // The read-ahead took the server cursor past row 2 by several rows. The position block is
  // therefore applied, and row 2 is read.
  EXPECT_EQ(currentAt(onTwo), 2) << "restored to the client's position";
  cursor.SetToRecNo(2);
  (void)cursor.ReadAhead(true, 1);
  // The request names row 2 again, but after a read-ahead of one it is not applied: the answer is
  // row 3, the row just read.
  EXPECT_EQ(currentAt(onTwo), 3) << "in sync: the server cursor stays on what it read";
}

TEST_F(RemoteCursorRequestThreads, ASecondCursorGetsNoDefinitionsAndUsesTheFirstOnes) {
  TableWithRows(1);
  TDataDirectory& directory = RemoteDirectory();
  TRemoteCursor first(directory);
  first.Open("T", false, false);
  TRemoteCursor second(directory);
  // The raw reply of the second open: the flag byte says none follow.
  const TRemoteReply reply = directory.SendRemoteRequest(second.BuildOpenRequest("T", false, false));
  ASSERT_FALSE(reply.Params.empty());
  EXPECT_EQ(reply.Params[0], Bytes{0});
  // Twelve parameters: the flag byte, the ten values of the cursor state and one slot byte. With
  // nothing between the flag and the state, the definitions are really absent.
  EXPECT_EQ(reply.Params.size(), 1u + 10u + 1u);
  // The raw request opened `second` on the server only; its client object never saw the reply. A
  // third cursor goes the normal way and has to take its record size and fields from what the
  // session already knows.
  TRemoteCursor third(directory);
  third.Open("T", false, false);
  EXPECT_EQ(third.RecordSize(), first.RecordSize());
  EXPECT_EQ(third.Definitions().Fields.size(), 3u);
}

// The open reply's two access bytes, each 0 or 1: the first says the user
// may not write (no insert, update or delete right, or a read-only table),
// the second that the table's files are read-only on the server's disk.
// The client's cursor takes them as its read-only flags.
TEST_F(RemoteCursorRequestThreads, TheOpenReplysAccessBytesAreTheUsersAndTheFiles) {
  CreateTables("W");
  CreateTables("R");
  // R's files allow no writes (nobody opened them before).
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("db"))) {
    // The stem is the name without its extension, so this catches each of the files that make up
    // table R.
    if (entry.path().stem() == "R") {
      // Without a third option, permissions() replaces the whole set, which removes every write
      // bit.
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
    }
  }
  // For alice the files of R decide both bytes: a table that cannot be written makes her read-only
  // too. For bob on W only the first byte is set, because the files are writable and it is his
  // rights that fall short.
  const struct {
    const char* table;
    const char* user;
    const char* password;
    std::uint8_t readOnly;
    std::uint8_t filesReadOnly;
  } cases[] = {
      {"W", "alice", "secret", 0, 0},
      {"R", "alice", "secret", 1, 1},
      {"W", "bob", "pw", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.user);
    // A session of its own for the raw open: the server sends a table's
    // definitions to a session once.
    TDataDirectory& rawDirectory = RemoteDirectory(c.user, c.password);
    TRemoteCursor raw(rawDirectory);
    const TRemoteReply reply =
        rawDirectory.SendRemoteRequest(raw.BuildOpenRequest(c.table, false, false));
    ASSERT_GE(reply.Params.size(), 3u);
    EXPECT_EQ(reply.Params[0], Bytes{1}) << "the definitions follow";
    EXPECT_EQ(reply.Params[1], Bytes{c.readOnly});
    EXPECT_EQ(reply.Params[2], Bytes{c.filesReadOnly});
    // This cursor also needs a new session: the raw open has already used up the one sending of
    // the definitions on the other.
    TDataCursor cursor(RemoteDirectory(c.user, c.password));
    cursor.SetTableName(c.table);
    cursor.OpenCursor();
    EXPECT_EQ(cursor.ReadOnly(), c.readOnly == 1);
    EXPECT_EQ(cursor.TableReadOnly(), c.filesReadOnly == 1);
    cursor.CheckInvariants();
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("db"))) {
    if (entry.path().stem() == "R") {
      // Gives the owner the write bit back once the cases are done. The `add` option keeps the
      // read bits, which the default would replace.
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
  }
}

TEST_F(RemoteCursorRequestThreads, AReadOnlyUserCannotWriteBlocksOrLockOthersOut) {
  TableWithRows(2);
  // The fixture gave bob the rights value 1 on "Db", so only bit 0 is set.
  TRemoteCursor cursor(RemoteDirectory("bob", "pw"));
  cursor.Open("T", false, false);
  EXPECT_TRUE(cursor.Definitions().ReadOnly) << "only right 0: read-only in the definitions";
  const std::size_t size = cursor.RecordSize();
  Bytes records;
  Bytes marks;
  ASSERT_EQ(cursor.ReadFirstRecordBlock(2, records, marks).Count, 2);
  Bytes row(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(size));
  const Bytes mark(marks.begin(), marks.begin() + cursor.BookmarkSize());
  Bytes newMark;
  const auto values = Values(*localForRows_, 9, "bob", "b");
  // The attempts get copies to work on, so that `records` keeps the rows as first read for the
  // comparison at the end.
  Bytes copy = row;
  EXPECT_EQ(CodeOf([&] { (void)cursor.AddRecordBlock(values, newMark, copy.data()); }), KORVEL_REMOTENOTAUTH);
  copy = row;
  EXPECT_EQ(CodeOf([&] { (void)cursor.UpdateRecordBlock(values, mark, copy.data()); }), KORVEL_REMOTENOTAUTH);
  Bytes both = records;
  EXPECT_EQ(CodeOf([&] { (void)cursor.DeleteRecordBlock(2, marks, both); }), KORVEL_REMOTENOTAUTH);
  EXPECT_EQ(CodeOf([&] { cursor.LockTable(); }), KORVEL_REMOTENOTAUTH);
  EXPECT_EQ(CodeOf([&] { (void)cursor.LockSemaphore(1); }), KORVEL_REMOTENOTAUTH);
  EXPECT_EQ(CodeOf([&] { cursor.AppendRecord(copy.data(), true); }), KORVEL_REMOTENOTAUTH);
  // Nothing changed: both rows as they were.
  TRemoteCursor check(RemoteDirectory());
  check.Open("T", false, false);
  Bytes after;
  Bytes afterMarks;
  const TBlockRead read = check.ReadFirstRecordBlock(5, after, afterMarks);
  EXPECT_EQ(read.Count, 2);
  EXPECT_TRUE(std::equal(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(2 * size), after.begin()));
  // Unlocking and reading need no write right.
  EXPECT_EQ(cursor.UnlockSemaphore(1), false);
  // The right matrix: any one of insert, update, delete lets a user lock.
  TConfiguration& c = server_->Configuration();
  // Tries each right together with bit 0. For bit 0 itself the value is just 1, which must be
  // refused; for the insert bit it is 1u | (1u << rkInsert), which must be allowed.
  for (std::uint32_t bit = 0; bit < kRightKinds; ++bit) {
    ASSERT_TRUE(c.ModifyDatabaseUser("Db", "bob", 1u | (1u << bit)));
    const bool allowed = bit == rkInsert || bit == rkUpdate || bit == rkDelete;
    // Calls the server's check directly on the configuration, so this part needs no new login
    // after each change of rights.
    EXPECT_EQ(CodeOf([&] { CheckDatabaseRight(c, "bob", "Db", kAnyWriteRight); }),
              allowed ? KORVEL_NONE : KORVEL_REMOTENOTAUTH)
        << bit;
  }
}

TEST_F(RemoteCursorRequestThreads, ForeignFreedAndWrongKindHandlesGet11308) {
  TableWithRows(1);
  // Both sessions belong to the same user, so a refusal shows that handles are tied to the session
  // and not to the user.
  TDataDirectory& mine = RemoteDirectory();
  TDataDirectory& theirs = RemoteDirectory();
  TRemoteCursor own(mine);
  own.Open("T", false, false);
  auto foreign = std::make_unique<TRemoteCursor>(theirs);
  foreign->Open("T", false, false);
  // Their cursor's handle on my session.
  TRemoteRequest request;
  request.Code = REQUEST_SETTOBEGIN;
  // The handle is valid on the server, only not in the session that sends it.
  request.AddInt32(foreign->Handle());
  EXPECT_EQ(CodeOf([&] { (void)mine.SendRemoteRequest(request); }), KORVEL_REMOTEINVREQUEST);
  // A directory handle where a cursor belongs.
  request.Params.clear();
  // The request keeps its code, and only the handle is replaced. This one belongs to the right
  // session but stands for a directory.
  request.AddInt32(mine.RemoteHandle());
  EXPECT_EQ(CodeOf([&] { (void)mine.SendRemoteRequest(request); }), KORVEL_REMOTEINVREQUEST);
  // SETTOCURSOR with a freed other cursor.
  TRemoteCursor doomed(mine);
  doomed.Open("T", false, false);
  const std::int32_t freed = doomed.Handle();
  // Freed by a raw request, so the server forgets the cursor while the client still has its number
  // to send.
  TRemoteRequest free;
  free.Code = REQUEST_FREECURSOR;
  free.AddInt32(freed);
  (void)mine.SendRemoteRequest(free);
  TRemoteRequest toCursor;
  toCursor.Code = REQUEST_SETTOCURSOR;
  // The first position block names a live cursor, so the refusal can only come from the freed
  // handle in the second.
  wire::TPositionBlock a{own.Handle(), own.State().Bookmark, false, false};
  wire::TPositionBlock b{freed, own.State().Bookmark, false, false};
  a.AppendTo(toCursor.Params);
  b.AppendTo(toCursor.Params);
  EXPECT_EQ(CodeOf([&] { (void)mine.SendRemoteRequest(toCursor); }), KORVEL_REMOTEINVREQUEST);
  own.SetToBegin();  // the own cursor still works
}

// Requests whose counts or sizes do not fit are refused before anything
// is allocated or read out of bounds.
TEST_F(RemoteCursorRequestThreads, MalformedCountsAreRefused) {
  TableWithRows(3);
  TDataDirectory& directory = RemoteDirectory();
  TRemoteCursor cursor(directory);
  cursor.Open("T", false, false);
  const std::int32_t h = cursor.Handle();
  const Bytes mark = cursor.State().Bookmark;
  auto position = [&](TRemoteRequest& r) {
    wire::TPositionBlock block{h, mark, false, false};
    block.AppendTo(r.Params);
  };
  const std::size_t size = cursor.RecordSize();
  // Each case builds its request from the handle, bookmark and record size of the open cursor, so
  // that everything except the value named in `what` can be of the right form.
  struct Case {
    const char* what;
    std::function<TRemoteRequest()> build;
  };
  const std::vector<Case> cases = {
      {"1270 N whose records overflow int32", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_READNEXTRECORDBLOCK;
         r.AddInt32(h);
         // With a record size of just 2 the product would already exceed the largest int32, so the
         // size of the answer cannot be worked out in 32 bits.
         r.AddInt32(0x7FFFFFFF);
         return r;
       }},
      {"1270 negative N", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_READNEXTRECORDBLOCK;
         r.AddInt32(h);
         r.AddInt32(-1);
         return r;
       }},
      {"1330 N larger than the records sent", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_REFRESHRECORDBLOCK;
         r.AddInt32(h);
         // A thousand entries are claimed, but one record and one bookmark follow.
         r.AddInt32(1000);
         r.AddBytes(Bytes(size));
         r.AddBytes(mark);
         return r;
       }},
      {"1360 N times the record size beyond a frame", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_DELETERECORDBLOCK;
         r.AddInt32(h);
         // In 32 bits 0x40000000 times 4 is 2^32 and wraps to 0, so a wrapped product could pass
         // for a small size. No records or bookmarks follow the count at all.
         r.AddInt32(0x40000000);
         return r;
       }},
      {"250 count 0", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_GETNEXTRECORD;
         position(r);
         r.AddInt32(0);
         return r;
       }},
      {"260 count beyond the read-ahead limit", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_GETPRIORRECORD;
         position(r);
         r.AddInt32(1 << 30);
         return r;
       }},
      {"360 with 129 fields", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_LOCATE;
         position(r);
         // One more than the 256 bytes of field numbers can hold at two bytes each.
         r.AddInt16(129);
         r.AddBytes(Bytes(256, 1));
         r.AddBytes(Bytes(size));
         r.AddByte(0);
         r.AddInt16(0);
         r.AddByte(0);
         return r;
       }},
      {"360 with field number 99", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_LOCATE;
         position(r);
         r.AddInt16(1);
         Bytes numbers(256, 0);
         // The numbers are two bytes each with the low byte first, so this makes the first one 99.
         // The table has fields 1 to 3.
         numbers[0] = 99;
         r.AddBytes(numbers);
         r.AddBytes(Bytes(size));
         r.AddByte(0);
         r.AddInt16(0);
         r.AddByte(0);
         return r;
       }},
      {"370 start count beyond the key fields", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_SETRANGE;
         position(r);
         r.AddBytes(mark);
         // The end key and its count travel before the start key and its count, so the 7 further
         // down is the start count. The primary index has a single key field.
         r.AddInt32(1);
         r.AddBytes(mark);
         r.AddInt32(7);
         return r;
       }},
      {"350 partial length beyond the key", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_FIND;
         position(r);
         r.AddBytes(mark);
         // The keys of this index are five bytes long.
         r.AddInt32(1000);
         r.AddByte(0);
         r.AddInt16(0);
         r.AddByte(0);
         return r;
       }},
      {"350 partial length with every key field given", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_FIND;
         position(r);
         r.AddBytes(mark);
         // The length would fit the key, but the field count of 1 below already covers the only
         // key field, so no field is left for a partial match.
         r.AddInt32(1);
         r.AddByte(0);
         r.AddInt16(1);
         r.AddByte(0);
         return r;
       }},
      {"370 end count beyond the key fields", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_SETRANGE;
         position(r);
         r.AddBytes(mark);
         // The same request as for the start count with the two counts swapped: here the first
         // one, for the end of the range, is too large.
         r.AddInt32(7);
         r.AddBytes(mark);
         r.AddInt32(1);
         return r;
       }},
      {"360 with no field", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_LOCATE;
         position(r);
         // The counterpart of the 129 fields above: a locate has to name at least one.
         r.AddInt16(0);
         r.AddBytes(Bytes(256, 0));
         r.AddBytes(Bytes(size));
         r.AddByte(0);
         r.AddInt16(0);
         r.AddByte(0);
         return r;
       }},
      {"230 with a position bookmark of another length", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_GETCURRECORD;
         // Six bytes where this cursor's bookmarks have five; the handle and the end flags are
         // good.
         wire::TPositionBlock block{h, Bytes(mark.size() + 1), false, false};
         block.AppendTo(r.Params);
         r.AddBytes(Bytes(size));
         r.AddByte(0);
         return r;
       }},
      {"230 with a record of another size", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_GETCURRECORD;
         position(r);
         r.AddBytes(Bytes(size - 1));
         r.AddByte(0);
         return r;
       }},
      {"350 key of another length", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_FIND;
         position(r);
         r.AddBytes(Bytes(mark.size() + 3));
         r.AddInt32(0);
         r.AddByte(0);
         r.AddInt16(1);
         r.AddByte(0);
         return r;
       }},
      {"270 with a BLOB content count beyond the frame", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_APPENDRECORD;
         position(r);
         r.AddBytes(Bytes(size));
         r.AddByte(1);
         // The count claims 268,435,456 BLOB contents and the request ends right after it, so the
         // count has to be held against the bytes that are there.
         r.AddInt32(1 << 28);
         return r;
       }},
      {"270 with a BLOB handle no one handed out", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_APPENDRECORD;
         position(r);
         r.AddBytes(Bytes(size));
         r.AddByte(1);
         // One BLOB entry follows, starting with its handle, 12345. The count is right this time,
         // so it is the handle that must be turned down.
         r.AddInt32(1);
         r.AddInt32(12345);
         r.AddInt32(0);
         r.AddInt32(0);
         return r;
       }},
      {"1340 with a BLOB-less field area of the wrong size", [&] {
         TRemoteRequest r;
         r.Code = REQUEST_ADDRECORDBLOCK;
         r.AddInt32(h);
         r.AddBytes(Bytes(size));
         r.AddBytes(mark);
         // The values of a new record cannot fit into two bytes: the Id alone takes four.
         r.AddBytes(Bytes(2));
         return r;
       }},
  };
  // All cases run on one session and one cursor, so each refusal must leave both usable for the
  // case after it.
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { (void)directory.SendRemoteRequest(c.build()); }), KORVEL_REMOTEINVREQUEST) << c.what;
  }
  // The client refuses a bookmark offset that cannot travel as a byte.
  Bytes unused;
  Bytes unusedMarks;
  EXPECT_EQ(CodeOf([&] { (void)cursor.ReadBookmarkRecordBlock(256, mark, false, 1, unused, unusedMarks); }),
            KORVEL_REMOTEINVREQUEST);
  // A locate names 1 to 128 fields: none and 129 are refused before anything travels.
  const Bytes values(cursor.RecordSize());
  const std::vector<std::int16_t> none;
  // Every number in this list is the valid field 1, so its length is all that can be objected to.
  const std::vector<std::int16_t> tooMany(129, 1);
  for (const auto* numbers : {&none, &tooMany}) {
    try {
      (void)cursor.LocateRecord(*numbers, values.data(), false, 0, nullptr);
      ADD_FAILURE() << numbers->size() << " fields were taken";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_REMOTEINVREQUEST);
      // The client's own refusal, not the server's answer to a sent request.
      EXPECT_NE(error.ErrorMessage().find("1 to 128"), std::string::npos) << error.ErrorMessage();
    }
  }
  // Nothing was added, and the cursor still answers.
  Bytes records;
  Bytes marks;
  // Ten rows are asked for and three come back, which shows that none of the refused appends or
  // block adds left a row behind.
  EXPECT_EQ(cursor.ReadFirstRecordBlock(10, records, marks).Count, 3);
}

// The bytes of three requests as they travel (handle h, 5-byte keys of
// the integer primary index).
TEST_F(RemoteCursorRequestThreads, GoldenBytesOfOpenFindAndANextBlock) {
  TableWithRows(1);
  TRemoteCursor cursor(RemoteDirectory());
  // Builds the four bytes by shifting, low byte first, so the expected bytes do not depend on the
  // byte order of the machine running the test.
  auto le32 = [](std::int32_t v) {
    return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  // The handle is there before the table is opened, because creating the cursor already asks the
  // server for it.
  const Bytes h = le32(cursor.Handle());
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const TRemoteRequest open = cursor.BuildOpenRequest("T", false, true);
  EXPECT_EQ(open.Code, 150);
  // Each parameter travels as a four-byte length, low byte first, followed by its bytes: the name
  // T becomes 1, 0, 0, 0, 'T'. The two flags follow the name in the order of the arguments.
  EXPECT_EQ(wire::PackParams(open.Params),
            cat({{4, 0, 0, 0}, h, {1, 0, 0, 0, 'T'}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 1}}));
  cursor.Open("T", false, false);
  cursor.SetToBegin();
  const Bytes bm = cursor.State().Bookmark;
  ASSERT_EQ(bm.size(), 5u);
  const Bytes key{1, 0x80, 0, 0, 7};
  // This request is only built and compared, never sent, so its values need not make a find that
  // the server would accept.
  const TRemoteRequest find = cursor.BuildFindRequest(key, 3, true, 1, true);
  EXPECT_EQ(find.Code, 350);
  // First the position block (handle, bookmark, beginning flag, end flag), then the key, the
  // length 3, a flag, the two-byte field count and the last flag. The beginning flag is 1 because
  // of SetToBegin above.
  EXPECT_EQ(wire::PackParams(find.Params),
            cat({{4, 0, 0, 0}, h, {5, 0, 0, 0}, bm, {1, 0, 0, 0, 1}, {1, 0, 0, 0, 0},
                 {5, 0, 0, 0, 1, 0x80, 0, 0, 7}, {4, 0, 0, 0, 3, 0, 0, 0}, {1, 0, 0, 0, 1},
                 {2, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 1}}));
  const TRemoteRequest next =
      cursor.BuildBlockReadRequest(REQUEST_READNEXTRECORDBLOCK, 100, 0, {}, 0, false);
  EXPECT_EQ(next.Code, 1270);
  // Only the handle and the count travel. No position is sent, so the block goes on from wherever
  // the server cursor stands, and the other arguments leave no trace in the request.
  EXPECT_EQ(wire::PackParams(next.Params), cat({{4, 0, 0, 0}, h, {4, 0, 0, 0, 100, 0, 0, 0}}));
}

TEST(CursorStateBlock, TheLastUpdateIsStoredLessTheDateOffset) {
  EXPECT_EQ(wire::StoredLastUpdated(693594.0), 0.0);
  // The offset is 693594, so 693595.5 is stored as 1.5; the fraction of the day is kept.
  EXPECT_EQ(wire::StoredLastUpdated(693595.5), 1.5);
  // The state's ten values in order, read back as written.
  wire::TCursorStateReply state{7, 9, 11, 12, 3, 693594.0, 10, {1, 2, 3, 4}, false, true};
  wire::TParamList params;
  state.AppendTo(params);
  ASSERT_EQ(params.size(), 10u);
  // The sixth value is the last-update time, the one that travels less the offset. Read has to add
  // the offset again for the comparison below to hold.
  EXPECT_EQ(params[5].size(), 8u);
  const Bytes packed = wire::PackParams(params);
  wire::TParamReader reader(packed);
  EXPECT_EQ(wire::TCursorStateReply::Read(reader, 4), state);
  // Reading uses up a reader, so the second attempt needs a new one over the same bytes. The limit
  // is inclusive: the four-byte bookmark passes with 4 and is refused with 3.
  wire::TParamReader shortReader(packed);
  EXPECT_THROW((void)wire::TCursorStateReply::Read(shortReader, 3), wire::EWireError)
      << "a bookmark longer than the reader allows";
}

// A peer's state with a negative count is refused as a bad reply (15002),
// in both readers, before anything takes it; zero counts are fine.
TEST(CursorStateBlock, ANegativeCountIsRefused) {
  struct TCase {
    const char* Name;
    // A pointer to a member lets each row of the table choose the count it overwrites, so one loop
    // can serve all three.
    std::int32_t wire::TCursorStateReply::*Field;
    std::int32_t Value;
    bool Refused;
  };
  const TCase cases[] = {
      {"visible -1", &wire::TCursorStateReply::Visible, -1, true},
      {"slots -1", &wire::TCursorStateReply::Slots, -1, true},
      {"record count -1", &wire::TCursorStateReply::RecordCount, -1, true},
      {"record count lowest", &wire::TCursorStateReply::RecordCount, INT32_MIN, true},
      {"visible 0", &wire::TCursorStateReply::Visible, 0, false},
      {"slots 0", &wire::TCursorStateReply::Slots, 0, false},
      {"record count 0", &wire::TCursorStateReply::RecordCount, 0, false},
  };
  for (const TCase& c : cases) {
    // Every value is acceptable to begin with, so a refusal can only come from the one count the
    // case replaces.
    wire::TCursorStateReply state{1, 1, 5, 6, 0, 693594.0, 5, {1, 0, 0, 0}, false, false};
    state.*c.Field = c.Value;
    wire::TParamList params;
    state.AppendTo(params);
    const Bytes packed = wire::PackParams(params);
    // Each way of reading gets its own reader, since the first read would leave nothing for the
    // second.
    wire::TParamReader whole(packed);
    wire::TParamReader inPlace(packed);
    // ReadInPlace hands the bookmark back through this span instead of in the state, which is why
    // only the tested count is compared for it.
    std::span<const std::uint8_t> bookmark;
    if (!c.Refused) {
      EXPECT_EQ(wire::TCursorStateReply::Read(whole, 4), state) << c.Name;
      EXPECT_EQ(wire::TCursorStateReply::ReadInPlace(inPlace, 4, bookmark).*c.Field, c.Value) << c.Name;
      continue;
    }
    for (wire::TParamReader* reader : {&whole, &inPlace}) {
      try {
        // The address of the reader tells which of the two functions to try, so both go through
        // the same catch.
        if (reader == &whole) {
          (void)wire::TCursorStateReply::Read(*reader, 4);
        } else {
          (void)wire::TCursorStateReply::ReadInPlace(*reader, 4, bookmark);
        }
        ADD_FAILURE() << c.Name << ": taken";
      } catch (const wire::EWireError& error) {
        EXPECT_EQ(error.Code(), KORVEL_UNCOMPRESS) << c.Name;
      }
    }
  }
}

// A client that goes away leaves no lock behind: its session keeps its
// cursors for a reconnect, but another session may lock the table, and
// the semaphore and record it held, at once.
TEST_F(RemoteCursorRequestThreads, ADeadSessionsLocksAreReleased) {
  TableWithRows(2);
  TDataDirectory& first = RemoteDirectory();
  TRemoteCursor holder(first);
  holder.Open("T", false, false);
  // The holder takes a table lock and a semaphore, two separate kinds of lock, and both have to be
  // free again once its connection is gone.
  holder.LockTable();
  ASSERT_TRUE(holder.LockSemaphore(3));
  TRemoteCursor other(RemoteDirectory());
  other.Open("T", false, false);
  EXPECT_NE(CodeOf([&] { other.LockTable(); }), KORVEL_NONE);
  EXPECT_FALSE(other.LockSemaphore(3));
  // The first client's connection breaks (no logout): its session waits,
  // dead, for a reconnect.
  const std::int32_t connected = server_->GetConnectedCount();
  first.Session().CloseConnection();
  ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == connected - 1; }));
  // The server lets the locks go when it sees the connection end: a few
  // tries, bounded in time (each refused try waits out the lock retries).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ErrorCode code = KORVEL_NONE;
  // The loop body runs before the time is checked, so `code` comes from a real attempt even on a
  // slow machine.
  do {
    code = CodeOf([&] { other.LockTable(); });
  } while (code != KORVEL_NONE && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(code, KORVEL_NONE);
  // The table lock is given back before the semaphore is tried. That semaphore is number 3, the
  // one refused above.
  other.UnlockTable();
  EXPECT_TRUE(other.LockSemaphore(3));
  EXPECT_TRUE(other.UnlockSemaphore(3));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// A BLOB value of a block write: its content travels after its 9 bytes (no
// address in them) and lands in the record's BLOB, on the server and
// locally alike.
TEST_F(RemoteCursorRequestThreads, ABlockAddCarriesBlobContents) {
  TTableDefinition definition;
  definition.Fields = {testing::MakeField(1, "Id", field_type::kInteger),
                       testing::MakeField(2, "Notes", field_type::kBlob, 0, field_subtype::kMemo)};
  definition.PrimaryIndex = testing::MakeFieldIndex(definition.Fields, "", {1}, {false}, true);
  TDataTable& a = local_->CreateTable("M", false, definition);
  local_->CloseTable(&a, false, false, false, false);
  // Unlike in CreateTables, this directory stays open to the end, because the last check reads the
  // server's files through it.
  TDataDirectory& server = localSession_->OpenDirectory("srv", dir_.file("db"), false, false, 0);
  TDataTable& b = server.CreateTable("M", false, definition);
  server.CloseTable(&b, false, false, false, false);

  std::vector<TBlockFieldValue> values(2);
  values[0].HasValue = true;
  // The integer 5 with its low byte first.
  values[0].Bytes = {5, 0, 0, 0};
  values[1].HasValue = true;
  const std::string text = "hello memo, a little longer than a word";
  // The content goes in without a terminating zero, so its length is exactly that of the text.
  values[1].Bytes.assign(text.begin(), text.end());

  // Opens table "M" in the given directory, reads its first record and returns the Id and the memo
  // in one string, here "5:hello memo, ...", so that the local and the server's copy can be held
  // against the same text.
  auto read = [&](TDataDirectory& directory) {
    TDataCursor cursor(directory);
    cursor.SetTableName("M");
    cursor.OpenCursor();
    Bytes record(cursor.RecordSize());
    EXPECT_EQ(cursor.GetNextRecord(record.data()), KORVEL_NONE);
    bool isNull = true;
    std::int32_t id = 0;
    cursor.GetFieldValue(1, record.data(), isNull, &id);
    // Opening the BLOB returns its length, which sizes the buffer for GetBlob. FreeBlob has to
    // follow while the record image still exists, since it works on that image.
    const std::int32_t size = cursor.OpenBlob(2, record.data(), false, false, false, TDataCursor::kBlobModeRead);
    std::string got(static_cast<std::size_t>(size), '\0');
    (void)cursor.GetBlob(2, record.data(), false, size, got.data(), 0);
    cursor.FreeBlob(2, record.data(), false, false);
    return std::to_string(id) + ":" + got;
  };

  {
    // The block ends this cursor before `read` opens the table anew, so the check does not depend
    // on anything the writing cursor still holds.
    TDataCursor local(*local_);
    local.SetTableName("M");
    local.OpenCursor();
    Bytes record(local.RecordSize());
    local.InitRecordBuffer(record.data());
    Bytes mark(static_cast<std::size_t>(local.GetBookmarkSize()));
    EXPECT_EQ(TRecordBlocks(local).Add(values, mark.data(), record.data()), 1);
  }
  EXPECT_EQ(read(*local_), "5:" + text);

  {
    TRemoteCursor remote(RemoteDirectory());
    remote.Open("M", false, false);
    Bytes record(remote.RecordSize(), 0);
    // Left empty on purpose: the remote call sizes the bookmark itself, while the local Add above
    // writes into a buffer that must already be large enough.
    Bytes mark;
    EXPECT_EQ(remote.AddRecordBlock(values, mark, record.data()), 1);
    EXPECT_EQ(mark.size(), 5u);
    // The next read goes to the server's files directly and not through the server, so the new row
    // has to be flushed and the cursor closed first.
    remote.FlushBuffers(true, true, true, true, true);
    remote.Close();
  }
  EXPECT_EQ(read(server), "5:" + text);
  localSession_->CloseDirectory(&server, true);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// The record-lock counterpart of the test above, with the same steps: hold, be refused, lose the
// connection, and try again until the deadline.
TEST_F(RemoteCursorRequestThreads, ADeadSessionsRecordLockIsReleased) {
  TableWithRows(2);
  TDataDirectory& first = RemoteDirectory();
  TRemoteCursor holder(first);
  holder.Open("T", false, false);
  Bytes row(holder.RecordSize());
  holder.SetToRecNo(2);
  ASSERT_EQ(holder.GetCurRecord(row.data(), false), KORVEL_NONE);
  ASSERT_EQ(holder.GetCurRecord(row.data(), true), KORVEL_NONE);  // locks row 2
  TRemoteCursor reader(RemoteDirectory());
  reader.Open("T", false, false);
  reader.SetToRecNo(2);
  Bytes theirs(holder.RecordSize());
  // Reading without a lock works while another session holds the record; only the locking read
  // after it is refused.
  ASSERT_EQ(reader.GetCurRecord(theirs.data(), false), KORVEL_NONE);
  EXPECT_NE(CodeOf([&] { (void)reader.GetCurRecord(theirs.data(), true); }), KORVEL_NONE);
  const std::int32_t connected = server_->GetConnectedCount();
  // The connection is dropped while row 2 is still locked: the holder neither unlocks it nor logs
  // out, so only the server can let the lock go.
  first.Session().CloseConnection();
  ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == connected - 1; }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ErrorCode code = KORVEL_NONE;
  // Each pass repeats the full locking read. The server notices the broken connection in its own
  // time, so the first tries may still be refused.
  do {
    code = CodeOf([&] { (void)reader.GetCurRecord(theirs.data(), true); });
  } while (code != KORVEL_NONE && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(code, KORVEL_NONE) << "the dead session's record lock is gone";
  reader.CancelRecord();
}

}  // namespace
}  // namespace korvel
