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
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "testing/temp_dir.h"
#include "wire/frame.h"
#include "wire/frame_io.h"
#include "wire/messages.h"
#include "wire/param_reader.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RecordingEngine;

// The test thread's own requests.
constexpr std::uint16_t kEcho = 5000;   // one block of at most 8 bytes, sent back
constexpr std::uint16_t kFail = 5001;   // raises the engine error it is given (0: another)
constexpr std::uint16_t kSized = 5002;  // answers with one block of the given size

// A data thread with one request of its own: it reads a block into an
// 8-byte buffer and sends it back, so the block bounds are seen through the
// real reply path.
class EchoThread : public TServerThread {
 public:
  using TServerThread::TServerThread;

 protected:
  // Serves the test codes itself and hands the rest to the base class, which answers an unknown
  // code such as 4321 with KORVEL_REMOTEINVREQUEST. Each success reply is built in one order:
  // result code, BeginReply, one block, PackReply.
  void DispatchRequest(std::uint16_t code) override {
    if (code == REQUEST_CONNECTPARAMS) {
      // A stand-in connect: the client's version and encryption flag.
      std::int64_t version = 0;
      std::uint8_t encrypted = 0;
      (void)ReadRequestBlock(&version, sizeof version);
      (void)ReadRequestBlock(&encrypted, 1);
      // Records the version and the encryption flag before the reply is built, and later replies
      // depend on both. This one reply must still leave plain, even when the flag is set, because
      // the client has not switched to its cipher yet.
      SetClient(version, encrypted != 0, "client", 1);
      SetResultCode(0);
      BeginReply();
      const std::int32_t answer = 42;
      WriteReplyBlock(&answer, 4);
      PackReply();
      return;
    }
    if (code == kFail) {
      std::int32_t errorCode = 0;
      (void)ReadRequestBlock(&errorCode, 4);
      // The error is thrown and caught on the spot because ReplyWithException takes an exception
      // pointer, and std::current_exception() is non-null only while an exception is being
      // handled.
      try {
        if (errorCode == 0) throw std::runtime_error("plain failure");
        throw EKORVELEngineError(
            static_cast<ErrorCode>(errorCode),
            TErrorContext{.ServerAddress = "srv", .UserName = "u", .DatabaseName = "db",
                          .TableName = "/data/dir/Claims.dat", .FieldName = "f",
                          .IndexName = "i", .DetailText = "detail", .ProcedureName = "p",
                          .EventName = "e", .ErrorLine = 3, .ErrorColumn = 4});
      } catch (...) {
        // Only 8900 carries a statement text, so the logging test can look for the " SQL [SELECT
        // 1]" ending there and for its absence with code 0.
        ReplyWithException(std::current_exception(), errorCode == 8900 ? "SELECT 1" : "");
      }
      return;
    }
    if (code == kSized) {
      std::int32_t n = 0;
      (void)ReadRequestBlock(&n, 4);
      SetResultCode(0);
      BeginReply();
      // The reply payload is n + 4 bytes, the block plus its length field. A test picks n to hit
      // an exact payload size, for example 1020 for a payload of 1024.
      const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n), 'z');
      WriteReplyBlock(bytes.data(), bytes.size());
      PackReply();
      return;
    }
    if (code != kEcho) {
      TServerThread::DispatchRequest(code);
      return;
    }
    // Malformed blocks surface as exceptions from ReadRequestBlock. Catching them here turns them
    // into an error reply, so the client hears a code and the connection need not end.
    try {
      std::uint8_t block[8];
      // The sent length may be shorter than the buffer, so the reply uses the returned n and not
      // sizeof block. A block of 9 bytes is refused, not cut down to 8.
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

// What the client saw within its wait: a whole frame, a failed receive, or a timeout with the
// connection still open. Keeping the last two apart lets a test tell a server that hung up from
// one that is merely quiet.
enum class Outcome { kReply, kClosed, kSilent };

// Code, Total and Payload are filled in only when What is kReply; otherwise they keep their zero
// and empty defaults. Total is the frame's size on the wire, padding included, while Payload holds
// just the decoded bytes.
struct Answer {
  Outcome What = Outcome::kSilent;
  std::uint16_t Code = 0;
  std::size_t Total = 0;
  Bytes Payload;
};

// Builds a server whose listeners start an EchoThread for each connection. SetUp only constructs
// it, so a test can still change the configuration or the connection limits before it calls Start.
class ServerConnectionThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    TServerSettings settings;
    settings.ConfigFileName = dir_.file("server.scf");
    settings.MainAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test runs do not collide. The real number is
    // known only after StartServer, and Start reads it back into port_.
    settings.MainPort = 0;
    // The listener kind is ignored: whichever listener the server asks for, its connections are
    // run by EchoThread.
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

  // Packs at most one block. An empty payload adds no block at all, which gives the smallest
  // frame: 27 header bytes padded to 32. A payload of 8 bytes becomes 12 with its length field,
  // and 27 + 12 = 39 is padded to 40.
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
    // Read is static and cannot reach log_, so it computes the digest from the text, where Frame
    // asks the engine. The two must agree, or requests and replies would not be accepted by the
    // other side.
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
    // No cipher is passed, so this helper suits plain connections only. Tests with an enciphered
    // connection use ReadRaw and decode the frame themselves.
    const wire::TDecodedFrame decoded = wire::DecodeFrame(frame, nullptr);
    answer.What = Outcome::kReply;
    answer.Code = decoded.Header.Code;
    answer.Total = frame.size();
    answer.Payload.assign(decoded.Payload().begin(), decoded.Payload().end());
    return answer;
  }

  // Overwrites a little-endian 32-bit field in place; at + 4 must not exceed the size of b. The
  // tests use it at offset 16 for the frame total, 23 for the payload length and 27 for the length
  // of the first block.
  static void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  // Members are destroyed in reverse order, so server_ goes first, while the engine and the
  // directory it was built on still exist. Keep server_ declared after both.
  testing::TempDir dir_;
  RecordingEngine log_;
  std::unique_ptr<TDataServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerConnectionThreads, UnknownRequestIsRejectedAndPingIsNotAnswered) {
  Start();
  platform::TSocket client = Connect();
  // An empty frame is exactly 32 bytes, hence the fixed length. The temporary lives until the end
  // of the full expression, so its data stays valid during the send.
  client.SendAll(Frame(REQUEST_PING, {}).data(), 32);
  const Bytes unknown = Frame(4321, {});
  client.SendAll(unknown.data(), unknown.size());
  const Answer first = Read(client);
  ASSERT_EQ(first.What, Outcome::kReply);
  EXPECT_EQ(first.Code, KORVEL_REMOTEINVREQUEST) << "the ping got no reply of its own";
  // Eight empty blocks for a client whose version is not known yet.
  EXPECT_EQ(first.Total, 64u);
  // Each empty block is just a 4-byte zero length, so eight make 32 zero bytes, and 27 + 32 = 59
  // is padded to the 64 checked above.
  EXPECT_EQ(first.Payload, Bytes(32, 0));
  // A late answer to the ping would show up here. The check always costs the full 200 ms when it
  // passes, since silence can only be seen by waiting.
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
  // The second block is never read by the echo. It only brings the payload to 12 + 204 = 216
  // bytes, large enough to be compressed at level 1.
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
  // One 8-byte block and its length field. A payload this small would go plain to a client known
  // to be 4.11, so the level 2 seen above shows that no version rule was applied.
  EXPECT_EQ(decoded.PayloadLength, 12u);
}

