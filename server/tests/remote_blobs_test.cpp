// BLOB values through the engine's cursor locally and through a server:
// the same opens, reads, writes, truncations and record writes (a memo and
// a binary field; null, empty, small and many-block values; in and out of
// a transaction, committed and rolled back) read back the same bytes on
// both sides, and the server's own table holds what the remote cursor
// wrote. A random script against the local cursor as reference, then the
// wire rules of a record write's BLOB contents with a raw client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "server/tests/differential_support.h"
#include "server/tests/remote_cursor_fixture.h"
#include "storage/engine/request_codes.h"
#include "wire/cursor_blocks.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::MakeField;
using testing::MakeFieldIndex;
using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

using testing::Outcome;

constexpr std::int32_t kMemo = 2;
constexpr std::int32_t kData = 3;

class RemoteBlobThreads : public RemoteCursorFixture {
 protected:
  static TTableDefinition BlobDefinition() {
    TTableDefinition definition;
    definition.LocaleId = 1033;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Memo", field_type::kBlob, 0, field_subtype::kMemo),
                         MakeField(3, "Data", field_type::kBlob)};
    definition.PrimaryIndex = MakeFieldIndex(definition.Fields, "", {1}, {false}, true);
    return definition;
  }
  void SetUp() override {
    RemoteCursorFixture::SetUp();
    TDataTable& a = local_->CreateTable("B", false, BlobDefinition());
    local_->CloseTable(&a, false, false, false, false);
    TDataDirectory& server = localSession_->OpenDirectory("srv", dir_.file("db"), false, false, 0);
    TDataTable& b = server.CreateTable("B", false, BlobDefinition());
    server.CloseTable(&b, false, false, false, false);
    localSession_->CloseDirectory(&server, true);
    remoteDirectory_ = &RemoteDirectory();
    localCursor_ = LocalCursor("B");
    remoteCursor_ = std::make_unique<TDataCursor>(*remoteDirectory_);
    remoteCursor_->SetTableName("B");
    remoteCursor_->OpenCursor();
  }
  void TearDown() override {
    localCursor_.reset();
    remoteCursor_.reset();
    RemoteCursorFixture::TearDown();
  }

  // One side of the comparison: its cursor and its directory.
  struct TSide {
    TDataCursor& Cursor;
    TDataDirectory& Directory;
  };
  TSide Local() { return {*localCursor_, *local_}; }
  TSide Remote() { return {*remoteCursor_, *remoteDirectory_}; }

  // A value of `size` bytes: text for the memo, any byte for the binary.
  static Bytes Value(std::mt19937& random, std::int32_t field, std::size_t size) {
    Bytes value(size);
    for (auto& byte : value) {
      byte = field == kMemo ? static_cast<std::uint8_t>('a' + random() % 26)
                            : static_cast<std::uint8_t>(random());
    }
    return value;
  }

  // Stands on the record of that id; false when there is none.
  static bool Seek(TDataCursor& cursor, std::int32_t id, Bytes& record) {
    record.assign(cursor.RecordSize(), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t value = 0;
      cursor.GetFieldValue(1, record.data(), isNull, &value);
      if (value == id) return true;
    }
    return false;
  }

  // A new record; a value given (even empty) is written through an open
  // BLOB, a missing one leaves the field null.
  static void Append(TDataCursor& cursor, std::int32_t id, const std::optional<Bytes>& memo,
                     const std::optional<Bytes>& data) {
    Bytes record(cursor.RecordSize(), 0);
    cursor.InitRecordBuffer(record.data());
    cursor.SetFieldValue(1, record.data(), false, false, &id);
    std::vector<std::int32_t> opened;
    for (const auto& [field, value] : {std::pair{kMemo, &memo}, std::pair{kData, &data}}) {
      if (!value->has_value()) continue;
      EXPECT_EQ(cursor.OpenBlob(field, record.data(), false, false, false, TDataCursor::kBlobModeWrite), 0);
      opened.push_back(field);
      const Bytes& bytes = **value;
      if (!bytes.empty()) {
        cursor.PutBlob(field, record.data(), false, static_cast<std::int32_t>(bytes.size()),
                       bytes.data(), 0);
      }
    }
    cursor.AppendRecord(record.data(), true, false, false, false, true);
    for (std::int32_t field : opened) cursor.FreeBlob(field, record.data(), true, false);
  }

  // The record's two values as read back: size, whole bytes, a read from
  // the middle and one at the end, or "null".
  static std::string Read(TDataCursor& cursor, std::int32_t id) {
    Bytes record;
    if (!Seek(cursor, id, record)) return "missing";
    std::ostringstream text;
    for (std::int32_t field : {kMemo, kData}) {
      bool isNull = true;
      std::vector<std::uint8_t> ignored(16, 0);
      cursor.GetFieldValue(field, record.data(), isNull, ignored.data());
      const std::int32_t size =
          cursor.OpenBlob(field, record.data(), false, false, false, TDataCursor::kBlobModeRead);
      Bytes whole(static_cast<std::size_t>(size) + 10, 0);
      const std::int32_t got =
          cursor.GetBlob(field, record.data(), false, size + 10, whole.data(), 0);
      whole.resize(static_cast<std::size_t>(std::max(got, 0)));
      Bytes middle(100, 0);
      const std::int32_t inMiddle =
          cursor.GetBlob(field, record.data(), false, 100, middle.data(), size / 3);
      const std::int32_t atEnd = cursor.GetBlob(field, record.data(), false, 5, middle.data(), size);
      text << field << (isNull ? " null" : " set") << " size " << size << " got " << got << " mid "
           << inMiddle << " end " << atEnd << " sum " << std::hash<std::string>{}(
                  std::string(whole.begin(), whole.end()))
           << "; ";
      EXPECT_EQ(cursor.GetBlobSize(field, record.data(), false), size);
      cursor.FreeBlob(field, record.data(), true, false);
    }
    return text.str();
  }

  // Changes one value of the record: kind 0 replaces it, 1 truncates it,
  // 2 writes into it at an offset, 3 appends to it.
  static std::string Change(TDataCursor& cursor, std::int32_t id, std::int32_t field, int kind,
                            const Bytes& bytes, std::int32_t at) {
    Bytes record;
    if (!Seek(cursor, id, record)) return "missing";
    (void)cursor.GetCurRecord(record.data(), false);
    const std::int32_t size =
        cursor.OpenBlob(field, record.data(), false, false, false, TDataCursor::kBlobModeWrite);
    const auto count = static_cast<std::int32_t>(bytes.size());
    switch (kind) {
      case 0:
        cursor.TruncateBlob(field, record.data(), false, 0);
        cursor.PutBlob(field, record.data(), false, count, bytes.data(), 0);
        break;
      case 1:
        cursor.TruncateBlob(field, record.data(), false, std::min(at, size));
        break;
      case 2:
        cursor.PutBlob(field, record.data(), false, count, bytes.data(), std::min(at, size));
        break;
      default:
        cursor.PutBlob(field, record.data(), false, count, bytes.data(), size);
        break;
    }
    cursor.ModifyRecord(record.data(), false, false, true);
    cursor.FreeBlob(field, record.data(), true, false);
    return "ok";
  }

  // A copy of the record made with CloneCurRecord and appended as `to`.
  static std::string Clone(TDataCursor& cursor, std::int32_t from, std::int32_t to) {
    Bytes record;
    if (!Seek(cursor, from, record)) return "missing";
    Bytes copy(cursor.RecordSize(), 0);
    const ErrorCode code = cursor.CloneCurRecord(copy.data());
    if (code != KORVEL_NONE) return "clone " + std::to_string(code);
    std::string opened;
    for (std::int32_t field : {kMemo, kData}) {
      opened += cursor.FindOpenBlob(field, copy.data(), false) != nullptr ? "open " : "null ";
    }
    cursor.SetFieldValue(1, copy.data(), false, false, &to);
    cursor.AppendRecord(copy.data(), false, false, false, false, true);
    for (std::int32_t field : {kMemo, kData}) {
      if (cursor.FindOpenBlob(field, copy.data(), false) != nullptr) {
        cursor.FreeBlob(field, copy.data(), true, false);
      }
    }
    return opened + Read(cursor, to) + Read(cursor, from);
  }

  static std::string Delete(TDataCursor& cursor, std::int32_t id) {
    Bytes record;
    if (!Seek(cursor, id, record)) return "missing";
    (void)cursor.GetCurRecord(record.data(), false);
    cursor.DeleteRecord(record.data(), true);
    return "ok";
  }

  // Every record's values, by id, as the cursor reads them.
  static std::string Dump(TDataCursor& cursor) {
    std::vector<std::int32_t> ids;
    Bytes record(cursor.RecordSize(), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t id = 0;
      cursor.GetFieldValue(1, record.data(), isNull, &id);
      ids.push_back(id);
    }
    std::string text;
    for (std::int32_t id : ids) text += std::to_string(id) + ": " + Read(cursor, id) + "\n";
    return text;
  }

  // The values of the server's own table, read by a local cursor on its
  // files once the remote cursor is closed.
  std::string ServerDump() {
    remoteCursor_->CloseCursor();
    TDataDirectory& server = localSession_->OpenDirectory("srv", dir_.file("db"), false, false, 0);
    std::string text;
    {
      TDataCursor cursor(server);
      cursor.SetTableName("B");
      cursor.OpenCursor();
      text = Dump(cursor);
      cursor.CloseCursor();
    }
    localSession_->CloseDirectory(&server, true);
    remoteCursor_->OpenCursor();
    return text;
  }

  TDataDirectory* remoteDirectory_ = nullptr;
  std::unique_ptr<TDataCursor> localCursor_;
  std::unique_ptr<TDataCursor> remoteCursor_;
};

