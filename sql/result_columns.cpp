// Result columns of a SELECT: name resolution, "*" expansion, verification
// and naming, and ORDER BY against the named columns.

#include "sql/result_columns.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "cursor/core/data_cursor.h"
#include "expressions/expression_verifier.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "foundation/text.h"
#include "sql/data_query.h"
#include "sql/sub_query.h"

namespace korvel {

namespace {

bool SameName(std::string_view a, std::string_view b) { return CompareNames(a, b) == 0; }

// A mask with the single bit for column names, the form RaiseExpectedNodeKind is given. The shift
// holds only while nkColumnName is below 32.
constexpr std::uint32_t ColumnNameKind() { return 1u << nkColumnName; }

// Each prefix carries its trailing space because NameColumn joins it directly to the source name.
// A kind without a prefix yields an empty one, so a plain column keeps its bare source name.
std::string_view NamePrefix(TAggregateKind kind) {
  switch (kind) {
    case TAggregateKind::kSum: return "Sum Of ";
    case TAggregateKind::kRunSum: return "Running Sum Of ";
    case TAggregateKind::kMin: return "Min Of ";
    case TAggregateKind::kMax: return "Max Of ";
    case TAggregateKind::kAvg: return "Average Of ";
    case TAggregateKind::kStdDev: return "StdDev Of ";
    case TAggregateKind::kCount: return "Count Of ";
    default: return "";
  }
}

std::string_view UnnamedName(TAggregateKind kind) {
  switch (kind) {
    case TAggregateKind::kSum: return "Sum Of Expr";
    case TAggregateKind::kRunSum: return "Running Sum Of Expr";
    case TAggregateKind::kMin: return "Min Of Expr";
    case TAggregateKind::kMax: return "Max Of Expr";
    case TAggregateKind::kAvg: return "Average Of Expr";
    case TAggregateKind::kStdDev: return "StdDev Of Expr";
    case TAggregateKind::kCount: return "Count Of Expr";
    default: return "Expression";
  }
}

// Scans the earlier columns one by one. ResolveResultColumns uses a hashed test instead, which
// reserves the same two system names, so the two tests have to change together.
bool NameTaken(std::string_view name, std::span<const TResultColumn> earlier) {
  if (SameName(name, "RecordID") || SameName(name, "RecordHash")) return true;
  return std::any_of(earlier.begin(), earlier.end(),
                     [&](const TResultColumn& column) { return SameName(column.Name, name); });
}

// The descriptor a plain column takes from its table field.
TResultColumn PlainColumn(const TSourceColumnRef& ref, std::string_view columnName) {
  TResultColumn column;
  column.SourceColumnName = std::string(columnName);
  column.TableAlias = ref.Source->Table != nullptr ? ref.Source->Table->Alias : std::string();
  column.SourceField = ref.Field;
  column.SourceDescriptor = ref.Descriptor;
  column.DataType = ref.Descriptor.DataType;
  column.SubType = ref.Descriptor.SubType;
  // A string gets one more than its declared length, so one declared with 20 has Size 21; other
  // types take their stored size.
  column.Size = ref.Descriptor.DataType == dtString ? ref.Descriptor.DeclaredSize + 1
                                                    : ref.Descriptor.StoredSize;
  column.Scale = ref.Descriptor.DeclaredDecimals;
  return column;
}

[[noreturn]] void RaiseAt(TDataQuery& query, const TExpToken& node, const std::string& message) {
  query.Verifier().RaiseErrorAt(message, node.Line, node.Column);
}

// Every visible field of the source, as plain columns.
void AppendAllColumns(TSelectSource& source, std::size_t itemIndex, std::vector<TResultColumn>& out) {
  const std::vector<TCursorFieldDef>& defs = source.Cursor->OwnFieldDefs();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    // Virtual fields are left out of "*", but they still count in the numbering below: with the
    // second of three fields virtual, the columns get Field 1 and 3.
    if (defs[i].Virtual) continue;
    TSourceColumnRef ref;
    ref.Source = &source;
    ref.Field = static_cast<std::int16_t>(i + 1);
    ref.Descriptor = defs[i].Descriptor;
    TResultColumn column = PlainColumn(ref, defs[i].Descriptor.Name);
    // All columns from one "*" share the index of that select item, which is how later steps get
    // back to its token and its parsed field.
    column.ItemIndex = itemIndex;
    out.push_back(std::move(column));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Naming

std::string MakeUniqueColumnName(std::string_view base, std::int32_t counter) {
  const std::string suffix = "_" + std::to_string(counter);
  if (base.size() + suffix.size() <= kMaxResultNameLength) return std::string(base) + suffix;
  // The suffix is kept whole and the base gives way, losing characters from its front. With the
  // limit of 60, a 60-character base and counter 10 keep the last 57 characters before "_10".
  return RightText(base, static_cast<int>(kMaxResultNameLength - suffix.size())) + suffix;
}

namespace {

std::string FoldName(std::string_view name) {
  std::string folded(name);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char above 127 can be.
  for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return folded;
}

// nextCounters, when given, remembers per candidate (folded) the counter
// after the last one tried: the names tried before stay taken, so a list of
// many equal names is named in time proportional to its length.
template <class Taken>
std::string NameColumn(std::string_view sourceName, std::string_view asName, TAggregateKind kind,
                       const Taken& taken,
                       std::unordered_map<std::string, std::int32_t>* nextCounters = nullptr) {
  // An AS name wins over everything else, aggregate prefix included; the source name and the kind
  // matter only when it is empty.
  std::string candidate = RightText(asName, static_cast<int>(kMaxResultNameLength));
  if (candidate.empty()) {
    candidate = sourceName.empty() ? std::string(UnnamedName(kind))
                                   : std::string(NamePrefix(kind)) + std::string(sourceName);
    // A long source name behind a prefix keeps its end, as an AS name does.
    candidate = RightText(candidate, static_cast<int>(kMaxResultNameLength));
  }
  std::string name = candidate;
  std::int32_t* next = nullptr;
  // The key is the candidate after cutting, so long names that end alike share a counter. Three
  // columns called Name become Name, Name_1 and Name_2: the first leaves the counter at 1, the
  // second moves it to 2, and the third starts there.
  if (nextCounters != nullptr) next = &nextCounters->try_emplace(FoldName(candidate), 1).first->second;
  std::int32_t counter = next != nullptr ? *next : 1;
  // The bare candidate is tested first, so the counter moves only on a clash. A numbered name may
  // itself be in use, for instance through an AS name Name_1, and then the loop goes on to the
  // next number.
  if (taken(name)) {
    do {
      name = MakeUniqueColumnName(candidate, counter++);
    } while (taken(name));
  }
  if (next != nullptr) *next = counter;
  return name;
}

}  // namespace

std::string MakeResultColumnName(std::string_view sourceName, std::string_view asName,
                                 TAggregateKind kind, std::span<const TResultColumn> earlier) {
  // No counters are remembered between calls, so numbering starts at 1 each time and passes over
  // the names already in earlier.
  return NameColumn(sourceName, asName, kind,
                    [&](std::string_view name) { return NameTaken(name, earlier); });
}

// ---------------------------------------------------------------------------
// Source names

TSelectSource* FindSourceTable(TSelectRun& run, std::string_view alias) {
  for (TSelectSource& source : run.Sources) {
    if (alias.empty() || SameName(source.Table->Alias, alias)) return &source;
  }
  return nullptr;
}

// Three results are possible: no Source when nothing matches, a Source with Field 0 for the table
// itself, and a Source with a field number for a column. Callers that need a real column therefore
// test both members.
TSourceColumnRef FindSourceColumn(TSelectRun& run, std::string_view alias, std::string_view name,
                                  bool allowEmpty) {
  TSourceColumnRef ref;
  const bool wholeTable = name == "*" || (allowEmpty && name.empty());
  for (TSelectSource& source : run.Sources) {
    if (!alias.empty() && !SameName(source.Table->Alias, alias)) continue;
    if (wholeTable) {
      ref.Source = &source;
      return ref;
    }
    FieldDescriptor field;
    // A source without the field is passed over and the search goes on, so an unqualified name can
    // be found in a later table.
    if (!source.Cursor->TableFieldDefByName(name, field)) continue;
    ref.Source = &source;
    ref.Field = field.Number;
    ref.Descriptor = field;
    return ref;
  }
  return ref;
}

// Starts at run.Outer and does not look at the run's own sources, so the caller must have tried
// those first, as ResolveSourceColumn does. On success the node is rewritten in place from a
// column name to a constant; on failure it is left as it was.
bool BindOuterColumn(TSelectRun& run, TExpToken& node) {
  const std::string name = node.ColumnName.empty() ? node.Text : node.ColumnName;
  for (TSelectRun* outer = run.Outer; outer != nullptr; outer = outer->Outer) {
    const TSourceColumnRef ref = FindSourceColumn(*outer, node.TableQualifier, name, false);
    if (ref.Source == nullptr || ref.Field <= 0) continue;
    TSelectSource& source = *ref.Source;
    // The node first describes the field, since it is what the load below gets to know which
    // column to read and where to put the value. The size has to be set before the value is loaded
    // or zeroed.
    node.FieldNumber = ref.Field;
    node.DataType = ref.Descriptor.DataType;
    node.SubType = ref.Descriptor.SubType;
    node.SetSize(ref.Descriptor.StoredSize);
    node.Scale = ref.Descriptor.StoredDecimals;
    // A set-operation block runs when its first block does, for that
    // block's outer row.
    const TSelectRun& runs = run.SetFirst != nullptr ? *run.SetFirst : run;
    // The value is read only when an outer row is set and the record buffer has the full record
    // length. Otherwise the node becomes a zeroed NULL that still has the column's type and size,
    // so the expression can be verified before there is any row.
    if (runs.OuterRowSet && source.Record.size() == static_cast<std::size_t>(source.Cursor->RecordSize())) {
      TDataCursor::LoadColumnValueForFilter(source.Cursor.get(), source.Record.data(), node);
    } else {
      std::memset(node.Value(), 0, static_cast<std::size_t>(std::max(node.DataSize(), 0)));
      node.IsNull = true;
    }
    // From here the node is a constant. The field number, owner and names are cleared so that
    // nothing still ties it to a cursor, and this comes before the copies below, which must hold
    // the constant form.
    node.Kind = nkConstantValue;
    node.Code = 0;
    node.FieldNumber = 0;
    node.Owner = nullptr;
    node.ColumnName.clear();
    node.TableQualifier.clear();
    // With block C inside B inside A and the name found in A, C and B each get an entry and A gets
    // none. Each entry has its own copy of the constant, but Source points at the outer block's
    // own source, which must stay in place while the entry is in use.
    for (TSelectRun* inner = &run; inner != outer; inner = inner->Outer) {
      TOuterColumn column;
      column.Source = &source;
      column.Field = ref.Field;
      column.Value = CopyExpression(&node);
      (inner->SetFirst != nullptr ? inner->SetFirst : inner)->OuterColumns.push_back(std::move(column));
    }
    return true;
  }
  return false;
}

// Must accept the same names as BindOuterColumn. ResolveResultColumns relies on the answer to send
// a plain name through the verifier, where ResolveSourceColumn then does the binding.
bool NamesOuterColumn(TSelectRun& run, const TExpToken& node) {
  const std::string& name = node.ColumnName.empty() ? node.Text : node.ColumnName;
  for (TSelectRun* outer = run.Outer; outer != nullptr; outer = outer->Outer) {
    const TSourceColumnRef ref = FindSourceColumn(*outer, node.TableQualifier, name, false);
    if (ref.Source != nullptr && ref.Field > 0) return true;
  }
  return false;
}

bool ResolveSourceColumn(void* data, TExpToken& node) {
  // The pointer must be the TSelectRun that was handed to SetNameResolver; the cast cannot check
  // it.
  auto& run = *static_cast<TSelectRun*>(data);
  // The holder of an IN sub-query takes its block's first column.
  if (node.Query != nullptr && ResolveSubQueryHolder(run, node)) return true;
  const std::string& name = node.ColumnName.empty() ? node.Text : node.ColumnName;
  const TSourceColumnRef ref = FindSourceColumn(run, node.TableQualifier, name, false);
  // The block's own sources come first, so an inner column hides an outer one of the same name.
  if (ref.Source == nullptr || ref.Field == 0) return BindOuterColumn(run, node);
  node.FieldNumber = ref.Field;
  node.DataType = ref.Descriptor.DataType;
  node.SubType = ref.Descriptor.SubType;
  node.SetSize(ref.Descriptor.StoredSize);
  node.Scale = ref.Descriptor.StoredDecimals;
  // The alias of the table found replaces whatever was written, so an unqualified name leaves here
  // qualified.
  node.TableQualifier = ref.Source->Table->Alias;
  node.Owner = ref.Source->Cursor.get();
  return true;
}

// ---------------------------------------------------------------------------
// Select list

TExpTokenPtr VerifyColumnExpression(TDataQuery& query, TSelectRun& run,
                                    const TExpToken& expression) {
  // Resolving rewrites nodes, and an outer column even turns into a constant, so the work is done
  // on a copy and the parsed tree can be verified again later.
  TExpTokenPtr tree = CopyExpression(&expression);
  TExpressionVerifier& verifier = query.Verifier();
  // The verifier belongs to the query, while names depend on the block. The resolver is therefore
  // set for this run before each verification.
  verifier.SetNameResolver(&run, &ResolveSourceColumn, query.FunctionTableBinder());
  verifier.VerifyExpression(*tree, false, true);
  return tree;
}

// Works in three steps: the select items become columns with "*" expanded, the count is checked,
// and then each column is typed and named in order. The list is built locally and moved into the
// plan at the end, so an error on the way leaves the plan's columns as they were.
void ResolveResultColumns(TDataQuery& query, TSelectRun& run) {
  TSelectPlan& plan = run.Plan();
  std::vector<TResultColumn> columns;
  // Where each column was written, for the errors raised at it.
  std::vector<const TExpToken*> places;
  for (std::size_t i = 0; i < query.resultFields.size(); ++i) {
    const TResultField& field = *query.resultFields[i];
    const TExpToken& node = *field.Expression;
    // A "*" that is the argument of an aggregate, as in Count(*), stays one column and is not
    // expanded.
    const bool star = node.Kind == nkColumnName && field.ColumnName == "*" &&
                      field.AggregateKind == TAggregateKind::kNone;
    if (!star) {
      TResultColumn column;
      column.ItemIndex = i;
      columns.push_back(std::move(column));
      places.push_back(&node);
      continue;
    }
    // One "*" can stand for many columns, so an AS name on it is refused.
    if (field.AliasToken) {
      RaiseAt(query, *field.AliasToken,
              "Invalid use of column correlation name " + field.AliasToken->ColumnName);
    }
    if (node.TableQualifier.empty()) {
      for (TSelectSource& source : run.Sources) AppendAllColumns(source, i, columns);
    } else {
      TSelectSource* source = FindSourceTable(run, node.TableQualifier);
      if (source == nullptr) query.Verifier().RaiseExpectedNodeKind(node, ColumnNameKind());
      AppendAllColumns(*source, i, columns);
    }
    // Fills the slots for the columns just added with this item's node, keeping places as long as
    // columns so that one index serves both.
    places.resize(columns.size(), &node);
  }
  // One limit for every field of the result; the system columns of
  // aggregates would count here too.
  if (columns.size() > kMaxResultColumns) {
    // This index is the first column past the limit, so the error lands on the item that exceeded
    // it.
    RaiseAt(query, *places[kMaxResultColumns],
            "Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") exceeded");
  }

  std::unordered_set<std::string> usedNames;
  std::unordered_map<std::string, std::int32_t> nextCounters;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    TResultColumn& column = columns[c];
    const TResultField& field = *query.resultFields[column.ItemIndex];
    // So far only "*" expansion has set SourceField, so nonzero means the descriptor is complete.
    // This must be read before a plain column is filled in below, which sets the field as well.
    const bool expanded = column.SourceField != 0;
    // A plain name of a block around a nested one: a constant of each run.
    bool outerName = false;
    if (!expanded) {
      const TExpToken& node = *field.Expression;
      TSourceColumnRef ref;
      if (!field.IsExpression && node.Kind == nkColumnName) {
        ref = FindSourceColumn(run, node.TableQualifier, node.ColumnName, false);
        if (ref.Source == nullptr || ref.Field == 0) {
          // A name that no source of this block has may still belong to a surrounding one. It is
          // then treated as a calculated column; if no block has it, the error is raised here.
          outerName = NamesOuterColumn(run, node);
          if (!outerName) query.Verifier().RaiseExpectedNodeKind(node, ColumnNameKind());
        }
      }
      if (!field.IsExpression && node.Kind == nkColumnName && !outerName) {
        // The assignment below replaces the whole descriptor, so the item index is saved and put
        // back.
        const std::size_t item = column.ItemIndex;
        column = PlainColumn(ref, node.ColumnName);
        column.ItemIndex = item;
      } else {
        column.Calculated = true;
        column.Expression = VerifyColumnExpression(query, run, node);
        const TExpToken& root = *column.Expression;
        column.DataType = root.DataType;
        column.SubType = root.SubType;
        column.Scale = root.Scale;
        // The cap applies to every type at first; the branches below then correct strings and byte
        // columns.
        column.Size = std::min(root.DataSize(), kMaxResultStringSize);
        const std::string text = field.ExpressionText;
        if (root.DataType == dtString) {
          // An expression with no known length reports 1 or less here and gets the largest string
          // size instead of a column too short for its values.
          if (column.Size <= 1) column.Size = kMaxResultStringSize;
        } else if (root.DataType == dtBytes || root.DataType == dtVarBytes) {
          // Tests the root's size and not column.Size, which has already been capped above.
          if (root.DataSize() > static_cast<std::int32_t>(kMaxDeclaredSize)) {
            RaiseAt(query, node,
                    "Maximum field size (" + std::to_string(kMaxDeclaredSize) +
                        ") exceeded for column expression " + text);
          }
          column.Size = root.DataSize() == 0 ? static_cast<std::int32_t>(kMaxDeclaredSize)
                                             : root.DataSize();
        } else if (root.DataType == 0) {
          RaiseAt(query, node, "Invalid column expression");
        }
        // A copied auto-increment subtype would renumber the result's rows.
        if (column.SubType == sbtAutoInc) column.SubType = 0;
        column.Aggregate = field.AggregateKind;
        column.HasAggregates = field.HasAggregates;
      }
    }
    // Numbers start at 1, matching what ORDER BY accepts; code that indexes plan.Columns by them
    // subtracts 1.
    column.Number = static_cast<std::int32_t>(c + 1);
    // Expanded columns have no AS name; a written column's own.
    const std::string asName = (!expanded && field.AliasToken) ? field.ResultName : std::string();
    // The names so far, folded, so that naming stays quick for wide lists.
    // An aggregate is named after its argument column ("Count Of *").
    const bool aggregate = column.Aggregate != TAggregateKind::kNone;
    // An empty source name selects the fallback names. For Price, Price * 2, Price * 3 the results
    // are Price, Expression and Expression_1, and a Sum over an expression becomes Sum Of Expr. An
    // outer column is calculated too, but keeps its own name.
    const std::string_view sourceName =
        aggregate ? (field.IsExpression ? std::string_view() : std::string_view(field.ColumnName))
                  : (outerName ? std::string_view(field.Expression->ColumnName)
                     : column.Calculated ? std::string_view()
                                         : std::string_view(column.SourceColumnName));
    column.Name = NameColumn(
        sourceName, asName, column.Aggregate,
        [&](std::string_view name) {
          return SameName(name, "RecordID") || SameName(name, "RecordHash") ||
                 usedNames.count(FoldName(name)) != 0;
        },
        &nextCounters);
    // Recorded only after naming, or the column would clash with itself.
    usedNames.insert(FoldName(column.Name));
  }
  plan.Columns = std::move(columns);
}

// ---------------------------------------------------------------------------
// ORDER BY

void ResolveOrderBy(TDataQuery& query, TSelectRun& run) {
  // Needs plan.Columns complete, since items are matched against the final names and numbers. The
  // old order is cleared first, so a repeated call does not add to it.
  TSelectPlan& plan = run.Plan();
  plan.Order.clear();
  TExpressionVerifier& verifier = query.Verifier();
  const auto& items = query.orderByFields;
  if (items.size() > kMaxResultColumns) {
    const TExpToken& token = *items[kMaxResultColumns]->Token;
    verifier.RaiseErrorAt("Maximum number of ORDER BY columns (" +
                              std::to_string(kMaxResultColumns) + ") exceeded",
                          token.Line, token.Column);
  }
  for (const auto& item : items) {
    const TExpToken& token = *item->Token;
    std::int32_t number = 0;
    // An item without a column name was given by position, and the number is checked before it is
    // used as an index.
    if (item->ColumnName.empty()) {
      number = item->ColumnNumber;
      if (number < 1 || number > static_cast<std::int32_t>(plan.Columns.size())) {
        verifier.RaiseExpected(token, "column number");
      }
      if (plan.Columns[static_cast<std::size_t>(number - 1)].DataType == dtBlob) {
        // The order an IN sub-query is given by itself: a BLOB has none.
        if (query.implicitOrderBy) continue;
        verifier.RaiseErrorAt("Invalid ORDER BY BLOB column number", token.Line, token.Column);
      }
    } else {
      // The first match in select order wins, by source name or result name alike. For SELECT A AS
      // B, B ORDER BY B the first column matches through its result name, so number is 1. A
      // qualified item matches only plain columns, and only by alias and source name.
      for (const TResultColumn& column : plan.Columns) {
        const bool match =
            item->TableName.empty()
                ? SameName(column.SourceColumnName, item->ColumnName) ||
                      SameName(column.Name, item->ColumnName)
                : !column.Calculated && SameName(column.TableAlias, item->TableName) &&
                      SameName(column.SourceColumnName, item->ColumnName);
        if (match) {
          number = column.Number;
          break;
        }
      }
      if (number == 0) verifier.RaiseExpected(token, "column name");
      if (plan.Columns[static_cast<std::size_t>(number - 1)].DataType == dtBlob) {
        verifier.RaiseErrorAt("Invalid ORDER BY BLOB column name", token.Line, token.Column);
      }
    }
    plan.Order.push_back({number, item->Descending});
  }
}

// Runs on the finished plan.Columns. Errors are placed through ItemIndex, so a BLOB that came from
// "*" is reported at the "*" itself.
void CheckDistinctColumns(TDataQuery& query, const TSelectRun& run) {
  const TSelectPlan& plan = run.Plan();
  const auto place = [&](const TResultColumn& column) -> const TExpToken& {
    return *query.resultFields[column.ItemIndex]->Expression;
  };
  if (plan.Columns.size() > kMaxResultColumns) {
    RaiseAt(query, place(plan.Columns[kMaxResultColumns]),
            "Maximum number of DISTINCT columns (" + std::to_string(kMaxResultColumns) +
                ") exceeded");
  }
  for (const TResultColumn& column : plan.Columns) {
    if (column.DataType == dtBlob) RaiseAt(query, place(column), "Invalid DISTINCT BLOB column");
  }
}

}  // namespace korvel
