// The model dumper of the SQL tests: one line per block, fields that differ
// from their defaults only, in this order:
//   KIND (paren) @@IDENTITY DISTINCT cols[item, ...] all-columns terms[...]
//   target=NAME from[table, ...] hasjoins join[KIND alias ON cond]...
//   where(...) group[...] having(...) order[...] implicit nocase top=N
//   locale=N encrypted='pw' nojoinopt joincosts fields[...] values[...]
//   commit-interval=N flush field[...]... index[...]... text-index[...]
//   options... sub-blocks: source{...} in{...} and "UNION {...}" chains.
// A select item is TEXT [AS NAME]:col T.C | :SUM of T.C | :SUM expr |
// :expr | :expr+aggregates; a table is [DB\]NAME [ALIAS] [EXCLUSIVE]
// (DB only when not the statement's "Memory").

#include <string>
#include <vector>

#include "sql/change_statement.h"
#include "sql/tests/sql_test_support.h"

namespace korvel::testing {

namespace {

// Builds the inner text of the bracketed lists and, at the end of DumpQuery, the whole line from
// its parts. The separator goes before each item but the first, so an empty list gives an empty
// string and a single item stands bare. Empty items are kept: "a", "", "b" gives "a, , b".
std::string Join(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// An empty table name means the column prints without a dot, so "T" and "C" give "T.C" while ""
// and "C" give "C".
std::string Qualified(const std::string& table, const std::string& column) {
  return table.empty() ? column : table + "." + column;
}

std::string TypeName(std::uint8_t type, std::uint8_t subType) {
  // Indexed by the type code, so the position of each entry matters. Codes 13, 14, 16 and 17 have
  // their own number as text, which keeps the later names in place.
  static const char* const kNames[] = {"?",     "STR",      "DATE",  "BLOB",     "BOOL",
                                       "SMALL", "INT",      "FLOAT", "BCD",      "BYTES",
                                       "TIME",  "TIMESTAMP", "WORD", "13",       "14",
                                       "VARBYTES", "16",    "17",    "LARGEINT"};
  // The bound must equal the number of entries in kNames. Codes from 19 up print as plain numbers,
  // and a nonzero subtype follows a slash: type 3 with subtype 2 gives "BLOB/2", type 6 with
  // subtype 0 gives "INT".
  std::string name = type < 19 ? kNames[type] : std::to_string(type);
  if (subType != 0) name += "/" + std::to_string(subType);
  return name;
}

// Writes the item's text, then a colon and what the item was resolved to. An expression "A + 1"
// named B with no aggregate gives "A + 1 AS B:expr", and a plain column C of T gives "C:col T.C"
// when its name is unset.
std::string Item(const TResultField& field) {
  // An aggregate term is shown by its result name, which is why the next line leaves out AS for
  // it: the name would appear twice.
  std::string out = field.IsAggregateTerm ? field.ResultName : field.ExpressionText;
  if (!field.NameUnset && !field.IsAggregateTerm) out += " AS " + field.ResultName;
  out += ":";
  // The aggregate kind is tested before IsExpression because an aggregate may itself be over an
  // expression. An aggregate with neither an expression nor a column name ends after the kind's
  // name.
  if (field.AggregateKind != TAggregateKind::kNone) {
    out += std::string(AggregateKindName(field.AggregateKind));
    if (field.IsExpression) {
      out += " expr";
    } else if (!field.ColumnName.empty()) {
      out += " of " + Qualified(field.SourceTableName, field.ColumnName);
    }
  } else if (!field.IsExpression) {
    out += "col " + Qualified(field.SourceTableName, field.ColumnName);
  } else {
    // Reached when the item itself has no aggregate kind; the flag tells an expression that
    // contains aggregates from one that has none.
    out += field.HasAggregates ? "expr+aggregates" : "expr";
  }
  return out;
}

std::string Table(const TSourceTable& table) {
  std::string out;
  if (table.DatabaseName != "Memory") out += table.DatabaseName + "\\";
  out += table.TableName;
  // The comparison is exact, so an alias that differs from the table name just in letter case is
  // still printed.
  if (table.Alias != table.TableName) out += " " + table.Alias;
  if (table.Exclusive) out += " EXCLUSIVE";
  return out;
}

std::string OrderItem(const TOrderItem& item) {
  // The token is tested for null before its kind is read. An item without a token, or whose token
  // is not a column name, prints by number, so column number 2 in descending order gives "#2
  // DESC".
  std::string out = item.Token && item.Token->Kind == nkColumnName
                        ? Qualified(item.TableName, item.ColumnName)
                        : "#" + std::to_string(item.ColumnNumber);
  if (item.Descending) out += " DESC";
  return out;
}

// Flags come first, then the name, the type and the attributes, separated by spaces: an added
// field N of type 1 and size 10 gives "field[ADD N STR size=10]".
std::string Field(const TCreateField& field) {
  std::vector<std::string> parts;
  if (field.IsAdd) parts.push_back("ADD");
  if (field.IsRedefine) parts.push_back("REDEFINE");
  if (field.IsDrop) parts.push_back("DROP");
  if (field.IfExists) parts.push_back("IF EXISTS");
  if (field.IfNotExists) parts.push_back("IF NOT EXISTS");
  std::string name = field.FieldName;
  // A rename shows as "Old->New" in one part.
  if (!field.NewFieldName.empty()) name += "->" + field.NewFieldName;
  parts.push_back(name);
  // Type, size, scale and position have no separate flag here, so zero stands for not given and is
  // left out.
  if (field.DataType != 0) parts.push_back(TypeName(field.DataType, field.SubType));
  if (field.Size != 0) parts.push_back("size=" + std::to_string(field.Size));
  if (field.Scale != 0) parts.push_back("scale=" + std::to_string(field.Scale));
  if (field.Position != 0) parts.push_back("at=" + std::to_string(field.Position));
  // From here the Given flags decide, not the values, so an explicit empty description prints as
  // desc='' and an explicit compression of 0 as compress=0.
  if (field.DescriptionGiven) parts.push_back("desc='" + field.Description + "'");
  if (field.NullabilityGiven) parts.push_back(field.Required ? "NOT NULL" : "NULLABLE");
  if (field.DefaultValueGiven) parts.push_back("default=" + field.DefaultValue);
  if (field.MinValueGiven) parts.push_back("min=" + field.MinValue);
  if (field.MaxValueGiven) parts.push_back("max=" + field.MaxValue);
  if (field.CharCaseGiven) parts.push_back("charcase=" + std::to_string(field.CharCase));
  if (field.CompressionGiven) parts.push_back("compress=" + std::to_string(field.Compression));
  return "field[" + Join(parts, " ") + "]";
}

// Serves both ordinary and text indexes; head is the label before the bracket and is all that
// tells them apart in the output.
std::string Index(const TCreateIndex& index, const char* head) {
  std::vector<std::string> parts;
  if (index.IsAdd) parts.push_back("ADD");
  if (index.IsRedefine) parts.push_back("REDEFINE");
  if (index.IsDrop) parts.push_back("DROP");
  if (!index.IndexName.empty()) parts.push_back(index.IndexName);
  if (index.Unique) parts.push_back("UNIQUE");
  if (index.NoCase) parts.push_back("NOCASE");
  std::vector<std::string> fields;
  for (const auto& field : index.Fields) {
    fields.push_back(field->FieldName + (field->Descending ? " DESC" : ""));
  }
  // A drop without fields omits the parentheses. In other cases they are printed even when empty,
  // so an index without fields shows "()".
  if (!index.IsDrop || !fields.empty()) parts.push_back("(" + Join(fields) + ")");
  if (index.Compression != 0) parts.push_back("compress=" + std::to_string(index.Compression));
  return std::string(head) + "[" + Join(parts, " ") + "]";
}

std::string Character(char c) {
  // The cast keeps bytes above 127 positive where char is signed: byte 233 gives "#233", not a
  // negative number. A tab gives "#9" and a semicolon gives "';'".
  const auto code = static_cast<unsigned char>(c);
  if (code < 32 || code > 126) return "#" + std::to_string(code);
  return std::string("'") + c + "'";
}

// Characters come out in ascending byte order, whatever order they were put into the set, so equal
// sets give equal text. The bytes are written raw, without the escaping that Character does.
std::string CharacterSet(const std::bitset<256>& set) {
  std::string out;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) {
    if (set.test(static_cast<std::size_t>(c))) out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

// Collects the parts in output order and joins them with single spaces, so moving a step changes
// the dump. Nested blocks are dumped by recursion. List elements are dereferenced without a null
// test and must all be set.
std::string DumpQuery(const TDataQuery& q) {
  std::vector<std::string> parts;
  parts.emplace_back(StatementKindName(q.kind));
  if (q.parenthesised) parts.push_back("(paren)");
  if (q.identityQuery) parts.push_back("@@IDENTITY");
  if (q.distinct) parts.push_back("DISTINCT");
  if (!q.resultFields.empty()) {
    std::vector<std::string> items;
    for (const auto& field : q.resultFields) items.push_back(Item(*field));
    parts.push_back("cols[" + Join(items) + "]");
  }
  if (q.selectsAllColumns) parts.push_back("all-columns");
  if (!q.aggregateTerms.empty()) {
    std::vector<std::string> items;
    for (const auto& field : q.aggregateTerms) items.push_back(Item(*field));
    parts.push_back("terms[" + Join(items) + "]");
  }
  if (!q.targetTableName.empty()) parts.push_back("target=" + q.targetTableName);
  if (!q.sourceTables.empty()) {
    std::vector<std::string> items;
    for (const auto& table : q.sourceTables) items.push_back(Table(*table));
    parts.push_back("from[" + Join(items) + "]");
  }
  if (q.hasJoins) parts.push_back("hasjoins");
  for (const auto& join : q.joinExpressions) {
    // The join names its table by alias, so join->Table must be set as well.
    parts.push_back("join[" + std::string(JoinKindName(join->JoinKind)) + " " + join->Table->Alias +
                    " ON " + ExpressionToSql(join->Condition.get()) + "]");
  }
  if (q.hasWhere) parts.push_back("where(" + ExpressionToSql(q.where.get()) + ")");
  // The flag decides here, not the list: a set flag with no fields prints "group[]", which exposes
  // a mismatch between the two. ORDER BY works the same way.
  if (q.hasGroupBy) {
    std::vector<std::string> items;
    for (const auto& item : q.groupByFields) items.push_back(OrderItem(*item));
    parts.push_back("group[" + Join(items) + "]");
  }
  if (q.hasHaving) parts.push_back("having(" + ExpressionToSql(q.having.get()) + ")");
  if (q.hasOrderBy) {
    std::vector<std::string> items;
    for (const auto& item : q.orderByFields) items.push_back(OrderItem(*item));
    parts.push_back("order[" + Join(items) + "]");
  }
  if (q.implicitOrderBy) parts.push_back("implicit");
  if (q.orderByNoCase) parts.push_back("nocase");
  // Zero is a real limit and prints as "top=0"; a negative value means that there is none.
  if (q.top >= 0) parts.push_back("top=" + std::to_string(q.top));
  if (q.localeGiven) parts.push_back("locale=" + std::to_string(q.localeId));
  // The label shows the encrypted flag: "encrypted" when it is set, "encryption" when a setting
  // was given but the flag is off.
  if (q.encryptionGiven) {
    parts.push_back(std::string(q.encrypted ? "encrypted" : "encryption") + "='" +
                    q.encryptionPassword + "'");
  }
  if (q.noJoinOptimize) parts.push_back("nojoinopt");
  if (q.joinOptimizeCosts) parts.push_back("joincosts");
  // The change part may be null, so each use tests it before reading its lists.
  if (q.change && !q.change->Fields.empty()) {
    std::vector<std::string> items;
    for (const auto& field : q.change->Fields) {
      items.push_back(Qualified(field->SourceTableName, field->ColumnName));
    }
    parts.push_back("fields[" + Join(items) + "]");
  }
  if (q.change && !q.change->Values.empty()) {
    std::vector<std::string> items;
    for (const auto& value : q.change->Values) items.push_back(value->ExpressionText);
    parts.push_back("values[" + Join(items) + "]");
  }
  if (q.change && q.change->CommitIntervalGiven) {
    parts.push_back("commit-interval=" + std::to_string(q.change->CommitInterval));
  }
  if (q.commitFlush) parts.push_back("flush");
  for (const auto& field : q.createFields) parts.push_back(Field(*field));
  for (const auto& index : q.createIndexes) parts.push_back(Index(*index, "index"));
  if (q.textIndex) parts.push_back(Index(*q.textIndex, "text-index"));
  // A given but empty list prints "stop[]", which differs from no list at all.
  if (q.stopWordsGiven) parts.push_back("stop[" + Join(q.stopWords, " ") + "]");
  if (q.spaceCharsGiven) parts.push_back("space-chars='" + CharacterSet(q.spaceChars) + "'");
  if (q.includeCharsGiven) {
    parts.push_back("include-chars='" + CharacterSet(q.includeChars) + "'");
  }
  if (q.descriptionGiven) parts.push_back("desc='" + q.description + "'");
  if (q.indexPageSizeGiven) parts.push_back("pagesize=" + std::to_string(q.indexPageSize));
  if (q.blobBlockSizeGiven) parts.push_back("blocksize=" + std::to_string(q.blobBlockSize));
  if (q.majorVersionGiven) parts.push_back("major=" + std::to_string(q.userMajorVersion));
  if (q.minorVersionGiven) parts.push_back("minor=" + std::to_string(q.userMinorVersion));
  // The unset value is -1, so a given 0 still prints as "lastautoinc=0".
  if (q.lastAutoInc != -1) parts.push_back("lastautoinc=" + std::to_string(q.lastAutoInc));
  if (q.hasChanges) parts.push_back("changes");
  if (q.noBackup) parts.push_back("nobackup");
  if (q.ifExists) parts.push_back("if-exists");
  if (q.ifNotExists) parts.push_back("if-not-exists");
  if (q.indexUnique) parts.push_back("unique");
  if (q.indexNoCase) parts.push_back("nocase-index");
  if (!q.newTableName.empty()) parts.push_back("to=" + q.newTableName);
  if (!q.indexName.empty()) parts.push_back("index=" + q.indexName);
  if (q.exclusive) parts.push_back("EXCLUSIVE");
  if (!q.fileName.empty()) parts.push_back("file=" + q.fileName);
  if (q.delimiter != ',') parts.push_back("delimiter=" + Character(q.delimiter));
  if (q.withHeaders) parts.push_back("headers");
  // Tests whether a list is present, not whether it has entries: a present but empty one prints
  // "columns[]". The transaction tables below follow the same rule.
  if (q.columns) parts.push_back("columns[" + Join(*q.columns) + "]");
  if (q.dateFormat != "yyyy-mm-dd") parts.push_back("date='" + q.dateFormat + "'");
  if (q.timeFormat != "hh:mm:ss.zzz ampm") parts.push_back("time='" + q.timeFormat + "'");
  if (q.decimalSeparator != '.') {
    parts.push_back("decimal=" + Character(q.decimalSeparator));
  }
  if (q.forceIndexRebuild) parts.push_back("forcerebuild");
  if (q.transactionTables) parts.push_back("tx[" + Join(*q.transactionTables) + "]");
  // Blocks with any role other than kInsertSource are labelled "in". The braces hold the block's
  // full dump, so deeper nesting shows as nested braces.
  for (const auto& block : q.subQueries) {
    parts.push_back(std::string(block->role == QueryRole::kInsertSource ? "source" : "in") + "{" +
                    DumpQuery(*block) + "}");
  }
  for (const auto& block : q.setOperationBlocks) {
    // The operation's name is read from the following block, not from q, so each link of a chain
    // carries its own operator.
    parts.push_back(std::string(SetOperationName(block->setOperation)) + " {" + DumpQuery(*block) +
                    "}");
  }
  return Join(parts, " ");
}

}  // namespace korvel::testing
