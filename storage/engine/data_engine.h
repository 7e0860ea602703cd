#pragma once

// The engine core: one per process. It holds the engine-wide settings, the
// locales with their collation orders, the error context, the hooks, the
// shared-file registries, the sessions and, in a server engine, the server
// object. Everything reaches it through GetDataEngine().

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/format_settings.h"
#include "foundation/locks.h"
#include "foundation/md5.h"
#include "foundation/safe_object.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/engine_hooks.h"
#include "storage/engine/error_messages.h"
#include "storage/engine/server_factory.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataEngine;

// ---------------------------------------------------------------------------
// Sessions

// The engine's view of a session: the engine owns every session it creates
// and frees them (and with them their directories and tables) before it lets
// go of the shared files. The session layer derives its session class from
// this one and installs a factory with TDataEngine::SetSessionFactory.
class TDataSessionBase : public TSafeObject {
 public:
  explicit TDataSessionBase(TDataEngine& engine) : engine_(engine) {}
  ~TDataSessionBase() override = default;

  TDataEngine& Engine() const { return engine_; }

  // Trigger mode: the session runs component-side code (a trigger, a record
  // error handler or a server procedure). Derived sessions extend this.
  virtual void SetTriggerMode(bool on) { triggerMode_ = on; }
  bool TriggerMode() const { return triggerMode_; }

 private:
  TDataEngine& engine_;
  bool triggerMode_ = false;
};

using SessionFactory = std::function<std::unique_ptr<TDataSessionBase>(TDataEngine& engine)>;

// ---------------------------------------------------------------------------
// Shared-file registries

// A registry of shared file objects (disk files or in-memory files). The
// engine owns both and frees their files at stop, after the sessions; the
// file layer installs them with TDataEngine::InstallFileRegistry.
class TEngineFileRegistry {
 public:
  virtual ~TEngineFileRegistry() = default;
  // Frees every registered file. Called with the registry's lock held.
  virtual void FreeAllFiles() = 0;
};

// ---------------------------------------------------------------------------
// Locales

// A character order of a locale: entry i is the character at sort position i.
using TSortOrder = std::array<std::uint8_t, 256>;

class TDataLocale {
 public:
  TDataLocale(std::uint32_t localeId, std::string displayName, std::string abbreviation)
      : localeId_(localeId),
        displayName_(std::move(displayName)),
        abbreviation_(std::move(abbreviation)) {}

  std::uint32_t LocaleId() const { return localeId_; }
  const std::string& DisplayName() const { return displayName_; }
  const std::string& Abbreviation() const { return abbreviation_; }

  // The collation order, built on first use. Safe from several threads: the
  // order is built exactly once and readers wait for it.
  const TSortOrder& SortOrder() const;
  bool IsBuilt() const { return built_.load(std::memory_order_acquire); }

 private:
  std::uint32_t localeId_;
  std::string displayName_;
  std::string abbreviation_;
  mutable std::once_flag buildOnce_;
  mutable TSortOrder order_{};
  mutable std::atomic<bool> built_{false};
};

inline constexpr char kAnsiLocaleName[] = "ANSI Standard";
inline constexpr char kAnsiLocaleAbbreviation[] = "ANSI";

// The order of the characters 31-255 under a locale (codes 0-30 keep their
// places); locale 0 is the identity.
TSortOrder BuildLocaleSortOrder(std::uint32_t localeId);

// ---------------------------------------------------------------------------
// The engine core

class TDataEngine {
 public:
  TDataEngine();
  ~TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // ---- Settings. Written before StartEngine, read without locks afterwards.
  bool ServerEngine() const { return serverEngine_; }
  void SetServerEngine(bool server) { serverEngine_ = server; }

  const std::string& EngineSignature() const { return signature_; }
  // Stores the signature (cut to 255 characters) and its MD5 digest.
  void SetEngineSignature(std::string_view signature);
  const TDigest& SignatureDigest() const { return signatureDigest_; }

