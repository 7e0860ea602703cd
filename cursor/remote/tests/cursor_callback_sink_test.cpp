// The server's callbacks during a remote cursor's request reach the
// cursor's own answers: each kind the sink serves, with the values and
// answers it passes either way, and the kinds it leaves to other sinks.

#include "cursor/remote/cursor_callback_sink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {
namespace {

// A cursor that writes down what it was asked and answers as told.
struct TAnsweringCursor {
  // Length in bytes that AskApplyError reads from each image it is given, so the sink must hand
  // over buffers at least this long.
  std::uint16_t Size = 32;
  std::vector<std::string> Calls;
  bool GoOn = false;
  // Starts true while GoOn starts false, so the two answers of a data-loss question differ unless
  // a test sets them.
  bool SetStopAsking = true;
  std::uint8_t Answer = 2;
  std::vector<std::uint8_t> Record;
  std::vector<std::uint8_t> Current;
  std::string ErrorTexts;
  ErrorCode Code = KORVEL_NONE;

  std::uint16_t RecordSize() const { return Size; }
  void ReportProgress(std::int32_t percent) {
    Calls.push_back("progress " + std::to_string(percent));
  }
  void ReportLogMessage(const std::string& text, std::int32_t value) {
    Calls.push_back("log " + text + " " + std::to_string(value));
  }
  void ReportStatusMessage(const std::string& text) { Calls.push_back("status " + text); }
  bool ReportDataLoss(std::int32_t cause, const std::string& context, bool& stopAsking) {
    // The entry is written before stopAsking is overwritten, so its last word shows the value that
    // came in: "ask" for false, "stop" for true.
    Calls.push_back("loss " + std::to_string(cause) + " " + context + " " +
                    (stopAsking ? "stop" : "ask"));
    stopAsking = SetStopAsking;
    return GoOn;
  }
  void AskApplyError(std::int32_t number, const std::uint8_t* current, std::uint8_t& answer,
                     std::uint8_t alreadyRead, std::uint8_t kind, const EKORVELEngineError& error,
                     std::uint8_t* record) {
    Calls.push_back("apply " + std::to_string(number) + " " + std::to_string(alreadyRead) + " " +
                    std::to_string(kind));
    // Copies Size bytes from both pointers whatever length the server sent; the copies outlive the
    // call, so the test can compare them afterwards.
    Record.assign(record, record + Size);
    Current.assign(current, current + Size);
    Code = error.ErrorCode();
    // Bars between the six texts make one comparison show both their content and which accessor
    // each came from, with empty ones still visible.
    ErrorTexts = error.ErrorUserName() + "|" + error.ErrorDatabaseName() + "|" +
                 error.ErrorTableName() + "|" + error.ErrorFieldName() + "|" +
                 error.ErrorIndexName() + "|" + error.ErrorMessage();
    answer = Answer;
  }
};

TEST(CursorCallbackSinkTest, EachKindReachesTheCursorsOwnAnswer) {
  struct Case {
    const char* name;
    TRemoteCallback callback;
    bool served;
    std::vector<std::string> calls;
  };
  // Fills just the four members these kinds need; the rest keep the defaults of TRemoteCallback.
  auto make = [](std::int16_t kind, std::int16_t percent, std::string text, std::uint8_t cause) {
    TRemoteCallback callback;
    callback.Kind = kind;
    callback.Percent = percent;
    callback.Text = std::move(text);
    callback.Cause = cause;
    return callback;
  };
  // A kind that is not served pairs false with an empty call list: the sink must refuse it without
  // asking the cursor anything.
  const std::vector<Case> cases = {
      {"progress", make(wire::kCallbackProgress, 40, "", 0), true, {"progress 40"}},
      {"message with percent",
       make(wire::kCallbackProgressMessage, 7, "Pass 2", 0),
       true,
       {"log Pass 2 7"}},
      {"status", make(wire::kCallbackMessage, 0, "Done", 0), true, {"status Done"}},
      {"data lost", make(wire::kCallbackDataLoss, 0, "record 5", 3), true, {"loss 3 record 5 ask"}},
      // A filter's, a query's, a procedure's and a password callback are
      // other sinks' to answer.
      {"record filter", make(wire::kCallbackRecordFilter, 0, "", 0), false, {}},
      {"query progress", make(wire::kCallbackQueryProgress, 10, "", 0), false, {}},
      {"procedure progress", make(wire::kCallbackProcedureProgress, 10, "x", 0), false, {}},
      {"password", make(wire::kCallbackPassword, 0, "", 0), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAnsweringCursor cursor;
    TCursorCallbackSink sink(cursor);
    // Serving writes answers into the callback, so each case works on a copy of its const entry.
    TRemoteCallback callback = c.callback;
    EXPECT_EQ(sink.ServeRemoteCallback(callback), c.served);
    // Comparing the whole list also catches a second, unwanted call, not just a missing one.
    EXPECT_EQ(cursor.Calls, c.calls);
  }
}

// Runs the four combinations of the two answers, so a sink that swapped them or passed back a
// constant would fail in at least one.
TEST(CursorCallbackSinkTest, ADataLossQuestionCarriesBothAnswersBack) {
  for (const bool goOn : {false, true}) {
    for (const bool stop : {false, true}) {
      TAnsweringCursor cursor;
      cursor.GoOn = goOn;
      cursor.SetStopAsking = stop;
      TCursorCallbackSink sink(cursor);
      TRemoteCallback callback;
      callback.Kind = wire::kCallbackDataLoss;
      callback.StopAsking = !stop;  // the server's starting value reaches the cursor
      // Starts as the opposite of the expected answer: if the sink left the member alone, the
      // check below would fail.
      callback.Continue = !goOn;
      ASSERT_TRUE(sink.ServeRemoteCallback(callback));
      EXPECT_EQ(callback.Continue, goOn);
      EXPECT_EQ(callback.StopAsking, stop);
      // Takes the word after the last space of the entry. With stop true the callback started at
      // false, so the cursor must have noted "ask".
      EXPECT_EQ(cursor.Calls.at(0).substr(cursor.Calls.at(0).rfind(' ') + 1),
                stop ? "ask" : "stop");
    }
  }
}

TEST(CursorCallbackSinkTest, ARecordErrorHandsWholeBuffersAndTheServersTexts) {
  // Images shorter and longer than the cursor's buffers: cut or padded.
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{5}, std::size_t{32}, std::size_t{50}}) {
    SCOPED_TRACE(length);
    TAnsweringCursor cursor;
    TCursorCallbackSink sink(cursor);
    TRemoteCallback callback;
    callback.Kind = wire::kCallbackRecordError;
    // Record bytes count up from 1 and SecondRecord bytes down from 200, reaching 50 and 151 at
    // the longest. None is zero, so padding can't be mistaken for data, and the two images can't
    // be mixed up unnoticed.
    for (std::size_t i = 0; i < length; ++i) {
      callback.Record.push_back(static_cast<std::uint8_t>(i + 1));
      callback.SecondRecord.push_back(static_cast<std::uint8_t>(200 - i));
    }
    // Three different values show where each member lands: Value as the number, Flag as
    // alreadyRead and ExtraFlag as kind, which gives "apply 17 1 2".
    callback.Value = 17;
    callback.Flag = 1;
    callback.ExtraFlag = 2;
    callback.Error.Texts = {"user", "db", "Claims", "Amount", "ByAmount", "detail", "", ""};
    ASSERT_TRUE(sink.ServeRemoteCallback(callback));
    EXPECT_EQ(cursor.Calls, std::vector<std::string>{"apply 17 1 2"});
    // The cursor's default Answer, brought back through the answer reference into Action.
    EXPECT_EQ(callback.Action, 2);
    ASSERT_EQ(cursor.Record.size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) {
      // For length 5, bytes 0 to 4 are 1 to 5 and bytes 5 to 31 are zero; for length 50 only 1 to
      // 32 arrive.
      EXPECT_EQ(cursor.Record[i], i < length ? i + 1 : 0) << i;
      EXPECT_EQ(cursor.Current[i], i < length ? 200 - i : 0) << i;
    }
    EXPECT_EQ(cursor.Code, KORVEL_REMOTECALLBACK);
    EXPECT_EQ(cursor.ErrorTexts, "user|db|Claims|Amount|ByAmount|detail");
  }
}

}  // namespace
}  // namespace korvel
