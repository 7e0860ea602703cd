#pragma once

// The buffer cache of the table files. A TBufferedFile is an engine file of
// fixed-size buffers (records, index pages, BLOB blocks) numbered from 1
// after a header area; TBuffer is one cached buffer. The table files derive
// from TBufferedFile and fill in its abstract operations; the table and the
// cursor reach the cache through GetBuffer / ReleaseBuffer, always in pairs.
//
// The cache reads runs of consecutive buffers in one OS read, writes dirty
// buffers back in runs of consecutive numbers, one OS write each (a file
// whose clean images are what it holds lets a run carry short stretches of
// clean cached buffers between dirty ones along), and
// evicts the least recently used buffer that is neither dirty nor pinned.
//
// A buffer the cache creates takes its data block from the file's arena
// (buffer_arena.h) when the block is of the payload size, so caching a
// record costs no heap block of its own; a buffer that grows, or one
// created outside the cache, keeps its block on the heap.
//
// Structure. Every cached buffer is in three places at once:
// - the number index (open addressing), which finds it by number;
// - the recently-used list (MRU list) of all cached buffers, in the order
//   of their last use; each link to the front takes a new use stamp;
// - exactly one of two sub-lists: the clean list (clean buffers, in the
//   MRU list's relative order: victims are taken from its tail, so finding
//   one never walks over dirty buffers) or the dirty set (dirty buffers, in
//   no order: a write-back visits only them, whatever the cache size).
//
// Invariants (CheckInvariants asserts them):
//  1. The MRU list is a well-formed doubly linked list from MostRecent to
//     LeastRecent; its length is CachedCount, and CachedCount never exceeds
//     CacheCapacity.
//  2. Use stamps strictly fall from the most recent end to the least.
//  3. Every buffer of the MRU list is in the number index exactly once,
//     under its own number (>= 1), and the index holds nothing else; no two
//     cached buffers share a number.
//  4. The index is at most half full, and every entry lies in the probe
//     sequence of its home slot with no empty slot before it.
//  5. A cached buffer is in the clean list when it is not dirty and in the
//     dirty set when it is; both are well-formed doubly linked lists, and
//     their lengths add up to CachedCount.
//  6. The clean list holds its buffers in the MRU list's relative order.
//  7. A stale buffer (discarded while pinned) is in none of the lists nor
//     the index, is pinned, and is not dirty.
//  8. Outside a read run the run range is empty (start 0, 0 bytes).
//  9. The scan hints (the buffers a scan is expected to ask for next) are
//     null or cached buffers.
// 10. The blocks out of the arena are exactly the data blocks of the
//     cached and stale buffers that hold one of its blocks, and the arena
//     keeps its own invariants.
// 11. Every cached dirty buffer turned dirty at some count of the dirtied
//     log; the log's kept entries (the last min(count, kDirtiedLogSize))
//     are buffer numbers >= 1.
//
// Durability rules the cache keeps:
// - a failed write-back raises and leaves the buffers it could not write
//   dirty; nothing is lost, and the next write-back tries again;
// - Close writes dirty buffers back (or raises and stays open); only
//   DiscardBuffers (rollback, re-read, explicit throw-away) drops changes;
// - a new (appended) buffer starts dirty, so it reaches the file even when
//   nobody changes it, and no hole is left before a later buffer;
// - a buffer pinned by a caller is never freed under it: a discard keeps it
//   alive, out of the cache, until its last ReleaseBuffer.
// - a temporary file (a query's result: read by this process alone, never
//   after a crash) is emptied without cutting it nor writing its header, and
//   its header writes cut nothing: the bytes past the count are stale and
//   nothing may read them. Buffers are read only up to the count (a miss
//   past it raises), an append takes the next number without reading, and
//   the header in memory is the truth: it stays changed until written, so
//   a refresh never reads the stale one back.
//
// The cache has no lock of its own: every call for one table runs under
// that table's in-process lock. The transfers themselves go through the
// shared file's positional operations, which take the file's lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/io/buffer_arena.h"
#include "storage/io/engine_file.h"

