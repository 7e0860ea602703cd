#pragma once

// The index file of a table (".idx"): a 512-byte header, 32 index
// descriptors of 768 bytes (slot 0 the primary index, 1..30 the secondary
// indexes, 31 the full-text index "Sys Text") and, from offset 25088, the
// index pages. TIndexFile is a buffered file whose buffers are TPage
// objects; the B+tree code works on pages only through the TPage accessors.
//
// On disk leaf entries may be key-compressed (storage/index_page_codec.h);
// in memory every entry of a page has the same size, key size K + 10:
//   key (K) | int32 link | int32 record count | uint8 lead | uint8 trail
// A parameter page (type 4), and a page read for no index (slots 128 and
// 255), holds its payload (page size - 13) as raw bytes.
//
// Page invariants (entry order, packed size, counts) are listed in
// storage/format/index_page_codec.h; TPage::CheckInvariants checks them.
//
// Everything read from the file is checked before use: the header and the
// descriptors on every open and header re-read, each page on every read
// (its counts and packing lengths by the codec, then its links against the
// page and record counts). A fault raises 8961 (header) or 8965 (page).
//
// Writes keep the order that makes a crash harmless: pages and descriptors
// reach the file before the header that publishes them, and when the
// session forces flushing (ForceBufferFlush) they reach the disk first.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/io/buffered_file.h"
#include "storage/format/index_page_codec.h"
#include "storage/table/table_file.h"
#include "storage/table/table_file_context.h"
#include "storage/format/table_format.h"

namespace korvel {

class TIndexFile;

// Clear arguments of GetBuffer that stand for no index: the page is read
// and written as raw bytes.
inline constexpr std::uint8_t kNoIndexSlot = 128;
inline constexpr std::uint8_t kNoIndexSlotAlt = 255;

class TPage : public TBuffer {
 public:
  // A page of the owner, cleared for no index. Stand-alone pages (not in
  // the cache) are made with TIndexFile::CreatePage.
  explicit TPage(TIndexFile& owner);

  TIndexFile& File() const { return file_; }
  // The index slot the page was cleared for (kNoIndexSlot for none) and
  // the parameters of its layout taken from that slot's descriptor.
  std::uint8_t Slot() const { return slot_; }
  const IndexPageParams& Params() const { return params_; }
  // No index parameters: entries are not interpreted.
  bool IsRaw() const { return raw_; }
  std::uint16_t KeySize() const { return params_.KeySize; }

  // ---- Header (setters mark the page dirty).
  std::uint8_t GetPageType() const { return header_.PageType; }
  void SetPageType(std::uint8_t type);  // dirty only on change
  std::uint16_t GetKeyCount() const { return header_.EntryCount; }
  // Resizes the entry area to count x (K + 10) (new entries zero).
  void SetKeyCount(std::uint16_t count);
  std::int32_t GetPriorPage() const { return header_.PriorPage; }
  void SetPriorPage(std::int32_t page);
  std::int32_t GetNextPage() const { return header_.NextPage; }
  void SetNextPage(std::int32_t page);
  std::uint32_t GetPackedSize() const { return packedSize_; }
  const IndexPageHeader& Header() const { return header_; }
  bool IsLeaf() const { return header_.IsLeaf(); }
  bool IsInner() const { return header_.IsInner(); }

  // ---- Entries, numbered from 1. Out-of-range numbers read as nothing
  // (nullptr, 0) and write nothing.
  std::uint8_t* GetEntryKey(std::int32_t n);
  const std::uint8_t* GetEntryKey(std::int32_t n) const;
  void SetEntryKey(std::int32_t n, const std::uint8_t* key);  // K bytes
  std::int32_t GetEntryLink(std::int32_t n) const;
  void SetEntryLink(std::int32_t n, std::int32_t link);
  // Inserts the key (K bytes) as entry p + 1, moving the later entries up;
  // p advances by one. Link and count of the new entry are 0.
  void InsertEntry(const std::uint8_t* key, std::int32_t& p);
  // Removes entry p; p is clamped to the new count.
  void DeleteEntry(std::int32_t& p);

  // Records below an entry: 1 on a leaf page, 0 on an empty page or for a
  // number outside the page, else the stored count.
  std::int32_t GetEntryRecordCount(std::int32_t n) const;
  // Nothing on leaf pages, empty pages or without key counts.
  void SetEntryRecordCount(std::int32_t n, std::int32_t count);
  void IncEntryRecordCount(std::int32_t n);
  void DecEntryRecordCount(std::int32_t n);
  // Leaf: the entry count; inner: the sum of the counts.
  std::int64_t GetTotalRecordCount() const;
  // Leaf: n - 1; inner: the sum of the counts of entries 1..n-1.
  std::int64_t GetRecordsBefore(std::int32_t n) const;

  // Entries a page holds: payload / (K + 8) on inner pages with key counts,
  // else payload / (K + 4).
  std::uint32_t GetCapacity() const;
  // Inner and uncompressed leaf pages: more entries than the capacity;
  // compressed leaf pages: a packed size above the payload.
  bool IsOverfull() const;

