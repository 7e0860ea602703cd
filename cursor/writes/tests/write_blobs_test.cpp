// Records with a BLOB field through the record writes: the open buffer's
// value is written with the record and only its reference reaches the
// file; a modify replaces it, a delete frees its blocks; a failing
// compression hook takes the whole append back; a modify an after-trigger
// takes back keeps its old values' blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "cursor/blobs/blob_slots.h"
#include "cursor/writes/tests/write_fixture.h"
#include "storage/engine/data_engine.h"

namespace korvel::testing {
namespace {

constexpr std::int32_t kNote = 4;

class WriteBlobsTest : public WriteFixture, public ::testing::Test {
 protected:
  static std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + (i * seed) % 26);
    return out;
  }
  static void Put(TDataCursor& cursor, std::uint8_t* record, const std::vector<std::uint8_t>& v) {
    (void)cursor.OpenBlob(kNote, record, false, false, false, TDataCursor::kBlobModeWrite);
    cursor.TruncateBlob(kNote, record, false, 0);
    cursor.PutBlob(kNote, record, false, static_cast<std::int32_t>(v.size()), v.data(), 0);
  }
  // The value as a fresh cursor reads it from record slot n.
  std::vector<std::uint8_t> Stored(std::int32_t n, const std::string& table = "Claims") {
    auto reader = Open(table);
    reader->GotoPhysicalRecord(n);
    std::vector<std::uint8_t> record(reader->RecordSize());
    if (reader->GetCurRecord(record.data(), false) != KORVEL_NONE) throw std::runtime_error("read");
    const FieldDescriptor field = reader->GetStoredFieldDef(kNote);
    EXPECT_GE(blob_slots::ReadFirst(field, record.data()), 0) << "a handle reached the file";
    const std::int32_t size = reader->OpenBlob(kNote, record.data(), false, false, false, 1);
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    EXPECT_EQ(reader->GetBlob(kNote, record.data(), false, size, value.data(), 0), size);
    reader->FreeBlob(kNote, record.data(), true, false);
    return value;
  }
  // Puts the value into the record at slot n and modifies it.
  static void ModifyNote(TDataCursor& cursor, std::int32_t n, const std::vector<std::uint8_t>& v) {
    cursor.GotoPhysicalRecord(n);
    auto edit = ReadForEdit(cursor);
    Put(cursor, edit.data(), v);
    cursor.ModifyRecord(edit.data(), true, false, true);
  }
  // Appends a row with the value; its slot.
  static std::int32_t AppendNote(TDataCursor& cursor, std::int32_t code,
                                 const std::vector<std::uint8_t>& v) {
    auto record = Buffer(cursor, {code, "row" + std::to_string(code), code});
    Put(cursor, record.data(), v);
    cursor.AppendRecord(record.data(), true, false, false, false, true);
    return cursor.PhysicalRecordNumber();
  }
  // The closed table verifies without a fault.
  bool VerifiesClean(const std::string& table) {
    TDataCursor checker(*directory_);
    checker.SetTableName(table);
    std::vector<std::string> lines;
    checker.SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    const bool clean = checker.VerifyRepairTable(true, false, false, false);
    if (!clean) {
      std::string report;
      for (const std::string& line : lines) report += line + "\n";
      ADD_FAILURE() << report;
    }
    return clean;
  }
};

TEST_F(WriteBlobsTest, AppendModifyAndDeleteCarryTheBlob) {
  CreateWriteTable("Claims", true);
  auto cursor = Open();
  auto record = Buffer(*cursor, {1, "one", 1});
  const auto first = Bytes(1000, 3);
  Put(*cursor, record.data(), first);
  cursor->AppendRecord(record.data(), true, false, false, false, true);
  const std::int32_t n = cursor->PhysicalRecordNumber();
  EXPECT_EQ(Stored(n), first);
  const std::int32_t blocksAfterAppend = cursor->GetBlobBlockCount();

  auto edit = ReadForEdit(*cursor);
  const auto second = Bytes(300, 5);
  Put(*cursor, edit.data(), second);
  cursor->ModifyRecord(edit.data(), true, false, true);
  EXPECT_EQ(Stored(n), second);
  // The changed value took blocks of its own; the old ones were freed.
  const std::int32_t blocksAfterModify = cursor->GetBlobBlockCount();
  EXPECT_GT(blocksAfterModify, blocksAfterAppend);

  cursor->FreeAllBlobs(true);
  auto doomed = ReadForEdit(*cursor);
  cursor->DeleteRecord(doomed.data(), true);
  EXPECT_EQ(cursor->GetRecordCount(), 0);
  // Every block of the chains is on the free chain: a new value of the
  // first one's size takes no new block.
  auto again = Buffer(*cursor, {2, "two", 2});
  Put(*cursor, again.data(), first);
  cursor->AppendRecord(again.data(), true, false, false, false, true);
  EXPECT_EQ(cursor->GetBlobBlockCount(), blocksAfterModify);
  EXPECT_EQ(Stored(cursor->PhysicalRecordNumber()), first);
}

