/*
 * Validates a cursor's field list, installs it and answers lookups over it. Both forms of
 * assignment meet in Install, which clears the old list, checks the new one with CheckPlacement
 * and only then stores it and derives the flags. CheckInvariants later runs the same placement
 * check on the held state. When the list is remapped, the stored-field functions read the separate
 * stored list, otherwise the cursor list itself. Pointers to listed fields point into these
 * vectors, so they must not be kept across an assignment or Clear.
 */
#include "cursor/fields/field_list.h"

#include <algorithm>
#include <utility>

#include "foundation/locale_collation.h"
#include "storage/table/data_file.h"

namespace korvel {

namespace {

// The bytes one field takes, has-value byte included; End is the first byte after them.
struct TArea {
  std::uint32_t Begin;
  std::uint32_t End;
};

// Invariants 1, 4 and 5 for one list; `bufferSize` grows to the end of the
// last computed field.
template <class TField>
ErrorCode CheckPlacement(const std::vector<TField>& fields, std::uint32_t recordSize,
                         bool numbered, std::uint32_t& bufferSize) {
  if (fields.size() > kMaxFieldCount) return KORVEL_HEADERCORRUPT;
  std::vector<TArea> areas;
  areas.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDescriptor& field = fields[i];
    // Unnumbered lists may have gaps and any order, but zero and negative numbers are refused
    // because negative ones mark the pseudo fields.
    if (numbered && field.Number != static_cast<std::int32_t>(i + 1)) return KORVEL_HEADERCORRUPT;
    if (!numbered && field.Number <= 0) return KORVEL_HEADERCORRUPT;
    if (!IsKnownFieldType(field.DataType)) return KORVEL_HEADERCORRUPT;
    if (field.StoredSize != StoredFieldSize(field.DataType, field.SubType, field.DeclaredSize) ||
        field.StoredSize == 0)
      return KORVEL_HEADERCORRUPT;
    const std::uint32_t begin = field.Offset;
    // The extra byte is the has-value byte: a 4-byte field at offset 25 ends at 30, where the next
    // one may begin.
    const std::uint32_t end = begin + 1u + field.StoredSize;
    if (field.Computed) {
      // Computed fields live behind the stored record. With a record size of 64, an 8-byte one at
      // offset 64 ends at 73, and the buffer grows to 73 without rounding.
      if (begin < recordSize) return KORVEL_HEADERCORRUPT;
      if (end > kMaxRecordSize) return KORVEL_RECTOOBIG;
      bufferSize = std::max(bufferSize, end);
    } else if (begin < kRecordPrefixSize || end > recordSize) {
      return KORVEL_HEADERCORRUPT;
    }
    areas.push_back({begin, end});
  }
  // Definitions need not come in offset order. Once sorted by start, comparing neighbours is
  // enough to find any overlap; areas that merely touch pass.
  std::sort(areas.begin(), areas.end(),
            [](const TArea& a, const TArea& b) { return a.Begin < b.Begin; });
  for (std::size_t i = 1; i < areas.size(); ++i) {
    if (areas[i].Begin < areas[i - 1].End) return KORVEL_HEADERCORRUPT;
  }
  return KORVEL_NONE;
}

template <class TField>
const TField* FindByName(const std::vector<TField>& fields, std::string_view name) {
  for (const TField& field : fields) {
    if (CompareNames(field.Name, name) == 0) return &field;
  }
  return nullptr;
}

// Searches by the number a field carries, not by its position; the first match wins.
template <class TField>
const TField* FindByNumber(const std::vector<TField>& fields, std::int32_t n) {
  for (const TField& field : fields) {
    if (field.Number == n) return &field;
  }
  return nullptr;
}

bool IsAutoInc(const FieldDescriptor& field) {
  return field.DataType == field_type::kInteger && field.SubType == field_subtype::kAutoInc;
}

}  // namespace

ErrorCode TFieldList::Assign(std::vector<TFieldDef> fields, std::uint32_t recordSize) {
  return Install(std::move(fields), {}, false, recordSize);
}

ErrorCode TFieldList::AssignRemapped(std::vector<TFieldDef> fields,
                                     std::vector<FieldDescriptor> storedFields,
                                     std::uint32_t recordSize) {
  return Install(std::move(fields), std::move(storedFields), true, recordSize);
}

