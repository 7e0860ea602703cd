// EvalCast: the typed copy behind CAST and the results of IF, IFNULL,
// COALESCE and CASE.

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "expressions/cast_and_custom.h"
#include "foundation/convert.h"
#include "foundation/native_value.h"

namespace korvel {

namespace {

// Whichever way EvalCast leaves, a boolean target holds 0 or 1.
class TBooleanTarget {
 public:
  explicit TBooleanTarget(TExpToken& target) : target_(target) {}
  ~TBooleanTarget() {
    if (target_.DataType != dtBoolean) return;
    StoreNative(target_.Value(), NormalizeBoolean(LoadNative<std::int16_t>(target_.Value())));
  }
  TBooleanTarget(const TBooleanTarget&) = delete;
  TBooleanTarget& operator=(const TBooleanTarget&) = delete;

 private:
  TExpToken& target_;
};

std::size_t ValueBytes(const TExpToken& node) {
  const std::int32_t size = std::min(node.DataSize(), node.ValueCapacity());
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

void ZeroValue(TExpToken& node) {
  // At least the first byte, so a string target reads as empty text.
  const std::size_t size = std::max<std::size_t>(ValueBytes(node), 1);
  std::memset(node.Value(), 0, size);
}

void SetNull(TExpToken& target) {
  if (target.DataType == dtBlob) target.SetSize(1);
  ZeroValue(target);
  target.IsNull = true;
}

// Conversion sizes are 16-bit; a text longer than that is cut (no value of
// another type is written with that many characters).
std::uint16_t ConversionSize(std::size_t size) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

void EvalCast(TExpToken& target, const TExpToken& source) {
  TBooleanTarget booleanExit(target);
  if (source.IsNull || source.DataType == 0) {
    SetNull(target);
    return;
  }

  const std::size_t sourceSize = ValueBytes(source);
  if (source.DataType == dtBlob || target.DataType == dtBlob) {
    target.IsNull = false;
    if (target.DataType == dtString) {
      // Cut to the target's length, terminated; nothing of an older value
      // stays behind a shorter text.
      const std::size_t targetSize = ValueBytes(target);
      if (targetSize == 0) {
        SetNull(target);
        return;
      }
      std::memset(target.Value(), 0, targetSize);
      std::memcpy(target.Value(), source.Value(), std::min(sourceSize, targetSize));
      target.Value()[targetSize - 1] = 0;
      return;
    }
    target.SetValueBytes(source.Value(), static_cast<std::int32_t>(sourceSize));
    return;
  }

  // The work area holds the whole source and the whole target, whichever is
  // larger, and never less than a value of any native type.
  const std::size_t targetSize = ValueBytes(target);
  std::vector<std::uint8_t> work(std::max({sourceSize, targetSize, kValueBufferSize}) + 1, 0);
  std::memcpy(work.data(), source.Value(), sourceSize);

  bool converted = false;
  if (source.DataType == dtString && target.DataType == dtString) {
    // Text to text at any length: cut to the target's characters.
    if (targetSize > 0) {
      const auto* text = work.data();
      const std::size_t length =
          std::find(text, text + std::min(sourceSize, targetSize - 1), 0) - text;
      std::fill(work.begin() + static_cast<std::ptrdiff_t>(length), work.end(), 0);
      converted = true;
    }
  } else {
    converted = ConvertValue(source.DataType, ConversionSize(sourceSize), work, target.Scale,
                             ConversionSize(targetSize), target.DataType);
  }
  if (!converted) {
    SetNull(target);
    return;
  }
  target.IsNull = false;
  std::memcpy(target.Value(), work.data(), targetSize);
  if (target.DataType == dtString && targetSize > 0) target.Value()[targetSize - 1] = 0;
}

}  // namespace korvel
