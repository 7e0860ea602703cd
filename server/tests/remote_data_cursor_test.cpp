// The engine's own cursor on a table behind a server: opened through the
// directory's session, it must walk, read and count exactly as a cursor on
// the same table in a local directory does.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "server/tests/differential_support.h"
#include "server/tests/remote_cursor_fixture.h"

namespace korvel {
namespace {

using testing::MakeField;
using testing::MakeFieldIndex;
using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

class RemoteDataCursorThreads : public RemoteCursorFixture {
 protected:
  // The same rows in both tables: appended through a local cursor and
  // through the server's own cursor client.
  void Seed(const std::string& table, int rows, std::uint32_t seed) {
    auto local = LocalCursor(table);
    TDataDirectory& directory = RemoteDirectory();
    TRemoteCursor remote(directory);
    remote.Open(table, false, false);
    std::mt19937 random(seed);
    const char* const names[] = {"ann", "Bob", "bob", "carl", "dora", "Eve", "zed"};
    for (int i = 0; i < rows; ++i) {
      const auto id = static_cast<std::int32_t>(random() % 1000);
      const std::string name = names[random() % 7];
      const std::string code = "c" + std::to_string(i);
      Bytes row = Row(*local, id, name, code);
      Bytes copy = row;
      bool localAdded = true;
      try {
        local->AppendRecord(row.data(), true, false, false, false, true);
      } catch (const EKORVELEngineError&) {
        localAdded = false;  // a repeated id
      }
      bool remoteAdded = true;
      try {
        remote.AppendRecord(copy.data(), true);
      } catch (const EKORVELEngineError&) {
        remoteAdded = false;
      }
      ASSERT_EQ(localAdded, remoteAdded) << "row " << i;
    }
    remote.Close();
  }

