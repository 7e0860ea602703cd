#include "storage/table/blob_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"

namespace korvel {

namespace {

bool ValidBlockSize(std::int64_t size) {
  return size >= kMinBlobBlockSize && size <= kMaxBlobBlockSize;
}

// A chain read reserves at most this much before the blocks deliver.
constexpr std::int64_t kReserveLimit = 16 * 1024 * 1024;

std::int64_t BlocksFor(std::int64_t bytes, std::int64_t payload) {
  if (payload <= 0) return 0;
  return bytes <= 0 ? 1 : (bytes + payload - 1) / payload;
}

// A block pinned for the length of a scope.
class TPinnedBlock {
 public:
  TPinnedBlock(TBlobFile& file, TBlock* block) : file_(file), block_(block) {}
  ~TPinnedBlock() { file_.ReleaseBlock(block_); }
  TPinnedBlock(const TPinnedBlock&) = delete;
  TPinnedBlock& operator=(const TPinnedBlock&) = delete;

  TBlock* operator->() const { return block_; }
  TBlock& operator*() const { return *block_; }
  TBlock* get() const { return block_; }
  // Releases the held block and holds another.
  void Reset(TBlock* block) {
    TBlock* old = block_;
    block_ = block;
    file_.ReleaseBlock(old);
  }

