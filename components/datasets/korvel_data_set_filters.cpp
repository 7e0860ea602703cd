// TKORVELDataSet: filters and the filter callback, FindRecord, Locate and
// Lookup, and the view state.

#include <cstring>

#include "components/datasets/korvel_data_set.h"
#include "components/datasets/locate_step.h"
#include "framework/scopes.h"
#include "cursor/core/data_cursor.h"
#include "framework/db_errors.h"
#include "storage/engine/engine_error.h"

namespace korvel {

// ---- building and removing the filters -----------------------------------------------

void TKORVELDataSet::BuildExpressionFilter(bool activate) {
  const unsigned options = FilterOptions();
  filters_.ReplaceExpression(Filter(), (options & foCaseInsensitive) != 0, (options & foNoPartialCompare) != 0,
                             activate);
}

void TKORVELDataSet::BuildCallbackFilter(bool activate) {
  filters_.ReplaceCallback(OnFilterRecord() ? &TKORVELDataSet::FilterCallbackBridge : nullptr, this, activate);
}

// The internal flag marks filters switched on while Filtered() is false, as FindRecord does for a
// single search; SetFiltered passes false. SaveViewState keeps the flag, and RestoreViewState
// turns the filters on again when either Filtered or this flag was set.
void TKORVELDataSet::ActivateFilters(bool internal) {
  if (cursor_ == nullptr) return;
  filtersInternal_ = internal;
  filters_.ResetExecutionTime();
  CursorPosChanged();
  try {
    BuildExpressionFilter(true);
    BuildCallbackFilter(true);
  } catch (...) {
    // A filter that does not build leaves none active.
    filters_.DeactivateAll();
    filtersInternal_ = false;
    // Rethrown so that callers can undo their own part; SetFiltered, for one, puts the Filtered
    // flag back.
    throw;
  }
}

void TKORVELDataSet::DeactivateFilters() {
  // Reset ahead of the cursor test, so the flag is also cleared when no cursor is open.
  filtersInternal_ = false;
  if (cursor_ == nullptr) return;
  CursorPosChanged();
  filters_.DeactivateAll();
}

bool TKORVELDataSet::FilterCallbackBridge(void* userData, std::int32_t recordLength, const std::uint8_t* record,
                                          std::int32_t physicalRecord) {
  (void)physicalRecord;
  // BuildCallbackFilter registers this as the user data, which is what makes the cast back valid.
  auto* dataSet = static_cast<TKORVELDataSet*>(userData);
  return dataSet->RecordFilter(record, recordLength);
}

bool TKORVELDataSet::RecordFilter(const std::uint8_t* record, std::int32_t recordLength) {
  if (!OnFilterRecord()) return true;
  // The handler sees a copy: a field it writes in the filter state must
  // not reach the cursor's record.
  filterScratch_.assign(static_cast<std::size_t>(std::max(layout_.TotalSize(), recordLength)), 0);
  // The scratch buffer is as long as the larger of the two sizes and starts zeroed. With a layout
  // of 120 bytes and a record of 100, the first 100 bytes are copied and the last 20 stay zero.
  std::memcpy(filterScratch_.data(), record,
              static_cast<std::size_t>(std::min(recordLength, static_cast<std::int32_t>(filterScratch_.size()))));
  // A handler that leaves accept alone keeps the record.
  bool accept = true;
  // In the filter state the fields work on filterBuffer_, so state and buffer are switched
  // together. The old values are kept in locals and put back below.
  const TDataSetState oldState = SetTempState(TDataSetState::dsFilter);
  std::uint8_t* oldBuffer = filterBuffer_;
  filterBuffer_ = filterScratch_.data();
  try {
    OnFilterRecord()(*this, accept);
  } catch (...) {
    // A failing handler does not stop the filter: the record stays in.
    try {
      // Reporting the failure may itself throw. That is swallowed too, because the lines that put
      // back filterBuffer_ and the state come after this block and must be reached.
      InternalHandleException();
    } catch (...) {
    }
    accept = true;
  }
  filterBuffer_ = oldBuffer;
  RestoreState(oldState);
  return accept;
}

void TKORVELDataSet::SetFiltered(bool filtered) {
  // A closed data set only stores the flag; there is no cursor view to narrow or reposition.
  if (!Active()) {
    TKORVELBaseDataSet::SetFiltered(filtered);
    return;
  }
  CheckBrowseMode();
  if (filtered != Filtered()) {
    TKORVELBaseDataSet::SetFiltered(filtered);
    if (filtered) {
      try {
        ActivateFilters(false);
      } catch (...) {
        // The flag was set before the filters were built, so a failed build has to take it back.
        // The data set then stands on its first record, unfiltered, and the caller still gets the
        // error.
        TKORVELBaseDataSet::SetFiltered(false);
        First();
        throw;
      }
    } else {
      DeactivateFilters();
    }
  }
  // Runs even when the value did not change, so assigning the same value again moves an open data
  // set to its first record.
  First();
}

void TKORVELDataSet::SetFilterText(const std::string& text) {
  const bool live = Active() && Filtered();
  if (live) {
    CheckBrowseMode();
    if (text != Filter()) {
      CursorPosChanged();
      filters_.ResetExecutionTime();
      filters_.ReplaceExpression(text, (FilterOptions() & foCaseInsensitive) != 0,
                                 (FilterOptions() & foNoPartialCompare) != 0, true);
    }
  }
  // Stored only after the expression was replaced: if ReplaceExpression throws, Filter() still
  // returns the old text.
  TKORVELBaseDataSet::SetFilterText(text);
  if (live) First();
}

void TKORVELDataSet::SetFilterOptions(unsigned options) {
  const bool live = Active() && Filtered();
  if (live) {
    CheckBrowseMode();
    if (options != FilterOptions()) {
      CursorPosChanged();
      filters_.ResetExecutionTime();
      // Takes the flags from the parameter, since FilterOptions() returns the old value until the
      // base setter below has run.
      filters_.ReplaceExpression(Filter(), (options & foCaseInsensitive) != 0, (options & foNoPartialCompare) != 0,
                                 true);
    }
  }
  TKORVELBaseDataSet::SetFilterOptions(options);
  if (live) First();
}

void TKORVELDataSet::SetOnFilterRecord(TFilterRecordEvent event) {
  if (!Active() || !Filtered()) {
    TKORVELBaseDataSet::SetOnFilterRecord(std::move(event));
    return;
  }
  CheckBrowseMode();
  // The order is the reverse of the two setters above: BuildCallbackFilter reads OnFilterRecord(),
  // so the new event must be stored before the callback is rebuilt.
  TKORVELBaseDataSet::SetOnFilterRecord(std::move(event));
  CursorPosChanged();
  filters_.ResetExecutionTime();
  BuildCallbackFilter(true);
  First();
}

// ---- searching ----------------------------------------------------------------------------

bool TKORVELDataSet::ResyncFound() {
  try {
    Resync(rmExact | rmCenter);
  } catch (const EKORVELEngineError& error) {
    // Only a missing current record counts as not found; other engine errors go on to the caller.
    if (error.ErrorCode() != KORVEL_NOCURRREC) throw;
    return false;
  }
  return true;
}

ErrorCode TKORVELDataSet::StepPastBookmark(const TBookmark& mark, bool goForward, std::uint8_t* scratch) {
  // Building the filters settled the cursor on a visible record, which need
  // not be the one the data set stood on. Seek that record (or its nearest
  // neighbour), then step until the cursor stands beyond it in the search's
  // direction, so no match right after a refused record is skipped.
  (void)cursor_->SetToBookmark(mark.data(), false, false);
  std::vector<std::uint8_t> now(mark.size());
  ErrorCode code = cursor_->GetCurRecord(scratch, false);
  // Bounds the walk in case the cursor reports neither a record beyond the mark nor the edge. With
  // 10 visible records the limit is 12, and the loop makes at most 13 passes.
  const std::int64_t limit = static_cast<std::int64_t>(cursor_->VisibleRecordCount()) + 2;
  for (std::int64_t steps = 0; steps <= limit; ++steps) {
    if (code == KORVEL_NONE) {
      cursor_->GetBookmark(now.data());
      const int order = cursor_->CompareBookmarks(now.data(), mark.data());
      // Going forward from a mark on the fifth record, standing on the fifth gives order 0 and
      // steps on, while the sixth gives a positive order and is returned. A neighbour that already
      // lies beyond the mark is returned without a step.
      if (goForward ? order > 0 : order < 0) return code;
    } else if (code != KORVEL_BOF && code != KORVEL_EOF) {
      return code;
    } else if (goForward ? code == KORVEL_EOF : code == KORVEL_BOF) {
      // Only the edge in the search direction ends the walk. The opposite one, such as KORVEL_BOF
      // when going forward, lets the loop step into the records.
      return code;
    }
    code = goForward ? cursor_->GetNextRecord(scratch) : cursor_->GetPriorRecord(scratch);
  }
  return goForward ? KORVEL_EOF : KORVEL_BOF;
}

bool TKORVELDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  // Cleared first, so an exception further down leaves Found false.
  SetFound(false);
  if (cursor_ == nullptr) return false;
  CursorPosChanged();
  UpdateCursorPos();
  TBookmark mark;
  // The bookmark is taken before the filters are built, because building them can move the cursor.
  // On a restart or in an empty data set the mark stays as constructed.
  if (!restart && !IsEmpty() && layout_.BookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfCurrent) {
    GetBookmarkData(ActiveBuffer(), mark);
  }
  // An unfiltered data set still honours Filter and OnFilterRecord for this
  // one search.
  const bool temporary = !Filtered();
  if (temporary) ActivateFilters(true);
  ErrorCode code = KORVEL_NONE;
  TryFinally(
      [&] {
        std::vector<std::uint8_t> scratch(static_cast<std::size_t>(layout_.RecordSize()), 0);
        if (BookmarkFits(mark)) {
          code = StepPastBookmark(mark, goForward, scratch.data());
        } else if (goForward) {
          if (restart) cursor_->SetToBegin();
          code = cursor_->GetNextRecord(scratch.data());
        } else {
          // A backward restart begins behind the last record, so the prior-record call reads the
          // last visible one.
          if (restart) cursor_->SetToEnd();
          code = cursor_->GetPriorRecord(scratch.data());
        }
      },
      [&] {
        // Temporary filters go away before ResyncFound runs, and also when the search throws, so
        // they do not outlast this one search.
        if (temporary) DeactivateFilters();
      });
  bool found = false;
  if (code == KORVEL_NONE) found = ResyncFound();
  SetFound(found);
  if (found) DoAfterScroll();
  return found;
}

