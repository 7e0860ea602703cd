// The B+tree of one index: insert, delete, update and the structure checks.

#include "cursor/btree/index_tree.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "cursor/btree/page_search.h"
#include "storage/table/index_file.h"

namespace korvel {

namespace {

// A page fetch was refused: the table changed under the operation, which
// starts again from the root.
struct TRestart {};

// Refused fetches tolerated before the last try under the table's read lock.
constexpr int kRestartsBeforeLock = 4;

// Releases a fetched page on every exit.
class TPinned {
 public:
  // Takes over a pin that the caller already holds; the page pointer must not be used once this
  // object is gone. The searches read the next page number from the page before the scope ends, so
  // they hold one pin at a time.
  TPinned(IIndexPageStore& store, TPage* page) : store_(store), page_(page) {}
  ~TPinned() { store_.ReleasePage(page_); }
  TPinned(const TPinned&) = delete;
  TPinned& operator=(const TPinned&) = delete;
  TPage& operator*() const { return *page_; }
  TPage* operator->() const { return page_; }

 private:
  IIndexPageStore& store_;
  TPage* page_;
};

// The number tells which rule of the tree failed. Unlike Corrupt, this bypasses the store's
// RaiseError and throws a plain std::logic_error.
[[noreturn]] void Broken(int number, const std::string& what) {
  throw std::logic_error("index tree invariant " + std::to_string(number) + " broken: " + what);
}

}  // namespace

// ---------------------------------------------------------------------------
// One change of the tree. It holds every page it touches pinned until it
// ends. With undo on, each page keeps its image from before its first
// change; an unfinished change puts those images back, gives the pages it
// took back to the free chain (latest first, which restores the chain) and
// restores the root page number. Pages it frees go to the free chain only
// when it finishes.
class TIndexTree::TChange {
 public:
  // The lists live in the tree's storage, kept from one change to the
  // next (a change per key written would otherwise take heap blocks for
  // them each time); a change begun while another holds it (none does
  // today) keeps lists of its own.
  TChange(TIndexTree& tree, bool undo)
      : store_(tree.store_),
        undo_(undo),
        lists_(tree.changeLists_.InUse ? own_ : tree.changeLists_) {
    // Marks the chosen lists as taken, so that a second change begun meanwhile would see the mark
    // and bind to its own_ lists; Clear in the destructor takes the mark off again.
    lists_.InUse = true;
  }
  // A change that did not reach Commit is undone here, while its pages are still pinned: Rollback
  // writes into them and hands them to FreePage, which needs a pinned page. Only then are the pins
  // given back. This also runs when TRestart leaves the body, so the next attempt starts from the
  // tree as it was.
  ~TChange() {
    if (!done_) {
      try {
        Rollback();
      } catch (...) {
        // The error that ended the change is the one to report.
      }
    }
    for (auto it = lists_.Pinned.rbegin(); it != lists_.Pinned.rend(); ++it) store_.ReleasePage(*it);
    lists_.Clear();
  }
  TChange(const TChange&) = delete;
  TChange& operator=(const TChange&) = delete;

  // Turning undo off only stops further images. It must be decided before the first Touch of an
  // operation, and only where nothing later can fail, since Rollback could not put back a page
  // changed without an image.
  void SetUndo(bool on) { undo_ = on; }

  // Each call stands for one pin and so for one release at the end. A page fetched twice in one
  // change is listed twice and released twice.
  void Hold(TPage* page) { lists_.Pinned.push_back(page); }

  // Call before changing a page.
  void Touch(TPage& page) {
    // Only the first Touch of a page takes an image, so the image shows the page before the whole
    // change and not some step in the middle. Pages from Alloc need none, as Rollback gives them
    // back to the free chain instead of restoring them.
    if (!undo_) return;
    for (const auto& s : lists_.Saved) {
      if (s.Page == &page) return;
    }
    for (TPage* p : lists_.Taken) {
      if (p == &page) return;
    }
    std::unique_ptr<TPage> copy = page.File().CreatePage(page.Slot());
    copy->Assign(page);
    lists_.Saved.push_back({&page, std::move(copy)});
  }

  // Holds the page before listing it as taken: it is released at the end whether the change
  // commits or not, and goes back to the free chain only on a rollback.
  TPage* Alloc() {
    TPage* page = store_.AllocPage();
    Hold(page);
    lists_.Taken.push_back(page);
    return page;
  }

  // Only notes the page. Its content and pin stay until the end, so a rollback can still restore
  // it and no Alloc of the same change can be handed it.
  void Free(TPage& page) { lists_.Freed.push_back(&page); }

  void SetRoot(std::int32_t page) {
    // Only the first call saves the old number. If a collapse moves the root from page 9 to 5 and
    // then to 3, a rollback must go back to 9, not to 5.
    if (!rootSaved_) {
      oldRoot_ = store_.RootPage();
      rootSaved_ = true;
    }
    store_.SetRootPage(page);
  }

  // Must be the last step of an operation: with done_ set, the destructor no longer undoes
  // anything. The pins are still held here, as FreePage requires, and are given back by the
  // destructor.
  void Commit() {
    for (TPage* page : lists_.Freed) {
      page->SetPriorPage(0);
      store_.FreePage(*page);
    }
    done_ = true;
  }

 private:
  void Rollback() {
    // Set first, so that an error inside the rollback cannot lead to a second one.
    done_ = true;
    for (auto it = lists_.Saved.rbegin(); it != lists_.Saved.rend(); ++it) {
      // The image is copied back into the same cached page object, which is then marked dirty so
      // that the restored content counts as a modification too.
      it->Page->Assign(*it->Copy);
      it->Page->SetDirty(true);
    }
    for (auto it = lists_.Taken.rbegin(); it != lists_.Taken.rend(); ++it) {
      (*it)->SetPriorPage(0);
      store_.FreePage(**it);
    }
    if (rootSaved_) store_.SetRootPage(oldRoot_);
  }

