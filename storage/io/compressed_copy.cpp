#include "storage/io/compressed_copy.h"

#include <cstring>
#include <span>
#include <vector>

#include "platform/file.h"
#include "storage/engine/data_engine.h"
#include "storage/io/file_registry.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"

namespace korvel {
namespace {
constexpr std::int32_t kDigestSize = copy_offset::kLevel - copy_offset::kDigest;
}  // namespace


namespace {

[[noreturn]] void RaiseFor(TDataEngine& engine, ErrorCode code, const TBaseFile& file) {
  TErrorContext context;
  context.TableName = file.FileName();
  engine.RaiseDataEngineError(code, context);
}

// The percentage of processed in total, rounded to the nearest integer
// (halves to the even one); an empty total counts as done.
std::int32_t Percent(std::int64_t processed, std::int64_t total) {
  if (total <= 0 || processed >= total) return 100;
  if (processed <= 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(processed) * 100u;
  const auto whole = static_cast<unsigned __int128>(total);
  std::int64_t quotient = static_cast<std::int64_t>(scaled / whole);
  const unsigned __int128 twice = (scaled % whole) * 2u;
  if (twice > whole || (twice == whole && (quotient & 1) != 0)) ++quotient;
  return static_cast<std::int32_t>(quotient);
}

class TProgress {
 public:
  TProgress(const CopyProgressHandler& callback, void* data, const std::string& fileName,
            std::int32_t step)
      : callback_(callback), data_(data), fileName_(fileName), step_(step) {}

  void SetTotal(std::int64_t total) { total_ = total; }
  void Start() { Call(0); }
  void Update(std::int64_t processed) {
    if (!callback_) return;
    const std::int32_t percent = Percent(processed, total_);
    if (percent - last_ >= step_) Call(percent);
  }
  void Finish() { Call(100); }

 private:
  void Call(std::int32_t percent) {
    if (!callback_) return;
    last_ = percent;
    callback_(data_, fileName_, percent);
  }

  const CopyProgressHandler& callback_;
  void* data_;
  const std::string& fileName_;
  std::int32_t step_;
  std::int64_t total_ = 0;
  std::int32_t last_ = 0;
};

// Transfers that raise on any failure: reads with 9217, writes with 9218
// (a short write too), each naming the file.
class TCopyIo {
 public:
  explicit TCopyIo(TDataEngine& engine) : engine_(engine) {}

  void CheckOpener(TBaseFile& file, std::int32_t opener, ErrorCode code) {
    if (file.FindOpener(opener) < 0) RaiseFor(engine_, code, file);
  }
  std::int32_t Read(TBaseFile& file, std::int32_t opener, void* buffer, std::int32_t count) {
    const std::int32_t done = file.ReadFile(opener, buffer, count);
    if (done < 0) RaiseFor(engine_, KORVEL_READERR, file);
    return done;
  }
  void Write(TBaseFile& file, std::int32_t opener, const void* buffer, std::int32_t count) {
    if (file.WriteFile(opener, buffer, count) != count) RaiseFor(engine_, KORVEL_WRITEERR, file);
  }
  std::int64_t Seek(TBaseFile& file, std::int32_t opener, int origin, std::int64_t offset,
                    ErrorCode code) {
    const std::int64_t position = file.SeekFile(opener, origin, offset);
    if (position < 0) RaiseFor(engine_, code, file);
    return position;
  }
  std::int64_t Size(TBaseFile& file, ErrorCode code) {
    const std::int64_t size = file.GetSize();
    if (size < 0) RaiseFor(engine_, code, file);
    return size;
  }
  // Cuts a whole-file target to what was written and gets it to the disk.
  void Finish(TBaseFile& file, std::int32_t opener, std::int64_t length) {
    if (file.TruncateFileAt(opener, length) < 0 || !file.FlushFile()) {
      RaiseFor(engine_, KORVEL_WRITEERR, file);
    }
  }

 private:
  TDataEngine& engine_;
};

// Writes a copy of the whole source at the target opener's position; the
// bytes written.
std::int64_t WriteCopy(TDataEngine& engine, TBaseFile& source, std::int32_t sourceOpener,
                       std::int32_t level, TBaseFile& target, std::int32_t targetOpener,
                       TProgress& progress) {
  TCopyIo io(engine);
  std::int64_t written = 0;
  if (level > 0) {
    std::uint8_t header[kCompressedCopyHeaderSize];
    std::memcpy(header + copy_offset::kDigest, CompressedCopyDigest().data(), kDigestSize);
    header[copy_offset::kLevel] = static_cast<std::uint8_t>(level);
    io.Write(target, targetOpener, header, sizeof header);
    written += sizeof header;
  }
  progress.SetTotal(io.Size(source, KORVEL_READERR));
  io.Seek(source, sourceOpener, kFileSeekBegin, 0, KORVEL_READERR);

  std::vector<std::uint8_t> slice(kCompressedCopySliceSize);
  std::vector<std::uint8_t> chunk;
  std::int64_t processed = 0;
  for (;;) {
    const std::int32_t got = io.Read(source, sourceOpener, slice.data(), kCompressedCopySliceSize);
    if (got > 0) {
      if (level > 0) {
        const std::vector<std::uint8_t> packed =
            engine.CompressBuffer(std::span<const std::uint8_t>(slice.data(), got), level);
        // A replaced compressor must still produce what the readers accept.
        if (packed.empty() || packed.size() > static_cast<std::size_t>(kCompressedCopyMaxChunk)) {
          engine.RaiseDataEngineError(KORVEL_COMPRESS);
        }
        chunk.resize(kCopyChunkLengthSize + packed.size());
        le::Store32(chunk.data(), static_cast<std::uint32_t>(packed.size()));
        std::memcpy(chunk.data() + kCopyChunkLengthSize, packed.data(), packed.size());
        io.Write(target, targetOpener, chunk.data(), static_cast<std::int32_t>(chunk.size()));
        written += static_cast<std::int64_t>(chunk.size());
      } else {
        io.Write(target, targetOpener, slice.data(), got);
        written += got;
      }
      processed += got;
      progress.Update(processed);
    }
    if (got < kCompressedCopySliceSize) break;
  }
  return written;
}

// Reads a copy from the source opener's position, trusting none of it.
class TCopyReader {
 public:
  TCopyReader(TDataEngine& engine, TBaseFile& source, std::int32_t opener)
      : engine_(engine), io_(engine), source_(source), opener_(opener) {}

  // True for a compressed copy (the position is then after its header);
  // false for a plain one (the position is back where it was).
  bool ReadHeader() {
    const std::int64_t start = io_.Seek(source_, opener_, kFileSeekCurrent, 0, KORVEL_READERR);
    std::uint8_t head[kDigestSize];
    const std::int32_t got = io_.Read(source_, opener_, head, sizeof head);
    if (got == kDigestSize && std::memcmp(head, CompressedCopyDigest().data(), kDigestSize) == 0) {
      std::uint8_t level = 0;
      if (io_.Read(source_, opener_, &level, 1) != 1 || level < 1 || level > 9) Corrupt();
      chunksStart_ = start + static_cast<std::int64_t>(kCompressedCopyHeaderSize);
      return true;
    }
    io_.Seek(source_, opener_, kFileSeekBegin, start, KORVEL_READERR);
    return false;
  }

  void Rewind() { io_.Seek(source_, opener_, kFileSeekBegin, chunksStart_, KORVEL_READERR); }

  // The next slice into `out`; false at a clean end of the file (nothing
  // where a length would be). `stored` gets the chunk's bytes with its
  // length field.
  bool NextSlice(std::vector<std::uint8_t>& out, std::int64_t& stored) {
    std::uint8_t lengthBytes[kCopyChunkLengthSize];
    const std::int32_t got = io_.Read(source_, opener_, lengthBytes, kCopyChunkLengthSize);
    if (got == 0) return false;
    if (got != kCopyChunkLengthSize) Corrupt();
    const std::int32_t length = le::LoadI32(lengthBytes);
    if (length <= 0 || length > kCompressedCopyMaxChunk) Corrupt();
    chunk_.resize(static_cast<std::size_t>(length));
    if (io_.Read(source_, opener_, chunk_.data(), length) != length) Corrupt();
    out = engine_.DecompressBuffer(std::span<const std::uint8_t>(chunk_.data(), chunk_.size()),
                                   static_cast<std::size_t>(kCompressedCopySliceSize));
    if (out.empty()) Corrupt();
    stored = kCopyChunkLengthSize + static_cast<std::int64_t>(length);
    return true;
  }

  // Runs through a stand-alone copy to the end of its file, handing each
  // slice to the sink; the total of the slices.
  template <typename Sink>
  std::int64_t ReadToEnd(Sink&& sink) {
    std::vector<std::uint8_t> out;
    std::int64_t stored = 0;
    std::int64_t produced = 0;
    bool sawShort = false;
    while (NextSlice(out, stored)) {
      // Only the last slice may be shorter than a full one.
      if (sawShort) Corrupt();
      sawShort = out.size() < static_cast<std::size_t>(kCompressedCopySliceSize);
      produced += static_cast<std::int64_t>(out.size());
      sink(out, stored);
    }
    return produced;
  }

  // Runs through an embedded copy of exactly `size` uncompressed bytes.
  template <typename Sink>
  void ReadSized(std::int64_t size, Sink&& sink) {
    std::vector<std::uint8_t> out;
    std::int64_t stored = 0;
    std::int64_t produced = 0;
    while (produced < size) {
      if (!NextSlice(out, stored)) Corrupt();
      const auto length = static_cast<std::int64_t>(out.size());
      if (length > size - produced) Corrupt();
      if (length < kCompressedCopySliceSize && length != size - produced) Corrupt();
      produced += length;
      sink(out, stored);
    }
  }

  // A plain copy of `size` bytes must be there in full.
  void CheckPlainAvailable(std::int64_t size) {
    const std::int64_t start = io_.Seek(source_, opener_, kFileSeekCurrent, 0, KORVEL_READERR);
    if (io_.Size(source_, KORVEL_READERR) - start < size) Corrupt();
  }

  [[noreturn]] void Corrupt() { RaiseFor(engine_, KORVEL_UNCOMPRESS, source_); }

 private:
  TDataEngine& engine_;
  TCopyIo io_;
  TBaseFile& source_;
  std::int32_t opener_;
  std::int64_t chunksStart_ = 0;
  std::vector<std::uint8_t> chunk_;
};

// Fills the target from its start with the copy at the source opener's
// position: the whole rest of the source (size < 0) or exactly `size`
// bytes. A compressed copy is checked in full before the first write.
void ReadCopyInto(TDataEngine& engine, TBaseFile& source, std::int32_t sourceOpener,
                  TBaseFile& target, std::int32_t targetOpener, std::int64_t size,
                  TProgress& progress) {
  TCopyIo io(engine);
  TCopyReader reader(engine, source, sourceOpener);
  const bool sized = size >= 0;
  const bool compressed = reader.ReadHeader();
  if (!sized) {
    std::int64_t total = io.Size(source, KORVEL_READERR);
    if (compressed) total -= static_cast<std::int64_t>(kCompressedCopyHeaderSize);
    progress.SetTotal(total);
  } else {
    progress.SetTotal(size);
  }

  std::int64_t written = 0;
  std::int64_t processed = 0;
  auto writeSlice = [&](const std::vector<std::uint8_t>& out, std::int64_t stored) {
    io.Write(target, targetOpener, out.data(), static_cast<std::int32_t>(out.size()));
    written += static_cast<std::int64_t>(out.size());
    processed += sized ? static_cast<std::int64_t>(out.size()) : stored;
    progress.Update(processed);
  };
  auto discard = [](const std::vector<std::uint8_t>&, std::int64_t) {};

  if (compressed) {
    // First pass: nothing is written unless the whole copy holds.
    if (sized) {
      reader.ReadSized(size, discard);
    } else {
      reader.ReadToEnd(discard);
    }
    reader.Rewind();
    io.Seek(target, targetOpener, kFileSeekBegin, 0, KORVEL_WRITEERR);
    if (sized) {
      reader.ReadSized(size, writeSlice);
    } else {
      reader.ReadToEnd(writeSlice);
    }
  } else {
    if (sized) reader.CheckPlainAvailable(size);
    io.Seek(target, targetOpener, kFileSeekBegin, 0, KORVEL_WRITEERR);
    std::vector<std::uint8_t> slice(kCompressedCopySliceSize);
    for (;;) {
      std::int32_t wanted = kCompressedCopySliceSize;
      if (sized) {
        if (written >= size) break;
        wanted = static_cast<std::int32_t>(
            std::min<std::int64_t>(size - written, kCompressedCopySliceSize));
      }
      const std::int32_t got = io.Read(source, sourceOpener, slice.data(), wanted);
      if (sized && got != wanted) reader.Corrupt();  // cut short meanwhile
      if (got > 0) {
        io.Write(target, targetOpener, slice.data(), got);
        written += got;
        processed += got;
        progress.Update(processed);
      }
      if (got < wanted) break;
    }
  }
  io.Finish(target, targetOpener, written);
}

// The directory part of a name, with its separator ("" for a bare name).
std::string DirectoryPart(const std::string& name) {
  const std::size_t cut = name.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

// Gives the finished copy under tempName the target's name: 0, or the
// negated code (-11013 while the target is open).
std::int32_t ReplaceWithCopy(TDataEngine& engine, TFileRegistry& registry,
                             const std::string& tempName, const std::string& targetName) {
  if (registry.IsMemory()) {
    // In memory there is no crash to survive; the registry lock makes the
    // swap one step for every other thread.
    TLockGuard guard(engine.FileRegistryLock(true));
    if (registry.FileExists(targetName)) {
      const std::int32_t deleted = registry.DeleteFile(targetName);
      if (deleted < 0) return deleted;
    }
    return registry.RenameFile(tempName, targetName);
  }
  TLockGuard guard(engine.FileRegistryLock(false));
  if (!platform::ReplaceFile(tempName, targetName)) {
    return -static_cast<std::int32_t>(engine.CaptureOsError());
  }
  return 0;
}

}  // namespace

const TDigest& CompressedCopyDigest() {
  static const TDigest digest = MD5String(kCompressedCopyMark);
  return digest;
}

std::int32_t CopyToFile(TDataEngine& engine, TBaseFile& source, std::int32_t sourceOpener,
                        std::int32_t step, const CopyProgressHandler& callback, void* data,
                        std::int32_t level, const std::string& targetName, bool memory) {
  if (level < 0 || level > 9) engine.RaiseDataEngineError(KORVEL_COMPRESS);
  TCopyIo io(engine);
  io.CheckOpener(source, sourceOpener, KORVEL_READERR);
  // The registry before any file lock: its operations take file locks
  // under the registry lock, so the reverse order could deadlock.
  TFileRegistry& registry = GetFileRegistry(engine, memory);
  // The copy is written under a name of its own beside the target and takes
  // the target's name only when complete, so a failed copy leaves the
  // previous one as it was.
  std::string tempName;
  if (const std::int32_t reserved =
          registry.MakeUniqueFileName(DirectoryPart(targetName), ".tmp", tempName);
      reserved < 0) {
    return reserved;
  }
  TBaseFile* target = nullptr;
  const std::int32_t targetOpener = registry.CreateFile(tempName, false, false, target);
  if (targetOpener < 0) {
    static_cast<void>(registry.DeleteFile(tempName));
    return targetOpener;
  }
  try {
    TLockPairGuard guard(source.FileLock(), target->FileLock());
    TProgress progress(callback, data, source.FileName(), step);
    progress.Start();
    const std::int64_t written =
        WriteCopy(engine, source, sourceOpener, level, *target, targetOpener, progress);
    io.Finish(*target, targetOpener, written);
    progress.Finish();
  } catch (...) {
    // A partial copy must not pass for a good one later.
    registry.CloseFile(target, targetOpener);
    static_cast<void>(registry.DeleteFile(tempName));
    throw;
  }
  registry.CloseFile(target, targetOpener);
  const std::int32_t replaced = ReplaceWithCopy(engine, registry, tempName, targetName);
  if (replaced < 0) static_cast<void>(registry.DeleteFile(tempName));
  return replaced;
}

std::int32_t CopyFromFile(TDataEngine& engine, TBaseFile& target, std::int32_t targetOpener,
                          std::int32_t step, const CopyProgressHandler& callback, void* data,
                          const std::string& sourceName, bool memory) {
  TCopyIo io(engine);
  io.CheckOpener(target, targetOpener, KORVEL_WRITEERR);
  TFileRegistry& registry = GetFileRegistry(engine, memory);
  TBaseFile* source = nullptr;
  bool readOnly = false;
  bool fileIsReadOnly = false;
  const std::int32_t sourceOpener =
      registry.OpenFile(sourceName, false, false, true, readOnly, fileIsReadOnly, source);
  if (sourceOpener < 0) return sourceOpener;
  try {
    TLockPairGuard guard(target.FileLock(), source->FileLock());
    TProgress progress(callback, data, target.FileName(), step);
    progress.Start();
    ReadCopyInto(engine, *source, sourceOpener, target, targetOpener, -1, progress);
    progress.Finish();
  } catch (...) {
    registry.CloseFile(source, sourceOpener);
    throw;
  }
  registry.CloseFile(source, sourceOpener);
  return 0;
}

std::int32_t SaveToEngineFile(TDataEngine& engine, TBaseFile& source, std::int32_t sourceOpener,
                              std::int32_t step, const CopyProgressHandler& callback, void* data,
                              std::int32_t level, TBaseFile& target, std::int32_t targetOpener) {
  if (level < 0 || level > 9) engine.RaiseDataEngineError(KORVEL_COMPRESS);
  TCopyIo io(engine);
  io.CheckOpener(source, sourceOpener, KORVEL_READERR);
  io.CheckOpener(target, targetOpener, KORVEL_WRITEERR);
  TLockPairGuard guard(source.FileLock(), target.FileLock());
  TProgress progress(callback, data, source.FileName(), step);
  progress.Start();
  WriteCopy(engine, source, sourceOpener, level, target, targetOpener, progress);
  progress.Finish();
  return 0;
}

std::int32_t LoadFromEngineFile(TDataEngine& engine, TBaseFile& target, std::int32_t targetOpener,
                                std::int32_t step, const CopyProgressHandler& callback, void* data,
                                TBaseFile& source, std::int32_t sourceOpener, std::int64_t size) {
  TCopyIo io(engine);
  io.CheckOpener(source, sourceOpener, KORVEL_READERR);
  io.CheckOpener(target, targetOpener, KORVEL_WRITEERR);
  // The size comes from the container: a negative one is damage.
  if (size < 0) RaiseFor(engine, KORVEL_UNCOMPRESS, source);
  TLockPairGuard guard(target.FileLock(), source.FileLock());
  TProgress progress(callback, data, target.FileName(), step);
  progress.Start();
  ReadCopyInto(engine, source, sourceOpener, target, targetOpener, size, progress);
  progress.Finish();
  return 0;
}

std::int32_t SkipEngineFileCopy(TDataEngine& engine, TBaseFile& source, std::int32_t sourceOpener,
                                std::int64_t size) {
  TCopyIo io(engine);
  io.CheckOpener(source, sourceOpener, KORVEL_READERR);
  if (size < 0) RaiseFor(engine, KORVEL_UNCOMPRESS, source);
  TLockGuard sourceGuard(source.FileLock());
  TCopyReader reader(engine, source, sourceOpener);
  if (reader.ReadHeader()) {
    reader.ReadSized(size, [](const std::vector<std::uint8_t>&, std::int64_t) {});
  } else {
    reader.CheckPlainAvailable(size);
    io.Seek(source, sourceOpener, kFileSeekCurrent, size, KORVEL_READERR);
  }
  return 0;
}

}  // namespace korvel
