/*
 * Implements the engine core: settings, start and stop, error raising, locales, sessions and the
 * field helpers that size values and build index keys. StartEngine derives the size limits and
 * lock layout from the settings, loads the custom functions, makes the server object if one is
 * wanted, and only then marks the engine active. StopEngine takes things down in dependency order:
 * server, sessions, functions, files. Errors gather in per-thread pending codes until
 * RaiseDataEngineError moves them into a context, keeps a copy under a lock and throws. The
 * session list, the file registries and the last error each have their own lock, while settings
 * and the locale list are used without one.
 */
#include "storage/engine/data_engine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "foundation/convert.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "foundation/ordered_keys.h"
#include "foundation/sql_literals.h"
#include "foundation/os_files.h"
#include "platform/locale_table.h"

namespace korvel {
namespace {

// The pending OS and socket error codes belong to the thread that failed:
// a raise on one thread never reports another thread's failure.
thread_local std::uint32_t tPendingOsErrorCode = 0;
thread_local std::uint32_t tPendingSocketErrorCode = 0;

// Not an owner: whoever installs an engine also frees it. Null means that DefaultEngine stands in.
std::atomic<TDataEngine*> gGlobalEngine{nullptr};

// The static is built by the first call that finds no global engine, and its destructor runs
// StopEngine at process exit.
TDataEngine& DefaultEngine() {
  static TDataEngine engine;
  return engine;
}

// Counted in bytes: of a 300-byte text CutText keeps the first 255.
constexpr std::size_t kMaxShortText = 255;

std::string CutText(std::string_view text) {
  return std::string(text.substr(0, std::min(text.size(), kMaxShortText)));
}

// Size limits of the two file modes.
constexpr std::int64_t kLargeMaxFileSize = 128'000'000'000LL;
// Also fixes where table locks start, since TableLockOffset is the lock top minus this count.
constexpr std::int32_t kLargeMaxRecordCount = 1'000'000'000;
constexpr std::int64_t kLargeLockTop = 0x7FFFFFFFFFFFFFFFLL;
constexpr std::int64_t kSmallMaxFileSize = 4'000'000'000LL;
constexpr std::int32_t kSmallMaxRecordCount = 200'000'000;
// The lock offsets must stay above the largest file, so that locks never cover real data. Here the
// table locks start at 4294967295 - 200000000 = 4094967295 and the lowest database offset
// (DatabaseWriteOffset) is 4026466304, both above the 4000000000 bytes a small file may reach.
// Check these sums again before changing any of the three small-mode constants.
constexpr std::int64_t kSmallLockTop = 0xFFFFFFFFLL;

// Entry i holds i. It serves locale 0 directly and is the starting point that BuildLocaleSortOrder
// overwrites from position 31 on.
const TSortOrder& IdentityOrder() {
  static const TSortOrder order = [] {
    TSortOrder o{};
    for (int i = 0; i < 256; ++i) o[i] = static_cast<std::uint8_t>(i);
    return o;
  }();
  return order;
}

}  // namespace

// ---------------------------------------------------------------------------
// The global engine

TDataEngine& GetDataEngine() {
  // The acquire load pairs with the exchange in SetGlobalDataEngine, so a thread that sees the new
  // pointer also sees the engine's finished construction.
  TDataEngine* engine = gGlobalEngine.load(std::memory_order_acquire);
  return engine != nullptr ? *engine : DefaultEngine();
}

// Only the pointer changes: the engine installed before is neither stopped nor freed here, and
// references already taken from GetDataEngine still point to it.
TDataEngine* SetGlobalDataEngine(TDataEngine* engine) {
  return gGlobalEngine.exchange(engine, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Locales

TSortOrder BuildLocaleSortOrder(std::uint32_t localeId) {
  TSortOrder order = IdentityOrder();
  if (localeId == 0) return order;
  // Characters 31-255 in the locale's order. A stable insertion sort with
  // explicit bounds: the platform comparison is only asked pairwise and a
  // failed comparison counts as equal, so even an inconsistent answer can
  // only misplace a character, never run off the array.
  std::array<std::uint8_t, 225> chars{};
  // Fills in codes 31 to 255 in code order, which is also the order that characters comparing as
  // equal will keep.
  for (int i = 0; i < 225; ++i) chars[i] = static_cast<std::uint8_t>(31 + i);
  for (std::size_t i = 1; i < chars.size(); ++i) {
    const std::uint8_t c = chars[i];
    std::size_t j = i;
    // Only an answer of exactly -1 moves c further down; equal stops it, which makes the sort
    // stable. If B and C are placed and the locale puts c before both, C shifts up one slot, then
    // B, and c lands in the slot B had.
    while (j > 0 && LocaleCompareChar(localeId, c, chars[j - 1]) == -1) {
      chars[j] = chars[j - 1];
      --j;
    }
    chars[j] = c;
  }
  // The sort only rearranged the codes 31 to 255, so the result still holds each of the 256 codes
  // exactly once.
  std::copy(chars.begin(), chars.end(), order.begin() + 31);
  return order;
}

// If the build throws, the once flag stays unset and the next caller tries again. built_ is set
// after order_ is filled, so IsBuilt never reports a half-made order.
const TSortOrder& TDataLocale::SortOrder() const {
  std::call_once(buildOnce_, [this] {
    order_ = BuildLocaleSortOrder(localeId_);
    built_.store(true, std::memory_order_release);
  });
  return order_;
}

// ---------------------------------------------------------------------------
// Construction

TDataEngine::TDataEngine() {
  InitLock(&errorLock_);
  InitLock(&physicalFileLock_);
  InitLock(&memoryFileLock_);
  InitLock(&sessionListLock_);
  SetEngineSignature(kDefaultSignature);
  lockFileName_ = "korvel.lck";
  // The position is the slot number used by the extension getters and setters in the header: data,
  // index and BLOB for live, backup, upgrade and temporary files in turn. Reordering this list
  // would silently swap file kinds. Temporary files share the live extensions by default.
  const char* extensions[12] = {".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk",
                                ".dup", ".iup", ".bup", ".dat", ".idx", ".blb"};
  for (int i = 0; i < 12; ++i) extensions_[i] = extensions[i];
}

TDataEngine::~TDataEngine() {
  try {
    StopEngine();
  } catch (...) {
    // Nothing can be reported from here; whatever stopping could free is gone.
  }
  // Repeated because StopEngine may have thrown before it got this far; on an empty list it does
  // nothing.
  FreeAllSessions();
  FreeLocales();
  physicalFiles_.reset();
  memoryFiles_.reset();
  // The locks go last, since the steps above still take them.
  DoneLock(&sessionListLock_);
  DoneLock(&memoryFileLock_);
  DoneLock(&physicalFileLock_);
  DoneLock(&errorLock_);
}

// ---------------------------------------------------------------------------
// Settings

std::string TDataEngine::ShortText(std::string_view text) { return CutText(text); }

// The digest is made from the cut text, so bytes past the 255th change neither. Both fields must
// be set together.
void TDataEngine::SetEngineSignature(std::string_view signature) {
  signature_ = CutText(signature);
  signatureDigest_ = MD5String(signature_);
}

// "dat" becomes ".dat" and an empty text becomes ".". The dot goes in before the cut, so it counts
// towards the 255 bytes. The slot must be 0 to 11; it is not checked here.
void TDataEngine::SetExtension(int slot, std::string_view extension) {
  std::string value(extension);
  if (value.empty() || value[0] != '.') value.insert(value.begin(), '.');
  extensions_[slot] = CutText(value);
}

void TDataEngine::SetMaxTableDataBufferSize(std::int32_t v) { maxDataBufferSize_ = std::max(v, 8192); }
void TDataEngine::SetMaxTableDataBufferCount(std::int32_t v) { maxDataBufferCount_ = std::max(v, 16); }
void TDataEngine::SetMaxTableIndexBufferSize(std::int32_t v) {
  maxIndexBufferSize_ = std::max(v, 32768);
}
void TDataEngine::SetMaxTableIndexBufferCount(std::int32_t v) { maxIndexBufferCount_ = std::max(v, 8); }
void TDataEngine::SetMaxTableBlobBufferSize(std::int32_t v) { maxBlobBufferSize_ = std::max(v, 8192); }
void TDataEngine::SetMaxTableBlobBufferCount(std::int32_t v) { maxBlobBufferCount_ = std::max(v, 32); }

void TDataEngine::SetTableFilterIndexThreshhold(std::uint8_t percent) {
  if (percent <= 100) filterIndexThreshhold_ = percent;
}

void TDataEngine::SetTableMaxReadLockCount(std::uint16_t n) {
  if (n != 0) maxReadLockCount_ = n;
}

// Every value from 0 to range - 1 is equally likely: a range of 6 gives 0 to 5. Zero has to return
// early, because range - 1 would wrap around to 4294967295.
std::uint32_t TDataEngine::RandomNumber(std::uint32_t range) {
  if (range == 0) return 0;
  // One generator per thread, seeded once from the system's entropy.
  thread_local std::mt19937 generator([] {
    std::random_device device;
    // The thread id is mixed in to help keep the threads' sequences apart even where the device
    // repeats its numbers.
    std::seed_seq seed{device(), device(),
                       static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()))};
    return std::mt19937(seed);
  }());
  return std::uniform_int_distribution<std::uint32_t>(0, range - 1)(generator);
}

// ---------------------------------------------------------------------------
// Start and stop

void TDataEngine::StartEngine(std::string_view lockFileName, const TServerSettings& server) {
  RandomNumber(1);  // seeds this thread's generator now rather than mid-lock
  legacyCaseMapping_ = OsPlatformId() == 1 && OsVersionNumber() == 40000;
  lockFileName_ = CutText(lockFileName);
  // Switching large file support later does not move these limits until the next StartEngine,
  // which also overwrites a limit given through SetMaxFileSize.
  if (largeFileSupport_) {
    maxFileSize_ = kLargeMaxFileSize;
    maxRecordCount_ = kLargeMaxRecordCount;
    lockTop_ = kLargeLockTop;
  } else {
    maxFileSize_ = kSmallMaxFileSize;
    maxRecordCount_ = kSmallMaxRecordCount;
    lockTop_ = kSmallLockTop;
  }
  LoadCustomFunctions();
  // A second start without a stop keeps the existing server object, and with it the settings it
  // was made with.
  if (serverEngine_ && !server_) {
    if (!serverFactory_) {
      customFunctions_.Clear();
      RaiseDataEngineError(KORVEL_REMOTEUNKNOWN,
                           {.ServerAddress = CutText(server.ServerName),
                            .DetailText = "No database server is available to this engine"});
    }
    serverSettings_ = server;
    try {
      server_ = serverFactory_(*this, serverSettings_);
    } catch (...) {
      // Undoes LoadCustomFunctions, so a failed start leaves no functions loaded; the factory's
      // own exception then goes on to the caller.
      customFunctions_.Clear();
      throw;
    }
  }
  // Reached only when nothing above threw. The release store pairs with the acquire in Active(),
  // so a thread that sees true also sees the limits set above.
  active_.store(true, std::memory_order_release);
}

void TDataEngine::StopEngine() {
  // The server first: its threads use sessions and custom functions. Then
  // the sessions, which free their directories and tables, while the shared
  // files those tables point at still exist; the files last.
  server_.reset();
  FreeAllSessions();
  FreeCustomFunctions();
  {
    TLockGuard guard(physicalFileLock_);
    // Frees the files but keeps the registry installed, so the engine can be started again without
    // a new InstallFileRegistry.
    if (physicalFiles_) physicalFiles_->FreeAllFiles();
  }
  {
    TLockGuard guard(memoryFileLock_);
    if (memoryFiles_) memoryFiles_->FreeAllFiles();
  }
  // Cleared last, so Active() still answers true while the server, sessions and files are being
  // freed.
  active_.store(false, std::memory_order_release);
}

// Also does nothing before StartEngine has made the server object or after StopEngine has freed
// it.
void TDataEngine::StartAdminServer() {
  if (serverEngine_ && server_) server_->StartAdminServer();
}

void TDataEngine::StartMainServer() {
  if (serverEngine_ && server_) server_->StartServer();
}

// ---------------------------------------------------------------------------
// Errors

ErrorCode TDataEngine::CaptureOsError() {
  // Call this on the failing thread before any other system call can replace its last error. The
  // pending code holds the mapped engine code, not the raw system number.
  const ErrorCode code = OsErrorToEngineError(LastOsError());
  tPendingOsErrorCode = code;
  return code;
}

void TDataEngine::SetPendingSocketErrorCode(std::uint32_t code) { tPendingSocketErrorCode = code; }

std::uint32_t TDataEngine::PendingOsErrorCode() const { return tPendingOsErrorCode; }

std::uint32_t TDataEngine::PendingSocketErrorCode() const { return tPendingSocketErrorCode; }

void TDataEngine::RaiseDataEngineError(ErrorCode code, const TErrorContext& context) {
  TErrorContext error;
  error.ServerAddress = CutText(context.ServerAddress);
  error.UserName = CutText(context.UserName);
  error.DatabaseName = CutText(context.DatabaseName);
  error.TableName = CutText(context.TableName);
  error.FieldName = CutText(context.FieldName);
  error.IndexName = CutText(context.IndexName);
  error.DetailText = CutText(context.DetailText);
  error.ProcedureName = CutText(context.ProcedureName);
  error.EventName = CutText(context.EventName);
  error.ErrorLine = context.ErrorLine;
  error.ErrorColumn = context.ErrorColumn;
  // Taken from the thread's pending codes; whatever the caller put into these two context fields
  // is ignored.
  error.OsErrorCode = tPendingOsErrorCode;
  error.SocketErrorCode = tPendingSocketErrorCode;
  // Cleared so that a later, unrelated raise on this thread does not report the same failure
  // again.
  tPendingOsErrorCode = 0;
  tPendingSocketErrorCode = 0;
  {
    // Held only while the engine's copy is written; the exception is built
    // from the local copy, so no lock is held while it unwinds.
    TLockGuard guard(errorLock_);
    lastErrorCode_ = code;
    lastError_ = error;
  }
  throw EKORVELEngineError(code, error);
}

// Packs the separate arguments into a context and hands over to the other overload, which adds the
// pending codes and throws.
void TDataEngine::RaiseDataEngineError(ErrorCode code, std::string_view serverAddress,
                                       std::string_view userName, std::string_view databaseName,
                                       std::string_view tableName, std::string_view fieldName,
                                       std::string_view indexName, std::string_view detailText,
                                       std::string_view procedureName, std::string_view eventName,
                                       std::int32_t line, std::int32_t column) {
  TErrorContext context;
  context.ServerAddress = CutText(serverAddress);
  context.UserName = CutText(userName);
  context.DatabaseName = CutText(databaseName);
  context.TableName = CutText(tableName);
  context.FieldName = CutText(fieldName);
  context.IndexName = CutText(indexName);
  context.DetailText = CutText(detailText);
  context.ProcedureName = CutText(procedureName);
  context.EventName = CutText(eventName);
  context.ErrorLine = line;
  context.ErrorColumn = column;
  RaiseDataEngineError(code, context);
}

// Returns a copy, because a reference would be read after the lock is released, while another
// thread's raise could be rewriting it.
TErrorContext TDataEngine::ErrorContext() const {
  TLockGuard guard(errorLock_);
  return lastError_;
}

ErrorCode TDataEngine::LastErrorCode() const {
  TLockGuard guard(errorLock_);
  return lastErrorCode_;
}

// The texts come from the latest raise on any thread, whatever code is passed in. A caught
// exception was built with its own context and does not depend on this one.
std::string TDataEngine::BuildEngineErrorMessage(ErrorCode code) const {
  return korvel::BuildEngineErrorMessage(code, ErrorContext());
}

std::string TDataEngine::GetErrorName(ErrorCode code) { return korvel::GetErrorName(code); }

std::string TDataEngine::GetRequestName(std::uint16_t code) { return korvel::GetRequestName(code); }

ErrorCode TDataEngine::GetExceptionErrorCode(const std::exception& error) {
  return korvel::GetExceptionErrorCode(error);
}

ErrorCode TDataEngine::GetExceptionErrorCode(const std::exception_ptr& error) {
  return korvel::GetExceptionErrorCode(error);
}

// ---------------------------------------------------------------------------
// Locales

void TDataEngine::LoadLocales() {
  // Destroys the old entries, so references obtained earlier from Locale or GetLocaleSortOrder for
  // listed locales are no longer valid.
  FreeLocales();
  std::vector<std::unique_ptr<TDataLocale>> list;
  for (const LocaleInfo* info : EnumSystemLocales()) {
    if (info == nullptr || info->abbreviation == nullptr || info->abbreviation[0] == '\0') continue;
    // Keeps the low 16 bits, the language part, and drops the sort order bits above them.
    const std::uint16_t language = static_cast<std::uint16_t>(info->id & 0xFFFF);
    list.push_back(std::make_unique<TDataLocale>(language, info->display_name, info->abbreviation));
    // German as used in Germany gets a second entry for its phone book order, which differs from
    // the first only in the sort part of the id.
    if (PrimaryLanguageId(language) == 7 && SubLanguageId(language) == 1) {
      list.push_back(std::make_unique<TDataLocale>(MakeLocaleId(language, 1),
                                                   "German (German Phone Book)", "DEP"));
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return LocaleCompareText(kDefaultLocaleId, a->DisplayName(), b->DisplayName(), false) < 0;
  });
  locales_.reserve(list.size() + 1);
  // Added outside the sort, so locale 0 is at index 0 whatever the other names are.
  locales_.push_back(std::make_unique<TDataLocale>(0, kAnsiLocaleName, kAnsiLocaleAbbreviation));
  for (auto& locale : list) locales_.push_back(std::move(locale));
}

void TDataEngine::FreeLocales() { locales_.clear(); }

// Asks the platform rather than the list, so it works before LoadLocales too.
bool TDataEngine::IsLocaleAvailable(std::uint32_t localeId) const {
  return localeId == 0 || IsLocaleInstalled(localeId);
}

bool TDataEngine::LocaleNameExists(std::string_view name) const {
  return std::any_of(locales_.begin(), locales_.end(), [&](const auto& locale) {
    return CompareNames(locale->DisplayName(), name) == 0;
  });
}

// 0 is both the id of "ANSI Standard" and the answer for an unknown name; LocaleNameExists tells
// the two apart.
std::uint32_t TDataEngine::FindLocaleIdByName(std::string_view name) const {
  for (const auto& locale : locales_) {
    if (CompareNames(locale->DisplayName(), name) == 0) return locale->LocaleId();
  }
  return 0;
}

const TSortOrder& TDataEngine::GetLocaleSortOrder(std::uint32_t localeId) const {
  if (localeId == 0) return IdentityOrder();
  for (const auto& locale : locales_) {
    // This order lives inside the list entry, so the reference lasts only until FreeLocales or the
    // next LoadLocales.
    if (locale->LocaleId() == localeId) return locale->SortOrder();
  }
  // A locale the list does not hold (it is loaded only on request) still
  // compares keys with its own collation, so its range fills must follow
  // that collation too: byte order would put "ÿ" above "Z". Built once per
  // locale and kept for the life of the process.
  static std::mutex cacheLock;
  static std::map<std::uint32_t, std::unique_ptr<TSortOrder>> cache;
  const std::lock_guard<std::mutex> guard(cacheLock);
  // A new id first gets an empty entry. If the build throws, the entry stays empty and the next
  // call builds it again. Entries are never removed, so the returned reference stays good.
  auto& order = cache[localeId];
  if (!order) order = std::make_unique<TSortOrder>(BuildLocaleSortOrder(localeId));
  return *order;
}

// ---------------------------------------------------------------------------
// Format settings

// The settings are the process's, so is their lock.
void TDataEngine::LockFormatSettings() { korvel::LockFormatSettings(); }

void TDataEngine::UnlockFormatSettings() { korvel::UnlockFormatSettings(); }

void TDataEngine::GetLocaleFormatSettings(std::uint32_t localeId, TFormatSettings& settings) {
  korvel::GetLocaleFormatSettings(localeId, settings);
}

void TDataEngine::SaveFormatSettings(TFormatSettings& settings) { korvel::SaveFormatSettings(settings); }

void TDataEngine::RestoreFormatSettings(const TFormatSettings& settings) {
  korvel::RestoreFormatSettings(settings);
}

// ---------------------------------------------------------------------------
// Sessions

TDataSessionBase* TDataEngine::CreateSession() {
  if (!sessionFactory_) throw std::logic_error("no session factory is installed in the engine");
  TLockGuard guard(sessionListLock_);
  // The factory runs with the list lock held. If it throws, nothing has been added.
  sessions_.push_back(sessionFactory_(*this));
  // A null entry must not stay in the list, because FreeAllSessions calls through each pointer
  // unchecked.
  if (!sessions_.back()) {
    sessions_.pop_back();
    throw std::logic_error("the session factory made no session");
  }
  return sessions_.back().get();
}

void TDataEngine::FreeSession(TDataSessionBase* session) {
  std::unique_ptr<TDataSessionBase> doomed;
  TLockGuard guard(sessionListLock_);
  // Compares addresses only, so a null pointer or another engine's session is never dereferenced.
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const auto& s) { return s.get() == session; });
  if (it == sessions_.end()) return;
  doomed = std::move(*it);
  // Taken out before destruction, so SessionCount and a nested FreeSession no longer find it.
  sessions_.erase(it);
  doomed->ReleaseHandle();  // its id finds nothing before destruction starts
  doomed.reset();           // freed under the lock, as the list change is
}

