/*
 * Drives the engine's two kinds of file object, in memory and on disk, directly and without a
 * registry, and checks what their callers rely on. One parameterized suite runs the same
 * assertions on both kinds, so a difference in positions, clipping, error codes or opener ids
 * shows up as a failure of one of them. Separate tests then cover what only one kind has: block
 * capacity and the lock list in memory, and on disk the OS locks, the owners of ranges, the
 * read-only attribute, renaming and deleting. Several tests compare the object after each random
 * step with a simple model, using fixed seeds so that a failing run can be repeated. In each test
 * a create or open comes first, and the opener id it returns is passed to the transfer calls.
 */
#include "storage/io/base_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "storage/engine/data_engine.h"
#include "testing/lock_probe.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The cast comes before the minus sign, so the negation is done in signed arithmetic and gives the
// negative result the file calls return.
constexpr std::int32_t kAccessDenied = -static_cast<std::int32_t>(KORVEL_OSEACCES);
constexpr std::int32_t kBadHandle = -static_cast<std::int32_t>(KORVEL_OSEBADF);

// The same length and seed give the same bytes, so expected data can be rebuilt or compared at
// will. Each byte is the low 8 bits of one draw.
Bytes Pattern(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

enum class Kind { kMemory, kDisk };

// A file of either kind, created with one read/write opener.
struct FileUnderTest {
  // A constructor cannot use the ASSERT macros, so a failed create is only stored in `opener`, as
  // a value that is not positive. A test that depends on the opener has to check it itself. The
  // directory is used for the disk kind alone.
  FileUnderTest(TDataEngine& engine, Kind kind, const testing::TempDir& dir) {
    if (kind == Kind::kMemory) {
      file = std::make_unique<TMemoryFile>(engine, "Memory\\model.dat");
    } else {
      file = std::make_unique<TPhysicalFile>(engine, dir.file("model.dat"));
    }
    opener = file->CreateFile();
  }
  // Holds the object through its base class, so the shared tests can reach only what both kinds
  // offer. What is special to memory needs a dynamic_cast.
  std::unique_ptr<TBaseFile> file;
  std::int32_t opener = 0;
};

// A new fixture is built for each test and kind, so no file or opener carries over. A
// FileUnderTest is a local of the test body and is therefore destroyed before the directory and
// the engine it was built with.
class BothKinds : public ::testing::TestWithParam<Kind> {
 protected:
  TDataEngine engine_;
  testing::TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Files, BothKinds, ::testing::Values(Kind::kMemory, Kind::kDisk),
                         [](const auto& info) {
                           // Becomes the last part of the test's name, so a failure tells which
                           // kind broke, as in Files/BothKinds.ReadsAreClippedAtTheEnd/Disk.
                           return info.param == Kind::kMemory ? "Memory" : "Disk";
                         });

// Random reads, writes, seeks and truncations through two openers and the
// positional calls, checked against a flat byte array. Offsets and counts
// cluster around the 64 KB block edges, where the copying splits.
TEST_P(BothKinds, MatchesAFlatByteArrayModel) {
  FileUnderTest t(engine_, GetParam(), dir_);
  ASSERT_GT(t.opener, 0);
  const std::int32_t second = t.file->OpenFile(false);
  ASSERT_GT(second, 0);
  // Both openers work on the same contents but have separate positions; `positions` holds what
  // each one's should be, under the same index.
  const std::int32_t ids[2] = {t.opener, second};
  std::int64_t positions[2] = {0, 0};
  // The expected contents. Its size is the expected file size, and a byte that was skipped over
  // but not written is 0.
  Bytes model;
  std::mt19937 random(20240611);

  // Picks an offset in one of three ways: within 8 bytes of one of the first four block edges
  // (65528 to 65544 for the first), anywhere from 0 to `limit` inclusive, or anywhere in the first
  // five blocks. The last way often lands past the end, which exercises gaps.
  auto pickOffset = [&](std::int64_t limit) -> std::int64_t {
    switch (random() % 3) {
      case 0: {
        const std::int64_t edge = kMemoryBlockSize * (1 + random() % 4);
        return std::max<std::int64_t>(0, edge - 8 + static_cast<std::int64_t>(random() % 17));
      }
      case 1:
        return limit <= 0 ? 0 : static_cast<std::int64_t>(random() % (limit + 1));
      default:
        return static_cast<std::int64_t>(random() % (5 * kMemoryBlockSize));
    }
  };
  // Picks a length that is tiny (0 to 15), within 3 bytes of one block (65533 to 65539), or
  // anything up to 131076, which is two blocks and 4 bytes. The longest ones touch three or more
  // blocks when they start inside one.
  auto pickCount = [&]() -> std::int32_t {
    switch (random() % 3) {
      case 0:
        return static_cast<std::int32_t>(random() % 16);
      case 1:
        return static_cast<std::int32_t>(kMemoryBlockSize - 3 + random() % 7);
      default:
        return static_cast<std::int32_t>(random() % (2 * kMemoryBlockSize + 5));
    }
  };
  // A write past the end first fills the gap with zeros: with 10 bytes in the model, 5 bytes at 20
  // give a size of 25 and zeros at 10 to 19. Empty data must not come here, since the resize would
  // still grow the model up to `at`.
  auto modelWrite = [&](std::int64_t at, const Bytes& data) {
    if (model.size() < static_cast<std::size_t>(at) + data.size()) {
      model.resize(static_cast<std::size_t>(at) + data.size(), 0);
    }
    std::copy(data.begin(), data.end(), model.begin() + at);
  };
  // Returns what a read should deliver: nothing at or past the end, otherwise the bytes up to the
  // end at most. The early return also keeps the subtraction below it from wrapping around.
  auto modelRead = [&](std::int64_t at, std::int32_t count) {
    if (at >= static_cast<std::int64_t>(model.size())) return Bytes();
    const std::size_t n = std::min<std::size_t>(count, model.size() - static_cast<std::size_t>(at));
    return Bytes(model.begin() + at, model.begin() + at + static_cast<std::ptrdiff_t>(n));
  };

  // Compares the whole contents through a positional read, which leaves the openers' positions
  // alone. The 10 spare bytes let a file that is longer than the model return a larger count
  // instead of being cut to the expected one. A failed ASSERT in here leaves only the lambda, not
  // the test.
  auto checkWhole = [&](int step) {
    Bytes whole(model.size() + 10);
    ASSERT_EQ(t.file->ReadFileAt(ids[0], 0, whole.data(), static_cast<std::int32_t>(whole.size())),
              static_cast<std::int32_t>(model.size()));
    whole.resize(model.size());
    ASSERT_TRUE(whole == model) << "contents differ after step " << step;
  };

  for (int step = 0; step < 2000; ++step) {
    const int who = static_cast<int>(random() % 2);
    const std::int32_t id = ids[who];
    switch (random() % 8) {
      case 0:
      case 1: {  // write at the opener's position
        const Bytes data = Pattern(static_cast<std::size_t>(pickCount()), random());
        // A write of 0 bytes at the opener's position sets the file's end there, which case 4
        // covers, so it must not be mixed with ordinary writes.
        if (data.empty()) break;
        ASSERT_EQ(t.file->WriteFile(id, data.data(), static_cast<std::int32_t>(data.size())),
                  static_cast<std::int32_t>(data.size()));
        modelWrite(positions[who], data);
        positions[who] += static_cast<std::int64_t>(data.size());
        break;
      }
      case 2: {  // read at the opener's position
        const std::int32_t count = pickCount();
        Bytes got(static_cast<std::size_t>(count));
        const Bytes want = modelRead(positions[who], count);
        ASSERT_EQ(t.file->ReadFile(id, got.data(), count), static_cast<std::int32_t>(want.size()));
        // Drops the part of the buffer that the read did not fill, so that only delivered bytes
        // are compared.
        got.resize(want.size());
        ASSERT_EQ(got, want) << "step " << step;
        // The position moves by the bytes delivered, not by those asked for. A read past the end
        // therefore leaves it where it was.
        positions[who] += static_cast<std::int64_t>(want.size());
        break;
      }
      case 3: {  // seek
        const std::int64_t size = static_cast<std::int64_t>(model.size());
        const int origin = static_cast<int>(random() % 3);
        // The limit lies one block past the end, so seeks beyond the end occur too. Such a seek
        // must not grow the file, which the size check after the switch confirms.
        std::int64_t target = pickOffset(size + kMemoryBlockSize);
        // The target is chosen first and the offset worked out from the origin. With size 100,
        // position 40 and target 130 the offset is 130 from the beginning, 90 from the current
        // position and 30 from the end, and each must return 130.
        std::int64_t offset = target;
        if (origin == kFileSeekCurrent) offset = target - positions[who];
        if (origin == kFileSeekEnd) offset = target - size;
        ASSERT_EQ(t.file->SeekFile(id, origin, offset), target);
        positions[who] = target;
        break;
      }
      case 4: {  // truncate or extend at the position (write of 0 bytes)
        // Only one draw in three goes on, which keeps the file from being cut short too often to
        // grow over several blocks.
        if (random() % 3 != 0) break;
        ASSERT_EQ(t.file->WriteFile(id, nullptr, 0), 0);
        // The file's end moves to the position in either direction, with zeros where it grows. The
        // position itself stays.
        model.resize(static_cast<std::size_t>(positions[who]), 0);
        break;
      }
      case 5: {  // positional write
        const std::int64_t at = pickOffset(static_cast<std::int64_t>(model.size()));
        const Bytes data = Pattern(static_cast<std::size_t>(pickCount()), random());
        ASSERT_EQ(t.file->WriteFileAt(id, at, data.data(), static_cast<std::int32_t>(data.size())),
                  static_cast<std::int32_t>(data.size()));
        // An empty positional write changes nothing, even past the end, unlike an empty write at
        // the opener's position. Passing it to modelWrite would wrongly extend the model.
        if (!data.empty()) modelWrite(at, data);
        break;
      }
      case 6: {  // positional read
        const std::int64_t at = pickOffset(static_cast<std::int64_t>(model.size()));
        const std::int32_t count = pickCount();
        Bytes got(static_cast<std::size_t>(count));
        const Bytes want = modelRead(at, count);
        ASSERT_EQ(t.file->ReadFileAt(id, at, got.data(), count),
                  static_cast<std::int32_t>(want.size()));
        got.resize(want.size());
        ASSERT_EQ(got, want) << "step " << step;
        break;
      }
      case 7: {  // positional truncation
        // One draw in four goes on, for the same reason as in case 4. The offset may lie past the
        // end, and then the call extends the file with zeros.
        if (random() % 4 != 0) break;
        const std::int64_t at = pickOffset(static_cast<std::int64_t>(model.size()));
        ASSERT_EQ(t.file->TruncateFileAt(id, at), 0);
        model.resize(static_cast<std::size_t>(at), 0);
        break;
      }
    }
    ASSERT_EQ(t.file->GetSize(), static_cast<std::int64_t>(model.size())) << "step " << step;
    // Both positions are checked whichever opener acted, so a step that moves the other one, or a
    // positional call that moves its own, is caught at once.
    ASSERT_EQ(t.file->OpenerPosition(ids[0]), positions[0]);
    ASSERT_EQ(t.file->OpenerPosition(ids[1]), positions[1]);
    // The cast gives null for a disk file, which has no blocks to check. In memory the capacity
    // must stay a whole number of blocks and cover the size after every step.
    if (auto* memory = dynamic_cast<TMemoryFile*>(t.file.get())) {
      ASSERT_EQ(memory->Capacity() % kMemoryBlockSize, 0);
      ASSERT_GE(memory->Capacity(), memory->GetSize());
    }
    // Reading the whole file is the costly part, so it is done every 25 steps. The smaller reads
    // in between see only the stretch they ask for.
    if (step % 25 == 0) checkWhole(step);
  }
  // The final comparison covers the steps after the last periodic one; -1 marks it in the failure
  // message.
  checkWhole(-1);
}

TEST_P(BothKinds, OpenersKeepTheirOwnPositions) {
  FileUnderTest t(engine_, GetParam(), dir_);
  // The second opener exists before anything is written. It starts at 0, does not move with the
  // writer, and must see the new bytes without a flush.
  const std::int32_t reader = t.file->OpenFile(false);
  const Bytes data = Pattern(10, 1);
  ASSERT_EQ(t.file->WriteFile(t.opener, data.data(), 10), 10);
  EXPECT_EQ(t.file->OpenerPosition(t.opener), 10);
  Bytes got(10);
  ASSERT_EQ(t.file->ReadFile(reader, got.data(), 10), 10);
  EXPECT_EQ(got, data);
  EXPECT_EQ(t.file->OpenerPosition(reader), 10);
}

TEST_P(BothKinds, ReadsAreClippedAtTheEnd) {
  FileUnderTest t(engine_, GetParam(), dir_);
  const Bytes data = Pattern(120, 2);
  ASSERT_EQ(t.file->WriteFile(t.opener, data.data(), 120), 120);
  Bytes got(100);
  ASSERT_EQ(t.file->SeekFile(t.opener, kFileSeekBegin, 90), 90);
  // The file has 120 bytes and the read starts at 90, so only 30 of the 100 bytes asked for
  // arrive, and the position stops at 120.
  EXPECT_EQ(t.file->ReadFile(t.opener, got.data(), 100), 30);
  EXPECT_EQ(t.file->OpenerPosition(t.opener), 120);
  EXPECT_TRUE(std::equal(data.begin() + 90, data.end(), got.begin()));
  // Seeking past the end is allowed. The read there returns 0, which is not an error, and does not
  // pull the position back to 120.
  ASSERT_EQ(t.file->SeekFile(t.opener, kFileSeekBegin, 130), 130);
  EXPECT_EQ(t.file->ReadFile(t.opener, got.data(), 100), 0);
  EXPECT_EQ(t.file->OpenerPosition(t.opener), 130);
}

TEST_P(BothKinds, SeeksBelowZeroFailAndKeepThePosition) {
  FileUnderTest t(engine_, GetParam(), dir_);
  const Bytes data = Pattern(50, 3);
  ASSERT_EQ(t.file->WriteFile(t.opener, data.data(), 50), 50);
  EXPECT_EQ(t.file->SeekFile(t.opener, kFileSeekEnd, -10), 40);
  EXPECT_EQ(t.file->SeekFile(t.opener, kFileSeekEnd, 5), 55);
  EXPECT_LT(t.file->SeekFile(t.opener, kFileSeekBegin, -1), 0);
  // The position is 55 after the seek before, so -56 would lead to -1, the nearest target that
  // must fail.
  EXPECT_LT(t.file->SeekFile(t.opener, kFileSeekCurrent, -56), 0);
  // 3 is not one of the origins, and the call is refused although its offset of 0 would be
  // harmless.
  EXPECT_LT(t.file->SeekFile(t.opener, 3, 0), 0);
  EXPECT_EQ(t.file->OpenerPosition(t.opener), 55);
}

// Positions past 4 GB work in both kinds: nothing is held in 32 bits.
TEST_P(BothKinds, PositionsAndSizesAre64Bit) {
  FileUnderTest t(engine_, GetParam(), dir_);
  // 5,000,012,345 does not fit in 32 bits and is no multiple of the block size, so the 70000 bytes
  // also cross a block edge in memory.
  const std::int64_t far = 5'000'000'000LL + 12345;
  const Bytes data = Pattern(70000, 4);
  ASSERT_EQ(t.file->SeekFile(t.opener, kFileSeekBegin, far), far);
  ASSERT_EQ(t.file->WriteFile(t.opener, data.data(), 70000), 70000);
  EXPECT_EQ(t.file->GetSize(), far + 70000);
  EXPECT_EQ(t.file->OpenerPosition(t.opener), far + 70000);
  Bytes got(70000);
  ASSERT_EQ(t.file->ReadFileAt(t.opener, far, got.data(), 70000), 70000);
  EXPECT_EQ(got, data);
  // The buffer starts as 0xFF so that a read that reports 16 bytes without storing them would fail
  // the comparison with zeros.
  Bytes zeros(16, 0xFF);
  // Starts 6 bytes below 4 GB (4,294,967,296) and ends 10 bytes above it, inside the gap that the
  // write skipped.
  ASSERT_EQ(t.file->ReadFileAt(t.opener, 4'294'967'290LL, zeros.data(), 16), 16);
  EXPECT_EQ(zeros, Bytes(16, 0));
  ASSERT_EQ(t.file->TruncateFileAt(t.opener, 0), 0);
  EXPECT_EQ(t.file->GetSize(), 0);
}

// Each opener keeps its own read-only request: an opener that may only
// read does not turn the file read-only for the others, and its own writes
// fail with "access denied" rather than some other error.
TEST_P(BothKinds, ReadOnlyIsKeptPerOpener) {
  FileUnderTest t(engine_, GetParam(), dir_);
  // With the creating opener gone, the next one to open the file asks for reading only. The writer
  // then joins a file that a reader opened first, which is the order in which a read-only request
  // could spread to others.
  t.file->CloseFile(t.opener);
  const std::int32_t reader = t.file->OpenFile(true);
  const std::int32_t writer = t.file->OpenFile(false);
  const std::int32_t reader2 = t.file->OpenFile(true);
  ASSERT_GT(reader, 0);
  ASSERT_GT(writer, 0);
  ASSERT_GT(reader2, 0);
  EXPECT_TRUE(t.file->OpenerReadOnly(reader));
  EXPECT_FALSE(t.file->OpenerReadOnly(writer));
  EXPECT_TRUE(t.file->OpenerReadOnly(reader2));
  const Bytes data = Pattern(20, 5);
  EXPECT_EQ(t.file->WriteFile(writer, data.data(), 20), 20);
  EXPECT_EQ(t.file->WriteFile(reader, data.data(), 20), kAccessDenied);
  // A write of no bytes would cut the file at the opener's position, so it needs the right to
  // write as much as any other.
  EXPECT_EQ(t.file->WriteFile(reader2, nullptr, 0), kAccessDenied);
  EXPECT_EQ(t.file->WriteFileAt(reader, 0, data.data(), 20), kAccessDenied);
  EXPECT_EQ(t.file->TruncateFileAt(reader, 0), kAccessDenied);
  // Shows that the refused calls, two of which would have truncated to 0, left the writer's 20
  // bytes in place.
  EXPECT_EQ(t.file->GetSize(), 20);
  EXPECT_TRUE(t.file->FlushFile());
}

TEST_P(BothKinds, UnknownOpenersTransferNothing) {
  FileUnderTest t(engine_, GetParam(), dir_);
  Bytes buffer(8, 1);
  // An id far above the only one handed out so far, so it cannot belong to an opener.
  const std::int32_t stranger = t.opener + 100;
  EXPECT_EQ(t.file->ReadFile(stranger, buffer.data(), 8), 0);
  EXPECT_EQ(t.file->WriteFile(stranger, buffer.data(), 8), 0);
  EXPECT_EQ(t.file->SeekFile(stranger, kFileSeekBegin, 5), 0);
  // Where 0 would pass for success, the opener is refused.
  EXPECT_EQ(t.file->WriteFile(stranger, nullptr, 0), kBadHandle);
  EXPECT_EQ(t.file->ReadFileAt(stranger, 0, buffer.data(), 8), kBadHandle);
  EXPECT_EQ(t.file->WriteFileAt(stranger, 0, buffer.data(), 8), kBadHandle);
  EXPECT_EQ(t.file->TruncateFileAt(stranger, 0), kBadHandle);
  // Closing an unknown id must leave the real opener alone, hence the count of 1 below.
  t.file->CloseFile(stranger);
  EXPECT_EQ(t.file->OpenCount(), 1);
  EXPECT_EQ(t.file->GetSize(), 0);
}

TEST_P(BothKinds, BadTransferArgumentsAreRefused) {
  FileUnderTest t(engine_, GetParam(), dir_);
  Bytes buffer(8);
  EXPECT_LT(t.file->WriteFile(t.opener, buffer.data(), -1), 0);
  EXPECT_LT(t.file->ReadFile(t.opener, buffer.data(), -1), 0);
  EXPECT_LT(t.file->WriteFile(t.opener, nullptr, 8), 0);
  EXPECT_LT(t.file->ReadFileAt(t.opener, -1, buffer.data(), 8), 0);
  // The offset alone is valid, but adding 8 bytes to it would exceed the 64-bit range, so the end
  // has to be checked without overflowing.
  EXPECT_LT(t.file->WriteFileAt(t.opener, INT64_MAX - 3, buffer.data(), 8), 0);
  EXPECT_EQ(t.file->GetSize(), 0);
}

TEST_P(BothKinds, EachBadTransferArgumentHasItsOsError) {
  FileUnderTest t(engine_, GetParam(), dir_);
  std::uint8_t byte = 7;
  // The engine code is the same for all the cases below. What tells them apart is the OS error
  // left behind, which is why both are checked.
  constexpr std::int32_t kUnknown = -static_cast<std::int32_t>(KORVEL_OSUNKNOWN);
  struct Case {
    const char* what;
    bool write;
    std::int64_t offset;
    bool withBuffer;
    std::int32_t count;
    std::uint32_t osError;
  };
  // Each case breaks one rule only, so a wrong OS error points to one check. In the last one the
  // offset is valid but its single byte would end one past the largest 64-bit position.
  const Case cases[] = {
      {"write, no buffer, one byte", true, 0, false, 1, platform::kErrorInvalidParameter},
      {"read, no buffer, one byte", false, 0, false, 1, platform::kErrorInvalidParameter},
      {"write, negative count", true, 0, true, -1, platform::kErrorInvalidParameter},
      {"write, negative offset", true, -1, true, 1, platform::kErrorInvalidParameter},
      {"read, negative offset", false, -1, true, 1, platform::kErrorInvalidParameter},
      {"write past the largest position", true, INT64_MAX, true, 1, platform::kErrorFileTooLarge},
  };
  for (const Case& c : cases) {
    // Cleared before each call, so that a value left by the case before cannot pass for this
    // one's.
    platform::SetLastOsError(0);
    void* buffer = c.withBuffer ? &byte : nullptr;
    const std::int32_t result = c.write ? t.file->WriteFileAt(t.opener, c.offset, buffer, c.count)
                                        : t.file->ReadFileAt(t.opener, c.offset, buffer, c.count);
    EXPECT_EQ(result, kUnknown) << c.what;
    EXPECT_EQ(platform::GetLastOsError(), c.osError) << c.what;
  }
  // No buffer is fine when nothing moves; the opener's position is untouched.
  EXPECT_EQ(t.file->WriteFile(t.opener, nullptr, 0), 0);
  EXPECT_EQ(t.file->ReadFile(t.opener, nullptr, 0), 0);
  EXPECT_EQ(t.file->WriteFile(t.opener, nullptr, 1), kUnknown);
  EXPECT_EQ(platform::GetLastOsError(), platform::kErrorInvalidParameter);
  EXPECT_EQ(t.file->GetSize(), 0);
}

TEST_P(BothKinds, OpenerIdsAreNeverReused) {
  FileUnderTest t(engine_, GetParam(), dir_);
  // Ids count up from 1 for the life of the object, also across a close of the last opener: 1, 2,
  // 3, then 4. An id kept too long thus cannot reach somebody else's opener.
  EXPECT_EQ(t.opener, 1);
  const std::int32_t second = t.file->OpenFile(false);
  EXPECT_EQ(second, 2);
  t.file->CloseFile(second);
  EXPECT_EQ(t.file->OpenFile(false), 3);
  t.file->CloseFile(t.opener);
  t.file->CloseFile(3);
  EXPECT_EQ(t.file->OpenCount(), 0);
  EXPECT_EQ(t.file->OpenFile(false), 4);
  // FindOpener gives the index in the list of present openers, not an id. Opener 4 is alone and
  // sits at 0; -1 means the id is not there.
  EXPECT_EQ(t.file->FindOpener(4), 0);
  EXPECT_EQ(t.file->FindOpener(2), -1);
  EXPECT_EQ(t.file->LastOpenerId(), 4);
}

TEST_P(BothKinds, CreatingUnderOpenersIsRefused) {
  FileUnderTest t(engine_, GetParam(), dir_);
  const Bytes data = Pattern(10, 6);
  ASSERT_EQ(t.file->WriteFile(t.opener, data.data(), 10), 10);
  // A create empties the file, so it must be refused while there is an opener, even the one that
  // created it. The size below shows that nothing was cut.
  EXPECT_EQ(t.file->CreateFile(), kAccessDenied);
  EXPECT_EQ(t.file->GetSize(), 10);
}

// ---------------------------------------------------------------------------
// Memory blocks

TEST(MemoryFile, WritingPastTheFirstBlockReservesTwo) {
  TDataEngine engine;
  TMemoryFile file(engine, "m.dat");
  const std::int32_t id = file.CreateFile();
  // Offset 65536 is the first byte of the second block, so a single byte there gives a size of
  // 65537 and needs two blocks, 131072 bytes.
  ASSERT_EQ(file.SeekFile(id, kFileSeekBegin, 65536), 65536);
  const std::uint8_t byte = 7;
  ASSERT_EQ(file.WriteFile(id, &byte, 1), 1);
  EXPECT_EQ(file.Capacity(), 131072);
  EXPECT_EQ(file.GetSize(), 65537);
}

TEST(MemoryFile, TruncationKeepsTheRoomAndZeroFreesIt) {
  TDataEngine engine;
  TMemoryFile file(engine, "m.dat");
  const std::int32_t id = file.CreateFile();
  const Bytes data = Pattern(200000, 7);
  ASSERT_EQ(file.WriteFile(id, data.data(), 200000), 200000);
  // 200000 bytes fill three blocks (196608) and part of a fourth.
  EXPECT_EQ(file.Capacity(), 4 * 65536);
  ASSERT_EQ(file.SeekFile(id, kFileSeekBegin, 10), 10);
  ASSERT_EQ(file.WriteFile(id, nullptr, 0), 0);
  EXPECT_EQ(file.GetSize(), 10);
  // Cutting down to 10 bytes keeps all four blocks for later growth; only a truncation to 0, as
  // below, gives them back.
  EXPECT_EQ(file.Capacity(), 4 * 65536);
  ASSERT_EQ(file.SeekFile(id, kFileSeekBegin, 0), 0);
  ASSERT_EQ(file.WriteFile(id, nullptr, 0), 0);
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(file.Capacity(), 0);
}

// What a truncation cut off never comes back when the file grows again.
TEST(MemoryFile, GrowingAfterATruncationReadsZeros) {
  TDataEngine engine;
  TMemoryFile file(engine, "m.dat");
  const std::int32_t id = file.CreateFile();
  const Bytes data(150000, 0xAB);
  ASSERT_EQ(file.WriteFile(id, data.data(), 150000), 150000);
  // The blocks stay reserved after this cut, so the old 0xAB bytes could still be in them. Growing
  // back to the former size must show zeros from byte 100 on.
  ASSERT_EQ(file.TruncateFileAt(id, 100), 0);
  ASSERT_EQ(file.TruncateFileAt(id, 150000), 0);
  Bytes got(150000);
  ASSERT_EQ(file.ReadFileAt(id, 0, got.data(), 150000), 150000);
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 100, [](auto b) { return b == 0xAB; }));
  EXPECT_TRUE(std::all_of(got.begin() + 100, got.end(), [](auto b) { return b == 0; }));
}

TEST(MemoryFile, GrowthPastTheLimitFailsWithoutChange) {
  TDataEngine engine;
  TMemoryFile file(engine, "m.dat");
  const std::int32_t id = file.CreateFile();
  const std::uint8_t byte = 1;
  ASSERT_EQ(file.WriteFile(id, &byte, 1), 1);
  // One byte at the limit would end one past it. The write, the extension and the direct capacity
  // request must each fail before they change the size or the reserved block.
  EXPECT_EQ(file.WriteFileAt(id, kMaxMemoryFileSize, &byte, 1),
            -static_cast<std::int32_t>(KORVEL_OSENOMEM));
  EXPECT_EQ(file.TruncateFileAt(id, kMaxMemoryFileSize + 1),
            -static_cast<std::int32_t>(KORVEL_OSENOMEM));
  EXPECT_FALSE(file.SetCapacity(kMaxMemoryFileSize + 1));
  EXPECT_EQ(file.GetSize(), 1);
  EXPECT_EQ(file.Capacity(), 65536);
}

// ---------------------------------------------------------------------------
// Byte-range locks

struct LockStep {
  bool lock;  // else unlock
  std::int64_t offset;
  std::int64_t length;
  bool expected;
};

TEST(MemoryFileLocks, FollowTheOverlapRules) {
  TDataEngine engine;
  TMemoryFile file(engine, "m.dat");
  ASSERT_GT(file.CreateFile(), 0);
  // The steps build on one another: each answer depends on the ranges that earlier steps left
  // locked, so they cannot be reordered or removed one by one. Ranges that only touch, such as
  // [100, 199] and [200, 209], do not conflict.
  const LockStep steps[] = {
      {true, 100, 100, true},  // [100, 199]
      {true, 150, 50, false},  // inside
      {true, 50, 51, false},   // ends on its first byte
      {true, 199, 1, false},   // its last byte
      {true, 100, 1, false},   // same start
      {true, 200, 10, true},   // right after: [200, 209]
      {true, 50, 50, true},    // right before: [50, 99]
      {true, 0, 1000, false},  // spans all
      {true, 0, 0, false},     // empty
      {true, -5, 10, false},   // negative
      {true, static_cast<std::int64_t>(platform::kMaxLockOffset), 1, true},
      {true, static_cast<std::int64_t>(platform::kMaxLockOffset), 2, false},
      {false, 100, 12345, true},  // any length removes the range at 100
      {true, 150, 50, true},      // now free
      {false, 100, 100, false},   // nothing starts at 100 any more
      {false, 150, 50, true},
  };
  int n = 0;
  for (const LockStep& s : steps) {
    const bool result =
        s.lock ? file.LockRange(s.offset, s.length) : file.UnlockRange(s.offset, s.length);
    EXPECT_EQ(result, s.expected) << "step " << n;
    ++n;
  }
  // Three ranges are left, sorted by start: 50, 200 and the one at the largest offset. 200 is
  // found at index 1. 120 is not a start, and the index is then where it would be inserted,
  // between 50 and 200, which is 1 again.
  std::size_t index = 0;
  EXPECT_TRUE(file.FindLockRange(200, index));
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(file.FindLockRange(120, index));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(file.LockRangeCount(), 3u);
}

// A randomized check of the lock list against a bitmap of locked bytes.
TEST(MemoryFileLocks, MatchALockedByteModel) {
  TDataEngine engine;
  TMemoryFile file(engine, "m.dat");
  ASSERT_GT(file.CreateFile(), 0);
  // Offsets reach 549 and lengths 40, so the last byte a range can cover is 588 and the 600
  // entries are enough.
  std::vector<bool> locked(600, false);
  std::vector<std::pair<std::int64_t, std::int64_t>> held;
  std::mt19937 random(77);
  for (int i = 0; i < 3000; ++i) {
    // Two draws in three try a lock, and so does any draw while nothing is held, which also keeps
    // the modulo by held.size() from dividing by zero.
    if (random() % 3 != 0 || held.empty()) {
      const std::int64_t offset = random() % 550;
      const std::int64_t length = 1 + random() % 40;
      bool free = true;
      // A lock may succeed only when all of its bytes are free; one shared byte is enough to
      // refuse it.
      for (std::int64_t b = offset; b < offset + length; ++b) free = free && !locked[b];
      ASSERT_EQ(file.LockRange(offset, length), free) << offset << "+" << length;
      if (free) {
        for (std::int64_t b = offset; b < offset + length; ++b) locked[b] = true;
        held.emplace_back(offset, length);
      }
    } else {
      const std::size_t k = random() % held.size();
      ASSERT_TRUE(file.UnlockRange(held[k].first, held[k].second));
      for (std::int64_t b = held[k].first; b < held[k].first + held[k].second; ++b) {
        locked[b] = false;
      }
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
    }
    // Equal counts also mean that neighbouring ranges are not merged: each lock taken stays an
    // entry of its own and can be released alone.
    ASSERT_EQ(file.LockRangeCount(), held.size());
  }
}

TEST(MemoryFileLocks, GoWithTheLastOpener) {
  TDataEngine engine;
  TMemoryFile file(engine, "m.dat");
  const std::int32_t id = file.CreateFile();
  ASSERT_TRUE(file.LockRange(10, 10));
  // LockRange names no opener, so the range belongs to the file and lasts until its last opener
  // closes. The object itself lives on and is opened again, without the range.
  file.CloseFile(id);
  ASSERT_GT(file.OpenFile(false), 0);
  EXPECT_TRUE(file.LockRange(10, 10));
}

TEST(PhysicalFileLocks, OverlapThroughTheSameObjectFails) {
  TDataEngine engine;
  testing::TempDir dir;
  TPhysicalFile file(engine, dir.file("locks.dat"));
  const std::int32_t first = file.CreateFile();
  ASSERT_GT(first, 0);
  const std::int32_t second = file.OpenFile(false);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(file.LockRange(100, 100));
  EXPECT_FALSE(file.LockRange(150, 50));
  EXPECT_FALSE(file.LockRange(100, 100));
  EXPECT_TRUE(file.LockRange(200, 10));
  // 2 to the power of 40 lies well past 32 bits, so an offset cut to its low half would lock byte
  // 0 instead.
  const std::int64_t beyond = 1LL << 40;
  EXPECT_TRUE(file.LockRange(beyond, 1));
  EXPECT_FALSE(file.UnlockRange(100, 50));  // disk files need the exact range
  EXPECT_TRUE(file.UnlockRange(100, 100));
  // Refused earlier as part of [100, 199]; it succeeds now because that whole range was released.
  EXPECT_TRUE(file.LockRange(150, 50));
  EXPECT_FALSE(file.LockRange(-1, 5));
  EXPECT_FALSE(file.LockRange(5, 0));
}

// Openers of one disk file share its handle, so the OS alone cannot tell
// their ranges apart: each opener's ranges are its own. A random mix of
// single-byte locks, unlocks and stretch releases by three openers, checked
// after every step against a model of who holds each byte: through the
// owner list and through the handle itself (a lock of the byte through the
// object fails exactly when someone holds it).
TEST(PhysicalFileLocks, EachOpenerReleasesOnlyItsOwnRanges) {
  TDataEngine engine;
  testing::TempDir dir;
  TPhysicalFile file(engine, dir.file("owners.dat"));
  // The elements of a braced list are evaluated from left to right, so the create runs before the
  // two opens that need the file to exist.
  std::vector<std::int32_t> openers = {file.CreateFile(), file.OpenFile(false), file.OpenFile(false)};
  for (const std::int32_t id : openers) ASSERT_GT(id, 0);
  constexpr int kBytes = 40;
  // The opener id that holds each byte, or 0 for none. Ids are positive, so 0 is free for this
  // use, and RangeOwner answers the same way.
  std::vector<std::int32_t> holder(kBytes, 0);
  std::mt19937 random(5);
  for (int step = 0; step < 1500; ++step) {
    const std::int32_t me = openers[random() % openers.size()];
    const int byte = static_cast<int>(random() % kBytes);
    const int roll = static_cast<int>(random() % 10);
    std::string what;
    if (roll < 5) {
      what = "lock";
      // The byte must be held by nobody: an opener that asks again for a byte of its own is
      // refused as well.
      EXPECT_EQ(file.LockRangeOf(me, byte, 1), holder[byte] == 0);
      if (holder[byte] == 0) holder[byte] = me;
    } else if (roll < 8) {
      what = "unlock";
      // Releasing succeeds only for the holder; a free byte and one of another opener are both
      // refused.
      EXPECT_EQ(file.UnlockRangeOf(me, byte, 1), holder[byte] == me);
      if (holder[byte] == me) holder[byte] = 0;
    } else {
      what = "stretch";
      // Clipped to the last modelled byte: a start at 35 with a draw of 14 would reach 49 and is
      // cut to 39.
      const int last = std::min(kBytes - 1, byte + static_cast<int>(random() % 15));
      // Succeeds even when the stretch holds nothing of this opener. Bytes of the others inside it
      // are passed over and stay locked.
      EXPECT_TRUE(file.UnlockRangesWithinOf(me, byte, last - byte + 1));
      for (int b = byte; b <= last; ++b) {
        if (holder[b] == me) holder[b] = 0;
      }
    }
    ASSERT_NO_THROW(file.CheckLockOwners());
    for (int b = 0; b < kBytes; ++b) {
      ASSERT_EQ(file.RangeOwner(b), holder[b]) << "step " << step << " " << what << " byte " << b;
      const bool free = file.LockRange(b, 1);
      // A probe that got the lock has to give it back at once, or the byte would count as held in
      // the steps that follow.
      if (free) {
        ASSERT_TRUE(file.UnlockRange(b, 1));
      }
      ASSERT_EQ(free, holder[b] == 0) << "step " << step << " " << what << " byte " << b;
    }
  }
}

// Folding ranges into one and splitting it again stay within the opener.
TEST(PhysicalFileLocks, FoldingInRefusesAnotherOpenersRange) {
  TDataEngine engine;
  testing::TempDir dir;
  TPhysicalFile file(engine, dir.file("fold.dat"));
  const std::int32_t a = file.CreateFile();
  const std::int32_t b = file.OpenFile(false);
  ASSERT_TRUE(file.LockRangeOf(a, 5, 1));
  ASSERT_TRUE(file.LockRangeOf(a, 9, 1));
  ASSERT_TRUE(file.LockRangeOf(b, 7, 1));
  // Over b's byte: refused, nothing changed.
  EXPECT_FALSE(file.LockRangeOverOf(a, 0, 20));
  EXPECT_EQ(file.RangeOwner(5), a);
  EXPECT_EQ(file.RangeOwner(7), b);
  // b's own release cannot take a's bytes, nor a's b's.
  EXPECT_FALSE(file.UnlockRangeOf(b, 5, 1));
  EXPECT_FALSE(file.UnlockRangeOf(a, 7, 1));
  ASSERT_TRUE(file.UnlockRangeOf(b, 7, 1));
  // Free of b: a folds its bytes into one range, then keeps byte 9 alone.
  ASSERT_TRUE(file.LockRangeOverOf(a, 0, 20));
  // Byte 0 was not locked by a before, so this shows that the fold covers all of [0, 19] and not
  // just the bytes 5 and 9.
  EXPECT_EQ(file.RangeOwner(0), a);
  EXPECT_FALSE(file.LockRangeOf(b, 7, 1));
  // b holds nothing in the range, so it cannot split what a holds.
  EXPECT_FALSE(file.UnlockRangeKeepingOf(b, 0, 20, {9}));
  // [0, 19] shrinks to the single byte 9. The bytes around it become free, which lets b take 7
  // again below.
  ASSERT_TRUE(file.UnlockRangeKeepingOf(a, 0, 20, {9}));
  EXPECT_EQ(file.RangeOwner(9), a);
  EXPECT_EQ(file.RangeOwner(0), 0);
  EXPECT_TRUE(file.LockRangeOf(b, 7, 1));
  EXPECT_NO_THROW(file.CheckLockOwners());
  // The last opener's close drops every range and its owner.
  file.CloseFile(a);
  file.CloseFile(b);
  EXPECT_EQ(file.RangeOwner(9), 0);
  EXPECT_NO_THROW(file.CheckLockOwners());
}

// Another process (exec'd: it inherits nothing of this one) is kept out of
// the ranges locked through the object, and gets them once they are free.
TEST(PhysicalFileLocks, AnotherProcessIsKeptOutByTheOsLock) {
  TDataEngine engine;
  testing::TempDir dir;
  const std::string path = dir.file("locks.dat");
  TPhysicalFile file(engine, path);
  const std::int32_t id = file.CreateFile();
  ASSERT_GT(id, 0);
  file.CloseFile(id);
  ASSERT_GT(file.OpenFile(false), 0);  // shared, so the probe can open it
  ASSERT_TRUE(file.LockRange(100, 100));
  // The largest offset that can be locked. It must reach the OS unchanged for the other process to
  // meet it there.
  const std::int64_t top = static_cast<std::int64_t>(platform::kMaxLockOffset);
  ASSERT_TRUE(file.LockRange(top, 1));
  // Runs the helper process, which tries to lock the given bytes of the same file and reports
  // whether it got them or met a conflict.
  auto probe = [&](std::int64_t offset, std::int64_t length) {
    return testing::RunLockProbe(testing::ProbeRequest{
        path, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)});
  };
  EXPECT_EQ(probe(199, 1), testing::kProbeConflict);
  // Covers 0 to 100 and so meets the locked range in its first byte only. With the probes of 199
  // and 200 this fixes both ends of [100, 199] exactly.
  EXPECT_EQ(probe(0, 101), testing::kProbeConflict);
  EXPECT_EQ(probe(top, 1), testing::kProbeConflict);
  EXPECT_EQ(probe(200, 1), testing::kProbeLocked);
  EXPECT_EQ(probe(top - 1, 1), testing::kProbeLocked);
  ASSERT_TRUE(file.UnlockRange(100, 100));
  EXPECT_EQ(probe(100, 100), testing::kProbeLocked);
}

