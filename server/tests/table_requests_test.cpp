// The table, index, BLOB and filter requests through a live server: names
// that would leave the database directory, the rights of a replacing
// create, malformed create values, BLOB sizes a client gives, a 5 MB BLOB
// round trip, expression and callback filters, and malformed trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "cursor/filters/filter_rating.h"
#include "expressions/prepare.h"
#include "expressions/tree_stream.h"
#include "server/session_rights.h"
#include "server/tests/remote_cursor_fixture.h"
#include "storage/session/remote_session.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::MakeField;
using testing::MakeFieldIndex;
using testing::RemoteCursorFixture;
using testing::Text;
using Bytes = std::vector<std::uint8_t>;

Bytes Encoded(const FieldDescriptor& field) {
  Bytes image(kFieldDescriptorSize, 0);
  field.Encode(image.data());
  return image;
}

Bytes Encoded(const IndexDescriptor& index) {
  Bytes image(kIndexDescriptorSize, 0);
  index.Encode(image.data());
  return image;
}

// The create values of a definition as a client sends them.
TRemoteCreateTable CreateValues(const std::string& name, const TTableDefinition& definition) {
  TRemoteCreateTable create;
  create.Table = name;
  create.LocaleId = definition.LocaleId;
  create.IndexPageSize = definition.IndexPageSize;
  create.BlobBlockSize = definition.BlobBlockSize;
  for (const FieldDescriptor& field : definition.Fields) create.Fields.push_back(Encoded(field));
  create.Indexes.push_back(Encoded(definition.PrimaryIndex.value_or(IndexDescriptor{})));
  for (const IndexDescriptor& index : definition.SecondaryIndexes) {
    create.Indexes.push_back(Encoded(index));
  }
  create.FullTextIndex = Encoded(IndexDescriptor{});
  return create;
}

// Every file below a root with its size and contents' hash, as text.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().lexically_relative(root).string();
    if (name.find(".lck") != std::string::npos) continue;
    std::FILE* file = std::fopen(entry.path().c_str(), "rb");
    std::size_t hash = 0;
    if (file != nullptr) {
      std::string bytes;
      char chunk[4096];
      std::size_t n = 0;
      while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
      std::fclose(file);
      hash = std::hash<std::string>{}(bytes);
    }
    files[name] = std::to_string(entry.file_size()) + ":" + std::to_string(hash);
  }
  return files;
}

class TableRequestThreads : public RemoteCursorFixture {
 protected:
  TRemoteReply Call(TDataDirectory& directory, const TRemoteRequest& request) {
    return directory.SendRemoteRequest(request);
  }
  std::int32_t RowCount(const std::string& table) {
    TDataDirectory& server = localSession_->OpenDirectory("srv", dir_.file("db"), false, false, 0);
    // The directory frees its cursors with itself.
    auto* cursor = new TDataCursor(server);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    const std::int32_t count = cursor->GetRecordCount();
    cursor->CloseCursor();
    localSession_->CloseDirectory(&server, true);
    return count;
  }
};

