#include "cursor/writes/write_scratch.h"

#include <stdexcept>

#include "cursor/core/data_cursor.h"

namespace korvel {

void TWriteScratch::CheckInvariants() const {
  if (!Leased && Undo.Size() != 0) throw std::logic_error("TWriteScratch 1: a journal left over");
  Keys.CheckInvariants();
}

TWriteScratchLease::TWriteScratchLease(TDataCursor& cursor) {
  std::unique_ptr<TWriteScratch>& kept = cursor.writeScratch_;
  if (!kept) kept = std::make_unique<TWriteScratch>(cursor);
  if (kept->Leased) {
    own_ = std::make_unique<TWriteScratch>(cursor);
    scratch_ = own_.get();
  } else {
    scratch_ = kept.get();
  }
  scratch_->Leased = true;
}

TWriteScratchLease::~TWriteScratchLease() {
  // Every attempt commits or takes back its journal; whatever an attempt
  // left (an exception between the two) is not the next write's.
  scratch_->Undo.Commit();
  scratch_->Leased = false;
}

}  // namespace korvel
