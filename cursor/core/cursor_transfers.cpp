// The face of the bulk transfers: delimited text (textfiles/
// text_transfer.h) and binary record streams (streams/record_streams.h).
// A remote cursor hands each to its server; a local one must be open.

#include <span>
#include <vector>

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/streams/record_stream_format.h"
#include "cursor/streams/record_streams.h"
#include "cursor/textfiles/text_transfer.h"

namespace korvel {

// The public transfers below only forward to side_, the table side fixed at construction. The
// Local halves do the work on this cursor's own table: each checks that the table is there, then
// hands the cursor itself to the text or stream unit.
std::int32_t TDataCursor::ImportTable(const TTextTransferJob& job) {
  return side_->ImportTable(job);
}

std::int32_t TDataCursor::LocalImportTable(const TTextTransferJob& job) {
  // Called only for its check: a cursor without a table raises KORVEL_NOCURRREC here, before the
  // job starts.
  OpenTable();
  return ImportTextFile(*this, job);
}

std::int32_t TDataCursor::ExportTable(const TTextTransferJob& job) {
  return side_->ExportTable(job);
}

std::int32_t TDataCursor::LocalExportTable(const TTextTransferJob& job) {
  OpenTable();
  return ExportTextFile(*this, job);
}

std::vector<std::uint8_t> TDataCursor::SaveToStream(std::uint8_t mode, std::uint8_t /*option*/) {
  return side_->SaveToStream(mode);
}

std::vector<std::uint8_t> TDataCursor::LocalSaveToStream(std::uint8_t mode) {
  OpenTable();
  // mode is unsigned, so this one comparison bounds it on both sides.
  if (mode > kStreamChanges) RaiseTableError(KORVEL_LOADSTREAMERROR, "Invalid stream mode");
  return SaveRecordStream(*this, mode);
}

void TDataCursor::LoadFromStream(const std::uint8_t* data, std::int32_t length, std::uint8_t mode,
                                 std::uint8_t /*option1*/, std::uint8_t /*option2*/) {
  side_->LoadFromStream(data, length, mode);
}

void TDataCursor::LocalLoadFromStream(const std::uint8_t* data, std::int32_t length,
                                      std::uint8_t mode) {
  OpenTable();
  // An empty or null stream counts as a finished load, and its mode is not looked at. The test
  // also keeps a negative length from becoming a huge size_t in the cast below.
  if (length < 1 || data == nullptr) {
    ReportProgress(100);
    return;
  }
  if (mode > kStreamChanges) RaiseTableError(KORVEL_LOADSTREAMERROR, "Invalid stream mode");
  LoadRecordStream(*this, std::span<const std::uint8_t>(data, static_cast<std::size_t>(length)),
                   mode);
}

}  // namespace korvel
