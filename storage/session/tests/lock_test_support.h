#pragma once

#include <memory>
#include <string>

#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/session/tests/helper/lock_commands.h"
#include "testing/temp_dir.h"

namespace korvel::testing {

// An engine with short lock retries, so that a conflict fails in
// milliseconds, and a directory to put tables in.
class LockFixtureBase {
 protected:
  explicit LockFixtureBase(bool largeFileSupport = false, std::uint16_t retries = 2) {
    engine.SetLargeFileSupport(largeFileSupport);
    engine.SetTableReadLockRetryCount(retries);
    engine.SetTableWriteLockRetryCount(retries);
    engine.SetTableTransLockRetryCount(retries);
    engine.SetTableReadLockWaitTime(1);
    engine.SetTableWriteLockWaitTime(1);
    engine.SetTableTransLockWaitTime(1);
    engine.StartEngine("korvel.lck");
  }
  void MakeTables(std::initializer_list<const char*> names) {
    for (const char* name : names) WriteWholeFile(dir.file(std::string(name) + ".dat"), "");
  }
  std::string LockFilePath() const { return dir.file("korvel.lck"); }

  TDataEngine engine;
  TempDir dir;
};

}  // namespace korvel::testing
