/*
 * Exercises TDataSession and the password and directory objects it owns, first on local sessions
 * and then on remote ones. A test drives its session through setters, password calls and
 * OpenDirectory/CloseDirectory, then checks the effects through counts, object addresses and
 * recorded requests. Callbacks are static functions paired with a data pointer, so the small
 * structs carry the state their handlers change. The remote tests need no running server: one aims
 * at a closed port, the others override RemoteExchange to record requests and answer them.
 */
#include "storage/session/data_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/socket.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/session/directory_locks.h"
#include "storage/session/tests/lock_test_support.h"

namespace korvel {
namespace {

// Protected inheritance still lets the TEST_F bodies use engine_, dir_ and MakeTables, because
// each body belongs to a class derived from this one.
class DataSessionTest : public ::testing::Test, protected testing::LockFixtureBase {};

TEST_F(DataSessionTest, DefaultsAndSettings) {
  TDataSession session(engine_);
  EXPECT_EQ(session.ProgressSteps(), 20);
  EXPECT_EQ(session.LockRetryCount(), 15);
  EXPECT_EQ(session.LockWaitTime(), 100);
  EXPECT_EQ(session.LockProtocol(), 0);
  EXPECT_FALSE(session.ForceBufferFlush());
  EXPECT_FALSE(session.StrictChangeDetection());
  EXPECT_FALSE(session.IsRemote());
  EXPECT_EQ(session.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(session.RemotePort(), 12005);
  EXPECT_EQ(session.RemoteEncryptionPassword(), "quillonmarv");
  EXPECT_EQ(session.RemoteTimeout(), 300);
  EXPECT_EQ(session.GetRemoteAddressText(), "");
  EXPECT_FALSE(session.IsServerClientSession());

  // The step is 100 divided by the count with the fraction dropped: 3 gives 33, 20 gives 5 and 101
  // gives 0. A count of 0 cannot be a divisor and yields 100, the same as a count of 1.
  const struct {
    std::uint16_t steps;
    std::uint8_t step;
  } steps[] = {{0, 100}, {1, 100}, {3, 33}, {20, 5}, {100, 1}, {101, 0}};
  for (const auto& c : steps) {
    session.SetProgressSteps(c.steps);
    EXPECT_EQ(session.GetProgressStep(), c.step) << c.steps;
  }

  // Outer blanks are trimmed and a slash is added, but not after a closing backslash. Text that is
  // blank throughout is stored as empty, without a slash; GetPrivateDir then substitutes the
  // current directory, while PrivateDir keeps returning the stored text.
  session.SetPrivateDir("  /tmp/some dir  ");
  EXPECT_EQ(session.PrivateDir(), "/tmp/some dir/");
  EXPECT_EQ(session.GetPrivateDir(), "/tmp/some dir/");
  session.SetPrivateDir("/tmp/x\\");
  EXPECT_EQ(session.PrivateDir(), "/tmp/x\\");
  session.SetPrivateDir("   ");
  EXPECT_EQ(session.PrivateDir(), "");
  EXPECT_EQ(session.GetPrivateDir(), platform::GetCurrentDirectory() + "/");
}

TEST_F(DataSessionTest, PasswordListEdgeCases) {
  TDataSession session(engine_);
  // A repeated password and an empty one are both dropped without an error, so three calls leave
  // one entry.
  session.AddPassword("secret");
  session.AddPassword("secret");
  session.AddPassword("");
  EXPECT_EQ(session.PasswordCount(), 1u);
  session.RemovePassword("never");
  EXPECT_EQ(session.PasswordCount(), 1u);
  // The address is kept to prove below that removal parks the entry object on a second list
  // instead of freeing it, and that adding the same text again revives that very object.
  TDataPassword* first = session.FindPassword("secret");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(&first->Session(), &session);
  session.RemovePassword("secret");
  EXPECT_FALSE(session.HasPassword("secret"));
  EXPECT_EQ(session.RemovedPasswordCount(), 1u);
  session.AddPassword("secret");
  EXPECT_EQ(session.FindPassword("secret"), first);  // the removed entry comes back
  EXPECT_EQ(session.RemovedPasswordCount(), 0u);
  session.AddPassword("other");
  // Both entries move to the removed list, giving 2 there and 0 active, so the next new password
  // sits at index 0.
  session.RemoveAllPasswords();
  EXPECT_EQ(session.PasswordCount(), 0u);
  EXPECT_EQ(session.RemovedPasswordCount(), 2u);
  // Long texts are short strings: cut to 255, and matched cut.
  const std::string longText(300, 'p');
  session.AddPassword(longText);
  EXPECT_EQ(session.PasswordAt(0).Password().size(), 255u);
  EXPECT_TRUE(session.HasPassword(longText.substr(0, 255)));
  // The 300-character text is cut before the duplicate check, so it equals the stored 255
  // characters and the count stays 1.
  session.AddPassword(longText);
  EXPECT_EQ(session.PasswordCount(), 1u);
}

// Passwords are compared as bytes: texts a collation calls equal are still
// different passwords, and each one given is kept.
TEST_F(DataSessionTest, PasswordsDifferingOnlyUnderCollationAreAllKept) {
  TDataSession session(engine_);
  // The literal with \xAD is split in two because a b directly after it would be read as one more
  // hex digit of the escape.
  const std::vector<std::string> texts = {"coop", "co-op", "resume", "r\xE9sum\xE9", "Resume",
                                          "a\xAD" "b", "ab"};
  for (const std::string& text : texts) session.AddPassword(text);
  EXPECT_EQ(session.PasswordCount(), texts.size());
  // Entries keep the order in which they were added. Comparing addresses shows that each lookup
  // lands on its own entry and not on a similar one earlier in the list.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(session.PasswordAt(i).Password(), texts[i]);
    EXPECT_EQ(session.FindPassword(texts[i]), &session.PasswordAt(i));
  }
}

// State for a password handler: it counts the calls and holds the one password to offer. With give
// left null the handler declines.
struct PasswordPrompt {
  int asked = 0;
  const char* give = nullptr;
  static bool Ask(void* data, TDataSession& session) {
    auto* self = static_cast<PasswordPrompt*>(data);
    ++self->asked;
    if (self->give == nullptr) return false;
    session.AddPassword(self->give);
    // True tells the caller that the list may have changed and another lookup is worthwhile; false
    // ends the asking loop.
    return true;
  }
};

TEST_F(DataSessionTest, CheckBlockOfOnePasswordIsRefusedByAnotherThenTheHandlerIsAsked) {
  TDataSession session(engine_);
  TTablePassword maker(engine_);
  maker.SetPassword("one");
  const TCheckBlock block = maker.MakeCheckBlock();
  EXPECT_TRUE(maker.CheckBlock(block));

  // With only a wrong password in the list, the lookup has to test the entry against the block and
  // return null, not settle for whatever is there.
  session.AddPassword("two");
  EXPECT_FALSE(session.FindPassword("two")->CheckBlock(block));
  EXPECT_EQ(session.FindPasswordByCheckBlock(block), nullptr);
  EXPECT_FALSE(session.DoPassword());  // no handler

  PasswordPrompt prompt{0, "one"};
  session.SetPasswordHandler({&PasswordPrompt::Ask, &prompt});
  // What opening an encrypted table does: look, ask, look again.
  TDataPassword* found = session.FindPasswordByCheckBlock(block);
  while (found == nullptr && session.DoPassword()) found = session.FindPasswordByCheckBlock(block);
  // The first lookup gives null, DoPassword runs Ask once and adds the second password, and the
  // next lookup finds it and ends the loop. A handler that kept returning true without adding the
  // right password would keep this loop running.
  EXPECT_EQ(prompt.asked, 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Password(), "one");
  EXPECT_EQ(found->Digest(), MD5String("one"));
}

TEST_F(DataSessionTest, AssignCopySharesTheCipherAndOutlivesTheSession) {
  // An independent object keyed with the same text supplies the expected ciphertext, so the copy
  // is compared with something that never shared its cipher.
  TTablePassword reference(engine_);
  reference.SetPassword("key");
  std::uint8_t expected[16];
  std::memcpy(expected, "sixteen byte blk", 16);
  reference.EncryptBuffer(expected, sizeof expected);

  TTablePassword copy(engine_);
  {
    auto session = std::make_unique<TDataSession>(engine_);
    session->AddPassword("key");
    copy.Assign(*session->FindPassword("key"));
    // Two holders: the session's entry and the copy. Assign adds a reference to the existing
    // cipher and does not build a second one.
    EXPECT_EQ(copy.CipherUseCount(), 2);
    session->RemovePassword("key");
  }
  // The session and its entry are gone here, so the copy is the sole holder and the count has
  // dropped from 2 to 1.
  EXPECT_EQ(copy.Password(), "key");
  EXPECT_EQ(copy.CipherUseCount(), 1);
  std::uint8_t buffer[16];
  std::memcpy(buffer, "sixteen byte blk", 16);
  copy.EncryptBuffer(buffer, sizeof buffer);
  EXPECT_EQ(std::memcmp(buffer, expected, 16), 0);
  copy.DecryptBuffer(buffer, sizeof buffer);
  EXPECT_EQ(std::memcmp(buffer, "sixteen byte blk", 16), 0);
}

// What an exclusive encrypted table does when its directory closes: it
// flushes with the session's password entry.
class FlushOnClose : public TAttachedObject {
 public:
  // Only references are kept, so both the password entry and the flag must outlive this object.
  FlushOnClose(TDataPassword& password, bool& flushed) : password_(password), flushed_(flushed) {}
  ~FlushOnClose() override {
    std::uint8_t page[16] = {};
    password_.EncryptBuffer(page, sizeof page);
    // The flag becomes true only if the entry can still make a check block and recognise it, which
    // needs a living entry with its key.
    flushed_ = password_.CheckBlock(password_.MakeCheckBlock());
  }

