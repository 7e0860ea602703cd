#pragma once

// TDataSetKeyBuffers: the six key buffers of a cursor data set and their
// six saved copies (the view state). Each buffer is an 8-byte header
// (byte 0 the modified flag, bytes 4..7 the number of key fields assigned,
// int32 native order; bytes 1..3 zero) followed by one engine record
// buffer.
//
// Invariants (CheckInvariants):
//  1. Allocated: twelve buffers, each BufferSize() = RecordSize() + 8
//     bytes; not allocated: none, and RecordSize() is 0.
//  2. Every header's modified byte is 0 or 1 and its bytes 1..3 are zero.
//  3. Every field count lies in 0..kMaxKeyFields.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvel {

// Which key buffer.
enum class TKeyIndex : int {
  Key = 0,           // FindKey / GotoKey
  RangeStart = 1,
  RangeEnd = 2,
  AppliedStart = 3,  // the range the cursor has now
  AppliedEnd = 4,
  Saved = 5,         // the buffer as it was when the set-key state began
};
inline constexpr int kKeyBufferCount = 6;

class TDataSetKeyBuffers {
 public:
  static constexpr int kHeaderSize = 8;
  // Clears the record part of a buffer (the cursor's ClearRecordBuffer).
  using TClearRecord = std::function<void(std::uint8_t* record)>;

  // Twelve cleared buffers for records of recordSize bytes.
  void Allocate(int recordSize, TClearRecord clearRecord);
  void Free() noexcept;
  bool Allocated() const { return !buffers_[0].empty(); }
  int RecordSize() const { return recordSize_; }
  int BufferSize() const { return recordSize_ + kHeaderSize; }

  // The whole buffer (header and record) / the record part.
  std::uint8_t* Buffer(TKeyIndex index) { return Slot(index).data(); }
  const std::uint8_t* Buffer(TKeyIndex index) const { return Slot(index).data(); }
  std::uint8_t* Record(TKeyIndex index) { return Buffer(index) + kHeaderSize; }
  const std::uint8_t* Record(TKeyIndex index) const { return Buffer(index) + kHeaderSize; }
  bool Modified(TKeyIndex index) const;
  void SetModified(TKeyIndex index, bool modified);
  std::int32_t FieldCount(TKeyIndex index) const;
  // Raises std::out_of_range outside 0..kMaxKeyFields.
  void SetFieldCount(TKeyIndex index, std::int32_t count);

  // Zero header, cleared record.
  void Clear(TKeyIndex index);
  void Copy(TKeyIndex from, TKeyIndex to);
  // Whole buffers compared, header included.
  bool Equal(TKeyIndex a, TKeyIndex b) const;

  // View state: every key buffer moved into its saved copy (the key buffer
  // cleared) / the saved copies copied back.
  void SaveAll();
  void RestoreAll();
  const std::uint8_t* SavedCopy(TKeyIndex index) const;

  void CheckInvariants() const;

 private:
  std::vector<std::uint8_t>& Slot(TKeyIndex index);
  const std::vector<std::uint8_t>& Slot(TKeyIndex index) const;

  std::array<std::vector<std::uint8_t>, kKeyBufferCount> buffers_;
  std::array<std::vector<std::uint8_t>, kKeyBufferCount> saved_;
  int recordSize_ = 0;
  TClearRecord clearRecord_;
};

}  // namespace korvel
