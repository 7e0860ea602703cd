#pragma once

// What posting a record's BLOBs changes in each modified buffer of the
// cursor: its stored reference, its modified mark, its previous value and
// the BLOB id taken for it. A record write keeps these until nothing can
// take it back; a write taken back gives them to the buffers again, so that
// a retry, or the caller's next attempt, posts the same values again.

#include <cstdint>
#include <vector>

#include "storage/table/blob_file.h"

namespace korvel {

struct TPostedBlob {
  std::uint32_t Id = 0;  // the buffer's handle id
  BlobReference Reference;
  bool Modified = false;
  std::vector<std::uint8_t> Original;
  std::int32_t PendingBlobID = 0;
};

using TPostedBlobs = std::vector<TPostedBlob>;

}  // namespace korvel
