/*
 * Keeps a table's index file: B-tree pages held in memory as fixed-size entries, and the
 * descriptors and header values that say how those pages are laid out. A page takes its layout
 * from its slot's descriptor when it is cleared; reading then deciphers, unpacks and checks the
 * image, edits mark the page dirty, and writing packs and enciphers it again. Slot 0 is the
 * primary index, the slots after it are the secondary ones, and one more slot is for full text.
 * Changes to definitions and root pointers stay in memory behind two changed flags, and changed
 * descriptors are written ahead of the header that counts them.
 */
#include "storage/table/index_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/char_classes.h"
#include "foundation/locale_collation.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"

namespace korvel {

namespace {

// Strips spaces and leaves tabs and other white space alone. "  AB " gives first = 2 and last = 3,
// so two characters from position 2; a text of blanks gives an empty string.
std::string TrimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Cuts from the end, so a full-length name that was given a leading underscore loses its last
// character.
std::string CutName(std::string name) {
  if (name.size() > kIndexNameLength) name.resize(kIndexNameLength);
  return name;
}

// The size comes in as int64 so that the context's signed setting and the unsigned buffer size are
// both compared without wrapping; a negative setting fails the lower bound.
bool ValidPageSize(std::int64_t size) {
  return size >= kMinIndexPageSize && size <= kMaxIndexPageSize;
}

// Field numbers start at 1, so number 3 is first looked for at position 2. The scan behind that
// finds fields whose number and position have drifted apart. Null is returned for 0, negative and
// unknown numbers.
const FieldDescriptor* FindTableField(std::span<const FieldDescriptor> fields,
                                      std::int16_t number) {
  if (number <= 0) return nullptr;
  const auto i = static_cast<std::size_t>(number - 1);
  if (i < fields.size() && fields[i].Number == number) return &fields[i];
  for (const FieldDescriptor& field : fields) {
    if (field.Number == number) return &field;
  }
  return nullptr;
}

// Bytes of one key field in a key (null-flag byte included), 0 when the
// number names no field that can be keyed.
std::uint32_t KeyFieldBytes(std::span<const FieldDescriptor> fields, std::int16_t number) {
  // Both figures count the null-flag byte: 4 + 1 for the record id and 16 + 1 for the hash.
  if (number == kRecordIdFieldNumber) return 5;
  if (number == kRecordHashFieldNumber) return 17;
  const FieldDescriptor* field = FindTableField(fields, number);
  if (field == nullptr || field->DataType == field_type::kBlob) return 0;
  const std::uint32_t size = FieldKeySize(field->DataType, field->SubType, field->DeclaredSize);
  // A type without a key size must give 0 and not 1, since CheckAndRepair takes 0 to mean that the
  // field cannot be in a key.
  return size == 0 ? 0 : size + 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// TPage

TPage::TPage(TIndexFile& owner) : TBuffer(owner), file_(owner) {
  // Just the page size is set here; key size, compression and the rest of the layout come from the
  // slot when Clear() runs.
  params_.PageSize = owner.PageSize();
}

// The span covers the bytes in use, not the reserved area. It is stale once the count changes,
// because SyncDataSize() may move the buffer.
std::span<std::uint8_t> TPage::Entries() {
  return {Data(), static_cast<std::size_t>(DataSize())};
}

// The data size is an int32, so a count that needs more bytes than that is refused. Callers ask
// before they change the header, which leaves the page as it was when the count is rejected.
void TPage::CheckEntryArea(std::uint8_t type, std::uint32_t count) const {
  if (raw_ || type == kPageParams) return;
  // A valid key keeps even 65535 entries far below this; only descriptors
  // nobody has checked yet (a file opened for repair) get here.
  const std::uint64_t bytes = std::uint64_t{count} * params_.EntrySize();
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    file_.RaiseBuffersCorrupt();
  }
}

void TPage::ReserveEntryArea(std::size_t bytes) {
  if (bytes <= static_cast<std::size_t>(AllocatedSize())) return;
  // Room for every entry the page can hold in memory (one over what fits,
  // before a split) at once, so a page buffer is allocated once and kept
  // through recycling, reads and inserts.
  const std::size_t most =
      std::max(bytes, (std::size_t{MaxPageEntries(params_)} + 1) * params_.EntrySize());
  const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // Only what the data holds is kept: SyncDataSize zeroes each growth.
  Reserve(static_cast<std::int32_t>(std::min(most, limit)));
}

// Makes the data size follow the entry count, so the count has to be set first. With 20-byte
// entries, going from 3 to 5 makes the size 100 and zeroes bytes 60 to 99; going down just lowers
// the size. Pointers from Data() or Entry() taken before a growth must be fetched again.
void TPage::SyncDataSize() {
  if (raw_ || header_.PageType == kPageParams) return;
  const std::int64_t wanted = static_cast<std::int64_t>(header_.EntryCount) *
                              static_cast<std::int64_t>(params_.EntrySize());
  const std::int32_t old = DataSize();
  ReserveEntryArea(static_cast<std::size_t>(wanted));
  SetDataSize(static_cast<std::int32_t>(wanted));
  if (wanted > old) std::memset(Data() + old, 0, static_cast<std::size_t>(wanted - old));
}

std::uint8_t* TPage::Entry(std::int32_t n) {
  return const_cast<std::uint8_t*>(static_cast<const TPage*>(this)->Entry(n));
}

// Entries are numbered from 1: with 20-byte entries, number 3 starts at byte 40. Null is the
// answer for a raw or parameter page and for a number out of range, and the getters and setters
// built on this turn it into 0 or no change.
const std::uint8_t* TPage::Entry(std::int32_t n) const {
  if (raw_ || header_.PageType == kPageParams || n < 1 || n > header_.EntryCount) return nullptr;
  const std::size_t size = params_.EntrySize();
  // The count alone is not relied on: an entry must also lie wholly inside the data the page
  // really holds.
  if (static_cast<std::size_t>(n) * size > static_cast<std::size_t>(DataSize())) return nullptr;
  return Data() + static_cast<std::size_t>(n - 1) * size;
}

void TPage::SetPageType(std::uint8_t type) {
  if (header_.PageType == type) return;
  CheckEntryArea(type, header_.EntryCount);
  // The type is stored before the sync, which looks at it: towards kPageParams the sync does
  // nothing and the bytes stay, away from it the area is sized by the count.
  header_.PageType = type;
  // Leaving the raw parameter layout: the entry area follows the count again.
  SyncDataSize();
  SetDirty(true);
}

// Lowering the count drops entries from the end, raising it adds zeroed ones. packedSize_ is left
// alone here, as it is in InsertEntry() and DeleteEntry(); UpdatePackedSize() or
// ComputePackedSize() brings it up to date.
void TPage::SetKeyCount(std::uint16_t count) {
  CheckEntryArea(header_.PageType, count);
  header_.EntryCount = count;
  SyncDataSize();
  SetDirty(true);
}

void TPage::SetPriorPage(std::int32_t page) {
  header_.PriorPage = page;
  SetDirty(true);
}

void TPage::SetNextPage(std::int32_t page) {
  header_.NextPage = page;
  SetDirty(true);
}

std::uint8_t* TPage::GetEntryKey(std::int32_t n) {
  return Entry(n);
}

const std::uint8_t* TPage::GetEntryKey(std::int32_t n) const {
  return Entry(n);
}

void TPage::SetEntryKey(std::int32_t n, const std::uint8_t* key) {
  std::uint8_t* entry = Entry(n);
  if (entry == nullptr || key == nullptr) return;
  // The key may come from this same page and overlap the entry, hence the move instead of a copy.
  // The link and the other bytes behind the key are kept.
  std::memmove(entry, key, params_.KeySize);
  SetDirty(true);
}

std::int32_t TPage::GetEntryLink(std::int32_t n) const {
  const std::uint8_t* entry = Entry(n);
  return entry == nullptr ? 0 : EntryLink(entry, params_.KeySize);
}

void TPage::SetEntryLink(std::int32_t n, std::int32_t link) {
  std::uint8_t* entry = Entry(n);
  if (entry == nullptr) return;
  // The namespace is spelled out because the member of the same name would hide the free function
  // that does the storing.
  korvel::SetEntryLink(entry, params_.KeySize, link);
  SetDirty(true);
}

// Inserts behind entry p and leaves p on the new entry. With 5 entries and p = 2, entries 3 to 5
// move up by one and the key becomes entry 3, with p = 3. A p outside 0 to the count is clamped: 0
// puts the key first, the count puts it last. The caller has to set the link and any record count
// afterwards.
void TPage::InsertEntry(const std::uint8_t* key, std::int32_t& p) {
  if (raw_ || header_.PageType == kPageParams || key == nullptr) file_.RaiseBuffersCorrupt();
  // The count is 16 bits wide, so one more than 65535 would wrap to 0 and the page would lose its
  // entries.
  if (header_.EntryCount == std::numeric_limits<std::uint16_t>::max()) file_.RaiseBuffersCorrupt();
  const std::int32_t count = header_.EntryCount;
  CheckEntryArea(header_.PageType, static_cast<std::uint32_t>(count) + 1);
  p = std::clamp(p, 0, count);
  const std::size_t size = params_.EntrySize();
  const std::uint16_t k = params_.KeySize;
  // A key inside this page's own entry area moves with it (and with the
  // area, should it grow): it is found again by its offset, not copied.
  const auto at = reinterpret_cast<std::uintptr_t>(key);
  // The addresses are compared as integers because an order between pointers into unrelated blocks
  // is not defined by the language.
  const auto begin = reinterpret_cast<std::uintptr_t>(Data());
  const bool inside = at >= begin && at < begin + static_cast<std::size_t>(DataSize());
  std::size_t offset = inside ? at - begin : 0;
  header_.EntryCount = static_cast<std::uint16_t>(count + 1);
  SyncDataSize();
  // The base is fetched again after the sync, since growing the area may have moved it.
  std::uint8_t* base = Data();
  std::memmove(base + (p + 1) * size, base + p * size, (count - p) * size);
  std::uint8_t* entry = base + p * size;
  if (inside) {
    // The shift above has moved the entries from p on up by one entry. With 20-byte entries and p
    // = 2, a key that was at offset 60 is now at 80, while one at offset 20 has not moved.
    if (offset >= static_cast<std::size_t>(p) * size) offset += size;
    std::memmove(entry, base + offset, k);
  } else {
    std::memcpy(entry, key, k);
  }
  // Clears the bytes behind the key; the shift has left those of the entry that stood here before.
  std::memset(entry + k, 0, size - k);
  ++p;
  SetDirty(true);
}

// Removes entry p and leaves p on the entry that took its place, or on the last one when the end
// was removed: of 5 entries, deleting number 3 keeps p = 3 and deleting number 5 gives 4. Removing
// the sole entry gives 0. A p that names no entry changes nothing.
void TPage::DeleteEntry(std::int32_t& p) {
  const std::int32_t count = header_.EntryCount;
  if (raw_ || header_.PageType == kPageParams || p < 1 || p > count) return;
  const std::size_t size = params_.EntrySize();
  std::uint8_t* base = Data();
  std::memmove(base + (p - 1) * size, base + p * size, (count - p) * size);
  header_.EntryCount = static_cast<std::uint16_t>(count - 1);
  SyncDataSize();
  p = std::min(p, count - 1);
  SetDirty(true);
}

std::int32_t TPage::GetEntryRecordCount(std::int32_t n) const {
  const std::uint8_t* entry = Entry(n);
  if (entry == nullptr) return 0;
  // A leaf entry stands for one record, so it needs no stored count; an inner entry carries the
  // count of what lies below it.
  if (header_.IsLeaf()) return 1;
  return EntryRecordCount(entry, params_.KeySize);
}

void TPage::SetEntryRecordCount(std::int32_t n, std::int32_t count) {
  // Pages without a count field are skipped, because writing one would run over other bytes of the
  // entry area.
  if (!HasCounts()) return;
  std::uint8_t* entry = Entry(n);
  if (entry == nullptr) return;
  korvel::SetEntryRecordCount(entry, params_.KeySize, count);
  SetDirty(true);
}

// The count may come from the file as any int32: it stops at the ends of
// its range instead of overflowing.
void TPage::IncEntryRecordCount(std::int32_t n) {
  if (!HasCounts() || Entry(n) == nullptr) return;
  const std::int32_t count = GetEntryRecordCount(n);
  if (count < std::numeric_limits<std::int32_t>::max()) SetEntryRecordCount(n, count + 1);
}

void TPage::DecEntryRecordCount(std::int32_t n) {
  if (!HasCounts() || Entry(n) == nullptr) return;
  const std::int32_t count = GetEntryRecordCount(n);
  if (count > std::numeric_limits<std::int32_t>::min()) SetEntryRecordCount(n, count - 1);
}

std::int64_t TPage::GetTotalRecordCount() const {
  if (header_.IsLeaf()) return header_.EntryCount;
  // One past the last entry, so that the walk takes in the whole page.
  return GetRecordsBefore(header_.EntryCount + 1);
}

// Gives the number of records in front of entry n within this page. On an inner page whose entries
// count 10, 7 and 5, n = 3 gives 17, and an n past the end gives the full 22. On a leaf it is n -
// 1, not capped by the entry count. The sum is 64 bits wide, which 65535 int32 counts cannot
// overflow.
std::int64_t TPage::GetRecordsBefore(std::int32_t n) const {
  const std::int64_t before = std::int64_t{n} - 1;  // any int32 n, the lowest too
  if (header_.IsLeaf()) return std::max<std::int64_t>(before, 0);
  std::int64_t last = std::min<std::int64_t>(before, header_.EntryCount);
  if (last < 1) return 0;
  const std::uint8_t* entry = Entry(1);
  if (entry == nullptr) return 0;
  // One walk over the entry area; entries beyond it count nothing.
  const std::size_t size = params_.EntrySize();
  // Bounds the walk by the bytes present as well as by the count, so the pointer cannot run past
  // the data.
  last = std::min<std::int64_t>(last, static_cast<std::int64_t>(static_cast<std::size_t>(DataSize()) / size));
  const std::uint16_t keySize = params_.KeySize;
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < last; ++i, entry += size) sum += EntryRecordCount(entry, keySize);
  return sum;
}

// Counts how many unpacked entries fit in the payload. With a 16-byte key and a payload of 1000
// bytes, entries with a record count take 24 bytes and 41 fit; without it they take 20 bytes and
// 50 fit.
std::uint32_t TPage::GetCapacity() const {
  const std::uint32_t entry = params_.KeySize + (HasCounts() ? 8u : 4u);
  return params_.Payload() / entry;
}

// A packed leaf is measured by packedSize_, which therefore has to be current after an edit; other
// pages are measured by their entry count. A page that is exactly full is not overfull.
bool TPage::IsOverfull() const {
  if (raw_ || header_.PageType == kPageParams) return false;
  if (header_.IsLeaf() && params_.Compression != kPackNone) return packedSize_ > params_.Payload();
  return header_.EntryCount > GetCapacity();
}

// Starts from the previous packed size, so inserts and deletes must be reported one at a time as
// they happen. ComputePackedSize() takes no old value and works the size out from the entries.
void TPage::UpdatePackedSize(std::int32_t n, bool inserted) {
  if (raw_ || n < 1) return;
  packedSize_ = korvel::UpdatePackedSize(params_, header_.PageType, Entries(),
                                         static_cast<std::uint32_t>(n), inserted, packedSize_);
  SetDirty(true);
}

// Lets a caller learn before the insert whether the page must be split; nothing on the page
// changes. The position is clamped as in InsertEntry(), so the same p gives the same entry number,
// p + 1.
bool TPage::WouldOverfillWith(const std::uint8_t* key, std::int32_t p) {
  if (raw_ || key == nullptr) return false;
  const std::int32_t count = header_.EntryCount;
  const std::int32_t n = std::clamp(p, 0, count) + 1;
  const std::uint32_t size =
      korvel::PackedSizeWithInsert(params_, header_.PageType, Entries(),
                                   static_cast<std::uint32_t>(n), key, packedSize_);
  return size > params_.Payload();
}

void TPage::ComputePackedSize() {
  if (raw_) return;
  packedSize_ = korvel::ComputePackedSize(params_, header_.PageType, Entries());
  SetDirty(true);
}

std::uint8_t TPage::CommonPrefix(const std::uint8_t* a, const std::uint8_t* b) const {
  return korvel::CommonPrefix(a, b, params_.KeySize);
}

std::uint8_t TPage::TrailingZeros(const std::uint8_t* key, std::uint8_t lead) const {
  return korvel::TrailingZeros(params_, key, lead);
}

std::uint8_t TPage::GetLeadCount(std::int32_t n) const {
  const std::uint8_t* entry = Entry(n);
  return entry == nullptr ? 0 : EntryLead(entry, params_.KeySize);
}

void TPage::SetLeadCount(std::int32_t n, std::uint8_t lead) {
  std::uint8_t* entry = Entry(n);
  if (entry == nullptr) return;
  SetEntryLead(entry, params_.KeySize, lead);
  SetDirty(true);
}

std::uint8_t TPage::GetTrailCount(std::int32_t n) const {
  const std::uint8_t* entry = Entry(n);
  return entry == nullptr ? 0 : EntryTrail(entry, params_.KeySize);
}

void TPage::SetTrailCount(std::int32_t n, std::uint8_t trail) {
  std::uint8_t* entry = Entry(n);
  if (entry == nullptr) return;
  SetEntryTrail(entry, params_.KeySize, trail);
  SetDirty(true);
}

// Makes the data cover the whole payload whatever the entry count says. Bytes gained are zeroed,
// since the buffer may still hold those of an earlier page.
void TPage::ResizeToPayload() {
  const std::int32_t old = DataSize();
  const auto payload = static_cast<std::int32_t>(params_.Payload());
  SetDataSize(payload);
  if (payload > old) std::memset(Data() + old, 0, static_cast<std::size_t>(payload - old));
}

// Copies the layout along with the bytes: entries can be read correctly only with the key size
// they were stored under. A buffer that is not an index page is refused before anything is
// changed.
void TPage::Assign(const TBuffer& other) {
  const auto* page = dynamic_cast<const TPage*>(&other);
  if (page == nullptr) file_.RaiseBuffersCorrupt();
  header_ = page->header_;
  params_ = page->params_;
  packedSize_ = page->packedSize_;
  slot_ = page->slot_;
  raw_ = page->raw_;
  SetDataSize(page->DataSize());
  TBuffer::Assign(other);
}

// Makes the page an empty one of the given slot. This has to come before ReadImage(), which takes
// the key size and compression from here and sets just the page size itself. The layout is a copy,
// so a later change to the descriptor does not reach the page until it is cleared again.
void TPage::Clear(std::uint8_t slot) {
  // Only the bytes the fresh page's data covers are zeroed: the entry area
  // beyond them (sized for the most entries) is zeroed as the count grows.
  SetDataSize(0);
  SetDirty(false);
  header_ = IndexPageHeader{};
  header_.PageType = kPageRootInner;  // all zero, as on a fresh page
  slot_ = slot;
  params_ = file_.PageParams(slot);
  // A slot without a key size has no entry layout, so its pages are kept as plain payload bytes
  // and the entry methods leave them alone.
  raw_ = params_.KeySize == 0;
  packedSize_ = 0;
  if (raw_) {
    const auto payload = static_cast<std::int32_t>(params_.Payload());
    SetDataSize(payload);
    if (payload > 0) std::memset(Data(), 0, static_cast<std::size_t>(payload));
  }
}

// Turns an image from the file into entries in memory. The image is deciphered in place, so the
// caller's buffer is changed, and this must come before the page header is decoded from it.
void TPage::ReadImage(std::uint8_t* image) {
  const std::uint32_t size = file_.PageSize();
  ITableFileContext& context = file_.Context();
  if (context.GetEncrypted()) context.DecryptBuffer(image, size);
  params_.PageSize = size;
  IndexPageHeader read;
  read.Decode(image);
  const std::int32_t records = context.GetPhysicalRecordCount();
  // A negative record count sets no real limit: links are then checked against the largest int32.
  const std::int32_t mostRecord = records < 0 ? std::numeric_limits<std::int32_t>::max() : records;
  if (raw_ || read.PageType == kPageParams) {
    // A parameter page of an index still links to pages of this file.
    if (!raw_ && ValidatePageLinks(params_, read, {}, file_.GetBufferCount(), mostRecord) !=
                     KORVEL_NONE) {
      file_.RaiseBuffersCorrupt();
    }
    // No index, or a parameter page: the payload as raw bytes.
    const auto payload = static_cast<std::int32_t>(params_.Payload());
    SetDataSize(payload);
    std::memcpy(Data(), image + kIndexPageHeaderSize, static_cast<std::size_t>(payload));
    header_ = read;
    packedSize_ = read.PackedSize;
    SetDirty(false);
    return;
  }
  // Straight into the page's own buffer: the count is bounded before the
  // area is sized, and a buffer keeps its area from page to page.
  std::size_t bytes = 0;
  // The stored packed size is passed on only for a packed leaf, the kind of page IsOverfull()
  // measures by it. For other pages 0 is passed, so what the file holds in that field plays no
  // part in the bound.
  if (read.PageType > kPageParams ||
      PageEntryBytes(params_, [&] {
        IndexPageHeader bounded = read;
        if (!(bounded.IsLeaf() && params_.Compression != kPackNone)) bounded.PackedSize = 0;
        return bounded;
      }(), bytes) != KORVEL_NONE) {
    file_.RaiseBuffersCorrupt();
  }
  ReserveEntryArea(bytes);
  SetDataSize(static_cast<std::int32_t>(bytes));
  const std::span<std::uint8_t> entries{Data(), bytes};
  if (UnpackPageInto(params_, {image, size}, read, entries) != KORVEL_NONE ||
      ValidatePageLinks(params_, read, entries, file_.GetBufferCount(), mostRecord) !=
          KORVEL_NONE) {
    // Nothing of a rejected page stays readable.
    header_ = IndexPageHeader{};
    packedSize_ = 0;
    SetDataSize(0);
    file_.RaiseBuffersCorrupt();
  }
  // The header is taken over once the entries have passed the checks, so a count from the file is
  // not used to reach entries before then.
  header_ = read;
  packedSize_ = read.PackedSize;
  SetDirty(false);
}

// A broken invariant is a mistake in the program and not in the file, hence a logic_error in place
// of the table error that damaged pages raise. The number in the text tells which check failed.
void TPage::CheckInvariants() const {
  if (raw_) return;
  const std::span<const std::uint8_t> entries{Data(), static_cast<std::size_t>(DataSize())};
  if (const std::uint32_t broken = CheckPageInvariants(params_, header_, entries, packedSize_);
      broken != 0) {
    throw std::logic_error("index page " + std::to_string(Number()) + " invariant " +
                           std::to_string(broken) + " broken");
  }
}

// Builds the complete page image in the caller's buffer; putting it into the file is the caller's
// step.
void TPage::WriteImage(std::uint8_t* image) {
  const std::uint32_t size = file_.PageSize();
  params_.PageSize = size;
  if (raw_) {
    header_.Encode(image);
    const std::uint32_t payload = params_.Payload();
    const std::uint32_t copied =
        std::min<std::uint32_t>(payload, static_cast<std::uint32_t>(DataSize()));
    if (copied > 0) std::memcpy(image + kIndexPageHeaderSize, Data(), copied);
    // The image buffer may hold anything, so what the data does not cover is zeroed: with a
    // payload of 1000 bytes and 900 of data, the last 100.
    std::memset(image + kIndexPageHeaderSize + copied, 0, payload - copied);
  } else {
    const std::span<const std::uint8_t> entries{Data(), static_cast<std::size_t>(DataSize())};
    if (PackPage(params_, header_, entries, {image, size}) != KORVEL_NONE) {
      file_.RaiseBuffersCorrupt();
    }
    // Packing settles the final packed size and stores it in the image. It is read back here,
    // ahead of the enciphering, after which those bytes could no longer be read.
    header_.PackedSize = le::Load16(image + page_header_offset::kPackedSize);
    packedSize_ = header_.PackedSize;
  }
  ITableFileContext& context = file_.Context();
  if (context.GetEncrypted()) context.EncryptBuffer(image, size);
  SetDirty(false);
}

// ---------------------------------------------------------------------------
// TIndexFile: life

TIndexFile::TIndexFile(TDataEngine& engine, ITableFileOwner& owner, ITableFileContext& context)
    : TCipheredTableFile(engine, owner, context) {}

TIndexFile::~TIndexFile() {
  // Closing is done in this destructor and not left to the base: once the base's destructor runs,
  // virtual calls no longer reach this class's members.
  CloseFromDestructor(*this);
}

std::uint32_t TIndexFile::TakeBufferSize() const {
  const std::int32_t size = context_.GetIndexPageSize();
  // 0 tells the caller that the context's page size is out of range; ReadRemoteInfo() refuses the
  // reply on it.
  return ValidPageSize(size) ? static_cast<std::uint32_t>(size) : 0;
}

IndexFileHeader TIndexFile::NewHeader() const {
  IndexFileHeader header = NewIndexFileHeader(Engine().SignatureDigest());
  header.TableStamp = context_.GetTableStamp();
  return header;
}

bool TIndexFile::HeaderSound(const IndexFileHeader& header) const {
  return ValidateIndexFileHeader(header) == KORVEL_NONE;
}

bool TIndexFile::HeaderUsable(const IndexFileHeader& header) const {
  // Even a header about to be repaired must give a usable descriptor count
  // and page count.
  return header.SecondaryCount <= kMaxSecondaryIndexes && header.Prefix.NextNumber >= 1;
}

std::uint64_t TIndexFile::NewDescriptorsVersion() {
  static std::atomic<std::uint64_t> last{0};
  // Hands out numbers from 1 up, shared by the index files of the process, so two calls do not get
  // the same one. Relaxed order is enough because just the number has to be unique; no other data
  // is published through it.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Rebuilds the definitions when the header or the descriptors could not be loaded. It starts from
// a new header, puts back each definition whose bytes still decode and validate, and writes
// nothing. What is lost is noted in lostDefinitions_, which CheckAndRepair() later reports.
void TIndexFile::RecoverLostHeader(bool headerRead) {
  // Saved before header_ is replaced. Its secondary count and full-text pages are consulted below
  // when the header was readable.
  const IndexFileHeader known = header_;
  const std::span<const FieldDescriptor> fields = context_.GetTableFields();
  headerUnread_ = !headerRead;
  lostDefinitions_.clear();
  header_ = NewHeader();
  slots_ = IndexDescriptorSet{};
  DescriptorsReplaced();
  storedNameLengths_.fill(0);
  descriptorsChanged_ = false;

  // The descriptor bytes the file still holds (an enciphered area
  // deciphers only whole).
  std::vector<std::uint8_t> area(kIndexDescriptorAreaSize, 0);
  std::size_t held = 0;
  if (GetSize() > static_cast<std::int64_t>(kTableFileHeaderSize)) {
    TFileSectionGuard section(*this);
    // A file cut short may end inside the area, so a partial read is accepted here, unlike in
    // ReadIndexDescriptors(). The bytes that did not come stay zero and held marks where they
    // begin.
    const std::int32_t got = ReadAt(static_cast<std::int64_t>(kTableFileHeaderSize), area.data(),
                                    static_cast<std::int32_t>(area.size()), true);
    held = got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  if (context_.GetEncrypted()) {
    if (held == area.size()) {
      context_.DecryptBuffer(area.data(), area.size());
    } else {
      // With nothing held, no slot counts as whole and no name is found, so enciphered bytes
      // cannot pass for a definition.
      held = 0;
    }
  }
  const auto at = [](std::uint32_t slot) { return std::size_t{slot} * kIndexDescriptorSize; };
  // A slot counts when its last byte was read: if three descriptors and 10 bytes were held, slots
  // 0 to 2 are whole and slot 3 is not.
  const auto whole = [&](std::uint32_t slot) { return at(slot + 1) <= held; };
  const auto unused = [&](std::uint32_t slot) {
    return whole(slot) && std::all_of(area.begin() + static_cast<std::ptrdiff_t>(at(slot)),
                                      area.begin() + static_cast<std::ptrdiff_t>(at(slot + 1)),
                                      [](std::uint8_t b) { return b == 0; });
  };
  // The name, when its bytes are still there.
  const auto nameOf = [&](std::uint32_t slot) -> std::string {
    // The name is stored as a length byte and then the characters. It is looked for even in a
    // descriptor that is cut off or does not decode, so that the report can name the index.
    const std::size_t start = at(slot) + index_descriptor_offset::kName;
    if (start + 1 > held) return {};
    const std::size_t length = area[start];
    if (length == 0 || length > kIndexNameLength || start + 1 + length > held) return {};
    return {reinterpret_cast<const char*>(area.data() + start + 1), length};
  };
  const auto recover = [&](std::uint32_t slot, IndexDescriptor& out) {
    if (!whole(slot)) return false;
    IndexDescriptor index;
    if (index.Decode(area.data() + at(slot)) != KORVEL_NONE ||
        ValidateIndexDescriptor(index, slot, fields, bufferSize_) != KORVEL_NONE) {
      return false;
    }
    // Assigned after both checks, so a slot that cannot be recovered keeps what the caller had in
    // it.
    out = index;
    return true;
  };
  const std::string removed = ", error fixed and index removed";
  const auto lose = [&](std::uint32_t slot) {
    const std::string name = slot == kFullTextSlot ? kFullTextIndexName : nameOf(slot);
    lostDefinitions_.push_back(
        {"Definition of index " + (name.empty() ? "# " + std::to_string(slot) : name) + " is lost",
         removed});
  };

  if (!recover(0, slots_[0])) {
    slots_[0] = DefaultPrimaryIndex();
    lostDefinitions_.push_back({"Definition of the primary index is lost",
                                ", error fixed and RecordID primary index used"});
  }
  // Without the header, the slots in use are those whose bytes are not
  // zeros; where the file ends first, how many there were is unknown.
  const std::uint32_t listed =
      headerRead ? std::min<std::uint32_t>(known.SecondaryCount, kMaxSecondaryIndexes)
                 : kMaxSecondaryIndexes;
  bool countUnknown = false;
  std::uint8_t kept = 0;
  for (std::uint32_t s = 1; s <= listed; ++s) {
    if (!headerRead && !whole(s) && nameOf(s).empty()) {
      // The area was read from its start, so once a slot is cut off the ones behind it are missing
      // too. One message covers them and the search ends.
      lostDefinitions_.push_back({"Index definitions from index # " + std::to_string(s) +
                                      " on are lost (how many there were is unknown)",
                                  ", error fixed and indexes removed"});
      countUnknown = true;
      break;
    }
    // With a readable header this test is passed over: a slot the header counts should hold an
    // index, so zeros there go on to be checked and are reported if they do not validate.
    if (!headerRead && unused(s)) continue;
    IndexDescriptor index;
    if (recover(s, index)) {
      ++kept;
      // Survivors close up: if slot 2 of three is lost, the index from slot 3 becomes slot 2,
      // because the slots in use must run without a gap from 1 to the count. It was validated
      // under its old number s.
      slots_[kept] = index;
      storedNameLengths_[kept] = static_cast<std::uint8_t>(index.Name.size());
      continue;
    }
    lose(s);
  }
  header_.SecondaryCount = kept;
  if (!recover(kFullTextSlot, slots_[kFullTextSlot])) {
    slots_[kFullTextSlot] = IndexDescriptor{};
    const bool hadPages =
        headerRead && (known.RootPages[kFullTextSlot] != 0 || known.ParamPages[kFullTextSlot] != 0);
    // Any trace of a text index, in its bytes or in the old header's page pointers, makes it a
    // known loss. Without a trace or a header the message says it may have existed, unless the
    // message about an unknown number of lost indexes was already given.
    if (whole(kFullTextSlot) || !nameOf(kFullTextSlot).empty() || hadPages) {
      lose(kFullTextSlot);
    } else if (!headerRead && !countUnknown) {
      lostDefinitions_.push_back({std::string("Definition of index ") + kFullTextIndexName +
                                      " is lost, if the table had one",
                                  removed});
    }
  }
  storedNameLengths_[kFullTextSlot] = static_cast<std::uint8_t>(slots_[kFullTextSlot].Name.size());
}

void TIndexFile::LoadAfterHeader() {
  // Emptied before the read, so that a read that throws leaves empty slots and not definitions
  // from an earlier header.
  slots_ = IndexDescriptorSet{};
  DescriptorsReplaced();
  descriptorsChanged_ = false;
  ReadIndexDescriptors();
}

void TIndexFile::WriteBeforeHeader() {
  // The descriptors go before the header that publishes them.
  if (descriptorsChanged_) WriteIndexDescriptors(false);
}

void TIndexFile::ClearAfterClose() {
  slots_ = IndexDescriptorSet{};
  DescriptorsReplaced();
  descriptorsChanged_ = false;
  headerUnread_ = false;
  lostDefinitions_.clear();
}

void TIndexFile::ResetAfterCreate() {
  slots_ = IndexDescriptorSet{};
  // A table without a primary index is keyed on RecordID alone.
  slots_[0] = DefaultPrimaryIndex();
  DescriptorsReplaced();
  storedNameLengths_.fill(0);
  // The new definitions exist in memory alone; the flag makes WriteBeforeHeader() write them when
  // the first header goes out.
  descriptorsChanged_ = true;
}

void TIndexFile::ResetAfterEmpty() {
  // The definitions stay and the trees go: a root of 0 means that the index has no pages.
  header_.RootPages.fill(0);
  header_.ParamPages.fill(0);
}

// ---------------------------------------------------------------------------
// Table-file operations

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() {
  return std::make_unique<TPage>(*this);
}

void TIndexFile::RaiseBuffersCorrupt() {
  RaiseTableError(kIndexBuffersCorrupt);
}

std::int32_t TIndexFile::GetMaxBuffers() {
  return ComputeMaxBuffers(Engine().MaxTableIndexBufferSize(), Engine().MaxTableIndexBufferCount(),
                           GetPayloadSize());
}

std::int32_t TIndexFile::GetPayloadSize() {
  // The sizes are unsigned, so subtracting from a buffer size that is still 0 would wrap to a huge
  // payload.
  return bufferSize_ > kIndexPageHeaderSize
             ? static_cast<std::int32_t>(bufferSize_ - kIndexPageHeaderSize)
             : 0;
}

void TIndexFile::VerifyHeader() {
  // Runs the same checks as a repair, without a log and without changing anything, and turns the
  // first or hundredth fault alike into one error.
  if (!CheckAndRepair(nullptr, false)) RaiseTableError(KORVEL_HEADERCORRUPT);
}

bool TIndexFile::RepairFile(ITableRepairLog* log, bool verifyOnly) {
  return CheckAndRepair(log, !verifyOnly);
}

// Checks the header and the definitions in turn, mending local copies as it goes, so that later
// checks work on values already corrected. The copies replace the real ones when fix is set;
// otherwise they are dropped. The result tells whether faults were found, so a repair that mended
// something still returns false.
bool TIndexFile::CheckAndRepair(ITableRepairLog* log, bool fix) {
  bool ok = true;
  auto report = [&](const std::string& text, const char* fixedEnding = ", error fixed") {
    ok = false;
    if (log != nullptr) log->LogRepairMessage(fix ? text + fixedEnding : text);
  };
  const std::span<const FieldDescriptor> fields = context_.GetTableFields();
  const std::uint32_t pageSize = bufferSize_;
  const std::uint32_t maxKey = MaxKeySizeForPage(pageSize);
  IndexFileHeader header = header_;
  IndexDescriptorSet slots = slots_;
  std::array<bool, kIndexSlotCount> remove{};
  const std::uint32_t count = std::min<std::uint32_t>(header.SecondaryCount, kMaxSecondaryIndexes);
  auto validPage = [&](std::int32_t page) {
    // Page 0 passes, as it stands for no page. The page count is read from the local header at
    // each call, so it is the corrected one after the check below.
    return page >= 0 && page <= header.Prefix.BufferCount();
  };

  // A header the open could not read: what it recovered stands, and what
  // it could not is named here.
  if (headerLost_) {
    if (ForeignFile()) {
      report("Index file belongs to another table");
    } else if (headerUnread_) {
      report("Index file header is missing or corrupt");
    }
    for (const TLostDefinition& lost : lostDefinitions_) {
      report(lost.Text, lost.FixedEnding.c_str());
    }
    if (!headerUnread_ && !ForeignFile() && lostDefinitions_.empty()) {
      report("Index definitions are missing or corrupt");
    }
  }

  // The header may count only pages the file holds: a count past the end
  // (up to the top of the number range) leaves every page beyond it
  // unreadable. Pages past the count are what a write cut short appended
  // and never published; the next header write cuts them off.
  {
    const std::int64_t area = GetSize() - GetFirstBufferOffset();
    // Whole pages are counted: 10000 bytes after the descriptors with 4096-byte pages hold 2,
    // which makes the next number 3. The upper limit is one below the int32 maximum so that held +
    // 1 still fits.
    const std::int64_t held =
        std::min<std::int64_t>(pageSize > 0 && area > 0 ? area / pageSize : 0,
                               std::numeric_limits<std::int32_t>::max() - 1);
    if (header.Prefix.NextNumber < 1 || header.Prefix.BufferCount() > held) {
      report("Physical index page count not correct");
      header.Prefix.NextNumber = static_cast<std::int32_t>(held + 1);
      // Cached pages were read under the old count and may carry numbers beyond the new one.
      if (fix) DiscardBuffers();
    }
  }
  // This must follow the correction of the page count: if that came down to 2, a free chain
  // starting at page 5 is caught here and emptied.
  if (!validPage(header.Prefix.FreeChainHead)) {
    report("Invalid free index page pointer");
    header.Prefix.FreeChainHead = 0;
  }

  for (std::uint32_t s = 1; s <= count; ++s) {
    IndexDescriptor& index = slots[s];
    // A copy, because the descriptor's name may be changed below while the messages quote the one
    // found.
    const std::string name = index.Name;
    if (name.empty() || !IsIdentStart(static_cast<unsigned char>(name[0]))) {
      report("Invalid index name for index " + name);
      index.Name = CutName("_" + name);
    } else if (storedNameLengths_[s] > kIndexNameLength || name.size() > kIndexNameLength) {
      report("Invalid index name (too long) for index " + name);
      index.Name = CutName(name);
    }
    for (std::uint32_t t = 1; t < s; ++t) {
      if (CompareNames(TrimBlanks(slots[t].Name), TrimBlanks(index.Name)) == 0) {
        report("Duplicate index name for index " + index.Name);
        index.Name = CutName("_" + index.Name);
        break;
      }
    }
  }

  {
    // The primary index must be nameless and unique and have a first key field. If just the first
    // number is missing, the later ones are kept and the pass over the key fields below moves them
    // up. With no numbers at all the default takes over, and the root goes with it because that
    // tree was built on another key.
    IndexDescriptor& primary = slots[0];
    if (!primary.Name.empty() || !primary.Unique || primary.KeyFieldCount == 0 ||
        primary.FieldNumbers[0] == 0) {
      report("Invalid primary index definition");
      primary.Name.clear();
      primary.Unique = true;
      const bool noFields = std::all_of(primary.FieldNumbers.begin(), primary.FieldNumbers.end(),
                                        [](std::int16_t n) { return n == 0; });
      if (noFields) {
        primary = DefaultPrimaryIndex();
        header.RootPages[0] = 0;
      }
    }
  }

  for (std::uint32_t s = 0; s <= count; ++s) {
    IndexDescriptor& index = slots[s];
    const std::string& name = index.Name;
    // Key fields: the listed numbers up to the last one given; missing and
    // unknown ones are taken out, the later ones move up.
    std::int32_t last = -1;
    for (std::uint32_t i = 0; i < kMaxKeyFields; ++i) {
      // Zeros behind the last number merely end the list, while a zero in front of it is a gap and
      // is reported. With numbers 2, 0, 5 last is 2, the zero is taken out and 2, 5 remain; the
      // descending flags move along.
      if (index.FieldNumbers[i] != 0) last = static_cast<std::int32_t>(i);
    }
    std::array<std::int16_t, kMaxKeyFields> numbers{};
    std::array<std::uint8_t, kMaxKeyFields> descending{};
    std::uint32_t kept = 0;
    std::uint32_t sum = 0;
    bool fieldFault = false;
    for (std::int32_t i = 0; i <= last; ++i) {
      const std::int16_t number = index.FieldNumbers[i];
      const std::uint32_t bytes = number == 0 ? 0 : KeyFieldBytes(fields, number);
      if (bytes == 0) {
        report("Invalid field number " + std::to_string(number) + " in index " + name,
               ", error fixed and field removed from index");
        fieldFault = true;
        continue;
      }
      numbers[kept] = number;
      descending[kept] = index.FieldDescending[i];
      ++kept;
      sum += bytes;
    }
    if (fieldFault) {
      index.FieldNumbers = numbers;
      index.FieldDescending = descending;
    }
    if (sum == 0 || sum > kMaxKeySize || sum > maxKey) {
      report("Invalid key size of " + std::to_string(sum) + " for index " + name,
             ", error fixed and index removed");
      // Only marked here: removing the slot at once would move the later ones down while this loop
      // is still counting through them.
      remove[s] = true;
      continue;
    }
    // The key of an index that is not unique is stored with a suffix, which counts in the key size
    // but not in the limits checked above.
    const std::uint32_t stored = sum + (index.Unique ? 0 : kKeySuffixSize);
    if (index.KeySize != stored) {
      report("Invalid key size of " + std::to_string(index.KeySize) + " for index " + name);
      index.KeySize = static_cast<std::uint16_t>(stored);
    }
    if (index.KeyFieldCount != kept) {
      report("Invalid key field count of " + std::to_string(index.KeyFieldCount) + " for index " +
             name);
      index.KeyFieldCount = static_cast<std::uint8_t>(kept);
    }
    if (index.Compression > kPackFull) {
      // Pages of an unknown mode cannot be read: the tree is rebuilt.
      report("Invalid key compression for index " + name);
      index.Compression = kPackNone;
      header.RootPages[s] = 0;
    }
  }

  // The full-text slot is either empty or exactly the text index. Pages
  // out of range are the pointers' fault (mended below): the definition
  // stays and the index is rebuilt.
  if (ValidateIndexDescriptor(slots[kFullTextSlot], kFullTextSlot, fields,
                              ValidPageSize(pageSize) ? pageSize : kMinIndexPageSize) !=
          KORVEL_NONE ||
      storedNameLengths_[kFullTextSlot] > kIndexNameLength) {
    report(std::string("Invalid index definition for index ") + kFullTextIndexName);
    slots[kFullTextSlot] = IndexDescriptor{};
    header.RootPages[kFullTextSlot] = 0;
    header.ParamPages[kFullTextSlot] = 0;
  }

  // Runs over the whole slot array, not just the counted slots, so pointers left in unused slots
  // are mended as well.
  for (std::uint32_t s = 0; s < kIndexSlotCount; ++s) {
    if (!validPage(header.RootPages[s])) {
      report("Invalid root page pointer for index " + slots[s].Name);
      header.RootPages[s] = 0;
    }
    if (!validPage(header.ParamPages[s])) {
      report("Invalid data root page pointer for index " + slots[s].Name);
      header.ParamPages[s] = 0;
    }
  }

  if (fix) {
    header_ = header;
    slots_ = slots;
    DescriptorsReplaced();
    // From the top down, because a removal shifts the slots above it. If 2 and 4 are marked,
    // removing 4 first leaves 2 where it was; the other way round, slot 4 would by then hold what
    // used to be index 5. A marked slot 0 falls back to the default primary index.
    for (std::int32_t s = static_cast<std::int32_t>(kIndexSlotCount) - 1; s >= 0; --s) {
      if (remove[s]) DeleteIndexDescriptor(static_cast<std::uint32_t>(s), true);
    }
    header_.Prefix.Version = kTableFileVersion;
    // Taken again after the removals, which moved names, and after the changes above, which may
    // have lengthened or cut them.
    for (std::uint32_t s = 0; s <= header_.SecondaryCount && s < kIndexSlotCount; ++s) {
      storedNameLengths_[s] = static_cast<std::uint8_t>(slots_[s].Name.size());
    }
    storedNameLengths_[kFullTextSlot] =
        static_cast<std::uint8_t>(slots_[kFullTextSlot].Name.size());
    MarkHeaderChanged();
    descriptorsChanged_ = true;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Pages

bool TIndexFile::GetPage(ICacheCursor* cursor, std::uint8_t slot, std::int32_t number,
                         TPage*& out) {
  TBuffer* buffer = nullptr;
  const bool fetched = GetBuffer(cursor, slot, number, false, kReadDirectionNone, buffer);
  // The cast holds because NewBuffer() makes the buffers of this file, and it makes them as TPage.
  out = static_cast<TPage*>(buffer);
  return fetched;
}

// The page belongs to the caller and is not entered in the cache here.
std::unique_ptr<TPage> TIndexFile::CreatePage(std::uint8_t slot) {
  auto page = std::make_unique<TPage>(*this);
  page->Clear(slot);
  return page;
}

IndexPageParams TIndexFile::PageParams(std::uint8_t slot) const {
  IndexPageParams params;
  params.PageSize = bufferSize_;
  // A slot number beyond the array gets the page size and otherwise the default layout, instead of
  // an error.
  if (slot < kIndexSlotCount) params = PageParamsFor(slots_[slot], bufferSize_);
  return params;
}

// ---------------------------------------------------------------------------
// Header values

void TIndexFile::CheckSlot(std::uint32_t slot) const {
  if (slot >= kIndexSlotCount) RaiseTableError(KORVEL_INVALIDIDXDESC);
}

std::int32_t TIndexFile::GetRootPage(std::uint32_t slot) const {
  CheckSlot(slot);
  return header_.RootPages[slot];
}

void TIndexFile::SetRootPage(std::uint32_t slot, std::int32_t page) {
  CheckSlot(slot);
  // An unchanged value leaves the header flag alone, so setting the same root again causes no
  // header write.
  if (header_.RootPages[slot] == page) return;
  header_.RootPages[slot] = page;
  headerChanged_ = true;
}

std::int32_t TIndexFile::GetParamsPage(std::uint32_t slot) const {
  CheckSlot(slot);
  return header_.ParamPages[slot];
}

void TIndexFile::SetParamsPage(std::uint32_t slot, std::int32_t page) {
  CheckSlot(slot);
  if (header_.ParamPages[slot] == page) return;
  header_.ParamPages[slot] = page;
  headerChanged_ = true;
}

void TIndexFile::SetSecondaryCount(std::uint8_t count) {
  if (count > kMaxSecondaryIndexes) RaiseTableError(KORVEL_INDEXLIMIT);
  if (header_.SecondaryCount == count) return;
  header_.SecondaryCount = count;
  DescriptorsReplaced();
  headerChanged_ = true;
  // The descriptors have to be written too, since the count decides how many of them are encoded.
  descriptorsChanged_ = true;
}

// ---------------------------------------------------------------------------
// Descriptors

const IndexDescriptor& TIndexFile::GetIndexDescriptor(std::uint32_t slot) const {
  CheckSlot(slot);
  return slots_[slot];
}

// Replaces a definition without checking it; SetPrimaryIndex() and AddSecondaryIndex() run
// CheckNewIndex() first. The parameter page is not touched here, and both of them clear it
// themselves.
void TIndexFile::SetIndexDescriptor(std::uint32_t slot, const IndexDescriptor& index) {
  CheckSlot(slot);
  IndexDescriptor stored = index;
  stored.TextIndex = false;
  slots_[slot] = stored;
  DescriptorsReplaced();
  descriptorsChanged_ = true;
  // The old tree was built with the old key layout and cannot be read through the new definition,
  // so the index starts without one.
  SetRootPage(slot, 0);
}

// Changes the name and the key fields but keeps the key size, uniqueness, compression and root
// page. The existing tree stays in use, so the new fields must describe the very keys it already
// holds.
void TIndexFile::RedefineIndexFields(std::uint32_t slot, const IndexDescriptor& index) {
  CheckSlot(slot);
  IndexDescriptor& stored = slots_[slot];
  stored.Name = index.Name;
  stored.KeyFieldCount = index.KeyFieldCount;
  stored.FieldNumbers = index.FieldNumbers;
  stored.FieldDescending = index.FieldDescending;
  DescriptorsReplaced();
  descriptorsChanged_ = true;
}

// Expects a finished definition: the key size must already include the suffix when the index is
// not unique. It raises before anything is stored, so a refused definition leaves the file's state
// alone.
void TIndexFile::CheckNewIndex(const IndexDescriptor& index) const {
  auto raise = [&](ErrorCode code, const std::string& field) {
    TErrorContext context;
    context.DatabaseName = GetDatabaseName();
    context.TableName = GetTableName();
    context.IndexName = index.Name;
    context.FieldName = field;
    Engine().RaiseDataEngineError(code, context);
  };
  if (index.KeyFieldCount > kMaxKeyFields) raise(KORVEL_INDEXLIMIT, {});
  const std::span<const FieldDescriptor> fields = context_.GetTableFields();
  for (std::uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const FieldDescriptor* field = FindTableField(fields, index.FieldNumbers[i]);
    // Looked for ahead of the key size sum so that a BLOB column gets its own error, with the
    // column's name in it. Empty places in the list find no field and are passed over.
    if (field != nullptr && field->DataType == field_type::kBlob) {
      raise(KORVEL_SEARCHCOLREQD, field->Name);
    }
  }
  std::uint32_t sum = 0;
  if (SumKeySize(index, fields, sum) != KORVEL_NONE) raise(KORVEL_INVALIDIDXDESC, {});
  std::uint32_t listed = 0;
  while (listed < kMaxKeyFields && index.FieldNumbers[listed] != 0) ++listed;
  // The listed fields must be without a gap and agree with the count: numbers 2, 0, 5 with a count
  // of 2 list just one field and are refused.
  if (listed == 0 || listed != index.KeyFieldCount || index.Compression > kPackFull) {
    raise(KORVEL_INVALIDIDXDESC, {});
  }
  if (sum > MaxKeySizeForPage(bufferSize_)) raise(KORVEL_INDEXLIMIT, {});
  if (index.KeySize != sum + (index.Unique ? 0 : kKeySuffixSize)) raise(KORVEL_INVALIDIDXDESC, {});
}

void TIndexFile::SetPrimaryIndex(const IndexDescriptor& index) {
  const IndexDescriptor& current = slots_[0];
  // A primary index can be set while there is none or just the default one; a definition of the
  // user's must be deleted first.
  if (current.KeySize != 0 && !IsDefaultPrimaryIndex(current)) {
    RaiseTableError(KORVEL_PRIMARYKEYREDEFINE);
  }
  IndexDescriptor primary = index;
  // Set before the check, which depends on it: a unique index must come with a key size that has
  // no suffix.
  primary.Unique = true;
  // The primary index has no name in the file format.
  primary.Name.clear();
  CheckNewIndex(primary);
  SetIndexDescriptor(0, primary);
  SetParamsPage(0, 0);
}

// Does its checks first and then takes the slot after the last one in use: with 2 secondary
// indexes the new one gets slot 3, which is returned.
std::uint32_t TIndexFile::AddSecondaryIndex(const IndexDescriptor& index) {
  auto raise = [&](ErrorCode code) {
    TErrorContext context;
    context.DatabaseName = GetDatabaseName();
    context.TableName = GetTableName();
    context.IndexName = index.Name;
    Engine().RaiseDataEngineError(code, context);
  };
  if (header_.SecondaryCount >= kMaxSecondaryIndexes || index.KeyFieldCount > kMaxKeyFields) {
    raise(KORVEL_INDEXLIMIT);
  }
  const std::string& name = index.Name;
  if (TrimBlanks(name).empty()) raise(KORVEL_INDEXNAMEREQUIRED);
  // The blank test above guarantees a first character. A name with a leading blank gets past that
  // test and is refused here.
  if (!IsIdentStart(static_cast<unsigned char>(name[0])) || name.size() > kIndexNameLength) {
    raise(KORVEL_INVALIDINDEXNAME);
  }
  if (IndexNameExists(name)) raise(KORVEL_INDEXEXISTS);
  CheckNewIndex(index);
  const std::uint32_t slot = header_.SecondaryCount + 1u;
  SetSecondaryCount(static_cast<std::uint8_t>(slot));
  SetIndexDescriptor(slot, index);
  SetParamsPage(slot, 0);
  storedNameLengths_[slot] = static_cast<std::uint8_t>(name.size());
  return slot;
}

// With remove set, a secondary index goes away completely. Without it the slot just loses its tree
// and keeps its definition, except that the primary index returns to the default either way. Only
// pointers and definitions change; the pages of the tree are not touched or freed here.
void TIndexFile::DeleteIndexDescriptor(std::uint32_t slot, bool remove) {
  CheckSlot(slot);
  const std::uint32_t count = header_.SecondaryCount;
  if (remove && slot >= 1 && slot <= count && slot <= kMaxSecondaryIndexes) {
    // Definition, root page, parameter page and name length must move together, or an index would
    // be read through another one's tree. Deleting 2 of 4 moves 3 to 2 and 4 to 3 and clears 4.
    // Slot numbers above the deleted one that a caller has kept are one too high afterwards.
    for (std::uint32_t s = slot; s < count; ++s) {
      slots_[s] = slots_[s + 1];
      header_.RootPages[s] = header_.RootPages[s + 1];
      header_.ParamPages[s] = header_.ParamPages[s + 1];
      storedNameLengths_[s] = storedNameLengths_[s + 1];
    }
    slots_[count] = IndexDescriptor{};
    header_.RootPages[count] = 0;
    header_.ParamPages[count] = 0;
    storedNameLengths_[count] = 0;
    header_.SecondaryCount = static_cast<std::uint8_t>(count - 1);
    DescriptorsReplaced();
    headerChanged_ = true;
    descriptorsChanged_ = true;
    return;
  }
  SetRootPage(slot, 0);
  if (slot == 0 && !HasDefaultPrimary()) {
    slots_[0] = DefaultPrimaryIndex();
    DescriptorsReplaced();
    descriptorsChanged_ = true;
  } else if (slot == kFullTextSlot && remove) {
    slots_[kFullTextSlot] = IndexDescriptor{};
    DescriptorsReplaced();
    storedNameLengths_[kFullTextSlot] = 0;
    SetParamsPage(kFullTextSlot, 0);
    descriptorsChanged_ = true;
  }
}

// Ignores blanks around the names. The full-text index takes part when it is defined; the primary
// index does not, having no name.
bool TIndexFile::IndexNameExists(const std::string& name) const {
  const std::string wanted = TrimBlanks(name);
  const std::uint32_t count = std::min<std::uint32_t>(header_.SecondaryCount, kMaxSecondaryIndexes);
  for (std::uint32_t s = 1; s <= count; ++s) {
    if (CompareNames(TrimBlanks(slots_[s].Name), wanted) == 0) return true;
  }
  const std::string& text = slots_[kFullTextSlot].Name;
  return !text.empty() && CompareNames(TrimBlanks(text), wanted) == 0;
}

void TIndexFile::ReadIndexDescriptors() {
  // A lost header's recovered descriptors stand until a repair writes them.
  if (headerLost_) return;
  std::vector<std::uint8_t> area(kIndexDescriptorAreaSize);
  {
    TFileSectionGuard section(*this);
    ReadAt(static_cast<std::int64_t>(kTableFileHeaderSize), area.data(),
           static_cast<std::int32_t>(area.size()), false);
  }
  if (context_.GetEncrypted()) context_.DecryptBuffer(area.data(), area.size());
  // The count bounds the decoding and the loop below, so it is checked before either, even when
  // the file is not opened strictly.
  if (header_.SecondaryCount > kMaxSecondaryIndexes) RaiseTableError(KORVEL_HEADERCORRUPT);
  IndexDescriptorSet slots{};
  const ErrorCode decoded = DecodeIndexDescriptors(area.data(), header_.SecondaryCount, slots);
  if (strict_ && decoded != KORVEL_NONE) RaiseTableError(KORVEL_HEADERCORRUPT);
  std::array<std::uint8_t, kIndexSlotCount> lengths{};
  for (std::uint32_t s = 0; s <= header_.SecondaryCount; ++s) {
    // The length byte is kept as the file has it, since CheckAndRepair() uses it to find stored
    // names that are longer than allowed.
    lengths[s] = area[s * kIndexDescriptorSize + index_descriptor_offset::kName];
  }
  lengths[kFullTextSlot] = area[kFullTextSlot * kIndexDescriptorSize + index_descriptor_offset::kName];
  if (strict_ && ValidateIndexDescriptors(header_, slots, context_.GetTableFields(), bufferSize_) !=
                     KORVEL_NONE) {
    RaiseTableError(KORVEL_HEADERCORRUPT);
  }
  // Taken over at the end, so a read that fails leaves the previous definitions in place. When not
  // strict, faulty ones are taken over too, for a repair to mend.
  slots_ = slots;
  DescriptorsReplaced();
  storedNameLengths_ = lengths;
  descriptorsChanged_ = false;
}

// Returns whether anything was written. The table's write-back counts a true as changed index
// pages and writes the index header after it.
bool TIndexFile::WriteIndexDescriptors(bool force) {
  if (!force && !descriptorsChanged_) return false;
  std::vector<std::uint8_t> area(kIndexDescriptorAreaSize);
  EncodeIndexDescriptors(
      slots_, std::min<std::uint8_t>(header_.SecondaryCount, kMaxSecondaryIndexes), area.data());
  // The area is enciphered as one block, so it has to be written and read whole.
  if (context_.GetEncrypted()) context_.EncryptBuffer(area.data(), area.size());
  {
    TFileSectionGuard section(*this);
    WriteAt(static_cast<std::int64_t>(kTableFileHeaderSize), area.data(),
            static_cast<std::int32_t>(area.size()));
  }
  TableOwner().MarkTableWritten();
  if (TableOwner().ForceBufferFlush()) Flush();
  // Cleared after the write and the flush, so if either fails the next write-back tries again.
  descriptorsChanged_ = false;
  return true;
}

// Takes the header and the descriptors from a server's reply instead of the file. The order of
// reading is that of the reply: the header, slot 0 up to the secondary count, then the full-text
// slot. The header is validated first because its count drives the loop.
void TIndexFile::ReadRemoteInfo(IRemoteReply& reply) {
  const IndexFileHeader header = ReadRemoteHeader(reply);
  // The server checked the signature against its own engine's.
  if (ValidateIndexFileHeader(header) != KORVEL_NONE) RaiseTableError(KORVEL_HEADERCORRUPT);
  IndexDescriptorSet slots{};
  std::array<std::uint8_t, kIndexDescriptorSize> descriptor{};
  auto take = [&](std::uint32_t slot) {
    if (reply.ReadReplyParam(descriptor.data(), static_cast<std::int32_t>(descriptor.size())) !=
            static_cast<std::int32_t>(descriptor.size()) ||
        slots[slot].Decode(descriptor.data()) != KORVEL_NONE) {
      RaiseTableError(KORVEL_HEADERCORRUPT);
    }
  };
  for (std::uint32_t s = 0; s <= header.SecondaryCount; ++s) take(s);
  take(kFullTextSlot);
  const std::uint32_t pageSize = TakeBufferSize();
  if (pageSize == 0 ||
      ValidateIndexDescriptors(header, slots, context_.GetTableFields(), pageSize) != KORVEL_NONE) {
    RaiseTableError(KORVEL_HEADERCORRUPT);
  }
  // Nothing is stored until the whole reply has passed, so a bad one leaves the object as it was.
  // Both flags are cleared because what came from the server needs no writing back.
  bufferSize_ = pageSize;
  header_ = header;
  slots_ = slots;
  DescriptorsReplaced();
  headerChanged_ = false;
  descriptorsChanged_ = false;
}

}  // namespace korvel
