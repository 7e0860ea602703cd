/*
 * Makes the layout, page store and tree of an index slot when the slot is first needed, and runs
 * the key operations on them. Nearly every operation goes through Slot, which first drops all made
 * slots if the table or its descriptors version has changed, then returns the kept entry or builds
 * a new one. Records become keys through the slot's layout; look-ups, inserts and deletes go to
 * its tree, while a bulk build works on the layout and store directly.
 */
#include "cursor/indexes/cursor_index_keys.h"

#include <algorithm>
#include <stdexcept>

#include "cursor/btree/bulk_build.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/index_key_builder.h"
#include "storage/engine/data_engine.h"

namespace korvel {

// Members are destroyed in reverse order, so the tree goes before the store and layout it was made
// from. Each entry lives on the heap and never moves while it is kept.
struct TCursorIndexKeys::TSlotTree {
  TIndexKeyLayout Layout;
  std::unique_ptr<TCursorPageStore> Store;
  std::unique_ptr<TIndexTree> Tree;
};

TCursorIndexKeys::TCursorIndexKeys(TDataCursor& cursor) : cursor_(cursor) {}

// Defined here because destroying the slots needs the complete TSlotTree, which the header only
// declares.
TCursorIndexKeys::~TCursorIndexKeys() = default;

void TCursorIndexKeys::ForgetWhenStale() {
  const TDataTable* table = cursor_.Table();
  const std::uint64_t version = table != nullptr ? table->IndexDescriptorsVersion() : 0;
  // Both parts are compared: two tables may carry the same version number, and one table's version
  // moves when its indexes change.
  if (table == madeFor_ && version == madeAtVersion_) return;
  for (std::unique_ptr<TSlotTree>& entry : slots_) entry.reset();
  madeFor_ = table;
  madeAtVersion_ = version;
}

TCursorIndexKeys::TSlotTree& TCursorIndexKeys::Slot(std::uint8_t slot) {
  if (slot >= kIndexSlotCount) cursor_.RaiseTableError(KORVEL_INVALIDINDEXNAME, std::to_string(slot));
  ForgetWhenStale();
  std::unique_ptr<TSlotTree>& entry = slots_[slot];
  if (entry) return *entry;
  TDataTable& table = *cursor_.Table();
  auto made = std::make_unique<TSlotTree>();
  const auto locale = static_cast<std::uint32_t>(table.GetLocaleID());
  // Without a locale the order stays null and no sort order is fetched from the engine.
  const TCollationOrder* order = nullptr;
  if (locale != 0) order = &cursor_.Engine().GetLocaleSortOrder(locale);
  if (const ErrorCode code = MakeKeyLayout(slot, table.GetIndexDescriptor(slot),
                                           table.GetTableFields(), locale, order, made->Layout);
      code != KORVEL_NONE) {
    cursor_.RaiseTableError(code, "index slot " + std::to_string(slot));
  }
  made->Store = std::make_unique<TCursorPageStore>(cursor_, slot);
  made->Tree = std::make_unique<TIndexTree>(made->Layout, *made->Store);
  // The entry is stored only once it is complete, so an exception on the way leaves the slot empty
  // and the next use starts afresh.
  entry = std::move(made);
  return *entry;
}

// The reference lasts until the slot is dropped, by Forget or by a later call on any slot that
// finds the descriptors changed.
TIndexTree& TCursorIndexKeys::Tree(std::uint8_t slot) { return *Slot(slot).Tree; }

// A slot out of range is ignored here, whereas Slot raises an error for it.
void TCursorIndexKeys::Forget(std::uint8_t slot) {
  if (slot < kIndexSlotCount) slots_[slot].reset();
}

std::size_t TCursorIndexKeys::MadeSlots() const {
  return static_cast<std::size_t>(std::count_if(
      slots_.begin(), slots_.end(), [](const std::unique_ptr<TSlotTree>& e) { return e != nullptr; }));
}

void TCursorIndexKeys::CheckInvariants() const {
  if (MadeSlots() > 0 && madeFor_ == nullptr)
    throw std::logic_error("TCursorIndexKeys 1: slots made for no table");
}

// The record must hold the cursor's full record size, and the key buffer must have room for
// kKeyBufferSize bytes even when the slot's keys are shorter.
void TCursorIndexKeys::BuildKey(std::uint8_t slot, const std::uint8_t* record, std::uint8_t* key) {
  const TSlotTree& entry = Slot(slot);
  BuildIndexKey(entry.Layout, std::span<const TCursorFieldDef>(cursor_.OwnFieldDefs()),
                std::span<const std::uint8_t>(record, cursor_.RecordSize()),
                std::span<std::uint8_t>(key, kKeyBufferSize));
}

bool TCursorIndexKeys::KeyExists(std::uint8_t slot, const std::uint8_t* key) {
  return Slot(slot).Tree->KeyExists(key);
}

void TCursorIndexKeys::InsertKey(std::uint8_t slot, const std::uint8_t* key, std::int32_t record) {
  Slot(slot).Tree->InsertIndexKey(key, record);
}

bool TCursorIndexKeys::KeyExists(std::uint8_t slot, const std::uint8_t* key,
                                 TInsertPlace& place) {
  return Slot(slot).Tree->KeyExists(key, place);
}

void TCursorIndexKeys::InsertKey(std::uint8_t slot, const std::uint8_t* key, std::int32_t record,
                                 const TInsertPlace& place) {
  Slot(slot).Tree->InsertIndexKey(key, record, place);
}

void TCursorIndexKeys::DeleteKey(std::uint8_t slot, const std::uint8_t* key) {
  Slot(slot).Tree->DeleteIndexKey(key);
}

bool TCursorIndexKeys::CanBuildInBulk(std::uint8_t slot) {
  (void)Slot(slot);
  return true;
}

std::size_t TCursorIndexKeys::KeyLength(std::uint8_t slot) { return Slot(slot).Layout.KeyLength; }

int TCursorIndexKeys::CompareKeys(std::uint8_t slot, const std::uint8_t* a, const std::uint8_t* b) {
  // Called for every comparison of a sort: a made slot is used directly.
  const TIndexKeyLayout& layout =
      slot < kIndexSlotCount && slots_[slot] ? slots_[slot]->Layout : Slot(slot).Layout;
  return CompareIndexKeys(layout, a, b, layout.KeyLength);
}

bool TCursorIndexKeys::ComparesBytewise(std::uint8_t slot) {
  // The qualifier is needed: inside the class the plain name finds this method, not the free
  // function.
  return korvel::ComparesBytewise(Slot(slot).Layout);
}

void TCursorIndexKeys::BuildInBulk(std::uint8_t slot, std::span<const std::uint8_t* const> keys,
                                   std::span<const std::int32_t> records) {
  TSlotTree& entry = Slot(slot);
  TIndexBulkBuild build(entry.Layout, *entry.Store);
  // The two spans run in parallel, keys[i] with records[i], so there must be at least as many
  // records as keys. Keys are added in the order given, without sorting.
  for (std::size_t i = 0; i < keys.size(); ++i) build.Add(keys[i], records[i]);
  build.Finish();
}

void TCursorIndexKeys::FreeAllPages(std::uint8_t slot) { Slot(slot).Tree->FreeAllPages(); }

}  // namespace korvel
