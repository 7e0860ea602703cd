// The WHERE kept between executions of a prepared SELECT (see where_cache.h).

#include "sql/where_cache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "expressions/constant_list.h"
#include "expressions/expression_codes.h"

namespace korvel {

namespace {

// Calls fn on every node of the tree (operands and arguments); stops and
// returns false as soon as fn does.
template <typename Fn>
bool EveryNode(const TExpToken* tree, Fn fn) {
  if (tree == nullptr) return true;
  std::vector<const TExpToken*> pending{tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (!fn(*node)) return false;
    if (node->Left() != nullptr) pending.push_back(node->Left());
    if (node->Right() != nullptr) pending.push_back(node->Right());
    for (int i = 0; i < node->ArgumentCount(); ++i) {
      if (node->GetArgument(i) != nullptr) pending.push_back(node->GetArgument(i));
    }
  }
  return true;
}

// A parameter as an operand the verifier types without reading its value.
bool ComparedOperand(const TExpToken& parent) {
  if (parent.Kind == nkBinaryOperator) return parent.Code >= ocEqual && parent.Code <= ocLessOrEqual;
  if (parent.Kind == nkExtendedOperator) {
    return parent.Code == pcIn || parent.Code == pcNotIn || parent.Code == pcBetween ||
           parent.Code == pcNotBetween;
  }
  return false;
}

bool SameValue(const TExpToken& a, const TExpToken& b) {
  return a.DataType == b.DataType && a.SubType == b.SubType && a.Scale == b.Scale &&
         a.IsNull == b.IsNull && a.DataSize() == b.DataSize() &&
         (a.DataSize() == 0 || std::memcmp(a.Value(), b.Value(), a.DataSize()) == 0);
}

// The attributes a folded constant gives the tree around it.
bool SameFold(const TExpToken& a, const TExpToken& b) {
  return a.DataType == b.DataType && a.SubType == b.SubType && a.Scale == b.Scale &&
         a.IsNull == b.IsNull && a.ConversionFailed == b.ConversionFailed;
}

}  // namespace

std::vector<std::pair<TExpToken*, const TExpToken*>> TWhereCache::ParamCopies(
    const TExpToken& where, TExpToken& copy, const std::vector<TExpToken*>& params) {
  std::vector<std::pair<TExpToken*, const TExpToken*>> pairs;
  std::vector<std::pair<const TExpToken*, TExpToken*>> pending{{&where, &copy}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (std::find(params.begin(), params.end(), from) != params.end()) pairs.emplace_back(to, from);
    if (from->Left() != nullptr) pending.emplace_back(from->Left(), to->Left());
    if (from->Right() != nullptr) pending.emplace_back(from->Right(), to->Right());
    for (int i = 0; i < from->ArgumentCount(); ++i) {
      if (from->GetArgument(i) != nullptr) pending.emplace_back(from->GetArgument(i), to->GetArgument(i));
    }
  }
  return pairs;
}

bool TWhereCache::Allowed(const TExpToken& where, const std::vector<TExpToken*>& params) {
  // Parent links are verification's: the statement's own tree has none.
  const std::unordered_set<const TExpToken*> paramSet(params.begin(), params.end());
  std::vector<std::pair<const TExpToken*, const TExpToken*>> pending{{&where, nullptr}};
  while (!pending.empty()) {
    const auto [node, parent] = pending.back();
    pending.pop_back();
    // A node of another block is a sub-query's.
    if (node->Kind == nkFunctionName || node->Query != where.Query) return false;
    if (node->Kind == nkExtendedOperator && (node->Code == pcInSelect || node->Code == pcNotInSelect))
      return false;
    // A packed list of parameters takes a new list at each binding.
    if (node->List && node->List->Parameters()) return false;
    const bool param = paramSet.count(node) != 0;
    if (param && (parent == nullptr || !ComparedOperand(*parent))) return false;
    if (node->Left() != nullptr) pending.emplace_back(node->Left(), node);
    if (node->Right() != nullptr) pending.emplace_back(node->Right(), node);
    for (int i = 0; i < node->ArgumentCount(); ++i) {
      if (node->GetArgument(i) != nullptr) pending.emplace_back(node->GetArgument(i), node);
    }
  }
  return true;
}

std::unique_ptr<TWhereCache> TWhereCache::Make(
    TExpTokenPtr& verified, TExpTokenPtr& prepared, const TPreparedValues& values,
    const std::vector<std::pair<TExpToken*, const TExpToken*>>& copyParams) {
  if (!verified || !prepared || values.Refolded) return nullptr;
  auto cache = std::unique_ptr<TWhereCache>(new TWhereCache());
  // Sets, not lists: a condition may hold a parameter per IN-list item, and
  // every look-up below runs once per node or leaf.
  std::unordered_set<const TExpToken*> copies;
  for (const auto& [copy, bound] : copyParams) {
    // Verification took the value as it was bound (no text read as a date,
    // no boolean wrapped around it).
    if (copy->Kind != nkConstantValue || !SameValue(*copy, *bound)) return nullptr;
    cache->params_.push_back(
        {copy, bound, bound->DataType, bound->SubType, bound->Scale, bound->IsNull});
    copies.insert(copy);
  }
  const std::unordered_set<const TExpToken*> valuesRead(values.ValuesRead.begin(),
                                                        values.ValuesRead.end());
  for (const TPreparedValues::TLeaf& leaf : values.Leaves) {
    const bool fromParam = !EveryNode(leaf.Source, [&](const TExpToken& node) {
      return copies.count(&node) == 0;
    });
    if (!fromParam) continue;
    // A value that decided the tree's shape, or a leaf a rewrite replaced.
    if (valuesRead.count(leaf.Made) != 0) return nullptr;
    cache->leaves_.push_back(leaf);
  }
  // Every leaf to refresh must still stand in the prepared tree.
  std::unordered_set<const TExpToken*> standing;
  (void)EveryNode(prepared.get(), [&](const TExpToken& node) {
    standing.insert(&node);
    return true;
  });
  for (const TPreparedValues::TLeaf& leaf : cache->leaves_) {
    if (standing.count(leaf.Made) == 0) return nullptr;
  }
  cache->verified_ = std::move(verified);
  cache->prepared_ = std::move(prepared);
  return cache;
}

bool TWhereCache::Refresh(const TEvaluationContext& context) {
  for (const TParam& param : params_) {
    const TExpToken& bound = *param.Bound;
    if (bound.DataType != param.DataType || bound.SubType != param.SubType ||
        bound.Scale != param.Scale || bound.IsNull != param.IsNull)
      return false;
  }
  for (const TParam& param : params_) param.Copy->AssignValue(*param.Bound);
  for (const TPreparedValues::TLeaf& leaf : leaves_) {
    if (leaf.Target == nullptr) {
      leaf.Made->AssignValue(*leaf.Source);
      leaf.Made->Text = leaf.Source->Text;
      continue;
    }
    const TExpTokenPtr fresh = FoldConstant(*leaf.Target, *leaf.Source, context);
    if (!SameFold(*fresh, *leaf.Made)) return false;
    leaf.Made->AssignValue(*fresh);
    leaf.Made->Text = fresh->Text;
  }
  return true;
}

void TWhereCache::CheckInvariants() const {
  auto fail = [](const char* what) { throw std::logic_error(std::string("TWhereCache: ") + what); };
  for (const TParam& param : params_) {
    const bool inTree = !EveryNode(verified_.get(), [&](const TExpToken& node) {
      return &node != param.Copy;
    });
    if (!inTree || param.Copy->Kind != nkConstantValue)
      fail("1: a parameter is not a constant of the verified tree");
    if (param.Copy->DataType != param.DataType || param.Copy->SubType != param.SubType ||
        param.Copy->Scale != param.Scale || param.Copy->IsNull != param.IsNull)
      fail("1: a parameter differs from its signature");
  }
  for (const TPreparedValues::TLeaf& leaf : leaves_) {
    const bool made = !EveryNode(prepared_.get(), [&](const TExpToken& node) {
      return &node != leaf.Made;
    });
    const bool source = !EveryNode(verified_.get(), [&](const TExpToken& node) {
      return &node != leaf.Source;
    });
    if (!made || leaf.Made->Kind != nkConstantValue) fail("2: a leaf is not in the prepared tree");
    if (!source) fail("2: a leaf's source is not in the verified tree");
  }
}

}  // namespace korvel
