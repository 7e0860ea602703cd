// The import of delimited text as appended records (text_transfer.h).
//
// The file is read in chunks of kTextChunkSize bytes into a window that
// always holds the current line up to its LF (or the end of the file), so
// the tokenizer never sees a line cut in two: after each line end the text
// not yet used moves to the front and the next chunk follows it. A line
// longer than a chunk makes the window grow, up to kMaxImportLineLength.

#include <algorithm>
#include <cstring>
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

// The file opened for reading, closed on every path.
class TImportFile {
 public:
  TImportFile(const TDataCursor& cursor, const std::string& name) : cursor_(cursor), name_(name) {
    handle_ = OpenOsFile(name, true, false, false, false);
    if (handle_ == kInvalidOsFileHandle) RaiseOs();
    const std::int64_t size = SeekOsFile(handle_, kSeekFromEnd, 0);
    if (size < 0 || SeekOsFile(handle_, kSeekFromBeginning, 0) != 0) RaiseOs();
    size_ = size;
  }
  ~TImportFile() { (void)CloseOsFile(handle_); }
  TImportFile(const TImportFile&) = delete;
  TImportFile& operator=(const TImportFile&) = delete;

  std::int64_t Size() const { return size_; }

  // Up to `count` bytes; 0 at the end.
  std::size_t Read(char* out, std::size_t count) {
    const std::int32_t n = ReadOsFile(handle_, out, static_cast<std::int32_t>(count));
    if (n < 0) RaiseOs();
    return static_cast<std::size_t>(n);
  }

 private:
  [[noreturn]] void RaiseOs() const {
    const ErrorCode code = OsErrorToEngineError();
    TErrorContext context;
    context.DatabaseName = cursor_.GetDatabaseName();
    context.TableName = cursor_.GetDisplayName();
    context.DetailText = name_;
    cursor_.Engine().RaiseDataEngineError(code, context);
  }

  const TDataCursor& cursor_;
  std::string name_;
  OsFileHandle handle_ = kInvalidOsFileHandle;
  std::int64_t size_ = 0;
};

class TTextImporter {
 public:
  TTextImporter(TDataCursor& cursor, const TTextTransferJob& job)
      : cursor_(cursor),
        job_(job),
        parser_(cursor.GetDisplayName(), job.Delimiter,
                [&cursor](ErrorCode code, const TErrorContext& context) {
                  TErrorContext filled = context;
                  filled.DatabaseName = cursor.GetDatabaseName();
                  cursor.Engine().RaiseDataEngineError(code, filled);
                }) {}

  std::int32_t Run() {
    if (!IsUsableDelimiter(job_.Delimiter)) {
      parser_.RaiseError("Invalid delimiter " + PrintableChar(job_.Delimiter));
    }
    TImportFile file(cursor_, job_.FileName);
    file_ = &file;
    step_ = std::max<std::int32_t>(1, cursor_.GetProgressStep());
    record_.assign(cursor_.RecordSize(), 0);
    cursor_.InitRecordBuffer(record_.data());
    if (job_.Fields.empty() && !job_.WithFieldNames) parser_.RaiseError("No fields specified");
    if (!job_.WithFieldNames) ResolveCallerFields();
    nameLine_ = job_.WithFieldNames;
    buffer_.resize(kTextChunkSize + 1);
    parser_.SetText(buffer_.data(), 0);
    EnsureWholeLine();
    while (!Step()) {
    }
    if (lastPercent_ != 100) cursor_.ReportProgress(100);
    return count_;
  }

 private:
  // One token; true when the text is finished.
  bool Step() {
    const std::uint8_t kind = parser_.NextImportValue();
    if (parser_.IsValueToken()) {
      TakeValue();
      return false;
    }
    switch (kind) {
      case kImportTokenReturn:
        // CR LF and a CR at the very end of the text end a line; a CR
        // before anything else is malformed.
        if (parser_.PeekChar() == '\n') {
          CloseLine();
          (void)parser_.NextImportValue();
        } else if (parser_.AtEnd()) {
          CloseLine();
        } else {
          (void)parser_.NextImportValue();
          parser_.RaiseExpected(PrintableChar('\n'));
        }
        StartLine();
        return false;
      case kImportTokenLineFeed:
        CloseLine();
        StartLine();
        return false;
      case kImportTokenEnd:
        if (!parser_.AtEnd()) parser_.RaiseInvalid();  // a NUL byte inside the text
        CloseLine();
        return true;
      default:  // the delimiter
        ++column_;
        lineHasContent_ = true;
        columnHasValue_ = false;
        return false;
    }
  }

  void TakeValue() {
    if (columnHasValue_) parser_.RaiseExpected(PrintableChar(job_.Delimiter));
    columnHasValue_ = true;
    lineHasContent_ = true;
    const std::string text = parser_.ValueText();
    if (nameLine_) {
      NameColumn(text);
      return;
    }
    if (column_ >= columnCount_) parser_.RaiseError("Invalid number of fields");
    const std::int32_t field = column_ < fields_.size() ? fields_[column_] : 0;
    if (field == 0) return;  // a column without a field
    if (!TextToFieldValue(cursor_, field, record_.data(), text, job_)) parser_.RaiseInvalid();
  }

