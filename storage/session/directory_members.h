#pragma once

// What a database directory needs of the cursors and SQL statements opened
// in it. The cursor and SQL layers come after storage, so the directory
// lists them through these interfaces: a cursor or statement registers
// itself when made (TDataDirectory::AddCursor / AddStatement) and
// unregisters itself in its destructor. The directory frees those still
// listed when it goes, through the virtual destructor.

#include <string_view>

namespace korvel {

// A thread of the database server that serves one client connection. The
// server defines it; storage only passes the pointer on.
class TServerThread;

class IDirectoryCursor {
 public:
  virtual ~IDirectoryCursor() = default;
  // Points the data half of every installed callback handler of the cursor
  // at a new server thread (a client that reconnected resumes there).
  virtual void BindCallbacksToThread(TServerThread* thread) = 0;
};

class IDirectoryStatement {
 public:
  virtual ~IDirectoryStatement() = default;
  // As IDirectoryCursor::BindCallbacksToThread, for the statement's handler
  // slots.
  virtual void SetCallbackThread(TServerThread* thread) = 0;
  // The directory needs the table of that key (TDataDirectory::TableKey)
  // alone: a statement that keeps it open between its executions closes it
  // now, unless it is executing. The same thread as the statement's.
  virtual void LetTableGo(std::string_view /*key*/) {}
};

}  // namespace korvel
