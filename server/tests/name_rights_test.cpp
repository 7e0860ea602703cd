// Names, rights and places through a real server on loopback, spoken by a
// scripted client: every statement kind against every right given alone
// (beside the read right a database must grant to be opened at all) and
// every kind of place a name can point at (the statement's database,
// another configured one, an unknown name, "Memory", a path). A refusal
// must carry its error and leave every file of the server's directory and
// of each database byte-identical; an allowed statement must do its work
// in the database it named and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include "cursor/core/data_cursor.h"
#include "foundation/error_codes.h"
#include "server/handle_registry.h"
#include "server/request_routes.h"
#include "server/session_rights.h"
#include "server/tests/raw_client.h"
#include "sql/query_statement.h"
#include "storage/session/data_directory.h"
#include "foundation/locale_collation.h"
#include "foundation/safe_object.h"
#include "storage/io/file_registry.h"
#include "storage/table/data_table.h"
#include "storage/session/data_session.h"
#include "testing/thread_waits.h"

namespace korvel {
namespace {

using testing::B32;
using testing::B8;
using testing::Bytes;
using testing::Reply;
using testing::Text;
namespace fs = std::filesystem;

using TSnapshot = std::map<std::string, std::string>;

// Every regular file under a directory, by relative path, with its bytes.
TSnapshot SnapshotOf(const std::string& root) {
  TSnapshot files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    files[fs::relative(it->path(), root).string()] = testing::ReadWholeFile(it->path().string());
  }
  return files;
}

// The table files of a directory (not recursive): a statement that escapes
// its database would leave one in the server's working directory.
std::set<std::string> TableFilesIn(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".dat" || ext == ".idx" || ext == ".blb") names.insert(entry.path().filename().string());
  }
  return names;
}

// The table and text files alone: opening a table may note it in the lock
// file, which says nothing of where the work went.
TSnapshot WithoutLockFiles(TSnapshot snapshot) {
  for (auto it = snapshot.begin(); it != snapshot.end();) {
    it = it->first.find(".lck") != std::string::npos ? snapshot.erase(it) : std::next(it);
  }
  return snapshot;
}

void Restore(const std::string& root, const TSnapshot& pristine) {
  const TSnapshot now = SnapshotOf(root);
  for (const auto& [name, bytes] : now) {
    if (!pristine.count(name)) fs::remove(fs::path(root) / name);
  }
  for (const auto& [name, bytes] : pristine) {
    auto it = now.find(name);
    if (it == now.end() || it->second != bytes) testing::WriteWholeFile((fs::path(root) / name).string(), bytes);
  }
}

// Where the statement's name points.
enum class TPlace { kOwn, kOther, kUnknown, kMemory, kPath };
const char* PlaceName(TPlace place) {
  switch (place) {
    case TPlace::kOwn: return "own";
    case TPlace::kOther: return "other";
    case TPlace::kUnknown: return "unknown";
    case TPlace::kMemory: return "Memory";
    case TPlace::kPath: return "path";
  }
  return "?";
}

// Which database an allowed statement changes.
enum class TChanges { kNone, kNamed, kOwn };

// One statement kind: its text with {P} for the place's prefix, the rights
// it needs on the named database and on the statement's own, and which
// database's files it changes when it runs.
struct TKindCase {
  std::string Text;
  std::vector<std::uint32_t> Named;  // in the order they are checked
  std::vector<std::uint32_t> Own;
  TChanges Changes = TChanges::kNamed;
  bool NamesNothing = false;  // transactions: run once, on the own place
  bool OnDiskOnly = false;    // text files live in a database's directory
  std::string Before = "";    // run first in the same session
};

const std::vector<TKindCase>& KindCases() {
  static const std::vector<TKindCase> cases = {
      {"SELECT * FROM \"{P}T\"", {rkRead}, {}, TChanges::kNone},
      {"SELECT * INTO \"{P}N\" FROM T", {rkCreate}, {rkRead}},
      {"SELECT Id INTO \"{P}U\" FROM T", {rkCreate, rkDrop}, {rkRead}},
      {"INSERT INTO \"{P}T\" (Id, A) VALUES (100, 1)", {rkInsert}, {}},
      {"INSERT INTO \"{P}T\" (Id, A) SELECT Id + 100, A FROM T", {rkInsert}, {rkRead}},
      {"INSERT INTO T (Id, A) SELECT Id + 100, A FROM \"{P}T\"", {rkRead}, {rkInsert}, TChanges::kOwn},
      {"UPDATE \"{P}T\" SET A = 7", {rkUpdate}, {}},
      {"UPDATE \"{P}U\" SET B = T.A FROM \"{P}U\", T WHERE U.Id = T.Id", {rkUpdate}, {rkRead}},
      {"DELETE FROM \"{P}T\" WHERE Id = 1", {rkDelete}, {}},
      {"CREATE TABLE \"{P}N\" (Id INTEGER)", {rkCreate}, {}},
      {"ALTER TABLE \"{P}T\" ADD B INTEGER", {rkAlter}, {}},
      {"DROP TABLE \"{P}T\"", {rkDrop}, {}},
      {"RENAME TABLE \"{P}T\" TO Z", {rkRename}, {}},
      {"CREATE INDEX IB ON \"{P}T\" (Id, A)", {rkCreate}, {}},
      {"DROP INDEX \"{P}T\".TA", {rkDrop}, {}},
      {"EMPTY TABLE \"{P}T\"", {rkDelete}, {}},
      // Maintenance may leave the bytes as they were.
      {"OPTIMIZE TABLE \"{P}T\"", {rkMaintain}, {}, TChanges::kNone},
      {"VERIFY TABLE \"{P}T\"", {rkMaintain}, {}, TChanges::kNone},
      {"REPAIR TABLE \"{P}T\"", {rkMaintain}, {}, TChanges::kNone},
      {"EXPORT TABLE \"{P}T\" TO \"out.txt\"", {rkRead}, {}, TChanges::kNamed, false, true},
      {"IMPORT TABLE \"{P}T\" FROM \"in.txt\"", {rkInsert}, {}, TChanges::kNamed, false, true},
      {"START TRANSACTION", {}, {}, TChanges::kNone, true},
      {"COMMIT", {}, {}, TChanges::kNone, true, false, "START TRANSACTION"},
      {"ROLLBACK", {}, {}, TChanges::kNone, true, false, "START TRANSACTION"},
  };
  return cases;
}

