// A server reply packed and a request unpacked, compressed and enciphered,
// against the same work done with zlib and Blowfish directly. Our side: the
// frame writer (parameter, level rule, header, padding) with the engine's
// compression and cipher, then the server's unpacking (decipher, checks,
// inflate within the cap). Peer: compress2 at the same level plus the
// Blowfish buffer form over the compressed bytes, then the reverse. Both
// work on the same payload; the ratio of the two is the figure. Our side
// keeps its buffers and zlib streams as a connection does; the peer keeps
// its two buffers and sets zlib up per call (compress2, uncompress).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/bench_ratio.h"
#include "foundation/blowfish.h"
#include "foundation/md5.h"
#include "server/frame_codec.h"
#include "storage/engine/data_engine.h"
#include "wire/frame.h"

namespace {

constexpr int kLevel = 6;

// Record-like bytes: repeated field layouts with varying numbers, so that
// compression has work to do without being trivial.
std::vector<std::uint8_t> Payload(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = (i % 32 < 12) ? static_cast<std::uint8_t>("CLAIM-000123"[i % 32])
                           : static_cast<std::uint8_t>(rng() % 16);
  }
  return out;
}

void BM_ServerFrameRoundTrip(benchmark::State& state) {
  const auto payload = Payload(static_cast<std::size_t>(state.range(0)));
  korvel::TDataEngine engine;
  const korvel::TDigest key = korvel::MD5String("quillonmarv");
  korvel::TEngineFrameCipher cipher(engine, key);
  korvel::TEngineFrameCompressor compressor(engine);
  korvel::wire::TFrameWriter writer;
  korvel::wire::TPackOptions options;
  options.Digest = korvel::MD5String("PWWGKR_YLV");
  options.Compression = kLevel;
  options.Cipher = &cipher;
  options.Compressor = &compressor;
  // As a connection thread keeps them: the writer, the receive buffer and
  // the decoded request live from frame to frame.
  std::vector<std::uint8_t> received;
  korvel::wire::TDecodedFrame decoded;
  for (auto _ : state) {
    writer.Begin(0);
    writer.AddParam(payload.data(), payload.size());
    auto frame = writer.Finish(options);
    received.assign(frame.begin(), frame.end());
    korvel::UnpackRequestFrameInto(received, &cipher, compressor, decoded);
    benchmark::DoNotOptimize(decoded.Payload().data());
    writer.ShrinkAbove(std::size_t{2} << 20);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ServerFrameRoundTrip)->Arg(4096)->Arg(65536)->Arg(1 << 20)->MinWarmUpTime(0.2);

void BM_ZlibBlowfishRoundTrip(benchmark::State& state) {
  const auto payload = Payload(static_cast<std::size_t>(state.range(0)));
  const korvel::TDigest key = korvel::MD5String("quillonmarv");
  korvel::TBlowfishContext context;
  korvel::BlowfishInit(context, key.data(), key.size());
  std::vector<std::uint8_t> packed(compressBound(payload.size()));
  std::vector<std::uint8_t> unpacked(payload.size());
  for (auto _ : state) {
    uLongf packedSize = packed.size();
    compress2(packed.data(), &packedSize, payload.data(), payload.size(), kLevel);
    korvel::BlowfishEncryptBuffer(context, packed.data(), packedSize);
    korvel::BlowfishDecryptBuffer(context, packed.data(), packedSize);
    uLongf size = unpacked.size();
    uncompress(unpacked.data(), &size, packed.data(), packedSize);
    benchmark::DoNotOptimize(unpacked.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibBlowfishRoundTrip)->Arg(4096)->Arg(65536)->Arg(1 << 20)->MinWarmUpTime(0.2);

}  // namespace

KORVEL_BENCH_RATIO_MAIN({"BM_ServerFrameRoundTrip", "BM_ZlibBlowfishRoundTrip"});
