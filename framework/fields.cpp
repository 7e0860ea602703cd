/*
 * Converts between the bytes a data set holds for a field and the text, number, date and variant
 * forms callers use. Reads fetch the bytes through GetData, mostly by way of ReadBuffer, and
 * decode them; writes encode a value and hand it to SetData, while BLOB contents go through the
 * data set's blob calls. Many setters funnel into one per class that checks the range and stores.
 * A field joins a data set only while that data set is closed, and its name should be set first.
 * DefaultFieldClass maps a type to the function that builds the matching field.
 */
#include "framework/fields.h"

#include <cmath>
#include <limits>

#include "foundation/convert.h"
#include "foundation/date_time.h"
#include "foundation/format_settings.h"
#include "foundation/number_text.h"
#include "foundation/sql_literals.h"
#include "framework/data_set.h"
#include "framework/db_errors.h"
#include "framework/streams.h"
#include "framework/strings.h"

namespace korvel {

// --- TField -------------------------------------------------------------------

TField::TField(TComponent* owner) : TComponent(owner) {}

// Leaves the data set's list on destruction, so that the list keeps no pointer to a dead field.
TField::~TField() {
  if (dataSet_ != nullptr) dataSet_->Fields().Remove(this);
}

// Both refusals come before any change, so a failed call leaves the field attached where it was. A
// field name already present in the target is refused, and passing null only detaches.
void TField::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet != nullptr) {
    if (dataSet->Active()) DatabaseError(kDataSetOpenMessage, dataSet);
    if (dataSet->Fields().FindField(fieldName_) != nullptr) {
      DatabaseErrorFmt(kDuplicateFieldNameMessage, {fieldName_}, dataSet);
    }
  }
  if (dataSet_ != nullptr) dataSet_->Fields().Remove(this);
  // Cleared before the new list is touched: if Add throws, the field counts as detached instead of
  // pointing at a data set that no longer lists it.
  dataSet_ = nullptr;
  if (dataSet != nullptr) {
    dataSet->Fields().Add(this);
    dataSet_ = dataSet;
  }
}

void TField::SetFieldName(const std::string& name) {
  if (dataSet_ != nullptr && dataSet_->Active()) DatabaseError(kDataSetOpenMessage, dataSet_);
  fieldName_ = name;
}

void TField::SetSize(int size) {
  if (dataSet_ != nullptr && dataSet_->Active()) DatabaseError(kDataSetOpenMessage, dataSet_);
  if (size < 0) DatabaseError(kInvalidFieldSizeMessage, this);
  size_ = size;
}

bool TField::IsIndexField() const { return dataSet_ != nullptr && dataSet_->GetIsIndexField(const_cast<TField*>(this)); }

int TField::Index() const { return dataSet_ == nullptr ? -1 : dataSet_->Fields().IndexOf(this); }

