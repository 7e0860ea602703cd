// The parameters of a server procedure: read from the request the server
// received, and written into the result it sends back.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "components/field_type_map.h"
#include "components/korvel_params.h"
#include "components/query/query_param_values.h"
#include "foundation/native_value.h"
#include "storage/engine/data_engine.h"
#include "wire/param_reader.h"
#include "wire/wire_error.h"

namespace korvel {

namespace {

// Longest parameter name a descriptor holds.
constexpr std::size_t kMaxProcedureParamName = 60;
// Stored bytes of a BLOB value: int32 length and a reference that stays 0.
constexpr std::uint16_t kProcedureBlobStoredSize = 8;

// One parameter on its way from the request to the list: ReadProcedureValues fills it,
// LoadFromProcedureBlock makes a TParam of it. The null flag in front of the stored bytes goes to
// IsNull and is left out of Bytes.
struct TProcedureValue {
  FieldDescriptor Field;
  bool IsNull = true;
  std::vector<std::uint8_t> Bytes;  // the stored bytes, or a BLOB's data
};

bool IsBlob(const FieldDescriptor& field) { return field.DataType == dtBlob; }

// The block holds an int16 count, then the descriptors of all parameters, then their values in the
// same order, which is why it takes two passes. The type of a value is known only from its
// descriptor, and it decides how many entries the second pass reads.
std::vector<TProcedureValue> ReadProcedureValues(std::span<const std::uint8_t> block) {
  wire::TParamReader reader(block);
  const std::int16_t count = reader.ReadInt16();
  // The count comes from the block itself, so it is checked before it sizes the vector: a negative
  // count, or one whose descriptors could not fit in the whole block, is refused without
  // allocating for it.
  if (count < 0 || static_cast<std::size_t>(count) * kFieldDescriptorSize > block.size()) {
    wire::ThrowOverrun("procedure parameter count");
  }
  std::vector<TProcedureValue> values(static_cast<std::size_t>(count));
  for (TProcedureValue& value : values) {
    const std::span<const std::uint8_t> image = reader.Next(kFieldDescriptorSize);
    if (image.size() != kFieldDescriptorSize || value.Field.Decode(image.data()) != KORVEL_NONE) {
      wire::ThrowOverrun("procedure parameter descriptor");
    }
  }
  for (TProcedureValue& value : values) {
    const std::span<const std::uint8_t> slot = reader.Next();
    // The null flag is the first byte of the slot, so slot[0] and begin() + 1 below both need at
    // least one byte.
    if (slot.empty()) wire::ThrowOverrun("procedure parameter value");
    value.IsNull = slot[0] == 0;
    if (IsBlob(value.Field)) {
      // A BLOB has a second entry with its data. It is read even when the value is null, or the
      // next parameter would start at the wrong entry.
      const std::span<const std::uint8_t> data = reader.Next();
      value.Bytes.assign(data.begin(), data.end());
    } else {
      value.Bytes.assign(slot.begin() + 1, slot.end());
    }
  }
  return values;
}

// A stored value read as its type; Null when it does not read so.
TVariant StoredValue(const TProcedureValue& value, TFieldType type) {
  const std::vector<std::uint8_t>& bytes = value.Bytes;
  if (IsBlob(value.Field)) return TVariant(std::string(bytes.begin(), bytes.end()));
  // Copies with memcpy because the bytes need not be aligned for the type. The length is not
  // checked here, so each caller tests fits first.
  auto load = [&](auto zero) {
    decltype(zero) out{};
    std::memcpy(&out, bytes.data(), sizeof out);
    return out;
  };
  auto fits = [&](std::size_t width) { return bytes.size() >= width; };
  switch (value.Field.DataType) {
    case dtString: {
      // Text ends at the first zero byte, or with the last byte when there is none: the bytes 'a',
      // 'b', 0, 'x' give "ab". The dtBytes case keeps its zeros.
      const auto end = std::find(bytes.begin(), bytes.end(), 0);
      return TVariant(std::string(bytes.begin(), end));
    }
    case dtBytes:
      return TVariant(std::string(bytes.begin(), bytes.end()));
    case dtBoolean:
      return fits(2) ? TVariant(load(std::int16_t{}) != 0) : TVariant::Null();
    case dtSmallInt:
      return fits(2) ? TVariant(static_cast<std::int32_t>(load(std::int16_t{}))) : TVariant::Null();
    case dtWord:
      // Loaded unsigned before it is widened, so the bytes FF FF give 65535 here and -1 under
      // dtSmallInt.
      return fits(2) ? TVariant(static_cast<std::int32_t>(load(std::uint16_t{}))) : TVariant::Null();
    case dtInteger:
      return fits(4) ? TVariant(load(std::int32_t{})) : TVariant::Null();
    case dtLargeInt:
      return fits(8) ? TVariant(load(std::int64_t{})) : TVariant::Null();
    case dtFloat:
      if (!fits(8)) return TVariant::Null();
      // Currency is handed over in ten-thousandths, so 12.34 becomes 123400. Rounding is needed
      // because the product of doubles can land just below the whole number, which a plain cast
      // would cut.
      return type == ftCurrency ? TVariant::FromCurrency(static_cast<std::int64_t>(
                                      std::llround(load(double{}) * 10000.0)))
                                : TVariant(load(double{}));
    default:
      return TVariant::Null();
  }
}

}  // namespace

void TKORVELParams::LoadFromProcedureBlock(std::span<const std::uint8_t> block) {
  std::vector<TProcedureValue> values;
  try {
    // The whole block is parsed before the list is touched, so a malformed one leaves the present
    // parameters as they were.
    values = ReadProcedureValues(block);
  } catch (const wire::EWireError&) {
    GetDataEngine().RaiseDataEngineError(KORVEL_REMOTEINVREQUEST,
                                         {.DetailText = "Malformed procedure parameters"});
  }
  BeginUpdate();
  try {
    Clear();
    for (const TProcedureValue& value : values) {
      TParam* param = static_cast<TParam*>(Add());
      param->SetName(value.Field.Name);
      const TFieldType type = EngineTypeToFieldType(value.Field.DataType, value.Field.SubType);
      param->SetDataType(type);
      param->SetParamType(TParamType::ptInput);
      if (value.IsNull) {
        param->Clear();
      } else {
        param->SetValue(StoredValue(value, type));
      }
    }
  } catch (...) {
    // The list may be partly loaded at this point, but the update begun above has to be ended on
    // this path too.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// Works in a local result that is moved out last, so an exception leaves the caller's result
// unchanged. Converted value i, Items(i) and descriptor i belong together by index.
void TKORVELParams::WriteProcedureResult(TProcedureResult& result) const {
  TQueryParamValues converted;
  converted.Convert(*this);
  const std::span<const TStatementParam> params = converted.Params();
  TProcedureResult out;
  out.FieldCount = static_cast<std::uint16_t>(params.size());
  out.Descriptors.assign(params.size() * kFieldDescriptorSize, 0);
  std::uint16_t offset = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const TStatementParam& param = params[i];
    FieldDescriptor field;
    field.Number = static_cast<std::int16_t>(i + 1);
    field.Name = Items(static_cast<int>(i))->Name().substr(0, kMaxProcedureParamName);
    field.DataType = param.DataType;
    field.SubType = param.SubType;
    field.StoredDecimals = param.Scale;
    std::vector<std::uint8_t> stored;
    if (param.DataType == dtBlob) {
      // The stored part of a BLOB takes the same eight bytes whether it is null or not, with the
      // length in the first four. The data itself is appended after it.
      stored.assign(kProcedureBlobStoredSize, 0);
      const auto length = static_cast<std::int32_t>(param.IsNull ? 0 : param.Value.size());
      std::memcpy(stored.data(), &length, sizeof length);
    } else if (!param.IsNull) {
      stored.assign(param.Value.begin(), param.Value.end());
      // A string goes with its terminator.
      if (param.DataType == dtString && (stored.empty() || stored.back() != 0)) stored.push_back(0);
    }
    // A null other than a BLOB stores nothing: its size is 0 and it adds only its flag byte to the
    // values.
    field.StoredSize = static_cast<std::uint16_t>(stored.size());
    field.Offset = offset;
    // The extra 1 is the null flag in front of the stored bytes: after a four-byte value at offset
    // 0 the next one starts at 5.
    offset = static_cast<std::uint16_t>(offset + 1 + stored.size());
    field.Encode(out.Descriptors.data() + i * kFieldDescriptorSize);
    out.Values.push_back(param.IsNull ? 0 : 1);
    out.Values.insert(out.Values.end(), stored.begin(), stored.end());
    if (param.DataType == dtBlob && !param.IsNull) {
      out.Values.insert(out.Values.end(), param.Value.begin(), param.Value.end());
    }
  }
  result = std::move(out);
}

}  // namespace korvel
