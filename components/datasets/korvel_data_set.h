#pragma once

// TKORVELDataSet: the framework data set over one engine cursor. It turns
// record buffers, navigation, field access, bookmarks, editing, filters,
// Locate/Lookup and BLOB streams into cursor operations, keeps the key
// buffers that key searches and ranges use, and offers the import, export
// and stream operations of the table and query components.
//
// It never creates its cursor: a descendant does, through CreateCursor
// (answers null here) and FreeCursor. The work lives in topic classes
// beside this one: the buffer layout (buffer_layout.h), the key buffers
// (key_buffers.h), the filter handles (filter_handles.h) and the locate
// step (locate_step.h). This class keeps the operation names.
//
// The import, export and stream operations over a given cursor are
// protected helpers (ImportFromFile, ExportToFile, LoadFromStream,
// SaveToStream with a cursor argument); the public ones without a cursor
// are pure virtual and belong to the table and query components. A
// descendant that overrides LoadFromStream(TStream&) calls the helper as
// TKORVELDataSet::LoadFromStream(cursor, stream).
//
// BLOB streams: CreateBlobStream answers NewKORVELBlobStream (declared
// below), which the BLOB stream's unit defines.
//
// Invariants (CheckInvariants, on top of the framework's):
//  1. Open (cursor set, data set active): the buffer layout's record size
//     and bookmark size are the cursor's; the key buffers are allocated
//     for that record size and the old-values buffer is one full buffer.
//  2. Closed: no cursor, no key buffers, no old-values buffer, no filter
//     handles, key field count 0.
//  3. keyFieldCount_ <= kMaxKeyFields.
//  4. Every window buffer's record information is well formed (layout).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/datasets/buffer_layout.h"
#include "components/datasets/filter_handles.h"
#include "components/datasets/key_buffers.h"
#include "components/korvel_record.h"
#include "cursor/core/data_cursor.h"
#include "foundation/error_codes.h"
#include "framework/data_set.h"
#include "framework/streams.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataCursor;
class TKORVELDataSet;
class TDataSetLocateStep;

enum class TUpdateType { utInsert, utUpdate, utDelete };
enum class TDataLossCause { dlUnknown, dlKeyViolation, dlValidityCheckFail, dlFieldDeletion, dlFieldConversion };

// Events of the table operations; the sender is the data set.
using TProgressEvent = std::function<void(TDataSet& sender, std::uint16_t percentDone)>;
using TSteppedProgressEvent =
    std::function<void(TDataSet& sender, const std::string& step, std::uint16_t percentDone)>;
using TLogEvent = std::function<void(TDataSet& sender, const std::string& logMessage)>;
using TDataLostEvent = std::function<void(TDataSet& sender, TDataLossCause cause, const std::string& contextInfo,
                                          bool& continueOn, bool& stopAsking)>;
using TUpdateRecordEvent = std::function<void(TDataSet& dataSet, TUpdateKind updateKind, TUpdateAction& action)>;
using TCachedUpdateErrorEvent =
    std::function<void(TDataSet& sender, TKORVELRecord& currentRecord, const std::exception& error,
                       TUpdateType updateType, TUpdateAction& action)>;

// Key field numbers of the two pseudo fields in the index information.
inline constexpr std::uint16_t kRecordIdKeyField = 65535;
inline constexpr std::uint16_t kRecordHashKeyField = 65534;
// Field capacity handed to the text import and export.
inline constexpr std::int32_t kTransferFieldCapacity = 1023;

// The data set's copy of the current index's definition.
struct TDataSetIndexInfo {
  std::uint32_t KeyFieldCount = 0;
  // 16-bit field numbers; kRecordIdKeyField / kRecordHashKeyField for the
  // pseudo fields.
  std::array<std::uint16_t, kMaxKeyFields> KeyFields{};
  bool Unique = false;
  std::uint16_t KeySize = 0;
};

// The arguments of a text import or export beside the file and fields.
struct TTextTransferOptions {
  char Delimiter = ',';
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:nn:ss";
  char DecimalSeparator = '.';
  // A first line of field names (written on export, read on import).
  bool WithFieldNames = false;
  // Import: map the file's columns by its field-name line; no field list is
  // passed to the cursor.
  bool MapByFieldNames = false;
};

