// The undo journal of a table's durable write-backs.

#include "storage/table/commit_journal.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "foundation/md5.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/error_messages.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"

namespace korvel {

namespace {

constexpr std::int64_t kDigestOffset = 48;
constexpr std::int64_t kDataHeaderBytes = kTableFileHeaderSize;

TDigest JournalDigest(const std::uint8_t* image, std::size_t size) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, image, static_cast<std::size_t>(kDigestOffset));
  MD5Update(context, image + kCommitJournalHeaderSize,
            size - static_cast<std::size_t>(kCommitJournalHeaderSize));
  TDigest digest{};
  MD5Final(digest, context);
  return digest;
}

// Reads `count` bytes at `offset`; false when the file holds fewer.
bool ReadWhole(TEngineFile& file, std::int64_t offset, std::uint8_t* out, std::int64_t count) {
  while (count > 0) {
    const auto piece =
        static_cast<std::int32_t>(std::min<std::int64_t>(count, std::int64_t{1} << 30));
    TFileSectionGuard section(file);
    if (file.ReadAt(offset, out, piece, true) != piece) return false;
    offset += piece;
    out += piece;
    count -= piece;
  }
  return true;
}

void WriteWhole(TEngineFile& file, std::int64_t offset, const std::uint8_t* bytes,
                std::int64_t count) {
  while (count > 0) {
    const auto piece =
        static_cast<std::int32_t>(std::min<std::int64_t>(count, std::int64_t{1} << 30));
    {
      TFileSectionGuard section(file);
      file.WriteAt(offset, bytes, piece);
    }
    offset += piece;
    bytes += piece;
    count -= piece;
  }
}

[[noreturn]] void Raise(TBufferedFile& file, ErrorCode code, const char* detail) {
  TErrorContext context;
  context.TableName = file.GetTableName();
  context.DatabaseName = file.GetDatabaseName();
  context.DetailText = detail;
  file.Engine().RaiseDataEngineError(code, context);
}

}  // namespace

TCommitJournal::TCommitJournal(TDataEngine& engine) : file_(engine) {}

TCommitJournal::~TCommitJournal() { file_.Close(); }

void TCommitJournal::SetFileName(const std::string& dataFileName, bool inMemory) {
  if (file_.IsOpen() && file_.FileName() == dataFileName + kCommitJournalSuffix) return;
  file_.Close();
  file_.SetFileName(dataFileName + kCommitJournalSuffix);
  file_.SetInMemory(inMemory);
  armed_ = false;
}

bool TCommitJournal::OpenExisting() {
  if (file_.IsOpen()) return true;
  if (!file_.FileExists()) return false;
  try {
    file_.Open();
  } catch (const EKORVELEngineError&) {
    // Another opener is creating it: a live writer, which leaves nothing
    // to take back.
    return false;
  }
  return true;
}

