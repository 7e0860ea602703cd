/*
 * Builds server reply frames with the wire layer's own writer and puts the reply decoder target's
 * mode byte before each one. Every lambda fills in the parameters of one kind of reply, and Seed
 * runs it between Begin and Finish, which packs the frame.
 */
#include "fuzz/reply_seeds.h"

#include "foundation/md5.h"
#include "wire/frame.h"
#include "wire/messages.h"

namespace korvel::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The mode byte, then the frame the writer packs.
Bytes Seed(std::uint8_t mode, std::uint16_t code, int compression,
           const std::function<void(wire::TFrameWriter&)>& values) {
  wire::TFrameWriter writer;
  writer.Begin(code);
  values(writer);
  wire::TBlowfishFrameCipher cipher(MD5String("quillonmarv"));
  wire::TPackOptions options;
  options.Digest = MD5String("PWWGKR_YLV");
  options.Compression = compression;
  // Bit 0 of the mode also tells the target to decipher, so both sides must derive the cipher from
  // the same password.
  options.Cipher = (mode & 1) != 0 ? &cipher : nullptr;
  const std::span<const std::uint8_t> frame = writer.Finish(options);
  // Braces make a one-byte vector holding the mode; parentheses would make a vector of that many
  // zero bytes.
  Bytes seed{mode};
  seed.insert(seed.end(), frame.begin(), frame.end());
  return seed;
}

}  // namespace

void WriteReplySeeds(const std::function<void(const std::string&, const Bytes&)>& save) {
  const auto connect = [](wire::TFrameWriter& w) {
    wire::TConnectReply reply;
    reply.SessionId = 12;
    reply.Write(w, 42600);
  };
  const auto error = [](wire::TFrameWriter& w) {
    wire::TErrorReply reply;
    reply.Texts = {"u", "Sales", "Customer", "Name", "ByName", "detail", "", ""};
    reply.Numbers[0] = 3;
    reply.Write(w, 42600);
  };
  const auto names = [](wire::TFrameWriter& w) {
    const std::vector<std::string> list = {"Customer", "Orders", "Items"};
    w.AddTextList(list);
  };
  const auto dataLoss = [](wire::TFrameWriter& w) {
    w.AddInt16(6);
    w.AddByte(1);
    w.AddText("Field");
    w.AddByte(1);
    w.AddByte(0);
  };
  const auto applyError = [&](wire::TFrameWriter& w) {
    w.AddInt16(8);
    w.AddText("record one");
    w.AddText("record two");
    w.AddInt32(4);
    w.AddByte(1);
    w.AddByte(0);
    // The apply error ends with a complete error reply, written into the same frame after its own
    // fields.
    error(w);
  };
  const auto procedure = [](wire::TFrameWriter& w) {
    w.AddInt16(7);
    w.AddText("step");
    w.AddInt16(50);
    w.AddByte(0);
  };
  const auto big = [](wire::TFrameWriter& w) { w.AddParam(std::vector<std::uint8_t>(5000, 'x')); };
  for (std::uint8_t mode : {0, 1}) {
    const std::string tag = mode == 0 ? "plain" : "enciphered";
    save("connect_" + tag, Seed(mode, 0, 0, connect));
    save("error_" + tag, Seed(mode, 8708, 0, error));
    // The frame is still written for version 42600; only the mode byte changes, to 2 or 3, which
    // makes the target read it as version 40800.
    save("error_old_" + tag, Seed(static_cast<std::uint8_t>(mode | 2), 8708, 0, error));
    save("names_" + tag, Seed(mode, 0, 6, names));
    save("data_loss_" + tag, Seed(mode, 11284, 0, dataLoss));
    save("apply_error_" + tag, Seed(mode, 11284, 1, applyError));
    save("procedure_" + tag, Seed(mode, 11284, 0, procedure));
    save("compressed_" + tag, Seed(mode, 0, 9, big));
  }
}

}  // namespace korvel::fuzz