// Names with a separator, a drive colon or a parent reference are refused
// by every request that takes a table name, and no file changes anywhere.
TEST_F(TableRequestThreads, NamesThatLeaveTheDatabaseDirectoryAreRefused) {
  CreateTables("T");
  TDataDirectory& directory = RemoteDirectory();
  TRemoteCursor cursor(directory);
  const std::int32_t h = cursor.Handle();
  const auto before = Snapshot(dir_.file(""));
  const std::vector<std::string> names = {"../local/T", "..\\local\\T", "sub/T", "C:T", "..",
                                          "a..b"};
  for (const std::string& bad : names) {
    struct Case {
      const char* what;
      TRemoteRequest request;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, std::uint16_t code, std::function<void(TRemoteRequest&)> fill) {
      TRemoteRequest request;
      request.Code = code;
      request.AddInt32(h);
      fill(request);
      cases.push_back({what, std::move(request)});
    };
    add("150 open", REQUEST_OPENCURSOR, [&](TRemoteRequest& r) {
      r.AddText(bad);
      r.AddByte(0);
      r.AddByte(0);
    });
    add("440 data header", REQUEST_GETDATAHEADER, [&](TRemoteRequest& r) { r.AddText(bad); });
    cases.push_back({"470 create", TRemoteCursor::BuildCreateTableRequest(
                                       h, CreateValues(bad, Definition()))});
    add("520 delete", REQUEST_DELETETABLE, [&](TRemoteRequest& r) { r.AddText(bad); });
    add("530 rename from", REQUEST_RENAMETABLE, [&](TRemoteRequest& r) {
      r.AddText(bad);
      r.AddText("Fine");
    });
    add("530 rename to", REQUEST_RENAMETABLE, [&](TRemoteRequest& r) {
      r.AddText("T");
      r.AddText(bad);
    });
    add("540 optimize", REQUEST_OPTIMIZETABLE, [&](TRemoteRequest& r) {
      r.AddText(bad);
      r.AddText("");
      r.AddByte(0);
      r.AddByte(0);
    });
    for (const Case& c : cases) {
      EXPECT_EQ(CodeOf([&] { (void)Call(directory, c.request); }), KORVEL_OSEACCES)
          << c.what << " with " << bad;
    }
    // A copy names its destination: refused as well (the source is open).
    TRemoteCursor source(directory);
    source.Open("T", false, false);
    TRemoteRequest copy;
    copy.Code = REQUEST_COPYTABLE;
    copy.AddInt32(source.Handle());
    copy.AddText("");
    copy.AddText(bad);
    copy.AddByte(1);
    copy.AddByte(0);
    EXPECT_EQ(CodeOf([&] { (void)Call(directory, copy); }), KORVEL_OSEACCES) << "550 " << bad;
  }
  // The destination database of a copy is a configured one, never a path:
  // any other name is unknown to the server.
  {
    TRemoteCursor source(directory);
    source.Open("T", false, false);
    for (const std::string& database : {dir_.file("local"), std::string(".."), std::string("Nope")}) {
      TRemoteRequest copy;
      copy.Code = REQUEST_COPYTABLE;
      copy.AddInt32(source.Handle());
      copy.AddText(database);
      copy.AddText("Escaped");
      copy.AddByte(1);
      copy.AddByte(0);
      EXPECT_EQ(CodeOf([&] { (void)Call(directory, copy); }), KORVEL_REMOTENODB) << database;
    }
  }
  EXPECT_EQ(Snapshot(dir_.file("")), before);
  // Plain names still work through the same handle.
  cursor.Open("T", false, false);
  EXPECT_TRUE(cursor.IsOpen());
}

// Creating over an existing table drops it: a user with the create right
// but not the drop right gets 11288 and the old table keeps its rows.
TEST_F(TableRequestThreads, ReplacingATableTakesTheDropRightToo) {
  server_->Configuration().AddUser("carol", "pw", 5, false, "");
  ASSERT_TRUE(server_->Configuration().AddDatabaseUser(
      "Db", "carol", (1u << rkRead) | (1u << rkInsert) | (1u << rkCreate)));
  TDataDirectory& directory = RemoteDirectory("carol", "pw");
  TRemoteCursor cursor(directory);
  TRemoteCreateTable create = CreateValues("N", Definition());
  create.FailIfExists = false;
  cursor.CreateTable(create);  // a new table needs only the create right
  TRemoteCursor writer(directory);
  writer.Open("N", false, false);
  std::vector<std::uint8_t> row(writer.RecordSize(), 0);
  writer.AppendRecord(row.data(), true);
  writer.Close();
  ASSERT_EQ(RowCount("N"), 1);
  EXPECT_EQ(CodeOf([&] { cursor.CreateTable(create); }), KORVEL_REMOTENOTAUTH);
  EXPECT_EQ(RowCount("N"), 1);
  create.FailIfExists = true;
  EXPECT_EQ(CodeOf([&] { cursor.CreateTable(create); }), KORVEL_TABLEEXISTS);
  EXPECT_EQ(RowCount("N"), 1);
  // With the drop right the table is replaced.
  ASSERT_TRUE(server_->Configuration().ModifyDatabaseUser(
      "Db", "carol", (1u << rkRead) | (1u << rkCreate) | (1u << rkDrop)));
  create.FailIfExists = false;
  cursor.CreateTable(create);
  EXPECT_EQ(RowCount("N"), 0);
}