  std::unique_ptr<TDataCursor> RemoteCursor(TDataDirectory& directory, const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    return cursor;
  }
};

// Field values as text, the way a caller reads them.
std::string FieldText(TDataCursor& cursor, const std::uint8_t* record) {
  std::string out;
  std::int32_t id = 0;
  bool isNull = true;
  cursor.GetFieldValue(1, record, isNull, &id);
  out += isNull ? "null" : std::to_string(id);
  for (std::int32_t field = 2; field <= 3; ++field) {
    std::vector<char> text(64, 0);
    cursor.GetFieldValue(field, record, isNull, text.data());
    out += "|";
    out += isNull ? std::string("null") : std::string(text.data());
  }
  return out;
}

std::string State(TDataCursor& cursor) {
  Bytes mark(static_cast<std::size_t>(cursor.GetBookmarkSize()), 0);
  cursor.GetBookmark(mark.data());
  std::string text = "no " + std::to_string(cursor.CurrentRecordNumber()) + " phys " +
                     std::to_string(cursor.CurrentPhysicalRecord()) + " visible " +
                     std::to_string(cursor.VisibleRecordCount()) + " count " +
                     std::to_string(cursor.GetRecordCount()) + " slots " +
                     std::to_string(cursor.GetPhysicalRecordCount()) + " autoinc " +
                     std::to_string(cursor.GetLastAutoIncValue()) + " bof " +
                     std::to_string(cursor.IsBOF()) + " eof " + std::to_string(cursor.IsEOF()) +
                     " held " + std::to_string(cursor.HoldsRecordLock(cursor.CurrentPhysicalRecord())) +
                     " mark ";
  for (std::uint8_t b : mark) text += std::to_string(b) + ".";
  return text;
}

// Every step of a walk as text: result, values and state.
std::string Walk(TDataCursor& cursor) {
  std::string out;
  Bytes record(cursor.RecordSize(), 0);
  auto step = [&](const char* what, ErrorCode code) {
    // A record read is the cursor's current record too (at an end the
    // server sends none, so only a read record is compared).
    out += std::string(what) + " " + std::to_string(code) + " " +
           (code == KORVEL_NONE ? FieldText(cursor, record.data()) + " " +
                                      FieldText(cursor, cursor.CurrentRecord())
                                : std::string("-")) +
           " " + State(cursor) + "\n";
  };
  cursor.SetToBegin();
  out += "begin " + State(cursor) + "\n";
  for (;;) {
    const ErrorCode code = cursor.GetNextRecord(record.data());
    step("next", code);
    if (code != KORVEL_NONE) break;
  }
  step("cur at eof", cursor.GetCurRecord(record.data(), false));
  cursor.SetToEnd();
  out += "end " + State(cursor) + "\n";
  for (;;) {
    const ErrorCode code = cursor.GetPriorRecord(record.data());
    step("prior", code);
    if (code != KORVEL_NONE) break;
  }
  for (std::int32_t n : {1, 3, 0, 99}) {
    const bool on = cursor.SetToRecNo(n);
    out += "recno " + std::to_string(n) + " " + std::to_string(on) + " ";
    step("cur", cursor.GetCurRecord(record.data(), false));
  }
  return out;
}

using testing::Outcome;

// One random step on a cursor; `random` is a copy of the same generator on
// both sides, so both take the same step.
std::string Step(TDataCursor& cursor, std::mt19937& random, Bytes& savedMark,
                 std::vector<std::int32_t>& locked, std::vector<TFilter*>& filters) {
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
  const char* const names[] = {"ann", "Bob", "bob", "carl", "dora", "Eve", "zed"};
  const char* const indexNames[] = {"", "Name", "NameCode"};
  Bytes record(cursor.RecordSize(), 0);
  const int op = pick(27);
  const auto id = static_cast<std::int32_t>(pick(1000));
  const std::string name = names[pick(7)];
  const std::string code = "k" + std::to_string(pick(30));
  const int fields = pick(3);
  const bool nearest = pick(2) == 0;
  const int n = pick(25) - 2;
  const std::string index = indexNames[pick(3)];
  auto read = [&](ErrorCode result) {
    return std::to_string(result) + " " +
           (result == KORVEL_NONE ? FieldText(cursor, record.data()) : std::string("-"));
  };
  return std::to_string(op) + ": " + Outcome([&]() -> std::string {
    switch (op) {
      case 0: cursor.SetToBegin(); return "begin";
      case 1: cursor.SetToEnd(); return "end";
      case 2: case 3: return read(cursor.GetNextRecord(record.data()));
      case 4: return read(cursor.GetPriorRecord(record.data()));
      case 5: return std::to_string(cursor.SetToRecNo(n)) + " " + read(cursor.GetCurRecord(record.data(), false));
      case 6: cursor.SetIndexName(index); return "index " + index;
      case 7: {
        if (cursor.IsNaturalOrder()) return "natural";
        Bytes key = RemoteCursorFixture::Row(cursor, id, name, code);
        const bool found = cursor.FindKey(false, key.data(), record.data(), 0, nearest, fields);
        return "find " + std::to_string(found) + " " + FieldText(cursor, record.data());
      }
      case 8: {
        Bytes start = RemoteCursorFixture::Row(cursor, id, name, code);
        Bytes end = RemoteCursorFixture::Row(cursor, id + pick(400), names[pick(7)], code);
        cursor.SetKeyRange(false, pick(4) == 0 ? nullptr : start.data(), fields,
                           pick(4) == 0 ? nullptr : end.data(), pick(3));
        return "range";
      }
      case 9: cursor.CancelKeyRange(); return "no range";
      case 10: {
        Bytes row = RemoteCursorFixture::Row(cursor, id, name, code);
        cursor.AppendRecord(row.data(), pick(2) == 0, false, false, false, true);
        return "append " + FieldText(cursor, row.data());
      }
      case 20: {
        // The record the cursor stands on (0), or the one it stands on by
        // number; the lock is held until an unlock, a modify, a delete or a
        // cancel lets it go.
        cursor.LockRecord(pick(2) == 0 ? 0 : cursor.CurrentPhysicalRecord());
        locked.push_back(cursor.CurrentPhysicalRecord());
        return "locked";
      }
      case 21: {
        // Every record the script locked, wherever the cursor stands now
        // (some went with a modify, a delete or a cancel); with none, the
        // current one.
        if (locked.empty()) locked.push_back(cursor.CurrentPhysicalRecord());
        std::string out = "unlocked";
        for (const std::int32_t record : locked) {
          out += " " + Outcome([&] {
            cursor.UnlockRecord(record, false);
            return std::to_string(record);
          });
        }
        locked.clear();
        return out;
      }
      case 11: {
        // The lock checks that the record is still the one the caller read.
        ErrorCode got = cursor.GetCurRecord(record.data(), false);
        if (got == KORVEL_NONE) got = cursor.GetCurRecord(record.data(), true);
        if (got != KORVEL_NONE) {
          cursor.CancelRecord();
          return "no record " + std::to_string(got);
        }
        std::vector<char> text(64, 0);
        std::memcpy(text.data(), code.data(), code.size());
        cursor.SetFieldValue(3, record.data(), false, false, text.data());
        if (pick(3) == 0) cursor.SetFieldValue(1, record.data(), false, false, &id);
        cursor.ModifyRecord(record.data(), true, false, pick(2) == 0);
        return "modify";
      }
      case 12: {
        const ErrorCode got = cursor.GetCurRecord(record.data(), false);
        if (got != KORVEL_NONE) return "no record " + std::to_string(got);
        cursor.DeleteRecord(record.data(), pick(2) == 0);
        return "delete";
      }
      case 13:
        savedMark.assign(static_cast<std::size_t>(cursor.GetBookmarkSize()), 0);
        cursor.GetBookmark(savedMark.data());
        return "mark";
      case 14:
        if (savedMark.size() != static_cast<std::size_t>(cursor.GetBookmarkSize())) return "other order";
        return std::to_string(cursor.SetToBookmark(savedMark.data(), pick(2) == 0, false));
      case 15: return read(cursor.GetCurRecord(record.data(), false));
      case 17:
        if (pick(2) == 0) {
          cursor.LockTable();
          return "table locked";
        }
        cursor.UnlockTable();
        return "table unlocked";
      case 18: {
        const std::int32_t number = 1 + pick(3);
        return pick(2) == 0 ? "sem lock " + std::to_string(cursor.LockSemaphore(number))
                            : "sem unlock " + std::to_string(cursor.UnlockSemaphore(number));
      }
      case 19: cursor.ResyncCursor(); return "resync";
      case 16: {
        // Locate on Name, or on Name and Code, either case.
        Bytes values = RemoteCursorFixture::Row(cursor, id, name, code);
        const std::int16_t numbers[] = {2, 3};
        const bool found = cursor.LocateRecord(static_cast<std::int16_t>(1 + pick(2)), numbers,
                                               record.data(), 0, pick(2) == 0, values.data());
        return "locate " + std::to_string(found) + " " + FieldText(cursor, record.data());
      }
      case 22: {
        // A block of records read through the face, of a random kind and
        // size: the records and bookmarks, then where the cursor stands.
        const std::int32_t count = pick(6);
        const auto recordSize = static_cast<std::size_t>(cursor.RecordSize());
        const auto markSize = static_cast<std::size_t>(cursor.GetBookmarkSize());
        Bytes records(recordSize * static_cast<std::size_t>(count) + 1, 0);
        Bytes marks(markSize * static_cast<std::size_t>(count) + 1, 0);
        TBlockRead got;
        switch (pick(5)) {
          case 0: got = cursor.ReadFirstRecordBlock(count, records.data(), marks.data()); break;
          case 1: got = cursor.ReadNextRecordBlock(count, records.data(), marks.data()); break;
          case 2: got = cursor.ReadPriorRecordBlock(count, records.data(), marks.data()); break;
          case 3: got = cursor.ReadLastRecordBlock(count, records.data(), marks.data()); break;
          default:
            got = cursor.ReadAbsoluteRecordBlock(1 + pick(12), count, records.data(), marks.data());
            break;
        }
        std::string out = "block " + std::to_string(got.Result) + "/" + std::to_string(got.Count);
        for (std::int32_t i = 0; i < got.Count && i < count; ++i)
          out += " " + FieldText(cursor, records.data() + static_cast<std::size_t>(i) * recordSize);
        return out;
      }
      case 23: {
        // A filter added and switched on, one switched off or on again, or
        // all dropped; the view follows on both sides.
        const char* const texts[] = {"Id > 400", "Name = 'bob'", "Code >= 'k1' or Id < 100"};
        const int what = pick(4);
        if (what == 0 && filters.size() < 2) {
          TFilter* filter =
              cursor.AddFilter(nullptr, texts[pick(3)], false, pick(2) == 0, false, true, nullptr,
                               false, nullptr);
          filters.push_back(filter);
          cursor.ActivateFilter(filter);
          return "filter on";
        }
        if (filters.empty()) return "no filter";
        if (what == 1) {
          cursor.DeactivateFilter(filters[static_cast<std::size_t>(pick(static_cast<int>(filters.size())))]);
          return "filter off";
        }
        if (what == 2) {
          cursor.ActivateFilter(filters[static_cast<std::size_t>(pick(static_cast<int>(filters.size())))]);
          return "filter again";
        }
        filters.clear();
        cursor.DropFilter(nullptr);
        return "filters dropped";
      }
      case 24: {
        // A range that puts the cursor on its first record.
        Bytes start = RemoteCursorFixture::Row(cursor, id, name, code);
        Bytes end = RemoteCursorFixture::Row(cursor, id + pick(400), names[pick(7)], code);
        cursor.SetKeyRangeAtBegin(false, start.data(), fields, end.data(), pick(3));
        return "range at begin " + read(cursor.GetNextRecord(record.data()));
      }
      case 25: {
        // An index by number, and whether an index of a name exists.
        const auto slot = static_cast<std::uint8_t>(pick(3));
        cursor.SetIndexNumber(slot);
        return "slot " + std::to_string(slot) + " " + std::to_string(cursor.IndexExists(index)) +
               " " + std::to_string(cursor.IndexExists("Nope"));
      }
      case 26: {
        // A copy of the current record without its auto-increment values.
        const ErrorCode got = cursor.CloneCurRecord(record.data());
        return "clone " + read(got);
      }
      default: return "none";
    }
  });
}

TEST_F(RemoteDataCursorThreads, RandomScriptsGiveTheSameResultsLocallyAndThroughTheServer) {
  CreateTables("Script");
  Seed("Script", 12, 3);
  TDataDirectory& directory = RemoteDirectory();
  auto local = LocalCursor("Script");
  auto remote = RemoteCursor(directory, "Script");
  // How often each kind of outcome came up: the script must reach every
  // operation's success path, not only its errors.
  std::map<std::string, int> seen;
  // CI's seeds, or KORVEL_DIFF_SEEDS and KORVEL_DIFF_STEPS by hand.
  const testing::TSeedRange range = testing::SeedsToRun(400);
  for (std::uint32_t seed = range.First; seed <= range.Last; ++seed) {
    std::mt19937 random(seed);
    Bytes localMark;
    Bytes remoteMark;
    std::vector<std::int32_t> localLocked;
    std::vector<std::int32_t> remoteLocked;
    std::vector<TFilter*> localFilters;
    std::vector<TFilter*> remoteFilters;
    for (int step = 0; step < range.Steps; ++step) {
      std::mt19937 copy = random;
      const std::string a = Step(*local, random, localMark, localLocked, localFilters);
      const std::string b = Step(*remote, copy, remoteMark, remoteLocked, remoteFilters);
      ASSERT_EQ(b, a) << "seed " << seed << " step " << step;
      ++seen[a.substr(0, a.find(' ', a.find(':') + 2))];
      if (a.rfind("16: locate 1", 0) == 0) ++seen["located"];
      // An error reply carries no state, and where a failed write leaves a
      // local cursor the client cannot know: both start again from the top.
      if (a.find("error") != std::string::npos) {
        local->SetToBegin();
        remote->SetToBegin();
      }
      ASSERT_EQ(State(*remote), State(*local)) << "seed " << seed << " step " << step << " " << a;
      local->CheckInvariants();
      remote->CheckInvariants();
    }
    // The next seed starts with no filter on either side.
    local->DropFilter(nullptr);
    remote->DropFilter(nullptr);
    remote->CheckInvariants();
  }
  EXPECT_GT(local->GetRecordCount(), 0);
  for (const char* outcome : {"7: find", "8: range", "10: append", "11: modify", "12: delete",
                              "6: index", "14: 1", "16: locate", "located", "17: table", "18: sem", "19: resync", "10: error", "2: 0", "2: 8706",
                              "20: locked", "21: unlocked", "20: error", "22: block",
                              "23: filter", "24: range", "25: slot", "26: clone"}) {
    EXPECT_GT(seen[outcome], 0) << outcome;
  }
}

// What the script found, cut down: a cursor off an end keeps that end when
// filters go or are switched off (the server drops them one by one, a local
// cursor all at once), and a lock taken off an end, on a record a filter
// added since hides, leaves the cursor where it stood. The next read away
// from the end starts from it on both sides.
TEST_F(RemoteDataCursorThreads, ACursorOffAnEndKeepsItThroughFiltersAndLocksAsLocally) {
  CreateTables("Ends");
  TDataDirectory& directory = RemoteDirectory();
  auto local = LocalCursor("Ends");
  auto remote = RemoteCursor(directory, "Ends");
  for (TDataCursor* cursor : {local.get(), remote.get()}) {
    for (std::int32_t id = 1; id <= 20; ++id) {
      Bytes row = RemoteCursorFixture::Row(*cursor, id, "ann", "k" + std::to_string(id));
      cursor->AppendRecord(row.data(), false, false, false, false, true);
    }
    cursor->SetIndexName("");
  }
  enum class Change { kLock, kDrop, kSwitchOff };
  const struct {
    const char* Name;
    bool AtEnd;          // off the end (else off the beginning)
    bool FiltersFirst;   // the filters go on before the cursor goes to its end
    bool Range;          // within a key range on Id 3..18
    Change What;
    std::int32_t Next;   // the Id the next read away from the end gives
  } cases[] = {
      {"drop at begin", false, true, false, Change::kDrop, 1},
      {"drop at end", true, true, false, Change::kDrop, 20},
      {"switch off at begin in a range", false, true, true, Change::kSwitchOff, 3},
      {"drop at end in a range", true, true, true, Change::kDrop, 18},
      {"lock at begin on a hidden record", false, false, false, Change::kLock, 6},
      {"lock at end on a hidden record", true, false, false, Change::kLock, 14},
      {"lock at begin in a range", false, false, true, Change::kLock, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string states[2];
    int side = 0;
    for (TDataCursor* cursor : {local.get(), remote.get()}) {
      if (c.Range) {
        Bytes start = RemoteCursorFixture::Row(*cursor, 3, "", "");
        Bytes end = RemoteCursorFixture::Row(*cursor, 18, "", "");
        cursor->SetKeyRange(false, start.data(), 1, end.data(), 1);
      }
      auto goToEnd = [&] {
        if (c.AtEnd) {
          cursor->SetToEnd();
        } else {
          cursor->SetToBegin();
        }
      };
      if (!c.FiltersFirst) goToEnd();
      for (const char* text : {"Id > 5", "Id < 15"}) {
        TFilter* filter =
            cursor->AddFilter(nullptr, text, false, false, false, true, nullptr, false, nullptr);
        cursor->ActivateFilter(filter);
      }
      if (c.FiltersFirst) goToEnd();
      switch (c.What) {
        case Change::kLock: cursor->LockRecord(0); break;
        case Change::kDrop: cursor->DropFilter(nullptr); break;
        case Change::kSwitchOff: cursor->DeactivateFilter(nullptr); break;
      }
      const std::int32_t stood = cursor->CurrentPhysicalRecord();
      std::string& out = states[side++];
      out = State(*cursor) + "\n";
      Bytes record(cursor->RecordSize(), 0);
      const ErrorCode got =
          c.AtEnd ? cursor->GetPriorRecord(record.data()) : cursor->GetNextRecord(record.data());
      ASSERT_EQ(got, KORVEL_NONE);
      bool isNull = true;
      std::int32_t id = 0;
      cursor->GetFieldValue(1, record.data(), isNull, &id);
      EXPECT_EQ(id, c.Next);
      out += State(*cursor);
      cursor->CheckInvariants();
      // Each case starts afresh: no lock, filter or range left.
      if (c.What == Change::kLock) {
        cursor->UnlockRecord(stood, false);
      }
      cursor->DropFilter(nullptr);
      if (c.Range) cursor->CancelKeyRange();
    }
    EXPECT_EQ(states[1], states[0]);
  }
}

// A record lock taken through the server keeps another cursor out, as a
// local one does, until its holder lets it go.
TEST_F(RemoteDataCursorThreads, ARecordLockKeepsAnotherCursorOutAsLocally) {
  CreateTables("Locks");
  Seed("Locks", 6, 5);
  // Refusals come after one short wait on both sides.
  localSession_->SetLockRetryCount(1);
  localSession_->SetLockWaitTime(1);
  TDataDirectory& directory = RemoteDirectory();
  directory.Session().SetLockRetryCount(1);
  directory.Session().SetLockWaitTime(1);
  directory.Session().SendSessionParams();
  auto run = [](TDataCursor& a, TDataCursor& b) {
    std::string out;
    Bytes record(a.RecordSize(), 0);
    auto held = [&] {
      return std::to_string(a.HoldsRecordLock(a.CurrentPhysicalRecord())) +
             std::to_string(b.HoldsRecordLock(b.CurrentPhysicalRecord())) + ";";
    };
    auto lockB = [&] { return Outcome([&] { b.LockRecord(0); return std::string("b locked"); }) + ";"; };
    // No record to stand on yet.
    a.SetToBegin();
    out += Outcome([&] { a.LockRecord(0); return std::string("a locked"); }) + ";" + held();
    a.SetToRecNo(2);
    b.SetToRecNo(2);
    a.LockRecord(0);
    out += held() + lockB();
    out += Outcome([&] { return std::to_string(b.GetCurRecord(record.data(), true)); }) + ";";
    out += Outcome([&] { b.LockTable(); return std::string("b table"); }) + ";";
    a.UnlockRecord(a.CurrentPhysicalRecord(), false);
    out += held() + lockB() + held();
    // A modify that releases its lock, and a delete, let the lock go.
    ErrorCode got = b.GetCurRecord(record.data(), false);
    out += std::to_string(got) + ";";
    b.ModifyRecord(record.data(), true, false, true);
    out += held() + lockB() + held();
    (void)b.GetCurRecord(record.data(), false);
    b.DeleteRecord(record.data(), true);
    out += held();
    // Closing lets every lock go: the other cursor gets it at once.
    b.LockRecord(0);
    a.SetToRecNo(b.CurrentRecordNumber());
    out += held();
    b.CloseCursor();
    out += Outcome([&] { a.LockRecord(0); return std::string("a locked"); }) + ";";
    out += std::to_string(a.HoldsRecordLock(a.CurrentPhysicalRecord()));
    a.CancelRecord();
    out += std::to_string(a.HoldsRecordLock(a.CurrentPhysicalRecord()));
    return out;
  };
  auto localA = LocalCursor("Locks");
  auto localB = LocalCursor("Locks");
  auto remoteA = RemoteCursor(directory, "Locks");
  auto remoteB = RemoteCursor(directory, "Locks");
  const std::string local = run(*localA, *localB);
  EXPECT_EQ(run(*remoteA, *remoteB), local);
  // A record other than the one the cursor stands on is out of the
  // request's reach: refused, and nothing is held.
  remoteA->SetToRecNo(1);
  const std::int32_t other = remoteA->CurrentPhysicalRecord() + 1;
  EXPECT_EQ(Outcome([&] { remoteA->LockRecord(other); return std::string("locked"); }), "error 10258");
  EXPECT_FALSE(remoteA->HoldsRecordLock(other));
  // Not a run of refusals or of successes alone.
  EXPECT_NE(local.find("b locked"), std::string::npos) << local;
  EXPECT_NE(local.find("error 10258"), std::string::npos) << local;
  remoteA->CheckInvariants();
}

// What an append fills in (the next auto-increment value, defaults) reaches
// the caller's record through the server as it does locally.
TEST_F(RemoteDataCursorThreads, AnAppendFillsInTheCallersRecordAsLocally) {
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "Id", field_type::kInteger, 0, field_subtype::kAutoInc),
                       MakeField(2, "Name", field_type::kString, 20),
                       MakeField(3, "Code", field_type::kString, 10)};
  definition.Fields[2].DefaultValue = "dflt";
  definition.PrimaryIndex = MakeFieldIndex(definition.Fields, "", {1}, {false}, true);
  TDataTable& a = local_->CreateTable("Auto", false, definition);
  local_->CloseTable(&a, false, false, false, false);
  TDataDirectory& server = localSession_->OpenDirectory("srv", dir_.file("db"), false, false, 0);
  TDataTable& b = server.CreateTable("Auto", false, definition);
  server.CloseTable(&b, false, false, false, false);
  localSession_->CloseDirectory(&server, true);

