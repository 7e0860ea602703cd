#pragma once

// TStrings / TStringList: the framework's list of texts, each with an
// optional object pointer (not owned).
//
// TStringList compares without regard to case unless CaseSensitive is set
// (the default locale's ordering). A sorted list keeps its order on every
// insertion; Insert at a position and Put are refused on it. Duplicates
// decides what Add does with a text already present in a sorted list.
//
// Invariants (TStringList::CheckInvariants):
//  1. A sorted list is in CompareStrings order.
//  2. A sorted list with dupIgnore or dupError holds no two equal texts.
//  3. The update count is never negative.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/locale_collation.h"

namespace korvel {

class EStringListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// TDuplicates (dupIgnore, dupAccept, dupError) is the engine's own.

class TStrings {
 public:
  virtual ~TStrings() = default;

  virtual int Count() const = 0;
  virtual std::string Get(int index) const = 0;
  // Get into a string the caller keeps, reusing its room (a loop over
  // many lines then allocates nothing per line).
  virtual void GetInto(int index, std::string& text) const { text = Get(index); }
  virtual void Put(int index, const std::string& text) = 0;
  virtual void* GetObject(int index) const = 0;
  virtual void PutObject(int index, void* object) = 0;
  virtual void Insert(int index, const std::string& text) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;

  // Appends (a sorted list puts it in place); answers the index.
  virtual int Add(const std::string& text);
  int AddObject(const std::string& text, void* object);
  void AddStrings(const TStrings& other);
  void Assign(const TStrings& other);
  // Index of the first text equal to `text` (by the list's comparison), -1.
  virtual int IndexOf(std::string_view text) const;
  int IndexOfObject(const void* object) const;
  std::string operator[](int index) const { return Get(index); }

  // The texts each followed by a line break; setting splits at CR, LF or
  // CR LF (a trailing break adds no empty line).
  std::string Text() const;
  void SetText(std::string_view text);
  // Texts separated by commas; a text with a blank, comma or quote is
  // written in double quotes with inner quotes doubled.
  std::string CommaText() const;
  void SetCommaText(std::string_view text);

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return updateCount_; }

 protected:
  // Called when the update count moves between 0 and 1.
  virtual void SetUpdateState(bool updating) { (void)updating; }
  // The comparison used by IndexOf (exact here).
  virtual int CompareStrings(std::string_view a, std::string_view b) const;

  int updateCount_ = 0;
};

class TStringList : public TStrings {
 public:
  using TNotifyEvent = std::function<void(TStringList&)>;
  using TCompareFunction = std::function<int(const TStringList&, int, int)>;

  TStringList() = default;

  int Count() const override { return static_cast<int>(items_.size()); }
  std::string Get(int index) const override;
  void GetInto(int index, std::string& text) const override;
  void Put(int index, const std::string& text) override;
  void* GetObject(int index) const override;
  void PutObject(int index, void* object) override;
  void Insert(int index, const std::string& text) override;
  void Delete(int index) override;
  void Clear() override;
  int Add(const std::string& text) override;
  int IndexOf(std::string_view text) const override;

  // Binary search of a sorted list: true on a hit with `index` at the first
  // match (unless duplicates are accepted: any match), else where the text
  // would go.
  virtual bool Find(std::string_view text, int& index) const;
  virtual void Sort();
  void CustomSort(const TCompareFunction& compare);
  void Exchange(int index1, int index2);

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool caseSensitive);

  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

  void CheckInvariants() const;

 protected:
  int CompareStrings(std::string_view a, std::string_view b) const override;
  void SetUpdateState(bool updating) override;
  void Changed();
  void Changing();

 private:
  struct TItem {
    std::string text;
    void* object = nullptr;
  };
  void CheckIndex(int index, bool allowEnd) const;
  void InsertItem(int index, const std::string& text, void* object);

  std::vector<TItem> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = dupIgnore;
  bool caseSensitive_ = false;
};

// Equal texts ignoring case (the default locale's upper-case mapping).
bool SameText(std::string_view a, std::string_view b);

}  // namespace korvel
