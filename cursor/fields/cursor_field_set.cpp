// The cursor's field definitions and record buffers: placing a list, the
// flags it implies, the buffers and the check.

#include "cursor/fields/cursor_field_set.h"

#include <stdexcept>
#include <utility>

#include "cursor/fields/cursor_record_fields.h"

namespace korvel {

TFieldFlags TFieldFlags::Of(const std::vector<TCursorFieldDef>& defs) {
  TFieldFlags flags;
  for (const auto& def : defs) {
    const FieldDescriptor& d = def.Descriptor;
    if (d.DataType == field_type::kInteger && d.SubType == field_subtype::kAutoInc)
      flags.AutoInc = true;
    if (!d.DefaultValue.empty()) flags.Defaults = true;
    // A required field counts as a check even when it has no minimum or maximum.
    if (d.Required || !d.MinValue.empty() || !d.MaxValue.empty()) flags.Checks = true;
    if (d.Computed) flags.Computed = true;
  }
  return flags;
}

void TCursorFieldSet::InvalidateRecordFields() noexcept {
  if (recordFields_) recordFields_->Valid = false;
}

// Edits made through the returned reference cannot be noticed here, so the units are marked stale
// beforehand. Do not keep the reference across a BuildRecordFields: a later edit in place would
// leave outdated units marked valid.
std::vector<TCursorFieldDef>& TCursorFieldSet::MutableFieldDefs() noexcept {
  InvalidateRecordFields();
  return fieldDefs_;
}

ErrorCode TCursorFieldSet::BuildRecordFields(const void* table, std::uint32_t tableRecordSize,
                                             TComputedHook evaluate) const {
  if (!recordFields_) recordFields_ = std::make_shared<TCursorRecordFields>();
  TCursorRecordFields& units = *recordFields_;
  // The stored record: the open table's, else the one the definitions
  // give (a list installed on a closed cursor).
  std::uint32_t storedSize = 0;
  if (table != nullptr) {
    storedSize = tableRecordSize;
  } else if (!fieldDefs_.empty()) {
    std::vector<FieldDescriptor> plain;
    plain.reserve(fieldDefs_.size());
    for (const TCursorFieldDef& def : fieldDefs_) plain.push_back(def.Descriptor);
    RecordLayout layout;
    if (ComputeRecordLayout(plain, layout) == KORVEL_NONE) storedSize = layout.RecordSize;
  }
  // Valid is needed beside the pointer and the count because an edit in place changes neither. The
  // evaluate hook is not compared, so a hit keeps the evaluator set by the last build.
  if (units.Valid && units.BuiltTable == table && units.BuiltFrom == fieldDefs_.data() &&
      units.BuiltCount == fieldDefs_.size() && units.BuiltRecordSize == storedSize &&
      units.BuiltLocale == localeId_)
    return KORVEL_NONE;

  // Cleared first, so that a failed Assign leaves the units marked stale and the next call builds
  // them again.
  units.Valid = false;
  units.List.Clear();
  // With a stored size of 0, as when there is no table and the definitions give no layout, the
  // list stays empty, yet the build counts as valid and returns KORVEL_NONE.
  if (storedSize != 0) {
    std::vector<TFieldDef> fields;
    fields.reserve(fieldDefs_.size());
    for (const TCursorFieldDef& def : fieldDefs_) {
      TFieldDef field;
      static_cast<FieldDescriptor&>(field) = def.Descriptor;
      field.Virtual = def.Virtual;
      field.StoredNumber = def.TableFieldNumber;
      fields.push_back(std::move(field));
    }
    const ErrorCode code = units.List.Assign(std::move(fields), storedSize);
    if (code != KORVEL_NONE) return code;
  }
  units.Values.SetLocale(localeId_);
  // The hook takes a mutable set although this method is const. The units keep this raw pointer,
  // so the object must stay at its address for as long as they may evaluate.
  auto* self = const_cast<TCursorFieldSet*>(this);
  units.Values.SetComputedEvaluator(
      [self, evaluate](std::span<std::uint8_t> record) { evaluate(*self, record.data()); });
  units.BuiltTable = table;
  units.BuiltFrom = fieldDefs_.data();
  units.BuiltCount = fieldDefs_.size();
  units.BuiltRecordSize = storedSize;
  units.BuiltLocale = localeId_;
  units.Valid = true;
  return KORVEL_NONE;
}

void TCursorFieldSet::PlaceDefinitions(std::vector<TCursorFieldDef> defs,
                                       std::uint16_t recordSize, bool sizeBuffers) {
  fieldDefs_ = std::move(defs);
  // User fields refer to own fields by number, so a list made for the old definitions cannot be
  // kept.
  userDefs_.clear();
  InvalidateRecordFields();
  fieldCount_ = static_cast<std::uint16_t>(fieldDefs_.size());
  recordSize_ = recordSize;
  SetFlags(TFieldFlags::Of(fieldDefs_));
  if (sizeBuffers) SizeRecordBuffers();
}

// The record buffers are not touched here: any still allocated must be released with
// FreeRecordBuffers before rule 2 of CheckInvariants holds again.
void TCursorFieldSet::ForgetDefinitions() noexcept {
  // Each computed field's tree goes with its definition.
  fieldDefs_.clear();
  userDefs_.clear();
  fieldCount_ = 0;
  recordSize_ = 0;
  SetFlags({});
  InvalidateRecordFields();
}

// Maps a user field's number to the own field it shows. If the user fields show own fields 3 and
// 1, then 1 gives 3 and 2 gives 1; a number outside the list, such as 5, comes back unchanged, as
// does any number when there is no user list.
std::int32_t TCursorFieldSet::OwnFieldNumber(std::int32_t n) const {
  if (userDefs_.empty() || n < 1 || static_cast<std::size_t>(n) > userDefs_.size()) return n;
  return userDefs_[static_cast<std::size_t>(n - 1)].TableFieldNumber;
}

void TCursorFieldSet::PlaceUserFields(const std::vector<TUserField>& fields) {
  std::vector<TCursorFieldDef> defs;
  defs.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // at() throws for an OwnField of 0 or beyond the list. Because userDefs_ is replaced only
    // after the loop, a bad number leaves the old list in place.
    const TCursorFieldDef& own = fieldDefs_.at(static_cast<std::size_t>(fields[i].OwnField - 1));
    TCursorFieldDef def;
    def.Descriptor = own.Descriptor;
    def.Descriptor.Number = static_cast<std::int16_t>(i + 1);
    def.Descriptor.Name = fields[i].Name;
    def.Virtual = own.Virtual;
    def.QualifiedName = own.QualifiedName;
    def.TableFieldNumber = fields[i].OwnField;
    def.DatabaseName = own.DatabaseName;
    // Expression is left unset on purpose: rule 6 of CheckInvariants rejects a user field that
    // holds one.
    defs.push_back(std::move(def));
  }
  userDefs_ = std::move(defs);
}

