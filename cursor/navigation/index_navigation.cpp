// Index order: positioning over the current index's B+tree. The tree walk
// knows pages and keys only; ranges and visibility are the cursor's: a range
// is the contiguous run of logical numbers RangeFirst..RangeLast, so the
// ends of a range are logical positions and a step stays inside it by its
// logical number.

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

void TDataCursor::IndexTakePosition(const TTreePosition& position) {
  // Field by field: the key buffer is sized for the longest key, a whole
  // copy would cost more than the step that produced it.
  if (&position != &position_.Tree) {
    position_.Tree.Page = position.Page;
    position_.Tree.Entry = position.Entry;
    position_.Tree.Logical = position.Logical;
    position_.Tree.Record = position.Record;
    position_.Tree.KeyBytes = keyLength_;
    std::memcpy(position_.Tree.Key.data(), position.Key.data(), keyLength_);
  }
  position_.Entry = position_.Tree.Entry;
  position_.Logical = static_cast<std::int32_t>(position_.Tree.Logical);
  std::memcpy(position_.Key.data(), position_.Tree.Key.data(), keyLength_);
  position_.Bof = false;
  position_.Eof = false;
}

void TDataCursor::ComputeIndexRangeBounds() {
  TCurrentTree tree(*this, keyLayout_);
  const TRangeBounds bounds = tree.walk.ComputeRangeBounds(range_.StartKey(), range_.EndKey());
  range_.SetBoundsNormalized(bounds.First, bounds.Last);
}

bool TDataCursor::IndexGotoAbsolute(std::int64_t n) {
  TCurrentTree tree(*this, keyLayout_);
  if (!tree.walk.GotoLogical(n, position_.Tree)) return false;
  IndexTakePosition(position_.Tree);
  return true;
}

void TDataCursor::IndexGoFirst() {
  if (VisibleRecordCount() != 0 && KeyListNavigable() && CachedKeyGoEnd(false)) return;
  if (VisibleRecordCount() == 0 || !IndexGotoAbsolute(range_.First())) SetEmpty();
}

void TDataCursor::IndexGoLast() {
  if (VisibleRecordCount() != 0 && KeyListNavigable() && CachedKeyGoEnd(true)) return;
  if (VisibleRecordCount() == 0 || !IndexGotoAbsolute(range_.Last())) SetEmpty();
}

void TDataCursor::IndexSkipRecords(std::int32_t n) {
  if (VisibleRecordCount() == 0) return SetEmpty();
  if (!position_.Tree.Valid()) return n > 0 ? IndexGoFirst() : IndexGoLast();
  if (KeyListNavigable() && CachedKeySkip(n)) return;
  const std::int64_t target = position_.Tree.Logical + n;
  if (!range_.ContainsLogical(target)) {
    // Not that many records that way: stay and mark the end met.
    position_.Bof = n < 0;
    position_.Eof = n > 0;
    return;
  }
  if (n == 1 || n == -1) {
    // The scan's step: along the leaf level, no descent. The walk moves
    // the position only when it steps.
    TCurrentTree tree(*this, keyLayout_);
    const bool moved =
        n > 0 ? tree.walk.NextEntry(position_.Tree) : tree.walk.PriorEntry(position_.Tree);
    if (moved && range_.ContainsLogical(position_.Tree.Logical)) {
      IndexTakePosition(position_.Tree);
      return;
    }
    // Stepped out of the range: back onto its end.
    if (moved)
      (void)(n > 0 ? tree.walk.PriorEntry(position_.Tree) : tree.walk.NextEntry(position_.Tree));
    IndexTakePosition(position_.Tree);
    position_.Bof = n < 0;
    position_.Eof = n > 0;
    return;
  }
  if (!IndexGotoAbsolute(target)) SetEmpty();
}

