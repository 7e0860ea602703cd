// Chains that another cursor replaced or deleted, and chains damaged in
// the file: a reader re-reads the record once, and damage raises the
// table's error instead of looping, reading wild memory or freeing blocks
// of other values.

#include <functional>

#include "cursor/blobs/tests/blob_test_support.h"

namespace korvel {
namespace {

using testing::BlobFixture;
using testing::CodeOf;

// Builds one record whose memo value spans three blocks, then spoils that chain on disk or lets a
// second cursor replace it, and checks what reading, saving and freeing do next. SetUp posts the
// value and keeps its record, reference and block numbers as the known good state. The
// table-driven test damages one block per case, reopens the cursor and compares error codes. The
// two plain tests cover a pending write over a damaged chain and a record that goes stale under
// another cursor.
class BlobChainDamageTest : public BlobFixture {
 protected:
  void SetUp() override {
    MakeTable(128);  // payload 110: 300 bytes take three blocks
    cursor_ = OpenClaim();
    n_ = Append(*cursor_, 1)[0];
    record_ = ReadRecord(*cursor_, n_);
    WriteValue(*cursor_, kMemo, record_.data(), Bytes(300, 21));
    Post(*cursor_, n_, record_.data());
    cursor_->FreeAllBlobs(true);
    // Taken after the post and the release of the open values: while a value is open, FirstBlock
    // in the record is an open slot, as the GetOpenBlob(slot) calls below show, and Chain needs a
    // real block number.
    reference_ = ReferenceIn(*cursor_, kMemo, record_.data());
    chain_ = Chain(*cursor_, reference_.FirstBlock);
  }

  // Changes block `n` of the chain (0-based) in place and writes it out.
  void Damage(std::size_t index, const std::function<void(TBlock&)>& change) {
    // Fetch, change and flush happen under one write lock. The block is marked dirty before it is
    // released, so that the flush carries the change to the file, where a cursor opened later will
    // find it.
    cursor_->BeginWriteLock();
    TBlock* block = nullptr;
    ASSERT_TRUE(cursor_->FetchBlobBlock(chain_.at(index), 1, block));
    change(*block);
    block->SetDirty(true);
    cursor_->ReleaseBlobBlock(block);
    cursor_->FlushBuffers({.BlobsChanged = true});
    cursor_->EndWriteLock();
  }


