#pragma once

// TField and one field class per stored engine type. A field holds no value
// of its own: it reads and writes the active record buffer of its data set
// through GetFieldData / SetFieldData, in the engine's native value form
// (foundation/native_value.h), so a value is never converted twice:
//
//   TStringField (and TWideStringField, TGuidField)  characters + zero, Size + 1 bytes
//   TSmallintField int16   TIntegerField / TAutoIncField int32   TWordField uint16
//   TLargeintField int64   TFloatField / TCurrencyField double   TBCDField 34-byte TBcd
//   TBooleanField int16 (0 false)   TDateField int32 day number
//   TTimeField int32 ms of the day  TDateTimeField double timestamp (ms)
//   TBytesField / TVarBytesField    Size raw bytes
//   TBlobField / TMemoField / TGraphicField  read whole through the data set
//
// Texts read and write with the engine's process-wide format settings.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/native_value.h"
#include "framework/component.h"
#include "framework/field_defs.h"
#include "framework/variant.h"

namespace korvel {

class TDataSet;
class TStream;

enum class TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
enum class TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

class TField : public TComponent {
 public:
  using TFieldNotifyEvent = std::function<void(TField&)>;

  explicit TField(TComponent* owner);
  ~TField() override;

  TDataSet* DataSet() const { return dataSet_; }
  // Leaves the old data set's field list and joins the new one's.
  void SetDataSet(TDataSet* dataSet);
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& name);
  std::string DisplayName() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
  const std::string& DisplayLabel() const { return displayLabel_; }
  void SetDisplayLabel(const std::string& label) { displayLabel_ = label; }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& origin) { origin_ = origin; }
  int FieldNo() const { return fieldNo_; }
  void SetFieldNo(int fieldNo) { fieldNo_ = fieldNo; }
  TFieldType DataType() const { return dataType_; }
  int Size() const { return size_; }
  void SetSize(int size);
  // Bytes of the native value in a record buffer.
  virtual int DataSize() const { return 0; }
  // True for the types whose Size the definition sets (strings, bytes,
  // BCD scale).
  virtual bool IsSizeable() const { return false; }
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind kind) { fieldKind_ = kind; }
  bool Calculated() const { return fieldKind_ == TFieldKind::fkCalculated; }
  bool Lookup() const { return fieldKind_ == TFieldKind::fkLookup; }
  // The offset of a calculated field's has-value byte in the calculated
  // area (set by the data set when it binds its fields).
  int Offset() const { return offset_; }
  void SetOffset(int offset) { offset_ = offset; }
  bool Required() const { return required_; }
  void SetRequired(bool required) { required_ = required; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool Visible() const { return visible_; }
  void SetVisible(bool visible) { visible_ = visible; }
  virtual bool IsBlob() const { return false; }
  // A key field of the data set's current index.
  bool IsIndexField() const;
  int Index() const;

  // The native value into `buffer` (DataSize bytes; nullptr only asks);
  // false when the field is null.
  bool GetData(void* buffer) const;
  // The native value from `buffer`; nullptr makes the field null.
  void SetData(const void* buffer);
  bool IsNull() const;
  virtual void Clear() { SetData(nullptr); }

  virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  virtual std::int32_t AsInteger() const;
  virtual void SetAsInteger(std::int32_t value);
  virtual std::int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(std::int64_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  // Value x 10000.
  virtual std::int64_t AsCurrency() const;
  virtual void SetAsCurrency(std::int64_t value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  // The platform's date-time (days since 30 December 1899).
  virtual double AsDateTime() const;
  virtual void SetAsDateTime(double value);
  virtual TVariant AsVariant() const;
  virtual void SetAsVariant(const TVariant& value);
  TVariant Value() const { return AsVariant(); }
  void SetValue(const TVariant& value) { SetAsVariant(value); }

  // Runs OnValidate for a value about to be written.
  virtual void Validate(const void* buffer);
  // Runs OnChange (the data set calls it after a field change).
  virtual void Change();
  void CheckInvariants() const;

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;

 protected:
  void SetDataType(TFieldType type) { dataType_ = type; }
  [[noreturn]] void AccessError(std::string_view typeName) const;
  [[noreturn]] void RangeError(std::string_view value, std::string_view low, std::string_view high) const;
  // Room for a value as GetData writes it (the data size plus one, zeroed):
  // on the stack for the usual small fields, since every read of a value
  // takes one.
  class TValueBytes {
   public:
    explicit TValueBytes(std::size_t size) : size_(size) {
      if (size_ > kInline) {
        heap_.assign(size_, 0);
      } else {
        std::memset(inline_.data(), 0, size_);
      }
    }
    std::uint8_t* data() { return size_ > kInline ? heap_.data() : inline_.data(); }
    const std::uint8_t* data() const { return size_ > kInline ? heap_.data() : inline_.data(); }
    std::size_t size() const { return size_; }
    std::uint8_t& operator[](std::size_t i) { return data()[i]; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }

   private:
    static constexpr std::size_t kInline = 64;
    std::size_t size_ = 0;
    std::array<std::uint8_t, kInline> inline_;
    std::vector<std::uint8_t> heap_;
  };
  TValueBytes ReadBuffer(bool& hasValue) const;

 private:
  TDataSet* dataSet_ = nullptr;
  std::string fieldName_;
  std::string displayLabel_;
  std::string origin_;
  int fieldNo_ = 0;
  TFieldType dataType_ = ftUnknown;
  int size_ = 0;
  TFieldKind fieldKind_ = TFieldKind::fkData;
  int offset_ = 0;
  bool required_ = false;
  bool readOnly_ = false;
  bool visible_ = true;
};

// A factory of one field class ("GetFieldClass").
using TFieldClass = TField* (*)(TComponent* owner);
// The field class of a type, nullptr when the framework has none.
TFieldClass DefaultFieldClass(TFieldType type);

class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner);
  int DataSize() const override { return Size() + 1; }
  bool IsSizeable() const override { return true; }
  bool FixedChar() const { return fixedChar_; }
  void SetFixedChar(bool fixedChar) { fixedChar_ = fixedChar; }
  std::string AsString() const override;
  // Cut to Size characters.
  void SetAsString(const std::string& value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  double AsDateTime() const override;
  void SetAsDateTime(double value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 private:
  bool fixedChar_ = false;
};

class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(TComponent* owner);
};

class TGuidField : public TStringField {
 public:
  explicit TGuidField(TComponent* owner);
};

// Integer-valued fields share the text, float and variant paths; the
// concrete class gives the native width and range.
class TIntegralField : public TField {
 public:
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  std::int64_t AsCurrency() const override;
  void SetAsCurrency(std::int64_t value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 protected:
  TIntegralField(TComponent* owner, TFieldType type, std::int64_t minRange, std::int64_t maxRange);
  virtual std::int64_t Load(const std::uint8_t* data) const = 0;
  virtual void Store(std::uint8_t* data, std::int64_t value) const = 0;
  virtual TVariant MakeVariant(std::int64_t value) const { return TVariant(static_cast<std::int32_t>(value)); }

 private:
  std::int64_t minRange_;
  std::int64_t maxRange_;
};

class TSmallintField : public TIntegralField {
 public:
  explicit TSmallintField(TComponent* owner);
  int DataSize() const override { return 2; }

 protected:
  std::int64_t Load(const std::uint8_t* data) const override { return LoadNative<std::int16_t>(data); }
  void Store(std::uint8_t* data, std::int64_t value) const override {
    StoreNative<std::int16_t>(data, static_cast<std::int16_t>(value));
  }
};

class TIntegerField : public TIntegralField {
 public:
  explicit TIntegerField(TComponent* owner);
  int DataSize() const override { return 4; }

 protected:
  TIntegerField(TComponent* owner, TFieldType type);
  std::int64_t Load(const std::uint8_t* data) const override { return LoadNative<std::int32_t>(data); }
  void Store(std::uint8_t* data, std::int64_t value) const override {
    StoreNative<std::int32_t>(data, static_cast<std::int32_t>(value));
  }
};

class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner);
};

