// The cursor's filter list: compiling filter text, adding, dropping,
// activating and deactivating filters, and keeping the visible set in step
// with the list.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/fields/field_list.h"
#include "cursor/filters/cursor_filters.h"
#include "cursor/filters/filter_rating.h"
#include "cursor/filters/filter_reorder.h"
#include "cursor/filters/index_answers.h"
#include "cursor/navigation/navigation_support.h"
#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

constexpr char kNotBooleanText[] = "filter expression must be a boolean expression";
constexpr char kInvalidFilterText[] = "invalid filter specified";

template <class Settings>
void UseFilterSettings(Settings& settings, const TDataCursor& cursor) {
  settings.SetErrorCode(KORVEL_INVALIDFILTER);
  settings.SetDatabaseName(cursor.GetDatabaseName());
  settings.SetTableName(cursor.GetDisplayName());
  settings.SetContextWords(kFilterContextWords);
}

bool SameFieldName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

void FillColumn(TExpToken& node, std::int16_t number, const FieldDescriptor& field) {
  node.FieldNumber = number;
  node.DataType = field.DataType;
  node.SubType = field.SubType;
  node.SetSize(field.StoredSize);
  node.Scale = field.StoredDecimals;
  node.TableQualifier.clear();
}

// Where the text's first token begins: the position a whole-expression
// error names.
struct TTextStart {
  std::int32_t Line = 1;
  std::int32_t Column = 1;
};

// The earliest position of any node: where a tree's text began.
TTextStart TreeStart(const TExpToken& tree) {
  TTextStart start{0, 0};
  std::vector<const TExpToken*> pending{&tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Line > 0 && (start.Line == 0 || node->Line < start.Line ||
                           (node->Line == start.Line && node->Column < start.Column))) {
      start = {node->Line, node->Column};
    }
    if (node->Left() != nullptr) pending.push_back(node->Left());
    if (node->Right() != nullptr) pending.push_back(node->Right());
    for (int i = 0; i < node->ArgumentCount(); ++i) {
      if (const TExpToken* argument = node->GetArgument(i)) pending.push_back(argument);
    }
  }
  if (start.Line == 0) start = {1, 1};
  return start;
}

}  // namespace

// ---- Compiling filter text.

TExpTokenPtr TDataCursor::ParseFilterExpression(std::string_view text) {
  TExpressionParser& parser = Parser();
  UseFilterSettings(parser, *this);
  parser.SetCurrentQuery(nullptr);
  parser.SetText(text, 1, 1);
  (void)parser.NextToken();
  TExpTokenPtr tree = parser.ParseOrExpression(pfFilter);
  // One expression: anything after it is not part of the filter.
  if (!parser.IsTokenKind(tkEnd)) parser.RaiseInvalidExpression();
  return tree;
}

void TDataCursor::VerifyFilterExpression(TExpToken& tree, std::int32_t startLine,
                                         std::int32_t startColumn) {
  TExpressionVerifier& verifier = Verifier();
  UseFilterSettings(verifier, *this);
  verifier.SetNameResolver(this, &TDataCursor::ResolveFilterColumn);
  verifier.VerifyExpression(tree, true, true);
  if (tree.DataType == field_type::kBoolean) return;
  TErrorContext context;
  context.DatabaseName = GetDatabaseName();
  context.TableName = GetDisplayName();
  context.DetailText = kNotBooleanText;
  context.ErrorLine = startLine;
  context.ErrorColumn = startColumn;
  Engine().RaiseDataEngineError(KORVEL_INVALIDFILTER, context);
}

bool TDataCursor::ResolveFilterColumn(void* cursor, TExpToken& node) {
  const auto* self = static_cast<const TDataCursor*>(cursor);
  if (self == nullptr) return false;
  const std::string& name = node.ColumnName.empty() ? node.Text : node.ColumnName;
  if (SameFieldName(name, TFieldList::RecordIdField().Name)) {
    FillColumn(node, kRecordIdFieldNumber, TFieldList::RecordIdField());
    return true;
  }
  if (SameFieldName(name, TFieldList::RecordHashField().Name)) {
    FillColumn(node, kRecordHashFieldNumber, TFieldList::RecordHashField());
    return true;
  }
  // The user's names; the tree reads by the own list's numbers.
  const std::vector<TCursorFieldDef>& defs = self->FieldDefs();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (!SameFieldName(name, defs[i].Descriptor.Name)) continue;
    const auto number =
        static_cast<std::int16_t>(self->OwnFieldNumber(static_cast<std::int32_t>(i + 1)));
    if (number == 0) return false;
    FillColumn(node, number, self->OwnFieldDef(number).Descriptor);
    return true;
  }
  return false;
}

