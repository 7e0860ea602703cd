#include "storage/io/buffered_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/io/tests/buffered_file_test_support.h"

namespace korvel {

// Breaks one invariant of a cache on purpose and mends it again, so that a
// test can see CheckInvariants name exactly the invariant broken.
class TBufferCacheProbe {
 public:
  // Applies break number `invariant` (1 to 10) to `file`, which holds at
  // least two clean buffers at its most recent end and one stale buffer;
  // returns what puts it back.
  static std::function<void()> Break(TBufferedFile& file, int invariant) {
    TBuffer* first = file.mruHead_;
    TBuffer* second = first->next_;
    TBuffer* stale = file.stale_.front();
    switch (invariant) {
      case 1:
        second->prior_ = nullptr;
        return [=] { second->prior_ = first; };
      case 2: {
        const std::uint64_t stamp = second->stamp_;
        second->stamp_ = first->stamp_;
        return [=] { second->stamp_ = stamp; };
      }
      case 3: {
        auto slot = std::find_if(file.index_.begin(), file.index_.end(),
                                 [](const auto& entry) { return entry.buffer != nullptr; });
        slot->number += 1000;
        return [slot] { slot->number -= 1000; };
      }
      case 4:
        ++file.indexBits_;
        return [&file] { --file.indexBits_; };
      case 5:
        first->listed_ = TBuffer::Listed::Dirty;
        return [=] { first->listed_ = TBuffer::Listed::Clean; };
      case 6:
        // A well-formed clean list whose first two buffers are swapped.
        SwapCleanFront(file);
        return [&file] { SwapCleanFront(file); };
      case 7:
        stale->dirty_ = true;
        return [=] { stale->dirty_ = false; };
      case 8:
        file.runStart_ = 64;
        return [&file] { file.runStart_ = 0; };
      case 9: {
        TBuffer* hint = file.nextHint_;
        file.nextHint_ = stale;
        return [&file, hint] { file.nextHint_ = hint; };
      }
      case 10: {
        // A cached buffer that no longer owns up to its arena block.
        TBufferArena* arena = first->arena_;
        first->arena_ = nullptr;
        return [=] { first->arena_ = arena; };
      }
      default:
        return [] {};
    }
  }

 private:
  static void SwapCleanFront(TBufferedFile& file) {
    TBuffer* a = file.cleanHead_;
    TBuffer* b = a->subNext_;
    TBuffer* c = b->subNext_;
    b->subPrior_ = nullptr;
    b->subNext_ = a;
    a->subPrior_ = b;
    a->subNext_ = c;
    if (c != nullptr) c->subPrior_ = a;
    file.cleanHead_ = b;
    if (file.cleanTail_ == b) file.cleanTail_ = a;
  }
};

namespace {

using testing::CorruptCode;
using testing::FakeCursor;
using testing::FakeOwner;
using testing::FaultyFile;
using testing::FileKind;
using testing::RaisedCode;
using testing::TestBuffer;
using testing::TestFile;

constexpr std::int32_t kSize = 32;

std::vector<std::uint8_t> Pattern(std::int32_t n, std::int32_t size = kSize) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  for (std::int32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(n * 31 + i * 7 + 1);
  return bytes;
}

std::vector<std::uint8_t> Bytes(const TBuffer* buffer) {
  return {buffer->Data(), buffer->Data() + buffer->DataSize()};
}

class BufferedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_.StartEngine("korvel.lck"); }

  // A file of the given kind over `shared`, holding `count` buffers on disk
  // with Pattern(n) each.
  void Open(std::int32_t count, FileKind kind = FileKind::Data, std::int32_t maxBuffers = 8,
            std::int32_t readAheadLimit = 4) {
    for (std::int32_t n = 1; n <= count; ++n) {
      const auto image = Pattern(n);
      shared_.Poke(64 + (n - 1LL) * kSize, image.data(), image.size());
    }
    file_ = std::make_unique<TestFile>(engine_, owner_, kind, kSize, 64);
    file_->nextNumber = count + 1;
    file_->maxBuffers = maxBuffers;
    file_->readAheadLimit = readAheadLimit;
    file_->OpenShared(shared_, false);
    file_->ResetCache();
  }

  std::vector<std::uint8_t> Disk(std::int32_t n) const {
    const std::size_t offset = 64 + (n - 1) * static_cast<std::size_t>(kSize);
    if (shared_.bytes.size() < offset + kSize) return {};
    return {shared_.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            shared_.bytes.begin() + static_cast<std::ptrdiff_t>(offset + kSize)};
  }

  TBuffer* Get(std::int32_t n, bool readAhead = false,
               std::uint8_t direction = kReadDirectionNone, FakeCursor* with = nullptr) {
    TBuffer* out = nullptr;
    EXPECT_TRUE(file_->GetBuffer(with, 0, n, readAhead, direction, out));
    return out;
  }

  // Gets n, overwrites it with `fill` bytes and releases it (dirty).
  void Change(std::int32_t n, std::uint8_t fill) {
    TBuffer* buffer = Get(n);
    std::memset(buffer->Data(), fill, kSize);
    buffer->SetDirty(true);
    file_->ReleaseBuffer(buffer);
  }

  std::vector<std::int32_t> MruNumbers() const {
    std::vector<std::int32_t> numbers;
    for (TBuffer* b = file_->MostRecent(); b != nullptr; b = b->LessRecent()) {
      numbers.push_back(b->Number());
    }
    return numbers;
  }

  TDataEngine engine_;
  FaultyFile shared_{engine_, "customers.dat"};
  FakeOwner owner_;
  FakeCursor cursor_;
  std::unique_ptr<TestFile> file_;
};

// ---------------------------------------------------------------------------
// Model test: the cache against a flat byte array.