// Each row ends in a closed connection or an 11308 reply; the server goes on
// serving other clients.
TEST_F(ServerConnectionThreads, MalformedFramesCloseOrAreRefused) {
  Start();
  // The untouched frame would get a reply, so each row built on it fails only through the field it
  // changes. Its offsets are digest 0 to 15, total 16, compression byte 20, code 21, payload
  // length 23, payload from 27.
  const Bytes good = Frame(4321, {});
  const Bytes echo8 = Frame(kEcho, Bytes(8, 'x'));
  struct Row {
    const char* What;
    std::function<Bytes()> Make;
    Outcome Expected;
    std::uint16_t Code;
  };
  // Every Make returns a fresh copy, so damage done by one row does not leak into the next. In the
  // row over the cap, the header announces 65544 bytes but only 32 are sent, so the close cannot
  // depend on the rest arriving. In "block past the frame", the block needs 4 + 4 bytes while the
  // payload is declared as 6.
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
         // Eight MiB of zeros deflate to a few KiB, so the frame stays well under 64 KiB and its
         // header is consistent. Only the inflated size is out of bounds, which makes this row
         // test the limit on output and not the one on frame length.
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
    // A new connection per row is needed because most rows end with the server closing it. It also
    // shows that the server still accepts clients after the previous row.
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
  // Stops inside the payload length field, which starts at 23. Shutting down only the sending side
  // leaves the client able to read how the server reacts.
  client.SendAll(good.data(), 24);
  ::shutdown(client.Handle(), SHUT_WR);
  EXPECT_EQ(Read(client).What, Outcome::kClosed);
  EXPECT_EQ(server_->GetConnectedCount(), 0);
}

