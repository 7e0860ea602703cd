#pragma once

// The report of a table check or repair: every line goes, one at a time, to
// the cursor's status-message callback (the header checks of the table's
// files write theirs through ITableRepairLog into the same stream), and the
// named steps with a percentage go to the log-message callback. The
// message texts are built here and nowhere else, so that each line reads
// exactly the same wherever the check runs.

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/io/engine_file.h"

namespace korvel {

class TDataCursor;

class TVerifyLog final : public ITableRepairLog {
 public:
  TVerifyLog(const TDataCursor& cursor, bool verifyOnly);

  bool VerifyOnly() const { return verifyOnly_; }
  // One report line.
  void Line(const std::string& text) const;
  void LogRepairMessage(const std::string& text) override { Line(text); }

  // The step names: the verifying or the repairing form.
  std::string HeaderStep() const;
  std::string RecordStep() const;
  std::string IndexStep() const;
  static std::string RebuildStep(bool forced);
  void Step(const std::string& name, std::int32_t percent) const;

  // "<prefix> for physical record # n (logical record ID of id)" and, when
  // repairing, ", error fixed" (the BLOB-offset line of the record pass has
  // no blank before its parenthesis when repairing).
  void RecordFault(std::string_view prefix, std::int32_t n, std::int32_t id) const;
  void BlobOffsetFault(std::int32_t n, std::int32_t id) const;
  void InvalidRecordId(std::int32_t id, std::int32_t n) const;
  // A slot in use that holds no record: its id was never handed out and
  // its bytes do not match the hash.
  void RecordRemoved(std::int32_t id, std::int32_t n) const;
  void ChecksumFault(std::int32_t n, std::int32_t id) const;
  // A record in a slot past the published count: never committed, left out.
  void UnpublishedRecordDropped(std::int32_t n, std::int32_t id) const;
  void UnexpectedError(const std::string& message, std::int32_t n, std::int32_t id) const;
  void CouldNotRecoverBlob(const std::string& field, std::int32_t n, std::int32_t id) const;
  void KeyViolationInRebuild(std::int32_t n, std::int32_t id) const;
  void ErrorInRebuild(const std::string& message, std::int32_t n, std::int32_t id) const;
  // A table-level fault: the text, and ", error fixed" when repairing.
  void Fault(const std::string& text) const;

  std::string TableName() const;

 private:
  std::string Fixed() const { return verifyOnly_ ? std::string() : std::string(", error fixed"); }

  const TDataCursor& cursor_;
  bool verifyOnly_;
};

// The local date and time as report lines show it.
std::string VerifyLogNow();

}  // namespace korvel