TEST_F(BufferedFileTest, RandomOperationsMatchAFlatByteArray) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    shared_.bytes.clear();
    shared_.Resize(0);
    owner_ = FakeOwner{};
    Open(40, FileKind::Data, 6, 4);
    // Half the seeds let write-back runs carry clean buffers along.
    file_->bridges = seed % 2 == 0;
    file_->WriteHeader(true);
    std::mt19937 random(seed);
    auto pick = [&](std::int32_t low, std::int32_t high) {
      return std::uniform_int_distribution<std::int32_t>(low, high)(random);
    };

    std::vector<std::uint8_t> model;  // buffer n at (n - 1) * kSize
    for (std::int32_t n = 1; n <= 40; ++n) {
      const auto image = Pattern(n);
      model.insert(model.end(), image.begin(), image.end());
    }
    std::vector<std::uint8_t> committed = model;
    std::vector<TBuffer*> held;
    bool fault = false;
    int raisedWrites = 0;
    int writesAtTransactionStart = 0;

    auto count = [&] { return static_cast<std::int32_t>(model.size() / kSize); };
    auto expectModel = [&](const TBuffer* buffer) {
      ASSERT_NE(buffer, nullptr);
      const auto* expected = model.data() + (buffer->Number() - 1LL) * kSize;
      ASSERT_TRUE(std::equal(expected, expected + kSize, buffer->Data()))
          << "buffer " << buffer->Number();
    };
    auto releaseHeld = [&] {
      for (TBuffer* b : held) file_->ReleaseBuffer(b);
      held.clear();
    };
    auto holdOrRelease = [&](TBuffer* b) {
      if (held.size() < 3 && pick(0, 3) == 0) {
        held.push_back(b);
      } else {
        file_->ReleaseBuffer(b);
      }
    };
    auto setFault = [&](bool on) {
      fault = on;
      const bool shortOnly = on && pick(0, 2) == 0;
      shared_.failWrites = on && !shortOnly;
      shared_.shortWrites = shortOnly;
    };
    // Runs an operation that may write back; with the fault on a write
    // failure must surface as 9218 and nothing else.
    auto mayWrite = [&](const std::function<void()>& action) -> bool {
      const ErrorCode code = RaisedCode(action);
      if (code == 0) return true;
      EXPECT_TRUE(fault) << "raised " << code << " without a fault";
      EXPECT_EQ(code, KORVEL_WRITEERR);
      ++raisedWrites;
      return false;
    };

    for (int step = 0; step < 2500; ++step) {
      const int op = pick(0, 99);
      if (op < 40) {  // read, maybe with a run
        const std::int32_t n = pick(1, count());
        cursor_.readAhead = pick(1, 6);
        const bool ahead = pick(0, 1) == 1;
        const auto direction = static_cast<std::uint8_t>(pick(0, 2));
        TBuffer* b = nullptr;
        if (mayWrite([&] { ASSERT_TRUE(file_->GetBuffer(&cursor_, 0, n, ahead, direction, b)); })) {
          ASSERT_EQ(b->Number(), n);
          expectModel(b);
          holdOrRelease(b);
        }
      } else if (op < 65) {  // change a few bytes
        const std::int32_t n = pick(1, count());
        TBuffer* b = nullptr;
        if (mayWrite([&] { ASSERT_TRUE(file_->GetBuffer(nullptr, 0, n, false, 0, b)); })) {
          for (int i = pick(1, 4); i > 0; --i) {
            const std::int32_t at = pick(0, kSize - 1);
            const auto value = static_cast<std::uint8_t>(pick(0, 255));
            b->Data()[at] = value;
            model[(n - 1) * kSize + at] = value;
          }
          b->SetDirty(true);
          holdOrRelease(b);
        }
      } else if (op < 75) {  // append
        if (count() >= 200) continue;
        const std::int32_t n = count() + 1;
        TBuffer* b = nullptr;
        if (mayWrite([&] { ASSERT_TRUE(file_->GetBuffer(nullptr, 0, n, false, 0, b)); })) {
          ASSERT_EQ(b->Number(), n);
          ASSERT_TRUE(b->Dirty());
          ASSERT_TRUE(std::all_of(b->Data(), b->Data() + kSize,
                                  [](std::uint8_t v) { return v == TestBuffer::kClearByte; }));
          model.insert(model.end(), kSize, TestBuffer::kClearByte);
          if (pick(0, 1) == 1) {
            const auto value = static_cast<std::uint8_t>(pick(0, 255));
            b->Data()[0] = value;
            model[(n - 1) * kSize] = value;
          }
          holdOrRelease(b);
        } else {
          ASSERT_EQ(file_->GetBufferCount(), count());
        }
      } else if (op < 82) {  // flush
        if (owner_.inTransaction) continue;
        releaseHeld();
        if (mayWrite([&] { file_->WriteDirtyBuffers(false); })) {
          ASSERT_FALSE(file_->HasDirtyBuffers());
          for (std::int32_t n = 1; n <= count(); ++n) {
            ASSERT_EQ(Disk(n), std::vector<std::uint8_t>(model.begin() + (n - 1) * kSize,
                                                         model.begin() + n * kSize))
                << "buffer " << n;
          }
        }
      } else if (op < 86) {  // shrink to new settings
        file_->maxBuffers = pick(2, 10);
        if (mayWrite([&] { file_->ShrinkCache(); })) {
          ASSERT_GE(file_->CacheCapacity(), file_->CachedCount());
          if (!owner_.inTransaction) {
            ASSERT_LE(file_->CachedCount(),
                      std::max<std::int32_t>(file_->maxBuffers, static_cast<std::int32_t>(held.size())));
          }
        }
      } else if (op < 91) {
        setFault(!fault);
      } else if (op < 96) {  // transactions
        if (!owner_.inTransaction) {
          if (fault) continue;
          releaseHeld();
          file_->WriteDirtyBuffers(false);
          file_->WriteHeader(true);
          committed = model;
          owner_.inTransaction = true;
          writesAtTransactionStart = shared_.writes;
        } else {
          // Inside the transaction nothing reached the file.
          ASSERT_EQ(shared_.writes, writesAtTransactionStart);
          releaseHeld();
          if (pick(0, 1) == 0) {  // roll back
            file_->DiscardBuffers();
            file_->ReadHeader();
            model = committed;
            owner_.inTransaction = false;
          } else if (!fault) {  // commit
            owner_.inTransaction = false;
            file_->WriteDirtyBuffers(false);
            file_->WriteHeader(true);
          }
        }
        ASSERT_EQ(file_->GetBufferCount(), count());
      } else if (op < 98) {  // close and open again
        if (fault || owner_.inTransaction) continue;
        releaseHeld();
        file_->WriteHeader(true);
        file_->Close();
        ASSERT_FALSE(file_->IsOpen());
        file_->OpenShared(shared_, false);
        file_->ReadHeader();
        file_->ResetCache();
        ASSERT_EQ(file_->GetBufferCount(), count());
        ASSERT_EQ(file_->CachedCount(), 0);
      } else {  // drop the cache and read everything again
        if (fault || owner_.inTransaction) continue;
        releaseHeld();
        file_->WriteDirtyBuffers(false);
        file_->DiscardBuffers();
        for (std::int32_t n = 1; n <= count(); ++n) {
          TBuffer* b = Get(n, true, kReadDirectionForward, &cursor_);
          expectModel(b);
          file_->ReleaseBuffer(b);
        }
      }
      if (HasFatalFailure()) return;
      ASSERT_NO_THROW(file_->CheckInvariants()) << "step " << step << " op " << op;
    }

    // The fault clears: nothing was lost.
    releaseHeld();
    setFault(false);
    owner_.inTransaction = false;
    file_->WriteDirtyBuffers(false);
    for (std::int32_t n = 1; n <= count(); ++n) {
      ASSERT_EQ(Disk(n), std::vector<std::uint8_t>(model.begin() + (n - 1) * kSize,
                                                   model.begin() + n * kSize))
          << "buffer " << n;
    }
    file_->DiscardBuffers();
    for (std::int32_t n = count(); n >= 1; --n) {
      TBuffer* b = Get(n, true, kReadDirectionBackward, &cursor_);
      expectModel(b);
      file_->ReleaseBuffer(b);
    }
    EXPECT_GT(raisedWrites, 0) << "the fault never met a write";
    file_->Close();
    file_.reset();
  }
}

