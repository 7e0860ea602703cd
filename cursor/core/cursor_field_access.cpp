// TDataCursor's definition accessors, field values, new-record defaults,
// record checks, numbering, RecordHash and bookmarks: the face over the
// record-buffer units of fields/.

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/fields/bookmarks.h"
#include "cursor/fields/cursor_record_fields.h"
#include "cursor/fields/record_hash.h"
#include "cursor/remote/remote_cursor.h"

namespace korvel {

namespace {

// The table's counters as the record numbering sees them.
class TTableCounterStore final : public IRecordCounterStore {
 public:
  // Holds the table by reference, so the store must not outlive it. The numbering methods below
  // make one on the stack for a single call.
  explicit TTableCounterStore(TDataTable& table) : table_(table) {}
  // The table's "next" counter is handed over as the interface's "last" one. Neither this getter
  // nor the setter adds or subtracts one, and the record ID pair below works the same way.
  std::int32_t GetLastAutoInc() const override { return table_.GetNextAutoInc(); }
  void SetLastAutoInc(std::int32_t value) override { table_.SetNextAutoInc(value); }
  std::int32_t GetLastRecordID() const override { return table_.GetNextRecordID(); }
  void SetLastRecordID(std::int32_t id) override { table_.SetNextRecordID(id); }

