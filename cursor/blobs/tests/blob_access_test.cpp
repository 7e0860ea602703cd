// Opening, sharing, freeing and writing BLOB buffers: the rules callers
// rely on, the errors of bad handles and lengths, and what a post leaves.

#include <climits>
#include <functional>

#include "cursor/blobs/tests/blob_test_support.h"
#include "foundation/safe_object.h"

namespace korvel {
namespace {

using testing::BlobFixture;
using testing::CodeOf;

// Every test starts from a new table with one appended record and works through a private image of
// it. Opens write negated handle ids into that image, a post puts stored references back, and the
// tests compare the image, the cursor's buffer list and the chains in the BLOB file after each
// step.
class BlobAccessTest : public BlobFixture {
 protected:
  void SetUp() override {
    MakeTable(512);
    cursor_ = OpenClaim();
    // n_ is the physical record number; buffers opened from this record's image report it as
    // RecordNumber, which is what a post checks.
    n_ = Append(*cursor_, 1)[0];
    record_ = ReadRecord(*cursor_, n_);
  }
  // Points into record_, so it goes stale if the vector is reassigned or resized. Calls that open
  // or free a field change the image through it.
  std::uint8_t* Rec() { return record_.data(); }

  std::unique_ptr<TDataCursor> cursor_;
  std::int32_t n_ = 0;
  // Whether a field counts as open is kept here, in the first-block slot, not in the stored
  // record. A second image of the same record has its own slots and so gets its own buffers.
  std::vector<std::uint8_t> record_;
};

// Takes one field through 1000 bytes, then 10, then none. Each post must leave the earlier chain
// whole until its replacement is in place, so block numbers and the free chain are checked after
// each.
TEST_F(BlobAccessTest, AThousandBytesTakeThreeBlocksAndAShrunkValueTakesANewOneFreeingThem) {
  WriteValue(*cursor_, kMemo, Rec(), Bytes(1000, 1));
  EXPECT_TRUE(Post(*cursor_, n_, Rec()));
  // The post has replaced the handle in the image by the stored reference, so the slot can be read
  // as a block number here.
  const BlobReference reference = ReferenceIn(*cursor_, kMemo, Rec());
  const std::vector<std::int32_t> chain = Chain(*cursor_, reference.FirstBlock);
  ASSERT_EQ(chain.size(), 3u);
  // Pairs of used bytes and recorded value size: 494 + 494 + 12 = 1000. The first block alone
  // carries the whole size; the later ones hold 0 there.
  const std::vector<std::pair<int, int>> expected{{494, 1000}, {494, 0}, {12, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    TBlock* block = nullptr;
    ASSERT_TRUE(cursor_->FetchBlobBlock(chain[i], 1, block));
    EXPECT_EQ(block->GetUsedBytes(), expected[i].first);
    EXPECT_EQ(block->GetBlobSize(), expected[i].second);
    EXPECT_EQ(block->GetBlobID(), reference.BlobID);
    cursor_->ReleaseBlobBlock(block);
  }
  // The field had no chain before this post, so there was nothing to free.
  EXPECT_TRUE(FreeChain(*cursor_).empty());
  // This drops the buffers without touching any record image. It may come only after the post has
  // put the reference back: a handle left in the slot would make the next OpenBlob raise
  // KORVEL_INVALIDBLOBOFFSET.
  cursor_->FreeAllBlobs(true);

  (void)cursor_->OpenBlob(kMemo, Rec(), false, false, false, 2);
  cursor_->TruncateBlob(kMemo, Rec(), false, 10);
  Post(*cursor_, n_, Rec());
  const BlobReference after = ReferenceIn(*cursor_, kMemo, Rec());
  // The changed value takes a block of its own; the old chain is freed
  // once the post's data header is written.
  EXPECT_EQ(after.FirstBlock, 4) << "the changed value takes a new block";
  // A reader still holding the old reference relies on the id differing to notice that its chain
  // was replaced.
  EXPECT_NE(after.BlobID, reference.BlobID) << "a changed value takes a new id";
  EXPECT_EQ(Chain(*cursor_, after.FirstBlock).size(), 1u);
  std::vector<std::int32_t> freed = FreeChain(*cursor_);
  // The free chain's order is not part of the check. The old chain needs no sort, as a new file
  // gave it blocks 1, 2 and 3 in order.
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, chain);
  // Three freed blocks plus the one in use: freeing a chain does not shrink the BLOB file.
  EXPECT_EQ(cursor_->GetBlobBlockCount(), 4);
  auto stored = ReadRecord(*cursor_, n_);
  const auto whole = Bytes(1000, 1);
  const std::vector<std::uint8_t> expectedValue(whole.begin(), whole.begin() + 10);
  EXPECT_EQ(ReadValue(*cursor_, kMemo, stored.data()), expectedValue);

  // Emptied: no chain, no value, every block free.
  cursor_->FreeAllBlobs(true);
  (void)cursor_->OpenBlob(kMemo, Rec(), false, false, false, 2);
  // Size 0 takes the other branch of SaveModifiedBlobs: the chain is freed, none is written, and
  // the reference's first block becomes 0, which also clears the has-value byte.
  cursor_->TruncateBlob(kMemo, Rec(), false, 0);
  Post(*cursor_, n_, Rec());
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, Rec()).FirstBlock, 0);
  EXPECT_EQ(HasValue(*cursor_, kMemo, Rec()), 0);
  // The three blocks freed by the second post and block 4 freed by this one.
  EXPECT_EQ(FreeChain(*cursor_).size(), 4u);
  stored = ReadRecord(*cursor_, n_);
  EXPECT_TRUE(ReadValue(*cursor_, kMemo, stored.data()).empty());
}

