#pragma once

// The delimited text transfers of a local, open cursor: one import
// (import_table.cpp: each data line appended as a record through the
// cursor's write path) or one export (export_table.cpp: the records the
// cursor shows, in its order). Each run owns its file and its line window
// for the call only and keeps nothing afterwards; the cursor's
// ImportTable / ExportTable check the cursor and hand a remote one to its
// server.

#include <cstdint>

namespace korvel {

class TDataCursor;
struct TTextTransferJob;

// The number of records appended; an error stops the import and the
// records appended before stay.
std::int32_t ImportTextFile(TDataCursor& cursor, const TTextTransferJob& job);
// The number of records written.
std::int32_t ExportTextFile(TDataCursor& cursor, const TTextTransferJob& job);

}  // namespace korvel
