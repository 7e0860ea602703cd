#pragma once

// TDataFile: the data file of a table (".dat"): the 512-byte header, one
// 768-byte descriptor per field and the fixed-size records, cached through
// the buffer cache as TRecord buffers. The byte images themselves are
// storage/table_format.h's; this class keeps them in memory, checks what it
// reads and writes them back in an order that a crash cannot turn into a
// header describing data that never reached the disk.
//
// An encrypted table enciphers every record image and the descriptor area
// with the table password's cipher (each buffer from a reset chain); the
// header stays plain, carrying the password check block.
//
// Everything read from the file or from a server is checked before use: a
// header or descriptor set that does not describe a sound record layout is
// refused with 8961 when the file opens. A table that has to be repaired
// opens in maintenance mode (SetMaintenanceOpen), which checks only what
// memory safety needs; RepairFile then fixes the layout.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "storage/io/buffered_file.h"
#include "storage/table/table_file.h"
#include "storage/table/table_file_context.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataFile;

// What the data file needs of the shared table beyond the cache's needs:
// the table's password and its cipher. The shared table implements it (the
// cipher operations are those of ITableFileContext, which the index and
// BLOB files use).
class IDataFileOwner : public ITableFileOwner {
 public:
  // Makes the session's password whose check succeeds on the block the
  // table's password, asking the session's password handler while none
  // does; raises 10498 when the handler gives up.
  virtual void OpenWithCheckBlock(const TDigest& checkBlock) = 0;
  // Whole 8-byte blocks in place with the table password's cipher, the
  // chain reset for every buffer; a shorter tail stays plain. 10498 while
  // the table has no password.
  virtual void EncryptBuffer(void* data, std::size_t length) = 0;
  virtual void DecryptBuffer(void* data, std::size_t length) = 0;
  // A remote table's password as its server sent it.
  virtual void SetRemotePassword(const std::string& password) = 0;
};

// Servers from this version on send the table password after the header.
inline constexpr std::int64_t kRemotePasswordVersion = 41600;

// One record buffer. The accessors work on the 25-byte prefix; the rest of
// the data is the cursor's (storage/table_format.h describes the layout).
class TRecord : public TBuffer {
 public:
  explicit TRecord(TDataFile& owner);

  std::uint8_t GetStatus() const;
  void SetStatus(std::uint8_t status);
  // The link at +1 when the record is free, else 0.
  std::int32_t GetNextFreeRecord() const;
  void SetNextFreeRecord(std::int32_t next);
  // Stores the record's own number at +1 without marking it dirty.
  void PutRecordNumber(std::int32_t number);
  // The link at +1 as it stands (next free record or own number).
  std::int32_t GetRecordLink() const;
  std::int32_t GetRecordID() const;
  void SetRecordID(std::int32_t id);
  TDigest GetRecordHash() const;
  void SetRecordHash(const TDigest& hash);

  // Deciphers the record image in place first when the table is encrypted.
  void ReadImage(std::uint8_t* image) override;
  // Enciphers the record image in place after copying.
  void WriteImage(std::uint8_t* image) override;

 private:
  TDataFile& DataFile() const;
};

class TDataFile : public TTableFile<TableFileHeader> {
 public:
  TDataFile(TDataEngine& engine, IDataFileOwner& owner);
  // Closes, writing back what is pending (see table_file.h for a failure
  // there); an owner that means to drop its changes discards them first.
  ~TDataFile() override;

  IDataFileOwner& DataOwner() const { return dataOwner_; }

  // ---- Engine-file operations.
  std::string GetFileName() const override { return FileName(); }
  // Opens, checks the signature, version and layout, asks the owner for the
  // password of an encrypted table, loads the descriptors and resets the
  // cache. 12035 for versions 0..5, 12036 for other versions or a foreign
  // digest, 8961 for a header or descriptors that do not describe a sound
  // layout or a file shorter than the records the header counts (in
  // maintenance mode: only a field count above 1024, or a file too short
  // for its descriptors). A failed open leaves the file closed.
  // Nothing happens when the file is open and loaded.
  void Open() override;
  // Writes back what is pending (records, descriptors, header, in that
  // order), then closes and frees the descriptors. A failed write raises and
  // leaves the file open.
  void Close() override;
  // A new, empty file: version 6, the engine's digest, next number 1, no
  // fields (32-byte records), header changed.
  void CreateFile() override;