  // Keeps the packed size and the lead and trail counts right after entry
  // n was inserted (inserted set) or before it is removed (clear).
  void UpdatePackedSize(std::int32_t n, bool inserted);
  // Whether a compressed leaf would be overfull with `key` inserted after
  // entry p (0: in front), the page left as it is.
  bool WouldOverfillWith(const std::uint8_t* key, std::int32_t p);
  void ComputePackedSize();
  std::uint8_t CommonPrefix(const std::uint8_t* a, const std::uint8_t* b) const;
  std::uint8_t TrailingZeros(const std::uint8_t* key, std::uint8_t lead) const;
  std::uint8_t GetLeadCount(std::int32_t n) const;
  void SetLeadCount(std::int32_t n, std::uint8_t lead);
  std::uint8_t GetTrailCount(std::int32_t n) const;
  void SetTrailCount(std::int32_t n, std::uint8_t trail);

  // Data size = page size - 13 (parameter pages).
  void ResizeToPayload();

  // Throws std::logic_error naming the first page invariant broken (the
  // numbered list in storage/format/index_page_codec.h). For debug builds
  // and tests; a raw page has none.
  void CheckInvariants() const;

  // ---- Buffer operations.
  void Assign(const TBuffer& other) override;
  // Zero data and header; take the parameters of the index slot.
  void Clear(std::uint8_t slot) override;
  // Deciphers the page image when the table is encrypted, checks and
  // unpacks it; 8965 for anything that does not hold.
  void ReadImage(std::uint8_t* image) override;
  // Packs the page (8965 when it does not fit), then enciphers the image
  // when the table is encrypted.
  void WriteImage(std::uint8_t* image) override;

 private:
  std::uint8_t* Entry(std::int32_t n);
  const std::uint8_t* Entry(std::int32_t n) const;
  bool HasCounts() const { return header_.IsInner() && !params_.NoKeyCounts; }
  // 8965 when `count` entries of a page of that type would not fit one
  // buffer (an int32 size); checked before the count changes.
  void CheckEntryArea(std::uint8_t type, std::uint32_t count) const;
  std::span<std::uint8_t> Entries();
  // Allocates, when `bytes` do not fit, the entry area for the most entries
  // the page can hold in memory.
  void ReserveEntryArea(std::size_t bytes);
  void SyncDataSize();

  TIndexFile& file_;
  IndexPageHeader header_;
  IndexPageParams params_;
  std::uint32_t packedSize_ = 0;
  std::uint8_t slot_ = kNoIndexSlot;
  bool raw_ = true;
};

class TIndexFile : public TCipheredTableFile<IndexFileHeader> {
 public:
  TIndexFile(TDataEngine& engine, ITableFileOwner& owner, ITableFileContext& context);
  // Closes (see table_file.h for a failure there).
  ~TIndexFile() override;

  // Open, OpenForRepair, Close, CreateFile, ReadHeader, WriteHeader,
  // EmptyFile, HeaderChanged: as every ciphered table file (table_file.h),
  // with the descriptors after the header on open, written before it, and
  // emptied trees (every root and parameter page 0) on EmptyFile. The
  // buffer size is the table's index page size (1024..16384; 9487 on
  // create), the first page at 25088. A strict open also checks the
  // descriptors against the table's fields; a new file has slot 0 as the
  // RecordID default.

  // ---- Table-file operations.
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  std::int32_t GetMaxBuffers() override;
  std::int32_t GetReadAheadLimit() override { return kIndexReadAheadLimit; }
  std::int32_t GetPayloadSize() override;
  std::int64_t GetFirstBufferOffset() override { return kIndexFirstBufferOffset; }
  std::int32_t GetRecentSearchDepth() override { return kIndexRecentSearchDepth; }
  std::int32_t GetCacheGrowStep() override { return kIndexCacheGrowStep; }
  // 8961 at the first fault (the checks of RepairFile).
  void VerifyHeader() override;
  bool RepairFile(ITableRepairLog* log, bool verifyOnly) override;

  // ---- Pages.
  // The pinned page `number` read for index slot `slot` (see GetBuffer).
  bool GetPage(ICacheCursor* cursor, std::uint8_t slot, std::int32_t number, TPage*& out);
  void ReleasePage(TPage* page) { ReleaseBuffer(page); }
  // A stand-alone page of this file set up for an index slot.
  std::unique_ptr<TPage> CreatePage(std::uint8_t slot);
  // The layout parameters of an index slot (key size 0 for no index).
  IndexPageParams PageParams(std::uint8_t slot) const;
  std::uint32_t PageSize() const { return bufferSize_; }

