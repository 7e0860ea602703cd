// A statement run on a remote session: each operation is one request to
// the server (docs/formats/protocol.md, "Table, index, BLOB, filter and
// statement requests"), the server's callbacks of the request answered by
// the statement's own routines, and the result cursor of a SELECT taken
// over from the execution's reply. Everything the server sends is read
// with bounds (a value that overruns or contradicts itself raises 15002).

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/remote/adopted_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "foundation/error_codes.h"
#include "foundation/locale_collation.h"
#include "sql/query_statement.h"
#include "sql/statement_runner.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/format/little_endian.h"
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

std::int32_t ReplyInt32(const TRemoteReply& reply, std::size_t index) {
  if (index >= reply.Params.size() || reply.Params[index].size() != 4) return 0;
  return le::LoadI32(reply.Params[index].data());
}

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

class TRemoteStatementRunner final : public IStatementRunner {
 public:
  // Request 790; raises when the server gives no handle.
  explicit TRemoteStatementRunner(TQueryStatement& statement)
      : statement_(statement), directory_(statement.Directory()) {
    TRemoteRequest request;
    request.Code = REQUEST_CREATESTMT;
    request.AddInt32(directory_.RemoteHandle());
    handle_ = ReplyInt32(Send(request), 0);
    if (handle_ == 0) statement_.RaiseExecError("The server gave no statement handle");
  }

  // The result cursor first, then request 820; each step on its own, so a
  // failure of one never keeps the next, nor the statement, from going.
  ~TRemoteStatementRunner() override {
    CloseResult();
    try {
      TRemoteRequest request;
      request.Code = REQUEST_FREESTMT;
      request.AddInt32(handle_);
      (void)Send(request);
    } catch (...) {
      // The server frees the statement with its session.
    }
  }

  bool Remote() const override { return true; }
  void Clear() override { CloseResult(); }
  TPreparedFacts Prepare(std::string_view text, std::int32_t startLine,
                         std::int32_t startColumn) override;
  TExecutedFacts Execute(std::span<const TStatementParam> params, bool generatePlan) override;
  void SaveResult(const std::string& databaseName, const std::string& tableName,
                  bool wantTableProgress) override;
  TDataCursor* ResultCursor() const override { return resultCursor_.get(); }
  // The server keeps its own copy from the preparation.
  void MaxRowCountChanged(std::int32_t) override {}

  TDataQuery* Query() const override { return nullptr; }
  TExpressionParser* Parser() const override { return nullptr; }
  TExpressionVerifier* Verifier() const override { return nullptr; }
  std::int32_t RemoteHandle() const override { return handle_; }
  const std::string& RemoteDatabaseName() const override { return databaseName_; }

  void CheckInvariants() const override {
    if (resultCursor_ &&
        (statement_.Kind() != SqlStatementKind::kSelect || resultDirectory_ == nullptr)) {
      throw std::logic_error("statement invariant 5 broken: remote result cursor");
    }
  }

 private:
  // The request through the directory's session, with the server's
  // callbacks of the request served by the statement.
  TRemoteReply Send(const TRemoteRequest& request) {
    TStatementCallbackSink sink(statement_);
    TRemoteCallbackScope scope(directory_.Session(), sink);
    return directory_.SendRemoteRequest(request);
  }
  // The result cursor of an executed SELECT, from the reply; with
  // firstBlock, the reply ends with the first block of the result, at most
  // that many records.
  void OpenResult(wire::TParamReader& reader, std::int32_t firstBlock);
  // Frees the result cursor and lets go of its database; never raises.
  // When the server let go of the cursor already (an execution takes it
  // away), nothing goes to the server for it.
  void CloseResult(bool serverLetGo = false) noexcept;

