// The BLOB stream over a memo field of the table component, against a flat
// byte array as the model of the field's value.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "components/tables/korvel_blob_stream.h"
#include "components/tests/table_fixture.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using testing::MessageOf;
using testing::TableFixture;
using testing::TTestTable;

// Drives a BLOB stream over one memo field and checks what the stream reports, what a post stores
// and what a cancel leaves behind. The constructor writes one record through a first table object
// and leaves a second one open on it, so a test starts in browse state with an empty memo and must
// call Edit or Append before it opens a writing stream. Where an edit is posted, the stream is
// destroyed first, and the value is then read back through a fresh read stream. Two tests repeat
// edits past the cursor's limit of open BLOBs to show that none stays open.
class BlobStream : public TableFixture {
 protected:
  BlobStream() {
    CreateClaim();
    TTestTable& writer = NewTable();
    writer.Open();
    AddClaim(writer, 1, "P1", 1);
    writer.Close();
    table_ = &NewTable();
    table_->Open();
  }

  // Default fields are made again at each open: looked up each time.
  TBlobField& Notes() { return dynamic_cast<TBlobField&>(*table_->FieldByName("Notes")); }

  std::unique_ptr<TKORVELBlobStream> Stream(TBlobStreamMode mode) {
    return std::make_unique<TKORVELBlobStream>(Notes(), mode);
  }

  // Sizes the string from the stream, then reads exactly that many bytes, so an empty field gives
  // "". During an edit it returns the pending value, not the stored one, which the tests use to
  // compare the two.
  std::string ReadAll() {
    auto stream = Stream(TBlobStreamMode::bmRead);
    std::string text(static_cast<std::size_t>(stream->Size()), '\0');
    stream->ReadBuffer(text.data(), static_cast<std::int64_t>(text.size()));
    return text;
  }

  TTestTable* table_ = nullptr;
};

// The pieces grow as 1, 10, 37, 118 and so on. After eleven of them 398,540 bytes are written, and
// the twelfth, 797,158 by the formula, is cut to the 650,036 that remain.
TEST_F(BlobStream, AMegabyteWrittenPostedAndReadBackEqual) {
  std::vector<std::uint8_t> data(1 << 20);
  std::mt19937 random(3);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  table_->Edit();
  {
    auto stream = Stream(TBlobStreamMode::bmWrite);
    // In pieces of uneven size, as a copy loop writes.
    std::size_t done = 0;
    std::size_t piece = 1;
    while (done < data.size()) {
      const std::size_t n = std::min(piece, data.size() - done);
      stream->WriteBuffer(data.data() + done, static_cast<std::int64_t>(n));
      done += n;
      piece = piece * 3 + 7;
    }
    EXPECT_EQ(stream->Size(), static_cast<std::int64_t>(data.size()));
    stream->CheckInvariants();
  }
  table_->Post();
  table_->Close();
  // Reopening makes the comparison run on what the table stored rather than on buffers left over
  // from the edit.
  table_->Open();
  const std::string back = ReadAll();
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const std::uint8_t*>(back.data())));
}

// The seed is fixed, so a failing step number points to the same operation on the next run with
// the same library.
TEST_F(BlobStream, RandomWritesSeeksAndSizesFollowAByteArray) {
  std::vector<std::uint8_t> model;
  std::mt19937 random(9);
  table_->Edit();
  auto stream = Stream(TBlobStreamMode::bmReadWrite);
  for (int step = 0; step < 300; ++step) {
    const int action = static_cast<int>(random() % 4);
    if (action == 0) {
      // Offsets run from -1000 to 4999. A negative one must land at 0, and one past the end is
      // kept as it is, so that later writes and reads start beyond the data.
      const std::int64_t offset = static_cast<std::int64_t>(random() % 6000) - 1000;
      const std::int64_t position = stream->Seek(offset, TSeekOrigin::soBeginning);
      EXPECT_EQ(position, std::max<std::int64_t>(offset, 0));
    } else if (action == 1) {
      std::vector<std::uint8_t> bytes(random() % 700);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      const auto position = static_cast<std::size_t>(stream->Position());
      stream->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
      // A write beyond the end fills the gap with zeros: with 100 bytes held, 50 bytes written at
      // position 300 make the size 350, and bytes 100 to 299 are zero.
      if (model.size() < position + bytes.size()) model.resize(position + bytes.size(), 0);
      std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(position));
    } else if (action == 2) {
      const std::int64_t size = static_cast<std::int64_t>(random() % 5000);
      stream->SetSize(size);
      model.resize(static_cast<std::size_t>(size), 0);
    } else {
      // Taken before the read, because reading moves the position and the comparison needs the
      // place where it began.
      const std::int64_t position = stream->Position();
      std::vector<std::uint8_t> bytes(random() % 900);
      const std::int64_t read = stream->Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
      // A read is cut at the end of the data. With 1000 bytes held, asking for 500 at position 900
      // gives 100, and at position 1200 the difference of -200 is clamped to 0.
      const std::int64_t expected =
          std::clamp<std::int64_t>(static_cast<std::int64_t>(model.size()) - position, 0,
                                   static_cast<std::int64_t>(bytes.size()));
      ASSERT_EQ(read, expected) << step;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + read,
                             model.begin() + static_cast<std::ptrdiff_t>(position)))
          << step;
    }
    ASSERT_EQ(stream->Size(), static_cast<std::int64_t>(model.size())) << step;
    stream->CheckInvariants();
  }
  // The stream has to be gone before Post, and ReadAll then opens its own stream on the posted
  // record.
  stream.reset();
  table_->Post();
  const std::string back = ReadAll();
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), model);
}