void TCommitJournal::Arm(const TJournalTarget (&targets)[kJournalFileCount]) {
  if (armed_) return;
  // Where each entry goes first, so that the bytes are read once, straight
  // into the image.
  entries_.clear();
  std::int64_t at = kCommitJournalHeaderSize;
  for (std::size_t f = 0; f < kJournalFileCount; ++f) {
    sizes_[f] = -1;
    TBufferedFile* file = targets[f].file;
    if (file == nullptr || !file->IsOpen()) continue;
    const std::int64_t size = file->GetSize();
    sizes_[f] = size;
    const auto kind = static_cast<TJournalFile>(f);
    // What lies past the old end is cut off on rollback: only bytes the
    // file held are taken.
    const auto take = [&](std::int64_t offset, std::int64_t length) {
      length = std::min(length, size - offset);
      if (length <= 0) return;
      entries_.push_back({kind, offset, length, at + kCommitJournalEntryHeaderSize});
      at += kCommitJournalEntryHeaderSize + length;
    };
    take(0, std::max<std::int64_t>(targets[f].headerBytes, kTableFileHeaderSize));
    if (kind == TJournalFile::kData && entries_.empty()) {
      // A data file without a whole header: no write-back can be undone.
      Raise(*file, KORVEL_HEADERCORRUPT, "no whole header to journal");
    }
    const std::int64_t first = file->GetFirstBufferOffset();
    const std::int64_t bufferSize = file->GetBufferSize();
    for (const std::int32_t n : targets[f].dirty) {
      if (n < 1) continue;
      take(first + static_cast<std::int64_t>(n - 1) * bufferSize, bufferSize);
    }
  }

  std::vector<std::uint8_t> image(static_cast<std::size_t>(at), 0);
  std::memcpy(image.data(), kCommitJournalMagic, sizeof kCommitJournalMagic);
  le::Store32(image.data() + 8, static_cast<std::uint32_t>(entries_.size()));
  for (std::size_t f = 0; f < kJournalFileCount; ++f) {
    le::Store64(image.data() + 16 + 8 * f, static_cast<std::uint64_t>(sizes_[f]));
  }
  le::Store64(image.data() + 40, static_cast<std::uint64_t>(at - kCommitJournalHeaderSize));
  for (const TEntry& entry : entries_) {
    std::uint8_t* head = image.data() + entry.at - kCommitJournalEntryHeaderSize;
    head[0] = static_cast<std::uint8_t>(entry.file);
    le::Store32(head + 4, static_cast<std::uint32_t>(entry.length));
    le::Store64(head + 8, static_cast<std::uint64_t>(entry.offset));
    TBufferedFile& file = *targets[static_cast<std::size_t>(entry.file)].file;
    if (!ReadWhole(file, entry.offset, image.data() + entry.at, entry.length)) {
      // The file changed under us: nothing is written without its undo.
      entries_.clear();
      Raise(file, KORVEL_WRITEERR, "a page read back short while journaled");
    }
  }
  const TDigest digest = JournalDigest(image.data(), image.size());
  std::memcpy(image.data() + kDigestOffset, digest.data(), digest.size());

  // Made for this write-back (emptying what a crash may have left). The
  // write-back fails as any of its writes would, before the table changes.
  try {
    file_.CreateFile();
    WriteWhole(file_, 0, image.data(), static_cast<std::int64_t>(image.size()));
    file_.Flush();
  } catch (const EKORVELEngineError& error) {
    file_.Close();
    if (error.ErrorCode() == KORVEL_WRITEERR) throw;
    Raise(*targets[0].file, KORVEL_WRITEERR, "the commit journal could not be made");
  }
  armed_ = true;
}

bool TCommitJournal::HoldsUndo() {
  return !file_.FileName().empty() && !file_.IsOpen() && file_.FileExistsAsSpelled();
}

void TCommitJournal::Disarm() {
  if (!armed_) return;
  armed_ = false;
  entries_.clear();
  Remove();
}

void TCommitJournal::Remove() {
  // Emptied first: should the name outlive a failed delete, nothing in it
  // can ever be applied.
  try {
    if (file_.IsOpen() && file_.GetSize() > 0) file_.TruncateAt(0);
  } catch (const EKORVELEngineError&) {
    // The delete below still takes it; a stale journal is never applied.
  }
  file_.Close();
  try {
    if (file_.FileExists()) file_.DeleteFile();
  } catch (const EKORVELEngineError&) {
    // Emptied or stale, it is ignored by every open.
  }
}

