#pragma once

// TKORVELQuery: SQL through a statement handle (TQueryStatement) on the
// bound database. The SQL text may be a script of statements separated by
// ";"; one execution runs them in order, each prepared with its own
// parameters, progress events and error handling, and a SELECT's result
// cursor (the last one of a script) becomes the data set's cursor.
//
// The work lives beside this header:
//   korvel_query.cpp        properties, parsing, preparation, the master
//                           data source and the provider operations
//   query_execution.cpp     running the statements of a script, ExecSQL
//                           and the cursor hand-over
//
// The result cursor belongs to the statement handle, not to the data set:
// the data set borrows it while open and gives it back on closing.
//
// Invariants (CheckInvariants, on top of the database-bound data set's):
//  1. While open, the data set's cursor is the prepared statement's result
//     cursor.
//  2. The parse position is 1 or more; the saved position is never after
//     the current one.
//  3. The executing flag is clear outside ExecSQL.
//  4. Params has at most one owner: this query.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/korvel_params.h"
#include "components/tables/korvel_db_data_set.h"
#include "framework/data_source_link.h"
#include "framework/strings.h"

namespace korvel {

class TQueryStatement;
class TKORVELQuery;

// The table a statement reads or changes, found in its text: the name after
// INSERT INTO, after UPDATE, else after the first FROM outside parentheses
// (quotes and brackets removed); "" when there is none.
std::string SqlTableName(std::string_view text);

// The order the ORDER BY clause of a statement asks for (outside
// parentheses) as an index definition: its columns in Fields, the
// descending ones also in DescFields, a column's table prefix dropped.
// nullptr when there is no ORDER BY, or when an entry is not a plain column
// name (an expression or a position).
std::unique_ptr<TIndexDef> SqlOrderIndex(std::string_view text);

inline constexpr const char* kNoSqlStatementMessage = "No SQL statement available";
inline constexpr const char* kQueryCircularDataLinksMessage = "Circular data links are not allowed";

enum class TAbortAction { aaContinue, aaRetry, aaAbort };

using TAbortProgressEvent = std::function<void(TDataSet& sender, std::uint16_t percentDone, bool& abort)>;
using TAbortErrorEvent = std::function<void(TDataSet& sender, const std::exception& error, TAbortAction& action)>;
using TQueryNotifyEvent = std::function<void(TKORVELQuery& sender)>;

// The query's link to its master data source: a change of the master's
// record runs the query again.
class TKORVELQueryDataLink : public TDetailDataLink {
 public:
  explicit TKORVELQueryDataLink(TKORVELQuery& query) : query_(query) {}
  TDataSet* GetDetailDataSet() const override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override;

 private:
  void RefreshParams();
  TKORVELQuery& query_;
};

class TKORVELQuery : public TKORVELDBDataSet {
 public:
  explicit TKORVELQuery(TComponent* owner);
  ~TKORVELQuery() override;

  // ---- Properties.
  std::string EngineVersion() const;
  TStringList& SQL() { return sql_; }
  const TStringList& SQL() const { return sql_; }
  // Assigns the lines when the text differs (closing and unpreparing).
  void SetSQL(const TStrings& lines);
  void SetSQLText(const std::string& text);
  TKORVELParams& Params() { return *params_; }
  const TKORVELParams& Params() const { return *params_; }
  // The values of the parameters whose names exist here.
  void SetParams(const TParams& params) { params_->AssignValues(params); }
  TDataSource* DataSource() const { return dataLink_.DataSource(); }
  void SetDataSource(TDataSource* source);
  bool ParamCheck() const { return paramCheck_; }
  void SetParamCheck(bool on) { paramCheck_ = on; }
  bool RequestLive() const { return requestLive_; }
  void SetRequestLive(bool on) { requestLive_ = on; }
  std::int32_t MaxRowCount() const { return maxRowCount_; }
  void SetMaxRowCount(std::int32_t count);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on);
  bool GeneratePlan() const { return generatePlan_; }
  void SetGeneratePlan(bool on) { generatePlan_ = on; }
  // The plan of the last executed statement.
  const TStringList& Plan() const { return plan_; }
  // Summed over the statements of the last execution.
  std::int32_t RowsAffected() const { return rowsAffected_; }
  double ExecutionTime() const { return executionTime_; }
  // The text of the current statement, parameters as "?".
  const std::string& StatementText() const { return statementText_; }
  bool Prepared() const { return statement_ != nullptr && !statementStale_; }
  TQueryStatement* Statement() const { return statement_.get(); }

