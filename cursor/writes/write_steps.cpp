// The step lists of the record writes of a local cursor (record_writes.h):
// append, modify and delete. Each attempt runs under the table's write lock
// (triggers outside it), runs every check before the first index or the
// data file changes, and journals each change so that a failure later in
// the attempt (a full file, a failing hook, an after-trigger that throws)
// takes the whole attempt back before the record-error handler decides.

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "cursor/blobs/blob_slots.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/remote/remote_cursor.h"
#include "cursor/writes/record_error_loop.h"
#include "cursor/writes/record_writes.h"
#include "cursor/writes/write_locks.h"
#include "cursor/writes/write_scratch.h"
#include "cursor/writes/write_undo.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_session.h"
#include "storage/table/data_file.h"

namespace korvel {

namespace {

using TImage = std::vector<std::uint8_t>;

// A record buffer read consistently under the write lock never needs more
// than a few tries; beyond that the file is damaged.
constexpr int kMaxSlotReads = 4;

void RunTrigger(TDataCursor& cursor, TTriggerKind kind, const std::uint8_t* oldRecord,
                std::uint8_t* newRecord, std::int32_t recordNumber) {
  if (cursor.TriggersOff()) return;
  const TTriggerCall call{kind,      cursor.GetSession(), recordNumber, oldRecord,
                          newRecord, &cursor,             &cursor.Directory()};
  cursor.Engine().DoTrigger(call);
}

void RequireWritableCursor(const TDataCursor& cursor) {
  if (cursor.ReadOnly() || cursor.TableReadOnly()) cursor.RaiseTableError(KORVEL_OSEACCES);
}

std::int32_t TableRecordSize(const TDataCursor& cursor) {
  return std::min<std::int32_t>(cursor.Table()->GetRecordSize(), cursor.RecordSize());
}

// The stored image of slot n (computed fields cleared), into `image`.
void ReadSlot(TDataCursor& cursor, std::int32_t n, TImage& image) {
  image.assign(cursor.RecordSize(), 0);
  for (int attempt = 0;; ++attempt) {
    TRecord* record = nullptr;
    if (cursor.FetchRecord(n, false, record)) {
      std::memcpy(image.data(), record->Data(), static_cast<std::size_t>(TableRecordSize(cursor)));
      cursor.ReleaseRecordBuffer(record);
      return;
    }
    if (attempt + 1 >= kMaxSlotReads)
      cursor.RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while written");
  }
}

// Stores the image into slot n (which must be in use), numbered n.
void WriteSlot(TDataCursor& cursor, std::int32_t n, const std::uint8_t* image) {
  for (int attempt = 0;; ++attempt) {
    TRecord* record = nullptr;
    if (cursor.FetchRecord(n, false, record)) {
      std::memcpy(record->Data(), image, static_cast<std::size_t>(TableRecordSize(cursor)));
      TDataCursor::SetRecordLink(record->Data(), n);
      record->SetDirty(true);
      cursor.ReleaseRecordBuffer(record);
      return;
    }
    if (attempt + 1 >= kMaxSlotReads)
      cursor.RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while written");
  }
}

// Puts slot n (in use) back on the free chain.
void FreeSlot(TDataCursor& cursor, std::int32_t n) {
  for (int attempt = 0;; ++attempt) {
    TRecord* record = nullptr;
    if (cursor.FetchRecord(n, false, record)) {
      try {
        cursor.FreeRecordSlot(*record);
      } catch (...) {
        cursor.ReleaseRecordBuffer(record);
        throw;
      }
      cursor.ReleaseRecordBuffer(record);
      return;
    }
    if (attempt + 1 >= kMaxSlotReads)
      cursor.RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while written");
  }
}

// Takes slot n off the free chain again; n must be its head (a delete's
// slot, taken back before anything else was freed).
void RetakeSlot(TDataCursor& cursor, std::int32_t n, const std::uint8_t* image) {
  if (cursor.Table()->GetFreeRecord() != n)
    cursor.RaiseTableError(KORVEL_FILECORRUPT, "the freed record is not the free chain's head");
  TRecord* record = nullptr;
  for (int attempt = 0; !cursor.AllocRecord(record); ++attempt) {
    if (attempt + 1 >= kMaxSlotReads)
      cursor.RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while written");
  }
  std::memcpy(record->Data(), image, static_cast<std::size_t>(TableRecordSize(cursor)));
  TDataCursor::SetRecordLink(record->Data(), n);
  record->SetDirty(true);
  cursor.ReleaseRecordBuffer(record);
}

// The image as it may reach the file, into `image`: slots of open BLOB
// buffers hold their stored references, never a handle.
const TImage& StoredImage(TDataCursor& cursor, const std::uint8_t* record, TImage& image) {
  image.assign(record, record + cursor.RecordSize());
  if (cursor.GetBlobFieldCount() > 0 && cursor.OpenBlobCount() > 0)
    cursor.RestoreBlobReferences(image.data(), false);
  return image;
}

[[noreturn]] void RaiseIndexKeyViolation(TDataCursor& cursor, std::uint8_t slot) {
  const std::string& name = cursor.GetIndexDef(slot).Name;
  TErrorContext context;
  context.DatabaseName = cursor.GetDatabaseName();
  context.TableName = cursor.GetDisplayName();
  context.IndexName = name.empty() ? std::string("Primary") : name;
  cursor.Engine().RaiseDataEngineError(KORVEL_KEYVIOL, context);
  throw std::logic_error("unreachable");
}

std::uint8_t LastIndexSlot(const TDataCursor& cursor) {
  return static_cast<std::uint8_t>(std::clamp(cursor.Table()->GetIndexCount(), 0, 30));
}

// A key buffer of the stack: a write builds its keys in two of these
// instead of a heap buffer per key.
using TKeyBuffer = std::array<std::uint8_t, kKeyBufferSize>;

// The slot's key of the record, built into `key`; the span covers the
// index's key length, the only bytes the build writes (and clears first)
// and the only ones the trees and the journal read.
std::span<const std::uint8_t> BuildKey(TCursorIndexKeys& keys, std::uint8_t slot,
                                       const std::uint8_t* record, TKeyBuffer& key) {
  keys.BuildKey(slot, record, key.data());
  return {key.data(), keys.KeyLength(slot)};
}

bool SameKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// An index on the RecordID alone.
bool RecordIdIndex(const TIndexKeyLayout& layout) {
  return layout.Segments.size() == 1 && layout.Segments[0].FieldNumber == kRecordIdFieldNumber;
}

// 9729 for the first unique index whose key the new image would repeat.
// freshRecordId: the append took a RecordID above every one the table
// handed out, which an index on the RecordID alone cannot hold yet (were
// the file damaged and it did, the key's insertion refuses it with the
// same 9729 and the journal takes the append back). Each slot looked up
// remembers in `places` where its key goes, for the insert that follows.
void CheckUniqueKeys(TDataCursor& cursor, TCursorIndexKeys& keys, const std::uint8_t* newRecord,
                     bool freshRecordId, std::array<TInsertPlace, kIndexSlotCount>& places) {
  const std::uint8_t last = LastIndexSlot(cursor);
  TKeyBuffer key;
  for (std::uint8_t slot = 0; slot <= last; ++slot) {
    places[slot].Forget();
    const TIndexKeyLayout& layout = keys.Tree(slot).Layout();
    if (!layout.Unique || (freshRecordId && RecordIdIndex(layout))) continue;
    (void)BuildKey(keys, slot, newRecord, key);
    if (keys.KeyExists(slot, key.data(), places[slot])) RaiseIndexKeyViolation(cursor, slot);
  }
}

// The old and the new key of every slot of a modify, built once for its
// unique checks and its index updates (in the scratch's key store).
class TModifyKeys {
 public:
  TModifyKeys(TCursorIndexKeys& keys, std::uint8_t last, const std::uint8_t* oldRecord,
              const std::uint8_t* newRecord, std::vector<std::uint8_t>& store,
              std::vector<std::size_t>& at)
      : store_(store), at_(at) {
    store_.clear();
    at_.clear();
    TKeyBuffer key;
    for (std::uint8_t slot = 0; slot <= last; ++slot) {
      at_.push_back(store_.size());
      const auto oldKey = BuildKey(keys, slot, oldRecord, key);
      store_.insert(store_.end(), oldKey.begin(), oldKey.end());
      const auto newKey = BuildKey(keys, slot, newRecord, key);
      store_.insert(store_.end(), newKey.begin(), newKey.end());
    }
    at_.push_back(store_.size());
  }
  std::span<const std::uint8_t> Old(std::uint8_t slot) const {
    return {store_.data() + at_[slot], Length(slot)};
  }
  std::span<const std::uint8_t> New(std::uint8_t slot) const {
    return {store_.data() + at_[slot] + Length(slot), Length(slot)};
  }
  bool Changed(std::uint8_t slot) const { return !SameKey(Old(slot), New(slot)); }

