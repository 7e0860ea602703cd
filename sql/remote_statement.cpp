// TQueryStatement on a remote session: each operation is one request to the
// server (docs/formats/protocol.md, "Table, index, BLOB, filter and
// statement requests"), the server's callbacks of the request answered by
// the statement's own routines, and the result cursor of a SELECT taken
// over from the execution's reply. Everything the server sends is read
// with bounds (a value that overruns or contradicts itself raises 15002).

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/remote/adopted_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "foundation/error_codes.h"
#include "foundation/locale_collation.h"
#include "sql/query_statement.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/format/table_format.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"
#include "storage/session/remote_session.h"
#include "wire/cursor_blocks.h"
#include "wire/messages.h"
#include "wire/param_reader.h"
#include "wire/wire_error.h"

namespace korvel {

namespace {

// Server versions (x 10,000) from which a request or reply carries a value.
constexpr std::int64_t kStartPositionVersion = 40900;
constexpr std::int64_t kParamCountAfterVersion = 40300;
constexpr std::int64_t kTableNameVersion = 40100;
constexpr std::int64_t kPlanVersion = 41100;
constexpr std::int64_t kTransactionListVersion = 40600;
constexpr std::int64_t kResultDirectoryVersion = 42400;

// The client's directory of canned results (the server refuses it as the
// name of a database).
constexpr const char* kCannedResultDatabase = "Remote_Query";

// A result is fetched in blocks of about this many bytes of records, and
// at most this many records a block.
constexpr std::size_t kResultFetchBytes = std::size_t{256} << 10;
constexpr std::int32_t kMaxResultFetchRows = 1000;

// A parameter record carries at most this many fields (a table's limit).
constexpr std::int16_t kMaxParamRecordFields = 1024;
// A BLOB parameter's stored bytes: its int32 length and room for the
// pointer a record keeps there.
constexpr std::uint16_t kBlobStoredSize = 8;

bool IsQueryKind(SqlStatementKind kind) {
  return kind == SqlStatementKind::kSelect || kind == SqlStatementKind::kInsert ||
         kind == SqlStatementKind::kUpdate || kind == SqlStatementKind::kDelete;
}

bool IsTableProgressKind(SqlStatementKind kind) {
  switch (kind) {
    case SqlStatementKind::kAlterTable:
    case SqlStatementKind::kCreateIndex:
    case SqlStatementKind::kOptimizeTable:
    case SqlStatementKind::kExportTable:
    case SqlStatementKind::kImportTable: return true;
    default: return false;
  }
}

bool IsMaintenanceKind(SqlStatementKind kind) {
  return kind == SqlStatementKind::kVerifyTable || kind == SqlStatementKind::kRepairTable ||
         kind == SqlStatementKind::kUpgradeTable;
}

// The server's callbacks of one statement request, answered by the
// statement's routines (an unset routine leaves the server's value).
class TStatementCallbackSink final : public IRemoteCallbackSink {
 public:
  explicit TStatementCallbackSink(const TQueryStatement& statement) : statement_(statement) {}

  bool ServeRemoteCallback(TRemoteCallback& callback) override {
    switch (callback.Kind) {
      case wire::kCallbackProgress:
        statement_.DoTableProgress(callback.Percent);
        return true;
      case wire::kCallbackQueryProgress: {
        bool abort = callback.Abort;
        statement_.DoQueryProgress(callback.Percent, abort);
        callback.Abort = abort;
        return true;
      }
      case wire::kCallbackProgressMessage:
        statement_.DoMaintenanceProgress(callback.Text, callback.Percent);
        return true;
      case wire::kCallbackMessage:
        statement_.DoLogMessage(callback.Text);
        return true;
      case wire::kCallbackDataLoss: {
        bool continueWork = callback.Continue;
        bool stopAsking = callback.StopAsking;
        statement_.DoDataLost(callback.Cause, callback.Text, continueWork, stopAsking);
        callback.Continue = continueWork;
        callback.StopAsking = stopAsking;
        return true;
      }
      default:
        return false;
    }
  }

