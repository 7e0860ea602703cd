// The links of a SELECT over several tables: the FROM chain, the JOIN
// clauses, RIGHT OUTER links turned round, the equalities WHERE gives up,
// and the checks that leave one tree rooted at the driver.

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"
#include "foundation/locale_collation.h"
#include "sql/data_query.h"
#include "sql/join_plan.h"
#include "sql/result_columns.h"
#include "sql/run/select_run.h"

namespace korvel {

namespace {

constexpr std::size_t kNoSource = static_cast<std::size_t>(-1);

bool IsComparison(const TExpToken& node) {
  return (node.Kind == nkBinaryOperator || node.Kind == nkCompareOperator) && node.Code >= ocEqual &&
         node.Code <= ocLessOrEqual;
}
bool IsNot(const TExpToken& node) { return node.Kind == nkUnaryOperator && node.Code == ocNot; }
bool IsAndOr(const TExpToken& node) {
  return node.Kind == nkBinaryOperator && (node.Code == ocAnd || node.Code == ocOr);
}

std::size_t SourceOfColumn(const TSelectRun& run, const TExpToken& column) {
  if (column.Kind != nkColumnName || column.Owner == nullptr) return kNoSource;
  for (std::size_t i = 0; i < run.Sources.size(); ++i) {
    if (run.Sources[i].Cursor.get() == column.Owner) return i;
  }
  return kNoSource;
}

void ForEachChild(const TExpToken& node, const std::function<void(const TExpToken&)>& visit) {
  if (node.Left() != nullptr) visit(*node.Left());
  if (node.Right() != nullptr) visit(*node.Right());
  for (int i = 0; i < node.ArgumentCount(); ++i) {
    if (node.GetArgument(i) != nullptr) visit(*node.GetArgument(i));
  }
}

// True when the condition cannot hold for a row of NULLs of the table,
// the links of a join tree never joining such a row: an equality of one
// of its columns with another table's column, an AND with such a side, an
// OR whose sides both are.
bool RejectsNullRow(const TExpToken& node, const TExpressionOwner* table) {
  if (node.Left() == nullptr || node.Right() == nullptr) return false;
  if (node.Kind == nkBinaryOperator && (node.Code == ocAnd || node.Code == ocOr)) {
    const bool left = RejectsNullRow(*node.Left(), table);
    const bool right = RejectsNullRow(*node.Right(), table);
    return node.Code == ocAnd ? left || right : left && right;
  }
  if (!IsComparison(node) || node.Code != ocEqual) return false;
  const auto ofTable = [&](const TExpToken& side) { return side.Kind == nkColumnName && side.Owner == table; };
  const auto ofOther = [&](const TExpToken& side) {
    return side.Kind == nkColumnName && side.Owner != nullptr && side.Owner != table;
  };
  return (ofTable(*node.Left()) && ofOther(*node.Right())) || (ofOther(*node.Left()) && ofTable(*node.Right()));
}

// An IN or NOT IN sub-query reads the row it is tested for: it always
// counts as spanning tables.
bool HasSubQuery(const TExpToken& tree) {
  if (tree.Kind == nkExtendedOperator && (tree.Code == pcInSelect || tree.Code == pcNotInSelect)) {
    return true;
  }
  bool found = false;
  ForEachChild(tree, [&](const TExpToken& child) { found = found || HasSubQuery(child); });
  return found;
}

// The builder's working state over one statement.
class TJoinBuilder {
 public:
  TJoinBuilder(TDataQuery& query, TSelectRun& run, TJoinPlan& joins)
      : query_(query), run_(run), joins_(joins) {}

  void BuildChainLinks() {
    for (std::size_t i = 0; i + 1 < joins_.SourceCount(); ++i) {
      AddJoinLink(i, kLinkChain, nullptr, i + 1);
    }
  }

