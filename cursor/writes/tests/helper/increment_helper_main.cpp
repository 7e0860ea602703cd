// A second process for the lost-update tests: opens a table of a directory
// shared and adds 1 to field 3 (an integer) of records 1..<records>, one
// after the other round and round, <rounds> times in all, each increment
// read and written under the session's lock protocol:
// - pessimistic: the record read for edit (locked), then written releasing
//   the lock;
// - optimistic: the record read, then written; the write refuses (8708)
//   when another user changed it since, and the increment starts again.
// A record locked by another user (10258) starts the increment again too.
// With <per transaction> above 0 the increments run in transactions of that
// many; a failure inside one rolls it back and the whole transaction runs
// again.
// Arguments: <directory path> <table> <protocol 0|1> <records> <rounds>
// <per transaction>. Prints "ready", waits for "go", prints "done <n>
// <retries>" at the end, or "error <code> <text>" for any other failure.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/writes/write_locks.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"

namespace {

using namespace korvel;

constexpr std::int32_t kCounterField = 3;

bool Retryable(ErrorCode code) {
  return code == KORVEL_RECLOCKFAILED || code == KORVEL_KEYORRECDELETED;
}

// One increment of record n; a refusal raises.
void Increment(TDataCursor& cursor, bool pessimistic, std::int32_t n,
               std::vector<std::uint8_t>& image) {
  cursor.GotoPhysicalRecord(n);
  ErrorCode code = cursor.GetCurRecord(image.data(), false);
  if (code != KORVEL_NONE) cursor.RaiseTableError(code);
  if (pessimistic) {
    code = cursor.GetCurRecord(image.data(), true);
    if (code != KORVEL_NONE) cursor.RaiseTableError(code);
  }
  std::int32_t value = 0;
  bool isNull = false;
  cursor.GetFieldValue(kCounterField, image.data(), isNull, &value);
  ++value;
  cursor.SetFieldValue(kCounterField, image.data(), false, true, &value);
  cursor.ModifyRecord(image.data(), true, false, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return 2;
  const std::int32_t protocol = std::atoi(argv[3]);
  const std::int32_t records = std::atoi(argv[4]);
  const std::int32_t rounds = std::atoi(argv[5]);
  const std::int32_t perTransaction = std::atoi(argv[6]);
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  int status = 0;
  {
    TDataSession session(engine);
    session.SetLockProtocol(static_cast<std::uint8_t>(protocol));
    // Short waits: a refused lock is retried by the loop below, which
    // also lets go of a transaction's locks in between.
    session.SetLockRetryCount(20);
    session.SetLockWaitTime(1);
    TDataDirectory& directory = session.OpenDirectory("db", argv[1], false, false, 0);
    {
      TDataCursor cursor(directory);
      cursor.SetTableName(argv[2]);
      cursor.OpenCursor();
      cursor.SelectIndexNumber(kNaturalOrderSlot);
      std::vector<std::uint8_t> image(cursor.RecordSize());
      std::cout << "ready" << std::endl;
      std::string line;
      if (!std::getline(std::cin, line) || line != "go") return 3;
      const bool pessimistic = protocol == kPessimisticLocking;
      std::int32_t done = 0;
      std::int64_t retries = 0;
      try {
        while (done < rounds) {
          const std::int32_t batch =
              perTransaction > 0 ? std::min(perTransaction, rounds - done) : 1;
          if (perTransaction > 0) directory.StartTransaction(false);
          std::int32_t inBatch = 0;
          try {
            while (inBatch < batch) {
              const std::int32_t n = (done + inBatch) % records + 1;
              try {
                Increment(cursor, pessimistic, n, image);
                ++inBatch;
              } catch (const EKORVELEngineError& error) {
                if (!Retryable(error.ErrorCode())) throw;
                cursor.CancelRecord();
                ++retries;
                // Inside a transaction a refused lock may wait for one this
                // transaction keeps from another process: start it again.
                if (perTransaction > 0) throw;
              }
            }
            if (perTransaction > 0) directory.CommitTransaction(false, true, false);
            done += inBatch;
          } catch (const EKORVELEngineError& error) {
            if (perTransaction == 0 || !Retryable(error.ErrorCode())) throw;
            directory.RollbackTransaction(false);
          }
        }
        std::cout << "done " << done << " " << retries << std::endl;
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