void TDataEngine::FreeAllSessions() {
  TLockGuard guard(sessionListLock_);
  // Tests the list afresh on each pass instead of using an iterator, so it copes with a session
  // whose destruction removes others.
  while (!sessions_.empty()) {
    // Out of the list before it is freed, so a session that frees itself
    // through FreeSession finds nothing to do.
    std::unique_ptr<TDataSessionBase> last = std::move(sessions_.back());
    sessions_.pop_back();
    last->ReleaseHandle();
    last.reset();
  }
}

std::size_t TDataEngine::SessionCount() const {
  TLockGuard guard(sessionListLock_);
  return sessions_.size();
}

// ---------------------------------------------------------------------------
// Registries

void TDataEngine::InstallFileRegistry(bool memory, std::unique_ptr<TEngineFileRegistry> registry) {
  // The registry being replaced is destroyed under the lock, but FreeAllFiles is not called on it
  // here.
  TLockGuard guard(FileRegistryLock(memory));
  (memory ? memoryFiles_ : physicalFiles_) = std::move(registry);
}

// ---------------------------------------------------------------------------
// Field helpers

void TDataEngine::SetFieldDataSize(FieldDescriptor& field) {
  std::uint32_t size = field.DeclaredSize;
  switch (field.DataType) {
    case dtString:
      // Two bytes per wide character, or one per narrow one, plus one zero byte: 256 wide
      // characters take 513 bytes, 20 narrow ones take 21.
      size = field.SubType == sbtWideChar ? 2u * field.DeclaredSize + 1u : field.DeclaredSize + 1u;
      break;
    case dtDate:
    case dtInteger:
    case dtTime:
      size = 4;
      break;
    case dtBlob:
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      size = 8;
      break;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      size = 2;
      break;
    case dtBcd:
      size = kBcdSize;
      break;
    default:  // bytes, varbytes and anything else keep the declared size
      break;
  }
  // Held at 65535 because a plain cast would wrap: a needed size of 80001 would otherwise be
  // stored as 14465.
  field.StoredSize = static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFF));
}

