// PrepareExpression: the evaluation copy of a verified tree (see prepare.h).

#include "expressions/prepare.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "expressions/constant_list.h"
#include "expressions/operators.h"
#include "foundation/native_value.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

bool IsComparisonCode(TExpCode code) { return code >= ocEqual && code <= ocLessOrEqual; }

bool IsTextType(const TExpToken& node) {
  return node.DataType == dtString || (node.DataType == dtBlob && node.SubType == sbtMemo);
}

// A constant holding a text that preparation may read as a pattern.
bool IsTextConstant(const TExpToken* node) {
  return node != nullptr && node->Kind == nkConstantValue && node->DataType == dtString &&
         !node->IsNull;
}

// The text of a string constant, up to its terminator and within its size.
std::string ConstantText(const TExpToken& node) {
  const auto size = static_cast<std::size_t>(node.DataSize() > 0 ? node.DataSize() : 0);
  const auto* bytes = reinterpret_cast<const char*>(node.Value());
  std::size_t length = 0;
  while (length < size && bytes[length] != '\0') ++length;
  return std::string(bytes, length);
}

// Cuts a string constant to text (size = length + 1), keeping its attributes.
void CutConstant(TExpToken& node, const std::string& text) {
  node.SetValueBytes(text.data(), static_cast<std::int32_t>(text.size()));
  node.SetSize(static_cast<std::int32_t>(text.size()) + 1);
  node.Value()[text.size()] = 0;
}

// A node's attributes and value without its children.
TExpTokenPtr CopyNode(const TExpToken& source) {
  auto node = std::make_unique<TExpToken>();
  node->Assign(source);
  return node;
}

TExpTokenPtr TrueConstant() {
  auto node = NewExpToken(nkConstantValue, 0, "TRUE");
  node->SetBooleanValue(true);
  return node;
}

// A NULL constant of the type of `like`.
TExpTokenPtr NullConstantLike(const TExpToken& like) {
  auto node = NewExpToken(nkConstantValue, 0, "NULL");
  node->DataType = like.DataType;
  node->SubType = like.SubType;
  node->Scale = like.Scale;
  node->SetSize(like.DataSize());
  node->IsNull = true;
  return node;
}

[[noreturn]] void RaiseMalformed(const TExpToken& node) {
  TErrorContext context;
  context.DetailText = "Invalid expression node (kind " + std::to_string(node.Kind) + ") in " +
                       "expression '" + node.Text + "'";
  GetDataEngine().RaiseDataEngineError(KORVEL_SQLPARSE, context);
}

class TPreparer {
 public:
  TPreparer(const TExpToken& tree, const TEvaluationContext& context, TPrepareOptions options,
            TPreparedValues* values)
      : context_(context), options_(options), values_(values) {
    MarkFieldReferences(tree);
  }

  TExpTokenPtr Prepare(const TExpToken& node);

 private:
  std::shared_ptr<const TConstantList> FoldList(const std::shared_ptr<const TConstantList>& list,
                                                const TExpToken& target);
  bool References(const TExpToken* node) const {
    return node != nullptr && withColumns_.contains(node);
  }

  // Prepared when it references a column, else folded against target.
  TExpTokenPtr PrepareOrFold(const TExpToken& node, const TExpToken& target) {
    if (!References(&node)) return Fold(target, node);
    const int matchAllBefore = matchAll_;
    TExpTokenPtr prepared = Prepare(node);
    // A "*" that matches everything took the only column away: fold now what
    // a second preparation would fold, so that it changes nothing.
    if (matchAll_ != matchAllBefore && !ContainsFieldReference(prepared.get())) {
      if (values_ != nullptr) values_->Refolded = true;
      return FoldConstant(target, *prepared, context_);
    }
    return prepared;
  }
  // FoldConstant of a subtree of the input, recorded.
  TExpTokenPtr Fold(const TExpToken& target, const TExpToken& node) {
    TExpTokenPtr folded = FoldConstant(target, node, context_);
    if (values_ != nullptr) values_->Leaves.push_back({&node, &target, folded.get()});
    return folded;
  }
  // A value of the tree that decides its shape.
  void ReadValue(const TExpToken* node) {
    if (values_ != nullptr && node != nullptr) values_->ValuesRead.push_back(node);
  }
  TExpTokenPtr PrepareOrFold(const TExpToken& node) { return PrepareOrFold(node, node); }

