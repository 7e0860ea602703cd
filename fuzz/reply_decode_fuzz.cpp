// Reply frames from a server: the remote session's decoder must refuse
// every malformed frame with the engine's own error (11276 or 15002) and
// never crash, hang or allocate beyond the bytes that arrived or the
// inflation cap. The first input byte picks the reading: bit 0 deciphers
// with the default encryption password, bit 1 reads as from a server older
// than the error numbers; the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/md5.h"
#include "storage/session/data_session.h"
#include "storage/session/remote_session.h"
#include "wire/frame.h"
#include "wire/messages.h"
#include "wire/param_reader.h"
#include "wire/wire_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::int64_t version = (mode & 2) != 0 ? 40800 : wire::kProtocolVersion;
  std::vector<std::uint8_t> frame(data + 1, data + size);
  try {
    wire::TBlowfishFrameCipher cipher(MD5String("quillonmarv"));
    const wire::TDecodedFrame reply =
        wire::DecodeFrame(std::move(frame), (mode & 1) != 0 ? &cipher : nullptr);
    const std::span<const std::uint8_t> payload = reply.Payload();
    // Each reading the session makes of a reply, over the same payload.
    try {
      (void)ReadReplyValues(payload);
    } catch (const wire::EWireError&) {
    }
    try {
      wire::TParamReader reader(payload);
      TRemoteCallback callback;
      (void)ReadRemoteCallback(reader, version, callback);
    } catch (const wire::EWireError&) {
    }
    try {
      wire::TParamReader reader(payload);
      (void)wire::TErrorReply::Read(reader, version);
    } catch (const wire::EWireError&) {
    }
    try {
      wire::TParamReader reader(payload);
      (void)wire::TConnectReply::Read(reader);
    } catch (const wire::EWireError&) {
    }
    try {
      wire::TParamReader reader(payload);
      (void)reader.ReadTextList();
    } catch (const wire::EWireError&) {
    }
    (void)wire::FindRequestTrailer(payload);
    (void)wire::ParseLoginBlock(payload);
  } catch (const wire::EWireError&) {
  }
  return 0;
}
