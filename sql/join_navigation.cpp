// How each link reaches its target's rows (a key range of an index per
// owner row, or a scan), the choice of the driver, and the walk over the
// combinations of rows.

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "cursor/filters/index_answers.h"
#include "cursor/filters/key_range.h"
#include "expressions/evaluator.h"
#include "expressions/prepare.h"
#include "foundation/native_value.h"
#include "foundation/sql_literals.h"
#include "sql/data_query.h"
#include "sql/dml_support.h"
#include "sql/join_plan.h"
#include "sql/plan_text.h"
#include "sql/result_table.h"
#include "sql/run/select_run.h"

namespace korvel {

namespace {

bool IsAnd(const TExpToken& node) { return node.Kind == nkBinaryOperator && node.Code == ocAnd; }

void CollectAndParts(TExpToken& node, std::vector<TExpToken*>& parts) {
  if (IsAnd(node) && node.Left() != nullptr && node.Right() != nullptr) {
    CollectAndParts(*node.Left(), parts);
    CollectAndParts(*node.Right(), parts);
    return;
  }
  parts.push_back(&node);
}

// What serves a link: the equality part a key range of the target's index
// answers (nullptr when none), and its level.
struct TLinkAccess {
  TExpToken* KeyPart = nullptr;
  TExpToken* TargetColumn = nullptr;
  TExpToken* OwnerSide = nullptr;
  std::uint8_t Slot = 0;
  std::size_t PartCount = 0;
  std::uint8_t Level = 0;
};

// "target column = constant" of the column's type (the value is set per
// owner row).
TExpTokenPtr MakeKeyNode(const TExpToken& column) {
  TExpTokenPtr node = NewExpToken(nkBinaryOperator, ocEqual, "=");
  node->DataType = dtBoolean;
  node->SetSize(2);
  node->SetLeft(CopyExpression(&column));
  TExpTokenPtr constant = NewExpToken(nkConstantValue, 0, "");
  constant->DataType = column.DataType;
  constant->SubType = column.SubType;
  constant->Scale = column.Scale;
  constant->SetSize(std::max(column.DataSize(), 1));
  std::memset(constant->Value(), 0, static_cast<std::size_t>(constant->DataSize()));
  if (column.DataType == dtString) constant->SetSize(1);
  node->SetRight(std::move(constant));
  return node;
}

TLinkAccess AnalyzeLink(const TSelectRun& run, const TJoinLink& link) {
  TLinkAccess access;
  if (!link.Condition) return access;
  std::vector<TExpToken*> parts;
  CollectAndParts(*link.Condition, parts);
  access.PartCount = parts.size();
  TDataCursor& target = *run.Sources[link.Target].Cursor;
  for (TExpToken* part : parts) {
    if (part->Kind != nkBinaryOperator || part->Code != ocEqual || part->Left() == nullptr ||
        part->Right() == nullptr || part->CompareLength != 0) {
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      TExpToken* column = side == 0 ? part->Left() : part->Right();
      TExpToken* other = side == 0 ? part->Right() : part->Left();
      if (column->Kind != nkColumnName || column->Owner != run.Join->ColumnOwners[link.Target]) continue;
      if (!ContainsFieldReference(other) || other->DataType != column->DataType) continue;
      const std::vector<std::size_t> tables = TablesOfExpression(run, *other);
      if (std::find(tables.begin(), tables.end(), link.Target) != tables.end()) continue;
      TExpTokenPtr probe = MakeKeyNode(*column);
      TIndexSelectionGuard guard(target);
      if (!SelectAnsweringIndex(target, *probe)) continue;
      access.KeyPart = part;
      access.TargetColumn = column;
      access.OwnerSide = other;
      access.Slot = target.IndexSlot();
      access.Level = parts.size() == 1 ? 2 : 1;
      return access;
    }
  }
  return access;
}

// AND of two levels: equal levels stay, different ones are partial.
std::uint8_t AndLevels(std::uint8_t a, std::uint8_t b) { return a == b ? a : 1; }

std::uint8_t RateJoinConditions(const TSelectRun& run) {
  std::uint8_t level = 2;
  for (const auto& links : run.Join->Links) {
    for (const auto& link : links) {
      if (link->Condition) level = AndLevels(level, AnalyzeLink(run, *link).Level);
    }
  }
  return level;
}

// A driver candidate: the target of an inner link, reached from the driver
// through inner (or unconditioned) links only, so that turning the path
// round keeps every outer join as it was.
bool Qualifies(const TJoinPlan& joins, std::size_t source) {
  const TJoinLink* link = joins.LinkTo(source);
  if (link == nullptr || link->Kind != kLinkInner) return false;
  for (std::size_t step = 0; link != nullptr && step <= joins.SourceCount(); ++step) {
    if (link->Kind != kLinkInner && link->Kind != kLinkChain) return false;
    link = joins.LinkTo(link->Owner);
  }
  return true;
}

// The owners of the links above the source lead up to the driver.
bool ReachedFromDriver(const TJoinPlan& joins, std::size_t source) {
  const TJoinLink* link = joins.LinkTo(source);
  for (std::size_t step = 0; link != nullptr && step <= joins.SourceCount(); ++step) {
    if (link->Owner == joins.Driver) return true;
    link = joins.LinkTo(link->Owner);
  }
  return false;
}

bool CanImproveDriver(const TDataQuery& query, const TSelectRun& run, std::size_t& best) {
  const TJoinPlan& joins = *run.Join;
  if (query.noJoinOptimize) return false;
  // UPDATE and DELETE change the driver's rows: it keeps driving.
  const bool changes = query.kind == SqlStatementKind::kUpdate || query.kind == SqlStatementKind::kDelete;
  bool found = false;
  std::int32_t bestCount = 0;
  for (std::size_t s : joins.Order) {
    if (s == joins.Driver || !Qualifies(joins, s)) continue;
    if (changes && ReachedFromDriver(joins, s)) continue;
    if (std::find(joins.Tried.begin(), joins.Tried.end(), s) != joins.Tried.end()) continue;
    const std::int32_t count = run.Sources[s].Cursor->VisibleRecordCount();
    if (!found || count < bestCount) {
      found = true;
      best = s;
      bestCount = count;
    }
  }
  return found && bestCount < run.Sources[joins.Driver].Cursor->VisibleRecordCount();
}

bool NotWorse(std::uint8_t before, std::uint8_t after) {
  if (before == 2) return after == 2;
  if (before == 1) return after >= 1;
  return true;
}

void AddSection(TDataQuery& query, std::string_view title) {
  query.AddPlanLine(title);
  query.AddPlanLine(RepeatText('-', title.size()));
  query.AddPlanLine("");
}

}  // namespace

void OptimizeJoinOrder(TDataQuery& query, TSelectRun& run) {
  TJoinPlan& joins = *run.Join;
  // An index of the driver already gives the rows in ORDER BY order: the
  // written order stays.
  if (DriverServesOrderBy(query, run, joins.Driver)) return;
  const bool planned = query.GeneratePlan();
  const std::uint8_t before = RateJoinConditions(run);
  if (planned) {
    AddSection(query, "Join Ordering");
    AddJoinDescription(query, run);
    query.AddPlanLine("");
    if (!query.noJoinOptimize) {
      query.AddPlanLine("Optimizer will attempt to re-order the joins to a more optimal order");
      query.AddPlanLine(
          "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to "
          "leave the joins in their declared order");
      query.AddPlanLine("");
    }
  }
  joins.Tried.clear();
  bool tried = false;
  bool kept = false;
  for (std::size_t attempt = 0; attempt < joins.SourceCount() && !kept; ++attempt) {
    std::size_t candidate = 0;
    if (!CanImproveDriver(query, run, candidate)) continue;
    tried = true;
    const std::size_t previous = joins.Driver;
    // Each owner's links as they stand: turning back gives every link its
    // owner again, but not its place among the owner's links, on which
    // what each condition may read depends.
    std::vector<std::vector<const TJoinLink*>> places(joins.SourceCount());
    for (std::size_t s = 0; s < joins.SourceCount(); ++s) {
      for (const auto& link : joins.Links[s]) places[s].push_back(link.get());
    }
    ReRootJoin(query, joins, kLinkInner, candidate);
    joins.RenumberSourceTables();
    joins.Tried.push_back(candidate);
    const std::uint8_t after = RateJoinConditions(run);
    if (NotWorse(before, after) && joins.AllJoinConditionsUsable()) {
      kept = true;
      break;
    }
    ReRootJoin(query, joins, kLinkInner, previous);
    for (std::size_t s = 0; s < joins.SourceCount(); ++s) {
      const auto place = [&](const auto& link) {
        return std::find(places[s].begin(), places[s].end(), link.get()) - places[s].begin();
      };
      std::stable_sort(joins.Links[s].begin(), joins.Links[s].end(),
                       [&](const auto& a, const auto& b) { return place(a) < place(b); });
    }
    joins.RenumberSourceTables();
  }
  joins.CheckInvariants();
  if (!planned) return;
  if (kept) {
    AddSection(query, "Optimized Join Ordering");
    AddJoinDescription(query, run);
  } else if (!tried && query.noJoinOptimize) {
    query.AddPlanLine(
        "The joins have not been attempted to be optimized due to the inclusion of the "
        "NOJOINOPTIMIZE clause");
  } else {
    query.AddPlanLine("The joins are already in optimal order and cannot be optimized any further");
  }
  query.AddPlanLine("");
}

void PrepareJoinLinks(TDataQuery& query, TSelectRun& run) {
  TJoinPlan& joins = *run.Join;
  for (std::size_t s : joins.Order) {
    for (auto& link : joins.Links[s]) {
      TDataCursor& target = *run.Sources[link->Target].Cursor;
      link->KeyRange = false;
      link->KeyNode.reset();
      link->RowCondition.reset();
      link->OwnerSide = nullptr;
      link->NullRow = false;
      link->Sought = false;
      link->Pending = false;
      if (!link->Condition) continue;
      const TLinkAccess access = AnalyzeLink(run, *link);
      link->Level = access.Level;
      // The row condition: every part the key range does not answer.
      std::vector<TExpToken*> parts;
      CollectAndParts(*link->Condition, parts);
      for (TExpToken* part : parts) {
        if (part != access.KeyPart) AndJoin(link->RowCondition, CopyExpression(part));
      }
      if (access.KeyPart != nullptr) {
        link->KeyRange = true;
        link->Slot = access.Slot;
        link->KeyNode = MakeKeyNode(*access.TargetColumn);
        link->OwnerSide = access.OwnerSide;
        if (target.RangeActive()) target.CancelKeyRange();
        target.SetIndexNumber(access.Slot);
      }
      if (!query.GeneratePlan()) continue;
      query.AddPlanLine("The expression:");
      query.AddPlanLine("");
      query.AddPlanLine(ExpressionToSql(link->Condition.get()));
      query.AddPlanLine("");
      std::string line = "is " + OptimizationLevelText(link->Level);
      if (query.joinOptimizeCosts) {
        // A probe reads one key of the index; a scan every record.
        const std::int64_t cost =
            link->KeyRange ? std::int64_t{target.GetIndexDef(link->Slot).KeySize} * 14 / 10
                           : std::int64_t{target.GetRecordCount()} * target.RecordSize();
        line += " and is estimated to cost " + std::to_string(cost) + " bytes per candidate row";
      }
      query.AddPlanLine(line);
      if (link->KeyRange) {
        const TSourceTable& table = *run.Sources[link->Target].Table;
        query.AddPlanLine((link->Slot == 0 ? std::string("as a key range of the primary index")
                                           : "as a key range of the secondary index " +
                                                 target.GetIndexDef(link->Slot).Name) +
                          " of the " + table.TableName + " table (" + table.Alias +
                          ") for each candidate row");
      }
      query.AddPlanLine("");
    }
  }
}

// ---------------------------------------------------------------------------
// Navigation

namespace {

// The range is one whole key of a unique index, over a cursor no filter
// narrows (a sought key would not see it).
bool SeeksOneKey(const TDataCursor& target, std::uint8_t slot, const std::uint8_t* low, const std::uint8_t* high) {
  const IndexDescriptor& index = target.GetIndexDef(slot);
  return index.Unique && target.FilterState().Filters.empty() &&
         std::memcmp(low, high, target.KeyLength()) == 0;
}

}  // namespace

TSourceReadBrackets::TSourceReadBrackets(TSelectRun& run) {
  try {
    for (TSelectSource& source : run.Sources) {
      if (!source.Cursor) continue;
      source.Cursor->BeginReadLock();
      held_.push_back(source.Cursor.get());
    }
  } catch (...) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->EndReadLock();
    throw;
  }
}

