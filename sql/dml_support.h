#pragma once

// What INSERT, UPDATE and DELETE share: their tables opened as a plan's
// sources (the target first, writable; the others read-only), their value
// expressions verified over those sources, the column reader of a joined
// row, and the writing of one target column.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "expressions/exp_token.h"
#include "sql/insert_preparation.h"
#include "sql/run/change_run.h"
#include "sql/run/select_run.h"
#include "sql/data_query.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataCursor;
class TDataQuery;

// Opens the block's tables into run.Sources (count: how many; the first
// is the target, writable unless readOnly).
void OpenChangeSources(TDataQuery& query, TSelectRun& run, std::size_t count, bool readOnly = false);
// Whether every table the block names exists (a table made later by the
// same script is planned when the statement runs).
bool ChangeTablesExist(TDataQuery& query);

// The statement's value expressions verified over the run's sources with
// this execution's values, paired with the plan's target columns.
std::vector<TTargetValue> VerifyTargetValues(TDataQuery& query, const TChangePlan& plan, TSelectRun& run);

// The column reader over the current row of every source: record is the
// TSelectRun; a column reads its own source's current record.
void ReadPlanColumnValue(TExpressionOwner* owner, void* record, TExpToken& column);
// Evaluates over the current source rows.
void EvaluateOverSources(TExpToken& expression, TSelectRun& run);
bool HoldsOverSources(TExpToken& condition, TSelectRun& run);

// An evaluated value into the target record: NULL as NULL, another type
// converted to the column's (raises 11950 naming the column and the value
// when it does not convert; statementName: "INSERT" or "UPDATE"), a text
// cut to the column's characters.
void WriteTargetColumn(TDataQuery& query, TDataCursor& target, std::uint8_t* record,
                       const FieldDescriptor& field, const TExpToken& value,
                       std::string_view statementName);

// The target's write lock held over a statement's writes, so that each
// record write nests in it instead of taking the table lock again.
class TWriteBracket {
 public:
  explicit TWriteBracket(TDataCursor& cursor);
  ~TWriteBracket();
  TWriteBracket(const TWriteBracket&) = delete;
  TWriteBracket& operator=(const TWriteBracket&) = delete;

 private:
  TDataCursor& cursor_;
};

// The query-progress callback over the rows of a statement: called when
// the percentage has grown by the progress step; Row answers true once the
// callback asked to stop.
class TRowProgress {
 public:
  TRowProgress(TDataQuery& query, std::int32_t total)
      : query_(query), total_(std::max(total, 1)), step_(std::max<std::int32_t>(query.ProgressStep(), 1)) {}

  bool Row(std::int32_t index) {
    const auto percent = static_cast<std::int32_t>(std::int64_t{index} * 100 / total_);
    if (percent >= reported_ + step_) {
      reported_ = percent;
      query_.DoQueryProgress(percent, stop_);
    }
    return stop_;
  }
  void Done() {
    if (reported_ != 100 && !stop_) {
      bool ignored = false;
      query_.DoQueryProgress(100, ignored);
    }
  }
  bool Stopped() const { return stop_; }

 private:
  TDataQuery& query_;
  std::int32_t total_;
  std::int32_t step_;
  std::int32_t reported_ = 0;
  bool stop_ = false;
};

}  // namespace korvel
