#pragma once

// A disk that crashes on demand, for durability tests.
//
// TCrashDisk models the files of a table (or of any set of files) the way a
// disk under an operating system keeps them: each file has the bytes the
// process sees (every write so far) and the bytes that are durable (those
// of its last flush). Every write, truncation, create, delete and rename
// through any file of the disk is a numbered point, counted from 1 across
// all its files, in the order they happen. Flushes are not points.
//
// A test arms the disk:
// - FailAt(n): point n fails with a disk-full error and changes nothing;
//   the process sees the failure and goes on.
// - CrashAt(n, action): the machine stops at point n. The post-crash disk is
//   taken just before point n, so that point and every later one are lost.
//   kThrow: point n throws TCrashPointReached, which unwinds the caller;
//   kHalt: the process runs on, unaware, on its own view of the files.
// AfterCrash(loss) then gives a fresh, unarmed disk holding the files as
// they would be found after the crash (now, when none happened):
// kPowerLoss keeps of each file only what was flushed; kProcessKilled keeps
// every write done before the crash point (the OS still had them).
//
// Creates, deletes and renames are durable at once (a journaling file
// system that orders name changes); the contents of a created file are
// not, until flushed.
// A name the in-memory registry reserves (a registered object it never
// created) is no file of the disk: deleting it succeeds and is no point.
//
// TCrashPointFile is the shared file object of one file of a disk. Mount
// hands them to an engine's in-memory file registry: the files a table
// opens with SetInMemory(true) then live on the disk.
//
// Invariants (CheckInvariants asserts them):
//  1. Points are numbered 1, 2, 3, ... in the order they happen: the events
//     of points carry strictly rising numbers, none above the counter.
//  2. A disk has crashed exactly when its crash point is set; that point is
//     the armed one and at most the counter.
//  3. A file object's cached size is its file's size as the process sees it
//     (TCrashPointFile::CheckInvariants).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "storage/io/base_file.h"

namespace korvel {
class TDataEngine;
}

namespace korvel::testing {

// Thrown at a crash point armed with kThrow. Not an std::exception, so that
// no handler of the engine mistakes it for one of its own failures.
struct TCrashPointReached {
  std::int64_t point = 0;
};

enum class TCrashAction : std::uint8_t { kThrow, kHalt };
enum class TCrashLoss : std::uint8_t { kPowerLoss, kProcessKilled };

// One point (or flush) as it happened: kind 'c' create, 'w' write,
// 't' truncation, 'd' delete, 'r' rename, 'f' flush (point 0).
struct TCrashEvent {
  std::int64_t point = 0;
  char kind = 0;
  std::string name;
  std::int64_t offset = 0;  // write offset, truncation size
  std::int64_t length = 0;  // write length
  bool failed = false;      // refused by FailAt
};

class TCrashDisk {
 public:
  TCrashDisk() = default;
  TCrashDisk(const TCrashDisk&) = delete;
  TCrashDisk& operator=(const TCrashDisk&) = delete;

  // ---- Arming.
  void FailAt(std::int64_t point);
  void CrashAt(std::int64_t point, TCrashAction action);
  // Points done so far (the number the next one gets, minus 1).
  std::int64_t Points() const;
  bool Crashed() const;
  // The point at which the crash happened; 0 before.
  std::int64_t CrashPoint() const;
  std::vector<TCrashEvent> Events() const;

  // ---- After the crash.
  // The files as they would be found after the crash, in a new disk.
  std::unique_ptr<TCrashDisk> AfterCrash(TCrashLoss loss) const;
  // Routes the engine's in-memory registry to this disk: new files are
  // created on it and every file it holds is registered. The disk must
  // outlive the engine's use of its files.
  void Mount(TDataEngine& engine);

  // ---- The files, as the process sees them.
  bool Exists(const std::string& name) const;
  std::vector<std::uint8_t> Bytes(const std::string& name) const;
  std::vector<std::uint8_t> DurableBytes(const std::string& name) const;
  std::vector<std::string> Names() const;
  // Puts a whole file on the disk, durable, outside the point count (the
  // state a test starts from).
  void Store(const std::string& name, std::vector<std::uint8_t> bytes);

  void CheckInvariants() const;

  // ---- The operations of TCrashPointFile: false for a point refused by
  // FailAt (nothing changed); kThrow crashes throw from here.
  [[nodiscard]] bool Create(const std::string& name);
  [[nodiscard]] bool Delete(const std::string& name);
  [[nodiscard]] bool Rename(const std::string& oldName, const std::string& newName);
  [[nodiscard]] bool Write(const std::string& name, std::int64_t offset, const void* data,
                           std::int32_t count);
  [[nodiscard]] bool SetEnd(const std::string& name, std::int64_t size);
  void Sync(const std::string& name);
  // Bytes read from the process's view of the file.
  std::int32_t Read(const std::string& name, std::int64_t offset, void* data,
                    std::int32_t count) const;
  std::int64_t Size(const std::string& name) const;

 private:
  struct TImage {
    std::vector<std::uint8_t> current;
    std::vector<std::uint8_t> durable;
  };
  using TFiles = std::map<std::string, TImage>;

  // Counts a point. Returns false when it fails (FailAt); takes the crash
  // images and maybe throws at the crash point. Mutex held.
  bool Point(char kind, const std::string& name, std::int64_t offset, std::int64_t length);

  mutable std::mutex mutex_;
  TFiles files_;
  std::int64_t points_ = 0;
  std::set<std::int64_t> failAt_;
  std::int64_t crashAt_ = 0;
  TCrashAction action_ = TCrashAction::kThrow;
  bool crashed_ = false;
  std::int64_t crashPoint_ = 0;
  // The files at the moment of the crash.
  TFiles crashFiles_;
  std::vector<TCrashEvent> events_;
};

// The shared file object of one file of a crash disk.
class TCrashPointFile final : public TBaseFile {
 public:
  TCrashPointFile(TDataEngine& engine, TCrashDisk& disk, std::string name);

  [[nodiscard]] std::int64_t GetSize() override;
  [[nodiscard]] std::int32_t CreateFile() override;
  [[nodiscard]] std::int32_t OpenFile(bool readOnly) override;
  [[nodiscard]] std::int32_t RenameFile(const std::string& newName) override;
  [[nodiscard]] std::int32_t DeleteFile() override;
  [[nodiscard]] bool FlushFile() override;

  void CheckInvariants();

 protected:
  [[nodiscard]] std::int32_t DoRead(std::int64_t offset, void* buffer, std::int32_t count) override;
  [[nodiscard]] std::int32_t DoWrite(std::int64_t offset, const void* buffer,
                                     std::int32_t count) override;
  [[nodiscard]] std::int32_t DoSetEnd(std::int64_t size) override;

 private:
  TCrashDisk& disk_;
};

}  // namespace korvel::testing