 private:
  TDataPassword& password_;
  bool& flushed_;
};

TEST_F(DataSessionTest, DestructionFreesDirectoriesBeforePasswords) {
  // Declared outside the inner scope because the attached object writes to it while the session is
  // being destroyed.
  bool flushed = false;
  {
    TDataSession session(engine_);
    session.AddPassword("key");
    TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
    directory.SetAttachedObject(
        std::make_unique<FlushOnClose>(*session.FindPassword("key"), flushed));
    // The entry is now on the removed list but must stay usable, since the attached object still
    // refers to it. The session's destructor therefore has to free directories ahead of removed
    // passwords as well as active ones.
    session.RemoveAllPasswords();
  }
  EXPECT_TRUE(flushed);
}

// Ask and AskToo append one letter each, so the final text shows which handlers ran and in what
// order. Path overwrites the text with the name it was given.
struct HandlerLog {
  std::string last;
  static bool Ask(void* data, TDataSession&) {
    static_cast<HandlerLog*>(data)->last += "a";
    return false;
  }
  static bool AskToo(void* data, TDataSession&) {
    static_cast<HandlerLog*>(data)->last += "b";
    return false;
  }
  static void Path(void* data, const std::string& name, std::string& path) {
    static_cast<HandlerLog*>(data)->last = name;
    // For the name x this makes 6 + 1 + 300 = 307 characters, enough to show the session cutting
    // the result to 255.
    path = "/data/" + name + std::string(300, 'x');
  }
};

TEST_F(DataSessionTest, TriggerModeSavesAndRestoresThePasswordHandler) {
  TDataSession session(engine_);
  HandlerLog log;
  session.SetPasswordHandler({&HandlerLog::Ask, &log});
  // Entering trigger mode copies the current handler aside but leaves it installed until another
  // one replaces it.
  session.SetTriggerMode(true);
  EXPECT_TRUE(session.TriggerMode());
  EXPECT_EQ(session.SavedPasswordHandler().Code, &HandlerLog::Ask);
  session.SetPasswordHandler({&HandlerLog::AskToo, &log});
  (void)session.DoPassword();
  session.SetTriggerMode(true);  // unchanged: nothing happens
  // If the repeated call saved again, AskToo would overwrite the saved Ask and leaving trigger
  // mode would restore the wrong handler.
  EXPECT_EQ(session.SavedPasswordHandler().Code, &HandlerLog::Ask);
  session.SetTriggerMode(false);
  EXPECT_FALSE(session.SavedPasswordHandler().Installed());
  (void)session.DoPassword();
  // AskToo ran during trigger mode and added b; the restored Ask then added a.
  EXPECT_EQ(log.last, "ba");

  // Without handlers these calls must leave their output arguments alone, so each starts with a
  // value that would show a change.
  std::string path = "unchanged";
  std::uint32_t rights = 7;
  bool granted = true;
  session.GetDatabasePath("x", path);
  session.GetUserDatabaseRights("x", rights);
  TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
  session.CheckUserRight(directory, 1, granted);
  EXPECT_EQ(path, "unchanged");
  EXPECT_EQ(rights, 7u);
  EXPECT_TRUE(granted);
  session.SetDatabasePathHandler({&HandlerLog::Path, &log});
  session.GetDatabasePath("x", path);
  EXPECT_EQ(path.size(), 255u);
  EXPECT_EQ(log.last, "x");
}

TEST_F(DataSessionTest, DirectoriesAreCountedByReference) {
  MakeTables({"b", "A", "c"});
  TDataSession session(engine_);
  TDataDirectory& first = session.OpenDirectory("db", dir_.path(), false, false, 3);
  TDataDirectory& again = session.OpenDirectory("other", "  " + dir_.path() + "/  ", false, false, 0);
  // Blanks and the closing slash are normalised before paths are compared, and the differing name
  // does not count without matchName. The shared directory keeps the first caller's KeepTablesOpen
  // of 3, although the second asked for 0.
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(first.RefCount(), 2);
  EXPECT_EQ(first.KeepTablesOpen(), 3);
  EXPECT_EQ(first.Path(), dir_.path() + "/");
  EXPECT_EQ(first.GetLocation(), dir_.path());
  EXPECT_FALSE(first.IsMemory());
  // With matchName the name must match too.
  TDataDirectory& named = session.OpenDirectory("other", dir_.path(), true, false, 0);
  EXPECT_NE(&named, &first);
  EXPECT_EQ(session.DirectoryCount(), 2u);
  std::vector<std::string> names;
  first.GetTableNames(names, false);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));