// Counts of the create values are checked against a table's limits and
// the frame before anything is allocated or created.
TEST_F(TableRequestThreads, MalformedCreateValuesAreRefused) {
  TDataDirectory& directory = RemoteDirectory();
  TRemoteCursor cursor(directory);
  const TRemoteCreateTable good = CreateValues("X", Definition());
  const TRemoteRequest request = TRemoteCursor::BuildCreateTableRequest(cursor.Handle(), good);
  // Parameter positions: handle 0, name 1, flag 2, ..., stop-word count 12,
  // space 13, include 14, fail flag 15, field count 16, fields 17..19,
  // index count 20, slots 0..2 at 21..23, slot 31 at 24.
  ASSERT_EQ(request.Params.size(), 25u);
  auto int16 = [](std::int16_t v) {
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
  };
  auto int32 = [](std::int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::function<void(TRemoteRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"index count 31", [](TRemoteRequest& r) { r.Params[20] = {31}; }},
      {"index count 255", [](TRemoteRequest& r) { r.Params[20] = {255}; }},
      {"index count 31 with every descriptor sent",
       [](TRemoteRequest& r) {
         r.Params[20] = {31};
         const Bytes slot = r.Params[23];
         while (r.Params.size() < 21 + 33) r.Params.push_back(slot);
       }},
      {"index count beyond the descriptors sent", [](TRemoteRequest& r) { r.Params[20] = {5}; }},
      {"field count 0", [&](TRemoteRequest& r) { r.Params[16] = int16(0); }},
      {"field count -1", [&](TRemoteRequest& r) { r.Params[16] = int16(-1); }},
      {"field count over the limit", [&](TRemoteRequest& r) { r.Params[16] = int16(1025); }},
      {"field count beyond the frame", [&](TRemoteRequest& r) { r.Params[16] = int16(30000); }},
      {"field descriptor short", [](TRemoteRequest& r) { r.Params[17].resize(767); }},
      {"index descriptor short", [](TRemoteRequest& r) { r.Params[21].resize(100); }},
      {"stop-word count beyond the frame", [&](TRemoteRequest& r) { r.Params[12] = int32(0x7FFFFFFF); }},
      {"stop-word count below -1", [&](TRemoteRequest& r) { r.Params[12] = int32(-2); }},
  };
  const auto before = Snapshot(dir_.file("db"));
  for (const Case& c : cases) {
    TRemoteRequest bad = request;
    c.change(bad);
    EXPECT_EQ(CodeOf([&] { (void)Call(directory, bad); }), KORVEL_REMOTEINVREQUEST) << c.what;
  }
  EXPECT_EQ(Snapshot(dir_.file("db")), before);
  // At the limits the counts pass the reader: whatever the engine says of
  // such a table, it is not the frame's refusal.
  {
    TRemoteRequest thirty = request;
    thirty.Params[20] = {30};
    const Bytes slot = thirty.Params[23];
    thirty.Params.resize(21);
    for (int i = 0; i < 32; ++i) thirty.Params.push_back(slot);
    thirty.Params[1] = Text("Thirty");
    EXPECT_NE(CodeOf([&] { (void)Call(directory, thirty); }), KORVEL_REMOTEINVREQUEST);
    TRemoteRequest wide = request;
    wide.Params[1] = Text("Wide");
    wide.Params[16] = int16(1024);
    std::vector<Bytes> tail(wide.Params.begin() + 20, wide.Params.end());
    wide.Params.resize(17);
    FieldDescriptor field = MakeField(1, "F", field_type::kSmallInt);
    for (std::int16_t n = 1; n <= 1024; ++n) {
      field.Number = n;
      field.Name = "F" + std::to_string(n);
      wide.Params.push_back(Encoded(field));
    }
    wide.Params.insert(wide.Params.end(), tail.begin(), tail.end());
    EXPECT_NE(CodeOf([&] { (void)Call(directory, wide); }), KORVEL_REMOTEINVREQUEST);
  }
  // The request as built creates the table.
  (void)Call(directory, request);
  EXPECT_EQ(RowCount("X"), 0);
}

// A table with a BLOB field in the server's database and the same table
// locally (for record images).
class BlobRequestThreads : public TableRequestThreads {
 protected:
  static TTableDefinition BlobDefinition() {
    TTableDefinition definition;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger), MakeField(2, "Data", field_type::kBlob)};
    definition.PrimaryIndex = MakeFieldIndex(definition.Fields, "", {1}, {false}, true);
    return definition;
  }
  void SetUp() override {
    TableRequestThreads::SetUp();
    TDataTable& a = local_->CreateTable("B", false, BlobDefinition());
    local_->CloseTable(&a, false, false, false, false);
    directory_ = &RemoteDirectory();
    TRemoteCursor creator(*directory_);
    creator.CreateTable(CreateValues("B", BlobDefinition()));
    image_ = LocalCursor("B");
  }
  void TearDown() override {
    image_.reset();
    TableRequestThreads::TearDown();
  }
  Bytes Blank(std::int32_t id) {
    Bytes record(image_->RecordSize(), 0);
    image_->InitRecordBuffer(record.data());
    image_->SetFieldValue(1, record.data(), false, false, &id);
    return record;
  }
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> image_;
};

