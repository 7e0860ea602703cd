// The cached-update copy (cached_copy.h).

#include "cursor/streams/cached_copy.h"

#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "storage/session/data_session.h"

namespace korvel {

TCursorCachedCopy::TCursorCachedCopy() = default;

TCursorCachedCopy::~TCursorCachedCopy() {
  Release();
}

void TCursorCachedCopy::Attach(std::unique_ptr<TDataSession> session, TDataDirectory* directory,
                               std::unique_ptr<TDataCursor> copy) {
  // Must come before the members are overwritten: the earlier cursor and directory are closed
  // through the session they were opened with.
  Release();
  session_ = std::move(session);
  directory_ = directory;
  cursor_ = std::move(copy);
  if (cursor_) cursor_->SetCachedCopyMode(true);
}

void TCursorCachedCopy::Release() noexcept {
  if (cursor_) {
    try {
      // Swallowed because Release is noexcept and also runs in the destructor; an escaping
      // exception would end the program and skip the steps below.
      cursor_->CloseCursor(true);
    } catch (...) {
    }
    cursor_.reset();
  }
  if (session_ && directory_ != nullptr) {
    try {
      session_->CloseDirectory(directory_, true);
    } catch (...) {
    }
  }
  // The directory is a plain pointer, closed through the session and not deleted here. The source
  // numbers stay; only ClearSourceNumbers drops them.
  directory_ = nullptr;
  session_.reset();
}

std::int32_t TCursorCachedCopy::SourceNumber(std::int32_t slot) const {
  const auto i = static_cast<std::size_t>(slot);
  return slot >= 0 && i < sourceNumbers_.size() ? sourceNumbers_[i] : 0;
}

void TCursorCachedCopy::SetSourceNumber(std::int32_t slot, std::int32_t number) {
  if (slot <= 0) return;
  const auto i = static_cast<std::size_t>(slot);
  // Grows with zeros, so skipped slots read as having no source: setting slot 5 first makes six
  // entries, of which 0 to 4 are 0.
  if (sourceNumbers_.size() <= i) sourceNumbers_.resize(i + 1, 0);
  sourceNumbers_[i] = number;
}

void TCursorCachedCopy::CheckInvariants() const {
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorCachedCopy: ") + what);
  };
  if (cursor_ && !session_) fail("1: a copy without its session");
  if (directory_ != nullptr && !session_) fail("1: a directory without its session");
  if (cursor_ && !cursor_->CachedCopyMode()) fail("2: the copy is not in cached-copy mode");
  for (const std::int32_t n : sourceNumbers_)
    if (n < 0) fail("3: a negative source number");
}

}  // namespace korvel
