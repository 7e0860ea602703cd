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

// Where a cursor stands, as the caller sees it. (Counts are left out, and
// with them the record number: a local cursor shows another cursor's
// append in them only at some of its own operations, a remote one at the
// next request.)
std::string AheadWhere(TDataCursor& cursor) {
  if (!cursor.IsOpen()) return "closed";
  const wire::TCursorStateReply state = RemoteCursorFixture::LocalState(cursor);
  return std::string(state.Bof ? " bof" : "") +
         (state.Eof ? " eof" : "") + " " + AheadHex(state.Bookmark.data(), state.Bookmark.size());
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
};

// Cursors: forward reads against everything else a session may do between
// them.
TEST_F(RemoteFetchAheadThreads, ForwardFetchesInterleavedWithOtherWorkShowWhatALocalRunShows) {
  const testing::TSeedRange seeds = testing::SeedsToRun(400);
  for (std::uint32_t seed = seeds.First; seed <= seeds.Last; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const std::string table = "F" + std::to_string(seed);
    CreateTables(table);
    TSide sides[2];
    TDataDirectory* directories[2] = {local_, &RemoteDirectory()};
    for (int s = 0; s < 2; ++s) {
      sides[s].Fetch = Open(*directories[s], table);
      sides[s].Other = Open(*directories[s], table);
      sides[s].Statement = std::make_unique<TQueryStatement>(*directories[s]);
    }
    for (TSide& side : sides) Fill(side, 45);
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
    const std::int32_t blockSize = 2 + pick(7);
    for (TSide& side : sides) side.Fetch->SetReadBlockSize(blockSize);
    for (int step = 0; step < seeds.Steps; ++step) {
      const int op = pick(20);
      const int reads = 1 + pick(12);
      const std::int32_t count = 2 + pick(8);
      const std::int32_t id = 1 + pick(100);
      const std::string name = kAheadNames[pick(6)];
      const char* order = kAheadOrders[pick(3)];
      const int recNo = pick(50);
      std::string shown[2];
      for (int s = 0; s < 2; ++s) {
        TSide& side = sides[s];
        TDataCursor& fetch = *side.Fetch;
        shown[s] = Outcome([&]() -> std::string {
          switch (op) {
            case 0: case 1: case 2: case 3: case 4: case 5: {
              std::string text;
              for (int i = 0; i < reads; ++i) text += AheadNext(fetch) + ";";
              return text;
            }
            case 6:
              return AheadBlock(fetch, reads % 4 == 0, count);
            case 7: {
              std::string text;
              for (int i = 0; i < reads % 4 + 1; ++i) text += AheadBlock(fetch, false, count) + ";";
              return text;
            }
            case 8:
              fetch.SetToBegin();
              return "begin";
            case 9: {
              Bytes record(fetch.RecordSize());
              return std::to_string(fetch.GetPriorRecord(record.data()));
            }
            case 10:
              (void)fetch.SetToRecNo(recNo);
              return "recno";
            case 11: {
              // Another cursor of the session reads, then writes.
              std::string text = AheadNext(*side.Other);
              Bytes row = Row(*side.Other, id, name, "o" + std::to_string(step));
              side.Other->AppendRecord(row.data(), false, false, false, false, true);
              return text + " appended";
            }
            case 12: {
              // A statement of the same session changes rows the fetch may
              // have been sent already.
              side.Statement->PrepareStatement("UPDATE " + table + " SET Code = 'u" +
                                               std::to_string(step) + "' WHERE Id = " +
                                               std::to_string(id));
              side.Statement->ExecuteStatement({}, false);
              return "updated";
            }
            case 13:
              // An error reply in the middle of a fetch.
              fetch.SetIndexName("NoSuchIndex");
              return "index";
            case 14:
              fetch.SetIndexName(order);
              return "order";
            case 15:
              fetch.CloseCursor(false);
              fetch.OpenCursor();
              fetch.SetReadBlockSize(blockSize);
              return "reopened";
            case 16: {
              // The record the fetch stands on, locked and let go.
              Bytes record(fetch.RecordSize());
              const ErrorCode code = fetch.GetCurRecord(record.data(), true);
              fetch.CancelRecord();
              return std::to_string(code) + " " + AheadHex(record.data(), record.size());
            }
            case 17:
              fetch.LockTable();
              fetch.UnlockTable();
              return "locked";
            case 18: {
              // The other cursor deletes the record it stands on.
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
        // An error reply carries no state: the client's mirror catches up
        // with the next reply.
        if (shown[s].rfind("error", 0) != 0) {
          shown[s] += " @ " + AheadWhere(fetch);
        }
      }
      ASSERT_EQ(shown[1], shown[0]) << "step " << step << " op " << op;
      // The remote side's own invariants (the client's fetch ahead among
      // them); the local cursor is the oracle here.
      sides[1].Fetch->CheckInvariants();
      sides[1].Fetch->RemoteClient()->CheckInvariants();
      directories[1]->Session().RemoteConnection().CheckInvariants();
    }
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
            case 6:
              // (Not the order's key: where a live result's current
              // record goes when another statement changes its key is
              // another matter.)
              side.Statement->PrepareStatement("UPDATE " + table + " SET Code = 'w" +
                                               std::to_string(step) + "' WHERE Id = " +
                                               std::to_string(id));
              side.Statement->ExecuteStatement({}, false);
              return "updated";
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
