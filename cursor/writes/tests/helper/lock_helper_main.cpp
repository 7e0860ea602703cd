// A second process for the record-lock tests: opens a table of a directory
// shared and runs one command per line from stdin on its record n, answering
// "ok" or "error <code>" for each:
//   protocol <0|1>     the session's lock protocol
//   edit <n>           read record n, then read it again for edit
//   modify <n> <code>  record n (the one being edited, else read now) with
//                      field 3 set to code, written
//   delete <n>         record n read and deleted
//   lock <n>, unlock <n>
//   holds <n>          "ok 1" when this process's cursor holds the lock
// Arguments: <directory path> <table>. Prints "ready" once open; ends at
// end of input.

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"

namespace {

using namespace korvel;

void Read(TDataCursor& cursor, std::int32_t n, std::vector<std::uint8_t>& image) {
  cursor.GotoPhysicalRecord(n);
  const ErrorCode code = cursor.GetCurRecord(image.data(), false);
  if (code != KORVEL_NONE) cursor.RaiseTableError(code);
}

std::string Run(TDataCursor& cursor, TDataSession& session, const std::string& line,
                std::vector<std::uint8_t>& image, std::int32_t& editing) {
  std::istringstream in(line);
  std::string verb;
  std::int32_t n = 0;
  in >> verb >> n;
  if (verb == "protocol") {
    session.SetLockProtocol(static_cast<std::uint8_t>(n));
  } else if (verb == "edit") {
    Read(cursor, n, image);
    const ErrorCode code = cursor.GetCurRecord(image.data(), true);
    if (code != KORVEL_NONE) cursor.RaiseTableError(code);
    editing = n;
  } else if (verb == "modify") {
    std::int32_t value = 0;
    in >> value;
    if (editing != n) Read(cursor, n, image);
    cursor.SetFieldValue(3, image.data(), false, true, &value);
    editing = 0;
    cursor.ModifyRecord(image.data(), true, false, true);
  } else if (verb == "delete") {
    Read(cursor, n, image);
    cursor.DeleteRecord(image.data(), true);
  } else if (verb == "lock") {
    cursor.LockRecord(n);
  } else if (verb == "unlock") {
    cursor.UnlockRecord(n);
  } else if (verb == "holds") {
    return cursor.HoldsRecordLock(n) ? "ok 1" : "ok 0";
  } else {
    return "error unknown";
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  {
    TDataSession session(engine);
    session.SetLockRetryCount(1);
    session.SetLockWaitTime(1);
    session.SetStrictChangeDetection(true);
    TDataDirectory& directory = session.OpenDirectory("db", argv[1], false, false, 0);
    {
      TDataCursor cursor(directory);
      cursor.SetTableName(argv[2]);
      cursor.OpenCursor();
      cursor.SelectIndexNumber(kNaturalOrderSlot);
      std::vector<std::uint8_t> image(cursor.RecordSize());
      std::int32_t editing = 0;
      std::cout << "ready" << std::endl;
      std::string line;
      while (std::getline(std::cin, line)) {
        std::string answer;
        try {
          answer = Run(cursor, session, line, image, editing);
        } catch (const EKORVELEngineError& error) {
          answer = "error " + std::to_string(error.ErrorCode());
        }
        std::cout << answer << std::endl;
      }
      cursor.CloseCursor(false);
    }
    session.CloseDirectory(&directory, true);
  }
  engine.StopEngine();
  return 0;
}