TEST_F(BlobStream, AWriteStreamEmptiesTheFieldAtOnce) {
  table_->Edit();
  Notes().SetAsString("old text");
  table_->Post();
  table_->Edit();
  {
    // Opening in bmWrite is itself the change: the size is 0 and the stream counts as modified
    // before a byte is written, so the post stores an empty memo.
    auto stream = Stream(TBlobStreamMode::bmWrite);
    EXPECT_EQ(stream->Size(), 0);
    EXPECT_TRUE(stream->StreamModified());
  }
  table_->Post();
  EXPECT_EQ(ReadAll(), "");
}

TEST_F(BlobStream, ASecondStreamInTheSameEditSeesTheFirstsChange) {
  table_->Edit();
  {
    auto first = Stream(TBlobStreamMode::bmWrite);
    first->WriteBuffer("abcdef", 6);
  }
  {
    // bmReadWrite keeps the pending content, unlike bmWrite. Reading six bytes leaves the position
    // at 6, so "gh" is appended and not written over "ab".
    auto second = Stream(TBlobStreamMode::bmReadWrite);
    EXPECT_EQ(second->Size(), 6);
    char text[6] = {};
    second->ReadBuffer(text, 6);
    EXPECT_EQ(std::string(text, 6), "abcdef");
    second->WriteBuffer("gh", 2);
  }
  EXPECT_EQ(ReadAll(), "abcdefgh");
  // Both streams changed the edit alone, so cancelling brings back the empty memo of the fixture's
  // record.
  table_->Cancel();
  EXPECT_EQ(ReadAll(), "");
}

TEST_F(BlobStream, SeekPastTheEndThenWriteWritesThereAndNegativeSeeksLandAtZero) {
  table_->Edit();
  auto stream = Stream(TBlobStreamMode::bmReadWrite);
  stream->WriteBuffer("ab", 2);
  // The size is 2, so 10 past the end is 12. The single byte written there makes the size 13 and
  // leaves ten zero bytes between "ab" and "Z".
  EXPECT_EQ(stream->Seek(10, TSeekOrigin::soEnd), 12);
  stream->WriteBuffer("Z", 1);
  EXPECT_EQ(stream->Size(), 13);
  EXPECT_EQ(stream->Seek(-100, TSeekOrigin::soCurrent), 0);
  EXPECT_EQ(stream->Seek(-1, TSeekOrigin::soBeginning), 0);
  // This last seek also leaves the position at 0, where the 13-byte read below has to start.
  EXPECT_EQ(stream->Seek(-20, TSeekOrigin::soEnd), 0);
  std::string text(13, '?');
  stream->ReadBuffer(text.data(), 13);
  EXPECT_EQ(text, std::string("ab") + std::string(10, '\0') + "Z");
  // A 64-bit position never wraps: beyond a BLOB's 32-bit offsets a write
  // is refused with an engine error, nothing written.
  const std::int64_t far = stream->Seek(std::numeric_limits<std::int64_t>::max(), TSeekOrigin::soBeginning);
  // Adding 1000 to a position at the top of the range must stay put. A wrapped sum would be
  // negative and land at 0, where the following write would succeed.
  EXPECT_EQ(stream->Seek(1000, TSeekOrigin::soCurrent), far);
  EXPECT_THROW(stream->WriteBuffer("x", 1), EKORVELEngineError);
  EXPECT_EQ(stream->Read(text.data(), 1), 0);
  EXPECT_EQ(stream->Size(), 13);
}

