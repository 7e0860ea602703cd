/*
 * Runs one client connection from its first byte to its close. ServeConnection loops over
 * ReceiveRequest, which collects one frame under deadlines, and ProcessRequest, which unpacks it,
 * answers a repeat from the session's saved reply or dispatches it, then saves and sends the
 * reply. Handlers take parameters with ReadRequestBlock, which advances a shared read position,
 * and answer with BeginReply, WriteReplyBlock and PackReply in that order. Frames stay plain until
 * the connect or reconnect reply has gone out. Another thread can end the loop through the
 * terminated and closed flags.
 */
#include "server/base_thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/error_codes.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "server/data_server.h"
#include "server/frame_codec.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "wire/byte_order.h"
#include "wire/frame_io.h"
#include "wire/messages.h"
#include "wire/wire_error.h"

namespace korvel {

namespace {

// The steady clock keeps deadlines unaffected when the system time is set.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Rethrowing is the way to get at the type behind an exception_ptr. The pointer must not be null,
// as rethrowing a null one is undefined.
std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

TBaseThread::TBaseThread(TDataServer& server, platform::TSocket socket)
    : server_(server),
      engine_(server.Engine()),
      socket_(std::move(socket)),
      limits_(server.ConnectionLimits()),
      compressor_(std::make_unique<TEngineFrameCompressor>(server.Engine())) {}

TBaseThread::~TBaseThread() = default;

// The flag is set before the shutdown, so a thread woken from its wait by the shutdown already
// sees it. Unlike CloseConnection, this also keeps ProcessRequest from saving the reply in
// progress.
void TBaseThread::Terminate() {
  terminated_ = true;
  socket_.Shutdown();
}

// Only flags and shuts down the socket, so it may be called more than once. A request being worked
// on runs to its end, and its reply is saved for a resend.
void TBaseThread::CloseConnection() {
  closed_ = true;
  socket_.Shutdown();
}

// Setting encrypted here does not encipher at once: both directions also wait for
// handshakePending_ to clear.
void TBaseThread::SetClient(std::int64_t version, bool encrypted, const std::string& clientName,
                            std::int32_t processId) {
  clientVersion_ = version;
  encrypted_ = encrypted;
  clientName_ = clientName;
  processId_ = processId;
}

// ---------------------------------------------------------------------------
// The loop

void TBaseThread::ServeConnection() {
  // Taken here, not in the constructor, which may run on a different thread; log entries carry it.
  threadId_ = CurrentThreadId();
  try {
    if (!terminated_ && socket_.IsOpen()) {
      StartConnection();
      while (!terminated_ && !closed_) {
        TReceiveStatus status = TReceiveStatus::kBad;
        try {
          status = ReceiveRequest();
        } catch (...) {
          LogConnectionEvent(lkError, lcInternalError,
                             "Internal error receiving request [" +
                                 MessageOf(std::current_exception()) + "]");
          CloseConnection();
          break;
        }
        // An idle time-out and a bad frame end alike: the connection closes without a reply or a
        // log entry.
        if (status != TReceiveStatus::kFrame) {
          CloseConnection();
          break;
        }
        try {
          ProcessRequest();
        } catch (...) {
          LogConnectionEvent(lkError, lcInternalError,
                             "Internal error processing request [" +
                                 MessageOf(std::current_exception()) + "]");
          // Closing sets closed_, which ends the loop; no further request is read after a failed
          // one.
          CloseConnection();
        }
      }
    }
  } catch (...) {
    // Logging can throw as well. Its failure is swallowed so that EndConnection below still runs.
    try {
      LogConnectionEvent(lkError, lcInternalError,
                         "Internal error [" + MessageOf(std::current_exception()) + "]");
    } catch (...) {
    }
  }
  try {
    EndConnection();
  } catch (...) {
    try {
      LogConnectionEvent(lkError, lcInternalError,
                         "Internal error [" + MessageOf(std::current_exception()) + "]");
    } catch (...) {
    }
  }
  CloseConnection();
}

void TBaseThread::StartConnection() {
  handshakePending_ = true;
  session_ = nullptr;
  closeAfterReply_ = false;
  remoteAddress_ = socket_.PeerAddress();
  clientName_.clear();
  processId_ = 0;
  encrypted_ = false;
  clientVersion_ = 0;
  // A new cipher for each connection, made before the first request because DecipherLoginBlock may
  // need it during login.
  cipher_ = std::make_unique<TEngineFrameCipher>(engine_, server_.EncryptionDigest());
  replyLevel_ = 0;
  // The login deadline counts from here, not from the first request.
  startMs_ = NowMs();
}

// How old the idle time-out a connection goes by may be.
constexpr std::int64_t kIdleTimeoutRereadMs = 1000;

// The most bytes of frame buffers a connection keeps between requests
// (received and decoded together; the reply's writer alike).
constexpr std::size_t kKeptFrameBytes = std::size_t{2} << 20;

void TBaseThread::EndConnection() {
  cipher_.reset();
  received_ = {};
  request_ = {};
  reply_.Shrink();
  handshakePending_ = false;
  closeAfterReply_ = false;
}

// The fallback treats every code as invalid.
void TBaseThread::DispatchRequest(std::uint16_t) { SendRequestRejected(); }

// Evaluated anew for each frame, so the cap changes with the first frame received after the login.
std::size_t TBaseThread::FrameCap() const {
  const bool loggedIn = session_ != nullptr && session_->LoggedIn();
  return loggedIn ? limits_.FrameCapAfterLogin : limits_.FrameCapBeforeLogin;
}

bool TBaseThread::LoginOverdue() const {
  const bool loggedIn = session_ != nullptr && session_->LoggedIn();
  return !loggedIn && NowMs() - startMs_ >= limits_.LoginDeadlineMs;
}

// A deadline already passed gives 0 rather than a negative wait. The upper bound, 1073741824 ms or
// about 12 days, keeps the cast to int in range.
int TBaseThread::WaitBudgetMs(std::int64_t deadlineMs) const {
  const std::int64_t left = deadlineMs - NowMs();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

TReceiveStatus TBaseThread::ReceiveRequest() {
  const std::int64_t now = NowMs();
  // The configuration's lock is shared by every connection: its idle
  // time-out (a minute at least) is read again once a second, not per
  // request.
  if (idleReadMs_ < 0 || now - idleReadMs_ >= kIdleTimeoutRereadMs) {
    // The setting is in seconds: 60 becomes 60000 ms. A negative idleReadMs_ stands for "not read
    // yet".
    idleMs_ = static_cast<std::int64_t>(server_.Configuration().IdleTimeout()) * 1000;
    idleReadMs_ = now;
  }
  std::int64_t waitUntil = now + idleMs_;
  const bool loggedIn = session_ != nullptr && session_->LoggedIn();
  // Before login the earlier limit wins. With an idle time-out of 60000 ms and a login deadline
  // of, say, 30000 ms, a connection 10000 ms old waits 20000 ms at most.
  if (!loggedIn) waitUntil = std::min(waitUntil, startMs_ + limits_.LoginDeadlineMs);
  try {
    if (socket_.WaitReadable(WaitBudgetMs(waitUntil)) == platform::TSocketWait::TimedOut) {
      return TReceiveStatus::kNothing;
    }
    // The wait may have lasted long or been ended by a shutdown, so flags and login deadline are
    // checked again before any byte is read.
    if (terminated_ || closed_ || LoginOverdue()) return TReceiveStatus::kNothing;
    // From the first byte on, the whole frame has its own deadline.
    const std::int64_t frameDeadline = NowMs() + limits_.FrameDeadlineMs;
    // Returns 0 for a stop, a spent deadline or no data from the socket, and the callers give up
    // on the frame. The deadline is shared by all reads of the frame, so a client sending byte by
    // byte gains no time.
    auto readSome = [&](std::uint8_t* into, std::size_t want) -> std::size_t {
      while (true) {
        if (terminated_ || closed_) return 0;
        const int budget = WaitBudgetMs(frameDeadline);
        if (budget <= 0) return 0;
        // What has arrived already is taken without a wait: a request the
        // client sent whole costs no poll per piece.
        std::size_t got = 0;
        if (socket_.TryReceive(into, want, got)) return got;
        // Goes round again to look at the flags and the budget; the spent budget then ends the
        // read.
        if (socket_.WaitReadable(budget) == platform::TSocketWait::TimedOut) continue;
        return socket_.ReceiveSome(into, want);
      }
    };
    auto readExact = [&](std::uint8_t* into, std::size_t want) {
      std::size_t have = 0;
      while (have < want) {
        const std::size_t got = readSome(into + have, want - have);
        if (got == 0) return false;
        have += got;
      }
      return true;
    };
    // The digest and the total in one read: both come before any payload.
    std::uint8_t prefix[wire::kEncipherOffset];
    if (!readExact(prefix, wire::kEncipherOffset)) return TReceiveStatus::kBad;
    TDigest digest{};
    std::memcpy(digest.data(), prefix, wire::kDigestSize);
    // The digest is checked before the length is even looked at.
    if (!wire::AcceptedDigest(digest, engine_.SignatureDigest())) return TReceiveStatus::kBad;
    const std::size_t total = wire::Load32(prefix + wire::kTotalOffset);
    // The total counts the whole frame, including the prefix already read, which is why have
    // starts at that offset below.
    if (total < wire::kHeaderSize || total > FrameCap()) return TReceiveStatus::kBad;
    // The buffer grows with what arrives, never by the claim alone.
    received_.assign(prefix, prefix + wire::kEncipherOffset);
    std::size_t have = wire::kEncipherOffset;
    while (have < total) {
      const std::size_t piece = std::min(total - have, wire::kBufferGrain);
      received_.resize(have + piece);
      const std::size_t got = readSome(received_.data() + have, piece);
      if (got == 0) return TReceiveStatus::kBad;
      have += got;
      // Cut back to what really came: if 1000 bytes arrive of a larger piece, the next piece is
      // appended right after those 1000.
      received_.resize(have);
    }
    return TReceiveStatus::kFrame;
  } catch (const platform::ESocketError&) {
    return TReceiveStatus::kBad;
  }
}

void TBaseThread::UnpackRequest() {
  // Uses the same condition as PackReply, so both directions change to the cipher at the same
  // point.
  wire::TFrameCipher* cipher = encrypted_ && !handshakePending_ ? cipher_.get() : nullptr;
  const bool loggedIn = session_ != nullptr && session_->LoggedIn();
  // Limits what a small compressed frame may unpack to. It must be set before the unpacking below.
  compressor_->SetCap(loggedIn ? wire::kMaxPayload : limits_.FrameCapBeforeLogin);
  // The received frame's vector and the request's are swapped or refilled,
  // never given up, so a steady run of frames allocates nothing.
  UnpackRequestFrameInto(received_, cipher, *compressor_, request_);
  requestCode_ = request_.Header.Code;
  readPosition_ = 0;
  // The reply is compressed at the level the client's request header names.
  replyLevel_ = static_cast<std::uint8_t>(wire::ConfiguredLevel(request_.Header.Compression));
}

void TBaseThread::ProcessRequest() {
  try {
    UnpackRequest();
  } catch (const wire::EWireError&) {
    // A frame that does not unpack gets no reply: the connection ends.
    CloseConnection();
    return;
  } catch (const EKORVELEngineError&) {
    CloseConnection();
    return;
  }
  if (AnswerRepeatedRequest()) {
    request_ = {};
    return;
  }
  // Taken before the dispatch, so the login request itself, whose session is not yet logged in, is
  // not saved. The dispatch may also drop the session, hence the null checks on it afterwards.
  const std::optional<wire::TRequestTrailer> trailer = CurrentTrailer();
  resultCode_ = 0;
  replyPacked_ = false;
  closeAfterReply_ = false;
  DispatchRequest(requestCode_);
  // The work is done even when the connection was closed under it: the
  // client's resend after its reconnect gets this reply, not the work twice.
  if (!terminated_ && closed_ && replyPacked_ && trailer && session_ != nullptr) {
    session_->SaveReply(*trailer, reply_.Frame());
  }
  // A ping is neither answered nor saved.
  if (!terminated_ && !closed_ && requestCode_ != REQUEST_PING) {
    // A handler that returned without packing still gives the client an answer.
    if (!replyPacked_) SendRequestRejected();
    // Saved before it is sent: if sending fails, the reply is there for the resend.
    if (trailer && session_ != nullptr) session_->SaveReply(*trailer, reply_.Frame());
    if (!SendReply() || closeAfterReply_) CloseConnection();
    // Only the answer to connect or reconnect ends the plain handshake.
    if (requestCode_ == REQUEST_CONNECTPARAMS || requestCode_ == REQUEST_RECONNECT) {
      // Cleared after the send, so the reply itself went out plain and the next frame is the first
      // that can be enciphered.
      handshakePending_ = false;
    }
  }
  // Buffers are kept for the next request unless a large frame grew them.
  if (received_.capacity() + request_.Bytes.capacity() > kKeptFrameBytes) {
    received_ = {};
    request_ = {};
  } else {
    request_.Header = {};
    request_.PayloadOffset = 0;
    request_.PayloadLength = 0;
  }
  reply_.ShrinkAbove(kKeptFrameBytes);
  replyPacked_ = false;
}

std::optional<wire::TRequestTrailer> TBaseThread::CurrentTrailer() const {
  // Only a logged-in session's requests are worth saving; the handshake's
  // sequence 0 only hands the token over.
  if (session_ == nullptr || !session_->LoggedIn() || !wire::CarriesTrailer(requestCode_)) {
    return std::nullopt;
  }
  std::optional<wire::TRequestTrailer> trailer = wire::FindRequestTrailer(request_.Payload());
  if (trailer && trailer->Sequence == 0) return std::nullopt;
  return trailer;
}

bool TBaseThread::AnswerRepeatedRequest() {
  const std::optional<wire::TRequestTrailer> trailer = CurrentTrailer();
  std::vector<std::uint8_t> frame;
  if (!trailer || !session_->SavedReplyFor(*trailer, frame)) return false;
  // A failed send still counts as answered: the connection closes, and the request is not
  // dispatched a second time.
  if (terminated_ || closed_ || !wire::SendFrame(socket_, frame)) CloseConnection();
  return true;
}

// ---------------------------------------------------------------------------
// Services

std::span<const std::uint8_t> TBaseThread::RequestPayload() const { return request_.Payload(); }

std::size_t TBaseThread::ReadRequestBlock(void* destination, std::size_t capacity) {
  const std::span<const std::uint8_t> payload = request_.Payload();
  // A block is a 4-byte length followed by its bytes. The first comparison keeps the unsigned
  // subtraction from wrapping.
  if (readPosition_ > payload.size() || payload.size() - readPosition_ < 4) {
    throw EKORVELEngineError(KORVEL_UNCOMPRESS, TErrorContext{});
  }
  const auto n = static_cast<std::int32_t>(wire::Load32(payload.data() + readPosition_));
  // Read as signed, a length of 0xFFFFFFFF is -1 and refused here. Too long for the caller is an
  // invalid request; running past the payload, tested next, counts as a damaged one.
  if (n < 0 || static_cast<std::size_t>(n) > capacity) {
    throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{});
  }
  if (static_cast<std::size_t>(n) > payload.size() - readPosition_ - 4) {
    throw EKORVELEngineError(KORVEL_UNCOMPRESS, TErrorContext{});
  }
  // An empty block skips the copy, since memcpy must not be given a null pointer even for zero
  // bytes.
  if (n > 0) std::memcpy(destination, payload.data() + readPosition_ + 4, static_cast<std::size_t>(n));
  // Moves on only after success: a 2-byte block at position 0 leaves the position at 6.
  readPosition_ += 4 + static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

THandshakeValues TBaseThread::ReadHandshake(bool reconnect) {
  THandshakeValues values;
  (void)ReadRequestBlock(&values.Version, sizeof values.Version);
  if (reconnect) (void)ReadRequestBlock(&values.SessionId, sizeof values.SessionId);
  std::uint8_t flag = 0;
  (void)ReadRequestBlock(&flag, 1);
  values.Encrypted = flag != 0;
  char name[wire::kMaxShortText];
  values.ClientName.assign(name, ReadRequestBlock(name, sizeof name));
  (void)ReadRequestBlock(&values.ClientId, sizeof values.ClientId);
  std::size_t next = 0;
  // The token is optional. If the next block is absent or has another size, Token stays empty, and
  // TokenMatches then answers false.
  if (reconnect && PeekRequestBlockSize(next) && next == wire::kTokenSize) {
    wire::TReconnectToken token{};
    (void)ReadRequestBlock(token.data(), token.size());
    values.Token = token;
  }
  return values;
}

// Reports the length the next block claims without consuming it; whether that many bytes follow is
// left to ReadRequestBlock.
bool TBaseThread::PeekRequestBlockSize(std::size_t& n) const {
  const std::span<const std::uint8_t> payload = request_.Payload();
  if (readPosition_ > payload.size() || payload.size() - readPosition_ < 4) return false;
  const auto size = static_cast<std::int32_t>(wire::Load32(payload.data() + readPosition_));
  if (size < 0) return false;
  n = static_cast<std::size_t>(size);
  return true;
}

void TBaseThread::DecipherLoginBlock(std::uint8_t* data, std::size_t length) {
  // The cipher exists only between StartConnection and EndConnection. It is used here whether or
  // not the connection is encrypted.
  if (cipher_ == nullptr) throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{});
  cipher_->Decipher(data, length);
}

void TBaseThread::BeginReply() {
  reply_.Begin(resultCode_);
  replyPacked_ = false;
}

void TBaseThread::WriteReplyBlock(const void* source, std::size_t n) { reply_.AddParam(source, n); }

void TBaseThread::PackReply() {
  // Set again because resultCode_ may have changed since BeginReply.
  reply_.SetCode(resultCode_);
  wire::TPackOptions options;
  options.Digest = engine_.SignatureDigest();
  options.Compression = replyLevel_;
  options.PeerVersion = clientVersion_;
  options.Cipher = encrypted_ && !handshakePending_ ? cipher_.get() : nullptr;
  options.Compressor = compressor_.get();
  reply_.Finish(options);
  replyPacked_ = true;
}

bool TBaseThread::SendReply() {
  if (terminated_ || closed_) return false;
  return wire::SendFrame(socket_, reply_.Frame());
}

// Only builds and packs the reply; ProcessRequest sends it.
void TBaseThread::SendRequestRejected() {
  resultCode_ = KORVEL_REMOTEINVREQUEST;
  BeginReply();
  // Eight empty texts and, for newer clients, two zero numbers: the same count of fields
  // WriteExceptionReply fills, so the client can parse both alike.
  for (int i = 0; i < 8; ++i) WriteReplyBlock(nullptr, 0);
  if (clientVersion_ >= wire::kVersionErrorNumbers) {
    const std::int32_t zero = 0;
    WriteReplyBlock(&zero, 4);
    WriteReplyBlock(&zero, 4);
  }
  PackReply();
}

void TBaseThread::WriteExceptionReply(const std::exception_ptr& error) {
  wire::TErrorReply reply;
  try {
    std::rethrow_exception(error);
  } catch (const EKORVELEngineError& e) {
    const TErrorContext& c = e.Context();
    // Context strings two to nine in the order they are held; the third of
    // them (the table) cut to its base name.
    reply.Texts = {c.UserName,  c.DatabaseName, BaseFileName(c.TableName, ".dat"),
                   c.FieldName, c.IndexName,    c.DetailText,
                   c.ProcedureName, c.EventName};
    reply.Numbers[0] = c.ErrorLine;
    reply.Numbers[1] = c.ErrorColumn;
  } catch (const std::exception& e) {
    // Index 5 is the place of DetailText, so a plain exception's message appears where an engine
    // error's detail would.
    reply.Texts[5] = e.what();
  } catch (...) {
    reply.Texts[5] = "unknown exception";
  }
  for (auto& text : reply.Texts) {
    if (text.size() > wire::kMaxShortText) text.resize(wire::kMaxShortText);
  }
  reply.Write(reply_, clientVersion_);
}

// The four codes listed go unlogged, though the client still gets them as an error reply.
// Exceptions of other types drop through to the logging.
void TBaseThread::LogRequestError(const std::exception_ptr& error, const std::string& sqlText) {
  try {
    std::rethrow_exception(error);
  } catch (const EKORVELEngineError& e) {
    switch (e.ErrorCode()) {
      case 8708:  // key or record deleted
      case 8709:  // no current record
      case 8710:  // key violation
      case 9729:  // key violation
        return;
      default:
        break;
    }
  } catch (...) {
  }
  std::string text = "Engine error [" + MessageOf(error) + "]";
  if (!sqlText.empty()) text += " SQL [" + sqlText + "]";
  LogConnectionEvent(lkError, lcInternalError, text);
}

void TBaseThread::ReplyWithException(const std::exception_ptr& error, const std::string& sqlText) {
  LogRequestError(error, sqlText);
  // Stays in place for anything that is not an engine error.
  std::uint16_t code = KORVEL_REMOTEUNKNOWN;
  try {
    std::rethrow_exception(error);
  } catch (const EKORVELEngineError& e) {
    code = static_cast<std::uint16_t>(e.ErrorCode());
  } catch (...) {
  }
  // Must precede BeginReply, which starts the reply with this code.
  resultCode_ = code;
  BeginReply();
  WriteExceptionReply(error);
  PackReply();
}

// On false the rejection is already packed, so the caller only has to return; CheckLoggedIn works
// the same way.
bool TBaseThread::CheckSessionValid() {
  if (session_ != nullptr && session_->IsValid()) return true;
  SendRequestRejected();
  return false;
}

bool TBaseThread::CheckLoggedIn() {
  if (session_ != nullptr && session_->LoggedIn()) return true;
  SendRequestRejected();
  return false;
}

std::string TBaseThread::GetSessionUserName() const {
  return session_ != nullptr ? session_->UserName() : std::string();
}

void TBaseThread::LogConnectionEvent(std::uint8_t kind, std::uint8_t category,
                                     const std::string& message) {
  LogConnectionEvent(kind, category, message, GetSessionUserName());
}

void TBaseThread::LogConnectionEvent(std::uint8_t kind, std::uint8_t category,
                                     const std::string& message, const std::string& userName) {
  TLogEntry entry;
  entry.Kind = kind;
  entry.Category = category;
  entry.Message = message;
  entry.ClientVersion = clientVersion_;
  entry.RemoteAddress = remoteAddress_;
  entry.Encrypted = encrypted_;
  entry.UserName = userName;
  entry.RequestCode = requestCode_;
  entry.ThreadId = threadId_;
  // Id 0 marks an entry logged without a session.
  entry.SessionId = session_ != nullptr ? session_->Id() : 0;
  server_.LogServerEvent(std::move(entry));
}

void TBaseThread::CheckInvariants() const {
  const std::span<const std::uint8_t> payload = request_.Payload();
  if (readPosition_ > payload.size()) throw std::logic_error("connection: 1: read position");
  reply_.CheckInvariants();
}

}  // namespace korvel
