// Key search in the current index: FindKey with its prefix rules, the
// record and partial searches, key ranges and locate.

#include <algorithm>
#include <optional>
#include <cstring>
#include <span>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/range_keys.h"
#include "cursor/navigation/navigation_support.h"
#include "storage/engine/data_engine.h"
#include "storage/io/buffered_file.h"

namespace korvel {

namespace {

using TKeyBuffer = std::array<std::uint8_t, kKeyBufferSize>;

}  // namespace

// Adds up the leading key bytes a partial search compares: each whole field takes its KeySize plus
// one byte, and a partial length adds its characters plus one more. With segments of 4 and 10
// bytes, one field and a partial length of 3 give 5 + 4 = 9. A negative field count is taken as
// zero, and fields past the last segment add nothing.
std::uint32_t TDataCursor::PrefixLength(std::int32_t fieldCount,
                                        std::uint16_t partialLength) const {
  std::uint32_t length = 0;
  const auto count = static_cast<std::size_t>(std::max(fieldCount, 0));
  for (std::size_t i = 0; i < count && i < KeyLayout().Segments.size(); ++i)
    length += KeyLayout().Segments[i].KeySize + 1u;
  if (partialLength != 0) length += partialLength + 1u;
  // A partial length longer than the rest of the key would run past its end, so the result is
  // capped at the whole key; callers use it as a compare length on key buffers.
  return std::min<std::uint32_t>(length, KeyLength());
}

// Rebuilds the key from the record now in the buffer instead of trusting the position's stored
// key, so it still answers correctly after settling on a visible record has moved the cursor. Only
// the first length bytes are compared.
bool TDataCursor::CurrentRecordMatchesKey(const std::uint8_t* key, std::uint32_t length) const {
  TKeyBuffer built;  // BuildIndexKey clears its key bytes
  BuildKeyFromRecord(CurrentRecord(), built.data());
  return CompareIndexKeys(KeyLayout(), built.data(), key, length) == 0;
}

bool TDataCursor::FindKey(bool keyGiven, const std::uint8_t* source, std::uint8_t* recordOut,
                          std::uint16_t partialLength, bool nearest, std::int32_t fieldCount) {
  return side_->FindKey(keyGiven, source, recordOut, partialLength, nearest, fieldCount);
}

// Seeks the key, loads a visible record near it, then checks that record again when an exact match
// is asked for. The source is a ready key when keyGiven is set, otherwise a record whose fields
// supply the key. A null source returns false before anything moves.
bool TDataCursor::FindLocalKey(bool keyGiven, const std::uint8_t* source,
                               std::uint8_t* recordOut, std::uint16_t partialLength,
                               bool nearest, std::int32_t fieldCount) {
  return InLocalOperation(*this, [&] {
    if (source == nullptr) return false;
    RequireIndexOrder();
    TKeyBuffer key;  // only the key length is used
    if (keyGiven) {
      std::memcpy(key.data(), source, KeyLength());
    } else {
      BuildKeyFromRecord(source, key.data());
    }
    const std::int32_t keyFields = KeyFieldCount();
    // Decides between a prefix search and a whole-key seek. In a unique index of two fields,
    // fieldCount 1 is partial while 0 or 2 is whole, and a partial length makes the search partial
    // only when fieldCount is 0. A non-unique index always goes by prefix, since its keys carry a
    // suffix the caller's values do not decide.
    const bool partial = (fieldCount > 0 && fieldCount < keyFields) || !KeyLayout().Unique ||
                         (fieldCount == 0 && partialLength != 0);
    std::uint32_t prefix = 0;
    bool result = false;
    if (partial) {
      // A non-unique index searched on no fields means all of its fields:
      // the suffix never takes part.
      if (!KeyLayout().Unique && fieldCount == 0 && partialLength == 0) fieldCount = keyFields;
      prefix = PrefixLength(fieldCount, partialLength);
      // Filling the bytes after the prefix low puts the search key ahead of the keys sharing that
      // prefix, so a nearest seek lands on the first of them. What the seek returns is ignored;
      // the prefix comparison below gives the answer.
      TRangeKeys(KeyLayout()).FillLowFrom(std::span<std::uint8_t>(key), prefix);
      (void)SeekKey(key.data(), true, false);
      result = VisibleRecordCount() > 0 && !(Position().Empty()) &&
               CompareIndexKeys(KeyLayout(), Position().Key.data(), key.data(), prefix) == 0;
    } else {
      // A whole key needs no comparison here: the seek's own answer counts, and nearest decides
      // whether it may stop on a neighbouring key.
      result = SeekKey(key.data(), nearest, false);
    }
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
    // Both marks set together are left alone, as there is then no last record to rest on. The
    // fetch and settle are repeated backwards because the forward pair has already run off the
    // end.
    if (Position().Eof && !Position().Bof) {
      // Beyond the last key: rest on the last record, EOF cleared.
      GoLast();
      FetchCurrentRecord(kReadDirectionBackward);
      SettleOnVisible(kReadDirectionBackward);
    }
    // Settling may have left the record the seek found, for instance when that one is not visible,
    // so an exact search tests the loaded record again. Prefix is still zero after a whole-key
    // seek, which then compares the full key length. A nearest search keeps the seek's answer.
    if (result && !nearest)
      result = !(Position().Empty()) && CurrentRecordMatchesKey(key.data(), prefix != 0 ? prefix : KeyLength());
    // The copy is made for a failed search too, so the caller gets the record the cursor came to
    // rest on and must go by the return value.
    if (recordOut != nullptr) std::memcpy(recordOut, CurrentRecord(), RecordSize());
    return result;
  });
}

// Finds the entry for exactly this record's key by walking the tree directly, without the prefix
// rules or the settling of FindLocalKey.
bool TDataCursor::FindRecordByKey(const std::uint8_t* record, std::uint8_t* out) {
  return InLocalOperation(*this, [&] {
    RequireIndexOrder();
    TKeyBuffer key{};
    BuildKeyFromRecord(record, key.data());
    TCursorPageStore store(*this, IndexSlot());
    TTreeWalk walk(KeyLayout(), store);
    // Both walks work on this local position, and the cursor takes it over only after both
    // succeed; a false return leaves the cursor's own position as it was.
    TTreePosition position = Position().Tree;
    if (!walk.FindExactKey(key.data(), position)) return false;
    // The logical number comes with a counting descent.
    if (!walk.PositionOnKey(position.Key.data(), position)) return false;
    navigation_.TakeTreePosition(position, KeyLength());
    FetchCurrentRecord(kReadDirectionNone);
    if (out != nullptr) std::memcpy(out, CurrentRecord(), RecordSize());
    return true;
  });
}

// Moves the cursor to the nearest key for a record's values. Unlike FindLocalKey it copies no
// record out, and its result is fixed before the fetch and settle, so it speaks of the seek and
// not of the record finally loaded.
bool TDataCursor::GotoKeyPartial(const std::uint8_t* record, std::int32_t fieldCount) {
  if (record == nullptr) return false;
  return InLocalOperation(*this, [&] {
    RequireIndexOrder();
    TKeyBuffer key{};
    BuildKeyFromRecord(record, key.data());
    bool result = false;
    // A field count of zero, or one covering all key fields, falls to the whole-key seek below;
    // only a true subset of the fields needs the low fill.
    if (fieldCount > 0 && fieldCount < KeyFieldCount()) {
      const std::uint32_t prefix = PrefixLength(fieldCount, 0);
      TRangeKeys(KeyLayout()).FillLowFrom(std::span<std::uint8_t>(key), prefix);
      (void)SeekKey(key.data(), true, false);
      result = VisibleRecordCount() > 0 && !(Position().Empty()) &&
               CompareIndexKeys(KeyLayout(), Position().Key.data(), key.data(), prefix) <= 0;
    } else {
      result = SeekKey(key.data(), true, false);
    }
    if (Position().Eof && !Position().Bof) GoLast();
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
    return result;
  });
}

// ---- Ranges.

void TDataCursor::SetRangeStartKey(const std::uint8_t* key) {
  // The range is set as a pair, so the bound that is not changing is passed back in. No bounds are
  // recomputed and no record is moved to here.
  range_.Set(key, range_.EndKey(), KeyLength());
}

void TDataCursor::SetRangeEndKey(const std::uint8_t* key) {
  range_.Set(range_.StartKey(), key, KeyLength());
}

void TDataCursor::ClearRange() {
  range_.Clear(1, IsNaturalOrder() ? range_.Last() : OpenTable().GetRecordCount());
}

void TDataCursor::SetKeyRange(bool keyGiven, const std::uint8_t* start,
                              std::int32_t startFieldCount, const std::uint8_t* end,
                              std::int32_t endFieldCount) {
  side_->SetKeyRange(keyGiven, start, startFieldCount, end, endFieldCount);
}

void TDataCursor::SetKeyRangeAtBegin(bool keyGiven, const std::uint8_t* start,
                                     std::int32_t startFieldCount, const std::uint8_t* end,
                                     std::int32_t endFieldCount) {
  side_->SetKeyRangeAtBegin(keyGiven, start, startFieldCount, end, endFieldCount);
}

// Builds the two bound keys, stores them as the range and then positions the cursor in one of two
// ways: by default it may stay where it stands, while atBegin drops the old position and ends on
// the first visible record with BOF set.
void TDataCursor::SetLocalKeyRange(bool keyGiven, const std::uint8_t* start,
                                   std::int32_t startFieldCount, const std::uint8_t* end,
                                   std::int32_t endFieldCount, bool atBegin) {
  InLocalOperation(*this, [&] {
    RequireIndexOrder();
    // Made only for partial keys and non-unique indexes: a whole key of a
    // unique index (a key look-up) is taken as it is.
    std::optional<TRangeKeys> fill;
    auto make = [&](const std::uint8_t* from, std::int32_t fieldCount, bool high,
                    TKeyBuffer& key) {
      // Only the key's own bytes are read from here on.
      if (keyGiven) {
        std::memcpy(key.data(), from, KeyLength());
      } else {
        std::fill_n(key.data(), KeyLength(), 0);
        BuildKeyFromRecord(from, key.data());
      }
      const std::int32_t keyFields = KeyFieldCount();
      // The same field values can occur under many keys here, so the bound is stretched to take
      // them all in. With segments of 4 and 10 bytes, one field keeps 5 bytes and two fields keep
      // 16; the bytes behind are filled low for the start and high for the end. A field count of
      // zero means all fields.
      if ((fieldCount > 0 && fieldCount < keyFields) || !KeyLayout().Unique) {
        const std::int32_t fields = fieldCount > 0 ? std::min(fieldCount, keyFields) : keyFields;
        const std::uint32_t prefix = PrefixLength(fields, 0);
        if (!fill) fill.emplace(KeyLayout());
        if (high) {
          fill->FillHighFrom(std::span<std::uint8_t>(key), prefix);
        } else {
          fill->FillLowFrom(std::span<std::uint8_t>(key), prefix);
        }
      }
    };
    // Each key is written by make before use.
    TKeyBuffer low;
    TKeyBuffer high;
    if (start != nullptr) make(start, startFieldCount, false, low);
    if (end != nullptr) make(end, endFieldCount, true, high);
    // A null start or end is passed on as null, leaving that side without a bound; its buffer was
    // never written and must not be read.
    range_.Set(start == nullptr ? nullptr : low.data(), end == nullptr ? nullptr : high.data(),
               KeyLength());
    if (!atBegin) {
      RebuildRangeAndFilters();
      // The current record is kept when its key still lies inside the new range; otherwise the
      // cursor goes to the first record.
      if (!Position().Tree.Valid() || !IndexCurrentKeyInRange()) GoFirst();
      FetchCurrentRecord(kReadDirectionForward);
      SettleOnVisible(kReadDirectionForward);
      return;
    }
    // The old record is of no interest: no re-seek of it, and the bounds'
    // own descent gives the first record (without a filter, which the
    // bounds do not see, it is the first visible one too).
    SetEmpty();
    (void)OpenTable();
    RebuildAllFilterBitmaps();
    RebuildCombinedBitmap();
    ForgetFilterKeyList();
    TTreePosition first;
    // Only this branch can fill first. With a filter active it stays invalid, so the cursor goes
    // through GoFirst below, which is why the filter bitmaps are rebuilt before this test.
    if (range_.Active() && !FilterActive()) {
      ComputeIndexRangeBounds(&first);
    } else {
      ComputeRangeBounds();
    }
    // A valid position alone is not enough: an empty range could still have given one, so the
    // visible count is checked before the cursor takes it.
    const bool handed = first.Valid() && VisibleRecordCount() > 0;
    if (handed) {
      navigation_.TakeTreePosition(first, KeyLength());
    } else {
      GoFirst();
    }
    // Then as SetToBegin from there: on the first visible record, BOF.
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
    if (Position().Empty()) return;
    // Settling may have moved on from the handed position, so its logical number is compared with
    // the range's first before the shortcut is taken.
    if (handed && Position().Tree.Valid() && Position().Tree.Logical == RangeFirst()) {
      // The step back from the range's first record only marks the begin:
      // the record read stays the current one.
      navigation_.MarkEnds(true, false);
      return;
    }
    // Without that certainty the begin is reached by a real step back, and the record is then read
    // again from wherever that step ended.
    SkipRecords(-1);
    FetchCurrentRecord(kReadDirectionBackward);
    SettleOnVisible(kReadDirectionBackward);
  });
}

void TDataCursor::CancelKeyRange() {
  side_->CancelKeyRange();
}

// ---- Locate.

bool TDataCursor::IndexDefinitionsMatch(const IndexDescriptor& wanted,
                                        const IndexDescriptor& index,
                                        bool compareOrderAndUnique, bool allowLonger) const {
  // The wanted fields must be the leading fields of the index, in the same order. With
  // allowLonger, fields {3} match an index on {3, 5}, but {5} does not. Empty and text indexes
  // never match.
  if (index.IsEmpty() || index.TextIndex) return false;
  if (wanted.KeyFieldCount > index.KeyFieldCount) return false;
  if (!allowLonger && wanted.KeyFieldCount != index.KeyFieldCount) return false;
  if (compareOrderAndUnique &&
      (wanted.Descending != index.Descending || wanted.Unique != index.Unique))
    return false;
  bool anyString = false;
  for (std::size_t i = 0; i < wanted.KeyFieldCount; ++i) {
    if (wanted.FieldNumbers[i] != index.FieldNumbers[i]) return false;
    if (compareOrderAndUnique && wanted.FieldDescending[i] != index.FieldDescending[i])
      return false;
    const std::int16_t n = wanted.FieldNumbers[i];
    if (n > 0 && n <= GetTableFieldCount() &&
        TableFieldDefByNumber(n).DataType == field_type::kString)
      anyString = true;
  }
  // Case handling matters only when a string field is among those wanted; an index on numbers
  // alone serves either kind of search.
  return !anyString || wanted.CaseInsensitive == index.CaseInsensitive;
}

// Returns the first match in slot order, starting at slot 0, which is why the loop includes the
// secondary count itself. Direction and uniqueness are not compared, since a locate needs only
// equal leading values. The slot argument is left unchanged when nothing matches.
bool TDataCursor::FindIndexForFields(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                                     bool caseInsensitive, std::uint8_t& slot) const {
  if (fieldCount < 1 || static_cast<std::size_t>(fieldCount) > kMaxKeyFields) return false;
  IndexDescriptor wanted;
  wanted.KeyFieldCount = static_cast<std::uint8_t>(fieldCount);
  wanted.CaseInsensitive = caseInsensitive;
  for (std::int16_t i = 0; i < fieldCount; ++i) wanted.FieldNumbers[i] = fieldNumbers[i];
  const std::int32_t secondary = GetSecondaryIndexCount();
  for (std::int32_t s = 0; s <= secondary && s < static_cast<std::int32_t>(kFullTextSlot); ++s) {
    if (IndexDefinitionsMatch(wanted, GetIndexDef(static_cast<std::uint32_t>(s)), false, true)) {
      slot = static_cast<std::uint8_t>(s);
      return true;
    }
  }
  return false;
}

// Searches through the given index, switching to it if another is current, and then carries the
// result back to the original order. The slot's index must begin with the located fields, as
// FindIndexForFields ensures, because the key is compared by its leading fieldCount fields.
bool TDataCursor::LocateByIndex(std::uint8_t slot, std::int16_t fieldCount,
                                std::uint8_t* recordOut, std::uint16_t partialLength,
                                const std::uint8_t* record) {
  const std::uint8_t original = IndexSlot();
  const bool changed = slot != original;
  TKeyBuffer originalKey{};
  // Saved before any switch, as selecting another index replaces the position; a failed locate
  // seeks this key to return to where the cursor stood.
  std::memcpy(originalKey.data(), Position().Key.data(), KeyLength());
  bool found = false;
  auto restore = [&] {
    if (!changed) return;
    SelectIndexNumber(original);
  };
  try {
    if (changed) SelectIndexNumber(slot);
    TKeyBuffer key{};
    BuildKeyFromRecord(record, key.data());
    // partialLength: fieldCount - 1 whole fields and that many characters
    // of the last; else all fieldCount fields.
    const std::uint32_t prefix = partialLength != 0 ? PrefixLength(fieldCount - 1, partialLength)
                                                    : PrefixLength(fieldCount, 0);
    TRangeKeys(KeyLayout()).FillLowFrom(std::span<std::uint8_t>(key), prefix);
    (void)SeekKey(key.data(), true, false);
    found = VisibleRecordCount() > 0 && !(Position().Empty()) &&
            CompareIndexKeys(KeyLayout(), Position().Key.data(), key.data(), prefix) == 0;
    if (Position().Eof && !Position().Bof) GoLast();
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
    // The match was made on the key the seek landed on, but settling may have gone on to another
    // record, so the loaded one is checked before it counts as found.
    if (found) found = CurrentRecordMatchesKey(key.data(), prefix);
    if (changed) {
      // Back to the original index, on the record found (or where the
      // cursor stood).
      std::vector<std::uint8_t> current(CurrentRecord(), CurrentRecord() + RecordSize());
      restore();
      if (found) {
        // Natural order has no key to seek, so the record is reached by the physical link stored
        // in the copied record.
        if (IsNaturalOrder()) {
          GotoPhysicalRecord(GetRecordLink(current.data()));
          NearestVisiblePhysical();
        } else {
          // The whole key, suffix included: in a non-unique index the
          // found record, not the first one sharing its field values.
          TKeyBuffer full{};
          BuildKeyFromRecord(current.data(), full.data());
          (void)SeekKey(full.data(), true, false);
          found = !(Position().Empty()) &&
                  CompareIndexKeys(KeyLayout(), Position().Key.data(), full.data(), KeyLength()) == 0;
        }
      } else if (!IsNaturalOrder()) {
        (void)SeekKey(originalKey.data(), true, false);
      }
      FetchCurrentRecord(kReadDirectionForward);
      SettleOnVisible(kReadDirectionForward);
    }
  } catch (...) {
    // On a failure the original index is selected again before the exception goes on, so the
    // caller does not find the cursor left in the search index.
    try {
      restore();
    } catch (...) {
      // The locate's own failure is the one to report.
    }
    throw;
  }
  if (found && recordOut != nullptr) std::memcpy(recordOut, CurrentRecord(), RecordSize());
  return found;
}

bool TDataCursor::LocateRecord(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                               std::uint8_t* recordOut, std::uint16_t partialLength,
                               bool caseInsensitive, const std::uint8_t* record) {
  return side_->LocateRecord(fieldCount, fieldNumbers, recordOut, partialLength, caseInsensitive,
                             record);
}

// Reports a key violation with the database, table and index names. A slot above the full-text
// slot names no index, so slot 0 is used for it, and an index with an empty name is reported as
// "Primary". The throw at the end guarantees that this method does not return.
void TDataCursor::RaiseKeyViolation() const {
  const std::string& name = GetIndexDef(IndexSlot() <= kFullTextSlot ? IndexSlot() : 0).Name;
  TErrorContext context;
  context.DatabaseName = GetDatabaseName();
  context.TableName = GetDisplayName();
  context.IndexName = name.empty() ? std::string("Primary") : name;
  Engine().RaiseDataEngineError(KORVEL_KEYVIOL, context);
  throw std::logic_error("unreachable");
}

void TDataCursor::RequireIndexOrder() const {
  // Key searches need an index; natural order has none.
  if (IndexSlot() > kFullTextSlot) RaiseTableError(KORVEL_INVALIDIDXDESC, "no index is current");
}

}  // namespace korvel
