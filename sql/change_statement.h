#pragma once

// The part of an INSERT, UPDATE or DELETE block that no other kind has:
// what the parser read (the target columns, the values, the commit
// clause), the plan preparation made of it (sql/plan/change_plan.h: the
// decisions) and the run its executions share (sql/run/change_run.h: the
// open tables). The query block holds one for these kinds only
// (TDataQuery::change); its other parts (the tables, WHERE, the
// sub-queries, the execution's results) are the block's as for any kind.
//
// Invariants (CheckInvariants):
//  1. Every target column and every value names the block as its owner.
//  2. An UPDATE has one value per target column; a DELETE has neither.
//  3. The plan, when made, is of the block's kind and keeps its own
//     invariants; so does a kept run.

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/plan/change_plan.h"
#include "sql/query_items.h"
#include "sql/run/change_run.h"

namespace korvel {

class TDataQuery;

struct TChangeStatement {
  // INSERT's column list ("*" when none was written) or UPDATE's assigned
  // columns, in the order written.
  std::vector<std::unique_ptr<TUpdateField>> Fields;
  // INSERT's VALUES or UPDATE's assigned values, one per column.
  std::vector<std::unique_ptr<TUpdateValue>> Values;
  // COMMIT INTERVAL n.
  std::int32_t CommitInterval = 0;
  bool CommitIntervalGiven = false;
  // What preparation decided (null before the target could be opened),
  // and the tables executions keep open (null before the first one). The
  // run, declared after the plan, goes first.
  std::unique_ptr<TChangePlan> Plan;
  std::unique_ptr<TChangeRun> Run;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants(const TDataQuery& block) const;
};

}  // namespace korvel