bool TField::GetData(void* buffer) const {
  if (dataSet_ == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  return dataSet_->GetFieldData(const_cast<TField*>(this), buffer);
}

// A null buffer, or a field without data bytes, is passed on unconverted. Otherwise DataConvert
// first fills a separate buffer of DataSize bytes, and that converted copy is what gets stored.
void TField::SetData(const void* buffer) {
  if (dataSet_ == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  if (buffer == nullptr || DataSize() == 0) {
    dataSet_->SetFieldData(this, buffer);
    return;
  }
  TValueBytes native(static_cast<std::size_t>(DataSize()));
  dataSet_->DataConvert(this, buffer, native.data(), true);
  dataSet_->SetFieldData(this, native.data());
}

// A null buffer asks only whether there is a value, so no bytes need to be copied out.
bool TField::IsNull() const { return !GetData(nullptr); }

// The extra byte keeps the buffer non-empty when DataSize is 0; an empty one could yield a null
// pointer, which GetData would take as a mere test for a value. hasValue must be checked before
// the bytes are decoded.
TField::TValueBytes TField::ReadBuffer(bool& hasValue) const {
  TValueBytes data(static_cast<std::size_t>(DataSize()) + 1);
  hasValue = GetData(data.data());
  return data;
}

void TField::AccessError(std::string_view typeName) const {
  DatabaseErrorFmt(kFieldAccessMessage, {DisplayName(), typeName});
}

void TField::RangeError(std::string_view value, std::string_view low, std::string_view high) const {
  DatabaseErrorFmt(kFieldRangeMessage, {value, DisplayName(), low, high});
}

// The base accessors refuse by raising an error that names the requested type. A field class
// replaces those conversions it supports, and the rest keep raising.
std::string TField::AsString() const { AccessError("String"); }
void TField::SetAsString(const std::string&) { AccessError("String"); }
std::int32_t TField::AsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(std::int32_t) { AccessError("Integer"); }
std::int64_t TField::AsLargeInt() const { AccessError("Largeint"); }
void TField::SetAsLargeInt(std::int64_t) { AccessError("Largeint"); }
double TField::AsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
// Currency is a 64-bit integer counting ten-thousandths, so 12.34 becomes 123400. Both directions
// rest on the float accessors and fail where those do.
std::int64_t TField::AsCurrency() const { return static_cast<std::int64_t>(std::llround(AsFloat() * 10000.0)); }
void TField::SetAsCurrency(std::int64_t value) { SetAsFloat(static_cast<double>(value) / 10000.0); }
bool TField::AsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }
double TField::AsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(double) { AccessError("DateTime"); }
TVariant TField::AsVariant() const { AccessError("Variant"); }
void TField::SetAsVariant(const TVariant&) { AccessError("Variant"); }

// The handler receives the field, not the buffer, and nothing happens when none is assigned. An
// exception it throws passes on to the caller.
void TField::Validate(const void* buffer) {
  (void)buffer;
  if (OnValidate) OnValidate(*this);
}

void TField::Change() {
  if (OnChange) OnChange(*this);
}

// The link to the data set and the data set's list must agree, and the size must not be negative.
// Breaking either rule throws std::logic_error.
void TField::CheckInvariants() const {
  if (dataSet_ != nullptr && dataSet_->Fields().IndexOf(this) < 0) {
    throw std::logic_error("field not in its data set's list");
  }
  if (size_ < 0) throw std::logic_error("negative field size");
}

// --- TStringField -------------------------------------------------------------

TStringField::TStringField(TComponent* owner) : TField(owner) {
  SetDataType(ftString);
  SetSize(20);
}

// The string constructor runs first, so the size starts at 20 and only the type is replaced.
TWideStringField::TWideStringField(TComponent* owner) : TStringField(owner) { SetDataType(ftWideString); }

TGuidField::TGuidField(TComponent* owner) : TStringField(owner) {
  SetDataType(ftGuid);
  SetSize(38);
}

// The text ends at the first zero byte or after Size() bytes, whichever comes first, so a value
// that fills the whole field needs no terminator. Null and empty text both come back as an empty
// string; IsNull or AsVariant tells them apart.
std::string TStringField::AsString() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return "";
  std::size_t length = 0;
  while (length < static_cast<std::size_t>(Size()) && data[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(data.data()), length);
}

// Text longer than Size() bytes is cut without an error: with size 20, a value of 25 bytes keeps
// its first 20. An empty value is stored as text and does not go through Clear.
void TStringField::SetAsString(const std::string& value) {
  TValueBytes data(static_cast<std::size_t>(DataSize()));
  std::size_t length = std::min(value.size(), static_cast<std::size_t>(Size()));
  for (std::size_t i = 0; i < length; ++i) {
    // A zero would end the text early; the stored form cannot hold one.
    if (value[i] == '\0') {
      length = i;
      break;
    }
    data[i] = static_cast<std::uint8_t>(value[i]);
  }
  SetData(data.data());
}

// Parses as 64 bits first and then checks the range, so the text 3000000000 raises a conversion
// error instead of wrapping to a negative number.
std::int32_t TStringField::AsInteger() const {
  std::int64_t v = AsLargeInt();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    RaiseConvertError(kInvalidIntegerMessage, {AsString()});
  }
  return static_cast<std::int32_t>(v);
}
void TStringField::SetAsInteger(std::int32_t value) { SetAsString(std::to_string(value)); }

// Null and empty text read as 0, while text that does not parse raises an error.
std::int64_t TStringField::AsLargeInt() const {
  std::string text = AsString();
  if (text.empty()) return 0;
  std::int64_t out = 0;
  if (!TryParseInt64Text(text, out)) RaiseConvertError(kInvalidIntegerMessage, {text});
  return out;
}
void TStringField::SetAsLargeInt(std::int64_t value) { SetAsString(std::to_string(value)); }

