#pragma once

// Where a cursor's table is: files of this machine, worked on in this
// process (TLocalTableSide, local_table_side.h), or a server's cursor,
// every operation a request (TRemoteTableSide, remote_table_side.h). A
// cursor gets its side when it is made, from its directory (a remote
// directory's cursors are remote ones), and keeps it for its life;
// TDataCursor keeps its public face and what both sides share (the
// definitions, the position, the range, the filter list, the BLOB buffers,
// the callbacks) and forwards to the side each step that each side does its
// own way, so that no method body of the cursor asks which side it is on.
//
// Each method is the named operation of TDataCursor (or the step of it that
// differs); the checks both sides make before it stay in the cursor.
//
// Invariants:
//  1. A cursor has exactly one side, of its directory's kind, from
//     creation to destruction.
//  2. A local side's cursor holds a table while open and never a server
//     client; a remote side's cursor never holds a table.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cursor/blocks/record_blocks.h"
#include "cursor/filters/filter.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/engine_hooks.h"
#include "storage/format/table_format.h"

namespace korvel {

class TBlobBuffer;
class TDataTable;
class TDataCursor;
class TLocaleStringList;
struct TCreateTableInput;
struct TAlterTableInput;
struct TTextTransferJob;
struct TFlushFlags;

class ICursorTableSide {
 public:
  virtual ~ICursorTableSide() = default;

  // The table is a server's: the one place that says so, for the callers
  // that must know (TDataCursor::IsRemote).
  virtual bool Remote() const = 0;

  // ---- Open and close.
  // The cursor is not open yet; any failure leaves it closed.
  virtual void Open(bool alreadyOpenRemote) = 0;
  // What the side lets go of before the cursor's open state goes; the
  // first failure is kept in `failure`, never thrown.
  virtual void Closing(std::exception_ptr& failure) noexcept = 0;

  // ---- Table services and locks.
  virtual void Resync() = 0;
  virtual void FlushBuffers(const TFlushFlags& flags) = 0;
  virtual void FlushOSBuffers() = 0;
  virtual void LockRecord(std::int32_t physicalRecord) = 0;
  virtual void UnlockRecord(std::int32_t physicalRecord, bool localOnly) = 0;
  virtual bool HoldsRecordLock(std::int32_t physicalRecord) const = 0;
  virtual void LockTable() = 0;
  virtual void UnlockTable() = 0;
  [[nodiscard]] virtual bool LockSemaphore(std::int32_t number) = 0;
  [[nodiscard]] virtual bool UnlockSemaphore(std::int32_t number) = 0;
  virtual std::int64_t TableSize() = 0;
  // The full-text parameters read where the table is.
  virtual void ReadTextIndexParams() = 0;

  // ---- Positioning and reading.
  virtual void SetToBegin() = 0;
  virtual void SetToEnd() = 0;
  virtual bool SetToRecNo(std::int32_t n) = 0;
  virtual ErrorCode GetCurRecord(std::uint8_t* buffer, bool lock) = 0;
  virtual ErrorCode CloneCurRecord(std::uint8_t* buffer) = 0;
  virtual ErrorCode GetNextRecord(std::uint8_t* buffer) = 0;
  virtual ErrorCode GetPriorRecord(std::uint8_t* buffer) = 0;
  virtual void SetToCursor(TDataCursor& other) = 0;
  virtual bool SetToBookmark(const std::uint8_t* bookmark, bool exact, bool keepLock) = 0;
  // The physical record a bookmark of the current position names.
  virtual std::int32_t BookmarkRecord() const = 0;

  // ---- Key search and ranges.
  virtual bool FindKey(bool keyGiven, const std::uint8_t* source, std::uint8_t* recordOut,
                       std::uint16_t partialLength, bool nearest, std::int32_t fieldCount) = 0;
  virtual void SetKeyRange(bool keyGiven, const std::uint8_t* start, std::int32_t startFieldCount,
                           const std::uint8_t* end, std::int32_t endFieldCount) = 0;
  virtual void SetKeyRangeAtBegin(bool keyGiven, const std::uint8_t* start,
                                  std::int32_t startFieldCount, const std::uint8_t* end,
                                  std::int32_t endFieldCount) = 0;
  virtual void CancelKeyRange() = 0;
  virtual bool LocateRecord(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                            std::uint8_t* recordOut, std::uint16_t partialLength,
                            bool caseInsensitive, const std::uint8_t* record) = 0;

  // ---- Record blocks.
  virtual TBlockRead ReadFirstRecordBlock(std::int32_t count, std::uint8_t* records,
                                          std::uint8_t* bookmarks) = 0;
  virtual TBlockRead ReadNextRecordBlock(std::int32_t count, std::uint8_t* records,
                                         std::uint8_t* bookmarks) = 0;
  virtual TBlockRead ReadPriorRecordBlock(std::int32_t count, std::uint8_t* records,
                                          std::uint8_t* bookmarks) = 0;
  virtual TBlockRead ReadLastRecordBlock(std::int32_t count, std::uint8_t* records,
                                         std::uint8_t* bookmarks) = 0;
  virtual TBlockRead ReadAbsoluteRecordBlock(std::int32_t recordNumber, std::int32_t count,
                                             std::uint8_t* records, std::uint8_t* bookmarks) = 0;
  virtual TBlockRead ReadBookmarkRecordBlock(std::int32_t offset, const std::uint8_t* bookmark,
                                             bool returnToBookmark, std::int32_t count,
                                             std::uint8_t* records, std::uint8_t* bookmarks) = 0;
  virtual void RefreshRecordBlock(std::int32_t count, std::uint8_t* records,
                                  std::uint8_t* bookmarks) = 0;
  virtual std::int32_t AddRecordBlock(std::span<const TBlockFieldValue> values,
                                      std::uint8_t* bookmarkOut, std::uint8_t* record) = 0;
  virtual std::int32_t UpdateRecordBlock(std::span<const TBlockFieldValue> values,
                                         const std::uint8_t* bookmark, std::uint8_t* record) = 0;
  virtual std::int32_t DeleteRecordBlock(std::int32_t count, const std::uint8_t* bookmarks,
                                         std::uint8_t* records) = 0;

