/*
 * Tests a record's stored fields against their required flag and limit texts. ValidateRecordBuffer
 * walks the fields in stored order; for a limit it calls CompareWithLimit, which converts the text
 * to the field's type and reduces the comparison to a sign. A minimum fails on a negative sign, a
 * maximum on a positive one.
 */
#include "cursor/fields/record_checks.h"

#include "foundation/date_time.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "foundation/number_text.h"
#include "foundation/sql_literals.h"
#include "storage/format/little_endian.h"

namespace korvel {

namespace {

// Compares rather than subtracts, since a - b could overflow for 64-bit values of opposite sign.
template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Parses in 64 bits whatever the field's width, so a maximum of "40000" on a smallint converts and
// is simply never exceeded.
std::int64_t LimitWhole(const std::string& limit) {
  std::int64_t n = 0;
  if (!TryParseInt64Text(limit, n)) RaiseConvertError(kInvalidIntegerMessage, {limit});
  return n;
}

bool IsLimited(const FieldDescriptor& field) {
  switch (field.DataType) {
    case field_type::kBlob:
    case field_type::kBytes:
    case field_type::kVarBytes:
      return false;
    default:
      return true;
  }
}

}  // namespace

int TRecordChecks::CompareWithLimit(const FieldDescriptor& field,
                                    std::span<const std::uint8_t> record,
                                    const std::string& limit) const {
  // The null result is dropped on purpose: the validation lets only null strings through, and
  // GetText reads those as empty.
  std::uint8_t value[kValueBufferSize] = {};
  (void)values_.GetValue(field, record, value);
  switch (field.DataType) {
    case field_type::kString:
      return LocaleCompareText(values_.Locale(), std::string_view(values_.GetText(field, record)),
                               std::string_view(limit), false);
    case field_type::kDate: {
      std::int32_t day = 0;
      if (!TryParseSqlDate(limit, day)) RaiseConvertError(kInvalidDateMessage, {limit});
      return Order(le::LoadI32(value), day);
    }
    case field_type::kTime: {
      std::int32_t ms = 0;
      if (!TryParseSqlTime(limit, ms)) RaiseConvertError(kInvalidTimeMessage, {limit});
      return Order(le::LoadI32(value), ms);
    }
    case field_type::kTimestamp: {
      std::int32_t day = 0;
      std::int32_t ms = 0;
      if (!TryParseSqlTimestamp(limit, day, ms)) RaiseConvertError(kInvalidDateTimeMessage, {limit});
      return Order(le::LoadDouble(value), EncodeTimestamp(day, ms));
    }
    case field_type::kSmallInt:
      return Order<std::int64_t>(le::LoadI16(value), LimitWhole(limit));
    case field_type::kWord:
      // Loaded unsigned, so a stored 65535 stays 65535 against the limit and does not turn into
      // -1.
      return Order<std::int64_t>(le::Load16(value), LimitWhole(limit));
    case field_type::kInteger:
      return Order<std::int64_t>(le::LoadI32(value), LimitWhole(limit));
    case field_type::kLargeInt:
      return Order(static_cast<std::int64_t>(le::Load64(value)), LimitWhole(limit));
    case field_type::kFloat:
      return Order(le::LoadDouble(value), SqlStrToFloat(limit));
    case field_type::kBcd:
      return Order(BcdToCurrency(LoadBcd(value)), SqlStrToCurrency(limit));
    case field_type::kBoolean:
      // Booleans rank true before false: a minimum of FALSE refuses true,
      // a maximum of TRUE refuses false.
      return Order<int>(le::LoadI16(value) != 0 ? 0 : 1, SqlStrToBoolean(limit) ? 0 : 1);
    default:
      return 0;
  }
}

TRecordCheckResult TRecordChecks::ValidateRecordBuffer(std::span<const std::uint8_t> record) const {
  // Without checks the record is not read at all, so its length is not tested either.
  if (!fields_.HasChecks()) return {};
  for (std::size_t i = 0; i < fields_.StoredCount(); ++i) {
    const FieldDescriptor& field = fields_.StoredAt(i);
    if (!field.Required && field.MinValue.empty() && field.MaxValue.empty()) continue;
    const bool isNull = values_.GetValue(field, record);
    // Comes before the limits, so a required string that is null reports KORVEL_REQDERR and not a
    // minimum error. The result points at the list's own descriptor and is good only while the
    // list stands.
    if (field.Required && isNull) return {KORVEL_REQDERR, &field};
    if (!IsLimited(field) || (isNull && field.DataType != field_type::kString)) continue;
    if (!field.MinValue.empty() && CompareWithLimit(field, record, field.MinValue) < 0)
      return {KORVEL_MINVALERR, &field};
    if (!field.MaxValue.empty() && CompareWithLimit(field, record, field.MaxValue) > 0)
      return {KORVEL_MAXVALERR, &field};
  }
  return {};
}

}  // namespace korvel