// Clearing comes first, so a refused list leaves this one empty rather than holding the previous
// definitions. The fields are moved in only after every check has passed.
ErrorCode TFieldList::Install(std::vector<TFieldDef> fields,
                              std::vector<FieldDescriptor> storedFields, bool remapped,
                              std::uint32_t recordSize) {
  Clear();
  // The lower bound is the rounded record prefix, so a list without fields is still accepted with
  // that record size.
  if (recordSize % 8 != 0 || recordSize < RoundRecordSize(kRecordPrefixSize) ||
      recordSize > kMaxRecordSize)
    return KORVEL_HEADERCORRUPT;
  std::uint32_t bufferSize = recordSize;
  ErrorCode code = CheckPlacement(fields, recordSize, !remapped, bufferSize);
  if (code == KORVEL_NONE && remapped) {
    // The stored list may place computed fields of its own, so it is measured separately and the
    // buffer takes the larger of the two ends.
    std::uint32_t storedBuffer = recordSize;
    code = CheckPlacement(storedFields, recordSize, true, storedBuffer);
    bufferSize = std::max(bufferSize, storedBuffer);
    for (const TFieldDef& field : fields) {
      if (code != KORVEL_NONE) break;
      // Zero is allowed and means no stored counterpart. Stored fields were just checked to be
      // numbered 1 to n without gaps, so a number in this range names an existing one.
      if (field.StoredNumber < 0 ||
          static_cast<std::size_t>(field.StoredNumber) > storedFields.size())
        code = KORVEL_HEADERCORRUPT;
    }
  }
  if (code != KORVEL_NONE) return code;

  fields_ = std::move(fields);
  storedFields_ = std::move(storedFields);
  remapped_ = remapped;
  recordSize_ = recordSize;
  bufferSize_ = bufferSize;
  // Without remapping, whatever stored number the caller supplied is overwritten by the field's
  // own number.
  if (!remapped_) {
    for (TFieldDef& field : fields_) field.StoredNumber = field.Number;
  }
  // The flags are only switched on here and rely on Clear having reset them. This must follow the
  // assignment of remapped_, because StoredCount and StoredAt choose their list by it.
  for (std::size_t i = 0; i < StoredCount(); ++i) {
    const FieldDescriptor& field = StoredAt(i);
    if (!field.DefaultValue.empty()) hasDefaults_ = true;
    if (field.Required || !field.MinValue.empty() || !field.MaxValue.empty()) hasChecks_ = true;
    if (IsAutoInc(field)) hasAutoInc_ = true;
    if (field.DataType == field_type::kBlob && !field.Computed) ++blobFieldCount_;
  }
  // Computed fields are looked for in the cursor list, unlike the other flags, which describe the
  // stored fields.
  for (const TFieldDef& field : fields_) {
    if (field.Computed) hasComputed_ = true;
  }
  return KORVEL_NONE;
}

void TFieldList::Clear() {
  fields_.clear();
  storedFields_.clear();
  recordSize_ = 0;
  bufferSize_ = 0;
  blobFieldCount_ = 0;
  remapped_ = false;
  hasDefaults_ = hasChecks_ = hasAutoInc_ = hasComputed_ = false;
}

// The placement check caps both lists at kMaxFieldCount, so the narrowing loses nothing.
std::uint16_t TFieldList::StoredCount() const {
  return static_cast<std::uint16_t>(remapped_ ? storedFields_.size() : fields_.size());
}

// An index past the end throws std::out_of_range instead of returning null as the lookups do.
const FieldDescriptor& TFieldList::StoredAt(std::size_t i) const {
  if (remapped_) return storedFields_.at(i);
  return fields_.at(i);
}

const TFieldDef* TFieldList::ByPosition(std::int32_t n) const {
  if (n < 1 || static_cast<std::size_t>(n) > fields_.size()) return nullptr;
  return &fields_[static_cast<std::size_t>(n - 1)];
}

const TFieldDef* TFieldList::ByNumber(std::int32_t n) const {
  return remapped_ ? FindByNumber(fields_, n) : ByPosition(n);
}