// Ids are taken by AssignNewBlobIds in field order and kept as pending ids. SaveModifiedBlobs must
// use those rather than take its own, or the counter would end at last + 4 instead of last + 2.
TEST_F(BlobAccessTest, EachChangedValueOfAPostTakesOneNewId) {
  const std::int32_t last = cursor_->Table()->GetDataHeader().LastBlobID;
  WriteValue(*cursor_, kMemo, Rec(), Bytes(200, 31));
  WriteValue(*cursor_, kPic, Rec(), Bytes(20, 32));
  Post(*cursor_, n_, Rec());
  EXPECT_EQ(cursor_->Table()->GetDataHeader().LastBlobID, last + 2);
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, Rec()).BlobID, last + 1);
  EXPECT_EQ(ReferenceIn(*cursor_, kPic, Rec()).BlobID, last + 2);
  cursor_->FreeAllBlobs(true);
  // Written without ids assigned first: the write takes one itself.
  (void)cursor_->OpenBlob(kPic, Rec(), false, false, false, 2);
  cursor_->PutBlob(kPic, Rec(), false, 1, "x", 0);
  // No pending id exists for this new buffer, so SaveModifiedBlobs draws last + 3 from the
  // counter. It also opens a write bracket of its own, inside this one.
  cursor_->BeginWriteLock();
  EXPECT_TRUE(cursor_->SaveModifiedBlobs());
  cursor_->EndWriteLock();
  // SaveModifiedBlobs changes the buffer only; the image still holds the handle until this call
  // copies the new reference into it.
  cursor_->RestoreBlobReferences(Rec(), false);
  EXPECT_EQ(ReferenceIn(*cursor_, kPic, Rec()).BlobID, last + 3);
}

