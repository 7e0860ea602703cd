/*
 * Implements the process-wide engine component as a reference-counted singleton wrapped around a
 * storage core. Create and Release manage its lifetime, and the constructor makes the core the
 * global data engine, writes the defaults and installs the bridges. Most setters compare with the
 * stored field, refuse a change while the core is active, store the value and then pass it on. The
 * lock file name and the server settings take effect through SetActive, which hands them to the
 * core at start. The last Release runs in a fixed order: stop, free the sessions, clear the global
 * pointer, delete.
 */
#include "components/korvel_engine.h"

#include <stdexcept>

#include "components/component_text.h"
#include "components/component_globals.h"
#include "components/korvel_session.h"
#include "framework/db_errors.h"
#include "storage/session/data_session.h"

namespace korvel {

namespace {

// The global engine and its reference count. Component work runs on one
// thread (the GUI's); these are only touched by Create and Release.
TKORVELEngine* globalEngine = nullptr;
// Stays at 0 until the constructor has succeeded, then moves between 1 and 2. It is back at 0
// while the last Release is tearing the engine down.
int engineReferences = 0;

// Adds the dot before calling ShortComponentText, so "dat" is passed on as ".dat" and an empty
// extension as ".". The empty test must come first, because front() on an empty string is
// undefined.
std::string WithLeadingDot(const std::string& extension) {
  std::string stored = extension;
  if (stored.empty() || stored.front() != '.') stored.insert(stored.begin(), '.');
  return ShortComponentText(stored);
}

}  // namespace

TKORVELEngine* TKORVELEngine::Create() {
  if (globalEngine != nullptr) {
    if (engineReferences >= 2) DatabaseError(kEngineExistsMessage);
    ++engineReferences;
    return globalEngine;
  }
  // Both globals are set only after construction succeeds. If the constructor throws, the pointer
  // stays null and the count stays 0, so a later Create starts afresh. Code running inside the
  // constructor still gets nullptr from Global().
  globalEngine = new TKORVELEngine();
  engineReferences = 1;
  return globalEngine;
}

// Misuse throws before the count changes. With two holders, the first Release takes the count from
// 2 to 1 and returns, and the second takes it to 0 and tears the engine down.
void TKORVELEngine::Release(TKORVELEngine* engine) {
  if (engine == nullptr || engine != globalEngine || engineReferences <= 0) {
    throw std::logic_error("release of an engine component that is not the global one");
  }
  if (--engineReferences > 0) return;
  try {
    engine->SetActive(false);
  } catch (...) {
    // The last release goes on: sessions and the core are freed regardless,
    // and the core's own destructor stops whatever is left.
  }
  // The sessions are freed while Global() still answers this engine and the core still exists. The
  // pointer is cleared only afterwards, so the destructor runs with Global() returning nullptr.
  engine->FreeAllSessions();
  globalEngine = nullptr;
  delete engine;
}

TKORVELEngine* TKORVELEngine::Global() { return globalEngine; }
int TKORVELEngine::ReferenceCount() { return engineReferences; }

TKORVELEngine::TKORVELEngine()
    : TComponent(nullptr),
      core_(std::make_unique<TDataEngine>()),
      functions_(std::make_unique<TKORVELFunctions>(this)) {
  // The earlier global core is remembered so that the destructor can put it back.
  previousCore_ = SetGlobalDataEngine(core_.get());
  core_->LoadLocales();
  InstallSessionFactory(*core_);
  // The handler looks up functions_ on each call, so declarations changed while the engine is
  // stopped are picked up the next time the core asks for the table. It captures this, so the core
  // must not outlive the component.
  core_->SetLoadFunctionsHandler(
      [this](TCustomFunctionTable& table) { functions_->BuildFunctionTable(table); });
  SetEngineDefaults();
  InstallServerBridges();
  InstallRecordBridges();
}

TKORVELEngine::~TKORVELEngine() {
  Destroying();
  DestroyComponents();
  // The global slot is switched back before the core is freed, so it never points at a destroyed
  // core. The core then goes before functions_, because its load handler uses them.
  SetGlobalDataEngine(previousCore_);
  core_.reset();
  functions_.reset();
}

void TKORVELEngine::CheckEngineInactive() const {
  if (core_->Active()) DatabaseError(kEngineActiveMessage);
}

// Writes the fields directly, without the active check the setters make. The function declarations
// and the core are touched only while the core is stopped.
void TKORVELEngine::SetEngineDefaults() {
  engineType_ = TEngineType::etClient;
  engineSignature_ = "PWWGKR_YLV";
  largeFileSupport_ = false;
  filterRecordCounts_ = true;
  lockFileName_ = "korvel.lck";
  maxTableDataBufferSize_ = 32768;
  maxTableDataBufferCount_ = 8192;
  maxTableIndexBufferSize_ = 65536;
  maxTableIndexBufferCount_ = 8192;
  maxTableBlobBufferSize_ = 32768;
  maxTableBlobBufferCount_ = 8192;
  // The order must match TExtensionSlot, since the index is the slot. The three temporary slots
  // reuse the plain table extensions: slot 9 holds ".dat", just like slot 0.
  const char* extensions[esCount] = {".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk",
                                     ".dup", ".iup", ".bup", ".dat", ".idx", ".blb"};
  for (int i = 0; i < esCount; ++i) extensions_[i] = extensions[i];
  createTempTablesInDatabase_ = false;
  tableFilterIndexThreshhold_ = 1;
  // Pairs of wait time and retry count, for the read, write and trans locks in that order, as
  // SetLockSetting numbers them. 32768 fits only because the type is unsigned.
  const std::uint16_t locks[6] = {3, 32768, 3, 32768, 3, 32768};
  for (int i = 0; i < 6; ++i) lockSettings_[i] = locks[i];
  tableMaxReadLockCount_ = 100;
  server_ = TServerSettings{};
  server_.ConfigFileName = "rediza.scf";
  if (!core_->Active()) functions_->Clear();
  // These events go through setters because assigning or clearing them also installs or removes a
  // bridge in the core. The events below are plain members and can simply be emptied.
  SetOnCryptoInit(nullptr);
  SetOnEncryptBlock(nullptr);
  SetOnDecryptBlock(nullptr);
  SetOnCryptoReset(nullptr);
  SetOnCompress(nullptr);
  SetOnDecompress(nullptr);
  SetOnTextIndexFilter(nullptr);
  SetOnTextIndexTokenFilter(nullptr);
  SetOnCustomFunction(nullptr);
  OnServerStart = nullptr;
  BeforeInsertTrigger = AfterInsertTrigger = nullptr;
  BeforeUpdateTrigger = AfterUpdateTrigger = nullptr;
  BeforeDeleteTrigger = AfterDeleteTrigger = nullptr;
  OnInsertError = OnUpdateError = OnDeleteError = nullptr;
  OnServerStop = nullptr;
  OnServerLogEvent = nullptr;
  OnServerLogCount = nullptr;
  OnServerLogRecord = nullptr;
  OnServerConnect = nullptr;
  OnServerReconnect = nullptr;
  OnServerLogin = nullptr;
  OnServerLogout = nullptr;
  OnServerDisconnect = nullptr;
  OnServerScheduledEvent = nullptr;
  OnServerProcedure = nullptr;
  if (!core_->Active()) CopySettingsToCore();
}

void TKORVELEngine::CopySettingsToCore() {
  core_->SetServerEngine(engineType_ == TEngineType::etServer);
  core_->SetEngineSignature(engineSignature_);
  core_->SetLargeFileSupport(largeFileSupport_);
  core_->SetLockFileName(lockFileName_);
  core_->SetMaxTableDataBufferSize(maxTableDataBufferSize_);
  core_->SetMaxTableDataBufferCount(maxTableDataBufferCount_);
  core_->SetMaxTableIndexBufferSize(maxTableIndexBufferSize_);
  core_->SetMaxTableIndexBufferCount(maxTableIndexBufferCount_);
  core_->SetMaxTableBlobBufferSize(maxTableBlobBufferSize_);
  core_->SetMaxTableBlobBufferCount(maxTableBlobBufferCount_);
  // The value passed is the one already stored. This works because SetTableExtension, like
  // SetLockSetting below, forwards to the core even when nothing has changed.
  for (int i = 0; i < esCount; ++i) SetTableExtension(static_cast<TExtensionSlot>(i), extensions_[i]);
  core_->SetCreateTempTablesInDatabase(createTempTablesInDatabase_);
  core_->SetTableFilterIndexThreshhold(tableFilterIndexThreshhold_);
  for (int i = 0; i < 6; ++i) SetLockSetting(i, lockSettings_[i]);
  core_->SetTableMaxReadLockCount(tableMaxReadLockCount_);
}

void TKORVELEngine::SetActive(bool active) {
  if (active == core_->Active()) return;
  if (active) {
    // OnStartup runs before the settings are copied and while the core is still inactive, so a
    // handler can still change guarded properties and have them used in this start.
    if (OnStartup) OnStartup(*this);
    TServerSettings server = server_;
    // Only the local copy is shortened; server_ and its getters keep the full text as it was set.
    for (std::string* text : {&server.ServerName, &server.ServerDescription, &server.MainAddress,
                              &server.AdminAddress, &server.EncryptionPassword,
                              &server.ConfigFileName, &server.ConfigPassword}) {
      *text = ShortComponentText(*text);
    }
    core_->StartEngine(ShortComponentText(lockFileName_), server);
    core_->StartAdminServer();
    core_->StartMainServer();
  } else {
    // Sessions are deactivated while the engine is still running, and OnShutdown comes after
    // StopEngine. An exception from either step skips OnShutdown.
    DeactivateAllSessions();
    core_->StopEngine();
    if (OnShutdown) OnShutdown(*this);
  }
}

void TKORVELEngine::SetEngineType(TEngineType type) {
  if (type == engineType_) return;
  CheckEngineInactive();
  engineType_ = type;
  core_->SetServerEngine(type == TEngineType::etServer);
}

void TKORVELEngine::SetEngineSignature(const std::string& signature) {
  if (signature == engineSignature_) return;
  CheckEngineInactive();
  engineSignature_ = signature;
  // The field keeps the full signature, while the core receives the shortened one.
  core_->SetEngineSignature(ShortComponentText(signature));
}

void TKORVELEngine::SetLargeFileSupport(bool on) {
  if (on == largeFileSupport_) return;
  CheckEngineInactive();
  largeFileSupport_ = on;
  core_->SetLargeFileSupport(on);
}

// Nothing is sent to the core here; SetActive passes the stored name to StartEngine.
void TKORVELEngine::SetLockFileName(const std::string& name) {
  if (name == lockFileName_) return;
  CheckEngineInactive();
  lockFileName_ = name;
}

namespace {

// Stores value (raised to minimum) when it differs; false when unchanged.
bool ClampedChange(const TKORVELEngine& engine, std::int32_t& field, std::int32_t value,
                   std::int32_t minimum) {
  // The raw value is compared, not the raised one. With a field at its minimum of 8192, asking for
  // 100 counts as a change: it raises while the engine is active, and otherwise stores 8192 again
  // and returns true.
  if (value == field) return false;
  engine.CheckEngineInactive();
  field = value < minimum ? minimum : value;
  return true;
}

}  // namespace

void TKORVELEngine::SetMaxTableDataBufferSize(std::int32_t value) {
  if (ClampedChange(*this, maxTableDataBufferSize_, value, 8192)) {
    // Sends the field rather than value, because the field holds the raised number: a request for
    // 5000 reaches the core as 8192. The five setters below do the same with their own minimums,
    // which CheckInvariants repeats.
    core_->SetMaxTableDataBufferSize(maxTableDataBufferSize_);
  }
}
void TKORVELEngine::SetMaxTableDataBufferCount(std::int32_t value) {
  if (ClampedChange(*this, maxTableDataBufferCount_, value, 16)) {
    core_->SetMaxTableDataBufferCount(maxTableDataBufferCount_);
  }
}
void TKORVELEngine::SetMaxTableIndexBufferSize(std::int32_t value) {
  if (ClampedChange(*this, maxTableIndexBufferSize_, value, 32768)) {
    core_->SetMaxTableIndexBufferSize(maxTableIndexBufferSize_);
  }
}
void TKORVELEngine::SetMaxTableIndexBufferCount(std::int32_t value) {
  if (ClampedChange(*this, maxTableIndexBufferCount_, value, 8)) {
    core_->SetMaxTableIndexBufferCount(maxTableIndexBufferCount_);
  }
}
void TKORVELEngine::SetMaxTableBlobBufferSize(std::int32_t value) {
  if (ClampedChange(*this, maxTableBlobBufferSize_, value, 8192)) {
    core_->SetMaxTableBlobBufferSize(maxTableBlobBufferSize_);
  }
}
void TKORVELEngine::SetMaxTableBlobBufferCount(std::int32_t value) {
  if (ClampedChange(*this, maxTableBlobBufferCount_, value, 32)) {
    core_->SetMaxTableBlobBufferCount(maxTableBlobBufferCount_);
  }
}

void TKORVELEngine::SetTableExtension(TExtensionSlot slot, const std::string& extension) {
  if (slot < 0 || slot >= esCount) throw std::out_of_range("extension slot");
  const std::string stored = WithLeadingDot(extension);
  // The comparison uses the normalised form, so setting "dat" over ".dat" is no change and passes
  // even while the engine is active.
  if (stored != extensions_[slot]) {
    CheckEngineInactive();
    extensions_[slot] = stored;
  }
  switch (slot) {
    case esData: core_->SetTableDataExtension(stored); break;
    case esIndex: core_->SetTableIndexExtension(stored); break;
    case esBlob: core_->SetTableBlobExtension(stored); break;
    case esDataBackup: core_->SetTableDataBackupExtension(stored); break;
    case esIndexBackup: core_->SetTableIndexBackupExtension(stored); break;
    case esBlobBackup: core_->SetTableBlobBackupExtension(stored); break;
    case esDataUpgrade: core_->SetTableDataUpgradeExtension(stored); break;
    case esIndexUpgrade: core_->SetTableIndexUpgradeExtension(stored); break;
    case esBlobUpgrade: core_->SetTableBlobUpgradeExtension(stored); break;
    case esDataTemp: core_->SetTableDataTempExtension(stored); break;
    case esIndexTemp: core_->SetTableIndexTempExtension(stored); break;
    case esBlobTemp: core_->SetTableBlobTempExtension(stored); break;
    case esCount: break;
  }
}

void TKORVELEngine::SetCreateTempTablesInDatabase(bool on) {
  if (on == createTempTablesInDatabase_) return;
  CheckEngineInactive();
  createTempTablesInDatabase_ = on;
  core_->SetCreateTempTablesInDatabase(on);
}

void TKORVELEngine::SetTableFilterIndexThreshhold(std::uint8_t percent) {
  if (percent == tableFilterIndexThreshhold_) return;
  CheckEngineInactive();
  // A percentage above 100 is ignored without an error, so 150 leaves the old value in place. The
  // active check comes first and still raises for such a value.
  if (percent > 100) return;
  tableFilterIndexThreshhold_ = percent;
  core_->SetTableFilterIndexThreshhold(percent);
}

// The slot must be 0 to 5, because it indexes the array before the switch is reached. Even slots
// are wait times and odd slots are retry counts.
void TKORVELEngine::SetLockSetting(int slot, std::uint16_t value) {
  if (value != lockSettings_[slot]) {
    CheckEngineInactive();
    lockSettings_[slot] = value;
  }
  switch (slot) {
    case 0: core_->SetTableReadLockWaitTime(value); break;
    case 1: core_->SetTableReadLockRetryCount(value); break;
    case 2: core_->SetTableWriteLockWaitTime(value); break;
    case 3: core_->SetTableWriteLockRetryCount(value); break;
    case 4: core_->SetTableTransLockWaitTime(value); break;
    case 5: core_->SetTableTransLockRetryCount(value); break;
    default: break;
  }
}

void TKORVELEngine::SetTableMaxReadLockCount(std::uint16_t count) {
  if (count == tableMaxReadLockCount_) return;
  CheckEngineInactive();
  // Zero is ignored silently, which keeps the rule CheckInvariants tests.
  if (count == 0) return;
  tableMaxReadLockCount_ = count;
  core_->SetTableMaxReadLockCount(count);
}

// The field is a reference into server_, chosen by the calling property setter. The core sees the
// new text at the next activation.
void TKORVELEngine::SetServerText(std::string& field, const std::string& value) {
  if (value == field) return;
  CheckEngineInactive();
  field = value;
}

void TKORVELEngine::SetServerNumber(std::int32_t& field, std::int32_t value) {
  if (value == field) return;
  CheckEngineInactive();
  field = value;
}

void TKORVELEngine::SetServerEncryptedOnly(bool on) {
  if (on == server_.EncryptedOnly) return;
  CheckEngineInactive();
  server_.EncryptedOnly = on;
}

TKORVELSession* TKORVELEngine::FindSession(std::string_view name) const {
  if (name.empty()) return GetDefaultSession();
  return sessions_.Find(name);
}

TKORVELSession* TKORVELEngine::SessionByName(std::string_view name) const {
  TKORVELSession* session = FindSession(name);
  if (session == nullptr) DatabaseErrorFmt(kSessionNameInvalidMessage, {name});
  return session;
}

void TKORVELEngine::CheckInvariants() const {
  // The count is checked only once this engine is the published one. During the last Release the
  // count is already 0 while the pointer is still set, so a call from OnShutdown at that point
  // would throw.
  if (globalEngine == this && (engineReferences < 1 || engineReferences > 2)) {
    throw std::logic_error("engine reference count out of range");
  }
  // Fails if another core has been made the global data engine since construction.
  if (&GetDataEngine() != core_.get()) throw std::logic_error("the core is not the global engine");
  if (maxTableDataBufferSize_ < 8192 || maxTableDataBufferCount_ < 16 ||
      maxTableIndexBufferSize_ < 32768 || maxTableIndexBufferCount_ < 8 ||
      maxTableBlobBufferSize_ < 8192 || maxTableBlobBufferCount_ < 32) {
    throw std::logic_error("a buffer setting is below its minimum");
  }
  if (tableFilterIndexThreshhold_ > 100 || tableMaxReadLockCount_ == 0) {
    throw std::logic_error("a lock or filter setting is out of range");
  }
  for (const std::string& extension : extensions_) {
    if (extension.empty() || extension.front() != '.') {
      throw std::logic_error("an extension lacks its dot");
    }
  }
  sessions_.CheckInvariants();
}

}  // namespace korvel
