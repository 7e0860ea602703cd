#pragma once

// TCursorFieldSet: a cursor's field definitions and record buffers. It owns
// the definition list (the table's descriptors plus what only a cursor
// knows), the field count and record size derived from it, the field flags
// (defaults, value checks, auto-increment, computed fields) derived from the
// descriptors in one place, the table's locale, the current record and
// three work buffers, the record-buffer units built from the list on first
// use, and whether a computed field is being evaluated.
//
// The checks of a new list against the table (offsets, record size) are the
// face's (InstallFieldDefinitions); field lookups and values are fields/
// work over this list. TDataCursor is built on it: the accessors are the
// cursor's own names.
//
// A user field list may be laid over the own list: chosen own fields, in
// any order, under names of their own (a live query result). FieldCount
// and FieldDefs then give the user list, numbered by position; each entry
// is a copy of its own field's descriptor (same offset, type and size), so
// values are read and written in the same record. Filters, keys, checks
// and the record itself keep working on the own list (OwnFieldDefs).
//
// Invariants (CheckInvariants):
//  1. The field count is the number of definitions.
//  2. The four record buffers are all empty or all RecordSize() bytes.
//  3. Every stored field's value area (offset, has-value byte and stored
//     size) lies inside the record size, after the record prefix.
//  4. A computed field's tree is held only by a computed field.
//  5. No definitions: no flags (a list placed here sets them from its
//     descriptors; SetFieldFlags may say more of a list, never of none).
//  6. A user list entry at position i (1-based) has number i and names an
//     own stored field (OwnField); its descriptor is that field's but for
//     the number and the name. Placing or forgetting the own list drops
//     the user list.
//  7. Record-buffer units marked valid for the list held now (its address
//     and length) describe it: no fields (no stored record yet), or one per
//     definition with the definition's descriptor. An edit in place goes
//     through MutableFieldDefs, which marks them for a rebuild.
//
// Only the face (TDataCursor) changes the state, through the protected
// interface below; the rest of the cursor reads it through the public one.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expressions/exp_token.h"
#include "foundation/error_codes.h"
#include "storage/format/table_format.h"

namespace korvel {

struct TCursorRecordFields;

// The cursor's own copy of one field definition: the table's 768-byte
// descriptor plus what only a cursor knows. The compiled tree of a computed
// field lives here, never in the descriptor image.
struct TCursorFieldDef {
  FieldDescriptor Descriptor;
  // Left out of table copies and of the RecordHash.
  bool Virtual = false;
  // "table.field" (at most 100 characters).
  std::string QualifiedName;
  // The field's number in the stored table (0: none).
  std::int16_t TableFieldNumber = 0;
  // The database the field comes from (at most 100 characters).
  std::string DatabaseName;
  // The computed field's expression, owned by the cursor; freed at close.
  std::unique_ptr<TExpToken> Expression;
};

// The flags a definition list implies.
struct TFieldFlags {
  bool Defaults = false;
  bool Checks = false;
  bool AutoInc = false;
  bool Computed = false;

  static TFieldFlags Of(const std::vector<TCursorFieldDef>& defs);
  bool operator==(const TFieldFlags&) const = default;
};

// One field of a user field list: the own field it shows and its name.
struct TUserField {
  std::int16_t OwnField = 0;
  std::string Name;
};

class TCursorFieldSet {
 public:
  // The fields the cursor's user sees: the user list when one is laid
  // over the own list, else the own list.
  std::uint16_t FieldCount() const {
    return userDefs_.empty() ? fieldCount_ : static_cast<std::uint16_t>(userDefs_.size());
  }
  // The cursor's record-buffer length: the table's record size plus the
  // computed fields placed after it.
  std::uint16_t RecordSize() const { return recordSize_; }
  // The locale the record's texts compare in (the table's, or the open
  // reply's for a remote cursor).
  std::uint32_t LocaleId() const { return localeId_; }
  std::int32_t GetRecordSize() const { return recordSize_; }
  // The user's definition list (1-based numbers map to index n - 1).
  const std::vector<TCursorFieldDef>& FieldDefs() const {
    return userDefs_.empty() ? fieldDefs_ : userDefs_;
  }
  // The own list: the table's fields plus computed ones, as the record,
  // filters, keys and checks number them.
  const std::vector<TCursorFieldDef>& OwnFieldDefs() const { return fieldDefs_; }
  std::uint16_t OwnFieldCount() const { return fieldCount_; }
  bool HasUserFieldList() const { return !userDefs_.empty(); }
  // The own field number behind user field n (n itself without a user
  // list; pseudo fields map to themselves).
  std::int32_t OwnFieldNumber(std::int32_t n) const;
  // Some field has a default text; some field is required or has a
  // minimum or maximum; some field is an auto-increment integer; some
  // field is computed.
  bool HasDefaultValues() const { return hasDefaultValues_; }
  bool HasValueChecks() const { return hasValueChecks_; }
  bool HasAutoIncField() const { return hasAutoIncField_; }
  bool HasComputedFields() const { return hasComputedFields_; }
  bool InComputedEval() const { return inComputedEval_; }
  // The current record and three work buffers, each RecordSize() bytes.
  std::uint8_t* CurrentRecord() { return recordBuffers_[0].data(); }
  const std::uint8_t* CurrentRecord() const { return recordBuffers_[0].data(); }
  std::uint8_t* WorkRecord(std::size_t i) { return recordBuffers_.at(1 + i).data(); }
  // The buffers are sized (an open cursor's) or not (a closed one's).
  bool HasRecordBuffers() const { return !recordBuffers_[0].empty(); }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 protected:
  // Evaluates the computed fields of a record (the face's work; the units
  // call it after reading a record).
  using TComputedHook = void (*)(TCursorFieldSet& set, std::uint8_t* record);