bool TKORVELDataSet::Locate(const std::string& keyFields, const TVariant& keyValues, unsigned options) {
  DoBeforeScroll();
  if (cursor_ == nullptr) return false;
  TDataSetLocateStep step(*this);
  bool found = step.Run(keyFields, keyValues, options);
  // Run only moves the cursor; the resync brings the data set's buffers to the found record. If
  // that record can no longer be fetched, the result turns into not found.
  if (found) found = ResyncFound();
  SetFound(found);
  if (found) DoAfterScroll();
  return found;
}

TVariant TKORVELDataSet::Lookup(const std::string& keyFields, const TVariant& keyValues,
                                const std::string& resultFields) {
  TVariant result;
  if (cursor_ == nullptr) return result;
  TDataSetLocateStep step(*this);
  if (!step.Run(keyFields, keyValues, 0)) return result;
  std::vector<TField*> fields;
  GetFieldList(fields, resultFields);
  const TDataSetState oldState = SetTempState(TDataSetState::dsCalcFields);
  std::uint8_t* oldLookup = lookupBuffer_;
  // Result fields are read from the step's buffer, which lives only as long as step. The cleanup
  // therefore puts the old pointer back before this method returns.
  lookupBuffer_ = step.Record();
  TryFinally(
      [&] {
        // Calculated fields are filled first, since a result field may be one of them.
        GetCalcFields(step.Record());
        // One result field gives its plain value, several give an array in the order of the field
        // list, and an empty list leaves the result empty.
        if (fields.size() == 1) {
          result = fields[0]->Value();
        } else if (!fields.empty()) {
          std::vector<TVariant> items;
          items.reserve(fields.size());
          for (TField* field : fields) items.push_back(field->Value());
          result = TVariant::ArrayOf(std::move(items));
        }
      },
      [&] {
        lookupBuffer_ = oldLookup;
        RestoreState(oldState);
      });
  return result;
}

