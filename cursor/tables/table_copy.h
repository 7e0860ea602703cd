#pragma once

// The definitions of a table copy (copy and optimise) and the copy of one
// record's values into a record of the new table.
//
// Fields are paired by name, never by position: a copy leaves out the
// fields excluded from the record hash, and wherever they stand the others
// keep their own columns. The new table's fields are numbered 1..n in
// their order and the copied indexes refer to those numbers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/format/table_format.h"

namespace korvel {

// A field of the source as its cursor holds it.
struct TCopySourceField {
  FieldDescriptor Field;
  bool HashExcluded = false;
};

// Invariants (CheckInvariants):
//  1. The fields are numbered 1..n in order and none is computed.
//  2. At most 30 secondary indexes; slots past the count are empty.
//  3. Every key field of slots 0..count and 31 is a field of the plan,
//     RecordID or RecordHash (not in slot 31), and the lists have no gap.
struct TCopyPlan {
  std::vector<FieldDescriptor> Fields;
  IndexDescriptorSet Indexes{};
  std::uint32_t SecondaryCount = 0;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;
};

// A copy: the fields not excluded from the record hash, computed ones
// becoming stored. With copyIndexes, each index whose key fields are all
// copied (or RecordID / RecordHash) is copied, and the full-text index
// keeps the copied ones of its fields; without it the primary is empty (it
// becomes the RecordID default) and there is no full-text index.
TCopyPlan PlanTableCopy(std::span<const TCopySourceField> source, const IndexDescriptorSet& indexes,
                        std::uint32_t secondaryCount, bool copyIndexes);

// For each target field (by position), the position of the source field of
// the same name (letter case ignored), or -1.
std::vector<std::int32_t> PairFieldsByName(std::span<const FieldDescriptor> source,
                                           std::span<const FieldDescriptor> target);

// Fills `target` (a record of the new table, defaults applied) from
// `source` as paired: a NULL stays NULL, a value is copied, RecordID and
// RecordHash are carried over. BLOB fields are left NULL here: their
// contents are copied by the record loop, which owns the BLOB files. Each
// buffer must hold every offset + stored size + 1 of its fields.
void CopyRecordValues(std::span<const std::int32_t> pairing,
                      std::span<const FieldDescriptor> sourceFields, const std::uint8_t* source,
                      std::span<const FieldDescriptor> targetFields, std::uint8_t* target);

}  // namespace korvel