// ---- The list.

TFilter* TDataCursor::AddFilter(void* userData, std::string_view text, bool noPartialCompare,
                                bool caseInsensitive, bool withCosts, bool afterOthers,
                                TFilterCallback callback, bool ownsExpression,
                                TExpToken* expression) {
  TCursorFilterState& state = FilterState();
  if (state.Filters.size() >= kMaxFilters) RaiseTableError(KORVEL_INTERNALLIMIT);
  std::unique_ptr<TFilter> filter;
  if (!text.empty()) {
    TExpTokenPtr parsed = ParseFilterExpression(text);
    const TTextStart start = TreeStart(*parsed);
    VerifyFilterExpression(*parsed, start.Line, start.Column);
    NormalizeFilterComparisons(parsed.get());
    TEvaluationContext context;
    context.Owner = this;
    context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
    context.Locale = side_->FilterLocale();
    TPrepareOptions options;
    options.NoPartialCompare = noPartialCompare;
    options.CaseInsensitive = caseInsensitive;
    TExpTokenPtr prepared = PrepareExpression(parsed.get(), context, options);
    parsed.reset();
    // The filter owns the tree it was compiled into, whatever the caller's
    // flag says: nobody else holds it. A server's cursor evaluates the
    // same tree, the compare options already in it.
    TExpToken* tree = prepared.release();
    filter = side_->MakeFilter(userData, withCosts, afterOthers, nullptr, true, tree);
  } else if (expression != nullptr) {
    filter = side_->MakeFilter(userData, withCosts, afterOthers, nullptr, ownsExpression,
                               expression);
  } else if (callback != nullptr) {
    filter = side_->MakeFilter(userData, withCosts, afterOthers, callback, false, nullptr);
  } else {
    TErrorContext context;
    context.DatabaseName = GetDatabaseName();
    context.TableName = GetDisplayName();
    context.DetailText = kInvalidFilterText;
    context.ErrorLine = 1;
    context.ErrorColumn = 1;
    Engine().RaiseDataEngineError(KORVEL_INVALIDFILTER, context);
  }
  TFilter* added = filter.get();
  auto place = state.Filters.end();
  if (!afterOthers) {
    place = std::find_if(state.Filters.begin(), state.Filters.end(),
                         [](const std::unique_ptr<TFilter>& f) { return f->NarrowByPrior; });
  }
  state.Filters.insert(place, std::move(filter));
  UpdateFilteredState();
  return added;
}

