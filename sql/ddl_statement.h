#pragma once

// What the structure, maintenance and transaction statements hand to their
// builders and executors: the statement kind (the kind byte of a parsed
// statement, 5 CREATE TABLE to 20 COMMIT), the names, the column and index
// definitions as the parser reads them, the table and text-file options.
// The parser's query block fills one of these per statement
// (sql/ddl_statement_bridge.h); the builders and executors read nothing
// else, so they can be driven and tested without a parse.
//
// Invariants (CheckInvariants):
//  1. The kind is one of 5..20.
//  2. A column is at most one of add, redefine and drop; the same for an
//     index definition.
//  3. Every index definition but a dropped one and the text index (which
//     may list none) names at least one field.
//  4. Transaction tables are given only for START TRANSACTION.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cursor/core/text_params_chain.h"
#include "sql/statement_kinds.h"

namespace korvel {

// The kinds these statements take.
inline constexpr std::uint8_t kFirstDdlKind = 5;
inline constexpr std::uint8_t kLastDdlKind = 20;

// Where a definition stood in the statement text (errors point there).
struct TTextPlace {
  std::int32_t Line = 0;
  std::int32_t Column = 0;
};

// One column of CREATE TABLE or one ADD / REDEFINE / DROP item of ALTER.
struct TDdlColumn {
  std::string FieldName;
  // REDEFINE a b ...: the new name (empty: unchanged).
  std::string NewFieldName;
  // A type was written (always for CREATE and ADD).
  bool TypeGiven = false;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  // Characters of strings, bytes of bytes and varbytes.
  std::uint16_t Size = 0;
  // Digits after the point of BCD.
  std::uint16_t Scale = 0;
  std::optional<std::string> Description;
  bool Required = false;
  bool NullabilityGiven = false;
  // 0 no change, 1 lower, 2 upper.
  std::optional<std::uint8_t> CharCase;
  std::optional<std::uint8_t> Compression;
  std::optional<std::string> MinValue;
  std::optional<std::string> MaxValue;
  std::optional<std::string> DefaultValue;
  bool IsAdd = false;
  bool IsRedefine = false;
  bool IsDrop = false;
  // AT n (nullopt: not written; 0 and below are refused).
  std::optional<std::int32_t> Position;
  bool IfExists = false;
  bool IfNotExists = false;
  // The column's definition text, for errors.
  std::string DefinitionText;
  TTextPlace Place;
};

struct TDdlIndexField {
  std::string FieldName;
  bool Descending = false;
  TTextPlace Place;
};

// A primary key, a UNIQUE column, the index of CREATE INDEX, the text index
// or a primary-key item of ALTER.
struct TDdlIndex {
  std::string IndexName;
  std::vector<TDdlIndexField> Fields;
  bool Unique = false;
  bool NoCase = false;
  // 0 none, 1 duplicate bytes, 2 trailing bytes, 3 full.
  std::uint8_t Compression = 0;
  bool IsAdd = false;
  bool IsRedefine = false;
  bool IsDrop = false;
  TTextPlace Place;
};

// The table options of CREATE and ALTER; nullopt: not written.
struct TDdlTableOptions {
  std::optional<std::int32_t> LocaleId;
  std::optional<std::int32_t> IndexPageSize;
  std::optional<std::int32_t> BlobBlockSize;
  std::optional<std::string> Description;
  // ENCRYPTED WITH 'password'.
  std::optional<std::string> EncryptionPassword;
  std::optional<std::uint16_t> UserMajorVersion;
  std::optional<std::uint16_t> UserMinorVersion;
  std::optional<std::int32_t> LastAutoInc;
};

// The options of IMPORT and EXPORT.
struct TDdlTextOptions {
  char Delimiter = ',';
  bool WithHeaders = false;
  // COLUMNS (...): nullopt without the clause.
  std::optional<std::vector<std::string>> Columns;
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  char DecimalSeparator = '.';
};

struct TDdlStatement {
  SqlStatementKind Kind = SqlStatementKind::kCreateTable;
  // The whole statement text, as the plan shows it.
  std::string StatementText;
  // Just past the statement's last token (errors about what is missing).
  TTextPlace EndPlace;
  // The table of every structure and maintenance statement.
  std::string TargetTableName;
  // RENAME ... TO.
  std::string NewTableName;
  // OPTIMIZE ... ON, DROP INDEX t.i (empty: not written).
  std::string IndexName;
  // IMPORT / EXPORT.
  std::string FileName;
  bool Exclusive = false;
  bool IfExists = false;
  bool IfNotExists = false;
  bool NoBackup = false;
  bool ForceIndexRebuild = false;

  std::vector<TDdlColumn> Columns;
  std::vector<TDdlIndex> Indexes;
  std::optional<TDdlIndex> TextIndex;
  std::optional<std::vector<std::string>> StopWords;
  std::optional<TTextCharSet> SpaceChars;
  std::optional<TTextCharSet> IncludeChars;
  TDdlTableOptions Table;
  TDdlTextOptions Text;

  // START TRANSACTION WITH ... (empty: every table).
  std::vector<std::string> TransactionTables;
  // COMMIT FLUSH.
  bool CommitFlush = false;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;
};

}  // namespace korvel
