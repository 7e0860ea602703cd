// Small rewrites and tests of prepared trees used by the filter analysis and
// SQL. Every walk keeps its own stack, so no depth reaches the call stack.

#include <functional>
#include <vector>

#include "expressions/prepare.h"

namespace korvel {

namespace {

// Relies on the aggregate codes lying side by side from fcSum to fcStdDev: a function code placed
// between them would count as an aggregate in each search below.
bool IsAggregateCall(const TExpToken& node) {
  return node.Kind == nkFunctionName && node.Code >= fcSum && node.Code <= fcStdDev;
}

// Which children a search descends into.
struct TSearchRule {
  bool UnaryOperand = true;      // the operand of kind 1
  bool BinaryOperands = true;    // both operands of kind 2
  bool CompareOperands = true;   // both operands of kind 3
  bool SkipAggregates = false;   // no descent below an aggregate call
};

// True when some node reached by the rule satisfies found.
bool Search(const TExpToken* tree, const TSearchRule& rule,
            const std::function<bool(const TExpToken&)>& found) {
  // Nodes wait here instead of on the call stack. Right operands and later arguments are popped
  // first, so the walk is not in reading order; that is harmless because the answer is just
  // whether a match exists.
  std::vector<const TExpToken*> pending;
  if (tree != nullptr) pending.push_back(tree);
  while (!pending.empty()) {
    const TExpToken& node = *pending.back();
    pending.pop_back();
    // The node is tested before the rule is applied to it, so a rule limits what lies below a node
    // and does not hide the node itself. An aggregate call can therefore still be found when
    // SkipAggregates is set.
    if (found(node)) return true;
    if (rule.SkipAggregates && IsAggregateCall(node)) continue;
    switch (node.Kind) {
      case nkUnaryOperator:
        if (rule.UnaryOperand && node.Left()) pending.push_back(node.Left());
        break;
      case nkBinaryOperator:
      case nkCompareOperator: {
        const bool descend =
            node.Kind == nkBinaryOperator ? rule.BinaryOperands : rule.CompareOperands;
        if (descend) {
          if (node.Left()) pending.push_back(node.Left());
          if (node.Right()) pending.push_back(node.Right());
        }
        break;
      }
      // The three operand switches do not reach here: arguments of predicates and functions are
      // searched under any rule, unless the node is an aggregate and SkipAggregates stopped the
      // walk above.
      case nkExtendedOperator:
      case nkFunctionName:
        for (int i = 0; i < node.ArgumentCount(); ++i) {
          if (node.GetArgument(i)) pending.push_back(node.GetArgument(i));
        }
        break;
      default:
        break;
    }
  }
  return false;
}

bool IsColumn(const TExpToken& node) { return node.Kind == nkColumnName; }

// The link of parent that owns child: operand or argument.
enum class TLinkKind : std::uint8_t { None, Left, Right, Argument };
// Index has a meaning for Argument alone and stays -1 for the other kinds.
struct TLink {
  TLinkKind Kind = TLinkKind::None;
  int Index = -1;
};

// Compares addresses, not contents, so two equal subtrees under one parent are told apart. A
// result of None means that the child's parent link does not match what the parent owns.
TLink FindLink(const TExpToken& parent, const TExpToken& child) {
  if (parent.Left() == &child) return {TLinkKind::Left, -1};
  if (parent.Right() == &child) return {TLinkKind::Right, -1};
  for (int i = 0; i < parent.ArgumentCount(); ++i) {
    if (parent.GetArgument(i) == &child) return {TLinkKind::Argument, i};
  }
  return {};
}

// The link must not be None: it would fall into the default branch and ask for argument -1.
// ExchangeSubtrees rules that out before it calls.
TExpTokenPtr TakeLink(TExpToken& parent, TLink link) {
  switch (link.Kind) {
    case TLinkKind::Left:
      return parent.TakeLeft();
    case TLinkKind::Right:
      return parent.TakeRight();
    default:
      return parent.TakeArgument(link.Index);
  }
}

void PutLink(TExpToken& parent, TLink link, TExpTokenPtr node) {
  switch (link.Kind) {
    case TLinkKind::Left:
      parent.SetLeft(std::move(node));
      break;
    case TLinkKind::Right:
      parent.SetRight(std::move(node));
      break;
    default:
      parent.SetArgument(link.Index, std::move(node));
      break;
  }
}

// True when inner lies in the subtree of outer (outer itself included),
// following parent links up from inner.
bool LiesWithin(const TExpToken& inner, const TExpToken& outer) {
  // Costs one step per level above inner, and needs the Parent links to be set all the way up.
  for (const TExpToken* node = &inner; node != nullptr; node = node->Parent) {
    if (node == &outer) return true;
  }
  return false;
}

}  // namespace

// Mirrors for exchanged operands and does not negate: a > b becomes b < a, not a <= b. Codes that
// read the same both ways, such as equality, come back unchanged.
TExpCode MirrorComparisonOperator(TExpCode code) {
  switch (code) {
    case ocGreater:
      return ocLess;
    case ocLess:
      return ocGreater;
    case ocGreaterOrEqual:
      return ocLessOrEqual;
    case ocLessOrEqual:
      return ocGreaterOrEqual;
    default:
      return code;
  }
}

TExpToken& SwapOperands(TExpToken& node) {
  // Both operands are taken out before either is put back, so no setter replaces an operand that
  // the node still owns. The operator stays as it is, which changes the meaning of one that does
  // not commute.
  TExpTokenPtr left = node.TakeLeft();
  TExpTokenPtr right = node.TakeRight();
  node.SetLeft(std::move(right));
  node.SetRight(std::move(left));
  return node;
}

// Keeps the truth value: 5 < x becomes x > 5, with code, sign and operands changed together.
TExpToken& SwapComparison(TExpToken& node) {
  const TExpCode mirrored = MirrorComparisonOperator(node.Code);
  // The sign shown for the node (messages, SQL text) follows the operator.
  const TOperatorCodeInfo* before = FindOperatorCode(node.Kind, node.Code);
  const TOperatorCodeInfo* after = FindOperatorCode(node.Kind, mirrored);
  // Text is replaced just when it is the table's own sign for the old code; any other wording is
  // kept. The test needs the old code, so it comes before node.Code is assigned.
  if (before != nullptr && after != nullptr && node.Text == before->Text) {
    node.Text = std::string(after->Text);
  }
  node.Code = mirrored;
  return SwapOperands(node);
}

bool ExchangeSubtrees(TExpToken& a, TExpToken& b) {
  if (&a == &b || a.Parent == nullptr || b.Parent == nullptr) return false;
  // Exchanging a node with its own ancestor would make a subtree own itself, so nested nodes are
  // refused.
  if (LiesWithin(a, b) || LiesWithin(b, a)) return false;
  TExpToken& parentA = *a.Parent;
  TExpToken& parentB = *b.Parent;
  // Both links are found before anything is detached, so a false result leaves both trees as they
  // were.
  const TLink linkA = FindLink(parentA, a);
  const TLink linkB = FindLink(parentB, b);
  if (linkA.Kind == TLinkKind::None || linkB.Kind == TLinkKind::None) return false;
  // Both slots are emptied before either is filled. The two parents may be one node, as when the
  // operands of a single operator are exchanged, and the links found above must still name the
  // right slots then.
  TExpTokenPtr ownedA = TakeLink(parentA, linkA);
  TExpTokenPtr ownedB = TakeLink(parentB, linkB);
  PutLink(parentA, linkA, std::move(ownedB));
  PutLink(parentB, linkB, std::move(ownedA));
  // The parents come from the references saved above, because a.Parent is overwritten here before
  // b needs its old value.
  a.Parent = &parentB;
  b.Parent = &parentA;
  return true;
}

// The existing tree becomes the left operand, so joining a, b and c in turn gives (a AND b) AND c.
// An empty condition changes nothing, and an empty tree simply becomes the condition.
void AndJoin(TExpTokenPtr& tree, TExpTokenPtr condition) {
  if (!condition) return;
  if (!tree) {
    // The condition may have been cut from another tree; as a root it must not keep a link to its
    // former parent.
    condition->Parent = nullptr;
    tree = std::move(condition);
    return;
  }
  auto node = NewExpToken(nkBinaryOperator, ocAnd, "AND");
  node->SetBooleanValue(false);
  // The parent links are set while both pointers still hold their nodes; after the moves below
  // they are empty.
  tree->Parent = node.get();
  condition->Parent = node.get();
  node->SetLeft(std::move(tree));
  node->SetRight(std::move(condition));
  tree = std::move(node);
}

bool ContainsNotOperator(const TExpToken* tree) {
  TSearchRule rule;
  // A NOT is matched where the walk meets it, but nothing below a unary operator is searched, so a
  // NOT under a minus sign is not reported.
  rule.UnaryOperand = false;
  return Search(tree, rule, [](const TExpToken& node) {
    return node.Kind == nkUnaryOperator && node.Code == ocNot;
  });
}

bool ContainsFieldReference(const TExpToken* tree) { return Search(tree, {}, IsColumn); }

// For SUM(x) + y the answer is true because of y; for SUM(x) alone it is false.
bool ContainsFieldOutsideAggregate(const TExpToken* tree) {
  TSearchRule rule;
  rule.SkipAggregates = true;
  return Search(tree, rule, IsColumn);
}

bool ContainsConstant(const TExpToken* tree) {
  // A packed IN list holds constants too.
  return Search(tree, {}, [](const TExpToken& node) {
    return node.Kind == nkConstantValue || node.List != nullptr;
  });
}

bool ContainsTextSearch(const TExpToken* tree) {
  return Search(tree, {}, [](const TExpToken& node) { return IsTextSearch(&node); });
}

bool ContainsAggregate(const TExpToken* tree) {
  TSearchRule rule;
  // Aggregates inside a comparison do not count: SUM(x) + 1 gives true, SUM(x) > 5 gives false.
  rule.CompareOperands = false;
  return Search(tree, rule, IsAggregateCall);
}

bool IsCaseFunction(const TExpToken* node) {
  return node != nullptr && node->Kind == nkFunctionName &&
         (node->Code == fcUpper || node->Code == fcLower);
}

// True for UPPER(name) but not for UPPER over a constant or a nested expression.
bool IsCaseFunctionOfColumn(const TExpToken* node) {
  if (!IsCaseFunction(node) || node->ArgumentCount() != 1) return false;
  const TExpToken* argument = node->GetArgument(0);
  return argument != nullptr && argument->Kind == nkColumnName;
}

bool IsTextSearch(const TExpToken* node) {
  return node != nullptr && node->Kind == nkFunctionName && node->Code == fcTextSearch;
}

}  // namespace korvel
