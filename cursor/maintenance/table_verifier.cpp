/*
 * Checks or repairs one table through an open cursor. Run drives it: header checks decide whether
 * the record layout can be read at all, then a pass over the record slots gathers the live count,
 * the RecordIDs seen and the largest ids and auto-increment values. Later steps compare those
 * totals with the table's counters, so the order of the calls matters. Two flags travel through
 * the passes: result_ remembers that a fault was found, even one that was mended, and
 * indexesSound_ decides whether the indexes are checked or go straight to the rebuild. Records are
 * edited in the shared buffer record_ and written back only when repairing.
 */
#include "cursor/maintenance/table_verifier.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "cursor/blobs/blob_slots.h"
#include "cursor/core/data_cursor.h"
#include "cursor/core/storage_services.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "storage/format/little_endian.h"
#include "storage/table/data_table.h"

namespace korvel {

namespace {

constexpr std::int32_t kLargestInt32 = std::numeric_limits<std::int32_t>::max();
// Reads of a slot refused because the table changed: none are expected on
// an exclusive table, so a few mean damage.
constexpr int kMaxSlotReads = 3;

std::string MessageOf(const std::exception& error) { return error.what(); }

// CheckLive uses this to pick the fields that feed largestAutoInc_; a computed field does not
// count towards it.
bool IsAutoInc(const FieldDescriptor& field) {
  return field.DataType == field_type::kInteger && field.SubType == field_subtype::kAutoInc &&
         !field.Computed;
}

}  // namespace

// The cursor must already have a table, since Table() is dereferenced here, and it must outlive
// the verifier, which keeps references to both.
TTableVerifier::TTableVerifier(TDataCursor& cursor, const TVerifyOptions& options)
    : cursor_(cursor),
      table_(*cursor.Table()),
      options_(options),
      log_(cursor, options.VerifyOnly) {}

// Defined here because the header only forward-declares TCursorIndexKeys, and the unique_ptr to it
// needs the complete type to destroy it.
TTableVerifier::~TTableVerifier() = default;

bool TTableVerifier::Run() {
  // Held to the end of Run, and given up also when a pass throws.
  TTableLockGuard guard(table_);
  // Must come first: CheckHeaders assigns result_ outright, whereas the later checks only ever
  // lower it to false.
  const bool layoutUsable = CheckHeaders();
  CheckTextParams();
  if (layoutUsable) {
    keys_ = std::make_unique<TCursorIndexKeys>(cursor_);
    idCounter_ = table_.GetNextRecordID();
    RecordPass();
    CheckSlotsPastCount();
    // Before the index work, so that a rebuild meets the final RecordIDs and not the ones being
    // replaced.
    if (Repairing()) GiveNewRecordIds();
    // Checking the indexes has a point only while nothing has condemned them yet; a forced rebuild
    // replaces them anyway.
    if (indexesSound_ && !Forced()) IndexPass();
    if (Forced() || !indexesSound_) RebuildIndexes();
    // After the rebuild, because dropping a record with a duplicate key changes what the counters
    // should say.
    CheckCounters();
    if (cursor_.GetBlobFieldCount() > 0) CheckBlobFreeChain();
    // Last of the record steps, since any earlier one may have freed a slot that has to be linked
    // in.
    if (Repairing()) RebuildFreeChain();
  }
  // Outside the layout test: what CheckHeaders and CheckTextParams mended is written even when no
  // record could be read.
  if (Repairing()) {
    cursor_.WriteTextIndexParams();
    table_.FlushBuffers(false, true, false, true, true);
  }
  return result_;
}

// Throws std::logic_error at the first broken rule and changes nothing. It walks all the seen ids
// and live marks, so its cost grows with the table.
void TTableVerifier::CheckInvariants() const {
  if (liveCount_ < 0 || liveCount_ > recordsSeen_)
    throw std::logic_error("verifier invariant 1: live count out of range");
  std::int32_t largest = 0;
  for (const std::int32_t id : seenIds_) {
    if (id <= 0) throw std::logic_error("verifier invariant 2: RecordID not above 0");
    largest = std::max(largest, id);
  }
  if (largestId_ > largest) throw std::logic_error("verifier invariant 2: largest RecordID");
  for (const std::int32_t n : needNewId_) {
    if (n < 1 || n > recordSlots_) throw std::logic_error("verifier invariant 3: slot");
  }
  const auto marked = std::count(liveSlots_.begin(), liveSlots_.end(), std::uint8_t{1});
  if (marked != liveCount_ || (!liveSlots_.empty() && liveSlots_[0] != 0))
    throw std::logic_error("verifier invariant 4: live slots differ from the live count");
}

// ---------------------------------------------------------------------------
// Headers and parameters

bool TTableVerifier::CheckHeaders() {
  log_.Step(log_.HeaderStep(), 0);
  bool dataOk = true;
  bool indexOk = true;
  bool blobOk = true;
  table_.RepairFiles(&log_, options_.VerifyOnly, dataOk, indexOk, blobOk);
  result_ = dataOk && indexOk && blobOk;
  // A damaged index file leads to the rebuild even if every record turns out sound.
  if (!indexOk) indexesSound_ = false;
  if (Repairing()) {
    // The repaired descriptors are the cursor's from now on.
    cursor_.BuildFieldDefinitions();
    // The record pass takes the size of its buffer from the cursor, so the cursor has to follow
    // the repaired descriptors before any record is read.
    cursor_.InvalidateRecordFields();
    cursor_.SizeRecordBuffers();
  }
  log_.Step(log_.HeaderStep(), 100);
  TDataFile& data = table_.DataFile();
  // A header fault elsewhere (counts, the free-chain head) leaves the
  // record layout usable for the checks.
  return data.LayoutSound() ||
         (ValidateFieldDescriptors(data.Header(), data.Fields()) == KORVEL_NONE &&
          data.Header().RecordSize == data.GetRecordSize());
}

// Whole slots only: with records of 100 bytes and a data area of 950, the division gives 9, so a
// header count of 12 yields 9 and a count of 5 yields 5. A record size or area of zero or less
// yields 0, and the pass then reads nothing.
std::int32_t TTableVerifier::ReadableRecordSlots() {
  const std::int64_t size = table_.GetRecordSize();
  const std::int64_t area =
      table_.GetDataFileSize() - DataFirstBufferOffset(table_.GetFieldCount());
  const std::int64_t held = size > 0 && area > 0 ? area / size : 0;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(held, table_.GetPhysicalRecordCount()));
}