// ---------------------------------------------------------------------------
// Disk files

TEST(PhysicalFile, AReadOnlyFileOpensReadOnly) {
  TDataEngine engine;
  testing::TempDir dir;
  const std::string path = dir.file("ro.dat");
  testing::WriteWholeFile(path, "0123456789");
  ASSERT_TRUE(platform::SetFileReadOnly(path, true));
  TPhysicalFile file(engine, path);
  // Asks for writing, yet the open succeeds with less: the attribute makes this opener read-only,
  // and a later write fails instead of the open.
  const std::int32_t id = file.OpenFile(false);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_TRUE(file.FileIsReadOnly());
  EXPECT_TRUE(file.OpenerReadOnly(id));
  char got[10];
  EXPECT_EQ(file.ReadFile(id, got, 10), 10);
  // The buffer has no terminating zero, so the length is given explicitly.
  EXPECT_EQ(std::string(got, 10), "0123456789");
  EXPECT_EQ(file.WriteFile(id, "x", 1), kAccessDenied);
  EXPECT_EQ(file.GetSize(), 10);
  file.CloseFile(id);
  // On Windows a file with the read-only attribute cannot be deleted, so it is cleared before the
  // temporary directory goes out of scope.
  EXPECT_TRUE(platform::SetFileReadOnly(path, false));
}

