/*
 * Encodes a parameter list by position: the type of each item picks an engine type and a byte
 * encoding, the bytes go into storage_, and an entry in params_ points at them. The two vectors
 * therefore grow together, index for index, and a NULL entry takes an empty slot too. A conversion
 * that throws empties both before the error leaves Convert, so a caller sees either the whole list
 * or none of it.
 */
#include "components/query/query_param_values.h"

#include <cstring>
#include <stdexcept>

#include "components/field_type_map.h"
#include "foundation/date_time.h"
#include "foundation/native_value.h"
#include "framework/db_errors.h"
#include "framework/params.h"

namespace korvel {

namespace {

template <class T>
std::vector<std::uint8_t> Native(T value) {
  std::vector<std::uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

std::vector<std::uint8_t> TextBytes(const std::string& text) { return {text.begin(), text.end()}; }

// A byte value: an array variant's items, else the value's text.
std::vector<std::uint8_t> ByteValue(const TVariant& value) {
  if (!value.IsArray()) return TextBytes(value.ToString());
  std::vector<std::uint8_t> bytes;
  for (const TVariant& item : value.Items()) bytes.push_back(static_cast<std::uint8_t>(item.ToInt32()));
  return bytes;
}

// Both tests lean on the declaration order of TFieldType: whatever stands between ftBlob and
// ftTypedBinary counts as a BLOB.
bool IsBlobType(TFieldType type) { return type >= ftBlob && type <= ftTypedBinary; }
bool IsStringType(TFieldType type) {
  return type == ftString || type == ftFixedChar || type == ftWideString;
}
bool IsUnsupported(TFieldType type) {
  return type == ftCursor || (type >= ftADT && type <= ftIDispatch) || type >= ftTimeStamp;
}

std::int32_t DayOf(double dateTime, std::int32_t& ms) {
  std::int32_t day = 0;
  if (!DateTimeToParts(dateTime, day, ms)) throw std::out_of_range("date and time out of range");
  return day;
}

}  // namespace

void TQueryParamValues::Clear() {
  // The entries go first, since they point into storage_.
  params_.clear();
  storage_.clear();
}

void TQueryParamValues::Convert(const TParams& params, const TComponent* owner) {
  Clear();
  if (params.Count() > kMaxQueryParams) {
    DatabaseErrorFmt(kTooManyQueryParamsMessage, {std::to_string(params.Count())}, owner);
  }
  try {
    params_.reserve(static_cast<std::size_t>(params.Count()));
    storage_.reserve(static_cast<std::size_t>(params.Count()));
    for (int i = 0; i < params.Count(); ++i) {
      const TParam& item = *params[i];
      // Items of one name hold one value (setting any sets all); the first
      // item's is sent, so an item added after the value was set sends it too.
      const TParam* found = params.FindParam(item.Name());
      // For ":v, :V" both items resolve to the first one, yet each makes its own entry with its
      // own copy of the bytes.
      const TParam& param = found != nullptr ? *found : item;
      const TFieldType type = param.DataType();
      if (type == ftUnknown) DatabaseErrorFmt(kUnknownFieldTypeMessage, {item.Name()}, owner);
      if (IsUnsupported(type)) DatabaseErrorFmt(kUnsupportedParamTypeMessage, {item.Name()}, owner);
      const TEngineFieldType engine = FieldTypeToEngineType(type);
      if (engine.DataType == 0) DatabaseErrorFmt(kNoParameterTypeMessage, {item.Name()}, owner);

      TStatementParam out;
      out.DataType = engine.DataType;
      out.SubType = engine.SubType;
      out.IsNull = param.IsNull();
      std::vector<std::uint8_t> bytes;
      if (!out.IsNull) {
        const TVariant& value = param.Value();
        if (IsStringType(type) || type == ftGuid) {
          std::string text = value.ToString();
          // The length is taken before any trimming: 512 characters stay a string, while 510
          // letters and three blanks go out as a memo, blanks included.
          if (IsStringType(type) && text.size() > kMaxStringParamLength) {
            out.DataType = dtBlob;
            out.SubType = sbtMemo;
          } else if (engine.SubType != sbtFixedChar) {
            const std::size_t last = text.find_last_not_of(' ');
            // "ab  " has its last non-blank at index 1 and is cut to 2 characters; a text of
            // blanks gives npos and is cut to nothing.
            text.erase(last == std::string::npos ? 0 : last + 1);
          }
          // Tested after the trim, so a variable-width "   " becomes NULL; an over-long text is
          // dtBlob by now and is not affected.
          out.IsNull = out.DataType == dtString && text.empty();
          bytes = TextBytes(text);
        } else if (IsBlobType(type)) {
          bytes = TextBytes(value.ToString());
        } else {
          switch (type) {
            case ftSmallint: bytes = Native(static_cast<std::int16_t>(value.ToInt32())); break;
            case ftWord: bytes = Native(static_cast<std::uint16_t>(value.ToInt32())); break;
            case ftBoolean: bytes = Native(static_cast<std::int16_t>(value.ToBool() ? 1 : 0)); break;
            case ftInteger:
            case ftAutoInc: bytes = Native(value.ToInt32()); break;
            case ftLargeint: bytes = Native(value.ToInt64()); break;
            case ftFloat: bytes = Native(value.ToDouble()); break;
            // ToCurrency counts ten-thousandths, so 123456 is sent as the double 12.3456.
            case ftCurrency: bytes = Native(static_cast<double>(value.ToCurrency()) / 10000.0); break;
            case ftDate: {
              std::int32_t ms = 0;
              bytes = Native(DayOf(value.ToDateTime(), ms));
              break;
            }
            case ftTime: {
              std::int32_t ms = 0;
              (void)DayOf(value.ToDateTime(), ms);
              // Only the milliseconds are sent, so 12:34:56 gives 45296000 on whatever day; DayOf
              // still throws for a value it cannot split.
              bytes = Native(ms);
              break;
            }
            case ftDateTime: {
              std::int32_t ms = 0;
              const std::int32_t day = DayOf(value.ToDateTime(), ms);
              bytes = Native(EncodeTimestamp(day, ms));
              break;
            }
            case ftBCD: {
              TBcd bcd{};
              CurrencyToBcd(4, bcd, value.ToCurrency());
              bytes.resize(kBcdSize);
              StoreBcd(bytes.data(), bcd);
              out.Scale = 4;
              break;
            }
            case ftBytes:
            case ftVarBytes: bytes = ByteValue(value); break;
            default: bytes = TextBytes(value.ToString()); break;
          }
        }
      }
      storage_.push_back(std::move(bytes));
      // Value has to be taken from the stored vector, because bytes has been moved from by now.
      out.Value = storage_.back();
      params_.push_back(out);
    }
  } catch (...) {
    Clear();
    throw;
  }
}

void TQueryParamValues::CheckInvariants() const {
  if (params_.size() > static_cast<std::size_t>(kMaxQueryParams)) {
    throw std::logic_error("more parameters than a statement takes");
  }
  if (params_.size() != storage_.size()) throw std::logic_error("a parameter without storage");
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].IsNull) continue;
    // Address and size must both match. A member-wise copy of the object would fail here, as its
    // entries would still point into the source's storage.
    if (params_[i].Value.data() != storage_[i].data() || params_[i].Value.size() != storage_[i].size()) {
      throw std::logic_error("a parameter value outside its storage");
    }
  }
}

}  // namespace korvel