  auto run = [](TDataCursor& cursor) {
    std::string out;
    for (int i = 0; i < 6; ++i) {
      Bytes row(cursor.RecordSize(), 0);
      cursor.InitRecordBuffer(row.data());
      std::vector<char> text(64, 0);
      std::memcpy(text.data(), "n", 1);
      cursor.SetFieldValue(2, row.data(), false, false, text.data());
      cursor.AppendRecord(row.data(), i % 2 == 0, false, false, false, true);
      // The caller's record carries the new slot; the current record is the
      // new one as stored.
      out += FieldText(cursor, row.data()) + " " + std::to_string(TDataCursor::GetRecordLink(row.data())) +
             " " + FieldText(cursor, cursor.CurrentRecord()) + " " +
             std::to_string(cursor.GetLastAutoIncValue()) + ";";
    }
    return out;
  };
  auto local = LocalCursor("Auto");
  const std::string expected = run(*local);
  auto remote = RemoteCursor(RemoteDirectory(), "Auto");
  EXPECT_EQ(run(*remote), expected);
  EXPECT_EQ(expected.substr(0, 25), "null|n|dflt 1 1|n|dflt 1;") << expected;
  // Without resync the cursor stays where it stood.
  EXPECT_NE(expected.find(";null|n|dflt 6 5|n|dflt 6;"), std::string::npos) << expected;
}

TEST_F(RemoteDataCursorThreads, AWalkThroughTheServerEqualsTheLocalWalk) {
  CreateTables("Walk");
  Seed("Walk", 15, 7);
  auto local = LocalCursor("Walk");
  TDataDirectory& directory = RemoteDirectory();
  auto remote = RemoteCursor(directory, "Walk");
  ASSERT_TRUE(remote->IsRemote());
  ASSERT_NE(remote->RemoteClient(), nullptr);
  EXPECT_EQ(remote->Table(), nullptr);
  EXPECT_EQ(remote->FieldCount(), local->FieldCount());
  EXPECT_EQ(remote->RecordSize(), local->RecordSize());
  EXPECT_EQ(remote->IndexSlot(), local->IndexSlot());
  EXPECT_EQ(remote->KeyLength(), local->KeyLength());
  // Fields name their table and database as a local cursor's do.
  for (std::int32_t n = 1; n <= local->FieldCount(); ++n) {
    EXPECT_EQ(remote->GetFieldDef(n).QualifiedName, local->GetFieldDef(n).QualifiedName) << n;
    EXPECT_FALSE(remote->GetFieldDef(n).DatabaseName.empty()) << n;
    EXPECT_EQ(remote->GetFieldDef(n).DatabaseName, remote->GetDatabaseName()) << n;
  }
  EXPECT_GT(local->GetRecordCount(), 5);
  EXPECT_EQ(remote->GetRecordCount(), local->GetRecordCount());
  EXPECT_EQ(State(*remote), State(*local));
  remote->CheckInvariants();
  EXPECT_EQ(Walk(*remote), Walk(*local));
  remote->CheckInvariants();

  // Bookmarks come back to the same record.
  Bytes record(local->RecordSize(), 0);
  for (TDataCursor* cursor : {local.get(), remote.get()}) {
    ASSERT_TRUE(cursor->SetToRecNo(4));
  }
  Bytes localMark(static_cast<std::size_t>(local->GetBookmarkSize()), 0);
  Bytes remoteMark(static_cast<std::size_t>(remote->GetBookmarkSize()), 0);
  local->GetBookmark(localMark.data());
  remote->GetBookmark(remoteMark.data());
  EXPECT_EQ(remoteMark, localMark);
  local->SetToBegin();
  remote->SetToBegin();
  EXPECT_TRUE(local->SetToBookmark(localMark.data(), true, false));
  EXPECT_TRUE(remote->SetToBookmark(remoteMark.data(), true, false));
  EXPECT_EQ(State(*remote), State(*local));
  ASSERT_EQ(remote->GetCurRecord(record.data(), false), KORVEL_NONE);
  const std::string remoteValues = FieldText(*remote, record.data());
  ASSERT_EQ(local->GetCurRecord(record.data(), false), KORVEL_NONE);
  EXPECT_EQ(remoteValues, FieldText(*local, record.data()));

  // A second cursor of the directory gets no definitions with its open and
  // uses the first one's; SetToCursor puts it on the first one's record.
  auto second = RemoteCursor(directory, "Walk");
  EXPECT_EQ(second->FieldCount(), remote->FieldCount());
  second->SetToCursor(*remote);
  EXPECT_EQ(State(*second), State(*remote));

  remote->CloseCursor();
  EXPECT_FALSE(remote->IsOpen());
  EXPECT_EQ(remote->FieldCount(), 0);
  remote->CheckInvariants();
  remote->OpenCursor();  // opens again on the same server cursor
  local->SetToBegin();
  EXPECT_EQ(State(*remote), State(*local));
}

// The order a cursor shows: its slot, natural order or not, its key
// length.
std::string Order(TDataCursor& cursor) {
  return "slot " + std::to_string(cursor.IndexSlot()) + " natural " +
         std::to_string(cursor.IsNaturalOrder()) + " key " + std::to_string(cursor.KeyLength());
}

// SetIndexNumber of a remote cursor goes to the slot's index by its name:
// the order, the record it keeps standing on and the walk are the local
// ones, through a close and an open again on the same server cursor too.
// Natural order has no name the server takes: the remote cursor refuses
// it with the table named and stays on its index; a slot the table lacks
// is refused on both sides alike.
TEST_F(RemoteDataCursorThreads, SetIndexNumberSwitchesAsLocallyAndRefusesWhatNoNameCarries) {
  CreateTables("Numbered");
  Seed("Numbered", 14, 5);
  auto local = LocalCursor("Numbered");
  TDataDirectory& directory = RemoteDirectory();
  auto remote = RemoteCursor(directory, "Numbered");
  struct Case {
    std::uint8_t slot;
    std::int32_t standOn;   // the record both stand on before the switch
    bool remoteRefused;     // the local cursor switches, the remote one refuses
  };
  const Case cases[] = {
      {1, 3, false}, {0, 5, false}, {2, 2, false}, {2, 4, false}, {1, 1, false},
      {kNaturalOrderSlot, 4, true}, {0, 6, false}, {9, 2, false}, {kNaturalOrderSlot, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.slot));
    ASSERT_EQ(remote->SetToRecNo(c.standOn), local->SetToRecNo(c.standOn));
    const std::string before = Order(*remote);
    const std::string localOutcome = Outcome([&] {
      local->SetIndexNumber(c.slot);
      return std::string("switched");
    });
    std::string remoteOutcome;
    try {
      remote->SetIndexNumber(c.slot);
      remoteOutcome = "switched";
    } catch (const EKORVELEngineError& error) {
      remoteOutcome = "error " + std::to_string(error.ErrorCode());
      if (c.remoteRefused) {
        EXPECT_EQ(error.ErrorTableName(), "Numbered");
        EXPECT_EQ(error.ErrorIndexName(), "natural order");
      }
    }
    remote->CheckInvariants();
    if (c.remoteRefused) {
      EXPECT_EQ(localOutcome, "switched");
      EXPECT_EQ(remoteOutcome, "error " + std::to_string(KORVEL_INVALIDINDEXNAME));
      EXPECT_TRUE(local->IsNaturalOrder());
      EXPECT_EQ(Order(*remote), before);
      // Back on the remote cursor's index, the two agree again.
      local->SetIndexNumber(remote->IndexSlot());
      ASSERT_EQ(remote->SetToRecNo(c.standOn), local->SetToRecNo(c.standOn));
    } else {
      EXPECT_EQ(remoteOutcome, localOutcome);
      if (c.slot == 9) {
        EXPECT_EQ(localOutcome, "error " + std::to_string(KORVEL_INVALIDIDXDESC));
      }
    }
    EXPECT_EQ(Order(*remote), Order(*local));
    EXPECT_EQ(State(*remote), State(*local));
    EXPECT_EQ(Walk(*remote), Walk(*local));
  }
  for (TDataCursor* cursor : {local.get(), remote.get()}) {
    cursor->SetIndexNumber(2);
    cursor->CloseCursor();
    cursor->OpenCursor();
  }
  EXPECT_EQ(Order(*remote), Order(*local));
  EXPECT_EQ(Walk(*remote), Walk(*local));
  remote->CheckInvariants();
}

