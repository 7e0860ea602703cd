#pragma once

// Blocking TCP sockets for the client/server protocol: a client connection
// with a connect time-out, a listener for the server, readiness waits with
// poll, sends that never raise SIGPIPE, reads of exact lengths, and a
// shutdown that another thread may call to wake a reader blocked on the
// socket (the owner still closes it).
//
// Socket errors are reported in the engine's socket error numbers (the
// Windows socket numbers, 10004..11004) so that the engine's error context
// carries one kind of number on every platform; SocketErrorFromErrno is the
// one routine that maps errno to them.
//
// Invariants of TSocket and TListener:
//   1. A handle is either -1 (closed) or an open descriptor owned by exactly
//      one object; moving transfers it and leaves -1 behind.
//   2. The handle is only replaced by the owning thread (Close, move); other
//      threads may only call Shutdown, which never closes the descriptor, so
//      a number is never reused under a thread that still waits on it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvel::platform {

using SocketError = std::uint32_t;

inline constexpr SocketError kSocketSuccess = 0;
inline constexpr SocketError kSocketInterrupted = 10004;         // EINTR
inline constexpr SocketError kSocketBadHandle = 10009;           // EBADF
inline constexpr SocketError kSocketAccessDenied = 10013;        // EACCES, EPERM
inline constexpr SocketError kSocketFault = 10014;               // EFAULT
inline constexpr SocketError kSocketInvalidArgument = 10022;     // EINVAL
inline constexpr SocketError kSocketTooManyOpen = 10024;         // EMFILE, ENFILE
inline constexpr SocketError kSocketWouldBlock = 10035;          // EAGAIN
inline constexpr SocketError kSocketInProgress = 10036;          // EINPROGRESS
inline constexpr SocketError kSocketAlready = 10037;             // EALREADY
inline constexpr SocketError kSocketNotSocket = 10038;           // ENOTSOCK
inline constexpr SocketError kSocketMessageSize = 10040;         // EMSGSIZE
inline constexpr SocketError kSocketFamilyNotSupported = 10047;  // EAFNOSUPPORT
inline constexpr SocketError kSocketAddressInUse = 10048;        // EADDRINUSE
inline constexpr SocketError kSocketAddressNotAvailable = 10049; // EADDRNOTAVAIL
inline constexpr SocketError kSocketNetworkDown = 10050;         // ENETDOWN
inline constexpr SocketError kSocketNetworkUnreachable = 10051;  // ENETUNREACH
inline constexpr SocketError kSocketNetworkReset = 10052;        // ENETRESET
inline constexpr SocketError kSocketConnectionAborted = 10053;   // ECONNABORTED, EPIPE
inline constexpr SocketError kSocketConnectionReset = 10054;     // ECONNRESET
inline constexpr SocketError kSocketNoBuffers = 10055;           // ENOBUFS, ENOMEM
inline constexpr SocketError kSocketIsConnected = 10056;         // EISCONN
inline constexpr SocketError kSocketNotConnected = 10057;        // ENOTCONN
inline constexpr SocketError kSocketShutDown = 10058;            // ESHUTDOWN
inline constexpr SocketError kSocketTimedOut = 10060;            // ETIMEDOUT
inline constexpr SocketError kSocketConnectionRefused = 10061;   // ECONNREFUSED
inline constexpr SocketError kSocketHostDown = 10064;            // EHOSTDOWN
inline constexpr SocketError kSocketHostUnreachable = 10065;     // EHOSTUNREACH
inline constexpr SocketError kSocketHostNotFound = 11001;        // name lookup failed
inline constexpr SocketError kSocketTryAgain = 11002;            // name lookup: try again
inline constexpr SocketError kSocketNoRecovery = 11003;          // name lookup: fatal
inline constexpr SocketError kSocketNoData = 11004;              // name has no address
// Any errno without a counterpart: the errno under this bit, still distinct.
inline constexpr SocketError kSocketErrnoFlag = 0x20000000u;

// The one routine mapping errno to the engine's socket error numbers.
SocketError SocketErrorFromErrno(int errorNumber);
// The same for a getaddrinfo result (EAI_*).
SocketError SocketErrorFromLookup(int lookupResult);

// A failed socket call: the message "Socket Error # <number>" and the number.
class ESocketError : public std::runtime_error {
 public:
  explicit ESocketError(SocketError code);
  SocketError Code() const noexcept { return code_; }

 private:
  SocketError code_;
};

// Result of a readiness wait.
enum class TSocketWait { Ready, TimedOut };

