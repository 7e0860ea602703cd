/*
 * Plans the definition of a table copy and moves record values from the old layout to the new one.
 * PlanTableCopy renumbers the fields it keeps and rewrites the index key lists through a map of
 * old to new numbers. PairFieldsByName then matches the two field lists once, and CopyRecordValues
 * uses that pairing for a record. The plan's fields still carry the source's offsets, so
 * CopyRecordValues needs target descriptors whose offsets were assigned for the new table.
 */
#include "cursor/tables/table_copy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

#include "cursor/tables/table_definitions.h"

namespace korvel {
namespace {

// Old field number -> new one; RecordID and RecordHash map to themselves.
using NumberMap = std::map<std::int16_t, std::int16_t>;

// Rewrites the key field numbers; false when one of them was not copied.
bool RemapKeyFields(IndexDescriptor& index, const NumberMap& numbers) {
  // The list ends at the first zero. Numbers are rewritten in place, so a false result can leave
  // the descriptor half rewritten; callers pass a local copy and drop it.
  for (std::uint32_t i = 0; i < kMaxKeyFields && index.FieldNumbers[i] != 0; ++i) {
    const std::int16_t number = index.FieldNumbers[i];
    if (number == kRecordIdFieldNumber || number == kRecordHashFieldNumber) continue;
    const auto found = numbers.find(number);
    if (found == numbers.end()) return false;
    index.FieldNumbers[i] = found->second;
  }
  return true;
}

}  // namespace

void TCopyPlan::CheckInvariants() const {
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    // With field n at position n - 1, the key check below can test a plain range instead of
    // searching the fields.
    if (Fields[i].Number != static_cast<std::int16_t>(i + 1)) {
      throw std::logic_error("copy plan: fields not numbered by position");
    }
    if (Fields[i].Computed) throw std::logic_error("copy plan: a computed field");
  }
  if (SecondaryCount > kMaxSecondaryIndexes) {
    throw std::logic_error("copy plan: too many secondary indexes");
  }
  for (std::uint32_t slot = SecondaryCount + 1; slot < kFullTextSlot; ++slot) {
    if (!(Indexes[slot] == IndexDescriptor{})) {
      throw std::logic_error("copy plan: a slot past the count is used");
    }
  }
  const auto fieldCount = static_cast<std::int16_t>(Fields.size());
  auto checkKeys = [&](const IndexDescriptor& index, bool text) {
    bool ended = false;
    for (std::int16_t number : index.FieldNumbers) {
      // Zeros may only trail: the list 3, 0, 5 throws at the 5.
      if (number == 0) {
        ended = true;
        continue;
      }
      if (ended) throw std::logic_error("copy plan: a gap in a key field list");
      const bool pseudo = number == kRecordIdFieldNumber || number == kRecordHashFieldNumber;
      if (!(number >= 1 && number <= fieldCount) && !(pseudo && !text)) {
        throw std::logic_error("copy plan: a key field that is not copied");
      }
    }
  };
  for (std::uint32_t slot = 0; slot <= SecondaryCount; ++slot) checkKeys(Indexes[slot], false);
  checkKeys(Indexes[kFullTextSlot], true);
}

TCopyPlan PlanTableCopy(std::span<const TCopySourceField> source, const IndexDescriptorSet& indexes,
                        std::uint32_t secondaryCount, bool copyIndexes) {
  TCopyPlan plan;
  NumberMap numbers;
  for (const TCopySourceField& field : source) {
    if (field.HashExcluded) continue;
    FieldDescriptor copy = field.Field;
    // Numbers count the kept fields: with source fields 1, 2, 3 and 2 excluded, the map becomes 1
    // to 1 and 3 to 2.
    copy.Number = static_cast<std::int16_t>(plan.Fields.size() + 1);
    copy.Computed = false;
    numbers[field.Field.Number] = copy.Number;
    plan.Fields.push_back(copy);
  }
  if (!copyIndexes) return plan;

  IndexDescriptor primary = indexes[0];
  // If a key field was left out, slot 0 stays empty, which CompletePrimaryIndex later turns into
  // the RecordID default.
  if (RemapKeyFields(primary, numbers)) plan.Indexes[0] = primary;
  const std::uint32_t count = std::min(secondaryCount, kMaxSecondaryIndexes);
  for (std::uint32_t slot = 1; slot <= count; ++slot) {
    IndexDescriptor index = indexes[slot];
    if (!RemapKeyFields(index, numbers)) continue;
    // Kept indexes close up, so no empty slot lies within the count: if slot 2 of 3 is dropped,
    // slot 3 lands in slot 2.
    plan.Indexes[++plan.SecondaryCount] = index;
  }
  // The full-text index keeps the fields that came along.
  IndexDescriptor text = indexes[kFullTextSlot];
  std::array<std::int16_t, kMaxKeyFields> kept{};
  std::size_t keptCount = 0;
  for (std::uint32_t i = 0; i < kMaxKeyFields && text.FieldNumbers[i] != 0; ++i) {
    // A missing field costs only its own entry here, not the whole index, and packing the rest
    // keeps the list free of gaps.
    const auto found = numbers.find(text.FieldNumbers[i]);
    if (found != numbers.end()) kept[keptCount++] = found->second;
  }
  text.FieldNumbers = kept;
  text.KeyFieldCount = static_cast<std::uint8_t>(keptCount);
  plan.Indexes[kFullTextSlot] = keptCount > 0 ? text : IndexDescriptor{};
  return plan;
}

std::vector<std::int32_t> PairFieldsByName(std::span<const FieldDescriptor> source,
                                           std::span<const FieldDescriptor> target) {
  std::vector<std::int32_t> pairing(target.size(), -1);
  for (std::size_t t = 0; t < target.size(); ++t) {
    for (std::size_t s = 0; s < source.size(); ++s) {
      if (SameName(source[s].Name, target[t].Name)) {
        pairing[t] = static_cast<std::int32_t>(s);
        break;
      }
    }
  }
  return pairing;
}

void CopyRecordValues(std::span<const std::int32_t> pairing,
                      std::span<const FieldDescriptor> sourceFields, const std::uint8_t* source,
                      std::span<const FieldDescriptor> targetFields, std::uint8_t* target) {
  // RecordID and RecordHash.
  std::memcpy(target + kRecordIdOffset, source + kRecordIdOffset,
              kRecordPrefixSize - kRecordIdOffset);
  for (std::size_t t = 0; t < targetFields.size() && t < pairing.size(); ++t) {
    const FieldDescriptor& to = targetFields[t];
    std::uint8_t* out = target + to.Offset;
    // An unpaired target field keeps what the record already holds, its default.
    if (pairing[t] < 0 || static_cast<std::size_t>(pairing[t]) >= sourceFields.size()) continue;
    const FieldDescriptor& from = sourceFields[static_cast<std::size_t>(pairing[t])];
    const std::uint8_t* in = source + from.Offset;
    const bool isNull = in[0] == 0;
    if (isNull || to.DataType == field_type::kBlob || from.DataType != to.DataType) {
      std::memset(out, 0, std::size_t{to.StoredSize} + 1);
      continue;
    }
    // Clearing the whole field first leaves zeros behind a shorter value: 10 stored bytes copied
    // into 20 leave the last 10 zero. The extra byte is the null flag in front of the value.
    std::memset(out, 0, std::size_t{to.StoredSize} + 1);
    out[0] = 1;
    std::memcpy(out + 1, in + 1, std::min(from.StoredSize, to.StoredSize));
  }
}

}  // namespace korvel
