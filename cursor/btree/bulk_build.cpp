// Bottom-up construction of an index's B+tree from sorted keys.

#include "cursor/btree/bulk_build.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "storage/table/index_file.h"

namespace korvel {

namespace {

// Builds the tree from the leaves up, holding at most two pages pinned at a time. Add puts
// strictly ascending keys into one open leaf, and each full leaf leaves its first key and entry
// count in a level list. Finish closes the last leaf and lets BuildInnerLevel turn each list into
// a shorter one until a single page remains. The root is set only then, so a build given up
// earlier leaves the index without one. Counts are summed in 64 bits and clamped only when written
// into a page.
std::int32_t ClampCount(std::int64_t count) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The kind of comparison is settled once here, so Add need not look at the layout for every key.
TIndexBulkBuild::TIndexBulkBuild(const TIndexKeyLayout& layout, IIndexPageStore& store)
    : layout_(layout), bytewise_(ComparesBytewise(layout)), store_(store) {
  if (store_.RootPage() != 0) throw std::logic_error("bulk build into an index that has pages");
}

// A build dropped before Finish still has its open leaf pinned.
TIndexBulkBuild::~TIndexBulkBuild() {
  try {
    Release(leaf_);
  } catch (...) {
    // Releasing a pinned page does not fail; nothing to report here.
  }
}

void TIndexBulkBuild::Release(TPage*& page) {
  if (page == nullptr) return;
  TPage* held = page;
  // Cleared before the call, so that a release that throws is not tried again by the destructor or
  // a catch block.
  page = nullptr;
  store_.ReleasePage(held);
}

void TIndexBulkBuild::OpenLeaf() {
  TPage* page = store_.AllocPage();
  page->SetPageType(kPageLeaf);
  // Kept for BuildInnerLevel, which needs the key size and capacity after the leaves are released.
  params_ = page->Params();
  // Keys arrive at the layout's length; the page copies its key size.
  if (params_.KeySize > layout_.KeyLength) {
    Release(page);
    throw std::logic_error("bulk build: the page's keys are longer than the layout's");
  }
  // Only the backward link can be set here; Add sets the forward one on the older leaf. leaf_ is
  // assigned last, so a failure before it leaves no half-made leaf behind.
  if (previousLeaf_ != 0) page->SetPriorPage(previousLeaf_);
  leaf_ = page;
}

// Closes the open leaf: its first key and count go to the level list.
void TIndexBulkBuild::CloseLeaf() {
  TPage& page = *leaf_;
  const std::size_t keySize = page.KeySize();
  // Entries count from 1, so this is the leaf's lowest key. Keys lie back to back, keySize apart,
  // in the order of Children.
  leaves_.Keys.insert(leaves_.Keys.end(), page.GetEntryKey(1), page.GetEntryKey(1) + keySize);
  leaves_.Children.push_back({page.Number(), page.GetKeyCount()});
  previousLeaf_ = page.Number();
}

// Appends the entry to the open leaf when it fits there.
bool TIndexBulkBuild::LeafTakes(const std::uint8_t* key, std::int32_t recordNumber) {
  TPage& page = *leaf_;
  const bool packed = page.Params().Compression != kPackNone;
  // Without packing the capacity is known beforehand. A packed page's size depends on the keys, so
  // there the entry is put in, measured and taken out again if it does not fit.
  if (!packed && page.GetKeyCount() >= page.GetCapacity()) return false;
  std::int32_t at = page.GetKeyCount();
  page.InsertEntry(key, at);
  page.SetEntryLink(at, recordNumber);
  if (!packed) return true;
  page.UpdatePackedSize(at, true);
  // A lone entry stays even on an overfull page, since a fresh leaf would offer it no more room.
  if (!page.IsOverfull() || page.GetKeyCount() == 1) return true;
  // The size is taken back while the entry is still there to be measured, then the entry goes.
  page.UpdatePackedSize(at, false);
  page.DeleteEntry(at);
  return false;
}

void TIndexBulkBuild::Add(const std::uint8_t* key, std::int32_t recordNumber) {
  if (finished_) throw std::logic_error("bulk build: a key after Finish");
  if (added_ > 0) {
    const int order = bytewise_ ? std::memcmp(lastKey_.data(), key, layout_.KeyLength)
                                : CompareIndexKeys(layout_, lastKey_.data(), key, layout_.KeyLength);
    // A duplicate comes from the data and is raised as an engine error; a descending key is a
    // mistake of the caller and throws logic_error.
    if (order == 0) store_.RaiseError(KORVEL_KEYVIOL, "key already in the index");
    if (order > 0) throw std::logic_error("bulk build: keys out of index order");
  }
  if (leaf_ == nullptr) OpenLeaf();
  if (!LeafTakes(key, recordNumber)) {
    // The next leaf is taken before this one is let go, so that this one's
    // chain link names it.
    TPage* full = leaf_;
    // Has to come before OpenLeaf, which takes its backward link from the page number stored here.
    CloseLeaf();
    leaf_ = nullptr;
    try {
      OpenLeaf();
    } catch (...) {
      // Without a new page the old leaf becomes the open one again and its list entry is removed;
      // otherwise its keys would be counted twice.
      leaf_ = full;
      leaves_.Keys.resize(leaves_.Keys.size() - full->KeySize());
      leaves_.Children.pop_back();
      throw;
    }
    full->SetNextPage(leaf_->Number());
    Release(full);
    if (!LeafTakes(key, recordNumber)) store_.RaiseError(KORVEL_INDEXCORRUPT, "a key fills no page");
  }
  // A copy, so the caller may reuse its key buffer. It is updated only once the key is stored.
  lastKey_.assign(key, key + std::max<std::size_t>(layout_.KeyLength, leaf_->KeySize()));
  ++added_;
}

TIndexBulkBuild::TLevelList TIndexBulkBuild::BuildInnerLevel(const TLevelList& below) {
  TLevelList level;
  const std::size_t total = below.Children.size();
  const std::size_t keySize = params_.KeySize;
  // At least 2, because with one child per page a level would be as long as the one below and
  // Finish would never get to a single page.
  const std::size_t capacity = std::max<std::uint32_t>(PageCapacity(params_, kPageInner), 2);
  // With 10 children and a capacity of 4 this gives 13 / 4 = 3 pages, which the shares below fill
  // with 4, 3 and 3 entries and not 4, 4 and 2.
  const std::size_t pages = (total + capacity - 1) / capacity;
  const std::uint8_t type = pages == 1 ? kPageRootInner : kPageInner;
  std::size_t next = 0;
  std::int32_t prior = 0;
  TPage* page = nullptr;
  try {
    for (std::size_t made = 0; made < pages; ++made) {
      // True only on the first pass; later passes get their page from the linking step at the end
      // of the one before.
      if (page == nullptr) {
        page = store_.AllocPage();
        page->SetPageType(type);
      }
      // The pages left share the entries left; the earlier ones take the
      // extra one.
      const std::size_t take = (total - next + (pages - made) - 1) / (pages - made);
      std::int64_t count = 0;
      for (std::size_t i = 0; i < take; ++i, ++next) {
        std::int32_t at = page->GetKeyCount();
        page->InsertEntry(below.Keys.data() + next * keySize, at);
        page->SetEntryLink(at, below.Children[next].Page);
        page->SetEntryRecordCount(at, ClampCount(below.Children[next].Count));
        count += below.Children[next].Count;
      }
      page->SetPriorPage(prior);
      // The first child's lowest key is also the lowest key of everything under this page.
      level.Keys.insert(level.Keys.end(), page->GetEntryKey(1), page->GetEntryKey(1) + keySize);
      level.Children.push_back({page->Number(), count});
      prior = page->Number();
      if (made + 1 < pages) {
        // The next page is taken before this one is let go, so that this
        // one's chain link names it.
        TPage* following = store_.AllocPage();
        following->SetPageType(type);
        page->SetNextPage(following->Number());
        Release(page);
        page = following;
      } else {
        Release(page);
      }
    }
  } catch (...) {
    Release(page);
    throw;
  }
  return level;
}

void TIndexBulkBuild::Finish() {
  if (finished_) return;
  // Set before the work starts, so a Finish that failed halfway is not run a second time over the
  // same pages.
  finished_ = true;
  if (leaf_ == nullptr) return;  // no key: the index stays empty
  // No leaf was ever closed, so the open one holds every key and becomes the root without an inner
  // level.
  if (leaves_.Children.empty()) {
    leaf_->SetPageType(kPageRootLeaf);
    const std::int32_t root = leaf_->Number();
    Release(leaf_);
    store_.SetRootPage(root);
    return;
  }
  CloseLeaf();
  Release(leaf_);
  TLevelList level = std::move(leaves_);
  leaves_ = {};
  while (level.Children.size() > 1) level = BuildInnerLevel(level);
  // Ten leaves at a capacity of 4 give three inner pages, then one, which is the root.
  store_.SetRootPage(level.Children.front().Page);
}

void TIndexBulkBuild::CheckInvariants() const {
  if (finished_) {
    if (leaf_ != nullptr) throw std::logic_error("bulk build 4: a page is still pinned");
    // Keys and root must go together: no key means root 0, and any key means a root is set.
    if ((added_ == 0) != (store_.RootPage() == 0)) {
      throw std::logic_error("bulk build 4: the root does not match the keys added");
    }
    return;
  }
  if ((leaf_ != nullptr) != (added_ > 0)) {
    throw std::logic_error("bulk build 2: the open leaf does not match the keys added");
  }
  if (leaf_ != nullptr && leaf_->GetKeyCount() == 0) {
    throw std::logic_error("bulk build 2: the open leaf is empty");
  }
  std::int64_t closed = 0;
  for (const TChild& child : leaves_.Children) {
    if (child.Count < 1) throw std::logic_error("bulk build 2: a closed leaf is empty");
    closed += child.Count;
  }
  // The open leaf is not in the level list yet, so its entries are added to those of the closed
  // ones.
  if (leaf_ != nullptr && closed + leaf_->GetKeyCount() != added_) {
    throw std::logic_error("bulk build 3: the leaves do not hold every key added");
  }
  if (!leaves_.Children.empty() &&
      leaves_.Keys.size() % leaves_.Children.size() != 0) {
    throw std::logic_error("bulk build 3: the level list's keys and pages disagree");
  }
}

}  // namespace korvel