TEST_F(BlobStream, SetSizeToTheSameSizeLeavesTheFieldUnmodified) {
  table_->Edit();
  Notes().SetAsString("12345");
  table_->Post();
  int changes = 0;
  // Set after the first value is posted, so that assignment is not counted. The handler belongs to
  // the field object, which is why the table is not reopened while changes are being counted.
  Notes().OnChange = [&](TField&) { ++changes; };
  table_->Edit();
  {
    auto stream = Stream(TBlobStreamMode::bmReadWrite);
    stream->SetSize(5);
    EXPECT_FALSE(stream->StreamModified());
  }
  // Checked after the stream's destruction, so a notification sent from there would be counted
  // too.
  EXPECT_EQ(changes, 0);
  {
    auto stream = Stream(TBlobStreamMode::bmReadWrite);
    stream->SetSize(3);
    EXPECT_TRUE(stream->StreamModified());
  }
  EXPECT_EQ(changes, 1);
  table_->Post();
  EXPECT_EQ(ReadAll(), "123");
}

// MessageOf returns "" when nothing is raised, so the bmRead line states that reading needs no
// edit state. The read-only case is tried inside an edit, where the field's own flag is the one
// reason left to refuse.
TEST_F(BlobStream, WriteModesNeedAnEditableRecordAndField) {
  EXPECT_EQ(MessageOf([&] { Stream(TBlobStreamMode::bmWrite); }), "Table is not in edit or insert mode");
  EXPECT_EQ(MessageOf([&] { Stream(TBlobStreamMode::bmReadWrite); }), "Table is not in edit or insert mode");
  EXPECT_EQ(MessageOf([&] { Stream(TBlobStreamMode::bmRead); }), "");
  Notes().SetReadOnly(true);
  table_->Edit();
  EXPECT_EQ(MessageOf([&] { Stream(TBlobStreamMode::bmWrite); }), "Field 'Notes' cannot be modified");
  table_->Cancel();
}

TEST_F(BlobStream, AStreamWhoseDataSetLostItsCursorStoresNothingAndSaysSo) {
  table_->Edit();
  auto stream = Stream(TBlobStreamMode::bmReadWrite);
  stream->WriteBuffer("abc", 3);
  table_->Close();
  // Write reports the loss by returning 0, while WriteBuffer turns the same shortfall into
  // EWriteError.
  EXPECT_EQ(stream->Write("def", 3), 0);
  EXPECT_THROW(stream->WriteBuffer("def", 3), EWriteError);
  char byte = 0;
  EXPECT_EQ(stream->Read(&byte, 1), 0);
  EXPECT_EQ(stream->Size(), 0);
  // The destructor runs while the table is still closed, and must neither fail nor store the "abc"
  // written before the close.
  stream.reset();
  table_->Open();
  EXPECT_EQ(ReadAll(), "");
}

TEST_F(BlobStream, CancelledEditsDoNotKeepTheirChangedBlobsOpen) {
  // More cancelled edits than the cursor may hold open BLOBs.
  for (std::size_t round = 0; round < TDataCursor::kMaxOpenBlobs + 5; ++round) {
    table_->Edit();
    {
      auto stream = Stream(TBlobStreamMode::bmWrite);
      stream->WriteBuffer("changed", 7);
    }
    table_->Cancel();
  }
  // Counted before ReadAll, which opens a BLOB of its own.
  EXPECT_EQ(table_->Cursor()->OpenBlobCount(), 0u);
  EXPECT_EQ(ReadAll(), "");
}

TEST_F(BlobStream, PostedEditsDoNotKeepTheirBlobsOpen) {
  std::string last;
  for (std::size_t round = 0; round < TDataCursor::kMaxOpenBlobs + 5; ++round) {
    // Edits of the record and new records by turns.
    if (round % 2 == 0) {
      table_->Edit();
    } else {
      table_->Append();
      // Gives each appended record its own number, 1001, 1003 and so on. The next even round then
      // edits the record just appended.
      table_->FieldByName("Number")->SetAsInteger(static_cast<std::int32_t>(1000 + round));
    }
    last = "value " + std::to_string(round);
    {
      auto stream = Stream(TBlobStreamMode::bmWrite);
      stream->WriteBuffer(last.data(), static_cast<std::int64_t>(last.size()));
    }
    {
      // A reader opened before the post sees the pending value, and it too must not leave a BLOB
      // open afterwards.
      auto reader = Stream(TBlobStreamMode::bmRead);
      EXPECT_EQ(reader->Size(), static_cast<std::int64_t>(last.size()));
    }
    table_->Post();
    EXPECT_EQ(ReadAll(), last);
  }
  EXPECT_EQ(table_->Cursor()->OpenBlobCount(), 0u);
}

}  // namespace
}  // namespace korvel
