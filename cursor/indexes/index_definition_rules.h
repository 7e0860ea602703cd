#pragma once

// The rules a new index definition meets before a cursor installs it, and
// the name lookups over a table's index slots. Pure functions over the
// descriptors and the table's fields, so that they are tested without a
// table.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error_codes.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataTable;

// The name an added index's errors show: "Primary" for the primary index
// (which has no name of its own), else the index's name.
std::string AddedIndexDisplayName(const IndexDescriptor& index, bool primary);

// Completes an index about to be added: the key field count (fields up to
// the first 0 or all 128) and the key size, the sum of each key field's key
// size + 1 (RecordID 5, RecordHash 17), plus the 4-byte suffix for a
// non-unique secondary index. A primary index is made unique. Refused with
// KORVEL_INVALIDKEY when the summed key is above 4106 or above a third of
// the page payload (pageSize - 13), and for a secondary index when it is 0;
// KORVEL_INVALIDIDXDESC for a key field the table does not have;
// KORVEL_SEARCHCOLREQD for a BLOB key field (its name in badField). The
// descriptor is changed only when the result is KORVEL_NONE.
[[nodiscard]] ErrorCode CompleteAddedIndex(IndexDescriptor& index, bool primary,
                                           std::span<const FieldDescriptor> fields,
                                           std::uint32_t pageSize, std::string& badField);

// An index name as it is stored and compared: without blanks at either end.
std::string_view TrimIndexName(std::string_view name);

// The slot 0..secondary count whose name equals `name` (both trimmed of
// blanks, letters compared without case; the primary's name is empty), or
// -1 when there is none.
std::int32_t FindIndexSlotByName(const TDataTable& table, std::string_view name);
// The same among `secondaryCount` secondary definitions given by slot.
std::int32_t FindIndexSlotByName(std::int32_t secondaryCount,
                                 const std::function<const IndexDescriptor&(std::uint32_t)>& slotIndex,
                                 std::string_view name);

}  // namespace korvel