void TDataEngine::SetFieldDataDecimals(FieldDescriptor& field) {
  field.StoredDecimals = field.DeclaredDecimals;
}

// Differs from SetFieldDataSize where the value outgrows its place in the record: a BLOB field
// takes 8 bytes there but a whole value buffer here. An unknown type gives 0.
std::uint16_t TDataEngine::GetTypeDataSize(std::uint8_t dataType, std::uint8_t subType) {
  switch (dataType) {
    case dtString:
      // A wide string of 256 characters is stored in 513 bytes, so its value
      // buffer is as large as any other string's.
      return subType == sbtGuid ? 39 : static_cast<std::uint16_t>(kValueBufferSize);
    case dtBlob:
    case dtBytes:
    case dtVarBytes:
      return static_cast<std::uint16_t>(kValueBufferSize);
    case dtDate:
    case dtInteger:
    case dtTime:
      return 4;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      return 2;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      return 8;
    case dtBcd:
      return kBcdSize;
    default:
      return 0;
  }
}

std::uint16_t TDataEngine::GetFieldKeySize(const FieldDescriptor& field) {
  // Must match EncodeFieldKeyValue, which writes a BCD as a 64-bit currency number; a key buffer
  // of this size has to hold what that method writes.
  return field.DataType == dtBcd ? 8 : field.StoredSize;
}

