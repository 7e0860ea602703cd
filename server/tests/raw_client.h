#pragma once
// A scripted client of the server's protocol for tests: it speaks any
// version, encrypts or not, and sends any parameters, and a server fixture
// that runs the real TDataServer with its socket listeners on loopback.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "server/data_server.h"
#include "server/frame_codec.h"
#include "server/socket_listener.h"
#include "server/tests/server_test_support.h"
#include "sql/query_statement.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/engine/request_codes.h"
#include "testing/temp_dir.h"
#include "wire/frame.h"
#include "wire/frame_io.h"
#include "wire/messages.h"
#include "wire/param_reader.h"

namespace korvel::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B8(std::uint8_t v) { return {v}; }
inline Bytes B16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
inline Bytes B32(std::int32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
inline Bytes B64(std::int64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
inline Bytes BD(double v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The code of a reply that never came: no real reply code, so a check for
// success (0) or for an error fails when the server said nothing.
inline constexpr std::uint16_t kNoReply = 0xFFFF;

struct Reply {
  bool Received = false;  // false: the connection closed or nothing came
  std::uint16_t Code = kNoReply;
  std::size_t Total = 0;
  Bytes Payload;
  std::vector<Bytes> Params() const {
    std::vector<Bytes> out;
    wire::TParamReader reader(Payload);
    while (!reader.AtEnd()) {
      auto p = reader.Next();
      out.emplace_back(p.begin(), p.end());
    }
    return out;
  }
  std::int32_t Int32(std::size_t i) const {
    std::int32_t v = 0;
    const auto p = Params();
    if (i < p.size() && p[i].size() == 4) std::memcpy(&v, p[i].data(), 4);
    return v;
  }
  std::uint8_t Byte(std::size_t i) const {
    const auto p = Params();
    return i < p.size() && p[i].size() == 1 ? p[i][0] : 0xFF;
  }
  std::string Str(std::size_t i) const {
    const auto p = Params();
    return i < p.size() ? std::string(p[i].begin(), p[i].end()) : std::string("<none>");
  }
  std::vector<std::string> List(std::size_t i) const {
    const auto p = Params();
    std::vector<std::string> out;
    if (i >= p.size() || p[i].size() != 4) return out;
    std::int32_t n = 0;
    std::memcpy(&n, p[i].data(), 4);
    for (std::int32_t k = 0; k < n && i + 1 + k < p.size(); ++k) {
      out.emplace_back(p[i + 1 + k].begin(), p[i + 1 + k].end());
    }
    return out;
  }
};

class RawClient {
 public:
  RawClient(TDataEngine& engine, std::uint16_t port, const std::string& encryptionPassword = "quillonmarv")
      : engine_(engine),
        socket_(platform::TSocket::Connect("127.0.0.1", port, 2000)),
        cipher_(engine, MD5String(encryptionPassword)) {}

  std::int64_t Version = wire::kProtocolVersion;
  bool Encrypted = false;
  std::string ClientName = "testhost1234";
  std::int32_t ClientId = 77;
  std::int32_t SessionId = 0;
  std::optional<wire::TReconnectToken> Token;

  void Send(std::uint16_t code, const std::vector<Bytes>& params) {
    wire::TFrameWriter writer;
    writer.Begin(code);
    for (const Bytes& p : params) writer.AddParam(p.data(), p.size());
    wire::TPackOptions options;
    options.Digest = engine_.SignatureDigest();
    options.PeerVersion = Version;
    options.Cipher = Encrypted && !handshake_ ? &cipher_ : nullptr;
    auto frame = writer.Finish(options);
    try {
      socket_.SendAll(frame.data(), frame.size());
    } catch (const std::exception&) {
    }
  }

  Reply Read(int waitMs = 5000) {
    Reply reply;
    Bytes frame;
    wire::TReceiveOptions options;
    options.OwnDigest = engine_.SignatureDigest();
    options.TimeoutMs = waitMs;
    try {
      if (wire::ReceiveFrame(socket_, frame, options) != wire::TReceiveResult::Received) return reply;
    } catch (const std::exception&) {
      return reply;
    }
    reply.Total = frame.size();
    const wire::TDecodedFrame decoded =
        wire::DecodeFrame(frame, Encrypted && !handshake_ ? &cipher_ : nullptr);
    reply.Received = true;
    reply.Code = decoded.Header.Code;
    reply.Payload.assign(decoded.Payload().begin(), decoded.Payload().end());
    return reply;
  }

  Reply Call(std::uint16_t code, const std::vector<Bytes>& params = {}, int waitMs = 5000) {
    Send(code, params);
    return Read(waitMs);
  }

  // waitMs bounds the wait for the server's reply.
  Reply Connect(int waitMs = 5000) {
    const Reply reply = Call(REQUEST_CONNECTPARAMS,
                             {B64(Version), B8(Encrypted ? 1 : 0), Text(ClientName), B32(ClientId)},
                             waitMs);
    handshake_ = false;
    if (reply.Received && reply.Code == 0) {
      SessionId = reply.Int32(0);
      const auto params = reply.Params();
      if (!params.empty() && params.back().size() == wire::kTokenSize) {
        Token.emplace();
        std::memcpy(Token->data(), params.back().data(), wire::kTokenSize);
      }
    }
    return reply;
  }

  Reply Reconnect(bool withToken = true) {
    std::vector<Bytes> params = {B64(Version), B32(SessionId), B8(Encrypted ? 1 : 0), Text(ClientName),
                                 B32(ClientId)};
    if (withToken && Token) params.emplace_back(Token->begin(), Token->end());
    const Reply reply = Call(REQUEST_RECONNECT, params);
    handshake_ = false;
    return reply;
  }

  Reply Login(const std::string& user, const std::string& password) {
    Bytes block = wire::BuildLoginBlock(user, password);
    cipher_.Encipher(block.data(), block.size());
    return Call(REQUEST_LOGIN, {B32(static_cast<std::int32_t>(block.size())), block});
  }

  // True when the server closed the connection (or says nothing at all).
  bool Closed(int waitMs = 3000) { return !Read(waitMs).Received; }
  platform::TSocket& Socket() { return socket_; }

 private:
  TDataEngine& engine_;
  platform::TSocket socket_;
  TEngineFrameCipher cipher_;
  bool handshake_ = true;
};

// A real server on loopback ports chosen by the system, with users: "alice"
// (password "secret", limit 2), "admin" (administrator, password "root"),
// "bob" (limit 1).
class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    TServerSettings settings;
    settings.ConfigFileName = dir_.file("server.scf");
    settings.MainAddress = "127.0.0.1";
    settings.MainPort = 0;
    settings.AdminAddress = "127.0.0.1";
    settings.AdminPort = 0;
    Configure(settings);
    // The production path: the engine starts its server through the factory.
    log_.engine.SetServerFactory(MakeDataServerFactory(SocketListeners()));
    log_.engine.StartEngine("korvel.lck", settings);
    server_ = dynamic_cast<TDataServer*>(log_.engine.Server());
    ASSERT_NE(server_, nullptr);
    TConfiguration& c = server_->Configuration();
    c.AddUser("alice", "secret", 2, false, "");
    // The default administrator's password is the one given here.
    c.ModifyUser("Admin", "root", 10, true, "");
    c.AddUser("bob", "pw", 1, false, "");
    TConnectionLimits limits;
    limits.LoginDeadlineMs = 20000;
    server_->SetConnectionLimits(limits);
    log_.engine.StartAdminServer();
    log_.engine.StartMainServer();
    port_ = static_cast<std::uint16_t>(server_->MainPort());
    adminPort_ = static_cast<std::uint16_t>(server_->AdminPort());
  }
  void TearDown() override { log_.engine.StopEngine(); }
  virtual void Configure(TServerSettings&) {}

  std::unique_ptr<RawClient> Client() { return std::make_unique<RawClient>(log_.engine, port_); }
  std::unique_ptr<RawClient> AdminClient() {
    auto client = std::make_unique<RawClient>(log_.engine, adminPort_);
    client->Encrypted = true;
    return client;
  }
  // Connected and logged in.
  std::unique_ptr<RawClient> LoggedIn(const std::string& user = "alice",
                                      const std::string& password = "secret") {
    auto client = Client();
    EXPECT_EQ(client->Connect().Code, 0);
    EXPECT_EQ(client->Login(user, password).Code, 0);
    return client;
  }
  std::unique_ptr<RawClient> Admin() {
    auto client = AdminClient();
    EXPECT_EQ(client->Connect().Code, 0);
    EXPECT_EQ(client->Login("admin", "root").Code, 0);
    return client;
  }
  std::uint16_t UserCount(const std::string& user) {
    TConfigUser u;
    EXPECT_TRUE(server_->Configuration().GetUser(user, u));
    return u.ConnectionCount;
  }
  // Waits (bounded) until the condition holds; the server's threads act on
  // a closed socket a moment later.
  template <class F>
  bool Eventually(F condition, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  // Result tables and other temporary files of the server's sessions in
  // the test's own directory.
  void UseOwnTempDirectory() {
    TConfiguration& c = server_->Configuration();
    TConfigSettings settings = c.GetConfig();
    settings.TempDirectory = dir_.file("temp");
    std::filesystem::create_directories(settings.TempDirectory);
    c.SetConfig(settings);
  }
  // A database directory under the test's own, filled by running the
  // statements in a local session of the server's engine; configured
  // under `name` when one is given. Returns its path.
  std::string MakeDatabase(const std::string& folder, const std::vector<std::string>& statements,
                           const std::string& name = "") {
    const std::string path = dir_.file(folder);
    std::filesystem::create_directories(path);
    {
      TDataSession session(log_.engine);
      TDataDirectory& directory = session.OpenDirectory("", path, false, false, 0);
      TQueryStatement statement(directory);
      for (const std::string& text : statements) RunStatement(statement, text);
    }
    if (!name.empty()) {
      EXPECT_EQ(server_->Configuration().AddDatabase(name, "", path), TAddDatabaseResult::kAdded);
    }
    return path;
  }
  static void RunStatement(TQueryStatement& statement, const std::string& text) {
    statement.PrepareStatement(text);
    statement.ExecuteStatement({}, false);
  }

  TempDir dir_;
  RecordingEngine log_;
  TDataServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  std::uint16_t adminPort_ = 0;
};

}  // namespace korvel::testing
