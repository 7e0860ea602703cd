// Connections over loopback against the server's own listener and threads:
// a scripted client sends any bytes and reads what comes back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/compression.h"
#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "server/socket_listener.h"
#include "server/tests/server_test_support.h"
#include "storage/engine/request_codes.h"
#include "testing/temp_dir.h"
#include "wire/frame.h"
#include "wire/frame_io.h"
#include "wire/param_reader.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RecordingEngine;

constexpr std::uint16_t kEcho = 5000;  // the test thread's one request

// A data thread with one request of its own: it reads a block into an
// 8-byte buffer and sends it back, so the block bounds are seen through the
// real reply path.
class EchoThread : public TServerThread {
 public:
  using TServerThread::TServerThread;

 protected:
  void DispatchRequest(std::uint16_t code) override {
    if (code != kEcho) {
      TServerThread::DispatchRequest(code);
      return;
    }
    try {
      std::uint8_t block[8];
      const std::size_t n = ReadRequestBlock(block, sizeof block);
      SetResultCode(0);
      BeginReply();
      WriteReplyBlock(block, n);
      PackReply();
    } catch (...) {
      ReplyWithException(std::current_exception(), "");
    }
  }
};

enum class Outcome { kReply, kClosed, kSilent };

struct Answer {
  Outcome What = Outcome::kSilent;
  std::uint16_t Code = 0;
  std::size_t Total = 0;
  Bytes Payload;
};

class ServerConnectionThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    TServerSettings settings;
    settings.ConfigFileName = dir_.file("server.scf");
    settings.MainAddress = "127.0.0.1";
    settings.MainPort = 0;
    auto listeners = [](TDataServer& server, TListenerKind) {
      return std::make_unique<TSocketListener>(server, [](TDataServer& s, platform::TSocket socket) {
        return std::unique_ptr<TBaseThread>(std::make_unique<EchoThread>(s, std::move(socket)));
      });
    };
    server_ = std::make_unique<TDataServer>(log_.engine, settings, listeners);
  }
  void Start() {
    server_->StartServer();
    port_ = static_cast<std::uint16_t>(server_->MainPort());
    ASSERT_NE(port_, 0);
  }
  platform::TSocket Connect() { return platform::TSocket::Connect("127.0.0.1", port_, 2000); }

  Bytes Frame(std::uint16_t code, const Bytes& payload, int level = 0) {
    wire::TFrameWriter writer;
    writer.Begin(code);
    if (!payload.empty()) writer.AddParam(payload.data(), payload.size());
    wire::TPackOptions options;
    options.Digest = log_.engine.SignatureDigest();
    options.Compression = level;
    auto frame = writer.Finish(options);
    return Bytes(frame.begin(), frame.end());
  }

  // What the server does after the bytes: a reply, closing, or nothing
  // within the wait.
  static Answer Read(platform::TSocket& socket, int waitMs = 3000) {
    Answer answer;
    Bytes frame;
    wire::TReceiveOptions options;
    options.OwnDigest = MD5String("PWWGKR_YLV");
    options.TimeoutMs = waitMs;
    switch (wire::ReceiveFrame(socket, frame, options)) {
      case wire::TReceiveResult::TimedOut:
        answer.What = Outcome::kSilent;
        return answer;
      case wire::TReceiveResult::Failed:
        answer.What = Outcome::kClosed;
        return answer;
      case wire::TReceiveResult::Received:
        break;
    }
    const wire::TDecodedFrame decoded = wire::DecodeFrame(frame, nullptr);
    answer.What = Outcome::kReply;
    answer.Code = decoded.Header.Code;
    answer.Total = frame.size();
    answer.Payload.assign(decoded.Payload().begin(), decoded.Payload().end());
    return answer;
  }

  static void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  testing::TempDir dir_;
  RecordingEngine log_;
  std::unique_ptr<TDataServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerConnectionThreads, UnknownRequestIsRejectedAndPingIsNotAnswered) {
  Start();
  platform::TSocket client = Connect();
  client.SendAll(Frame(REQUEST_PING, {}).data(), 32);
  const Bytes unknown = Frame(4321, {});
  client.SendAll(unknown.data(), unknown.size());
  const Answer first = Read(client);
  ASSERT_EQ(first.What, Outcome::kReply);
  EXPECT_EQ(first.Code, KORVEL_REMOTEINVREQUEST) << "the ping got no reply of its own";
  // Eight empty blocks for a client whose version is not known yet.
  EXPECT_EQ(first.Total, 64u);
  EXPECT_EQ(first.Payload, Bytes(32, 0));
  EXPECT_EQ(Read(client, 200).What, Outcome::kSilent);
  // The connection stays usable.
  client.SendAll(unknown.data(), unknown.size());
  EXPECT_EQ(Read(client).Code, KORVEL_REMOTEINVREQUEST);
}

