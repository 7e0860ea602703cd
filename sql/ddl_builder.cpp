/*
 * Turns parsed DDL statements into the inputs the storage engine works from: field descriptors,
 * index descriptors and table options. CREATE TABLE is built from the statement alone, with
 * defaults for what was not written. CREATE INDEX and ALTER TABLE first open the target cursor
 * exclusively and work on copies of its definitions; they only compute a result and leave applying
 * it to the caller. Columns are settled before indexes in every path, because an index stores
 * field numbers looked up by name in the finished column list. Bad names, positions, duplicates
 * and key limits raise during this stage, before the caller gets anything to apply.
 */
#include "sql/ddl_builder.h"

#include <algorithm>
#include <string>

#include "cursor/core/data_cursor.h"
#include "cursor/tables/table_definitions.h"
#include "sql/ddl_errors.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

// Counted in bytes of the std::string. A name above this length raises, while a descriptive text
// above kTextRoom is silently shortened.
constexpr std::size_t kNameRoom = 60;
constexpr std::size_t kTextRoom = 100;
constexpr const char* kTextIndexName = "Sys Text";
constexpr const char* kOnePrimaryMessage = "Only one primary index allowed per table";
constexpr const char* kAddOverPrimaryMessage =
    "Cannot REDEFINE an existing primary index using the ADD keyword";

std::string Cut(const std::string& text, std::size_t room) {
  return text.size() <= room ? text : text.substr(0, room);
}

// For every other type SetType stores a size of 0, whatever the column carries, so that two
// columns of such a type do not differ by a meaningless size.
bool HasDeclaredSize(std::uint8_t dataType) {
  return dataType == field_type::kString || dataType == field_type::kBytes ||
         dataType == field_type::kVarBytes;
}

// Normalises size and decimals first and compares them with what the field already has. When
// nothing differs it returns early and keeps the stored size, so an ALTER that repeats the present
// type does not reset StoredSize and does not register as a change through this function.
void SetType(FieldDescriptor& field, const TDdlColumn& column) {
  const std::uint16_t size = HasDeclaredSize(column.DataType) ? column.Size : 0;
  const std::uint8_t decimals =
      column.DataType == field_type::kBcd ? static_cast<std::uint8_t>(column.Scale) : 0;
  if (field.DataType == column.DataType && field.SubType == column.SubType &&
      field.DeclaredSize == size && field.DeclaredDecimals == decimals) {
    return;
  }
  field.DataType = column.DataType;
  field.SubType = column.SubType;
  field.DeclaredSize = size;
  field.DeclaredDecimals = decimals;
  // The stored form follows from the declared one when the definition is
  // checked.
  field.StoredSize = 0;
  field.StoredDecimals = 0;
}

// A column or index name as its descriptor keeps it. A longer one is
// refused with the name's own error rather than cut: cut, two names could
// become one, or a column would not be found by the name it was given.
std::string FittedFieldName(const std::string& name) {
  if (name.size() <= kNameRoom) return name;
  TErrorContext context;
  context.FieldName = name;
  GetDataEngine().RaiseDataEngineError(KORVEL_INVALIDFIELDNAME, context);
}

std::string FittedIndexName(const std::string& name) {
  if (name.size() <= kNameRoom) return name;
  TErrorContext context;
  context.IndexName = name;
  GetDataEngine().RaiseDataEngineError(KORVEL_INVALIDINDEXNAME, context);
}

// Serves two limits: too many key fields in one index, and too many secondary indexes in one
// table.
[[noreturn]] void RaiseIndexLimit(const std::string& indexName) {
  TErrorContext context;
  context.IndexName = indexName;
  GetDataEngine().RaiseDataEngineError(KORVEL_INDEXLIMIT, context);
}

// The column named `name` in `fields` (first match, letter case ignored);
// fields.end() when none.
std::vector<FieldDescriptor>::iterator FindColumn(std::vector<FieldDescriptor>& fields,
                                                  const std::string& name) {
  return std::find_if(fields.begin(), fields.end(),
                      [&](const FieldDescriptor& f) { return SameName(f.Name, name); });
}

// AT n: 1 and above only; a position below 1 has no column to stand
// before.
void CheckPosition(SqlStatementKind kind, const TDdlColumn& column) {
  if (column.Position && *column.Position < 1) {
    RaiseDdlError(kind, "Invalid column position " + std::to_string(*column.Position),
                  column.Place);
  }
}