bool TCommitJournal::RollBack(TBufferedFile* const (&files)[kJournalFileCount]) {
  armed_ = false;
  entries_.clear();
  if (!OpenExisting()) return false;
  const std::int64_t size = file_.GetSize();
  TBufferedFile* data = files[0];
  if (data == nullptr || !data->IsOpen()) {
    file_.Close();
    return false;
  }
  if (size < kCommitJournalHeaderSize) {
    // Torn before its header was whole: the table was never touched.
    Remove();
    return false;
  }

  // Everything is checked before a byte of the table changes: a torn
  // journal was never followed by a write to the table.
  std::vector<std::uint8_t> image;
  const auto usable = [&]() -> bool {
    std::uint8_t header[kCommitJournalHeaderSize];
    if (!ReadWhole(file_, 0, header, kCommitJournalHeaderSize)) return false;
    if (std::memcmp(header, kCommitJournalMagic, sizeof kCommitJournalMagic) != 0) return false;
    const std::int64_t length = static_cast<std::int64_t>(le::Load64(header + 40));
    if (length < 0 || length != size - kCommitJournalHeaderSize) return false;
    image.resize(static_cast<std::size_t>(size));
    if (!ReadWhole(file_, 0, image.data(), size)) return false;
    TDigest stored{};
    std::memcpy(stored.data(), image.data() + kDigestOffset, stored.size());
    if (JournalDigest(image.data(), image.size()) != stored) return false;
    for (std::size_t f = 0; f < kJournalFileCount; ++f) {
      sizes_[f] = static_cast<std::int64_t>(le::Load64(image.data() + 16 + 8 * f));
      // No write-back grows a file past the engine's largest: a size beyond
      // that (and beyond what the file holds now) would have the rollback
      // write far past any end the table ever had.
      if (sizes_[f] < -1) return false;
      if (sizes_[f] >= 0 && files[f] != nullptr && files[f]->IsOpen() &&
          sizes_[f] > std::max(files[f]->GetSize(), data->Engine().MaxFileSize())) {
        return false;
      }
    }
    const std::uint32_t count = le::Load32(image.data() + 8);
    std::int64_t at = kCommitJournalHeaderSize;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (size - at < kCommitJournalEntryHeaderSize) return false;
      const std::uint8_t* head = image.data() + at;
      const std::uint8_t kind = head[0];
      const std::int64_t bytes = le::Load32(head + 4);
      const std::int64_t offset = static_cast<std::int64_t>(le::Load64(head + 8));
      at += kCommitJournalEntryHeaderSize;
      if (kind >= kJournalFileCount || bytes == 0 || offset < 0 || bytes > size - at ||
          offset > sizes_[kind] - bytes) {
        return false;
      }
      entries_.push_back({static_cast<TJournalFile>(kind), offset, bytes, at});
      at += bytes;
    }
    if (at != size || entries_.empty()) return false;
    // The write-back was published when the data header moved on.
    const TEntry& head = entries_.front();
    if (head.file != TJournalFile::kData || head.offset != 0 || head.length < kDataHeaderBytes) {
      return false;
    }
    std::uint8_t current[kDataHeaderBytes];
    if (!ReadWhole(*data, 0, current, kDataHeaderBytes)) return false;
    if (std::memcmp(current, image.data() + head.at, kDataHeaderBytes) != 0) return false;
    // Every file the journal names is open here.
    for (std::size_t f = 0; f < kJournalFileCount; ++f) {
      if (sizes_[f] >= 0 && (files[f] == nullptr || !files[f]->IsOpen())) return false;
    }
    return true;
  };
  if (!usable()) {
    entries_.clear();
    Remove();
    return false;
  }

  for (const TEntry& entry : entries_) {
    TBufferedFile& target = *files[static_cast<std::size_t>(entry.file)];
    WriteWhole(target, entry.offset, image.data() + entry.at, entry.length);
  }
  for (std::size_t f = 0; f < kJournalFileCount; ++f) {
    if (sizes_[f] < 0) continue;
    if (files[f]->GetSize() > sizes_[f]) files[f]->TruncateAt(sizes_[f]);
    files[f]->Flush();
  }
  entries_.clear();
  // Only once the table is back on the disk may the undo go.
  file_.TruncateAt(0);
  file_.Flush();
  Remove();
  return true;
}

void TCommitJournal::Close() {
  armed_ = false;
  entries_.clear();
  file_.Close();
}

void TCommitJournal::Delete() {
  Close();
  if (file_.FileName().empty() || !file_.FileExists()) return;
  file_.DeleteFile();
}

void TCommitJournal::Rename(const std::string& newDataFileName) {
  Close();
  if (file_.FileName().empty() || !file_.FileExists()) return;
  file_.RenameFile(newDataFileName + kCommitJournalSuffix);
}

void TCommitJournal::CheckInvariants() const {
  if (armed_ && !file_.IsOpen()) throw std::logic_error("commit journal invariant 1 broken");
  if (armed_) {
    if (entries_.empty() || entries_.front().file != TJournalFile::kData ||
        entries_.front().offset != 0 ||
        entries_.front().length < kDataHeaderBytes) {
      throw std::logic_error("commit journal invariant 2 broken");
    }
    for (const TEntry& entry : entries_) {
      const std::int64_t limit = sizes_[static_cast<std::size_t>(entry.file)];
      if (entry.offset + entry.length > limit) {
        throw std::logic_error("commit journal invariant 3 broken");
      }
    }
  }
}

}  // namespace korvel
