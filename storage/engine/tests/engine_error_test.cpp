/*
 * Checks how an engine error code becomes text and an exception, and how it travels through
 * TDataEngine. The first tests call the message and name tables directly, with a context whose
 * fields differ from each other so that a swapped placeholder shows. The raise tests go through
 * RaiseDataEngineError, which stores the code and context as the engine's last error, takes up the
 * pending OS and socket codes, and throws EKORVELEngineError. Two of them use threads, because the
 * last error is shared by the engine's threads while a pending OS code belongs to the thread that
 * captured it.
 */
#include "storage/engine/engine_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error_codes.h"
#include "platform/last_error.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/error_messages.h"
#include "storage/engine/request_codes.h"
#include "storage/engine/tests/error_context_sample.h"

namespace korvel {
namespace {

// Short name for the shared sample context, from which the letters and names in the expected texts
// below come.
TErrorContext Names() { return testing::DistinctErrorContext(); }

struct MessageCase {
  ErrorCode code;
  const char* expected;
};

TEST(ErrorMessages, TemplatesFilledFromTheContextInOrder) {
  // Covers templates with different placeholders, codes that fall back to the unknown text (0,
  // 840, 11284, 65535), and 11047, whose number is filled in from the context's OS error code.
  const MessageCase cases[] = {
      {0, "An unknown error occurred"},
      {8705, "Beginning of table 'T' unexpectedly encountered"},
      {8706, "End of table 'T' unexpectedly encountered"},
      {9729, "Duplicate key found in the index 'I' of the table 'T'"},
      {9730, "The value for the field 'F' in the table 'T' is below the minimum allowable value"},
      {10023, "Invalid field number 'F' specified in the index 'I' for the table 'T'"},
      {10051, "Filter error for the table 'T' - bad token at line 3, column 14"},
      {9480, "The database 'Claims' is full and cannot contain any more tables"},
      {11016, "There is insufficient operating system memory available for the current operation"},
      {11047, "An unknown operating system error 11047 occurred with the table or backup file 'T'"},
      {11279,
       "An unknown error ('bad token') occurred with the connection to the database server at "
       "'10.0.0.7', please check the server log"},
      {11284, "An unknown error occurred"},
      {11288,
       "The user 'Ann' is not authorized to perform this operation with the database 'Claims' on "
       "the database server at '10.0.0.7'"},
      {11290, "The user name is either invalid or blank"},
      {11299, "The procedure name is either invalid or blank"},
      // The procedure name fills the "database" place of these two.
      {11303,
       "The procedure user 'Ann' does not exist for the database 'P' on the database server at "
       "'10.0.0.7'"},
      {11307, "The event 'E' already exists on the database server at '10.0.0.7'"},
      // Line and column are supplied but not shown.
      {11309, "An error occurred during the import into the table 'T' - bad token"},
      {11949, "SQL parsing error - bad token at line 3, column 14"},
      {11950, "SQL execution error - bad token"},
      {12036, "The table or backup file 'T' is not valid"},
      {15001, "Error compressing data"},
      {15002, "Error uncompressing data"},
      {15878, "The locale support for the table 'T' is not available or installed"},
      {840, "An unknown error occurred"},
      {65535, "An unknown error occurred"},
  };
  const TErrorContext context = Names();
  for (const auto& c : cases) {
    EXPECT_EQ(BuildEngineErrorMessage(c.code, context), c.expected) << "code " << c.code;
  }
}

TEST(ErrorMessages, EveryNamedCodeHasAMessageExceptTheTwoWithout) {
  // Every code of the vocabulary has a name or a message; only 0 and 11284
  // fall back to the unknown text, only 11299-11307 lack a name.
  std::vector<ErrorCode> codes;
  // The counter is an int on purpose: a 16-bit one would wrap from 65535 to 0 and the loop would
  // not end.
  for (int c = 0; c <= 65535; ++c) {
    if (!GetErrorName(static_cast<ErrorCode>(c)).empty() ||
        HasErrorMessage(static_cast<ErrorCode>(c))) {
      codes.push_back(static_cast<ErrorCode>(c));
    }
  }
  // Adding or removing a code changes this count, so the number has to be updated together with
  // the tables.
  EXPECT_EQ(codes.size(), 112u);
  for (ErrorCode c : codes) {
    const bool named = !GetErrorName(c).empty();
    const bool noName = c >= 11299 && c <= 11307;
    EXPECT_EQ(named, !noName) << c;
    EXPECT_EQ(HasErrorMessage(c), c != 0 && c != 11284) << c;
  }
}

TEST(ErrorMessages, MessagesAreCutTo254Characters) {
  TErrorContext context;
  // With an empty index name the text before the table name is 50 characters, so the full message
  // would be 50 + 255 + 1 = 306. It is cut at the end, and the start stays readable.
  context.TableName = std::string(255, 'x');
  const std::string message = BuildEngineErrorMessage(KORVEL_KEYVIOL, context);
  EXPECT_EQ(message.size(), 254u);
  EXPECT_EQ(message.substr(0, 32), "Duplicate key found in the index");
}

TEST(ErrorMessages, PercentSignsInNamesAreText) {
  TErrorContext context;
  // Names are inserted as plain text. If one were used as part of a format string, %s and %n would
  // read or write through arguments that do not exist.
  context.TableName = "100%s%u%n";
  EXPECT_EQ(BuildEngineErrorMessage(KORVEL_EOF, context),
            "End of table '100%s%u%n' unexpectedly encountered");
}

// Paths reach the engine with "\\" or "/"; a message shows them with "/"
// and leaves every other text as it came.
TEST(ErrorMessages, PathsShowWithSlashes) {
  TErrorContext context;
  // Mixes both separators, as each doubled backslash in the literal is a single one in the text.
  // Only table and database names are converted. The detail text and field name keep theirs, since
  // a backslash there need not be a path separator.
  context.TableName = "\\tmp\\x\\nosuchdir/Claim.dat";
  context.DatabaseName = "\\data\\claims";
  context.DetailText = "a\\b";
  context.FieldName = "F\\1";
  EXPECT_EQ(BuildEngineErrorMessage(KORVEL_OSENOENT, context),
            "Table or backup file '/tmp/x/nosuchdir/Claim.dat' does not exist");
  EXPECT_EQ(BuildEngineErrorMessage(9480, context),
            "The database '/data/claims' is full and cannot contain any more tables");
  EXPECT_EQ(BuildEngineErrorMessage(10051, context),
            "Filter error for the table '/tmp/x/nosuchdir/Claim.dat' - a\\b at line 0, column 0");
  EXPECT_EQ(BuildEngineErrorMessage(9730, context),
            "The value for the field 'F\\1' in the table '/tmp/x/nosuchdir/Claim.dat' is below the "
            "minimum allowable value");
  // The conversion is for display only, so the caller's context still holds the path as it was
  // given.
  EXPECT_EQ(context.TableName, "\\tmp\\x\\nosuchdir/Claim.dat");
}

TEST(ErrorMessages, NumbersShowAsUnsigned) {
  TErrorContext context;
  context.DetailText = "x";
  // Minus one is shown modulo 2^32, which is 4294967295.
  context.ErrorLine = -1;
  context.ErrorColumn = 0;
  EXPECT_EQ(BuildEngineErrorMessage(KORVEL_SQLPARSE, context),
            "SQL parsing error - x at line 4294967295, column 0");
}

TEST(ErrorNames, Samples) {
  EXPECT_EQ(GetErrorName(0), "KORVEL_NONE");
  EXPECT_EQ(GetErrorName(9729), "KORVEL_KEYVIOL");
  EXPECT_EQ(GetErrorName(11284), "KORVEL_REMOTECALLBACK");
  EXPECT_EQ(GetErrorName(15878), "KORVEL_CANNOTLOADLDDRV");
  // 11299 has a message but no name, so an empty name does not mean that a code is unknown.
  EXPECT_EQ(GetErrorName(11299), "");
  EXPECT_EQ(GetErrorName(840), "");
  EXPECT_EQ(GetErrorName(1), "");

  // Zero is a real request here, so it cannot serve as a marker for "no request".
  EXPECT_EQ(GetRequestName(0), "REQUEST_CONNECTPARAMS");
  EXPECT_EQ(GetRequestName(REQUEST_PING), "REQUEST_PING");
  EXPECT_EQ(GetRequestName(780), "REQUEST_CALLBACKRESPONSE");
  EXPECT_EQ(GetRequestName(1251), "REQUEST_PROCEDURE");
  EXPECT_EQ(GetRequestName(1360), "REQUEST_DELETERECORDBLOCK");
  EXPECT_EQ(GetRequestName(840), "");
  EXPECT_EQ(GetRequestName(11299), "");
  EXPECT_EQ(GetRequestName(2), "");

  int named = 0;
  for (int c = 0; c <= 65535; ++c) {
    const std::string name = GetRequestName(static_cast<std::uint16_t>(c));
    if (!name.empty()) {
      ++named;
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      EXPECT_EQ(name.rfind("REQUEST_", 0), 0u) << c;
    }
  }
  // The total guards against requests being added or dropped unnoticed, as the loop itself accepts
  // any number of names.
  EXPECT_EQ(named, 153);
}

TEST(EngineErrorException, MessageFormatAndFields) {
  const EKORVELEngineError error(KORVEL_KEYVIOL, Names());
  EXPECT_STREQ(error.what(),
               "KORVEL Engine Error # 9729 Duplicate key found in the index 'I' of the table 'T'");
  EXPECT_EQ(error.ErrorCode(), 9729);
  EXPECT_EQ(error.ErrorRemoteName(), "10.0.0.7");
  EXPECT_EQ(error.ErrorUserName(), "Ann");
  EXPECT_EQ(error.ErrorDatabaseName(), "Claims");
  EXPECT_EQ(error.ErrorTableName(), "T");
  EXPECT_EQ(error.ErrorFieldName(), "F");
  EXPECT_EQ(error.ErrorIndexName(), "I");
  // ErrorMessage returns the detail text of the context, not the finished sentence, which is
  // available only through what().
  EXPECT_EQ(error.ErrorMessage(), "bad token");
  EXPECT_EQ(error.ErrorProcedureName(), "P");
  EXPECT_EQ(error.ErrorEventName(), "E");
  EXPECT_EQ(error.ErrorLine(), 3);
  EXPECT_EQ(error.ErrorColumn(), 14);
  EXPECT_EQ(error.OsErrorCode(), 11047u);
}

// An engine error gives back its own code. Anything else that was thrown, even a plain int, counts
// as an unknown OS error, and an empty exception_ptr means that there was no error.
TEST(EngineErrorException, ExceptionCodes) {
  EXPECT_EQ(GetExceptionErrorCode(EKORVELEngineError(KORVEL_EOF, {})), KORVEL_EOF);
  EXPECT_EQ(GetExceptionErrorCode(std::runtime_error("boom")), KORVEL_OSUNKNOWN);
  EXPECT_EQ(GetExceptionErrorCode(std::make_exception_ptr(std::bad_alloc())), KORVEL_OSUNKNOWN);
  EXPECT_EQ(GetExceptionErrorCode(std::make_exception_ptr(42)), KORVEL_OSUNKNOWN);
  EXPECT_EQ(GetExceptionErrorCode(std::make_exception_ptr(EKORVELEngineError(KORVEL_BOF, {}))),
            KORVEL_BOF);
  EXPECT_EQ(GetExceptionErrorCode(std::exception_ptr()), KORVEL_NONE);
}

// ---------------------------------------------------------------------------
// The raise path

class RaiseTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so every test starts with an engine that has
  // not raised anything yet.
  TDataEngine engine_;
};

TEST_F(RaiseTest, RaiseCarriesContextAndMessage) {
  try {
    // The texts are server, user, database, table, field, index, detail, procedure and event,
    // followed by line and column. "T" is therefore the fourth text and "I" the sixth.
    engine_.RaiseDataEngineError(KORVEL_KEYVIOL, "", "", "", "T", "", "I", "", "", "", 0, 0);
    FAIL() << "no exception";
  } catch (const EKORVELEngineError& e) {
    EXPECT_STREQ(e.what(),
                 "KORVEL Engine Error # 9729 Duplicate key found in the index 'I' of the table 'T'");
    EXPECT_EQ(e.ErrorTableName(), "T");
    EXPECT_EQ(e.ErrorIndexName(), "I");
  }
  // The engine keeps the code and context after the exception has been handled, and its own
  // BuildEngineErrorMessage fills templates from that stored context.
  EXPECT_EQ(engine_.LastErrorCode(), KORVEL_KEYVIOL);
  EXPECT_EQ(engine_.ErrorContext().TableName, "T");
  EXPECT_EQ(engine_.BuildEngineErrorMessage(KORVEL_KEYVIOL),
            "Duplicate key found in the index 'I' of the table 'T'");
}

// Both ways of raising carry every text and number of the context to the
// exception and to the engine's last-error context.
TEST_F(RaiseTest, EveryContextFieldTravels) {
  const TErrorContext names = Names();
  // Shared by both ways of raising, so they are held to the same result. The trace label tells
  // which of them failed.
  const auto check = [&](const EKORVELEngineError& e, const char* how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(e.ErrorRemoteName(), names.ServerAddress);
    EXPECT_EQ(e.ErrorUserName(), names.UserName);
    EXPECT_EQ(e.ErrorDatabaseName(), names.DatabaseName);
    EXPECT_EQ(e.ErrorTableName(), names.TableName);
    EXPECT_EQ(e.ErrorFieldName(), names.FieldName);
    EXPECT_EQ(e.ErrorIndexName(), names.IndexName);
    EXPECT_EQ(e.ErrorMessage(), names.DetailText);
    EXPECT_EQ(e.ErrorProcedureName(), names.ProcedureName);
    EXPECT_EQ(e.ErrorEventName(), names.EventName);
    EXPECT_EQ(e.ErrorLine(), names.ErrorLine);
    EXPECT_EQ(e.ErrorColumn(), names.ErrorColumn);
    const TErrorContext last = engine_.ErrorContext();
    EXPECT_EQ(last.EventName, names.EventName);
    EXPECT_EQ(last.ProcedureName, names.ProcedureName);
    EXPECT_EQ(last.ServerAddress, names.ServerAddress);
    EXPECT_EQ(last.ErrorColumn, names.ErrorColumn);
    EXPECT_EQ(engine_.BuildEngineErrorMessage(11307),
              "The event 'E' already exists on the database server at '10.0.0.7'");
  };
  try {
    engine_.RaiseDataEngineError(11307, names);
    FAIL() << "no exception";
  } catch (const EKORVELEngineError& e) {
    EXPECT_STREQ(e.what(),
                 "KORVEL Engine Error # 11307 The event 'E' already exists on the database "
                 "server at '10.0.0.7'");
    check(e, "context");
  }
  try {
    // Nine texts in a row have the same type, so two swapped arguments would still compile. The
    // distinct sample values turn such a swap into a failed check.
    engine_.RaiseDataEngineError(11307, names.ServerAddress, names.UserName, names.DatabaseName,
                                 names.TableName, names.FieldName, names.IndexName,
                                 names.DetailText, names.ProcedureName, names.EventName,
                                 names.ErrorLine, names.ErrorColumn);
    FAIL() << "no exception";
  } catch (const EKORVELEngineError& e) {
    check(e, "texts");
  }
}

TEST_F(RaiseTest, TextsAreCutTo255Characters) {
  TErrorContext context;
  // Both texts are longer than 255 characters, one by far and one by a single character, which
  // also tests the exact limit.
  context.TableName = std::string(300, 't');
  context.DetailText = std::string(256, 'd');
  try {
    engine_.RaiseDataEngineError(KORVEL_SQLEXEC, context);
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorTableName().size(), 255u);
    EXPECT_EQ(e.ErrorMessage().size(), 255u);
    // The limit of 254 applies to the message before the prefix is added. Here "SQL execution
    // error - " and the detail make 22 + 255 = 277 characters, cut to 254, so what() as a whole is
    // longer than 254.
    EXPECT_EQ(std::string(e.what()).size(), std::string("KORVEL Engine Error # 11950 ").size() + 254);
  }
}

