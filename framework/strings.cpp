/*
 * Implements a text list in two layers: algorithms written against virtual primitives such as Get,
 * Insert and Clear, and a vector-backed list that adds sorting, duplicate handling and change
 * events. Each modification of the vector is bracketed by Changing and Changed, which stay silent
 * while an update is open. Bulk operations open an update, so listeners get one event before and
 * one after the whole batch. Lookup and insertion in a sorted list both rest on the binary search
 * in Find, which needs the items to be in CompareStrings order.
 */
#include "framework/strings.h"

#include <algorithm>

#include "foundation/locale_collation.h"

namespace korvel {

bool SameText(std::string_view a, std::string_view b) {
  // Mapping goes byte by byte, so texts of different length can't match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;  // equal bytes need no case mapping
    if (LocaleUpperChar(0, static_cast<unsigned char>(a[i])) !=
        LocaleUpperChar(0, static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// --- TStrings ---------------------------------------------------------------

int TStrings::Add(const std::string& text) {
  int index = Count();
  Insert(index, text);
  return index;
}

int TStrings::AddObject(const std::string& text, void* object) {
  int index = Add(text);
  // The index must come from Add, because a sorted list chooses the place itself. If Add ignored a
  // duplicate, the object replaces the one held by the existing item.
  PutObject(index, object);
  return index;
}

void TStrings::AddStrings(const TStrings& other) {
  BeginUpdate();
  try {
    for (int i = 0; i < other.Count(); ++i) AddObject(other.Get(i), other.GetObject(i));
  } catch (...) {
    // The update is closed on the error path too; otherwise the count would stay raised and later
    // changes would raise no events.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::Assign(const TStrings& other) {
  // Without this test, assigning a list to itself would clear the source before copying it.
  if (&other == this) return;
  BeginUpdate();
  try {
    Clear();
    AddStrings(other);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

int TStrings::CompareStrings(std::string_view a, std::string_view b) const { return a.compare(b); }

int TStrings::IndexOf(std::string_view text) const {
  for (int i = 0; i < Count(); ++i) {
    // The comparison is virtual, so a derived list searches by its own rules, for example ignoring
    // case.
    if (CompareStrings(Get(i), text) == 0) return i;
  }
  return -1;
}

int TStrings::IndexOfObject(const void* object) const {
  for (int i = 0; i < Count(); ++i) {
    if (GetObject(i) == object) return i;
  }
  return -1;
}

std::string TStrings::Text() const {
  std::string out;
  for (int i = 0; i < Count(); ++i) {
    out += Get(i);
    out += "\r\n";
  }
  return out;
}

void TStrings::SetText(std::string_view text) {
  BeginUpdate();
  try {
    Clear();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = start;
      while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
      Add(std::string(text.substr(start, end - start)));
      // CR and then LF are skipped as one break, while a lone one also counts: "a\r\n\nb" gives
      // "a", an empty text and "b".
      if (end < text.size() && text[end] == '\r') ++end;
      if (end < text.size() && text[end] == '\n') ++end;
      start = end;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::CommaText() const {
  std::string out;
  for (int i = 0; i < Count(); ++i) {
    if (i > 0) out += ',';
    std::string item = Get(i);
    // An empty text is quoted so that a list holding just one empty text differs from an empty
    // list.
    bool quote = item.empty();
    for (char c : item) {
      // The cast keeps bytes above 127 from turning negative where char is signed and passing for
      // blanks.
      if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"') quote = true;
    }
    if (!quote) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Blanks outside quotes separate texts just as commas do, so "a b" gives two items and "a,,b"
// gives three, the middle one empty. A quoted text with no closing quote runs to the end of the
// input.
void TStrings::SetCommaText(std::string_view text) {
  BeginUpdate();
  try {
    Clear();
    std::size_t i = 0;
    auto skipBlanks = [&] {
      while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    };
    skipBlanks();
    while (i < text.size()) {
      std::string item;
      if (text[i] == '"') {
        ++i;
        while (i < text.size()) {
          if (text[i] == '"') {
            // A doubled quote inside quotes stands for one quote character; a single one ends the
            // text.
            if (i + 1 < text.size() && text[i + 1] == '"') {
              item += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          item += text[i++];
        }
      } else {
        while (i < text.size() && text[i] != ',' && static_cast<unsigned char>(text[i]) > ' ') {
          item += text[i++];
        }
      }
      Add(item);
      skipBlanks();
      if (i < text.size() && text[i] == ',') {
        ++i;
        skipBlanks();
        // A comma at the very end still announces a text: "a," gives "a" and an empty one, which
        // the loop would not reach.
        if (i >= text.size()) Add("");
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::BeginUpdate() {
  // The state call comes before the increment, so if a handler raises here the count is still 0
  // and no update is left open.
  if (updateCount_ == 0) SetUpdateState(true);
  ++updateCount_;
}

void TStrings::EndUpdate() {
  // A surplus call is ignored, which keeps the count from going negative.
  if (updateCount_ == 0) return;
  --updateCount_;
  if (updateCount_ == 0) SetUpdateState(false);
}

// --- TStringList ------------------------------------------------------------

void TStringList::CheckIndex(int index, bool allowEnd) const {
  // With three items, reading accepts 0 to 2 and insertion also accepts 3, the place after the
  // last.
  int limit = allowEnd ? Count() : Count() - 1;
  if (index < 0 || index > limit) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  }
}

int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
  if (caseSensitive_) return LocaleCompareText(0, a, b, false);
  return LocaleCompareText(0, a, b, true);
}

void TStringList::Changed() {
  if (updateCount_ == 0 && OnChange) OnChange(*this);
}

void TStringList::Changing() {
  if (updateCount_ == 0 && OnChanging) OnChanging(*this);
}

// Fires the handlers directly. The count is 0 at both calls, before the first increment and after
// the last decrement.
void TStringList::SetUpdateState(bool updating) {
  if (updating) {
    if (OnChanging) OnChanging(*this);
  } else {
    if (OnChange) OnChange(*this);
  }
}

std::string TStringList::Get(int index) const {
  CheckIndex(index, false);
  return items_[static_cast<std::size_t>(index)].text;
}

void TStringList::GetInto(int index, std::string& text) const {
  CheckIndex(index, false);
  text = items_[static_cast<std::size_t>(index)].text;
}

void TStringList::Put(int index, const std::string& text) {
  if (sorted_) throw EStringListError("Operation not allowed on sorted list");
  CheckIndex(index, false);
  Changing();
  items_[static_cast<std::size_t>(index)].text = text;
  Changed();
}

void* TStringList::GetObject(int index) const {
  CheckIndex(index, false);
  return items_[static_cast<std::size_t>(index)].object;
}

void TStringList::PutObject(int index, void* object) {
  // Allowed on a sorted list, unlike Put, because objects play no part in the order.
  CheckIndex(index, false);
  Changing();
  items_[static_cast<std::size_t>(index)].object = object;
  Changed();
}

// Checks neither index nor order; callers must pass a position from 0 to Count that suits a sorted
// list.
void TStringList::InsertItem(int index, const std::string& text, void* object) {
  Changing();
  items_.insert(items_.begin() + index, TItem{text, object});
  Changed();
}

void TStringList::Insert(int index, const std::string& text) {
  if (sorted_) throw EStringListError("Operation not allowed on sorted list");
  CheckIndex(index, true);
  InsertItem(index, text, nullptr);
}

int TStringList::Add(const std::string& text) {
  if (!sorted_) {
    int index = Count();
    InsertItem(index, text, nullptr);
    return index;
  }
  int index = 0;
  if (Find(text, index)) {
    // The list stays untouched and no event is raised; the caller gets the index of the text
    // already there.
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) {
      throw EStringListError("String list does not allow duplicates");
    }
    // Accepted duplicates go after the equal ones, keeping insertion order.
    while (index < Count() && CompareStrings(items_[static_cast<std::size_t>(index)].text, text) == 0) {
      ++index;
    }
  }
  InsertItem(index, text, nullptr);
  return index;
}

void TStringList::Delete(int index) {
  CheckIndex(index, false);
  Changing();
  items_.erase(items_.begin() + index);
  Changed();
}

void TStringList::Clear() {
  // Clearing an empty list raises no events.
  if (items_.empty()) return;
  Changing();
  items_.clear();
  Changed();
}

int TStringList::IndexOf(std::string_view text) const {
  if (!sorted_) return TStrings::IndexOf(text);
  int index = 0;
  return Find(text, index) ? index : -1;
}

// Meaningful only while the items are in CompareStrings order. On a miss the index is the
// insertion point: "b" in "a", "c" gives 1.
bool TStringList::Find(std::string_view text, int& index) const {
  int low = 0;
  int high = Count() - 1;
  bool found = false;
  while (low <= high) {
    int mid = low + (high - low) / 2;
    int c = CompareStrings(items_[static_cast<std::size_t>(mid)].text, text);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) {
        found = true;
        // Setting low above high ends the loop at this match. With accepted duplicates the search
        // goes on to the left instead: "b" in "a", "b", "b", "c" gives 1, the first of the equals.
        if (duplicates_ != dupAccept) low = mid;
      }
    }
  }
  index = low;
  return found;
}

void TStringList::Sort() {
  CustomSort([](const TStringList& list, int a, int b) {
    return list.CompareStrings(list.items_[static_cast<std::size_t>(a)].text,
                               list.items_[static_cast<std::size_t>(b)].text);
  });
}

void TStringList::CustomSort(const TCompareFunction& compare) {
  if (items_.size() < 2) return;
  Changing();
  // Sort an index permutation so that the comparison sees the list as it
  // stands; stable, so equal texts keep their order.
  std::vector<int> order(items_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return compare(*this, a, b) < 0; });
  std::vector<TItem> sortedItems;
  sortedItems.reserve(items_.size());
  // Texts are moved out only after the sort is done, so a comparison that raises leaves the items
  // as they were.
  for (int i : order) sortedItems.push_back(std::move(items_[static_cast<std::size_t>(i)]));
  items_ = std::move(sortedItems);
  Changed();
}

void TStringList::Exchange(int index1, int index2) {
  if (sorted_) throw EStringListError("Operation not allowed on sorted list");
  CheckIndex(index1, false);
  CheckIndex(index2, false);
  Changing();
  std::swap(items_[static_cast<std::size_t>(index1)], items_[static_cast<std::size_t>(index2)]);
  Changed();
}

void TStringList::SetSorted(bool sorted) {
  if (sorted == sorted_) return;
  // Sorting precedes the flag, so the list is not marked sorted if the sort raises. Switching the
  // flag off keeps the present order.
  if (sorted) Sort();
  sorted_ = sorted;
}

void TStringList::SetCaseSensitive(bool caseSensitive) {
  if (caseSensitive == caseSensitive_) return;
  caseSensitive_ = caseSensitive;
  // The comparison has just changed, so the old order may no longer be valid for Find.
  if (sorted_) Sort();
}

void TStringList::CheckInvariants() const {
  if (updateCount_ < 0) throw std::logic_error("negative update count");
  if (!sorted_) return;
  for (std::size_t i = 1; i < items_.size(); ++i) {
    // Comparing neighbours is enough, since equal texts sit side by side in an ordered list.
    int c = CompareStrings(items_[i - 1].text, items_[i].text);
    if (c > 0) throw std::logic_error("sorted list out of order");
    if (c == 0 && duplicates_ != dupAccept) throw std::logic_error("duplicate in sorted list");
  }
}

}  // namespace korvel