TEST_F(WriteBlobsTest, FailingCompressionTakesTheAppendBack) {
  CreateWriteTable("Claims", true, 6);
  auto cursor = Open();
  std::map<std::int32_t, TWriteRow> model;
  model[Append(*cursor, {1, "one", 1})] = {1, "one", 1};
  engine_.SetOnCompress([](std::span<const std::uint8_t>, int) -> std::vector<std::uint8_t> {
    throw std::runtime_error("compressor failed");
  });
  auto record = Buffer(*cursor, {2, "two", 2});
  const auto value = Bytes(2000, 7);
  Put(*cursor, record.data(), value);
  EXPECT_THROW(cursor->AppendRecord(record.data(), true, false, false, false, true),
               std::runtime_error);
  ExpectTableMatches(*cursor, model);
  // The buffer still holds the value: once the hook works, the append
  // goes in once.
  engine_.SetOnCompress({});
  cursor->AppendRecord(record.data(), true, false, false, false, true);
  model[TDataCursor::GetRecordID(cursor->CurrentRecord())] = {2, "two", 2};
  ExpectTableMatches(*cursor, model);
  EXPECT_EQ(Stored(cursor->PhysicalRecordNumber()), value);
}

// An after-trigger that throws takes a published modify back: the record
// names its old value's blocks again, so they must not have gone to the
// free chain (where later values would take them), in a transaction or
// not.
TEST_F(WriteBlobsTest, AModifyAnAfterTriggerTakesBackKeepsTheOldValue) {
  for (const bool transaction : {false, true}) {
    const std::string table = transaction ? "InTransaction" : "Alone";
    SCOPED_TRACE(table);
    CreateWriteTable(table, true);
    auto cursor = Open(table);
    const auto old = Bytes(1000, 3);  // several blocks
    const std::int32_t n = AppendNote(*cursor, 1, old);
    const std::int32_t other = AppendNote(*cursor, 2, Bytes(200, 7));
    engine_.SetTriggerHandler([](const TTriggerCall& call) {
      if (call.Kind == TTriggerKind::tkAfterUpdate) throw std::runtime_error("trigger failed");
    });
    if (transaction) directory_->StartTransaction(false);
    EXPECT_THROW(ModifyNote(*cursor, n, Bytes(300, 5)), std::runtime_error);
    // The failed write keeps its buffer for a post again: given up.
    cursor->CancelRecord();
    cursor->FreeAllBlobs(true);
    // The other record's old value goes as well when its modify stands.
    engine_.SetTriggerHandler([](const TTriggerCall&) {});
    ModifyNote(*cursor, other, Bytes(150, 9));
    if (transaction) directory_->CommitTransaction(false, true, false);
    engine_.SetTriggerHandler({});
    EXPECT_EQ(Stored(n, table), old);
    EXPECT_EQ(Stored(other, table), Bytes(150, 9));

    // New values take whatever is free; none of it is the old value's.
    std::map<std::int32_t, std::vector<std::uint8_t>> added;
    for (std::int32_t code = 3; code < 8; ++code) {
      const auto value = Bytes(static_cast<std::size_t>(130 * code), static_cast<std::uint8_t>(code));
      added[AppendNote(*cursor, code, value)] = value;
    }
    EXPECT_EQ(Stored(n, table), old);
    for (const auto& [slot, value] : added) EXPECT_EQ(Stored(slot, table), value);
    cursor.reset();
    EXPECT_TRUE(VerifiesClean(table));
  }
}

