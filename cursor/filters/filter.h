#pragma once

// TFilter: one filter of a cursor. A cursor holds at most kMaxFilters of
// them in its filter list (filter_state.h). A filter is either a callback
// filter (the caller's routine decides per record) or an expression filter
// (a boolean expression tree, answered from index key ranges where the
// rating marked a node as answerable, by record scans elsewhere).
//
// On a local cursor the filter owns a record bitmap over physical record
// numbers: the records that pass it. A remote cursor's filter carries only
// its definition and the server's handle: no bitmap, level 0.
//
// Invariants:
//  1. A callback filter has a routine and no expression; an expression
//     filter has an expression and no routine.
//  2. A callback filter's OptimizeLevel is 0; every level is 0, 1 or 2.
//  3. Bitmap is present exactly on a local cursor.
//  4. A built Plan is the plan of Expression on the cursor's records; the
//     filter unit builds it again before use when the cursor's fields no
//     longer lie where it reads them (TCursorFilters::PlanFor).

#include <cstdint>
#include <memory>

#include "expressions/condition_plan.h"
#include "expressions/evaluator.h"
#include "foundation/records_bitmap.h"

namespace korvel {

class TDataCursor;

// A callback filter's routine: user data, the length of the cursor's record
// buffer (stored plus computed fields), the record and its physical number;
// true when the record passes.
using TFilterCallback = bool (*)(void* userData, std::int32_t recordLength,
                                 const std::uint8_t* record, std::int32_t physicalRecord);

inline constexpr std::size_t kMaxFilters = 64;

class TFilter {
 public:
  // Builds the filter; an expression filter on a local cursor is rated and
  // its AND chains reordered (withCosts goes to the rating). Inactive.
  TFilter(TDataCursor& cursor, TFilterCallback callback, void* userData, bool withCosts,
          bool narrowByPrior, bool ownsExpression, TExpToken* expression);
  // Frees the tree when it owns it.
  ~TFilter();
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  TDataCursor& Cursor;
  bool OwnsExpression = false;
  TExpToken* Expression = nullptr;
  void* UserData = nullptr;
  // What UserData points at, when the filter is to keep it alive (a
  // server's callback filter keeps its asker this way).
  std::shared_ptr<void> UserDataOwner;
  TFilterCallback Callback = nullptr;
  // Local cursors only.
  std::unique_ptr<TRecordsBitmap> Bitmap;
  bool Active = false;
  bool IsCallback = false;
  // 0 none, 1 partial, 2 full: how much of the expression indexes answer.
  std::uint8_t OptimizeLevel = 0;
  // Below level 2, evaluation starts from the AND of the active filters
  // ahead of this one in the list ("after others").
  bool NarrowByPrior = false;
  std::int32_t RemoteHandle = 0;
  // The rating reordered the operands of an AND chain.
  bool Reordered = false;
  // The expression resolved against the cursor's record layout, built on
  // first use by the filter unit.
  TConditionPlan Plan;

  void Activate() { Active = true; }
  void Deactivate() { Active = false; }
  // Fills Bitmap with the passing records. context 10 (AND): only the
  // records already set are candidates; otherwise every record is.
  void Evaluate(std::uint8_t context);
  // The record's bit set, then cleared when it fails; whether it passed.
  bool TestRecord(std::int32_t physicalRecord, const std::uint8_t* record);
  // The same after a change of the record.
  void UpdateRecord(std::int32_t physicalRecord, const std::uint8_t* record);
  // The record was deleted.
  void RemoveRecord(std::int32_t physicalRecord);
  // Every constant bound to a column of another row takes that column's
  // value in the given row (read through reader, owner as the evaluator's).
  void RefreshBoundValues(void* record, TExpressionOwner* owner, TColumnValueCallback reader);

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;
};

}  // namespace korvel
