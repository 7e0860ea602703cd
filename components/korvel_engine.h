#pragma once

// TKORVELEngine: the one engine component of the process. It owns the
// engine core (TDataEngine), publishes its settings and events, keeps the
// registry of session components and bridges the core's hook slots to its
// events.
//
// Creating one is a factory call: TKORVELEngine::Create answers the global
// engine (making it on the first call) and adds one to its reference count;
// a call while the count is 2 raises "An engine component already exists".
// Release subtracts one; the last release stops the engine, frees every
// registered session and the core.
//
// Invariants (CheckInvariants):
//  1. The reference count is 1 or 2 while the global engine exists.
//  2. The core is the process's global data engine (GetDataEngine).
//  3. Every buffer setting is at least its minimum; the filter index
//     threshold is at most 100; the maximum read lock count is not 0.
//  4. Every file extension starts with ".".
//
// Guarded setters (all but Active, EngineVersion and FilterRecordCounts)
// do nothing for an unchanged value and raise "Cannot perform this
// operation when the engine is active" while the core is started.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "components/function_declarations.h"
#include "components/korvel_params.h"
#include "components/session_registry.h"
#include "framework/component.h"
#include "framework/variant.h"
#include "storage/engine/data_engine.h"

namespace korvel {

class TKORVELSession;
class TKORVELDatabase;
class TKORVELRecord;

enum class TEngineType { etClient, etServer };
enum class TSessionType { stLocal, stRemote };
enum class TLockProtocol { lpPessimistic, lpOptimistic };

inline constexpr const char* kEngineVersionText = "4.26 Build 3";
inline constexpr const char* kEngineExistsMessage = "An engine component already exists";
inline constexpr const char* kEngineActiveMessage =
    "Cannot perform this operation when the engine is active";
inline constexpr const char* kSessionNameInvalidMessage = "Session name '%s' is not valid";

class TKORVELEngine : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TKORVELEngine& sender)>;
  using TCryptoInitEvent = std::function<std::unique_ptr<TCipherContext>(
      TKORVELEngine& sender, std::span<const std::uint8_t> key)>;
  using TCryptoBlockEvent =
      std::function<void(TKORVELEngine& sender, TCipherContext& data, std::uint8_t* blockBuffer)>;
  using TCryptoResetEvent = std::function<void(TKORVELEngine& sender, TCipherContext& data)>;
  using TCompressEvent = std::function<std::vector<std::uint8_t>(
      TKORVELEngine& sender, std::span<const std::uint8_t> inBuffer, int level)>;
  using TDecompressEvent = std::function<std::vector<std::uint8_t>(
      TKORVELEngine& sender, std::span<const std::uint8_t> inBuffer)>;
  using TTextIndexFilterEvent =
      std::function<void(TKORVELEngine& sender, const std::string& tableName,
                         const std::string& fieldName, std::string& textToIndex)>;
  using TTextIndexTokenFilterEvent =
      std::function<void(TKORVELEngine& sender, const std::string& tableName,
                         const std::string& fieldName, const std::string& textIndexToken,
                         bool& include)>;
  using TCustomFunctionEvent =
      std::function<void(TKORVELEngine& sender, const std::string& functionName,
                         TKORVELParams& functionParams, TVariant& result)>;
  using TServerLogEvent = std::function<void(TKORVELEngine& sender, const TServerLogRecord& logRecord)>;
  using TServerLogCountEvent = std::function<void(TKORVELEngine& sender, std::int32_t& logCount)>;
  using TServerLogRecordEvent =
      std::function<void(TKORVELEngine& sender, std::int32_t number, TServerLogRecord& logRecord)>;
  using TServerConnectEvent = std::function<void(TKORVELEngine& sender, bool isEncrypted,
                                                 const std::string& connectAddress,
                                                 TServerUserData& userData)>;
  using TServerReconnectEvent = std::function<void(TKORVELEngine& sender, bool isEncrypted,
                                                   const std::string& connectAddress,
                                                   const TServerUserData& userData)>;
  using TServerLoginEvent = std::function<void(TKORVELEngine& sender, const std::string& userName,
                                               const TServerUserData& userData)>;
  using TServerLogoutEvent = std::function<void(TKORVELEngine& sender, TServerUserData& userData)>;
  using TServerDisconnectEvent =
      std::function<void(TKORVELEngine& sender, const TServerUserData& userData,
                         const std::string& lastConnectAddress)>;
  using TServerScheduledEvent = std::function<void(TKORVELEngine& sender,
                                                   const std::string& eventName, bool& completed)>;
  // The procedure's parameters are the session's Params: the caller's values
  // on entry, the values sent back on return.
  using TServerProcedureEvent = std::function<void(
      TKORVELEngine& sender, TKORVELSession& serverSession, const std::string& procedureName)>;

  // A trigger event gets the record bound to the core's buffer: in the edit
  // state for the before-kinds, so field writes go straight into the record
  // being written.
  using TTriggerEvent =
      std::function<void(TKORVELEngine& sender, TKORVELSession& triggerSession,
                         TKORVELDatabase& triggerDatabase, const std::string& tableName,
                         TKORVELRecord& currentRecord)>;
  using TRecordErrorEvent = std::function<void(
      TKORVELEngine& sender, TKORVELSession& errorSession, TKORVELDatabase& errorDatabase,
      const std::string& tableName, TKORVELRecord& currentRecord, std::exception_ptr error,
      TDataAction& action)>;

  // The global engine, one more reference. Raises "An engine component
  // already exists" (EDatabaseError) when the count is already 2.
  static TKORVELEngine* Create();
  // One reference less; the last one stops and frees everything.
  static void Release(TKORVELEngine* engine);
  // The global engine, or nullptr.
  static TKORVELEngine* Global();
  static int ReferenceCount();

  TDataEngine& Core() const { return *core_; }

  // The declared custom functions; read into the core at every start.
  TKORVELFunctions& Functions() { return *functions_; }
  const TKORVELFunctions& Functions() const { return *functions_; }
  // Copies the given declarations (the engine must be stopped).
  void SetFunctions(const TKORVELFunctions& functions) { functions_->Assign(functions); }

  // ---- Properties.
  bool Active() const { return core_->Active(); }
  void SetActive(bool active);
  std::string EngineVersion() const { return kEngineVersionText; }
  void SetEngineVersion(const std::string&) {}
  TEngineType EngineType() const { return engineType_; }
  void SetEngineType(TEngineType type);
  const std::string& EngineSignature() const { return engineSignature_; }
  void SetEngineSignature(const std::string& signature);
  bool LargeFileSupport() const { return largeFileSupport_; }
  void SetLargeFileSupport(bool on);
  bool FilterRecordCounts() const { return filterRecordCounts_; }
  void SetFilterRecordCounts(bool on) { filterRecordCounts_ = on; }
  const std::string& LockFileName() const { return lockFileName_; }
  void SetLockFileName(const std::string& name);

  std::int32_t MaxTableDataBufferSize() const { return maxTableDataBufferSize_; }
  std::int32_t MaxTableDataBufferCount() const { return maxTableDataBufferCount_; }
  std::int32_t MaxTableIndexBufferSize() const { return maxTableIndexBufferSize_; }
  std::int32_t MaxTableIndexBufferCount() const { return maxTableIndexBufferCount_; }
  std::int32_t MaxTableBlobBufferSize() const { return maxTableBlobBufferSize_; }
  std::int32_t MaxTableBlobBufferCount() const { return maxTableBlobBufferCount_; }
  void SetMaxTableDataBufferSize(std::int32_t value);
  void SetMaxTableDataBufferCount(std::int32_t value);
  void SetMaxTableIndexBufferSize(std::int32_t value);
  void SetMaxTableIndexBufferCount(std::int32_t value);
  void SetMaxTableBlobBufferSize(std::int32_t value);
  void SetMaxTableBlobBufferCount(std::int32_t value);

  // The twelve extensions, in the order data, index, BLOB, their backups,
  // their upgrades, their temporaries.
  enum TExtensionSlot {
    esData, esIndex, esBlob, esDataBackup, esIndexBackup, esBlobBackup,
    esDataUpgrade, esIndexUpgrade, esBlobUpgrade, esDataTemp, esIndexTemp, esBlobTemp,
    esCount
  };
  const std::string& TableExtension(TExtensionSlot slot) const { return extensions_[slot]; }
  void SetTableExtension(TExtensionSlot slot, const std::string& extension);
  const std::string& TableDataExtension() const { return extensions_[esData]; }
  void SetTableDataExtension(const std::string& e) { SetTableExtension(esData, e); }
  const std::string& TableIndexExtension() const { return extensions_[esIndex]; }
  void SetTableIndexExtension(const std::string& e) { SetTableExtension(esIndex, e); }
  const std::string& TableBlobExtension() const { return extensions_[esBlob]; }
  void SetTableBlobExtension(const std::string& e) { SetTableExtension(esBlob, e); }
  const std::string& TableDataBackupExtension() const { return extensions_[esDataBackup]; }
  void SetTableDataBackupExtension(const std::string& e) { SetTableExtension(esDataBackup, e); }
  const std::string& TableIndexBackupExtension() const { return extensions_[esIndexBackup]; }
  void SetTableIndexBackupExtension(const std::string& e) { SetTableExtension(esIndexBackup, e); }
  const std::string& TableBlobBackupExtension() const { return extensions_[esBlobBackup]; }
  void SetTableBlobBackupExtension(const std::string& e) { SetTableExtension(esBlobBackup, e); }
  const std::string& TableDataUpgradeExtension() const { return extensions_[esDataUpgrade]; }
  void SetTableDataUpgradeExtension(const std::string& e) { SetTableExtension(esDataUpgrade, e); }
  const std::string& TableIndexUpgradeExtension() const { return extensions_[esIndexUpgrade]; }
  void SetTableIndexUpgradeExtension(const std::string& e) { SetTableExtension(esIndexUpgrade, e); }
  const std::string& TableBlobUpgradeExtension() const { return extensions_[esBlobUpgrade]; }
  void SetTableBlobUpgradeExtension(const std::string& e) { SetTableExtension(esBlobUpgrade, e); }
  const std::string& TableDataTempExtension() const { return extensions_[esDataTemp]; }
  void SetTableDataTempExtension(const std::string& e) { SetTableExtension(esDataTemp, e); }
  const std::string& TableIndexTempExtension() const { return extensions_[esIndexTemp]; }
  void SetTableIndexTempExtension(const std::string& e) { SetTableExtension(esIndexTemp, e); }
  const std::string& TableBlobTempExtension() const { return extensions_[esBlobTemp]; }
  void SetTableBlobTempExtension(const std::string& e) { SetTableExtension(esBlobTemp, e); }

  bool CreateTempTablesInDatabase() const { return createTempTablesInDatabase_; }
  void SetCreateTempTablesInDatabase(bool on);
  std::uint8_t TableFilterIndexThreshhold() const { return tableFilterIndexThreshhold_; }
  void SetTableFilterIndexThreshhold(std::uint8_t percent);
  std::uint16_t TableReadLockWaitTime() const { return lockSettings_[0]; }
  std::uint16_t TableReadLockRetryCount() const { return lockSettings_[1]; }
  std::uint16_t TableWriteLockWaitTime() const { return lockSettings_[2]; }
  std::uint16_t TableWriteLockRetryCount() const { return lockSettings_[3]; }
  std::uint16_t TableTransLockWaitTime() const { return lockSettings_[4]; }
  std::uint16_t TableTransLockRetryCount() const { return lockSettings_[5]; }
  void SetTableReadLockWaitTime(std::uint16_t v) { SetLockSetting(0, v); }
  void SetTableReadLockRetryCount(std::uint16_t v) { SetLockSetting(1, v); }
  void SetTableWriteLockWaitTime(std::uint16_t v) { SetLockSetting(2, v); }
  void SetTableWriteLockRetryCount(std::uint16_t v) { SetLockSetting(3, v); }
  void SetTableTransLockWaitTime(std::uint16_t v) { SetLockSetting(4, v); }
  void SetTableTransLockRetryCount(std::uint16_t v) { SetLockSetting(5, v); }
  std::uint16_t TableMaxReadLockCount() const { return tableMaxReadLockCount_; }
  void SetTableMaxReadLockCount(std::uint16_t count);

  // Server settings: stored, handed to the core at activation.
  const TServerSettings& ServerSettings() const { return server_; }
  const std::string& ServerName() const { return server_.ServerName; }
  void SetServerName(const std::string& v) { SetServerText(server_.ServerName, v); }
  const std::string& ServerDescription() const { return server_.ServerDescription; }
  void SetServerDescription(const std::string& v) { SetServerText(server_.ServerDescription, v); }
  const std::string& ServerMainAddress() const { return server_.MainAddress; }
  void SetServerMainAddress(const std::string& v) { SetServerText(server_.MainAddress, v); }
  std::int32_t ServerMainPort() const { return server_.MainPort; }
  void SetServerMainPort(std::int32_t v) { SetServerNumber(server_.MainPort, v); }
  std::int32_t ServerMainThreadCacheSize() const { return server_.MainThreadCacheSize; }
  void SetServerMainThreadCacheSize(std::int32_t v) { SetServerNumber(server_.MainThreadCacheSize, v); }
  const std::string& ServerAdminAddress() const { return server_.AdminAddress; }
  void SetServerAdminAddress(const std::string& v) { SetServerText(server_.AdminAddress, v); }
  std::int32_t ServerAdminPort() const { return server_.AdminPort; }
  void SetServerAdminPort(std::int32_t v) { SetServerNumber(server_.AdminPort, v); }
  std::int32_t ServerAdminThreadCacheSize() const { return server_.AdminThreadCacheSize; }
  void SetServerAdminThreadCacheSize(std::int32_t v) { SetServerNumber(server_.AdminThreadCacheSize, v); }
  bool ServerEncryptedOnly() const { return server_.EncryptedOnly; }
  void SetServerEncryptedOnly(bool on);
  const std::string& ServerEncryptionPassword() const { return server_.EncryptionPassword; }
  void SetServerEncryptionPassword(const std::string& v) { SetServerText(server_.EncryptionPassword, v); }
  const std::string& ServerConfigFileName() const { return server_.ConfigFileName; }
  void SetServerConfigFileName(const std::string& v) { SetServerText(server_.ConfigFileName, v); }
  const std::string& ServerConfigPassword() const { return server_.ConfigPassword; }
  void SetServerConfigPassword(const std::string& v) { SetServerText(server_.ConfigPassword, v); }

  // ---- Events. The engine-level ones install their bridge in the core
  // while assigned and remove it when cleared (engine_bridges.cpp).
  const TCryptoInitEvent& OnCryptoInit() const { return onCryptoInit_; }
  void SetOnCryptoInit(TCryptoInitEvent event);
  void SetOnEncryptBlock(TCryptoBlockEvent event);
  void SetOnDecryptBlock(TCryptoBlockEvent event);
  void SetOnCryptoReset(TCryptoResetEvent event);
  void SetOnCompress(TCompressEvent event);
  void SetOnDecompress(TDecompressEvent event);
  void SetOnTextIndexFilter(TTextIndexFilterEvent event);
  void SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent event);
  // The arguments arrive in a TKORVELParams; the result, converted to the
  // declared type (custom_function_result.h), goes back to the engine.
  void SetOnCustomFunction(TCustomFunctionEvent event);

  TNotifyEvent OnServerStart, OnServerStop;
  TServerLogEvent OnServerLogEvent;
  TServerLogCountEvent OnServerLogCount;
  TServerLogRecordEvent OnServerLogRecord;
  TServerConnectEvent OnServerConnect;
  TServerReconnectEvent OnServerReconnect;
  TServerLoginEvent OnServerLogin;
  TServerLogoutEvent OnServerLogout;
  TServerDisconnectEvent OnServerDisconnect;
  TServerScheduledEvent OnServerScheduledEvent;
  TServerProcedureEvent OnServerProcedure;
  TNotifyEvent OnStartup, OnShutdown;

  // Record triggers and record errors (record_bridges.cpp). The bridges
  // stay installed and do nothing while none of their events is assigned.
  TTriggerEvent BeforeInsertTrigger, AfterInsertTrigger, BeforeUpdateTrigger, AfterUpdateTrigger,
      BeforeDeleteTrigger, AfterDeleteTrigger;
  TRecordErrorEvent OnInsertError, OnUpdateError, OnDeleteError;

  // ---- Session registry (under the registry's lock).
  void RegisterSession(TKORVELSession* session) { sessions_.Register(session); }
  void UnregisterSession(TKORVELSession* session) { sessions_.Unregister(session); }
  void DeactivateAllSessions() { sessions_.DeactivateAll(); }
  void FreeAllSessions() { sessions_.FreeAll(); }
  // The first session of that name ignoring case; the global session for
  // an empty name; nullptr otherwise.
  TKORVELSession* FindSession(std::string_view name) const;
  // FindSession that raises "Session name '%s' is not valid".
  TKORVELSession* SessionByName(std::string_view name) const;
  int SessionCount() const { return sessions_.Count(); }
  int AllocAutoSessionNumber() { return sessions_.AllocAutoNumber(); }
  void FreeAutoSessionNumber(int number) { sessions_.FreeAutoNumber(number); }

  // Raises "Cannot perform this operation when the engine is active" while
  // the core is started.
  void CheckEngineInactive() const;
  // Writes every default into the fields and the core; clears the events
  // but OnStartup and OnShutdown.
  void SetEngineDefaults();

  void CheckInvariants() const;

 private:
  TKORVELEngine();
  ~TKORVELEngine() override;

  void SetLockSetting(int slot, std::uint16_t value);
  void SetServerText(std::string& field, const std::string& value);
  void SetServerNumber(std::int32_t& field, std::int32_t value);
  void InstallServerBridges();
  void InstallRecordBridges();
  void RunTrigger(const TTriggerCall& call);
  void RunRecordError(const TRecordErrorCall& call, TDataAction& action);
  // The session and database components bound to the core's session and
  // directory, created and bound when there are none.
  TKORVELSession& SessionFor(TDataSessionBase& core);
  TKORVELDatabase& DatabaseFor(TKORVELSession& session, TDataDirectory* directory);
  void CopySettingsToCore();

  std::unique_ptr<TDataEngine> core_;
  std::unique_ptr<TKORVELFunctions> functions_;
  TDataEngine* previousCore_ = nullptr;
  TSessionRegistry sessions_;

  TEngineType engineType_ = TEngineType::etClient;
  std::string engineSignature_;
  bool largeFileSupport_ = false;
  bool filterRecordCounts_ = true;
  std::string lockFileName_;
  std::int32_t maxTableDataBufferSize_ = 32768;
  std::int32_t maxTableDataBufferCount_ = 8192;
  std::int32_t maxTableIndexBufferSize_ = 65536;
  std::int32_t maxTableIndexBufferCount_ = 8192;
  std::int32_t maxTableBlobBufferSize_ = 32768;
  std::int32_t maxTableBlobBufferCount_ = 8192;
  std::string extensions_[esCount];
  bool createTempTablesInDatabase_ = false;
  std::uint8_t tableFilterIndexThreshhold_ = 1;
  std::uint16_t lockSettings_[6] = {3, 32768, 3, 32768, 3, 32768};
  std::uint16_t tableMaxReadLockCount_ = 100;
  TServerSettings server_;

  TCryptoInitEvent onCryptoInit_;
  TCryptoBlockEvent onEncryptBlock_, onDecryptBlock_;
  TCryptoResetEvent onCryptoReset_;
  TCompressEvent onCompress_;
  TDecompressEvent onDecompress_;
  TTextIndexFilterEvent onTextIndexFilter_;
  TTextIndexTokenFilterEvent onTextIndexTokenFilter_;
  TCustomFunctionEvent onCustomFunction_;
};

}  // namespace korvel
