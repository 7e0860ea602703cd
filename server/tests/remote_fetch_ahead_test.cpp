// A forward fetch through the server asks for its next block while the
// current one is used. The local run is the oracle: random scripts
// interleave forward reads (record by record from read-ahead blocks, and
// record blocks) with moves, other requests of the same session (another
// cursor's reads and writes, statements), errors, closes and re-executions,
// and every step's outcome and position must be the local one's. A block
// fetched ahead and never used must leave nothing behind: no stale rows
// after a write, no position past the client's, no reply out of step. The
// connection is also killed while a block is on its way, from either end.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/tests/differential_support.h"
#include "server/tests/remote_cursor_fixture.h"
#include "sql/query_statement.h"
#include "storage/engine/request_codes.h"
#include "storage/session/remote_session.h"

namespace korvel {
namespace {

using testing::Outcome;
using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

std::string AheadHex(const std::uint8_t* data, std::size_t size) { return testing::HexText(data, size); }

// Where a cursor stands and what it counts, as the caller sees it (the
// last-update time left out: the two tables were written at different
// moments).
std::string AheadWhere(TDataCursor& cursor) {
  if (!cursor.IsOpen()) return "closed";
  const wire::TCursorStateReply state = RemoteCursorFixture::LocalState(cursor);
  return "recno " + std::to_string(state.Logical) + " physical " + std::to_string(state.Physical) +
         " visible " + std::to_string(state.Visible) + " slots " + std::to_string(state.Slots) +
         " autoinc " + std::to_string(state.LastAutoInc) + " count " +
         std::to_string(state.RecordCount) + (state.Bof ? " bof" : "") + (state.Eof ? " eof" : "") +
         " " + AheadHex(state.Bookmark.data(), state.Bookmark.size());
}

std::string AheadNext(TDataCursor& cursor) {
  Bytes record(cursor.RecordSize());
  const ErrorCode code = cursor.GetNextRecord(record.data());
  return std::to_string(code) + (code == KORVEL_NONE ? " " + AheadHex(record.data(), record.size()) : "");
}

std::string AheadBlock(TDataCursor& cursor, bool first, std::int32_t count) {
  const auto size = static_cast<std::size_t>(cursor.RecordSize());
  const auto markSize = static_cast<std::size_t>(cursor.GetBookmarkSize());
  Bytes records(size * static_cast<std::size_t>(count) + 1);
  Bytes marks(markSize * static_cast<std::size_t>(count) + 1);
  const TBlockRead read = first ? cursor.ReadFirstRecordBlock(count, records.data(), marks.data())
                                : cursor.ReadNextRecordBlock(count, records.data(), marks.data());
  const auto n = static_cast<std::size_t>(read.Count);
  return std::to_string(read.Result) + "/" + std::to_string(read.Count) + " " +
         AheadHex(records.data(), n * size) + " " + AheadHex(marks.data(), n * markSize);
}

constexpr const char* kAheadNames[] = {"ann", "Bob", "carl", "dora", "Eve", "zed"};
constexpr const char* kAheadOrders[] = {"", "Name", "NameCode"};

// One step of a cursor script: the operation and the values it draws on.
struct TAheadStep {
  int Op = 0;
  int Reads = 1;
  std::int32_t Count = 2;
  std::int32_t Id = 1;
  std::string Name = "ann";
  std::string Order;
  int RecNo = 0;
};

// The cursor operations a script draws from (TAheadStep::Op).
enum TAheadOp : int {
  kAheadReads = 0,        // 0-5: records one by one
  kAheadBlock = 6,        // a record block, the first one when Reads % 4 == 0
  kAheadBlocks = 7,       // several next blocks
  kAheadBegin = 8,
  kAheadPrior = 9,
  kAheadRecNo = 10,
  kAheadOtherAppend = 11, // another cursor reads, then appends
  kAheadUpdate = 12,      // a statement changes a row's code
  kAheadBadIndex = 13,    // an error reply
  kAheadOrder = 14,
  kAheadReopen = 15,
  kAheadLockRecord = 16,  // the current record locked and let go
  kAheadLockTable = 17,   // the table locked and let go
  kAheadOtherDelete = 18, // another cursor deletes the record it stands on
  kAheadEnd = 19,
};

class RemoteFetchAheadThreads : public RemoteCursorFixture {
 protected:
  // One side of the comparison: the fetching cursor, another cursor and a
  // statement of the same session.
  struct TSide {
    std::unique_ptr<TDataCursor> Fetch;
    std::unique_ptr<TDataCursor> Other;
    std::unique_ptr<TQueryStatement> Statement;
  };

