#pragma once

// Memory for whole files held in memory (a text of tens of megabytes).
// Large blocks are mapped on their own and asked to be backed by 2 MB
// pages where the system allows it: touching fresh memory costs a page
// fault per page, and at 4 KB a page that is most of the time it takes to
// read a large file. The memory goes back to the system when freed.
// Small blocks come from the ordinary heap.
//
// Unlike the rest of this layer these throw std::bad_alloc when memory
// cannot be had, as the standard allocators they stand beside do.
//
// Invariants (LargeBuffer::CheckInvariants):
//  1. size() <= capacity(); a capacity of 0 holds no memory.

#include <cstddef>
#include <limits>
#include <new>

namespace korvel::platform {

// Blocks at least this large are mapped with large pages.
inline constexpr std::size_t kLargeBlockThreshold = std::size_t{4} << 20;

// `bytes` of uninitialised memory (nullptr for 0); raises std::bad_alloc.
void* AllocateLarge(std::size_t bytes);
// Frees a block of AllocateLarge given the same size.
void FreeLarge(void* block, std::size_t bytes) noexcept;

// An owned, uninitialised byte buffer of a fixed capacity whose used size
// grows by Append or is set by Resize (bytes put in through Data()).
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t capacity);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* Data() { return data_; }
  const char* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return capacity_; }
  std::size_t Room() const { return capacity_ - size_; }
  // Sets the used size (at most the capacity).
  void Resize(std::size_t size);
  // Copies `count` bytes after the used ones; they must fit in Room().
  void Append(const char* bytes, std::size_t count);

  void CheckInvariants() const;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A standard allocator over AllocateLarge (for large vectors).
template <typename T>
class LargeAllocator {
 public:
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  explicit LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateLarge(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept { FreeLarge(block, count * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

}  // namespace korvel::platform