TEST_F(RaiseTest, PendingOsCodeIsConsumedByTheNextRaise) {
  platform::SetLastOsError(platform::kErrorFileNotFound);
  // Capturing translates the thread's last OS error into an engine code, returns it and keeps it
  // pending for the next raise.
  EXPECT_EQ(engine_.CaptureOsError(), KORVEL_OSENOENT);
  // The second capture replaces the first, so the raise below reports 11047 and not the code for
  // the missing file.
  platform::SetLastOsError(9999);  // unmapped: the unknown OS error
  EXPECT_EQ(engine_.CaptureOsError(), KORVEL_OSUNKNOWN);
  // Socket codes wait in a place of their own and are reported as they are, without translation.
  engine_.SetPendingSocketErrorCode(10061);
  try {
    engine_.RaiseDataEngineError(KORVEL_OSUNKNOWN, {.TableName = "Claim"});
  } catch (const EKORVELEngineError& e) {
    // The number shown is the pending engine code, not the OS's own number.
    EXPECT_STREQ(e.what(),
                 "KORVEL Engine Error # 11047 An unknown operating system error 11047 occurred "
                 "with the table or backup file 'Claim'");
    EXPECT_EQ(e.OsErrorCode(), 11047u);
    EXPECT_EQ(e.SocketErrorCode(), 10061u);
  }
  // The raise has used up both codes. If they stayed, the later read error would be blamed on an
  // old OS failure that has nothing to do with it.
  EXPECT_EQ(engine_.PendingOsErrorCode(), 0u);
  EXPECT_EQ(engine_.PendingSocketErrorCode(), 0u);
  try {
    engine_.RaiseDataEngineError(KORVEL_READERR, {.TableName = "Claim"});
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.OsErrorCode(), 0u);
    EXPECT_EQ(e.SocketErrorCode(), 0u);
  }
}

