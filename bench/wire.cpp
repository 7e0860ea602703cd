// The frame layer against its raw peers, in one binary so the figures are
// ratios:
//   * an empty request and its empty reply over a loopback TCP connection,
//     packed, sent, received, checked and unpacked on both sides, against a
//     raw send/recv ping-pong of the same 32 bytes each way (both sides run
//     an echo thread on the same kind of connection; both block in recv);
//   * packing and unpacking a 64 KiB payload at level 1 (a frame with one
//     parameter: compress, header, then decode and inflate within the cap),
//     against compress2 at level 1 and uncompress into a buffer of the known
//     size on the same bytes.
// Goals: round trip <= 1.2 x raw, packing + unpacking <= 1.1 x zlib.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "wire/frame.h"
#include "wire/frame_io.h"
#include "wire/param_reader.h"

namespace {

using namespace korvel;

struct TLoopback {
  platform::TListener Listener = platform::TListener::Listen("127.0.0.1", 0);
  platform::TSocket Client = platform::TSocket::Connect("127.0.0.1", Listener.Port(), 5000);
  platform::TSocket Server = Listener.Accept(5000);
};

wire::TPackOptions Options(int level) {
  wire::TPackOptions options;
  options.Digest = MD5String("PWWGKR_YLV");
  options.Compression = level;
  return options;
}

void BM_FrameRoundTrip(benchmark::State& state) {
  TLoopback link;
  // The server: receive, unpack, answer with an empty reply.
  std::thread server([&] {
    wire::TFrameWriter writer;
    std::vector<std::uint8_t> frame;
    wire::TReceiveOptions options;
    options.OwnDigest = MD5String("PWWGKR_YLV");
    options.TimeoutMs = -1;
    while (wire::ReceiveFrame(link.Server, frame, options) == wire::TReceiveResult::Received) {
      const wire::TDecodedFrame request = wire::DecodeFrame(std::move(frame), nullptr);
      writer.Begin(0);
      (void)writer.Finish(Options(wire::ConfiguredLevel(request.Header.Compression)));
      if (!wire::SendFrame(link.Server, writer.Frame())) break;
    }
  });
  wire::TFrameWriter writer;
  std::vector<std::uint8_t> frame;
  wire::TReceiveOptions options;
  options.OwnDigest = MD5String("PWWGKR_YLV");
  options.TimeoutMs = 5000;
  for (auto _ : state) {
    writer.Begin(450);
    (void)writer.Finish(Options(0));
    if (!wire::SendFrame(link.Client, writer.Frame())) state.SkipWithError("send");
    if (wire::ReceiveFrame(link.Client, frame, options) != wire::TReceiveResult::Received) {
      state.SkipWithError("receive");
      break;
    }
    const wire::TDecodedFrame reply = wire::DecodeFrame(std::move(frame), nullptr);
    benchmark::DoNotOptimize(reply.Header.Code);
  }
  link.Client.Shutdown();
  server.join();
}
BENCHMARK(BM_FrameRoundTrip)->UseRealTime();

void BM_RawPingPong(benchmark::State& state) {
  TLoopback link;
  std::thread server([&] {
    std::uint8_t buffer[32];
    while (link.Server.ReceiveExact(buffer, sizeof(buffer), -1) == sizeof(buffer)) {
      link.Server.SendAll(buffer, sizeof(buffer));
    }
  });
  std::uint8_t out[32] = {};
  std::uint8_t in[32];
  for (auto _ : state) {
    link.Client.SendAll(out, sizeof(out));
    std::size_t got = 0;
    while (got < sizeof(in)) {
      const std::size_t piece = link.Client.ReceiveSome(in + got, sizeof(in) - got);
      if (piece == 0) break;
      got += piece;
    }
    benchmark::DoNotOptimize(in[0]);
  }
  link.Client.Shutdown();
  server.join();
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// Record-like text that compresses a few times over.
const std::vector<std::uint8_t>& Payload() {
  static const std::vector<std::uint8_t> data = [] {
    std::mt19937 rng(38);
    static const char* kNames[] = {"SMITH", "JONES", "GARCIA", "MILLER", "DAVIS"};
    std::string text;
    while (text.size() < 65536) {
      char line[128];
      std::snprintf(line, sizeof line, "CLP*%08u*1*%u.%02u**MC*%010u~NM1*QC*1*%s~\n",
                    unsigned(rng() % 100000000), unsigned(rng() % 5000), unsigned(rng() % 100),
                    unsigned(rng()), kNames[rng() % 5]);
      text += line;
    }
    text.resize(65536);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  return data;
}

void BM_FramePackUnpack64K(benchmark::State& state) {
  const std::vector<std::uint8_t>& data = Payload();
  wire::TFrameWriter writer;
  for (auto _ : state) {
    writer.Begin(680);
    writer.AddParam(data);
    const std::span<const std::uint8_t> frame = writer.Finish(Options(1));
    const wire::TDecodedFrame decoded =
        wire::DecodeFrame(std::vector<std::uint8_t>(frame.begin(), frame.end()), nullptr);
    wire::TParamReader reader(decoded.Payload());
    benchmark::DoNotOptimize(reader.Next().data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}
BENCHMARK(BM_FramePackUnpack64K);

void BM_ZlibCompressUncompress64K(benchmark::State& state) {
  const std::vector<std::uint8_t>& data = Payload();
  std::vector<std::uint8_t> packed(compressBound(data.size()));
  std::vector<std::uint8_t> back(data.size());
  for (auto _ : state) {
    uLongf packedLength = packed.size();
    compress2(packed.data(), &packedLength, data.data(), data.size(), 1);
    uLongf backLength = back.size();
    uncompress(back.data(), &backLength, packed.data(), packedLength);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}
BENCHMARK(BM_ZlibCompressUncompress64K);

}  // namespace

BENCHMARK_MAIN();