 private:
  std::size_t Length(std::uint8_t slot) const { return (at_[slot + 1] - at_[slot]) / 2; }
  std::vector<std::uint8_t>& store_;
  std::vector<std::size_t>& at_;
};

// A key of the store in a buffer of the length the trees take.
const std::uint8_t* KeyIn(std::span<const std::uint8_t> bytes, TKeyBuffer& key) {
  std::memcpy(key.data(), bytes.data(), std::min(bytes.size(), key.size()));
  return key.data();
}

// 9729 for the first unique index whose key the modify changes to one
// another record holds.
void CheckChangedUniqueKeys(TDataCursor& cursor, TCursorIndexKeys& keys, const TModifyKeys& built,
                            std::uint8_t last) {
  TKeyBuffer key;
  for (std::uint8_t slot = 0; slot <= last; ++slot) {
    if (!keys.Tree(slot).Layout().Unique || !built.Changed(slot)) continue;
    if (keys.KeyExists(slot, KeyIn(built.New(slot), key))) RaiseIndexKeyViolation(cursor, slot);
  }
}

// The plain entries of a write's journal.
enum : std::uint8_t {
  kKeyInserted = 1,  // slot, record; the key
  kKeyDeleted,       // slot, record; the key
  kKeyReplaced,      // slot, record; the old key, the new key
  kWordsAdded,       // the image whose words were added
  kWordsReplaced,    // the new image; the old image, then UpdatedMemoTexts
  kWordsDeleted,     // record; the stored image whose words were deleted
  kImageWritten,     // record; the image the slot held before
  kSlotFreed,        // record; the image the freed slot held
};

std::span<const std::uint8_t> ImageOf(const TDataCursor& cursor, const std::uint8_t* record) {
  return {record, static_cast<std::size_t>(cursor.RecordSize())};
}

// Journals the table's counters (RecordID and auto-increment) as they are.
void JournalCounters(TDataCursor& cursor, TWriteUndo& undo) {
  TDataTable& table = *cursor.Table();
  const std::int32_t recordId = table.GetNextRecordID();
  const std::int32_t autoInc = table.GetNextAutoInc();
  undo.Add("counters", [&table, recordId, autoInc] {
    if (table.GetNextRecordID() != recordId) table.SetNextRecordID(recordId);
    if (table.GetNextAutoInc() != autoInc) table.SetNextAutoInc(autoInc);
  });
}

// Calls fn(first, id) for every BLOB field of `in` that names a stored
// chain other than the one the same field of `other` names.
template <class Fn>
void ForEachChainNotIn(TDataCursor& cursor, const std::uint8_t* in, const std::uint8_t* other, Fn&& fn) {
  blob_slots::ForEachBlobField(cursor, false, [&](std::int32_t, const FieldDescriptor& field) {
    const std::int32_t first = blob_slots::ReadFirst(field, in);
    const std::int32_t id = blob_slots::ReadId(field, in);
    if (first <= 0) return;
    if (first == blob_slots::ReadFirst(field, other) && id == blob_slots::ReadId(field, other)) return;
    fn(first, id);
  });
}

// Frees, on undo, the chains a post wrote: every BLOB field whose reference
// in `after` is not the one in `before`.
void JournalNewChains(TDataCursor& cursor, TWriteUndo& undo, const std::uint8_t* before,
                      const std::uint8_t* after) {
  ForEachChainNotIn(cursor, after, before, [&](std::int32_t first, std::int32_t id) {
    undo.Add("BLOB chain", [&cursor, first, id] { cursor.FreeBlocks(first, id); });
  });
}

// Keeps, on undo, the chains a post let go of (every BLOB field whose
// reference in `before` is not the one in `after`): the record refers to
// them again, so their queued free is withdrawn before a write-back runs it.
void JournalReplacedChains(TDataCursor& cursor, TWriteUndo& undo, const std::uint8_t* before,
                           const std::uint8_t* after) {
  ForEachChainNotIn(cursor, before, after, [&](std::int32_t first, std::int32_t id) {
    undo.Add("replaced BLOB chain", [&cursor, first, id] {
      (void)cursor.OpenTable().BlobFile().WithdrawDeferredFree(first, id);
    });
  });
}

// A BLOB field of the record names a stored chain or, by a handle, an open
// buffer of this cursor; a handle whose buffer was freed since must never
// reach the file: the write is refused as one with an invalid BLOB handle.
void RequireOpenHandles(TDataCursor& cursor, const std::uint8_t* record) {
  // Before anything is written: the post's own look-up of the handles
  // (RestoreBlobReferences) comes after the new chains are.
  if (cursor.GetBlobFieldCount() == 0) return;
  blob_slots::ForEachBlobField(cursor, false, [&](std::int32_t, const FieldDescriptor& field) {
    const std::int32_t slot = blob_slots::ReadFirst(field, record);
    if (slot < 0) (void)cursor.GetOpenBlob(slot);
  });
}

// Posts the record's open BLOBs into `record` for a write that may still be
// taken back: the take-back gives the buffers their state before the post
// again, as every failed write leaves them (a retry, or the caller's next
// post, writes the same values; a caller that gives up frees them), and
// the transient buffers stay open until the write stands
// (LetPostedBlobsGo).
bool PostBlobs(TDataCursor& cursor, TWriteUndo& undo, std::uint8_t* record,
               std::optional<TPostedBlobs>& posted) {
  posted = cursor.PostedBlobStates();
  undo.Add("BLOB buffers", [&cursor, &posted] { cursor.RestorePostedBlobStates(*posted); });
  return cursor.PostRecordBlobs(record, false, false);
}

// The write stands: the transient buffers its post kept go.
void LetPostedBlobsGo(TDataCursor& cursor, const std::optional<TPostedBlobs>& posted) {
  if (posted) cursor.FreeAllBlobs(false, true);
}

// Where the cursor stood before an attempt, to stand there again when the
// attempt is taken back or no resync was asked for. The image lies in the
// write's scratch.
struct TCursorSpot {
  const std::uint8_t* Current = nullptr;
  std::int32_t Physical = 0;
  bool Empty = false;
};

TCursorSpot SaveSpot(TDataCursor& cursor, TImage& image) {
  TCursorSpot spot;
  image.assign(cursor.CurrentRecord(), cursor.CurrentRecord() + cursor.RecordSize());
  spot.Current = image.data();
  spot.Empty = cursor.IsBOF() && cursor.IsEOF();
  spot.Physical = spot.Empty ? 0 : cursor.CurrentPhysicalRecord();
  return spot;
}

// Stands on the record whose image is current (its key in index order, its
// slot in natural order) and settles on a visible record. The range bounds
// are those the record-change hooks just computed, unless asked for again.
void StandOn(TDataCursor& cursor, const std::uint8_t* image, std::int32_t physical,
             bool recomputeBounds = false) {
  if (image != cursor.CurrentRecord()) std::memcpy(cursor.CurrentRecord(), image, cursor.RecordSize());
  cursor.SetPosition(cursor.LogicalRecordNumber(), physical, physical == 0, physical == 0);
  if (recomputeBounds) cursor.ComputeRangeBounds();
  cursor.ResyncAfterIndexChange(0);
}

void StandOnSpot(TDataCursor& cursor, const TCursorSpot& spot, bool recomputeBounds) {
  StandOn(cursor, spot.Current, spot.Physical, recomputeBounds);
}

// What a write needs to know, before it starts, to keep the cursor's place
// on its index instead of seeking it again afterwards: nobody else changed
// the table since the cursor last looked, and the write itself refreshes
// nothing.
struct TPlaceWitness {
  bool CountersCurrent = false;
  std::uint32_t Refreshes = 0;
};

TPlaceWitness WitnessPlace(TDataCursor& cursor) {
  return {cursor.CountersCurrent(), cursor.RefreshCount()};
}

// Whether the cursor, which stood on record n of its index before the
// write, still stands there with the same rank: index order with the
// index alone deciding what is visible (no filter, no range), no other
// writer and no refresh since the witness, and the leaf entry of the
// position still holding its key and record. A write that left the
// current index's keys alone, or added keys above the position's only,
// keeps every rank up to the position's.
bool PlaceKept(TDataCursor& cursor, const TPlaceWitness& witness, std::int32_t n) {
  if (!witness.CountersCurrent || cursor.RefreshCount() != witness.Refreshes) return false;
  if (cursor.IsNaturalOrder() || cursor.FilterActive() || cursor.RangeActive()) return false;
  if (cursor.KeyLayout().FullText) return false;
  const TCursorPosition& position = cursor.Position();
  if (position.Empty() || !position.Tree.Valid() || position.Tree.Record != n || n <= 0)
    return false;
  return cursor.IndexPositionIntact();
}

// The cursor keeps its place on record n (PlaceKept) with `image` as its
// record; settles on a visible record as StandOn does.
void StayOn(TDataCursor& cursor, const std::uint8_t* image, std::int32_t n) {
  if (image != cursor.CurrentRecord()) std::memcpy(cursor.CurrentRecord(), image, cursor.RecordSize());
  cursor.SetPosition(cursor.LogicalRecordNumber(), n, false, false);
  cursor.ResyncInPlace();
}

// Whether the new record's key in the cursor's index lies above the key the
// cursor stands on: the append then moved no rank up to the cursor's.
bool AddedAbovePlace(TDataCursor& cursor, const std::uint8_t* record) {
  if (cursor.IsNaturalOrder() || cursor.KeyLayout().FullText || !cursor.Position().Tree.Valid())
    return false;
  TKeyBuffer key;
  cursor.BuildKeyFromRecord(record, key.data());
  return CompareIndexKeys(cursor.KeyLayout(), key.data(), cursor.Position().Tree.Key.data(),
                          cursor.KeyLength()) > 0;
}

// Takes one plain entry of the journal back; `keys` is the attempt's.
void TakeBackEntry(TDataCursor& cursor, TCursorIndexKeys* keys, const TUndoEntry& entry) {
  TKeyBuffer first{};
  TKeyBuffer second{};
  const auto keyOf = [](std::span<const std::uint8_t> bytes, TKeyBuffer& key) {
    std::memcpy(key.data(), bytes.data(), std::min(bytes.size(), key.size()));
    return key.data();
  };
  const auto needKeys = [&]() -> TCursorIndexKeys& {
    if (keys == nullptr) throw std::logic_error("an index entry without the write's keys");
    return *keys;
  };
  switch (entry.Kind) {
    case kKeyInserted:
      needKeys().DeleteKey(entry.Slot, keyOf(entry.First, first));
      break;
    case kKeyDeleted:
      needKeys().InsertKey(entry.Slot, keyOf(entry.First, first), entry.Record);
      break;
    case kKeyReplaced:
      needKeys().Tree(entry.Slot).UpdateIndexKey(keyOf(entry.Second, second),
                                                 keyOf(entry.First, first), entry.Record);
      break;
    case kWordsAdded:
      cursor.TakeBackRecordWords(entry.First.data(), entry.Second);
      break;
    case kWordsReplaced: {
      const std::size_t size = entry.First.size();
      if (entry.Second.size() < size) throw std::logic_error("a words entry without its old image");
      cursor.TakeBackUpdatedWords(entry.Second.data(), entry.First.data(), entry.Second.subspan(size));
      break;
    }
    case kWordsDeleted: {
      TImage image(entry.First.begin(), entry.First.end());
      TDataCursor::SetRecordLink(image.data(), entry.Record);
      cursor.IndexRecordWords(image.data());
      break;
    }
    case kImageWritten:
      WriteSlot(cursor, entry.Record, entry.First.data());
      cursor.RecordChanged(entry.Record);
      break;
    case kSlotFreed:
      RetakeSlot(cursor, entry.Record, entry.First.data());
      cursor.RecordChanged(entry.Record);
      break;
    default:
      throw std::logic_error("an unknown journal entry");
  }
}

// Takes the attempt back: the journal in reverse, then the table flushed so
// that the files and the change counters agree with the cache again.
void TakeBack(TDataCursor& cursor, TWriteUndo& undo, const TWriteUndo::TEntryUndo& entryUndo) {
  if (undo.Size() == 0) return;
  (void)undo.Undo(entryUndo);
  try {
    cursor.FlushBuffers({.BlobsChanged = true, .IndexChanged = true, .DataChanged = true});
  } catch (...) {
    // The attempt's own failure is the one to report; what is still dirty
    // is written by the next flush.
  }
}

// Writes a modify back. A failure after the data header published it (in
// freeing the chains the new values replaced) leaves the write standing:
// taking it back would put the record on a chain already freed, and the
// BLOB file keeps what failed for the next write-back or the table's close.
void FlushPublishedWrite(TDataCursor& cursor, const TFlushFlags& flags) {
  try {
    cursor.FlushBuffers(flags);
  } catch (const EKORVELEngineError&) {
    if (cursor.Table() == nullptr || !cursor.Table()->LastWriteBackPublished()) throw;
  }
}

// The after-trigger failed: the write is published already, so the write
// lock is taken again to take it back.
void TakeBackLater(TDataCursor& cursor, TWriteUndo& undo, const TCursorSpot& spot,
                   const TWriteUndo::TEntryUndo& entryUndo) {
  try {
    TWriteLockScope lock(cursor);
    TakeBack(cursor, undo, entryUndo);
    StandOnSpot(cursor, spot, true);
  } catch (...) {
    // The trigger's failure is the one to report.
  }
}

void SettleAfterFailure(TDataCursor& cursor, const TCursorSpot& spot) {
  try {
    StandOnSpot(cursor, spot, true);
  } catch (...) {
    // The write's failure is the one to report.
  }
}

// The buffer the new image is built in: the work record, unless the caller
// handed that very buffer in.
std::uint8_t* WorkBuffer(TDataCursor& cursor, const std::uint8_t* callerBuffer) {
  return callerBuffer == cursor.WorkRecord(1) ? cursor.WorkRecord(2) : cursor.WorkRecord(1);
}

bool IsSavedCopyOf(TDataCursor& cursor, std::int32_t n) {
  const std::uint8_t* saved = cursor.WorkRecord(0);
  return TDataCursor::GetRecordID(saved) != 0 && TDataCursor::GetRecordLink(saved) == n;
}

// ---- Append.

void AppendAttempt(TDataCursor& cursor, std::uint8_t* buffer, bool resync, bool keepRecordNumber,
                   bool keepAutoInc, bool skipUniqueChecks, bool computeHash) {
  TDataTable& table = *cursor.Table();
  std::uint8_t* work = WorkBuffer(cursor, buffer);
  cursor.ClearRecordBuffer(work);
  TWriteScratchLease scratch(cursor);
  // The triggers' old image; no bytes when no trigger runs.
  TImage& empty = scratch->Old;
  empty.clear();
  if (!cursor.TriggersOff()) empty.assign(cursor.RecordSize(), 0);
  RunTrigger(cursor, TTriggerKind::tkBeforeInsert, empty.data(), buffer, -1);

  const TCursorSpot spot = SaveSpot(cursor, scratch->Spot);
  const TPlaceWitness witness = WitnessPlace(cursor);
  TWriteUndo& undo = scratch->Undo;
  std::optional<TPostedBlobs> posted;
  TCursorIndexKeys& keys = scratch->Keys;
  const TWriteUndo::TEntryUndo entryUndo = [&](const TUndoEntry& entry) {
    TakeBackEntry(cursor, &keys, entry);
  };
  std::int32_t n = 0;
  std::optional<std::int32_t> generated;
  {
    TWriteLockScope writeLock(cursor);
    TRecordLockScope recordLock(cursor);
    try {
      recordLock.LockNewSlot(table.GetFreeRecord());
      std::memcpy(work, buffer, cursor.RecordSize());
      if (!keepRecordNumber) TDataCursor::SetRecordLink(work, 0);
      if (cursor.HasAutoIncField() && !keepAutoInc) cursor.AssignAutoIncValues(work, false);
      if (cursor.HasValueChecks()) cursor.ValidateRecordBuffer(work);
      RequireOpenHandles(cursor, work);
      const std::int32_t lastRecordId = table.GetNextRecordID();
      cursor.AssignRecordID(work, false);
      const bool freshRecordId =
          !cursor.KeepRecordIDs() && TDataCursor::GetRecordID(work) > lastRecordId;
      TDataCursor::SetRecordStatus(work, cursor.CachedCopyMode() ? kRecordCachedCopy : kRecordInUse);
      if (computeHash) TDataCursor::SetRecordHash(work, cursor.ComputeRecordHash(work));

      std::array<TInsertPlace, kIndexSlotCount>& places = scratch->Places;
      for (TInsertPlace& place : places) place.Forget();
      if (!skipUniqueChecks) CheckUniqueKeys(cursor, keys, work, freshRecordId, places);

      // From here on every change is journalled; nothing between taking
      // the slot and journalling it can fail.
      const TImage& stored = StoredImage(cursor, work, scratch->Stored);
      TRecord* record = nullptr;
      for (int attempt = 0; !cursor.AllocRecord(record); ++attempt) {
        if (attempt + 1 >= kMaxSlotReads)
          cursor.RaiseTableError(KORVEL_FILECORRUPT, "the table kept changing while written");
      }
      n = record->Number();
      std::memset(record->Data(), 0, static_cast<std::size_t>(table.GetRecordSize()));
      std::memcpy(record->Data(), stored.data(), static_cast<std::size_t>(TableRecordSize(cursor)));
      TDataCursor::SetRecordLink(record->Data(), n);
      record->SetDirty(true);
      cursor.ReleaseRecordBuffer(record);
      undo.Add("record slot", [&cursor, n] { FreeSlot(cursor, n); });
      TDataCursor::SetRecordLink(work, n);
      cursor.IncRecordCount();
      undo.Add("record count", [&cursor] { cursor.DecRecordCount(); });
      JournalCounters(cursor, undo);
      if (cursor.HasAutoIncField()) generated = cursor.AssignAutoIncValues(work, true);
      cursor.AssignRecordID(work, true);

      const std::uint8_t last = LastIndexSlot(cursor);
      TKeyBuffer key;
      for (std::uint8_t slot = 0; slot <= last; ++slot) {
        const auto built = BuildKey(keys, slot, work, key);
        // Nothing changed the slot's tree since its check: the insert
        // starts where the check found the key's place.
        if (places[slot].Depth > 0) {
          keys.InsertKey(slot, key.data(), n, places[slot]);
        } else {
          keys.InsertKey(slot, key.data(), n);
        }
        undo.AddEntry("index key", kKeyInserted, slot, n, built);
      }
      // Without a full-text index there are no words, and the journal
      // keeps no copy of the image for them.
      if (cursor.HasTextIndex()) {
        cursor.AddRecordWords(work);
        undo.AddEntry("words", kWordsAdded, 0, n, ImageOf(cursor, work), cursor.AddedMemoTexts());
      }

      bool blobsWritten = false;
      if (cursor.GetBlobFieldCount() > 0 && cursor.OpenBlobCount() > 0) {
        const TImage& before = StoredImage(cursor, work, scratch->Stored);
        blobsWritten = PostBlobs(cursor, undo, work, posted);
        JournalNewChains(cursor, undo, before.data(), work);
        WriteSlot(cursor, n, work);
      }

      TDataCursor::SetRecordLink(buffer, n);
      cursor.FlushBuffers(
          {.BlobsChanged = blobsWritten, .IndexChanged = true, .DataChanged = true});
      recordLock.Release();
      cursor.RecordChanged(n);
      undo.Add("visible record", [&cursor, n] { cursor.RecordDeleted(n); });
      if (resync) {
        std::memcpy(cursor.CurrentRecord(), work, cursor.RecordSize());
        cursor.EvaluateComputedFields(cursor.CurrentRecord());
        StandOn(cursor, cursor.CurrentRecord(), n);
      } else if (!spot.Empty && AddedAbovePlace(cursor, work) &&
                 PlaceKept(cursor, witness, spot.Physical)) {
        StayOn(cursor, spot.Current, spot.Physical);
      } else {
        StandOnSpot(cursor, spot, false);
      }
    } catch (...) {
      TakeBack(cursor, undo, entryUndo);
      SettleAfterFailure(cursor, spot);
      throw;
    }
  }
  try {
    RunTrigger(cursor, TTriggerKind::tkAfterInsert, empty.data(), work, n);
  } catch (...) {
    TakeBackLater(cursor, undo, spot, entryUndo);
    throw;
  }
  undo.Commit();
  LetPostedBlobsGo(cursor, posted);
  // Only an append that stays tells the session its value.
  if (generated) cursor.GetSession().SetLastAutoIncValue(*generated);
}

// BLOB chains (first block, BLOB id) a write let go of.
using TChainList = std::vector<std::pair<std::int32_t, std::int32_t>>;

// The BLOB chains a write let go of (a deleted record's, the values a
// modify replaced) go to the free chain once nothing can take the write
// back. The write stands whatever happens here, and is reported as done: a
// chain that cannot be walked is left where it lies for verify to find,
// and a write-back that fails keeps the queued frees (and the blocks they
// made dirty) for the next write-back or the table's close.
void FreeLetGoChains(TDataCursor& cursor, const TChainList& chains) {
  if (chains.empty()) return;
  try {
    TWriteLockScope writeLock(cursor);
    for (const auto& [first, blobId] : chains) {
      try {
        cursor.FreeBlocks(first, blobId);
      } catch (const EKORVELEngineError&) {
        // Left for verify.
      }
    }
    cursor.FlushBuffers({.BlobsChanged = true});
  } catch (const EKORVELEngineError&) {
    // Kept for the next write-back.
  }
}

// Whether an after-trigger runs and so may still take a published write
// back.
bool AfterTriggerRuns(TDataCursor& cursor) {
  return !cursor.TriggersOff() && cursor.Engine().HasTriggerHandler();
}

// Takes the chains a post let go of (every BLOB field whose reference in
// `before` is not the one in `after`) out of the BLOB file's queue, into
// `chains`: the write-back that publishes the record then leaves them
// whole, so that a take-back can give the record its old values again.
void KeepReplacedChains(TDataCursor& cursor, const std::uint8_t* before,
                        const std::uint8_t* after, TChainList& chains) {
  TBlobFile& file = cursor.OpenTable().BlobFile();
  blob_slots::ForEachBlobField(cursor, false, [&](std::int32_t, const FieldDescriptor& field) {
    const std::int32_t first = blob_slots::ReadFirst(field, before);
    const std::int32_t id = blob_slots::ReadId(field, before);
    if (first <= 0) return;
    if (first == blob_slots::ReadFirst(field, after) && id == blob_slots::ReadId(field, after))
      return;
    if (file.WithdrawDeferredFree(first, id)) chains.emplace_back(first, id);
  });
}

// ---- Modify.

void ModifyAttempt(TDataCursor& cursor, std::uint8_t* buffer, bool releaseLock,
                   bool skipUniqueChecks, bool resync) {
  const bool pessimistic = cursor.GetSession().LockProtocol() == kPessimisticLocking;
  const std::int32_t n = cursor.CurrentPhysicalRecord();
  if (n <= 0) cursor.RaiseTableError(KORVEL_NOCURRREC);
  // The record as the edit began: the saved copy of a lock read, else the
  // current record.
  TWriteScratchLease scratch(cursor);
  const std::uint8_t* began = IsSavedCopyOf(cursor, n) ? cursor.WorkRecord(0) : cursor.CurrentRecord();
  const TImage& old = scratch->Old;
  scratch->Old.assign(began, began + cursor.RecordSize());
  RunTrigger(cursor, TTriggerKind::tkBeforeUpdate, old.data(), buffer, n);

  const TCursorSpot spot = SaveSpot(cursor, scratch->Spot);
  const TPlaceWitness witness = WitnessPlace(cursor);
  TWriteUndo& undo = scratch->Undo;
  std::optional<TPostedBlobs> posted;
  TCursorIndexKeys& keys = scratch->Keys;
  const TWriteUndo::TEntryUndo entryUndo = [&](const TUndoEntry& entry) {
    TakeBackEntry(cursor, &keys, entry);
  };
  std::uint8_t* work = WorkBuffer(cursor, buffer);
  TChainList replaced;
  // Once the write-back has published the modify, the chains its new
  // values replaced are freed: taking it back would leave the record on
  // freed blocks. A failure after that point (a lock that will not go, the
  // view's resync) leaves the write standing and is raised when it stands.
  bool published = false;
  std::exception_ptr afterPublish;
  {
    TWriteLockScope writeLock(cursor);
    TRecordLockScope recordLock(cursor);
    try {
      const TImage& now = scratch->Now;
      ReadSlot(cursor, n, scratch->Now);
      const bool locks = CursorLocks(cursor);
      if (TDataCursor::GetRecordStatus(now.data()) == kRecordFree ||
          (locks && !pessimistic &&
           TDataCursor::GetRecordHash(old.data()) != TDataCursor::GetRecordHash(now.data()))) {
        cursor.RaiseTableError(KORVEL_KEYORRECDELETED);
      }
      recordLock.Lock(n);

      std::memcpy(work, buffer, cursor.RecordSize());
      TDataCursor::SetRecordLink(work, n);
      // A cached-update copy marks what it changed, so that its changes
      // can be carried back (stream mode 2).
      TDataCursor::SetRecordStatus(work, cursor.CachedCopyMode()
                                             ? kRecordCachedCopy
                                             : TDataCursor::GetRecordStatus(now.data()));
      if (cursor.HasValueChecks()) cursor.ValidateRecordBuffer(work);
      RequireOpenHandles(cursor, work);
      // A modify never changes the RecordID.
      if (!cursor.KeepRecordIDs()) TDataCursor::SetRecordID(work, TDataCursor::GetRecordID(now.data()));
      if (!cursor.CachedCopyMode()) TDataCursor::SetRecordHash(work, cursor.ComputeRecordHash(work));

      const std::uint8_t last = LastIndexSlot(cursor);
      const TModifyKeys built(keys, last, now.data(), work, scratch->KeyBytes, scratch->KeyAt);
      if (!skipUniqueChecks) CheckChangedUniqueKeys(cursor, keys, built, last);

      WriteSlot(cursor, n, StoredImage(cursor, work, scratch->Stored).data());
      // The views judged the new image: they judge the old one again.
      undo.AddEntry("record image", kImageWritten, 0, n, now);
      JournalCounters(cursor, undo);
      cursor.AssignRecordID(work, true);

      bool indexChanged = false;
      TKeyBuffer oldKey;
      TKeyBuffer newKey;
      for (std::uint8_t slot = 0; slot <= last; ++slot) {
        if (!built.Changed(slot)) continue;
        keys.Tree(slot).UpdateIndexKey(KeyIn(built.Old(slot), oldKey),
                                       KeyIn(built.New(slot), newKey), n);
        indexChanged = true;
        undo.AddEntry("index key", kKeyReplaced, slot, n, built.Old(slot), built.New(slot));
      }
      if (cursor.UpdateRecordWords(now.data(), work)) {
        indexChanged = true;
        // The memos' texts go with the old image: their buffers are posted
        // before an after-trigger can take the modify back.
        const std::span<const std::uint8_t> old = ImageOf(cursor, now.data());
        std::vector<std::uint8_t> before(old.begin(), old.end());
        const std::vector<std::uint8_t> texts = cursor.UpdatedMemoTexts();
        before.insert(before.end(), texts.begin(), texts.end());
        undo.AddEntry("words", kWordsReplaced, 0, n, ImageOf(cursor, work), before);
      }

      bool blobsWritten = false;
      if (cursor.GetBlobFieldCount() > 0 && cursor.OpenBlobCount() > 0) {
        const TImage& before = StoredImage(cursor, work, scratch->Stored);
        blobsWritten = PostBlobs(cursor, undo, work, posted);
        JournalNewChains(cursor, undo, before.data(), work);
        JournalReplacedChains(cursor, undo, before.data(), work);
        // An after-trigger may take the modify back once it is published:
        // the replaced chains stay whole until it has passed.
        if (blobsWritten && AfterTriggerRuns(cursor))
          KeepReplacedChains(cursor, before.data(), work, replaced);
        WriteSlot(cursor, n, work);
      }

      FlushPublishedWrite(
          cursor, {.BlobsChanged = blobsWritten, .IndexChanged = indexChanged, .DataChanged = true});
      published = cursor.Table() != nullptr && cursor.Table()->LastWriteBackPublished();
      try {
        recordLock.Release();
        if (pessimistic && releaseLock && CursorLocks(cursor) && cursor.HoldsRecordLock(n))
          cursor.UnlockRecord(n, true);
      } catch (...) {
        if (!published) throw;
        afterPublish = std::current_exception();
      }
      cursor.RecordChanged(n);
      // The written record becomes the current record; the edit is over.
      std::memcpy(cursor.CurrentRecord(), work, cursor.RecordSize());
      cursor.EvaluateComputedFields(cursor.CurrentRecord());
      cursor.ClearRecordBuffer(cursor.WorkRecord(0));
      // The cursor stays on the record it changed, wherever its new key
      // puts it (the resync flag asks for no more than that here).
      (void)resync;
      if (PlaceKept(cursor, witness, n))
        StayOn(cursor, cursor.CurrentRecord(), n);
      else
        StandOn(cursor, cursor.CurrentRecord(), n);
    } catch (...) {
      if (published) {
        // The write stands; the cursor's view follows it at its next move.
        if (!afterPublish) afterPublish = std::current_exception();
      } else {
        TakeBack(cursor, undo, entryUndo);
        SettleAfterFailure(cursor, spot);
        if (cursor.GetBlobFieldCount() > 0 && !cursor.TriggersOff()) {
          try {
            cursor.RestoreBlobReferences(cursor.WorkRecord(0), false);
          } catch (...) {
            // The write's failure is the one to report.
          }
        }
        throw;
      }
    }
  }
  if (!afterPublish) {
    try {
      RunTrigger(cursor, TTriggerKind::tkAfterUpdate, old.data(), work, n);
    } catch (...) {
      // The replaced chains were never freed: they are the record's again.
      TakeBackLater(cursor, undo, spot, entryUndo);
      throw;
    }
  }
  undo.Commit();
  LetPostedBlobsGo(cursor, posted);
  FreeLetGoChains(cursor, replaced);
  if (afterPublish) std::rethrow_exception(afterPublish);
}

// ---- Delete.

void DeleteAttempt(TDataCursor& cursor, const std::uint8_t* callerRecord, bool resync) {
  const std::int32_t n = cursor.CurrentPhysicalRecord();
  if (n <= 0) cursor.RaiseTableError(KORVEL_NOCURRREC);
  std::uint8_t* saved = cursor.WorkRecord(0);
  std::memcpy(saved, cursor.CurrentRecord(), cursor.RecordSize());
  TWriteScratchLease scratch(cursor);
  const TImage& old = scratch->Old;
  scratch->Old.assign(saved, saved + cursor.RecordSize());
  RunTrigger(cursor, TTriggerKind::tkBeforeDelete, old.data(), cursor.CurrentRecord(), n);

  const TCursorSpot spot = SaveSpot(cursor, scratch->Spot);
  TWriteUndo& undo = scratch->Undo;
  TCursorIndexKeys& keys = scratch->Keys;
  const TWriteUndo::TEntryUndo entryUndo = [&](const TUndoEntry& entry) {
    TakeBackEntry(cursor, &keys, entry);
  };
  TChainList chains;
  {
    TWriteLockScope writeLock(cursor);
    TRecordLockScope recordLock(cursor);
    try {
      const TImage& now = scratch->Now;
      ReadSlot(cursor, n, scratch->Now);
      const bool locks = CursorLocks(cursor);
      if (TDataCursor::GetRecordStatus(now.data()) == kRecordFree ||
          (locks && callerRecord != nullptr &&
           TDataCursor::GetRecordHash(callerRecord) != TDataCursor::GetRecordHash(now.data()))) {
        cursor.RaiseTableError(KORVEL_KEYORRECDELETED);
      }
      recordLock.Lock(n);

      const std::uint8_t last = LastIndexSlot(cursor);
      TKeyBuffer key;
      for (std::uint8_t slot = 0; slot <= last; ++slot) {
        const auto built = BuildKey(keys, slot, now.data(), key);
        keys.DeleteKey(slot, key.data());
        undo.AddEntry("index key", kKeyDeleted, slot, n, built);
      }
      cursor.DecRecordCount();
      undo.Add("record count", [&cursor] { cursor.IncRecordCount(); });
      if (cursor.HasTextIndex()) {
        // The memos' words come from their stored values; the chains are
        // still in place, so a take-back reads them again.
        TImage& image = scratch->Stored;
        image.assign(now.begin(), now.end());
        TDataCursor::SetRecordLink(image.data(), n);
        cursor.DeleteStoredRecordWords(image.data());
        undo.AddEntry("words", kWordsDeleted, 0, n, now);
      }
      FreeSlot(cursor, n);
      // The slot is live again before the views are told: they read it.
      undo.AddEntry("record slot", kSlotFreed, 0, n, now);

      // The chains are freed only once nothing can take the delete back
      // (the after-trigger included): freed blocks cannot be retaken, and
      // a restored record must never point at them.
      if (cursor.GetBlobFieldCount() > 0) {
        if (cursor.OpenBlobCount() > 0) cursor.FreeAllBlobs(true, true);
        blob_slots::ForEachBlobField(cursor, false, [&](std::int32_t, const FieldDescriptor& field) {
          const std::int32_t first = blob_slots::ReadFirst(field, now.data());
          if (first > 0) chains.emplace_back(first, blob_slots::ReadId(field, now.data()));
        });
      }

      cursor.FlushBuffers({.IndexChanged = true, .DataChanged = true});
      // The record is gone: a lock its edit took goes with it.
      recordLock.Release();
      if (CursorLocks(cursor) && cursor.HoldsRecordLock(n)) cursor.UnlockRecord(n, true);
      cursor.RecordDeleted(n);
      cursor.ClearRecordBuffer(cursor.WorkRecord(0));
      // Wherever the record stood: its key (index order) or its slot
      // (natural order) finds the nearest record still there. Without a
      // resync the cursor is between the deleted record's neighbours: a
      // loop that deletes as it steps reaches every record.
      StandOn(cursor, now.data(), n);
      if (!resync) cursor.KeepPlaceOfDeleted(now.data(), n);
    } catch (...) {
      TakeBack(cursor, undo, entryUndo);
      SettleAfterFailure(cursor, spot);
      throw;
    }
  }
  TImage emptyRecord(cursor.RecordSize(), 0);
  TDataCursor::SetRecordLink(emptyRecord.data(), n);
  try {
    RunTrigger(cursor, TTriggerKind::tkAfterDelete, old.data(), emptyRecord.data(), n);
  } catch (...) {
    TakeBackLater(cursor, undo, spot, entryUndo);
    throw;
  }
  undo.Commit();
  FreeLetGoChains(cursor, chains);
}

}  // namespace

void TRecordWrites::RequireWritable(const TDataCursor& cursor) {
  RequireWritableCursor(cursor);
}

void TRecordWrites::Append(std::uint8_t* buffer, bool resync, bool keepRecordNumber,
                           bool keepAutoInc, bool skipUniqueChecks, bool computeHash) {
  TDataCursor& cursor = cursor_;
  // Handed on by reference: a closure of this size would take a heap block
  // per write.
  const auto attempt = [&] {
    AppendAttempt(cursor, buffer, resync, keepRecordNumber, keepAutoInc, skipUniqueChecks,
                  computeHash);
  };
  RunRecordWrite(
      cursor, TRecordErrorKind::rkInsert, buffer, [] { return std::int32_t{-1}; },
      std::cref(attempt));
}

void TRecordWrites::Modify(std::uint8_t* buffer, bool releaseLock, bool skipUniqueChecks,
                           bool resync) {
  TDataCursor& cursor = cursor_;
  const auto attempt = [&] { ModifyAttempt(cursor, buffer, releaseLock, skipUniqueChecks, resync); };
  RunRecordWrite(
      cursor, TRecordErrorKind::rkUpdate, buffer,
      [&cursor] { return cursor.CurrentPhysicalRecord(); },
      std::cref(attempt));
}

void TRecordWrites::Delete(const std::uint8_t* record, bool resync) {
  TDataCursor& cursor = cursor_;
  // A copy: the caller may hand in one of the cursor's own buffers, which
  // the steps reuse. The handler sees it too.
  TImage image = record != nullptr ? TImage(record, record + cursor.RecordSize())
                                   : TImage(cursor.RecordSize(), 0);
  RunRecordWrite(
      cursor, TRecordErrorKind::rkDelete, image.data(),
      [&cursor] { return cursor.CurrentPhysicalRecord(); },
      [&] { DeleteAttempt(cursor, record != nullptr ? image.data() : nullptr, resync); });
}

void TRecordWrites::CheckInvariants() const {
  if (!cursor_.IsOpen() || cursor_.Table() == nullptr)
    throw std::logic_error("TRecordWrites: 1: the cursor is not open on a local table");
}

}  // namespace korvel
