/*
 * Checks a table definition and fills in its derived parts in the same pass, raising an engine
 * error at the first failure. Settings come first, then fields, then indexes, because key sizes
 * are worked out from field types and declared sizes that the field pass has already settled.
 * Descriptors are changed in place along the way, so an error can leave some of them completed and
 * others not. The checker holds no results of its own, only the engine and the table name and
 * location that go into its errors.
 */
#include "cursor/tables/table_definitions.h"

#include <algorithm>
#include <string_view>

namespace korvel {
namespace {

constexpr char kReservedRecordId[] = "RecordID";
constexpr char kReservedRecordHash[] = "RecordHash";
// Used only in error contexts, since the primary's own name is cleared.
constexpr char kPrimaryIndexName[] = "Primary";

// Key bytes of the two pseudo fields (value + null flag).
constexpr std::uint32_t kRecordIdKeySize = 5;
constexpr std::uint32_t kRecordHashKeySize = 17;

// The types whose declared size must lie in a range; for the others it is reset to 0.
bool HasDeclaredSize(std::uint8_t dataType) {
  return dataType == field_type::kString || dataType == field_type::kBytes ||
         dataType == field_type::kVarBytes;
}

// Searches by number because a field's number need not match its position. The result points into
// the caller's span, and is null when no field has the number.
const FieldDescriptor* FindFieldByNumber(std::span<const FieldDescriptor> fields,
                                         std::int16_t number) {
  for (const FieldDescriptor& field : fields) {
    if (field.Number == number) return &field;
  }
  return nullptr;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, independent of the locale; bytes from 128 up must match exactly.
    auto fold = [](char c) {
      return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool IsValidNameStart(char first) {
  // Where char is signed, bytes from 128 up are negative and would fail the range test without
  // this cast.
  const auto c = static_cast<unsigned char>(first);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

std::string TrimDefinitionName(const std::string& name, std::size_t room) {
  const std::size_t first = name.find_first_not_of(' ');
  // A name of nothing but blanks becomes empty, which the callers then refuse. Only the space
  // character counts as a blank.
  if (first == std::string::npos) return {};
  const std::size_t last = name.find_last_not_of(' ');
  std::string trimmed = name.substr(first, last - first + 1);
  // Cutting comes after trimming, so leading blanks do not use up the room.
  if (trimmed.size() > room) trimmed.resize(room);
  return trimmed;
}

void CompletePrimaryIndex(IndexDescriptor& index) {
  index.Name.clear();
  index.Unique = true;
  // Given key fields are kept with their other settings. This also makes a second call harmless to
  // the default: once RecordID is in place, only the name and the unique flag are set again.
  if (index.FieldNumbers[0] != 0) return;
  index.Descending = false;
  index.CaseInsensitive = false;
  index.KeyFieldCount = 1;
  index.FieldNumbers.fill(0);
  index.FieldNumbers[0] = kRecordIdFieldNumber;
  // The value and null flag alone: a unique index has no key suffix.
  index.KeySize = kRecordIdKeySize;
  index.FieldDescending.fill(0);
  index.NoKeyCounts = false;
  index.TextIndex = false;
  index.Compression = kPackNone;
}

// Does not return. Callers rely on that, for instance when they use a looked-up field directly
// after the null check that raises.
void TTableDefinitionChecker::Raise(ErrorCode code, const std::string& fieldName,
                                    const std::string& indexName) const {
  TErrorContext context;
  context.TableName = tableName_;
  context.DatabaseName = location_;
  context.FieldName = fieldName;
  context.IndexName = indexName;
  engine_.RaiseDataEngineError(code, context);
}

// ---------------------------------------------------------------------------
// The table

void TTableDefinitionChecker::ValidateTableDefinition(
    std::uint32_t localeId, bool encrypted, const std::string& password,
    IndexDescriptorSet& indexes, std::uint32_t secondaryCount, std::vector<FieldDescriptor>& fields,
    std::int32_t blobBlockSize, std::int32_t indexPageSize) const {
  if (encrypted) {
    // The room is the password's own length, so nothing is cut and the limit applies to the
    // trimmed text.
    const std::string trimmed = TrimDefinitionName(password, password.size());
    if (trimmed.empty() || trimmed.size() > kMaxTablePasswordLength) {
      Raise(KORVEL_INVALIDPASSWORD);
    }
  }
  // Locale 0 is accepted without asking the engine.
  if (localeId != 0 && !engine_.IsLocaleAvailable(localeId)) Raise(KORVEL_CANNOTLOADLDDRV);
  if (fields.empty() || fields.size() > kMaxFieldCount) Raise(KORVEL_FLDLIMIT);
  // Compared as signed numbers, so a negative size is refused instead of turning into a huge
  // unsigned one.
  if (indexPageSize < static_cast<std::int32_t>(kMinIndexPageSize) ||
      indexPageSize > static_cast<std::int32_t>(kMaxIndexPageSize)) {
    Raise(KORVEL_INDEXLIMIT);
  }
  if (secondaryCount > kMaxSecondaryIndexes) Raise(KORVEL_INDEXLIMIT);
  if (blobBlockSize < static_cast<std::int32_t>(kMinBlobBlockSize) ||
      blobBlockSize > static_cast<std::int32_t>(kMaxBlobBlockSize)) {
    Raise(KORVEL_BLOBLIMIT);
  }
  // Must run before the index checks, which look up fields by number and compute key sizes from
  // their declared sizes.
  ValidateFieldDefinitions(true, fields, false);
  ValidateIndexDefinitions(indexPageSize, indexes, secondaryCount, fields);
}

// ---------------------------------------------------------------------------
// Fields

void TTableDefinitionChecker::CheckFieldName(std::span<const FieldDescriptor> fields,
                                             std::size_t position) const {
  const std::string& name = fields[position].Name;
  // The empty test has to come first, since the last test reads the first character.
  if (name.empty() || SameName(name, kReservedRecordId) || SameName(name, kReservedRecordHash) ||
      !IsValidNameStart(name[0])) {
    Raise(KORVEL_INVALIDFIELDNAME, name);
  }
  for (std::size_t other = 0; other < fields.size(); ++other) {
    if (other == position) continue;
    // Later fields are not trimmed yet: compare their trimmed form.
    if (SameName(TrimDefinitionName(fields[other].Name, kFieldNameLength), name)) {
      Raise(KORVEL_INVALIDFIELDNAME, name);
    }
  }
}

void TTableDefinitionChecker::ValidateFieldDefinitions(bool assignOffsets,
                                                       std::span<FieldDescriptor> fields,
                                                       bool allowComputed) const {
  // Each stored field takes its stored size plus one byte for the null flag: with the first offset
  // at 25, a field of 4 stored bytes puts the next one at 30.
  std::uint32_t running = kRecordPrefixSize;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    FieldDescriptor& field = fields[i];
    field.Name = TrimDefinitionName(field.Name, kFieldNameLength);
    CheckFieldName(fields, i);
    // Key lists refer to fields by number and the lookup takes the first match, so a shared number
    // would make an index ambiguous. The two pseudo field numbers are exempt from this test.
    if (field.Number != kRecordIdFieldNumber && field.Number != kRecordHashFieldNumber) {
      for (std::size_t other = 0; other < fields.size(); ++other) {
        if (other != i && fields[other].Number == field.Number) {
          Raise(KORVEL_INVALIDFLDTYPE, field.Name);
        }
      }
    }
    // An unknown type would be written with no stored size and the table
    // could never be opened again: refused like type 0.
    if (!IsKnownFieldType(field.DataType)) Raise(KORVEL_INVALIDFLDTYPE, field.Name);
    if (HasDeclaredSize(field.DataType)) {
      const bool wide =
          field.DataType == field_type::kString && field.SubType == field_subtype::kWideChar;
      const std::uint16_t limit = wide ? kMaxWideDeclaredSize : kMaxDeclaredSize;
      if (field.DeclaredSize < 1 || field.DeclaredSize > limit) {
        Raise(KORVEL_INVALIDFLDTYPE, field.Name);
      }
    } else {
      // A size given for any other type is dropped, not refused.
      field.DeclaredSize = 0;
    }
    if (!TDataEngine::IsValidValueText(field.DefaultValue, field.DataType) ||
        !TDataEngine::IsValidValueText(field.MinValue, field.DataType) ||
        !TDataEngine::IsValidValueText(field.MaxValue, field.DataType)) {
      Raise(KORVEL_INVALIDVCHKSTRUCT, field.Name);
    }
    // Compression 0 passes for every type; any other value needs a BLOB field.
    if (field.BlobCompression != 0 &&
        (field.DataType != field_type::kBlob || field.BlobCompression > kMaxBlobCompression)) {
      Raise(KORVEL_INVALIDFLDTYPE, field.Name);
    }
    if (field.Computed && !allowComputed) Raise(KORVEL_INVALIDFLDTYPE, field.Name);
    // Declared size and decimals must be settled by now, because the stored size and stored
    // decimals are taken from them.
    if (field.DataType != field_type::kBcd) field.DeclaredDecimals = 0;
    field.StoredSize = StoredFieldSize(field.DataType, field.SubType, field.DeclaredSize);
    field.StoredDecimals = field.DeclaredDecimals;
    // Computed fields take no room in the stored record; PlaceComputedFields gives them offsets
    // behind it.
    if (assignOffsets && !field.Computed) {
      // Offsets are 16-bit: a record past the limit would wrap them into
      // the fields before.
      if (running > kMaxRecordSize) Raise(KORVEL_RECTOOBIG, field.Name);
      field.Offset = static_cast<std::uint16_t>(running);
      running += field.StoredSize + 1u;
    }
  }
  if (assignOffsets) {
    // The loop tests only where each field starts, so the record as a whole is judged here; an
    // error then names no field.
    RecordLayout layout;
    if (const ErrorCode code = ComputeRecordLayout(fields, layout); code != KORVEL_NONE) {
      Raise(code);
    }
  }
}

std::uint32_t TTableDefinitionChecker::PlaceComputedFields(std::span<FieldDescriptor> fields,
                                                           std::uint32_t recordBufferLength) const {
  // The first pass only adds up and checks, so a failure leaves every offset as it was; the second
  // assigns them. Stored sizes must already be set. From a buffer of 100, computed fields of 4 and
  // 8 stored bytes get offsets 100 and 105, and 114 is returned.
  std::uint32_t length = recordBufferLength;
  for (const FieldDescriptor& field : fields) {
    if (!field.Computed) continue;
    length += field.StoredSize + 1u;
    if (length > kMaxRecordSize) Raise(KORVEL_RECTOOBIG, field.Name);
  }
  length = recordBufferLength;
  for (FieldDescriptor& field : fields) {
    if (!field.Computed) continue;
    field.Offset = static_cast<std::uint16_t>(length);
    length += field.StoredSize + 1u;
  }
  return length;
}

// ---------------------------------------------------------------------------
// Indexes

std::uint32_t TTableDefinitionChecker::SumKeyFields(const IndexDescriptor& index,
                                                    std::uint32_t slot,
                                                    std::span<const FieldDescriptor> fields,
                                                    std::uint8_t& keyFieldCount) const {
  // Adds up the key bytes of one slot, null flags included but no suffix, and hands back the
  // number of key fields. A key of RecordID and RecordHash gives 5 + 17 = 22 with a count of 2.
  // The slot number serves only to name the index in errors.
  const std::string indexName = slot == 0 ? std::string(kPrimaryIndexName) : index.Name;
  std::uint32_t sum = 0;
  keyFieldCount = 0;
  bool ended = false;
  for (std::uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const std::int16_t number = index.FieldNumbers[i];
    if (number == 0) {
      ended = true;
      continue;
    }
    // A number after a zero is a gap in the list. The error carries the number in place of a field
    // name.
    if (ended) Raise(KORVEL_INVALIDIDXDESC, std::to_string(number), indexName);
    ++keyFieldCount;
    if (number == kRecordIdFieldNumber) {
      sum += kRecordIdKeySize;
      continue;
    }
    if (number == kRecordHashFieldNumber) {
      sum += kRecordHashKeySize;
      continue;
    }
    const FieldDescriptor* field = FindFieldByNumber(fields, number);
    if (field == nullptr) Raise(KORVEL_INVALIDIDXDESC, std::to_string(number), indexName);
    if (field->DataType == field_type::kBlob) {
      Raise(KORVEL_SEARCHCOLREQD, field->Name, indexName);
    }
    // The added byte is the null flag, which the two pseudo field sizes already include.
    sum += FieldKeySize(field->DataType, field->SubType, field->DeclaredSize) + 1u;
  }
  return sum;
}

void TTableDefinitionChecker::CompleteFullTextIndex(IndexDescriptor& index,
                                                    std::span<const FieldDescriptor> fields) const {
  std::uint8_t count = 0;
  bool ended = false;
  for (std::uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const std::int16_t number = index.FieldNumbers[i];
    if (number == 0) {
      ended = true;
      continue;
    }
    if (ended) Raise(KORVEL_INVALIDIDXDESC, std::to_string(number), kFullTextIndexName);
    ++count;
    // RecordID and RecordHash get no special case here, unlike in SumKeyFields: they must pass the
    // same lookup and text test as other numbers.
    const FieldDescriptor* field = FindFieldByNumber(fields, number);
    if (field == nullptr) Raise(KORVEL_INVALIDIDXDESC, std::to_string(number), kFullTextIndexName);
    const bool text =
        field->DataType == field_type::kString ||
        (field->DataType == field_type::kBlob && field->SubType == field_subtype::kMemo);
    if (!text) Raise(KORVEL_SEARCHCOLREQD, field->Name, kFullTextIndexName);
  }
  if (count == 0) {
    // No text fields: no full-text index (the files hold such a slot as all
    // zeros).
    index = IndexDescriptor{};
    return;
  }
  // These settings are fixed for a full-text index and replace whatever the caller put in the
  // descriptor.
  index.Name = kFullTextIndexName;
  index.KeySize = kFullTextKeySize;
  index.Compression = kPackFull;
  index.NoKeyCounts = true;
  index.KeyFieldCount = count;
}

void TTableDefinitionChecker::ValidateIndexDefinitions(std::int32_t indexPageSize,
                                                       IndexDescriptorSet& indexes,
                                                       std::uint32_t secondaryCount,
                                                       std::span<const FieldDescriptor> fields) const {
  // Repeated here because this method can be called on its own, and the count bounds the slots
  // visited below.
  if (secondaryCount > kMaxSecondaryIndexes) Raise(KORVEL_INDEXLIMIT);
  // A page must have room for at least three keys beside its header. The comparison before the
  // subtraction keeps a small page size from wrapping around; the limit is then 0, which refuses
  // every key.
  const std::uint32_t pageLimit =
      indexPageSize > static_cast<std::int32_t>(kIndexPageHeaderSize)
          ? (static_cast<std::uint32_t>(indexPageSize) - kIndexPageHeaderSize) / 3
          : 0;
  for (std::uint32_t slot = 0; slot <= secondaryCount; ++slot) {
    IndexDescriptor& index = indexes[slot];
    if (slot == 0) {
      CompletePrimaryIndex(index);
    } else {
      index.Name = TrimDefinitionName(index.Name, kIndexNameLength);
      if (index.Name.empty() || !IsValidNameStart(index.Name[0])) {
        Raise(KORVEL_INVALIDINDEXNAME, {}, index.Name);
      }
      // Starts at 1 because the primary has no name. Later slots are not trimmed yet, so their
      // trimmed form is compared.
      for (std::uint32_t other = 1; other <= secondaryCount; ++other) {
        if (other != slot &&
            SameName(TrimDefinitionName(indexes[other].Name, kIndexNameLength), index.Name)) {
          Raise(KORVEL_INDEXEXISTS, {}, index.Name);
        }
      }
    }
    std::uint8_t count = 0;
    const std::uint32_t sum = SumKeyFields(index, slot, fields, count);
    const std::string indexName = slot == 0 ? std::string(kPrimaryIndexName) : index.Name;
    // The limits apply to the key fields alone; the suffix is added only afterwards.
    if (sum == 0 || sum > kMaxKeySize || sum > pageLimit) {
      Raise(KORVEL_INVALIDKEY, {}, indexName);
    }
    index.KeyFieldCount = count;
    // A non-unique index on RecordID alone gets 5 + kKeySuffixSize, a unique one just 5. Sizes and
    // counts brought along by the caller are overwritten.
    index.KeySize = static_cast<std::uint16_t>(sum + (index.Unique ? 0 : kKeySuffixSize));
    // Logical record numbers are counted through the key counts.
    index.NoKeyCounts = false;
  }
  // The full-text slot lies outside the secondary count, so the loop never reaches it.
  CompleteFullTextIndex(indexes[kFullTextSlot], fields);
}

std::int32_t TTableDefinitionChecker::ComputeIndexPageSize(std::span<const FieldDescriptor> fields,
                                                           IndexDescriptorSet& indexes,
                                                           std::uint32_t secondaryCount) const {
  if (secondaryCount > kMaxSecondaryIndexes) Raise(KORVEL_INDEXLIMIT);
  // Without this an empty primary would add up to 0 instead of the RecordID key.
  CompletePrimaryIndex(indexes[0]);
  std::uint32_t largest = 0;
  for (std::uint32_t slot = 0; slot <= secondaryCount; ++slot) {
    std::uint8_t count = 0;
    std::uint32_t size = SumKeyFields(indexes[slot], slot, fields, count);
    // Unlike the limits in ValidateIndexDefinitions, the size compared here includes the suffix.
    // It is not stored in the descriptor.
    if (!indexes[slot].Unique) size += kKeySuffixSize;
    largest = std::max(largest, size);
  }
  // Both bounds are inclusive: 256 still gives 4096, 257 gives 8192 and 513 gives 16384.
  if (largest <= 256) return kSmallIndexPageSize;
  if (largest <= 512) return kMediumIndexPageSize;
  return kLargeIndexPageSize;
}

}  // namespace korvel
