/*
 * Implements the shared stream operations on top of the virtual Read, Write and Seek, and a stream
 * that keeps its bytes in a vector. The memory stream tracks its logical size apart from the
 * vector's length, so the block can have spare room whose contents mean nothing. Growth goes
 * through Reserve, after which the caller zeroes the bytes it exposes without writing them.
 */
#include "framework/streams.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvel {

// The largest stream the framework holds in memory: a bound, so that a
// corrupt size from outside cannot ask for an absurd allocation.
constexpr std::int64_t kMaxMemoryStreamSize = std::int64_t{1} << 40;

// Measures by seeking to the end and back, so the caller's position is kept as long as no seek
// raises.
std::int64_t TStream::Size() {
  std::int64_t position = Seek(0, TSeekOrigin::soCurrent);
  std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(std::int64_t size) {
  (void)size;
  throw EStreamError("Stream size cannot be changed");
}

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
  if (count < 0) throw EReadError();
  if (count > 0 && Read(buffer, count) != count) throw EReadError();
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
  if (count < 0) throw EWriteError();
  if (count > 0 && Write(buffer, count) != count) throw EWriteError();
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count == 0) {
    // Size puts the position back where it found it, so after this rewind the copy starts at byte
    // 0.
    source.SetPosition(0);
    count = source.Size();
  }
  std::int64_t total = count;
  // One block serves the whole copy: 100000 bytes travel as 61440 and then 38560.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::int64_t>(count, 61440)));
  while (count > 0) {
    std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(block.size()));
    source.ReadBuffer(block.data(), n);
    WriteBuffer(block.data(), n);
    count -= n;
  }
  return total;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  std::int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

void TMemoryStream::Reserve(std::int64_t size) {
  if (size > kMaxMemoryStreamSize) throw EStreamError("Out of memory while expanding memory stream");
  if (static_cast<std::uint64_t>(size) > data_.size()) {
    // Grows by at least half to keep repeated small writes cheap: a full block of 100 bytes asked
    // for 101 becomes 150, asked for 400 becomes 400.
    std::size_t grown = std::max<std::size_t>(static_cast<std::size_t>(size), data_.size() + data_.size() / 2);
    data_.resize(grown);
  }
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  // Subtracting from the limit, not adding to the position, keeps a huge count from overflowing.
  // Nothing has changed yet when this raises.
  if (position_ > kMaxMemoryStreamSize - count) throw EStreamError("Out of memory while expanding memory stream");
  std::int64_t end = position_ + count;
  if (end > size_) {
    Reserve(end);
    // Bytes between the old end and a position past it read as zeros.
    if (position_ > size_) {
      std::memset(data_.data() + size_, 0, static_cast<std::size_t>(position_ - size_));
    }
    size_ = end;
  }
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning: base = 0; break;
    case TSeekOrigin::soCurrent: base = position_; break;
    case TSeekOrigin::soEnd: base = size_; break;
  }
  // The overflow test must come first, since the sum on its right is only defined once it has
  // passed.
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) {
    throw EStreamError("Invalid stream position");
  }
  position_ = base + offset;
  return position_;
}

void TMemoryStream::SetSize(std::int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  if (size > size_) {
    Reserve(size);
    // Needed even though resize zeroes new elements: after a shrink the block still holds old
    // bytes, which would otherwise reappear.
    std::memset(data_.data() + size_, 0, static_cast<std::size_t>(size - size_));
  }
  size_ = size;
  if (position_ > size_) position_ = size_;
}

void TMemoryStream::Clear() {
  data_.clear();
  data_.shrink_to_fit();
  size_ = 0;
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  std::int64_t size = source.Size();
  // Sizing first makes room for the read; if that read raises, the former content is already lost.
  SetSize(size);
  if (size > 0) source.ReadBuffer(data_.data(), size);
  position_ = 0;
}

void TMemoryStream::SaveToStream(TStream& target) {
  // Writes at the target's current position and leaves this stream's own position alone.
  if (size_ > 0) target.WriteBuffer(data_.data(), size_);
}

void TMemoryStream::CheckInvariants() const {
  if (size_ < 0 || static_cast<std::uint64_t>(size_) > data_.size()) throw std::logic_error("stream size beyond block");
  if (position_ < 0) throw std::logic_error("negative stream position");
}

}  // namespace korvel