// The value is never posted here, so the reads are served by the open, modified buffer.
TEST_F(BlobAccessTest, ReadsAtAndPastTheEnd) {
  const auto value = Bytes(700, 2);
  WriteValue(*cursor_, kMemo, Rec(), value);
  struct Case {
    std::int32_t offset, count, expected;
  };
  // With 700 bytes, offset 699 leaves one byte and offset 700 none. At offset INT32_MAX, adding
  // the count would overflow 32 bits, so the end must not be found by a plain sum.
  for (const Case c : {Case{0, 700, 700}, Case{0, 5000, 700}, Case{699, 10, 1}, Case{700, 10, 0},
                       Case{701, 10, 0}, Case{INT32_MAX, INT32_MAX, 0}, Case{100, 0, 0}}) {
    // The cap keeps the INT32_MAX case from allocating that much, and the extra byte gives the
    // zero-count case a real destination.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min(c.count, 5000)) + 1, 0);
    EXPECT_EQ(cursor_->GetBlob(kMemo, Rec(), false, std::min(c.count, 5000), out.data(), c.offset),
              c.expected)
        << c.offset << "+" << c.count;
    if (c.expected > 0) {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.expected, value.begin() + c.offset));
    }
  }
}

// Sharing goes through the slot: the second open finds the negated handle there and adds a
// reference instead of reading the chain again.
TEST_F(BlobAccessTest, TwoOpensShareOneBufferFreedBySecondFree) {
  WriteValue(*cursor_, kPic, Rec(), Bytes(50, 3));
  Post(*cursor_, n_, Rec());
  cursor_->FreeAllBlobs(true);
  const BlobReference stored = ReferenceIn(*cursor_, kPic, Rec());
  EXPECT_EQ(cursor_->OpenBlob(kPic, Rec(), false, false, false, 1), 50);
  const std::int32_t slot = ReferenceIn(*cursor_, kPic, Rec()).FirstBlock;
  ASSERT_LT(slot, 0) << "the slot names the buffer";
  TBlobBuffer& buffer = cursor_->GetOpenBlob(slot);
  EXPECT_EQ(static_cast<std::int32_t>(buffer.Id()), -slot) << "the slot holds the handle id";
  EXPECT_EQ(buffer.Original(), Bytes(50, 3)) << "the value as read is the previous value";
  EXPECT_EQ(buffer.Reference().FirstBlock, stored.FirstBlock);
  EXPECT_EQ(buffer.RecordNumber(), n_);
  EXPECT_FALSE(buffer.Modified());
  EXPECT_EQ(TSafeObject::FromIdAs<TBlobBuffer>(buffer.Id()), &buffer);
  EXPECT_EQ(cursor_->OpenBlob(kPic, Rec(), false, false, false, 1), 50);
  EXPECT_EQ(cursor_->OpenBlobCount(), 1u);
  EXPECT_EQ(ReferenceIn(*cursor_, kPic, Rec()).FirstBlock, slot);
  // The count falls from 2 to 1, so the buffer stays and the slot must go on naming it.
  cursor_->FreeBlob(kPic, Rec(), true, false);
  EXPECT_EQ(cursor_->OpenBlobCount(), 1u);
  EXPECT_EQ(ReferenceIn(*cursor_, kPic, Rec()).FirstBlock, slot);
  // Copied now because the next free destroys the buffer and leaves the reference to it dangling.
  const std::uint32_t id = buffer.Id();
  cursor_->FreeBlob(kPic, Rec(), true, false);
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
  EXPECT_EQ(TSafeObject::FromId(id), nullptr);
  EXPECT_EQ(ReferenceIn(*cursor_, kPic, Rec()).FirstBlock, stored.FirstBlock);
  EXPECT_EQ(ReferenceIn(*cursor_, kPic, Rec()).BlobID, stored.BlobID);
  // The slot holds a stored reference again, which names no buffer, so one free too many raises
  // instead of touching the chain.
  EXPECT_EQ(CodeOf([&] { cursor_->FreeBlob(kPic, Rec(), true, false); }),
            KORVEL_INVALIDBLOBHANDLE);
}