  void BuildJoinClauseLinks() {
    for (const auto& clause : query_.joinExpressions) {
      const std::size_t joined = clause->Table->Number - 1u;
      TExpTokenPtr condition = CopyExpression(clause->Condition.get());
      TExpressionVerifier& verifier = query_.Verifier();
      verifier.SetNameResolver(&run_, &ResolveSourceColumn, query_.FunctionTableBinder());
      verifier.VerifyExpression(*condition, true, true);
      verifier.CheckConditionOperand(*condition, true);
      const std::size_t owner = FindOwner(*condition, joined);
      const std::string& alias = run_.Sources[joined].Table->Alias;
      if (owner == kNoSource) {
        verifier.RaiseErrorAt("JOIN clause expression for table " + alias + " is invalid",
                              condition->Line, condition->Column);
      }
      bool laterColumn = false;
      for (std::size_t t : TablesOfExpression(run_, *condition)) {
        laterColumn = laterColumn || joins_.Number[t] > joins_.Number[joined];
      }
      if (joins_.Number[owner] >= joins_.Number[joined] || laterColumn) {
        verifier.RaiseErrorAt("Table correlation name " + run_.Sources[owner].Table->Alias +
                                  " in JOIN clause expression is invalid",
                              condition->Line, condition->Column);
      }
      AddJoinLink(owner, static_cast<std::uint8_t>(clause->JoinKind), std::move(condition), joined,
                  joined);
    }
  }

  // The JOIN clauses read left to right: an inner or RIGHT JOIN written
  // after a LEFT OUTER JOIN, whose condition cannot hold for a row of
  // NULLs of a table that stands on NULLs when the outer link finds
  // nothing (its target, or a table below it through inner and outer
  // links), drops every such combination (a RIGHT JOIN keeps only the rows
  // of its left side that it joins). The outer link then keeps nothing an
  // inner one would not, and becomes inner: without that the tree would
  // keep the outer rows the later join drops. An inner JOIN whose owner
  // may stand on NULLs that way, under a condition that could hold for
  // them, has no join tree and is refused.
  void NarrowOuterLinks() {
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& links : joins_.Links) {
        for (const auto& later : links) {
          // A clause's own link as written (one turned round joins another
          // table and was narrowed as written).
          if ((later->Kind != kLinkInner && later->Kind != kLinkRight) || !later->Condition ||
              later->Clause != later->Target) {
            continue;
          }
          for (std::size_t read : TablesOfExpression(run_, *later->Condition)) {
            if (read == later->Target) continue;
            const bool rejects = RejectsNullRow(*later->Condition, run_.Sources[read].Cursor.get());
            std::size_t current = read;
            for (std::size_t steps = 0; steps <= joins_.SourceCount(); ++steps) {
              TJoinLink* up = JoiningLink(current);
              if (up == nullptr || (up->Kind != kLinkInner && up->Kind != kLinkLeft)) break;
              if (up->Kind == kLinkLeft && up->Clause < later->Clause) {
                if (!rejects) {
                  if (later->Kind == kLinkInner && read == later->Owner) RefuseInnerAfterOuter(*later);
                  break;
                }
                up->Kind = kLinkInner;
                changed = true;
              }
              current = up->Owner;
            }
          }
        }
      }
    }
  }

  [[noreturn]] void RefuseInnerAfterOuter(const TJoinLink& later) {
    const TSourceTable& table = *run_.Sources[later.Target].Table;
    query_.Verifier().RaiseErrorAt("Table correlation name " + table.Alias +
                                       " cannot be the target of an INNER JOIN that follows a "
                                       "LEFT OUTER JOIN",
                                   table.Line, table.Column);
  }