class TSocket {
 public:
  TSocket() = default;
  // Takes ownership of an open descriptor.
  explicit TSocket(int handle) : handle_(handle) {}
  TSocket(TSocket&& other) noexcept;
  TSocket& operator=(TSocket&& other) noexcept;
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  ~TSocket() { Close(); }

  // Connects to `host` (a name, or a numeric IPv4 or IPv6 address) at
  // `port`, giving up after timeoutMs (0: no limit). Throws ESocketError
  // (kSocketTimedOut when the time ran out).
  static TSocket Connect(const std::string& host, std::uint16_t port, int timeoutMs);

  bool IsOpen() const { return handle_.load(std::memory_order_acquire) >= 0; }
  int Handle() const { return handle_.load(std::memory_order_acquire); }

  // Waits until a read would not block (data, end of stream or an error);
  // timeoutMs < 0 waits without limit. Interrupted waits continue with the
  // time that is left.
  [[nodiscard]] TSocketWait WaitReadable(int timeoutMs) const;
  [[nodiscard]] TSocketWait WaitWritable(int timeoutMs) const;

  // Sends the whole buffer (in pieces if the kernel takes less), never
  // raising SIGPIPE; throws ESocketError when the connection fails.
  void SendAll(const void* data, std::size_t length);
  // Sends at most `length` bytes once; returns what the kernel took.
  std::size_t SendSome(const void* data, std::size_t length);
  // Reads at most `length` bytes once; 0 means the peer ended the stream.
  // Throws ESocketError on failure.
  std::size_t ReceiveSome(void* data, std::size_t length);
  // Reads at most `length` bytes of what has already arrived, without
  // waiting: false when nothing is there yet; true with `got` 0 when the
  // peer ended the stream. Throws ESocketError on failure.
  [[nodiscard]] bool TryReceive(void* data, std::size_t length, std::size_t& got);
  // Waits up to timeoutMs (< 0: no limit) for bytes and reads at most
  // `length` of them in one call (the wait and the read are one system
  // call): false when the time ran out; true with `got` 0 when the peer
  // ended the stream. Throws ESocketError on failure.
  [[nodiscard]] bool ReceiveWithin(void* data, std::size_t length, int timeoutMs,
                                   std::size_t& got);
  // Reads until `length` bytes are in, the peer ends the stream, or no byte
  // arrives for timeoutMs (< 0: no limit); returns how many arrived.
  // Throws ESocketError on a failure of the connection.
  [[nodiscard]] std::size_t ReceiveExact(void* data, std::size_t length, int timeoutMs);

  // Ends both directions; a thread blocked in a wait or read on this socket
  // wakes up (it sees the end of the stream). Safe from any thread, never
  // closes the descriptor, never throws.
  void Shutdown() noexcept;
  // Closes the descriptor (owner only). Never throws.
  void Close() noexcept;

  // The peer's address as text: dotted IPv4 (also for an IPv4-mapped IPv6
  // peer) or IPv6 text; empty when not connected.
  std::string PeerAddress() const;
  std::uint16_t PeerPort() const;
  std::uint16_t LocalPort() const;

 private:
  std::atomic<int> handle_{-1};
  // The receive time-out set on the descriptor (ms, -1 none, -2 not set).
  std::atomic<int> receiveTimeout_{-2};
};

class TListener {
 public:
  TListener() = default;
  TListener(TListener&& other) noexcept;
  TListener& operator=(TListener&& other) noexcept;
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;
  ~TListener() { Close(); }

  // Connections the system completes while nobody accepts: a burst of
  // clients (a reconnect storm) must not have its handshakes dropped while
  // the accept loop starts threads. The system caps it (somaxconn).
  static constexpr int kDefaultBacklog = 4096;

  // Listens on a numeric address ("127.0.0.1", "::1", "0.0.0.0", "::") and
  // port (0: the system picks one; see Port). Throws ESocketError.
  static TListener Listen(const std::string& address, std::uint16_t port,
                          int backlog = kDefaultBacklog);

  bool IsOpen() const { return handle_.load(std::memory_order_acquire) >= 0; }
  std::uint16_t Port() const;
  // The next connection, or a closed socket when none came within timeoutMs
  // (< 0: no limit) or the listener was shut down. Throws ESocketError on
  // another failure.
  TSocket Accept(int timeoutMs);
  // Wakes a thread blocked in Accept; safe from any thread.
  void Shutdown() noexcept;
  void Close() noexcept;

 private:
  std::atomic<int> handle_{-1};
  std::atomic<bool> shutDown_{false};
};

// Text of an address held in a sockaddr; IPv4-mapped IPv6 as dotted IPv4.
std::string AddressText(const void* sockaddrData, std::size_t length);

}  // namespace korvel::platform