namespace {

// The list position of the filter; -1 when it is not in the list.
std::ptrdiff_t FilterPosition(const TCursorFilterState& state, const TFilter* filter) {
  for (std::size_t i = 0; i < state.Filters.size(); ++i) {
    if (state.Filters[i].get() == filter) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace

void TDataCursor::UpdateFilteredState() {
  Filters().UpdateFilteredFlag();
}

// A filter left the visible set at list position `from` (dropped or
// deactivated): the filters behind it that started from its records are
// evaluated again, then the visible set follows.
void TDataCursor::RefreshAfterFilterRemoved(std::size_t from, bool wasActive) {
  InLocalOperation(*this, [&] {
    TCursorFilterState& state = FilterState();
    if (wasActive) {
      for (std::size_t i = from; i < state.Filters.size(); ++i) {
        TFilter& later = *state.Filters[i];
        if (later.Active && later.NarrowByPrior && later.OptimizeLevel != 2) {
          // Rebuilding one narrowed filter rebuilds those behind it too.
          RebuildFilterBitmap(later);
          break;
        }
      }
    }
    SettleAfterFilterChange();
  });
}

void TDataCursor::SettleAfterFilterChange() {
  Filters().UpdateFilteredFlag();
  RebuildCombinedBitmap();
  ForgetFilterKeyList();
  ComputeRangeBounds();
  if (!IsNaturalOrder() && Position().Tree.Valid()) {
    if (Position().Bof || Position().Eof) {
      // Off an end the cursor stays there, and its next move starts from
      // the end again: the tree alone puts it back, and the key list waits
      // for a navigation that uses it (a count never does).
      TCursorFilterState& state = FilterState();
      const bool wanted = std::exchange(state.KeyListWanted, false);
      try {
        (void)IndexReseekCurrentRecord();
      } catch (...) {
        if (!FilterKeyListBuilt()) state.KeyListWanted = wanted;
        throw;
      }
      if (!FilterKeyListBuilt()) state.KeyListWanted = wanted;
    } else {
      (void)IndexReseekCurrentRecord();
    }
  }
  // Off the ends too, the natural-order number follows the new visible
  // set: it must not count records that are hidden now.
  RenumberNaturalPosition();
  if (Position().Bof || Position().Eof) return;
  if (IsNaturalOrder()) {
    NearestVisiblePhysical();
    if (Position().Bof || Position().Eof) return;
  }
  FetchCurrentRecord(kReadDirectionForward);
  SettleOnVisible(kReadDirectionForward);
}

void TDataCursor::DropFilter(TFilter* filter, bool localOnly) {
  TCursorFilterState& state = FilterState();
  std::size_t from = 0;
  bool wasActive = false;
  // The side hears first (a server's filters go before the list's): a
  // failure leaves the list as it was.
  if (!localOnly) {
    std::vector<TFilter*> dropped;
    for (const auto& f : state.Filters) {
      if (filter == nullptr || f.get() == filter) dropped.push_back(f.get());
    }
    side_->DropFilters(dropped);
  }
  if (filter == nullptr) {
    for (const auto& f : state.Filters) wasActive = wasActive || f->Active;
    state.Filters.clear();
  } else {
    const std::ptrdiff_t position = FilterPosition(state, filter);
    if (position < 0) {
      UpdateFilteredState();
      RaiseTableError(KORVEL_NOSUCHFILTER);
    }
    wasActive = filter->Active;
    from = static_cast<std::size_t>(position);
    state.Filters.erase(state.Filters.begin() + position);
  }
  UpdateFilteredState();
  side_->FilterRemoved(from, wasActive);
}

void TDataCursor::ActivateFilter(TFilter* filter) {
  TCursorFilterState& state = FilterState();
  if (filter != nullptr && FilterPosition(state, filter) < 0) {
    UpdateFilteredState();
    RaiseTableError(KORVEL_NOSUCHFILTER);
  }
  std::vector<TFilter*> switched;
  for (const auto& f : state.Filters) {
    if ((filter == nullptr || f.get() == filter) && !f->Active) switched.push_back(f.get());
  }
  side_->ActivateFilters(filter, switched);
}

void TDataCursor::DeactivateFilter(TFilter* filter) {
  TCursorFilterState& state = FilterState();
  std::size_t from = 0;
  bool wasActive = false;
  std::vector<TFilter*> switched;
  for (const auto& f : state.Filters) {
    if (filter == nullptr || f.get() == filter) switched.push_back(f.get());
  }
  if (filter != nullptr && switched.empty()) {
    UpdateFilteredState();
    RaiseTableError(KORVEL_NOSUCHFILTER);
  }
  // The side hears first: a failed request leaves every filter as it was.
  side_->DeactivateFilters(switched);
  if (filter == nullptr) {
    for (const auto& f : state.Filters) {
      wasActive = wasActive || f->Active;
      f->Deactivate();
    }
  } else {
    const std::ptrdiff_t position = FilterPosition(state, filter);
    if (position < 0) {
      UpdateFilteredState();
      RaiseTableError(KORVEL_NOSUCHFILTER);
    }
    wasActive = filter->Active;
    from = static_cast<std::size_t>(position) + 1;
    filter->Deactivate();
  }
  UpdateFilteredState();
  side_->FilterRemoved(from, wasActive);
}

void TDataCursor::UpdateFilterValues(TFilter& filter, void* record, TExpressionOwner* owner,
                                     TColumnValueCallback reader) {
  if (FilterPosition(FilterState(), &filter) < 0) RaiseTableError(KORVEL_NOSUCHFILTER);
  filter.RefreshBoundValues(record, owner, reader);
  side_->FilterValuesChanged(filter);
}

// ---- Rating.

std::uint8_t TDataCursor::OptimizeFilterExpression(TExpToken& tree, bool withCosts) {
  return side_->OptimizeFilterExpression(tree, withCosts);
}

bool TDataCursor::ReorderAndOperands(TExpToken& tree, bool withCosts) {
  return side_->ReorderAndOperands(tree, withCosts);
}

}  // namespace korvel
