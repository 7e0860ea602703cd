#pragma once

// An error context whose every field holds its own distinct text, so that a
// filled message shows which field went where.

#include "storage/engine/engine_error.h"

namespace korvel::testing {

inline TErrorContext DistinctErrorContext() {
  TErrorContext c;
  c.ServerAddress = "10.0.0.7";
  c.UserName = "Ann";
  c.DatabaseName = "Claims";
  c.TableName = "T";
  c.FieldName = "F";
  c.IndexName = "I";
  c.DetailText = "bad token";
  c.ProcedureName = "P";
  c.EventName = "E";
  c.ErrorLine = 3;
  c.ErrorColumn = 14;
  c.OsErrorCode = 11047;
  return c;
}

}  // namespace korvel::testing
