// The cached-update copy: reloaded with record headers, edited, and its
// changes carried back as a mode-2 stream; mode-2 records whose numbers
// name nothing they may change go to the apply-error callback, whose every
// answer is tried.

#include "cursor/streams/cached_copy.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "cursor/streams/record_stream_format.h"
#include "cursor/streams/tests/stream_fixture.h"
#include "cursor/writes/record_error_loop.h"
#include "foundation/native_value.h"

namespace korvel::testing {
namespace {

struct TApplyCall {
  std::int32_t RecordNumber = 0;
  std::int32_t RecordSize = 0;
  std::uint8_t Kind = 0;
  std::uint8_t AlreadyRead = 0;
  ErrorCode Code = KORVEL_NONE;
};

// Answers from a script (the last one repeats) and records each call.
struct TApplyScript {
  std::vector<std::uint8_t> Answers;
  std::vector<TApplyCall> Calls;
  static void Callback(void* data, std::int32_t recordNumber, std::int32_t recordSize,
                       std::uint8_t& answer, std::uint8_t alreadyRead, std::uint8_t kind,
                       const EKORVELEngineError& error, std::uint8_t* /*record*/,
                       const std::uint8_t* /*currentRecord*/) {
    auto& self = *static_cast<TApplyScript*>(data);
    self.Calls.push_back({recordNumber, recordSize, kind, alreadyRead, error.ErrorCode()});
    const std::size_t i = std::min(self.Calls.size() - 1, self.Answers.size() - 1);
    answer = self.Answers[i];
  }
};

class CachedCopyTest : public StreamFixture, public ::testing::Test {
 protected:
  // A mode-2 stream of the write table's fields with the given records:
  // (record number, RecordID, state, row).
  struct TChange {
    std::int32_t Number;
    std::int32_t RecordID;
    std::uint8_t State;
    TWriteRow Row;
    std::vector<std::uint8_t> Note = {};
  };
  std::vector<std::uint8_t> ChangeStream(TDataCursor& cursor, const std::vector<TChange>& changes) {
    TRecordStreamWriter writer(Engine().SignatureDigest());
    std::vector<TStreamFieldDef> fields;
    for (const TCursorFieldDef& def : cursor.FieldDefs()) {
      fields.push_back({def.Descriptor.DataType, def.Descriptor.StoredSize,
                        def.Descriptor.StoredDecimals, def.Descriptor.Name});
    }
    writer.WriteFieldDefinitions(fields);
    for (const TChange& c : changes) {
      TStreamRecordHeader header;
      header.RecordNumber = c.Number;
      header.RecordID = c.RecordID;
      header.State = c.State;
      writer.WriteRecordHeader(header);
      std::vector<std::uint8_t> id(4), code(4), name(41, 0);
      StoreNative<std::int32_t>(id.data(), c.Row.Id);
      StoreNative<std::int32_t>(code.data(), c.Row.Code);
      std::copy(c.Row.Name.begin(), c.Row.Name.end(), name.begin());
      writer.WriteValue(id);
      writer.WriteValue(name);
      writer.WriteValue(code);
      if (c.Note.empty()) {
        writer.WriteNull();
      } else {
        writer.WriteBlob(c.Note);
      }
    }
    return writer.Take();
  }
  TDataEngine& Engine() { return engine_; }

  static void Load(TDataCursor& cursor, const std::vector<std::uint8_t>& stream) {
    cursor.LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), kStreamChanges);
  }
};

std::string RuleBroken(const TCursorCachedCopy& unit) {
  try {
    unit.CheckInvariants();
  } catch (const std::logic_error& error) {
    return error.what();
  }
  return {};
}

