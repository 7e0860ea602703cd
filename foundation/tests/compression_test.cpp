/*
 * Checks zlib compression and decompression in two forms: the one-shot DeflateBuffer and
 * InflateBuffer, and the TDeflater and TInflater objects that are kept from buffer to buffer.
 * Valid data has to round-trip and match zlib's own output, while bad levels, damaged, truncated
 * or oversized streams have to end in an ECompressionError whose code tells compression (15001)
 * from decompression (15002). The one-shot functions are checked first against zlib itself and
 * then serve as the reference for the kept objects. Random inputs come from fixed seeds.
 */
#include "foundation/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/error_codes.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives data that hardly compresses. The same seed gives the same bytes, because the output of
// mt19937 is fixed by the C++ standard.
Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = std::uint8_t(rng());
  return out;
}

// Gives compressible data that is not simply one phrase repeated. The index advances by 7 and
// shifts by one more every 13 bytes: i = 12 reads position 84 % 44 = 40, and i = 13 reads (91 + 1)
// % 44 = 4. The modulus is sizeof minus one, which keeps the terminating zero out.
Bytes Text(std::size_t n) {
  static const char kWords[] = "CLP*claim REF*EA*patient segment remittance ";
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(kWords[(i * 7 + i / 13) % (sizeof kWords - 1)]);
  return out;
}

// Runs `call` and returns the ECompressionError it throws; fails the test
// when it returns normally.
ECompressionError Raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const ECompressionError& e) {
    return e;
  }
  ADD_FAILURE() << "no ECompressionError";
  // Reached only after the failure is recorded. Its code 0 equals neither 15001 nor 15002, so the
  // caller's own comparison fails too.
  return ECompressionError(0, 0, "none");
}

TEST(CompressionTest, RoundTripAtEveryLevel) {
  // Covers no bytes, one byte, repetitive text, data that hardly compresses and a megabyte of
  // zeros, so both growing and strongly shrinking results occur.
  const std::vector<Bytes> inputs = {Bytes{}, Bytes{42}, Text(1000), Text(300000),
                                     RandomBytes(70000, 1), Bytes(1 << 20, 0)};
  for (int level = 0; level <= 9; ++level) {
    for (const auto& input : inputs) {
      SCOPED_TRACE("level " + std::to_string(level) + " size " + std::to_string(input.size()));
      Bytes packed = DeflateBuffer(input.data(), input.size(), level);
      ASSERT_GE(packed.size(), 8u);  // 2-byte header, 4-byte trailer, at least one block
      EXPECT_EQ(packed[0] & 0x0F, 8);  // deflate method in the zlib header
      // The cap equals the true output size, so this also shows that a result filling the cap
      // exactly is accepted.
      Bytes unpacked = InflateBuffer(packed.data(), packed.size(), input.size());
      EXPECT_EQ(unpacked, input);
    }
  }
}

// The stored form is exactly zlib's own stream, so data written by either
// side reads back on the other.
TEST(CompressionTest, OutputIsPlainZlibStream) {
  const Bytes input = Text(50000);
  for (int level : {0, 1, 6, 9}) {
    Bytes packed = DeflateBuffer(input.data(), input.size(), level);
    // compress2 reads size as the room available and overwrites it with the length written, which
    // is why the reference is trimmed afterwards.
    uLongf size = compressBound(uLong(input.size()));
    Bytes reference(size);
    ASSERT_EQ(compress2(reference.data(), &size, input.data(), uLong(input.size()), level), Z_OK);
    reference.resize(size);
    EXPECT_EQ(packed, reference) << level;
  }
}

TEST(CompressionTest, EmptyInputGivesShortStreamAndEmptyOutput) {
  // A null pointer is accepted only together with length 0; NullInputWithLengthIsRefused covers
  // the other case.
  Bytes packed = DeflateBuffer(nullptr, 0, 6);
  EXPECT_LE(packed.size(), 16u);
  // A cap of 0 is no error here, since the stream produces no bytes that could exceed it.
  Bytes unpacked = InflateBuffer(packed.data(), packed.size(), 0);
  EXPECT_TRUE(unpacked.empty());
}