TSourceReadBrackets::~TSourceReadBrackets() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    try {
      (*it)->EndReadLock();
    } catch (...) {
      // The lock goes with the handle at the latest; the walk's own outcome
      // is the one to report.
    }
  }
}

TJoinWalker::TJoinWalker(TSelectRun& run)
    : run_(run), joins_(*run.Join), brackets_(run), low_(kKeyBufferSize),
      high_(kKeyBufferSize) {
  for (TSelectSource& source : run_.Sources) source.Record.assign(source.Cursor->RecordSize(), 0);
  MarkLinksReadingEarlierOnes();
}

void TJoinWalker::MarkLinksReadingEarlierOnes() {
  // The tables at and below a source.
  const std::function<void(std::size_t, std::vector<bool>&)> below = [&](std::size_t source,
                                                                         std::vector<bool>& tables) {
    tables[source] = true;
    for (const auto& link : joins_.Links[source]) below(link->Target, tables);
  };
  const std::function<bool(const TJoinLink&, const std::vector<bool>&)> reads =
      [&](const TJoinLink& link, const std::vector<bool>& tables) {
        if (link.Condition) {
          for (std::size_t t : TablesOfExpression(run_, *link.Condition)) {
            if (tables[t]) return true;
          }
        }
        return std::any_of(joins_.Links[link.Target].begin(), joins_.Links[link.Target].end(),
                           [&](const auto& next) { return reads(*next, tables); });
      };
  for (auto& links : joins_.Links) {
    std::vector<bool> earlier(joins_.SourceCount(), false);
    for (auto& link : links) {
      link->ReadsEarlierLinks = reads(*link, earlier);
      below(link->Target, earlier);
    }
  }
}