  // The count goes from 2 to 1, so the directory stays listed; the next close brings it to 0 and
  // removes it.
  session.CloseDirectory(&first, false);
  EXPECT_EQ(session.DirectoryCount(), 2u);
  EXPECT_EQ(first.RefCount(), 1);
  session.CloseDirectory(&first, false);
  EXPECT_EQ(session.DirectoryCount(), 1u);
  session.CloseDirectory(&first, false);  // not in the list any more: ignored
  EXPECT_EQ(session.DirectoryCount(), 1u);

  const std::string longName(70, 'n');
  TDataDirectory& memory = session.OpenDirectory("MEMORY", "", false, false, 0);
  EXPECT_TRUE(memory.IsMemory());
  EXPECT_EQ(memory.Path(), "");
  // Memory directories are told apart by their paths too, spelled either way.
  TDataDirectory& memoryOne = session.OpenDirectory("Memory", "one", false, false, 0);
  EXPECT_NE(&memoryOne, &memory);
  EXPECT_EQ(memoryOne.Path(), "one/");
  EXPECT_EQ(&session.OpenDirectory("Memory", "one/", false, false, 0), &memoryOne);
  EXPECT_EQ(memoryOne.RefCount(), 2);
  TDataDirectory& cut = session.OpenDirectory(longName, dir_.path() + "/sub", false, false, 0);
  EXPECT_EQ(cut.Name(), longName.substr(0, 60));
  // A path where no file can be made works without locking, read-only.
  EXPECT_TRUE(cut.ReadOnly());
  EXPECT_TRUE(cut.Locks()->NoLocking());
}

