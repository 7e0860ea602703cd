// A second process for the lock and directory tests: runs lock commands
// (lock_commands.h) or, in mode "directory", directory commands
// (directory_commands.h) read from stdin, one reply line each on stdout,
// until stdin closes.
// Arguments: <LargeFileSupport 0|1> <retry count> [lock|directory].

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "storage/engine/data_engine.h"
#include "storage/session/tests/helper/directory_commands.h"
#include "storage/session/tests/helper/lock_commands.h"

int main(int argc, char** argv) {
  using namespace korvel;
  if (argc < 3) return 2;
  const bool directoryMode = argc > 3 && std::strcmp(argv[3], "directory") == 0;
  TDataEngine engine;
  engine.SetLargeFileSupport(std::atoi(argv[1]) != 0);
  const auto retries = static_cast<std::uint16_t>(std::atoi(argv[2]));
  engine.SetTableReadLockRetryCount(retries);
  engine.SetTableWriteLockRetryCount(retries);
  engine.SetTableTransLockRetryCount(retries);
  engine.SetTableReadLockWaitTime(1);
  engine.SetTableWriteLockWaitTime(1);
  engine.SetTableTransLockWaitTime(1);
  engine.StartEngine("korvel.lck");
  {
    TDataSession session(engine);
    session.SetLockRetryCount(static_cast<std::uint8_t>(retries));
    session.SetLockWaitTime(1);
    korvel::testing::LockCommands lockCommands(session);
    korvel::testing::DirectoryCommands directoryCommands(session);
    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      std::cout << (directoryMode ? directoryCommands.Run(line) : lockCommands.Run(line))
                << std::endl;
    }
  }
  engine.StopEngine();
  return 0;
}