  static std::unique_ptr<TDataCursor> Open(TDataDirectory& directory, const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    return cursor;
  }

  void Fill(TSide& side, int rows) {
    for (std::int32_t id = 1; id <= rows; ++id) {
      Bytes row = Row(*side.Other, id * 2, kAheadNames[id % 6], "c" + std::to_string(id));
      side.Other->AppendRecord(row.data(), false, false, false, false, true);
    }
  }

  // What one step did on one side.
  static std::string RunStep(TSide& side, const std::string& table, std::int32_t blockSize,
                             const TAheadStep& step, int number) {
    TDataCursor& fetch = *side.Fetch;
    return Outcome([&]() -> std::string {
      switch (step.Op) {
        case 0: case 1: case 2: case 3: case 4: case 5: {
          std::string text;
          for (int i = 0; i < step.Reads; ++i) text += AheadNext(fetch) + ";";
          return text;
        }
        case kAheadBlock:
          return AheadBlock(fetch, step.Reads % 4 == 0, step.Count);
        case kAheadBlocks: {
          std::string text;
          for (int i = 0; i < step.Reads % 4 + 1; ++i) text += AheadBlock(fetch, false, step.Count) + ";";
          return text;
        }
        case kAheadBegin:
          fetch.SetToBegin();
          return "begin";
        case kAheadPrior: {
          Bytes record(fetch.RecordSize());
          return std::to_string(fetch.GetPriorRecord(record.data()));
        }
        case kAheadRecNo:
          (void)fetch.SetToRecNo(step.RecNo);
          return "recno";
        case kAheadOtherAppend: {
          std::string text = AheadNext(*side.Other);
          Bytes row = Row(*side.Other, step.Id, step.Name, "o" + std::to_string(number));
          side.Other->AppendRecord(row.data(), false, false, false, false, true);
          return text + " appended";
        }
        case kAheadUpdate: {
          // A statement of the same session changes rows the fetch may
          // have been sent already.
          side.Statement->PrepareStatement("UPDATE " + table + " SET Code = 'u" +
                                           std::to_string(number) + "' WHERE Id = " +
                                           std::to_string(step.Id));
          side.Statement->ExecuteStatement({}, false);
          return "updated";
        }
        case kAheadBadIndex:
          // An error reply in the middle of a fetch.
          fetch.SetIndexName("NoSuchIndex");
          return "index";
        case kAheadOrder:
          fetch.SetIndexName(step.Order);
          return "order";
        case kAheadReopen:
          fetch.CloseCursor(false);
          fetch.OpenCursor();
          fetch.SetReadBlockSize(blockSize);
          return "reopened";
        case kAheadLockRecord: {
          Bytes record(fetch.RecordSize());
          const ErrorCode code = fetch.GetCurRecord(record.data(), true);
          fetch.CancelRecord();
          return std::to_string(code) + " " + AheadHex(record.data(), record.size());
        }
        case kAheadLockTable:
          fetch.LockTable();
          fetch.UnlockTable();
          return "locked";
        case kAheadOtherDelete: {
          Bytes record(side.Other->RecordSize());
          if (side.Other->GetCurRecord(record.data(), false) != KORVEL_NONE) return "none";
          side.Other->DeleteRecord(record.data(), true);
          return "deleted";
        }
        default:
          fetch.SetToEnd();
          return "end";
      }
    });
  }

