#pragma once
// The connection threads of the two listeners. The data thread serves the
// handshake and login (login_handlers.cpp), then every request of its
// session from one table (request_routes.h: handler and right by request
// code, the right checked before the handler runs), and the callbacks of
// its session's engine work (server_callbacks.cpp); the admin thread serves
// the administrator's requests (admin_requests.cpp). A request without a
// handler is refused (11308).

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cursor/tables/table_operations.h"
#include "server/base_thread.h"
#include "server/request_routes.h"
#include "wire/messages.h"

namespace korvel {

class TServerSession;
class TDataDirectory;
class TDataCursor;
class TQueryStatement;
struct TStatementParam;

// Limits of the handshake that the protocol leaves open.
inline constexpr int kReconnectPollMs = 200;
inline constexpr int kReconnectPolls = 25;

// What both ports do before their own requests (login_handlers.cpp): the
// handshake, reconnect, login, logout and the dispatch around them, one
// piece of code for both. The admin port always requires encryption and an
// administrator, does not count against the connection limit, ignores the
// deny-logins switch, and names itself ("Admin ...") in its log texts.
class TPortThread : public TBaseThread {
 public:
  using TBaseThread::TBaseThread;

 protected:
  virtual bool AdminPort() const = 0;
  // The port's own requests of a logged-in session; false for a code
  // without a handler there.
  virtual bool DispatchPortRequest(std::uint16_t code) = 0;
  void DispatchRequest(std::uint16_t code) override;

 private:
  // The checks of a connect or reconnect, in their order, each refusal
  // logged; 0 when none refuses.
  std::uint16_t CheckHandshake(const THandshakeValues& hello, bool reconnect);
  bool HandleConnect();
  bool HandleReconnect();
  void HandleLogin();
  void HandleLogout();
  // "Connection" or "Re-connection", "Admin connection" or "Admin
  // re-connection": how the log texts name the handshake.
  std::string HandshakeName(bool reconnect) const;
};

// A connection on the data port: at its end the session is handed back to
// the server (a logged-in one stays, dead, for a reconnect).
class TServerThread : public TPortThread {
 public:
  using TPortThread::TPortThread;

  // Callbacks of the engine session's work, on this connection.
  bool PasswordCallback();
  // Kind 7: a server procedure's progress; continueOn is the client's
  // answer (false without one).
  void ProcedureProgressCallback(const std::string& status, std::int32_t progress,
                                 bool& continueOn);
  void BackupProgressCallback(const std::string& text, std::uint16_t percent);
  void BackupLogCallback(const std::string& text);

 protected:
  void EndConnection() override;
  bool AdminPort() const override { return false; }
  // The table's row for the code: its right checked, then its handler.
  bool DispatchPortRequest(std::uint16_t code) override;
  TServerSession& ServerSession() const;

  // Parameter helpers: each reads one block and raises 11308 when it does
  // not fit.
  std::string ReadText();
  std::uint8_t ReadByte();
  std::int16_t ReadInt16();
  std::int32_t ReadInt32();
  std::vector<std::string> ReadList();
  void WriteText(const std::string& text);
  void WriteList(const std::vector<std::string>& list);
  // The directory of the handle that comes next, checked against this
  // session's handles.
  TDataDirectory& ReadDirectory();
  void BeginOk();

 private:
  // The handlers are the table's (request_routes.cpp).
  friend std::vector<TRequestRoute> MakeDataPortRoutes();
  // The row's right on its subject, read from the request's first
  // parameters; the read position is put back for the handler.
  void CheckRouteRight(const TRequestRoute& route);

  void HandleSessionParams();
  void HandleDeleteMemoryTables();
  void HandleGetTableNames();
  void HandleOpenDirectory();
  void HandleCloseDirectory();
  void HandlePassword(std::uint16_t code);
  void HandleTransaction(std::uint16_t code);
  void HandleBackup();
  void HandleBackupInfo();
  void HandleRestore();
  void HandleTableExists();
  void HandleChangeOwnPassword();
  void HandleGetNames(std::uint16_t code);
  void HandleGetDatabaseUser();
  void InstallBackupCallbacks(TDataDirectory& directory, bool progress, bool log);

