// The table operations of a cursor of a remote directory: each is one
// request to the server, whose cursor runs the local branch. While a
// request runs, the server's callbacks (progress, maintenance messages,
// data lost, a stream record's error) reach this cursor's own callbacks,
// so a caller sees what a local operation would have reported.
#include <cstring>

#include "cursor/alter/alter_table.h"
#include "cursor/core/data_cursor.h"
#include "cursor/remote/cursor_callback_sink.h"
#include "cursor/remote/remote_cursor.h"
#include "cursor/tables/table_operations.h"
#include "cursor/textfiles/text_job.h"
#include "foundation/text.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_directory.h"
#include "storage/session/remote_session.h"

namespace korvel {

namespace {

std::vector<std::uint8_t> Encoded(const FieldDescriptor& field) {
  std::vector<std::uint8_t> image(kFieldDescriptorSize, 0);
  field.Encode(image.data());
  return image;
}

std::vector<std::uint8_t> Encoded(const IndexDescriptor& index) {
  std::vector<std::uint8_t> image(kIndexDescriptorSize, 0);
  index.Encode(image.data());
  return image;
}

TRemoteCreateTable TableValues(std::string_view name, const TCreateTableInput& input) {
  TRemoteCreateTable values;
  values.Table = std::string(name);
  values.LocaleId = static_cast<std::int32_t>(input.LocaleId);
  values.UserMajorVersion = static_cast<std::int16_t>(input.UserMajorVersion);
  values.UserMinorVersion = static_cast<std::int16_t>(input.UserMinorVersion);
  values.Encrypted = input.Encrypted;
  values.Password = input.Password;
  values.Description = input.Description;
  values.IndexPageSize = input.IndexPageSize;
  values.BlobBlockSize = input.BlobBlockSize;
  values.CreationValue = input.LastAutoInc;
  for (const FieldDescriptor& field : input.Fields) values.Fields.push_back(Encoded(field));
  const std::uint32_t last = std::min<std::uint32_t>(input.SecondaryCount, kMaxSecondaryIndexes);
  for (std::uint32_t slot = 0; slot <= last; ++slot) {
    values.Indexes.push_back(Encoded(input.Indexes[slot]));
  }
  values.FullTextIndex = Encoded(input.Indexes[kFullTextSlot]);
  return values;
}

}  // namespace

void TDataCursor::RemoteCreateTable(const TCreateTableInput& input, bool overwrite,
                                    const TLocaleStringList* stopWords,
                                    const TTextCharSet& spaceChars,
                                    const TTextCharSet& includeChars) {
  TRemoteCursor& remote = Remote(REQUEST_CREATETABLE);
  TRemoteCreateTable values = TableValues(tableName_, input);
  values.FailIfExists = !overwrite;
  if (stopWords != nullptr) {
    values.StopWords.emplace();
    for (int i = 0; i < stopWords->Count(); ++i) values.StopWords->push_back((*stopWords)[i]);
  }
  values.SpaceChars = CharSetToText(spaceChars);
  values.IncludeChars = CharSetToText(includeChars);
  TCursorCallbackSink sink(*this);
  TRemoteCallbackScope scope(GetSession(), sink);
  remote.CreateTable(values);
}

void TDataCursor::RemoteAlterTable(const TAlterTableInput& input) {
  TRemoteCursor& remote = Remote(REQUEST_ALTERTABLE);
  TRemoteCreateTable values = TableValues(tableName_, input.Table);
  if (input.StopWordsGiven) values.StopWords = input.StopWords;
  values.SpaceChars = CharSetToText(input.SpaceChars);
  values.IncludeChars = CharSetToText(input.IncludeChars);
  values.FailIfExists = input.NoBackup;
  TCursorCallbackSink sink(*this);
  TRemoteCallbackScope scope(GetSession(), sink);
  // Data lost is always asked: without a routine the answer is "go on", as
  // a local alter without one goes on.
  remote.AlterTable(values, callbacks_.Progress().Installed(), true);
}

bool TDataCursor::RemoteRepairTable(bool verifyOnly, bool lenient, bool rebuild,
                                    std::uint8_t option1, std::uint8_t option2) {
  TRemoteCursor& remote = Remote(REQUEST_REPAIRTABLE);
  TCursorCallbackSink sink(*this);
  TRemoteCallbackScope scope(GetSession(), sink);
  // The option bytes stand where the server reads its message flags; the
  // messages are asked for whenever this cursor reports them.
  const std::uint8_t messages = callbacks_.AnyReport() ? 1 : 0;
  return remote.RepairTable(tableName_, verifyOnly ? 1 : 0, lenient ? 1 : 0,
                            static_cast<std::uint8_t>(option2 | messages),
                            static_cast<std::uint8_t>(option1 | messages), rebuild ? 1 : 0);
}

void TDataCursor::RemoteTableOperation(std::uint16_t code, std::string_view text,
                                       std::string_view other, std::uint8_t option) {
  TRemoteCursor& remote = Remote(code);
  TCursorCallbackSink sink(*this);
  TRemoteCallbackScope scope(GetSession(), sink);
  const bool progress = callbacks_.Progress().Installed();
  switch (code) {
    case REQUEST_EMPTYTABLE:
      remote.EmptyTable();
      ApplyRemoteState();
      break;
    case REQUEST_DELETETABLE:
      remote.DeleteTable(tableName_);
      break;
    case REQUEST_RENAMETABLE:
      remote.RenameTable(tableName_, text);
      break;
    case REQUEST_OPTIMIZETABLE:
      remote.OptimizeTable(tableName_, text, option, progress);
      break;
    case REQUEST_COPYTABLE:
      remote.CopyTable(text, other, option, progress);
      if (isOpen_) ApplyRemoteState();
      break;
    case REQUEST_UPGRADETABLE: {
      const std::uint8_t messages = callbacks_.AnyReport() ? 1 : 0;
      remote.UpgradeTable(tableName_, messages, messages);
      break;
    }
    default:
      RemoteRequest(code);
  }
}

std::string TDataCursor::RemoteReadTableHeader(TableFileHeader& header) {
  TRemoteCursor& remote = Remote(REQUEST_GETDATAHEADER);
  std::vector<std::uint8_t> image;
  std::string description;
  remote.ReadDataHeader(tableName_, image, description);
  if (header.Decode(image.data()) != KORVEL_NONE) {
    RaiseTableError(KORVEL_UNCOMPRESS, "malformed data header");
  }
  header.Description = description;
  // The server never sends a table's password.
  return {};
}

void TDataCursor::RemoteIndexChange(std::uint16_t code, const IndexDescriptor* index,
                                    std::string_view name, bool purgeDuplicates,
                                    std::uint8_t option1, std::uint8_t option2) {
  TRemoteCursor& remote = Remote(code);
  {
    TCursorCallbackSink sink(*this);
    TRemoteCallbackScope scope(GetSession(), sink);
    if (index != nullptr) {
      // The caller's option bytes stand where the server reads its progress
      // and data-lost flags (any byte but 0 asks); the flags this cursor
      // needs are set in them. As a local add: without purging each
      // duplicate of a new unique key is put to this cursor's data-loss
      // routine (through the server's data-lost callback); a purge removes
      // them without asking, whatever the caller's byte.
      const bool progress = callbacks_.Progress().Installed();
      remote.AddIndex(code == REQUEST_ADDPRIMARYINDEX, Encoded(*index),
                      static_cast<std::uint8_t>(option1 | (progress ? 1 : 0)),
                      static_cast<std::uint8_t>(purgeDuplicates ? 0 : (option2 | 1)));
    } else if (code == REQUEST_DELETEINDEX) {
      remote.DeleteIndex(name);
    } else {
      remote.DeleteAllIndexes();
    }
  }
  // The table's indexes changed: its definitions come again with a new
  // open of the (exclusive) cursor.
  ReopenRemoteCursor();
}

void TDataCursor::ReopenRemoteCursor() {
  CloseCursor();
  OpenCursor();
}

std::int32_t TDataCursor::RemoteTextTransfer(bool import, const TTextTransferJob& job) {
  TRemoteCursor& remote = Remote(import ? REQUEST_IMPORTTABLE : REQUEST_EXPORTTABLE);
  std::vector<std::vector<std::uint8_t>> fields;
  for (const FieldDescriptor& field : job.Fields) fields.push_back(Encoded(field));
  const std::int32_t before = remote.State().RecordCount;
  TCursorCallbackSink sink(*this);
  TRemoteCallbackScope scope(GetSession(), sink);
  remote.TransferText(import, job.FileName, job.Delimiter, fields, job.DateFormat, job.TimeFormat,
                      job.DecimalSeparator, job.WithFieldNames,
                      job.Progress || callbacks_.Progress().Installed());
  ApplyRemoteState();
  // What the server's job did: the records it added, or those it wrote.
  return import ? remote.State().RecordCount - before : remote.State().Visible;
}

std::vector<std::uint8_t> TDataCursor::RemoteSaveToStream(std::uint8_t mode) {
  TRemoteCursor& remote = Remote(REQUEST_SAVETOSTREAM);
  TCursorCallbackSink sink(*this);
  TRemoteCallbackScope scope(GetSession(), sink);
  std::vector<std::uint8_t> stream = remote.SaveToStream(mode, callbacks_.Progress().Installed());
  ApplyRemoteState();
  return stream;
}

void TDataCursor::RemoteLoadFromStream(const std::uint8_t* data, std::int32_t length,
                                       std::uint8_t mode) {
  TRemoteCursor& remote = Remote(REQUEST_LOADFROMSTREAM);
  TCursorCallbackSink sink(*this);
  TRemoteCallbackScope scope(GetSession(), sink);
  const std::size_t size = data != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
  remote.LoadFromStream({data, size}, mode, callbacks_.Progress().Installed(), mode == 2);
  ApplyRemoteState();
}

}  // namespace korvel
