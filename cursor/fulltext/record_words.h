#pragma once

// TRecordWords: the record forms of the full-text index — the words of
// every field of slot 31, in the index's field order, for a record that is
// inserted, modified, deleted, verified or indexed again. String fields give
// their value; memo fields give the values of the cursor's open BLOB
// buffers (insert, modify, delete) or of the BLOB file (verify, rebuild).
// Each form is one change of the word index: all kept, or all taken back
// when a step fails. Nothing is kept between calls; a table without a
// full-text index makes every form do nothing.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvel {

class TDataCursor;
class TCursorBlobs;

class TRecordWords {
 public:
  // `blobs`: the cursor's list of open BLOB buffers, read at each step (a
  // form that opens a memo itself makes the list on the way).
  TRecordWords(TDataCursor& cursor, const std::shared_ptr<TCursorBlobs>& blobs);

  void Add(const std::uint8_t* record);
  // The memo texts Add(record) takes from the open buffers, packed (per
  // memo buffer: field number, 2 bytes; length, 4 bytes; the bytes), so
  // that an undo can take the words back after the buffers were posted.
  [[nodiscard]] std::vector<std::uint8_t> AddedMemoTexts() const;
  // Takes back what Add(record) put in: the string fields' words from the
  // record, the memos' from `memoTexts` (AddedMemoTexts at the time of Add).
  void TakeBack(const std::uint8_t* record, std::span<const std::uint8_t> memoTexts);
  // True when any key changed.
  [[nodiscard]] bool Update(const std::uint8_t* oldRecord, const std::uint8_t* newRecord);
  // The memo texts Update takes from the open buffers, packed (per memo
  // buffer: field number, 2 bytes; the previous value's length, 4 bytes,
  // and bytes; the new value's length and bytes), so that an undo can put
  // the words back after the buffers were posted.
  [[nodiscard]] std::vector<std::uint8_t> UpdatedMemoTexts() const;
  // Takes back what Update(oldRecord, newRecord) changed: the string
  // fields' words from the two records, the memos' from `memoTexts`
  // (UpdatedMemoTexts at the time of Update).
  void TakeBackUpdate(const std::uint8_t* oldRecord, const std::uint8_t* newRecord,
                      std::span<const std::uint8_t> memoTexts);
  void Delete(const std::uint8_t* record);
  // A stored record going away: each indexed memo opened for writing and
  // emptied in its buffer only, so its stored value is the one whose words
  // go; the buffers are let go on every path. `record` holds stored BLOB
  // references.
  void DeleteStored(std::uint8_t* record);
  [[nodiscard]] bool Verify(std::uint8_t* record);
  void Index(std::uint8_t* record);

 private:
  // Per modified memo buffer: its field number, its previous value when
  // asked, and its value.
  [[nodiscard]] std::vector<std::uint8_t> PackedMemoTexts(bool withOriginal) const;

  TDataCursor& cursor_;
  const std::shared_ptr<TCursorBlobs>& blobs_;
};

}  // namespace korvel
