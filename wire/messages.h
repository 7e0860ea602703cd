#pragma once

// The payloads both sides must agree on beyond the header
// (docs/formats/protocol.md): connect and reconnect, the login block, the
// error reply, the callback kinds and the request trailer. Each has a
// writer and a reader so that the client and the server use the same
// layout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/frame.h"
#include "wire/param_reader.h"

namespace korvel::wire {

inline constexpr std::size_t kTokenSize = 16;
using TReconnectToken = std::array<std::uint8_t, kTokenSize>;

// ---- Connect (0) and reconnect (10). Our server ends its connect reply with
// a random reconnect token of its own and refuses a reconnect that does not
// return it; peers that read only the values before it ignore it.
struct TConnectRequest {
  std::int64_t Version = kProtocolVersion;
  bool Encrypted = false;
  std::string ClientName;  // computer name + decimal process id
  std::int32_t ClientId = 0;

  void Write(TFrameWriter& writer) const;
  static TConnectRequest Read(TParamReader& reader);
};

struct TConnectReply {
  std::int32_t SessionId = 0;
  std::int64_t ServerVersion = kProtocolVersion;
  std::int32_t ReplyForm = 3;  // only to clients of kVersionReplyForm on
  std::string Product = "KORVELVCLCS";
  std::optional<TReconnectToken> Token;

  void Write(TFrameWriter& writer, std::int64_t clientVersion) const;
  static TConnectReply Read(TParamReader& reader);
};

struct TReconnectRequest {
  std::int64_t Version = kProtocolVersion;
  std::int32_t SessionId = 0;
  bool Encrypted = false;
  std::string ClientName;
  std::int32_t ClientId = 0;
  std::optional<TReconnectToken> Token;

  void Write(TFrameWriter& writer) const;
  static TReconnectRequest Read(TParamReader& reader);
};

// ---- Login (20): the block before enciphering. A length byte and the user
// name, a length byte and the password, zeros up to a multiple of 8. Names
// longer than 255 characters are cut.
std::vector<std::uint8_t> BuildLoginBlock(std::string_view user, std::string_view password);
// The user and password of a deciphered block; nullopt when a length byte
// points past the block.
struct TLoginCredentials {
  std::string User;
  std::string Password;
};
std::optional<TLoginCredentials> ParseLoginBlock(std::span<const std::uint8_t> block);
// The login block may not be longer than this (two short strings, padded).
inline constexpr std::size_t kMaxLoginBlock = 520;

// ---- Error reply (any result code but 0 and 11284): eight texts, then two
// int32 for clients (and from servers) of kVersionErrorNumbers on.
struct TErrorReply {
  std::array<std::string, 8> Texts;
  std::int32_t Numbers[2] = {0, 0};

  void Write(TFrameWriter& writer, std::int64_t clientVersion) const;
  static TErrorReply Read(TParamReader& reader, std::int64_t serverVersion);
};

// ---- Callbacks (result code 11284): the first parameter is the int16 kind.
enum TCallbackKind : std::int16_t {
  kCallbackPassword = 0,         // -> int32 retry
  kCallbackRecordFilter = 1,     // record, int32 record number, [int32 filter handle]
                                 //   -> int32 accept
  kCallbackProgress = 2,         // int16 percent
  kCallbackQueryProgress = 3,    // int16 percent, byte abort -> byte abort
  kCallbackProgressMessage = 4,  // text, int16 percent
  kCallbackMessage = 5,          // text
  kCallbackDataLoss = 6,         // byte cause, text, byte continue, byte stop asking
                                 //   -> byte continue, byte stop asking
  kCallbackProcedureProgress = 7,  // text, int16 percent, byte abort -> byte abort
  kCallbackRecordError = 8,      // two values, int32, byte, [byte], error -> byte action
};
inline constexpr std::int16_t kLastCallbackKind = 8;

// ---- The request trailer: two parameters after a request's own ones, the
// int64 sequence number of the request and the session's reconnect token
// (the tag "KVRT" and 16 bytes). A peer that reads only the parameters it
// knows ignores them; a server that knows them answers a repeated sequence
// number from its saved reply instead of doing the work twice.
inline constexpr char kTokenTag[4] = {'K', 'V', 'R', 'T'};

struct TRequestTrailer {
  std::uint64_t Sequence = 0;
  TReconnectToken Token{};
};
void AddRequestTrailer(TFrameWriter& writer, const TRequestTrailer& trailer);
// The trailer of a payload when its last two parameters are one; nullopt
// for a payload without one (or one that does not parse).
std::optional<TRequestTrailer> FindRequestTrailer(std::span<const std::uint8_t> payload);
// Whether requests of this code carry the trailer (not the ping and not a
// callback answer, which are never resent).
bool CarriesTrailer(std::uint16_t code);

// ---- What our client asks of a SELECT's execution (810): one parameter
// after the request's own values and before the trailer, the tag "KVRX",
// int32 rows and int32 bytes of the first block of the result wanted with
// the reply (0 rows: none), and the uint64 stamp of the result definitions
// the client holds from the statement's last run (0: none). A server that
// reads only its own parameters ignores it, as it ignores the trailer.
inline constexpr char kResultWishTag[4] = {'K', 'V', 'R', 'X'};
inline constexpr std::size_t kResultWishSize = 20;

struct TResultWish {
  std::int32_t Rows = 0;
  std::int32_t Bytes = 0;
  std::uint64_t DefinitionsStamp = 0;

  std::array<std::uint8_t, kResultWishSize> Encode() const;
  // nullopt when the parameter is not a wish (its size or tag differ).
  static std::optional<TResultWish> Decode(std::span<const std::uint8_t> bytes);
};

// A digest of table definitions as they travel (their parameters, length
// words included), so each side can tell the same definitions again; never
// 0, which stands for none.
std::uint64_t DefinitionsStamp(std::span<const std::uint8_t> bytes);

}  // namespace korvel::wire