TEST_F(RemoteBlobThreads, BlobOperationsGiveTheSameBytesLocallyAndThroughTheServer) {
  std::mt19937 random(4610);
  // Many BLOB blocks and several reads of the socket for one value.
  const Bytes large = Value(random, kData, 300 * 1024 + 17);
  const Bytes text = Value(random, kMemo, 5000);
  struct TStep {
    const char* what;
    std::function<std::string(TSide)> run;
  };
  const std::vector<TStep> steps = {
      {"both null", [&](TSide s) { Append(s.Cursor, 1, std::nullopt, std::nullopt); return Read(s.Cursor, 1); }},
      {"both opened, nothing written",
       [&](TSide s) { Append(s.Cursor, 2, Bytes{}, Bytes{}); return Read(s.Cursor, 2); }},
      {"small memo, large binary", [&](TSide s) { Append(s.Cursor, 3, text, large); return Read(s.Cursor, 3); }},
      {"one byte each", [&](TSide s) { Append(s.Cursor, 4, Bytes{'x'}, Bytes{0}); return Read(s.Cursor, 4); }},
      {"truncate the large one",
       [&](TSide s) { return Change(s.Cursor, 3, kData, 1, {}, 70000) + Read(s.Cursor, 3); }},
      {"truncate the memo to nothing",
       [&](TSide s) { return Change(s.Cursor, 3, kMemo, 1, {}, 0) + Read(s.Cursor, 3); }},
      {"write into the middle",
       [&](TSide s) { return Change(s.Cursor, 3, kData, 2, Bytes(4000, 7), 1000) + Read(s.Cursor, 3); }},
      {"grow a null value",
       [&](TSide s) { return Change(s.Cursor, 1, kMemo, 3, text, 0) + Read(s.Cursor, 1); }},
      {"replace with the large one",
       [&](TSide s) { return Change(s.Cursor, 4, kData, 0, large, 0) + Read(s.Cursor, 4); }},
      {"rolled back",
       [&](TSide s) {
         s.Directory.StartTransaction(false);
         std::string out = Change(s.Cursor, 4, kData, 1, {}, 10);
         Append(s.Cursor, 5, text, Bytes(10, 1));
         out += Read(s.Cursor, 4) + Read(s.Cursor, 5);
         s.Directory.RollbackTransaction(false);
         return out + " after: " + Read(s.Cursor, 4) + Read(s.Cursor, 5);
       }},
      {"committed",
       [&](TSide s) {
         s.Directory.StartTransaction(false);
         std::string out = Change(s.Cursor, 4, kMemo, 0, Bytes(3, 'q'), 0);
         Append(s.Cursor, 6, Bytes(70000, 'm'), std::nullopt);
         s.Directory.CommitTransaction(true, true, false);
         return out + Read(s.Cursor, 4) + Read(s.Cursor, 6);
       }},
      {"clone a record with a large value", [&](TSide s) { return Clone(s.Cursor, 4, 7); }},
      {"clone a record with null values", [&](TSide s) { return Clone(s.Cursor, 2, 8); }},
      {"clone without a buffer",
       [&](TSide s) {
         Bytes record;
         if (!Seek(s.Cursor, 3, record)) return std::string("missing");
         return std::to_string(s.Cursor.CloneCurRecord(nullptr)) + " open " +
                std::to_string(s.Cursor.OpenBlobCount());
       }},
      {"transient buffers go with the post",
       [&](TSide s) {
         // One written transient, one only read transient (another record's).
         Bytes other;
         if (!Seek(s.Cursor, 4, other)) return std::string("missing");
         (void)s.Cursor.OpenBlob(kMemo, other.data(), false, true, false, TDataCursor::kBlobModeRead);
         Bytes record(s.Cursor.RecordSize(), 0);
         s.Cursor.InitRecordBuffer(record.data());
         std::int32_t id = 9;
         s.Cursor.SetFieldValue(1, record.data(), false, false, &id);
         (void)s.Cursor.OpenBlob(kMemo, record.data(), false, true, false, TDataCursor::kBlobModeWrite);
         s.Cursor.PutBlob(kMemo, record.data(), false, 3, "abc", 0);
         (void)s.Cursor.OpenBlob(kData, record.data(), false, false, false, TDataCursor::kBlobModeWrite);
         s.Cursor.PutBlob(kData, record.data(), false, 2, "xy", 0);
         const std::string before = std::to_string(s.Cursor.OpenBlobCount());
         s.Cursor.AppendRecord(record.data(), false, false, false, false, true);
         const std::string after = std::to_string(s.Cursor.OpenBlobCount());
         s.Cursor.FreeBlob(kData, record.data(), true, false);
         return before + " " + after + " " + Read(s.Cursor, 9);
       }},
      {"a value written, then the record written again with it open",
       [&](TSide s) {
         Bytes record;
         if (!Seek(s.Cursor, 1, record)) return std::string("missing");
         (void)s.Cursor.GetCurRecord(record.data(), false);
         (void)s.Cursor.OpenBlob(kData, record.data(), false, false, false, TDataCursor::kBlobModeWrite);
         s.Cursor.PutBlob(kData, record.data(), false, 6, "second", 0);
         s.Cursor.ModifyRecord(record.data(), false, false, true);
         // Unchanged since: not written again.
         (void)s.Cursor.GetCurRecord(record.data(), false);
         s.Cursor.ModifyRecord(record.data(), false, false, true);
         const std::string open = std::to_string(s.Cursor.OpenBlobCount());
         s.Cursor.FreeBlob(kData, record.data(), true, false);
         return open + " " + Read(s.Cursor, 1);
       }},
      {"every buffer let go at once",
       [&](TSide s) {
         Bytes a;
         Bytes b;
         if (!Seek(s.Cursor, 1, a) || !Seek(s.Cursor, 4, b)) return std::string("missing");
         (void)s.Cursor.OpenBlob(kMemo, a.data(), false, false, false, TDataCursor::kBlobModeRead);
         (void)s.Cursor.OpenBlob(kData, b.data(), false, false, false, TDataCursor::kBlobModeWrite);
         const std::string before = std::to_string(s.Cursor.OpenBlobCount());
         s.Cursor.FreeAllBlobs(true);
         return before + " " + std::to_string(s.Cursor.OpenBlobCount()) + " " + Read(s.Cursor, 4);
       }},
      {"a delete lets go of the buffers",
       [&](TSide s) {
         Bytes other;
         if (!Seek(s.Cursor, 4, other)) return std::string("missing");
         (void)s.Cursor.OpenBlob(kMemo, other.data(), false, false, false, TDataCursor::kBlobModeRead);
         const std::string before = std::to_string(s.Cursor.OpenBlobCount());
         return before + " " + Delete(s.Cursor, 3) + " " + std::to_string(s.Cursor.OpenBlobCount()) +
                Read(s.Cursor, 3);
       }},
  };
  for (const TStep& step : steps) {
    const std::string a = Outcome([&] { return step.run(Local()); });
    const std::string b = Outcome([&] { return step.run(Remote()); });
    EXPECT_EQ(a, b) << step.what;
    ASSERT_EQ(remoteCursor_->OpenBlobCount(), localCursor_->OpenBlobCount()) << step.what;
  }
  const std::string local = Dump(*localCursor_);
  EXPECT_EQ(local, Dump(*remoteCursor_));
  EXPECT_EQ(local, ServerDump());
  EXPECT_NE(local.find("size 307217"), std::string::npos);
  // The same writes left the same files: no value written twice, none
  // left out, the same blocks taken and freed.
  localCursor_.reset();
  remoteCursor_.reset();
  const auto localFiles = testing::Files(dir_.file("local"));
  const auto remoteFiles = testing::Files(dir_.file("db"));
  ASSERT_EQ(localFiles.size(), remoteFiles.size());
  for (const auto& [name, bytes] : localFiles) {
    ASSERT_TRUE(remoteFiles.count(name)) << name;
    EXPECT_TRUE(bytes == remoteFiles.at(name)) << name << " differs";
  }
}

