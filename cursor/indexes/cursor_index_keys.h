#pragma once

// The indexes of an open cursor's table as the fill pass, the index
// operations and the record writes use them: a key built from a record
// buffer for any slot, and that slot's B+tree over the cursor's pages. Each
// slot's layout is made from its descriptor on first use and kept while the
// table's descriptors stay as they were: once their version moves (an index
// added, deleted or redefined, the descriptors read again) or the cursor
// stands on another table, every slot is made again on its next use. Forget
// drops one slot's tree.
//
// Invariants (CheckInvariants):
//  1. Every made slot was made for the recorded table at the recorded
//     descriptors version (so a table is recorded whenever a slot is made).

#include <array>
#include <cstdint>
#include <memory>

#include "cursor/indexes/index_fill.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataCursor;
class TDataTable;
class TIndexTree;
struct TInsertPlace;

class TCursorIndexKeys final : public IIndexKeyAccess {
 public:
  explicit TCursorIndexKeys(TDataCursor& cursor);
  ~TCursorIndexKeys() override;
  TCursorIndexKeys(const TCursorIndexKeys&) = delete;
  TCursorIndexKeys& operator=(const TCursorIndexKeys&) = delete;

  void BuildKey(std::uint8_t slot, const std::uint8_t* record, std::uint8_t* key) override;
  [[nodiscard]] bool KeyExists(std::uint8_t slot, const std::uint8_t* key) override;
  void InsertKey(std::uint8_t slot, const std::uint8_t* key, std::int32_t record) override;
  // The same two, the insert starting where the look-up found the key's
  // place (cursor/btree/index_tree.h) instead of descending again.
  [[nodiscard]] bool KeyExists(std::uint8_t slot, const std::uint8_t* key, TInsertPlace& place);
  void InsertKey(std::uint8_t slot, const std::uint8_t* key, std::int32_t record,
                 const TInsertPlace& place);
  void DeleteKey(std::uint8_t slot, const std::uint8_t* key) override;
  // Every slot builds in bulk (cursor/btree/bulk_build.h).
  [[nodiscard]] bool CanBuildInBulk(std::uint8_t slot) override;
  std::size_t KeyLength(std::uint8_t slot) override;
  int CompareKeys(std::uint8_t slot, const std::uint8_t* a, const std::uint8_t* b) override;
  [[nodiscard]] bool ComparesBytewise(std::uint8_t slot) override;
  void BuildInBulk(std::uint8_t slot, std::span<const std::uint8_t* const> keys,
                   std::span<const std::int32_t> records) override;

  // Every page of the slot's tree goes to the free chain; its root is 0.
  void FreeAllPages(std::uint8_t slot);
  // The slot's tree (made on first use).
  TIndexTree& Tree(std::uint8_t slot);
  void Forget(std::uint8_t slot);
  // Slots made now (after the last check against the descriptors).
  std::size_t MadeSlots() const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  struct TSlotTree;
  TSlotTree& Slot(std::uint8_t slot);
  // Drops every made slot when the table or its descriptors moved on.
  void ForgetWhenStale();

  TDataCursor& cursor_;
  std::array<std::unique_ptr<TSlotTree>, kIndexSlotCount> slots_;
  const TDataTable* madeFor_ = nullptr;
  std::uint64_t madeAtVersion_ = 0;
};

}  // namespace korvel
