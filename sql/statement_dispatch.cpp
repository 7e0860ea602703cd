// The statement-kind dispatcher: the leading keywords decide the kind and
// name the statement in every later error; the end of statement and table
// names shared by every grammar.

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "foundation/paths.h"
#include "sql/statement_parsers.h"
#include "storage/engine/data_engine.h"

namespace korvel::sqlparse {

namespace {

// Turns the leading keywords of a statement into its kind and passes the block on to the grammar
// of that kind. ReadKind consumes the keywords and collects them; ParseStatementKind makes them
// the context words of parser and verifier before it calls the grammar, so that errors raised from
// there on carry them. A nested block takes the same path but may only be a SELECT. The other
// functions are helpers shared by the grammars: they read or test tokens at the parser's current
// position, or check the length of a name, and raise when something does not fit.
constexpr std::string_view kFirstWords =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, "
    "IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";

// Changes only the letters a to z, whatever the locale; other bytes, such as those of a UTF-8
// sequence, pass as they are.
std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Reads the keyword at the current token into the list of leading words.
void TakeWord(TExpressionParser& parser, std::vector<std::string>& words) {
  // The text is copied before NextToken moves the parser off this word.
  words.push_back(UpperAscii(parser.GetTokenText()));
  parser.NextToken();
}

// Kinds whose first word must be followed by TABLE.
struct TTableKind {
  std::string_view Word;
  SqlStatementKind Kind;
};
// CREATE, DROP and START are not here because their second word is not always TABLE; ReadKind
// handles them by hand.
constexpr TTableKind kTableKinds[] = {
    {"ALTER", SqlStatementKind::kAlterTable},       {"EMPTY", SqlStatementKind::kEmptyTable},
    {"OPTIMIZE", SqlStatementKind::kOptimizeTable}, {"EXPORT", SqlStatementKind::kExportTable},
    {"IMPORT", SqlStatementKind::kImportTable},     {"VERIFY", SqlStatementKind::kVerifyTable},
    {"REPAIR", SqlStatementKind::kRepairTable},     {"UPGRADE", SqlStatementKind::kUpgradeTable},
    {"RENAME", SqlStatementKind::kRenameTable},
};

// Leaves the parser on the first token after the kind's last keyword. Branches that end in
// RaiseExpected have no return of their own, so that call must not come back.
SqlStatementKind ReadKind(TDataQuery& query, std::vector<std::string>& words) {
  TExpressionParser& p = query.Parser();
  // Collects the keyword that settles the kind, so the context words include it.
  const auto single = [&](SqlStatementKind kind) {
    TakeWord(p, words);
    return kind;
  };
  if (p.IsKeyword("SELECT")) return single(SqlStatementKind::kSelect);
  // Only a SELECT may stand inside another statement.
  if (query.parent != nullptr) p.RaiseExpected("SELECT");
  if (p.IsKeyword("INSERT")) return single(SqlStatementKind::kInsert);
  if (p.IsKeyword("UPDATE")) return single(SqlStatementKind::kUpdate);
  if (p.IsKeyword("DELETE")) return single(SqlStatementKind::kDelete);
  if (p.IsKeyword("ROLLBACK")) return single(SqlStatementKind::kRollback);
  if (p.IsKeyword("COMMIT")) return single(SqlStatementKind::kCommit);
  if (p.IsKeyword("CREATE")) {
    TakeWord(p, words);
    if (p.IsKeyword("TABLE")) return single(SqlStatementKind::kCreateTable);
    if (p.IsKeyword("INDEX")) return single(SqlStatementKind::kCreateIndex);
    // Tested before the loop so that an unfit word is answered with the full list of choices and
    // not just with INDEX.
    if (!p.IsKeyword("UNIQUE") && !p.IsKeyword("NOCASE")) {
      p.RaiseExpected("TABLE, INDEX, UNIQUE, or NOCASE");
    }
    // The modifiers may come in either order and may repeat. "CREATE NOCASE UNIQUE INDEX" sets
    // both flags and collects its four words as typed.
    while (p.IsKeyword("UNIQUE") || p.IsKeyword("NOCASE")) {
      if (p.IsKeyword("UNIQUE")) query.indexUnique = true;
      if (p.IsKeyword("NOCASE")) query.indexNoCase = true;
      TakeWord(p, words);
    }
    // ExpectKeyword tests the token without moving past it (RequireKeyword advances by itself), so
    // single can still collect INDEX.
    p.ExpectKeyword("INDEX");
    return single(SqlStatementKind::kCreateIndex);
  }
  if (p.IsKeyword("DROP")) {
    TakeWord(p, words);
    if (p.IsKeyword("TABLE")) return single(SqlStatementKind::kDropTable);
    if (p.IsKeyword("INDEX")) return single(SqlStatementKind::kDropIndex);
    p.RaiseExpected("TABLE or INDEX");
  }
  if (p.IsKeyword("START")) {
    TakeWord(p, words);
    p.ExpectKeyword("TRANSACTION");
    return single(SqlStatementKind::kStartTransaction);
  }
  for (const TTableKind& entry : kTableKinds) {
    if (p.IsKeyword(entry.Word)) {
      // "VERIFY TABLE t" collects VERIFY and TABLE and leaves the parser on t.
      TakeWord(p, words);
      p.ExpectKeyword("TABLE");
      return single(entry.Kind);
    }
  }
  p.RaiseExpected(kFirstWords);
}

}  // namespace

void ParseStatementKind(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  // The marks are set after the parenthesis is passed, so the block is recorded from its SELECT
  // on. The closing parenthesis is not read here; parenthesised records that one was opened.
  if (p.IsTokenKind('(')) {
    p.NextToken();
    p.MarkStatementStart();
    p.MarkExpressionStart();
    query.parenthesised = true;
    p.ExpectKeyword("SELECT");
  } else {
    p.MarkStatementStart();
    p.MarkExpressionStart();
  }
  const std::size_t statementStart = p.StatementMarkPosition();
  std::vector<std::string> words;
  query.kind = ReadKind(query, words);

  // From here on every error names the statement: "CREATE TABLE SQL
  // statement".
  std::string context;
  for (const std::string& word : words) context += word + " ";
  context += "SQL statement";
  p.SetContextWords(context);
  // ParseTableName raises its length error through the verifier, other errors come from the
  // parser, so both need the words.
  query.Verifier().SetContextWords(context);

  switch (query.kind) {
    case SqlStatementKind::kSelect: ParseSelect(query); break;
    case SqlStatementKind::kInsert: ParseInsert(query); break;
    case SqlStatementKind::kUpdate: ParseUpdate(query); break;
    case SqlStatementKind::kDelete: ParseDelete(query); break;
    case SqlStatementKind::kCreateTable: ParseCreateTable(query); break;
    case SqlStatementKind::kCreateIndex: ParseCreateIndex(query); break;
    case SqlStatementKind::kAlterTable: ParseAlterTable(query); break;
    case SqlStatementKind::kStartTransaction: ParseStartTransaction(query); break;
    case SqlStatementKind::kRollback: ParseRollback(query); break;
    case SqlStatementKind::kCommit: ParseCommit(query); break;
    // Takes the DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR and UPGRADE kinds. A
    // new kind with a grammar of its own needs a case above, or it lands here unnoticed.
    default: ParseMaintenance(query); break;
  }
  // Blocks read inside this one moved the mark.
  p.SetStatementMarkPosition(statementStart);
  // Read only once the mark is back: with a nested block's mark the text would begin in the middle
  // of this statement.
  query.statementText = p.GetStatementText();
}

// Only looks at the token; a ";" stays current for the caller.
void ParseEndOfStatement(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  // What follows a ";" is another statement's business: it is not scanned.
  if (p.IsTokenKind(';') || p.IsTokenKind(tkEnd)) return;
  p.RaiseExpected("end of statement");
}

std::string ParseTableName(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  // The place is kept now because the length check comes after the name's tokens are consumed.
  const std::int32_t line = p.TokenLine();
  const std::int32_t column = p.TokenColumn();
  if (!p.IsNameToken() || p.GetTokenText().empty()) p.RaiseExpected("table name");
  std::string name = p.GetTokenText();
  p.NextToken();
  // A database and a table are joined again with the backslash, so sales\orders comes back as one
  // string.
  if (p.IsTokenKind('\\')) {
    p.NextToken();
    if (!p.IsNameToken() || p.GetTokenText().empty()) p.RaiseExpected("table name");
    name += "\\" + p.GetTokenText();
    p.NextToken();
  }
  // Cut to fit, a long name would name another table (or another
  // database): it is refused where it stands.
  if (name.size() > kMaxShortString ||
      BaseFileName(name, query.NameScope().DataExtension).size() > kMaxTableNameLength) {
    query.Verifier().RaiseErrorAt("Invalid table name (longer than " +
                                      std::to_string(kMaxTableNameLength) + " characters)",
                                  line, column);
  }
  return name;
}

std::string FittingFieldName(const std::string& name) {
  // The length is counted in bytes, and a name of exactly kFieldNameLength still fits.
  if (name.size() <= kFieldNameLength) return name;
  TErrorContext context;
  context.FieldName = name;
  GetDataEngine().RaiseDataEngineError(KORVEL_INVALIDFIELDNAME, context);
}

std::string FittingIndexName(const std::string& name) {
  if (name.size() <= kIndexNameLength) return name;
  TErrorContext context;
  context.IndexName = name;
  GetDataEngine().RaiseDataEngineError(KORVEL_INVALIDINDEXNAME, context);
}

// Does not move the parser; an empty list gives false.
bool IsAnyKeyword(const TExpressionParser& parser, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (parser.IsKeyword(word)) return true;
  }
  return false;
}

void RequireKeyword(TExpressionParser& parser, std::string_view word) {
  parser.ExpectKeyword(word);
  parser.NextToken();
}

std::int32_t ParseInteger(TExpressionParser& parser, std::int32_t largest) {
  if (!parser.IsTokenKind(tkInteger)) parser.RaiseExpected("Integer");
  const std::string text = parser.GetTokenText();
  std::int64_t value = 0;
  // Reading into 64 bits lets 3000000000 parse and then fail against largest. A number too long
  // even for that is refused by from_chars, and the end test refuses text with anything after the
  // digits. Each case raises before NextToken, while the integer is still current.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() ||
      value > largest) {
    parser.RaiseExpected("Integer");
  }
  parser.NextToken();
  return static_cast<std::int32_t>(value);
}

}  // namespace korvel::sqlparse
