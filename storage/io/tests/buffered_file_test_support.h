#pragma once

// Test doubles for the engine-file and buffer-cache tests: a shared file
// over a byte vector whose transfers fail on demand, a table owner and a
// cursor that record what the cache asks of them, and a small table file
// over the cache.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "platform/last_error.h"
#include "storage/io/base_file.h"
#include "storage/io/buffered_file.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"

namespace korvel::testing {

// A shared file over a byte vector. Writes, reads and flushes fail on
// demand; writes may also come out short.
class FaultyFile final : public TBaseFile {
 public:
  FaultyFile(TDataEngine& engine, std::string name) : TBaseFile(engine, std::move(name)) {}

  std::vector<std::uint8_t> bytes;
  bool failWrites = false;
  // Writes that still succeed before failWrites takes over (-1: no limit).
  int writesBeforeFailure = -1;
  bool shortWrites = false;
  bool failReads = false;
  bool failFlush = false;
  int reads = 0;
  int writes = 0;
  int flushes = 0;
  // What reached the file object, in order: "write <offset>", "flush",
  // "failed flush" (failed writes are not recorded).
  std::vector<std::string> events;

  bool FlushFile() override {
    ++flushes;
    events.push_back(failFlush ? "failed flush" : "flush");
    return !failFlush;
  }

  // Puts bytes at an offset directly, as another process would.
  void Poke(std::int64_t offset, const void* data, std::size_t count) {
    if (bytes.size() < offset + count) bytes.resize(offset + count);
    std::memcpy(bytes.data() + offset, data, count);
    size_ = static_cast<std::int64_t>(bytes.size());
  }
  void Resize(std::size_t size) {
    bytes.resize(size);
    size_ = static_cast<std::int64_t>(size);
  }

 protected:
  std::int32_t DoRead(std::int64_t offset, void* buffer, std::int32_t count) override {
    ++reads;
    if (failReads) return FailWith(platform::kErrorIoDevice);
    const std::int32_t done = TBaseFile::DoRead(offset, buffer, count);
    if (done > 0) std::memcpy(buffer, bytes.data() + offset, static_cast<std::size_t>(done));
    return done;
  }
  std::int32_t DoWrite(std::int64_t offset, const void* buffer, std::int32_t count) override {
    ++writes;
    if (writesBeforeFailure == 0 || (failWrites && writesBeforeFailure < 0)) {
      return FailWith(platform::kErrorDiskFull);
    }
    if (writesBeforeFailure > 0) --writesBeforeFailure;
    if (shortWrites) count /= 2;
    events.push_back("write " + std::to_string(offset));
    if (bytes.size() < static_cast<std::size_t>(offset + count)) bytes.resize(offset + count);
    std::memcpy(bytes.data() + offset, buffer, static_cast<std::size_t>(count));
    static_cast<void>(TBaseFile::DoWrite(offset, buffer, count));
    return count;
  }
  std::int32_t DoSetEnd(std::int64_t size) override {
    bytes.resize(static_cast<std::size_t>(size));
    return TBaseFile::DoSetEnd(size);
  }
};

class FakeOwner final : public ITableFileOwner {
 public:
  bool inTransaction = false;
  bool forceFlush = false;
  bool strict = false;
  bool written = false;
  int markedWritten = 0;
  std::string table = "Customers";
  std::string database = "Sales";

  bool InTransaction() const override { return inTransaction; }
  bool ForceBufferFlush() const override { return forceFlush; }
  bool StrictChangeDetection() const override { return strict; }
  void MarkTableWritten() override {
    written = true;
    ++markedWritten;
  }
  bool TableWritten() const override { return written; }
  std::string GetTableName() const override { return table; }
  std::string GetDatabaseName() const override { return database; }
};

class FakeCursor final : public ICacheCursor {
 public:
  // What ReadLockTable does (it may discard the caches) and answers.
  std::function<bool()> onReadLock;
  std::int32_t readAhead = 1;
  int readLocks = 0;
  std::vector<std::uint8_t> directions;

