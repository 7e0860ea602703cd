/*
 * Reads the utility's connection settings from the registry store. The readers call
 * ReadRegistryString directly or along a chain of places where the first non-empty value wins.
 * Reading can also write: a missing key is created empty when the store allows it. Denied access
 * goes to the message handler and reads as empty, while other errors on opening the store and
 * values of the wrong type are raised.
 */
#include "app/registry_settings.h"

#include <iostream>
#include <optional>
#include <utility>

#include "app/str_to_int.h"
#include "foundation/sql_literals.h"

namespace korvel {
namespace {

TRegistryMessageHandler& MessageHandler() {
  // Constructed on first use, so a call made during static initialisation cannot meet an
  // unconstructed handler.
  static TRegistryMessageHandler handler;
  return handler;
}

void ShowRegistryMessage(const std::string& message) {
  // With no handler set, or after nullptr has taken it away, messages go to standard error.
  if (const TRegistryMessageHandler& handler = MessageHandler()) {
    handler(message);
  } else {
    std::cerr << message << '\n';
  }
}

struct TChainEntry {
  TRegistryRoot root;
  const char* key;
  const char* name;
};

template <std::size_t N>
std::string ReadChain(const TChainEntry (&chain)[N]) {
  for (const TChainEntry& entry : chain) {
    std::string value = ReadRegistryString(entry.root, entry.key, entry.name);
    // An empty stored value counts the same as a missing one: ConnectType empty for the user and
    // Local for the machine gives Local.
    if (!value.empty()) return value;
  }
  return std::string();
}

constexpr const char* kServerKey = "software\\Orvanta\\server";
constexpr const char* kDataKey = "software\\Orvanta\\data";

}  // namespace

void SetRegistryMessageHandler(TRegistryMessageHandler handler) { MessageHandler() = std::move(handler); }

std::string ReadRegistryString(TRegistryRoot root, const std::string& keyPath, const std::string& valueName) {
  std::optional<platform::TRegistryStore> store;
  try {
    store.emplace(platform::TRegistryStore::Open(root, platform::RegistryAccess::kRead));
  } catch (const platform::ERegistryAccessDenied&) {
    ShowRegistryMessage(kRegistryDeniedMessage);
    return std::string();
  } catch (const platform::ERegistryStoreError& error) {
    throw ERegistryException(error.what());
  }
  if (!store->KeyExists(keyPath)) {
    // Made empty where the store may be written; elsewhere the key simply
    // reads as empty.
    try {
      // The first store was opened for reading only, so creating the key needs a second one on the
      // same path.
      platform::TRegistryStore writable(store->Path(), platform::RegistryAccess::kAllAccess);
      (void)writable.CreateKey(keyPath);
    } catch (const platform::ERegistryStoreError&) {
      ShowRegistryMessage(kRegistryDeniedMessage);
    }
    return std::string();
  }
  const std::optional<platform::RegistryValue> value = store->ReadValue(keyPath, valueName);
  if (!value) return std::string();
  if (value->type != platform::RegistryValueType::kString) {
    throw ERegistryException(FormatMessageText(kInvalidRegistryDataTypeMessage, {valueName}));
  }
  return value->data;
}

std::int32_t ReadServerPort(bool admin) {
  const std::string text = ReadRegistryString(HKEY_CURRENT_USER, kServerKey, admin ? "AdminPort" : "Port");
  // Denied access also arrives here as empty text, so it gives the default port once the message
  // has been shown.
  if (text.empty()) return admin ? kDefaultAdminPort : kDefaultServerPort;
  return StrToInt(text);
}

std::string ReadServerAddress() {
  // The machine's settings come before the user's here, the reverse of the ConnectType and
  // Directory chains.
  static constexpr TChainEntry kChain[] = {
      {HKEY_LOCAL_MACHINE, "software\\Orvanta", "Server IP"},
      {HKEY_LOCAL_MACHINE, "software\\Orvanta\\Data", "Server IP"},
      {HKEY_CURRENT_USER, "software\\Orvanta", "Server IP"},
  };
  return ReadChain(kChain);
}

std::string ReadConnectType() {
  static constexpr TChainEntry kChain[] = {
      {HKEY_CURRENT_USER, kDataKey, "ConnectType"},
      {HKEY_LOCAL_MACHINE, kDataKey, "ConnectType"},
  };
  return ReadChain(kChain);
}

std::string ReadDataDirectory() {
  static constexpr TChainEntry kChain[] = {
      {HKEY_CURRENT_USER, kDataKey, "Directory"},
      {HKEY_LOCAL_MACHINE, kDataKey, "Directory"},
  };
  return ReadChain(kChain);
}

std::string ReadRemoteDatabase() {
  static constexpr TChainEntry kChain[] = {
      {HKEY_CURRENT_USER, kDataKey, "RemoteDatabase"},
      {HKEY_LOCAL_MACHINE, kDataKey, "RemoteDatabase"},
      {HKEY_LOCAL_MACHINE, kDataKey, "Zedo Deruriro"},
  };
  return ReadChain(kChain);
}

}  // namespace korvel