void TDataCursor::IndexGotoLogicalRecord(std::int32_t n) {
  const std::int32_t count = VisibleRecordCount();
  if (count == 0) return SetEmpty();
  if (n < 1) {
    IndexGoFirst();
    position_.Bof = true;
    return;
  }
  if (n > count) {
    IndexGoLast();
    position_.Eof = true;
    return;
  }
  if (!IndexGotoAbsolute(static_cast<std::int64_t>(range_.First()) + n - 1)) SetEmpty();
}

bool TDataCursor::IndexCurrentKeyInRange() const {
  if (!position_.Tree.Valid()) return false;
  return range_.Contains(keyLayout_, position_.Tree.Key.data(), keyLength_);
}

bool TDataCursor::SeekKey(const std::uint8_t* key, bool nearest, bool keepFlags) {
  if (VisibleRecordCount() == 0) {
    SetEmpty();
    return false;
  }
  const bool bof = position_.Bof;
  const bool eof = position_.Eof;
  bool found = false;
  // A key outside the range is not found; only a nearest search moves, to
  // the range's first (last) record: an exact search keeps its position.
  if (KeyListNavigable() && CachedKeySeek(key, nearest, found)) {
    // The visible records' keys answered.
  } else if (range_.Place(keyLayout_, key, keyLength_) < 0) {
    if (nearest) IndexGoFirst();
  } else if (range_.Place(keyLayout_, key, keyLength_) > 0) {
    if (nearest) {
      IndexGoLast();
      position_.Eof = !position_.Bof;
    }
  } else {
    TCurrentTree tree(*this, keyLayout_);
    const TTreeSeek seek = tree.walk.SeekKey(key, nearest);
    if (!seek.Position.Valid()) {
      SetEmpty();
      return false;
    }
    if (seek.Found) {
      IndexTakePosition(seek.Position);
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
        IndexTakePosition(position);
      }
      position_.Eof = atEnd && !(position_.Bof && position_.Eof);
    }
  }
  if (keepFlags) {
    // A re-seek after a refresh keeps the cursor at the end it stood on.
    if (bof) {
      SkipRecords(-1);
      if (!position_.Bof) SkipRecords(1);
    } else if (eof) {
      SkipRecords(1);
      if (!position_.Eof) SkipRecords(-1);
    }
  }
  return found;
}

void TDataCursor::BuildKeyFromRecord(const std::uint8_t* record, std::uint8_t* key) const {
  BuildIndexKey(keyLayout_, std::span<const TCursorFieldDef>(fieldDefs_),
                std::span<const std::uint8_t>(record, recordSize_),
                std::span<std::uint8_t>(key, kKeyBufferSize));
}

bool TDataCursor::IndexReseekCurrentRecord() {
  if (!position_.Tree.Valid() || VisibleRecordCount() == 0) {
    SetEmpty();
    return false;
  }
  std::array<std::uint8_t, kKeyBufferSize> key{};
  std::memcpy(key.data(), position_.Tree.Key.data(), keyLength_);
  const bool found = SeekKey(key.data(), true, true);
  // The record is gone from its place: which way the seek landed is what
  // the next step of this operation needs.
  if (!found && position_.OnRecord() && position_.Tree.Valid()) {
    position_.RecordLanding(CompareIndexKeys(keyLayout_, position_.Tree.Key.data(), key.data(),
                                             keyLength_));
  }
  return !(position_.Bof && position_.Eof);
}

bool TDataCursor::IndexSeekRecordOf(const std::uint8_t* record) {
  std::array<std::uint8_t, kKeyBufferSize> key{};
  BuildKeyFromRecord(record, key.data());
  // A non-unique index: the first record with the key, whatever its suffix.
  const std::uint32_t length = keyLayout_.Unique ? keyLength_ : keyLayout_.FieldBytes();
  if (!keyLayout_.Unique) std::memset(key.data() + length, 0, keyLength_ - length);
  (void)SeekKey(key.data(), true, false);
  if (position_.Bof && position_.Eof) return false;
  return CompareIndexKeys(keyLayout_, position_.Key.data(), key.data(), length) == 0;
}

void TDataCursor::IndexSeekBookmark(const std::uint8_t* key, bool nearest) {
  (void)SeekKey(key, nearest, false);
}