// Reading and writing use the same current decimal separator. Text stored under one separator is
// parsed with whichever is current at the time of reading.
double TStringField::AsFloat() const {
  std::string text = AsString();
  if (text.empty()) return 0;
  return TextToFloatSep(text, CurrentDecimalSeparator());
}
void TStringField::SetAsFloat(double value) { SetAsString(FormatFloatText(value, CurrentDecimalSeparator())); }

// Only the first letter counts, so "Yes" and "true" are true, while "1", "F" and an empty or null
// value are false. SetAsBoolean writes "T" or "F", which this reads back correctly.
bool TStringField::AsBoolean() const {
  std::string text = AsString();
  return !text.empty() && (text[0] == 'T' || text[0] == 't' || text[0] == 'Y' || text[0] == 'y');
}
void TStringField::SetAsBoolean(bool value) { SetAsString(value ? "T" : "F"); }

double TStringField::AsDateTime() const { return TVariant(AsString()).ToDateTime(); }
void TStringField::SetAsDateTime(double value) { SetAsString(TVariant::FromDateTime(value).ToString()); }

// Null has to be tested separately, because AsString would turn it into empty text.
TVariant TStringField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsString());
}

void TStringField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
    return;
  }
  SetAsString(value.ToString());
}

// --- integral fields ----------------------------------------------------------

TIntegralField::TIntegralField(TComponent* owner, TFieldType type, std::int64_t minRange, std::int64_t maxRange)
    : TField(owner), minRange_(minRange), maxRange_(maxRange) {
  SetDataType(type);
}

// Each class fixes the range that SetAsLargeInt enforces, so -1 is refused by TWordField but
// accepted by TSmallintField. TAutoIncField differs from TIntegerField here only in its type.
TSmallintField::TSmallintField(TComponent* owner) : TIntegralField(owner, ftSmallint, -32768, 32767) {}
TIntegerField::TIntegerField(TComponent* owner) : TIntegerField(owner, ftInteger) {}
TIntegerField::TIntegerField(TComponent* owner, TFieldType type)
    : TIntegralField(owner, type, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()) {}
TAutoIncField::TAutoIncField(TComponent* owner) : TIntegerField(owner, ftAutoInc) {}
TWordField::TWordField(TComponent* owner) : TIntegralField(owner, ftWord, 0, 65535) {}
TLargeintField::TLargeintField(TComponent* owner)
    : TIntegralField(owner, ftLargeint, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max()) {}

// Null reads as 0; callers that must tell the two apart use IsNull or AsVariant.
std::int64_t TIntegralField::AsLargeInt() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  return hasValue ? Load(data.data()) : 0;
}

// The other setters of this class end here, so this one check guards them too. It runs before
// Store packs the value: 40000 in a TSmallintField raises an error that names -32768 and 32767.
void TIntegralField::SetAsLargeInt(std::int64_t value) {
  if (value < minRange_ || value > maxRange_) {
    RangeError(std::to_string(value), std::to_string(minRange_), std::to_string(maxRange_));
  }
  TValueBytes data(static_cast<std::size_t>(DataSize()));
  Store(data.data(), value);
  SetData(data.data());
}

// The check matters for fields wider than 32 bits, such as TLargeintField; the smaller ranges
// always fit.
std::int32_t TIntegralField::AsInteger() const {
  std::int64_t v = AsLargeInt();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    AccessError("Integer");
  }
  return static_cast<std::int32_t>(v);
}
void TIntegralField::SetAsInteger(std::int32_t value) { SetAsLargeInt(value); }

// Null is tested first because AsLargeInt would report it as 0 and the text would become "0".
std::string TIntegralField::AsString() const {
  if (IsNull()) return "";
  return std::to_string(AsLargeInt());
}

// Blank text makes the field null instead of storing 0, and text that is not a number raises an
// error before anything is stored.
void TIntegralField::SetAsString(const std::string& value) {
  if (TrimBlanks(value).empty()) {
    Clear();
    return;
  }
  std::int64_t out = 0;
  if (!TryParseInt64Text(value, out)) RaiseConvertError(kInvalidIntegerMessage, {value});
  SetAsLargeInt(out);
}

double TIntegralField::AsFloat() const { return static_cast<double>(AsLargeInt()); }

