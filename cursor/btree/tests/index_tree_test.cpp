// Page-level behaviour of the index B+tree: the page bytes its changes
// leave on disk, failures that must change nothing, and damaged trees.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "cursor/btree/tests/tree_fixture.h"
#include "storage/format/little_endian.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::TKey;
namespace slots = testing::tree_slots;

// A store that refuses to take more than `allowed` pages, as an index file
// at its maximum size does.
class TLimitedStore final : public IIndexPageStore {
 public:
  // The wrapped store is held by reference and must outlive this one. Both work on the same pages,
  // so the fixture's helpers see what a tree over this store has done.
  explicit TLimitedStore(IIndexPageStore& inner) : inner_(inner) {}
  // A limit on the running total in taken, not on pages in use. Tests grant n more pages by
  // setting it to taken + n.
  int allowed = 1 << 30;
  // Counts pages handed out since construction; freeing a page does not lower it, so a page freed
  // and taken again counts twice.
  int taken = 0;
  // Fetches to refuse (as when the table changed under the read), and a
  // page refused every time.
  int refusals = 0;
  // Page numbers start at 1, so 0 stands for no refused page.
  std::int32_t refusedPage = 0;
  // Begins and ends are counted apart, so a test can tell that a lock was given back even when the
  // operation failed.
  int readLocks = 0;
  int readUnlocks = 0;

  bool FetchPage(std::int32_t n, TPage*& out) override {
    // Pending refusals are used up first, one for each fetch, whichever page is asked for. A
    // refused fetch leaves out as it was.
    if (refusals > 0) {
      --refusals;
      return false;
    }
    if (refusedPage != 0 && n == refusedPage) return false;
    return inner_.FetchPage(n, out);
  }
  void ReleasePage(TPage* page) override { inner_.ReleasePage(page); }
  TPage* AllocPage() override {
    // RaiseError must not return here: the lines after it would count and take a page in spite of
    // the limit.
    if (taken >= allowed) inner_.RaiseError(KORVEL_TABLEFULL, "index file full");
    ++taken;
    return inner_.AllocPage();
  }
  void FreePage(TPage& page) override { inner_.FreePage(page); }
  std::int32_t RootPage() const override { return inner_.RootPage(); }
  void SetRootPage(std::int32_t page) override { inner_.SetRootPage(page); }
  std::int32_t PageCount() const override { return inner_.PageCount(); }
  std::int32_t RecordSlots() const override { return inner_.RecordSlots(); }
  void FreePages(std::vector<std::int32_t>& out) override { inner_.FreePages(out); }
  void BeginReadLock() override {
    ++readLocks;
    inner_.BeginReadLock();
  }
  void EndReadLock() override {
    ++readUnlocks;
    inner_.EndReadLock();
  }
  void RaiseError(std::int32_t code, const char* what) const override {
    inner_.RaiseError(code, what);
  }

 private:
  IIndexPageStore& inner_;
};