 private:
  const TQueryStatement& statement_;
};

// The reply's values as one payload for the bounded reader.
template <class Fn>
void ReadReplyValues(const TRemoteReply& reply, const TQueryStatement& statement, Fn&& fn) {
  std::vector<std::uint8_t> scratch;
  wire::TParamReader reader(reply.Values(scratch));
  try {
    fn(reader);
  } catch (const wire::EWireError& error) {
    TErrorContext context;
    context.DatabaseName = statement.Location();
    context.DetailText = error.what();
    statement.Directory().Engine().RaiseDataEngineError(KORVEL_UNCOMPRESS, context);
  }
}

double ReadDouble(wire::TParamReader& reader) {
  const std::int64_t bits = reader.ReadInt64();
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The fields of a live result that shows a list of its table's fields:
// int16 count, then each field's descriptor (its offset names the table's
// field it shows) and, for a computed field, an int32 length and its tree.
// A list that is the table's own leaves the cursor as it is; another
// becomes the cursor's user field list.
void ApplyResultFields(TDataCursor& cursor, wire::TParamReader& reader) {
  const std::int16_t count = reader.ReadInt16();
  if (count < 1 || static_cast<std::uint32_t>(count) > kMaxCursorFields) {
    wire::ThrowOverrun("result field count");
  }
  const std::vector<TCursorFieldDef>& own = cursor.OwnFieldDefs();
  std::vector<TUserField> fields;
  bool same = static_cast<std::size_t>(count) == own.size();
  bool computed = false;
  for (std::int16_t i = 0; i < count; ++i) {
    const std::span<const std::uint8_t> image = reader.Next(kFieldDescriptorSize);
    if (image.size() != kFieldDescriptorSize) wire::ThrowOverrun("result field descriptor");
    FieldDescriptor field;
    if (field.Decode(image.data()) != KORVEL_NONE) wire::ThrowOverrun("result field descriptor");
    if (field.Computed) {
      computed = true;
      const std::int32_t length = reader.ReadInt32();
      const std::span<const std::uint8_t> tree = reader.Next();
      if (length < 0 || static_cast<std::size_t>(length) != tree.size()) {
        wire::ThrowOverrun("result field tree length");
      }
    }
    std::size_t match = own.size();
    for (std::size_t j = 0; j < own.size(); ++j) {
      if (own[j].Descriptor.Offset == field.Offset && own[j].Descriptor.DataType == field.DataType) {
        match = j;
        break;
      }
    }
    if (match == own.size()) wire::ThrowOverrun("a result field its table does not have");
    same = same && match == static_cast<std::size_t>(i) && field.Name == own[match].Descriptor.Name;
    fields.push_back({static_cast<std::int16_t>(match + 1), field.Name});
  }
  if (same) return;
  // Only the table's own list may hold computed fields.
  if (computed) wire::ThrowOverrun("a computed field in a list over the table's");
  cursor.SetUserFieldList(fields);
}

// One parameter of the record block: its descriptor, its value block
// (null flag and bytes) and, for a BLOB, the block of its data.
void AddRecordParam(TRemoteRequest& request, std::vector<std::vector<std::uint8_t>>& values,
              const TStatementParam& param, std::int16_t number) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = "Param" + std::to_string(number);
  field.DataType = param.DataType;
  field.SubType = param.SubType;
  field.StoredDecimals = param.Scale;
  std::vector<std::uint8_t> value{static_cast<std::uint8_t>(param.IsNull ? 0 : 1)};
  if (param.DataType == field_type::kBlob) {
    field.StoredSize = kBlobStoredSize;
    const auto length = static_cast<std::int32_t>(param.IsNull ? 0 : param.Value.size());
    value.resize(1 + kBlobStoredSize, 0);
    std::memcpy(value.data() + 1, &length, sizeof length);
  } else {
    const std::span<const std::uint8_t> bytes =
        param.IsNull ? std::span<const std::uint8_t>() : param.Value;
    const std::size_t length = std::min<std::size_t>(bytes.size(), kMaxParamValueSize);
    // A string travels with its terminator: after its bytes, or in place of
    // the last one when it fills the largest value.
    const bool terminate =
        param.DataType == field_type::kString && (length == 0 || bytes[length - 1] != 0);
    const bool appendTerminator = terminate && length < kMaxParamValueSize;
    value.resize(1 + length + (appendTerminator ? 1 : 0), 0);
    if (length != 0) std::memcpy(value.data() + 1, bytes.data(), length);
    if (terminate) value.back() = 0;
    field.StoredSize = static_cast<std::uint16_t>(value.size() - 1);
  }
  std::vector<std::uint8_t> image(kFieldDescriptorSize, 0);
  field.Encode(image.data());
  request.AddBytes(image);
  values.push_back(std::move(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// The exchange

TRemoteReply TQueryStatement::SendRemoteRequest(const TRemoteRequest& request) {
  TStatementCallbackSink sink(*this);
  TRemoteCallbackScope scope(directory_.Session(), sink);
  return directory_.SendRemoteRequest(request);
}

// ---------------------------------------------------------------------------
// Prepare

void TQueryStatement::PrepareRemote(std::string_view text, std::int32_t startLine,
                                    std::int32_t startColumn) {
  const std::int64_t version = directory_.GetRemoteEngineVersion();
  TRemoteRequest request;
  request.Code = REQUEST_PREPARESTMT;
  request.AddInt32(remoteHandle_);
  request.AddInt32(static_cast<std::int32_t>(text.size()));
  request.AddText(text);
  request.AddByte(requestLive_ ? 1 : 0);
  request.AddInt32(maxRowCount_);
  if (version >= kStartPositionVersion) {
    request.AddInt32(startLine);
    request.AddInt32(startColumn);
  }
  // Another statement's result, other definitions.
  remoteDefinitions_.reset();
  remoteDefinitionsStamp_ = 0;
  const TRemoteReply reply = SendRemoteRequest(request);
  std::uint8_t kind = 0;
  ReadReplyValues(reply, *this, [&](wire::TParamReader& reader) {
    kind = reader.ReadByte();
    resultIsLive_ = reader.ReadBool();
    resultIsSourceCursor_ = reader.ReadBool();
    selectsAllColumns_ = reader.ReadBool();
    if (version > kParamCountAfterVersion) {
      const std::int32_t count = reader.ReadInt32();
      // A statement's parameters fit in its text.
      if (count < 0 || static_cast<std::size_t>(count) > text.size()) {
        wire::ThrowOverrun("parameter count out of range");
      }
      paramCount_ = count;
    }
    if (kind == 0 || kind > kLastStatementKind) wire::ThrowOverrun("unknown statement kind");
    if (kind != static_cast<std::uint8_t>(SqlStatementKind::kSelect) &&
        version >= kTableNameVersion && !reader.AtEnd()) {
      tableName_ = reader.ReadText();
    }
  });
  kind_ = static_cast<SqlStatementKind>(kind);
}

// ---------------------------------------------------------------------------
// Execute

void TQueryStatement::ExecuteRemote(std::span<const TStatementParam> params, bool generatePlan) {
  const std::int64_t version = directory_.GetRemoteEngineVersion();
  // The server takes the last result away with this request: its cursor
  // goes here without a close or free of its own.
  CloseRemoteResult(true);
  TRemoteRequest request;
  request.Code = REQUEST_EXECUTESTMT;
  request.AddInt32(remoteHandle_);
  const std::size_t count = std::min(params.size(), static_cast<std::size_t>(kMaxParamRecordFields));
  request.AddInt16(static_cast<std::uint16_t>(count));
  std::vector<std::vector<std::uint8_t>> values;
  for (std::size_t i = 0; i < count; ++i) {
    AddRecordParam(request, values, params[i], static_cast<std::int16_t>(i + 1));
  }
  for (std::size_t i = 0; i < count; ++i) {
    request.AddBytes(values[i]);
    if (params[i].DataType == field_type::kBlob) {
      request.AddBytes(params[i].IsNull ? std::span<const std::uint8_t>() : params[i].Value);
    }
  }
  const bool plan = generatePlan && version >= kPlanVersion;
  if (version >= kPlanVersion) request.AddByte(plan ? 1 : 0);
  // Which of this kind's callbacks the client answers.
  bool progress = false;
  if (IsQueryKind(kind_)) progress = queryProgress_.Installed();
  if (IsTableProgressKind(kind_)) progress = tableProgress_.Installed();
  if (IsMaintenanceKind(kind_)) progress = maintenanceProgress_.Installed();
  request.AddByte(progress ? 1 : 0);
  request.AddByte(dataLost_.Installed() ? 1 : 0);
  request.AddByte(log_.Installed() ? 1 : 0);
  // A SELECT's reply brings the first block of its result, and leaves out
  // the definitions of the last run when they are the same.
  const bool select = kind_ == SqlStatementKind::kSelect;
  if (select) {
    wire::TResultWish wish;
    wish.Rows = kMaxResultFetchRows;
    wish.Bytes = static_cast<std::int32_t>(kResultFetchBytes);
    wish.DefinitionsStamp = remoteDefinitions_ != nullptr ? remoteDefinitionsStamp_ : 0;
    request.AddBytes(wish.Encode());
  }
  generatePlan_ = generatePlan;
  plan_.clear();
  request.PackedReply = true;

  const TRemoteReply reply = SendRemoteRequest(request);
  std::vector<std::string> transactionTables;
  ReadReplyValues(reply, *this, [&](wire::TParamReader& reader) {
    executionTime_ = ReadDouble(reader);
    rowsAffected_ = reader.ReadInt32();
    if (plan) {
      const std::int32_t length = reader.ReadInt32();
      const std::span<const std::uint8_t> text = reader.Next();
      if (length < 0 || static_cast<std::size_t>(length) != text.size()) {
        wire::ThrowOverrun("plan length");
      }
      // The server's plan is its entries joined by CR LF (an entry holds
      // CR LF where it wrapped, so they cannot be told apart again): kept
      // as one entry, so PlanText gives the server's text.
      std::string all(text.begin(), text.end());
      if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\n") == 0) all.resize(all.size() - 2);
      if (!all.empty()) plan_.push_back(std::move(all));
    }
    if (select) {
      OpenRemoteResult(reader, kMaxResultFetchRows);
    } else if (kind_ == SqlStatementKind::kStartTransaction && version >= kTransactionListVersion) {
      transactionTables = reader.ReadTextList();
    }
  });
  // The client's directory keeps the server's transaction in step without
  // a request of its own, on the tables the server named (all without).
  switch (kind_) {
    case SqlStatementKind::kStartTransaction:
      if (!directory_.InTransaction()) directory_.StartTransaction(true, transactionTables);
      break;
    case SqlStatementKind::kRollback:
      if (directory_.InTransaction()) directory_.RollbackTransaction(true);
      break;
    case SqlStatementKind::kCommit:
      if (directory_.InTransaction()) directory_.CommitTransaction(true, true, true);
      break;
    default:
      break;
  }
}

void TQueryStatement::OpenRemoteResult(wire::TParamReader& reader, std::int32_t firstBlock) {
  const bool live = reader.ReadBool();
  (void)reader.ReadInt32();  // the rights of the result's database
  TDataDirectory* directory = &directory_;
  std::string database;
  if (live) {
    database = reader.ReadText();
    if (directory_.GetRemoteEngineVersion() >= kResultDirectoryVersion) (void)reader.ReadInt32();
  }
  TDataSession& session = directory_.Session();
  const bool other = live && CompareNames(database, directory_.Name()) != 0;
  // The server names the result's database; the session's resolver opens
  // it (the server checks the right).
  if (other) directory = &OpenDatabase(session, database, rkRead, 0);
  // A canned result belongs to no database of the server: its cursor lives
  // on a directory of the client alone, under a name no server database
  // may take (opened and closed without a request).
  if (!live) {
    directory = &session.OpenDirectory(kCannedResultDatabase, "", true, true, 0);
    database = kCannedResultDatabase;
  }
  remoteResultDirectory_ = directory;
  remoteResultDirectoryOwned_ = other || !live;
  remoteDatabaseName_ = database;
  const THeldDefinitions held{remoteDefinitions_, remoteDefinitionsStamp_};
  TAdoptedCursor adopted = ReadAdoptedCursor(*directory, reader, &held);
  remoteDefinitions_ = adopted.Definitions;
  remoteDefinitionsStamp_ = adopted.DefinitionsStamp;
  const std::string table = adopted.Table;
  std::unique_ptr<TDataCursor> cursor;
  {
    TCursorAdoption adoption(*directory, std::move(adopted));
    cursor = std::make_unique<TDataCursor>(*directory);
    if (!adoption.Taken()) wire::ThrowOverrun("the result cursor was not taken over");
  }
  cursor->SetTableName(table);
  if (!live) cursor->SetResultCursor(true);
  cursor->OpenCursor();
  if (live && !selectsAllColumns_) ApplyResultFields(*cursor, reader);
  // Whoever walks the result reads it ahead in blocks rather than a
  // request a record; a caller may still set a block size of its own.
  const std::size_t recordSize = std::max<std::size_t>(cursor->RecordSize(), 1);
  cursor->SetReadBlockSize(static_cast<std::int32_t>(
      std::clamp<std::size_t>(kResultFetchBytes / recordSize, 1, kMaxResultFetchRows)));
  const std::span<const std::uint8_t> block = reader.TakeRest();
  if (firstBlock > 0 && !block.empty() && cursor->RemoteClient() != nullptr) {
    cursor->RemoteClient()->TakeFirstBlock(block, firstBlock);
  }
  remoteResultCursor_ = std::move(cursor);
}

void TQueryStatement::CloseRemoteResult(bool serverLetGo) noexcept {
  // The cursor's close and free go to the server while its handle is still
  // lent; their failures are the cursor's own to swallow.
  if (serverLetGo && remoteResultCursor_ != nullptr && remoteResultCursor_->RemoteClient() != nullptr) {
    remoteResultCursor_->RemoteClient()->LetGo();
  }
  remoteResultCursor_.reset();
  if (remoteResultDirectoryOwned_ && remoteResultDirectory_ != nullptr) {
    const bool clientOnly = CompareNames(remoteResultDirectory_->Name(), kCannedResultDatabase) == 0;
    directory_.Session().CloseDirectory(remoteResultDirectory_, clientOnly);
  }
  remoteResultDirectory_ = nullptr;
  remoteResultDirectoryOwned_ = false;
  remoteDatabaseName_.clear();
}

// ---------------------------------------------------------------------------
// Save result, free

void TQueryStatement::SaveResultRemote(const std::string& databaseName,
                                       const std::string& tableName, bool wantTableProgress) {
  TRemoteRequest request;
  request.Code = REQUEST_SAVERESULT;
  request.AddInt32(remoteHandle_);
  request.AddText(databaseName);
  request.AddText(tableName);
  request.AddByte(wantTableProgress && tableProgress_.Installed() ? 1 : 0);
  (void)SendRemoteRequest(request);
}

void TQueryStatement::FreeRemote() noexcept {
  // Each step on its own: a failure of one never keeps the next, nor the
  // local objects, from going.
  CloseRemoteResult();
  try {
    TRemoteRequest request;
    request.Code = REQUEST_FREESTMT;
    request.AddInt32(remoteHandle_);
    (void)SendRemoteRequest(request);
  } catch (...) {
    // The server frees the statement with its session.
  }
}

}  // namespace korvel
