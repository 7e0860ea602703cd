// The plan of a data-change block: its target columns, its bookmark order
// and its key condition, decided once against the target's design.

#include "sql/plan/change_plan.h"

#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_selection.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"
#include "foundation/locale_collation.h"
#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/insert_preparation.h"
#include "sql/result_columns.h"
#include "sql/run/select_run.h"
#include "storage/engine/engine_error.h"

namespace korvel {

namespace {

// The second bound keeps the scan within kMaxKeyFields entries even if the descriptor's count is
// larger.
bool KeysField(const IndexDescriptor& index, std::int16_t field) {
  for (std::size_t k = 0; k < index.KeyFieldCount && k < kMaxKeyFields; ++k) {
    if (index.FieldNumbers[k] == field) return true;
  }
  return false;
}

// The target field a one-table WHERE compares for equality with a value
// that reads no column (0: none).
std::int16_t EqualityField(TDataQuery& query, TSelectRun& sources) {
  if (!query.where || sources.Sources.size() != 1 || !query.subQueries.empty()) return 0;
  // Verification works on a copy, so the parsed WHERE stays as it was for the executions that
  // verify copies of their own.
  TExpTokenPtr tree = CopyExpression(query.where.get());
  TExpressionVerifier& verifier = query.Verifier();
  verifier.SetNameResolver(&sources, &ResolveSourceColumn, query.FunctionTableBinder());
  try {
    verifier.VerifyExpression(*tree, true, true);
    verifier.CheckConditionOperand(*tree, true);
  } catch (const EKORVELEngineError&) {
    // Its execution, with the values bound, verifies it and says what is
    // wrong; a plan only looks at its shape.
    return 0;
  }
  // The equality must be the root of the tree. ID = 5 qualifies, but ID = 5 AND Name = 'x' has AND
  // at its root and gives 0, so no key condition is planned for it.
  if (tree->Kind != nkBinaryOperator || tree->Code != ocEqual || tree->CompareLength != 0) return 0;
  const TExpressionOwner* target = sources.Sources.front().Cursor.get();
  // Both orders are tried, so 5 = ID is found as well as ID = 5. A comparison of two columns fails
  // both ways, because the value side then reads a field.
  const TExpToken* sides[2][2] = {{tree->Left(), tree->Right()}, {tree->Right(), tree->Left()}};
  for (const auto& side : sides) {
    const TExpToken* column = side[0];
    const TExpToken* value = side[1];
    if (column == nullptr || value == nullptr) continue;
    if (column->Kind != nkColumnName || column->Owner != target || column->FieldNumber < 1) continue;
    if (ContainsFieldReference(value)) continue;
    return column->FieldNumber;
  }
  return 0;
}

}  // namespace

// The sources must already be open with the target first, since column resolution and index lookup
// both read the target cursor's design.
std::unique_ptr<TChangePlan> MakeChangePlan(TDataQuery& query, TSelectRun& sources) {
  TDataCursor& target = *sources.Sources.front().Cursor;
  TChangeStatement& change = *query.change;
  auto plan = std::make_unique<TChangePlan>();
  plan->Kind = query.kind;
  plan->Tables = sources.Sources.size();
  plan->FromSelect = query.kind == SqlStatementKind::kInsert && !query.subQueries.empty();
  if (!plan->FromSelect && query.kind != SqlStatementKind::kDelete) {
    plan->Columns = ResolveTargetColumns(query, target, change.Values.size());
    for (const TTargetColumn& column : plan->Columns) {
      // Fields is filled in step with Columns, so one index serves both; Fits and CheckInvariants
      // rely on that pairing.
      plan->Fields.push_back(target.GetFieldDef(column.Field).Descriptor);
    }
  }
  // The field count and primary index are kept by value, so Fits can compare them with the
  // target's later design.
  plan->targetFieldCount_ = target.FieldDefs().size();
  plan->primary_ = target.GetIndexDef(0);
  if (query.kind == SqlStatementKind::kUpdate) {
    for (const FieldDescriptor& field : plan->Fields) {
      // Assigning a primary key field can move the row within that index, so a bookmark taken in
      // its order might not find the row again. With a primary key on field 1, an UPDATE of field
      // 1 uses natural order, while one of field 3 stays on slot 0.
      if (KeysField(plan->primary_, field.Number)) plan->BookmarkSlot = kNaturalOrderSlot;
    }
  }
  if (query.kind == SqlStatementKind::kUpdate || query.kind == SqlStatementKind::kDelete) {
    const std::int16_t field = EqualityField(query, sources);
    const auto last = static_cast<std::uint8_t>(target.GetSecondaryIndexCount());
    // Slot 0 is the primary index and is tried first, so it wins over a secondary index on the
    // same field. The search ends at the first match, and field 0 skips it entirely.
    for (std::uint8_t slot = 0; field > 0 && slot <= last && !plan->KeySeek; ++slot) {
      const IndexDescriptor& index = target.GetIndexDef(slot);
      // An index with a second key field could hold several rows for one value of the first, so a
      // seek on it would not settle the statement's only row.
      if (index.Unique && !index.TextIndex && index.KeyFieldCount == 1 && index.FieldNumbers[0] == field) {
        plan->KeySeek = true;
        plan->KeySlot = slot;
        plan->KeyField = field;
        plan->keyIndex_ = index;
      }
    }
  }
  return plan;
}

// Only what the plan depends on is compared. A new secondary index leaves the plan fitting, even
// if it could have served a seek, whereas a changed descriptor of an assigned column makes it
// stale.
bool TChangePlan::Fits(const TDataCursor& target) const {
  if (target.FieldDefs().size() != targetFieldCount_ || !(target.GetIndexDef(0) == primary_)) return false;
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    if (!(target.GetFieldDef(Columns[i].Field).Descriptor == Fields[i])) return false;
  }
  if (KeySeek) {
    // The slot is checked against the current index count before its definition is read, because
    // dropping an index can leave the planned slot past the end.
    if (static_cast<std::int32_t>(KeySlot) > target.GetSecondaryIndexCount()) return false;
    if (!(target.GetIndexDef(KeySlot) == keyIndex_)) return false;
  }
  return true;
}