  // Cursor requests (cursor_requests.cpp, block_requests.cpp).
  // The cursor of the handle that comes next, checked against this
  // session's handles.
  TDataCursor& ReadCursor();
  // A position block: the cursor, then the client's bookmark and flags,
  // restored on the cursor when it is open.
  TDataCursor& ReadPosition();
  // The rest of a position block, after its handle, restored on that
  // cursor when it is open.
  void RestorePosition(TDataCursor& cursor);
  // 11288 unless the user holds the right on the cursor's database.
  void CheckCursorRight(TDataCursor& cursor, std::uint32_t right);
  // A record parameter of exactly the cursor's record size.
  void ReadRecord(TDataCursor& cursor, std::uint8_t* record);
  // A bookmark parameter of exactly the cursor's bookmark size.
  void ReadBookmark(TDataCursor& cursor, std::uint8_t* bookmark);
  // An int32 count of entries of `entrySize` bytes each: refused (11308)
  // when negative or when that many could not fit in a frame.
  std::int32_t ReadEntryCount(std::size_t entrySize);
  // A count of entries, then that many records and that many bookmarks of
  // the cursor's sizes; returns the count.
  std::int32_t ReadRecordsAndBookmarks(TDataCursor& cursor, std::vector<std::uint8_t>& records,
                                       std::vector<std::uint8_t>& bookmarks);
  // The reply of a search: found or not, the state, the record if wanted.
  void ReplyToSearch(TDataCursor& cursor, bool found, bool wanted,
                     const std::vector<std::uint8_t>& record);
  void WriteState(TDataCursor& cursor);
  void WriteTableDefinitions(TDataCursor& cursor);
  // The user's rights on the cursor's database; every right on a canned
  // result of the session's own statements (a table in its private
  // directory, which no configured database names).
  std::uint32_t CursorRights(TDataCursor& cursor);
  void HandleCreateCursor();
  void HandleOpenCursor();
  // Another cursor the client holds is open on the cursor's table (it has the
  // table's definitions).
  [[nodiscard]] bool ClientHoldsDefinitions(const TDataCursor& cursor) const;
  void HandleCloseCursor(bool free);
  void HandleNavigation(std::uint16_t code);
  void HandleSetToCursor();
  void HandleGetCurRecord();
  void HandleCloneCurRecord();
  void HandleReadAhead(bool forward);
  // Up to `count` (at least 1) records forward or back, each entry its
  // int16 result, the state and the record; stops after the first nonzero
  // result (the reply of 250 / 260).
  void WriteReadAheadEntries(TDataCursor& cursor, bool forward, std::int32_t count);
  void HandleRecordWrite(std::uint16_t code);
  void ReadBlobContents(TDataCursor& cursor, std::uint8_t* record);
  void HandleFlush(std::uint16_t code);
  void HandleSetToBookmark();
  void HandleFind();
  void HandleLocate();
  void HandleSetRange();
  void HandleLocks(std::uint16_t code);
  void HandleTextIndexParams();
  void HandleBlockRead(std::uint16_t code);
  void HandleRefreshBlock();
  void HandleBlockWrite(std::uint16_t code);
  void HandleDeleteBlock();

  // Table, index, BLOB and filter requests (table_requests.cpp,
  // blob_requests.cpp, filter_requests.cpp).
  // A table name that stays inside the cursor's database directory (no
  // separator, drive colon or ".."), else 11013 before any file is touched.
  std::string ReadTableName(TDataCursor& cursor);
  // The cursor's table name set from the request when the cursor is closed.
  void ReadAndSetTableName(TDataCursor& cursor);
  // A parameter of any length up to the frame's, read whole.
  std::vector<std::uint8_t> ReadWholeBlock();
  // An int32 length followed by a block of exactly that length (a BLOB
  // write, a stream, a filter tree); any other pair is refused before the
  // block is read.
  std::vector<std::uint8_t> ReadCountedBlock();
  // The table-creation values of 470 and (alter) 480, checked whole.
  struct TTableValues {
    std::string Name;
    TCreateTableInput Input;
    bool StopWordsGiven = false;
    std::vector<std::string> StopWords;
    std::array<std::uint8_t, 32> SpaceChars{};
    std::array<std::uint8_t, 32> IncludeChars{};
    // Create: fail when the table exists; alter: no backup.
    bool Flag = false;
    bool Progress = false;
    bool DataLost = false;
  };
  TTableValues ReadTableValues(TDataCursor& cursor, bool alter);
  void HandleAlterTable();
  void HandleRepairOrUpgrade(std::uint16_t code);
  void HandleTextTransfer(bool import);
  void HandleLoadFromStream();
  void HandleSaveToStream();
  void HandleGetDataHeader();
  void HandleTableSize();
  void HandleCreateTable();
  void HandleTableMaintenance(std::uint16_t code);
  void HandleEmptyTable();
  void HandleCopyTable();
  void HandleAddIndex(bool primary);
  void HandleDeleteIndex(std::uint16_t code);
  void HandleBlob(std::uint16_t code);
  void HandleAddExpressionFilter();
  void HandleAddCallbackFilter();
  void HandleFilterChange(std::uint16_t code);