namespace korvel {

class TBufferedFile;

// Directions of a buffer request (GetBuffer, GetReadAheadCount).
inline constexpr std::uint8_t kReadDirectionNone = 0;
inline constexpr std::uint8_t kReadDirectionForward = 1;
inline constexpr std::uint8_t kReadDirectionBackward = 2;

// Per-kind constants of the three table files.
inline constexpr std::int32_t kDataRecentSearchDepth = 4;
inline constexpr std::int32_t kIndexRecentSearchDepth = 2;
inline constexpr std::int32_t kBlobRecentSearchDepth = 4;
inline constexpr std::int32_t kDataCacheGrowStep = 64;
inline constexpr std::int32_t kIndexCacheGrowStep = 4;
inline constexpr std::int32_t kBlobCacheGrowStep = 32;
inline constexpr std::int32_t kIndexReadAheadLimit = 1;
inline constexpr std::int32_t kBlobReadAheadLimit = 1;
inline constexpr std::int64_t kIndexFirstBufferOffset = 25088;  // header + 32 descriptors
inline constexpr std::int64_t kBlobFirstBufferOffset = 512;     // header
inline constexpr ErrorCode kDataBuffersCorrupt = KORVEL_FILECORRUPT;    // 8962
inline constexpr ErrorCode kIndexBuffersCorrupt = KORVEL_INDEXCORRUPT;  // 8965
inline constexpr ErrorCode kBlobBuffersCorrupt = KORVEL_MEMOCORRUPT;    // 8963

// The first record of a data file: header + one descriptor per field.
constexpr std::int64_t DataFirstBufferOffset(std::int32_t fieldCount) {
  return 512 + 768 * static_cast<std::int64_t>(fieldCount);
}

// The largest transfer of one read run or one write run. Longer runs of
// dirty buffers are written in several pieces; read-ahead is cut to it.
inline constexpr std::int64_t kMaxRunBytes = 16 * 1024 * 1024;
// The widest stretch of clean cached buffers a write-back run carries over
// between two dirty ones (files that allow it): an OS write costs far more
// than writing these bytes again.
inline constexpr std::int64_t kMaxBridgeBytes = 4096;
// Buffers turned dirty whose numbers a file keeps for the copies of its
// images (TBufferedFile::MarkDirtiedSince).
inline constexpr std::size_t kDirtiedLogSize = 128;

class TBuffer {
 public:
  // `Create`: a buffer of the owner's payload size, zeroed, number 0.
  explicit TBuffer(TBufferedFile& owner);
  virtual ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  TBufferedFile& Owner() const { return *owner_; }
  // The data differs from the file image.
  bool Dirty() const { return dirty_; }
  // Also moves a cached buffer between the owner's clean list and dirty set.
  void SetDirty(bool on) {
    if (on != dirty_) ChangeDirty(on);
  }
  // Callers holding the buffer; a pinned buffer is never recycled, evicted,
  // freed or written by an eviction.
  std::uint16_t PinCount() const { return pinCount_; }
  // 1-based buffer number (record, page or block number).
  std::int32_t Number() const { return number_; }
  // Dropped from the cache by a discard while pinned: its contents no
  // longer count, and it is freed by its last ReleaseBuffer.
  bool Stale() const { return stale_; }

  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }
  std::int32_t AllocatedSize() const { return allocatedSize_; }
  std::int32_t DataSize() const { return dataSize_; }
  // Sets the data size, growing the block (zero-filled) when needed.
  void SetDataSize(std::int32_t size);

  // ---- Virtual operations.
  // Copies the dirty flag, the number and the common data bytes.
  virtual void Assign(const TBuffer& other);
  // Copies data-size bytes in; dirty.
  virtual void SetData(const void* source);
  // Copies data-size bytes out.
  virtual void GetData(void* target) const;
  // Zero-fills the block; not dirty. The argument is passed through from
  // GetBuffer (index pages take their index slot from it).
  virtual void Clear(std::uint8_t argument);
  // Loads the owner's payload size of bytes from a file image of the
  // owner's buffer size; not dirty. The image is scratch: an override may
  // decipher it in place.
  virtual void ReadImage(std::uint8_t* image);
  // Stores the payload into a file image of the owner's buffer size (bytes
  // beyond the data are zero); not dirty. The image is scratch: an override
  // may encipher it in place.
  virtual void WriteImage(std::uint8_t* image);
  // Data-size bytes equal the other buffer's (or the given) bytes.
  virtual bool SameAs(const TBuffer& other) const;
  virtual bool SameData(const void* bytes) const;

