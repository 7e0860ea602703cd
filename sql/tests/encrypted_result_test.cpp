// SELECT ... ENCRYPTED WITH 'password': the result table (an INTO table or
// a result of the statement's own) is written enciphered. Its files hold
// none of the values in the clear, another session opens it only once it
// knows the password, and the statement's session knows no more passwords
// afterwards than before.

#include <cstring>
#include <deque>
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

// A prepared SELECT INTO an encrypted table, run again with other
// parameters, replaces the table with the new rows under the same
// password; a statement naming another password (or none) replaces it
// again, and the table then opens with that one alone. A result of the
// statement's own under a password the session does not know is emptied
// and filled again enciphered, and the session is left without it.
TEST_F(EncryptedResultTest, RunsAgainAndOtherPasswordsReplaceTheTable) {
  // The parameter's bytes live as long as the test (a parameter only
  // points at them).
  std::deque<std::vector<std::uint8_t>> values;
  const auto param = [&](std::int32_t least) {
    std::vector<std::uint8_t>& value = values.emplace_back(4);
    std::memcpy(value.data(), &least, 4);
    TStatementParam p;
    p.DataType = dtInteger;
    p.Value = value;
    return std::vector<TStatementParam>{p};
  };
  const auto expectedFrom = [&](int least) {
    std::vector<TRow> rows;
    for (int id = least + 1; id <= 40; ++id) rows.push_back({std::to_string(id), Secret(id), Memo(id)});
    return rows;
  };
  // Opens the table in a session of its own that knows the passwords given.
  const auto open = [&](const std::vector<std::string>& passwords, std::vector<TRow>& rows) {
    TDataSession other(engine_);
    TDataDirectory& directory = other.OpenDirectory("other", dir_.path(), false, false, 0);
    for (const std::string& password : passwords) {
      if (!password.empty()) other.AddPassword(password);  // "": none
    }
    const ErrorCode code = CodeOf([&] { rows = RowsThrough(directory, "Vault"); });
    other.CloseDirectory(&directory, true);
    return code;
  };
  auto statement = Prepared("SELECT Id, Secret, Note INTO Vault FROM Plain WHERE Id > ? ENCRYPTED WITH 'pw1'");
  for (const std::int32_t least : {0, 25, 10}) {
    SCOPED_TRACE(least);
    statement->ExecuteStatement(param(least), false);
    EXPECT_EQ(Sorted(ReadResult(*statement).Rows), Sorted(expectedFrom(least)));
    EXPECT_FALSE(session_->HasPassword("pw1"));
    EXPECT_EQ(PlainValuesIn(FilesOf(dir_.path(), "Vault")), std::vector<std::string>{});
    EXPECT_TRUE(statement->ResultCursor()->GetEncrypted());
  }
  // The result holds the table while the statement lives.
  statement.reset();
  EXPECT_EQ(PlainValuesIn(FilesOf(dir_.path(), "Vault")), std::vector<std::string>{});
  {
    std::vector<TRow> rows;
    EXPECT_NE(open({}, rows), KORVEL_NONE);
    EXPECT_NE(open({"pw2"}, rows), KORVEL_NONE);
    ASSERT_EQ(open({"pw1"}, rows), KORVEL_NONE);
    EXPECT_EQ(Sorted(rows), Sorted(expectedFrom(10)));
  }

  struct TCase {
    const char* encryption;
    std::vector<std::string> opens;   // passwords each of which opens it
    std::vector<std::string> refused; // passwords none of which does
  };
  const std::vector<TCase> cases = {
      {" ENCRYPTED WITH 'pw2'", {"pw2"}, {"pw1"}},
      {" ENCRYPTED WITH 'pw1'", {"pw1"}, {"pw2"}},
      {"", {"", "pw1"}, {}},
      {" ENCRYPTED WITH 'pw3'", {"pw3"}, {"", "pw1", "pw2"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.encryption);
    auto again = Prepared(std::string("SELECT Id, Secret, Note INTO Vault FROM Plain WHERE Id > ?") + c.encryption);
    for (const std::int32_t least : {30, 5}) {
      again->ExecuteStatement(param(least), false);
      EXPECT_EQ(Sorted(ReadResult(*again).Rows), Sorted(expectedFrom(least)));
    }
    again.reset();
    const bool clear = std::string(c.encryption).empty();
    EXPECT_EQ(PlainValuesIn(FilesOf(dir_.path(), "Vault")).size(), clear ? 70u : 0u);
    for (const std::string& password : c.opens) {
      std::vector<TRow> rows;
      ASSERT_EQ(open({password}, rows), KORVEL_NONE) << password;
      EXPECT_EQ(Sorted(rows), Sorted(expectedFrom(5)));
    }
    for (const std::string& password : c.refused) {
      std::vector<TRow> rows;
      EXPECT_NE(open({password}, rows), KORVEL_NONE) << password;
    }
  }
  EXPECT_FALSE(session_->HasPassword("pw1"));
  EXPECT_FALSE(session_->HasPassword("pw2"));
  EXPECT_FALSE(session_->HasPassword("pw3"));

  // A result of the statement's own, under a password unknown to the
  // session, run again.
  auto own = Prepared("SELECT Id, Secret, Note FROM Plain WHERE Id > ? ENCRYPTED WITH 'pw4'");
  for (const std::int32_t least : {0, 20, 35}) {
    SCOPED_TRACE(least);
    own->ExecuteStatement(param(least), false);
    TDataCursor& result = *own->ResultCursor();
    EXPECT_TRUE(result.GetEncrypted());
    EXPECT_EQ(Sorted(ReadResult(*own).Rows), Sorted(expectedFrom(least)));
    EXPECT_EQ(PlainValuesIn(FilesOf(dir_.file("private"), result.GetTableName())), std::vector<std::string>{});
    EXPECT_FALSE(session_->HasPassword("pw4"));
  }
}

}  // namespace
}  // namespace korvel::testing