  // ---- Record writes (the writable check made).
  virtual void AppendRecord(std::uint8_t* buffer, bool resync, bool keepRecordNumber,
                            bool keepAutoInc, bool skipUniqueChecks, bool computeHash) = 0;
  virtual void ModifyRecord(std::uint8_t* buffer, bool releaseLock, bool skipUniqueChecks,
                            bool resync) = 0;
  virtual void DeleteRecord(const std::uint8_t* record, bool resync) = 0;
  virtual void CancelRecord() = 0;

  // ---- Indexes.
  virtual void SetIndexName(std::string_view name) = 0;
  // The slot differs from the current one.
  virtual void SetIndexNumber(std::uint8_t slot) = 0;
  virtual void AddIndex(const IndexDescriptor& index, bool primary, bool purgeDuplicates,
                        std::uint8_t option1, std::uint8_t option2) = 0;
  virtual bool IndexExists(std::string_view name) const = 0;
  // The exclusive and writable checks made.
  virtual void DeleteIndex(std::string_view name) = 0;
  virtual void DeleteAllIndexes() = 0;

  // ---- Filters. The cursor keeps the list; these make a filter and tell
  // the side of each change, after (or, for a request, before) the list
  // changed.
  // The locale a compiled filter compares text in.
  virtual std::uint32_t FilterLocale() = 0;
  virtual std::unique_ptr<TFilter> MakeFilter(void* userData, bool withCosts, bool afterOthers,
                                              TFilterCallback callback, bool ownsExpression,
                                              TExpToken* expression) = 0;
  // Before the list drops them (unless only this side's list changes).
  virtual void DropFilters(const std::vector<TFilter*>& dropped) = 0;
  // The filter at list position `from` left the visible set.
  virtual void FilterRemoved(std::size_t from, bool wasActive) = 0;
  // `switched`: the inactive filters of the list that `filter` (all: null)
  // names; they are active afterwards, or none is.
  virtual void ActivateFilters(TFilter* filter, const std::vector<TFilter*>& switched) = 0;
  // Before the list deactivates them (the filter known to be in the list).
  virtual void DeactivateFilters(const std::vector<TFilter*>& switched) = 0;
  // The filter's bound values changed.
  virtual void FilterValuesChanged(TFilter& filter) = 0;
  virtual std::uint8_t OptimizeFilterExpression(TExpToken& tree, bool withCosts) = 0;
  virtual bool ReorderAndOperands(TExpToken& tree, bool withCosts) = 0;
  virtual void CheckFilterInvariants() const = 0;

  // ---- Table operations (the checks both sides make already made).
  // The header of the closed table.
  virtual std::string ReadClosedTableHeader(TableFileHeader& header) = 0;
  virtual void CreateTable(TCreateTableInput& input, bool overwrite,
                           const TLocaleStringList* stopWords, const TTextCharSet& spaceChars,
                           const TTextCharSet& includeChars) = 0;
  virtual void EmptyTable() = 0;
  virtual void DeleteTable() = 0;
  virtual void RenameTable(std::string_view newName) = 0;
  virtual void OptimizeTable(std::string_view indexName, bool noBackup) = 0;
  virtual void CopyTable(std::string_view databaseName, std::string_view tableName,
                         bool copyIndexes) = 0;
  virtual bool RepairTable(bool verifyOnly, bool lenientBlobOwnership, bool undelete,
                           bool forceIndexRebuild, std::uint8_t option1, std::uint8_t option2) = 0;
  virtual void UpgradeTable(std::uint8_t option1, std::uint8_t option2) = 0;
  virtual void AlterTable(const TAlterTableInput& input) = 0;

  // ---- BLOBs.
  // The table whose files hold the BLOB chains, for the steps only a cursor
  // with files takes (reading and writing chains); a server's cursor does
  // them itself, so a remote side raises 11280 naming the request.
  virtual TDataTable& ChainFiles(std::uint16_t requestCode) = 0;
  // The value of the field's stored reference in `record`, into a buffer
  // being opened (reference, mode and record number set): read from the
  // chain, or opened by the server's cursor, whose buffer this one then
  // stands for.
  virtual void ReadBlobValue(TBlobBuffer& buffer, std::int32_t fieldNumber,
                             const FieldDescriptor& field, std::uint8_t* record, std::uint8_t mode,
                             bool byTableDef) = 0;

  // ---- Transfers.
  virtual std::int32_t ImportTable(const TTextTransferJob& job) = 0;
  virtual std::int32_t ExportTable(const TTextTransferJob& job) = 0;
  virtual std::vector<std::uint8_t> SaveToStream(std::uint8_t mode) = 0;
  virtual void LoadFromStream(const std::uint8_t* data, std::int32_t length, std::uint8_t mode) = 0;
};

// The cursor's side, for the cursor's units whose step is the side's.
ICursorTableSide& TableSideOf(const TDataCursor& cursor);

std::unique_ptr<ICursorTableSide> MakeLocalTableSide(TDataCursor& cursor);
std::unique_ptr<ICursorTableSide> MakeRemoteTableSide(TDataCursor& cursor);

}  // namespace korvel
