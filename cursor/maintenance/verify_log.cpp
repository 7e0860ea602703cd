/*
 * Builds the report texts of a table check or repair and hands them to the cursor, finished lines
 * through ReportStatusMessage and step names with a percentage through ReportLogMessage. The fault
 * methods each put one sentence together from the record numbers they are given and end in Line,
 * so one call yields one status message. The mode given to the constructor picks the wording:
 * verifying states the fault, while repairing usually adds that it was fixed. Nothing is stored
 * between calls, so the methods need no particular order.
 */
#include "cursor/maintenance/verify_log.h"

#include "cursor/core/data_cursor.h"
#include "foundation/convert.h"
#include "foundation/date_time.h"
#include "foundation/format_settings.h"

namespace korvel {

namespace {

// The leading blank is part of the text, so it follows a word directly: n 12 and id 7 give " for
// physical record # 12 (logical record ID of 7)".
std::string Ids(std::int32_t n, std::int32_t id) {
  return " for physical record # " + std::to_string(n) + " (logical record ID of " +
         std::to_string(id) + ")";
}

}  // namespace

std::string VerifyLogNow() {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  // A local time that cannot be split into day and milliseconds gives an empty string, not an
  // exception.
  if (!DateTimeToParts(LocalNow(), day, ms)) return {};
  return FormatDateTimeText("c", day, ms, *CurrentFormatSettings());
}

// The cursor is kept by reference and must outlive this object.
TVerifyLog::TVerifyLog(const TDataCursor& cursor, bool verifyOnly)
    : cursor_(cursor), verifyOnly_(verifyOnly) {}

void TVerifyLog::Line(const std::string& text) const { cursor_.ReportStatusMessage(text); }

void TVerifyLog::Step(const std::string& name, std::int32_t percent) const {
  cursor_.ReportLogMessage(name, percent);
}

std::string TVerifyLog::TableName() const { return cursor_.GetDisplayName(); }

std::string TVerifyLog::HeaderStep() const {
  return verifyOnly_ ? "Verifying headers" : "Repairing headers";
}
std::string TVerifyLog::RecordStep() const {
  return verifyOnly_ ? "Verifying record, index, and BLOB data"
                     : "Repairing record, index, and BLOB data";
}
std::string TVerifyLog::IndexStep() const {
  return verifyOnly_ ? "Verifying index data" : "Repairing index data";
}
// Static because the wording depends on the forced flag alone, not on the mode.
std::string TVerifyLog::RebuildStep(bool forced) {
  return forced ? "Rebuilding indexes" : "Repairing indexes";
}

void TVerifyLog::RecordFault(std::string_view prefix, std::int32_t n, std::int32_t id) const {
  std::string text(prefix);
  text += " for physical record # " + std::to_string(n) + " (logical record ID of " +
          std::to_string(id);
  // The parenthesis is left open above because both endings close it themselves.
  text += verifyOnly_ ? ")" : "), error fixed";
  Line(text);
}

void TVerifyLog::BlobOffsetFault(std::int32_t n, std::int32_t id) const {
  const std::string head = "Invalid BLOB offset into BLOB file for physical record # " +
                           std::to_string(n);
  // For n 12 and id 7, verifying ends in "# 12 (logical record ID of 7)" and repairing in "#
  // 12(logical record ID of 7), error fixed"; substr drops the closing parenthesis that the
  // repaired ending brings along.
  const std::string tail = "(logical record ID of " + std::to_string(id) + ")";
  // The repaired form has no blank before the parenthesis.
  Line(verifyOnly_ ? head + " " + tail : head + tail.substr(0, tail.size() - 1) +
                                             "), error fixed");
}

// Takes the id first and the slot second, the reverse of RecordFault and ChecksumFault; both are
// plain integers, so swapped arguments still compile.
void TVerifyLog::InvalidRecordId(std::int32_t id, std::int32_t n) const {
  Line("Record ID " + std::to_string(id) + " for physical record # " + std::to_string(n) +
       " is invalid" + Fixed());
}

// Fixed() does not serve here, because the repaired ending must also say that the record was
// deleted.
void TVerifyLog::RecordRemoved(std::int32_t id, std::int32_t n) const {
  Line("Record ID " + std::to_string(id) + " for physical record # " + std::to_string(n) +
       " is invalid" + (verifyOnly_ ? "" : ", error fixed but physical record deleted"));
}

void TVerifyLog::ChecksumFault(std::int32_t n, std::int32_t id) const {
  Line("Checksum for physical record # " + std::to_string(n) + " (logical record ID of " +
       std::to_string(id) + ") is invalid and the data is most likely corrupted" + Fixed());
}

void TVerifyLog::UnpublishedRecordDropped(std::int32_t n, std::int32_t id) const {
  Line("Physical record # " + std::to_string(n) + " (logical record ID of " + std::to_string(id) +
       ") lies past the published record count and was never committed, record dropped");
}

void TVerifyLog::UnexpectedError(const std::string& message, std::int32_t n,
                                 std::int32_t id) const {
  const char* work = verifyOnly_ ? "verification" : "repair";
  Line("Unexpected error '" + message + "' during " + work + " for physical record # " +
       std::to_string(n) + " (logical record ID of " + std::to_string(id) + "), continuing with " +
       work);
}

void TVerifyLog::CouldNotRecoverBlob(const std::string& field, std::int32_t n,
                                     std::int32_t id) const {
  Line("Could not recover BLOB data for field " + field + " in physical record # " +
       std::to_string(n) + " (logical record ID of " + std::to_string(id) + ")");
}

// The ending does not consult the mode: the line reports a completed deletion whichever way the
// log was built.
void TVerifyLog::KeyViolationInRebuild(std::int32_t n, std::int32_t id) const {
  Line("Error rebuilding index keys" + Ids(n, id) + ", error fixed but physical record deleted");
}

void TVerifyLog::ErrorInRebuild(const std::string& message, std::int32_t n,
                                std::int32_t id) const {
  Line("Unexpected error '" + message + "' during rebuild of index keys" + Ids(n, id) +
       ", continuing with repair");
}

void TVerifyLog::Fault(const std::string& text) const { Line(text + Fixed()); }

}  // namespace korvel