 private:
  TDataTable& table_;
};

}  // namespace

// Callers count on this not returning: FieldDefByName has no return statement after it, and the
// range checks go straight on to index a vector or dereference a pointer. The field text may be a
// name or, for a bad number, its digits.
void TDataCursor::RaiseFieldError(ErrorCode code, std::string_view field) const {
  TErrorContext context;
  context.DatabaseName = GetDatabaseName();
  context.TableName = GetDisplayName();
  context.FieldName = std::string(field);
  Engine().RaiseDataEngineError(code, context);
}

// The field methods reach their units through here, so a definition problem shows up as a table
// error on whichever call comes first. Without a table the record size passed is 0.
TCursorRecordFields& TDataCursor::RecordFields() const {
  const ErrorCode code = BuildRecordFields(
      table_, table_ != nullptr ? static_cast<std::uint32_t>(table_->GetRecordSize()) : 0,
      [](TCursorFieldSet& set, std::uint8_t* record) {
        // The cast is valid because the set handed back is this cursor itself; a different
        // TCursorFieldSet here would be undefined behaviour.
        static_cast<TDataCursor&>(set).EvaluateComputedFields(record);
      });
  if (code != KORVEL_NONE) RaiseTableError(code);
  return BuiltRecordFields();
}

// ---- Definitions.

std::int32_t TDataCursor::GetTableFieldCount() const {
  // A cursor without a table answers 0 instead of raising, so the count can be asked before
  // opening. GetBlobFieldCount does the same.
  return table_ != nullptr ? RecordFields().List.StoredCount() : 0;
}

std::int32_t TDataCursor::GetBlobFieldCount() const {
  return table_ != nullptr ? RecordFields().List.BlobFieldCount() : 0;
}

// Numbers start at 1 and follow the list the user sees. With three fields, 3 reads defs[2], while
// 0 and 4 raise KORVEL_OUTOFRANGE; testing n < 1 first keeps a negative number from turning into a
// huge unsigned index.
const TCursorFieldDef& TDataCursor::FieldDefByNumber(std::int32_t n) const {
  const std::vector<TCursorFieldDef>& defs = FieldDefs();
  if (n < 1 || static_cast<std::size_t>(n) > defs.size())
    RaiseFieldError(KORVEL_OUTOFRANGE, std::to_string(n));
  return defs[static_cast<std::size_t>(n - 1)];
}

// The same 1-based check against the cursor's own list, so a user field list does not shift these
// numbers.
const TCursorFieldDef& TDataCursor::OwnFieldDef(std::int32_t n) const {
  const std::vector<TCursorFieldDef>& defs = OwnFieldDefs();
  if (n < 1 || static_cast<std::size_t>(n) > defs.size())
    RaiseFieldError(KORVEL_OUTOFRANGE, std::to_string(n));
  return defs[static_cast<std::size_t>(n - 1)];
}

// Each check runs before PlaceUserFields, so a refused list leaves the one in force untouched.
void TDataCursor::SetUserFieldList(const std::vector<TUserField>& fields) {
  // An empty list returns before the checks, so it is accepted even for a table whose fields would
  // refuse a user list.
  if (fields.empty()) {
    PlaceUserFields({});
    return;
  }
  if (fields.size() > kMaxCursorFields) RaiseTableError(KORVEL_FLDLIMIT);
  // BLOB and computed fields are read by their own numbers in places a
  // user number also reaches (BLOB buffers, computed values): a list over
  // them would mix the two numberings.
  const std::vector<TCursorFieldDef>& own = OwnFieldDefs();
  // This looks at the cursor's whole own list, not just the fields asked for: one BLOB among ten
  // fields refuses the list even when it names only the other nine.
  for (const TCursorFieldDef& def : own) {
    if (def.Descriptor.DataType == field_type::kBlob || def.Descriptor.Computed)
      RaiseFieldError(KORVEL_INVALIDFLDTYPE, def.Descriptor.Name);
  }
  // OwnField is a 1-based number in the own list, and the name must have 1 to kFieldNameLength
  // bytes.
  for (const TUserField& field : fields) {
    if (field.OwnField < 1 || static_cast<std::size_t>(field.OwnField) > own.size())
      RaiseFieldError(KORVEL_OUTOFRANGE, std::to_string(field.OwnField));
    if (field.Name.empty() || field.Name.size() > kFieldNameLength)
      RaiseFieldError(KORVEL_INVALIDFIELDNAME, field.Name);
  }
  PlaceUserFields(fields);
}

const TCursorFieldDef& TDataCursor::GetFieldDef(std::int32_t n) const {
  return FieldDefByNumber(n);
}

// Looks up by position in the stored list, where GetStoredFieldDef goes by the field's own number.
// Both return a copy, so the caller's descriptor stays usable after the units are rebuilt.
FieldDescriptor TDataCursor::TableFieldDefByNumber(std::int32_t n) const {
  const FieldDescriptor* field = RecordFields().List.StoredByPosition(n);
  if (field == nullptr) RaiseFieldError(KORVEL_OUTOFRANGE, std::to_string(n));
  return *field;
}

FieldDescriptor TDataCursor::GetStoredFieldDef(std::int32_t n) const {
  const FieldDescriptor* field = RecordFields().List.StoredByNumber(n);
  if (field == nullptr) RaiseFieldError(KORVEL_OUTOFRANGE, std::to_string(n));
  return *field;
}

// Searches the names the user sees; TableFieldExists asks the stored list instead, so the two can
// differ under a user field list.
bool TDataCursor::FieldExists(std::string_view name) const {
  for (const TCursorFieldDef& def : FieldDefs()) {
    if (CompareNames(def.Descriptor.Name, name) == 0) return true;
  }
  return false;
}

// The first match wins and a miss raises, so callers unsure of a name ask FieldExists first. The
// reference points into the list and lasts only as long as that list is unchanged.
const TCursorFieldDef& TDataCursor::FieldDefByName(std::string_view name) const {
  for (const TCursorFieldDef& def : FieldDefs()) {
    if (CompareNames(def.Descriptor.Name, name) == 0) return def;
  }
  RaiseFieldError(KORVEL_OUTOFRANGE, name);
}

bool TDataCursor::TableFieldExists(std::string_view name) const {
  return RecordFields().List.StoredByName(name) != nullptr;
}

// On a miss it returns false and leaves out as it was.
bool TDataCursor::TableFieldDefByName(std::string_view name, FieldDescriptor& out) const {
  const FieldDescriptor* field = RecordFields().List.StoredByName(name);
  if (field == nullptr) return false;
  out = *field;
  return true;
}

const TCursorFieldDef* TDataCursor::StoredFieldDefByName(std::string_view name) const {
  // Every field of a user list is a stored one, numbered as the user sees it.
  if (HasUserFieldList()) {
    for (const TCursorFieldDef& def : FieldDefs()) {
      if (CompareNames(def.Descriptor.Name, name) == 0) return &def;
    }
    return nullptr;
  }
  // Without a user list the name leads to a stored descriptor, whose 1-based Number then picks the
  // own definition: with five own fields, Number 5 gives own[4], while 0 or 6 gives null rather
  // than an error.
  const FieldDescriptor* stored = RecordFields().List.StoredBehind(name);
  const std::vector<TCursorFieldDef>& own = OwnFieldDefs();
  if (stored == nullptr || stored->Number < 1 ||
      static_cast<std::size_t>(stored->Number) > own.size())
    return nullptr;
  return &own[static_cast<std::size_t>(stored->Number - 1)];
}

// The table is updated first and then read back, so a failure there leaves the cursor's copy
// alone, and the copy takes the table's version of the values rather than the caller's.
void TDataCursor::SetTableFieldDef(std::int32_t n, const FieldDescriptor& field) {
  TDataTable& table = OpenTable();
  table.UpdateFieldDescriptor(n, field);
  // The cursor's copy takes what the table took.
  const FieldDescriptor* updated = table.GetFieldDescriptor(n);
  // Only the descriptive attributes, the default and the limits are copied. Data type, sizes and
  // position keep their old values here, so this is no way to change a record's layout.
  if (updated != nullptr && n >= 1 && static_cast<std::size_t>(n) <= OwnFieldDefs().size()) {
    FieldDescriptor& copy = MutableFieldDefs()[static_cast<std::size_t>(n - 1)].Descriptor;
    copy.Name = updated->Name;
    copy.SubType = updated->SubType;
    copy.Description = updated->Description;
    copy.Required = updated->Required;
    copy.DefaultValue = updated->DefaultValue;
    copy.MinValue = updated->MinValue;
    copy.MaxValue = updated->MaxValue;
  }
  // Units built earlier may still reflect the old default, limits or name, so they are invalidated
  // even when nothing was copied above.
  InvalidateRecordFields();
}

// Slots count from 0, so kIndexSlotCount itself is already out of range. The check comes before
// the remote branch and so guards both sources; a negative number converted to unsigned fails it
// as well.
const IndexDescriptor& TDataCursor::GetIndexDef(std::uint32_t slot) const {
  if (slot >= kIndexSlotCount) RaiseTableError(KORVEL_INVALIDIDXDESC, std::to_string(slot));
  if (RemoteOpen()) return RemoteIndexDef(slot);
  return OpenTable().GetIndexDescriptor(slot);
}

// ---- Field values.

namespace {

// The record ID and record hash have fixed descriptors outside the field lists. Callers try this
// first, so those numbers never reach the range check of a list lookup; null means an ordinary
// field.
const FieldDescriptor* PseudoField(std::int32_t n) {
  if (n == kRecordIdFieldNumber) return &TFieldList::RecordIdField();
  if (n == kRecordHashFieldNumber) return &TFieldList::RecordHashField();
  return nullptr;
}

// A null value pointer leaves the destination span empty, so a caller can ask for the null flag
// alone. Otherwise the buffer must hold DataSize(field) bytes, and the record List.BufferSize()
// bytes, since neither length is passed in.
void ReadValue(const TCursorRecordFields& units, const FieldDescriptor& field,
               const std::uint8_t* record, bool& isNull, void* value) {
  std::span<std::uint8_t> dest;
  if (value != nullptr)
    dest = std::span<std::uint8_t>(static_cast<std::uint8_t*>(value), TFieldValues::DataSize(field));
  isNull = units.Values.GetValue(field, std::span<const std::uint8_t>(record, units.List.BufferSize()),
                                 dest);
}

}  // namespace

// Reads by the user's numbering. GetOwnFieldValue uses the cursor's own list and
// GetStoredFieldValue the stored numbers, so with a user list the same number can mean different
// fields in the three.
void TDataCursor::GetFieldValue(std::int32_t fieldNumber, const std::uint8_t* record, bool& isNull,
                                void* value) const {
  const TCursorRecordFields& units = RecordFields();
  const FieldDescriptor* field = PseudoField(fieldNumber);
  if (field == nullptr) field = &FieldDefByNumber(fieldNumber).Descriptor;
  ReadValue(units, *field, record, isNull, value);
}

void TDataCursor::GetOwnFieldValue(std::int32_t fieldNumber, const std::uint8_t* record,
                                   bool& isNull, void* value) const {
  const TCursorRecordFields& units = RecordFields();
  const FieldDescriptor* field = PseudoField(fieldNumber);
  if (field == nullptr) field = &OwnFieldDef(fieldNumber).Descriptor;
  ReadValue(units, *field, record, isNull, value);
}

void TDataCursor::GetStoredFieldValue(std::int32_t fieldNumber, const std::uint8_t* record,
                                      bool& isNull, void* value) const {
  const TCursorRecordFields& units = RecordFields();
  // Pseudo fields are not tried here: a number the stored list does not know raises.
  const FieldDescriptor* field = units.List.StoredByNumber(fieldNumber);
  if (field == nullptr) RaiseFieldError(KORVEL_OUTOFRANGE, std::to_string(fieldNumber));
  ReadValue(units, *field, record, isNull, value);
}

void TDataCursor::SetFieldValue(std::int32_t fieldNumber, std::uint8_t* record, bool emptyBlob,
                                bool force, const void* value) {
  const TCursorRecordFields& units = RecordFields();
  // A write to the record ID or hash is dropped silently rather than refused, so code that copies
  // fields by number need not skip them.
  if (PseudoField(fieldNumber) != nullptr) return;  // never written
  const FieldDescriptor& field = FieldDefByNumber(fieldNumber).Descriptor;
  // The value buffer holds at most the field's data; a string stops at its
  // terminator or at the field's room, whichever comes first.
  units.Values.SetValue(field, std::span<std::uint8_t>(record, units.List.BufferSize()), emptyBlob,
                        force, value, TFieldValues::DataSize(field));
}

// Has no emptyBlob choice and passes false for it; SetStoredFieldValue is the reverse, taking
// emptyBlob and fixing force at false.
void TDataCursor::SetOwnFieldValue(std::int32_t fieldNumber, std::uint8_t* record, bool force,
                                   const void* value) {
  const TCursorRecordFields& units = RecordFields();
  if (PseudoField(fieldNumber) != nullptr) return;  // never written
  const FieldDescriptor& field = OwnFieldDef(fieldNumber).Descriptor;
  units.Values.SetValue(field, std::span<std::uint8_t>(record, units.List.BufferSize()), false,
                        force, value, TFieldValues::DataSize(field));
}

void TDataCursor::SetStoredFieldValue(std::int32_t fieldNumber, std::uint8_t* record,
                                      bool emptyBlob, const void* value) {
  const TCursorRecordFields& units = RecordFields();
  const FieldDescriptor* field = units.List.StoredByNumber(fieldNumber);
  if (field == nullptr) RaiseFieldError(KORVEL_OUTOFRANGE, std::to_string(fieldNumber));
  units.Values.SetValue(*field, std::span<std::uint8_t>(record, units.List.BufferSize()), emptyBlob,
                        false, value, TFieldValues::DataSize(*field));
}

// ---- New records, checks and numbering.

void TDataCursor::InitRecordBuffer(std::uint8_t* record) {
  const TCursorRecordFields& units = RecordFields();
  // The span covers List.BufferSize() bytes, so the caller's buffer must be at least that long.
  units.Defaults.InitRecordBuffer(std::span<std::uint8_t>(record, units.List.BufferSize()));
}

void TDataCursor::ValidateRecordBuffer(std::uint8_t* record) {
  const TCursorRecordFields& units = RecordFields();
  const TRecordCheckResult result = units.Checks.ValidateRecordBuffer(
      std::span<const std::uint8_t>(record, units.List.BufferSize()));
  // The failing field is read only after Failed() says so, and its name goes into the error. The
  // checks get read-only bytes, so validation leaves the record as it was.
  if (result.Failed()) RaiseFieldError(result.Code, result.Field->Name);
}

// Called in two phases around the record write. The first phase returns nullopt; the second
// returns what the counters last generated, which may itself be empty.
std::optional<std::int32_t> TDataCursor::AssignAutoIncValues(std::uint8_t* record,
                                                             bool afterWrite) {
  TCursorRecordFields& units = RecordFields();
  TTableCounterStore store(OpenTable());
  const std::span<std::uint8_t> buffer(record, units.List.BufferSize());
  if (afterWrite) {
    // The session's copy of the value (SELECT @@IDENTITY) is the write
    // path's to set, once the whole append has succeeded.
    (void)units.Counters.AssignAutoIncAfterWrite(buffer, store);
    return units.Counters.LastGenerated();
  }
  units.Counters.AssignAutoIncBeforeWrite(buffer, store);
  return std::nullopt;
}

// Follows the same two phases as the autoinc values, but returns nothing. KeepRecordIDs matters
// only before the write.
void TDataCursor::AssignRecordID(std::uint8_t* record, bool afterWrite) {
  TCursorRecordFields& units = RecordFields();
  TTableCounterStore store(OpenTable());
  const std::span<std::uint8_t> buffer(record, units.List.BufferSize());
  if (afterWrite) {
    units.Counters.AssignRecordIdAfterWrite(buffer, store);
  } else {
    units.Counters.AssignRecordIdBeforeWrite(buffer, store, KeepRecordIDs());
  }
}

// The call inside is qualified because this member hides the free function of the same name; an
// unqualified call would find only the method.
TDigest TDataCursor::ComputeRecordHash(const std::uint8_t* record) const {
  const TCursorRecordFields& units = RecordFields();
  // Live query results (the SQL engine's flag) also leave out virtual
  // fields; no cursor serves one yet.
  return korvel::ComputeRecordHash(
      units.List, std::span<const std::uint8_t>(record, units.List.BufferSize()), false);
}

// ---- Bookmarks.

std::int32_t TDataCursor::GetBookmarkSize() const {
  // A remote cursor's bookmark is the server's, as its last state gave it.
  if (RemoteOpen()) return RemoteClient()->BookmarkSize();
  // A local size depends on the current order and key length, so switching the index can change
  // it. Ask again before allocating a buffer after such a switch.
  return static_cast<std::int32_t>(TBookmarks(IsNaturalOrder(), KeyLength()).Size());
}

// The caller's buffer must hold GetBookmarkSize() bytes, because no length is passed. A remote
// cursor copies the bytes from its last server state and leaves the local order out of it.
void TDataCursor::GetBookmark(std::uint8_t* out) const {
  if (RemoteOpen()) {
    std::memcpy(out, RemoteClient()->State().Bookmark.data(), RemoteClient()->State().Bookmark.size());
    return;
  }
  const TBookmarks marks(IsNaturalOrder(), KeyLength());
  const std::int32_t physical = side_->BookmarkRecord();
  // Under an index the current key is what the last positioning step left
  // (the server's on a remote cursor).
  marks.Get(std::span<std::uint8_t>(out, marks.Size()), physical, Position().Key.data());
}

// Clears as many bytes as a bookmark takes under the current order and key length.
void TDataCursor::ClearBookmark(std::uint8_t* bookmark) const {
  const TBookmarks marks(IsNaturalOrder(), KeyLength());
  marks.Clear(std::span<std::uint8_t>(bookmark, marks.Size()));
}

// Both arguments are read at the size the current order gives, so they must have been taken under
// that same order; one from a shorter key would be read past its end.
std::int32_t TDataCursor::CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const {
  const TBookmarks marks(IsNaturalOrder(), KeyLength());
  const std::span<const std::uint8_t> x(a, marks.Size());
  const std::span<const std::uint8_t> y(b, marks.Size());
  // Keys of an index compare by its collation and descending flags.
  return marks.Compare(x, y, [this](const std::uint8_t* p, const std::uint8_t* q,
                                    std::size_t length) {
    // KeyLayout() is fetched inside the callback, so it is asked for only when the comparison gets
    // as far as the keys.
    return CompareIndexKeys(KeyLayout(), p, q, static_cast<std::uint32_t>(length));
  });
}

}  // namespace korvel