  static void SetLeft(TExpToken& parent, TExpTokenPtr child) {
    if (child) child->Parent = &parent;
    parent.SetLeft(std::move(child));
  }
  static void SetRight(TExpToken& parent, TExpTokenPtr child) {
    if (child) child->Parent = &parent;
    parent.SetRight(std::move(child));
  }
  static void AddArgument(TExpToken& parent, TExpTokenPtr child) {
    if (child) child->Parent = &parent;
    parent.AddArgument(std::move(child));
  }

  // Every node under which a column node stands (itself included), in one
  // walk: the per-node tests of preparation then cost nothing.
  void MarkFieldReferences(const TExpToken& tree);

  TExpTokenPtr PrepareComparison(const TExpToken& node);
  TExpTokenPtr PrepareCompareOperator(const TExpToken& node);
  TExpTokenPtr PreparePredicate(const TExpToken& node);
  TExpTokenPtr PrepareLike(const TExpToken& node);
  TExpTokenPtr PrepareFunction(const TExpToken& node);
  // Turns a kind-2 or kind-3 comparison into TRUE = TRUE (or TRUE <> TRUE).
  void MakeTrueComparison(TExpToken& node);

  const TEvaluationContext& context_;
  TPrepareOptions options_;
  TPreparedValues* values_;
  std::unordered_set<const TExpToken*> withColumns_;
  // Comparisons made TRUE = TRUE so far.
  int matchAll_ = 0;
};

void TPreparer::MarkFieldReferences(const TExpToken& tree) {
  // Post-order with an explicit stack: a node is marked after its children.
  struct TStep {
    const TExpToken* Node;
    bool ChildrenDone;
  };
  std::vector<TStep> pending{{&tree, false}};
  while (!pending.empty()) {
    TStep step = pending.back();
    pending.pop_back();
    const TExpToken& node = *step.Node;
    if (!step.ChildrenDone) {
      pending.push_back({&node, true});
      if (node.Left()) pending.push_back({node.Left(), false});
      if (node.Right()) pending.push_back({node.Right(), false});
      for (int i = 0; i < node.ArgumentCount(); ++i) {
        if (node.GetArgument(i)) pending.push_back({node.GetArgument(i), false});
      }
      continue;
    }
    bool marked = node.Kind == nkColumnName || References(node.Left()) || References(node.Right());
    for (int i = 0; !marked && i < node.ArgumentCount(); ++i) {
      marked = References(node.GetArgument(i));
    }
    if (marked) withColumns_.insert(&node);
  }
}

TExpTokenPtr TPreparer::Prepare(const TExpToken& node) {
  switch (node.Kind) {
    case nkUnaryOperator: {
      if (node.Left() == nullptr || !References(node.Left())) return Fold(node, node);
      const int matchAllBefore = matchAll_;
      auto copy = CopyNode(node);
      SetLeft(*copy, Prepare(*node.Left()));
      if (matchAll_ != matchAllBefore && !ContainsFieldReference(copy.get())) {
        if (values_ != nullptr) values_->Refolded = true;
        return FoldConstant(node, *copy, context_);
      }
      return copy;
    }
    case nkBinaryOperator: {
      if (IsComparisonCode(node.Code)) return PrepareComparison(node);
      if (node.Left() == nullptr || node.Right() == nullptr) RaiseMalformed(node);
      auto copy = CopyNode(node);
      SetLeft(*copy, PrepareOrFold(*node.Left()));
      SetRight(*copy, PrepareOrFold(*node.Right()));
      return copy;
    }
    case nkCompareOperator:
      return PrepareCompareOperator(node);
    case nkExtendedOperator:
      return PreparePredicate(node);
    case nkColumnName:
      return CopyNode(node);
    case nkConstantValue: {
      auto copy = CopyNode(node);
      if (values_ != nullptr) values_->Leaves.push_back({&node, nullptr, copy.get()});
      return copy;
    }
    case nkFunctionName:
      return PrepareFunction(node);
    default:
      RaiseMalformed(node);
  }
}

void TPreparer::MakeTrueComparison(TExpToken& node) {
  ++matchAll_;
  node.Kind = nkBinaryOperator;
  node.CompareLength = 0;
  SetLeft(node, TrueConstant());
  SetRight(node, TrueConstant());
}

