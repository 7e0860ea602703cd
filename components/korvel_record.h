#pragma once

// The data sets under the component layer's cursor data set and the record
// that trigger and record-error events receive.
//
// TKORVELBaseDataSet: common ancestor; prepares BCD targets and builds field
// definitions from engine field descriptors.
// TKORVELRecordDataSet: shows exactly one record, a buffer owned by someone
// else (the core's record during a trigger), read and written through the
// cursor that owns it. Every window slot is that one buffer.
// TKORVELRecord: owns one record data set and binds it to a buffer for the
// length of one event.
//
// Invariants (TKORVELRecordDataSet::CheckInvariants):
//  1. position_ is 0 (before the record), 1 (on it) or 2 (after it) once
//     the data set is open; GetRecord moves it by one, First and Last
//     put it before and after the record.
//  2. keyFieldCount_ <= kMaxKeyFields.
//  3. While open, a cursor is set and the record buffer is non-null.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/data_set.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataCursor;

// What a field definition needs from an engine field descriptor.
struct TFieldDefValues {
  TFieldType DataType = ftUnknown;
  int Size = 0;
  bool Required = false;
  std::string DefaultValue, MinValue, MaxValue, Description;
  std::uint8_t CharCase = 0;
  std::uint8_t Compression = 0;
};
TFieldDefValues FieldDescriptorToFieldDefValues(const FieldDescriptor& descriptor);

class TKORVELBaseDataSet : public TDataSet {
 public:
  explicit TKORVELBaseDataSet(TComponent* owner) : TDataSet(owner) {}

  // A BCD target is zeroed before the native value goes in, so its unused
  // digits never carry old bytes.
  void DataConvert(TField* field, const void* source, void* dest, bool toNative) override;

 protected:
  virtual bool GetActiveRecBuf(TRecordBuffer& buffer) const = 0;
  // Nothing for ftUnknown; an auto-increment field is never required.
  virtual void AddFieldDef(int fieldNo, const std::string& name, TFieldType fieldType, int size,
                           bool required, const std::string& defaultValue, const std::string& minValue,
                           const std::string& maxValue, const std::string& description,
                           std::uint8_t charCase, std::uint8_t compression);
};

class TKORVELRecordDataSet : public TKORVELBaseDataSet {
 public:
  explicit TKORVELRecordDataSet(TComponent* owner) : TKORVELBaseDataSet(owner) {}
  ~TKORVELRecordDataSet() override;

  // Setters used by TKORVELRecord.
  void SetCursor(TDataCursor* cursor, bool storedNumbering);
  void SetRecordNumber(std::int32_t recordNumber) { recordNumber_ = recordNumber; }
  void SetRecordBuffer(std::uint8_t* buffer) { recordBuffer_ = buffer; }
  void SetOldRecordBuffer(const std::uint8_t* buffer) { oldRecordBuffer_ = buffer; }
  TDataCursor* Cursor() const { return cursor_; }

  bool GetFieldData(TField* field, void* buffer) override;
  bool GetFieldData(int fieldNo, void* buffer) override;
  void SetFieldData(TField* field, const void* buffer) override;
  std::int64_t GetBlobFieldData(int fieldNo, std::vector<std::uint8_t>& buffer) override;
  void CloseBlob(TField* field) override;
  bool GetIsIndexField(TField* field) const override;

  void CheckInvariants() const;

 protected:
  virtual void ClearFieldDefs() { FieldDefs().Clear(); }
  bool GetActiveRecBuf(TRecordBuffer& buffer) const override;

  TRecordBuffer AllocRecordBuffer() override { return recordBuffer_; }
  void FreeRecordBuffer(TRecordBuffer& buffer) override { buffer = nullptr; }
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  int GetRecordSize() const override;
  int GetRecordCount() const override { return 1; }
  int GetRecNo() const override { return recordNumber_; }
  bool GetCanModify() const override { return true; }
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr && open_; }
  void InternalInitFieldDefs() override;
  // Before and after the one record, so that First lands on it and Last
  // past it, however often they are called.
  void InternalFirst() override { position_ = 0; }
  void InternalLast() override { position_ = 2; }
  void InternalGotoBookmark(const TBookmark&) override {}
  void InternalSetToRecord(TRecordBuffer) override {}
  void InternalInitRecord(TRecordBuffer) override {}
  void InternalAddRecord(TRecordBuffer, bool) override {}
  void InternalDelete() override {}
  // Changes went straight into the bound buffer: nothing more to write.
  void InternalPost() override {}
  void SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) override;

 private:
  void ReadIndexInfo();

  TDataCursor* cursor_ = nullptr;
  bool storedNumbering_ = false;
  std::uint8_t* recordBuffer_ = nullptr;
  const std::uint8_t* oldRecordBuffer_ = nullptr;
  std::int32_t recordNumber_ = 0;
  int position_ = 0;
  bool open_ = false;
  std::uint32_t keyFieldCount_ = 0;
  std::array<std::int16_t, kMaxKeyFields> keyFields_{};
  bool indexUnique_ = false;
  std::uint16_t keySize_ = 0;
};

class TKORVELRecord {
 public:
  TKORVELRecord();
  ~TKORVELRecord();
  TKORVELRecord(const TKORVELRecord&) = delete;
  TKORVELRecord& operator=(const TKORVELRecord&) = delete;

  // Hands the values to the record data set; refreshes it when open, else
  // opens it.
  void Bind(TDataCursor* cursor, std::int32_t recordNumber, bool storedNumbering,
            const std::uint8_t* oldRecord, std::uint8_t* record);
  // Hands the values over without opening (after-triggers).
  void BindOnly(TDataCursor* cursor, std::int32_t recordNumber, bool storedNumbering,
                const std::uint8_t* oldRecord, std::uint8_t* record);
  void BeginEdit();
  // Posts when modified, else cancels; only in the edit state.
  void EndEdit();
  bool IsEditing() const;
  void Close();

  TKORVELRecordDataSet& DataSet() { return *dataSet_; }
  TField* FieldByName(std::string_view name) { return dataSet_->FieldByName(name); }

 private:
  std::unique_ptr<TKORVELRecordDataSet> dataSet_;
};

}  // namespace korvel
