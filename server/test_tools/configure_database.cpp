// korvel-server-add-database: writes a server configuration file that holds
// the defaults plus one database, so that tests of the layers below the
// server (which may not include it) can start korvel-server as a process on
// a database of their own. Only built with the tests.
//
//   korvel-server-add-database CONFIG-FILE NAME DIRECTORY
#include <iostream>
#include <string>

#include "server/configuration.h"
#include "storage/engine/data_engine.h"

int main(int argc, char** argv) {
  using namespace korvel;
  if (argc != 4) {
    std::cerr << "usage: korvel-server-add-database CONFIG-FILE NAME DIRECTORY\n";
    return 2;
  }
  try {
    TDataEngine engine;
    TConfiguration configuration(engine, [](std::uint8_t, const std::string& message) {
      std::cerr << message << "\n";
    });
    configuration.SetFileName(argv[1]);
    configuration.LoadConfiguration();
    if (configuration.AddDatabase(argv[2], "", argv[3]) != TAddDatabaseResult::kAdded) {
      std::cerr << "korvel-server-add-database: " << argv[2] << " not added\n";
      return 1;
    }
  } catch (const std::exception& error) {
    std::cerr << "korvel-server-add-database: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