// An after-trigger that fails gives the BLOB buffers back as they were
// before the post, as any failed write leaves them: a retrying handler's
// second attempt, or the caller appending the same record again, writes
// the new value once, and the table verifies clean.
TEST_F(WriteBlobsTest, APostAgainAfterAFailedAfterTriggerWritesTheNewValue) {
  for (const bool retry : {false, true}) {
    for (const bool append : {false, true}) {
      if (!retry && !append) continue;
      const std::string table = std::string(retry ? "Retry" : "Again") + (append ? "Append" : "Modify");
      SCOPED_TRACE(table);
      CreateWriteTable(table, true);
      auto cursor = Open(table);
      const std::int32_t n = AppendNote(*cursor, 1, Bytes(700, 3));
      int throws = 0;
      engine_.SetTriggerHandler([&](const TTriggerCall& call) {
        if ((call.Kind == TTriggerKind::tkAfterUpdate || call.Kind == TTriggerKind::tkAfterInsert) &&
            throws++ == 0)
          throw std::runtime_error("trigger failed");
      });
      if (retry) {
        engine_.SetRecordErrorHandler(
            [](const TRecordErrorCall&, TDataAction& action) { action = TDataAction::daRetry; });
      }
      const auto value = Bytes(900, 5);
      std::vector<std::uint8_t> record;
      if (append) {
        record = Buffer(*cursor, {2, "two", 2});
      } else {
        cursor->GotoPhysicalRecord(n);
        record = ReadForEdit(*cursor);
      }
      Put(*cursor, record.data(), value);
      auto post = [&] {
        if (append) {
          cursor->AppendRecord(record.data(), true, false, false, false, true);
        } else {
          cursor->ModifyRecord(record.data(), true, false, true);
        }
      };
      if (retry) {
        post();
      } else {
        EXPECT_THROW(post(), std::runtime_error);
        post();
      }
      engine_.SetTriggerHandler({});
      engine_.SetRecordErrorHandler({});
      EXPECT_EQ(throws, 2);
      const std::int32_t written = cursor->PhysicalRecordNumber();
      EXPECT_EQ(written == n, !append);
      EXPECT_EQ(Stored(written, table), value);
      EXPECT_EQ(cursor->GetRecordCount(), append ? 2 : 1);
      if (append) {
        EXPECT_EQ(Stored(n, table), Bytes(700, 3));
      }
      cursor.reset();
      EXPECT_TRUE(VerifiesClean(table));
    }
  }
}

// A record whose BLOB field still holds the handle of a buffer freed since
// is refused, append and modify alike, with nothing written: the handle
// never reaches the file.
TEST_F(WriteBlobsTest, AHandleOfAFreedBufferIsRefused) {
  CreateWriteTable("Claims", true);
  auto cursor = Open();
  const std::int32_t n = AppendNote(*cursor, 1, Bytes(300, 3));
  auto record = Buffer(*cursor, {2, "two", 2});
  Put(*cursor, record.data(), Bytes(400, 5));
  cursor->FreeAllBlobs(true);
  EXPECT_EQ(CodeOf([&] { cursor->AppendRecord(record.data(), true, false, false, false, true); }),
            KORVEL_INVALIDBLOBHANDLE);
  EXPECT_EQ(cursor->GetRecordCount(), 1);

  cursor->GotoPhysicalRecord(n);
  auto edit = ReadForEdit(*cursor);
  Put(*cursor, edit.data(), Bytes(500, 7));
  cursor->FreeAllBlobs(true);
  EXPECT_EQ(CodeOf([&] { cursor->ModifyRecord(edit.data(), true, false, true); }),
            KORVEL_INVALIDBLOBHANDLE);
  cursor->CancelRecord();
  EXPECT_EQ(Stored(n), Bytes(300, 3));
  // The same with another record's buffer open: refused before any chain
  // is written, so nothing is left behind for verify to find.
  auto third = Buffer(*cursor, {3, "three", 3});
  Put(*cursor, third.data(), Bytes(600, 9));
  auto stale = Buffer(*cursor, {4, "four", 4});
  Put(*cursor, stale.data(), Bytes(700, 4));
  auto copy = stale;  // still naming the buffer freed next
  cursor->FreeBlob(kNote, stale.data(), true, false);
  EXPECT_EQ(CodeOf([&] { cursor->AppendRecord(copy.data(), true, false, false, false, true); }),
            KORVEL_INVALIDBLOBHANDLE);
  EXPECT_EQ(cursor->GetRecordCount(), 1);
  cursor->FreeAllBlobs(true);
  cursor.reset();
  EXPECT_TRUE(VerifiesClean("Claims"));
}

