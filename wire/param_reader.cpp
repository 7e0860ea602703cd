/*
 * Walks a payload of length-prefixed parameters with one cursor, position_. The typed reads all go
 * through Next, which checks the length word, hands out a view of the bytes and moves the cursor
 * past them. The views point into the payload, so its bytes must outlive both them and the reader.
 * A number that is too short throws only after the cursor has passed it.
 */
#include "wire/param_reader.h"

#include <cstring>
#include <stdexcept>

#include "wire/byte_order.h"
#include "wire/wire_error.h"

namespace korvel::wire {

std::span<const std::uint8_t> TParamReader::Next() {
  if (Remaining() < 4) ThrowOverrun("a parameter's length runs past the payload");
  const std::uint32_t length = Load32(payload_.data() + position_);
  // The check above keeps Remaining() - 4 from wrapping. With 10 bytes left, a length of 6 passes
  // and ends exactly at the payload's end; 7 throws before the cursor moves.
  if (length > Remaining() - 4) ThrowOverrun("a parameter runs past the payload");
  const std::span<const std::uint8_t> bytes = payload_.subspan(position_ + 4, length);
  position_ += 4 + static_cast<std::size_t>(length);
  return bytes;
}

std::span<const std::uint8_t> TParamReader::Next(std::size_t maxLength) {
  // Looks at the length without moving the cursor. With fewer than 4 bytes left the test is
  // skipped and Next throws instead.
  if (Remaining() >= 4 && Load32(payload_.data() + position_) > maxLength) {
    ThrowOverrun("a parameter is longer than its destination");
  }
  return Next();
}

std::span<const std::uint8_t> TParamReader::Since(std::size_t from) const {
  // A start past the position would make position_ - from wrap around.
  if (from > position_) throw std::logic_error("parameter reader: a start past the position");
  return payload_.subspan(from, position_ - from);
}

std::span<const std::uint8_t> TParamReader::TakeRest() {
  const std::span<const std::uint8_t> rest = payload_.subspan(position_);
  position_ = payload_.size();
  return rest;
}

std::size_t TParamReader::ReadInto(void* destination, std::size_t capacity) {
  const std::span<const std::uint8_t> bytes = Next(capacity);
  if (!bytes.empty()) std::memcpy(destination, bytes.data(), bytes.size());
  return bytes.size();
}

namespace {

// Next(width) refuses a longer parameter and the test here a shorter one, so the loads below find
// exactly the bytes they read.
std::span<const std::uint8_t> Exactly(TParamReader& reader, std::size_t width) {
  const std::span<const std::uint8_t> bytes = reader.Next(width);
  if (bytes.size() != width) ThrowOverrun("a number parameter has the wrong width");
  return bytes;
}

}  // namespace

std::uint8_t TParamReader::ReadByte() { return Exactly(*this, 1)[0]; }

std::int16_t TParamReader::ReadInt16() {
  return static_cast<std::int16_t>(Load16(Exactly(*this, 2).data()));
}

std::int32_t TParamReader::ReadInt32() {
  return static_cast<std::int32_t>(Load32(Exactly(*this, 4).data()));
}

std::int64_t TParamReader::ReadInt64() {
  return static_cast<std::int64_t>(Load64(Exactly(*this, 8).data()));
}

std::string TParamReader::ReadText(std::size_t maxLength) {
  const std::span<const std::uint8_t> bytes = Next(maxLength);
  return std::string(bytes.begin(), bytes.end());
}

std::size_t TParamReader::ReadCount(std::size_t minElementLength) {
  const std::int32_t count = ReadInt32();
  if (count < 0) ThrowOverrun("a count is negative");
  const std::size_t each = 4 + minElementLength;
  // Dividing avoids an overflow in count * each. With 12 bytes left and minElementLength 0, a
  // count of 3 passes and 4 throws.
  if (static_cast<std::size_t>(count) > Remaining() / each) {
    ThrowOverrun("a count promises more parameters than the payload holds");
  }
  return static_cast<std::size_t>(count);
}

std::vector<std::string> TParamReader::ReadTextList(std::size_t maxLength) {
  const std::size_t count = ReadCount();
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) texts.push_back(ReadText(maxLength));
  return texts;
}

void TParamReader::CheckInvariants() const {
  if (position_ > payload_.size()) {
    throw std::logic_error("parameter reader 1: the position lies past the payload");
  }
}

}  // namespace korvel::wire