// An update object bound to at most one data set.
class TKORVELDataSetUpdateObject : public TComponent {
 public:
  explicit TKORVELDataSetUpdateObject(TComponent* owner) : TComponent(owner) {}
  virtual TKORVELDataSet* GetDataSet() const = 0;
  virtual void SetDataSet(TKORVELDataSet* dataSet) = 0;
  // Left to the descendants; nothing in the engine calls it.
  virtual void Apply(TUpdateKind updateKind) = 0;
};

// The BLOB stream of a field of the data set (defined with the BLOB stream
// component).
std::unique_ptr<TStream> NewKORVELBlobStream(TKORVELDataSet& dataSet, TBlobField& field, TBlobStreamMode mode);

class TKORVELDataSet : public TKORVELBaseDataSet {
 public:
  explicit TKORVELDataSet(TComponent* owner);
  ~TKORVELDataSet() override;

  // ---- Overrides of the framework's public operations.
  void SetBlockReadSize(int size) override;
  void SetFiltered(bool filtered) override;
  void SetFilterOptions(unsigned options) override;
  void SetFilterText(const std::string& text) override;
  void SetOnFilterRecord(TFilterRecordEvent event) override;
  void SetRecNo(int recNo) override;
  TFieldClass GetFieldClass(TFieldType fieldType) const override;
  TVariant GetStateFieldValue(TDataSetState state, TField* field) override;
  bool GetIsIndexField(TField* field) const override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  void Cancel() override;
  int CompareBookmarks(const TBookmark& first, const TBookmark& second) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;
  bool GetCurrentRecord(TRecordBuffer buffer) override;
  std::int64_t GetBlobFieldData(int fieldNo, std::vector<std::uint8_t>& buffer) override;
  bool GetFieldData(TField* field, void* buffer) override;
  bool GetFieldData(int fieldNo, void* buffer) override;
  void SetFieldData(TField* field, const void* buffer) override;
  void CloseBlob(TField* field) override;
  bool IsSequenced() const override;
  bool Locate(const std::string& keyFields, const TVariant& keyValues, unsigned options) override;
  TVariant Lookup(const std::string& keyFields, const TVariant& keyValues, const std::string& resultFields) override;
  void Post() override;

