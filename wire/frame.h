#pragma once

// The frame of the client/server protocol (docs/formats/frames.md): a
// 27-byte header (signature digest, total length, compression byte, request
// or result code, payload length), the payload as a run of parameters (an
// int32 length and that many bytes each), padding to a multiple of 8.
//
// Both sides use the same pieces: TFrameWriter packs a request (client) or a
// reply (server); DecodeFrame unpacks either; the level rule, the
// compression byte and the encipher range are the same in both directions.
//
// Invariants of TFrameWriter (CheckInvariants):
//   1. The buffer's size is a multiple of kBufferGrain and at least
//      kBufferGrain.
//   2. While building: position == kHeaderSize + payload length, and
//      position <= buffer size.
//   3. After Finish: the header's total length is a multiple of 8, at least
//      kHeaderSize + the header's payload length, and within the buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blowfish.h"
#include "foundation/md5.h"

namespace korvel::wire {

// Byte offsets of the header (frames.md, "Header").
inline constexpr std::size_t kDigestOffset = 0;
inline constexpr std::size_t kDigestSize = 16;
inline constexpr std::size_t kTotalOffset = 16;
inline constexpr std::size_t kCompressionOffset = 20;
inline constexpr std::size_t kCodeOffset = 21;
inline constexpr std::size_t kPayloadLengthOffset = 23;
inline constexpr std::size_t kHeaderSize = 27;
inline constexpr std::size_t kFrameAlign = 8;
// Enciphering starts here and covers whole 8-byte blocks; since the total
// is a multiple of 8, the last 4 bytes of a frame stay plain.
inline constexpr std::size_t kEncipherOffset = 20;

// Frames travel and buffers grow in pieces of this size.
inline constexpr std::size_t kBufferGrain = 65536;
// The largest payload a receiver accepts, compressed or inflated; a larger
// claim is a bad frame (or, inflated, a decompression error).
inline constexpr std::size_t kMaxPayload = std::size_t{64} << 20;
inline constexpr std::size_t kMaxFrameTotal = kHeaderSize + kMaxPayload + kFrameAlign;

// Engine versions (x 10,000) that change the protocol.
inline constexpr std::int64_t kProtocolVersion = 42600;
inline constexpr std::int64_t kVersionErrorNumbers = 40900;   // error replies carry 2 int32
inline constexpr std::int64_t kVersionSmallPayloads = 41100;  // the level rule below
inline constexpr std::int64_t kVersionOpenFlag = 41700;       // open-database mode byte
inline constexpr std::int64_t kVersionApplyErrorByte = 41900; // callback 8's extra byte
inline constexpr std::int64_t kVersionReplyForm = 42300;      // connect reply's int32

// The signature whose digest a receiver always accepts.
inline constexpr std::string_view kDefaultSignature = "PWWGKR_YLV";

struct TFrameHeader {
  TDigest Digest{};
  std::int32_t TotalLength = 0;
  std::uint8_t Compression = 0;
  std::uint16_t Code = 0;
  std::int32_t PayloadLength = 0;

  void Store(std::uint8_t* frame) const;
  static TFrameHeader Load(const std::uint8_t* frame);
};

// 27 + payload length, rounded up to a multiple of 8.
std::size_t FrameTotal(std::size_t payloadLength);

// The level a payload of this length is compressed at: with a configured
// level and a peer of 41100 or newer, at most 16 bytes go plain and at most
// 1024 bytes at level 1; otherwise the configured level.
int CompressionLevelFor(std::size_t payloadLength, int configured, std::int64_t peerVersion);
// The header byte: the level itself when it is the configured one, else
// level + 10 x configured.
std::uint8_t CompressionByte(int level, int configured);
// The level a frame was compressed at, read from its byte.
int UsedLevel(std::uint8_t compressionByte);
// The level the sender is configured for (a server answers at it).
int ConfiguredLevel(std::uint8_t compressionByte);

// True for the sender's own digest or that of the default signature.
bool AcceptedDigest(const TDigest& digest, const TDigest& own);

// Enciphers and deciphers frames in the engine's buffer form: whole 8-byte
// blocks, a chain that restarts for every buffer, a shorter tail plain.
class TFrameCipher {
 public:
  virtual ~TFrameCipher() = default;
  virtual void Encipher(std::uint8_t* data, std::size_t length) = 0;
  virtual void Decipher(std::uint8_t* data, std::size_t length) = 0;
};

// Blowfish keyed with a 16-byte digest (MD5 of the encryption password).
class TBlowfishFrameCipher final : public TFrameCipher {
 public:
  explicit TBlowfishFrameCipher(const TDigest& key);
  void Encipher(std::uint8_t* data, std::size_t length) override;
  void Decipher(std::uint8_t* data, std::size_t length) override;

