// Records with one and with two BLOB fields on a disk that refuses one
// write: each file write of a post (modify, append, delete), of a commit
// and of a post after a rollback is made to fail in turn. Each time the
// cursor's own reads, a fresh cursor's reads and, after the table is
// closed, the files found on the disk show every record with its old or
// its new values (both fields from the same state), the table verifies
// clean, and no read answers 8963. A failed single write tried again
// stands with its new values.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "testing/crash_point_file.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::TCrashDisk;
using testing::TCrashLoss;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kId = 1;
constexpr std::int32_t kNote = 3;
constexpr std::int32_t kData = 4;

// A record's two values (the second stays empty on a one-BLOB table); an
// empty value is a NULL one.
struct TValues {
  Bytes Note;
  Bytes Data;
  bool operator==(const TValues&) const = default;
};
using TModel = std::map<std::int32_t, TValues>;

Bytes Value(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) % 251);
  return out;
}

std::string Describe(const TValues& v) {
  return std::to_string(v.Note.size()) + "B/" + std::to_string(v.Data.size()) + "B";
}

// An engine whose in-memory directory lives on the disk.
struct TRun {
  explicit TRun(TCrashDisk& disk) {
    engine.StartEngine("korvel.lck");
    disk.Mount(engine);
    session = std::make_unique<TDataSession>(engine);
    directory = &session->OpenDirectory("Memory", "crash", false, false, 0);
  }
  ~TRun() { Close(); }
  // Closing writes what a failed write left; a failure there is the
  // disk's refusal, and what reached the files is what counts.
  void Close() {
    if (session == nullptr) return;
    try {
      if (directory->InTransaction()) directory->RollbackTransaction(false);
    } catch (...) {
    }
    try {
      session->CloseDirectory(directory, true);
    } catch (...) {
    }
    session.reset();
  }
  TDataEngine engine;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* directory = nullptr;
};

class BlobFailureModelTest : public ::testing::TestWithParam<bool> {
 protected:
  bool TwoBlobs() const { return GetParam(); }

  void CreateTable(TDataDirectory& directory) {
    TTableDefinition definition;
    definition.BlobBlockSize = 128;
    definition.Fields = {testing::MakeField(1, "Id", field_type::kInteger),
                         testing::MakeField(2, "Name", field_type::kString, 20),
                         testing::MakeField(3, "Note", field_type::kBlob, 0, field_subtype::kMemo)};
    if (TwoBlobs()) definition.Fields.push_back(testing::MakeField(4, "Data", field_type::kBlob));
    definition.SecondaryIndexes = {
        testing::MakeFieldIndex(definition.Fields, "ById", {1}, {false}, true)};
    TDataTable& table = directory.CreateTable("Notes", false, definition);
    directory.CloseTable(&table, false, false, false, false);
  }