  IIndexPageStore& store_;
  bool undo_;
  bool done_ = false;
  bool rootSaved_ = false;
  std::int32_t oldRoot_ = 0;
  TChangeLists own_;
  TChangeLists& lists_;
};

// Emptying the vectors keeps their capacity for the next change, while clearing Saved destroys the
// page images. The pins must have been released before this, because the list of them is lost
// here.
void TIndexTree::TChangeLists::Clear() {
  Pinned.clear();
  Saved.clear();
  Taken.clear();
  Freed.clear();
  InUse = false;
}

TIndexTree::TIndexTree(const TIndexKeyLayout& layout, IIndexPageStore& store)
    : layout_(layout), store_(store) {}

TIndexTree::~TIndexTree() = default;

// Slot 31 pages carry no counts; the pages themselves tell for the others.
bool TIndexTree::HasCounts() const {
  return noKeyCountsKnown_ ? !noKeyCounts_ : !layout_.FullText;
}

void TIndexTree::Corrupt(const char* what) const {
  store_.RaiseError(KORVEL_INDEXCORRUPT, what);
  // A store's RaiseError always throws; this keeps the promise if one did not.
  throw std::logic_error(what);
}

// Runs the body until it ends without TRestart: attempts 0 to 3 without a lock, attempt 4 under
// the read lock, so five at most. The body may run several times and has to set up its state anew
// each time. Every way out of the locked attempt ends the lock, after the body's own objects have
// been destroyed.
template <class F>
auto TIndexTree::WithRestarts(F&& body) {
  for (int attempt = 0;; ++attempt) {
    const bool locked = attempt == kRestartsBeforeLock;
    if (locked) store_.BeginReadLock();
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        if (locked) store_.EndReadLock();
        return;
      } else {
        auto result = body();
        if (locked) store_.EndReadLock();
        return result;
      }
    } catch (const TRestart&) {
      // With the lock held nothing can change under the read, so a refusal now cannot be a passing
      // conflict and is raised as damage. The lock is ended first, because an error thrown in this
      // handler does not reach the catch-all below.
      if (locked) {
        store_.EndReadLock();
        Corrupt("index page refused under the read lock");
      }
    } catch (...) {
      if (locked) store_.EndReadLock();
      throw;
    }
  }
}

void TIndexTree::CheckPageNumber(std::int32_t number) const {
  // Page numbers start at 1. A link of 0, which elsewhere means "none", is therefore refused here
  // as well.
  if (number < 1 || number > store_.PageCount()) Corrupt("index page number out of range");
}

// Root at depth 1 of type 0 or 3; below it types 1 and 2; never empty.
void TIndexTree::CheckTreePage(const TPage& page, std::int32_t depth) const {
  const std::uint8_t type = page.GetPageType();
  const bool sound = depth == 1 ? (type == kPageRootInner || type == kPageRootLeaf)
                                : (type == kPageInner || type == kPageLeaf);
  if (!sound) Corrupt("index page of the wrong type");
  // Callers rely on this: after the check, entry 1 exists and its key may be read.
  if (page.GetKeyCount() == 0) Corrupt("empty index page");
  LearnParams(page);
}

void TIndexTree::LearnParams(const TPage& page) const {
  // The first page met decides for the life of the tree object, and HasCounts uses the answer from
  // then on; later pages are not compared with it.
  if (!noKeyCountsKnown_) {
    noKeyCounts_ = page.Params().NoKeyCounts;
    noKeyCountsKnown_ = true;
  }
}

TPage* TIndexTree::FetchForChange(TChange& change, std::int32_t number) {
  CheckPageNumber(number);
  TPage* page = nullptr;
  // The throw unwinds the whole operation: the change is rolled back on the way out and
  // WithRestarts begins again from the root.
  if (!store_.FetchPage(number, page)) throw TRestart{};
  // From here on the change owns the pin, so an error in any later step still releases the page.
  change.Hold(page);
  LearnParams(*page);
  return page;
}

// Fills path_ from the root (path_[0]) down to the leaf (path_.back()), each level with the entry
// taken. The caller must have ruled out an empty index, since root number 0 would be raised as
// damage. All pages of the path stay pinned, because splits, merges and first-key changes climb
// back up through them.
void TIndexTree::DescendForChange(TChange& change, const std::uint8_t* key, bool forDelete) {
  path_.clear();
  std::int32_t number = store_.RootPage();
  for (std::int32_t depth = 1;; ++depth) {
    if (depth > kMaxDepth) Corrupt("index deeper than 64 levels");
    TPage* page = FetchForChange(change, number);
    CheckTreePage(*page, depth);
    if (page->IsLeaf()) {
      // For an insert the position is the entry after which the key goes, so 0 means ahead of the
      // whole leaf.
      const std::int32_t p = forDelete ? DeletePositionInPage(layout_, *page, key)
                                       : InsertPositionInPage(layout_, *page, key);
      path_.push_back({page, p});
      return;
    }
    // A key below every entry goes down entry 1 (and its count and key
    // change there), never a position 0.
    const std::int32_t p = std::max(InsertPositionInPage(layout_, *page, key), 1);
    path_.push_back({page, p});
    number = page->GetEntryLink(p);
  }
}

// ---------------------------------------------------------------------------
// Insert

void TIndexTree::InsertIndexKey(const std::uint8_t* key, std::int32_t recordNumber) {
  WithRestarts([&] {
    TChange change(*this, true);
    // Everything that can fail happens before Commit; an error or a restart skips it, and the
    // destructor of the change then undoes the attempt.
    InsertOnce(change, key, recordNumber);
    change.Commit();
  });
}

void TIndexTree::InsertIndexKey(const std::uint8_t* key, std::int32_t recordNumber,
                                const TInsertPlace& place) {
  const TInsertPlace* start = &place;
  WithRestarts([&] {
    TChange change(*this, true);
    // A restart descends afresh.
    const TInsertPlace* from = std::exchange(start, nullptr);
    InsertOnce(change, key, recordNumber, from);
    change.Commit();
  });
}

