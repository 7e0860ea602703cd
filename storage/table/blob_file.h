#pragma once

// The BLOB file of a table (".blb"): a 512-byte header followed by blocks
// of the table's BLOB block size. A BLOB value is a chain of blocks; the
// record's BLOB field holds the first block number and the value's BLOB id,
// which every block of the chain repeats. Each block starts with an 18-byte
// header (prior block, next block, bytes used, BLOB id, total size in the
// first block only), its payload follows. Free blocks form a chain through
// their next links from the header's free-chain head.
//
// TBlobFile is a buffered file whose buffers are TBlock objects. It also
// carries the chain walks the cursor's BLOB operations use (read, write,
// free), each bounded by the blocks the value needs and by the file's
// block count, so that a damaged chain (a cycle, a link out of range)
// raises instead of looping or overwriting other values.
//
// TBlobBuffer is the in-memory value of one BLOB field as a cursor holds
// it while the field is open; a handle object (TSafeObject).
//
// A chain a write lets go of is not freed at once but queued (the free
// queue), and freed once the data header that stops referring to it is
// written; a write taken back withdraws it again.
//
// Invariants of the free queue and the free chain (TBlobFile::
// CheckInvariants, on an open file):
//  1. Every queued chain names at least one block; only the first one may
//     be freed part-way, and its freed part is within its length.
//  2. The queued blocks are exactly the blocks of the queued chains not yet
//     freed, each once: no block is queued twice, in one chain or in two.
//  3. A queued block not yet freed is a block of the file (1 to the count)
//     holding bytes of its chain's BLOB id: a queued chain stays whole
//     until it is freed, so a record that still names it reads it whole.
//  4. The free chain from the header's head links blocks of the file, each
//     once (no circle), ending at 0; none of them is queued, and none holds
//     bytes except a head left by a commit cut short (bytes of an id the
//     data header never published), which a take passes over. So no
//     block is both free and part of a value.

#include <array>
#include <deque>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/safe_object.h"
#include "storage/io/buffered_file.h"
#include "storage/table/table_file.h"
#include "storage/table/table_file_context.h"
#include "storage/format/table_format.h"

namespace korvel {

class TBlobFile;
class TDataCursor;
class TDataEngine;

// The largest BLOB value in memory: sizes travel as int32.
inline constexpr std::int64_t kMaxBlobValueSize = 0x7FFFFFFF;

class TBlock : public TBuffer {
 public:
  explicit TBlock(TBlobFile& owner);

  TBlobFile& File() const { return file_; }
  const BlobBlockHeader& Header() const { return header_; }

  // ---- Header fields; setters mark the block dirty only on change.
  std::uint16_t GetUsedBytes() const { return header_.UsedBytes; }
  // 10029 beyond the payload.
  void SetUsedBytes(std::uint16_t count);
  // Used bytes 0 (the block is free); its payload stays as it is, so that
  // the value it held can still be undeleted.
  void MarkUnused();
  std::int32_t GetBlobSize() const { return header_.BlobSize; }
  void SetBlobSize(std::int32_t size);
  std::int32_t GetBlobID() const { return header_.BlobID; }
  void SetBlobID(std::int32_t id);
  std::int32_t GetPriorBlock() const { return header_.PriorBlock; }
  void SetPriorBlock(std::int32_t block);
  std::int32_t GetNextBlock() const { return header_.NextBlock; }
  void SetNextBlock(std::int32_t block);

  // Copies up to `count` used bytes from `offset` of the payload: the bytes
  // copied. 10029 for a count beyond the payload or a negative argument.
  std::int32_t ReadData(std::int32_t offset, std::int32_t count, void* destination) const;
  // Copies `count` bytes to `offset`; used bytes = offset + count; dirty.
  // The bytes copied. 10029 when that passes the payload.
  std::int32_t WriteData(std::int32_t offset, std::int32_t count, const void* source);

  // ---- Buffer operations.
  void Assign(const TBuffer& other) override;
  // Zero data and header.
  void Clear(std::uint8_t argument) override;
  // Deciphers the block image when the table is encrypted, takes the
  // header (checked: 8963) and the payload.
  void ReadImage(std::uint8_t* image) override;
  // Header and payload, then enciphered when the table is encrypted.
  void WriteImage(std::uint8_t* image) override;

