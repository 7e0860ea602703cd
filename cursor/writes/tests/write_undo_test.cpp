// The journal of a write attempt against a model: steps taken back last
// first, a failing undo step named and skipped, nothing left after commit.

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "cursor/writes/write_undo.h"

namespace korvel {
namespace {

TEST(WriteUndoTest, RandomStepsAreTakenBackToTheStartingState) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<int> state(8, 0);
    const std::vector<int> start = state;
    TWriteUndo undo;
    std::vector<std::string> broken;
    const int steps = static_cast<int>(random() % 20);
    for (int i = 0; i < steps; ++i) {
      const std::size_t at = random() % state.size();
      const int before = state[at];
      state[at] = static_cast<int>(random() % 100);
      // Order matters: the same cell may change several times.
      undo.Add("cell " + std::to_string(at), [&state, at, before] { state[at] = before; });
      undo.CheckInvariants();
    }
    EXPECT_EQ(undo.Size(), static_cast<std::size_t>(steps));
    EXPECT_TRUE(undo.Undo().empty());
    EXPECT_EQ(state, start);
    EXPECT_EQ(undo.Size(), 0u);
  }
}

TEST(WriteUndoTest, FailingStepIsNamedAndTheOthersStillRun) {
  std::vector<int> order;
  TWriteUndo undo;
  undo.Add("first", [&] { order.push_back(1); });
  undo.Add("second", [] { throw std::runtime_error("cannot"); });
  undo.Add("third", [&] { order.push_back(3); });
  const auto failed = undo.Undo();
  EXPECT_EQ(failed, std::vector<std::string>{"second"});
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

TEST(WriteUndoTest, CommitDropsEverything) {
  int undone = 0;
  TWriteUndo undo;
  undo.Add("step", [&] { ++undone; });
  undo.Commit();
  EXPECT_TRUE(undo.Committed());
  EXPECT_NO_THROW(undo.CheckInvariants());
  EXPECT_TRUE(undo.Undo().empty());
  EXPECT_EQ(undone, 0);
  undo.Add("", nullptr);
  EXPECT_THROW(undo.CheckInvariants(), std::logic_error);
}

}  // namespace
}  // namespace korvel