// Rebuilds path_ from a place that KeyExists remembered, without searching the pages. The place is
// only a hint, since no page stayed pinned in between, so each step is checked against the page as
// it is now. On any mismatch path_ is emptied and the caller descends normally; pages fetched so
// far merely stay pinned until the change ends.
bool TIndexTree::FollowPlace(TChange& change, const std::uint8_t* key,
                             const TInsertPlace& place) {
  path_.clear();
  if (place.Depth == 0 || place.Depth > TInsertPlace::kDepth || place.Root != store_.RootPage())
    return false;
  for (std::size_t level = 0; level < place.Depth; ++level) {
    const TInsertPlace::TStop& step = place.Path[level];
    TPage* page = FetchForChange(change, step.Page);
    CheckTreePage(*page, static_cast<std::int32_t>(level) + 1);
    const std::int32_t count = page->GetKeyCount();
    const bool leaf = level + 1 == place.Depth;
    const std::int32_t p = step.Position;
    // The page must still be of the kind expected at this level, and the position must exist on
    // it. Position 0 is allowed on a leaf only, where it means ahead of the first entry.
    if (page->IsLeaf() != leaf || p > count || p < (leaf ? 0 : 1)) break;
    if (!leaf && page->GetEntryLink(p) != place.Path[level + 1].Page) break;
    // The position is still the descent's own choice: the last entry not
    // above the key (on an inner page entry 1 for a key below them all).
    if (p >= 1 && (leaf || p > 1) &&
        CompareIndexKeys(layout_, page->GetEntryKey(p), key, layout_.KeyLength) > 0)
      break;
    if (p < count &&
        CompareIndexKeys(layout_, page->GetEntryKey(p + 1), key, layout_.KeyLength) <= 0)
      break;
    path_.push_back({page, p});
    if (leaf) return true;
  }
  path_.clear();
  return false;
}

// Whether the leaf would be overfull with the key inserted after entry p.
bool TIndexTree::WouldOverflow(TPage& leaf, const std::uint8_t* key, std::int32_t p) {
  if (leaf.Params().Compression == kPackNone) {
    // A leaf that becomes exactly full is not overfull: with a capacity of 100, the 100th key
    // still fits and the 101st makes a split.
    return std::uint32_t{leaf.GetKeyCount()} + 1 > leaf.GetCapacity();
  }
  // The packed size depends on the neighbours: counted from them, the page
  // left as it is.
  return leaf.WouldOverfillWith(key, p);
}

void TIndexTree::InsertOnce(TChange& change, const std::uint8_t* key, std::int32_t recordNumber,
                            const TInsertPlace* place) {
  // The first key makes a leaf that is the root. The path is set up by hand with position 0, so
  // the shared insert step puts the key in as entry 1. The root number is set once the page holds
  // its key, because an empty page in the tree counts as damage.
  if (store_.RootPage() == 0) {
    TPage* root = change.Alloc();
    root->SetPageType(kPageRootLeaf);
    path_.assign(1, {root, 0});
    InsertIntoPage(change, 0, key, 1, recordNumber);
    change.SetRoot(root->Number());
    return;
  }
  if (place == nullptr || !FollowPlace(change, key, *place)) DescendForChange(change, key, false);
  TLevel& leaf = path_.back();
  // Position 0 means that the key lies below every entry and cannot be a duplicate. The check
  // comes before any count is raised, so a refused key leaves the tree untouched.
  if (leaf.Position >= 1 &&
      CompareIndexKeys(layout_, leaf.Page->GetEntryKey(leaf.Position), key, layout_.KeyLength) == 0)
    store_.RaiseError(KORVEL_KEYVIOL, "key already in the index");
  // Without a split nothing after this point can fail: no undo images.
  change.SetUndo(WouldOverflow(*leaf.Page, key, leaf.Position));
  // Adds the new key to the record count of the entry taken on each inner page. The last level of
  // the path is the leaf, which has no such entry. If the leaf splits, InsertIntoPage replaces its
  // parent's count with exact totals.
  for (std::size_t i = 0; i + 1 < path_.size(); ++i) {
    change.Touch(*path_[i].Page);
    path_[i].Page->IncEntryRecordCount(path_[i].Position);
  }
  InsertIntoPage(change, path_.size() - 1, key, 1, recordNumber);
}

// Inserts one entry after the position path_ holds for the level, and splits the page if that made
// it too full. A split hands the new page to the level above as one more entry, so the method
// calls itself upwards until a page has room or the root splits. `count` matters on inner pages
// only.
void TIndexTree::InsertIntoPage(TChange& change, std::size_t level, const std::uint8_t* key,
                                std::int32_t count, std::int32_t link) {
  TPage& page = *path_[level].Page;
  change.Touch(page);
  std::int32_t p = path_[level].Position;
  page.InsertEntry(key, p);
  // InsertEntry moves p to the new entry. The path must follow, because PropagateFirstKey looks at
  // this position to see whether the page's first key changed.
  path_[level].Position = p;
  page.SetEntryLink(p, link);
  if (page.IsInner()) page.SetEntryRecordCount(p, count);
  page.UpdatePackedSize(p, true);
  // Done before a split: the old page keeps its first entry when it is split, so the separator set
  // now in the parent stays right.
  PropagateFirstKey(change, level);
  if (!page.IsOverfull()) return;

  // Only a split of the root makes the tree deeper. With 64 levels already on the path a new root
  // would be the 65th, so this is refused before a page is taken.
  if (level == 0 && path_.size() >= static_cast<std::size_t>(kMaxDepth))
    Corrupt("index deeper than 64 levels");
  TPage* newPage = change.Alloc();
  SplitIndexPage(change, page, *newPage);
  // The old root becomes an ordinary left half, and a new root with two entries is put above it.
  // InsertEntry advances `at` from 0 to 1 and then to 2, so each link and count goes to the entry
  // just made.
  if (level == 0) {
    TPage* root = change.Alloc();
    root->SetPageType(kPageRootInner);
    std::int32_t at = 0;
    root->InsertEntry(page.GetEntryKey(1), at);
    root->SetEntryLink(at, page.Number());
    root->SetEntryRecordCount(at, static_cast<std::int32_t>(page.GetTotalRecordCount()));
    root->InsertEntry(newPage->GetEntryKey(1), at);
    root->SetEntryLink(at, newPage->Number());
    root->SetEntryRecordCount(at, static_cast<std::int32_t>(newPage->GetTotalRecordCount()));
    change.SetRoot(root->Number());
    return;
  }
  TLevel& parent = path_[level - 1];
  change.Touch(*parent.Page);
  // The parent's entry still counts the keys of both halves. If a leaf split leaves 51 keys here
  // and 50 on the new page, the count goes from 101 to 51 and the new entry brings the other 50.
  // The sum is unchanged, so the levels above need no correction.
  parent.Page->SetEntryRecordCount(parent.Position,
                                   static_cast<std::int32_t>(page.GetTotalRecordCount()));
  InsertIntoPage(change, level - 1, newPage->GetEntryKey(1),
                 static_cast<std::int32_t>(newPage->GetTotalRecordCount()), newPage->Number());
}

