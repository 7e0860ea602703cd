#pragma once

// The items a query block is made of: the tables it reads or changes, its
// select-list columns, assignments, ordering and grouping items, joins, and
// the column and index definitions of DDL statements. Plain records with
// public fields; each knows the block that owns it. The parser fills them,
// preparation and execution read them and add working state.
//
// Invariants (TDataQuery::CheckInvariants asserts them for every item):
//  1. Every item's Query names the block that lists it.
//  2. Short-string fields (names, texts) hold at most kMaxShortString bytes.
//  3. A source table's Number is its 1-based place in its block's list, and
//     its Alias is never empty once it has a table name.
//  4. An index definition made by the parser has at least one field.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/exp_token.h"
#include "expressions/expression_links.h"
#include "sql/statement_kinds.h"

namespace korvel {

class TDataQuery;
class TSourceTable;

// Names and texts kept as short strings.
inline constexpr std::size_t kMaxShortString = 255;
// The first kMaxShortString bytes.
std::string ShortString(std::string_view text);

// What SetTableName needs of the statement's database: its name as
// statements give it (the session's resolver decides the form).
struct TTableNameScope {
  std::string DatabaseName;   // the statement's database
  std::string DataExtension;  // the data-file extension, ".dat"
};

// A link between two source tables, built from join clauses and WHERE
// conditions when the statement is prepared.
struct TJoin {
  TSourceTable* Table = nullptr;  // the table that lists it (not owned)
  TJoinKind JoinKind = TJoinKind::kInner;
  TSourceTable* OtherTable = nullptr;  // not owned
  TExpTokenPtr Condition;
};

class TSourceTable {
 public:
  explicit TSourceTable(TDataQuery& query) : Query(&query) {}

  // Slashes become backslashes; a name equal to the last one given changes
  // nothing. TableName is the file part without the data extension;
  // DatabaseName is the database the session's resolver reads in the path
  // part (":" or "\" in the name) or, for a bare name, the statement's
  // database. An empty alias becomes the table name. A name with a byte
  // the file layer cannot keep, or longer than a short string, raises
  // 11013: it is never cut.
  void SetTableName(std::string_view name);
  // Stores a changed name.
  void SetAlias(std::string_view name);
  const std::string& GivenName() const { return givenName_; }

  TDataQuery* Query;
  std::uint16_t ExecutionPosition = 0;
  std::uint16_t Number = 0;
  std::string DatabaseName;
  std::string TableName;
  std::string Alias;
  bool Exclusive = false;
  std::vector<std::unique_ptr<TJoin>> Joins;
  TExpTokenPtr Condition;
  std::int32_t Line = 0;
  std::int32_t Column = 0;

 private:
  std::string givenName_;
};

// A select-list column, or an aggregate term made for an aggregate call
// inside an expression column (the call node links to it).
class TResultField : public TAggregateTermLink {
 public:
  explicit TResultField(TDataQuery& query) : Query(&query) {}

  // Stores a changed name; while ResultName is empty and the name is not
  // "*", it also becomes the result name.
  void SetColumnName(std::string_view name);

  TDataQuery* Query;
  std::string ColumnName;
  std::string SourceTableName;
  std::string ResultName;
  bool NameUnset = true;
  TAggregateKind AggregateKind = TAggregateKind::kNone;
  bool IsAggregateTerm = false;
  bool HasAggregates = false;
  std::string ExpressionText;
  bool IsExpression = false;
  TExpTokenPtr Expression;
  TExpTokenPtr AliasToken;
};

// An assignment target of INSERT or UPDATE ("*": every column of an INSERT
// without a column list).
struct TUpdateField {
  explicit TUpdateField(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string ColumnName;
  std::string SourceTableName;
  std::string ExpressionText;
  TExpTokenPtr Token;
};

struct TUpdateValue {
  explicit TUpdateValue(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string ExpressionText;
  TExpTokenPtr Expression;
};

// A column of CREATE TABLE or an ADD, REDEFINE or DROP item of ALTER TABLE.
struct TCreateField {
  explicit TCreateField(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string FieldName;
  std::string NewFieldName;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::uint16_t Size = 0;
  std::uint16_t Scale = 0;
  std::string Description;
  bool DescriptionGiven = false;
  bool Required = false;
  bool NullabilityGiven = false;
  std::uint8_t CharCase = 0;  // 0 NOCHANGE, 1 LOWER, 2 UPPER
  bool CharCaseGiven = false;
  std::uint8_t Compression = 0;
  bool CompressionGiven = false;
  std::string MinValue;
  bool MinValueGiven = false;
  std::string MaxValue;
  bool MaxValueGiven = false;
  std::string DefaultValue;
  bool DefaultValueGiven = false;
  bool IsAdd = false;
  bool IsRedefine = false;
  bool IsDrop = false;
  std::int32_t Position = 0;  // AT n; 0 when not given
  std::string DefinitionText;
  TExpTokenPtr NameToken;
  TExpTokenPtr NewNameToken;
  bool IfExists = false;
  bool IfNotExists = false;
};

struct TCreateIndexField {
  explicit TCreateIndexField(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string FieldName;
  bool Descending = false;
  std::string DefinitionText;
  TExpTokenPtr Token;
};

// An index of CREATE INDEX, a primary or unique key of CREATE or ALTER
// TABLE, or the TEXT INDEX clause.
struct TCreateIndex {
  explicit TCreateIndex(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string IndexName;
  std::vector<std::unique_ptr<TCreateIndexField>> Fields;
  bool Unique = false;
  bool NoCase = false;
  std::uint8_t Compression = 0;  // 0 NONE, 1 DUPBYTE, 2 TRAILBYTE, 3 FULL
  bool IsAdd = false;
  bool IsRedefine = false;
  bool IsDrop = false;
  std::int32_t Line = 0;
  std::int32_t Column = 0;
};

// An ORDER BY or GROUP BY item (one layout for both).
struct TOrderItem {
  explicit TOrderItem(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string ColumnName;
  std::string TableName;
  std::int32_t ColumnNumber = 0;  // a select-list position given as an integer
  bool Descending = false;        // ORDER BY only
  std::string ItemText;
  TExpTokenPtr Token;
};
using TOrderByField = TOrderItem;
using TGroupByField = TOrderItem;

// A JOIN clause as written: its kind, the joined table and the ON condition.
struct TJoinExpression {
  explicit TJoinExpression(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  TJoinKind JoinKind = TJoinKind::kInner;
  TSourceTable* Table = nullptr;  // not owned: the block's source table
  TExpTokenPtr Condition;
};

}  // namespace korvel
