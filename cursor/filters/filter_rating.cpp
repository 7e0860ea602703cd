/*
 * Estimates, node by node from the leaves up, how far indexes can answer a filter tree and, when
 * asked, how many records match and how many bytes must be read. One pass first resets the figures
 * and notes which subtrees mention a column; a second rates the conditions and combines them
 * through NOT, AND and OR. A node starts as an unindexed full scan and is improved only when every
 * check for an index succeeds. The statistics object holds a current index that the rating changes
 * as it goes, so finding an index has to come before asking for its key length or counts. The
 * entry point puts the caller's index back at the end.
 */
#include "cursor/filters/filter_rating.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "expressions/constant_list.h"
#include "expressions/prepare.h"

namespace korvel {

namespace {

constexpr std::uint8_t kBooleanType = 4;

// Relies on the six comparison codes being consecutive, from ocEqual to ocLessOrEqual.
bool IsComparisonCode(TExpCode code) { return code >= ocEqual && code <= ocLessOrEqual; }

bool IsConstant(const TExpToken* node) {
  return node != nullptr && node->Kind == nkConstantValue;
}

bool IsColumn(const TExpToken* node) { return node != nullptr && node->Kind == nkColumnName; }

// A non-NULL boolean constant holding true.
bool IsTrueConstant(const TExpToken* node) {
  if (!IsConstant(node) || node->IsNull || node->DataType != kBooleanType) return false;
  // Bounded by the buffer's capacity as well as the declared size, so that a size larger than the
  // buffer does not read past its end.
  const std::int32_t size = std::min(node->DataSize(), node->ValueCapacity());
  for (std::int32_t i = 0; i < size; ++i) {
    if (node->Value()[i] != 0) return true;
  }
  return false;
}

// Costs are kept in 64 bits but MatchCount in 32, so a sum such as 2,000,000,000 + 2,000,000,000
// is held at 2,147,483,647 instead of wrapping to a negative count.
std::int32_t ClampCount(std::int64_t count) {
  if (count > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (count < 0) return 0;
  return static_cast<std::int32_t>(count);
}

// One indexed side is enough to narrow an AND, so levels 2 and 0 give 1: the index picks the
// candidates and a scan decides among them.
std::uint8_t AndLevel(std::uint8_t a, std::uint8_t b) {
  if (a == 2 && b == 2) return 2;
  if (a == 0 && b == 0) return 0;
  return 1;
}

// An OR needs both sides indexed, because a side without an index can pass any record. Levels 2
// and 0 therefore give 0, while 2 and 1 give 1.
std::uint8_t OrLevel(std::uint8_t a, std::uint8_t b) {
  if (a == 2 && b == 2) return 2;
  if (a != 0 && b != 0) return 1;
  return 0;
}

}  // namespace

TIndexedSide IndexedSideOf(const TExpToken& node) {
  const TExpToken* operand = nullptr;
  if (node.Kind == nkBinaryOperator || node.Kind == nkCompareOperator) {
    operand = node.Left();
  } else if (node.Kind == nkExtendedOperator) {
    operand = node.GetArgument(0);
  }
  TIndexedSide side;
  if (IsColumn(operand)) {
    side.Operand = operand;
    side.Column = operand;
  } else if (node.CaseInsensitive && IsCaseFunctionOfColumn(operand)) {
    side.Operand = operand;
    side.Column = operand->GetArgument(0);
    side.CaseInsensitiveIndex = true;
  }
  // A kind 3 comparison with the case flag wants a case-insensitive index even over a bare column.
  // A kind 2 comparison of a bare column keeps the case-sensitive one, whatever its flag says.
  if (side.Operand != nullptr && node.Kind == nkCompareOperator && node.CaseInsensitive)
    side.CaseInsensitiveIndex = true;
  return side;
}

namespace {

// A constant an index key can be built from: a constant node whose value
// was not left in another type by a failed conversion (prepare.h).
bool UsableConstant(const TExpToken* node) { return IsConstant(node) && !node->ConversionFailed; }

// Lives for one rating of one tree. It remembers nodes by address, so the tree must keep its shape
// between Prepare and Rate.
class TRater {
 public:
  // Negative figures are taken as zero, so that a full scan's cost cannot come out negative.
  TRater(bool withCosts, IFilterStatistics& stats)
      : withCosts_(withCosts),
        stats_(stats),
        records_(std::max<std::int64_t>(stats.PhysicalRecordCount(), 0)),
        recordSize_(std::max<std::int64_t>(stats.RecordSize(), 0)) {}

