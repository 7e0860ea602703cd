/*
 * Checks that TParamReader reads well-formed payloads exactly and refuses malformed ones. A
 * payload is a run of parameters, each a four-byte little-endian length and that many bytes. The
 * tests build it with Param, Int32 and Join instead of a TFrameWriter, so a length can disagree
 * with the bytes behind it. Bad payload data is refused with EWireError, while a position misused
 * by the caller raises std::logic_error.
 */
#include "wire/param_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire/byte_order.h"
#include "wire/wire_error.h"

namespace korvel::wire {
namespace {

// Payload builder: each entry is a raw length and the bytes that follow.
std::vector<std::uint8_t> Param(std::uint32_t length, std::vector<std::uint8_t> bytes) {
  // The length is stored as given and not compared with the bytes, which is what lets a case claim
  // 5 and supply 4.
  std::vector<std::uint8_t> out(4);
  Store32(out.data(), length);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A whole integer parameter of 8 bytes, the length 4 and then the value; -1 is stored as FF FF FF
// FF.
std::vector<std::uint8_t> Int32(std::int32_t value) {
  std::vector<std::uint8_t> bytes(4);
  Store32(bytes.data(), static_cast<std::uint32_t>(value));
  return Param(4, bytes);
}

TEST(ParamReader, ReadsWhatWasWritten) {
  // The bytes 34 12 read as 0x1234, low byte first, and the 0x80 at the end of the eight-byte
  // value sets its sign bit. The last three parameters form one text list: the count 2, then x and
  // an empty text.
  const std::vector<std::uint8_t> payload = Join({
      Param(1, {7}),
      Param(2, {0x34, 0x12}),
      Int32(-5),
      Param(8, {1, 0, 0, 0, 0, 0, 0, 0x80}),
      Param(3, {'a', 'b', 'c'}),
      Int32(2),
      Param(1, {'x'}),
      Param(0, {}),
  });
  TParamReader reader(payload);
  EXPECT_EQ(reader.ReadByte(), 7);
  EXPECT_EQ(reader.ReadInt16(), 0x1234);
  EXPECT_EQ(reader.ReadInt32(), -5);
  EXPECT_EQ(reader.ReadInt64(), static_cast<std::int64_t>(0x8000000000000001ull));
  EXPECT_EQ(reader.ReadText(), "abc");
  EXPECT_EQ(reader.ReadTextList(), (std::vector<std::string>{"x", ""}));
  EXPECT_TRUE(reader.AtEnd());
  reader.CheckInvariants();
}

// Every way a payload can lie, each read through the call a caller makes.
TEST(ParamReader, TruncatedAndOversizedInputsRaise15002) {
  using Read = std::function<void(TParamReader&)>;
  const Read next = [](TParamReader& r) { (void)r.Next(); };
  const Read int32 = [](TParamReader& r) { (void)r.ReadInt32(); };
  const Read text = [](TParamReader& r) { (void)r.ReadText(); };
  const Read list = [](TParamReader& r) { (void)r.ReadTextList(); };
  const Read into = [](TParamReader& r) {
    std::uint8_t small[4];
    (void)r.ReadInto(small, sizeof(small));
  };
  // An integer must have exactly its 4 bytes, a text of 256 is already too long, and a count must
  // fit the bytes left: 3 items need at least 12 where two empty parameters leave 8. With a length
  // of 0xFFFFFFFF, adding the 4 length bytes in 32 bits would wrap to 3 and seem to fit.
  const struct {
    const char* Name;
    std::vector<std::uint8_t> Payload;
    Read Call;
  } cases[] = {
      {"empty payload", {}, next},
      {"three bytes of a length", {4, 0, 0}, next},
      {"length past the end", Param(5, {1, 2, 3, 4}), next},
      {"length of 4 GiB - 1", Param(0xFFFFFFFFu, {1, 2, 3}), next},
      {"length of 2 GiB", Param(0x80000000u, {}), next},
      {"int32 given 3 bytes", Param(3, {1, 2, 3}), int32},
      {"int32 given 5 bytes", Param(5, {1, 2, 3, 4, 5}), int32},
      {"int32 given nothing", {}, int32},
      {"short string of 256", Param(256, std::vector<std::uint8_t>(256, 'a')), text},
      {"negative count", Int32(-1), list},
      {"count beyond the bytes left", Join({Int32(3), Param(0, {}), Param(0, {})}), list},
      {"count of 2^31 - 1", Int32(0x7FFFFFFF), list},
      {"list item truncated", Join({Int32(1), Param(9, {'a'})}), list},
      {"list item too long", Join({Int32(1), Param(300, std::vector<std::uint8_t>(300, 'b'))}), list},
      {"value longer than its destination", Param(5, {1, 2, 3, 4, 5}), into},
  };
  for (const auto& c : cases) {
    TParamReader reader(c.Payload);
    try {
      c.Call(reader);
      ADD_FAILURE() << c.Name << " was read";
    } catch (const EWireError& error) {
      EXPECT_EQ(error.Code(), KORVEL_UNCOMPRESS) << c.Name;
    }
    // A refusal must leave the reader consistent too, as the caller still holds it after the
    // catch.
    reader.CheckInvariants();
  }
}

TEST(ParamReader, ACountIsBoundedByTheBytesLeft) {
  // Two empty parameters take 8 bytes: a count of 2 fits, 3 does not; with
  // a minimum element of 1 byte even 2 would not.
  const std::vector<std::uint8_t> payload = Join({Int32(2), Param(0, {}), Param(0, {})});
  TParamReader fits(payload);
  EXPECT_EQ(fits.ReadCount(), 2u);
  TParamReader strict(payload);
  // Each element now needs its four-byte length and 1 byte of content, so 2 elements take 10 bytes
  // where 8 are left.
  EXPECT_THROW((void)strict.ReadCount(1), EWireError);
}

TEST(ParamReader, ABoundedReadOfThreeLengthBytesReadsNothingPastThePayload) {
  // The payload is the first three bytes of a larger buffer whose fourth byte
  // would make a huge length: the reader must see only the three.
  const std::vector<std::uint8_t> buffer = {0, 0, 0, 0xFF};
  // With the fourth byte the length would be 0xFF000000. That byte exists in the vector, so only
  // the span's size of 3 marks the limit.
  TParamReader reader(std::span<const std::uint8_t>(buffer.data(), 3));
  try {
    (void)reader.Next(16);
    ADD_FAILURE() << "three bytes were read as a length";
  } catch (const EWireError& error) {
    // The text is compared as well, because the reader's other refusals raise the same exception
    // type.
    EXPECT_STREQ(error.what(), "a parameter's length runs past the payload");
  }
}

TEST(ParamReader, ReadIntoCopiesUpToItsCapacity) {
  const std::vector<std::uint8_t> payload = Join({Param(3, {9, 8, 7}), Param(0, {})});
  TParamReader reader(payload);
  std::uint8_t buffer[4] = {0, 0, 0, 0};
  // The result is the number of bytes copied, 3, and not the capacity of 4.
  EXPECT_EQ(reader.ReadInto(buffer, sizeof(buffer)), 3u);
  EXPECT_EQ(buffer[0], 9);
  EXPECT_EQ(buffer[2], 7);
  EXPECT_EQ(buffer[3], 0);
  // An empty parameter returns 0 but still moves the reader past its length: 7 bytes and then 4
  // make the final position 11.
  EXPECT_EQ(reader.ReadInto(buffer, sizeof(buffer)), 0u);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.Position(), payload.size());
}

TEST(ParamReader, TheBytesSinceAPositionAndTheRest) {
  const std::vector<std::uint8_t> payload = Join({Param(1, {5}), Int32(9), Param(2, {1, 2}), Param(0, {})});
  TParamReader reader(payload);
  (void)reader.ReadByte();
  // The first parameter takes 5 bytes, so from is 5. Since gives the raw bytes from there up to
  // the current position, lengths included, which is why the integer comes back as all 8 bytes.
  const std::size_t from = reader.Position();
  EXPECT_TRUE(reader.Since(from).empty());
  (void)reader.ReadInt32();
  const auto since = reader.Since(from);
  EXPECT_EQ(std::vector<std::uint8_t>(since.begin(), since.end()), Int32(9));
  EXPECT_THROW((void)reader.Since(reader.Position() + 1), std::logic_error);
  // TakeRest hands over the unread bytes undecoded and moves to the end, so a second call gives an
  // empty result and not an error.
  const auto rest = reader.TakeRest();
  EXPECT_EQ(std::vector<std::uint8_t>(rest.begin(), rest.end()), Join({Param(2, {1, 2}), Param(0, {})}));
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_TRUE(reader.TakeRest().empty());
  reader.CheckInvariants();
}

}  // namespace
}  // namespace korvel::wire