void TTableVerifier::CheckTextParams() {
  try {
    cursor_.ReadTextIndexParams();
    cursor_.textParams_.MarkLoaded();
  } catch (const std::exception&) {
    log_.Fault("Invalid or corrupt text indexing parameters in index");
    result_ = false;
    // The text index was built under parameters that are now unknown, so it cannot be compared
    // with the records. A repair sets the defaults below and the rebuild works from them.
    indexesSound_ = false;
    if (Repairing()) {
      TLocaleStringList stopWords;
      TTextCharSet spaceChars{};
      TTextCharSet includeChars{};
      cursor_services::GetDefaultTextIndexParams(stopWords, spaceChars, includeChars);
      cursor_.SetTextIndexParams(&stopWords, spaceChars, includeChars);
    }
  }
}

// ---------------------------------------------------------------------------
// Record pass

void TTableVerifier::ReadSlot(std::int32_t n, std::uint8_t* out) {
  // The table and the cursor may disagree on the record size, so only the bytes both have are
  // copied. The buffer is zeroed first over its full length, which keeps bytes of the previously
  // read slot from showing through. The out buffer must therefore hold record_.size() bytes.
  const auto size = static_cast<std::size_t>(
      std::min<std::int32_t>(table_.GetRecordSize(), cursor_.RecordSize()));
  // Slots read one after the other come from a run; a lone one, or one the
  // run cannot give, from the cache.
  const bool stepping = run_.Stepping(n, false);
  const std::uint8_t* image = run_.Find(table_, n);
  if (image == nullptr && stepping &&
      run_.Fill(table_, &cursor_, n, run_.NextWindow(), false))
    image = run_.Find(table_, n);
  if (image != nullptr && static_cast<std::size_t>(run_.RecordSize()) >= size) {
    std::memset(out, 0, record_.size());
    std::memcpy(out, image, size);
    return;
  }
  TRecord* record = nullptr;
  // Refusals are counted: the third one in a row raises the error, so the loop cannot spin on a
  // damaged slot.
  for (int attempt = 0; !cursor_.FetchRecord(n, false, record); ++attempt) {
    if (attempt + 1 >= kMaxSlotReads)
      cursor_.RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while read");
  }
  std::memset(out, 0, record_.size());
  std::memcpy(out, record->Data(),
              static_cast<std::size_t>(std::min<std::int32_t>(table_.GetRecordSize(),
                                                              cursor_.RecordSize())));
  cursor_.ReleaseRecordBuffer(record);
}

