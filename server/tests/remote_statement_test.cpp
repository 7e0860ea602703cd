// SQL statements of the real client on a remote session against the same
// statements run locally: random SELECTs give the same rows (canned and
// live results, read through the client's result cursor), parameters bind
// the same, the statement's callbacks are heard and a query progress that
// aborts stops the remote statement as it stops the local one, a
// transaction started by SQL is known to the client's directory, and a
// statement destroyed with an open result leaves nothing behind; results
// are fetched in blocks; a server procedure's progress reaches the client.
//
// KORVEL_REMOTE_SQL_QUERIES runs more random statements than CI's default.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <regex>

#include "server/tests/remote_cursor_fixture.h"
#include "foundation/native_value.h"
#include "sql/query_statement.h"
#include "storage/engine/request_codes.h"
#include "storage/session/remote_session.h"

namespace korvel {
namespace {

using Rows = std::vector<std::vector<std::uint8_t>>;

constexpr int kRows = 80;
constexpr int kDefaultQueries = 15;

class RemoteStatements : public testing::RemoteCursorFixture {
 protected:
  void SetUp() override {
    RemoteCursorFixture::SetUp();
    serverDir_ = &localSession_->OpenDirectory("srv", dir_.file("db"), false, false, 0);
    std::mt19937 random(99);
    std::vector<std::string> script = {
        "CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, S VARCHAR(8), PRIMARY KEY (Id))",
        "CREATE INDEX TA ON T (A)"};
    for (int id = 1; id <= kRows; ++id) {
      std::string word;
      for (int i = 0; i < 1 + static_cast<int>(random() % 3); ++i) word += static_cast<char>('a' + random() % 4);
      script.push_back("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(random() % 41) +
                       ", " + std::to_string(static_cast<int>(random() % 81) - 20) + ", '" + word + "')");
    }
    for (TDataDirectory* directory : {local_, serverDir_}) {
      TQueryStatement statement(*directory);
      for (const std::string& text : script) {
        statement.PrepareStatement(text);
        statement.ExecuteStatement({}, false);
      }
    }
    localSession_->CloseDirectory(serverDir_, true);
    serverDir_ = nullptr;
  }

  static Rows RowsOf(TQueryStatement& statement) {
    Rows rows;
    TDataCursor* cursor = statement.ResultCursor();
    if (cursor == nullptr) return rows;
    cursor->SetToBegin();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) rows.push_back(record);
    return rows;
  }

  // The fields a result shows: name, type and where in the record.
  static std::vector<std::string> FieldsOf(TDataCursor& cursor) {
    std::vector<std::string> fields;
    for (const TCursorFieldDef& def : cursor.FieldDefs()) {
      fields.push_back(def.Descriptor.Name + ":" + std::to_string(def.Descriptor.DataType) + "@" +
                       std::to_string(def.Descriptor.Offset));
    }
    return fields;
  }

  static void Run(TQueryStatement& statement, const std::string& text,
                  std::span<const TStatementParam> params = {}) {
    statement.PrepareStatement(text);
    statement.ExecuteStatement(params, false);
  }

