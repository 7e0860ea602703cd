/*
 * Carries state and data events from a data set through a data source to its links. A source
 * caches the data set's state and a link derives its active and editing flags from that, so the
 * change hooks run when a value really differs. Other events reach the links first and then the
 * source's own handlers, and they stop at an inactive source. Links ask for rows through their
 * buffer count, which the data set combines into one window; each link then keeps firstRecord_ as
 * its offset into it.
 */
#include "framework/data_source_link.h"

#include <algorithm>

#include "framework/db_errors.h"

namespace korvel {

// --- TDataSource --------------------------------------------------------------

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  // Marks the source as going away first, so that RemoveDataLink does not resize the data set's
  // window for each link. The loop ends because SetDataSource(nullptr) takes the link out of
  // links_.
  Destroying();
  while (!links_.empty()) links_.back()->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  // Checked before anything is changed, so a refused data set leaves the old connection intact.
  if (dataSet != nullptr && IsLinkedTo(dataSet)) DatabaseError(kCircularDataLinkMessage, this);
  if (dataSet_ != nullptr) {
    RemoveFreeNotification(dataSet_);
    dataSet_->RemoveDataSource(this);
  }
  dataSet_ = dataSet;
  if (dataSet_ != nullptr) {
    FreeNotification(dataSet_);
    dataSet_->AddDataSource(this);
  }
  UpdateState();
}

bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const {
  // Walks from `dataSet` up its chain of master sources.
  int guard = 0;
  // The limit ends the walk if the chain loops without passing through this source. Such a chain
  // is reported as linked, which makes SetDataSet refuse it.
  while (dataSet != nullptr && guard++ < 1000) {
    TDataSource* source = dataSet->GetDataSource();
    if (source == nullptr) return false;
    if (source == this) return true;
    dataSet = source->DataSet();
  }
  return guard >= 1000;
}

// A disabled source reports dsInactive, so its links go inactive while the data set itself stays
// open.
void TDataSource::SetEnabled(bool enabled) {
  enabled_ = enabled;
  UpdateState();
}

void TDataSource::Edit() {
  if (autoEdit_ && state_ == TDataSetState::dsBrowse && dataSet_ != nullptr) dataSet_->Edit();
}

int TDataSource::MaxLinkBufferCount() const {
  int count = 1;
  for (const TDataLink* link : links_) count = std::max(count, link->BufferCount());
  return count;
}

void TDataSource::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == dataSet_) {
    // The data set is on its way out, so the pointer is just dropped, without the calls SetDataSet
    // makes on the old data set.
    dataSet_ = nullptr;
    UpdateState();
  }
}

void TDataSource::AddDataLink(TDataLink* link) {
  links_.push_back(link);
  // The link learns the state first, so it is already active when the resize below sends
  // deDataSetChange.
  link->UpdateState();
  if (dataSet_ != nullptr) dataSet_->UpdateBufferCount();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it != links_.end()) links_.erase(it);
  if (dataSet_ != nullptr && !IsDestroying()) dataSet_->UpdateBufferCount();
}

void TDataSource::UpdateState() {
  TDataSetState state = TDataSetState::dsInactive;
  if (enabled_ && dataSet_ != nullptr) state = dataSet_->State();
  if (state == state_) return;
  // Stored before the links are told, because TDataLink::UpdateState reads it back through
  // State().
  state_ = state;
  NotifyDataLinks(TDataEvent::deUpdateState, 0);
  if (OnStateChange) OnStateChange(*this);
}

void TDataSource::NotifyDataLinks(TDataEvent event, std::intptr_t info) {
  // Hooks may attach or detach links during the round, which would invalidate an iterator over
  // links_. The copy is walked instead, and a link that has since left is skipped by comparing its
  // address alone, as it may already be destroyed. Links added meanwhile are not told of this
  // event.
  std::vector<TDataLink*> links = links_;
  for (TDataLink* link : links) {
    if (std::find(links_.begin(), links_.end(), link) != links_.end()) link->DataEvent(event, info);
  }
}