TEST_F(BlobRequestThreads, AFiveMegabyteBlobMakesTheRoundTrip) {
  TRemoteCursor cursor(*directory_);
  cursor.Open("B", false, false);
  Bytes data(5 * 1024 * 1024);
  std::mt19937 random(46);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  Bytes record = Blank(7);
  EXPECT_TRUE(cursor.OpenBlob(2, record.data(), TDataCursor::kBlobModeWrite, false).empty());
  cursor.PutBlob(2, record.data(), 0, data, false);
  EXPECT_EQ(cursor.GetBlobSize(2, record.data(), false), static_cast<std::int32_t>(data.size()));
  cursor.AppendRecord(record.data(), true);

  TRemoteCursor reader(*directory_);
  reader.Open("B", false, false);
  reader.SetToBegin();
  Bytes stored(reader.RecordSize());
  ASSERT_EQ(reader.GetNextRecord(stored.data()), KORVEL_NONE);
  EXPECT_EQ(reader.OpenBlob(2, stored.data(), TDataCursor::kBlobModeRead, false), data);
  const Bytes middle = reader.GetBlob(2, stored.data(), 1 << 20, 1000, false);
  EXPECT_EQ(middle, Bytes(data.begin() + (1 << 20), data.begin() + (1 << 20) + 1000));
  // Past the end: nothing, and a read that runs over the end is cut.
  EXPECT_TRUE(reader.GetBlob(2, stored.data(), static_cast<std::int32_t>(data.size()), 10, false).empty());
  EXPECT_EQ(reader.GetBlob(2, stored.data(), static_cast<std::int32_t>(data.size()) - 3, 10, false).size(), 3u);
  reader.FreeBlob(2, stored.data(), false);
  // The server's own table holds the value.
  TDataDirectory& server = localSession_->OpenDirectory("srv", dir_.file("db"), false, false, 0);
  {
    TDataCursor& local = *new TDataCursor(server);  // freed with the directory
    local.SetTableName("B");
    local.OpenCursor();
    local.SetToBegin();
    Bytes row(local.RecordSize());
    ASSERT_EQ(local.GetNextRecord(row.data()), KORVEL_NONE);
    const std::int32_t size = local.OpenBlob(2, row.data(), false, false, false, TDataCursor::kBlobModeRead);
    ASSERT_EQ(size, static_cast<std::int32_t>(data.size()));
    Bytes back(data.size());
    EXPECT_EQ(local.GetBlob(2, row.data(), false, size, back.data(), 0), size);
    EXPECT_EQ(back, data);
    local.FreeBlob(2, row.data(), false, false);
    local.CloseCursor();
  }
  localSession_->CloseDirectory(&server, true);
}

