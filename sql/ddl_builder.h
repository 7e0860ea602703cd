#pragma once

// The preparation of CREATE TABLE, CREATE INDEX and ALTER TABLE: the
// statement's column and index definitions become the 768-byte field and
// index descriptors the cursor's table operations take, and an ALTER is
// merged into the table's current definitions. Nothing here writes a file:
// every error is raised before the executor touches the table.
//
// Errors: a name that matches no column, a duplicate column, an ADD
// PRIMARY KEY over a user primary index, a second primary key and a column
// position below 1 are preparation errors (11949) at the item's place; a
// key too long for the table at CREATE INDEX is the engine's key-size error
// (10026) naming the index and the table.

#include <cstdint>
#include <vector>

#include "cursor/alter/alter_table.h"
#include "cursor/tables/table_operations.h"
#include "foundation/locale_collation.h"
#include "sql/ddl_statement.h"

namespace korvel {

class TDataCursor;

// The index field's number among `fields`: "RecordID" -1, "RecordHash" -2,
// else the number of the first descriptor of that name (letter case
// ignored); expected "column name" when none has it.
std::int16_t LookUpIndexField(SqlStatementKind kind, const TDdlIndexField& field,
                              const std::vector<FieldDescriptor>& fields);

// A field descriptor filled from a column definition.
FieldDescriptor BuildFieldDescriptor(const TDdlColumn& column, std::int16_t number);

// An index descriptor: name, unique, NoCase, compression, key fields with
// their descending bytes (any descending field marks the index).
IndexDescriptor BuildIndexDescriptor(SqlStatementKind kind, const TDdlIndex& index,
                                     const std::vector<FieldDescriptor>& fields);

// The full-text descriptor of a TEXT INDEX clause ("Sys Text", full
// compression, the text-index byte set).
IndexDescriptor BuildTextIndexDescriptor(SqlStatementKind kind, const TDdlIndex& index,
                                         const std::vector<FieldDescriptor>& fields);

struct TPreparedCreateTable {
  TCreateTableInput Table;
  // STOP WORDS was given: the list replaces the engine's default one.
  bool StopWordsGiven = false;
  TLocaleStringList StopWords;
  // All zero: the engine's default set.
  TTextCharSet SpaceChars{};
  TTextCharSet IncludeChars{};
};

// Fields numbered 1..n in statement order; the index without a name (a
// PRIMARY KEY) is the primary index, every named one (a UNIQUE column) a
// secondary index in statement order; no primary key: the RecordID
// primary.
TPreparedCreateTable PrepareCreateTable(const TDdlStatement& statement);

// The index of CREATE INDEX over the table's fields, the target cursor
// opened exclusively for the look and closed again on every path.
IndexDescriptor PrepareCreateIndex(const TDdlStatement& statement, TDataCursor& target);

struct TPreparedAlterTable {
  // False: IF EXISTS and no such table; nothing is to be done.
  bool Prepared = false;
  // Something changes; false: the executor leaves the table alone.
  bool HasChanges = false;
  TAlterTableInput Input;
};

// The table's definitions with the statement applied, the target cursor
// opened exclusively for the look and closed again on every path.
TPreparedAlterTable PrepareAlterTable(const TDdlStatement& statement, TDataCursor& target);

}  // namespace korvel