  // Lenient open for verify and repair: a header whose layout is unsound
  // is loaded as it stands (LayoutSound() false); the cache then works with
  // the record size the layout would have after a repair. Callers check
  // RepairFile's result before they trust field offsets.
  void SetMaintenanceOpen(bool on) { maintenanceOpen_ = on; }
  bool MaintenanceOpen() const { return maintenanceOpen_; }
  bool LayoutSound() const { return layoutSound_; }

  // ---- Buffered-file operations.
  std::unique_ptr<TBuffer> NewBuffer() override;
  // A plain record's clean image is what the file holds; a ciphered one is
  // written only when changed.
  bool BridgesCleanBuffers() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  void CheckTableFull() override;
  std::int32_t GetMaxBuffers() override;
  std::int32_t GetReadAheadLimit() override;
  std::int32_t GetBufferSize() override { return recordSize_; }
  std::int32_t GetPayloadSize() override { return recordSize_; }
  std::int64_t GetFirstBufferOffset() override;
  std::int32_t GetRecentSearchDepth() override { return kDataRecentSearchDepth; }
  std::int32_t GetCacheGrowStep() override { return kDataCacheGrowStep; }
  std::int32_t GetReadAheadCount(ICacheCursor* cursor, std::uint8_t direction) override;
  // Reads and checks the 512 bytes; the header-changed flag is cleared. A
  // header that no longer matches the loaded descriptors raises 8961 and
  // leaves the one in memory as it was.
  void ReadHeader() override;
  // When forced or changed: changed descriptors first, then the header with
  // the update counter + 1 and the last-update time; under ForceBufferFlush
  // everything written before reaches the disk ahead of the header, and the
  // header after it. Whether it wrote.
  bool WriteHeader(bool force) override;
  // Cuts the records off and resets the counters (header changed).
  void EmptyFile() override;
  // Raises 8961 at the first fault (15878 for a locale not installed).
  void VerifyHeader() override;
  // Reports each fault through the log; repairs unless verifyOnly. True
  // when nothing was found.
  bool RepairFile(ITableRepairLog* log, bool verifyOnly) override;

  // The table's flush of this file: dirty records, changed descriptors, a
  // disk flush, the header (when forced or when anything was written), a
  // disk flush. The disk flushes happen when osFlush is set or under
  // ForceBufferFlush. Whether anything was written.
  bool WriteChanges(bool forceHeader, bool osFlush);

  // ---- Field descriptors.
  // Replaces the definitions (an open file with other buffers of another
  // record size writes its dirty records back and empties its cache
  // first). 9492 beyond 1024 fields, 9498 for a 129th BLOB field, 9477 for
  // records over 65534 bytes; nothing changes then.
  void SetFieldDescriptors(const std::vector<FieldDescriptor>& fields);
  void ReadFieldDescriptors();
  // Only when changed: whether it wrote. A table without fields writes
  // nothing (a 0-byte write would cut the file).
  bool WriteFieldDescriptors();
  // Copies name, subtype, description, required, default, minimum and
  // maximum into field n (1-based). 8961 for a field that does not exist;
  // 10000 for a subtype that would change the stored size.
  void UpdateFieldDescriptor(std::int32_t n, const FieldDescriptor& field);
  // Field by position (1-based; -1 RecordID, -2 RecordHash); null when none.
  const FieldDescriptor* GetFieldDescriptor(std::int32_t n) const;
  const FieldDescriptor* FindFieldByNumber(std::int32_t number) const;
  // Letter case ignored; the pseudo fields first.
  const FieldDescriptor* FindFieldByName(const std::string& name) const;
  // -1, -2, the position, or 0 when there is no such field.
  std::int32_t GetFieldPosition(const std::string& name) const;
  const std::vector<FieldDescriptor>& Fields() const { return fields_; }
  bool DescriptorsChanged() const { return descriptorsChanged_; }
  static const FieldDescriptor& RecordIdField();
  static const FieldDescriptor& RecordHashField();