  // Has to run before Rate: with the column set still empty, Rate would take every node for a
  // constant condition and give it level 2.
  void Prepare(TExpToken& tree) { MarkColumns(tree); }

  void Rate(TExpToken& node) {
    if (!withColumns_.contains(&node)) {
      // A constant condition: the same for every record.
      node.OptimizeLevel = 2;
      SetFullScan(node);
      return;
    }
    // The full scan and level 0 set here are the answer whenever a rating method below returns
    // early, so those methods need no failure path of their own. Operands of a comparison are not
    // rated themselves and keep the zeros from MarkColumns.
    SetFullScan(node);
    node.OptimizeLevel = 0;
    switch (node.Kind) {
      case nkUnaryOperator:
        RateUnary(node);
        break;
      case nkBinaryOperator:
        if (node.Code == ocAnd || node.Code == ocOr) {
          RateLogical(node);
        } else if (IsComparisonCode(node.Code)) {
          RateComparison(node);
        }
        break;
      case nkCompareOperator:
        RatePartialComparison(node);
        break;
      case nkExtendedOperator:
        RatePredicate(node);
        break;
      default:
        break;
    }
  }

 private:
  // Resets the rating fields of every node and records which subtrees hold
  // a column reference.
  bool MarkColumns(TExpToken& node) {
    node.OptimizeLevel = 0;
    node.MatchCount = 0;
    node.Cost = 0;
    bool found = node.Kind == nkColumnName;
    // The recursive call stands before "|| found" on purpose: the other way round,
    // short-circuiting would skip the remaining subtrees once a column was found, leaving their
    // old figures in place and their nodes unmarked.
    if (TExpToken* left = node.Left()) found = MarkColumns(*left) || found;
    if (TExpToken* right = node.Right()) found = MarkColumns(*right) || found;
    for (int i = 0; i < node.ArgumentCount(); ++i) {
      if (TExpToken* argument = node.GetArgument(i)) found = MarkColumns(*argument) || found;
    }
    if (found) withColumns_.insert(&node);
    return found;
  }

  void SetFullScan(TExpToken& node) const {
    if (!withCosts_) return;
    node.MatchCount = ClampCount(records_);
    node.Cost = records_ * recordSize_;
  }

  // Reading count keys of the selected index: the keys, plus 30% (the index
  // compresses keys) or 40% of them, the fraction cut off.
  std::int64_t IndexCost(std::int64_t count) const {
    // For 100 keys of 10 bytes this is 1000 bytes, and 1300 with the surcharge of a compressing
    // index or 1400 without compression.
    const std::int64_t bytes = count * stats_.SelectedKeyLength();
    const std::int64_t surcharge =
        stats_.SelectedIndexCompresses() ? bytes * 3 / 10 : bytes * 4 / 10;
    return bytes + surcharge;
  }

  // Uses the key length of the index selected at this moment, so it must follow FindIndex for the
  // same node. extraScanCount is the number of whole records to be read on top of the keys.
  void SetIndexed(TExpToken& node, std::uint8_t level, std::int64_t count,
                  std::int64_t extraScanCount) const {
    node.OptimizeLevel = level;
    if (!withCosts_) return;
    node.MatchCount = ClampCount(count);
    node.Cost = IndexCost(count) + extraScanCount * recordSize_;
  }

  // On success the found index becomes the current one, which the later IndexAnswers, count and
  // key length calls refer to. On failure the selection stays as it was.
  bool FindIndex(const TIndexedSide& side) {
    return stats_.FindIndexForField(side.Column->FieldNumber, side.CaseInsensitiveIndex, false);
  }

  void RateUnary(TExpToken& node) {
    TExpToken* operand = node.Left();
    if (operand == nullptr) return;
    if (node.Code == ocNot) {
      Rate(*operand);
      // The records outside the operand's answer still hold free slots and
      // are read once more: never better than partial.
      if (operand->OptimizeLevel == 0) return;
      node.OptimizeLevel = 1;
      if (withCosts_) {
        node.MatchCount = operand->MatchCount;
        // With 100-byte records, an operand matching 50 records at cost 650 makes the NOT cost 650
        // + 5000 = 5650.
        node.Cost = operand->Cost + static_cast<std::int64_t>(operand->MatchCount) * recordSize_;
      }
    } else if (node.Code == ocNegate || node.Code == ocUnaryPlus) {
      Rate(*operand);
      node.OptimizeLevel = operand->OptimizeLevel;
      node.MatchCount = operand->MatchCount;
      node.Cost = operand->Cost;
    }
  }