// An open of a BLOB value answers with the cursor's state only when the
// client asks for it (the state bit of its last byte) and gives its
// position; a client that sends the byte as a transient flag gets the
// reply as it always did, and a position that names another cursor, or
// that does not fit the cursor, is refused before anything is opened.
TEST_F(BlobRequestThreads, AnOpenAnswersWithTheStateOnlyWhenAsked) {
  TRemoteCursor writer(*directory_);
  writer.Open("B", false, false);
  const Bytes value(3000, 7);
  for (const std::int32_t id : {1, 2}) {
    Bytes record = Blank(id);
    (void)writer.OpenBlob(2, record.data(), TDataCursor::kBlobModeWrite, false);
    writer.PutBlob(2, record.data(), 0, value, false);
    writer.AppendRecord(record.data(), true);
  }
  TRemoteCursor reader(*directory_);
  reader.Open("B", false, false);
  reader.SetToBegin();
  Bytes stored(reader.RecordSize());
  ASSERT_EQ(reader.GetNextRecord(stored.data()), KORVEL_NONE);
  ASSERT_EQ(reader.GetNextRecord(stored.data()), KORVEL_NONE);
  const wire::TCursorStateReply standing = reader.State();
  // The open as a client builds it: the last byte, then what follows it.
  auto openRequest = [&](std::uint8_t last, const std::function<void(TRemoteRequest&)>& then) {
    TRemoteRequest r;
    r.Code = REQUEST_OPENBLOB;
    r.AddInt32(reader.Handle());
    r.AddInt16(2);
    r.AddBytes(stored);
    r.AddByte(TDataCursor::kBlobModeRead);
    r.AddByte(0);
    r.AddByte(last);
    if (then) then(r);
    return r;
  };
  auto position = [&](std::int32_t handle, Bytes bookmark) {
    return [handle, bookmark](TRemoteRequest& r) {
      wire::TPositionBlock block;
      block.Handle = handle;
      block.Bookmark = bookmark;
      block.AppendTo(r.Params);
    };
  };
  struct TCase {
    const char* what;
    TRemoteRequest request;
    std::size_t values;  // 0: refused with 11308
  };
  const std::vector<TCase> cases = {
      {"the byte as no client sets a flag", openRequest(0, nullptr), 3},
      {"the byte as a transient flag", openRequest(1, nullptr), 3},
      {"the state asked for, the position given", openRequest(wire::kBlobOpenWithState,
                                                       position(reader.Handle(), standing.Bookmark)),
       15},
      {"another cursor's position", openRequest(wire::kBlobOpenWithState,
                                         position(writer.Handle(), standing.Bookmark)),
       0},
      {"a bookmark of another length",
       openRequest(wire::kBlobOpenWithState, position(reader.Handle(), Bytes(standing.Bookmark.size() + 1, 0))),
       0},
      {"the state asked for, no position", openRequest(wire::kBlobOpenWithState, nullptr), 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.values == 0) {
      EXPECT_EQ(CodeOf([&] { (void)directory_->SendRemoteRequest(c.request); }),
                KORVEL_REMOTEINVREQUEST);
      continue;
    }
    const TRemoteReply reply = directory_->SendRemoteRequest(c.request);
    ASSERT_EQ(reply.Params.size(), c.values);
    EXPECT_EQ(reply.Params[2], value);
    if (c.values == 3) continue;
    // The state is the reader's, standing on the second record; the
    // reference the value was read from is the record's own.
    const wire::TParamList tail(reply.Params.begin() + 3, reply.Params.begin() + 13);
    const std::vector<std::uint8_t> rest = wire::PackParams(tail);
    wire::TParamReader in(rest);
    const wire::TCursorStateReply state = wire::TCursorStateReply::Read(in, 1024);
    EXPECT_EQ(state.Physical, standing.Physical);
    EXPECT_EQ(state.Logical, standing.Logical);
    EXPECT_EQ(state.RecordCount, 2);
    EXPECT_EQ(state.Bookmark, standing.Bookmark);
    std::int32_t first = 0;
    std::int32_t id = 0;
    ASSERT_EQ(reply.Params[13].size(), 4u);
    ASSERT_EQ(reply.Params[14].size(), 4u);
    std::memcpy(&first, reply.Params[13].data(), 4);
    std::memcpy(&id, reply.Params[14].data(), 4);
    const FieldDescriptor data = image_->GetStoredFieldDef(2);
    std::int32_t storedFirst = 0;
    std::int32_t storedId = 0;
    std::memcpy(&storedFirst, stored.data() + data.Offset + 1, 4);
    std::memcpy(&storedId, stored.data() + data.Offset + 5, 4);
    EXPECT_GT(first, 0);
    EXPECT_EQ(first, storedFirst);
    EXPECT_EQ(id, storedId);
  }
}