// The primary index of a table without one of its own: a single key field, the record ID.
// PrepareAlterTable puts it in slot 0 when the primary index is dropped, so the slot is not left
// without a key.
IndexDescriptor DefaultPrimary() {
  IndexDescriptor index;
  index.KeyFieldCount = 1;
  index.FieldNumbers[0] = kRecordIdFieldNumber;
  return index;
}

// Opens the target exclusively for a look at its definitions and closes it
// again on every path.
class TExclusiveLook {
 public:
  explicit TExclusiveLook(TDataCursor& cursor) : cursor_(cursor) {
    // Set before the open, so that the open itself is made in exclusive mode.
    cursor_.SetExclusive(true);
    cursor_.OpenCursor();
  }
  // A destructor is noexcept by default, so an exception from CloseCursor that left it would
  // terminate the process, also while another error is already unwinding.
  ~TExclusiveLook() {
    try {
      cursor_.CloseCursor(true);
    } catch (...) {
      // The look changed nothing; the statement's own error, if any, counts.
    }
  }
  TExclusiveLook(const TExclusiveLook&) = delete;
  TExclusiveLook& operator=(const TExclusiveLook&) = delete;

 private:
  TDataCursor& cursor_;
};

// Copies the definitions by their 1-based number, so the list can be edited freely and stays valid
// once the cursor is closed.
std::vector<FieldDescriptor> TableFields(TDataCursor& cursor) {
  std::vector<FieldDescriptor> fields;
  const std::int32_t count = cursor.GetTableFieldCount();
  fields.reserve(static_cast<std::size_t>(count));
  for (std::int32_t n = 1; n <= count; ++n) fields.push_back(cursor.TableFieldDefByNumber(n));
  return fields;
}

}  // namespace

// Returns the field's Number, not its place in the list; after an ALTER the two can differ. The
// two built-in names are tested first and therefore win over a table column of the same name.
std::int16_t LookUpIndexField(SqlStatementKind kind, const TDdlIndexField& field,
                              const std::vector<FieldDescriptor>& fields) {
  if (SameName(field.FieldName, "RecordID")) return kRecordIdFieldNumber;
  if (SameName(field.FieldName, "RecordHash")) return kRecordHashFieldNumber;
  for (const FieldDescriptor& f : fields) {
    if (SameName(f.Name, field.FieldName)) return f.Number;
  }
  RaiseDdlExpected(kind, "column name", field.FieldName, field.Place);
}

FieldDescriptor BuildFieldDescriptor(const TDdlColumn& column, std::int16_t number) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = FittedFieldName(column.FieldName);
  field.Description = Cut(column.Description.value_or(std::string()), kTextRoom);
  SetType(field, column);
  field.Required = column.Required;
  field.CharCase = column.CharCase.value_or(0);
  field.MinValue = Cut(column.MinValue.value_or(std::string()), kTextRoom);
  field.MaxValue = Cut(column.MaxValue.value_or(std::string()), kTextRoom);
  field.DefaultValue = Cut(column.DefaultValue.value_or(std::string()), kTextRoom);
  field.BlobCompression = column.Compression.value_or(0);
  return field;
}

// Key fields keep the order they were written in. Descending is kept twice: per key field, and as
// one flag for the whole index that is set as soon as one field descends. For (A, B DESC)
// FieldDescending starts 0, 1 and Descending is true.
IndexDescriptor BuildIndexDescriptor(SqlStatementKind kind, const TDdlIndex& index,
                                     const std::vector<FieldDescriptor>& fields) {
  IndexDescriptor out;
  out.Name = FittedIndexName(index.IndexName);
  out.Unique = index.Unique;
  out.CaseInsensitive = index.NoCase;
  out.Compression = index.Compression;
  // More key fields than a descriptor holds would be lost silently.
  if (index.Fields.size() > kMaxKeyFields) RaiseIndexLimit(out.Name);
  for (std::size_t i = 0; i < index.Fields.size(); ++i) {
    out.FieldNumbers[i] = LookUpIndexField(kind, index.Fields[i], fields);
    out.FieldDescending[i] = index.Fields[i].Descending ? 1 : 0;
    if (index.Fields[i].Descending) out.Descending = true;
  }
  out.KeyFieldCount = static_cast<std::uint8_t>(index.Fields.size());
  return out;
}