  // Marks a computed field's evaluation for its lifetime: reads inside it
  // do not evaluate the computed fields again.
  class TComputedEvalScope {
   public:
    explicit TComputedEvalScope(TCursorFieldSet& set) : set_(set) { set_.inComputedEval_ = true; }
    ~TComputedEvalScope() { set_.inComputedEval_ = false; }
    TComputedEvalScope(const TComputedEvalScope&) = delete;
    TComputedEvalScope& operator=(const TComputedEvalScope&) = delete;

   private:
    TCursorFieldSet& set_;
  };

  // The list placed as given (checked by the caller): count, record size
  // and flags follow it; the record buffers are sized when asked.
  void PlaceDefinitions(std::vector<TCursorFieldDef> defs, std::uint16_t recordSize,
                        bool sizeBuffers);
  // No definitions, record size 0, no flags (the buffers stay).
  void ForgetDefinitions() noexcept;
  // The own list for an edit in place (offsets, names, descriptors taken
  // from the table); the record-buffer units are built again on next use.
  std::vector<TCursorFieldDef>& MutableFieldDefs() noexcept;
  // The record size after the computed fields were placed again.
  void SetRecordSize(std::uint16_t recordSize) noexcept { recordSize_ = recordSize; }
  void SetLocaleId(std::uint32_t localeId) noexcept { localeId_ = localeId; }
  void SizeRecordBuffers();
  void FreeRecordBuffers() noexcept;
  void SetFlags(const TFieldFlags& flags);
  // Lays the user list over the own list (checked by the caller: every
  // entry names an own stored field); empty drops it.
  void PlaceUserFields(const std::vector<TUserField>& fields);
  // Marks the record-buffer units for a rebuild (the table under them
  // changed its descriptors).
  void InvalidateRecordFields() noexcept;
  // Builds the record-buffer units over the own list again when the list,
  // the table, the stored record size or the locale changed since the last
  // build. table: the open table (null: the stored record is the one the
  // list itself lays out); tableRecordSize: its record size. The list's
  // refusal leaves the units unbuilt.
  [[nodiscard]] ErrorCode BuildRecordFields(const void* table, std::uint32_t tableRecordSize,
                                            TComputedHook evaluate) const;
  // The units as BuildRecordFields left them.
  TCursorRecordFields& BuiltRecordFields() const { return *recordFields_; }

 private:
  // The rule tests break the state of a real cursor on purpose.
  friend class TFieldSetProbe;

  std::array<std::vector<std::uint8_t>, 4> recordBuffers_;
  std::uint32_t localeId_ = 0;
  std::uint16_t fieldCount_ = 0;
  std::uint16_t recordSize_ = 0;
  std::vector<TCursorFieldDef> fieldDefs_;
  // Empty: no user list. Never holds an expression.
  std::vector<TCursorFieldDef> userDefs_;
  bool hasDefaultValues_ = false;
  bool hasValueChecks_ = false;
  bool hasAutoIncField_ = false;
  bool hasComputedFields_ = false;
  bool inComputedEval_ = false;
  // Built on first use; shared_ptr so this header needs no complete type.
  mutable std::shared_ptr<TCursorRecordFields> recordFields_;
};

}  // namespace korvel
