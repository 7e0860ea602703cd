/*
 * Lets a handler in the middle of a request send the client a callback frame and, for a question,
 * wait for the answer on the same connection. RunCallback sets the current exchange aside on
 * saved_, sends the callback, has WaitForCallbackResponse serve the few requests allowed
 * meanwhile, reads the answer and puts the exchange back. InstallSessionCallbacks hooks the engine
 * session to these questions and to the lookups of paths and rights. The password and progress
 * handlers find the connection thread anew at each call.
 */
#include "server/server_callbacks.h"

#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "server/session_rights.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"

namespace korvel {

// ---------------------------------------------------------------------------
// The exchange (TBaseThread)

void TBaseThread::SaveRequest() {
  TSavedRequest saved;
  saved.Request = std::move(request_);
  saved.Code = requestCode_;
  saved.ReadPosition = readPosition_;
  saved.ResultCode = resultCode_;
  saved.Reply = std::move(reply_);
  saved.ReplyPacked = replyPacked_;
  saved.CloseAfterReply = closeAfterReply_;
  saved.ReplyLevel = replyLevel_;
  saved_.push_back(std::move(saved));
  // Moved-from buffers get a fresh state, so the callback's frame starts empty and no packed flag
  // carries over from the waiting request.
  request_ = {};
  reply_ = wire::TFrameWriter();
  replyPacked_ = false;
}

void TBaseThread::RestoreRequest() {
  // The newest entry goes first, so nested callbacks unwind in reverse order; the pop comes last
  // because saved refers into saved_.
  TSavedRequest& saved = saved_.back();
  request_ = std::move(saved.Request);
  requestCode_ = saved.Code;
  readPosition_ = saved.ReadPosition;
  resultCode_ = saved.ResultCode;
  reply_ = std::move(saved.Reply);
  replyPacked_ = saved.ReplyPacked;
  closeAfterReply_ = saved.CloseAfterReply;
  replyLevel_ = saved.ReplyLevel;
  saved_.pop_back();
}

bool TBaseThread::AllowedDuringCallback(std::uint16_t code) const {
  // Nothing that could free or change what the waiting handler works on.
  switch (code) {
    case REQUEST_PING:
    case REQUEST_ADDPASSWORD:
    case REQUEST_DELPASSWORD:
    case REQUEST_DELALLPASSWORDS:
    case REQUEST_CALLBACKRESPONSE:
      return true;
    default:
      return false;
  }
}

bool TBaseThread::WaitForCallbackResponse() {
  while (!terminated_ && !closed_) {
    TReceiveStatus status = TReceiveStatus::kBad;
    try {
      status = ReceiveRequest();
    } catch (...) {
      status = TReceiveStatus::kBad;
    }
    if (status != TReceiveStatus::kFrame) {
      CloseConnection();
      return false;
    }
    try {
      UnpackRequest();
    } catch (...) {
      CloseConnection();
      return false;
    }
    const std::uint16_t code = requestCode_;
    if (code == REQUEST_CALLBACKRESPONSE) return true;
    if (AnswerRepeatedRequest()) continue;
    const std::optional<wire::TRequestTrailer> trailer = CurrentTrailer();
    resultCode_ = 0;
    replyPacked_ = false;
    closeAfterReply_ = false;
    if (AllowedDuringCallback(code)) {
      DispatchRequest(code);
    } else {
      SendRequestRejected();
    }
    if (terminated_ || closed_) return false;
    if (code != REQUEST_PING) {
      // If the handler packed no reply, the client still gets a rejection. A ping gets no reply
      // from this loop.
      if (!replyPacked_) SendRequestRejected();
      // Stored under the request's trailer before sending, so the session has the reply even when
      // the send fails.
      if (trailer && Session() != nullptr) Session()->SaveReply(*trailer, reply_.Frame());
      if (!SendReply() || closeAfterReply_) {
        CloseConnection();
        return false;
      }
    }
    request_ = {};
  }
  return false;
}

bool TBaseThread::RunCallback(std::int16_t kind, const std::function<void()>& write,
                              const std::function<void()>& read, bool question) {
  // saved_ holds one entry per callback in progress, so its size is the nesting depth. A refusal
  // here leaves the waiting request untouched.
  if (terminated_ || closed_ || saved_.size() >= kMaxCallbackDepth) return false;
  SaveRequest();
  struct TRestore {
    TBaseThread& Thread;
    // Runs on every way out, exceptions included, so the interrupted handler finds its read
    // position and half-built reply as it left them.
    ~TRestore() { Thread.RestoreRequest(); }
  } restore{*this};
  resultCode_ = KORVEL_REMOTECALLBACK;
  BeginReply();
  WriteReplyBlock(&kind, sizeof kind);
  if (write) write();
  PackReply();
  const bool sent = SendReply();
  // A notification returns false whether or not it was sent, so the result means something only
  // for a question.
  if (!question) return false;
  if (!sent) {
    CloseConnection();
    return false;
  }
  if (!WaitForCallbackResponse()) return false;
  try {
    // The read step must copy the answer into the caller's variables: request_ goes back to the
    // waiting request when this function returns.
    if (read) read();
  } catch (const EKORVELEngineError&) {
    // A malformed answer counts as none.
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The engine session's handlers

namespace {

TServerThread* CurrentThreadOf(TServerSession& session) {
  // Null when the session has no thread or one of another type; the password question then counts
  // as declined, and procedure progress leaves continueOn as it was.
  return dynamic_cast<TServerThread*>(session.Thread());
}

bool PasswordQuestion(void* data, TDataSession&) {
  auto& session = *static_cast<TServerSession*>(data);
  TServerThread* thread = CurrentThreadOf(session);
  return thread != nullptr && thread->PasswordCallback();
}

void ProcedureProgress(void* data, const std::string& status, std::int32_t progress,
                       bool& continueOn) {
  auto& session = *static_cast<TServerSession*>(data);
  TServerThread* thread = CurrentThreadOf(session);
  if (thread != nullptr) thread->ProcedureProgressCallback(status, progress, continueOn);
}

void ResolveDatabase(void* data, const std::string& name, std::string& path) {
  auto& session = *static_cast<TServerSession*>(data);
  path = session.ResolveDatabasePath(name);
}

void DatabaseRights(void* data, const std::string& name, std::uint32_t& rights) {
  auto& session = *static_cast<TServerSession*>(data);
  rights = DatabaseRightsOf(session.Server().Configuration(), session.UserName(), name);
}

void RightCheck(void* data, TDataDirectory& directory, std::uint32_t right, bool& granted) {
  auto& session = *static_cast<TServerSession*>(data);
  // Raises when the right is missing, so a refusal leaves as an exception and granted is written
  // only on success.
  CheckDatabaseRight(session.Server().Configuration(), session.UserName(), directory.Name(), right);
  granted = true;
}

}  // namespace

void InstallSessionCallbacks(TServerSession& session) {
  TDataSession& engineSession = session.EngineSession();
  // The handlers hold the session's bare address, so the session must outlive every call made
  // through them.
  engineSession.SetPasswordHandler({&PasswordQuestion, &session});
  engineSession.SetProcedureProgressHandler({&ProcedureProgress, &session});
  engineSession.SetDatabasePathHandler({&ResolveDatabase, &session});
  engineSession.SetDatabaseRightsHandler({&DatabaseRights, &session});
  engineSession.SetDatabaseRightCheckHandler({&RightCheck, &session});
}

bool TServerThread::PasswordCallback() {
  std::int32_t retry = 0;
  const bool answered = RunCallback(
      wire::kCallbackPassword, nullptr, [&] { (void)ReadRequestBlock(&retry, sizeof retry); }, true);
  // The client may add passwords while the question is open, then answer with a nonzero retry; a
  // lost client counts as no.
  return answered && retry != 0;
}

void TServerThread::BackupProgressCallback(const std::string& text, std::uint16_t percent) {
  (void)RunCallback(
      wire::kCallbackProgressMessage,
      [&] {
        // At most 255 bytes of text are sent: a 300-byte text loses its last 45.
        WriteReplyBlock(text.data(), std::min<std::size_t>(text.size(), 255));
        WriteReplyBlock(&percent, sizeof percent);
      },
      nullptr, false);
}

void TServerThread::BackupLogCallback(const std::string& text) {
  (void)RunCallback(
      wire::kCallbackMessage,
      [&] { WriteReplyBlock(text.data(), std::min<std::size_t>(text.size(), 255)); }, nullptr,
      false);
}

}  // namespace korvel