TEST_F(RaiseTest, TheErrorLockIsFreeAfterARaise) {
  // A raise must not leave the error lock held: another thread's raise
  // would wait forever.
  EXPECT_THROW(engine_.RaiseDataEngineError(KORVEL_EOF, {.TableName = "A"}), EKORVELEngineError);
  // The second raise runs in another thread, since a recursive lock would let the same thread in
  // again and hide the problem. If the lock were still held, the join below would hang.
  std::thread other([&] {
    EXPECT_THROW(engine_.RaiseDataEngineError(KORVEL_BOF, {.TableName = "B"}), EKORVELEngineError);
  });
  other.join();
  // The last error belongs to the engine and not to a thread, so the other thread's raise has
  // replaced this one's.
  EXPECT_EQ(engine_.LastErrorCode(), KORVEL_BOF);
}

TEST_F(RaiseTest, ConcurrentRaisesCarryTheirOwnOsCodes) {
  // Each thread fails an OS call with its own error, then raises; the
  // pending code is the thread's own, so no raise reports another's.
  const std::uint32_t osErrors[] = {2, 4, 5, 6, 8, 15, 17, 9999};
  // Matches osErrors by position. The mapped numbers here are the OS number plus 11008, for
  // example 2 gives 11010, and the unmapped 9999 gives the unknown error 11047.
  const ErrorCode expected[] = {11010, 11012, 11013, 11014, 11016, 11023, 11025, 11047};
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the totals are read after the
  // joins.
  std::vector<int> mismatches(std::size(osErrors), 0);
  for (std::size_t t = 0; t < std::size(osErrors); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        platform::SetLastOsError(osErrors[t]);
        engine_.CaptureOsError();
        // Gives the other threads a chance to capture their own errors between this thread's
        // capture and its raise, which is where a shared pending code would be overwritten.
        std::this_thread::yield();
        try {
          engine_.RaiseDataEngineError(KORVEL_OSUNKNOWN,
                                      {.TableName = "table" + std::to_string(t)});
        } catch (const EKORVELEngineError& e) {
          // Looks only at the exception, which belongs to this thread. The engine's last error may
          // already come from another one.
          if (e.OsErrorCode() != expected[t] || e.ErrorTableName() != "table" + std::to_string(t)) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < std::size(osErrors); ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

TEST(GlobalEngine, ExceptionFromCodeTakesTheGlobalEnginesContext) {
  TDataEngine engine;
  // The call returns the engine that was global before. It has to be put back before the local
  // engine is destroyed, or the global pointer would dangle for later tests.
  TDataEngine* previous = SetGlobalDataEngine(&engine);
  EXPECT_EQ(&GetDataEngine(), &engine);
  try {
    // Raised only to leave "Claim" in the engine's last-error context, so the exception itself is
    // dropped.
    engine.RaiseDataEngineError(KORVEL_TABLEEXISTS, {.TableName = "Claim"});
  } catch (const EKORVELEngineError&) {
  }
  // Built from a code alone, the exception takes its names from the global engine's last error,
  // which is how the table name gets into the text.
  const EKORVELEngineError again(KORVEL_TABLEEXISTS);
  EXPECT_STREQ(again.what(), "KORVEL Engine Error # 13060 The table 'Claim' already exists");
  EXPECT_EQ(SetGlobalDataEngine(previous), &engine);
  EXPECT_NE(&GetDataEngine(), &engine);
}

}  // namespace
}  // namespace korvel
