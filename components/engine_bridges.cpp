// The bridges from the core's hook slots to the engine component's events.
// An engine-level event installs its bridge while assigned and removes it
// (an empty handler) when cleared, so the core runs its built-in behaviour
// without one. The server bridges stay installed and do nothing while their
// event is unassigned. No locking is added around events: they run on the
// thread the core calls them from.

#include "components/korvel_engine.h"

#include "components/custom_function_result.h"
#include "components/korvel_session.h"

namespace korvel {

// Each setter stores the event in the component and then gives the core a lambda that captures
// only `this`, puts the engine in front as sender and forwards the arguments. The lambda reads the
// stored member when it runs, so the component must outlive the core's use of it. The custom
// function and server procedure bridges do more than forward: they load raw parameter blocks into
// parameter objects before the event and convert its outcome into the core's form afterwards.
// Values passed by reference carry the handler's answer back.
void TKORVELEngine::SetOnCryptoInit(TCryptoInitEvent event) {
  onCryptoInit_ = std::move(event);
  // The test reads the member because `event` has been moved from and no longer tells whether a
  // handler was given.
  if (!onCryptoInit_) return core_->SetOnCryptoInit(nullptr);
  core_->SetOnCryptoInit([this](std::span<const std::uint8_t> key) { return onCryptoInit_(*this, key); });
}

void TKORVELEngine::SetOnEncryptBlock(TCryptoBlockEvent event) {
  onEncryptBlock_ = std::move(event);
  if (!onEncryptBlock_) return core_->SetOnEncryptBlock(nullptr);
  // The block arrives as a bare pointer without a length, so the handler has to know the cipher's
  // block size itself.
  core_->SetOnEncryptBlock(
      [this](TCipherContext& context, std::uint8_t* block) { onEncryptBlock_(*this, context, block); });
}

void TKORVELEngine::SetOnDecryptBlock(TCryptoBlockEvent event) {
  onDecryptBlock_ = std::move(event);
  if (!onDecryptBlock_) return core_->SetOnDecryptBlock(nullptr);
  core_->SetOnDecryptBlock(
      [this](TCipherContext& context, std::uint8_t* block) { onDecryptBlock_(*this, context, block); });
}

void TKORVELEngine::SetOnCryptoReset(TCryptoResetEvent event) {
  onCryptoReset_ = std::move(event);
  if (!onCryptoReset_) return core_->SetOnCryptoReset(nullptr);
  core_->SetOnCryptoReset([this](TCipherContext& context) { onCryptoReset_(*this, context); });
}

void TKORVELEngine::SetOnCompress(TCompressEvent event) {
  onCompress_ = std::move(event);
  if (!onCompress_) return core_->SetOnCompress(nullptr);
  core_->SetOnCompress(
      [this](std::span<const std::uint8_t> input, int level) { return onCompress_(*this, input, level); });
}

void TKORVELEngine::SetOnDecompress(TDecompressEvent event) {
  onDecompress_ = std::move(event);
  if (!onDecompress_) return core_->SetOnDecompress(nullptr);
  core_->SetOnDecompress([this](std::span<const std::uint8_t> input) { return onDecompress_(*this, input); });
}

void TKORVELEngine::SetOnTextIndexFilter(TTextIndexFilterEvent event) {
  onTextIndexFilter_ = std::move(event);
  if (!onTextIndexFilter_) return core_->SetOnTextIndexFilter(nullptr);
  core_->SetOnTextIndexFilter(
      [this](const std::string& tableName, const std::string& fieldName, std::string& text) {
        // The text is passed by reference: whatever the handler leaves in it is what the core gets
        // back.
        onTextIndexFilter_(*this, tableName, fieldName, text);
      });
}

void TKORVELEngine::SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent event) {
  onTextIndexTokenFilter_ = std::move(event);
  if (!onTextIndexTokenFilter_) return core_->SetOnTextIndexTokenFilter(nullptr);
  core_->SetOnTextIndexTokenFilter([this](const std::string& tableName, const std::string& fieldName,
                                          const std::string& token, bool& include) {
    // `include` comes in with the core's own choice, which stands when the handler does not touch
    // it.
    onTextIndexTokenFilter_(*this, tableName, fieldName, token, include);
  });
}

