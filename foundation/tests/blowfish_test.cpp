/*
 * Tests the Blowfish cipher from its constant tables up to its buffer functions. The tables are
 * compared with digits of pi computed here, and key setup and the single-block functions with
 * published vectors. The CBC and buffer tests take their expected bytes from BlowfishEncryptBlock,
 * so they show correct chaining and tail handling but rely on the vectors for the cipher itself.
 * The last test hands ciphertext to the openssl command and is skipped where that cannot run.
 * Random inputs come from fixed seeds, so a failure repeats.
 */
#include "foundation/blowfish.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/blowfish_tables.h"
#include "foundation/md5.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

// Two digits make a byte, and an odd digit at the end is dropped: ABC gives the single byte AB.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The digits are upper case because the tests compare this text with vectors written in upper
// case.
std::string ToHex(const std::uint8_t* p, std::size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

// No initial chain is passed, so the chain starts at zero, as the InitialChainingValue test
// checks. The caller owns the context.
std::unique_ptr<TBlowfishContext> Keyed(const std::vector<std::uint8_t>& key) {
  auto context = std::make_unique<TBlowfishContext>();
  BlowfishInit(*context, key.data(), key.size());
  return context;
}

// Pi's fractional hex digits by Machin's formula in base-2^32 fixed point,
// independent of the generator that wrote the table.
std::vector<std::uint32_t> PiFractionWords(std::size_t words) {
  // Word 0 is the integer part, and the words after it run from most to least significant.
  const std::size_t n = words + 3;  // integer word + fraction + two guard words
  using Fixed = std::vector<std::uint32_t>;
  // Long division from the top word down, in place. The remainder stays below d, so each quotient
  // fits 32 bits: 1 divided by 5 leaves 0 in word 0 and carries 1 into word 1, which becomes 2^32
  // / 5 = 0x33333333. The result is false once x has shrunk to zero, which ends the series below.
  auto divide = [&](Fixed& x, std::uint32_t d) {
    std::uint64_t rem = 0;
    bool nonzero = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t cur = (rem << 32) | x[i];
      x[i] = std::uint32_t(cur / d);
      rem = cur % d;
      nonzero |= x[i] != 0;
    }
    return nonzero;
  };
  // Works from the lowest word up, with a carry of -1, 0 or 1. A negative v borrows from the next
  // word, and the cast to 32 bits keeps its value modulo 2^32: 0 - 1 stores 0xFFFFFFFF and carries
  // -1.
  auto add = [&](Fixed& acc, const Fixed& x, bool subtract) {
    std::int64_t carry = 0;
    for (std::size_t i = n; i-- > 0;) {
      std::int64_t v = std::int64_t(acc[i]) + (subtract ? -std::int64_t(x[i]) : std::int64_t(x[i])) + carry;
      carry = v < 0 ? -1 : (v >> 32);
      acc[i] = std::uint32_t(v);
    }
  };
  // Sums arctan(1/x) = 1/x - 1/(3x^3) + 1/(5x^5) and so on, where power holds the odd power of
  // 1/x. The largest x used is 239, whose square 57121 fits the 32-bit divisor.
  auto arctanInverse = [&](std::uint32_t x) {
    Fixed sum(n, 0), power(n, 0), term(n, 0);
    power[0] = 1;
    divide(power, x);  // 1/x
    for (std::uint32_t k = 0;; ++k) {
      // The division by 2k + 1 works on a copy, because power must go undivided into the next
      // round.
      term = power;
      // A term that is zero in this precision adds nothing, and later ones are smaller still, so
      // the series can stop here.
      if (!divide(term, 2 * k + 1)) break;
      add(sum, term, k % 2 == 1);
      divide(power, x * x);
    }
    return sum;
  };
  // Machin's formula is pi = 16 arctan(1/5) - 4 arctan(1/239); the two scale calls and the
  // subtraction below complete it.
  Fixed a = arctanInverse(5), b = arctanInverse(239);
  // Multiplies from the lowest word up. A carry out of word 0 would be lost, but the largest
  // product here is about 3.16, so there is none.
  auto scale = [&](Fixed& x, std::uint32_t m) {
    std::uint64_t carry = 0;
    for (std::size_t i = n; i-- > 0;) {
      std::uint64_t v = std::uint64_t(x[i]) * m + carry;
      x[i] = std::uint32_t(v);
      carry = v >> 32;
    }
  };
  scale(a, 16);
  scale(b, 4);
  add(a, b, true);
  // The integer part of pi gives a quick check of the arithmetic before its digits are used to
  // judge the tables.
  EXPECT_EQ(a[0], 3u);
  // Leaves out the integer word and the two guard words. The guards take up the rounding: each
  // truncated division loses less than one unit of the last word, and the several thousand terms
  // together stay far below 2^64 such units.
  return std::vector<std::uint32_t>(a.begin() + 1, a.begin() + 1 + std::ptrdiff_t(words));
}

