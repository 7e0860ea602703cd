// SQL statements through the server, spoken by a scripted client over
// loopback: creation, preparation with its version-gated reply, execution
// with parameters, the result cursor read through the cursor requests, the
// rights of a statement's kind, the bounds of a parameter record, the
// session's own result directory, and random SELECTs whose rows through the
// server equal the rows of the same statements run locally.
//
// KORVEL_REMOTE_SQL_QUERIES runs more random statements than CI's default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_table_definitions.h"
#include "foundation/error_codes.h"
#include "server/session_rights.h"
#include "server/tests/raw_client.h"
#include "sql/query_statement.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "wire/cursor_blocks.h"
#include "wire/messages.h"

namespace korvel {
namespace {

using testing::B16;
using testing::B32;
using testing::B8;
using testing::Bytes;
using testing::Reply;
using testing::Text;
namespace fs = std::filesystem;

constexpr int kRows = 60;
constexpr int kDefaultQueries = 20;

// One parameter of a record block: its descriptor and value block.
struct Param {
  std::uint8_t Type = 0;
  std::uint16_t Size = 0;  // stored size
  Bytes Value;             // null byte and stored bytes
};

Param IntParam(std::int32_t v) {
  Param p{field_type::kInteger, 4, {1}};
  const Bytes b = B32(v);
  p.Value.insert(p.Value.end(), b.begin(), b.end());
  return p;
}
Param TextParam(const std::string& s) {
  Param p{field_type::kString, static_cast<std::uint16_t>(s.size() + 1), {1}};
  p.Value.insert(p.Value.end(), s.begin(), s.end());
  p.Value.push_back(0);
  return p;
}

Bytes Descriptor(const Param& param, std::int16_t number) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = "P" + std::to_string(number);
  field.DataType = param.Type;
  field.StoredSize = param.Size;
  Bytes out(kFieldDescriptorSize);
  field.Encode(out.data());
  return out;
}

std::vector<Bytes> RecordBlock(const std::vector<Param>& params) {
  std::vector<Bytes> out{B16(static_cast<std::uint16_t>(params.size()))};
  for (std::size_t i = 0; i < params.size(); ++i) {
    out.push_back(Descriptor(params[i], static_cast<std::int16_t>(i + 1)));
  }
  for (const Param& p : params) out.push_back(p.Value);
  return out;
}

// What an execution of a SELECT hands back.
struct ResultCursor {
  bool Live = false;
  std::uint32_t Rights = 0;
  std::string Database;
  std::int32_t Handle = 0;
  std::string Table;
  std::uint16_t RecordSize = 0;
  wire::TCursorStateReply State;
  // A live result's fields when it does not select "*" (name@offset).
  std::vector<std::string> Fields;
  // Whether the definitions came, and their stamp.
  bool DefinitionsSent = false;
  std::uint64_t Stamp = 0;
  // The first block of a result that was wished for: each entry's result
  // and record (the state's bookmark of the last entry in Last).
  std::vector<std::pair<std::uint16_t, Bytes>> Block;
  wire::TCursorStateReply Last;
};

class StatementRequests : public testing::LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    dbPath_ = dir_.file("db");
    fs::create_directories(dbPath_);
    std::mt19937 random(20261214);
    {
      TDataSession session(log_.engine);
      TDataDirectory& directory = session.OpenDirectory("", dbPath_, false, false, 0);
      TQueryStatement statement(directory);
      Run(statement, "CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, S VARCHAR(8), PRIMARY KEY (Id))");
      Run(statement, "CREATE INDEX TA ON T (A)");
      for (int id = 1; id <= kRows; ++id) {
        std::string word;
        for (int i = 0; i < 1 + static_cast<int>(random() % 3); ++i) {
          word += static_cast<char>('a' + random() % 4);
        }
        Run(statement, "INSERT INTO T VALUES (" + std::to_string(id) + ", " +
                           std::to_string(random() % 41) + ", " +
                           std::to_string(static_cast<int>(random() % 81) - 20) + ", '" + word + "')");
      }
    }
    UseOwnTempDirectory();
    TConfiguration& c = server_->Configuration();
    ASSERT_EQ(c.AddDatabase("Db", "", dbPath_), TAddDatabaseResult::kAdded);
    ASSERT_TRUE(c.AddDatabaseUser("Db", "alice", kAllRights));
    // bob may read but not insert.
    ASSERT_TRUE(c.AddDatabaseUser("Db", "bob", kAllRights & ~(1u << rkInsert)));
  }

  static void Run(TQueryStatement& statement, const std::string& text) {
    statement.PrepareStatement(text);
    statement.ExecuteStatement({}, false);
  }

  std::int32_t OpenDb(testing::RawClient& client) {
    const Reply open = client.Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)});
    EXPECT_EQ(open.Code, 0);
    return open.Int32(0);
  }

  std::int32_t CreateStatement(testing::RawClient& client, std::int32_t db) {
    const Reply created = client.Call(REQUEST_CREATESTMT, {B32(db)});
    EXPECT_EQ(created.Code, 0);
    return created.Int32(0);
  }

  static Reply Prepare(testing::RawClient& client, std::int32_t statement, const std::string& text,
                       bool live = false, bool position = true, std::int32_t line = 1) {
    std::vector<Bytes> params{B32(statement), B32(static_cast<std::int32_t>(text.size())), Text(text),
                              B8(live ? 1 : 0), B32(-1)};
    if (position) {
      params.push_back(B32(line));
      params.push_back(B32(1));
    }
    return client.Call(REQUEST_PREPARESTMT, params);
  }

  static Reply Execute(testing::RawClient& client, std::int32_t statement,
                       const std::vector<Param>& params = {}, bool plan = false,
                       const std::optional<wire::TResultWish>& wish = std::nullopt) {
    std::vector<Bytes> request{B32(statement)};
    for (Bytes& b : RecordBlock(params)) request.push_back(std::move(b));
    request.push_back(B8(plan ? 1 : 0));
    request.push_back(B8(0));
    request.push_back(B8(0));
    request.push_back(B8(0));
    if (wish) {
      const auto bytes = wish->Encode();
      request.emplace_back(bytes.begin(), bytes.end());
    }
    return client.Call(REQUEST_EXECUTESTMT, request);
  }

  // The execution reply of a SELECT, read past time, rows and plan.
  // With `wished`, the reply ends with the first block of a result that
  // shows all columns.
  ResultCursor ReadResult(const Reply& reply, bool plan, bool wished = false) {
    wire::TParamReader reader(reply.Payload);
    reader.Skip();  // time
    reader.Skip();  // rows
    if (plan) {
      reader.Skip();
      reader.Skip();
    }
    ResultCursor result;
    result.Live = reader.ReadByte() != 0;
    result.Rights = static_cast<std::uint32_t>(reader.ReadInt32());
    if (result.Live) {
      result.Database = reader.ReadText();
      (void)reader.ReadInt32();
    }
    result.Handle = reader.ReadInt32();
    result.Table = reader.ReadText();
    for (int i = 0; i < 4; ++i) (void)reader.ReadByte();
    const bool definitions = reader.ReadByte() != 0;
    result.DefinitionsSent = definitions;
    if (definitions) {
      const std::size_t from = reader.Position();
      const TRemoteTableDefinitions defs = TRemoteTableDefinitions::Read(reader, true);
      result.Stamp = wire::DefinitionsStamp(reader.Since(from));
      defs.CheckInvariants();
      result.RecordSize = defs.Header.RecordSize;
      sizes_[result.Table] = result.RecordSize;
    } else {
      // A later cursor on a table of the directory: the first one's.
      result.RecordSize = sizes_[result.Table];
    }
    result.State = wire::TCursorStateReply::Read(reader, 1024);
    (void)reader.ReadByte();
    while (wished && !reader.AtEnd()) {
      const std::uint16_t code = reader.ReadUInt16();
      result.Last = wire::TCursorStateReply::Read(reader, 1024);
      const auto record = reader.Next();
      EXPECT_EQ(record.size(), result.RecordSize);
      result.Block.emplace_back(code, Bytes(record.begin(), record.end()));
    }
    if (result.Live && !reader.AtEnd()) {
      const std::int16_t count = reader.ReadInt16();
      for (std::int16_t i = 0; i < count; ++i) {
        FieldDescriptor field;
        const std::span<const std::uint8_t> image = reader.Next(kFieldDescriptorSize);
        EXPECT_EQ(image.size(), kFieldDescriptorSize);
        EXPECT_EQ(field.Decode(image.data()), KORVEL_NONE);
        EXPECT_LT(field.Offset, result.RecordSize);
        result.Fields.push_back(field.Name + "@" + std::to_string(field.Offset));
      }
    }
    EXPECT_TRUE(reader.AtEnd());
    return result;
  }

  // Every record of a server cursor, first to last.
  static std::vector<Bytes> ReadRows(testing::RawClient& client, const ResultCursor& result) {
    std::vector<Bytes> rows;
    const Reply begin = client.Call(REQUEST_SETTOBEGIN, {B32(result.Handle)});
    EXPECT_EQ(begin.Code, 0);
    wire::TParamReader state(begin.Payload);
    wire::TCursorStateReply position = wire::TCursorStateReply::Read(state, 1024);
    for (;;) {
      const Reply next = client.Call(REQUEST_GETNEXTRECORD,
                                     {B32(result.Handle), position.Bookmark, B8(position.Bof ? 1 : 0),
                                      B8(position.Eof ? 1 : 0), B32(100)});
      EXPECT_EQ(next.Code, 0);
      if (next.Code != 0) return rows;
      wire::TParamReader reader(next.Payload);
      bool more = true;
      while (!reader.AtEnd()) {
        const std::uint16_t code = reader.ReadUInt16();
        position = wire::TCursorStateReply::Read(reader, 1024);
        if (code != 0) {
          more = false;
          break;
        }
        const auto record = reader.Next();
        rows.emplace_back(record.begin(), record.end());
        EXPECT_EQ(record.size(), result.RecordSize);
      }
      if (!more) return rows;
    }
  }

  static std::vector<Bytes> LocalRows(TQueryStatement& statement) {
    std::vector<Bytes> rows;
    TDataCursor* cursor = statement.ResultCursor();
    if (cursor == nullptr) return rows;
    cursor->SetToBegin();
    Bytes record(cursor->RecordSize());
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) rows.push_back(record);
    return rows;
  }

  std::string dbPath_;
  std::map<std::string, std::uint16_t> sizes_;
};
using StatementRequestThreads = StatementRequests;