  // The name line decides which field each column feeds; an empty name
  // leaves its column without one. The list is as long as the line.
  void NameColumn(const std::string& name) {
    if (name.empty()) return;
    const std::int32_t field = CursorFieldByName(cursor_, name);
    if (field == 0) {
      TErrorContext context;
      context.DatabaseName = cursor_.GetDatabaseName();
      context.TableName = cursor_.GetDisplayName();
      context.FieldName = name;
      context.ErrorLine = parser_.Line();
      context.ErrorColumn = parser_.Column();
      cursor_.Engine().RaiseDataEngineError(KORVEL_OUTOFRANGE, context);
    }
    if (fields_.size() <= column_) fields_.resize(column_ + 1, 0);
    fields_[column_] = field;
    namedAny_ = true;
  }

  void ResolveCallerFields() {
    for (const FieldDescriptor& wanted : job_.Fields) {
      const std::int32_t field = ResolveJobField(cursor_, wanted);
      if (field == 0) {
        TErrorContext context;
        context.DatabaseName = cursor_.GetDatabaseName();
        context.TableName = cursor_.GetDisplayName();
        context.FieldName = wanted.Name.empty() ? std::to_string(wanted.Number) : wanted.Name;
        cursor_.Engine().RaiseDataEngineError(KORVEL_OUTOFRANGE, context);
      }
      fields_.push_back(field);
    }
    columnCount_ = fields_.size();
  }

  // The line's end, at its CR (or LF): the name line's check, or the
  // record appended.
  void CloseLine() {
    if (nameLine_) {
      if (!namedAny_) parser_.RaiseError("No fields specified");
      columnCount_ = column_ + 1;
      nameLine_ = false;
    } else if (lineHasContent_) {
      cursor_.AppendRecord(record_.data(), false, false, false, false, true);
      ++count_;
      cursor_.InitRecordBuffer(record_.data());
    }
    column_ = 0;
    lineHasContent_ = false;
    columnHasValue_ = false;
  }

  void StartLine() { EnsureWholeLine(); }

  // Makes the window hold the next line up to its LF, or the rest of the
  // file.
  void EnsureWholeLine() {
    // Bytes already searched are not searched again: a long line costs its
    // length, not its length times its chunks.
    std::size_t scanFrom = parser_.Position();
    while (true) {
      const std::size_t at = parser_.Position();
      const auto* lineFeed = static_cast<const char*>(
          std::memchr(buffer_.data() + scanFrom, '\n', length_ - scanFrom));
      const std::size_t end =
          lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - buffer_.data()) : length_;
      if (end - at > kMaxImportLineLength) {
        parser_.MarkPosition();
        parser_.RaiseError("Line longer than " + std::to_string(kMaxImportLineLength) +
                           " bytes");
      }
      if (lineFeed != nullptr || eof_) return;
      scanFrom = length_;
      if (at > 0) {
        std::memmove(buffer_.data(), buffer_.data() + at, length_ - at);
        length_ -= at;
        scanFrom -= at;
        parser_.ShiftText(buffer_.data(), length_, at);
      }
      if (buffer_.size() < length_ + kTextChunkSize + 1) {
        buffer_.resize(length_ + kTextChunkSize + 1);
      }
      const std::size_t n = file_->Read(buffer_.data() + length_, kTextChunkSize);
      length_ += n;
      bytesRead_ += static_cast<std::int64_t>(n);
      if (n == 0) eof_ = true;
      buffer_[length_] = '\0';
      parser_.SetText(buffer_.data(), length_);
      ReportChunkProgress();
    }
  }

  void ReportChunkProgress() {
    const std::int64_t size = file_->Size();
    const std::int32_t percent =
        size <= 0 ? 100
                  : static_cast<std::int32_t>(std::min<std::int64_t>(100, bytesRead_ * 100 / size));
    if (percent - lastPercent_ >= step_) {
      lastPercent_ = percent;
      cursor_.ReportProgress(percent);
    }
  }

  TDataCursor& cursor_;
  const TTextTransferJob& job_;
  TImportParser parser_;
  TImportFile* file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t length_ = 0;
  bool eof_ = false;
  std::int64_t bytesRead_ = 0;
  std::int32_t step_ = 1;
  std::int32_t lastPercent_ = 0;
  std::vector<std::uint8_t> record_;
  // Per column, the cursor field it feeds (0: none); columnCount_ columns.
  std::vector<std::int32_t> fields_;
  std::size_t columnCount_ = 0;
  std::size_t column_ = 0;
  bool nameLine_ = false;
  bool namedAny_ = false;
  bool lineHasContent_ = false;
  bool columnHasValue_ = false;
  std::int32_t count_ = 0;
};

}  // namespace

std::int32_t ImportTextFile(TDataCursor& cursor, const TTextTransferJob& job) {
  TTextImporter importer(cursor, job);
  return importer.Run();
}

}  // namespace korvel