namespace {

[[noreturn]] void BrokenChangePlan(int number, const std::string& what) {
  throw std::logic_error("change plan invariant " + std::to_string(number) + " broken: " + what);
}

}  // namespace

void TChangePlan::CheckInvariants() const {
  if (Kind != SqlStatementKind::kInsert && Kind != SqlStatementKind::kUpdate && Kind != SqlStatementKind::kDelete) {
    BrokenChangePlan(1, "not a data-change kind");
  }
  if (Tables < 1 || (Kind == SqlStatementKind::kInsert && Tables != 1)) BrokenChangePlan(1, "table count");
  if (FromSelect && Kind != SqlStatementKind::kInsert) BrokenChangePlan(1, "values from a SELECT");
  // This has to precede the loop below, which indexes Fields by positions in Columns.
  if (Columns.size() != Fields.size()) BrokenChangePlan(2, "columns and fields apart");
  if ((Kind == SqlStatementKind::kDelete || FromSelect) && !Columns.empty()) BrokenChangePlan(2, "columns planned");
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    if (Columns[i].Field < 1 || Fields[i].Number != Columns[i].Field ||
        CompareNames(Fields[i].Name, Columns[i].Name) != 0) {
      BrokenChangePlan(2, "column " + Columns[i].Name + " not its field");
    }
  }
  // The expected order is worked out again from Fields, so both mistakes are caught: natural order
  // without a key assignment, and the primary index despite one.
  bool assignsKey = false;
  if (Kind == SqlStatementKind::kUpdate) {
    for (const FieldDescriptor& field : Fields) assignsKey = assignsKey || KeysField(primary_, field.Number);
  }
  if (BookmarkSlot != (assignsKey ? kNaturalOrderSlot : 0)) BrokenChangePlan(3, "bookmark order");
  if (KeySeek) {
    if (Kind == SqlStatementKind::kInsert || Tables != 1) BrokenChangePlan(4, "key condition of this kind");
    if (!keyIndex_.Unique || keyIndex_.TextIndex || KeySlot >= kFullTextSlot || keyIndex_.KeyFieldCount != 1 ||
        keyIndex_.FieldNumbers[0] != KeyField || KeyField < 1) {
      BrokenChangePlan(4, "key index does not key its field alone");
    }
  }
}

}  // namespace korvel
