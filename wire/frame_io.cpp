#include "wire/frame_io.h"

#include <algorithm>
#include <cstring>

#include "wire/byte_order.h"
#include "wire/frame.h"

namespace korvel::wire {
namespace {

// Reads exactly `length` bytes of a frame that has begun, each read waiting
// up to the time-out. A time-out fails the frame, unless the options keep
// waiting (server) and Stop says no. False when the frame is lost.
bool ReadFrameBytes(platform::TSocket& socket, std::uint8_t* data, std::size_t length,
                    const TReceiveOptions& options) {
  std::size_t done = 0;
  while (done < length) {
    if (options.Stop && options.Stop()) return false;
    std::size_t got = 0;
    if (!socket.ReceiveWithin(data + done, length - done, options.TimeoutMs, got)) {
      if (!options.KeepWaitingInFrame || !options.Stop) return false;
      continue;
    }
    if (got == 0) return false;  // the peer ended the stream
    done += got;
  }
  return true;
}

}  // namespace

TReceiveResult ReceiveFrame(platform::TSocket& socket, std::vector<std::uint8_t>& frame,
                            const TReceiveOptions& options) {
  try {
    // Digest and total; the first read is the wait for the frame.
    std::uint8_t prefix[kEncipherOffset];
    std::size_t first = 0;
    if (!socket.ReceiveWithin(prefix, kEncipherOffset, options.TimeoutMs, first)) {
      return TReceiveResult::TimedOut;
    }
    if (first == 0) return TReceiveResult::Failed;  // the peer ended the stream
    if (options.Progress) options.Progress(0, 0);
    if (!ReadFrameBytes(socket, prefix + first, kEncipherOffset - first, options)) {
      return TReceiveResult::Failed;
    }
    TDigest digest{};
    std::memcpy(digest.data(), prefix, kDigestSize);
    if (!AcceptedDigest(digest, options.OwnDigest)) return TReceiveResult::Failed;
    const std::size_t total = Load32(prefix + kTotalOffset);
    if (total < kHeaderSize || total > kMaxFrameTotal) return TReceiveResult::Failed;

    frame.assign(prefix, prefix + kEncipherOffset);
    std::size_t have = kEncipherOffset;
    while (have < total) {
      // The buffer grows a piece at a time, with what arrives.
      const std::size_t piece = std::min(total - have, kBufferGrain);
      frame.resize(have + piece);
      if (!ReadFrameBytes(socket, frame.data() + have, piece, options)) {
        return TReceiveResult::Failed;
      }
      have += piece;
      if (options.Progress) options.Progress(have, total);
    }
    return TReceiveResult::Received;
  } catch (const platform::ESocketError&) {
    return TReceiveResult::Failed;
  }
}

bool SendFrame(platform::TSocket& socket, std::span<const std::uint8_t> frame,
               const TFrameProgress& progress) {
  try {
    if (progress) progress(0, frame.size());
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const std::size_t piece = std::min(frame.size() - sent, kBufferGrain);
      socket.SendAll(frame.data() + sent, piece);
      sent += piece;
      if (progress) progress(sent, frame.size());
    }
    return true;
  } catch (const platform::ESocketError&) {
    return false;
  }
}

}  // namespace korvel::wire