// An entry's key in the parent must equal the first key of its child. As long as the changed entry
// is entry 1 of its page, the change is also the page's new first key and has to climb one more
// level; it stops below the first position other than 1. With positions 3, 1, 1 from the root
// down, the middle page's entry 1 and the root's entry 3 both take the new key.
void TIndexTree::PropagateFirstKey(TChange& change, std::size_t level) {
  while (level > 0 && path_[level].Position == 1) {
    TLevel& parent = path_[level - 1];
    change.Touch(*parent.Page);
    parent.Page->SetEntryKey(parent.Position, path_[level].Page->GetEntryKey(1));
    --level;
  }
}

namespace {

void MoveLastToFront(TPage& from, TPage& to) {
  const std::size_t size = from.Params().EntrySize();
  std::int32_t n = from.GetKeyCount();
  // The entry is copied out first, since DeleteEntry removes it from the page. The packed size is
  // adjusted while the entry is in place: before the delete on one page, after the insert on the
  // other. Only key and link are carried over, which is enough for leaf entries.
  std::vector<std::uint8_t> entry(from.GetEntryKey(n), from.GetEntryKey(n) + size);
  from.UpdatePackedSize(n, false);
  from.DeleteEntry(n);
  std::int32_t at = 0;
  to.InsertEntry(entry.data(), at);
  to.SetEntryLink(at, EntryLink(entry.data(), from.KeySize()));
  to.UpdatePackedSize(at, true);
}

void MoveFirstToEnd(TPage& from, TPage& to) {
  const std::size_t size = from.Params().EntrySize();
  std::vector<std::uint8_t> entry(from.GetEntryKey(1), from.GetEntryKey(1) + size);
  from.UpdatePackedSize(1, false);
  std::int32_t one = 1;
  from.DeleteEntry(one);
  std::int32_t at = to.GetKeyCount();
  // Inserting after the current last entry keeps the order, as every key of `from` lies above
  // those of `to`.
  to.InsertEntry(entry.data(), at);
  to.SetEntryLink(at, EntryLink(entry.data(), from.KeySize()));
  to.UpdatePackedSize(at, true);
}

}  // namespace

// Moves the upper half of the entries to the new page and links that page in behind the old one.
// The old page keeps the odd entry: of 101 entries 51 stay and 50 move. The parent is not changed
// here; InsertIntoPage enters the new page there.
void TIndexTree::SplitIndexPage(TChange& change, TPage& oldPage, TPage& newPage) {
  const std::int32_t count = oldPage.GetKeyCount();
  const std::int32_t moved = count / 2;
  const std::int32_t kept = count - moved;
  // A page split onto itself, or one with nothing to move, is a damaged
  // free chain or page: nothing is copied from a page that holds nothing.
  if (&newPage == &oldPage || moved < 1) Corrupt("index page split onto a page in use");
  const std::uint8_t type = oldPage.IsLeaf() ? kPageLeaf : kPageInner;
  const std::size_t size = oldPage.Params().EntrySize();
  change.Touch(oldPage);
  // Both halves get a type for below the root, because a root that is split becomes a child of the
  // new root.
  oldPage.SetPageType(type);
  newPage.SetPageType(type);
  newPage.SetKeyCount(static_cast<std::uint16_t>(moved));
  std::memcpy(newPage.GetEntryKey(1), oldPage.GetEntryKey(kept + 1),
              static_cast<std::size_t>(moved) * size);
  oldPage.SetKeyCount(static_cast<std::uint16_t>(kept));
  // Packed sizes are counted afresh, as the block copy moved entries without adjusting them one by
  // one.
  oldPage.ComputePackedSize();
  newPage.ComputePackedSize();

  // The new page follows the old one in its level's chain.
  const std::int32_t next = oldPage.GetNextPage();
  if (next != 0) {
    // This fetch can be refused after both halves have been written, which is one reason why an
    // insert that splits runs with undo on.
    TPage* after = FetchForChange(change, next);
    if (after->GetPriorPage() != oldPage.Number()) Corrupt("index level chain broken");
    change.Touch(*after);
    after->SetPriorPage(newPage.Number());
  }
  newPage.SetPriorPage(oldPage.Number());
  newPage.SetNextPage(next);
  oldPage.SetNextPage(newPage.Number());

  // Equal numbers of keys need not pack to equal sizes, so one half of a packed leaf may still be
  // too large. Entries then move one at a time across the border, which keeps the key order, and
  // at least one stays behind. The last check covers a receiving page that became too full in
  // turn.
  if (type == kPageLeaf && oldPage.Params().Compression != kPackNone) {
    if (oldPage.IsOverfull()) {
      while (oldPage.IsOverfull() && oldPage.GetKeyCount() > 1) MoveLastToFront(oldPage, newPage);
    } else {
      while (newPage.IsOverfull() && newPage.GetKeyCount() > 1) MoveFirstToEnd(newPage, oldPage);
    }
    if (oldPage.IsOverfull() || newPage.IsOverfull()) Corrupt("split halves do not fit");
  }
}

// ---------------------------------------------------------------------------
// Delete

void TIndexTree::DeleteIndexKey(const std::uint8_t* key) {
  WithRestarts([&] {
    TChange change(*this, true);
    DeleteOnce(change, key);
    change.Commit();
  });
}

