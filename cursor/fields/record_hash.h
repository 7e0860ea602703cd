#pragma once

// The RecordHash: the MD5 digest of a record's bytes from 25 to the record
// size (every stored field's has-value byte and data, padding included,
// nothing of the prefix). When the table has BLOB fields, or the record is
// a live query result's, the stored fields are first copied into a zeroed
// scratch record leaving out BLOB and virtual fields, so that two records
// that differ only there hash alike.

#include <cstdint>
#include <span>

#include "cursor/fields/field_list.h"
#include "foundation/md5.h"

namespace korvel {

// The record must hold the list's record size (std::out_of_range otherwise).
TDigest ComputeRecordHash(const TFieldList& fields, std::span<const std::uint8_t> record,
                          bool liveResult);

}  // namespace korvel
