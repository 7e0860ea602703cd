// DROP TABLE and INDEX, RENAME, EMPTY, OPTIMIZE, VERIFY, REPAIR, UPGRADE,
// EXPORT and IMPORT with their text options, and the transaction
// statements.

#include <string>

#include "sql/statement_parsers.h"

namespace korvel::sqlparse {

namespace {

// Once IF is taken, EXISTS has to follow. ParseMaintenance calls this before it looks at the
// statement kind, so the clause is accepted ahead of the table name for each kind handled there,
// not just for DROP.
void ParseIfExists(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  if (!p.AcceptKeyword("IF")) return;
  RequireKeyword(p, "EXISTS");
  query.ifExists = true;
}

std::string ParseColumnName(TExpressionParser& p) {
  if (!p.IsNameToken()) p.RaiseExpected("column name");
  std::string name = FittingFieldName(p.GetTokenText());
  p.NextToken();
  return name;
}

std::string ParseIndexName(TExpressionParser& p) {
  if (!p.IsNameToken()) p.RaiseExpected("index name");
  std::string name = FittingIndexName(p.GetTokenText());
  p.NextToken();
  return name;
}

// A one-character constant: a string (its first character) or #nnn.
char ParseCharacter(TExpressionParser& p, std::string_view what) {
  char c = 0;
  if (p.IsStringToken()) {
    const std::string text = p.GetTokenText();
    if (text.empty()) p.RaiseExpected(what);
    c = text[0];
  } else if (p.IsTokenKind(tkCharConst)) {
    // The raw text still begins with its mark, so digits are read from index 1 and a mark alone is
    // refused by the size test. The loop stops once the code passes 255, which keeps a long digit
    // run from overflowing: #1234567 stops at 1234 and is refused, while #59 gives a semicolon.
    const std::string text = p.GetRawTokenText();
    int code = 0;
    for (std::size_t i = 1; i < text.size() && code <= 255; ++i) code = code * 10 + (text[i] - '0');
    if (text.size() < 2 || code > 255) p.RaiseExpected(what);
    c = static_cast<char>(code);
  } else {
    p.RaiseExpected(what);
  }
  p.NextToken();
  return c;
}

std::string ParseFormat(TExpressionParser& p, std::string_view what) {
  if (!p.IsStringToken()) p.RaiseExpected(what);
  std::string text = ShortString(p.GetTokenText());
  p.NextToken();
  return text;
}

}  // namespace

// Each option may be left out, but the order is fixed because each keyword is tested once. With
// TIME written before DATE, the DATE test fails, TIME is taken, and DATE is still the next token
// when ParseMaintenance reaches ParseEndOfStatement.
void ParseTextOptions(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  if (p.AcceptKeyword("DELIMITER")) query.delimiter = ParseCharacter(p, "delimiter character");
  if (p.AcceptKeyword("WITH")) {
    RequireKeyword(p, "HEADERS");
    query.withHeaders = true;
  }
  if (p.AcceptKeyword("COLUMNS")) {
    p.ConsumeToken('(');
    // An absent list leaves the optional unset. The loop reads a name before it looks for a comma,
    // so a list that is present holds at least one. Names keep their written order, and repeats
    // are not checked here.
    query.columns.emplace();
    do {
      query.columns->push_back(ParseColumnName(p));
    } while (p.AcceptToken(','));
    p.ConsumeToken(')');
  }
  if (p.AcceptKeyword("DATE")) query.dateFormat = ParseFormat(p, "date format string");
  if (p.AcceptKeyword("TIME")) query.timeFormat = ParseFormat(p, "time format string");
  if (p.AcceptKeyword("DECIMAL")) {
    query.decimalSeparator = ParseCharacter(p, "decimal separator character");
  }
}

// query.kind must be set beforehand, since it selects which tail is read after the shared table
// name.
void ParseMaintenance(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  ParseIfExists(query);
  query.targetTableName = ParseTableName(query);
  switch (query.kind) {
    case SqlStatementKind::kOptimizeTable:
      if (p.AcceptKeyword("ON")) query.indexName = ParseIndexName(p);
      if (p.AcceptKeyword("NOBACKUP")) query.noBackup = true;
      break;
    case SqlStatementKind::kRepairTable:
      if (p.AcceptKeyword("FORCEINDEXREBUILD")) query.forceIndexRebuild = true;
      break;
    case SqlStatementKind::kRenameTable:
      RequireKeyword(p, "TO");
      query.newTableName = ShortString(ParseTableName(query));
      break;
    case SqlStatementKind::kDropIndex:
      // DROP INDEX Orders.ByDate sets the table to Orders and the index to ByDate. Without the
      // dot, indexName is left as it was.
      if (p.AcceptToken('.')) query.indexName = ParseIndexName(p);
      break;
    case SqlStatementKind::kExportTable:
    case SqlStatementKind::kImportTable:
      if (p.AcceptKeyword("EXCLUSIVE")) query.exclusive = true;
      RequireKeyword(p, query.kind == SqlStatementKind::kExportTable ? "TO" : "FROM");
      // Kept whole: a file name the file layer cannot take is refused when
      // the statement runs, never cut to another name.
      if (!p.IsNameToken()) p.RaiseExpected("file name");
      query.fileName = p.GetTokenText();
      p.NextToken();
      ParseTextOptions(query);
      break;
    default:  // EMPTY, VERIFY, UPGRADE, DROP TABLE
      break;
  }
  ParseEndOfStatement(query);
}

void ParseStartTransaction(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  if (p.AcceptKeyword("WITH")) {
    // Creating the list only after WITH lets later code tell a transaction on named tables from
    // one without a table list.
    query.transactionTables.emplace();
    do {
      query.transactionTables->push_back(ShortString(ParseTableName(query)));
    } while (p.AcceptToken(','));
  }
  ParseEndOfStatement(query);
}

void ParseRollback(TDataQuery& query) {
  (void)query.Parser().AcceptKeyword("WORK");
  ParseEndOfStatement(query);
}

void ParseCommit(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  (void)p.AcceptKeyword("WORK");
  // FLUSH is looked for after the optional WORK, so the reverse order leaves WORK unread for
  // ParseEndOfStatement.
  if (p.AcceptKeyword("FLUSH")) query.commitFlush = true;
  ParseEndOfStatement(query);
}

}  // namespace korvel::sqlparse
