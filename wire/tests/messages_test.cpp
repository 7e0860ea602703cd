/*
 * Checks the message bodies that travel inside frames: the login block, connect and reconnect, the
 * error reply, the request trailer, the result wish and the definitions stamp. Most tests write a
 * message with a TFrameWriter and read it back from the writer's open payload, without Finish, so
 * compression and framing play no part. The login block and the result wish are byte arrays built
 * on their own. Several messages change shape with the protocol version or have optional parts, so
 * the tests also pin what a reader gets when a part is absent.
 */
#include "wire/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/wire_error.h"

namespace korvel::wire {
namespace {

// Reads what the writer holds so far, with no need for Finish. The tests are done with such a
// reader before they call Begin on its writer again, because the payload is then replaced.
TParamReader ReaderOf(const TFrameWriter& writer) { return TParamReader(writer.Payload()); }

TEST(LoginBlock, BytesArePaddedToEight) {
  const std::vector<std::uint8_t> block = BuildLoginBlock("admin", "secret");
  // Each text has one length byte before it: 1 + 5 + 1 + 6 is 13, and three zero bytes bring the
  // block to 16.
  const std::vector<std::uint8_t> expected = {5,   'a', 'd', 'm', 'i', 'n', 6, 's',
                                              'e', 'c', 'r', 'e', 't', 0,   0, 0};
  EXPECT_EQ(block, expected);
  // Two empty texts take 2 bytes and pad to 8; abc with def is exactly 8 and gets no padding, and
  // one letter more gives 16. A length byte cannot go above 255, so the 300-letter user is cut to
  // 255: 1 + 255 + 1 + 1 is 258, padded to 264.
  const struct {
    std::string User, Password;
    std::size_t Length;
  } cases[] = {{"", "", 8}, {"abc", "def", 8}, {"abc", "defg", 16}, {"u", "", 8},
               {std::string(255, 'u'), std::string(255, 'p'), 512},
               {std::string(300, 'u'), "p", 264}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> b = BuildLoginBlock(c.User, c.Password);
    EXPECT_EQ(b.size(), c.Length) << c.User.size() << "/" << c.Password.size();
    EXPECT_LE(b.size(), kMaxLoginBlock);
    const auto back = ParseLoginBlock(b);
    ASSERT_TRUE(back.has_value());
    // The cut is silent: parsing gives back the first 255 characters and no sign that there were
    // more.
    EXPECT_EQ(back->User, c.User.substr(0, 255));
    EXPECT_EQ(back->Password, c.Password.substr(0, 255));
  }
}

TEST(LoginBlock, EncipheredWithTheDigestOfThePasswordItDeciphersBack) {
  std::vector<std::uint8_t> block = BuildLoginBlock("admin", "secret");
  const std::vector<std::uint8_t> plain = block;
  // Encipher works in place, so plain keeps a copy to compare with. Blowfish has blocks of eight
  // bytes, which the padding of the login block fits.
  TBlowfishFrameCipher cipher(MD5String("quillonmarv"));
  cipher.Encipher(block.data(), block.size());
  EXPECT_NE(block, plain);
  TBlowfishFrameCipher server(MD5String("quillonmarv"));
  server.Decipher(block.data(), block.size());
  EXPECT_EQ(block, plain);
  // A wrong key raises nothing here and only yields other bytes, so whoever deciphers a block has
  // to judge its content.
  TBlowfishFrameCipher wrong(MD5String("other"));
  std::vector<std::uint8_t> sealed = plain;
  cipher.Encipher(sealed.data(), sealed.size());
  wrong.Decipher(sealed.data(), sealed.size());
  EXPECT_NE(sealed, plain);
}

TEST(LoginBlock, ABlockWhoseLengthsRunPastItIsRefused) {
  // In turn: no bytes at all, a user of 3 with 2 bytes left, no length byte for the password, a
  // password of 7 with 1 byte left, and a user of 255 with none. The parser answers with an empty
  // optional and does not throw.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {}, {3, 'a', 'b'}, {1, 'a'}, {1, 'a', 7, 'p'}, {255}};
  for (const auto& block : bad) EXPECT_FALSE(ParseLoginBlock(block).has_value());
}

TEST(Handshake, ConnectRequestAndReplyByVersion) {
  TFrameWriter writer;
  writer.Begin(0);
  // Version is left alone, so the 42600 read back is the request's default.
  TConnectRequest request;
  request.Encrypted = true;
  request.ClientName = "HOST1234";
  request.ClientId = 77;
  request.Write(writer);
  TParamReader reader = ReaderOf(writer);
  const TConnectRequest back = TConnectRequest::Read(reader);
  EXPECT_EQ(back.Version, 42600);
  EXPECT_TRUE(back.Encrypted);
  EXPECT_EQ(back.ClientName, "HOST1234");
  EXPECT_EQ(back.ClientId, 77);
  EXPECT_TRUE(reader.AtEnd());

  // The reply form goes only to clients of 42300 on; a client reads it by the
  // server's version.
  const struct {
    std::int64_t Client;
    std::size_t Params;
  } cases[] = {{42200, 3}, {42300, 4}, {42600, 4}};
  for (const auto& c : cases) {
    writer.Begin(0);
    TConnectReply reply;
    reply.SessionId = 5;
    // Write goes by the client's version and Read by the server version in the reply, so the two
    // are chosen to agree: a client of 42200 is paired with a server of 42200, and the reply form
    // is absent on both counts.
    reply.ServerVersion = c.Client >= 42300 ? 42600 : 42200;
    reply.Write(writer, c.Client);
    TParamReader r = ReaderOf(writer);
    // Skip passes over a parameter without regard to its type, so this counts what was sent before
    // Read gives it a meaning.
    std::size_t count = 0;
    while (!r.AtEnd()) {
      r.Skip();
      ++count;
    }
    EXPECT_EQ(count, c.Params) << c.Client;
    TParamReader read = ReaderOf(writer);
    const TConnectReply got = TConnectReply::Read(read);
    EXPECT_EQ(got.SessionId, 5);
    // A reply form that was not sent reads as 0.
    EXPECT_EQ(got.ReplyForm, c.Client >= 42300 ? 3 : 0);
    EXPECT_EQ(got.Product, "KORVELVCLCS");
  }
}

// Encrypted is not set and must come back false, and the negative client id shows that the sign
// survives.
TEST(Handshake, ReconnectRequestRoundTrips) {
  TFrameWriter writer;
  writer.Begin(10);
  TReconnectRequest request;
  request.SessionId = 9;
  request.ClientName = "H1";
  request.ClientId = -3;
  request.Write(writer);
  TParamReader reader = ReaderOf(writer);
  const TReconnectRequest back = TReconnectRequest::Read(reader);
  EXPECT_EQ(back.SessionId, 9);
  EXPECT_FALSE(back.Encrypted);
  EXPECT_EQ(back.ClientName, "H1");
  EXPECT_EQ(back.ClientId, -3);
}

// The reconnect token: last in the connect reply, after the client id in a
// reconnect, with the trailer still found after it; absent, nothing is read.
TEST(Handshake, ReconnectTokenTravelsBothWays) {
  TReconnectToken token{};
  // Steps of 7 make the token's bytes differ, so a shifted or reordered token cannot compare
  // equal.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (const bool withToken : {false, true}) {
    SCOPED_TRACE(withToken);
    TFrameWriter writer;
    writer.Begin(0);
    TConnectReply reply;
    if (withToken) reply.Token = token;
    reply.Write(writer, 42600);
    TParamReader read = ReaderOf(writer);
    const TConnectReply got = TConnectReply::Read(read);
    EXPECT_EQ(got.Product, "KORVELVCLCS");
    EXPECT_EQ(got.Token.has_value(), withToken);
    if (withToken) {
      EXPECT_EQ(*got.Token, token);
    }

    writer.Begin(10);
    TReconnectRequest request;
    request.SessionId = 9;
    request.ClientName = "H1";
    request.ClientId = 4;
    if (withToken) request.Token = token;
    request.Write(writer);
    // The trailer puts an eight-byte sequence and a tagged token behind the request. Without a
    // reconnect token, that sequence stands right after the client id, and Read must not take it
    // for the token.
    AddRequestTrailer(writer, {3, token});
    TParamReader reader = ReaderOf(writer);
    const TReconnectRequest back = TReconnectRequest::Read(reader);
    EXPECT_EQ(back.Token.has_value(), withToken);
    if (withToken) {
      EXPECT_EQ(*back.Token, token);
    }
    EXPECT_EQ(back.ClientId, 4);
    const auto trailer = FindRequestTrailer(writer.Payload());
    ASSERT_TRUE(trailer.has_value());
    EXPECT_EQ(trailer->Sequence, 3u);
  }
}

TEST(ErrorReply, EightTextsAndTwoNumbersFromVersion40900) {
  TErrorReply reply;
  for (int i = 0; i < 8; ++i) reply.Texts[i] = "text" + std::to_string(i + 1);
  reply.Numbers[0] = 12;
  reply.Numbers[1] = 34;
  // Write and Read must be given the same version, as it decides whether the two numbers are there
  // at all. At 40800 they are left out and read as 0.
  for (std::int64_t version : {40800, 40900, 42600}) {
    TFrameWriter writer;
    writer.Begin(8708);
    reply.Write(writer, version);
    TParamReader reader = ReaderOf(writer);
    const TErrorReply back = TErrorReply::Read(reader, version);
    EXPECT_EQ(back.Texts, reply.Texts);
    EXPECT_EQ(back.Numbers[0], version >= 40900 ? 12 : 0);
    EXPECT_EQ(back.Numbers[1], version >= 40900 ? 34 : 0);
    EXPECT_TRUE(reader.AtEnd());
  }
  // Seven texts are one short. The missing one is not replaced by an empty text; the read fails as
  // a whole.
  TFrameWriter shortReply;
  shortReply.Begin(8708);
  for (int i = 0; i < 7; ++i) shortReply.AddText("x");
  TParamReader reader = ReaderOf(shortReply);
  EXPECT_THROW((void)TErrorReply::Read(reader, 42600), EWireError);
}

TEST(Trailer, FoundOnlyWhenTheLastTwoParametersAreOne) {
  TRequestTrailer trailer;
  // Eight different bytes, so a sequence stored in one byte order and read in the other would not
  // match.
  trailer.Sequence = 0x0102030405060708ull;
  for (std::size_t i = 0; i < kTokenSize; ++i) trailer.Token[i] = static_cast<std::uint8_t>(i + 1);
  TFrameWriter writer;
  writer.Begin(450);
  writer.AddInt32(3);
  writer.AddText("Customer");
  AddRequestTrailer(writer, trailer);
  const auto found = FindRequestTrailer(writer.Payload());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Sequence, trailer.Sequence);
  EXPECT_EQ(found->Token, trailer.Token);
  // A reader that knows only the request's own parameters reads them and
  // stops; the trailer does not disturb it.
  TParamReader reader(writer.Payload());
  EXPECT_EQ(reader.ReadInt32(), 3);
  EXPECT_EQ(reader.ReadText(), "Customer");