  TDataDirectory* serverDir_ = nullptr;
};
using RemoteStatementThreads = RemoteStatements;

TEST_F(RemoteStatementThreads, RandomSelectsGiveTheSameRowsLocallyAndThroughTheServer) {
  const char* countText = std::getenv("KORVEL_REMOTE_SQL_QUERIES");
  const int queries = countText != nullptr ? std::atoi(countText) : kDefaultQueries;
  TQueryStatement local(*local_);
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  std::mt19937 random(777);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static const char* columns[] = {"Id", "A", "B", "S"};
  static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  int nonEmpty = 0;
  for (int q = 0; q < queries; ++q) {
    std::string sql = "SELECT ";
    if (pick(5) == 0) {
      sql += "*";
    } else {
      sql += "Id";
      for (int i = pick(3); i > 0; --i) sql += std::string(", ") + columns[1 + pick(3)];
      if (pick(4) == 0) sql += ", A * 2 - B AS Mixed";
    }
    sql += " FROM T";
    if (pick(4) != 0) {
      sql += std::string(" WHERE ") + columns[pick(3)] + " " + ops[pick(6)] + " " + std::to_string(pick(50) - 10);
      if (pick(2) == 0) sql += std::string(" OR S ") + ops[pick(6)] + " '" + static_cast<char>('a' + pick(4)) + "'";
    }
    if (pick(2) == 0) sql += pick(2) == 0 ? " ORDER BY Id DESC" : " ORDER BY Id";
    const bool live = pick(2) == 0;
    SCOPED_TRACE(sql + (live ? " (live)" : ""));
    for (TQueryStatement* statement : {&local, &remote}) {
      statement->SetRequestLive(live);
      Run(*statement, sql);
    }
    EXPECT_EQ(remote.Kind(), SqlStatementKind::kSelect);
    EXPECT_EQ(remote.ResultIsLive(), local.ResultIsLive());
    EXPECT_EQ(remote.SelectsAllColumns(), local.SelectsAllColumns());
    ASSERT_NE(remote.ResultCursor(), nullptr);
    EXPECT_EQ(remote.ResultCursor()->GetRecordCount(), local.ResultCursor()->GetRecordCount());
    EXPECT_EQ(FieldsOf(*remote.ResultCursor()), FieldsOf(*local.ResultCursor()));
    EXPECT_EQ(remote.ResultCursor()->HasUserFieldList(), local.ResultCursor()->HasUserFieldList());
    const Rows expected = RowsOf(local);
    EXPECT_EQ(RowsOf(remote), expected);
    nonEmpty += expected.empty() ? 0 : 1;
    remote.CheckInvariants();
  }
  EXPECT_GT(nonEmpty, queries / 4) << "the statements must select rows to compare";
}

// Random walks over a result (steps both ways, ends, record numbers,
// bookmarks, a row changed through another cursor and a seek after it) on
// the client's result cursor, reading ahead in blocks of random sizes,
// against the same walk over the local result.
TEST_F(RemoteStatementThreads, WalksOverAResultAgreeWithTheLocalOnesWhateverTheReadAhead) {
  const char* countText = std::getenv("KORVEL_REMOTE_SQL_QUERIES");
  const int steps = 40 * (countText != nullptr ? std::max(std::atoi(countText), 1) : 5);
  TQueryStatement local(*local_);
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  // The writers: other cursors on the result's table, one on each side.
  TQueryStatement localWriter(*local_);
  TQueryStatement remoteWriter(remoteDirectory);
  std::mt19937 random(4242);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static const char* statements[] = {"SELECT * FROM T WHERE A > 12",
                                     "SELECT Id, S FROM T WHERE B < 30 ORDER BY Id DESC",
                                     "SELECT * FROM T"};
  for (const char* sql : statements) {
    for (const bool live : {false, true}) {
      SCOPED_TRACE(std::string(sql) + (live ? " (live)" : ""));
      for (TQueryStatement* statement : {&local, &remote}) {
        statement->SetRequestLive(live);
        Run(*statement, sql);
      }
      TDataCursor& a = *local.ResultCursor();
      TDataCursor& b = *remote.ResultCursor();
      const std::int32_t count = a.GetRecordCount();
      ASSERT_EQ(b.GetRecordCount(), count);
      ASSERT_GT(count, 3);
      std::vector<std::uint8_t> ra(a.RecordSize());
      std::vector<std::uint8_t> rb(b.RecordSize());
      std::vector<std::uint8_t> markA(static_cast<std::size_t>(a.GetBookmarkSize()));
      std::vector<std::uint8_t> markB(static_cast<std::size_t>(b.GetBookmarkSize()));
      bool marked = false;
      std::string trail;
      for (int step = 0; step < steps; ++step) {
        // Steps one way come in runs, so that blocks are read and left
        // half used.
        const int op = pick(11);
        ErrorCode ca = KORVEL_NONE;
        ErrorCode cb = KORVEL_NONE;
        std::fill(ra.begin(), ra.end(), 0);
        std::fill(rb.begin(), rb.end(), 0);
        switch (op) {
          case 0: case 1: case 2: {
            const int run = 1 + pick(6);
            trail += " next*" + std::to_string(run);
            for (int i = 0; i < run && ca == cb && ra == rb; ++i) {
              ca = a.GetNextRecord(ra.data());
              cb = b.GetNextRecord(rb.data());
            }
            break;
          }
          case 3: case 4: {
            const int run = 1 + pick(6);
            trail += " prior*" + std::to_string(run);
            for (int i = 0; i < run && ca == cb && ra == rb; ++i) {
              ca = a.GetPriorRecord(ra.data());
              cb = b.GetPriorRecord(rb.data());
            }
            break;
          }
          case 5:
            if (pick(2) == 0) {
              trail += " begin";
              a.SetToBegin();
              b.SetToBegin();
            } else {
              trail += " end";
              a.SetToEnd();
              b.SetToEnd();
            }
            break;
          case 6: {
            const std::int32_t n = 1 + pick(count);
            trail += " recno " + std::to_string(n);
            a.SetToRecNo(n);
            b.SetToRecNo(n);
            break;
          }
          case 7:
            trail += " mark";
            ca = a.GetCurRecord(ra.data(), false);
            cb = b.GetCurRecord(rb.data(), false);
            if (ca == KORVEL_NONE && cb == KORVEL_NONE) {
              a.GetBookmark(markA.data());
              b.GetBookmark(markB.data());
              marked = true;
            }
            break;
          case 8:
            trail += " to mark";
            if (marked) {
              EXPECT_EQ(a.SetToBookmark(markA.data(), true, false),
                        b.SetToBookmark(markB.data(), true, false));
            }
            break;
          case 9: {
            // A live result shows the change; entries read ahead before it
            // are the cursor's until a seek, which both sides do here.
            const std::string id = std::to_string(1 + pick(kRows));
            const std::string update = "UPDATE T SET S = 'w" + std::to_string(step % 100) + "' WHERE Id = " + id;
            trail += " write " + id;
            Run(localWriter, update);
            Run(remoteWriter, update);
            const std::int32_t n = 1 + pick(count);
            a.SetToRecNo(n);
            b.SetToRecNo(n);
            break;
          }
          default: {
            const std::int32_t size = 1 + pick(9);
            trail += " block " + std::to_string(size);
            b.SetReadBlockSize(size);
            break;
          }
        }
        SCOPED_TRACE(trail);
        ASSERT_EQ(cb, ca);
        ASSERT_EQ(rb, ra);
        ASSERT_EQ(b.CurrentRecordNumber(), a.CurrentRecordNumber());
        ASSERT_EQ(b.IsBOF(), a.IsBOF());
        ASSERT_EQ(b.IsEOF(), a.IsEOF());
        // Where the cursor stands, read afresh, is the same record too.
        ASSERT_EQ(b.GetCurRecord(rb.data(), false), a.GetCurRecord(ra.data(), false));
        ASSERT_EQ(rb, ra);
        b.RemoteClient()->CheckInvariants();
      }
    }
  }
}

// Walking a result reads it in blocks: a request per block of records,
// not per record, whichever way it goes.
TEST_F(RemoteStatementThreads, AResultIsFetchedInBlocksOfRecords) {
  TQueryStatement local(*local_);
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  std::map<int, int> sent;
  TDataSession& session = remoteDirectory.Session();
  session.SetRemoteTraceHandler({[](void* data, const TRemoteTraceRecord& record) {
                                   if (record.Kind == TRemoteTraceRecord::kRequest) {
                                     ++(*static_cast<std::map<int, int>*>(data))[record.RequestCode];
                                   }
                                 },
                                 &sent});
  session.SetRemoteTrace(true);
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "canned");
    for (TQueryStatement* statement : {&local, &remote}) {
      statement->SetRequestLive(live);
      Run(*statement, "SELECT * FROM T");
    }
    TDataCursor& b = *remote.ResultCursor();
    const Rows expected = RowsOf(local);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kRows));
    sent.clear();
    EXPECT_EQ(RowsOf(remote), expected);
    // The whole result and its end came with the execution: its walk from
    // the start asks for nothing.
    EXPECT_TRUE(sent.empty());
    // Again from the start: the whole result and its end in one block.
    sent.clear();
    EXPECT_EQ(RowsOf(remote), expected);
    EXPECT_EQ(sent[REQUEST_GETNEXTRECORD], 1);
    // Blocks of 7: every record and the end, 7 at a time.
    b.SetReadBlockSize(7);
    sent.clear();
    EXPECT_EQ(RowsOf(remote), expected);
    EXPECT_EQ(sent[REQUEST_GETNEXTRECORD], (kRows + 1 + 6) / 7);
    // Backward the same.
    sent.clear();
    b.SetToEnd();
    Rows backward;
    std::vector<std::uint8_t> record(b.RecordSize());
    while (b.GetPriorRecord(record.data()) == KORVEL_NONE) backward.push_back(record);
    EXPECT_EQ(Rows(backward.rbegin(), backward.rend()), expected);
    EXPECT_EQ(sent[REQUEST_GETPRIORRECORD], (kRows + 1 + 6) / 7);
    // A step the other way asks again, from where the cursor stands.
    b.SetToBegin();
    sent.clear();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(b.GetNextRecord(record.data()), KORVEL_NONE);
    // The block, and the next one asked for while this one is used.
    EXPECT_EQ(sent[REQUEST_GETNEXTRECORD], 2);
    EXPECT_EQ(b.RemoteClient()->ReadAheadLeft(), 4u);
    ASSERT_EQ(b.GetPriorRecord(record.data()), KORVEL_NONE);
    EXPECT_EQ(record, expected[1]);
    EXPECT_EQ(sent[REQUEST_GETPRIORRECORD], 1);
    b.RemoteClient()->CheckInvariants();
    // A block size beyond what the server reads ahead is asked within it.
    b.SetReadBlockSize(50000);
    sent.clear();
    EXPECT_EQ(RowsOf(remote), expected);
    EXPECT_EQ(sent[REQUEST_GETNEXTRECORD], 1);
  }
  session.SetRemoteTrace(false);
  session.SetRemoteTraceHandler({});
}

