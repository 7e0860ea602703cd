/*
 * Builds a new record from the fields' default texts. InitRecordBuffer has ConvertDefault turn
 * each text into the bytes of the field's type, then zeroes the buffer and stores them through
 * TFieldValues, which applies the string rules and sets the has-value bytes. Keyword defaults draw
 * on the record clock, by default the one shared instance SystemRecordClock returns.
 */
#include "cursor/fields/record_defaults.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/native_value.h"
#include "foundation/number_text.h"
#include "foundation/os_files.h"
#include "foundation/sql_literals.h"
#include "storage/format/little_endian.h"

namespace korvel {

namespace {

class TSystemRecordClock final : public IRecordClock {
 public:
  void Now(std::int32_t& dayNumber, std::int32_t& msOfDay) override {
    // One reading supplies both parts, so the date and the time cannot fall on different sides of
    // midnight.
    const double now = LocalNow();
    if (!DateTimeToParts(now, dayNumber, msOfDay)) {
      // A time that cannot be split becomes midnight of day zero, so both outputs are set either
      // way.
      dayNumber = kDateDelta;
      msOfDay = 0;
    }
  }
  std::string NewGuid() override { return NewGuidText(); }
};

// Raises only the text to capitals, so the keyword must be passed in capitals. Only a to z are
// folded, whatever the locale.
bool SameKeyword(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

template <class T>
std::string Bytes(T value) {
  std::string out(sizeof value, '\0');
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// The range is tested before the caller narrows the number; without that, "40000" cast to a
// smallint would be stored as -25536.
std::int64_t ParseWhole(std::string_view text, std::int64_t low, std::int64_t high) {
  std::int64_t n = 0;
  if (!TryParseInt64Text(text, n) || n < low || n > high)
    RaiseConvertError(kInvalidIntegerMessage, {text});
  return n;
}

}  // namespace

IRecordClock& SystemRecordClock() {
  static TSystemRecordClock clock;
  return clock;
}

std::string TRecordDefaults::ConvertDefault(const FieldDescriptor& field) const {
  const std::string& text = field.DefaultValue;
  std::int32_t day = 0;
  std::int32_t ms = 0;
  switch (field.DataType) {
    case field_type::kString: {
      const std::string value = SameKeyword(text, "CURRENT_GUID") ? clock_.NewGuid() : text;
      // The terminator is counted in the value, so "abc" gives 4 bytes; a wide "ab" gives 6, two
      // per unit and two for the end.
      if (field.SubType != field_subtype::kWideChar) return value + '\0';
      std::string wide;
      for (const char16_t unit : WidenText(value)) wide += Bytes(static_cast<std::uint16_t>(unit));
      return wide + std::string(2, '\0');
    }
    case field_type::kDate:
      if (SameKeyword(text, "CURRENT_DATE")) {
        clock_.Now(day, ms);
      } else if (!TryParseSqlDate(text, day)) {
        RaiseConvertError(kInvalidDateMessage, {text});
      }
      return Bytes(day);
    case field_type::kTime:
      if (SameKeyword(text, "CURRENT_TIME")) {
        clock_.Now(day, ms);
      } else if (!TryParseSqlTime(text, ms)) {
        RaiseConvertError(kInvalidTimeMessage, {text});
      }
      return Bytes(ms);
    case field_type::kTimestamp:
      if (SameKeyword(text, "CURRENT_TIMESTAMP")) {
        clock_.Now(day, ms);
      } else if (SameKeyword(text, "CURRENT_DATE")) {
        // The clock sets both parts, so the time is cleared afterwards to leave today's midnight.
        clock_.Now(day, ms);
        ms = 0;
      } else if (SameKeyword(text, "CURRENT_TIME")) {
        clock_.Now(day, ms);
        day = kDateDelta;
      } else if (!TryParseSqlTimestamp(text, day, ms)) {
        RaiseConvertError(kInvalidDateTimeMessage, {text});
      }
      return Bytes(EncodeTimestamp(day, ms));
    case field_type::kBoolean:
      return Bytes(static_cast<std::int16_t>(SqlStrToBoolean(text) ? 1 : 0));
    case field_type::kSmallInt:
      return Bytes(static_cast<std::int16_t>(ParseWhole(text, -32768, 32767)));
    case field_type::kWord:
      return Bytes(static_cast<std::uint16_t>(ParseWhole(text, 0, 65535)));
    case field_type::kInteger:
      return Bytes(static_cast<std::int32_t>(ParseWhole(
          text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
    case field_type::kLargeInt:
      return Bytes(ParseWhole(text, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max()));
    case field_type::kFloat:
      return Bytes(SqlStrToFloat(text));
    case field_type::kBcd: {
      TBcd bcd;
      // The text passes through currency, the form the limit check compares BCD in, and then takes
      // the field's StoredDecimals.
      CurrencyToBcd(field.StoredDecimals, bcd, SqlStrToCurrency(text));
      std::string out(kBcdSize, '\0');
      StoreBcd(out.data(), bcd);
      return out;
    }
    default:
      // Bytes and varbytes take the text's own bytes, cut to the field.
      return text;
  }
}

void TRecordDefaults::InitRecordBuffer(std::span<std::uint8_t> record) const {
  // Tested first because the memset below writes the full buffer size without looking at the
  // span's length.
  if (record.size() < fields_.BufferSize()) throw std::out_of_range("record buffer too small");
  // Every default is converted before the buffer is touched: a text that
  // does not convert leaves the caller's buffer as it was.
  std::vector<std::pair<const FieldDescriptor*, std::string>> defaults;
  if (fields_.HasDefaults()) {
    for (std::size_t i = 0; i < fields_.StoredCount(); ++i) {
      const FieldDescriptor& field = fields_.StoredAt(i);
      if (field.DefaultValue.empty() || field.DataType == field_type::kBlob || field.Computed)
        continue;
      // Converted per field, so two fields with CURRENT_GUID get different GUIDs, and two with
      // CURRENT_TIME may differ by the time between the readings.
      defaults.emplace_back(&field, ConvertDefault(field));
    }
  }
  // Zero has-value bytes make the stored fields null and zero BLOB references mean no BLOB, so
  // fields without a default need no further step.
  std::memset(record.data(), 0, fields_.BufferSize());
  // Computed fields are evaluated as a result of these SetValue calls; a record without defaults
  // makes none and leaves them null here.
  for (const auto& [field, value] : defaults)
    values_.SetValue(*field, record, false, false, value.data(), value.size());
}

}  // namespace korvel
