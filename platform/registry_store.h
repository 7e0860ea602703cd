#pragma once

// The registry of this system: a small store of keys and values per root,
// kept as a human-editable text file in registry-export form
// (docs/formats/registry_store.md):
//
//   ; comment
//   [software\Orvanta\data]
//   "Server IP"="10.0.0.5"
//   "Directory"="C:\\data \"main\""
//   "Flags"=dword:00000001
//
// Key paths and value names compare without regard to ASCII letter case.
// A value written as "text" is a string; any other form (dword:, hex:, ...)
// is a value of another type, kept as written.
//
// HKEY_CURRENT_USER lives in the user's configuration directory
// ($XDG_CONFIG_HOME, else ~/.config), HKEY_LOCAL_MACHINE in the system's
// (/etc/xdg, else /etc); KORVEL_REGISTRY_HKCU and KORVEL_REGISTRY_HKLM name
// other files. A missing file is an empty store.
//
// Changes rewrite the whole file through ReplacementFile: the old file stays
// whole until the new one, with every line of the old kept, takes its place.
//
// Invariants (CheckInvariants):
//  1. Every key of the index names a section, and no two keys fold to the
//     same path.
//  2. Every value entry of a section points at a value line of that section
//     and no two fold to the same name.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

enum class RegistryRoot { kCurrentUser, kLocalMachine };
enum class RegistryAccess { kRead, kAllAccess };

// The store could not be read (malformed line, too large) or written.
class ERegistryStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store file exists but this user may not read it.
class ERegistryAccessDenied : public ERegistryStoreError {
 public:
  using ERegistryStoreError::ERegistryStoreError;
};

enum class RegistryValueType { kString, kOther };

struct RegistryValue {
  RegistryValueType type = RegistryValueType::kString;
  // A string's text (escapes undone); for another type, the text after "=".
  std::string data;
};

// Files above this size are refused rather than read.
inline constexpr std::size_t kMaxRegistryStoreSize = 16u << 20;

// The file of a root: the environment override, else the default place.
std::string RegistryStorePath(RegistryRoot root);

class TRegistryStore {
 public:
  // Reads the store at `path` (missing: empty). Raises ERegistryAccessDenied
  // when the file exists but cannot be read, ERegistryStoreError for a
  // malformed line (naming file and line) or a file that is too large.
  TRegistryStore(std::string path, RegistryAccess access);
  static TRegistryStore Open(RegistryRoot root, RegistryAccess access);

  const std::string& Path() const { return path_; }
  RegistryAccess Access() const { return access_; }

  bool KeyExists(std::string_view keyPath) const;
  // Every key path as first written, in file order.
  std::vector<std::string> Keys() const;
  // The value, or nothing when the key or the value is missing.
  std::optional<RegistryValue> ReadValue(std::string_view keyPath, std::string_view valueName) const;
  // Value names of a key as written, in file order (empty for a missing key).
  std::vector<std::string> ValueNames(std::string_view keyPath) const;

  // Adds an empty key (an existing one is left alone) and rewrites the file.
  // False, with nothing changed, when the store was opened for reading only
  // or this user may not write its file or directory; any other failure
  // raises ERegistryStoreError. A path with an empty part or a line break
  // raises ERegistryStoreError.
  [[nodiscard]] bool CreateKey(std::string_view keyPath);
  // Sets a string value (creating the key) and rewrites the file; false and
  // errors as for CreateKey. Names and values holding CR, LF or NUL cannot
  // be written and raise ERegistryStoreError.
  [[nodiscard]] bool WriteString(std::string_view keyPath, std::string_view valueName,
                                 std::string_view value);

  // The file's text as it would be written now.
  std::string Text() const;

  void CheckInvariants() const;

 private:
  struct TValueEntry {
    std::string name;        // as written
    std::size_t block = 0;   // the block holding its line
    std::size_t line = 0;    // index into that block's lines (0 is the header)
    RegistryValue value;
  };
  // One [key] line and the lines after it, as read. A key written twice has
  // two blocks; its values are those of both (a later line wins).
  struct TBlock {
    std::size_t key = 0;
    std::vector<std::string> lines;
  };
  struct TKey {
    std::string path;  // as first written
    std::size_t lastBlock = 0;
    std::vector<TValueEntry> values;
  };

  void Load();
  void Parse(const std::string& text);
  const TKey* FindKey(std::string_view keyPath) const;
  std::string TextWith(std::string_view keyPath, const std::string* valueName, std::string_view value) const;
  [[nodiscard]] bool SaveAndReload(const std::string& text);

  std::string path_;
  RegistryAccess access_;
  std::vector<std::string> preamble_;  // lines before the first key
  std::vector<TBlock> blocks_;
  std::vector<TKey> keys_;
  std::map<std::string, std::size_t> index_;  // folded path -> key
};

// Pieces of the text form, shared with the tests and the fuzz target.
// Folds ASCII letters to lower case: the store's one comparison rule.
std::string FoldRegistryName(std::string_view name);
// "text" with \ and " escaped.
std::string QuoteRegistryString(std::string_view text);

}  // namespace korvel::platform