// A prepared statement run again and again with new parameters: each run
// is its execution alone (the server takes the last result away with the
// execution, so the client sends no close or free for it, and the reply
// brings the first block of the result), and each gives the row the local
// one gives. A live result's definitions come with the first run only:
// later replies are smaller by at least the four field descriptors.

TEST_F(RemoteStatementThreads, EachRunOfAPreparedSelectIsAnExecutionAndARead) {
  TQueryStatement local(*local_);
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  struct Heard {
    std::map<int, int> Sent;
    std::vector<std::int32_t> ExecutionReplies;
    int Last = 0;
  } heard;
  std::map<int, int>& sent = heard.Sent;
  TDataSession& session = remoteDirectory.Session();
  session.SetRemoteTraceHandler({[](void* data, const TRemoteTraceRecord& record) {
                                   auto& h = *static_cast<Heard*>(data);
                                   if (record.Kind == TRemoteTraceRecord::kRequest) {
                                     ++h.Sent[record.RequestCode];
                                     h.Last = record.RequestCode;
                                   } else if (record.Kind == TRemoteTraceRecord::kReply &&
                                              h.Last == REQUEST_EXECUTESTMT) {
                                     h.ExecutionReplies.push_back(record.ReplySize);
                                   }
                                 },
                                 &heard});
  session.SetRemoteTrace(true);
  std::mt19937 random(31);
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "canned");
    for (TQueryStatement* statement : {&local, &remote}) {
      statement->SetRequestLive(live);
      statement->PrepareStatement("SELECT * FROM T WHERE Id = ?");
    }
    for (int run = 0; run < 12; ++run) {
      // Now and then an id no row has.
      const std::int32_t id = static_cast<std::int32_t>(random() % (kRows + 4));
      const TStatementParam param{dtInteger, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(&id), 4}};
      local.ExecuteStatement({&param, 1}, false);
      sent.clear();
      remote.ExecuteStatement({&param, 1}, false);
      TDataCursor& a = *local.ResultCursor();
      TDataCursor& b = *remote.ResultCursor();
      std::vector<std::uint8_t> ra(a.RecordSize());
      std::vector<std::uint8_t> rb(b.RecordSize(), 1);
      ASSERT_EQ(b.GetNextRecord(rb.data()), a.GetNextRecord(ra.data())) << id;
      EXPECT_EQ(rb, ra) << id;
      EXPECT_EQ(sent, (std::map<int, int>{{REQUEST_EXECUTESTMT, 1}})) << id;
      b.CheckInvariants();
      b.RemoteClient()->CheckInvariants();
    }
    ASSERT_EQ(heard.ExecutionReplies.size(), 12u);
    for (std::size_t run = 1; live && run < heard.ExecutionReplies.size(); ++run) {
      EXPECT_LT(heard.ExecutionReplies[run] + 4 * static_cast<std::int32_t>(kFieldDescriptorSize),
                heard.ExecutionReplies[0])
          << run;
    }
    heard.ExecutionReplies.clear();
  }
  session.SetRemoteTrace(false);
  session.SetRemoteTraceHandler({});
}

