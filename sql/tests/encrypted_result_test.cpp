// SELECT ... ENCRYPTED WITH 'password': the result table (an INTO table or
// a result of the statement's own) is written enciphered. Its files hold
// none of the values in the clear, another session opens it only once it
// knows the password, and the statement's session knows no more passwords
// afterwards than before.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/native_value.h"
#include "sql/tests/select_test_support.h"
#include "storage/session/data_session.h"

namespace korvel::testing {
namespace {

class EncryptedResultTest : public SelectFixture {
 protected:
  void SetUp() override {
    (void)Run("CREATE TABLE Plain (Id INTEGER, Secret VARCHAR(30), Note MEMO, PRIMARY KEY (Id))");
    (void)Run("CREATE INDEX BySecret ON Plain (Secret)");
    for (int id = 1; id <= 40; ++id) {
      const std::string secret = Secret(id);
      (void)Run("INSERT INTO Plain VALUES (" + std::to_string(id) + ", '" + secret + "', '" + Memo(id) + "')");
    }
  }

  static std::string Secret(int id) { return "PLAINWORD" + std::to_string(1000 + id); }
  static std::string Memo(int id) { return "MEMOTEXT" + std::to_string(5000 + id) + std::string(300, 'q'); }

  // The bytes of every file in the folder whose name starts with the
  // table's name (its data, index and BLOB files).
  static std::string FilesOf(const std::filesystem::path& folder, const std::string& table) {
    std::string bytes;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(table + ".", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      ++files;
    }
    if (files < 2) throw std::runtime_error("no files of " + table);
    return bytes;
  }

  // The plain values found in the bytes.
  static std::vector<std::string> PlainValuesIn(const std::string& bytes) {
    std::vector<std::string> found;
    for (int id = 1; id <= 40; ++id) {
      for (const std::string& value : {Secret(id), Memo(id).substr(0, 12)}) {
        if (bytes.find(value) != std::string::npos) found.push_back(value);
      }
    }
    return found;
  }

  // The rows of a table through a cursor of the given directory.
  static std::vector<TRow> RowsThrough(TDataDirectory& directory, const std::string& table) {
    TDataCursor cursor(directory);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::vector<TRow> rows;
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      TRow row;
      for (std::int32_t n = 1; n <= cursor.FieldCount(); ++n) row.push_back(CellText(cursor, record.data(), n));
      rows.push_back(std::move(row));
    }
    cursor.CloseCursor();
    return rows;
  }

  std::vector<TRow> Expected() const {
    std::vector<TRow> rows;
    for (int id = 1; id <= 40; ++id) rows.push_back({std::to_string(id), Secret(id), Memo(id)});
    return rows;
  }
};

TEST_F(EncryptedResultTest, AnIntoTableOpensOnlyWithThePassword) {
  // The check of the bytes finds clear values where they are.
  (void)Select("SELECT Id, Secret, Note INTO Clear FROM Plain ORDER BY Secret");
  EXPECT_EQ(PlainValuesIn(FilesOf(dir_.path(), "Clear")).size(), 80u);

  const std::size_t known = session_->PasswordCount();
  const TSelectResult result = Select("SELECT Id, Secret, Note INTO Vault FROM Plain ORDER BY Secret ENCRYPTED WITH 'pw7'");
  EXPECT_EQ(Sorted(result.Rows), Sorted(Expected()));
  EXPECT_EQ(session_->PasswordCount(), known);
  EXPECT_FALSE(session_->HasPassword("pw7"));
  EXPECT_EQ(PlainValuesIn(FilesOf(dir_.path(), "Vault")), std::vector<std::string>{});

  TDataSession other(engine_);
  TDataDirectory& directory = other.OpenDirectory("other", dir_.path(), false, false, 0);
  EXPECT_NE(CodeOf([&] { (void)RowsThrough(directory, "Vault"); }), KORVEL_NONE);
  other.AddPassword("wrong");
  EXPECT_NE(CodeOf([&] { (void)RowsThrough(directory, "Vault"); }), KORVEL_NONE);
  other.AddPassword("pw7");
  EXPECT_EQ(RowsThrough(directory, "Vault"), Expected());
  other.CloseDirectory(&directory, true);

  // The statement's own session has to be given it as well.
  EXPECT_NE(CodeOf([&] { (void)ReadRows("Vault"); }), KORVEL_NONE);
  session_->AddPassword("pw7");
  EXPECT_EQ(RowsThrough(*directory_, "Vault"), Expected());
}

// A password the session knows stays known; a result of the statement's
// own is enciphered too, on every execution.
TEST_F(EncryptedResultTest, TheStatementsOwnResultAndAKnownPassword) {
  session_->AddPassword("kept");
  auto statement = Prepared("SELECT Id, Secret, Note FROM Plain WHERE Id > ? ENCRYPTED WITH 'kept'");
  for (const std::int32_t least : {0, 20}) {
    std::vector<std::uint8_t> value(4);
    std::memcpy(value.data(), &least, 4);
    TStatementParam param;
    param.DataType = dtInteger;
    param.Value = value;
    statement->ExecuteStatement(std::vector<TStatementParam>{param}, false);
    TDataCursor& result = *statement->ResultCursor();
    EXPECT_TRUE(result.GetEncrypted());
    EXPECT_EQ(ReadResult(*statement).Rows.size(), static_cast<std::size_t>(40 - least));
    EXPECT_EQ(PlainValuesIn(FilesOf(dir_.file("private"), result.GetTableName())), std::vector<std::string>{});
  }
  EXPECT_TRUE(session_->HasPassword("kept"));
}

}  // namespace
}  // namespace korvel::testing