TEST_F(ServerConnectionThreads, IdleConnectionIsClosed) {
  // The timeout is set before Start. The client then sends nothing, and Read's 10 second wait is
  // the upper bound: a server that ignored the setting would give kSilent.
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
  // The login deadline is kept far away so that only the frame deadline can cut the first
  // connection. The second half lowers it to 300 ms and sends whole frames, so there the login
  // deadline is the one at work.
  limits.LoginDeadlineMs = 60000;
  server_->SetConnectionLimits(limits);
  Start();
  platform::TSocket slow = Connect();
  const Bytes good = Frame(4321, {});
  // Twenty bytes cover the digest and the total, so the server knows a frame has begun and is left
  // waiting for the rest.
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

// A connection beyond the cap waits a while for a place, then hears the
// limit's error before it is closed: never a close without a word. While
// no thread finishes, the next one is refused without the wait.
TEST_F(ServerConnectionThreads, ConnectionsBeyondTheCapHearTheLimitAndAreClosed) {
  TConnectionLimits limits;
  limits.MaxThreads = 2;
  limits.SlotWaitMs = 2000;
  server_->SetConnectionLimits(limits);
  Start();
  platform::TSocket a = Connect();
  platform::TSocket b = Connect();
  const Bytes good = Frame(4321, {});
  a.SendAll(good.data(), good.size());
  b.SendAll(good.data(), good.size());
  // Waiting for both replies proves that two threads are running and both places are taken before
  // the third client connects.
  ASSERT_EQ(Read(a).What, Outcome::kReply);
  ASSERT_EQ(Read(b).What, Outcome::kReply);
  platform::TSocket c = Connect();
  c.SendAll(good.data(), good.size());
  // Read waits 3000 ms by default, longer than SlotWaitMs, so the refusal arrives before the
  // client gives up. Raising SlotWaitMs past that would make this read time out.
  const Answer refused = Read(c);
  EXPECT_EQ(refused.What, Outcome::kReply);
  EXPECT_EQ(refused.Code, KORVEL_REMOTEMAXCONNECT);
  EXPECT_TRUE(refused.Payload.empty());
  EXPECT_EQ(Read(c).What, Outcome::kClosed);
  const auto start = std::chrono::steady_clock::now();
  platform::TSocket e = Connect();
  // This client sends nothing: the refusal does not depend on a request. It must come within 1000
  // ms, half the slot wait, which a second full wait of 2000 ms would miss.
  const Answer next = Read(e);
  EXPECT_EQ(next.Code, KORVEL_REMOTEMAXCONNECT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limits.SlotWaitMs / 2))
      << "a second wait while the port stays full";
  EXPECT_EQ(log_.Count("Connection rejected, max threads reached"), 2);
  // The two served ones are untouched.
  a.SendAll(good.data(), good.size());
  EXPECT_EQ(Read(a).What, Outcome::kReply);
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
  // Every reply is read before the stop, so all fifty connections are known to be served and not
  // merely queued at the listener.
  for (auto& c : clients) ASSERT_EQ(Read(c).What, Outcome::kReply);
  server_->StopServer();
  for (auto& c : clients) EXPECT_EQ(Read(c).What, Outcome::kClosed);
  EXPECT_EQ(server_->GetUptime(), -1);
  // And once more, with the server destroyed while connections are open.
  server_->StartServer();
  // The configured port is 0, so a restart may bind another one and the old number must not be
  // reused.
  port_ = static_cast<std::uint16_t>(server_->MainPort());
  clients.clear();
  for (int i = 0; i < 50; ++i) {
    clients.push_back(Connect());
    clients.back().SendAll(good.data(), good.size());
  }
  for (auto& c : clients) ASSERT_EQ(Read(c).What, Outcome::kReply);
  // No StopServer call comes first: the destructor has to end the live connections itself, and the
  // clients must see them closed.
  server_.reset();
  for (auto& c : clients) EXPECT_EQ(Read(c).What, Outcome::kClosed);
}

