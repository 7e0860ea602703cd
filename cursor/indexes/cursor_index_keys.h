#pragma once

// The indexes of an open cursor's table as the fill pass and the index
// operations use them: a key built from a record buffer for any slot, and
// that slot's B+tree over the cursor's pages. Each slot's layout is made
// from its descriptor on first use; after a descriptor changes the object
// is made anew (Forget drops one slot's tree).

#include <array>
#include <cstdint>
#include <memory>

#include "cursor/indexes/index_fill.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataCursor;
class TIndexTree;

class TCursorIndexKeys final : public IIndexKeyAccess {
 public:
  explicit TCursorIndexKeys(TDataCursor& cursor);
  ~TCursorIndexKeys() override;
  TCursorIndexKeys(const TCursorIndexKeys&) = delete;
  TCursorIndexKeys& operator=(const TCursorIndexKeys&) = delete;

  void BuildKey(std::uint8_t slot, const std::uint8_t* record, std::uint8_t* key) override;
  [[nodiscard]] bool KeyExists(std::uint8_t slot, const std::uint8_t* key) override;
  void InsertKey(std::uint8_t slot, const std::uint8_t* key, std::int32_t record) override;
  void DeleteKey(std::uint8_t slot, const std::uint8_t* key) override;
  // Every slot builds in bulk (cursor/btree/bulk_build.h).
  [[nodiscard]] bool CanBuildInBulk(std::uint8_t slot) override;
  std::size_t KeyLength(std::uint8_t slot) override;
  int CompareKeys(std::uint8_t slot, const std::uint8_t* a, const std::uint8_t* b) override;
  void BuildInBulk(std::uint8_t slot, std::span<const std::uint8_t* const> keys,
                   std::span<const std::int32_t> records) override;

  // Every page of the slot's tree goes to the free chain; its root is 0.
  void FreeAllPages(std::uint8_t slot);
  // The slot's tree (made on first use).
  TIndexTree& Tree(std::uint8_t slot);
  void Forget(std::uint8_t slot);

 private:
  struct TSlotTree;
  TSlotTree& Slot(std::uint8_t slot);

  TDataCursor& cursor_;
  std::array<std::unique_ptr<TSlotTree>, kIndexSlotCount> slots_;
};

}  // namespace korvel