bool TJoinWalker::First() {
  driverRows_ = 0;
  run_.Sources[joins_.Driver].Cursor->SetToBegin();
  return FromCurrent(joins_.Driver, nullptr);
}

bool TJoinWalker::Next() { return NextCombination(joins_.Driver, nullptr); }

bool TJoinWalker::OnNullRow(std::size_t source) const {
  for (const TJoinLink* link = joins_.LinkTo(source); link != nullptr; link = joins_.LinkTo(link->Owner)) {
    if (link->NullRow) return true;
  }
  return false;
}

bool TJoinWalker::NextMatching(std::size_t source, TJoinLink* link) {
  TSelectSource& from = run_.Sources[source];
  if (link != nullptr && link->Sought) {
    // The one record the key found is in the source's row already.
    if (!link->Pending) return false;
    link->Pending = false;
    return link->RowCondition == nullptr || HoldsOverSources(*link->RowCondition, run_);
  }
  while (from.Cursor->GetNextRecord(from.Record.data()) == KORVEL_NONE) {
    if (link == nullptr) ++driverRows_;
    if (link != nullptr) {
      TExpToken* test = link->Fallback ? link->Condition.get() : link->RowCondition.get();
      if (test != nullptr && !HoldsOverSources(*test, run_)) continue;
    }
    return true;
  }
  return false;
}

