/*
 * Turns the calls of the table interface into direct work on one cursor, where the remote side
 * sends requests instead. Open leaves the cursor holding a table, which the index methods get
 * through OpenTable, and Closing hands back what the cursor still has pending or locked. Index and
 * filter changes end by settling the cursor again, through ShowIndexAfterChange or
 * SettleAfterFilterChange, because its order or visible records may have changed. Whole-table
 * operations and transfers pass straight to the cursor. Parameters that matter only to a request
 * are accepted and ignored.
 */
#pragma once

// TLocalTableSide: a cursor's table as files of this machine, worked on in
// this process through the cursor's own units (navigation, key range,
// filters, record writes, BLOBs, maintenance). Its methods live in
// local_table_side.cpp (the records) and local_table_side_table.cpp (the
// table's definitions, filters and operations).
//
// Invariants: those of the interface (cursor_table_side.h); the cursor holds
// a table while open.

#include "cursor/core/cursor_table_side.h"

namespace korvel {

class TLocalTableSide final : public ICursorTableSide {
 public:
  explicit TLocalTableSide(TDataCursor& cursor) : cursor_(cursor) {}

  // Any cursor's side (TableSideOf): this class may see the cursor's
  // members.
  static ICursorTableSide& SideOf(const TDataCursor& cursor);

