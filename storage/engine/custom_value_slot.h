#pragma once

// The slot through which a custom-function call sees a value too long for
// its 8-byte form: long text, memos and every other BLOB. It exists only
// while one call runs (the address points into the caller's node), so it is
// never written to a file or a frame.
//
// Layout (16 bytes, host order):
//   0  int32   length of the value in bytes (text without its terminator)
//   4  4 bytes zero
//   8  64-bit  address of the first byte

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvel {

// Type, subtype and size a value presents through the slot.
inline constexpr std::uint8_t kValueSlotType = 3;      // BLOB
inline constexpr std::uint8_t kValueSlotSubtype = 22;  // memo
inline constexpr std::int32_t kValueSlotSize = 16;
// A string whose character count exceeds this travels through the slot.
inline constexpr std::int32_t kValueSlotTextLimit = 512;

inline constexpr std::size_t kValueSlotLengthOffset = 0;
inline constexpr std::size_t kValueSlotReservedOffset = 4;
inline constexpr std::size_t kValueSlotAddressOffset = 8;

struct TCustomValueSlot {
  std::int32_t Length = 0;
  std::uint32_t Reserved = 0;
  const std::uint8_t* Data = nullptr;
};

static_assert(sizeof(TCustomValueSlot) == kValueSlotSize);
static_assert(offsetof(TCustomValueSlot, Length) == kValueSlotLengthOffset);
static_assert(offsetof(TCustomValueSlot, Reserved) == kValueSlotReservedOffset);
static_assert(offsetof(TCustomValueSlot, Data) == kValueSlotAddressOffset);

// Writes a slot into a caller's area of kValueSlotSize bytes.
inline void WriteValueSlot(void* area, std::int32_t length, const std::uint8_t* data) {
  TCustomValueSlot slot{length, 0, data};
  std::memcpy(area, &slot, sizeof slot);
}

inline TCustomValueSlot ReadValueSlot(const void* area) {
  TCustomValueSlot slot;
  std::memcpy(&slot, area, sizeof slot);
  return slot;
}

}  // namespace korvel
