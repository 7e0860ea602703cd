// Placeholder record forms of the full-text index so that the record write
// path links while the word index is built. Removed with the word index.

#include "cursor/core/data_cursor.h"

namespace korvel {

void TDataCursor::AddRecordWords(const std::uint8_t*) {}
bool TDataCursor::UpdateRecordWords(const std::uint8_t*, const std::uint8_t*) { return false; }
void TDataCursor::DeleteRecordWords(const std::uint8_t*) {}

}  // namespace korvel
