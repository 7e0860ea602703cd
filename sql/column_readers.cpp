// Column readers of SELECT evaluation: the source row and the result
// record, each read through its cursor's own value reader.

#include "sql/column_readers.h"

#include "cursor/core/data_cursor.h"

namespace korvel {

void ReadSourceColumnValue(TExpressionOwner* /*owner*/, void* record, TExpToken& column) {
  auto* cursor = dynamic_cast<TDataCursor*>(column.Owner);
  if (cursor == nullptr) return;
  TDataCursor::LoadColumnValueForFilter(cursor, record, column);
}

void ReadResultColumnValue(TExpressionOwner* owner, void* record, TExpToken& column) {
  TDataCursor::LoadColumnValueForFilter(owner, record, column);
}

}  // namespace korvel
