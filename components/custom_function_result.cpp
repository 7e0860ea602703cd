/*
 * Turns a handler's variant into the bytes of the declared result type, with an empty vector
 * standing for NULL. ConvertCustomResult handles BLOB text directly; for other types ProduceValue
 * writes the variant in its natural engine type, and ConvertValue then rewrites that same buffer
 * as the target type. The buffer is finally trimmed to the result's length.
 */
#include "components/custom_function_result.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/convert.h"
#include "foundation/date_time.h"
#include "foundation/native_value.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

template <class T>
void Store(std::vector<std::uint8_t>& bytes, T value) {
  // The vector ends up exactly as long as the value, and ConvertCustomResult later passes that
  // length on as the source size.
  bytes.resize(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
}

std::vector<std::uint8_t> TextBytes(const std::string& text, std::size_t maxCharacters) {
  const std::size_t length = std::min(text.size(), maxCharacters);
  std::vector<std::uint8_t> bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  bytes.push_back(0);
  return bytes;
}

// The variant as a value of its own engine type; false for a type that has
// none.
bool ProduceValue(const TVariant& value, TDataType& type, std::vector<std::uint8_t>& bytes) {
  switch (value.VarType()) {
    case TVarType::varSmallint:
    case TVarType::varByte:
      type = dtSmallInt;
      Store(bytes, static_cast<std::int16_t>(value.ToInt32()));
      return true;
    case TVarType::varInteger:
    // A word goes to the 32-bit type because a value such as 40000 would not fit a signed 16-bit
    // one.
    case TVarType::varWord:
      type = dtInteger;
      Store(bytes, value.ToInt32());
      return true;
    case TVarType::varInt64:
      type = dtLargeInt;
      Store(bytes, value.ToInt64());
      return true;
    case TVarType::varSingle:
    case TVarType::varDouble:
      type = dtFloat;
      Store(bytes, value.ToDouble());
      return true;
    case TVarType::varCurrency: {
      TBcd bcd{};
      if (!TryCurrencyToBcd(4, bcd, value.ToCurrency())) return false;
      type = dtBcd;
      bytes.assign(kBcdSize, 0);
      StoreBcd(bytes.data(), bcd);
      return true;
    }
    case TVarType::varDate: {
      std::int32_t day = 0;
      std::int32_t ms = 0;
      if (!DateTimeToParts(value.ToDateTime(), day, ms)) return false;
      type = dtTimestamp;
      Store(bytes, EncodeTimestamp(day, ms));
      return true;
    }
    case TVarType::varBoolean:
      type = dtBoolean;
      Store(bytes, static_cast<std::int16_t>(value.ToBool() ? 1 : 0));
      return true;
    case TVarType::varString: {
      // Longer than any target string: cut here so that the size fits the
      // conversion's 16-bit source size; a number never needs that much.
      type = dtString;
      // At most 65534 characters plus the terminating zero make 65535 bytes, the largest 16-bit
      // size.
      bytes = TextBytes(value.ToString(), std::numeric_limits<std::uint16_t>::max() - 1);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::vector<std::uint8_t> ConvertCustomResult(const TVariant& value, std::uint8_t resultType,
                                              std::uint8_t resultSubType) {
  if (value.IsEmptyOrNull()) return {};
  if (resultType == dtBlob) {
    if (value.VarType() != TVarType::varString) return {};
    return TextBytes(value.ToString(), std::numeric_limits<std::size_t>::max() - 1);
  }
  TDataType sourceType = 0;
  std::vector<std::uint8_t> buffer;
  if (!ProduceValue(value, sourceType, buffer)) return {};
  // Taken before the buffer grows, so the conversion sees the value's own length and not the
  // padding.
  const std::size_t sourceSize = buffer.size();
  const std::uint16_t targetSize = TDataEngine::GetTypeDataSize(resultType, resultSubType);
  if (targetSize == 0) return {};
  // The conversion works in place, so the buffer must hold the larger of source and target, and at
  // least kValueBufferSize; the added bytes are zero.
  buffer.resize(std::max<std::size_t>({sourceSize, targetSize, kValueBufferSize}), 0);
  const std::uint8_t scale = resultType == dtBcd ? 4 : 0;
  if (!ConvertValue(sourceType, static_cast<std::uint16_t>(sourceSize), buffer, scale, targetSize,
                    resultType)) {
    return {};
  }
  if (resultType == dtString) {
    // A string keeps its characters up to the first zero plus one terminator: "abc" returns 4
    // bytes. With no zero within targetSize, the result is targetSize + 1 bytes long.
    const auto end = std::find(buffer.begin(), buffer.begin() + targetSize, 0);
    buffer.resize(static_cast<std::size_t>(end - buffer.begin()) + 1);
    buffer.back() = 0;
  } else {
    buffer.resize(targetSize);
  }
  return buffer;
}

}  // namespace korvel