void TIntegralField::SetAsFloat(double value) {
  // The range test applies to the rounded value: for a TSmallintField 32767.4 becomes 32767 and is
  // accepted, while 32767.6 becomes 32768 and is refused. In the default rounding mode halves go
  // to the even neighbour, so 2.5 gives 2. The isfinite test is needed because NaN would pass both
  // comparisons.
  double rounded = std::nearbyint(value);
  if (!std::isfinite(rounded) || rounded < static_cast<double>(minRange_) ||
      rounded > static_cast<double>(maxRange_)) {
    RangeError(FormatFloatText(value, CurrentDecimalSeparator()), std::to_string(minRange_),
               std::to_string(maxRange_));
  }
  SetAsLargeInt(static_cast<std::int64_t>(rounded));
}

std::int64_t TIntegralField::AsCurrency() const {
  std::int64_t v = AsLargeInt();
  // Checked by division, since the multiplication itself could overflow. The largest accepted
  // value is 922337203685477; one more, times 10000, would exceed 64 bits.
  if (v > std::numeric_limits<std::int64_t>::max() / 10000 || v < std::numeric_limits<std::int64_t>::min() / 10000) {
    AccessError("Currency");
  }
  return v * 10000;
}

void TIntegralField::SetAsCurrency(std::int64_t value) {
  // Round half away from zero to whole units.
  std::int64_t units = value / 10000;
  // The remainder takes the sign of the value, so each sign needs its own test. -15000 gives units
  // -1 and rest -5000, which becomes -2; 14999 gives 1 and rest 4999, which stays 1.
  std::int64_t rest = value % 10000;
  if (rest >= 5000) ++units;
  if (rest <= -5000) --units;
  SetAsLargeInt(units);
}

// One read supplies both the null test and the number, so the data set is asked only once.
TVariant TIntegralField::AsVariant() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return TVariant::Null();
  return MakeVariant(Load(data.data()));
}

void TIntegralField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
    return;
  }
  SetAsLargeInt(value.ToInt64());
}

// --- TFloatField --------------------------------------------------------------

TFloatField::TFloatField(TComponent* owner) : TFloatField(owner, ftFloat) {}
TFloatField::TFloatField(TComponent* owner, TFieldType type) : TField(owner) { SetDataType(type); }
// Its values are doubles, as in TFloatField; only the type and the currency flag differ.
TCurrencyField::TCurrencyField(TComponent* owner) : TFloatField(owner, ftCurrency) { SetCurrency(true); }

double TFloatField::AsFloat() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  return hasValue ? LoadNative<double>(data.data()) : 0.0;
}

// NaN and infinities are refused, so they cannot be stored through this method. The limits in the
// message are fixed text and take no part in the test.
void TFloatField::SetAsFloat(double value) {
  if (!std::isfinite(value)) {
    RangeError(FormatFloatText(value, CurrentDecimalSeparator()), "-1.7E308", "1.7E308");
  }
  std::uint8_t data[8];
  StoreNative<double>(data, value);
  SetData(data);
}

std::string TFloatField::AsString() const {
  if (IsNull()) return "";
  return FormatFloatText(AsFloat(), CurrentDecimalSeparator());
}

void TFloatField::SetAsString(const std::string& value) {
  if (TrimBlanks(value).empty()) {
    Clear();
    return;
  }
  SetAsFloat(TextToFloatSep(value, CurrentDecimalSeparator()));
}

// Goes through AsLargeInt, so the fraction is rounded, not cut: 2.7 gives 3.
std::int32_t TFloatField::AsInteger() const {
  std::int64_t v = AsLargeInt();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    AccessError("Integer");
  }
  return static_cast<std::int32_t>(v);
}
void TFloatField::SetAsInteger(std::int32_t value) { SetAsFloat(value); }

std::int64_t TFloatField::AsLargeInt() const {
  double v = std::nearbyint(AsFloat());
  // The bound is 2 to the power 63 as a double. The lower end is included because the smallest
  // 64-bit integer equals it, and the upper end is excluded because the largest is one less.
  // Written as a negated condition, the test also rejects NaN, for which both comparisons are
  // false. Casting an out-of-range double would be undefined.
  if (!(v >= -9.2233720368547758e18 && v < 9.2233720368547758e18)) AccessError("Largeint");
  return static_cast<std::int64_t>(v);
}
void TFloatField::SetAsLargeInt(std::int64_t value) { SetAsFloat(static_cast<double>(value)); }

std::int64_t TFloatField::AsCurrency() const {
  // Scales before rounding, so four decimals survive: 12.34567 becomes 123456.7 and then 123457.
  // The bound applies to the scaled number, as in AsLargeInt.
  double v = std::nearbyint(AsFloat() * 10000.0);
  if (!(v >= -9.2233720368547758e18 && v < 9.2233720368547758e18)) AccessError("Currency");
  return static_cast<std::int64_t>(v);
}
void TFloatField::SetAsCurrency(std::int64_t value) { SetAsFloat(static_cast<double>(value) / 10000.0); }