// A random script of appends, changes, deletes and reads, the local cursor
// the reference (KORVEL_REMOTE_BLOB_STEPS for longer runs).
TEST_F(RemoteBlobThreads, ARandomScriptReadsTheSameAsLocally) {
  const char* env = std::getenv("KORVEL_REMOTE_BLOB_STEPS");
  const int steps = env != nullptr ? std::atoi(env) : 60;
  std::mt19937 random(46);
  auto size = [&] {
    const auto r = random() % 20;
    return r == 0 ? std::size_t{0} : r < 3 ? std::size_t{40000 + random() % 100000} : std::size_t{random() % 3000};
  };
  std::int32_t nextId = 1;
  std::vector<std::int32_t> ids;
  for (int step = 0; step < steps; ++step) {
    const auto kind = random() % 10;
    const std::uint32_t seed = random();
    std::function<std::string(TSide)> run;
    if (kind < 3 || ids.empty()) {
      const std::int32_t id = nextId++;
      ids.push_back(id);
      const bool memo = random() % 4 != 0;
      const bool data = random() % 4 != 0;
      const std::size_t memoSize = size();
      const std::size_t dataSize = size();
      run = [=](TSide s) {
        std::mt19937 values(seed);
        std::optional<Bytes> m;
        std::optional<Bytes> d;
        if (memo) m = Value(values, kMemo, memoSize);
        if (data) d = Value(values, kData, dataSize);
        Append(s.Cursor, id, m, d);
        return Read(s.Cursor, id);
      };
    } else if (kind < 8) {
      const std::int32_t id = ids[random() % ids.size()];
      const std::int32_t field = random() % 2 == 0 ? kMemo : kData;
      const int change = static_cast<int>(random() % 4);
      const std::size_t bytes = size();
      const auto at = static_cast<std::int32_t>(random() % 50000);
      run = [=](TSide s) {
        std::mt19937 values(seed);
        return Change(s.Cursor, id, field, change, Value(values, field, bytes), at) + Read(s.Cursor, id);
      };
    } else if (kind == 8) {
      const std::size_t at = random() % ids.size();
      const std::int32_t id = ids[at];
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
      run = [=](TSide s) { return Delete(s.Cursor, id); };
    } else {
      const std::int32_t id = ids[random() % ids.size()];
      run = [=](TSide s) { return Read(s.Cursor, id); };
    }
    const std::string a = Outcome([&] { return run(Local()); });
    const std::string b = Outcome([&] { return run(Remote()); });
    ASSERT_EQ(a, b) << "step " << step;
  }
  const std::string local = Dump(*localCursor_);
  EXPECT_EQ(local, Dump(*remoteCursor_));
  EXPECT_EQ(local, ServerDump());
}

