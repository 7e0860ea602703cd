// Small reads by several threads at once, each thread on a file of its own,
// through the platform file layer (platform::ReadFileAt on a handle) against
// its peer in the same binary: raw pread on a descriptor of the same file.
// Both sides read 512 bytes at the same pseudo-random 512-byte aligned
// offsets of a 4 MB file that stays in the page cache, so the figure is the
// cost the layer adds per transfer (handle look-up and bookkeeping), and how
// it scales with threads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"

namespace korvel {
namespace {

constexpr std::size_t kFileSize = 4u << 20;
constexpr std::size_t kReadSize = 512;
constexpr int kMaxThreads = 8;

// One file per thread, written once per run and removed at exit.
class Files {
 public:
  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::vector<char> bytes(kFileSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    for (int t = 0; t < kMaxThreads; ++t) {
      std::string path = dir_ + "/f" + std::to_string(t) + ".dat";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("cannot write " + path);
      }
      ::close(fd);
      paths_.push_back(path);
    }
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path(int thread) const { return paths_[static_cast<std::size_t>(thread)]; }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
};

const Files& TheFiles() {
  static Files files;
  return files;
}

// The same offset sequence on both sides (xorshift).
std::int64_t NextOffset(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::int64_t>((state % (kFileSize / kReadSize)) * kReadSize);
}

// Ours: a shared-mode handle of the platform layer, ReadFileAt per read.
void BM_PlatformReadAt(benchmark::State& state) {
  const std::string& path = TheFiles().Path(state.thread_index());
  platform::FileHandle handle =
      platform::CreateFile(path, platform::FileAccess::kRead, platform::FileShare::kReadWrite,
                           platform::FileDisposition::kOpenExisting, 0);
  if (handle == platform::kInvalidFileHandle) {
    state.SkipWithError("open failed");
    return;
  }
  char buffer[kReadSize];
  std::uint64_t random = 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    std::size_t done = 0;
    if (!platform::ReadFileAt(handle, NextOffset(random), buffer, kReadSize, &done) ||
        done != kReadSize) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  if (!platform::CloseHandle(handle)) state.SkipWithError("close failed");
  state.SetItemsProcessed(state.iterations());
}

// Peer: a plain descriptor, pread per read.
void BM_RawPread(benchmark::State& state) {
  const std::string& path = TheFiles().Path(state.thread_index());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  char buffer[kReadSize];
  std::uint64_t random = 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    if (::pread(fd, buffer, kReadSize, NextOffset(random)) != static_cast<ssize_t>(kReadSize)) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlatformReadAt)->ThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_RawPread)->ThreadRange(1, kMaxThreads)->UseRealTime();

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
