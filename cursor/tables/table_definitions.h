#pragma once

// The checks every table definition passes before a table is created from
// it (and before alter, SQL result tables and repairs use it): field
// descriptors, index descriptors and the table settings. The checks also
// complete the definition in place: names trimmed and cut, stored sizes,
// decimals and offsets set, key sizes and key field counts computed, the
// default primary index and the full-text descriptor filled in.
//
// Every failure raises EKORVELEngineError through the engine with the table
// name and database location given to the checker; the first failing check
// in the documented order is the one raised.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/engine/data_engine.h"
#include "storage/format/table_format.h"

namespace korvel {

// The page sizes ComputeIndexPageSize picks from, by the largest key.
inline constexpr std::int32_t kSmallIndexPageSize = 4096;
inline constexpr std::int32_t kMediumIndexPageSize = 8192;
inline constexpr std::int32_t kLargeIndexPageSize = 16384;

// The longest password of an encrypted table.
inline constexpr std::size_t kMaxTablePasswordLength = 128;

class TTableDefinitionChecker {
 public:
  TTableDefinitionChecker(TDataEngine& engine, std::string tableName, std::string location)
      : engine_(engine), tableName_(std::move(tableName)), location_(std::move(location)) {}

  // The whole definition, in this order: password (10015), locale (15878),
  // field count 1..1024 (9492), index page size 1024..16384 and at most 30
  // secondary indexes (9487), BLOB block size 64..65536 (9498), the fields
  // (offsets assigned, no computed fields), the indexes. Both sizes are
  // taken as given: the caller rounds them up to a multiple of 8 first.
  void ValidateTableDefinition(std::uint32_t localeId, bool encrypted, const std::string& password,
                               IndexDescriptorSet& indexes, std::uint32_t secondaryCount,
                               std::vector<FieldDescriptor>& fields, std::int32_t blobBlockSize,
                               std::int32_t indexPageSize) const;

  // Names trimmed and cut to 60, then checked (10038: empty, reserved,
  // badly starting or duplicate); duplicate numbers, a type that is not a
  // known one, a bad declared size, bad compression or a computed field
  // where none is allowed: 10000; value texts that do not suit the type:
  // 10006. Then declared sizes, decimals and stored sizes are set and, with
  // assignOffsets, each stored field gets its offset from 25 on; a record
  // that grows past 65534 bytes raises 9477 (a 129th BLOB field 9498).
  void ValidateFieldDefinitions(bool assignOffsets, std::span<FieldDescriptor> fields,
                                bool allowComputed) const;

  // Slots 0..secondaryCount and 31 against the fields (see the .cpp for the
  // steps). Byte 515 is cleared on slots 0..30: logical record numbers need
  // the key counts. Slot 31 becomes the full-text index when it lists key
  // fields and is cleared to no full-text index otherwise.
  void ValidateIndexDefinitions(std::int32_t indexPageSize, IndexDescriptorSet& indexes,
                                std::uint32_t secondaryCount,
                                std::span<const FieldDescriptor> fields) const;

  // For SQL result tables: completes the primary as ValidateIndexDefinitions
  // does and returns 4096, 8192 or 16384 for the largest key (suffix
  // included) up to 256, 512 or beyond.
  std::int32_t ComputeIndexPageSize(std::span<const FieldDescriptor> fields,
                                    IndexDescriptorSet& indexes,
                                    std::uint32_t secondaryCount) const;

  // Places the computed fields after the stored record: each one's offset
  // is the running record-buffer length, which then grows by its stored
  // size + 1. Offsets are 16-bit: 9477 when the buffer would pass 65534
  // bytes (nothing is changed then). Returns the new length.
  std::uint32_t PlaceComputedFields(std::span<FieldDescriptor> fields,
                                    std::uint32_t recordBufferLength) const;

 private:
  [[noreturn]] void Raise(ErrorCode code, const std::string& fieldName = {},
                          const std::string& indexName = {}) const;
  void CheckFieldName(std::span<const FieldDescriptor> fields, std::size_t position) const;
  // Sum of the key fields of a slot (without suffix), raising 10023 / 12292.
  std::uint32_t SumKeyFields(const IndexDescriptor& index, std::uint32_t slot,
                             std::span<const FieldDescriptor> fields,
                             std::uint8_t& keyFieldCount) const;
  void CompleteFullTextIndex(IndexDescriptor& index, std::span<const FieldDescriptor> fields) const;

  TDataEngine& engine_;
  std::string tableName_;
  std::string location_;
};

// The primary of slot 0 made complete: name cleared, unique; no key fields
// make it the RecordID default (key size 5).
void CompletePrimaryIndex(IndexDescriptor& index);

// Field and index names compare with ASCII letters in either case alike.
bool SameName(std::string_view a, std::string_view b);

// A field or index name may start with A-Z, a-z, "_" or a character 128-254.
bool IsValidNameStart(char first);

// Trimmed of blanks at both ends and cut to `room` characters.
std::string TrimDefinitionName(const std::string& name, std::size_t room);

}  // namespace korvel
