#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// A 16-byte MD5 digest: the chaining words A, B, C, D written little-endian.
using TDigest = std::array<std::uint8_t, 16>;

// MD5 state (RFC 1321). Plain data so that it can be copied, zeroed and
// handed around as one block.
struct TMD5Context {
  std::uint32_t State[4];    // chaining words A, B, C, D
  std::uint32_t Count[2];    // message length in bits, low word first
  std::uint8_t Buffer[64];   // bytes of the current, unfinished block
};
static_assert(sizeof(TMD5Context) == 88);

// Zeroes the context and loads the RFC 1321 initial words.
void MD5Init(TMD5Context& context);
// Adds `count` bytes (0 allowed).
void MD5Update(TMD5Context& context, const void* data, std::size_t count);
// Pads, writes the digest and zeroes the context.
void MD5Final(TDigest& digest, TMD5Context& context);
// Compresses one 64-byte block into the chaining words.
void MD5Transform(TMD5Context& context, const std::uint8_t block[64]);

// Digest of a whole buffer.
void MD5Buffer(const void* data, std::size_t count, TDigest& digest);
TDigest MD5Buffer(const void* data, std::size_t count);
// Digest of the characters of a text (no length byte, no terminating zero).
void MD5String(std::string_view text, TDigest& digest);
TDigest MD5String(std::string_view text);

bool SameDigest(const TDigest& a, const TDigest& b);

// The digest that heads every table file, backup, record stream and frame.
TDigest SignatureDigest(const std::string& signature);

// Lower-case hexadecimal form, 32 characters.
std::string DigestToHex(const TDigest& digest);

}  // namespace korvel