// Goes through the cursor's cached record and marks it dirty, so the change reaches the file with
// a later flush. Bytes past the shorter of the two record sizes stay as they were.
void TTableVerifier::WriteSlot(std::int32_t n, const std::uint8_t* image) {
  TRecord* record = nullptr;
  for (int attempt = 0; !cursor_.FetchRecord(n, false, record); ++attempt) {
    if (attempt + 1 >= kMaxSlotReads)
      cursor_.RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while written");
  }
  std::memcpy(record->Data(), image,
              static_cast<std::size_t>(std::min<std::int32_t>(table_.GetRecordSize(),
                                                              cursor_.RecordSize())));
  record->SetDirty(true);
  cursor_.ReleaseRecordBuffer(record);
}

// Logs only when the percentage has grown by at least the cursor's step. With a step of 10 and 250
// slots, the first line comes at slot 25 and the next at slot 50. A step of 0 counts as 1, and 100
// is left to the caller, which logs it after its loop.
void TTableVerifier::ReportProgress(const std::string& step, std::int64_t done,
                                    std::int64_t total, std::int32_t& lastReported) const {
  if (total <= 0) return;
  const auto percent = static_cast<std::int32_t>(done * 100 / total);
  const std::int32_t stepSize = std::max<std::int32_t>(cursor_.GetProgressStep(), 1);
  if (percent - lastReported >= stepSize && percent < 100) {
    log_.Step(step, percent);
    lastReported = percent;
  }
}

void TTableVerifier::RecordPass() {
  const std::string step = log_.RecordStep();
  log_.Step(step, 0);
  recordSlots_ = ReadableRecordSlots();
  record_.assign(cursor_.RecordSize(), 0);
  // One entry more than there are slots, so that a slot number indexes it directly and entry 0
  // stays unused.
  liveSlots_.assign(static_cast<std::size_t>(recordSlots_) + 1, 0);
  std::int32_t lastReported = 0;
  for (std::int32_t n = 1; n <= recordSlots_; ++n) {
    CheckRecord(n);
    ReportProgress(step, n, recordSlots_, lastReported);
  }
  log_.Step(step, 100);
}

// Reads one slot, judges it and writes it back at most once, after all its edits are made in the
// buffer. An exception is logged against this slot and the pass moves on.
void TTableVerifier::CheckRecord(std::int32_t n) {
  std::uint8_t* record = record_.data();
  std::int32_t id = 0;
  bool changed = false;
  try {
    ReadSlot(n, record);
    // Counted only after a successful read, so an unreadable slot adds to neither this nor the
    // live count.
    ++recordsSeen_;
    id = TDataCursor::GetRecordID(record);
    // Any status other than in use is treated as deleted. HandleDeleted returns true only for a
    // record it has just brought back, which then goes through the same checks as any live one.
    const bool live = TDataCursor::GetRecordStatus(record) == kRecordInUse ||
                      HandleDeleted(record, n, id, changed);
    if (live) CheckLive(record, n, id, changed);
  } catch (const std::exception& error) {
    log_.UnexpectedError(MessageOf(error), n, id);
    result_ = false;
  }
  // Also reached after a caught exception, so mends made before the error are kept. The write
  // itself is outside the try: an exception from it ends the whole run.
  if (changed && Repairing()) WriteSlot(n, record);
}