TEST_F(ServerConnectionThreads, CompressedRequestIsAnsweredAtTheClientsLevel) {
  Start();
  platform::TSocket client = Connect();
  // Byte 21: compressed at level 1 by a client configured for level 2.
  Bytes payload(200, 'a');
  wire::TFrameWriter writer;
  writer.Begin(kEcho);
  writer.AddParam(payload.data(), 8);
  writer.AddParam(payload.data(), payload.size());
  wire::TPackOptions options;
  options.Digest = log_.engine.SignatureDigest();
  options.Compression = 2;
  options.PeerVersion = 41100;
  auto frame = writer.Finish(options);
  ASSERT_EQ(frame[20], 21);
  client.SendAll(frame.data(), frame.size());
  Bytes reply;
  wire::TReceiveOptions receive;
  receive.OwnDigest = MD5String("PWWGKR_YLV");
  receive.TimeoutMs = 3000;
  ASSERT_EQ(wire::ReceiveFrame(client, reply, receive), wire::TReceiveResult::Received);
  EXPECT_EQ(reply[20], 2) << "the client's version is unknown, so the level rule is off";
  const wire::TDecodedFrame decoded = wire::DecodeFrame(reply, nullptr);
  EXPECT_EQ(decoded.Header.Code, 0);
  EXPECT_EQ(decoded.PayloadLength, 12u);
}

