#pragma once

// TDataSet: the framework's data set. It keeps a window of record buffers
// over a cursor that a descendant implements through the virtual
// operations below (GetRecord, InternalFirst, InternalPost, ...), runs the
// state machine (browse, edit, insert, set key, the temporary states) and
// tells its data sources what changed.
//
// A descendant closes the data set in its own destructor: by the time this
// class's destructor runs, the descendant's operations (freeing buffers,
// closing its cursor) are gone.
//
// The record-buffer window (CheckInvariants):
//  1. While active, buffers_ holds bufferCount_ + 1 non-null buffers; the
//     last one is scratch for reads that may fail. While inactive it is
//     empty.
//  2. 0 <= recordCount_ <= bufferCount_, and 0 <= activeRecord_ <
//     max(recordCount_, 1).
//  3. currentRecord_ is -1 (cursor position unknown) or the index of the
//     window buffer whose record the cursor stands on, so
//     -1 <= currentRecord_ < recordCount_.
//  4. An empty window (recordCount_ 0) has both bof_ and eof_ set, and the
//     data set is then in browse or inactive state (or opening).
//  5. In browse and edit state every buffer of the window carries the
//     bookmark flag bfCurrent; in insert state only the active buffer
//     differs (bfInserted, bfBOF or bfEOF).
//  6. Edit and insert states have a record in the window.
//  7. The window buffers of browse state hold consecutive records of the
//     cursor, in cursor order (checked by the descendant's tests, which know
//     the cursor).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/data_action.h"
#include "framework/component.h"
#include "framework/db_errors.h"
#include "framework/field_defs.h"
#include "framework/fields.h"
#include "framework/index_defs.h"
#include "framework/params.h"
#include "framework/streams.h"
#include "framework/variant.h"

namespace korvel {

class TDataSource;
class TDataLink;

enum class TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

enum class TDataEvent {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deReconcileError,
  deDisabledStateChange,
};

enum class TGetMode { gmCurrent, gmNext, gmPrior };
enum class TGetResult { grOK, grBOF, grEOF, grError };
enum class TBookmarkFlag : std::uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
enum class TUpdateAction { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };
enum class TUpdateKind { ukModify, ukInsert, ukDelete };

// Resync modes.
inline constexpr unsigned rmExact = 1;
inline constexpr unsigned rmCenter = 2;

// Filter options.
inline constexpr unsigned foCaseInsensitive = 1;
inline constexpr unsigned foNoPartialCompare = 2;

// Locate options.
inline constexpr unsigned loCaseInsensitive = 1;
inline constexpr unsigned loPartialKey = 2;

using TRecordBuffer = std::uint8_t*;
// A bookmark's bytes; empty stands for "no bookmark".
using TBookmark = std::vector<std::uint8_t>;

// The next name of a semicolon-separated field list from `position` (0-based;
// moved past the name and its separator).
std::string ExtractFieldName(std::string_view fields, std::size_t& position);

// The fields of a data set, in order. Fields belong to their owner
// component; the list only refers to them (a field leaves it when it goes).
class TFields {
 public:
  explicit TFields(TDataSet* dataSet) : dataSet_(dataSet) {}
  int Count() const { return static_cast<int>(list_.size()); }
  TField* operator[](int index) const { return Fields(index); }
  TField* Fields(int index) const;
  int IndexOf(const TField* field) const;
  TField* FindField(std::string_view name) const;
  // Raises "Field '%s' not found".
  TField* FieldByName(std::string_view name) const;
  TField* FieldByNumber(int fieldNo) const;
  void Add(TField* field);
  void Remove(TField* field);
  // Destroys every field in the list.
  void Clear();

 private:
  TDataSet* dataSet_;
  std::vector<TField*> list_;
};

class TDataSet : public TComponent {
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
  using TDataSetErrorEvent = std::function<void(TDataSet&, const std::exception&, TDataAction&)>;
  using TFilterRecordEvent = std::function<void(TDataSet&, bool&)>;

  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  // --- state and opening ---
  bool Active() const { return state_ != TDataSetState::dsInactive && state_ != TDataSetState::dsOpening; }
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }
  void CheckActive() const;
  void CheckInactive() const;
  bool Modified() const { return modified_; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return activeRecord_ >= recordCount_; }
  bool DefaultFields() const { return defaultFields_; }
  bool ControlsDisabled() const { return disableCount_ != 0; }
  void DisableControls();
  void EnableControls();

