#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel {

// Blowfish state. Plain data in one block so that the engine's crypto
// service can hand it out with its size.
struct TBlowfishContext {
  std::uint8_t InitialChain[8];  // chaining value every buffer starts from
  std::uint8_t CurrentChain[8];  // chaining value of the running CBC chain
  std::uint32_t S[4][256];
  std::uint32_t P[18];
};
// The engine hands the context around as a block of this size.
static_assert(sizeof(TBlowfishContext) == 4184);

// Loads the published tables, sets both chaining values to `initialChain`
// (8 bytes) or to zero when it is null, and runs the key schedule with the
// key used cyclically byte by byte. An empty key throws std::invalid_argument.
void BlowfishInit(TBlowfishContext& context, const void* key, std::size_t keyLength,
                  const std::uint8_t* initialChain = nullptr);

// One 8-byte block; `in` and `out` may be the same buffer.
void BlowfishEncryptBlock(const TBlowfishContext& context, const void* in, void* out);
void BlowfishDecryptBlock(const TBlowfishContext& context, const void* in, void* out);

// One CBC step over an 8-byte block; both work in place.
void BlowfishEncryptCBC(TBlowfishContext& context, const void* in, void* out);
void BlowfishDecryptCBC(TBlowfishContext& context, const void* in, void* out);

// Restarts the chain from the initial chaining value.
void BlowfishResetChain(TBlowfishContext& context);

// destination[i] = source[i] ^ mask[i]; the buffers may coincide.
void XorBytes(const void* source, const void* mask, void* destination, std::size_t count);

// The engine's buffer form: whole 8-byte blocks in place with the CBC step
// from the initial chaining value, a tail of fewer than 8 bytes left plain,
// and the chain reset afterwards so the next buffer starts afresh.
void BlowfishEncryptBuffer(TBlowfishContext& context, void* data, std::size_t length);
void BlowfishDecryptBuffer(TBlowfishContext& context, void* data, std::size_t length);

}  // namespace korvel