std::string Replace(std::string text, const std::string& prefix) {
  for (std::size_t at = text.find("{P}"); at != std::string::npos; at = text.find("{P}")) {
    text.replace(at, 3, prefix);
  }
  return text;
}

class NameRightsThreads : public testing::LiveServer {
 protected:
  void SetUp() override {
    // The server works in the process's current directory: give it one of
    // its own, so that other test programs running beside this one (whose
    // scratch tables land in the shared build directory) cannot show up as
    // files this server wrote there.
    savedCwd_ = fs::current_path();
    fs::create_directories(dir_.file("cwd"));
    fs::current_path(dir_.file("cwd"));
    LiveServer::SetUp();
    own_ = MakeDatabase("db", DatabaseStatements(dir_.file("db")), "Db");
    other_ = MakeDatabase("other", DatabaseStatements(dir_.file("other")), "Other");
    UseOwnTempDirectory();
    TConfiguration& c = server_->Configuration();
    // One user per right: that right alone beside read, on both databases.
    for (std::uint32_t right = 0; right < kRightKinds; ++right) {
      const std::string user = UserOf(right);
      c.AddUser(user, "pw", 100, false, "");
      const std::uint32_t rights = (1u << rkRead) | (1u << right);
      ASSERT_TRUE(c.AddDatabaseUser("Db", user, rights));
      ASSERT_TRUE(c.AddDatabaseUser("Other", user, rights));
    }
  }

  void TearDown() override {
    LiveServer::TearDown();
    fs::current_path(savedCwd_);
  }

  static std::string UserOf(std::uint32_t right) { return "u" + std::to_string(right); }

  // T (Id, A, S) with an index TA on A and U (Id, B), 5 rows each, and a
  // text file of 5 new rows of T to import, in the directory at `path`.
  static std::vector<std::string> DatabaseStatements(const std::string& path) {
    std::vector<std::string> statements = {
        "CREATE TABLE T (Id INTEGER, A INTEGER, S VARCHAR(8), PRIMARY KEY (Id))",
        "CREATE INDEX TA ON T (A)", "CREATE TABLE U (Id INTEGER, B INTEGER, PRIMARY KEY (Id))"};
    for (int id = 1; id <= 5; ++id) {
      statements.push_back("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(id * 3) +
                           ", 's" + std::to_string(id) + "')");
      statements.push_back("INSERT INTO U VALUES (" + std::to_string(id) + ", 0)");
    }
    statements.push_back("SELECT Id + 200 AS Id, A, S INTO X FROM T");
    statements.push_back("EXPORT TABLE X TO \"" + path + "/in.txt\"");
    statements.push_back("DROP TABLE X");
    return statements;
  }

  std::string PrefixOf(TPlace place) const {
    switch (place) {
      case TPlace::kOwn: return "";
      case TPlace::kOther: return "Other\\";
      case TPlace::kUnknown: return "Nowhere\\";
      case TPlace::kMemory: return "Memory\\";
      case TPlace::kPath: return other_ + "\\";
    }
    return "";
  }

  // The first non-zero reply code of a prepare and an execute.
  static std::uint16_t PrepareAndExecute(testing::RawClient& client, std::int32_t statement,
                                         const std::string& text) {
    const Reply prepared = client.Call(
        REQUEST_PREPARESTMT, {B32(statement), B32(static_cast<std::int32_t>(text.size())), Text(text),
                              B8(0), B32(-1), B32(1), B32(1)});
    if (prepared.Code != 0) return prepared.Code;
    return client
        .Call(REQUEST_EXECUTESTMT, {B32(statement), testing::B16(0), B8(0), B8(0), B8(0), B8(0)})
        .Code;
  }