TEST_F(DataSessionTest, FactoryMakesSessions) {
  InstallSessionFactory(engine_);
  TDataSessionBase* base = engine_.CreateSession();
  auto* session = dynamic_cast<TDataSession*>(base);
  ASSERT_NE(session, nullptr);
  session->AddPassword("x");
  session->OpenDirectory("db", dir_.path(), false, false, 0);
  // The password and the open directory are left for the session to release when it is freed
  // through its base pointer.
  engine_.FreeSession(base);
  EXPECT_EQ(engine_.SessionCount(), 0u);
}

// ---- The remote seam.

class RecordingSession : public TDataSession {
 public:
  using TDataSession::TDataSession;
  using TDataSession::SetConnected;
  using TDataSession::SetLoggedIn;
  std::vector<TRemoteRequest> requests;
  bool fail = false;

 protected:
  // Records the request before answering, so tests can check order and content. An open request
  // gets a four-byte little-endian handle of 77 and a one-byte second value; other requests get an
  // empty reply.
  TRemoteReply RemoteExchange(const TRemoteRequest& request) override {
    requests.push_back(request);
    if (fail) return TDataSession::RemoteExchange(request);
    TRemoteReply reply;
    if (request.Code == REQUEST_OPENDATADIR) {
      std::vector<std::uint8_t> handle(4);
      le::Store32(handle.data(), 77);
      reply.Params = {handle, {1}};
    }
    return reply;
  }
};

