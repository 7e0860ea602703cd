// The cursor's open options: the open's findings taken over and the check.

#include "cursor/core/cursor_options.h"

#include <stdexcept>
#include <string>

namespace korvel {

void TCursorOptions::TakeTableAccess(bool tableReadOnly, bool filesReadOnly) {
  if (tableReadOnly) readOnly_ = true;
  tableReadOnly_ = filesReadOnly;
  if (tableReadOnly_) readOnly_ = true;
}

void TCursorOptions::CheckInvariants() const {
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorOptions: ") + what);
  };
  if (readBlockSize_ < 1) fail("1: the read block size is below 1");
}

}  // namespace korvel