// kMemo is open for reading and empty, kPic for writing with 10 bytes, so each refused call has a
// known state to leave unchanged.
TEST_F(BlobAccessTest, BadHandlesAndLengthsRaise) {
  (void)cursor_->OpenBlob(kMemo, Rec(), false, false, false, 1);
  (void)cursor_->OpenBlob(kPic, Rec(), false, false, false, 2);
  cursor_->PutBlob(kPic, Rec(), false, 10, Bytes(10, 4).data(), 0);
  const std::uint8_t byte = 7;
  std::uint8_t out[8];
  struct Case {
    const char* what;
    std::function<void()> action;
    ErrorCode code;
  };
  // The modes 0 and 4 are refused before the slot is looked at, even though kMemo is already open.
  // INT32_MIN is its own case because it has no positive counterpart in 32 bits, so it cannot
  // simply be negated into a handle id.
  const std::vector<Case> cases{
      {"put in read mode", [&] { cursor_->PutBlob(kMemo, Rec(), false, 1, &byte, 0); },
       KORVEL_INVALIDBLOBHANDLE},
      {"truncate in read mode", [&] { cursor_->TruncateBlob(kMemo, Rec(), false, 0); },
       KORVEL_INVALIDBLOBHANDLE},
      {"negative get offset", [&] { (void)cursor_->GetBlob(kPic, Rec(), false, 1, out, -1); },
       KORVEL_INVALIDBLOBLEN},
      {"negative get count", [&] { (void)cursor_->GetBlob(kPic, Rec(), false, -1, out, 0); },
       KORVEL_INVALIDBLOBLEN},
      {"negative put offset", [&] { cursor_->PutBlob(kPic, Rec(), false, 1, &byte, -1); },
       KORVEL_INVALIDBLOBLEN},
      {"negative put count", [&] { cursor_->PutBlob(kPic, Rec(), false, -5, &byte, 0); },
       KORVEL_INVALIDBLOBLEN},
      {"overflowing put end", [&] { cursor_->PutBlob(kPic, Rec(), false, 2, &byte, INT32_MAX); },
       KORVEL_INVALIDBLOBLEN},
      {"negative truncate", [&] { cursor_->TruncateBlob(kPic, Rec(), false, -1); },
       KORVEL_INVALIDBLOBLEN},
      {"not a BLOB field", [&] { (void)cursor_->OpenBlob(1, Rec(), false, false, false, 1); },
       KORVEL_NOTABLOB},
      {"mode 0", [&] { (void)cursor_->OpenBlob(kMemo, Rec(), false, false, false, 0); },
       KORVEL_INVALIDBLOBHANDLE},
      {"mode 4", [&] { (void)cursor_->OpenBlob(kMemo, Rec(), false, false, false, 4); },
       KORVEL_INVALIDBLOBHANDLE},
      {"put from nowhere", [&] { cursor_->PutBlob(kPic, Rec(), false, 3, nullptr, 0); },
       KORVEL_INVALIDBLOBLEN},
      {"size of an unopened field", [&] {
         // The field is open through record_, but this image was read from the table and its slot
         // carries no handle, so for this image the field is not open.
         std::vector<std::uint8_t> fresh = ReadRecord(*cursor_, n_);
         (void)cursor_->GetBlobSize(kMemo, fresh.data(), false);
       }, KORVEL_INVALIDBLOBHANDLE},
      {"no such handle", [&] { (void)cursor_->GetOpenBlob(-123456); }, KORVEL_INVALIDBLOBHANDLE},
      {"a positive slot", [&] { (void)cursor_->GetOpenBlob(5); }, KORVEL_INVALIDBLOBHANDLE},
      {"the lowest slot", [&] { (void)cursor_->GetOpenBlob(INT32_MIN); },
       KORVEL_INVALIDBLOBHANDLE},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.action), c.code) << c.what;
  // Nothing of the refused calls changed the values.
  EXPECT_EQ(cursor_->GetBlobSize(kMemo, Rec(), false), 0);
  EXPECT_EQ(cursor_->GetBlobSize(kPic, Rec(), false), 10);
  // The refused put and truncate must not leave the modified mark set, or the next post would
  // write the field.
  EXPECT_FALSE(cursor_->GetOpenBlob(ReferenceIn(*cursor_, kMemo, Rec()).FirstBlock).Modified());

  // A slot naming no buffer of this cursor: another cursor's handle.
  auto other = OpenClaim();
  // The copy carries handles that belong to cursor_. The other cursor looks them up in its own
  // list, finds nothing, and reports a different code for the open than for the free.
  std::vector<std::uint8_t> copy = record_;
  EXPECT_EQ(CodeOf([&] { (void)other->OpenBlob(kPic, copy.data(), false, false, false, 1); }),
            KORVEL_INVALIDBLOBOFFSET);
  EXPECT_EQ(CodeOf([&] { other->FreeBlob(kPic, copy.data(), true, false); }),
            KORVEL_INVALIDBLOBHANDLE);
  cursor_->CheckBlobInvariants();
}