  bool LargeFileSupport() const { return largeFileSupport_; }
  void SetLargeFileSupport(bool on) { largeFileSupport_ = on; }

  const std::string& LockFileName() const { return lockFileName_; }
  void SetLockFileName(std::string_view name) { lockFileName_ = ShortText(name); }

  // File extensions. A value without a leading "." gets one.
  const std::string& TableDataExtension() const { return extensions_[0]; }
  const std::string& TableIndexExtension() const { return extensions_[1]; }
  const std::string& TableBlobExtension() const { return extensions_[2]; }
  const std::string& TableDataBackupExtension() const { return extensions_[3]; }
  const std::string& TableIndexBackupExtension() const { return extensions_[4]; }
  const std::string& TableBlobBackupExtension() const { return extensions_[5]; }
  const std::string& TableDataUpgradeExtension() const { return extensions_[6]; }
  const std::string& TableIndexUpgradeExtension() const { return extensions_[7]; }
  const std::string& TableBlobUpgradeExtension() const { return extensions_[8]; }
  const std::string& TableDataTempExtension() const { return extensions_[9]; }
  const std::string& TableIndexTempExtension() const { return extensions_[10]; }
  const std::string& TableBlobTempExtension() const { return extensions_[11]; }
  void SetTableDataExtension(std::string_view e) { SetExtension(0, e); }
  void SetTableIndexExtension(std::string_view e) { SetExtension(1, e); }
  void SetTableBlobExtension(std::string_view e) { SetExtension(2, e); }
  void SetTableDataBackupExtension(std::string_view e) { SetExtension(3, e); }
  void SetTableIndexBackupExtension(std::string_view e) { SetExtension(4, e); }
  void SetTableBlobBackupExtension(std::string_view e) { SetExtension(5, e); }
  void SetTableDataUpgradeExtension(std::string_view e) { SetExtension(6, e); }
  void SetTableIndexUpgradeExtension(std::string_view e) { SetExtension(7, e); }
  void SetTableBlobUpgradeExtension(std::string_view e) { SetExtension(8, e); }
  void SetTableDataTempExtension(std::string_view e) { SetExtension(9, e); }
  void SetTableIndexTempExtension(std::string_view e) { SetExtension(10, e); }
  void SetTableBlobTempExtension(std::string_view e) { SetExtension(11, e); }

  bool CreateTempTablesInDatabase() const { return createTempTablesInDatabase_; }
  void SetCreateTempTablesInDatabase(bool on) { createTempTablesInDatabase_ = on; }

  // Buffer cache limits per table; values below each minimum are raised to it.
  std::int32_t MaxTableDataBufferSize() const { return maxDataBufferSize_; }
  std::int32_t MaxTableDataBufferCount() const { return maxDataBufferCount_; }
  std::int32_t MaxTableIndexBufferSize() const { return maxIndexBufferSize_; }
  std::int32_t MaxTableIndexBufferCount() const { return maxIndexBufferCount_; }
  std::int32_t MaxTableBlobBufferSize() const { return maxBlobBufferSize_; }
  std::int32_t MaxTableBlobBufferCount() const { return maxBlobBufferCount_; }
  void SetMaxTableDataBufferSize(std::int32_t v);    // at least 8192
  void SetMaxTableDataBufferCount(std::int32_t v);   // at least 16
  void SetMaxTableIndexBufferSize(std::int32_t v);   // at least 32768
  void SetMaxTableIndexBufferCount(std::int32_t v);  // at least 8
  void SetMaxTableBlobBufferSize(std::int32_t v);    // at least 8192
  void SetMaxTableBlobBufferCount(std::int32_t v);   // at least 32

  // Percent; a value above 100 is not stored.
  std::uint8_t TableFilterIndexThreshhold() const { return filterIndexThreshhold_; }
  void SetTableFilterIndexThreshhold(std::uint8_t percent);

