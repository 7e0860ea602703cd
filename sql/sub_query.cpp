// IN sub-queries: the nested SELECT's result filtered by the tested value.

#include "sql/sub_query.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"
#include "foundation/native_value.h"
#include "foundation/sql_literals.h"
#include "sql/data_query.h"
#include "sql/plan_text.h"
#include "sql/result_columns.h"
#include "sql/select_executor.h"
#include "sql/run/select_run.h"

namespace korvel {

namespace {

// Answers "value IN (SELECT ...)" by running the nested SELECT and testing each outer value
// against its result, by binary search in a sorted set of numbers or else by a filter on the
// result cursor. PrepareInSubQueries makes the runners and Start runs a block that names no outer
// column once; ExecuteSubQuery then leaves an answer that VisibleRecordCount reads. A correlated
// block runs again when its outer values change, unless a cached key set will do. The filter and
// its constants belong to one result, so they are dropped before the block runs again.
bool IsComparison(const TExpToken& node) {
  return (node.Kind == nkBinaryOperator || node.Kind == nkCompareOperator) && node.Code >= ocEqual &&
         node.Code <= ocLessOrEqual;
}

// The holder of a nested block: a column node without a name or field.
bool IsHolder(const TExpToken& node) {
  // ResolveSubQueryHolder fills in the type but neither name nor field number, so a resolved
  // holder still passes.
  return node.Kind == nkColumnName && node.Query != nullptr && node.ColumnName.empty() && node.FieldNumber == 0;
}

// The result's first column as a column node of the result cursor.
TExpTokenPtr ResultColumn(TDataCursor& result) {
  // Fields are numbered from 1, and an IN sub-query is compared by its first column only.
  const FieldDescriptor& field = result.GetFieldDef(1).Descriptor;
  TExpTokenPtr node = NewExpToken(nkColumnName, 0, field.Name);
  node->ColumnName = field.Name;
  node->FieldNumber = 1;
  node->DataType = field.DataType;
  node->SubType = field.SubType;
  node->SetSize(field.StoredSize);
  node->Scale = static_cast<std::uint8_t>(field.StoredDecimals);
  node->Owner = &result;
  return node;
}

// The outer side as a constant: its value when it is one already, else a
// NULL of the inner side's type until the first outer row sets it.
TExpTokenPtr OuterConstant(const TExpToken& outer, const TExpToken& inner) {
  TExpTokenPtr constant = NewExpToken(nkConstantValue, 0, "");
  if (outer.Kind == nkConstantValue) {
    constant->AssignValue(outer);
    return constant;
  }
  constant->DataType = inner.DataType;
  constant->SubType = inner.SubType;
  // At least one byte, so that there is a buffer to clear even for a field of stored size 0.
  constant->SetSize(std::max(inner.DataSize(), 1));
  std::memset(constant->Value(), 0, static_cast<std::size_t>(constant->DataSize()));
  constant->IsNull = true;
  return constant;
}

// Copies NOT, AND and OR with their operands converted in turn, and turns a test against the
// nested block into "result column, operator, constant". Anything else is copied unchanged.
TExpTokenPtr Convert(const TExpToken& node, TDataCursor& result, std::vector<TExpToken*>& constants) {
  const bool logical = (node.Kind == nkUnaryOperator && node.Code == ocNot) ||
                       (node.Kind == nkBinaryOperator && (node.Code == ocAnd || node.Code == ocOr));
  if (logical) {
    TExpTokenPtr copy = NewExpToken(node.Kind, node.Code, node.Text);
    copy->Assign(node);
    if (node.Left() != nullptr) copy->SetLeft(Convert(*node.Left(), result, constants));
    if (node.Right() != nullptr) copy->SetRight(Convert(*node.Right(), result, constants));
    return copy;
  }
  const TExpToken* outer = nullptr;
  const TExpToken* inner = nullptr;
  // IN and NOT IN both look for equal rows; the negation is not applied here.
  TExpCode op = ocEqual;
  if (IsComparison(node) && node.Left() != nullptr && node.Right() != nullptr) {
    // "5 < (sub-query)" becomes "column > 5", since the column of the result takes the left side.
    outer = node.Left();
    inner = node.Right();
    // The operands change places: the operator turns round with them.
    op = MirrorComparisonOperator(node.Code);
  } else if (node.Kind == nkExtendedOperator && (node.Code == pcInSelect || node.Code == pcNotInSelect) &&
             node.ArgumentCount() >= 2) {
    outer = node.GetArgument(0);
    inner = node.GetArgument(1);
  }
  if (outer == nullptr || inner == nullptr || !IsHolder(*inner)) return CopyExpression(&node);
  TExpTokenPtr comparison = NewExpToken(nkBinaryOperator, op, "");
  comparison->DataType = dtBoolean;
  comparison->SetSize(2);
  TExpTokenPtr column = ResultColumn(result);
  TExpTokenPtr constant = OuterConstant(*outer, *column);
  // The pointer stays good after the moves below: only the ownership passes to the tree, the node
  // stays where it is.
  constants.push_back(constant.get());
  comparison->SetLeft(std::move(column));
  comparison->SetRight(std::move(constant));
  return comparison;
}

// Finds the constants of a finished tree in place. ExecuteSubQuery gives each one the tested
// value, so this suits only trees whose constants all stand for that value.
void CollectConstants(TExpToken& node, std::vector<TExpToken*>& out) {
  if (node.Kind == nkConstantValue) out.push_back(&node);
  if (node.Left() != nullptr) CollectConstants(*node.Left(), out);
  if (node.Right() != nullptr) CollectConstants(*node.Right(), out);
  for (int i = 0; i < node.ArgumentCount(); ++i) {
    if (node.GetArgument(i) != nullptr) CollectConstants(*node.GetArgument(i), out);
  }
}

// As the comparisons see a NULL operand.
bool IsNullValue(const TExpToken& node) { return node.IsNull || node.DataType == 0; }


// A constant of the given type holding the number exactly; nullptr when
// the type cannot hold it.
TExpTokenPtr ExactConstant(TDataType type, long double number) {
  TExpTokenPtr constant = NewExpToken(nkConstantValue, 0, "");
  if (type == dtFloat) {
    const auto value = static_cast<double>(number);
    // Converting back shows whether anything was lost: 9007199254740993 (2^53 + 1) becomes
    // 9007199254740992 as a double and is refused.
    if (static_cast<long double>(value) != number) return nullptr;
    constant->SetFloatValue(value);
    return constant;
  }
  // No integer equals 2.5, so there is no constant for it. Infinity passes this test and is
  // refused by the ranges below.
  if (number != std::floor(number)) return nullptr;
  const auto within = [&](long double low, long double high) { return number >= low && number <= high; };
  switch (type) {
    case dtSmallInt:
    case dtWord: {
      // 40000 fits dtWord but not dtSmallInt; -1 the other way round.
      if (type == dtSmallInt ? !within(-32768.0L, 32767.0L) : !within(0.0L, 65535.0L)) return nullptr;
      constant->DataType = type;
      constant->SetSize(2);
      if (type == dtSmallInt) {
        StoreNative<std::int16_t>(constant->Value(), static_cast<std::int16_t>(number));
      } else {
        StoreNative<std::uint16_t>(constant->Value(), static_cast<std::uint16_t>(number));
      }
      constant->IsNull = false;
      return constant;
    }
    case dtInteger:
      if (!within(-2147483648.0L, 2147483647.0L)) return nullptr;
      constant->SetIntegerValue(static_cast<std::int32_t>(number));
      return constant;
    // KeySetCondition admits only the exact number types, which leaves dtLargeInt for this branch.
    default:
      // 2^63 itself is out of range; every long double below it that is
      // integral converts exactly.
      if (!(number >= -9223372036854775808.0L && number < 9223372036854775808.0L)) return nullptr;
      constant->SetLargeIntValue(static_cast<std::int64_t>(number));
      return constant;
  }
}

}  // namespace

// Integers and floats: the types whose comparisons are exact between each
// other, so that a value equals a key exactly when their numbers are equal.
bool IsExactNumberType(TDataType type) {
  return type == dtSmallInt || type == dtWord || type == dtInteger || type == dtLargeInt || type == dtFloat;
}

// The number a node of such a type holds (long double holds every int64
// and every double exactly).
long double ExactNumber(const TExpToken& node) {
  // The type and NULL must be checked by the caller: the default branch reads the bytes as a
  // double whatever the type is.
  const std::uint8_t* v = node.Value();
  switch (node.DataType) {
    case dtSmallInt:
      return LoadNative<std::int16_t>(v);
    case dtWord:
      return LoadNative<std::uint16_t>(v);
    case dtInteger:
      return LoadNative<std::int32_t>(v);
    case dtLargeInt:
      return static_cast<long double>(LoadNative<std::int64_t>(v));
    default:
      return static_cast<long double>(LoadNative<double>(v));
  }
}

// The pointers added to constants belong to the returned tree and die with it.
TExpTokenPtr BuildSubQueryFilter(const TExpToken& condition, TDataCursor& result,
                                 std::vector<TExpToken*>& constants) {
  return Convert(condition, result, constants);
}

// Reads the whole result once into keys_. A first column holding 3, 1, NULL, 3 leaves the keys 1
// and 3 with hasNull_ set.
void TInSubQuery::CollectKeys(TDataCursor& result) {
  keys_.clear();
  hasNull_ = false;
  numericKeys_ = IsExactNumberType(result.GetFieldDef(1).Descriptor.DataType);
  // Returns with the keys empty and hasNull_ false, as CheckInvariants demands of a result that is
  // not numeric.
  if (!numericKeys_) return;
  TExpTokenPtr column = ResultColumn(result);
  std::vector<std::uint8_t> row(result.RecordSize(), 0);
  result.SetToBegin();
  while (result.GetNextRecord(row.data()) == KORVEL_NONE) {
    TDataCursor::LoadColumnValueForFilter(&result, row.data(), *column);
    if (IsNullValue(*column)) {
      hasNull_ = true;
      continue;
    }
    const long double key = ExactNumber(*column);
    // NaN equals nothing, not even itself.
    if (!std::isnan(key)) keys_.push_back(key);
  }
  std::sort(keys_.begin(), keys_.end());
  // unique drops only equal neighbours, so the sort has to come first.
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

namespace {

// Sets a block's quiet-plan flag for a scope.
class TQuietPlan {
 public:
  TQuietPlan(TDataQuery& block, bool quiet) : block_(block), was_(block.quietPlan) { block.quietPlan = quiet; }
  // Puts back the value found at the start, also when the block's execution throws.
  ~TQuietPlan() { block_.quietPlan = was_; }
  TQuietPlan(const TQuietPlan&) = delete;
  TQuietPlan& operator=(const TQuietPlan&) = delete;

 private:
  TDataQuery& block_;
  bool was_;
};

// The block's WHERE names an outer column (bound into the run's outer
// columns by the verification).
bool WhereNamesOuterColumns(TDataQuery& block, TSelectRun& run) {
  if (!block.where || run.Outer == nullptr) return false;
  // The verifier works on a copy, so the block's own WHERE stays as it is for the real run.
  TExpTokenPtr tree = CopyExpression(block.where.get());
  TExpressionVerifier& verifier = block.Verifier();
  verifier.SetNameResolver(&run, &ResolveSourceColumn, block.FunctionTableBinder());
  verifier.VerifyExpression(*tree, true, true);
  // Tells the truth only if OuterColumns was empty before; Start clears it just ahead of this
  // call.
  return !run.OuterColumns.empty();
}

// The values of the outer columns in their sources' current rows, as
// bytes that are equal exactly when the values are (a row not read yet
// counts as NULLs, as the binding takes it).
std::string OuterValuesKey(const TSelectRun& run) {
  std::string key;
  for (const TOuterColumn& column : run.OuterColumns) {
    TSelectSource& source = *column.Source;
    if (!run.OuterRowSet || source.Record.size() != static_cast<std::size_t>(source.Cursor->RecordSize())) {
      key += '\0';
      continue;
    }
    // Loading goes into a copy turned into a column node, so building a key does not disturb the
    // value bound for the last run.
    TExpTokenPtr now = CopyExpression(column.Value.get());
    now->Kind = nkColumnName;
    now->FieldNumber = column.Field;
    TDataCursor::LoadColumnValueForFilter(source.Cursor.get(), source.Record.data(), *now);
    if (now->IsNull) {
      key += '\0';
      continue;
    }
    // The length goes in front of the bytes so that neighbouring values cannot run together: "ab",
    // "c" and "a", "bc" give different keys.
    const auto size = static_cast<std::uint32_t>(std::max(now->DataSize(), 0));
    key += '\1';
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(reinterpret_cast<const char*>(now->Value()), size);
  }
  return key;
}

}  // namespace

// Forgets all that an earlier execution left, then finds out whether the block depends on the
// outer row. An independent block is run and probed at once; a correlated one waits for
// FollowOuterRow.
void TInSubQuery::Start() {
  filter_ = nullptr;
  constants_.clear();
  // -1 means no answer from the keys, so VisibleRecordCount asks the cursor.
  probed_ = -1;
  planWritten_ = false;
  keys_.clear();
  numericKeys_ = false;
  hasNull_ = false;
  keySets_.clear();
  cachedKeys_ = 0;
  resultFor_.clear();
  keysFor_.clear();
  TSelectRun& run = *block_.selectRun;
  // With no outer row set, outer columns count as NULL while the block is examined.
  run.OuterRowSet = false;
  run.OuterColumns.clear();
  // Its result depends on the outer row: made for each one when tested.
  correlated_ = WhereNamesOuterColumns(block_, run);
  if (correlated_) return;
  ExecuteSelectBlock(block_);
  // A name bound only while running (in a join condition, or in a block
  // nested further in) tells the same; that result is of no outer row.
  correlated_ = !block_.selectRun->OuterColumns.empty();
  // Leaves filter_ null, which makes FollowOuterRow discard this result and run the block for the
  // first real row.
  if (correlated_) return;
  MakeProbe();
}

// Brings the keys, and where needed the result, in line with the current outer row. For outer
// values 1, 2, 1 and a numeric column, the first two rows run the block and the third takes the
// cached set of 1; keysFor_ then stands for 1 while the cursor still holds the result of 2.
void TInSubQuery::FollowOuterRow(const TExpToken& value) {
  TSelectRun& run = *block_.selectRun;
  run.OuterRowSet = true;
  // Whether the tested value can be answered from the keys alone, without the cursor.
  const bool byKeys = IsNullValue(value) || IsExactNumberType(value.DataType);
  // The columns met at the first run name the values to compare; later
  // runs bind the same names again.
  const std::string key = filter_ != nullptr ? OuterValuesKey(run) : std::string();
  if (filter_ != nullptr) {
    // Both must agree, because after a cache hit the cursor's result belongs to other outer values
    // than the keys.
    if (key == resultFor_ && key == keysFor_) return;
    const auto cached = keySets_.find(key);
    // A value of another type needs the filter on a result made for this very row, so a cached set
    // does not help it and the block runs again.
    if (byKeys && numericKeys_ && cached != keySets_.end()) {
      keys_ = cached->second.Keys;
      hasNull_ = cached->second.HasNull;
      keysFor_ = key;
      return;
    }
  }
  // The filter belongs to the result about to be replaced, and constants_ points into its tree.
  filter_ = nullptr;
  constants_.clear();
  probed_ = -1;
  // The run binds the outer names anew; old entries would stand beside them.
  run.OuterColumns.clear();
  {
    // The plan shows the block's sections for the first outer row only.
    TQuietPlan quiet(block_, planWritten_);
    ExecuteSelectBlock(block_);
    MakeProbe();
  }
  planWritten_ = true;
  // Computed after the run, since OuterColumns is complete only then; on the first row key was
  // left empty.
  resultFor_ = keysFor_ = OuterValuesKey(run);
  if (!numericKeys_) return;
  // Kept within one bound: past it the sets made so far are let go.
  if (cachedKeys_ + keys_.size() > kKeySetLimit) {
    keySets_.clear();
    cachedKeys_ = 0;
  }
  // A set above the limit by itself is not cached but still serves this row. emplace reports false
  // when these values already have a set, as after a rerun for a text value, and then the count
  // must not grow.
  if (keys_.size() <= kKeySetLimit && keySets_.emplace(resultFor_, TKeySet{keys_, hasNull_}).second) {
    cachedKeys_ += keys_.size();
  }
}

// Needs a block that has just been executed. Builds both ways of testing: the key set and the
// filter for values the keys cannot answer.
void TInSubQuery::MakeProbe() {
  TDataCursor& result = *block_.selectRun->ResultCursor();
  // Must come before the filter is activated, or only the rows that pass it would be collected.
  CollectKeys(result);
  // "value IN (SELECT ...)": the tested value is set for each outer row.
  TExpTokenPtr predicate = NewExpToken(nkExtendedOperator, pcInSelect, "IN");
  predicate->DataType = dtBoolean;
  predicate->SetSize(2);
  TExpTokenPtr value = NewExpToken(nkConstantValue, 0, "");
  value->IsNull = true;
  predicate->AddArgument(std::move(value));
  TExpTokenPtr holder = NewExpToken(nkColumnName, 0, "");
  // A holder without name or field, as IsHolder expects, so Convert makes "first column =
  // constant" of the predicate.
  holder->Query = this;
  predicate->AddArgument(std::move(holder));
  std::vector<TExpToken*> built;
  TExpTokenPtr tree = BuildSubQueryFilter(*predicate, result, built);
  TEvaluationContext context;
  context.Owner = &result;
  context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
  context.Locale = static_cast<std::uint32_t>(result.GetTableLocale());
  TPrepareOptions options;
  options.NoPartialCompare = true;
  TExpTokenPtr prepared = PrepareExpression(tree.get(), context, options);
  // Collected from the prepared tree and not from built, whose pointers lead into a tree that ends
  // with this method.
  CollectConstants(*prepared, constants_);
  // release hands the prepared tree to the filter, so constants_ stays valid as long as the filter
  // does.
  filter_ = result.AddFilter(nullptr, "", true, false, true, true, nullptr, true, prepared.release());
  if (block_.GeneratePlan()) {
    const TExpToken& root = *filter_->Expression;
    block_.AddPlanLine("Sub-Query Execution");
    block_.AddPlanLine(RepeatText('-', 19));
    block_.AddPlanLine("");
    block_.AddPlanLine("The expression:");
    block_.AddPlanLine("");
    block_.AddPlanLine(ExpressionToSql(&root));
    block_.AddPlanLine("");
    block_.AddPlanLine(std::string(filter_->Reordered ? "has been rewritten and is " : "is ") +
                       OptimizationLevelText(filter_->OptimizeLevel) + " and is estimated to cost " +
                       std::to_string(root.Cost) + " bytes per candidate row");
    block_.AddPlanLine("");
  }
  result.ActivateFilter(filter_);
}

// Tests one value: first brings the block up to date, then answers from the keys or sets the
// filter. With keys 1 and 3, a tested 3 sets probed_ to 1 and a tested 2 sets it to 0.
void TInSubQuery::ExecuteSubQuery(TExpToken& predicate) {
  const TExpToken* value = predicate.GetArgument(0);
  if (value == nullptr) throw std::logic_error("IN (SELECT) without its tested value");
  // Covers a runner whose Start has not been called; a correlated one has already started and may
  // have no filter yet.
  if (!correlated_ && filter_ == nullptr) Start();
  if (correlated_) FollowOuterRow(*value);
  if (numericKeys_ && (IsNullValue(*value) || IsExactNumberType(value->DataType))) {
    // NULL equals NULL here; numbers compare exactly by value.
    if (IsNullValue(*value)) {
      probed_ = hasNull_ ? 1 : 0;
    } else {
      probed_ = std::binary_search(keys_.begin(), keys_.end(), ExactNumber(*value)) ? 1 : 0;
    }
    return;
  }
  // Clears an earlier key answer, which would otherwise hide the cursor's count.
  probed_ = -1;
  // The constants must hold the value before UpdateFilterValues makes the cursor take it up.
  for (TExpToken* constant : constants_) constant->AssignValue(*value);
  block_.selectRun->ResultCursor()->UpdateFilterValues(*filter_, nullptr, nullptr, nullptr);
}

std::int32_t TInSubQuery::VisibleRecordCount() {
  // An answer from the keys is 0 or 1, not a number of rows: duplicates were removed, so only zero
  // or not zero counts.
  if (probed_ >= 0) return probed_;
  return block_.selectRun->ResultCursor()->VisibleRecordCount();
}

const std::vector<long double>* TInSubQuery::NumericKeys() const {
  // A correlated block's keys hold for one outer row only, and a NULL in the result cannot be told
  // by a list of numbers. Before the first run there is nothing to give.
  if (filter_ == nullptr || correlated_ || !numericKeys_ || hasNull_) return nullptr;
  return &keys_;
}

// Rewrites "column IN (SELECT ...)" as a plain IN list of the keys already collected. A null
// return means the condition has to stay a sub-query; NOT IN is among those cases.
TExpTokenPtr KeySetCondition(const TExpToken& condition) {
  if (condition.Kind != nkExtendedOperator || condition.Code != pcInSelect || condition.ArgumentCount() != 2) {
    return nullptr;
  }
  const TExpToken* column = condition.GetArgument(0);
  const TExpToken* holder = condition.GetArgument(1);
  if (column == nullptr || holder == nullptr || column->Kind != nkColumnName || column->FieldNumber <= 0 ||
      !IsExactNumberType(column->DataType)) {
    return nullptr;
  }
  // The cast fails while the holder still names the block and not its runner, that is before
  // ResolveSubQueryHolder.
  const auto* runner = dynamic_cast<const TInSubQuery*>(holder->Query);
  const std::vector<long double>* keys = runner != nullptr ? runner->NumericKeys() : nullptr;
  if (keys == nullptr || keys->size() > kKeySetLimit) return nullptr;
  TExpTokenPtr list = NewExpToken(nkExtendedOperator, pcIn, "IN");
  list->DataType = dtBoolean;
  list->SetSize(2);
  list->AddArgument(CopyExpression(column));
  for (const long double key : *keys) {
    // A key the column's type cannot hold can equal none of its values and is left out: for a
    // dtSmallInt column the keys 2, 2.5 and 40000 give IN (2).
    if (TExpTokenPtr constant = ExactConstant(column->DataType, key)) list->AddArgument(std::move(constant));
  }
  // Only the column was added, so there is no list to build.
  if (list->ArgumentCount() < 2) return nullptr;
  return list;
}

void TInSubQuery::CheckInvariants() const {
  if (block_.role != QueryRole::kInSubQuery) throw std::logic_error("sub-query runner: not an IN block");
  if (!block_.selectPlan || !block_.selectRun) throw std::logic_error("sub-query runner: block not prepared");
  if (filter_ != nullptr && constants_.empty()) throw std::logic_error("sub-query runner: filter without constant");
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Asking for strictly less catches equal neighbours as well as wrong order.
    if (std::isnan(keys_[i]) || (i > 0 && !(keys_[i - 1] < keys_[i]))) {
      throw std::logic_error("sub-query runner: keys out of order");
    }
  }
  if (!numericKeys_ && (!keys_.empty() || hasNull_)) throw std::logic_error("sub-query runner: keys of no numbers");
  if (probed_ > 1) throw std::logic_error("sub-query runner: a probe matched several values");
  if (correlated_ && NumericKeys() != nullptr) throw std::logic_error("sub-query runner: keys of a correlated block");
  std::size_t cached = 0;
  for (const auto& [values, set] : keySets_) {
    cached += set.Keys.size();
    for (std::size_t i = 0; i < set.Keys.size(); ++i) {
      if (std::isnan(set.Keys[i]) || (i > 0 && !(set.Keys[i - 1] < set.Keys[i]))) {
        throw std::logic_error("sub-query runner: cached keys out of order");
      }
    }
  }
  if (cached != cachedKeys_ || cached > kKeySetLimit) throw std::logic_error("sub-query runner: cached key count");
  if (correlated_ != !block_.selectRun->OuterColumns.empty() && filter_ != nullptr) {
    throw std::logic_error("sub-query runner: correlation and outer columns disagree");
  }
}

bool ResolveSubQueryHolder(TSelectRun& run, TExpToken& holder) {
  for (const auto& runner : run.InSubQueries) {
    TQueryBlock* asBlock = &runner->Block();
    // The holder names the block at first and the runner once resolved, so resolving it a second
    // time works too.
    if (holder.Query != asBlock && holder.Query != runner.get()) continue;
    const TSelectPlan& inner = *runner->Block().selectPlan;
    if (inner.Columns.empty()) return false;
    const TResultColumn& column = inner.Columns.front();
    // From here on the node leads to the runner, which is what KeySetCondition and
    // HoldsCorrelatedSubQuery look for.
    holder.Query = runner.get();
    holder.DataType = column.DataType;
    holder.SubType = column.SubType;
    holder.Scale = column.Scale;
    holder.SetSize(column.Size);
    return true;
  }
  return false;
}

void PrepareInSubQueries(TDataQuery& query, TSelectRun& run) {
  run.InSubQueries.clear();
  for (const auto& block : query.subQueries) {
    if (block->role != QueryRole::kInSubQuery) continue;
    // Filtered by each tested value: a result of its own.
    block->requestLive = false;
    // The enclosing run is passed as the outer one, so names the block does not know can be bound
    // to its sources. The runner is made afterwards, over a prepared block.
    PrepareSelectBlock(*block, &run);
    run.InSubQueries.push_back(std::make_unique<TInSubQuery>(*block));
  }
}

// Correlation is found out by Start, so the answer counts only after the runners have started.
bool HoldsCorrelatedSubQuery(const TExpToken& tree) {
  if (tree.Kind == nkExtendedOperator && (tree.Code == pcInSelect || tree.Code == pcNotInSelect)) {
    const TExpToken* holder = tree.GetArgument(1);
    const auto* runner = holder != nullptr ? dynamic_cast<const TInSubQuery*>(holder->Query) : nullptr;
    if (runner != nullptr && runner->Correlated()) return true;
  }
  if (tree.Left() != nullptr && HoldsCorrelatedSubQuery(*tree.Left())) return true;
  if (tree.Right() != nullptr && HoldsCorrelatedSubQuery(*tree.Right())) return true;
  for (int i = 0; i < tree.ArgumentCount(); ++i) {
    if (tree.GetArgument(i) != nullptr && HoldsCorrelatedSubQuery(*tree.GetArgument(i))) return true;
  }
  return false;
}

// Cuts the links from the nested blocks to the enclosing run, so that none of them reaches for it
// once it is gone. Blocks joined by set operations carry such a link of their own.
void ForgetOuterPlan(TDataQuery& query) {
  for (const auto& block : query.subQueries) {
    if (block->role != QueryRole::kInSubQuery || !block->selectRun) continue;
    block->selectRun->Outer = nullptr;
    block->selectRun->OuterRowSet = false;
    block->selectRun->OuterColumns.clear();
    for (const auto& joined : block->setOperationBlocks) {
      if (joined->selectRun) joined->selectRun->Outer = nullptr;
    }
  }
}

// Runs at the start of an execution, so keys and results of an earlier one are not used again.
void StartInSubQueries(TSelectRun& run) {
  for (const auto& runner : run.InSubQueries) runner->Start();
}

}  // namespace korvel
