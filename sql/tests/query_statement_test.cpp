// The statement handle: parameter binding, execution errors, the plan
// text, the five callbacks, registration with the directory, the remote
// seam, rights, and what a preparation leaves in the handle.

#include <cstring>
#include <string>
#include <vector>

#include "foundation/native_value.h"
#include "sql/plan_lines.h"
#include "sql/tests/sql_test_support.h"
#include "testing/engine_test_support.h"

namespace korvel::testing {
namespace {

// These tests drive one statement handle, statement_, through preparing, binding and executing
// SQL, then read its state back through Params, Plan and the query block that Query() returns.
// Bytes, Int32Bytes and Param build the values to bind, NodeText reads a bound node back, and
// ExecMessage and RaisedCode turn a raised engine error into something to compare. Most groups
// prepare a text first, because parameters and source tables come from the prepared text, and a
// new preparation replaces what the last one left. Later tests work on the handle's surroundings:
// its callbacks, its entry in the directory, the rights handler of the session and the consistency
// check of the query model.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The bytes are stored in native order, the same order LoadNative uses to read the node back, and
// there are always four of them, the size a dtInteger parameter must have.
std::vector<std::uint8_t> Int32Bytes(std::int32_t value) {
  std::vector<std::uint8_t> bytes(4);
  StoreNative(bytes.data(), value);
  return bytes;
}

// The result holds a span over the caller's bytes, not a copy, so the vector must live until
// BindParams has run. That is why the tests keep values in named locals; an inline {} works only
// because the temporary lasts to the end of the full expression that contains the call.
TStatementParam Param(std::uint8_t type, const std::vector<std::uint8_t>& bytes,
                      std::uint8_t subType = 0, bool isNull = false, std::uint8_t scale = 0) {
  return TStatementParam{type, subType, scale, isNull, std::span<const std::uint8_t>(bytes)};
}

// Copies DataSize() bytes, terminator and embedded zeros included, instead of stopping at the
// first zero. Expected strings must therefore count the terminator: "abc" bound as a string
// compares equal to the four bytes of std::string("abc\0", 4).
std::string NodeText(const TExpToken& node) {
  return std::string(reinterpret_cast<const char*>(node.Value()),
                     static_cast<std::size_t>(node.DataSize()));
}

class QueryStatementTest : public ::testing::Test, protected SqlFixture {
 protected:
  // The 11950 error an action raises (its message), or "" when none.
  template <class F>
  std::string ExecMessage(F&& action) {
    // Only engine errors are caught, so another kind of exception escapes and fails the test. The
    // code and database name are checked here, which means ExecMessage suits only errors of code
    // KORVEL_SQLEXEC; RaisedCode is for actions that may fail with a different code.
    try {
      action();
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_SQLEXEC);
      EXPECT_EQ(error.ErrorDatabaseName(), "Memory");
      return error.ErrorMessage();
    }
    return "";
  }
};

// ---------------------------------------------------------------------------
// Binding

TEST_F(QueryStatementTest, BoundValuesTakeTheirTypeAndStorageSizedFromTheValue) {
  // Prepare gives back an error when it fails and an empty result when it succeeds, so
  // ASSERT_FALSE here means the text was accepted.
  ASSERT_FALSE(Prepare("SELECT a FROM t WHERE a = ? AND b = ? AND c = ? AND d = ? AND e = ?"));
  ASSERT_EQ(statement_->ParamCount(), 5);
  const auto integer = Int32Bytes(42);
  const auto text = Bytes("abc");
  // The explicit length of 5 is needed: built from the literal alone, the string would end at the
  // zero and the bytes after it would never reach the binding. The node must end up with 3 bytes,
  // "xy" and its terminator.
  const auto terminated = Bytes(std::string("xy\0zz", 5));
  const auto memo = Bytes(std::string(2000, 'm'));
  const auto binary = Bytes(std::string(3000, 'b'));
  const std::vector<TStatementParam> params = {
      Param(dtInteger, integer),      Param(dtString, text), Param(dtString, terminated),
      Param(dtBlob, memo, sbtMemo),   Param(dtBlob, binary),
  };
  statement_->BindParams(params);
  const auto& nodes = statement_->Params();
  EXPECT_EQ(nodes[0]->DataType, dtInteger);
  EXPECT_EQ(nodes[0]->DataSize(), 4);
  EXPECT_EQ(LoadNative<std::int32_t>(nodes[0]->Value()), 42);
  EXPECT_FALSE(nodes[0]->IsNull);
  EXPECT_EQ(nodes[1]->DataType, dtString);
  EXPECT_EQ(NodeText(*nodes[1]), std::string("abc\0", 4));
  EXPECT_EQ(NodeText(*nodes[2]), std::string("xy\0", 3));  // up to the terminator
  EXPECT_EQ(nodes[3]->DataType, dtBlob);
  EXPECT_EQ(nodes[3]->SubType, sbtMemo);
  // The subtype makes the difference between the two BLOBs. The memo is stored as 2000 characters
  // plus one zero, 2001 bytes, while the plain BLOB keeps exactly its 3000 bytes with nothing
  // added.
  EXPECT_EQ(nodes[3]->DataSize(), 2001);  // the memo keeps a terminator
  EXPECT_EQ(nodes[3]->Value()[2000], 0);
  EXPECT_EQ(nodes[4]->DataSize(), 3000);  // BLOBs are not cut
  EXPECT_EQ(std::memcmp(nodes[4]->Value(), binary.data(), binary.size()), 0);
  statement_->CheckInvariants();
}

TEST_F(QueryStatementTest, OversizeValuesAreCutAtTheLargestFieldSize) {
  ASSERT_FALSE(Prepare("SELECT a FROM t WHERE a = ? AND b = ? AND c = ?"));
  // The limit counts the terminator: of 5000 characters, 512 are kept and a zero makes 513, which
  // is kMaxParamValueSize. The wide value has an odd length of 1001 bytes; its cut must fall on an
  // even count, so 512 bytes stay, followed by a single zero byte.
  const auto longText = Bytes(std::string(5000, 's'));
  const auto longBytes = Bytes(std::string(5000, 'y'));
  const auto wide = Bytes(std::string(1001, 'w'));
  statement_->BindParams(std::vector<TStatementParam>{
      Param(dtString, longText), Param(dtVarBytes, longBytes), Param(dtString, wide, sbtWideChar)});
  const auto& nodes = statement_->Params();
  EXPECT_EQ(nodes[0]->DataSize(), kMaxParamValueSize);
  EXPECT_EQ(NodeText(*nodes[0]), std::string(512, 's') + std::string(1, '\0'));
  EXPECT_EQ(nodes[1]->DataSize(), kMaxParamValueSize);
  EXPECT_EQ(nodes[1]->DataType, dtVarBytes);
  // Wide characters are never cut in half.
  EXPECT_EQ(nodes[2]->DataSize(), 513);
  EXPECT_EQ(NodeText(*nodes[2]), std::string(512, 'w') + std::string(1, '\0'));
}

TEST_F(QueryStatementTest, NullValuesAreNullOfTheirType) {
  ASSERT_FALSE(Prepare("INSERT INTO t VALUES (?, ?, ?)"));
  const auto ignored = Bytes("ignored");
  // A NULL skips the size check that refuses a wrongly sized integer, so an empty value is
  // accepted and the node still gets four zero bytes. For the string and the memo, the seven bytes
  // of "ignored" are dropped and one byte remains.
  statement_->BindParams(std::vector<TStatementParam>{Param(dtInteger, {}, 0, true),
                                                      Param(dtString, ignored, 0, true),
                                                      Param(dtBlob, ignored, sbtMemo, true)});
  const auto& nodes = statement_->Params();
  for (const TExpToken* node : nodes) EXPECT_TRUE(node->IsNull);
  EXPECT_EQ(nodes[0]->DataType, dtInteger);
  EXPECT_EQ(nodes[0]->DataSize(), 4);
  EXPECT_EQ(LoadNative<std::int32_t>(nodes[0]->Value()), 0);
  EXPECT_EQ(nodes[1]->DataSize(), 1);
  EXPECT_EQ(nodes[2]->DataSize(), 1);
  // A value bound later replaces the NULL.
  const auto seven = Int32Bytes(7);
  // One value for three parameters rebinds the first alone. The nodes reference taken before this
  // call is read again afterwards, so binding has to update the existing nodes and clear IsNull on
  // them.
  statement_->BindParams(std::vector<TStatementParam>{Param(dtInteger, seven)});
  EXPECT_FALSE(nodes[0]->IsNull);
  EXPECT_EQ(LoadNative<std::int32_t>(nodes[0]->Value()), 7);
}

TEST_F(QueryStatementTest, WrongTypesAndSizesAreRefused) {
  ASSERT_FALSE(Prepare("SELECT a FROM t WHERE a = ? AND b = ?"));
  const auto two = Bytes("ab");
  const auto four = Int32Bytes(1);
  struct Case {
    TStatementParam Value;
    const char* Message;
  };
  // The type is judged before the size: 99 and 0 are reported as unknown although four bytes come
  // with them. For a known fixed-size type the length must match exactly, too short (2 for 4) as
  // well as too long (4 for 2, in the last check below). Messages count parameters from 1.
  const std::vector<Case> cases = {
      {Param(99, four), "Parameter 1 has the unknown data type 99"},
      {Param(0, four), "Parameter 1 has the unknown data type 0"},
      {Param(dtInteger, two), "Parameter 1 has 2 bytes of value, its data type 6 takes 4"},
      {Param(dtFloat, four), "Parameter 1 has 4 bytes of value, its data type 7 takes 8"},
      {Param(dtBcd, four), "Parameter 1 has 4 bytes of value, its data type 8 takes 34"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExecMessage([&] { statement_->BindParams(std::vector<TStatementParam>{c.Value}); }),
              c.Message);
  }
  // The second parameter is named by its own number.
  EXPECT_EQ(ExecMessage([&] {
              statement_->BindParams(
                  std::vector<TStatementParam>{Param(dtInteger, four), Param(dtSmallInt, four)});
            }),
            "Parameter 2 has 4 bytes of value, its data type 5 takes 2");
}

TEST_F(QueryStatementTest, OnlyTheParametersOfTheTextAreBound) {
  ASSERT_FALSE(Prepare("SELECT a FROM t WHERE a = ? AND b = ?"));
  const auto one = Int32Bytes(1);
  const auto two = Int32Bytes(2);
  const auto three = Int32Bytes(3);
  // More values than parameters: the extra one is ignored.
  statement_->BindParams(std::vector<TStatementParam>{Param(dtInteger, one), Param(dtInteger, two),
                                                      Param(dtInteger, three)});
  EXPECT_EQ(LoadNative<std::int32_t>(statement_->Params()[1]->Value()), 2);
  // Fewer: the rest keep their values.
  statement_->BindParams(std::vector<TStatementParam>{Param(dtInteger, three)});
  EXPECT_EQ(LoadNative<std::int32_t>(statement_->Params()[0]->Value()), 3);
  // A short list is no error and resets nothing. After 1 and 2 were bound, binding only 3 leaves
  // the pair 3 and 2, so a caller that wants fresh values must pass the full list.
  EXPECT_EQ(LoadNative<std::int32_t>(statement_->Params()[1]->Value()), 2);
}

TEST_F(QueryStatementTest, ParametersOfSubQueriesAndSetBlocksCountInTextOrder) {
  ASSERT_FALSE(Prepare(
      "SELECT a FROM t WHERE a = ? AND b IN (SELECT b FROM u WHERE c = ?) UNION SELECT a FROM v "
      "WHERE d = ?"));
  ASSERT_EQ(statement_->ParamCount(), 3);
  // Lines and columns count from 1. The first mark follows the 26 characters of "SELECT a FROM t
  // WHERE a = " and so stands in column 27. The literal is split in the source but holds no line
  // break, so the marks in the subquery and behind UNION continue the same count, at 65 and 100.
  EXPECT_EQ(statement_->Params()[0]->Line, 1);
  EXPECT_EQ(statement_->Params()[0]->Column, 27);
  EXPECT_EQ(statement_->Params()[1]->Column, 65);
  EXPECT_EQ(statement_->Params()[2]->Column, 100);
}

// ---------------------------------------------------------------------------
// Preparation and execution

TEST_F(QueryStatementTest, APreparationReplacesThePreviousStatement) {
  ASSERT_FALSE(Prepare("SELECT a FROM t WHERE a = ? AND b = ?"));
  EXPECT_EQ(statement_->ParamCount(), 2);
  ASSERT_FALSE(Prepare("DELETE FROM u WHERE x = ?"));
  EXPECT_EQ(statement_->Kind(), SqlStatementKind::kDelete);
  EXPECT_EQ(statement_->ParamCount(), 1);
  EXPECT_EQ(statement_->TableName(), "u");
  // A failed preparation leaves nothing prepared.
  ASSERT_TRUE(Prepare("DELETE u"));
  EXPECT_EQ(statement_->Kind(), SqlStatementKind::kNone);
  EXPECT_EQ(statement_->TableName(), "");
  // Query() must still return a block after the failure, only an emptied one, and executing then
  // raises an error of its own instead of running the DELETE prepared before.
  EXPECT_TRUE(statement_->Query()->sourceTables.empty());
  EXPECT_EQ(ExecMessage([&] { statement_->ExecuteStatement({}, false); }),
            "No SQL statement has been prepared");
}

TEST_F(QueryStatementTest, TheTableNameFollowsTheKind) {
  // The name is reduced to the bare table: directory and extension go from "Memory\ins.dat", the
  // alias x is not taken, the first table of a list wins, and an index statement gives the table,
  // not the index. A SELECT reports no name even though it reads t, and neither does a transaction
  // that lists a table.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT a FROM t", ""},
      {"INSERT INTO \"Memory\\ins.dat\" VALUES (1)", "ins"},
      {"UPDATE upd x SET a = 1", "upd"},
      {"DELETE FROM del, other", "del"},
      {"CREATE TABLE made (a INTEGER)", "made"},
      {"DROP INDEX idx.i", "idx"},
      {"RENAME TABLE old TO new", "old"},
      {"START TRANSACTION WITH t", ""},
      {"COMMIT", ""},
  };
  for (const auto& [text, name] : cases) {
    ASSERT_FALSE(Prepare(text)) << text;
    EXPECT_EQ(statement_->TableName(), name) << text;
  }
}