// Builds the connect request in the order EchoThread reads it, version and then flag. Inside a
// fixture test the member Connect hides this function, so callers write ::korvel::Connect.
Bytes Connect(std::int64_t version, bool encrypted, int level = 0) {
  wire::TFrameWriter writer;
  writer.Begin(REQUEST_CONNECTPARAMS);
  writer.AddInt64(version);
  writer.AddBool(encrypted);
  wire::TPackOptions options;
  options.Digest = MD5String("PWWGKR_YLV");
  options.Compression = level;
  auto frame = writer.Finish(options);
  return Bytes(frame.begin(), frame.end());
}

// Packs a request with one 32-bit value, as kFail and kSized expect. The cipher is borrowed for
// the call; null leaves the frame plain, which is right until an encrypted connect has been
// answered.
Bytes WithInt(std::uint16_t code, std::int32_t value, wire::TFrameCipher* cipher = nullptr,
              int level = 0, std::int64_t version = 42600) {
  wire::TFrameWriter writer;
  writer.Begin(code);
  writer.AddInt32(value);
  wire::TPackOptions options;
  options.Digest = MD5String("PWWGKR_YLV");
  options.Compression = level;
  options.PeerVersion = version;
  options.Cipher = cipher;
  auto frame = writer.Finish(options);
  return Bytes(frame.begin(), frame.end());
}

// Returns the frame as it came off the wire, still compressed or enciphered, so tests can look at
// single bytes. The check is EXPECT and not ASSERT because gtest's fatal assertions need a
// function that returns void.
Bytes ReadRaw(platform::TSocket& socket) {
  Bytes frame;
  wire::TReceiveOptions options;
  options.OwnDigest = MD5String("PWWGKR_YLV");
  options.TimeoutMs = 5000;
  EXPECT_EQ(wire::ReceiveFrame(socket, frame, options), wire::TReceiveResult::Received);
  return frame;
}