// Slots past the header's count are what a commit cut short appended (or a
// write the data header never published): no published header counts
// them, so none becomes a record, whatever it holds. Readers ignore them;
// a repair says which records it leaves out, and its header write cuts
// them off.
void TTableVerifier::CheckSlotsPastCount() {
  if (!Repairing()) return;
  TDataFile& data = table_.DataFile();
  const std::int64_t size = table_.GetRecordSize();
  const std::int64_t area =
      table_.GetDataFileSize() - DataFirstBufferOffset(table_.GetFieldCount());
  const std::int64_t held = size > 0 && area > 0 ? area / size : 0;
  const std::int32_t count = table_.GetPhysicalRecordCount();
  if (held <= count || recordSlots_ != count) return;
  // The cap lies one below the largest int32 so that the loop's last ++n cannot overflow.
  const auto last = static_cast<std::int32_t>(std::min<std::int64_t>(held, kLargestInt32 - 1));
  std::vector<std::uint8_t> image(static_cast<std::size_t>(size), 0);
  for (std::int32_t n = count + 1; n <= last; ++n) {
    if (!data.ReadSlotPastCount(n, image.data())) break;
    if (TDataCursor::GetRecordStatus(image.data()) != kRecordInUse) continue;
    log_.UnpublishedRecordDropped(n, TDataCursor::GetRecordID(image.data()));
  }
}

// True means the field needs attention, which includes a first block outside the file or one that
// cannot be fetched. A first block of 0 means no chain.
bool TTableVerifier::HoldsBlob(const FieldDescriptor& field, const std::uint8_t* record) {
  const std::int32_t first = blob_slots::ReadFirst(field, record);
  if (first == 0) return false;
  if (first < 0 || first > cursor_.GetBlobBlockCount()) return true;
  // Blocks freed with the record (their id kept, no bytes used) are no
  // longer its: only a chain still in use under the record's BLOB id is.
  TBlock* block = nullptr;
  if (!cursor_.FetchBlobBlock(first, 1, block)) return true;
  const bool held =
      block->GetUsedBytes() != 0 && block->GetBlobID() == blob_slots::ReadId(field, record);
  cursor_.ReleaseBlobBlock(block);
  return held;
}

bool TTableVerifier::HandleDeleted(std::uint8_t* record, std::int32_t n, std::int32_t id,
                                   bool& changed) {
  // Undelete works only in a repair; when verifying, the option is ignored and the record gets the
  // plain deleted check below.
  if (options_.Undelete && Repairing()) {
    TDataCursor::SetRecordStatus(record, kRecordInUse);
    TDataCursor::SetRecordLink(record, n);
    changed = true;
    undeleted_ = true;
    blob_slots::ForEachBlobField(cursor_, false, [&](std::int32_t, const FieldDescriptor& field) {
      std::int32_t first = blob_slots::ReadFirst(field, record);
      const std::int32_t blobId = blob_slots::ReadId(field, record);
      if (first == 0) return;
      // A chain the delete never freed is still whole: the live checks
      // look at it as at any other.
      if (HoldsBlob(field, record) && first > 0) return;
      // Reached for a chain that was freed with the record, or for a negative first block. If it
      // cannot be recovered the first block becomes 0 but the BLOB id stays, and the record still
      // comes back. A first block beyond the file returned above and is cleared later by
      // CheckBlobFields.
      if (cursor_.RecoverDeletedBlob(first, blobId)) {
        blob_slots::WriteReference(field, record, {first, blobId});
      } else {
        log_.CouldNotRecoverBlob(field.Name, n, id);
        blob_slots::WriteReference(field, record, {0, blobId});
      }
    });
    return true;
  }
  blob_slots::ForEachBlobField(cursor_, false, [&](std::int32_t, const FieldDescriptor& field) {
    if (!HoldsBlob(field, record)) return;
    log_.BlobOffsetFault(n, id);
    result_ = false;
    if (Repairing()) {
      blob_slots::WriteReference(field, record, {0, blob_slots::ReadId(field, record)});
      changed = true;
    }
  });
  return false;
}

