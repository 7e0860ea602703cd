// TKORVELDatabase::Execute: SQL from the database component, run through a
// query component bound to it.

#include <memory>

#include "components/korvel_database.h"
#include "components/query/korvel_query.h"

namespace korvel {

std::int32_t TKORVELDatabase::Execute(const std::string& sql, const TKORVELParams* params,
                                      TKORVELQuery* query) {
  Open();
  std::unique_ptr<TKORVELQuery> temporary;
  if (query == nullptr) {
    temporary = std::make_unique<TKORVELQuery>(nullptr);
    query = temporary.get();
  }
  query->Close();
  query->SetSessionName(SessionName());
  query->SetDatabaseName(DatabaseName());
  query->SetSQLText(sql);
  if (params != nullptr && params->Count() != 0) query->SetParams(*params);
  query->ExecSQL();
  return query->RowsAffected();
}

}  // namespace korvel