 private:
  TBlobFile& file_;
  BlobBlockHeader header_;
};

class TBlobBuffer : public TSafeObject {
 public:
  // Empty, not modified.
  explicit TBlobBuffer(TDataCursor* cursor = nullptr);
  TBlobBuffer(TDataCursor* cursor, TDataEngine& engine);
  ~TBlobBuffer() override;

  TDataEngine& Engine() const { return *engine_; }
  TDataCursor* Cursor() const { return cursor_; }

  // ---- What the cursor fills when it opens the field.
  const FieldDescriptor& Field() const { return field_; }
  void SetField(const FieldDescriptor& field) { field_ = field; }
  std::int32_t FirstBlock() const { return firstBlock_; }
  void SetFirstBlock(std::int32_t block) { firstBlock_ = block; }
  std::int32_t BlobID() const { return blobId_; }
  void SetBlobID(std::int32_t id) { blobId_ = id; }
  // The record's 8-byte BLOB field: first block and BLOB id.
  BlobReference Reference() const { return {firstBlock_, blobId_}; }
  void SetReference(const BlobReference& reference) {
    firstBlock_ = reference.FirstBlock;
    blobId_ = reference.BlobID;
  }
  std::int32_t RecordNumber() const { return recordNumber_; }
  void SetRecordNumber(std::int32_t record) { recordNumber_ = record; }
  std::uint8_t Mode() const { return mode_; }
  void SetMode(std::uint8_t mode) { mode_ = mode; }
  std::uint8_t Options() const { return options_; }
  void SetOptions(std::uint8_t options) { options_ = options; }
  bool Transient() const { return transient_; }
  void SetTransient(bool on) { transient_ = on; }
  // A remote cursor's buffer: the server's handle of it.
  std::int32_t ServerHandle() const { return serverHandle_; }
  void SetServerHandle(std::int32_t handle) { serverHandle_ = handle; }
  bool Modified() const { return modified_; }
  void SetModified(bool on) { modified_ = on; }

  // ---- The value.
  std::uint8_t* Data() { return value_.data(); }
  const std::uint8_t* Data() const { return value_.data(); }
  std::int32_t Size() const { return static_cast<std::int32_t>(value_.size()); }
  const std::vector<std::uint8_t>& Value() const { return value_; }
  // When the size differs: modified, resized (growth zero-filled). 10029
  // for a negative size.
  void SetSize(std::int32_t size);
  // Replaces the value (modified).
  void SetValue(std::span<const std::uint8_t> bytes);
  // The saved copy (kept for cancel and the full-text index).
  const std::vector<std::uint8_t>& Original() const { return original_; }
  void SaveOriginal() { original_ = value_; }
  void SetOriginal(std::vector<std::uint8_t> bytes) { original_ = std::move(bytes); }
  // The saved copy handed over, the buffer left without one.
  std::vector<std::uint8_t> TakeOriginal() { return std::exchange(original_, {}); }

  std::uint16_t RefCount() const { return refCount_; }
  void AddReference();
  // Not below 0.
  void ReleaseReference();

  // With a compression level on the field and a value that is not empty,
  // the value becomes its compressed form (15001 on failure) / its
  // decompressed form (15002 on failure or beyond kMaxBlobValueSize).
  void Compress();
  void Decompress();
  // The compressed form of the value, leaving the value as it is (empty
  // when the field has no compression level or the value is empty).
  std::vector<std::uint8_t> CompressedValue() const;
  bool Compresses() const { return field_.BlobCompression != 0 && !value_.empty(); }

 private:
  friend class TBlobFile;
  // The stored bytes, as the chain walks fill and read them.
  std::vector<std::uint8_t>& Storage() { return value_; }

  TDataEngine* engine_;
  TDataCursor* cursor_;
  FieldDescriptor field_;
  std::int32_t firstBlock_ = 0;
  std::int32_t blobId_ = 0;
  std::int32_t recordNumber_ = 0;
  std::vector<std::uint8_t> value_;
  std::vector<std::uint8_t> original_;
  std::uint8_t mode_ = 0;
  std::uint8_t options_ = 0;
  bool transient_ = false;
  bool modified_ = false;
  std::uint16_t refCount_ = 0;
  std::int32_t serverHandle_ = 0;
};

// How a chain read ended.
enum class TBlobReadResult : std::uint8_t {
  Done,          // the value is in the buffer
  TableChanged,  // another process changed the table: start again
  BlobChanged,   // the chain carries another BLOB id: re-read the record
};

class TBlobFile : public TCipheredTableFile<BlobFileHeader> {
 public:
  TBlobFile(TDataEngine& engine, ITableFileOwner& owner, ITableFileContext& context);
  // Closes (see table_file.h for a failure there).
  ~TBlobFile() override;