std::int32_t TDataCursor::IndexReadAheadCount(std::int32_t count, std::uint8_t direction) {
  if (!position_.Tree.Valid() || position_.Bof || position_.Eof) return 1;
  TCurrentTree tree(*this, keyLayout_);
  return std::max(tree.walk.CountConsecutiveRecords(count, position_.Tree, direction == 1), 1);
}

// ---- The cached key list: few records visible under a filter, their keys
// sorted; positions are list indexes, each entry found in the tree by its
// whole key.

bool TDataCursor::KeyListNavigable() {
  if (!filterActive_ || IsNaturalOrder() || range_.Active()) return false;
  // Built on the first navigation that can use it since the view changed.
  if (!FilterKeyListBuilt() && filterState_ && filterState_->KeyListWanted) BuildFilterKeyList();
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
    TCurrentTree tree(*this, keyLayout_);
    TTreePosition position;
    if (tree.walk.PositionOnKey(key.data(), position)) {
      IndexTakePosition(position);
      position_.CachedKey = i;
      return true;
    }
    // A stale key: the list is built again from the bitmaps, once.
    BuildFilterKeyList();
  }
  SetEmpty();
  return true;
}

std::int32_t TDataCursor::CachedKeyIndexOfPosition() const {
  if (!position_.Tree.Valid() || !filterState_) return -1;
  const TFilterKeyList& list = filterState_->KeyList;
  if (position_.CachedKey >= 0 && static_cast<std::size_t>(position_.CachedKey) < list.Size() &&
      list.RecordAt(static_cast<std::size_t>(position_.CachedKey)) == position_.Tree.Record)
    return position_.CachedKey;
  const std::size_t at = list.LowerBound(position_.Tree.Key.data(), [this](const std::uint8_t* a, const std::uint8_t* b) {
    return CompareIndexKeys(keyLayout_, a, b, keyLength_);
  });
  if (at == list.Size() || list.RecordAt(at) != position_.Tree.Record) return -1;
  return static_cast<std::int32_t>(at);
}

bool TDataCursor::CachedKeyGoEnd(bool last) {
  const auto size = static_cast<std::int32_t>(FilterState().KeyList.Size());
  return PositionOnCachedKey(last ? size - 1 : 0);
}

bool TDataCursor::CachedKeySkip(std::int32_t n) {
  const std::int32_t at = CachedKeyIndexOfPosition();
  // Standing on an invisible entry: the tree's steps find the way.
  if (at < 0) return false;
  const auto size = static_cast<std::int64_t>(FilterState().KeyList.Size());
  const std::int64_t target = std::int64_t{at} + n;
  if (target < 0 || target >= size) {
    // Fewer records that way: stay and mark the end met.
    position_.Bof = n < 0;
    position_.Eof = n > 0;
    return true;
  }
  return PositionOnCachedKey(static_cast<std::int32_t>(target));
}

bool TDataCursor::CachedKeySeek(const std::uint8_t* key, bool nearest, bool& found) {
  const TFilterKeyList& list = FilterState().KeyList;
  const std::size_t at = list.LowerBound(key, [this](const std::uint8_t* a, const std::uint8_t* b) {
    return CompareIndexKeys(keyLayout_, a, b, keyLength_);
  });
  const auto index = static_cast<std::int32_t>(at);
  found = at != list.Size() && CompareIndexKeys(keyLayout_, list.KeyAt(at), key, keyLength_) == 0;
  if (found) {
    if (!PositionOnCachedKey(index)) return false;
    found = !(position_.Bof && position_.Eof);
    return true;
  }
  // An exact search that fails keeps its position.
  if (!nearest) return true;
  if (at != list.Size()) return PositionOnCachedKey(index);
  if (!PositionOnCachedKey(static_cast<std::int32_t>(list.Size()) - 1)) return false;
  position_.Eof = !(position_.Bof && position_.Eof);
  return true;
}

}  // namespace korvel