void TIndexTree::DeleteOnce(TChange& change, const std::uint8_t* key) {
  if (store_.RootPage() == 0) Corrupt("key to delete not in the index");
  DescendForChange(change, key, true);
  // The descent stops at the last entry not above the key; delete needs it
  // equal (full length), checked before anything changes.
  TLevel& leaf = path_.back();
  if (CompareIndexKeys(layout_, leaf.Page->GetEntryKey(leaf.Position), key, layout_.KeyLength) !=
      0)
    Corrupt("key to delete not in the index");
  // Kept for UpdateIndexKey, which needs the record number to put the old key back if its insert
  // fails.
  lastRemovedLink_ = leaf.Page->GetEntryLink(leaf.Position);
  // A leaf that keeps entries changes no structure (unless a root of one
  // entry is left to collapse): nothing can fail.
  const TPage& root = *path_.front().Page;
  // Images are needed when the leaf's last key goes, since the leaf is then unlinked and entries
  // above it disappear, or when CollapseRoot will replace a root with one entry. Both fetch
  // further pages, and a fetch can be refused.
  change.SetUndo(leaf.Page->GetKeyCount() <= 1 ||
                 (root.GetPageType() == kPageRootInner && root.GetKeyCount() == 1));
  // Takes the key off the counts on the way down to the leaf. If the leaf becomes empty,
  // RemoveFromPage deletes its parent entry, whose count no longer includes the key.
  for (std::size_t i = 0; i + 1 < path_.size(); ++i) {
    change.Touch(*path_[i].Page);
    path_[i].Page->DecEntryRecordCount(path_[i].Position);
  }
  RemoveFromPage(change, path_.size() - 1);
  CollapseRoot(change);
}

// Deletes the entry at the path's position, then repairs the level. An emptied page leaves its
// chain and its parent's entry is deleted by the same method one level up; an inner page below
// half full goes to RemoveUnderfullInner, which may also come back here for the parent.
void TIndexTree::RemoveFromPage(TChange& change, std::size_t level) {
  TPage& page = *path_[level].Page;
  change.Touch(page);
  std::int32_t p = path_[level].Position;
  // The size is adjusted before the delete, while the entry and its neighbours are still in place.
  page.UpdatePackedSize(p, false);
  page.DeleteEntry(p);
  path_[level].Position = p;
  if (page.GetKeyCount() > 0) PropagateFirstKey(change, level);
  // The root has no parent entry and no minimum fill. An empty root, or one with a single child,
  // is left to CollapseRoot, which alone frees root pages.
  if (level == 0) return;
  if (page.GetKeyCount() == 0) {
    UnlinkFromLevel(change, page);
    change.Free(page);
    RemoveFromPage(change, level - 1);
    return;
  }
  // Leaves that are merely underfull stay.
  if (page.IsInner() && page.GetKeyCount() < page.GetCapacity() / 2)
    RemoveUnderfullInner(change, level);
}

// Merges or shares an underfull inner page with a sibling under the same
// parent; an only child stays as it is.
void TIndexTree::RemoveUnderfullInner(TChange& change, std::size_t level) {
  TPage& page = *path_[level].Page;
  TLevel& parent = path_[level - 1];
  // d is the page's own entry in the parent. The left neighbour d - 1 is preferred; only a page at
  // entry 1 turns to the right one. A sibling under another parent is never used, as that parent
  // is not on the path.
  const std::int32_t d = parent.Position;
  const std::int32_t e = parent.Page->GetKeyCount();
  if (e < 2) return;
  const std::uint32_t capacity = page.GetCapacity();
  change.Touch(*parent.Page);
  change.Touch(page);
  if (d > 1) {
    TPage* left = FetchForChange(change, parent.Page->GetEntryLink(d - 1));
    if (left->GetNextPage() != page.Number() || page.GetPriorPage() != left->Number() ||
        left->GetPageType() != kPageInner)
      Corrupt("index level chain does not match the parent");
    change.Touch(*left);
    // With a capacity of 100, pages of 49 and 50 entries merge into one of 99. With 49 and 51 the
    // sum of 100 is not below the capacity, so they share and each gets 50, which is no longer
    // underfull.
    if (std::uint32_t{left->GetKeyCount()} + page.GetKeyCount() < capacity) {
      MergeIntoLeft(*left, page);
      UnlinkFromLevel(change, page);
      change.Free(page);
      parent.Page->SetEntryRecordCount(d - 1,
                                       static_cast<std::int32_t>(left->GetTotalRecordCount()));
      // Deletes entry d, which led to the emptied page. The parent may itself fall below half full
      // by this, and the repair then goes on one level higher.
      RemoveFromPage(change, level - 1);
    } else {
      ShareWithLeft(*left, page);
      // Sharing moves the border between the two pages, so entry d needs the page's new first key.
      // The left page keeps its first entry, so the key of d - 1 stands; the two counts change but
      // their sum does not.
      parent.Page->SetEntryKey(d, page.GetEntryKey(1));
      parent.Page->SetEntryRecordCount(d, static_cast<std::int32_t>(page.GetTotalRecordCount()));
      parent.Page->SetEntryRecordCount(d - 1,
                                       static_cast<std::int32_t>(left->GetTotalRecordCount()));
    }
    return;
  }
  // Here the page is entry 1 of its parent and at least two entries exist, so entry 2 is its right
  // neighbour.
  TPage* right = FetchForChange(change, parent.Page->GetEntryLink(2));
  if (right->GetPriorPage() != page.Number() || page.GetNextPage() != right->Number() ||
      right->GetPageType() != kPageInner)
    Corrupt("index level chain does not match the parent");
  change.Touch(*right);
  if (std::uint32_t{right->GetKeyCount()} + page.GetKeyCount() < capacity) {
    MergeIntoRight(page, *right);
    UnlinkFromLevel(change, page);
    change.Free(page);
    // Entry 2 takes over the first key of the merged page before entry 1 is deleted and entry 2
    // moves into its place. The parent's first key thus keeps its value, and the separators above
    // still match.
    parent.Page->SetEntryKey(2, right->GetEntryKey(1));
    parent.Page->SetEntryRecordCount(2, static_cast<std::int32_t>(right->GetTotalRecordCount()));
    parent.Position = 1;
    RemoveFromPage(change, level - 1);
  } else {
    ShareWithRight(page, *right);
    parent.Page->SetEntryRecordCount(1, static_cast<std::int32_t>(page.GetTotalRecordCount()));
    parent.Page->SetEntryKey(2, right->GetEntryKey(1));
    parent.Page->SetEntryRecordCount(2, static_cast<std::int32_t>(right->GetTotalRecordCount()));
  }
}