  // Builds a payload with the given steps and tells whether no trailer is found in it. The cases
  // are an empty payload, one parameter where two are needed, the right sizes with a wrong tag,
  // and the right tag after a four-byte integer.
  const auto absent = [](auto build) {
    TFrameWriter w;
    w.Begin(450);
    build(w);
    return !FindRequestTrailer(w.Payload()).has_value();
  };
  EXPECT_TRUE(absent([](TFrameWriter&) {}));
  EXPECT_TRUE(absent([](TFrameWriter& w) { w.AddInt64(1); }));
  EXPECT_TRUE(absent([](TFrameWriter& w) {
    w.AddInt64(1);
    w.AddText("XXXX0123456789abcdef");  // 20 bytes, wrong tag
  }));
  EXPECT_TRUE(absent([](TFrameWriter& w) {
    w.AddInt32(1);
    w.AddText("KVRT0123456789abcdef");  // right tag, no 8-byte sequence before
  }));
  // Without its last byte the final parameter's length runs past the payload. The search then
  // reports no trailer and does not throw.
  std::vector<std::uint8_t> broken(writer.Payload().begin(), writer.Payload().end());
  broken.pop_back();
  EXPECT_FALSE(FindRequestTrailer(broken).has_value());
  EXPECT_FALSE(CarriesTrailer(1));
  EXPECT_FALSE(CarriesTrailer(780));
  EXPECT_TRUE(CarriesTrailer(0));
  EXPECT_TRUE(CarriesTrailer(450));
}

