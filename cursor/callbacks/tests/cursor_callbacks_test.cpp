/*
 * Checks that each callback reaches its own routine with its own user data, and that rebinding,
 * clearing and restoring touch the reports but not the apply-error question. The routines append a
 * line to the shared list `heard`, and ReportAll fires all five calls in a fixed order, so one
 * comparison of the list shows who was called, with what data and in which order.
 */
#include "cursor/callbacks/cursor_callbacks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

// What the routines saw: "<kind>@<user data>:<text or value>".
std::vector<std::string> heard;

std::string Tag(void* data) { return std::to_string(reinterpret_cast<std::uintptr_t>(data)); }
void OnLog(void* data, const std::string& text, std::int32_t value) {
  heard.push_back("log@" + Tag(data) + ":" + text + std::to_string(value));
}
void OnStatus(void* data, const std::string& text) { heard.push_back("status@" + Tag(data) + ":" + text); }
void OnProgress(void* data, std::int32_t percent) {
  heard.push_back("progress@" + Tag(data) + ":" + std::to_string(percent));
}
void OnDataLoss(void* data, std::int32_t cause, const std::string&, bool& continueOn,
                bool& stopAsking) {
  heard.push_back("loss@" + Tag(data) + ":" + std::to_string(cause));
  // ReportAll asks with cause 2, so the installed routine answers stop, the opposite of the
  // default without a routine.
  continueOn = cause != 2;
  stopAsking = true;
}
void OnApplyError(void* data, std::int32_t recordNumber, std::int32_t, std::uint8_t& answer,
                  std::uint8_t, std::uint8_t, const EKORVELEngineError&, std::uint8_t*,
                  const std::uint8_t*) {
  heard.push_back("apply@" + Tag(data) + ":" + std::to_string(recordNumber));
  // 3 differs from the 9 that ReportAll presets and from the 0 that ApplyError writes, so it can
  // only come from here.
  answer = 3;
}

// The pointer only carries a number for Tag to print and is never dereferenced: Data(4) shows up
// as "4".
void* Data(std::uintptr_t n) { return reinterpret_cast<void*>(n); }

void ReportAll(const TCursorCallbacks& callbacks, bool& goesOn, std::uint8_t& answer) {
  callbacks.Log("l", 1);
  callbacks.Status("s");
  callbacks.Percent(50);
  bool stop = false;
  goesOn = callbacks.DataLoss(2, "ctx", stop);
  const EKORVELEngineError error(KORVEL_KEYVIOL);
  // A leftover value, so that reading 0 afterwards proves ApplyError reset it.
  answer = 9;
  callbacks.ApplyError(7, 0, answer, 0, 0, error, nullptr, nullptr);
}

TEST(CursorCallbacksTest, EachReportReachesItsRoutineWithItsDataOrNothing) {
  TCursorCallbacks callbacks;
  // Starts as the opposite of the expected result, so the check below cannot pass by accident.
  bool goesOn = false;
  std::uint8_t answer = 0;
  // The list outlives a single test, so it is emptied before a pass is compared.
  heard.clear();
  ReportAll(callbacks, goesOn, answer);
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(goesOn);     // no question asked: the operation goes on
  EXPECT_EQ(answer, 0);    // and an apply error raises
  EXPECT_FALSE(callbacks.AnyReport());

  callbacks.SetLog(Data(1), OnLog);
  callbacks.SetStatus(Data(2), OnStatus);
  callbacks.SetProgress(Data(3), OnProgress);
  callbacks.SetDataLoss(Data(4), OnDataLoss);
  callbacks.SetApplyError(Data(5), OnApplyError);
  callbacks.CheckInvariants();
  ReportAll(callbacks, goesOn, answer);
  EXPECT_EQ(heard, (std::vector<std::string>{"log@1:l1", "status@2:s", "progress@3:50",
                                             "loss@4:2", "apply@5:7"}));
  EXPECT_FALSE(goesOn);
  EXPECT_EQ(answer, 3);

  // A server thread takes over the installed reports' data only.
  callbacks.SetStatus(Data(8), nullptr);
  // Data(8) came with a null routine; had the slot kept it, this call would throw.
  callbacks.CheckInvariants();
  callbacks.BindReportsTo(Data(6));
  heard.clear();
  ReportAll(callbacks, goesOn, answer);
  // The status line is gone, and the apply-error question still carries 5 rather than 6.
  EXPECT_EQ(heard, (std::vector<std::string>{"log@6:l1", "progress@6:50", "loss@6:2",
                                             "apply@5:7"}));
}

TEST(CursorCallbacksTest, ClosingDropsTheReportsAndARestoreBringsThemBack) {
  TCursorCallbacks callbacks;
  callbacks.SetLog(Data(1), OnLog);
  callbacks.SetProgress(Data(3), OnProgress);
  callbacks.SetApplyError(Data(5), OnApplyError);
  // A copy by value, so clearing the original leaves these slots intact.
  const TCursorCallbacks saved = callbacks;
  callbacks.ClearReports();
  EXPECT_FALSE(callbacks.AnyReport());
  callbacks.CheckInvariants();
  bool goesOn = false;
  std::uint8_t answer = 0;
  heard.clear();
  ReportAll(callbacks, goesOn, answer);
  EXPECT_EQ(heard, (std::vector<std::string>{"apply@5:7"}));  // the question stays

  // Changed after the copy was taken: `saved` still holds 5, so "apply@9" below shows that the
  // restore skipped this slot.
  callbacks.SetApplyError(Data(9), OnApplyError);
  callbacks.RestoreReports(saved);
  EXPECT_TRUE(callbacks.AnyReport());
  heard.clear();
  ReportAll(callbacks, goesOn, answer);
  EXPECT_EQ(heard, (std::vector<std::string>{"log@1:l1", "progress@3:50", "apply@9:7"}));
  EXPECT_EQ(callbacks.Progress().Data, Data(3));
}

}  // namespace
}  // namespace korvel
