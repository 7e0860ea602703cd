/*
 * Runs a client's connection to a database server: it opens the socket, shakes hands, logs in, and
 * then carries framed requests one at a time. Exchange builds a frame in writer_, sends it and
 * waits; frames arriving before the final reply are callbacks, offered to the registered sinks
 * and, where the server asks, answered. Three writers keep a request, a request sent ahead, and
 * the small frames (handshake, callback answer, ping) apart, so a lost connection can be reopened
 * and the request sent again unchanged. The ping thread shares the socket, so use of it is
 * serialised by the session's requestLock_.
 */
#include "storage/session/remote_session.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "foundation/date_time.h"
#include "foundation/md5.h"
#include "foundation/os_files.h"
#include "platform/system_info.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_session.h"
#include "wire/cursor_blocks.h"
#include "wire/param_reader.h"
#include "wire/wire_error.h"

namespace korvel {

// The session's cipher context through the engine's crypto service (so its
// hooks apply to frames as to tables).
class TRemoteConnection::TEngineCipher final : public wire::TFrameCipher {
 public:
  // Holds both by reference, so neither the engine nor the context may go away first. Connect
  // therefore drops frameCipher_ before it replaces the context in cipher_.
  TEngineCipher(TDataEngine& engine, TCipherContext& context) : engine_(engine), context_(context) {}
  void Encipher(std::uint8_t* data, std::size_t length) override {
    engine_.EncryptBuffer(context_, data, length);
  }
  void Decipher(std::uint8_t* data, std::size_t length) override {
    engine_.DecryptBuffer(context_, data, length);
  }

 private:
  TDataEngine& engine_;
  TCipherContext& context_;
};

// The same arrangement for compression. It needs no key, so one object made in the connection's
// constructor serves every connect and reconnect.
class TRemoteConnection::TEngineCompressor final : public wire::TFrameCompressor {
 public:
  explicit TEngineCompressor(TDataEngine& engine) : engine_(engine) {}
  std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> input, int level) override {
    return engine_.CompressBuffer(input, level);
  }
  std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> input,
                                       std::size_t maxOutput) override {
    return engine_.DecompressBuffer(input, maxOutput);
  }

 private:
  TDataEngine& engine_;
};

namespace {

// The reply buffer a thread let go of last, and the most kept.
constexpr std::size_t kKeptReplyBytes = std::size_t{8} << 20;
// Per thread, so it needs no lock. DiscardAhead fills it through KeepReplyBuffer, and the thread's
// next WaitReply takes it over instead of growing a new buffer.
thread_local std::vector<std::uint8_t> keptReplyBuffer;

std::uint32_t Ticks() { return platform::GetTickCount(); }

// The unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 gives 0x20,
// that is 32 ticks.
std::int32_t Elapsed(std::uint32_t since) { return static_cast<std::int32_t>(Ticks() - since); }

// Identifies this client in the request trailers. Connect makes a new one and reconnects keep it;
// each byte is the low eight bits of one draw from the device.
wire::TReconnectToken NewToken() {
  std::random_device device;
  wire::TReconnectToken token{};
  for (std::uint8_t& byte : token) byte = static_cast<std::uint8_t>(device());
  return token;
}

// A request's parameters as sent: its own, then the trailer.
void AddParams(wire::TFrameWriter& writer, const TRemoteRequest& request) {
  for (const std::vector<std::uint8_t>& param : request.Params) writer.AddParam(param);
}

// The kinds for which the server waits for a REQUEST_CALLBACKRESPONSE; progress, progress message
// and message are only told. Keep the list in step with the switch in Answer, where a kind without
// a case would go out as an empty response.
bool IsQuestion(std::int16_t kind) {
  return kind == wire::kCallbackPassword || kind == wire::kCallbackRecordFilter ||
         kind == wire::kCallbackQueryProgress || kind == wire::kCallbackDataLoss ||
         kind == wire::kCallbackProcedureProgress || kind == wire::kCallbackRecordError;
}

// Copies out of the frame, so the values outlive the reply buffer the reader points into.
std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> span) {
  return {span.begin(), span.end()};
}

}  // namespace

TRemoteConnection::TRemoteConnection(TDataSession& session)
    : session_(session), compressor_(std::make_unique<TEngineCompressor>(session.Engine())) {}

// The ping thread is joined first: still running, it could use the socket or reconnect while the
// members are being destroyed. No logout is sent here.
TRemoteConnection::~TRemoteConnection() {
  StopPing();
  CloseConnection();
}

// ---------------------------------------------------------------------------
// Errors

void TRemoteConnection::RaiseRemote(ErrorCode code, std::uint32_t socketError) {
  // Left alone when the code is 0, so callers without a socket error do not set one. Callers also
  // count on this method not returning: ReplyValues has nothing to return after it.
  if (socketError != 0) session_.Engine().SetPendingSocketErrorCode(socketError);
  TErrorContext context;
  context.ServerAddress = session_.GetRemoteAddressText();
  session_.Engine().RaiseDataEngineError(code, context);
}