// Works on a copy of the parsed index with the name, uniqueness, case, compression and direction
// forced to fixed values, then shares the ordinary builder for the field lookup and the key field
// limit. TextIndex is set afterwards because that builder does not set it.
IndexDescriptor BuildTextIndexDescriptor(SqlStatementKind kind, const TDdlIndex& index,
                                         const std::vector<FieldDescriptor>& fields) {
  TDdlIndex text = index;
  text.IndexName = kTextIndexName;
  text.Unique = false;
  text.NoCase = false;
  text.Compression = kPackFull;
  for (TDdlIndexField& field : text.Fields) field.Descending = false;
  IndexDescriptor out = BuildIndexDescriptor(kind, text, fields);
  out.TextIndex = true;
  return out;
}

TPreparedCreateTable PrepareCreateTable(const TDdlStatement& statement) {
  statement.CheckInvariants();
  const SqlStatementKind kind = statement.Kind;
  TPreparedCreateTable prepared;
  TCreateTableInput& table = prepared.Table;
  table.Fields.reserve(statement.Columns.size());
  for (std::size_t i = 0; i < statement.Columns.size(); ++i) {
    // Numbers follow the written order from 1. All columns are built before the index loop, so an
    // index may name any column of the statement.
    table.Fields.push_back(
        BuildFieldDescriptor(statement.Columns[i], static_cast<std::int16_t>(i + 1)));
  }

  bool primaryGiven = false;
  std::uint32_t secondary = 0;
  for (const TDdlIndex& index : statement.Indexes) {
    // An index without a name is the primary one and goes to slot 0, wherever it stands in the
    // list; named ones fill the slots from 1 upwards in written order.
    if (index.IndexName.empty()) {
      if (primaryGiven) RaiseDdlError(kind, kOnePrimaryMessage, index.Place);
      primaryGiven = true;
      table.Indexes[0] = BuildIndexDescriptor(kind, index, table.Fields);
      continue;
    }
    // Tests the slot about to be used. The last secondary slot is kFullTextSlot - 1, since
    // kFullTextSlot itself is kept for the text index, which SecondaryCount does not include.
    if (secondary + 1 >= kFullTextSlot) RaiseIndexLimit(index.IndexName);
    table.Indexes[++secondary] = BuildIndexDescriptor(kind, index, table.Fields);
  }
  table.SecondaryCount = secondary;
  if (statement.TextIndex) {
    table.Indexes[kFullTextSlot] = BuildTextIndexDescriptor(kind, *statement.TextIndex, table.Fields);
  }

  const TDdlTableOptions& options = statement.Table;
  table.LocaleId = static_cast<std::uint32_t>(options.LocaleId.value_or(0));
  table.IndexPageSize = options.IndexPageSize.value_or(4096);
  table.BlobBlockSize = options.BlobBlockSize.value_or(512);
  table.Description = options.Description.value_or(std::string());
  // Encryption follows from a password having been written; there is no separate switch to keep in
  // step with it.
  table.Encrypted = options.EncryptionPassword.has_value();
  table.Password = options.EncryptionPassword.value_or(std::string());
  table.UserMajorVersion = options.UserMajorVersion.value_or(1);
  table.UserMinorVersion = options.UserMinorVersion.value_or(0);
  table.LastAutoInc = options.LastAutoInc.value_or(0);

  if (statement.StopWords) {
    prepared.StopWordsGiven = true;
    for (const std::string& word : *statement.StopWords) prepared.StopWords.Add(word);
  }
  // Assigned only when written; otherwise the character sets keep the values a new
  // TPreparedCreateTable starts with.
  if (statement.SpaceChars) prepared.SpaceChars = *statement.SpaceChars;
  if (statement.IncludeChars) prepared.IncludeChars = *statement.IncludeChars;
  return prepared;
}

