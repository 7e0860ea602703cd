/*
 * Checks the encoding of a server configuration into plain body bytes and back, before any
 * compression or encryption. One sample configuration is encoded, then decoded whole, cut short,
 * changed at computed offsets or damaged at random. The decoder has to return equal data or raise
 * the corrupt-file error, and whatever it accepts must also pass the invariant check. The offsets
 * are worked out by hand from the layout, so a change of the format means working them out again.
 */
#include "server/config_body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "foundation/error_codes.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills each section of the configuration with values that differ from one another, so a field
// that is dropped or swapped shows in the comparison. The event comes last in the body, which the
// offset arithmetic of the round trip test relies on.
TConfigData Sample() {
  TConfigData d;
  d.AuthorizedAddresses = {"*", "10.*"};
  d.BlockedAddresses = {"10.0.0.9"};
  d.DenyLogins = true;
  d.MaxConnections = 7;
  d.TempDirectory = "\\tmp\\x\\";
  d.Users["Admin"] = TConfigUser{"Server Administrator", "pw", "d", true, 3, 0};
  d.Users["kim"] = TConfigUser{"", "k", "", false, 1, 0};
  TConfigDatabase db;
  db.Directory = "\\data";
  db.Users["*"] = 1;
  db.Users["kim"] = 2047;
  d.Databases["Main"] = db;
  TConfigProcedure p;
  p.Description = "proc";
  p.Users["k*"] = 5;
  d.Procedures["Report"] = p;
  TConfigEvent e;
  e.Kind = ekWeekly;
  e.StartDate = 46000;
  e.EndDate = 47000;
  e.StartTime = 0.25;
  e.EndTime = 0.75;
  e.Interval = 2;
  e.DayFlags = {0, 1, 0, 1, 0, 1, 0};
  e.MonthFlags = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  e.LastRun = 46010.5;
  d.Events["Weekly"] = e;
  return d;
}

// Turns the decoder's engine error into a code that can be compared. An exception of another type
// is not caught and fails the test.
ErrorCode CodeOfDecode(const Bytes& body, std::int64_t version = kConfigVersion) {
  try {
    DecodeConfigBody(body, version);
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

// Overwrites four bytes in place, lowest first. Shifting the unsigned form gives -1 as four bytes
// of 0xFF.
void PutI32(Bytes& b, std::size_t at, std::int32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}

TEST(ConfigBody, RoundTripsEveryField) {
  const TConfigData d = Sample();
  CheckConfigInvariants(d);
  const Bytes body = EncodeConfigBody(d);
  const TConfigData back = DecodeConfigBody(body, kConfigVersion);
  EXPECT_EQ(back, d);
  // The two bytes after the interval carry the first two day flags.
  const std::size_t interval = body.size() - (8 + 12 + 1 + 1 + 7 + 2 + 2);
  EXPECT_EQ(body[interval], 2);
  EXPECT_EQ(body[interval + 2], 0);
  EXPECT_EQ(body[interval + 3], 1);
}

TEST(ConfigBody, EveryTruncationIsRefused) {
  const Bytes body = EncodeConfigBody(Sample());
  // Covers every proper prefix, the empty body included, so each read in the decoder meets a
  // missing byte at least once.
  for (std::size_t n = 0; n < body.size(); ++n) {
    Bytes cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(CodeOfDecode(cut), KORVEL_FILECORRUPT) << n;
  }
  Bytes longer = body;
  longer.push_back(0);
  EXPECT_EQ(CodeOfDecode(longer), KORVEL_FILECORRUPT) << "bytes after the events";
}

TEST(ConfigBody, DamagedFieldsAreRefused) {
  TConfigData one;
  one.AuthorizedAddresses = {"*"};
  one.Users["a"] = TConfigUser{};
  const Bytes base = EncodeConfigBody(one);
  // Offsets in `base`: 0 address count, 4 its length, 8 "*", 9 blocked count,
  // 13 deny, 14..23 limits, 24 temp dir length, 28 user count, 32 name length.
  struct TCase {
    const char* What;
    std::size_t At;
    std::int32_t Value;
  };
  // Each case spoils one count or length. The last one, 200, is within the 255 limit, so only the
  // check against the remaining bytes can refuse it.
  const TCase cases[] = {
      {"negative address count", 0, -1},
      {"huge address count", 0, 0x7FFFFFFF},
      {"string longer than 255", 4, 256},
      {"negative string length", 4, -5},
      {"huge user count", 28, 1000000},
      {"negative user count", 28, -2},
      {"user name past the end", 32, 200},
  };
  for (const TCase& c : cases) {
    Bytes b = base;
    PutI32(b, c.At, c.Value);
    EXPECT_EQ(CodeOfDecode(b), KORVEL_FILECORRUPT) << c.What;
  }
  // The untouched body loads, so the refusals above come from the damage alone.
  EXPECT_EQ(CodeOfDecode(base), KORVEL_NONE);
  EXPECT_EQ(CodeOfDecode(base, 39999), KORVEL_FILECORRUPT) << "below 4.00";

  TConfigData twice = one;
  twice.Users["b"] = TConfigUser{};
  Bytes dup = EncodeConfigBody(twice);
  // Rename "b" to "A": the same name as "a" when letter case is ignored.
  const std::size_t second = dup.size() - 12 - (4 + 1 + 4 + 4 + 4 + 1 + 2) + 4;
  ASSERT_EQ(dup[second], 'b');
  dup[second] = 'A';
  EXPECT_EQ(CodeOfDecode(dup), KORVEL_FILECORRUPT) << "duplicate user";

  TConfigData withEvent = one;
  withEvent.Events["e"] = TConfigEvent{};
  Bytes kind = EncodeConfigBody(withEvent);
  // The kind follows the name (4 + 1 bytes) and an empty string (4), so it lies 66 bytes before
  // the end.
  const std::size_t kindAt = kind.size() - 75 + 4 + 1 + 4;  // an event named "e" takes 75 bytes
  ASSERT_EQ(kind[kindAt], 0);
  kind[kindAt] = 5;
  EXPECT_EQ(CodeOfDecode(kind), KORVEL_FILECORRUPT) << "event kind 5";
}

// Random damage never crashes or hangs the reader: it either loads or
// raises the corrupt-file error.
TEST(ConfigBody, RandomDamageLoadsOrRaises) {
  const Bytes body = EncodeConfigBody(Sample());
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(40);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = body;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) b[random() % b.size()] = static_cast<std::uint8_t>(random());
    const ErrorCode code = CodeOfDecode(b);
    EXPECT_TRUE(code == KORVEL_NONE || code == KORVEL_FILECORRUPT) << round;
    // Damage may happen to give another readable configuration; that one has to keep the rules
    // too.
    if (code == KORVEL_NONE) CheckConfigInvariants(DecodeConfigBody(b, kConfigVersion));
  }
}

TEST(ConfigBody, InvariantsNameTheBrokenRule) {
  TConfigData d = Sample();
  d.Events["Weekly"].Kind = 9;
  EXPECT_THROW(CheckConfigInvariants(d), std::logic_error);
  d = Sample();
  // 4096 is bit 12, above the highest right, bit 10. Each case starts from a fresh sample, so only
  // one rule is broken at a time.
  d.Databases["Main"].Users["*"] = 4096;
  EXPECT_THROW(CheckConfigInvariants(d), std::logic_error);
  d = Sample();
  d.Users[std::string(256, 'x')] = TConfigUser{};
  EXPECT_THROW(CheckConfigInvariants(d), std::logic_error);
}

}  // namespace
}  // namespace korvel
