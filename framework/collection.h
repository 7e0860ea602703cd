#pragma once

// TCollection / TCollectionItem: an owned, ordered list of items made by the
// collection itself (CreateItem), each with a stable ID. TNamedItem adds a
// name; TDefCollection is the base of the field, index and parameter
// definition lists: a data set, an "updated" flag and lookup by name
// (ignoring case).
//
// Invariants (CheckInvariants):
//  1. Every item names this collection, and Index() is its place in the list.
//  2. Item IDs are distinct and below the next ID to hand out.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class TCollection;
class TComponent;
class TDataSet;
class TStrings;

enum class TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollectionItem {
 public:
  TCollectionItem() = default;
  virtual ~TCollectionItem() = default;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection* Collection() const { return collection_; }
  int Index() const;
  // Moves the item within its collection.
  void SetIndex(int index);
  int ID() const { return id_; }
  virtual std::string DisplayName() const;
  // Copies what describes the item from another of its kind; otherwise asks
  // the source (AssignTo), and raises EConvertError ("Cannot assign an item
  // of another kind") when it cannot either.
  virtual void Assign(const TCollectionItem& source);
  // Fills `target` from this item; false when it does not know the kind.
  virtual bool AssignTo(TCollectionItem& target) const {
    (void)target;
    return false;
  }

 protected:
  // Tells the collection the item changed (allItems: the whole list).
  void Changed(bool allItems);

 private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
  int id_ = 0;
};

class TCollection {
 public:
  explicit TCollection(TComponent* owner = nullptr) : owner_(owner) {}
  virtual ~TCollection();
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  TComponent* Owner() const { return owner_; }
  TCollectionItem* Add();
  TCollectionItem* Insert(int index);
  void Delete(int index);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  // Raises std::out_of_range ("List index out of bounds (%d)").
  TCollectionItem* Items(int index) const;
  TCollectionItem* FindItemID(int id) const;
  // Replaces the items by copies of `source`'s.
  void Assign(const TCollection& source);

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return updateCount_; }

  void CheckInvariants() const;

 protected:
  virtual std::unique_ptr<TCollectionItem> CreateItem() = 0;
  // An item (or, with nullptr, the whole list) changed; called outside
  // updates.
  virtual void Update(TCollectionItem* item) { (void)item; }
  virtual void Notify(TCollectionItem* item, TCollectionNotification action) {
    (void)item;
    (void)action;
  }
  void Changed();

 private:
  friend class TCollectionItem;
  void MoveItem(int from, int to);

  TComponent* owner_;
  std::vector<std::unique_ptr<TCollectionItem>> items_;
  int nextId_ = 0;
  int updateCount_ = 0;
};

class TNamedItem : public TCollectionItem {
 public:
  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name);
  std::string DisplayName() const override { return name_; }

 private:
  std::string name_;
};

class TDefCollection : public TCollection {
 public:
  TDefCollection(TDataSet* dataSet, TComponent* owner);

  TDataSet* DataSet() const { return dataSet_; }
  bool Updated() const { return updated_; }
  void SetUpdated(bool updated) { updated_ = updated; }
  // The first item whose name equals `name` ignoring case, or nullptr.
  TNamedItem* Find(std::string_view name) const;
  int IndexOf(std::string_view name) const;
  void GetItemNames(TStrings& list) const;
  // Runs `method` to fill the definitions unless they are up to date, as one
  // update that does not count as a change by the user; then up to date.
  void UpdateDefs(const std::function<void()>& method);

  std::function<void(TDefCollection&)> OnUpdate;

 protected:
  void Update(TCollectionItem* item) override;

 private:
  TDataSet* dataSet_;
  bool updated_ = false;
  int internalUpdateCount_ = 0;
};

}  // namespace korvel
