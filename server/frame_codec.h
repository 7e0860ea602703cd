#pragma once
// The server's side of the frame library: the engine's cipher and
// compression (whose hooks may stand in for Blowfish and zlib) as frame
// cipher and compressor, and the unpacking of a request with the server's
// own bounds (an inflation cap, a compression byte below 100).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "foundation/compression.h"
#include "foundation/md5.h"
#include "wire/frame.h"

namespace korvel {

class TDataEngine;
class TCipherContext;

// One connection's own cipher context, keyed with the server's digest.
class TEngineFrameCipher final : public wire::TFrameCipher {
 public:
  TEngineFrameCipher(TDataEngine& engine, const TDigest& key);
  ~TEngineFrameCipher() override;
  void Encipher(std::uint8_t* data, std::size_t length) override;
  void Decipher(std::uint8_t* data, std::size_t length) override;

 private:
  TDataEngine& engine_;
  std::unique_ptr<TCipherContext> context_;
};

// The engine's compression; inflation never yields more than the cap. One
// per connection: without the engine's handlers it keeps its zlib streams
// and writes into the caller's buffers, so frames of a steady size
// allocate nothing.
class TEngineFrameCompressor final : public wire::TFrameCompressor {
 public:
  explicit TEngineFrameCompressor(TDataEngine& engine) : engine_(engine) {}
  std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> input, int level) override;
  std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> input,
                                       std::size_t maxOutput) override;
  std::size_t CompressInto(std::span<const std::uint8_t> input, int level,
                           std::vector<std::uint8_t>& out) override;
  std::size_t DecompressInto(std::span<const std::uint8_t> input, std::size_t maxOutput,
                             std::vector<std::uint8_t>& out) override;
  void SetCap(std::size_t cap) { cap_ = cap; }
  std::size_t Cap() const { return cap_; }

 private:
  TDataEngine& engine_;
  std::size_t cap_ = wire::kMaxPayload;
  TDeflater deflater_;
  TInflater inflater_;
};

// Unpacks a received request: deciphers it when a cipher is given, checks
// the payload length against the frame, inflates within the compressor's
// cap and refuses a compression byte of 100 or more (its reply level would
// be above 9). Throws wire::EWireError, or the engine's decompression error.
wire::TDecodedFrame UnpackRequestFrame(std::vector<std::uint8_t> frame,
                                       wire::TFrameCipher* cipher,
                                       TEngineFrameCompressor& compressor);
// The same into buffers kept by the connection (wire::DecodeFrameInto).
void UnpackRequestFrameInto(std::vector<std::uint8_t>& frame, wire::TFrameCipher* cipher,
                            TEngineFrameCompressor& compressor, wire::TDecodedFrame& into);

}  // namespace korvel