void TKORVELEngine::SetOnCustomFunction(TCustomFunctionEvent event) {
  onCustomFunction_ = std::move(event);
  if (!onCustomFunction_) return core_->SetOnCustomFunction(nullptr);
  core_->SetOnCustomFunction([this](const TCustomFunctionCall& call, std::vector<std::uint8_t>& result) {
    // Cleared before the handler runs, so that an exception from the event or the conversion
    // leaves no bytes of an earlier call in the buffer.
    result.clear();
    // The parameter set belongs to this one call and dies with it, so a handler must not keep a
    // reference to it.
    TKORVELParams params(this);
    params.LoadFromDescriptors(call.Params, call.ParamBuffer);
    TVariant value;
    onCustomFunction_(*this, call.FunctionName, params, value);
    // Without a table entry the subtype falls back to 0, the plain form of the type. A function
    // declared as ftCurrency has type 7 with subtype 21; the same type 7 with subtype 0 is an
    // ordinary ftFloat.
    const std::uint8_t subType = call.Entry != nullptr ? call.Entry->ResultSubType : 0;
    result = ConvertCustomResult(value, call.ResultType, subType);
  });
}

// The lambdas test their event at the moment of the call, so assigning or clearing one later needs
// no second installation.
void TKORVELEngine::InstallServerBridges() {
  core_->SetServerStartHandler([this] {
    if (OnServerStart) OnServerStart(*this);
  });
  core_->SetServerStopHandler([this] {
    if (OnServerStop) OnServerStop(*this);
  });
  core_->SetServerLogEventHandler([this](const TServerLogRecord& record) {
    if (!OnServerLogEvent) return;
    // The handler reads a local copy, so it does not depend on the core's record staying unchanged
    // while it runs.
    const TServerLogRecord copy = record;
    OnServerLogEvent(*this, copy);
  });
  // With no handler the count keeps the value the core passed in.
  core_->SetServerLogCountHandler([this](std::int32_t& logCount) {
    if (OnServerLogCount) OnServerLogCount(*this, logCount);
  });
  core_->SetServerLogRecordHandler([this](std::int32_t number, TServerLogRecord& record) {
    if (OnServerLogRecord) OnServerLogRecord(*this, number, record);
  });
  // User data is writable here and at logout, but read-only at reconnect, login and disconnect.
  core_->SetServerConnectHandler(
      [this](bool isEncrypted, const std::string& address, TServerUserData& userData) {
        if (OnServerConnect) OnServerConnect(*this, isEncrypted, address, userData);
      });
  core_->SetServerReconnectHandler(
      [this](bool isEncrypted, const std::string& address, const TServerUserData& userData) {
        if (OnServerReconnect) OnServerReconnect(*this, isEncrypted, address, userData);
      });
  core_->SetServerLoginHandler([this](const std::string& userName, const TServerUserData& userData) {
    if (OnServerLogin) OnServerLogin(*this, userName, userData);
  });
  core_->SetServerLogoutHandler([this](TServerUserData& userData) {
    if (OnServerLogout) OnServerLogout(*this, userData);
  });
  core_->SetServerDisconnectHandler(
      [this](const TServerUserData& userData, const std::string& lastAddress) {
        if (OnServerDisconnect) OnServerDisconnect(*this, userData, lastAddress);
      });
  // A procedure runs with the session component of the calling session (made
  // and bound when there is none), its parameters loaded from the request
  // and written back into the result.
  core_->SetServerProcedureHandler([this](TDataSessionBase& core, const std::string& procedureName,
                                          std::span<const std::uint8_t> params,
                                          TProcedureResult& result) {
    // Leaves before SessionFor, so no session component is made for a call that nobody handles,
    // and `result` stays as the core passed it.
    if (!OnServerProcedure) return;
    TKORVELSession& session = SessionFor(core);
    session.Params().LoadFromProcedureBlock(params);
    OnServerProcedure(*this, session, procedureName);
    // Reads the same parameter collection that was loaded above, so values the handler changed
    // there are the ones returned. An exception from the handler skips this step.
    session.Params().WriteProcedureResult(result);
  });
  core_->SetServerScheduledEventHandler([this](const std::string& eventName, bool& completed) {
    if (OnServerScheduledEvent) OnServerScheduledEvent(*this, eventName, completed);
  });
}

}  // namespace korvel
