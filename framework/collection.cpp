/*
 * Keeps an ordered list of items that the collection creates and owns, and reports changes to
 * descendants through Notify and Update. Adding, clearing and assigning are built on Insert and
 * Delete, so ids and notices are handled in those two places. Changes pass through Changed, which
 * reaches Update only while no BeginUpdate is open; the EndUpdate closing the outermost batch then
 * reports once for the whole list. The definition list turns Update into calls to its data set and
 * to OnUpdate.
 */
#include "framework/collection.h"

#include <stdexcept>

#include "foundation/sql_literals.h"

#include "framework/data_set.h"
#include "framework/strings.h"

namespace korvel {

// Searches by address, so the cost grows with the list; -1 means that no collection holds the
// item.
int TCollectionItem::Index() const {
  if (collection_ == nullptr) return -1;
  for (int i = 0; i < collection_->Count(); ++i) {
    if (collection_->items_[static_cast<std::size_t>(i)].get() == this) return i;
  }
  return -1;
}

void TCollectionItem::SetIndex(int index) {
  if (collection_ == nullptr) return;
  int current = Index();
  if (index < 0) index = 0;
  // Targets outside the list are pulled to the nearest end: with three items, 10 becomes 2 and -4
  // becomes 0.
  if (index >= collection_->Count()) index = collection_->Count() - 1;
  if (current != index) {
    collection_->MoveItem(current, index);
    Changed(true);
  }
}

std::string TCollectionItem::DisplayName() const { return ""; }

void TCollectionItem::Assign(const TCollectionItem& source) {
  if (!source.AssignTo(*this)) RaiseConvertError("Cannot assign an item of another kind");
}

void TCollectionItem::Changed(bool allItems) {
  // While a batch is open the single item is not remembered; the closing EndUpdate reports the
  // whole list instead.
  if (collection_ == nullptr || collection_->updateCount_ != 0) return;
  collection_->Update(allItems ? nullptr : this);
}

TCollection::~TCollection() {
  // Items go without notifications: the owner is going too.
  items_.clear();
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int index) {
  if (index < 0 || index > Count()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  std::unique_ptr<TCollectionItem> item = CreateItem();
  item->collection_ = this;
  // The counter only grows, so a deleted id is not reused: after 0, 1, 2 and the deletion of 1,
  // the next item gets 3.
  item->id_ = nextId_++;
  TCollectionItem* raw = item.get();
  items_.insert(items_.begin() + index, std::move(item));
  Notify(raw, TCollectionNotification::cnAdded);
  Changed();
  return raw;
}

void TCollection::Delete(int index) {
  TCollectionItem* item = Items(index);
  // Notify must come first, while the item is still alive and in its place; the erase destroys it.
  Notify(item, TCollectionNotification::cnDeleting);
  items_.erase(items_.begin() + index);
  Changed();
}

void TCollection::Clear() {
  if (items_.empty()) return;
  BeginUpdate();
  try {
    while (!items_.empty()) Delete(Count() - 1);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

TCollectionItem* TCollection::Items(int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<std::size_t>(index)].get();
}

TCollectionItem* TCollection::FindItemID(int id) const {
  for (const auto& item : items_) {
    if (item->id_ == id) return item.get();
  }
  return nullptr;
}

void TCollection::Assign(const TCollection& source) {
  if (&source == this) return;
  BeginUpdate();
  try {
    Clear();
    for (int i = 0; i < source.Count(); ++i) Add()->Assign(*source.Items(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// The target is the item's final position: moving 0 to 2 in A, B, C, D first leaves B, C, D, then
// gives B, C, A, D.
void TCollection::MoveItem(int from, int to) {
  auto item = std::move(items_[static_cast<std::size_t>(from)]);
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, std::move(item));
}

void TCollection::BeginUpdate() { ++updateCount_; }

void TCollection::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored, so the count cannot go negative.
  if (updateCount_ == 0) return;
  --updateCount_;
  Changed();
}

void TCollection::Changed() {
  if (updateCount_ == 0) Update(nullptr);
}

void TCollection::CheckInvariants() const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->collection_ != this) throw std::logic_error("item names another collection");
    if (items_[i]->Index() != static_cast<int>(i)) throw std::logic_error("item index out of step");
    if (items_[i]->id_ >= nextId_) throw std::logic_error("item id not yet handed out");
    for (std::size_t j = i + 1; j < items_.size(); ++j) {
      if (items_[i]->id_ == items_[j]->id_) throw std::logic_error("duplicate item id");
    }
  }
}

void TNamedItem::SetName(const std::string& name) {
  // Compared exactly, so a change of case alone is still reported, although Find ignores case.
  if (name == name_) return;
  name_ = name;
  Changed(false);
}

TDefCollection::TDefCollection(TDataSet* dataSet, TComponent* owner) : TCollection(owner), dataSet_(dataSet) {}

TNamedItem* TDefCollection::Find(std::string_view name) const {
  int index = IndexOf(name);
  // The cast is unchecked, so CreateItem of a descendant must make TNamedItem objects.
  return index < 0 ? nullptr : static_cast<TNamedItem*>(Items(index));
}

int TDefCollection::IndexOf(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    if (SameText(static_cast<TNamedItem*>(Items(i))->Name(), name)) return i;
  }
  return -1;
}

void TDefCollection::GetItemNames(TStrings& list) const {
  list.BeginUpdate();
  try {
    list.Clear();
    for (int i = 0; i < Count(); ++i) list.Add(static_cast<TNamedItem*>(Items(i))->Name());
  } catch (...) {
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
}

void TDefCollection::UpdateDefs(const std::function<void()>& method) {
  if (updated_) return;
  // Stays raised until after EndUpdate, whose Update call would otherwise report this refill to
  // the data set as a change; OnUpdate still runs. If the method throws, updated_ stays false and
  // the next call tries again.
  ++internalUpdateCount_;
  BeginUpdate();
  try {
    method();
  } catch (...) {
    EndUpdate();
    --internalUpdateCount_;
    throw;
  }
  EndUpdate();
  --internalUpdateCount_;
  updated_ = true;
}

void TDefCollection::Update(TCollectionItem* item) {
  (void)item;
  // A change that the data set did not make itself is news to it.
  if (dataSet_ != nullptr && internalUpdateCount_ == 0) dataSet_->DefChanged(this);
  if (OnUpdate) OnUpdate(*this);
}

}  // namespace korvel
