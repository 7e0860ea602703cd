/*
 * Holds the server's users, databases, procedures, events and settings in memory, answers
 * questions about them, and keeps them in a compressed, encrypted file with a backup beside it.
 * Loading tries the file, then the backup, then falls back to defaults. Persistent edits go
 * through Change, which copies the data, applies the edit, saves, and puts the copy back if saving
 * fails; connection counts and the running state of events change in memory only. Methods call one
 * another while holding lock_, so it must be a lock that the same thread can take again.
 */
#include "server/configuration.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/date_time.h"
#include "foundation/error_codes.h"
#include "foundation/os_files.h"
#include "foundation/wildcards.h"
#include "platform/file.h"
#include "platform/replacement_file.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"

namespace korvel {

namespace {

// Counts bytes, not characters. Texts are cut on their way into data_, so that what is held in
// memory is what the file can hold and a reload gives back the same strings.
std::string Cut(std::string_view s) {
  return std::string(s.substr(0, std::min(s.size(), kMaxConfigString)));
}

std::string ToSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string ToBackslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// A directory as the file stores it ('\' separators) made absolute on this
// system.
std::string ExpandDirectory(const std::string& directory) {
  // With /srv as the working directory, "data\sales\..\hr\" becomes "/srv/data/sales/../hr/", then
  // "/srv/data/hr/", and finally "/srv/data/hr". The error code overload keeps a failure from
  // throwing; the path is then returned with its slashes turned and nothing else done.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(ToSlashes(directory), ec);
  if (ec) return ToSlashes(directory);
  // Resolves "." and ".." in the text alone, without looking at the disk, so the directory need
  // not exist yet.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // A lone "/" keeps its slash, because the loop above stops at one character.
  return text;
}

// Address patterns and user patterns both come through here, so they follow the same matching
// rules.
bool PatternMatches(const std::string& text, const std::string& pattern) {
  return MatchesPattern(text, pattern, psPlain, false, "");
}

// The literal characters of a pattern: the more, the more specific.
std::size_t Specificity(const std::string& pattern) {
  // "ann*" counts 3 and "*" counts 0.
  return static_cast<std::size_t>(std::count_if(pattern.begin(), pattern.end(),
                                                [](char c) { return c != '*'; }));
}

// The rights of the entry that fits the user best: an entry naming the user
// exactly, else the matching pattern with the most literal characters, the
// first in name order among equals. "*" is therefore the fallback it is meant
// to be, whatever sorts before what.
const std::uint32_t* BestEntry(const TRightsMap& users, const std::string& userName) {
  // This lookup goes by key, ignoring letter case, and ends the search even when the entry grants
  // nothing: with "*" at 2047 and "guest" at 0, the user guest gets 0.
  auto exact = users.find(userName);
  if (exact != users.end()) return &exact->second;
  const std::uint32_t* best = nullptr;
  std::size_t bestSpecificity = 0;
  for (const auto& [pattern, rights] : users) {
    if (!PatternMatches(userName, pattern)) continue;
    const std::size_t specificity = Specificity(pattern);
    // The null test lets "*" in, since its specificity of 0 does not exceed the starting 0. The
    // strict comparison keeps the earlier entry among equals.
    if (best == nullptr || specificity > bestSpecificity) {
      best = &rights;
      bestSpecificity = specificity;
    }
  }
  // Null when no entry fits, which callers treat as no rights. Otherwise it points into the map,
  // so it may be used only while the lock is held and the map is unchanged.
  return best;
}

// Reads a whole file of at most `cap` bytes. False with the thread's OS error
// set when it cannot be opened or read; a larger file reads as corrupt.
bool ReadWholeFile(const std::string& path, std::size_t cap, std::vector<std::uint8_t>& bytes,
                   bool& tooLarge) {
  tooLarge = false;
  const platform::FileHandle handle = platform::CreateFile(
      path, platform::FileAccess::kRead, platform::FileShare::kReadWrite,
      platform::FileDisposition::kOpenExisting, 0);
  if (handle == platform::kInvalidFileHandle) return false;
  std::int64_t size = 0;
  bool ok = platform::GetFileSize(handle, &size);
  // Checked before the buffer is sized, so the file's length cannot demand more memory than cap.
  if (ok && (size < 0 || static_cast<std::uint64_t>(size) > cap)) {
    tooLarge = true;
    ok = false;
  }
  if (ok) {
    bytes.assign(static_cast<std::size_t>(size), 0);
    std::size_t done = 0;
    // A read that delivers fewer bytes than the size found above counts as a failure, so a partial
    // image is not passed on.
    ok = platform::ReadFileAt(handle, 0, bytes.data(), bytes.size(), &done) && done == bytes.size();
  }
  (void)platform::CloseHandle(handle);
  return ok;
}

// Lowest byte first, the counterpart of the loop in ImageOf.
std::int64_t ReadVersion(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return static_cast<std::int64_t>(v);
}

}  // namespace

// "/srv/main.SCF" becomes "/srv/main.scb", while "/srv/main.ini" becomes "/srv/main.ini.scb". A
// dot counts only after the last separator: in "/srv/conf.d/main" it belongs to a directory, so
// the result is "/srv/conf.d/main.scb".
std::string ConfigBackupName(const std::string& fileName) {
  const std::size_t slash = fileName.find_last_of("/\\");
  const std::size_t dot = fileName.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
      SameConfigName(std::string_view(fileName).substr(dot), ".scf")) {
    return fileName.substr(0, dot) + ".scb";
  }
  return fileName + ".scb";
}