  // ---- Header values. Setters mark the header changed only on change.
  std::int32_t GetRootPage(std::uint32_t slot) const;
  void SetRootPage(std::uint32_t slot, std::int32_t page);
  std::int32_t GetParamsPage(std::uint32_t slot) const;
  void SetParamsPage(std::uint32_t slot, std::int32_t page);
  // The free-chain head, else the next page number.
  std::int32_t GetFreePage() const { return FreeHeadOrNext(); }
  // A page number equal to the next page number stores an empty chain.
  void SetFreePage(std::int32_t page) { SetFreeHead(page); }
  std::uint8_t GetSecondaryCount() const { return header_.SecondaryCount; }
  void SetSecondaryCount(std::uint8_t count);  // at most 30
  // 0, or 1 to the page count.
  bool IsValidPage(std::int32_t page) const { return IsValidNumber(page); }
  bool HasDefaultPrimary() const { return IsDefaultPrimaryIndex(slots_[0]); }
  bool DescriptorsChanged() const { return descriptorsChanged_; }
  // Moves whenever the descriptors may have changed (read, set, added,
  // deleted, cleared, repaired); never the same for two different sets of
  // descriptors in one process, whichever file held them. What is made
  // from the descriptors (key layouts) is made again when it moved.
  std::uint64_t DescriptorsVersion() const { return descriptorsVersion_; }

  // ---- Descriptors.
  const IndexDescriptor& GetIndexDescriptor(std::uint32_t slot) const;
  // Copies the descriptor into the slot (byte 516 cleared) and empties the
  // slot's tree (root page 0).
  void SetIndexDescriptor(std::uint32_t slot, const IndexDescriptor& index);
  // Overwrites name, key fields and per-field flags, keeping the tree.
  void RedefineIndexFields(std::uint32_t slot, const IndexDescriptor& index);
  // 9993 when a primary index other than the RecordID default exists; 9487
  // for more than 128 key fields or a key too large for the page; 12292 for
  // a BLOB key field; 10023 for a key size that does not match the fields.
  void SetPrimaryIndex(const IndexDescriptor& index);
  // 9487 with 30 secondary indexes or more than 128 key fields; 10010 for
  // an empty name; 10022 for a first character that is not valid or a
  // name over 60 characters; 10027 for a name in use; then as
  // SetPrimaryIndex. Returns the new slot.
  std::uint32_t AddSecondaryIndex(const IndexDescriptor& index);
  // A secondary slot with remove set is taken out (the later ones move
  // down). Otherwise the slot's tree is emptied, and slot 0 becomes the
  // RecordID default.
  void DeleteIndexDescriptor(std::uint32_t slot, bool remove);
  // Among the secondary indexes and the full-text index; names compare
  // trimmed and ignoring case.
  bool IndexNameExists(const std::string& name) const;
  void ReadIndexDescriptors();
  // Only when changed or forced: slots 0..secondary count and 31, the
  // others zeros, flushed under ForceBufferFlush. True when it wrote.
  bool WriteIndexDescriptors(bool force);

  // Remote tables: the header, the descriptors of slots 0 to the secondary
  // count and the full-text descriptor from the server's reply, each one
  // parameter; checked like a file's (8961).
  void ReadRemoteInfo(IRemoteReply& reply);

  // Raises with the table's context.
  [[noreturn]] void RaiseIndexError(ErrorCode code) const { RaiseTableError(code); }

 protected:
  std::uint32_t TakeBufferSize() const override;
  ErrorCode SizeError() const override { return KORVEL_INDEXLIMIT; }
  IndexFileHeader NewHeader() const override;
  bool HeaderSound(const IndexFileHeader& header) const override;
  bool HeaderUsable(const IndexFileHeader& header) const override;
  // The header area runs to the first page: the descriptors are part of it.
  std::int64_t HeaderAreaSize() const override { return kIndexFirstBufferOffset; }
  // A new header (no pages: the trees are rebuilt from the records) with
  // every descriptor the file still holds whole and valid for the table;
  // each definition that cannot be taken back is listed for the repair's
  // report, slot 0 becoming the RecordID default.
  void RecoverLostHeader(bool headerRead) override;
  void LoadAfterHeader() override;
  void WriteBeforeHeader() override;
  void ClearAfterClose() override;
  void ResetAfterCreate() override;
  void ResetAfterEmpty() override;

 private:
  void CheckSlot(std::uint32_t slot) const;
  void CheckNewIndex(const IndexDescriptor& index) const;
  // The checks of VerifyHeader and RepairFile; fixes when `fix` is set.
  bool CheckAndRepair(ITableRepairLog* log, bool fix);

  // A lost header's recovery: whether the header itself was unreadable
  // (else only descriptors were), and the definitions it could not take
  // back, as the repair report names them.
  struct TLostDefinition {
    std::string Text;
    std::string FixedEnding;
  };
  bool headerUnread_ = false;
  std::vector<TLostDefinition> lostDefinitions_;

  IndexDescriptorSet slots_{};
  // The name length bytes as read, to tell names that were too long.
  std::array<std::uint8_t, kIndexSlotCount> storedNameLengths_{};
  bool descriptorsChanged_ = false;
  static std::uint64_t NewDescriptorsVersion();
  void DescriptorsReplaced() { descriptorsVersion_ = NewDescriptorsVersion(); }
  std::uint64_t descriptorsVersion_ = NewDescriptorsVersion();
};

}  // namespace korvel