TEST(BlowfishTest, InitialTablesAreDigitsOfPi) {
  // The tables use up the digits in one run: 18 words for P, then four S boxes of 256, 1042 words
  // in all. Entry 0 of the second box is therefore word 18 + 256 = 274.
  const auto pi = PiFractionWords(18 + 4 * 256);
  for (int i = 0; i < 18; ++i) ASSERT_EQ(kBlowfishInitialP[i], pi[i]) << "P " << i;
  for (int box = 0; box < 4; ++box) {
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(kBlowfishInitialS[box][i], pi[18 + box * 256 + i]) << "S" << box + 1 << " " << i;
    }
  }
}

// The fields are 16 hex digits, or 8 bytes, and cipher is what plain must become under key.
struct EcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// The published ECB test set for 8-byte keys.
const EcbVector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

TEST(BlowfishTest, PublishedEcbVectors) {
  for (const auto& v : kEcbVectors) {
    SCOPED_TRACE(std::string(v.key) + " " + v.plain);
    auto context = Keyed(FromHex(v.key));
    auto plain = FromHex(v.plain);
    std::uint8_t out[8];
    BlowfishEncryptBlock(*context, plain.data(), out);
    EXPECT_EQ(ToHex(out, 8), v.cipher);
    // Input and output are the same array, so this also fails if the function writes part of its
    // result before it has read the whole block.
    BlowfishDecryptBlock(*context, out, out);  // in place
    EXPECT_EQ(ToHex(out, 8), v.plain);
  }
}

// The published variable-length key set: prefixes of one 24-byte key, most
// of them not a multiple of 4 long, so the key must cycle byte by byte.
TEST(BlowfishTest, PublishedVariableKeyLengthVectors) {
  const auto key = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const char* expected[24] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  const auto plain = FromHex("FEDCBA9876543210");
  // n is the number of leading key bytes used, and expected[n - 1] belongs to it. With n = 5 the
  // first key word is F0E1D2C3 and the second wraps round to B4F0E1D2.
  for (std::size_t n = 1; n <= 24; ++n) {
    // A key copied into an exact-size heap block lets the sanitizer catch
    // any read past its end.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n]);
    std::memcpy(exact.get(), key.data(), n);
    TBlowfishContext context;
    BlowfishInit(context, exact.get(), n);
    std::uint8_t out[8];
    BlowfishEncryptBlock(context, plain.data(), out);
    EXPECT_EQ(ToHex(out, 8), expected[n - 1]) << "key length " << n;
  }
}

// Key setup draws 18 words of 4 bytes, so 72 key bytes are the most that can matter. Lengths up to
// 72 check that the key cycles; lengths 73 to 80 check that the bytes past the 72nd have no
// effect, since repeated then holds just the first 72.
TEST(BlowfishTest, ShortKeyEqualsItsRepetition) {
  std::mt19937 rng(77);
  for (std::size_t n = 1; n <= 80; ++n) {
    std::vector<std::uint8_t> key(n);
    for (auto& b : key) b = std::uint8_t(rng());
    std::vector<std::uint8_t> repeated(72);
    for (std::size_t i = 0; i < repeated.size(); ++i) repeated[i] = key[i % n];
    auto a = Keyed(key), b = Keyed(repeated);
    // Comparing the finished P and S tables covers the whole key schedule, where one enciphered
    // block would show a difference only indirectly.
    ASSERT_EQ(std::memcmp(a->P, b->P, sizeof a->P), 0) << n;
    ASSERT_EQ(std::memcmp(a->S, b->S, sizeof a->S), 0) << n;
  }
}

TEST(BlowfishTest, EmptyKeyIsRefused) {
  TBlowfishContext context;
  const std::uint8_t key[1] = {0};
  // An empty key has no byte to cycle through. The length alone must decide, so it is refused with
  // a valid pointer as well as with a null one.
  EXPECT_THROW(BlowfishInit(context, key, 0), std::invalid_argument);
  EXPECT_THROW(BlowfishInit(context, nullptr, 0), std::invalid_argument);
}