  // ---- Operations.
  // Frees the prepared statement (the data set must be closed).
  void UnPrepare();
  // Runs the SQL; a SELECT (the last statement of a script) opens the data
  // set on its result.
  void ExecSQL();

  // ---- Events.
  TAbortProgressEvent OnQueryProgress;
  TProgressEvent OnSaveProgress;
  TQueryNotifyEvent OnGetParams, BeforeExecute, AfterExecute;
  TAbortErrorEvent OnQueryError;

  // ---- Provider operations.
  std::string PSGetTableName() const override;
  void PSSetCommandText(const std::string& text) override;
  void PSExecute() { ExecSQL(); }
  const TParams& PSGetParams();
  void PSSetParams(const TParams& params) override;
  // The data set's own answer, else the current statement's ORDER BY.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;

  // ---- Framework operations.
  TDataSource* GetDataSource() const override { return dataLink_.DataSource(); }
  void GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;
  void ImportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                   const TTextTransferOptions& options) override;
  void ExportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                   const TTextTransferOptions& options) override;
  bool DatabaseUse(TDatabaseUseReason reason, bool on) override;

  void CheckInvariants() const;

 protected:
  friend class TKORVELQueryDataLink;

  bool GetCanModify() const override { return TKORVELDBDataSet::GetCanModify() && !readOnly_; }
  std::unique_ptr<TDataCursor> CreateCursor() override;
  void FreeCursor() override;
  void CloseForBindingChange() override;
  // The statement works on the database's directory: it goes with it.
  void DatabaseDisconnecting() override;
  // Parameter types and values from the master data set's fields of the
  // same names.
  void SetParamsFromMaster();

 private:
  // Prepares the current statement on the bound database (a reason must
  // be held); nothing when prepared.
  void Prepare();
  void SqlChanged();
  // Cuts the statement at the parse position; with `create` the parameters
  // are made anew, keeping the values of those whose names stay.
  void ParseCurrent(bool create);
  bool CreatingParams() const { return paramCheck_; }
  // Runs every statement from the current one; the last SELECT's cursor.
  TDataCursor* ExecuteSql();
  void RunStatement(bool& transactionStarted);
  void BindCallbacks();
  void UnbindCallbacks() noexcept;
  void RollBackOwnTransaction(bool transactionStarted);
  static void QueryProgressBridge(void* data, int percent, bool& abort);
  static void TableProgressBridge(void* data, int percent);
  static void MaintenanceProgressBridge(void* data, const std::string& step, int percent);
  static void DataLostBridge(void* data, std::uint8_t cause, const std::string& context, bool& continueWork,
                             bool& stopAsking);
  static void LogBridge(void* data, const std::string& text);

  std::unique_ptr<TQueryStatement> statement_;
  // The prepared statement is the last one of a script while the parse
  // position went back to the first: it is prepared again before use.
  bool statementStale_ = false;
  TStringList plan_;
  TStringList sql_;
  // sql_'s text, kept at every change (a script is cut from it statement
  // by statement).
  std::string sqlText_;
  std::unique_ptr<TKORVELParams> params_;
  TParams providerParams_;
  std::string statementText_;
  TSqlParsePosition at_;
  TSqlParsePosition before_;
  bool generatePlan_ = false;
  bool requestLive_ = false;
  std::int32_t maxRowCount_ = -1;
  std::int32_t rowsAffected_ = 0;
  double executionTime_ = 0;
  TKORVELQueryDataLink dataLink_;
  bool paramCheck_ = true;
  bool readOnly_ = false;
  bool executing_ = false;
  TDataCursor* handedCursor_ = nullptr;
  // The events the statement's callbacks reach while one statement runs.
  const TProgressEvent* tableProgressEvent_ = nullptr;
  const TSteppedProgressEvent* maintenanceEvent_ = nullptr;
  const TLogEvent* logEvent_ = nullptr;
};

}  // namespace korvel
