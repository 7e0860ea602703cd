/*
 * Checks how a wire frame is packed, enciphered and decoded: the header layout, the compression
 * level rule, the padding to eight bytes and the refusal of damaged frames. The usual path starts
 * a TFrameWriter with Begin, adds parameters, closes it with Finish and hands the bytes to
 * DecodeFrame, whose payload a TParamReader then walks. Where a test needs a frame that the writer
 * would not produce, the bytes are patched after packing or built by hand. Some tests keep one
 * writer, cipher or decoded frame over several frames, so state left from an earlier frame would
 * show.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/compression.h"
#include "testing/format_docs.h"
#include "wire/byte_order.h"
#include "wire/param_reader.h"
#include "wire/wire_error.h"

namespace korvel::wire {
namespace {

// No cipher is set here, so frames are plain unless a test fills in options.Cipher. The default
// peer has this side's own protocol version, which selects the level rule that depends on the
// payload's size.
TPackOptions Options(int compression, std::int64_t peer = kProtocolVersion) {
  TPackOptions options;
  options.Digest = MD5String("PWWGKR_YLV");
  options.Compression = compression;
  options.PeerVersion = peer;
  return options;
}

// Finish returns a view, so the bytes are copied out here. That lets a test call Begin on the same
// writer again, or damage the frame, while it still holds an earlier result.
std::vector<std::uint8_t> Packed(TFrameWriter& writer, const TPackOptions& options) {
  const std::span<const std::uint8_t> frame = writer.Finish(options);
  return {frame.begin(), frame.end()};
}

// Repeats the six letters abcabd, which deflate shortens well: the 500-byte payload must come out
// smaller even at level 1. The index stays in 0 to 5, so the literal's terminating zero is not
// copied.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>("abcabd"[i % 6]);
  return bytes;
}

TEST(FrameTable, OffsetsMatchTheDocument) {
  const std::filesystem::path path = testing::FormatDocPath("frames.md");
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const std::map<std::string, std::size_t> constants = {
      {"kDigestOffset", kDigestOffset},       {"kTotalOffset", kTotalOffset},
      {"kCompressionOffset", kCompressionOffset}, {"kCodeOffset", kCodeOffset},
      {"kPayloadLengthOffset", kPayloadLengthOffset}, {"kHeaderSize", kHeaderSize},
  };
  // Group 1 is the offset, group 2 the size in bytes or n, group 3 the constant's name in
  // backquotes. Lines of another shape, such as the text around the table, do not match and are
  // passed over.
  const std::regex row(R"(^\|\s*(\d+)\s*\|\s*(\d+|n)\s*\|.*\|\s*`(k\w+)`\s*\|\s*$)");
  std::map<std::string, std::size_t> seen;
  std::string line;
  std::size_t expectedOffset = 0;
  while (std::getline(in, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, row)) continue;
    const std::size_t offset = std::stoul(match[1]);
    seen[match[3]] = offset;
    EXPECT_EQ(offset, expectedOffset) << "the rows leave a gap or overlap at " << line;
    // Each row must start where the one before it ended: offset 16 with size 4 puts the next row
    // at 20. A size of n has no known end, so the expected offset stays put and a later row at a
    // higher offset would fail.
    if (match[2] != "n") expectedOffset = offset + std::stoul(match[2]);
  }
  // Equal counts, together with the lookup of each constant below, mean that the document and the
  // map name the same set. A new name in the table without an entry in constants fails here.
  EXPECT_EQ(seen.size(), constants.size());
  for (const auto& [name, value] : constants) {
    ASSERT_TRUE(seen.count(name)) << name << " is not in the table";
    EXPECT_EQ(seen[name], value) << name;
  }
  // The sizes the table gives, checked through the header's own coder.
  TFrameHeader header;
  // The bytes differ within each field and between fields, so a swapped byte order, a wrong width
  // or an overlap changes at least one of the values read back.
  header.TotalLength = 0x11223344;
  header.Compression = 0x55;
  header.Code = 0x6677;
  header.PayloadLength = 0x0A0B0C0D;
  for (std::size_t i = 0; i < kDigestSize; ++i) header.Digest[i] = static_cast<std::uint8_t>(0xE0 + i);
  std::uint8_t bytes[kHeaderSize] = {};
  header.Store(bytes);
  EXPECT_EQ(Load32(bytes + kTotalOffset), 0x11223344u);
  EXPECT_EQ(bytes[kCompressionOffset], 0x55);
  EXPECT_EQ(Load16(bytes + kCodeOffset), 0x6677);
  EXPECT_EQ(Load32(bytes + kPayloadLengthOffset), 0x0A0B0C0Du);
  // 0xE0 + 15 is 0xEF, the last of the sixteen digest bytes; a later field stored too early would
  // overwrite it.
  EXPECT_EQ(bytes[kDigestOffset + 15], 0xEF);
  const TFrameHeader back = TFrameHeader::Load(bytes);
  EXPECT_EQ(back.TotalLength, header.TotalLength);
  EXPECT_EQ(back.Compression, header.Compression);
  EXPECT_EQ(back.Code, header.Code);
  EXPECT_EQ(back.PayloadLength, header.PayloadLength);
  EXPECT_EQ(back.Digest, header.Digest);
}

// The header takes 27 bytes and there is no payload, so 27 is rounded up to 32 and five bytes of
// padding follow.
TEST(Frame, AnEmptyRequestIsThirtyTwoBytes) {
  TFrameWriter writer;
  writer.Begin(1);
  const std::span<const std::uint8_t> frame = writer.Finish(Options(6));
  writer.CheckInvariants();
  ASSERT_EQ(frame.size(), 32u);
  const TDigest digest = MD5String("PWWGKR_YLV");
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), frame.begin()));
  // From byte 16: the total 32 as four little-endian bytes, the compression byte 60 (level 6
  // configured, 0 used), the code 1 in two bytes, a payload length of 0 in four, then the five
  // padding bytes, which must be zero.
  const std::uint8_t rest[] = {32, 0, 0, 0, 60, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(rest), std::end(rest), frame.begin() + 16));
}

TEST(Frame, TotalsAreRoundedToEight) {
  // The total is 27 plus the payload, rounded up to a multiple of 8. A payload of 5 gives exactly
  // 32, 6 gives 33 and so 40, 13 fills 40, 14 gives 41 and so 48, and 65536 gives 65563 and so
  // 65568.
  const struct {
    std::size_t Payload, Total;
  } cases[] = {{0, 32}, {5, 32}, {6, 40}, {13, 40}, {14, 48}, {65536, 65568}};
  for (const auto& c : cases) EXPECT_EQ(FrameTotal(c.Payload), c.Total) << c.Payload;
}

TEST(Frame, TheLevelRuleAndTheCompressionByte) {
  // For peers from 41100 on, a payload of up to 16 bytes is sent plain, one of 17 to 1024 at level
  // 1 and a larger one at the configured level. Older peers, as at 41099, get the configured level
  // even for small payloads, and a configured 0 leaves the payload plain.
  const struct {
    std::size_t Payload;
    int Configured;
    std::int64_t Peer;
    int Level;
    std::uint8_t Byte;
  } cases[] = {
      {10, 6, 42600, 0, 60},   {16, 6, 42600, 0, 60},   {17, 6, 42600, 1, 61},
      {500, 6, 42600, 1, 61},  {1024, 6, 42600, 1, 61}, {1025, 6, 42600, 6, 6},
      {5000, 6, 42600, 6, 6},  {10, 6, 41000, 6, 6},    {500, 6, 41099, 6, 6},
      {10, 0, 42600, 0, 0},    {5000, 0, 42600, 0, 0},  {500, 1, 41100, 1, 1},
      {10, 1, 41100, 0, 10},   {10, 9, 41100, 0, 90},   {600, 9, 42600, 1, 91},
  };
  for (const auto& c : cases) {
    const int level = CompressionLevelFor(c.Payload, c.Configured, c.Peer);
    EXPECT_EQ(level, c.Level) << c.Payload << " at " << c.Configured << " to " << c.Peer;
    // The byte is the level itself when the used and configured levels agree, and ten times the
    // configured level plus the used one when they differ: 6 and 6 give 6, 0 and 6 give 60, 1 and
    // 9 give 91. Both levels must be readable from the byte alone.
    const std::uint8_t byte = CompressionByte(level, c.Configured);
    EXPECT_EQ(byte, c.Byte);
    EXPECT_EQ(UsedLevel(byte), c.Level);
    EXPECT_EQ(ConfiguredLevel(byte), c.Configured);
  }
  // A byte from a server: 21 means level 1 used, level 2 configured.
  EXPECT_EQ(UsedLevel(21), 1);
  EXPECT_EQ(ConfiguredLevel(21), 2);
}

TEST(Frame, CompressionSixToANewPeerForThreePayloadSizes) {
  // One size for each branch of the level rule: 10 bytes go plain, 500 at level 1 and 5000 at the
  // configured 6, which gives the bytes 60, 61 and 6.
  const struct {
    std::size_t Size;
    std::uint8_t Byte;
    bool Plain;
  } cases[] = {{10, 60, true}, {500, 61, false}, {5000, 6, false}};
  for (const auto& c : cases) {
    TFrameWriter writer;
    writer.Begin(450);
    // AddParam puts a four-byte length before the value, so the value is four bytes shorter than
    // the payload wanted.
    const std::vector<std::uint8_t> value = Pattern(c.Size - 4);
    writer.AddParam(value);  // payload = 4 + value
    ASSERT_EQ(writer.PayloadLength(), c.Size);
    const std::vector<std::uint8_t> frame = Packed(writer, Options(6));
    writer.CheckInvariants();
    EXPECT_EQ(frame[kCompressionOffset], c.Byte) << c.Size;
    // The header's payload length counts the bytes sent, after compression and without padding, so
    // it is what tells the payload from the padding behind it.
    const std::uint32_t sent = Load32(frame.data() + kPayloadLengthOffset);
    if (c.Plain) {
      EXPECT_EQ(sent, c.Size);
    } else {
      EXPECT_LT(sent, c.Size);
      // The payload is a zlib stream at the level the byte names.
      const std::vector<std::uint8_t> inflated =
          InflateBuffer(frame.data() + kHeaderSize, sent, 1 << 20);
      EXPECT_EQ(inflated.size(), c.Size);
    }
    EXPECT_EQ(frame.size() % 8, 0u);
    // A null cipher goes with a plain frame. DecodeFrame inflates by itself, so the reader below
    // sees the original parameter at all three sizes.
    const TDecodedFrame decoded = DecodeFrame(frame, nullptr);
    EXPECT_EQ(decoded.Header.Code, 450);
    TParamReader reader(decoded.Payload());
    const std::span<const std::uint8_t> back = reader.Next();
    EXPECT_TRUE(std::equal(back.begin(), back.end(), value.begin(), value.end()));
    EXPECT_TRUE(reader.AtEnd());
  }
}

// The digest and the total, bytes 0 to 19, stay plain, and from byte 20 on the frame is enciphered
// in eight-byte blocks. As totals are multiples of 8, total less 20 leaves 4 over, so the last
// four bytes stay plain too: a total of 32 has one block, bytes 20 to 27.
TEST(Frame, EncipheringCoversBytesTwentyToTotalLessFive) {
  const TDigest key = MD5String("quillonmarv");
  for (std::size_t size : {0u, 1u, 13u, 100u, 3000u}) {
    TFrameWriter writer;
    writer.Begin(80);
    writer.AddParam(Pattern(size));
    // Compression is off for both frames, so they hold the same bytes before enciphering and can
    // be compared position by position.
    const std::vector<std::uint8_t> plain = Packed(writer, Options(0));
    TBlowfishFrameCipher cipher(key);
    TPackOptions options = Options(0);
    options.Cipher = &cipher;
    writer.Begin(80);
    writer.AddParam(Pattern(size));
    const std::vector<std::uint8_t> sealed = Packed(writer, options);
    ASSERT_EQ(sealed.size(), plain.size());
    const std::size_t total = plain.size();
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 20, sealed.begin())) << size;
    EXPECT_TRUE(std::equal(plain.end() - 4, plain.end(), sealed.end() - 4)) << size;
    // Every enciphered 8-byte block differs from its plain bytes.
    for (std::size_t at = 20; at + 8 <= total - 4; at += 8) {
      EXPECT_FALSE(std::equal(plain.begin() + at, plain.begin() + at + 8, sealed.begin() + at))
          << "block at " << at << " of " << total;
    }
    EXPECT_EQ((total - 20) % 8, 4u);
    // The receiver has its own cipher object built from the same digest, so the two sides share
    // nothing but the key.
    TBlowfishFrameCipher other(key);
    const TDecodedFrame decoded = DecodeFrame(sealed, &other);
    EXPECT_EQ(decoded.Header.Code, 80);
    EXPECT_EQ(decoded.PayloadLength, 4 + size);
  }
}

// The good frame has a payload of 8 bytes, a four-byte length and the integer, so its total is 35
// rounded up to 40. Each case below starts from it and breaks one thing.
TEST(Frame, DecodingRefusesFramesThatLie) {
  TFrameWriter writer;
  writer.Begin(50);
  writer.AddInt32(7);
  const std::vector<std::uint8_t> good = Packed(writer, Options(0));
  struct Case {
    const char* Name;
    std::vector<std::uint8_t> Frame;
    ErrorCode Code;
  };
  std::vector<Case> cases;
  // One byte less than the 27 of the header, so its last field cannot be read whole.
  cases.push_back({"shorter than a header", {good.begin(), good.begin() + 26}, KORVEL_REMOTECOMMLOST});
  {
    std::vector<std::uint8_t> f = good;
    // Says 48 where 40 bytes are in hand; being a multiple of 8 is not enough for a total.
    Store32(f.data() + kTotalOffset, 48);
    cases.push_back({"total differs from the bytes", f, KORVEL_REMOTECOMMLOST});
  }
  {
    std::vector<std::uint8_t> f = good;
    // 40 less 27 leaves room for 13 bytes and the length claims 14, the smallest lie of this kind.
    Store32(f.data() + kPayloadLengthOffset, static_cast<std::uint32_t>(f.size() - kHeaderSize + 1));
    cases.push_back({"payload past the end", f, KORVEL_REMOTECOMMLOST});
  }
  {
    std::vector<std::uint8_t> f = good;
    // The header holds this length as a signed number, so the bits read as -16. A check of the
    // upper bound alone would let it pass.
    Store32(f.data() + kPayloadLengthOffset, 0xFFFFFFF0u);
    cases.push_back({"negative payload length", f, KORVEL_REMOTECOMMLOST});
  }
  {
    std::vector<std::uint8_t> f = good;
    // The lengths are right this time, so the failure comes from inflating and carries
    // KORVEL_UNCOMPRESS in place of KORVEL_REMOTECOMMLOST.
    f[kCompressionOffset] = 1;  // claims zlib, holds plain bytes
    cases.push_back({"payload that does not inflate", f, KORVEL_UNCOMPRESS});
  }
  for (const Case& c : cases) {
    try {
      (void)DecodeFrame(c.Frame, nullptr);
      // ADD_FAILURE records the case and goes on, so one accepted frame does not hide the others.
      // An exception of another type is not caught here and fails the test.
      ADD_FAILURE() << c.Name << " was accepted";
    } catch (const EWireError& error) {
      EXPECT_EQ(error.Code(), c.Code) << c.Name;
    }
  }
}

// A zlib stream of `size` zero bytes, made without holding them.
std::vector<std::uint8_t> ZeroStream(std::size_t size) {
  // The zeroed struct leaves zalloc, zfree and opaque null, which deflateInit takes as a request
  // for zlib's default allocator.
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
  // One mebibyte of zeros is fed again and again, so a larger size needs no larger input buffer.
  // For 3 << 20 the loop takes three pieces, the third with Z_FINISH because left has then reached
  // 0.
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t produced = 0;
  std::size_t left = size;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    const std::size_t piece = std::min(left, zeros.size());
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(piece);
    left -= piece;
    // A full output buffer means that deflate may hold more, and after the last piece the calls go
    // on until Z_STREAM_END. Leaving earlier could drop input or cut off the end of the stream.
    do {
      // Doubling may move the vector, so next_out is worked out anew from produced on each pass.
      if (produced == out.size()) out.resize(out.size() * 2);
      stream.next_out = out.data() + produced;
      stream.avail_out = static_cast<uInt>(out.size() - produced);
      result = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      produced = out.size() - stream.avail_out;
    } while (stream.avail_out == 0 || (left == 0 && result != Z_STREAM_END));
  }
  deflateEnd(&stream);
  out.resize(produced);
  return out;
}

// Builds the frame by hand, since the writer would compress by its own rule. The byte 1 means
// level 1 both used and configured; ZeroStream deflates at 9, but a zlib stream inflates alike
// whatever level made it.
std::vector<std::uint8_t> CompressedFrame(const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> frame(FrameTotal(stream.size()), 0);
  TFrameHeader header;
  header.TotalLength = static_cast<std::int32_t>(frame.size());
  header.Compression = 1;
  header.PayloadLength = static_cast<std::int32_t>(stream.size());
  header.Store(frame.data());
  std::memcpy(frame.data() + kHeaderSize, stream.data(), stream.size());
  return frame;
}

// The header's payload length is the small compressed size and gives no hint of the result, so the
// cap has to hold for the inflated output. Passing it raises the same code as a stream that does
// not inflate.
TEST(Frame, InflationStopsAtSixtyFourMebibytes) {
  // About 64 KiB of frame that would inflate to one byte over the cap.
  try {
    (void)DecodeFrame(CompressedFrame(ZeroStream(kMaxPayload + 1)), nullptr);
    FAIL() << "a payload above the cap was inflated";
  } catch (const EWireError& error) {
    EXPECT_EQ(error.Code(), KORVEL_UNCOMPRESS);
  }
  // Below the cap the same kind of stream inflates in full.
  EXPECT_EQ(DecodeFrame(CompressedFrame(ZeroStream(3 << 20)), nullptr).PayloadLength, 3u << 20);
}

TEST(Frame, TheWriterGrowsInGrainsAndShrinksBack) {
  TFrameWriter writer;
  EXPECT_EQ(writer.Capacity(), kBufferGrain);
  writer.Begin(680);
  writer.AddParam(Pattern(200000));
  writer.CheckInvariants();
  EXPECT_EQ(writer.Capacity() % kBufferGrain, 0u);
  // 27 header bytes, 4 of parameter length and 200000 of value make 200031, the least the buffer
  // must hold; the finished frame is padded to 200032.
  EXPECT_GE(writer.Capacity(), 200031u);
  (void)writer.Finish(Options(0));
  writer.CheckInvariants();
  EXPECT_EQ(writer.Frame().size(), FrameTotal(200004));
  writer.Shrink();
  writer.CheckInvariants();
  EXPECT_EQ(writer.Capacity(), kBufferGrain);
  EXPECT_EQ(writer.PayloadLength(), 0u);
  // The size is refused before the source is read, so the null pointer does no harm. The type is
  // std::length_error and not EWireError, as the fault lies with the caller and not with received
  // bytes.
  EXPECT_THROW(writer.AddParam(nullptr, kMaxPayload + 1), std::length_error);
}

TEST(Frame, ATruncatedWriterGoesOnFromTheCut) {
  TFrameWriter writer;
  writer.Begin(810);
  writer.AddByte(1);
  // The cut is 5, a four-byte length and one byte, and so lies between two parameters. A cut
  // inside a parameter would leave a length with too few bytes after it.
  const std::size_t cut = writer.PayloadLength();
  writer.AddParam(Pattern(5000));
  writer.Truncate(cut);
  writer.CheckInvariants();
  EXPECT_EQ(writer.PayloadLength(), cut);
  writer.AddByte(0);
  TParamReader reader(writer.Payload());
  EXPECT_EQ(reader.ReadByte(), 1);
  EXPECT_EQ(reader.ReadByte(), 0);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_THROW(writer.Truncate(writer.PayloadLength() + 1), std::logic_error);
  (void)writer.Finish(Options(0));
  // After Finish even a cut to 0 is refused; Begin is what starts the writer on a new payload.
  EXPECT_THROW(writer.Truncate(0), std::logic_error);
}

// A connection keeps its decoded frame and receive buffer from frame to
// frame: over a random run of frames (sizes up and down, every level,
// enciphered or not, some that lie about themselves) each decodes to what a
// fresh DecodeFrame gives, or fails with the same code.
TEST(Frame, KeptBuffersDecodeAsFreshOnes) {
  // A fixed seed makes a build repeat the same rounds, so the round number from SCOPED_TRACE is
  // enough to find a failure again.
  std::mt19937 rng(27);
  const TDigest key = MD5String("key");
  // This object both seals the frames and opens them for the kept decoder, while cipherFresh
  // serves the fresh one. Work on one frame must leave nothing behind in it that changes the next.
  TBlowfishFrameCipher cipher(key);
  TBlowfishFrameCipher cipherFresh(key);
  TFrameWriter writer;
  std::vector<std::uint8_t> received;
  TDecodedFrame kept;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // About one round in five may reach nearly 400000 bytes and the rest stay below 2000, so short
    // frames follow long ones and leftover bytes would show.
    const std::size_t size = rng() % 5 == 0 ? rng() % 400000 : rng() % 2000;
    std::vector<std::uint8_t> payload = Pattern(size);
    // Random bytes at steps of 1 to 7 break up the pattern, so the payloads compress less evenly.
    for (std::size_t i = 0; i < payload.size(); i += 1 + rng() % 7) {
      payload[i] = static_cast<std::uint8_t>(rng());
    }
    writer.Begin(static_cast<std::uint16_t>(round));
    writer.AddParam(payload);
    const bool enciphered = rng() % 2 == 0;
    // 41100 lets the payload's size choose the level and 40800 gets the configured one, so both
    // sides of the level rule are met.
    TPackOptions options = Options(static_cast<int>(rng() % 10), rng() % 2 ? 41100 : 40800);
    options.Cipher = enciphered ? &cipher : nullptr;
    std::vector<std::uint8_t> frame = Packed(writer, options);
    // Comes after Packed has copied the frame, since ShrinkAbove empties the writer's payload even
    // when it keeps the buffer.
    writer.ShrinkAbove(std::size_t{1} << 20);
    writer.CheckInvariants();
    // In a plain frame the flip changes bit 30 of the length, about 1 GiB. In an enciphered one
    // this byte lies in the enciphered range, so the flip falls on ciphertext instead. The test
    // therefore expects no particular code and asks only that both decoders agree.
    if (rng() % 6 == 0) {
      // A lie: a payload length past the end (in the plain header field).
      frame[kPayloadLengthOffset + 3] ^= 0x40;
    }
    // 0 stands for a decode that threw nothing; the two codes are compared before the payloads
    // are.
    ErrorCode freshCode = 0;
    TDecodedFrame fresh;
    try {
      fresh = DecodeFrame(frame, enciphered ? &cipherFresh : nullptr);
    } catch (const EWireError& error) {
      freshCode = error.Code();
    }
    received.assign(frame.begin(), frame.end());
    ErrorCode keptCode = 0;
    try {
      DecodeFrameInto(received, enciphered ? &cipher : nullptr, nullptr, kept);
    } catch (const EWireError& error) {
      keptCode = error.Code();
    }
    ASSERT_EQ(keptCode, freshCode);
    if (freshCode != 0) {
      // A failed decode must not leave the previous round's payload in kept, where a caller could
      // take it for this frame's.
      EXPECT_EQ(kept.PayloadLength, 0u);
      continue;
    }
    ASSERT_TRUE(std::equal(kept.Payload().begin(), kept.Payload().end(), fresh.Payload().begin(),
                           fresh.Payload().end()));
    EXPECT_EQ(kept.Header.Code, fresh.Header.Code);
    EXPECT_EQ(kept.Header.Compression, fresh.Header.Compression);
    EXPECT_EQ(kept.Header.PayloadLength, fresh.Header.PayloadLength);
  }
}

TEST(Frame, AWriterShrinksOnlyAboveWhatItKeeps) {
  TFrameWriter writer;
  writer.Begin(1);
  writer.AddParam(Pattern(300000));
  (void)writer.Finish(Options(6));
  const std::size_t grown = writer.Capacity();
  // Without real growth the checks below would also hold for a writer that does nothing.
  ASSERT_GT(grown, kBufferGrain);
  writer.ShrinkAbove(std::size_t{4} << 20);
  EXPECT_EQ(writer.Capacity(), grown);
  EXPECT_EQ(writer.PayloadLength(), 0u);
  // A limit equal to the capacity makes the writer give up the buffer, while the 4 MiB limit above
  // kept it and only emptied the payload.
  writer.ShrinkAbove(grown);
  EXPECT_EQ(writer.Capacity(), kBufferGrain);
  writer.CheckInvariants();
}

// The second argument is this side's own digest. The first passes if it equals that one or the
// digest of the default signature; the last case differs from the default in one letter and must
// fail.
TEST(Frame, TheDefaultSignatureIsAlwaysAccepted) {
  const TDigest own = MD5String("OTHER");
  EXPECT_TRUE(AcceptedDigest(own, own));
  EXPECT_TRUE(AcceptedDigest(MD5String("PWWGKR_YLV"), own));
  EXPECT_FALSE(AcceptedDigest(MD5String("PWWGKR_YLW"), own));
}

}  // namespace
}  // namespace korvel::wire
