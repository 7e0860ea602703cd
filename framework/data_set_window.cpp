// The record-buffer window of TDataSet: filling, scrolling and resyncing the
// buffers over the descendant's cursor, and the window's invariants.

#include <algorithm>

#include "framework/data_set.h"
#include "framework/data_source_link.h"
#include "framework/db_errors.h"
#include "framework/scopes.h"

namespace korvel {

TRecordBuffer TDataSet::ActiveBuffer() const {
  if (buffers_.empty()) return nullptr;
  return buffers_[static_cast<std::size_t>(activeRecord_)];
}

void TDataSet::SetBufListSize(int size) {
  std::size_t wanted = static_cast<std::size_t>(std::max(size, 0));
  while (buffers_.size() > wanted) {
    // The list shrinks from its end, so a caller must first move the buffers worth keeping to the
    // front.
    TRecordBuffer buffer = buffers_.back();
    buffers_.pop_back();
    FreeRecordBuffer(buffer);
  }
  // Reserving first means push_back cannot fail for lack of memory and lose a buffer that was just
  // allocated.
  buffers_.reserve(wanted);
  while (buffers_.size() < wanted) buffers_.push_back(AllocRecordBuffer());
}

// Empties the window but keeps the buffers allocated. BOF and EOF both true is the mark of an
// empty window that CheckInvariants expects.
void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

// Declares buffer 0 the only record in the window, with the cursor on it. Callers must already
// have read a record into that buffer.
void TDataSet::ActivateBuffers() {
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  bof_ = false;
  eof_ = false;
}

// Rotates the buffer handles, so no record data is copied and the buffers in between keep their
// order. With A B C D, MoveBuffer(0, 3) gives B C D A and MoveBuffer(3, 0) gives D A B C. The
// record indexes are left alone; callers must adjust them.
void TDataSet::MoveBuffer(int from, int to) {
  if (from == to) return;
  auto begin = buffers_.begin();
  if (from < to) {
    std::rotate(begin + from, begin + from + 1, begin + to + 1);
  } else {
    std::rotate(begin + to, begin + from, begin + from + 1);
  }
}

// Moves the descendant's cursor to the record in window buffer `index`, and does nothing when
// currentRecord_ says it is already there. currentRecord_ is updated last, so an exception while
// moving does not leave it claiming the new position.
void TDataSet::SetCurrentRecord(int index) {
  if (currentRecord_ == index) return;
  TRecordBuffer buffer = buffers_[static_cast<std::size_t>(index)];
  switch (GetBookmarkFlag(buffer)) {
    case TBookmarkFlag::bfCurrent:
    case TBookmarkFlag::bfInserted:
      InternalSetToRecord(buffer);
      break;
    case TBookmarkFlag::bfBOF:
      InternalFirst();
      break;
    case TBookmarkFlag::bfEOF:
      InternalLast();
      break;
  }
  currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

// Reads one record past the end of the window into the spare buffer at recordCount_. The list
// holds bufferCount_ + 1 buffers, so that index is valid even when the window is full.
bool TDataSet::GetNextRecord() {
  TGetMode mode = TGetMode::gmNext;
  if (recordCount_ > 0) {
    SetCurrentRecord(recordCount_ - 1);
    if (state_ == TDataSetState::dsInsert && currentRecord_ == activeRecord_ &&
        GetBookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfCurrent) {
      // The cursor stands on a record that still has to be read, so gmNext would skip it.
      mode = TGetMode::gmCurrent;
    }
  }
  bool ok = GetRecord(buffers_[static_cast<std::size_t>(recordCount_)], mode, true) == TGetResult::grOK;
  if (ok) {
    if (recordCount_ == 0) {
      ActivateBuffers();
    } else if (recordCount_ < bufferCount_) {
      ++recordCount_;
    } else {
      // The window is full: the first buffer becomes the spare and the new record takes the last
      // row. With bufferCount_ 3, A B C plus spare D turns into B C D plus spare A. activeRecord_
      // keeps its number and so names the following record; MoveBy sets it afterwards.
      MoveBuffer(0, recordCount_);
    }
    currentRecord_ = recordCount_ - 1;
  } else {
    CursorPosChanged();
  }
  return ok;
}

bool TDataSet::GetPriorRecord() {
  if (recordCount_ > 0) SetCurrentRecord(0);
  bool ok = GetRecord(buffers_[static_cast<std::size_t>(recordCount_)], TGetMode::gmPrior, true) == TGetResult::grOK;
  if (ok) {
    if (recordCount_ == 0) {
      ActivateBuffers();
    } else {
      // The record was read into the spare behind the window and is now brought to row 0, which
      // pushes the others down by one. While the window grows, activeRecord_ goes up with them and
      // stays on the same record. When it is full, the last record drops into the spare slot
      // instead.
      MoveBuffer(recordCount_, 0);
      if (recordCount_ < bufferCount_) {
        ++recordCount_;
        ++activeRecord_;
      }
    }
    currentRecord_ = 0;
  } else {
    CursorPosChanged();
  }
  return ok;
}

int TDataSet::GetNextRecords() {
  int count = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++count;
  return count;
}

int TDataSet::GetPriorRecords() {
  int count = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++count;
  return count;
}

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  TryFinally(
      [&] {
        InternalFirst();
        GetNextRecord();
        GetNextRecords();
      },
      [&] {
        // ActivateBuffers cleared this flag when the first record was read, so it has to be set
        // after the fetches.
        bof_ = true;
        DataEvent(TDataEvent::deDataSetChange, 0);
      });
  DoAfterScroll();
}

// Fills the window backwards from the end. GetPriorRecord raises activeRecord_ for each record
// added in front, so the last record stays active: with three records and five rows it goes 0, 1,
// 2.
void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  TryFinally(
      [&] {
        InternalLast();
        GetPriorRecord();
        GetPriorRecords();
      },
      [&] {
        eof_ = true;
        DataEvent(TDataEvent::deDataSetChange, 0);
      });
  DoAfterScroll();
}