TEST(BlowfishTest, InitialChainingValue) {
  const TDigest key = MD5String("secret");
  TBlowfishContext zero;
  // Without the fourth argument both chains must be set to zero by the call itself, as the context
  // is a plain local.
  BlowfishInit(zero, key.data(), key.size());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(zero.InitialChain[i], 0);
    EXPECT_EQ(zero.CurrentChain[i], 0);
  }

  const std::uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  TBlowfishContext seeded;
  BlowfishInit(seeded, key.data(), key.size(), iv);
  EXPECT_EQ(std::memcmp(seeded.InitialChain, iv, 8), 0);
  EXPECT_EQ(std::memcmp(seeded.CurrentChain, iv, 8), 0);

  // First CBC block is Encrypt(plain XOR iv); the ciphertext becomes the chain.
  const std::uint8_t plain[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  std::uint8_t mixed[8], expected[8], out[8];
  XorBytes(plain, iv, mixed, 8);
  // The expected block is worked out before the CBC call. The single-block function takes the
  // context as const, as ReferenceEncrypt shows, so it cannot move the chain.
  BlowfishEncryptBlock(seeded, mixed, expected);
  BlowfishEncryptCBC(seeded, plain, out);
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
  EXPECT_EQ(std::memcmp(seeded.CurrentChain, out, 8), 0);
  // Encryption left the chain at the ciphertext. Decryption must begin from the same iv, or the
  // first block would be XORed with the wrong bytes.
  BlowfishResetChain(seeded);
  EXPECT_EQ(std::memcmp(seeded.CurrentChain, iv, 8), 0);
  // Deciphering in place overwrites the ciphertext that the next block needs as its chain, so the
  // function has to save it first.
  BlowfishDecryptCBC(seeded, out, out);
  EXPECT_EQ(std::memcmp(out, plain, 8), 0);
}

// The target is also the first source. Five bytes are no multiple of 4 or 8, so a version working
// in whole words would have to get its leftover bytes right too.
TEST(BlowfishTest, XorBytesInPlace) {
  std::uint8_t a[5] = {0x00, 0xFF, 0x0F, 0xAA, 0x55};
  const std::uint8_t m[5] = {0xFF, 0xFF, 0xF0, 0x55, 0x55};
  XorBytes(a, m, a, 5);
  const std::uint8_t expected[5] = {0xFF, 0x00, 0xFF, 0xFF, 0x00};
  EXPECT_EQ(std::memcmp(a, expected, 5), 0);
}

// Reference for the buffer form: CBC over whole blocks from a zero chain,
// tail copied, built from the single-block primitive only.
std::vector<std::uint8_t> ReferenceEncrypt(const TBlowfishContext& context,
                                           std::vector<std::uint8_t> data) {
  // Zero matches a context keyed without an initial chain, the only kind this is compared with.
  std::uint8_t chain[8] = {};
  // The condition admits whole blocks only: with 13 bytes i = 0 passes and i = 8 does not, as 16
  // is past the end, so the last 5 bytes stay as they are.
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    for (int j = 0; j < 8; ++j) data[i + j] ^= chain[j];
    BlowfishEncryptBlock(context, &data[i], &data[i]);
    std::memcpy(chain, &data[i], 8);
  }
  return data;
}

TEST(BlowfishTest, BufferFormMatchesReferenceAndRoundTrips) {
  const TDigest key = MD5String("password");
  TBlowfishContext context;
  BlowfishInit(context, key.data(), key.size());
  std::mt19937 rng(3);
  // Lengths 0 to 70 take in the empty buffer, buffers shorter than a block, exact multiples of 8
  // and every tail length from 1 to 7.
  for (std::size_t length = 0; length <= 70; ++length) {
    std::vector<std::uint8_t> plain(length);
    for (auto& b : plain) b = std::uint8_t(rng());
    auto data = plain;
    BlowfishEncryptBuffer(context, data.data(), data.size());
    ASSERT_EQ(data, ReferenceEncrypt(context, plain)) << length;
    // The tail (length mod 8) stays plain.
    const std::size_t whole = length / 8 * 8;
    ASSERT_TRUE(std::equal(data.begin() + std::ptrdiff_t(whole), data.end(),
                           plain.begin() + std::ptrdiff_t(whole)));
    // The chain is back at its start after every buffer.
    ASSERT_EQ(std::memcmp(context.CurrentChain, context.InitialChain, 8), 0);
    // No reset is needed in between, because the encryption has already put the chain back to its
    // start.
    BlowfishDecryptBuffer(context, data.data(), data.size());
    ASSERT_EQ(data, plain) << length;
    ASSERT_EQ(std::memcmp(context.CurrentChain, context.InitialChain, 8), 0);
  }
}

