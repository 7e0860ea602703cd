// The session's resolver: names to directories and rights, for a local
// session (names are paths) and for a session a server runs (names are the
// databases its handlers place, with the user's rights). A refusal leaves no
// directory open.
#include "storage/session/database_resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "platform/file.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "storage/session/tests/lock_test_support.h"

namespace korvel {
namespace {

template <class F>
ErrorCode CodeOf(F&& f) {
  try {
    f();
  } catch (const EKORVELEngineError& e) {
    return e.ErrorCode();
  }
  return KORVEL_NONE;
}

class DatabaseResolverTest : public ::testing::Test, protected testing::LockFixtureBase {};

TEST_F(DatabaseResolverTest, ALocalSessionReadsNamesAsPaths) {
  TDataSession session(engine_);
  TDataDirectory& disk = OpenDatabase(session, dir_.path() + "\\", rkRead, 0);
  EXPECT_EQ(disk.Path(), dir_.path() + "/");
  EXPECT_FALSE(disk.IsMemory());
  TDataDirectory& memory = OpenDatabase(session, "\\memory\\", rkCreate, 0);
  EXPECT_TRUE(memory.IsMemory());
  TDataDirectory& here = OpenDatabase(session, "", rkRead, 0);
  EXPECT_EQ(here.Path(), platform::GetCurrentDirectory() + "/");

  struct Case {
    std::string Path;
    std::string Database;
  };
  const std::vector<Case> cases = {
      {"Memory\\", "Memory"},       {"\\MEMORY\\", "Memory"},   {"c:\\data\\", "c:\\data"},
      {"other\\\\", "other"},       {"\\\\srv\\x\\", "\\\\srv\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(DatabaseOfPath(session, c.Path), c.Database) << c.Path;
  EXPECT_TRUE(IsDatabaseOf(session, disk, dir_.path()));
  EXPECT_TRUE(IsDatabaseOf(session, disk, ""));
  EXPECT_TRUE(IsDatabaseOf(session, memory, "memory"));
  EXPECT_FALSE(IsDatabaseOf(session, disk, "Memory"));

  // A name the file layer would cut is refused whole.
  const std::size_t open = session.DirectoryCount();
  for (const std::string& bad : {std::string("db\0x", 4), std::string("a\x1f"), std::string(300, 'd')}) {
    EXPECT_EQ(CodeOf([&] { (void)OpenDatabase(session, bad, rkRead, 0); }), KORVEL_OSEACCES);
  }
  EXPECT_EQ(session.DirectoryCount(), open);
  for (TDataDirectory* d : {&disk, &memory, &here}) session.CloseDirectory(d, true);
}

// A local right-check handler is asked for every right; its "no" refuses
// and leaves nothing open.
TEST_F(DatabaseResolverTest, ALocalRightCheckHandlerDecides) {
  TDataSession session(engine_);
  struct Asked {
    std::vector<std::uint32_t> rights;
    std::uint32_t refused = kNoRightCheck;
  } asked;
  session.SetDatabaseRightCheckHandler(
      {[](void* data, TDataDirectory&, std::uint32_t right, bool& granted) {
         auto* a = static_cast<Asked*>(data);
         a->rights.push_back(right);
         granted = right != a->refused;
       },
       &asked});
  TDataDirectory& disk = OpenDatabase(session, dir_.path(), rkInsert, 0);
  CheckRight(session, disk, rkDrop);
  CheckRight(session, disk, kNoRightCheck);  // kinds that need none ask nothing
  EXPECT_EQ(asked.rights, (std::vector<std::uint32_t>{rkInsert, rkDrop}));
  asked.refused = rkCreate;
  EXPECT_EQ(CodeOf([&] { CheckRight(session, disk, rkCreate); }), KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(CodeOf([&] { CheckDatabaseRight(session, disk, "", rkCreate); }), KORVEL_NOTSUFFTABLERIGHTS);
  const std::size_t open = session.DirectoryCount();
  EXPECT_EQ(CodeOf([&] { (void)OpenDatabase(session, "Memory", rkCreate, 0); }),
            KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(session.DirectoryCount(), open);
  session.CloseDirectory(&disk, true);
}

// What a server installs: configured names to directories, the user's
// rights per database, "Memory" its own path with every right.
struct ServerSide {
  std::map<std::string, std::string> places;
  std::map<std::string, std::uint32_t> rights;
  static void Path(void* data, const std::string& name, std::string& path) {
    auto* s = static_cast<ServerSide*>(data);
    auto it = s->places.find(name);
    if (it == s->places.end()) {
      TErrorContext context;
      context.DatabaseName = name;
      throw EKORVELEngineError(KORVEL_REMOTENODB, context);
    }
    path = it->second;
  }
  static void Rights(void* data, const std::string& name, std::uint32_t& rights) {
    auto* s = static_cast<ServerSide*>(data);
    auto it = s->rights.find(name);
    rights = it == s->rights.end() ? 0 : it->second;
  }
  static void Check(void* data, TDataDirectory& directory, std::uint32_t right, bool& granted) {
    std::uint32_t rights = 0;
    Rights(data, directory.Name(), rights);
    if ((rights & RightMask(right)) == 0) throw EKORVELEngineError(KORVEL_REMOTENOTAUTH, TErrorContext{});
    granted = true;
  }
};

TEST_F(DatabaseResolverTest, AServersSessionPlacesOnlyTheNamesItsServerKnows) {
  engine_.SetServerEngine(true);
  TDataSession session(engine_);
  ServerSide server;
  server.places = {{"Db", dir_.path() + "/"}, {"memory", "Session7/"}, {"Memory", "Session7/"}};
  server.rights = {{"Db", (1u << rkRead) | (1u << rkInsert)}, {"Memory", ~0u}};
  session.SetDatabasePathHandler({&ServerSide::Path, &server});
  session.SetDatabaseRightsHandler({&ServerSide::Rights, &server});
  session.SetDatabaseRightCheckHandler({&ServerSide::Check, &server});
  ASSERT_TRUE(session.IsServerClientSession());

  TDataDirectory& db = OpenDatabase(session, "Db", rkInsert, 0);
  EXPECT_EQ(db.Name(), "Db");
  EXPECT_EQ(db.Path(), dir_.path() + "/");
  TDataDirectory& memory = OpenDatabase(session, "memory", rkDrop, 0);
  EXPECT_EQ(memory.Name(), "Memory");
  EXPECT_TRUE(memory.IsMemory());
  EXPECT_EQ(memory.Path(), "Session7/");

  struct Case {
    std::string Name;
    std::uint32_t Right;
    ErrorCode Code;
  };
  const std::vector<Case> cases = {
      {"Db", rkCreate, KORVEL_REMOTENOTAUTH},
      {"Db", rkDrop, KORVEL_REMOTENOTAUTH},
      {"Nowhere", rkRead, KORVEL_REMOTENODB},
      {"..", rkRead, KORVEL_REMOTENODB},
      {dir_.path(), rkRead, KORVEL_REMOTENODB},
      {"Db\\sub", rkRead, KORVEL_REMOTENODB},
      {std::string("Db\0", 3), rkRead, KORVEL_OSEACCES},
      {std::string(300, 'D'), rkRead, KORVEL_OSEACCES},
  };
  const std::size_t open = session.DirectoryCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name.substr(0, 40));
    EXPECT_EQ(CodeOf([&] { (void)OpenDatabase(session, c.Name, c.Right, 0); }), c.Code);
    // The same rule for a database named beside a statement's own.
    EXPECT_EQ(CodeOf([&] { CheckDatabaseRight(session, memory, c.Name, c.Right); }), c.Code);
  }
  EXPECT_EQ(session.DirectoryCount(), open) << "a refusal left a directory open";
  // Names are database names: the path part of a table name trimmed.
  EXPECT_EQ(DatabaseOfPath(session, "\\Db\\"), "Db");
  // A path stays a name the server does not know.
  EXPECT_EQ(DatabaseOfPath(session, "/tmp/x\\"), "tmp/x");
  EXPECT_TRUE(IsDatabaseOf(session, db, "DB"));
  EXPECT_EQ(DatabaseOf(session, memory), "Memory");
  CheckDatabaseRight(session, db, "Memory", rkDrop);
  session.CloseDirectory(&db, true);
  session.CloseDirectory(&memory, true);

  // A server's session without a path handler places no name at all.
  TDataSession bare(engine_);
  EXPECT_EQ(CodeOf([&] { (void)OpenDatabase(bare, "Db", rkRead, 0); }), KORVEL_REMOTENODB);
  EXPECT_EQ(CodeOf([&] { (void)OpenDatabase(bare, "", rkRead, 0); }), KORVEL_REMOTENODB);
  EXPECT_EQ(bare.DirectoryCount(), 0u);
  engine_.SetServerEngine(false);
}

// A database a caller names and places itself (a database component):
// locally the directory at its path under its name, the right asked; in a
// session a server runs the path is not the caller's to give, only the
// name counts.
TEST_F(DatabaseResolverTest, ADatabaseNamedAndPlacedByItsCaller) {
  TDataSession local(engine_);
  std::uint32_t refused = kNoRightCheck;
  local.SetDatabaseRightCheckHandler(
      {[](void* data, TDataDirectory&, std::uint32_t right, bool& granted) {
         granted = right != *static_cast<std::uint32_t*>(data);
       },
       &refused});
  TDataDirectory& named = OpenDatabaseAt(local, "Claims", dir_.path(), rkRead, 0);
  EXPECT_EQ(named.Name(), "Claims");
  EXPECT_EQ(named.Path(), dir_.path() + "/");
  TDataDirectory& memory = OpenDatabaseAt(local, "MEMORY", dir_.path(), rkRead, 0);
  EXPECT_TRUE(memory.IsMemory()) << "the in-memory database, whatever the path";
  const std::size_t open = local.DirectoryCount();
  refused = rkRead;
  EXPECT_EQ(CodeOf([&] { (void)OpenDatabaseAt(local, "Other", dir_.path() + "/x", rkRead, 0); }),
            KORVEL_NOTSUFFTABLERIGHTS);
  refused = kNoRightCheck;
  EXPECT_EQ(CodeOf([&] { (void)OpenDatabaseAt(local, std::string("C\0", 2), dir_.path(), rkRead, 0); }),
            KORVEL_OSEACCES);
  EXPECT_EQ(CodeOf([&] { (void)OpenDatabaseAt(local, "C", dir_.path() + std::string("\0x", 2), rkRead, 0); }),
            KORVEL_OSEACCES);
  EXPECT_EQ(local.DirectoryCount(), open) << "a refusal left a directory open";
  local.CloseDirectory(&named, true);
  local.CloseDirectory(&memory, true);

  engine_.SetServerEngine(true);
  TDataSession run(engine_);
  ServerSide server;
  server.places = {{"Db", dir_.path() + "/"}};
  server.rights = {{"Db", 1u << rkRead}};
  run.SetDatabasePathHandler({&ServerSide::Path, &server});
  run.SetDatabaseRightsHandler({&ServerSide::Rights, &server});
  run.SetDatabaseRightCheckHandler({&ServerSide::Check, &server});
  // The configured place, not the path given beside the name.
  TDataDirectory& db = OpenDatabaseAt(run, "Db", "/tmp", rkRead, 0);
  EXPECT_EQ(db.Path(), dir_.path() + "/");
  EXPECT_EQ(CodeOf([&] { (void)OpenDatabaseAt(run, "Elsewhere", dir_.path(), rkRead, 0); }),
            KORVEL_REMOTENODB);
  EXPECT_EQ(CodeOf([&] { (void)OpenDatabaseAt(run, "Db", dir_.path(), rkCreate, 0); }),
            KORVEL_REMOTENOTAUTH);
  EXPECT_EQ(run.DirectoryCount(), 1u);
  run.CloseDirectory(&db, true);
  engine_.SetServerEngine(false);
}

TEST_F(DatabaseResolverTest, RightMasksAndKeepableNames) {
  EXPECT_EQ(RightMask(rkRead), 1u);
  EXPECT_EQ(RightMask(rkRestore), 1u << 10);
  EXPECT_EQ(RightMask(kAnyWriteRight), 0xEu);
  EXPECT_EQ(RightMask(kNoRightCheck), 0u);
  EXPECT_EQ(RightMask(11), 0u);
  EXPECT_TRUE(IsKeepableName(std::string(255, 'a')));
  EXPECT_FALSE(IsKeepableName(std::string(256, 'a')));
  EXPECT_FALSE(IsKeepableName(std::string("a\0", 2)));
  EXPECT_FALSE(IsKeepableName("tab\there"));
  EXPECT_TRUE(IsKeepableName("caf\xe9 \x7f"));
}

}  // namespace
}  // namespace korvel
