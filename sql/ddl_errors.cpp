/*
 * Builds the context of the structure statements' two errors and hands it to the data engine to
 * raise; preparation errors add the statement kind and text place, execution errors the database
 * location.
 */
#include "sql/ddl_errors.h"

#include "storage/engine/data_engine.h"
#include "storage/engine/error_messages.h"
#include "storage/session/data_directory.h"

namespace korvel {

std::string_view DdlKindText(SqlStatementKind kind) { return StatementKindName(kind); }

void RaiseDdlError(SqlStatementKind kind, std::string_view message, const TTextPlace& place) {
  TErrorContext context;
  std::string detail(message);
  detail += " in ";
  detail += DdlKindText(kind);
  detail += " SQL statement";
  // The cut comes after the suffix is added, so the limit covers the whole text.
  if (detail.size() > kMaxContextText) detail.resize(kMaxContextText);
  context.DetailText = std::move(detail);
  context.ErrorLine = place.Line;
  context.ErrorColumn = place.Column;
  GetDataEngine().RaiseDataEngineError(KORVEL_SQLPARSE, context);
}

void RaiseDdlExpected(SqlStatementKind kind, std::string_view item, std::string_view found,
                      const TTextPlace& place) {
  // Item "column name" and found "Qty" in a CREATE INDEX give "Expected column name but instead
  // found Qty in CREATE INDEX SQL statement".
  RaiseDdlError(kind,
                "Expected " + std::string(item) + " but instead found " + std::string(found),
                place);
}

void RaiseDdlExecError(const TDataDirectory& directory, std::string_view message) {
  TErrorContext context;
  context.DatabaseName = directory.GetLocation();
  context.DetailText = std::string(message.substr(0, kMaxContextText));
  GetDataEngine().RaiseDataEngineError(KORVEL_SQLEXEC, context);
}

}  // namespace korvel
