#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error_codes.h"

namespace korvel {

// A failed zlib call. The message is "Compression error: <zlib text>" or
// "Decompression error: <zlib text>"; EngineCode() is the engine error the
// compression service raises for it.
class ECompressionError : public std::runtime_error {
 public:
  ECompressionError(ErrorCode engineCode, int zlibResult, const std::string& message);

  ErrorCode EngineCode() const noexcept { return engineCode_; }
  int ZlibResult() const noexcept { return zlibResult_; }

 private:
  ErrorCode engineCode_;
  int zlibResult_;
};

// Compresses a whole buffer into one zlib stream (RFC 1950) at `level`
// (0..9). Throws ECompressionError (KORVEL_COMPRESS) on failure.
std::vector<std::uint8_t> DeflateBuffer(const void* input, std::size_t length, int level);

// Decompresses one whole zlib stream. The input may come from a file or the
// network, so the caller states the largest output it accepts; a larger
// result, a truncated or corrupt stream, one that needs a preset dictionary,
// or any other zlib failure throws ECompressionError (KORVEL_UNCOMPRESS).
// Bytes after the end of the stream are ignored.
std::vector<std::uint8_t> InflateBuffer(const void* input, std::size_t length,
                                        std::size_t maxOutput);

// A deflate stream kept from buffer to buffer (one per connection, say):
// the state zlib sets up for a level is made once and reset for each
// buffer, and the output goes into the caller's vector, which only grows,
// so a steady run of buffers allocates nothing.
class TDeflater {
 public:
  TDeflater();
  ~TDeflater();
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  // The whole input as one zlib stream (the bytes DeflateBuffer gives) in
  // out[0, n); returns n. Throws ECompressionError (KORVEL_COMPRESS).
  std::size_t Deflate(const void* input, std::size_t length, int level,
                      std::vector<std::uint8_t>& out);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// The inflating twin of TDeflater, with InflateBuffer's checks.
class TInflater {
 public:
  TInflater();
  ~TInflater();
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;

  // One whole zlib stream into out[0, n); returns n. Throws
  // ECompressionError (KORVEL_UNCOMPRESS) as InflateBuffer does.
  std::size_t Inflate(const void* input, std::size_t length, std::size_t maxOutput,
                      std::vector<std::uint8_t>& out);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// Return a non-negative zlib result unchanged; throw for a negative one.
int DeflateCheck(int result);
int InflateCheck(int result);

}  // namespace korvel
