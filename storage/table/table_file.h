#pragma once

// The common life of the three files of a table (data, index, BLOB).
//
// TTableFile<Header> keeps what every table file does with the header
// prefix its buffers are counted in: the buffer count, the update counter
// that tells other openers about a change, the next number, the free-chain
// head, and noticing another writer's change.
//
// TCipheredTableFile<Header> adds what the index and BLOB files share on top
// of that: a 512-byte header enciphered with the table's cipher, the buffer
// size taken from the table's definitions, the strict open and the lenient
// open for verify and repair, create, close, empty and the remote header.
// Each file fills in the few hooks where it differs (the index file's
// descriptors, each file's header checks).
//
// Destruction: a table file's destructor closes it (CloseFromDestructor),
// writing back dirty buffers, changed descriptors and the header in the
// order Close keeps. A destructor cannot raise, so a failed write there is
// reported on the process's standard error (file, table and engine message)
// and what was not written is lost; the header is written last, so it never
// publishes buffers that did not reach the file, and the file keeps its last
// consistent state. Owners that must act on a failure close explicitly
// before destroying.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "foundation/error_codes.h"
#include "storage/engine/data_engine.h"
#include "storage/io/buffered_file.h"
#include "storage/io/engine_file.h"
#include "storage/format/table_format.h"
#include "storage/table/table_file_context.h"

namespace korvel {

// Closes `file` from its most derived destructor; never raises. A failure is
// written to standard error and the file's unwritten changes are dropped.
void CloseFromDestructor(TBufferedFile& file) noexcept;

template <class Header>
class TTableFile : public TBufferedFile {
 public:
  using TBufferedFile::TBufferedFile;

  // Buffers the header counts (next number - 1; 0 for a header below 1).
  std::int32_t GetBufferCount() override {
    return header_.Prefix.NextNumber > 0 ? header_.Prefix.NextNumber - 1 : 0;
  }
  std::int32_t GetUpdateCounter() override { return header_.Prefix.UpdateCounter; }
  // 9479 at the top of the number range.
  void IncrementNextNumber() override {
    if (header_.Prefix.NextNumber >= std::numeric_limits<std::int32_t>::max()) {
      RaiseTableError(KORVEL_TABLEFULL);
    }
    ++header_.Prefix.NextNumber;
    headerChanged_ = true;
  }
  void MarkHeaderChanged() override {
    header_.Prefix.BumpUpdateCounter();
    headerChanged_ = true;
    TableOwner().MarkTableWritten();
  }
  // Re-reads the header: true when another writer moved its update counter.
  bool HeaderChanged() override {
    const std::int32_t before = header_.Prefix.UpdateCounter;
    ReadHeader();
    return header_.Prefix.UpdateCounter != before;
  }

 protected:
  // The free-chain head, else the next number.
  std::int32_t FreeHeadOrNext() const {
    return header_.Prefix.FreeChainHead != 0 ? header_.Prefix.FreeChainHead
                                             : header_.Prefix.NextNumber;
  }
  // A number equal to the next number stores an empty chain.
  void SetFreeHead(std::int32_t number) {
    if (number == header_.Prefix.NextNumber) number = 0;
    if (header_.Prefix.FreeChainHead == number) return;
    header_.Prefix.FreeChainHead = number;
    headerChanged_ = true;
  }
  // Buffers a walk over chains may visit: those the file holds past its
  // first buffer offset and those only in the cache, at most the header's
  // count. A file opened strictly holds what it counts; one opened for
  // verify or repair may claim far more than it has, and a walk bounded by
  // the claim alone could run for billions of steps.
  std::int32_t WalkableBufferCount() {
    const std::int64_t size = GetBufferSize();
    const std::int64_t area = GetSize() - GetFirstBufferOffset();
    const std::int64_t held = size > 0 && area > 0 ? area / size : 0;
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(held + CachedCount(), GetBufferCount()));
  }
  // 0, or 1 to the buffer count.
  bool IsValidNumber(std::int32_t number) const {
    return number == 0 || (number >= 1 && number <= header_.Prefix.NextNumber - 1);
  }

