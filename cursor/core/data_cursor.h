#pragma once

// TDataCursor: the engine's handle on one table. Every record-level
// operation of the data sets, the SQL engine and the server goes through
// one. A cursor belongs to one TDataDirectory and, while open, uses the
// directory's shared TDataTable to reach the table's files.
//
// This class is the face: it keeps the operation names that callers use,
// and its members (all defined in cursor/core/) forward the work to
// one-topic units or compose them: the navigation, the key range, the
// index selection, the visible set and the filter unit (filters/), the
// BLOB unit (blobs/), the field set and record-buffer units (fields/), the
// locks and callbacks, the full-text parameters, the record writes
// (writes/), the cached-update copy (streams/), the remote client
// (remote/). docs/architecture.md shows who calls whom.
//
// Local or remote: the cursor gets its table side (cursor_table_side.h)
// when it is made, from its directory, and each public operation that each
// side does its own way forwards to it, so that no method body asks which
// side it is on. A cursor of a remote directory holds a TRemoteCursor
// (cursor/remote/remote_cursor.h) and no TDataTable. Its field and index
// definitions come from the open reply's definitions; each operation with a
// request forwards to the TRemoteCursor and takes over the server's state
// (position, counts, bookmark, record) afterwards (cursor/core/
// cursor_remote_dispatch.cpp, cursor_remote_*.cpp). Only a remote cursor
// without a client (an attach-only one whose handle was never filled in)
// reaches RemoteRequest, which raises KORVEL_REMOTECONNECT (11280) naming the
// request.
//
// Invariants (CheckInvariants):
//  1. Closed: no table, no field definitions, no record buffers, field
//     count and record size 0, no callback set, locale 0.
//  2. Open: a table; field count equals the number of field definitions;
//     every record buffer is RecordSize() bytes long.
//  3. The units' invariants hold: options, index selection, visible set,
//     remote seam, field set (stored fields inside the record size, trees
//     only on computed fields), key range, callbacks, locks, text
//     parameters, filters, open BLOB buffers, cached-update copy.
//  4. The full-text parameters' invariants hold.
//  5. A local cursor holds its two record bitmaps (visible records and
//     the filters' work set) from creation on.
//  6. Natural order, positioned (not both BOF and EOF): no index layout is
//     loaded.
//  7. Index order, positioned on a leaf entry: the key layout's length is
//     the key length.
//  8. The navigation unit's invariants hold (cursor/navigation/
//     cursor_navigation.h: the position within the visible slots, the
//     leaf entry's key, the position unit's own rules).
//  9. The table side is of the directory's kind (remote for a remote
//     directory), from creation on.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "cursor/blobs/posted_blobs.h"
#include "cursor/blocks/record_blocks.h"
#include "cursor/btree/tree_walk.h"
#include "cursor/callbacks/cursor_callbacks.h"
#include "cursor/core/cursor_remote_seam.h"
#include "cursor/core/cursor_options.h"
#include "cursor/fields/cursor_field_set.h"
#include "cursor/filters/filter.h"
#include "cursor/indexes/cursor_index_selection.h"
#include "cursor/keys/index_key_layout.h"
#include "cursor/locks/cursor_locks.h"
#include "cursor/navigation/cursor_navigation.h"
#include "cursor/navigation/cursor_visible_set.h"
#include "cursor/range/cursor_key_range.h"
#include "cursor/textparams/cursor_text_params.h"
#include "expressions/evaluator.h"
#include "expressions/exp_token.h"
#include "expressions/expression_links.h"
#include "foundation/locale_collation.h"
#include "foundation/md5.h"
#include "foundation/records_bitmap.h"
#include "foundation/safe_object.h"
#include "storage/engine/engine_hooks.h"
#include "storage/format/table_format.h"
#include "storage/io/engine_file.h"
#include "storage/session/data_directory.h"
#include "storage/session/directory_members.h"
#include "storage/table/data_table.h"

