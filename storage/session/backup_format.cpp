/*
 * Writes and reads a backup as one stream: a header with signature, version, time, description and
 * table names, then for each table a block of compressed copies, first data, then index, then BLOB
 * if the table has such fields. The writer and the reader each keep a state and throw
 * std::logic_error on a call out of turn, while damaged bytes raise an engine error. A writer ends
 * with Finish; a reader alternates NextBlock and NextFile, answering each file with LoadFile or
 * SkipFile. All calls go on from the current position of one TEngineFile, so nothing else may move
 * it in between.
 */
#include "storage/session/backup_format.h"

#include <cstring>
#include <stdexcept>

#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"

namespace korvel {
namespace {

// The header signature is copied and read back with this count, so it must match the size of the
// digest array.
constexpr std::int32_t kDigestSize = 16;

// Signals a mistake in the calling code, as opposed to a damaged backup, which is raised through
// the engine.
[[noreturn]] void Broken(const char* side, const char* what) {
  throw std::logic_error(std::string(side) + " invariant: " + what);
}

// The extension of a file part, from its last '.', or "".
std::string_view ExtensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

// Accepts a bare file name only, so that a name read from a backup cannot lead to another folder
// or drive. Two dots are refused anywhere: "claim.dat" passes, "a..b" does not.
bool IsPlainBackupFileName(std::string_view name) {
  if (name.empty() || name.size() > kBackupMaxText) return false;
  // The length 4 is given because the set ends with a NUL, which a plain C string would drop.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return name.find("..") == std::string_view::npos && name != ".";
}

// ---------------------------------------------------------------------------
// Writer

TBackupWriter::TBackupWriter(TEngineFile& file) : file_(file) {}

// Called first in each public write, so a call out of order throws before any byte reaches the
// file.
void TBackupWriter::Expect(TNext next) const {
  if (next_ != next) throw std::logic_error("backup file written out of order");
}

// Stores one length byte and then the text: "abc" takes 4 bytes, an empty text 1. Longer text is
// cut to kBackupMaxText without an error, and that limit has to fit in the single byte.
void TBackupWriter::WriteText(std::string_view text) {
  const auto length = static_cast<std::uint8_t>(std::min(text.size(), kBackupMaxText));
  std::string bytes(1, static_cast<char>(length));
  bytes.append(text.substr(0, length));
  file_.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

void TBackupWriter::WriteHeader(const TBackupHeader& header) {
  Expect(TNext::kHeader);
  // All names are checked before the first write, so a refused header leaves nothing in the file.
  // Without this, WriteText would shorten a long table name silently.
  for (const std::string& name : header.TableNames) {
    if (name.size() > kBackupMaxText) {
      TErrorContext context;
      context.TableName = name;
      file_.Engine().RaiseDataEngineError(KORVEL_OUTOFRANGE, context);
    }
  }
  // The description is the first part of variable length, so its offset is also the size of the
  // fixed part before it.
  std::uint8_t fixed[backup_offset::kDescription];
  std::memcpy(fixed + backup_offset::kSignature, header.Signature.data(), kDigestSize);
  le::Store64(fixed + backup_offset::kEngineVersion,
              static_cast<std::uint64_t>(header.EngineVersion));
  le::StoreDouble(fixed + backup_offset::kBackupTime, header.BackupTime);
  file_.Write(fixed, sizeof fixed);
  WriteText(header.Description);
  std::uint8_t count[4];
  le::StoreI32(count, static_cast<std::int32_t>(header.TableNames.size()));
  file_.Write(count, sizeof count);
  for (const std::string& name : header.TableNames) WriteText(name);
  tableCount_ = header.TableNames.size();
  // kHeader doubles as the finished state that Finish looks for, so a backup without tables is
  // complete right after its header.
  next_ = tableCount_ > 0 ? TNext::kData : TNext::kHeader;
  if (tableCount_ == 0) blocksStarted_ = 0;
}

// Callers advance next_ only after this returns. If the size check raises, the state stays at the
// unfinished file and Finish will refuse the backup.
void TBackupWriter::WriteCopy(const std::string& fileName, TEngineFile& source,
                              std::int64_t size, std::int32_t level, std::int32_t step,
                              const CopyProgressHandler& callback, void* data) {
  source.SaveToEngineFile(step, callback, data, level, file_);
  // The size went out before the copy: a file that changed meanwhile would
  // leave a block its reader refuses.
  if (source.GetSize() != size) {
    TErrorContext context;
    context.TableName = fileName;
    file_.Engine().RaiseDataEngineError(KORVEL_FILECORRUPT, context);
  }
}

void TBackupWriter::WriteDataFile(const std::string& fileName, std::int32_t blobFieldCount,
                                  TEngineFile& source, std::int32_t level, std::int32_t step,
                                  const CopyProgressHandler& callback, void* data) {
  Expect(TNext::kData);
  if (blocksStarted_ >= tableCount_) throw std::logic_error("more blocks than tables");
  const std::int64_t size = source.GetSize();
  WriteText(fileName);
  // 4 bytes of BLOB field count followed by 8 bytes of size, which is the order NextBlock reads
  // them in.
  std::uint8_t fixed[12];
  le::StoreI32(fixed, blobFieldCount);
  le::Store64(fixed + 4, static_cast<std::uint64_t>(size));
  file_.Write(fixed, sizeof fixed);
  ++blocksStarted_;
  // Kept for WriteIndexFile, which needs it to tell whether a BLOB file must follow.
  blobFieldCount_ = blobFieldCount;
  WriteCopy(fileName, source, size, level, step, callback, data);
  next_ = TNext::kIndex;
}

void TBackupWriter::WriteIndexFile(const std::string& fileName, TEngineFile& source,
                                   std::int32_t level, std::int32_t step,
                                   const CopyProgressHandler& callback, void* data) {
  Expect(TNext::kIndex);
  WriteSizedCopy(fileName, source, level, step, callback, data);
  EndFile(blobFieldCount_ <= 0);
}

void TBackupWriter::WriteBlobFile(const std::string& fileName, TEngineFile& source,
                                  std::int32_t level, std::int32_t step,
                                  const CopyProgressHandler& callback, void* data) {
  Expect(TNext::kBlob);
  WriteSizedCopy(fileName, source, level, step, callback, data);
  EndFile(true);
}

// The index and BLOB parts: the name, the file's size, the compressed copy.
void TBackupWriter::WriteSizedCopy(const std::string& fileName, TEngineFile& source,
                                   std::int32_t level, std::int32_t step,
                                   const CopyProgressHandler& callback, void* data) {
  // Taken once and passed on, so that WriteCopy compares against the very number that was written.
  const std::int64_t size = source.GetSize();
  WriteText(fileName);
  std::uint8_t fixed[8];
  le::Store64(fixed, static_cast<std::uint64_t>(size));
  file_.Write(fixed, sizeof fixed);
  WriteCopy(fileName, source, size, level, step, callback, data);
}

// Picks the step that may follow. With 2 tables, the end of the first block finds 1 < 2 and
// expects data, while the end of the second finds 2 < 2 false and goes to kHeader.
void TBackupWriter::EndFile(bool lastOfBlock) {
  if (!lastOfBlock) {
    next_ = TNext::kBlob;
    return;
  }
  next_ = blocksStarted_ < tableCount_ ? TNext::kData : TNext::kHeader;
}

void TBackupWriter::Finish() const {
  // The count alone is not enough: it is already full once the last data file is written, while
  // its index or BLOB file is still due.
  if (blocksStarted_ != tableCount_ || next_ != TNext::kHeader) {
    throw std::logic_error("backup file left incomplete");
  }
}

void TBackupWriter::CheckInvariants() const {
  if (blocksStarted_ > tableCount_) Broken("TBackupWriter", "1: blocks within the table count");
  if (next_ == TNext::kBlob && blobFieldCount_ <= 0) {
    Broken("TBackupWriter", "2: a BLOB file only with BLOB fields");
  }
  if ((next_ == TNext::kIndex || next_ == TNext::kBlob) && blocksStarted_ == 0) {
    Broken("TBackupWriter", "3: index and BLOB files follow a data file");
  }
}

// ---------------------------------------------------------------------------
// Reader

TBackupReader::TBackupReader(TEngineFile& file, const TDigest& engineSignature,
                             TBackupExtensions extensions)
    : file_(file), engineSignature_(engineSignature), extensions_(std::move(extensions)) {}

// Names the backup file itself in the error, since the damage is there and not in a table.
void TBackupReader::Raise(ErrorCode code) const {
  TErrorContext context;
  context.TableName = file_.FileName();
  file_.Engine().RaiseDataEngineError(code, context);
}

// Fewer bytes than asked for means that the backup was cut short, so it raises instead of
// returning a partial value.
void TBackupReader::ReadExact(void* buffer, std::int32_t count) {
  if (file_.Read(buffer, count, true) != count) Raise(KORVEL_FILECORRUPT);
}

// The length is a single byte, so even a damaged one asks for at most 255 bytes.
std::string TBackupReader::ReadText() {
  std::uint8_t length = 0;
  ReadExact(&length, 1);
  std::string text(length, '\0');
  if (length > 0) ReadExact(text.data(), length);
  return text;
}

std::int32_t TBackupReader::ReadInt32() {
  std::uint8_t bytes[4];
  ReadExact(bytes, sizeof bytes);
  return le::LoadI32(bytes);
}

std::int64_t TBackupReader::ReadInt64() {
  std::uint8_t bytes[8];
  ReadExact(bytes, sizeof bytes);
  return static_cast<std::int64_t>(le::Load64(bytes));
}

std::int64_t TBackupReader::BytesLeft() {
  // Seeking by 0 from the current place returns the position without moving it.
  const std::int64_t position = file_.Seek(0, kSeekOriginCurrent);
  return file_.GetSize() - position;
}

TBackupHeader TBackupReader::ReadHeader() {
  if (state_ != TState::kHeader) throw std::logic_error("backup header read twice");
  TBackupHeader header;
  ReadExact(header.Signature.data(), kDigestSize);
  // Either the engine's own signature or the default one is accepted. It is checked before the
  // rest of the header is read, so a foreign file is reported as such and not as corrupt.
  if (header.Signature != engineSignature_ && header.Signature != kDefaultSignatureDigest) {
    Raise(KORVEL_BADSIGNATURE);
  }
  header.EngineVersion = ReadInt64();
  std::uint8_t time[8];
  ReadExact(time, sizeof time);
  header.BackupTime = le::LoadDouble(time);
  header.Description = ReadText();
  const std::int32_t count = ReadInt32();
  // Every name takes at least its length byte.
  if (count < 0 || count > BytesLeft()) Raise(KORVEL_FILECORRUPT);
  // The check against the bytes left keeps a damaged count from asking for a huge reservation.
  header.TableNames.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) header.TableNames.push_back(ReadText());
  tableCount_ = static_cast<std::size_t>(count);
  state_ = TState::kBlockStart;
  return header;
}

void TBackupReader::CheckName(const std::string& name, TBackupFileKind kind) const {
  if (!IsPlainBackupFileName(name)) Raise(KORVEL_BADSIGNATURE);
  if (kind == TBackupFileKind::kData) {
    // A data name must end in the data extension and have something before it. With ".dat", the
    // name "claim.dat" passes and ".dat" fails, because the table name would be empty.
    if (extensions_.Data.empty() || CompareNames(ExtensionOf(name), extensions_.Data) != 0 ||
        name.size() == extensions_.Data.size()) {
      Raise(KORVEL_BADSIGNATURE);
    }
    return;
  }
  // These names are not free: with table "claim" and index extension ".idx" the index file must be
  // named "claim.idx". That needs block_ from NextBlock.
  const std::string& extension =
      kind == TBackupFileKind::kIndex ? extensions_.Index : extensions_.Blob;
  if (CompareNames(name, block_.TableName + extension) != 0) Raise(KORVEL_BADSIGNATURE);
}

bool TBackupReader::NextBlock(TBackupBlock& block) {
  if (state_ == TState::kHeader) throw std::logic_error("backup header not read");
  if (state_ != TState::kBlockStart) throw std::logic_error("backup block left unfinished");
  if (blocksRead_ >= tableCount_) {
    // Bytes after the last block are damage too: a copy whose mark was hit
    // reads as a short plain copy and leaves the rest of itself behind.
    if (BytesLeft() != 0) Raise(KORVEL_FILECORRUPT);
    return false;
  }
  // Filled and checked as a local, so a raise leaves the caller's block and the reader's own state
  // as they were, though the file position has moved.
  TBackupBlock next;
  next.DataFileName = ReadText();
  CheckName(next.DataFileName, TBackupFileKind::kData);
  next.BlobFieldCount = ReadInt32();
  next.DataSize = ReadInt64();
  if (next.BlobFieldCount < 0 || next.DataSize < 0) Raise(KORVEL_FILECORRUPT);
  // CheckName has made sure that the name is longer than the extension. "claim.dat" with ".dat"
  // keeps 9 - 4 = 5 characters, "claim".
  next.TableName =
      next.DataFileName.substr(0, next.DataFileName.size() - extensions_.Data.size());
  block_ = next;
  // The name and size of the data file stand in the head of the block, so NextFile hands this
  // entry out without reading anything.
  entry_ = TBackupFileEntry{TBackupFileKind::kData, next.DataFileName, next.DataSize};
  ++blocksRead_;
  state_ = TState::kFileName;
  block = std::move(next);
  return true;
}

bool TBackupReader::NextFile(TBackupFileEntry& entry) {
  if (state_ == TState::kCopy) throw std::logic_error("backup copy neither loaded nor skipped");
  // The end of a block is reported once and opens the way for the next one. The caller has to
  // fetch this false, as NextBlock throws while the state is kBlockEnd.
  if (state_ == TState::kBlockEnd) {
    state_ = TState::kBlockStart;
    return false;
  }
  if (state_ != TState::kFileName) throw std::logic_error("no backup block started");
  if (entry_.Kind != TBackupFileKind::kData) {
    // Index and BLOB files carry their own name and size.
    entry_.FileName = ReadText();
    CheckName(entry_.FileName, entry_.Kind);
    entry_.Size = ReadInt64();
    if (entry_.Size < 0) Raise(KORVEL_FILECORRUPT);
  }
  entry = entry_;
  // The position is now at the start of the copy, so no name or size may be read until LoadFile or
  // SkipFile has gone past it.
  state_ = TState::kCopy;
  return true;
}

// Moves on from data to index, then to BLOB only if the block declared BLOB fields. Just the kind
// is set here; NextFile reads the name and size.
void TBackupReader::CopyDone() {
  switch (entry_.Kind) {
    case TBackupFileKind::kData:
      entry_.Kind = TBackupFileKind::kIndex;
      state_ = TState::kFileName;
      break;
    case TBackupFileKind::kIndex:
      if (block_.BlobFieldCount > 0) {
        entry_.Kind = TBackupFileKind::kBlob;
        state_ = TState::kFileName;
      } else {
        state_ = TState::kBlockEnd;
      }
      break;
    case TBackupFileKind::kBlob:
      state_ = TState::kBlockEnd;
      break;
  }
}

void TBackupReader::LoadFile(TEngineFile& target, std::int32_t step,
                             const CopyProgressHandler& callback, void* data) {
  if (state_ != TState::kCopy) throw std::logic_error("no backup file to load");
  // Reads on from the current place in the backup. If it raises, the state stays kCopy and the
  // reader does not go on to the next file.
  target.LoadFromEngineFile(step, callback, data, file_, entry_.Size);
  CopyDone();
}

void TBackupReader::SkipFile() {
  if (state_ != TState::kCopy) throw std::logic_error("no backup file to skip");
  // The position still has to end up behind the copy, because the next name or block head is read
  // from there.
  file_.SkipEngineFileCopy(file_, entry_.Size);
  CopyDone();
}

void TBackupReader::CheckInvariants() const {
  if (blocksRead_ > tableCount_) Broken("TBackupReader", "1: blocks within the table count");
  if (state_ != TState::kHeader && state_ != TState::kBlockStart && blocksRead_ == 0) {
    Broken("TBackupReader", "2: files only within a block");
  }
  // Not tested between blocks, where entry_ and block_ still describe the block before.
  if (entry_.Kind == TBackupFileKind::kBlob && state_ != TState::kBlockStart &&
      block_.BlobFieldCount <= 0) {
    Broken("TBackupReader", "2: a BLOB file only with BLOB fields");
  }
}

}  // namespace korvel