TEST(BlowfishTest, ThirteenByteBufferChangesOnlyFirstEight) {
  const TDigest key = MD5String("password");
  // Two contexts keyed alike show that the ciphertext depends on the key and data alone, not on
  // anything left over in one context.
  auto a = std::make_unique<TBlowfishContext>();
  auto b = std::make_unique<TBlowfishContext>();
  BlowfishInit(*a, key.data(), key.size());
  BlowfishInit(*b, key.data(), key.size());
  const std::string text = "Hello, world!";
  ASSERT_EQ(text.size(), 13u);
  std::vector<std::uint8_t> x(text.begin(), text.end()), y = x;
  BlowfishEncryptBuffer(*a, x.data(), x.size());
  BlowfishEncryptBuffer(*b, y.data(), y.size());
  EXPECT_EQ(x, y);  // same password, same ciphertext
  // This holds for this password and text, not for ciphers in general: a sound cipher may leave a
  // byte unchanged about once in 256. A change to either input could fail here with nothing wrong.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NE(x[i], std::uint8_t(text[i]));
  EXPECT_EQ(std::string(x.begin() + 8, x.end()), text.substr(8));
  // A second buffer after the reset enciphers identically.
  std::vector<std::uint8_t> z(text.begin(), text.end());
  BlowfishEncryptBuffer(*a, z.data(), z.size());
  EXPECT_EQ(z, x);
  // Shorter than a block: untouched.
  std::uint8_t small[7] = {1, 2, 3, 4, 5, 6, 7};
  // With no whole block to encipher, the 7 bytes must come back as they went in.
  BlowfishEncryptBuffer(*a, small, sizeof small);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(small[i], i + 1);
}

// Interoperability: a buffer enciphered here must decipher with an
// independent implementation given the same 16-byte key.
TEST(BlowfishTest, DeciphersWithOpenssl) {
  // The shell returns nonzero when the command is not found, and the test is then skipped rather
  // than failed.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  const TDigest key = MD5String("Correct Horse");
  TBlowfishContext context;
  BlowfishInit(context, key.data(), key.size());

  std::string plain;
  for (int i = 0; i < 100; ++i) plain += char('A' + i % 26);
  plain += "tail!";  // 105 bytes: 13 whole blocks and a 1-byte tail
  std::vector<std::uint8_t> data(plain.begin(), plain.end());
  BlowfishEncryptBuffer(context, data.data(), data.size());
  // 105 / 8 * 8 = 104; the last byte was never enciphered and is kept out of the file.
  const std::size_t whole = data.size() / 8 * 8;

  korvel::testing::TempDir dir;
  // With -nopad openssl accepts only a multiple of 8 bytes, so the tail must not be written.
  korvel::testing::WriteWholeFile(dir.file("cipher.bin"),
                                  std::string(data.begin(), data.begin() + std::ptrdiff_t(whole)));
  // The MD5 digest gives 16 key bytes, which is the key length openssl uses for bf-cbc by default;
  // another length would not be taken as it stands.
  const std::string hexKey = DigestToHex(key);
  bool deciphered = false;
  // The plain command is tried first. Where Blowfish sits in the legacy provider, that provider
  // has to be named, and the default one with it, since naming one stops the default from loading
  // by itself.
  for (const char* providers : {"", "-provider legacy -provider default"}) {
    // openssl fills the short iv with zeros to 8 bytes, which equals the zero chain of a context
    // keyed without an iv.
    const std::string cmd = "openssl enc -d -bf-cbc -nopad -iv 0 -K " + hexKey + " " + providers +
                            " -in '" + dir.file("cipher.bin") + "' -out '" + dir.file("plain.bin") +
                            "' 2>/dev/null";
    int status = std::system(cmd.c_str());
    // A status of -1 means no shell could be started, so it is ruled out before the macros take
    // the status apart.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      deciphered = true;
      break;
    }
  }
  if (!deciphered) GTEST_SKIP() << "openssl refuses bf-cbc";
  // Compares the 104 enciphered bytes; a mismatch here is a real failure, as openssl has accepted
  // the cipher and key by this point.
  EXPECT_EQ(korvel::testing::ReadWholeFile(dir.file("plain.bin")), plain.substr(0, whole));
}

}  // namespace
}  // namespace korvel
