#pragma once

// Reads the parameters of a payload (an int32 length L, then L bytes, each)
// from either side's frames. Everything comes from the network, so every
// length and count is checked against the bytes that are left before
// anything is copied or allocated; an overrun throws EWireError with 15002.
//
// Invariants: 1. position <= payload size; 2. the position only moves
// forward, by 4 + L for each parameter read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvel::wire {

// Short strings (names, texts of error replies) are at most this long.
inline constexpr std::size_t kMaxShortText = 255;

class TParamReader {
 public:
  TParamReader() = default;
  explicit TParamReader(std::span<const std::uint8_t> payload) : payload_(payload) {}

  std::size_t Position() const { return position_; }
  std::size_t Remaining() const { return payload_.size() - position_; }
  bool AtEnd() const { return position_ == payload_.size(); }

  // The next parameter's bytes, whatever their length.
  std::span<const std::uint8_t> Next();
  // The same, refusing a parameter longer than maxLength.
  std::span<const std::uint8_t> Next(std::size_t maxLength);
  // Copies the next parameter into a destination of `capacity` bytes and
  // returns its length; a longer parameter is refused.
  std::size_t ReadInto(void* destination, std::size_t capacity);
  void Skip() { (void)Next(); }
  // The bytes read since `from` (an earlier Position()), length words
  // included.
  std::span<const std::uint8_t> Since(std::size_t from) const;
  // Everything not read yet; the reader stands at the end afterwards.
  std::span<const std::uint8_t> TakeRest();

  // Numbers: the parameter must have exactly the width.
  std::uint8_t ReadByte();
  bool ReadBool() { return ReadByte() != 0; }
  std::int16_t ReadInt16();
  std::uint16_t ReadUInt16() { return static_cast<std::uint16_t>(ReadInt16()); }
  std::int32_t ReadInt32();
  std::int64_t ReadInt64();

  // A text of at most maxLength characters.
  std::string ReadText(std::size_t maxLength = kMaxShortText);
  // An int32 count of following parameters: refused when negative or when
  // the bytes left could not hold that many (each takes at least 4 plus
  // minElementLength bytes), so a count never sizes an allocation beyond
  // what arrived.
  std::size_t ReadCount(std::size_t minElementLength = 0);
  // A count, then that many texts.
  std::vector<std::string> ReadTextList(std::size_t maxLength = kMaxShortText);

  void CheckInvariants() const;

 private:
  std::span<const std::uint8_t> payload_;
  std::size_t position_ = 0;
};

}  // namespace korvel::wire