TEST_F(DataSessionTest, RemoteSessionWithoutServerRaisesAClearError) {
  // Port 0 asks the system for a free port. Closing the listener at the end of the scope leaves a
  // port number on which nothing listens, so connecting fails.
  std::uint16_t closedPort = 0;
  {
    platform::TListener listener = platform::TListener::Listen("127.0.0.1", 0);
    closedPort = listener.Port();
  }
  TDataSession session(engine_);
  session.SetSessionType(kSessionRemote);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(closedPort);
  const std::vector<std::function<void()>> calls = {
      [&] { session.AddPassword("x"); },
      [&] { session.RemovePassword("x"); },
      [&] { session.RemoveAllPasswords(); },
      [&] { session.OpenDirectory("db", "", false, false, 0); },
  };
  for (const auto& call : calls) {
    try {
      call();
      FAIL() << "no error";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_REMOTECONNECT);
      EXPECT_EQ(error.Context().ServerAddress, "127.0.0.1");
    }
  }
  // The failed open must not leave a half-made directory in the list.
  EXPECT_EQ(session.DirectoryCount(), 0u);
  // A server-side directory needs no request.
  TDataDirectory& known = session.OpenDirectory("db", "", false, true, 0);
  EXPECT_EQ(known.Locks(), nullptr);
  EXPECT_EQ(known.GetLocation(), "db");
  session.CloseDirectory(&known, false);  // the failing request is swallowed
  EXPECT_EQ(session.DirectoryCount(), 0u);
}