void TDataEngine::EncodeFieldKeyValue(const FieldDescriptor& field, void* value, void* key,
                                      std::uint32_t localeId, bool upperCase) {
  switch (field.DataType) {
    case dtString: {
      // The text ends at its zero byte or at the end of the stored size,
      // whichever comes first; the key gets it zero-terminated.
      const std::size_t room = field.StoredSize;
      // Without this, room - 1 below would wrap around and the search for the zero byte would have
      // no limit.
      if (room == 0) return;
      auto* text = static_cast<char*>(value);
      // At most one byte less than the stored size, which leaves space for the terminator: a
      // stored size of 21 gives up to 20 bytes of text.
      const std::size_t length = strnlen(text, room - 1);
      if (upperCase) {
        std::string upper(text, length);
        LocaleUpperCase(localeId, upper);
        // Copies exactly length bytes back, so it relies on upper-casing keeping the text's
        // length. The caller's value is changed, not only the key.
        std::memcpy(text, upper.data(), length);
      }
      auto* out = static_cast<char*>(key);
      std::memcpy(out, text, length);
      // Key bytes after the terminator are not written and keep what the caller's buffer held.
      out[length] = '\0';
      return;
    }
    case dtDate:
    case dtInteger:
    case dtTime:
      IntegerKey(LoadNative<std::int32_t>(value), key);
      return;
    // A boolean is stored as an unsigned 16-bit number, so it shares the word form.
    case dtBoolean:
    case dtWord:
      WordKey(LoadNative<std::uint16_t>(value), key);
      return;
    case dtSmallInt:
      SmallIntKey(LoadNative<std::int16_t>(value), key);
      return;
    case dtFloat:
    case dtTimestamp:
      DoubleKey(key, LoadNative<double>(value));
      return;
    case dtBcd: {
      const TBcd bcd = LoadBcd(value);
      std::int64_t currency = 0;
      if (!TryBcdToCurrency(bcd, currency)) {
        // A malformed record raises the conversion error; a well-formed value
        // beyond the currency range keys at the end of its side, so the
        // order stays right.
        if (!IsValidBcd(bcd)) (void)BcdToCurrency(bcd);
        // The sign picks the end of the range: values too large all get the highest key and values
        // too small all the lowest, so several such values share one key.
        currency = BcdIsNegative(bcd) ? std::numeric_limits<std::int64_t>::min()
                                      : std::numeric_limits<std::int64_t>::max();
      }
      CurrencyKey(key, currency);
      return;
    }
    case dtLargeInt:
      LargeIntKey(key, LoadNative<std::int64_t>(value));
      return;
    default:
      // Bytes, varbytes and BLOB fields are copied as they stand, at the full stored size, and
      // ignore upperCase.
      std::memcpy(key, value, field.StoredSize);
      return;
  }
}

