// Record streams and text files through a server: a change stream whose
// records fail reaches the client's apply-error routine (callback kind 8)
// with the record's number and kind; without a routine the load fails as
// it does locally; stream lengths and text file names a client gives are
// checked.
#include <gtest/gtest.h>

#include <filesystem>

#include "cursor/streams/record_stream_format.h"
#include "cursor/textfiles/text_job.h"
#include "server/tests/remote_cursor_fixture.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

// One call of the apply-error routine, held by value so that the test can compare both sides after
// the loads have returned.
struct TApplyCall {
  std::int32_t RecordNumber = 0;
  std::uint8_t Kind = 0;
  std::uint8_t AlreadyRead = 0;
  std::string Detail;
};

// Records the calls of one cursor and gives each the same answer. The routine is static and finds
// its object through the self pointer, so the object must outlive the loads it is registered for.
struct TApplyAnswers {
  std::uint8_t Answer = 3;
  std::vector<TApplyCall> Calls;
  static void Routine(void* self, std::int32_t recordNumber, std::int32_t, std::uint8_t& answer,
                      std::uint8_t alreadyRead, std::uint8_t kind, const EKORVELEngineError& error,
                      std::uint8_t*, const std::uint8_t*) {
    // The cast is unchecked: the pointer registered beside this routine must be a TApplyAnswers.
    auto& answers = *static_cast<TApplyAnswers*>(self);
    answers.Calls.push_back({recordNumber, kind, alreadyRead, error.Context().DetailText});
    answer = answers.Answer;
  }
};

class RemoteStreamThreads : public RemoteCursorFixture {
 protected:
  // The cursors stand on directories the fixture provides, so they go before the fixture takes
  // those down. Left to the member's destructor, they would go only afterwards.
  void TearDown() override {
    cursors_.clear();
    RemoteCursorFixture::TearDown();
  }
  // The reference stays good when later calls grow the vector, because the vector holds pointers
  // and the cursors themselves don't move.
  TDataCursor& Open(TDataDirectory& directory) {
    cursors_.push_back(std::make_unique<TDataCursor>(directory));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName("T");
    cursor.OpenCursor();
    return cursor;
  }
  // A change stream (mode 2) of table T: each entry modifies (state 3) the
  // record of that number to the id given.
  static Bytes ChangeStream(TDataCursor& cursor, const std::vector<std::pair<std::int32_t, std::int32_t>>& changes) {
    // The stream takes its signature and field layout from this cursor, and the test loads the
    // same bytes into the remote one, so both tables must have the same structure.
    TRecordStreamWriter writer(cursor.Engine().SignatureDigest());
    std::vector<TStreamFieldDef> fields;
    for (const TCursorFieldDef& def : cursor.FieldDefs()) {
      fields.push_back({def.Descriptor.DataType, def.Descriptor.StoredSize,
                        def.Descriptor.StoredDecimals, def.Descriptor.Name});
    }
    writer.WriteFieldDefinitions(fields);
    // Each entry is a header and then one value or null per field, in field order: the id, the
    // name, a null. The pair {99, 40} becomes a header for record 99 whose first value is 40.
    for (const auto& [number, id] : changes) {
      TStreamRecordHeader header;
      header.RecordNumber = number;
      header.RecordID = number;
      header.State = 3;
      writer.WriteRecordHeader(header);
      Bytes value(4);
      std::memcpy(value.data(), &id, 4);
      writer.WriteValue(value);
      // The name fills the field's whole stored size, zeros after the 'x', not just the one
      // character.
      Bytes name(cursor.FieldDefs()[1].Descriptor.StoredSize, 0);
      name[0] = 'x';
      writer.WriteValue(name);
      writer.WriteNull();
    }
    return writer.Take();
  }
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

TEST_F(RemoteStreamThreads, AStreamRecordsErrorReachesTheClientThroughKindEight) {
  CreateTables("T");
  TDataCursor& local = Open(*local_);
  TDataCursor& remote = Open(RemoteDirectory());
  for (TDataCursor* cursor : {&local, &remote}) {
    for (std::int32_t i = 1; i <= 3; ++i) {
      auto row = Row(*cursor, i, "n" + std::to_string(i), "c" + std::to_string(i));
      cursor->AppendRecord(row.data(), false, false, false, false, true);
    }
  }
  // Record 99 does not exist; record 2 does.
  const Bytes stream = ChangeStream(local, {{99, 40}, {2, 20}});
  TApplyAnswers localAnswers;
  TApplyAnswers remoteAnswers;
  local.SetApplyErrorCallback(&localAnswers, &TApplyAnswers::Routine);
  remote.SetApplyErrorCallback(&remoteAnswers, &TApplyAnswers::Routine);
  local.LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), 2);
  remote.LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), 2);
  // Of the two entries only the one for record 99 may call the routine. The assertions also stop
  // the test before Calls[0] is read from an empty vector.
  ASSERT_EQ(localAnswers.Calls.size(), 1u);
  ASSERT_EQ(remoteAnswers.Calls.size(), 1u);
  EXPECT_EQ(remoteAnswers.Calls[0].RecordNumber, 99);
  EXPECT_EQ(remoteAnswers.Calls[0].Kind, localAnswers.Calls[0].Kind);
  EXPECT_EQ(remoteAnswers.Calls[0].AlreadyRead, localAnswers.Calls[0].AlreadyRead);
  EXPECT_NE(remoteAnswers.Calls[0].Detail.find("8708"), std::string::npos) << remoteAnswers.Calls[0].Detail << " / " << localAnswers.Calls[0].Detail;
  EXPECT_EQ(remote.GetRecordCount(), local.GetRecordCount());

  // Without a routine the load fails with the record's error, as locally.
  local.SetApplyErrorCallback(nullptr, nullptr);
  remote.SetApplyErrorCallback(nullptr, nullptr);
  // The only entry names a record that does not exist, so the failure is all this load can show.
  const Bytes again = ChangeStream(local, {{77, 41}});
  const ErrorCode localCode = CodeOf([&] {
    local.LoadFromStream(again.data(), static_cast<std::int32_t>(again.size()), 2);
  });
  // Without this check, two loads that both succeeded would also compare as equal.
  EXPECT_NE(localCode, KORVEL_NONE);
  EXPECT_EQ(CodeOf([&] {
              remote.LoadFromStream(again.data(), static_cast<std::int32_t>(again.size()), 2);
            }),
            localCode);
}