// What a reader shows of its memo from a record image it read earlier:
// the value's size and bytes (or the error), the null flag the image is
// left with, twice over (the second read starts from what the first left
// in the image).
std::string ReadHeldImage(TDataCursor& cursor, Bytes& record) {
  std::string out;
  for (int pass = 0; pass < 2; ++pass) {
    out += Outcome([&] {
      const std::int32_t size =
          cursor.OpenBlob(kMemo, record.data(), false, false, false, TDataCursor::kBlobModeRead);
      Bytes whole(static_cast<std::size_t>(size) + 4, 0);
      const std::int32_t got = cursor.GetBlob(kMemo, record.data(), false, size + 4, whole.data(), 0);
      whole.resize(static_cast<std::size_t>(std::max(got, 0)));
      cursor.FreeBlob(kMemo, record.data(), true, false);
      bool isNull = true;
      std::vector<std::uint8_t> ignored(16, 0);
      cursor.GetFieldValue(kMemo, record.data(), isNull, ignored.data());
      return "size " + std::to_string(size) + " got " + std::to_string(got) + " sum " +
             std::to_string(std::hash<std::string>{}(std::string(whole.begin(), whole.end()))) +
             (isNull ? " null" : " set");
    });
    out += "; ";
  }
  return out;
}

// What the cursor shows of its place and counts.
std::string ViewOf(TDataCursor& cursor) {
  return "recno " + std::to_string(cursor.CurrentRecordNumber()) + " visible " +
         std::to_string(cursor.VisibleRecordCount()) + " count " +
         std::to_string(cursor.GetRecordCount()) + " slots " +
         std::to_string(cursor.GetPhysicalRecordCount()) + (cursor.IsBOF() ? " bof" : "") +
         (cursor.IsEOF() ? " eof" : "");
}

