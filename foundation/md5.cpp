/*
 * Computes MD5 digests, either piece by piece or over a whole buffer in one call. MD5Init loads
 * the state, MD5Update gathers input into 64-byte blocks and hands each full one to MD5Transform,
 * and MD5Final pads, writes the digest and wipes the context. A context therefore needs MD5Init
 * again before it is reused. The number of buffered bytes is not stored; it is derived from the
 * running bit count. The buffer, text and signature helpers run this whole sequence on a local
 * context.
 */
#include "foundation/md5.h"

#include <cstring>

namespace korvel {

namespace {

// The first byte is the single 1 bit that starts MD5 padding; the other 63 are zero. MD5Final uses
// between 1 and 64 of these bytes.
constexpr std::uint8_t kPadding[64] = {0x80};

// Per-step sine constants of RFC 1321, in step order.
constexpr std::uint32_t kSine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// n must stay within 1..31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word byte by byte, so neither alignment nor host byte order matters. Each byte is
// widened first because a plain uint8_t promotes to int, and shifting a large top byte by 24 would
// reach the sign bit.
inline std::uint32_t LoadLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

// Bitwise choice: where a bit of x is 1 the result takes y, elsewhere z.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
// The same choice with z as the selector: x where z is 1, y where it is 0.
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// One step: mixes message word k and constant i into `a`, rotates by s and adds b. It expects an
// array named x in the calling scope. Callers rotate the roles of the four variables instead of
// moving values between them.
#define KORVEL_MD5_STEP(f, a, b, c, d, k, s, i) \
  a = b + Rotl(a + f(b, c, d) + x[k] + kSine[i], s)

}  // namespace

void MD5Init(TMD5Context& context) {
  std::memset(&context, 0, sizeof context);
  context.State[0] = 0x67452301;
  context.State[1] = 0xEFCDAB89;
  context.State[2] = 0x98BADCFE;
  context.State[3] = 0x10325476;
}

// Works on copies of the chaining words and adds the result back at the end. The block is read
// completely into x first and may be context.Buffer itself.
void MD5Transform(TMD5Context& context, const std::uint8_t block[64]) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  std::uint32_t a = context.State[0], b = context.State[1], c = context.State[2],
                d = context.State[3];

  // Round 1 takes the message words in order, so k equals i.
  KORVEL_MD5_STEP(F, a, b, c, d, 0, 7, 0);
  KORVEL_MD5_STEP(F, d, a, b, c, 1, 12, 1);
  KORVEL_MD5_STEP(F, c, d, a, b, 2, 17, 2);
  KORVEL_MD5_STEP(F, b, c, d, a, 3, 22, 3);
  KORVEL_MD5_STEP(F, a, b, c, d, 4, 7, 4);
  KORVEL_MD5_STEP(F, d, a, b, c, 5, 12, 5);
  KORVEL_MD5_STEP(F, c, d, a, b, 6, 17, 6);
  KORVEL_MD5_STEP(F, b, c, d, a, 7, 22, 7);
  KORVEL_MD5_STEP(F, a, b, c, d, 8, 7, 8);
  KORVEL_MD5_STEP(F, d, a, b, c, 9, 12, 9);
  KORVEL_MD5_STEP(F, c, d, a, b, 10, 17, 10);
  KORVEL_MD5_STEP(F, b, c, d, a, 11, 22, 11);
  KORVEL_MD5_STEP(F, a, b, c, d, 12, 7, 12);
  KORVEL_MD5_STEP(F, d, a, b, c, 13, 12, 13);
  KORVEL_MD5_STEP(F, c, d, a, b, 14, 17, 14);
  KORVEL_MD5_STEP(F, b, c, d, a, 15, 22, 15);

  // Round 2 takes word (5i + 1) mod 16: step 17 gives 86 mod 16 = 6.
  KORVEL_MD5_STEP(G, a, b, c, d, 1, 5, 16);
  KORVEL_MD5_STEP(G, d, a, b, c, 6, 9, 17);
  KORVEL_MD5_STEP(G, c, d, a, b, 11, 14, 18);
  KORVEL_MD5_STEP(G, b, c, d, a, 0, 20, 19);
  KORVEL_MD5_STEP(G, a, b, c, d, 5, 5, 20);
  KORVEL_MD5_STEP(G, d, a, b, c, 10, 9, 21);
  KORVEL_MD5_STEP(G, c, d, a, b, 15, 14, 22);
  KORVEL_MD5_STEP(G, b, c, d, a, 4, 20, 23);
  KORVEL_MD5_STEP(G, a, b, c, d, 9, 5, 24);
  KORVEL_MD5_STEP(G, d, a, b, c, 14, 9, 25);
  KORVEL_MD5_STEP(G, c, d, a, b, 3, 14, 26);
  KORVEL_MD5_STEP(G, b, c, d, a, 8, 20, 27);
  KORVEL_MD5_STEP(G, a, b, c, d, 13, 5, 28);
  KORVEL_MD5_STEP(G, d, a, b, c, 2, 9, 29);
  KORVEL_MD5_STEP(G, c, d, a, b, 7, 14, 30);
  KORVEL_MD5_STEP(G, b, c, d, a, 12, 20, 31);