// Turns an error reply into an engine exception. The names and positions in the body become the
// error's context; their layout depends on the server's version, so that is passed to the reader.
void TRemoteConnection::RaiseReplyError(const wire::TDecodedFrame& reply) {
  const ErrorCode code = reply.Header.Code;
  TErrorContext context;
  context.ServerAddress = session_.GetRemoteAddressText();
  // A refused handshake carries the code alone.
  if (reply.PayloadLength != 0) {
    wire::TErrorReply error;
    try {
      wire::TParamReader reader(reply.Payload());
      error = wire::TErrorReply::Read(reader, session_.RemoteEngineVersion());
    } catch (const wire::EWireError& bad) {
      // A body that cannot be read replaces the server's error with the decoding error.
      RaiseRemote(bad.Code());
    }
    context.UserName = error.Texts[0];
    context.DatabaseName = error.Texts[1];
    context.TableName = error.Texts[2];
    context.FieldName = error.Texts[3];
    context.IndexName = error.Texts[4];
    context.DetailText = error.Texts[5];
    context.ProcedureName = error.Texts[6];
    context.EventName = error.Texts[7];
    context.ErrorLine = error.Numbers[0];
    context.ErrorColumn = error.Numbers[1];
  }
  session_.Engine().RaiseDataEngineError(code, context);
}

void TRemoteConnection::CheckReply(const wire::TDecodedFrame& reply) {
  if (reply.Header.Code != 0) RaiseReplyError(reply);
}

// ---------------------------------------------------------------------------
// Connection

int TRemoteConnection::TimeoutMs() const { return session_.RemoteTimeout() * 1000; }

void TRemoteConnection::OpenSocket(std::uint8_t traceKind) {
  const std::uint32_t start = Ticks();
  try {
    // The host name wins; the address is used only when no name is set.
    const std::string& host =
        session_.RemoteHost().empty() ? session_.RemoteAddress() : session_.RemoteHost();
    const auto port = static_cast<std::uint16_t>(session_.RemotePort());
    socket_ = platform::TSocket::Connect(host, port, TimeoutMs());
  } catch (const platform::ESocketError& error) {
    // Closing before raising leaves the session marked as not connected, the state EnsureConnected
    // looks for.
    CloseConnection();
    RaiseRemote(KORVEL_REMOTECONNECT, error.Code());
  }
  // Set only once the socket is open, since SendRequest and WaitReply take this flag as leave to
  // use it.
  session_.SetConnected(true);
  Trace(traceKind, Elapsed(start), nullptr);
}

// Starts a new server session: the old session id, server token and sequence are forgotten, unlike
// Reconnect, which hands them back to the server. An open connection is left as it is.
void TRemoteConnection::Connect() {
  if (session_.Connected()) return;
  stopAsking_ = false;
  remoteSessionId_ = 0;
  serverToken_.reset();
  OpenSocket(TRemoteTraceRecord::kConnect);
  try {
    // The cipher key is the MD5 digest of the encryption password. It is set up even when frames
    // go plain, because the login block is enciphered in either case.
    const TDigest key = MD5String(session_.RemoteEncryptionPassword());
    frameCipher_.reset();
    cipher_ = session_.Engine().InitCrypto(key);
    frameCipher_ = std::make_unique<TEngineCipher>(session_.Engine(), *cipher_);
  } catch (const EKORVELEngineError&) {
    // A cipher that cannot be set up is reported as a failed connect, and the socket just opened
    // is closed with it.
    CloseConnection();
    RaiseRemote(KORVEL_REMOTECONNECT);
  } catch (const std::exception&) {
    CloseConnection();
    RaiseRemote(KORVEL_REMOTECONNECT);
  }
  // The id the server matches at reconnect: the connecting thread's, kept
  // for every later reconnect (also one made by the ping thread).
  clientId_ = static_cast<std::int32_t>(CurrentThreadId());
  clientName_ = (ComputerName() + std::to_string(CurrentProcessId())).substr(0, 255);
  token_ = NewToken();
  // The handshake sends 0 and later requests increment first, so the first numbered request after
  // a connect carries 1.
  sequence_ = 0;
  Handshake(false);
}

