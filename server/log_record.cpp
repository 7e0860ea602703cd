/*
 * Packs a log entry into the fixed-size byte record, unpacks it again, and turns an entry into a
 * line of text. Encoding and decoding walk the same offsets and rooms from the header, so a change
 * to a field has to be made in both. Text goes through one pair of helpers and numbers through
 * another; they rely on the offsets leaving space for the whole field. Formatting works on an
 * entry, not on the raw record.
 */
#include "server/log_record.h"

#include <cstdio>
#include <cstring>

#include "foundation/date_time.h"
#include "storage/engine/error_messages.h"

namespace korvel {

namespace {

// Stores one length byte and then the characters, so a field takes room + 1 bytes: the message at
// 10 with room 255 ends just before 266. The room must not exceed 255, the most a length byte can
// hold.
void PutShortString(TServerLogRecord& r, std::size_t at, std::size_t room, const std::string& s) {
  const std::size_t n = s.size() < room ? s.size() : room;
  r[at] = static_cast<std::uint8_t>(n);
  std::memcpy(r.data() + at + 1, s.data(), n);
}

std::string GetShortString(const TServerLogRecord& r, std::size_t at, std::size_t room) {
  std::size_t n = r[at];
  if (n > room) n = room;
  return std::string(reinterpret_cast<const char*>(r.data() + at + 1), n);
}

template <class T>
void PutLe(TServerLogRecord& r, std::size_t at, T value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  // The lowest byte goes first: request code 840, which is 0x0348, becomes 0x48 and then 0x03.
  for (std::size_t i = 0; i < sizeof(T); ++i) r[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <class T>
T GetLe(const TServerLogRecord& r, std::size_t at) {
  std::uint64_t bits = 0;
  // Each byte is widened before the shift, because shifting a promoted int by 32 or more is
  // undefined.
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::uint64_t>(r[at + i]) << (8 * i);
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}

}  // namespace

TServerLogRecord EncodeLogRecord(const TLogEntry& e) {
  using namespace log_record;
  TServerLogRecord r{};
  PutLe<double>(r, kDateTime, e.DateTime);
  r[kKind] = e.Kind;
  r[kCategory] = e.Category;
  PutShortString(r, kMessage, kMessageRoom, e.Message);
  // The qualifier is needed: korvel::kServerVersion, the number 42600, is visible here too, and
  // the bare name would be ambiguous.
  PutLe<std::int64_t>(r, log_record::kServerVersion, e.ServerVersion);
  PutLe<std::int64_t>(r, kClientVersion, e.ClientVersion);
  PutShortString(r, kRemoteAddress, kAddressRoom, e.RemoteAddress);
  r[kEncrypted] = e.Encrypted ? 1 : 0;
  PutShortString(r, kUserName, kUserRoom, e.UserName);
  PutLe<std::uint16_t>(r, kRequestCode, e.RequestCode);
  // Code 0 is also "no request": records about the server itself carry none.
  std::string name = e.RequestName;
  // A name the caller gave wins; the lookup only fills a gap.
  if (name.empty() && e.RequestCode != 0) name = GetRequestName(e.RequestCode);
  PutShortString(r, kRequestName, kRequestNameRoom, name);
  PutLe<std::uint32_t>(r, kThreadId, e.ThreadId);
  PutLe<std::uint32_t>(r, kSessionId, e.SessionId);
  return r;
}

TLogEntry DecodeLogRecord(const TServerLogRecord& r) {
  using namespace log_record;
  TLogEntry e;
  e.DateTime = GetLe<double>(r, kDateTime);
  e.Kind = r[kKind];
  e.Category = r[kCategory];
  e.Message = GetShortString(r, kMessage, kMessageRoom);
  e.ServerVersion = GetLe<std::int64_t>(r, log_record::kServerVersion);
  e.ClientVersion = GetLe<std::int64_t>(r, kClientVersion);
  e.RemoteAddress = GetShortString(r, kRemoteAddress, kAddressRoom);
  e.Encrypted = r[kEncrypted] != 0;
  e.UserName = GetShortString(r, kUserName, kUserRoom);
  e.RequestCode = GetLe<std::uint16_t>(r, kRequestCode);
  e.RequestName = GetShortString(r, kRequestName, kRequestNameRoom);
  e.ThreadId = GetLe<std::uint32_t>(r, kThreadId);
  e.SessionId = GetLe<std::uint32_t>(r, kSessionId);
  return e;
}

std::string FormatLogLine(const TLogEntry& e) {
  static const char* const kKinds[] = {"info", "warning", "error"};
  std::int32_t day = 0;
  std::int32_t ms = 0;
  // Stays as it is when one of the three conversions fails, so a bad date still gives a line.
  std::string when = "?";
  int year = 0, month = 0, dayOfMonth = 0, hour = 0, minute = 0, second = 0, milli = 0;
  if (DateTimeToParts(e.DateTime, day, ms) && DecodeDate(day, year, month, dayOfMonth) &&
      DecodeTime(ms, hour, minute, second, milli)) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, dayOfMonth,
                  hour, minute, second);
    when = text;
  }
  // Kind is a raw byte and may lie beyond the three names; the test keeps the index in range.
  std::string line = when + " " + (e.Kind < 3 ? kKinds[e.Kind] : "?") + " [" +
                     std::to_string(e.Category) + "] " + e.Message;
  if (e.SessionId != 0) line += " session=" + std::to_string(e.SessionId);
  if (!e.UserName.empty()) line += " user=" + e.UserName;
  if (!e.RemoteAddress.empty()) line += " address=" + e.RemoteAddress;
  if (e.RequestCode != 0) line += " request=" + e.RequestName;
  return line;
}

std::string ListenerLogText(const std::string& verb, const std::string& what,
                            const std::string& address, std::int32_t port) {
  if (address.empty()) {
    return verb + " " + what + " on all addresses and port " + std::to_string(port);
  }
  return verb + " " + what + " on address " + address + " and port " + std::to_string(port);
}

}  // namespace korvel