// Model test: which buffers stay cached and in what order of use, against a
// recency list. Scans forward and backward (repeated, as a warm scan repeats
// its order), read runs, random reads and held buffers; eviction takes the
// least recently used buffer nobody holds.
TEST_F(BufferedFileTest, LookupAndEvictionFollowARecencyList) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr std::int32_t kCount = 60;
    constexpr std::int32_t kCapacity = 12;
    Open(kCount, FileKind::Data, kCapacity, 5);
    std::mt19937 random(seed);
    auto pick = [&](std::int32_t low, std::int32_t high) {
      return std::uniform_int_distribution<std::int32_t>(low, high)(random);
    };
    std::vector<std::int32_t> model;  // most recent first
    std::vector<TBuffer*> held;
    auto isHeld = [&](std::int32_t n) {
      return std::any_of(held.begin(), held.end(), [n](TBuffer* b) { return b->Number() == n; });
    };
    auto cached = [&](std::int32_t n) { return std::find(model.begin(), model.end(), n) != model.end(); };
    // A new buffer at the front, the least recent one nobody holds going
    // when the cache is full.
    auto file = [&](std::int32_t n) {
      if (static_cast<std::int32_t>(model.size()) == kCapacity) {
        auto victim = std::find_if(model.rbegin(), model.rend(), [&](std::int32_t m) { return !isHeld(m); });
        ASSERT_NE(victim, model.rend());
        model.erase(std::next(victim).base());
      }
      model.insert(model.begin(), n);
    };
    auto read = [&](std::int32_t n, std::int32_t ahead, std::uint8_t direction) {
      if (cached(n)) {
        model.erase(std::find(model.begin(), model.end(), n));
        model.insert(model.begin(), n);
      } else {
        // A run: the requested buffer is filed last; cached ones keep their place.
        std::int32_t length = 1;
        if (ahead > 0) {
          const std::int32_t room = direction == kReadDirectionBackward ? n : kCount + 1 - n;
          length = std::clamp(std::min(ahead, 5), 1, room);
        }
        if (direction == kReadDirectionBackward) {
          for (std::int32_t k = n - length + 1; k <= n; ++k)
            if (!cached(k)) file(k);
        } else {
          for (std::int32_t k = n + length - 1; k >= n; --k)
            if (!cached(k)) file(k);
        }
      }
      cursor_.readAhead = std::max(ahead, 1);
      TBuffer* b = Get(n, ahead > 0, direction, &cursor_);
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(b->Number(), n);
      ASSERT_EQ(Bytes(b), Pattern(n));
      if (held.size() < 2 && pick(0, 9) == 0) {
        held.push_back(b);
      } else {
        file_->ReleaseBuffer(b);
      }
    };
    for (int step = 0; step < 400; ++step) {
      const int op = pick(0, 9);
      if (op < 3) {  // a forward scan of a stretch, maybe read ahead, maybe twice
        const std::int32_t from = pick(1, kCount);
        const std::int32_t to = std::min(kCount, from + pick(0, 20));
        const std::int32_t ahead = pick(0, 1) * pick(2, 5);
        for (int pass = pick(1, 2); pass > 0; --pass)
          for (std::int32_t n = from; n <= to; ++n) read(n, ahead, kReadDirectionForward);
      } else if (op < 5) {  // backward
        const std::int32_t from = pick(1, kCount);
        const std::int32_t to = std::max(1, from - pick(0, 20));
        const std::int32_t ahead = pick(0, 1) * pick(2, 5);
        for (int pass = pick(1, 2); pass > 0; --pass)
          for (std::int32_t n = from; n >= to; --n) read(n, ahead, kReadDirectionBackward);
      } else if (op < 9) {  // random reads, some of them again
        const std::int32_t n = pick(1, kCount);
        read(n, 0, kReadDirectionNone);
        if (pick(0, 1) == 1 && !model.empty())
          read(model[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(model.size()) - 1))], 0,
               kReadDirectionNone);
      } else {  // let go of the held buffers
        for (TBuffer* b : held) file_->ReleaseBuffer(b);
        held.clear();
      }
      if (HasFatalFailure()) return;
      ASSERT_EQ(MruNumbers(), model) << "step " << step;
      for (std::int32_t n = 1; n <= kCount; ++n)
        ASSERT_EQ(file_->FindCached(n) != nullptr, cached(n)) << "buffer " << n;
      ASSERT_NO_THROW(file_->CheckInvariants()) << "step " << step;
    }
    for (TBuffer* b : held) file_->ReleaseBuffer(b);
    file_->Close();
    file_.reset();
  }
}

// ---------------------------------------------------------------------------
// Requests, appends and limits