IndexDescriptor PrepareCreateIndex(const TDdlStatement& statement, TDataCursor& target) {
  statement.CheckInvariants();
  // The code below reads Indexes[0] alone, so any other count is a programming error in the caller
  // and not a user error, hence logic_error.
  if (statement.Indexes.size() != 1) {
    throw std::logic_error("CREATE INDEX carries exactly one index definition");
  }
  // Must come before the first read of the target's definitions. It lives until the function
  // returns or raises, which covers the page size read further down.
  TExclusiveLook look(target);
  const std::vector<FieldDescriptor> fields = TableFields(target);
  IndexDescriptor index = BuildIndexDescriptor(statement.Kind, statement.Indexes[0], fields);
  // A key the table cannot hold is refused here, before the index is
  // added and any file is touched.
  std::uint32_t sum = 0;
  const ErrorCode code = SumKeySize(index, fields, sum);
  // The limit is derived from the table's index page size, so it has to be read from the target
  // and cannot be a constant here.
  const std::uint32_t limit =
      MaxKeySizeForPage(static_cast<std::uint32_t>(target.GetIndexPageSize()));
  if (code == KORVEL_NONE && sum > limit) {
    TErrorContext context;
    context.TableName = target.GetDisplayName();
    context.DatabaseName = target.GetDatabaseName();
    context.IndexName = index.Name;
    target.Engine().RaiseDataEngineError(KORVEL_INVALIDKEY, context);
  }
  return index;
}