 public:
  // Public because the lambdas in DamageCases, which are outside the class, read chain_ and
  // reference_.
  std::unique_ptr<TDataCursor> cursor_;
  std::int32_t n_ = 0;
  std::vector<std::uint8_t> record_;
  BlobReference reference_;
  std::vector<std::int32_t> chain_;
};

// One way to spoil the chain. `block` is an index into chain_, not a block number; `read` is the
// code opening the value must give. `freeRefused` marks the cases where FreeBlocks must fail too;
// for the others the test does not try to free.
struct DamageCase {
  const char* what;
  std::size_t block;
  std::function<void(TBlock&, const BlobChainDamageTest&)> change;
  ErrorCode read;
  bool freeRefused;
};

const std::vector<DamageCase>& DamageCases() {
  // Built on the first call, so the list is ready whenever the suite instantiation asks for its
  // size.
  static const std::vector<DamageCase> cases{
      {"a cycle back to the first block", 1,
       [](TBlock& b, const BlobChainDamageTest& t) { b.SetNextBlock(t.chain_[0]); },
       KORVEL_MEMOCORRUPT, true},
      // The read ends at the total size and never follows the last link;
      // freeing walks the links and finds the circle.
      {"a cycle from the last block", 2,
       [](TBlock& b, const BlobChainDamageTest& t) { b.SetNextBlock(t.chain_[1]); }, KORVEL_NONE,
       true},
      {"a block linking to itself", 1,
       [](TBlock& b, const BlobChainDamageTest& t) { b.SetNextBlock(t.chain_[1]); },
       KORVEL_MEMOCORRUPT, true},
      {"a link beyond the file", 1,
       [](TBlock& b, const BlobChainDamageTest&) { b.SetNextBlock(9999); }, KORVEL_MEMOCORRUPT,
       true},
      {"a negative link", 0, [](TBlock& b, const BlobChainDamageTest&) { b.SetNextBlock(-5); },
       KORVEL_MEMOCORRUPT, true},
      {"a block of another value", 1,
       [](TBlock& b, const BlobChainDamageTest& t) { b.SetBlobID(t.reference_.BlobID + 1000); },
       KORVEL_MEMOCORRUPT, true},
      {"a later block with a total size", 2,
       [](TBlock& b, const BlobChainDamageTest&) { b.SetBlobSize(300); }, KORVEL_MEMOCORRUPT,
       false},
      {"a later block naming another prior", 2,
       [](TBlock& b, const BlobChainDamageTest& t) { b.SetPriorBlock(t.chain_[0]); },
       KORVEL_MEMOCORRUPT, false},
      {"a size beyond the file", 0,
       [](TBlock& b, const BlobChainDamageTest&) { b.SetBlobSize(1'000'000'000); },
       KORVEL_MEMOCORRUPT, false},
      {"a negative size", 0, [](TBlock& b, const BlobChainDamageTest&) { b.SetBlobSize(-1); },
       KORVEL_MEMOCORRUPT, false},
      {"a chain ending early", 1,
       [](TBlock& b, const BlobChainDamageTest&) { b.SetNextBlock(0); }, KORVEL_ENDOFBLOB, false},
  };
  return cases;
}

// The parameter is an index into DamageCases.
class BlobDamagedFileTest : public BlobChainDamageTest,
                            public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BlobDamagedFileTest, ReadsRaiseAndFreeingFreesNothing) {
  // The cases name blocks 0 to 2; with another chain length "the last block" would be a different
  // one.
  ASSERT_EQ(chain_.size(), 3u);
  const DamageCase& c = DamageCases().at(GetParam());
  SCOPED_TRACE(c.what);
  Damage(c.block, [&](TBlock& b) { c.change(b, *this); });

  // Read by a new cursor from the file as it now stands.
  cursor_->CloseCursor();
  cursor_ = OpenClaim();
  std::vector<std::uint8_t> record = ReadRecord(*cursor_, n_);
  EXPECT_EQ(CodeOf([&] { (void)cursor_->OpenBlob(kMemo, record.data(), false, false, false, 1); }),
            c.read);
  if (c.read == KORVEL_NONE) {
    std::vector<std::uint8_t> value(300);
    EXPECT_EQ(cursor_->GetBlob(kMemo, record.data(), false, 300, value.data(), 0), 300);
    EXPECT_EQ(value, Bytes(300, 21));
    // Releases the value that opened, so that the count of zero below holds for both outcomes.
    cursor_->FreeBlob(kMemo, record.data(), true, false);
  }
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u) << "a failed open keeps no buffer";
  // Neither a failed open nor a successful read may change the reference in the caller's record.
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, record.data()).FirstBlock, reference_.FirstBlock);
  if (c.freeRefused) {
    cursor_->BeginWriteLock();
    // The head of the free chain is noted first: if blocks were freed before the damage was found,
    // the head would differ afterwards.
    const std::int32_t head = cursor_->Table()->BlobFile().GetHeader().Prefix.FreeChainHead;
    EXPECT_EQ(CodeOf([&] { cursor_->FreeBlocks(reference_.FirstBlock, reference_.BlobID); }),
              KORVEL_MEMOCORRUPT);
    EXPECT_EQ(cursor_->Table()->BlobFile().GetHeader().Prefix.FreeChainHead, head);
    cursor_->EndWriteLock();
  }
}

// Eleven cases give the indices 0 to 10.
INSTANTIATE_TEST_SUITE_P(Cases, BlobDamagedFileTest,
                         ::testing::Range(std::size_t{0}, DamageCases().size()));

