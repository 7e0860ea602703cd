// Index order: positioning over the current index's B+tree. The tree walk
// knows pages and keys only; ranges and visibility are the cursor's: a range
// is the contiguous run of logical numbers RangeFirst..RangeLast, so the
// ends of a range are logical positions and a step stays inside it by its
// logical number. The steps along the walk are the navigation unit's
// (cursor/navigation/cursor_navigation.h); the face composes them with the
// filters' cached key list and the key seeks.

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <stdexcept>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/tree_walk.h"
#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "cursor/keys/index_key_builder.h"
#include "cursor/navigation/navigation_support.h"

namespace korvel {

namespace {

// The walk over the cursor's current index; the store and walk are cheap
// views, made per operation.
struct TCurrentTree {
  TCurrentTree(TDataCursor& cursor, const TIndexKeyLayout& layout)
      : store(cursor, cursor.IndexSlot()), walk(layout, store) {}
  TCursorPageStore store;
  TTreeWalk walk;
};

}  // namespace

void TDataCursor::ComputeIndexRangeBounds(TTreePosition* first) {
  TCurrentTree tree(*this, KeyLayout());
  const TRangeBounds bounds =
      tree.walk.ComputeRangeBounds(range_.StartKey(), range_.EndKey(), first);
  range_.SetBoundsNormalized(bounds.First, bounds.Last);
}

void TDataCursor::IndexGoFirst() {
  if (VisibleRecordCount() != 0 && KeyListNavigable() && CachedKeyGoEnd(false)) return;
  TCurrentTree tree(*this, KeyLayout());
  navigation_.TreeFirst(tree.walk, range_, VisibleRecordCount(), KeyLength());
}

void TDataCursor::IndexGoLast() {
  if (VisibleRecordCount() != 0 && KeyListNavigable() && CachedKeyGoEnd(true)) return;
  TCurrentTree tree(*this, KeyLayout());
  navigation_.TreeLast(tree.walk, range_, VisibleRecordCount(), KeyLength());
}

void TDataCursor::IndexSkipRecords(std::int32_t n) {
  if (VisibleRecordCount() == 0) return SetEmpty();
  if (!Position().Tree.Valid()) return n > 0 ? IndexGoFirst() : IndexGoLast();
  if (KeyListNavigable() && CachedKeySkip(n)) return;
  TCurrentTree tree(*this, KeyLayout());
  navigation_.TreeSkip(tree.walk, range_, n, KeyLength());
}

void TDataCursor::IndexGotoLogicalRecord(std::int32_t n) {
  const std::int32_t count = VisibleRecordCount();
  if (count == 0) return SetEmpty();
  if (n < 1) {
    IndexGoFirst();
    navigation_.MarkBof(true);
    return;
  }
  if (n > count) {
    IndexGoLast();
    navigation_.MarkEof(true);
    return;
  }
  TCurrentTree tree(*this, KeyLayout());
  navigation_.TreeGotoInRange(tree.walk, range_, n, KeyLength());
}

bool TDataCursor::IndexCurrentKeyInRange() const {
  return navigation_.TreeKeyInRange(range_, KeyLayout(), KeyLength());
}

bool TDataCursor::SeekKey(const std::uint8_t* key, bool nearest, bool keepFlags) {
  if (VisibleRecordCount() == 0) {
    SetEmpty();
    return false;
  }
  const bool bof = Position().Bof;
  const bool eof = Position().Eof;
  bool found = false;
  // A key outside the range is not found; only a nearest search moves, to
  // the range's first (last) record: an exact search keeps its position.
  if (KeyListNavigable() && CachedKeySeek(key, nearest, found)) {
    // The visible records' keys answered.
  } else if (range_.Place(KeyLayout(), key, KeyLength()) < 0) {
    if (nearest) IndexGoFirst();
  } else if (range_.Place(KeyLayout(), key, KeyLength()) > 0) {
    if (nearest) {
      IndexGoLast();
      navigation_.MarkEof(!Position().Bof);
    }
  } else {
    TCurrentTree tree(*this, KeyLayout());
    const TTreeSeek seek = tree.walk.SeekKey(key, nearest);
    if (!seek.Position.Valid()) {
      SetEmpty();
      return false;
    }
    if (seek.Found) {
      navigation_.TakeTreePosition(seek.Position, KeyLength());
      navigation_.MarkTreeSought(true);
      found = true;
    } else if (nearest) {
      TTreePosition position = seek.Position;
      bool atEnd = false;
      if (seek.Compare < 0) {
        // The entry lies below the key: the next one is the nearest above.
        atEnd = !tree.walk.NextEntry(position);
      }
      if (position.Logical > range_.Last()) {
        IndexGoLast();
        atEnd = true;
      } else if (position.Logical < range_.First()) {
        IndexGoFirst();
      } else {
        navigation_.TakeTreePosition(position, KeyLength());
      }
      navigation_.MarkEof(atEnd && !Position().Empty());
    }
  }
  if (keepFlags) {
    // A re-seek after a refresh keeps the cursor at the end it stood on,
    // also where records it could not see before (a filter gone) now lie
    // between its record and that end: its next move meets them.
    if (bof) {
      SkipRecords(-1);
      if (!Position().Bof) {
        IndexGoFirst();
        SkipRecords(-1);
      }
    } else if (eof) {
      SkipRecords(1);
      if (!Position().Eof) {
        IndexGoLast();
        SkipRecords(1);
      }
    }
  }
  return found;
}

void TDataCursor::BuildKeyFromRecord(const std::uint8_t* record, std::uint8_t* key) const {
  BuildIndexKey(KeyLayout(), std::span<const TCursorFieldDef>(OwnFieldDefs()),
                std::span<const std::uint8_t>(record, RecordSize()),
                std::span<std::uint8_t>(key, kKeyBufferSize));
}

bool TDataCursor::IndexReseekCurrentRecord() {
  if (!Position().Tree.Valid() || VisibleRecordCount() == 0) {
    SetEmpty();
    return false;
  }
  std::array<std::uint8_t, kKeyBufferSize> key{};
  std::memcpy(key.data(), Position().Tree.Key.data(), KeyLength());
  const bool found = SeekKey(key.data(), true, true);
  // The record is gone from its place: which way the seek landed is what
  // the next step of this operation needs.
  if (!found && Position().OnRecord() && Position().Tree.Valid()) {
    navigation_.RecordLanding(
        CompareIndexKeys(KeyLayout(), Position().Tree.Key.data(), key.data(), KeyLength()));
  }
  return !Position().Empty();
}

bool TDataCursor::IndexPositionIntact() {
  if (IsNaturalOrder() || !Position().Tree.Valid() || !navigation_.TreeSought()) return false;
  TCurrentTree tree(*this, KeyLayout());
  return tree.walk.StillAt(Position().Tree);
}

bool TDataCursor::IndexSeekRecordOf(const std::uint8_t* record) {
  std::array<std::uint8_t, kKeyBufferSize> key{};
  BuildKeyFromRecord(record, key.data());
  // A non-unique index: the first record with the key, whatever its suffix.
  const std::uint32_t length = KeyLayout().Unique ? KeyLength() : KeyLayout().FieldBytes();
  if (!KeyLayout().Unique) std::memset(key.data() + length, 0, KeyLength() - length);
  (void)SeekKey(key.data(), true, false);
  if (Position().Empty()) return false;
  return CompareIndexKeys(KeyLayout(), Position().Key.data(), key.data(), length) == 0;
}

void TDataCursor::IndexSeekBookmark(const std::uint8_t* key, bool nearest) {
  (void)SeekKey(key, nearest, false);
}

std::int32_t TDataCursor::IndexReadAheadCount(std::int32_t count, std::uint8_t direction) {
  if (!Position().Tree.Valid() || Position().Bof || Position().Eof) return 1;
  TCurrentTree tree(*this, KeyLayout());
  return navigation_.TreeReadAheadCount(tree.walk, count, direction);
}

// ---- The cached key list: few records visible under a filter, their keys
// sorted; positions are list indexes, each entry found in the tree by its
// whole key.

bool TDataCursor::KeyListNavigable() {
  if (!FilterActive() || IsNaturalOrder() || range_.Active()) return false;
  // Built on the first navigation that can use it since the view changed.
  if (!FilterKeyListBuilt() && FilterState().KeyListWanted) BuildFilterKeyList();
  return FilterKeyListBuilt();
}

bool TDataCursor::PositionOnCachedKey(std::int32_t i) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!KeyListNavigable()) return false;
    const TFilterKeyList& list = FilterState().KeyList;
    if (list.Empty()) {
      SetEmpty();
      return true;
    }
    i = std::clamp<std::int32_t>(i, 0, static_cast<std::int32_t>(list.Size()) - 1);
    // The tree reads a whole key buffer: the list keeps the index's length.
    std::array<std::uint8_t, kKeyBufferSize> key{};
    std::memcpy(key.data(), list.KeyAt(static_cast<std::size_t>(i)),
                static_cast<std::size_t>(list.KeyLength()));
    TCurrentTree tree(*this, KeyLayout());
    TTreePosition position;
    if (tree.walk.PositionOnKey(key.data(), position)) {
      navigation_.TakeTreePosition(position, KeyLength());
      navigation_.SetCachedKey(i);
      return true;
    }
    // A stale key: the list is built again from the bitmaps, once.
    BuildFilterKeyList();
  }
  SetEmpty();
  return true;
}

