// A second process for the appending tests: opens a table of a directory
// shared, like any user, and appends records through a cursor, each append
// on its own, so that its writes interleave with another process's through
// the lock file.
// Arguments: <directory path> <table> <first id> <count> [rows per
// transaction]; with the last, the appends run in transactions of the
// directory of that many rows each (the last may be shorter).
// Record i gets Id i, Name "N<i>" and Code i % 37. Prints "ready", waits for
// a line "go" on stdin, prints "at <k>" after every 50 appends and "done
// <k>" at the end, or "error <code>" when an append fails.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"

int main(int argc, char** argv) {
  using namespace korvel;
  if (argc < 5) return 2;
  const std::string path = argv[1];
  const std::string table = argv[2];
  const std::int32_t first = std::atoi(argv[3]);
  const std::int32_t count = std::atoi(argv[4]);
  const std::int32_t perTransaction = argc > 5 ? std::atoi(argv[5]) : 0;
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  int status = 0;
  {
    TDataSession session(engine);
    TDataDirectory& directory = session.OpenDirectory("db", path, false, false, 0);
    {
      TDataCursor cursor(directory);
      cursor.SetTableName(table);
      cursor.OpenCursor();
      std::cout << "ready" << std::endl;
      std::string line;
      if (!std::getline(std::cin, line) || line != "go") return 3;
      std::vector<std::uint8_t> image(cursor.RecordSize());
      std::int32_t done = 0;
      try {
        for (std::int32_t id = first; id < first + count; ++id) {
          if (perTransaction > 0 && (id - first) % perTransaction == 0)
            directory.StartTransaction(false);
          cursor.ClearRecordBuffer(image.data());
          const std::string name = "N" + std::to_string(id);
          const std::int32_t code = id % 37;
          cursor.SetFieldValue(1, image.data(), false, false, &id);
          cursor.SetFieldValue(2, image.data(), false, false, name.c_str());
          cursor.SetFieldValue(3, image.data(), false, false, &code);
          cursor.AppendRecord(image.data(), false, false, false, false, false);
          ++done;
          if (perTransaction > 0 && (done % perTransaction == 0 || id + 1 == first + count))
            directory.CommitTransaction(false, true, false);
          if (done % 50 == 0) std::cout << "at " << done << std::endl;
        }
        std::cout << "done " << done << std::endl;
      } catch (const EKORVELEngineError& error) {
        std::cout << "error " << error.ErrorCode() << " " << error.what() << std::endl;
        status = 1;
      }
      cursor.CloseCursor(false);
    }
    session.CloseDirectory(&directory, true);
  }
  engine.StopEngine();
  return status;
}
