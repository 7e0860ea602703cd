/*
 * Runs SendFrame and ReceiveFrame against each other over real loopback connections. Each test
 * opens its own TLink, builds frames with MakeFrame and receives on the Server end with the
 * options from Receiving. Broken or partial frames bypass SendFrame and go out through the
 * socket's SendAll. Where the sender has to act while ReceiveFrame is waiting, it runs on a second
 * thread that is joined before the results are compared.
 */
#include "wire/frame_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wire/byte_order.h"
#include "wire/frame.h"
#include "wire/param_reader.h"

namespace korvel::wire {
namespace {

// The order of the members matters, since they are initialised as declared: the listener must
// exist before Client asks for its port, and Client must connect before Accept can return it. Port
// 0 lets the system pick a free port.
struct TLink {
  platform::TListener Listener = platform::TListener::Listen("127.0.0.1", 0);
  platform::TSocket Client = platform::TSocket::Connect("127.0.0.1", Listener.Port(), 5000);
  platform::TSocket Server = Listener.Accept(5000);
};

std::vector<std::uint8_t> MakeFrame(std::size_t valueSize, const char* signature = "PWWGKR_YLV") {
  TFrameWriter writer;
  writer.Begin(250);
  writer.AddParam(std::vector<std::uint8_t>(valueSize, 0x5A));
  TPackOptions options;
  // The signature decides whether ReceiveFrame takes the frame. The default differs from the "OWN"
  // of Receiving, yet is expected to be accepted, while "FOREIGN" is refused.
  options.Digest = MD5String(signature);
  const std::span<const std::uint8_t> frame = writer.Finish(options);
  return {frame.begin(), frame.end()};
}

TReceiveOptions Receiving(int timeoutMs = 2000) {
  TReceiveOptions options;
  options.OwnDigest = MD5String("OWN");
  options.TimeoutMs = timeoutMs;
  return options;
}

TEST(FrameIo, AFrameArrivesWhole) {
  TLink link;
  const std::vector<std::uint8_t> sent = MakeFrame(100);
  ASSERT_TRUE(SendFrame(link.Client, sent));
  std::vector<std::uint8_t> got;
  std::vector<std::size_t> progress;
  TReceiveOptions options = Receiving();
  options.Progress = [&](std::size_t bytes, std::size_t) { progress.push_back(bytes); };
  EXPECT_EQ(ReceiveFrame(link.Server, got, options), TReceiveResult::Received);
  EXPECT_EQ(got, sent);
  ASSERT_FALSE(progress.empty());
  // The leading 0 is the call made once the first bytes are in, before the total is known.
  EXPECT_EQ(progress.front(), 0u);
  EXPECT_EQ(progress.back(), sent.size());
}

TEST(FrameIo, FramesThatAreNotOneFail) {
  struct Case {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    bool CloseAfter;
    TReceiveResult Expected;
  };
  std::vector<Case> cases;
  // Only silence before the first byte counts as TimedOut; the later cases that stall or end
  // inside a frame are Failed.
  cases.push_back({"nothing", {}, false, TReceiveResult::TimedOut});
  cases.push_back({"own digest", MakeFrame(10, "OWN"), false, TReceiveResult::Received});
  cases.push_back({"foreign digest", MakeFrame(10, "FOREIGN"), false, TReceiveResult::Failed});
  {
    std::vector<std::uint8_t> f = MakeFrame(10);
    f.resize(10);
    cases.push_back({"short digest", f, true, TReceiveResult::Failed});
  }
  {
    std::vector<std::uint8_t> f = MakeFrame(10);
    // 18 bytes hold the 16-byte digest and half of the 4-byte total, so the closed connection ends
    // the stream inside the prefix.
    f.resize(18);
    cases.push_back({"short total", f, true, TReceiveResult::Failed});
  }
  {
    std::vector<std::uint8_t> f = MakeFrame(100);
    f.resize(f.size() - 3);
    cases.push_back({"short body", f, true, TReceiveResult::Failed});
  }
  {
    std::vector<std::uint8_t> f = MakeFrame(10);
    f.resize(20);
    // Only the total is patched; the digest stays valid, so the receiver gets as far as the range
    // check.
    Store32(f.data() + kTotalOffset, 26);
    cases.push_back({"total below a header", f, false, TReceiveResult::Failed});
  }
  {
    std::vector<std::uint8_t> f = MakeFrame(10);
    f.resize(20);
    Store32(f.data() + kTotalOffset, static_cast<std::uint32_t>(kMaxFrameTotal + 8));
    cases.push_back({"total above the cap", f, false, TReceiveResult::Failed});
  }
  {
    std::vector<std::uint8_t> f = MakeFrame(10);
    f.resize(40);
    cases.push_back({"body that stops arriving", f, false, TReceiveResult::Failed});
  }
  for (const Case& c : cases) {
    TLink link;
    if (!c.Bytes.empty()) link.Client.SendAll(c.Bytes.data(), c.Bytes.size());
    if (c.CloseAfter) link.Client.Close();
    std::vector<std::uint8_t> got;
    EXPECT_EQ(ReceiveFrame(link.Server, got, Receiving(50)), c.Expected) << c.Name;
  }
}

TEST(FrameIo, AClientWaitFailsAFrameThatStallsInsideEvenWithAStopRoutine) {
  TLink link;
  const std::vector<std::uint8_t> sent = MakeFrame(100);
  int asked = 0;
  TReceiveOptions options = Receiving(20);
  options.KeepWaitingInFrame = false;
  // Would stop only at the 51st call, so a failure within two calls comes from the time-out. If
  // the 30 bytes arrive together, the first call precedes reading the 10 bytes after the prefix,
  // the second the wait that runs out.
  options.Stop = [&] { return ++asked > 50; };
  link.Client.SendAll(sent.data(), 30);
  std::vector<std::uint8_t> got;
  EXPECT_EQ(ReceiveFrame(link.Server, got, options), TReceiveResult::Failed);
  // The first wait that runs out ends it; the stop routine is not polled on.
  EXPECT_LE(asked, 2);
}

TEST(FrameIo, SendingToAClosedPeerFailsQuietly) {
  TLink link;
  link.Server.Close();
  const std::vector<std::uint8_t> big = MakeFrame(4 << 20);
  bool ok = true;
  // The first sends may still succeed, because the system can buffer data before it learns that
  // the peer is gone; hence several tries with 4 MiB each.
  for (int i = 0; i < 10 && ok; ++i) ok = SendFrame(link.Client, big);
  EXPECT_FALSE(ok);
}

TEST(FrameIoThreads, ALargeFrameCrossesInPieces) {
  TLink link;
  const std::vector<std::uint8_t> sent = MakeFrame(1 << 20);
  std::vector<std::size_t> pieces;
  bool ok = false;
  // A megabyte may not fit the socket buffers, so sending on the receiving thread could block for
  // good. The lambda writes ok and pieces, which are read only after the join.
  std::thread sender([&] {
    ok = SendFrame(link.Client, sent, [&](std::size_t bytes, std::size_t) { pieces.push_back(bytes); });
  });
  std::vector<std::uint8_t> got;
  EXPECT_EQ(ReceiveFrame(link.Server, got, Receiving(5000)), TReceiveResult::Received);
  sender.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, sent);
  for (std::size_t i = 1; i < pieces.size(); ++i) EXPECT_LE(pieces[i] - pieces[i - 1], kBufferGrain);
}

TEST(FrameIoThreads, AServerWaitKeepsWaitingInsideAFrameUntilStopped) {
  TLink link;
  const std::vector<std::uint8_t> sent = MakeFrame(100);
  std::atomic<int> idle{0};
  TReceiveOptions options = Receiving(10);
  options.KeepWaitingInFrame = true;
  // Counts the calls, one before each read inside the frame. The limit of 1000 ends the test after
  // roughly 10 seconds of 10 ms waits if the rest never comes.
  options.Stop = [&] { return ++idle > 1000; };
  link.Client.SendAll(sent.data(), 30);
  // Holds the rest back until the third call of Stop. With the 30 bytes read in one go, the second
  // call's wait has then run out, so the receiver has outlasted a time-out inside the frame.
  std::thread late([&] {
    while (idle < 3) std::this_thread::yield();
    link.Client.SendAll(sent.data() + 30, sent.size() - 30);
  });
  std::vector<std::uint8_t> got;
  EXPECT_EQ(ReceiveFrame(link.Server, got, options), TReceiveResult::Received);
  late.join();
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace korvel::wire
