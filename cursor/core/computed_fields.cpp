// Computed fields: each computed field's tree is evaluated against a record
// buffer and its result stored into the field. The trees belong to the
// cursor's field definitions and go with them at close.

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "expressions/evaluator.h"
#include "storage/table/blob_file.h"

namespace korvel {

namespace {

// Clears a flag on every way out of a scope.
class TFlagScope {
 public:
  explicit TFlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& flag_;
};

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
  if (!hasComputedFields_ || inComputedEval_) return;
  for (std::size_t i = 0; i < fieldDefs_.size(); ++i) {
    TCursorFieldDef& def = fieldDefs_[i];
    if (!def.Descriptor.Computed || !def.Expression) continue;
    TExpToken& root = *def.Expression;
    EvaluateExpression(root, record, this, &TDataCursor::ComputedFieldValue, localeId_);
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
  TFlagScope scope(cursor->inComputedEval_);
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
  // Room for the widest value form of a short stored field: on the stack
  // for the usual sizes (a filter reads every column of every record), on
  // the heap beyond.
  const std::size_t need = static_cast<std::size_t>(std::max<std::int32_t>(d.StoredSize, 8)) + 1;
  std::array<std::uint8_t, 264> small{};
  std::vector<std::uint8_t> large;
  if (need > small.size()) large.assign(need, 0);
  const std::span<std::uint8_t> value = need > small.size()
                                            ? std::span<std::uint8_t>(large)
                                            : std::span<std::uint8_t>(small.data(), need);
  bool isNull = false;
  GetOwnFieldValue(n, record, isNull, value.data());
  column.IsNull = isNull;
  if (d.DataType == field_type::kString) {
    // Empty text for NULL; otherwise the text with its terminating zero.
    const std::size_t length =
        isNull ? 0 : strnlen(reinterpret_cast<const char*>(value.data()), d.StoredSize);
    column.SetSize(static_cast<std::int32_t>(length) + 1);
    std::memcpy(column.Value(), value.data(), length);
    column.Value()[length] = 0;
    return true;
  }
  // NULL is zeros over the field's size, never stale bytes.
  if (isNull) std::fill(value.begin(), value.end(), std::uint8_t{0});
  column.SetSize(d.StoredSize);
  std::memcpy(column.Value(), value.data(), d.StoredSize);
  return true;
}

}  // namespace korvel