bool TJoinWalker::FromCurrent(std::size_t source, TJoinLink* link) {
  while (NextMatching(source, link)) {
    if (StartLinks(source, 0)) return true;
  }
  return false;
}

bool TJoinWalker::StartLinks(std::size_t source, std::size_t from) {
  auto& links = joins_.Links[source];
  for (std::size_t i = from; i < links.size(); ++i) {
    if (StartTarget(*links[i])) continue;
    if (!links[i]->ReadsEarlierLinks) return false;
    // What this link reads of the earlier links' rows may match once they
    // move on: the next combination of those, this link and the rest
    // started again, as NextCombination goes.
    for (std::size_t j = i; j-- > from;) {
      TJoinLink& earlier = *links[j];
      while (!earlier.NullRow && NextCombination(earlier.Target, &earlier)) {
        if (StartLinks(source, j + 1)) return true;
      }
    }
    return false;
  }
  return true;
}

bool TJoinWalker::StartTarget(TJoinLink& link) {
  bool empty = false;
  ApplyLink(link, empty);
  link.NullRow = false;
  if (!empty && FromCurrent(link.Target, &link)) return true;
  if (link.Kind != kLinkLeft) return false;
  // No row matches: the owner's row stands with NULLs for the target and
  // every table below it, not with what the last match left there.
  ClearBelow(link.Target);
  link.NullRow = true;
  return true;
}