TVariant TFloatField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsFloat());
}

void TFloatField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
    return;
  }
  SetAsFloat(value.ToDouble());
}

// --- TBCDField ----------------------------------------------------------------

TBCDField::TBCDField(TComponent* owner) : TField(owner) {
  SetDataType(ftBCD);
  // Size is not the buffer length here: it goes to TryCurrencyToBcd with the value, while the
  // stored form takes kBcdSize bytes whatever Size is.
  SetSize(4);
}

// Null gives 0, and a stored number that cannot be expressed as currency raises an access error.
std::int64_t TBCDField::AsCurrency() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return 0;
  std::int64_t out = 0;
  if (!TryBcdToCurrency(LoadBcd(data.data()), out)) AccessError("Currency");
  return out;
}

// The other setters of this class end here, so a value passes through the currency form with its
// four decimals before it becomes BCD. If it cannot be converted at the field's Size, a range
// error with blank limits is raised and nothing is stored.
void TBCDField::SetAsCurrency(std::int64_t value) {
  TBcd bcd;
  if (!TryCurrencyToBcd(static_cast<std::uint8_t>(Size()), bcd, value)) {
    RangeError(FormatCurrencyText(value, CurrentDecimalSeparator()), "", "");
  }
  std::uint8_t data[kBcdSize];
  StoreBcd(data, bcd);
  SetData(data);
}

std::string TBCDField::AsString() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return "";
  TBcd bcd = LoadBcd(data.data());
  std::int64_t currency = 0;
  // Currency is tried first because it is an exact integer form. When that conversion fails, the
  // text is made from a double, and only if this fails too is an error raised.
  if (TryBcdToCurrency(bcd, currency)) return FormatCurrencyText(currency, CurrentDecimalSeparator());
  double d = 0;
  if (TryBcdToDouble(bcd, d)) return FormatFloatText(d, CurrentDecimalSeparator());
  AccessError("String");
}

void TBCDField::SetAsString(const std::string& value) {
  if (TrimBlanks(value).empty()) {
    Clear();
    return;
  }
  SetAsCurrency(TextToCurrencySep(value, CurrentDecimalSeparator()));
}

double TBCDField::AsFloat() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return 0;
  double d = 0;
  if (!TryBcdToDouble(LoadBcd(data.data()), d)) AccessError("Float");
  return d;
}

void TBCDField::SetAsFloat(double value) {
  // 1.23456 scales to 12345.6 and rounds to 12346, which is 1.2346 as currency. The test that
  // follows keeps the cast within 64 bits and turns NaN away.
  double scaled = std::nearbyint(value * 10000.0);
  if (!(scaled >= -9.2233720368547758e18 && scaled < 9.2233720368547758e18)) {
    RangeError(FormatFloatText(value, CurrentDecimalSeparator()), "", "");
  }
  SetAsCurrency(static_cast<std::int64_t>(scaled));
}

std::int64_t TBCDField::AsLargeInt() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return 0;
  std::int64_t out = 0;
  if (!TryBcdToInt64(LoadBcd(data.data()), out)) AccessError("Largeint");
  return out;
}

void TBCDField::SetAsLargeInt(std::int64_t value) {
  // Tested before scaling, because value * 10000 could overflow a signed 64-bit integer, which is
  // undefined.
  if (value > std::numeric_limits<std::int64_t>::max() / 10000 || value < std::numeric_limits<std::int64_t>::min() / 10000) {
    RangeError(std::to_string(value), "", "");
  }
  SetAsCurrency(value * 10000);
}

std::int32_t TBCDField::AsInteger() const {
  std::int64_t v = AsLargeInt();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    AccessError("Integer");
  }
  return static_cast<std::int32_t>(v);
}
void TBCDField::SetAsInteger(std::int32_t value) { SetAsLargeInt(value); }

// The value has to fit currency: unlike AsString, this has no fallback through double and raises
// an error instead.
TVariant TBCDField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant::FromCurrency(AsCurrency());
}

void TBCDField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
    return;
  }
  SetAsCurrency(value.ToCurrency());
}

// --- TBooleanField ------------------------------------------------------------

TBooleanField::TBooleanField(TComponent* owner) : TField(owner) { SetDataType(ftBoolean); }

