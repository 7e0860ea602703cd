// korvel-server: the database server as a foreground process. Every log
// record is also one line on stderr; SIGTERM or SIGINT stop the listeners,
// free the server (every thread joined) and end the process with 0. The
// ports it listens on are printed on stdout ("port N", "admin-port N"), which
// matters when 0 asked the system to choose.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "server/data_server.h"
#include "server/log_record.h"
#include "server/socket_listener.h"
#include "storage/engine/data_engine.h"

namespace {

const char kUsage[] =
    "usage: korvel-server [--data DIR] [--config FILE] [--config-password TEXT]\n"
    "                     [--address ADDR] [--port N] [--admin-address ADDR] [--admin-port N]\n"
    "                     [--encryption-password TEXT] [--encrypted-only]\n"
    "  --data DIR       working directory of the server (default: the current one)\n"
    "  --config FILE    configuration file (default: rediza.scf in the data directory)\n"
    "  --port N         data port (default 12005; 0: any free port)\n"
    "  --admin-port N   admin port (default 12006; 0: any free port)\n"
    "  --address ADDR   listen on this numeric address only (default: all)\n";

bool ParsePort(const std::string& text, std::int32_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  TServerSettings settings;
  std::string dataDirectory = ".";
  std::string configFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string text;
    bool ok = true;
    if (arg == "--data") {
      ok = value(dataDirectory);
    } else if (arg == "--config") {
      ok = value(configFile);
    } else if (arg == "--config-password") {
      ok = value(settings.ConfigPassword);
    } else if (arg == "--address") {
      ok = value(settings.MainAddress);
    } else if (arg == "--admin-address") {
      ok = value(settings.AdminAddress);
    } else if (arg == "--port") {
      ok = value(text) && ParsePort(text, settings.MainPort);
    } else if (arg == "--admin-port") {
      ok = value(text) && ParsePort(text, settings.AdminPort);
    } else if (arg == "--encryption-password") {
      ok = value(settings.EncryptionPassword);
    } else if (arg == "--encrypted-only") {
      settings.EncryptedOnly = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "korvel-server: bad argument " << arg << "\n" << kUsage;
      return 2;
    }
  }

  // The configuration path is taken before moving into the data directory,
  // so a relative one means what the caller meant.
  std::error_code ec;
  if (!configFile.empty()) configFile = std::filesystem::absolute(configFile, ec).string();
  if (::chdir(dataDirectory.c_str()) != 0) {
    std::cerr << "korvel-server: cannot use data directory " << dataDirectory << "\n";
    return 1;
  }
  settings.ConfigFileName = configFile.empty() ? std::string(kDefaultConfigFileName) : configFile;

  // Stop signals are taken by sigwait below: blocked before any thread
  // exists, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  TDataEngine engine;
  engine.SetServerEngine(true);
  engine.SetServerLogEventHandler([](const TServerLogRecord& record) {
    const std::string line = FormatLogLine(DecodeLogRecord(record)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  engine.SetServerFactory(MakeDataServerFactory(SocketListeners()));
  try {
    engine.StartEngine("korvel.lck", settings);
    engine.StartAdminServer();
    engine.StartMainServer();
  } catch (const std::exception& error) {
    std::cerr << "korvel-server: " << error.what() << "\n";
    try {
      engine.StopEngine();
    } catch (...) {
    }
    return 1;
  }
  auto* server = dynamic_cast<TDataServer*>(engine.Server());
  std::printf("port %d\nadmin-port %d\n", server->MainPort(), server->AdminPort());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  int status = 0;
  try {
    server->StopServer();
    server->StopAdminServer();
  } catch (const std::exception& error) {
    std::cerr << "korvel-server: " << error.what() << "\n";
    status = 1;
  }
  try {
    engine.StopEngine();  // frees the server once every thread is joined
  } catch (const std::exception& error) {
    std::cerr << "korvel-server: " << error.what() << "\n";
    status = 1;
  }
  return status;
}
