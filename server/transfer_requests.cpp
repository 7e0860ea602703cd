// Text import and export and binary record streams through a data
// connection. The text file of an import or export is a plain name inside
// the database's own directory (no separator, drive colon or ".."): a client
// reaches no other file of the server. A stream's length must be the length
// of the block that carries it, and a saved stream must fit in one reply.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/tables/table_names.h"
#include "cursor/textfiles/text_job.h"
#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/session_rights.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "storage/format/table_format.h"
#include "storage/session/data_directory.h"
#include "wire/frame.h"

namespace korvel {

namespace {

[[noreturn]] void RaiseInvalid() { throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{}); }

// Clients from this version on send the stream mode and the record-error
// byte.
constexpr std::int64_t kStreamModeClientVersion = 41700;
// Room a reply keeps for the state besides a saved stream.
constexpr std::size_t kReplyReserve = 64 * 1024;

void ProgressRoutine(void* thread, std::int32_t percent) {
  static_cast<TServerThread*>(thread)->ProgressCallback(percent);
}

void ApplyErrorRoutine(void* thread, std::int32_t recordNumber, std::int32_t recordSize,
                       std::uint8_t& answer, std::uint8_t alreadyRead, std::uint8_t kind,
                       const EKORVELEngineError& error, std::uint8_t* record,
                       const std::uint8_t* currentRecord) {
  // The callback carries no code: the error's own message goes as its
  // detail text when it has none, so the client learns the cause.
  TErrorContext context = error.Context();
  if (context.DetailText.empty()) context.DetailText = error.what();
  answer = static_cast<TServerThread*>(thread)->ApplyErrorCallback(
      recordNumber, recordSize, alreadyRead, kind,
      std::make_exception_ptr(EKORVELEngineError(error.ErrorCode(), context)), record,
      currentRecord);
}

}  // namespace

void TServerThread::HandleTextTransfer(bool import) {
  TDataCursor& cursor = ReadPosition();
  TTextTransferJob job;
  const std::string name = ReadText();
  // The file lies in the database's own directory.
  if (name.empty() || !IsPlainTableName(name)) {
    TErrorContext context;
    context.DatabaseName = cursor.Directory().Name();
    context.DetailText = name;
    cursor.Engine().RaiseDataEngineError(KORVEL_OSEACCES, context);
  }
  job.FileName = cursor.Directory().DirectoryPath() + "/" + name;
  job.Delimiter = static_cast<char>(ReadByte());
  const std::int16_t count = ReadInt16();
  if (count < 0 || static_cast<std::uint32_t>(count) > kMaxFieldCount ||
      static_cast<std::size_t>(count) * kFieldDescriptorSize > RequestPayload().size()) {
    RaiseInvalid();
  }
  std::vector<std::uint8_t> image(kFieldDescriptorSize);
  for (std::int16_t i = 0; i < count; ++i) {
    if (ReadRequestBlock(image.data(), image.size()) != image.size()) RaiseInvalid();
    FieldDescriptor field;
    if (field.Decode(image.data()) != KORVEL_NONE) RaiseInvalid();
    job.Fields.push_back(std::move(field));
  }
  job.DateFormat = ReadText();
  job.TimeFormat = ReadText();
  job.DecimalSeparator = static_cast<char>(ReadByte());
  job.WithFieldNames = ReadByte() != 0;
  job.Progress = ReadByte() != 0;
  cursor.SetProgressCallback(static_cast<void*>(this), job.Progress ? &ProgressRoutine : nullptr);
  if (import) {
    (void)cursor.ImportTable(job);
  } else {
    (void)cursor.ExportTable(job);
  }
  BeginOk();
  WriteState(cursor);
  PackReply();
}

void TServerThread::HandleLoadFromStream() {
  TDataCursor& cursor = ReadPosition();
  const std::vector<std::uint8_t> stream = ReadCountedBlock();
  const bool newer = ClientVersion() >= kStreamModeClientVersion;
  const std::uint8_t mode = newer ? ReadByte() : 0;
  const bool progress = ReadByte() != 0;
  const bool recordErrors = newer && ReadByte() != 0;
  cursor.SetProgressCallback(static_cast<void*>(this), progress ? &ProgressRoutine : nullptr);
  cursor.SetApplyErrorCallback(static_cast<void*>(this),
                               mode == 2 && recordErrors ? &ApplyErrorRoutine : nullptr);
  cursor.LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), mode);
  BeginOk();
  WriteState(cursor);
  PackReply();
}

void TServerThread::HandleSaveToStream() {
  TDataCursor& cursor = ReadPosition();
  const std::uint8_t mode = ClientVersion() >= kStreamModeClientVersion ? ReadByte() : 0;
  const bool progress = ReadByte() != 0;
  cursor.SetProgressCallback(static_cast<void*>(this), progress ? &ProgressRoutine : nullptr);
  const std::vector<std::uint8_t> stream = cursor.SaveToStream(mode);
  if (stream.size() > wire::kMaxPayload - kReplyReserve) RaiseInvalid();
  const auto length = static_cast<std::int32_t>(stream.size());
  BeginOk();
  WriteReplyBlock(&length, sizeof length);
  WriteReplyBlock(stream.data(), stream.size());
  WriteState(cursor);
  PackReply();
}

std::uint8_t TServerThread::ApplyErrorCallback(std::int32_t recordNumber, std::int32_t recordSize,
                                               std::uint8_t alreadyRead, std::uint8_t kind,
                                               const std::exception_ptr& error,
                                               const std::uint8_t* record,
                                               const std::uint8_t* currentRecord) {
  std::uint8_t action = 0;
  const auto size = static_cast<std::size_t>(std::max(recordSize, 0));
  const bool answered = RunCallback(
      wire::kCallbackRecordError,
      [&] {
        WriteReplyBlock(record, record != nullptr ? size : 0);
        WriteReplyBlock(currentRecord, currentRecord != nullptr ? size : 0);
        WriteReplyBlock(&recordNumber, sizeof recordNumber);
        WriteReplyBlock(&alreadyRead, 1);
        if (ClientVersion() >= wire::kVersionApplyErrorByte) WriteReplyBlock(&kind, 1);
        WriteExceptionReply(error);
      },
      [&] {
        if (ReadRequestBlock(&action, 1) != 1) RaiseInvalid();
      },
      true);
  // No answer: the load stops with the error.
  return answered ? action : 0;
}

}  // namespace korvel