void TDataSource::DataEvent(TDataEvent event, std::intptr_t info) {
  if (event == TDataEvent::deUpdateState) {
    UpdateState();
    return;
  }
  if (state_ == TDataSetState::dsInactive) return;
  NotifyDataLinks(event, info);
  switch (event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
      if (OnDataChange) OnDataChange(*this, reinterpret_cast<TField*>(info));
      break;
    case TDataEvent::deDataSetChange:
    case TDataEvent::deDataSetScroll:
    case TDataEvent::deLayoutChange:
      if (OnDataChange) OnDataChange(*this, nullptr);
      break;
    case TDataEvent::deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

// --- TDataLink ----------------------------------------------------------------

TDataLink::~TDataLink() {
  // Detaches directly and not through SetDataSource, which would go on to UpdateState and its
  // virtual hooks after the derived part is gone.
  if (dataSource_ != nullptr) {
    TDataSource* source = dataSource_;
    dataSource_ = nullptr;
    source->RemoveDataLink(this);
  }
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == dataSource_) return;
  if (dataSource_ != nullptr) {
    TDataSource* old = dataSource_;
    // Cleared before the old source is called, so the link no longer refers to it during the
    // resize that may follow.
    dataSource_ = nullptr;
    old->RemoveDataLink(this);
  }
  dataSource_ = source;
  // AddDataLink updates the link's state itself; without a source the link has to do so on its
  // own.
  if (dataSource_ != nullptr) {
    dataSource_->AddDataLink(this);
  } else {
    UpdateState();
  }
}

void TDataLink::SetReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  UpdateState();
}

void TDataLink::SetBufferCount(int count) {
  count = std::max(count, 1);
  if (count == bufferCount_) return;
  bufferCount_ = count;
  TDataSet* dataSet = DataSet();
  if (dataSet != nullptr) dataSet->UpdateBufferCount();
  // Needed even after UpdateBufferCount, which sends no event when the widest link, and so the
  // window size, stays the same.
  if (active_) UpdateRange();
}

void TDataLink::UpdateState() {
  TDataSetState state = dataSource_ != nullptr ? dataSource_->State() : TDataSetState::dsInactive;
  // A data set still opening counts as inactive, as its window cannot be relied on yet.
  bool active = state != TDataSetState::dsInactive && state != TDataSetState::dsOpening;
  if (active != active_) {
    active_ = active;
    firstRecord_ = 0;
    // The range is fitted before ActiveChanged, so that the hook sees a valid ActiveRecord().
    if (active_) UpdateRange();
    ActiveChanged();
  }
  bool editing = !readOnly_ && (state == TDataSetState::dsEdit || state == TDataSetState::dsInsert ||
                                state == TDataSetState::dsSetKey);
  if (editing != editing_) {
    editing_ = editing;
    EditingChanged();
  }
}

// Moves firstRecord_ as little as possible so that the active record falls inside the link's rows.
// With 3 rows, 10 records in the window and record 6 active, low is 4 and high is 6: a first
// record of 0 becomes 4, one of 9 becomes 6, and 5 stays.
void TDataLink::UpdateRange() {
  TDataSet* dataSet = DataSet();
  if (dataSet == nullptr) return;
  int active = dataSet->ActiveRecord();
  int low = std::max(0, active - bufferCount_ + 1);
  // Against the records the window holds, not its size: a window that is
  // not full still shows the link as many records as it can.
  int high = std::min(std::max(0, dataSet->WindowRecordCount() - bufferCount_), active);
  if (firstRecord_ < low) firstRecord_ = low;
  if (firstRecord_ > high) firstRecord_ = high;
}

int TDataLink::ActiveRecord() const {
  TDataSet* dataSet = DataSet();
  if (!active_ || dataSet == nullptr) return 0;
  return dataSet->ActiveRecord() - firstRecord_;
}

void TDataLink::SetActiveRecord(int row) {
  TDataSet* dataSet = DataSet();
  if (!active_ || dataSet == nullptr) return;
  int index = row + firstRecord_;
  if (index < 0 || index >= std::max(dataSet->WindowRecordCount(), 1)) {
    DatabaseError("Record index out of range", dataSet);
  }
  // Sets the index alone: no event is sent and the cursor does not move. firstRecord_ stays too,
  // so the same row numbers remain valid while the caller steps through them.
  dataSet->activeRecord_ = index;
}

