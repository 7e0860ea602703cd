#include "wire/frame_io.h"

#include <algorithm>
#include <cstring>

#include "wire/byte_order.h"
#include "wire/frame.h"

namespace korvel::wire {
namespace {

// Waits for readiness by the options' rule; false when the frame is lost.
bool WaitForMore(platform::TSocket& socket, const TReceiveOptions& options) {
  for (;;) {
    if (socket.WaitReadable(options.TimeoutMs) == platform::TSocketWait::Ready) return true;
    if (!options.KeepWaitingInFrame || !options.Stop || options.Stop()) return false;
  }
}

}  // namespace

TReceiveResult ReceiveFrame(platform::TSocket& socket, std::vector<std::uint8_t>& frame,
                            const TReceiveOptions& options) {
  try {
    if (socket.WaitReadable(options.TimeoutMs) == platform::TSocketWait::TimedOut) {
      return TReceiveResult::TimedOut;
    }
    std::uint8_t prefix[kEncipherOffset];
    if (options.Progress) options.Progress(0, 0);
    if (socket.ReceiveExact(prefix, kDigestSize, options.TimeoutMs) != kDigestSize) {
      return TReceiveResult::Failed;
    }
    TDigest digest{};
    std::memcpy(digest.data(), prefix, kDigestSize);
    if (!AcceptedDigest(digest, options.OwnDigest)) return TReceiveResult::Failed;
    if (!WaitForMore(socket, options)) return TReceiveResult::Failed;
    if (socket.ReceiveExact(prefix + kTotalOffset, 4, options.TimeoutMs) != 4) {
      return TReceiveResult::Failed;
    }
    const std::size_t total = Load32(prefix + kTotalOffset);
    if (total < kHeaderSize || total > kMaxFrameTotal) return TReceiveResult::Failed;

    frame.assign(prefix, prefix + kEncipherOffset);
    std::size_t have = kEncipherOffset;
    while (have < total) {
      if (options.Stop && options.Stop()) return TReceiveResult::Failed;
      if (!WaitForMore(socket, options)) return TReceiveResult::Failed;
      const std::size_t piece = std::min(total - have, kBufferGrain);
      frame.resize(have + piece);
      const std::size_t got = socket.ReceiveSome(frame.data() + have, piece);
      if (got == 0) return TReceiveResult::Failed;  // the peer ended the stream
      have += got;
      frame.resize(have);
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
