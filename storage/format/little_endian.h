#pragma once

// Little-endian loads and stores for the byte images of table files, index
// pages and BLOB blocks. Every multi-byte number on disk goes through these,
// so the images never depend on the host's struct layout or byte order.

#include <bit>
#include <cstdint>

namespace korvel::le {

inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t Load64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Load32(p)) | (static_cast<std::uint64_t>(Load32(p + 4)) << 32);
}

inline std::int16_t LoadI16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(Load16(p));
}
inline std::int32_t LoadI32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(Load32(p));
}
inline double LoadDouble(const std::uint8_t* p) {
  return std::bit_cast<double>(Load64(p));
}

inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void Store64(std::uint8_t* p, std::uint64_t v) {
  Store32(p, static_cast<std::uint32_t>(v));
  Store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline void StoreI16(std::uint8_t* p, std::int16_t v) {
  Store16(p, static_cast<std::uint16_t>(v));
}
inline void StoreI32(std::uint8_t* p, std::int32_t v) {
  Store32(p, static_cast<std::uint32_t>(v));
}
inline void StoreDouble(std::uint8_t* p, double v) {
  Store64(p, std::bit_cast<std::uint64_t>(v));
}

}  // namespace korvel::le
