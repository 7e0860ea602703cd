/*
 * Decides whether a new index definition can be accepted, fills in its computed fields, and finds
 * index slots by name. CompleteAddedIndex adds up the key bytes field by field, tests the sum
 * against the size limits and writes to the descriptor last, so a refusal leaves it untouched.
 * Both name lookups end in one loop that reads definitions through a callback, which lets it run
 * without a table.
 */
#include "cursor/indexes/index_definition_rules.h"

#include <algorithm>

#include "foundation/locale_collation.h"
#include "storage/table/data_table.h"

namespace korvel {
namespace {

constexpr char kPrimaryDisplayName[] = "Primary";
constexpr std::uint32_t kRecordIdKeyBytes = 5;
constexpr std::uint32_t kRecordHashKeyBytes = 17;

const FieldDescriptor* FieldByNumber(std::span<const FieldDescriptor> fields,
                                     std::int16_t number) {
  for (const FieldDescriptor& field : fields) {
    if (field.Number == number) return &field;
  }
  return nullptr;
}

}  // namespace

std::string_view TrimIndexName(std::string_view name) {
  const std::size_t first = name.find_first_not_of(' ');
  // A name of blanks only gives an empty view; without this test, substr would be called with npos
  // and throw. The result points into the caller's characters and must not outlive them.
  if (first == std::string_view::npos) return {};
  const std::size_t last = name.find_last_not_of(' ');
  return name.substr(first, last - first + 1);
}

std::string AddedIndexDisplayName(const IndexDescriptor& index, bool primary) {
  return primary ? std::string(kPrimaryDisplayName) : index.Name;
}

ErrorCode CompleteAddedIndex(IndexDescriptor& index, bool primary,
                             std::span<const FieldDescriptor> fields, std::uint32_t pageSize,
                             std::string& badField) {
  badField.clear();
  std::uint32_t sum = 0;
  std::uint8_t count = 0;
  for (std::uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const std::int16_t number = index.FieldNumbers[i];
    // The first 0 ends the list, so field numbers after a gap are not looked at.
    if (number == 0) break;
    ++count;
    if (number == kRecordIdFieldNumber) {
      sum += kRecordIdKeyBytes;
      continue;
    }
    if (number == kRecordHashFieldNumber) {
      sum += kRecordHashKeyBytes;
      continue;
    }
    const FieldDescriptor* field = FieldByNumber(fields, number);
    if (field == nullptr) {
      badField = std::to_string(number);
      return KORVEL_INVALIDIDXDESC;
    }
    if (field->DataType == field_type::kBlob) {
      badField = field->Name;
      return KORVEL_SEARCHCOLREQD;
    }
    sum += FieldKeySize(field->DataType, field->SubType, field->DeclaredSize) + 1u;
  }
  // The comparison keeps the unsigned subtraction from wrapping on a tiny page size. With
  // 4096-byte pages the limit is (4096 - 13) / 3 = 1361.
  const std::uint32_t pageLimit =
      pageSize > kIndexPageHeaderSize ? (pageSize - kIndexPageHeaderSize) / 3 : 0;
  if (sum > kMaxKeySize || sum > pageLimit) return KORVEL_INVALIDKEY;
  if (!primary && sum == 0) return KORVEL_INVALIDKEY;
  // Unique must be set before the key size is worked out, or a primary index would be given the
  // suffix. A RecordID key alone takes 5 bytes when unique and 5 + 4 = 9 when not.
  if (primary) index.Unique = true;
  index.KeyFieldCount = count;
  index.KeySize = static_cast<std::uint16_t>(sum + (index.Unique ? 0 : kKeySuffixSize));
  return KORVEL_NONE;
}

std::int32_t FindIndexSlotByName(const TDataTable& table, std::string_view name) {
  // The lambda's reference return type is spelled out because it would otherwise return a copy of
  // each descriptor.
  return FindIndexSlotByName(
      table.GetIndexCount(),
      [&](std::uint32_t slot) -> const IndexDescriptor& { return table.GetIndexDescriptor(slot); },
      name);
}

std::int32_t FindIndexSlotByName(std::int32_t secondaryCount,
                                 const std::function<const IndexDescriptor&(std::uint32_t)>& slotIndex,
                                 std::string_view name) {
  const std::string_view wanted = TrimIndexName(name);
  const std::int32_t count =
      std::min<std::int32_t>(secondaryCount, static_cast<std::int32_t>(kMaxSecondaryIndexes));
  // Slot 0 is the primary index, hence the <=: two secondary indexes mean slots 0, 1 and 2. The
  // lowest matching slot wins.
  for (std::int32_t slot = 0; slot <= count; ++slot) {
    const std::string& stored = slotIndex(static_cast<std::uint32_t>(slot)).Name;
    if (CompareNames(TrimIndexName(stored), wanted) == 0) return slot;
  }
  return -1;
}

}  // namespace korvel