  static std::unique_ptr<TDataCursor> Open(TDataDirectory& directory) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName("Notes");
    cursor->OpenCursor();
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    return cursor;
  }

  static void Put(TDataCursor& cursor, std::uint8_t* record, std::int32_t field, const Bytes& v) {
    (void)cursor.OpenBlob(field, record, false, false, false, TDataCursor::kBlobModeWrite);
    cursor.TruncateBlob(field, record, false, 0);
    if (!v.empty())
      cursor.PutBlob(field, record, false, static_cast<std::int32_t>(v.size()), v.data(), 0);
  }

  static Bytes Read(TDataCursor& cursor, std::uint8_t* record, std::int32_t field) {
    const std::int32_t size = cursor.OpenBlob(field, record, false, false, false, TDataCursor::kBlobModeRead);
    Bytes value(static_cast<std::size_t>(size));
    if (size > 0) {
      EXPECT_EQ(cursor.GetBlob(field, record, false, size, value.data(), 0), size);
    }
    cursor.FreeBlob(field, record, true, false);
    return value;
  }

  // Every record as the cursor reads it; a read that raises is reported
  // with its code and counts as no table.
  std::optional<TModel> ReadAll(TDataCursor& cursor) {
    TModel model;
    try {
      cursor.SetToBegin();
      Bytes record(cursor.RecordSize());
      while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
        std::int32_t id = 0;
        bool isNull = false;
        cursor.GetFieldValue(kId, record.data(), isNull, &id);
        TValues values;
        values.Note = Read(cursor, record.data(), kNote);
        if (TwoBlobs()) values.Data = Read(cursor, record.data(), kData);
        model[id] = values;
      }
    } catch (const EKORVELEngineError& error) {
      ADD_FAILURE() << "a read raised " << error.ErrorCode() << ": " << error.what();
      return std::nullopt;
    }
    return model;
  }

  // The cursor stands on record `id`, read for an edit.
  static Bytes Find(TDataCursor& cursor, std::int32_t id) {
    cursor.SetToBegin();
    Bytes record(cursor.RecordSize());
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      std::int32_t found = 0;
      bool isNull = false;
      cursor.GetFieldValue(kId, record.data(), isNull, &found);
      if (found != id) continue;
      if (cursor.GetCurRecord(record.data(), true) != KORVEL_NONE) throw std::runtime_error("lock");
      return record;
    }
    throw std::runtime_error("record " + std::to_string(id) + " not found");
  }

  void PutValues(TDataCursor& cursor, std::uint8_t* record, const TValues& v) {
    Put(cursor, record, kNote, v.Note);
    if (TwoBlobs()) Put(cursor, record, kData, v.Data);
  }

  TValues Values(std::size_t note, std::size_t data, std::uint32_t seed) const {
    return {Value(note, seed), TwoBlobs() ? Value(data, seed + 1) : Bytes()};
  }

  // ---- The writes a scenario makes; each returns a retry of itself.
  using TRetry = std::function<void()>;

  TRetry Modify(TDataCursor& cursor, std::int32_t id, const TValues& v, TModel& model) {
    auto record = std::make_shared<Bytes>(Find(cursor, id));
    PutValues(cursor, record->data(), v);
    model[id] = v;
    TDataCursor* c = &cursor;
    TRetry write = [c, record] { c->ModifyRecord(record->data(), true, false, true); };
    write();
    return write;
  }

  TRetry Append(TDataCursor& cursor, std::int32_t id, const TValues& v, TModel& model) {
    auto record = std::make_shared<Bytes>(cursor.RecordSize(), 0);
    cursor.SetFieldValue(kId, record->data(), false, true, &id);
    cursor.SetFieldValue(2, record->data(), false, true, "row");
    PutValues(cursor, record->data(), v);
    model[id] = v;
    TDataCursor* c = &cursor;
    TRetry write = [c, record] { c->AppendRecord(record->data(), true, false, false, false, true); };
    write();
    return write;
  }

  TRetry Delete(TDataCursor& cursor, std::int32_t id, TModel& model) {
    auto record = std::make_shared<Bytes>(Find(cursor, id));
    model.erase(id);
    TDataCursor* c = &cursor;
    TRetry write = [c, record] { c->DeleteRecord(record->data(), true); };
    write();
    return write;
  }

  // The table every scenario starts from, on a disk of its own.
  std::unique_ptr<TCrashDisk> StartingDisk(TModel& model) {
    TCrashDisk disk;
    {
      TRun run(disk);
      CreateTable(*run.directory);
      auto cursor = Open(*run.directory);
      const std::size_t sizes[][2] = {{0, 0}, {300, 40}, {1000, 0}, {0, 2000}, {5000, 700}};
      for (std::int32_t id = 1; id <= 5; ++id) {
        const auto& size = sizes[id - 1];
        (void)Append(*cursor, id, Values(size[0], size[1], static_cast<std::uint32_t>(id)), model);
      }
    }
    return disk.AfterCrash(TCrashLoss::kProcessKilled);
  }

  // A scenario: the writes made on the table, the model changed as they
  // are; the write that may be tried again (or null).
  using TScenario = std::function<TRetry(TDataDirectory&, TDataCursor&, TModel&)>;

  // Runs the scenario once to count its points, then once per point with
  // that point failing; with `retry` the failed write is tried again.
  void FailEachWrite(const TScenario& scenario, bool retry) {
    TModel before;
    const std::unique_ptr<TCrashDisk> base = StartingDisk(before);
    TModel after = before;
    std::int64_t points = 0;
    {
      const std::unique_ptr<TCrashDisk> disk = base->AfterCrash(TCrashLoss::kProcessKilled);
      {
        TRun run(*disk);
        auto cursor = Open(*run.directory);
        (void)scenario(*run.directory, *cursor, after);
        points = disk->Points();
        ExpectState(*run.directory, before, after, true);
      }
      ExpectDisk(*disk, before, after, true);
    }
    ASSERT_GT(points, 0);
    ASSERT_NE(before, after);
    for (std::int64_t k = 1; k <= points; ++k) {
      SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(points) + " fails" +
                   (retry ? ", then the write is tried again" : ""));
      const std::unique_ptr<TCrashDisk> disk = base->AfterCrash(TCrashLoss::kProcessKilled);
      disk->FailAt(k);
      TModel model = before;
      bool failed = false;
      bool retried = false;
      {
        TRun run(*disk);
        auto cursor = Open(*run.directory);
        try {
          (void)scenario(*run.directory, *cursor, model);
        } catch (const EKORVELEngineError& error) {
          failed = true;
          EXPECT_NE(error.ErrorCode(), KORVEL_MEMOCORRUPT) << error.what();
        }
        if (failed && retry && run.directory->InTransaction()) {
          // A commit that failed keeps the transaction: commit again.
          EXPECT_NO_THROW(run.directory->CommitTransaction(false, true, false));
          retried = true;
        } else if (failed && retry) {
          // The failed write is found by the scenario's last write.
          EXPECT_NO_THROW(LastWrite()());
          retried = true;
        } else if (run.directory->InTransaction()) {
          run.directory->RollbackTransaction(false);
        }
        cursor->FreeAllBlobs(true);
        EXPECT_NO_THROW(cursor->OpenTable().BlobFile().CheckInvariants());
        ExpectState(*run.directory, before, after, retried || !failed);
      }
      ExpectDisk(*disk, before, after, retried || !failed);
      disk->CheckInvariants();
    }
  }

  // The cursors' reads now: every record old or new (exactly new when the
  // writes stand), no 8963.
  void ExpectState(TDataDirectory& directory, const TModel& before, const TModel& after,
                   bool standing) {
    auto reader = Open(directory);
    const std::optional<TModel> now = ReadAll(*reader);
    if (now) ExpectOldOrNew(*now, before, after, standing);
  }

  // The files as the disk holds them: the table opens, verifies clean and
  // reads old or new.
  void ExpectDisk(TCrashDisk& disk, const TModel& before, const TModel& after, bool standing) {
    const std::unique_ptr<TCrashDisk> found = disk.AfterCrash(TCrashLoss::kProcessKilled);
    TRun run(*found);
    {
      TDataCursor checker(*run.directory);
      checker.SetTableName("Notes");
      std::vector<std::string> lines;
      checker.SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
        static_cast<std::vector<std::string>*>(data)->push_back(text);
      });
      bool clean = false;
      try {
        clean = checker.VerifyRepairTable(true, false, false, false);
      } catch (const EKORVELEngineError& error) {
        lines.push_back(std::string("raised ") + error.what());
      }
      if (!clean) {
        std::string report;
        for (const std::string& line : lines) report += line + "\n";
        ADD_FAILURE() << "the table does not verify clean:\n" << report;
      }
    }
    auto reader = Open(*run.directory);
    const std::optional<TModel> now = ReadAll(*reader);
    if (now) ExpectOldOrNew(*now, before, after, standing);
  }

  static void ExpectOldOrNew(const TModel& now, const TModel& before, const TModel& after,
                             bool standing) {
    if (standing) {
      EXPECT_TRUE(now == after) << "the writes stand, but the table is not as they left it";
      if (now == after) return;
    }
    std::map<std::int32_t, int> ids;
    for (const auto& [id, v] : before) ids[id] |= 1;
    for (const auto& [id, v] : after) ids[id] |= 2;
    for (const auto& [id, v] : now) ids[id] |= 4;
    for (const auto& [id, where] : ids) {
      const auto old = before.find(id);
      const auto fresh = after.find(id);
      const auto shown = now.find(id);
      const bool asOld = (shown == now.end()) == (old == before.end()) &&
                         (shown == now.end() || shown->second == old->second);
      const bool asNew = (shown == now.end()) == (fresh == after.end()) &&
                         (shown == now.end() || shown->second == fresh->second);
      EXPECT_TRUE(asOld || asNew)
          << "record " << id << " reads "
          << (shown == now.end() ? std::string("absent") : Describe(shown->second))
          << ", was " << (old == before.end() ? std::string("absent") : Describe(old->second))
          << ", became " << (fresh == after.end() ? std::string("absent") : Describe(fresh->second));
      (void)where;
    }
  }

  // The write a retry runs again: the scenario keeps it before it runs.
  TRetry& LastWrite() { return last_; }
  TRetry last_;
};

