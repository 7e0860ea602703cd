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
#include "foundation/md5.h"
#include "foundation/native_value.h"
#include "sql/data_query.h"
#include "sql/grouping.h"
#include "sql/run/select_generators.h"
#include "sql/run/select_run.h"

namespace korvel {

namespace {

// A stored row of the merged result: where it is (its natural-order
// bookmark) and whether the INTERSECT block being merged met it.
struct TStoredRow {
  // Found again through SetToBookmark when the row has to be deleted, so it must be taken and used
  // under the same index order.
  std::array<std::uint8_t, 4> Bookmark{};
  // Set while an INTERSECT block is read and cleared again at the end of that merge, so the next
  // block starts with no marks.
  bool Marked = false;
};

using TRowsByHash = std::unordered_map<std::string, std::vector<TStoredRow>>;

// The size is passed because a digest is raw bytes: a zero byte inside it would otherwise end the
// string early and make different rows share a key.
std::string HashKey(const TDigest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// A BLOB value as a row's key holds it: empty and NULL alike (a BLOB
// field keeps no empty value), else the digest of the bytes.
std::string BlobKey(const TBlobColumnValue& value) {
  // The leading byte tells the two cases apart, 0 for no value and 1 before a digest. With two
  // BLOB columns, (NULL, x) and (x, NULL) therefore give different keys.
  if (value.IsNull || value.Bytes.empty()) return std::string(1, '\0');
  return '\1' + HashKey(MD5Buffer(value.Bytes.data(), value.Bytes.size()));
}

// Keeps rows_ as an in-memory picture of the result table, so that equal rows are found by key
// without searching the table. LoadStoredRows must run once before the first Merge, and blocks
// must then be merged in chain order, since each one works on what the last left. row_ and blobs_
// are scratch shared by the methods: ConvertRow fills them and Append writes them out.
class TMerger {
 public:
  TMerger(TDataQuery& first, TDataCursor& result)
      : first_(first), result_(result), row_(result.RecordSize(), 0) {
    const auto columns = static_cast<std::int32_t>(first.selectPlan->Columns.size());
    // Field numbers start at 1. They are gathered in ascending order, the order in which
    // ConvertRow fills blobs_; keys of stored and incoming rows match only while both orders
    // agree.
    for (std::int32_t n = 1; n <= columns; ++n) {
      if (result.GetFieldDef(n).Descriptor.DataType == dtBlob) blobColumns_.push_back(n);
    }
  }

  void LoadStoredRows() {
    // Bookmarks are taken in natural order, and the cursor stays in that order until
    // MergeSetOperations has merged the last block.
    result_.SetIndexNumber(kNaturalOrderSlot);
    result_.SetToBegin();
    while (result_.GetNextRecord(row_.data()) == KORVEL_NONE) {
      TStoredRow stored;
      result_.GetBookmark(stored.Bookmark.data());
      // The record's hash leaves its BLOB fields out: their values join it.
      std::string key = HashKey(result_.ComputeRecordHash(row_.data()));
      for (const std::int32_t n : blobColumns_) key += BlobKey(ReadStoredBlob(result_, row_.data(), n));
      rows_[key].push_back(stored);
    }
  }

  // Works in steps: reduce equal stored rows to one when ALL is absent, read the block and note
  // what it adds or removes, settle INTERSECT, then delete. Rows to be removed leave rows_ at once
  // but stay in the table until the final step.
  void Merge(TDataQuery& block) {
    const SetOperation operation = block.setOperation;
    const bool distinct = operation == SetOperation::kUnion ||
                          operation == SetOperation::kIntersect ||
                          operation == SetOperation::kExcept;
    // Needed before the block is read: in {a, a} INTERSECT {a, a} both stored rows would otherwise
    // be marked and kept, where one is wanted.
    if (distinct) KeepOneOfEqualRows();
    TDataCursor& source = *block.selectRun->ResultTable;
    std::vector<std::uint8_t> sourceRow(source.RecordSize(), 0);
    source.SetIndexNumber(kNaturalOrderSlot);
    source.SetToBegin();
    while (source.GetNextRecord(sourceRow.data()) == KORVEL_NONE) {
      if (TDataCursor::GetRecordStatus(sourceRow.data()) != 0) continue;
      // The key is computed after conversion, on the result's own layout. An integer 5 merged into
      // a floating-point column is thus compared as a floating-point 5, as the stored rows are.
      ConvertRow(source, sourceRow.data());
      std::string hash = HashKey(result_.ComputeRecordHash(row_.data()));
      for (const TBlobColumnValue& blob : blobs_) hash += BlobKey(blob);
      auto found = rows_.find(hash);
      switch (operation) {
        case SetOperation::kUnionAll:
          Append(hash);
          break;
        case SetOperation::kUnion:
          // A key can remain with an empty list after an earlier EXCEPT or INTERSECT, and that
          // counts as absent. Append records the new row, so {a} UNION {b, b} adds b once.
          if (found == rows_.end() || found->second.empty()) Append(hash);
          break;
        case SetOperation::kIntersect:
        case SetOperation::kIntersectAll:
          if (found == rows_.end()) break;
          // One incoming row marks one stored row that is still unmarked; if all are marked, it
          // has no effect. For {a, a, b} INTERSECT ALL {a}, the first a is marked and the sweep
          // below removes the other a and b.
          for (TStoredRow& stored : found->second) {
            if (stored.Marked) continue;
            stored.Marked = true;
            break;
          }
          break;
        case SetOperation::kExcept:
          if (found == rows_.end()) break;
          for (const TStoredRow& stored : found->second) doomed_.push_back(stored);
          // Clearing the list stops a second equal row of the block from dooming the same
          // bookmarks again.
          found->second.clear();
          break;
        case SetOperation::kExceptAll:
          if (found == rows_.end() || found->second.empty()) break;
          // One stored row goes for one incoming row, oldest first: {a, a, a} EXCEPT ALL {a, a}
          // leaves the last a. Further matches find the list empty and do nothing.
          doomed_.push_back(found->second.front());
          found->second.erase(found->second.begin());
          break;
        default:
          break;
      }
    }
    // Can be settled only once the whole block has been read, because a row unmarked so far might
    // still be met. An empty block marks nothing, so every stored row is removed.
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
  // Drops from the back, so the row stored first is the one that stays. A dropped row moves from
  // rows_ to doomed_, which keeps the two lists from both holding it.
  void KeepOneOfEqualRows() {
    for (auto& [hash, stored] : rows_) {
      while (stored.size() > 1) {
        doomed_.push_back(stored.back());
        stored.pop_back();
      }
    }
  }

  // Expects row_ and blobs_ as ConvertRow left them for this same row. rows_ is changed only after
  // the append succeeds, so a failed write leaves no entry for a row that does not exist.
  void Append(const std::string& hash) {
    try {
      for (const TBlobColumnValue& blob : blobs_) WriteBlobColumn(result_, row_.data(), blob);
      result_.AppendRecord(row_.data(), true, false, false, true, false);
    } catch (...) {
      // The BLOB buffers of a row that was never written.
      result_.FreeAllBlobs(true);
      throw;
    }
    TStoredRow stored;
    // Relies on the cursor standing on the row just appended, so no other cursor move may come
    // between the append and this call.
    result_.GetBookmark(stored.Bookmark.data());
    rows_[hash].push_back(stored);
  }

  // Reads into a buffer of its own, leaving row_ alone. A row that can no longer be reached or
  // read is passed over without an error, and the list is emptied so the next block does not try
  // these rows again.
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
  void ConvertRow(TDataCursor& source, std::uint8_t* sourceRow) {
    // The key is a digest of record bytes, so anything left from the previous row could make equal
    // rows look different.
    std::memset(row_.data(), 0, row_.size());
    result_.InitRecordBuffer(row_.data());
    // BLOB values are read whole; they go into the row only when it is
    // appended.
    blobs_.clear();
    const std::int32_t columns = first_.selectPlan->Columns.size() > 0
                                     ? static_cast<std::int32_t>(first_.selectPlan->Columns.size())
                                     : 0;
    // Holds one column at a time and is converted in place, so it needs room for the value both
    // before and after conversion.
    std::array<std::uint8_t, 1024> value{};
    for (std::int32_t n = 1; n <= columns; ++n) {
      const FieldDescriptor& from = source.GetFieldDef(n).Descriptor;
      const FieldDescriptor& to = result_.GetFieldDef(n).Descriptor;
      if ((from.DataType == dtBlob) != (to.DataType == dtBlob)) RaiseTypeMismatch();
      if (to.DataType == dtBlob) {
        blobs_.push_back(ReadStoredBlob(source, sourceRow, n));
        // The field is set to NULL for now and the value waits in blobs_. A NULL BLOB is pushed as
        // well, so the list has one entry per BLOB column and the key keeps its shape.
        result_.SetFieldValue(n, row_.data(), false, true, nullptr);
        continue;
      }
      value.fill(0);
      bool isNull = false;
      source.GetFieldValue(n, sourceRow, isNull, value.data());
      if (isNull) {
        result_.SetFieldValue(n, row_.data(), false, true, nullptr);
        continue;
      }
      // A string that fits is copied as it is: 10 characters into 20 needs no conversion, while 30
      // into 20 goes through ConvertValue.
      const bool sameType = from.DataType == to.DataType &&
                            (from.DataType != dtString || from.DeclaredSize <= to.DeclaredSize);
      if (!sameType) {
        // Strings are sized one byte above their declared length, so a column declared as 20 gives
        // 21. Other types use their stored size.
        const std::uint16_t targetSize =
            static_cast<std::uint16_t>(to.DataType == dtString ? to.DeclaredSize + 1 : to.StoredSize);
        const std::uint16_t sourceSize =
            static_cast<std::uint16_t>(from.DataType == dtString ? from.DeclaredSize + 1 : from.StoredSize);
        if (!ConvertValue(from.DataType, sourceSize, std::span<std::uint8_t>(value), to.StoredDecimals,
                          targetSize, to.DataType)) {
          RaiseTypeMismatch();
        }
      }
      result_.SetFieldValue(n, row_.data(), false, true, value.data());
    }
  }

  // Never returns, which is why the callers go straight on without a return or an else.
  [[noreturn]] void RaiseTypeMismatch() const {
    first_.RaiseExecError("Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation");
  }

  // Both are held by reference, so the query and its result cursor must outlive the merger.
  TDataQuery& first_;
  TDataCursor& result_;
  std::vector<std::uint8_t> row_;
  // The result's BLOB columns, and the values of the row being merged.
  std::vector<std::int32_t> blobColumns_;
  std::vector<TBlobColumnValue> blobs_;
  // Lists the rows of the result by key, equal rows together in the order they were stored. Any
  // change to the table has to be matched here, or later blocks will compare against rows that are
  // gone.
  TRowsByHash rows_;
  // Rows already taken out of rows_ but still in the table, until DeleteDoomedRows runs at the end
  // of the merge.
  std::vector<TStoredRow> doomed_;
};

}  // namespace

namespace {

// A scratch node of a result column's type at its select item's place, for
// the verifier's operand checks.
void FillColumnNode(TExpToken& node, const TDataQuery& block, const TResultColumn& column) {
  // An item index outside the select list gives no item, and the node then keeps its default text
  // and position. The kind and type are set either way, since the operand check needs them.
  const TExpToken* item = column.ItemIndex < block.resultFields.size()
                              ? block.resultFields[column.ItemIndex]->Expression.get()
                              : nullptr;
  if (item != nullptr) {
    node.Text = item->Text;
    node.Line = item->Line;
    node.Column = item->Column;
  }
  node.Kind = nkColumnName;
  node.DataType = column.DataType;
  node.SubType = column.SubType;
}

}  // namespace

// Compares each following block with the first one, not with its neighbour, because the first
// block's columns set the layout of the result. If the first plan is absent, deferred or
// unsupported nothing is checked; if a later one is, just that block is skipped.
void CheckSetOperationColumns(TDataQuery& first) {
  const TSelectPlan* plan = first.selectPlan.get();
  if (plan == nullptr || plan->Deferred || !plan->Unsupported.empty()) return;
  for (const auto& block : first.setOperationBlocks) {
    const TSelectPlan* other = block->selectPlan.get();
    if (other == nullptr || other->Deferred || !other->Unsupported.empty()) continue;
    if (other->Columns.size() != plan->Columns.size()) {
      // The error points at the first select item of the block whose count differs, so that block
      // needs at least one item.
      const TExpToken& at = *block->resultFields.front()->Expression;
      first.Verifier().RaiseErrorAt(
          "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation "
          "must match",
          at.Line, at.Column);
    }
    // Rows without ALL are told apart by their record bytes, where a BLOB
    // field holds no value.
    const bool all = block->setOperation == SetOperation::kUnionAll ||
                     block->setOperation == SetOperation::kIntersectAll ||
                     block->setOperation == SetOperation::kExceptAll;
    for (std::size_t i = 0; i < plan->Columns.size(); ++i) {
      const TResultColumn& mine = plan->Columns[i];
      const TResultColumn& theirs = other->Columns[i];
      TExpToken at;
      if (mine.DataType == dtBlob && !all) {
        FillColumnNode(at, first, mine);
        first.Verifier().RaiseErrorAt(
            "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on "
            "queries containing BLOB columns",
            at.Line, at.Column);
      }
      // A BLOB meets only a BLOB: the other side fails the BLOB check.
      if (mine.DataType == dtBlob && theirs.DataType != dtBlob) {
        // The node describes the side that is not a BLOB, so the error names and points at the
        // column that has to change.
        FillColumnNode(at, *block, theirs);
        first.Verifier().CheckBlobOperand(at, true);
      } else if (theirs.DataType == dtBlob && mine.DataType != dtBlob) {
        FillColumnNode(at, first, mine);
        first.Verifier().CheckBlobOperand(at, true);
      }
    }
  }
}

// Must run after all the blocks have been executed, since their result tables are read here.
// Without following blocks it returns before touching the result or applying TOP.
void MergeSetOperations(TDataQuery& first, TSelectRun& run) {
  if (first.setOperationBlocks.empty()) return;
  TDataCursor& result = *run.ResultTable;
  result.ForceRefresh();
  TMerger merger(first, result);
  merger.LoadStoredRows();
  // Order matters: {a} UNION ALL {b} EXCEPT {b} gives {a}, while {a} EXCEPT {b} UNION ALL {b}
  // gives {a, b}.
  for (const auto& block : first.setOperationBlocks) merger.Merge(*block);
  // Leaves the natural order used for the merge, and does so before KeepFirstRows, so TOP is
  // applied with index slot 0 active.
  result.SetIndexNumber(0);
  // A negative top means no limit, while 0 is a real limit and is passed on. The cut comes last
  // because rows dropped earlier could still have matched a later block.
  if (first.top >= 0) KeepFirstRows(result, first.top);
}

}  // namespace korvel