std::int32_t TDataCursor::CachedKeyIndexOfPosition() const {
  const TCursorPosition& place = Position();
  if (!place.Tree.Valid()) return -1;
  const TFilterKeyList& list = FilterState().KeyList;
  if (place.CachedKey >= 0 && static_cast<std::size_t>(place.CachedKey) < list.Size() &&
      list.RecordAt(static_cast<std::size_t>(place.CachedKey)) == place.Tree.Record)
    return place.CachedKey;
  const std::size_t at =
      list.LowerBound(place.Tree.Key.data(), [this](const std::uint8_t* a, const std::uint8_t* b) {
        return CompareIndexKeys(KeyLayout(), a, b, KeyLength());
      });
  if (at == list.Size() || list.RecordAt(at) != place.Tree.Record) return -1;
  return static_cast<std::int32_t>(at);
}

bool TDataCursor::CachedKeyGoEnd(bool last) {
  const auto size = static_cast<std::int32_t>(FilterState().KeyList.Size());
  return PositionOnCachedKey(last ? size - 1 : 0);
}

bool TDataCursor::CachedKeySkip(std::int32_t n) {
  const TFilterKeyList& list = FilterState().KeyList;
  const auto size = static_cast<std::int64_t>(list.Size());
  std::int64_t target = 0;
  const std::int32_t at = CachedKeyIndexOfPosition();
  if (at >= 0) {
    target = std::int64_t{at} + n;
  } else {
    // Standing on an entry the list does not hold (invisible, or placed by
    // the tree alone): one step goes to the listed key either side of it,
    // found by key rather than by walking the hidden entries between.
    // Longer skips, and a listed key equal to the entry's, are the tree's.
    if ((n != 1 && n != -1) || !Position().Tree.Valid()) return false;
    const std::uint8_t* key = Position().Tree.Key.data();
    const std::size_t next = list.LowerBound(key, [this](const std::uint8_t* a, const std::uint8_t* b) {
      return CompareIndexKeys(KeyLayout(), a, b, KeyLength());
    });
    if (next != list.Size() && CompareIndexKeys(KeyLayout(), list.KeyAt(next), key, KeyLength()) == 0)
      return false;
    target = static_cast<std::int64_t>(next) + (n > 0 ? 0 : -1);
  }
  if (target < 0 || target >= size) {
    // Fewer records that way: stay and mark the end met.
    navigation_.MarkEnds(n < 0, n > 0);
    return true;
  }
  return PositionOnCachedKey(static_cast<std::int32_t>(target));
}

bool TDataCursor::CachedKeySeek(const std::uint8_t* key, bool nearest, bool& found) {
  const TFilterKeyList& list = FilterState().KeyList;
  const std::size_t at = list.LowerBound(key, [this](const std::uint8_t* a, const std::uint8_t* b) {
    return CompareIndexKeys(KeyLayout(), a, b, KeyLength());
  });
  const auto index = static_cast<std::int32_t>(at);
  found = at != list.Size() && CompareIndexKeys(KeyLayout(), list.KeyAt(at), key, KeyLength()) == 0;
  if (found) {
    if (!PositionOnCachedKey(index)) return false;
    found = !Position().Empty();
    return true;
  }
  // An exact search that fails keeps its position.
  if (!nearest) return true;
  if (at != list.Size()) return PositionOnCachedKey(index);
  if (!PositionOnCachedKey(static_cast<std::int32_t>(list.Size()) - 1)) return false;
  navigation_.MarkEof(!Position().Empty());
  return true;
}

}  // namespace korvel