void TTableVerifier::CheckLive(std::uint8_t* record, std::int32_t n, std::int32_t& id,
                               bool& changed) {
  // Taken before the link or the id is edited below, so those edits cannot show up as a checksum
  // fault.
  const TDigest hash = cursor_.ComputeRecordHash(record);
  // A slot in use with an id the header never handed out and bytes that
  // do not match their hash is no record (a zeroed or overwritten slot):
  // it leaves the table rather than become data.
  if ((id <= 0 || id > table_.GetNextRecordID()) && hash != TDataCursor::GetRecordHash(record)) {
    log_.RecordRemoved(id, n);
    result_ = false;
    if (Repairing()) {
      // Only the status and contents change here; RebuildFreeChain links the slot in later.
      std::memset(record, 0, record_.size());
      TDataCursor::SetRecordStatus(record, kRecordFree);
      changed = true;
    }
    return;
  }
  if (TDataCursor::GetRecordLink(record) != n) {
    // A live record's link holds its own number.
    TDataCursor::SetRecordLink(record, n);
    changed = true;
  }
  // Of several records with the same id, the one in the lowest slot keeps it and the later ones
  // are reported.
  if (id <= 0 || seenIds_.contains(id)) {
    log_.InvalidRecordId(id, n);
    result_ = false;
    // Keys made from the old id cannot match whatever replaces it.
    indexesSound_ = false;
    if (Repairing()) {
      needNewId_.push_back(n);
    } else {
      // A stand-in keeps the check going; it is not the table's.
      do {
        idCounter_ = idCounter_ >= kLargestInt32 ? 1 : idCounter_ + 1;
      } while (seenIds_.contains(idCounter_));
      id = idCounter_;
      TDataCursor::SetRecordID(record, id);
      seenIds_.insert(id);
    }
  } else {
    seenIds_.insert(id);
    largestId_ = std::max(largestId_, id);
  }

  if (hash != TDataCursor::GetRecordHash(record)) {
    log_.ChecksumFault(n, id);
    result_ = false;
    if (Repairing()) {
      TDataCursor::SetRecordHash(record, hash);
      changed = true;
    }
  }
  // Count and mark change together; invariant 4 compares them.
  ++liveCount_;
  MarkLive(n, true);
  // The B+tree keys are checked from the leaves after the pass (one key
  // per entry in slot order, no descent per record); the words here.
  if (!Forced() && indexesSound_) CheckRecordWords(record);

  for (std::int32_t i = 1; i <= cursor_.FieldCount(); ++i) {
    const FieldDescriptor& field = cursor_.GetFieldDef(i).Descriptor;
    // The field takes five bytes, a null flag and a four-byte integer, and one that would run past
    // the buffer is skipped. A flag of 0 means no value. As the maximum starts at 0, negative
    // values do not affect it.
    if (!IsAutoInc(field) || static_cast<std::size_t>(field.Offset) + 5 > record_.size()) continue;
    if (record[field.Offset] == 0) continue;
    largestAutoInc_ = std::max<std::int64_t>(largestAutoInc_, le::LoadI32(record + field.Offset + 1));
  }
  CheckBlobFields(record, n, id, changed);
}

// A missing word or an error only clears indexesSound_; nothing is logged for the record, and the
// words of later records are no longer checked.
void TTableVerifier::CheckRecordWords(std::uint8_t* record) {
  if (!cursor_.HasTextIndex()) return;
  try {
    if (!cursor_.VerifyRecordWords(record)) indexesSound_ = false;
  } catch (const std::exception&) {
    indexesSound_ = false;
  }
}

