#pragma once

// Stand-ins for what the index and BLOB file tests need around a table
// file: the owning table (ITableFileOwner, ITableFileContext) with its
// cipher, a shared file object that records the order of its writes and
// flushes, and a check for engine errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "storage/io/base_file.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/io/engine_file.h"
#include "storage/table/table_file_context.h"
#include "storage/format/table_format.h"
#include "testing/temp_dir.h"

namespace korvel::table_file_test {

// The table around one index or BLOB file.
class FakeTable : public ITableFileOwner, public ITableFileContext, public ITableRepairLog {
 public:
  explicit FakeTable(TDataEngine& engine) : engine_(engine) {}

  // ITableFileOwner
  bool InTransaction() const override { return inTransaction; }
  bool ForceBufferFlush() const override { return forceFlush; }
  bool StrictChangeDetection() const override { return strict; }
  void MarkTableWritten() override { written = true; }
  bool TableWritten() const override { return written; }
  std::string GetTableName() const override { return "Claim"; }
  std::string GetDatabaseName() const override { return "Data"; }

  // ITableFileContext
  bool GetEncrypted() const override { return cipher_ != nullptr; }
  void EncryptBuffer(void* data, std::size_t length) override {
    engine_.EncryptBuffer(*cipher_, data, length);
  }
  void DecryptBuffer(void* data, std::size_t length) override {
    engine_.DecryptBuffer(*cipher_, data, length);
  }
  std::int32_t GetIndexPageSize() const override { return pageSize; }
  std::int32_t GetBlobBlockSize() const override { return blockSize; }
  std::span<const FieldDescriptor> GetTableFields() const override { return fields; }
  std::int32_t GetPhysicalRecordCount() const override { return records; }
  std::int32_t GetPublishedLastBlobID() const override { return publishedBlobId; }

  // ITableRepairLog
  void LogRepairMessage(const std::string& text) override { log.push_back(text); }

  void SetPassword(const std::string& password) {
    TDigest key{};
    MD5String(password, key);
    cipher_ = engine_.InitCrypto(key);
  }

  bool inTransaction = false;
  bool forceFlush = false;
  bool strict = false;
  bool written = false;
  std::int32_t pageSize = 1024;
  std::int32_t blockSize = 512;
  std::int32_t records = 100000;
  std::int32_t publishedBlobId = std::numeric_limits<std::int32_t>::max();
  std::vector<FieldDescriptor> fields;
  std::vector<std::string> log;

 private:
  TDataEngine& engine_;
  std::unique_ptr<TCipherContext> cipher_;
};

// A field of the table with its stored size and offset filled in later by
// LayOut.
inline FieldDescriptor Field(std::int16_t number, const std::string& name, std::uint8_t type,
                             std::uint16_t declared = 0, std::uint8_t subType = 0) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.DeclaredSize = declared;
  return field;
}

inline void LayOut(std::vector<FieldDescriptor>& fields) {
  RecordLayout layout;
  ASSERT_EQ(AssignRecordLayout(fields, layout), KORVEL_NONE);
}

// Runs `body` and returns the engine error code it raised (0 when none).
inline ErrorCode EngineErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

// A file in memory that logs its writes, truncations and flushes, so a
// test can see in which order data and headers reached the "disk".
class RecordingFile final : public TBaseFile {
 public:
  RecordingFile(TDataEngine& engine, std::vector<std::uint8_t> contents)
      : TBaseFile(engine, "recorded"), bytes_(std::move(contents)) {
    size_ = static_cast<std::int64_t>(bytes_.size());
  }

  struct Event {
    char kind;  // 'w' write, 't' truncate, 'f' flush
    std::int64_t offset;
    std::int64_t length;
  };

  std::vector<Event>& Events() { return events_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

  bool FlushFile() override {
    events_.push_back({'f', 0, 0});
    return true;
  }

  // Every later write runs `failure` in place of writing: it returns the
  // failed write's result (-1, as a full disk gives) or throws.
  void FailWrites(std::function<std::int32_t()> failure) { failure_ = std::move(failure); }

 protected:
  std::int32_t DoRead(std::int64_t offset, void* buffer, std::int32_t count) override {
    if (offset >= size_) return 0;
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size_ - offset));
    std::memcpy(buffer, bytes_.data() + offset, static_cast<std::size_t>(n));
    return n;
  }
  std::int32_t DoWrite(std::int64_t offset, const void* buffer, std::int32_t count) override {
    if (failure_) return failure_();
    const std::int64_t end = offset + count;
    if (end > static_cast<std::int64_t>(bytes_.size()))
      bytes_.resize(static_cast<std::size_t>(end));
    std::memcpy(bytes_.data() + offset, buffer, static_cast<std::size_t>(count));
    size_ = std::max(size_, end);
    events_.push_back({'w', offset, count});
    return count;
  }
  std::int32_t DoSetEnd(std::int64_t size) override {
    bytes_.resize(static_cast<std::size_t>(size));
    size_ = size;
    events_.push_back({'t', size, 0});
    return 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<Event> events_;
  std::function<std::int32_t()> failure_;
};

// Reads a whole file as bytes / writes bytes over it.
inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  const std::string text = korvel::testing::ReadWholeFile(path);
  return {text.begin(), text.end()};
}
inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  korvel::testing::WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
}

// A reply made of the given parameters, in order.
class FakeReply : public IRemoteReply {
 public:
  std::vector<std::vector<std::uint8_t>> params;
  std::int32_t ReadReplyParam(void* buffer, std::int32_t capacity) override {
    if (next_ >= params.size()) return 0;
    const std::vector<std::uint8_t>& param = params[next_++];
    const auto n = std::min<std::size_t>(param.size(), static_cast<std::size_t>(capacity));
    std::memcpy(buffer, param.data(), n);
    return static_cast<std::int32_t>(param.size());
  }

 private:
  std::size_t next_ = 0;
};

}  // namespace korvel::table_file_test