// A ping before the connect does not end the plain handshake: the connect
// reply is plain, and only what follows it is enciphered.
TEST_F(ServerConnectionThreads, OnlyTheConnectReplyEndsThePlainHandshake) {
  Start();
  platform::TSocket client = Connect();
  const Bytes ping = Frame(REQUEST_PING, {});
  client.SendAll(ping.data(), ping.size());
  const Bytes connect = ::korvel::Connect(42600, true);
  client.SendAll(connect.data(), connect.size());
  const Bytes reply = ReadRaw(client);
  const wire::TDecodedFrame plain = wire::DecodeFrame(reply, nullptr);
  EXPECT_EQ(plain.Header.Code, 0);
  ASSERT_EQ(plain.PayloadLength, 8u);
  // Bytes 0 to 3 are the block's length, so byte 4 is the low byte of the answer 42.
  EXPECT_EQ(plain.Payload()[4], 42);

  wire::TBlowfishFrameCipher cipher(MD5String("quillonmarv"));
  const Bytes request = WithInt(kSized, 100, &cipher);
  client.SendAll(request.data(), request.size());
  const Bytes sealed = ReadRaw(client);
  // A payload of 104 bytes gives 27 + 104 = 131, padded to 136. Leaving out the first 20 and the
  // last 4 bytes leaves 112, which is 14 whole Blowfish blocks of 8 bytes.
  ASSERT_EQ(sealed.size() % 8, 0u);
  // From byte 20 on the frame is enciphered; its last 4 bytes stay plain.
  const wire::TDecodedFrame opened = wire::DecodeFrame(sealed, &cipher);
  EXPECT_EQ(opened.Header.Code, 0);
  EXPECT_EQ(opened.PayloadLength, 104u);
  // DecipherFrame works in place, so a copy is used and compared with the wire bytes. The first 8
  // enciphered bytes must change and the 4-byte tail must not.
  Bytes deciphered = sealed;
  wire::DecipherFrame(cipher, deciphered.data(), deciphered.size());
  EXPECT_NE(Bytes(deciphered.begin() + 20, deciphered.begin() + 28),
            Bytes(sealed.begin() + 20, sealed.begin() + 28));
  EXPECT_EQ(Bytes(deciphered.end() - 4, deciphered.end()), Bytes(sealed.end() - 4, sealed.end()));
}

TEST_F(ServerConnectionThreads, RefusalsAndErrorRepliesFollowTheClientsVersion) {
  Start();
  struct Row {
    std::int64_t Version;
    std::size_t RefusalTotal;
    std::size_t ErrorPayload;
  };
  // Eight length fields take 32 bytes and the texts 19, so 51 in all. From 40900 on, two numbers
  // follow as 4-byte blocks with their length fields, 16 bytes more. The same 16 take the empty
  // refusal from 27 + 32 = 59, padded to 64, to 75, padded to 80.
  for (const Row row : {Row{40800, 64, 8 * 4 + 1 + 2 + 6 + 1 + 1 + 6 + 1 + 1},
                        Row{40900, 80, 8 * 4 + 1 + 2 + 6 + 1 + 1 + 6 + 1 + 1 + 16}}) {
    SCOPED_TRACE(row.Version);
    platform::TSocket client = Connect();
    const Bytes connect = ::korvel::Connect(row.Version, false);
    client.SendAll(connect.data(), connect.size());
    (void)ReadRaw(client);
    const Bytes unknown = Frame(4321, {});
    client.SendAll(unknown.data(), unknown.size());
    EXPECT_EQ(ReadRaw(client).size(), row.RefusalTotal);

    const Bytes fail = WithInt(kFail, 8900);
    client.SendAll(fail.data(), fail.size());
    const wire::TDecodedFrame error = wire::DecodeFrame(ReadRaw(client), nullptr);
    EXPECT_EQ(error.Header.Code, 8900);
    EXPECT_EQ(error.PayloadLength, row.ErrorPayload);
    wire::TParamReader reader(error.Payload());
    const wire::TErrorReply texts = wire::TErrorReply::Read(reader, row.Version);
    // The table was thrown as "/data/dir/Claims.dat": the client gets only the bare name, without
    // the server's directory or the file extension.
    EXPECT_EQ(texts.Texts, (std::array<std::string, 8>{"u", "db", "Claims", "f", "i", "detail", "p", "e"}));
    if (row.Version >= 40900) {
      EXPECT_EQ(texts.Numbers[0], 3);
      EXPECT_EQ(texts.Numbers[1], 4);
    }
  }
}

