// The merge of UNION, INTERSECT and EXCEPT blocks into the first block's
// result table.

#include "sql/set_merge.h"

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "expressions/expression_verifier.h"
#include "foundation/convert.h"
#include "foundation/native_value.h"
#include "sql/data_query.h"
#include "sql/grouping.h"
#include "sql/select_plan.h"

namespace korvel {

namespace {

// A stored row of the merged result: where it is (its natural-order
// bookmark) and whether the INTERSECT block being merged met it.
struct TStoredRow {
  std::array<std::uint8_t, 4> Bookmark{};
  bool Marked = false;
};

using TRowsByHash = std::unordered_map<std::string, std::vector<TStoredRow>>;

std::string HashKey(const TDigest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

class TMerger {
 public:
  TMerger(TDataQuery& first, TDataCursor& result)
      : first_(first), result_(result), row_(result.RecordSize(), 0) {}

  void LoadStoredRows() {
    result_.SetIndexNumber(kNaturalOrderSlot);
    result_.SetToBegin();
    while (result_.GetNextRecord(row_.data()) == KORVEL_NONE) {
      TStoredRow stored;
      result_.GetBookmark(stored.Bookmark.data());
      rows_[HashKey(result_.ComputeRecordHash(row_.data()))].push_back(stored);
    }
  }

  void Merge(TDataQuery& block) {
    const SetOperation operation = block.setOperation;
    const bool distinct = operation == SetOperation::kUnion ||
                          operation == SetOperation::kIntersect ||
                          operation == SetOperation::kExcept;
    if (distinct) KeepOneOfEqualRows();
    TDataCursor& source = *block.selectPlan->ResultTable;
    std::vector<std::uint8_t> sourceRow(source.RecordSize(), 0);
    source.SetIndexNumber(kNaturalOrderSlot);
    source.SetToBegin();
    while (source.GetNextRecord(sourceRow.data()) == KORVEL_NONE) {
      if (TDataCursor::GetRecordStatus(sourceRow.data()) != 0) continue;
      ConvertRow(source, sourceRow.data());
      const std::string hash = HashKey(result_.ComputeRecordHash(row_.data()));
      auto found = rows_.find(hash);
      switch (operation) {
        case SetOperation::kUnionAll:
          Append(hash);
          break;
        case SetOperation::kUnion:
          if (found == rows_.end() || found->second.empty()) Append(hash);
          break;
        case SetOperation::kIntersect:
        case SetOperation::kIntersectAll:
          if (found == rows_.end()) break;
          for (TStoredRow& stored : found->second) {
            if (stored.Marked) continue;
            stored.Marked = true;
            break;
          }
          break;
        case SetOperation::kExcept:
          if (found == rows_.end()) break;
          for (const TStoredRow& stored : found->second) doomed_.push_back(stored);
          found->second.clear();
          break;
        case SetOperation::kExceptAll:
          if (found == rows_.end() || found->second.empty()) break;
          doomed_.push_back(found->second.front());
          found->second.erase(found->second.begin());
          break;
        default:
          break;
      }
    }
    if (operation == SetOperation::kIntersect || operation == SetOperation::kIntersectAll) {
      for (auto& [hash, stored] : rows_) {
        std::vector<TStoredRow> kept;
        for (TStoredRow& one : stored) {
          if (one.Marked) {
            one.Marked = false;
            kept.push_back(one);
          } else {
            doomed_.push_back(one);
          }
        }
        stored = std::move(kept);
      }
    }
    DeleteDoomedRows();
  }

 private:
  void KeepOneOfEqualRows() {
    for (auto& [hash, stored] : rows_) {
      while (stored.size() > 1) {
        doomed_.push_back(stored.back());
        stored.pop_back();
      }
    }
  }

  void Append(const std::string& hash) {
    result_.AppendRecord(row_.data(), true, false, false, true, false);
    TStoredRow stored;
    result_.GetBookmark(stored.Bookmark.data());
    rows_[hash].push_back(stored);
  }

  void DeleteDoomedRows() {
    std::vector<std::uint8_t> current(result_.RecordSize(), 0);
    for (const TStoredRow& stored : doomed_) {
      if (!result_.SetToBookmark(stored.Bookmark.data(), true, false)) continue;
      if (result_.GetCurRecord(current.data(), false) != KORVEL_NONE) continue;
      result_.DeleteRecord(current.data(), false);
    }
    doomed_.clear();
  }

  // A row of a later block in the first block's layout: the visible
  // columns by number, converted where the types differ.
  void ConvertRow(TDataCursor& source, const std::uint8_t* sourceRow) {
    std::memset(row_.data(), 0, row_.size());
    result_.InitRecordBuffer(row_.data());
    const std::int32_t columns = first_.selectPlan->Columns.size() > 0
                                     ? static_cast<std::int32_t>(first_.selectPlan->Columns.size())
                                     : 0;
    std::array<std::uint8_t, 1024> value{};
    for (std::int32_t n = 1; n <= columns; ++n) {
      const FieldDescriptor& from = source.GetFieldDef(n).Descriptor;
      const FieldDescriptor& to = result_.GetFieldDef(n).Descriptor;
      value.fill(0);
      bool isNull = false;
      source.GetFieldValue(n, sourceRow, isNull, value.data());
      if (isNull) {
        result_.SetFieldValue(n, row_.data(), false, true, nullptr);
        continue;
      }
      const bool sameType = from.DataType == to.DataType &&
                            (from.DataType != dtString || from.DeclaredSize <= to.DeclaredSize);
      if (!sameType) {
        const std::uint16_t targetSize =
            static_cast<std::uint16_t>(to.DataType == dtString ? to.DeclaredSize + 1 : to.StoredSize);
        const std::uint16_t sourceSize =
            static_cast<std::uint16_t>(from.DataType == dtString ? from.DeclaredSize + 1 : from.StoredSize);
        if (!ConvertValue(from.DataType, sourceSize, std::span<std::uint8_t>(value), to.StoredDecimals,
                          targetSize, to.DataType)) {
          first_.RaiseExecError(
              "Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT "
              "operation");
        }
      }
      result_.SetFieldValue(n, row_.data(), false, true, value.data());
    }
  }

  TDataQuery& first_;
  TDataCursor& result_;
  std::vector<std::uint8_t> row_;
  TRowsByHash rows_;
  std::vector<TStoredRow> doomed_;
};

}  // namespace

void CheckSetOperationColumns(TDataQuery& first) {
  const TSelectPlan* plan = first.selectPlan.get();
  if (plan == nullptr || plan->Deferred || !plan->Unsupported.empty()) return;
  for (const auto& block : first.setOperationBlocks) {
    const TSelectPlan* other = block->selectPlan.get();
    if (other == nullptr || other->Deferred || !other->Unsupported.empty()) continue;
    if (other->Columns.size() == plan->Columns.size()) continue;
    const TExpToken& at = *block->resultFields.front()->Expression;
    first.Verifier().RaiseErrorAt(
        "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation "
        "must match",
        at.Line, at.Column);
  }
}

void MergeSetOperations(TDataQuery& first, TSelectPlan& plan) {
  if (first.setOperationBlocks.empty()) return;
  TDataCursor& result = *plan.ResultTable;
  result.ForceRefresh();
  TMerger merger(first, result);
  merger.LoadStoredRows();
  for (const auto& block : first.setOperationBlocks) merger.Merge(*block);
  result.SetIndexNumber(0);
  if (first.top >= 0) KeepFirstRows(result, first.top);
}

}  // namespace korvel
