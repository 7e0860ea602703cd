#pragma once

// The database server lives above the storage engine, yet a server engine
// owns its server object. The engine creates it through a factory that the
// server subsystem installs (TDataEngine::SetServerFactory); an engine of the
// server type without one refuses to start.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvel {

class TDataEngine;

// What a server engine hands its server object when it starts.
struct TServerSettings {
  std::string ServerName = "REDIZA";
  std::string ServerDescription = "KORVEL Database Server";
  std::string MainAddress;  // empty: all addresses
  std::int32_t MainPort = 12005;
  std::int32_t MainThreadCacheSize = 10;
  std::string AdminAddress;
  std::int32_t AdminPort = 12006;
  std::int32_t AdminThreadCacheSize = 1;
  bool EncryptedOnly = false;
  std::string EncryptionPassword = "quillonmarv";
  std::string ConfigFileName = "rediza.scf";
  std::string ConfigPassword = "quillonmarv";
};

// The server object as the engine core sees it: created at engine start,
// listeners started after it, freed at engine stop.
class TDataServerBase {
 public:
  virtual ~TDataServerBase() = default;
  // Activates the admin listener on its address (or all) and port.
  virtual void StartAdminServer() = 0;
  // Activates the main listener on its address (or all) and port.
  virtual void StartServer() = 0;
};

using DataServerFactory = std::function<std::unique_ptr<TDataServerBase>(
    TDataEngine& engine, const TServerSettings& settings)>;

}  // namespace korvel