TExpTokenPtr TPreparer::PrepareComparison(const TExpToken& node) {
  const TExpToken* left = node.Left();
  const TExpToken* right = node.Right();
  if (left == nullptr || right == nullptr) RaiseMalformed(node);
  auto copy = CopyNode(node);
  if (IsCaseFunctionOfColumn(left) && IsCaseFunction(right) && left->Code == right->Code) {
    copy->CaseInsensitive = true;
  }
  SetLeft(*copy, Prepare(*left));
  SetRight(*copy, PrepareOrFold(*right, *left));
  copy->CompareLength = 0;

  TExpToken& newRight = *copy->Right();
  const bool equality = node.Code == ocEqual || node.Code == ocNotEqual;
  // Only a text compared with a text constant turns into a text comparison
  // of kind 3; a NULL constant holds no pattern.
  if (!equality || !IsTextConstant(&newRight) || !IsTextType(*copy->Left())) return copy;
  ReadValue(&newRight);
  const std::string text = ConstantText(newRight);
  std::string prefix;
  const bool pattern = IsPrefixPattern(text, '*', '\0', &prefix);
  if (!options_.CaseInsensitive && !pattern) return copy;
  copy->Kind = nkCompareOperator;
  copy->CaseInsensitive = options_.CaseInsensitive;
  if (!pattern || options_.NoPartialCompare) return copy;
  if (prefix.empty()) {
    // Every value passes (fails, for <>): the filter's "match all".
    MakeTrueComparison(*copy);
    return copy;
  }
  copy->CompareLength = static_cast<std::int32_t>(prefix.size());
  CutConstant(newRight, prefix);
  return copy;
}

TExpTokenPtr TPreparer::PrepareCompareOperator(const TExpToken& node) {
  // Already prepared: copied as it stands, its operands prepared again (which
  // leaves them equal).
  const TExpToken* left = node.Left();
  const TExpToken* right = node.Right();
  if (left == nullptr || right == nullptr) RaiseMalformed(node);
  auto copy = CopyNode(node);
  SetLeft(*copy, Prepare(*left));
  SetRight(*copy, PrepareOrFold(*right, *left));
  return copy;
}

TExpTokenPtr TPreparer::PreparePredicate(const TExpToken& node) {
  if (node.Code == pcLike || node.Code == pcNotLike) return PrepareLike(node);
  const int count = node.ArgumentCount();
  for (int i = 0; i < count; ++i) {
    if (node.GetArgument(i) == nullptr) RaiseMalformed(node);
  }
  auto copy = CopyNode(node);
  if (node.Code == pcInSelect || node.Code == pcNotInSelect) {
    for (int i = 0; i < count; ++i) AddArgument(*copy, Prepare(*node.GetArgument(i)));
    return copy;
  }
  if (count == 0) return copy;
  const TExpToken& value = *node.GetArgument(0);
  if (node.Code == pcIn || node.Code == pcNotIn || node.Code == pcBetween ||
      node.Code == pcNotBetween) {
    bool sameCase = IsCaseFunctionOfColumn(&value) && count > 1;
    for (int i = 1; sameCase && i < count; ++i) {
      const TExpToken* other = node.GetArgument(i);
      sameCase = IsCaseFunction(other) && other->Code == value.Code;
    }
    if (sameCase) copy->CaseInsensitive = true;
  }
  AddArgument(*copy, Prepare(value));
  if (node.List) {
    copy->List = FoldList(node.List, value);
    return copy;
  }
  for (int i = 1; i < count; ++i) {
    AddArgument(*copy, PrepareOrFold(*node.GetArgument(i), value));
  }
  return copy;
}

// Each packed value folded against the tested one, as a list item's node
// would be; the list itself is shared when folding changed no value.
std::shared_ptr<const TConstantList> TPreparer::FoldList(
    const std::shared_ptr<const TConstantList>& list, const TExpToken& target) {
  std::shared_ptr<TConstantList> folded;
  TExpToken item;
  for (std::size_t i = 0; i < list->Count(); ++i) {
    list->Load(i, item);
    item.Query = target.Query;
    item.Owner = target.Owner;
    const TExpTokenPtr made = FoldConstant(target, item, context_);
    const bool same = made->Kind == nkConstantValue && made->Left() == nullptr &&
                      made->Right() == nullptr && made->ArgumentCount() == 0 &&
                      made->DataType == item.DataType && made->SubType == item.SubType &&
                      made->Scale == item.Scale && made->IsNull == item.IsNull &&
                      made->ConversionFailed == item.ConversionFailed &&
                      made->DataSize() == item.DataSize() && made->Text == item.Text &&
                      (item.DataSize() == 0 ||
                       std::memcmp(made->Value(), item.Value(),
                                   static_cast<std::size_t>(item.DataSize())) == 0);
    if (!folded && !same) {
      folded = std::make_shared<TConstantList>();
      TExpToken earlier;
      for (std::size_t j = 0; j < i; ++j) {
        list->Load(j, earlier);
        folded->Add(earlier);
      }
    }
    if (folded) {
      // The folded value keeps the item's place in the text.
      made->Line = item.Line;
      made->Column = item.Column;
      folded->Add(*made);
    }
  }
  if (!folded) return list;
  folded->Trim();
  return folded;
}