TEST_F(BufferedFileTest, BufferZeroAndNumbersBeyondTheCountRaiseTheKindsCorruptError) {
  for (FileKind kind : {FileKind::Data, FileKind::Index, FileKind::Blob}) {
    Open(5, kind);
    const int readsBefore = shared_.reads;
    for (std::int32_t n : {0, -1, 7, 1000}) {
      SCOPED_TRACE(n);
      TBuffer* out = reinterpret_cast<TBuffer*>(1);
      EXPECT_EQ(RaisedCode([&] { file_->GetBuffer(nullptr, 0, n, false, 0, out); }),
                CorruptCode(kind));
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(shared_.reads, readsBefore);
    EXPECT_EQ(engine_.ErrorContext().TableName, "Customers");
    EXPECT_EQ(engine_.ErrorContext().DatabaseName, "Sales");
    file_.reset();
  }
}

TEST_F(BufferedFileTest, AppendingCountPlusOneNeverReadsAndStartsDirty) {
  Open(5);
  const int readsBefore = shared_.reads;
  TBuffer* b = Get(6, true, kReadDirectionForward, &cursor_);
  EXPECT_EQ(b->Number(), 6);
  EXPECT_TRUE(b->Dirty());
  EXPECT_EQ(b->PinCount(), 1);
  EXPECT_EQ(file_->GetBufferCount(), 6);
  EXPECT_EQ(shared_.reads, readsBefore);
  EXPECT_EQ(cursor_.readLocks, 0);
  EXPECT_EQ(Bytes(b), std::vector<std::uint8_t>(kSize, TestBuffer::kClearByte));
  file_->ReleaseBuffer(b);
  EXPECT_EQ(file_->Statistics().Appends, 1u);
}

TEST_F(BufferedFileTest, UnchangedAppendedBuffersReachTheFileSoNoHoleReadsAsData) {
  Open(2);
  for (std::int32_t n = 3; n <= 5; ++n) file_->ReleaseBuffer(Get(n));
  Change(5, 0x55);
  file_->WriteDirtyBuffers(false);
  const std::vector<std::uint8_t> cleared(kSize, TestBuffer::kClearByte);
  EXPECT_EQ(Disk(3), cleared);
  EXPECT_EQ(Disk(4), cleared);
  EXPECT_EQ(Disk(5), std::vector<std::uint8_t>(kSize, 0x55));
}

TEST_F(BufferedFileTest, AppendToAFullTableRaises9479) {
  struct Case {
    FileKind kind;
    bool largeFiles;
    std::int32_t count;
    bool full;
  };
  // Without large-file support: 200,000,000 records, 4,000,000,000 bytes.
  // With kSize 32 and a 64-byte header, 124,999,998 buffers end at
  // 4,000,000,000 exactly.
  const Case cases[] = {
      {FileKind::Data, false, 199'999'999, true},   // file too large
      {FileKind::Data, false, 124'999'998, false},  // ends exactly at the limit
      {FileKind::Data, false, 124'999'999, true},
      {FileKind::Index, false, 124'999'999, true},
      {FileKind::Blob, false, 124'999'998, false},
      {FileKind::Data, true, 1'000'000'000, true},  // record count
      {FileKind::Data, true, 999'999'999, false},
      {FileKind::Index, true, 1'000'000'000, false},  // size only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    TDataEngine local;
    local.SetLargeFileSupport(c.largeFiles);
    local.StartEngine("korvel.lck");
    FaultyFile disk(local, "t.dat");
    FakeOwner tableOwner;
    {
      TestFile f(local, tableOwner, c.kind, kSize, 64);
      f.OpenShared(disk, false);
      f.ResetCache();
      f.nextNumber = c.count + 1;
      TBuffer* out = nullptr;
      const ErrorCode code =
          RaisedCode([&] { f.GetBuffer(nullptr, 0, c.count + 1, false, 0, out); });
      EXPECT_EQ(code, c.full ? KORVEL_TABLEFULL : 0);
      EXPECT_EQ(f.GetBufferCount(), c.full ? c.count : c.count + 1);
      f.ReleaseBuffer(out);
      f.DiscardBuffers();  // nothing of this reaches the (tiny) file
    }
  }
}

TEST_F(BufferedFileTest, CheckInvariantsNamesEachBrokenInvariant) {
  Open(10, FileKind::Data, 8);
  TBuffer* pinned = Get(7);
  file_->DiscardBuffers();  // 7 stays, stale, while pinned
  ASSERT_EQ(file_->StaleCount(), 1u);
  Change(5, 0x55);
  Change(6, 0x66);
  cursor_.readAhead = 2;
  file_->ReleaseBuffer(Get(1, true, kReadDirectionForward, &cursor_));  // 1 and 2, a hint
  for (std::int32_t n : {3, 4}) file_->ReleaseBuffer(Get(n));
  ASSERT_NO_THROW(file_->CheckInvariants());

  for (int invariant = 1; invariant <= 10; ++invariant) {
    SCOPED_TRACE("invariant " + std::to_string(invariant));
    const std::function<void()> mend = TBufferCacheProbe::Break(*file_, invariant);
    try {
      file_->CheckInvariants();
      ADD_FAILURE() << "not seen";
    } catch (const std::logic_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "buffer cache invariant " + std::to_string(invariant) + " broken");
    }
    mend();
    ASSERT_NO_THROW(file_->CheckInvariants());
  }
  file_->ReleaseBuffer(pinned);
}

TEST_F(BufferedFileTest, HitsMoveToTheMostRecentEndAndRunsFileTheRequestedBufferLast) {
  Open(20, FileKind::Data, 16, 8);
  cursor_.readAhead = 4;
  file_->ReleaseBuffer(Get(5, true, kReadDirectionForward, &cursor_));
  EXPECT_EQ(MruNumbers(), (std::vector<std::int32_t>{5, 6, 7, 8}));
  EXPECT_EQ(file_->Statistics().ReadRuns, 1u);
  file_->ReleaseBuffer(Get(15, true, kReadDirectionBackward, &cursor_));
  EXPECT_EQ(MruNumbers(), (std::vector<std::int32_t>{15, 14, 13, 12, 5, 6, 7, 8}));
  file_->ReleaseBuffer(Get(7));
  EXPECT_EQ(MruNumbers(), (std::vector<std::int32_t>{7, 15, 14, 13, 12, 5, 6, 8}));
  // Three requests, one hit, two runs of four buffers each; nothing
  // written, appended or evicted.
  const TCacheStatistics& statistics = file_->Statistics();
  EXPECT_EQ(statistics.Requests, 3u);
  EXPECT_EQ(statistics.Hits, 1u);
  EXPECT_EQ(statistics.ReadRuns, 2u);
  EXPECT_EQ(statistics.BuffersRead, 8u);
  EXPECT_EQ(statistics.BytesRead, 8u * kSize);
  EXPECT_EQ(statistics.Appends, 0u);
  EXPECT_EQ(statistics.WriteRuns + statistics.BuffersWritten + statistics.BytesWritten, 0u);
  EXPECT_EQ(statistics.Evictions, 0u);
  for (std::int32_t n : {5, 6, 7, 8, 12, 13, 14, 15}) EXPECT_EQ(Bytes(file_->FindCached(n)), Pattern(n));
  EXPECT_EQ(cursor_.directions, (std::vector<std::uint8_t>{1, 2}));
}

// Settings of 0 or less still give a working cache of one buffer and
// single-buffer read runs; a one-buffer cache recycles that buffer.
TEST_F(BufferedFileTest, TheCacheSizeAndReadAheadHaveAFloorOfOne) {
  struct Case {
    std::int32_t maxBuffers;
    std::int32_t readAheadLimit;
    std::int32_t capacity;
    std::int32_t readAhead;
  };
  const Case cases[] = {{0, 0, 1, 1}, {-5, -1, 1, 1}, {1, 1, 1, 1}, {3, 2, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxBuffers);
    Open(10, FileKind::Data, c.maxBuffers, c.readAheadLimit);
    EXPECT_EQ(file_->CacheCapacity(), c.capacity);
    EXPECT_EQ(file_->ReadAheadLimit(), c.readAhead);
    for (std::int32_t n = 1; n <= 10; ++n) {
      TBuffer* buffer = Get(n);
      EXPECT_EQ(Bytes(buffer), Pattern(n));
      file_->ReleaseBuffer(buffer);
    }
    EXPECT_EQ(file_->CachedCount(), c.capacity);
    ASSERT_NO_THROW(file_->CheckInvariants());
    file_.reset();
  }
}

TEST_F(BufferedFileTest, RunLengthsStayInsideTheFileAndTheLimit) {
  struct Case {
    std::int32_t number;
    std::uint8_t direction;
    std::int32_t cursorCount;
    std::vector<std::int32_t> cached;
  };
  const Case cases[] = {
      {9, kReadDirectionForward, 4, {9, 10}},       // stops at the last buffer
      {2, kReadDirectionBackward, 4, {2, 1}},       // stops at the first buffer
      {5, kReadDirectionForward, 50, {5, 6, 7, 8}},  // read-ahead limit 4
      {5, kReadDirectionNone, 4, {5}},
      {5, kReadDirectionForward, 0, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Open(10, FileKind::Data, 16, 4);
    cursor_.readAhead = c.cursorCount;
    file_->ReleaseBuffer(Get(c.number, true, c.direction, &cursor_));
    EXPECT_EQ(MruNumbers(), c.cached);
    file_.reset();
  }
}

TEST_F(BufferedFileTest, AMissAsksTheCursorUnlessStrictChangeDetectionIsOn) {
  Open(10);
  file_->ReleaseBuffer(Get(3, false, 0, &cursor_));
  EXPECT_EQ(cursor_.readLocks, 1);
  file_->ReleaseBuffer(Get(3, false, 0, &cursor_));  // a hit reads nothing
  EXPECT_EQ(cursor_.readLocks, 1);
  owner_.strict = true;
  file_->ReleaseBuffer(Get(4, false, 0, &cursor_));
  EXPECT_EQ(cursor_.readLocks, 1);
}

// ---------------------------------------------------------------------------
// Changes by another process: the discard under a pinned buffer

TEST_F(BufferedFileTest, AChangedTableGivesFalseAndKeepsTheCallersPinnedBuffersAlive) {
  Open(10);
  TBuffer* parent = Get(2);
  Change(3, 0x33);
  // Another process rewrote buffer 5; the cursor notices and discards.
  const auto changed = std::vector<std::uint8_t>(kSize, 0x77);
  shared_.Poke(64 + 4 * kSize, changed.data(), changed.size());
  cursor_.onReadLock = [&] {
    file_->DiscardBuffers();
    return true;
  };
  TBuffer* out = reinterpret_cast<TBuffer*>(1);
  EXPECT_FALSE(file_->GetBuffer(&cursor_, 0, 5, false, 0, out));
  EXPECT_EQ(out, nullptr);
  // The caller still holds buffer 2: alive, out of the cache, its data as it was.
  EXPECT_TRUE(parent->Stale());
  EXPECT_FALSE(parent->Dirty());
  EXPECT_EQ(Bytes(parent), Pattern(2));
  EXPECT_EQ(file_->FindCached(2), nullptr);
  EXPECT_EQ(file_->CachedCount(), 0);
  EXPECT_EQ(file_->StaleCount(), 1u);
  // Starting again reads fresh buffers, also a second copy of buffer 2.
  cursor_.onReadLock = nullptr;
  TBuffer* again = Get(2, false, 0, &cursor_);
  EXPECT_NE(again, parent);
  EXPECT_EQ(Bytes(Get(5, false, 0, &cursor_)), changed);
  file_->ReleaseBuffer(file_->FindCached(5));
  file_->ReleaseBuffer(again);
  file_->ReleaseBuffer(parent);  // frees the stale copy
  EXPECT_EQ(file_->StaleCount(), 0u);
  // The discarded change of buffer 3 is gone, as a discard means.
  EXPECT_EQ(Bytes(Get(3)), Pattern(3));
}

// A caller's changes to a buffer it still holds are dropped by a discard like
// all others: the stale copy is clean, never reaches the file, and leaves no
// dirty state behind in the cache, whatever happens to the file afterwards.
TEST_F(BufferedFileTest, APinnedChangedBufferDiscardedIsNeverWritten) {
  struct DiscardCase {
    const char* what;
    std::int32_t number;  // 6 is appended, beyond the 5 on disk
    int pins;
  };
  const DiscardCase kCases[] = {
      {"changed buffer on disk", 3, 1},
      {"changed buffer held twice", 3, 2},
      {"appended buffer", 6, 1},
  };
  for (const DiscardCase& c : kCases) {
    SCOPED_TRACE(c.what);
    shared_.bytes.clear();
    shared_.Resize(0);
    Open(5);
    Change(1, 0x11);  // an ordinary cached change, dropped too
    TBuffer* held = Get(c.number);
    for (int extra = 1; extra < c.pins; ++extra) held->Pin();
    std::memset(held->Data(), 0x5A, kSize);
    held->SetDirty(true);
    ASSERT_TRUE(file_->HasDirtyBuffers());
    const int writes = shared_.writes;

    file_->DiscardBuffers();
    EXPECT_TRUE(held->Stale());
    EXPECT_FALSE(held->Dirty());
    EXPECT_EQ(file_->StaleCount(), 1u);
    EXPECT_FALSE(file_->HasDirtyBuffers());
    EXPECT_NO_THROW(file_->CheckInvariants());
    // A full write-back (which refuses pinned dirty buffers) has nothing to do.
    EXPECT_NO_THROW(EXPECT_FALSE(file_->WriteDirtyBuffers(false)));
    EXPECT_EQ(shared_.writes, writes);

    for (int pin = 0; pin < c.pins; ++pin) {
      EXPECT_NO_THROW(file_->CheckInvariants());
      file_->ReleaseBuffer(held);
    }
    EXPECT_EQ(file_->StaleCount(), 0u);
    EXPECT_FALSE(file_->HasDirtyBuffers());
    EXPECT_NO_THROW(file_->CheckInvariants());
    file_->Close();
    EXPECT_EQ(shared_.writes, writes);
    EXPECT_EQ(Disk(1), Pattern(1));
    EXPECT_EQ(Disk(3), Pattern(3));
    EXPECT_EQ(Disk(6), std::vector<std::uint8_t>{});
  }
}

// ---------------------------------------------------------------------------
// Eviction, runs and transactions

TEST_F(BufferedFileTest, InATransactionAMissGrowsTheCacheInsteadOfWriting) {
  Open(20, FileKind::Data, 4, 2);
  file_->growStep = 5;
  for (std::int32_t n = 1; n <= 4; ++n) Change(n, static_cast<std::uint8_t>(n));
  owner_.inTransaction = true;
  const int writes = shared_.writes;
  file_->ReleaseBuffer(Get(10));
  EXPECT_EQ(file_->CacheCapacity(), 9);
  EXPECT_EQ(file_->CachedCount(), 5);
  EXPECT_EQ(shared_.writes, writes);
  EXPECT_EQ(Disk(1), Pattern(1));
  // Shrinking inside the transaction must not write either.
  file_->maxBuffers = 2;
  file_->ShrinkCache();
  EXPECT_EQ(shared_.writes, writes);
  EXPECT_EQ(file_->CachedCount(), 4);  // only the clean buffer 10 could go
  EXPECT_EQ(file_->CacheCapacity(), 4);
  // Outside a transaction the same miss writes back and recycles.
  owner_.inTransaction = false;
  file_->ReleaseBuffer(Get(11));
  EXPECT_EQ(file_->CacheCapacity(), 4);
  EXPECT_EQ(Disk(1), std::vector<std::uint8_t>(kSize, 1));
  EXPECT_EQ(Disk(4), std::vector<std::uint8_t>(kSize, 4));
}

// The victim is the least recently used clean, unpinned buffer, also when
// a buffer turned clean again after a write-back, and finding it never
// walks over dirty buffers.
TEST_F(BufferedFileTest, ABufferCleanAgainIsTheVictimByItsLastUse) {
  Open(20, FileKind::Data, 4, 2);
  for (std::int32_t n = 1; n <= 4; ++n) file_->ReleaseBuffer(Get(n));
  Change(1, 0x11);
  file_->WriteDirtyBuffers(false);
  Change(1, 0x12);
  for (std::int32_t n : {2, 3, 4}) file_->ReleaseBuffer(Get(n));
  EXPECT_EQ(MruNumbers(), (std::vector<std::int32_t>{4, 3, 2, 1}));
  file_->FindCached(1)->SetDirty(false);  // the caller takes its change back
  EXPECT_EQ(file_->DirtyCount(), 0u);
  ASSERT_NO_THROW(file_->CheckInvariants());
  owner_.inTransaction = true;  // no write-back: only a clean buffer can go
  file_->ReleaseBuffer(Get(5));
  EXPECT_EQ(file_->FindCached(1), nullptr);
  EXPECT_EQ(file_->CachedCount(), 4);
  EXPECT_EQ(file_->CacheCapacity(), 4);
  ASSERT_NO_THROW(file_->CheckInvariants());
}

TEST_F(BufferedFileTest, AReadRunLeavesCachedDirtyOrPinnedBuffersAndEvictionSkipsTheRun) {
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "dirty");
    Open(20, FileKind::Data, 4, 4);
    // Buffer 10 holds a change: dirty, or pinned by a caller in mid-change.
    TBuffer* ten = Get(10);
    std::memset(ten->Data(), 0xAB, kSize);
    if (pinned) {
      file_->ReleaseBuffer(Get(12));  // clean victims for the run
      file_->ReleaseBuffer(Get(13));
      file_->ReleaseBuffer(Get(14));
    } else {
      ten->SetDirty(true);
      file_->ReleaseBuffer(ten);
      for (std::int32_t n : {15, 16, 17}) Change(n, static_cast<std::uint8_t>(n));
    }
    cursor_.readAhead = 4;
    file_->ReleaseBuffer(Get(8, true, kReadDirectionForward, &cursor_));  // run 8..11
    TBuffer* now = file_->FindCached(10);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(Bytes(now), std::vector<std::uint8_t>(kSize, 0xAB));
    EXPECT_EQ(Disk(10), Pattern(10));  // not written by the eviction
    EXPECT_EQ(now->Dirty(), !pinned);
    if (!pinned) {
      // The eviction wrote what lay outside the run.
      for (std::int32_t n : {15, 16, 17}) {
        EXPECT_EQ(Disk(n), std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(n)));
      }
    } else {
      file_->ReleaseBuffer(ten);
    }
    EXPECT_EQ(Bytes(file_->FindCached(8)), Pattern(8));
    EXPECT_EQ(Bytes(file_->FindCached(11)), Pattern(11));
    file_->DiscardBuffers();
    file_.reset();
  }
}

