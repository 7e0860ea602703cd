/*
 * Checks an event from creation through setting and resetting to closing, with each wait answering
 * timeout, signalled or failed as a code. Copies of a TSignal share one event, so closing one
 * variable leaves the others usable.
 */
#include "foundation/signals.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvel {
namespace {

TEST(Signals, WaitReportsItsOutcomeAsACode) {
  TSignal signal = CreateSignal();
  ASSERT_TRUE(signal);
  EXPECT_EQ(WaitSignal(signal, 0), kWaitTimeout);  // created not set
  EXPECT_EQ(WaitSignal(signal, 10), kWaitTimeout);
  EXPECT_TRUE(SetSignal(signal));
  EXPECT_EQ(WaitSignal(signal, 0), kWaitSignalled);
  EXPECT_EQ(WaitSignal(signal, kInfiniteWait), kWaitSignalled);  // manual reset
  EXPECT_TRUE(ResetSignal(signal));
  EXPECT_EQ(WaitSignal(signal, 0), kWaitTimeout);
  CloseSignal(signal);
  EXPECT_FALSE(signal);
}

TEST(Signals, NoSignalFailsCleanly) {
  TSignal none;
  EXPECT_FALSE(SetSignal(none));
  EXPECT_FALSE(ResetSignal(none));
  EXPECT_EQ(WaitSignal(none, 0), kWaitFailed);
  CloseSignal(none);
  EXPECT_FALSE(none);
}

TEST(Signals, ClosingOneVariableLeavesAWaiterOnItsCopySafe) {
  TSignal signal = CreateSignal();
  TSignal waiterCopy = signal;
  int outcome = -1;
  // The copy is captured by value, so closing signal cannot empty it; join makes the write to
  // outcome visible before it is read.
  std::thread waiter([&, copy = waiterCopy] { outcome = WaitSignal(copy, kInfiniteWait); });
  CloseSignal(signal);  // the waiter's copy keeps the event alive
  SetSignal(waiterCopy);
  waiter.join();
  EXPECT_EQ(outcome, kWaitSignalled);
}

}  // namespace
}  // namespace korvel
