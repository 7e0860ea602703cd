// The join tree's shape: numbering, re-rooting, the choice of the driver
// and the plan's description of the joins.

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "expressions/prepare.h"
#include "foundation/sql_literals.h"
#include "sql/data_query.h"
#include "sql/join_plan.h"
#include "sql/plan_text.h"
#include "sql/run/select_run.h"

namespace korvel {

namespace {

// Turns a join tree round so that another table leads it, numbers the tables in walk order, checks
// the result and words it for the plan. ReRootJoin changes Links and Driver only;
// RenumberSourceTables then derives Order and Number from them, so it has to run before
// AllJoinConditionsUsable, CheckInvariants or DescribeJoins sees the new tree. Columns are matched
// to their tables by the owner pointers in ColumnOwners, not by name.
bool IsComparison(const TExpToken& node) {
  // Tests a span of codes, so it relies on the comparison codes standing together between ocEqual
  // and ocLessOrEqual.
  return (node.Kind == nkBinaryOperator || node.Kind == nkCompareOperator) && node.Code >= ocEqual &&
         node.Code <= ocLessOrEqual;
}

// Every comparison through NOT, AND and OR gets its operands swapped and
// its operator mirrored.
void MirrorComparisons(TExpToken* node) {
  if (node == nullptr) return;
  if (IsComparison(*node)) {
    SwapComparison(*node);
    // The walk ends at a comparison: its operands are values, and nothing inside them is mirrored.
    return;
  }
  const bool logical = (node->Kind == nkUnaryOperator && node->Code == ocNot) ||
                       (node->Kind == nkBinaryOperator && (node->Code == ocAnd || node->Code == ocOr));
  if (!logical) return;
  MirrorComparisons(node->Left());
  MirrorComparisons(node->Right());
}

// Searches depth first and stops at the first column bound to the cursor. The match is by pointer,
// so two aliases of one table count as different sources when each has its own cursor.
bool ReadsSource(const TExpToken& tree, const TExpressionOwner* cursor) {
  if (tree.Kind == nkColumnName) return tree.Owner == cursor;
  if (tree.Left() != nullptr && ReadsSource(*tree.Left(), cursor)) return true;
  if (tree.Right() != nullptr && ReadsSource(*tree.Right(), cursor)) return true;
  for (int i = 0; i < tree.ArgumentCount(); ++i) {
    if (tree.GetArgument(i) != nullptr && ReadsSource(*tree.GetArgument(i), cursor)) return true;
  }
  return false;
}

}  // namespace

// Scans every list and returns the first hit, which is the only one while each table has at most
// one incoming link. The pointer stays owned by the plan.
TJoinLink* TJoinPlan::LinkTo(std::size_t target) const {
  for (const auto& links : Links) {
    for (const auto& link : links) {
      if (link->Target == target) return link.get();
    }
  }
  return nullptr;
}

// Preorder walk, each owner before its targets. With driver 0 and links 0-1, 0-2 and 1-3, Order
// becomes 0, 1, 3, 2 and Number becomes 1, 2, 4, 3. Number is written by index and not resized, so
// it must already hold one entry per source.
void TJoinPlan::RenumberSourceTables() {
  std::vector<bool> seen(SourceCount(), false);
  Order.clear();
  std::function<void(std::size_t)> walk = [&](std::size_t source) {
    // Also ends the recursion when links form a cycle or reach a table twice.
    if (seen[source]) return;
    seen[source] = true;
    Order.push_back(source);
    for (const auto& link : Links[source]) walk(link->Target);
  };
  walk(Driver);
  // Tables the driver does not reach are appended, so Order covers every source even for a broken
  // tree. CheckInvariants repeats the walk without this step and so notices them.
  for (std::size_t s = 0; s < SourceCount(); ++s) {
    if (!seen[s]) walk(s);
  }
  for (std::size_t i = 0; i < Order.size(); ++i) Number[Order[i]] = static_cast<std::uint16_t>(i + 1);
}

// Compares join order numbers, so the answer holds only for the tree that was last renumbered.
// Each condition is searched with an explicit stack, and the first column that comes too late ends
// the check.
bool TJoinPlan::AllJoinConditionsUsable() const {
  // Each link's condition may read its target and the tables positioned
  // before it; the walk positions them in Order.
  for (const auto& links : Links) {
    for (const auto& link : links) {
      if (!link->Condition) continue;
      std::vector<const TExpToken*> stack{link->Condition.get()};
      while (!stack.empty()) {
        const TExpToken* node = stack.back();
        stack.pop_back();
        if (node->Kind == nkColumnName) {
          for (std::size_t s = 0; s < SourceCount(); ++s) {
            // The target's own columns are allowed, and a column bound to no owner is passed over.
            if (s == link->Target || node->Owner == nullptr) continue;
            // For a target numbered 3, a column of table 2 passes and a column of table 4 fails.
            if (ColumnOwners[s] == node->Owner &&
                Number[s] >= Number[link->Target]) {
              return false;
            }
          }
          continue;
        }
        if (node->Left() != nullptr) stack.push_back(node->Left());
        if (node->Right() != nullptr) stack.push_back(node->Right());
        for (int i = 0; i < node->ArgumentCount(); ++i) {
          if (node->GetArgument(i) != nullptr) stack.push_back(node->GetArgument(i));
        }
      }
    }
  }
  return true;
}

void TJoinPlan::CheckInvariants() const {
  const auto broken = [](int number, const std::string& what) {
    throw std::logic_error("join plan invariant " + std::to_string(number) + ": " + what);
  };
  // The sizes are checked first because the loops below index Order and Number up to n.
  const std::size_t n = SourceCount();
  if (Order.size() != n || Number.size() != n) broken(1, "order does not cover the sources");
  // The test for no sources comes first, as front() on an empty Order is undefined.
  if (n == 0 || Order.front() != Driver) broken(1, "the driver is not first");
  std::vector<int> incoming(n, 0);
  for (std::size_t owner = 0; owner < n; ++owner) {
    for (const auto& link : Links[owner]) {
      // The target is checked against n before it is used as an index into incoming.
      if (link->Owner != owner || link->Target >= n) broken(2, "link out of place");
      ++incoming[link->Target];
      if (link->Kind == kLinkChain && link->Condition) broken(4, "a chain link with a condition");
      if (link->Kind > kLinkLeft) broken(4, "a RIGHT OUTER link left");
      if (link->Sought && (!link->KeyRange || link->Fallback)) broken(6, "a sought link without its key");
      if (link->Pending && !link->Sought) broken(6, "a pending record under a link not sought");
    }
  }
  for (std::size_t s = 0; s < n; ++s) {
    // The driver must count 0 incoming links and every other table 1. The count alone does not
    // prove a tree: tables 1 and 2 linking to each other pass here, and the walk below catches
    // them.
    if (incoming[s] != (s == Driver ? 0 : 1)) broken(2, "a table without exactly one incoming link");
    if (Number[Order[s]] != s + 1) broken(3, "numbers not in order");
  }
  std::vector<bool> seen(n, false);
  std::vector<std::size_t> preorder;
  std::function<void(std::size_t)> walk = [&](std::size_t source) {
    if (seen[source]) return;
    seen[source] = true;
    preorder.push_back(source);
    for (const auto& link : Links[source]) walk(link->Target);
  };
  walk(Driver);
  if (preorder != Order) broken(3, "order is not the walk from the driver");
  if (!AllJoinConditionsUsable()) broken(5, "a link reads a table positioned after its target");
}

// Works from the source up to the driver by recursion, then reverses the links on the way back.
// With A the driver and links A-B and B-C, asking for C first makes B-A, then C-B, leaving the
// chain C, B, A. Order and Number are not touched, so the caller has to renumber.
void ReRootJoin(TDataQuery& query, TJoinPlan& joins, std::uint8_t kind, std::size_t source,
                bool throughOuter) {
  if (source == joins.Driver) return;
  const auto find = [&](std::uint8_t wanted) -> TJoinLink* {
    for (const auto& links : joins.Links) {
      for (const auto& link : links) {
        if (link->Target == source && link->Kind == wanted) return link.get();
      }
    }
    return nullptr;
  };
  TJoinLink* link = find(kind);
  if (link == nullptr && kind == kLinkRight) link = find(kLinkInner);
  // A LEFT link that reaches the table wins over the FROM chain's, which
  // goes once the tree is settled.
  if (link == nullptr && throughOuter) link = find(kLinkLeft);
  if (link == nullptr) link = find(kLinkChain);
  if (link == nullptr) query.RaiseExecError("Internal error: join optimization error");
  const std::size_t owner = link->Owner;
  // The owner must be the driver, with no link coming in, before this link may point at it;
  // otherwise it would have two. The raw link pointer survives the recursion because the lists
  // hold unique_ptrs, and moving those leaves the link object in place.
  ReRootJoin(query, joins, kLinkInner, owner, throughOuter);
  auto& from = joins.Links[owner];
  // Looked up only now, since the recursion may have inserted a link into this same list and
  // shifted positions.
  const auto at = std::find_if(from.begin(), from.end(), [&](const auto& l) { return l.get() == link; });
  if (at == from.end()) query.RaiseExecError("Internal error: join optimization error");
  // Taken out before the erase, which would otherwise destroy the link.
  std::unique_ptr<TJoinLink> moved = std::move(*at);
  from.erase(at);
  moved->Owner = source;
  moved->Target = owner;
  MirrorComparisons(moved->Condition.get());
  // A link that keeps all rows of its target keeps all rows of its owner once the two change
  // places. Inner and chain links read the same both ways and keep their kind.
  if (moved->Kind == kLinkRight) {
    moved->Kind = kLinkLeft;
  } else if (moved->Kind == kLinkLeft) {
    // Read from its target, an outer link keeps only the rows where that
    // target stands on a record: those are its inner matches.
    moved->Kind = kLinkInner;
  }
  // After the last link that reads the former owner (directly or below).
  auto& to = joins.Links[source];
  std::size_t position = 0;
  const TExpressionOwner* ownerCursor = joins.ColumnOwners[owner];
  std::function<bool(const TJoinLink&)> refers = [&](const TJoinLink& l) {
    if (l.Condition && ReadsSource(*l.Condition, ownerCursor)) return true;
    return std::any_of(joins.Links[l.Target].begin(), joins.Links[l.Target].end(),
                       [&](const auto& below) { return refers(*below); });
  };
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (refers(*to[i])) position = i + 1;
  }
  to.insert(to.begin() + static_cast<std::ptrdiff_t>(position), std::move(moved));
  joins.Driver = source;
}