 private:
  TBlowfishContext context_{};
};

// Compression of payloads; the engine's hooks may stand in for zlib.
class TFrameCompressor {
 public:
  virtual ~TFrameCompressor() = default;
  virtual std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> input, int level) = 0;
  // Throws when the result would exceed maxOutput or the input is damaged.
  virtual std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> input,
                                               std::size_t maxOutput) = 0;
  // The same into a buffer the caller keeps: the result is out[0, n), n
  // returned; out may be larger and only grows. A compressor that keeps
  // its state per connection overrides these; the defaults go through the
  // two above.
  virtual std::size_t CompressInto(std::span<const std::uint8_t> input, int level,
                                   std::vector<std::uint8_t>& out);
  virtual std::size_t DecompressInto(std::span<const std::uint8_t> input, std::size_t maxOutput,
                                     std::vector<std::uint8_t>& out);
};

// zlib streams (RFC 1950).
class TZlibFrameCompressor final : public TFrameCompressor {
 public:
  std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> input, int level) override;
  std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> input,
                                       std::size_t maxOutput) override;
};
TFrameCompressor& DefaultCompressor();

// Bytes kEncipherOffset .. total - 1 in the buffer form (so 20 .. total - 5
// for a total that is a multiple of 8). Frames shorter than the offset are
// left alone.
void EncipherFrame(TFrameCipher& cipher, std::uint8_t* frame, std::size_t total);
void DecipherFrame(TFrameCipher& cipher, std::uint8_t* frame, std::size_t total);

// What Finish needs to know besides the payload.
struct TPackOptions {
  TDigest Digest{};                  // the sender's signature digest
  int Compression = 0;               // the configured level, 0..9
  std::int64_t PeerVersion = kProtocolVersion;
  TFrameCipher* Cipher = nullptr;    // null: the frame goes plain
  TFrameCompressor* Compressor = nullptr;  // null: zlib
};

class TFrameWriter {
 public:
  TFrameWriter();

  // Starts a frame with this request or result code.
  void Begin(std::uint16_t code);
  std::uint16_t Code() const { return header_.Code; }
  void SetCode(std::uint16_t code) { header_.Code = code; }

  void AddParam(const void* data, std::size_t length);
  void AddParam(std::span<const std::uint8_t> bytes) { AddParam(bytes.data(), bytes.size()); }
  void AddByte(std::uint8_t value) { AddParam(&value, 1); }
  void AddBool(bool value) { AddByte(value ? 1 : 0); }
  void AddInt16(std::int16_t value);
  void AddUInt16(std::uint16_t value) { AddInt16(static_cast<std::int16_t>(value)); }
  void AddInt32(std::int32_t value);
  void AddInt64(std::int64_t value);
  // The characters, no length byte.
  void AddText(std::string_view text) { AddParam(text.data(), text.size()); }
  // An int32 count, then each text.
  void AddTextList(std::span<const std::string> texts);

  std::size_t PayloadLength() const { return position_ - kHeaderSize; }
  // Drops the parameters after the first `payloadLength` bytes of the
  // payload (a length beyond what was built is a logic error).
  void Truncate(std::size_t payloadLength);
  // The payload built so far (before Finish).
  std::span<const std::uint8_t> Payload() const {
    return {buffer_.data() + kHeaderSize, PayloadLength()};
  }

  // Compresses by the level rule, writes the header, pads with zeros,
  // enciphers; returns the frame (valid until the next Begin).
  std::span<const std::uint8_t> Finish(const TPackOptions& options);
  const TFrameHeader& Header() const { return header_; }
  std::span<const std::uint8_t> Frame() const {
    return {buffer_.data(), static_cast<std::size_t>(header_.TotalLength)};
  }

  // Back to one grain of buffer (after a large frame); the frame is gone.
  void Shrink();
  // Shrink, when the buffers hold more than `keep` bytes.
  void ShrinkAbove(std::size_t keep);
  std::size_t Capacity() const { return buffer_.size(); }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  void Reserve(std::size_t size);

  std::vector<std::uint8_t> buffer_;
  // The compressed payload on its way into buffer_, kept between frames.
  std::vector<std::uint8_t> packed_;
  std::size_t position_ = kHeaderSize;
  bool finished_ = false;
  TFrameHeader header_{};
};

// A frame taken apart: the header as sent (its payload length the inflated
// one when the frame was compressed) and the payload.
struct TDecodedFrame {
  TFrameHeader Header{};
  // Holds the payload: the frame itself, or the inflated payload.
  std::vector<std::uint8_t> Bytes;
  std::size_t PayloadOffset = 0;
  std::size_t PayloadLength = 0;

  std::span<const std::uint8_t> Payload() const {
    return {Bytes.data() + PayloadOffset, PayloadLength};
  }
};

// Unpacks a received frame (deciphers bytes 20 on when a cipher is given).
// Throws EWireError: 11276 when the frame is shorter than a header, its
// total does not match, or its payload length does not fit it; 15002 when
// the payload does not inflate within kMaxPayload.
TDecodedFrame DecodeFrame(std::vector<std::uint8_t> frame, TFrameCipher* cipher,
                          TFrameCompressor* compressor = nullptr);
// The same into a decoded frame that is kept from frame to frame: a plain
// payload is swapped in (the frame's vector gets the old one back for the
// next frame), an inflated one is written into its Bytes, which only grow.
// On an error `into` holds no payload.
void DecodeFrameInto(std::vector<std::uint8_t>& frame, TFrameCipher* cipher,
                     TFrameCompressor* compressor, TDecodedFrame& into);

}  // namespace korvel::wire
