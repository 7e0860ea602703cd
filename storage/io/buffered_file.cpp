#include "storage/io/buffered_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// A run buffer larger than this is given back after its run instead of
// being kept for the next one.
constexpr std::size_t kKeptRunBufferBytes = 1024 * 1024;
constexpr std::uint32_t kMinIndexBits = 6;

// Content stamps of every buffered file: never the same twice, so a copy
// cannot pass for one of another file opened at the same address.
std::atomic<std::uint64_t> contentStamps{0};

// Sorts buffers by a key read from each (a number or a use stamp). A
// commit's buffers mostly come in order already, or in reverse order (the
// dirty set links the latest in front): those cost one pass. Otherwise the
// keys are read once, not at every comparison (each read a cache miss on
// a large set).
template <class Key>
void SortBuffers(std::vector<TBuffer*>& buffers, Key key) {
  const std::size_t n = buffers.size();
  if (n < 2) return;
  bool rising = true;
  bool falling = true;
  for (std::size_t i = 1; i < n && (rising || falling); ++i) {
    const auto a = key(buffers[i - 1]);
    const auto b = key(buffers[i]);
    rising = rising && a < b;
    falling = falling && b < a;
  }
  if (rising) return;
  if (falling) {
    std::reverse(buffers.begin(), buffers.end());
    return;
  }
  std::vector<std::pair<std::uint64_t, TBuffer*>> keyed;
  keyed.reserve(n);
  for (TBuffer* buffer : buffers) keyed.emplace_back(static_cast<std::uint64_t>(key(buffer)), buffer);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) buffers[i] = keyed[i].second;
}

}  // namespace

// ---------------------------------------------------------------------------
// TBuffer

TBuffer::TBuffer(TBufferedFile& owner) : owner_(&owner) {
  const std::int32_t payload = std::max(owner.GetPayloadSize(), 0);
  if (owner.creatingCached_ && payload > 0) {
    TBufferArena& arena = owner.ArenaFor(static_cast<std::size_t>(payload));
    data_ = arena.Take();
    arena_ = &arena;
    allocatedSize_ = payload;
    std::memset(data_, 0, static_cast<std::size_t>(payload));
  } else {
    SetSize(payload);
  }
  dataSize_ = payload;
}

TBuffer::~TBuffer() { DropBlock(); }