// ---- view state ------------------------------------------------------------------------------

void TKORVELDataSet::SaveViewState() {
  TViewState saved;
  saved.Saved = true;
  saved.Filtered = Filtered();
  saved.FiltersInternal = filtersInternal_;
  saved.Filter = Filter();
  saved.FilterOptions = FilterOptions();
  saved.OnFilterRecord = OnFilterRecord();
  // From here the saved state holds the two filters, until RestoreViewState hands them back
  // through Give.
  filters_.Take(saved.Expression, saved.Callback, saved.ExecutionTime);
  // The saved filters stop narrowing the cursor while the view is put
  // aside; RestoreViewState turns them on again.
  if (cursor_ != nullptr) {
    for (TFilter* filter : {saved.Expression, saved.Callback}) {
      if (filter != nullptr && filter->Active) cursor_->DeactivateFilter(filter);
    }
  }
  viewState_ = std::move(saved);
  // The base setters only store values here. This class's own setters would check the browse mode,
  // rebuild filters and move to the first record.
  TKORVELBaseDataSet::SetFiltered(false);
  filtersInternal_ = false;
  TKORVELBaseDataSet::SetFilterText(std::string());
  TKORVELBaseDataSet::SetFilterOptions(0);
  keyBuffers_.SaveAll();
}

