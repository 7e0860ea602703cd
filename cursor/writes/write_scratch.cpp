#include "cursor/writes/write_scratch.h"

#include <stdexcept>

#include "cursor/core/data_cursor.h"

namespace korvel {

void TWriteScratch::CheckInvariants() const {
  if (!Leased && Undo.Size() != 0) throw std::logic_error("TWriteScratch 1: a journal left over");
  Keys.CheckInvariants();
  if (!KeyAt.empty()) {
    if (KeyAt.front() != 0 || KeyAt.back() != KeyBytes.size())
      throw std::logic_error("TWriteScratch 3: the key starts do not span the key store");
    for (std::size_t i = 1; i < KeyAt.size(); ++i) {
      if (KeyAt[i] < KeyAt[i - 1] || (KeyAt[i] - KeyAt[i - 1]) % 2 != 0)
        throw std::logic_error("TWriteScratch 3: a slot's keys are not a pair");
    }
  }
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
