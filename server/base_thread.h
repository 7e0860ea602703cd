#pragma once
// One accepted connection of the server, served on a thread of its own:
// frames are received with an idle time-out, checked (digest, total within
// the cap, payload within the frame, a sane compression byte), deciphered
// and inflated within bounds, dispatched by request code, and answered. Data
// and admin connections derive from it and add their requests.
//
// Limits beyond the frame format: a cap on the total of a frame (small
// before login), a deadline for the whole of one frame once its first byte
// arrived, and a deadline for logging in, so a slow or silent peer cannot
// hold a thread for ever.
//
// Invariants (CheckInvariants):
//  1. The read position lies within the current request's payload.
//  2. The reply writer's own invariants hold.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "server/base_session.h"
#include "server/frame_codec.h"
#include "wire/frame.h"
#include "wire/messages.h"

namespace korvel {

class TDataServer;
class TDataEngine;

// Limits of the connections that the Parts leave open.
struct TConnectionLimits {
  // Connection threads per listener. A connection beyond them waits up to
  // SlotWaitMs for a thread whose connection ended to finish; past that it
  // is answered "max connections reached" and closed, and so is every
  // further one until a thread finishes.
  std::size_t MaxThreads = 256;
  int SlotWaitMs = 2000;
  // The largest frame total accepted before and after login.
  std::size_t FrameCapBeforeLogin = 64 * 1024;
  std::size_t FrameCapAfterLogin = wire::kMaxFrameTotal;
  // The time from a frame's first byte to its last.
  int FrameDeadlineMs = 60000;
  // The time from accepting a connection to its login.
  int LoginDeadlineMs = 120000;
};

// The values of a connect (0) or reconnect (10) request. A reconnect may end
// with the 16-byte token that the connect reply handed out.
struct THandshakeValues {
  std::int64_t Version = 0;
  std::int32_t SessionId = 0;
  bool Encrypted = false;
  std::string ClientName;
  std::int32_t ClientId = 0;
  std::optional<wire::TReconnectToken> Token;
};

// Result of receiving one request.
enum class TReceiveStatus : int { kNothing = 0, kFrame = 1, kBad = 2 };

class TBaseThread : public TSessionConnection {
 public:
  // A callback deeper than this is not sent: it takes its no-answer value.
  static constexpr std::size_t kMaxCallbackDepth = 8;

  TBaseThread(TDataServer& server, platform::TSocket socket);
  ~TBaseThread() override;
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

  // The thread's body: start, serve requests until the connection ends,
  // end. Catches everything.
  void ServeConnection();
  // From another thread: stops the loop and wakes a blocked read.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }

  // TSessionConnection
  std::string RemoteAddress() const override { return remoteAddress_; }
  std::string ClientName() const override { return clientName_; }
  std::int32_t ProcessId() const override { return processId_; }
  bool Encrypted() const override { return encrypted_; }
  void CloseConnection() override;
  TBaseSession* Session() const override { return session_; }
  void SetSession(TBaseSession* session) override { session_ = session; }

  std::int64_t ClientVersion() const { return clientVersion_; }
  std::uint8_t ReplyCompressionLevel() const { return replyLevel_; }
  bool HandshakePending() const { return handshakePending_; }
  void CheckInvariants() const;

 protected:
  virtual void StartConnection();
  virtual void EndConnection();
  // The base answers every request with SendRequestRejected.
  virtual void DispatchRequest(std::uint16_t code);

  // Services for request handlers.
  // Copies the next parameter of the request into a destination of
  // `capacity` bytes and returns its length; a parameter that runs past the
  // request or does not fit the destination raises 11308.
  std::size_t ReadRequestBlock(void* destination, std::size_t capacity);
  std::span<const std::uint8_t> RequestPayload() const;
  // Where the next parameter of the request starts in its payload.
  std::size_t RequestReadPosition() const { return readPosition_; }
  // Reads the request's parameters again from an earlier position (one
  // RequestReadPosition gave); a later one is ignored.
  void RewindRequest(std::size_t position) {
    if (position <= readPosition_) readPosition_ = position;
  }
  std::uint16_t RequestCode() const { return requestCode_; }
  void SetResultCode(std::uint16_t code) { resultCode_ = code; }
  void BeginReply();
  void WriteReplyBlock(const void* source, std::size_t n);
  // The reply's payload so far, and a cut back to an earlier length of it.
  std::span<const std::uint8_t> ReplyPayload() const { return reply_.Payload(); }
  void TruncateReply(std::size_t payloadLength) { reply_.Truncate(payloadLength); }
  void PackReply();
  [[nodiscard]] bool SendReply();
  void SendRequestRejected();
  // Logs (LogRequestError), sets the result code and writes the error reply.
  void ReplyWithException(const std::exception_ptr& error, const std::string& sqlText);
  void WriteExceptionReply(const std::exception_ptr& error);
  void LogRequestError(const std::exception_ptr& error, const std::string& sqlText);
  bool CheckSessionValid();
  bool CheckLoggedIn();
  std::string GetSessionUserName() const;
  void SetCloseAfterReply() { closeAfterReply_ = true; }
  void SetClient(std::int64_t version, bool encrypted, const std::string& clientName,
                 std::int32_t processId);
  void LogConnectionEvent(std::uint8_t kind, std::uint8_t category, const std::string& message);
  // The same with the user name given (a failed login names the user tried).
  void LogConnectionEvent(std::uint8_t kind, std::uint8_t category, const std::string& message,
                          const std::string& userName);
  TDataServer& Server() const { return server_; }