  // ---- New virtual operations, in order.
  virtual void SaveViewState();
  virtual void ClearView();
  virtual void RestoreViewState();
  // The descendant's cursor, created and opened; null here.
  virtual std::unique_ptr<TDataCursor> CreateCursor() { return nullptr; }
  // Closes the cursor and frees it. A descendant whose cursor belongs to
  // someone else overrides it and takes it back with ReleaseCursor.
  virtual void FreeCursor();
  // The visible record count (range and filters applied).
  virtual int ExactRecordCount();
  virtual void ClearFieldDefs() { FieldDefs().Clear(); }
  virtual void AfterCursorOpen() {}
  virtual void ApplyDisplayLabels();
  virtual void ApplyFieldOrigins();
  virtual void ImportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                           const TTextTransferOptions& options) = 0;
  virtual void ExportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                           const TTextTransferOptions& options) = 0;
  virtual void LoadFromStream(TStream& stream) = 0;
  virtual void SaveToStream(TStream& stream) = 0;

  // ---- Properties.
  TDataCursor* Cursor() const { return cursor_.get(); }
  int RecordSize() const { return layout_.RecordSize(); }
  int BookmarkSize() const { return layout_.BookmarkSize(); }
  const TDataSetBufferLayout& Layout() const { return layout_; }
  bool AutoDisplayLabels() const { return autoDisplayLabels_; }
  void SetAutoDisplayLabels(bool on);
  bool CopyOnAppend() const { return copyOnAppend_; }
  void SetCopyOnAppend(bool on) { copyOnAppend_ = on; }
  double FilterExecutionTime() const { return filters_.ExecutionTime(); }
  const TDataSetIndexInfo& IndexInfo() const { return indexInfo_; }
  TKORVELDataSetUpdateObject* UpdateObject() const { return updateObject_; }
  void SetUpdateObject(TKORVELDataSetUpdateObject* updateObject);

  // ---- Key buffers and ranges (for the table component).
  // Key buffer n's whole buffer (header and record).
  std::uint8_t* KeyBuffer(TKeyIndex index) { return keyBuffers_.Buffer(index); }
  TDataSetKeyBuffers& KeyBuffers() { return keyBuffers_; }
  const TDataSetKeyBuffers& KeyBuffers() const { return keyBuffers_; }
  // The field of the i-th key field. "Field index out of range" when i is
  // not below the key field count; "Cannot access index field '%s'" when
  // there is no field object for it.
  TField* GetIndexField(int index) const;
  // Assigns the field's value to the i-th key field (in the set-key
  // state, into the current key buffer).
  void AssignIndexField(int index, TField* field);
  void SwitchIndex(const std::string& indexName);
  void SetKeyBuffer(TKeyIndex index, bool clear);
  void PostKeyBuffer(bool commit);
  // Values beyond the key fields raise "Field index out of range"; the data
  // set stays in the browse state.
  void SetKeyFields(TKeyIndex index, const std::vector<TVariant>& values);
  // Range start from the fields' values, then copied into range end.
  void SetKeyFieldsFromList(const std::vector<TField*>& fields);
  // True when the cursor's range changed.
  [[nodiscard]] bool ApplyRangeBuffers();
  // True when a range was cancelled.
  [[nodiscard]] bool ResetRange();
  // The key buffer the set-key state writes (TKeyIndex::Key when none).
  TKeyIndex CurrentKeyIndex() const { return keyIndex_; }

  // ---- Events.
  TProgressEvent OnImportProgress, OnExportProgress, OnLoadFromStreamProgress, OnSaveToStreamProgress;
  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TProgressEvent OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnAlterProgress;
  TDataLostEvent OnDataLost;
  TUpdateRecordEvent OnUpdateRecord;
  TCachedUpdateErrorEvent OnCachedUpdateError;

  // ---- What a provider asks (korvel_data_set_provider.cpp).
  // An engine error becomes an EUpdateError with its message and code, the
  // previous update error's code and the engine error as the original;
  // anything else is the framework's answer.
  std::exception_ptr PSGetUpdateException(std::exception_ptr error,
                                          const EUpdateError* previous) override;
  bool PSIsSQLSupported() const override { return true; }
  // The framework's reset, then the cursor read again.
  void PSReset() override;
  // OnUpdateRecord's answer: true when it applied the update.
  bool PSUpdateRecord(TUpdateKind kind, TDataSet& delta) override;

  void CheckInvariants() const;

 protected:
  friend class TDataSetLocateStep;

  // ---- Overrides of the framework's operations, in order.
  void ClearCalcFields(TRecordBuffer buffer) override;
  void CloseCursor() override;
  void DoBeforeClose() override;
  void DoOnNewRecord() override;
  bool FindRecord(bool restart, bool goForward) override;
  bool GetCanModify() const override { return canModify_; }
  int GetNextRecords() override;
  int GetPriorRecords() override;
  int GetRecordCount() const override;
  int GetRecNo() const override;
  void InitRecord(TRecordBuffer buffer) override;
  void InternalCancel() override;
  void InternalEdit() override;
  void InternalRefresh() override;
  void OpenCursor(bool infoQuery) override;
  void SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) override;
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, TBookmark& data) const override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override;
  int GetRecordSize() const override { return layout_.RecordSize(); }
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  void InternalDelete() override;
  void InternalFirst() override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalLast() override;
  void InternalPost() override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  void SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  void InternalClose() override;
  void InternalHandleException() override;
  void InternalInitFieldDefs() override;
  void InternalOpen() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  bool GetActiveRecBuf(TRecordBuffer& buffer) const override;

  // The answer of a cursor read mapped to the framework's: 0 OK, 8705 BOF,
  // 8706 EOF, any other code (or the exception the read raised) an error,
  // raised only with doCheck. Fills the record information and bookmark.
  TGetResult MapCursorAnswer(TRecordBuffer buffer, ErrorCode code, std::exception_ptr error, bool doCheck);

  // An update object that goes is forgotten.
  void Notification(TComponent* component, TOperation operation) override;

  // ---- For descendants.
  // Hands the cursor out without closing or freeing it.
  std::unique_ptr<TDataCursor> ReleaseCursor() { return std::move(cursor_); }
  // The index information read again from the cursor's current index.
  void ReadIndexInfo();
  void ClearIndexInfo();
  // The old-values buffer (one full buffer; empty while closed).
  std::uint8_t* OldValuesBuffer() { return oldValues_.data(); }
  // Import, export and streams over a given cursor. While open, browse
  // mode is required before and the position is read again afterwards.
  void ImportFromFile(TDataCursor& cursor, const std::string& fileName, const std::vector<std::string>& fieldNames,
                      const TTextTransferOptions& options);
  void ExportToFile(TDataCursor& cursor, const std::string& fileName, const std::vector<std::string>& fieldNames,
                    const TTextTransferOptions& options);
  void LoadFromStream(TDataCursor& cursor, TStream& stream);
  void SaveToStream(TDataCursor& cursor, TStream& stream);
  // Progress and log bridges: the cursor's callbacks call the events
  // (when assigned). The table component installs these around its table
  // operations; a null event pointer removes the bridge.
  void InstallProgressBridge(TDataCursor& cursor, const TProgressEvent* event);
  void InstallSteppedProgressBridge(TDataCursor& cursor, const TSteppedProgressEvent* event);
  void InstallLogBridge(TDataCursor& cursor, const TLogEvent* event);
  void InstallDataLossBridge(TDataCursor& cursor, const TDataLostEvent* event);
  // The filters are built into the cursor (internal: for one search only).
  void ActivateFilters(bool internal);
  void DeactivateFilters();
  // The data set's filters taken off the cursor (for a cursor that is
  // someone else's and outlives this opening).
  void DropCursorFilters() { filters_.DropAll(); }

 private:
  // The filter callback's bridge: the data set is the user data.
  static bool FilterCallbackBridge(void* userData, std::int32_t recordLength, const std::uint8_t* record,
                                   std::int32_t physicalRecord);
  bool RecordFilter(const std::uint8_t* record, std::int32_t recordLength);
  void BuildExpressionFilter(bool activate);
  void BuildCallbackFilter(bool activate);
  void ComputeBufferLayout();
  // The bookmark has this cursor's bookmark size.
  bool BookmarkFits(const TBookmark& bookmark) const;
  // Natural order, or a query's live result over its source table.
  bool CursorInRawOrder() const;
  // The BLOB buffers the record's fields hold open become the record's
  // alone (transient), to go when the record is posted or cancelled.
  void HandOverRecordBlobs(std::uint8_t* record);
  // Every BLOB buffer the record holds open let go (the record is dropped).
  void FreeRecordBlobs(std::uint8_t* record);
  void AllocateKeyBuffers();
  void FreeKeyBuffers() noexcept;
  // FindRecord's move from the record the data set stood on to the next
  // (prior) visible one; the cursor's answer.
  ErrorCode StepPastBookmark(const TBookmark& mark, bool goForward, std::uint8_t* scratch);
  // Resync exact and centred; false when the cursor lost its record (8709).
  [[nodiscard]] bool ResyncFound();
  // Raises code through the cursor (with the kept message).
  [[noreturn]] void RaiseCursorError(std::int32_t code, const std::string& message) const;
  std::vector<FieldDescriptor> TransferFields(TDataCursor& cursor, const std::vector<std::string>& fieldNames,
                                              bool requireAll) const;

  std::unique_ptr<TDataCursor> cursor_;
  TDataSetBufferLayout layout_;
  TDataSetKeyBuffers keyBuffers_;
  std::vector<std::uint8_t> oldValues_;
  TDataSetIndexInfo indexInfo_;
  bool canModify_ = false;
  TDataSetFilterHandles filters_;
  bool filtersInternal_ = false;
  TKeyIndex keyIndex_ = TKeyIndex::Key;
  // The record the filter callback looks at (the filter state's buffer).
  std::uint8_t* filterBuffer_ = nullptr;
  // Room for a value read only to learn whether it is null.
  std::vector<std::uint8_t> nullScratch_;
  // The filter handler's copy of the candidate record.
  std::vector<std::uint8_t> filterScratch_;
  // The buffer a Lookup reads its result fields from (calculate-fields
  // state).
  std::uint8_t* lookupBuffer_ = nullptr;
  int dataSetBlockReadSize_ = 1;
  bool autoDisplayLabels_ = false;
  bool copyOnAppend_ = false;
  TKORVELDataSetUpdateObject* updateObject_ = nullptr;

  // The saved view state.
  struct TViewState {
    bool Saved = false;
    bool Filtered = false;
    bool FiltersInternal = false;
    std::string Filter;
    unsigned FilterOptions = 0;
    TFilter* Expression = nullptr;
    TFilter* Callback = nullptr;
    double ExecutionTime = 0;
    TFilterRecordEvent OnFilterRecord;
  } viewState_;
  // Events the cursor's callbacks call (bridges).
  const TProgressEvent* progressBridge_ = nullptr;
  const TSteppedProgressEvent* steppedBridge_ = nullptr;
  const TLogEvent* logBridge_ = nullptr;
  const TDataLostEvent* dataLossBridge_ = nullptr;
};

}  // namespace korvel
