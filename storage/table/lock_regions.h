#pragma once

// Where every byte-range lock of a database lives. Processes coordinate
// through locks far beyond the end of the real data, so the locks never
// touch stored bytes; every process must compute the same offsets, which is
// why they come from this one place. T is the top offset and M the largest
// record count (LargeFileSupport on: 2^63 - 1 and 1,000,000,000; off:
// 2^32 - 1 and 200,000,000). docs/formats/lock-file.md gives the numbers.
//
// Lock file:   guard region [T - 65535, T - 1]
//              transaction byte of slot s: G - s, G = T - 65535
//              database-wide transaction: [G - 4096, G - 1]
//              region of slot s: [S - s * 65535, S - (s - 1) * 65535 - 1], S = G - 4096
//              database-wide write: [S - 4096 * 65535, S - 1]
// Data file:   record n: T - n; table lock [T - M, T - 1];
//              semaphore n (1..1024): T - M - n

#include <cstdint>

namespace korvel {

class TDataEngine;

class TLockRegions {
 public:
  static constexpr std::int64_t kRegionLength = 65535;
  static constexpr std::int32_t kMaxSlots = 4096;
  static constexpr std::int32_t kMaxSemaphores = 1024;
  static constexpr std::int64_t kSmallTop = 0xFFFFFFFFLL;
  static constexpr std::int64_t kLargeTop = 0x7FFFFFFFFFFFFFFFLL;
  static constexpr std::int64_t kSmallMaxRecords = 200'000'000;
  static constexpr std::int64_t kLargeMaxRecords = 1'000'000'000;

  constexpr TLockRegions(std::int64_t top, std::int64_t maxRecords)
      : top_(top), maxRecords_(maxRecords) {}
  static constexpr TLockRegions ForLargeFileSupport(bool on) {
    return on ? TLockRegions(kLargeTop, kLargeMaxRecords)
              : TLockRegions(kSmallTop, kSmallMaxRecords);
  }
  // The layout of a started engine.
  static TLockRegions ForEngine(const TDataEngine& engine);

  constexpr std::int64_t Top() const { return top_; }
  constexpr std::int64_t MaxRecords() const { return maxRecords_; }

  constexpr std::int64_t GuardOffset() const { return top_ - kRegionLength; }
  constexpr std::int64_t GuardLength() const { return kRegionLength; }
  constexpr std::int64_t TransByte(std::int32_t slot) const { return GuardOffset() - slot; }
  constexpr std::int64_t DatabaseTransOffset() const { return GuardOffset() - kMaxSlots; }
  constexpr std::int64_t DatabaseTransLength() const { return kMaxSlots; }
  constexpr std::int64_t SlotBase() const { return GuardOffset() - kMaxSlots; }
  constexpr std::int64_t SlotRegion(std::int32_t slot) const {
    return SlotBase() - static_cast<std::int64_t>(slot) * kRegionLength;
  }
  constexpr std::int64_t SlotRegionLength() const { return kRegionLength; }
  constexpr std::int64_t DatabaseWriteOffset() const {
    return SlotBase() - static_cast<std::int64_t>(kMaxSlots) * kRegionLength;
  }
  constexpr std::int64_t DatabaseWriteLength() const {
    return static_cast<std::int64_t>(kMaxSlots) * kRegionLength;
  }
  constexpr std::int64_t RecordByte(std::int64_t record) const { return top_ - record; }
  constexpr std::int64_t TableLockOffset() const { return top_ - maxRecords_; }
  constexpr std::int64_t TableLockLength() const { return maxRecords_; }
  constexpr std::int64_t SemaphoreByte(std::int32_t n) const { return top_ - maxRecords_ - n; }

  // The byte of a 65535-byte region that a reader holds for draw r
  // (1..65534): the region's last byte is never a read byte.
  static constexpr std::int64_t ReadByte(std::int64_t regionOffset, std::uint16_t r) {
    return regionOffset + r - 1;
  }

 private:
  std::int64_t top_;
  std::int64_t maxRecords_;
};

}  // namespace korvel