bool TJoinWalker::NextCombination(std::size_t source, TJoinLink* link) {
  auto& links = joins_.Links[source];
  for (std::size_t i = links.size(); i-- > 0;) {
    TJoinLink& current = *links[i];
    while (!current.NullRow && NextCombination(current.Target, &current)) {
      if (StartLinks(source, i + 1)) return true;
    }
  }
  return FromCurrent(source, link);
}

void TJoinWalker::ApplyLink(TJoinLink& link, bool& empty) {
  TSelectSource& source = run_.Sources[link.Target];
  TDataCursor& target = *source.Cursor;
  link.Fallback = false;
  link.Sought = false;
  link.Pending = false;
  if (link.KeyRange) {
    TExpToken& value = *link.OwnerSide;
    EvaluateOverSources(value, run_);
    TExpToken& constant = *link.KeyNode->Right();
    const FieldDescriptor& field = target.GetFieldDef(link.KeyNode->Left()->FieldNumber).Descriptor;
    // A longer text equals no stored value (the key would be cut).
    if (!value.IsNull && value.DataType == dtString &&
        strnlen(reinterpret_cast<const char*>(value.Value()), static_cast<std::size_t>(value.DataSize())) >
            field.DeclaredSize) {
      empty = true;
      return;
    }
    constant.AssignValue(value);
    if (target.ComparisonKeyRange(*link.KeyNode, low_.data(), high_.data())) {
      if (SeeksOneKey(target, link.Slot, low_.data(), high_.data())) {
        // One descent finds the only record the key can have.
        if (target.RangeActive()) target.CancelKeyRange();
        link.Sought = true;
        link.Pending = target.FindKey(true, low_.data(), source.Record.data(), 0, false, 0);
        empty = !link.Pending;
        return;
      }
      // The range's own descent leaves the cursor at its begin.
      target.SetKeyRangeAtBegin(true, low_.data(), 0, high_.data(), 0);
      return;
    }
    if (target.RangeActive()) target.CancelKeyRange();
    link.Fallback = true;
  }
  target.SetToBegin();
}

void TJoinWalker::ClearBelow(std::size_t source) {
  std::vector<std::uint8_t>& record = run_.Sources[source].Record;
  std::memset(record.data(), 0, record.size());
  for (const auto& link : joins_.Links[source]) ClearBelow(link->Target);
}

}  // namespace korvel