  std::uint16_t TableReadLockWaitTime() const { return readLockWaitTime_; }
  std::uint16_t TableReadLockRetryCount() const { return readLockRetryCount_; }
  std::uint16_t TableWriteLockWaitTime() const { return writeLockWaitTime_; }
  std::uint16_t TableWriteLockRetryCount() const { return writeLockRetryCount_; }
  std::uint16_t TableTransLockWaitTime() const { return transLockWaitTime_; }
  std::uint16_t TableTransLockRetryCount() const { return transLockRetryCount_; }
  void SetTableReadLockWaitTime(std::uint16_t ms) { readLockWaitTime_ = ms; }
  void SetTableReadLockRetryCount(std::uint16_t n) { readLockRetryCount_ = n; }
  void SetTableWriteLockWaitTime(std::uint16_t ms) { writeLockWaitTime_ = ms; }
  void SetTableWriteLockRetryCount(std::uint16_t n) { writeLockRetryCount_ = n; }
  void SetTableTransLockWaitTime(std::uint16_t ms) { transLockWaitTime_ = ms; }
  void SetTableTransLockRetryCount(std::uint16_t n) { transLockRetryCount_ = n; }

  // 0 is refused (the old value stays).
  std::uint16_t TableMaxReadLockCount() const { return maxReadLockCount_; }
  void SetTableMaxReadLockCount(std::uint16_t n);

  // ---- Values set by StartEngine.
  bool Active() const { return active_.load(std::memory_order_acquire); }
  std::int64_t MaxFileSize() const { return maxFileSize_; }
  // Lowers (or raises) the limit StartEngine chose; tests reach a full
  // table this way.
  void SetMaxFileSize(std::int64_t bytes) { maxFileSize_ = bytes; }
  // The largest record, page or block count of one file.
  std::int32_t MaxRecordCount() const { return maxRecordCount_; }
  // Byte-range lock layout: the top offset T and the region bases below it.
  std::int64_t LockTop() const { return lockTop_; }
  std::int64_t LockFileGuardOffset() const { return lockTop_ - 65535; }
  std::int64_t DatabaseTransOffset() const { return LockFileGuardOffset() - 4096; }
  std::int64_t SlotRegionBase() const { return LockFileGuardOffset() - 4096; }
  std::int64_t DatabaseWriteOffset() const { return SlotRegionBase() - 4096LL * 65535; }
  std::int64_t TableLockOffset() const { return lockTop_ - maxRecordCount_; }
  // Case mapping through a separate buffer (only the old consumer platform).
  bool LegacyCaseMapping() const { return legacyCaseMapping_; }

  // A random number below range (0 when range is 0), from a generator seeded
  // at start; safe from any thread.
  std::uint32_t RandomNumber(std::uint32_t range);

  // ---- Start and stop.
  // Seeds the random generator, sets the size limits and lock layout, loads
  // the custom functions and, in a server engine, creates the server object.
  void StartEngine(std::string_view lockFileName, const TServerSettings& server = {});
  // Frees the server object, every session (with their directories and
  // tables), the custom functions and every registered file, in that order.
  void StopEngine();

  // Starts the server's listeners; nothing in a client engine.
  void StartAdminServer();
  void StartMainServer();
  void SetServerFactory(DataServerFactory factory) { serverFactory_ = std::move(factory); }
  TDataServerBase* Server() const { return server_.get(); }
  const TServerSettings& ServerSettings() const { return serverSettings_; }

  // ---- Errors.
  // Maps the calling thread's last OS error to an engine code, keeps it as
  // the thread's pending OS error code and returns it.
  ErrorCode CaptureOsError();
  // The client socket's error handler records its error number here.
  void SetPendingSocketErrorCode(std::uint32_t code);
  // The calling thread's pending codes, consumed by the next raise.
  std::uint32_t PendingOsErrorCode() const;
  std::uint32_t PendingSocketErrorCode() const;

