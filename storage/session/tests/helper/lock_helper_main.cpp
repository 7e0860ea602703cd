// A second process for the lock tests: runs lock commands (lock_commands.h)
// read from stdin, one reply line each on stdout, until stdin closes.
// Arguments: <LargeFileSupport 0|1> <retry count>.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "storage/engine/data_engine.h"
#include "storage/session/tests/helper/lock_commands.h"

int main(int argc, char** argv) {
  using namespace korvel;
  if (argc < 3) return 2;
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
    korvel::testing::LockCommands commands(session);
    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      std::cout << commands.Run(line) << std::endl;
    }
  }
  engine.StopEngine();
  return 0;
}