  Header header_{};
  bool headerChanged_ = false;
  // Header read (or created) since the last close.
  bool loaded_ = false;
};

template <class Header>
class TCipheredTableFile : public TTableFile<Header> {
  using Base = TTableFile<Header>;

 public:
  TCipheredTableFile(TDataEngine& engine, ITableFileOwner& owner, ITableFileContext& context)
      : Base(engine, owner), context_(context) {}

  ITableFileContext& Context() const { return context_; }

  // ---- Engine-file operations.
  // Opens and checks the file: signature and version (12035, 12036), the
  // header, the table's buffer size, what the file adds (descriptors), and
  // that the file holds the buffers the header counts (8961). A file opened
  // beforehand as an opener of a given shared file (OpenShared) is checked
  // and loaded without opening it again. A failed open leaves it closed.
  void Open() override { OpenChecked(true); }
  // Opens with only the checks that keep reading safe, so that VerifyHeader
  // and RepairFile can look at a damaged header. Walks over the buffers are
  // bounded by what the file really holds (WalkableBufferCount). A header
  // that cannot be read at all (the file ends inside its header area, or
  // the header is corrupt or of no known signature; the data file's header
  // was accepted before) does not stop the open: the file recovers what it
  // can (RecoverLostHeader) and that stands for the header, changing
  // nothing on disk, until a repair writes it.
  void OpenForRepair() { OpenChecked(false); }
  // False while opened for repair (until it closes).
  bool StrictOpen() const { return strict_; }
  // Opened for repair with a header that could not be read; cleared when
  // a header is written.
  bool HeaderLost() const { return headerLost_; }
  // Opened for repair with a header whose table stamp is another table's
  // (the header then counts as lost); cleared with HeaderLost.
  bool ForeignFile() const { return foreign_; }
  // Writes back dirty buffers, what the file adds (descriptors), then a
  // changed header, in that order; then frees the cache and closes. A
  // failed write raises and leaves the file open with its changes.
  void Close() override {
    if (this->IsOpen()) {
      if (this->HasDirtyBuffers()) this->WriteDirtyBuffers(false);
      WriteBeforeHeader();
      if (this->headerChanged_) WriteHeader(false);
    }
    TBufferedFile::Close();
    ClearAfterClose();
    this->headerChanged_ = false;
    strict_ = true;
    headerLost_ = false;
    foreign_ = false;
    this->loaded_ = false;
  }
  // Creates the file anew: version 6, the engine's digest, next number 1,
  // header changed. `SizeError()` when the table's buffer size is invalid.
  void CreateFile() override {
    const std::uint32_t size = TakeBufferSize();
    if (size == 0) this->RaiseTableError(SizeError());
    TBufferedFile::CreateFile();
    bufferSize_ = size;
    strict_ = true;
    this->header_ = NewHeader();
    this->headerChanged_ = true;
    ResetAfterCreate();
    this->ResetCache();
    this->loaded_ = true;
  }

