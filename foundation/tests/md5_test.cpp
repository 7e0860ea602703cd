/*
 * Checks MD5 digests against known hex strings and against each other. The one-shot calls are held
 * to fixed answers, while the streaming sequence of MD5Init, then MD5Update calls, then MD5Final
 * has to match a one-shot digest however the data was cut. Other tests look inside the context, at
 * its state words, its two-word bit count and the wipe done by MD5Final, after which a context
 * needs MD5Init again before reuse.
 */
#include "foundation/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace korvel {
namespace {

struct DigestCase {
  const char* text;
  const char* hex;
};

// RFC 1321, appendix A.5, plus the engine's default signature.
const DigestCase kKnownDigests[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"PWWGKR_YLV", "bfc2e5551bff046a565c167819e106cd"},
};

TEST(MD5Test, KnownDigests) {
  for (const auto& c : kKnownDigests) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DigestToHex(MD5String(c.text)), c.hex);
    TDigest out{};
    MD5String(c.text, out);
    EXPECT_EQ(DigestToHex(out), c.hex);
    MD5Buffer(c.text, std::strlen(c.text), out);
    EXPECT_EQ(DigestToHex(out), c.hex);
  }
}

TEST(MD5Test, SignatureDigestIsDigestOfText) {
  EXPECT_EQ(DigestToHex(SignatureDigest("PWWGKR_YLV")), "bfc2e5551bff046a565c167819e106cd");
  EXPECT_TRUE(SameDigest(SignatureDigest("KORVEL_COMP"), MD5String("KORVEL_COMP")));
  EXPECT_FALSE(SameDigest(SignatureDigest("PWWGKR_YLV"), SignatureDigest("PWWGKR_YLW")));
}

TEST(MD5Test, MillionAsCrossManyBlocks) {
  // One million bytes are exactly 15625 blocks of 64, so the padding and length take up a whole
  // block of their own.
  std::string text(1000000, 'a');
  EXPECT_EQ(DigestToHex(MD5String(text)), "7707d6ae4e027c70eea2a935c2296f21");
}

// Lengths around the 56-byte padding threshold and block edges are where a
// wrong pad length shows; each length is compared with a single update.
TEST(MD5Test, SplitUpdatesMatchOneUpdate) {
  std::mt19937 rng(1321);
  for (std::size_t length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    std::vector<std::uint8_t> data(length);
    for (auto& b : data) b = std::uint8_t(rng());
    const TDigest whole = MD5Buffer(data.data(), data.size());
    // The cut runs from 0 to length inclusive, so either update may be empty; at length 0 both
    // are, and data() may then be null.
    for (std::size_t cut = 0; cut <= length; ++cut) {
      TMD5Context context;
      MD5Init(context);
      MD5Update(context, data.data(), cut);
      MD5Update(context, data.data() + cut, length - cut);
      TDigest split;
      MD5Final(split, context);
      ASSERT_TRUE(SameDigest(whole, split)) << "length " << length << " cut " << cut;
    }
  }
}

TEST(MD5Test, RandomChunkingMatchesOneUpdate) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> data(rng() % 1000);
    for (auto& b : data) b = std::uint8_t(rng());
    TMD5Context context;
    MD5Init(context);
    std::size_t pos = 0;
    while (pos < data.size()) {
      // Chunks are 0 to 129 bytes long. With 63 bytes pending, a chunk of 129 makes 192 and
      // completes three blocks in one call.
      std::size_t n = std::min<std::size_t>(rng() % 130, data.size() - pos);
      MD5Update(context, data.data() + pos, n);
      pos += n;
    }
    TDigest chunked;
    MD5Final(chunked, context);
    ASSERT_TRUE(SameDigest(chunked, MD5Buffer(data.data(), data.size()))) << data.size();
  }
}

TEST(MD5Test, InitLoadsRfcWordsAndFinalZeroesContext) {
  TMD5Context context;
  // The non-zero fill proves that MD5Init sets the words itself, and that the zeros found after
  // MD5Final were written rather than there by chance.
  std::memset(&context, 0xAB, sizeof context);
  MD5Init(context);
  EXPECT_EQ(context.State[0], 0x67452301u);
  EXPECT_EQ(context.State[1], 0xEFCDAB89u);
  EXPECT_EQ(context.State[2], 0x98BADCFEu);
  EXPECT_EQ(context.State[3], 0x10325476u);
  EXPECT_EQ(context.Count[0], 0u);
  EXPECT_EQ(context.Count[1], 0u);
  MD5Update(context, "abc", 3);
  EXPECT_EQ(context.Count[0], 24u);
  TDigest digest;
  MD5Final(digest, context);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&context);
  for (std::size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(MD5Test, BitCountCarriesIntoHighWord) {
  TMD5Context context;
  MD5Init(context);
  context.Count[0] = 0xFFFFFFF8u;  // one byte short of 2^32 bits; buffer offset 63
  // Two bytes add 16 bits: 0xFFFFFFF8 + 16 is 2^32 + 8, leaving 8 in the low word and carrying 1
  // into the high one. The first byte also fills the block and the second starts the next.
  MD5Update(context, "xy", 2);
  EXPECT_EQ(context.Count[0], 8u);
  EXPECT_EQ(context.Count[1], 1u);
}

TEST(MD5Test, HexHelperAndSameDigest) {
  TDigest a{};
  for (int i = 0; i < 16; ++i) a[i] = std::uint8_t(i * 17);
  EXPECT_EQ(DigestToHex(a), "00112233445566778899aabbccddeeff");
  TDigest b = a;
  EXPECT_TRUE(SameDigest(a, b));
  // Only the lowest bit of the last byte differs, so the comparison has to reach the end of the
  // digest.
  b[15] ^= 1;
  EXPECT_FALSE(SameDigest(a, b));
}

}  // namespace
}  // namespace korvel
