#pragma once

// A table with two BLOB fields and the steps a record write takes around
// the BLOB units: reading a stored record into a buffer, posting its BLOBs
// and storing the record in its slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "storage/table/blob_file.h"
#include "storage/table/data_file.h"

namespace korvel::testing {

class BlobFixture : public ::testing::Test, protected CursorFixture {
 protected:
  static constexpr std::int32_t kMemo = 2;
  static constexpr std::int32_t kPic = 3;

  // Id, Memo (with the given compression level) and Pic.
  void MakeTable(std::int32_t blockSize = 128, std::uint8_t compression = 0) {
    TTableDefinition definition;
    definition.BlobBlockSize = blockSize;
    FieldDescriptor memo = MakeField(2, "Memo", field_type::kBlob, 0, field_subtype::kMemo);
    memo.BlobCompression = compression;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger), memo,
                         MakeField(3, "Pic", field_type::kBlob, 0, field_subtype::kGraphic)};
    CreateTable("Claim", definition);
  }

  std::unique_ptr<TDataCursor> OpenClaim() {
    auto cursor = NewCursor("Claim");
    cursor->OpenCursor();
    return cursor;
  }

  // The stored record n as a record buffer, its own number in the link.
  static std::vector<std::uint8_t> ReadRecord(TDataCursor& cursor, std::int32_t n) {
    std::vector<std::uint8_t> out(cursor.RecordSize(), 0);
    cursor.BeginReadLock();
    TRecord* record = nullptr;
    if (!cursor.FetchRecord(n, true, record)) {
      cursor.EndReadLock();
      throw std::runtime_error("table changed");
    }
    std::memcpy(out.data(), record->Data(),
                static_cast<std::size_t>(std::min<std::int32_t>(record->DataSize(),
                                                                cursor.RecordSize())));
    cursor.ReleaseRecordBuffer(record);
    cursor.EndReadLock();
    return out;
  }

  // Posts the record's BLOBs and stores the record as slot n.
  static bool Post(TDataCursor& cursor, std::int32_t n, std::uint8_t* record) {
    cursor.BeginWriteLock();
    const bool written = cursor.PostRecordBlobs(record, false);
    TRecord* stored = nullptr;
    if (!cursor.FetchRecord(n, true, stored)) throw std::runtime_error("table changed");
    std::memcpy(stored->Data(), record,
                static_cast<std::size_t>(std::min<std::int32_t>(stored->DataSize(),
                                                                cursor.RecordSize())));
    stored->SetDirty(true);
    cursor.ReleaseRecordBuffer(stored);
    cursor.FlushBuffers({.BlobsChanged = true, .DataChanged = true});
    cursor.EndWriteLock();
    return written;
  }

  // The field's 8 stored bytes in a record buffer.
  static BlobReference ReferenceIn(TDataCursor& cursor, std::int32_t field,
                                   const std::uint8_t* record) {
    const std::uint16_t offset = cursor.GetStoredFieldDef(field).Offset;
    BlobReference reference;
    std::memcpy(&reference.FirstBlock, record + offset + 1, 4);
    std::memcpy(&reference.BlobID, record + offset + 5, 4);
    return reference;
  }
  static std::uint8_t HasValue(TDataCursor& cursor, std::int32_t field,
                               const std::uint8_t* record) {
    return record[cursor.GetStoredFieldDef(field).Offset];
  }

  // Opens, reads whole and frees the field's value.
  static std::vector<std::uint8_t> ReadValue(TDataCursor& cursor, std::int32_t field,
                                             std::uint8_t* record) {
    const std::int32_t size = cursor.OpenBlob(field, record, false, false, false, 1);
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    EXPECT_EQ(cursor.GetBlob(field, record, false, size, value.data(), 0), size);
    cursor.FreeBlob(field, record, true, false);
    return value;
  }

  // Replaces the field's value through a mode-2 buffer (left open).
  static void WriteValue(TDataCursor& cursor, std::int32_t field, std::uint8_t* record,
                         const std::vector<std::uint8_t>& value) {
    (void)cursor.OpenBlob(field, record, false, false, false, 2);
    cursor.TruncateBlob(field, record, false, 0);
    cursor.PutBlob(field, record, false, static_cast<std::int32_t>(value.size()), value.data(), 0);
  }

  // The blocks of a chain from `first` (bounded by the file's blocks).
  static std::vector<std::int32_t> Chain(TDataCursor& cursor, std::int32_t first) {
    std::vector<std::int32_t> blocks;
    const std::int32_t count = cursor.GetBlobBlockCount();
    for (std::int32_t n = first; n != 0 && static_cast<std::int32_t>(blocks.size()) <= count;) {
      blocks.push_back(n);
      TBlock* block = nullptr;
      if (!cursor.FetchBlobBlock(n, 1, block)) throw std::runtime_error("table changed");
      n = block->GetNextBlock();
      cursor.ReleaseBlobBlock(block);
    }
    return blocks;
  }
  static std::vector<std::int32_t> FreeChain(TDataCursor& cursor) {
    return Chain(cursor, cursor.Table()->BlobFile().GetHeader().Prefix.FreeChainHead);
  }

  // A value of `size` bytes: compressible text or noise.
  static std::vector<std::uint8_t> Bytes(std::size_t size, std::uint32_t seed,
                                         bool compressible = false) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
      x = x * 1103515245u + 12345u;
      out[i] = compressible ? static_cast<std::uint8_t>('a' + (i / 7 + seed) % 5)
                            : static_cast<std::uint8_t>(x >> 16);
    }
    return out;
  }
};

}  // namespace korvel::testing