void TRemoteConnection::Handshake(bool reconnect) {
  // Logout and Ping can reach this through EnsureConnected with the lock already held, so
  // requestLock_ has to allow the same thread to take it again.
  TLockGuard guard(session_.requestLock_);
  // A reply still outstanding would otherwise be read as the answer to the handshake. ClaimAhead
  // clears its ticket before reconnecting, so this returns at once there and keeps the frame it is
  // about to resend.
  DiscardAhead();
  // While this is set, FinishRequest and WaitReply use no cipher, so the handshake travels plain
  // in both directions even with encryption on.
  connecting_ = true;
  try {
    // Not writer_ or aheadWriter_: during a reconnect one of those may hold the finished request
    // that goes out again afterwards.
    wire::TFrameWriter& writer = sideWriter_;
    if (reconnect) {
      writer.Begin(REQUEST_RECONNECT);
      wire::TReconnectRequest request;
      request.SessionId = remoteSessionId_;
      request.Encrypted = session_.RemoteEncryption();
      request.ClientName = clientName_;
      request.ClientId = clientId_;
      request.Token = serverToken_;
      request.Write(writer);
    } else {
      writer.Begin(REQUEST_CONNECTPARAMS);
      wire::TConnectRequest request;
      request.Encrypted = session_.RemoteEncryption();
      request.ClientName = clientName_;
      request.ClientId = clientId_;
      request.Write(writer);
    }
    // Sequence 0: the handshake only hands over the token.
    wire::AddRequestTrailer(writer, {0, token_});
    FinishRequest(writer);
    SendRequest(writer);
    const wire::TDecodedFrame reply = WaitReply();
    if (reply.Header.Code != 0) {
      // The reply owns its bytes, so its error can still be read after the socket is closed.
      CloseConnection();
      RaiseReplyError(reply);
    }
    // A reconnect keeps the session id, server token, version and reply form learned at connect;
    // its reply matters only for the code.
    if (!reconnect) {
      wire::TParamReader reader(reply.Payload());
      wire::TConnectReply values;
      try {
        values = wire::TConnectReply::Read(reader);
      } catch (const wire::EWireError& error) {
        CloseConnection();
        RaiseRemote(error.Code());
      }
      remoteSessionId_ = values.SessionId;
      serverToken_ = values.Token;
      session_.SetRemoteEngineVersion(values.ServerVersion);
      replyForm_ = values.ReplyForm;
    }
    connecting_ = false;
    sideWriter_.Shrink();
  } catch (...) {
    // Cleared on failure as well, or every later frame would go out and be decoded without the
    // cipher.
    connecting_ = false;
    sideWriter_.Shrink();
    throw;
  }
}

// Allows three refusals. With a wrong stored password, attempt 1 sends it, and attempts 2 and 3
// ask the login handler; the third refusal closes the connection and raises. Without a handler,
// attempt 2 already ends in KORVEL_REMOTEINVLOGIN because the names were cleared. A connection
// lost here is raised, not retried as in SendAndWait.
void TRemoteConnection::Login() {
  for (int attempt = 1;; ++attempt) {
    std::string user = session_.RemoteUser();
    std::string password = session_.RemotePassword();
    if (user.empty() || password.empty()) {
      const TRemoteLoginHandler& handler = session_.RemoteLoginHandler();
      if (!handler.Installed() || !handler(user, password)) {
        CloseConnection();
        TErrorContext context;
        context.ServerAddress = session_.GetRemoteAddressText();
        context.UserName = user;
        session_.Engine().RaiseDataEngineError(KORVEL_REMOTEINVLOGIN, context);
      }
      session_.SetRemoteUser(user);
      session_.SetRemotePassword(password);
      // Read back from the session, so what is sent is what later logins will find there.
      user = session_.RemoteUser();
      password = session_.RemotePassword();
    }
    EnsureConnected();
    ErrorCode result = 0;
    {
      TLockGuard guard(session_.requestLock_);
      DiscardAhead();
      // Always enciphered, whatever the frames are.
      std::vector<std::uint8_t> block = wire::BuildLoginBlock(user, password);
      frameCipher_->Encipher(block.data(), block.size());
      writer_.Begin(REQUEST_LOGIN);
      // The length is sent as a parameter of its own ahead of the block, and is taken after the
      // block is built.
      writer_.AddInt32(static_cast<std::int32_t>(block.size()));
      writer_.AddParam(block);
      wire::AddRequestTrailer(writer_, {++sequence_, token_});
      FinishRequest(writer_);
      SendRequest(writer_);
      const wire::TDecodedFrame reply = WaitReply();
      writer_.Shrink();
      result = reply.Header.Code;
      // A refused name or password leaves the connection open for the next attempt; any other
      // error ends it.
      if (result != 0 && result != KORVEL_REMOTEINVLOGIN) {
        CloseConnection();
        RaiseReplyError(reply);
      }
    }
    if (result == 0) {
      session_.SetLoggedIn(true);
      if (session_.RemotePing()) StartPing();
      return;
    }
    // Empty names are what makes the next pass ask the handler instead of sending the refused pair
    // again.
    session_.SetRemoteUser({});
    session_.SetRemotePassword({});
    if (attempt >= 3) {
      CloseConnection();
      TErrorContext context;
      context.ServerAddress = session_.GetRemoteAddressText();
      context.UserName = user;
      session_.Engine().RaiseDataEngineError(KORVEL_REMOTEINVLOGIN, context);
    }
  }
}

void TRemoteConnection::Logout() noexcept {
  if (!session_.LoggedIn()) return;
  // Before the lock is taken: the join waits for a ping in progress, and that ping needs
  // requestLock_, so joining while holding it could deadlock.
  StopPing();
  try {
    TLockGuard guard(session_.requestLock_);
    // No reply to the logout is awaited; the connection is closed right after.
    const auto send = [this] {
      writer_.Begin(REQUEST_LOGOUT);
      wire::AddRequestTrailer(writer_, {++sequence_, token_});
      FinishRequest(writer_);
      SendRequest(writer_);
    };
    try {
      DiscardAhead();
    } catch (...) {
      // Whatever became of that reply, the logout goes.
    }
    try {
      EnsureConnected();
      send();
    } catch (...) {
      try {
        Reconnect();
        SendRequest(writer_);
      } catch (...) {
        // A second failure ends the logout all the same.
      }
    }
    writer_.Shrink();
  } catch (...) {
    // Never raises: the session ends whatever the server heard.
  }
  // Reached whether or not the logout went out, so the session does not stay logged in on the
  // client.
  session_.SetLoggedIn(false);
  CloseConnection();
}