  // ---- Non-virtual.
  TBuffer* SetPosition(std::int32_t number) {
    number_ = number;
    return this;
  }
  // Reallocates the block when the size changes; growth is zero-filled.
  void SetSize(std::int32_t size);
  // Grows the block to at least `size`, keeping the data-size bytes; the
  // bytes beyond them are left unset, for a caller that sets every byte it
  // takes into its data (an index page's entry area, sized for its most
  // entries at once, of which a page mostly uses a few).
  void Reserve(std::int32_t size);
  // Pin saturates at 65535 (GetBuffer refuses to go there); Unpin stops at 0.
  void Pin() {
    if (pinCount_ < UINT16_MAX) ++pinCount_;
  }
  void Unpin() {
    if (pinCount_ > 0) --pinCount_;
  }

  // The neighbours in the owner's most-recently-used list (null at the ends
  // and outside the cache).
  TBuffer* LessRecent() const { return next_; }
  TBuffer* MoreRecent() const { return prior_; }

 private:
  friend class TBufferedFile;
  // Tests break the cache's structure on purpose to see CheckInvariants fire.
  friend class TBufferCacheProbe;

  // Which of the owner's sub-lists holds the buffer.
  enum class Listed : std::uint8_t { None, Clean, Dirty };

  void ChangeDirty(bool on);
  // Hands the block back to its arena or the heap; no block afterwards.
  void DropBlock();

  TBufferedFile* owner_;
  bool dirty_ = false;
  bool stale_ = false;
  // Linked into the owner's MRU list.
  bool cached_ = false;
  Listed listed_ = Listed::None;
  std::uint16_t pinCount_ = 0;
  std::int32_t number_ = 0;
  // From the owner's arena (arena_ set) or the heap. The arena, not the
  // owner, takes it back: a buffer may outlive its cache.
  std::uint8_t* data_ = nullptr;
  TBufferArena* arena_ = nullptr;
  std::int32_t allocatedSize_ = 0;
  std::int32_t dataSize_ = 0;
  TBuffer* next_ = nullptr;   // towards the least recently used end
  TBuffer* prior_ = nullptr;  // towards the most recently used end
  // Links of the clean list or the dirty set (listed_ tells which).
  TBuffer* subNext_ = nullptr;
  TBuffer* subPrior_ = nullptr;
  // Taken from the owner's clock at each link to the most recent end.
  std::uint64_t stamp_ = 0;
};

// Counters of one cache; they steer nothing.
struct TCacheStatistics {
  std::uint64_t Requests = 0;
  std::uint64_t Hits = 0;
  std::uint64_t Appends = 0;
  std::uint64_t ReadRuns = 0;
  std::uint64_t BuffersRead = 0;
  std::uint64_t BytesRead = 0;
  std::uint64_t WriteRuns = 0;
  std::uint64_t BuffersWritten = 0;
  std::uint64_t BytesWritten = 0;
  std::uint64_t Evictions = 0;
};

class TBufferedFile : public TEngineFile {
 public:
  TBufferedFile(TDataEngine& engine, ITableFileOwner& owner);
  // Frees the cache and hands the opener back without writing: the table
  // file's own operations are gone by the time this runs, and a destructor
  // cannot raise. Each table file calls Close in its own destructor (inside
  // a try: a failure there loses the dirty buffers), and owners close, or
  // discard, before destroying.
  ~TBufferedFile() override;

  ITableFileOwner& TableOwner() const { return owner_; }

  // ---- Engine-file operations.
  // Opens unless already open.
  void Open() override;
  // Writes dirty buffers back and frees the cache, then closes. A failed
  // write-back raises and leaves the file open with its dirty buffers (the
  // caller retries, or throws them away with DiscardBuffers first). A dirty
  // buffer still pinned raises the corrupt-buffers error.
  void Close() override;
  // Throws the cache away, then creates the file anew.
  void CreateFile() override;

