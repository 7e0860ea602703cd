#pragma once
// The configuration of the database server as plain data, and the body of
// its file: the items in their fixed order (docs/formats/configuration_file.md).
// The reader is strict: every length, count and string is checked against
// what remains, so a truncated or damaged body raises instead of loading
// zeroed values, and no count can make it loop past the bytes it was given.
//
// Invariants (CheckConfigInvariants):
//  1. Every name key of users, databases, procedures and events is at most
//     255 characters, and so is every string of an entry.
//  2. The name maps and entry maps hold each name once, ignoring letter case
//     (TNameLess orders them the way the file lists them).
//  3. Database and procedure rights use bits 0..10 only.
//  4. An event's kind is 0..4.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Scaled versions (version times 10000).
inline constexpr std::int64_t kConfigVersion = 42600;
inline constexpr std::int64_t kConfigOldestVersion = 40000;
inline constexpr std::int64_t kConfigProceduresSince = 40500;  // 4.04 and before: none
inline constexpr std::int64_t kConfigUserLimitSince = 40900;
inline constexpr std::int64_t kConfigDatabaseTextSince = 42200;
inline constexpr std::int64_t kConfigProcedureTextSince = 42300;

inline constexpr std::size_t kMaxConfigString = 255;
inline constexpr std::uint32_t kAllRights = 2047;  // bits 0..10

// Names compare ignoring ASCII letter case; '*' and digits sort before
// letters, as the file lists them.
struct TNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
int CompareConfigNames(std::string_view a, std::string_view b);
bool SameConfigName(std::string_view a, std::string_view b);

struct TConfigUser {
  std::string FirstText;
  std::string Password;
  std::string Description;
  bool Administrator = false;
  std::uint16_t MaxConnections = 100;
  std::uint16_t ConnectionCount = 0;  // run time only
  bool operator==(const TConfigUser&) const = default;
};

// User-name pattern -> rights.
using TRightsMap = std::map<std::string, std::uint32_t, TNameLess>;

struct TConfigDatabase {
  std::string Description;
  std::string Directory;  // '/' stored as '\'
  TRightsMap Users;
  bool operator==(const TConfigDatabase&) const = default;
};

struct TConfigProcedure {
  std::string Description;
  TRightsMap Users;
  bool operator==(const TConfigProcedure&) const = default;
};

enum TEventKind : std::uint8_t { ekOnce = 0, ekHourly = 1, ekDaily = 2, ekWeekly = 3, ekMonthly = 4 };

struct TConfigEvent {
  std::string Description;
  std::uint8_t Kind = ekOnce;
  double StartDate = 0;
  double EndDate = 0;
  double StartTime = 0;
  double EndTime = 0;
  std::uint16_t Interval = 0;
  std::array<std::uint8_t, 7> DayFlags{};     // Sunday first
  std::uint8_t DayCode = 0;                   // 1..31 a day; 32..36 first..last weekday
  std::uint8_t Weekday = 0;                   // 1 Sunday .. 7 Saturday
  std::array<std::uint8_t, 12> MonthFlags{};  // January first
  double LastRun = 0;                         // 0: never
  bool Running = false;                       // run time only
  double PendingRun = 0;                      // run time only
  bool operator==(const TConfigEvent&) const = default;
};

struct TConfigData {
  std::vector<std::string> AuthorizedAddresses;
  std::vector<std::string> BlockedAddresses;
  bool DenyLogins = false;
  std::uint16_t MaxConnections = 100;
  std::uint16_t IdleTimeout = 300;
  std::uint16_t DeadSessionInterval = 30;
  std::uint16_t DeadSessionExpires = 43200;
  std::uint16_t MaxDeadSessions = 64;
  std::string TempDirectory;
  std::map<std::string, TConfigUser, TNameLess> Users;
  std::map<std::string, TConfigDatabase, TNameLess> Databases;
  std::map<std::string, TConfigProcedure, TNameLess> Procedures;
  std::map<std::string, TConfigEvent, TNameLess> Events;
  bool operator==(const TConfigData&) const = default;
};

// The body (uncompressed, plain) written by this version.
std::vector<std::uint8_t> EncodeConfigBody(const TConfigData& data);

// Parses a body written by a writer of `version` (40000 or later). Raises
// EKORVELEngineError KORVEL_FILECORRUPT naming what was wrong for a short
// body, a string longer than 255, a negative or impossible count, an event
// kind above 4, a duplicate name or bytes left over.
TConfigData DecodeConfigBody(std::span<const std::uint8_t> body, std::int64_t version);

// Raises std::logic_error naming the first invariant broken.
void CheckConfigInvariants(const TConfigData& data);

}  // namespace korvel
