// The SQL statement requests of a data connection (create, prepare,
// execute, free, save a result), the server's information requests and
// server procedures. Statements are TQueryStatement objects on a directory
// of the session; the directory owns them and the session's registry hands
// out their ids. The result cursor of an executed SELECT is handed out too,
// as a cursor the client reads with the cursor requests; it stays the
// statement's, so the client may close or free its handle but never the
// cursor itself (THandleRegistry::Borrow).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "expressions/tree_stream.h"
#include "foundation/date_time.h"
#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "server/session_rights.h"
#include "sql/query_statement.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "storage/format/table_format.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "wire/frame.h"
#include "wire/messages.h"

namespace korvel {

namespace {

[[noreturn]] void RaiseInvalid() { throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{}); }

// Clients from these versions on send or get a value.
constexpr std::int64_t kStartPositionClientVersion = 40900;
constexpr std::int64_t kParamCountAfterClientVersion = 40300;
constexpr std::int64_t kTableNameClientVersion = 40100;
constexpr std::int64_t kPlanClientVersion = 41100;
constexpr std::int64_t kTransactionListClientVersion = 40600;
constexpr std::int64_t kResultDirectoryClientVersion = 42400;

// A procedure that does not exist, or not for this user.
constexpr ErrorCode kProcedureMissing = 11300;
// A parameter record holds at most this many fields (a table's limit).
constexpr std::int16_t kMaxRecordParams = 1024;
// The error context of a failed preparation: the SQL text, cut.
constexpr std::size_t kContextTextLength = 255;
// The first block of a result that an execution brings: as a read ahead's
// count, and within about 4 MB of records.
constexpr std::int32_t kMaxFirstBlockRows = 10000;
constexpr std::int32_t kMaxFirstBlockBytes = 4 << 20;

// ---- Statement callbacks: the data is the connection thread of the
// request that installed them (cleared again when it ends).

void QueryProgressRoutine(void* data, int percent, bool& abort) {
  static_cast<TServerThread*>(data)->QueryProgressCallback(percent, abort);
}
void TableProgressRoutine(void* data, int percent) {
  static_cast<TServerThread*>(data)->ProgressCallback(percent);
}
void MaintenanceRoutine(void* data, const std::string& step, int percent) {
  static_cast<TServerThread*>(data)->BackupProgressCallback(
      step, static_cast<std::uint16_t>(std::clamp(percent, 0, 100)));
}
void DataLostRoutine(void* data, std::uint8_t cause, const std::string& context, bool& continueWork,
                     bool& stopAsking) {
  static_cast<TServerThread*>(data)->DataLossCallback(cause, context, continueWork, stopAsking);
}
void LogRoutine(void* data, const std::string& text) {
  static_cast<TServerThread*>(data)->BackupLogCallback(text);
}

// Clears the five callback pairs when a request ends, so no statement keeps
// a thread that may be gone by its next request.
class TCallbackReset {
 public:
  explicit TCallbackReset(TQueryStatement& statement) : statement_(statement) {}
  ~TCallbackReset() {
    statement_.SetQueryProgressCallback(nullptr, nullptr);
    statement_.SetTableProgressCallback(nullptr, nullptr);
    statement_.SetMaintenanceProgressCallback(nullptr, nullptr);
    statement_.SetDataLostCallback(nullptr, nullptr);
    statement_.SetLogCallback(nullptr, nullptr);
  }
  TCallbackReset(const TCallbackReset&) = delete;
  TCallbackReset& operator=(const TCallbackReset&) = delete;