TPreparedAlterTable PrepareAlterTable(const TDdlStatement& statement, TDataCursor& target) {
  statement.CheckInvariants();
  const SqlStatementKind kind = statement.Kind;
  TPreparedAlterTable prepared;
  // With IF EXISTS a missing table is no error: the result goes back with Prepared still false and
  // the cursor is never opened. Without IF EXISTS the table is not looked for here, and the open
  // below meets the problem.
  if (statement.IfExists &&
      !target.Directory().TableExists(target.GetTableName(), false, false)) {
    return prepared;
  }
  prepared.Prepared = true;
  TExclusiveLook look(target);
  bool& changes = prepared.HasChanges;
  TAlterTableInput& input = prepared.Input;
  TCreateTableInput& table = input.Table;

  // Options: what is written changes; the rest stays as the table has it.
  const TDdlTableOptions& options = statement.Table;
  // Returns the written value converted to the type of the current one, or the current value when
  // none was written. A written option counts as a change even if it equals the table's: writing
  // 4096 over 4096 still sets HasChanges. Redefined columns, in contrast, are compared first.
  const auto take = [&changes](const auto& given, auto current) {
    if (given) {
      changes = true;
      return static_cast<decltype(current)>(*given);
    }
    return current;
  };
  if (options.EncryptionPassword) {
    changes = true;
    table.Encrypted = true;
    table.Password = *options.EncryptionPassword;
  } else {
    table.Encrypted = target.GetEncrypted();
    table.Password = target.GetPassword();
  }
  table.LocaleId = take(options.LocaleId, static_cast<std::uint32_t>(target.GetTableLocale()));
  table.IndexPageSize = take(options.IndexPageSize, target.GetIndexPageSize());
  table.BlobBlockSize = take(options.BlobBlockSize, target.GetBlobBlockSize());
  table.Description = take(options.Description, target.GetDescription());
  table.UserMajorVersion = take(options.UserMajorVersion, target.GetUserMajorVersion());
  table.UserMinorVersion = take(options.UserMinorVersion, target.GetUserMinorVersion());
  // The table's own counter is not carried over; -1 goes through when the statement gives no
  // value, unlike the 0 that PrepareCreateTable uses.
  table.LastAutoInc = take(options.LastAutoInc, std::int32_t{-1});
  if (statement.TextIndex || statement.StopWords || statement.SpaceChars ||
      statement.IncludeChars) {
    changes = true;
  }

  // Fields.
  std::vector<FieldDescriptor>& fields = table.Fields;
  fields = TableFields(target);
  // Taken before any column is dropped, so a dropped column's number is not handed out again
  // within the statement. With numbers 1 to 3, dropping number 2 and adding a column of the same
  // name gives the new one number 4.
  std::int16_t highest = 0;
  for (const FieldDescriptor& f : fields) highest = std::max(highest, f.Number);
  // Columns are applied one by one in written order to the same list, so each entry sees the
  // effect of those before it, both for name lookups and for positions.
  for (const TDdlColumn& column : statement.Columns) {
    CheckPosition(kind, column);
    if (column.IsAdd) {
      if (FindColumn(fields, column.FieldName) != fields.end()) {
        if (column.IfNotExists) continue;
        RaiseDdlError(kind, "Duplicate " + column.FieldName + " column not allowed", column.Place);
      }
      FieldDescriptor field = BuildFieldDescriptor(column, ++highest);
      // The list length after the insertion, and so the highest position that can be met exactly.
      // With three columns, AT 2 inserts before the second, AT 4 lands at the end, and AT 9 falls
      // through to the append.
      const std::size_t count = fields.size() + 1;
      if (column.Position && static_cast<std::size_t>(*column.Position) <= count) {
        fields.insert(fields.begin() + (*column.Position - 1), std::move(field));
      } else {
        fields.push_back(std::move(field));
      }
      changes = true;
      continue;
    }
    auto found = FindColumn(fields, column.FieldName);
    if (found == fields.end()) {
      if (column.IfExists) continue;
      RaiseDdlExpected(kind, "column name", column.FieldName, column.Place);
    }
    if (column.IsDrop) {
      fields.erase(found);
      changes = true;
      continue;
    }
    if (!column.IsRedefine) continue;
    // Edits a copy, so that the original is still there to compare with. Only attributes that were
    // written are replaced; the field number stays, which keeps index keys that refer to it
    // pointing at the same column.
    FieldDescriptor field = *found;
    if (column.TypeGiven) SetType(field, column);
    if (!column.NewFieldName.empty()) field.Name = FittedFieldName(column.NewFieldName);
    if (column.Description) field.Description = Cut(*column.Description, kTextRoom);
    if (column.CharCase) field.CharCase = *column.CharCase;
    if (column.NullabilityGiven) field.Required = column.Required;
    if (column.DefaultValue) field.DefaultValue = Cut(*column.DefaultValue, kTextRoom);
    if (column.MinValue) field.MinValue = Cut(*column.MinValue, kTextRoom);
    if (column.MaxValue) field.MaxValue = Cut(*column.MaxValue, kTextRoom);
    if (column.Compression) field.BlobCompression = *column.Compression;
    // Has to run before the copy is moved into the list, and before the erase below invalidates
    // the iterator.
    if (!(field == *found)) changes = true;
    if (column.Position) {
      const std::size_t from = static_cast<std::size_t>(found - fields.begin());
      fields.erase(found);
      // Counted after the erase, so the position is the one the column finally has. Moving the
      // first of four columns AT 3 leaves three, inserts at offset 2 and makes it the third. AT 9
      // is held to offset 3, the end; a column already last then gives to == from and no change.
      const std::size_t to = std::min(static_cast<std::size_t>(*column.Position - 1), fields.size());
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(to), std::move(field));
      if (to != from) changes = true;
    } else {
      *found = std::move(field);
    }
  }

  // Indexes: the primary and every secondary one as the table has them.
  table.SecondaryCount = static_cast<std::uint32_t>(target.GetSecondaryIndexCount());
  // Slot 0 is the primary, so a count of 2 copies slots 0, 1 and 2. The second condition keeps the
  // loop out of the text index slot, which is copied separately below.
  for (std::uint32_t slot = 0; slot <= table.SecondaryCount && slot < kFullTextSlot; ++slot) {
    table.Indexes[slot] = target.GetIndexDef(slot);
  }
  table.Indexes[kFullTextSlot] = target.GetIndexDef(kFullTextSlot);
  // Tells a primary index the user defined from the default one. Only the former blocks ADD.
  bool userPrimary = !target.HasDefaultPrimaryIndex();
  // Each entry acts on the primary index in slot 0; secondary ones stay as copied. Since
  // userPrimary is updated as the loop goes, a drop followed by an ADD in one statement is
  // accepted, while a second ADD raises.
  for (const TDdlIndex& index : statement.Indexes) {
    changes = true;
    if (index.IsDrop) {
      table.Indexes[0] = DefaultPrimary();
      userPrimary = false;
      continue;
    }
    if (index.IsAdd && userPrimary) RaiseDdlError(kind, kAddOverPrimaryMessage, index.Place);
    // Looks names up in the edited list, so the key may use a column added or renamed by this same
    // statement, and no longer finds one it dropped.
    table.Indexes[0] = BuildIndexDescriptor(kind, index, fields);
    userPrimary = true;
  }
  if (statement.TextIndex) {
    table.Indexes[kFullTextSlot] = BuildTextIndexDescriptor(kind, *statement.TextIndex, fields);
  }

  // Full-text parameters: only what was written replaces the table's.
  if (statement.StopWords) {
    input.StopWordsGiven = true;
    input.StopWords = *statement.StopWords;
  }
  if (statement.SpaceChars) input.SpaceChars = *statement.SpaceChars;
  if (statement.IncludeChars) input.IncludeChars = *statement.IncludeChars;
  // Passed on without touching HasChanges, so this option alone does not count as a change to the
  // table.
  input.NoBackup = statement.NoBackup;
  return prepared;
}

}  // namespace korvel