TEST_F(RemoteDataCursorThreads, AnEmptyTableAndAMissingTableBehaveAsLocally) {
  CreateTables("Empty");
  auto local = LocalCursor("Empty");
  TDataDirectory& directory = RemoteDirectory();
  auto remote = RemoteCursor(directory, "Empty");
  EXPECT_EQ(Walk(*remote), Walk(*local));
  EXPECT_EQ(remote->GetRecordCount(), 0);

  auto missingLocal = std::make_unique<TDataCursor>(*local_);
  missingLocal->SetTableName("Nowhere");
  auto missingRemote = std::make_unique<TDataCursor>(directory);
  missingRemote->SetTableName("Nowhere");
  ErrorCode localCode = KORVEL_NONE;
  ErrorCode remoteCode = KORVEL_NONE;
  try {
    missingLocal->OpenCursor();
  } catch (const EKORVELEngineError& error) {
    localCode = error.ErrorCode();
  }
  try {
    missingRemote->OpenCursor();
  } catch (const EKORVELEngineError& error) {
    remoteCode = error.ErrorCode();
  }
  EXPECT_NE(localCode, KORVEL_NONE);
  EXPECT_EQ(remoteCode, localCode);
  EXPECT_FALSE(missingRemote->IsOpen());
  missingRemote->CheckInvariants();
}