// Grows the vector when a slot lies beyond it and ignores numbers below 1, which keeps entry 0
// clear.
void TTableVerifier::MarkLive(std::int32_t n, bool live) {
  if (n < 1) return;
  if (static_cast<std::size_t>(n) >= liveSlots_.size())
    liveSlots_.resize(static_cast<std::size_t>(n) + 1, 0);
  liveSlots_[static_cast<std::size_t>(n)] = live ? 1 : 0;
}

bool TTableVerifier::CountedLive(std::int32_t n) const {
  return n >= 1 && static_cast<std::size_t>(n) < liveSlots_.size() &&
         liveSlots_[static_cast<std::size_t>(n)] != 0;
}

void TTableVerifier::CheckBlobFields(std::uint8_t* record, std::int32_t n, std::int32_t id,
                                     bool& changed) {
  if (cursor_.GetBlobFieldCount() == 0) return;
  const std::int32_t blocks = cursor_.GetBlobBlockCount();
  blob_slots::ForEachBlobField(cursor_, false, [&](std::int32_t, const FieldDescriptor& field) {
    const std::int32_t first = blob_slots::ReadFirst(field, record);
    const std::int32_t blobId = blob_slots::ReadId(field, record);
    if (first == 0) return;
    const bool hasValue = record[field.Offset] != 0;
    // Valid first blocks run from 1 to the block count, and a field flagged as null must not have
    // one. The chain is not followed from a bad start; a repair sets the first block to 0 and
    // keeps the BLOB id.
    if (!hasValue || first < 0 || first > blocks) {
      log_.BlobOffsetFault(n, id);
      result_ = false;
      if (Repairing()) {
        blob_slots::WriteReference(field, record, {0, blobId});
        changed = true;
      }
      return;
    }
    // Passed by reference: the chain check may hand back another first block, and the record is
    // rewritten only if it did.
    std::int32_t mended = first;
    if (!cursor_.VerifyBlobChain(options_.VerifyOnly, mended, options_.LenientBlobOwnership,
                                 blobId, n, id)) {
      result_ = false;
    }
    if (Repairing() && mended != first) {
      blob_slots::WriteReference(field, record, {mended, blobId});
      changed = true;
    }
  });
}

// Counts up from the larger of the header's value and the largest id found: with 50 and 80 the
// first new id is 81. Past the largest int32 it wraps to 1, and ids already seen are skipped.
void TTableVerifier::GiveNewRecordIds() {
  // Taken only after the pass, so that no new id meets one a later record
  // already has.
  std::int32_t next = std::max(table_.GetNextRecordID(), largestId_);
  for (const std::int32_t n : needNewId_) {
    do {
      next = next >= kLargestInt32 ? 1 : next + 1;
    } while (seenIds_.contains(next));
    ReadSlot(n, record_.data());
    TDataCursor::SetRecordID(record_.data(), next);
    WriteSlot(n, record_.data());
    // Recorded at once, so the next record in the list cannot be given the same id.
    seenIds_.insert(next);
    assignedLargestId_ = std::max(assignedLargestId_, next);
  }
}

// ---------------------------------------------------------------------------
// Counters and the free chain

