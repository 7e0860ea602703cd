// The engine's cursor through a server against the same cursor on a local
// table: record blocks on the cursor's face, the full-text parameters and
// a new index's duplicate handling give the same outcomes, records,
// bookmarks and cursor states on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "cursor/blocks/record_blocks.h"
#include "foundation/text.h"
#include "server/tests/differential_support.h"
#include "server/tests/remote_cursor_fixture.h"
#include "storage/session/remote_session.h"

namespace korvel {
namespace {

using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

class RemoteCursorFaceThreads : public RemoteCursorFixture {
 protected:
  void TearDown() override {
    localCursor_.reset();
    remoteCursor_.reset();
    RemoteCursorFixture::TearDown();
  }
  void OpenBoth(const std::string& table, bool exclusive = false) {
    localCursor_ = std::make_unique<TDataCursor>(*local_);
    remoteCursor_ = std::make_unique<TDataCursor>(RemoteDirectory());
    for (TDataCursor* cursor : Both()) {
      cursor->SetTableName(table);
      cursor->SetExclusive(exclusive);
      cursor->OpenCursor();
    }
  }
  std::vector<TDataCursor*> Both() { return {localCursor_.get(), remoteCursor_.get()}; }

  std::unique_ptr<TDataCursor> localCursor_;
  std::unique_ptr<TDataCursor> remoteCursor_;
};

using testing::Outcome;

std::string Hex(const std::uint8_t* data, std::size_t size) { return testing::HexText(data, size); }

std::string StateText(TDataCursor& cursor) {
  const wire::TCursorStateReply s = RemoteCursorFixture::LocalState(cursor);
  return "logical " + std::to_string(s.Logical) + " physical " + std::to_string(s.Physical) +
         " visible " + std::to_string(s.Visible) + " count " + std::to_string(s.RecordCount) +
         " bof " + std::to_string(s.Bof) + " eof " + std::to_string(s.Eof) + " mark " +
         Hex(s.Bookmark.data(), s.Bookmark.size());
}

const char* const kNames[] = {"ann", "Bob", "bob", "carl", "dora", "Eve", "zed"};

// One random step of block work on a cursor; `pick` draws the same numbers
// for both cursors. Answers what the step saw.
std::string BlockStep(TDataCursor& cursor, int op, const std::function<int(int)>& pick,
                      Bytes& lastMarks, std::int32_t& lastCount) {
  const std::size_t size = cursor.RecordSize();
  const auto markSize = static_cast<std::size_t>(cursor.GetBookmarkSize());
  const std::int32_t count = pick(9);
  const std::int32_t recNo = pick(cursor.VisibleRecordCount() + 2);
  const std::int32_t offset = pick(3);
  const bool back = pick(2) == 0;
  const std::int32_t id = 1 + pick(60);
  const char* name = kNames[pick(7)];
  return Outcome([&]() -> std::string {
    Bytes records(size * static_cast<std::size_t>(count) + 1, 0xAA);
    Bytes marks(markSize * static_cast<std::size_t>(count) + 1, 0xAA);
    Bytes mark(markSize);
    cursor.GetBookmark(mark.data());
    TBlockRead read;
    switch (op) {
      case 0: read = cursor.ReadFirstRecordBlock(count, records.data(), marks.data()); break;
      case 1: read = cursor.ReadNextRecordBlock(count, records.data(), marks.data()); break;
      case 2: read = cursor.ReadPriorRecordBlock(count, records.data(), marks.data()); break;
      case 3: read = cursor.ReadLastRecordBlock(count, records.data(), marks.data()); break;
      case 4:
        read = cursor.ReadAbsoluteRecordBlock(recNo, count, records.data(), marks.data());
        break;
      case 5:
        read = cursor.ReadBookmarkRecordBlock(offset, mark.data(), back, count, records.data(),
                                              marks.data());
        break;
      case 6: {
        if (lastCount == 0) return "nothing to refresh";
        Bytes again(size * static_cast<std::size_t>(lastCount), 0);
        Bytes againMarks = lastMarks;
        cursor.RefreshRecordBlock(lastCount, again.data(), againMarks.data());
        // Each entry's outcome byte and code, then the records.
        return "refresh " + Hex(again.data(), again.size()) + " " +
               Hex(againMarks.data(), againMarks.size());
      }
      case 7: {
        const auto values = RemoteCursorFixture::Values(cursor, id, name, "q");
        Bytes record(size);
        cursor.InitRecordBuffer(record.data());
        Bytes newMark(markSize, 0);
        const std::int32_t added = cursor.AddRecordBlock(values, newMark.data(), record.data());
        return "add " + std::to_string(added) + " " + Hex(record.data(), 5) + " " +
               Hex(newMark.data(), newMark.size());
      }
      case 8: {
        const auto values = RemoteCursorFixture::Values(cursor, id, name, "u");
        Bytes record(size);
        if (cursor.GetCurRecord(record.data(), false) != KORVEL_NONE) return "no current record";
        const std::int32_t updated = cursor.UpdateRecordBlock(values, mark.data(), record.data());
        return "update " + std::to_string(updated) + " " + Hex(record.data(), 5);
      }
      default: {
        Bytes record(size);
        if (cursor.GetCurRecord(record.data(), false) != KORVEL_NONE) return "no current record";
        const std::int32_t deleted = cursor.DeleteRecordBlock(1, mark.data(), record.data());
        return "delete " + std::to_string(deleted) + " " + Hex(record.data(), 5);
      }
    }
    TRecordBlocks(cursor).CheckBlock(read, count, records.data(), marks.data());
    const auto n = static_cast<std::size_t>(read.Count);
    lastMarks.assign(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(n * markSize));
    lastCount = read.Count;
    // The arrays past the entries asked for are the caller's and untouched.
    const bool untouched = records.back() == 0xAA && marks.back() == 0xAA;
    return "read " + std::to_string(read.Result) + "/" + std::to_string(read.Count) + " " +
           Hex(records.data(), n * size) + " " + Hex(marks.data(), n * markSize) +
           (untouched ? "" : " overrun");
  });
}

// Random block reads, refreshes and block writes on the cursor's face, in
// the order of an index, of natural order and of the primary, give the
// same answers and leave the same state locally and through the server.
TEST_F(RemoteCursorFaceThreads, RecordBlocksOnTheCursorBehaveTheSameThroughTheServer) {
  for (const std::uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const std::string table = "B" + std::to_string(seed);
    CreateTables(table);
    OpenBoth(table);
    for (std::int32_t id = 1; id <= 14; ++id) {
      for (TDataCursor* cursor : Both()) {
        auto row = Row(*cursor, id * 2, kNames[id % 7], "s" + std::to_string(id));
        cursor->AppendRecord(row.data(), false, false, false, false, true);
      }
    }
    std::mt19937 random(seed);
    Bytes marks[2];
    std::int32_t counts[2] = {0, 0};
    for (int step = 0; step < 120; ++step) {
      const int op = static_cast<int>(random() % 12);
      const std::uint32_t stepSeed = random();
      std::string seen[2];
      for (int side = 0; side < 2; ++side) {
        TDataCursor& cursor = *Both()[static_cast<std::size_t>(side)];
        std::mt19937 draws(stepSeed);
        const std::function<int(int)> pick = [&](int n) {
          return static_cast<int>(draws() % static_cast<std::uint32_t>(n));
        };
        if (op >= 10) {
          const char* index = op == 10 ? "Name" : (pick(2) == 0 ? "" : "NameCode");
          seen[side] = Outcome([&] {
            cursor.SetIndexName(index);
            counts[side] = 0;
            return std::string("index ") + index;
          });
        } else {
          seen[side] = BlockStep(cursor, op, pick, marks[side], counts[side]);
        }
      }
      ASSERT_EQ(seen[0], seen[1]) << "step " << step << " op " << op;
      ASSERT_EQ(StateText(*localCursor_), StateText(*remoteCursor_))
          << "step " << step << " op " << op << " " << seen[0];
      remoteCursor_->CheckInvariants();
      localCursor_->CheckInvariants();
    }
    localCursor_.reset();
    remoteCursor_.reset();
  }
}

// A bookmark read's offset travels as a byte: beyond it the remote cursor
// refuses before anything is sent, and stays where it was.
TEST_F(RemoteCursorFaceThreads, ABookmarkBlockOffsetBeyondAByteIsRefused) {
  CreateTables("O");
  OpenBoth("O");
  auto row = Row(*remoteCursor_, 1, "a", "b");
  remoteCursor_->AppendRecord(row.data(), true, false, false, false, true);
  Bytes mark(static_cast<std::size_t>(remoteCursor_->GetBookmarkSize()));
  remoteCursor_->GetBookmark(mark.data());
  const std::string before = StateText(*remoteCursor_);
  Bytes records(remoteCursor_->RecordSize() * 2);
  Bytes marks(mark.size() * 2);
  EXPECT_EQ(testing::CodeOf([&] {
              (void)remoteCursor_->ReadBookmarkRecordBlock(256, mark.data(), false, 2,
                                                           records.data(), marks.data());
            }),
            KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(StateText(*remoteCursor_), before);
}

// The full-text parameters a table keeps (stop words, space and include
// characters) read the same through a server as from the file, defaults
// and set ones alike.
TEST_F(RemoteCursorFaceThreads, TextIndexParametersReadTheSameThroughTheServer) {
  CreateTables("P");
  CreateTables("Q");
  // Q gets parameters of its own on both sides, written when the cursor
  // that set them closes.
  TLocaleStringList words;
  for (const char* word : {"zebra", "alpha", "mid"}) (void)words.Add(word);
  TTextCharSet spaces = TextToCharSet(" ,;");
  TTextCharSet include = TextToCharSet("#@");
  for (const char* path : {"local", "db"}) {
    TDataDirectory& directory =
        localSession_->OpenDirectory(std::string("set_") + path, dir_.file(path), false, false, 0);
    {
      TDataCursor setter(directory);
      setter.SetTableName("Q");
      setter.SetExclusive(true);
      setter.OpenCursor();
      setter.SetTextIndexParams(&words, spaces, include);
      setter.CloseCursor();
    }
    localSession_->CloseDirectory(&directory, true);
  }
  auto text = [](TDataCursor& cursor) {
    std::string out;
    const TLocaleStringList& stops = cursor.GetTextIndexStopWords();
    for (int i = 0; i < stops.Count(); ++i) out += stops[i] + ",";
    return out + " | " + CharSetToText(cursor.GetTextIndexSpaceChars()) + " | " +
           CharSetToText(cursor.GetTextIndexIncludeChars());
  };
  for (const char* table : {"P", "Q"}) {
    OpenBoth(table);
    const std::string local = text(*localCursor_);
    EXPECT_EQ(text(*remoteCursor_), local) << table;
    if (std::string(table) == "Q") {
      EXPECT_EQ(local, "alpha,mid,zebra, |  ,; | #@");
    }
    // Loaded once per open: a second read asks nothing more and agrees.
    EXPECT_TRUE(remoteCursor_->TextParamsLoaded());
    EXPECT_EQ(text(*remoteCursor_), local) << table;
    remoteCursor_->CheckInvariants();
  }
}

// The data-loss routine's script: one answer (continue, stop asking) per
// question, the last one repeated; it records each question's cause and
// whether its text names the key error and the index.
struct TLossHeard {
  std::vector<std::pair<bool, bool>> Answers;
  std::vector<std::string> Heard;
  static void Routine(void* self, std::int32_t cause, const std::string& context,
                      bool& continueOn, bool& stopAsking) {
    auto* heard = static_cast<TLossHeard*>(self);
    const bool named = context.find("9729") != std::string::npos &&
                       context.find("UName") != std::string::npos;
    heard->Heard.push_back(std::to_string(cause) + (named ? " key" : " ?"));
    const std::size_t i = std::min(heard->Heard.size(), heard->Answers.size()) - 1;
    continueOn = heard->Answers[i].first;
    stopAsking = heard->Answers[i].second;
  }
};

// A unique index over duplicate values (ids 1..9 under three names), added
// with or without purging, with the caller's option bytes and with or
// without a data-loss routine: the remote add asks the routine exactly as
// the local one does, and both sides keep the same records and indexes. A
// routine that stops leaves every record and no new index. The index is
// found by name on both sides (trimmed, any case).
TEST_F(RemoteCursorFaceThreads, AddIndexOverDuplicatesAsksAndKeepsAsLocalDoes) {
  using TAnswers = std::vector<std::pair<bool, bool>>;
  struct TCase {
    bool purge;
    std::uint8_t option1;
    std::uint8_t option2;
    bool routine;
    TAnswers answers;
    std::size_t asked;   // questions the routine hears
    const char* result;  // what the local add leaves
  };
  const char* const kPurged = "added, index count 3, shown, ids 3 1 2 ";
  const char* const kKept = "added, index count 2, absent, ids 1 2 3 4 5 6 7 8 9 ";
  const std::vector<TCase> cases = {
      {false, 0, 0, false, {}, 0, kPurged},
      {true, 0, 0, false, {}, 0, kPurged},
      {false, 1, 1, false, {}, 0, kPurged},
      {true, 1, 0, false, {}, 0, kPurged},
      // A routine hears each duplicate unless the add purges.
      {false, 0, 0, true, {{true, false}}, 6, kPurged},
      {true, 0, 0, true, {{true, false}}, 0, kPurged},
      {true, 0, 1, true, {{true, false}}, 0, kPurged},
      {false, 1, 1, true, {{true, false}}, 6, kPurged},
      // Stop asking after the first: the rest go unasked.
      {false, 0, 0, true, {{true, true}}, 1, kPurged},
      // Stop at the first or the third: the table stays as it was.
      {false, 0, 0, true, {{false, false}}, 1, kKept},
      {false, 0, 1, true, {{true, false}, {true, false}, {false, false}}, 3, kKept},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    const std::string table = "U" + std::to_string(n++);
    CreateTables(table);
    OpenBoth(table, true);
    for (std::int32_t id = 1; id <= 9; ++id) {
      for (TDataCursor* cursor : Both()) {
        auto row = Row(*cursor, id, "n" + std::to_string(id % 3), "c" + std::to_string(id));
        cursor->AppendRecord(row.data(), false, false, false, false, true);
      }
    }
    std::string outcome[2];
    TLossHeard heard[2];
    for (int side = 0; side < 2; ++side) {
      TDataCursor& cursor = *Both()[static_cast<std::size_t>(side)];
      heard[side].Answers = c.answers;
      if (c.routine) cursor.SetDataLossCallback(&heard[side], &TLossHeard::Routine);
      const IndexDescriptor index =
          testing::MakeFieldIndex(Definition().Fields, "UName", {2}, {false}, true);
      outcome[side] = Outcome([&] {
        cursor.AddSecondaryIndex(index, c.purge, c.option1, c.option2);
        const bool exists = cursor.IndexExists("uname ");
        if (exists) cursor.SetIndexName("UName");
        return "added, index count " + std::to_string(cursor.GetSecondaryIndexCount()) +
               (exists ? ", shown" : ", absent") + ", ids ";
      });
      outcome[side] += Outcome([&] {
        std::string ids;
        cursor.SetToBegin();
        std::vector<std::uint8_t> record(cursor.RecordSize());
        while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
          bool isNull = true;
          std::int32_t id = 0;
          cursor.GetFieldValue(1, record.data(), isNull, &id);
          ids += std::to_string(id) + " ";
        }
        return ids;
      });
    }
    EXPECT_EQ(outcome[0], c.result);
    EXPECT_EQ(outcome[1], outcome[0]);
    EXPECT_EQ(heard[0].Heard.size(), c.asked);
    EXPECT_EQ(heard[1].Heard, heard[0].Heard);
    for (const std::string& question : heard[0].Heard) EXPECT_EQ(question, "1 key");
    localCursor_.reset();
    remoteCursor_.reset();
  }
}

// The caller's option bytes reach the server, which reads them as the
// progress and data-lost wishes: a progress byte with no routine on the
// cursor still brings the server's progress callbacks (seen as callback
// replies in the session's trace); a data-lost byte of a purging add brings
// none, an add that does not purge hears of each duplicate.
TEST_F(RemoteCursorFaceThreads, TheCallersOptionBytesReachTheServer) {
  struct TCase {
    bool unique;
    bool purge;
    std::uint8_t option1;
    std::uint8_t option2;
    bool callbacks;      // any callback reply
    int exactly;         // or exactly this many (-1: any number)
  };
  const std::vector<TCase> cases = {
      {false, false, 0, 0, false, 0}, {false, false, 2, 0, true, -1},
      {true, true, 0, 1, false, 0},   {true, true, 0, 0, false, 0},
      {true, false, 0, 0, true, 6},
  };
  struct TCounted {
    int Callbacks = 0;
    static void Record(void* self, const TRemoteTraceRecord& record) {
      if (record.Kind == TRemoteTraceRecord::kReply && record.ReplyCode == KORVEL_REMOTECALLBACK) {
        ++static_cast<TCounted*>(self)->Callbacks;
      }
    }
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    const std::string table = "O" + std::to_string(n++);
    CreateTables(table);
    OpenBoth(table, true);
    for (std::int32_t id = 1; id <= 9; ++id) {
      auto row = Row(*remoteCursor_, id, "n" + std::to_string(id % 3), "c" + std::to_string(id));
      remoteCursor_->AppendRecord(row.data(), false, false, false, false, true);
    }
    TCounted counted;
    TDataSession& session = remoteCursor_->Directory().Session();
    session.SetRemoteTraceHandler({&TCounted::Record, &counted});
    session.SetRemoteTrace(true);
    const IndexDescriptor index =
        testing::MakeFieldIndex(Definition().Fields, "UName", {2}, {false}, c.unique);
    remoteCursor_->AddSecondaryIndex(index, c.purge, c.option1, c.option2);
    session.SetRemoteTrace(false);
    session.SetRemoteTraceHandler({});
    EXPECT_EQ(counted.Callbacks > 0, c.callbacks) << counted.Callbacks;
    if (c.exactly >= 0) {
      EXPECT_EQ(counted.Callbacks, c.exactly);
    }
    EXPECT_EQ(remoteCursor_->GetRecordCount(), c.unique ? 3 : 9);
    localCursor_.reset();
    remoteCursor_.reset();
  }
}

}  // namespace
}  // namespace korvel