TEST_F(DataSessionTest, RemoteOperationsGoThroughTheSeam) {
  RecordingSession session(engine_);
  session.SetSessionType(kSessionRemote);
  session.AddPassword("pw");
  session.RemovePassword("pw");
  session.RemoveAllPasswords();
  TDataDirectory& directory = session.OpenDirectory("Sales", "", false, false, 0);
  EXPECT_EQ(directory.RemoteHandle(), 77);
  EXPECT_TRUE(directory.ReadOnly());
  EXPECT_EQ(&session.OpenDirectory("sales", "", false, false, 0), &directory);
  session.CloseDirectory(&directory, false);
  session.CloseDirectory(&directory, false);
  session.SetProgressSteps(5);  // not logged in: no request
  session.SetLoggedIn(true);
  session.SetLockWaitTime(250);
  session.SetLockWaitTime(250);  // unchanged: no request
  // In call order: add, remove and remove all passwords, two opens, one close, one settings
  // request. Both opens are sent although they return the same object; of the two closes only the
  // second, which drops the last reference, is sent.
  const std::vector<std::uint16_t> codes = {80, 90, 100, 60, 60, 70, 40};
  ASSERT_EQ(session.requests.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(session.requests[i].Code, codes[i]);
  EXPECT_EQ(session.requests[0].Params,
            (std::vector<std::vector<std::uint8_t>>{{'p', 'w'}}));
  EXPECT_EQ(session.requests[5].Params[0], (std::vector<std::uint8_t>{77, 0, 0, 0}));
  const auto& params = session.requests[6].Params;
  // A settings request carries the whole set, not just the changed value: the lock wait of 250
  // goes out as 250, 0, and the progress steps of 5 set before login travel with it.
  ASSERT_EQ(params.size(), 6u);
  EXPECT_EQ(params[3], (std::vector<std::uint8_t>{250, 0}));
  EXPECT_EQ(params[0], (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(params[5], (std::vector<std::uint8_t>{5, 0}));
  session.SetForceBufferFlush(true);
  session.SetStrictChangeDetection(true);
  // Each of the two setters sends one request, 7 + 2 = 9, and the last one carries both flags as
  // 1.
  ASSERT_EQ(session.requests.size(), codes.size() + 2);
  EXPECT_EQ(session.requests.back().Params[0], (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(session.requests.back().Params[1], (std::vector<std::uint8_t>{1}));
  // Session type and encryption change only while not connected.
  session.SetConnected(true);
  // While connected these three setters are ignored without an error, so the old values are still
  // in place below.
  session.SetRemoteEncryption(true);
  session.SetRemoteEncryptionPassword("new");
  session.SetSessionType(kSessionLocal);
  EXPECT_FALSE(session.RemoteEncryption());
  EXPECT_EQ(session.RemoteEncryptionPassword(), "quillonmarv");
  EXPECT_TRUE(session.IsRemote());
  session.SetConnected(false);
  session.SetRemoteEncryption(true);
  EXPECT_TRUE(session.RemoteEncryption());
}

// The session type decides where the session's work goes from the moment
// it is set; a directory keeps the side it was opened on for its life.
TEST_F(DataSessionTest, TheSessionTypeChoosesWhereTheWorkGoesAndADirectoryKeepsItsSide) {
  MakeTables({"A"});
  RecordingSession session(engine_);
  session.SetRemoteHost("far.example");
  session.SetSessionType(kSessionRemote);
  session.AddPassword("pw");
  EXPECT_EQ(session.PasswordCount(), 0u);  // the server keeps it
  EXPECT_EQ(session.GetRemoteAddressText(), "far.example");
  TDataDirectory& far = session.OpenDirectory("Sales", "", false, false, 0);
  EXPECT_TRUE(far.DirectoryRemote());
  EXPECT_EQ(far.Locks(), nullptr);
  EXPECT_EQ(far.GetLocation(), "Sales");
  // One request for the password and one for the open; this count is the baseline for showing that
  // the local work sends nothing.
  ASSERT_EQ(session.requests.size(), 2u);

  session.SetSessionType(kSessionLocal);
  session.AddPassword("pw");
  EXPECT_EQ(session.PasswordCount(), 1u);
  EXPECT_EQ(session.GetRemoteAddressText(), "");
  TDataDirectory& near = session.OpenDirectory("db", dir_.path(), false, false, 0);
  EXPECT_FALSE(near.DirectoryRemote());
  ASSERT_NE(near.Locks(), nullptr);
  EXPECT_EQ(near.GetLocation(), dir_.path());
  std::vector<std::string> names;
  near.GetTableNames(names, false);
  EXPECT_EQ(names, (std::vector<std::string>{"A"}));
  EXPECT_EQ(session.requests.size(), 2u);  // nothing of the local side was sent
  // The remote directory is still the server's: its transaction and its
  // close are requests on its handle.
  far.SetReadOnly(false);
  far.StartTransaction(false);
  far.RollbackTransaction(false);
  session.CloseDirectory(&far, false);
  // The last three requests were sent while the session type was already local, so the directory's
  // own side decided, not the session's current type. The password added locally does not appear.
  const std::vector<std::uint16_t> codes = {80, 60, REQUEST_STARTTRANS, REQUEST_ROLLBACKTRANS,
                                            REQUEST_CLOSEDATADIR};
  ASSERT_EQ(session.requests.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(session.requests[i].Code, codes[i]);
  EXPECT_EQ(session.requests.back().Params[0], (std::vector<std::uint8_t>{77, 0, 0, 0}));
  // The local directory's transaction holds its lock file's region, and
  // nothing is sent for it.
  near.StartTransaction(false);
  // Rolling back must release the region again, which the second DatabaseTransHeld check confirms.
  EXPECT_TRUE(near.Locks()->DatabaseTransHeld());
  near.CheckInvariants();
  near.RollbackTransaction(false);
  EXPECT_FALSE(near.Locks()->DatabaseTransHeld());
  EXPECT_EQ(session.requests.size(), codes.size());
  session.CloseDirectory(&near, false);
}

}  // namespace
}  // namespace korvel