// Mode 3 matters most here: a post skips mode-3 buffers, so without the switch to mode 2 the
// written value would be lost.
TEST_F(BlobAccessTest, AWriteModeOpenOfAReadBufferMakesItWritable) {
  for (const std::uint8_t first : {std::uint8_t{1}, std::uint8_t{3}}) {
    std::vector<std::uint8_t> record = ReadRecord(*cursor_, n_);
    (void)cursor_->OpenBlob(kMemo, record.data(), false, false, false, first);
    const auto value = Bytes(30, first);
    EXPECT_EQ(CodeOf([&] { cursor_->PutBlob(kMemo, record.data(), false, 30, value.data(), 0); }),
              KORVEL_INVALIDBLOBHANDLE);
    (void)cursor_->OpenBlob(kMemo, record.data(), false, false, false, 2);
    cursor_->PutBlob(kMemo, record.data(), false, 30, value.data(), 0);
    Post(*cursor_, n_, record.data());
    // Two opens left two references on the buffer; freeing all removes it whatever its count.
    cursor_->FreeAllBlobs(true);
    std::vector<std::uint8_t> stored = ReadRecord(*cursor_, n_);
    EXPECT_EQ(ReadValue(*cursor_, kMemo, stored.data()), value) << "first mode " << int{first};
  }
}

TEST_F(BlobAccessTest, TheOpenLimitIs128Buffers) {
  // Separate images of one record do not share buffers, so 64 images with two fields each give
  // 128. The last image is kept for the open beyond the limit.
  std::vector<std::vector<std::uint8_t>> records(65, record_);
  for (std::size_t i = 0; i < 64; ++i) {
    (void)cursor_->OpenBlob(kMemo, records[i].data(), false, false, false, 1);
    (void)cursor_->OpenBlob(kPic, records[i].data(), false, false, false, 1);
  }
  EXPECT_EQ(cursor_->OpenBlobCount(), 128u);
  // This image's slot holds no handle, so the open needs a new buffer and meets the limit.
  // Attaching returns before that check.
  EXPECT_EQ(CodeOf([&] { (void)cursor_->OpenBlob(kMemo, records[64].data(), false, false, false,
                                                1); }),
            KORVEL_OPENBLOBLIMIT);
  // Attaching to an open buffer still works at the limit.
  EXPECT_EQ(cursor_->OpenBlob(kMemo, records[0].data(), false, false, false, 1), 0);
  cursor_->CheckBlobInvariants();
  // Closing frees them all.
  const std::uint32_t id = cursor_->GetOpenBlob(ReferenceIn(*cursor_, kMemo,
                                                            records[0].data()).FirstBlock).Id();
  // Closing must free the buffers although the images still hold their handles; the id saved above
  // shows that the object itself is gone.
  cursor_->CloseCursor();
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
  EXPECT_EQ(TSafeObject::FromId(id), nullptr);
}