TEST_F(QueryStatementTest, RowLimitAndLiveRequestReachTheRootOfASelectOnly) {
  statement_->SetRequestLive(true);
  statement_->SetMaxRowCount(10);
  ASSERT_FALSE(Prepare("SELECT a FROM t"));
  EXPECT_TRUE(statement_->Query()->requestLive);
  EXPECT_EQ(statement_->Query()->maxRowCount, 10);
  // Both settings live in the handle and are handed to the block at preparation, but a changed row
  // limit also reaches a SELECT that is already prepared, without preparing it again.
  statement_->SetMaxRowCount(20);
  EXPECT_EQ(statement_->Query()->maxRowCount, 20);
  ASSERT_FALSE(Prepare("SELECT a INTO r FROM t"));
  // INTO turns the live request off for this block only; the handle keeps its setting, as the
  // DELETE prepared next shows by reading true again. The row limit of 20 is not passed to the
  // DELETE, whose block stays at -1.
  EXPECT_FALSE(statement_->Query()->requestLive);
  ASSERT_FALSE(Prepare("DELETE FROM t"));
  EXPECT_TRUE(statement_->Query()->requestLive);
  EXPECT_EQ(statement_->Query()->maxRowCount, -1);
  statement_->SetRequestLive(false);
  ASSERT_FALSE(Prepare("SELECT a FROM t"));
  EXPECT_FALSE(statement_->Query()->requestLive);
}