// A canned result's cursor lives on the client's own "Remote_Query"
// directory (no request opens or closes it), shared by the statements that
// hold one and gone with the last; a live result is on its database.
TEST_F(RemoteStatementThreads, CannedResultsLiveOnTheClientsRemoteQueryDirectory) {
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TDataSession& session = remoteDirectory.Session();
  std::map<int, int> sent;
  session.SetRemoteTraceHandler({[](void* data, const TRemoteTraceRecord& record) {
                                   if (record.Kind == TRemoteTraceRecord::kRequest) {
                                     ++(*static_cast<std::map<int, int>*>(data))[record.RequestCode];
                                   }
                                 },
                                 &sent});
  session.SetRemoteTrace(true);
  const std::size_t before = session.DirectoryCount();
  auto first = std::make_unique<TQueryStatement>(remoteDirectory);
  TQueryStatement second(remoteDirectory);
  Run(*first, "SELECT Id, S FROM T WHERE A > 20");
  Run(second, "SELECT Id FROM T WHERE A < 10");
  ASSERT_FALSE(first->ResultIsLive());
  ASSERT_FALSE(second.ResultIsLive());
  EXPECT_EQ(first->RemoteDatabaseName(), "Remote_Query");
  TDataDirectory& canned = first->ResultCursor()->Directory();
  EXPECT_EQ(canned.Name(), "Remote_Query");
  EXPECT_EQ(first->ResultCursor()->GetDatabaseName(), "Remote_Query");
  EXPECT_EQ(&second.ResultCursor()->Directory(), &canned) << "one directory for all";
  EXPECT_EQ(session.DirectoryCount(), before + 1);
  EXPECT_EQ(sent[REQUEST_OPENDATADIR], 0);
  first.reset();
  // The other statement's result reads on.
  EXPECT_FALSE(RowsOf(second).empty());
  EXPECT_EQ(session.DirectoryCount(), before + 1);
  second.SetRequestLive(true);
  Run(second, "SELECT * FROM T WHERE A > 20");
  ASSERT_TRUE(second.ResultIsLive());
  EXPECT_EQ(second.RemoteDatabaseName(), "Db");
  // The live result's cursor came with the reply; the errors it raises itself name its table.
  TRemoteCursor* client = second.ResultCursor()->RemoteClient();
  ASSERT_NE(client, nullptr);
  try {
    (void)client->LocateRecord({}, nullptr, false, 0, nullptr);
    ADD_FAILURE() << "a locate over no fields was taken";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorTableName(), "T");
  }
  EXPECT_EQ(&second.ResultCursor()->Directory(), &remoteDirectory);
  EXPECT_EQ(session.DirectoryCount(), before) << "the last canned result took it along";
  EXPECT_EQ(sent[REQUEST_OPENDATADIR], 0);
  EXPECT_EQ(sent[REQUEST_CLOSEDATADIR], 0);
  session.SetRemoteTrace(false);
  session.SetRemoteTraceHandler({});
}

