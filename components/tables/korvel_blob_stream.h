#pragma once

// TKORVELBlobStream: a stream over the BLOB value of one field of the
// active record of a data set of this layer. Every read, write, size
// change and truncation goes to the open BLOB of the data set's cursor. A
// stream that changed the value leaves the BLOB open with its changes
// until the record is posted or cancelled, so a second stream on the same
// field of the same edited record sees them.
//
// Invariants (CheckInvariants):
//  1. position_ >= 0.
//  2. modified_ implies opened_.
//  3. A field number is positive once constructed.

#include <cstdint>
#include <stdexcept>

#include "framework/fields.h"
#include "framework/streams.h"

namespace korvel {

class TDataCursor;
class TKORVELBaseDataSet;

inline constexpr const char* kBlobTableNotEditingMessage = "Table is not in edit or insert mode";

class TKORVELBlobStream : public TStream {
 public:
  // Write and read-write modes need an editable field (and, for a cursor
  // data set, the edit, insert or set-key state). A data set that is not
  // of this layer raises EInvalidCast.
  TKORVELBlobStream(TBlobField& field, TBlobStreamMode mode);
  ~TKORVELBlobStream() override;

  // 0 when not opened or when the data set has lost its cursor.
  [[nodiscard]] std::int64_t Read(void* buffer, std::int64_t count) override;
  // count, or 0 when nothing can be stored (not opened, no cursor), so
  // that WriteBuffer raises.
  [[nodiscard]] std::int64_t Write(const void* buffer, std::int64_t count) override;
  // A position below 0 becomes 0; beyond the end is allowed.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t size) override;
  // Cuts the BLOB at the current position.
  void Truncate();

  bool Opened() const { return opened_; }
  bool StreamModified() const { return modified_; }

  void CheckInvariants() const;

 private:
  // The data set's cursor and active record; false when either is gone.
  bool Target(TDataCursor*& cursor, std::uint8_t*& record) const;
  // The field holds an open, changed BLOB in this record.
  bool FieldModified() const;
  bool TransientState() const;

  TBlobField& field_;
  TKORVELBaseDataSet* dataSet_ = nullptr;
  std::uint8_t* recordBuffer_ = nullptr;
  std::int32_t fieldNo_ = 0;
  bool opened_ = false;
  bool modified_ = false;
  std::int64_t position_ = 0;
};

class EInvalidCast : public std::runtime_error {
 public:
  EInvalidCast() : std::runtime_error("Invalid class typecast") {}
};

}  // namespace korvel
