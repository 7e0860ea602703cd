// What a table operation's flags and sizes do locally they do through a
// server: an encrypted creation makes an encrypted table, an alteration
// without backup leaves no backup files (and one with backup leaves the
// same ones), a stream load of nothing loads nothing, and a request code
// becomes the cursor's last request code only when it moves the cursor or
// answers with its record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "cursor/alter/alter_table.h"
#include "cursor/tables/table_operations.h"
#include "server/tests/remote_cursor_fixture.h"
#include "storage/engine/engine_error.h"
#include "storage/format/table_format.h"

namespace korvel {
namespace {

using testing::MakeField;
using testing::MakeFieldIndex;
using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

// The lower-case names of a directory's files, lock files left out.
std::set<std::string> FileNames(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() > 4 && name.substr(name.size() - 4) == ".lck") continue;
    names.insert(name);
  }
  return names;
}

Bytes FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RemoteTableFlagsThreads : public RemoteCursorFixture {
 protected:
  static TCreateTableInput Input() {
    TCreateTableInput input;
    input.LocaleId = 1033;
    input.Fields = {MakeField(1, "Id", field_type::kInteger),
                    MakeField(2, "Name", field_type::kString, 20)};
    input.Indexes[0] = MakeFieldIndex(input.Fields, "", {1}, {false}, true);
    return input;
  }
  struct TSide {
    TDataDirectory* Directory = nullptr;
    std::filesystem::path Folder;
  };
  TSide LocalSide() { return {local_, dir_.file("local")}; }
  TSide RemoteSide() { return {remoteDirectory_, dir_.file("db")}; }
  void SetUp() override {
    RemoteCursorFixture::SetUp();
    remoteDirectory_ = &RemoteDirectory();
  }
  static std::unique_ptr<TDataCursor> CursorOn(const TSide& side, const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(*side.Directory);
    cursor->SetTableName(table);
    return cursor;
  }
  static void Create(const TSide& side, const std::string& table, const TCreateTableInput& input) {
    auto cursor = CursorOn(side, table);
    cursor->SetExclusive(true);
    TCreateTableInput copy = input;
    cursor->CreateTable(copy, false, nullptr, TTextCharSet{}, TTextCharSet{});
  }
  TDataDirectory* remoteDirectory_ = nullptr;
};

TEST_F(RemoteTableFlagsThreads, AnEncryptedCreationMakesAnEncryptedTable) {
  for (const bool encrypted : {false, true}) {
    const std::string table = encrypted ? "Secret" : "Plain";
    TCreateTableInput input = Input();
    input.Encrypted = encrypted;
    input.Password = encrypted ? "pw" : "";
    for (const TSide& side : {LocalSide(), RemoteSide()}) {
      Create(side, table, input);
      const Bytes data = FileBytes(side.Folder / (table + ".dat"));
      ASSERT_GT(data.size(), data_header_offset::kEncrypted);
      EXPECT_EQ(data[data_header_offset::kEncrypted], encrypted ? 1 : 0) << side.Folder;
    }
  }
}

TEST_F(RemoteTableFlagsThreads, AnAlterationLeavesBackupFilesOnlyWhenAsked) {
  for (const TSide& side : {LocalSide(), RemoteSide()}) Create(side, "A", Input());
  for (const bool noBackup : {true, false}) {
    std::set<std::string> names[2];
    int i = 0;
    for (const TSide& side : {LocalSide(), RemoteSide()}) {
      auto cursor = CursorOn(side, "A");
      cursor->SetExclusive(true);
      TAlterTableInput input;
      input.Table = Input();
      // A field of another size each time: the records are copied.
      input.Table.Fields.push_back(MakeField(3, "Code", field_type::kString, noBackup ? 10 : 12));
      input.Table.LastAutoInc = -1;
      input.NoBackup = noBackup;
      cursor->AlterTable(input);
      names[i++] = FileNames(side.Folder);
    }
    EXPECT_EQ(names[0], names[1]) << noBackup;
    // Without backup only the table's own files; with it more besides.
    std::string listed;
    for (const std::string& name : names[0]) listed += name + " ";
    EXPECT_EQ(names[0].size() == 2, noBackup) << listed;
  }
}

TEST_F(RemoteTableFlagsThreads, AStreamLoadOfNothingLoadsNothing) {
  std::vector<std::string> heard[2];
  int i = 0;
  for (const TSide& side : {LocalSide(), RemoteSide()}) {
    Create(side, "S", Input());
    auto cursor = CursorOn(side, "S");
    cursor->OpenCursor();
    std::vector<std::string>& lines = heard[i++];
    cursor->SetProgressCallback(&lines, [](void* self, std::int32_t percent) {
      static_cast<std::vector<std::string>*>(self)->push_back(std::to_string(percent));
    });
    const std::uint8_t bytes[16] = {1, 2, 3};
    struct TCase {
      const char* what;
      const std::uint8_t* data;
      std::int32_t length;
    };
    const TCase cases[] = {{"no data, a length", nullptr, 100},
                           {"no data, no length", nullptr, 0},
                           {"data, a zero length", bytes, 0},
                           {"data, a negative length", bytes, -5}};
    for (const TCase& c : cases) {
      try {
        cursor->LoadFromStream(c.data, c.length, 0);
        lines.push_back(std::string(c.what) + ": ok " + std::to_string(cursor->GetRecordCount()));
      } catch (const EKORVELEngineError& error) {
        lines.push_back(std::string(c.what) + ": error " + std::to_string(error.ErrorCode()));
      }
    }
    cursor->CloseCursor();
  }
  EXPECT_EQ(heard[0], heard[1]);
  EXPECT_EQ(heard[0].front(), "100");
}

// The rule, code by code: flushes, unlocks, semaphores, the data header,
// BLOBs, text-index parameters, filter additions and callback answers do
// not become the last request code; everything else does.
TEST(RemoteLastRequestCode, OnlyRequestsThatMoveOrReadTheCursorCount) {
  const std::set<std::uint16_t> excluded = {310, 320, 400, 410, 420, 430, 440, 640, 650,
                                           660, 670, 680, 690, 700, 710, 720, 730, 780};
  for (std::uint16_t code = 0; code <= 1400; code += 10) {
    EXPECT_EQ(TRemoteCursor::CountsAsLastRequest(code), excluded.count(code) == 0) << code;
  }
  for (const std::uint16_t code : {451, 1251, 1270, 1360}) {
    EXPECT_TRUE(TRemoteCursor::CountsAsLastRequest(code)) << code;
  }
}

}  // namespace
}  // namespace korvel
