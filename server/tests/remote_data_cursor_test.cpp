// The engine's own cursor on a table behind a server: opened through the
// directory's session, it must walk, read and count exactly as a cursor on
// the same table in a local directory does.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "server/tests/remote_cursor_fixture.h"

namespace korvel {
namespace {

using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

class RemoteDataCursorThreads : public RemoteCursorFixture {
 protected:
  // The same rows in both tables: appended through a local cursor and
  // through the server's own cursor client.
  void Seed(const std::string& table, int rows, std::uint32_t seed) {
    auto local = LocalCursor(table);
    TDataDirectory& directory = RemoteDirectory();
    TRemoteCursor remote(directory);
    remote.Open(table, false, false);
    std::mt19937 random(seed);
    const char* const names[] = {"ann", "Bob", "bob", "carl", "dora", "Eve", "zed"};
    for (int i = 0; i < rows; ++i) {
      const auto id = static_cast<std::int32_t>(random() % 1000);
      const std::string name = names[random() % 7];
      const std::string code = "c" + std::to_string(i);
      Bytes row = Row(*local, id, name, code);
      Bytes copy = row;
      bool localAdded = true;
      try {
        local->AppendRecord(row.data(), true, false, false, false, true);
      } catch (const EKORVELEngineError&) {
        localAdded = false;  // a repeated id
      }
      bool remoteAdded = true;
      try {
        remote.AppendRecord(copy.data(), true);
      } catch (const EKORVELEngineError&) {
        remoteAdded = false;
      }
      ASSERT_EQ(localAdded, remoteAdded) << "row " << i;
    }
    remote.Close();
  }