// Every record of the copy names the table's record it came from (the same
// RecordID stands there), holes in the table's slots notwithstanding; and
// the cached-update unit's rules, each broken.
TEST_F(CachedCopyTest, EachRecordOfTheCopyNamesItsSource) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 9);
  DeleteWhere(*cursor, [](const TStreamRow& r) { return r.Row.Code % 3 == 1; });
  AttachCopy(*cursor);
  cursor->RefreshCachedCopy();
  TDataCursor& copy = *cursor->CachedCopy();
  std::vector<std::uint8_t> buffer(copy.RecordSize());
  std::set<std::int32_t> sources;
  copy.SetToBegin();
  while (copy.GetNextRecord(buffer.data()) == KORVEL_NONE) {
    const std::int32_t source = copy.CachedUpdates().SourceNumber(copy.CurrentPhysicalRecord());
    ASSERT_GT(source, 0);
    EXPECT_TRUE(sources.insert(source).second) << source;
    cursor->BeginReadLock();
    TRecord* stored = nullptr;
    ASSERT_TRUE(cursor->FetchRecord(source, false, stored));
    EXPECT_EQ(TDataCursor::GetRecordID(stored->Data()), TDataCursor::GetRecordID(buffer.data()));
    cursor->ReleaseRecordBuffer(stored);
    cursor->EndReadLock();
  }
  EXPECT_EQ(static_cast<std::int32_t>(sources.size()), cursor->GetRecordCount());
  for (const std::int32_t slot : {0, -1, 1000})
    EXPECT_EQ(copy.CachedUpdates().SourceNumber(slot), 0);
  EXPECT_EQ(RuleBroken(cursor->CachedUpdates()), "");
  EXPECT_EQ(RuleBroken(copy.CachedUpdates()), "");

  copy.SetCachedCopyMode(false);
  EXPECT_NE(RuleBroken(cursor->CachedUpdates()).find("2: "), std::string::npos);
  copy.SetCachedCopyMode(true);
  const std::int32_t first = copy.CachedUpdates().SourceNumber(1);
  copy.CachedUpdates().SetSourceNumber(1, -3);
  EXPECT_NE(RuleBroken(copy.CachedUpdates()).find("3: "), std::string::npos);
  copy.CachedUpdates().SetSourceNumber(1, first);
  EXPECT_EQ(RuleBroken(copy.CachedUpdates()), "");
  cursor->CheckInvariants();

  cursor->FreeCachedCopy();
  EXPECT_EQ(cursor->CachedCopy(), nullptr);
  EXPECT_EQ(RuleBroken(cursor->CachedUpdates()), "");
}

TEST_F(CachedCopyTest, EditsInTheCopyReachTheTable) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  auto rows = Fill(*cursor, 8);
  // Holes before the copy is made: the copy's slots differ from the
  // table's record numbers.
  DeleteWhere(*cursor, [](const TStreamRow& r) { return r.Row.Code == 1 || r.Row.Code == 2; });
  AttachCopy(*cursor);
  cursor->RefreshCachedCopy();
  TDataCursor& copy = *cursor->CachedCopy();
  EXPECT_TRUE(copy.CachedCopyMode());
  auto inCopy = Records(copy);
  ASSERT_EQ(inCopy.size(), 6u);

  // Model by RecordID of what the table must hold afterwards.
  std::map<std::int32_t, TStreamRow> model;
  for (const auto& r : Records(*cursor)) model[r.Id] = r;

  // Modify the record with code 3 (name and BLOB), delete code 5, add one,
  // add one and delete it again.
  std::vector<std::uint8_t> buffer(copy.RecordSize());
  copy.SetToBegin();
  while (copy.GetNextRecord(buffer.data()) == KORVEL_NONE) {
    const TStreamRow row = RowFrom(copy, buffer.data());
    if (row.Row.Code == 3) {
      auto edit = ReadForEdit(copy);
      copy.SetFieldValue(2, edit.data(), false, true, "changed");
      const std::vector<std::uint8_t> note(300, 'q');
      (void)copy.OpenBlob(kNoteField, edit.data(), false, false, false,
                          TDataCursor::kBlobModeWrite);
      copy.TruncateBlob(kNoteField, edit.data(), false, 0);
      copy.PutBlob(kNoteField, edit.data(), false, 300, note.data(), 0);
      copy.ModifyRecord(edit.data(), true, false, true);
      model[row.Id].Row.Name = "changed";
      model[row.Id].Note = note;
    }
  }
  DeleteWhere(copy, [&](const TStreamRow& r) {
    if (r.Row.Code != 5) return false;
    model.erase(r.Id);
    return true;
  });
  TStreamRow added;
  added.Row = {50, "added", 50};
  added.Note = std::vector<std::uint8_t>(70, 'n');
  (void)AppendStreamRow(copy, added);
  TStreamRow gone;
  gone.Row = {51, "gone", 51};
  (void)AppendStreamRow(copy, gone);
  DeleteWhere(copy, [](const TStreamRow& r) { return r.Row.Code == 51; });

  const auto stream = copy.SaveToStream(kStreamChanges);
  Load(*cursor, stream);

  const auto after = Records(*cursor);
  ASSERT_EQ(after.size(), model.size() + 1);
  bool sawAdded = false;
  for (const auto& r : after) {
    if (r.Row.Code == 50) {
      sawAdded = true;
      EXPECT_EQ(r.Row, added.Row);
      EXPECT_EQ(r.Note, added.Note);
      EXPECT_FALSE(model.count(r.Id)) << "a new record takes a RecordID of its own";
      continue;
    }
    ASSERT_TRUE(model.count(r.Id)) << r.Id;
    EXPECT_EQ(r.Row, model[r.Id].Row);
    EXPECT_EQ(r.Note, model[r.Id].Note);
  }
  EXPECT_TRUE(sawAdded);
  std::map<std::int32_t, TWriteRow> written;
  for (const auto& r : after) written[r.Id] = r.Row;
  ExpectTableMatches(*cursor, written);
}