TEST_F(StatementRequestThreads, StatementsWithParametersAndTheirResult) {
  auto client = LoggedIn();
  const std::int32_t db = OpenDb(*client);
  const std::int32_t statement = CreateStatement(*client, db);
  ASSERT_NE(statement, 0);

  const Reply insert = Prepare(*client, statement, "INSERT INTO T (Id, A, B, S) VALUES (?, ?, 5, ?)");
  ASSERT_EQ(insert.Code, 0) << insert.Str(0);
  EXPECT_EQ(insert.Byte(0), static_cast<std::uint8_t>(SqlStatementKind::kInsert));
  EXPECT_EQ(insert.Int32(4), 3) << "three parameters";
  EXPECT_EQ(insert.Str(5), "T") << "the table of the statement";
  const Reply inserted = Execute(*client, statement, {IntParam(500), IntParam(7), TextParam("zz")});
  ASSERT_EQ(inserted.Code, 0);
  EXPECT_EQ(inserted.Int32(1), 1) << "rows affected";

  const Reply select = Prepare(*client, statement, "SELECT Id, S FROM T WHERE Id >= ? ORDER BY Id");
  ASSERT_EQ(select.Code, 0);
  EXPECT_EQ(select.Byte(0), static_cast<std::uint8_t>(SqlStatementKind::kSelect));
  EXPECT_EQ(select.Int32(4), 1);
  EXPECT_EQ(select.Params().size(), 5u) << "a SELECT's prepare reply names no table";
  const Reply executed = Execute(*client, statement, {IntParam(kRows)}, true);
  ASSERT_EQ(executed.Code, 0);
  const ResultCursor result = ReadResult(executed, true);
  EXPECT_FALSE(result.Live);
  EXPECT_EQ(result.Rights, TConfiguration::GetAllRights()) << "a canned result is the session's own";
  EXPECT_EQ(result.State.RecordCount, 2);
  const std::vector<Bytes> rows = ReadRows(*client, result);
  ASSERT_EQ(rows.size(), 2u);
  // The result cursor stays the statement's: closing and freeing its
  // handle leaves it to the statement, re-opening it elsewhere is refused.
  EXPECT_EQ(client->Call(REQUEST_OPENCURSOR, {B32(result.Handle), Text("T"), B8(0), B8(0)}).Code,
            KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(client->Call(REQUEST_CLOSECURSOR, {B32(result.Handle)}).Code, 0);
  EXPECT_EQ(ReadRows(*client, result).size(), 2u);
  EXPECT_EQ(client->Call(REQUEST_FREECURSOR, {B32(result.Handle)}).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_SETTOBEGIN, {B32(result.Handle)}).Code, KORVEL_REMOTEINVREQUEST);

  // A new preparation takes the old result's handle away.
  const Reply again = Execute(*client, statement, {IntParam(1)});
  ASSERT_EQ(again.Code, 0);
  const ResultCursor second = ReadResult(again, false);
  EXPECT_EQ(second.State.RecordCount, kRows + 1);
  ASSERT_EQ(Prepare(*client, statement, "DELETE FROM T WHERE Id = 500").Code, 0);
  EXPECT_EQ(client->Call(REQUEST_SETTOBEGIN, {B32(second.Handle)}).Code, KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(Execute(*client, statement).Int32(1), 1);

  // Freed, the statement's handle is gone, and with it its result's.
  ASSERT_EQ(Prepare(*client, statement, "SELECT Id FROM T").Code, 0);
  const Reply last = Execute(*client, statement);
  ASSERT_EQ(last.Code, 0);
  const ResultCursor lastResult = ReadResult(last, false);
  EXPECT_EQ(client->Call(REQUEST_FREESTMT, {B32(statement)}).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_SETTOBEGIN, {B32(lastResult.Handle)}).Code, KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(client->Call(REQUEST_FREESTMT, {B32(statement)}).Code, KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(Execute(*client, statement).Code, KORVEL_REMOTEINVREQUEST);
  server_->CheckInvariants();
}

TEST_F(StatementRequestThreads, ErrorsOfPreparationAndExecution) {
  auto client = LoggedIn();
  const std::int32_t statement = CreateStatement(*client, OpenDb(*client));
  // A parse error carries its line and column; the context is the text.
  const Reply bad = Prepare(*client, statement, "SELEC Id FROM T");
  EXPECT_EQ(bad.Code, KORVEL_SQLPARSE);
  // Executing with nothing prepared.
  EXPECT_EQ(Execute(*client, statement).Code, KORVEL_SQLEXEC);
  // A text length that is not the text's.
  EXPECT_EQ(client->Call(REQUEST_PREPARESTMT, {B32(statement), B32(99), Text("SELECT * FROM T"), B8(0),
                                               B32(-1), B32(1), B32(1)})
                .Code,
            KORVEL_REMOTEINVREQUEST);
  // Another session's statement handle is not this one's.
  auto other = LoggedIn();
  EXPECT_EQ(Prepare(*other, statement, "SELECT * FROM T").Code, KORVEL_REMOTEINVREQUEST);
}

// Parameter records whose descriptors claim more than their values hold,
// or counts the request cannot carry, are refused before anything is bound.
TEST_F(StatementRequestThreads, ParameterRecordsAreBounded) {
  auto client = LoggedIn();
  const std::int32_t statement = CreateStatement(*client, OpenDb(*client));
  ASSERT_EQ(Prepare(*client, statement, "SELECT Id FROM T WHERE S = ?").Code, 0);
  struct Case {
    const char* Name;
    std::vector<Bytes> Block;
  };
  Param huge = TextParam("ab");
  huge.Size = 60000;  // the descriptor claims 60,000 bytes, three came
  Param longValue = TextParam(std::string(600, 'x'));
  Param widest = TextParam(std::string(512, 'w'));  // 513 bytes with the terminator
  Param tooWide = widest;
  tooWide.Value.push_back(0);
  tooWide.Size = 514;
  const std::vector<Case> cases = {
      {"one byte beyond the widest value", RecordBlock({tooWide})},
      {"count beyond the request", {B16(30000)}},
      {"negative count", {B16(0xFFFF)}},
      {"short descriptor", {B16(1), Bytes(100, 0), TextParam("a").Value}},
      {"missing value", {B16(1), Descriptor(TextParam("a"), 1)}},
      {"value beyond the largest field", RecordBlock({longValue})},
      {"empty value block", {B16(1), Descriptor(TextParam("a"), 1), Bytes{}}},
  };
  // Each refused execution still takes the last result's handle away: the
  // client forgets that cursor as it sends the request.
  for (const Case& c : cases) {
    const Reply good = Execute(*client, statement, {TextParam("a")});
    ASSERT_EQ(good.Code, 0);
    const ResultCursor held = ReadResult(good, false);
    ASSERT_EQ(client->Call(REQUEST_SETTOBEGIN, {B32(held.Handle)}).Code, 0);
    std::vector<Bytes> request{B32(statement)};
    request.insert(request.end(), c.Block.begin(), c.Block.end());
    for (int i = 0; i < 4; ++i) request.push_back(B8(0));
    const std::uint16_t code = client->Call(REQUEST_EXECUTESTMT, request).Code;
    // Refused as a bad request, or as a reply that runs short.
    EXPECT_TRUE(code == KORVEL_REMOTEINVREQUEST || code == KORVEL_UNCOMPRESS) << c.Name << code;
    EXPECT_EQ(client->Call(REQUEST_SETTOBEGIN, {B32(held.Handle)}).Code, KORVEL_REMOTEINVREQUEST)
        << c.Name;
  }
  // A descriptor larger than its value binds what came; the widest value
  // passes.
  const Reply bound = Execute(*client, statement, {huge});
  ASSERT_EQ(bound.Code, 0);
  EXPECT_EQ(Execute(*client, statement, {widest}).Code, 0);
  // The statement still works.
  EXPECT_EQ(Execute(*client, statement, {TextParam("a")}).Code, 0);
}

TEST_F(StatementRequestThreads, AStatementNeedsTheRightOfItsKind) {
  auto client = LoggedIn("bob", "pw");
  const std::int32_t statement = CreateStatement(*client, OpenDb(*client));
  ASSERT_EQ(Prepare(*client, statement, "SELECT Id FROM T").Code, 0);
  EXPECT_EQ(Execute(*client, statement).Code, 0);
  ASSERT_EQ(Prepare(*client, statement, "INSERT INTO T (Id) VALUES (900)").Code, 0);
  const Reply refused = Execute(*client, statement);
  EXPECT_EQ(refused.Code, KORVEL_REMOTENOTAUTH);
  ASSERT_EQ(Prepare(*client, statement, "UPDATE T SET A = 1").Code, 0);
  EXPECT_EQ(Execute(*client, statement).Code, 0) << "bob may update";
  // The refused insert wrote nothing.
  ASSERT_EQ(Prepare(*client, statement, "SELECT Id FROM T WHERE Id = 900").Code, 0);
  const Reply found = Execute(*client, statement);
  ASSERT_EQ(found.Code, 0);
  const ResultCursor result = ReadResult(found, false);
  EXPECT_EQ(result.State.RecordCount, 0);
  EXPECT_TRUE(ReadRows(*client, result).empty());
}

// Older clients: a 4.08 client sends no start position (its errors count
// from line 1, column 1); a 4.22 client gets no result directory handle; a
// 4.23 client gets the same. Replies follow each client's version.
TEST_F(StatementRequestThreads, OldClientsGetTheirVersionsReplies) {
  struct Version {
    std::int64_t Number;
    bool Position;
    std::size_t PrepareValues;  // of an INSERT's prepare reply
  };
  for (const Version v : {Version{40800, false, 6}, Version{42200, true, 6}, Version{42300, true, 6},
                          Version{40200, false, 5}, Version{42400, true, 6}}) {
    SCOPED_TRACE(v.Number);
    auto client = Client();
    client->Version = v.Number;
    ASSERT_EQ(client->Connect().Code, 0);
    ASSERT_EQ(client->Login("alice", "secret").Code, 0);
    const std::int32_t statement = CreateStatement(*client, OpenDb(*client));
    const Reply prepared = Prepare(*client, statement, "INSERT INTO T (Id) VALUES (700)", false, v.Position);
    ASSERT_EQ(prepared.Code, 0);
    EXPECT_EQ(prepared.Params().size(), v.PrepareValues);
    // The client says its text starts on line 5; an old one cannot.
    const Reply bad = Prepare(*client, statement, "SELECT Id\nFROM T WHERE", false, v.Position, 5);
    EXPECT_EQ(bad.Code, KORVEL_SQLPARSE);
    // Eight texts, and from 40900 on the line and column, counted from
    // where the client's text starts.
    const auto values = bad.Params();
    ASSERT_EQ(values.size(), v.Position ? 10u : 8u);
    if (v.Position) {
      EXPECT_EQ(bad.Int32(8), 6);
    }
    // The plan byte exists from 41100 on: older clients send three bytes.
    std::vector<Bytes> request{B32(statement), B16(0)};
    if (v.Number >= 41100) request.push_back(B8(0));
    for (int i = 0; i < 3; ++i) request.push_back(B8(0));
    ASSERT_EQ(Prepare(*client, statement, "SELECT * FROM T WHERE Id = 1", true, v.Position).Code, 0);
    const Reply executed = client->Call(REQUEST_EXECUTESTMT, request);
    ASSERT_EQ(executed.Code, 0);
    wire::TParamReader reader(executed.Payload);
    reader.Skip();
    reader.Skip();
    const bool live = reader.ReadByte() != 0;
    (void)reader.ReadInt32();
    ASSERT_TRUE(live) << "a live result was asked for";
    EXPECT_EQ(reader.ReadText(), "Db");
    // From 42400 on the directory handle comes between the database name
    // and the cursor handle; the table name follows the cursor handle.
    (void)reader.ReadInt32();
    if (v.Number >= 42400) (void)reader.ReadInt32();
    EXPECT_EQ(reader.ReadText(), "T");
  }
}

// Our client's wish after an execution's values: the reply ends with the
// first block of the result, as a read ahead from its start brings it
// (sized by the rows and bytes asked for, at least one entry), and the
// definitions are left out when the client names the stamp of the same
// ones. Other clients send no wish and get the reply as before.
TEST_F(StatementRequestThreads, AnExecutionBringsTheFirstBlockAndSparesKnownDefinitions) {
  auto client = LoggedIn();
  const std::int32_t statement = CreateStatement(*client, OpenDb(*client));
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "canned");
    ASSERT_EQ(Prepare(*client, statement, "SELECT * FROM T WHERE Id <= ?", live).Code, 0);
    // The rows the cursor requests give, without a wish.
    const Reply plain = Execute(*client, statement, {IntParam(kRows)});
    ASSERT_EQ(plain.Code, 0);
    const ResultCursor plainResult = ReadResult(plain, false);
    EXPECT_TRUE(plainResult.DefinitionsSent);
    const std::vector<Bytes> rows = ReadRows(*client, plainResult);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    const std::int32_t size = plainResult.RecordSize;
    struct Case {
      std::int32_t Ids;  // the parameter: rows 1..Ids
      std::int32_t Rows;
      std::int32_t Bytes;
      std::size_t Entries;  // the end's entry included
    };
    for (const Case c : {Case{kRows, 1000, 1 << 18, kRows + 1u}, Case{kRows, 7, 1 << 18, 7},
                         Case{kRows, 1000, 3 * size, 3}, Case{kRows, 1000, 3 * size + size - 1, 3},
                         Case{kRows, 1000, 0, 1}, Case{kRows, 1, 1 << 18, 1},
                         Case{1, 1000, 1 << 18, 2}, Case{0, 1000, 1 << 18, 1},
                         Case{kRows, 0, 1 << 18, 0}}) {
      SCOPED_TRACE(std::to_string(c.Ids) + " " + std::to_string(c.Rows) + " " + std::to_string(c.Bytes));
      const Reply executed = Execute(*client, statement, {IntParam(c.Ids)}, false,
                                     wire::TResultWish{c.Rows, c.Bytes, 0});
      ASSERT_EQ(executed.Code, 0);
      const ResultCursor result = ReadResult(executed, false, true);
      EXPECT_TRUE(result.DefinitionsSent);
      ASSERT_EQ(result.Block.size(), c.Entries);
      const auto found = static_cast<std::size_t>(c.Ids);
      for (std::size_t i = 0; i < result.Block.size(); ++i) {
        if (i < found) {
          EXPECT_EQ(result.Block[i].first, 0u) << i;
          EXPECT_EQ(result.Block[i].second, rows[i]) << i;
        } else {
          EXPECT_EQ(result.Block[i].first, KORVEL_EOF) << i;
          EXPECT_TRUE(result.Last.Eof);
        }
      }
      if (result.Block.empty() || result.Block.back().first != 0) continue;
      // The walk goes on from the block's last entry with the cursor
      // requests, and meets the rest of the rows.
      std::vector<Bytes> rest;
      const Reply next = client->Call(REQUEST_GETNEXTRECORD,
                                      {B32(result.Handle), result.Last.Bookmark, B8(0), B8(0), B32(1000)});
      ASSERT_EQ(next.Code, 0);
      wire::TParamReader reader(next.Payload);
      while (!reader.AtEnd()) {
        const std::uint16_t code = reader.ReadUInt16();
        (void)wire::TCursorStateReply::Read(reader, 1024);
        const auto record = reader.Next();
        if (code == 0) rest.emplace_back(record.begin(), record.end());
      }
      EXPECT_EQ(rest, std::vector<Bytes>(rows.begin() + static_cast<std::ptrdiff_t>(result.Block.size()),
                                         rows.begin() + c.Ids));
    }
    // The definitions: left out for their own stamp only.
    const ResultCursor first =
        ReadResult(Execute(*client, statement, {IntParam(3)}, false, wire::TResultWish{10, 1 << 18, 0}),
                   false, true);
    ASSERT_TRUE(first.DefinitionsSent);
    ASSERT_NE(first.Stamp, 0u);
    sizes_[first.Table] = first.RecordSize;
    const ResultCursor known = ReadResult(
        Execute(*client, statement, {IntParam(2)}, false, wire::TResultWish{10, 1 << 18, first.Stamp}), false,
        true);
    // A canned result's table is made anew by each run (its data header
    // tells when): its definitions are never the last run's.
    EXPECT_EQ(known.DefinitionsSent, !live);
    ASSERT_EQ(known.Block.size(), 3u);
    EXPECT_EQ(known.Block[1].second, rows[1]);
    const ResultCursor other = ReadResult(
        Execute(*client, statement, {IntParam(2)}, false, wire::TResultWish{10, 1 << 18, first.Stamp + 1}),
        false, true);
    EXPECT_TRUE(other.DefinitionsSent);
    // Bounds of the wish.
    for (const wire::TResultWish bad : {wire::TResultWish{-1, 0, 0}, wire::TResultWish{10001, 0, 0},
                                        wire::TResultWish{1, -1, 0}, wire::TResultWish{1, (4 << 20) + 1, 0}}) {
      EXPECT_EQ(Execute(*client, statement, {IntParam(2)}, false, bad).Code, KORVEL_REMOTEINVREQUEST);
    }
    const ResultCursor widest = ReadResult(
        Execute(*client, statement, {IntParam(2)}, false, wire::TResultWish{10000, 4 << 20, 0}), false, true);
    EXPECT_EQ(widest.Block.size(), 3u) << "the largest wish is one";
  }
}