// May be called in any state and more than once. It keeps the session id, tokens, cipher and
// sequence, which Reconnect needs to resume the same server session.
void TRemoteConnection::CloseConnection() noexcept {
  // A reply still on its way is lost with the socket.
  aheadTicket_ = 0;
  if (session_.Connected()) {
    socket_.Close();
    // Cleared before the trace, so a trace handler already sees the connection as closed.
    session_.SetConnected(false);
    try {
      Trace(TRemoteTraceRecord::kDisconnect, 0, nullptr);
    } catch (...) {
      // A trace handler that fails does not keep the connection open.
    }
  }
  // Also covers a socket that is open while the session is not marked connected, as
  // CheckInvariants demands.
  socket_.Close();
}

void TRemoteConnection::EnsureConnected() {
  if (!session_.Connected()) Reconnect();
}

void TRemoteConnection::Reconnect() {
  // A handler that declined and asked not to be asked again ends each later attempt here, until
  // Connect clears the flag.
  if (stopAsking_) throw ERemoteAbort();
  const TRemoteReconnectHandler& handler = session_.RemoteReconnectHandler();
  if (handler.Installed()) {
    bool continueOn = true;
    bool stopAsking = stopAsking_;
    handler(continueOn, stopAsking);
    stopAsking_ = stopAsking;
    if (!continueOn) throw ERemoteAbort();
    // Agreeing to continue cancels a wish to stop asking given in the same call.
    stopAsking_ = false;
  }
  // If the connection is still up, only the handshake is repeated on it.
  if (!session_.Connected()) OpenSocket(TRemoteTraceRecord::kReconnect);
  if (!cipher_) {
    // Never connected: the cipher comes from the password as at connect.
    cipher_ = session_.Engine().InitCrypto(MD5String(session_.RemoteEncryptionPassword()));
    frameCipher_ = std::make_unique<TEngineCipher>(session_.Engine(), *cipher_);
  }
  Handshake(true);
}

// ---------------------------------------------------------------------------
// One exchange

void TRemoteConnection::FinishRequest(wire::TFrameWriter& writer) {
  wire::TPackOptions options;
  options.Digest = session_.Engine().SignatureDigest();
  options.Compression = session_.RemoteCompression();
  options.PeerVersion = session_.RemoteEngineVersion();
  // Must be the same condition as in WaitReply, or one direction would be enciphered and the other
  // not.
  options.Cipher = (session_.RemoteEncryption() && !connecting_) ? frameCipher_.get() : nullptr;
  options.Compressor = compressor_.get();
  (void)writer.Finish(options);
  lastRequestHeader_ = writer.Header();
}

void TRemoteConnection::SendRequest(const wire::TFrameWriter& writer) {
  const std::uint32_t start = Ticks();
  lastPercent_ = 0;
  // Not being connected counts as a failed send and raises KORVEL_REMOTECOMMLOST, the code on
  // which SendAndWait reconnects.
  const bool sent = session_.Connected() &&
                    wire::SendFrame(socket_, writer.Frame(), [this](std::size_t bytes, std::size_t total) {
                      ReportProgress(true, bytes, total);
                    });
  if (!sent) {
    CloseConnection();
    RaiseRemote(KORVEL_REMOTECOMMLOST);
  }
  Trace(TRemoteTraceRecord::kRequest, Elapsed(start), &writer.Header());
}

// Keeps a buffer only if it is larger than the one held and no larger than 8 MiB. With 64 KiB
// held, 1 MiB replaces it and 16 MiB is refused; a refused buffer stays with the caller. Clearing
// drops the contents but keeps the capacity.
void KeepReplyBuffer(std::vector<std::uint8_t>&& buffer) noexcept {
  if (buffer.capacity() > kKeptReplyBytes || buffer.capacity() <= keptReplyBuffer.capacity()) return;
  keptReplyBuffer = std::move(buffer);
  keptReplyBuffer.clear();
}

