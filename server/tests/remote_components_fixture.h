#pragma once
// The data-set components on both sides of a live server: a remote session
// component logged in to the server's database "Db" (database component
// "far"), and a local database component on a folder beside it ("near").
// A script run through each must leave the same observations.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_session.h"
#include "server/config_body.h"
#include "server/tests/raw_client.h"

namespace korvel::testing {

class RemoteComponentsFixture : public LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    std::filesystem::create_directories(dir_.file("db"));
    std::filesystem::create_directories(dir_.file("local"));
    ASSERT_EQ(server_->Configuration().AddDatabase("Db", "", dir_.file("db")),
              TAddDatabaseResult::kAdded);
    ASSERT_TRUE(server_->Configuration().AddDatabaseUser("Db", "alice", kAllRights));
    // A database component may open more than one connection.
    server_->Configuration().ModifyUser("alice", "secret", 20, false, "");
    StartupComponents();

    session_ = std::make_unique<TKORVELSession>(nullptr);
    session_->SetSessionName("far");
    session_->SetSessionType(TSessionType::stRemote);
    session_->SetRemoteAddress("127.0.0.1");
    session_->SetRemotePort(port_);
    session_->SetRemoteUser("alice");
    session_->SetRemotePassword("secret");
    remote_ = std::make_unique<TKORVELDatabase>(nullptr);
    remote_->SetDatabaseName("far");
    remote_->SetSessionName("far");
    remote_->SetRemoteDatabase("Db");
    local_ = std::make_unique<TKORVELDatabase>(nullptr);
    local_->SetDatabaseName("near");
    local_->SetDirectory(dir_.file("local"));
  }
  void TearDown() override {
    // Data sets first (the test's own), then the databases and the session,
    // then the component layer; the server goes last.
    remote_.reset();
    local_.reset();
    session_.reset();
    ShutdownComponents();
    LiveServer::TearDown();
  }

  std::unique_ptr<TKORVELSession> session_;
  std::unique_ptr<TKORVELDatabase> remote_;
  std::unique_ptr<TKORVELDatabase> local_;
};

}  // namespace korvel::testing