  // The one way an engine error leaves: stores the context (texts cut to
  // 255 characters, the calling thread's pending OS and socket codes, which
  // are then cleared) as the engine's last error and throws
  // EKORVELEngineError.
  [[noreturn]] void RaiseDataEngineError(ErrorCode code, const TErrorContext& context = {});
  [[noreturn]] void RaiseDataEngineError(ErrorCode code, std::string_view serverAddress,
                                         std::string_view userName, std::string_view databaseName,
                                         std::string_view tableName, std::string_view fieldName,
                                         std::string_view indexName, std::string_view detailText,
                                         std::string_view procedureName, std::string_view eventName,
                                         std::int32_t line, std::int32_t column);
  // The context of the last error raised (a copy).
  TErrorContext ErrorContext() const;
  ErrorCode LastErrorCode() const;
  // The message of a code from the context of the last error raised.
  std::string BuildEngineErrorMessage(ErrorCode code) const;

  static std::string GetErrorName(ErrorCode code);
  static std::string GetRequestName(std::uint16_t code);
  static ErrorCode GetExceptionErrorCode(const std::exception& error);
  static ErrorCode GetExceptionErrorCode(const std::exception_ptr& error);

  // ---- Locales.
  // Fills the locale list: locale 0 "ANSI Standard" first, then the
  // platform's locales sorted by display name.
  void LoadLocales();
  void FreeLocales();
  std::size_t LocaleCount() const { return locales_.size(); }
  const TDataLocale& Locale(std::size_t i) const { return *locales_.at(i); }
  bool IsLocaleAvailable(std::uint32_t localeId) const;
  bool LocaleNameExists(std::string_view name) const;
  // 0 when no locale has that display name (letter case ignored).
  std::uint32_t FindLocaleIdByName(std::string_view name) const;
  // The collation order of a locale, built on first use; an id that is not
  // in the list gives the order of locale 0.
  const TSortOrder& GetLocaleSortOrder(std::uint32_t localeId) const;

  // ---- Format settings (the process-wide number and date formats; their
  // lock is the process's format-settings lock).
  void LockFormatSettings();
  void UnlockFormatSettings();
  static void GetLocaleFormatSettings(std::uint32_t localeId, TFormatSettings& settings);
  static void SaveFormatSettings(TFormatSettings& settings);
  static void RestoreFormatSettings(const TFormatSettings& settings);

  // ---- Sessions.
  void SetSessionFactory(SessionFactory factory) { sessionFactory_ = std::move(factory); }
  // Creates a session through the installed factory and keeps it; the engine
  // owns it. Without a factory: std::logic_error.
  TDataSessionBase* CreateSession();
  // Frees a session of this engine; one that is not in the list is left alone.
  void FreeSession(TDataSessionBase* session);
  // Frees every session, the last first.
  void FreeAllSessions();
  std::size_t SessionCount() const;

  // ---- Shared-file registries.
  void InstallFileRegistry(bool memory, std::unique_ptr<TEngineFileRegistry> registry);
  TEngineFileRegistry* FileRegistry(bool memory) const {
    return memory ? memoryFiles_.get() : physicalFiles_.get();
  }
  TLock& FileRegistryLock(bool memory) { return memory ? memoryFileLock_ : physicalFileLock_; }