// Reads frames until one is not a callback, serving the callbacks on the way. A final reply with
// an error code is returned, not raised; the caller decides through CheckReply or by looking at
// the code.
wire::TDecodedFrame TRemoteConnection::WaitReply() {
  // The buffer is taken out of the thread's slot, so another wait on this thread, started from a
  // handler, does not share it.
  std::vector<std::uint8_t> frame = std::move(keptReplyBuffer);
  keptReplyBuffer = {};
  frame.clear();
  bool unknownKind = false;
  for (;;) {
    const std::uint32_t start = Ticks();
    wire::TReceiveOptions options;
    options.OwnDigest = session_.Engine().SignatureDigest();
    options.TimeoutMs = TimeoutMs();
    lastPercent_ = 0;
    options.Progress = [this](std::size_t bytes, std::size_t total) {
      ReportProgress(false, bytes, total);
    };
    const wire::TReceiveResult result =
        session_.Connected() ? wire::ReceiveFrame(socket_, frame, options)
                             : wire::TReceiveResult::Failed;
    if (result == wire::TReceiveResult::TimedOut) {
      const TRemoteTimeoutHandler& handler = session_.RemoteTimeoutHandler();
      if (!handler.Installed()) {
        CloseConnection();
        RaiseRemote(KORVEL_REMOTECOMMLOST, platform::kSocketTimedOut);
      }
      // Unless the handler says otherwise, the wait ends.
      bool continueWaiting = false;
      handler(continueWaiting);
      if (continueWaiting) continue;
      // A late reply would be taken for the answer to the next request, so giving up the wait also
      // gives up the connection.
      CloseConnection();
      throw ERemoteAbort();
    }
    if (result == wire::TReceiveResult::Failed) {
      CloseConnection();
      RaiseRemote(KORVEL_REMOTECOMMLOST);
    }
    wire::TDecodedFrame reply;
    try {
      // Looked up for every frame, with the same test as FinishRequest.
      wire::TFrameCipher* cipher =
          (session_.RemoteEncryption() && !connecting_) ? frameCipher_.get() : nullptr;
      reply = wire::DecodeFrame(std::move(frame), cipher, compressor_.get());
    } catch (const wire::EWireError& error) {
      // A frame that is not one leaves the stream out of step.
      if (error.Code() == KORVEL_REMOTECOMMLOST) CloseConnection();
      RaiseRemote(error.Code());
    }
    Trace(TRemoteTraceRecord::kReply, Elapsed(start), &reply.Header);
    if (reply.Header.Code != KORVEL_REMOTECALLBACK) {
      // After a callback of a kind this client does not know, the final
      // reply is read (the stream stays in step) and the request fails.
      if (unknownKind) RaiseRemote(KORVEL_REMOTECALLBACK);
      return reply;
    }
    if (!ServeCallback(reply)) unknownKind = true;
  }
}

// The span points into this reply or into scratch, so both must stay alive and unchanged while it
// is used. Scratch is written only when the values were split into Params.
std::span<const std::uint8_t> TRemoteReply::Values(std::vector<std::uint8_t>& scratch) const {
  if (Packed) return Payload;
  scratch = wire::PackParams(Params);
  return scratch;
}

// Splits a payload into copied parameters; an empty payload gives an empty list. Malformed input
// raises EWireError, which ReplyValues turns into an engine error.
TRemoteReply ReadReplyValues(std::span<const std::uint8_t> payload) {
  TRemoteReply values;
  wire::TParamReader reader(payload);
  while (!reader.AtEnd()) values.Params.push_back(Bytes(reader.Next()));
  return values;
}

bool ReadRemoteCallback(wire::TParamReader& reader, std::int64_t serverVersion,
                        TRemoteCallback& callback) {
  // The fields follow in wire order, so the reads cannot be rearranged. An unknown kind returns
  // false with the rest unread; a truncated one raises EWireError.
  callback.Kind = reader.ReadInt16();
  switch (callback.Kind) {
    case wire::kCallbackPassword:
      break;
    case wire::kCallbackRecordFilter:
      callback.Record = Bytes(reader.Next());
      callback.Value = reader.ReadInt32();
      // Our server names the filter that asks; a server that does not
      // leaves the question to the cursor's callback filters together.
      if (!reader.AtEnd()) callback.FilterHandle = reader.ReadInt32();
      break;
    case wire::kCallbackProgress:
      callback.Percent = reader.ReadInt16();
      break;
    case wire::kCallbackQueryProgress:
      callback.Percent = reader.ReadInt16();
      // The server sends its own default with the question. If no sink changes it, Answer returns
      // it as it came.
      callback.Abort = reader.ReadBool();
      break;
    case wire::kCallbackProgressMessage:
      callback.Text = reader.ReadText();
      callback.Percent = reader.ReadInt16();
      break;
    case wire::kCallbackMessage:
      callback.Text = reader.ReadText();
      break;
    case wire::kCallbackDataLoss:
      callback.Cause = reader.ReadByte();
      callback.Text = reader.ReadText();
      callback.Continue = reader.ReadBool();
      callback.StopAsking = reader.ReadBool();
      break;
    case wire::kCallbackProcedureProgress:
      callback.Text = reader.ReadText();
      callback.Percent = reader.ReadInt16();
      callback.Abort = reader.ReadBool();
      break;
    case wire::kCallbackRecordError:
      callback.Record = Bytes(reader.Next());
      callback.SecondRecord = Bytes(reader.Next());
      callback.Value = reader.ReadInt32();
      callback.Flag = reader.ReadByte();
      // Older servers do not send this byte; reading it regardless would shift the error reply
      // that follows by one byte.
      if (serverVersion >= wire::kVersionApplyErrorByte) callback.ExtraFlag = reader.ReadByte();
      callback.Error = wire::TErrorReply::Read(reader, serverVersion);
      break;
    default:
      return false;
  }
  return true;
}

