// A shared table whose last write-back failed part-way: the chain a changed
// BLOB value gave up was freed in memory, after the record and the data
// header had reached the file (the change is published), but the BLOB
// file's writes failed (a full disk). The change stands: taking it back
// would leave the record on a freed chain. Only the BLOB file then holds
// changes; closing the table must write them (under the table's write
// lock), so that the freed blocks are found free when it is opened again.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "cursor/blobs/tests/blob_test_support.h"
#include "platform/file.h"

namespace korvel {
namespace {

using testing::BlobFixture;
using testing::CodeOf;
using platform::SetWriteHookForTesting;

// The file a descriptor names.
std::string FileOf(int fd) {
  char path[512] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Armed, the disk fills up for the BLOB file once the data file's header
// has been written: the step that frees a replaced chain fails, and only it.
std::atomic<bool> armed{false};
std::atomic<bool> headerWritten{false};
std::atomic<int> refused{0};

std::int64_t FullForBlobsAfterTheHeader(int fd, const void* buffer, std::size_t count,
                                        std::int64_t offset) {
  if (armed) {
    const std::string file = FileOf(fd);
    if (EndsWith(file, ".dat") && offset == 0) headerWritten = true;
    if (headerWritten && EndsWith(file, ".blb")) {
      ++refused;
      errno = ENOSPC;
      return -1;
    }
  }
  return ::pwrite(fd, buffer, count, offset);
}

class BlobCloseWriteBackTest : public BlobFixture {
 protected:
  void SetUp() override { MakeTable(128); }
  void TearDown() override {
    SetWriteHookForTesting(nullptr);
    armed = false;
  }

  // The record buffer of the cursor's first record.
  static std::vector<std::uint8_t> First(TDataCursor& cursor) {
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    cursor.SetToBegin();
    EXPECT_EQ(cursor.GetNextRecord(record.data()), KORVEL_NONE);
    return record;
  }
};

TEST_F(BlobCloseWriteBackTest, AClosingTableWritesTheBlobChangesAFailedWriteBackLeft) {
  std::vector<std::int32_t> oldChain;
  {
    auto cursor = OpenClaim();
    ASSERT_FALSE(cursor->Exclusive());
    std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
    cursor->InitRecordBuffer(record.data());
    const std::int32_t id = 1;
    cursor->SetFieldValue(1, record.data(), false, false, &id);
    WriteValue(*cursor, kMemo, record.data(), Bytes(1000, 1));
    cursor->AppendRecord(record.data(), true, false, false, false, true);
    cursor->FreeAllBlobs(true);
    record = First(*cursor);
    oldChain = Chain(*cursor, ReferenceIn(*cursor, kMemo, record.data()).FirstBlock);
    ASSERT_GT(oldChain.size(), 2u);
    ASSERT_TRUE(FreeChain(*cursor).empty());

    // A shorter value takes a new block; the old chain is freed after the
    // data header, and that write fails.
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), KORVEL_NONE);
    WriteValue(*cursor, kMemo, record.data(), Bytes(10, 2));
    headerWritten = false;
    refused = 0;
    armed = true;
    SetWriteHookForTesting(&FullForBlobsAfterTheHeader);
    EXPECT_EQ(CodeOf([&] { cursor->ModifyRecord(record.data(), true, false, true); }), KORVEL_NONE);
    SetWriteHookForTesting(nullptr);
    armed = false;
    ASSERT_TRUE(headerWritten);
    ASSERT_GT(refused, 0);
    cursor->FreeAllBlobs(false);
    TBlobFile& blobs = cursor->Table()->BlobFile();
    EXPECT_TRUE(blobs.HasDirtyBuffers() || blobs.HeaderIsChanged());
    // The cursor reads the new value meanwhile.
    record = First(*cursor);
    EXPECT_EQ(ReadValue(*cursor, kMemo, record.data()), Bytes(10, 2));
    // The close finds the BLOB file alone holding changes.
    cursor->CloseCursor(true);
  }

  auto cursor = OpenClaim();
  std::vector<std::uint8_t> record = First(*cursor);
  EXPECT_EQ(ReadValue(*cursor, kMemo, record.data()), Bytes(10, 2));
  std::vector<std::int32_t> freed = FreeChain(*cursor);
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, oldChain);
  // The freed blocks serve the next value: the file does not grow.
  const std::int32_t blocks = cursor->GetBlobBlockCount();
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), KORVEL_NONE);
  WriteValue(*cursor, kMemo, record.data(), Bytes(900, 3));
  cursor->ModifyRecord(record.data(), true, false, true);
  cursor->FreeAllBlobs(true);
  EXPECT_EQ(cursor->GetBlobBlockCount(), blocks);
  record = First(*cursor);
  EXPECT_EQ(ReadValue(*cursor, kMemo, record.data()), Bytes(900, 3));
}

}  // namespace
}  // namespace korvel
