#pragma once

// The cursor's field definitions: its own copies of the table's 768-byte
// field descriptors with what only the cursor knows, the lookups by number
// and name, and the facts about the list that the record operations ask
// before they walk it.
//
// A cursor's list is normally the table's list (field n is stored field n).
// During a restructure the list is remapped: it is then a list of its own,
// looked up by field number, beside the table's stored list.
//
// Invariants (CheckInvariants):
//  1. At most 1024 cursor fields and 1024 stored fields.
//  2. The record size is a multiple of 8 from 32 to 65534; the buffer size
//     (record plus computed fields) is at least the record size and at most
//     65534.
//  3. Without remapping, cursor field i (1-based) has number i and stored
//     number i; with remapping, stored field i has number i and every
//     cursor field's stored number is 0 or names a stored field.
//  4. Every field has a known type and the stored size its type gives; a
//     BLOB field's data is 8 bytes (4-byte reference, 4-byte BLOB id).
//  5. A stored (not computed) field's has-value byte and data lie in
//     25 .. record size; a computed field's lie after the record, within
//     the buffer size. No two fields of one list overlap.
//  6. The flags agree with the list: defaults, checks (required, minimum or
//     maximum), auto-increment fields, computed fields, BLOB field count.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/format/table_format.h"

namespace korvel {

// One field as the cursor holds it. Its own inline namespace keeps it
// apart, at link time, from the data-set framework's TFieldDef: programs
// that link both (the components) would otherwise mix their members.
inline namespace cursor_fields {
struct TFieldDef : FieldDescriptor {
  // Left out of table copies and of the RecordHash (live query results).
  bool Virtual = false;
  // The field's number in the stored table; 0 when it has none.
  std::int16_t StoredNumber = 0;

  bool operator==(const TFieldDef&) const = default;
};
}  // namespace cursor_fields

class TFieldList {
 public:
  // Installs a cursor list that is the table's list. KORVEL_RECTOOBIG when
  // computed fields reach beyond 65534 bytes, KORVEL_HEADERCORRUPT for any
  // other break of the invariants; the list is then left empty.
  [[nodiscard]] ErrorCode Assign(std::vector<TFieldDef> fields, std::uint32_t recordSize);
  // Installs a remapped cursor list beside the table's stored list.
  [[nodiscard]] ErrorCode AssignRemapped(std::vector<TFieldDef> fields,
                                         std::vector<FieldDescriptor> storedFields,
                                         std::uint32_t recordSize);
  void Clear();

  std::uint16_t Count() const { return static_cast<std::uint16_t>(fields_.size()); }
  std::uint16_t StoredCount() const;
  std::uint32_t RecordSize() const { return recordSize_; }
  std::uint32_t BufferSize() const { return bufferSize_; }
  std::uint16_t BlobFieldCount() const { return blobFieldCount_; }
  bool Remapped() const { return remapped_; }
  bool HasDefaults() const { return hasDefaults_; }
  bool HasChecks() const { return hasChecks_; }
  bool HasAutoInc() const { return hasAutoInc_; }
  bool HasComputed() const { return hasComputed_; }

  std::span<const TFieldDef> Fields() const { return fields_; }
  // Stored field i (0-based, below StoredCount()).
  const FieldDescriptor& StoredAt(std::size_t i) const;

  // Cursor field at position n (1..Count()); null otherwise.
  const TFieldDef* ByPosition(std::int32_t n) const;
  // Cursor field n: with a remapped list the one whose number is n,
  // otherwise the one at position n.
  const TFieldDef* ByNumber(std::int32_t n) const;
  // Cursor field by name, letter case ignored.
  const TFieldDef* ByName(std::string_view name) const;
  // Stored field at position n; -1 and -2 give the pseudo fields.
  const FieldDescriptor* StoredByPosition(std::int32_t n) const;
  // Stored field n: with a remapped list the one whose number is n.
  const FieldDescriptor* StoredByNumber(std::int32_t n) const;
  // Stored field by name, "RecordID" and "RecordHash" included.
  const FieldDescriptor* StoredByName(std::string_view name) const;
  // The stored field behind the cursor field of that name; null when the
  // cursor field has no stored counterpart.
  const FieldDescriptor* StoredBehind(std::string_view name) const;

  static const FieldDescriptor& RecordIdField();
  static const FieldDescriptor& RecordHashField();
  static bool IsPseudo(const FieldDescriptor& field) { return field.Number < 0; }

  // True when the invariants above hold.
  bool CheckInvariants() const;

 private:
  [[nodiscard]] ErrorCode Install(std::vector<TFieldDef> fields,
                                  std::vector<FieldDescriptor> storedFields, bool remapped,
                                  std::uint32_t recordSize);

  std::vector<TFieldDef> fields_;
  std::vector<FieldDescriptor> storedFields_;  // only when remapped
  std::uint32_t recordSize_ = 0;
  std::uint32_t bufferSize_ = 0;
  std::uint16_t blobFieldCount_ = 0;
  bool remapped_ = false;
  bool hasDefaults_ = false;
  bool hasChecks_ = false;
  bool hasAutoInc_ = false;
  bool hasComputed_ = false;
};

}  // namespace korvel
