#pragma once

// A slot's stored image as it stands, read under the cursor's read lock:
// what saving a stream writes out and what applying one checks a target
// against. A read that finds the slot changing under it refreshes and tries
// again, a few times at most.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"

namespace korvel {

// Fills `image` (resized to the cursor's record size, zeros past the stored
// bytes) with slot n; raises 8961 when the slot keeps changing while read.
inline void ReadSlotImage(TDataCursor& cursor, std::int32_t n, std::vector<std::uint8_t>& image) {
  image.assign(static_cast<std::size_t>(cursor.RecordSize()), 0);
  for (int attempt = 0;; ++attempt) {
    cursor.BeginReadLock();
    TRecord* record = nullptr;
    bool read = false;
    try {
      read = cursor.FetchRecord(n, false, record);
      if (read) {
        const auto size = static_cast<std::size_t>(
            std::min<std::int32_t>(record->DataSize(), cursor.RecordSize()));
        std::memcpy(image.data(), record->Data(), size);
        cursor.ReleaseRecordBuffer(record);
      }
    } catch (...) {
      cursor.EndReadLock();
      throw;
    }
    cursor.EndReadLock();
    if (read) return;
    if (attempt >= 8)
      cursor.RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while read");
    cursor.ForceRefresh();
  }
}

}  // namespace korvel