  // ---- Hooks: installers (an empty handler removes the hook).
  void SetOnCryptoInit(CryptoInitHandler h) { onCryptoInit_ = std::move(h); }
  void SetOnEncryptBlock(CryptoBlockHandler h) { onEncryptBlock_ = std::move(h); }
  void SetOnDecryptBlock(CryptoBlockHandler h) { onDecryptBlock_ = std::move(h); }
  void SetOnCryptoReset(CryptoResetHandler h) { onCryptoReset_ = std::move(h); }
  void SetOnCompress(CompressHandler h) { onCompress_ = std::move(h); }
  void SetOnDecompress(DecompressHandler h) { onDecompress_ = std::move(h); }
  // A handler stands in for zlib (compressing or inflating).
  bool CompressionHandled() const { return onCompress_ || onDecompress_; }
  void SetOnTextIndexFilter(TextIndexFilterHandler h) { onTextIndexFilter_ = std::move(h); }
  void SetOnTextIndexTokenFilter(TextIndexTokenFilterHandler h) {
    onTextIndexTokenFilter_ = std::move(h);
  }
  void SetOnCustomFunction(CustomFunctionHandler h) { onCustomFunction_ = std::move(h); }
  void SetLoadFunctionsHandler(LoadFunctionsHandler h) { loadFunctions_ = std::move(h); }
  void SetTriggerHandler(TriggerHandler h) { onTrigger_ = std::move(h); }
  // Whether a trigger call reaches a handler (DoTrigger).
  bool HasTriggerHandler() const { return static_cast<bool>(onTrigger_); }
  void SetRecordErrorHandler(RecordErrorHandler h) { onRecordError_ = std::move(h); }
  void SetServerStartHandler(ServerNotifyHandler h) { onServerStart_ = std::move(h); }
  void SetServerStopHandler(ServerNotifyHandler h) { onServerStop_ = std::move(h); }
  void SetServerLogEventHandler(ServerLogEventHandler h) { onServerLogEvent_ = std::move(h); }
  void SetServerLogCountHandler(ServerLogCountHandler h) { onServerLogCount_ = std::move(h); }
  void SetServerLogRecordHandler(ServerLogRecordHandler h) { onServerLogRecord_ = std::move(h); }
  void SetServerConnectHandler(ServerConnectHandler h) { onServerConnect_ = std::move(h); }
  void SetServerReconnectHandler(ServerReconnectHandler h) { onServerReconnect_ = std::move(h); }
  void SetServerLoginHandler(ServerLoginHandler h) { onServerLogin_ = std::move(h); }
  void SetServerLogoutHandler(ServerLogoutHandler h) { onServerLogout_ = std::move(h); }
  void SetServerDisconnectHandler(ServerDisconnectHandler h) {
    onServerDisconnect_ = std::move(h);
  }
  void SetServerScheduledEventHandler(ServerScheduledEventHandler h) {
    onServerScheduledEvent_ = std::move(h);
  }
  void SetServerProcedureHandler(ServerProcedureHandler h) { onServerProcedure_ = std::move(h); }

  // ---- Hooks: the operations the engine calls.
  // A new cipher context keyed with the key bytes (a Blowfish context
  // without a handler).
  std::unique_ptr<TCipherContext> InitCrypto(std::span<const std::uint8_t> key);
  void EncryptBlock(TCipherContext& context, std::uint8_t* block);
  void DecryptBlock(TCipherContext& context, std::uint8_t* block);
  void ResetCrypto(TCipherContext& context);
  // Whole 8-byte blocks from the start, in place; a shorter tail stays as it
  // is; then the chain is reset, also when a block operation fails.
  void EncryptBuffer(TCipherContext& context, void* data, std::size_t length);
  void DecryptBuffer(TCipherContext& context, void* data, std::size_t length);

  // Any failure raises KORVEL_COMPRESS (15001) with an empty context.
  std::vector<std::uint8_t> CompressBuffer(std::span<const std::uint8_t> input, int level);
  // Any failure, and a result larger than maxOutput, raises KORVEL_UNCOMPRESS
  // (15002) with an empty context.
  std::vector<std::uint8_t> DecompressBuffer(std::span<const std::uint8_t> input,
                                             std::size_t maxOutput);

