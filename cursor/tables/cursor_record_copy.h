#pragma once

// The record loop of optimise and copy through cursors: the source is read
// through a cursor in its order (its range and filters applying, its
// computed fields evaluated) and every record goes into the new table in
// that order, with its full-text words and BLOB chains written as an
// append writes them; the index keys are not inserted one by one: each
// record's keys are made as it is written, and every index is built from
// all of them at once when the copy is done (the bulk build of a new
// index), which leaves the same keys.
//
// Per record: a new record with the target's defaults; the fields paired
// by name with the source cursor's fields (computed ones included), a NULL
// staying NULL; RecordID, RecordHash and auto-increment values carried
// over; each paired BLOB's whole content read through the source's BLOB
// access and written through a buffer of the work cursor; the record takes
// the next slot of the new table, which only an exclusive work cursor that
// takes no locks and fires no triggers writes; when the new table keeps no
// BLOB and no word, the records go past its end a batch of whole images at
// a time (TDataTable::AppendRecordImages), in the slots one append each
// would take. Progress goes to the source
// cursor in percent of its visible records. A key a unique index of the
// new table would hold twice (a damaged source) fails the copy with 9729.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cursor/core/text_params_chain.h"
#include "cursor/tables/table_rebuild.h"

namespace korvel {

class TDataCursor;

class TCursorRecordCopy final : public IRecordCopyLoop {
 public:
  // Reads through `source`, an open cursor, from its first visible record
  // to the end.
  explicit TCursorRecordCopy(TDataCursor& source) : source_(source) {}

  // The full-text parameters the new table's words are split with; written
  // into it before the first record.
  void SetTextIndexParams(const TTextIndexParams& params) { params_ = params; }

  // `pairing` is ignored: fields are paired with the source cursor's, which
  // include its computed fields.
  void CopyRecords(TDataTable& source, TDataDirectory& directory, const std::string& newTable,
                   std::span<const std::int32_t> pairing) override;

  // Records appended by the last CopyRecords.
  std::int32_t Copied() const { return copied_; }

 private:
  void CopyThrough(TDataCursor& reader, TDataDirectory& directory, const std::string& newTable);
  // Progress in percent of `visible` once it grew by `step` since `reported`.
  void ReportStep(TDataCursor& reader, std::int32_t visible, std::int32_t step,
                  std::int32_t& reported) const;

  TDataCursor& source_;
  std::optional<TTextIndexParams> params_;
  std::int32_t copied_ = 0;
};

}  // namespace korvel
