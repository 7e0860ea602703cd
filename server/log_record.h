#pragma once
// The server's 416-byte log record (docs/formats/server_log_record.md): what
// the server hands the host through the engine's log hook, one record per
// notable event, with the message texts of each category.

#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/engine/engine_hooks.h"

namespace korvel {

inline constexpr std::int64_t kServerVersion = 42600;

// Offsets and field widths of the record.
namespace log_record {
inline constexpr std::size_t kDateTime = 0;
inline constexpr std::size_t kKind = 8;
inline constexpr std::size_t kCategory = 9;
inline constexpr std::size_t kMessage = 10;        // short string, room 255
inline constexpr std::size_t kServerVersion = 266;
inline constexpr std::size_t kClientVersion = 274;
inline constexpr std::size_t kRemoteAddress = 282;  // short string, room 60
inline constexpr std::size_t kEncrypted = 343;
inline constexpr std::size_t kUserName = 344;       // short string, room 30
inline constexpr std::size_t kRequestCode = 375;
inline constexpr std::size_t kRequestName = 377;    // short string, room 30
inline constexpr std::size_t kThreadId = 408;
inline constexpr std::size_t kSessionId = 412;
inline constexpr std::size_t kMessageRoom = 255;
inline constexpr std::size_t kAddressRoom = 60;
inline constexpr std::size_t kUserRoom = 30;
inline constexpr std::size_t kRequestNameRoom = 30;
}  // namespace log_record

enum TLogKind : std::uint8_t { lkInformation = 0, lkWarning = 1, lkError = 2 };

enum TLogCategory : std::uint8_t {
  lcInternalError = 0,
  lcServerStart = 1,
  lcServerStop = 2,
  lcConnectionAccepted = 3,
  lcReconnectionAccepted = 4,
  lcConnectionClosed = 5,
  lcLogin = 6,
  lcLogout = 7,
  lcDeadSessionRemoved = 8,
  lcReconnectionRejected = 9,
  lcAddressBlocked = 10,
  lcConnectionRejected = 11,
  lcInvalidLogin = 12,
  lcLoginDenied = 13,
  lcConfiguration = 14,
  lcScheduledEvent = 15,
};

// One log record's fields. Strings longer than their room are cut.
struct TLogEntry {
  double DateTime = 0;
  std::uint8_t Kind = lkInformation;
  std::uint8_t Category = lcInternalError;
  std::string Message;
  std::int64_t ServerVersion = kServerVersion;
  std::int64_t ClientVersion = 0;
  std::string RemoteAddress;
  bool Encrypted = false;
  std::string UserName;
  std::uint16_t RequestCode = 0;
  std::string RequestName;  // filled from the code when the record is built
  std::uint32_t ThreadId = 0;
  std::uint32_t SessionId = 0;
  bool operator==(const TLogEntry&) const = default;
};

// The record of an entry; the request name comes from the request code
// (empty for code 0).
TServerLogRecord EncodeLogRecord(const TLogEntry& entry);
// The entry of a record; a length byte beyond a field's room reads as the
// whole room.
TLogEntry DecodeLogRecord(const TServerLogRecord& record);

// One line for a console: date-time, kind, category, message and the
// session fields that are set.
std::string FormatLogLine(const TLogEntry& entry);

// "Starting server on all addresses and port 12005" and its kin: `what` is
// "server" or "admin server", `verb` "Starting" or "Stopping".
std::string ListenerLogText(const std::string& verb, const std::string& what,
                            const std::string& address, std::int32_t port);

}  // namespace korvel
