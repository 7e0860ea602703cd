// The registry store's reader: any bytes in a store file must read as a
// store or raise the store's own error naming a line, never crash or hang.
// A store that reads must write back to text that reads to the same keys
// and values.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry_store.h"

namespace {

std::string ScratchPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/registry_store_fuzz.XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(pattern);
  }();
  return path;
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::platform;
  const std::string path = ScratchPath();
  WriteAll(path, std::string(reinterpret_cast<const char*>(data), size));
  try {
    TRegistryStore store(path, RegistryAccess::kRead);
    store.CheckInvariants();
    const std::string text = store.Text();
    WriteAll(path, text);
    TRegistryStore again(path, RegistryAccess::kRead);
    if (again.Keys() != store.Keys()) std::abort();
    for (const std::string& key : store.Keys()) {
      for (const std::string& name : store.ValueNames(key)) {
        const auto a = store.ReadValue(key, name);
        const auto b = again.ReadValue(key, name);
        if (!a || !b || a->type != b->type || a->data != b->data) std::abort();
      }
    }
  } catch (const ERegistryStoreError&) {
  }
  return 0;
}
