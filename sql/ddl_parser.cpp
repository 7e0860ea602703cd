// CREATE TABLE, ALTER TABLE and CREATE INDEX: column definitions and their
// clauses, key constraints, index fields and the table options.

#include <string>

#include "expressions/evaluator.h"
#include "foundation/native_value.h"
#include "sql/statement_parsers.h"

namespace korvel::sqlparse {

namespace {

// The flag is only raised, never cleared, so without the clause it keeps the value it came in
// with. Once IF is taken, NOT and EXISTS must follow.
void ParseIfNotExists(TExpressionParser& p, bool& flag) {
  if (!p.AcceptKeyword("IF")) return;
  RequireKeyword(p, "NOT");
  RequireKeyword(p, "EXISTS");
  flag = true;
}

void ParseIfExists(TExpressionParser& p, bool& flag) {
  if (!p.AcceptKeyword("IF")) return;
  RequireKeyword(p, "EXISTS");
  flag = true;
}

// A column name, then a data type (required or optional). The first name
// of a definition goes to FieldName, a second one to NewFieldName.
void ParseColumnDefinition(TDataQuery& query, TCreateField& field, bool typeRequired) {
  TExpressionParser& p = query.Parser();
  TExpressionVerifier& v = query.Verifier();
  p.MarkExpressionStart();
  TExpTokenPtr name = p.ParsePrimary(kDefinitionNameContext);
  v.ExpectColumnName(*name);
  const std::string columnName = FittingFieldName(name->ColumnName);
  if (!field.NameToken) {
    field.NameToken = std::move(name);
    field.FieldName = columnName;
  } else {
    field.NewNameToken = std::move(name);
    field.NewFieldName = columnName;
  }
  // The type is parsed into a temporary cast token, so ParseDataType and SetCastSize can work out
  // type, subtype and size before the field copies what it needs. When no type is written, which
  // only typeRequired = false allows, DataType stays as it was, and ColumnOf reads 0 as no type.
  TExpToken type;
  type.Kind = nkFunctionName;
  type.Code = fcCast;
  type.Line = p.TokenLine();
  type.Column = p.TokenColumn();
  if (p.ParseDataType(type, 0, !typeRequired)) {
    v.SetCastSize(type);
    field.DataType = type.DataType;
    field.SubType = type.SubType;
    // A string's data size counts one byte more than its characters, so a data size of 21 gives
    // Size 20, while byte types keep the full size. Types not listed here leave Size and Scale
    // alone.
    if (type.DataType == dtString) {
      field.Size = static_cast<std::uint16_t>(type.DataSize() - 1);
    } else if (type.DataType == dtBcd) {
      field.Scale = type.Scale;
    } else if (type.DataType == dtBytes || type.DataType == dtVarBytes) {
      field.Size = static_cast<std::uint16_t>(type.DataSize());
    }
  }
  // Taken after the type, so the text holds both name and type. A second call for the same field
  // marks a new start and replaces the text, so REDEFINE a b ends with the definition of b.
  field.DefinitionText = ShortString(p.GetExpressionText());
}

// DEFAULT, MIN and MAX values, kept as text.
std::string ParseColumnValue(TExpressionParser& p, std::string_view what) {
  std::string text;
  if (IsAnyKeyword(p, {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID", "TRUE",
                       "FALSE"}) ||
      p.IsStringToken() || p.IsTokenKind(tkInteger) || p.IsTokenKind(tkFloat)) {
    text = p.GetTokenText();
  } else if (p.IsTokenKind('+') || p.IsTokenKind('-')) {
    const std::string sign = p.GetTokenText();
    p.NextToken();
    // A sign belongs to a number.
    if (!p.IsTokenKind(tkInteger) && !p.IsTokenKind(tkFloat)) {
      p.RaiseExpected(std::string(what) + " expression");
    }
    text = sign + p.GetTokenText();
  } else {
    p.RaiseExpected(std::string(what) + " expression");
  }
  p.NextToken();
  return ShortString(text);
}

std::unique_ptr<TCreateIndexField> ParseIndexField(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  auto field = std::make_unique<TCreateIndexField>(query);
  p.MarkExpressionStart();
  field->Token = p.ParsePrimary(kDefinitionNameContext);
  if (p.AcceptKeyword("ASC") || p.AcceptKeyword("ASCENDING")) {
    field->Descending = false;
  } else if (p.AcceptKeyword("DESC") || p.AcceptKeyword("DESCENDING")) {
    field->Descending = true;
  }
  field->DefinitionText = ShortString(p.GetExpressionText());
  query.Verifier().ExpectColumnName(*field->Token);
  field->FieldName = FittingFieldName(field->Token->ColumnName);
  return field;
}

// A field is read before the first comma is looked for, so at least one is required.
// ParseTextIndex, which allows none, has its own loop for that reason.
void ParseIndexFields(TDataQuery& query, TCreateIndex& index) {
  TExpressionParser& p = query.Parser();
  p.ConsumeToken('(');
  do {
    index.Fields.push_back(ParseIndexField(query));
  } while (p.AcceptToken(','));
  p.ConsumeToken(')');
}

void ParseCompression(TExpressionParser& p, std::uint8_t& level) {
  if (!p.AcceptKeyword("COMPRESS")) return;
  if (p.IsKeyword("FULL")) {
    level = 3;
  } else if (p.IsKeyword("DUPBYTE")) {
    level = 1;
  } else if (p.IsKeyword("TRAILBYTE")) {
    level = 2;
  } else if (p.IsKeyword("NONE")) {
    level = 0;
  } else {
    p.RaiseExpected("FULL, DUPBYTE, TRAILBYTE, or NONE");
  }
  p.NextToken();
}

// The query owns the index from here on, and the reference stays valid when createIndexes grows
// because the vector holds pointers. The place is that of the current token, so call this before
// consuming the words of the definition. If parsing fails later, the half-read index is still in
// the list.
TCreateIndex& NewIndex(TDataQuery& query) {
  auto index = std::make_unique<TCreateIndex>(query);
  index->Line = query.Parser().TokenLine();
  index->Column = query.Parser().TokenColumn();
  TCreateIndex& made = *index;
  query.createIndexes.push_back(std::move(index));
  return made;
}

// [ CONSTRAINT name ] [ UNIQUE ] [ NOCASE ] PRIMARY KEY ( fields ) [ compression ]
void ParseKeyConstraint(TDataQuery& query, TCreateIndex& index) {
  TExpressionParser& p = query.Parser();
  // A name must follow CONSTRAINT, but it is not kept: the index gets no name from it.
  if (p.AcceptKeyword("CONSTRAINT")) {
    if (!p.IsNameToken()) p.RaiseExpected("constraint name");
    p.NextToken();
  }
  // The order is fixed: NOCASE UNIQUE fails, because after NOCASE the next word must be PRIMARY.
  if (p.AcceptKeyword("UNIQUE")) index.Unique = true;
  if (p.AcceptKeyword("NOCASE")) index.NoCase = true;
  RequireKeyword(p, "PRIMARY");
  RequireKeyword(p, "KEY");
  ParseIndexFields(query, index);
  ParseCompression(p, index.Compression);
}

// Each clause is optional but is tested once, in this order. In MAX 9 MIN 1 the test for MIN has
// passed before MAX is read, so MIN is left for the caller, which does not expect it. The Given
// flags let a written 0 or empty text be told from a clause that was not written.
void ParseColumnClauses(TDataQuery& query, TCreateField& field) {
  TExpressionParser& p = query.Parser();
  if (p.AcceptKeyword("DESCRIPTION")) {
    if (p.IsTokenKind(tkEnd)) p.RaiseExpected("description");
    field.Description = ShortString(p.GetTokenText());
    field.DescriptionGiven = true;
    p.NextToken();
  }
  if (p.AcceptKeyword("NOT")) {
    RequireKeyword(p, "NULL");
    field.Required = true;
    field.NullabilityGiven = true;
  } else if (p.AcceptKeyword("NULLABLE")) {
    field.Required = false;
    field.NullabilityGiven = true;
  }
  if (p.IsKeyword("PRIMARY") || p.IsKeyword("UNIQUE")) {
    // Must be read before NextToken moves past the word. NewIndex also runs first, so that the
    // index's place is the word PRIMARY or UNIQUE.
    const bool primary = p.IsKeyword("PRIMARY");
    TCreateIndex& index = NewIndex(query);
    p.NextToken();
    if (primary) {
      RequireKeyword(p, "KEY");
    } else {
      index.Unique = true;
      index.IndexName = field.FieldName;
    }
    auto key = std::make_unique<TCreateIndexField>(query);
    key->FieldName = field.FieldName;
    key->DefinitionText = field.FieldName;
    index.Fields.push_back(std::move(key));
  }
  if (p.AcceptKeyword("DEFAULT")) {
    field.DefaultValue = ParseColumnValue(p, "default");
    field.DefaultValueGiven = true;
  }
  if (p.AcceptKeyword("MIN") || p.AcceptKeyword("MINIMUM")) {
    field.MinValue = ParseColumnValue(p, "minimum");
    field.MinValueGiven = true;
  }
  if (p.AcceptKeyword("MAX") || p.AcceptKeyword("MAXIMUM")) {
    field.MaxValue = ParseColumnValue(p, "maximum");
    field.MaxValueGiven = true;
  }
  if (p.AcceptKeyword("CHARCASE")) {
    if (p.IsKeyword("UPPER")) {
      field.CharCase = 2;
    } else if (p.IsKeyword("LOWER")) {
      field.CharCase = 1;
    } else if (p.IsKeyword("NOCHANGE")) {
      field.CharCase = 0;
    } else {
      p.RaiseExpected("UPPER, LOWER, or NOCHANGE");
    }
    p.NextToken();
    field.CharCaseGiven = true;
  }
  if (p.AcceptKeyword("COMPRESS")) {
    field.Compression = static_cast<std::uint8_t>(ParseInteger(p, 255));
    field.CompressionGiven = true;
  }
}

// A text option's value: an additive expression of constants, evaluated at
// once.
std::string ParseOptionText(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  TExpTokenPtr tree = p.ParseAdditive(0);
  query.Verifier().VerifyExpression(*tree, false, true);
  query.Verifier().CheckStringOperand(*tree, false);
  EvaluateExpression(*tree, nullptr, nullptr, nullptr, 0);
  if (tree->IsNull || tree->DataSize() <= 0) return {};
  const char* bytes = reinterpret_cast<const char*>(tree->Value());
  std::string text(bytes, static_cast<std::size_t>(tree->DataSize()));
  // Cuts at the first zero byte, so the bytes a, b, 0 give ab and a terminator counted in DataSize
  // does not end up in the text.
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// The index is handed to the query only after its closing parenthesis. It goes to textIndex and
// not to createIndexes, so the rule that an index must name a field does not reach it. The word
// and character clauses may then follow, in this order.
void ParseTextIndex(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  RequireKeyword(p, "TEXT");
  auto index = std::make_unique<TCreateIndex>(query);
  index->Line = p.TokenLine();
  index->Column = p.TokenColumn();
  RequireKeyword(p, "INDEX");
  p.ConsumeToken('(');
  if (!p.IsTokenKind(')')) {
    do {
      index->Fields.push_back(ParseIndexField(query));
    } while (p.AcceptToken(','));
  }
  p.ConsumeToken(')');
  query.textIndex = std::move(index);
  if (p.AcceptKeyword("STOP")) {
    RequireKeyword(p, "WORDS");
    const std::string words = ParseOptionText(query);
    // The new list replaces the old one, and a run of blanks gives no empty words: for a, two
    // blanks and of, start goes 0, 2, 3, 6 and the list is a, of. Only the blank separates, so a
    // comma stays in its word.
    query.stopWords.clear();
    std::size_t start = 0;
    while (start < words.size()) {
      const std::size_t blank = words.find(' ', start);
      const std::size_t end = blank == std::string::npos ? words.size() : blank;
      if (end > start) query.stopWords.push_back(words.substr(start, end - start));
      start = end + 1;
    }
    query.stopWordsGiven = true;
  }
  // The unsigned cast matters: where char is signed, a byte above 127 is negative and would turn
  // into a huge index, for which bitset::set throws. An empty text leaves an empty set, still
  // marked as given by the caller.
  const auto characterSet = [&](std::bitset<256>& set) {
    set.reset();
    for (const char c : ParseOptionText(query)) set.set(static_cast<unsigned char>(c));
  };
  if (p.AcceptKeyword("SPACE")) {
    RequireKeyword(p, "CHARS");
    characterSet(query.spaceChars);
    query.spaceCharsGiven = true;
  }
  if (p.AcceptKeyword("INCLUDE")) {
    RequireKeyword(p, "CHARS");
    characterSet(query.includeChars);
    query.includeCharsGiven = true;
  }
}

std::uint16_t ParseVersionNumber(TExpressionParser& p) {
  return static_cast<std::uint16_t>(ParseInteger(p, 0xFFFF));
}

// The words that end the column list of CREATE TABLE.
bool EndsColumnList(const TExpressionParser& p) {
  // Tested where a definition would start, so after a comma one of these words begins the key
  // constraint or the table options, not another column.
  return p.IsTokenKind(')') ||
         IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE", "TEXT", "DESCRIPTION",
                          "BLOB", "LOCALE", "ENCRYPTED", "USER"});
}

// What may follow the first definition of a REDEFINE item instead of a
// second one.
bool EndsRedefinition(const TExpressionParser& p) {
  return p.IsTokenKind(';') || p.IsTokenKind(',') || p.IsTokenKind(tkEnd) ||
         IsAnyKeyword(p, {"AT", "DESCRIPTION", "NOT", "NULLABLE", "DEFAULT", "MIN", "MINIMUM",
                          "MAX", "MAXIMUM", "CHARCASE", "COMPRESS", "TEXT", "STOP", "SPACE",
                          "INCLUDE", "INDEX", "BLOB", "LOCALE", "ENCRYPTED", "USER", "LAST",
                          "NOBACKUP"});
}

// The current token must be ADD, REDEFINE or DROP, as the loop in ParseAlterTable ensures: what is
// neither DROP nor ADD is taken as REDEFINE without a test. The comma after the item is left to
// that loop.
void ParseAlterItem(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  if (p.IsKeyword("DROP")) {
    p.NextToken();
    if (p.IsKeyword("CONSTRAINT") || p.IsKeyword("PRIMARY")) {
      TCreateIndex& index = NewIndex(query);
      // A dropped key lists no fields, and IsDrop is what lets it pass CheckInvariants without
      // one.
      index.IsDrop = true;
      if (p.AcceptKeyword("CONSTRAINT")) {
        if (!p.IsNameToken()) p.RaiseExpected("constraint name");
        p.NextToken();
      }
      RequireKeyword(p, "PRIMARY");
      RequireKeyword(p, "KEY");
      return;
    }
    auto field = std::make_unique<TCreateField>(query);
    field->IsDrop = true;
    (void)p.AcceptKeyword("COLUMN");
    ParseIfExists(p, field->IfExists);
    p.MarkExpressionStart();
    field->NameToken = p.ParsePrimary(kDefinitionNameContext);
    query.Verifier().ExpectColumnName(*field->NameToken);
    field->FieldName = FittingFieldName(field->NameToken->ColumnName);
    field->DefinitionText = ShortString(p.GetExpressionText());
    query.createFields.push_back(std::move(field));
    return;
  }
  const bool add = p.IsKeyword("ADD");
  p.NextToken();
  if (IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) {
    TCreateIndex& index = NewIndex(query);
    index.IsAdd = add;
    index.IsRedefine = !add;
    ParseKeyConstraint(query, index);
    return;
  }
  auto owned = std::make_unique<TCreateField>(query);
  TCreateField& field = *owned;
  query.createFields.push_back(std::move(owned));
  (void)p.AcceptKeyword("COLUMN");
  if (add) {
    field.IsAdd = true;
    ParseIfNotExists(p, field.IfNotExists);
    ParseColumnDefinition(query, field, true);
  } else {
    field.IsRedefine = true;
    ParseIfExists(p, field.IfExists);
    ParseColumnDefinition(query, field, false);
    // In REDEFINE a b INTEGER the first call takes a; b is no ending word, so the second call
    // stores it as NewFieldName and reads the type. In REDEFINE a NOT NULL the word NOT prevents a
    // second call, and NewFieldName stays empty.
    if (!EndsRedefinition(p)) ParseColumnDefinition(query, field, false);
  }
  if (p.IsTokenKind(',')) return;
  if (p.AcceptKeyword("AT")) field.Position = ParseInteger(p);
  ParseColumnClauses(query, field);
}

}  // namespace

