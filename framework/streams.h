#pragma once

// TStream / TMemoryStream: byte streams with a position.
//
// TMemoryStream invariants (CheckInvariants):
//  1. 0 <= Size <= capacity of the held block.
//  2. Position >= 0 (it may lie past Size: a write there fills the gap
//     with zeros, a read there reads nothing).

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace korvel {

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EReadError : public EStreamError {
 public:
  EReadError() : EStreamError("Stream read error") {}
};
class EWriteError : public EStreamError {
 public:
  EWriteError() : EStreamError("Stream write error") {}
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  // Up to `count` bytes; answers how many were moved.
  [[nodiscard]] virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  [[nodiscard]] virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // Answers the new position; a position before 0 raises EStreamError.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  virtual std::int64_t Size();
  virtual void SetSize(std::int64_t size);

  // All or nothing: a short read or write raises EReadError / EWriteError.
  void ReadBuffer(void* buffer, std::int64_t count);
  void WriteBuffer(const void* buffer, std::int64_t count);
  // Copies `count` bytes from `source` (0: all of it from its start).
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

class TMemoryStream : public TStream {
 public:
  [[nodiscard]] std::int64_t Read(void* buffer, std::int64_t count) override;
  [[nodiscard]] std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return size_; }
  void SetSize(std::int64_t size) override;

  void Clear();
  // The whole of `source` from its start / this stream's bytes into `target`.
  void LoadFromStream(TStream& source);
  void SaveToStream(TStream& target);

  std::uint8_t* Memory() { return data_.data(); }
  const std::uint8_t* Memory() const { return data_.data(); }

  void CheckInvariants() const;

 private:
  void Reserve(std::int64_t size);

  std::vector<std::uint8_t> data_;
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace korvel
