// Makes the example a new user tries the utility on: a folder with a claim
// table and an 835 file, and settings in the current user's registry store
// that point the utility at them. Does nothing when settings exist already.
//
//   wendlequay_example FOLDER
//
// Exit status: 0 made, 2 settings were there (nothing made), 1 failed.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "app/example_claims.h"
#include "app/registry_settings.h"
#include "components/component_globals.h"
#include "platform/registry_store.h"
#include "platform/file.h"

namespace {

using korvel::platform::RegistryAccess;
using korvel::platform::RegistryRoot;
using korvel::platform::TRegistryStore;

constexpr const char* kDataKey = "software\\Orvanta\\data";

bool AnySettings() {
  return !korvel::ReadConnectType().empty() || !korvel::ReadDataDirectory().empty() ||
         !korvel::ReadServerAddress().empty() || !korvel::ReadRemoteDatabase().empty();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 1;
  }
  try {
    if (AnySettings()) return 2;
    const std::string folder = std::filesystem::absolute(argv[1]).lexically_normal().string();
    std::filesystem::create_directories(folder);
    korvel::StartupComponents();
    try {
      korvel::CreateClaimTable(folder, korvel::ExampleClaims());
    } catch (...) {
      korvel::ShutdownComponents();
      throw;
    }
    korvel::ShutdownComponents();
    WriteFile(folder + "/example.835", korvel::Example835Text());

    TRegistryStore store = TRegistryStore::Open(RegistryRoot::kCurrentUser, RegistryAccess::kAllAccess);
    if (!store.WriteString(kDataKey, "ConnectType", "Local") || !store.WriteString(kDataKey, "Directory", folder)) {
      throw std::runtime_error("cannot write the settings to " + store.Path());
    }
    std::printf("Made an example claim database and 835 file in %s\n", folder.c_str());
    std::printf("and pointed the utility at them in %s\n", store.Path().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