  // The error the model expects: 0, 11294 for a place no user can reach
  // (before anything is prepared), else 11288 at a right the user lacks.
  std::uint16_t Expected(const TKindCase& kind, TPlace place, std::uint32_t right) const {
    const std::uint32_t held = (1u << rkRead) | (1u << right);
    const auto lacks = [&](const std::vector<std::uint32_t>& rights) {
      return std::any_of(rights.begin(), rights.end(), [&](std::uint32_t r) { return ((held >> r) & 1u) == 0; });
    };
    if (kind.NamesNothing) return 0;
    if (place == TPlace::kUnknown || place == TPlace::kPath) return KORVEL_REMOTENODB;
    if (place != TPlace::kMemory && lacks(kind.Named)) return KORVEL_REMOTENOTAUTH;
    if (lacks(kind.Own)) return KORVEL_REMOTENOTAUTH;
    return 0;
  }

  fs::path savedCwd_;
  std::string own_;
  std::string other_;
};

// One right per test, so that the shards of the threaded tests share the
// matrix out.
class NameRightsMatrixThreads : public NameRightsThreads,
                                public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(NameRightsMatrixThreads, EveryStatementKindAgainstEveryPlace) {
  const std::string cwd = fs::current_path().string();
  const std::set<std::string> cwdTables = TableFilesIn(cwd);
  const TSnapshot pristineOwn = SnapshotOf(own_);
  const TSnapshot pristineOther = SnapshotOf(other_);
  const std::vector<TPlace> places = {TPlace::kOwn, TPlace::kOther, TPlace::kUnknown, TPlace::kMemory,
                                      TPlace::kPath};
  int cells = 0;
  int refused = 0;
  const std::uint32_t right = GetParam();
  {
    auto client = LoggedIn(UserOf(right), "pw");
    for (const TKindCase& kind : KindCases()) {
      for (const TPlace place : places) {
        if (kind.NamesNothing && place != TPlace::kOwn) continue;
        const std::string text = Replace(kind.Text, PrefixOf(place));
        SCOPED_TRACE(UserOf(right) + " " + PlaceName(place) + ": " + text);
        const Reply open = client->Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)});
        ASSERT_EQ(open.Code, 0);
        const std::int32_t db = open.Int32(0);
        const Reply created = client->Call(REQUEST_CREATESTMT, {B32(db)});
        ASSERT_EQ(created.Code, 0);
        const std::int32_t statement = created.Int32(0);
        if (place == TPlace::kMemory) {
          // The session's in-memory tables the statement names, made anew,
          // and none of the names earlier cells made.
          for (const char* made : {"N", "Z"}) {
            ASSERT_EQ(PrepareAndExecute(*client, statement,
                                        std::string("DROP TABLE IF EXISTS \"Memory\\") + made + "\""),
                      0);
          }
          ASSERT_EQ(PrepareAndExecute(*client, statement, "SELECT * INTO \"Memory\\T\" FROM T"), 0);
          ASSERT_EQ(PrepareAndExecute(*client, statement, "CREATE INDEX TA ON \"Memory\\T\" (A)"), 0);
          ASSERT_EQ(PrepareAndExecute(*client, statement, "SELECT * INTO \"Memory\\U\" FROM U"), 0);
        }
        if (!kind.Before.empty()) {
          ASSERT_EQ(PrepareAndExecute(*client, statement, kind.Before), 0);
        }
        const TSnapshot beforeOwn = SnapshotOf(own_);
        const TSnapshot beforeOther = SnapshotOf(other_);
        const std::uint16_t code = PrepareAndExecute(*client, statement, text);
        EXPECT_EQ(client->Call(REQUEST_FREESTMT, {B32(statement)}).Code, 0);
        EXPECT_EQ(client->Call(REQUEST_CLOSEDATADIR, {B32(db)}).Code, 0);
        const TSnapshot afterOwn = SnapshotOf(own_);
        const TSnapshot afterOther = SnapshotOf(other_);
        ++cells;
        if (kind.OnDiskOnly && place == TPlace::kMemory) {
          // Text files belong to a database's directory: an in-memory
          // database has none, so nothing is read or written.
          EXPECT_NE(code, 0);
          ++refused;
        } else {
          const std::uint16_t expected = Expected(kind, place, right);
          EXPECT_EQ(code, expected);
          refused += expected != 0 ? 1 : 0;
        }
        if (code != 0) {
          EXPECT_TRUE(afterOwn == beforeOwn) << "a refusal changed the statement's database";
          EXPECT_TRUE(afterOther == beforeOther) << "a refusal changed another database";
        } else if (kind.Changes != TChanges::kNone) {
          // The work happened in the database it was meant for, and only
          // there.
          const bool inOwn = kind.Changes == TChanges::kOwn || place == TPlace::kOwn;
          const bool inOther = kind.Changes == TChanges::kNamed && place == TPlace::kOther;
          EXPECT_EQ(WithoutLockFiles(afterOwn) != WithoutLockFiles(beforeOwn), inOwn);
          EXPECT_EQ(WithoutLockFiles(afterOther) != WithoutLockFiles(beforeOther), inOther);
        }
        EXPECT_EQ(TableFilesIn(cwd), cwdTables) << "a table file in the server's working directory";
        Restore(own_, pristineOwn);
        Restore(other_, pristineOther);
        if (HasFailure()) return;
      }
    }
  }
  std::printf("rights matrix of %s: %d cells, %d refused\n", UserOf(right).c_str(), cells, refused);
}