 private:
  TBlobFile& file_;
  TBlock* block_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TBlock

TBlock::TBlock(TBlobFile& owner) : TBuffer(owner), file_(owner) {
  SetDataSize(0);
}

void TBlock::SetUsedBytes(std::uint16_t count) {
  if (count > file_.Payload()) file_.RaiseBlobError(KORVEL_INVALIDBLOBLEN);
  if (header_.UsedBytes == count && DataSize() == count) return;
  header_.UsedBytes = count;
  SetDataSize(count);
  SetDirty(true);
}

void TBlock::MarkUnused() {
  if (header_.UsedBytes == 0) return;
  header_.UsedBytes = 0;
  SetDirty(true);
}

void TBlock::SetBlobSize(std::int32_t size) {
  if (header_.BlobSize == size) return;
  header_.BlobSize = size;
  SetDirty(true);
}

void TBlock::SetBlobID(std::int32_t id) {
  if (header_.BlobID == id) return;
  header_.BlobID = id;
  SetDirty(true);
}

void TBlock::SetPriorBlock(std::int32_t block) {
  if (header_.PriorBlock == block) return;
  header_.PriorBlock = block;
  SetDirty(true);
}

void TBlock::SetNextBlock(std::int32_t block) {
  if (header_.NextBlock == block) return;
  header_.NextBlock = block;
  SetDirty(true);
}

std::int32_t TBlock::ReadData(std::int32_t offset, std::int32_t count, void* destination) const {
  if (offset < 0 || count < 0 || count > file_.Payload())
    file_.RaiseBlobError(KORVEL_INVALIDBLOBLEN);
  const std::int32_t used = std::min<std::int32_t>(header_.UsedBytes, DataSize());
  if (offset >= used || count == 0) return 0;
  const std::int32_t n = std::min(count, used - offset);
  std::memcpy(destination, Data() + offset, static_cast<std::size_t>(n));
  return n;
}

std::int32_t TBlock::WriteData(std::int32_t offset, std::int32_t count, const void* source) {
  const std::int64_t end = static_cast<std::int64_t>(offset) + count;
  if (offset < 0 || count < 0 || end > file_.Payload()) file_.RaiseBlobError(KORVEL_INVALIDBLOBLEN);
  const std::int32_t old = DataSize();
  SetDataSize(static_cast<std::int32_t>(end));
  // Bytes between the old end and the offset must not carry stale data.
  if (offset > old) std::memset(Data() + old, 0, static_cast<std::size_t>(offset - old));
  if (count > 0) std::memcpy(Data() + offset, source, static_cast<std::size_t>(count));
  header_.UsedBytes = static_cast<std::uint16_t>(end);
  SetDirty(true);
  return count;
}

void TBlock::Assign(const TBuffer& other) {
  const auto* block = dynamic_cast<const TBlock*>(&other);
  if (block == nullptr) file_.RaiseBuffersCorrupt();
  header_ = block->header_;
  SetDataSize(block->DataSize());
  TBuffer::Assign(other);
}

void TBlock::Clear(std::uint8_t argument) {
  TBuffer::Clear(argument);
  header_ = BlobBlockHeader{};
  SetDataSize(0);
}

void TBlock::ReadImage(std::uint8_t* image) {
  const std::uint32_t size = file_.BlockSize();
  ITableFileContext& context = file_.Context();
  if (context.GetEncrypted()) context.DecryptBuffer(image, size);
  BlobBlockHeader read;
  read.Decode(image);
  // A file opened for verify and repair takes a damaged header as it
  // stands, so that the check can report and mend it; the bytes in memory
  // stay within the payload whatever it claims.
  if (ValidateBlobBlockHeader(read, Number(), size, file_.GetBufferCount()) != KORVEL_NONE &&
      file_.StrictOpen()) {
    file_.RaiseBuffersCorrupt();
  }
  const std::int32_t payload = file_.Payload();
  SetDataSize(payload);
  std::memcpy(Data(), image + kBlobBlockHeaderSize, static_cast<std::size_t>(payload));
  // A free block (no used bytes) keeps its payload in memory, so that a
  // write of its header does not wipe a value that may still be undeleted.
  SetDataSize(read.UsedBytes == 0 ? payload : std::min<std::int32_t>(read.UsedBytes, payload));
  header_ = read;
  SetDirty(false);
}

void TBlock::WriteImage(std::uint8_t* image) {
  const std::uint32_t size = file_.BlockSize();
  const auto payload = static_cast<std::uint32_t>(file_.Payload());
  // A block in use writes its used bytes; a free one the bytes its value
  // left behind (undelete reads them back).
  const std::uint32_t used =
      header_.UsedBytes == 0
          ? std::min<std::uint32_t>(static_cast<std::uint32_t>(DataSize()), payload)
          : std::min<std::uint32_t>(
                {header_.UsedBytes, static_cast<std::uint32_t>(DataSize()), payload});
  header_.Encode(image);
  if (used > 0) std::memcpy(image + kBlobBlockHeaderSize, Data(), used);
  // Nothing beyond the used bytes reaches the file: no stale value bytes.
  std::memset(image + kBlobBlockHeaderSize + used, 0, payload - used);
  ITableFileContext& context = file_.Context();
  if (context.GetEncrypted()) context.EncryptBuffer(image, size);
  SetDirty(false);
}

// ---------------------------------------------------------------------------
// TBlobBuffer

TBlobBuffer::TBlobBuffer(TDataCursor* cursor) : TBlobBuffer(cursor, GetDataEngine()) {}

TBlobBuffer::TBlobBuffer(TDataCursor* cursor, TDataEngine& engine)
    : engine_(&engine), cursor_(cursor) {}

TBlobBuffer::~TBlobBuffer() = default;

void TBlobBuffer::SetSize(std::int32_t size) {
  if (size < 0) engine_->RaiseDataEngineError(KORVEL_INVALIDBLOBLEN);
  if (static_cast<std::size_t>(size) == value_.size()) return;
  value_.resize(static_cast<std::size_t>(size), 0);
  modified_ = true;
}

void TBlobBuffer::SetValue(std::span<const std::uint8_t> bytes) {
  if (static_cast<std::int64_t>(bytes.size()) > kMaxBlobValueSize) {
    engine_->RaiseDataEngineError(KORVEL_INVALIDBLOBLEN);
  }
  value_.assign(bytes.begin(), bytes.end());
  modified_ = true;
}

void TBlobBuffer::AddReference() {
  if (refCount_ < std::numeric_limits<std::uint16_t>::max()) ++refCount_;
}

void TBlobBuffer::ReleaseReference() {
  if (refCount_ > 0) --refCount_;
}

std::vector<std::uint8_t> TBlobBuffer::CompressedValue() const {
  if (!Compresses()) return {};
  return engine_->CompressBuffer(value_, field_.BlobCompression);
}

void TBlobBuffer::Compress() {
  if (!Compresses()) return;
  value_ = CompressedValue();
}

void TBlobBuffer::Decompress() {
  if (!Compresses()) return;
  value_ = engine_->DecompressBuffer(value_, static_cast<std::size_t>(kMaxBlobValueSize));
}

// ---------------------------------------------------------------------------
// TBlobFile: life

TBlobFile::TBlobFile(TDataEngine& engine, ITableFileOwner& owner, ITableFileContext& context)
    : TCipheredTableFile(engine, owner, context) {}

TBlobFile::~TBlobFile() {
  CloseFromDestructor(*this);
}

std::uint32_t TBlobFile::TakeBufferSize() const {
  const std::int32_t size = context_.GetBlobBlockSize();
  return ValidBlockSize(size) ? static_cast<std::uint32_t>(size) : 0;
}

BlobFileHeader TBlobFile::NewHeader() const {
  BlobFileHeader header = NewBlobFileHeader(Engine().SignatureDigest());
  header.TableStamp = context_.GetTableStamp();
  return header;
}

bool TBlobFile::HeaderSound(const BlobFileHeader& header) const {
  return ValidateBlobFileHeader(header) == KORVEL_NONE;
}

void TBlobFile::RecoverLostHeader(bool) {
  header_ = NewHeader();
  const std::int64_t area = GetSize() - static_cast<std::int64_t>(kTableFileHeaderSize);
  // None of another table's blocks is one of ours.
  const std::int64_t whole =
      bufferSize_ > 0 && area > 0 && !ForeignFile() ? area / bufferSize_ : 0;
  header_.Prefix.NextNumber = static_cast<std::int32_t>(
      std::min<std::int64_t>(whole, std::numeric_limits<std::int32_t>::max() - 1) + 1);
  header_.Prefix.FreeChainHead = 0;
}

std::int32_t TBlobFile::Payload() const {
  return bufferSize_ > kBlobBlockHeaderSize
             ? static_cast<std::int32_t>(bufferSize_ - kBlobBlockHeaderSize)
             : 0;
}

// ---------------------------------------------------------------------------
// Table-file operations

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() {
  return std::make_unique<TBlock>(*this);
}

void TBlobFile::RaiseBuffersCorrupt() {
  RaiseTableError(kBlobBuffersCorrupt);
}

std::int32_t TBlobFile::GetMaxBuffers() {
  return ComputeMaxBuffers(Engine().MaxTableBlobBufferSize(), Engine().MaxTableBlobBufferCount(),
                           GetPayloadSize());
}

std::int32_t TBlobFile::GetPayloadSize() {
  return Payload();
}

std::int32_t TBlobFile::GetReadAheadCount(ICacheCursor*, std::uint8_t) {
  return std::clamp(pendingBlocks_, 1, std::max(ReadAheadLimit(), 1));
}

void TBlobFile::VerifyHeader() {
  if (!IsValidBlock(header_.Prefix.FreeChainHead)) RaiseTableError(KORVEL_HEADERCORRUPT);
}

bool TBlobFile::RepairFile(ITableRepairLog* log, bool verifyOnly) {
  return CheckAndRepair(log, !verifyOnly);
}

bool TBlobFile::CheckAndRepair(ITableRepairLog* log, bool fix) {
  bool ok = true;
  auto report = [&](const std::string& text) {
    ok = false;
    if (log != nullptr) log->LogRepairMessage(fix ? text + ", error fixed" : text);
  };
  // The header the open could not read was recovered from the blocks.
  if (ForeignFile()) {
    report("BLOB file belongs to another table");
  } else if (HeaderLost()) {
    report("BLOB file header is missing or corrupt");
  }
  // The file is judged as it stands on disk: cached blocks go there first.
  if (fix && HasDirtyBuffers()) WriteDirtyBuffers(false);
  const std::int64_t size = GetSize();
  const std::int64_t blockSize = bufferSize_;
  const std::int64_t area = std::max<std::int64_t>(size - kTableFileHeaderSize, 0);
  const std::int64_t whole = blockSize > 0 ? area / blockSize : 0;
  if (blockSize > 0 && area % blockSize != 0) {
    report("BLOB blocks not aligned on even block size boundaries");
    if (fix) {
      TruncateAt(kTableFileHeaderSize + whole * blockSize);
      if (TableOwner().ForceBufferFlush()) Flush();
      TableOwner().MarkTableWritten();
    }
  }
  // The free-chain head is judged against the blocks the file really holds.
  const auto count = static_cast<std::int32_t>(
      std::min<std::int64_t>(whole, std::numeric_limits<std::int32_t>::max() - 1));
  // Whole blocks past the count are what a commit cut short appended and
  // never published: no record refers to them, and the next header write
  // cuts them off. Only a count the file cannot hold is a fault.
  if (header_.Prefix.NextNumber < 1 || header_.Prefix.BufferCount() > count) {
    report("Physical BLOB block count not correct");
    if (fix) {
      header_.Prefix.NextNumber = count + 1;
      // Cached blocks may lie beyond the new end: let them be read again.
      DiscardBuffers();
    }
  }
  const std::int32_t head = header_.Prefix.FreeChainHead;
  if (head < 0 || head > std::min(count, header_.Prefix.BufferCount())) {
    report("Invalid free BLOB block pointer in header");
    if (fix) header_.Prefix.FreeChainHead = 0;
  }
  if (fix) {
    header_.Prefix.Version = kTableFileVersion;
    MarkHeaderChanged();
  }
  return ok;
}


// ---------------------------------------------------------------------------
// Remote tables

void TBlobFile::ReadRemoteInfo(IRemoteReply& reply) {
  const BlobFileHeader header = ReadRemoteHeader(reply);
  const std::uint32_t size = TakeBufferSize();
  // The server checked the signature against its own engine's.
  if (size == 0 || ValidateBlobFileHeader(header) != KORVEL_NONE) {
    RaiseTableError(KORVEL_HEADERCORRUPT);
  }
  bufferSize_ = size;
  header_ = header;
  headerChanged_ = false;
}

// ---------------------------------------------------------------------------
// Blocks

bool TBlobFile::GetBlock(ICacheCursor* cursor, std::int32_t number, TBlock*& out,
                         std::int32_t readAhead) {
  // The read-ahead count steers GetReadAheadCount for this request only.
  const std::int32_t saved = pendingBlocks_;
  if (readAhead > 0) pendingBlocks_ = readAhead;
  struct Restore {
    std::int32_t& pending;
    std::int32_t value;
    ~Restore() { pending = value; }
  } restore{pendingBlocks_, saved};
  TBuffer* buffer = nullptr;
  const bool fetched =
      GetBuffer(cursor, 0, number, pendingBlocks_ > 1, kReadDirectionForward, buffer);
  out = static_cast<TBlock*>(buffer);
  return fetched;
}

TBlock* TBlobFile::FetchBlock(std::int32_t number) {
  TBuffer* buffer = nullptr;
  if (!GetBuffer(nullptr, 0, number, false, kReadDirectionNone, buffer)) RaiseBuffersCorrupt();
  return static_cast<TBlock*>(buffer);
}

bool TBlobFile::CutCommitTrace(std::int32_t number) {
  BlobBlockHeader header;
  try {
    // Cached now for the take that follows.
    TPinnedBlock block(*this, FetchBlock(number));
    // Filled by this process and not written yet: not a trace on disk.
    if (block->Dirty()) return false;
    header = block->Header();
  } catch (const EKORVELEngineError&) {
    // The checked read refuses a block whose links name blocks appended
    // after the count, as a cut commit's may: it is judged as it stands
    // (when it is no trace, the take meets the same refusal).
    std::vector<std::uint8_t> image(bufferSize_);
    {
      TFileSectionGuard section(*this);
      ReadAt(kBlobFirstBufferOffset + std::int64_t{number - 1} * bufferSize_, image.data(),
             static_cast<std::int32_t>(bufferSize_), false);
    }
    if (context_.GetEncrypted()) context_.DecryptBuffer(image.data(), image.size());
    header.Decode(image.data());
  }
  return header.UsedBytes != 0 && header.BlobID > context_.GetPublishedLastBlobID();
}

void TBlobFile::EndFreeChainAtCutTrace() {
  const std::int32_t head = header_.Prefix.FreeChainHead;
  if (head >= 1 && head <= GetBufferCount() && CutCommitTrace(head)) SetFreeBlock(0);
}

TBlock* TBlobFile::TakeNewBlock() {
  EndFreeChainAtCutTrace();
  const std::int32_t count = GetBufferCount();
  const std::int32_t head = header_.Prefix.FreeChainHead;
  if (head == 0) return FetchBlock(count + 1);  // appended: cleared and dirty
  if (head < 0 || head > count) RaiseBuffersCorrupt();
  TBlock* block = FetchBlock(head);
  const std::int32_t next = block->GetNextBlock();
  // The chain must lead on to another block or end; a block linking to
  // itself would be handed out twice. A block holding bytes belongs to a
  // value (or was taken a moment ago through a circle in the chain): handing
  // it out would put it on two chains.
  if (next < 0 || next > count || next == head || block->GetUsedBytes() != 0) {
    ReleaseBlock(block);
    RaiseBuffersCorrupt();
  }
  SetFreeBlock(next);
  block->Clear(0);
  block->SetDirty(true);
  return block;
}

void TBlobFile::FreeBlock(TBlock& block, std::int32_t blobId) {
  block.SetNextBlock(header_.Prefix.FreeChainHead);
  block.SetPriorBlock(0);
  block.MarkUnused();
  // The first block keeps the value's total size (and every block its id)
  // so that a repair can undelete the value while its blocks stay free.
  block.SetBlobID(blobId);
  block.SetDirty(true);
  SetFreeBlock(block.Number());
}

// ---------------------------------------------------------------------------
// Chains

TBlobReadResult TBlobFile::ReadBlobChain(ICacheCursor* cursor, TBlobBuffer& buffer) {
  std::vector<std::uint8_t>& value = buffer.Storage();
  const std::int32_t first = buffer.FirstBlock();
  if (first == 0) {
    value.clear();
    buffer.SetModified(false);
    return TBlobReadResult::Done;
  }
  const std::int32_t count = GetBufferCount();
  if (first < 0) RaiseBuffersCorrupt();
  // A first block past the file's end belonged to a value that was taken
  // back (a rollback drops the blocks a transaction appended): the record
  // is read again, and only a record that still names it is damaged.
  if (first > count) return TBlobReadResult::BlobChanged;
  // A header opened for repair may count far more blocks than the file
  // holds: the walk is bounded by the blocks that can really be read.
  const std::int32_t walkable = WalkableBufferCount();
  const std::int64_t payload = Payload();

  TBlock* fetched = nullptr;
  if (!GetBlock(cursor, first, fetched, 1)) return TBlobReadResult::TableChanged;
  TPinnedBlock block(*this, fetched);
  // Another id, or a first block freed (it keeps its id and size): the
  // value was replaced since the record was read.
  if (block->GetBlobID() != buffer.BlobID() || block->GetUsedBytes() == 0) {
    return TBlobReadResult::BlobChanged;
  }
  const std::int64_t total = block->GetBlobSize();
  // The walk is bounded by the blocks the total size needs, which the file
  // must be able to hold.
  const std::int64_t needed = BlocksFor(total, payload);
  if (total < 0 || needed > walkable) RaiseBuffersCorrupt();

  try {
    // The value grows with the bytes actually read, so a total that the
    // blocks do not back costs no memory.
    value.clear();
    value.reserve(static_cast<std::size_t>(std::min<std::int64_t>(total, kReserveLimit)));

    std::int64_t position = 0;
    std::int64_t visited = 1;
    // A circle, even through blocks with no used bytes, meets the block
    // remembered at doubling distances (Brent) within twice its length.
    std::int32_t remembered = first;
    std::int64_t distance = 1;
    std::int64_t steps = 0;
    while (true) {
      const auto want = static_cast<std::int32_t>(std::min(payload, total - position));
      value.resize(static_cast<std::size_t>(position + want));
      position += block->ReadData(0, want, value.data() + position);
      value.resize(static_cast<std::size_t>(position));
      if (position >= total) break;
      const std::int32_t next = block->GetNextBlock();
      if (next == 0) break;
      if (next < 0 || next > count || next == remembered || visited >= needed) {
        RaiseBuffersCorrupt();
      }
      if (++steps == distance) {
        remembered = next;
        distance *= 2;
        steps = 0;
      }
      // Blocks the value still needs from the next one on.
      const auto run = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          BlocksFor(total - position, payload), 1, std::numeric_limits<std::int32_t>::max()));
      if (!GetBlock(cursor, next, fetched, run)) return TBlobReadResult::TableChanged;
      const std::int32_t previous = block->Number();
      block.Reset(fetched);
      if (block->GetBlobID() != buffer.BlobID()) return TBlobReadResult::BlobChanged;
      // A link back into the chain can still add up to the total size:
      // every later block names the one before it and carries no total.
      if (block->GetPriorBlock() != previous || block->GetBlobSize() != 0) RaiseBuffersCorrupt();
      ++visited;
    }
    if (position < total) RaiseTableError(KORVEL_ENDOFBLOB);
  } catch (const std::bad_alloc&) {
    // Only a damaged total can ask for more than memory holds.
    value.clear();
    value.shrink_to_fit();
    RaiseBuffersCorrupt();
  }
  buffer.SetModified(false);
  buffer.Decompress();
  return TBlobReadResult::Done;
}

void TBlobFile::WriteBlobChain(TBlobBuffer& buffer, std::int32_t blobId) {
  // The stored form; the buffer keeps its plain value.
  std::vector<std::uint8_t> compressed;
  std::span<const std::uint8_t> stored = buffer.Value();
  if (buffer.Compresses()) {
    compressed = buffer.CompressedValue();
    stored = compressed;
  }
  if (stored.empty()) {
    FreeBlobChain(buffer);
    buffer.SetBlobID(blobId);
    buffer.SetModified(false);
    return;
  }
  const auto size = static_cast<std::int64_t>(stored.size());
  if (size > kMaxBlobValueSize) RaiseTableError(KORVEL_INVALIDBLOBLEN);
  const std::int64_t payload = Payload();
  const std::int64_t needed = BlocksFor(size, payload);

  // Whatever can be found wrong is found before the first block changes, so
  // that a failed write leaves every chain as it was and can be repeated:
  // the old chain is walked whole first.
  std::int32_t oldId = 0;
  std::vector<std::int32_t> old;
  if (buffer.FirstBlock() != 0) {
    const std::int32_t first = buffer.FirstBlock();
    if (first < 0 || first > GetBufferCount()) RaiseBuffersCorrupt();
    {
      TPinnedBlock block(*this, FetchBlock(first));
      oldId = block->GetBlobID();
      // Only the value's own chain may be overwritten.
      if (oldId != buffer.BlobID() || block->GetUsedBytes() == 0 || block->GetBlobSize() < 0) {
        RaiseBuffersCorrupt();
      }
    }
    old = ChainBlocks(first, oldId);
  }

  // A freed block never goes back to the free chain twice.
  for (const std::int32_t number : old) {
    if (deferredBlocks_.contains(number)) RaiseBuffersCorrupt();
  }

  // The new value goes to blocks of its own: the old chain stays whole
  // until the data header that publishes the change is written, so a
  // commit cut short leaves either value, never a mix. Each block taken is
  // filled at once, so a circle in the free chain meets a block holding
  // bytes; when a take fails, the blocks taken go back to the free chain
  // in their old order.
  std::vector<std::int32_t> blocks;
  blocks.reserve(static_cast<std::size_t>(needed));
  const auto fill = [&](TBlock& block, std::size_t index) {
    const std::int64_t position = static_cast<std::int64_t>(index) * payload;
    const auto n = static_cast<std::int32_t>(std::min(payload, size - position));
    block.WriteData(0, n, stored.data() + position);
    block.SetBlobID(blobId);
  };
  // A free block taken is put back as it was (its id, size and bytes: an
  // undelete may still want them); an appended one goes to the free chain.
  std::vector<std::unique_ptr<TBuffer>> takenFree;
  try {
    while (static_cast<std::int64_t>(blocks.size()) < needed) {
      std::unique_ptr<TBuffer> before;
      EndFreeChainAtCutTrace();
      const std::int32_t head = header_.Prefix.FreeChainHead;
      if (head > 0 && head <= GetBufferCount()) {
        TPinnedBlock peek(*this, FetchBlock(head));
        before = NewBuffer();
        before->Assign(*peek);
      }
      TPinnedBlock block(*this, TakeNewBlock());
      blocks.push_back(block->Number());
      takenFree.push_back(std::move(before));
      fill(*block, blocks.size() - 1);
    }
  } catch (...) {
    try {
      for (std::size_t i = blocks.size(); i-- > 0;) {
        TPinnedBlock block(*this, FetchBlock(blocks[i]));
        const std::unique_ptr<TBuffer>& before = takenFree[i];
        if (before == nullptr) {
          FreeBlock(*block, 0);
          continue;
        }
        block->Assign(*before);
        block->SetNextBlock(header_.Prefix.FreeChainHead);
        block->SetDirty(true);
        SetFreeBlock(blocks[i]);
      }
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }

  // Nothing can be found wrong from here on: link.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    TPinnedBlock block(*this, FetchBlock(blocks[i]));
    block->SetBlobSize(i == 0 ? static_cast<std::int32_t>(size) : 0);
    block->SetPriorBlock(i == 0 ? 0 : blocks[i - 1]);
    block->SetNextBlock(i + 1 < blocks.size() ? blocks[i + 1] : 0);
  }
  DeferFree(old, oldId);
  buffer.SetFirstBlock(blocks.front());
  buffer.SetBlobID(blobId);
  buffer.SetModified(false);
}

void TBlobFile::Close() {
  // Alone, the file has no data header to wait for; a table applies its
  // queue after its data header and before it closes its files.
  if (IsOpen() && loaded_) ApplyDeferredFrees();
  TCipheredTableFile::Close();
  DropDeferredFrees();
}

void TBlobFile::ResetAfterCreate() { DropDeferredFrees(); }

void TBlobFile::ResetAfterEmpty() { DropDeferredFrees(); }

void TBlobFile::FreeBlobChain(TBlobBuffer& buffer) {
  if (buffer.FirstBlock() != 0) FreeBlocks(buffer.FirstBlock(), buffer.BlobID());
  buffer.SetFirstBlock(0);
}

void TBlobFile::FreeBlocks(std::int32_t first, std::int32_t blobId) {
  // The chain is checked whole before any of it is queued.
  const std::vector<std::int32_t> chain = ChainBlocks(first, blobId);
  for (const std::int32_t number : chain) {
    if (deferredBlocks_.contains(number)) RaiseBuffersCorrupt();
  }
  DeferFree(chain, blobId);
}

void TBlobFile::DeferFree(const std::vector<std::int32_t>& chain, std::int32_t blobId) {
  if (chain.empty()) return;
  deferredFrees_.push_back({chain, blobId});
  deferredBlocks_.insert(chain.begin(), chain.end());
}

bool TBlobFile::ApplyDeferredFrees() {
  if (deferredFrees_.empty()) return false;
  // Freed first to last, value by value, as an undelete expects them.
  // A failure part-way keeps what is left queued, and nothing twice.
  while (!deferredFrees_.empty()) {
    TDeferredFree& chain = deferredFrees_.front();
    for (; chain.Done < chain.Blocks.size(); ++chain.Done) {
      const std::int32_t number = chain.Blocks[chain.Done];
      TPinnedBlock block(*this, FetchBlock(number));
      FreeBlock(*block, chain.BlobID);
      deferredBlocks_.erase(number);
    }
    deferredFrees_.pop_front();
  }
  return true;
}

bool TBlobFile::WithdrawDeferredFree(std::int32_t first, std::int32_t blobId) {
  if (!deferredBlocks_.contains(first)) return false;
  // Looked for from the back: the chain is mostly the one queued last (a
  // transaction's queue grows with every write).
  const auto queued = std::find_if(
      deferredFrees_.rbegin(), deferredFrees_.rend(), [&](const TDeferredFree& chain) {
        return chain.Done == 0 && chain.BlobID == blobId && chain.Blocks.front() == first;
      });
  if (queued == deferredFrees_.rend()) return false;
  for (const std::int32_t number : queued->Blocks) deferredBlocks_.erase(number);
  deferredFrees_.erase(std::next(queued).base());
  return true;
}

void TBlobFile::DropDeferredFrees() {
  deferredFrees_.clear();
  deferredBlocks_.clear();
}

std::vector<std::int32_t> TBlobFile::ChainBlocks(std::int32_t first, std::int32_t blobId) {
  const std::int32_t count = GetBufferCount();
  // No chain is longer than the blocks that can be read.
  const std::int32_t walkable = WalkableBufferCount();
  std::vector<std::int32_t> chain;
  // A circle is caught by comparing each block with one remembered at
  // doubling distances (Brent): it is met again within twice the length of
  // the walk up to the circle and round it, without a set of the blocks.
  std::int32_t remembered = 0;
  std::int64_t distance = 1;
  std::int64_t steps = 0;
  for (std::int32_t current = first; current != 0;) {
    if (current < 0 || current > count || current == remembered ||
        static_cast<std::int64_t>(chain.size()) >= walkable) {
      RaiseBuffersCorrupt();
    }
    TPinnedBlock block(*this, FetchBlock(current));
    // A free block holds no bytes; a block of another value has its id.
    if (block->GetBlobID() != blobId || block->GetUsedBytes() == 0) RaiseBuffersCorrupt();
    chain.push_back(current);
    if (++steps == distance) {
      remembered = current;
      distance *= 2;
      steps = 0;
    }
    current = block->GetNextBlock();
  }
  return chain;
}

void TBlobFile::CheckInvariants() {
  const auto fail = [](const std::string& what) { throw std::logic_error("TBlobFile " + what); };
  if (!IsOpen()) return;
  // The cache's own invariants first.
  TCipheredTableFile<BlobFileHeader>::CheckInvariants();
  const std::int32_t count = GetBufferCount();
  std::unordered_set<std::int32_t> queued;
  for (std::size_t i = 0; i < deferredFrees_.size(); ++i) {
    const TDeferredFree& chain = deferredFrees_[i];
    if (chain.Blocks.empty() || chain.Done > chain.Blocks.size() || (i > 0 && chain.Done > 0))
      fail("1: a queued chain is empty or freed out of turn");
    for (std::size_t b = chain.Done; b < chain.Blocks.size(); ++b) {
      const std::int32_t number = chain.Blocks[b];
      if (!queued.insert(number).second) fail("2: block " + std::to_string(number) + " queued twice");
      if (number < 1 || number > count) fail("3: queued block " + std::to_string(number) + " out of the file");
      TPinnedBlock block(*this, FetchBlock(number));
      if (block->GetUsedBytes() == 0 || block->GetBlobID() != chain.BlobID)
        fail("3: queued block " + std::to_string(number) + " is not whole in its chain");
    }
  }
  if (queued != deferredBlocks_) fail("2: the queued blocks are not the queued chains' blocks");
  std::unordered_set<std::int32_t> free;
  for (std::int32_t number = header_.Prefix.FreeChainHead; number != 0;) {
    if (number < 1 || number > count) fail("4: the free chain leaves the file at " + std::to_string(number));
    if (!free.insert(number).second) fail("4: the free chain meets block " + std::to_string(number) + " twice");
    if (queued.contains(number)) fail("4: block " + std::to_string(number) + " is free and queued");
    TPinnedBlock block(*this, FetchBlock(number));
    if (block->GetUsedBytes() != 0) {
      if (number == header_.Prefix.FreeChainHead && !block->Dirty() &&
          block->GetBlobID() > context_.GetPublishedLastBlobID()) {
        break;
      }
      fail("4: free block " + std::to_string(number) + " holds bytes");
    }
    number = block->GetNextBlock();
  }
}

}  // namespace korvel