TEST_F(CachedCopyTest, ATableWithoutChangesGivesTheHeaderAlone) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 3);
  AttachCopy(*cursor);
  cursor->RefreshCachedCopy();
  const auto stream = cursor->CachedCopy()->SaveToStream(kStreamChanges);
  TRecordStreamReader reader(stream);
  reader.ReadHeader(engine_.SignatureDigest());
  EXPECT_TRUE(reader.AtEnd());
}

TEST_F(CachedCopyTest, RefreshingAnEmptyCursorEmptiesTheCopy) {
  CreateWriteTable("Claims", true);
  CreateWriteTable("Empty", true);
  auto full = Open("Claims");
  (void)Fill(*full, 3);
  auto empty = Open("Empty");
  AttachCopy(*empty);
  // Records left in the copy from before go.
  (void)Fill(*empty->CachedCopy(), 2, 70);
  empty->RefreshCachedCopy();
  EXPECT_EQ(empty->CachedCopy()->GetRecordCount(), 0);
  EXPECT_TRUE(empty->CachedCopy()->CachedCopyMode());
}

TEST_F(CachedCopyTest, AFailedReloadStillSetsTheMarkAndRefreshes) {
  // A table with a field the copy lacks: the reload fails with 9985.
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                       MakeField(2, "Extra", field_type::kInteger)};
  CreateTable("Wide", definition);
  auto cursor = NewCursor("Wide");
  cursor->OpenCursor();
  std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
  std::int32_t one = 1;
  cursor->SetFieldValue(1, record.data(), false, true, &one);
  cursor->AppendRecord(record.data(), false, false, false, false, true);
  AttachCopy(*cursor);
  const std::uint32_t refreshes = cursor->CachedCopy()->RefreshCount();
  EXPECT_EQ(CodeOf([&] { cursor->RefreshCachedCopy(); }), KORVEL_OUTOFRANGE);
  EXPECT_TRUE(cursor->CachedCopy()->CachedCopyMode());
  EXPECT_GT(cursor->CachedCopy()->RefreshCount(), refreshes);
}

TEST_F(CachedCopyTest, FreeCachedCopyLetsGoOfEverything) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  AttachCopy(*cursor);
  EXPECT_NE(cursor->CachedCopy(), nullptr);
  cursor->FreeCachedCopy();
  EXPECT_EQ(cursor->CachedCopy(), nullptr);
  cursor->FreeCachedCopy();     // twice is harmless
  cursor->RefreshCachedCopy();  // without a copy: nothing
  // Closing the owner frees a copy too.
  AttachCopy(*cursor);
  cursor->CloseCursor(true);
  EXPECT_EQ(cursor->CachedCopy(), nullptr);
}

TEST_F(CachedCopyTest, WithoutACallbackTheAnswerStaysZero) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  std::uint8_t answer = 9;
  const EKORVELEngineError error(KORVEL_KEYORRECDELETED, TErrorContext{});
  std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
  cursor->AskApplyError(3, cursor->CurrentRecord(), answer, 1, 1, error, record.data());
  EXPECT_EQ(answer, 0);
}