  void CheckRightOuterTargets() {
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t s : joins_.Order) {
        const TJoinLink* link = FindLink(kLinkRight, s);
        if (link == nullptr) continue;
        const TSourceTable& table = *run_.Sources[s].Table;
        if (ChangesRows() && RootOwner(s) == 0) {
          query_.Verifier().RaiseErrorAt(table.TableName + " table cannot be the target of a RIGHT OUTER JOIN",
                                         table.Line, table.Column);
        }
        // Turned round, the joined table comes to own the path up from the
        // link's owner. A LEFT OUTER link on that path keeps rows where
        // the owner stands on NULLs; when the RIGHT condition cannot hold
        // for such a row, those rows join nothing and each LEFT link turned
        // round becomes an inner one. Otherwise no tree expresses it.
        bool outerAbove = false;
        std::size_t steps = 0;
        for (const TJoinLink* above = JoiningLink(link->Owner); above != nullptr && steps <= joins_.SourceCount();
             above = JoiningLink(above->Owner), ++steps) {
          outerAbove = outerAbove || above->Kind == kLinkLeft;
        }
        if (outerAbove && (!link->Condition ||
                           !RejectsNullRow(*link->Condition, run_.Sources[link->Owner].Cursor.get()))) {
          query_.Verifier().RaiseErrorAt("Table correlation name " + table.Alias +
                                             " cannot be the target of a RIGHT OUTER JOIN that follows a "
                                             "LEFT OUTER JOIN",
                                         table.Line, table.Column);
        }
        ReRootJoin(query_, joins_, kLinkRight, s, true);
        joins_.RenumberSourceTables();
        // Turned round, the link is a LEFT one from the joined table: the
        // JOINs written after it narrow it now, before a later RIGHT link
        // is turned over it.
        NarrowOuterLinks();
        changed = true;
        break;
      }
    }
  }

  // Walks WHERE; returns what stays in it.
  TExpTokenPtr ExtractJoinConditions(TExpTokenPtr node) {
    if (!node) return node;
    if (IsNot(*node)) {
      if (Spans(*node)) return MoveToJoinCondition(std::move(node));
      return node;
    }
    if (IsAndOr(*node) && node->Code == ocOr) {
      if (Spans(*node)) return MoveToJoinCondition(std::move(node));
      return node;
    }
    if (IsAndOr(*node)) {
      TExpTokenPtr left = ExtractJoinConditions(node->TakeLeft());
      TExpTokenPtr right = ExtractJoinConditions(node->TakeRight());
      if (!left) return right;
      if (!right) return left;
      node->SetLeft(std::move(left));
      node->SetRight(std::move(right));
      return node;
    }
    if (IsComparison(*node) && node->Left() != nullptr && node->Right() != nullptr &&
        ContainsFieldReference(node->Left()) && ContainsFieldReference(node->Right())) {
      return ExtractColumnComparison(std::move(node));
    }
    if (Spans(*node)) return MoveToJoinCondition(std::move(node));
    return node;
  }

  // Each table keeps one incoming link: a second conditioned one is an
  // error, a second unconditioned one goes, and so does an unconditioned
  // link to the driver.
  void CheckJoinTargets() {
    for (std::size_t owner = 0; owner < joins_.SourceCount(); ++owner) {
      auto& links = joins_.Links[owner];
      for (std::size_t i = links.size(); i-- > 0;) {
        TJoinLink& link = *links[i];
        const bool other = OtherConditionedLinkTo(link);
        if (other && link.Condition) {
          const TExpToken& at = *link.Condition;
          query_.Verifier().RaiseErrorAt("Table correlation name " +
                                             run_.Sources[link.Target].Table->Alias +
                                             " is the target of multiple join conditions in "
                                             "the WHERE or JOIN clause",
                                         at.Line, at.Column);
        }
        if (!link.Condition && (other || link.Target == joins_.Driver)) {
          links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    // Two unconditioned links may still reach one table (a FROM chain
    // broken by a swap): the later one goes.
    std::vector<bool> reached(joins_.SourceCount(), false);
    for (std::size_t owner = 0; owner < joins_.SourceCount(); ++owner) {
      auto& links = joins_.Links[owner];
      for (std::size_t i = 0; i < links.size();) {
        if (reached[links[i]->Target] && !links[i]->Condition) {
          links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        reached[links[i]->Target] = true;
        ++i;
      }
    }
  }

  // The table with the lowest join order number drives.
  void ChooseDriver() {
    std::size_t best = 0;
    for (std::size_t s = 1; s < joins_.SourceCount(); ++s) {
      if (joins_.Number[s] < joins_.Number[best]) best = s;
    }
    joins_.Driver = best;
  }

  // What cannot stand as a tree is refused; an inner link reading a table
  // not yet positioned when its target is read hands its condition to the
  // join condition (it holds there as well).
  void Settle() {
    std::vector<int> incoming(joins_.SourceCount(), 0);
    for (const auto& links : joins_.Links) {
      for (const auto& link : links) ++incoming[link->Target];
    }
    for (std::size_t s = 0; s < joins_.SourceCount(); ++s) {
      if (incoming[s] != (s == joins_.Driver ? 0 : 1)) {
        query_.RaiseExecError("Internal error: join optimization error");
      }
    }
    joins_.RenumberSourceTables();
    if (joins_.Order.size() != joins_.SourceCount() || joins_.Order.front() != joins_.Driver) {
      query_.RaiseExecError("Internal error: join optimization error");
    }
    std::vector<TJoinLink*> outers;
    for (auto& links : joins_.Links) {
      for (auto& link : links) {
        // An inner link below an outer one as well: its condition cannot
        // go to the join condition, which would drop the outer row instead
        // of leaving it on NULLs.
        const bool outer = link->Kind == kLinkLeft ||
                           (link->Kind == kLinkInner && IsOuterJoinTarget(joins_, link->Target));
        if (outer && link->Condition && !ReadsOnlyPositioned(*link)) outers.push_back(link.get());
      }
    }
    for (TJoinLink* outer : outers) PlaceOuterCondition(*outer);
    for (auto& links : joins_.Links) {
      for (auto& link : links) {
        if (!link->Condition || ReadsOnlyPositioned(*link)) continue;
        if (link->Kind != kLinkInner) query_.RaiseExecError("Internal error: join optimization error");
        AndJoin(joins_.JoinCondition, std::move(link->Condition));
        link->Kind = kLinkChain;
      }
    }
  }

 private:
  bool ChangesRows() const {
    return query_.kind == SqlStatementKind::kUpdate || query_.kind == SqlStatementKind::kDelete;
  }

  // Up through inner and outer links (not the FROM chain) to the table
  // that owns the first of them.
  std::size_t RootOwner(std::size_t source) const {
    std::size_t root = source;
    for (std::size_t step = 0; step <= joins_.SourceCount(); ++step) {
      const TJoinLink* link = joins_.LinkTo(root);
      if (link == nullptr || link->Kind == kLinkChain) break;
      root = link->Owner;
    }
    return root;
  }

  bool Spans(const TExpToken& node) const {
    return HasSubQuery(node) || TablesOfExpression(run_, node).size() > 1;
  }

  TExpTokenPtr MoveToJoinCondition(TExpTokenPtr node) {
    AndJoin(joins_.JoinCondition, std::move(node));
    return nullptr;
  }

  TJoinLink* FindLink(std::uint8_t kind, std::size_t target) const {
    for (const auto& links : joins_.Links) {
      for (const auto& link : links) {
        if (link->Target == target && link->Kind == kind) return link.get();
      }
    }
    return nullptr;
  }

  // The link that joins the table: a JOIN clause's or WHERE's before the
  // FROM chain's (which goes when another reaches the table).
  TJoinLink* JoiningLink(std::size_t target) const {
    TJoinLink* chain = nullptr;
    for (const auto& links : joins_.Links) {
      for (const auto& link : links) {
        if (link->Target != target) continue;
        if (link->Kind != kLinkChain) return link.get();
        chain = link.get();
      }
    }
    return chain;
  }

  bool HasJoinLink(std::size_t owner, std::uint8_t kind, std::size_t target) const {
    return std::any_of(joins_.Links[owner].begin(), joins_.Links[owner].end(), [&](const auto& link) {
      return link->Target == target && link->Kind == kind;
    });
  }

  bool IsInnerTarget(std::size_t table) const { return FindLink(kLinkInner, table) != nullptr; }

  bool IsReachable(std::size_t from, std::size_t to) const {
    for (const auto& link : joins_.Links[from]) {
      if (!link->Condition) continue;
      if (link->Target == to || IsReachable(link->Target, to)) return true;
    }
    return false;
  }

  bool OtherConditionedLinkTo(const TJoinLink& link) const {
    for (const auto& links : joins_.Links) {
      for (const auto& other : links) {
        if (other.get() != &link && other->Target == link.Target && other->Condition) return true;
      }
    }
    return false;
  }

  void AddJoinLink(std::size_t owner, std::uint8_t kind, TExpTokenPtr condition, std::size_t target,
                   std::size_t clause = TJoinLink::kNoClause) {
    for (auto& link : joins_.Links[owner]) {
      if (link->Target != target || (link->Kind != kind && link->Kind != kLinkChain)) continue;
      if (!condition) return;
      link->Kind = kind;
      if (clause != TJoinLink::kNoClause) link->Clause = clause;
      AndJoin(link->Condition, std::move(condition));
      return;
    }
    auto link = std::make_unique<TJoinLink>();
    link->Owner = owner;
    link->Target = target;
    link->Kind = kind;
    link->Clause = clause;
    link->Condition = std::move(condition);
    joins_.Links[owner].push_back(std::move(link));
  }

  // The table the ON condition joins the clause's table to.
  std::size_t FindOwner(TExpToken& node, std::size_t joined) const {
    if (IsComparison(node) && node.Left() != nullptr && node.Right() != nullptr &&
        ContainsFieldReference(node.Left()) && ContainsFieldReference(node.Right())) {
      const std::vector<std::size_t> left = TablesOfExpression(run_, *node.Left());
      const std::vector<std::size_t> right = TablesOfExpression(run_, *node.Right());
      const auto other = [&](const std::vector<std::size_t>& tables) {
        for (std::size_t t : tables) {
          if (t != joined) return t;
        }
        return kNoSource;
      };
      const std::size_t fromLeft = other(left);
      if (fromLeft != kNoSource) return fromLeft;
      const std::size_t fromRight = other(right);
      // The owner's column first.
      if (fromRight != kNoSource) SwapComparison(node);
      return fromRight;
    }
    if (IsAndOr(node)) {
      const std::size_t left = FindOwner(*node.Left(), joined);
      const std::size_t right = FindOwner(*node.Right(), joined);
      if (left == kNoSource) return right;
      if (right == kNoSource) return left;
      return joins_.Number[left] >= joins_.Number[right] ? left : right;
    }
    if (IsNot(node) && node.Left() != nullptr) return FindOwner(*node.Left(), joined);
    if ((node.Kind == nkExtendedOperator || node.Kind == nkFunctionName || IsComparison(node))) {
      const TExpToken* first = node.ArgumentCount() > 0 ? node.GetArgument(0) : node.Left();
      if (first == nullptr || first->Kind != nkColumnName) return kNoSource;
      for (std::size_t t : TablesOfExpression(run_, node)) {
        if (t != joined) return t;
      }
    }
    return kNoSource;
  }

  // A comparison with columns on both sides.
  TExpTokenPtr ExtractColumnComparison(TExpTokenPtr node) {
    const std::vector<std::size_t> left = TablesOfExpression(run_, *node->Left());
    const std::vector<std::size_t> right = TablesOfExpression(run_, *node->Right());
    if (left.size() != 1 || right.size() != 1) {
      if (left.empty() || right.empty()) return node;
      return MoveToJoinCondition(std::move(node));
    }
    if (left == right) return node;
    // A column plus a constant, or any other expression, is no link.
    if (node->Left()->Kind != nkColumnName || node->Right()->Kind != nkColumnName) {
      return MoveToJoinCondition(std::move(node));
    }
    std::size_t a = left.front();
    std::size_t b = right.front();
    if (a == kNoSource || b == kNoSource) {
      query_.RaiseExecError("Internal error: cannot validate table correlation names involved in join");
    }
    if (joins_.Number[b] < joins_.Number[a]) {
      std::swap(a, b);
      SwapComparison(*node);
    }
    // Rows of an outer join's target stand with NULLs when nothing matches:
    // such a comparison holds over the combination, never as a link.
    if (HasJoinLink(a, kLinkLeft, b) || HasJoinLink(b, kLinkLeft, a) ||
        IsOuterJoinTarget(joins_, a) || IsOuterJoinTarget(joins_, b)) {
      return MoveToJoinCondition(std::move(node));
    }
    if (HasJoinLink(b, kLinkInner, a)) {
      std::swap(a, b);
      SwapComparison(*node);
    } else if (!HasJoinLink(a, kLinkInner, b) && IsInnerTarget(b)) {
      if (IsReachable(a, b) || IsInnerTarget(a)) return MoveToJoinCondition(std::move(node));
      if (ChangesRows() && a == joins_.Driver) {
        // The changed table keeps driving: B comes to own its inner link,
        // and A links to B.
        ReRootJoin(query_, joins_, kLinkInner, b);
        joins_.Driver = a;
        AddJoinLink(a, kLinkInner, std::move(node), b);
        joins_.RenumberSourceTables();
        query_.hasJoins = true;
        return nullptr;
      }
      std::swap(a, b);
      SwapComparison(*node);
      joins_.Number[b] = static_cast<std::uint16_t>(joins_.Number[a] + 1);
      RenumberLinkTargets(b);
    }
    AddJoinLink(a, kLinkInner, std::move(node), b);
    query_.hasJoins = true;
    return nullptr;
  }

  void RenumberLinkTargets(std::size_t table, int depth = 0) {
    if (depth > static_cast<int>(joins_.SourceCount())) return;
    for (const auto& link : joins_.Links[table]) {
      joins_.Number[link->Target] = static_cast<std::uint16_t>(joins_.Number[table] + 1);
      RenumberLinkTargets(link->Target, depth + 1);
    }
  }

  // An outer link, or an inner link below one, whose condition reads
  // tables not yet positioned when its target is read (a RIGHT JOIN's
  // condition, or an inner join's, turned round over tables joined before
  // it). A part that reads tables joined below the target through inner
  // links only holds as well on the inner link to the deepest of them: the
  // link finds a row when its target's whole inner subtree matches. A part
  // that reads a table under another branch stays, and where the two
  // branches part, the branch down to this link moves after the other (an
  // owner's links are independent; only their order of reading changes).
  // Anything else has no join tree.
  void PlaceOuterCondition(TJoinLink& outer) {
    std::vector<TExpTokenPtr> parts;
    SplitAnd(std::move(outer.Condition), parts);
    // The link of `owner` under which the table lies, through links of the
    // given kinds only (any kind when inner is false); nullptr: none.
    const auto linkUnder = [&](std::size_t table, std::size_t owner, bool inner) -> TJoinLink* {
      for (std::size_t steps = 0, at = table; steps <= joins_.SourceCount(); ++steps) {
        TJoinLink* link = joins_.LinkTo(at);
        if (link == nullptr || (inner && link->Kind != kLinkInner)) return nullptr;
        if (link->Owner == owner) return link;
        at = link->Owner;
      }
      return nullptr;
    };
    for (TExpTokenPtr& part : parts) {
      std::size_t deepest = outer.Target;
      bool stays = false;
      for (std::size_t t : TablesOfExpression(run_, *part)) {
        if (t == outer.Target || joins_.Number[t] < joins_.Number[outer.Target]) continue;
        if (linkUnder(t, outer.Target, true) != nullptr) {
          if (joins_.Number[t] > joins_.Number[deepest]) deepest = t;
          continue;
        }
        // The nearest table above the link that the table lies under too:
        // there the path down to this link goes after the path to it.
        TJoinLink* path = &outer;
        TJoinLink* sibling = nullptr;
        for (std::size_t steps = 0; path != nullptr && steps <= joins_.SourceCount(); ++steps) {
          sibling = linkUnder(t, path->Owner, false);
          if (sibling != nullptr) break;
          path = joins_.LinkTo(path->Owner);
        }
        if (path == nullptr || sibling == nullptr || sibling == path) {
          query_.RaiseExecError("Internal error: join optimization error");
        }
        auto& siblings = joins_.Links[path->Owner];
        const auto at = [&](const TJoinLink* link) {
          return std::find_if(siblings.begin(), siblings.end(), [&](const auto& l) { return l.get() == link; });
        };
        auto pathAt = at(path);
        if (pathAt < at(sibling)) {
          std::unique_ptr<TJoinLink> moved = std::move(*pathAt);
          siblings.erase(pathAt);
          siblings.insert(at(sibling) + 1, std::move(moved));
        }
        stays = true;
      }
      if (stays && deepest != outer.Target) query_.RaiseExecError("Internal error: join optimization error");
      if (deepest == outer.Target) {
        AndJoin(outer.Condition, std::move(part));
      } else {
        AndJoin(joins_.LinkTo(deepest)->Condition, std::move(part));
      }
    }
    joins_.RenumberSourceTables();
  }

  bool ReadsOnlyPositioned(const TJoinLink& link) const {
    for (std::size_t t : TablesOfExpression(run_, *link.Condition)) {
      if (t != link.Target && joins_.Number[t] >= joins_.Number[link.Target]) return false;
    }
    return true;
  }

  TDataQuery& query_;
  TSelectRun& run_;
  TJoinPlan& joins_;
};

}  // namespace

std::vector<std::size_t> TablesOfExpression(const TSelectRun& run, const TExpToken& tree) {
  std::vector<std::size_t> found;
  std::vector<const TExpToken*> stack{&tree};
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    const std::size_t source = SourceOfColumn(run, *node);
    if (source != kNoSource && std::find(found.begin(), found.end(), source) == found.end()) {
      found.push_back(source);
    }
    // The columns inside a sub-query belong to its own tables.
    if (node->Kind == nkColumnName) continue;
    ForEachChild(*node, [&](const TExpToken& child) { stack.push_back(&child); });
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool IsOuterJoinTarget(const TJoinPlan& joins, std::size_t source) {
  std::size_t current = source;
  for (std::size_t step = 0; step <= joins.SourceCount(); ++step) {
    const TJoinLink* inner = nullptr;
    for (const auto& links : joins.Links) {
      for (const auto& link : links) {
        if (link->Target != current) continue;
        if (link->Kind == kLinkLeft) return true;
        if (link->Kind == kLinkInner) inner = link.get();
      }
    }
    if (inner == nullptr) return false;
    current = inner->Owner;
  }
  return false;
}

std::unique_ptr<TJoinPlan> BuildJoinPlan(TDataQuery& query, TSelectRun& run, TExpTokenPtr& where) {
  TSelectPlan& plan = run.Plan();
  auto joins = std::make_unique<TJoinPlan>();
  const std::size_t count = run.Sources.size();
  joins->Links.resize(count);
  joins->Number.resize(count);
  joins->Order.resize(count);
  std::iota(joins->Order.begin(), joins->Order.end(), std::size_t{0});
  for (std::size_t i = 0; i < count; ++i) {
    joins->Number[i] = static_cast<std::uint16_t>(i + 1);
    joins->ColumnOwners.push_back(run.Sources[i].Cursor.get());
  }
  TJoinBuilder builder(query, run, *joins);
  builder.BuildChainLinks();
  builder.BuildJoinClauseLinks();
  builder.NarrowOuterLinks();
  builder.CheckRightOuterTargets();
  where = builder.ExtractJoinConditions(std::move(where));
  builder.ChooseDriver();
  builder.CheckJoinTargets();
  builder.Settle();
  for (const TResultColumn& column : plan.Columns) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!column.Calculated && CompareNames(run.Sources[i].Table->Alias, column.TableAlias) == 0) at = i;
    }
    joins->ColumnSource.push_back(at);
  }
  joins->CheckInvariants();
  return joins;
}

}  // namespace korvel