// Contains what is needed to get in at all: the "*" address entry, because IsAddressAllowed
// refuses everyone when the list is empty, and one administrator. The other settings keep the
// defaults of their members.
TConfigData DefaultConfigData(const std::string& tempDirectory) {
  TConfigData d;
  d.AuthorizedAddresses = {"*"};
  d.TempDirectory = Cut(tempDirectory);
  TConfigUser admin;
  admin.FirstText = "Server Administrator";
  admin.Password = "Rkwinol";
  admin.Description =
      "Default Administrator - For security reasons please remove after establishing existing "
      "users and administrators";
  admin.Administrator = true;
  admin.MaxConnections = 100;
  d.Users.emplace("Admin", admin);
  return d;
}

// Both the data and the cipher are set up here, so that an image can be made or opened before any
// file name or password has been given.
TConfiguration::TConfiguration(TDataEngine& engine, TConfigLogSink log)
    : engine_(engine), log_(std::move(log)) {
  data_ = DefaultConfigData(TempDirectory());
  Rekey();
}

TConfiguration::~TConfiguration() = default;

// Without a sink the message is dropped. Loading and saving log while holding lock_, so a sink
// must not wait for another thread that needs the configuration.
void TConfiguration::Log(std::uint8_t kind, const std::string& message) const {
  if (log_) log_(kind, message);
}

// The digest and the cipher both derive from password_ and have to follow each change of it;
// CheckInvariants compares the digest with the password again.
void TConfiguration::Rekey() {
  digest_ = MD5String(password_);
  cipher_ = engine_.InitCrypto(digest_);
}

// Changes the path only. The data in memory stays as it is until LoadConfiguration is called.
void TConfiguration::SetFileName(const std::string& fileName) {
  std::lock_guard guard(lock_);
  fileName_ = fileName.empty() ? std::string(kDefaultConfigFileName) : fileName;
}

std::string TConfiguration::FileName() const {
  std::lock_guard guard(lock_);
  return fileName_;
}

// Affects the next load or save and does not rewrite the file. To open a file saved under this
// password, set it before calling LoadConfiguration.
void TConfiguration::SetConfigPassword(const std::string& password) {
  std::lock_guard guard(lock_);
  const std::string value = Cut(password);
  if (value == password_) return;
  password_ = value;
  Rekey();
}

std::string TConfiguration::ConfigPassword() const {
  std::lock_guard guard(lock_);
  return password_;
}

// Encodes, compresses, then encrypts; OpenImage undoes the steps in reverse. Compression has to
// come first, because encrypted bytes hardly compress. Callers hold the lock, since the cipher and
// often the data are shared.
std::vector<std::uint8_t> TConfiguration::ImageOf(const TConfigData& data) const {
  const std::vector<std::uint8_t> body = EncodeConfigBody(data);
  std::vector<std::uint8_t> packed = engine_.CompressBuffer(body, 9);
  engine_.EncryptBuffer(*cipher_, packed.data(), packed.size());
  std::vector<std::uint8_t> image;
  image.reserve(8 + packed.size());
  // The version stays outside the encrypted part, because the reader needs it to choose the
  // layout. 42600 is 0xA668, so the file begins with 68 A6 and six zero bytes.
  const auto version = static_cast<std::uint64_t>(kConfigVersion);
  for (int i = 0; i < 8; ++i) image.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  for (const std::uint8_t byte : packed) image.push_back(byte);
  return image;
}

std::vector<std::uint8_t> TConfiguration::FileImage() const {
  std::lock_guard guard(lock_);
  return ImageOf(data_);
}