  // Open, OpenForRepair, Close, CreateFile, ReadHeader, WriteHeader,
  // EmptyFile, HeaderChanged: as every ciphered table file (table_file.h);
  // the buffer size is the table's BLOB block size (64..65536; 9498 on
  // create), the first block at 512.

  // ---- Table-file operations.
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  std::int32_t GetMaxBuffers() override;
  std::int32_t GetReadAheadLimit() override { return kBlobReadAheadLimit; }
  std::int32_t GetPayloadSize() override;
  std::int64_t GetFirstBufferOffset() override { return kBlobFirstBufferOffset; }
  std::int32_t GetRecentSearchDepth() override { return kBlobRecentSearchDepth; }
  std::int32_t GetCacheGrowStep() override { return kBlobCacheGrowStep; }
  // The blocks the current request needs from the requested one on, at
  // most the limit.
  std::int32_t GetReadAheadCount(ICacheCursor* cursor, std::uint8_t direction) override;
  // 8961 unless the free-chain head is a valid block number.
  void VerifyHeader() override;
  bool RepairFile(ITableRepairLog* log, bool verifyOnly) override;

  // ---- Header values.
  // The free-chain head, else the next block number.
  std::int32_t GetFreeBlock() const { return FreeHeadOrNext(); }
  // A number equal to the next block number stores an empty chain.
  void SetFreeBlock(std::int32_t block) { SetFreeHead(block); }
  // 0, or 1 to the block count.
  bool IsValidBlock(std::int32_t block) const { return IsValidNumber(block); }
  std::uint32_t BlockSize() const { return bufferSize_; }
  // Block size - 18.
  std::int32_t Payload() const;
  // Remote tables: the 512-byte header from the server's reply (8961 when
  // it is not one).
  void ReadRemoteInfo(IRemoteReply& reply);

  // ---- Blocks.
  // The pinned block `number` (see GetBuffer). `readAhead`: how many blocks
  // the reader will need from this one on (0: as the running chain read
  // says), for the read-ahead of the cache.
  bool GetBlock(ICacheCursor* cursor, std::int32_t number, TBlock*& out,
                std::int32_t readAhead = 0);
  void ReleaseBlock(TBlock* block) { ReleaseBuffer(block); }
  // A new block for a chain: the free-chain head (the head moves to its
  // next link) or an appended block; cleared and dirty, pinned. A head
  // that a commit cut short left holding bytes of an unpublished id (see
  // GetPublishedLastBlobID) ends the chain: the block is appended instead.
  // 8963 when the head holds bytes of a published id (a block in use) or
  // links out of range.
  TBlock* TakeNewBlock();
  // Puts a block at the head of the free chain; it keeps `blobId`.
  void FreeBlock(TBlock& block, std::int32_t blobId);

