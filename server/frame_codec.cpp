/*
 * Adapts the engine's encryption and compression to the frame library's cipher and compressor
 * interfaces, and unpacks request frames through them. Compression takes one of two routes, chosen
 * per call: the base class when the engine reports that compression is handled, otherwise this
 * object's own deflater or inflater. Those two keep state between calls, so one compressor must
 * not serve two threads at once.
 */
#include "server/frame_codec.h"

#include <algorithm>
#include <stdexcept>

#include "storage/engine/data_engine.h"
#include "wire/wire_error.h"

namespace korvel {

TEngineFrameCipher::TEngineFrameCipher(TDataEngine& engine, const TDigest& key)
    : engine_(engine), context_(engine.InitCrypto(key)) {}

// Defined here because the header only forward-declares TCipherContext, and unique_ptr needs the
// complete type to delete it.
TEngineFrameCipher::~TEngineFrameCipher() = default;

void TEngineFrameCipher::Encipher(std::uint8_t* data, std::size_t length) {
  engine_.EncryptBuffer(*context_, data, length);
}

void TEngineFrameCipher::Decipher(std::uint8_t* data, std::size_t length) {
  engine_.DecryptBuffer(*context_, data, length);
}

std::vector<std::uint8_t> TEngineFrameCompressor::Compress(std::span<const std::uint8_t> input,
                                                           int level) {
  return engine_.CompressBuffer(input, level);
}

std::vector<std::uint8_t> TEngineFrameCompressor::Decompress(std::span<const std::uint8_t> input,
                                                             std::size_t maxOutput) {
  // The smaller limit wins: with a cap of 1000, a caller asking for 4000 gets at most 1000.
  return engine_.DecompressBuffer(input, std::min(maxOutput, cap_));
}

std::size_t TEngineFrameCompressor::CompressInto(std::span<const std::uint8_t> input, int level,
                                                std::vector<std::uint8_t>& out) {
  if (engine_.CompressionHandled()) return TFrameCompressor::CompressInto(input, level, out);
  try {
    // This throw is caught just below, so a level of 10 reaches the caller as KORVEL_COMPRESS, not
    // as invalid_argument.
    if (level < 0 || level > 9) throw std::invalid_argument("compression level out of range");
    return deflater_.Deflate(input.data(), input.size(), level, out);
  } catch (...) {
    // As the engine's own compression: one error for every failure.
  }
  engine_.RaiseDataEngineError(KORVEL_COMPRESS);
}

std::size_t TEngineFrameCompressor::DecompressInto(std::span<const std::uint8_t> input,
                                                  std::size_t maxOutput,
                                                  std::vector<std::uint8_t>& out) {
  if (engine_.CompressionHandled()) return TFrameCompressor::DecompressInto(input, maxOutput, out);
  try {
    return inflater_.Inflate(input.data(), input.size(), std::min(maxOutput, cap_), out);
  } catch (...) {
    // As the engine's own decompression.
  }
  // Reached only after an exception, since success returns from inside the try.
  engine_.RaiseDataEngineError(KORVEL_UNCOMPRESS);
}

void UnpackRequestFrameInto(std::vector<std::uint8_t>& frame, wire::TFrameCipher* cipher,
                            TEngineFrameCompressor& compressor, wire::TDecodedFrame& into) {
  wire::DecodeFrameInto(frame, cipher, &compressor, into);
  if (into.Header.Compression >= 100) {
    // The caller's buffer outlives the throw, so its length is zeroed to keep the refused payload
    // from being taken for a request. 99 passes, 100 does not.
    into.PayloadLength = 0;
    wire::ThrowBadFrame("a frame's compression byte is above 99");
  }
}

wire::TDecodedFrame UnpackRequestFrame(std::vector<std::uint8_t> frame,
                                       wire::TFrameCipher* cipher,
                                       TEngineFrameCompressor& compressor) {
  wire::TDecodedFrame request = wire::DecodeFrame(std::move(frame), cipher, &compressor);
  // No reset is needed here: the local frame is destroyed by the throw.
  if (request.Header.Compression >= 100) {
    wire::ThrowBadFrame("a frame's compression byte is above 99");
  }
  return request;
}

}  // namespace korvel