TEST(CompressionTest, BadLevelIsCompressionError) {
  const Bytes input = Text(100);
  // The values -2 and 10 lie just outside zlib's range, in which -1 selects the default level and
  // 9 is the highest.
  for (int level : {-2, 10, 255}) {
    auto e = Raised([&] { DeflateBuffer(input.data(), input.size(), level); });
    EXPECT_EQ(e.EngineCode(), KORVEL_COMPRESS);
    EXPECT_EQ(e.EngineCode(), 15001);
    EXPECT_STREQ(e.what(), "Compression error: stream error");
  }
}

TEST(CompressionTest, CheckRoutinesPassNonNegativeAndNameNegative) {
  // Non-negative codes come back unchanged, including Z_NEED_DICT. The check routine therefore
  // does not reject a stream that wants a dictionary; InflateBuffer has to do that itself.
  EXPECT_EQ(DeflateCheck(Z_OK), Z_OK);
  EXPECT_EQ(InflateCheck(Z_STREAM_END), Z_STREAM_END);
  EXPECT_EQ(InflateCheck(Z_NEED_DICT), Z_NEED_DICT);
  const struct {
    int code;
    const char* text;
  } kTexts[] = {{-1, "file error"},   {-2, "stream error"}, {-3, "data error"},
                {-4, "insufficient memory"}, {-5, "buffer error"}, {-6, "incompatible version"}};
  // Both routines share the text for a code and differ only in the prefix and engine code. The
  // original zlib result stays available through ZlibResult.
  for (const auto& t : kTexts) {
    auto d = Raised([&] { DeflateCheck(t.code); });
    EXPECT_EQ(std::string(d.what()), std::string("Compression error: ") + t.text);
    EXPECT_EQ(d.EngineCode(), 15001);
    EXPECT_EQ(d.ZlibResult(), t.code);
    auto i = Raised([&] { InflateCheck(t.code); });
    EXPECT_EQ(std::string(i.what()), std::string("Decompression error: ") + t.text);
    EXPECT_EQ(i.EngineCode(), 15002);
    const std::runtime_error& base = i;  // callers may catch the standard type
    EXPECT_NE(std::string(base.what()).find(t.text), std::string::npos);
  }
}

TEST(CompressionTest, OutputBeyondCapIsDecompressionError) {
  const Bytes input = Text(100000);
  const Bytes packed = DeflateBuffer(input.data(), input.size(), 6);
  EXPECT_EQ(InflateBuffer(packed.data(), packed.size(), input.size()).size(), input.size());
  // SIZE_MAX acts as no limit, so growing the output must not compute a size that wraps past it.
  EXPECT_EQ(InflateBuffer(packed.data(), packed.size(), SIZE_MAX), input);
  // The last cap is a single byte short, the tightest case that still has to fail.
  for (std::size_t cap : {std::size_t(0), std::size_t(1), std::size_t(255), input.size() - 1}) {
    auto e = Raised([&] { InflateBuffer(packed.data(), packed.size(), cap); });
    EXPECT_EQ(e.EngineCode(), KORVEL_UNCOMPRESS) << cap;
  }
}

// A small stream that expands enormously must stop at the cap rather than
// allocate without bound.
TEST(CompressionTest, ExpansionBombStopsAtCap) {
  // 64 MiB of zeros. Deflate reaches roughly 1000 to 1 at best, which puts the packed form near 65
  // KB and below the limit checked next.
  const Bytes zeros(64u << 20, 0);
  const Bytes packed = DeflateBuffer(zeros.data(), zeros.size(), 9);
  ASSERT_LT(packed.size(), 200000u);
  auto e = Raised([&] { InflateBuffer(packed.data(), packed.size(), 1u << 20); });
  EXPECT_EQ(e.EngineCode(), 15002);
  // Within the cap the same stream decompresses (growth is geometric, so
  // this is quick even from a tiny first step).
  EXPECT_EQ(InflateBuffer(packed.data(), packed.size(), zeros.size()), zeros);
}

TEST(CompressionTest, TruncatedStreamIsDecompressionError) {
  const Bytes input = Text(5000);
  const Bytes packed = DeflateBuffer(input.data(), input.size(), 6);
  // Tries each proper prefix, from no bytes to all but the last. Near the end the data is complete
  // and only checksum bytes are missing, which must still fail. The doubled cap makes sure the
  // error comes from the cut and not from the size limit.
  for (std::size_t cut = 0; cut < packed.size(); ++cut) {
    auto e = Raised([&] { InflateBuffer(packed.data(), cut, input.size() * 2); });
    ASSERT_EQ(e.EngineCode(), 15002) << cut;
  }
}

