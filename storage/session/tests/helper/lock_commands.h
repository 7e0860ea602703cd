#pragma once

// A small command language over one session's directory, so that a test can
// drive the same lock calls in a second process (lock_helper_main.cpp) or in
// a second session of its own process. One command per line, one reply per
// command: "ok [value]" or "err <engine code>".
//
//   open <path>                  -> ok <noLocking> <name,name,...>
//   read|write|trans <t> [1|0]   -> ok <result>      (table slot locks)
//   readun|writeun|transun <t> [1|0]
//   dbtrans|dbtransun|dbwrite|dbwriteun|guardw|guardwun
//   range <file> <offset> <len>  -> ok 1|0   (raw lock on a file of the directory)
//   probe <file> <offset> <len>  -> ok 1 when free (locked and released), 0 when held

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "storage/engine/engine_error.h"
#include "storage/io/engine_file.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"

namespace korvel::testing {

class LockCommands {
 public:
  explicit LockCommands(TDataSession& session) : session_(session) {}
  ~LockCommands() {
    files_.clear();
    if (directory_ != nullptr) session_.CloseDirectory(directory_, true);
  }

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
        TDataDirectoryLocks& locks = *directory_->Locks();
        std::string names;
        for (std::size_t i = 0; i < locks.SlotCount(); ++i) {
          names += (i ? "," : "") + locks.SlotAt(i).TableName();
        }
        return "ok " + std::to_string(locks.NoLocking() ? 1 : 0) + " " + names;
      }
      TDataDirectoryLocks& locks = *directory_->Locks();
      if (command == "dbtrans") return locks.DatabaseTransLock(), "ok";
      if (command == "dbtransun") return locks.DatabaseTransUnlock(), "ok";
      if (command == "dbwrite") return locks.DatabaseWriteLock(), "ok";
      if (command == "dbwriteun") return locks.DatabaseWriteUnlock(), "ok";
      if (command == "guardw") return locks.LockFileWriteLock(), "ok";
      if (command == "guardwun") return locks.LockFileWriteUnlock(), "ok";
      if (command == "range" || command == "probe") {
        std::string name;
        std::int64_t offset = 0;
        std::int64_t length = 0;
        in >> name >> offset >> length;
        TEngineFile& file = File(name);
        const bool locked = file.LockRegion(true, offset, length);
        if (command == "probe" && locked) (void)file.LockRegion(false, offset, length);
        return std::string("ok ") + (locked ? "1" : "0");
      }
      std::string table;
      int flag = 0;
      in >> table >> flag;
      TDataTableLocks& slot = locks.GetTableLocks(table);
      if (command == "slot") return "ok " + std::to_string(slot.Slot());
      if (command == "read") return Result(slot.TableReadLock());
      if (command == "write") return Result(slot.TableWriteLock(flag != 0));
      if (command == "trans") return Result(slot.TableTransLock());
      if (command == "readun") return slot.TableReadUnlock(), "ok";
      if (command == "writeun") return slot.TableWriteUnlock(flag != 0), "ok";
      if (command == "transun") return slot.TableTransUnlock(), "ok";
      return "err unknown";
    } catch (const EKORVELEngineError& error) {
      return "err " + std::to_string(error.ErrorCode());
    }
  }

 private:
  static std::string Result(bool value) { return std::string("ok ") + (value ? "1" : "0"); }

  TEngineFile& File(const std::string& name) {
    auto& file = files_[name];
    if (!file) {
      file = std::make_unique<TEngineFile>(session_.Engine());
      file->SetFileName(directory_->Path() + name);
      file->SetInMemory(directory_->IsMemory());
      file->Open();
    }
    return *file;
  }

  TDataSession& session_;
  TDataDirectory* directory_ = nullptr;
  std::map<std::string, std::unique_ptr<TEngineFile>> files_;
};

}  // namespace korvel::testing
