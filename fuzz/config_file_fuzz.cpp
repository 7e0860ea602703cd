// The server configuration's reader. The first byte picks the version the
// body claims (the layouts differ by version); the rest is the plain body.
// Any bytes must either load or raise the corrupt-file error, never crash or
// hang; a body that loads writes back to a body that loads to the same data.
// With the top bit of the first byte set, the rest is a whole sealed file
// image instead, opened with the default key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/config_body.h"
#include "server/configuration.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  if (size == 0) return 0;
  static const std::int64_t kVersions[] = {40000, 40400, 40500, 40800, 40900,
                                           42200, 42300, kConfigVersion};
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 0x80) != 0) {
    static TDataEngine engine;
    static TConfiguration config(engine, nullptr);
    try {
      CheckConfigInvariants(config.OpenImage(rest));
    } catch (const EKORVELEngineError&) {
    }
    return 0;
  }
  const std::int64_t version = kVersions[data[0] % 8];
  TConfigData loaded;
  try {
    loaded = DecodeConfigBody(rest, version);
  } catch (const EKORVELEngineError&) {
    return 0;
  }
  CheckConfigInvariants(loaded);
  // Compared as bytes: a stored date may be a NaN, which equals nothing.
  const auto written = EncodeConfigBody(loaded);
  if (EncodeConfigBody(DecodeConfigBody(written, kConfigVersion)) != written) std::abort();
  return 0;
}
