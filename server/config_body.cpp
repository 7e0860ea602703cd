/*
 * Turns the server's configuration data into a flat run of little-endian bytes and back, and
 * checks the rules the data must keep. Encoding appends the items in one fixed order through a
 * byte writer; decoding walks the same order through a bounds-checked reader, passing over items
 * that bodies of lower version numbers do not have. The bytes carry no field names or tags, so
 * both sides must change together. Names are ordered and matched without regard to ASCII letter
 * case, and that one comparison keys the maps, exposes duplicates while decoding and verifies the
 * order in the invariant check.
 */
#include "server/config_body.h"

#include <cstring>
#include <stdexcept>

#include "foundation/error_codes.h"
#include "storage/engine/engine_error.h"

namespace korvel {

namespace {

// Folds ASCII letters only and ignores the locale, so the name order is the same on every machine:
// 'a' (97) becomes 'A' (65), and bytes above 127 pass unchanged.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

[[noreturn]] void Corrupt(const std::string& what) {
  throw EKORVELEngineError(KORVEL_FILECORRUPT,
                           TErrorContext{.DetailText = "configuration body: " + what});
}

// Appends to a growing buffer. Numbers are split by shifting, lowest byte first, so the result
// does not depend on the byte order of the host.
class TBodyWriter {
 public:
  void Bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  void Byte(std::uint8_t v) { out_.push_back(v); }
  void UInt16(std::uint16_t v) {
    // 300 is 0x012C and goes out as 2C 01.
    Byte(static_cast<std::uint8_t>(v));
    Byte(static_cast<std::uint8_t>(v >> 8));
  }
  void UInt32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) Byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void Int32(std::int32_t v) { UInt32(static_cast<std::uint32_t>(v)); }
  void Double(double v) {
    // A double cannot be shifted, so its bit pattern is copied into an integer first.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) Byte(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void String(std::string_view s) {
    // Cut before the length is written, so that the length agrees with the bytes that follow; the
    // reader refuses a string longer than 255.
    if (s.size() > kMaxConfigString) s = s.substr(0, kMaxConfigString);
    Int32(static_cast<std::int32_t>(s.size()));
    Bytes(s.data(), s.size());
  }
  void Count(std::size_t n) { Int32(static_cast<std::int32_t>(n)); }
  // Moves the buffer out, which makes this the last call on a writer.
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Steps through the body with a single position. Each read ends in Take, the one place that
// advances it, so the bounds check there covers them all. The names passed along serve only the
// error text. The bytes are viewed, not copied, and must outlive the reader.
class TBodyReader {
 public:
  explicit TBodyReader(std::span<const std::uint8_t> body) : body_(body) {}