// A stream length other than its block's, and text files outside the
// database directory, are refused with nothing written.
TEST_F(RemoteStreamThreads, StreamLengthsAndTextFileNamesAreChecked) {
  CreateTables("T");
  TDataDirectory& directory = RemoteDirectory();
  TRemoteCursor cursor(directory);
  cursor.Open("T", false, false);
  const Bytes stream = cursor.SaveToStream(0, false);
  // The request is put together by hand so that the length it states can differ from the block it
  // carries; everything else in it stays the same.
  auto load = [&](std::int32_t length) {
    TRemoteRequest r;
    r.Code = REQUEST_LOADFROMSTREAM;
    wire::TPositionBlock position{cursor.Handle(), cursor.State().Bookmark, false, false};
    position.AppendTo(r.Params);
    r.AddInt32(length);
    r.AddBytes(stream);
    r.AddByte(0);
    r.AddByte(0);
    r.AddByte(0);
    return r;
  };
  const auto size = static_cast<std::int32_t>(stream.size());
  // One byte too many, one too few, a negative length and the largest 32-bit one. The true length
  // is then accepted, which shows that the length alone caused the refusals.
  for (const std::int32_t length : {size + 1, size - 1, -1, 0x7FFFFFFF}) {
    EXPECT_EQ(CodeOf([&] { (void)directory.SendRemoteRequest(load(length)); }),
              KORVEL_REMOTEINVREQUEST)
        << length;
  }
  (void)directory.SendRemoteRequest(load(size));

  // The database folder is "db" inside the test's folder, so "../x.txt" would land here.
  const auto before = std::filesystem::exists(dir_.file("x.txt"));
  // Parent folders with either slash, an absolute path, a drive prefix and an empty name, each
  // tried as export and as import.
  for (const std::string name : {"../x.txt", "..\\x.txt", "/tmp/x.txt", "c:x.txt", ""}) {
    for (const bool import : {false, true}) {
      EXPECT_EQ(CodeOf([&] {
                  cursor.TransferText(import, name, ',', {}, "yyyy-mm-dd", "hh:nn:ss", '.', true,
                                      false);
                }),
                KORVEL_OSEACCES)
          << name << (import ? " import" : " export");
    }
  }
  EXPECT_EQ(std::filesystem::exists(dir_.file("x.txt")), before);
  // A plain name lands in the database directory.
  std::vector<std::vector<std::uint8_t>> fields;
  // The export takes each field as an encoded descriptor image of fixed size.
  for (const FieldDescriptor& field : cursor.Definitions().Fields) {
    Bytes image(kFieldDescriptorSize, 0);
    field.Encode(image.data());
    fields.push_back(std::move(image));
  }
  cursor.TransferText(false, "x.txt", ',', fields, "yyyy-mm-dd", "hh:nn:ss", '.', true, false);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("db") + "/x.txt"));
}

}  // namespace
}  // namespace korvel
