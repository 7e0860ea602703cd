#pragma once

// The execution of the structure and maintenance statements: each one
// checks IF [NOT] EXISTS, sets the open mode of its target cursor, routes
// the cursor's notifications to the statement's callbacks and runs exactly
// one table operation of the cursor. The target cursor is made at
// preparation and closed again on every path of each execution.
//
// Callback routing: the cursor's progress percent goes to TableProgress;
// its data-loss question to DataLost; its named steps with a percentage
// (verify, repair, upgrade) to MaintenanceProgress; its report lines to
// LogMessage.
//
// Text files: in a session a server runs for its client
// (TDataSession::ServerRun) IMPORT and EXPORT reach only files of the
// database's own directory: a name with "\", "/", ":" or ".." is refused
// (11950). A local session takes any path.
//
// Invariants (CheckInvariants):
//  1. Prepared: a target cursor on the statement's table, closed between
//     executions.
//  2. The prepared definitions belong to the statement's kind: a CREATE
//     TABLE input only for CREATE TABLE, an index only for CREATE INDEX, an
//     alter input only for ALTER TABLE.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sql/ddl_builder.h"
#include "sql/ddl_statement.h"

namespace korvel {

class TDataCursor;
class TDataDirectory;

// The statement callbacks these statements fire (query progress is for
// SELECT and the data changes only). An empty one is not called.
struct TDdlCallbacks {
  std::function<void(std::int32_t percent)> TableProgress;
  std::function<void(const std::string& step, std::int32_t percent)> MaintenanceProgress;
  // cause (0 other, 1 key violation, 2 check failed, 3 field dropped, 4 not
  // convertible), context; clearing continueOn stops the operation.
  std::function<void(std::int32_t cause, const std::string& context, bool& continueOn,
                     bool& stopAsking)>
      DataLost;
  std::function<void(const std::string& text)> LogMessage;
};

// The file an IMPORT or EXPORT of `directory` reads or writes: in a
// server-run session the name joined to the database's directory (refused
// as above), else the name as given.
std::string ResolveTextFileName(const TDataDirectory& directory, const std::string& fileName);

class TDdlExecutor {
 public:
  // Kinds 5..17.
  TDdlExecutor(TDataDirectory& directory, TDdlStatement statement);
  ~TDdlExecutor();
  TDdlExecutor(const TDdlExecutor&) = delete;
  TDdlExecutor& operator=(const TDdlExecutor&) = delete;

  const TDdlStatement& Statement() const { return statement_; }
  // The table name of the statement's cursor.
  std::string TableName() const;

  // Makes the target cursor and prepares CREATE TABLE, CREATE INDEX and
  // ALTER TABLE (the other kinds need nothing more). Errors leave the
  // executor unprepared.
  void Prepare();
  bool Prepared() const { return cursor_ != nullptr; }

  // Runs the statement; the rows affected when the kind reports them
  // (EMPTY: the records before; OPTIMIZE, IMPORT, EXPORT: the operation's
  // count), nullopt otherwise. Prepares first when not prepared.
  std::optional<std::int32_t> Execute(const TDdlCallbacks& callbacks);

  // The prepared definitions (tests and the plan).
  const std::optional<TPreparedCreateTable>& PreparedCreate() const { return create_; }
  const std::optional<IndexDescriptor>& PreparedIndex() const { return index_; }
  const std::optional<TPreparedAlterTable>& PreparedAlter() const { return alter_; }

  void CheckInvariants() const;

 private:
  bool TableExists() const;
  std::optional<std::int32_t> Run();
  std::optional<std::int32_t> RunTextTransfer(bool import);
  void RunDropIndex();

  TDataDirectory& directory_;
  TDdlStatement statement_;
  std::unique_ptr<TDataCursor> cursor_;
  std::optional<TPreparedCreateTable> create_;
  std::optional<IndexDescriptor> index_;
  std::optional<TPreparedAlterTable> alter_;
};

}  // namespace korvel