// CREATE TABLE calls this inside its parentheses, ALTER TABLE after its items. The options are
// tried in a fixed order, and a word left unread is the caller's to accept or reject.
void ParseTableOptions(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  if (p.IsKeyword("TEXT")) ParseTextIndex(query);
  if (p.AcceptKeyword("DESCRIPTION")) {
    if (p.IsTokenKind(tkEnd)) p.RaiseExpected("description");
    query.description = ShortString(p.GetTokenText());
    query.descriptionGiven = true;
    p.NextToken();
  }
  if (p.AcceptKeyword("INDEX")) {
    RequireKeyword(p, "PAGE");
    RequireKeyword(p, "SIZE");
    query.indexPageSize = ParseInteger(p);
    query.indexPageSizeGiven = true;
  }
  if (p.AcceptKeyword("BLOB")) {
    RequireKeyword(p, "BLOCK");
    RequireKeyword(p, "SIZE");
    query.blobBlockSize = ParseInteger(p);
    query.blobBlockSizeGiven = true;
  }
  if (p.IsKeyword("LOCALE")) ParseLocaleClause(query);
  if (p.IsKeyword("ENCRYPTED")) ParseEncryptionClause(query);
  // MAJOR and MINOR may come in either order, and the same part given twice keeps the later
  // number. The count is tested before AcceptKeyword, so a third USER is not consumed.
  for (int i = 0; i < 2 && p.AcceptKeyword("USER"); ++i) {
    const bool major = p.IsKeyword("MAJOR");
    if (!major && !p.IsKeyword("MINOR")) p.RaiseExpected("MAJOR or MINOR");
    p.NextToken();
    RequireKeyword(p, "VERSION");
    if (major) {
      query.userMajorVersion = ParseVersionNumber(p);
      query.majorVersionGiven = true;
    } else {
      query.userMinorVersion = ParseVersionNumber(p);
      query.minorVersionGiven = true;
    }
  }
  if (p.AcceptKeyword("LAST")) {
    RequireKeyword(p, "AUTOINC");
    query.lastAutoInc = ParseInteger(p);
    query.hasChanges = true;
  }
}