  // ---- Operations each table file fills in.
  virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
  // Raises the kind's corrupt-buffers error (8962, 8965, 8963).
  [[noreturn]] virtual void RaiseBuffersCorrupt() = 0;
  // Raises 9479 when no buffer may be appended (RaiseIfFileTooLarge,
  // RaiseIfTooManyBuffers).
  virtual void CheckTableFull() = 0;
  // Next number + 1 in the header (header changed).
  virtual void IncrementNextNumber() = 0;
  // The cache size from the engine's settings of the kind (ComputeMaxBuffers).
  virtual std::int32_t GetMaxBuffers() = 0;
  virtual std::int32_t GetReadAheadLimit() = 0;
  virtual std::int32_t GetBufferSize() = 0;
  virtual std::int32_t GetPayloadSize() = 0;
  virtual std::int64_t GetFirstBufferOffset() = 0;
  // Buffers in the file according to the header (next number - 1).
  virtual std::int32_t GetBufferCount() = 0;
  virtual std::int32_t GetUpdateCounter() = 0;
  virtual std::int32_t GetRecentSearchDepth() = 0;
  virtual std::int32_t GetCacheGrowStep() = 0;
  // Buffers to read from the requested one on in `direction`, the requested
  // one included; 1 here.
  virtual std::int32_t GetReadAheadCount(ICacheCursor* cursor, std::uint8_t direction);
  // Whether a write-back may carry clean cached buffers lying between dirty
  // ones in its runs: only when a clean buffer's image is byte for byte
  // what the file holds (no cipher, no packing). False here.
  virtual bool BridgesCleanBuffers() { return false; }
  // Cache capacity = GetMaxBuffers, read-ahead limit = GetReadAheadLimit.
  // Each table file calls it when opened, after its header checks.
  virtual void ResetCache();
  virtual void ReadHeader() = 0;
  // Writes the header when forced or changed: whether it wrote.
  virtual bool WriteHeader(bool force) = 0;
  virtual void MarkHeaderChanged() = 0;
  // Throws away the cache and cuts the file after the header area (not a
  // temporary file's, see above); flushes under ForceBufferFlush; marks the
  // table written. Table files add their header counts.
  virtual void EmptyFile();
  // Raises the header-corrupt error at the first fault.
  virtual void VerifyHeader() = 0;
  // Checks (verify only) or repairs the header, reporting each fault
  // through the log: true when none was found.
  virtual bool RepairFile(ITableRepairLog* log, bool verifyOnly) = 0;
  // Re-reads the header: true when its update counter moved.
  virtual bool HeaderChanged() = 0;

  // ---- The cache.
  // The pinned buffer `number` in `out`: true. False (and `out` null) when
  // the cursor found the table changed by another process before a read;
  // the caller starts its operation again. Number count + 1 appends a new,
  // cleared, dirty buffer without reading. `direction` and `readAhead`
  // allow a run of more than one buffer on a miss. Raises the kind's
  // corrupt error for number 0, for a number beyond the buffer count, or
  // when the read did not deliver the buffer; 9217 on a read failure; 9479
  // when an append finds the table full; 9218 when an eviction's
  // write-back fails. `cursor` may be null (no change check, no read-ahead
  // count from a cursor).
  bool GetBuffer(ICacheCursor* cursor, std::uint8_t clearArgument, std::int32_t number,
                 bool readAhead, std::uint8_t direction, TBuffer*& out);
  // Unpins; null is ignored.
  void ReleaseBuffer(TBuffer* buffer);
  // Writes back every dirty, unpinned buffer in runs of consecutive numbers
  // (during a read run, none inside its byte range): true when it wrote
  // anything. Without `eviction` a dirty pinned buffer raises the corrupt
  // error. A failed write raises 9218; the buffers not written stay dirty.
  bool WriteDirtyBuffers(bool eviction);
  // Frees every buffer without writing and empties the MRU list. Buffers
  // still pinned are kept alive outside the cache (Stale) until released.
  void DiscardBuffers();
  // After a write-back that failed, what this process still holds may
  // outlive another process's changes (a refresh never drops pending
  // changes): until the cache is thrown away, clean buffers stay out of
  // write-back runs.
  void HoldCleanBuffersBack() { cleanBuffersHeld_ = true; }
  // No write-back failed since the cache was last thrown away: its clean
  // buffers are what the file holds.
  bool CleanBuffersTrusted() const { return !cleanBuffersHeld_; }
  // Evicts down to GetMaxBuffers where possible, then sets the capacity to
  // the larger of the count and GetMaxBuffers.
  void ShrinkCache();
  // GetFirstBufferOffset + GetBufferCount x GetBufferSize.
  std::int64_t GetFileEnd();
  std::string GetTableName() const;
  std::string GetDatabaseName() const;

