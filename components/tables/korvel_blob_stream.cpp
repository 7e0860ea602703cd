/*
 * Gives stream access to one BLOB field by passing each operation to the data set's cursor, with
 * the record buffer captured at construction. The constructor opens the BLOB, or joins one that is
 * already open with changes, and the destructor frees it unless changes must wait for the record's
 * post or cancel. In between, Target fetches the cursor for each operation, and the stream itself
 * keeps just the position and whether it changed the value. Positions are 64-bit while the cursor
 * takes 32-bit offsets, so each operation checks the range before it narrows.
 */
#include "components/tables/korvel_blob_stream.h"

#include <algorithm>
#include <limits>

#include "components/datasets/korvel_data_set.h"
#include "components/korvel_record.h"
#include "cursor/core/data_cursor.h"
#include "framework/db_errors.h"
#include "storage/engine/data_engine.h"
#include "storage/table/blob_file.h"

namespace korvel {

namespace {

// 2147483647, the largest value that the cursor's 32-bit offsets and lengths can carry.
constexpr std::int64_t kMaxBlobOffset = std::numeric_limits<std::int32_t>::max();

// The data set's active record buffer: the operation is protected in the
// base data set, and a pointer to it taken through a descendant may be
// called on any base object.
struct TActiveBufferAccess : TKORVELBaseDataSet {
  static bool Get(const TKORVELBaseDataSet& dataSet, TRecordBuffer& buffer) {
    const auto get = &TActiveBufferAccess::GetActiveRecBuf;
    return (dataSet.*get)(buffer);
  }
};

// Asked anew for each operation instead of being stored, so a data set that has lost its cursor
// yields nullptr here and not a stale pointer.
TDataCursor* CursorOf(TKORVELBaseDataSet* dataSet) {
  if (auto* cursorDataSet = dynamic_cast<TKORVELDataSet*>(dataSet)) return cursorDataSet->Cursor();
  if (auto* recordDataSet = dynamic_cast<TKORVELRecordDataSet*>(dataSet)) return recordDataSet->Cursor();
  return nullptr;
}

[[noreturn]] void RaiseBlobLength(TDataCursor& cursor) {
  cursor.RaiseTableError(KORVEL_INVALIDBLOBLEN);
  // Keeps the noreturn promise should RaiseTableError ever come back.
  throw std::logic_error("unreachable");
}

}  // namespace

TKORVELBlobStream::TKORVELBlobStream(TBlobField& field, TBlobStreamMode mode) : field_(field) {
  dataSet_ = dynamic_cast<TKORVELBaseDataSet*>(field.DataSet());
  if (dataSet_ == nullptr) throw EInvalidCast();
  fieldNo_ = field.FieldNo();
  TRecordBuffer buffer = nullptr;
  // Without an active record the stream is still constructed but stays unopened: Read, Write and
  // Size then answer 0 instead of raising.
  if (!TActiveBufferAccess::Get(*dataSet_, buffer) || buffer == nullptr) return;
  recordBuffer_ = buffer;
  TDataCursor* cursor = CursorOf(dataSet_);
  if (cursor == nullptr) return;
  bool writing = mode != TBlobStreamMode::bmRead;
  bool ownsOpen = false;
  // A BLOB already open with changes is shared as it stands, without another OpenBlob, so this
  // stream holds no reference of its own to undo. The filter and old-value states always open
  // afresh.
  if (TransientState() || !FieldModified()) {
    std::uint8_t openMode = TDataCursor::kBlobModeRead;
    if (writing) {
      // This refusal and the next come before OpenBlob, so a constructor that raises here leaves
      // no open BLOB behind.
      if (field.ReadOnly()) DatabaseErrorFmt(kFieldReadOnlyMessage, {field.DisplayName()}, dataSet_);
      const TDataSetState state = dataSet_->State();
      const bool editing = state == TDataSetState::dsEdit || state == TDataSetState::dsInsert ||
                           state == TDataSetState::dsSetKey;
      if (dynamic_cast<TKORVELDataSet*>(dataSet_) != nullptr) {
        if (!editing) DatabaseError(kBlobTableNotEditingMessage, dataSet_);
        openMode = TDataCursor::kBlobModeWrite;
      } else if (editing) {
        openMode = TDataCursor::kBlobModeWrite;
      } else {
        // Any other data set of the layer that is not editing gets a read-mode open instead of an
        // error, and the truncation below is skipped.
        writing = false;
      }
    }
    (void)cursor->OpenBlob(fieldNo_, recordBuffer_, false, false, false, openMode);
    ownsOpen = true;
  }
  opened_ = true;
  // Write mode replaces the value, so it starts from length 0; read-write mode keeps the existing
  // contents.
  if (mode == TBlobStreamMode::bmWrite && writing) {
    try {
      cursor->TruncateBlob(fieldNo_, recordBuffer_, false, 0);
    } catch (...) {
      // No destructor runs for a stream that failed to construct: the
      // reference this constructor took goes here.
      if (ownsOpen) {
        // A failure while freeing is swallowed so that the truncation's own error is the one
        // passed on.
        try {
          cursor->FreeBlob(fieldNo_, recordBuffer_, true, false);
        } catch (...) {
        }
      }
      throw;
    }
    // The truncation is itself a change: the destructor reports it even if nothing is written
    // afterwards.
    modified_ = true;
  }
}

TKORVELBlobStream::~TKORVELBlobStream() {
  try {
    if (opened_) {
      TDataCursor* cursor = nullptr;
      std::uint8_t* record = nullptr;
      // A changed BLOB stays open with its changes until the record is
      // posted or cancelled.
      if (Target(cursor, record) && (TransientState() || !FieldModified())) {
        cursor->FreeBlob(fieldNo_, record, true, false);
      }
    }
    // A closed data set has nobody to tell (and its default fields are
    // gone).
    if (modified_ && dataSet_ != nullptr && dataSet_->Active()) {
      // Sent once per changed stream, at its end, and not for each write; code that needs the
      // event must destroy the stream first.
      dataSet_->DataEvent(TDataEvent::deFieldChange, reinterpret_cast<std::intptr_t>(&field_));
    }
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

bool TKORVELBlobStream::Target(TDataCursor*& cursor, std::uint8_t*& record) const {
  if (!opened_) return false;
  cursor = CursorOf(dataSet_);
  record = recordBuffer_;
  return cursor != nullptr && record != nullptr;
}

// In these two states the BLOB is opened and freed by each stream, whether or not the field holds
// changes.
bool TKORVELBlobStream::TransientState() const {
  const TDataSetState state = dataSet_->State();
  return state == TDataSetState::dsFilter || state == TDataSetState::dsOldValue;
}

bool TKORVELBlobStream::FieldModified() const {
  TDataCursor* cursor = CursorOf(dataSet_);
  if (cursor == nullptr || recordBuffer_ == nullptr) return false;
  // Looks at the open BLOB and not at this stream's modified_, so changes made through an earlier
  // stream on the same record count too.
  const TBlobBuffer* open = cursor->FindOpenBlob(fieldNo_, recordBuffer_, false);
  return open != nullptr && open->Modified();
}

std::int64_t TKORVELBlobStream::Read(void* buffer, std::int64_t count) {
  TDataCursor* cursor = nullptr;
  std::uint8_t* record = nullptr;
  if (!Target(cursor, record) || count <= 0 || position_ > kMaxBlobOffset) return 0;
  // A larger request is cut, not refused: asking for 3000000000 bytes requests at most 2147483647,
  // and the position advances by what was really read.
  const auto chunk = static_cast<std::int32_t>(std::min(count, kMaxBlobOffset));
  const std::int32_t read = cursor->GetBlob(fieldNo_, record, false, chunk, buffer,
                                            static_cast<std::int32_t>(position_));
  position_ += read;
  return read;
}

std::int64_t TKORVELBlobStream::Write(const void* buffer, std::int64_t count) {
  TDataCursor* cursor = nullptr;
  std::uint8_t* record = nullptr;
  // Nothing would be stored: say so, so that WriteBuffer raises.
  if (!Target(cursor, record)) return 0;
  if (count < 0) return 0;
  // A BLOB's offsets are 32-bit: an end beyond them is refused, not wrapped.
  if (position_ > kMaxBlobOffset || count > kMaxBlobOffset - position_) RaiseBlobLength(*cursor);
  cursor->PutBlob(fieldNo_, record, false, static_cast<std::int32_t>(count), buffer,
                  static_cast<std::int32_t>(position_));
  position_ += count;
  modified_ = true;
  return count;
}

std::int64_t TKORVELBlobStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      base = 0;
      break;
    case TSeekOrigin::soCurrent:
      base = position_;
      break;
    case TSeekOrigin::soEnd:
      base = Size();
      break;
    default:
      // An unknown origin leaves the position where it was.
      return position_;
  }
  // Saturating: no seek wraps, and nothing below 0 reaches the cursor.
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) {
    // A sum too large for 64 bits stops at the maximum, which Read answers with 0 and Write
    // refuses.
    target = offset > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  // From position 10, an offset of -25 gives -15, which becomes 0.
  position_ = std::max<std::int64_t>(target, 0);
  return position_;
}

std::int64_t TKORVELBlobStream::Size() {
  TDataCursor* cursor = nullptr;
  std::uint8_t* record = nullptr;
  if (!Target(cursor, record)) return 0;
  return cursor->GetBlobSize(fieldNo_, record, false);
}

void TKORVELBlobStream::SetSize(std::int64_t size) {
  TDataCursor* cursor = nullptr;
  std::uint8_t* record = nullptr;
  if (!Target(cursor, record)) return;
  if (size < 0) size = 0;
  const std::int64_t current = cursor->GetBlobSize(fieldNo_, record, false);
  // Setting the same size leaves modified_ alone, so it causes no field-change event.
  if (size == current) return;
  if (size > kMaxBlobOffset) RaiseBlobLength(*cursor);
  if (size > current) {
    // Growing is a zero-length put at the new end: from 100 to 250 it passes count 0 at offset
    // 250. Shrinking from 250 to 100 truncates at 100. Neither moves position_, which may then lie
    // beyond the end.
    cursor->PutBlob(fieldNo_, record, false, 0, nullptr, static_cast<std::int32_t>(size));
  } else {
    cursor->TruncateBlob(fieldNo_, record, false, static_cast<std::int32_t>(size));
  }
  modified_ = true;
}

void TKORVELBlobStream::Truncate() {
  TDataCursor* cursor = nullptr;
  std::uint8_t* record = nullptr;
  if (!Target(cursor, record)) return;
  // Seek allows positions past the 32-bit range, so this must come before the cast, which would
  // otherwise cut at a wrong offset.
  if (position_ > kMaxBlobOffset) RaiseBlobLength(*cursor);
  cursor->TruncateBlob(fieldNo_, record, false, static_cast<std::int32_t>(position_));
  modified_ = true;
}

void TKORVELBlobStream::CheckInvariants() const {
  if (position_ < 0) throw std::logic_error("negative stream position");
  if (modified_ && !opened_) throw std::logic_error("a modified stream that was never opened");
  if (dataSet_ != nullptr && fieldNo_ <= 0) throw std::logic_error("a BLOB stream without a field");
}

std::unique_ptr<TStream> NewKORVELBlobStream(TKORVELDataSet& dataSet, TBlobField& field,
                                             TBlobStreamMode mode) {
  (void)dataSet;  // the field knows its data set
  return std::make_unique<TKORVELBlobStream>(field, mode);
}

}  // namespace korvel