  // ---- Chains (the cursor's BLOB operations).
  // Reads the value of the buffer's chain (first block, expected BLOB id)
  // into the buffer, then decompresses it; modified cleared. The walk ends
  // when the total size is read. A first block past the file's end (a
  // value taken back since the record was read) is BlobChanged. 8963 for a
  // link out of range, a total
  // size the blocks the file holds cannot carry, or a walk beyond the
  // blocks the total size needs (a cycle); 8711 when the chain ends before
  // the total size. The value grows only with bytes read from blocks, so a
  // damaged chain costs at most the file's size in memory and steps.
  TBlobReadResult ReadBlobChain(ICacheCursor* cursor, TBlobBuffer& buffer);
  // Writes the value in its stored (compressed) form; the buffer keeps the
  // plain value, so a failed write can simply be repeated. The value goes
  // to blocks of its own (from the free chain, then appended); the old
  // chain is queued to be freed (ApplyDeferredFrees), so that it stays
  // whole until the header that publishes the change is written; an
  // empty value queues the chain. The buffer's first block and BLOB id are
  // set (first block 0 for an empty value) and its modified flag cleared.
  // `blobId` is the value's new id. 8963 when the old chain is damaged,
  // belongs to another value or is queued already, or the free chain
  // leads into a block in use; such a failure changes neither the chains,
  // the free chain nor the buffer's reference.
  void WriteBlobChain(TBlobBuffer& buffer, std::int32_t blobId);
  // Queues the blocks of the chain from the buffer's first block; the
  // reference becomes 0.
  void FreeBlobChain(TBlobBuffer& buffer);
  // Queues the chain from `first` whose blocks carry `blobId` to be freed.
  // 8963 for a link out of range, a block of another value, a free one or
  // one queued already, or a cycle; the chain is checked whole first, so
  // then nothing is queued.
  void FreeBlocks(std::int32_t first, std::int32_t blobId);
  // Frees the queued chains (first to last, keeping each block's id and the
  // first block's size); the owner calls it once the data header that
  // stopped referring to them is written. Whether anything was queued.
  bool ApplyDeferredFrees();
  // Forgets the queued chains (their values are still referred to: the
  // changes that let go of them were discarded).
  void DropDeferredFrees();
  // Takes the chain from `first` under `blobId` out of the queue, whole, so
  // that no write-back frees it: a write that can still be taken back once
  // published keeps the chains it let go of until it stands, then queues
  // them again (FreeBlocks). Whether such a chain was queued (and none of
  // it freed yet); otherwise nothing changes.
  bool WithdrawDeferredFree(std::int32_t first, std::int32_t blobId);
  bool HasDeferredFrees() const { return !deferredFrees_.empty(); }
  // Throws std::logic_error naming the first broken invariant (see the top
  // of this header); reads the blocks it checks.
  void CheckInvariants();
  // Frees what is queued, then closes as every table file does.
  void Close() override;

  [[noreturn]] void RaiseBlobError(ErrorCode code) const { RaiseTableError(code); }

 protected:
  std::uint32_t TakeBufferSize() const override;
  ErrorCode SizeError() const override { return KORVEL_BLOBLIMIT; }
  BlobFileHeader NewHeader() const override;
  bool HeaderSound(const BlobFileHeader& header) const override;
  // A new header counting the whole blocks the file holds, with no free
  // chain (free blocks stay unused rather than be handed out twice); each
  // value's chain is then checked on its own and a lost one becomes NULL.
  void RecoverLostHeader(bool headerRead) override;
  void ResetAfterCreate() override;
  void ResetAfterEmpty() override;

 private:
  bool CheckAndRepair(ITableRepairLog* log, bool fix);
  // Block `number` (1 to the count) holds bytes of an id above the one the
  // data header published and came from the file (not filled by this
  // process since): what a commit cut short wrote there.
  bool CutCommitTrace(std::int32_t number);
  // A commit cut short wrote the blocks it took from the free chain (in no
  // particular order) and not the header that moved the head past them:
  // the chain still leads to them, now holding bytes of a value whose id
  // was never published, and their links to the rest of the chain are
  // gone. When the head is such a block the chain ends (empty; the free
  // blocks behind wait for a repair) and blocks are appended instead, so
  // that nothing is written over.
  void EndFreeChainAtCutTrace();
  // The pinned block, fetched without a change check (writers hold the
  // table's write lock).
  TBlock* FetchBlock(std::int32_t number);
  // The blocks of the chain from `first`, in order, each carrying `blobId`
  // and holding bytes. 8963 for a link out of range, a block of another
  // value, a free block or a circle; nothing is changed.
  std::vector<std::int32_t> ChainBlocks(std::int32_t first, std::int32_t blobId);

  void DeferFree(const std::vector<std::int32_t>& chain, std::int32_t blobId);

  // Blocks the current request will need from the requested one on.
  std::int32_t pendingBlocks_ = 1;
  // Chains let go of since the last header write, to be freed after it.
  struct TDeferredFree {
    std::vector<std::int32_t> Blocks;
    std::int32_t BlobID = 0;
    std::size_t Done = 0;
  };
  std::deque<TDeferredFree> deferredFrees_;
  std::unordered_set<std::int32_t> deferredBlocks_;
};

}  // namespace korvel