// Sizes and offsets a client gives are checked against the frame and the
// value before the server allocates anything; the cursor still answers.
TEST_F(BlobRequestThreads, ClientGivenSizesAreChecked) {
  TRemoteCursor cursor(*directory_);
  cursor.Open("B", false, false);
  Bytes record = Blank(1);
  (void)cursor.OpenBlob(2, record.data(), TDataCursor::kBlobModeWrite, false);
  cursor.PutBlob(2, record.data(), 0, Bytes(100, 1), false);
  const std::int32_t h = cursor.Handle();
  auto blob = [&](std::uint16_t code) {
    TRemoteRequest r;
    r.Code = code;
    r.AddInt32(h);
    r.AddInt16(2);
    r.AddBytes(record);
    return r;
  };
  struct Case {
    const char* what;
    std::function<TRemoteRequest()> build;
  };
  const std::vector<Case> cases = {
      {"670 length beyond a frame", [&] {
         TRemoteRequest r = blob(REQUEST_GETBLOB);
         r.AddInt32(0);
         r.AddInt32(0x7FFFFFFF);
         r.AddByte(0);
         return r;
       }},
      {"670 negative length", [&] {
         TRemoteRequest r = blob(REQUEST_GETBLOB);
         r.AddInt32(0);
         r.AddInt32(-1);
         r.AddByte(0);
         return r;
       }},
      {"670 negative offset", [&] {
         TRemoteRequest r = blob(REQUEST_GETBLOB);
         r.AddInt32(-5);
         r.AddInt32(10);
         r.AddByte(0);
         return r;
       }},
      {"680 length larger than the data", [&] {
         TRemoteRequest r = blob(REQUEST_PUTBLOB);
         r.AddInt32(0);
         r.AddInt32(1000);
         r.AddBytes(Bytes(10, 2));
         r.AddByte(0);
         return r;
       }},
      {"680 length smaller than the data", [&] {
         TRemoteRequest r = blob(REQUEST_PUTBLOB);
         r.AddInt32(0);
         r.AddInt32(5);
         r.AddBytes(Bytes(10, 2));
         r.AddByte(0);
         return r;
       }},
      {"680 offset far past the end", [&] {
         TRemoteRequest r = blob(REQUEST_PUTBLOB);
         r.AddInt32(0x7FFFFFF0);
         r.AddInt32(10);
         r.AddBytes(Bytes(10, 2));
         r.AddByte(0);
         return r;
       }},
      {"680 offset one past the end", [&] {
         TRemoteRequest r = blob(REQUEST_PUTBLOB);
         r.AddInt32(101);
         r.AddInt32(1);
         r.AddBytes(Bytes(1, 2));
         r.AddByte(0);
         return r;
       }},
      {"690 length beyond a frame", [&] {
         TRemoteRequest r = blob(REQUEST_TRUNCATEBLOB);
         r.AddInt32(0x7FFFFFFF);
         r.AddByte(0);
         return r;
       }},
      {"690 negative length", [&] {
         TRemoteRequest r = blob(REQUEST_TRUNCATEBLOB);
         r.AddInt32(-1);
         r.AddByte(0);
         return r;
       }},
      {"700 field 0", [&] {
         TRemoteRequest r = blob(REQUEST_GETBLOBSIZE);
         r.Params[1] = {0, 0};
         r.AddByte(0);
         return r;
       }},
      {"700 field beyond the fields", [&] {
         TRemoteRequest r = blob(REQUEST_GETBLOBSIZE);
         r.Params[1] = {3, 0};
         r.AddByte(0);
         return r;
       }},
      {"700 record of another size", [&] {
         TRemoteRequest r = blob(REQUEST_GETBLOBSIZE);
         r.Params[2].pop_back();
         r.AddByte(0);
         return r;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { (void)Call(*directory_, c.build()); }), KORVEL_REMOTEINVREQUEST) << c.what;
    EXPECT_EQ(cursor.GetBlobSize(2, record.data(), false), 100) << c.what;
  }
  // Writing right at the end grows the value; a truncation shortens it.
  cursor.PutBlob(2, record.data(), 100, Bytes(5, 3), false);
  EXPECT_EQ(cursor.GetBlobSize(2, record.data(), false), 105);
  cursor.TruncateBlob(2, record.data(), 50, false);
  EXPECT_EQ(cursor.GetBlobSize(2, record.data(), false), 50);
  EXPECT_EQ(cursor.GetBlob(2, record.data(), 0, 50, false), Bytes(50, 1));
}

// ---------------------------------------------------------------------------
// Filters

class FilterRequestThreads : public TableRequestThreads {
 protected:
  void SetUp() override {
    TableRequestThreads::SetUp();
    CreateTables("T");
    localCursor_ = LocalCursor("T");
    directory_ = &RemoteDirectory();
    cursor_ = std::make_unique<TRemoteCursor>(*directory_);
    cursor_->Open("T", false, false);
    for (std::int32_t i = 1; i <= 20; ++i) {
      auto row = Row(*localCursor_, i, "n" + std::to_string(i % 7), "c" + std::to_string(i));
      cursor_->AppendRecord(row.data(), true);
    }
  }
  void TearDown() override {
    cursor_.reset();
    localCursor_.reset();
    TableRequestThreads::TearDown();
  }
  // The tree of a filter text as a client sends it.
  Bytes TreeOf(const std::string& text) {
    TExpTokenPtr tree = localCursor_->ParseFilterExpression(text);
    localCursor_->VerifyFilterExpression(*tree);
    NormalizeFilterComparisons(tree.get());
    Bytes bytes;
    (void)SaveExpressionTree(tree.get(), bytes);
    return bytes;
  }
  std::vector<std::int32_t> VisibleIds() {
    std::vector<std::int32_t> ids;
    cursor_->SetToBegin();
    Bytes record(cursor_->RecordSize());
    while (cursor_->GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t id = 0;
      localCursor_->GetFieldValue(1, record.data(), isNull, &id);
      ids.push_back(id);
    }
    return ids;
  }
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> localCursor_;
  std::unique_ptr<TRemoteCursor> cursor_;
};