TEST_F(BufferedFileTest, ShortReads) {
  struct Case {
    const char* name;
    bool exclusive;
    bool inTransaction;
    bool written;
    std::int32_t number;
    ErrorCode expected;
  };
  // The header claims 10 buffers; the file holds 5.
  const Case cases[] = {
      {"shared", false, false, true, 8, KORVEL_READERR},
      {"exclusive, not written", true, false, false, 8, KORVEL_READERR},
      {"transaction, not written", false, true, false, 8, KORVEL_READERR},
      {"exclusive and written", true, false, true, 8, kDataBuffersCorrupt},
      {"transaction and written", false, true, true, 8, kDataBuffersCorrupt},
      {"shared, partly inside the file", false, false, false, 4, KORVEL_READERR},
      {"exclusive, requested buffer inside", true, false, true, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_.Resize(0);
    file_.reset();
    Open(5);
    file_->nextNumber = 11;
    file_->Close();
    file_->SetExclusive(c.exclusive);
    file_->OpenShared(shared_, false);
    owner_.inTransaction = c.inTransaction;
    owner_.written = c.written;
    cursor_.readAhead = 4;
    TBuffer* out = nullptr;
    EXPECT_EQ(RaisedCode([&] { file_->GetBuffer(&cursor_, 0, c.number, true, 1, out); }),
              c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(Bytes(out), Pattern(c.number));
      EXPECT_NE(file_->FindCached(5), nullptr);
      EXPECT_EQ(file_->FindCached(6), nullptr);
      file_->ReleaseBuffer(out);
    } else {
      EXPECT_EQ(file_->FindCached(c.number), nullptr);
    }
    if (c.expected == KORVEL_READERR) {
      EXPECT_EQ(engine_.ErrorContext().TableName, "customers.dat");
    }
  }
}

TEST_F(BufferedFileTest, ARunMayReachAppendedBuffersThatAreNotOnDiskYet) {
  Open(5);
  owner_.written = false;
  Change(6, 0x66);  // appended, still only in the cache
  file_->ReleaseBuffer(Get(7));
  cursor_.readAhead = 4;
  TBuffer* b = Get(4, true, kReadDirectionForward, &cursor_);  // run 4..7
  EXPECT_EQ(Bytes(b), Pattern(4));
  file_->ReleaseBuffer(b);
  EXPECT_EQ(Bytes(file_->FindCached(6)), std::vector<std::uint8_t>(kSize, 0x66));
}

TEST_F(BufferedFileTest, ABufferReusedAfterThePayloadGrewTakesTheNewSize) {
  // Two buffers of 32 bytes fill the cache; then the file's buffers are
  // 64 bytes (the table files reset their cache when that happens, but the
  // cache must not rely on it) and the next read reuses one of the small
  // buffers for a whole 64-byte image.
  Open(2, FileKind::Data, 2);
  for (std::int32_t n : {1, 2}) file_->ReleaseBuffer(Get(n));
  file_->bufferSize = 2 * kSize;
  file_->nextNumber = 4;
  const auto image = Pattern(3, 2 * kSize);
  shared_.Poke(64 + 2LL * (2 * kSize), image.data(), image.size());

  TBuffer* buffer = Get(3);
  EXPECT_EQ(file_->CachedCount(), 2);
  ASSERT_GE(buffer->AllocatedSize(), 2 * kSize);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer->Data(), buffer->Data() + 2 * kSize), image);
  file_->ReleaseBuffer(buffer);
}