TEST(ResultWish, RoundTripsAndOnlyItsOwnSizeAndTagAreOne) {
  const TResultWish wish{1000, 262144, 0x8877665544332211ull};
  const auto bytes = wish.Encode();
  // Four bytes of tag, then little-endian numbers: 1000 is 0x3E8 and gives E8 03 00 00, 262144 is
  // 0x40000 and gives 00 00 04 00, and the stamp takes the last eight. That makes 20 bytes, the
  // same size as a trailer's tagged token, so only the tag tells the two apart.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::uint8_t>{'K', 'V', 'R', 'X', 0xE8, 0x03, 0, 0, 0, 0, 4, 0, 0x11, 0x22, 0x33,
                                       0x44, 0x55, 0x66, 0x77, 0x88}));
  const auto back = TResultWish::Decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Rows, 1000);
  EXPECT_EQ(back->Bytes, 262144);
  EXPECT_EQ(back->DefinitionsStamp, wish.DefinitionsStamp);
  std::vector<std::uint8_t> other(bytes.begin(), bytes.end());
  other[3] = 'T';  // the trailer's tag
  EXPECT_FALSE(TResultWish::Decode(other).has_value());
  other[3] = 'X';
  // The right tag is back in place, so the refusal now rests on the size of 21 alone.
  other.push_back(0);
  EXPECT_FALSE(TResultWish::Decode(other).has_value());
  other.resize(8);  // a trailer's sequence number
  EXPECT_FALSE(TResultWish::Decode(other).has_value());
  // Before a trailer, the trailer is still found.
  TFrameWriter writer;
  // The wish goes in before the trailer, because the trailer is looked for in the last two
  // parameters.
  writer.Begin(810);
  writer.AddByte(0);
  writer.AddParam(bytes.data(), bytes.size());
  AddRequestTrailer(writer, TRequestTrailer{5, {}});
  ASSERT_TRUE(FindRequestTrailer(writer.Payload()).has_value());
  EXPECT_EQ(FindRequestTrailer(writer.Payload())->Sequence, 5u);
}