// One session stands on a record; another session changes it (replaces or
// clears its memo, deletes it, deletes it and appends in its slot, changes
// it in a transaction it rolls back or commits); then the first reads the
// memo from the record image it holds. Two sessions of one server must
// show what two local sessions on one folder show: the value the record
// holds now, 8708 for a record that is gone, never the old chain's bytes,
// never 8963; the counts after that read as the other session left them;
// and the reader's own write from the old image after that is refused
// alike.
TEST_F(RemoteBlobThreads, AnotherSessionsWriteIsSeenByTheNextBlobRead) {
  auto openCursor = [](TDataDirectory& directory) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName("B");
    cursor->OpenCursor();
    return cursor;
  };
  auto localOtherSession = std::make_unique<TDataSession>(localEngine_);
  TDataDirectory& localOther =
      localOtherSession->OpenDirectory("other", dir_.file("local"), false, false, 0);
  TDataDirectory& remoteOther = RemoteDirectory();
  std::unique_ptr<TDataCursor> localWriter = openCursor(localOther);
  std::unique_ptr<TDataCursor> remoteWriter = openCursor(remoteOther);

  std::mt19937 random(6301);
  const Bytes before = Value(random, kMemo, 9000);
  const Bytes shorter = Value(random, kMemo, 300);
  const Bytes longer = Value(random, kMemo, 20000);
  using TWrite = std::function<void(TSide, std::int32_t)>;
  // held: how the reader's first read of its old image begins.
  struct TCase {
    const char* what;
    TWrite write;
    std::string held;
  };
  const std::vector<TCase> cases = {
      {"memo replaced by a shorter one",
       [&](TSide w, std::int32_t id) { (void)Change(w.Cursor, id, kMemo, 0, shorter, 0); }, "size 300 "},
      {"memo replaced twice, the old blocks taken again",
       [&](TSide w, std::int32_t id) {
         (void)Change(w.Cursor, id, kMemo, 0, longer, 0);
         (void)Change(w.Cursor, id, kMemo, 0, shorter, 0);
       },
       "size 300 "},
      {"memo emptied", [&](TSide w, std::int32_t id) { (void)Change(w.Cursor, id, kMemo, 1, {}, 0); },
       "size 0 "},
      {"memo grown in place",
       [&](TSide w, std::int32_t id) { (void)Change(w.Cursor, id, kMemo, 3, shorter, 0); },
       "size 9300 "},
      {"record deleted", [&](TSide w, std::int32_t id) { (void)Delete(w.Cursor, id); }, "error 8708"},
      {"record deleted, another appended in its place",
       [&](TSide w, std::int32_t id) {
         (void)Delete(w.Cursor, id);
         Append(w.Cursor, id + 500, longer, Bytes{9});
       },
       "error 8708"},
      {"memo replaced in a transaction rolled back",
       [&](TSide w, std::int32_t id) {
         w.Directory.StartTransaction(false);
         (void)Change(w.Cursor, id, kMemo, 0, longer, 0);
         w.Directory.RollbackTransaction(false);
       },
       "size 9000 "},
      {"record deleted in a transaction rolled back",
       [&](TSide w, std::int32_t id) {
         w.Directory.StartTransaction(false);
         (void)Delete(w.Cursor, id);
         w.Directory.RollbackTransaction(false);
       },
       "size 9000 "},
      {"memo replaced in a transaction committed",
       [&](TSide w, std::int32_t id) {
         w.Directory.StartTransaction(false);
         (void)Change(w.Cursor, id, kMemo, 0, longer, 0);
         w.Directory.CommitTransaction(true, true, false);
       },
       "size 20000 "},
  };
  // The reader's write from its old image: another value for the binary
  // field, the record written back.
  auto writeFromImage = [](TDataCursor& cursor, Bytes& record) {
    return Outcome([&] {
      (void)cursor.OpenBlob(kData, record.data(), false, false, false, TDataCursor::kBlobModeWrite);
      cursor.PutBlob(kData, record.data(), false, 2, "zz", 0);
      try {
        cursor.ModifyRecord(record.data(), false, false, true);
      } catch (...) {
        cursor.FreeBlob(kData, record.data(), true, false);
        throw;
      }
      cursor.FreeBlob(kData, record.data(), true, false);
      return std::string("written");
    });
  };
  auto run = [&](TSide reader, TSide writer, const TCase& c, std::int32_t id) {
    Append(writer.Cursor, id, before, Bytes{1, 2, 3});
    // The reader looks again (its view follows another session's writes
    // when it takes the table's read access).
    reader.Cursor.ResyncCursor();
    Bytes record;
    if (!Seek(reader.Cursor, id, record)) return std::string("not seen");
    c.write(writer, id);
    std::string out = "held: " + ReadHeldImage(reader.Cursor, record);
    // The read saw the other session's write: the counts are its.
    out += " view: " + ViewOf(reader.Cursor);
    out += " write: " + writeFromImage(reader.Cursor, record);
    out += " now: " + Outcome([&] { return Read(reader.Cursor, id); });
    out += " writer: " + Outcome([&] { return Read(writer.Cursor, id); });
    return out;
  };
  std::int32_t id = 100;
  // Records read one by one, and in blocks (the server's cursor then
  // stands past the record the reader holds).
  for (const std::int32_t block : {1, 8}) {
    localCursor_->SetReadBlockSize(block);
    remoteCursor_->SetReadBlockSize(block);
    for (const TCase& c : cases) {
      ++id;
      const std::string what = std::string(c.what) + ", read block " + std::to_string(block);
      const std::string local = run(Local(), {*localWriter, localOther}, c, id);
      const std::string remote = run(Remote(), {*remoteWriter, remoteOther}, c, id);
      EXPECT_EQ(local, remote) << what;
      EXPECT_EQ(local.rfind("held: " + c.held, 0), 0u) << what << ": " << local;
      for (const std::string& side : {local, remote}) {
        EXPECT_EQ(side.find("error " + std::to_string(KORVEL_MEMOCORRUPT)), std::string::npos)
            << what << ": " << side;
      }
      ASSERT_EQ(remoteCursor_->OpenBlobCount(), 0u) << what;
      ASSERT_EQ(localCursor_->OpenBlobCount(), 0u) << what;
    }
  }
  // The server's table holds what the local one holds.
  const std::string local = Dump(*localCursor_);
  EXPECT_EQ(local, Dump(*remoteCursor_));
  localWriter.reset();
  remoteWriter.reset();
  localOtherSession.reset();
  EXPECT_EQ(local, ServerDump());
}

