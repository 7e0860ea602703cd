// The server's handling of request 720's expression tree: any bytes go
// through the same path as a client's filter (the received-mode reader,
// the cursor's verifier, the filter list), and a filter that is accepted
// is activated over a few records and walked. The first byte picks the
// client's version (bit 0: a client of the older node numbering), the
// second the after-others and with-costs flags; the rest is the tree.
// Only engine errors may leave.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "fuzz/evaluator_support.h"
#include "fuzz/fuzz_tables.h"
#include "server/received_filter.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "testing/engine_test_support.h"

namespace {

using namespace korvel;

constexpr std::int64_t kOldClient = 40500;
constexpr std::int64_t kCurrentClient = 43000;

// A table of the evaluator targets' columns in the memory database, with
// a few rows, and an open cursor on it.
struct TFilterTarget {
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  TDataCursor* Cursor = nullptr;

  TFilterTarget() {
    Session = std::make_unique<TDataSession>(fuzz::Engine());
    Directory = &Session->OpenDirectory("Memory", "", false, false, 0);
    TTableDefinition definition;
    std::int16_t n = 0;
    for (const fuzz::TFuzzColumn& column : fuzz::kFuzzColumns) {
      const bool text = column.Type == field_type::kString;
      definition.Fields.push_back(testing::MakeField(
          ++n, column.Name, column.Type,
          static_cast<std::uint16_t>(text ? column.Size - 1 : 0), column.Subtype));
    }
    TDataTable& table = Directory->CreateTable("Fuzz", false, definition);
    Directory->CloseTable(&table, false, false, false, false);
    Cursor = new TDataCursor(*Directory);  // the directory owns it
    Cursor->SetTableName("Fuzz");
    Cursor->OpenCursor();
    std::vector<std::uint8_t> record(Cursor->RecordSize());
    for (std::int32_t i = 0; i < 4; ++i) {
      Cursor->InitRecordBuffer(record.data());
      const std::int32_t value = i * 7 - 3;
      Cursor->SetFieldValue(6, record.data(), false, false, &value);
      char name[41] = "abc";
      name[0] = static_cast<char>('a' + i);
      Cursor->SetFieldValue(1, record.data(), false, false, name);
      Cursor->AppendRecord(record.data(), false, false, false, false, true);
    }
  }
};

TFilterTarget& Target() {
  static TFilterTarget* target = new TFilterTarget();
  return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  TDataCursor& cursor = *Target().Cursor;
  const std::int64_t version = (data[0] & 1) != 0 ? kOldClient : kCurrentClient;
  TFilter* filter = nullptr;
  try {
    filter = AddReceivedExpressionFilter(cursor, std::span<const std::uint8_t>(data + 2, size - 2),
                                         version, (data[1] & 1) != 0, (data[1] & 2) != 0);
  } catch (const EKORVELEngineError&) {
    return 0;
  }
  try {
    cursor.ActivateFilter(filter);
    cursor.SetToBegin();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    for (int i = 0; i < 8 && cursor.GetNextRecord(record.data()) == KORVEL_NONE; ++i) {
    }
  } catch (const EKORVELEngineError&) {
  }
  cursor.DropFilter(filter);
  return 0;
}