class TWordField : public TIntegralField {
 public:
  explicit TWordField(TComponent* owner);
  int DataSize() const override { return 2; }

 protected:
  std::int64_t Load(const std::uint8_t* data) const override { return LoadNative<std::uint16_t>(data); }
  void Store(std::uint8_t* data, std::int64_t value) const override {
    StoreNative<std::uint16_t>(data, static_cast<std::uint16_t>(value));
  }
};

class TLargeintField : public TIntegralField {
 public:
  explicit TLargeintField(TComponent* owner);
  int DataSize() const override { return 8; }

 protected:
  std::int64_t Load(const std::uint8_t* data) const override { return LoadNative<std::int64_t>(data); }
  void Store(std::uint8_t* data, std::int64_t value) const override { StoreNative<std::int64_t>(data, value); }
  TVariant MakeVariant(std::int64_t value) const override { return TVariant(value); }
};

class TFloatField : public TField {
 public:
  explicit TFloatField(TComponent* owner);
  int DataSize() const override { return 8; }
  bool Currency() const { return currency_; }
  void SetCurrency(bool currency) { currency_ = currency; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  std::int64_t AsCurrency() const override;
  void SetAsCurrency(std::int64_t value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 protected:
  TFloatField(TComponent* owner, TFieldType type);

 private:
  bool currency_ = false;
};

class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* owner);
};

// Size is the scale (decimal places); Precision the number of digits.
class TBCDField : public TField {
 public:
  explicit TBCDField(TComponent* owner);
  int DataSize() const override { return static_cast<int>(kBcdSize); }
  bool IsSizeable() const override { return true; }
  int Precision() const { return precision_; }
  void SetPrecision(int precision) { precision_ = precision; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override;
  std::int64_t AsLargeInt() const override;
  void SetAsLargeInt(std::int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  std::int64_t AsCurrency() const override;
  void SetAsCurrency(std::int64_t value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 private:
  int precision_ = 0;
};

class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner);
  int DataSize() const override { return 2; }
  std::string AsString() const override;
  // A text that starts "True" or "False" (ignoring case) in full or part;
  // empty text clears the field.
  void SetAsString(const std::string& value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
};

class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner);
  int DataSize() const override { return 8; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
  double AsDateTime() const override;
  void SetAsDateTime(double value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 protected:
  TDateTimeField(TComponent* owner, TFieldType type);
};

class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* owner);
  int DataSize() const override { return 4; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  double AsDateTime() const override;
  void SetAsDateTime(double value) override;
};

class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* owner);
  int DataSize() const override { return 4; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  double AsDateTime() const override;
  void SetAsDateTime(double value) override;
};

class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner);
  int DataSize() const override { return Size(); }
  bool IsSizeable() const override { return true; }
  // The raw bytes as characters.
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  // An array of bytes.
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 protected:
  TBytesField(TComponent* owner, TFieldType type);
};

class TVarBytesField : public TBytesField {
 public:
  explicit TVarBytesField(TComponent* owner);
};

class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner);
  bool IsBlob() const override { return true; }
  int DataSize() const override { return 0; }
  // Size of the BLOB in bytes (read whole).
  std::int64_t BlobSize() const;
  std::string AsString() const override;
  // Written through the data set's BLOB stream.
  void SetAsString(const std::string& value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  void Clear() override;
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;

 protected:
  TBlobField(TComponent* owner, TFieldType type);
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner);
};

class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* owner);
};

}  // namespace korvel
