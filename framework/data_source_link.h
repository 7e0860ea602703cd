#pragma once

// TDataSource connects a data set to data links; TDataLink follows a data
// set through its data source with a window of its own (BufferCount
// records) inside the data set's buffer window; TMasterDataLink drives a
// detail data set from the master's current record.
//
// TDataLink invariants (CheckInvariants), while active:
//  1. 0 <= first record <= the data set's active record.
//  2. 0 <= ActiveRecord() < BufferCount().

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/component.h"
#include "framework/data_set.h"

namespace korvel {

class TDataLink;

class TDataSource : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TDataSource&)>;
  using TDataChangeEvent = std::function<void(TDataSource&, TField*)>;

  explicit TDataSource(TComponent* owner);
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  bool AutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool autoEdit) { autoEdit_ = autoEdit; }
  TDataSetState State() const { return state_; }
  // Puts the data set into edit state when AutoEdit allows.
  void Edit();
  // True when `dataSet` is this source's data set or reaches it through
  // master links.
  bool IsLinkedTo(const TDataSet* dataSet) const;

  int LinkCount() const { return static_cast<int>(links_.size()); }
  int MaxLinkBufferCount() const;

  TNotifyEvent OnStateChange;
  TDataChangeEvent OnDataChange;
  TNotifyEvent OnUpdateData;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, std::intptr_t info);
  void NotifyDataLinks(TDataEvent event, std::intptr_t info);
  void UpdateState();
  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);

  TDataSet* dataSet_ = nullptr;
  std::vector<TDataLink*> links_;
  bool enabled_ = true;
  bool autoEdit_ = true;
  TDataSetState state_ = TDataSetState::dsInactive;
};

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const { return dataSource_ != nullptr ? dataSource_->DataSet() : nullptr; }
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly);
  int BufferCount() const { return bufferCount_; }
  void SetBufferCount(int count);
  // The link's row of the data set's active record.
  int ActiveRecord() const;
  // Makes row `row` of the link's window the data set's active record for a
  // while (drawing); the caller puts the old value back.
  void SetActiveRecord(int row);
  // Records of the data set's window the link shows.
  int RecordCount() const;
  bool Edit();
  void UpdateRecord();

  void CheckInvariants() const;

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int distance) {
    (void)distance;
    DataSetChanged();
  }
  virtual void EditingChanged() {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* field) { (void)field; }
  virtual void UpdateData() {}
  virtual void FocusControl(TField* field) { (void)field; }

 private:
  friend class TDataSource;
  void DataEvent(TDataEvent event, std::intptr_t info);
  void UpdateState();
  void UpdateRange();

  TDataSource* dataSource_ = nullptr;
  int bufferCount_ = 1;
  int firstRecord_ = 0;
  bool active_ = false;
  bool editing_ = false;
  bool readOnly_ = false;
  bool updating_ = false;
};

// A link that serves a detail data set.
class TDetailDataLink : public TDataLink {
 public:
  virtual TDataSet* GetDetailDataSet() const { return nullptr; }
};

// Follows a master data set for a detail: on each master record change the
// detail hears OnMasterChange; when the master closes, OnMasterDisable.
class TMasterDataLink : public TDetailDataLink {
 public:
  explicit TMasterDataLink(TDataSet* detail) : detail_(detail) {}
  TDataSet* GetDetailDataSet() const override { return detail_; }

  TDataSet* Detail() const { return detail_; }
  const std::string& FieldNames() const { return fieldNames_; }
  // Semicolon-separated master fields; resolved while the master is open.
  void SetFieldNames(const std::string& names);
  const std::vector<TField*>& Fields() const { return fields_; }

  std::function<void(TMasterDataLink&)> OnMasterChange;
  std::function<void(TMasterDataLink&)> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* field) override;

 private:
  TDataSet* detail_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

}  // namespace korvel