// The stored form is a 16-bit integer in which any nonzero value is true, though SetAsBoolean
// writes only 1 or 0. Null reads as false.
bool TBooleanField::AsBoolean() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  return hasValue && LoadNative<std::int16_t>(data.data()) != 0;
}

void TBooleanField::SetAsBoolean(bool value) {
  std::uint8_t data[2];
  StoreNative<std::int16_t>(data, value ? 1 : 0);
  SetData(data);
}

std::string TBooleanField::AsString() const {
  if (IsNull()) return "";
  return AsBoolean() ? "True" : "False";
}

void TBooleanField::SetAsString(const std::string& value) {
  // Empty text must be handled first, since it is a prefix of both words and would otherwise be
  // stored as false.
  if (value.empty()) {
    Clear();
    return;
  }
  // A value may be shortened: "F" and "Fal" match "False", and "Tr" matches "True". The length
  // test refuses anything longer than the word, such as "Falsely".
  auto prefixOf = [&](std::string_view word) {
    return value.size() <= word.size() && SameText(value, word.substr(0, value.size()));
  };
  if (prefixOf("False")) {
    SetAsBoolean(false);
  } else if (prefixOf("True")) {
    SetAsBoolean(true);
  } else {
    DatabaseErrorFmt("'%s' is not a valid boolean value for field '%s'", {value, DisplayName()});
  }
}

TVariant TBooleanField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsBoolean());
}

void TBooleanField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
    return;
  }
  SetAsBoolean(value.ToBool());
}

// --- date and time fields -----------------------------------------------------

namespace {

// Does not return, so the setters can go on to use the day and millisecond parts without another
// check.
[[noreturn]] void DateRangeError(double value) {
  RaiseConvertError(kInvalidDateTimeMessage, {FormatFloatText(value, CurrentDecimalSeparator())});
}

}  // namespace

TDateTimeField::TDateTimeField(TComponent* owner) : TDateTimeField(owner, ftDateTime) {}
TDateTimeField::TDateTimeField(TComponent* owner, TFieldType type) : TField(owner) { SetDataType(type); }
TDateField::TDateField(TComponent* owner) : TDateTimeField(owner, ftDate) {}
TTimeField::TTimeField(TComponent* owner) : TDateTimeField(owner, ftTime) {}

// The stored double is an encoded timestamp, not the date-time value callers see. It is split into
// a day number and milliseconds and then rebuilt; SetAsDateTime makes the same trip backwards, so
// both must keep using the same encoding.
double TDateTimeField::AsDateTime() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return 0;
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DecodeTimestamp(LoadNative<double>(data.data()), day, ms)) AccessError("DateTime");
  return DateTimeFromParts(day, ms);
}

void TDateTimeField::SetAsDateTime(double value) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DateTimeToParts(value, day, ms)) DateRangeError(value);
  std::uint8_t data[8];
  StoreNative<double>(data, EncodeTimestamp(day, ms));
  SetData(data);
}

std::string TDateTimeField::AsString() const {
  if (IsNull()) return "";
  return TVariant::FromDateTime(AsDateTime()).ToString();
}

// Blank text clears the field. Other text is converted by TVariant, the counterpart of the
// ToString call in AsString.
void TDateTimeField::SetAsString(const std::string& value) {
  if (TrimBlanks(value).empty()) {
    Clear();
    return;
  }
  SetAsDateTime(TVariant(value).ToDateTime());
}

TVariant TDateTimeField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant::FromDateTime(AsDateTime());
}

void TDateTimeField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
    return;
  }
  SetAsDateTime(value.ToDateTime());
}

// The stored form is a 32-bit day number, so the time part is zero, which is midnight.
double TDateField::AsDateTime() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return 0;
  return DateTimeFromParts(LoadNative<std::int32_t>(data.data()), 0);
}

// The time of day is dropped. The day must also lie from kMinDayNumber to kMaxDayNumber, a check
// that the base class setter does not make.
void TDateField::SetAsDateTime(double value) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DateTimeToParts(value, day, ms) || day < kMinDayNumber || day > kMaxDayNumber) DateRangeError(value);
  std::uint8_t data[4];
  StoreNative<std::int32_t>(data, day);
  SetData(data);
}