  // ---- Copies of buffers outside the cache (a scan's record runs).
  // Moves whenever a copy of file images taken earlier may no longer be
  // what the cache would give for any buffer that was clean when copied: a
  // discard (rollback, another process's change), a failed write-back, an
  // open, a close. Stamps are unique across files. Read without the
  // table's lock. A buffer turning dirty does not move it: such a buffer is
  // the cache's from then on, and the dirtied log below names it; a
  // write-back writes only buffers dirty when copied or dirtied since, so
  // it changes nothing a copy still serves.
  std::uint64_t ContentStamp() const { return contentStamp_.load(std::memory_order_acquire); }
  // Buffers that turned dirty since the file was made: a copy taken at
  // DirtiedCount() c learns which of its buffers are the cache's now from
  // MarkDirtiedSince(c). Read without the table's lock.
  std::uint64_t DirtiedCount() const { return dirtiedCount_.load(std::memory_order_acquire); }
  // Sets flags[n - first] for each buffer n in [first, first + count)
  // that turned dirty after DirtiedCount() was `since`. False, marking
  // nothing, when more turned dirty since than the log keeps.
  [[nodiscard]] bool MarkDirtiedSince(std::uint64_t since, std::int32_t first, std::int32_t count,
                                      std::uint8_t* flags) const;
  // Sets flags[n - first] for each buffer n in [first, first + count)
  // dirty in the cache now.
  void MarkDirty(std::int32_t first, std::int32_t count, std::uint8_t* flags) const;
  // Whether ReadImagesInto may serve this file: clean images are the
  // payloads byte for byte and no failed write-back holds buffers back.
  bool CopiesFileImages() { return BridgesCleanBuffers() && !cleanBuffersHeld_; }
  // Reads the file images of buffers [first, first + count) into `out`
  // (count x buffer size bytes) in one read, caching nothing; `got` is the
  // number of whole buffers read, short only at the end of the file. A
  // buffer dirty in the cache is not what the copy holds: callers take
  // those from the cache. False, as GetBuffer, when the cursor found the
  // table changed before the read. Raises the kind's corrupt error for a
  // range outside 1..buffer count, 9217 on a read failure.
  [[nodiscard]] bool ReadImagesInto(ICacheCursor* cursor, std::int32_t first, std::int32_t count,
                                    std::uint8_t* out, std::int32_t& got);

  // ---- Inspection.
  std::int32_t CachedCount() const { return static_cast<std::int32_t>(count_); }
  std::int32_t CacheCapacity() const { return capacity_; }
  std::int32_t ReadAheadLimit() const { return readAheadLimit_; }
  // The cached buffer of that number, or null; touches nothing.
  TBuffer* FindCached(std::int32_t number) const;
  TBuffer* MostRecent() const { return mruHead_; }
  TBuffer* LeastRecent() const { return mruTail_; }
  bool HasDirtyBuffers() const { return dirtyHead_ != nullptr; }
  std::size_t DirtyCount() const { return dirtyCount_; }
  // Buffers dropped by a discard but still pinned.
  std::size_t StaleCount() const { return stale_.size(); }
  const TCacheStatistics& Statistics() const { return statistics_; }
  void ResetStatistics() { statistics_ = {}; }
  // Asserts the numbered invariants at the top of this header; throws
  // std::logic_error naming the first one broken. For debug checks and
  // tests: it walks the whole cache.
  void CheckInvariants() const;

  // The cache size of a kind: memory setting / (payload + one buffer
  // object) when the payload is not 0, else the count setting; then at most
  // the count setting and at least 1.
  static std::int32_t ComputeMaxBuffers(std::int32_t memorySize, std::int32_t countLimit,
                                        std::int32_t payloadSize);

 protected:
  // Raises with the table and database names as context.
  [[noreturn]] void RaiseTableError(ErrorCode code) const;
  // The two halves of CheckTableFull: 9479 when GetFileEnd exceeds the
  // engine's maximum file size; 9479 unless GetBufferCount is below the
  // engine's maximum record count.
  void RaiseIfFileTooLarge();
  void RaiseIfTooManyBuffers();

 private:
  friend class TBuffer;
  friend class TBufferCacheProbe;
  struct RunScope;
  // One slot of the number index: the number is kept beside the pointer so
  // that probing never touches the buffers.
  struct IndexSlot {
    std::int32_t number = 0;
    TBuffer* buffer = nullptr;
  };

  // Cache structure.
  TBuffer* FindBuffer(std::int32_t number) const;
  void IndexInsert(TBuffer* buffer);
  bool IndexErase(std::int32_t number);
  void IndexClear();
  std::size_t HomeSlot(std::int32_t number) const;
  void LinkFront(TBuffer* buffer);
  void Unlink(TBuffer* buffer);
  void MoveToFront(TBuffer* buffer);
  // The sub-lists: the clean list keeps the MRU order, the dirty set none.
  void SubLinkCleanFront(TBuffer* buffer);
  void SubLinkCleanInPlace(TBuffer* buffer);
  void SubLinkDirty(TBuffer* buffer);
  void SubUnlink(TBuffer* buffer);
  // A cached buffer's dirty flag changed (TBuffer::SetDirty).
  void DirtyChanged(TBuffer* buffer);
  // Unlinks a buffer that is not (or no longer) in the index and frees it.
  void FreeUnindexed(TBuffer* buffer);