 private:
  TQueryStatement& statement_;
};

bool IsBlobField(const FieldDescriptor& field) { return field.DataType == field_type::kBlob; }

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

TQueryStatement& TServerThread::ReadStatement() {
  TServerSession& session = ServerSession();
  const auto id = static_cast<std::uint32_t>(ReadInt32());
  TQueryStatement& statement = session.Handles().Get<TQueryStatement>(id, THandleKind::kStatement);
  if (&statement.Directory().Session() != &session.EngineSession()) RaiseInvalid();
  return statement;
}

TServerThread::TRecordParams TServerThread::ReadRecordParams() {
  TRecordParams block;
  const std::int16_t count = ReadInt16();
  // Every descriptor is a block of its own: a count the request cannot
  // hold is refused before anything is sized by it.
  if (count < 0 || count > kMaxRecordParams ||
      static_cast<std::size_t>(count) * kFieldDescriptorSize > RequestPayload().size()) {
    RaiseInvalid();
  }
  block.Fields.resize(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> descriptor(kFieldDescriptorSize);
  for (FieldDescriptor& field : block.Fields) {
    if (ReadRequestBlock(descriptor.data(), descriptor.size()) != descriptor.size()) RaiseInvalid();
    if (field.Decode(descriptor.data()) != KORVEL_NONE) RaiseInvalid();
  }
  block.Values.resize(block.Fields.size());
  block.Blobs.resize(block.Fields.size());
  block.Params.resize(block.Fields.size());
  for (std::size_t i = 0; i < block.Fields.size(); ++i) {
    const FieldDescriptor& field = block.Fields[i];
    // The value's size is what the client sent, never what its descriptor
    // claims: a descriptor cannot make the copy run past the value.
    std::vector<std::uint8_t> value = ReadWholeBlock();
    if (value.empty() || value.size() > static_cast<std::size_t>(kMaxParamValueSize) + 1) {
      RaiseInvalid();
    }
    TStatementParam& param = block.Params[i];
    param.DataType = field.DataType;
    param.SubType = field.SubType;
    param.Scale = field.StoredDecimals;
    param.IsNull = value[0] == 0;
    if (IsBlobField(field)) {
      block.Blobs[i] = ReadWholeBlock();
      param.Value = block.Blobs[i];
    } else {
      block.Values[i].assign(value.begin() + 1, value.end());
      param.Value = block.Values[i];
    }
  }
  return block;
}

void TServerThread::InstallStatementCallbacks(TQueryStatement& statement, bool progress,
                                              bool dataLost, bool log) {
  void* self = static_cast<void*>(this);
  switch (statement.Kind()) {
    case SqlStatementKind::kSelect:
    case SqlStatementKind::kInsert:
    case SqlStatementKind::kUpdate:
    case SqlStatementKind::kDelete:
      statement.SetQueryProgressCallback(self, progress ? &QueryProgressRoutine : nullptr);
      break;
    case SqlStatementKind::kAlterTable:
    case SqlStatementKind::kCreateIndex:
      statement.SetTableProgressCallback(self, progress ? &TableProgressRoutine : nullptr);
      statement.SetDataLostCallback(self, dataLost ? &DataLostRoutine : nullptr);
      break;
    case SqlStatementKind::kOptimizeTable:
    case SqlStatementKind::kExportTable:
    case SqlStatementKind::kImportTable:
      statement.SetTableProgressCallback(self, progress ? &TableProgressRoutine : nullptr);
      break;
    case SqlStatementKind::kVerifyTable:
    case SqlStatementKind::kRepairTable:
    case SqlStatementKind::kUpgradeTable:
      statement.SetMaintenanceProgressCallback(self, progress ? &MaintenanceRoutine : nullptr);
      statement.SetLogCallback(self, log ? &LogRoutine : nullptr);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Create, prepare, execute, free, save

void TServerThread::HandleCreateStatement() {
  TServerSession& session = ServerSession();
  TDataDirectory& directory = ReadDirectory();
  // The directory owns the statement (it frees it with itself); the
  // session's registry hands out its id.
  auto* statement = new TQueryStatement(directory);
  try {
    session.Handles().Register(*statement, THandleKind::kStatement);
    BeginOk();
    const auto id = static_cast<std::int32_t>(statement->Id());
    WriteReplyBlock(&id, 4);
    PackReply();
  } catch (...) {
    session.Handles().Unregister(statement->Id());
    delete statement;
    throw;
  }
}

void TServerThread::HandlePrepareStatement() {
  TServerSession& session = ServerSession();
  TQueryStatement& statement = ReadStatement();
  const std::int32_t length = ReadInt32();
  std::size_t next = 0;
  if (length < 0 || !PeekRequestBlockSize(next) || next != static_cast<std::size_t>(length)) {
    RaiseInvalid();
  }
  const std::vector<std::uint8_t> bytes = ReadWholeBlock();
  const std::string text(bytes.begin(), bytes.end());
  const bool live = ReadByte() != 0;
  const std::int32_t maxRows = ReadInt32();
  std::int32_t line = 1;
  std::int32_t column = 1;
  if (ClientVersion() >= kStartPositionClientVersion) {
    line = ReadInt32();
    column = ReadInt32();
  }
  // The previous result goes with the previous statement.
  session.Handles().DropBorrowed(statement.Id());
  try {
    statement.SetRequestLive(live);
    statement.SetMaxRowCount(maxRows);
    statement.PrepareStatement(text, line, column);
  } catch (...) {
    ReplyWithException(std::current_exception(), text.substr(0, kContextTextLength));
    return;
  }
  BeginOk();
  const auto kind = static_cast<std::uint8_t>(statement.Kind());
  const std::uint8_t flags[3] = {static_cast<std::uint8_t>(statement.ResultIsLive() ? 1 : 0),
                                 static_cast<std::uint8_t>(statement.ResultIsSourceCursor() ? 1 : 0),
                                 static_cast<std::uint8_t>(statement.SelectsAllColumns() ? 1 : 0)};
  WriteReplyBlock(&kind, 1);
  for (const std::uint8_t flag : flags) WriteReplyBlock(&flag, 1);
  if (ClientVersion() > kParamCountAfterClientVersion) {
    const std::int32_t count = statement.ParamCount();
    WriteReplyBlock(&count, 4);
  }
  if (statement.Kind() != SqlStatementKind::kSelect &&
      ClientVersion() >= kTableNameClientVersion) {
    WriteText(statement.TableName());
  }
  PackReply();
}

void TServerThread::HandleExecuteStatement() {
  TServerSession& session = ServerSession();
  TQueryStatement& statement = ReadStatement();
  // The last result's handle goes with the request, whatever follows: the
  // client forgets that cursor without a close or free.
  session.Handles().DropBorrowed(statement.Id());
  const TRecordParams params = ReadRecordParams();
  const bool plan = ClientVersion() >= kPlanClientVersion && ReadByte() != 0;
  const bool progress = ReadByte() != 0;
  const bool dataLost = ReadByte() != 0;
  const bool log = ReadByte() != 0;
  const std::optional<wire::TResultWish> wish = ReadResultWish();
  {
    TCallbackReset reset(statement);
    InstallStatementCallbacks(statement, progress, dataLost, log);
    statement.ExecuteStatement(params.Params, plan);
  }
  BeginOk();
  const double time = statement.ExecutionTime();
  const std::int32_t rows = statement.RowsAffected();
  WriteReplyBlock(&time, sizeof time);
  WriteReplyBlock(&rows, sizeof rows);
  if (plan) {
    const std::string planText = statement.PlanText();
    const auto planLength = static_cast<std::int32_t>(planText.size());
    WriteReplyBlock(&planLength, 4);
    WriteReplyBlock(planText.data(), planText.size());
  }
  if (statement.Kind() == SqlStatementKind::kSelect) {
    WriteResultCursor(statement, wish ? wish->DefinitionsStamp : 0);
    // The first block of the result, as a read ahead from its start
    // would bring it, so that a short result needs no request of its own.
    if (wish && wish->Rows > 0) {
      TDataCursor& cursor = *statement.ResultCursor();
      const std::size_t recordSize = std::max<std::size_t>(cursor.RecordSize(), 1);
      const auto byBytes = static_cast<std::int32_t>(
          std::min<std::size_t>(static_cast<std::size_t>(wish->Bytes) / recordSize, kMaxFirstBlockRows));
      WriteReadAheadEntries(cursor, true, std::clamp(byBytes, 1, wish->Rows));
    }
  } else if (statement.Kind() == SqlStatementKind::kStartTransaction &&
             ClientVersion() >= kTransactionListClientVersion) {
    const TDataQuery* query = statement.Query();
    std::vector<std::string> tables;
    if (query != nullptr && query->transactionTables) tables = *query->transactionTables;
    WriteList(tables);
  }
  PackReply();
}

std::optional<wire::TResultWish> TServerThread::ReadResultWish() {
  // Only our client sends it: a parameter of its own size and tag, before
  // the trailer (whose first value is 8 bytes long).
  std::size_t next = 0;
  if (!PeekRequestBlockSize(next) || next != wire::kResultWishSize) return std::nullopt;
  const std::span<const std::uint8_t> payload = RequestPayload();
  const std::size_t at = RequestReadPosition() + 4;
  if (payload.size() - at < next) return std::nullopt;
  std::optional<wire::TResultWish> wish = wire::TResultWish::Decode(payload.subspan(at, next));
  if (!wish) return std::nullopt;
  std::uint8_t skipped[wire::kResultWishSize];
  (void)ReadRequestBlock(skipped, sizeof skipped);
  if (wish->Rows < 0 || wish->Rows > kMaxFirstBlockRows || wish->Bytes < 0 ||
      wish->Bytes > kMaxFirstBlockBytes) {
    RaiseInvalid();
  }
  return wish;
}

void TServerThread::WriteResultCursor(TQueryStatement& statement, std::uint64_t heldDefinitions) {
  TServerSession& session = ServerSession();
  TDataCursor* cursor = statement.ResultCursor();
  if (cursor == nullptr || !cursor->IsOpen()) RaiseInvalid();
  // The client reads the result through its handle; the statement keeps
  // the cursor.
  session.Handles().Borrow(*cursor, statement.Id());
  const bool live = statement.ResultIsLive();
  const std::string database = live ? cursor->Directory().Name() : std::string();
  // A live result's rights are the user's on its database; a canned
  // result, in the session's own directory, may be used in every way.
  const std::uint32_t rights =
      live && !IsMemoryDatabase(database)
          ? DatabaseRightsOf(Server().Configuration(), session.UserName(), database)
          : TConfiguration::GetAllRights();
  const std::uint8_t liveByte = live ? 1 : 0;
  WriteReplyBlock(&liveByte, 1);
  WriteReplyBlock(&rights, sizeof rights);
  if (live) {
    WriteText(database);
    if (ClientVersion() >= kResultDirectoryClientVersion) {
      const auto directory = static_cast<std::int32_t>(cursor->Directory().Id());
      WriteReplyBlock(&directory, 4);
    }
  }
  const auto handle = static_cast<std::int32_t>(cursor->Id());
  WriteReplyBlock(&handle, 4);
  WriteText(cursor->GetTableName());
  const std::uint8_t openFlags[4] = {static_cast<std::uint8_t>(cursor->Exclusive() ? 1 : 0), 0,
                                     static_cast<std::uint8_t>(cursor->ReadOnly() ? 1 : 0), 0};
  for (const std::uint8_t flag : openFlags) WriteReplyBlock(&flag, 1);
  // The definitions go with a result: the server's own cursors on the
  // table (the statement's) are none the client knows of. Only a client
  // that names the stamp of the ones it holds from the statement's last
  // run is spared the same ones again.
  const std::size_t flagAt = ReplyPayload().size();
  const std::uint8_t definitions = 1;
  WriteReplyBlock(&definitions, 1);
  const std::size_t definitionsAt = ReplyPayload().size();
  WriteTableDefinitions(*cursor);
  if (heldDefinitions != 0 && StampOf(ReplyPayload().subspan(definitionsAt)) == heldDefinitions) {
    TruncateReply(flagAt);
    const std::uint8_t none = 0;
    WriteReplyBlock(&none, 1);
  }
  WriteState(*cursor);
  const std::uint8_t slot = cursor->IndexSlot();
  WriteReplyBlock(&slot, 1);
  // A live result that does not select "*" shows its fields: their
  // descriptors (a list over the table's names each field by its offset),
  // a computed field's tree after it, in the older kind numbering for
  // clients that read that.
  if (!live || statement.SelectsAllColumns()) return;
  const std::vector<TCursorFieldDef>& fields = cursor->FieldDefs();
  const auto count = static_cast<std::int16_t>(fields.size());
  WriteReplyBlock(&count, 2);
  std::vector<std::uint8_t> image(kFieldDescriptorSize);
  for (const TCursorFieldDef& def : fields) {
    std::fill(image.begin(), image.end(), 0);
    def.Descriptor.Encode(image.data());
    WriteReplyBlock(image.data(), image.size());
    if (!def.Descriptor.Computed) continue;
    std::vector<std::uint8_t> tree;
    (void)SaveExpressionTree(def.Expression.get(), tree);
    if (KindNumberingForPeer(static_cast<std::uint32_t>(ClientVersion())) == TKindNumbering::knOld) {
      TExpTokenPtr copy;
      (void)LoadExpressionTree(tree, copy);
      ToStreamKinds(copy.get());
      (void)SaveExpressionTree(copy.get(), tree);
    }
    const auto length = static_cast<std::int32_t>(tree.size());
    WriteReplyBlock(&length, 4);
    WriteReplyBlock(tree.data(), tree.size());
  }
}

std::uint64_t TServerThread::StampOf(std::span<const std::uint8_t> definitions) {
  // A statement run again sends the same definitions: comparing them with
  // the last ones stamped costs far less than stamping them again.
  if (definitions.size() == stampedDefinitions_.size() &&
      std::equal(definitions.begin(), definitions.end(), stampedDefinitions_.begin())) {
    return definitionsStamp_;
  }
  const std::uint64_t stamp = wire::DefinitionsStamp(definitions);
  if (definitions.size() <= kMaxStampedDefinitions) {
    stampedDefinitions_.assign(definitions.begin(), definitions.end());
    definitionsStamp_ = stamp;
  }
  return stamp;
}

void TServerThread::HandleFreeStatement() {
  TServerSession& session = ServerSession();
  TQueryStatement& statement = ReadStatement();
  session.Handles().DropBorrowed(statement.Id());
  session.Handles().Unregister(statement.Id());
  delete &statement;
  BeginOk();
  PackReply();
}

void TServerThread::HandleServerText(std::uint16_t code) {
  const TServerSettings& settings = Server().Settings();
  BeginOk();
  WriteText(code == REQUEST_GETSERVERNAME ? settings.ServerName : settings.ServerDescription);
  PackReply();
}

void TServerThread::HandleServerTime(std::uint16_t code) {
  const double now = code == REQUEST_GETDATETIME ? Server().Now() : UtcNow();
  BeginOk();
  WriteReplyBlock(&now, sizeof now);
  PackReply();
}

void TServerThread::HandleSaveResult() {
  TQueryStatement& statement = ReadStatement();
  const std::string database = ReadText();
  const std::string table = ReadText();
  const bool progress = ReadByte() != 0;
  // The destination is a database the user may create tables in, placed
  // by the session's resolver (never a path of the client's).
  TCallbackReset reset(statement);
  statement.SetTableProgressCallback(static_cast<void*>(this),
                                     progress ? &TableProgressRoutine : nullptr);
  statement.SaveResult(database, table, progress);
  BeginOk();
  PackReply();
}

void TServerThread::QueryProgressCallback(std::int32_t percent, bool& abort) {
  const auto value = static_cast<std::int16_t>(std::clamp(percent, 0, 100));
  const std::uint8_t abortByte = abort ? 1 : 0;
  std::uint8_t answer = abortByte;
  const bool answered = RunCallback(
      wire::kCallbackQueryProgress,
      [&] {
        WriteReplyBlock(&value, sizeof value);
        WriteReplyBlock(&abortByte, 1);
      },
      [&] {
        if (ReadRequestBlock(&answer, 1) != 1) RaiseInvalid();
      },
      true);
  // No answer (a lost client): the statement stops.
  abort = !answered || answer != 0;
}

void TServerThread::ProcedureProgressCallback(const std::string& status, std::int32_t progress,
                                              bool& continueOn) {
  const auto value = static_cast<std::int16_t>(std::clamp(progress, 0, 100));
  const std::uint8_t abortByte = continueOn ? 0 : 1;
  std::uint8_t answer = abortByte;
  const bool answered = RunCallback(
      wire::kCallbackProcedureProgress,
      [&] {
        WriteReplyBlock(status.data(), std::min<std::size_t>(status.size(), 255));
        WriteReplyBlock(&value, sizeof value);
        WriteReplyBlock(&abortByte, 1);
      },
      [&] {
        if (ReadRequestBlock(&answer, 1) != 1) RaiseInvalid();
      },
      true);
  // No answer (a lost client): the procedure is told to stop.
  continueOn = answered && answer == 0;
}

// ---------------------------------------------------------------------------
// Procedures

void TServerThread::HandleProcedure() {
  TServerSession& session = ServerSession();
  const std::string name = ReadText();
  // Without the right a procedure does not exist for this user.
  if (!Server().Configuration().CanUseProcedure(session.UserName(), name)) {
    TErrorContext context;
    context.ProcedureName = name;
    context.ServerAddress = Server().Settings().MainAddress;
    throw EKORVELEngineError(kProcedureMissing, context);
  }
  // The parameters are checked whole before the procedure sees them; it
  // gets the block as it came.
  const std::span<const std::uint8_t> rest = RequestPayload().subspan(RequestReadPosition());
  const std::vector<std::uint8_t> raw(rest.begin(), rest.end());
  (void)ReadRecordParams();
  TProcedureResult result;
  session.EngineSession().DoServerProcedure(name, raw, result);
  // What the procedure gives back is checked as what a client sends is.
  if (result.Descriptors.size() != static_cast<std::size_t>(result.FieldCount) * kFieldDescriptorSize ||
      result.FieldCount > static_cast<std::uint16_t>(kMaxRecordParams)) {
    RaiseInvalid();
  }
  std::vector<FieldDescriptor> fields(result.FieldCount);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].Decode(result.Descriptors.data() + i * kFieldDescriptorSize) != KORVEL_NONE) {
      RaiseInvalid();
    }
  }
  BeginOk();
  const std::uint16_t count = result.FieldCount;
  WriteReplyBlock(&count, sizeof count);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    WriteReplyBlock(result.Descriptors.data() + i * kFieldDescriptorSize, kFieldDescriptorSize);
  }
  // Each value: its null byte and stored bytes; a BLOB's data (its int32
  // length first in the stored bytes) follows them.
  std::size_t at = 0;
  for (const FieldDescriptor& field : fields) {
    const std::size_t size = static_cast<std::size_t>(field.StoredSize) + 1;
    if (size > result.Values.size() - at) RaiseInvalid();
    WriteReplyBlock(result.Values.data() + at, size);
    at += size;
    if (IsBlobField(field)) {
      std::int32_t length = 0;
      if (size >= 5) std::memcpy(&length, result.Values.data() + at - size + 1, 4);
      if (length < 0 || static_cast<std::size_t>(length) > result.Values.size() - at) {
        RaiseInvalid();
      }
      WriteReplyBlock(result.Values.data() + at, static_cast<std::size_t>(length));
      at += static_cast<std::size_t>(length);
    }
  }
  PackReply();
}

}  // namespace korvel
