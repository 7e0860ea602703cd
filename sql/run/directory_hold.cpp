// Directories a run holds: borrowed or opened through the resolver.

#include "sql/run/directory_hold.h"

#include "sql/data_query.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {

// Pairs a directory pointer with a flag for whether the hold must close it, so HoldDatabase can
// return a borrowed or a newly opened directory as one type. Destruction and move assignment both
// release through Reset, and a move empties its source, so an owned directory is closed once.
TDirectoryHold::~TDirectoryHold() { Reset(); }

TDirectoryHold::TDirectoryHold(TDirectoryHold&& other) noexcept
    : directory_(other.directory_), owned_(other.owned_) {
  other.directory_ = nullptr;
  other.owned_ = false;
}

TDirectoryHold& TDirectoryHold::operator=(TDirectoryHold&& other) noexcept {
  // Without this test a self-move would close the directory and then keep nothing.
  if (this != &other) {
    Reset();
    directory_ = other.directory_;
    owned_ = other.owned_;
    other.directory_ = nullptr;
    other.owned_ = false;
  }
  return *this;
}

void TDirectoryHold::Reset() {
  if (directory_ != nullptr && owned_) directory_->Session().CloseDirectory(directory_, true);
  directory_ = nullptr;
  owned_ = false;
}

TDirectoryHold HoldDatabase(const TDataQuery& query, const std::string& databaseName,
                            std::uint32_t right) {
  TDataDirectory& own = query.Directory();
  TDataSession& session = own.Session();
  // The statement's own directory is lent with false, so Reset leaves it open.
  if (IsDatabaseOf(session, own, databaseName)) {
    CheckRight(session, own, right);
    return TDirectoryHold(own, false);
  }
  return TDirectoryHold(OpenDatabase(session, databaseName, right, 0), true);
}

}  // namespace korvel