// A BLOB parameter travels as its null flag and the field's 8-byte stored
// form, then one more parameter with its bytes; a string as its flag, its
// characters and a terminator. Frames are padded, so each request's exact
// size is found where a growing value first makes its frame longer.
TEST_F(RemoteStatementThreads, ABlobParameterTravelsAsItsStoredFormAndItsBytes) {
  TQueryStatement local(*local_);
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  for (TQueryStatement* statement : {&local, &remote}) {
    Run(*statement, "CREATE TABLE M (Id INTEGER, Body BLOB)");
    Run(*statement, "CREATE TABLE N (Id INTEGER, S VARCHAR(80))");
  }
  std::int32_t lastSize = 0;
  TDataSession& session = remoteDirectory.Session();
  session.SetRemoteTraceHandler({[](void* data, const TRemoteTraceRecord& record) {
                                   if (record.Kind == TRemoteTraceRecord::kRequest &&
                                       record.RequestCode == REQUEST_EXECUTESTMT) {
                                     *static_cast<std::int32_t*>(data) = record.RequestSize;
                                   }
                                 },
                                 &lastSize});
  session.SetRemoteTrace(true);
  const std::int32_t id = 5;
  const TStatementParam idParam{dtInteger, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(&id), 4}};
  const std::string bytes(2 * 8, 'q');
  // The unpadded size of an execute whose second parameter is `type` with
  // a value of no bytes.
  const auto exactSize = [&](const char* text, TDataType type) {
    remote.PrepareStatement(text);
    std::int32_t first = 0;
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      const TStatementParam value{type, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(bytes.data()), length}};
      const std::vector<TStatementParam> params = {idParam, value};
      remote.ExecuteStatement(params, false);
      if (length == 0) first = lastSize;
      if (lastSize > first) return first + 1 - static_cast<std::int32_t>(length);
    }
    ADD_FAILURE() << "no frame grew";
    return 0;
  };
  const std::int32_t withBlob = exactSize("INSERT INTO M (Id, Body) VALUES (?, ?)", dtBlob);
  const std::int32_t withString = exactSize("INSERT INTO N (Id, S) VALUES (?, ?)", dtString);
  // flag + stored form, and a BLOB parameter of no bytes behind its 4-byte
  // length; against flag + terminator.
  EXPECT_EQ(withBlob - withString, (1 + 8) + 4 - (1 + 1));
  session.SetRemoteTrace(false);
  session.SetRemoteTraceHandler({});

  const std::string body = "seven b";
  const std::vector<TStatementParam> values = {
      {dtBlob, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}},
      {dtBlob, 0, 0, false, {}},
      {dtBlob, 0, 0, true, {}}};
  for (TQueryStatement* statement : {&local, &remote}) {
    Run(*statement, "DELETE FROM M");
    statement->PrepareStatement("INSERT INTO M (Id, Body) VALUES (?, ?)");
    for (const TStatementParam& value : values) {
      const std::vector<TStatementParam> params = {idParam, value};
      statement->ExecuteStatement(params, false);
    }
    Run(*statement, "SELECT * FROM M");
  }
  EXPECT_EQ(RowsOf(remote), RowsOf(local));
}

TEST_F(RemoteStatementThreads, ParametersChangesAndPlansAgree) {
  TQueryStatement local(*local_);
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  const std::int32_t id = 1000;
  const std::int32_t a = 7;
  const std::string s = "zq";
  const std::vector<TStatementParam> params = {
      {dtInteger, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(&id), 4}},
      {dtInteger, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(&a), 4}},
      {dtString, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}},
      {dtInteger, 0, 0, true, {}}};
  for (TQueryStatement* statement : {&local, &remote}) {
    statement->PrepareStatement("INSERT INTO T (Id, A, S, B) VALUES (?, ?, ?, ?)");
    EXPECT_EQ(statement->ParamCount(), 4);
    EXPECT_EQ(statement->TableName(), "T");
    statement->ExecuteStatement(params, false);
    EXPECT_EQ(statement->RowsAffected(), 1);
    Run(*statement, "UPDATE T SET B = B + 1 WHERE A > 20");
  }
  EXPECT_EQ(remote.RowsAffected(), local.RowsAffected());
  for (TQueryStatement* statement : {&local, &remote}) {
    statement->PrepareStatement("SELECT * FROM T WHERE A >= ? ORDER BY Id");
    statement->ExecuteStatement({params.data() + 1, 1}, true);
  }
  EXPECT_EQ(RowsOf(remote), RowsOf(local));
  EXPECT_FALSE(remote.Plan().empty()) << "the plan came back";
  // Equal but for the time each took.
  const auto timeless = [](const std::string& text) {
    return std::regex_replace(text, std::regex("in [0-9.]+ seconds"), "in some seconds");
  };
  EXPECT_EQ(timeless(remote.PlanText()), timeless(local.PlanText()));
}

