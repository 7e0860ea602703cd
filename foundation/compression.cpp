#include "foundation/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace korvel {

namespace {

constexpr std::size_t kGrain = 256;
// zlib counts in uInt; larger buffers are fed in slices of this size.
constexpr std::size_t kMaxSlice = UINT_MAX;

std::size_t RoundUp(std::size_t n, std::size_t grain) {
  if (n > SIZE_MAX - (grain - 1)) return SIZE_MAX / grain * grain;
  return (n + grain - 1) / grain * grain;
}

std::string ZlibText(int result) {
  const char* text = zError(result);
  return text != nullptr ? text : "unknown error";
}

[[noreturn]] void ThrowDeflate(int result) {
  throw ECompressionError(KORVEL_COMPRESS, result, "Compression error: " + ZlibText(result));
}

[[noreturn]] void ThrowInflate(int result) {
  throw ECompressionError(KORVEL_UNCOMPRESS, result, "Decompression error: " + ZlibText(result));
}

// Hands zlib the next slice of input and the room left in the output.
void Feed(z_stream& stream, const std::uint8_t* input, std::size_t length, std::size_t& consumed,
          std::uint8_t* output, std::size_t capacity, std::size_t produced) {
  if (stream.avail_in == 0 && consumed < length) {
    std::size_t slice = std::min(length - consumed, kMaxSlice);
    stream.next_in = const_cast<Bytef*>(input + consumed);
    stream.avail_in = uInt(slice);
    consumed += slice;
  }
  stream.next_out = output + produced;
  stream.avail_out = uInt(std::min(capacity - produced, kMaxSlice));
}

std::size_t Produced(const z_stream& stream, const std::uint8_t* output) {
  return std::size_t(stream.next_out - output);
}

}  // namespace

ECompressionError::ECompressionError(ErrorCode engineCode, int zlibResult, const std::string& message)
    : std::runtime_error(message), engineCode_(engineCode), zlibResult_(zlibResult) {}

int DeflateCheck(int result) {
  if (result < 0) ThrowDeflate(result);
  return result;
}

int InflateCheck(int result) {
  if (result < 0) ThrowInflate(result);
  return result;
}

namespace {

// Deflates the whole input through an initialised stream into out from
// offset 0 (out grows, never shrinks); returns the bytes produced.
std::size_t DeflateRun(z_stream& stream, const std::uint8_t* in, std::size_t length,
                       std::vector<std::uint8_t>& out) {
  // Input plus a tenth plus 12, rounded to 256; never below zlib's own
  // bound, so one pass normally finishes and growth is only a safety net.
  std::size_t capacity = length + length / 10 + 12;
  if (capacity < length) capacity = SIZE_MAX;
  capacity = std::max<std::size_t>(RoundUp(capacity, kGrain),
                                   length <= ULONG_MAX ? deflateBound(&stream, uLong(length)) : 0);
  if (out.size() < capacity) out.resize(capacity);
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() + kGrain);
    Feed(stream, in, length, consumed, out.data(), out.size(), produced);
    int flush = (consumed == length) ? Z_FINISH : Z_NO_FLUSH;
    int result = deflate(&stream, flush);
    produced = Produced(stream, out.data());
    if (result == Z_STREAM_END) break;
    DeflateCheck(result);
  }
  return produced;
}

// Inflates one whole stream through an initialised stream into out from
// offset 0, at most maxOutput bytes; returns the bytes produced.
std::size_t InflateRun(z_stream& stream, const std::uint8_t* in, std::size_t length,
                       std::size_t maxOutput, std::vector<std::uint8_t>& out) {
  // One byte of room beyond the cap tells "exactly the cap" from "more".
  const std::size_t limit = maxOutput == SIZE_MAX ? SIZE_MAX : maxOutput + 1;
  const std::size_t step = std::max(RoundUp(length, kGrain), kGrain);
  if (out.size() < std::min(step, limit)) out.resize(std::min(step, limit));
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) ThrowInflate(Z_BUF_ERROR);
      // Geometric growth keeps a large result linear in time.
      std::size_t grow = std::max(step, out.size());
      std::size_t next = out.size() > limit - grow ? limit : out.size() + grow;
      out.resize(next);
    }
    Feed(stream, in, length, consumed, out.data(), out.size(), produced);
    int result = inflate(&stream, Z_NO_FLUSH);
    produced = Produced(stream, out.data());
    if (result == Z_STREAM_END) break;
    // Z_BUF_ERROR with a full buffer only means "give me room"; with room
    // left it means the input ran out before the stream ended. Anything
    // else but Z_OK (a preset dictionary included) is a failure.
    if (result == Z_BUF_ERROR && produced == out.size()) continue;
    if (result != Z_OK) ThrowInflate(result);
  }
  if (produced > maxOutput) ThrowInflate(Z_BUF_ERROR);
  return produced;
}

}  // namespace