void TCursorFieldSet::SizeRecordBuffers() {
  for (auto& buffer : recordBuffers_) buffer.assign(recordSize_, 0);
}

void TCursorFieldSet::FreeRecordBuffers() noexcept {
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  for (auto& buffer : recordBuffers_) std::vector<std::uint8_t>().swap(buffer);
}

void TCursorFieldSet::SetFlags(const TFieldFlags& flags) {
  hasDefaultValues_ = flags.Defaults;
  hasValueChecks_ = flags.Checks;
  hasAutoIncField_ = flags.AutoInc;
  hasComputedFields_ = flags.Computed;
}

void TCursorFieldSet::CheckInvariants() const {
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorFieldSet: ") + what);
  };
  if (fieldDefs_.size() != fieldCount_) fail("1: the field count differs from the definitions");
  const bool empty = recordBuffers_[0].empty();
  for (const auto& buffer : recordBuffers_) {
    if (buffer.empty() != empty || (!empty && buffer.size() != recordSize_))
      fail("2: the record buffers are not all empty or all the record size");
  }
  for (const auto& def : fieldDefs_) {
    const auto& d = def.Descriptor;
    if (d.Number > 0) {
      // A blob has only a reference in the record, so that size counts. A field needs one byte
      // beyond its size: offset 30 with size 4 requires a record of at least 35 bytes.
      const std::uint32_t size = d.DataType == field_type::kBlob ? kBlobReferenceSize : d.StoredSize;
      if (d.Offset < kRecordPrefixSize ||
          static_cast<std::uint32_t>(d.Offset) + 1 + size > recordSize_)
        fail("3: a field lies outside the record");
    }
    if (def.Expression && !d.Computed) fail("4: a stored field holds an expression");
  }
  if (fieldDefs_.empty() &&
      (hasDefaultValues_ || hasValueChecks_ || hasAutoIncField_ || hasComputedFields_))
    fail("5: flags without definitions");
  for (std::size_t i = 0; i < userDefs_.size(); ++i) {
    const TCursorFieldDef& def = userDefs_[i];
    const std::int32_t own = def.TableFieldNumber;
    if (def.Descriptor.Number != static_cast<std::int32_t>(i + 1) || own < 1 ||
        static_cast<std::size_t>(own) > fieldDefs_.size() || def.Expression)
      fail("6: a user field is misnumbered or names no own field");
    // Only the number and the name may differ, so both are copied over before the comparison and
    // everything else in the descriptor must match.
    FieldDescriptor same = fieldDefs_[static_cast<std::size_t>(own - 1)].Descriptor;
    if (same.Computed) fail("6: a user field shows a computed field");
    same.Number = def.Descriptor.Number;
    same.Name = def.Descriptor.Name;
    if (!(same == def.Descriptor)) fail("6: a user field differs from its own field");
  }
  // Units that are stale or were built from another list are skipped, since the next
  // BuildRecordFields replaces them anyway.
  if (recordFields_ && recordFields_->Valid && recordFields_->BuiltFrom == fieldDefs_.data() &&
      recordFields_->BuiltCount == fieldDefs_.size()) {
    const auto built = recordFields_->List.Fields();
    if (!built.empty()) {
      if (built.size() != fieldDefs_.size()) fail("7: the record-buffer units miss a field");
      for (std::size_t i = 0; i < built.size(); ++i) {
        if (!(static_cast<const FieldDescriptor&>(built[i]) == fieldDefs_[i].Descriptor))
          fail("7: the record-buffer units describe another list");
      }
    }
  }
}

}  // namespace korvel
