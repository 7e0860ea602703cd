// Four processes add 1 to the same few records at once, each read and
// written under record locks, under either lock protocol or both mixed,
// each increment on its own or in transactions: no update may be lost, so
// the counters end exactly as high as the increments the processes made.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cursor/indexes/tests/index_table_fixture.h"
#include "cursor/writes/write_locks.h"
#include "testing/helper_program.h"
#include "testing/line_process.h"

namespace korvel {
namespace {

using testing::Definition;
using testing::LineProcess;
using testing::TRow;

constexpr std::int32_t kProcesses = 4;
constexpr std::int32_t kRecords = 3;
constexpr std::int32_t kRounds = 40;

class ProcessIncrementTest : public testing::IndexTableFixture {
 protected:
  void SetUp() override {
    // Code, the counter, has a non-unique index: every increment moves a
    // key too.
    Create(Definition("", {1}, true), {Definition("ByCode", {3}, false)});
    for (std::int32_t i = 1; i <= kRecords; ++i) Add(TRow{i, "N" + std::to_string(i), 0});
    cursor_->CloseCursor(false);
    cursor_.reset();
  }

  // The counters' sum, read back by an exclusive cursor; the indexes are
  // checked against the records.
  std::int64_t CounterSum() {
    cursor_ = NewCursor("Claims");
    cursor_->SetExclusive(true);
    cursor_->OpenCursor();
    cursor_->SelectIndexNumber(kNaturalOrderSlot);
    std::int64_t sum = 0;
    std::vector<std::uint8_t> image(cursor_->RecordSize());
    for (std::int32_t n = 1; n <= kRecords; ++n) {
      cursor_->GotoPhysicalRecord(n);
      EXPECT_EQ(cursor_->GetCurRecord(image.data(), false), KORVEL_NONE);
      std::int32_t code = 0;
      bool isNull = false;
      cursor_->GetFieldValue(3, image.data(), isNull, &code);
      model_[n].Code = code;
      sum += code;
    }
    ExpectIndexesMatchModel();
    cursor_->CloseCursor(false);
    cursor_.reset();
    return sum;
  }
};

TEST_F(ProcessIncrementTest, NoUpdateIsLost) {
  struct Case {
    const char* name;
    std::uint8_t protocols[kProcesses];
    std::int32_t perTransaction;
  };
  const Case cases[] = {
      {"pessimistic", {kPessimisticLocking, kPessimisticLocking, kPessimisticLocking,
                       kPessimisticLocking}, 0},
      {"optimistic", {kOptimisticLocking, kOptimisticLocking, kOptimisticLocking,
                      kOptimisticLocking}, 0},
      {"both", {kPessimisticLocking, kOptimisticLocking, kPessimisticLocking,
                kOptimisticLocking}, 0},
      {"pessimistic in transactions", {kPessimisticLocking, kPessimisticLocking,
                                       kPessimisticLocking, kPessimisticLocking}, 5},
      {"optimistic in transactions", {kOptimisticLocking, kOptimisticLocking,
                                      kOptimisticLocking, kOptimisticLocking}, 5},
      {"both in transactions", {kPessimisticLocking, kOptimisticLocking, kPessimisticLocking,
                                kOptimisticLocking}, 5},
  };
  std::int64_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<LineProcess>> processes;
    for (const std::uint8_t protocol : c.protocols) {
      processes.push_back(std::make_unique<LineProcess>(
          std::vector<std::string>{testing::HelperProgram(KORVEL_INCREMENT_HELPER),
                                   directory_->DirectoryPath(), "Claims", std::to_string(protocol),
                                   std::to_string(kRecords), std::to_string(kRounds),
                                   std::to_string(c.perTransaction)},
          "ready"));
    }
    for (auto& process : processes) process->Send("go");
    for (auto& process : processes) {
      const std::string answer = process->ReadLine();
      EXPECT_EQ(answer.substr(0, answer.find(' ', 5)), "done " + std::to_string(kRounds))
          << answer;
    }
    processes.clear();
    expected += kProcesses * kRounds;
    EXPECT_EQ(CounterSum(), expected);
  }
}

}  // namespace
}  // namespace korvel