// The new value is written to the open buffer while the chain is still sound, and the damage comes
// after. Saving then has to give up a chain that runs 0, 1, 0 and so on, and must fail as a whole.
TEST_F(BlobChainDamageTest, AWriteOverADamagedChainChangesNothing) {
  WriteValue(*cursor_, kMemo, record_.data(), Bytes(500, 22));
  Damage(1, [&](TBlock& b) { b.SetNextBlock(chain_[0]); });
  const std::int32_t blocks = cursor_->GetBlobBlockCount();
  // With the value open, FirstBlock holds its open slot; the block number of the stored chain is
  // kept in the open value's own reference.
  const std::int32_t slot = ReferenceIn(*cursor_, kMemo, record_.data()).FirstBlock;
  EXPECT_EQ(CodeOf([&] { (void)cursor_->SaveModifiedBlobs(); }), KORVEL_MEMOCORRUPT);
  // 500 bytes need five blocks of 110. An unchanged block count and an empty free chain together
  // show that none were added to the file and none were left behind as free.
  EXPECT_EQ(cursor_->GetBlobBlockCount(), blocks);
  EXPECT_TRUE(FreeChain(*cursor_).empty());
  EXPECT_EQ(cursor_->GetOpenBlob(slot).Reference().FirstBlock, reference_.FirstBlock);
  EXPECT_TRUE(cursor_->GetOpenBlob(slot).Modified()) << "the change can be posted again";
}

TEST_F(BlobChainDamageTest, ARecordChangedByAnotherCursorIsReadAgain) {
  auto other = OpenClaim();
  std::vector<std::uint8_t> stale = ReadRecord(*cursor_, n_);
  // The other cursor replaces the value; its record goes back to the file.
  std::vector<std::uint8_t> theirs = ReadRecord(*other, n_);
  WriteValue(*other, kMemo, theirs.data(), Bytes(150, 23));
  Post(*other, n_, theirs.data());
  other->FreeAllBlobs(true);
  const BlobReference now = ReferenceIn(*other, kMemo, theirs.data());
  // The new value must have its own BlobID, as that is what tells the old reference from the new
  // one in the check below.
  ASSERT_NE(now.BlobID, reference_.BlobID);

  // OpenBlob may write a fresh reference into the record it is given, so a copy is used and
  // `stale` keeps the first one for later.
  std::vector<std::uint8_t> copy = stale;
  EXPECT_EQ(cursor_->OpenBlob(kMemo, copy.data(), false, false, false, 1), 150);
  std::vector<std::uint8_t> got(150);
  EXPECT_EQ(cursor_->GetBlob(kMemo, copy.data(), false, 150, got.data(), 0), 150);
  EXPECT_EQ(got, Bytes(150, 23));
  cursor_->FreeBlob(kMemo, copy.data(), true, false);
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, copy.data()).BlobID, now.BlobID)
      << "the fresh reference is taken into the caller's record";

  // The other cursor deletes the record: its BLOBs go, then its slot.
  other->EmptyAllBlobs(theirs.data());
  Post(*other, n_, theirs.data());
  other->BeginWriteLock();
  TRecord* slot = nullptr;
  ASSERT_TRUE(other->FetchRecord(n_, true, slot));
  other->FreeRecordSlot(*slot);
  other->ReleaseRecordBuffer(slot);
  other->DecRecordCount();
  other->FlushBuffers({.BlobsChanged = true, .DataChanged = true});
  other->EndWriteLock();
  // `stale` names the original 300-byte value and `copy` the 150-byte one that replaced it; both
  // must report the deleted record.
  for (const auto& held : {stale, copy}) {
    std::vector<std::uint8_t> record = held;
    EXPECT_EQ(CodeOf([&] { (void)cursor_->OpenBlob(kMemo, record.data(), false, false, false,
                                                   1); }),
              KORVEL_KEYORRECDELETED);
  }
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
  // The freed blocks are taken by another value: still 8708 for the
  // deleted record.
  const std::int32_t second = Append(*other, 1)[0];
  std::vector<std::uint8_t> fresh = ReadRecord(*other, second);
  // 330 bytes fill exactly three blocks. A reader following the old reference could now meet a
  // sound chain with another BlobID, and must neither return its bytes nor call it corrupt.
  WriteValue(*other, kMemo, fresh.data(), Bytes(330, 24));
  Post(*other, second, fresh.data());
  std::vector<std::uint8_t> record = copy;
  EXPECT_EQ(CodeOf([&] { (void)cursor_->OpenBlob(kMemo, record.data(), false, false, false,
                                                 1); }),
            KORVEL_KEYORRECDELETED);
}

}  // namespace
}  // namespace korvel