  std::unique_ptr<TDataCursor> RemoteCursor(TDataDirectory& directory, const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    return cursor;
  }
};

// Field values as text, the way a caller reads them.
std::string FieldText(TDataCursor& cursor, const std::uint8_t* record) {
  std::string out;
  std::int32_t id = 0;
  bool isNull = true;
  cursor.GetFieldValue(1, record, isNull, &id);
  out += isNull ? "null" : std::to_string(id);
  for (std::int32_t field = 2; field <= 3; ++field) {
    std::vector<char> text(64, 0);
    cursor.GetFieldValue(field, record, isNull, text.data());
    out += "|";
    out += isNull ? std::string("null") : std::string(text.data());
  }
  return out;
}

std::string State(TDataCursor& cursor) {
  Bytes mark(static_cast<std::size_t>(cursor.GetBookmarkSize()), 0);
  cursor.GetBookmark(mark.data());
  std::string text = "no " + std::to_string(cursor.CurrentRecordNumber()) + " phys " +
                     std::to_string(cursor.CurrentPhysicalRecord()) + " visible " +
                     std::to_string(cursor.VisibleRecordCount()) + " count " +
                     std::to_string(cursor.GetRecordCount()) + " bof " +
                     std::to_string(cursor.IsBOF()) + " eof " + std::to_string(cursor.IsEOF()) +
                     " mark ";
  for (std::uint8_t b : mark) text += std::to_string(b) + ".";
  return text;
}

// Every step of a walk as text: result, values and state.
std::string Walk(TDataCursor& cursor) {
  std::string out;
  Bytes record(cursor.RecordSize(), 0);
  auto step = [&](const char* what, ErrorCode code) {
    out += std::string(what) + " " + std::to_string(code) + " " +
           (code == KORVEL_NONE ? FieldText(cursor, record.data()) : std::string("-")) + " " +
           State(cursor) + "\n";
  };
  cursor.SetToBegin();
  out += "begin " + State(cursor) + "\n";
  for (;;) {
    const ErrorCode code = cursor.GetNextRecord(record.data());
    step("next", code);
    if (code != KORVEL_NONE) break;
  }
  step("cur at eof", cursor.GetCurRecord(record.data(), false));
  cursor.SetToEnd();
  out += "end " + State(cursor) + "\n";
  for (;;) {
    const ErrorCode code = cursor.GetPriorRecord(record.data());
    step("prior", code);
    if (code != KORVEL_NONE) break;
  }
  for (std::int32_t n : {1, 3, 0, 99}) {
    const bool on = cursor.SetToRecNo(n);
    out += "recno " + std::to_string(n) + " " + std::to_string(on) + " ";
    step("cur", cursor.GetCurRecord(record.data(), false));
  }
  return out;
}

TEST_F(RemoteDataCursorThreads, AWalkThroughTheServerEqualsTheLocalWalk) {
  CreateTables("Walk");
  Seed("Walk", 15, 7);
  auto local = LocalCursor("Walk");
  TDataDirectory& directory = RemoteDirectory();
  auto remote = RemoteCursor(directory, "Walk");
  ASSERT_TRUE(remote->IsRemote());
  ASSERT_NE(remote->RemoteClient(), nullptr);
  EXPECT_EQ(remote->Table(), nullptr);
  EXPECT_EQ(remote->FieldCount(), local->FieldCount());
  EXPECT_EQ(remote->RecordSize(), local->RecordSize());
  EXPECT_EQ(remote->IndexSlot(), local->IndexSlot());
  EXPECT_EQ(remote->KeyLength(), local->KeyLength());
  EXPECT_GT(local->GetRecordCount(), 5);
  EXPECT_EQ(remote->GetRecordCount(), local->GetRecordCount());
  EXPECT_EQ(State(*remote), State(*local));
  remote->CheckInvariants();
  EXPECT_EQ(Walk(*remote), Walk(*local));
  remote->CheckInvariants();

  // Bookmarks come back to the same record.
  Bytes record(local->RecordSize(), 0);
  for (TDataCursor* cursor : {local.get(), remote.get()}) {
    ASSERT_TRUE(cursor->SetToRecNo(4));
  }
  Bytes localMark(static_cast<std::size_t>(local->GetBookmarkSize()), 0);
  Bytes remoteMark(static_cast<std::size_t>(remote->GetBookmarkSize()), 0);
  local->GetBookmark(localMark.data());
  remote->GetBookmark(remoteMark.data());
  EXPECT_EQ(remoteMark, localMark);
  local->SetToBegin();
  remote->SetToBegin();
  EXPECT_TRUE(local->SetToBookmark(localMark.data(), true, false));
  EXPECT_TRUE(remote->SetToBookmark(remoteMark.data(), true, false));
  EXPECT_EQ(State(*remote), State(*local));
  ASSERT_EQ(remote->GetCurRecord(record.data(), false), KORVEL_NONE);
  const std::string remoteValues = FieldText(*remote, record.data());
  ASSERT_EQ(local->GetCurRecord(record.data(), false), KORVEL_NONE);
  EXPECT_EQ(remoteValues, FieldText(*local, record.data()));

  // A second cursor of the directory gets no definitions with its open and
  // uses the first one's; SetToCursor puts it on the first one's record.
  auto second = RemoteCursor(directory, "Walk");
  EXPECT_EQ(second->FieldCount(), remote->FieldCount());
  second->SetToCursor(*remote);
  EXPECT_EQ(State(*second), State(*remote));

  remote->CloseCursor();
  EXPECT_FALSE(remote->IsOpen());
  EXPECT_EQ(remote->FieldCount(), 0);
  remote->CheckInvariants();
  remote->OpenCursor();  // opens again on the same server cursor
  local->SetToBegin();
  EXPECT_EQ(State(*remote), State(*local));
}

TEST_F(RemoteDataCursorThreads, AnEmptyTableAndAMissingTableBehaveAsLocally) {
  CreateTables("Empty");
  auto local = LocalCursor("Empty");
  TDataDirectory& directory = RemoteDirectory();
  auto remote = RemoteCursor(directory, "Empty");
  EXPECT_EQ(Walk(*remote), Walk(*local));
  EXPECT_EQ(remote->GetRecordCount(), 0);

  auto missingLocal = std::make_unique<TDataCursor>(*local_);
  missingLocal->SetTableName("Nowhere");
  auto missingRemote = std::make_unique<TDataCursor>(directory);
  missingRemote->SetTableName("Nowhere");
  ErrorCode localCode = KORVEL_NONE;
  ErrorCode remoteCode = KORVEL_NONE;
  try {
    missingLocal->OpenCursor();
  } catch (const EKORVELEngineError& error) {
    localCode = error.ErrorCode();
  }
  try {
    missingRemote->OpenCursor();
  } catch (const EKORVELEngineError& error) {
    remoteCode = error.ErrorCode();
  }
  EXPECT_NE(localCode, KORVEL_NONE);
  EXPECT_EQ(remoteCode, localCode);
  EXPECT_FALSE(missingRemote->IsOpen());
  missingRemote->CheckInvariants();
}

}  // namespace
}  // namespace korvel
