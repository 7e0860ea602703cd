// A sound table with one damage each: verify reports exactly the lines
// expected and leaves every file byte for byte as it was; repair reports
// its lines and mends; a second verify finds nothing; every record the
// damage did not touch reads back as it was, and later appends take only
// slots that were free.

#include <algorithm>
#include <functional>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "storage/table/index_file.h"
#include "cursor/maintenance/tests/verify_repair_fixture.h"

namespace korvel::testing {
namespace {

// What a damage may touch in the files.
struct TPatch {
  // A reference to the caller's images, so edits land in memory and reach the disk only when the
  // test calls WriteFiles.
  TFileImages& Files;
  // Extensions that serve as keys into Files: data file, index file and BLOB file.
  std::string Dat, Idx, Blb;
  std::int32_t RecordSize = 0;
  // Byte offset of slot 1 in the data file; Record() counts on from here.
  std::int64_t FirstRecord = 0;
  // Offsets within a record. At NoteOffset the cases below patch a flag byte at +0, the first
  // block number at +1 and the BLOB id at +5.
  std::int32_t NoteOffset = 0;
  std::int32_t IdOffset = 0;
  // Gives the block numbers of a record's note in chain order. It reads the same images the patch
  // edits, so ask for the chain before breaking its links.
  std::function<std::vector<std::int32_t>(std::int32_t)> Chain;
  std::function<std::int32_t(std::int32_t)> NoteId;