  // Statement, information and procedure requests (statement_requests.cpp).
  // The statement of the handle that comes next, this session's own.
  TQueryStatement& ReadStatement();
  // A parameter record block: int16 count, the descriptors, each value
  // (and a BLOB's data); values are sized by what came, never by the
  // descriptors.
  struct TRecordParams {
    std::vector<FieldDescriptor> Fields;
    std::vector<std::vector<std::uint8_t>> Values;
    std::vector<std::vector<std::uint8_t>> Blobs;
    std::vector<TStatementParam> Params;  // views of Values and Blobs
  };
  TRecordParams ReadRecordParams();
  void InstallStatementCallbacks(TQueryStatement& statement, bool progress, bool dataLost,
                                 bool log);
  // Our client's wish that may follow an execution's own values
  // (wire::TResultWish); nullopt when none came.
  std::optional<wire::TResultWish> ReadResultWish();
  // The result cursor block; the definitions are left out (byte 0) when
  // their stamp is the one the client holds.
  void WriteResultCursor(TQueryStatement& statement, std::uint64_t heldDefinitions);
  // wire::DefinitionsStamp of definitions about to be sent; the last ones
  // stamped (up to kMaxStampedDefinitions bytes) are kept with theirs.
  std::uint64_t StampOf(std::span<const std::uint8_t> definitions);
  static constexpr std::size_t kMaxStampedDefinitions = 64 * 1024;
  void HandleCreateStatement();
  void HandlePrepareStatement();
  void HandleExecuteStatement();
  void HandleFreeStatement();
  void HandleSaveResult();
  void HandleProcedure();
  void HandleServerText(std::uint16_t code);
  void HandleServerTime(std::uint16_t code);

 public:
  // Callbacks of a cursor's work on this connection (server_callbacks.cpp
  // has the others): kind 2 progress, 6 data lost, 1 record filter.
  void ProgressCallback(std::int32_t percent);
  // Kind 3: a statement's progress; the client may ask to stop.
  void QueryProgressCallback(std::int32_t percent, bool& abort);
  void DataLossCallback(std::int32_t cause, const std::string& context, bool& continueOn,
                        bool& stopAsking);
  // Kind 1 for the callback filter of that handle.
  bool FilterCallback(const std::uint8_t* record, std::int32_t length, std::int32_t physical,
                      std::int32_t filterHandle);
  // Kind 8: a record of a stream load failed; the client's action.
  std::uint8_t ApplyErrorCallback(std::int32_t recordNumber, std::int32_t recordSize,
                                  std::uint8_t alreadyRead, std::uint8_t kind,
                                  const std::exception_ptr& error, const std::uint8_t* record,
                                  const std::uint8_t* currentRecord);

 private:
  // WriteState's bookmark, kept between calls.
  std::vector<std::uint8_t> stateBookmark_;
  // The definitions StampOf stamped last, and their stamp.
  std::vector<std::uint8_t> stampedDefinitions_;
  std::uint64_t definitionsStamp_ = 0;
};

// A connection on the admin port.
class TAdminThread : public TPortThread {
 public:
  using TPortThread::TPortThread;

 protected:
  void EndConnection() override;
  bool AdminPort() const override { return true; }
  bool DispatchPortRequest(std::uint16_t code) override { return DispatchAdminRequest(code); }

 private:
  // False for a code the admin port does not serve.
  bool DispatchAdminRequest(std::uint16_t code);

  std::string ReadText();
  std::uint8_t ReadByte();
  std::uint16_t ReadUInt16();
  std::int32_t ReadInt32();
  double ReadDouble();
  std::vector<std::string> ReadList();
  void WriteText(const std::string& text);
  void WriteList(const std::vector<std::string>& list);
  void BeginOk();
};

}  // namespace korvel