class IndexTreeTest : public ::testing::Test, protected testing::TreeFixture {
 protected:
  // The Tag key of number i ("t0001" ...): ascending with i.
  TKey Tag(int i) {
    char text[16];
    // The zero padding makes text order follow number order: Tag(9) is "t00009" and sorts before
    // Tag(10), "t00010". That holds up to 99999.
    std::snprintf(text, sizeof text, "t%05d", i);
    return TextKey(slots::kTag, text);
  }
  // The same scheme as Tag for the Note index, whose longer keys fit six to a leaf and so make
  // deep trees from few keys.
  TKey Note(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "n%05d", i);
    return TextKey(slots::kNote, text);
  }

  // The page as the file holds it (after a flush).
  std::vector<std::uint8_t> DiskPage(std::int32_t number) {
    // Changed pages may still be in the buffers alone; without the flush the file could show an
    // older state.
    cursor_->FlushBuffers({.IndexChanged = true});
    std::ifstream in(dir_.file("Tree.idx"), std::ios::binary);
    EXPECT_TRUE(in.good());
    std::vector<std::uint8_t> image(1024);
    // Pages are numbered from 1 and lie one after another behind the first offset, so page 3
    // starts 2048 bytes after page 1. The 64-bit factor keeps the product from overflowing.
    in.seekg(kIndexFirstBufferOffset + std::int64_t{number - 1} * 1024);
    in.read(reinterpret_cast<char*>(image.data()), 1024);
    return image;
  }
  // Reads the first 512 bytes of the index file, where the root page numbers lie as four-byte
  // integers from offset 34, one for each slot.
  std::vector<std::uint8_t> DiskHeader() {
    cursor_->FlushBuffers({.IndexChanged = true});
    std::ifstream in(dir_.file("Tree.idx"), std::ios::binary);
    std::vector<std::uint8_t> image(512);
    in.read(reinterpret_cast<char*>(image.data()), 512);
    return image;
  }

  // A copy of what a page holds, so a test can look at it, or compare it after a later change,
  // without keeping the page fetched.
  struct TPageView {
    std::uint8_t Type = 0;
    std::int32_t Count = 0;
    std::int32_t Prior = 0;
    std::int32_t Next = 0;
    std::vector<TKey> Keys;
    std::vector<std::int32_t> Links;
    std::vector<std::int32_t> Counts;
  };
  TPageView View(std::uint8_t slot, std::int32_t number) {
    TPageView v;
    WithPage(slot, number, [&](TPage& page) {
      v.Type = page.GetPageType();
      v.Count = page.GetKeyCount();
      v.Prior = page.GetPriorPage();
      v.Next = page.GetNextPage();
      // Page entries count from 1 but the vectors from 0: entry 1 is Keys[0], Links[0] and
      // Counts[0].
      for (std::int32_t e = 1; e <= v.Count; ++e) {
        v.Keys.emplace_back(page.GetEntryKey(e), page.GetEntryKey(e) + page.KeySize());
        v.Links.push_back(page.GetEntryLink(e));
        v.Counts.push_back(page.GetEntryRecordCount(e));
      }
    });
    return v;
  }

  // Every page of the tree, level by level, as (number, type, count, prior,
  // next, entry bytes): what a failed change must leave as it was.
  std::vector<std::vector<std::uint8_t>> TreeImage(std::uint8_t slot) {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::int32_t> level;
    // An index without a root gives an empty image, so two empty trees compare equal.
    if (Store(slot).RootPage() != 0) level.push_back(Store(slot).RootPage());
    while (!level.empty()) {
      std::vector<std::int32_t> below;
      for (std::int32_t n : level) {
        WithPage(slot, n, [&](TPage& page) {
          std::vector<std::uint8_t> bytes(page.Data(), page.Data() + page.DataSize());
          // Six numbers follow the data bytes, each as its low two bytes with the lower first: 300
          // is added as 44, 1.
          for (std::int32_t x : {n, std::int32_t{page.GetPageType()},
                                 std::int32_t{page.GetKeyCount()}, page.GetPriorPage(),
                                 page.GetNextPage(), std::int32_t(page.GetPackedSize())})
            bytes.push_back(static_cast<std::uint8_t>(x)), bytes.push_back(static_cast<std::uint8_t>(x >> 8));
          out.push_back(std::move(bytes));
          // Children are gathered while their parent is at hand and visited as the next level, so
          // the image runs from left to right on each level.
          if (page.IsInner())
            for (std::int32_t e = 1; e <= page.GetKeyCount(); ++e) below.push_back(page.GetEntryLink(e));
        });
      }
      level = std::move(below);
    }
    return out;
  }

  // A hand-made tree of Tag keys in the shape given: a node with children
  // is an inner page over them, one without a leaf of `keys` keys.
  struct TShape {
    // Read for a leaf alone; a node with children ignores it.
    int keys = 0;
    std::vector<TShape> children;
  };
  // Builds the pages depth first and returns the keys in leaf order: keys[i] is Tag(i + 1) with
  // record number i + 1. The tests use this to work out which leaf a key lies in.
  std::vector<TKey> BuildTagShape(const TShape& shape, bool check = true) {
    TCursorPageStore& store = Store(slots::kTag);
    std::vector<TKey> keys;
    // Pages stay held until the whole shape stands, because lastOnLevel keeps plain pointers to
    // them and a later neighbour still writes its number into the prior page.
    std::vector<TPage*> held;
    std::map<int, TPage*> lastOnLevel;
    std::function<TPage*(const TShape&, int)> build = [&](const TShape& node, int depth) {
      TPage* page = store.AllocPage();
      held.push_back(page);
      const bool leaf = node.children.empty();
      page->SetPageType(depth == 1 ? (leaf ? kPageRootLeaf : kPageRootInner)
                                   : (leaf ? kPageLeaf : kPageInner));
      // The map gives a null pointer for a depth not seen before, so the first page of a level has
      // no prior. Later ones are chained even across parents, as the level chain requires.
      if (TPage* prior = lastOnLevel[depth]; prior != nullptr) {
        prior->SetNextPage(page->Number());
        page->SetPriorPage(prior->Number());
      }
      lastOnLevel[depth] = page;
      if (leaf) {
        for (int e = 0; e < node.keys; ++e) {
          keys.push_back(Tag(static_cast<int>(keys.size()) + 1));
          // Starting from the present count puts the new key behind the entries already there,
          // which keeps the leaf ascending.
          std::int32_t at = page->GetKeyCount();
          page->InsertEntry(keys.back().data(), at);
          page->SetEntryLink(at, static_cast<std::int32_t>(keys.size()));
        }
        return page;
      }
      for (const TShape& child : node.children) {
        // The child must be complete before its entry is made, since the entry carries the child's
        // first key and its total of records. A leaf of three keys gives a count of 3.
        TPage* below = build(child, depth + 1);
        std::int32_t at = page->GetKeyCount();
        page->InsertEntry(below->GetEntryKey(1), at);
        page->SetEntryLink(at, below->Number());
        page->SetEntryRecordCount(at, static_cast<std::int32_t>(below->GetTotalRecordCount()));
      }
      return page;
    };
    TPage* root = build(shape, 1);
    // The root is named once all its pages are linked, and the check needs it set. A shape meant
    // to break an invariant is built with check off, or the builder itself would throw.
    store.SetRootPage(root->Number());
    for (TPage* p : held) store.ReleasePage(p);
    if (check) Tree(slots::kTag).CheckInvariants();
    return keys;
  }

  // A type-0 root over inner pages holding `inner[i]` entries, each over a
  // leaf of one key.
  std::vector<TKey> BuildTagTree(const std::vector<int>& inner) {
    // {8, 6} gives a root with two entries, inner pages of 8 and 6 entries, and 14 leaves of one
    // key each: three levels, where deleting one key always empties a leaf.
    TShape root;
    for (int n : inner) {
      TShape page;
      page.children.assign(static_cast<std::size_t>(n), TShape{1, {}});
      root.children.push_back(page);
    }
    return BuildTagShape(root);
  }
};