namespace {

// Only text is upper-cased, so word must be given in capitals: "current_date" matches
// "CURRENT_DATE". The unsigned casts keep characters from 128 up from turning negative.
bool SameWord(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (LocaleUpperChar(0, static_cast<unsigned char>(text[i])) !=
        static_cast<unsigned char>(word[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool TDataEngine::IsValidValueText(std::string_view text, std::uint8_t dataType) {
  // An empty text passes for every type, BLOB included, because this comes before the switch.
  if (text.empty()) return true;
  switch (dataType) {
    case dtString:
    case dtBytes:
    case dtVarBytes:
      return true;
    case dtBlob:
      return false;
    case dtDate:
      return SameWord(text, "CURRENT_DATE") || IsSqlDateText(text);
    case dtTime:
      return SameWord(text, "CURRENT_TIME") || IsSqlTimeText(text);
    case dtTimestamp:
      // A timestamp also accepts a date alone or a time alone, and the keyword for either.
      return SameWord(text, "CURRENT_TIMESTAMP") || SameWord(text, "CURRENT_DATE") ||
             SameWord(text, "CURRENT_TIME") || IsSqlDateText(text) || IsSqlTimestampText(text) ||
             IsSqlTimeText(text);
    case dtBoolean:
      return IsSqlBooleanText(text);
    case dtSmallInt:
      return IsSmallIntText(text);
    case dtInteger:
      return IsIntegerText(text);
    case dtWord:
      return IsWordText(text);
    case dtLargeInt:
      return IsLargeIntText(text);
    case dtFloat:
      return IsSqlFloatText(text);
    // A BCD text is held to the currency format, in line with BCD keys being currency values.
    case dtBcd:
      return IsSqlCurrencyText(text);
    default:
      return true;
  }
}

}  // namespace korvel