// The engine error code an action raises (KORVEL_NONE: none).
template <class F>
ErrorCode RaisedCode(F&& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

TEST_F(QueryStatementTest, ExecutionBindsTheParametersBeforeTheStatementRuns) {
  // The table does not exist: the statement binds, then runs into that.
  ASSERT_FALSE(Prepare("UPDATE t SET a = 1 WHERE a = ?"));
  const auto five = Int32Bytes(5);
  // The test asks only that some engine error is raised, since the code for a missing table need
  // not be KORVEL_SQLEXEC. Binding and the plan flag, the second argument, take effect before the
  // failure and are still there after it.
  EXPECT_NE(RaisedCode([&] {
              statement_->ExecuteStatement(std::vector<TStatementParam>{Param(dtInteger, five)},
                                           true);
            }),
            KORVEL_NONE);
  EXPECT_EQ(statement_->Params()[0]->DataType, dtInteger);
  EXPECT_EQ(LoadNative<std::int32_t>(statement_->Params()[0]->Value()), 5);
  EXPECT_TRUE(statement_->GeneratePlan());
  ASSERT_FALSE(Prepare("DELETE FROM t"));
  EXPECT_NE(RaisedCode([&] { statement_->ExecuteStatement({}, false); }), KORVEL_NONE);
  EXPECT_EQ(ExecMessage([&] { statement_->SaveResult("Memory", "r", false); }),
            "There is no result set to save");
}

TEST_F(QueryStatementTest, ExecutionErrorsCarryTheLocationAndTheMessage) {
  EXPECT_EQ(ExecMessage([&] { statement_->RaiseExecError("Division by zero"); }),
            "Division by zero");
  // Messages are cut to 255 characters, so 300 arrive as 255. Raising through the query block
  // gives the same error code and database name as raising through the handle, because ExecMessage
  // checks both.
  EXPECT_EQ(ExecMessage([&] { statement_->Query()->RaiseExecError(std::string(300, 'x')); }),
            std::string(255, 'x'));
}

// ---------------------------------------------------------------------------
// Plan text

TEST_F(QueryStatementTest, PlanLinesWrapAt80Columns) {
  // The first line breaks behind "counts of ", whose trailing blank is character 80: the blank
  // counts towards the width and stays on its line. A run with no place to break is cut hard, so
  // 200 signs become 80, 80 and 40.
  const std::string words =
      "Join ordering for the tables Claim, Payment and Provider uses the row counts of each table "
      "and the cost of the index-backed filters on them";
  statement_->AddPlanLine(words);
  statement_->AddPlanLine(std::string(200, '='));
  statement_->AddPlanLine("short");
  ASSERT_EQ(statement_->Plan().size(), 3u);
  EXPECT_EQ(statement_->Plan()[0],
            "Join ordering for the tables Claim, Payment and Provider uses the row counts of \r\n"
            "each table and the cost of the index-backed filters on them");
  EXPECT_EQ(statement_->Plan()[1],
            std::string(80, '=') + "\r\n" + std::string(80, '=') + "\r\n" + std::string(40, '='));
  EXPECT_EQ(statement_->Plan()[2], "short");
  EXPECT_EQ(statement_->PlanText(), statement_->Plan()[0] + "\r\n" + statement_->Plan()[1] +
                                        "\r\n" + "short\r\n");
  // The forwarder of a block reaches the same plan.
  statement_->Query()->AddPlanLine("from a block");
  EXPECT_EQ(statement_->Plan().back(), "from a block");
}

TEST_F(QueryStatementTest, PlanWrapBreaksAfterBlanksCommasHyphensAndKeepsGivenBreaks) {
  struct Case {
    const char* Text;
    std::size_t Width;
    const char* Wrapped;
  };
  // The break goes behind the last blank, comma or hyphen within the width, and only a longer rest
  // is broken. For "ab cd ef gh" at width 5, the window "ab cd" breaks after "ab ", the window "cd
  // ef" after "cd ", and the remaining "ef gh" is exactly 5 wide and stays whole. Breaks already
  // in the text restart the count, and a bare newline is not turned into a carriage return pair.
  const std::vector<Case> cases = {
      {"aaaa bbbb", 6, "aaaa \r\nbbbb"},
      {"aaaa,bbbb", 6, "aaaa,\r\nbbbb"},
      {"aaaa-bbbb", 6, "aaaa-\r\nbbbb"},
      {"aaaaaaaaaa", 4, "aaaa\r\naaaa\r\naa"},
      {"ab cd ef gh", 5, "ab \r\ncd \r\nef gh"},
      {"abc\r\ndefghij", 4, "abc\r\ndefg\r\nhij"},
      {"abc\ndef", 3, "abc\ndef"},
      {"exactly6", 8, "exactly6"},
      {"", 80, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapPlanText(c.Text, c.Width), c.Wrapped) << c.Text;
}

TEST_F(QueryStatementTest, WrappedPlanTextKeepsEveryCharacterAndNoLineIsWider) {
  // A fixed seed and unsigned arithmetic, which wraps around by definition, give the same 200
  // texts on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  // There is deliberately no carriage return among the characters. Each "\r\n" in the output must
  // then come from the wrapping, and removing those pairs has to give back the input exactly. The
  // modulus below uses sizeof less one to keep the literal's terminator out.
  const char alphabet[] = "abcdefgh ,-\n";
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const std::size_t length = next() % 400;
    for (std::size_t i = 0; i < length; ++i) text.push_back(alphabet[next() % (sizeof alphabet - 1)]);
    const std::string wrapped = WrapPlanText(text);
    std::string unwrapped;
    std::size_t lineLength = 0;
    for (std::size_t i = 0; i < wrapped.size(); ++i) {
      if (wrapped.compare(i, 2, "\r\n") == 0) {
        // Together with the loop's own increment this steps over both characters of the inserted
        // break.
        i += 1;
        lineLength = 0;
        continue;
      }
      if (wrapped[i] == '\n') {
        lineLength = 0;
      } else {
        ++lineLength;
        EXPECT_LE(lineLength, kPlanLineWidth) << text;
      }
      unwrapped.push_back(wrapped[i]);
    }
    EXPECT_EQ(unwrapped, text);
  }
}

// ---------------------------------------------------------------------------
// Callbacks

struct TCalls {
  std::vector<std::string> log;
};

TEST_F(QueryStatementTest, CallbacksReachTheirRoutinesWithTheirDataUntilCleared) {
  TCalls calls;
  statement_->SetQueryProgressCallback(&calls, [](void* data, int percent, bool& abort) {
    static_cast<TCalls*>(data)->log.push_back("query " + std::to_string(percent));
    abort = percent >= 50;
  });
  statement_->SetTableProgressCallback(&calls, [](void* data, int percent) {
    static_cast<TCalls*>(data)->log.push_back("table " + std::to_string(percent));
  });
  statement_->SetMaintenanceProgressCallback(&calls, [](void* data, const std::string& step,
                                                        int percent) {
    static_cast<TCalls*>(data)->log.push_back(step + " " + std::to_string(percent));
  });
  statement_->SetDataLostCallback(&calls, [](void* data, std::uint8_t cause,
                                             const std::string& context, bool& continueWork,
                                             bool& stopAsking) {
    static_cast<TCalls*>(data)->log.push_back("lost " + std::to_string(cause) + " " + context);
    continueWork = true;
    stopAsking = true;
  });
  statement_->SetLogCallback(&calls, [](void* data, const std::string& text) {
    static_cast<TCalls*>(data)->log.push_back("log " + text);
  });
  // The calls go through the root block while the routines are set on the handle. The same
  // reference is used again after routines were cleared, so the block has to follow the handle's
  // current settings without a new preparation.
  const TDataQuery& root = *statement_->Query();
  bool abort = false;
  root.DoQueryProgress(10, abort);
  EXPECT_FALSE(abort);
  root.DoQueryProgress(50, abort);
  EXPECT_TRUE(abort);
  root.DoTableProgress(20);
  root.DoMaintenanceProgress("Verifying", 30);
  bool continueWork = false;
  bool stopAsking = false;
  root.DoDataLost(1, "key violation", continueWork, stopAsking);
  EXPECT_TRUE(continueWork);
  EXPECT_TRUE(stopAsking);
  root.DoLogMessage("done");
  EXPECT_EQ(calls.log, (std::vector<std::string>{"query 10", "query 50", "table 20",
                                                 "Verifying 30", "lost 1 key violation",
                                                 "log done"}));

  // A server thread takes over the data of the routines that are set.
  statement_->SetTableProgressCallback(nullptr, nullptr);
  // The test only compares this pointer. The data-lost and maintenance routines still hold it
  // afterwards, so the calls at the end go only to routines that have been cleared by then.
  auto* thread = reinterpret_cast<TServerThread*>(&calls.log);
  statement_->SetCallbackThread(thread);
  EXPECT_EQ(statement_->QueryProgressCallback().Data, thread);
  EXPECT_EQ(statement_->LogCallback().Data, thread);
  EXPECT_EQ(statement_->DataLostCallback().Data, thread);
  EXPECT_EQ(statement_->MaintenanceProgressCallback().Data, thread);
  EXPECT_FALSE(statement_->TableProgressCallback().Installed());
  EXPECT_EQ(statement_->TableProgressCallback().Data, nullptr);

  // Cleared routines are not called.
  statement_->SetQueryProgressCallback(nullptr, nullptr);
  statement_->SetLogCallback(nullptr, nullptr);
  calls.log.clear();
  root.DoQueryProgress(1, abort);
  root.DoTableProgress(1);
  root.DoLogMessage("x");
  EXPECT_TRUE(calls.log.empty());
}

// ---------------------------------------------------------------------------
// The handle and its directory

TEST_F(QueryStatementTest, AStatementIsListedByItsDirectoryWhileItLives) {
  // The count is taken relative to what is already listed, because the fixture's own statement may
  // be in the same directory.
  const std::size_t before = directory_->StatementCount();
  {
    TQueryStatement other(*directory_);
    EXPECT_EQ(directory_->StatementCount(), before + 1);
    EXPECT_TRUE(other.IsValid());
    EXPECT_EQ(TSafeObject::FromIdAs<TQueryStatement>(other.Id()), &other);
    other.CheckInvariants();
  }
  EXPECT_EQ(directory_->StatementCount(), before);
  // A directory that goes frees the statements still listed.
  TDataDirectory& disk = session_->OpenDirectory("Memory", "", false, false, 0);
  auto* left = new TQueryStatement(disk);
  left->PrepareStatement("SELECT a FROM t WHERE a = ?");
  (void)left;
  // The fixture's statement must go before its directory is closed. Closing frees the statements
  // still listed, and the smart pointer would then delete the same object a second time. The
  // statement in left is not deleted by hand for the same reason. Directory and statement are
  // created anew below so that the fixture holds a live pair again.
  statement_.reset();
  session_->CloseDirectory(&disk, true);
  session_->CloseDirectory(directory_, true);
  directory_ = &session_->OpenDirectory("Memory", "", false, false, 0);
  EXPECT_EQ(directory_->StatementCount(), 0u);
  statement_ = std::make_unique<TQueryStatement>(*directory_);
}

TEST_F(QueryStatementTest, ARemoteStatementGoesThroughTheRemoteSeamAndLeavesNothingOnFailure) {
  TDataSession remote(engine_);
  remote.SetSessionType(kSessionRemote);
  remote.SetRemoteHost("db.example");
  TDataDirectory& directory = remote.OpenDirectory("db", "", false, true, 0);
  // Opening the directory succeeds; the error comes from constructing the statement. C++ runs no
  // destructor for an object whose constructor throws, so the constructor itself must leave no
  // entry in the directory, which the count of 0 confirms.
  EXPECT_EQ(CodeOf([&] { TQueryStatement statement(directory); }), KORVEL_REMOTECONNECT);
  EXPECT_EQ(directory.StatementCount(), 0u);
}

TEST_F(QueryStatementTest, EachKindAsksForItsRight) {
  struct TAsked {
    std::vector<std::uint32_t> rights;
    bool grant = true;
  } asked;
  session_->SetDatabaseRightCheckHandler(
      {[](void* data, TDataDirectory&, std::uint32_t right, bool& granted) {
         auto* a = static_cast<TAsked*>(data);
         a->rights.push_back(right);
         granted = a->grant;
       },
       &asked});
  const std::vector<std::pair<std::string, int>> cases = {
      {"SELECT a FROM t", 0},          {"INSERT INTO t VALUES (1)", 1},
      {"UPDATE t SET a = 1", 2},       {"DELETE FROM t", 3},
      {"CREATE TABLE t (a INTEGER)", 4}, {"ALTER TABLE t ADD b INTEGER", 5},
      {"EMPTY TABLE t", 3},            {"OPTIMIZE TABLE t", 8},
      {"EXPORT TABLE t TO f", 0},      {"IMPORT TABLE t FROM f", 1},
      {"VERIFY TABLE t", 8},           {"REPAIR TABLE t", 8},
      {"UPGRADE TABLE t", 8},          {"DROP TABLE t", 6},
      {"RENAME TABLE t TO u", 7},      {"CREATE INDEX i ON t (a)", 4},
      {"DROP INDEX t.i", 6},           {"START TRANSACTION", -1},
      {"ROLLBACK", -1},                {"COMMIT", -1},
  };
  for (const auto& [text, right] : cases) {
    ASSERT_FALSE(Prepare(text)) << text;
    // Preparing may ask for a right as well, as the refused SELECT below shows, so the record is
    // emptied to leave just what CheckStatementRight asks. A right of -1 in the table stands for a
    // statement that must not ask at all.
    asked.rights.clear();
    statement_->Query()->CheckStatementRight(*directory_);
    if (right < 0) {
      EXPECT_TRUE(asked.rights.empty()) << text;
    } else {
      EXPECT_EQ(asked.rights, std::vector<std::uint32_t>{static_cast<std::uint32_t>(right)})
          << text;
    }
  }
  // A right refused stops the statement, and one refused before it is
  // prepared stops the preparation: no table is opened first.
  ASSERT_FALSE(Prepare("DROP TABLE t"));
  // The handler starts refusing only after DROP TABLE has been prepared, so the refusal must come
  // from the separate check. COMMIT passes both steps with refusal still on, because it never asks
  // the handler.
  asked.grant = false;
  EXPECT_EQ(CodeOf([&] { statement_->Query()->CheckStatementRight(*directory_); }),
            KORVEL_NOTSUFFTABLERIGHTS);
  const auto refused = Prepare("SELECT a FROM t");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Code, KORVEL_NOTSUFFTABLERIGHTS);
  ASSERT_FALSE(Prepare("COMMIT"));
  statement_->Query()->CheckStatementRight(*directory_);
}