// Joins the page's two neighbours to each other. The page keeps its own links, and both neighbours
// must point back at it before they are changed. A page at an end of the level has only one
// neighbour to update.
void TIndexTree::UnlinkFromLevel(TChange& change, TPage& page) {
  const std::int32_t prior = page.GetPriorPage();
  const std::int32_t next = page.GetNextPage();
  if (prior != 0) {
    TPage* before = FetchForChange(change, prior);
    if (before->GetNextPage() != page.Number()) Corrupt("index level chain broken");
    change.Touch(*before);
    before->SetNextPage(next);
  }
  if (next != 0) {
    TPage* after = FetchForChange(change, next);
    if (after->GetPriorPage() != page.Number()) Corrupt("index level chain broken");
    change.Touch(*after);
    after->SetPriorPage(prior);
  }
}

// Shortens the tree from the top after a delete. An empty root leaves an empty index with root
// number 0; an inner root with one entry gives way to its child, and this repeats as long as the
// new root has a single child as well.
void TIndexTree::CollapseRoot(TChange& change) {
  TPage* root = path_[0].Page;
  for (std::int32_t depth = 0; depth < kMaxDepth; ++depth) {
    if (root->GetKeyCount() == 0) {
      change.Free(*root);
      change.SetRoot(0);
      return;
    }
    if (root->GetPageType() != kPageRootInner || root->GetKeyCount() != 1) return;
    // A root with one child: the child becomes the root.
    TPage* child = FetchForChange(change, root->GetEntryLink(1));
    change.Touch(*child);
    child->SetPageType(child->IsLeaf() ? kPageRootLeaf : kPageRootInner);
    // The only child of the root is alone on its level, so as the root it has no neighbours.
    child->SetPriorPage(0);
    child->SetNextPage(0);
    change.Free(*root);
    change.SetRoot(child->Number());
    root = child;
  }
}

// Appends the page's entries to the left page: with 50 and 49 entries, entries 1 to 49 become
// entries 51 to 99. The caller has made sure that the sum is below the capacity. No packed size is
// updated, as only inner pages are merged.
void TIndexTree::MergeIntoLeft(TPage& left, TPage& page) {
  const std::size_t size = page.Params().EntrySize();
  const std::int32_t l = left.GetKeyCount();
  const std::int32_t m = page.GetKeyCount();
  left.SetKeyCount(static_cast<std::uint16_t>(l + m));
  std::memcpy(left.GetEntryKey(l + 1), page.GetEntryKey(1), static_cast<std::size_t>(m) * size);
}

void TIndexTree::MergeIntoRight(TPage& page, TPage& right) {
  const std::size_t size = page.Params().EntrySize();
  const std::int32_t m = page.GetKeyCount();
  const std::int32_t r = right.GetKeyCount();
  // The page's entries go in front of those on the right page, whose own entries have to move up.
  // Both runs are therefore put together in the scratch buffer before the right page is
  // overwritten.
  scratchBytes_.assign(page.GetEntryKey(1), page.GetEntryKey(1) + m * size);
  scratchBytes_.insert(scratchBytes_.end(), right.GetEntryKey(1), right.GetEntryKey(1) + r * size);
  right.SetKeyCount(static_cast<std::uint16_t>(m + r));
  std::memcpy(right.GetEntryKey(1), scratchBytes_.data(), scratchBytes_.size());
}

namespace {

// Spreads the entries of two neighbouring inner pages: the first `first`
// of them on `a`, the rest on `b`.
void Spread(std::vector<std::uint8_t>& scratch, TPage& a, TPage& b, std::int32_t first) {
  const std::size_t size = a.Params().EntrySize();
  const std::int32_t na = a.GetKeyCount();
  const std::int32_t nb = b.GetKeyCount();
  // All entries are gathered first, because each page may receive entries from the other and would
  // otherwise overwrite some not yet copied. `first` must lie between 0 and the total.
  scratch.assign(a.GetEntryKey(1), a.GetEntryKey(1) + na * size);
  scratch.insert(scratch.end(), b.GetEntryKey(1), b.GetEntryKey(1) + nb * size);
  const std::int32_t total = na + nb;
  a.SetKeyCount(static_cast<std::uint16_t>(first));
  b.SetKeyCount(static_cast<std::uint16_t>(total - first));
  std::memcpy(a.GetEntryKey(1), scratch.data(), static_cast<std::size_t>(first) * size);
  std::memcpy(b.GetEntryKey(1), scratch.data() + static_cast<std::size_t>(first) * size,
              static_cast<std::size_t>(total - first) * size);
}

}  // namespace

void TIndexTree::ShareWithLeft(TPage& left, TPage& page) {
  const std::int32_t total = left.GetKeyCount() + page.GetKeyCount();
  // An odd total gives the extra entry to the left page: 101 entries become 51 and 50.
  // ShareWithRight gives the page 50 and its neighbour 51, so in both cases the page that was
  // underfull gets the smaller half.
  Spread(scratchBytes_, left, page, (total + 1) / 2);
}

void TIndexTree::ShareWithRight(TPage& page, TPage& right) {
  const std::int32_t total = page.GetKeyCount() + right.GetKeyCount();
  Spread(scratchBytes_, page, right, total / 2);
}

// ---------------------------------------------------------------------------
// Update

