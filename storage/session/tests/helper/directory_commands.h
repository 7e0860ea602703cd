#pragma once

// A small command language over one session's database directory and its
// tables, so that a test can drive the same table and transaction calls in
// a second process (lock_helper_main.cpp, mode "directory") or in a second
// session of its own process. One command per line, one reply per command:
// "ok [value]" or "err <engine code>".
//
//   open <path>                -> ok
//   create <t>                 -> ok      (a table without fields, closed again)
//   opentable <t> / closetable <t>
//   xopen <t>                  -> ok      (opened exclusively, left open)
//   exclusive <t>              -> ok      (opened exclusively and closed again)
//   delete <t>                 -> ok      (its files deleted)
//   append <t> <id>            -> ok      (one record in a write bracket)
//   ids <t>                    -> ok <changed> <id,id,...>  (in a read bracket)
//   holdread <t> / endread <t> -> ok <changed> / ok  (a read bracket left open)
//   start [t ...]              -> ok      (no names: all tables)
//   commit <end 0|1>           -> ok
//   rollback                   -> ok
//   intrans                    -> ok 0|1
//   check                      -> ok      (CheckInvariants; "err invariant" when broken)

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/engine/engine_error.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"

namespace korvel::testing {

class DirectoryCommands {
 public:
  explicit DirectoryCommands(TDataSession& session) : session_(session) {}
  ~DirectoryCommands() {
    if (directory_ != nullptr) session_.CloseDirectory(directory_, true);
  }
  DirectoryCommands(const DirectoryCommands&) = delete;
  DirectoryCommands& operator=(const DirectoryCommands&) = delete;

  TDataDirectory* Directory() const { return directory_; }

  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    try {
      if (command == "open") {
        std::string path;
        in >> path;
        directory_ = &session_.OpenDirectory("db", path, false, false, 0);
        return "ok";
      }
      if (directory_ == nullptr) return "err nodirectory";
      TDataDirectory& directory = *directory_;
      if (command == "start") {
        std::vector<std::string> names;
        for (std::string name; in >> name;) names.push_back(name);
        directory.StartTransaction(false, names);
        return "ok";
      }
      if (command == "commit") {
        int end = 1;
        in >> end;
        directory.CommitTransaction(true, end != 0, false);
        return "ok";
      }
      if (command == "rollback") return directory.RollbackTransaction(false), "ok";
      if (command == "intrans") return std::string("ok ") + (directory.InTransaction() ? "1" : "0");
      if (command == "check") {
        try {
          directory.CheckInvariants();
        } catch (const std::logic_error& broken) {
          return std::string("err invariant ") + broken.what();
        }
        return "ok";
      }
      std::string name;
      in >> name;
      if (command == "create") {
        TDataTable& table = directory.CreateTable(name, false, TTableDefinition{});
        directory.CloseTable(&table, false, false, false, false);
        return "ok";
      }
      if (command == "opentable") {
        static_cast<void>(directory.OpenTable(name, {}, false, false, false, false, false, false));
        return "ok";
      }
      if (command == "xopen" || command == "exclusive") {
        TDataTable& opened = directory.OpenTable(name, {}, false, false, false, false, true, false);
        if (command == "exclusive") directory.CloseTable(&opened, false, false, false, false);
        return "ok";
      }
      if (command == "delete") return directory.DeleteTable(name), "ok";
      TDataTable& table = Listed(name);
      if (command == "closetable") {
        directory.CloseTable(&table, false, false, false, false);
        return "ok";
      }
      if (command == "append") {
        std::int32_t id = 0;
        in >> id;
        TTableWriteBracket bracket(table);
        TRecord* record = nullptr;
        if (!table.AllocRecord(nullptr, record)) return "err changed";
        record->SetRecordID(id);
        // The header hands out every id a record holds.
        if (table.GetNextRecordID() < id) table.SetNextRecordID(id);
        table.ReleaseRecordBuffer(record);
        table.IncRecordCount();
        // Outside a transaction this writes; inside one it only marks.
        table.FlushBuffers(false, true, false, false, false);
        return "ok";
      }
      if (command == "ids") {
        TTableReadBracket bracket(table);
        return "ok " + std::string(bracket.Changed() ? "1" : "0") + " " + Ids(table);
      }
      if (command == "holdread") {
        const bool changed = table.BeginRead();
        return std::string("ok ") + (changed ? "1" : "0");
      }
      if (command == "endread") return table.EndRead(), "ok";
      return "err unknown";
    } catch (const EKORVELEngineError& error) {
      return "err " + std::to_string(error.ErrorCode());
    } catch (const std::exception& error) {
      return std::string("err other ") + error.what();
    }
  }

  // The RecordIDs of the table's records in use, in record order.
  static std::string Ids(TDataTable& table) {
    std::string ids;
    const std::int32_t count = table.GetPhysicalRecordCount();
    for (std::int32_t n = 1; n <= count; ++n) {
      TRecord* record = nullptr;
      if (!table.GetRecordBuffer(nullptr, n, false, kReadDirectionNone, record)) continue;
      if (record->GetStatus() == kRecordInUse) {
        ids += (ids.empty() ? "" : ",") + std::to_string(record->GetRecordID());
      }
      table.ReleaseRecordBuffer(record);
    }
    return ids.empty() ? "-" : ids;
  }

 private:
  TDataTable& Listed(const std::string& name) {
    std::size_t position = 0;
    if (!directory_->FindTable(name, position)) {
      throw std::runtime_error("table not listed: " + name);
    }
    return directory_->TableAt(position);
  }

  TDataSession& session_;
  TDataDirectory* directory_ = nullptr;
};

}  // namespace korvel::testing