// Returns the signed number of records moved, which falls short of `distance` when an end is
// reached. Landing exactly on the last record leaves EOF false; it takes a failed fetch to set it.
int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int result = 0;
  DoBeforeScroll();
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    int scrollSize = 0;
    TryFinally(
        [&] {
          while (distance > 0) {
            if (activeRecord_ < recordCount_ - 1) {
              ++activeRecord_;
            } else {
              // Taken before the fetch, because GetNextRecord may raise recordCount_. A full
              // window shifts by one; one with room just grows. With three full rows and the last
              // one active, MoveBy(2) sends a scroll of -2, which the links add to their first
              // record.
              int shift = recordCount_ < bufferCount_ ? 0 : 1;
              if (!GetNextRecord()) {
                eof_ = true;
                break;
              }
              scrollSize -= shift;
              activeRecord_ = recordCount_ - 1;
            }
            --distance;
            ++result;
          }
          while (distance < 0) {
            if (activeRecord_ > 0) {
              --activeRecord_;
            } else {
              int shift = recordCount_ < bufferCount_ ? 0 : 1;
              if (!GetPriorRecord()) {
                bof_ = true;
                break;
              }
              scrollSize += shift;
              activeRecord_ = 0;
            }
            ++distance;
            --result;
          }
        },
        [&] { DataEvent(TDataEvent::deDataSetScroll, scrollSize); });
    DoAfterScroll();
  }
  return result;
}

// Rebuilds the window around the descendant's cursor. The probe goes into the spare buffer, so
// when rmExact raises, the old rows are still in place. Without rmExact a vanished record is
// replaced by the next one, or else the prior one, and the window is emptied if neither can be
// read.
void TDataSet::Resync(unsigned mode) {
  TRecordBuffer scratch = buffers_[static_cast<std::size_t>(recordCount_)];
  if ((mode & rmExact) != 0) {
    CursorPosChanged();
    if (GetRecord(scratch, TGetMode::gmCurrent, true) != TGetResult::grOK) {
      DatabaseError(kRecordNotFoundMessage, this);
    }
  } else if (GetRecord(scratch, TGetMode::gmCurrent, false) != TGetResult::grOK &&
             GetRecord(scratch, TGetMode::gmNext, false) != TGetResult::grOK &&
             GetRecord(scratch, TGetMode::gmPrior, false) != TGetResult::grOK) {
    ClearBuffers();
    DataEvent(TDataEvent::deDataSetChange, 0);
    return;
  }
  // The number of records wanted above the active one, read before ActivateBuffers resets
  // activeRecord_. Centering in five rows gives 2; otherwise the active record keeps its row if
  // enough records precede it.
  int count = (mode & rmCenter) != 0 ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  TryFinally(
      [&] {
        while (count > 0 && GetPriorRecord()) --count;
        GetNextRecords();
        // Near the end of the data the rows below cannot all be filled, so the remaining room is
        // used for earlier records.
        GetPriorRecords();
      },
      [&] { DataEvent(TDataEvent::deDataSetChange, 0); });
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // Sent before this data set's own edit is settled, so that master links can first make their
  // detail data sets post or cancel.
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  switch (state_) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      UpdateRecord();
      // Tested after UpdateRecord, so that a modification made during that call leads to Post and
      // not Cancel.
      if (modified_) {
        Post();
      } else {
        Cancel();
      }
      break;
    case TDataSetState::dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  // The cursor may be on another row after a fetch. It must be on the active record before the
  // refresh, since Resync starts from the cursor.
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
}