TEST_F(FilterRequestThreads, AnExpressionTreeFiltersOnTheServer) {
  const auto added = cursor_->AddExpressionFilter(TreeOf("Id > 5 and Id <= 9"), false, false);
  EXPECT_NE(added.Handle, 0);
  (void)cursor_->ActivateFilter(added.Handle);
  EXPECT_EQ(VisibleIds(), (std::vector<std::int32_t>{6, 7, 8, 9}));
  EXPECT_EQ(cursor_->State().Visible, 4);
  cursor_->DeactivateFilter(added.Handle);
  EXPECT_EQ(VisibleIds().size(), 20u);
  cursor_->DropFilter(added.Handle);
  // A dropped handle is gone.
  EXPECT_EQ(CodeOf([&] { (void)cursor_->ActivateFilter(added.Handle); }), KORVEL_REMOTEINVREQUEST);
}

// A callback filter asks the client (kind 1) about each record.
TEST_F(FilterRequestThreads, ACallbackFilterRunsOnTheClient) {
  struct Sink : IRemoteCallbackSink {
    TDataCursor* image = nullptr;
    int asked = 0;
    bool ServeRemoteCallback(TRemoteCallback& callback) override {
      if (callback.Kind != 1) return false;
      ++asked;
      bool isNull = true;
      std::int32_t id = 0;
      image->GetFieldValue(1, callback.Record.data(), isNull, &id);
      callback.Accept = id % 3 == 0;
      return true;
    }
  } sink;
  sink.image = localCursor_.get();
  TRemoteCallbackScope scope(directory_->Session(), sink);
  const std::int32_t handle = cursor_->AddCallbackFilter(false, false);
  (void)cursor_->ActivateFilter(handle);
  EXPECT_GE(sink.asked, 20);
  EXPECT_EQ(VisibleIds(), (std::vector<std::int32_t>{3, 6, 9, 12, 15, 18}));
}

// Trees from the wire are checked whole before anything evaluates them.
TEST_F(FilterRequestThreads, MalformedTreesAreRefused) {
  const Bytes good = TreeOf("Id = 3");
  auto request = [&](const Bytes& tree, std::int32_t length) {
    TRemoteRequest r;
    r.Code = REQUEST_ADDEXPRFILTER;
    r.AddInt32(cursor_->Handle());
    r.AddInt32(length);
    r.AddBytes(tree);
    r.AddByte(1);
    r.AddByte(0);
    r.AddByte(0);
    return r;
  };
  Bytes truncated(good.begin(), good.end() - 3);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes garbage(64, 0xA5);
  Bytes wrongColumn = TreeOf("Id = 3");
  // The column's name replaced by one the cursor lacks (same length).
  const std::string name = "Id";
  int replaced = 0;
  for (auto at = wrongColumn.begin();
       (at = std::search(at, wrongColumn.end(), name.begin(), name.end())) != wrongColumn.end();
       ++replaced) {
    at[0] = 'Q';
    at[1] = 'Q';
  }
  ASSERT_GT(replaced, 0);
  struct Case {
    const char* what;
    Bytes tree;
    std::int32_t length;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"truncated", truncated, static_cast<std::int32_t>(truncated.size()), KORVEL_UNCOMPRESS},
      {"bytes after the tree", trailing, static_cast<std::int32_t>(trailing.size()), KORVEL_UNCOMPRESS},
      {"garbage", garbage, 64, KORVEL_UNCOMPRESS},
      {"length other than the block", good, static_cast<std::int32_t>(good.size()) + 1,
       KORVEL_REMOTEINVREQUEST},
      {"empty", Bytes{}, 0, KORVEL_REMOTEINVREQUEST},
      {"a column the cursor lacks", wrongColumn, static_cast<std::int32_t>(wrongColumn.size()),
       KORVEL_INVALIDFILTER},
  };
  for (const Case& c : cases) {
    const ErrorCode code = CodeOf([&] { (void)Call(*directory_, request(c.tree, c.length)); });
    EXPECT_EQ(code, c.code) << c.what;
  }
  // Nothing was added and the cursor answers.
  EXPECT_EQ(VisibleIds().size(), 20u);
  const auto added = cursor_->AddExpressionFilter(good, false, false);
  (void)cursor_->ActivateFilter(added.Handle);
  EXPECT_EQ(VisibleIds(), (std::vector<std::int32_t>{3}));
  // 770 has no handler.
  TRemoteRequest level;
  level.Code = REQUEST_GETFILTEROPTIMIZELEVEL;
  level.AddInt32(cursor_->Handle());
  EXPECT_EQ(CodeOf([&] { (void)Call(*directory_, level); }), KORVEL_REMOTEINVREQUEST);
}