void TBuffer::DropBlock() {
  if (arena_ != nullptr) {
    // May delete an orphaned arena: not touched afterwards.
    std::exchange(arena_, nullptr)->Give(data_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

void TBuffer::SetSize(std::int32_t size) {
  size = std::max(size, 0);
  if (size == allocatedSize_) return;
  std::unique_ptr<std::uint8_t[]> block;
  if (size > 0) {
    block.reset(new std::uint8_t[static_cast<std::size_t>(size)]);
    const std::int32_t kept = std::min(size, allocatedSize_);
    if (kept > 0) std::memcpy(block.get(), data_, static_cast<std::size_t>(kept));
    std::memset(block.get() + kept, 0, static_cast<std::size_t>(size - kept));
  }
  // A size other than the payload's leaves the arena for the heap.
  DropBlock();
  data_ = block.release();
  allocatedSize_ = size;
  dataSize_ = std::min(dataSize_, allocatedSize_);
}

void TBuffer::Reserve(std::int32_t size) {
  if (size <= allocatedSize_) return;
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[static_cast<std::size_t>(size)]);
  if (dataSize_ > 0) std::memcpy(block.get(), data_, static_cast<std::size_t>(dataSize_));
  DropBlock();
  data_ = block.release();
  allocatedSize_ = size;
}

void TBuffer::SetDataSize(std::int32_t size) {
  size = std::max(size, 0);
  if (size > allocatedSize_) SetSize(size);
  dataSize_ = size;
}

void TBuffer::ChangeDirty(bool on) {
  dirty_ = on;
  if (cached_) owner_->DirtyChanged(this);
}

void TBuffer::Assign(const TBuffer& other) {
  SetDirty(other.dirty_);
  number_ = other.number_;
  const std::int32_t count = std::min(dataSize_, other.dataSize_);
  if (count > 0) std::memcpy(data_, other.data_, static_cast<std::size_t>(count));
}

void TBuffer::SetData(const void* source) {
  if (dataSize_ > 0) std::memcpy(data_, source, static_cast<std::size_t>(dataSize_));
  SetDirty(true);
}

void TBuffer::GetData(void* target) const {
  if (dataSize_ > 0) std::memcpy(target, data_, static_cast<std::size_t>(dataSize_));
}

void TBuffer::Clear(std::uint8_t) {
  if (allocatedSize_ > 0) std::memset(data_, 0, static_cast<std::size_t>(allocatedSize_));
  SetDirty(false);
}

void TBuffer::ReadImage(std::uint8_t* image) {
  const std::int32_t count =
      std::clamp(owner_->GetPayloadSize(), 0, std::max(owner_->GetBufferSize(), 0));
  if (count > allocatedSize_) SetSize(count);
  if (count > 0) std::memcpy(data_, image, static_cast<std::size_t>(count));
  SetDirty(false);
}

void TBuffer::WriteImage(std::uint8_t* image) {
  const std::int32_t size = std::max(owner_->GetBufferSize(), 0);
  const std::int32_t count = std::min({owner_->GetPayloadSize(), size, allocatedSize_});
  std::int32_t copied = 0;
  if (count > 0) {
    std::memcpy(image, data_, static_cast<std::size_t>(count));
    copied = count;
  }
  // The image area is reused between runs: nothing of another buffer may
  // reach the file.
  std::memset(image + copied, 0, static_cast<std::size_t>(size - copied));
  SetDirty(false);
}

bool TBuffer::SameAs(const TBuffer& other) const {
  if (other.dataSize_ != dataSize_) return false;
  return dataSize_ == 0 ||
         std::memcmp(data_, other.data_, static_cast<std::size_t>(dataSize_)) == 0;
}

bool TBuffer::SameData(const void* bytes) const {
  return dataSize_ == 0 ||
         std::memcmp(data_, bytes, static_cast<std::size_t>(dataSize_)) == 0;
}

// ---------------------------------------------------------------------------
// TBufferedFile: life

TBufferedFile::TBufferedFile(TDataEngine& engine, ITableFileOwner& owner)
    : TEngineFile(engine), owner_(owner), contentStamp_(++contentStamps) {}

void TBufferedFile::NewContentStamp() {
  contentStamp_.store(++contentStamps, std::memory_order_release);
}

TBufferedFile::~TBufferedFile() {
  // The table file's own operations are gone by now, so nothing can be
  // written back here: the derived destructor closes.
  FreeAllBuffers();
  for (TBuffer* buffer : stale_) delete buffer;
  stale_.clear();
  // Buffers created here may still be held elsewhere: the arena goes with
  // the last of their blocks.
  if (arena_ != nullptr) std::exchange(arena_, nullptr)->Orphan();
  TEngineFile::Close();
}

TBufferArena& TBufferedFile::ArenaFor(std::size_t size) {
  if (arena_ != nullptr && arena_->BlockSize() == size) return *arena_;
  auto made = std::make_unique<TBufferArena>(size);
  // The blocks of the old size go back to the old arena, which goes with
  // the last of them.
  if (arena_ != nullptr) arena_->Orphan();
  arena_ = made.release();
  return *arena_;
}

void TBufferedFile::Open() {
  NewContentStamp();
  if (!IsOpen()) TEngineFile::Open();
}

void TBufferedFile::Close() {
  if (IsOpen()) {
    if (HasDirtyBuffers()) WriteDirtyBuffers(false);
    DiscardBuffers();
    TrimRunBuffers(true, true);
  }
  NewContentStamp();
  TEngineFile::Close();
}

void TBufferedFile::CreateFile() {
  DiscardBuffers();
  TEngineFile::CreateFile();
}

std::int32_t TBufferedFile::GetReadAheadCount(ICacheCursor*, std::uint8_t) { return 1; }

void TBufferedFile::ResetCache() {
  capacity_ = std::max(GetMaxBuffers(), 1);
  readAheadLimit_ = std::max(GetReadAheadLimit(), 1);
}

void TBufferedFile::EmptyFile() {
  // The file's buffers are gone: cached ones must not be written back over
  // the emptied file or found again by number.
  DiscardBuffers();
  // A temporary file is read by this process alone and never after a
  // crash: its old buffers stay on disk past the count, unread, and the
  // emptying costs no system call (buffered_file.h).
  if (!Temporary()) {
    TruncateAt(GetFirstBufferOffset());
    if (owner_.ForceBufferFlush()) Flush();
  }
  owner_.MarkTableWritten();
}

std::int64_t TBufferedFile::GetFileEnd() {
  return GetFirstBufferOffset() +
         static_cast<std::int64_t>(GetBufferCount()) * static_cast<std::int64_t>(GetBufferSize());
}

std::string TBufferedFile::GetTableName() const { return owner_.GetTableName(); }

std::string TBufferedFile::GetDatabaseName() const { return owner_.GetDatabaseName(); }

void TBufferedFile::RaiseTableError(ErrorCode code) const {
  TErrorContext context;
  context.DatabaseName = owner_.GetDatabaseName();
  context.TableName = owner_.GetTableName();
  Engine().RaiseDataEngineError(code, context);
}

void TBufferedFile::RaiseIfFileTooLarge() {
  if (GetFileEnd() > Engine().MaxFileSize()) RaiseTableError(KORVEL_TABLEFULL);
}

void TBufferedFile::RaiseIfTooManyBuffers() {
  if (GetBufferCount() >= Engine().MaxRecordCount()) RaiseTableError(KORVEL_TABLEFULL);
}

std::int32_t TBufferedFile::ComputeMaxBuffers(std::int32_t memorySize, std::int32_t countLimit,
                                              std::int32_t payloadSize) {
  std::int64_t buffers = countLimit;
  if (payloadSize > 0) {
    buffers = std::max<std::int64_t>(memorySize, 0) /
              (static_cast<std::int64_t>(payloadSize) + static_cast<std::int64_t>(sizeof(TBuffer)));
  }
  buffers = std::min<std::int64_t>(buffers, countLimit);
  return static_cast<std::int32_t>(std::max<std::int64_t>(buffers, 1));
}

// ---------------------------------------------------------------------------
// The number index and the MRU list

std::size_t TBufferedFile::HomeSlot(std::int32_t number) const {
  // Each run of 8 consecutive numbers has 8 neighbouring home slots (two
  // cache lines of the index): appends and walks find the next number
  // beside the last one instead of a cache miss away. The runs spread by
  // Fibonacci hashing, and so do strided numbers.
  constexpr std::uint32_t kRunBits = 3;
  const std::uint64_t key = static_cast<std::uint32_t>(number);
  if (indexBits_ <= kRunBits) return static_cast<std::size_t>(key & ((std::uint64_t{1} << indexBits_) - 1));
  const std::uint64_t run = key >> kRunBits;
  const std::uint64_t spread = (run * 0x9E3779B97F4A7C15ULL) >> (64 - (indexBits_ - kRunBits));
  return static_cast<std::size_t>((spread << kRunBits) | (key & ((1u << kRunBits) - 1)));
}

TBuffer* TBufferedFile::FindBuffer(std::int32_t number) const {
  if (index_.empty()) return nullptr;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = HomeSlot(number);; slot = (slot + 1) & mask) {
    const IndexSlot& entry = index_[slot];
    if (entry.buffer == nullptr) return nullptr;
    if (entry.number == number) return entry.buffer;
  }
}

TBuffer* TBufferedFile::FindCached(std::int32_t number) const { return FindBuffer(number); }

void TBufferedFile::IndexInsert(TBuffer* buffer) {
  if (index_.empty() || (count_ + 1) * 2 > index_.size()) {
    const std::uint32_t bits = index_.empty() ? kMinIndexBits : indexBits_ + 1;
    std::vector<IndexSlot> old(std::size_t{1} << bits);  // may throw: nothing changed
    old.swap(index_);
    indexBits_ = bits;
    const std::size_t mask = index_.size() - 1;
    for (const IndexSlot& entry : old) {
      if (entry.buffer == nullptr) continue;
      std::size_t slot = HomeSlot(entry.number);
      while (index_[slot].buffer != nullptr) slot = (slot + 1) & mask;
      index_[slot] = entry;
    }
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = HomeSlot(buffer->number_);
  while (index_[slot].buffer != nullptr) slot = (slot + 1) & mask;
  index_[slot] = IndexSlot{buffer->number_, buffer};
  ++count_;
}

bool TBufferedFile::IndexErase(std::int32_t number) {
  if (index_.empty()) return false;
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = HomeSlot(number);
  while (true) {
    if (index_[hole].buffer == nullptr) return false;
    if (index_[hole].number == number) break;
    hole = (hole + 1) & mask;
  }
  // Backward shift: move up every later entry of the cluster whose home
  // slot does not lie cyclically in (hole, slot].
  for (std::size_t slot = (hole + 1) & mask; index_[slot].buffer != nullptr;
       slot = (slot + 1) & mask) {
    const std::size_t home = HomeSlot(index_[slot].number);
    const bool stays = hole <= slot ? (hole < home && home <= slot) : (hole < home || home <= slot);
    if (!stays) {
      index_[hole] = index_[slot];
      hole = slot;
    }
  }
  index_[hole] = IndexSlot{};
  --count_;
  return true;
}

void TBufferedFile::IndexClear() {
  std::fill(index_.begin(), index_.end(), IndexSlot{});
  count_ = 0;
}

// ---- The clean list and the dirty set.

void TBufferedFile::SubLinkCleanFront(TBuffer* buffer) {
  buffer->subPrior_ = nullptr;
  buffer->subNext_ = cleanHead_;
  if (cleanHead_ != nullptr) cleanHead_->subPrior_ = buffer;
  cleanHead_ = buffer;
  if (cleanTail_ == nullptr) cleanTail_ = buffer;
  buffer->listed_ = TBuffer::Listed::Clean;
  ++cleanCount_;
}

void TBufferedFile::SubLinkCleanInPlace(TBuffer* buffer) {
  // The clean list keeps the MRU order: the buffer goes just before the
  // nearest clean buffer used less recently than it. The walk passes only
  // dirty buffers next to it in the MRU list. The most recent buffer (a
  // page just taken and cleared, say) leads the clean list at once: the
  // walk would pass every dirty buffer of a long transaction.
  if (buffer->prior_ == nullptr && mruHead_ == buffer) {
    SubLinkCleanFront(buffer);
    return;
  }
  TBuffer* after = buffer->next_;
  while (after != nullptr && after->listed_ != TBuffer::Listed::Clean) after = after->next_;
  if (after == nullptr) {
    buffer->subNext_ = nullptr;
    buffer->subPrior_ = cleanTail_;
    if (cleanTail_ != nullptr) cleanTail_->subNext_ = buffer;
    cleanTail_ = buffer;
    if (cleanHead_ == nullptr) cleanHead_ = buffer;
  } else {
    buffer->subNext_ = after;
    buffer->subPrior_ = after->subPrior_;
    if (after->subPrior_ != nullptr) {
      after->subPrior_->subNext_ = buffer;
    } else {
      cleanHead_ = buffer;
    }
    after->subPrior_ = buffer;
  }
  buffer->listed_ = TBuffer::Listed::Clean;
  ++cleanCount_;
}

void TBufferedFile::SubLinkDirty(TBuffer* buffer) {
  buffer->subPrior_ = nullptr;
  buffer->subNext_ = dirtyHead_;
  if (dirtyHead_ != nullptr) dirtyHead_->subPrior_ = buffer;
  dirtyHead_ = buffer;
  buffer->listed_ = TBuffer::Listed::Dirty;
  ++dirtyCount_;
}

void TBufferedFile::SubUnlink(TBuffer* buffer) {
  switch (buffer->listed_) {
    case TBuffer::Listed::None:
      return;
    case TBuffer::Listed::Clean:
      if (buffer->subPrior_ != nullptr) {
        buffer->subPrior_->subNext_ = buffer->subNext_;
      } else {
        cleanHead_ = buffer->subNext_;
      }
      if (buffer->subNext_ != nullptr) {
        buffer->subNext_->subPrior_ = buffer->subPrior_;
      } else {
        cleanTail_ = buffer->subPrior_;
      }
      --cleanCount_;
      break;
    case TBuffer::Listed::Dirty:
      if (buffer->subPrior_ != nullptr) {
        buffer->subPrior_->subNext_ = buffer->subNext_;
      } else {
        dirtyHead_ = buffer->subNext_;
      }
      if (buffer->subNext_ != nullptr) buffer->subNext_->subPrior_ = buffer->subPrior_;
      --dirtyCount_;
      break;
  }
  buffer->subNext_ = nullptr;
  buffer->subPrior_ = nullptr;
  buffer->listed_ = TBuffer::Listed::None;
}

void TBufferedFile::NoteDirtied(const TBuffer* buffer) {
  const std::uint64_t count = dirtiedCount_.load(std::memory_order_relaxed) + 1;
  dirtiedLog_[(count - 1) % kDirtiedLogSize] = buffer->number_;
  dirtiedCount_.store(count, std::memory_order_release);
}

bool TBufferedFile::MarkDirtiedSince(std::uint64_t since, std::int32_t first, std::int32_t count,
                                     std::uint8_t* flags) const {
  const std::uint64_t now = dirtiedCount_.load(std::memory_order_acquire);
  if (now < since || now - since > kDirtiedLogSize) return false;
  for (std::uint64_t c = since + 1; c <= now; ++c) {
    const std::int64_t at = static_cast<std::int64_t>(dirtiedLog_[(c - 1) % kDirtiedLogSize]) - first;
    if (at >= 0 && at < count) flags[at] = 1;
  }
  return true;
}

void TBufferedFile::MarkDirty(std::int32_t first, std::int32_t count, std::uint8_t* flags) const {
  // The dirty set or the numbers asked, whichever is shorter.
  if (dirtyCount_ <= static_cast<std::size_t>(std::max(count, 0))) {
    for (const TBuffer* buffer = dirtyHead_; buffer != nullptr; buffer = buffer->subNext_) {
      const std::int64_t at = static_cast<std::int64_t>(buffer->number_) - first;
      if (at >= 0 && at < count) flags[at] = 1;
    }
    return;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    const TBuffer* buffer = FindBuffer(first + i);
    if (buffer != nullptr && buffer->dirty_) flags[i] = 1;
  }
}

void TBufferedFile::DirtyChanged(TBuffer* buffer) {
  if (buffer->dirty_) {
    NoteDirtied(buffer);
    if (buffer->listed_ == TBuffer::Listed::Dirty) return;
    SubUnlink(buffer);
    SubLinkDirty(buffer);
    return;
  }
  if (buffer->listed_ == TBuffer::Listed::Clean) return;
  SubUnlink(buffer);
  // A write-back puts what it cleaned back in one pass at its end.
  if (!writingBack_) SubLinkCleanInPlace(buffer);
}

void TBufferedFile::RelistWritten() {
  // Oldest first: each buffer then finds its less recent clean neighbour
  // already in place.
  std::size_t kept = 0;
  for (TBuffer* buffer : spare_) {
    if (buffer->cached_ && !buffer->dirty_ && buffer->listed_ == TBuffer::Listed::None) {
      spare_[kept++] = buffer;
    }
  }
  spare_.resize(kept);
  SortBuffers(spare_, [](const TBuffer* b) { return b->stamp_; });
  for (TBuffer* buffer : spare_) SubLinkCleanInPlace(buffer);
  spare_.clear();
}

// ---- The MRU list.

void TBufferedFile::LinkFront(TBuffer* buffer) {
  buffer->prior_ = nullptr;
  buffer->next_ = mruHead_;
  if (mruHead_ != nullptr) mruHead_->prior_ = buffer;
  mruHead_ = buffer;
  if (mruTail_ == nullptr) mruTail_ = buffer;
  buffer->stamp_ = ++clock_;
  buffer->cached_ = true;
  if (buffer->dirty_) {
    NoteDirtied(buffer);
    SubLinkDirty(buffer);
  } else {
    SubLinkCleanFront(buffer);
  }
}

void TBufferedFile::Unlink(TBuffer* buffer) {
  if (buffer->prior_ != nullptr) {
    buffer->prior_->next_ = buffer->next_;
  } else if (mruHead_ == buffer) {
    mruHead_ = buffer->next_;
  }
  if (buffer->next_ != nullptr) {
    buffer->next_->prior_ = buffer->prior_;
  } else if (mruTail_ == buffer) {
    mruTail_ = buffer->prior_;
  }
  buffer->next_ = nullptr;
  buffer->prior_ = nullptr;
  SubUnlink(buffer);
  buffer->cached_ = false;
}

void TBufferedFile::MoveToFront(TBuffer* buffer) {
  if (mruHead_ == buffer) return;
  // Out of the MRU list (never the head here) and in again at the front.
  buffer->prior_->next_ = buffer->next_;
  if (buffer->next_ != nullptr) {
    buffer->next_->prior_ = buffer->prior_;
  } else {
    mruTail_ = buffer->prior_;
  }
  buffer->prior_ = nullptr;
  buffer->next_ = mruHead_;
  mruHead_->prior_ = buffer;
  mruHead_ = buffer;
  buffer->stamp_ = ++clock_;
  if (buffer->listed_ == TBuffer::Listed::Clean && cleanHead_ != buffer) {
    // To the front of the clean list as well, in place: not its head, so
    // it has a clean buffer before it; the counts stay.
    TBuffer* before = buffer->subPrior_;
    before->subNext_ = buffer->subNext_;
    if (buffer->subNext_ != nullptr) {
      buffer->subNext_->subPrior_ = before;
    } else {
      cleanTail_ = before;
    }
    buffer->subPrior_ = nullptr;
    buffer->subNext_ = cleanHead_;
    cleanHead_->subPrior_ = buffer;
    cleanHead_ = buffer;
  }
}

void TBufferedFile::FreeUnindexed(TBuffer* buffer) {
  if (nextHint_ == buffer) nextHint_ = nullptr;
  if (repeatHint_ == buffer) repeatHint_ = nullptr;
  Unlink(buffer);
  delete buffer;
}

void TBufferedFile::CheckInvariants() const {
  const auto fail = [](int number) {
    throw std::logic_error("buffer cache invariant " + std::to_string(number) + " broken");
  };
  // 1, 2: the MRU list and its stamps.
  std::size_t length = 0;
  const TBuffer* prior = nullptr;
  for (const TBuffer* b = mruHead_; b != nullptr; prior = b, b = b->next_) {
    if (b->prior_ != prior || !b->cached_ || b->stale_) fail(1);
    if (prior != nullptr && prior->stamp_ <= b->stamp_) fail(2);
    if (++length > count_) fail(1);
  }
  if (mruTail_ != prior || length != count_) fail(1);
  if (count_ > static_cast<std::size_t>(std::max(capacity_, 0))) fail(1);
  // 3, 4: the index.
  std::size_t entries = 0;
  if (!index_.empty()) {
    const std::size_t mask = index_.size() - 1;
    if (index_.size() != (std::size_t{1} << indexBits_)) fail(4);
    for (std::size_t slot = 0; slot < index_.size(); ++slot) {
      const IndexSlot& entry = index_[slot];
      if (entry.buffer == nullptr) continue;
      ++entries;
      if (entry.number < 1 || entry.buffer->number_ != entry.number || !entry.buffer->cached_) fail(3);
      for (std::size_t probe = HomeSlot(entry.number); probe != slot; probe = (probe + 1) & mask) {
        if (index_[probe].buffer == nullptr) fail(4);
      }
    }
    if (entries * 2 > index_.size()) fail(4);
  }
  if (entries != count_) fail(3);
  for (const TBuffer* b = mruHead_; b != nullptr; b = b->next_) {
    if (FindBuffer(b->number_) != b) fail(3);
  }
  // 5, 6: the clean list in MRU order, the dirty set.
  std::size_t clean = 0;
  prior = nullptr;
  for (const TBuffer* b = cleanHead_; b != nullptr; prior = b, b = b->subNext_) {
    if (b->subPrior_ != prior || b->listed_ != TBuffer::Listed::Clean || b->dirty_ || !b->cached_) {
      fail(5);
    }
    if (prior != nullptr && prior->stamp_ <= b->stamp_) fail(6);
    if (++clean > count_) fail(5);
  }
  if (cleanTail_ != prior || clean != cleanCount_) fail(5);
  std::size_t dirty = 0;
  prior = nullptr;
  for (const TBuffer* b = dirtyHead_; b != nullptr; prior = b, b = b->subNext_) {
    if (b->subPrior_ != prior || b->listed_ != TBuffer::Listed::Dirty || !b->dirty_ || !b->cached_) {
      fail(5);
    }
    if (++dirty > count_) fail(5);
  }
  if (dirty != dirtyCount_ || clean + dirty != count_) fail(5);
  // 7: stale buffers.
  for (const TBuffer* b : stale_) {
    if (!b->stale_ || b->cached_ || b->listed_ != TBuffer::Listed::None || b->pinCount_ == 0 ||
        b->dirty_ || FindBuffer(b->number_) == b) {
      fail(7);
    }
  }
  // 8: the run range.
  if (runBytes_ == 0 && runStart_ != 0) fail(8);
  // 9: the scan hints.
  for (const TBuffer* hint : {nextHint_, repeatHint_}) {
    if (hint != nullptr && (!hint->cached_ || FindBuffer(hint->number_) != hint)) fail(9);
  }
  // 10: the arena's blocks.
  if (arena_ != nullptr) {
    std::size_t held = 0;
    for (const TBuffer* b = mruHead_; b != nullptr; b = b->next_) held += b->arena_ == arena_;
    for (const TBuffer* b : stale_) held += b->arena_ == arena_;
    if (held != arena_->BlocksOut() || arena_->Orphaned()) fail(10);
    try {
      arena_->CheckInvariants();
    } catch (const std::logic_error&) {
      fail(10);
    }
  }
  // 11: the dirtied log.
  const std::uint64_t dirtied = dirtiedCount_.load(std::memory_order_acquire);
  if (dirtied < dirtyCount_) fail(11);
  for (std::uint64_t c = dirtied > kDirtiedLogSize ? dirtied - kDirtiedLogSize + 1 : 1; c <= dirtied; ++c)
    if (dirtiedLog_[(c - 1) % kDirtiedLogSize] < 1) fail(11);
}

// ---------------------------------------------------------------------------
// Getting and releasing buffers

void TBufferedFile::PinForCaller(TBuffer* buffer) {
  if (buffer->pinCount_ == UINT16_MAX) RaiseBuffersCorrupt();
  buffer->Pin();
}

bool TBufferedFile::GetBuffer(ICacheCursor* cursor, std::uint8_t clearArgument,
                              std::int32_t number, bool readAhead, std::uint8_t direction,
                              TBuffer*& out) {
  out = nullptr;
  ++statistics_.Requests;
  if (number <= 0) RaiseBuffersCorrupt();

  const std::int64_t count = GetBufferCount();
  if (number == count + 1) {
    out = AppendBuffer(number, clearArgument);
    return true;
  }

  // The most recent buffer, else one look-up by number: cheaper than a
  // walk of the most recent few, and the same for sequential reads.
  // A scan asks next for the buffer that a read run filed right behind the
  // last one returned: that one is tried first.
  // A scan that repeats the order of an earlier one (the whole table read
  // again, warm) asks for the buffer that was used right after the last
  // one returned: that one is tried second. A cached buffer is always in
  // the index under its number, so a hint whose number matches is the one.
  TBuffer* buffer = nullptr;
  if (mruHead_ != nullptr && mruHead_->number_ == number) {
    buffer = mruHead_;
  } else if (nextHint_ != nullptr && nextHint_->number_ == number && nextHint_->cached_) {
    buffer = nextHint_;
  } else if (repeatHint_ != nullptr && repeatHint_->number_ == number && repeatHint_->cached_) {
    buffer = repeatHint_;
  } else {
    buffer = FindBuffer(number);
  }
  if (buffer != nullptr) {
    nextHint_ = buffer->next_;
    repeatHint_ = buffer->prior_;
    MoveToFront(buffer);
    ++statistics_.Hits;
    PinForCaller(buffer);
    out = buffer;
    return true;
  }

  // A miss reads the file: first make sure the view of it is current.
  if (cursor != nullptr && !owner_.StrictChangeDetection() && cursor->ReadLockTable()) {
    return false;
  }
  // Beyond the count lies nothing the header vouches for; caching it would
  // also let a later append create a second buffer of that number.
  if (number > GetBufferCount()) RaiseBuffersCorrupt();

  std::int64_t length = 1;
  if (readAhead &&
      (direction == kReadDirectionForward || direction == kReadDirectionBackward)) {
    length = GetReadAheadCount(cursor, direction);
    // Forward runs end at the last buffer, backward runs at the first.
    const std::int64_t room =
        direction == kReadDirectionBackward ? number : GetBufferCount() + 1 - number;
    const std::int64_t size = std::max(GetBufferSize(), 1);
    length = std::clamp<std::int64_t>(length, 1, std::max<std::int64_t>(room, 1));
    length = std::min<std::int64_t>(length, std::max<std::int64_t>(kMaxRunBytes / size, 1));
  }
  buffer = ReadRun(number, static_cast<std::int32_t>(length), direction, clearArgument);
  if (buffer == nullptr || buffer->number_ != number) RaiseBuffersCorrupt();
  nextHint_ = buffer->next_;
  repeatHint_ = nullptr;
  PinForCaller(buffer);
  out = buffer;
  return true;
}

TBuffer* TBufferedFile::AppendBuffer(std::int32_t number, std::uint8_t clearArgument) {
  CheckTableFull();
  TBuffer* buffer = FindBuffer(number);
  if (buffer != nullptr) {
    // Left over from a longer view of the file: reuse it, never a twin.
    if (buffer->pinCount_ > 0) RaiseBuffersCorrupt();
    buffer->Clear(clearArgument);
    MoveToFront(buffer);
  } else {
    buffer = ObtainBuffer(number, clearArgument);
    try {
      IndexInsert(buffer);
    } catch (...) {
      FreeUnindexed(buffer);
      throw;
    }
  }
  // New buffers start dirty: an appended buffer must reach the file even
  // when nobody changes it, or the zeros of a hole would read as data.
  buffer->SetDirty(true);
  PinForCaller(buffer);
  try {
    IncrementNextNumber();
  } catch (...) {
    buffer->Unpin();
    IndexErase(number);
    FreeUnindexed(buffer);
    throw;
  }
  ++statistics_.Appends;
  return buffer;
}

void TBufferedFile::ReleaseBuffer(TBuffer* buffer) {
  if (buffer == nullptr) return;
  buffer->Unpin();
  if (buffer->stale_ && buffer->pinCount_ == 0) {
    const auto it = std::find(stale_.begin(), stale_.end(), buffer);
    if (it != stale_.end()) {
      stale_.erase(it);
      delete buffer;
    }
  }
}

// ---------------------------------------------------------------------------
// Obtaining, recycling and evicting

TBuffer* TBufferedFile::ObtainBuffer(std::int32_t number, std::uint8_t clearArgument) {
  if (count_ < static_cast<std::size_t>(std::max(capacity_, 0))) {
    return AllocateBuffer(number, clearArgument);
  }
  return RecycleBuffer(number, clearArgument);
}

TBuffer* TBufferedFile::AllocateBuffer(std::int32_t number, std::uint8_t clearArgument) {
  creatingCached_ = true;
  std::unique_ptr<TBuffer> buffer;
  try {
    buffer = NewBuffer();
  } catch (...) {
    creatingCached_ = false;
    throw;
  }
  creatingCached_ = false;
  buffer->Clear(clearArgument);
  buffer->SetPosition(number);
  LinkFront(buffer.get());
  return buffer.release();
}

TBuffer* TBufferedFile::FindVictim() const {
  // Only clean buffers are walked; of those, only pinned ones are passed.
  for (TBuffer* buffer = cleanTail_; buffer != nullptr; buffer = buffer->subPrior_) {
    if (buffer->pinCount_ == 0) return buffer;
  }
  return nullptr;
}

TBuffer* TBufferedFile::RecycleBuffer(std::int32_t number, std::uint8_t clearArgument) {
  TBuffer* victim = FindVictim();
  // In a transaction dirty buffers stay in memory until commit.
  if (victim == nullptr && !owner_.InTransaction() && WriteDirtyBuffers(true)) {
    victim = FindVictim();
  }
  if (victim != nullptr) {
    if (!IndexErase(victim->number_)) RaiseBuffersCorrupt();
    ++statistics_.Evictions;
    MoveToFront(victim);
    try {
      victim->Clear(clearArgument);
    } catch (...) {
      FreeUnindexed(victim);
      throw;
    }
    victim->SetPosition(number);
    return victim;
  }
  const std::int64_t grown =
      static_cast<std::int64_t>(capacity_) + std::max(GetCacheGrowStep(), 1);
  capacity_ = static_cast<std::int32_t>(
      std::min<std::int64_t>(grown, std::numeric_limits<std::int32_t>::max()));
  return AllocateBuffer(number, clearArgument);
}

bool TBufferedFile::EvictBuffer() {
  TBuffer* victim = FindVictim();
  if (victim == nullptr) {
    // Writing here inside a transaction would publish uncommitted changes.
    if (owner_.InTransaction() || !WriteDirtyBuffers(true)) return false;
    victim = FindVictim();
    if (victim == nullptr) return false;
  }
  if (!IndexErase(victim->number_)) RaiseBuffersCorrupt();
  ++statistics_.Evictions;
  FreeUnindexed(victim);
  return true;
}

void TBufferedFile::ShrinkCache() {
  const std::int32_t limit = std::max(GetMaxBuffers(), 1);
  while (count_ > static_cast<std::size_t>(limit) && EvictBuffer()) {
  }
  capacity_ = std::max(static_cast<std::int32_t>(count_), limit);
}

// ---------------------------------------------------------------------------
// Read runs

struct TBufferedFile::RunScope {
  RunScope(TBufferedFile& file, std::int64_t start, std::int64_t bytes) : file_(file) {
    file_.runStart_ = start;
    file_.runBytes_ = bytes;
  }
  ~RunScope() {
    file_.runStart_ = 0;
    file_.runBytes_ = 0;
    file_.TrimRunBuffers(true, false);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  TBufferedFile& file_;
};

std::uint8_t* TBufferedFile::RunBuffer(std::unique_ptr<std::uint8_t[]>& block, std::size_t& size,
                                       std::size_t needed) {
  if (size < needed) {
    block.reset();
    size = 0;
    block.reset(new std::uint8_t[needed]);
    size = needed;
  }
  return block.get();
}

void TBufferedFile::TrimRunBuffers(bool read, bool write) {
  if (read && runReadSize_ > kKeptRunBufferBytes) {
    runRead_.reset();
    runReadSize_ = 0;
  }
  if (write && runWriteSize_ > kKeptRunBufferBytes) {
    runWrite_.reset();
    runWriteSize_ = 0;
  }
}

TBuffer* TBufferedFile::FileFromRun(std::int32_t number, std::uint8_t* image,
                                    std::uint8_t clearArgument) {
  TBuffer* buffer = FindBuffer(number);
  if (buffer != nullptr) {
    // A cached buffer is refreshed only when that loses nothing; it keeps
    // its place in the MRU list.
    if (buffer->pinCount_ == 0 && !buffer->dirty_) {
      try {
        buffer->ReadImage(image);
      } catch (...) {
        IndexErase(number);
        FreeUnindexed(buffer);
        throw;
      }
    }
    return buffer;
  }
  buffer = ObtainBuffer(number, clearArgument);
  try {
    // Into the index only once loaded: a buffer whose image failed to load
    // must not be found later as if it held the file's data.
    buffer->ReadImage(image);
    IndexInsert(buffer);
  } catch (...) {
    FreeUnindexed(buffer);
    throw;
  }
  return buffer;
}

TBuffer* TBufferedFile::ReadRun(std::int32_t number, std::int32_t length, std::uint8_t direction,
                                std::uint8_t clearArgument) {
  const std::int64_t size = GetBufferSize();
  if (size <= 0 || length <= 0) RaiseBuffersCorrupt();
  const std::int64_t first =
      direction == kReadDirectionBackward ? static_cast<std::int64_t>(number) - length + 1 : number;
  if (first < 1) RaiseBuffersCorrupt();
  const std::int64_t bytes = static_cast<std::int64_t>(length) * size;
  const std::int64_t start = GetFirstBufferOffset() + (first - 1) * size;

  RunScope scope(*this, start, bytes);
  std::uint8_t* run = RunBuffer(runRead_, runReadSize_, static_cast<std::size_t>(bytes));
  const std::int32_t got = ReadAt(start, run, static_cast<std::int32_t>(bytes), true);
  const std::int64_t whole = got / size;
  ++statistics_.ReadRuns;
  statistics_.BytesRead += static_cast<std::uint64_t>(got);
  if (whole < length) {
    // A run may reach buffers appended in the cache and not yet written:
    // those are not needed. Any other buffer missing is a short file,
    // tolerated only where this process may have appended past the end of
    // the file (alone or in a transaction, after writing).
    bool needed = false;
    for (std::int64_t k = first + whole; k < first + length && !needed; ++k) {
      needed = FindBuffer(static_cast<std::int32_t>(k)) == nullptr;
    }
    const bool allowShort = (Exclusive() || owner_.InTransaction()) && owner_.TableWritten();
    if (needed && !allowShort) RaiseFileError(KORVEL_READERR);
  }

  // The requested buffer is filed last, so it ends at the most recent end.
  TBuffer* out = nullptr;
  if (direction == kReadDirectionBackward) {
    for (std::int64_t k = first; k <= number; ++k) {
      if (k - first >= whole) break;
      out = FileFromRun(static_cast<std::int32_t>(k), run + (k - first) * size, clearArgument);
      ++statistics_.BuffersRead;
    }
  } else {
    for (std::int64_t k = first + length - 1; k >= number; --k) {
      if (k - first >= whole) continue;
      out = FileFromRun(static_cast<std::int32_t>(k), run + (k - first) * size, clearArgument);
      ++statistics_.BuffersRead;
    }
  }
  return out;
}

bool TBufferedFile::ReadImagesInto(ICacheCursor* cursor, std::int32_t first, std::int32_t count,
                                   std::uint8_t* out, std::int32_t& got) {
  got = 0;
  const std::int64_t size = GetBufferSize();
  if (first <= 0 || count <= 0 || size <= 0 ||
      static_cast<std::int64_t>(first) + count - 1 > GetBufferCount())
    RaiseBuffersCorrupt();
  // As a miss of GetBuffer: the view of the file must be current first.
  if (cursor != nullptr && !owner_.StrictChangeDetection() && cursor->ReadLockTable()) return false;
  const std::int64_t bytes = static_cast<std::int64_t>(count) * size;
  if (bytes > kMaxRunBytes) RaiseBuffersCorrupt();
  const std::int64_t start = GetFirstBufferOffset() + (first - 1LL) * size;
  const std::int32_t read = ReadAt(start, out, static_cast<std::int32_t>(bytes), true);
  ++statistics_.ReadRuns;
  statistics_.BytesRead += static_cast<std::uint64_t>(read);
  got = static_cast<std::int32_t>(read / size);
  return true;
}

// ---------------------------------------------------------------------------
// Write-back and discard

bool TBufferedFile::WriteDirtyBuffers(bool eviction) {
  const std::int64_t firstOffset = GetFirstBufferOffset();
  const std::int64_t size = GetBufferSize();
  // Only the dirty set is visited: the cost follows the dirty buffers, not
  // the cache size.
  spare_.clear();
  spare_.reserve(dirtyCount_);
  for (TBuffer* buffer = dirtyHead_; buffer != nullptr; buffer = buffer->subNext_) {
    if (buffer->pinCount_ > 0) {
      if (!eviction) RaiseBuffersCorrupt();
      continue;
    }
    if (runBytes_ > 0) {
      const std::int64_t offset = firstOffset + (buffer->number_ - 1LL) * size;
      if (offset >= runStart_ && offset < runStart_ + runBytes_) continue;
    }
    spare_.push_back(buffer);
  }
  if (spare_.empty()) return false;
  if (size <= 0) {
    spare_.clear();
    RaiseBuffersCorrupt();
  }
  SortBuffers(spare_, [](const TBuffer* b) {
    // Shifted into unsigned keys in the same order.
    return static_cast<std::uint64_t>(std::int64_t{b->number_} - std::numeric_limits<std::int32_t>::min());
  });

  const std::size_t maxRun =
      static_cast<std::size_t>(std::max<std::int64_t>(kMaxRunBytes / size, 1));
  const std::int32_t maxBridge =
      !cleanBuffersHeld_ && BridgesCleanBuffers() ? static_cast<std::int32_t>(kMaxBridgeBytes / size)
                                                  : 0;
  std::size_t begin = 0;
  writingBack_ = true;
  try {
    while (begin < spare_.size()) {
      runBuffers_.assign(1, spare_[begin]);
      std::size_t end = begin + 1;
      while (end < spare_.size() && runBuffers_.size() < maxRun) {
        const std::int32_t next = spare_[end]->number_;
        const std::int32_t last = runBuffers_.back()->number_;
        if (next == last + 1) {
          runBuffers_.push_back(spare_[end++]);
          continue;
        }
        // Clean cached buffers between two dirty ones go along when the
        // whole stretch is cached, unpinned and outside the read run.
        if (next - last - 1 > maxBridge ||
            runBuffers_.size() + static_cast<std::size_t>(next - last) > maxRun) {
          break;
        }
        const std::size_t before = runBuffers_.size();
        for (std::int32_t number = last + 1; number < next; ++number) {
          TBuffer* clean = FindBuffer(number);
          const std::int64_t offset = firstOffset + (number - 1LL) * size;
          if (clean == nullptr || clean->dirty_ || clean->pinCount_ > 0 ||
              (runBytes_ > 0 && offset >= runStart_ && offset < runStart_ + runBytes_)) {
            break;
          }
          runBuffers_.push_back(clean);
        }
        if (runBuffers_.back()->number_ != next - 1) {
          runBuffers_.resize(before);
          break;
        }
        runBuffers_.push_back(spare_[end++]);
      }
      const std::size_t runLength = runBuffers_.size();
      const std::int64_t bytes = static_cast<std::int64_t>(runLength) * size;
      std::uint8_t* image = RunBuffer(runWrite_, runWriteSize_, static_cast<std::size_t>(bytes));
      std::size_t imaged = 0;
      try {
        for (; imaged < runLength; ++imaged) {
          runBuffers_[imaged]->WriteImage(image + static_cast<std::int64_t>(imaged) * size);
        }
        WriteAt(firstOffset + (runBuffers_.front()->number_ - 1LL) * size, image,
                static_cast<std::int32_t>(bytes));
      } catch (...) {
        // The images were taken and the flags cleared before the write:
        // whatever did not reach the file is dirty again (the dirty ones of
        // the run; the clean ones carried along were clean before).
        for (std::size_t i = begin; i < end; ++i) {
          const TBuffer* dirty = spare_[i];
          const auto at = std::find(runBuffers_.begin(), runBuffers_.end(), dirty);
          if (static_cast<std::size_t>(at - runBuffers_.begin()) <= imaged) spare_[i]->SetDirty(true);
        }
        throw;
      }
      owner_.MarkTableWritten();
      ++statistics_.WriteRuns;
      statistics_.BuffersWritten += end - begin;
      statistics_.BytesWritten += static_cast<std::uint64_t>(bytes);
      begin = end;
    }
  } catch (...) {
    // What reached the file is unknown: no copy taken before stands.
    NewContentStamp();
    writingBack_ = false;
    cleanBuffersHeld_ = true;
    RelistWritten();
    TrimRunBuffers(false, true);
    throw;
  }
  writingBack_ = false;
  RelistWritten();
  // Not the read buffer: an eviction writes in the middle of a read run.
  TrimRunBuffers(false, true);
  return true;
}

void TBufferedFile::DiscardBuffers() {
  NewContentStamp();
  cleanBuffersHeld_ = false;
  std::size_t pinned = 0;
  for (const TBuffer* buffer = mruHead_; buffer != nullptr; buffer = buffer->next_) {
    if (buffer->pinCount_ > 0) ++pinned;
  }
  // Reserve first, so that the walk below cannot fail half-way.
  stale_.reserve(stale_.size() + pinned);
  TBuffer* buffer = mruHead_;
  while (buffer != nullptr) {
    TBuffer* next = buffer->next_;
    buffer->next_ = nullptr;
    buffer->prior_ = nullptr;
    buffer->subNext_ = nullptr;
    buffer->subPrior_ = nullptr;
    buffer->listed_ = TBuffer::Listed::None;
    buffer->cached_ = false;
    if (buffer->pinCount_ > 0) {
      // A caller still holds it: keep it alive outside the cache; its
      // changes are thrown away with the others.
      buffer->stale_ = true;
      buffer->dirty_ = false;
      stale_.push_back(buffer);
    } else {
      delete buffer;
    }
    buffer = next;
  }
  ForgetLists();
}

void TBufferedFile::FreeAllBuffers() {
  TBuffer* buffer = mruHead_;
  while (buffer != nullptr) {
    TBuffer* next = buffer->next_;
    delete buffer;
    buffer = next;
  }
  ForgetLists();
}

void TBufferedFile::ForgetLists() {
  nextHint_ = nullptr;
  repeatHint_ = nullptr;
  mruHead_ = nullptr;
  mruTail_ = nullptr;
  cleanHead_ = nullptr;
  cleanTail_ = nullptr;
  dirtyHead_ = nullptr;
  cleanCount_ = 0;
  dirtyCount_ = 0;
  IndexClear();
  // Nothing cached holds a block now (stale buffers may): the chunks go
  // when none is out.
  if (arena_ != nullptr) arena_->Trim();
}

}  // namespace korvel