TEST_F(StatementRequestThreads, EachSessionKeepsItsResultsInADirectoryOfItsOwn) {
  const std::string temp = dir_.file("temp");
  auto listResultDirs = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::absolute(temp), ec)) {
      if (entry.path().filename().string().rfind("KorvelResults", 0) == 0) {
        names.push_back(entry.path().string());
      }
    }
    return names;
  };
  const std::size_t before = listResultDirs().size();
  {
    auto a = LoggedIn();
    auto b = LoggedIn("bob", "pw");
    for (auto* client : {a.get(), b.get()}) {
      const std::int32_t statement = CreateStatement(*client, OpenDb(*client));
      ASSERT_EQ(Prepare(*client, statement, "SELECT Id FROM T WHERE A > 3").Code, 0);
      ASSERT_EQ(Execute(*client, statement).Code, 0);
    }
    const auto dirs = listResultDirs();
    ASSERT_EQ(dirs.size(), before + 2) << "one directory per session";
    // Each holds that session's result table and nothing of the other's.
    for (const std::string& dir : dirs) {
      std::size_t files = 0;
      for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
      EXPECT_GT(files, 0u) << dir;
    }
    (void)a->Call(REQUEST_LOGOUT);
    (void)b->Call(REQUEST_LOGOUT);
  }
  EXPECT_TRUE(Eventually([&] { return listResultDirs().size() == before; }))
      << "the directories go with their sessions";
}