  void RateLogical(TExpToken& node) {
    TExpToken* left = node.Left();
    TExpToken* right = node.Right();
    if (left == nullptr || right == nullptr) return;
    Rate(*left);
    Rate(*right);
    const bool isAnd = node.Code == ocAnd;
    // Without costs there is nothing to weigh, so no side is demoted and the level tables alone
    // decide.
    if (!withCosts_) {
      node.OptimizeLevel = isAnd ? AndLevel(left->OptimizeLevel, right->OptimizeLevel)
                                 : OrLevel(left->OptimizeLevel, right->OptimizeLevel);
      return;
    }
    if (!isAnd) {
      node.OptimizeLevel = OrLevel(left->OptimizeLevel, right->OptimizeLevel);
      if (node.OptimizeLevel != 0) {
        // A record that passes both sides is counted twice, so this is an upper estimate. At level
        // 0 the OR keeps the full scan figures set by Rate.
        node.MatchCount = ClampCount(static_cast<std::int64_t>(left->MatchCount) +
                                     right->MatchCount);
        node.Cost = left->Cost + right->Cost;
      }
      return;
    }
    if (right->Cost > left->Cost) {
      // Testing the right side on the left side's records may beat its index.
      if (left->MatchCount * recordSize_ < right->Cost) Demote(*right, left->MatchCount);
      node.Cost = left->Cost + right->Cost;
    } else if (right->Cost < left->Cost) {
      if (right->MatchCount * recordSize_ < left->Cost) Demote(*left, right->MatchCount);
      node.Cost = left->Cost + right->Cost;
    } else {
      node.Cost = left->Cost;
    }
    node.MatchCount = std::min(left->MatchCount, right->MatchCount);
    node.OptimizeLevel = AndLevel(left->OptimizeLevel, right->OptimizeLevel);
  }

  // The operand is tested on the other side's count records instead.
  void Demote(TExpToken& operand, std::int32_t count) const {
    operand.OptimizeLevel = 0;
    operand.MatchCount = count;
    operand.Cost = static_cast<std::int64_t>(count) * recordSize_;
  }

  void RateComparison(TExpToken& node) {
    const TExpToken* left = node.Left();
    const TExpToken* right = node.Right();
    if (left == nullptr || right == nullptr) return;
    // Tested before the indexed side is looked for, because here the left operand is a search call
    // and not a column.
    if (IsTextSearch(left)) {
      RateTextSearch(node, *left, *right);
      return;
    }
    if (!UsableConstant(right)) return;
    const TIndexedSide side = IndexedSideOf(node);
    if (side.Operand == nullptr) return;
    // The order matters: FindIndex selects the index that IndexAnswers and the key count then ask
    // about.
    if (!FindIndex(side)) return;
    if (!stats_.IndexAnswers(node.Code, *side.Operand, right, 0)) return;
    const std::int64_t count =
        withCosts_ ? stats_.CountKeysForComparison(node.Code, *side.Column, 0, right) : 0;
    SetIndexed(node, 2, count, 0);
  }

  // TEXTSEARCH(words IN column) = TRUE over a column of the full-text index,
  // with constant words: the full-text index answers it without key
  // statistics. Any other form (another operator or constant, words taken
  // from the record) is scanned.
  void RateTextSearch(TExpToken& node, const TExpToken& search, const TExpToken& constant) {
    const TExpToken* words = search.GetArgument(0);
    const TExpToken* column = search.GetArgument(1);
    if (node.Code != ocEqual || !IsTrueConstant(&constant)) return;
    if (!IsConstant(words) || words->IsNull || !IsColumn(column)) return;
    if (!stats_.IsTextIndexField(column->FieldNumber)) return;
    node.OptimizeLevel = 2;
    if (!withCosts_) return;
    // Makes the full-text index current, as FindIndex does for other conditions. The zero count
    // and cost let the search win any AND against a side that costs something, and that side is
    // then demoted to a test on its records.
    stats_.SelectIndex(kTextIndexSlot);
    node.MatchCount = 0;
    node.Cost = 0;
  }