  // ---- Header values.
  // Description cut to 100 characters; header changed.
  void SetTableInfo(std::int32_t localeId, std::uint16_t userMajor, std::uint16_t userMinor,
                    bool encrypted, const TDigest& checkBlock, const std::string& description,
                    std::int32_t indexPageSize, std::int32_t blobBlockSize,
                    std::int32_t lastAutoInc);
  std::int32_t GetRecordCount() const { return header_.RecordCount; }
  void SetRecordCount(std::int32_t count);
  void IncRecordCount();
  void DecRecordCount();  // not below 0
  std::int32_t GetLastRecordID() const { return header_.LastRecordID; }
  void SetLastRecordID(std::int32_t id);
  // The counter + 1 (after 2147483647 comes 1).
  std::int32_t TakeNextRecordID();
  std::int32_t GetLastAutoInc() const { return header_.LastAutoInc; }
  void SetLastAutoInc(std::int32_t value);
  std::int32_t GetLastBlobID() const { return header_.LastBlobID; }
  std::int32_t TakeNextBlobID();
  // The last BLOB id of the header as last read from or written to the
  // file: a value of a higher id was written by a commit that has not
  // published it (yet, or ever: one cut short).
  std::int32_t PublishedLastBlobID() const { return publishedLastBlobID_; }
  // The free-chain head, else the next record number.
  std::int32_t GetFreeRecord() const { return FreeHeadOrNext(); }
  // 0 (empty) or a record number of the file; 8962 otherwise.
  void SetFreeRecord(std::int32_t n);
  std::int32_t GetFieldCount() const { return header_.FieldCount; }
  std::int32_t GetBlobFieldCount() const { return header_.BlobFieldCount; }
  std::int32_t GetRecordSize() const { return recordSize_; }
  std::int32_t GetBlobBlockSize() const { return header_.BlobBlockSize; }
  std::int32_t GetIndexPageSize() const { return header_.IndexPageSize; }
  std::int32_t GetLocaleId() const { return header_.LocaleId; }
  std::uint16_t GetUserMajorVersion() const { return header_.UserMajorVersion; }
  std::uint16_t GetUserMinorVersion() const { return header_.UserMinorVersion; }
  const std::string& GetDescription() const { return header_.Description; }
  bool GetEncrypted() const { return header_.Encrypted; }
  const TDigest& GetPasswordCheck() const { return header_.PasswordCheck; }
  // Date-time of the last header write (the stored value + 693594.0).
  double GetLastUpdated() const { return header_.GetLastUpdated(); }
  std::int32_t GetPhysicalRecordCount() { return GetBufferCount(); }
  bool IsHeaderChanged() const { return headerChanged_; }
  const TableFileHeader& Header() const { return header_; }
  // The 512-byte image as it would be written.
  void CopyHeader(std::uint8_t* out) const;

  // ---- Slots past the count (a commit cut short; repair only).
  // The image of slot n past the header's count as the file holds it
  // (deciphered): false when n is within the count or past the file.
  bool ReadSlotPastCount(std::int32_t n, std::uint8_t* out);
  // Counts the slots up to `count` (never fewer than now); header changed.
  void PublishSlots(std::int32_t count);

  // ---- Free-record chain.
  // A record for a new row: the head of the free chain, checked to be free
  // (8962 otherwise, so a damaged chain never hands out a live record),
  // else a new record at the end. The record comes pinned, in use, with its
  // own number at +1 and dirty; release it with ReleaseBuffer. False when
  // the cursor found the table changed (start again).
  bool AllocRecord(ICacheCursor* cursor, TRecord*& out);
  // Puts a record on the free chain (status 1, link to the old head). A
  // record that is already free raises 8962.
  void FreeRecordSlot(TRecord& record);
  // Walks the free chain, at most one step per record of the file. sound:
  // every record on it is free, its links valid and it ends. False when the
  // cursor found the table changed (start again).
  bool CheckFreeChain(ICacheCursor* cursor, std::int32_t& length, bool& sound);

  // A stand-alone record buffer of this file (not cached).
  std::unique_ptr<TRecord> CreateRecord();

  // ---- Bulk load of a new table.
  // Appends `count` records after the last one straight from their file
  // images (count x record size bytes, each in use with its own number at
  // +1), written in large runs and caching none: the load of a table that
  // no one else uses yet. The header counts them once they are written
  // (changed, published by the next header write, after a disk flush when
  // forced). False, writing nothing, when the images are not what the file
  // holds (an encrypted table), a free chain or a cached buffer past the
  // count stands in the way, or a transaction runs: the caller appends
  // through the cache then. 9479 when they would not fit; a failed write
  // raises with the header unchanged.
  [[nodiscard]] bool AppendRecordImages(const std::uint8_t* images, std::int32_t count);

