#pragma once

// Frames over a socket, for both sides: sending in pieces of at most
// kBufferGrain bytes, and receiving one frame with readiness waits, the
// digest check and a bounded total length. The receive buffer grows with
// the bytes that actually arrive, so a peer's claimed total never sizes an
// allocation by itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "foundation/md5.h"
#include "platform/socket.h"

namespace korvel::wire {

// The numbers are the ones the session and the server test for.
enum class TReceiveResult : int { TimedOut = 0, Received = 1, Failed = 2 };

// Bytes so far and the frame's total.
using TFrameProgress = std::function<void(std::size_t bytes, std::size_t total)>;

struct TReceiveOptions {
  TDigest OwnDigest{};
  // Each wait for readiness; < 0 waits without limit.
  int TimeoutMs = -1;
  // Client: a wait that runs out inside a frame fails it. Server: the wait
  // repeats while Stop says no (it must be set then).
  bool KeepWaitingInFrame = false;
  std::function<bool()> Stop;
  TFrameProgress Progress;
};

// TimedOut: nothing arrived in time. Failed: a short read, a wrong digest, a
// total below the header or above kMaxFrameTotal, or a socket error. On
// Received, `frame` holds exactly the total length.
TReceiveResult ReceiveFrame(platform::TSocket& socket, std::vector<std::uint8_t>& frame,
                            const TReceiveOptions& options);

// Sends the whole frame in pieces; false when the connection failed before
// all of it went out (never raises, never SIGPIPE).
[[nodiscard]] bool SendFrame(platform::TSocket& socket, std::span<const std::uint8_t> frame,
                             const TFrameProgress& progress = {});

}  // namespace korvel::wire