int TDataLink::RecordCount() const {
  TDataSet* dataSet = DataSet();
  if (!active_ || dataSet == nullptr) return 0;
  return std::clamp(dataSet->WindowRecordCount() - firstRecord_, 0, bufferCount_);
}

// Returns whether the link is editing afterwards, not whether this call started it. It is false
// for a read-only link, or when AutoEdit is off and no edit was under way.
bool TDataLink::Edit() {
  if (!readOnly_ && dataSource_ != nullptr) dataSource_->Edit();
  return editing_;
}

void TDataLink::UpdateRecord() {
  // While set, DataEvent holds back RecordChanged, so a control writing its value is not made to
  // reload by its own change. It must be cleared on an exception too, or the link would stay deaf
  // to record changes.
  updating_ = true;
  try {
    UpdateData();
  } catch (...) {
    updating_ = false;
    throw;
  }
  updating_ = false;
}

void TDataLink::DataEvent(TDataEvent event, std::intptr_t info) {
  if (event == TDataEvent::deUpdateState) {
    UpdateState();
    return;
  }
  if (!active_) return;
  switch (event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
      if (!updating_) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case TDataEvent::deDataSetChange:
      UpdateRange();
      DataSetChanged();
      break;
    case TDataEvent::deDataSetScroll:
      // Follows the records the window has shifted: after a scroll of -2 a first record of 4
      // becomes 2 and the same records stay in view. UpdateRange then corrects the offset if the
      // active record lies outside the rows.
      firstRecord_ += static_cast<int>(info);
      UpdateRange();
      DataSetScrolled(static_cast<int>(info));
      break;
    case TDataEvent::deLayoutChange:
      UpdateRange();
      LayoutChanged();
      break;
    case TDataEvent::deUpdateRecord:
      UpdateRecord();
      break;
    case TDataEvent::deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case TDataEvent::deFocusControl:
      FocusControl(reinterpret_cast<TField*>(info));
      break;
    default:
      break;
  }
}

void TDataLink::CheckInvariants() const {
  TDataSet* dataSet = DataSet();
  if (!active_ || dataSet == nullptr) return;
  if (firstRecord_ < 0 || firstRecord_ > dataSet->ActiveRecord()) throw std::logic_error("link window misplaced");
  int row = ActiveRecord();
  if (row < 0 || row >= bufferCount_) throw std::logic_error("link active record outside its window");
}

// --- TMasterDataLink ----------------------------------------------------------

void TMasterDataLink::SetFieldNames(const std::string& names) {
  fieldNames_ = names;
  ActiveChanged();
}

// Resolves the master fields again and tells the detail. Renamed fields and layout changes come
// through here as well, since the field pointers may no longer fit.
void TMasterDataLink::ActiveChanged() {
  fields_.clear();
  if (Active() && DataSet() != nullptr) {
    try {
      DataSet()->GetFieldList(fields_, fieldNames_);
    } catch (...) {
      // A list filled halfway must not survive, because RecordChanged would take it as the full
      // set of linking fields.
      fields_.clear();
      throw;
    }
  }
  if (detail_ == nullptr || !detail_->Active() || detail_->IsDestroying()) return;
  // An open master without linking fields is treated like a closed one.
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange(*this);
  } else if (OnMasterDisable) {
    OnMasterDisable(*this);
  }
}

void TMasterDataLink::CheckBrowseMode() {
  // Settles a detail's pending edit before the master leaves the record it belongs to.
  if (detail_ != nullptr && detail_->Active() && detail_->State() != TDataSetState::dsBrowse) {
    detail_->CheckBrowseMode();
  }
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (detail_ == nullptr || !detail_->Active() || !OnMasterChange || fields_.empty()) return;
  // A null field means the whole record may have changed. A change to one field matters to the
  // detail only if it is among the linking fields.
  if (field != nullptr && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  // Values entered in this state are search keys, not the contents of a master record.
  if (DataSet() != nullptr && DataSet()->State() == TDataSetState::dsSetKey) return;
  OnMasterChange(*this);
}

}  // namespace korvel