  THandshakeValues ReadHandshake(bool reconnect);
  // The length of the next parameter block without reading it; false when
  // no whole block header is left.
  [[nodiscard]] bool PeekRequestBlockSize(std::size_t& n) const;
  // Deciphers a login block with the connection's key (whole 8-byte blocks).
  void DecipherLoginBlock(std::uint8_t* data, std::size_t length);

  // Server callbacks (server_callbacks.cpp). The request being handled and
  // its pending reply are pushed on a stack, the callback (result 11284,
  // the int16 kind, then what `write` adds) is sent, and for a question the
  // thread waits for the answer (780), serving meanwhile only the requests
  // AllowedDuringCallback lets through (11308 for the rest); `read` reads
  // the answer's values. The saved request is restored on every path.
  // True when an answer was read.
  bool RunCallback(std::int16_t kind, const std::function<void()>& write,
                   const std::function<void()>& read, bool question);
  virtual bool AllowedDuringCallback(std::uint16_t code) const;
  std::size_t CallbackDepth() const { return saved_.size(); }

  // One round of the loop, exposed to derived classes' tests.
  TReceiveStatus ReceiveRequest();
  void UnpackRequest();
  void ProcessRequest();

 private:
  struct TSavedRequest {
    wire::TDecodedFrame Request;
    std::uint16_t Code = 0;
    std::size_t ReadPosition = 0;
    std::uint16_t ResultCode = 0;
    wire::TFrameWriter Reply;
    bool ReplyPacked = false;
    bool CloseAfterReply = false;
    std::uint8_t ReplyLevel = 0;
  };
  void SaveRequest();
  void RestoreRequest();
  // The trailer of the current request when its reply is to be kept for a
  // resend (a logged-in session's request other than ping and 780).
  std::optional<wire::TRequestTrailer> CurrentTrailer() const;
  // Sends the saved reply when the current request repeats the last one
  // answered (a resend after a reconnect); true when it did.
  bool AnswerRepeatedRequest();
  // Receives and serves requests until the answer (780) arrives: true, the
  // answer is the current request. False when the connection ended, a frame
  // was bad, or nothing came within the idle time-out.
  bool WaitForCallbackResponse();

  std::size_t FrameCap() const;
  bool LoginOverdue() const;
  int WaitBudgetMs(std::int64_t deadlineMs) const;

  TDataServer& server_;
  TDataEngine& engine_;
  platform::TSocket socket_;
  TConnectionLimits limits_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> closed_{false};
  TBaseSession* session_ = nullptr;
  bool handshakePending_ = true;
  bool closeAfterReply_ = false;
  std::int64_t clientVersion_ = 0;
  bool encrypted_ = false;
  std::unique_ptr<TEngineFrameCipher> cipher_;
  std::unique_ptr<TEngineFrameCompressor> compressor_;
  std::uint8_t replyLevel_ = 0;
  std::string remoteAddress_;
  std::string clientName_;
  std::int32_t processId_ = 0;
  std::int64_t startMs_ = 0;
  // The idle time-out in ms and when it was read (-1: not yet).
  std::int64_t idleMs_ = 0;
  std::int64_t idleReadMs_ = -1;
  std::uint32_t threadId_ = 0;

  std::vector<std::uint8_t> received_;
  wire::TDecodedFrame request_;
  std::uint16_t requestCode_ = 0;
  std::size_t readPosition_ = 0;
  std::uint16_t resultCode_ = 0;
  wire::TFrameWriter reply_;
  bool replyPacked_ = false;
  std::vector<TSavedRequest> saved_;
};

}  // namespace korvel
