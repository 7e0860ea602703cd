#pragma once

// The client side of the client/server protocol for one remote session:
// the connection (socket, handshake, login, logout, reconnect, ping), the
// one exchange every remote request takes (pack, send, wait while serving
// server callbacks, check, unpack), and the trace records and progress
// events of it. The layouts are those of docs/formats/protocol.md; frames
// are packed and read by wire/.
//
// TDataSession owns one TRemoteConnection and keeps its public face
// (ConnectRemote, LoginRemote, ...); everything here runs under the
// session's request lock except the ping thread's wait.
//
// Invariants (CheckInvariants):
//   1. Not connected => no socket is open.
//   2. Connected => a socket is open and the session cipher exists.
//   3. The connecting flag is set only inside a handshake.
//   4. The callback sinks are a stack: a sink is removed only by the scope
//      that added it, innermost first.
//   5. The ping thread runs only while the session is logged in with ping on.
//   6. At most one request is in flight: a request sent ahead is outstanding
//      only while connected, and every other request that waits for a reply
//      first reads its reply (and drops it) unless it was claimed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "storage/engine/engine_hooks.h"
#include "wire/frame.h"
#include "wire/frame_io.h"
#include "wire/messages.h"
#include "wire/param_reader.h"

namespace korvel {

class TDataSession;
struct TRemoteRequest;
struct TRemoteReply;

// A remote wait stopped by the user (the timeout or reconnect handler said
// stop): no error to show.
class ERemoteAbort : public std::runtime_error {
 public:
  ERemoteAbort() : std::runtime_error("Operation aborted") {}
};

// One trace record (the remote trace handler receives it).
struct TRemoteTraceRecord {
  enum TKind : std::uint8_t { kConnect = 0, kReconnect = 1, kDisconnect = 2, kRequest = 3, kReply = 4 };
  double DateTime = 0;
  std::uint8_t Kind = 0;
  std::int32_t Duration = 0;  // milliseconds
  std::uint8_t Encryption = 0;
  std::uint8_t Compression = 0;
  std::string Host;
  std::string Address;
  std::int32_t Port = 0;
  std::string Service;
  std::string User;
  std::int16_t RequestCode = 0;  // kRequest only
  std::string RequestName;
  std::int32_t RequestSize = 0;
  std::int16_t ReplyCode = 0;  // kReply only
  std::string ReplyName;
  std::int32_t ReplySize = 0;
};

// A server callback (reply code 11284), its values read by the layouts of
// protocol.md; a sink fills in the answer fields.
struct TRemoteCallback {
  std::int16_t Kind = 0;
  // Values.
  std::int16_t Percent = 0;                // kinds 2, 3, 4, 7
  std::string Text;                        // 4, 5, 6 (context), 7 (status)
  std::uint8_t Cause = 0;                  // 6
  std::vector<std::uint8_t> Record;        // 1, 8 (first value)
  std::vector<std::uint8_t> SecondRecord;  // 8 (second value)
  std::int32_t Value = 0;                  // 1 (record number), 8
  std::int32_t FilterHandle = 0;           // 1: the asking filter (0: not said)
  std::uint8_t Flag = 0;                   // 8
  std::uint8_t ExtraFlag = 0;              // 8, from servers of 41900 on
  wire::TErrorReply Error;                 // 8
  // Answers (in/out where the server sends a starting value).
  bool Accept = false;      // 1
  bool Abort = false;       // 3, 7
  bool Continue = false;    // 6
  bool StopAsking = false;  // 6
  std::uint8_t Action = 0;  // 8
};

// Every parameter of a final reply, each checked against the payload.
TRemoteReply ReadReplyValues(std::span<const std::uint8_t> payload);

// Hands back the payload of a reply its holder is done with (a result
// walk's last block): the thread's next reply is received into it, so a
// walk does not take fresh memory for each block. Only one buffer of a
// few MB at most is kept per thread.
void KeepReplyBuffer(std::vector<std::uint8_t>&& buffer) noexcept;

// Reads a callback's kind and values (the reader stands on the kind);
// false for a kind outside 0..8. Throws wire::EWireError (15002) when a
// value overruns the payload.
bool ReadRemoteCallback(wire::TParamReader& reader, std::int64_t serverVersion,
                        TRemoteCallback& callback);

// Cursors, statements and directories serve the callbacks of their own
// requests. While a request of theirs runs they are registered with the
// session (TRemoteCallbackScope); the innermost sink is asked first.
class IRemoteCallbackSink {
 public:
  virtual ~IRemoteCallbackSink() = default;
  // True when this sink served the callback (and set its answer).
  virtual bool ServeRemoteCallback(TRemoteCallback& callback) = 0;
};

class TRemoteConnection {
 public:
  explicit TRemoteConnection(TDataSession& session);
  // Stops the ping and closes the socket; sends nothing.
  ~TRemoteConnection();
  TRemoteConnection(const TRemoteConnection&) = delete;
  TRemoteConnection& operator=(const TRemoteConnection&) = delete;

