// The session component: names (automatic ones included), settings that
// need an inactive session, live settings, remote activation, password
// handler and the engine's last release.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"
#include "components/tests/component_fixture.h"
#include "storage/engine/engine_error.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

// Remote sessions in these tests must fail to connect whatever else runs on
// the machine (a server test may listen on the default port): nothing listens
// on loopback port 1.
constexpr std::int32_t kClosedPort = 1;

using testing::ComponentsFixture;
using testing::MessageOf;

class SessionComponent : public ComponentsFixture {};

TEST_F(SessionComponent, AutomaticNameIsTheComponentNameAndNumberPlusOne) {
  TComponent form(nullptr);
  auto* session = new TKORVELSession(&form);
  session->SetName("Session1");
  session->SetAutoSessionName(true);
  EXPECT_EQ(session->SessionName(), "Session1_1");
  // A later name change follows.
  session->SetName("Other");
  EXPECT_EQ(session->SessionName(), "Other_1");
  EXPECT_EQ(MessageOf([&] { session->SetSessionName("Manual"); }), kActiveAutoSessionMessage);
  // A second session on the same owner is refused while one is auto-named.
  EXPECT_EQ(MessageOf([&] { new TKORVELSession(&form); }), kAutoSessionExistsMessage);
  // Numbers are shared engine-wide: another owner's auto-session gets the next.
  TComponent form2(nullptr);
  auto* second = new TKORVELSession(&form2);
  second->SetName("S");
  second->SetAutoSessionName(true);
  EXPECT_EQ(second->SessionName(), "S_2");
  // Turning it off frees the number for the next one.
  session->SetAutoSessionName(false);
  TComponent form3(nullptr);
  auto* third = new TKORVELSession(&form3);
  third->SetName("T");
  third->SetAutoSessionName(true);
  EXPECT_EQ(third->SessionName(), "T_1");
  session->CheckInvariants();
  engine_->CheckInvariants();
}

TEST_F(SessionComponent, AnAutoSessionMustBeTheOwnersOnlySession) {
  TComponent form(nullptr);
  auto* first = new TKORVELSession(&form);
  first->SetName("A");
  auto* second = new TKORVELSession(&form);
  second->SetName("B");
  EXPECT_EQ(MessageOf([&] { second->SetAutoSessionName(true); }), kAutoSessionOnlyMessage);
  EXPECT_FALSE(second->AutoSessionName());
  second->CheckInvariants();
}

TEST_F(SessionComponent, NamesAreUniqueIgnoringCase) {
  TKORVELSession first(nullptr);
  first.SetSessionName("Main");
  TKORVELSession second(nullptr);
  EXPECT_EQ(MessageOf([&] { second.SetSessionName("MAIN"); }), "Session name 'MAIN' already exists");
  EXPECT_EQ(second.SessionName(), "");
  EXPECT_EQ(engine_->FindSession("main"), &first);
}

TEST_F(SessionComponent, AnEmptyNameIsRefusedAfterTheEngineStarted) {
  TKORVELSession session(nullptr);
  EXPECT_FALSE(engine_->Active());
  EXPECT_EQ(MessageOf([&] { session.SetActive(true); }), kSessionNameMissingMessage);
  EXPECT_TRUE(engine_->Active());
  EXPECT_FALSE(session.Active());
}

TEST_F(SessionComponent, ClampedAndIgnoredSettings) {
  TKORVELSession session(nullptr);
  session.SetRemoteTimeout(10);
  EXPECT_EQ(session.RemoteTimeout(), 60);
  session.SetRemoteTimeout(61);
  EXPECT_EQ(session.RemoteTimeout(), 61);
  session.SetRemotePingInterval(5);
  EXPECT_EQ(session.RemotePingInterval(), 30);
  session.SetProgressSteps(150);
  EXPECT_EQ(session.ProgressSteps(), 20);
  session.SetProgressSteps(100);
  EXPECT_EQ(session.ProgressSteps(), 100);
  session.CheckInvariants();
}

TEST_F(SessionComponent, InactiveOnlySettingsRefuseAnActiveSessionAndLiveOnesReachTheCore) {
  TKORVELSession session(nullptr);
  session.SetSessionName("Live");
  session.SetActive(true);
  ASSERT_TRUE(session.Active());
  ASSERT_NE(session.Handle(), nullptr);
  EXPECT_TRUE(GetDefaultSession()->Active());  // activating a session activates "Default"
  const std::function<void()> refused[] = {
      [&] { session.SetRemoteAddress("10.0.0.1"); },
      [&] { session.SetSessionType(TSessionType::stRemote); },
      [&] { session.SetRemotePort(1); },
      [&] { session.SetRemoteUser("u"); },
      [&] { session.SetSessionName("Other"); },
  };
  for (const auto& set : refused) EXPECT_EQ(MessageOf(set), kSessionActiveMessage);
  EXPECT_EQ(MessageOf([&] { session.SetRemoteAddress("127.0.0.1"); }), "");  // unchanged
  session.SetLockWaitTime(7);
  EXPECT_EQ(session.Handle()->LockWaitTime(), 7);
  session.SetLockRetryCount(3);
  EXPECT_EQ(session.Handle()->LockRetryCount(), 3);
  session.SetProgressSteps(50);
  EXPECT_EQ(session.Handle()->ProgressSteps(), 50);
  session.SetActive(false);
  EXPECT_EQ(session.Handle(), nullptr);
  session.SetRemoteAddress("10.0.0.1");
  EXPECT_EQ(session.RemoteAddress(), "10.0.0.1");
}

