/*
 * Hands out auto-increment values and RecordIDs before a write and moves the table's counters
 * after it. Each before step remembers what it gave, and the matching after step compares that
 * with the record, so the two must run as a pair around one write on the same object. The counters
 * in the store change only in the after steps.
 */
#include "cursor/fields/record_counters.h"

#include <stdexcept>

#include "foundation/ordered_keys.h"
#include "storage/format/little_endian.h"

namespace korvel {

namespace {

// Computed fields are left out because SetValue would not write them without force.
bool IsAutoInc(const FieldDescriptor& field) {
  return field.DataType == field_type::kInteger && field.SubType == field_subtype::kAutoInc &&
         !field.Computed;
}

// Guards the raw loads and stores of the RecordID, which go past TFieldValues and its length
// check.
void RequirePrefix(std::size_t size) {
  if (size < kRecordPrefixSize) throw std::out_of_range("record buffer too small");
}

}  // namespace

void TRecordCounters::AssignAutoIncBeforeWrite(std::span<std::uint8_t> record,
                                               const IRecordCounterStore& store) {
  // Drops what an earlier write left behind if it never reached its after step.
  autoIncTaken_.clear();
  if (!fields_.HasAutoInc()) return;
  // Read once, so all null auto-increment fields of one record get the same number: with the
  // counter at 7, two of them both get 8.
  const std::int32_t next = NextId(store.GetLastAutoInc());
  for (std::size_t i = 0; i < fields_.StoredCount(); ++i) {
    const FieldDescriptor& field = fields_.StoredAt(i);
    if (!IsAutoInc(field) || !values_.GetValue(field, record)) continue;
    std::uint8_t value[4];
    le::StoreI32(value, next);
    values_.SetValue(field, record, false, false, value, sizeof value);
    autoIncTaken_.push_back({i, next});
  }
}

std::int32_t TRecordCounters::AssignAutoIncAfterWrite(std::span<const std::uint8_t> record,
                                                      IRecordCounterStore& store) {
  std::int32_t counter = store.GetLastAutoInc();
  lastGenerated_.reset();
  if (fields_.HasAutoInc()) {
    // Values taken from the counter first: the counter follows them across
    // the wrap. Then the caller's values, which only raise it.
    for (const THandedOut& taken : autoIncTaken_) {
      if (taken.Index >= fields_.StoredCount()) continue;
      const FieldDescriptor& field = fields_.StoredAt(taken.Index);
      std::uint8_t value[4] = {};
      if (IsAutoInc(field) && !values_.GetValue(field, record, value) &&
          le::LoadI32(value) == taken.Value) {
        counter = taken.Value;
        lastGenerated_ = taken.Value;
      }
    }
    // With the counter at 7, a null field given 8 and another field holding the caller's 20, the
    // first loop sets 8 and this one raises it to 20, while LastGenerated stays 8.
    for (std::size_t i = 0; i < fields_.StoredCount(); ++i) {
      const FieldDescriptor& field = fields_.StoredAt(i);
      if (!IsAutoInc(field)) continue;
      std::uint8_t value[4] = {};
      if (values_.GetValue(field, record, value)) continue;
      const std::int32_t n = le::LoadI32(value);
      bool taken = false;
      for (const THandedOut& handed : autoIncTaken_)
        taken |= handed.Index == i && handed.Value == n;
      if (!taken && n > counter) counter = n;
    }
    store.SetLastAutoInc(counter);
  }
  autoIncTaken_.clear();
  return counter;
}

void TRecordCounters::AssignRecordIdBeforeWrite(std::span<std::uint8_t> record,
                                                const IRecordCounterStore& store,
                                                bool keepRecordIds) {
  RequirePrefix(record.size());
  // Cleared before the early return, so a kept RecordID is not matched against a number from an
  // earlier write.
  recordIdTaken_ = false;
  if (keepRecordIds) return;
  recordIdValue_ = NextId(store.GetLastRecordID());
  recordIdTaken_ = true;
  le::StoreI32(record.data() + kRecordIdOffset, recordIdValue_);
}

void TRecordCounters::AssignRecordIdAfterWrite(std::span<const std::uint8_t> record,
                                               IRecordCounterStore& store) {
  RequirePrefix(record.size());
  const std::int32_t id = le::LoadI32(record.data() + kRecordIdOffset);
  // An id that was handed out is stored even when smaller: after 2147483647 the record gets 1, the
  // counter becomes 1 and the next id is 2. A kept id goes to the other branch and can only raise
  // the counter.
  if (recordIdTaken_ && id == recordIdValue_) {
    store.SetLastRecordID(id);
  } else if (id > store.GetLastRecordID()) {
    store.SetLastRecordID(id);
  }
  recordIdTaken_ = false;
}

}  // namespace korvel