// Parameter values travel as the fields of one record, so a server run
// takes at most a record's 1,024 of them: up to there it gives the local
// rows, past it the client refuses at once rather than send the first
// 1,024 and run the statement without the rest.
TEST_F(RemoteStatementThreads, ParameterValuesPastARecordsFieldsAreRefusedNotDropped) {
  TQueryStatement local(*local_);
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  for (const int markers : {1024, 1025}) {
    std::string sql = "SELECT Id FROM T WHERE Id IN (";
    for (int i = 0; i < markers; ++i) sql += i == 0 ? "?" : ", ?";
    sql += ") ORDER BY Id";
    // The last value is one a row has: dropping it would lose that row.
    std::vector<std::int32_t> ids(static_cast<std::size_t>(markers), -5);
    ids.back() = 1000;
    std::vector<TStatementParam> params;
    for (const std::int32_t& id : ids) {
      params.push_back({dtInteger, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(&id), 4}});
    }
    Run(local, "INSERT INTO T (Id, A, S) VALUES (1000, 1, 'k')");
    local.PrepareStatement(sql);
    local.ExecuteStatement(params, false);
    const auto localRows = RowsOf(local);
    ASSERT_EQ(localRows.size(), 1u) << markers;
    Run(remote, "INSERT INTO T (Id, A, S) VALUES (1000, 1, 'k')");
    remote.PrepareStatement(sql);
    if (markers <= 1024) {
      remote.ExecuteStatement(params, false);
      EXPECT_EQ(RowsOf(remote), localRows);
    } else {
      try {
        remote.ExecuteStatement(params, false);
        ADD_FAILURE() << "1,025 values were taken";
      } catch (const EKORVELEngineError& error) {
        EXPECT_EQ(error.ErrorCode(), KORVEL_SQLEXEC);
        EXPECT_NE(error.ErrorMessage().find("1024"), std::string::npos) << error.ErrorMessage();
      }
    }
    Run(local, "DELETE FROM T WHERE Id = 1000");
    Run(remote, "DELETE FROM T WHERE Id = 1000");
  }
}

// The query progress routine hears the server's kind 3 and its answer
// stops the statement there as it stops it here.
TEST_F(RemoteStatementThreads, AnAbortingProgressStopsTheStatementOnBothSides) {
  TQueryStatement local(*local_);
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  struct Heard {
    int Calls = 0;
  };
  auto abortAtOnce = [](void* data, int, bool& abort) {
    ++static_cast<Heard*>(data)->Calls;
    abort = true;
  };
  Heard localHeard;
  Heard remoteHeard;
  local.SetQueryProgressCallback(&localHeard, abortAtOnce);
  remote.SetQueryProgressCallback(&remoteHeard, abortAtOnce);
  for (TQueryStatement* statement : {&local, &remote}) Run(*statement, "UPDATE T SET B = 0");
  EXPECT_GT(remoteHeard.Calls, 0);
  EXPECT_EQ(remoteHeard.Calls, localHeard.Calls);
  EXPECT_EQ(remote.RowsAffected(), local.RowsAffected());
  local.SetQueryProgressCallback(nullptr, nullptr);
  remote.SetQueryProgressCallback(nullptr, nullptr);
  for (TQueryStatement* statement : {&local, &remote}) Run(*statement, "SELECT * FROM T ORDER BY Id");
  EXPECT_EQ(RowsOf(remote), RowsOf(local)) << "the same rows were changed";
}

// LASTAUTOINC() and IDENT_CURRENT() of a prepared statement the server
// runs follow the appends made through the server (statements run once and
// a prepared one run again, in and out of a transaction) as the same
// statement run locally follows the same appends.
TEST_F(RemoteStatementThreads, LastAutoIncFollowsAppendsAsALocalRunDoes) {
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement local(*local_);
  TQueryStatement remote(remoteDirectory);
  TQueryStatement localWriter(*local_);
  TQueryStatement remoteWriter(remoteDirectory);
  const std::string create = "CREATE TABLE Counted (Id AUTOINC, Name VARCHAR(8), PRIMARY KEY (Id))";
  Run(localWriter, create);
  Run(remoteWriter, create);
  TQueryStatement localInserter(*local_);
  TQueryStatement remoteInserter(remoteDirectory);
  localInserter.PrepareStatement("INSERT INTO Counted (Name) VALUES ('c')");
  remoteInserter.PrepareStatement("INSERT INTO Counted (Name) VALUES ('c')");
  const std::string sql = "SELECT LASTAUTOINC('Counted') AS L, IDENT_CURRENT('counted') + Id AS M FROM T WHERE Id = 1";
  local.PrepareStatement(sql);
  remote.PrepareStatement(sql);
  const auto values = [](TQueryStatement& statement) {
    statement.ExecuteStatement({}, false);
    const Rows rows = RowsOf(statement);
    std::vector<std::int32_t> out;
    TDataCursor& cursor = *statement.ResultCursor();
    for (const auto& row : rows) {
      for (std::int32_t n = 1; n <= 2; ++n) {
        // Wide enough for an integer sum of either width.
        std::int64_t value = 0;
        bool isNull = false;
        cursor.GetFieldValue(n, row.data(), isNull, &value);
        out.push_back(isNull ? -1 : static_cast<std::int32_t>(value));
      }
    }
    return out;
  };
  std::mt19937 random(62);
  std::int32_t model = 0;
  bool inTransaction = false;
  for (int step = 0; step < 14; ++step) {
    const unsigned kind = random() % 4;
    std::string writes;
    if (kind == 0) {
      writes = "INSERT INTO Counted (Name) VALUES ('a')";
      ++model;
    } else if (kind == 1) {
      model += 2;
      writes = "INSERT INTO Counted (Id, Name) VALUES (" + std::to_string(model) + ", 'b')";
    } else if (kind == 2) {
      writes = inTransaction ? "COMMIT" : "START TRANSACTION";
      inTransaction = !inTransaction;
    }
    if (kind == 3) {
      // A prepared INSERT of each side, run again.
      localInserter.ExecuteStatement({}, false);
      remoteInserter.ExecuteStatement({}, false);
      ++model;
    } else {
      Run(localWriter, writes);
      Run(remoteWriter, writes);
    }
    SCOPED_TRACE("step " + std::to_string(step));
    const std::vector<std::int32_t> expected{model, model + 1};
    EXPECT_EQ(values(local), expected);
    EXPECT_EQ(values(remote), expected);
  }
  if (inTransaction) {
    Run(localWriter, "COMMIT");
    Run(remoteWriter, "COMMIT");
  }
}