INSTANTIATE_TEST_SUITE_P(EveryRight, NameRightsMatrixThreads, ::testing::Range<std::uint32_t>(0, kRightKinds));

// The data port serves every request from one table whose rows hold the
// right each needs. Walking the table: a session that lacks a row's right
// sends the row's code with nothing but its subject (the handle, and for
// 830 the database named) and is refused with 11288, every file of each
// database as it was; with the right the same bytes reach the handler,
// which answers with an error of its own about what is missing.
TEST_F(NameRightsThreads, EveryRouteChecksItsRightBeforeItsHandlerRuns) {
  ASSERT_NO_THROW(CheckRequestRoutes());
  TConfiguration& c = server_->Configuration();
  c.AddUser("walker", "pw", 10, false, "");
  ASSERT_TRUE(c.AddDatabaseUser("Db", "walker", kAllRights));
  auto client = LoggedIn("walker", "pw");
  const Reply open = client->Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)});
  ASSERT_EQ(open.Code, 0);
  const std::int32_t db = open.Int32(0);
  const Reply cursor = client->Call(REQUEST_CREATECURSOR, {B32(db)});
  ASSERT_EQ(cursor.Code, 0);
  const Reply statement = client->Call(REQUEST_CREATESTMT, {B32(db)});
  ASSERT_EQ(statement.Code, 0);
  int walked = 0;
  for (const TRequestRoute& route : DataPortRoutes()) {
    EXPECT_EQ(RightForRequest(route.Code), route.Right) << route.Code;
    if (route.Right == kNoRightCheck) continue;
    SCOPED_TRACE(::testing::Message() << "request " << route.Code);
    std::vector<Bytes> subject;
    switch (route.Subject) {
      case TRightSubject::kCursor: subject = {B32(cursor.Int32(0))}; break;
      case TRightSubject::kDirectory: subject = {B32(db)}; break;
      case TRightSubject::kNamedDatabase: subject = {B32(statement.Int32(0)), Text("Db")}; break;
      case TRightSubject::kNone: FAIL() << "a right without a subject"; break;
    }
    // Rights are looked up at each request: the handles stay open.
    ASSERT_TRUE(c.ModifyDatabaseUser("Db", "walker", kAllRights & ~RightMask(route.Right)));
    const TSnapshot beforeOwn = SnapshotOf(own_);
    const TSnapshot beforeOther = SnapshotOf(other_);
    const Reply refused = client->Call(route.Code, subject);
    EXPECT_EQ(refused.Code, KORVEL_REMOTENOTAUTH);
    EXPECT_EQ(refused.Str(1), "Db");
    EXPECT_TRUE(SnapshotOf(own_) == beforeOwn) << "a refused request changed its database";
    EXPECT_TRUE(SnapshotOf(other_) == beforeOther);
    ASSERT_TRUE(c.ModifyDatabaseUser("Db", "walker", kAllRights));
    const Reply handled = client->Call(route.Code, subject);
    EXPECT_TRUE(handled.Received);
    EXPECT_NE(handled.Code, KORVEL_REMOTENOTAUTH);
    EXPECT_NE(handled.Code, 0) << "the handler did work on a request without its parameters";
    ++walked;
  }
  EXPECT_GT(walked, 0);
  std::printf("request routes: %zu, %d with a right\n", DataPortRoutes().size(), walked);
}


class SessionPlacesThreads : public NameRightsThreads {
 protected:
  struct TSession {
    std::unique_ptr<testing::RawClient> Client;
    std::int32_t Db = 0;
    std::int32_t Statement = 0;
  };
  TSession Open(const std::string& user) {
    TSession s;
    s.Client = LoggedIn(user, "pw");
    const Reply open = s.Client->Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)});
    EXPECT_EQ(open.Code, 0);
    s.Db = open.Int32(0);
    const Reply created = s.Client->Call(REQUEST_CREATESTMT, {B32(s.Db)});
    EXPECT_EQ(created.Code, 0);
    s.Statement = created.Int32(0);
    return s;
  }
};