std::string DescribeJoins(const TSelectRun& run) {
  const TJoinPlan& joins = *run.Join;
  // Leaves the bracket after the alias open; each caller closes it with the text that follows.
  const auto table = [&](std::size_t s) {
    return run.Sources[s].Table->TableName + " table (" + run.Sources[s].Table->Alias;
  };
  std::string text = "The driver table is the " + table(joins.Driver) + ")";
  // Owners come in join order and their links in list order, so the text follows the walk's path.
  for (std::size_t s : joins.Order) {
    for (const auto& link : joins.Links[s]) {
      text += "\r\n\r\nThe " + table(link->Owner) + ") is joined to the " + table(link->Target);
      if (!link->Condition) {
        text += ") with a " + JoinKindText(link->Kind);
        continue;
      }
      text += ") with the " + JoinKindText(link->Kind) + " expression:\r\n\r\n" +
              ExpressionToSql(link->Condition.get());
    }
  }
  return text;
}

// Cuts the text at each CR LF, and the blank line between paragraphs becomes an empty plan line:
// two paragraphs of one line each give three lines. The piece after the last break is written too,
// and then the loop ends.
void AddJoinDescription(TDataQuery& query, const TSelectRun& run) {
  std::string text = DescribeJoins(run);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    query.AddPlanLine(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
}

}  // namespace korvel
