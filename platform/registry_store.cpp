/*
 * Keeps keys and values in one text file, held in memory as the file's lines plus an index over
 * them. Load reads the file and Parse splits it into blocks and keys, replacing the old state only
 * once the whole text is accepted. A write loads the file again, lets TextWith edit a copy of the
 * lines, and passes the resulting text to SaveAndReload, which replaces the file and parses that
 * same text. Comments, blank lines and values of other types therefore survive a change elsewhere.
 * Lookups use memory alone and show the file as of the last load or write.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/last_error.h"
#include "platform/replacement_file.h"

namespace korvel::platform {
namespace {

constexpr const char* kStoreDirectory = "korvel";

// An unset variable and an empty one give the same result, so callers test only for empty.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string HomeDirectory() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

// stat follows symbolic links, so a link to a directory counts as one. Any failure of stat reads
// as "no".
bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Being noreturn, it lets Parse go on after each check as if the condition held.
[[noreturn]] void Malformed(const std::string& path, std::size_t lineNumber, const std::string& reason) {
  throw ERegistryStoreError("Registry file \"" + path + "\", line " + std::to_string(lineNumber) +
                            ": " + reason);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text, not a copy, and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads a quoted text at the start of `text` ("...", with \\ and \"),
// leaving `text` after the closing quote. An empty optional when malformed,
// with `reason` set.
std::optional<std::string> ReadQuoted(std::string_view& text, std::string& reason) {
  if (text.empty() || text.front() != '"') {
    reason = "a quoted text was expected";
    return std::nullopt;
  }
  std::string result;
  std::size_t i = 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
        reason = "a backslash must be written \\\\ and a quote \\\"";
        return std::nullopt;
      }
      // The extra step over the escaped character keeps an escaped quote from being taken as the
      // closing one.
      result.push_back(text[++i]);
      continue;
    }
    result.push_back(c);
  }
  // The loop ran out without meeting a closing quote.
  if (i >= text.size()) {
    reason = "the quoted text is not closed";
    return std::nullopt;
  }
  // i stands on the closing quote: for "ab"=x it is 3, so four characters go and =x is left for
  // the caller.
  text.remove_prefix(i + 1);
  return result;
}

// Checks a key path: parts separated by backslashes, none empty.
bool ValidKeyPath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('\\', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty()) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool HasLineBreakOrNul(std::string_view text) {
  // The length 3 is given because the set holds a NUL, at which a plain C string would end.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The store's directory exists when this returns true (made as needed).
bool MakeDirectories(const std::string& directory) {
  if (directory.empty() || IsDirectory(directory)) return true;
  const std::size_t slash = directory.find_last_of('/');
  // Parents come first: for /a/b/c with only /a present, the calls go down to /a, then b and c are
  // made on the way back. The slash > 0 test ends the descent at the root.
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(directory.substr(0, slash))) {
    return false;
  }
  // EEXIST is accepted because another process may have made the directory after the check above.
  if (::mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) return true;
  // SaveAndReload reads this error back to tell a permission failure from the others.
  SetLastOsErrorFromErrno(errno);
  return false;
}

bool IsPermissionFailure(OsError error) { return error == kErrorAccessDenied; }

}  // namespace

// Works on A to Z alone, whatever the C locale; other bytes, such as accented letters, still
// compare exactly.
std::string FoldRegistryName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// The reverse of ReadQuoted: C:\data becomes "C:\\data". Line breaks and NUL have no escape, so
// WriteString refuses them beforehand.
std::string QuoteRegistryString(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string RegistryStorePath(RegistryRoot root) {
  if (root == RegistryRoot::kCurrentUser) {
    std::string overridden = Getenv("KORVEL_REGISTRY_HKCU");
    if (!overridden.empty()) return overridden;
    std::string base = Getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one, so the file does not move with the
    // working directory. With HOME=/home/u the result is
    // /home/u/.config/korvel/HKEY_CURRENT_USER.reg.
    if (base.empty() || base.front() != '/') base = HomeDirectory() + "/.config";
    return base + "/" + kStoreDirectory + "/HKEY_CURRENT_USER.reg";
  }
  std::string overridden = Getenv("KORVEL_REGISTRY_HKLM");
  if (!overridden.empty()) return overridden;
  const std::string base = IsDirectory("/etc/xdg") ? "/etc/xdg" : "/etc";
  return base + "/" + kStoreDirectory + "/HKEY_LOCAL_MACHINE.reg";
}

// The access mode is just stored; it has no effect on loading and is tested when a write is asked
// for.
TRegistryStore::TRegistryStore(std::string path, RegistryAccess access)
    : path_(std::move(path)), access_(access) {
  Load();
}

TRegistryStore TRegistryStore::Open(RegistryRoot root, RegistryAccess access) {
  return TRegistryStore(RegistryStorePath(root), access);
}

void TRegistryStore::Load() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    if (error == ENOENT) {
      // Parsing an empty text also clears what an earlier load left, in case the file has since
      // been removed.
      Parse(std::string());
      return;
    }
    if (error == EACCES || error == EPERM) {
      throw ERegistryAccessDenied("Registry file \"" + path_ + "\" cannot be read: " + std::strerror(error));
    }
    throw ERegistryStoreError("Registry file \"" + path_ + "\" cannot be opened: " + std::strerror(error));
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      // Opening a directory for reading can succeed; the error then shows up only at the first
      // read.
      if (error == EISDIR) throw ERegistryStoreError("Registry file \"" + path_ + "\" is a directory");
      throw ERegistryStoreError("Registry file \"" + path_ + "\" cannot be read: " + std::strerror(error));
    }
    if (got == 0) break;
    // Tested before appending, so the text in memory stays within the limit. A file of exactly
    // 16777216 bytes is still accepted.
    if (text.size() + static_cast<std::size_t>(got) > kMaxRegistryStoreSize) {
      ::close(fd);
      throw ERegistryStoreError("Registry file \"" + path_ + "\" is larger than " +
                                std::to_string(kMaxRegistryStoreSize) + " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  Parse(text);
}

void TRegistryStore::Parse(const std::string& text) {
  // Everything is built in locals and moved into the members at the end, so a malformed line
  // throws with the previous state intact.
  std::vector<std::string> preamble;
  std::vector<TBlock> blocks;
  std::vector<TKey> keys;
  std::map<std::string, std::size_t> index;

  std::size_t start = 0;
  std::size_t lineNumber = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts, while a final line feed adds no empty line.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    // Files with CR LF line ends are read too; Text writes them back with LF alone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) Malformed(path_, lineNumber, "the line holds a NUL byte");

    // body, and later keyPath and rest, are views into line, so line may be moved away only after
    // their last use.
    const std::string_view body = TrimBlanks(line);
    // Such a line is stored with the block it follows, or in the preamble before the first key, so
    // that Text puts it back in the same place.
    if (body.empty() || body.front() == ';') {
      (blocks.empty() ? preamble : blocks.back().lines).push_back(std::move(line));
      continue;
    }
    if (body.front() == '[') {
      if (body.back() != ']') Malformed(path_, lineNumber, "a key line must end with ]");
      // Both brackets are known to be there, so the size is at least 2; a lone [ failed the test
      // above, and [] gives an empty path, refused next.
      const std::string_view keyPath = body.substr(1, body.size() - 2);
      if (!ValidKeyPath(keyPath)) {
        Malformed(path_, lineNumber, "a key path holds names separated by single backslashes");
      }
      const std::string folded = FoldRegistryName(keyPath);
      // emplace leaves an existing entry alone. A second [Software] after [software] thus gets the
      // first key's index and keeps its spelling, while a new key gets the index it is about to
      // take in keys.
      auto [it, added] = index.emplace(folded, keys.size());
      if (added) keys.push_back(TKey{std::string(keyPath), 0, {}});
      // Set before the push below, so blocks.size() is the index of the block about to be added.
      keys[it->second].lastBlock = blocks.size();
      blocks.push_back(TBlock{it->second, {std::move(line)}});
      continue;
    }
    if (body.front() != '"' && body.front() != '@') {
      Malformed(path_, lineNumber, "expected a [key], a \"name\"=value line or a ; comment");
    }
    if (blocks.empty()) Malformed(path_, lineNumber, "a value stands before any [key]");

    std::string_view rest = body;
    std::string reason;
    std::string name;
    if (rest.front() == '@') {
      rest.remove_prefix(1);  // the key's unnamed value
    } else {
      std::optional<std::string> quoted = ReadQuoted(rest, reason);
      if (!quoted) Malformed(path_, lineNumber, reason);
      name = std::move(*quoted);
    }
    // No blank may stand between the name and the equals sign.
    if (rest.empty() || rest.front() != '=') Malformed(path_, lineNumber, "= must follow the value name");
    rest.remove_prefix(1);
    RegistryValue value;
    if (!rest.empty() && rest.front() == '"') {
      std::optional<std::string> quoted = ReadQuoted(rest, reason);
      if (!quoted) Malformed(path_, lineNumber, reason);
      if (!TrimBlanks(rest).empty()) Malformed(path_, lineNumber, "text follows the closing quote");
      value.data = std::move(*quoted);
    } else {
      // Another type: a type name (letters, digits, parentheses) and a colon.
      const std::size_t colon = rest.find(':');
      // For dword:00000001 the colon is at 5 and the letters before it pass. A bare 12 has no
      // colon and :5 has no type name, so both are refused.
      bool typed = colon != std::string_view::npos && colon > 0;
      for (std::size_t i = 0; typed && i < colon; ++i) {
        const char c = rest[i];
        typed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '(' ||
                c == ')';
      }
      if (!typed) Malformed(path_, lineNumber, "a value is \"text\" or type:data");
      value.type = RegistryValueType::kOther;
      value.data = std::string(TrimBlanks(rest));
    }
    TBlock& block = blocks.back();
    TKey& key = keys[block.key];
    const std::string foldedName = FoldRegistryName(name);
    // Taken before the line is appended, so lines.size() is the index it will get. The header
    // holds index 0, so a value line is at 1 or above.
    TValueEntry entry{name, blocks.size() - 1, block.lines.size(), std::move(value)};
    block.lines.push_back(std::move(line));
    bool replaced = false;
    // A repeated name takes over the entry's place in the list but points at the later line. The
    // earlier line stays in the text, and a later write edits the line that counts.
    for (TValueEntry& existing : key.values) {
      if (FoldRegistryName(existing.name) == foldedName) {
        existing = std::move(entry);  // the later line wins, as on import
        replaced = true;
        break;
      }
    }
    if (!replaced) key.values.push_back(std::move(entry));
  }
  preamble_ = std::move(preamble);
  blocks_ = std::move(blocks);
  keys_ = std::move(keys);
  index_ = std::move(index);
}

// The pointer leads into keys_ and is invalid after the next Parse.
const TRegistryStore::TKey* TRegistryStore::FindKey(std::string_view keyPath) const {
  const auto it = index_.find(FoldRegistryName(keyPath));
  return it == index_.end() ? nullptr : &keys_[it->second];
}

bool TRegistryStore::KeyExists(std::string_view keyPath) const { return FindKey(keyPath) != nullptr; }

std::vector<std::string> TRegistryStore::Keys() const {
  std::vector<std::string> paths;
  for (const TKey& key : keys_) paths.push_back(key.path);
  return paths;
}

std::optional<RegistryValue> TRegistryStore::ReadValue(std::string_view keyPath,
                                                       std::string_view valueName) const {
  const TKey* key = FindKey(keyPath);
  if (key == nullptr) return std::nullopt;
  const std::string folded = FoldRegistryName(valueName);
  for (const TValueEntry& entry : key->values) {
    if (FoldRegistryName(entry.name) == folded) return entry.value;
  }
  return std::nullopt;
}

std::vector<std::string> TRegistryStore::ValueNames(std::string_view keyPath) const {
  std::vector<std::string> names;
  if (const TKey* key = FindKey(keyPath)) {
    for (const TValueEntry& entry : key->values) names.push_back(entry.name);
  }
  return names;
}

std::string TRegistryStore::Text() const {
  // Each line gets a line feed, so a file that lacked a final one gains it when rewritten.
  std::string text;
  for (const std::string& line : preamble_) text += line + "\n";
  for (const TBlock& block : blocks_) {
    for (const std::string& line : block.lines) text += line + "\n";
  }
  return text;
}

// The text with the key added at the end (when missing) and, when `name`
// is given, the value line set: replaced in place, or added after the last
// line of the key's last block that is not blank.
std::string TRegistryStore::TextWith(std::string_view keyPath, const std::string* valueName,
                                     std::string_view value) const {
  // ValidKeyPath looks only for empty parts; a line break would end the [key] line early and start
  // a stray one.
  if (!ValidKeyPath(keyPath) || HasLineBreakOrNul(keyPath)) {
    throw ERegistryStoreError("\"" + std::string(keyPath) + "\" is not a valid registry key path");
  }
  // Edits go to a copy, so this store stays unchanged if saving fails.
  TRegistryStore copy = *this;
  const TKey* found = copy.FindKey(keyPath);
  if (found == nullptr) {
    const std::string folded = FoldRegistryName(keyPath);
    copy.index_.emplace(folded, copy.keys_.size());
    // blocks_.size() is the index of the block pushed a few lines below; the two must stay in
    // step.
    copy.keys_.push_back(TKey{std::string(keyPath), copy.blocks_.size(), {}});
    // A blank line keeps the new key apart from what stands before it.
    std::vector<std::string>& last = copy.blocks_.empty() ? copy.preamble_ : copy.blocks_.back().lines;
    if (!last.empty() && !TrimBlanks(last.back()).empty()) last.emplace_back();
    copy.blocks_.push_back(TBlock{copy.keys_.size() - 1, {"[" + std::string(keyPath) + "]"}});
    // Taken after the push, since growing keys_ may move its elements.
    found = &copy.keys_.back();
  }
  if (valueName != nullptr) {
    const std::string line =
        (valueName->empty() ? std::string("@") : QuoteRegistryString(*valueName)) + "=" +
        QuoteRegistryString(value);
    const std::string folded = FoldRegistryName(*valueName);
    const TValueEntry* existing = nullptr;
    for (const TValueEntry& entry : found->values) {
      if (FoldRegistryName(entry.name) == folded) existing = &entry;
    }
    if (existing != nullptr) {
      // Replacing in place shifts no other line, so spacing and surrounding comments stay put.
      copy.blocks_[existing->block].lines[existing->line] = line;
    } else {
      std::vector<std::string>& lines = copy.blocks_[found->lastBlock].lines;
      // Steps back over trailing blanks so the value joins the others: with a header, one value
      // and two blank lines, at goes from 4 to 2. Stopping at 1 keeps the header first.
      std::size_t at = lines.size();
      while (at > 1 && TrimBlanks(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    }
  }
  return copy.Text();
}

bool TRegistryStore::CreateKey(std::string_view keyPath) {
  if (access_ == RegistryAccess::kRead) return false;
  Load();  // another writer may have changed the file since it was read
  // Looked up after the reload, so a key another program added counts and the file is not
  // rewritten.
  if (KeyExists(keyPath)) return true;
  return SaveAndReload(TextWith(keyPath, nullptr, {}));
}

bool TRegistryStore::WriteString(std::string_view keyPath, std::string_view valueName,
                                 std::string_view value) {
  // Tested before the access mode, so bad text raises even on a store opened for reading.
  if (HasLineBreakOrNul(valueName) || HasLineBreakOrNul(value)) {
    throw ERegistryStoreError("A registry value name or text cannot hold a line break or NUL");
  }
  if (access_ == RegistryAccess::kRead) return false;
  Load();
  // TextWith takes a pointer because null means "no value", while an empty name means the unnamed
  // value @.
  const std::string name(valueName);
  return SaveAndReload(TextWith(keyPath, &name, value));
}

bool TRegistryStore::SaveAndReload(const std::string& text) {
  const std::size_t slash = path_.find_last_of('/');
  // A bare file name has no folder to make, and the root needs none.
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path_.substr(0, slash))) {
    if (IsPermissionFailure(GetLastOsError())) return false;
    throw ERegistryStoreError("The folder of registry file \"" + path_ + "\" cannot be created (OS error " +
                              std::to_string(GetLastOsError()) + ")");
  }
  ReplacementFile file;
  // The steps stop at the first failure, and the destructor of file then clears up the temporary
  // file.
  if (!file.Begin(path_) || !file.Write(text) || !file.Commit()) {
    const OsError error = GetLastOsError();
    if (IsPermissionFailure(error)) return false;
    throw ERegistryStoreError("Registry file \"" + path_ + "\" cannot be written (OS error " +
                              std::to_string(error) + ")");
  }
  // Parses the text just written instead of reading the file again, which also renews the block
  // and line positions.
  Parse(text);
  return true;
}

void TRegistryStore::CheckInvariants() const {
  // Equal sizes, together with the folded path check below, make index and keys match one to one.
  // With NDEBUG defined the asserts vanish.
  assert(index_.size() == keys_.size());
  for (const auto& [folded, keyIndex] : index_) {
    assert(keyIndex < keys_.size());
    assert(FoldRegistryName(keys_[keyIndex].path) == folded);
    const TKey& key = keys_[keyIndex];
    assert(key.lastBlock < blocks_.size() && blocks_[key.lastBlock].key == keyIndex);
    for (std::size_t i = 0; i < key.values.size(); ++i) {
      const TValueEntry& entry = key.values[i];
      assert(entry.block < blocks_.size() && blocks_[entry.block].key == keyIndex);
      assert(entry.line > 0 && entry.line < blocks_[entry.block].lines.size());
      for (std::size_t j = i + 1; j < key.values.size(); ++j) {
        assert(FoldRegistryName(key.values[j].name) != FoldRegistryName(entry.name));
      }
      (void)entry;
    }
    (void)folded;
    (void)key;
  }
}

}  // namespace korvel::platform
