#pragma once

// One open database of a session: a directory on disk, the in-memory
// database "Memory", or a database on a server (remote sessions). A local
// directory owns its lock object (directory_locks.h). Sessions open and
// release directories by reference count (data_session.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/safe_object.h"

namespace korvel {

class TDataEngine;
class TDataSession;
class TDataDirectoryLocks;

// Something owned by a directory or session and freed with it.
class TAttachedObject {
 public:
  virtual ~TAttachedObject() = default;
};

inline constexpr std::size_t kMaxDirectoryName = 60;

class TDataDirectory final : public TSafeObject {
 public:
  // `Create`: the name is cut to 60 characters. A local directory makes its
  // lock object and opens the lock file; it is read-only when the lock file
  // gives no locking. A failing lock file open raises.
  TDataDirectory(TDataSession& session, std::string path, std::string_view name);
  // `Destroy`: the lock object (releasing its locks), then the attached
  // object.
  ~TDataDirectory() override;

  TDataSession& Session() const { return session_; }
  TDataEngine& Engine() const;
  const std::string& Name() const { return name_; }
  // With a trailing separator; empty for a remote directory.
  const std::string& Path() const { return path_; }
  bool ReadOnly() const { return readOnly_; }
  std::int32_t RemoteHandle() const { return remoteHandle_; }
  void SetRemoteHandle(std::int32_t handle) { remoteHandle_ = handle; }
  void SetReadOnly(bool on) { readOnly_ = on; }
  std::uint8_t KeepTablesOpen() const { return keepTablesOpen_; }
  void SetKeepTablesOpen(std::uint8_t flag) { keepTablesOpen_ = flag; }

  std::uint16_t RefCount() const { return refCount_; }
  void AddReference() { ++refCount_; }
  // Lowers the count; the new count.
  std::uint16_t ReleaseReference() { return refCount_ > 0 ? --refCount_ : 0; }

  // The lock object; null for a remote directory.
  TDataDirectoryLocks* Locks() const { return locks_.get(); }

  // The name for a remote directory or a session that resolves names
  // through the server; else the path without its trailing separator. The
  // directory context of every error message.
  std::string GetLocation() const;
  // The name is "Memory" (any letter case): the files live in the engine's
  // in-memory file registry.
  bool IsMemory() const;
  // The names, without extension, of the tables (data files) of the
  // directory, sorted by CompareNames: the slot order of a new lock file.
  // Remote: request 50.
  void GetTableNames(std::vector<std::string>& list, bool wideSearch) const;

  void SetAttachedObject(std::unique_ptr<TAttachedObject> object) {
    attached_ = std::move(object);
  }
  TAttachedObject* AttachedObject() const { return attached_.get(); }

 private:
  bool IsRemote() const;

  TDataSession& session_;
  std::int32_t remoteHandle_ = 0;
  std::string name_;
  std::string path_;
  bool readOnly_ = false;
  std::uint8_t keepTablesOpen_ = 0;
  std::uint16_t refCount_ = 0;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  std::unique_ptr<TAttachedObject> attached_;
};

}  // namespace korvel
