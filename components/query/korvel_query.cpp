// TKORVELQuery: properties, parsing, preparation, the master data source
// and the provider operations.

#include "components/query/korvel_query.h"

#include <cctype>
#include <memory>
#include <stdexcept>

#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "cursor/core/data_cursor.h"
#include "framework/db_errors.h"
#include "framework/fields.h"
#include "framework/strings.h"
#include "sql/query_statement.h"

namespace korvel {

namespace {

// The parameter takes the field's type and value (a fixed-width string
// field gives a fixed-width string, a long memo a string).
void AssignFieldToParam(TParam& param, const TField& field) {
  TFieldType type = field.DataType();
  // DataType() gives ftString for such a field, so the fixed width is read from the TStringField
  // itself; the dynamic_cast has to succeed before the static_cast may be used.
  if (type == ftString && dynamic_cast<const TStringField*>(&field) != nullptr &&
      static_cast<const TStringField&>(field).FixedChar()) {
    type = ftFixedChar;
  }
  // Only a memo of more than 512 changes type: a Size() of 513 gives ftString, 512 stays ftMemo.
  if (type == ftMemo && field.Size() > 512) type = ftString;
  param.SetDataType(type);
  if (field.IsNull()) {
    param.Clear();
  } else {
    param.SetValue(field.Value());
  }
  param.SetBound(true);
  param.SetName(field.FieldName());
}

// The words of a statement outside comments, each quoted or bracketed name
// as one word without its quotes, "(" and ")" as words of their own.
std::vector<std::string> SqlWords(std::string_view text) {
  // One pass from left to right in which each branch moves i forward by at least one character, so
  // the loop ends. For example, SELECT [My Id], "b" FROM (t) gives SELECT, My Id, b, FROM, (, t
  // and ). Commas and semicolons vanish, so callers cannot see where a list entry ends.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // The cast keeps bytes above 127 from turning negative and passing for blanks where char is
    // signed.
    if (static_cast<unsigned char>(c) < 33 || c == ',' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      // A comment that is never closed swallows the rest of the text.
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '"' || c == '\'' || c == '[') {
      const char close = c == '[' ? ']' : c;
      const std::size_t end = text.find(close, i + 1);
      // Without a closing quote the name runs to the end of the text; i then lands one past the
      // size, which the loop test still handles.
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      words.emplace_back(text.substr(i + 1, stop - i - 1));
      i = stop + 1;
    } else if (c == '(' || c == ')') {
      words.emplace_back(1, c);
      ++i;
    } else {
      const std::size_t start = i;
      while (i < text.size() && static_cast<unsigned char>(text[i]) >= 33 &&
             std::string_view("(),;\"'[").find(text[i]) == std::string_view::npos) {
        ++i;
      }
      words.emplace_back(text.substr(start, i - start));
    }
  }
  return words;
}

}  // namespace

// The table a statement reads or changes: the name after INSERT INTO,
// after UPDATE, else after the first FROM outside parentheses.
std::string SqlTableName(std::string_view text) {
  const std::vector<std::string> words = SqlWords(text);
  if (words.empty()) return {};
  // Starts past the last word, which stands for "not found" and gives "" below, as for an INSERT
  // that is not followed by INTO.
  std::size_t at = words.size();
  if (SameText(words[0], "INSERT")) {
    if (words.size() > 1 && SameText(words[1], "INTO")) at = 2;
  } else if (SameText(words[0], "UPDATE")) {
    at = 1;
  } else {
    // DELETE comes through here too, since its table also follows FROM. The depth count skips a
    // FROM in parentheses: SELECT EXTRACT(YEAR FROM d) FROM t meets the first FROM at depth 1 and
    // the second at depth 0, giving t.
    int depth = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "(") ++depth;
      if (words[i] == ")") --depth;
      if (depth == 0 && SameText(words[i], "FROM")) {
        at = i + 1;
        break;
      }
    }
  }
  // A parenthesis here means a derived table, which has no name to give.
  if (at >= words.size() || words[at] == "(" || words[at] == ")") return {};
  return words[at];
}

