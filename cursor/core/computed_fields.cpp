// Computed fields: each computed field's tree is evaluated against a record
// buffer and its result stored into the field. The trees belong to the
// cursor's field definitions and go with them at close.

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "expressions/evaluator.h"
#include "storage/table/blob_file.h"

namespace korvel {

namespace {

constexpr std::int32_t kRecordHashSize = 16;

// A BLOB column's value into the node, read through the BLOB access.
void ReadBlobColumn(TDataCursor& cursor, std::int32_t fieldNumber, std::uint8_t* record,
                    const FieldDescriptor& field, TExpToken& column) {
  // A memo is text and keeps a terminating zero; other BLOBs are their bytes.
  const bool memo = field.SubType == field_subtype::kMemo;
  const auto store = [&](const std::uint8_t* data, std::int32_t size) {
    column.SetSize(size + (memo ? 1 : 0));
    if (size > 0) std::memcpy(column.Value(), data, static_cast<std::size_t>(size));
    if (memo) column.Value()[size] = 0;
    column.IsNull = size == 0;
  };
  // An open buffer holds the value as edited, which may not be stored yet.
  if (const TBlobBuffer* open = cursor.FindOpenBlob(fieldNumber, record, false)) {
    store(open->Data(), open->Size());
    return;
  }
  const std::int32_t size =
      cursor.OpenBlob(fieldNumber, record, false, false, false, TDataCursor::kBlobModeRead);
  std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
  try {
    if (size > 0 && cursor.GetBlob(fieldNumber, record, false, size, value.data(), 0) != size)
      cursor.RaiseTableError(KORVEL_MEMOCORRUPT, field.Name);
  } catch (...) {
    cursor.FreeBlob(fieldNumber, record, true, false);
    throw;
  }
  cursor.FreeBlob(fieldNumber, record, true, false);
  store(value.data(), size);
}

}  // namespace

void TDataCursor::EvaluateComputedFields(std::uint8_t* record) {
  if (!HasComputedFields() || InComputedEval()) return;
  const std::vector<TCursorFieldDef>& defs = OwnFieldDefs();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const TCursorFieldDef& def = defs[i];
    if (!def.Descriptor.Computed || !def.Expression) continue;
    // The tree keeps its last value in its nodes: evaluating it is no
    // change of the definition.
    TExpToken& root = *def.Expression;
    EvaluateExpression(root, record, this, &TDataCursor::ComputedFieldValue, LocaleId());
    const std::int32_t n = static_cast<std::int32_t>(i) + 1;
    if (root.IsNull) {
      SetFieldValue(n, record, false, true, nullptr);
      continue;
    }
    // A string result is stored as text; its buffer ends in a zero within
    // the node's capacity.
    if (def.Descriptor.DataType == field_type::kString) {
      std::string text(reinterpret_cast<const char*>(root.Value()),
                       strnlen(reinterpret_cast<const char*>(root.Value()),
                               static_cast<std::size_t>(root.ValueCapacity())));
      SetFieldValue(n, record, false, true, text.c_str());
      continue;
    }
    // Other types: the field's stored size, taken from a buffer at least
    // that large so a short result never reads past its node.
    std::vector<std::uint8_t> value(static_cast<std::size_t>(def.Descriptor.StoredSize) + 1, 0);
    std::memcpy(value.data(), root.Value(),
                std::min<std::size_t>(value.size(), static_cast<std::size_t>(root.DataSize())));
    SetFieldValue(n, record, false, true, value.data());
  }
}

void TDataCursor::ComputedFieldValue(TExpressionOwner* owner, void* record, TExpToken& column) {
  auto* cursor = dynamic_cast<TDataCursor*>(owner);
  if (cursor == nullptr || record == nullptr)
    throw std::logic_error("computed field reader without its cursor");
  TComputedEvalScope scope(*cursor);
  const auto* buffer = static_cast<const std::uint8_t*>(record);
  const std::int32_t n = column.FieldNumber;
  if (cursor->LoadFieldIntoNode(n, buffer, column)) return;
  ReadBlobColumn(*cursor, n, static_cast<std::uint8_t*>(record), cursor->OwnFieldDef(n).Descriptor,
                 column);
}

bool TDataCursor::LoadFieldIntoNode(std::int32_t n, const std::uint8_t* record,
                                    TExpToken& column) const {
  if (n == kRecordIdFieldNumber) {
    column.SetIntegerValue(GetRecordID(record));
    return true;
  }
  if (n == kRecordHashFieldNumber) {
    const TDigest hash = GetRecordHash(record);
    column.SetValueBytes(hash.data(), kRecordHashSize);
    column.IsNull = false;
    return true;
  }
  const FieldDescriptor& d = OwnFieldDef(n).Descriptor;
  if (d.DataType == field_type::kBlob) return false;
  // Read in place (a filter reads every column of every record): the has-
  // value byte, then the value's stored bytes, inside the record buffer.
  const std::size_t end = static_cast<std::size_t>(d.Offset) + 1u + d.StoredSize;
  if (d.Offset < kRecordPrefixSize || end > RecordSize())
    throw std::out_of_range("field " + d.Name + " lies outside the record");
  const bool isNull = record[d.Offset] == 0;
  const std::uint8_t* data = record + d.Offset + 1;
  column.IsNull = isNull;
  if (d.DataType == field_type::kString) {
    // Empty text for NULL; otherwise the text with its terminating zero.
    const std::size_t length =
        isNull ? 0 : strnlen(reinterpret_cast<const char*>(data), d.StoredSize);
    column.SetSize(static_cast<std::int32_t>(length) + 1);
    std::memcpy(column.Value(), data, length);
    column.Value()[length] = 0;
    return true;
  }
  // NULL is zeros over the field's size, never stale bytes.
  column.SetSize(d.StoredSize);
  if (isNull) {
    std::memset(column.Value(), 0, d.StoredSize);
  } else {
    std::memcpy(column.Value(), data, d.StoredSize);
  }
  return true;
}

}  // namespace korvel
