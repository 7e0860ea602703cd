#pragma once

// The passes of a table check or repair over a cursor opened exclusively in
// maintenance mode (natural order, lenient file opens): the headers of the
// three files, the full-text parameters, every record slot in physical
// order (RecordIDs, record hashes, index keys, BLOB references and
// chains, deleted records and their undelete), the structure of every
// index, the index rebuild, the table's counters and, when repairing, the
// free-record chain built again from the status bytes.
//
// Verifying reads only: no byte of the table's files changes. Repairing
// mends what it reports. Every read is bounded by what the files hold;
// a fault on one record is reported and the pass goes on.
//
// Invariants (CheckInvariants):
//  1. The live count is never negative and never above the records seen.
//  2. Every RecordID of the seen set is above 0; the largest RecordID the
//     records held is no larger than the set's largest member.
//  3. A record waiting for a new RecordID lies within the record slots.
//  4. The slots marked live are exactly liveCount_ many (slot 0 never).

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "cursor/maintenance/verify_log.h"
#include "storage/table/record_run.h"

namespace korvel {

class TDataCursor;
class TDataTable;
class TCursorIndexKeys;
struct FieldDescriptor;

struct TVerifyOptions {
  bool VerifyOnly = true;
  bool LenientBlobOwnership = false;
  bool Undelete = false;
  bool ForceIndexRebuild = false;
};

class TTableVerifier {
 public:
  TTableVerifier(TDataCursor& cursor, const TVerifyOptions& options);
  ~TTableVerifier();
  TTableVerifier(const TTableVerifier&) = delete;
  TTableVerifier& operator=(const TTableVerifier&) = delete;

  // The whole check between the start and end lines: true when sound.
  bool Run();

  void CheckInvariants() const;

 private:
  bool Repairing() const { return !options_.VerifyOnly; }
  bool Forced() const { return options_.ForceIndexRebuild && Repairing(); }

  // ---- Headers and parameters (table_verifier.cpp).
  // False when the record layout cannot be trusted (then no record is read).
  bool CheckHeaders();
  // The record slots the pass reads: those the header counts, no more than
  // the file holds.
  std::int32_t ReadableRecordSlots();
  void CheckTextParams();

  // ---- Record pass (table_verifier.cpp).
  void RecordPass();
  // Records past the header's count: never published; a repair names them.
  void CheckSlotsPastCount();
  void CheckRecord(std::int32_t n);
  // A deleted record: undelete (true: it is live now) or its BLOB fields.
  bool HandleDeleted(std::uint8_t* record, std::int32_t n, std::int32_t id, bool& changed);
  void CheckLive(std::uint8_t* record, std::int32_t n, std::int32_t& id, bool& changed);
  // The record's full-text words are all in the text index.
  void CheckRecordWords(std::uint8_t* record);
  // The slots the record pass counted as live records (liveSlots_).
  void MarkLive(std::int32_t n, bool live);
  bool CountedLive(std::int32_t n) const;
  void CheckBlobFields(std::uint8_t* record, std::int32_t n, std::int32_t id, bool& changed);
  // A deleted record's BLOB field still claims blocks of its value (or
  // points outside the file).
  bool HoldsBlob(const FieldDescriptor& field, const std::uint8_t* record);
  void GiveNewRecordIds();
  void ReadSlot(std::int32_t n, std::uint8_t* out);
  void WriteSlot(std::int32_t n, const std::uint8_t* image);
  void ReportProgress(const std::string& step, std::int64_t done, std::int64_t total,
                      std::int32_t& lastReported) const;

  // ---- Indexes (index_rebuild_for_repair.cpp).
  void IndexPass();
  bool LeavesMatchRecords(std::uint8_t slot);
  // The index free chain keeps clear of every page in use.
  bool FreePagesApart();
  void RebuildIndexes();
  // A record whose key a unique index already holds leaves the table: its
  // BLOB blocks and slot are freed (it never got keys or words).
  void DropDuplicateRecord(std::uint8_t* record, std::int32_t n);

  // ---- Counters and the free chain (table_verifier.cpp).
  void CheckCounters();
  // The BLOB free chain leads only through free blocks a new value can
  // take; repairing ends it before the first that does not (what lies
  // beyond stays unused rather than be handed out twice).
  void CheckBlobFreeChain();
  void RebuildFreeChain();

  TDataCursor& cursor_;
  TDataTable& table_;
  TVerifyOptions options_;
  TVerifyLog log_;
  bool result_ = true;
  bool indexesSound_ = true;
  std::int32_t recordSlots_ = 0;
  std::int32_t liveCount_ = 0;
  // By slot number: 1 for a slot the pass counted in liveCount_.
  std::vector<std::uint8_t> liveSlots_;
  std::int32_t recordsSeen_ = 0;
  bool undeleted_ = false;
  std::unordered_set<std::int32_t> seenIds_;
  std::int32_t largestId_ = 0;
  // Verifying: the stand-in ids given to records whose id is invalid.
  std::int32_t idCounter_ = 0;
  // Repairing: the slots whose RecordID is replaced after the pass.
  std::vector<std::int32_t> needNewId_;
  std::int32_t assignedLargestId_ = 0;
  std::int64_t largestAutoInc_ = 0;
  std::unique_ptr<TCursorIndexKeys> keys_;
  std::vector<std::uint8_t> record_;
  // The record pass reads its slots in runs of one read call each.
  TRecordRun run_;
};

}  // namespace korvel
