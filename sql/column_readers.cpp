// Column readers of SELECT evaluation: the source row and the result
// record, each read through its cursor's own value reader.

#include "sql/column_readers.h"

#include "cursor/core/data_cursor.h"
#include "expressions/expression_codes.h"

namespace korvel {

void ReadSourceColumnValue(TExpressionOwner* /*owner*/, void* record, TExpToken& column) {
  auto* cursor = dynamic_cast<TDataCursor*>(column.Owner);
  if (cursor == nullptr) return;
  TDataCursor::LoadColumnValueForFilter(cursor, record, column);
}

void ReadResultColumnValue(TExpressionOwner* owner, void* record, TExpToken& column) {
  TDataCursor::LoadColumnValueForFilter(owner, record, column);
}

void ReadStoredField(TDataCursor& cursor, std::uint8_t* record, std::int16_t number, TExpToken& value) {
  const FieldDescriptor& field = cursor.OwnFieldDef(number).Descriptor;
  value.Kind = nkColumnName;
  value.FieldNumber = number;
  value.DataType = field.DataType;
  value.SubType = field.SubType;
  value.Scale = static_cast<std::uint8_t>(field.StoredDecimals);
  TDataCursor::LoadColumnValueForFilter(&cursor, record, value);
}

}  // namespace korvel