  TBuffer* AppendBuffer(std::int32_t number, std::uint8_t clearArgument);
  // A buffer of that number, cleared, linked at the most recent end, not
  // yet in the index.
  TBuffer* ObtainBuffer(std::int32_t number, std::uint8_t clearArgument);
  TBuffer* AllocateBuffer(std::int32_t number, std::uint8_t clearArgument);
  TBuffer* RecycleBuffer(std::int32_t number, std::uint8_t clearArgument);
  TBuffer* FindVictim() const;
  bool EvictBuffer();
  TBuffer* ReadRun(std::int32_t number, std::int32_t length, std::uint8_t direction,
                   std::uint8_t clearArgument);
  TBuffer* FileFromRun(std::int32_t number, std::uint8_t* image, std::uint8_t clearArgument);
  void PinForCaller(TBuffer* buffer);
  void FreeAllBuffers();
  // Empties the lists and the index (the buffers are gone or stale).
  void ForgetLists();
  // The arena of blocks of `size` bytes, made (and an arena of another
  // size let go) when needed.
  TBufferArena& ArenaFor(std::size_t size);
  std::uint8_t* RunBuffer(std::unique_ptr<std::uint8_t[]>& block, std::size_t& size,
                          std::size_t needed);
  void TrimRunBuffers(bool read, bool write);
  // Puts the buffers a write-back cleaned back into the clean list.
  void RelistWritten();

  ITableFileOwner& owner_;

  // Number -> buffer, open addressing with linear probing; 2^indexBits_
  // slots, at most half of them used.
  std::vector<IndexSlot> index_;
  std::uint32_t indexBits_ = 0;
  std::size_t count_ = 0;
  // The cache's current size limit.
  std::int32_t capacity_ = 0;
  std::int32_t readAheadLimit_ = 1;

  TBuffer* mruHead_ = nullptr;  // most recently used
  TBuffer* mruTail_ = nullptr;  // least recently used
  std::uint64_t clock_ = 0;     // the last use stamp handed out
  // The buffer behind the last one returned in the MRU list: where a read
  // run put the next buffer of a scan. Cleared whenever a buffer is freed.
  TBuffer* nextHint_ = nullptr;
  // The buffer in front of the last one returned, before it moved to the
  // front: the one used right after it last time, which a scan repeating
  // its order asks for next. Cleared whenever a buffer is freed.
  TBuffer* repeatHint_ = nullptr;
  TBuffer* cleanHead_ = nullptr;  // most recently used clean buffer
  TBuffer* cleanTail_ = nullptr;  // least recently used clean buffer
  TBuffer* dirtyHead_ = nullptr;
  std::size_t cleanCount_ = 0;
  std::size_t dirtyCount_ = 0;
  // Inside a write-back: buffers it cleans wait in spare_ and are put back
  // into the clean list together, in one pass, at its end.
  bool writingBack_ = false;
  bool cleanBuffersHeld_ = false;

  // Blocks for the buffers the cache creates; deletes itself after this
  // file once its last block is back (Orphan). Null before the first.
  TBufferArena* arena_ = nullptr;
  // Set while the cache creates a buffer: its block comes from the arena.
  bool creatingCached_ = false;

  std::vector<TBuffer*> stale_;  // discarded while pinned; owned
  std::vector<TBuffer*> spare_;  // the buffers one write-back collects
  std::vector<TBuffer*> runBuffers_;  // one run of a write-back, bridged ones too

  std::unique_ptr<std::uint8_t[]> runRead_;
  std::size_t runReadSize_ = 0;
  std::unique_ptr<std::uint8_t[]> runWrite_;
  std::size_t runWriteSize_ = 0;
  // The read run in progress: its byte range (0, 0 outside a run).
  std::int64_t runStart_ = 0;
  std::int64_t runBytes_ = 0;

  TCacheStatistics statistics_;
  std::atomic<std::uint64_t> contentStamp_;
  void NewContentStamp();
  // The numbers of the last kDirtiedLogSize buffers turned dirty, the one
  // of count c at dirtiedLog_[(c - 1) % kDirtiedLogSize].
  std::array<std::int32_t, kDirtiedLogSize> dirtiedLog_{};
  std::atomic<std::uint64_t> dirtiedCount_{0};
  void NoteDirtied(const TBuffer* buffer);
};

}  // namespace korvel