TEST(CompressionTest, StreamNeedingDictionaryIsDecompressionError) {
  const Bytes input = Text(2000);
  const std::string dictionary = "CLP*claim REF*EA*patient";
  z_stream s{};
  ASSERT_EQ(deflateInit(&s, 6), Z_OK);
  // The dictionary must be set after deflateInit and before the first deflate call. It marks the
  // zlib header, so inflate stops with Z_NEED_DICT before producing output.
  ASSERT_EQ(deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 uInt(dictionary.size())),
            Z_OK);
  Bytes packed(deflateBound(&s, uLong(input.size())));
  // next_in is a non-const pointer in zlib's default declarations; deflate only reads through it.
  s.next_in = const_cast<Bytef*>(input.data());
  s.avail_in = uInt(input.size());
  s.next_out = packed.data();
  s.avail_out = uInt(packed.size());
  // The output has deflateBound bytes of room, so a single call with Z_FINISH completes the
  // stream.
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  packed.resize(s.total_out);
  deflateEnd(&s);

  auto e = Raised([&] { InflateBuffer(packed.data(), packed.size(), 1 << 20); });
  EXPECT_EQ(e.EngineCode(), 15002);
  EXPECT_STREQ(e.what(), "Decompression error: need dictionary");
}

TEST(CompressionTest, GarbageNeverCrashesOrHangs) {
  std::mt19937 rng(15002);
  for (int round = 0; round < 2000; ++round) {
    Bytes garbage = RandomBytes(rng() % 600, rng());
    if (round % 4 == 0 && garbage.size() >= 2) {  // a valid header gets past the first check
      // The pair 0x78 0x9C passes zlib's header test because 0x789C = 30876 = 31 * 996 and the low
      // four bits of the first byte are 8.
      garbage[0] = 0x78;
      garbage[1] = 0x9C;
    }
    const std::size_t cap = 4096;
    // Two outcomes are accepted: output within the cap or error 15002. An exception of another
    // type, such as a failed allocation, escapes and fails the test.
    try {
      Bytes out = InflateBuffer(garbage.data(), garbage.size(), cap);
      EXPECT_LE(out.size(), cap);
    } catch (const ECompressionError& e) {
      ASSERT_EQ(e.EngineCode(), 15002);
    }
  }
}

TEST(CompressionTest, RandomCorruptionNeverCrashesOrHangs) {
  std::mt19937 rng(8963);
  const Bytes input = Text(20000);
  for (int level : {0, 1, 6, 9}) {
    const Bytes packed = DeflateBuffer(input.data(), input.size(), level);
    int failures = 0;
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = packed;
      const int flips = 1 + int(rng() % 4);
      // The XOR mask runs from 1 to 255 and is never 0, so each step changes its byte. Two steps
      // on the same byte can still cancel each other.
      for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= std::uint8_t(1 + rng() % 255);
      // About one round in three is also shortened, always by at least one byte and possibly to
      // nothing.
      if (rng() % 3 == 0) damaged.resize(rng() % damaged.size());
      try {
        Bytes out = InflateBuffer(damaged.data(), damaged.size(), input.size());
        EXPECT_LE(out.size(), input.size());
      } catch (const ECompressionError& e) {
        ASSERT_EQ(e.EngineCode(), 15002);
        ++failures;
      }
    }
    EXPECT_GT(failures, 250) << level;  // the Adler-32 trailer catches nearly all damage
  }
}

TEST(CompressionTest, NullInputWithLengthIsRefused) {
  // A null input with a length is refused in both directions. Decompression refuses null with
  // length 0 as well, because an empty input is not a complete zlib stream.
  EXPECT_EQ(Raised([] { DeflateBuffer(nullptr, 5, 6); }).EngineCode(), 15001);
  EXPECT_EQ(Raised([] { InflateBuffer(nullptr, 5, 100); }).EngineCode(), 15002);
  EXPECT_EQ(Raised([] { InflateBuffer(nullptr, 0, 100); }).EngineCode(), 15002);
}