TEST_F(RemoteStatementThreads, ATransactionBySqlIsKnownToTheClientsDirectory) {
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  Run(remote, "START TRANSACTION WITH T");
  EXPECT_TRUE(remoteDirectory.InTransaction());
  EXPECT_TRUE(remoteDirectory.NamedTablesTransaction());
  EXPECT_EQ(remoteDirectory.TransactionNames(), std::vector<std::string>{"T"});
  remoteDirectory.CheckInvariants();
  Run(remote, "DELETE FROM T");
  Run(remote, "ROLLBACK");
  EXPECT_FALSE(remoteDirectory.InTransaction());
  EXPECT_TRUE(remoteDirectory.TransactionNames().empty());
  Run(remote, "SELECT COUNT(*) FROM T");
  ASSERT_EQ(RowsOf(remote).size(), 1u);
  Run(remote, "START TRANSACTION WITH T");
  Run(remote, "COMMIT");
  EXPECT_FALSE(remoteDirectory.InTransaction());
  EXPECT_TRUE(remoteDirectory.TransactionNames().empty());
  remoteDirectory.CheckInvariants();
  Run(remote, "START TRANSACTION");
  EXPECT_TRUE(remoteDirectory.InTransaction());
  EXPECT_FALSE(remoteDirectory.NamedTablesTransaction());
  EXPECT_TRUE(remoteDirectory.TransactionNames().empty());
  Run(remote, "COMMIT");
  EXPECT_FALSE(remoteDirectory.InTransaction());
  remoteDirectory.CheckInvariants();
}

// A transaction on named tables started through the client's directory
// opens nothing on the client (the tables are the server's) and holds on
// the server: a rollback there brings the deleted rows back.
TEST_F(RemoteStatementThreads, ANamedTransactionOfARemoteDirectoryHoldsOnTheServer) {
  TDataDirectory& remoteDirectory = RemoteDirectory();
  TQueryStatement remote(remoteDirectory);
  Run(remote, "SELECT * FROM T ORDER BY Id");
  const Rows before = RowsOf(remote);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kRows));
  remoteDirectory.StartTransaction(false, {"T"});
  ASSERT_TRUE(remoteDirectory.InTransaction());
  EXPECT_TRUE(remoteDirectory.NamedTablesTransaction());
  EXPECT_EQ(remoteDirectory.TransactionTableCount(), 0u);
  remoteDirectory.CheckInvariants();
  Run(remote, "DELETE FROM T WHERE A > 10");
  EXPECT_GT(remote.RowsAffected(), 0);
  remoteDirectory.RollbackTransaction(false);
  EXPECT_FALSE(remoteDirectory.InTransaction());
  remoteDirectory.CheckInvariants();
  Run(remote, "SELECT * FROM T ORDER BY Id");
  EXPECT_EQ(RowsOf(remote), before);
}

// Errors come back as the server raised them; a statement destroyed with
// an open result, or whose server is gone, frees everything it holds.
TEST_F(RemoteStatementThreads, ErrorsAndDestruction) {
  TDataDirectory& remoteDirectory = RemoteDirectory();
  auto remote = std::make_unique<TQueryStatement>(remoteDirectory);
  EXPECT_EQ(testing::CodeOf([&] { remote->PrepareStatement("SELEC 1"); }), KORVEL_SQLPARSE);
  EXPECT_EQ(remote->Kind(), SqlStatementKind::kNone);
  EXPECT_EQ(testing::CodeOf([&] { remote->ExecuteStatement({}, false); }), KORVEL_SQLEXEC);
  Run(*remote, "SELECT * FROM T WHERE A > 5");
  ASSERT_NE(remote->ResultCursor(), nullptr);
  // A new preparation closes the old result first.
  remote->PrepareStatement("SELECT Id FROM T");
  EXPECT_EQ(remote->ResultCursor(), nullptr);
  remote->ExecuteStatement({}, false);
  ASSERT_NE(remote->ResultCursor(), nullptr);
  remote.reset();
  // Another statement after the first one went works as before.
  TQueryStatement again(remoteDirectory);
  Run(again, "SELECT Id FROM T WHERE Id = 3");
  EXPECT_EQ(RowsOf(again).size(), 1u);
  // The server gone: destruction swallows the failure and frees the rest.
  auto orphan = std::make_unique<TQueryStatement>(remoteDirectory);
  Run(*orphan, "SELECT * FROM T");
  log_.engine.StopEngine();
  orphan.reset();
}

