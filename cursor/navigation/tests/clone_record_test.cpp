// Cloning the current record: every field copied, BLOB values into new
// write-mode buffers of the copy, auto-increment values left out, and the
// source BLOBs closed on every exit.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cursor/blobs/tests/blob_test_support.h"

namespace korvel {
namespace {

using testing::BlobFixture;
using testing::CodeOf;
using testing::MakeField;

class CloneRecordTest : public BlobFixture {
 protected:
  static constexpr std::int32_t kSeq = 4;
  static constexpr std::int32_t kName = 5;

  // Claim(Id, Memo, Pic, Seq auto-increment, Name) under the given name;
  // the writer opens it.
  void MakeTable(const std::string& name) {
    TTableDefinition definition;
    definition.BlobBlockSize = 128;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Memo", field_type::kBlob, 0, field_subtype::kMemo),
                         MakeField(3, "Pic", field_type::kBlob, 0, field_subtype::kGraphic),
                         MakeField(4, "Seq", field_type::kInteger, 0, field_subtype::kAutoInc),
                         MakeField(5, "Name", field_type::kString, 20)};
    CreateTable(name, definition);
    table_ = name;
    writer_ = Open();
  }

  // In natural order: the records here carry no index keys.
  std::unique_ptr<TDataCursor> Open() {
    auto cursor = NewCursor(table_);
    cursor->OpenCursor();
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    return cursor;
  }

  // A stored record with these values; an empty BLOB value is left null.
  std::int32_t AddRecord(std::int32_t id, std::int32_t seq, const std::string& name,
                         const std::vector<std::uint8_t>& memo,
                         const std::vector<std::uint8_t>& pic) {
    const std::int32_t n = Append(*writer_, 1)[0];
    std::vector<std::uint8_t> record = ReadRecord(*writer_, n);
    TDataCursor::SetRecordStatus(record.data(), kRecordInUse);
    writer_->SetFieldValue(1, record.data(), false, false, &id);
    writer_->SetFieldValue(kSeq, record.data(), false, true, &seq);
    writer_->SetFieldValue(kName, record.data(), false, false, name.c_str());
    if (!memo.empty()) WriteValue(*writer_, kMemo, record.data(), memo);
    if (!pic.empty()) WriteValue(*writer_, kPic, record.data(), pic);
    Post(*writer_, n, record.data());
    return n;
  }

  // A cursor opened after the records were stored, on the first one.
  std::unique_ptr<TDataCursor> ReaderOnFirst() {
    auto reader = Open();
    std::vector<std::uint8_t> out(reader->RecordSize());
    EXPECT_EQ(reader->GetNextRecord(out.data()), KORVEL_NONE);
    return reader;
  }

  static bool IsNull(TDataCursor& cursor, std::int32_t field, const std::uint8_t* record) {
    bool isNull = false;
    std::vector<std::uint8_t> value(64);
    cursor.GetFieldValue(field, record, isNull, value.data());
    return isNull;
  }

