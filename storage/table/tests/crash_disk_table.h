#pragma once

// A shared table on a crash disk (testing/crash_point_file.h) as one
// process of the crash tests has it: an engine started with the disk
// mounted, a directory (in memory, or on the real disk for the killed
// process) whose session forces flushing, and the table object, not yet
// opened or created.

#include <string>

#include "storage/engine/data_engine.h"
#include "storage/table/data_table.h"
#include "testing/crash_point_file.h"
#include "testing/table_directory_double.h"

namespace korvel::testing {

class TFlushingDirectory final : public TTableDirectoryDouble {
 public:
  explicit TFlushingDirectory(TDataEngine& engine, std::string path, bool memory = true)
      : TTableDirectoryDouble(engine, path, path) {
    inMemory = memory;
    forceFlush = true;
  }
};

// An engine started on a crash disk.
class TMountedEngine {
 public:
  explicit TMountedEngine(TCrashDisk& disk) {
    engine.StartEngine("korvel.lck");
    disk.Mount(engine);
  }
  TDataEngine engine;
};

class TCrashDiskTable {
 public:
  TCrashDiskTable(TCrashDisk& disk, const std::string& path, const std::string& name)
      : mounted_(disk), directory(mounted_.engine, path), table(directory, name) {}

 private:
  TMountedEngine mounted_;

 public:
  TFlushingDirectory directory;
  TDataTable table;
};

}  // namespace korvel::testing
