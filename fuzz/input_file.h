#pragma once

// A fuzz input served as a table file that cannot be written: reads past
// the end come back short, writes and truncations fail as on a read-only
// file. Replace swaps the bytes underneath, as another process rewriting
// the file would.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/io/base_file.h"

namespace korvel::fuzz {

class InputFile final : public TBaseFile {
 public:
  InputFile(TDataEngine& engine, const std::string& name, const std::uint8_t* data,
            std::size_t size)
      : TBaseFile(engine, name), data_(data, data + size) {
    size_ = static_cast<std::int64_t>(data_.size());
  }

  void Replace(const std::uint8_t* data, std::size_t size) {
    data_.assign(data, data + size);
    size_ = static_cast<std::int64_t>(data_.size());
  }

 protected:
  std::int32_t DoRead(std::int64_t offset, void* buffer, std::int32_t count) override {
    if (offset >= size_) return 0;
    const std::int64_t n = std::min<std::int64_t>(count, size_ - offset);
    std::memcpy(buffer, data_.data() + offset, static_cast<std::size_t>(n));
    return static_cast<std::int32_t>(n);
  }
  std::int32_t DoWrite(std::int64_t, const void*, std::int32_t) override { return -11013; }
  std::int32_t DoSetEnd(std::int64_t) override { return -11013; }

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace korvel::fuzz
