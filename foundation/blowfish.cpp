/*
 * Encrypts and decrypts 8-byte Blowfish blocks, singly, as CBC steps or over whole buffers in
 * place. BlowfishInit must run first: it mixes the key into the P and S tables, which the later
 * calls only read. Bytes are turned into two big-endian 32-bit halves, run through the 16 rounds
 * and stored back. The single-step CBC calls carry their chain in CurrentChain, so their order
 * matters, while the buffer calls start from InitialChain and leave CurrentChain reset.
 */
#include "foundation/blowfish.h"

#include <cstring>
#include <stdexcept>

#include "foundation/blowfish_tables.h"

namespace korvel {

namespace {

inline std::uint32_t LoadBE32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// The additions rely on unsigned wrap-around modulo 2^32. Decryption uses this same function,
// since XORing in the same value twice cancels it, so it needs no inverse.
inline std::uint32_t Round(const TBlowfishContext& c, std::uint32_t x) {
  return ((c.S[0][x >> 24] + c.S[1][(x >> 16) & 0xFF]) ^ c.S[2][(x >> 8) & 0xFF]) + c.S[3][x & 0xFF];
}

inline void EncryptHalves(const TBlowfishContext& c, std::uint32_t& left, std::uint32_t& right) {
  std::uint32_t l = left, r = right;
  // Each pass does two rounds with the roles of l and r exchanged, which saves swapping them after
  // every round. The crossed assignment at the end puts the halves in their output order.
  for (int i = 0; i < 16; i += 2) {
    l ^= c.P[i];
    r ^= Round(c, l);
    r ^= c.P[i + 1];
    l ^= Round(c, r);
  }
  l ^= c.P[16];
  r ^= c.P[17];
  left = r;
  right = l;
}

inline void DecryptHalves(const TBlowfishContext& c, std::uint32_t& left, std::uint32_t& right) {
  std::uint32_t l = left, r = right;
  // Same structure with the subkeys in reverse: 17 down to 2 in the loop, then 1 and 0.
  for (int i = 17; i > 1; i -= 2) {
    l ^= c.P[i];
    r ^= Round(c, l);
    r ^= c.P[i - 1];
    l ^= Round(c, r);
  }
  l ^= c.P[1];
  r ^= c.P[0];
  left = r;
  right = l;
}

}  // namespace

void BlowfishInit(TBlowfishContext& context, const void* key, std::size_t keyLength,
                  const std::uint8_t* initialChain) {
  // Thrown before the context is touched, so a rejected key leaves an earlier setup intact.
  if (key == nullptr || keyLength == 0) throw std::invalid_argument("Blowfish key is empty");
  std::memcpy(context.P, kBlowfishInitialP, sizeof context.P);
  std::memcpy(context.S, kBlowfishInitialS, sizeof context.S);
  if (initialChain != nullptr) {
    std::memcpy(context.InitialChain, initialChain, 8);
  } else {
    std::memset(context.InitialChain, 0, 8);
  }
  std::memcpy(context.CurrentChain, context.InitialChain, 8);

  // The key is consumed cyclically one byte at a time, so any length works
  // and nothing beyond the key is read.
  const auto* k = static_cast<const std::uint8_t*>(key);
  std::size_t pos = 0;
  for (int i = 0; i < 18; ++i) {
    std::uint32_t word = 0;
    for (int j = 0; j < 4; ++j) {
      // With the 3-byte key A B C the first word is ABCA and the second BCAB, because pos carries
      // over between words.
      word = (word << 8) | k[pos];
      if (++pos == keyLength) pos = 0;
    }
    context.P[i] ^= word;
  }

  // Starting from a zero block, each result replaces two table entries and is also the input of
  // the next encryption. The entries just written already affect that encryption, so P must be
  // filled before S and both in ascending order.
  std::uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    EncryptHalves(context, l, r);
    context.P[i] = l;
    context.P[i + 1] = r;
  }
  for (auto& box : context.S) {
    for (int i = 0; i < 256; i += 2) {
      EncryptHalves(context, l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

void BlowfishEncryptBlock(const TBlowfishContext& context, const void* in, void* out) {
  const auto* src = static_cast<const std::uint8_t*>(in);
  // Both halves are read before anything is written, which is what lets in and out coincide.
  std::uint32_t l = LoadBE32(src), r = LoadBE32(src + 4);
  EncryptHalves(context, l, r);
  auto* dst = static_cast<std::uint8_t*>(out);
  StoreBE32(dst, l);
  StoreBE32(dst + 4, r);
}

void BlowfishDecryptBlock(const TBlowfishContext& context, const void* in, void* out) {
  const auto* src = static_cast<const std::uint8_t*>(in);
  std::uint32_t l = LoadBE32(src), r = LoadBE32(src + 4);
  DecryptHalves(context, l, r);
  auto* dst = static_cast<std::uint8_t*>(out);
  StoreBE32(dst, l);
  StoreBE32(dst + 4, r);
}

void BlowfishEncryptCBC(TBlowfishContext& context, const void* in, void* out) {
  std::uint8_t block[8];
  XorBytes(in, context.CurrentChain, block, 8);
  BlowfishEncryptBlock(context, block, out);
  // The ciphertext just produced masks the next plaintext block.
  std::memcpy(context.CurrentChain, out, 8);
}

void BlowfishDecryptCBC(TBlowfishContext& context, const void* in, void* out) {
  std::uint8_t cipher[8];
  // The ciphertext is saved first because an in-place call overwrites it, yet it must become the
  // next chaining value.
  std::memcpy(cipher, in, 8);
  BlowfishDecryptBlock(context, cipher, out);
  XorBytes(out, context.CurrentChain, out, 8);
  std::memcpy(context.CurrentChain, cipher, 8);
}

void BlowfishResetChain(TBlowfishContext& context) {
  std::memcpy(context.CurrentChain, context.InitialChain, 8);
}

void XorBytes(const void* source, const void* mask, void* destination, std::size_t count) {
  const auto* s = static_cast<const std::uint8_t*>(source);
  const auto* m = static_cast<const std::uint8_t*>(mask);
  auto* d = static_cast<std::uint8_t*>(destination);
  for (std::size_t i = 0; i < count; ++i) d[i] = std::uint8_t(s[i] ^ m[i]);
}

namespace {

// Resets the chain on every exit so a later buffer never continues this one.
struct ChainReset {
  TBlowfishContext& context;
  ~ChainReset() { BlowfishResetChain(context); }
};

}  // namespace

// The buffer forms keep the chain in registers as two halves; the result is
// the same as repeated BlowfishEncryptCBC / BlowfishDecryptCBC steps.
void BlowfishEncryptBuffer(TBlowfishContext& context, void* data, std::size_t length) {
  ChainReset reset{context};
  std::uint32_t cl = LoadBE32(context.InitialChain), cr = LoadBE32(context.InitialChain + 4);
  auto* p = static_cast<std::uint8_t*>(data);
  // A length of 20 gives two blocks and leaves bytes 16 to 19 untouched.
  for (std::size_t n = length / 8; n > 0; --n, p += 8) {
    cl ^= LoadBE32(p);
    cr ^= LoadBE32(p + 4);
    EncryptHalves(context, cl, cr);
    StoreBE32(p, cl);
    StoreBE32(p + 4, cr);
  }
}

void BlowfishDecryptBuffer(TBlowfishContext& context, void* data, std::size_t length) {
  ChainReset reset{context};
  std::uint32_t cl = LoadBE32(context.InitialChain), cr = LoadBE32(context.InitialChain + 4);
  auto* p = static_cast<std::uint8_t*>(data);
  for (std::size_t n = length / 8; n > 0; --n, p += 8) {
    // The ciphertext halves are kept, as the stores below overwrite them and the next block needs
    // them as its mask.
    const std::uint32_t l0 = LoadBE32(p), r0 = LoadBE32(p + 4);
    std::uint32_t l = l0, r = r0;
    DecryptHalves(context, l, r);
    StoreBE32(p, l ^ cl);
    StoreBE32(p + 4, r ^ cr);
    cl = l0;
    cr = r0;
  }
}

}  // namespace korvel