TEST_F(SessionComponent, ARemoteSessionEndsInactiveWithTheEngineError) {
  TKORVELSession session(nullptr);
  session.SetSessionName("Far");
  session.SetSessionType(TSessionType::stRemote);
  session.SetRemotePort(kClosedPort);
  bool shutdownHeard = false;
  session.OnShutdown = [&](TKORVELSession&) { shutdownHeard = true; };
  GetDefaultSession()->SetActive(true);
  const std::size_t before = engine_->Core().SessionCount();
  try {
    session.SetActive(true);
    FAIL() << "a remote session activated without a server";
  } catch (const EKORVELEngineError& error) {
    EXPECT_NE(error.ErrorCode(), KORVEL_NONE);
  }
  EXPECT_FALSE(session.Active());
  EXPECT_EQ(session.Handle(), nullptr);
  EXPECT_TRUE(shutdownHeard);
  // The core session made for it is gone again; "Default" stays.
  EXPECT_EQ(engine_->Core().SessionCount(), before);
  session.OnShutdown = nullptr;
}

TEST_F(SessionComponent, ARemoteSessionIsRefusedByAServerEngine) {
  engine_->SetEngineType(TEngineType::etServer);
  TKORVELSession session(nullptr);
  session.SetSessionName("Far");
  session.SetSessionType(TSessionType::stRemote);
  session.SetRemotePort(kClosedPort);
  EXPECT_EQ(MessageOf([&] { session.SetActive(true); }), kRemoteWithServerMessage);
  EXPECT_FALSE(engine_->Active());
}

TEST_F(SessionComponent, ThePasswordHandlerAnswersFalseWithoutAnEvent) {
  TKORVELSession session(nullptr);
  session.SetSessionName("P");
  session.SetActive(true);
  EXPECT_FALSE(session.Handle()->DoPassword());
  int asked = 0;
  session.OnPassword = [&](TKORVELSession&, bool& continueOn) {
    ++asked;
    EXPECT_FALSE(continueOn);
    continueOn = true;
  };
  EXPECT_TRUE(session.Handle()->DoPassword());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(MessageOf([&] { session.AddPassword("secret"); }), "");
  EXPECT_TRUE(session.Handle()->HasPassword("secret"));
  session.RemoveAllPasswords();
  EXPECT_FALSE(session.Handle()->HasPassword("secret"));
  session.SetActive(false);
  EXPECT_EQ(MessageOf([&] { session.AddPassword("x"); }), kSessionInactiveMessage);
}

// Asks the engine's registry from a second thread when it is destroyed;
// owned by a session, it goes while the engine frees that session.
class TRegistryProbe : public TComponent {
 public:
  TRegistryProbe(TComponent* owner, TKORVELEngine* engine, int& answered, int& destroyed)
      : TComponent(owner), engine_(engine), answered_(answered), destroyed_(destroyed) {}
  ~TRegistryProbe() override {
    ++destroyed_;
    TKORVELEngine* engine = engine_;
    auto asked = std::async(std::launch::async, [engine] { return engine->SessionCount(); });
    if (asked.wait_for(std::chrono::seconds(3)) == std::future_status::ready) ++answered_;
    asked.wait();
  }

 private:
  TKORVELEngine* engine_;
  int& answered_;
  int& destroyed_;
};

// The last release of the engine frees every registered session, active
// ones with open databases among them, and never holds the registry's lock
// while a session is freed: a second thread asking the registry meanwhile
// is answered. (Were the lock held, that thread would wait for the release
// and the release for it: the test would hang, which CTest reports.)
TEST(SessionRegistryThreads, TheLastReleaseFreesEverySessionWithoutHoldingTheLock) {
  korvel::testing::TempDir dir;
  StartupComponents();
  TKORVELEngine* engine = GetDefaultEngine();
  auto* form = new TComponent(nullptr);
  int answered = 0;
  int destroyed = 0;
  for (int i = 0; i < 6; ++i) {
    // Some owned by a form, some by nobody; every other one active with
    // databases open.
    auto* session = new TKORVELSession(i % 2 == 0 ? form : nullptr);
    session->SetSessionName("S" + std::to_string(i));
    new TRegistryProbe(session, engine, answered, destroyed);
    if (i % 2 == 1) {
      session->SetActive(true);
      TKORVELDatabase* database = session->OpenDatabase(dir.path());
      ASSERT_TRUE(database->Connected());
      auto* named = new TKORVELDatabase(session);
      named->SetDatabaseName("Named" + std::to_string(i));
      named->SetDirectory(dir.path());
      named->Open();
      ASSERT_TRUE(named->Connected());
    }
  }
  EXPECT_EQ(engine->SessionCount(), 7);  // and "Default"
  ShutdownComponents();
  EXPECT_EQ(GetDefaultEngine(), nullptr);
  EXPECT_EQ(destroyed, 6);
  EXPECT_EQ(answered, 6);
  // The engine freed the form's sessions; the form forgot them.
  EXPECT_EQ(form->ComponentCount(), 0);
  delete form;
}

}  // namespace
}  // namespace korvel
