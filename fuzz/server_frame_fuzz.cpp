// The server's unpacking of a received request: any bytes must unpack or
// raise the wire error or the engine's decompression error, never crash,
// hang or inflate past the cap. The first byte picks plain or enciphered
// (with a fixed key); the rest is the frame as it came off the socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/frame_codec.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "wire/param_reader.h"
#include "wire/wire_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  if (size == 0) return 0;
  static TDataEngine engine;
  static TEngineFrameCipher cipher(engine, MD5String("quillonmarv"));
  static TEngineFrameCompressor compressor(engine);
  compressor.SetCap(64 * 1024);
  std::vector<std::uint8_t> frame(data + 1, data + size);
  try {
    const wire::TDecodedFrame request =
        UnpackRequestFrame(std::move(frame), (data[0] & 1) != 0 ? &cipher : nullptr, compressor);
    if (request.PayloadLength > 64 * 1024 && request.Header.Compression % 10 != 0) std::abort();
    if (request.Header.Compression >= 100) std::abort();
    wire::TParamReader reader(request.Payload());
    while (!reader.AtEnd()) (void)reader.Next(255);
  } catch (const wire::EWireError&) {
  } catch (const EKORVELEngineError&) {
  }
  return 0;
}