// Server procedures: the user's right decides whether one exists for him;
// the parameters reach the procedure whole and its result comes back in
// the same record form. The information requests answer on a data port.
// The handler is installed before the server starts, so its threads only
// read it.
class ProcedureRequestThreads : public StatementRequests {
 protected:
  void Configure(TServerSettings&) override {
    log_.engine.SetServerProcedureHandler(
        [this](TDataSessionBase&, const std::string& name, std::span<const std::uint8_t> params,
               TProcedureResult& result) { Procedure(name, params, result); });
  }
  void Procedure(const std::string& name, std::span<const std::uint8_t> params,
                 TProcedureResult& result) {
    {
      std::lock_guard guard(lock_);
      seen_ = name;
    }
    // The block as it came: count, descriptor, value (flag and int32).
    std::int32_t value = 0;
    std::memcpy(&value, params.data() + params.size() - 4, 4);
    const Param out = IntParam(value * 2);
    const Bytes descriptor = Descriptor(out, 1);
    result.FieldCount = 1;
    result.Descriptors = descriptor;
    result.Values = out.Value;
  }
  std::string Seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  std::mutex lock_;
  std::string seen_;
};

TEST_F(ProcedureRequestThreads, ProceduresAndInformationRequests) {
  TConfiguration& c = server_->Configuration();
  ASSERT_TRUE(c.AddProcedure("Double", "twice the value"));
  ASSERT_TRUE(c.AddProcedureUser("Double", "alice", 1));
  ASSERT_TRUE(c.AddProcedure("Secret", ""));
  auto client = LoggedIn();
  std::vector<Bytes> request{Text("Double")};
  for (Bytes& b : RecordBlock({IntParam(21)})) request.push_back(std::move(b));
  const Reply doubled = client->Call(REQUEST_PROCEDURE, request);
  ASSERT_EQ(doubled.Code, 0);
  EXPECT_EQ(Seen(), "Double");
  const auto values = doubled.Params();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].size(), kFieldDescriptorSize);
  ASSERT_EQ(values[2].size(), 5u);
  std::int32_t answer = 0;
  std::memcpy(&answer, values[2].data() + 1, 4);
  EXPECT_EQ(answer, 42);
  // A procedure without the user's right and one that does not exist are
  // the same to the client; neither runs.
  {
    std::lock_guard guard(lock_);
    seen_.clear();
  }
  for (const char* name : {"Secret", "Nothing"}) {
    request[0] = Text(name);
    EXPECT_EQ(client->Call(REQUEST_PROCEDURE, request).Code, 11300) << name;
  }
  EXPECT_TRUE(Seen().empty());
  // A malformed parameter block never reaches the procedure.
  EXPECT_NE(client->Call(REQUEST_PROCEDURE, {Text("Double"), B16(5)}).Code, 0);
  EXPECT_TRUE(Seen().empty());

  EXPECT_EQ(client->Call(REQUEST_GETSERVERNAME).Str(0), server_->Settings().ServerName);
  EXPECT_EQ(client->Call(REQUEST_GETSERVERDESC).Str(0), server_->Settings().ServerDescription);
  for (const std::uint16_t code : {REQUEST_GETDATETIME, REQUEST_GETUTCDATETIME}) {
    const Reply now = client->Call(code);
    ASSERT_EQ(now.Code, 0);
    ASSERT_EQ(now.Params().at(0).size(), 8u);
    double days = 0;
    std::memcpy(&days, now.Params()[0].data(), 8);
    EXPECT_GT(days, 46000.0) << "a date after 2025";
  }
}