  TQueryStatement& statement_;
  TDataDirectory& directory_;
  std::int32_t handle_ = 0;
  // The database of the result cursor ("" before a SELECT ran;
  // "Remote_Query", a directory of the client alone, for a canned result).
  std::string databaseName_;
  // The directory of the result cursor; owned (closed again) when the
  // statement opened it for the result.
  TDataDirectory* resultDirectory_ = nullptr;
  bool resultDirectoryOwned_ = false;
  std::unique_ptr<TDataCursor> resultCursor_;
  // The definitions of the last result and their stamp, which the next
  // execution names so the server need not send the same again.
  std::shared_ptr<const TRemoteTableDefinitions> definitions_;
  std::uint64_t definitionsStamp_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Prepare

TPreparedFacts TRemoteStatementRunner::Prepare(std::string_view text, std::int32_t startLine,
                                               std::int32_t startColumn) {
  const std::int64_t version = directory_.GetRemoteEngineVersion();
  TRemoteRequest request;
  request.Code = REQUEST_PREPARESTMT;
  request.AddInt32(handle_);
  request.AddInt32(static_cast<std::int32_t>(text.size()));
  request.AddText(text);
  request.AddByte(statement_.RequestLive() ? 1 : 0);
  request.AddInt32(statement_.MaxRowCount());
  if (version >= kStartPositionVersion) {
    request.AddInt32(startLine);
    request.AddInt32(startColumn);
  }
  // Another statement's result, other definitions.
  definitions_.reset();
  definitionsStamp_ = 0;
  const TRemoteReply reply = Send(request);
  TPreparedFacts facts;
  std::uint8_t kind = 0;
  ReadReplyValues(reply, statement_, [&](wire::TParamReader& reader) {
    kind = reader.ReadByte();
    facts.ResultIsLive = reader.ReadBool();
    facts.ResultIsSourceCursor = reader.ReadBool();
    facts.SelectsAllColumns = reader.ReadBool();
    if (version > kParamCountAfterVersion) {
      const std::int32_t count = reader.ReadInt32();
      // A statement's parameters fit in its text.
      if (count < 0 || static_cast<std::size_t>(count) > text.size()) {
        wire::ThrowOverrun("parameter count out of range");
      }
      facts.ParamCount = count;
    }
    if (kind == 0 || kind > kLastStatementKind) wire::ThrowOverrun("unknown statement kind");
    if (kind != static_cast<std::uint8_t>(SqlStatementKind::kSelect) &&
        version >= kTableNameVersion && !reader.AtEnd()) {
      facts.TableName = reader.ReadText();
    }
  });
  facts.Kind = static_cast<SqlStatementKind>(kind);
  return facts;
}

// ---------------------------------------------------------------------------
// Execute

TExecutedFacts TRemoteStatementRunner::Execute(std::span<const TStatementParam> params,
                                               bool generatePlan) {
  const std::int64_t version = directory_.GetRemoteEngineVersion();
  const SqlStatementKind kind = statement_.Kind();
  // The server takes the last result away with this request: its cursor
  // goes here without a close or free of its own.
  CloseResult(true);
  TRemoteRequest request;
  request.Code = REQUEST_EXECUTESTMT;
  request.AddInt32(handle_);
  // The values travel as the fields of one record: past a record's fields
  // they would be dropped, and the statement run without them.
  if (params.size() > static_cast<std::size_t>(kMaxParamRecordFields)) {
    statement_.RaiseExecError("A statement the server runs takes at most " +
                              std::to_string(kMaxParamRecordFields) + " parameter values, not " +
                              std::to_string(params.size()));
  }
  const std::size_t count = params.size();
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
  if (IsQueryKind(kind)) progress = statement_.QueryProgressCallback().Installed();
  if (IsTableProgressKind(kind)) progress = statement_.TableProgressCallback().Installed();
  if (IsMaintenanceKind(kind)) progress = statement_.MaintenanceProgressCallback().Installed();
  request.AddByte(progress ? 1 : 0);
  request.AddByte(statement_.DataLostCallback().Installed() ? 1 : 0);
  request.AddByte(statement_.LogCallback().Installed() ? 1 : 0);
  // A SELECT's reply brings the first block of its result, and leaves out
  // the definitions of the last run when they are the same.
  const bool select = kind == SqlStatementKind::kSelect;
  if (select) {
    wire::TResultWish wish;
    wish.Rows = kMaxResultFetchRows;
    wish.Bytes = static_cast<std::int32_t>(kResultFetchBytes);
    wish.DefinitionsStamp = definitions_ != nullptr ? definitionsStamp_ : 0;
    request.AddBytes(wish.Encode());
  }
  request.PackedReply = true;

  const TRemoteReply reply = Send(request);
  TExecutedFacts facts;
  std::vector<std::string> transactionTables;
  ReadReplyValues(reply, statement_, [&](wire::TParamReader& reader) {
    facts.ExecutionTime = ReadDouble(reader);
    facts.RowsAffected = reader.ReadInt32();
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
      facts.PlanEntry = std::move(all);
    }
    if (select) {
      OpenResult(reader, kMaxResultFetchRows);
    } else if (kind == SqlStatementKind::kStartTransaction && version >= kTransactionListVersion) {
      transactionTables = reader.ReadTextList();
    }
  });
  // The client's directory keeps the server's transaction in step without
  // a request of its own, on the tables the server named (all without).
  switch (kind) {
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
  return facts;
}

void TRemoteStatementRunner::OpenResult(wire::TParamReader& reader, std::int32_t firstBlock) {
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
  resultDirectory_ = directory;
  resultDirectoryOwned_ = other || !live;
  databaseName_ = database;
  const THeldDefinitions held{definitions_, definitionsStamp_};
  TAdoptedCursor adopted = ReadAdoptedCursor(*directory, reader, &held);
  definitions_ = adopted.Definitions;
  definitionsStamp_ = adopted.DefinitionsStamp;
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
  if (live && !statement_.SelectsAllColumns()) ApplyResultFields(*cursor, reader);
  // Whoever walks the result reads it ahead in blocks rather than a
  // request a record; a caller may still set a block size of its own.
  const std::size_t recordSize = std::max<std::size_t>(cursor->RecordSize(), 1);
  cursor->SetReadBlockSize(static_cast<std::int32_t>(
      std::clamp<std::size_t>(kResultFetchBytes / recordSize, 1, kMaxResultFetchRows)));
  const std::span<const std::uint8_t> block = reader.TakeRest();
  if (firstBlock > 0 && !block.empty() && cursor->RemoteClient() != nullptr) {
    cursor->RemoteClient()->TakeFirstBlock(block, firstBlock);
  }
  resultCursor_ = std::move(cursor);
}

void TRemoteStatementRunner::CloseResult(bool serverLetGo) noexcept {
  // The cursor's close and free go to the server while its handle is still
  // lent; their failures are the cursor's own to swallow.
  if (serverLetGo && resultCursor_ != nullptr && resultCursor_->RemoteClient() != nullptr) {
    resultCursor_->RemoteClient()->LetGo();
  }
  resultCursor_.reset();
  if (resultDirectoryOwned_ && resultDirectory_ != nullptr) {
    const bool clientOnly = CompareNames(resultDirectory_->Name(), kCannedResultDatabase) == 0;
    directory_.Session().CloseDirectory(resultDirectory_, clientOnly);
  }
  resultDirectory_ = nullptr;
  resultDirectoryOwned_ = false;
  databaseName_.clear();
}

// ---------------------------------------------------------------------------
// Save result

void TRemoteStatementRunner::SaveResult(const std::string& databaseName,
                                        const std::string& tableName, bool wantTableProgress) {
  TRemoteRequest request;
  request.Code = REQUEST_SAVERESULT;
  request.AddInt32(handle_);
  request.AddText(databaseName);
  request.AddText(tableName);
  request.AddByte(wantTableProgress && statement_.TableProgressCallback().Installed() ? 1 : 0);
  (void)Send(request);
}

std::unique_ptr<IStatementRunner> MakeRemoteStatementRunner(TQueryStatement& statement) {
  return std::make_unique<TRemoteStatementRunner>(statement);
}

}  // namespace korvel