std::vector<std::uint8_t> DeflateBuffer(const void* input, std::size_t length, int level) {
  const auto* in = static_cast<const std::uint8_t*>(input);
  static const std::uint8_t kEmpty = 0;
  if (in == nullptr) {
    if (length != 0) ThrowDeflate(Z_STREAM_ERROR);
    in = &kEmpty;
  }

  z_stream stream{};
  DeflateCheck(deflateInit(&stream, level));
  bool open = true;
  try {
    std::vector<std::uint8_t> out;
    const std::size_t produced = DeflateRun(stream, in, length, out);
    open = false;
    DeflateCheck(deflateEnd(&stream));
    out.resize(produced);
    out.shrink_to_fit();
    return out;
  } catch (...) {
    if (open) deflateEnd(&stream);
    throw;
  }
}

std::vector<std::uint8_t> InflateBuffer(const void* input, std::size_t length,
                                        std::size_t maxOutput) {
  const auto* in = static_cast<const std::uint8_t*>(input);
  if (in == nullptr && length != 0) ThrowInflate(Z_STREAM_ERROR);

  z_stream stream{};
  InflateCheck(inflateInit(&stream));
  bool open = true;
  try {
    std::vector<std::uint8_t> out;
    const std::size_t produced = InflateRun(stream, in, length, maxOutput, out);
    open = false;
    InflateCheck(inflateEnd(&stream));
    out.resize(produced);
    out.shrink_to_fit();
    return out;
  } catch (...) {
    if (open) inflateEnd(&stream);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Streams kept between buffers

struct TDeflater::TState {
  z_stream Stream{};
  int Level = 0;
};

TDeflater::TDeflater() = default;

TDeflater::~TDeflater() {
  if (state_) deflateEnd(&state_->Stream);
}

std::size_t TDeflater::Deflate(const void* input, std::size_t length, int level,
                               std::vector<std::uint8_t>& out) {
  const auto* in = static_cast<const std::uint8_t*>(input);
  static const std::uint8_t kEmpty = 0;
  if (in == nullptr) {
    if (length != 0) ThrowDeflate(Z_STREAM_ERROR);
    in = &kEmpty;
  }
  if (state_ && state_->Level != level) {
    deflateEnd(&state_->Stream);
    state_.reset();
  }
  if (!state_) {
    auto made = std::make_unique<TState>();
    DeflateCheck(deflateInit(&made->Stream, level));
    made->Level = level;
    state_ = std::move(made);
  } else {
    DeflateCheck(deflateReset(&state_->Stream));
  }
  state_->Stream.next_in = nullptr;
  state_->Stream.avail_in = 0;
  try {
    return DeflateRun(state_->Stream, in, length, out);
  } catch (...) {
    // A stream left half way is not reused.
    deflateEnd(&state_->Stream);
    state_.reset();
    throw;
  }
}

struct TInflater::TState {
  z_stream Stream{};
};

TInflater::TInflater() = default;

TInflater::~TInflater() {
  if (state_) inflateEnd(&state_->Stream);
}

std::size_t TInflater::Inflate(const void* input, std::size_t length, std::size_t maxOutput,
                               std::vector<std::uint8_t>& out) {
  const auto* in = static_cast<const std::uint8_t*>(input);
  if (in == nullptr && length != 0) ThrowInflate(Z_STREAM_ERROR);
  if (!state_) {
    auto made = std::make_unique<TState>();
    InflateCheck(inflateInit(&made->Stream));
    state_ = std::move(made);
  } else {
    InflateCheck(inflateReset(&state_->Stream));
  }
  state_->Stream.next_in = nullptr;
  state_->Stream.avail_in = 0;
  try {
    return InflateRun(state_->Stream, in, length, maxOutput, out);
  } catch (...) {
    inflateEnd(&state_->Stream);
    state_.reset();
    throw;
  }
}

}  // namespace korvel