// Two sessions' "Memory" tables never meet: a table one makes is unknown
// to the other, each reads its own under the same name, and each
// session's in-memory files go when it does.
TEST_F(SessionPlacesThreads, MemoryTablesOfTwoSessionsNeverMeetAndGoWithThem) {
  TFileRegistry* registry = nullptr;
  const auto filesOf = [&](std::int32_t sessionId) {
    const std::string prefix = MemoryPathOf(static_cast<std::uint32_t>(sessionId));
    std::size_t n = 0;
    for (const std::string& name : registry->RegisteredNames()) n += name.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  TSession a = Open(UserOf(rkRead));
  TSession b = Open(UserOf(rkRead));
  ASSERT_EQ(PrepareAndExecute(*a.Client, a.Statement, "SELECT * INTO \"Memory\\Shared\" FROM T"), 0);
  registry = dynamic_cast<TFileRegistry*>(log_.engine.FileRegistry(true));
  ASSERT_NE(registry, nullptr);
  EXPECT_NE(PrepareAndExecute(*b.Client, b.Statement, "SELECT * FROM \"Memory\\Shared\""), 0)
      << "another session's in-memory table was found";
  ASSERT_EQ(PrepareAndExecute(*b.Client, b.Statement,
                              "SELECT * INTO \"MEMORY\\Shared\" FROM T WHERE Id < 3"),
            0);
  // Each reads its own, by any spelling of the database.
  const std::vector<std::string> spellings = {"Memory\\Shared", "memory\\Shared", "\\Memory\\Shared"};
  for (const std::string& name : spellings) {
    SCOPED_TRACE(name);
    const std::string text = "SELECT * INTO \"" + name + "Copy\" FROM \"" + name + "\"";
    EXPECT_EQ(PrepareAndExecute(*a.Client, a.Statement, text), 0);
  }
  // A statement's directory that is the session's own "Memory" works too.
  EXPECT_GT(filesOf(a.Client->SessionId), 0u);
  EXPECT_GT(filesOf(b.Client->SessionId), 0u);
  const std::int32_t aId = a.Client->SessionId;
  const std::int32_t bId = b.Client->SessionId;
  (void)a.Client->Call(REQUEST_LOGOUT);
  a.Client.reset();
  EXPECT_TRUE(Eventually([&] { return filesOf(aId) == 0; })) << "the first session's tables stayed";
  EXPECT_GT(filesOf(bId), 0u) << "the second session's tables went with the first";
  (void)b.Client->Call(REQUEST_LOGOUT);
  b.Client.reset();
  EXPECT_TRUE(Eventually([&] { return filesOf(bId) == 0; }));
  EXPECT_TRUE(Eventually([&] { return server_->GetSessionCount() == 0; }));
}

// Saving a result (830) writes into the configured directory of the named
// database, never under the server's working directory; an unknown or
// path-like name is unknown, a database without the create right refused.
TEST_F(SessionPlacesThreads, SavingAResultWritesIntoTheNamedDatabasesDirectory) {
  const std::string cwd = fs::current_path().string();
  const std::set<std::string> cwdTables = TableFilesIn(cwd);
  struct Case {
    std::string User;
    std::string Database;
    std::string Table;
    std::uint16_t Code;
    std::string Directory;  // where the saved table must appear
  };
  const std::vector<Case> cases = {
      {UserOf(rkCreate), "Other", "Saved", 0, other_},
      {UserOf(rkCreate), "other", "Saved2", 0, other_},
      {UserOf(rkCreate), "Db", "Saved", 0, own_},
      {UserOf(rkCreate), "Memory", "Saved", 0, ""},
      {UserOf(rkCreate), "Nowhere", "Saved", KORVEL_REMOTENODB, ""},
      {UserOf(rkCreate), other_, "Saved", KORVEL_REMOTENODB, ""},
      {UserOf(rkCreate), "..", "Saved", KORVEL_REMOTENODB, ""},
      {UserOf(rkCreate), std::string("Other\0x", 7), "Saved", KORVEL_OSEACCES, ""},
      {UserOf(rkRead), "Other", "Saved", KORVEL_REMOTENOTAUTH, ""},
      {UserOf(rkInsert), "Db", "Saved", KORVEL_REMOTENOTAUTH, ""},
      // Replacing a table takes the drop right too.
      {UserOf(rkCreate), "Other", "T", KORVEL_REMOTENOTAUTH, ""},
      {UserOf(rkCreate), "Other", std::string("Z\0", 2), KORVEL_OSEACCES, ""},
      {UserOf(rkCreate), "Other", "../Z", KORVEL_OSEACCES, ""},
  };
  const TSnapshot pristineOwn = SnapshotOf(own_);
  const TSnapshot pristineOther = SnapshotOf(other_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.User + " " + c.Database + " " + c.Table);
    TSession s = Open(c.User);
    ASSERT_EQ(PrepareAndExecute(*s.Client, s.Statement, "SELECT Id, A FROM T WHERE Id > 2"), 0);
    const TSnapshot beforeOwn = SnapshotOf(own_);
    const TSnapshot beforeOther = SnapshotOf(other_);
    const Reply saved = s.Client->Call(REQUEST_SAVERESULT,
                                       {B32(s.Statement), Text(c.Database), Text(c.Table), B8(0)});
    EXPECT_EQ(saved.Code, c.Code);
    (void)s.Client->Call(REQUEST_LOGOUT);
    s.Client.reset();
    EXPECT_TRUE(Eventually([&] { return server_->GetSessionCount() == 0; }));
    if (c.Code != 0) {
      EXPECT_TRUE(SnapshotOf(own_) == beforeOwn);
      EXPECT_TRUE(SnapshotOf(other_) == beforeOther);
    } else if (!c.Directory.empty()) {
      EXPECT_TRUE(fs::exists(fs::path(c.Directory) / (c.Table + ".dat"))) << "not in " << c.Directory;
      // The saved rows are the result's three.
      TDataSession local(log_.engine);
      TDataDirectory& directory = local.OpenDirectory("", c.Directory, false, false, 0);
      TQueryStatement statement(directory);
      RunStatement(statement, "SELECT * FROM " + c.Table);
      ASSERT_NE(statement.ResultCursor(), nullptr);
      EXPECT_EQ(statement.ResultCursor()->GetRecordCount(), 3);
    }
    if (c.Database.find_first_of("/\\.") == std::string::npos) {
      EXPECT_FALSE(fs::exists(fs::path(cwd) / c.Database)) << "a directory under the working directory";
    }
    EXPECT_EQ(TableFilesIn(cwd), cwdTables);
    Restore(own_, pristineOwn);
    Restore(other_, pristineOther);
  }
}