  // The text to index for a field: the handler's replacement, or the text
  // unchanged without a handler or when the handler fails.
  std::string FilterIndexText(std::string_view tableName, std::string_view fieldName,
                              std::string_view text);
  // Whether a word goes into the index; true without a handler or when the
  // handler fails.
  bool FilterIndexToken(std::string_view tableName, std::string_view fieldName,
                        std::string_view token);
  // Splits a text into words (see engine_hooks.cpp). In count mode each word
  // carries its number of occurrences, otherwise its first position.
  void SplitTextWords(std::string_view tableName, std::string_view fieldName, bool wildcard,
                      bool countMode, const TTextCharSet& includeChars,
                      const TTextCharSet& spaceChars, TLocaleStringList& words,
                      std::string_view text);
  // The 22 default stop words into the list; both default character sets.
  static void GetDefaultTextIndexParams(TLocaleStringList& stopWords, TTextCharSet& spaceChars,
                                        TTextCharSet& includeChars);

  static bool IsValidTableVersion(std::uint8_t version);
  static std::string GetTableVersionText(std::uint8_t version);

  // Custom functions.
  void LoadCustomFunctions();
  void FreeCustomFunctions() { customFunctions_.Clear(); }
  const TCustomFunctionTable& CustomFunctions() const { return customFunctions_; }
  const TCustomFunctionEntry* FindCustomFunction(std::string_view name) const {
    return customFunctions_.Find(name);
  }
  // The result is cleared first and stays empty (NULL) without a handler.
  // The handler's failures pass to the caller.
  void DoCustomFunction(const TCustomFunctionCall& call, std::vector<std::uint8_t>& result);

  // With a handler, the session is in trigger mode for the call. The
  // handler's failures pass to the caller.
  void DoTrigger(const TTriggerCall& call);
  void DoRecordError(const TRecordErrorCall& call, TDataAction& action);

  // Server events: nothing in a client engine, even with a handler.
  void DoServerStart();
  void DoServerStop();
  void DoServerLogEvent(const TServerLogRecord& record);
  std::int32_t DoServerLogCount();
  void DoServerLogRecord(std::int32_t number, TServerLogRecord& record);
  TServerUserData DoServerConnect(bool isEncrypted, const std::string& connectAddress);
  void DoServerReconnect(bool isEncrypted, const std::string& connectAddress,
                         const TServerUserData& userData);
  void DoServerLogin(const std::string& userName, const TServerUserData& userData);
  void DoServerLogout(TServerUserData& userData);
  void DoServerDisconnect(const TServerUserData& userData, const std::string& lastConnectAddress);
  // completed keeps the caller's value without a handler.
  void DoServerScheduledEvent(const std::string& eventName, bool& completed);
  void DoServerProcedure(TDataSessionBase& serverSession, const std::string& procedureName,
                         std::span<const std::uint8_t> params, TProcedureResult& result);

  // ---- Field helpers (type codes: table_format.h field_type).
  // Stored size from the declared size and the type.
  static void SetFieldDataSize(FieldDescriptor& field);
  static void SetFieldDataDecimals(FieldDescriptor& field);
  // The size of a value of a type outside a record: large enough for every
  // stored size the type can have.
  static std::uint16_t GetTypeDataSize(std::uint8_t dataType, std::uint8_t subType);
  // 8 for BCD (keys hold BCD values as currency), else the stored size.
  static std::uint16_t GetFieldKeySize(const FieldDescriptor& field);
  // Writes the key form of a value (the field's stored size bytes) into key
  // (GetFieldKeySize bytes). With upperCase a string value is first
  // upper-cased in place under the locale. A BCD beyond the currency range
  // keys as the currency extreme of its sign; a malformed BCD raises
  // EConvertError.
  static void EncodeFieldKeyValue(const FieldDescriptor& field, void* value, void* key,
                                  std::uint32_t localeId, bool upperCase);
  // Whether a default, minimum or maximum text suits a type.
  static bool IsValidValueText(std::string_view text, std::uint8_t dataType);
  static int CompareIntegerValues(std::int32_t a, std::int32_t b) { return (a > b) - (a < b); }

 private:
  void CipherBuffer(TCipherContext& context, void* data, std::size_t length, bool encrypt);
  static std::string ShortText(std::string_view text);
  void SetExtension(int slot, std::string_view extension);

