#pragma once

// The conversions of the table upgrade, each on decoded old values alone
// (no files): BLOB positions to block numbers, old field and index
// definitions to current ones, an old record image to a current record, an
// old BLOB block header to a current one.
//
// BLOB positions. Before version 5 a BLOB reference, a block link and the
// free-chain head are byte offsets into the BLOB file, whose blocks start
// at 512 and are `old block size` bytes apart: block k starts at
// 512 + (k - 1) x old size. The new file's block size is the old one
// rounded up to a multiple of 8, but the block numbers come from the old
// size: dividing by the rounded size would point every link of a table
// whose old size was not a multiple of 8 at the wrong block. An offset that
// is not the start of one of the file's blocks has no block number.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cursor/maintenance/upgrade_decoder.h"
#include "foundation/error_codes.h"
#include "storage/format/table_format.h"

namespace korvel {

// The block number of a raw old BLOB position: 0 stays 0; before version 5
// the offset of block k's start gives k, from version 5 on a number
// 1..blockCount passes as it is. False for anything else.
[[nodiscard]] bool OldBlobPositionToBlock(std::uint8_t version, std::int64_t position,
                                          std::int32_t oldBlockSize, std::int32_t blockCount,
                                          std::int32_t& block);

// The reserved-name line the upgrade reports for a renamed field.
std::string ReservedFieldNameLine(const std::string& oldName, const std::string& newName);

// Current definitions from old ones (offsets and stored sizes are set later,
// by the table's definition checks): texts cut to their room; the
// character case only from version 4; BLOB subtypes other than memo and
// graphic become 0; before version 5 the three value texts are rewritten by
// ParseDefaultValue (under the process-wide formats the caller installed);
// a field named RecordID or RecordHash (any letter case) becomes "_" + its
// name, cut to 60, with its line added to `renameLines`.
std::vector<FieldDescriptor> UpgradeFieldDefinitions(std::uint8_t version,
                                                     std::span<const FieldDescriptor> oldFields,
                                                     std::vector<std::string>& renameLines);

// A current index definition from an old one: name, option bytes and key
// fields; key size 0 (computed by the definition checks); an old descending
// index gets every per-field descending flag set.
IndexDescriptor UpgradeIndexDefinition(const IndexDescriptor& old);

// Turns old record images into current records for one table.
//
// Invariants (CheckInvariants):
//  1. Old and new field lists have the same length; field i of one is
//     field i of the other.
//  2. Every old field's has-value byte and value lie inside the old record
//     image; every new field's inside the new record.
//  3. The BLOB field count is the number of BLOB fields of the lists.
class TRecordUpgrader {
 public:
  // `newFields` with their offsets and stored sizes set.
  TRecordUpgrader(std::uint8_t version, std::span<const FieldDescriptor> oldFields,
                  std::uint32_t oldRecordSize, std::span<const FieldDescriptor> newFields,
                  std::uint32_t newRecordSize, std::int32_t oldBlobBlockSize,
                  std::int32_t blobBlockCount);

  // KORVEL_HEADERCORRUPT (with the field's name) when an old field does not
  // lie inside the old record image or the lists do not pair; checked once,
  // before any record.
  [[nodiscard]] ErrorCode CheckLayout(std::string& fieldName) const;

  // Record n (1-based position, recordCount slots in all) from its old image
  // into `out` (the new record size, zeroed first), without its RecordHash:
  // status (anything but 0 becomes free), link (a live record's own number;
  // a free record's next free record, or 0 when that is no record) and
  // RecordID copied; each field at its new offset as has-value byte and
  // value, an auto-increment integer always with its has-value byte set, a
  // BCD of a version below 5 from its scaled integer at the field's
  // decimals, a BLOB of a version below 5 with its offset turned into a
  // block number (-1 when it has none, which the closing repair reports
  // and clears) and its new BLOB id (n - 1) x BLOB fields + its running
  // number among them. KORVEL_FILECORRUPT (with the field's name) for a
  // scaled integer that gives no BCD, or KORVEL_INTERNALLIMIT for a BLOB id
  // beyond 32 bits; `out` is then undefined.
  [[nodiscard]] ErrorCode Convert(std::int32_t n, std::int32_t recordCount,
                                  std::span<const std::uint8_t> old, std::span<std::uint8_t> out,
                                  std::string& fieldName) const;

  std::uint16_t BlobFieldCount() const { return blobFieldCount_; }
  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  [[nodiscard]] ErrorCode ConvertField(std::size_t i, std::int32_t n, std::int32_t blobNumber,
                                       std::span<const std::uint8_t> old,
                                       std::span<std::uint8_t> out) const;

  std::uint8_t version_;
  std::vector<FieldDescriptor> oldFields_;
  std::uint32_t oldRecordSize_;
  std::vector<FieldDescriptor> newFields_;
  std::uint32_t newRecordSize_;
  std::int32_t oldBlobBlockSize_;
  std::int32_t blobBlockCount_;
  std::uint16_t blobFieldCount_ = 0;
};

// A current block header for old block n (1..blockCount): links turned
// into block numbers, a link that has none or leads to the block itself
// becomes 0 (the chain ends there; the closing repair reports what is
// missing); used bytes at most `payloadLimit`; BLOB id and total size as
// they were (the repair stamps the record's id where it differs).
BlobBlockHeader UpgradeBlobBlockHeader(std::uint8_t version, const BlobBlockHeader& old,
                                       std::int32_t n, std::int32_t oldBlockSize,
                                       std::int32_t blockCount, std::uint32_t payloadLimit);

}  // namespace korvel