// A lasting open of a transient buffer clears the mark and adds no reference, since the transient
// opener never frees its own.
TEST_F(BlobAccessTest, TransientBuffersGoAtFreeAllUnlessTakenOver) {
  std::vector<std::uint8_t> a = record_, b = record_;
  (void)cursor_->OpenBlob(kMemo, a.data(), false, true, false, 1);
  (void)cursor_->OpenBlob(kPic, a.data(), false, true, false, 1);
  (void)cursor_->OpenBlob(kMemo, b.data(), false, false, false, 1);
  // A lasting open of a transient buffer keeps it.
  (void)cursor_->OpenBlob(kPic, a.data(), false, false, false, 2);
  // Of three buffers only the transient kMemo of image a goes: kPic of a was taken over and kMemo
  // of b was lasting from the start.
  cursor_->FreeAllBlobs(false);
  EXPECT_EQ(cursor_->OpenBlobCount(), 2u);
  // The slot in a still holds the freed buffer's handle, but the lookup goes by the list and gives
  // null.
  EXPECT_EQ(cursor_->FindOpenBlob(kMemo, a.data(), false), nullptr);
  ASSERT_NE(cursor_->FindOpenBlob(kPic, a.data(), false), nullptr);
  EXPECT_EQ(cursor_->FindOpenBlob(kPic, a.data(), false)->Mode(), 2);
  cursor_->FreeAllBlobs(true);
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
}

TEST_F(BlobAccessTest, FreeUnmodifiedKeepsOnlyChangedBuffers) {
  (void)cursor_->OpenBlob(kMemo, Rec(), false, false, false, 2);
  (void)cursor_->OpenBlob(kPic, Rec(), false, false, false, 2);
  cursor_->PutBlob(kPic, Rec(), false, 3, "abc", 0);
  // The unmodified kMemo goes through FreeBlob, which also puts the stored reference, here 0, back
  // into the slot.
  cursor_->FreeUnmodifiedBlobs(Rec());
  EXPECT_EQ(cursor_->FindOpenBlob(kMemo, Rec(), false), nullptr);
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, Rec()).FirstBlock, 0);
  ASSERT_NE(cursor_->FindOpenBlob(kPic, Rec(), false), nullptr);
  // The open cleared this byte for the empty value, so the put must have set it.
  EXPECT_EQ(HasValue(*cursor_, kPic, Rec()), 1);
}

TEST_F(BlobAccessTest, OpenAllBlobsReadsEveryFieldAndIsNeverWrittenBack) {
  WriteValue(*cursor_, kMemo, Rec(), Bytes(20, 5));
  WriteValue(*cursor_, kPic, Rec(), Bytes(900, 6));
  Post(*cursor_, n_, Rec());
  cursor_->FreeAllBlobs(true);
  // Opening on a copy leaves Rec() with the stored references, to be compared with the restored
  // ones below.
  std::vector<std::uint8_t> copy = ReadRecord(*cursor_, n_);
  cursor_->OpenAllBlobs(copy.data(), false);
  EXPECT_EQ(cursor_->OpenBlobCount(), 2u);
  EXPECT_EQ(cursor_->GetBlobSize(kPic, copy.data(), false), 900);
  EXPECT_EQ(cursor_->FindOpenBlob(kMemo, copy.data(), false)->Mode(), 3);
  // Mode-3 buffers are passed over, so there is nothing to write and the call returns false
  // without taking the write lock.
  EXPECT_FALSE(cursor_->SaveModifiedBlobs());
  // The stored references come back: no handle is ever stored.
  cursor_->RestoreBlobReferences(copy.data(), false);
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, copy.data()).BlobID,
            ReferenceIn(*cursor_, kMemo, Rec()).BlobID);
  EXPECT_EQ(ReferenceIn(*cursor_, kPic, copy.data()).FirstBlock,
            ReferenceIn(*cursor_, kPic, Rec()).FirstBlock);
}

TEST_F(BlobAccessTest, EmptyAllBlobsFreesEveryChainOnPost) {
  WriteValue(*cursor_, kMemo, Rec(), Bytes(1200, 7));
  WriteValue(*cursor_, kPic, Rec(), Bytes(600, 8));
  Post(*cursor_, n_, Rec());
  cursor_->FreeAllBlobs(true);
  const std::int32_t blocks = cursor_->GetBlobBlockCount();
  // At 494 bytes a block, 1200 bytes take three blocks and 600 take two.
  EXPECT_EQ(blocks, 5);
  cursor_->EmptyAllBlobs(Rec());
  EXPECT_EQ(HasValue(*cursor_, kMemo, Rec()), 0);
  Post(*cursor_, n_, Rec());
  // Both values are now empty, so the post frees all five blocks and takes no new one.
  EXPECT_EQ(static_cast<std::int32_t>(FreeChain(*cursor_).size()), blocks);
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, Rec()).FirstBlock, 0);
  EXPECT_EQ(ReferenceIn(*cursor_, kPic, Rec()).FirstBlock, 0);
}