// Returns false only for a kind it cannot read, and then sends no answer. WaitReply notes that and
// fails the request once the final reply is in.
bool TRemoteConnection::ServeCallback(const wire::TDecodedFrame& frame) {
  TRemoteCallback callback;
  try {
    wire::TParamReader reader(frame.Payload());
    if (!ReadRemoteCallback(reader, session_.RemoteEngineVersion(), callback)) return false;
  } catch (const wire::EWireError& error) {
    // The server waits for an answer we cannot give: the stream is lost.
    CloseConnection();
    RaiseRemote(error.Code());
  }

  bool served = false;
  // The sink added last is asked first, and the first to serve the callback ends the search. With
  // quiet_ set none is asked.
  for (auto it = sinks_.rbegin(); it != sinks_.rend() && !served && !quiet_; ++it) {
    served = (*it)->ServeRemoteCallback(callback);
  }
  if (quiet_) {
    // Nobody waits for this reply: the answers a server assumes when none
    // comes, so its request ends as it would without the asking.
    callback.Accept = false;
    callback.Continue = false;
    callback.Action = 0;
  } else if (!served) {
    // The session's own kinds; any other unserved question gets the answer
    // a server assumes when none comes, so the request still completes.
    if (callback.Kind == wire::kCallbackPassword) {
      callback.Accept = session_.DoPassword();
    } else if (callback.Kind == wire::kCallbackProcedureProgress) {
      const TProcedureProgressHandler& handler = session_.ProcedureProgressHandler();
      if (handler.Installed()) {
        // The handler speaks of continuing; the wire of aborting.
        bool continueOn = !callback.Abort;
        // Both values are passed in as the current state; a handler that leaves continueOn alone
        // keeps the server's default.
        handler(callback.Text, callback.Percent, continueOn);
        callback.Abort = !continueOn;
      }
    } else if (callback.Kind == wire::kCallbackDataLoss) {
      callback.Continue = false;
    } else if (callback.Kind == wire::kCallbackRecordFilter) {
      callback.Accept = false;
    } else if (callback.Kind == wire::kCallbackRecordError) {
      callback.Action = 0;
    }
  }
  // The answer has to go out before WaitReply receives again, because the server sends nothing
  // further until it has it.
  if (IsQuestion(callback.Kind)) Answer(callback);
  return true;
}

void TRemoteConnection::Answer(const TRemoteCallback& callback) {
  // The pending request stays untouched in its own writer, ready to be resent if the connection
  // drops during the callback. The answer carries no trailer and uses up no sequence number.
  wire::TFrameWriter& writer = sideWriter_;
  writer.Begin(REQUEST_CALLBACKRESPONSE);
  switch (callback.Kind) {
    case wire::kCallbackPassword:
    case wire::kCallbackRecordFilter:
      writer.AddInt32(callback.Accept ? 1 : 0);
      break;
    case wire::kCallbackQueryProgress:
    case wire::kCallbackProcedureProgress:
      writer.AddBool(callback.Abort);
      break;
    case wire::kCallbackDataLoss:
      writer.AddBool(callback.Continue);
      writer.AddBool(callback.StopAsking);
      break;
    case wire::kCallbackRecordError:
      writer.AddByte(callback.Action);
      break;
    default:
      break;
  }
  // The request being answered keeps its header as the last one.
  const wire::TFrameHeader kept = lastRequestHeader_;
  // FinishRequest overwrites lastRequestHeader_, hence the save before it and the restore after.
  FinishRequest(writer);
  lastRequestHeader_ = kept;
  SendRequest(writer);
}

// Expects a finished frame in writer_. The frame survives Reconnect because the handshake is built
// in sideWriter_. If Reconnect itself fails, its exception leaves from here and there is no second
// send.
wire::TDecodedFrame TRemoteConnection::SendAndWait() {
  bool retried = false;
  for (;;) {
    try {
      SendRequest(writer_);
      return WaitReply();
    } catch (const EKORVELEngineError& error) {
      // Only a lost connection is worth a second try; the same frame (same
      // sequence number) goes again, once.
      if (retried || error.ErrorCode() != KORVEL_REMOTECOMMLOST) throw;
      retried = true;
      Reconnect();
    }
  }
}

// The whole path of an ordinary request. It does not hold requestLock_ across the exchange, so a
// caller must hold it while the ping thread may run.
TRemoteReply TRemoteConnection::Exchange(const TRemoteRequest& request) {
  // Shrinks on every way out, but not before: SendAndWait may need the frame a second time.
  struct TShrink {
    TRemoteConnection& owner;
    ~TShrink() { owner.writer_.Shrink(); }
  } shrink{*this};
  // An unread reply to a request sent ahead comes first in the stream and would be taken for this
  // one's.
  DiscardAhead();
  EnsureConnected();
  writer_.Begin(request.Code);
  AddParams(writer_, request);
  // Requests without a trailer do not advance the sequence.
  if (wire::CarriesTrailer(request.Code)) wire::AddRequestTrailer(writer_, {++sequence_, token_});
  FinishRequest(writer_);
  wire::TDecodedFrame reply = SendAndWait();
  CheckReply(reply);
  return ReplyValues(reply, request.PackedReply);
}

TRemoteReply TRemoteConnection::ReplyValues(wire::TDecodedFrame& reply, bool packedReply) {
  try {
    if (!packedReply) return ReadReplyValues(reply.Payload());
    TRemoteReply packed;
    // Walks the parameters once without copying, so a malformed payload is reported here and not
    // later by whoever reads the packed bytes.
    wire::TParamReader check(reply.Payload());
    while (!check.AtEnd()) check.Skip();
    packed.Packed = true;
    // The frame's own buffer becomes the payload: moved within it, not
    // copied into fresh memory.
    packed.Payload = std::move(reply.Bytes);
    const auto offset = static_cast<std::ptrdiff_t>(reply.PayloadOffset);
    // With an offset of 20 and a length of 100, the first 20 bytes are removed and the resize then
    // cuts whatever follows the 100.
    if (offset != 0) packed.Payload.erase(packed.Payload.begin(), packed.Payload.begin() + offset);
    packed.Payload.resize(reply.PayloadLength);
    return packed;
  } catch (const wire::EWireError& error) {
    RaiseRemote(error.Code());
  }
}

