// The journal of a write attempt against a model: steps taken back last
// first, a failing undo step named and skipped, nothing left after commit.

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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

// Plain entries and closures interleave: each is taken back in reverse
// order, an entry with the bytes and numbers it was given (copied when
// added, so the caller's buffer may change meanwhile), a failing entry is
// named and the rest still run.
TEST(WriteUndoTest, PlainEntriesAreTakenBackWithTheirBytes) {
  std::vector<std::string> order;
  TWriteUndo undo;
  std::vector<std::uint8_t> image{1, 2, 3, 4};
  const std::vector<std::uint8_t> key{9, 8};
  undo.AddEntry("image", 1, 0, 17, image);
  undo.Add("closure", [&] { order.push_back("closure"); });
  undo.AddEntry("keys", 2, 5, 23, key, image);
  undo.AddEntry("broken", 3, 0, 0);
  image.assign(4, 0);  // the journal holds its own copy
  EXPECT_NO_THROW(undo.CheckInvariants());
  EXPECT_EQ(undo.Size(), 4u);
  const auto failed = undo.Undo([&](const TUndoEntry& entry) {
    const std::vector<std::uint8_t> first(entry.First.begin(), entry.First.end());
    const std::vector<std::uint8_t> second(entry.Second.begin(), entry.Second.end());
    switch (entry.Kind) {
      case 1:
        EXPECT_EQ(entry.Record, 17);
        EXPECT_EQ(first, (std::vector<std::uint8_t>{1, 2, 3, 4}));
        EXPECT_TRUE(second.empty());
        order.push_back("image");
        break;
      case 2:
        EXPECT_EQ(entry.Slot, 5);
        EXPECT_EQ(entry.Record, 23);
        EXPECT_EQ(first, key);
        EXPECT_EQ(second, (std::vector<std::uint8_t>{1, 2, 3, 4}));
        order.push_back("keys");
        break;
      default:
        throw std::runtime_error("cannot");
    }
  });
  EXPECT_EQ(failed, std::vector<std::string>{"broken"});
  EXPECT_EQ(order, (std::vector<std::string>{"keys", "closure", "image"}));
  EXPECT_EQ(undo.Size(), 0u);
  // Without a routine an entry cannot be taken back: it is named.
  undo.AddEntry("orphan", 1, 0, 0);
  EXPECT_EQ(undo.Undo(), std::vector<std::string>{"orphan"});
  EXPECT_THROW(undo.AddEntry("no kind", 0, 0, 0), std::logic_error);
  undo.AddEntry("kept", 1, 0, 0, key);
  undo.Commit();
  EXPECT_NO_THROW(undo.CheckInvariants());
}

}  // namespace
}  // namespace korvel