  // Settings.
  bool serverEngine_ = false;
  std::string signature_;
  TDigest signatureDigest_{};
  bool largeFileSupport_ = false;
  std::string lockFileName_;
  std::array<std::string, 12> extensions_;
  bool createTempTablesInDatabase_ = false;
  std::int32_t maxDataBufferSize_ = 32768;
  std::int32_t maxDataBufferCount_ = 8192;
  std::int32_t maxIndexBufferSize_ = 65536;
  std::int32_t maxIndexBufferCount_ = 8192;
  std::int32_t maxBlobBufferSize_ = 32768;
  std::int32_t maxBlobBufferCount_ = 8192;
  std::uint8_t filterIndexThreshhold_ = 1;
  std::uint16_t readLockWaitTime_ = 3;
  std::uint16_t readLockRetryCount_ = 32768;
  std::uint16_t writeLockWaitTime_ = 3;
  std::uint16_t writeLockRetryCount_ = 32768;
  std::uint16_t transLockWaitTime_ = 3;
  std::uint16_t transLockRetryCount_ = 32768;
  std::uint16_t maxReadLockCount_ = 100;

  // Set by StartEngine.
  std::atomic<bool> active_{false};
  std::int64_t maxFileSize_ = 0;
  std::int32_t maxRecordCount_ = 0;
  std::int64_t lockTop_ = 0;
  bool legacyCaseMapping_ = false;

  // Locks, created with the engine and deleted with it.
  mutable TLock errorLock_;
  TLock physicalFileLock_;
  TLock memoryFileLock_;
  mutable TLock sessionListLock_;

  // The last error raised, under errorLock_.
  ErrorCode lastErrorCode_ = 0;
  TErrorContext lastError_;

  std::vector<std::unique_ptr<TDataLocale>> locales_;

  SessionFactory sessionFactory_;
  std::vector<std::unique_ptr<TDataSessionBase>> sessions_;

  std::unique_ptr<TEngineFileRegistry> physicalFiles_;
  std::unique_ptr<TEngineFileRegistry> memoryFiles_;

  DataServerFactory serverFactory_;
  TServerSettings serverSettings_;
  std::unique_ptr<TDataServerBase> server_;

  TCustomFunctionTable customFunctions_{*this};

  // Hook slots.
  CryptoInitHandler onCryptoInit_;
  CryptoBlockHandler onEncryptBlock_;
  CryptoBlockHandler onDecryptBlock_;
  CryptoResetHandler onCryptoReset_;
  CompressHandler onCompress_;
  DecompressHandler onDecompress_;
  TextIndexFilterHandler onTextIndexFilter_;
  TextIndexTokenFilterHandler onTextIndexTokenFilter_;
  CustomFunctionHandler onCustomFunction_;
  LoadFunctionsHandler loadFunctions_;
  TriggerHandler onTrigger_;
  RecordErrorHandler onRecordError_;
  ServerNotifyHandler onServerStart_;
  ServerNotifyHandler onServerStop_;
  ServerLogEventHandler onServerLogEvent_;
  ServerLogCountHandler onServerLogCount_;
  ServerLogRecordHandler onServerLogRecord_;
  ServerConnectHandler onServerConnect_;
  ServerReconnectHandler onServerReconnect_;
  ServerLoginHandler onServerLogin_;
  ServerLogoutHandler onServerLogout_;
  ServerDisconnectHandler onServerDisconnect_;
  ServerScheduledEventHandler onServerScheduledEvent_;
  ServerProcedureHandler onServerProcedure_;
};

// The engine core of the process. The component layer creates the global
// engine and installs it with SetGlobalDataEngine; until it does, a default
// engine made on first use (and destroyed at exit) stands in.
TDataEngine& GetDataEngine();
// Installs the global engine (nullptr goes back to the default one); returns
// the one installed before.
TDataEngine* SetGlobalDataEngine(TDataEngine* engine);

}  // namespace korvel