// A cursor opened on a table that a prepared statement of the same
// directory holds (before its run, with its result open, after a run that
// changed the table) reads the table and writes to it as one opened beside
// a local statement does.
TEST_F(RemoteStatementThreads, ACursorOpensBesideAPreparedStatementOnItsTable) {
  struct TCase {
    const char* text;
    bool live;
    bool run;
  };
  const std::vector<TCase> cases = {
      {"SELECT * FROM T WHERE A > 5", false, false}, {"SELECT * FROM T WHERE A > 5", false, true},
      {"SELECT * FROM T WHERE A > 5", true, false},  {"SELECT * FROM T WHERE A > 5", true, true},
      {"UPDATE T SET B = B + 1 WHERE Id < 4", false, false},
      {"UPDATE T SET B = B + 1 WHERE Id < 4", false, true},
      {"INSERT INTO T VALUES (900, 1, 2, 'x')", false, true},
      {"DELETE FROM T WHERE Id = 900", false, true},
  };
  TDataDirectory& remoteDirectory = RemoteDirectory();
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << (c.live ? " live" : "") << (c.run ? " run" : ""));
    std::string outcome[2];
    int side = 0;
    for (TDataDirectory* directory : {local_, &remoteDirectory}) {
      TQueryStatement statement(*directory);
      statement.SetRequestLive(c.live);
      statement.PrepareStatement(c.text);
      if (c.run) statement.ExecuteStatement({}, false);
      std::string seen;
      const ErrorCode code = testing::CodeOf([&] {
        TDataCursor cursor(*directory);
        cursor.SetTableName("T");
        cursor.OpenCursor();
        std::vector<std::uint8_t> record(cursor.RecordSize());
        std::int32_t sum = 0;
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
          bool isNull = true;
          std::int32_t b = 0;
          cursor.GetFieldValue(3, record.data(), isNull, &b);
          sum += b;
        }
        seen = "count " + std::to_string(cursor.GetRecordCount()) + " sum " + std::to_string(sum);
        // A write through the cursor.
        cursor.SetToBegin();
        if (cursor.GetNextRecord(record.data()) != KORVEL_NONE) return;
        const std::int32_t b = 7;
        cursor.SetFieldValue(3, record.data(), false, false, &b);
        cursor.ModifyRecord(record.data(), true, false, false);
        seen += " written";
      });
      outcome[side] = seen + " code " + std::to_string(code);
      ++side;
    }
    EXPECT_EQ(outcome[1], outcome[0]);
    EXPECT_NE(outcome[0].find("written code 0"), std::string::npos) << outcome[0];
  }
}

// A server procedure's progress reaches the client's procedure-progress
// handler as it happens, and the handler's answer stops the procedure.
class RemoteProcedureThreads : public testing::RemoteCursorFixture {
 protected:
  void Configure(TServerSettings&) override {
    log_.engine.SetServerProcedureHandler([this](TDataSessionBase& base, const std::string&,
                                                 std::span<const std::uint8_t>, TProcedureResult&) {
      auto& session = static_cast<TDataSession&>(base);
      const TProcedureProgressHandler& progress = session.ProcedureProgressHandler();
      for (const std::int32_t step : {25, 50, 75, 100}) {
        bool continueOn = true;
        if (progress.Installed()) progress("step " + std::to_string(step), step, continueOn);
        std::lock_guard guard(lock_);
        reached_.push_back(step);
        if (!continueOn) break;
      }
    });
  }
  std::vector<std::int32_t> Reached() {
    std::lock_guard guard(lock_);
    return reached_;
  }
  std::mutex lock_;
  std::vector<std::int32_t> reached_;
};

TEST_F(RemoteProcedureThreads, ProgressIsHeardAndItsAnswerStopsTheProcedure) {
  TConfiguration& configuration = server_->Configuration();
  ASSERT_TRUE(configuration.AddProcedure("Slow", ""));
  ASSERT_TRUE(configuration.AddProcedureUser("Slow", "alice", 1));
  TDataDirectory& directory = RemoteDirectory();
  std::vector<std::string> heard;
  directory.Session().SetProcedureProgressHandler(
      {[](void* data, const std::string& status, std::int32_t progress, bool& continueOn) {
         static_cast<std::vector<std::string>*>(data)->push_back(status + "=" + std::to_string(progress));
         continueOn = progress < 50;
       },
       &heard});
  TRemoteRequest request;
  request.Code = REQUEST_PROCEDURE;
  request.AddText("Slow");
  request.AddInt16(0);  // no parameters
  (void)directory.SendRemoteRequest(request);
  EXPECT_EQ(heard, (std::vector<std::string>{"step 25=25", "step 50=50"}));
  EXPECT_EQ(Reached(), (std::vector<std::int32_t>{25, 50}));
  // Without a handler the client lets it run to its end.
  directory.Session().SetProcedureProgressHandler({});
  {
    std::lock_guard guard(lock_);
    reached_.clear();
  }
  (void)directory.SendRemoteRequest(request);
  EXPECT_EQ(Reached(), (std::vector<std::int32_t>{25, 50, 75, 100}));
}

}  // namespace
}  // namespace korvel