// A prepared text comparison (node kind 3, as a filter with compare options
// sends it) is typed on the server like the comparison it came from: one
// whose column is a number is refused before it filters anything.
TEST_F(FilterRequestThreads, APreparedTextComparisonIsTypedOnTheServer) {
  auto prepared = [&](const char* column) {
    TExpTokenPtr parsed = localCursor_->ParseFilterExpression("Code = 'c1*'");
    localCursor_->VerifyFilterExpression(*parsed);
    NormalizeFilterComparisons(parsed.get());
    TEvaluationContext context;
    context.Owner = localCursor_.get();
    context.Locale = 1033;
    TExpTokenPtr tree = PrepareExpression(parsed.get(), context, TPrepareOptions{});
    EXPECT_EQ(tree->Kind, nkCompareOperator);
    tree->Left()->ColumnName = column;
    Bytes bytes;
    (void)SaveExpressionTree(tree.get(), bytes);
    return bytes;
  };
  EXPECT_EQ(CodeOf([&] { (void)cursor_->AddExpressionFilter(prepared("Id"), false, false); }),
            KORVEL_INVALIDFILTER);
  EXPECT_EQ(VisibleIds().size(), 20u);
  const auto added = cursor_->AddExpressionFilter(prepared("Code"), false, false);
  (void)cursor_->ActivateFilter(added.Handle);
  EXPECT_EQ(VisibleIds(), (std::vector<std::int32_t>{1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

// A client of the older node numbering sends its tree in that numbering
// (and one more block after the after-others byte); the server renumbers
// it and the filter works. The same tree read as the current numbering is
// not the same filter.
TEST_F(FilterRequestThreads, AnOldClientsTreeIsRenumbered) {
  TExpTokenPtr tree = localCursor_->ParseFilterExpression("Id > 5 and Id <= 9");
  localCursor_->VerifyFilterExpression(*tree);
  NormalizeFilterComparisons(tree.get());
  ToStreamKinds(tree.get());
  Bytes old;
  (void)SaveExpressionTree(tree.get(), old);

  auto client = Client();
  client->Version = 40500;
  ASSERT_EQ(client->Connect().Code, 0);
  ASSERT_EQ(client->Login("alice", "secret").Code, 0);
  const testing::Reply directory = client->Call(REQUEST_OPENDATADIR, {testing::Text("Db")});
  ASSERT_EQ(directory.Code, 0);
  const testing::Reply created = client->Call(REQUEST_CREATECURSOR, {testing::B32(directory.Int32(0))});
  ASSERT_EQ(created.Code, 0);
  const std::int32_t h = created.Int32(0);
  ASSERT_EQ(client->Call(REQUEST_OPENCURSOR, {testing::B32(h), testing::Text("T"), testing::B8(0),
                                              testing::B8(0)})
                .Code,
            0);
  const testing::Reply added =
      client->Call(REQUEST_ADDEXPRFILTER,
                   {testing::B32(h), testing::B32(static_cast<std::int32_t>(old.size())), old,
                    testing::B8(1), testing::B8(0), Bytes{}, testing::B8(0)});
  ASSERT_EQ(added.Code, 0);
  const std::int32_t filter = added.Int32(0);
  ASSERT_NE(filter, 0);
  const testing::Reply begin = client->Call(REQUEST_SETTOBEGIN, {testing::B32(h)});
  ASSERT_EQ(begin.Code, 0);
  wire::TParamReader reader(begin.Payload);
  const wire::TCursorStateReply state = wire::TCursorStateReply::Read(reader, 1024);
  // An old client gets no activation time: the state follows at once.
  const testing::Reply activated =
      client->Call(REQUEST_ACTIVATEFILTER, {testing::B32(h), state.Bookmark, testing::B8(1),
                                            testing::B8(0), testing::B32(filter)});
  ASSERT_EQ(activated.Code, 0);
  wire::TParamReader after(activated.Payload);
  EXPECT_EQ(wire::TCursorStateReply::Read(after, 1024).Visible, 4);

  // The old bytes read as the current numbering are another tree (or none).
  TRemoteRequest current;
  current.Code = REQUEST_ADDEXPRFILTER;
  current.AddInt32(cursor_->Handle());
  current.AddInt32(static_cast<std::int32_t>(old.size()));
  current.AddBytes(old);
  current.AddByte(1);
  current.AddByte(0);
  current.AddByte(0);
  const ErrorCode code = CodeOf([&] {
    const TRemoteReply reply = directory_->SendRemoteRequest(current);
    std::int32_t handle = 0;
    std::memcpy(&handle, reply.Params.at(0).data(), 4);
    (void)cursor_->ActivateFilter(handle);
    ASSERT_NE(cursor_->State().Visible, 4);
  });
  (void)code;  // refused or a different filter: either way not the old one
}

}  // namespace
}  // namespace korvel
