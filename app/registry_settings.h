#pragma once

// The utility's settings, read from the registry store
// (platform/registry_store.h): one general reader of a string value and the
// readers of the five settings, each trying a fixed chain of keys and taking
// the first value that is not empty (a value of blanks is not empty).
//
//   data port        "Port"        HKCU software\Orvanta\server        12005
//   admin port       "AdminPort"   HKCU software\Orvanta\server        12006
//   server address   "Server IP"   HKLM software\Orvanta, HKLM software\Orvanta\Data,
//                                  HKCU software\Orvanta
//   connection type  "ConnectType" HKCU software\Orvanta\data, HKLM software\Orvanta\data
//   data directory   "Directory"   HKCU software\Orvanta\data, HKLM software\Orvanta\data
//   remote database  "RemoteDatabase" in HKCU then HKLM software\Orvanta\data,
//                    then "Zedo Deruriro" in HKLM software\Orvanta\data
//
// A store is read with read access, so a machine-wide value is seen by
// users who may not write it; a missing key is created, empty, only where
// its store may be written, and quietly not otherwise.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace korvel {

using TRegistryRoot = platform::RegistryRoot;
inline constexpr TRegistryRoot HKEY_CURRENT_USER = platform::RegistryRoot::kCurrentUser;
inline constexpr TRegistryRoot HKEY_LOCAL_MACHINE = platform::RegistryRoot::kLocalMachine;

// A registry value that is not what the reader expects (another type than
// a string), or a store file that is malformed.
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kRegistryDeniedMessage = "Permission to registry denied (002)";
inline constexpr const char* kInvalidRegistryDataTypeMessage = "Invalid data type for '%s'";
inline constexpr std::int32_t kDefaultServerPort = 12005;
inline constexpr std::int32_t kDefaultAdminPort = 12006;

// Where the readers show their message box. The program entry sends it to
// the GUI's ShowMessage; tests record it. Null restores the default, which
// writes the text to stderr.
using TRegistryMessageHandler = std::function<void(const std::string& message)>;
void SetRegistryMessageHandler(TRegistryMessageHandler handler);

// The string value, or "" when the key or the value is missing or empty.
// A store file that exists but cannot be read shows kRegistryDeniedMessage
// and reads as "". A value of another type, or a malformed store file,
// raises ERegistryException.
std::string ReadRegistryString(TRegistryRoot root, const std::string& keyPath, const std::string& valueName);

// The data port (admin false) or the admin port (admin true); the default
// when empty, else the value through StrToInt (EConvertError when it is not
// a decimal integer).
std::int32_t ReadServerPort(bool admin);
std::string ReadServerAddress();
std::string ReadConnectType();
std::string ReadDataDirectory();
std::string ReadRemoteDatabase();

}  // namespace korvel
