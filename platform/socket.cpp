/*
 * Turns POSIX socket calls into blocking operations whose waits follow steady-clock deadlines and
 * whose failures surface as ESocketError. Connect resolves a name and tries its addresses in turn
 * through ConnectOne; on the server side Listen opens the port, and Accept polls it and wraps what
 * it takes in a TSocket. Sends and reads loop over single system calls, retrying after EINTR. The
 * atomic handle is shared between threads: Shutdown reads it to wake a blocked call, while Close
 * and the moves swap it for -1.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace korvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline (never below 0); -1 stays "no limit".
int RemainingMs(int timeoutMs, Clock::time_point deadline) {
  if (timeoutMs < 0) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Truncates to whole milliseconds: with a limit of 250 and 100.4 ms gone, 149 is returned. The
  // deadlines used here lie at most an int's worth of milliseconds ahead, so the cast fits.
  return left <= 0 ? 0 : static_cast<int>(left);
}

// poll for one event, continuing after signals with the time that is left.
TSocketWait PollFor(int handle, short events, int timeoutMs) {
  // poll skips negative descriptors, so a closed socket would sit out the whole time-out, or hang
  // without one, instead of failing at once.
  if (handle < 0) throw ESocketError(kSocketNotSocket);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    pollfd entry{handle, events, 0};
    const int result = ::poll(&entry, 1, RemainingMs(timeoutMs, deadline));
    if (result > 0) {
      if ((entry.revents & POLLNVAL) != 0) throw ESocketError(kSocketNotSocket);
      // An error or hang-up also counts as ready, since poll reports POLLERR and POLLHUP unasked;
      // the caller's next call on the socket brings out the cause.
      return TSocketWait::Ready;
    }
    if (result == 0) return TSocketWait::TimedOut;
    if (errno != EINTR) throw ESocketError(SocketErrorFromErrno(errno));
  }
}

[[noreturn]] void ThrowErrno() { throw ESocketError(SocketErrorFromErrno(errno)); }

void SetBlocking(int handle, bool blocking) {
  const int flags = ::fcntl(handle, F_GETFL, 0);
  if (flags < 0) ThrowErrno();
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(handle, F_SETFL, wanted) < 0) ThrowErrno();
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// One connect attempt to one address; returns the open socket or throws.
TSocket ConnectOne(const addrinfo& address, int timeoutMs, Clock::time_point deadline) {
  TSocket socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC,
                          address.ai_protocol));
  if (!socket.IsOpen()) ThrowErrno();
  const int handle = socket.Handle();
  // Non-blocking mode makes connect return at once, so that poll can bound the wait; a blocking
  // connect would last as long as the kernel keeps trying.
  SetBlocking(handle, false);
  if (::connect(handle, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) ThrowErrno();
    if (PollFor(handle, POLLOUT, RemainingMs(timeoutMs, deadline)) == TSocketWait::TimedOut) {
      throw ESocketError(kSocketTimedOut);
    }
    // Writability only says that the attempt has ended, not that it succeeded: a refused
    // connection is writable too. SO_ERROR holds the outcome, and ECONNREFUSED there becomes
    // 10061.
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) ThrowErrno();
    if (error != 0) throw ESocketError(SocketErrorFromErrno(error));
  }
  // ReceiveSome and ReceiveWithin count on recv waiting in the kernel, so the mode goes back
  // before the socket is handed out.
  SetBlocking(handle, true);
  // Frames are written whole; waiting for more bytes only adds latency.
  const int one = 1;
  (void)::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return socket;
}

}  // namespace

SocketError SocketErrorFromErrno(int errorNumber) {
  switch (errorNumber) {
    case 0: return kSocketSuccess;
    case EINTR: return kSocketInterrupted;
    case EBADF: return kSocketBadHandle;
    case EACCES:
    case EPERM: return kSocketAccessDenied;
    case EFAULT: return kSocketFault;
    case EINVAL: return kSocketInvalidArgument;
    case EMFILE:
    case ENFILE: return kSocketTooManyOpen;
    case EAGAIN: return kSocketWouldBlock;
    case EINPROGRESS: return kSocketInProgress;
    case EALREADY: return kSocketAlready;
    case ENOTSOCK: return kSocketNotSocket;
    case EMSGSIZE: return kSocketMessageSize;
    case EAFNOSUPPORT: return kSocketFamilyNotSupported;
    case EADDRINUSE: return kSocketAddressInUse;
    case EADDRNOTAVAIL: return kSocketAddressNotAvailable;
    case ENETDOWN: return kSocketNetworkDown;
    case ENETUNREACH: return kSocketNetworkUnreachable;
    case ENETRESET: return kSocketNetworkReset;
    case ECONNABORTED:
    case EPIPE: return kSocketConnectionAborted;
    case ECONNRESET: return kSocketConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kSocketNoBuffers;
    case EISCONN: return kSocketIsConnected;
    case ENOTCONN: return kSocketNotConnected;
    case ESHUTDOWN: return kSocketShutDown;
    case ETIMEDOUT: return kSocketTimedOut;
    case ECONNREFUSED: return kSocketConnectionRefused;
    case EHOSTDOWN: return kSocketHostDown;
    case EHOSTUNREACH: return kSocketHostUnreachable;
    // The flag bit lies far above the mapped numbers, so the two kinds cannot collide: errno 5
    // becomes 0x20000005.
    default: return kSocketErrnoFlag | static_cast<SocketError>(errorNumber);
  }
}

SocketError SocketErrorFromLookup(int lookupResult) {
  switch (lookupResult) {
    case 0: return kSocketSuccess;
    case EAI_NONAME: return kSocketHostNotFound;
    case EAI_AGAIN: return kSocketTryAgain;
    case EAI_FAIL: return kSocketNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return kSocketNoData;
#endif
    case EAI_FAMILY: return kSocketFamilyNotSupported;
    case EAI_MEMORY: return kSocketNoBuffers;
    // getaddrinfo leaves the real cause in errno here, so this must run straight after the lookup,
    // before another call can overwrite it.
    case EAI_SYSTEM: return SocketErrorFromErrno(errno);
    default: return kSocketNoRecovery;
  }
}

ESocketError::ESocketError(SocketError code)
    : std::runtime_error("Socket Error # " + std::to_string(code)), code_(code) {}

// ---------------------------------------------------------------------------
// TSocket

TSocket::TSocket(TSocket&& other) noexcept
    : handle_(other.handle_.exchange(-1)), receiveTimeout_(other.receiveTimeout_.exchange(-2)) {}

// The self-check keeps an object from closing its own descriptor. The cached receive time-out
// travels along because it describes an option set on that descriptor; the source falls back to
// -2, not set.
TSocket& TSocket::operator=(TSocket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_.store(other.handle_.exchange(-1), std::memory_order_release);
    receiveTimeout_.store(other.receiveTimeout_.exchange(-2));
  }
  return *this;
}

TSocket TSocket::Connect(const std::string& host, std::uint16_t port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int lookup = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) throw ESocketError(SocketErrorFromLookup(lookup));
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  // One deadline covers all the addresses, and its clock starts after the name lookup. With 5000
  // ms and a first address refused after 1200 ms, the second has about 3800 ms left.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  // Connect's 0 means no limit, while the wait helpers take 0 as a mere test and -1 as no limit,
  // so it is translated here.
  const int limit = timeoutMs > 0 ? timeoutMs : -1;
  SocketError last = kSocketHostNotFound;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    try {
      return ConnectOne(*entry, limit, deadline);
    } catch (const ESocketError& error) {
      last = error.Code();
      // An expired deadline produces this code and ends the search. Other errors move on to the
      // next address, and if none connects the last error is the one thrown.
      if (last == kSocketTimedOut) break;
    }
  }
  throw ESocketError(last);
}

TSocketWait TSocket::WaitReadable(int timeoutMs) const { return PollFor(Handle(), POLLIN, timeoutMs); }

TSocketWait TSocket::WaitWritable(int timeoutMs) const {
  return PollFor(Handle(), POLLOUT, timeoutMs);
}

std::size_t TSocket::SendSome(const void* data, std::size_t length) {
  for (;;) {
    const ssize_t sent = ::send(Handle(), data, length, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) ThrowErrno();
  }
}

void TSocket::SendAll(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t sent = SendSome(bytes + done, length - done);
    // At least one byte was offered, so 0 means no progress; failing here ends a loop that could
    // otherwise spin forever.
    if (sent == 0) throw ESocketError(kSocketConnectionAborted);
    done += sent;
  }
}

// A limit that ReceiveWithin has set stays on the descriptor and applies here too: when it
// expires, recv fails with EAGAIN and this throws kSocketWouldBlock.
std::size_t TSocket::ReceiveSome(void* data, std::size_t length) {
  for (;;) {
    const ssize_t got = ::recv(Handle(), data, length, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) ThrowErrno();
  }
}

bool TSocket::TryReceive(void* data, std::size_t length, std::size_t& got) {
  for (;;) {
    const ssize_t result = ::recv(Handle(), data, length, MSG_DONTWAIT);
    if (result >= 0) {
      got = static_cast<std::size_t>(result);
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EINTR) ThrowErrno();
  }
}

bool TSocket::ReceiveWithin(void* data, std::size_t length, int timeoutMs, std::size_t& got) {
  const int wanted = timeoutMs < 0 ? -1 : timeoutMs;
  // The limit is a socket option, so the extra system call is spent only when it differs from the
  // one last set. A fresh socket holds -2, which matches no wanted value and forces the first
  // call.
  if (receiveTimeout_.load(std::memory_order_relaxed) != wanted) {
    // A zeroed timeval switches the limit off, which serves -1; 2500 ms splits into 2 s and 500000
    // us.
    timeval limit{};
    if (wanted > 0) {
      limit.tv_sec = wanted / 1000;
      limit.tv_usec = (wanted % 1000) * 1000;
    } else if (wanted == 0) {
      limit.tv_usec = 1;  // zero would mean "no limit"
    }
    if (::setsockopt(Handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) ThrowErrno();
    receiveTimeout_.store(wanted, std::memory_order_relaxed);
  }
  for (;;) {
    const ssize_t result = ::recv(Handle(), data, length, 0);
    if (result >= 0) {
      got = static_cast<std::size_t>(result);
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EINTR) ThrowErrno();
  }
}

// The time-out limits the gap before the next bytes, not the whole read: with 1000 ms, 4 bytes
// arriving 900 ms apart take 3600 ms and still succeed. A short count means a time-out or the end
// of the stream, without telling which.
std::size_t TSocket::ReceiveExact(void* data, std::size_t length, int timeoutMs) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < length) {
    // What is there already is taken without a wait; poll only when empty.
    std::size_t got = 0;
    if (!TryReceive(bytes + done, length - done, got)) {
      if (WaitReadable(timeoutMs) == TSocketWait::TimedOut) break;
      continue;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void TSocket::Shutdown() noexcept {
  const int handle = Handle();
  if (handle >= 0) (void)::shutdown(handle, SHUT_RDWR);
}

void TSocket::Close() noexcept {
  // Swapping in -1 first lets a second Close, such as the destructor's, find nothing to do, so the
  // descriptor is closed once.
  const int handle = handle_.exchange(-1);
  if (handle >= 0) (void)::close(handle);
}

std::string TSocket::PeerAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (Handle() < 0 || ::getpeername(Handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::string();
  }
  return AddressText(&address, length);
}

namespace {

// Ports are stored in network byte order: 8080 is the bytes 1F 90, which a little-endian machine
// would read as 36895 without ntohs. An unknown family gives 0.
std::uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

std::uint16_t LocalPortOf(int handle) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (handle < 0 || ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return PortOf(address);
}

}  // namespace

std::uint16_t TSocket::PeerPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (Handle() < 0 || ::getpeername(Handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return PortOf(address);
}

std::uint16_t TSocket::LocalPort() const { return LocalPortOf(Handle()); }

std::string AddressText(const void* sockaddrData, std::size_t length) {
  sockaddr_storage address{};
  std::memcpy(&address, sockaddrData, std::min(length, sizeof(address)));
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)) == nullptr) return std::string();
    return text;
  }
  if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      // A dual-stack listener sees IPv4 peers in this form; address lists
      // and logs know them as dotted IPv4.
      in_addr v4{};
      // The first 12 of the 16 bytes are the fixed mapped prefix; the last 4 are the IPv4 address,
      // already in the network order inet_ntop expects.
      std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, 4);
      if (::inet_ntop(AF_INET, &v4, text, sizeof(text)) == nullptr) return std::string();
      return text;
    }
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text)) == nullptr) return std::string();
    return text;
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// TListener

TListener::TListener(TListener&& other) noexcept
    : handle_(other.handle_.exchange(-1)), shutDown_(other.shutDown_.load()) {}

TListener& TListener::operator=(TListener&& other) noexcept {
  if (this != &other) {
    Close();
    handle_.store(other.handle_.exchange(-1), std::memory_order_release);
    shutDown_.store(other.shutDown_.load());
  }
  return *this;
}

TListener TListener::Listen(const std::string& address, std::uint16_t port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int lookup = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) throw ESocketError(SocketErrorFromLookup(lookup));
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  TListener listener;
  const int handle =
      ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
  if (handle < 0) ThrowErrno();
  // Owned from here, so that the throws below close the descriptor through the listener's
  // destructor.
  listener.handle_.store(handle);
  // Must be set before bind: it lets a restarted server take a port that still has connections in
  // TIME_WAIT.
  const int one = 1;
  (void)::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (list->ai_family == AF_INET6) {
    // "::" takes IPv4 peers too (they show as IPv4-mapped addresses).
    const int zero = 0;
    (void)::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (::bind(handle, list->ai_addr, list->ai_addrlen) != 0) ThrowErrno();
  if (::listen(handle, backlog) != 0) ThrowErrno();
  return listener;
}

std::uint16_t TListener::Port() const { return LocalPortOf(handle_.load()); }

TSocket TListener::Accept(int timeoutMs) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (shutDown_.load(std::memory_order_acquire)) return TSocket();
    const int handle = handle_.load(std::memory_order_acquire);
    if (PollFor(handle, POLLIN, RemainingMs(timeoutMs, deadline)) == TSocketWait::TimedOut) {
      return TSocket();
    }
    // Shutdown makes poll report the listener as ready, so the flag is looked at again before
    // accepting.
    if (shutDown_.load(std::memory_order_acquire)) return TSocket();
    const int accepted = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      const int one = 1;
      (void)::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return TSocket(accepted);
    }
    // A peer that gave up before we took it, or a signal: wait again.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
    // Accepting on a listener that was shut down fails with EINVAL; this catches a Shutdown that
    // came after the check above. Without the flag, EINVAL is a real error.
    if (errno == EINVAL && shutDown_.load()) return TSocket();
    ThrowErrno();
  }
}

void TListener::Shutdown() noexcept {
  // The flag goes first: a thread woken by the shutdown call must already find it set, or Accept
  // could throw instead of returning a closed socket.
  shutDown_.store(true, std::memory_order_release);
  const int handle = handle_.load(std::memory_order_acquire);
  // Linux wakes a poll or accept on a listening socket that is shut down.
  if (handle >= 0) (void)::shutdown(handle, SHUT_RDWR);
}

void TListener::Close() noexcept {
  const int handle = handle_.exchange(-1);
  if (handle >= 0) (void)::close(handle);
}

}  // namespace korvel::platform
