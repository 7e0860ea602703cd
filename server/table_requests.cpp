// The table and index requests of a data connection: the data header and
// size, create, empty, delete, rename, optimize and copy, and index
// definitions added and deleted. Every name a client gives becomes a file
// name inside the database directory, so it is checked before the cursor
// sees it; every count is checked against the limits of a table and
// against what the frame carries before anything is allocated.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/alter/alter_table.h"
#include "cursor/core/data_cursor.h"
#include "cursor/tables/table_names.h"
#include "cursor/tables/table_operations.h"
#include "foundation/error_codes.h"
#include "foundation/locale_collation.h"
#include "foundation/text.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "server/session_rights.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "storage/format/table_format.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "wire/frame.h"

namespace korvel {

namespace {

[[noreturn]] void RaiseInvalid() { throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{}); }

// Clients from this version on send the data-lost byte of 600/610.
constexpr std::int64_t kIndexDataLostClientVersion = 42500;

void ProgressRoutine(void* thread, std::int32_t percent) {
  static_cast<TServerThread*>(thread)->ProgressCallback(percent);
}

void DataLossRoutine(void* thread, std::int32_t cause, const std::string& context,
                     bool& continueOn, bool& stopAsking) {
  static_cast<TServerThread*>(thread)->DataLossCallback(cause, context, continueOn, stopAsking);
}

// A maintenance log line goes as kind 4 (text and a value), a status line
// as kind 5.
void LogRoutine(void* thread, const std::string& text, std::int32_t value) {
  static_cast<TServerThread*>(thread)->BackupProgressCallback(
      text, static_cast<std::uint16_t>(std::clamp(value, 0, 0xFFFF)));
}

void StatusRoutine(void* thread, const std::string& text) {
  static_cast<TServerThread*>(thread)->BackupLogCallback(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

std::string TServerThread::ReadTableName(TDataCursor& cursor) {
  std::string name = ReadText();
  CheckTableName(cursor.Engine(), name, cursor.Directory().Name());
  return name;
}

void TServerThread::ReadAndSetTableName(TDataCursor& cursor) {
  const std::string name = ReadTableName(cursor);
  if (!cursor.IsOpen()) cursor.SetTableName(name);
}

std::vector<std::uint8_t> TServerThread::ReadWholeBlock() {
  std::size_t size = 0;
  // The header says how long the block is; it must lie inside the request
  // (ReadRequestBlock checks that) before the buffer is sized to it.
  if (!PeekRequestBlockSize(size) || size > RequestPayload().size()) RaiseInvalid();
  std::vector<std::uint8_t> block(size);
  if (ReadRequestBlock(block.data(), block.size()) != size) RaiseInvalid();
  return block;
}

std::vector<std::uint8_t> TServerThread::ReadCountedBlock() {
  const std::int32_t length = ReadInt32();
  std::size_t next = 0;
  if (length < 0 || !PeekRequestBlockSize(next) || next != static_cast<std::size_t>(length)) {
    RaiseInvalid();
  }
  return ReadWholeBlock();
}

// ---------------------------------------------------------------------------
// Header and size

void TServerThread::HandleGetDataHeader() {
  TDataCursor& cursor = ReadCursor();
  ReadAndSetTableName(cursor);
  TableFileHeader header;
  const std::string password = cursor.ReadTableHeader(header);
  (void)password;  // never sent
  std::uint8_t image[kTableFileHeaderSize] = {};
  header.Encode(image);
  BeginOk();
  WriteReplyBlock(image, sizeof image);
  WriteText(header.Description);
  PackReply();
}

void TServerThread::HandleTableSize() {
  TDataCursor& cursor = ReadCursor();
  const std::int64_t size = cursor.TableSize();
  BeginOk();
  WriteReplyBlock(&size, sizeof size);
  PackReply();
}

// ---------------------------------------------------------------------------
// Create

TServerThread::TTableValues TServerThread::ReadTableValues(TDataCursor& cursor, bool alter) {
  TTableValues values;
  values.Name = ReadTableName(cursor);
  if (!alter) (void)ReadByte();  // the client's create flag: the server cursor always creates
  TCreateTableInput& input = values.Input;
  input.LocaleId = static_cast<std::uint32_t>(ReadInt32());
  input.UserMajorVersion = static_cast<std::uint16_t>(ReadInt16());
  input.UserMinorVersion = static_cast<std::uint16_t>(ReadInt16());
  input.Encrypted = ReadByte() != 0;
  input.Password = ReadText();
  input.Description = ReadText();
  input.IndexPageSize = ReadInt32();
  input.BlobBlockSize = ReadInt32();
  input.LastAutoInc = ReadInt32();
  const std::int32_t wordCount = ReadInt32();
  // -1 keeps the engine's list; any other count must fit in the frame
  // (each word takes at least its 4-byte header).
  if (wordCount < -1 || (wordCount > 0 && static_cast<std::size_t>(wordCount) >
                                              RequestPayload().size() / 4)) {
    RaiseInvalid();
  }
  values.StopWordsGiven = wordCount >= 0;
  for (std::int32_t i = 0; i < wordCount; ++i) values.StopWords.push_back(ReadText());
  values.SpaceChars = TextToCharSet(ReadText());
  values.IncludeChars = TextToCharSet(ReadText());
  values.Flag = ReadByte() != 0;
  if (alter) {
    values.Progress = ReadByte() != 0;
    values.DataLost = ReadByte() != 0;
  }

  const std::int16_t fieldCount = ReadInt16();
  if (fieldCount < 1 || static_cast<std::uint32_t>(fieldCount) > kMaxFieldCount ||
      static_cast<std::size_t>(fieldCount) * kFieldDescriptorSize > RequestPayload().size()) {
    RaiseInvalid();
  }
  std::vector<std::uint8_t> image(kFieldDescriptorSize);
  for (std::int16_t i = 0; i < fieldCount; ++i) {
    if (ReadRequestBlock(image.data(), image.size()) != image.size()) RaiseInvalid();
    FieldDescriptor field;
    if (field.Decode(image.data()) != KORVEL_NONE) RaiseInvalid();
    input.Fields.push_back(std::move(field));
  }
  // Slots 0..m and 31: m is at most the last secondary slot.
  const std::uint8_t secondary = ReadByte();
  if (secondary > kMaxSecondaryIndexes) RaiseInvalid();
  for (std::uint32_t slot = 0; slot <= secondary + 1u; ++slot) {
    if (ReadRequestBlock(image.data(), image.size()) != image.size()) RaiseInvalid();
    IndexDescriptor& index = input.Indexes[slot <= secondary ? slot : kFullTextSlot];
    if (index.Decode(image.data()) != KORVEL_NONE) RaiseInvalid();
  }
  input.SecondaryCount = secondary;
  return values;
}

void TServerThread::HandleCreateTable() {
  TDataCursor& cursor = ReadCursor();
  if (cursor.IsOpen()) RaiseInvalid();
  TTableValues values = ReadTableValues(cursor, false);
  cursor.SetTableName(values.Name);
  const bool failIfExists = values.Flag;
  // Replacing a table drops the old one: that takes the drop right too.
  if (!failIfExists && cursor.Directory().TableExists(values.Name, false, false)) {
    CheckCursorRight(cursor, rkDrop);
  }
  cursor.SetExclusive(true);
  cursor.SetReadOnly(false);
  TLocaleStringList words;
  for (const std::string& word : values.StopWords) words.Add(word);
  cursor.CreateTable(values.Input, !failIfExists, values.StopWordsGiven ? &words : nullptr,
                     values.SpaceChars, values.IncludeChars);
  BeginOk();
  PackReply();
}

void TServerThread::HandleAlterTable() {
  TDataCursor& cursor = ReadCursor();
  if (cursor.IsOpen()) RaiseInvalid();
  TTableValues values = ReadTableValues(cursor, true);
  cursor.SetTableName(values.Name);
  cursor.SetExclusive(true);
  cursor.SetReadOnly(false);
  cursor.SetProgressCallback(static_cast<void*>(this), values.Progress ? &ProgressRoutine : nullptr);
  cursor.SetDataLossCallback(static_cast<void*>(this), values.DataLost ? &DataLossRoutine : nullptr);
  TAlterTableInput input;
  input.Table = std::move(values.Input);
  input.StopWordsGiven = values.StopWordsGiven;
  input.StopWords = std::move(values.StopWords);
  input.SpaceChars = values.SpaceChars;
  input.IncludeChars = values.IncludeChars;
  input.NoBackup = values.Flag;
  cursor.AlterTable(input);
  BeginOk();
  PackReply();
}

void TServerThread::HandleRepairOrUpgrade(std::uint16_t code) {
  TDataCursor& cursor = ReadCursor();
  if (cursor.IsOpen()) RaiseInvalid();
  cursor.SetTableName(ReadTableName(cursor));
  cursor.SetExclusive(true);
  cursor.SetReadOnly(false);
  std::uint8_t verifyOnly = 0;
  std::uint8_t lenient = 0;
  if (code == REQUEST_REPAIRTABLE) {
    verifyOnly = ReadByte();
    lenient = ReadByte();
  }
  const bool log = ReadByte() != 0;
  const bool status = ReadByte() != 0;
  const bool rebuild = code == REQUEST_REPAIRTABLE && ReadByte() != 0;
  cursor.SetLogMessageCallback(static_cast<void*>(this), log ? &LogRoutine : nullptr);
  cursor.SetStatusMessageCallback(static_cast<void*>(this), status ? &StatusRoutine : nullptr);
  if (code == REQUEST_REPAIRTABLE) {
    // Undelete is not part of the request.
    const bool sound = cursor.VerifyRepairTable(verifyOnly != 0, lenient != 0, false, rebuild);
    BeginOk();
    const std::uint8_t result = sound ? 1 : 0;
    WriteReplyBlock(&result, 1);
  } else {
    cursor.UpgradeTable();
    BeginOk();
  }
  PackReply();
}

// ---------------------------------------------------------------------------
// Empty, delete, rename, optimize, copy

void TServerThread::HandleEmptyTable() {
  TDataCursor& cursor = ReadCursor();
  cursor.EmptyTable();
  BeginOk();
  WriteState(cursor);
  PackReply();
}

void TServerThread::HandleTableMaintenance(std::uint16_t code) {
  TDataCursor& cursor = ReadCursor();
  if (cursor.IsOpen()) RaiseInvalid();
  cursor.SetTableName(ReadTableName(cursor));
  cursor.SetExclusive(true);
  cursor.SetReadOnly(false);
  if (code == REQUEST_DELETETABLE) {
    cursor.DeleteTable();
  } else if (code == REQUEST_RENAMETABLE) {
    cursor.RenameTable(ReadTableName(cursor));
  } else {
    const std::string index = ReadText();
    const std::uint8_t option = ReadByte();
    const bool progress = ReadByte() != 0;
    cursor.SetProgressCallback(static_cast<void*>(this), progress ? &ProgressRoutine : nullptr);
    // The option byte is the keep-no-backup flag of the local call.
    (void)cursor.OptimizeTable(index, option != 0, option);
  }
  BeginOk();
  PackReply();
}

void TServerThread::HandleCopyTable() {
  TDataCursor& cursor = ReadCursor();
  const std::string database = ReadText();
  const std::string table = ReadTableName(cursor);
  const std::uint8_t option = ReadByte();
  const bool progress = ReadByte() != 0;
  // The destination is a database name the session's resolver places (a
  // configured database the user may create in, never a path the client
  // names), or this one.
  cursor.SetProgressCallback(static_cast<void*>(this), progress ? &ProgressRoutine : nullptr);
  cursor.CopyTable(database, table, option != 0, option);
  BeginOk();
  WriteState(cursor);
  PackReply();
}

// ---------------------------------------------------------------------------
// Index definitions

void TServerThread::HandleAddIndex(bool primary) {
  TDataCursor& cursor = ReadPosition();
  std::uint8_t image[kIndexDescriptorSize] = {};
  if (ReadRequestBlock(image, sizeof image) != sizeof image) RaiseInvalid();
  IndexDescriptor index;
  if (index.Decode(image) != KORVEL_NONE) RaiseInvalid();
  const bool progress = ReadByte() != 0;
  const bool dataLost = ClientVersion() >= kIndexDataLostClientVersion && ReadByte() != 0;
  cursor.SetProgressCallback(static_cast<void*>(this), progress ? &ProgressRoutine : nullptr);
  cursor.SetDataLossCallback(static_cast<void*>(this), dataLost ? &DataLossRoutine : nullptr);
  // Each duplicate of a new unique key is put to the client's data-loss
  // routine when it asked to hear of them (it may keep going, stop asking
  // or stop the add); without that question the duplicates go, as a local
  // add without a routine removes them.
  if (primary) {
    cursor.AddPrimaryIndex(index, false);
  } else {
    cursor.AddSecondaryIndex(index, false);
  }
  BeginOk();
  WriteState(cursor);
  PackReply();
}

void TServerThread::HandleDeleteIndex(std::uint16_t code) {
  TDataCursor& cursor = ReadPosition();
  if (code == REQUEST_DELETEINDEX) {
    cursor.DeleteIndex(ReadText());
  } else {
    cursor.DeleteAllIndexes();
  }
  BeginOk();
  WriteState(cursor);
  PackReply();
}

// ---------------------------------------------------------------------------
// Callbacks

void TServerThread::ProgressCallback(std::int32_t percent) {
  const auto value = static_cast<std::int16_t>(std::clamp(percent, 0, 100));
  (void)RunCallback(
      wire::kCallbackProgress, [&] { WriteReplyBlock(&value, sizeof value); }, nullptr, false);
}

void TServerThread::DataLossCallback(std::int32_t cause, const std::string& context,
                                     bool& continueOn, bool& stopAsking) {
  const auto causeByte = static_cast<std::uint8_t>(cause);
  const std::uint8_t continueByte = continueOn ? 1 : 0;
  const std::uint8_t stopByte = stopAsking ? 1 : 0;
  std::uint8_t answerContinue = continueByte;
  std::uint8_t answerStop = stopByte;
  const bool answered = RunCallback(
      wire::kCallbackDataLoss,
      [&] {
        WriteReplyBlock(&causeByte, 1);
        WriteText(context);
        WriteReplyBlock(&continueByte, 1);
        WriteReplyBlock(&stopByte, 1);
      },
      [&] {
        if (ReadRequestBlock(&answerContinue, 1) != 1) RaiseInvalid();
        if (ReadRequestBlock(&answerStop, 1) != 1) RaiseInvalid();
      },
      true);
  // No answer: the operation stops and nothing more is lost.
  continueOn = answered && answerContinue != 0;
  stopAsking = answered ? answerStop != 0 : stopAsking;
}

}  // namespace korvel