TEST_P(BlobFailureModelTest, AModifyOfBothValuesFailingAtEachWrite) {
  const TScenario scenario = [&](TDataDirectory&, TDataCursor& cursor, TModel& model) {
    return Modify(cursor, 2, Values(3000, 200, 50), model);
  };
  FailEachWrite(scenario, false);
}

TEST_P(BlobFailureModelTest, AModifyTriedAgainAfterEachFailingWriteStands) {
  const TScenario scenario = [&](TDataDirectory&, TDataCursor& cursor, TModel& model) {
    auto record = std::make_shared<Bytes>(Find(cursor, 5));
    const TValues v = Values(200, 0, 60);
    PutValues(cursor, record->data(), v);
    model[5] = v;
    TDataCursor* c = &cursor;
    last_ = [c, record] { c->ModifyRecord(record->data(), true, false, true); };
    last_();
    return last_;
  };
  FailEachWrite(scenario, true);
}

TEST_P(BlobFailureModelTest, AnAppendAndADeleteFailingAtEachWrite) {
  const TScenario append = [&](TDataDirectory&, TDataCursor& cursor, TModel& model) {
    return Append(cursor, 9, Values(1000, 5000, 70), model);
  };
  FailEachWrite(append, false);
  const TScenario remove = [&](TDataDirectory&, TDataCursor& cursor, TModel& model) {
    return Delete(cursor, 5, model);
  };
  FailEachWrite(remove, false);
}