TEST(DefinitionsStamp, EveryByteAndTheLengthCount) {
  // 3001 is 375 times 8 plus 1, so a pass in eight-byte words leaves one byte over. The offsets
  // changed below include both sides of a word edge (7 and 8), the last byte of the last whole
  // word (2999) and the odd byte (3000).
  std::vector<std::uint8_t> bytes(3001);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint64_t stamp = DefinitionsStamp(bytes);
  EXPECT_NE(stamp, 0u);
  EXPECT_EQ(DefinitionsStamp(bytes), stamp);
  // A change of any one byte (whole words and the tail alike), and a byte
  // more or less, give another stamp.
  for (const std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{1500},
                               std::size_t{2999}, std::size_t{3000}}) {
    std::vector<std::uint8_t> changed = bytes;
    changed[at] ^= 1;
    EXPECT_NE(DefinitionsStamp(changed), stamp) << at;
  }
  // The added byte is zero, so a stamp that merely filled up the tail with zeros could miss it;
  // the length has to count as well.
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_NE(DefinitionsStamp(longer), stamp);
  EXPECT_NE(DefinitionsStamp(std::span(bytes).first(3000)), stamp);
  EXPECT_NE(DefinitionsStamp({}), 0u);
}

}  // namespace
}  // namespace korvel::wire
