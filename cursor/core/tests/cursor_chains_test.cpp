/*
 * Drives a cursor's low-level storage calls directly: index pages, blob blocks and record slots
 * are taken, freed and taken again, with the heads of their free chains checked in between. A head
 * names the last freed item or, when the chain is empty, the number one past the end of the file.
 * The chain tests work between BeginWriteLock and EndWriteLock, and give back a page, block or
 * record with the matching release call before moving on. Two further tests cover the bytes of a
 * blob field and the accessors that pass through to the open table.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "storage/format/little_endian.h"
#include "storage/table/blob_file.h"
#include "storage/table/index_file.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::MakeField;

class CursorChainsTest : public ::testing::Test, protected testing::CursorFixture {
 protected:
  // The memo field is what gives the table blob blocks to work on; the fixture's default fields
  // are an integer and a string. The cursor comes back already open.
  std::unique_ptr<TDataCursor> OpenBlobTable() {
    TTableDefinition definition;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Memo", field_type::kBlob, 0, field_subtype::kMemo)};
    CreateTable("Claim", definition);
    auto cursor = NewCursor("Claim");
    cursor->OpenCursor();
    return cursor;
  }
};

TEST_F(CursorChainsTest, FreedPagesAreHandedOutAgainBeforeTheFileGrows) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  cursor->BeginWriteLock();
  // The page count of a new table is not assumed, so the expected numbers below are all relative
  // to it.
  const std::int32_t start = cursor->GetIndexPageCount();
  std::vector<std::int32_t> numbers;
  for (int i = 0; i < 3; ++i) {
    TPage* page = cursor->AllocTextParamsPage();
    EXPECT_EQ(page->GetPageType(), kPageParams);
    numbers.push_back(page->Number());
    cursor->ReleaseIndexPage(page);
  }
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{start + 1, start + 2, start + 3}));
  EXPECT_EQ(cursor->GetFreeIndexPage(), start + 4);  // empty chain: the next new page
  // Free the first and the third: the last freed is handed out first.
  for (const std::int32_t n : {numbers[0], numbers[2]}) {
    TPage* page = nullptr;
    // The pages were released after allocation, so freeing one means fetching it again by number;
    // the fetch also gives a pointer valid until the next release.
    ASSERT_TRUE(cursor->FetchIndexPage(kNoIndexSlot, n, page));
    cursor->FreeIndexPage(*page);
    cursor->ReleaseIndexPage(page);
  }
  // The chain now runs from start + 3 to start + 1, and the allocations below empty it in that
  // order.
  EXPECT_EQ(cursor->GetFreeIndexPage(), numbers[2]);
  TPage* again = cursor->AllocTextParamsPage();
  EXPECT_EQ(again->Number(), numbers[2]);
  cursor->ReleaseIndexPage(again);
  again = cursor->AllocTextParamsPage();
  EXPECT_EQ(again->Number(), numbers[0]);
  cursor->ReleaseIndexPage(again);
  again = cursor->AllocTextParamsPage();
  EXPECT_EQ(again->Number(), start + 4);
  cursor->ReleaseIndexPage(again);
  // Four pages were added in all: three at first and one after the chain ran dry. The two reused
  // pages leave the count alone.
  EXPECT_EQ(cursor->GetIndexPageCount(), start + 4);
  cursor->FlushBuffers({.IndexChanged = true});
  cursor->EndWriteLock();
}

TEST_F(CursorChainsTest, AFreeChainLinkOutsideTheFileIsCorruptNotFollowed) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  cursor->BeginWriteLock();
  TPage* page = cursor->AllocTextParamsPage();
  const std::int32_t n = page->Number();
  cursor->ReleaseIndexPage(page);
  ASSERT_TRUE(cursor->FetchIndexPage(kNoIndexSlot, n, page));
  cursor->FreeIndexPage(*page);
  // The damage has to follow FreeIndexPage, which writes the link itself when it puts the page on
  // the chain.
  page->SetNextPage(5000);  // damage the link
  cursor->ReleaseIndexPage(page);
  // The page at the head has a valid number; it is its link, 5000, that lies beyond the file, so
  // the allocation must fail before that link becomes the new head.
  EXPECT_EQ(CodeOf([&] { (void)cursor->AllocIndexPage(); }), KORVEL_INDEXCORRUPT);
  // A negative head is neither a page in the file nor the empty-chain value, so it gets the same
  // error.
  cursor->SetFreeIndexPage(-4);
  EXPECT_EQ(CodeOf([&] { (void)cursor->AllocIndexPage(); }), KORVEL_INDEXCORRUPT);
  // One past the last page is the empty-chain value, which leaves a usable head behind before the
  // lock goes.
  cursor->SetFreeIndexPage(cursor->GetIndexPageCount() + 1);
  cursor->EndWriteLock();
}

TEST_F(CursorChainsTest, BlobBlocksComeFromTheFreeChainOrTheEnd) {
  auto cursor = OpenBlobTable();
  cursor->BeginWriteLock();
  std::vector<std::int32_t> numbers;
  for (int i = 0; i < 3; ++i) {
    TBlock* block = cursor->AllocBlobBlock();
    // A block starts with no successor, so a blob that ends in it needs no further step to end its
    // chain.
    EXPECT_EQ(block->GetNextBlock(), 0);
    numbers.push_back(block->Number());
    cursor->ReleaseBlobBlock(block);
  }
  EXPECT_EQ(cursor->GetBlobBlockCount(), 3);
  TBlock* block = nullptr;
  // The fetch asks for 100 bytes, and the cursor keeps that size: a later request of 500 is cut to
  // 100, while one of 50 passes unchanged.
  ASSERT_TRUE(cursor->FetchBlobBlock(numbers[1], 100, block));
  EXPECT_EQ(cursor->BlobReadSize(), 100);
  EXPECT_EQ(cursor->ClampBlobReadSize(500), 100);
  EXPECT_EQ(cursor->ClampBlobReadSize(50), 50);
  cursor->FreeBlobBlock(*block);
  cursor->ReleaseBlobBlock(block);
  EXPECT_EQ(cursor->GetFreeBlock(), numbers[1]);
  block = cursor->AllocBlobBlock();
  EXPECT_EQ(block->Number(), numbers[1]);
  cursor->ReleaseBlobBlock(block);
  // Reusing the middle block empties the chain again, so the head returns to the block count plus
  // one, 3 + 1.
  EXPECT_EQ(cursor->GetFreeBlock(), 4);
  EXPECT_EQ(cursor->GetBlobBlockCount(), 3);
  // A damaged head.
  cursor->SetFreeBlock(99);
  // With three blocks in the file, 99 is neither an existing block nor the empty-chain value 4.
  EXPECT_EQ(CodeOf([&] { (void)cursor->AllocBlobBlock(); }), KORVEL_MEMOCORRUPT);
  cursor->SetFreeBlock(4);
  cursor->FlushBuffers({.BlobsChanged = true});
  cursor->EndWriteLock();
}

TEST_F(CursorChainsTest, BlobSlotsSitBehindTheFirstBlockReference) {
  auto cursor = OpenBlobTable();
  std::uint8_t* record = cursor->CurrentRecord();
  // The buffer is cleared first because the loop expects zero in the first block reference, which
  // SetBlobSlot must not touch.
  cursor->ClearRecordBuffer(record);
  const std::uint16_t offset = cursor->GetStoredFieldDef(2).Offset;
  // Both kinds of slot use the same four bytes, from offset + 5, behind the reference at offset +
  // 1. The two values differ, so the second pass cannot succeed on what the first one left.
  for (const bool stored : {false, true}) {
    cursor->SetBlobSlot(2, record, stored, stored ? -3 : 12345);
    EXPECT_EQ(cursor->GetBlobSlot(2, record, stored), stored ? -3 : 12345);
    EXPECT_EQ(le::LoadI32(record + offset + 5), stored ? -3 : 12345);
    EXPECT_EQ(le::LoadI32(record + offset + 1), 0) << "the first block is left alone";
  }
}

TEST_F(CursorChainsTest, RecordsFreedInCachedCopyModeStayOffTheChain) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  const auto numbers = Append(*cursor, 2);
  // In this mode a freed record gets the free status but is not linked, so the head stays at 3,
  // one past the two records.
  cursor->SetCachedCopyMode(true);
  cursor->BeginWriteLock();
  TRecord* record = nullptr;
  ASSERT_TRUE(cursor->FetchRecord(numbers[0], true, record));
  cursor->FreeRecordSlot(*record);
  EXPECT_EQ(record->GetStatus(), kRecordFree);
  cursor->ReleaseRecordBuffer(record);
  EXPECT_EQ(cursor->GetFreeRecord(), 3) << "the chain is still empty";
  // Switching the mode off does not link the earlier record afterwards; the next one freed becomes
  // the head.
  cursor->SetCachedCopyMode(false);
  ASSERT_TRUE(cursor->FetchRecord(numbers[1], true, record));
  EXPECT_EQ(record->GetRecordLink(), numbers[1]) << "a record in use carries its own number";
  cursor->FreeRecordSlot(*record);
  cursor->ReleaseRecordBuffer(record);
  EXPECT_EQ(cursor->GetFreeRecord(), numbers[1]);
  cursor->FlushBuffers({.DataChanged = true});
  cursor->EndWriteLock();
}

TEST_F(CursorChainsTest, AccessorsReachTheOpenTable) {
  auto cursor = OpenBlobTable();
  // The 0xFF fill makes sure that a matching header was really written by the call and not left
  // over from the buffer.
  std::vector<std::uint8_t> header(512, 0xFF);
  cursor->GetIndexFileHeader(header.data());
  IndexFileHeader index;
  index.Decode(header.data());
  EXPECT_EQ(index, cursor->Table()->GetIndexHeader());
  cursor->GetBlobFileHeader(header.data());
  BlobFileHeader blob;
  blob.Decode(header.data());
  EXPECT_EQ(blob, cursor->Table()->GetBlobHeader());
  EXPECT_EQ(cursor->GetSecondaryIndexCount(), 0);
  EXPECT_TRUE(cursor->HasDefaultPrimaryIndex());
  EXPECT_FALSE(cursor->InTransaction());
  // The transaction is started on the directory; the cursor merely reports the directory's state.
  directory_->StartTransaction(false);
  EXPECT_TRUE(cursor->InTransaction());
  directory_->RollbackTransaction(false);
  // The read block size is what a remote read asks for; a local read runs
  // over the records of the cursor's order, and with no current record it
  // covers that one record.
  cursor->SetReadBlockSize(7);
  EXPECT_EQ(cursor->ReadBlockSize(), 7);
  EXPECT_EQ(cursor->GetReadAheadCount(1), 1);
  EXPECT_EQ(cursor->GetProgressStep(), directory_->GetProgressStep());
  const std::int32_t id = cursor->GetNextRecordID();
  // Taking an ID counts up first and returns the new value: if the getter reads 0, the take
  // returns 1.
  EXPECT_EQ(cursor->TakeNextRecordID(), id + 1);
  cursor->SetNextRecordID(2147483647);
  EXPECT_EQ(cursor->GetNextRecordID(), 2147483647);
  cursor->SetNextAutoInc(9);
  // The value set as next is read back unchanged as the last one, with no step of one between the
  // two.
  EXPECT_EQ(cursor->GetLastAutoIncValue(), 9);
  cursor->SetIndexParamsPage(0);
  EXPECT_EQ(cursor->GetIndexParamsPage(), 0);
  cursor->DiscardBuffers(true, true, false);
}

}  // namespace
}  // namespace korvel
