/*
 * Builds five small expression trees by hand and passes each to the caller's save function twice,
 * once per kind numbering. The node helpers make the leaves and operators, parents take ownership
 * of their children, and the writer puts a byte before each saved tree whose bit 0 names the
 * numbering, as the reader target expects. The current form must be saved first, because the
 * conversion to the older kinds changes the tree itself.
 */
#include <utility>

#include "expressions/exp_token.h"
#include "expressions/tree_stream.h"
#include "fuzz/expression_tree_input.h"

namespace korvel::fuzz {

namespace {

TExpTokenPtr Column(const char* name) {
  auto node = NewExpToken(nkColumnName, 0, name);
  node->ColumnName = name;
  node->DataType = 1;
  node->SetSize(21);
  return node;
}

TExpTokenPtr Integer(std::int32_t value) {
  auto node = NewExpToken(nkConstantValue, 0, std::to_string(value));
  node->SetIntegerValue(value);
  return node;
}

TExpTokenPtr Text(const std::string& text) {
  auto node = NewExpToken(nkConstantValue, 0, "'" + text + "'");
  node->SetStringValue(text);
  return node;
}

TExpTokenPtr Node(TExpNodeKind kind, TExpCode code, const char* text) {
  return NewExpToken(kind, code, text);
}

std::vector<TExpTokenPtr> SeedTrees() {
  std::vector<TExpTokenPtr> trees;
  trees.push_back(Integer(5));
  {
    // NOT (Name = 'abc' AND Code IN (1, 2)) mixes operands held as left and right with an argument
    // list. IN takes the tested column as its first argument.
    auto equal = Node(nkBinaryOperator, ocEqual, "=");
    equal->SetLeft(Column("Name"));
    equal->SetRight(Text("abc"));
    auto in = Node(nkExtendedOperator, pcIn, "IN");
    in->AddArgument(Column("Code"));
    in->AddArgument(Integer(1));
    in->AddArgument(Integer(2));
    auto both = Node(nkBinaryOperator, ocAnd, "AND");
    both->SetLeft(std::move(equal));
    both->SetRight(std::move(in));
    auto root = Node(nkUnaryOperator, ocNot, "NOT");
    root->SetLeft(std::move(both));
    trees.push_back(std::move(root));
  }
  {
    // Reads as CASE WHEN X = 1 THEN 'a' ELSE NULL: conditions and results sit in two parallel
    // lists, and the extra last result is the ELSE.
    auto when = Node(nkFunctionName, fcCaseWhenList, "");
    auto condition = Node(nkBinaryOperator, ocEqual, "=");
    condition->SetLeft(Column("X"));
    condition->SetRight(Integer(1));
    when->AddArgument(std::move(condition));
    auto results = Node(nkFunctionName, fcCaseResultList, "");
    results->AddArgument(Text("a"));
    auto otherwise = Node(nkConstantValue, 0, "NULL");
    otherwise->IsNull = true;
    results->AddArgument(std::move(otherwise));
    auto root = Node(nkFunctionName, fcCase, "CASE");
    root->AddArgument(std::move(when));
    root->AddArgument(std::move(results));
    trees.push_back(std::move(root));
  }
  {
    auto root = Node(nkFunctionName, fcNullIf, "NULLIF");
    root->AddArgument(Column("A"));
    root->AddArgument(Text("b"));
    // NULLIF gets a third argument after its two operands, a Boolean constant with no text.
    auto work = Node(nkConstantValue, 0, "");
    work->SetBooleanValue(false);
    root->AddArgument(std::move(work));
    trees.push_back(std::move(root));
  }
  {
    TExpTokenPtr chain = Integer(0);
    // Nests 39 additions to the left, ((0 + 1) + 2) and so on up to 39, so the reader has to
    // follow a long run of left children.
    for (int i = 1; i < 40; ++i) {
      auto add = Node(nkBinaryOperator, ocAdd, "+");
      add->SetLeft(std::move(chain));
      add->SetRight(Integer(i));
      chain = std::move(add);
    }
    trees.push_back(std::move(chain));
  }
  return trees;
}

}  // namespace

void WriteExpressionTreeSeeds(
    const std::function<void(const std::string&, const std::vector<std::uint8_t>&)>& save) {
  int n = 0;
  for (auto& tree : SeedTrees()) {
    std::vector<std::uint8_t> buffer;
    (void)SaveExpressionTree(tree.get(), buffer);
    std::vector<std::uint8_t> current{0};
    current.insert(current.end(), buffer.begin(), buffer.end());
    save("tree" + std::to_string(n), current);
    ToStreamKinds(tree.get());
    (void)SaveExpressionTree(tree.get(), buffer);
    std::vector<std::uint8_t> old{1};
    old.insert(old.end(), buffer.begin(), buffer.end());
    save("tree" + std::to_string(n) + "_old", old);
    ++n;
  }
}

}  // namespace korvel::fuzz
