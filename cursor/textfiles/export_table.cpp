// The export (text_transfer.h): the records the cursor shows, in its order and
// through its range and filters, as delimited text. The file is created
// before the first record is read; an error leaves what was written so far.

#include <algorithm>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/textfiles/import_parser.h"
#include "cursor/textfiles/text_job.h"
#include "cursor/textfiles/text_transfer.h"
#include "cursor/textfiles/text_values.h"
#include "foundation/os_files.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"

namespace korvel {

namespace {

constexpr char kLineEnd[] = "\r\n";

// Does one export per object. Run checks the job, opens the file and sends each piece of text
// through Put, which collects it in out_ until Flush writes it. The cursor and the job are held by
// reference and must outlive the exporter.
class TTextExporter {
 public:
  TTextExporter(TDataCursor& cursor, const TTextTransferJob& job) : cursor_(cursor), job_(job) {}
  // The handle is still set only when an exception cut Run short. The result of the close is
  // ignored, since that error is already on its way.
  ~TTextExporter() {
    if (handle_ != kInvalidOsFileHandle) (void)CloseOsFile(handle_);
  }
  TTextExporter(const TTextExporter&) = delete;
  TTextExporter& operator=(const TTextExporter&) = delete;

  // Returns the number of records written. The job's fields and delimiter are checked before the
  // file is created, so a bad job doesn't touch the file.
  std::int32_t Run() {
    if (job_.Fields.empty()) Raise("No fields specified for export data");
    if (!IsUsableDelimiter(job_.Delimiter)) {
      Raise("Invalid delimiter " + PrintableChar(job_.Delimiter) + " for export data");
    }
    ResolveFields();
    handle_ = CreateOsFile(job_.FileName, false, false);
    if (handle_ == kInvalidOsFileHandle) RaiseOs();
    out_.reserve(kExportFlushLimit + 2);
    // The export moves the caller's own cursor and doesn't put it back afterwards.
    cursor_.SetToBegin();
    if (job_.WithFieldNames) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) Put(std::string(1, job_.Delimiter));
        Put(cursor_.FieldDefByNumber(fields_[i]).Descriptor.Name);
      }
      Put(kLineEnd);
    }
    const std::int32_t total = cursor_.VisibleRecordCount();
    // At least 1, so that a step of 0 doesn't send a report for every record.
    const std::int32_t step = std::max<std::int32_t>(1, cursor_.GetProgressStep());
    std::int32_t lastPercent = 0;
    std::vector<std::uint8_t> record(cursor_.RecordSize(), 0);
    std::string text;
    std::string piece;
    while (cursor_.GetNextRecord(record.data()) == KORVEL_NONE) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        bool quoted = false;
        if (!FieldValueToText(cursor_, fields_[i], record.data(), job_, text, quoted)) {
          RaiseValue(fields_[i]);
        }
        piece.clear();
        if (quoted) {
          AppendQuotedText(piece, text);
        } else {
          piece = text;
        }
        // Delimiters stand between the values and the line end follows the last one, so the final
        // record ends its line too.
        if (i + 1 < fields_.size()) {
          piece.push_back(job_.Delimiter);
        } else {
          piece += kLineEnd;
        }
        Put(piece);
      }
      ++count_;
      // An empty count skips the division; the caller then gets just the closing report of 100.
      if (total > 0) {
        // The product is taken in 64 bits, as 30 million records times 100 no longer fits in 32.
        // It is capped at 100 in case more records turn up than were counted.
        const auto percent = static_cast<std::int32_t>(
            std::min<std::int64_t>(100, static_cast<std::int64_t>(count_) * 100 / total));
        // With 200 records and a step of 10, the first report comes at record 20.
        if (percent - lastPercent >= step) {
          lastPercent = percent;
          cursor_.ReportProgress(percent);
        }
      }
    }
    if (lastPercent != 100) cursor_.ReportProgress(100);
    Flush();
    // The member is cleared before the close, so the destructor won't close the handle a second
    // time if RaiseOs throws.
    const OsFileHandle handle = handle_;
    handle_ = kInvalidOsFileHandle;
    if (!CloseOsFile(handle)) RaiseOs();
    return count_;
  }

 private:
  void ResolveFields() {
    for (const FieldDescriptor& wanted : job_.Fields) {
      const std::int32_t field = ResolveJobField(cursor_, wanted);
      // A result of 0 means the field wasn't found. The error names it, or gives its number if the
      // job had no name.
      if (field == 0) {
        TErrorContext context = Context();
        context.FieldName = wanted.Name.empty() ? std::to_string(wanted.Number) : wanted.Name;
        cursor_.Engine().RaiseDataEngineError(KORVEL_OUTOFRANGE, context);
      }
      fields_.push_back(field);
    }
  }

  // The piece goes after the buffer, which is written out first when the
  // piece would take it past the limit.
  void Put(std::string_view piece) {
    // A piece longer than the limit still goes in whole, and the next non-empty piece flushes it.
    if (out_.size() + piece.size() > kExportFlushLimit) Flush();
    out_.append(piece);
  }

  // A write may take only part of the data, so the loop goes on from where it stopped. Chunks of
  // at most 2^30 bytes fit the signed 32-bit length, and a result of 0 counts as an error, since
  // it would otherwise loop forever.
  void Flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
      const auto chunk = static_cast<std::int32_t>(std::min<std::size_t>(out_.size() - done, 1u << 30));
      const std::int32_t n = WriteOsFile(handle_, out_.data() + done, chunk);
      if (n <= 0) RaiseOs();
      done += static_cast<std::size_t>(n);
    }
    out_.clear();
  }

  TErrorContext Context() const {
    TErrorContext context;
    context.DatabaseName = cursor_.GetDatabaseName();
    context.TableName = cursor_.GetDisplayName();
    return context;
  }

  [[noreturn]] void Raise(const std::string& text) const {
    TErrorContext context = Context();
    context.DetailText = text;
    cursor_.Engine().RaiseDataEngineError(KORVEL_EXPORTERROR, context);
  }

  [[noreturn]] void RaiseValue(std::int32_t field) const {
    TErrorContext context = Context();
    context.DetailText = "Error exporting data value";
    context.FieldName = cursor_.FieldDefByNumber(field).Descriptor.Name;
    cursor_.Engine().RaiseDataEngineError(KORVEL_EXPORTERROR, context);
  }

  [[noreturn]] void RaiseOs() const {
    // Fetched first, before the calls that build the context can change the last OS error.
    const ErrorCode code = OsErrorToEngineError();
    TErrorContext context = Context();
    context.DetailText = job_.FileName;
    cursor_.Engine().RaiseDataEngineError(code, context);
  }

  TDataCursor& cursor_;
  const TTextTransferJob& job_;
  std::vector<std::int32_t> fields_;
  OsFileHandle handle_ = kInvalidOsFileHandle;
  std::string out_;
  std::int32_t count_ = 0;
};

}  // namespace

std::int32_t ExportTextFile(TDataCursor& cursor, const TTextTransferJob& job) {
  TTextExporter exporter(cursor, job);
  return exporter.Run();
}

}  // namespace korvel