  // ---- Table-file operations.
  void CheckTableFull() override { this->RaiseIfFileTooLarge(); }
  std::int32_t GetBufferSize() override { return static_cast<std::int32_t>(bufferSize_); }
  // Reads (and deciphers) the 512-byte header and checks it. While the
  // header is lost, what was recovered stands in for it.
  void ReadHeader() override {
    if (headerLost_) return;
    std::array<std::uint8_t, kTableFileHeaderSize> image{};
    {
      TFileSectionGuard section(*this);
      this->ReadAt(0, image.data(), static_cast<std::int32_t>(image.size()), false);
    }
    if (context_.GetEncrypted()) context_.DecryptBuffer(image.data(), image.size());
    Header read;
    read.Decode(image.data());
    CheckHeader(read);
    this->header_ = read;
    this->headerChanged_ = false;
  }
  // When forced or changed: what the file adds first (descriptors); the
  // update counter + 1; under the owner's forced flushing everything
  // written before reaches the disk first, then the header, flushed. A
  // failed write raises with the header still changed. True when it wrote.
  bool WriteHeader(bool force) override {
    if (!force && !this->headerChanged_) return false;
    WriteBeforeHeader();
    // Buffers a write cut short left past the count (never published) go
    // before the header counts again. A temporary file keeps them: nothing
    // reads past its count (buffered_file.h).
    if (!this->Temporary() && bufferSize_ > 0 && this->header_.Prefix.NextNumber >= 1) {
      const std::int64_t end = this->GetFirstBufferOffset() +
                               std::int64_t{bufferSize_} * this->GetBufferCount();
      if (this->GetSize() > end) this->TruncateAt(end);
    }
    const bool sync = this->TableOwner().ForceBufferFlush();
    if (sync) this->Flush();
    Header header = this->header_;
    header.Prefix.BumpUpdateCounter();
    header.HeaderChanged = this->headerChanged_;
    std::array<std::uint8_t, kTableFileHeaderSize> image{};
    header.Encode(image.data());
    if (context_.GetEncrypted()) context_.EncryptBuffer(image.data(), image.size());
    {
      TFileSectionGuard section(*this);
      this->WriteAt(0, image.data(), static_cast<std::int32_t>(image.size()));
    }
    this->TableOwner().MarkTableWritten();
    if (sync) this->Flush();
    this->header_.Prefix.UpdateCounter = header.Prefix.UpdateCounter;
    this->headerChanged_ = false;
    headerLost_ = false;
    foreign_ = false;
    return true;
  }
  // Cuts the file after the header area: version 6, counter 0, next number
  // 1, free chain 0 (and what the file adds), header changed.
  void EmptyFile() override {
    TBufferedFile::EmptyFile();
    TableFilePrefix& prefix = this->header_.Prefix;
    prefix.Version = kTableFileVersion;
    prefix.UpdateCounter = 0;
    prefix.NextNumber = 1;
    prefix.FreeChainHead = 0;
    ResetAfterEmpty();
    this->headerChanged_ = true;
  }

  // ---- Header values.
  const Header& GetHeader() const { return this->header_; }
  bool HeaderIsChanged() const { return this->headerChanged_; }
  // The 512-byte image as it would be written (plain).
  std::array<std::uint8_t, kTableFileHeaderSize> CopyHeader() const {
    std::array<std::uint8_t, kTableFileHeaderSize> image{};
    Header copy = this->header_;
    copy.HeaderChanged = this->headerChanged_;
    copy.Encode(image.data());
    return image;
  }

 protected:
  // ---- What each file fills in.
  // The table's buffer size for this file when it is valid, else 0.
  virtual std::uint32_t TakeBufferSize() const = 0;
  // The error of CreateFile for an invalid buffer size.
  virtual ErrorCode SizeError() const = 0;
  virtual Header NewHeader() const = 0;
  // The header checks of a strict open (the signature is checked before).
  virtual bool HeaderSound(const Header& header) const = 0;
  // The least a lenient open needs to read safely; next number 1 and up.
  virtual bool HeaderUsable(const Header& header) const { return header.Prefix.NextNumber >= 1; }
  // A lenient open could not read the header (headerRead false) or, after
  // it, what the file adds: the file sets up, in memory only, a header of
  // what it still holds. Nothing is marked changed, so a verification
  // writes nothing; the repair (RepairFile) reports the loss and writes.
  virtual void RecoverLostHeader(bool headerRead) = 0;
  // Bytes of the header and what the file adds before the first buffer.
  virtual std::int64_t HeaderAreaSize() const { return kTableFileHeaderSize; }
  // Hooks around the header; nothing by default.
  virtual void LoadAfterHeader() {}
  virtual void WriteBeforeHeader() {}
  virtual void ClearAfterClose() {}
  virtual void ResetAfterCreate() {}
  virtual void ResetAfterEmpty() {}