// ---------------------------------------------------------------------------
// A request sent ahead

std::uint64_t TRemoteConnection::SendAhead(const TRemoteRequest& request) {
  // Only one request may be outstanding, so an earlier one is read off and its ticket becomes
  // stale.
  DiscardAhead();
  // Sending ahead never opens a connection. Ticket 0 tells the caller that nothing is on its way,
  // and ClaimAhead refuses it.
  if (!session_.Connected()) return 0;
  aheadWriter_.Begin(request.Code);
  AddParams(aheadWriter_, request);
  if (wire::CarriesTrailer(request.Code)) {
    wire::AddRequestTrailer(aheadWriter_, {++sequence_, token_});
  }
  FinishRequest(aheadWriter_);
  const bool wasQuiet = quiet_;
  // Keeps the send progress handler from hearing of a request nobody is waiting for yet.
  quiet_ = true;
  try {
    SendRequest(aheadWriter_);
  } catch (const EKORVELEngineError&) {
    // The send closed the connection; the block is asked for again when it
    // is wanted, reconnecting then as any request does.
    quiet_ = wasQuiet;
    aheadWriter_.Shrink();
    return 0;
  }
  quiet_ = wasQuiet;
  aheadPacked_ = request.PackedReply;
  aheadTicket_ = ++lastTicket_;
  return aheadTicket_;
}

// Returns nothing for ticket 0 or a ticket that was dropped, replaced or lost with the connection;
// the caller then has to make the request anew. Callbacks met while waiting here are served
// normally, since quiet_ is not set.
std::optional<TRemoteReply> TRemoteConnection::ClaimAhead(std::uint64_t ticket) {
  if (ticket == 0 || ticket != aheadTicket_) return std::nullopt;
  // Cleared before the wait, so that a reconnect does not try to discard this very reply.
  aheadTicket_ = 0;
  struct TShrink {
    TRemoteConnection& owner;
    ~TShrink() { owner.aheadWriter_.Shrink(); }
  } shrink{*this};
  wire::TDecodedFrame reply;
  try {
    reply = WaitReply();
  } catch (const EKORVELEngineError& error) {
    // As for any request: only a lost connection is worth a second try,
    // with the same frame (the same sequence number), once.
    if (error.ErrorCode() != KORVEL_REMOTECOMMLOST) throw;
    Reconnect();
    SendRequest(aheadWriter_);
    reply = WaitReply();
  }
  CheckReply(reply);
  return ReplyValues(reply, aheadPacked_);
}

void TRemoteConnection::DropAhead(std::uint64_t ticket) {
  // A stale ticket is ignored, or it would throw away a newer request's reply.
  if (ticket != 0 && ticket == aheadTicket_) DiscardAhead();
}

// Reads the outstanding reply and throws it away, error code included, to bring the stream back in
// step. Questions met on the way get the quiet answers from ServeCallback.
void TRemoteConnection::DiscardAhead() {
  if (aheadTicket_ == 0) return;
  aheadTicket_ = 0;
  struct TRestore {
    TRemoteConnection& owner;
    bool wasQuiet;
    ~TRestore() {
      owner.quiet_ = wasQuiet;
      owner.aheadWriter_.Shrink();
    }
  } restore{*this, quiet_};
  // Set after the guard above has copied the old value, which it puts back on every exit.
  quiet_ = true;
  try {
    wire::TDecodedFrame reply = WaitReply();
    KeepReplyBuffer(std::move(reply.Bytes));
  } catch (const EKORVELEngineError& error) {
    // A reply of an unknown callback kind was still read whole; anything
    // else leaves the stream in doubt, and the next request reconnects.
    if (error.ErrorCode() != KORVEL_REMOTECALLBACK) CloseConnection();
  }
}

// ---------------------------------------------------------------------------
// Ping

void TRemoteConnection::Ping() noexcept {
  // Silences progress reports during the ping and makes PingLoop skip a turn if another caller is
  // already pinging.
  pinging_ = true;
  try {
    TLockGuard guard(session_.requestLock_);
    // A ping has no trailer and takes no sequence number, and no reply is read for it.
    const auto send = [this] {
      sideWriter_.Begin(REQUEST_PING);
      FinishRequest(sideWriter_);
      SendRequest(sideWriter_);
    };
    try {
      EnsureConnected();
      send();
    } catch (...) {
      try {
        Reconnect();
        // Built again, not just resent: the handshake in Reconnect has used sideWriter_ in the
        // meantime.
        send();
      } catch (...) {
        // A ping that cannot go out is dropped; the next request reconnects.
      }
    }
    sideWriter_.Shrink();
  } catch (...) {
    // Never raises on the ping thread.
  }
  pinging_ = false;
}