void TKORVELDataSet::ClearView() {
  TKORVELBaseDataSet::SetFiltered(false);
  DeactivateFilters();
  TKORVELBaseDataSet::SetOnFilterRecord(nullptr);
  TKORVELBaseDataSet::SetFilterText(std::string());
  TKORVELBaseDataSet::SetFilterOptions(0);
  (void)ResetRange();
}

void TKORVELDataSet::RestoreViewState() {
  if (!viewState_.Saved) return;
  TViewState saved = std::move(viewState_);
  // Emptied at once, so a second call without a new save returns at the test above.
  viewState_ = TViewState{};
  // Filters built since the save give way to the saved ones.
  filters_.DropAll();
  TKORVELBaseDataSet::SetFiltered(saved.Filtered);
  filtersInternal_ = saved.FiltersInternal;
  TKORVELBaseDataSet::SetFilterText(saved.Filter);
  TKORVELBaseDataSet::SetFilterOptions(saved.FilterOptions);
  TKORVELBaseDataSet::SetOnFilterRecord(saved.OnFilterRecord);
  // Has to follow DropAll, which would otherwise drop the saved filters too.
  filters_.Give(saved.Expression, saved.Callback, saved.ExecutionTime);
  if (cursor_ != nullptr && (saved.Filtered || saved.FiltersInternal)) {
    CursorPosChanged();
    filters_.ActivateAll();
  }
  keyBuffers_.RestoreAll();
  if (keyBuffers_.Allocated()) {
    keyBuffers_.Clear(TKeyIndex::AppliedStart);
    keyBuffers_.Clear(TKeyIndex::AppliedEnd);
  }
  (void)ApplyRangeBuffers();
}

}  // namespace korvel
