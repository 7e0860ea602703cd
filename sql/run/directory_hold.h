#pragma once

// A directory taken from the session for the time a run needs it: the
// statement's own directory is borrowed and never closed; one of another
// database is opened through the session's resolver and closed with the
// hold.

#include <cstdint>
#include <string>

// The rights HoldDatabase takes (TRightKind).
#include "storage/session/database_resolver.h"

namespace korvel {

class TDataDirectory;
class TDataQuery;

class TDirectoryHold {
 public:
  TDirectoryHold() = default;
  TDirectoryHold(TDataDirectory& directory, bool owned) : directory_(&directory), owned_(owned) {}
  ~TDirectoryHold();
  TDirectoryHold(TDirectoryHold&& other) noexcept;
  TDirectoryHold& operator=(TDirectoryHold&& other) noexcept;
  TDirectoryHold(const TDirectoryHold&) = delete;
  TDirectoryHold& operator=(const TDirectoryHold&) = delete;

  TDataDirectory* Get() const { return directory_; }
  void Reset();

 private:
  TDataDirectory* directory_ = nullptr;
  bool owned_ = false;
};

// The directory of a database a statement names, with the user's right
// (TRightKind) on it checked by the session's resolver: the statement's own
// (borrowed) when the name is its database, else the one the resolver
// places the name in.
TDirectoryHold HoldDatabase(const TDataQuery& query, const std::string& databaseName,
                            std::uint32_t right);

}  // namespace korvel