bool TDataSet::BookmarkAvailable() const {
  if (IsEmpty()) return false;
  switch (state_) {
    case TDataSetState::dsBrowse:
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsNewValue:
    case TDataSetState::dsOldValue:
    case TDataSetState::dsCurValue:
      // A row being inserted has no stored record behind it, hence no bookmark.
      return GetBookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfCurrent;
    default:
      return false;
  }
}

TBookmark TDataSet::Bookmark() const {
  TBookmark data;
  if (BookmarkAvailable()) GetBookmarkData(ActiveBuffer(), data);
  return data;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  // Bookmark() returns an empty value when there is no record to mark, and going back to that is a
  // no-op.
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark);
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

// Sizes the window for the link that wants the most rows, with a minimum of one.
void TDataSet::UpdateBufferCount() {
  if (buffers_.empty()) return;
  int wanted = 1;
  for (TDataSource* source : dataSources_) wanted = std::max(wanted, source->MaxLinkBufferCount());
  SetBufferCount(wanted);
}

void TDataSet::SetBufferCount(int count) {
  count = std::max(count, 1);
  if (count == bufferCount_) return;
  if (buffers_.empty()) return;  // the count is taken at open
  if (count < bufferCount_) {
    // Drop records from the front until the active one fits, then from the
    // end; the dropped buffers go to the unused tail.
    int front = std::max(0, activeRecord_ - (count - 1));
    // With five rows, row 4 active and a new count of 3, front is 4 - 2 = 2: two buffers go to the
    // tail and the active row becomes 2. This must precede SetBufListSize, which frees from the
    // tail.
    for (int i = 0; i < front; ++i) MoveBuffer(0, bufferCount_);
    activeRecord_ -= front;
    recordCount_ = std::max(0, recordCount_ - front);
    recordCount_ = std::min(recordCount_, count);
    if (currentRecord_ >= 0) currentRecord_ -= front;
    // The cursor's record has left the window; -1 makes the next SetCurrentRecord reposition it.
    if (currentRecord_ < 0 || currentRecord_ >= recordCount_) currentRecord_ = -1;
    SetBufListSize(count + 1);
    bufferCount_ = count;
  } else {
    // The list must grow before the fetches below, which read into buffers_[recordCount_].
    SetBufListSize(count + 1);
    bufferCount_ = count;
    if (recordCount_ > 0) {
      GetNextRecords();
      GetPriorRecords();
    }
  }
  DataEvent(TDataEvent::deDataSetChange, 0);
}

void TDataSet::CheckInvariants() const {
  auto fail = [](const char* what) { throw std::logic_error(std::string("data set window: ") + what); };
  if (state_ == TDataSetState::dsInactive) {
    if (!buffers_.empty()) fail("buffers held while inactive");
    return;
  }
  if (state_ == TDataSetState::dsOpening) return;
  if (buffers_.size() != static_cast<std::size_t>(bufferCount_) + 1) fail("buffer list is not BufferCount + 1");
  for (TRecordBuffer buffer : buffers_) {
    if (buffer == nullptr) fail("null buffer");
  }
  if (recordCount_ < 0 || recordCount_ > bufferCount_) fail("record count outside the window");
  // The max with 1 allows row 0 in an empty window, where activeRecord_ rests at 0.
  if (activeRecord_ < 0 || activeRecord_ >= std::max(recordCount_, 1)) fail("active record outside the window");
  if (currentRecord_ < -1 || currentRecord_ >= recordCount_) fail("current record outside the window");
  if (recordCount_ == 0) {
    if (!bof_ || !eof_) fail("empty window without BOF and EOF");
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) fail("editing an empty window");
  }
  for (int i = 0; i < recordCount_; ++i) {
    TBookmarkFlag flag = GetBookmarkFlag(buffers_[static_cast<std::size_t>(i)]);
    bool insertedHere = state_ == TDataSetState::dsInsert && i == activeRecord_;
    if (!insertedHere && flag != TBookmarkFlag::bfCurrent) fail("window buffer not on a record");
    if (insertedHere && flag == TBookmarkFlag::bfCurrent) fail("inserted buffer marked as a stored record");
  }
}

}  // namespace korvel
