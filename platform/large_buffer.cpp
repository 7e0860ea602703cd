/*
 * Serves big blocks from their own anonymous mappings and small ones from the heap. The byte count
 * alone picks the source, both when a block is taken and when it is given back, so nothing is
 * stored beside the memory. LargeBuffer owns one such block and hands its unchanged capacity back
 * on release.
 */
#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace korvel::platform {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Rounds up to whole 2 MB pages: 5 MB becomes 6 MB, while 4 MB stays 4 MB. Allocation and release
// both use it, so munmap covers the full length that mmap was given.
std::size_t MappedSize(std::size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

}  // namespace

void* AllocateLarge(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < kLargeBlockThreshold) return ::operator new(bytes);
  void* block = ::mmap(nullptr, MappedSize(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without large pages the block works all the same.
  (void)::madvise(block, MappedSize(bytes), MADV_HUGEPAGE);
  return block;
}

void FreeLarge(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kLargeBlockThreshold) {
    ::operator delete(block);
    return;
  }
  (void)::munmap(block, MappedSize(bytes));
}

LargeBuffer::LargeBuffer(std::size_t capacity)
    : data_(static_cast<char*>(AllocateLarge(capacity))), capacity_(capacity) {}

LargeBuffer::~LargeBuffer() { FreeLarge(data_, capacity_); }

// The source is left with null and zeros, so its destructor frees nothing.
LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    FreeLarge(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void LargeBuffer::Resize(std::size_t size) {
  if (size > capacity_) throw std::length_error("buffer size beyond its capacity");
  size_ = size;
}

void LargeBuffer::Append(const char* bytes, std::size_t count) {
  if (count > Room()) throw std::length_error("buffer size beyond its capacity");
  // A buffer of capacity 0 has a null data_, which memcpy must not get even for zero bytes.
  if (count != 0) std::memcpy(data_ + size_, bytes, count);
  size_ += count;
}

void LargeBuffer::CheckInvariants() const {
  if (size_ > capacity_) throw std::logic_error("buffer size beyond its capacity");
  if ((capacity_ == 0) != (data_ == nullptr)) throw std::logic_error("buffer memory and capacity disagree");
}

}  // namespace korvel::platform
