// TKORVELDBDataSet: the provider operations, through the bound database
// and query components.

#include <memory>

#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"
#include "components/query/korvel_query.h"
#include "components/query/provider_support.h"
#include "framework/db_errors.h"
#include "framework/fields.h"
#include "framework/strings.h"

namespace korvel {

// Fills each parameter from the delta field of the same name. OLD_ID takes the old value of field
// ID; plain ID takes the new one. A delta without IProviderDelta has no such pair, so both take
// the field's current value.
void SetParamsFromDelta(TParams& params, TDataSet& delta) {
  const auto* values = dynamic_cast<const IProviderDelta*>(&delta);
  for (int i = 0; i < params.Count(); ++i) {
    TParam& param = *params[i];
    std::string name = param.Name();
    const bool old = name.size() >= 4 && SameText(name.substr(0, 4), "OLD_");
    if (old) name.erase(0, 4);
    const TField* field = delta.FindField(name);
    // A parameter that matches no field keeps its value, type and bound state.
    if (field == nullptr) continue;
    TVariant value;
    if (values == nullptr) {
      value = field->Value();
    } else if (old) {
      value = values->OldValue(*field);
    } else {
      value = values->NewValue(*field);
      // Empty means the delta holds no new value, so the old one still applies. A new value of
      // Null is not empty and stays Null.
      if (value.IsEmpty()) value = values->OldValue(*field);
    }
    param.SetDataType(field->DataType());
    if (value.IsEmptyOrNull()) {
      param.Clear();
    } else {
      param.SetValue(value);
    }
    param.SetBound(true);
  }
}

// Only looks the database up and does not open it: a database that is not found counts as no
// transaction, while an unknown session raises an error.
bool TKORVELDBDataSet::PSInTransaction() const {
  TKORVELEngine* engine = GetDefaultEngine();
  TKORVELSession* session = engine != nullptr ? engine->SessionByName(SessionName()) : nullptr;
  if (session == nullptr) DatabaseErrorFmt(kSessionNameInvalidMessage, {SessionName()});
  const TKORVELDatabase* database = session->FindDatabase(DatabaseName());
  return database != nullptr && database->InTransaction();
}

// On success the provider's use of the database stays held until PSEndTransaction releases it.
void TKORVELDBDataSet::PSStartTransaction() {
  const bool wasHeld = DatabaseUse(TDatabaseUseReason::druProvider, true);
  try {
    Database()->StartTransaction();
  } catch (...) {
    // Releases the use only if this call took it. An error during the release is reported
    // separately, so the caller still gets the one from StartTransaction.
    if (!wasHeld) {
      try {
        (void)DatabaseUse(TDatabaseUseReason::druProvider, false);
      } catch (...) {
        HandleApplicationException(std::current_exception());
      }
    }
    throw;
  }
}

// The use is released even when ending the transaction fails; of two failures the first is
// rethrown.
void TKORVELDBDataSet::PSEndTransaction(bool commit) {
  std::exception_ptr failure;
  try {
    if (Database() != nullptr) Database()->EndTransaction(commit, true);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    (void)DatabaseUse(TDatabaseUseReason::druProvider, false);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

std::int32_t TKORVELDBDataSet::PSExecuteStatement(const std::string& sql, const TParams* params,
                                                  std::unique_ptr<TKORVELQuery>* resultSet) {
  TUseScope use(*this, TDatabaseUseReason::druProvider);
  std::unique_ptr<TKORVELParams> copy;
  if (params != nullptr && params->Count() != 0) {
    copy = std::make_unique<TKORVELParams>();
    for (int i = 0; i < params->Count(); ++i) static_cast<TParam*>(copy->Add())->AssignParam(*(*params)[i]);
  }
  TKORVELQuery* query = nullptr;
  if (resultSet != nullptr) {
    *resultSet = std::make_unique<TKORVELQuery>(nullptr);
    // The caller owns the query before the statement runs, also if it then fails. Without
    // resultSet, Execute makes a temporary query of its own.
    query = resultSet->get();
  }
  return use.Database()->Execute(sql, copy.get(), query);
}

// Returning false means the update was not done here: the base class declined it and there is no
// update object or no SQL for this kind.
bool TKORVELDBDataSet::PSUpdateRecord(TUpdateKind kind, TDataSet& delta) {
  if (TKORVELDataSet::PSUpdateRecord(kind, delta)) return true;
  const auto* updateObject = dynamic_cast<const ISqlUpdateObject*>(UpdateObject());
  if (updateObject == nullptr) return false;
  const std::string sql = updateObject->UpdateSQL(kind);
  if (sql.empty()) return false;
  TKORVELParams parsed;
  TSqlParsePosition at;
  (void)parsed.ParseSQL(sql, at, true);
  TParams params;
  // Parsing serves only to find the parameters; the statement runs with the original SQL text.
  for (int i = 0; i < parsed.Count(); ++i) static_cast<TParam*>(params.Add())->AssignParam(*parsed[i]);
  SetParamsFromDelta(params, delta);
  // No affected row means the statement no longer found its record, which is raised as an error
  // instead of passing as a successful update.
  if (PSExecuteStatement(sql, &params) == 0) DatabaseError(kRecordChangedMessage, this);
  return true;
}

}  // namespace korvel