  // The 512-byte header of a server's reply, decoded (8961 for another
  // length). The caller checks it.
  Header ReadRemoteHeader(IRemoteReply& reply) const {
    std::array<std::uint8_t, kTableFileHeaderSize> image{};
    if (reply.ReadReplyParam(image.data(), static_cast<std::int32_t>(image.size())) !=
        static_cast<std::int32_t>(image.size())) {
      this->RaiseTableError(KORVEL_HEADERCORRUPT);
    }
    Header header;
    header.Decode(image.data());
    return header;
  }

  ITableFileContext& context_;
  std::uint32_t bufferSize_ = 0;
  // Opened with every check (cleared by OpenForRepair until a repair).
  bool strict_ = true;
  bool headerLost_ = false;
  bool foreign_ = false;

 private:
  // Both stamped, and not by the same table.
  bool StampNamesAnotherTable(const Header& header) const {
    const std::uint64_t own = context_.GetTableStamp();
    return header.TableStamp != 0 && own != 0 && header.TableStamp != own;
  }

  void CheckHeader(const Header& header) const {
    if (const ErrorCode code =
            CheckFileSignature(header.Prefix, this->Engine().SignatureDigest());
        code != KORVEL_NONE) {
      this->RaiseTableError(code);
    }
    if (!(strict_ ? HeaderSound(header) : HeaderUsable(header))) {
      this->RaiseTableError(KORVEL_HEADERCORRUPT);
    }
    // A lenient open takes another table's file as a lost header instead.
    if (strict_ && StampNamesAnotherTable(header)) this->RaiseTableError(KORVEL_HEADERCORRUPT);
  }

  // A header a lenient open recovers from: damaged, of no known signature
  // or version, or cut off by the end of the file. Any other failure (an
  // I/O error, a file that is not there) passes on.
  bool IsHeaderLoss(ErrorCode code) {
    return code == KORVEL_HEADERCORRUPT || code == KORVEL_BADSIGNATURE ||
           code == KORVEL_OLDVERSION ||
           (code == KORVEL_READERR && this->GetSize() < HeaderAreaSize());
  }

  void OpenChecked(bool strict) {
    if (this->loaded_) return;
    // A file opened as an opener of a given shared file is only loaded here.
    if (!this->IsOpen()) TBufferedFile::Open();
    try {
      strict_ = strict;
      bufferSize_ = TakeBufferSize();
      if (bufferSize_ == 0) this->RaiseTableError(KORVEL_HEADERCORRUPT);
      this->header_ = Header{};
      this->headerChanged_ = false;
      headerLost_ = false;
      foreign_ = false;
      bool headerRead = false;
      try {
        ReadHeader();
        headerRead = true;
        LoadAfterHeader();
        if (!strict && StampNamesAnotherTable(this->header_)) {
          foreign_ = true;
          this->RaiseTableError(KORVEL_HEADERCORRUPT);
        }
      } catch (const EKORVELEngineError& error) {
        if (strict || !IsHeaderLoss(error.ErrorCode())) throw;
        this->DiscardBuffers();
        headerLost_ = true;
        RecoverLostHeader(headerRead);
        this->headerChanged_ = false;
      }
      if (strict &&
          ValidateFileExtent(static_cast<std::uint64_t>(this->GetSize()),
                             static_cast<std::uint64_t>(this->GetFirstBufferOffset()), bufferSize_,
                             this->GetBufferCount()) != KORVEL_NONE) {
        this->RaiseTableError(KORVEL_HEADERCORRUPT);
      }
      this->ResetCache();
      this->loaded_ = true;
    } catch (...) {
      this->DiscardBuffers();
      TEngineFile::Close();
      strict_ = true;
      throw;
    }
  }
};

}  // namespace korvel