// Names that would leave a database, or be cut at the file layer, are
// refused by every request and statement that takes one, with nothing
// written anywhere.
TEST_F(SessionPlacesThreads, HostileNamesAreRefusedByEveryRequestAndStatement) {
  const std::string cwd = fs::current_path().string();
  const std::set<std::string> cwdTables = TableFilesIn(cwd);
  const std::vector<std::string> names = {
      "..", "../T", "..\\T", "sub/T", "sub\\T", "/tmp/T", own_ + "/T", std::string("T\0", 2),
      std::string("T\0x", 3), std::string(300, 'n'), "T\x01"};
  const TSnapshot pristine = SnapshotOf(dir_.path());
  // Every right: a refusal is the name's, never a missing right's.
  ASSERT_TRUE(server_->Configuration().ModifyDatabaseUser("Db", UserOf(rkCreate), kAllRights));
  TSession s = Open(UserOf(rkCreate));
  const Reply cursor = s.Client->Call(REQUEST_CREATECURSOR, {B32(s.Db)});
  ASSERT_EQ(cursor.Code, 0);
  const std::int32_t h = cursor.Int32(0);  // stays closed: table requests name their table
  const Reply second = s.Client->Call(REQUEST_CREATECURSOR, {B32(s.Db)});
  ASSERT_EQ(second.Code, 0);
  const std::int32_t open = second.Int32(0);
  ASSERT_EQ(s.Client->Call(REQUEST_OPENCURSOR, {B32(open), Text("T"), B8(0), B8(0)}).Code, 0);
  const auto withList = [](std::vector<Bytes> params, std::vector<Bytes> tail) {
    params.push_back(B32(1));
    params.push_back(Text("T"));
    for (Bytes& b : tail) params.push_back(std::move(b));
    return params;
  };
  for (const std::string& bad : names) {
    SCOPED_TRACE("a name of " + std::to_string(bad.size()) + " bytes: " + bad.substr(0, 40));
    // The error a request gives the name: a table name is refused as one
    // (11013); a file name for a backup that would leave the database as
    // not the user's to write (11288), one the file layer would cut as a
    // name (11013); a database name is unknown (11294) or, when it cannot
    // be kept, a name (11013). A text longer than the protocol's 255 bytes
    // never reaches a handler (11308).
    const bool keepable = IsKeepableName(bad);
    const bool tooLong = bad.size() > 255;
    const std::uint16_t tableName = tooLong ? KORVEL_REMOTEINVREQUEST : KORVEL_OSEACCES;
    const std::uint16_t fileName =
        tooLong ? KORVEL_REMOTEINVREQUEST : keepable ? KORVEL_REMOTENOTAUTH : KORVEL_OSEACCES;
    const std::uint16_t databaseName =
        tooLong ? KORVEL_REMOTEINVREQUEST : keepable ? KORVEL_REMOTENODB : KORVEL_OSEACCES;
    struct Cell {
      std::string What;
      Reply Got;
      std::uint16_t Code;  // 0: any refusal
    };
    std::vector<Cell> cells;
    auto call = [&](const std::string& what, std::uint16_t code, const std::vector<Bytes>& params,
                    std::uint16_t expected) { cells.push_back({what, s.Client->Call(code, params), expected}); };
    call("100 open database", REQUEST_OPENDATADIR, {Text(bad), B8(0)}, databaseName);
    call("131 backup", REQUEST_BACKUP, withList({B32(s.Db), Text(bad), Text("d"), B8(1)}, {B8(0), B8(0)}),
         fileName);
    call("132 backup information", REQUEST_BACKUPINFO, {B32(s.Db), Text(bad)}, fileName);
    call("133 restore", REQUEST_RESTORE, withList({B32(s.Db), Text(bad)}, {B8(0), B8(0)}), fileName);
    call("150 open cursor", REQUEST_OPENCURSOR, {B32(h), Text(bad), B8(0), B8(0)}, tableName);
    // A path is refused as a request no client of ours sends (11308).
    call("450 table exists", REQUEST_TABLEEXISTS, {B32(s.Db), Text(bad)}, 0);
    call("460 data header", REQUEST_GETDATAHEADER, {B32(h), Text(bad)}, tableName);
    call("470 create table", REQUEST_CREATETABLE, {B32(h), Text(bad)}, tableName);
    call("480 alter table", REQUEST_ALTERTABLE, {B32(h), Text(bad)}, tableName);
    call("490 repair table", REQUEST_REPAIRTABLE, {B32(h), Text(bad)}, tableName);
    call("500 upgrade table", REQUEST_UPGRADETABLE, {B32(h), Text(bad)}, tableName);
    call("520 delete table", REQUEST_DELETETABLE, {B32(h), Text(bad)}, tableName);
    call("530 rename table", REQUEST_RENAMETABLE, {B32(h), Text("T"), Text(bad)}, tableName);
    call("540 optimize table", REQUEST_OPTIMIZETABLE, {B32(h), Text(bad)}, tableName);
    call("550 copy to a table", REQUEST_COPYTABLE, {B32(open), Text("Db"), Text(bad), B8(0), B8(0)}, tableName);
    call("550 copy to a database", REQUEST_COPYTABLE, {B32(open), Text(bad), Text("C"), B8(0), B8(0)},
         databaseName);
    call("560 import file", REQUEST_IMPORTTABLE, {B32(h), Bytes{}, B8(0), B8(0), Text(bad)}, tableName);
    call("570 export file", REQUEST_EXPORTTABLE, {B32(h), Bytes{}, B8(0), B8(0), Text(bad)}, tableName);
    for (const std::string& text :
         {"SELECT * FROM \"" + bad + "\"", "SELECT * INTO \"" + bad + "\" FROM T",
          "SELECT * INTO \"Db\\" + bad + "\" FROM T", "CREATE TABLE \"" + bad + "\" (Id INTEGER)",
          "INSERT INTO \"" + bad + "\" (Id) VALUES (9)", "UPDATE \"" + bad + "\" SET A = 1",
          "DELETE FROM \"" + bad + "\"", "ALTER TABLE \"" + bad + "\" ADD B INTEGER",
          "CREATE INDEX IX ON \"" + bad + "\" (Id)", "EMPTY TABLE \"" + bad + "\"",
          "OPTIMIZE TABLE \"" + bad + "\"", "REPAIR TABLE \"" + bad + "\"",
          "DROP TABLE \"" + bad + "\"", "RENAME TABLE T TO \"" + bad + "\"",
          "EXPORT TABLE T TO \"" + bad + "\"", "IMPORT TABLE T FROM \"" + bad + "\""}) {
      Reply r;
      r.Received = true;
      r.Code = PrepareAndExecute(*s.Client, s.Statement, text);
      cells.push_back({text.substr(0, 40), r, 0});
    }
    for (const Cell& cell : cells) {
      EXPECT_TRUE(cell.Got.Received) << cell.What;
      EXPECT_NE(cell.Got.Code, 0) << cell.What;
      if (cell.Code != 0) {
        EXPECT_EQ(cell.Got.Code, cell.Code) << cell.What;
      }
    }
    EXPECT_EQ(TableFilesIn(cwd), cwdTables);
  }
  // A plain name still works through the same handles.
  EXPECT_EQ(s.Client->Call(REQUEST_OPENCURSOR, {B32(h), Text("T"), B8(0), B8(0)}).Code, 0);
  (void)s.Client->Call(REQUEST_LOGOUT);
  s.Client.reset();
  EXPECT_TRUE(Eventually([&] { return server_->GetSessionCount() == 0; }));
  TSnapshot after = SnapshotOf(dir_.path());
  TSnapshot before = pristine;
  // Result directories and lock files come and go with sessions.
  for (TSnapshot* snapshot : {&after, &before}) {
    for (auto it = snapshot->begin(); it != snapshot->end();) {
      const bool transient = it->first.rfind("temp", 0) == 0 || it->first.find(".lck") != std::string::npos ||
                             it->first.find(".scf") != std::string::npos ||
                             it->first.find(".scb") != std::string::npos;  // the configuration's
      it = transient ? snapshot->erase(it) : std::next(it);
    }
  }
  for (const auto& [name, bytes] : after) {
    auto it = before.find(name);
    EXPECT_TRUE(it != before.end() && it->second == bytes) << "a hostile name changed or made " << name;
  }
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after.count(name)) << "a hostile name removed " << name;
}