// Mode-2 records naming a free slot, a slot past the end, a slot holding
// another record, or a negative number: nothing changes; each reaches the
// callback as 8708 with its kind, or raises 8708 without one.
TEST_F(CachedCopyTest, RecordNumbersThatNameNothingChangeNothing) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  const auto rows = Fill(*cursor, 5);
  DeleteWhere(*cursor, [](const TStreamRow& r) { return r.Row.Code == 2; });
  // Slot 3 is free now; slot 4 holds RecordID 4.
  const struct {
    const char* name;
    TChange change;
    std::uint8_t kind;
  } cases[] = {
      {"modify a free slot", {3, 3, 3, {9, "x", 90}}, 1},
      {"delete a free slot", {3, 3, 1, {}}, 2},
      {"modify past the end", {99, 4, 3, {9, "x", 91}}, 1},
      {"delete past the end", {6, 4, 1, {}}, 2},
      {"modify another record", {4, 5, 3, {9, "x", 92}}, 1},
      {"delete another record", {5, 1, 1, {}}, 2},
      {"negative number", {-4, 4, 1, {}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stream = ChangeStream(*cursor, {c.change});
    const auto files = TableFiles("Claims");
    cursor->SetApplyErrorCallback(nullptr, nullptr);
    EXPECT_EQ(CodeOf([&] { Load(*cursor, stream); }), KORVEL_KEYORRECDELETED);
    EXPECT_EQ(TableFiles("Claims"), files);

    TApplyScript script{{3}, {}};
    cursor->SetApplyErrorCallback(&script, &TApplyScript::Callback);
    Load(*cursor, stream);
    ASSERT_EQ(script.Calls.size(), 1u);
    EXPECT_EQ(script.Calls[0].Code, KORVEL_KEYORRECDELETED);
    EXPECT_EQ(script.Calls[0].Kind, c.kind);
    EXPECT_EQ(script.Calls[0].RecordNumber, c.change.Number);
    EXPECT_EQ(script.Calls[0].RecordSize, cursor->RecordSize());
    EXPECT_EQ(script.Calls[0].AlreadyRead, 1);
    EXPECT_EQ(TableFiles("Claims"), files);
  }
  cursor->SetApplyErrorCallback(nullptr, nullptr);
}

// The first and the last slot are targets like any other: a modify of
// slot 1 and a delete of the last slot, each naming the record it holds,
// apply without a call to the callback.
TEST_F(CachedCopyTest, TheFirstAndTheLastSlotCanBeChanged) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 5);
  std::map<std::int32_t, TWriteRow> model;
  for (const auto& r : Records(*cursor)) model[r.Id] = r.Row;
  ASSERT_TRUE(model.count(1) && model.count(5));
  TApplyScript script{{3}, {}};
  cursor->SetApplyErrorCallback(&script, &TApplyScript::Callback);
  const TWriteRow changed{model[1].Id, "first", 77};
  Load(*cursor, ChangeStream(*cursor, {{1, 1, 3, changed}, {5, 5, 1, {}}}));
  cursor->SetApplyErrorCallback(nullptr, nullptr);
  EXPECT_TRUE(script.Calls.empty());
  model[1] = changed;
  model.erase(5);
  ExpectTableMatches(*cursor, model);
}

// Around the first slot: slot 1 is a target like any other; number 0
// names no slot but a record the copy added (appended, or nothing when the
// copy deleted it again); -1 is refused with 8708 and changes nothing.
TEST_F(CachedCopyTest, RecordNumbersAroundTheFirstSlot) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 3);
  std::map<std::int32_t, TWriteRow> model;
  for (const auto& r : Records(*cursor)) model[r.Id] = r.Row;
  ASSERT_TRUE(model.count(1));
  const TWriteRow changed{model[1].Id, "first", 71};
  const TWriteRow added{40, "added", 72};
  Load(*cursor, ChangeStream(*cursor, {{1, 1, 3, changed}, {0, 0, 1, {41, "gone", 73}}, {0, 0, 3, added}}));
  model[1] = changed;
  for (const auto& r : Records(*cursor)) {
    if (r.Row == added) {
      EXPECT_EQ(model.count(r.Id), 0u) << "appended under a RecordID of its own";
      model[r.Id] = added;
    }
  }
  EXPECT_EQ(model.size(), 4u) << "one record appended, none for the one deleted again";
  ExpectTableMatches(*cursor, model);
  const auto files = TableFiles("Claims");
  EXPECT_EQ(CodeOf([&] { Load(*cursor, ChangeStream(*cursor, {{-1, 1, 3, {1, "x", 74}}})); }),
            KORVEL_KEYORRECDELETED);
  EXPECT_EQ(TableFiles("Claims"), files);
}