TEST_F(ServerConnectionThreads, RequestErrorsAreLoggedExceptTheQuietOnes) {
  Start();
  platform::TSocket client = Connect();
  const Bytes connect = ::korvel::Connect(42600, false);
  client.SendAll(connect.data(), connect.size());
  (void)ReadRaw(client);
  struct Row {
    std::int32_t Code;
    std::uint16_t Result;
    bool Logged;
  };
  // Engine errors keep their own code in the reply, whether logged or not. Code 0 makes EchoThread
  // throw a std::runtime_error, which is reported as KORVEL_REMOTEUNKNOWN.
  const Row rows[] = {{8708, 8708, false}, {8709, 8709, false}, {8710, 8710, false},
                      {9729, 9729, false}, {8900, 8900, true},  {0, KORVEL_REMOTEUNKNOWN, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Code);
    // Clearing per row makes records[0] belong to this request, and lets a quiet code be checked
    // as an empty log.
    log_.Clear();
    const Bytes fail = WithInt(kFail, row.Code);
    client.SendAll(fail.data(), fail.size());
    const wire::TDecodedFrame error = wire::DecodeFrame(ReadRaw(client), nullptr);
    EXPECT_EQ(error.Header.Code, row.Result);
    if (row.Code == 0) {
      // A failure that is no engine error sends its text as the detail.
      wire::TParamReader reader(error.Payload());
      EXPECT_EQ(wire::TErrorReply::Read(reader, 42600).Texts[5], "plain failure");
    }
    const auto records = log_.Records();
    EXPECT_EQ(records.empty(), !row.Logged);
    if (!records.empty()) {
      EXPECT_EQ(records[0].Kind, lkError);
      EXPECT_EQ(records[0].Category, lcInternalError);
      EXPECT_EQ(records[0].Message.rfind("Engine error [", 0), 0u) << records[0].Message;
      EXPECT_EQ(records[0].ClientVersion, 42600);
      EXPECT_EQ(records[0].RequestCode, kFail);
      EXPECT_EQ(records[0].RemoteAddress, "127.0.0.1");
      if (row.Code == 8900) {
        const std::string sql = " SQL [SELECT 1]";
        EXPECT_EQ(records[0].Message.substr(records[0].Message.size() - sql.size()), sql);
      }
      if (row.Code == 0) {
        EXPECT_EQ(records[0].Message, "Engine error [plain failure]");
      }
    }
  }
}

// Byte 21 names level 1 for the request and level 2 for the replies; a 4.11
// client's small replies go plain or at level 1.
TEST_F(ServerConnectionThreads, ReplyLevelsFollowTheRequestsByte) {
  Start();
  platform::TSocket client = Connect();
  const Bytes connect = ::korvel::Connect(41100, false);
  client.SendAll(connect.data(), connect.size());
  (void)ReadRaw(client);
  struct Row {
    std::int32_t Size;  // the reply's one block: payload = size + 4
    std::uint8_t Byte;
  };
  // The sizes sit on both sides of each limit. Payloads of 16 bytes go plain (20), 17 to 1024 go
  // at level 1 (21), and 1025 and above use the full level 2 (2).
  for (const Row row : {Row{12, 20}, Row{13, 21}, Row{1020, 21}, Row{1021, 2}, Row{5000, 2}}) {
    SCOPED_TRACE(row.Size);
    // A request whose payload is large enough to be compressed at level 1.
    wire::TFrameWriter writer;
    writer.Begin(kSized);
    writer.AddInt32(row.Size);
    // With the filler the request payload is 8 + 204 = 212 bytes, inside the level 1 range, so
    // byte 20 of the frame is 21 for every row. The server reads only the size and ignores the
    // filler.
    const Bytes filler(200, 'f');
    writer.AddParam(filler.data(), filler.size());
    wire::TPackOptions options;
    options.Digest = MD5String("PWWGKR_YLV");
    options.Compression = 2;
    options.PeerVersion = 41100;
    auto frame = writer.Finish(options);
    ASSERT_EQ(frame[20], 21);
    client.SendAll(frame.data(), frame.size());
    const Bytes reply = ReadRaw(client);
    EXPECT_EQ(reply[20], row.Byte);
    const wire::TDecodedFrame decoded = wire::DecodeFrame(reply, nullptr);
    EXPECT_EQ(decoded.PayloadLength, static_cast<std::size_t>(row.Size) + 4);
  }
}

}  // namespace
}  // namespace korvel