TEST_F(BufferedFileTest, AnImageThatFailsToLoadLeavesNothingCached) {
  Open(10);
  file_->failImageLoad = true;
  cursor_.readAhead = 3;
  TBuffer* out = nullptr;
  EXPECT_THROW(file_->GetBuffer(&cursor_, 0, 4, true, 1, out), std::runtime_error);
  EXPECT_EQ(file_->CachedCount(), 0);
  file_->failImageLoad = false;
  EXPECT_EQ(Bytes(Get(4)), Pattern(4));
}

// ---------------------------------------------------------------------------
// Write-back

TEST_F(BufferedFileTest, WriteBackCoalescesConsecutiveBuffers) {
  Open(12, FileKind::Data, 16);
  for (std::int32_t n : {1, 2, 3, 7, 8, 10}) Change(n, static_cast<std::uint8_t>(0x10 + n));
  const int writes = shared_.writes;
  const int marks = owner_.markedWritten;
  EXPECT_TRUE(file_->WriteDirtyBuffers(false));
  EXPECT_EQ(shared_.writes - writes, 3);
  EXPECT_EQ(owner_.markedWritten - marks, 3);
  EXPECT_EQ(file_->Statistics().WriteRuns, 3u);
  EXPECT_EQ(file_->Statistics().BuffersWritten, 6u);
  EXPECT_EQ(file_->Statistics().BytesWritten, 6u * kSize);
  for (std::int32_t n = 1; n <= 12; ++n) {
    const bool changed = n <= 3 || n == 7 || n == 8 || n == 10;
    EXPECT_EQ(Disk(n), changed ? std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(0x10 + n))
                               : Pattern(n));
  }
  EXPECT_FALSE(file_->WriteDirtyBuffers(false));  // nothing left
}

// A file whose clean images are what it holds writes dirty buffers with
// the clean cached ones between them in one run; a stretch with a buffer
// not cached or pinned, or wider than the bridge, ends the run. After a
// failed write-back the clean buffers stay out until the cache is dropped.
TEST_F(BufferedFileTest, WriteBackCarriesShortCleanStretchesAlong) {
  const std::int32_t maxGap = static_cast<std::int32_t>(kMaxBridgeBytes / kSize);
  const std::int32_t count = maxGap + 20;
  Open(count, FileKind::Data, count + 8);
  file_->bridges = true;
  for (std::int32_t n = 1; n <= 12; ++n) file_->ReleaseBuffer(Get(n));
  // 11 and 12 cached, 13..(maxGap + 13) not: 10 and 14 do not join.
  file_->ReleaseBuffer(Get(maxGap + 15));
  file_->ReleaseBuffer(Get(maxGap + 16));
  TBuffer* pinned = Get(4);
  for (std::int32_t n : {1, 2, 3, 5, 7, 8, 10, 14, maxGap + 14, maxGap + 17}) {
    Change(n, static_cast<std::uint8_t>(n));
  }
  const int writes = shared_.writes;
  // Runs: {1..3} (4 pinned), {5..10} over 6 and 9, {14}, and
  // {maxGap + 14 .. maxGap + 17} over two cached clean ones.
  EXPECT_TRUE(file_->WriteDirtyBuffers(false));
  EXPECT_EQ(shared_.writes - writes, 4);
  EXPECT_EQ(file_->Statistics().BuffersWritten, 10u);
  EXPECT_EQ(file_->Statistics().BytesWritten, (3u + 6u + 1u + 4u) * kSize);
  file_->ReleaseBuffer(pinned);
  for (std::int32_t n = 1; n <= count; ++n) {
    const bool changed = n <= 3 || n == 5 || n == 7 || n == 8 || n == 10 || n == 14 ||
                         n == maxGap + 14 || n == maxGap + 17;
    EXPECT_EQ(Disk(n), changed ? std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(n))
                               : Pattern(n))
        << n;
  }
  // A gap as wide as the bridge is crossed, one wider is not, even when
  // all cached.
  for (std::int32_t n = 1; n <= maxGap + 2; ++n) file_->ReleaseBuffer(Get(n));
  Change(1, 0x51);
  Change(maxGap + 2, 0x52);
  int before = shared_.writes;
  EXPECT_TRUE(file_->WriteDirtyBuffers(false));
  EXPECT_EQ(shared_.writes - before, 1);
  Change(1, 0x53);
  Change(maxGap + 3, 0x54);
  before = shared_.writes;
  EXPECT_TRUE(file_->WriteDirtyBuffers(false));
  EXPECT_EQ(shared_.writes - before, 2);

  // A failed write-back holds the clean buffers back.
  Change(1, 0x61);
  Change(3, 0x63);
  shared_.writesBeforeFailure = 0;
  EXPECT_EQ(RaisedCode([&] { file_->WriteDirtyBuffers(false); }), KORVEL_WRITEERR);
  shared_.writesBeforeFailure = -1;
  int at = shared_.writes;
  EXPECT_TRUE(file_->WriteDirtyBuffers(false));
  EXPECT_EQ(shared_.writes - at, 2);
  file_->DiscardBuffers();
  for (std::int32_t n = 1; n <= 3; ++n) file_->ReleaseBuffer(Get(n));
  Change(1, 0x71);
  Change(3, 0x73);
  at = shared_.writes;
  EXPECT_TRUE(file_->WriteDirtyBuffers(false));
  EXPECT_EQ(shared_.writes - at, 1);
  EXPECT_EQ(Disk(2), std::vector<std::uint8_t>(kSize, 2));
  file_->CheckInvariants();
}

TEST_F(BufferedFileTest, AFailedWriteKeepsTheBuffersDirtyAndRaises) {
  struct Case {
    const char* name;
    int writesBeforeFailure;
    bool shortWrites;
  };
  // Dirty runs: {1,2}, {5}, {9,10}.
  const Case cases[] = {{"first run fails", 0, false},
                        {"second run fails", 1, false},
                        {"third run fails", 2, false},
                        {"short write", -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_.Resize(0);
    Open(12, FileKind::Data, 16);
    for (std::int32_t n : {1, 2, 5, 9, 10}) Change(n, static_cast<std::uint8_t>(0x20 + n));
    shared_.writesBeforeFailure = c.writesBeforeFailure;
    shared_.shortWrites = c.shortWrites;
    EXPECT_EQ(RaisedCode([&] { file_->WriteDirtyBuffers(false); }), KORVEL_WRITEERR);
    EXPECT_EQ(engine_.ErrorContext().TableName, "customers.dat");
    const int written = c.shortWrites ? 0 : c.writesBeforeFailure;
    const std::vector<std::vector<std::int32_t>> runs = {{1, 2}, {5}, {9, 10}};
    for (int r = 0; r < 3; ++r) {
      for (std::int32_t n : runs[r]) {
        EXPECT_EQ(file_->FindCached(n)->Dirty(), r >= written) << n;
        EXPECT_EQ(Bytes(file_->FindCached(n)), std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(0x20 + n)));
      }
    }
    // Once the fault clears, everything reaches the file.
    shared_.writesBeforeFailure = -1;
    shared_.shortWrites = false;
    EXPECT_TRUE(file_->WriteDirtyBuffers(false));
    for (std::int32_t n : {1, 2, 5, 9, 10}) {
      EXPECT_EQ(Disk(n), std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(0x20 + n)));
    }
    file_.reset();
  }
}