  bool Remote() const override;
  // The flag is ignored, since no server cursor can be open beforehand; the cursor is told to open
  // with true, where the remote side passes false for a result's cursor.
  void Open(bool alreadyOpenRemote) override;
  // Being noexcept, it reports through failure, which keeps the first error: an exception already
  // there on entry is not replaced. Each step has its own try block, so a failed word batch still
  // lets the text parameters be written and the record locks be released. Without a table it
  // returns at once.
  void Closing(std::exception_ptr& failure) noexcept override;
  void Resync() override;
  void FlushBuffers(const TFlushFlags& flags) override;
  void FlushOSBuffers() override;
  void LockRecord(std::int32_t physicalRecord) override;
  void UnlockRecord(std::int32_t physicalRecord, bool localOnly) override;
  bool HoldsRecordLock(std::int32_t physicalRecord) const override;
  void LockTable() override;
  void UnlockTable() override;
  [[nodiscard]] bool LockSemaphore(std::int32_t number) override;
  [[nodiscard]] bool UnlockSemaphore(std::int32_t number) override;
  std::int64_t TableSize() override;
  void ReadTextIndexParams() override;
  void SetToBegin() override;
  void SetToEnd() override;
  bool SetToRecNo(std::int32_t n) override;
  ErrorCode GetCurRecord(std::uint8_t* buffer, bool lock) override;
  ErrorCode CloneCurRecord(std::uint8_t* buffer) override;
  ErrorCode GetNextRecord(std::uint8_t* buffer) override;
  ErrorCode GetPriorRecord(std::uint8_t* buffer) override;
  void SetToCursor(TDataCursor& other) override;
  bool SetToBookmark(const std::uint8_t* bookmark, bool exact, bool keepLock) override;
  std::int32_t BookmarkRecord() const override;
  bool FindKey(bool keyGiven, const std::uint8_t* source, std::uint8_t* recordOut,
               std::uint16_t partialLength, bool nearest, std::int32_t fieldCount) override;
  void SetKeyRange(bool keyGiven, const std::uint8_t* start, std::int32_t startFieldCount,
                   const std::uint8_t* end, std::int32_t endFieldCount) override;
  void SetKeyRangeAtBegin(bool keyGiven, const std::uint8_t* start, std::int32_t startFieldCount,
                          const std::uint8_t* end, std::int32_t endFieldCount) override;
  void CancelKeyRange() override;
  bool LocateRecord(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                    std::uint8_t* recordOut, std::uint16_t partialLength, bool caseInsensitive,
                    const std::uint8_t* record) override;
  TBlockRead ReadFirstRecordBlock(std::int32_t count, std::uint8_t* records,
                                  std::uint8_t* bookmarks) override;
  TBlockRead ReadNextRecordBlock(std::int32_t count, std::uint8_t* records,
                                 std::uint8_t* bookmarks) override;
  TBlockRead ReadPriorRecordBlock(std::int32_t count, std::uint8_t* records,
                                  std::uint8_t* bookmarks) override;
  TBlockRead ReadLastRecordBlock(std::int32_t count, std::uint8_t* records,
                                 std::uint8_t* bookmarks) override;
  TBlockRead ReadAbsoluteRecordBlock(std::int32_t recordNumber, std::int32_t count,
                                     std::uint8_t* records, std::uint8_t* bookmarks) override;
  TBlockRead ReadBookmarkRecordBlock(std::int32_t offset, const std::uint8_t* bookmark,
                                     bool returnToBookmark, std::int32_t count,
                                     std::uint8_t* records, std::uint8_t* bookmarks) override;
  void RefreshRecordBlock(std::int32_t count, std::uint8_t* records,
                          std::uint8_t* bookmarks) override;
  std::int32_t AddRecordBlock(std::span<const TBlockFieldValue> values, std::uint8_t* bookmarkOut,
                              std::uint8_t* record) override;
  std::int32_t UpdateRecordBlock(std::span<const TBlockFieldValue> values,
                                 const std::uint8_t* bookmark, std::uint8_t* record) override;
  std::int32_t DeleteRecordBlock(std::int32_t count, const std::uint8_t* bookmarks,
                                 std::uint8_t* records) override;
  void AppendRecord(std::uint8_t* buffer, bool resync, bool keepRecordNumber, bool keepAutoInc,
                    bool skipUniqueChecks, bool computeHash) override;
  void ModifyRecord(std::uint8_t* buffer, bool releaseLock, bool skipUniqueChecks,
                    bool resync) override;
  void DeleteRecord(const std::uint8_t* record, bool resync) override;
  void CancelRecord() override;
  // Asking for the index already in use returns early and leaves the cursor as it is. An unknown
  // name raises before SwitchToIndex, so the current order survives the error.
  void SetIndexName(std::string_view name) override;
  void SetIndexNumber(std::uint8_t slot) override;
  // The slot in use is read before the index is added, then handed to ShowIndexAfterChange; the
  // deletes pass 0 instead. Both option bytes are ignored.
  void AddIndex(const IndexDescriptor& index, bool primary, bool purgeDuplicates,
                std::uint8_t option1, std::uint8_t option2) override;
  bool IndexExists(std::string_view name) const override;
  // The name is looked up before the range is cleared, so an unknown name costs the caller
  // nothing. The forced flush runs inside the write lock's scope, and the cursor is shown its new
  // order only after that scope ends.
  void DeleteIndex(std::string_view name) override;
  // Counts down from the secondary index count to slot 0: with three secondary indexes it deletes
  // slots 3, 2, 1 and 0, so the slots still to go are always below the one just removed. One lock
  // scope and one flush cover the whole run.
  void DeleteAllIndexes() override;
  std::uint32_t FilterLocale() override;
  // Ownership of the new filter passes to the caller.
  std::unique_ptr<TFilter> MakeFilter(void* userData, bool withCosts, bool afterOthers,
                                      TFilterCallback callback, bool ownsExpression,
                                      TExpToken* expression) override;
  // Does nothing here, as there is no server list to keep in step; FilterRemoved does the local
  // work.
  void DropFilters(const std::vector<TFilter*>& dropped) override;
  void FilterRemoved(std::size_t from, bool wasActive) override;
  // A null filter rebuilds the bitmaps of all filters, otherwise just the given one is rebuilt.
  // The filters are switched on before the build, so a failure switches those in switched off
  // again, updates the filtered state and rethrows. LastActivationTime covers the bitmap build
  // alone, not the settling after it.
  void ActivateFilters(TFilter* filter, const std::vector<TFilter*>& switched) override;
  void DeactivateFilters(const std::vector<TFilter*>& switched) override;
  // Rebuilds this filter's bitmap alone, then settles the cursor; without a table it does nothing.
  void FilterValuesChanged(TFilter& filter) override;
  std::uint8_t OptimizeFilterExpression(TExpToken& tree, bool withCosts) override;
  // The definition calls the free function as korvel::ReorderAndOperands, because the unqualified
  // name would find this member instead.
  bool ReorderAndOperands(TExpToken& tree, bool withCosts) override;
  void CheckFilterInvariants() const override;
  std::string ReadClosedTableHeader(TableFileHeader& header) override;
  void CreateTable(TCreateTableInput& input, bool overwrite, const TLocaleStringList* stopWords,
                   const TTextCharSet& spaceChars, const TTextCharSet& includeChars) override;
  void EmptyTable() override;
  void DeleteTable() override;
  void RenameTable(std::string_view newName) override;
  void OptimizeTable(std::string_view indexName, bool noBackup) override;
  void CopyTable(std::string_view databaseName, std::string_view tableName,
                 bool copyIndexes) override;
  // Passes undelete on, which the remote side leaves out of its request; the two option bytes are
  // ignored here.
  bool RepairTable(bool verifyOnly, bool lenientBlobOwnership, bool undelete,
                   bool forceIndexRebuild, std::uint8_t option1, std::uint8_t option2) override;
  void UpgradeTable(std::uint8_t option1, std::uint8_t option2) override;
  void AlterTable(const TAlterTableInput& input) override;
  // Returns the cursor's own open table; the request code has no use without a server.
  TDataTable& ChainFiles(std::uint16_t requestCode) override;
  // The field descriptor and the record are enough to load the whole value here, so the field
  // number, mode and byTableDef go unused.
  void ReadBlobValue(TBlobBuffer& buffer, std::int32_t fieldNumber, const FieldDescriptor& field,
                     std::uint8_t* record, std::uint8_t mode, bool byTableDef) override;
  std::int32_t ImportTable(const TTextTransferJob& job) override;
  std::int32_t ExportTable(const TTextTransferJob& job) override;
  std::vector<std::uint8_t> SaveToStream(std::uint8_t mode) override;
  void LoadFromStream(const std::uint8_t* data, std::int32_t length, std::uint8_t mode) override;

 private:
  // The only state of this class, so the cursor must outlive its side. Being a reference, it can't
  // be pointed at another cursor later.
  TDataCursor& cursor_;
};

}  // namespace korvel