TEST_F(BlobAccessTest, RestoringReferencesLendsNoRecordAnotherRecordsChain) {
  WriteValue(*cursor_, kMemo, Rec(), Bytes(40, 9));  // open on record_, modified
  const std::int32_t second = Append(*cursor_, 1)[0];
  std::vector<std::uint8_t> other = ReadRecord(*cursor_, second);
  // The list holds a modified buffer, but it belongs to the first record. Ids and references are
  // given only through the slots of the image passed in, so this one must stay at 0.
  cursor_->AssignNewBlobIds(other.data(), false);
  cursor_->RestoreBlobReferences(other.data(), false);
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, other.data()).FirstBlock, 0);
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, other.data()).BlobID, 0);
  // Buffers of two records cannot be posted together.
  WriteValue(*cursor_, kPic, other.data(), Bytes(40, 10));
  cursor_->BeginWriteLock();
  // The record numbers are compared before SaveModifiedBlobs takes its own write lock, so the
  // caller's bracket is the only one left to close.
  EXPECT_EQ(CodeOf([&] { (void)cursor_->SaveModifiedBlobs(); }), KORVEL_MEMOCORRUPT);
  cursor_->EndWriteLock();
  // A stray handle in a record is refused rather than stored.
  std::vector<std::uint8_t> stray = other;
  // The slot starts one byte past the field's offset, after the has-value byte. A negative number
  // there reads as a handle.
  const std::uint16_t offset = cursor_->GetStoredFieldDef(kMemo).Offset;
  const std::int32_t bogus = -999999;
  std::memcpy(stray.data() + offset + 1, &bogus, 4);
  EXPECT_EQ(CodeOf([&] { cursor_->RestoreBlobReferences(stray.data(), false); }),
            KORVEL_INVALIDBLOBHANDLE);
}

TEST_F(BlobAccessTest, BrokenBufferStatesFailTheInvariants) {
  struct Case {
    const char* what;
    std::uint8_t mode;
    std::function<void(TBlobBuffer&)> breakIt;
  };
  // Each case breaks one rule of an otherwise valid buffer, so a passing check points to that rule
  // alone.
  const std::vector<Case> cases{
      {"a mode-3 buffer modified", 3, [](TBlobBuffer& b) { b.SetModified(true); }},
      {"a mode outside 1..3", 1, [](TBlobBuffer& b) { b.SetMode(7); }},
      {"mode 0", 1, [](TBlobBuffer& b) { b.SetMode(0); }},
      {"no reference left", 2, [](TBlobBuffer& b) { b.ReleaseReference(); }},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> record = ReadRecord(*cursor_, n_);
    (void)cursor_->OpenBlob(kMemo, record.data(), false, false, false, c.mode);
    EXPECT_NO_THROW(cursor_->CheckBlobInvariants());
    TBlobBuffer& buffer = *cursor_->FindOpenBlob(kMemo, record.data(), false);
    const std::uint8_t mode = buffer.Mode();
    c.breakIt(buffer);
    EXPECT_THROW(cursor_->CheckBlobInvariants(), std::logic_error) << c.what;
    // The same repair serves every case. Where no reference was lost it leaves one too many, which
    // does not matter because FreeAllBlobs(true) ignores the count.
    buffer.SetMode(mode);
    buffer.SetModified(false);
    buffer.AddReference();
    cursor_->FreeAllBlobs(true);
  }
}

// The parameter is the compression level given to the table.
class BlobCompressionTest : public BlobFixture, public ::testing::WithParamInterface<int> {};