void TTableVerifier::CheckCounters() {
  const std::int32_t nextId = table_.GetNextRecordID();
  // The stored value is the last id given out, not the first free one, so being equal to the
  // largest id found is correct. The largest int32 is refused because nothing can follow it.
  if (nextId < largestId_ || nextId == kLargestInt32) {
    log_.Fault("Invalid next available record ID of " + std::to_string(nextId));
    result_ = false;
    if (Repairing()) table_.SetNextRecordID(std::max(largestId_, assignedLargestId_));
  } else if (Repairing() && assignedLargestId_ > nextId) {
    // The ids given by this repair are not a fault of the counter: it
    // simply follows them.
    table_.SetNextRecordID(assignedLargestId_);
  }
  const std::int32_t autoInc = table_.GetNextAutoInc();
  if (autoInc < largestAutoInc_ || autoInc == kLargestInt32) {
    log_.Fault("Invalid next available auto-increment value of " + std::to_string(autoInc));
    result_ = false;
    // The cast loses nothing: the value is either 0 or was read from a four-byte field.
    if (Repairing()) table_.SetNextAutoInc(static_cast<std::int32_t>(largestAutoInc_));
  }
  const std::int32_t count = table_.GetRecordCount();
  if (count != liveCount_) {
    // Undeleting raises the number of live records by itself, so a difference in such a run is
    // logged as a plain line and does not lower the result.
    if (undeleted_) {
      log_.Line("Record count adjusted to reflect undeleted records");
    } else {
      log_.Fault("Invalid total record count of " + std::to_string(count));
      result_ = false;
    }
    if (Repairing()) table_.SetRecordCount(liveCount_);
  }
}

void TTableVerifier::CheckBlobFreeChain() {
  const std::int32_t count = cursor_.GetBlobBlockCount();
  std::int32_t previous = 0;
  std::int32_t n = table_.BlobFile().GetHeader().Prefix.FreeChainHead;
  std::unordered_set<std::int32_t> seen;
  while (n != 0) {
    // The set of blocks already passed ends a loop. In a chain 4, 9, 4 the second visit to 4 is
    // bad, and a repair cuts the link after 9.
    bool bad = n < 1 || n > count || seen.contains(n);
    std::int32_t next = 0;
    if (!bad) {
      TBlock* block = nullptr;
      if (!cursor_.FetchBlobBlock(n, 1, block)) cursor_.RaiseTableError(KORVEL_MEMOCORRUPT);
      next = block->GetNextBlock();
      const std::int32_t prior = block->GetPriorBlock();
      // A block that a new value could not take as it stands (it holds
      // bytes, or its header would be refused) ends the chain before it.
      bad = block->GetUsedBytes() != 0 || block->GetBlobSize() < 0 || prior < 0 ||
            prior > count || prior == n || next < 0 || next > count || next == n;
      cursor_.ReleaseBlobBlock(block);
    }
    if (bad) {
      log_.Fault("Invalid free BLOB block chain");
      result_ = false;
      if (Repairing()) {
        // No good block came before, so the head itself is bad and the chain becomes empty.
        if (previous == 0) {
          cursor_.SetFreeBlock(0);
        } else {
          TBlock* block = nullptr;
          if (!cursor_.FetchBlobBlock(previous, 1, block))
            cursor_.RaiseTableError(KORVEL_MEMOCORRUPT);
          block->SetNextBlock(0);
          cursor_.ReleaseBlobBlock(block);
        }
      }
      return;
    }
    seen.insert(n);
    previous = n;
    n = next;
  }
}

// Goes by the status bytes and ignores the old links. With slots 2 and 5 free, 5 gets link 0, 2
// gets link 5 and the head becomes 2. With no free slot the head is 0.
void TTableVerifier::RebuildFreeChain() {
  // From the last slot down, so that the lowest free slot is reused first.
  std::int32_t head = 0;
  for (std::int32_t n = recordSlots_; n >= 1; --n) {
    TRecord* record = nullptr;
    for (int attempt = 0; !cursor_.FetchRecord(n, false, record); ++attempt) {
      if (attempt + 1 >= kMaxSlotReads)
        cursor_.RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while read");
    }
    if (record->GetStatus() != kRecordInUse) {
      // Values are set only where they differ, so slots that are already right are left alone.
      if (record->GetStatus() != kRecordFree) record->SetStatus(kRecordFree);
      if (record->GetRecordLink() != head) record->SetNextFreeRecord(head);
      head = n;
    }
    cursor_.ReleaseRecordBuffer(record);
  }
  table_.SetFreeRecord(head);
}

}  // namespace korvel