  // Runs the script on a new table of each side (filled with `rows`
  // records), comparing what each step answered and where both cursors
  // then stand, and checking both sides' invariants after every step.
  // Returns where the sides first differed, empty when nowhere.
  std::string Compare(const std::string& table, int rows, std::int32_t blockSize,
                      const std::vector<TAheadStep>& script) {
    CreateTables(table);
    TSide sides[2];
    TDataDirectory* directories[2] = {local_, &RemoteDirectory()};
    for (int s = 0; s < 2; ++s) {
      sides[s].Fetch = Open(*directories[s], table);
      sides[s].Other = Open(*directories[s], table);
      sides[s].Statement = std::make_unique<TQueryStatement>(*directories[s]);
    }
    for (TSide& side : sides) Fill(side, rows);
    for (TSide& side : sides) side.Fetch->SetReadBlockSize(blockSize);
    // An error reply carries no state (protocol.md, Decision 26): a cursor
    // whose last operation failed shows, remotely, its state as of its last
    // good reply until its next operation answers, while a local one shows
    // what the failed operation left (a refresh it made, say). Its state is
    // compared again from its next operation that succeeds.
    bool fetchStale = false;
    bool otherStale = false;
    for (std::size_t i = 0; i < script.size(); ++i) {
      const int op = script[i].Op;
      // The steps where only the other cursor, or a statement, works.
      const bool otherWorks = op == kAheadOtherAppend || op == kAheadOtherDelete;
      const bool fetchWorks = !otherWorks && op != kAheadUpdate;
      const std::uint8_t slotBefore = sides[0].Fetch->IsOpen() ? sides[0].Fetch->IndexSlot() : 0;
      std::string shown[2];
      for (int s = 0; s < 2; ++s) {
        shown[s] = RunStep(sides[s], table, blockSize, script[i], static_cast<int>(i));
      }
      const bool failed = shown[0].rfind("error", 0) == 0 || shown[1].rfind("error", 0) == 0;
      // Choosing the index the cursor has asks nothing.
      const bool asks = op != kAheadOrder || sides[0].Fetch->IndexSlot() != slotBefore;
      if (fetchWorks && (failed || asks)) fetchStale = failed;
      if (otherWorks) otherStale = failed;
      for (int s = 0; s < 2; ++s) {
        if (!fetchStale) shown[s] += " @ " + AheadWhere(*sides[s].Fetch);
        if (!otherStale) shown[s] += " | " + AheadWhere(*sides[s].Other);
      }
      if (shown[1] != shown[0]) {
        return "step " + std::to_string(i) + " op " + std::to_string(script[i].Op) +
               "\n  local:  " + shown[0] + "\n  remote: " + shown[1];
      }
      // Both sides' own invariants (the client's fetch ahead among them).
      sides[0].Fetch->CheckInvariants();
      sides[0].Other->CheckInvariants();
      sides[1].Fetch->CheckInvariants();
      sides[1].Other->CheckInvariants();
      sides[1].Fetch->RemoteClient()->CheckInvariants();
      directories[1]->Session().RemoteConnection().CheckInvariants();
    }
    return "";
  }
};

// Cursors: forward reads against everything else a session may do between
// them.
TEST_F(RemoteFetchAheadThreads, ForwardFetchesInterleavedWithOtherWorkShowWhatALocalRunShows) {
  const testing::TSeedRange seeds = testing::SeedsToRun(400);
  for (std::uint32_t seed = seeds.First; seed <= seeds.Last; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
    const std::int32_t blockSize = 2 + pick(7);
    std::vector<TAheadStep> script(static_cast<std::size_t>(seeds.Steps));
    for (TAheadStep& step : script) {
      step.Op = pick(20);
      step.Reads = 1 + pick(12);
      step.Count = 2 + pick(8);
      step.Id = 1 + pick(100);
      step.Name = kAheadNames[pick(6)];
      step.Order = kAheadOrders[pick(3)];
      step.RecNo = pick(50);
    }
    const std::string mismatch = Compare("F" + std::to_string(seed), 45, blockSize, script);
    ASSERT_EQ(mismatch, "");
  }
}

// The cases the scripts first found, kept as named scripts: what another
// cursor's append shows in the fetching cursor's counts, and the fetching
// cursor's moves after another cursor's writes and its own table lock.
TEST_F(RemoteFetchAheadThreads, FoundCasesShowWhatALocalRunShows) {
  auto step = [](int op, int reads = 1, std::int32_t id = 1, const char* name = "ann",
                 const char* order = "") {
    TAheadStep s;
    s.Op = op;
    s.Reads = reads;
    s.Id = id;
    s.Name = name;
    s.Order = order;
    return s;
  };
  struct TCase {
    const char* What;
    std::int32_t BlockSize;
    std::vector<TAheadStep> Script;
  };
  const TCase cases[] = {
      // The record count is the table's: another cursor's append shows in
      // it at once; the visible count moves when the fetching cursor's own
      // operation refreshes its view, not before.
      {"another cursor's append in the counts",
       4,
       {step(kAheadReads, 3), step(kAheadOtherAppend, 1, 101, "zed"), step(kAheadOrder, 1, 1, "", ""),
        step(kAheadReads, 2), step(kAheadOtherAppend, 1, 103, "ann"), step(kAheadLockRecord),
        step(kAheadLockTable), step(kAheadReads, 1)}},
      {"another cursor's append read ahead of",
       8,
       {step(kAheadReads, 2), step(kAheadOtherAppend, 1, 5, "Bob"), step(kAheadReads, 9),
        step(kAheadOtherAppend, 1, 7, "Bob"), step(kAheadBlock, 1), step(kAheadPrior)}},
      // The record the fetch stands on goes (deleted by the other cursor,
      // which stands on it) between reads; the next read gets its
      // neighbour, as a local cursor's does.
      {"the fetch's record deleted under it",
       5,
       {step(kAheadReads, 4), step(kAheadOtherDelete), step(kAheadReads, 3), step(kAheadLockTable),
        step(kAheadReads, 2)}},
      {"a table lock after another cursor's writes",
       3,
       {step(kAheadReads, 5), step(kAheadOtherAppend, 1, 11, "carl"), step(kAheadLockTable),
        step(kAheadReads, 2), step(kAheadOtherDelete), step(kAheadLockTable), step(kAheadPrior),
        step(kAheadEnd), step(kAheadLockTable), step(kAheadReads, 2)}},
      {"a failed append of the other cursor, then a table lock",
       6,
       {step(kAheadReads, 3), step(kAheadOtherAppend, 1, 4, "dora"), step(kAheadLockTable),
        step(kAheadEnd), step(kAheadOtherAppend, 1, 6, "dora"), step(kAheadLockTable),
        step(kAheadReads, 2)}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    EXPECT_EQ(Compare("C" + std::to_string(++n), 45, c.BlockSize, c.Script), "") << c.What;
  }
}

// A live result ordered by Name, read forward, while another statement of
// the session renames the record it stands on: the next reads go on from
// where the record was, as a local result's do, whichever way the new name
// moves it and whatever the block size.
TEST_F(RemoteFetchAheadThreads, ALiveResultWhoseCurrentKeyChangesGoesOnFromWhereItWas) {
  struct TCase {
    std::int32_t BlockSize;
    int ReadBefore;
    const char* NewName;
  };
  const TCase cases[] = {{1, 3, "zzz"}, {4, 3, "zzz"}, {10, 5, "aaa"}, {3, 7, "carl"}, {6, 1, "dora"}};
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << c.BlockSize << " after " << c.ReadBefore
                                      << " to " << c.NewName);
    const std::string table = "L" + std::to_string(++n);
    CreateTables(table);
    TDataDirectory* directories[2] = {local_, &RemoteDirectory()};
    std::string shown[2];
    for (int s = 0; s < 2; ++s) {
      TSide side;
      side.Other = Open(*directories[s], table);
      side.Statement = std::make_unique<TQueryStatement>(*directories[s]);
      Fill(side, 30);
      TQueryStatement read(*directories[s]);
      read.SetRequestLive(true);
      read.PrepareStatement("SELECT * FROM " + table + " ORDER BY Name");
      read.ExecuteStatement({}, false);
      TDataCursor& result = *read.ResultCursor();
      result.SetReadBlockSize(c.BlockSize);
      for (int i = 0; i < c.ReadBefore; ++i) shown[s] += AheadNext(result) + ";";
      Bytes record(result.RecordSize());
      ASSERT_EQ(result.GetCurRecord(record.data(), false), KORVEL_NONE);
      bool isNull = true;
      std::int32_t id = 0;
      result.GetFieldValue(1, record.data(), isNull, &id);
      ASSERT_FALSE(isNull);
      side.Statement->PrepareStatement("UPDATE " + table + " SET Name = '" + c.NewName +
                                       "' WHERE Id = " + std::to_string(id));
      side.Statement->ExecuteStatement({}, false);
      shown[s] += " renamed " + std::to_string(id) + " @ " + AheadWhere(result) + "\n";
      for (int i = 0; i < 6; ++i) shown[s] += AheadNext(result) + " @ " + AheadWhere(result) + "\n";
      Bytes prior(result.RecordSize());
      shown[s] += std::to_string(result.GetPriorRecord(prior.data())) + " @ " + AheadWhere(result);
    }
    EXPECT_EQ(shown[1], shown[0]);
  }
}

// Statements: a result read forward while the same session runs other
// statements, fails one, executes the read one again or frees it.
TEST_F(RemoteFetchAheadThreads, ResultFetchesInterleavedWithOtherStatementsShowWhatALocalRunShows) {
  const testing::TSeedRange seeds = testing::SeedsToRun(150);
  for (std::uint32_t seed = seeds.First; seed <= seeds.Last; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const std::string table = "S" + std::to_string(seed);
    CreateTables(table);
    TSide sides[2];
    TDataDirectory* directories[2] = {local_, &RemoteDirectory()};
    std::unique_ptr<TQueryStatement> reads[2];
    for (int s = 0; s < 2; ++s) {
      sides[s].Other = Open(*directories[s], table);
      sides[s].Statement = std::make_unique<TQueryStatement>(*directories[s]);
      reads[s] = std::make_unique<TQueryStatement>(*directories[s]);
    }
    for (TSide& side : sides) Fill(side, 60);
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
    const std::string selects[] = {"SELECT * FROM " + table,
                                   "SELECT Id, Name FROM " + table + " WHERE Id > 20",
                                   "SELECT * FROM " + table + " ORDER BY Name"};
    for (int step = 0; step < seeds.Steps; ++step) {
      const int op = pick(10);
      const int count = 1 + pick(15);
      const std::int32_t id = 1 + pick(130);
      const std::int32_t blockSize = 2 + pick(9);
      const std::string& select = selects[static_cast<std::size_t>(pick(3))];
      const bool live = pick(2) == 0;
      std::string shown[2];
      for (int s = 0; s < 2; ++s) {
        TQueryStatement& read = *reads[s];
        TSide& side = sides[s];
        shown[s] = Outcome([&]() -> std::string {
          TDataCursor* result = read.ResultCursor();
          switch (op) {
            case 0: case 1: case 2: case 3: {
              if (result == nullptr) return "no result";
              std::string text;
              for (int i = 0; i < count; ++i) text += AheadNext(*result) + ";";
              return text;
            }
            case 4:
              read.SetRequestLive(live);
              read.PrepareStatement(select);
              read.ExecuteStatement({}, false);
              read.ResultCursor()->SetReadBlockSize(blockSize);
              return "executed";
            case 5:
              if (read.ResultCursor() == nullptr) return "no result";
              read.ExecuteStatement({}, false);
              read.ResultCursor()->SetReadBlockSize(blockSize);
              return "again";
            case 6: {
              // Every other time the Name too: the key a live result
              // ordered by it may stand on.
              const std::string rename =
                  count % 2 == 0 ? std::string(", Name = '") + kAheadNames[(id + step) % 6] + "'" : "";
              side.Statement->PrepareStatement("UPDATE " + table + " SET Code = 'w" +
                                               std::to_string(step) + "'" + rename +
                                               " WHERE Id = " + std::to_string(id));
              side.Statement->ExecuteStatement({}, false);
              return "updated";
            }
            case 7:
              side.Statement->PrepareStatement("SELECT * FROM NoSuchTable");
              side.Statement->ExecuteStatement({}, false);
              return "ran";
            case 8:
              // Freed while its result is being read.
              reads[s] = std::make_unique<TQueryStatement>(*directories[s]);
              return "freed";
            default: {
              Bytes row = Row(*side.Other, id, kAheadNames[id % 6], "n" + std::to_string(step));
              side.Other->AppendRecord(row.data(), false, false, false, false, true);
              return "appended";
            }
          }
        });
        TDataCursor* result = reads[s]->ResultCursor();
        if (result != nullptr) shown[s] += " @ " + AheadWhere(*result);
      }
      ASSERT_EQ(shown[1], shown[0]) << "step " << step << " op " << op;
    }
  }
}

// The connection dies while a block asked for ahead is on its way (killed
// by the server, or closed by the client): the fetch goes on after a
// reconnect and reads every row once, in order, as a local fetch does.
TEST_F(RemoteFetchAheadThreads, AConnectionKilledWhileABlockIsOnItsWayLosesNoRow) {
  CreateTables("K");
  TDataDirectory& directory = RemoteDirectory();
  TDataSession& session = directory.Session();
  auto localCursor = LocalCursor("K");
  auto remoteCursor = Open(directory, "K");
  for (std::int32_t id = 1; id <= 50; ++id) {
    for (TDataCursor* cursor : {localCursor.get(), remoteCursor.get()}) {
      Bytes row = Row(*cursor, id, kAheadNames[id % 6], "k" + std::to_string(id));
      cursor->AppendRecord(row.data(), false, false, false, false, true);
    }
  }
  std::map<int, int> sent;
  session.SetRemoteTraceHandler({[](void* data, const TRemoteTraceRecord& record) {
                                   if (record.Kind == TRemoteTraceRecord::kRequest) {
                                     ++(*static_cast<std::map<int, int>*>(data))[record.RequestCode];
                                   }
                                 },
                                 &sent});
  session.SetRemoteTrace(true);
  struct TKill {
    const char* name;
    bool byServer;
    bool blocks;  // record blocks, else records from read-ahead blocks
  };
  const TKill kills[] = {{"server kills, blocks", true, true},
                         {"server kills, records", true, false},
                         {"client closes, blocks", false, true},
                         {"client closes, records", false, false}};
  for (const TKill& kill : kills) {
    for (int at = 1; at < 6; ++at) {
      SCOPED_TRACE(::testing::Message() << kill.name << " after read " << at);
      std::string shown[2];
      TDataCursor* cursors[2] = {localCursor.get(), remoteCursor.get()};
      for (int s = 0; s < 2; ++s) {
        TDataCursor& cursor = *cursors[s];
        cursor.SetReadBlockSize(4);
        cursor.SetToBegin();
        for (int read = 0; read < 20; ++read) {
          if (s == 1 && read == at) {
            // A block was asked for ahead by the last read.
            EXPECT_TRUE(session.RemoteConnection().AheadOutstanding());
            if (kill.byServer) {
              ASSERT_TRUE(server_->DisconnectSessionById(
                  static_cast<std::uint32_t>(session.RemoteConnection().RemoteSessionId())));
            } else {
              session.CloseConnection();
            }
          }
          const bool first = read == 0;
          shown[s] += Outcome([&] {
            if (!kill.blocks) return AheadNext(cursor);
            return AheadBlock(cursor, first, 3);
          });
          shown[s] += " @ " + AheadWhere(cursor) + ";";
        }
      }
      EXPECT_EQ(shown[1], shown[0]);
      session.RemoteConnection().CheckInvariants();
    }
  }
  session.SetRemoteTrace(false);
  // Blocks were asked for ahead throughout.
  EXPECT_GT(sent[REQUEST_READNEXTRECORDBLOCK], 0);
  EXPECT_GT(sent[REQUEST_RECONNECT], 0);
}

}  // namespace
}  // namespace korvel
