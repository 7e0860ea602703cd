#pragma once

#include <string>
#include <vector>

namespace korvel::testing {

// A fresh directory under the system temporary directory, removed with all
// its contents when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Reads a whole file into a string; throws std::runtime_error when it cannot.
std::string ReadWholeFile(const std::string& path);
// Writes (replacing) a whole file; throws std::runtime_error when it cannot.
void WriteWholeFile(const std::string& path, const std::string& bytes);
// The names of the entries of a directory, sorted.
std::vector<std::string> DirectoryNames(const std::string& directory);

}  // namespace korvel::testing