TEST_F(BufferedFileTest, AFailedEvictionWriteRaisesAndLosesNothing) {
  Open(20, FileKind::Data, 4);
  for (std::int32_t n = 1; n <= 4; ++n) Change(n, static_cast<std::uint8_t>(n));
  shared_.failWrites = true;
  TBuffer* out = nullptr;
  EXPECT_EQ(RaisedCode([&] { file_->GetBuffer(nullptr, 0, 9, false, 0, out); }), KORVEL_WRITEERR);
  EXPECT_EQ(RaisedCode([&] { file_->GetBuffer(nullptr, 0, 21, false, 0, out); }), KORVEL_WRITEERR);
  EXPECT_EQ(file_->GetBufferCount(), 20);
  for (std::int32_t n = 1; n <= 4; ++n) EXPECT_TRUE(file_->FindCached(n)->Dirty());
  shared_.failWrites = false;
  file_->ReleaseBuffer(Get(9));
  for (std::int32_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(Disk(n), std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(n)));
  }
}

// The table's flush order: dirty buffers, a disk flush, the header, a disk
// flush. A failed disk flush after good writes must not let a retry publish
// the header: the kernel may have dropped the written pages and reports
// that only once.
TEST_F(BufferedFileTest, AFailedDiskFlushKeepsTheHeaderUnpublishedUntilReopened) {
  Open(10);
  auto writeChanges = [&] {
    file_->WriteDirtyBuffers(false);
    file_->Flush();
    file_->WriteHeader(true);
    file_->Flush();
  };
  Change(3, 0x33);
  shared_.events.clear();
  shared_.failFlush = true;
  EXPECT_EQ(RaisedCode(writeChanges), KORVEL_WRITEERR);
  EXPECT_EQ(shared_.events, (std::vector<std::string>{"write 128", "failed flush"}));
  EXPECT_TRUE(file_->FlushFailed());

  // The device recovers; the retry still refuses, and writes nothing.
  shared_.failFlush = false;
  shared_.events.clear();
  EXPECT_EQ(RaisedCode(writeChanges), KORVEL_WRITEERR);
  Change(4, 0x44);
  EXPECT_EQ(RaisedCode(writeChanges), KORVEL_WRITEERR);
  EXPECT_EQ(RaisedCode([&] { file_->WriteHeader(true); }), KORVEL_WRITEERR);
  EXPECT_TRUE(shared_.events.empty()) << shared_.events.front();
  // Nothing was dropped either: the later change is still pending.
  EXPECT_TRUE(file_->FindCached(4)->Dirty());
  EXPECT_EQ(shared_.bytes[0], 0);  // no header reached the file

  // Reopened (the table discards what it cannot vouch for), the file works.
  file_->DiscardBuffers();
  file_->Close();
  file_->OpenShared(shared_, false);
  file_->ResetCache();
  EXPECT_FALSE(file_->FlushFailed());
  Change(4, 0x44);
  shared_.events.clear();
  writeChanges();
  EXPECT_EQ(shared_.events, (std::vector<std::string>{"write 160", "flush", "write 0", "flush"}));
}

TEST_F(BufferedFileTest, AFlushWithAPinnedDirtyBufferRaisesBeforeWriting) {
  Open(5);
  Change(1, 0x11);
  TBuffer* held = Get(2);
  held->SetDirty(true);
  const int writes = shared_.writes;
  EXPECT_EQ(RaisedCode([&] { file_->WriteDirtyBuffers(false); }), kDataBuffersCorrupt);
  EXPECT_EQ(shared_.writes, writes);
  // An eviction write-back passes over it.
  EXPECT_TRUE(file_->WriteDirtyBuffers(true));
  EXPECT_TRUE(held->Dirty());
  EXPECT_EQ(Disk(1), std::vector<std::uint8_t>(kSize, 0x11));
  file_->ReleaseBuffer(held);
}

// ---------------------------------------------------------------------------
// Close, discard, empty, shrink

TEST_F(BufferedFileTest, CloseWritesDirtyBuffersBackOrRaisesAndStaysOpen) {
  Open(5);
  Change(2, 0x22);
  Change(6, 0x66);
  shared_.failWrites = true;
  EXPECT_EQ(RaisedCode([&] { file_->Close(); }), KORVEL_WRITEERR);
  EXPECT_TRUE(file_->IsOpen());
  EXPECT_TRUE(file_->FindCached(2)->Dirty());
  EXPECT_EQ(shared_.OpenCount(), 1);
  shared_.failWrites = false;
  file_->Close();
  EXPECT_FALSE(file_->IsOpen());
  EXPECT_EQ(shared_.OpenCount(), 0);
  EXPECT_EQ(file_->CachedCount(), 0);
  EXPECT_EQ(Disk(2), std::vector<std::uint8_t>(kSize, 0x22));
  EXPECT_EQ(Disk(6), std::vector<std::uint8_t>(kSize, 0x66));
}

TEST_F(BufferedFileTest, DiscardThenCloseDropsChangesOnPurpose) {
  Open(5);
  Change(2, 0x22);
  file_->DiscardBuffers();
  const int writes = shared_.writes;
  file_->Close();
  EXPECT_EQ(shared_.writes, writes);
  EXPECT_EQ(Disk(2), Pattern(2));
}

TEST_F(BufferedFileTest, EmptyFileDropsTheCacheAndCutsTheFile) {
  Open(5);
  Change(3, 0x33);
  TBuffer* held = Get(4);
  owner_.forceFlush = true;
  file_->EmptyFile();
  EXPECT_EQ(shared_.bytes.size(), 64u);
  EXPECT_EQ(shared_.flushes, 1);
  EXPECT_TRUE(owner_.written);
  EXPECT_EQ(file_->CachedCount(), 0);
  EXPECT_TRUE(held->Stale());
  file_->ReleaseBuffer(held);
  // The new first buffer is a fresh one; nothing old comes back.
  TBuffer* first = Get(1);
  EXPECT_EQ(Bytes(first), std::vector<std::uint8_t>(kSize, TestBuffer::kClearByte));
  file_->ReleaseBuffer(first);
  file_->WriteDirtyBuffers(false);
  EXPECT_EQ(shared_.bytes.size(), 64u + kSize);
}

TEST_F(BufferedFileTest, ShrinkCacheWritesBackThenEvictsDownToTheSetting) {
  Open(20, FileKind::Data, 10);
  for (std::int32_t n = 1; n <= 10; ++n) {
    if (n % 2 == 0) {
      Change(n, static_cast<std::uint8_t>(n));
    } else {
      file_->ReleaseBuffer(Get(n));
    }
  }
  TBuffer* held = Get(3);
  file_->maxBuffers = 2;
  file_->ShrinkCache();
  EXPECT_EQ(file_->CachedCount(), 2);
  EXPECT_EQ(file_->CacheCapacity(), 2);
  EXPECT_NE(file_->FindCached(3), nullptr);  // pinned, stays
  for (std::int32_t n = 2; n <= 10; n += 2) {
    EXPECT_EQ(Disk(n), std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(n)));
  }
  file_->ReleaseBuffer(held);
  file_->maxBuffers = 0;  // the file's own floor is 1
  file_->ShrinkCache();
  EXPECT_EQ(file_->CachedCount(), 1);
}