// Random SELECTs give the same rows through the server as locally, byte for
// byte, canned and live.
TEST_F(StatementRequestThreads, RandomSelectsGiveTheSameRowsLocallyAndThroughTheServer) {
  const char* countText = std::getenv("KORVEL_REMOTE_SQL_QUERIES");
  const int queries = countText != nullptr ? std::atoi(countText) : kDefaultQueries;
  // The local run works on a copy, so the two never share a file.
  const std::string localPath = dir_.file("local");
  fs::copy(dbPath_, localPath);
  TDataSession session(log_.engine);
  TDataDirectory& directory = session.OpenDirectory("", localPath, false, false, 0);
  TQueryStatement local(directory);

  auto client = LoggedIn();
  const std::int32_t statement = CreateStatement(*client, OpenDb(*client));
  std::mt19937 random(4242);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static const char* columns[] = {"Id", "A", "B", "S"};
  static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  int nonEmpty = 0;
  int sourceCursors = 0;
  for (int q = 0; q < queries; ++q) {
    std::string sql = "SELECT ";
    if (pick(5) == 0) {
      sql += "*";
    } else {
      sql += "Id";
      for (int i = pick(3); i > 0; --i) sql += std::string(", ") + columns[1 + pick(3)];
      if (pick(4) == 0) sql += ", A + B AS Total";
    }
    sql += " FROM T";
    if (pick(4) != 0) {
      const int column = pick(3);
      sql += std::string(" WHERE ") + columns[column] + " " + ops[pick(6)] + " " +
             std::to_string(pick(50) - 10);
      if (pick(2) == 0) sql += std::string(" AND S ") + ops[pick(6)] + " '" + static_cast<char>('a' + pick(4)) + "'";
    }
    if (pick(2) == 0) sql += std::string(" ORDER BY ") + (pick(2) == 0 ? "Id DESC" : "Id");
    const bool live = pick(2) == 0;
    SCOPED_TRACE(sql + (live ? " (live)" : ""));

    local.SetRequestLive(live);
    local.PrepareStatement(sql);
    // The prepare reply's flag bytes are exactly 0 or 1, as the local
    // statement has them after its preparation.
    const Bytes localFlags{static_cast<std::uint8_t>(local.ResultIsLive() ? 1 : 0),
                           static_cast<std::uint8_t>(local.ResultIsSourceCursor() ? 1 : 0),
                           static_cast<std::uint8_t>(local.SelectsAllColumns() ? 1 : 0)};
    sourceCursors += local.ResultIsSourceCursor() ? 1 : 0;
    local.ExecuteStatement({}, false);
    const std::vector<Bytes> expected = LocalRows(local);

    const Reply prepared = Prepare(*client, statement, sql, live);
    ASSERT_EQ(prepared.Code, 0);
    EXPECT_EQ((Bytes{prepared.Byte(1), prepared.Byte(2), prepared.Byte(3)}), localFlags);
    const Reply executed = Execute(*client, statement);
    ASSERT_EQ(executed.Code, 0);
    const ResultCursor result = ReadResult(executed, false);
    EXPECT_EQ(result.Live, local.ResultIsLive());
    // A live result that does not select "*" shows its fields.
    std::vector<std::string> fields;
    if (result.Live && !local.SelectsAllColumns()) {
      for (const TCursorFieldDef& def : local.ResultCursor()->FieldDefs()) {
        fields.push_back(def.Descriptor.Name + "@" + std::to_string(def.Descriptor.Offset));
      }
    }
    EXPECT_EQ(result.Fields, fields);
    EXPECT_EQ(ReadRows(*client, result), expected);
    nonEmpty += expected.empty() ? 0 : 1;
  }
  EXPECT_GT(nonEmpty, queries / 4) << "the statements must select rows to compare";
  EXPECT_GT(sourceCursors, 0) << "some results must be the source table's own cursor";
}

}  // namespace
}  // namespace korvel