// Each answer of the callback, on a stream whose first record fails (a
// modify of a free slot) and whose second appends.
TEST_F(CachedCopyTest, EachAnswerOfTheCallback) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 3);
  DeleteWhere(*cursor, [](const TStreamRow& r) { return r.Row.Code == 1; });
  const struct {
    const char* name;
    std::vector<std::uint8_t> answers;
    bool raises;
    bool appended;
    std::size_t calls;
  } cases[] = {
      {"0 passes the error on", {0}, true, false, 1},
      {"1 ends the load silently", {1}, false, false, 1},
      {"2 retries, then 5 skips", {2, 5}, false, true, 2},
      {"2 forever ends with the error", {2}, true, false, kMaxRecordWriteAttempts},
      {"7 skips", {7}, false, true, 1},
  };
  std::int32_t code = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t before = cursor->GetRecordCount();
    const auto stream =
        ChangeStream(*cursor, {{2, 2, 3, {1, "bad", 1000}}, {0, 0, 3, {2, "new", code}}});
    TApplyScript script{c.answers, {}};
    cursor->SetApplyErrorCallback(&script, &TApplyScript::Callback);
    EXPECT_EQ(CodeOf([&] { Load(*cursor, stream); }) != KORVEL_NONE, c.raises);
    EXPECT_EQ(script.Calls.size(), c.calls);
    EXPECT_EQ(cursor->GetRecordCount(), before + (c.appended ? 1 : 0));
    ++code;
  }
  cursor->SetApplyErrorCallback(nullptr, nullptr);
}

// A retry applies the record as the callback left it, its BLOB value
// included: the callback mends a duplicate code and answers 2.
TEST_F(CachedCopyTest, ARetryKeepsTheRecordsBlob) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 2);
  const std::vector<std::uint8_t> note(400, 'r');
  const auto stream = ChangeStream(*cursor, {{0, 0, 3, {5, "dup", 1}, note}});
  struct TMend {
    TDataCursor* Cursor;
    int Calls = 0;
    static void Callback(void* data, std::int32_t, std::int32_t, std::uint8_t& answer, std::uint8_t,
                         std::uint8_t, const EKORVELEngineError& error, std::uint8_t* record,
                         const std::uint8_t*) {
      auto& self = *static_cast<TMend*>(data);
      ++self.Calls;
      EXPECT_EQ(error.ErrorCode(), KORVEL_KEYVIOL);
      std::int32_t code = 77;
      self.Cursor->SetFieldValue(3, record, false, true, &code);
      answer = 2;
    }
  } mend{cursor.get()};
  cursor->SetApplyErrorCallback(&mend, &TMend::Callback);
  Load(*cursor, stream);
  cursor->SetApplyErrorCallback(nullptr, nullptr);
  EXPECT_EQ(mend.Calls, 1);
  const auto rows = Records(*cursor);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Row, (TWriteRow{5, "dup", 77}));
  EXPECT_EQ(rows[2].Note, note);
}

// A mode-2 load works in natural order and gives the cursor its index back.
TEST_F(CachedCopyTest, ApplyingKeepsTheCursorsIndex) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 4);
  cursor->SetIndexName("ByCode");
  const auto stream = ChangeStream(*cursor, {{2, 2, 3, {1, "second", 1}}, {4, 4, 1, {}}});
  Load(*cursor, stream);
  EXPECT_EQ(cursor->IndexSlot(), 1);
  const auto rows = Records(*cursor);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Row, (TWriteRow{1, "second", 1}));
  EXPECT_EQ(rows[1].Id, 2);
}

}  // namespace
}  // namespace korvel::testing
