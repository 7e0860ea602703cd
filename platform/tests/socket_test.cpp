/*
 * Runs TCP sockets and listeners against each other over loopback, and checks how errno values and
 * raw addresses are translated. Listeners ask for port 0, so the kernel picks a free port that the
 * client then reads from Port(). Connecting and accepting can share one thread because the kernel
 * completes the handshake from the backlog; extra threads appear where a send may block or a
 * blocked call must be woken. An accept that times out or is shut down returns a closed socket,
 * whereas a refused connect or a wait on a closed socket raises ESocketError.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::platform {
namespace {

// A connected pair over a loopback listener.
struct TPair {
  TSocket Client;
  TSocket Server;
};

TPair ConnectPair(TListener& listener, const std::string& host = "127.0.0.1") {
  TPair pair;
  pair.Client = TSocket::Connect(host, listener.Port(), 5000);
  pair.Server = listener.Accept(5000);
  return pair;
}

TEST(Socket, ErrnoMapsToTheEngineSocketNumbers) {
  // Several errno values share a number, such as EPIPE with ECONNABORTED and EMFILE with ENFILE,
  // so the mapping cannot be reversed. EROFS stands for values without a number of their own: the
  // errno is kept and marked with kSocketErrnoFlag.
  const struct {
    int Errno;
    SocketError Expected;
  } cases[] = {
      {0, kSocketSuccess},
      {ECONNREFUSED, kSocketConnectionRefused},
      {ECONNRESET, kSocketConnectionReset},
      {EPIPE, kSocketConnectionAborted},
      {ECONNABORTED, kSocketConnectionAborted},
      {ETIMEDOUT, kSocketTimedOut},
      {ENOTCONN, kSocketNotConnected},
      {EHOSTUNREACH, kSocketHostUnreachable},
      {ENETUNREACH, kSocketNetworkUnreachable},
      {EADDRINUSE, kSocketAddressInUse},
      {EADDRNOTAVAIL, kSocketAddressNotAvailable},
      {EMFILE, kSocketTooManyOpen},
      {ENFILE, kSocketTooManyOpen},
      {EAGAIN, kSocketWouldBlock},
      {EINTR, kSocketInterrupted},
      {EBADF, kSocketBadHandle},
      {EINVAL, kSocketInvalidArgument},
      {ENOBUFS, kSocketNoBuffers},
      {EACCES, kSocketAccessDenied},
      {EPERM, kSocketAccessDenied},
      {ENOTSOCK, kSocketNotSocket},
      {EINPROGRESS, kSocketInProgress},
      {EROFS, kSocketErrnoFlag | EROFS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketErrorFromErrno(c.Errno), c.Expected) << "errno " << c.Errno;
  }
  EXPECT_EQ(ESocketError(kSocketTimedOut).Code(), kSocketTimedOut);
  EXPECT_STREQ(ESocketError(kSocketTimedOut).what(), "Socket Error # 10060");
}

TEST(Socket, BytesCrossBothWaysAndThePeerIsNamed) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    TListener listener = TListener::Listen(host, 0);
    ASSERT_NE(listener.Port(), 0);
    TPair pair = ConnectPair(listener, host);
    ASSERT_TRUE(pair.Client.IsOpen());
    ASSERT_TRUE(pair.Server.IsOpen());
    EXPECT_EQ(pair.Server.PeerAddress(), host);
    EXPECT_EQ(pair.Client.PeerPort(), listener.Port());
    // The client's port was chosen by the kernel, so the two ends can agree only if each reads it
    // from its connection.
    EXPECT_EQ(pair.Server.PeerPort(), pair.Client.LocalPort());

    std::vector<std::uint8_t> big(300000);
    // The values wrap at 256, so i = 37 gives 259 - 256 = 3. Neighbouring bytes differ, which
    // exposes a lost or shifted piece unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    // 300000 bytes may not fit in the socket buffers. Sent from the thread that also reads, they
    // could block SendAll for good.
    std::thread sender([&] { pair.Client.SendAll(big.data(), big.size()); });
    std::vector<std::uint8_t> got(big.size());
    EXPECT_EQ(pair.Server.ReceiveExact(got.data(), got.size(), 5000), big.size());
    sender.join();
    EXPECT_EQ(got, big);
  }
}

// A burst of clients larger than a small backlog connects at once while
// nobody accepts yet: no handshake waits for the accept loop.
TEST(Socket, ABurstOfConnectsCompletesBeforeAnyIsAccepted) {
  // No backlog is passed, so the default has to hold all 100 waiting connections.
  TListener listener = TListener::Listen("127.0.0.1", 0);
  std::vector<TSocket> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(TSocket::Connect("127.0.0.1", listener.Port(), 2000));
    ASSERT_TRUE(clients.back().IsOpen()) << i;
  }
  int accepted = 0;
  while (listener.Accept(0).IsOpen()) ++accepted;
  EXPECT_EQ(accepted, 100);
}

TEST(Socket, AnIpv4PeerOfADualStackListenerIsShownDotted) {
  TListener listener = TListener::Listen("::", 0);
  TPair pair = ConnectPair(listener, "127.0.0.1");
  EXPECT_EQ(pair.Server.PeerAddress(), "127.0.0.1");
}

TEST(Socket, AddressTextOfRawAddresses) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  // Ten zero bytes, two of 0xFF and then the four IPv4 bytes form an IPv4-mapped address, here
  // 10.1.2.3.
  const std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  std::memcpy(&mapped.sin6_addr, bytes, 16);
  EXPECT_EQ(AddressText(&mapped, sizeof(mapped)), "10.1.2.3");
  mapped.sin6_addr.s6_addr[10] = 0;  // no longer mapped
  // Bytes 10 and 11 are now 00 FF, the group ff; 10, 1 becomes a01 and 2, 3 becomes 203, printed
  // as plain IPv6.
  EXPECT_EQ(AddressText(&mapped, sizeof(mapped)), "::ff:a01:203");
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0xC0A80001);
  EXPECT_EQ(AddressText(&v4, sizeof(v4)), "192.168.0.1");
  // Four bytes cover just the family and the port; sin_addr starts at offset 4.
  EXPECT_EQ(AddressText(&v4, 4), "");  // too short to hold an address
}

TEST(Socket, ExactReadsStopAtTheEndOfTheStreamOrTheTimeOut) {
  TListener listener = TListener::Listen("127.0.0.1", 0);
  TPair pair = ConnectPair(listener);
  std::uint8_t buffer[8] = {};
  // Nothing sent: the wait ends with nothing read.
  EXPECT_EQ(pair.Server.WaitReadable(20), TSocketWait::TimedOut);
  // A timeout is not raised here: it shows as a count below the size asked for.
  EXPECT_EQ(pair.Server.ReceiveExact(buffer, sizeof(buffer), 20), 0u);
  std::size_t got = 99;
  EXPECT_FALSE(pair.Server.ReceiveWithin(buffer, sizeof(buffer), 20, got));
  EXPECT_FALSE(pair.Server.TryReceive(buffer, sizeof(buffer), got));
  pair.Client.SendAll("xy", 2);
  // Two bytes are enough although the buffer holds eight: ReceiveWithin returns what has arrived,
  // where ReceiveExact would go on waiting for the rest.
  EXPECT_TRUE(pair.Server.ReceiveWithin(buffer, sizeof(buffer), 5000, got));
  EXPECT_EQ(got, 2u);
  // Three bytes and then the end: a short read of three.
  pair.Client.SendAll("abc", 3);
  pair.Client.Close();
  // The end of the stream finishes this read at three of eight bytes, without using up the five
  // seconds.
  EXPECT_EQ(pair.Server.ReceiveExact(buffer, sizeof(buffer), 5000), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  EXPECT_EQ(pair.Server.ReceiveSome(buffer, sizeof(buffer)), 0u);
}

TEST(Socket, ARefusedConnectionRaisesItsNumber) {
  std::uint16_t port = 0;
  {
    TListener listener = TListener::Listen("127.0.0.1", 0);
    // The number is kept beyond the listener's life; once this scope ends nobody listens on it,
    // and a connect is refused.
    port = listener.Port();
  }
  try {
    (void)TSocket::Connect("127.0.0.1", port, 2000);
    FAIL() << "connected to a closed port";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.Code(), kSocketConnectionRefused);
  }
  try {
    (void)TSocket::Connect("no-such-host.invalid", 1, 2000);
    FAIL() << "resolved an invalid name";
  } catch (const ESocketError& error) {
    // The resolver can report different failures depending on the network, so higher numbers are
    // accepted too.
    EXPECT_GE(error.Code(), kSocketHostNotFound);
  }
}

TEST(Socket, SendingToAClosedPeerRaisesInsteadOfSigpipe) {
  // The default action of SIGPIPE ends the process: this test only
  // survives when no send raises it.
  struct sigaction previous {};
  struct sigaction fallback {};
  // The process may have inherited an ignored SIGPIPE, which would hide a raised signal, so the
  // default action is set explicitly and the previous one restored later.
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &fallback, &previous), 0);
  TListener listener = TListener::Listen("127.0.0.1", 0);
  TPair pair = ConnectPair(listener);
  pair.Server.Close();
  std::vector<std::uint8_t> block(65536, 1);
  SocketError seen = kSocketSuccess;
  // The first sends can succeed because the peer's reset arrives later. Blocks of 64 KiB are
  // therefore repeated, at most 200 times, until one raises.
  for (int i = 0; i < 200 && seen == kSocketSuccess; ++i) {
    try {
      pair.Client.SendAll(block.data(), block.size());
    } catch (const ESocketError& error) {
      seen = error.Code();
    }
  }
  sigaction(SIGPIPE, &previous, nullptr);
  // Which error comes first depends on timing: ECONNRESET maps to the reset number and EPIPE to
  // the aborted one.
  EXPECT_TRUE(seen == kSocketConnectionReset || seen == kSocketConnectionAborted) << seen;
}

TEST(Socket, UseOfAClosedSocketRaises) {
  TSocket closed;
  EXPECT_FALSE(closed.IsOpen());
  // On a closed socket the address and port queries give empty values, while the wait below
  // throws.
  EXPECT_EQ(closed.PeerAddress(), "");
  EXPECT_EQ(closed.LocalPort(), 0);
  EXPECT_THROW((void)closed.WaitReadable(0), ESocketError);
  closed.Shutdown();  // harmless
  TListener listener = TListener::Listen("127.0.0.1", 0);
  TPair pair = ConnectPair(listener);
  TSocket moved = std::move(pair.Client);
  // The move leaves its source closed, so the descriptor has one owner.
  EXPECT_FALSE(pair.Client.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
}

TEST(Socket, ListenerAcceptTimesOutWithAClosedSocket) {
  TListener listener = TListener::Listen("127.0.0.1", 0);
  EXPECT_FALSE(listener.Accept(10).IsOpen());
  EXPECT_THROW((void)TListener::Listen("not-an-address", 0), ESocketError);
}

// Many connections whose descriptors lie above 1024: a select-based wait
// could not even name them.
TEST(Socket, TwoThousandConnectionsAboveDescriptor1024) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  const rlim_t wanted = 4096;
  // A process may raise its soft limit up to the hard one without privileges, so the test is
  // skipped only when the hard limit itself is below 4096.
  if (limit.rlim_cur < wanted) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
      GTEST_SKIP() << "the hard descriptor limit is below " << wanted;
    }
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  // Fill the low numbers so every new descriptor is above 1024.
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    // open returns the lowest free number, so getting 1030 or more means the numbers below it are
    // taken.
    if (fd >= 1030) break;
  }
  TListener listener = TListener::Listen("127.0.0.1", 0, 512);
  constexpr int kTotal = 2000;
  // One batch holds 800 descriptors on top of about 1030 fillers, which fits in 4096. All 2000
  // pairs at once would need 4000 more and would not.
  constexpr int kBatch = 400;
  int done = 0;
  while (done < kTotal) {
    std::vector<TPair> pairs;
    for (int i = 0; i < kBatch; ++i) pairs.push_back(ConnectPair(listener));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      ASSERT_GT(pairs[i].Client.Handle(), 1024);
      ASSERT_GT(pairs[i].Server.Handle(), 1024);
      // The value differs between neighbouring pairs and wraps at 256, so pair 300 sends 44; a
      // byte delivered to the wrong neighbour would be noticed.
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      pairs[i].Client.SendAll(&byte, 1);
      std::uint8_t got = 0;
      ASSERT_EQ(pairs[i].Server.ReceiveExact(&got, 1, 5000), 1u);
      ASSERT_EQ(got, byte);
    }
    done += kBatch;
  }
  listener.Close();
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(done, kTotal);
}

TEST(SocketThreads, AZeroTimeOutReadDoesNotWait) {
  TListener listener = TListener::Listen("127.0.0.1", 0);
  TPair pair = ConnectPair(listener);
  std::atomic<bool> answered{false};
  // A late byte: a read that waited without limit would get it.
  std::thread late([&] {
    // The byte is held back until the read has returned, or for about two seconds. A read that
    // wrongly waits therefore ends with true and fails the check instead of hanging the test.
    for (int i = 0; i < 200 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pair.Client.SendAll("z", 1);
  });
  std::uint8_t buffer[4] = {};
  std::size_t got = 99;
  EXPECT_FALSE(pair.Server.ReceiveWithin(buffer, sizeof(buffer), 0, got));
  answered = true;
  late.join();
  // A later read with a limit still gets the byte.
  EXPECT_TRUE(pair.Server.ReceiveWithin(buffer, sizeof(buffer), 5000, got));
  EXPECT_EQ(got, 1u);
}

TEST(SocketThreads, AShutdownFromAnotherThreadWakesABlockedReader) {
  TListener listener = TListener::Listen("127.0.0.1", 0);
  TPair pair = ConnectPair(listener);
  std::atomic<bool> reading{false};
  std::size_t got = 99;
  std::thread reader([&] {
    std::uint8_t buffer[16];
    reading = true;
    got = pair.Server.ReceiveExact(buffer, sizeof(buffer), -1);  // no time limit
  });
  while (!reading) std::this_thread::yield();
  // The flag says only that the reader is about to call, so the shutdown may come before or during
  // the wait and must end it either way. Closing here instead could let the descriptor number be
  // reused while the reader still has it.
  pair.Server.Shutdown();
  reader.join();
  EXPECT_EQ(got, 0u);
  // The owner still holds the descriptor and closes it.
  EXPECT_TRUE(pair.Server.IsOpen());
  pair.Server.Close();
  EXPECT_FALSE(pair.Server.IsOpen());
}

TEST(SocketThreads, AShutdownWakesABlockedAccept) {
  TListener listener = TListener::Listen("127.0.0.1", 0);
  std::atomic<bool> waiting{false};
  // Starts as true, so the final check passes only if Accept really returned a closed socket.
  bool open = true;
  std::thread acceptor([&] {
    waiting = true;
    open = listener.Accept(-1).IsOpen();
  });
  while (!waiting) std::this_thread::yield();
  listener.Shutdown();
  acceptor.join();
  EXPECT_FALSE(open);
}

}  // namespace
}  // namespace korvel::platform
