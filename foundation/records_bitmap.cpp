#include "foundation/records_bitmap.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/buffers.h"

namespace korvel {

namespace {

constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

// The k-th (1-based) lowest set bit of a word holding at least k set bits.
int NthLowestSetBit(std::uint32_t bits, std::int32_t k) {
  while (--k > 0) bits &= bits - 1;
  return std::countr_zero(bits);
}

// The k-th (1-based) highest set bit of a word holding at least k set bits.
int NthHighestSetBit(std::uint32_t bits, std::int32_t k) {
  while (--k > 0) bits &= ~(std::uint32_t{1} << (31 - std::countl_zero(bits)));
  return 31 - std::countl_zero(bits);
}

// The set bits of a word, by pairs, nibbles and bytes: a few instructions,
// and a loop of them vectorizes, where std::popcount is a library call
// per word on a target without the popcount instruction.
constexpr std::int32_t CountBits(std::uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  return static_cast<std::int32_t>((((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

}  // namespace

TRecordsBitmap::~TRecordsBitmap() { FreeBuffer(words_); }

TRecordsBitmap::TRecordsBitmap(const TRecordsBitmap& other) { Assign(other); }

TRecordsBitmap& TRecordsBitmap::operator=(const TRecordsBitmap& other) {
  Assign(other);
  return *this;
}

TRecordsBitmap::TRecordsBitmap(TRecordsBitmap&& other) noexcept
    : words_(std::exchange(other.words_, nullptr)),
      storageBytes_(std::exchange(other.storageBytes_, 0)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      remainder_(std::exchange(other.remainder_, 0)),
      wordCount_(std::exchange(other.wordCount_, 0)) {}

TRecordsBitmap& TRecordsBitmap::operator=(TRecordsBitmap&& other) noexcept {
  if (this != &other) {
    FreeBuffer(words_);
    words_ = std::exchange(other.words_, nullptr);
    storageBytes_ = std::exchange(other.storageBytes_, 0);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    remainder_ = std::exchange(other.remainder_, 0);
    wordCount_ = std::exchange(other.wordCount_, 0);
  }
  return *this;
}

void TRecordsBitmap::SetSize(std::int32_t n) {
  if (n < 0) throw std::invalid_argument("record bitmap size below 0");
  if (n == size_) return;
  const std::int64_t newCapacity = (static_cast<std::int64_t>(n) + 31) / 32 * 32;
  const auto newWordCount = static_cast<std::int32_t>(newCapacity / 32);
  // Allocate before touching any field so a failure leaves the bitmap as it was.
  if (n > 0) ResizeBuffer(newCapacity / 8, words_, storageBytes_, false);

  if (n < size_) {
    // Keep "bits above Size are 0": the kept block is reused when growing.
    if (n % 32 != 0) words_[n / 32] &= (std::uint32_t{1} << (n % 32)) - 1;
    if (wordCount_ > newWordCount) {
      std::memset(words_ + newWordCount, 0,
                  static_cast<std::size_t>(wordCount_ - newWordCount) * sizeof(std::uint32_t));
    }
  }
  size_ = n;
  capacity_ = newCapacity;
  remainder_ = n % 32;
  wordCount_ = newWordCount;
  if (n == 0) ResizeBuffer(std::int64_t{0}, words_, storageBytes_, false);
}

bool TRecordsBitmap::GetBit(std::int32_t n) const {
  if (n < 1 || n > size_) return false;
  const std::int32_t bit = n - 1;
  return (words_[bit / 32] >> (bit % 32)) & 1u;
}

void TRecordsBitmap::SetBit(std::int32_t n) {
  if (n < 1 || n > size_) return;
  const std::int32_t bit = n - 1;
  words_[bit / 32] |= std::uint32_t{1} << (bit % 32);
}

void TRecordsBitmap::ClearBit(std::int32_t n) {
  if (n < 1 || n > size_) return;
  const std::int32_t bit = n - 1;
  words_[bit / 32] &= ~(std::uint32_t{1} << (bit % 32));
}

std::int32_t TRecordsBitmap::CountSetBits() const {
  std::int64_t total = 0;
  for (std::int32_t w = 0; w < wordCount_; ++w) total += CountBits(words_[w]);
  return static_cast<std::int32_t>(total);
}

bool TRecordsBitmap::FindNext(std::int32_t& position, std::int32_t count) const {
  // Record position + 1 is bit index position; below 0 starts before record 1.
  const std::int32_t start = position < 0 ? 0 : position;
  if (count < 1 || start >= size_) return false;
  std::int32_t w = start / 32;
  std::uint32_t bits = words_[w] & (kAllOnes << (start % 32));
  if (count == 1) {
    // The cursor's step to the next record: no counting needed.
    while (bits == 0) {
      if (++w >= wordCount_) return false;
      bits = words_[w];
    }
    position = w * 32 + std::countr_zero(bits) + 1;
    return true;
  }
  std::int32_t remaining = count;
  for (;;) {
    const std::int32_t present = CountBits(bits);
    if (present >= remaining) {
      position = w * 32 + NthLowestSetBit(bits, remaining) + 1;
      return true;
    }
    remaining -= present;
    if (++w >= wordCount_) return false;
    bits = words_[w];
  }
}

bool TRecordsBitmap::FindPrior(std::int32_t& position, std::int32_t count) const {
  if (count < 1 || position <= 1 || size_ == 0) return false;
  // Record position - 1 is bit index position - 2; from beyond the end the
  // search starts at the last record.
  const std::int32_t start = position - 2 >= size_ ? size_ - 1 : position - 2;
  std::int32_t remaining = count;
  std::int32_t w = start / 32;
  std::uint32_t bits = words_[w] & (kAllOnes >> (31 - start % 32));
  for (;;) {
    const std::int32_t present = CountBits(bits);
    if (present >= remaining) {
      position = w * 32 + NthHighestSetBit(bits, remaining) + 1;
      return true;
    }
    remaining -= present;
    if (--w < 0) return false;
    bits = words_[w];
  }
}

void TRecordsBitmap::MaskTail() {
  if (remainder_ != 0) words_[wordCount_ - 1] &= (std::uint32_t{1} << remainder_) - 1;
}

void TRecordsBitmap::IntersectWith(const TRecordsBitmap& other) {
  const std::int32_t common = wordCount_ < other.wordCount_ ? wordCount_ : other.wordCount_;
  for (std::int32_t w = 0; w < common; ++w) words_[w] &= other.words_[w];
  if (wordCount_ > common) {
    std::memset(words_ + common, 0,
                static_cast<std::size_t>(wordCount_ - common) * sizeof(std::uint32_t));
  }
}

void TRecordsBitmap::UnionWith(const TRecordsBitmap& other) {
  const std::int32_t common = wordCount_ < other.wordCount_ ? wordCount_ : other.wordCount_;
  for (std::int32_t w = 0; w < common; ++w) words_[w] |= other.words_[w];
  MaskTail();  // other may hold records beyond this Size in the shared last word
}

void TRecordsBitmap::InvertAll() {
  for (std::int32_t w = 0; w < wordCount_; ++w) words_[w] = ~words_[w];
  MaskTail();
}

void TRecordsBitmap::SetAll() {
  if (wordCount_ == 0) return;
  std::memset(words_, 0xFF, static_cast<std::size_t>(wordCount_) * sizeof(std::uint32_t));
  MaskTail();
}

void TRecordsBitmap::ClearAll() {
  if (wordCount_ == 0) return;
  std::memset(words_, 0, static_cast<std::size_t>(wordCount_) * sizeof(std::uint32_t));
}

void TRecordsBitmap::CheckInvariants() const {
  const auto fail = [](const char* what) {
    throw std::logic_error(std::string("record bitmap invariant broken: ") + what);
  };
  const std::int64_t wordCount = (static_cast<std::int64_t>(size_) + 31) / 32;
  if (size_ < 0 || wordCount_ != wordCount || capacity_ != wordCount * 32 ||
      remainder_ != size_ % 32) {
    fail("1 (size, word count, capacity, remainder)");
  }
  if ((words_ != nullptr) != (size_ > 0) || (storageBytes_ != 0) != (size_ > 0) ||
      storageBytes_ % 4 != 0 || storageBytes_ < wordCount * 4) {
    fail("2 (storage)");
  }
  if (remainder_ != 0 && (words_[wordCount_ - 1] >> remainder_) != 0) fail("3 (tail bits)");
  for (std::int64_t w = wordCount_; w < storageBytes_ / 4; ++w) {
    if (words_[w] != 0) fail("3 (stored words beyond the word count)");
  }
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (this == &other) return;
  SetSize(other.size_);
  if (wordCount_ != 0) {
    std::memcpy(words_, other.words_, static_cast<std::size_t>(wordCount_) * sizeof(std::uint32_t));
  }
}

}  // namespace korvel