// ---------------------------------------------------------------------------
// Small parts of the model

TEST_F(QueryStatementTest, JoinKindsMapToTheNumberingFromZeroAndBack) {
  for (const TJoinKind kind : {TJoinKind::kInner, TJoinKind::kLeft, TJoinKind::kRight}) {
    TJoinKind back = TJoinKind::kInner;
    ASSERT_TRUE(JoinKindFromZeroBased(JoinKindToZeroBased(kind), back));
    EXPECT_EQ(back, kind);
  }
  EXPECT_EQ(JoinKindToZeroBased(TJoinKind::kInner), 0);
  EXPECT_EQ(JoinKindToZeroBased(TJoinKind::kRight), 2);
  TJoinKind kept = TJoinKind::kLeft;
  // Valid numbers run from 0 to 2. For 3 the function returns false and leaves the output argument
  // as it was, so a caller must look at the result before using the value.
  EXPECT_FALSE(JoinKindFromZeroBased(3, kept));
  EXPECT_EQ(kept, TJoinKind::kLeft);
}

TEST_F(QueryStatementTest, AResultColumnNamedStarNeverNamesItself) {
  TResultField field(*statement_->Query());
  field.SetColumnName("*");
  EXPECT_EQ(field.ColumnName, "*");
  // The result name is filled only while it is empty, and "*" does not fill it. That leaves room
  // for "a" to become the name, after which "b" changes the column name alone.
  EXPECT_EQ(field.ResultName, "");
  field.SetColumnName("a");
  EXPECT_EQ(field.ResultName, "a");
  field.SetColumnName("b");
  EXPECT_EQ(field.ResultName, "a");  // a name once given stays
  EXPECT_EQ(field.ColumnName, "b");
}