  std::string table_;
  std::unique_ptr<TDataCursor> writer_;
};

TEST_F(CloneRecordTest, CopiesFieldsAndBlobContentsIntoOpenWritableBuffers) {
  struct Case {
    std::size_t memoSize;
    std::size_t picSize;
  };
  // Values of one block, several blocks and none (null), in both fields.
  int table = 0;
  for (const Case c : {Case{1000, 20}, Case{0, 300}, Case{5, 0}, Case{0, 0}}) {
    SCOPED_TRACE(std::to_string(c.memoSize) + "/" + std::to_string(c.picSize));
    MakeTable("Claim" + std::to_string(++table));
    const auto memo = Bytes(c.memoSize, 7);
    const auto pic = Bytes(c.picSize, 8);
    const std::int32_t id = static_cast<std::int32_t>(c.memoSize + c.picSize);
    const std::int32_t n = AddRecord(id, 41, "Smith", memo, pic);
    auto reader = ReaderOnFirst();
    std::vector<std::uint8_t> before(reader->RecordSize());
    ASSERT_EQ(reader->GetCurRecord(before.data(), false), KORVEL_NONE);
    ASSERT_EQ(TDataCursor::GetRecordLink(before.data()), n) << "the first record is the new one";

    // The clone's buffer is cleared first: nothing of what it held stays.
    std::vector<std::uint8_t> clone(reader->RecordSize(), 0x5A);
    ASSERT_EQ(reader->CloneCurRecord(clone.data()), KORVEL_NONE);

    std::int32_t copiedId = 0;
    bool isNull = true;
    reader->GetFieldValue(1, clone.data(), isNull, &copiedId);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(copiedId, id);
    char name[21] = {};
    reader->GetFieldValue(kName, clone.data(), isNull, name);
    EXPECT_STREQ(name, "Smith");
    EXPECT_TRUE(IsNull(*reader, kSeq, clone.data())) << "auto-increment is left for the write";
    EXPECT_FALSE(IsNull(*reader, kSeq, before.data()));
    EXPECT_EQ(TDataCursor::GetRecordID(clone.data()), 0) << "no record identity is copied";

    // Each non-null BLOB is an open mode-2 buffer of the copy holding the
    // whole value; a null one stays null and unopened.
    std::size_t opened = 0;
    for (const auto& [field, value] :
         {std::pair{kMemo, std::cref(memo)}, std::pair{kPic, std::cref(pic)}}) {
      SCOPED_TRACE("field " + std::to_string(field));
      const BlobReference reference = ReferenceIn(*reader, field, clone.data());
      if (value.get().empty()) {
        EXPECT_EQ(HasValue(*reader, field, clone.data()), 0);
        EXPECT_EQ(reference.FirstBlock, 0);
        continue;
      }
      ++opened;
      EXPECT_LT(reference.FirstBlock, 0) << "the slot names an open buffer";
      ASSERT_NE(reader->FindOpenBlob(field, clone.data(), false), nullptr);
      std::vector<std::uint8_t> read(value.get().size() + 1);
      EXPECT_EQ(reader->GetBlob(field, clone.data(), false, static_cast<std::int32_t>(read.size()),
                                read.data(), 0),
                static_cast<std::int32_t>(value.get().size()));
      read.resize(value.get().size());
      EXPECT_EQ(read, value.get());
      // Writable: the copy's value is its own.
      reader->PutBlob(field, clone.data(), false, 1, "!", 0);
      EXPECT_EQ(ReadValue(*reader, field, ReadRecord(*reader, n).data()), value.get())
          << "the source keeps its value";
    }
    // Only the copies stay open: the sources were closed.
    EXPECT_EQ(reader->OpenBlobCount(), opened);
    ASSERT_NO_THROW(reader->CheckBlobInvariants());
    std::vector<std::uint8_t> after(reader->RecordSize());
    ASSERT_EQ(reader->GetCurRecord(after.data(), false), KORVEL_NONE);
    EXPECT_EQ(after, before) << "the current record's references are back";
    reader->FreeAllBlobs(true);
  }
}

TEST_F(CloneRecordTest, NoCurrentRecordGives8709AndCopiesNothing) {
  MakeTable("Claim");
  auto reader = Open();
  std::vector<std::uint8_t> clone(reader->RecordSize(), 0x5A);
  EXPECT_EQ(reader->CloneCurRecord(clone.data()), KORVEL_NOCURRREC);
  EXPECT_EQ(clone, std::vector<std::uint8_t>(reader->RecordSize(), 0x5A));
  EXPECT_EQ(reader->CloneCurRecord(nullptr), KORVEL_NOCURRREC);

  // With a record, a clone without a buffer only settles the position.
  AddRecord(3, 1, "Jones", Bytes(50, 1), {});
  auto other = ReaderOnFirst();
  EXPECT_EQ(other->CloneCurRecord(nullptr), KORVEL_NONE);
  EXPECT_EQ(other->OpenBlobCount(), 0u);
}

TEST_F(CloneRecordTest, TheSourceBlobIsClosedWhenTheCopyCannotBeOpened) {
  MakeTable("Claim");
  AddRecord(9, 2, "Brown", Bytes(400, 3), Bytes(10, 4));
  auto reader = ReaderOnFirst();
  std::vector<std::uint8_t> before(reader->RecordSize());
  ASSERT_EQ(reader->GetCurRecord(before.data(), false), KORVEL_NONE);
  // Fill the cursor's open buffers up to one short of the limit: the source
  // opens, the copy does not.
  std::vector<std::vector<std::uint8_t>> held(TDataCursor::kMaxOpenBlobs - 1, before);
  for (auto& record : held) (void)reader->OpenBlob(kPic, record.data(), false, false, false, 1);
  ASSERT_EQ(reader->OpenBlobCount(), TDataCursor::kMaxOpenBlobs - 1);

  std::vector<std::uint8_t> clone(reader->RecordSize());
  EXPECT_EQ(CodeOf([&] { (void)reader->CloneCurRecord(clone.data()); }), KORVEL_OPENBLOBLIMIT);
  EXPECT_EQ(reader->OpenBlobCount(), TDataCursor::kMaxOpenBlobs - 1) << "the source was closed";
  ASSERT_NO_THROW(reader->CheckBlobInvariants());
  std::vector<std::uint8_t> after(reader->RecordSize());
  ASSERT_EQ(reader->GetCurRecord(after.data(), false), KORVEL_NONE);
  EXPECT_EQ(after, before);
  reader->FreeAllBlobs(true);
}

}  // namespace
}  // namespace korvel
