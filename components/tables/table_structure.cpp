/*
 * Turns a component's field and index definitions and its creation options into the input from
 * which a cursor creates a table. MovePrimaryIndexFirst has to run first, because
 * BuildCreateTableInput recognises a primary definition by its place at the front.
 * BuildCreateTableInput then checks the counts, numbers the fields, and builds field descriptors
 * before index descriptors, since index keys refer to fields by number. Exceeding a count raises
 * an engine error, while overlong names and texts are cut to length.
 */
#include "components/tables/table_structure.h"

#include <vector>

#include "components/field_type_map.h"
#include "framework/data_set.h"
#include "framework/db_errors.h"
#include "framework/strings.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

constexpr std::size_t kDefinitionNameLength = 60;
// Index descriptor slots before the full-text slot.
constexpr int kIndexSlotsBeforeText = static_cast<int>(kIndexSlotCount) - 1;

std::string Cut(const std::string& text, std::size_t length) {
  return text.size() <= length ? text : text.substr(0, length);
}

[[noreturn]] void RaiseLimit(ErrorCode code, const std::string& detail) {
  // The detail text carries the count or the index name that broke the limit.
  TErrorContext context;
  context.DetailText = detail;
  GetDataEngine().RaiseDataEngineError(code, context);
}

std::uint8_t CompressionByte(TIndexCompression compression) {
  switch (compression) {
    case TIndexCompression::icDuplicateByte:
      return kPackLeading;
    case TIndexCompression::icTrailingByte:
      return kPackTrailing;
    case TIndexCompression::icFull:
      return kPackFull;
    case TIndexCompression::icNone:
      break;
  }
  return kPackNone;
}