TExpTokenPtr TPreparer::PrepareLike(const TExpToken& node) {
  const TExpToken* value = node.GetArgument(0);
  const TExpToken* pattern = node.GetArgument(1);
  if (value == nullptr || pattern == nullptr) RaiseMalformed(node);
  const TExpToken* escapeArgument = node.GetArgument(2);
  if (node.ArgumentCount() > 2 && escapeArgument == nullptr) RaiseMalformed(node);

  auto copy = CopyNode(node);
  if (IsCaseFunctionOfColumn(value) && IsCaseFunction(pattern) && value->Code == pattern->Code) {
    copy->CaseInsensitive = true;
  }
  TExpTokenPtr newValue = Prepare(*value);
  TExpTokenPtr newPattern = PrepareOrFold(*pattern, *value);
  TExpTokenPtr newEscape;
  if (escapeArgument != nullptr) newEscape = PrepareOrFold(*escapeArgument);

  // The escape must be known now for the pattern to be read now.
  bool knownEscape = true;
  char escape = '\0';
  ReadValue(newEscape.get());
  ReadValue(newPattern.get());
  if (newEscape) {
    if (newEscape->Kind != nkConstantValue) {
      knownEscape = false;
    } else if (!newEscape->IsNull && newEscape->DataSize() > 0) {
      escape = static_cast<char>(newEscape->Value()[0]);
    }
  }
  std::string prefix;
  bool rewrite = knownEscape && IsTextConstant(newPattern.get()) && IsTextType(*value);
  if (rewrite) {
    const std::string text = ConstantText(*newPattern);
    rewrite = text.find('_') == std::string::npos && IsPrefixPattern(text, '%', escape, &prefix);
  }
  if (!rewrite) {
    AddArgument(*copy, std::move(newValue));
    AddArgument(*copy, std::move(newPattern));
    if (newEscape) AddArgument(*copy, std::move(newEscape));
    for (int i = 3; i < node.ArgumentCount(); ++i) {
      if (node.GetArgument(i) == nullptr) RaiseMalformed(node);
      AddArgument(*copy, PrepareOrFold(*node.GetArgument(i)));
    }
    return copy;
  }

  const bool like = node.Code == pcLike;
  copy->Code = like ? ocNotEqual : ocEqual;
  if (prefix.empty()) {
    // LIKE '%' holds for every value that is not NULL, an empty text
    // included; NOT LIKE '%' exactly for NULL.
    copy->Kind = nkBinaryOperator;
    copy->Text = like ? "<>" : "=";
    copy->CaseInsensitive = false;
    SetRight(*copy, NullConstantLike(*value));
    SetLeft(*copy, std::move(newValue));
    return copy;
  }
  copy->Kind = nkCompareOperator;
  copy->Code = like ? ocEqual : ocNotEqual;
  copy->Text = like ? "=" : "<>";
  copy->CompareLength = static_cast<std::int32_t>(prefix.size());
  CutConstant(*newPattern, prefix);
  SetLeft(*copy, std::move(newValue));
  SetRight(*copy, std::move(newPattern));
  return copy;
}

TExpTokenPtr TPreparer::PrepareFunction(const TExpToken& node) {
  auto copy = CopyNode(node);
  for (int i = 0; i < node.ArgumentCount(); ++i) {
    const TExpToken* argument = node.GetArgument(i);
    if (argument == nullptr) RaiseMalformed(node);
    // CASE's WHEN and result lists are lists, not values: a list without a
    // column is still a list of its folded entries.
    const bool list = argument->Kind == nkFunctionName &&
                      (argument->Code == fcCaseWhenList || argument->Code == fcCaseResultList);
    AddArgument(*copy, list ? Prepare(*argument) : PrepareOrFold(*argument));
  }
  return copy;
}

}  // namespace

TExpTokenPtr PrepareExpression(const TExpToken* tree, const TEvaluationContext& context,
                               TPrepareOptions options, TPreparedValues* values) {
  if (tree == nullptr) return nullptr;
  TPreparer preparer(*tree, context, options, values);
  TExpTokenPtr prepared = preparer.Prepare(*tree);
  prepared->Parent = nullptr;
  return prepared;
}

}  // namespace korvel