std::string TDateField::AsString() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return "";
  // One settings object is held for the whole call, so the pattern and the rest of the settings
  // come from the same place.
  auto settings = CurrentFormatSettings();
  return FormatDateTimeText(settings->ShortDateFormat, LoadNative<std::int32_t>(data.data()), 0, *settings);
}

void TDateField::SetAsString(const std::string& value) {
  if (TrimBlanks(value).empty()) {
    Clear();
    return;
  }
  auto settings = CurrentFormatSettings();
  // Parsed with the ShortDateFormat that AsString writes, so text produced under the same settings
  // can be read back.
  std::int32_t day = ParseDateByFormat(TrimBlanks(value), settings->ShortDateFormat);
  std::uint8_t data[4];
  StoreNative<std::int32_t>(data, day);
  SetData(data);
}

double TTimeField::AsDateTime() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return 0;
  // Milliseconds since midnight become a fraction of a day: 06:00 is 21600000 ms and gives 0.25.
  // The cast comes first so that the division is not done in integers.
  return static_cast<double>(LoadNative<std::int32_t>(data.data())) / kMsPerDay;
}

// Keeps only the time of day: the day number is computed and then ignored, so 2.25 and 7.25 both
// store 06:00.
void TTimeField::SetAsDateTime(double value) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DateTimeToParts(value, day, ms)) DateRangeError(value);
  std::uint8_t data[4];
  StoreNative<std::int32_t>(data, ms);
  SetData(data);
}

std::string TTimeField::AsString() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return "";
  auto settings = CurrentFormatSettings();
  // No date is stored, so kDateDelta fills the day argument the formatter takes.
  return FormatDateTimeText(settings->LongTimeFormat, kDateDelta, LoadNative<std::int32_t>(data.data()), *settings);
}

void TTimeField::SetAsString(const std::string& value) {
  if (TrimBlanks(value).empty()) {
    Clear();
    return;
  }
  auto settings = CurrentFormatSettings();
  // Reading uses the LongTimeFormat that AsString writes with; the two must stay in step.
  std::int32_t ms = ParseTimeByFormat(TrimBlanks(value), settings->LongTimeFormat);
  std::uint8_t data[4];
  StoreNative<std::int32_t>(data, ms);
  SetData(data);
}

// --- bytes --------------------------------------------------------------------

TBytesField::TBytesField(TComponent* owner) : TBytesField(owner, ftBytes) {}
TBytesField::TBytesField(TComponent* owner, TFieldType type) : TField(owner) {
  SetDataType(type);
  SetSize(16);
}
TVarBytesField::TVarBytesField(TComponent* owner) : TBytesField(owner, ftVarBytes) {}

// Returns all Size() bytes, zeros included, where TStringField would stop at the first zero.
std::string TBytesField::AsString() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return "";
  return std::string(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(Size()));
}

// The buffer starts out as zeros: with size 16, a value of 3 bytes is followed by 13 zeros, and a
// longer value is cut to 16.
void TBytesField::SetAsString(const std::string& value) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(Size()), 0);
  std::copy_n(value.begin(), std::min(value.size(), data.size()), data.begin());
  SetData(data.data());
}

TVariant TBytesField::AsVariant() const {
  bool hasValue = false;
  TValueBytes data = ReadBuffer(hasValue);
  if (!hasValue) return TVariant::Null();
  std::vector<TVariant> items;
  items.reserve(static_cast<std::size_t>(Size()));
  for (int i = 0; i < Size(); ++i) items.emplace_back(data[static_cast<std::size_t>(i)]);
  return TVariant::ArrayOf(std::move(items));
}

void TBytesField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
    return;
  }
  // A value that is not an array is stored by its text.
  if (!value.IsArray()) {
    SetAsString(value.ToString());
    return;
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(Size()), 0);
  const auto& items = value.Items();
  // Items beyond the field's size are ignored and missing ones stay 0. SetData comes after the
  // loop, so an item outside 0 to 255 raises an error before the stored value is touched.
  for (std::size_t i = 0; i < items.size() && i < data.size(); ++i) {
    std::int64_t b = items[i].ToInt64();
    if (b < 0 || b > 255) RangeError(std::to_string(b), "0", "255");
    data[i] = static_cast<std::uint8_t>(b);
  }
  SetData(data.data());
}

// --- BLOBs --------------------------------------------------------------------

TBlobField::TBlobField(TComponent* owner) : TBlobField(owner, ftBlob) {}
TBlobField::TBlobField(TComponent* owner, TFieldType type) : TField(owner) { SetDataType(type); }
TMemoField::TMemoField(TComponent* owner) : TBlobField(owner, ftMemo) {}
TGraphicField::TGraphicField(TComponent* owner) : TBlobField(owner, ftGraphic) {}