  // Slots count from 1, so slot 1 lies at FirstRecord itself and slot 7 six record sizes further
  // on. The product is formed in 64 bits.
  std::size_t Record(std::int32_t n) const {
    return static_cast<std::size_t>(FirstRecord + static_cast<std::int64_t>(n - 1) * RecordSize);
  }
  // Blocks also count from 1 and take 128 bytes after a 512-byte header: block 1 starts at 512,
  // block 3 at 768. The cases patch a block's next link at +4, its used bytes at +8, its BLOB id
  // at +10 and the total size at +14.
  static std::size_t Block(std::int32_t b) { return 512 + static_cast<std::size_t>(b - 1) * 128; }
  // An unknown extension or a start offset past the image throws from at(), which fails the test
  // instead of damaging nothing.
  void I32(const std::string& ext, std::size_t at, std::int32_t value) {
    le::StoreI32(&Files.at(ext).at(at), value);
  }
  // Stored through the signed helper; the cast keeps the 16 bits as they are.
  void U16(const std::string& ext, std::size_t at, std::uint16_t value) {
    le::StoreI16(&Files.at(ext).at(at), static_cast<std::int16_t>(value));
  }
  void Byte(const std::string& ext, std::size_t at, std::uint8_t value) {
    Files.at(ext).at(at) = value;
  }
};

// The cursor damage runs first, then the file damage on top of what it wrote. A case may use one
// or both.
struct TDamageCase {
  const char* Name;
  // Damage done through a cursor on the sound table (may be empty).
  std::function<void(TDataCursor&)> CursorDamage;
  // Damage patched into the files (may be empty).
  std::function<void(TPatch&)> FileDamage;
  // Both lists are compared whole, so the order and the exact wording of the lines count.
  std::vector<std::string> VerifyLines;
  std::vector<std::string> RepairLines;
  // Records (by their Id value) whose content the repair may change or
  // drop; every other record reads back as it was.
  std::set<std::int32_t> Altered;
};

// Uses n both as slot number and as record ID, so it fits only records whose ID still equals their
// slot.
std::string Rec(std::int32_t n) {
  return " for physical record # " + std::to_string(n) + " (logical record ID of " +
         std::to_string(n) + ")";
}
// The form of Rec() that repair prints. Some repair lines below are spelled out instead, because
// they have no space before the parenthesis.
std::string RecFixed(std::int32_t n) {
  return " for physical record # " + std::to_string(n) + " (logical record ID of " +
         std::to_string(n) + "), error fixed";
}
const std::string kIndexesBad = "Indexes do not match record data and are invalid";
// Repair brackets an index rebuild with this line and the next constant; errors met during the
// rebuild come between the two.
const std::string kIndexesFixing =
    "Indexes do not match record data and are invalid, starting to fix indexes";
const std::string kIndexesFixed = "Invalid indexes fixed";

// A broken chain gives two lines for one damage: the fault itself, and then the size mismatch, as
// the note no longer adds up to its stored size.
std::vector<std::string> ChainLines(const std::string& fault, std::int32_t n, bool fixed) {
  auto tail = fixed ? RecFixed(n) : Rec(n);
  return {fault + " in BLOB file" + tail, "BLOB size mismatch in BLOB file" + tail};
}

// The record image of slot n, with its own number in the link.
std::vector<std::uint8_t> SlotImage(TDataCursor& cursor, std::int32_t n) {
  // Sized by the cursor's record size and zero-filled; the copy below takes DataSize() bytes,
  // which must not exceed it.
  std::vector<std::uint8_t> image(cursor.RecordSize(), 0);
  TRecord* record = nullptr;
  if (!cursor.FetchRecord(n, true, record)) throw std::runtime_error("fetch");
  std::memcpy(image.data(), record->Data(), static_cast<std::size_t>(record->DataSize()));
  // The bytes are already copied, so the caller holds no tie to the buffer and can change the
  // image freely.
  cursor.ReleaseRecordBuffer(record);
  return image;
}

// Edits the first leaf page of index `slot` in place (the test table's
// trees are one leaf each).
void EditFirstLeaf(TDataCursor& cursor, std::uint8_t slot, const std::function<void(TPage&)>& edit) {
  TCursorPageStore store(cursor, slot);
  std::int32_t n = store.RootPage();
  // Follows the first entry's link down from the root. The limit of eight levels turns a tree that
  // never reaches a leaf into an exception instead of an endless loop.
  for (int depth = 0; depth < 8; ++depth) {
    TPage* page = nullptr;
    if (!store.FetchPage(n, page)) throw std::runtime_error("fetch page");
    if (page->IsLeaf()) {
      edit(*page);
      // Must be set before the release, or the flush after the damage would have no reason to
      // write the edited page.
      page->SetDirty(true);
      store.ReleasePage(page);
      return;
    }
    // The link is read while the page is still held; after the release the pointer must not be
    // used.
    const std::int32_t down = page->GetEntryLink(1);
    store.ReleasePage(page);
    n = down;
  }
  throw std::runtime_error("no leaf");
}

// Builds the whole list anew on each call. A case's position is its test parameter, so the order
// must be the same every time. Members are given in the order of TDamageCase: name, cursor damage,
// file damage, verify lines, repair lines, altered records.
std::vector<TDamageCase> Cases() {
  std::vector<TDamageCase> cases;
  // Slot 7 takes the record ID of slot 5. No checksum line is expected, and no record counts as
  // altered: record 7 may get a new ID, but its Id value still finds it.
  cases.push_back({"DuplicateRecordId", {},
                   [](TPatch& p) { p.I32(p.Dat, p.Record(7) + 5, 5); },
                   {"Record ID 5 for physical record # 7 is invalid", kIndexesBad},
                   {"Record ID 5 for physical record # 7 is invalid, error fixed", kIndexesFixing,
                    kIndexesFixed},
                   {}});
  // Only the ID is zeroed and the rest of the record stays whole, so repair keeps the record.
  // Compare ZeroedRecordSlot, where the same ID leads to deletion.
  cases.push_back({"RecordIdZero", {},
                   [](TPatch& p) { p.I32(p.Dat, p.Record(2) + 5, 0); },
                   {"Record ID 0 for physical record # 2 is invalid", kIndexesBad},
                   {"Record ID 0 for physical record # 2 is invalid, error fixed", kIndexesFixing,
                    kIndexesFixed},
                   {}});
  // Changes a byte inside the Id field without updating the hash. Record 1 is listed as altered
  // because its Id value, by which the test looks rows up, may itself read differently.
  cases.push_back(
      {"ChangedDataByte", {},
       [](TPatch& p) { p.Byte(p.Dat, p.Record(1) + p.IdOffset + 3, 0x5A); },
       {"Checksum for physical record # 1 (logical record ID of 1) is invalid and the data is "
        "most likely corrupted"},
       {"Checksum for physical record # 1 (logical record ID of 1) is invalid and the data is "
        "most likely corrupted, error fixed"},
       {1}});
  // Block 5000 lies beyond the BLOB file. Record 1 stays in the table but may lose its note, hence
  // its place in the altered set.
  cases.push_back(
      {"BlobPastBlockCount", {},
       [](TPatch& p) { p.I32(p.Dat, p.Record(1) + p.NoteOffset + 1, 5000); },
       {"Invalid BLOB offset into BLOB file for physical record # 1 (logical record ID of 1)"},
       {"Invalid BLOB offset into BLOB file for physical record # 1(logical record ID of 1), "
        "error fixed"},
       {1}});
  // The flag goes to 0 while block number and BLOB id stay behind, so the field is marked null and
  // yet still points to a chain.
  cases.push_back(
      {"BlobWithNullFlag", {}, [](TPatch& p) { p.Byte(p.Dat, p.Record(2) + p.NoteOffset, 0); },
       {"Invalid BLOB offset into BLOB file for physical record # 2 (logical record ID of 2)"},
       {"Invalid BLOB offset into BLOB file for physical record # 2(logical record ID of 2), "
        "error fixed"},
       {2}});
  // No record is listed as altered: repair has to clear the claim of slot 4 without freeing or
  // changing the chain that record 5 still uses.
  cases.push_back(
      {"BlobInDeletedRecord", {},
       [](TPatch& p) {
         // The deleted record claims record 5's chain, in use under its id.
         p.I32(p.Dat, p.Record(4) + p.NoteOffset + 1, p.Chain(5).at(0));
         // The id is copied along with the block number, so an id comparison alone cannot expose
         // the false claim.
         p.I32(p.Dat, p.Record(4) + p.NoteOffset + 5, p.NoteId(5));
       },
       {"Invalid BLOB offset into BLOB file for physical record # 4 (logical record ID of 4)"},
       {"Invalid BLOB offset into BLOB file for physical record # 4(logical record ID of 4), "
        "error fixed"},
       {}});
  // Patches the second block of record 8's note, whose chain is long enough to have a third. The
  // damage is thus found in the middle of a walk, not at its start.
  cases.push_back({"BlockUsedBytes", {},
                   [](TPatch& p) { p.U16(p.Blb, TPatch::Block(p.Chain(8).at(1)) + 8, 100); },
                   ChainLines("Invalid block size", 8, false),
                   ChainLines("Invalid block size", 8, true), {8}});
  // The second block now leads to block 5000, outside the file, so what follows it can't be
  // reached and the note may be cut short.
  cases.push_back({"BlockNextLink", {},
                   [](TPatch& p) { p.I32(p.Blb, TPatch::Block(p.Chain(8).at(1)) + 4, 5000); },
                   ChainLines("Invalid intra-block pointer", 8, false),
                   ChainLines("Invalid intra-block pointer", 8, true), {8}});
  cases.push_back({"BlockLoop", {},
                   [](TPatch& p) {
                     // The third block is linked back to the second: a walk goes first, second,
                     // third, second and would never end unless visited blocks are noticed.
                     const auto chain = p.Chain(8);
                     p.I32(p.Blb, TPatch::Block(chain.at(2)) + 4, chain.at(1));
                   },
                   ChainLines("Recursive intra-block pointer", 8, false),
                   ChainLines("Recursive intra-block pointer", 8, true), {8}});
  // Only the stored total in the first block is wrong and the chain is intact. Record 8 is not
  // listed as altered, so repair must correct the size and keep the whole note.
  cases.push_back({"BlobTotalSize", {},
                   [](TPatch& p) { p.I32(p.Blb, TPatch::Block(p.Chain(8).at(0)) + 14, 500); },
                   {"BLOB size mismatch in BLOB file" + Rec(8)},
                   {"BLOB size mismatch in BLOB file" + RecFixed(8)},
                   {}});
  // The third block carries BLOB id 777 instead of the note's own. A block of another BLOB is
  // reported with the same text as a link out of range.
  cases.push_back({"ForeignBlobId", {},
                   [](TPatch& p) { p.I32(p.Blb, TPatch::Block(p.Chain(8).at(2)) + 10, 777); },
                   ChainLines("Invalid intra-block pointer", 8, false),
                   ChainLines("Invalid intra-block pointer", 8, true), {8}});
  cases.push_back({"MissingIndexKey",
                   [](TDataCursor& cursor) {
                     // The key is built from the record's current image, so it matches the stored
                     // entry and the delete finds it. The record itself stays, and the rebuild can
                     // restore the entry.
                     TCursorIndexKeys keys(cursor);
                     const auto image = SlotImage(cursor, 5);
                     std::vector<std::uint8_t> key(kKeyBufferSize, 0);
                     keys.BuildKey(2, image.data(), key.data());
                     keys.DeleteKey(2, key.data());
                   },
                   {},
                   {kIndexesBad},
                   {kIndexesFixing, kIndexesFixed},
                   {}});
  // Leaf entries that no longer stand for their records, the key counts
  // left right: each is a fault of the index alone.
  cases.push_back({"IndexEntryNamesAnotherRecord",
                   [](TDataCursor& cursor) {
                     // Entries 1 and 2 now name the same record under different keys. The number
                     // of entries is unchanged, so a count alone would not show it.
                     EditFirstLeaf(cursor, 1, [](TPage& page) {
                       page.SetEntryLink(1, page.GetEntryLink(2));
                     });
                   },
                   {},
                   {kIndexesBad},
                   {kIndexesFixing, kIndexesFixed},
                   {}});
  cases.push_back({"IndexEntryNamesADeletedSlot",
                   [](TDataCursor& cursor) {
                     // Slot 4 is inside the file but deleted, so checking the link's range is not
                     // enough.
                     EditFirstLeaf(cursor, 2, [](TPage& page) { page.SetEntryLink(1, 4); });
                   },
                   {},
                   {kIndexesBad},
                   {kIndexesFixing, kIndexesFixed},
                   {}});
  cases.push_back({"IndexEntryNamesASlotPastTheRecords",
                   [](TDataCursor& cursor) {
                     // The table has eight slots, so link 9 is the first one out of range.
                     EditFirstLeaf(cursor, 0, [](TPage& page) { page.SetEntryLink(3, 9); });
                   },
                   {},
                   {kIndexesBad},
                   {kIndexesFixing, kIndexesFixed},
                   {}});
  cases.push_back({"IndexEntryRepeatedInPlaceOfAnother",
                   [](TDataCursor& cursor) {
                     // Record 1 twice, record 2 not at all: as many entries
                     // as records.
                     EditFirstLeaf(cursor, 0, [](TPage& page) {
                       // Copied out of the page before the page is written to.
                       const std::vector<std::uint8_t> key(page.GetEntryKey(1),
                                                           page.GetEntryKey(1) + page.KeySize());
                       page.SetEntryKey(2, key.data());
                       page.SetEntryLink(2, page.GetEntryLink(1));
                       // Needed after a key is replaced; the cases that change only links leave it
                       // out.
                       page.ComputePackedSize();
                     });
                   },
                   {},
                   {kIndexesBad},
                   {kIndexesFixing, kIndexesFixed},
                   {}});
  cases.push_back({"IndexEntryKeyChanged",
                   [](TDataCursor& cursor) {
                     // The last Code key says 9 for record 8: still in order.
                     EditFirstLeaf(cursor, 1, [](TPage& page) {
                       // The last entry is chosen because raising its key cannot break the order
                       // towards a following one.
                       const std::int32_t last = page.GetKeyCount();
                       std::vector<std::uint8_t> key(page.GetEntryKey(last),
                                                     page.GetEntryKey(last) + page.KeySize());
                       // Raises the last byte of the key, turning 8 into 9 with no carry into the
                       // other bytes.
                       key.back() = static_cast<std::uint8_t>(key.back() + 1);
                       page.SetEntryKey(last, key.data());
                       page.ComputePackedSize();
                     });
                   },
                   {},
                   {kIndexesBad},
                   {kIndexesFixing, kIndexesFixed},
                   {}});
  cases.push_back({"UniqueIndexDuplicate",
                   [](TDataCursor& cursor) {
                     // Record 7 takes record 5's code behind the indexes' back.
                     auto image = SlotImage(cursor, 7);
                     // Field 3 is Code, on which the unique index is built; record 5 already holds
                     // this value.
                     const std::int32_t code = 5;
                     cursor.SetFieldValue(3, image.data(), false, true, &code);
                     // With the hash brought up to date the record passes its checksum, so the
                     // stale index is the only fault verify can see. The clash itself shows up
                     // when repair rebuilds the keys: record 5 stays and record 7 is deleted.
                     TDataCursor::SetRecordHash(image.data(), cursor.ComputeRecordHash(image.data()));
                     TRecord* record = nullptr;
                     if (!cursor.FetchRecord(7, false, record)) throw std::runtime_error("fetch");
                     std::memcpy(record->Data(), image.data(),
                                 static_cast<std::size_t>(record->DataSize()));
                     // Marks the buffer for the flush that follows the damage. No index call is
                     // made, so the index still holds the old code.
                     record->SetDirty(true);
                     cursor.ReleaseRecordBuffer(record);
                   },
                   {},
                   {kIndexesBad},
                   {kIndexesFixing,
                    "Error rebuilding index keys" + Rec(7) +
                        ", error fixed but physical record deleted",
                    kIndexesFixed},
                   {7}});
  // Records up to ID 8 exist, so a next ID of 3 would hand out IDs already in use. The line quotes
  // the stored value, not the corrected one.
  cases.push_back({"LastRecordIdTooLow", {},
                   [](TPatch& p) { p.I32(p.Dat, 33, 3); },
                   {"Invalid next available record ID of 3"},
                   {"Invalid next available record ID of 3, error fixed"},
                   {}});
  cases.push_back({"AutoIncrementTooLow", {},
                   [](TPatch& p) { p.I32(p.Dat, 37, 2); },
                   {"Invalid next available auto-increment value of 2"},
                   {"Invalid next available auto-increment value of 2, error fixed"},
                   {}});
  // The header claims two records where six are live. This total excludes deleted slots, unlike
  // the physical count at offset 29.
  cases.push_back({"RecordCountTooLow", {},
                   [](TPatch& p) { p.I32(p.Dat, 41, 2); },
                   {"Invalid total record count of 2"},
                   {"Invalid total record count of 2, error fixed"},
                   {}});
  // The one case that uses both steps: the cursor first makes the table store its own parameters,
  // then the patch corrupts the page they were written to.
  cases.push_back({"TextIndexParameters",
                   [](TDataCursor& cursor) {
                     // Parameters of its own, so that the table has their pages.
                     TLocaleStringList words;
                     words.Add("common");
                     cursor.SetTextIndexParams(&words, cursor.GetTextIndexSpaceChars(),
                                               cursor.GetTextIndexIncludeChars());
                     cursor.WriteTextIndexParams();
                   },
                   [](TPatch& p) {
                     // The header slot at 162 + 4 * 31 = 286 holds the page number of the
                     // parameters.
                     const std::int32_t page = le::LoadI32(&p.Files.at(p.Idx).at(162 + 4 * 31));
                     // A failed ASSERT leaves only this lambda; the test body goes on and fails at
                     // its later checks too.
                     ASSERT_GT(page, 0);
                     // Pages count from 1 and take 4096 bytes from offset 25088 on: page 1 starts
                     // at 25088, page 2 at 29184.
                     p.Byte(p.Idx, 25088 + static_cast<std::size_t>(page - 1) * 4096, 2);
                   },
                   {"Invalid or corrupt text indexing parameters in index", kIndexesBad},
                   {"Invalid or corrupt text indexing parameters in index, error fixed",
                    kIndexesFixing, kIndexesFixed},
                   {}});
  // Ten bytes of value 7 after the last record. The live records keep their places, so none may
  // change.
  cases.push_back({"TrailingPartialRecord", {},
                   [](TPatch& p) { p.Files.at(p.Dat).resize(p.Files.at(p.Dat).size() + 10, 7); },
                   {"Physical records not aligned on even record size boundaries"},
                   {"Physical records not aligned on even record size boundaries, error fixed"},
                   {}});
  // The head of the free list names slot 99, far past the eight that exist.
  cases.push_back({"FreeRecordPointer", {},
                   [](TPatch& p) { p.I32(p.Dat, 25, 99); },
                   {"Invalid next free record pointer"},
                   {"Invalid next free record pointer, error fixed"},
                   {}});
  // Field descriptors start at 512 and take 768 bytes each, so field 2 begins at 1280; clearing
  // its byte 2 makes the name blank.
  cases.push_back({"BlankFieldName", {},
                   [](TPatch& p) { p.Byte(p.Dat, 512 + 768 + 2, 0); },
                   {"Invalid field name (blank) for field # 2 in table header"},
                   {"Invalid field name (blank) for field # 2 in table header, error fixed"},
                   {}});
  // Field 3, Code, has its descriptor at 512 + 768 * 2 = 2048; the decimals byte is at 2216.
  cases.push_back({"FieldDecimals", {},
                   [](TPatch& p) { p.Byte(p.Dat, 512 + 768 * 2 + 168, 2); },
                   {"Invalid field decimals for field Code in table header"},
                   {"Invalid field decimals for field Code in table header, error fixed"},
                   {}});
  // The header counts more slots than the file holds. The reverse, a count below the file, is
  // RecordCountBelowTheFile, where a record is lost.
  cases.push_back({"PhysicalRecordCount", {},
                   [](TPatch& p) { p.I32(p.Dat, 29, 12); },
                   {"Physical record count not correct"},
                   {"Physical record count not correct, error fixed"},
                   {}});
  // A zeroed slot reads as in use: its id (0) was never handed out and its
  // bytes do not match their hash, so it is no record and leaves the table.
  cases.push_back({"ZeroedRecordSlot", {},
                   [](TPatch& p) {
                     auto& bytes = p.Files.at(p.Dat);
                     // Clears the slot from its first byte to its last, the deleted mark included.
                     // With record 2 gone five records are left, which makes the stored total of 6
                     // wrong as well.
                     std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(p.Record(2)),
                                 p.RecordSize, 0);
                   },
                   {"Record ID 0 for physical record # 2 is invalid", kIndexesBad,
                    "Invalid total record count of 6"},
                   {"Record ID 0 for physical record # 2 is invalid, error fixed but physical "
                    "record deleted",
                    kIndexesFixing, kIndexesFixed, "Invalid total record count of 6, error fixed"},
                   {2}});
  // The record after the published count verifies whole (an id the header
  // handed out, its hash, its note), yet no published header counts it: a
  // repair never makes it a record of the table, and says so.
  cases.push_back({"RecordCountBelowTheFile", {},
                   [](TPatch& p) { p.I32(p.Dat, 29, 8); },
                   {kIndexesBad, "Invalid total record count of 6"},
                   {"Physical record # 8 (logical record ID of 8) lies past the published "
                    "record count and was never committed, record dropped",
                    kIndexesFixing, kIndexesFixed, "Invalid total record count of 6, error fixed"},
                   {8}});
  // The largest 32-bit value: adding one to it, or sizing a buffer by it, would overflow, so the
  // checks must first hold it against the file's length.
  cases.push_back({"IndexPageCountAtTheTop", {},
                   [](TPatch& p) { p.I32(p.Idx, 29, 0x7FFFFFFF); },
                   {"Physical index page count not correct", kIndexesBad},
                   {"Physical index page count not correct, error fixed", kIndexesFixing,
                    kIndexesFixed},
                   {}});
  cases.push_back({"IndexFreeChainOnAPageInUse", {},
                   [](TPatch& p) {
                     // The root page number of an index, read from the header; the patch makes
                     // this page the head of the free chain. Taking a free page would then
                     // overwrite a live tree.
                     const std::int32_t root = le::LoadI32(&p.Files.at(p.Idx).at(34));
                     ASSERT_GT(root, 0);
                     p.I32(p.Idx, 25, root);
                   },
                   {"Invalid free index page chain", kIndexesBad},
                   {"Invalid free index page chain, error fixed", kIndexesFixing, kIndexesFixed},
                   {}});
  // The descriptors in the file give the stored record size: the count is
  // mended and no record is read with the wrong layout. Verify, which
  // changes nothing, also meets the indexes' fields missing.
  cases.push_back({"FieldCountTwo", {}, [](TPatch& p) { p.U16(p.Dat, 47, 2); },
                   {"Invalid field count in table header", "Invalid field number 3 in index ByCode",
                    "Invalid key size of 0 for index ByCode"},
                   {"Invalid field count in table header, error fixed"},
                   {}});
  // With no fields, ByName and the text index lose their fields too, not only ByCode. Repair
  // prints no index line: once the count is mended the definitions fit again and nothing needs a
  // rebuild.
  cases.push_back({"FieldCountZero", {}, [](TPatch& p) { p.U16(p.Dat, 47, 0); },
                   {"Invalid field count in table header", "Invalid field number 3 in index ByCode",
                    "Invalid key size of 0 for index ByCode",
                    "Invalid field number 2 in index ByName", "Invalid key size of 0 for index ByName",
                    "Invalid index definition for index Sys Text"},
                   {"Invalid field count in table header, error fixed"},
                   {}});
  return cases;
}

// The parameter is an index into Cases(), not the case itself.
class DamagedTableTest : public ::testing::TestWithParam<std::size_t>,
                         protected VerifyRepairFixture {};

TEST_P(DamagedTableTest, VerifyReportsRepairMendsAndTheTableStaysUsable) {
  // Taken by copy, because Cases() returns a temporary that is gone after this statement.
  const TDamageCase damage = Cases().at(GetParam());
  SCOPED_TRACE(damage.Name);
  MakeSoundTable();
  if (damage.CursorDamage) {
    auto cursor = OpenTable();
    cursor->BeginWriteLock();
    damage.CursorDamage(*cursor);
    // The changes must be on disk before the cursor closes, since the file images are read from
    // there next.
    cursor->FlushBuffers({.IndexChanged = true, .DataChanged = true});
    cursor->EndWriteLock();
    cursor->CloseCursor();
  }
  // Read after the cursor damage, so that a file patch builds on it and WriteFiles does not undo
  // it.
  TFileImages files = Files();
  if (damage.FileDamage) {
    // Both lambdas hold the images by reference and see patches already made.
    TPatch patch{files, DataExt(), IndexExt(), BlobExt(), recordSize_, firstRecord_,
                 noteOffset_, idOffset_,
                 [&](std::int32_t n) { return NoteChain(files, n); },
                 [&](std::int32_t n) { return NoteId(files, n); }};
    damage.FileDamage(patch);
    WriteFiles(files);
  }
  // Read back from disk as the baseline for the check that verify writes nothing.
  const TFileImages damaged = Files();

  // True asks for a verify, false for a repair.
  const TVerifyRun verify = RunCheck(true);
  EXPECT_FALSE(verify.Result);
  EXPECT_EQ(verify.Lines, damage.VerifyLines);
  EXPECT_TRUE(Files() == damaged) << "verify changed the files";

  const TVerifyRun repair = RunCheck(false);
  // Repair returns false although it mended everything: the result tells whether damage was found.
  // Only the next verify shows that the table is sound.
  EXPECT_FALSE(repair.Result);
  EXPECT_EQ(repair.Lines, damage.RepairLines);

  const TVerifyRun again = RunCheck(true);
  EXPECT_TRUE(again.Result);
  EXPECT_EQ(again.Lines, std::vector<std::string>{});

  // Every record the damage left alone reads back as it was (found by its
  // Id value: a repair may give a record a new RecordID).
  std::map<std::int32_t, TRowSeen> byId;
  // Rows with the same Id value fall into one entry.
  for (const auto& [recordId, row] : Rows()) byId[row.Id] = row;
  // The live records of the sound table; 4 and 6 are not among them.
  for (const std::int32_t i : {1, 2, 3, 5, 7, 8}) {
    if (damage.Altered.contains(i)) continue;
    ASSERT_TRUE(byId.contains(i)) << "record " << i << " is gone";
    EXPECT_EQ(byId[i], Expected(i)) << "record " << i;
  }
  // No deleted record came back.
  EXPECT_LE(byId.size(), 6u);

  // Appends take free slots or new ones, never a live record's.
  auto cursor = OpenTable();
  // Filled by a full scan before the first append, as the slots in use after the repair depend on
  // the damage.
  std::set<std::int32_t> liveSlots;
  std::vector<std::uint8_t> record(cursor->RecordSize());
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == KORVEL_NONE)
    liveSlots.insert(cursor->PhysicalRecordNumber());
  const std::int32_t before = cursor->GetRecordCount();
  // Where all six records survive in eight slots, three appends are more than the free slots can
  // hold, so at least one must extend the file.
  for (const std::int32_t i : {20, 21, 22}) {
    AppendRow(*cursor, i);
    EXPECT_FALSE(liveSlots.contains(cursor->PhysicalRecordNumber()))
        << "an append took live slot " << cursor->PhysicalRecordNumber();
    // Added at once, so that a later append may not take the slot of an earlier one either.
    liveSlots.insert(cursor->PhysicalRecordNumber());
  }
  EXPECT_EQ(cursor->GetRecordCount(), before + 3);
  cursor->CloseCursor();
  // Run after the cursor is closed: the appends, too, must leave indexes, counts and chains that
  // verify accepts.
  const TVerifyRun last = RunCheck(true);
  EXPECT_TRUE(last.Result);
  EXPECT_EQ(last.Lines, std::vector<std::string>{});
  const auto rows = Rows();
  for (const std::int32_t i : {20, 21, 22}) {
    bool found = false;
    // Compares whole rows and ignores the record ID, which the table assigns itself.
    for (const auto& [recordId, row] : rows) found = found || row == Expected(i);
    EXPECT_TRUE(found) << "appended record " << i;
  }
}

// GoogleTest needs names that are unique and made of letters, digits or underscores, so a case's
// Name must keep to that.
std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info) {
  return Cases().at(info.param).Name;
}

// Range excludes its end, so the indexes run from 0 to the last case; a case added to Cases()
// becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(OneDamageEach, DamagedTableTest,
                         ::testing::Range<std::size_t>(0, Cases().size()), CaseName);

}  // namespace
}  // namespace korvel::testing