const TFieldDef* TFieldList::ByName(std::string_view name) const {
  return FindByName(fields_, name);
}

// Pseudo numbers are negative and so must be tested before the range check, which would turn them
// away.
const FieldDescriptor* TFieldList::StoredByPosition(std::int32_t n) const {
  if (n == kRecordIdFieldNumber) return &RecordIdField();
  if (n == kRecordHashFieldNumber) return &RecordHashField();
  if (n < 1 || n > StoredCount()) return nullptr;
  return &StoredAt(static_cast<std::size_t>(n - 1));
}

const FieldDescriptor* TFieldList::StoredByNumber(std::int32_t n) const {
  // Zero and the pseudo numbers fall through to the positional lookup, which knows how to answer
  // them.
  if (remapped_ && n > 0) return FindByNumber(storedFields_, n);
  return StoredByPosition(n);
}

const FieldDescriptor* TFieldList::StoredByName(std::string_view name) const {
  // The pseudo names are compared first, so they win over a listed field of the same name.
  if (CompareNames(name, RecordIdField().Name) == 0) return &RecordIdField();
  if (CompareNames(name, RecordHashField().Name) == 0) return &RecordHashField();
  if (remapped_) return FindByName(storedFields_, name);
  return FindByName(fields_, name);
}

const FieldDescriptor* TFieldList::StoredBehind(std::string_view name) const {
  const TFieldDef* field = ByName(name);
  // Stored number 0 stops here; a found field always leads on to the stored list by number.
  if (field == nullptr || field->StoredNumber <= 0) return nullptr;
  return StoredByNumber(field->StoredNumber);
}

const FieldDescriptor& TFieldList::RecordIdField() {
  return TDataFile::RecordIdField();
}

const FieldDescriptor& TFieldList::RecordHashField() {
  return TDataFile::RecordHashField();
}

bool TFieldList::CheckInvariants() const {
  bool ok = fields_.size() <= kMaxFieldCount && storedFields_.size() <= kMaxFieldCount;
  // This is the state Clear leaves. A list without fields but with a record size goes through the
  // full check below.
  if (fields_.empty() && storedFields_.empty() && recordSize_ == 0) return ok && bufferSize_ == 0;
  ok = ok && recordSize_ % 8 == 0 && recordSize_ >= 32 && recordSize_ <= kMaxRecordSize;
  ok = ok && bufferSize_ >= recordSize_ && bufferSize_ <= kMaxRecordSize;
  // Both placement checks grow the same variable, which gives the larger end, as Install computes
  // it; it must equal bufferSize_ exactly.
  std::uint32_t buffer = recordSize_;
  ok = ok && CheckPlacement(fields_, recordSize_, !remapped_, buffer) == KORVEL_NONE;
  if (remapped_) {
    ok = ok && CheckPlacement(storedFields_, recordSize_, true, buffer) == KORVEL_NONE;
  } else {
    ok = ok && storedFields_.empty();
    for (const TFieldDef& field : fields_) ok = ok && field.StoredNumber == field.Number;
  }
  for (const TFieldDef& field : fields_) {
    ok = ok && field.StoredNumber >= 0 && field.StoredNumber <= StoredCount();
  }
  ok = ok && buffer == bufferSize_;
  // The flags and the BLOB count are worked out afresh and compared both ways, so a flag set
  // without cause fails just like a missing one.
  bool defaults = false, checks = false, autoInc = false, computed = false;
  std::uint16_t blobs = 0;
  for (std::size_t i = 0; i < StoredCount(); ++i) {
    const FieldDescriptor& field = StoredAt(i);
    defaults |= !field.DefaultValue.empty();
    checks |= field.Required || !field.MinValue.empty() || !field.MaxValue.empty();
    autoInc |= IsAutoInc(field);
    if (field.DataType == field_type::kBlob && !field.Computed) ++blobs;
  }
  for (const TFieldDef& field : fields_) computed |= field.Computed;
  ok = ok && defaults == hasDefaults_ && checks == hasChecks_ && autoInc == hasAutoInc_ &&
       computed == hasComputed_ && blobs == blobFieldCount_;
  return ok;
}

}  // namespace korvel