TEST_P(BlobCompressionTest, ASurvivingBufferHoldsItsPlainValueAfterEachPost) {
  const int level = GetParam();
  MakeTable(128, static_cast<std::uint8_t>(level));
  auto cursor = OpenClaim();
  const std::int32_t n = Append(*cursor, 1)[0];
  std::vector<std::uint8_t> record = ReadRecord(*cursor, n);
  const auto first = Bytes(3000, 11, true);
  WriteValue(*cursor, kMemo, record.data(), first);
  // Saved because the post overwrites the slot with the stored reference. The handle is needed to
  // reach the surviving buffer and, written back into the image, to change the value through it
  // again.
  const std::int32_t slot = ReferenceIn(*cursor, kMemo, record.data()).FirstBlock;
  EXPECT_TRUE(Post(*cursor, n, record.data()));
  // Stored compressed when the field asks for it.
  const BlobReference stored = ReferenceIn(*cursor, kMemo, record.data());
  TBlock* block = nullptr;
  ASSERT_TRUE(cursor->FetchBlobBlock(stored.FirstBlock, 1, block));
  // The first block records the size of what is stored, so above level 0 this is the compressed
  // length, not 3000.
  const std::int32_t storedSize = block->GetBlobSize();
  cursor->ReleaseBlobBlock(block);
  // The chain holds the value's zlib form at the field's level, or the
  // value itself at level 0.
  std::vector<std::uint8_t> raw;
  // Joining the used bytes of the blocks in chain order gives the stored form exactly, so it can
  // be compared with a separate compression of the same value.
  for (const std::int32_t number : Chain(*cursor, stored.FirstBlock)) {
    ASSERT_TRUE(cursor->FetchBlobBlock(number, 1, block));
    std::vector<std::uint8_t> part(block->GetUsedBytes());
    EXPECT_EQ(block->ReadData(0, static_cast<std::int32_t>(part.size()), part.data()),
              static_cast<std::int32_t>(part.size()));
    raw.insert(raw.end(), part.begin(), part.end());
    cursor->ReleaseBlobBlock(block);
  }
  EXPECT_EQ(static_cast<std::int32_t>(raw.size()), storedSize);
  if (level == 0) {
    EXPECT_EQ(raw, first);
  } else {
    EXPECT_EQ(raw, cursor->Engine().CompressBuffer(first, level));
    EXPECT_LT(storedSize, 3000);
  }
  // The buffer survived the post (not transient) with its plain value.
  TBlobBuffer& buffer = cursor->GetOpenBlob(slot);
  EXPECT_EQ(buffer.Value(), first);
  EXPECT_EQ(buffer.Original(), first) << "the posted value is the previous one";
  EXPECT_FALSE(buffer.Modified());
  EXPECT_EQ(buffer.Reference().FirstBlock, stored.FirstBlock);

  // Changed and posted again through the same buffer: still plain, and
  // read back as written (never compressed twice).
  std::memcpy(record.data() + cursor->GetStoredFieldDef(kMemo).Offset + 1, &slot, 4);
  const auto second = Bytes(2000, 12, true);
  cursor->TruncateBlob(kMemo, record.data(), false, 0);
  cursor->PutBlob(kMemo, record.data(), false, 2000, second.data(), 0);
  // Changing the bytes leaves the previous value alone; only the post replaces it.
  EXPECT_EQ(buffer.Original(), first);
  Post(*cursor, n, record.data());
  EXPECT_EQ(buffer.Value(), second);
  EXPECT_EQ(buffer.Original(), second);
  std::vector<std::uint8_t> fresh = ReadRecord(*cursor, n);
  // A second cursor has none of the writer's buffers, so the value it returns must come from the
  // stored chain.
  auto reader = OpenClaim();
  EXPECT_EQ(ReadValue(*reader, kMemo, fresh.data()), second);
  cursor->CheckBlobInvariants();
}

// Level 0 covers storing the value as it is; the others run from zlib's fastest level to its
// strongest.
INSTANTIATE_TEST_SUITE_P(Levels, BlobCompressionTest, ::testing::Values(0, 1, 6, 9));

}  // namespace
}  // namespace korvel