void TIndexTree::UpdateIndexKey(const std::uint8_t* oldKey, const std::uint8_t* newKey,
                                std::int32_t recordNumber) {
  // Two separate changes, each complete in itself. With the delete first, a new key equal to the
  // old one but with another record number is not refused as a duplicate. If the delete fails,
  // nothing has been inserted and its error goes out directly.
  DeleteIndexKey(oldKey);
  const std::int32_t oldLink = lastRemovedLink_;
  try {
    InsertIndexKey(newKey, recordNumber);
  } catch (...) {
    // The delete is already committed, so the insert's own rollback cannot bring the old key back;
    // it is inserted again with the record number it had.
    try {
      InsertIndexKey(oldKey, oldLink);
    } catch (...) {
      // The insert's error is the one to report.
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Searches

bool TIndexTree::KeyExists(const std::uint8_t* key, TInsertPlace& place) {
  // Searches as an insert would and notes the page and position of each level. For a key not
  // found, the place can then be handed to InsertIndexKey, whose FollowPlace takes the same path
  // without a new search. The place is cleared at the start of each attempt, so a restart leaves
  // nothing of an older path in it.
  return WithRestarts([&]() -> bool {
    place.Forget();
    std::int32_t number = store_.RootPage();
    if (number == 0) return false;
    place.Root = number;
    std::size_t depth = 0;
    for (; depth < static_cast<std::size_t>(kMaxDepth); ++depth) {
      CheckPageNumber(number);
      TPage* raw = nullptr;
      if (!store_.FetchPage(number, raw)) throw TRestart{};
      TPinned page(store_, raw);
      CheckTreePage(*page, static_cast<std::int32_t>(depth) + 1);
      // The insert's own positions: the last entry not above the key (a
      // key below every entry goes down entry 1 of an inner page).
      std::int32_t p = InsertPositionInPage(layout_, *page, key);
      if (page->IsLeaf()) {
        const bool found =
            p >= 1 &&
            CompareIndexKeys(layout_, page->GetEntryKey(p), key, layout_.KeyLength) == 0;
        // Depth is filled in only here, at the leaf and for a missing key. In a tree of three
        // levels it becomes 3, with Path[0] to Path[2] set. A tree with more levels than the place
        // can hold still gives the right answer, but no depth for the insert to follow.
        if (!found && depth < TInsertPlace::kDepth) {
          place.Path[depth] = {number, p};
          place.Depth = depth + 1;
        }
        return found;
      }
      p = std::max(p, 1);
      if (depth < TInsertPlace::kDepth) place.Path[depth] = {number, p};
      number = page->GetEntryLink(p);
    }
    Corrupt("index deeper than 64 levels");
  });
}

bool TIndexTree::KeyExists(const std::uint8_t* key) {
  // Looks the key up without recording a path. A leaf gives the answer; on an inner page the
  // position found names the child to go on with, and the page is released before that child is
  // fetched.
  return WithRestarts([&]() -> bool {
    std::int32_t number = store_.RootPage();
    if (number == 0) return false;
    for (std::int32_t depth = 1; depth <= kMaxDepth; ++depth) {
      CheckPageNumber(number);
      TPage* raw = nullptr;
      if (!store_.FetchPage(number, raw)) throw TRestart{};
      TPinned page(store_, raw);
      CheckTreePage(*page, depth);
      const TPageSearch found = FindInPage(layout_, *page, key, layout_.KeyLength);
      if (page->IsLeaf()) return found.Found;
      number = page->GetEntryLink(found.Position);
    }
    Corrupt("index deeper than 64 levels");
  });
}

std::int64_t TIndexTree::RecordCount() {
  std::int64_t total = 0;
  // Adds up the leaves' own key counts instead of the counts in the inner entries, so it also
  // works for an index whose pages carry none. The price is a visit to every page.
  WalkLevels([&](TPage& page, std::int32_t) {
    if (page.IsLeaf()) total += page.GetKeyCount();
  });
  return total;
}

std::int32_t TIndexTree::Depth() {
  std::int32_t deepest = 0;
  // An empty index visits no page and gives 0; a root that is a leaf gives 1.
  WalkLevels([&](TPage&, std::int32_t depth) { deepest = std::max(deepest, depth); });
  return deepest;
}

// Visits every page of the tree level by level, root first; damage (page
// numbers, types, depth, a page met twice) raises 8965 before the visit of
// the damaged level goes on.
template <class F>
void TIndexTree::WalkLevels(F&& visit) {
  std::vector<std::int32_t> level;
  if (store_.RootPage() != 0) level.push_back(store_.RootPage());
  std::unordered_set<std::int32_t> seen;
  for (std::int32_t depth = 1; !level.empty(); ++depth) {
    if (depth > kMaxDepth) Corrupt("index deeper than 64 levels");
    std::vector<std::int32_t> below;
    for (const std::int32_t number : level) {
      CheckPageNumber(number);
      // The set spans all levels, so a link back to a higher page is caught as well as two entries
      // naming the same child. Without it such a loop would be followed until the depth limit.
      if (!seen.insert(number).second) Corrupt("index page reached twice");
      TPage* raw = nullptr;
      // A refused fetch is raised instead of restarted: the visitor has already seen earlier
      // pages, and a second walk would make RecordCount add them twice.
      if (!store_.FetchPage(number, raw)) Corrupt("index page refused");
      TPinned page(store_, raw);
      CheckTreePage(*page, depth);
      // The visitor must leave the entries as they are, because the links to the level below are
      // read after it returns.
      visit(*page, depth);
      if (page->IsInner()) {
        for (std::int32_t e = 1; e <= page->GetKeyCount(); ++e) below.push_back(page->GetEntryLink(e));
      }
    }
    level = std::move(below);
  }
}

void TIndexTree::FreeAllPages() {
  std::vector<std::int32_t> pages;
  // The numbers are collected before any page is freed, since the walk still needs the links of
  // the upper pages to reach the lower ones. No change object guards this: pages freed before an
  // error stay freed.
  WalkLevels([&](TPage& page, std::int32_t) { pages.push_back(page.Number()); });
  for (const std::int32_t number : pages) {
    TPage* raw = nullptr;
    if (!store_.FetchPage(number, raw)) Corrupt("index page refused");
    TPinned page(store_, raw);
    page->SetPriorPage(0);
    store_.FreePage(*page);
  }
  store_.SetRootPage(0);
}

// ---------------------------------------------------------------------------
// Checks

bool TIndexTree::CheckIndexSubtree(std::int32_t page, const std::uint8_t* separator,
                                   std::int64_t expectedCount) {
  // Answers false for damage instead of raising it. A null separator or a negative count leaves
  // that comparison out, and the depth limit counts from the given page, not from the root of the
  // tree.
  return CheckSubtree(page, separator, expectedCount, 1);
}

bool TIndexTree::CheckSubtree(std::int32_t number, const std::uint8_t* separator,
                              std::int64_t expected, std::int32_t depth) {
  if (depth > kMaxDepth || number < 1 || number > store_.PageCount()) return false;
  TPage* raw = nullptr;
  if (!store_.FetchPage(number, raw)) return false;
  TPinned page(store_, raw);
  const std::int32_t count = page->GetKeyCount();
  // Root and non-root types are both accepted, since the subtree may begin at the root or below
  // it. An empty page is refused before its first key is read.
  if (count == 0 || page->GetPageType() > kPageRootLeaf) return false;
  LearnParams(*page);
  if (separator != nullptr &&
      CompareIndexKeys(layout_, page->GetEntryKey(1), separator, layout_.KeyLength) != 0)
    return false;
  if (page->IsLeaf()) {
    const std::int32_t slots = store_.RecordSlots();
    for (std::int32_t e = 1; e <= count; ++e) {
      const std::int32_t link = page->GetEntryLink(e);
      if (link < 1 || link > slots) return false;
    }
    return expected < 0 || expected == count;
  }
  const bool counts = HasCounts();
  std::int64_t sum = 0;
  for (std::int32_t e = 1; e <= count; ++e) {
    // Pages without counts hand -1 down, which switches the comparison off in the whole subtree.
    // The sum is then meaningless, and the return below ignores it.
    const std::int64_t childCount = counts ? page->GetEntryRecordCount(e) : -1;
    if (!CheckSubtree(page->GetEntryLink(e), page->GetEntryKey(e), childCount, depth + 1))
      return false;
    sum += childCount;
  }
  return !counts || expected < 0 || sum == expected;
}

// Walks the tree level by level and compares each page with what its parent entry promised. The
// first broken rule is thrown by Broken. A refused fetch counts as a break too, so the tree must
// not change while this runs.
void TIndexTree::CheckInvariants() {
  const std::int32_t root = store_.RootPage();
  if (root == 0) return;
  const std::int32_t pageCount = store_.PageCount();
  std::vector<std::int32_t> freeList;
  store_.FreePages(freeList);
  // Free pages are gathered before the walk, so that a page both in use and on the free chain is
  // noticed when the tree reaches it.
  const std::set<std::int32_t> freePages(freeList.begin(), freeList.end());
  std::set<std::int32_t> seen;

  struct TExpect {
    std::int32_t Page;
    std::vector<std::uint8_t> Key;  // empty at the root
    std::int64_t Count;             // -1: not checked
  };
  std::vector<TExpect> level{{root, {}, -1}};
  const std::uint32_t length = layout_.KeyLength;
  for (std::int32_t depth = 1; !level.empty(); ++depth) {
    if (depth > kMaxDepth) Broken(1, "deeper than 64 levels");
    std::vector<TExpect> below;
    // Starts empty on each level and is carried from page to page, so the last key of one page is
    // also compared with the first key of the next. Equal keys break the rule as well.
    std::vector<std::uint8_t> lastKey;
    bool levelIsLeaf = false;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const TExpect& want = level[i];
      const std::string where = "page " + std::to_string(want.Page);
      if (want.Page < 1 || want.Page > pageCount) Broken(6, where + " outside the file");
      if (!seen.insert(want.Page).second) Broken(6, where + " reached twice");
      if (freePages.count(want.Page) != 0) Broken(6, where + " is on the free chain");
      TPage* raw = nullptr;
      if (!store_.FetchPage(want.Page, raw)) Broken(6, where + " refused");
      TPinned page(store_, raw);
      LearnParams(*page);
      const std::uint8_t type = page->GetPageType();
      if (depth == 1 ? (type != kPageRootInner && type != kPageRootLeaf)
                     : (type != kPageInner && type != kPageLeaf))
        Broken(4, where + " of type " + std::to_string(type));
      const std::int32_t count = page->GetKeyCount();
      if (count == 0) Broken(4, where + " empty");
      if (i == 0) levelIsLeaf = page->IsLeaf();
      if (page->IsLeaf() != levelIsLeaf) Broken(1, where + ": leaves at different depths");
      // 5: the chain.
      const std::int32_t prior = i == 0 ? 0 : level[i - 1].Page;
      const std::int32_t next = i + 1 == level.size() ? 0 : level[i + 1].Page;
      if (page->GetPriorPage() != prior || page->GetNextPage() != next)
        Broken(5, where + " level chain");
      // 8: the page's own invariants; its byte-order rule does not hold
      // under a locale or a descending field (2 checks the index order).
      const std::span<const std::uint8_t> entries{page->Data(),
                                                  static_cast<std::size_t>(page->DataSize())};
      const std::uint32_t own =
          CheckPageInvariants(page->Params(), page->Header(), entries, page->GetPackedSize());
      if (own != 0 && own != 2) Broken(8, where + " page invariant " + std::to_string(own));
      if (page->IsOverfull()) Broken(8, where + " overfull");
      // 3: separator and count.
      if (!want.Key.empty() &&
          std::memcmp(page->GetEntryKey(1), want.Key.data(), want.Key.size()) != 0)
        Broken(3, where + " first key differs from its separator");
      if (want.Count >= 0 && page->GetTotalRecordCount() != want.Count)
        Broken(3, where + " record count differs from its entry");
      // 2: order within and across pages.
      for (std::int32_t e = 1; e <= count; ++e) {
        const std::uint8_t* key = page->GetEntryKey(e);
        if (!lastKey.empty() && CompareIndexKeys(layout_, lastKey.data(), key, length) >= 0)
          Broken(2, where + " entry " + std::to_string(e) + " out of order");
        lastKey.assign(key, key + page->KeySize());
      }
      if (page->IsLeaf()) {
        const std::int32_t slots = store_.RecordSlots();
        for (std::int32_t e = 1; e <= count; ++e) {
          const std::int32_t link = page->GetEntryLink(e);
          if (link < 1 || link > slots) Broken(7, where + " leaf link " + std::to_string(link));
        }
      } else {
        for (std::int32_t e = 1; e <= count; ++e) {
          const std::uint8_t* key = page->GetEntryKey(e);
          // The key is copied, since the parent page is released before the child is compared with
          // it. A count of -1 tells the next level not to check it.
          below.push_back({page->GetEntryLink(e), std::vector<std::uint8_t>(key, key + page->KeySize()),
                           HasCounts() ? page->GetEntryRecordCount(e) : -1});
        }
      }
    }
    level = std::move(below);
  }
}

}  // namespace korvel