// 300 connects at once at a limit of 100: exactly 100 get in, the rest
// hear the limit's error, and every one that got in works.
TEST_F(SessionPlacesThreads, TheConnectionLimitHoldsUnderConcurrentConnects) {
  TConfigSettings settings = server_->Configuration().GetConfig();
  settings.MaxConnections = 100;
  server_->Configuration().SetConfig(settings);
  TConnectionLimits limits = server_->ConnectionLimits();
  limits.MaxThreads = 400;
  limits.LoginDeadlineMs = 60000;
  server_->SetConnectionLimits(limits);
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<testing::RawClient>> clients(kClients);
  std::vector<std::uint16_t> codes(kClients, testing::kNoReply);
  {
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kClients) std::this_thread::yield();
        try {
          clients[i] = Client();
          // Within the server's login deadline: 300 connects at once on a
          // loaded machine take longer than a call's usual wait.
          codes[i] = clients[i]->Connect(limits.LoginDeadlineMs).Code;
        } catch (const std::exception&) {
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    accepted += codes[i] == 0 ? 1 : 0;
    refused += codes[i] == KORVEL_REMOTEMAXCONNECT ? 1 : 0;
  }
  EXPECT_EQ(accepted, 100);
  EXPECT_EQ(refused, kClients - 100);
  EXPECT_EQ(server_->GetConnectedCount(), 100);
  // Every one that got in logs in and works.
  for (int i = 0; i < kClients; ++i) {
    if (codes[i] != 0) continue;
    ASSERT_EQ(clients[i]->Login(UserOf(rkRead), "pw").Code, 0);
    EXPECT_EQ(clients[i]->Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)}).Code, 0);
  }
  server_->CheckInvariants();
}