TConfigData TConfiguration::OpenImage(std::span<const std::uint8_t> image) const {
  std::lock_guard guard(lock_);
  if (image.size() < 8) {
    throw EKORVELEngineError(KORVEL_FILECORRUPT,
                             TErrorContext{.DetailText = "configuration file: no version"});
  }
  const std::int64_t version = ReadVersion(image.data());
  // Refused before any decrypting or decompressing is done.
  if (version < kConfigOldestVersion) {
    throw EKORVELEngineError(
        KORVEL_FILECORRUPT,
        TErrorContext{.DetailText = "configuration file: version " + std::to_string(version)});
  }
  // The input is read-only and decryption works in place, so it gets a copy without the 8 version
  // bytes.
  std::vector<std::uint8_t> packed(image.begin() + 8, image.end());
  engine_.DecryptBuffer(*cipher_, packed.data(), packed.size());
  // The limit bounds the decompressed size, which the size of the packed bytes does not tell.
  const std::vector<std::uint8_t> body = engine_.DecompressBuffer(packed, kMaxConfigBodySize);
  return DecodeConfigBody(body, version);
}

// Folds every reason for failure, whether a missing, oversized or damaged file or one under
// another password that does not decode, into false. data is assigned only after OpenImage has
// succeeded, so a failed attempt leaves it as it was.
bool TConfiguration::TryLoad(const std::string& path, TConfigData& data) const {
  std::vector<std::uint8_t> image;
  bool tooLarge = false;
  if (!ReadWholeFile(path, kMaxConfigFileSize, image, tooLarge)) return false;
  try {
    data = OpenImage(image);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// fileSound_ ends up true only when the main file itself could be read. It tells SaveConfiguration
// whether that file is worth copying to the backup.
void TConfiguration::LoadConfiguration() {
  std::lock_guard guard(lock_);
  modified_ = false;
  fileSound_ = false;
  std::error_code ec;
  // A missing file is not treated as damage: the defaults are used without a log entry and without
  // trying the backup. An error from exists gives false too and takes the same path.
  if (!std::filesystem::exists(fileName_, ec)) {
    SetDefaultConfiguration();
    modified_ = false;
    return;
  }
  TConfigData loaded;
  if (TryLoad(fileName_, loaded)) {
    data_ = std::move(loaded);
    fileSound_ = true;
  } else if (TryLoad(ConfigBackupName(fileName_), loaded)) {
    // fileSound_ stays false here, so the next save does not overwrite the good backup with the
    // unreadable main file.
    data_ = std::move(loaded);
    Log(1, kConfigBackupMessage);
  } else {
    Log(2, kConfigCorruptMessage);
    SetDefaultConfiguration();
  }
  // Nothing is written back after a load, even from the backup or the defaults; the main file is
  // replaced at the next successful change.
  modified_ = false;
}

// Replaces the data in memory without marking it modified, so on unmodified data a
// SaveConfiguration that follows writes nothing.
void TConfiguration::SetDefaultConfiguration() {
  std::lock_guard guard(lock_);
  data_ = DefaultConfigData(TempDirectory());
}

// Tries the configured directory first, creating it if need be, and otherwise switches to the
// system's one. That switch is not saved by itself, but the next save writes it along with the
// rest.
void TConfiguration::EnsureTempDirectory() {
  std::lock_guard guard(lock_);
  std::error_code ec;
  const std::string path = ToSlashes(data_.TempDirectory);
  if (!path.empty()) {
    if (std::filesystem::is_directory(path, ec)) return;
    if (std::filesystem::create_directories(path, ec) && !ec) return;
    // create_directories also returns false when the directory was already there, for example
    // because another process made it in the meantime, so the outcome is judged by looking again.
    if (std::filesystem::is_directory(path, ec)) return;
  }
  data_.TempDirectory = Cut(TempDirectory());
}

bool TConfiguration::Modified() const {
  std::lock_guard guard(lock_);
  return modified_;
}

// Builds the image, copies the current file to the backup, then replaces the file. Because the
// image comes first, a failure in encoding or encrypting touches neither file. When any step
// throws, modified_ stays true.
void TConfiguration::SaveConfiguration() {
  std::lock_guard guard(lock_);
  if (!modified_) return;
  try {
    const std::vector<std::uint8_t> image = ImageOf(data_);
    auto fail = [&](const std::string& path) {
      // Captured before anything else can overwrite the thread's last OS error.
      engine_.CaptureOsError();
      engine_.RaiseDataEngineError(KORVEL_WRITEERR, TErrorContext{.TableName = path});
    };
    std::error_code ec;
    // Only a file known to be readable may become the backup. After a load that found the main
    // file damaged, this step is skipped and the old backup survives.
    if (fileSound_ && std::filesystem::exists(fileName_, ec)) {
      // The backup is replaced as safely as the file: a failure leaves the
      // previous backup whole.
      const std::string backup = ConfigBackupName(fileName_);
      std::vector<std::uint8_t> previous;
      bool tooLarge = false;
      // The bytes are copied as they stand, not encoded again, so the backup keeps the version and
      // the key it was saved with.
      if (!ReadWholeFile(fileName_, kMaxConfigFileSize, previous, tooLarge)) fail(fileName_);
      platform::ReplacementFile copy;
      if (!copy.Begin(backup) || !copy.Write(previous.data(), previous.size()) ||
          !copy.Commit()) {
        fail(backup);
      }
    }
    // Comes last, when the previous content is already in the backup.
    platform::ReplacementFile file;
    if (!file.Begin(fileName_) || !file.Write(image.data(), image.size()) || !file.Commit()) {
      fail(fileName_);
    }
    // The file now holds what was just written, so the next save may copy it to the backup.
    fileSound_ = true;
    modified_ = false;
  } catch (const std::exception& error) {
    // Logged here and passed on, so that Change can restore the old data and the caller learns of
    // the failure.
    Log(2, std::string(kConfigSaveFailedMessage) + error.what());
    throw;
  }
}

// Runs an edit as one step: the lock is held from the copy to the end of the save, so no other
// thread sees data that is later taken back. The edit returns true when it changed something. On
// false nothing is saved and nothing is restored, so an edit must decide to refuse before it
// touches data_. A failed save restores both the data and the modified mark, and the exception
// goes on to the caller.
template <class F>
auto TConfiguration::Change(F&& change) {
  std::lock_guard guard(lock_);
  TConfigData before = data_;
  const bool wasModified = modified_;
  auto result = change();
  if (!result) return result;
  modified_ = true;
  try {
    SaveConfiguration();
  } catch (...) {
    data_ = std::move(before);
    modified_ = wasModified;
    throw;
  }
  return result;
}

bool TConfiguration::IsAddressAllowed(const std::string& address) const {
  std::lock_guard guard(lock_);
  for (const auto& allowed : data_.AuthorizedAddresses) {
    if (!PatternMatches(address, allowed)) continue;
    for (const auto& blocked : data_.BlockedAddresses) {
      if (PatternMatches(address, blocked)) return false;
    }
    return true;
  }
  return false;
}

// The user name ignores letter case, the password does not. The connection limit is left to
// CanUserConnect.
bool TConfiguration::CheckLogin(const std::string& userName, const std::string& password) const {
  std::lock_guard guard(lock_);
  auto it = data_.Users.find(userName);
  return it != data_.Users.end() && it->second.Password == password;
}

// Despite its name it also takes a place: each true must be matched by one ReleaseUserConnection.
// Testing and counting under one lock keeps two logins from both taking the last place.
bool TConfiguration::CanUserConnect(const std::string& userName) {
  std::lock_guard guard(lock_);
  auto it = data_.Users.find(userName);
  if (it == data_.Users.end()) return false;
  // With a limit of 2, counts 0 and 1 pass and 2 is refused; a limit of 0 refuses everyone. The
  // sum is computed as int, so a count of 65535 does not wrap to 0.
  if (it->second.ConnectionCount + 1 > it->second.MaxConnections) return false;
  ++it->second.ConnectionCount;
  return true;
}

void TConfiguration::ReleaseUserConnection(const std::string& userName) {
  std::lock_guard guard(lock_);
  auto it = data_.Users.find(userName);
  // The count can already be 0, for example when the user was deleted and added again while
  // connected. Without the test it would wrap to 65535 and lock the user out.
  if (it != data_.Users.end() && it->second.ConnectionCount > 0) --it->second.ConnectionCount;
}

bool TConfiguration::IsAdministrator(const std::string& userName) const {
  std::lock_guard guard(lock_);
  auto it = data_.Users.find(userName);
  return it != data_.Users.end() && it->second.Administrator;
}

std::uint32_t TConfiguration::GetDatabaseRights(const std::string& userName,
                                                const std::string& databaseName) const {
  std::lock_guard guard(lock_);
  // Comes before the database is looked up, so an administrator gets all rights even for a name
  // that does not exist. Callers that need the database to exist must check that themselves.
  if (IsAdministrator(userName)) return kAllRights;
  auto db = data_.Databases.find(databaseName);
  if (db == data_.Databases.end()) return 0;
  const std::uint32_t* rights = BestEntry(db->second.Users, userName);
  return rights == nullptr ? 0 : *rights;
}

bool TConfiguration::GetDatabaseDirectory(const std::string& userName,
                                          const std::string& databaseName,
                                          std::string& directory) const {
  std::lock_guard guard(lock_);
  // Looked up first because GetDatabaseRights does not report an unknown database to an
  // administrator. The directory argument is left alone on failure.
  auto db = data_.Databases.find(databaseName);
  if (db == data_.Databases.end()) return false;
  if (GetDatabaseRights(userName, databaseName) == 0) return false;
  directory = ExpandDirectory(db->second.Directory);
  return true;
}

bool TConfiguration::CanUseProcedure(const std::string& userName,
                                     const std::string& procedureName) const {
  std::lock_guard guard(lock_);
  auto p = data_.Procedures.find(procedureName);
  // Tested before the administrator shortcut, so an unknown procedure is refused to everyone,
  // unlike in GetDatabaseRights.
  if (p == data_.Procedures.end()) return false;
  if (IsAdministrator(userName)) return true;
  const std::uint32_t* rights = BestEntry(p->second.Users, userName);
  return rights != nullptr && *rights != 0;
}

std::vector<std::string> TConfiguration::GetUserNames() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  for (const auto& entry : data_.Users) names.push_back(entry.first);
  return names;
}

std::vector<std::string> TConfiguration::GetDatabaseNames(const std::string& userName,
                                                          bool onlyAccessible) const {
  std::lock_guard guard(lock_);
  // A request for all names, or one by an administrator, skips the rights test. Otherwise a
  // database is listed when the best entry has at least one right, so an entry of 0 hides it from
  // that user.
  const bool all = !onlyAccessible || IsAdministrator(userName);
  std::vector<std::string> names;
  for (const auto& [name, db] : data_.Databases) {
    const std::uint32_t* rights = BestEntry(db.Users, userName);
    if (all || (rights != nullptr && *rights != 0)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> TConfiguration::GetProcedureNames(const std::string& userName,
                                                           bool onlyAccessible) const {
  std::lock_guard guard(lock_);
  // Same rule as in GetDatabaseNames, applied to the procedures' entries.
  const bool all = !onlyAccessible || IsAdministrator(userName);
  std::vector<std::string> names;
  for (const auto& [name, p] : data_.Procedures) {
    const std::uint32_t* rights = BestEntry(p.Users, userName);
    if (all || (rights != nullptr && *rights != 0)) names.push_back(name);
  }
  return names;
}

bool TConfiguration::GetDatabaseUserNames(const std::string& databaseName,
                                          std::vector<std::string>& names) const {
  std::lock_guard guard(lock_);
  auto db = data_.Databases.find(databaseName);
  if (db == data_.Databases.end()) return false;
  // Cleared only once the database is found, so an unknown name leaves the caller's list as it
  // was.
  names.clear();
  for (const auto& entry : db->second.Users) names.push_back(entry.first);
  return true;
}

bool TConfiguration::GetProcedureUserNames(const std::string& procedureName,
                                           std::vector<std::string>& names) const {
  std::lock_guard guard(lock_);
  auto p = data_.Procedures.find(procedureName);
  if (p == data_.Procedures.end()) return false;
  names.clear();
  for (const auto& entry : p->second.Users) names.push_back(entry.first);
  return true;
}

std::vector<std::string> TConfiguration::GetEventNames() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  for (const auto& entry : data_.Events) names.push_back(entry.first);
  return names;
}

bool TConfiguration::AddUser(const std::string& name, const std::string& password,
                             std::uint16_t maxConnections, bool administrator,
                             const std::string& description) {
  return Change([&] {
    TConfigUser user;
    user.Password = Cut(password);
    user.MaxConnections = maxConnections;
    user.Administrator = administrator;
    user.Description = Cut(description);
    // emplace does nothing when the name is taken in any letter case; the false then makes Change
    // skip the save.
    return data_.Users.emplace(Cut(name), user).second;
  });
}

// Edits the entry in place, so the count of open connections and the stored spelling of the name
// survive. The new limit applies to the next login and closes nothing.
bool TConfiguration::ModifyUser(const std::string& name, const std::string& password,
                                std::uint16_t maxConnections, bool administrator,
                                const std::string& description) {
  return Change([&] {
    auto it = data_.Users.find(name);
    if (it == data_.Users.end()) return false;
    it->second.Password = Cut(password);
    it->second.MaxConnections = maxConnections;
    it->second.Administrator = administrator;
    it->second.Description = Cut(description);
    return true;
  });
}

bool TConfiguration::SetUserPassword(const std::string& name, const std::string& password) {
  return Change([&] {
    auto it = data_.Users.find(name);
    if (it == data_.Users.end()) return false;
    it->second.Password = Cut(password);
    return true;
  });
}

// Removes the user alone. Entries in databases and procedures that name the user stay, and apply
// again if a user of that name is added later.
bool TConfiguration::DeleteUser(const std::string& name) {
  return Change([&] { return data_.Users.erase(name) != 0; });
}

bool TConfiguration::GetUser(const std::string& name, TConfigUser& user) const {
  std::lock_guard guard(lock_);
  auto it = data_.Users.find(name);
  if (it == data_.Users.end()) return false;
  user = it->second;
  return true;
}

namespace {

// Expands and creates a database directory; false when it cannot be made.
bool PrepareDirectory(const std::string& directory, std::string& stored) {
  // An empty directory is accepted and stored as empty; nothing is created for it.
  if (directory.empty()) {
    stored.clear();
    return true;
  }
  const std::string expanded = ExpandDirectory(directory);
  std::error_code ec;
  if (!std::filesystem::is_directory(expanded, ec)) {
    std::filesystem::create_directories(expanded, ec);
    // Judged by the result, not by the return value of create_directories, which is also false for
    // a directory that already exists.
    if (!std::filesystem::is_directory(expanded, ec)) return false;
  }
  // Refused where other texts are cut, because a shortened path would name a different directory.
  if (expanded.size() > kMaxConfigString) return false;
  // "/srv/data/hr" is stored as "\srv\data\hr"; ExpandDirectory turns it back when it is used.
  stored = ToBackslashes(expanded);
  return true;
}

}  // namespace

TAddDatabaseResult TConfiguration::AddDatabase(const std::string& name,
                                               const std::string& description,
                                               const std::string& directory) {
  // The edit can only tell Change yes or no, so the reason travels through this variable. It
  // starts with the answer for the first refusal, which therefore need not set it. A failed save
  // leaves by exception and returns no result.
  auto result = TAddDatabaseResult::kNameExists;
  Change([&] {
    // Tested before the directory is prepared, so a name that is taken does not create one on
    // disk.
    if (data_.Databases.contains(name)) return false;
    TConfigDatabase db;
    if (!PrepareDirectory(directory, db.Directory)) {
      result = TAddDatabaseResult::kDirectoryFailed;
      return false;
    }
    db.Description = Cut(description);
    data_.Databases.emplace(Cut(name), std::move(db));
    result = TAddDatabaseResult::kAdded;
    return true;
  });
  return result;
}

TAddDatabaseResult TConfiguration::ModifyDatabase(const std::string& name,
                                                  const std::string& description,
                                                  const std::string& directory) {
  auto result = TAddDatabaseResult::kUnknownName;
  Change([&] {
    auto it = data_.Databases.find(name);
    if (it == data_.Databases.end()) return false;
    // Prepared in a local string first: if the directory cannot be made, the entry is still
    // untouched when the edit returns false, as Change requires. Success is reported as kAdded
    // here too.
    std::string stored;
    if (!PrepareDirectory(directory, stored)) {
      result = TAddDatabaseResult::kDirectoryFailed;
      return false;
    }
    it->second.Directory = stored;
    it->second.Description = Cut(description);
    result = TAddDatabaseResult::kAdded;
    return true;
  });
  return result;
}

// The rights entries go with the database, but its directory on disk is left alone.
bool TConfiguration::DeleteDatabase(const std::string& name) {
  return Change([&] { return data_.Databases.erase(name) != 0; });
}

bool TConfiguration::GetDatabase(const std::string& name, std::string& description,
                                 std::string& directory) const {
  std::lock_guard guard(lock_);
  auto it = data_.Databases.find(name);
  if (it == data_.Databases.end()) return false;
  description = it->second.Description;
  // The stored form with backslashes, not the expanded path that GetDatabaseDirectory gives.
  directory = it->second.Directory;
  return true;
}

namespace {

enum class TEntryOp { kAdd, kModify, kDelete };

// Serves databases and procedures alike, since both keep their entries in Users. The pattern is
// looked up as a key, not matched: "*" means the entry "*" and no other. Each refusal comes before
// the map is touched, which is what Change relies on.
template <class Map>
bool ChangeEntry(Map& map, const std::string& owner, const std::string& pattern,
                 std::uint32_t rights, TEntryOp op) {
  auto it = map.find(owner);
  if (it == map.end()) return false;
  TRightsMap& users = it->second.Users;
  auto entry = users.find(pattern);
  switch (op) {
    case TEntryOp::kAdd:
      if (entry != users.end()) return false;
      // Bits above 10 are dropped, so 2053 (2048 + 5) is stored as 5. The body reader applies the
      // same mask, so memory and a reloaded file agree.
      users.emplace(Cut(pattern), rights & kAllRights);
      return true;
    case TEntryOp::kModify:
      if (entry == users.end()) return false;
      entry->second = rights & kAllRights;
      return true;
    case TEntryOp::kDelete:
      if (entry == users.end()) return false;
      users.erase(entry);
      return true;
  }
  return false;
}

// Gives the rights written in one entry, not those a user ends up with; GetDatabaseRights works
// those out from all entries. rights is left alone when nothing is found.
template <class Map>
bool FindEntry(const Map& map, const std::string& owner, const std::string& pattern,
               std::uint32_t& rights) {
  auto it = map.find(owner);
  if (it == map.end()) return false;
  auto entry = it->second.Users.find(pattern);
  if (entry == it->second.Users.end()) return false;
  rights = entry->second;
  return true;
}

}  // namespace

bool TConfiguration::AddDatabaseUser(const std::string& databaseName, const std::string& pattern,
                                     std::uint32_t rights) {
  return Change(
      [&] { return ChangeEntry(data_.Databases, databaseName, pattern, rights, TEntryOp::kAdd); });
}

bool TConfiguration::ModifyDatabaseUser(const std::string& databaseName,
                                        const std::string& pattern, std::uint32_t rights) {
  return Change([&] {
    return ChangeEntry(data_.Databases, databaseName, pattern, rights, TEntryOp::kModify);
  });
}

bool TConfiguration::DeleteDatabaseUser(const std::string& databaseName,
                                        const std::string& pattern) {
  return Change(
      [&] { return ChangeEntry(data_.Databases, databaseName, pattern, 0, TEntryOp::kDelete); });
}

bool TConfiguration::GetDatabaseUser(const std::string& databaseName, const std::string& pattern,
                                     std::uint32_t& rights) const {
  std::lock_guard guard(lock_);
  return FindEntry(data_.Databases, databaseName, pattern, rights);
}

// A new procedure has no entries, so only administrators can use it until AddProcedureUser adds
// some.
bool TConfiguration::AddProcedure(const std::string& name, const std::string& description) {
  return Change([&] {
    TConfigProcedure p;
    p.Description = Cut(description);
    return data_.Procedures.emplace(Cut(name), std::move(p)).second;
  });
}

bool TConfiguration::ModifyProcedure(const std::string& name, const std::string& description) {
  return Change([&] {
    auto it = data_.Procedures.find(name);
    if (it == data_.Procedures.end()) return false;
    it->second.Description = Cut(description);
    return true;
  });
}

bool TConfiguration::DeleteProcedure(const std::string& name) {
  return Change([&] { return data_.Procedures.erase(name) != 0; });
}

bool TConfiguration::GetProcedure(const std::string& name, std::string& description) const {
  std::lock_guard guard(lock_);
  auto it = data_.Procedures.find(name);
  if (it == data_.Procedures.end()) return false;
  description = it->second.Description;
  return true;
}

bool TConfiguration::AddProcedureUser(const std::string& procedureName,
                                      const std::string& pattern, std::uint32_t rights) {
  return Change([&] {
    return ChangeEntry(data_.Procedures, procedureName, pattern, rights, TEntryOp::kAdd);
  });
}

bool TConfiguration::ModifyProcedureUser(const std::string& procedureName,
                                         const std::string& pattern, std::uint32_t rights) {
  return Change([&] {
    return ChangeEntry(data_.Procedures, procedureName, pattern, rights, TEntryOp::kModify);
  });
}

bool TConfiguration::DeleteProcedureUser(const std::string& procedureName,
                                         const std::string& pattern) {
  // The 0 only fills the rights parameter, which a delete does not read.
  return Change([&] {
    return ChangeEntry(data_.Procedures, procedureName, pattern, 0, TEntryOp::kDelete);
  });
}

bool TConfiguration::GetProcedureUser(const std::string& procedureName,
                                      const std::string& pattern, std::uint32_t& rights) const {
  std::lock_guard guard(lock_);
  return FindEntry(data_.Procedures, procedureName, pattern, rights);
}

namespace {

// Leaves out LastRun, Running and PendingRun. Modifying an event thus keeps its run history, and
// an added event starts as never run, whatever the caller passed in.
void CopyEventDefinition(const TConfigEvent& from, TConfigEvent& to) {
  to.Description = Cut(from.Description);
  to.Kind = from.Kind;
  to.StartDate = from.StartDate;
  to.EndDate = from.EndDate;
  to.StartTime = from.StartTime;
  to.EndTime = from.EndTime;
  to.Interval = from.Interval;
  to.DayFlags = from.DayFlags;
  to.DayCode = from.DayCode;
  to.Weekday = from.Weekday;
  to.MonthFlags = from.MonthFlags;
}

}  // namespace

bool TConfiguration::AddEvent(const std::string& name, const TConfigEvent& event) {
  // Has to be refused here, because the body reader rejects a whole file that holds one event of
  // an unknown kind.
  if (event.Kind > ekMonthly) return false;
  return Change([&] {
    if (data_.Events.contains(name)) return false;
    TConfigEvent stored;
    CopyEventDefinition(event, stored);
    data_.Events.emplace(Cut(name), stored);
    return true;
  });
}

bool TConfiguration::ModifyEvent(const std::string& name, const TConfigEvent& event) {
  if (event.Kind > ekMonthly) return false;
  return Change([&] {
    auto it = data_.Events.find(name);
    if (it == data_.Events.end()) return false;
    CopyEventDefinition(event, it->second);
    return true;
  });
}

bool TConfiguration::DeleteEvent(const std::string& name) {
  return Change([&] { return data_.Events.erase(name) != 0; });
}

bool TConfiguration::GetEvent(const std::string& name, TConfigEvent& event) const {
  std::lock_guard guard(lock_);
  auto it = data_.Events.find(name);
  if (it == data_.Events.end()) return false;
  event = it->second;
  return true;
}

// Changes run-time fields only, so it bypasses Change and writes no file. On a start it works out
// the moment the run counts for and keeps it in PendingRun, from where SetEventLastRun takes it.
bool TConfiguration::SetEventRunning(const std::string& name, bool running, double now) {
  std::lock_guard guard(lock_);
  auto it = data_.Events.find(name);
  if (it == data_.Events.end()) return false;
  TConfigEvent& event = it->second;
  event.Running = running;
  // PendingRun is kept when the event stops, so SetEventLastRun may still be called afterwards.
  if (!running) return true;
  // An hourly event counts from the moment it really started, not from its start time.
  if (event.Kind == ekHourly) {
    event.PendingRun = now;
    return true;
  }
  std::int32_t today = 0;
  std::int32_t nowMs = 0;
  std::int32_t startDay = 0;
  std::int32_t startMs = 0;
  // Only the time of day of StartTime is used and its day is ignored. If either value cannot be
  // split, the current moment serves instead.
  if (!DateTimeToParts(now, today, nowMs) || !DateTimeToParts(event.StartTime, startDay, startMs)) {
    event.PendingRun = now;
    return true;
  }
  // Dates the run at its scheduled time, not at its actual start. With a start time of 22:00, a
  // run begun at 23:00 counts for 22:00 today, and one begun at 01:00 for 22:00 yesterday.
  event.PendingRun = DateTimeFromParts(nowMs < startMs ? today - 1 : today, startMs);
  return true;
}

// Needs an earlier SetEventRunning with running true. PendingRun is not in the file, so without
// that call since the last load it is 0, and LastRun would read as never.
bool TConfiguration::SetEventLastRun(const std::string& name) {
  return Change([&] {
    auto it = data_.Events.find(name);
    if (it == data_.Events.end()) return false;
    it->second.LastRun = it->second.PendingRun;
    return true;
  });
}

std::uint16_t TConfiguration::IdleTimeout() const {
  std::lock_guard guard(lock_);
  return data_.IdleTimeout;
}

TConfigSettings TConfiguration::GetConfig() const {
  std::lock_guard guard(lock_);
  TConfigSettings s;
  s.DenyLogins = data_.DenyLogins;
  s.MaxConnections = data_.MaxConnections;
  s.IdleTimeout = data_.IdleTimeout;
  s.DeadSessionInterval = data_.DeadSessionInterval;
  s.DeadSessionExpires = data_.DeadSessionExpires;
  s.MaxDeadSessions = data_.MaxDeadSessions;
  s.TempDirectory = data_.TempDirectory;
  s.AuthorizedAddresses = data_.AuthorizedAddresses;
  s.BlockedAddresses = data_.BlockedAddresses;
  return s;
}

// Saves on every call, even when no value differs, because the edit returns true unconditionally.
// A failed save shows only as an exception, after the old settings are back. An empty list of
// authorised addresses shuts everyone out.
void TConfiguration::SetConfig(const TConfigSettings& s) {
  Change([&] {
    data_.DenyLogins = s.DenyLogins;
    data_.MaxConnections = s.MaxConnections;
    data_.IdleTimeout = s.IdleTimeout;
    data_.DeadSessionInterval = s.DeadSessionInterval;
    data_.DeadSessionExpires = s.DeadSessionExpires;
    data_.MaxDeadSessions = s.MaxDeadSessions;
    data_.TempDirectory = Cut(s.TempDirectory);
    data_.AuthorizedAddresses.clear();
    for (const auto& a : s.AuthorizedAddresses) data_.AuthorizedAddresses.push_back(Cut(a));
    data_.BlockedAddresses.clear();
    for (const auto& a : s.BlockedAddresses) data_.BlockedAddresses.push_back(Cut(a));
    return true;
  });
}

// Returns a copy, which later changes do not reach.
TConfigData TConfiguration::Data() const {
  std::lock_guard guard(lock_);
  return data_;
}

void TConfiguration::CheckInvariants() const {
  std::lock_guard guard(lock_);
  CheckConfigInvariants(data_);
  // Catches a password_ that was assigned without a call to Rekey, which would leave the file
  // encrypted under the old one.
  if (!SameDigest(digest_, MD5String(password_))) {
    throw std::logic_error("configuration: 2: digest is not the password's");
  }
  if (cipher_ == nullptr) throw std::logic_error("configuration: 2: no cipher context");
}

}  // namespace korvel
