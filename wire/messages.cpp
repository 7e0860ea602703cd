/*
 * Turns the connect, reconnect, login, error and trailer structs into bytes and back. Each Write
 * adds its values to a TFrameWriter in a fixed order and the matching Read takes them in the same
 * order: parameters carry a length but no name, so a value added on one side alone shifts those
 * after it. Wrong widths and overruns surface as exceptions from TParamReader, while
 * ParseLoginBlock, FindRequestTrailer and TResultWish::Decode answer nullopt.
 */
#include "wire/messages.h"

#include <algorithm>
#include <cstring>

#include "wire/byte_order.h"

namespace korvel::wire {
namespace {

// Cuts to 255 characters: ReadText refuses a longer text by default, and the length byte of a
// login block can hold no more. A shorter or empty text passes through whole.
std::string_view Short(std::string_view text) { return text.substr(0, kMaxShortText); }

}  // namespace

// ---------------------------------------------------------------------------
// Connect and reconnect

void TConnectRequest::Write(TFrameWriter& writer) const {
  writer.AddInt64(Version);
  writer.AddBool(Encrypted);
  writer.AddText(Short(ClientName));
  writer.AddInt32(ClientId);
}

TConnectRequest TConnectRequest::Read(TParamReader& reader) {
  TConnectRequest request;
  request.Version = reader.ReadInt64();
  request.Encrypted = reader.ReadBool();
  request.ClientName = reader.ReadText();
  request.ClientId = reader.ReadInt32();
  return request;
}

void TConnectReply::Write(TFrameWriter& writer, std::int64_t clientVersion) const {
  writer.AddInt32(SessionId);
  writer.AddInt64(ServerVersion);
  if (clientVersion >= kVersionReplyForm) writer.AddInt32(ReplyForm);
  writer.AddText(Short(Product));
  if (Token) writer.AddParam(Token->data(), Token->size());
}

TConnectReply TConnectReply::Read(TParamReader& reader) {
  TConnectReply reply;
  reply.SessionId = reader.ReadInt32();
  reply.ServerVersion = reader.ReadInt64();
  // The reader gates on the server version it has just read, so that value must come first.
  // Without the parameter, 0 replaces the member's default of 3.
  reply.ReplyForm = reply.ServerVersion >= kVersionReplyForm ? reader.ReadInt32() : 0;
  // Read and not used; a server may leave it out.
  reply.Product = reader.AtEnd() ? std::string() : reader.ReadText();
  if (!reader.AtEnd()) {
    const std::span<const std::uint8_t> token = reader.Next();
    if (token.size() == kTokenSize) {
      reply.Token.emplace();
      std::copy(token.begin(), token.end(), reply.Token->begin());
    }
  }
  return reply;
}

void TReconnectRequest::Write(TFrameWriter& writer) const {
  writer.AddInt64(Version);
  writer.AddInt32(SessionId);
  writer.AddBool(Encrypted);
  writer.AddText(Short(ClientName));
  writer.AddInt32(ClientId);
  if (Token) writer.AddParam(Token->data(), Token->size());
}

TReconnectRequest TReconnectRequest::Read(TParamReader& reader) {
  TReconnectRequest request;
  request.Version = reader.ReadInt64();
  request.SessionId = reader.ReadInt32();
  request.Encrypted = reader.ReadBool();
  request.ClientName = reader.ReadText();
  request.ClientId = reader.ReadInt32();
  // A token takes 20 bytes, a 4-byte length word and 16 bytes. The size is tried on a copy of the
  // reader, so a parameter of another size, such as the 8-byte sequence number of a trailer, stays
  // unread in the caller's reader.
  if (reader.Remaining() >= 4 + kTokenSize) {
    TParamReader peek = reader;
    if (peek.Next().size() == kTokenSize) {
      const std::span<const std::uint8_t> token = reader.Next();
      request.Token.emplace();
      std::copy(token.begin(), token.end(), request.Token->begin());
    }
  }
  return request;
}

// ---------------------------------------------------------------------------
// Login block

std::vector<std::uint8_t> BuildLoginBlock(std::string_view user, std::string_view password) {
  user = Short(user);
  password = Short(password);
  const std::size_t used = user.size() + password.size() + 2;
  // Rounds up to a multiple of 8: "bob" and "secret" use 3 + 6 + 2 = 11 bytes and get a block of
  // 16, the last 5 zero. Two texts of 255 use exactly 512, within kMaxLoginBlock.
  std::vector<std::uint8_t> block((used + 7) / 8 * 8, 0);
  std::size_t at = 0;
  block[at++] = static_cast<std::uint8_t>(user.size());
  std::memcpy(block.data() + at, user.data(), user.size());
  at += user.size();
  block[at++] = static_cast<std::uint8_t>(password.size());
  std::memcpy(block.data() + at, password.data(), password.size());
  return block;
}

std::optional<TLoginCredentials> ParseLoginBlock(std::span<const std::uint8_t> block) {
  TLoginCredentials credentials;
  std::size_t at = 0;
  for (std::string* text : {&credentials.User, &credentials.Password}) {
    if (at >= block.size()) return std::nullopt;
    const std::size_t length = block[at++];
    // The position is already past the length byte and at most block.size(), so the subtraction
    // cannot wrap. Bytes left after the password are not looked at.
    if (length > block.size() - at) return std::nullopt;
    text->assign(block.begin() + static_cast<std::ptrdiff_t>(at),
                 block.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return credentials;
}

// ---------------------------------------------------------------------------
// Error reply

void TErrorReply::Write(TFrameWriter& writer, std::int64_t clientVersion) const {
  // All eight texts go out even when empty, because Read takes exactly eight before it comes to
  // the numbers.
  for (const std::string& text : Texts) writer.AddText(Short(text));
  if (clientVersion >= kVersionErrorNumbers) {
    writer.AddInt32(Numbers[0]);
    writer.AddInt32(Numbers[1]);
  }
}

TErrorReply TErrorReply::Read(TParamReader& reader, std::int64_t serverVersion) {
  TErrorReply reply;
  for (std::string& text : reply.Texts) text = reader.ReadText();
  if (serverVersion >= kVersionErrorNumbers) {
    reply.Numbers[0] = reader.ReadInt32();
    reply.Numbers[1] = reader.ReadInt32();
  }
  return reply;
}

// ---------------------------------------------------------------------------
// Trailer

void AddRequestTrailer(TFrameWriter& writer, const TRequestTrailer& trailer) {
  writer.AddInt64(static_cast<std::int64_t>(trailer.Sequence));
  std::uint8_t token[sizeof(kTokenTag) + kTokenSize];
  std::memcpy(token, kTokenTag, sizeof(kTokenTag));
  std::memcpy(token + sizeof(kTokenTag), trailer.Token.data(), kTokenSize);
  writer.AddParam(token, sizeof(token));
}

std::optional<TRequestTrailer> FindRequestTrailer(std::span<const std::uint8_t> payload) {
  // Walk the parameters from the start: only that tells where the last two
  // begin.
  std::span<const std::uint8_t> last;
  // Stays empty when the payload has fewer than two parameters, so the size test below turns such
  // a payload down. With parameters of 4, 8 and 20 bytes the walk ends with beforeLast on the 8
  // and last on the 20.
  std::span<const std::uint8_t> beforeLast;
  TParamReader reader(payload);
  try {
    while (!reader.AtEnd()) {
      beforeLast = last;
      last = reader.Next();
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (beforeLast.size() != 8 || last.size() != sizeof(kTokenTag) + kTokenSize ||
      std::memcmp(last.data(), kTokenTag, sizeof(kTokenTag)) != 0) {
    return std::nullopt;
  }
  TRequestTrailer trailer;
  trailer.Sequence = Load64(beforeLast.data());
  std::memcpy(trailer.Token.data(), last.data() + sizeof(kTokenTag), kTokenSize);
  return trailer;
}

bool CarriesTrailer(std::uint16_t code) { return code != 1 && code != 780; }

std::array<std::uint8_t, kResultWishSize> TResultWish::Encode() const {
  std::array<std::uint8_t, kResultWishSize> bytes{};
  std::memcpy(bytes.data(), kResultWishTag, sizeof(kResultWishTag));
  // Rows lie at 4, Bytes at 8 and the stamp at 12 to 19, which fills kResultWishSize; Decode
  // repeats these offsets and must change with them.
  Store32(bytes.data() + 4, static_cast<std::uint32_t>(Rows));
  Store32(bytes.data() + 8, static_cast<std::uint32_t>(Bytes));
  Store64(bytes.data() + 12, DefinitionsStamp);
  return bytes;
}

std::optional<TResultWish> TResultWish::Decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kResultWishSize ||
      std::memcmp(bytes.data(), kResultWishTag, sizeof(kResultWishTag)) != 0) {
    return std::nullopt;
  }
  TResultWish wish;
  wish.Rows = static_cast<std::int32_t>(Load32(bytes.data() + 4));
  wish.Bytes = static_cast<std::int32_t>(Load32(bytes.data() + 8));
  wish.DefinitionsStamp = Load64(bytes.data() + 12);
  return wish;
}

std::uint64_t DefinitionsStamp(std::span<const std::uint8_t> bytes) {
  // Eight bytes a step, each mixed in by a multiply and a shift: cheap next
  // to sending the bytes, and any change of a byte or of the length shows.
  constexpr std::uint64_t kMultiplier = 0xff51afd7ed558ccdULL;
  // The length goes into the seed because the tail is padded with zeros: the inputs 01 and 01 00
  // give the same tail word and differ only here.
  std::uint64_t hash = 0x9e3779b97f4a7c15ULL ^ (bytes.size() * kMultiplier);
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  auto mix = [&](std::uint64_t word) {
    // Multiplying by an odd number and the xor with the shifted upper half can both be undone, so
    // a difference made by one word is not lost when equal words follow.
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 32;
  };
  for (; left >= 8; left -= 8, at += 8) mix(Load64(at));
  if (left > 0) {
    std::uint8_t tail[8] = {};
    std::memcpy(tail, at, left);
    mix(Load64(tail));
  }
  hash ^= hash >> 29;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 32;
  return hash == 0 ? 1 : hash;
}

}  // namespace korvel::wire
