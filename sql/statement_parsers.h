#pragma once

// The grammar of the statements, one unit per topic, each driving the
// statement's expression parser (which does the lexing) and filling a
// query block. Every routine starts at the parser's current token and
// leaves it on the first token past what it read; errors are 11949 through
// the parser or verifier with the statement's context words.
//
//   statement_dispatch.cpp   kind dispatcher, end of statement, table names
//   table_references.cpp     FROM lists, aliases, joins, duplicate names
//   select_parser.cpp        SELECT: select list, clauses, order and group
//   set_operations.cpp       UNION, INTERSECT, EXCEPT
//   aggregate_terms.cpp      aggregate columns and terms
//   dml_parser.cpp           INSERT, UPDATE, DELETE, commit clause
//   ddl_parser.cpp           CREATE TABLE, ALTER TABLE, CREATE INDEX, options
//   maintenance_parser.cpp   DROP, RENAME, maintenance, import/export, transactions

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "expressions/exp_token.h"
#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "sql/data_query.h"

namespace korvel::sqlparse {

// Expression contexts (permission flags of the expression grammar).
inline constexpr std::uint8_t kSelectItemContext = pfQualified | pfPredicates | pfStar | pfAggregates;
inline constexpr std::uint8_t kJoinConditionContext = pfQualified | pfParameters | pfPredicates;
inline constexpr std::uint8_t kWhereContext =
    pfQualified | pfSubQueries | pfParameters | pfPredicates;
inline constexpr std::uint8_t kHavingContext = pfQualified | pfPredicates | pfAggregates;
inline constexpr std::uint8_t kInsertValueContext = pfParameters | pfPredicates;
inline constexpr std::uint8_t kNameContext = pfQualified;
inline constexpr std::uint8_t kDefinitionNameContext = 0;

// ---- statement_dispatch.cpp
void ParseStatementKind(TDataQuery& query);
void ParseEndOfStatement(TDataQuery& query);
// A name token, optionally "\" and a second one ("database\table");
// otherwise expected "table name".
std::string ParseTableName(TDataQuery& query);
// A column or index name a statement gives, whole. One longer than the
// field that keeps such names is refused with the name's own error
// (invalid field name, invalid index name), never cut: no column or index
// can bear it, and cut it could name another.
std::string FittingFieldName(const std::string& name);
std::string FittingIndexName(const std::string& name);
// True when the current token is an identifier equal to one of the words.
bool IsAnyKeyword(const TExpressionParser& parser, std::initializer_list<std::string_view> words);
// Expects the word and reads the token after it.
void RequireKeyword(TExpressionParser& parser, std::string_view word);
// An integer token's value, at most `largest`; otherwise expected "Integer".
std::int32_t ParseInteger(TExpressionParser& parser, std::int32_t largest = INT32_MAX);

// ---- table_references.cpp
enum class TAliasPlace { kSelect, kInsertSource, kUpdateFrom, kJoin, kInsertTarget, kUpdateTarget };
// A new source table named at the current token (name, line, column, next
// Number), its alias and EXCLUSIVE; the duplicate check follows.
TSourceTable& ParseSourceTable(TDataQuery& query, TAliasPlace place);
// A FROM list: table references separated by ",".
void ParseTableReferences(TDataQuery& query, TAliasPlace place);
void ParseJoins(TDataQuery& query, int& openParentheses);
void CheckDuplicateAlias(TDataQuery& query, const TSourceTable& table);

// ---- select_parser.cpp
void ParseSelect(TDataQuery& query);
void ParseSelectItem(TDataQuery& query);
void ParseOrderBy(TDataQuery& query);
void ParseTrailingClauses(TDataQuery& query);
void ParseLocaleClause(TDataQuery& query);
void ParseEncryptionClause(TDataQuery& query);

// ---- set_operations.cpp
bool IsSetOperationWord(const TExpressionParser& parser);
void ParseSetOperations(TDataQuery& query);

// ---- aggregate_terms.cpp
// Classifies a parsed select item (column, aggregate column, expression
// with aggregate terms, plain expression).
void ClassifySelectItem(TDataQuery& query, TResultField& field);
void CollectAggregateTerms(TDataQuery& query, TExpToken& node, const TExpToken& root);
void SetAggregateColumn(TDataQuery& query, TResultField& field, TExpToken& call,
                        const std::string& text);

// ---- dml_parser.cpp
void ParseInsert(TDataQuery& query);
void ParseUpdate(TDataQuery& query);
void ParseDelete(TDataQuery& query);
void ParseCommitClause(TDataQuery& query);

// ---- ddl_parser.cpp
void ParseCreateTable(TDataQuery& query);
void ParseCreateIndex(TDataQuery& query);
void ParseAlterTable(TDataQuery& query);
void ParseTableOptions(TDataQuery& query);

// ---- maintenance_parser.cpp
void ParseMaintenance(TDataQuery& query);
void ParseTextOptions(TDataQuery& query);
void ParseStartTransaction(TDataQuery& query);
void ParseRollback(TDataQuery& query);
void ParseCommit(TDataQuery& query);

}  // namespace korvel::sqlparse
