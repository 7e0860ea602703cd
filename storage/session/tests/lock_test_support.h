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
    engine_.SetLargeFileSupport(largeFileSupport);
    engine_.SetTableReadLockRetryCount(retries);
    engine_.SetTableWriteLockRetryCount(retries);
    engine_.SetTableTransLockRetryCount(retries);
    engine_.SetTableReadLockWaitTime(1);
    engine_.SetTableWriteLockWaitTime(1);
    engine_.SetTableTransLockWaitTime(1);
    engine_.StartEngine("korvel.lck");
  }
  void MakeTables(std::initializer_list<const char*> names) {
    for (const char* name : names) WriteWholeFile(dir_.file(std::string(name) + ".dat"), "");
  }
  std::string LockFilePath() const { return dir_.file("korvel.lck"); }

  TDataEngine engine_;
  TempDir dir_;
};

}  // namespace korvel::testing