// One client cannot open statements, cursors and directories without
// bound: past the bound it hears a clear error, and what it holds, and
// other sessions, go on working.
TEST_F(SessionPlacesThreads, OneSessionsHandlesAreBounded) {
  TSession s = Open(UserOf(rkRead));
  std::vector<std::int32_t> statements{s.Statement};
  std::uint16_t past = 0;
  for (std::size_t i = 1; i <= kMaxHandlesPerKind; ++i) {
    const Reply created = s.Client->Call(REQUEST_CREATESTMT, {B32(s.Db)});
    if (created.Code != 0) {
      past = created.Code;
      EXPECT_EQ(i, kMaxHandlesPerKind) << "refused before the bound";
      break;
    }
    statements.push_back(created.Int32(0));
  }
  EXPECT_EQ(past, KORVEL_OSEMFILE);
  EXPECT_EQ(statements.size(), kMaxHandlesPerKind);
  // Cursors have a bound of their own.
  std::uint16_t cursorsPast = 0;
  std::size_t cursors = 0;
  for (std::size_t i = 0; i <= kMaxHandlesPerKind; ++i) {
    const Reply created = s.Client->Call(REQUEST_CREATECURSOR, {B32(s.Db)});
    if (created.Code != 0) {
      cursorsPast = created.Code;
      break;
    }
    ++cursors;
  }
  EXPECT_EQ(cursorsPast, KORVEL_OSEMFILE);
  EXPECT_EQ(cursors, kMaxHandlesPerKind);
  // What it holds still works; one freed makes room for one more.
  EXPECT_EQ(PrepareAndExecute(*s.Client, statements.back(), "SELECT * FROM T"), 0);
  EXPECT_EQ(s.Client->Call(REQUEST_FREESTMT, {B32(statements.back())}).Code, 0);
  EXPECT_EQ(s.Client->Call(REQUEST_CREATESTMT, {B32(s.Db)}).Code, 0);
  // Another session is not affected.
  TSession other = Open(UserOf(rkRead));
  EXPECT_EQ(PrepareAndExecute(*other.Client, other.Statement, "SELECT * FROM T"), 0);
}

// A session whose client went away rolls its transaction back outside the
// session lock: while that rollback waits for a table lock the test holds,
// another client connects and logs in and an administrator lists the
// sessions; once the lock is free the rollback completes.
TEST_F(SessionPlacesThreads, LoginsAndListingsGoOnWhileASessionsRollbackWaits) {
  TSession a = Open(UserOf(rkUpdate));
  ASSERT_EQ(PrepareAndExecute(*a.Client, a.Statement, "START TRANSACTION"), 0);
  ASSERT_EQ(PrepareAndExecute(*a.Client, a.Statement, "UPDATE T SET A = 99"), 0);
  // The server's own directory of that session, by the handle it gave.
  auto* directory = TSafeObject::FromIdAs<TDataDirectory>(static_cast<std::uint32_t>(a.Db));
  ASSERT_NE(directory, nullptr);
  ASSERT_TRUE(directory->InTransaction());
  TDataTable* table = nullptr;
  for (std::size_t i = 0; i < directory->TableCount(); ++i) {
    if (CompareNames(directory->TableAt(i).Name(), "T") == 0) table = &directory->TableAt(i);
  }
  ASSERT_NE(table, nullptr);
  table->EnterTableLock();
  a.Client.reset();  // the client goes away: its session rolls back
  // Its thread reaches the held lock and waits there.
  const bool waiting = Eventually([&] { return testing::ThreadWaitsOn(&table->TableMutex()); }, 20000);
  if (!waiting) table->LeaveTableLock();
  ASSERT_TRUE(waiting) << "the session's rollback never reached the table lock";
  auto b = Client();
  const Reply connected = b->Connect();
  const Reply login = b->Login(UserOf(rkRead), "pw");
  auto admin = AdminClient();
  const Reply adminConnected = admin->Connect();
  const Reply adminLogin = admin->Login("admin", "root");
  const Reply count = admin->Call(REQUEST_GETSESSIONS);
  const Reply info = admin->Call(REQUEST_GETSESSIONINFO, {B32(1)});
  // All of that while the rollback still waited.
  EXPECT_TRUE(testing::ThreadWaitsOn(&table->TableMutex()));
  table->LeaveTableLock();
  EXPECT_EQ(connected.Code, 0);
  EXPECT_EQ(login.Code, 0);
  EXPECT_EQ(adminConnected.Code, 0);
  EXPECT_EQ(adminLogin.Code, 0);
  EXPECT_EQ(count.Code, 0);
  EXPECT_GE(count.Int32(0), 2);
  EXPECT_EQ(info.Code, 0);
  // The rollback went through: the session is left without its client and
  // without its change.
  EXPECT_TRUE(Eventually([&] { return server_->GetConnectedCount() == 1; }));
  TDataSession local(log_.engine);
  TDataDirectory& db = local.OpenDirectory("", own_, false, false, 0);
  TQueryStatement statement(db);
  RunStatement(statement, "SELECT * FROM T WHERE A = 99");
  ASSERT_NE(statement.ResultCursor(), nullptr);
  EXPECT_EQ(statement.ResultCursor()->GetRecordCount(), 0);
  server_->CheckInvariants();
}

}  // namespace
}  // namespace korvel