// Each row ends in a closed connection or an 11308 reply; the server goes on
// serving other clients.
TEST_F(ServerConnectionThreads, MalformedFramesCloseOrAreRefused) {
  Start();
  const Bytes good = Frame(4321, {});
  const Bytes echo8 = Frame(kEcho, Bytes(8, 'x'));
  struct Row {
    const char* What;
    std::function<Bytes()> Make;
    Outcome Expected;
    std::uint16_t Code;
  };
  const Row rows[] = {
      {"bad digest", [&] { Bytes b = good; b[0] ^= 1; return b; }, Outcome::kClosed, 0},
      {"total 0", [&] { Bytes b = good; Put32(b, 16, 0); return b; }, Outcome::kClosed, 0},
      {"total 20", [&] { Bytes b = good; Put32(b, 16, 20); return b; }, Outcome::kClosed, 0},
      {"total 26", [&] { Bytes b = good; Put32(b, 16, 26); return b; }, Outcome::kClosed, 0},
      {"negative total", [&] { Bytes b = good; Put32(b, 16, 0xFFFFFFF8u); return b; },
       Outcome::kClosed, 0},
      {"total over the cap before login",
       [&] { Bytes b = good; Put32(b, 16, 64 * 1024 + 8); return b; }, Outcome::kClosed, 0},
      {"payload over total - 27", [&] { Bytes b = good; Put32(b, 23, 6); return b; },
       Outcome::kClosed, 0},
      {"negative payload length", [&] { Bytes b = good; Put32(b, 23, 0xFFFFFFFFu); return b; },
       Outcome::kClosed, 0},
      {"compression byte 100", [&] { Bytes b = good; b[20] = 100; return b; }, Outcome::kClosed, 0},
      {"compression byte 255", [&] { Bytes b = good; b[20] = 255; return b; }, Outcome::kClosed, 0},
      {"corrupt zlib",
       [&] { Bytes b = echo8; b[20] = 1; for (std::size_t i = 27; i < 39; ++i) b[i] = 0xA5; return b; },
       Outcome::kClosed, 0},
      {"inflate bomb",
       [&] {
         const Bytes zeros(8 << 20, 0);
         const Bytes packed = DeflateBuffer(zeros.data(), zeros.size(), 9);
         Bytes b(wire::FrameTotal(packed.size()), 0);
         std::memcpy(b.data(), good.data(), 27);
         Put32(b, 16, static_cast<std::uint32_t>(b.size()));
         b[20] = 9;
         Put32(b, 23, static_cast<std::uint32_t>(packed.size()));
         std::memcpy(b.data() + 27, packed.data(), packed.size());
         return b;
       },
       Outcome::kClosed, 0},
      {"block n < 0", [&] { Bytes b = echo8; Put32(b, 27, 0xFFFFFFFFu); return b; },
       Outcome::kReply, KORVEL_REMOTEINVREQUEST},
      {"block over the destination",
       [&] { return Frame(kEcho, Bytes(9, 'y')); }, Outcome::kReply, KORVEL_REMOTEINVREQUEST},
      {"block past the frame", [&] { Bytes b = echo8; Put32(b, 27, 4); Put32(b, 23, 6); return b; },
       Outcome::kReply, KORVEL_UNCOMPRESS},
      {"no block at all", [&] { return Frame(kEcho, {}); }, Outcome::kReply, KORVEL_UNCOMPRESS},
      {"a good echo", [&] { return echo8; }, Outcome::kReply, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    platform::TSocket client = Connect();
    const Bytes bytes = row.Make();
    client.SendAll(bytes.data(), std::min<std::size_t>(bytes.size(), 64 * 1024));
    const Answer answer = Read(client);
    EXPECT_EQ(answer.What, row.Expected);
    if (row.Expected == Outcome::kReply) {
      EXPECT_EQ(answer.Code, row.Code);
    }
  }
  // A short read: the client ends the stream inside a frame.
  platform::TSocket client = Connect();
  client.SendAll(good.data(), 24);
  ::shutdown(client.Handle(), SHUT_WR);
  EXPECT_EQ(Read(client).What, Outcome::kClosed);
  EXPECT_EQ(server_->GetConnectedCount(), 0);
}

TEST_F(ServerConnectionThreads, IdleConnectionIsClosed) {
  TConfigSettings s = server_->Configuration().GetConfig();
  s.IdleTimeout = 1;
  server_->Configuration().SetConfig(s);
  Start();
  platform::TSocket client = Connect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(client, 10000).What, Outcome::kClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ServerConnectionThreads, SlowFrameAndLateLoginAreCut) {
  TConnectionLimits limits;
  limits.FrameDeadlineMs = 300;
  limits.LoginDeadlineMs = 60000;
  server_->SetConnectionLimits(limits);
  Start();
  platform::TSocket slow = Connect();
  const Bytes good = Frame(4321, {});
  slow.SendAll(good.data(), 20);  // and nothing more
  EXPECT_EQ(Read(slow, 10000).What, Outcome::kClosed);

  limits.LoginDeadlineMs = 300;
  server_->SetConnectionLimits(limits);
  platform::TSocket chatty = Connect();
  Outcome last = Outcome::kReply;
  // Requests keep coming, but none logs in: the connection is cut.
  for (int i = 0; i < 100 && last == Outcome::kReply; ++i) {
    chatty.SendAll(good.data(), good.size());
    last = Read(chatty, 10000).What;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(last, Outcome::kClosed);
}

TEST_F(ServerConnectionThreads, ConnectionsBeyondTheCapAreClosed) {
  TConnectionLimits limits;
  limits.MaxThreads = 2;
  server_->SetConnectionLimits(limits);
  Start();
  platform::TSocket a = Connect();
  platform::TSocket b = Connect();
  const Bytes good = Frame(4321, {});
  a.SendAll(good.data(), good.size());
  b.SendAll(good.data(), good.size());
  ASSERT_EQ(Read(a).What, Outcome::kReply);
  ASSERT_EQ(Read(b).What, Outcome::kReply);
  platform::TSocket c = Connect();
  EXPECT_EQ(Read(c).What, Outcome::kClosed);
  a.Close();
  // Once a slot is free again a new connection is served (bounded retries).
  Outcome outcome = Outcome::kClosed;
  for (int i = 0; i < 50 && outcome != Outcome::kReply; ++i) {
    platform::TSocket d = Connect();
    d.SendAll(good.data(), good.size());
    outcome = Read(d).What;
    if (outcome != Outcome::kReply) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(outcome, Outcome::kReply);
}

TEST_F(ServerConnectionThreads, StopWithFiftyLiveConnectionsJoinsThemAll) {
  Start();
  const Bytes good = Frame(4321, {});
  std::vector<platform::TSocket> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(Connect());
    clients.back().SendAll(good.data(), good.size());
  }
  for (auto& c : clients) ASSERT_EQ(Read(c).What, Outcome::kReply);
  server_->StopServer();
  for (auto& c : clients) EXPECT_EQ(Read(c).What, Outcome::kClosed);
  EXPECT_EQ(server_->GetUptime(), -1);
  // And once more, with the server destroyed while connections are open.
  server_->StartServer();
  port_ = static_cast<std::uint16_t>(server_->MainPort());
  clients.clear();
  for (int i = 0; i < 50; ++i) {
    clients.push_back(Connect());
    clients.back().SendAll(good.data(), good.size());
  }
  for (auto& c : clients) ASSERT_EQ(Read(c).What, Outcome::kReply);
  server_.reset();
  for (auto& c : clients) EXPECT_EQ(Read(c).What, Outcome::kClosed);
}

}  // namespace
}  // namespace korvel