TEST_P(BlobFailureModelTest, ACommitFailingAtEachWrite) {
  const TScenario scenario = [&](TDataDirectory& directory, TDataCursor& cursor, TModel& model) {
    directory.StartTransaction(false);
    (void)Modify(cursor, 2, Values(3000, 0, 80), model);
    (void)Modify(cursor, 1, Values(300, 300, 81), model);
    (void)Append(cursor, 9, Values(1000, 5000, 82), model);
    (void)Delete(cursor, 4, model);
    directory.CommitTransaction(false, true, false);
    return TRetry();
  };
  // A commit that failed keeps its changes in the caches and is made again.
  FailEachWrite(scenario, true);
}

TEST_P(BlobFailureModelTest, APostAfterARollbackFailingAtEachWrite) {
  const TScenario scenario = [&](TDataDirectory& directory, TDataCursor& cursor, TModel& model) {
    directory.StartTransaction(false);
    TModel dropped = model;
    // A NULL value given 300 bytes, then rolled back.
    Bytes record = Find(cursor, 1);
    PutValues(cursor, record.data(), Values(300, 300, 90));
    cursor.ModifyRecord(record.data(), true, false, true);
    cursor.FreeAllBlobs(true);
    // The record as the post left it, kept past the rollback.
    Bytes stale(cursor.RecordSize());
    EXPECT_EQ(cursor.GetCurRecord(stale.data(), false), KORVEL_NONE);
    (void)Append(cursor, 9, Values(1000, 5000, 91), dropped);
    directory.RollbackTransaction(false);
    // Read through that stale image, the values are those the records hold
    // again (none), never a damaged chain.
    EXPECT_EQ(Read(cursor, stale.data(), kNote), Bytes());
    if (TwoBlobs()) {
      EXPECT_EQ(Read(cursor, stale.data(), kData), Bytes());
    }
    const std::optional<TModel> now = ReadAll(cursor);
    EXPECT_TRUE(now && *now == model) << "the rollback left the records changed";
    auto edit = std::make_shared<Bytes>(Find(cursor, 3));
    const TValues v = Values(700, 900, 92);
    PutValues(cursor, edit->data(), v);
    model[3] = v;
    TDataCursor* c = &cursor;
    last_ = [c, edit] { c->ModifyRecord(edit->data(), true, false, true); };
    last_();
    return last_;
  };
  FailEachWrite(scenario, false);
  FailEachWrite(scenario, true);
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoBlobFields, BlobFailureModelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("TwoBlobs") : std::string("OneBlob");
                         });

}  // namespace
}  // namespace korvel