void ParseCreateTable(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  ParseIfNotExists(p, query.ifNotExists);
  query.targetTableName = ParseTableName(query);
  p.ConsumeToken('(');
  // The test runs again after each comma, so a INTEGER, PRIMARY KEY (a) ends the list at PRIMARY.
  // Without a comma the loop stops, and the key or the options may follow directly.
  while (!EndsColumnList(p)) {
    auto owned = std::make_unique<TCreateField>(query);
    TCreateField& field = *owned;
    query.createFields.push_back(std::move(owned));
    ParseColumnDefinition(query, field, true);
    if (!p.IsTokenKind(',')) ParseColumnClauses(query, field);
    if (!p.AcceptToken(',')) break;
  }
  if (IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) {
    ParseKeyConstraint(query, NewIndex(query));
  }
  ParseTableOptions(query);
  p.ConsumeToken(')');
  ParseEndOfStatement(query);
}

void ParseCreateIndex(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  TCreateIndex& index = NewIndex(query);
  // Both marks are already in the query when this is called, so they are copied here and not
  // parsed.
  index.Unique = query.indexUnique;
  index.NoCase = query.indexNoCase;
  ParseIfNotExists(p, query.ifNotExists);
  if (!p.IsNameToken()) p.RaiseExpected("index name");
  index.IndexName = FittingIndexName(p.GetTokenText());
  p.NextToken();
  RequireKeyword(p, "ON");
  query.targetTableName = ParseTableName(query);
  ParseIndexFields(query, index);
  ParseCompression(p, index.Compression);
  ParseEndOfStatement(query);
}

void ParseAlterTable(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  ParseIfExists(p, query.ifExists);
  query.targetTableName = ParseTableName(query);
  // There may be no items at all, only table options. A comma followed by some other word also
  // ends the loop, so the options may come after a comma.
  while (IsAnyKeyword(p, {"ADD", "REDEFINE", "DROP"})) {
    ParseAlterItem(query);
    if (!p.AcceptToken(',')) break;
  }
  ParseTableOptions(query);
  if (p.AcceptKeyword("NOBACKUP")) query.noBackup = true;
  ParseEndOfStatement(query);
}

}  // namespace korvel::sqlparse