TEST(CompressionTest, BytesAfterStreamEndAreIgnored) {
  const Bytes input = Text(3000);
  Bytes packed = DeflateBuffer(input.data(), input.size(), 6);
  // The stream marks its own end, so the five extra bytes are left unread rather than reported as
  // damage.
  packed.insert(packed.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(InflateBuffer(packed.data(), packed.size(), input.size()), input);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Streams kept from buffer to buffer against the one-shot functions: a
// random run of sizes, levels and contents (growing and shrinking, damaged
// and over-the-cap inputs among them) gives the same bytes and the same
// errors, and a failure leaves the stream usable for the next buffer.
TEST(CompressionStreamTest, KeptStreamsMatchTheOneShotFunctions) {
  std::mt19937 rng(4242);
  // The streams and both output vectors live outside the loop on purpose: state left over from one
  // round, a failed one included, would show up as a difference in the next.
  TDeflater deflater;
  TInflater inflater;
  Bytes packedOut;
  Bytes plainOut;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // One round in four may reach 299999 bytes while the others stay below 3000, so the kept
    // buffers meet large and small data in turn.
    const std::size_t size = rng() % 4 == 0 ? rng() % 300000 : rng() % 3000;
    const Bytes input = rng() % 2 == 0 ? Text(size) : RandomBytes(size, rng());
    const int level = static_cast<int>(rng() % 10);
    const Bytes expected = DeflateBuffer(input.data(), input.size(), level);
    const std::size_t n = deflater.Deflate(input.data(), input.size(), level, packedOut);
    // The kept output vector may be longer than the result. Only its first n bytes belong to this
    // call, so callers must use the returned count and not size().
    ASSERT_GE(packedOut.size(), n);
    ASSERT_EQ(Bytes(packedOut.begin(), packedOut.begin() + static_cast<std::ptrdiff_t>(n)),
              expected);

    Bytes stream = expected;
    std::size_t cap = SIZE_MAX;
    // Values 3 and 4 fall to the default, leaving about two rounds in five with an intact stream
    // and no limit.
    switch (rng() % 5) {
      case 0:  // cut short
        stream.resize(stream.size() / 2);
        break;
      case 1:  // one byte over the cap, or exactly at it
        cap = input.size() - (input.empty() ? 0 : rng() % 2);
        break;
      case 2:  // a damaged byte
        // The changed position runs from 2 to size - 3, which spares the two header bytes and the
        // last two bytes of the checksum.
        if (stream.size() > 4) stream[2 + rng() % (stream.size() - 4)] ^= 0x5A;
        break;
      default:
        break;
    }
    std::string oneShotError;
    Bytes oneShot;
    try {
      oneShot = InflateBuffer(stream.data(), stream.size(), cap);
    } catch (const ECompressionError& e) {
      oneShotError = e.what();
    }
    std::string keptError;
    std::size_t got = 0;
    try {
      got = inflater.Inflate(stream.data(), stream.size(), cap, plainOut);
    } catch (const ECompressionError& e) {
      keptError = e.what();
      EXPECT_EQ(e.EngineCode(), KORVEL_UNCOMPRESS);
    }
    // An empty string stands for success, so this compares both whether the two forms failed and
    // the exact reason.
    ASSERT_EQ(keptError, oneShotError);
    if (oneShotError.empty()) {
      ASSERT_EQ(Bytes(plainOut.begin(), plainOut.begin() + static_cast<std::ptrdiff_t>(got)),
                oneShot);
    }
  }
}

TEST(CompressionStreamTest, KeptDeflaterRefusesABadLevelAndCarriesOn) {
  TDeflater deflater;
  Bytes out;
  const Bytes input = Text(1000);
  EXPECT_EQ(Raised([&] { deflater.Deflate(input.data(), input.size(), 10, out); }).EngineCode(),
            KORVEL_COMPRESS);
  EXPECT_EQ(Raised([&] { deflater.Deflate(nullptr, 5, 6, out); }).EngineCode(), KORVEL_COMPRESS);
  // The same object was refused twice just before, once for the level and once for the null input,
  // and must still compress correctly.
  const std::size_t n = deflater.Deflate(input.data(), input.size(), 6, out);
  EXPECT_EQ(InflateBuffer(out.data(), n, input.size()), input);
  TInflater inflater;
  Bytes plain;
  EXPECT_EQ(Raised([&] { inflater.Inflate(nullptr, 3, 10, plain); }).EngineCode(),
            KORVEL_UNCOMPRESS);
  const std::size_t m = inflater.Inflate(out.data(), n, input.size(), plain);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(m)), input);
}

}  // namespace
}  // namespace korvel