  // ---- Lock bytes (one try each; the retries are the table's). False for
  // numbers out of range or before the engine has started.
  bool LockRecordByte(std::int32_t n);
  bool UnlockRecordByte(std::int32_t n);
  bool LockAllRecordBytes();
  bool UnlockAllRecordBytes();
  // The record bytes of records first..last this file holds, released in
  // one call (a transaction's kept locks at its end).
  bool UnlockRecordBytesBetween(std::int32_t first, std::int32_t last);
  // Every record byte taken as one lock over the record bytes this file
  // holds already (a transaction widening its record locks), and released
  // again but for the bytes of `records` (ascending), which stay locked one
  // by one. Disk files only.
  bool LockAllRecordBytesOver();
  bool UnlockAllRecordBytesKeeping(const std::vector<std::int32_t>& records);
  bool LockSemaphoreByte(std::int32_t n);
  bool UnlockSemaphoreByte(std::int32_t n);

  // ---- Remote tables.
  // The header, the password (servers of 4.16 on, by their scaled engine
  // version) and the descriptors from a reply. Values of the wrong length
  // raise 15002, a header or descriptors that do not describe a sound
  // layout 8961; nothing changes then.
  void ReadRemoteInfo(IRemoteReply& reply, std::int64_t serverVersion);
  // Physical record count, last auto-increment value, last-update time and
  // record count from a reply (ReadRemoteCounters) or a cursor's kept reply
  // (ReadCursorCounters). Values out of range raise 8961.
  void ReadRemoteCounters(IRemoteReply& reply);
  void ReadCursorCounters(IRemoteReply& reply);

  // ---- Encryption of record images and the descriptor area (the owner's
  // cipher).
  void EncryptBuffer(void* data, std::size_t length) { dataOwner_.EncryptBuffer(data, length); }
  void DecryptBuffer(void* data, std::size_t length) { dataOwner_.DecryptBuffer(data, length); }

  [[noreturn]] void RaiseDataFileError(ErrorCode code, const std::string& fieldName = {}) const;

 private:
  struct LayoutCheck;

  void LoadAfterOpen();
  void ClearState();
  // Decodes and checks a header image; raises (nothing changed) on faults.
  TableFileHeader DecodeHeader(const std::uint8_t* image, bool opening) const;
  void DecodeDescriptors(const std::uint8_t* area, std::size_t count,
                         std::vector<FieldDescriptor>& fields,
                         std::vector<bool>* nameTooLong) const;
  std::int32_t RepairedRecordSize() const;
  // Repair: when the stored record size disagrees with the fields, the
  // descriptors the file holds one after another (each numbered in turn,
  // of a known type) tell whether the field count is what is wrong. Such
  // a count is reported and, when the counted descriptors give the stored
  // record size, mended (header, fields and names reloaded). False when
  // the count disagrees and cannot be mended: records must not be read.
  bool CheckFieldCount(TableFileHeader& header, std::vector<FieldDescriptor>& fields,
                       std::vector<bool>& nameTooLong, bool fix, ITableRepairLog* log);
  bool RunHeaderChecks(TableFileHeader& header, std::vector<FieldDescriptor>& fields,
                       const std::vector<bool>& nameTooLong, std::int64_t fileSize, bool fix,
                       ITableRepairLog* log, bool raiseAtFirst, std::int64_t& cutTo) const;
  void WriteHeaderImage();
  // Cuts off whole or partial slots past the records the header counts.
  void CutUnpublishedSlots();
  void ChangeRecordSize(std::int32_t newSize, std::int32_t newFieldCount);
  void ReadCounters(IRemoteReply& reply);
  void SetHeaderInt(std::int32_t& field, std::int32_t value);
  std::int64_t RecordLockTop() const;

  IDataFileOwner& dataOwner_;
  std::vector<FieldDescriptor> fields_;
  // Set when a stored name's length byte exceeded its room (maintenance).
  std::vector<bool> nameTooLong_;
  std::int32_t recordSize_ = 0;
  bool descriptorsChanged_ = false;
  bool maintenanceOpen_ = false;
  bool layoutSound_ = true;
  std::int32_t publishedLastBlobID_ = 0;
};

}  // namespace korvel
