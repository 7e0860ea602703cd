/*
 * Rebuilds the parameter collection from a block of raw engine values. LoadFromDescriptors
 * measures every slot against the block, then empties the collection and adds one input parameter
 * per descriptor. A value marked present goes through SlotValue, which picks the decoding by
 * engine type and reads fixed-width numbers with Load. A slot too short for its type gives Null,
 * not an error.
 */
#include "components/korvel_params.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "components/field_type_map.h"
#include "foundation/date_time.h"
#include "foundation/native_value.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Copies the bytes instead of casting the pointer, because a value starts one byte after its
// slot's offset and need not be aligned for T. The caller checks the width first.
template <class T>
T Load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// The value of one slot; Null when it does not read as its type.
TVariant SlotValue(std::uint8_t dataType, const std::uint8_t* value, std::size_t size) {
  auto fits = [&](std::size_t width) { return size >= width; };
  switch (dataType) {
    case dtString:
    case dtBlob:
    case dtBytes: {
      // dtBytes keeps its full stored size, zero bytes included; the other two stop at the first
      // zero byte, or at the slot's end when there is none.
      const std::uint8_t* end = dataType == dtBytes ? value + size : std::find(value, value + size, 0);
      return TVariant(std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(end - value)));
    }
    case dtVarBytes: {
      if (!fits(2)) return TVariant::Null();
      // The length prefix is cut to what the slot holds: with a size of 10 and a prefix of 500,
      // min(500, 8) gives 8 bytes.
      const std::size_t length = std::min<std::size_t>(Load<std::uint16_t>(value), size - 2);
      return TVariant(std::string(reinterpret_cast<const char*>(value + 2), length));
    }
    case dtBoolean:
      return fits(2) ? TVariant(Load<std::int16_t>(value) != 0) : TVariant::Null();
    case dtSmallInt:
      return fits(2) ? TVariant(Load<std::int16_t>(value)) : TVariant::Null();
    case dtWord:
      // Widened to 32 bits so that 65535 stays positive.
      return fits(2) ? TVariant(static_cast<std::int32_t>(Load<std::uint16_t>(value))) : TVariant::Null();
    case dtInteger:
      return fits(4) ? TVariant(Load<std::int32_t>(value)) : TVariant::Null();
    case dtLargeInt:
      return fits(8) ? TVariant(Load<std::int64_t>(value)) : TVariant::Null();
    case dtFloat:
      return fits(8) ? TVariant(Load<double>(value)) : TVariant::Null();
    case dtBcd: {
      std::int64_t currency = 0;
      if (!fits(kBcdSize) || !TryBcdToCurrency(LoadBcd(value), currency)) return TVariant::Null();
      return TVariant::FromCurrency(currency);
    }
    case dtDate:
      if (!fits(4)) return TVariant::Null();
      return TVariant::FromDateTime(DateTimeFromParts(Load<std::int32_t>(value), 0));
    case dtTime:
      if (!fits(4)) return TVariant::Null();
      // The slot has milliseconds only, so kDateDelta supplies the day.
      return TVariant::FromDateTime(DateTimeFromParts(kDateDelta, Load<std::int32_t>(value)));
    case dtTimestamp: {
      std::int32_t day = 0;
      std::int32_t ms = 0;
      if (!fits(8) || !DecodeTimestamp(Load<double>(value), day, ms)) return TVariant::Null();
      return TVariant::FromDateTime(DateTimeFromParts(day, ms));
    }
    default:
      return TVariant::Null();
  }
}

}  // namespace

void TKORVELParams::LoadFromDescriptors(std::span<const FieldDescriptor> descriptors,
                                        std::span<const std::uint8_t> block) {
  // Every slot is checked before anything is loaded, so a bad block leaves
  // the collection as it was.
  for (const FieldDescriptor& descriptor : descriptors) {
    // One past the slot's last byte: Offset 10 and StoredSize 4 give 15, so the block must reach
    // through byte 14.
    const std::size_t end = std::size_t{descriptor.Offset} + 1 + descriptor.StoredSize;
    if (end > block.size()) {
      GetDataEngine().RaiseDataEngineError(
          KORVEL_REMOTEINVREQUEST,
          {.FieldName = descriptor.Name, .DetailText = "Parameter value outside its block"});
    }
  }
  BeginUpdate();
  try {
    Clear();
    for (const FieldDescriptor& descriptor : descriptors) {
      TParam* param = static_cast<TParam*>(Add());
      param->SetName(descriptor.Name);
      param->SetDataType(EngineTypeToFieldType(descriptor.DataType, descriptor.SubType));
      param->SetParamType(TParamType::ptInput);
      const std::uint8_t* slot = block.data() + descriptor.Offset;
      if (slot[0] == 1) {
        param->SetValue(SlotValue(descriptor.DataType, slot + 1, descriptor.StoredSize));
      } else {
        param->Clear();
      }
    }
  } catch (...) {
    // Keeps BeginUpdate balanced when Clear, Add or a setter throws.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

}  // namespace korvel
