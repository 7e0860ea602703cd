/*
 * Builds protocol frames in a reusable buffer and takes received ones apart. TFrameWriter collects
 * parameters behind space left for the header; Finish then compresses, pads, writes the header and
 * enciphers, in that order. Decoding goes the other way: it checks the plain total, deciphers,
 * checks the payload length and inflates if the compression byte says so. Neither decoding
 * function looks at the digest; comparing it is left to the caller, through AcceptedDigest.
 */
#include "wire/frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/compression.h"
#include "wire/byte_order.h"
#include "wire/wire_error.h"

namespace korvel::wire {
namespace {

// Integer division drops the remainder: 37 with a grain of 8 gives 44 / 8 * 8 = 40, while 32 gives
// 39 / 8 * 8 = 32 and stays as it is.
std::size_t RoundUp(std::size_t value, std::size_t grain) {
  return (value + grain - 1) / grain * grain;
}

}  // namespace

// Fields go to fixed byte offsets one by one because the 27-byte layout leaves no room for the
// padding a struct may have. `frame` must have kHeaderSize writable bytes.
void TFrameHeader::Store(std::uint8_t* frame) const {
  std::memcpy(frame + kDigestOffset, Digest.data(), kDigestSize);
  Store32(frame + kTotalOffset, static_cast<std::uint32_t>(TotalLength));
  frame[kCompressionOffset] = Compression;
  Store16(frame + kCodeOffset, Code);
  Store32(frame + kPayloadLengthOffset, static_cast<std::uint32_t>(PayloadLength));
}

// Checks nothing: the caller makes sure that kHeaderSize bytes are there, and either length may
// come out negative from damaged input.
TFrameHeader TFrameHeader::Load(const std::uint8_t* frame) {
  TFrameHeader header;
  std::memcpy(header.Digest.data(), frame + kDigestOffset, kDigestSize);
  header.TotalLength = static_cast<std::int32_t>(Load32(frame + kTotalOffset));
  header.Compression = frame[kCompressionOffset];
  header.Code = Load16(frame + kCodeOffset);
  header.PayloadLength = static_cast<std::int32_t>(Load32(frame + kPayloadLengthOffset));
  return header;
}

std::size_t FrameTotal(std::size_t payloadLength) {
  return RoundUp(kHeaderSize + payloadLength, kFrameAlign);
}

int CompressionLevelFor(std::size_t payloadLength, int configured, std::int64_t peerVersion) {
  // A configured level of 0 has to skip the rule, or a 17-byte payload would be compressed at
  // level 1 although compression is off. With level 6 configured, 16 bytes give 0, 17 to 1024 give
  // 1, and 1025 give 6.
  if (peerVersion >= kVersionSmallPayloads && configured != 0) {
    if (payloadLength <= 16) return 0;
    if (payloadLength <= 1024) return 1;
  }
  return configured;
}

// With 6 configured, level 6 gives 6, level 1 gives 61 and level 0 gives 60. Both numbers must be
// single digits for the two readers below to separate them again.
std::uint8_t CompressionByte(int level, int configured) {
  if (level == configured) return static_cast<std::uint8_t>(level);
  return static_cast<std::uint8_t>(level + 10 * configured);
}

int UsedLevel(std::uint8_t compressionByte) {
  // 61 gives 1 and 60 gives 0, so a byte other than zero can still mean a plain payload.
  return compressionByte < 10 ? compressionByte : compressionByte % 10;
}

int ConfiguredLevel(std::uint8_t compressionByte) {
  return compressionByte < 10 ? compressionByte : compressionByte / 10;
}

bool AcceptedDigest(const TDigest& digest, const TDigest& own) {
  if (SameDigest(digest, own)) return true;
  // Computed once, on the first digest that differs from the caller's own, and kept for later
  // calls.
  static const TDigest kDefault = MD5String(kDefaultSignature);
  return SameDigest(digest, kDefault);
}

// ---------------------------------------------------------------------------
// Cipher and compressor

TBlowfishFrameCipher::TBlowfishFrameCipher(const TDigest& key) {
  BlowfishInit(context_, key.data(), key.size());
}

void TBlowfishFrameCipher::Encipher(std::uint8_t* data, std::size_t length) {
  BlowfishEncryptBuffer(context_, data, length);
}

void TBlowfishFrameCipher::Decipher(std::uint8_t* data, std::size_t length) {
  BlowfishDecryptBuffer(context_, data, length);
}

std::vector<std::uint8_t> TZlibFrameCompressor::Compress(std::span<const std::uint8_t> input,
                                                         int level) {
  return DeflateBuffer(input.data(), input.size(), level);
}

std::vector<std::uint8_t> TZlibFrameCompressor::Decompress(std::span<const std::uint8_t> input,
                                                           std::size_t maxOutput) {
  return InflateBuffer(input.data(), input.size(), maxOutput);
}

std::size_t TFrameCompressor::CompressInto(std::span<const std::uint8_t> input, int level,
                                          std::vector<std::uint8_t>& out) {
  // Assignment replaces the vector, so here its size is exactly the result's. An override may
  // leave `out` larger, which is why callers go by the returned count.
  out = Compress(input, level);
  return out.size();
}

std::size_t TFrameCompressor::DecompressInto(std::span<const std::uint8_t> input,
                                            std::size_t maxOutput,
                                            std::vector<std::uint8_t>& out) {
  out = Decompress(input, maxOutput);
  return out.size();
}

TFrameCompressor& DefaultCompressor() {
  static TZlibFrameCompressor compressor;
  return compressor;
}

void EncipherFrame(TFrameCipher& cipher, std::uint8_t* frame, std::size_t total) {
  // The digest and the total length lie before the offset and stay plain, so a receiver can check
  // the length before deciphering. The test also keeps the subtraction from wrapping below zero.
  if (total > kEncipherOffset) cipher.Encipher(frame + kEncipherOffset, total - kEncipherOffset);
}

void DecipherFrame(TFrameCipher& cipher, std::uint8_t* frame, std::size_t total) {
  if (total > kEncipherOffset) cipher.Decipher(frame + kEncipherOffset, total - kEncipherOffset);
}

// ---------------------------------------------------------------------------
// TFrameWriter

TFrameWriter::TFrameWriter() : buffer_(kBufferGrain) {}

// Only grows, in whole grains: 70000 bytes make the buffer 131072. Growing may move the buffer, so
// pointers into it have to be taken again afterwards.
void TFrameWriter::Reserve(std::size_t size) {
  if (size <= buffer_.size()) return;
  buffer_.resize(RoundUp(size, kBufferGrain));
}

// Old bytes stay in the buffer; AddParam overwrites the payload area, and the header area is
// filled only by Finish.
void TFrameWriter::Begin(std::uint16_t code) {
  header_ = TFrameHeader{};
  header_.Code = code;
  position_ = kHeaderSize;
  finished_ = false;
}

void TFrameWriter::AddParam(const void* data, std::size_t length) {
  // Testing `length` by itself first keeps the sum in the second test from wrapping for a huge
  // value. The four length bytes count towards the limit too.
  if (length > kMaxPayload || position_ + 4 + length > kHeaderSize + kMaxPayload) {
    throw std::length_error("a frame's payload cannot exceed " + std::to_string(kMaxPayload) +
                            " bytes");
  }
  Reserve(position_ + 4 + length);
  Store32(buffer_.data() + position_, static_cast<std::uint32_t>(length));
  // An empty parameter may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (length != 0) std::memcpy(buffer_.data() + position_ + 4, data, length);
  position_ += 4 + length;
}

// Only the position moves back. The length should be one that PayloadLength() returned earlier,
// since a cut in the middle of a parameter is not noticed.
void TFrameWriter::Truncate(std::size_t payloadLength) {
  if (finished_ || payloadLength > PayloadLength()) {
    throw std::logic_error("frame writer: truncated past what was built");
  }
  position_ = kHeaderSize + payloadLength;
}

void TFrameWriter::AddInt16(std::int16_t value) {
  std::uint8_t bytes[2];
  Store16(bytes, static_cast<std::uint16_t>(value));
  AddParam(bytes, 2);
}

void TFrameWriter::AddInt32(std::int32_t value) {
  std::uint8_t bytes[4];
  Store32(bytes, static_cast<std::uint32_t>(value));
  AddParam(bytes, 4);
}

void TFrameWriter::AddInt64(std::int64_t value) {
  std::uint8_t bytes[8];
  Store64(bytes, static_cast<std::uint64_t>(value));
  AddParam(bytes, 8);
}

void TFrameWriter::AddTextList(std::span<const std::string> texts) {
  AddInt32(static_cast<std::int32_t>(texts.size()));
  for (const std::string& text : texts) AddText(text);
}

// Works in place: afterwards the buffer holds the packed and perhaps enciphered form, so the next
// frame has to start with Begin.
std::span<const std::uint8_t> TFrameWriter::Finish(const TPackOptions& options) {
  std::size_t payload = PayloadLength();
  const int level = CompressionLevelFor(payload, options.Compression, options.PeerVersion);
  if (level != 0) {
    TFrameCompressor& compressor =
        options.Compressor != nullptr ? *options.Compressor : DefaultCompressor();
    // The input lies in buffer_, so the result goes to packed_ first and is copied back over it.
    const std::size_t packed =
        compressor.CompressInto({buffer_.data() + kHeaderSize, payload}, level, packed_);
    // Compressed data can be longer than its input, so the space already reserved may not be
    // enough.
    Reserve(kHeaderSize + packed);
    std::memcpy(buffer_.data() + kHeaderSize, packed_.data(), packed);
    payload = packed;
  }
  const std::size_t total = FrameTotal(payload);
  Reserve(total);
  // Padding is meaningless to the receiver; zeros keep frames reproducible.
  std::memset(buffer_.data() + kHeaderSize + payload, 0, total - kHeaderSize - payload);
  header_.Digest = options.Digest;
  header_.TotalLength = static_cast<std::int32_t>(total);
  header_.Compression = CompressionByte(level, options.Compression);
  header_.PayloadLength = static_cast<std::int32_t>(payload);
  header_.Store(buffer_.data());
  // Enciphering comes last because it covers the header from the compression byte on, as well as
  // the payload and padding.
  if (options.Cipher != nullptr) EncipherFrame(*options.Cipher, buffer_.data(), total);
  finished_ = true;
  // From here PayloadLength() counts the bytes as sent, compressed or not.
  position_ = kHeaderSize + payload;
  return Frame();
}

void TFrameWriter::Shrink() {
  buffer_.resize(kBufferGrain);
  buffer_.shrink_to_fit();
  packed_ = {};
  // Begin keeps the code but clears the total length, so Frame() is empty until the next Finish.
  Begin(header_.Code);
}

void TFrameWriter::ShrinkAbove(std::size_t keep) {
  if (buffer_.capacity() + packed_.capacity() > keep) {
    Shrink();
  } else {
    // The frame is dropped on this path too, so callers can't rely on it whichever way the size
    // test goes.
    Begin(header_.Code);
  }
}

void TFrameWriter::CheckInvariants() const {
  if (buffer_.size() < kBufferGrain || buffer_.size() % kBufferGrain != 0) {
    throw std::logic_error("frame writer 1: the buffer is not a whole number of grains");
  }
  if (position_ < kHeaderSize || position_ > buffer_.size()) {
    throw std::logic_error("frame writer 2: the position lies outside the buffer");
  }
  if (finished_) {
    // A negative total turns into a huge unsigned value here and fails the test against the
    // buffer's size.
    const auto total = static_cast<std::size_t>(header_.TotalLength);
    if (total % kFrameAlign != 0 || header_.PayloadLength < 0 ||
        total < kHeaderSize + static_cast<std::size_t>(header_.PayloadLength) ||
        total > buffer_.size()) {
      throw std::logic_error("frame writer 3: the finished header does not fit its frame");
    }
  }
}

// ---------------------------------------------------------------------------
// Decoding

void DecodeFrameInto(std::vector<std::uint8_t>& frame, TFrameCipher* cipher,
                     TFrameCompressor* compressor, TDecodedFrame& into) {
  // Cleared before the first check, so that a throw leaves no payload from the previous frame.
  into.Header = {};
  into.PayloadOffset = 0;
  into.PayloadLength = 0;
  if (frame.size() < kHeaderSize) ThrowBadFrame("a frame is shorter than its header");
  // Readable before deciphering because this field stays plain. As an unsigned value, a negative
  // claim becomes very large.
  const std::uint32_t total = Load32(frame.data() + kTotalOffset);
  if (total != frame.size()) ThrowBadFrame("a frame's total length does not match its bytes");
  if (cipher != nullptr) DecipherFrame(*cipher, frame.data(), frame.size());
  const TFrameHeader header = TFrameHeader::Load(frame.data());
  const auto payload = static_cast<std::uint32_t>(header.PayloadLength);
  // The subtraction cannot wrap, since the frame is known to hold a header. A negative length was
  // cast to 2^31 or more and is refused here.
  if (payload > frame.size() - kHeaderSize) {
    ThrowBadFrame("a frame's payload length runs past its end");
  }
  if (UsedLevel(header.Compression) == 0) {
    // The header was copied out before the swap; afterwards `frame` holds the old contents of
    // into.Bytes, to be reused by the caller.
    std::swap(into.Bytes, frame);
    into.Header = header;
    into.PayloadOffset = kHeaderSize;
    into.PayloadLength = payload;
    return;
  }
  TFrameCompressor& inflater = compressor != nullptr ? *compressor : DefaultCompressor();
  std::size_t inflated = 0;
  try {
    inflated = inflater.DecompressInto({frame.data() + kHeaderSize, payload}, kMaxPayload,
                                       into.Bytes);
  } catch (const EWireError&) {
    // Passed on unchanged to keep its own error number; other exceptions are turned into the
    // overrun error below.
    throw;
  } catch (const std::exception& error) {
    ThrowOverrun(std::string("a frame's payload does not inflate: ") + error.what());
  }
  // The compressor may be the caller's own, so its count is tested against both the limit and the
  // bytes it really delivered.
  if (inflated > kMaxPayload || inflated > into.Bytes.size()) {
    ThrowOverrun("a frame's payload inflates too far");
  }
  into.Header = header;
  into.PayloadLength = inflated;
  into.Header.PayloadLength = static_cast<std::int32_t>(inflated);
}

// Takes the frame by value because it deciphers in place and, for a plain payload, moves the same
// bytes into the result. The checks and their order match DecodeFrameInto.
TDecodedFrame DecodeFrame(std::vector<std::uint8_t> frame, TFrameCipher* cipher,
                          TFrameCompressor* compressor) {
  if (frame.size() < kHeaderSize) ThrowBadFrame("a frame is shorter than its header");
  const std::uint32_t total = Load32(frame.data() + kTotalOffset);
  if (total != frame.size()) ThrowBadFrame("a frame's total length does not match its bytes");
  if (cipher != nullptr) DecipherFrame(*cipher, frame.data(), frame.size());
  TDecodedFrame decoded;
  decoded.Header = TFrameHeader::Load(frame.data());
  const auto payload = static_cast<std::uint32_t>(decoded.Header.PayloadLength);
  if (payload > frame.size() - kHeaderSize) {
    ThrowBadFrame("a frame's payload length runs past its end");
  }
  const int level = UsedLevel(decoded.Header.Compression);
  if (level == 0) {
    // The payload keeps its place behind the header, hence the offset of 27 instead of a copy.
    decoded.Bytes = std::move(frame);
    decoded.PayloadOffset = kHeaderSize;
    decoded.PayloadLength = payload;
    return decoded;
  }
  TFrameCompressor& inflater = compressor != nullptr ? *compressor : DefaultCompressor();
  try {
    decoded.Bytes = inflater.Decompress({frame.data() + kHeaderSize, payload}, kMaxPayload);
  } catch (const EWireError&) {
    throw;
  } catch (const std::exception& error) {
    ThrowOverrun(std::string("a frame's payload does not inflate: ") + error.what());
  }
  // Tested again here because a supplied compressor might not keep to maxOutput.
  if (decoded.Bytes.size() > kMaxPayload) ThrowOverrun("a frame's payload inflates too far");
  decoded.PayloadOffset = 0;
  decoded.PayloadLength = decoded.Bytes.size();
  // The header then agrees with Bytes, while its TotalLength still describes the frame as
  // received.
  decoded.Header.PayloadLength = static_cast<std::int32_t>(decoded.Bytes.size());
  return decoded;
}

}  // namespace korvel::wire
