// Records with a BLOB field through the record writes: the open buffer's
// value is written with the record and only its reference reaches the
// file; a modify replaces it, a delete frees its blocks; a failing
// compression hook takes the whole append back.

#include <gtest/gtest.h>

#include <stdexcept>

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
  std::vector<std::uint8_t> Stored(std::int32_t n) {
    auto reader = Open();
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

}  // namespace
}  // namespace korvel::testing