// A modify that stands frees the blocks of the value it replaced, with an
// after-trigger or without one: the same value written again and again
// takes the freed blocks and the file stops growing.
TEST_F(WriteBlobsTest, AModifyThatStandsFreesTheReplacedValue) {
  struct Case {
    const char* Name;
    bool Handler;
    bool TriggersOff;
  };
  for (const Case c : {Case{"no trigger", false, false}, Case{"passing trigger", true, false},
                       Case{"triggers off", true, true}}) {
    SCOPED_TRACE(c.Name);
    const std::string table = std::string("T") + std::to_string(c.Handler) +
                              std::to_string(c.TriggersOff);
    CreateWriteTable(table, true);
    auto cursor = Open(table);
    cursor->SetTriggersOff(c.TriggersOff);
    int afterUpdates = 0;
    engine_.SetTriggerHandler({});
    if (c.Handler) {
      engine_.SetTriggerHandler([&](const TTriggerCall& call) {
        if (call.Kind == TTriggerKind::tkAfterUpdate) ++afterUpdates;
      });
    }
    const std::int32_t n = AppendNote(*cursor, 1, Bytes(500, 3));
    ModifyNote(*cursor, n, Bytes(500, 4));
    const std::int32_t blocks = cursor->GetBlobBlockCount();
    for (std::uint8_t seed = 5; seed < 10; ++seed) {
      ModifyNote(*cursor, n, Bytes(500, seed));
      EXPECT_EQ(cursor->GetBlobBlockCount(), blocks) << "seed " << int{seed};
    }
    EXPECT_EQ(Stored(n, table), Bytes(500, 9));
    EXPECT_EQ(afterUpdates, c.Handler && !c.TriggersOff ? 6 : 0);
    engine_.SetTriggerHandler({});
    cursor.reset();
    EXPECT_TRUE(VerifiesClean(table));
  }
}

int RandomSteps(int fallback) {
  const char* text = std::getenv("KORVEL_BLOB_TRIGGER_STEPS");
  return text != nullptr ? std::max(1, std::atoi(text)) : fallback;
}

// Appends, modifies and deletes of records with memos, whose after-triggers
// throw at random, in and out of transactions (committed or rolled back),
// against a map of the values by slot; the table verifies clean at the end.
TEST_F(WriteBlobsTest, RandomWritesWithFailingAfterTriggersKeepEveryValue) {
  CreateWriteTable("Random", true);
  auto cursor = Open("Random");
  std::mt19937 random(20261214);
  bool failNext = false;
  engine_.SetTriggerHandler([&](const TTriggerCall& call) {
    const bool after = call.Kind == TTriggerKind::tkAfterInsert ||
                       call.Kind == TTriggerKind::tkAfterUpdate ||
                       call.Kind == TTriggerKind::tkAfterDelete;
    if (after && failNext) throw std::runtime_error("trigger failed");
  });
  std::map<std::int32_t, std::vector<std::uint8_t>> model;  // slot -> value
  std::map<std::int32_t, std::vector<std::uint8_t>> committed;
  bool inTransaction = false;
  std::int32_t code = 0;
  const auto value = [&] {
    const std::size_t size = random() % 5 == 0 ? 0 : random() % 700;
    return Bytes(size, static_cast<std::uint8_t>(1 + random() % 25));
  };
  const auto anySlot = [&] {
    auto it = model.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(random() % model.size()));
    return it->first;
  };
  const int steps = RandomSteps(150);
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned op = random() % 10;
    failNext = random() % 3 == 0;
    if (op == 0 && !inTransaction) {
      directory_->StartTransaction(false);
      inTransaction = true;
      committed = model;
    } else if (op == 0) {
      if (random() % 2 == 0) {
        directory_->CommitTransaction(false, true, false);
      } else {
        directory_->RollbackTransaction(false);
        model = committed;
      }
      inTransaction = false;
    } else if (op <= 3 || model.empty()) {
      const auto v = value();
      ++code;
      try {
        const std::int32_t n = AppendNote(*cursor, code, v);
        EXPECT_FALSE(failNext);
        model[n] = v;
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(failNext);
        cursor->CancelRecord();
        cursor->FreeAllBlobs(true);
      }
    } else if (op <= 7) {
      const std::int32_t n = anySlot();
      const auto v = value();
      try {
        ModifyNote(*cursor, n, v);
        EXPECT_FALSE(failNext);
        model[n] = v;
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(failNext);
        cursor->CancelRecord();
        cursor->FreeAllBlobs(true);
      }
    } else {
      const std::int32_t n = anySlot();
      try {
        cursor->GotoPhysicalRecord(n);
        auto row = ReadForEdit(*cursor);
        cursor->DeleteRecord(row.data(), true);
        EXPECT_FALSE(failNext);
        model.erase(n);
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(failNext);
        cursor->CancelRecord();
        cursor->FreeAllBlobs(true);
      }
    }
    if (step % 25 == 24 || step + 1 == steps) {
      ASSERT_EQ(cursor->GetRecordCount(), static_cast<std::int32_t>(model.size()));
      for (const auto& [n, v] : model) ASSERT_EQ(Stored(n, "Random"), v) << "slot " << n;
    }
  }
  if (inTransaction) directory_->CommitTransaction(false, true, false);
  engine_.SetTriggerHandler({});
  for (const auto& [n, v] : model) EXPECT_EQ(Stored(n, "Random"), v) << "slot " << n;
  cursor.reset();
  EXPECT_TRUE(VerifiesClean("Random"));
}

}  // namespace
}  // namespace korvel::testing
