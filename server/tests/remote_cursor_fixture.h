#pragma once
// A live server on loopback with a database "Db", a local directory beside
// it holding a table made the same way, and a remote session of the real
// client logged in: the pieces of the local-versus-remote cursor tests.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/fields/field_values.h"
#include "cursor/remote/remote_cursor.h"
#include "server/config_body.h"
#include "server/tests/raw_client.h"
#include "storage/format/table_format.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "testing/engine_test_support.h"

namespace korvel::testing {

// Bytes as lower-case hexadecimal, two digits each, for comparing records
// and showing them in a failure.
inline std::string HexText(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Every file of a directory by lower-case name, the data headers' time
// stamps and every header's table stamp (a random number per table)
// zeroed.
inline std::map<std::string, std::vector<std::uint8_t>> Files(
    const std::filesystem::path& directory) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() > 4 && name.substr(name.size() - 4) == ".lck") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    const std::string extension = name.size() > 4 ? name.substr(name.size() - 4) : "";
    if (bytes.size() >= kTableFileHeaderSize) {
      if (extension == ".dat") {
        std::memset(bytes.data() + data_header_offset::kLastUpdate, 0, 8);
        std::memset(bytes.data() + data_header_offset::kTableStamp, 0, 8);
      } else if (extension == ".idx") {
        std::memset(bytes.data() + index_header_offset::kTableStamp, 0, 8);
      } else if (extension == ".blb") {
        std::memset(bytes.data() + blob_header_offset::kTableStamp, 0, 8);
      }
    }
    files[name] = std::move(bytes);
  }
  return files;
}

class RemoteCursorFixture : public LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    std::filesystem::create_directories(dir_.file("db"));
    std::filesystem::create_directories(dir_.file("local"));
    ASSERT_EQ(server_->Configuration().AddDatabase("Db", "", dir_.file("db")),
              TAddDatabaseResult::kAdded);
    ASSERT_TRUE(server_->Configuration().AddDatabaseUser("Db", "alice", kAllRights));
    // Tests open several sessions of one user.
    server_->Configuration().ModifyUser("alice", "secret", 20, false, "");
    server_->Configuration().ModifyUser("bob", "pw", 20, false, "");
    // bob may only read.
    ASSERT_TRUE(server_->Configuration().AddDatabaseUser("Db", "bob", 1u));
    localEngine_.StartEngine("korvel.lck");
    localSession_ = std::make_unique<TDataSession>(localEngine_);
    local_ = &localSession_->OpenDirectory("local", dir_.file("local"), false, false, 0);
  }
  void TearDown() override {
    while (!remoteSessions_.empty()) remoteSessions_.pop_back();
    localSession_.reset();
    LiveServer::TearDown();
  }

  // Id (integer), Name (20), Code (10); the primary on Id, "Name" (not
  // unique, case-insensitive) and "NameCode" (unique).
  static TTableDefinition Definition() {
    TTableDefinition definition;
    definition.LocaleId = 1033;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 20),
                         MakeField(3, "Code", field_type::kString, 10)};
    definition.PrimaryIndex = MakeFieldIndex(definition.Fields, "", {1}, {false}, true);
    definition.SecondaryIndexes = {
        MakeFieldIndex(definition.Fields, "Name", {2}, {false}, false, kPackNone, true),
        MakeFieldIndex(definition.Fields, "NameCode", {2, 3}, {false, false}, true)};
    return definition;
  }

  // The same table in the local directory and in the server's database.
  void CreateTables(const std::string& name) {
    TDataTable& a = local_->CreateTable(name, false, Definition());
    local_->CloseTable(&a, false, false, false, false);
    TDataDirectory& server = localSession_->OpenDirectory("srv", dir_.file("db"), false, false, 0);
    TDataTable& b = server.CreateTable(name, false, Definition());
    server.CloseTable(&b, false, false, false, false);
    localSession_->CloseDirectory(&server, true);
  }

  // A new remote session of the real client, logged in, with "Db" open;
  // the fixture keeps each session until the end.
  TDataDirectory& RemoteDirectory(const std::string& user = "alice",
                                  const std::string& password = "secret") {
    remoteSessions_.push_back(std::make_unique<TDataSession>(clientEngine_));
    TDataSession& session = *remoteSessions_.back();
    session.SetSessionType(kSessionRemote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(port_);
    session.SetRemoteTimeout(10);
    session.SetRemoteUser(user);
    session.SetRemotePassword(password);
    session.ConnectRemote();
    session.LoginRemote();
    return session.OpenDirectory("Db", "", true, false, 0);
  }

  std::unique_ptr<TDataCursor> LocalCursor(const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(*local_);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    return cursor;
  }

  // (The helpers below are used by free functions of the tests too.)
 public:
  // A record image with the three values.
  static std::vector<std::uint8_t> Row(TDataCursor& cursor, std::int32_t id, const std::string& name,
                                       const std::string& code) {
    std::vector<std::uint8_t> image(cursor.RecordSize(), 0);
    cursor.InitRecordBuffer(image.data());
    cursor.SetFieldValue(1, image.data(), false, false, &id);
    std::vector<char> text(64, 0);
    std::memcpy(text.data(), name.data(), name.size());
    cursor.SetFieldValue(2, image.data(), false, false, text.data());
    std::fill(text.begin(), text.end(), 0);
    std::memcpy(text.data(), code.data(), code.size());
    cursor.SetFieldValue(3, image.data(), false, false, text.data());
    return image;
  }

  // The values of a block write, in field order.
  static std::vector<TBlockFieldValue> Values(TDataCursor& cursor, std::int32_t id,
                                              const std::string& name, const std::string& code) {
    std::vector<TBlockFieldValue> values(3);
    values[0].HasValue = true;
    values[0].Bytes.assign(4, 0);
    std::memcpy(values[0].Bytes.data(), &id, 4);
    for (int f = 1; f <= 2; ++f) {
      const std::string& text = f == 1 ? name : code;
      values[f].HasValue = true;
      values[f].Bytes.assign(TFieldValues::DataSize(cursor.FieldDefByNumber(f + 1).Descriptor), 0);
      std::memcpy(values[f].Bytes.data(), text.data(), std::min(text.size(), values[f].Bytes.size() - 1));
    }
    return values;
  }

  // The local cursor's state as the server writes it (the last-update time
  // left out: the two tables were written at different moments).
  static wire::TCursorStateReply LocalState(TDataCursor& cursor) {
    wire::TCursorStateReply state;
    state.Logical = cursor.CurrentRecordNumber();
    state.Physical = cursor.CurrentPhysicalRecord();
    state.Visible = cursor.VisibleRecordCount();
    state.Slots = cursor.GetPhysicalRecordCount();
    state.LastAutoInc = cursor.GetLastAutoIncValue();
    state.RecordCount = cursor.GetRecordCount();
    state.Bookmark.assign(static_cast<std::size_t>(cursor.GetBookmarkSize()), 0);
    cursor.GetBookmark(state.Bookmark.data());
    state.Bof = cursor.IsBOF();
    state.Eof = cursor.IsEOF();
    return state;
  }
  static wire::TCursorStateReply WithoutTime(wire::TCursorStateReply state) {
    state.LastUpdated = 0;
    return state;
  }

 protected:
  TDataEngine localEngine_;
  TDataEngine clientEngine_;
  std::unique_ptr<TDataSession> localSession_;
  std::vector<std::unique_ptr<TDataSession>> remoteSessions_;
  TDataDirectory* local_ = nullptr;
};

}  // namespace korvel::testing