// Fetches the contents into a temporary buffer just to learn their length, so it costs as much as
// a read. Detached or null fields give 0.
std::int64_t TBlobField::BlobSize() const {
  if (DataSet() == nullptr || IsNull()) return 0;
  std::vector<std::uint8_t> bytes;
  return DataSet()->GetBlobFieldData(FieldNo(), bytes);
}

std::string TBlobField::AsString() const {
  if (DataSet() == nullptr || IsNull()) return "";
  std::vector<std::uint8_t> bytes;
  std::int64_t size = DataSet()->GetBlobFieldData(FieldNo(), bytes);
  // The reported size is limited to the bytes actually received. Without this, a larger count
  // would read past the buffer, and a negative one would turn into a huge length.
  size = std::clamp<std::int64_t>(size, 0, static_cast<std::int64_t>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(size));
}

// Writes through a blob stream, which is released when the method ends. If the data set supplies
// no stream, an access error is raised.
void TBlobField::SetAsString(const std::string& value) {
  if (DataSet() == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(this, TBlobStreamMode::bmWrite);
  if (!stream) AccessError("Blob");
  stream->WriteBuffer(value.data(), static_cast<std::int64_t>(value.size()));
}

void TBlobField::Clear() {
  if (DataSet() == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(this, TBlobStreamMode::bmWrite);
  // Without a stream the field is set to null directly, as SetData passes a null buffer on
  // unconverted. With one, the contents are cut to length 0.
  if (!stream) {
    SetData(nullptr);
    return;
  }
  stream->SetSize(0);
}

TVariant TBlobField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsString());
}

void TBlobField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
    return;
  }
  SetAsString(value.ToString());
}

// Loads the whole stream whatever its current position, by rewinding first and holding the
// contents in memory. SaveToStream does not rewind: it writes at the target's current position.
void TBlobField::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  std::int64_t size = stream.Size();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  stream.ReadBuffer(bytes.data(), size);
  SetAsString(bytes);
}

void TBlobField::SaveToStream(TStream& stream) const {
  std::string bytes = AsString();
  stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

// --- field classes ------------------------------------------------------------

namespace {

// Gives each field class a plain function of the same signature, so that a TFieldClass can point
// to any of them.
template <class T>
TField* Make(TComponent* owner) {
  return new T(owner);
}

// Fixed-length text has no class of its own here; it is a TStringField with the fixed flag set.
TField* MakeFixedChar(TComponent* owner) {
  auto* field = new TStringField(owner);
  field->SetFixedChar(true);
  return field;
}

}  // namespace

// Returns null for types without a class, such as ftCursor or ftVariant, and
// TFieldDef::CreateField turns that into an error.
TFieldClass DefaultFieldClass(TFieldType type) {
  switch (type) {
    case ftString: return &Make<TStringField>;
    case ftFixedChar: return &MakeFixedChar;
    case ftWideString: return &Make<TWideStringField>;
    case ftGuid: return &Make<TGuidField>;
    case ftSmallint: return &Make<TSmallintField>;
    case ftInteger: return &Make<TIntegerField>;
    case ftAutoInc: return &Make<TAutoIncField>;
    case ftWord: return &Make<TWordField>;
    case ftLargeint: return &Make<TLargeintField>;
    case ftBoolean: return &Make<TBooleanField>;
    case ftFloat: return &Make<TFloatField>;
    case ftCurrency: return &Make<TCurrencyField>;
    case ftBCD: return &Make<TBCDField>;
    case ftDate: return &Make<TDateField>;
    case ftTime: return &Make<TTimeField>;
    case ftDateTime: return &Make<TDateTimeField>;
    case ftBytes: return &Make<TBytesField>;
    case ftVarBytes: return &Make<TVarBytesField>;
    // Types that share a class also share the type its constructor sets, so a field made for
    // ftOraClob starts as ftBlob and one made for ftFmtMemo as ftMemo.
    case ftBlob:
    case ftTypedBinary:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftOraBlob:
    case ftOraClob:
      return &Make<TBlobField>;
    case ftMemo:
    case ftFmtMemo:
      return &Make<TMemoField>;
    case ftGraphic: return &Make<TGraphicField>;
    default: return nullptr;
  }
}

}  // namespace korvel