TEST_F(IndexTreeTest, FirstInsertMakesARootLeafNamedInTheHeader) {
  const TKey key = IntKey(slots::kId, 7);
  Tree(slots::kId).InsertIndexKey(key.data(), 42);
  const std::int32_t root = Store(slots::kId).RootPage();
  ASSERT_GT(root, 0);
  const std::vector<std::uint8_t> header = DiskHeader();
  // The root must reach the file header as well, or the index would look empty when it is next
  // opened.
  EXPECT_EQ(le::LoadI32(header.data() + 34 + 4 * slots::kId), root);
  // Slot 7's root lies at 34 + 4 x 7 and is still empty.
  EXPECT_EQ(le::LoadI32(header.data() + 34 + 4 * slots::kTag), 0);
  const std::vector<std::uint8_t> page = DiskPage(root);
  const std::vector<std::uint8_t> expected = {
      3,    1, 0,               // root leaf, one entry
      0,    0, 0, 0,            // prior
      0,    0, 0, 0,            // next
      0,    0,                  // packed size
      1,    0x80, 0, 0, 7,      // key: null byte, 7 with the sign flipped
      42,   0, 0, 0};           // record 42
  // The expected bytes are a 13-byte page header and one 9-byte entry, 22 in all. The other 1002
  // bytes must be zero, so that no leftover memory gets into the file.
  EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.begin() + expected.size()), expected);
  EXPECT_TRUE(std::all_of(page.begin() + expected.size(), page.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST_F(IndexTreeTest, FirstRootSplitGivesARootWithTwoEntries) {
  TIndexTree& tree = Tree(slots::kId);
  // 112 integer keys fill a 1024-byte leaf; the 113th splits it 57 / 56.
  for (int i = 1; i <= 113; ++i) tree.InsertIndexKey(IntKey(slots::kId, i).data(), i);
  tree.CheckInvariants();
  const TPageView root = View(slots::kId, Store(slots::kId).RootPage());
  EXPECT_EQ(root.Type, kPageRootInner);
  ASSERT_EQ(root.Count, 2);
  EXPECT_EQ(root.Keys[0], IntKey(slots::kId, 1));
  // The left leaf keeps keys 1 to 57, so the right one starts at 58, and that first key is its
  // separator in the root.
  EXPECT_EQ(root.Keys[1], IntKey(slots::kId, 58));
  EXPECT_EQ(root.Counts, (std::vector<std::int32_t>{57, 56}));
  const TPageView left = View(slots::kId, root.Links[0]);
  const TPageView right = View(slots::kId, root.Links[1]);
  EXPECT_EQ(left.Type, kPageLeaf);
  EXPECT_EQ(right.Type, kPageLeaf);
  // The two leaves must point at each other and end the chain on both sides, since walks in key
  // order go along it.
  EXPECT_EQ(left.Next, root.Links[1]);
  EXPECT_EQ(right.Prior, root.Links[0]);
  EXPECT_EQ(left.Prior, 0);
  EXPECT_EQ(right.Next, 0);
  // The root page on disk: type 0, two entries of key, link and count.
  const std::vector<std::uint8_t> image = DiskPage(Store(slots::kId).RootPage());
  EXPECT_EQ(image[0], 0);
  EXPECT_EQ(le::Load16(image.data() + 1), 2);
  // An inner entry is 13 bytes long: 5 of key, 4 of link and 4 of count. Behind the 13-byte header
  // the first link is at 18 and the second at 13 + 13 + 5 = 31.
  EXPECT_EQ(le::LoadI32(image.data() + 13 + 5), root.Links[0]);
  EXPECT_EQ(le::LoadI32(image.data() + 13 + 9), 57);
  EXPECT_EQ(le::LoadI32(image.data() + 13 + 13 + 5), root.Links[1]);
  EXPECT_EQ(le::LoadI32(image.data() + 13 + 13 + 9), 56);
}

TEST_F(IndexTreeTest, SevenEntriesSplitFourAndThree) {
  TIndexTree& tree = Tree(slots::kNote);
  // Six Note keys fill a leaf, so the seventh splits it. With an odd total the left half keeps the
  // extra entry, and Note(5) becomes the separator.
  for (int i = 1; i <= 7; ++i) tree.InsertIndexKey(Note(i).data(), i);
  tree.CheckInvariants();
  const TPageView root = View(slots::kNote, Store(slots::kNote).RootPage());
  ASSERT_EQ(root.Count, 2);
  EXPECT_EQ(View(slots::kNote, root.Links[0]).Count, 4);
  EXPECT_EQ(View(slots::kNote, root.Links[1]).Count, 3);
  EXPECT_EQ(root.Keys[1], Note(5));
}

TEST_F(IndexTreeTest, DeletingEveryKeyFreesEveryPage) {
  TIndexTree& tree = Tree(slots::kNote);
  const std::int32_t before = Store(slots::kNote).PageCount();
  for (int i = 1; i <= 60; ++i) tree.InsertIndexKey(Note(i).data(), i);
  ASSERT_GE(tree.Depth(), 3);
  // Even keys go from the top down, then odd ones from the bottom up, so pages run low at both
  // ends of the tree and in between.
  for (int i = 60; i >= 1; i -= 2) tree.DeleteIndexKey(Note(i).data());
  for (int i = 1; i <= 60; i += 2) tree.DeleteIndexKey(Note(i).data());
  EXPECT_EQ(Store(slots::kNote).RootPage(), 0);
  EXPECT_EQ(le::LoadI32(DiskHeader().data() + 34 + 4 * slots::kNote), 0);
  std::vector<std::int32_t> free;
  Store(slots::kNote).FreePages(free);
  // The pages added by this test are those numbered above the count taken at the start. Each must
  // be on the free chain, or it would be lost to the file.
  const std::set<std::int32_t> freeSet(free.begin(), free.end());
  for (std::int32_t n = before + 1; n <= Store(slots::kNote).PageCount(); ++n)
    EXPECT_EQ(freeSet.count(n), 1u) << "page " << n;
}

TEST_F(IndexTreeTest, UnderfullInnerPageSharesWithItsSiblingUnderTheSameParent) {
  struct Case {
    const char* name;
    std::vector<int> shape;  // entries of the inner pages under the root
    int inner;               // the inner page that loses an entry
    std::vector<int> after;
  };
  const std::vector<Case> cases = {
      {"with the left sibling", {8, 6}, 1, {7, 6}},
      {"with the right sibling", {6, 8}, 0, {6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIndexTree& tree = Tree(slots::kTag);
    if (Store(slots::kTag).RootPage() != 0) tree.FreeAllPages();
    const std::vector<TKey> keys = BuildTagTree(c.shape);
    int first = 0;
    // Each leaf holds one key, so the entries of the inner pages to the left are also the number
    // of keys before this one. For {8, 6} and inner page 1, first is 8 and keys[9] is deleted, the
    // second leaf's key, which leaves the page's first separator alone.
    for (int i = 0; i < c.inner; ++i) first += c.shape[i];
    // Removing one leaf's only key empties and frees it: the inner page
    // drops to 5 of 13, and together with its sibling holds 13.
    tree.DeleteIndexKey(keys[first + 1].data());
    tree.CheckInvariants();
    const TPageView root = View(slots::kTag, Store(slots::kTag).RootPage());
    ASSERT_EQ(root.Count, 2);
    EXPECT_EQ(View(slots::kTag, root.Links[0]).Count, c.after[0]);
    EXPECT_EQ(View(slots::kTag, root.Links[1]).Count, c.after[1]);
    // With one key in each leaf, the record counts in the root equal the entry counts of the inner
    // pages, so they must have moved along with the shared entries.
    EXPECT_EQ(root.Counts, (std::vector<std::int32_t>{c.after[0], c.after[1]}));
    EXPECT_EQ(tree.RecordCount(), static_cast<std::int64_t>(keys.size()) - 1);
  }
}

TEST_F(IndexTreeTest, UnderfullInnerPagesMergeAndTheRootCollapses) {
  TIndexTree& tree = Tree(slots::kTag);
  const std::vector<TKey> keys = BuildTagTree({4, 6});
  // Sharing needs 13 entries between the two pages to leave both at least half full; 9 fit on one
  // page, so the pages become one.
  tree.DeleteIndexKey(keys[1].data());  // 3 + 6 < 13: merged into the right sibling
  tree.CheckInvariants();
  // The root was left with one child: that child is the root now.
  const TPageView root = View(slots::kTag, Store(slots::kTag).RootPage());
  // The page that moves up must take on the root type and drop its neighbours, since a root has
  // none on its level.
  EXPECT_EQ(root.Type, kPageRootInner);
  EXPECT_EQ(root.Count, 9);
  EXPECT_EQ(root.Prior, 0);
  EXPECT_EQ(root.Next, 0);
  EXPECT_EQ(root.Keys[0], keys[0]);
}

TEST_F(IndexTreeTest, UnderfullOnlyChildStaysAndNeverBorrowsFromAnotherParent) {
  // root -> P2 -> Y (7 leaves), P1 -> X (6 leaves): X's prior on its level
  // is Y, a child of another parent.
  const TShape leaf{1, {}};
  TShape y;
  y.children.assign(7, leaf);
  TShape x;
  x.children.assign(6, leaf);
  // Four levels: the root, P2 and P1, Y and X, then the leaves. Y covers keys[0] to keys[6] and X
  // keys[7] to keys[12].
  const TShape root{0, {TShape{0, {y}}, TShape{0, {x}}}};
  TIndexTree& tree = Tree(slots::kTag);
  const std::vector<TKey> keys = BuildTagShape(root);
  const TPageView top = View(slots::kTag, Store(slots::kTag).RootPage());
  const TPageView p2 = View(slots::kTag, top.Links[0]);
  const TPageView p1 = View(slots::kTag, top.Links[1]);
  // The number is kept from before the delete, so the check looks at the same page afterwards and
  // would notice if X had been merged away.
  const std::int32_t xNo = p1.Links[0];
  // X drops to 5 of 13, an only child: it stays; Y and P2 are untouched.
  tree.DeleteIndexKey(keys[9].data());
  tree.CheckInvariants();
  EXPECT_EQ(View(slots::kTag, xNo).Count, 5);
  EXPECT_EQ(View(slots::kTag, p2.Links[0]).Count, 7);
  EXPECT_EQ(View(slots::kTag, top.Links[0]).Count, 1);
  // Down to nothing: the empty only child leaves the tree with its entry.
  for (int i : {7, 8, 10, 11, 12}) tree.DeleteIndexKey(keys[static_cast<std::size_t>(i)].data());
  tree.CheckInvariants();
  // The seven keys under Y must be all that is left, and still reachable once X's branch has gone.
  EXPECT_EQ(tree.RecordCount(), 7);
  EXPECT_EQ(LeafEntries(slots::kTag).size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(tree.KeyExists(keys[static_cast<std::size_t>(i)].data()));
}

TEST_F(IndexTreeTest, NewSmallestKeyBecomesEntryOneOnEveryLevel) {
  TIndexTree& tree = Tree(slots::kNote);
  for (int i = 10; i <= 80; ++i) tree.InsertIndexKey(Note(i).data(), i);
  ASSERT_GE(tree.Depth(), 3);
  const TKey smallest = Note(1);
  tree.InsertIndexKey(smallest.data(), 1);
  tree.CheckInvariants();
  // Follows entry 1 from the root to the leaf. A separator is the first key of its child, so a new
  // smallest key has to be written on each page of this path.
  std::int32_t n = Store(slots::kNote).RootPage();
  for (int level = 0; level < tree.Depth(); ++level) {
    const TPageView page = View(slots::kNote, n);
    EXPECT_EQ(page.Keys[0], smallest) << "level " << level;
    n = page.Links[0];
  }
}

TEST_F(IndexTreeTest, DescendingInsertsKeepSeparatorsInOrder) {
  // Each key is below every entry of every inner page on its way down.
  TIndexTree& tree = Tree(slots::kTag);
  // Each insert is a new smallest key, so leftmost splits and separator updates keep meeting on
  // the same path. The full check runs after each 25th insert to save time.
  for (int i = 400; i >= 1; --i) {
    tree.InsertIndexKey(Tag(i).data(), i);
    if (i % 25 == 0) tree.CheckInvariants();
  }
  tree.CheckInvariants();
  EXPECT_GE(tree.Depth(), 3);
  EXPECT_EQ(tree.RecordCount(), 400);
  // No first key is given to compare with, but the total of 400 must agree with the counts kept in
  // the inner pages.
  EXPECT_TRUE(tree.CheckIndexSubtree(Store(slots::kTag).RootPage(), nullptr, 400));
}

TEST_F(IndexTreeTest, PackedSplitMovesEntriesOffAnOverfullFirstHalf) {
  // Long names pack to about 209 bytes, a name again under another suffix
  // to 10. Four long and four short fit one leaf; a fifth long one in the
  // first half leaves the kept half (five long ones) beyond the payload.
  TIndexTree& tree = Tree(slots::kNameDup);
  // Names of 200 characters that differ in the first one share no prefix, so packing saves nothing
  // between different letters.
  auto name = [](char c) { return std::string(1, c) + std::string(199, 'x'); };
  for (char c : {'a', 'b', 'd', 'e'}) tree.InsertIndexKey(TextKey(slots::kNameDup, name(c), 1).data(), 1);
  for (int id = 10; id < 14; ++id)
    tree.InsertIndexKey(TextKey(slots::kNameDup, name('e'), id).data(), id);
  ASSERT_EQ(tree.Depth(), 1);
  // Nine entries would split by count as a b c d e and four more e's. Five long ones need about
  // 1045 bytes, more than a whole 1024-byte page, so the last must move over: 4 and 5.
  tree.InsertIndexKey(TextKey(slots::kNameDup, name('c'), 1).data(), 2);
  tree.CheckInvariants();
  const TPageView root = View(slots::kNameDup, Store(slots::kNameDup).RootPage());
  ASSERT_EQ(root.Count, 2);
  EXPECT_EQ(View(slots::kNameDup, root.Links[0]).Count, 4);
  EXPECT_EQ(View(slots::kNameDup, root.Links[1]).Count, 5);
  // The first e moves to the right half ahead of its suffixes 10 to 13, and there the five e's
  // pack well behind one long entry.
  EXPECT_EQ(root.Keys[1], TextKey(slots::kNameDup, name('e'), 1));
}

TEST_F(IndexTreeTest, CheckInvariantsNamesTheBrokenInvariant) {
  struct Case {
    const char* name;
    // Gets the root, its first child and that child's first leaf, so the damage always lies on the
    // leftmost path.
    std::function<void(TPage& root, TPage& inner, TPage& leaf)> damage;
    const char* invariant;
  };
  const std::vector<Case> cases = {
      {"keys out of order",
       [](TPage&, TPage&, TPage& leaf) {
         // The key is copied out first, because writing entry 2 would destroy the bytes that entry
         // 3 is to receive.
         std::vector<std::uint8_t> key(leaf.GetEntryKey(2), leaf.GetEntryKey(2) + leaf.KeySize());
         leaf.SetEntryKey(2, leaf.GetEntryKey(3));
         leaf.SetEntryKey(3, key.data());
       },
       "invariant 2"},
      {"separator not the first key",
       [](TPage&, TPage& inner, TPage&) { inner.SetEntryKey(1, inner.GetEntryKey(2)); },
       "invariant 3"},
      {"count not the child's total",
       [](TPage& root, TPage&, TPage&) { root.SetEntryRecordCount(1, 5); }, "invariant 3"},
      {"root of type 1", [](TPage& root, TPage&, TPage&) { root.SetPageType(kPageInner); },
       "invariant 4"},
      {"level chain", [](TPage&, TPage&, TPage& leaf) { leaf.SetPriorPage(leaf.Number()); },
       "invariant 5"},
      {"child outside the file", [](TPage&, TPage& inner, TPage&) { inner.SetEntryLink(1, 99999); },
       "invariant 6"},
      {"tree page on the free chain",
       [this](TPage&, TPage&, TPage& leaf) { cursor_->SetFreeIndexPage(leaf.Number()); },
       "invariant 6"},
      {"leaf link beyond the records",
       [](TPage&, TPage&, TPage& leaf) { leaf.SetEntryLink(1, 1 << 30); }, "invariant 7"},
      {"overfull leaf",
       [](TPage&, TPage&, TPage& leaf) {
         // Copies of the last entry are added until the count is one above the capacity. Link 1
         // keeps the record numbers valid, so the link check is not what fails.
         while (leaf.GetKeyCount() <= leaf.GetCapacity()) {
           std::int32_t at = leaf.GetKeyCount();
           leaf.InsertEntry(leaf.GetEntryKey(at), at);
           leaf.SetEntryKey(at, leaf.GetEntryKey(at));
           leaf.SetEntryLink(at, 1);
         }
       },
       "invariant 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIndexTree& tree = Tree(slots::kTag);
    // 300 keys give the three levels the damage functions need, with root, inner page and leaf
    // being different pages.
    for (int i = 1; i <= 300; ++i) tree.InsertIndexKey(Tag(10 * i).data(), i);
    ASSERT_EQ(tree.Depth(), 3);
    const std::int32_t rootNo = Store(slots::kTag).RootPage();
    const std::int32_t innerNo = View(slots::kTag, rootNo).Links[0];
    const std::int32_t leafNo = View(slots::kTag, innerNo).Links[0];
    // One case overwrites the head of the free chain, which is not part of any saved page and has
    // to be kept apart.
    const std::int32_t freeHead = cursor_->GetFreeIndexPage();
    TPage* pages[3] = {};
    std::vector<std::unique_ptr<TPage>> saved;
    const std::array<std::int32_t, 3> numbers = {rootNo, innerNo, leafNo};
    for (int k = 0; k < 3; ++k) {
      // The pages stay fetched until the damage is undone, so the pointers used for damaging and
      // restoring remain good across the check.
      ASSERT_TRUE(Store(slots::kTag).FetchPage(numbers[static_cast<std::size_t>(k)], pages[k]));
      saved.push_back(cursor_->Table()->CreatePage(slots::kTag));
      saved.back()->Assign(*pages[k]);
    }
    c.damage(*pages[0], *pages[1], *pages[2]);
    try {
      tree.CheckInvariants();
      ADD_FAILURE() << "no invariant broken";
    } catch (const std::logic_error& error) {
      // The message must name the expected invariant; a check that fails for another reason does
      // not pass the case.
      EXPECT_NE(std::string(error.what()).find(c.invariant), std::string::npos) << error.what();
    }
    // Undo the damage, then drop the tree for the next case.
    cursor_->SetFreeIndexPage(freeHead);
    for (int k = 0; k < 3; ++k) {
      pages[k]->Assign(*saved[static_cast<std::size_t>(k)]);
      // The restored pages are marked as changed, so a later flush writes their good contents.
      pages[k]->SetDirty(true);
      Store(slots::kTag).ReleasePage(pages[k]);
    }
    // The restored tree must pass again, which shows that the damage was the cause of the failure
    // and lets FreeAllPages walk it.
    tree.CheckInvariants();
    tree.FreeAllPages();
  }
  // Deeper than 64 levels: a chain of one-entry inner pages.
  TShape shape{1, {}};
  // Wrapping one leaf 65 times gives 66 levels, past the limit of 64. The builder's own check is
  // off, as it would throw here.
  for (int level = 0; level < 65; ++level) shape = TShape{0, {shape}};
  (void)BuildTagShape(shape, false);
  try {
    Tree(slots::kTag).CheckInvariants();
    ADD_FAILURE() << "no invariant broken";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("invariant 1"), std::string::npos) << error.what();
  }
  // A look-up must stop at the depth limit too, and report the index as corrupt.
  EXPECT_EQ(CodeOf([&] { (void)Tree(slots::kTag).KeyExists(Tag(1).data()); }), KORVEL_INDEXCORRUPT);
}

// A store that cannot deliver one page of the tree (the table changed under
// the check, or the page is unreadable): the check names invariant 6.
TEST_F(IndexTreeTest, CheckInvariantsNamesAPageTheStoreRefuses) {
  TIndexTree& tree = Tree(slots::kTag);
  for (int i = 1; i <= 300; ++i) tree.InsertIndexKey(Tag(10 * i).data(), i);
  const std::int32_t rootNo = Store(slots::kTag).RootPage();
  const std::int32_t leafNo = View(slots::kTag, View(slots::kTag, rootNo).Links[0]).Links[0];
  TLimitedStore refusing(Store(slots::kTag));
  refusing.refusedPage = leafNo;
  // A second tree object over the same pages, whose fetches go through the refusing store. The
  // pages themselves are undamaged, as the plain tree's check at the end shows.
  TIndexTree checked(Layout(slots::kTag), refusing);
  try {
    checked.CheckInvariants();
    ADD_FAILURE() << "no invariant broken";
  } catch (const std::logic_error& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("invariant 6"), std::string::npos) << what;
    EXPECT_NE(what.find("page " + std::to_string(leafNo) + " refused"), std::string::npos) << what;
  }
  tree.CheckInvariants();
}

TEST_F(IndexTreeTest, EqualKeyIsAKeyViolationAndChangesNothing) {
  TIndexTree& tree = Tree(slots::kId);
  for (int i = 1; i <= 5; ++i) tree.InsertIndexKey(IntKey(slots::kId, i).data(), i);
  const auto image = TreeImage(slots::kId);
  // The rejected insert carries record 9 where the tree has 3, so a link overwritten by mistake
  // would show up in the image.
  EXPECT_EQ(CodeOf([&] { tree.InsertIndexKey(IntKey(slots::kId, 3).data(), 9); }),
            KORVEL_KEYVIOL);
  EXPECT_EQ(TreeImage(slots::kId), image);
}

TEST_F(IndexTreeTest, DeleteOrUpdateOfAMissingKeyIsCorruptAndChangesNothing) {
  TIndexTree& tree = Tree(slots::kId);
  // An empty index has no key to delete either, and must answer with the same code as a full one.
  EXPECT_EQ(CodeOf([&] { tree.DeleteIndexKey(IntKey(slots::kId, 1).data()); }),
            KORVEL_INDEXCORRUPT);
  for (int i = 1; i <= 300; i += 2) tree.InsertIndexKey(IntKey(slots::kId, i).data(), i);
  const auto image = TreeImage(slots::kId);
  // The tree holds the odd keys 1 to 299. 0 lies below all of them, 2 and 150 fall between two,
  // and 301 lies above the last.
  for (int missing : {0, 2, 150, 301}) {
    EXPECT_EQ(CodeOf([&] { tree.DeleteIndexKey(IntKey(slots::kId, missing).data()); }),
              KORVEL_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] {
                // The old key has to be found before the new one goes in, otherwise 1000 would
                // stay behind in the index.
                tree.UpdateIndexKey(IntKey(slots::kId, missing).data(),
                                    IntKey(slots::kId, 1000).data(), 5);
              }),
              KORVEL_INDEXCORRUPT);
  }
  EXPECT_EQ(TreeImage(slots::kId), image);
  EXPECT_FALSE(tree.KeyExists(IntKey(slots::kId, 1000).data()));
}

TEST_F(IndexTreeTest, UpdateMovesTheKey) {
  TIndexTree& tree = Tree(slots::kId);
  for (int i = 1; i <= 200; ++i) tree.InsertIndexKey(IntKey(slots::kId, i).data(), i);
  // The key leaves the first leaf and lands at the end of the last one, so both the delete and the
  // insert have to mend counts on their own paths.
  tree.UpdateIndexKey(IntKey(slots::kId, 5).data(), IntKey(slots::kId, 5000).data(), 5);
  tree.CheckInvariants();
  EXPECT_FALSE(tree.KeyExists(IntKey(slots::kId, 5).data()));
  EXPECT_TRUE(tree.KeyExists(IntKey(slots::kId, 5000).data()));
  const auto entries = LeafEntries(slots::kId);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.back().first, IntKey(slots::kId, 5000));
  EXPECT_EQ(entries.back().second, 5);
  // Onto a key that exists: a key violation, and the old key is back.
  EXPECT_EQ(CodeOf([&] {
              tree.UpdateIndexKey(IntKey(slots::kId, 6).data(), IntKey(slots::kId, 7).data(), 6);
            }),
            KORVEL_KEYVIOL);
  tree.CheckInvariants();
  EXPECT_TRUE(tree.KeyExists(IntKey(slots::kId, 6).data()));
  // The whole list of entries is compared, so the old key must be back with its record number 6
  // and key 7 must still have its own.
  EXPECT_EQ(LeafEntries(slots::kId), entries);
}

TEST_F(IndexTreeTest, SplitThatCannotTakeAPageLeavesTheTreeAsItWas) {
  TLimitedStore limited(Store(slots::kTag));
  TIndexTree tree(Layout(slots::kTag), limited);
  // Enough keys for a depth of 3, then splits that need 1, 2 or 3 pages.
  int inserted = 0;
  // The even numbers 2 to 520 go in, which leaves the odd numbers between them free for the
  // inserts below.
  for (int i = 1; i <= 260; ++i, ++inserted) tree.InsertIndexKey(Tag(2 * i).data(), i);
  ASSERT_EQ(tree.Depth(), 3);
  int failures = 0;
  for (int i = 0; i < 200; ++i) {
    // 37 and 260 have no common factor, so the 200 values of i give 200 different odd numbers
    // spread over the tree: i = 1 gives 75, i = 8 gives 73.
    const TKey key = Tag(2 * (i * 37 % 260) + 1);
    // Each key is tried with 0, 1, 2 and then 3 pages to take. A split that needs two fails twice,
    // each time after getting a different way along, and goes through on the third try.
    for (int allow = 0; allow < 4; ++allow) {
      const auto image = TreeImage(slots::kTag);
      const auto entries = LeafEntries(slots::kTag);
      // Set afresh for each try, since pages taken by a failed insert stay counted even though
      // they were given back.
      limited.allowed = limited.taken + allow;
      const ErrorCode code = CodeOf([&] { tree.InsertIndexKey(key.data(), 7); });
      if (code == KORVEL_NONE) {
        ++inserted;
        break;
      }
      ++failures;
      ASSERT_EQ(code, KORVEL_TABLEFULL);
      tree.CheckInvariants();
      // The image covers types, neighbours and packed sizes as well as entries, so a half-done
      // split shows even where the keys still read right.
      ASSERT_EQ(TreeImage(slots::kTag), image);
      ASSERT_EQ(LeafEntries(slots::kTag), entries);
      ASSERT_FALSE(tree.KeyExists(key.data()));
    }
  }
  // Guards the test itself: without enough refused splits the checks above would have proved
  // little.
  EXPECT_GT(failures, 20);
  limited.allowed = 1 << 30;
  EXPECT_EQ(tree.RecordCount(), inserted);
  // The pages given back are used again: the tree still grows soundly.
  for (int i = 1; i <= 100; ++i) tree.InsertIndexKey(Tag(2000 + i).data(), i);
  tree.CheckInvariants();
}

TEST_F(IndexTreeTest, UpdateWhoseInsertFailsPutsTheOldKeyBack) {
  TLimitedStore limited(Store(slots::kNote));
  TIndexTree tree(Layout(slots::kNote), limited);
  // Two full leaves: 1 2 3 4 6 8 and 10 12 14 16 18 20.
  for (int i : {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 1, 3}) tree.InsertIndexKey(Note(i).data(), i);
  tree.CheckInvariants();
  ASSERT_EQ(tree.Depth(), 2);
  const auto entries = LeafEntries(slots::kNote);
  // No further page may be taken from here on, so an insert that has to split must fail.
  limited.allowed = limited.taken;
  // 1 leaves the first leaf; 11 would split the second, which gets no page.
  EXPECT_EQ(CodeOf([&] { tree.UpdateIndexKey(Note(1).data(), Note(11).data(), 1); }),
            KORVEL_TABLEFULL);
  tree.CheckInvariants();
  // Key 1 had already been taken out when the insert failed, and it must be back in its place with
  // its record number.
  EXPECT_EQ(LeafEntries(slots::kNote), entries);
  // With a page to take it goes through.
  limited.allowed = limited.taken + 1;
  tree.UpdateIndexKey(Note(1).data(), Note(11).data(), 1);
  tree.CheckInvariants();
  EXPECT_FALSE(tree.KeyExists(Note(1).data()));
  EXPECT_TRUE(tree.KeyExists(Note(11).data()));
}

TEST_F(IndexTreeTest, RefusedFetchesRestartAFewTimesThenOnceUnderTheReadLock) {
  TLimitedStore store(Store(slots::kTag));
  TIndexTree tree(Layout(slots::kTag), store);
  for (int i = 1; i <= 300; i += 2) tree.InsertIndexKey(Tag(i).data(), i);
  struct Case {
    // Fetches the store turns down at the start of the operation; since one refusal ends a try,
    // four of them use up the tries without the lock.
    int refusals;
    ErrorCode code;
    int locks;
  };
  // Four restarts go without the lock; the fifth try holds it; a refusal
  // there is damage.
  for (const Case& c : std::vector<Case>{{1, KORVEL_NONE, 0}, {3, KORVEL_NONE, 0},
                                         {4, KORVEL_NONE, 1}, {5, KORVEL_INDEXCORRUPT, 1},
                                         {1000, KORVEL_INDEXCORRUPT, 1}}) {
    SCOPED_TRACE(c.refusals);
    for (int op = 0; op < 3; ++op) {
      store.refusals = c.refusals;
      store.readLocks = store.readUnlocks = 0;
      // Always even, while the tree holds odd numbers, and different for each case, so the insert
      // never meets an equal key: with 3 refusals it is 208, with 1000 it is 202.
      const int key = 2 * (c.refusals % 100) + 2 + op * 200;
      ErrorCode code = KORVEL_NONE;
      if (op == 0) code = CodeOf([&] { EXPECT_TRUE(tree.KeyExists(Tag(1).data())); });
      if (op == 1) code = CodeOf([&] { tree.InsertIndexKey(Tag(key).data(), 3); });
      if (op == 2) code = CodeOf([&] { tree.DeleteIndexKey(Tag(299).data()); });
      EXPECT_EQ(code, c.code) << "operation " << op;
      EXPECT_EQ(store.readLocks, c.locks);
      // The lock must be given back also when the try under it fails and the operation ends with
      // an error.
      EXPECT_EQ(store.readUnlocks, c.locks);
      // Refusals left over, as in the case of 1000, would otherwise make the check itself fail on
      // a refused page.
      store.refusals = 0;
      tree.CheckInvariants();
      // A delete that went through is undone, so that key 299 is there for the next case.
      if (op == 2 && code == KORVEL_NONE) tree.InsertIndexKey(Tag(299).data(), 299);
    }
  }
}

TEST_F(IndexTreeTest, FreeAllPagesEmptiesTheIndex) {
  TIndexTree& tree = Tree(slots::kName);
  const std::int32_t before = Store(slots::kName).PageCount();
  // The keys fill enough pages for three levels, so freeing has to go through inner pages as well
  // as leaves.
  for (int i = 0; i < 40; ++i) tree.InsertIndexKey(TextKey(slots::kName, "name" + std::to_string(i)).data(), i + 1);
  ASSERT_GE(tree.Depth(), 3);
  tree.FreeAllPages();
  EXPECT_EQ(Store(slots::kName).RootPage(), 0);
  EXPECT_FALSE(tree.KeyExists(TextKey(slots::kName, "name1").data()));
  std::vector<std::int32_t> free;
  Store(slots::kName).FreePages(free);
  // As many pages must be free as the file has gained, so none was lost and none was freed twice.
  EXPECT_EQ(static_cast<std::int32_t>(free.size()), Store(slots::kName).PageCount() - before);
  // And it grows again from nothing.
  tree.InsertIndexKey(TextKey(slots::kName, "again").data(), 1);
  tree.CheckInvariants();
}

TEST_F(IndexTreeTest, SubtreeCheckFindsWrongCountsSeparatorsAndLinks) {
  TIndexTree& tree = Tree(slots::kTag);
  for (int i = 1; i <= 300; ++i) tree.InsertIndexKey(Tag(i).data(), i);
  const std::int32_t root = Store(slots::kTag).RootPage();
  // The arguments are the page to start from, the first key its parent expects or null, and the
  // expected total or -1. Each wrong one alone must make the answer false.
  EXPECT_TRUE(tree.CheckIndexSubtree(root, nullptr, 300));
  EXPECT_FALSE(tree.CheckIndexSubtree(root, nullptr, 299));
  EXPECT_FALSE(tree.CheckIndexSubtree(root, Tag(2).data(), 300));
  EXPECT_TRUE(tree.CheckIndexSubtree(root, Tag(1).data(), -1));
  EXPECT_FALSE(tree.CheckIndexSubtree(0, nullptr, -1));
  // One past the last page lies outside the file and, like page 0, must be turned down with false
  // instead of an error.
  EXPECT_FALSE(tree.CheckIndexSubtree(Store(slots::kTag).PageCount() + 1, nullptr, -1));
  // A leaf link beyond the record slots.
  std::int32_t leaf = root;
  // Goes down by entry 1 until the page is of a leaf type; inner types are numbered below
  // kPageLeaf.
  while (!View(slots::kTag, leaf).Keys.empty() && View(slots::kTag, leaf).Type < kPageLeaf)
    leaf = View(slots::kTag, leaf).Links[0];
  WithPage(slots::kTag, leaf, [&](TPage& page) { page.SetEntryLink(2, 1 << 30); });
  EXPECT_FALSE(tree.CheckIndexSubtree(root, nullptr, 300));
  EXPECT_THROW(tree.CheckInvariants(), std::logic_error);
}

// A damaged tree: every descent stops with 8965, never loops or reads
// outside the file.
TEST_F(IndexTreeTest, DamagedTreeIsCorruptNeverAHang) {
  struct Case {
    const char* name;
    // Gets the pages of the leftmost path, which the keys used below are bound to follow.
    std::function<void(TPage& root, TPage& inner, TPage& leaf)> damage;
  };
  const std::vector<Case> cases = {
      {"inner entry pointing at its own page",
       [](TPage&, TPage& inner, TPage&) { inner.SetEntryLink(1, inner.Number()); }},
      {"inner entry pointing at the root",
       [](TPage& root, TPage& inner, TPage&) { inner.SetEntryLink(1, root.Number()); }},
      {"child beyond the file", [](TPage&, TPage& inner, TPage&) { inner.SetEntryLink(1, 99999); }},
      {"negative child", [](TPage&, TPage& inner, TPage&) { inner.SetEntryLink(1, -3); }},
      {"empty leaf", [](TPage&, TPage&, TPage& leaf) { leaf.SetKeyCount(0); }},
      {"root of a leaf type", [](TPage& root, TPage&, TPage&) { root.SetPageType(kPageLeaf); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIndexTree& tree = Tree(slots::kTag);
    if (Store(slots::kTag).RootPage() != 0) {
      // The previous case's damage is undone by building afresh elsewhere.
      Store(slots::kTag).SetRootPage(0);
    }
    for (int i = 1; i <= 300; ++i) tree.InsertIndexKey(Tag(i).data(), i);
    ASSERT_EQ(tree.Depth(), 3);
    const std::int32_t rootNo = Store(slots::kTag).RootPage();
    const std::int32_t innerNo = View(slots::kTag, rootNo).Links[0];
    const std::int32_t leafNo = View(slots::kTag, innerNo).Links[0];
    TPage* root = nullptr;
    TPage* inner = nullptr;
    TPage* leaf = nullptr;
    ASSERT_TRUE(Store(slots::kTag).FetchPage(rootNo, root));
    ASSERT_TRUE(Store(slots::kTag).FetchPage(innerNo, inner));
    ASSERT_TRUE(Store(slots::kTag).FetchPage(leafNo, leaf));
    c.damage(*root, *inner, *leaf);
    // The pages are released before the tree is used, so its own fetches start with none of them
    // held by the test.
    Store(slots::kTag).ReleasePage(leaf);
    Store(slots::kTag).ReleasePage(inner);
    Store(slots::kTag).ReleasePage(root);
    // Tag(1) is the smallest key and Tag(0) lies below it, so each of these descents takes entry 1
    // on every level and runs into the damage.
    const TKey low = Tag(1);
    EXPECT_EQ(CodeOf([&] { (void)tree.KeyExists(low.data()); }), KORVEL_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { tree.InsertIndexKey(Tag(0).data(), 1); }), KORVEL_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { tree.DeleteIndexKey(low.data()); }), KORVEL_INDEXCORRUPT);
    // Freeing must stop as well: following a link back to the root or to its own page would free
    // pages twice or never end.
    EXPECT_EQ(CodeOf([&] { tree.FreeAllPages(); }), KORVEL_INDEXCORRUPT);
    EXPECT_FALSE(tree.CheckIndexSubtree(rootNo, nullptr, 300));
    EXPECT_THROW(tree.CheckInvariants(), std::logic_error);
    // FreeAllPages refuses a damaged tree, so the test drops it by clearing the root, and the next
    // case grows a new one on other pages.
    Store(slots::kTag).SetRootPage(0);
  }
}

}  // namespace
}  // namespace korvel