  void Connect();
  void Login();
  // Never raises.
  void Logout() noexcept;
  void CloseConnection() noexcept;
  void EnsureConnected();
  void Reconnect();
  // One request and its final reply; the request lock is held by the caller.
  TRemoteReply Exchange(const TRemoteRequest& request);
  // ---- A request sent before its reply is wanted (a fetch's next block,
  // asked for while the caller uses the current one), so the server's work
  // and the round trip overlap with the caller's. It is the one request in
  // flight: the next exchange of any kind first reads its reply and drops
  // it (its callbacks answered as when no answer comes, no handler asked,
  // an error reply ignored). Returns its ticket; 0 when it did not go (not
  // connected: a block nobody asked for yet never reconnects).
  std::uint64_t SendAhead(const TRemoteRequest& request);
  // The reply of that request, waited for now as Exchange waits (callbacks
  // served by the sinks registered now, a lost connection reconnected and
  // the same frame sent once more, an error reply raised); none when it
  // was dropped meanwhile.
  std::optional<TRemoteReply> ClaimAhead(std::uint64_t ticket);
  // Reads and drops that request's reply when it is still outstanding.
  void DropAhead(std::uint64_t ticket);
  bool AheadOutstanding() const { return aheadTicket_ != 0; }

  // One ping (code 1, no reply) under the request lock; errors are dropped.
  void Ping() noexcept;
  void StartPing();
  void StopPing() noexcept;
  bool PingRunning() const { return pingThread_.joinable(); }

  std::int32_t RemoteSessionId() const { return remoteSessionId_; }
  std::int32_t ReplyForm() const { return replyForm_; }
  // The id sent at connect and again at every reconnect.
  std::int32_t ClientId() const { return clientId_; }
  // The sequence number of the last request sent with a trailer.
  std::uint64_t LastSequence() const { return sequence_; }
  const wire::TReconnectToken& Token() const { return token_; }
  const wire::TFrameHeader& LastRequestHeader() const { return lastRequestHeader_; }

  void PushSink(IRemoteCallbackSink* sink) { sinks_.push_back(sink); }
  void PopSink(IRemoteCallbackSink* sink);

  void CheckInvariants() const;

 private:
  class TEngineCipher;
  class TEngineCompressor;

  [[noreturn]] void RaiseRemote(ErrorCode code, std::uint32_t socketError = 0);
  void OpenSocket(std::uint8_t traceKind);
  void Handshake(bool reconnect);
  // Packs the writer's frame by the session's settings.
  void FinishRequest(wire::TFrameWriter& writer);
  void SendRequest(const wire::TFrameWriter& writer);
  wire::TDecodedFrame WaitReply();
  wire::TDecodedFrame SendAndWait();
  // The final reply's values; raises its error when the code is not 0.
  void CheckReply(const wire::TDecodedFrame& reply);
  // The reply's values in the form the request asked for.
  TRemoteReply ReplyValues(wire::TDecodedFrame& reply, bool packed);
  // Reads the reply of the request sent ahead and drops it.
  void DiscardAhead();
  [[noreturn]] void RaiseReplyError(const wire::TDecodedFrame& reply);
  // Serves one callback frame; false for a kind that cannot be answered.
  bool ServeCallback(const wire::TDecodedFrame& frame);
  void Answer(const TRemoteCallback& callback);
  void ReportProgress(bool sending, std::size_t bytes, std::size_t total);
  void Trace(std::uint8_t kind, std::int32_t duration, const wire::TFrameHeader* header);
  int TimeoutMs() const;
  void PingLoop();

  TDataSession& session_;
  platform::TSocket socket_;
  std::unique_ptr<TCipherContext> cipher_;
  std::unique_ptr<TEngineCipher> frameCipher_;
  std::unique_ptr<TEngineCompressor> compressor_;
  wire::TFrameWriter writer_;       // the request of the running call
  wire::TFrameWriter sideWriter_;   // handshakes, callback answers, pings
  wire::TFrameWriter aheadWriter_;  // the request sent ahead (kept to resend)
  std::uint64_t aheadTicket_ = 0;   // 0: none outstanding
  std::uint64_t lastTicket_ = 0;
  bool aheadPacked_ = false;
  // A reply nobody waits for is being read: no sink, handler or progress
  // report hears of it.
  bool quiet_ = false;
  wire::TFrameHeader lastRequestHeader_{};
  std::int32_t remoteSessionId_ = 0;
  std::int32_t replyForm_ = 0;
  std::int32_t clientId_ = 0;
  std::string clientName_;
  wire::TReconnectToken token_{};
  // The server's reconnect token from the connect reply, returned at every
  // reconnect (servers that give none get none).
  std::optional<wire::TReconnectToken> serverToken_;
  std::uint64_t sequence_ = 0;
  bool connecting_ = false;
  bool stopAsking_ = false;
  std::atomic<bool> pinging_{false};
  std::uint8_t lastPercent_ = 0;
  std::vector<IRemoteCallbackSink*> sinks_;

  std::thread pingThread_;
  std::mutex pingMutex_;
  std::condition_variable pingWake_;
  bool pingStop_ = false;
};

// Registers a sink with a session for its lifetime.
class TRemoteCallbackScope {
 public:
  TRemoteCallbackScope(TDataSession& session, IRemoteCallbackSink& sink);
  ~TRemoteCallbackScope();
  TRemoteCallbackScope(const TRemoteCallbackScope&) = delete;
  TRemoteCallbackScope& operator=(const TRemoteCallbackScope&) = delete;

 private:
  TDataSession& session_;
  IRemoteCallbackSink& sink_;
};

}  // namespace korvel