  bool ReadLockTable() override {
    ++readLocks;
    return onReadLock ? onReadLock() : false;
  }
  std::int32_t GetReadAheadCount(std::uint8_t direction) override {
    directions.push_back(direction);
    return readAhead;
  }
};

enum class FileKind { Data, Index, Blob };

inline ErrorCode CorruptCode(FileKind kind) {
  switch (kind) {
    case FileKind::Data:
      return kDataBuffersCorrupt;
    case FileKind::Index:
      return kIndexBuffersCorrupt;
    case FileKind::Blob:
      return kBlobBuffersCorrupt;
  }
  return 0;
}

class TestFile;

// A buffer whose cleared image is a recognisable "free slot" pattern, and
// whose image load can be made to fail (as a deciphering failure would).
class TestBuffer final : public TBuffer {
 public:
  static constexpr std::uint8_t kClearByte = 0xEE;
  explicit TestBuffer(TBufferedFile& owner) : TBuffer(owner) {}
  void Clear(std::uint8_t argument) override {
    TBuffer::Clear(argument);
    if (AllocatedSize() > 0) std::memset(Data(), kClearByte, static_cast<std::size_t>(AllocatedSize()));
    clearArgument = argument;
  }
  void ReadImage(std::uint8_t* image) override;
  std::uint8_t clearArgument = 0;
};

// A table file: an 8-byte header (next number, update counter) at offset 0,
// buffers from `firstOffset`.
class TestFile final : public TBufferedFile {
 public:
  TestFile(TDataEngine& engine, ITableFileOwner& owner, FileKind kind = FileKind::Data,
           std::int32_t bufferSize = 32, std::int64_t firstOffset = 64)
      : TBufferedFile(engine, owner), kind(kind), bufferSize(bufferSize), firstOffset(firstOffset) {}
  ~TestFile() override {
    try {
      Close();
    } catch (...) {
    }
  }

  FileKind kind;
  std::int32_t bufferSize;
  std::int64_t firstOffset;
  std::int32_t nextNumber = 1;
  std::int32_t updateCounter = 0;
  std::int32_t maxBuffers = 8;
  std::int32_t readAheadLimit = 4;
  std::int32_t growStep = 4;
  bool failImageLoad = false;
  bool bridges = false;  // whether runs may carry clean buffers along

  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TestBuffer>(*this); }
  bool BridgesCleanBuffers() override { return bridges; }
  [[noreturn]] void RaiseBuffersCorrupt() override { RaiseTableError(CorruptCode(kind)); }
  void CheckTableFull() override {
    if (kind == FileKind::Data) RaiseIfTooManyBuffers();
    RaiseIfFileTooLarge();
  }
  void IncrementNextNumber() override { ++nextNumber; }
  std::int32_t GetMaxBuffers() override { return maxBuffers; }
  std::int32_t GetReadAheadLimit() override { return readAheadLimit; }
  std::int32_t GetBufferSize() override { return bufferSize; }
  std::int32_t GetPayloadSize() override { return bufferSize; }
  std::int64_t GetFirstBufferOffset() override { return firstOffset; }
  std::int32_t GetBufferCount() override { return nextNumber - 1; }
  std::int32_t GetUpdateCounter() override { return updateCounter; }
  std::int32_t GetRecentSearchDepth() override { return kind == FileKind::Index ? 2 : 4; }
  std::int32_t GetCacheGrowStep() override { return growStep; }
  std::int32_t GetReadAheadCount(ICacheCursor* cursor, std::uint8_t direction) override {
    if (cursor == nullptr || kind != FileKind::Data) return 1;
    return std::min(cursor->GetReadAheadCount(direction), ReadAheadLimit());
  }
  void ReadHeader() override {
    std::int32_t header[2] = {};
    ReadAt(0, header, sizeof header, false);
    nextNumber = header[0];
    updateCounter = header[1];
  }
  bool WriteHeader(bool) override {
    ++updateCounter;
    const std::int32_t header[2] = {nextNumber, updateCounter};
    WriteAt(0, header, sizeof header);
    TableOwner().MarkTableWritten();
    return true;
  }
  void MarkHeaderChanged() override { ++updateCounter; }
  void VerifyHeader() override {
    if (nextNumber < 1) RaiseTableError(KORVEL_HEADERCORRUPT);
  }
  bool RepairFile(ITableRepairLog*, bool) override { return true; }
  bool HeaderChanged() override {
    const std::int32_t before = updateCounter;
    ReadHeader();
    return before != updateCounter;
  }
  void EmptyFile() override {
    TBufferedFile::EmptyFile();
    nextNumber = 1;
  }

  // The file offset of buffer n.
  std::int64_t OffsetOf(std::int32_t n) const { return firstOffset + (n - 1LL) * bufferSize; }
};

inline void TestBuffer::ReadImage(std::uint8_t* image) {
  if (static_cast<TestFile&>(Owner()).failImageLoad) {
    throw std::runtime_error("image cannot be deciphered");
  }
  TBuffer::ReadImage(image);
}

// The engine code of whatever `action` raises; 0 when it raises nothing.
inline ErrorCode RaisedCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

}  // namespace korvel::testing