std::vector<std::string> SplitFields(const std::string& fields) {
  std::vector<std::string> names;
  std::size_t position = 0;
  while (position < fields.size()) {
    // ExtractFieldName moves position past the name it returns, which is what ends the loop. Empty
    // entries are dropped.
    std::string name = ExtractFieldName(fields, position);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

FieldDescriptor MakeFieldDescriptor(const TKORVELFieldDef& def) {
  FieldDescriptor field;
  // Relies on the caller having renumbered the definition already.
  field.Number = static_cast<std::int16_t>(def.FieldNo());
  field.Name = Cut(def.Name(), kDefinitionNameLength);
  const TEngineFieldType engineType = FieldTypeToEngineType(def.DataType());
  field.DataType = engineType.DataType;
  field.SubType = engineType.SubType;
  // Size has a meaning for these types alone: a length for text and bytes, the number of decimals
  // for BCD. A GUID gets a fixed size whatever the definition says, and for other types the
  // definition's size is not passed on.
  switch (def.DataType()) {
    case ftString:
    case ftBytes:
    case ftVarBytes:
    case ftFixedChar:
    case ftWideString:
      field.DeclaredSize = static_cast<std::uint16_t>(def.Size());
      break;
    case ftBCD:
      field.DeclaredDecimals = static_cast<std::uint8_t>(def.Size());
      break;
    case ftGuid:
      field.DeclaredSize = 38;
      break;
    default:
      break;
  }
  field.Required = def.Required();
  field.CharCase = static_cast<std::uint8_t>(def.CharCase());
  field.MinValue = Cut(def.MinValue(), kMaxFieldDefText);
  field.MaxValue = Cut(def.MaxValue(), kMaxFieldDefText);
  field.DefaultValue = Cut(def.DefaultValue(), kMaxFieldDefText);
  field.Description = Cut(def.Description(), kMaxFieldDefText);
  field.BlobCompression = def.Compression();
  return field;
}

IndexDescriptor MakeIndexDescriptor(const TKORVELIndexDef& def, const TKORVELFieldDefs& fieldDefs) {
  IndexDescriptor index;
  index.Name = Cut(def.Name(), kDefinitionNameLength);
  index.Descending = (def.Options() & ixDescending) != 0;
  index.CaseInsensitive = (def.Options() & ixCaseInsensitive) != 0;
  index.Unique = (def.Options() & ixUnique) != 0;
  index.Compression = CompressionByte(def.Compression());
  index.TextIndex = false;
  // Must come before the loop below, which searches the key numbers this call fills in and sets
  // flags this call has cleared.
  ResolveKeyFields(def.Fields(), fieldDefs, index);
  for (const std::string& name : SplitFields(def.DescFields())) {
    std::int16_t number = 0;
    if (SameText(name, "RecordID")) {
      number = kRecordIdFieldNumber;
    } else if (SameText(name, "RecordHash")) {
      number = kRecordHashFieldNumber;
    } else {
      number = static_cast<std::int16_t>(fieldDefs.Find(name)->FieldNo());
    }
    for (std::uint32_t i = 0; i < index.KeyFieldCount; ++i) {
      // With A as field 1 and B as field 2, the key "A;B" and descending "B" give numbers 1, 2 and
      // flags 0, 1. A descending name that is not part of the key matches nothing and has no
      // effect.
      if (index.FieldNumbers[i] == number) index.FieldDescending[i] = 1;
    }
  }
  return index;
}

}  // namespace

void MovePrimaryIndexFirst(TKORVELIndexDefs& indexDefs) {
  for (int i = 1; i < indexDefs.Count(); ++i) {
    if ((indexDefs[i]->Options() & ixPrimary) == 0) continue;
    // After a move the primary sits at 0, so a second one found later ends up here and raises. A
    // list X, P, Y with P primary becomes P, X, Y; the others keep their order.
    if ((indexDefs[0]->Options() & ixPrimary) != 0) {
      DatabaseError(kOnlyOnePrimaryIndexMessage, indexDefs.DataSet());
    }
    indexDefs[i]->SetIndex(0);
  }
}

void ResolveKeyFields(const std::string& fields, const TKORVELFieldDefs& fieldDefs,
                      IndexDescriptor& index) {
  const std::vector<std::string> names = SplitFields(fields);
  // More key fields than a descriptor holds would be lost silently.
  if (names.size() > kMaxKeyFields) {
    // The name is used for the error, so callers set it before they resolve the fields.
    RaiseLimit(KORVEL_INDEXLIMIT, index.Name);
  }
  // Clears what an earlier use left behind, so entries beyond KeyFieldCount are zero.
  index.FieldNumbers.fill(0);
  index.FieldDescending.fill(0);
  std::uint8_t count = 0;
  for (const std::string& name : names) {
    std::int16_t number = 0;
    // The two system columns can be key fields though they are not among the definitions; they are
    // matched by name, ignoring case, before the lookup.
    if (SameText(name, "RecordID")) {
      number = kRecordIdFieldNumber;
    } else if (SameText(name, "RecordHash")) {
      number = kRecordHashFieldNumber;
    } else {
      number = static_cast<std::int16_t>(fieldDefs.Find(name)->FieldNo());
    }
    index.FieldNumbers[count++] = number;
  }
  index.KeyFieldCount = count;
}

TCreateTableInput BuildCreateTableInput(TKORVELFieldDefs& fieldDefs,
                                        const TKORVELIndexDefs& indexDefs,
                                        const TTableCreateArguments& arguments) {
  if (fieldDefs.Count() > kMaxCreateFields) {
    RaiseLimit(KORVEL_FLDLIMIT, std::to_string(fieldDefs.Count()));
  }
  const int indexCount = indexDefs.Count();
  const bool primaryGiven = indexCount > 0 && (indexDefs[0]->Options() & ixPrimary) != 0;
  // With a primary definition slots 0..30 take definitions; without one
  // slot 0 is the default primary and 1..30 take them.
  const int capacity = primaryGiven ? kIndexSlotsBeforeText : kIndexSlotsBeforeText - 1;
  // So 31 definitions fit when one of them is primary, and 30 when none is.
  if (indexCount > capacity) RaiseLimit(KORVEL_INDEXLIMIT, std::to_string(indexCount));

  TCreateTableInput input;
  input.LocaleId = static_cast<std::uint32_t>(arguments.LocaleID);
  input.UserMajorVersion = arguments.UserMajorVersion;
  input.UserMinorVersion = arguments.UserMinorVersion;
  input.Encrypted = arguments.Encrypted;
  input.Password = arguments.Password;
  input.Description = arguments.Description;
  input.IndexPageSize = arguments.IndexPageSize;
  input.BlobBlockSize = arguments.BlobBlockSize;
  input.LastAutoInc = arguments.CreationValue;

  input.Fields.reserve(static_cast<std::size_t>(fieldDefs.Count()));
  for (int i = 0; i < fieldDefs.Count(); ++i) {
    // Fields are numbered 1, 2, 3 in list order, replacing numbers they had before. This changes
    // the caller's definitions, and the index keys below look up these new numbers.
    fieldDefs[i]->SetFieldNo(i + 1);
    input.Fields.push_back(MakeFieldDescriptor(*fieldDefs[i]));
  }

  // Slot 0 is left for the default primary when no definition claims it. Three definitions
  // including a primary fill slots 0 to 2 with a secondary count of 2; three without one fill
  // slots 1 to 3 with a count of 3.
  const int firstSlot = primaryGiven ? 0 : 1;
  for (int i = 0; i < indexCount; ++i) {
    input.Indexes[static_cast<std::size_t>(firstSlot + i)] =
        MakeIndexDescriptor(*indexDefs[i], fieldDefs);
  }
  input.SecondaryCount = static_cast<std::uint32_t>(primaryGiven ? indexCount - 1 : indexCount);

  // The full-text slot is filled even when no text fields are named; its key field count is then
  // 0. It is not included in SecondaryCount.
  IndexDescriptor& text = input.Indexes[kFullTextSlot];
  text = IndexDescriptor{};
  text.Name = kTextIndexDefinitionName;
  text.Compression = kPackFull;
  text.TextIndex = true;
  ResolveKeyFields(arguments.TextIndexFields, fieldDefs, text);
  return input;
}

}  // namespace korvel