// A record write's BLOB contents from a client that does not keep the rules:
// every length is the block that follows, to the byte; only a buffer the
// writing cursor opened (for writing, not as part of a whole-record open)
// takes a value. Each is refused with 11308 before anything is written.
TEST_F(RemoteBlobThreads, ARecordWritesBlobContentsAreChecked) {
  remoteCursor_->CloseCursor();
  TRemoteCursor writer(*remoteDirectory_);
  writer.Open("B", false, false);
  TRemoteCursor other(*remoteDirectory_);
  other.Open("B", false, false);
  const FieldDescriptor data = localCursor_->GetStoredFieldDef(kData);
  auto slotOf = [&](const Bytes& record) {
    std::int32_t slot = 0;
    std::memcpy(&slot, record.data() + data.Offset + 1, 4);
    return slot;
  };
  auto blank = [&](std::int32_t id) {
    Bytes record(writer.RecordSize(), 0);
    localCursor_->InitRecordBuffer(record.data());
    localCursor_->SetFieldValue(1, record.data(), false, false, &id);
    return record;
  };
  Bytes record = blank(1);
  (void)writer.OpenBlob(kData, record.data(), TDataCursor::kBlobModeWrite, false);
  const std::int32_t handle = -slotOf(record);
  ASSERT_GT(handle, 0);
  Bytes foreign = blank(1);
  (void)other.OpenBlob(kData, foreign.data(), TDataCursor::kBlobModeWrite, false);
  const std::int32_t foreignHandle = -slotOf(foreign);
  Bytes whole = blank(1);
  (void)writer.OpenBlob(kData, whole.data(), TDataCursor::kBlobModeAll, false);
  const std::int32_t wholeHandle = -slotOf(whole);

  // An append of `record` with the given BLOB contents (count, then the
  // values as they are to travel).
  auto append = [&](const std::vector<std::function<void(TRemoteRequest&)>>& contents) {
    TRemoteRequest request;
    request.Code = REQUEST_APPENDRECORD;
    request.AddInt32(writer.Handle());
    request.AddBytes(writer.State().Bookmark);
    request.AddByte(writer.State().Bof ? 1 : 0);
    request.AddByte(writer.State().Eof ? 1 : 0);
    request.AddBytes(record);
    request.AddByte(1);
    for (const auto& add : contents) add(request);
    return request;
  };
  auto i32 = [](std::int32_t v) { return [v](TRemoteRequest& r) { r.AddInt32(v); }; };
  auto bytes = [](std::size_t n) { return [n](TRemoteRequest& r) { r.AddBytes(Bytes(n, 5)); }; };
  struct TCase {
    const char* what;
    TRemoteRequest request;
  };
  const std::vector<TCase> cases = {
      {"a length one past its block", append({i32(1), i32(handle), i32(0), i32(10), bytes(9)})},
      {"a length one short of its block", append({i32(1), i32(handle), i32(0), i32(10), bytes(11)})},
      {"a length with no block", append({i32(1), i32(handle), i32(0), i32(10)})},
      {"a negative length", append({i32(1), i32(handle), i32(0), i32(-1), bytes(1)})},
      {"a length beyond any frame", append({i32(1), i32(handle), i32(0), i32(0x7FFFFFFF), bytes(3)})},
      {"a buffer nobody opened", append({i32(1), i32(handle + 1000), i32(0), i32(3), bytes(3)})},
      {"another cursor's buffer", append({i32(1), i32(foreignHandle), i32(0), i32(3), bytes(3)})},
      {"a buffer of a whole-record open", append({i32(1), i32(wholeHandle), i32(0), i32(3), bytes(3)})},
      {"a zero handle", append({i32(1), i32(0), i32(0), i32(3), bytes(3)})},
      {"a transient flag of 2", append({i32(1), i32(handle), i32(2), i32(3), bytes(3)})},
      {"more entries than sent", append({i32(2), i32(handle), i32(0), i32(3), bytes(3)})},
      {"a negative count", append({i32(-1)})},
      {"no count", append({})},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(CodeOf([&] { (void)remoteDirectory_->SendRemoteRequest(c.request); }),
              KORVEL_REMOTEINVREQUEST)
        << c.what;
    other.Refresh();
    EXPECT_EQ(other.State().RecordCount, 0) << c.what;
  }
  // The rules kept: the value sent is the value stored, an empty one with
  // no block after its length.
  (void)remoteDirectory_->SendRemoteRequest(
      append({i32(1), i32(handle), i32(0), i32(4), [](TRemoteRequest& r) { r.AddBytes(Bytes{1, 2, 3, 4}); }}));
  Bytes second = blank(2);
  (void)writer.OpenBlob(kData, second.data(), TDataCursor::kBlobModeWrite, false);
  const std::int32_t secondHandle = -slotOf(second);
  record = second;
  (void)remoteDirectory_->SendRemoteRequest(append({i32(1), i32(secondHandle), i32(0), i32(0)}));
  writer.Close();
  other.Close();
  remoteCursor_->OpenCursor();
  const std::string dump = Dump(*remoteCursor_);
  EXPECT_NE(dump.find("1: 2 null size 0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("3 set size 4"), std::string::npos) << dump;
  EXPECT_NE(dump.find("2: 2 null size 0 got 0 mid 0 end 0 sum"), std::string::npos) << dump;
  EXPECT_NE(dump.find("; 3 null size 0"), std::string::npos) << dump;
}

}  // namespace
}  // namespace korvel
