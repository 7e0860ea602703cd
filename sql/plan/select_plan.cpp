// The plan of a SELECT block and its invariants.

#include "sql/plan/select_plan.h"

#include <cctype>
#include <set>
#include <stdexcept>

#include "foundation/locale_collation.h"
#include "sql/grouping.h"

namespace korvel {

TSelectPlan::TSelectPlan() = default;

// Defined here because the header only declares TGroupingPlan, and the unique_ptr needs the
// complete type to delete it.
TSelectPlan::~TSelectPlan() = default;

namespace {

[[noreturn]] void BrokenPlan(int number, const std::string& what) {
  throw std::logic_error("select plan invariant " + std::to_string(number) + " broken: " + what);
}

}  // namespace

void TSelectPlan::CheckInvariants() const {
  if (KeepCanned && !Deferred) BrokenPlan(1, "a result kept canned by a plan that was made");
  // Plans not yet made, and identity queries, return early, so the column checks below apply only
  // to plans with resolved columns.
  if (Deferred || !Unsupported.empty()) {
    if (!Columns.empty() || !Order.empty() || Live || Grouping) BrokenPlan(1, "decisions of a plan not made");
    return;
  }
  if (Identity) {
    if (!Columns.empty() || Live) BrokenPlan(1, "identity query with columns");
    return;
  }
  if (Columns.size() > kMaxResultColumns) BrokenPlan(4, "too many columns");
  std::set<std::string> names;
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    const TResultColumn& column = Columns[i];
    if (column.Number != static_cast<std::int32_t>(i + 1)) BrokenPlan(2, "column numbering");
    if (column.Name.empty() || column.Name.size() > kMaxResultNameLength) BrokenPlan(2, "column name");
    if (CompareNames(column.Name, "RecordID") == 0 || CompareNames(column.Name, "RecordHash") == 0)
      BrokenPlan(2, "pseudo field name " + column.Name);
    std::string folded;
    // Folding makes Total and TOTAL the same set entry, so the second insert fails. The cast to
    // unsigned char is needed because toupper is undefined for most negative values.
    for (const char c : column.Name) {
      folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!names.insert(folded).second) BrokenPlan(2, "duplicate name " + column.Name);
    // For a plain column, 0 and -3 are refused while -1 and -2 pass as pseudo fields.
    if (column.Calculated) {
      if (!column.Expression) BrokenPlan(3, "calculated column without expression");
    } else if (column.SourceField == 0 || column.SourceField < -2) {
      BrokenPlan(3, "plain column without field");
    }
  }
  for (const TResultOrderItem& item : Order) {
    // With no columns, any ORDER BY item fails this range.
    if (item.Column < 1 || item.Column > static_cast<std::int32_t>(Columns.size()))
      BrokenPlan(5, "ORDER BY column " + std::to_string(item.Column));
  }
  if (OrderByIndex && (Order.empty() || Grouping)) BrokenPlan(6, "an index serving no ORDER BY");
  // Grouping is checked last, once the column numbers and ORDER BY items it may refer to have
  // passed.
  if (Grouping) Grouping->CheckInvariants(*this);
}

}  // namespace korvel