  std::size_t Remaining() const { return body_.size() - pos_; }
  const std::uint8_t* Take(std::size_t n, const char* what) {
    // Compares with what is left instead of adding n to the position, a sum that could overflow.
    // Taking exactly the rest is allowed.
    if (n > Remaining()) Corrupt(std::string("ends inside ") + what);
    const std::uint8_t* p = body_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::uint8_t Byte(const char* what) { return *Take(1, what); }
  std::uint16_t UInt16(const char* what) {
    const std::uint8_t* p = Take(2, what);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  std::uint32_t UInt32(const char* what) {
    const std::uint8_t* p = Take(4, what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
  }
  std::int32_t Int32(const char* what) { return static_cast<std::int32_t>(UInt32(what)); }
  double Double(const char* what) {
    const std::uint8_t* p = Take(8, what);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    double v = 0;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  std::string String(const char* what) {
    const std::int32_t n = Int32(what);
    // The sign is tested first, because a negative length converted to size_t would become a huge
    // one. Zero gives an empty string.
    if (n < 0 || static_cast<std::size_t>(n) > kMaxConfigString) {
      Corrupt(std::string("string length ") + std::to_string(n) + " in " + what);
    }
    const std::uint8_t* p = Take(static_cast<std::size_t>(n), what);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  // A count of items each at least minItemBytes long: it cannot exceed what
  // the remaining bytes could hold.
  std::size_t Count(std::size_t minItemBytes, const char* what) {
    const std::int32_t n = Int32(what);
    // The division rounds down: with 20 bytes left and items of at least 8, a count of 2 passes
    // and 3 is refused. minItemBytes must not be zero.
    if (n < 0 || static_cast<std::size_t>(n) > Remaining() / minItemBytes) {
      Corrupt(std::string("count ") + std::to_string(n) + " of " + what);
    }
    return static_cast<std::size_t>(n);
  }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// emplace leaves the map alone when an equal key exists and reports false in second. Under
// TNameLess "Admin" and "ADMIN" are one key, so a body listing both is refused.
template <class Map, class Value>
void InsertUnique(Map& map, std::string name, Value value, const char* what) {
  if (!map.emplace(std::move(name), std::move(value)).second) {
    Corrupt(std::string("duplicate ") + what);
  }
}

// An entry takes at least 8 bytes, a 4-byte string length and 4 bytes of rights, which is the
// minimum ReadRights passes to Count.
void WriteRights(TBodyWriter& w, const TRightsMap& users) {
  w.Count(users.size());
  for (const auto& [pattern, rights] : users) {
    w.String(pattern);
    w.UInt32(rights);
  }
}

TRightsMap ReadRights(TBodyReader& r) {
  TRightsMap users;
  const std::size_t count = r.Count(8, "rights entries");
  for (std::size_t i = 0; i < count; ++i) {
    std::string pattern = r.String("rights entry");
    const std::uint32_t rights = r.UInt32("rights");
    // Bits above 10 mean nothing to any check; they are dropped.
    InsertUnique(users, std::move(pattern), rights & kAllRights, "rights entry");
  }
  return users;
}

}  // namespace

// Compares byte by byte after folding to upper case; when one name is the beginning of the other,
// the shorter comes first. "ab" against "ABC" gives -1, "Bob" against "BOB" gives 0. A change here
// alters both which names count as equal and the order in which the maps are written.
int CompareConfigNames(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes above 127 sort after the letters even where char is signed.
    const auto ca = static_cast<unsigned char>(UpperAscii(a[i]));
    const auto cb = static_cast<unsigned char>(UpperAscii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool SameConfigName(std::string_view a, std::string_view b) { return CompareConfigNames(a, b) == 0; }

// The maps treat two names as one key when neither is less than the other, which is exactly when
// CompareConfigNames returns 0.
bool TNameLess::operator()(std::string_view a, std::string_view b) const {
  return CompareConfigNames(a, b) < 0;
}

// ConnectionCount, Running and PendingRun are left out because they describe only the running
// server. The version is not written either: the caller has to store it beside the body, since
// DecodeConfigBody needs it to know the layout.
std::vector<std::uint8_t> EncodeConfigBody(const TConfigData& d) {
  TBodyWriter w;
  w.Count(d.AuthorizedAddresses.size());
  for (const auto& a : d.AuthorizedAddresses) w.String(a);
  w.Count(d.BlockedAddresses.size());
  for (const auto& a : d.BlockedAddresses) w.String(a);
  w.Byte(d.DenyLogins ? 1 : 0);
  w.UInt16(d.MaxConnections);
  w.UInt16(d.IdleTimeout);
  w.UInt16(d.DeadSessionInterval);
  w.UInt16(d.DeadSessionExpires);
  w.UInt16(d.MaxDeadSessions);
  w.String(d.TempDirectory);
  w.Count(d.Users.size());
  for (const auto& [name, u] : d.Users) {
    w.String(name);
    w.String(u.FirstText);
    w.String(u.Password);
    w.String(u.Description);
    w.Byte(u.Administrator ? 1 : 0);
    w.UInt16(u.MaxConnections);
  }
  w.Count(d.Databases.size());
  for (const auto& [name, db] : d.Databases) {
    w.String(name);
    w.String(db.Description);
    w.String(db.Directory);
    WriteRights(w, db.Users);
  }
  w.Count(d.Procedures.size());
  for (const auto& [name, p] : d.Procedures) {
    w.String(name);
    w.String(p.Description);
    WriteRights(w, p.Users);
  }
  w.Count(d.Events.size());
  for (const auto& [name, e] : d.Events) {
    w.String(name);
    w.String(e.Description);
    w.Byte(e.Kind);
    w.Double(e.StartDate);
    w.Double(e.EndDate);
    w.Double(e.StartTime);
    w.Double(e.EndTime);
    w.UInt16(e.Interval);
    // These two bytes repeat the first two day flags ahead of the full block of seven. The reader
    // skips them, but they hold their place in the layout: without them everything after would
    // shift.
    w.Byte(e.DayFlags[0]);
    w.Byte(e.DayFlags[1]);
    w.Bytes(e.DayFlags.data(), e.DayFlags.size());
    w.Byte(e.DayCode);
    w.Byte(e.Weekday);
    w.Bytes(e.MonthFlags.data(), e.MonthFlags.size());
    w.Double(e.LastRun);
  }
  return w.Take();
}

// A field introduced by a later version is read only from that version on and otherwise keeps its
// member's default. Version 40600, for instance, has procedures (from 40500) but neither user
// connection limits (from 40900) nor procedure descriptions (from 42300). The result is returned
// only at the end, so a body that fails part way yields nothing.
TConfigData DecodeConfigBody(std::span<const std::uint8_t> body, std::int64_t version) {
  if (version < kConfigOldestVersion) Corrupt("version " + std::to_string(version));
  TBodyReader r(body);
  TConfigData d;
  std::size_t count = r.Count(4, "authorised addresses");
  for (std::size_t i = 0; i < count; ++i) d.AuthorizedAddresses.push_back(r.String("address"));
  count = r.Count(4, "blocked addresses");
  for (std::size_t i = 0; i < count; ++i) d.BlockedAddresses.push_back(r.String("address"));
  d.DenyLogins = r.Byte("deny logins") != 0;
  d.MaxConnections = r.UInt16("maximum connections");
  d.IdleTimeout = r.UInt16("idle time-out");
  d.DeadSessionInterval = r.UInt16("sweep interval");
  d.DeadSessionExpires = r.UInt16("dead-session expiry");
  d.MaxDeadSessions = r.UInt16("maximum dead sessions");
  d.TempDirectory = r.String("temporary directory");

  // Four string lengths of 4 bytes and the flag byte make 17; the 2-byte connection limit makes
  // 19.
  const std::size_t userBytes = version >= kConfigUserLimitSince ? 19 : 17;
  count = r.Count(userBytes, "users");
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = r.String("user name");
    TConfigUser u;
    u.FirstText = r.String("user text");
    u.Password = r.String("user password");
    u.Description = r.String("user description");
    u.Administrator = r.Byte("administrator flag") != 0;
    if (version >= kConfigUserLimitSince) u.MaxConnections = r.UInt16("user connections");
    InsertUnique(d.Users, std::move(name), std::move(u), "user");
  }

  // Name, directory and the count of rights take at least 4 bytes each. A description adds 4 more,
  // but 12 holds as a lower bound for every version.
  count = r.Count(12, "databases");
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = r.String("database name");
    TConfigDatabase db;
    if (version >= kConfigDatabaseTextSince) db.Description = r.String("database description");
    db.Directory = r.String("database directory");
    db.Users = ReadRights(r);
    InsertUnique(d.Databases, std::move(name), std::move(db), "database");
  }

  if (version >= kConfigProceduresSince) {
    count = r.Count(8, "procedures");
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = r.String("procedure name");
      TConfigProcedure p;
      if (version >= kConfigProcedureTextSince) p.Description = r.String("procedure description");
      p.Users = ReadRights(r);
      InsertUnique(d.Procedures, std::move(name), std::move(p), "procedure");
    }
  }

  // Two string lengths (8), kind (1), four doubles (32), interval (2), two skipped bytes, 7 day
  // flags, day code, weekday, 12 month flags and the last run (8) add up to 74.
  count = r.Count(74, "events");
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = r.String("event name");
    TConfigEvent e;
    e.Description = r.String("event description");
    e.Kind = r.Byte("event kind");
    if (e.Kind > ekMonthly) Corrupt("event kind " + std::to_string(e.Kind));
    e.StartDate = r.Double("event start date");
    e.EndDate = r.Double("event end date");
    e.StartTime = r.Double("event start time");
    e.EndTime = r.Double("event end time");
    e.Interval = r.UInt16("event interval");
    r.Take(2, "event interval");
    std::memcpy(e.DayFlags.data(), r.Take(7, "event day flags"), 7);
    e.DayCode = r.Byte("event day code");
    e.Weekday = r.Byte("event weekday");
    std::memcpy(e.MonthFlags.data(), r.Take(12, "event month flags"), 12);
    e.LastRun = r.Double("event last run");
    InsertUnique(d.Events, std::move(name), std::move(e), "event");
  }
  // Leftover bytes mean the body does not have the layout its version promises, even though each
  // read succeeded.
  if (r.Remaining() != 0) Corrupt(std::to_string(r.Remaining()) + " bytes after the events");
  return d;
}

// The number at the start of a message is that of the invariant in the header. Keys of all four
// maps are checked before the contents of their entries.
void CheckConfigInvariants(const TConfigData& d) {
  auto fail = [](const std::string& what) { throw std::logic_error("configuration: " + what); };
  auto checkText = [&](const std::string& s, const char* what) {
    if (s.size() > kMaxConfigString) fail(std::string("1: ") + what + " longer than 255");
  };
  auto checkRights = [&](const TRightsMap& users) {
    const std::string* previous = nullptr;
    for (const auto& [pattern, rights] : users) {
      checkText(pattern, "pattern");
      // Neighbours must rise strictly: 0 from the comparison means a duplicate, a positive value a
      // wrong order.
      if (previous != nullptr && CompareConfigNames(*previous, pattern) >= 0) fail("2: pattern order");
      previous = &pattern;
      if ((rights & ~kAllRights) != 0) fail("3: rights above bit 10");
    }
  };
  auto checkKeys = [&](const auto& map, const char* what) {
    const std::string* previous = nullptr;
    for (const auto& entry : map) {
      checkText(entry.first, what);
      if (previous != nullptr && CompareConfigNames(*previous, entry.first) >= 0) {
        fail(std::string("2: ") + what + " order");
      }
      previous = &entry.first;
    }
  };
  checkKeys(d.Users, "user");
  checkKeys(d.Databases, "database");
  checkKeys(d.Procedures, "procedure");
  checkKeys(d.Events, "event");
  for (const auto& [name, u] : d.Users) {
    checkText(u.Password, "password");
    checkText(u.Description, "user description");
  }
  for (const auto& [name, db] : d.Databases) {
    checkText(db.Directory, "directory");
    checkRights(db.Users);
  }
  for (const auto& [name, p] : d.Procedures) checkRights(p.Users);
  for (const auto& [name, e] : d.Events) {
    if (e.Kind > ekMonthly) fail("4: event kind");
  }
}

}  // namespace korvel