TEST_F(BufferedFileTest, ClearArgumentReachesNewBuffers) {
  Open(3);
  TBuffer* out = nullptr;
  ASSERT_TRUE(file_->GetBuffer(nullptr, 7, 4, false, 0, out));
  EXPECT_EQ(static_cast<TestBuffer*>(out)->clearArgument, 7);
  file_->ReleaseBuffer(out);
  ASSERT_TRUE(file_->GetBuffer(nullptr, 9, 2, false, 0, out));
  EXPECT_EQ(static_cast<TestBuffer*>(out)->clearArgument, 9);
  file_->ReleaseBuffer(out);
  file_->ReleaseBuffer(nullptr);
}

// ---------------------------------------------------------------------------
// Buffers and settings

TEST(Buffer, DataOperations) {
  TDataEngine engine;
  FakeOwner owner;
  TestFile file(engine, owner, FileKind::Data, 16, 64);
  TestBuffer a(file);
  TestBuffer b(file);
  EXPECT_EQ(a.DataSize(), 16);
  EXPECT_EQ(a.AllocatedSize(), 16);
  const auto pattern = Pattern(3, 16);
  a.SetData(pattern.data());
  EXPECT_TRUE(a.Dirty());
  EXPECT_TRUE(a.SameData(pattern.data()));
  EXPECT_FALSE(a.SameAs(b));
  a.SetPosition(12);
  b.Assign(a);
  EXPECT_TRUE(b.SameAs(a));
  EXPECT_EQ(b.Number(), 12);
  EXPECT_TRUE(b.Dirty());
  std::vector<std::uint8_t> out(16);
  b.GetData(out.data());
  EXPECT_EQ(out, pattern);
  // Growth is zero-filled and keeps the data; shrinking cuts the data size.
  b.SetSize(24);
  EXPECT_EQ(b.Data()[20], 0);
  EXPECT_EQ(b.Data()[3], pattern[3]);
  b.SetSize(8);
  EXPECT_EQ(b.DataSize(), 8);
  b.SetDataSize(20);
  EXPECT_EQ(b.AllocatedSize(), 20);
  // Pins never go below 0.
  b.Unpin();
  EXPECT_EQ(b.PinCount(), 0);
  b.Pin();
  b.Pin();
  b.Unpin();
  EXPECT_EQ(b.PinCount(), 1);
  // A write image carries the payload and zeros after it.
  std::vector<std::uint8_t> image(16, 0xFF);
  a.SetSize(10);
  a.WriteImage(image.data());
  EXPECT_FALSE(a.Dirty());
  EXPECT_EQ(image[9], pattern[9]);
  EXPECT_EQ(image[10], 0);
  EXPECT_EQ(image[15], 0);
}

TEST(BufferedFileSettings, ComputeMaxBuffers) {
  const std::int32_t object = static_cast<std::int32_t>(sizeof(TBuffer));
  struct Case {
    std::int32_t memory, count, payload, expected;
  };
  const Case cases[] = {
      {32768, 8192, 1024 - object, 32},
      {32768, 8, 1024 - object, 8},  // the count caps it
      {100, 8192, 4096, 1},          // at least one
      {32768, 8192, 0, 8192},        // no payload: the count setting
      {0, 16, 64, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TBufferedFile::ComputeMaxBuffers(c.memory, c.count, c.payload), c.expected);
  }
  EXPECT_EQ(DataFirstBufferOffset(3), 512 + 3 * 768);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Cached buffers take their blocks from the file's arena; a buffer that
// grows moves to the heap with its bytes, and a cache that empties itself
// gives the arena's memory back.
TEST_F(BufferedFileTest, CachedBlocksComeFromTheArenaAndAGrownBufferKeepsItsBytes) {
  Open(10, FileKind::Data, 8);
  std::vector<TBuffer*> held;
  for (std::int32_t n = 1; n <= 6; ++n) held.push_back(Get(n));
  ASSERT_NO_THROW(file_->CheckInvariants());
  // Neighbouring buffers lie in one chunk, a stride apart at most a few,
  // except where a chunk ends: chunks double from one block, so the six
  // buffers cross at most three chunk boundaries.
  int near = 0;
  for (std::size_t i = 1; i < held.size(); ++i) {
    const auto gap = held[i]->Data() - held[i - 1]->Data();
    if (std::abs(gap) <= 8 * 32 + 64) ++near;
  }
  EXPECT_GE(near, 2);
  held[2]->SetSize(kSize * 3);
  EXPECT_EQ(held[2]->AllocatedSize(), kSize * 3);
  std::vector<std::uint8_t> grown(held[2]->Data(), held[2]->Data() + kSize * 3);
  std::vector<std::uint8_t> expected = Pattern(3);
  expected.resize(kSize * 3, 0);
  EXPECT_EQ(grown, expected);
  ASSERT_NO_THROW(file_->CheckInvariants());
  // The block it gave back goes to the next new buffer.
  for (TBuffer* b : held) file_->ReleaseBuffer(b);
  TBuffer* seventh = Get(7);
  EXPECT_EQ(Bytes(seventh), Pattern(7));
  file_->ReleaseBuffer(seventh);
  ASSERT_NO_THROW(file_->CheckInvariants());
  // Every byte still reads right after a discard and a second load.
  file_->DiscardBuffers();
  ASSERT_NO_THROW(file_->CheckInvariants());
  for (std::int32_t n = 1; n <= 10; ++n) {
    TBuffer* b = Get(n);
    EXPECT_EQ(Bytes(b), Pattern(n)) << "buffer " << n;
    file_->ReleaseBuffer(b);
  }
  ASSERT_NO_THROW(file_->CheckInvariants());
}

// A payload size that changes under a cache holding buffers: the old
// arena lives on for the blocks still out (a stale buffer here) and goes
// with the last; the sanitizer watches both ends.
TEST_F(BufferedFileTest, ANewPayloadSizeLeavesTheOldArenaToItsLastBlock) {
  Open(10, FileKind::Data, 8);
  TBuffer* pinned = Get(2);
  file_->ReleaseBuffer(Get(3));
  file_->DiscardBuffers();  // 2 stays, stale, with its old block
  ASSERT_EQ(file_->StaleCount(), 1u);
  file_->bufferSize = kSize * 2;
  TBuffer* wide = Get(1);
  EXPECT_EQ(wide->AllocatedSize(), kSize * 2);
  ASSERT_NO_THROW(file_->CheckInvariants());
  EXPECT_EQ(Bytes(pinned), Pattern(2));  // the old block is untouched
  file_->ReleaseBuffer(pinned);           // the old arena goes with it
  EXPECT_EQ(file_->StaleCount(), 0u);
  file_->ReleaseBuffer(wide);
  ASSERT_NO_THROW(file_->CheckInvariants());
  file_->DiscardBuffers();
  file_->bufferSize = kSize;
}

// A buffer made outside the cache (the file's own NewBuffer, as a stand-
// alone page is) keeps a heap block: the arena hands out only what the
// cache holds (invariant 10), and the buffer outlives its file.
TEST_F(BufferedFileTest, ABufferMadeOutsideTheCacheTakesNoArenaBlockAndOutlivesItsFile) {
  Open(4, FileKind::Data, 8);
  TBuffer* cached = Get(1);
  std::unique_ptr<TBuffer> own = file_->NewBuffer();
  ASSERT_EQ(own->AllocatedSize(), kSize);
  const std::vector<std::uint8_t> image = Pattern(9);
  std::memcpy(own->Data(), image.data(), image.size());
  TBuffer* second = Get(2);
  ASSERT_NO_THROW(file_->CheckInvariants());
  EXPECT_EQ(Bytes(own.get()), image);
  EXPECT_EQ(Bytes(cached), Pattern(1));
  EXPECT_EQ(Bytes(second), Pattern(2));
  file_->ReleaseBuffer(second);
  file_->ReleaseBuffer(cached);
  file_->DiscardBuffers();
  ASSERT_NO_THROW(file_->CheckInvariants());
  file_.reset();
  EXPECT_EQ(Bytes(own.get()), image);
  own.reset();
}

}  // namespace
}  // namespace korvel