TEST(PhysicalFile, OpeningAMissingFileFails) {
  TDataEngine engine;
  testing::TempDir dir;
  TPhysicalFile file(engine, dir.file("missing.dat"));
  EXPECT_EQ(file.OpenFile(false), -static_cast<std::int32_t>(KORVEL_OSENOENT));
  EXPECT_EQ(file.OpenCount(), 0);
  // The result carries the code negated, while the engine keeps it as a positive pending code.
  // Both must name the same failure, and no opener may be left behind.
  EXPECT_EQ(engine.PendingOsErrorCode(), KORVEL_OSENOENT);
}

TEST(PhysicalFile, TruncatesFlushesRenamesAndDeletes) {
  TDataEngine engine;
  testing::TempDir dir;
  TPhysicalFile file(engine, dir.file("a.dat"));
  const std::int32_t id = file.CreateFile();
  const Bytes data = Pattern(1000, 8);
  ASSERT_EQ(file.WriteFile(id, data.data(), 1000), 1000);
  ASSERT_EQ(file.SeekFile(id, kFileSeekBegin, 300), 300);
  ASSERT_EQ(file.WriteFile(id, nullptr, 0), 0);
  EXPECT_TRUE(file.FlushFile());
  // Looks at the file by its path while the object still has it open, so the new length must
  // already have reached the file itself.
  EXPECT_EQ(testing::ReadWholeFile(dir.file("a.dat")).size(), 300u);
  EXPECT_EQ(file.RenameFile(dir.file("b.dat")), kAccessDenied);  // still open
  file.CloseFile(id);
  // The last close gives up the OS handle; the renames and the delete below depend on there being
  // no opener.
  EXPECT_EQ(file.Handle(), kInvalidOsFileHandle);
  testing::WriteWholeFile(dir.file("c.dat"), "taken");
  EXPECT_EQ(file.RenameFile(dir.file("c.dat")), kAccessDenied);  // never replaces
  EXPECT_EQ(file.RenameFile(dir.file("b.dat")), 0);
  // The object takes on the new name, so the delete below removes b.dat.
  EXPECT_EQ(file.FileName(), dir.file("b.dat"));
  EXPECT_EQ(testing::ReadWholeFile(dir.file("b.dat")).size(), 300u);
  EXPECT_EQ(file.DeleteFile(), 0);
  EXPECT_FALSE(FileExistsOf(dir.file("b.dat")));
  // Neither the refused rename nor the delete touched the file that already had the name.
  EXPECT_EQ(testing::ReadWholeFile(dir.file("c.dat")), "taken");
}

}  // namespace
}  // namespace korvel