// Two database names the server places on one folder: the client keeps a
// table's definitions per database it opened, so a cursor on the table
// through the second name gets them with its open although a cursor
// through the first name holds the same table open on the server; both
// read the same rows.
TEST_F(RemoteDataCursorThreads, TheSameTableUnderTwoDatabaseNamesOpensThroughEach) {
  CreateTables("Shared");
  Seed("Shared", 20, 77);
  ASSERT_EQ(server_->Configuration().AddDatabase("Twin", "", dir_.file("db")),
            TAddDatabaseResult::kAdded);
  ASSERT_TRUE(server_->Configuration().AddDatabaseUser("Twin", "alice", kAllRights));
  TDataDirectory& first = RemoteDirectory();
  TDataDirectory& twin = first.Session().OpenDirectory("Twin", "", true, false, 0);
  auto throughFirst = RemoteCursor(first, "Shared");
  std::unique_ptr<TDataCursor> throughTwin;
  ASSERT_EQ(testing::CodeOf([&] { throughTwin = RemoteCursor(twin, "Shared"); }), KORVEL_NONE);
  EXPECT_EQ(Walk(*throughTwin), Walk(*throughFirst));
  EXPECT_EQ(Walk(*throughTwin), Walk(*LocalCursor("Shared")));
  throughTwin->CheckInvariants();
}

}  // namespace
}  // namespace korvel