namespace {

// Rejects what cannot serve as a column of an index: a position such as 2, because of its leading
// digit, and an expression such as a+b, because of its operator. A dot is allowed, so that a
// prefixed name passes.
bool IsSqlName(const std::string& word) {
  if (word.empty() || word == "(" || word == ")") return false;
  if (std::isdigit(static_cast<unsigned char>(word[0])) != 0) return false;
  for (const char c : word) {
    if (std::string_view("+-*/|=<>!?:%@").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Builds the semicolon-separated list that the index definition takes for its fields.
void AppendName(std::string& list, const std::string& name) {
  if (!list.empty()) list += ';';
  list += name;
}

}  // namespace

// ORDER BY t.Name DESC, Id gives Fields "Name;Id" and DescFields "Name". One entry that cannot be
// expressed as a column makes the whole result nullptr, because an index on only some of the
// entries would sort differently.
std::unique_ptr<TIndexDef> SqlOrderIndex(std::string_view text) {
  const std::vector<std::string> words = SqlWords(text);
  std::size_t at = words.size();
  int depth = 0;
  // Stops one word early so that words[i + 1] exists.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "(") ++depth;
    if (words[i] == ")") --depth;
    if (depth == 0 && SameText(words[i], "ORDER") && SameText(words[i + 1], "BY")) {
      at = i + 2;
      break;
    }
  }
  if (at >= words.size()) return nullptr;
  std::string fields;
  std::string descending;
  std::string last;
  for (std::size_t i = at; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (SameText(word, "ASC") || SameText(word, "DESC")) {
      if (last.empty()) return nullptr;  // a direction without a column
      if (SameText(word, "DESC")) AppendName(descending, last);
      // Clearing the name lets a direction apply once: a second ASC or DESC with no new column
      // before it ends in nullptr.
      last.clear();
    } else if (IsSqlName(word)) {
      // Cuts at the last dot, so a.b.Name becomes Name; a word that ends in a dot leaves nothing
      // and is refused.
      const std::size_t dot = word.rfind('.');
      last = dot == std::string::npos ? word : word.substr(dot + 1);
      if (last.empty()) return nullptr;
      AppendName(fields, last);
    } else {
      return nullptr;
    }
  }
  if (fields.empty()) return nullptr;
  auto order = std::make_unique<TIndexDef>();
  order->SetFields(fields);
  order->SetDescFields(descending);
  return order;
}

// --- the master link -----------------------------------------------------------

TDataSet* TKORVELQueryDataLink::GetDetailDataSet() const { return &query_; }

void TKORVELQueryDataLink::ActiveChanged() {
  if (query_.Active()) RefreshParams();
}

void TKORVELQueryDataLink::RecordChanged(TField* field) {
  // A null field stands for a change of the whole record. A change of one single field is passed
  // over, so editing the master does not rerun the query at each field.
  if (field == nullptr && query_.Active()) RefreshParams();
}

void TKORVELQueryDataLink::CheckBrowseMode() {
  if (query_.Active()) query_.CheckBrowseMode();
}

void TKORVELQueryDataLink::RefreshParams() {
  // Controls stay disabled across the close and reopen, and both ways out enable them again, so
  // that the disable count stays balanced.
  query_.DisableControls();
  try {
    TDataSet* master = DataSource() != nullptr ? DataSource()->DataSet() : nullptr;
    // While the master is in dsSetKey its fields hold search values, not a record, so they must
    // not reach the parameters.
    if (master != nullptr && master->Active() && master->State() != TDataSetState::dsSetKey) {
      // Reopening is what brings in the new values: Open leads through CreateCursor and ExecuteSql
      // to RunStatement, which calls SetParamsFromMaster before executing.
      query_.Close();
      query_.Open();
    }
  } catch (...) {
    query_.EnableControls();
    throw;
  }
  query_.EnableControls();
}

// --- construction --------------------------------------------------------------

TKORVELQuery::TKORVELQuery(TComponent* owner)
    : TKORVELDBDataSet(owner), params_(std::make_unique<TKORVELParams>(this)), dataLink_(*this) {
  // The callback captures this, so the destructor has to detach it before the members go.
  sql_.OnChange = [this](TStringList&) { SqlChanged(); };
}

TKORVELQuery::~TKORVELQuery() {
  // The descendant's operations are gone once the base destructor runs.
  try {
    // Closing comes before statement_ is freed, because the open cursor belongs to the statement.
    // Errors are reported and not thrown, as an exception leaving a destructor would end the
    // program.
    Close();
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
  statement_.reset();
  sql_.OnChange = nullptr;
  dataLink_.SetDataSource(nullptr);
}

std::string TKORVELQuery::EngineVersion() const { return kEngineVersionText; }

// --- properties ----------------------------------------------------------------

void TKORVELQuery::SetSQL(const TStrings& lines) {
  // Equal text returns early, so a prepared statement and an open result survive a repeated
  // assignment.
  if (lines.Text() == sql_.Text()) return;
  CloseForBindingChange();
  sql_.BeginUpdate();
  try {
    sql_.Assign(lines);
  } catch (...) {
    sql_.EndUpdate();
    throw;
  }
  sql_.EndUpdate();
}

void TKORVELQuery::SetSQLText(const std::string& text) {
  TStringList lines;
  lines.SetText(text);
  SetSQL(lines);
}

// Also reached by edits made directly through SQL(), which is why it closes by itself. The text
// copy and the start position must be set before ParseCurrent, which cuts the first statement from
// them.
void TKORVELQuery::SqlChanged() {
  sqlText_ = sql_.Text();
  at_ = TSqlParsePosition{};
  CloseForBindingChange();
  ParseCurrent(CreatingParams());
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TKORVELQuery::ParseCurrent(bool create) {
  // Remembers where this statement starts, so that ExecuteSql can go back to it for a retry.
  before_ = at_;
  if (!create) {
    statementText_ = params_->ParseSQL(sqlText_, at_, false);
    return;
  }
  // The new set is filled completely before it replaces the old one, so a parse that throws leaves
  // params_ in place. After the swap, references obtained earlier from Params() are no longer
  // valid.
  auto fresh = std::make_unique<TKORVELParams>(this);
  statementText_ = fresh->ParseSQL(sqlText_, at_, true);
  fresh->AssignValues(*params_);
  params_ = std::move(fresh);
}

void TKORVELQuery::SetMaxRowCount(std::int32_t count) {
  maxRowCount_ = count;
  // A statement that is already prepared gets the limit at once; a later one receives it in
  // Prepare.
  if (statement_ != nullptr) statement_->SetMaxRowCount(count);
}

// ExecuteSql also turns this flag on when the result cursor is read-only.
void TKORVELQuery::SetReadOnly(bool on) {
  if (on == readOnly_) return;
  CheckInactive();
  readOnly_ = on;
}

void TKORVELQuery::SetDataSource(TDataSource* source) {
  // The source's data set and its masters, upwards: reaching this query
  // would make the link a circle.
  const TDataSet* dataSet = source != nullptr ? source->DataSet() : nullptr;
  // Depth 0 is the source's own data set. The limit of 1000 ends the walk when the masters form a
  // circle among themselves that never reaches this query. The link is changed only after the
  // walk, so a refusal keeps the old source.
  for (int depth = 0; dataSet != nullptr; ++depth) {
    if (dataSet == this || depth > 1000) DatabaseError(kQueryCircularDataLinksMessage, this);
    const TDataSource* master = dataSet->GetDataSource();
    dataSet = master != nullptr ? master->DataSet() : nullptr;
  }
  dataLink_.SetDataSource(source);
}

// --- preparation ---------------------------------------------------------------

void TKORVELQuery::Prepare() {
  // A stale statement does not count as prepared, so it is freed and made again here from the
  // current text.
  if (Prepared()) return;
  CheckInactive();
  statement_.reset();
  statementStale_ = false;
  if (statementText_.empty()) DatabaseError(kNoSqlStatementMessage, this);
  TKORVELDatabase* database = Database();
  if (database == nullptr || database->Handle() == nullptr) {
    throw std::logic_error("a query needs a bound, open database");
  }
  // Handed to statement_ only once preparation has succeeded; a failure therefore leaves the query
  // unprepared.
  auto statement = std::make_unique<TQueryStatement>(*database->Handle());
  statement->SetRequestLive(requestLive_);
  statement->SetMaxRowCount(maxRowCount_);
  statement->PrepareStatement(statementText_, at_.StartLine, at_.StartColumn);
  statement_ = std::move(statement);
}

void TKORVELQuery::UnPrepare() {
  // Freeing the statement frees its result cursor as well, so the data set must not be using it.
  CheckInactive();
  statement_.reset();
  statementStale_ = false;
}

void TKORVELQuery::CloseForBindingChange() {
  Close();
  UnPrepare();
}

void TKORVELQuery::DatabaseDisconnecting() {
  statement_.reset();
  statementStale_ = false;
}

bool TKORVELQuery::DatabaseUse(TDatabaseUseReason reason, bool on) {
  // The statement works on the database's directory: it goes before the
  // last reason does.
  if (!on && Use().Holds(reason) && Use().Reasons() == (1u << static_cast<unsigned>(reason)) &&
      Cursor() == nullptr) {
    statement_.reset();
    statementStale_ = false;
  }
  return TKORVELDBDataSet::DatabaseUse(reason, on);
}

// --- master data source --------------------------------------------------------

void TKORVELQuery::SetParamsFromMaster() {
  TDataSet* master = dataLink_.DataSet();
  if (master == nullptr) return;
  master->FieldDefs().Update();
  for (int i = 0; i < params_->Count(); ++i) {
    TParam& param = *(*params_)[i];
    // A bound parameter keeps the value it was given; only the unbound ones follow the master.
    if (param.Bound()) continue;
    AssignFieldToParam(param, *master->FieldByName(param.Name()));
    // AssignFieldToParam has just marked the parameter as bound. Left so, it would be skipped next
    // time, and the query would keep the first master record's value after the master moved on.
    param.SetBound(false);
  }
}

void TKORVELQuery::GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
  TDataSet* master = dataLink_.DataSet();
  if (master == nullptr) return;
  // The parameter names make the link: with WHERE CustNo = :CustNo, the CustNo fields of both data
  // sets are collected. Parameters without a master field are passed over.
  for (int i = 0; i < params_->Count(); ++i) {
    const std::string& name = (*params_)[i]->Name();
    TField* field = master->FindField(name);
    if (field == nullptr) continue;
    masterFields.push_back(field);
    if (TField* own = FindField(name)) detailFields.push_back(own);
  }
}

// --- streams -------------------------------------------------------------------

void TKORVELQuery::LoadFromStream(TStream& stream) {
  // An open data set has a cursor, so this check has to come before Cursor() is dereferenced, here
  // and in the three transfers below.
  CheckActive();
  TKORVELDataSet::LoadFromStream(*Cursor(), stream);
}

void TKORVELQuery::SaveToStream(TStream& stream) {
  CheckActive();
  TKORVELDataSet::SaveToStream(*Cursor(), stream);
}

void TKORVELQuery::ImportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                               const TTextTransferOptions& options) {
  CheckActive();
  ImportFromFile(*Cursor(), fileName, fieldNames, options);
}

void TKORVELQuery::ExportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                               const TTextTransferOptions& options) {
  CheckActive();
  ExportToFile(*Cursor(), fileName, fieldNames, options);
}

// --- provider ------------------------------------------------------------------

std::string TKORVELQuery::PSGetTableName() const { return SqlTableName(sqlText_); }

void TKORVELQuery::PSSetCommandText(const std::string& text) {
  // An empty text leaves the current SQL as it is.
  if (!text.empty()) SetSQLText(text);
}

std::unique_ptr<TIndexDef> TKORVELQuery::PSGetDefaultOrder() {
  if (std::unique_ptr<TIndexDef> order = TKORVELDBDataSet::PSGetDefaultOrder()) return order;
  return SqlOrderIndex(statementText_);
}

const TParams& TKORVELQuery::PSGetParams() {
  // The copy is rebuilt on each call, so the returned reference shows the values of the latest
  // call, and changing params_ afterwards does not alter it.
  providerParams_.Clear();
  for (int i = 0; i < params_->Count(); ++i) {
    static_cast<TParam*>(providerParams_.Add())->AssignParam(*(*params_)[i]);
  }
  return providerParams_;
}

void TKORVELQuery::PSSetParams(const TParams& params) {
  if (params.Count() != 0) SetParams(params);
  // Closing makes the next Open execute again with the new values.
  Close();
}

// --- invariants ----------------------------------------------------------------

void TKORVELQuery::CheckInvariants() const {
  TKORVELDBDataSet::CheckInvariants();
  if (Active() && (statement_ == nullptr || Cursor() != statement_->ResultCursor())) {
    throw std::logic_error("an open query whose cursor is not its statement's result");
  }
  // before_ is the start of the current statement and at_ the place where parsing stopped, so they
  // may be equal but not reversed.
  if (at_.Position < 1 || before_.Position < 1 || before_.Position > at_.Position) {
    throw std::logic_error("the parse positions are out of order");
  }
  if (executing_) throw std::logic_error("the executing flag outlived ExecSQL");
  if (params_->Owner() != this) throw std::logic_error("the parameters belong to another owner");
}

}  // namespace korvel