  // --- fields and definitions ---
  TFields& Fields() { return fields_; }
  const TFields& Fields() const { return fields_; }
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  int FieldCount() const { return fields_.Count(); }
  TField* FindField(std::string_view name) const { return fields_.FindField(name); }
  TField* FieldByName(std::string_view name) const { return fields_.FieldByName(name); }
  TVariant FieldValue(std::string_view name) const { return FieldByName(name)->Value(); }
  void SetFieldValue(std::string_view name, const TVariant& value) { FieldByName(name)->SetValue(value); }
  // Reads the field definitions (opening the cursor for a while when
  // closed).
  virtual void InitFieldDefs();
  // Reads the index definitions (a descendant that has them).
  virtual void UpdateIndexDefs() {}
  // A definition collection of this data set changed from outside.
  virtual void DefChanged(TDefCollection* defs) { (void)defs; }
  // The fields named in a semicolon-separated list, in order; raises
  // "Field '%s' not found".
  void GetFieldList(std::vector<TField*>& list, std::string_view fieldNames) const;
  // The fields a master-detail link pairs (a descendant with a master).
  virtual void GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields) {
    masterFields.clear();
    detailFields.clear();
  }
  virtual TFieldClass GetFieldClass(TFieldType fieldType) const { return DefaultFieldClass(fieldType); }
  int CalcFieldsSize() const { return calcFieldsSize_; }

  // --- navigation ---
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int distance);
  void Refresh();
  void Resync(unsigned mode);
  void CheckBrowseMode();
  void UpdateCursorPos();
  void CursorPosChanged() { currentRecord_ = -1; }
  int RecNo() const { return GetRecNo(); }
  virtual void SetRecNo(int recNo) { (void)recNo; }
  int RecordCount() const { return GetRecordCount(); }
  virtual bool IsSequenced() const { return true; }
  int BufferCount() const { return bufferCount_; }

  // --- bookmarks ---
  TBookmark Bookmark() const;
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark) { (void)bookmark; return false; }
  // Empty bookmarks compare as nil: both 0, only the second -1, only the
  // first 1.
  virtual int CompareBookmarks(const TBookmark& first, const TBookmark& second);
  bool BookmarkAvailable() const;

  // --- editing ---
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void UpdateRecord();
  bool CanModify() const { return GetCanModify(); }
  // Copies the active record into `buffer`; false when there is none.
  virtual bool GetCurrentRecord(TRecordBuffer buffer) { (void)buffer; return false; }

  // --- field data (the descendant's record layout) ---
  virtual bool GetFieldData(TField* field, void* buffer) { (void)field; (void)buffer; return false; }
  virtual bool GetFieldData(int fieldNo, void* buffer) { (void)fieldNo; (void)buffer; return false; }
  virtual void SetFieldData(TField* field, const void* buffer) { (void)field; (void)buffer; }
  // The whole BLOB of a field of the active record; answers its size.
  virtual std::int64_t GetBlobFieldData(int fieldNo, std::vector<std::uint8_t>& buffer);
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) {
    (void)field;
    (void)mode;
    return nullptr;
  }
  // Native values need no conversion; descendants may prepare the target.
  virtual void DataConvert(TField* field, const void* source, void* dest, bool toNative);
  // Lets go of whatever the data set holds open for a BLOB field.
  virtual void CloseBlob(TField* field) { (void)field; }
  // True when the field is a key field of the current index.
  virtual bool GetIsIndexField(TField* field) const { (void)field; return false; }
  // A field's value as seen from another state (old, new, current values).
  virtual TVariant GetStateFieldValue(TDataSetState state, TField* field);

  // --- searching and filters ---
  virtual bool Locate(const std::string& keyFields, const TVariant& keyValues, unsigned options) {
    (void)keyFields;
    (void)keyValues;
    (void)options;
    return false;
  }
  virtual TVariant Lookup(const std::string& keyFields, const TVariant& keyValues, const std::string& resultFields) {
    (void)keyFields;
    (void)keyValues;
    (void)resultFields;
    return TVariant();
  }
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const { return found_; }
  const std::string& Filter() const { return filterText_; }
  virtual void SetFilterText(const std::string& text) { filterText_ = text; }
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool filtered) { filtered_ = filtered; }
  unsigned FilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(unsigned options) { filterOptions_ = options; }
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent event) { onFilterRecord_ = std::move(event); }
  int BlockReadSize() const { return blockReadSize_; }
  virtual void SetBlockReadSize(int size);

  // --- data sources ---
  int DataSourceCount() const { return static_cast<int>(dataSources_.size()); }
  // The master's data source of a detail data set; none here.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  virtual void DataEvent(TDataEvent event, std::intptr_t info);

  // --- what a provider asks of the data set ---
  // The exception to report for a failed update (by default the one given).
  virtual std::exception_ptr PSGetUpdateException(std::exception_ptr error, const EUpdateError* previous) {
    (void)previous;
    return error;
  }
  virtual bool PSIsSQLSupported() const { return false; }
  // The order a provider may assume for the records; none by default.
  virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder() { return nullptr; }
  // The fields (";"-separated) that identify a record; none by default: no
  // field of this framework carries a key flag.
  virtual std::string PSGetKeyFields() { return {}; }
  // The table the records come from, and the command that names it.
  virtual std::string PSGetTableName() const { return {}; }
  virtual void PSSetCommandText(const std::string& text) { (void)text; }
  // The data set's index definitions whose options meet `indexTypes` (all of
  // them for 0), as a new collection; none by default.
  virtual std::unique_ptr<TIndexDefs> PSGetIndexDefs(std::uint8_t indexTypes) {
    (void)indexTypes;
    return nullptr;
  }
  // Parameters a provider hands the data set; ignored by default.
  virtual void PSSetParams(const TParams& params) { (void)params; }
  virtual void PSReset() {}
  // True when the data set applied the update itself.
  virtual bool PSUpdateRecord(TUpdateKind kind, TDataSet& delta) {
    (void)kind;
    (void)delta;
    return false;
  }

  void CheckInvariants() const;

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

 protected:
  friend class TDataSource;
  friend class TDataLink;
  friend class TFieldDefs;

  // --- the cursor operations a descendant implements ---
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual int GetRecordSize() const { return 0; }
  virtual void GetBookmarkData(TRecordBuffer buffer, TBookmark& data) const { (void)buffer; data.clear(); }
  virtual void SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) { (void)buffer; (void)data; }
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const { (void)buffer; return TBookmarkFlag::bfCurrent; }
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) { (void)buffer; (void)flag; }
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  // Hands the exception being handled to the application's handler.
  virtual void InternalHandleException() { HandleApplicationException(std::current_exception()); }
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) { (void)buffer; (void)append; }
  virtual void InternalDelete() = 0;
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalCancel() {}
  // Checks required fields; descendants write after calling it.
  virtual void InternalPost();
  virtual void InternalRefresh() {}
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void DoOnNewRecord();
  virtual void DoBeforeClose();
  virtual void InitRecord(TRecordBuffer buffer);
  virtual void ClearCalcFields(TRecordBuffer buffer) { (void)buffer; }
  virtual void CalculateFields(TRecordBuffer buffer);
  virtual bool FindRecord(bool restart, bool goForward) { (void)restart; (void)goForward; return false; }
  virtual bool GetCanModify() const { return true; }
  virtual int GetRecNo() const { return -1; }
  virtual int GetRecordCount() const { return -1; }
  virtual int GetNextRecords();
  virtual int GetPriorRecords();
  // Sets a field value from a temporary state (calculated fields).
  virtual void SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value);

  // --- helpers for descendants ---
  TRecordBuffer ActiveBuffer() const;
  TRecordBuffer Buffer(int index) const { return buffers_[static_cast<std::size_t>(index)]; }
  TRecordBuffer CalcBuffer() const { return calcBuffer_; }
  int ActiveRecord() const { return activeRecord_; }
  int CurrentRecord() const { return currentRecord_; }
  int WindowRecordCount() const { return recordCount_; }
  void SetState(TDataSetState state);
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);
  void SetModified(bool modified) { modified_ = modified; }
  void GetCalcFields(TRecordBuffer buffer);
  void CreateFields();
  void DestroyFields();
  void BindFields(bool binding);
  void SetBufferCount(int count);
  // Resizes the buffer list itself (allocating or freeing); the window is
  // emptied. For a descendant that changes its buffer size.
  void SetBufListSize(int size);
  void ClearBuffers();
  void CheckRequiredFields();
  void CheckCanModify();
  void DoBeforeScroll() { Fire(BeforeScroll); }
  void DoAfterScroll() { Fire(AfterScroll); }
  void UpdateBufferCount();
  void SetFound(bool found) { found_ = found; }

 private:
  friend class TDataSetWindow;
  void Fire(const TDataSetNotifyEvent& event) {
    if (event) event(*this);
  }
  void OpenNow();
  void CloseNow();
  void ActivateBuffers();
  bool GetNextRecord();
  bool GetPriorRecord();
  void SetCurrentRecord(int index);
  void MoveBuffer(int from, int to);
  void FreeFieldBuffers() {}
  void BeginInsertAppend();
  void EndInsertAppend();
  void CheckOperation(void (TDataSet::*operation)(), const TDataSetErrorEvent& onError);
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);

  TFields fields_;
  TFieldDefs fieldDefs_;
  std::vector<TDataSource*> dataSources_;
  std::vector<TRecordBuffer> buffers_;
  TRecordBuffer calcBuffer_ = nullptr;
  int bufferCount_ = 0;
  int recordCount_ = 0;
  int activeRecord_ = 0;
  int currentRecord_ = -1;
  int calcFieldsSize_ = 0;
  TDataSetState state_ = TDataSetState::dsInactive;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  bool defaultFields_ = false;
  bool found_ = false;
  int disableCount_ = 0;
  bool pendingChange_ = false;
  std::string filterText_;
  bool filtered_ = false;
  unsigned filterOptions_ = 0;
  TFilterRecordEvent onFilterRecord_;
  int blockReadSize_ = 0;
  bool internalOpenComplete_ = false;
};

}  // namespace korvel