namespace korvel {

class TDataSession;
class EKORVELEngineError;
class TCursorCachedCopy;
struct TCursorRecordFields;
class TCursorBlobList;
class TCursorBlobs;
class TRemoteCursor;
struct TRemoteBlobValue;
struct TCursorFilterState;
class TCursorFilters;
class TPendingWords;
struct TSavedIndexSelection;
class TExpressionParser;
class TExpressionVerifier;
struct TCreateTableInput;
struct TWriteScratch;
class TRecordRun;
class ICursorTableSide;

// One constant sizes every key buffer of a cursor (range keys, cached keys,
// the current key, keys built from a record): the largest key of any index,
// the summed field keys plus the suffix that makes a non-unique key unique.
inline constexpr std::uint32_t kKeyBufferSize = kMaxKeySize + kKeySuffixSize;

// Largest number of fields in a cursor's definition list.
inline constexpr std::uint32_t kMaxCursorFields = kMaxFieldCount;
// Table and display names are cut to this many characters.
inline constexpr std::size_t kMaxTableNameLength = 60;
// Qualified field name ("table.field") and database name of a definition.
inline constexpr std::size_t kMaxQualifiedNameLength = 100;

// Flags of FlushBuffers, named so that a call reads as what it asks.
struct TFlushFlags {
  bool Force = false;
  bool OsFlush = false;
  bool BlobsChanged = false;
  bool IndexChanged = false;
  bool DataChanged = false;
};

class TDataCursor final : public TSafeObject,
                          public IDirectoryCursor,
                          public ICacheCursor,
                          public TExpressionOwner,
                          public TExpressionSource,
                          public TCursorOptions,
                          public TCursorIndexSelection,
                          public TCursorVisibleSet,
                          public TCursorRemoteSeam,
                          public TCursorFieldSet {
 public:
  // `Create`: registers with the directory, makes the parser, verifier and
  // stop-word list. A remote session's cursor raises 11280 unless
  // attachOnly (the handle is then filled in later).
  explicit TDataCursor(TDataDirectory& directory, bool attachOnly = false);
  // `Destroy`: CloseCursor(true), unregisters; never raises.
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // ---- Owner, names and open flags.
  TDataDirectory& Directory() const { return directory_; }
  TDataSession& GetSession() const;
  TDataEngine& Engine() const;
  // The shared table; null while closed.
  TDataTable* Table() const { return table_; }
  // The shared table of an open cursor; raises when there is none.
  TDataTable& OpenTable() const;
  // RemoteHandle and RemoteClient: TCursorRemoteSeam
  // (cursor/core/cursor_remote_seam.h). The table side's kind, for callers
  // whose answer itself depends on where the table is.
  bool IsRemote() const;

  // The physical table name (TableName(), of the expression source, is
  // the name messages show).
  const std::string& GetTableName() const { return tableName_; }
  // 10031 on an open cursor; drops the data extension, cuts to 60.
  void SetTableName(std::string_view name);
  const std::string& DisplayName() const { return displayName_; }
  void SetDisplayName(std::string_view name);
  // The display name, else the table name.
  std::string GetDisplayName() const;
  // The database part of messages: the directory's location.
  std::string GetDatabaseName() const;

  bool IsOpen() const { return isOpen_; }
  // The open flags (Exclusive, ReadOnly, NoIndexes, NoLocking, ...) are
  // TCursorOptions' (cursor/core/cursor_options.h).
  bool PositionInSync() const { return positionInSync_; }
  void SetPositionInSync(bool on) { positionInSync_ = on; }
  std::int32_t BlobReadSize() const { return blobReadSize_; }
  std::int32_t ClampBlobReadSize(std::int32_t n) const;

  // ---- Open and close (cursor_open.cpp).
  // Any failure closes the cursor again and passes the error on.
  void OpenCursor(bool alreadyOpenRemote = false);
  void CloseCursor(bool releaseTable = true);
  void BuildFieldDefinitions();

  // ---- Change detection (change_detection.cpp).
  void SaveChangeCounters();
  const TChangeCounters& ChangeCounters() const { return locks_.Counters(); }
  // Any header counter differs from the snapshot; never for exclusive or
  // read-only tables.
  bool TableChanged() const;
  void RefreshIfChanged();
  void ForceRefresh();
  // Every local positioning operation starts with this and ends with
  // EndReadLock (also on failure).
  void PrepareLocalOperation();
  void ResyncCursor();
  // The remote side of that refresh: when the directory changed its tables
  // (a rollback, another cursor's or a statement's write) since this
  // cursor last caught up, what it would answer without a request (its read
  // ahead) goes, so that its next operation asks the server cursor, which
  // refreshes where a local cursor does. Every remote operation goes
  // through it first; it sends nothing itself.
  void CatchUpRemote();
  // How often the view was refreshed (tests and statistics).
  std::uint32_t RefreshCount() const { return locks_.RefreshCount(); }
  // The brackets unit (cursor/locks/cursor_locks.h).
  const TCursorLocks& Locks() const { return locks_; }

  // ---- Table services and locks (table_services.cpp).
  void FlushBuffers(const TFlushFlags& flags);
  void FlushOSBuffers();
  // 0: the current record.
  void LockRecord(std::int32_t physicalRecord);
  // Only this cursor's own lock is released (10242 for another's).
  void UnlockRecord(std::int32_t physicalRecord, bool localOnly = false);
  // This cursor holds the record's lock (another cursor's lock is not
  // this cursor's, even in one directory).
  bool HoldsRecordLock(std::int32_t physicalRecord) const;
  void LockTable();
  void UnlockTable();
  [[nodiscard]] bool LockSemaphore(std::int32_t number);
  [[nodiscard]] bool UnlockSemaphore(std::int32_t number);
  // 0 when closed; the data, index and BLOB file sizes summed.
  std::int64_t TableSize();
  void BeginReadLock();
  void EndReadLock();
  void BeginWriteLock();
  void EndWriteLock();
  // ICacheCursor: the read lock alone; true when the headers were re-read.
  bool ReadLockTable() override;
  std::int32_t GetReadAheadCount(std::uint8_t direction) override;
  bool InTransaction() const;
  void DiscardBuffers(bool drop, bool rereadHeaders, bool reloadIndexDescriptors);

  // ---- Full-text parameters (text_index_params.cpp).
  void LoadTextIndexParams();
  const TLocaleStringList& GetTextIndexStopWords();
  TTextCharSet GetTextIndexSpaceChars();
  TTextCharSet GetTextIndexIncludeChars();
  // Null stop words clear the list.
  void SetTextIndexParams(const TLocaleStringList* stopWords, const TTextCharSet& spaceChars,
                          const TTextCharSet& includeChars);
  void ReadTextIndexParams();
  void WriteTextIndexParams();
  // The table has no full-text index and the parameters held are the
  // defaults, which a table without a chain reads: no chain need be written.
  bool TextParamsImplied(const TDataTable& table) const;
  bool TextParamsChanged() const { return textParams_.Changed(); }
  bool TextParamsLoaded() const { return textParams_.Loaded(); }
  // The full-text parameters unit (cursor/textparams/cursor_text_params.h).
  const TCursorTextParams& TextParams() const { return textParams_; }

  // ---- Accessors over the shared table.
  std::uint8_t GetProgressStep() const;
  std::int64_t GetRemoteEngineVersion() const;
  std::int32_t GetLastAutoIncValue() override;
  std::int32_t GetBlobBlockSize();
  std::int32_t GetIndexPageSize();
  std::int32_t GetTableLocale();
  std::uint16_t GetUserMajorVersion();
  std::uint16_t GetUserMinorVersion();
  std::int32_t GetBlobPayloadSize();
  std::int32_t GetIndexPagePayload();
  std::int32_t BlocksForBlobLength(std::int64_t length);
  std::int32_t GetSecondaryIndexCount() const;
  bool HasDefaultPrimaryIndex() const;
  void GetIndexFileHeader(std::uint8_t* out512) const;
  void GetBlobFileHeader(std::uint8_t* out512) const;
  std::int32_t GetFreeIndexPage() const;
  void SetFreeIndexPage(std::int32_t page);
  std::int32_t GetIndexRootPage() const;
  void SetIndexRootPage(std::int32_t page);
  std::int32_t GetIndexParamsPage() const;
  void SetIndexParamsPage(std::int32_t page);
  std::int32_t GetNextRecordID() const;
  void SetNextRecordID(std::int32_t id);
  std::int32_t TakeNextRecordID();
  void SetNextAutoInc(std::int32_t value);
  std::int32_t TakeNextBlobID();
  std::int32_t GetFreeRecord() const;
  void SetFreeRecord(std::int32_t n);
  std::int32_t GetFreeBlock() const;
  void SetFreeBlock(std::int32_t block);
  void SetRecordCount(std::int32_t count);
  void IncRecordCount();
  void DecRecordCount();

  // ---- Page, record and block chains (local).
  // A page (pinned; released with ReleaseIndexPage) initialised for the
  // current slot / for the full-text parameters.
  TPage* AllocIndexPage();
  // The same for index `slot` (the tree of any index, not only the current).
  TPage* AllocIndexPage(std::uint8_t slot);
  TPage* AllocTextParamsPage();
  void FreeIndexPage(TPage& page);
  // False when the table changed under the read (the caller starts again).
  bool FetchIndexPage(std::uint8_t slot, std::int32_t number, TPage*& out);
  void ReleaseIndexPage(TPage* page);
  bool AllocRecord(TRecord*& out);
  void FreeRecordSlot(TRecord& record);
  // False when the table changed under the read (the caller starts again).
  bool FetchRecord(std::int32_t n, bool setOwnNumber, TRecord*& out);
  void ReleaseRecordBuffer(TRecord* record);
  TBlock* AllocBlobBlock();
  void FreeBlobBlock(TBlock& block);
  bool FetchBlobBlock(std::int32_t n, std::int32_t readSize, TBlock*& out);
  void ReleaseBlobBlock(TBlock* block);

  // ---- Record buffers (the prefix accessors; field values: fields/).
  // CurrentRecord and WorkRecord: TCursorFieldSet
  // (cursor/fields/cursor_field_set.h).
  static std::uint8_t GetRecordStatus(const std::uint8_t* record);
  static void SetRecordStatus(std::uint8_t* record, std::uint8_t status);
  static std::int32_t GetRecordLink(const std::uint8_t* record);
  static void SetRecordLink(std::uint8_t* record, std::int32_t link);
  static std::int32_t GetRecordID(const std::uint8_t* record);
  static void SetRecordID(std::uint8_t* record, std::int32_t id);
  static TDigest GetRecordHash(const std::uint8_t* record);
  static void SetRecordHash(std::uint8_t* record, const TDigest& hash);
  std::int32_t GetBlobSlot(std::int32_t fieldNumber, const std::uint8_t* record,
                           bool stored) const;
  void SetBlobSlot(std::int32_t fieldNumber, std::uint8_t* record, bool stored,
                   std::int32_t slot) const;
  void ClearRecordBuffer(std::uint8_t* record) const;

  // ---- Definitions (fields/).
  // FieldCount, RecordSize, FieldDefs and the field flags: TCursorFieldSet.
  std::int32_t GetTableFieldCount() const;
  std::int32_t GetBlobFieldCount() const;
  // Field n as the user sees it (the user list when one is laid over the
  // own list).
  const TCursorFieldDef& FieldDefByNumber(std::int32_t n) const;
  const TCursorFieldDef& GetFieldDef(std::int32_t n) const;
  // Field n of the own list: the numbering of the record, filters, keys.
  const TCursorFieldDef& OwnFieldDef(std::int32_t n) const;
  // Lays a user field list over the own list: the given own fields in the
  // given order under the given names (at most 60 characters); empty drops
  // it. Refused (10000) on a cursor with BLOB or computed fields. The list
  // goes when the definitions change or the cursor closes.
  void SetUserFieldList(const std::vector<TUserField>& fields);
  FieldDescriptor TableFieldDefByNumber(std::int32_t n) const;
  FieldDescriptor GetStoredFieldDef(std::int32_t n) const;
  bool FieldExists(std::string_view name) const;
  const TCursorFieldDef& FieldDefByName(std::string_view name) const;
  bool TableFieldExists(std::string_view name) const;
  bool TableFieldDefByName(std::string_view name, FieldDescriptor& out) const;
  const TCursorFieldDef* StoredFieldDefByName(std::string_view name) const;
  void SetTableFieldDef(std::int32_t n, const FieldDescriptor& field);
  const IndexDescriptor& GetIndexDef(std::uint32_t slot) const;
  // Installs a definition list after validation (tables/); the record size
  // grows by the computed fields.
  void SetFieldDefinitions(std::vector<FieldDescriptor> fields);
  // Places the field list as given (fields/ and tables/ units validate and
  // lay it out first): field count, record size and the field flags.
  void InstallFieldDefinitions(std::vector<TCursorFieldDef> defs, std::uint16_t recordSize);
  void CompleteFieldDefinitions();
  // The flags as a list built elsewhere has them.
  void SetFieldFlags(bool defaults, bool checks, bool autoInc, bool computed);

  // ---- Field values and record checks (fields/).
  void GetFieldValue(std::int32_t fieldNumber, const std::uint8_t* record, bool& isNull,
                     void* value) const;
  // By the own list's numbering.
  void GetOwnFieldValue(std::int32_t fieldNumber, const std::uint8_t* record, bool& isNull,
                        void* value) const;
  void SetOwnFieldValue(std::int32_t fieldNumber, std::uint8_t* record, bool force,
                        const void* value);
  void GetStoredFieldValue(std::int32_t fieldNumber, const std::uint8_t* record, bool& isNull,
                           void* value) const;
  // value null: NULL.
  void SetFieldValue(std::int32_t fieldNumber, std::uint8_t* record, bool emptyBlob, bool force,
                     const void* value);
  void SetStoredFieldValue(std::int32_t fieldNumber, std::uint8_t* record, bool emptyBlob,
                           const void* value);
  void InitRecordBuffer(std::uint8_t* record);
  void ValidateRecordBuffer(std::uint8_t* record);
  // Before a write fills the null auto-increment fields; after it moves
  // the table's counter and returns the value the record kept of those it
  // was given (nothing when the caller gave every value).
  std::optional<std::int32_t> AssignAutoIncValues(std::uint8_t* record, bool afterWrite);
  void AssignRecordID(std::uint8_t* record, bool afterWrite);
  TDigest ComputeRecordHash(const std::uint8_t* record) const;
  // Bookmarks: 4 bytes in natural order, else the current key size.
  std::int32_t GetBookmarkSize() const;
  void GetBookmark(std::uint8_t* out) const;
  void ClearBookmark(std::uint8_t* bookmark) const;
  std::int32_t CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const;
  // Positioning (navigation work).
  bool SetToBookmark(const std::uint8_t* bookmark, bool exact, bool keepLock);
  void RestoreCursorPosition(const std::uint8_t* bookmark, bool bof, bool eof);

  // ---- Computed fields.
  void EvaluateComputedFields(std::uint8_t* record);
  // The column reader handed to the evaluator; owner is the cursor.
  static void ComputedFieldValue(TExpressionOwner* owner, void* record, TExpToken& column);
  // A field of `record` put into an expression node as the evaluator reads
  // it: the RecordID and RecordHash pseudo fields, a string as its text
  // with a terminating zero (NULL: the empty text), any other stored field
  // as its bytes (NULL: zeros). BLOB fields are the caller's: false, and
  // nothing loaded.
  bool LoadFieldIntoNode(std::int32_t fieldNumber, const std::uint8_t* record,
                         TExpToken& column) const;

  // ---- TExpressionSource (fulltext/text_search.cpp). The search words
  // are split with wildcards; a stop word is always found and counts
  // nothing; a word ending in "*" matches every word with that prefix.
  bool TextSearch(std::int16_t fieldNumber, std::string_view fieldName, std::string_view text,
                  std::string_view words) override;
  std::int32_t TextOccurs(std::int16_t fieldNumber, std::string_view fieldName,
                          std::string_view text, std::string_view words) override;
  std::string TableName() const override { return GetDisplayName(); }

  TExpressionParser& Parser() const { return *parser_; }
  TExpressionVerifier& Verifier() const { return *verifier_; }

  // ---- Position, range and counts.
  // The current order (IndexSlot, IsNaturalOrder, KeyLength, KeyLayout,
  // ...) is TCursorIndexSelection's (cursor/indexes/cursor_index_selection.h).
  std::int32_t LogicalRecordNumber() const { return Position().Logical; }
  std::int32_t PhysicalRecordNumber() const { return Position().Physical; }
  bool IsBOF() const { return Position().Bof; }
  bool IsEOF() const { return Position().Eof; }
  // The position (cursor/position/cursor_position.h) as the navigation
  // unit (cursor/navigation/cursor_navigation.h) keeps it.
  const TCursorPosition& Position() const { return navigation_.Position(); }
  const TCursorNavigation& Navigation() const { return navigation_; }
  // Record n read into out (the read-ahead direction given); false when
  // the table changed under the read (the caller reads again).
  bool FetchRecordInto(std::int32_t n, std::uint8_t direction, std::uint8_t* out);
  // Forgets the record run: the next read goes to the cache or the file.
  void DropRecordRun();
  // The current index's key of a record image (kKeyBufferSize bytes).
  void BuildKeyFromRecord(const std::uint8_t* record, std::uint8_t* key) const;
  std::int32_t RangeFirst() const { return range_.First(); }
  std::int32_t RangeLast() const { return range_.Last(); }
  bool RangeActive() const { return range_.Active(); }
  // The key-range unit (cursor/range/cursor_key_range.h).
  const TCursorKeyRange& KeyRange() const { return range_; }
  // FilterActive, FilteredCount and VisibleBitmap: TCursorVisibleSet
  // (cursor/navigation/cursor_visible_set.h).
  // Read only: the units keep their key rooms' unused bytes zero.
  const std::array<std::uint8_t, kKeyBufferSize>& RangeStartKey() const {
    return range_.StartKeyBuffer();
  }
  const std::array<std::uint8_t, kKeyBufferSize>& RangeEndKey() const {
    return range_.EndKeyBuffer();
  }
  const std::array<std::uint8_t, kKeyBufferSize>& CurrentKey() const {
    return navigation_.KeyBuffer();
  }
  // Positioning work sets the position and range state through these.
  void SetPosition(std::int32_t logical, std::int32_t physical, bool bof, bool eof);
  void SetRange(std::int32_t first, std::int32_t last, bool active);
  void SetFilterState(bool active, std::int32_t filteredCount);
  // Rebuilds range bounds and filter results (navigation and filter work;
  // now: the range spans every record).
  void RebuildRangeAndFilters();
  std::int32_t CurrentRecordNumber() const;
  std::int32_t CurrentPhysicalRecord() const;
  std::int32_t VisibleRecordCount() const;
  std::int32_t GetRecordCount() const;
  // Statistics (open or closed).
  std::int32_t GetPhysicalRecordCount();
  std::int32_t GetIndexPageCount();
  std::int32_t GetBlobBlockCount();
  std::int32_t GetBlobFileBlockCount() { return GetBlobBlockCount(); }
  std::string GetDescription();
  double GetLastUpdated();
  bool GetEncrypted();
  std::string GetPassword();

  // ---- Callbacks.
  void SetLogMessageCallback(void* userData, TLogMessageRoutine routine);
  void SetStatusMessageCallback(void* userData, TStatusMessageRoutine routine);
  void SetProgressCallback(void* userData, TProgressRoutine routine);
  void SetDataLossCallback(void* userData, TDataLossRoutine routine);
  void ReportLogMessage(const std::string& text, std::int32_t value) const;
  void ReportStatusMessage(const std::string& text) const;
  void ReportProgress(std::int32_t percent) const;
  // True when the operation goes on (no callback: true).
  [[nodiscard]] bool ReportDataLoss(std::int32_t cause, const std::string& context,
                                    bool& stopAsking) const;
  void BindCallbacksToThread(TServerThread* thread) override;

  // ---- Table definitions and table operations (tables/).
  std::int32_t ComputeIndexPageSize(std::vector<FieldDescriptor>& fields,
                                    IndexDescriptorSet& indexes, std::int32_t secondaryCount);
  void RequireExclusive() const;
  void RequireWritable() const;
  void RequireClosed() const;
  void CommitBeforeMaintenance();
  // The definition is validated and completed in place (tables/); a null
  // stop-word list and all-zero sets keep the engine's defaults.
  void CreateTable(TCreateTableInput& input, bool overwrite, const TLocaleStringList* stopWords,
                   const TTextCharSet& spaceChars, const TTextCharSet& includeChars);
  void EmptyTable();
  void DeleteTable();
  void RenameTable(std::string_view newName);
  std::int32_t OptimizeTable(std::string_view indexName, bool noBackup, std::uint8_t option = 0);
  void CopyTable(std::string_view databaseName, std::string_view tableName,
                 bool copyIndexes = true, std::uint8_t option = 0);
  void SetTableInfo(const TTableDefinition& definition);
  // Reads the data-file header (512 bytes) and description without
  // opening; the password of an encrypted table (else empty).
  std::string ReadTableHeader(TableFileHeader& header);

  // ---- Index definitions (indexes/).
  // Adding an index needs exclusive, writable access; a pending transaction
  // is committed first. The key size comes from the key fields (10026 when
  // it does not fit; the primary's errors name it "Primary"). The index
  // file is copied aside first: an add that ends early (the data-loss
  // callback stops it, or an error) puts the copy back, so the table keeps
  // its old indexes and every record. Records whose key is a duplicate in a
  // unique index are removed only after a complete pass. The option bytes
  // travel with the remote request only.
  void AddPrimaryIndex(const IndexDescriptor& index, bool purgeDuplicates,
                       std::uint8_t option1 = 0, std::uint8_t option2 = 0);
  void AddSecondaryIndex(const IndexDescriptor& index, bool purgeDuplicates,
                         std::uint8_t option1 = 0, std::uint8_t option2 = 0);
  // 10022 for a name no slot 0..n has (the primary's name is empty).
  void DeleteIndex(std::string_view name);
  // Frees the slot's pages (unless it is the RecordID primary) and removes
  // its descriptor (remove: later secondary slots move down). A removed
  // user primary becomes the RecordID primary, refilled when rebuild is set.
  void DeleteIndexSlot(std::uint8_t slot, bool rebuild, bool remove);
  // Every secondary index from the last down, then the primary.
  void DeleteAllIndexes();
  // Slot 0 the RecordID primary, refilled; no full-text index.
  void ResetDefaultIndexes();
  // Recounts the records and rebuilds the primary's keys from the live
  // records in physical order (the primary's tree must be empty).
  void FillIndexKeys();
  bool IndexExists(std::string_view name) const;
  // Selects the index by name (empty: the primary) and finds the current
  // record again in it; 10022 naming the index and the table.
  void SetIndexName(std::string_view name);
  // Selects slot 0..31 or natural order (255) as SetIndexName does.
  void SetIndexNumber(std::uint8_t slot);
  // After the current index changed: the current record sought again in
  // the new order and the nearest visible record chosen (mode above 1:
  // backward first).
  void ResyncAfterIndexChange(std::int32_t mode = 0);
  // After a write of this cursor that left its place on the current index
  // as it was: the record read again and a visible one chosen, as
  // ResyncAfterIndexChange does after its seek, without the seek.
  void ResyncInPlace();
  // After this cursor deleted record n (its image `deleted`) without a
  // resync, standing now on the nearest record: the next step forward
  // reads the record after the deleted one, the next step back the one
  // before it, whatever this cursor does in between that does not move it.
  void KeepPlaceOfDeleted(const std::uint8_t* deleted, std::int32_t n);
  // Index order: the place on the leaf level was sought in the view as it
  // is (no refresh since), and the leaf entry it names (page, entry) still
  // holds the position's key and record.
  bool IndexPositionIntact();
  // No header counter of the table moved since this cursor's own last write
  // or refresh (exclusive tables included): nobody else changed the tree
  // the position lies in.
  bool CountersCurrent() const;
  // Record-change hooks of the write path: a record was added or changed /
  // deleted (its physical number).
  void RecordChanged(std::int32_t physicalRecord);
  void RecordDeleted(std::int32_t physicalRecord);

  // ---- BLOB access: forwards to the BLOB unit (cursor/blobs/cursor_blobs.h,
  // which states the modes, the slot values, the limits and the errors).
  static constexpr std::uint8_t kBlobModeRead = 1;
  static constexpr std::uint8_t kBlobModeWrite = 2;
  static constexpr std::uint8_t kBlobModeAll = 3;
  static constexpr std::size_t kMaxOpenBlobs = 128;
  // The BLOB unit, built on first use.
  TCursorBlobs& Blobs() const;
  std::int32_t OpenBlob(std::int32_t fieldNumber, std::uint8_t* record, bool noRequest,
                        bool transient, bool byTableDef, std::uint8_t mode);
  void FreeBlob(std::int32_t fieldNumber, std::uint8_t* record, bool request, bool byTableDef);
  std::int32_t GetBlob(std::int32_t fieldNumber, const std::uint8_t* record, bool byTableDef,
                       std::int32_t count, void* destination, std::int32_t offset);
  void PutBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef,
               std::int32_t count, const void* source, std::int32_t offset);
  void TruncateBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef,
                    std::int32_t newSize);
  std::int32_t GetBlobSize(std::int32_t fieldNumber, const std::uint8_t* record,
                           bool byTableDef);
  TBlobBuffer& GetOpenBlob(std::int32_t slot) const;
  TBlobBuffer* FindOpenBlob(std::int32_t fieldNumber, const std::uint8_t* record,
                            bool byTableDef) const;
  std::size_t OpenBlobCount() const;
  void EmptyAllBlobs(std::uint8_t* record);
  void RestoreBlobReferences(std::uint8_t* record, bool byTableDef);
  void AssignNewBlobIds(std::uint8_t* record, bool byTableDef);
  bool SaveModifiedBlobs();
  bool PostRecordBlobs(std::uint8_t* record, bool byTableDef, bool freeTransient = true);
  [[nodiscard]] TPostedBlobs PostedBlobStates();
  void RestorePostedBlobStates(const TPostedBlobs& states);
  [[nodiscard]] TBlobReadResult LoadBlob(TBlobBuffer& buffer);
  void WriteBlob(TBlobBuffer& buffer, std::int32_t newBlobId);
  void FreeBlobChain(TBlobBuffer& buffer);
  void FreeBlocks(std::int32_t first, std::int32_t blobId);
  void FreeUnmodifiedBlobs(std::uint8_t* record);
  void FreeAllBlobs(bool all, bool noRequest = false);
  void OpenAllBlobs(std::uint8_t* record, bool byTableDef);
  void CheckBlobInvariants() const;
  // A remote cursor's open of a BLOB value (core/cursor_remote_blobs.cpp):
  // the server's cursor opens it where this one stands, under its read
  // access, and this cursor takes over its state after it, as a local
  // open's read access refreshes the view when another writer changed the
  // table (also when the open fails). `image` comes back naming the
  // server's buffer; the whole value is returned, and `stored` gets the
  // reference the server read it from (the record's current one, as a
  // local open puts it into the record) when the server tells it.
  std::vector<std::uint8_t> OpenRemoteBlob(std::int32_t fieldNumber, std::uint8_t* image,
                                           std::uint8_t mode, bool byTableDef,
                                           std::optional<BlobReference>& stored);

  // ---- Record blocks (core/cursor_record_blocks.cpp): many records per
  // call, in the layouts of blocks/record_blocks.h (records then bookmarks,
  // entry i of each belonging together). A local cursor runs them through
  // TRecordBlocks; a remote one sends the block requests (1270-1360) and
  // then stands where the server's cursor stands.
  TBlockRead ReadFirstRecordBlock(std::int32_t count, std::uint8_t* records,
                                  std::uint8_t* bookmarks);
  TBlockRead ReadNextRecordBlock(std::int32_t count, std::uint8_t* records,
                                 std::uint8_t* bookmarks);
  TBlockRead ReadPriorRecordBlock(std::int32_t count, std::uint8_t* records,
                                  std::uint8_t* bookmarks);
  TBlockRead ReadLastRecordBlock(std::int32_t count, std::uint8_t* records,
                                 std::uint8_t* bookmarks);
  TBlockRead ReadAbsoluteRecordBlock(std::int32_t recordNumber, std::int32_t count,
                                     std::uint8_t* records, std::uint8_t* bookmarks);
  // offset: 0..255 (a remote request carries it as a byte).
  TBlockRead ReadBookmarkRecordBlock(std::int32_t offset, const std::uint8_t* bookmark,
                                     bool returnToBookmark, std::int32_t count,
                                     std::uint8_t* records, std::uint8_t* bookmarks);
  void RefreshRecordBlock(std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks);
  std::int32_t AddRecordBlock(std::span<const TBlockFieldValue> values, std::uint8_t* bookmarkOut,
                              std::uint8_t* record);
  std::int32_t UpdateRecordBlock(std::span<const TBlockFieldValue> values,
                                 const std::uint8_t* bookmark, std::uint8_t* record);
  std::int32_t DeleteRecordBlock(std::int32_t count, const std::uint8_t* bookmarks,
                                 std::uint8_t* records);

  // ---- Record writes (writes/).
  // Each refuses a read-only cursor with 11013, runs under the table's
  // write lock with the triggers outside it, and passes a failure to the
  // engine's record-error handler (raise, abort silently or retry).
  // Appends the record in `buffer`; its slot number is stored back into
  // the buffer. resync: stand on the new record afterwards.
  void AppendRecord(std::uint8_t* buffer, bool resync, bool keepRecordNumber, bool keepAutoInc,
                    bool skipUniqueChecks, bool computeHash);
  // Replaces the current record by `buffer` (the RecordID is kept).
  void ModifyRecord(std::uint8_t* buffer, bool releaseLock, bool skipUniqueChecks, bool resync);
  // Deletes the current record; `record` is the image the caller last read.
  void DeleteRecord(const std::uint8_t* record, bool resync);
  // Ends an edit without writing.
  void CancelRecord();

  // ---- Full-text index (fulltext/).
  // True when index slot 31 is defined with at least one field; false on a
  // closed cursor. The write path skips the words of a table without one.
  bool HasTextIndex() const;
  // True when the stored field number is one of the table's full-text
  // index fields (the list ends at its first 0).
  bool IsTextIndexField(std::int32_t fieldNumber) const;
  // The distinct words of text (the table's parameters loaded first; the
  // list takes the table locale). Wildcard keeps "*" inside words; count
  // mode numbers each word by its occurrences, else by its first position.
  void SplitTextIntoWords(std::string_view fieldName, bool wildcard, bool countMode,
                          TLocaleStringList& words, std::string_view text);
  // One field's words in slot 31 (fulltext/text_word_index.h); each call is
  // all-or-nothing. fieldNumber is the table's stored field number.
  void AddWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                std::int32_t physicalRecord, std::int32_t recordId, std::string_view text);
  [[nodiscard]] bool UpdateWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                                 std::int32_t physicalRecord, std::int32_t oldRecordId,
                                 std::int32_t newRecordId, std::string_view oldText,
                                 std::string_view newText);
  void DeleteWords(std::int16_t fieldNumber, const FieldDescriptor& field, std::int32_t recordId,
                   std::string_view text);
  [[nodiscard]] bool VerifyWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                                 std::int32_t physicalRecord, std::int32_t recordId,
                                 std::string_view text);
  // The record's words into / out of index slot 31 (insert, modify,
  // delete). A memo's words come from the field's modified open BLOB
  // buffers (value, and previous value for modify and delete). The
  // record's link is its physical record number. Each runs under the
  // caller's write access and is all-or-nothing: a failure takes back the
  // keys it changed before passing the error on. Nothing without a
  // full-text index.
  void AddRecordWords(const std::uint8_t* record);
  // The memo texts AddRecordWords takes from the open buffers, packed for
  // TakeBackRecordWords (an append's undo, after the buffers were posted).
  [[nodiscard]] std::vector<std::uint8_t> AddedMemoTexts();
  // Takes back what AddRecordWords(record) added (an append undone).
  void TakeBackRecordWords(const std::uint8_t* record, std::span<const std::uint8_t> memoTexts);
  // True when any key changed.
  [[nodiscard]] bool UpdateRecordWords(const std::uint8_t* oldRecord,
                                       const std::uint8_t* newRecord);
  // The memo texts UpdateRecordWords takes from the open buffers, packed
  // for TakeBackUpdatedWords (a modify's undo, after the buffers were
  // posted).
  [[nodiscard]] std::vector<std::uint8_t> UpdatedMemoTexts();
  // Takes back what UpdateRecordWords(oldRecord, newRecord) changed.
  void TakeBackUpdatedWords(const std::uint8_t* oldRecord, const std::uint8_t* newRecord,
                            std::span<const std::uint8_t> memoTexts);
  void DeleteRecordWords(const std::uint8_t* record);
  // The words of a stored record that is going away: each indexed memo is
  // opened for writing and emptied in its buffer only (nothing reaches the
  // file), so its stored value is the one whose words go; the buffers are
  // let go on every path. A memo whose chain is damaged keeps its words
  // (verify finds them). `record` holds stored BLOB references.
  void DeleteStoredRecordWords(std::uint8_t* record);
  // Verify and rebuild read memo fields from the BLOB file (opened
  // transient and freed again).
  [[nodiscard]] bool VerifyRecordWords(std::uint8_t* record);
  void IndexRecordWords(std::uint8_t* record);
  // Where the new word keys of an append wait while the table is in a
  // transaction (fulltext/pending_words.h): made on first use; nullptr when
  // they go into the index at once (no transaction, or another cursor's
  // batch is the table's deferred work).
  TPendingWords* WordBatch();
  // Applies the batch and lets it go (before the cursor closes).
  void ReleaseWordBatch();

  // ---- Filters. A local cursor keeps each active filter's result as a
  // record bitmap; VisibleBitmap is the range AND every active filter.
  // Remote cursors keep none of it (the server does). The visible set's
  // work is the filter unit's (cursor/filters/cursor_filters.h), the key
  // work over the indexes TFilterKeyRanges' (cursor/filters/key_range.h);
  // these forward to them under the names callers use.
  TCursorFilterState& FilterState() const;
  // The filter unit, built on first use.
  TCursorFilters& Filters() const;
  bool FindIndexForField(std::int32_t fieldNumber, bool caseInsensitive, bool anyCase);
  std::int32_t CountKeysInRange(const std::uint8_t* low, const std::uint8_t* high);
  void MarkKeyRangeInBitmap(const std::uint8_t* low, const std::uint8_t* high,
                            TRecordsBitmap& bitmap);
  std::int32_t CountKeysForComparison(std::uint8_t op, const TExpToken& column,
                                      std::int32_t partialLength, const TExpToken* constant);
  void IndexCompareBitmap(TRecordsBitmap& bitmap, std::uint8_t op, const TExpToken& column,
                          std::int32_t partialLength, const TExpToken* constant);
  bool ComparisonKeyRange(const TExpToken& node, std::uint8_t* low, std::uint8_t* high);
  void IndexBetweenBitmap(TRecordsBitmap& bitmap, std::uint8_t code, const TExpToken& column,
                          const TExpToken* lower, const TExpToken* upper);
  void TextSearchBitmap(TRecordsBitmap& bitmap, std::int16_t fieldNumber,
                        std::string_view searchText);
  // The current index saved and put back around key work (key_range.h);
  // restoring never rebuilds the range or the filters.
  TSavedIndexSelection SaveIndexSelection() const;
  void RestoreIndexSelection(const TSavedIndexSelection& saved);
  // Makes index `slot` (0..31) current for key work only: no rebuild.
  void SelectIndexForKeys(std::uint8_t slot);
  void ScanFilterIntoBitmap(TRecordsBitmap& bitmap, const TExpToken* expression,
                            TFilterCallback callback, void* userData, std::uint8_t mode);
  void SweepDeletedFromBitmap(TRecordsBitmap& bitmap);
  void RebuildRangeBitmap();
  void RebuildFilterBitmap(TFilter& filter);
  void RebuildAllFilterBitmaps();
  void RebuildCombinedBitmap();
  void ForgetFilterKeyList();
  void BuildFilterKeyList();
  bool EvaluateFilterOnRecord(const std::uint8_t* record, std::int32_t physicalRecord,
                              TFilterCallback callback, void* userData,
                              const TExpToken* expression, TRecordsBitmap& bitmap);
  static void LoadColumnValueForFilter(TExpressionOwner* owner, void* record, TExpToken& column);
  // Change hooks of the write path (the old image is not needed).
  void FilterRecordModified(std::int32_t physicalRecord, const std::uint8_t* record);
  void FilterKeyListModified(std::int32_t physicalRecord, const std::uint8_t* newRecord,
                             const std::uint8_t* oldRecord);
  void FilterRecordDeleted(std::int32_t physicalRecord);
  void FilterKeyListDeleted(std::int32_t physicalRecord);
  bool FilterKeyListBuilt() const;
  void CheckFilterInvariants() const;

  // -- The filter list (core/cursor_filter_list.cpp).
  // A new tree from filter text: errors raise 10051 with the table's name
  // and "filter expression", positions from line 1, column 1.
  TExpTokenPtr ParseFilterExpression(std::string_view text);
  // Types the tree with ResolveFilterColumn; a result that is not boolean
  // raises 10051 at startLine / startColumn (where the expression begins).
  void VerifyFilterExpression(TExpToken& tree, std::int32_t startLine = 1,
                              std::int32_t startColumn = 1);
  // The verifier's name resolver (data: the cursor): a table field or the
  // RecordID / RecordHash pseudo fields.
  static bool ResolveFilterColumn(void* cursor, TExpToken& node);
  // A new inactive filter from text, a tree or a callback, placed by list
  // order (afterOthers: appended; else before the first afterOthers one).
  // 9482 past kMaxFilters; 10051 for bad text or nothing given. A filter
  // made from text owns the tree it prepared. The cursor owns the filter.
  TFilter* AddFilter(void* userData, std::string_view text, bool noPartialCompare,
                     bool caseInsensitive, bool withCosts, bool afterOthers,
                     TFilterCallback callback, bool ownsExpression, TExpToken* expression);
  // nullptr: every filter. 10050 for a filter not in the list.
  void DropFilter(TFilter* filter, bool localOnly = false);
  void ActivateFilter(TFilter* filter);
  void DeactivateFilter(TFilter* filter);
  // Re-binds the filter's constants taken from another row (record read
  // through reader, owner as the evaluator's owner) and rebuilds its bitmap.
  void UpdateFilterValues(TFilter& filter, void* record, TExpressionOwner* owner,
                          TColumnValueCallback reader);
  void UpdateFilteredState();
  // The rating of the tree (its root's level); the current index is kept.
  std::uint8_t OptimizeFilterExpression(TExpToken& tree, bool withCosts);
  // True when AND operands were moved.
  bool ReorderAndOperands(TExpToken& tree, bool withCosts);
  // ---- Errors.
  // Raises code (nothing for 0) with the table's and database's names and
  // the text.
  void RaiseTableError(ErrorCode code, std::string_view text = {}) const;
  // A remote request this cursor cannot send (it has no client): raises
  // 11280 naming the request. The local paths also call it as a guard where
  // a remote cursor must never arrive.
  [[noreturn]] void RemoteRequest(std::uint16_t requestCode) const;

  // ---- Navigation, key search, ranges (navigation/).
  // Makes `slot` current (0..31, or 255 natural order) and loads its
  // definition and key layout; the position is not moved. Natural order
  // builds the VisibleBitmap from the live record slots.
  void SelectIndexNumber(std::uint8_t slot);
  // Range bounds: natural order, no range or a filter: 1..the visible
  // records.
  void ComputeRangeBounds();
  // The range half of the record-level check: the record is live and, in
  // index order, its key lies within an active range.
  // (On the current record and, in index order, the current key.)
  bool RecordPassesRangeAndFilters() const;
  // Moves the position only: BOF and EOF set, numbers 0. Counts and range
  // bounds change only when they are rebuilt.
  void SetEmpty();
  void GoFirst();
  void GoLast();
  // |n| visible records forward (n > 0) or back; fewer: stays and sets EOF
  // (BOF), clearing the other.
  void SkipRecords(std::int32_t n);
  // The n-th record of the range; n below 1 rests on the first record with
  // BOF, beyond the count on the last with EOF.
  void GotoLogicalRecord(std::int32_t n);
  // Natural order: n clamped to the record slots, then the nearest visible.
  void GotoPhysicalRecord(std::int32_t n);
  void NearestVisiblePhysical();
  std::int32_t NaturalReadAheadCount(std::int32_t count, std::uint8_t direction) const;
  // Reads the current record into the current-record buffer (cleared when
  // there is none). A record that cannot be read consistently makes the
  // cursor seek its record again; it never hands back the previous one.
  void FetchCurrentRecord(std::uint8_t direction);
  void FetchPhysicalRecord(std::int32_t n);
  // Rests on the first (last) visible record with BOF (EOF) set.
  void SetToBegin();
  void SetToEnd();
  // True when the cursor now stands on record n of the range.
  bool SetToRecNo(std::int32_t n);
  // Result codes, not raised: 0, KORVEL_BOF, KORVEL_EOF, KORVEL_NOCURRREC
  // (the buffer is cleared with them). A lock read of a record changed or
  // deleted since the caller read it raises KORVEL_KEYORRECDELETED.
  [[nodiscard]] ErrorCode GetCurRecord(std::uint8_t* buffer, bool lock);
  // The current record read again, copied field by field into a cleared
  // buffer (may be null: position only): each non-null BLOB value into a
  // new mode-2 BLOB buffer of the copy (left open), auto-increment fields
  // left null so that the copy takes a new value when written, computed
  // fields copied as they are. KORVEL_NOCURRREC (nothing copied) when the
  // cursor has no current record.
  [[nodiscard]] ErrorCode CloneCurRecord(std::uint8_t* buffer);
  [[nodiscard]] ErrorCode GetNextRecord(std::uint8_t* buffer);
  [[nodiscard]] ErrorCode GetPriorRecord(std::uint8_t* buffer);
  // Moves onto the record another cursor of the same table stands on;
  // KORVEL_RECNOTFOUND when this cursor's order has no such record.
  void SetToCursor(TDataCursor& other);

  // Key search in the current index. SeekKey positions on key (the nearest
  // key at or after it with nearest, within an active range); keepFlags
  // keeps the cursor at the end (BOF/EOF) it stood on. True when found.
  bool SeekKey(const std::uint8_t* key, bool nearest, bool keepFlags);
  // The key search of the data sets. source: a key (keyGiven) or a record
  // image; fieldCount / partialLength select a prefix of the key (the
  // first fieldCount fields, then partialLength characters of the next).
  // Exact (nearest false): true only on a record whose prefix equals the
  // search values; a unique index searched on all its fields then stays
  // where it was when the key is absent. recordOut receives the current
  // record, found or not.
  bool FindKey(bool keyGiven, const std::uint8_t* source, std::uint8_t* recordOut,
               std::uint16_t partialLength, bool nearest, std::int32_t fieldCount);
  bool FindRecordByKey(const std::uint8_t* record, std::uint8_t* out);
  bool GotoKeyPartial(const std::uint8_t* record, std::int32_t fieldCount);
  // The key built from the current record equals key over length bytes.
  bool CurrentRecordMatchesKey(const std::uint8_t* key, std::uint32_t length) const;
  // The bytes a partial search compares: (key size + 1) for each of the
  // first fieldCount key fields, plus partialLength + 1 when it is not 0.
  std::uint32_t PrefixLength(std::int32_t fieldCount, std::uint16_t partialLength) const;
  // Ranges: a null start (end) is an open end. A prefix (fewer fields than
  // the key, or any non-unique index) is widened to every key that starts
  // with it.
  void SetKeyRange(bool keyGiven, const std::uint8_t* start, std::int32_t startFieldCount,
                   const std::uint8_t* end, std::int32_t endFieldCount);
  // SetKeyRange, then SetToBegin, without positioning twice: the cursor
  // ends before the range's first record (BOF) whatever record it stood
  // on, and the descent that finds the range's first bound is its position.
  void SetKeyRangeAtBegin(bool keyGiven, const std::uint8_t* start, std::int32_t startFieldCount,
                          const std::uint8_t* end, std::int32_t endFieldCount);
  void CancelKeyRange();
  void SetRangeStartKey(const std::uint8_t* key);
  void SetRangeEndKey(const std::uint8_t* key);
  void ClearRange();
  // Locate by field values through an index whose leading fields are the
  // given ones, else through a temporary filter on them (LocateByFilter).
  bool LocateRecord(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                    std::uint8_t* recordOut, std::uint16_t partialLength, bool caseInsensitive,
                    const std::uint8_t* record);
  bool FindIndexForFields(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                          bool caseInsensitive, std::uint8_t& slot) const;
  bool IndexDefinitionsMatch(const IndexDescriptor& wanted, const IndexDescriptor& index,
                             bool compareOrderAndUnique, bool allowLonger) const;
  // 9729 naming the current index ("Primary" when it has no name).
  [[noreturn]] void RaiseKeyViolation() const;

  // ---- Verify, repair and upgrade (maintenance/).
  // Checks (verifyOnly) or checks and mends the closed table, opened
  // exclusively for the work and closed again on every path; the report
  // goes line by line to the status-message callback. True when nothing was
  // found wrong. The option bytes travel with the remote request only.
  bool VerifyRepairTable(bool verifyOnly, bool lenientBlobOwnership, bool undelete,
                         bool forceIndexRebuild, std::uint8_t option1 = 0,
                         std::uint8_t option2 = 0);
  // One BLOB value of a live record: its chain from firstBlock is walked
  // (bounded by the BLOB file's block count) and every fault reported as a
  // line of the table check. Verifying changes no byte; repairing mends
  // what it reports, and firstBlock becomes 0 when the reference cannot be
  // kept. True when the chain was sound.
  [[nodiscard]] bool VerifyBlobChain(bool verifyOnly, std::int32_t& firstBlock, bool lenient,
                                     std::int32_t blobId, std::int32_t physicalRecord,
                                     std::int32_t recordId);
  // Undelete: the value whose blocks still lie together on the BLOB free
  // chain, stamped with blobId and sized by its first block, is taken off
  // the free chain and linked into a chain again; firstBlock names it.
  // False (nothing changed) when no such run is found. The walk is bounded
  // by the block count.
  [[nodiscard]] bool RecoverDeletedBlob(std::int32_t& firstBlock, std::int32_t blobId);

  // Upgrades a table of an older table version (0..5) to the current one
  // (maintenance/upgrade_table.h); a current or newer table is left as it
  // is with its line. The option bytes go to the closing repair.
  void UpgradeTable(std::uint8_t option1 = 0, std::uint8_t option2 = 0);

  // ---- Record streams and the cached-update copy (streams/).
  // Binary record streams (record_stream_format.h): mode 0 plain records,
  // 1 with record headers, 2 only the changed records of a cached-update
  // copy. The option bytes travel with the remote request only.
  std::vector<std::uint8_t> SaveToStream(std::uint8_t mode, std::uint8_t option = 0);
  // Appends (modes 0, 1) or applies (mode 2) a stream. Format errors raise
  // 11312 with their text (and, for values, the field's name); a stream
  // field the cursor does not have raises 9985.
  void LoadFromStream(const std::uint8_t* data, std::int32_t length, std::uint8_t mode,
                      std::uint8_t option1 = 0, std::uint8_t option2 = 0);
  // The cached-update copy: an exclusive cursor on a private table of the
  // same fields, with the session and directory it was opened through.
  // Whoever starts cached updates makes them and hands them over here; the
  // cursor owns them from then on (an earlier copy is freed first).
  void AttachCachedCopy(std::unique_ptr<TDataSession> session, TDataDirectory* directory,
                        std::unique_ptr<TDataCursor> copy);
  // The copy's cursor; null without one.
  TDataCursor* CachedCopy() const;
  // The cached-update unit: the copy held, or (in a copy) the source's
  // record numbers.
  TCursorCachedCopy& CachedUpdates() const;
  // Empties the copy and loads every record of this cursor into it with
  // its record number, RecordID and RecordHash. No copy: nothing happens.
  void RefreshCachedCopy();
  // Closes the copy's cursor, closes its directory and frees its session.
  void FreeCachedCopy() noexcept;
  void SetApplyErrorCallback(void* userData, TApplyErrorRoutine routine);
  // answer := 0, then the callback (when set) decides. The record's BLOB
  // buffers are let go afterwards unless the answer is a retry, which
  // needs them.
  void AskApplyError(std::int32_t recordNumber, const std::uint8_t* currentRecord,
                     std::uint8_t& answer, std::uint8_t alreadyRead, std::uint8_t kind,
                     const EKORVELEngineError& error, std::uint8_t* record);

  // ---- Delimited text import and export (textfiles/).
  // (TTextTransferJob: cursor/textfiles/text_job.h.) ImportTable appends
  // one record per data line and returns how many; an error stops it and
  // the records appended before stay. ExportTable writes the records the
  // cursor shows, in its order, and returns how many. A remote cursor's
  // server runs the job on a file of its database's directory (requests
  // 560 and 570).
  std::int32_t ImportTable(const struct TTextTransferJob& job);
  std::int32_t ExportTable(const struct TTextTransferJob& job);

  // ---- Alter table (alter/).
  // Gives the closed table a new structure (alter/alter_table.h): needs an
  // exclusive, writable, closed cursor; the new definitions are checked as
  // a new table's before any file changes. Records that cannot survive go
  // to the data-loss callback; a stop leaves the table as it was.
  void AlterTable(const struct TAlterTableInput& input);
  // Removes the record whose physical number is the image's link: its key
  // from every index except `slot` (only where the index holds it), its
  // full-text words and BLOB blocks, the record count, its slot.
  void PurgeRecord(const std::uint8_t* record, std::uint8_t slot);
  // The same, leaving out every slot of skipSlots.
  void PurgeRecordExcept(const std::uint8_t* record, const std::vector<std::uint8_t>& skipSlots);

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  friend class TCursorOpener;
  friend class TTableVerifier;
  // The two table sides work on the cursor's own state.
  friend class TLocalTableSide;
  friend class TRemoteTableSide;

  // Where the table is (cursor_table_side.h); made with the cursor.
  std::unique_ptr<ICursorTableSide> side_;
  // The open of a table of the directory (a local cursor's, or a remote
  // cursor's whose server cursor is open already); positionFirst: stand on
  // the first record when indexes are open.
  void OpenTableCursor(bool positionFirst);
  // FindKey over the local index.
  bool FindLocalKey(bool keyGiven, const std::uint8_t* source, std::uint8_t* recordOut,
                    std::uint16_t partialLength, bool nearest, std::int32_t fieldCount);
  // The local halves of the table operations (the remote ones: Remote*
  // below), each after the face's own checks.
  std::string LocalReadTableHeader(TableFileHeader& header);
  void LocalCreateTable(TCreateTableInput& input, bool overwrite, const TLocaleStringList* stopWords,
                        const TTextCharSet& spaceChars, const TTextCharSet& includeChars);
  void LocalEmptyTable();
  void LocalDeleteTable();
  void LocalRenameTable(std::string_view newName);
  void LocalOptimizeTable(std::string_view indexName, bool noBackup);
  void LocalCopyTable(std::string_view databaseName, std::string_view tableName, bool copyIndexes);
  bool LocalRepairTable(bool verifyOnly, bool lenientBlobOwnership, bool undelete,
                        bool forceIndexRebuild);
  void LocalUpgradeTable(std::uint8_t option1, std::uint8_t option2);
  void LocalAlterTable(struct TAlterTableInput input);
  std::int32_t LocalImportTable(const struct TTextTransferJob& job);
  std::int32_t LocalExportTable(const struct TTextTransferJob& job);
  std::vector<std::uint8_t> LocalSaveToStream(std::uint8_t mode);
  void LocalLoadFromStream(const std::uint8_t* data, std::int32_t length, std::uint8_t mode);

  // The cached-update part (streams/cached_copy.h), built on first use.
  mutable std::shared_ptr<TCursorCachedCopy> cachedCopy_;

  void ResetOpenState() noexcept;
  // ---- The remote cursor (core/cursor_remote_dispatch.cpp).
  // The client, or 11280 naming the request when there is none.
  TRemoteCursor& Remote(std::uint16_t requestCode) const;
  void OpenRemoteCursor();
  // The current index made `slot` from the open reply's definitions.
  void SelectRemoteIndex(std::uint8_t slot);
  // The index descriptors of an open remote cursor, from its definitions
  // (slots 0..m, then the full-text slot; any other slot is empty).
  std::int32_t RemoteSecondaryIndexCount() const;
  const IndexDescriptor& RemoteIndexDef(std::uint32_t slot) const;
  // LockRecord of a remote cursor: the record it stands on, locked by the
  // server's cursor (230 with lock byte 2) and read again.
  void LockRemoteRecord(std::int32_t physicalRecord);
  // The server's cursor switched to the index of that name, then this one.
  void SetRemoteIndexName(std::string_view name);
  // SetIndexNumber of a remote cursor: the slot's index by its name.
  void SetRemoteIndexNumber(std::uint8_t slot);
  // A remote block read's arrays copied into the caller's, the state taken
  // over.
  TBlockRead TakeRemoteBlock(std::int32_t count, const TBlockRead& read,
                             const std::vector<std::uint8_t>& gotRecords,
                             const std::vector<std::uint8_t>& gotBookmarks,
                             std::uint8_t* records, std::uint8_t* bookmarks);
  // The full-text parameters as the server's cursor reads them (710).
  void ReadRemoteTextIndexParams();
  // Position, BOF/EOF and the visible count as the server's cursor has them.
  void ApplyRemoteState();
  // The state taken over; a record read with result 0 becomes the current
  // record and the caller's copy, any other result clears the caller's.
  ErrorCode TakeRemoteRecord(ErrorCode code, const std::vector<std::uint8_t>& image,
                             std::uint8_t* buffer);
  ErrorCode TakeRemoteRecord(ErrorCode code, const std::uint8_t* image, std::uint8_t* buffer);
  // Table operations through the server (core/cursor_remote_table_calls.cpp);
  // the cursor's callbacks answer the server's callbacks meanwhile.
  void RemoteCreateTable(const TCreateTableInput& input, bool overwrite,
                         const TLocaleStringList* stopWords, const TTextCharSet& spaceChars,
                         const TTextCharSet& includeChars);
  void RemoteAlterTable(const struct TAlterTableInput& input);
  bool RemoteRepairTable(bool verifyOnly, bool lenient, bool rebuild, std::uint8_t option1,
                         std::uint8_t option2);
  // 510 empty, 520 delete, 530 rename (text: the new name), 540 optimize
  // (text: the index), 550 copy (text: the database, other: the table).
  void RemoteTableOperation(std::uint16_t code, std::string_view text = {},
                            std::string_view other = {}, std::uint8_t option = 0);
  std::string RemoteReadTableHeader(TableFileHeader& header);
  // 600/610 (index given, with the caller's option bytes), 620 (name),
  // 630; the definitions read again.
  void RemoteIndexChange(std::uint16_t code, const IndexDescriptor* index, std::string_view name,
                         bool purgeDuplicates = false, std::uint8_t option1 = 0,
                         std::uint8_t option2 = 0);
  std::int32_t RemoteTextTransfer(bool import, const struct TTextTransferJob& job);
  std::vector<std::uint8_t> RemoteSaveToStream(std::uint8_t mode);
  void RemoteLoadFromStream(const std::uint8_t* data, std::int32_t length, std::uint8_t mode);
  // Closes and opens the server cursor again for definitions that changed.
  void ReopenRemoteCursor();
  // A remote append or modify (core/cursor_remote_blobs.cpp): the record as the
  // server's cursor knows it (open slots name its buffers) and the modified
  // values that go with it; afterwards the values sent count as posted and
  // the transient buffers go, on both sides, as a local post leaves them.
  std::vector<std::uint8_t> RemoteWriteImage(const std::uint8_t* record,
                                             std::vector<TRemoteBlobValue>& values) const;
  void RemoteBlobsPosted(const std::vector<TRemoteBlobValue>& values);
  // CloneCurRecord through the server (240): the copy's BLOB values become
  // buffers of this cursor standing for the server cursor's new ones.
  ErrorCode RemoteCloneCurRecord(std::uint8_t* buffer);
  // A filter added on the server (core/cursor_remote_filters.cpp), and 740, 750
  // or 760 for each filter given.
  std::unique_ptr<TFilter> RemoteMakeFilter(void* userData, bool withCosts, bool afterOthers,
                                            TFilterCallback callback, bool ownsExpression,
                                            TExpToken* expression);
  void RemoteFilterChange(std::uint16_t code, const std::vector<TFilter*>& filters);
  void FreeFieldDefinitions() noexcept;
  void ClearCallbacks() noexcept;
  bool LockingActive() const;
  // The record-buffer units over the current definitions (fields/).
  TCursorRecordFields& RecordFields() const;
  [[noreturn]] void RaiseFieldError(ErrorCode code, std::string_view field) const;
  // The change detection steps shared by the lock operations.
  void RefreshAfterLock(bool headersChanged);
  TPage* AllocIndexPageFor(std::uint8_t slot, std::uint8_t pageType);
  // Runs fn on the open table, or on the closed table's files opened for
  // the call alone.
  template <class Fn>
  auto WithTable(Fn&& fn);

  TDataDirectory& directory_;
  TDataTable* table_ = nullptr;
  // The physical records whose locks this remote cursor's server cursor
  // holds, as the replies told (no request asks for them).
  std::set<std::int32_t> remoteRecordLocks_;
  std::string tableName_;
  std::string displayName_;

  bool isOpen_ = false;
  bool positionInSync_ = false;
  std::int32_t blobReadSize_ = 0;

  // The table brackets held and the change snapshot
  // (cursor/locks/cursor_locks.h).
  TCursorLocks locks_;

  // The report callbacks and the apply-error question
  // (cursor/callbacks/cursor_callbacks.h).
  TCursorCallbacks callbacks_;

  // Where the cursor stands and how it steps
  // (cursor/navigation/cursor_navigation.h).
  TCursorNavigation navigation_;

  // The key range and its bounds (cursor/range/cursor_key_range.h).
  TCursorKeyRange range_;

  std::unique_ptr<TExpressionParser> parser_;
  std::unique_ptr<TExpressionVerifier> verifier_;
  // The run of records a forward or backward read copied out of the data
  // file (storage/table/record_run.h); made by the first such read.
  std::unique_ptr<TRecordRun> recordRun_;

  // What the record writes reuse from one write to the next
  // (cursor/writes/write_scratch.h); made by the first write.
  friend class TWriteScratchLease;
  std::unique_ptr<TWriteScratch> writeScratch_;


  // The full-text parameters (cursor/textparams/cursor_text_params.h).
  TCursorTextParams textParams_;

  // ---- Navigation (navigation/).
  // Positioning helpers of the navigation unit.
  friend class TNavigation;
  void SettleOnVisible(std::uint8_t direction);
  // Index order over the B+tree (core/cursor_index_order.cpp): the steps
  // are the navigation unit's, over the walk of the current index.
  bool LocateByIndex(std::uint8_t slot, std::int16_t fieldCount, std::uint8_t* recordOut,
                     std::uint16_t partialLength, const std::uint8_t* record);
  bool LocateByFilter(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                      std::uint8_t* recordOut, std::uint16_t partialLength,
                      bool caseInsensitive, const std::uint8_t* record);
  void RequireIndexOrder() const;
  // `first` (may be null) receives the range's first entry, as
  // TTreeWalk::ComputeRangeBounds gives it.
  void ComputeIndexRangeBounds(TTreePosition* first = nullptr);
  // The local half of SetKeyRange (atBegin: of SetKeyRangeAtBegin).
  void SetLocalKeyRange(bool keyGiven, const std::uint8_t* start, std::int32_t startFieldCount,
                        const std::uint8_t* end, std::int32_t endFieldCount, bool atBegin);
  void IndexGoFirst();
  void IndexGoLast();
  void IndexSkipRecords(std::int32_t n);
  void IndexGotoLogicalRecord(std::int32_t n);
  bool IndexCurrentKeyInRange() const;
  bool SeekCurrentRecordAgain();
  // The current record sought again after the view changed; one that
  // vanished leaves the position on its neighbour with the landing
  // recorded (cursor/position/cursor_position.h).
  bool IndexReseekCurrentRecord();
  // Positions on the record whose image is given / on a bookmark's key;
  // true when the cursor stands on that record (key).
  bool IndexSeekRecordOf(const std::uint8_t* record);
  void IndexSeekBookmark(const std::uint8_t* key, bool nearest);
  // The result code of the position, and the record copied to (or the
  // buffer cleared for) the caller.
  ErrorCode PositionResult(std::uint8_t* buffer);
  // CloneCurRecord's copy of one BLOB value: the source opened for
  // reading and freed on every exit, the copy's buffer opened in mode 2.
  void CloneBlobField(std::int32_t fieldNumber, std::uint8_t* source, std::uint8_t* copy);
  std::int32_t IndexReadAheadCount(std::int32_t count, std::uint8_t direction);

  // ---- Index definitions (indexes/).
  // Range cleared, `slot` made current and the current record found again
  // in its order.
  void SwitchToIndex(std::uint8_t slot);
  // After the table's indexes changed: range cleared, `slot` loaded afresh
  // (its number may hold another definition now) and the cursor on its
  // first record.
  void ShowIndexAfterChange(std::uint8_t slot);

  // ---- BLOB access (blobs/): the open buffers. Built on first use;
  // shared_ptr so this header needs no complete type.
  TCursorBlobList& BlobList() const;
  mutable std::shared_ptr<TCursorBlobs> blobs_;
  // The held-back word keys; shared_ptr so this header needs no complete
  // type.
  std::shared_ptr<TPendingWords> wordBatch_;

  // ---- Filters (filters/): built on first use, as the BLOB list.
  mutable std::shared_ptr<TCursorFilters> filters_;
  // -- Filter list: helpers.
  // After a list change: combined bitmap, count, key list, range bounds,
  // and the cursor settled on a visible record.
  void SettleAfterFilterChange();
  // A filter left the visible set at list position `from`: the narrowed
  // filters behind it are built again, then SettleAfterFilterChange.
  void RefreshAfterFilterRemoved(std::size_t from, bool wasActive);
  // Natural order: the position's logical number after the visible set
  // changed under it.
  void RenumberNaturalPosition();
  // Index order over the cached key list (navigation/): the list's
  // branches of the moves (the place in the list is the position unit's).
  // Each answers false when the list cannot serve (then the tree's branch
  // runs); a list that no longer matches the index is built again once.
  bool KeyListNavigable();
  bool PositionOnCachedKey(std::int32_t i);
  bool CachedKeyGoEnd(bool last);
  bool CachedKeySkip(std::int32_t n);
  bool CachedKeySeek(const std::uint8_t* key, bool nearest, bool& found);
  // The list index of the current position's entry; -1 when none.
  std::int32_t CachedKeyIndexOfPosition() const;
};

}  // namespace korvel