  // Round 3 takes word (3i + 5) mod 16: step 33 gives 104 mod 16 = 8.
  KORVEL_MD5_STEP(H, a, b, c, d, 5, 4, 32);
  KORVEL_MD5_STEP(H, d, a, b, c, 8, 11, 33);
  KORVEL_MD5_STEP(H, c, d, a, b, 11, 16, 34);
  KORVEL_MD5_STEP(H, b, c, d, a, 14, 23, 35);
  KORVEL_MD5_STEP(H, a, b, c, d, 1, 4, 36);
  KORVEL_MD5_STEP(H, d, a, b, c, 4, 11, 37);
  KORVEL_MD5_STEP(H, c, d, a, b, 7, 16, 38);
  KORVEL_MD5_STEP(H, b, c, d, a, 10, 23, 39);
  KORVEL_MD5_STEP(H, a, b, c, d, 13, 4, 40);
  KORVEL_MD5_STEP(H, d, a, b, c, 0, 11, 41);
  KORVEL_MD5_STEP(H, c, d, a, b, 3, 16, 42);
  KORVEL_MD5_STEP(H, b, c, d, a, 6, 23, 43);
  KORVEL_MD5_STEP(H, a, b, c, d, 9, 4, 44);
  KORVEL_MD5_STEP(H, d, a, b, c, 12, 11, 45);
  KORVEL_MD5_STEP(H, c, d, a, b, 15, 16, 46);
  KORVEL_MD5_STEP(H, b, c, d, a, 2, 23, 47);

  // Round 4 takes word 7i mod 16: step 49 gives 343 mod 16 = 7.
  KORVEL_MD5_STEP(I, a, b, c, d, 0, 6, 48);
  KORVEL_MD5_STEP(I, d, a, b, c, 7, 10, 49);
  KORVEL_MD5_STEP(I, c, d, a, b, 14, 15, 50);
  KORVEL_MD5_STEP(I, b, c, d, a, 5, 21, 51);
  KORVEL_MD5_STEP(I, a, b, c, d, 12, 6, 52);
  KORVEL_MD5_STEP(I, d, a, b, c, 3, 10, 53);
  KORVEL_MD5_STEP(I, c, d, a, b, 10, 15, 54);
  KORVEL_MD5_STEP(I, b, c, d, a, 1, 21, 55);
  KORVEL_MD5_STEP(I, a, b, c, d, 8, 6, 56);
  KORVEL_MD5_STEP(I, d, a, b, c, 15, 10, 57);
  KORVEL_MD5_STEP(I, c, d, a, b, 6, 15, 58);
  KORVEL_MD5_STEP(I, b, c, d, a, 13, 21, 59);
  KORVEL_MD5_STEP(I, a, b, c, d, 4, 6, 60);
  KORVEL_MD5_STEP(I, d, a, b, c, 11, 10, 61);
  KORVEL_MD5_STEP(I, c, d, a, b, 2, 15, 62);
  KORVEL_MD5_STEP(I, b, c, d, a, 9, 21, 63);

  // Adding to the old words, modulo 2^32, chains this block to the ones before it.
  context.State[0] += a;
  context.State[1] += b;
  context.State[2] += c;
  context.State[3] += d;
}

#undef KORVEL_MD5_STEP

void MD5Update(TMD5Context& context, const void* data, std::size_t count) {
  // Returning here keeps a null pointer with a zero count away from memcpy.
  if (count == 0) return;
  const auto* input = static_cast<const std::uint8_t*>(data);
  // Bytes already waiting in Buffer. The low word is enough, because a block is 512 bits and 2^32
  // is a multiple of that.
  std::size_t used = (context.Count[0] >> 3) & 63;

  // The bit count is kept modulo 2^64, as MD5 defines the length.
  std::uint64_t bits = (std::uint64_t(context.Count[1]) << 32) | context.Count[0];
  bits += std::uint64_t(count) << 3;
  context.Count[0] = std::uint32_t(bits);
  context.Count[1] = std::uint32_t(bits >> 32);

  std::size_t room = 64 - used;
  std::size_t i = 0;
  // With 60 bytes waiting and 100 arriving, room is 4: those complete the first block, the loop
  // takes bytes 4..67 straight from the input, and the last 32 go to the start of Buffer.
  if (count >= room) {
    std::memcpy(context.Buffer + used, input, room);
    MD5Transform(context, context.Buffer);
    for (i = room; i + 64 <= count; i += 64) MD5Transform(context, input + i);
    used = 0;
  }
  std::memcpy(context.Buffer + used, input + i, count - i);
}

void MD5Final(TDigest& digest, TMD5Context& context) {
  std::uint8_t length[8];
  // The length is saved before padding, because the MD5Update calls below also advance Count.
  StoreLE32(length, context.Count[0]);
  StoreLE32(length + 4, context.Count[1]);
  std::size_t used = (context.Count[0] >> 3) & 63;
  // Pads until 8 bytes of the block are left for the length, adding at least one byte: 55 used
  // gives 1, while 56 used gives 64 and spills into another block.
  std::size_t pad = used < 56 ? 56 - used : 120 - used;
  MD5Update(context, kPadding, pad);
  // These 8 bytes fill the block exactly, so the last MD5Transform runs here, before State is
  // read.
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i) StoreLE32(digest.data() + 4 * i, context.State[i]);
  // Zero through a volatile pointer: the context may have held key material.
  volatile std::uint8_t* p = reinterpret_cast<volatile std::uint8_t*>(&context);
  for (std::size_t i = 0; i < sizeof context; ++i) p[i] = 0;
}

void MD5Buffer(const void* data, std::size_t count, TDigest& digest) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, data, count);
  MD5Final(digest, context);
}

TDigest MD5Buffer(const void* data, std::size_t count) {
  TDigest digest;
  MD5Buffer(data, count, digest);
  return digest;
}

void MD5String(std::string_view text, TDigest& digest) { MD5Buffer(text.data(), text.size(), digest); }

TDigest MD5String(std::string_view text) { return MD5Buffer(text.data(), text.size()); }

bool SameDigest(const TDigest& a, const TDigest& b) { return a == b; }

TDigest SignatureDigest(const std::string& signature) { return MD5String(signature); }

std::string DigestToHex(const TDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // High nibble first, so the byte 0x9F becomes "9f".
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace korvel