TEST_F(QueryStatementTest, TheInvariantCheckNamesABrokenModel) {
  ASSERT_FALSE(Prepare("SELECT a FROM t x JOIN u y ON x.k = y.k WHERE a IN (SELECT b FROM v)"));
  TDataQuery& root = *statement_->Query();
  root.CheckInvariants();
  // Each damage is undone and the model checked again before the next one, so a throw can come
  // only from the change just made. The mend step must restore the exact former value, otherwise
  // the second check throws and the test ends there.
  const auto broken = [&](auto&& breakIt, auto&& mend) {
    breakIt();
    EXPECT_THROW(root.CheckInvariants(), std::logic_error);
    mend();
    root.CheckInvariants();
  };
  // Source tables are numbered from 1 in list order, so the second table must carry 2.
  broken([&] { root.sourceTables[1]->Number = 5; }, [&] { root.sourceTables[1]->Number = 2; });
  broken([&] { root.sourceTables[0]->Alias.clear(); }, [&] { root.sourceTables[0]->Alias = "x"; });
  broken([&] { root.subQueries[0]->role = QueryRole::kStatement; },
         [&] { root.subQueries[0]->role = QueryRole::kInSubQuery; });
  broken([&] { root.subQueries[0]->parent = nullptr; },
         [&] { root.subQueries[0]->parent = &root; });
  // The pointer is saved before it is cleared, since the mend step needs the same table object
  // back.
  TSourceTable* joined = root.joinExpressions[0]->Table;
  broken([&] { root.joinExpressions[0]->Table = nullptr; },
         [&] { root.joinExpressions[0]->Table = joined; });
  broken([&] { root.resultFields[0]->ColumnName = std::string(300, 'c'); },
         [&] { root.resultFields[0]->ColumnName = "a"; });
}

}  // namespace
}  // namespace korvel::testing
