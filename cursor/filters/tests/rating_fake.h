#pragma once

// A table of indexes standing in for a cursor under the filter rating: key
// lengths, compression, case flags and key counts are set by the test; the
// fake selects indexes by the same rule the cursor uses and logs what the
// rating asked.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/filters/filter_rating.h"
#include "expressions/prepare.h"
#include "expressions/tests/eval_fixture.h"

namespace korvel::rating_test {

struct TFakeIndex {
  std::uint8_t Slot = 0;
  std::int16_t Field = 0;  // first key field
  std::int32_t KeyLength = 10;
  bool Compresses = false;
  bool CaseInsensitive = false;
};

class TFakeStatistics : public IFilterStatistics {
 public:
  std::int64_t Records = 1000;
  std::int64_t Size = 100;
  std::vector<TFakeIndex> Indexes;
  std::set<std::int16_t> TextFields;
  // Key count by "slot op constant" (the constant as its SQL text, plus
  // "/partial length" when there is one); DefaultCount for the rest.
  std::map<std::string, std::int32_t> Counts;
  std::int32_t DefaultCount = 10;
  // Nonzero: keys without an entry count a pseudo-random 0..Records, fixed
  // per key and seed.
  std::uint32_t CountSeed = 0;
  // IndexAnswers answers false for these comparison/predicate codes.
  std::set<TExpCode> Unanswered;
  // Throws from the n-th key count (1-based); 0 never.
  int ThrowOnCount = 0;
  std::uint8_t Current = 255;
  int Selections = 0;
  std::vector<std::string> Log;

  std::int64_t PhysicalRecordCount() const override { return Records; }
  std::int64_t RecordSize() const override { return Size; }

  bool FindIndexForField(std::int16_t fieldNumber, bool caseInsensitive, bool anyCase) override {
    const bool isString = IsStringField(fieldNumber);
    const TFakeIndex* best = nullptr;
    for (const TFakeIndex& index : Indexes) {
      if (index.Field != fieldNumber) continue;
      if (!anyCase && isString && index.CaseInsensitive != caseInsensitive) continue;
      if (best == nullptr || index.KeyLength < best->KeyLength ||
          (index.KeyLength == best->KeyLength && index.Slot < best->Slot)) {
        best = &index;
      }
    }
    Log.push_back("find " + std::to_string(fieldNumber) + (caseInsensitive ? " ci" : " cs") +
                  (best ? " -> " + std::to_string(best->Slot) : " -> none"));
    if (best == nullptr) return false;
    SelectIndex(best->Slot);
    return true;
  }
  std::int32_t SelectedKeyLength() const override { return Selected().KeyLength; }
  bool SelectedIndexCompresses() const override { return Selected().Compresses; }

  std::int32_t CountKeysForComparison(TExpCode op, const TExpToken& column,
                                      std::int32_t partialLength,
                                      const TExpToken* constant) override {
    if (column.Kind != nkColumnName) throw std::logic_error("count over a non-column");
    ++counted_;
    if (ThrowOnCount != 0 && counted_ == ThrowOnCount) throw std::runtime_error("count failed");
    std::string key = std::to_string(Current) + " " + OpText(op) + " " +
                      (constant ? ExpressionToSql(constant) : std::string("<none>"));
    if (partialLength != 0) key += "/" + std::to_string(partialLength);
    Log.push_back("count " + key);
    const auto found = Counts.find(key);
    if (found != Counts.end()) return found->second;
    if (CountSeed == 0) return DefaultCount;
    const std::size_t hash = std::hash<std::string>{}(key + "#" + std::to_string(CountSeed));
    return static_cast<std::int32_t>(hash % static_cast<std::size_t>(Records + 1));
  }
  bool IndexAnswers(TExpCode code, const TExpToken& operand, const TExpToken* /*constant*/,
                    std::int32_t /*partialLength*/) override {
    if (operand.Kind != nkColumnName && !IsCaseFunctionOfColumn(&operand)) {
      throw std::logic_error("index asked about a non-column");
    }
    return !Unanswered.contains(code);
  }
  bool IsTextIndexField(std::int16_t fieldNumber) const override {
    return TextFields.contains(fieldNumber);
  }
  std::uint8_t CurrentIndex() const override { return Current; }
  void SelectIndex(std::uint8_t slot) override {
    ++Selections;
    Current = slot;
  }

  static std::string OpText(TExpCode op) {
    static const char* const kTexts[] = {"=", "<>", ">", "<", ">=", "<="};
    return op >= ocEqual && op <= ocLessOrEqual ? kTexts[op - ocEqual] : std::to_string(op);
  }

 private:
  static bool IsStringField(std::int16_t fieldNumber) {
    const auto& columns = eval_test::Columns();
    if (fieldNumber < 1 || fieldNumber > static_cast<int>(columns.size())) return false;
    return columns[static_cast<std::size_t>(fieldNumber - 1)].Type == 1;
  }
  const TFakeIndex& Selected() const {
    for (const TFakeIndex& index : Indexes) {
      if (index.Slot == Current) return index;
    }
    if (Current == kTextIndexSlot) return textIndex_;
    throw std::logic_error("no index selected");
  }

  int counted_ = 0;
  TFakeIndex textIndex_{kTextIndexSlot, 0, 0, false, false};
};

// The field number of a column of the test column table.
inline std::int16_t FieldOf(std::string_view name) {
  const auto* column = eval_test::FindColumn(name);
  if (column == nullptr) throw std::logic_error("unknown column");
  return static_cast<std::int16_t>(column - eval_test::Columns().data() + 1);
}

// Parsed, verified, normalised and prepared as a filter is made from text.
inline TExpTokenPtr PreparedFilter(std::string_view text, TPrepareOptions options = {}) {
  TExpTokenPtr parsed = eval_test::VerifiedFilter(text);
  NormalizeFilterComparisons(parsed.get());
  eval_test::TTestRecord record;
  return PrepareExpression(parsed.get(), eval_test::ContextOf(record), options);
}

// A condition tree with its ratings: "sql{level,count,cost}" per condition,
// AND, OR and NOT shown with parentheses so the structure is visible.
inline std::string Rated(const TExpToken* node) {
  if (node == nullptr) return "<nil>";
  const std::string rating = "{" + std::to_string(node->OptimizeLevel) + "," +
                             std::to_string(node->MatchCount) + "," +
                             std::to_string(node->Cost) + "}";
  if (node->Kind == nkBinaryOperator && (node->Code == ocAnd || node->Code == ocOr)) {
    return "(" + Rated(node->Left()) + (node->Code == ocAnd ? " AND " : " OR ") +
           Rated(node->Right()) + ")" + rating;
  }
  if (node->Kind == nkUnaryOperator && node->Code == ocNot) {
    return "NOT (" + Rated(node->Left()) + ")" + rating;
  }
  return ExpressionToSql(node) + rating;
}

// The same without ratings.
inline std::string Shape(const TExpToken* node) {
  if (node == nullptr) return "<nil>";
  if (node->Kind == nkBinaryOperator && (node->Code == ocAnd || node->Code == ocOr)) {
    return "(" + Shape(node->Left()) + (node->Code == ocAnd ? " AND " : " OR ") +
           Shape(node->Right()) + ")";
  }
  if (node->Kind == nkUnaryOperator && node->Code == ocNot) {
    return "NOT (" + Shape(node->Left()) + ")";
  }
  return ExpressionToSql(node);
}

}  // namespace korvel::rating_test