  void RatePartialComparison(TExpToken& node) {
    if (!IsComparisonCode(node.Code)) return;
    const TExpToken* right = node.Right();
    if (!UsableConstant(right)) return;
    const TIndexedSide side = IndexedSideOf(node);
    if (side.Operand == nullptr) return;
    if (!FindIndex(side)) return;
    const std::int32_t length = node.CompareLength;
    if (!stats_.IndexAnswers(node.Code, *side.Operand, right, length)) return;
    const std::int64_t count =
        withCosts_ ? stats_.CountKeysForComparison(node.Code, *side.Column, length, right) : 0;
    // Only an unequal test on a prefix stays partial: with 40 keys of 10 bytes, a compressing
    // index and 100-byte records it costs 520 + 4000 = 4520. A length of 0 compares whole values
    // and goes the full way.
    if (node.Code == ocNotEqual && length != 0) {
      // The keys outside the prefix still need their records read.
      SetIndexed(node, 1, count, count);
    } else {
      SetIndexed(node, 2, count, 0);
    }
  }

  void RatePredicate(TExpToken& node) {
    const bool isList = node.Code == pcIn || node.Code == pcNotIn;
    const bool isBetween = node.Code == pcBetween || node.Code == pcNotBetween;
    // The values after the tested one: a list's items, or BETWEEN's bounds.
    TInListItems items(node);
    const int values = items.Count();
    // A list needs at least one item. Anything else must be BETWEEN or NOT BETWEEN with exactly
    // three arguments: the tested side and two bounds.
    if (isList ? values < 1 : !isBetween || node.ArgumentCount() != 3) return;
    const TIndexedSide side = IndexedSideOf(node);
    if (side.Operand == nullptr) return;
    // All or nothing: one item that is not a usable constant leaves the whole predicate to the
    // scan, since a key range could not be built for it.
    for (int i = 0; i < values; ++i) {
      if (!UsableConstant(items.At(i))) return;
    }
    if (!FindIndex(side)) return;
    for (int i = 0; i < values; ++i) {
      if (!stats_.IndexAnswers(node.Code, *side.Operand, items.At(i), 0)) return;
    }
    std::int64_t count = 0;
    if (!withCosts_) {
      // Levels only.
    } else if (isList) {
      // The counts of the items are added up without looking for repeats, so IN (1, 2, 2) counts
      // the keys of 2 twice. The sum is an estimate; SetIndexed clamps it to 32 bits for
      // MatchCount.
      const TExpCode op = node.Code == pcIn ? ocEqual : ocNotEqual;
      for (int i = 0; i < values; ++i) {
        count += stats_.CountKeysForComparison(op, *side.Column, 0, items.At(i));
      }
    } else {
      // Each bound is counted alone and the smaller count taken, which is never below the true
      // number between them. With one key for each of 1 to 100, BETWEEN 20 AND 30 gives min(81,
      // 30) = 30, while 11 keys lie inside.
      count = std::min(
          stats_.CountKeysForComparison(ocGreaterOrEqual, *side.Column, 0, node.GetArgument(1)),
          stats_.CountKeysForComparison(ocLessOrEqual, *side.Column, 0, node.GetArgument(2)));
    }
    SetIndexed(node, 2, count, 0);
  }

  bool withCosts_;
  IFilterStatistics& stats_;
  std::int64_t records_;
  std::int64_t recordSize_;
  std::unordered_set<const TExpToken*> withColumns_;
};

}  // namespace

std::uint8_t RateFilterExpression(TExpToken* tree, bool withCosts, IFilterStatistics& stats) {
  if (tree == nullptr) return 0;
  const std::uint8_t savedIndex = stats.CurrentIndex();
  try {
    TRater rater(withCosts, stats);
    rater.Prepare(*tree);
    rater.Rate(*tree);
  } catch (...) {
    if (stats.CurrentIndex() != savedIndex) {
      // A second failure while restoring the index is swallowed so that the first exception
      // reaches the caller.
      try {
        stats.SelectIndex(savedIndex);
      } catch (...) {
        // The rating's own error is the one to report.
      }
    }
    throw;
  }
  if (stats.CurrentIndex() != savedIndex) stats.SelectIndex(savedIndex);
  return tree->OptimizeLevel;
}

// Should come before the rating, which looks for the column on the left and the constant on the
// right: 5 < a as written would rate 0 even with an index on a.
void NormalizeFilterComparisons(TExpToken* tree) {
  TExpToken* node = tree;
  while (node != nullptr && node->Kind == nkUnaryOperator && node->Code == ocNot) {
    node = node->Left();
  }
  if (node == nullptr || node->Kind != nkBinaryOperator || !IsComparisonCode(node->Code)) return;
  // A comparison with columns on both sides, or on neither, is left as it stands.
  if (!ContainsFieldReference(node->Left()) && ContainsFieldReference(node->Right())) {
    SwapComparison(*node);
  }
}

}  // namespace korvel