void TRemoteConnection::StartPing() {
  // A thread that is already running is kept. StopPing joins it, after which a new one can be
  // started.
  if (pingThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(pingMutex_);
    pingStop_ = false;
  }
  pingThread_ = std::thread([this] { PingLoop(); });
}

// Waits for a ping in progress, so it must not be called from the ping thread or while holding
// requestLock_.
void TRemoteConnection::StopPing() noexcept {
  if (!pingThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(pingMutex_);
    pingStop_ = true;
  }
  pingWake_.notify_all();
  pingThread_.join();
}

void TRemoteConnection::PingLoop() {
  // Read once, so a changed interval counts from the next StartPing. Zero or negative values
  // become one second.
  const auto interval = std::chrono::seconds(std::max<int>(1, session_.RemotePingInterval()));
  std::unique_lock<std::mutex> lock(pingMutex_);
  while (!pingStop_) {
    // The predicate is checked under the mutex, so a stop set before the wait begins is not missed
    // and spurious wakeups do not cause a ping.
    if (pingWake_.wait_for(lock, interval, [this] { return pingStop_; })) break;
    if (pinging_) continue;
    // Released during the ping, so StopPing can set the flag without waiting for the network.
    lock.unlock();
    Ping();
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// Progress and trace

void TRemoteConnection::ReportProgress(bool sending, std::size_t bytes, std::size_t total) {
  if (pinging_ || quiet_) return;
  const TRemoteProgressHandler& handler =
      sending ? session_.RemoteSendProgressHandler() : session_.RemoteReceiveProgressHandler();
  if (!handler.Installed()) return;
  if (bytes == 0) {
    lastPercent_ = 0;
    handler(0, 0);
    return;
  }
  // 300 of 1200 bytes gives 25; an empty total counts as finished.
  const auto percent = static_cast<std::uint8_t>(total == 0 ? 100 : bytes * 100 / total);
  // With a step of 5 and 25 reported last, the next call comes at 30 or above. 100 is let through
  // however small the step since the last report.
  if (percent == 100 || percent >= lastPercent_ + session_.GetProgressStep()) {
    lastPercent_ = percent;
    handler(static_cast<std::int64_t>(bytes), percent);
  }
}

void TRemoteConnection::Trace(std::uint8_t kind, std::int32_t duration,
                              const wire::TFrameHeader* header) {
  if (!session_.RemoteTrace() || !session_.RemoteTraceHandler().Installed()) return;
  TRemoteTraceRecord record;
  record.DateTime = LocalNow();
  record.Kind = kind;
  record.Duration = duration;
  record.Encryption = session_.RemoteEncryption() ? 1 : 0;
  record.Compression = session_.RemoteCompression();
  record.Host = session_.RemoteHost();
  record.Address = session_.RemoteAddress();
  record.Port = session_.RemotePort();
  record.Service = session_.RemoteService();
  record.User = session_.RemoteUser();
  // The header fills the request fields for a sent frame and the reply fields for a received one;
  // connects and disconnects pass no header.
  if (header != nullptr && kind == TRemoteTraceRecord::kRequest) {
    record.RequestCode = static_cast<std::int16_t>(header->Code);
    record.RequestName = TDataEngine::GetRequestName(header->Code);
    record.RequestSize = header->TotalLength;
  }
  if (header != nullptr && kind == TRemoteTraceRecord::kReply) {
    record.ReplyCode = static_cast<std::int16_t>(header->Code);
    record.ReplyName = TDataEngine::GetErrorName(header->Code);
    record.ReplySize = header->TotalLength;
  }
  session_.RemoteTraceHandler()(record);
}

// ---------------------------------------------------------------------------
// Sinks and invariants

void TRemoteConnection::PopSink(IRemoteCallbackSink* sink) {
  // Only the sink on top is removed; any other pointer is ignored, so sinks have to be taken off
  // in the reverse of the order they were added.
  if (!sinks_.empty() && sinks_.back() == sink) sinks_.pop_back();
}

// Holds between requests, not within them: connecting_, for one, is rightly set in the middle of a
// handshake.
void TRemoteConnection::CheckInvariants() const {
  if (!session_.Connected() && socket_.IsOpen()) {
    throw std::logic_error("remote connection 1: a socket is open while not connected");
  }
  if (session_.Connected() && (!socket_.IsOpen() || !cipher_)) {
    throw std::logic_error("remote connection 2: connected without a socket or a cipher");
  }
  if (connecting_) throw std::logic_error("remote connection 3: a handshake is left unfinished");
  if (aheadTicket_ != 0 && !session_.Connected()) {
    throw std::logic_error("remote connection 6: a request is outstanding without a connection");
  }
  if (pingThread_.joinable() && !session_.LoggedIn()) {
    throw std::logic_error("remote connection 5: the ping runs while not logged in");
  }
}

// Registers a sink for the length of a block. The sink and session are held by reference and must
// outlive the scope, and nested scopes must end innermost first.
TRemoteCallbackScope::TRemoteCallbackScope(TDataSession& session, IRemoteCallbackSink& sink)
    : session_(session), sink_(sink) {
  session_.PushCallbackSink(&sink_);
}

TRemoteCallbackScope::~TRemoteCallbackScope() { session_.PopCallbackSink(&sink_); }

}  // namespace korvel
