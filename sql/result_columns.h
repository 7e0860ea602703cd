#pragma once

// Name resolution and result columns of a SELECT: finding the source table
// and field a column name means, expanding "*", verifying every select-list
// expression through the expression verifier, naming the result columns,
// and resolving ORDER BY items against them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/run/select_run.h"
#include "sql/statement_kinds.h"

namespace korvel {

class TDataQuery;
class TExpToken;

// ---- Naming.
// The base name + "_" + counter, cut from the left so that it stays within
// 60 characters.
std::string MakeUniqueColumnName(std::string_view base, std::int32_t counter);
// The name of a result column: the last 60 characters of the AS name;
// without one the source name behind the aggregate's prefix ("Sum Of ",
// ...); without either "Expression" (or "Sum Of Expr", ...). A name equal
// to RecordID, RecordHash or an earlier column's name (case-insensitive)
// gets "_1", "_2", ... until it is unique.
std::string MakeResultColumnName(std::string_view sourceName, std::string_view asName,
                                 TAggregateKind kind, std::span<const TResultColumn> earlier);

// ---- Source names.
struct TSourceColumnRef {
  TSelectSource* Source = nullptr;  // nullptr: not found
  std::int16_t Field = 0;           // 0: the table itself ("*")
  FieldDescriptor Descriptor;
};
// The first source whose alias matches (any source when alias is empty).
TSelectSource* FindSourceTable(TSelectRun& run, std::string_view alias);
// A column by its (optional) table alias and name; "*" (or "" with
// allowEmpty) names the table. An unqualified name present in several
// tables binds to the first of them.
TSourceColumnRef FindSourceColumn(TSelectRun& run, std::string_view alias, std::string_view name,
                                  bool allowEmpty);
// The verifier's resolver over the run's sources: fills a column node with
// the table field number, type, subtype, size and scale and binds it to the
// source cursor.
bool ResolveSourceColumn(void* run, TExpToken& node);
// A name no source of a nested block has, looked up in the blocks around
// it (Outer), nearest first: bound as a constant of the column's value in
// that source's current row (a NULL of its type while no outer row is
// set), and kept in the outer columns of every block from this one out to
// the one that has the source (those are the blocks whose rows depend on
// it). False when no block around has the name.
bool BindOuterColumn(TSelectRun& run, TExpToken& node);
// The same look-up without binding.
bool NamesOuterColumn(TSelectRun& run, const TExpToken& node);

// ---- Select list and ordering.
// Expands "*", checks the column limit, verifies each expression and
// names every column into plan.Columns. Raises 11949 at the offending
// token.
void ResolveResultColumns(TDataQuery& query, TSelectRun& run);
// A fresh verified copy of a calculated column's expression (the parsed
// tree keeps the bound parameter values).
TExpTokenPtr VerifyColumnExpression(TDataQuery& query, TSelectRun& run,
                                    const TExpToken& expression);
// ORDER BY items by number or name into plan.Order.
void ResolveOrderBy(TDataQuery& query, TSelectRun& run);
// DISTINCT compares whole rows: no BLOB column, at most 1024 columns.
void CheckDistinctColumns(TDataQuery& query, const TSelectRun& run);

}  // namespace korvel
