/*
 * Loads, checks, changes, writes back and repairs the data file of one table: a header, the field
 * descriptors behind it, then records of one fixed size. Opening reads and validates header and
 * descriptors before it keeps them, and record size and field count then decide where each record
 * lies. Changes gather in header_, fields_ and the cached records, with two flags telling what is
 * unwritten. A write-back goes records, descriptors, header, because the header publishes the
 * record count. Verify and repair run the same checks on copies, and freed records form a chain
 * that starts in the header.
 */
#include "storage/table/data_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include "foundation/char_classes.h"
#include "foundation/date_time.h"
#include "foundation/locale_collation.h"
#include "foundation/text.h"
#include "storage/io/base_file.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"

namespace korvel {

namespace {

constexpr std::int32_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
// The smallest record: the prefix alone, rounded up.
constexpr std::int32_t kEmptyRecordSize = 32;
// Semaphores per table.
constexpr std::int32_t kSemaphoreCount = 1024;
constexpr const char* kDataHeaderGone =
    "the table header is gone: the data file ends within its first 512 bytes";

// A new table's stamp: random, never 0 (0 stands for "not stamped").
std::uint64_t NewTableStamp() {
  // Generator and mutex are shared by the whole process. The generator is seeded once, at the
  // first call, and drawing from it changes its state, so each draw needs the lock.
  static std::mutex mutex;
  static std::mt19937_64 generator{[] {
    std::random_device device;
    // Two 32-bit draws fill the 64-bit seed: the first becomes the upper half, the second the
    // lower.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  const std::lock_guard<std::mutex> guard(mutex);
  std::uint64_t stamp = 0;
  while (stamp == 0) stamp = generator();
  return stamp;
}

// These types take their width from the definition. For every other type ValidDefinition accepts
// only a declared size of 0.
bool HasDeclaredSize(std::uint8_t dataType) {
  return dataType == field_type::kString || dataType == field_type::kBytes ||
         dataType == field_type::kVarBytes;
}

std::uint16_t MaxDeclaredSize(const FieldDescriptor& field) {
  return field.DataType == field_type::kString && field.SubType == field_subtype::kWideChar
             ? static_cast<std::uint16_t>(kMaxWideDeclaredSize)
             : static_cast<std::uint16_t>(kMaxDeclaredSize);
}

// Takes 64 bits so that callers can test a size before narrowing it. 32 and 40 pass if within the
// maximum; 36 fails because it is no multiple of 8; 0 fails, so a size that passed can be divided
// by.
bool ValidRecordSize(std::int64_t size) {
  return size >= kEmptyRecordSize && size <= kMaxRecordSize && size % 8 == 0;
}

// Cuts control characters as well as spaces. The cast to unsigned char matters: bytes from 0x80 up
// would be negative in a signed char and be trimmed as blanks. A text of blanks alone comes back
// empty.
std::string TrimBlanks(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

// The limit counts bytes, as the descriptor's room for a name does, not characters.
std::string CutName(std::string name) {
  if (name.size() > kFieldNameLength) name.resize(kFieldNameLength);
  return name;
}

std::string CutText(std::string text, std::size_t room) {
  if (text.size() > room) text.resize(room);
  return text;
}

// Describes a value in the record prefix as if it were a field. Only a byte field gets a declared
// size, as in real definitions: the hash shows 16, the integer id shows 0 with a stored size of 4.
FieldDescriptor MakePseudoField(std::int16_t number, const char* name, std::uint8_t type,
                                std::uint8_t subType, std::uint16_t size, std::uint16_t offset) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.DeclaredSize = type == field_type::kBytes ? size : 0;
  field.StoredSize = size;
  field.Offset = offset;
  field.Required = true;
  return field;
}

// A field definition handed in for a new layout: the checks that keep the
// file it produces readable.
bool ValidDefinition(const FieldDescriptor& field) {
  if (!IsKnownFieldType(field.DataType)) return false;
  // A sized type needs 1 up to its maximum, and a type without a declared size must say 0.
  if (HasDeclaredSize(field.DataType)) {
    if (field.DeclaredSize < 1 || field.DeclaredSize > MaxDeclaredSize(field)) return false;
  } else if (field.DeclaredSize != 0) {
    return false;
  }
  if (field.DeclaredDecimals != 0 && field.DataType != field_type::kBcd) return false;
  return field.CharCase <= 2 && field.BlobCompression <= kMaxBlobCompression;
}

}  // namespace

// ---------------------------------------------------------------------------
// TRecord

TRecord::TRecord(TDataFile& owner) : TBuffer(owner) {
  // Every record holds at least the prefix, whatever its owner's state.
  if (AllocatedSize() < kEmptyRecordSize) SetDataSize(kEmptyRecordSize);
}

// The cast holds because the constructor takes nothing but a TDataFile as owner.
TDataFile& TRecord::DataFile() const {
  return static_cast<TDataFile&>(Owner());
}

std::uint8_t TRecord::GetStatus() const {
  return Data()[kRecordStatusOffset];
}

void TRecord::SetStatus(std::uint8_t status) {
  Data()[kRecordStatusOffset] = status;
  SetDirty(true);
}

// The link bytes have two uses: a free record keeps the next free record there, one in use keeps
// its own number. The status decides, so a live record gives 0 and not its own number as a link.
std::int32_t TRecord::GetNextFreeRecord() const {
  return GetStatus() == kRecordFree ? GetRecordLink() : 0;
}

// Writes the link whatever the status is. FreeRecordSlot sets the status to free beside it, or
// GetNextFreeRecord would go on answering 0.
void TRecord::SetNextFreeRecord(std::int32_t next) {
  le::StoreI32(Data() + kRecordLinkOffset, next);
  SetDirty(true);
}

// Does not mark the record dirty. AllocRecord calls SetStatus first, which does; a caller that
// changes only the number must mark the record itself.
void TRecord::PutRecordNumber(std::int32_t number) {
  le::StoreI32(Data() + kRecordLinkOffset, number);
}

// The raw link, without a look at the status: the chain code needs the value that is really there
// to recognise a damaged chain.
std::int32_t TRecord::GetRecordLink() const {
  return le::LoadI32(Data() + kRecordLinkOffset);
}

std::int32_t TRecord::GetRecordID() const {
  return le::LoadI32(Data() + kRecordIdOffset);
}

void TRecord::SetRecordID(std::int32_t id) {
  le::StoreI32(Data() + kRecordIdOffset, id);
  SetDirty(true);
}

TDigest TRecord::GetRecordHash() const {
  TDigest hash{};
  std::memcpy(hash.data(), Data() + kRecordHashOffset, hash.size());
  return hash;
}

void TRecord::SetRecordHash(const TDigest& hash) {
  std::memcpy(Data() + kRecordHashOffset, hash.data(), hash.size());
  SetDirty(true);
}

// Deciphers in place before the base class takes the image over, the reverse of the order in
// WriteImage. Swapped, the base class would work on enciphered bytes.
void TRecord::ReadImage(std::uint8_t* image) {
  TDataFile& file = DataFile();
  if (file.GetEncrypted()) {
    file.DecryptBuffer(image, static_cast<std::size_t>(file.GetBufferSize()));
  }
  TBuffer::ReadImage(image);
}

// The base class makes the outgoing image first and the cipher runs over the finished bytes. Both
// directions cover the full buffer size, so what is written can be deciphered again.
void TRecord::WriteImage(std::uint8_t* image) {
  TBuffer::WriteImage(image);
  TDataFile& file = DataFile();
  if (file.GetEncrypted()) {
    file.EncryptBuffer(image, static_cast<std::size_t>(file.GetBufferSize()));
  }
}

// ---------------------------------------------------------------------------
// TDataFile: life

bool TDataFile::BridgesCleanBuffers() {
  // Holds only while a record's bytes in the file equal its bytes in the cache: no cipher, and no
  // extra bytes in the buffer beside the payload.
  return !GetEncrypted() && GetPayloadSize() == GetBufferSize();
}

TDataFile::TDataFile(TDataEngine& engine, IDataFileOwner& owner)
    : TTableFile(engine, owner), dataOwner_(owner) {
  ClearState();
}

TDataFile::~TDataFile() {
  // Has to run in this destructor: by the time a base class destructor runs, header_ and fields_
  // are destroyed, and closing may still have to write them.
  CloseFromDestructor(*this);
}

// The state of a file that is not loaded. loaded_ set to false keeps Close from writing, and the
// record size falls back to the smallest valid one, not to 0. The cache is not touched: callers
// drop its buffers themselves.
void TDataFile::ClearState() {
  header_ = TableFileHeader{};
  publishedLastBlobID_ = 0;
  fields_.clear();
  nameTooLong_.clear();
  recordSize_ = kEmptyRecordSize;
  headerChanged_ = false;
  descriptorsChanged_ = false;
  loaded_ = false;
  layoutSound_ = true;
}

// Callers go on without a return after this, so they rely on the engine's raise to throw.
// fieldName is also used for a field position when no name is known, as in UpdateFieldDescriptor.
void TDataFile::RaiseDataFileError(ErrorCode code, const std::string& fieldName) const {
  TErrorContext context;
  context.DatabaseName = GetDatabaseName();
  context.TableName = GetTableName();
  context.FieldName = fieldName;
  Engine().RaiseDataEngineError(code, context);
}

void TDataFile::Open() {
  // A file that is open but not loaded, as a failed or partial start can leave it, still goes on
  // to the load.
  if (IsOpen() && loaded_) return;
  TBufferedFile::Open();
  try {
    LoadAfterOpen();
  } catch (...) {
    // Nothing was loaded: nothing may be written back either.
    DiscardBuffers();
    // Sets loaded_ to false and clears both change flags, so a later Close finds nothing to write.
    ClearState();
    // Names the lowest Close on purpose: the override in this class, with its write-back, must not
    // run for a table that was never loaded.
    TEngineFile::Close();
    throw;
  }
}

// Reads into locals and assigns the members only after the checks have passed. The order is fixed:
// the header gives the field count and the cipher, these give the descriptors, and both together
// give the record size.
void TDataFile::LoadAfterOpen() {
  DiscardBuffers();
  ClearState();

  std::uint8_t image[kTableFileHeaderSize] = {};
  std::int32_t got = 0;
  {
    // The section covers the read alone, so the errors below are raised after it has been left.
    TFileSectionGuard section(*this);
    // A short read is allowed here: the byte count tells a shorter header of another version from
    // a file that was cut off.
    got = ReadAt(0, image, static_cast<std::int32_t>(kTableFileHeaderSize), true);
  }
  if (got < static_cast<std::int32_t>(kTableFileHeaderSize)) {
    // Older tables have shorter headers: such a file is refused for its
    // version, not as one that cannot be read.
    if (got > static_cast<std::int32_t>(prefix_offset::kVersion) &&
        image[prefix_offset::kVersion] != kTableFileVersion) {
      TableFilePrefix prefix;
      prefix.Version = image[prefix_offset::kVersion];
      // The digest as far as the file holds it (none: no signature).
      const auto signature = static_cast<std::int32_t>(prefix_offset::kSignature);
      // Copies only digest bytes that were really read. If the file ends 5 bytes into the
      // signature, 5 bytes are copied and the rest keeps its default.
      if (got > signature) {
        std::memcpy(prefix.Signature.data(), image + signature,
                    static_cast<std::size_t>(std::min<std::int32_t>(
                        got - signature, static_cast<std::int32_t>(prefix.Signature.size()))));
      }
      RaiseDataFileError(CheckFileSignature(prefix, Engine().SignatureDigest()));
    }
    // Nothing of the table can be read without its header, and no repair
    // can make one up: the error says so.
    TErrorContext context;
    context.DatabaseName = GetDatabaseName();
    context.TableName = GetTableName();
    context.DetailText = kDataHeaderGone;
    Engine().RaiseDataEngineError(KORVEL_HEADERCORRUPT, context);
  }
  const TableFileHeader header = DecodeHeader(image, true);
  // Must come before the descriptors are read: their area is enciphered with the table, and the
  // owner gets the check block here to settle the password.
  if (header.Encrypted) dataOwner_.OpenWithCheckBlock(header.PasswordCheck);

  std::vector<FieldDescriptor> fields;
  std::vector<bool> tooLong;
  const std::size_t count = header.FieldCount;
  // The field count is already bounded by DecodeHeader. This makes sure that the file holds the
  // whole descriptor area before it is read.
  if (GetSize() < static_cast<std::int64_t>(FirstRecordOffset(header.FieldCount))) {
    RaiseDataFileError(KORVEL_HEADERCORRUPT);
  }
  std::vector<std::uint8_t> area(count * kFieldDescriptorSize);
  if (count > 0) {
    {
      TFileSectionGuard section(*this);
      ReadAt(kTableFileHeaderSize, area.data(), static_cast<std::int32_t>(area.size()), false);
    }
    // Deciphered as one piece, because WriteFieldDescriptors enciphers the whole area at once.
    if (header.Encrypted) DecryptBuffer(area.data(), area.size());
  }
  DecodeDescriptors(area.data(), count, fields, &tooLong);

  // A maintenance open keeps an unsound layout and only remembers it in layoutSound_, so that a
  // repair can get at the table. An ordinary open refuses it.
  const bool sound = ValidateDataFileHeader(header) == KORVEL_NONE &&
                     ValidateFieldDescriptors(header, fields) == KORVEL_NONE;
  if (!sound && !maintenanceOpen_) RaiseDataFileError(KORVEL_HEADERCORRUPT);
  // The header may count only records the file holds, or an append would
  // leave a hole of zero records that read as live ones. More records than
  // it counts are fine: a crash between the records and the header.
  if (!maintenanceOpen_ &&
      ValidateFileExtent(static_cast<std::uint64_t>(GetSize()),
                         FirstRecordOffset(header.FieldCount), header.RecordSize,
                         header.Prefix.BufferCount()) != KORVEL_NONE) {
    RaiseDataFileError(KORVEL_HEADERCORRUPT);
  }

  header_ = header;
  // The last BLOB id that the header in the file holds. header_.LastBlobID runs ahead of it when
  // TakeNextBlobID hands out ids that are not yet written.
  publishedLastBlobID_ = header.LastBlobID;
  fields_ = std::move(fields);
  nameTooLong_ = std::move(tooLong);
  layoutSound_ = sound;
  // RepairedRecordSize works from header_, fields_ and nameTooLong_, so these must be assigned
  // before it is called. If it raises, Open clears them again.
  recordSize_ = sound ? header.RecordSize : RepairedRecordSize();
  loaded_ = true;
  // Comes last, since the cache is laid out by the record size and field count set above.
  ResetCache();
}

// Decodes and judges a header without changing the object. `opening` is true when no layout is
// loaded yet; otherwise the header must agree with the layout in use.
TableFileHeader TDataFile::DecodeHeader(const std::uint8_t* image, bool opening) const {
  TableFileHeader header;
  // A fault in the header's texts is held back until the signature is checked, so a file of
  // another kind or version is refused for that reason. A maintenance open drops the fault.
  const ErrorCode textFault = header.Decode(image);
  if (const ErrorCode bad = CheckFileSignature(header.Prefix, Engine().SignatureDigest())) {
    RaiseDataFileError(bad);
  }
  // Bounds every descriptor read, in any mode.
  if (header.FieldCount > kMaxFieldCount) RaiseDataFileError(KORVEL_HEADERCORRUPT);
  // The field count decides where the first record starts. A header read again with another count
  // would shift every record against fields_.
  if (!opening && header.FieldCount != fields_.size()) RaiseDataFileError(KORVEL_HEADERCORRUPT);
  if (maintenanceOpen_) return header;

  if (textFault != KORVEL_NONE || ValidateDataFileHeader(header) != KORVEL_NONE) {
    RaiseDataFileError(KORVEL_HEADERCORRUPT);
  }
  // A header read again must still describe the records as loaded: the
  // cache and the cursor work with that layout.
  if (!opening &&
      (header.RecordSize != recordSize_ || header.BlobFieldCount != header_.BlobFieldCount)) {
    RaiseDataFileError(KORVEL_HEADERCORRUPT);
  }
  return header;
}

// Expects an area that is already deciphered. A null nameTooLong means that the caller does not
// need to know which names were cut.
void TDataFile::DecodeDescriptors(const std::uint8_t* area, std::size_t count,
                                  std::vector<FieldDescriptor>& fields,
                                  std::vector<bool>* nameTooLong) const {
  fields.assign(count, FieldDescriptor{});
  if (nameTooLong != nullptr) nameTooLong->assign(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* image = area + i * kFieldDescriptorSize;
    // Texts longer than their room come back cut; only a repair keeps them.
    if (fields[i].Decode(image) != KORVEL_NONE && !maintenanceOpen_) {
      RaiseDataFileError(KORVEL_HEADERCORRUPT);
    }
    // The name starts with its length byte. A length above the room is remembered here, because
    // the decoded name is already cut and no longer shows the fault.
    if (nameTooLong != nullptr) (*nameTooLong)[i] = image[field_offset::kName] > kFieldNameLength;
  }
}

// Finds a usable record size for a table opened for maintenance. The largest 64-bit value stands
// for "no file to measure", so only the layout is worked out, nothing is logged, and members stay
// as they are.
std::int32_t TDataFile::RepairedRecordSize() const {
  TableFileHeader header = header_;
  std::vector<FieldDescriptor> fields = fields_;
  std::int64_t cutTo = -1;
  // The layout a repair would give, worked out on copies.
  RunHeaderChecks(header, fields, nameTooLong_, std::numeric_limits<std::int64_t>::max(), true,
                  nullptr, false, cutTo);
  // Raises even in a maintenance open: without a valid size no record can be located.
  if (!ValidRecordSize(header.RecordSize)) RaiseDataFileError(KORVEL_HEADERCORRUPT);
  return header.RecordSize;
}

void TDataFile::Close() {
  // Writes only for a loaded, writable file with something unwritten. If the write raises, the
  // file is still open and its state still there.
  if (IsOpen() && loaded_ && !ReadOnly() &&
      (HasDirtyBuffers() || headerChanged_ || descriptorsChanged_)) {
    WriteChanges(false, false);
  }
  TBufferedFile::Close();
  // State goes last, because the write-back above needs the header and the layout.
  ClearState();
}

// Sets up the header in memory only. headerChanged_ makes the next header write put it into the
// file, and record size 32 serves until SetFieldDescriptors gives the real one.
void TDataFile::CreateFile() {
  TBufferedFile::CreateFile();
  ClearState();
  header_ = NewDataFileHeader(Engine().SignatureDigest());
  header_.TableStamp = NewTableStamp();
  // A table without fields until the definitions come.
  header_.RecordSize = kEmptyRecordSize;
  recordSize_ = kEmptyRecordSize;
  headerChanged_ = true;
  loaded_ = true;
  ResetCache();
}

// ---------------------------------------------------------------------------
// Buffered-file operations

std::unique_ptr<TBuffer> TDataFile::NewBuffer() {
  return std::make_unique<TRecord>(*this);
}

// A record outside the cache, owned by the caller. NewBuffer makes the same object for the cache.
std::unique_ptr<TRecord> TDataFile::CreateRecord() {
  return std::make_unique<TRecord>(*this);
}

void TDataFile::RaiseBuffersCorrupt() {
  RaiseDataFileError(KORVEL_FILECORRUPT);
}

void TDataFile::CheckTableFull() {
  RaiseIfTooManyBuffers();
  RaiseIfFileTooLarge();
}

std::int32_t TDataFile::GetMaxBuffers() {
  return ComputeMaxBuffers(Engine().MaxTableDataBufferSize(), Engine().MaxTableDataBufferCount(),
                           GetPayloadSize());
}

// At most half of the cache, so one read ahead cannot push out everything else, and at least 1. A
// capacity of 9 gives 4, a capacity of 1 gives 1.
std::int32_t TDataFile::GetReadAheadLimit() {
  return std::max(CacheCapacity() / 2, 1);
}

// Moves with the field count, which is why the count may change only while the file holds no
// records.
std::int64_t TDataFile::GetFirstBufferOffset() {
  return static_cast<std::int64_t>(FirstRecordOffset(header_.FieldCount));
}

std::int32_t TDataFile::GetReadAheadCount(ICacheCursor* cursor, std::uint8_t direction) {
  if (cursor == nullptr) return 1;
  // With a limit of 4, a wish for 10 gives 4 and a wish for 0 gives 1. The inner max keeps the
  // upper bound from falling below the lower one, which std::clamp does not allow.
  return std::clamp(cursor->GetReadAheadCount(direction), 1, std::max(ReadAheadLimit(), 1));
}

// ---------------------------------------------------------------------------
// Header

void TDataFile::ReadHeader() {
  std::uint8_t image[kTableFileHeaderSize];
  {
    TFileSectionGuard section(*this);
    ReadAt(0, image, static_cast<std::int32_t>(kTableFileHeaderSize), false);
  }
  // The assignment happens only when DecodeHeader returns, so a refused header leaves the old one
  // in place. An accepted one replaces header changes that were not yet written.
  header_ = DecodeHeader(image, !loaded_);
  publishedLastBlobID_ = header_.LastBlobID;
  headerChanged_ = false;
}

void TDataFile::CutUnpublishedSlots() {
  // A temporary file keeps them: nothing reads past its count.
  if (Temporary() || !layoutSound_ || !ValidRecordSize(header_.RecordSize) || header_.Prefix.NextNumber < 1) {
    return;
  }
  // NextNumber 11 means 10 records. With a record size of 40 they end 400 bytes past the first
  // record's offset, and a file 80 bytes longer loses two slots. The product is taken in 64 bits
  // because it can exceed 32.
  const auto end = static_cast<std::int64_t>(FirstRecordOffset(header_.FieldCount)) +
                   std::int64_t{header_.RecordSize} * GetBufferCount();
  if (GetSize() > end) TruncateAt(end);
}

void TDataFile::WriteHeaderImage() {
  // The header counts exactly what the file holds: slots a commit cut
  // short left past the count go before it is published again.
  CutUnpublishedSlots();
  // Counter, time and flag change on a copy. header_ takes them over only after the write has
  // succeeded.
  TableFileHeader header = header_;
  header.Prefix.BumpUpdateCounter();
  header.SetLastUpdated(LocalNow());
  header.HeaderChanged = headerChanged_;
  std::uint8_t image[kTableFileHeaderSize];
  header.Encode(image);
  {
    TFileSectionGuard section(*this);
    WriteAt(0, image, static_cast<std::int32_t>(kTableFileHeaderSize));
  }
  // Only what reached the file counts: a failed write leaves the header
  // changed, to be written again.
  header.HeaderChanged = false;
  header_ = header;
  publishedLastBlobID_ = header.LastBlobID;
  headerChanged_ = false;
  TableOwner().MarkTableWritten();
}

// Writes descriptors and header but no cached records. A caller with dirty records uses
// WriteChanges, which puts them into the file first.
bool TDataFile::WriteHeader(bool force) {
  if (!force && !headerChanged_) return false;
  // The header publishes the layout and the record count: what it counts
  // goes first.
  WriteFieldDescriptors();
  const bool durable = TableOwner().ForceBufferFlush();
  // The first flush puts what the header counts on the disk before the header itself; the second,
  // after the header, makes the publication last. With only one at the end, the system could store
  // the header first.
  if (durable) Flush();
  WriteHeaderImage();
  if (durable) Flush();
  return true;
}

// Returns whether anything was written. forceHeader writes the header even without changes, and
// osFlush asks for the flushes even when the owner does not.
bool TDataFile::WriteChanges(bool forceHeader, bool osFlush) {
  bool wrote = false;
  if (HasDirtyBuffers()) wrote = WriteDirtyBuffers(false);
  // The call stands on the left of the || on purpose: with `wrote` first, written records would
  // short-circuit it and the descriptors would stay unwritten.
  wrote = WriteFieldDescriptors() || wrote;
  // Written records or descriptors bring a header write with them even when no header value
  // changed, so its update counter and time move too.
  if (!forceHeader && !wrote && !headerChanged_) return false;
  const bool durable = osFlush || TableOwner().ForceBufferFlush();
  if (durable) Flush();
  WriteHeaderImage();
  if (durable) Flush();
  return true;
}

// Starts the counts again; NextNumber 1 means no records. The fields and LastBlobID stay, so BLOB
// ids go on from the last one given.
void TDataFile::EmptyFile() {
  TBufferedFile::EmptyFile();
  header_.Prefix.UpdateCounter = 0;
  header_.Prefix.FreeChainHead = 0;
  header_.Prefix.NextNumber = 1;
  header_.LastRecordID = 0;
  header_.LastAutoInc = 0;
  header_.RecordCount = 0;
  headerChanged_ = true;
}

// Encodes the header as it stands in memory, unwritten changes included. `out` must have room for
// a whole header.
void TDataFile::CopyHeader(std::uint8_t* out) const {
  TableFileHeader header = header_;
  header.HeaderChanged = headerChanged_;
  header.Encode(out);
}

// Setting the same value again does not mark the header, which spares a write-back with nothing to
// say.
void TDataFile::SetHeaderInt(std::int32_t& field, std::int32_t value) {
  if (field == value) return;
  field = value;
  headerChanged_ = true;
}

void TDataFile::SetTableInfo(std::int32_t localeId, std::uint16_t userMajor,
                             std::uint16_t userMinor, bool encrypted, const TDigest& checkBlock,
                             const std::string& description, std::int32_t indexPageSize,
                             std::int32_t blobBlockSize, std::int32_t lastAutoInc) {
  header_.LocaleId = localeId;
  header_.UserMajorVersion = userMajor;
  header_.UserMinorVersion = userMinor;
  header_.Encrypted = encrypted;
  // A table without encryption keeps no check block, so an earlier one does not stay behind in the
  // header.
  header_.PasswordCheck = encrypted ? checkBlock : TDigest{};
  header_.Description = CutText(description, kDescriptionLength);
  header_.IndexPageSize = indexPageSize;
  header_.BlobBlockSize = blobBlockSize;
  header_.LastAutoInc = lastAutoInc;
  headerChanged_ = true;
}

void TDataFile::SetRecordCount(std::int32_t count) {
  SetHeaderInt(header_.RecordCount, count);
}

void TDataFile::IncRecordCount() {
  // Stops at the largest value instead of overflowing; the decrement below likewise stops at 0.
  if (header_.RecordCount < kMaxInt32) SetHeaderInt(header_.RecordCount, header_.RecordCount + 1);
}

void TDataFile::DecRecordCount() {
  if (header_.RecordCount > 0) SetHeaderInt(header_.RecordCount, header_.RecordCount - 1);
}

void TDataFile::SetLastRecordID(std::int32_t id) {
  SetHeaderInt(header_.LastRecordID, id);
}

// The new id reaches the file with the next header write. After 41 comes 42, and after 2147483647
// comes 1, so neither 0 nor a negative id follows from the step.
std::int32_t TDataFile::TakeNextRecordID() {
  const std::int32_t last = header_.LastRecordID;
  SetHeaderInt(header_.LastRecordID, last == kMaxInt32 ? 1 : last + 1);
  return header_.LastRecordID;
}

void TDataFile::SetLastAutoInc(std::int32_t value) {
  SetHeaderInt(header_.LastAutoInc, value);
}

// Counts like TakeNextRecordID but leaves publishedLastBlobID_ alone, so the ids taken since the
// last header write can be told from the published ones.
std::int32_t TDataFile::TakeNextBlobID() {
  const std::int32_t last = header_.LastBlobID;
  SetHeaderInt(header_.LastBlobID, last == kMaxInt32 ? 1 : last + 1);
  return header_.LastBlobID;
}

void TDataFile::SetFreeRecord(std::int32_t n) {
  // 0 is allowed and means an empty chain. A number past the record count would make the next
  // AllocRecord fail.
  if (n < 0 || n > GetBufferCount()) RaiseBuffersCorrupt();
  SetHeaderInt(header_.Prefix.FreeChainHead, n);
}

// ---------------------------------------------------------------------------
// Field descriptors

const FieldDescriptor& TDataFile::RecordIdField() {
  // Built once, at the first call, and kept for the life of the process, so pointers and
  // references to it stay valid, unlike those into fields_.
  static const FieldDescriptor field =
      MakePseudoField(kRecordIdFieldNumber, "RecordID", field_type::kInteger, field_subtype::kNone,
                      4, static_cast<std::uint16_t>(kRecordIdOffset));
  return field;
}

const FieldDescriptor& TDataFile::RecordHashField() {
  static const FieldDescriptor field = MakePseudoField(
      kRecordHashFieldNumber, "RecordHash", field_type::kBytes, field_subtype::kRecordHash, 16,
      static_cast<std::uint16_t>(kRecordHashOffset));
  return field;
}

// Only clears the cache for a coming change; the new size is not stored here. It must run while
// header_ and recordSize_ still hold the old layout, because the dirty records are written under
// it.
void TDataFile::ChangeRecordSize(std::int32_t newSize, std::int32_t newFieldCount) {
  if (!IsOpen() || (newSize == recordSize_ && newFieldCount == header_.FieldCount)) return;
  // Cached records were made for the old layout: written back under it,
  // then dropped.
  if (HasDirtyBuffers()) WriteDirtyBuffers(false);
  DiscardBuffers();
}

// Everything is checked and laid out on a copy, so a refused definition leaves the current fields
// as they were.
void TDataFile::SetFieldDescriptors(const std::vector<FieldDescriptor>& fields) {
  // The descriptor area grows into the records: new definitions only while
  // the file holds none (a changed table is built anew and copied).
  if (GetBufferCount() > 0) RaiseDataFileError(KORVEL_INVALIDFLDTYPE);
  if (fields.size() > kMaxFieldCount) RaiseDataFileError(KORVEL_FLDLIMIT);
  std::vector<FieldDescriptor> copy = fields;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    FieldDescriptor& field = copy[i];
    if (!ValidDefinition(field)) RaiseDataFileError(KORVEL_INVALIDFLDTYPE, field.Name);
    // Numbers follow the position from 1, whatever the caller put in. ValidateFieldDescriptors and
    // the repair work with the same order.
    field.Number = static_cast<std::int16_t>(i + 1);
    field.Name = CutName(field.Name);
    field.Description = CutText(field.Description, kDescriptionLength);
    field.MinValue = CutText(field.MinValue, kValueTextLength);
    field.MaxValue = CutText(field.MaxValue, kValueTextLength);
    field.DefaultValue = CutText(field.DefaultValue, kValueTextLength);
  }
  RecordLayout layout;
  if (const ErrorCode bad = AssignRecordLayout(copy, layout)) RaiseDataFileError(bad);

  // Must stand before the assignments below: it compares with the old layout and writes cached
  // records under it.
  ChangeRecordSize(static_cast<std::int32_t>(layout.RecordSize),
                   static_cast<std::int32_t>(copy.size()));
  fields_ = std::move(copy);
  nameTooLong_.assign(fields_.size(), false);
  header_.FieldCount = static_cast<std::uint16_t>(fields_.size());
  header_.BlobFieldCount = layout.BlobFieldCount;
  header_.RecordSize = static_cast<std::uint16_t>(layout.RecordSize);
  recordSize_ = static_cast<std::int32_t>(layout.RecordSize);
  layoutSound_ = true;
  headerChanged_ = true;
  descriptorsChanged_ = true;
  if (IsOpen()) ResetCache();
}

// Reads the descriptors again for the header that is already loaded. Members change only once the
// whole area is decoded and judged.
void TDataFile::ReadFieldDescriptors() {
  const std::size_t count = header_.FieldCount;
  std::vector<std::uint8_t> area(count * kFieldDescriptorSize);
  if (count > 0) {
    if (GetSize() < static_cast<std::int64_t>(FirstRecordOffset(header_.FieldCount))) {
      RaiseDataFileError(KORVEL_HEADERCORRUPT);
    }
    {
      TFileSectionGuard section(*this);
      ReadAt(kTableFileHeaderSize, area.data(), static_cast<std::int32_t>(area.size()), false);
    }
    if (header_.Encrypted) DecryptBuffer(area.data(), area.size());
  }
  std::vector<FieldDescriptor> fields;
  std::vector<bool> tooLong;
  DecodeDescriptors(area.data(), count, fields, &tooLong);
  // The record size must also equal the one in use, since the cached records were made with it.
  const bool sound = ValidateFieldDescriptors(header_, fields) == KORVEL_NONE &&
                     ValidRecordSize(header_.RecordSize) && header_.RecordSize == recordSize_;
  if (!sound && !maintenanceOpen_) RaiseDataFileError(KORVEL_HEADERCORRUPT);
  fields_ = std::move(fields);
  nameTooLong_ = std::move(tooLong);
  layoutSound_ = sound;
  descriptorsChanged_ = false;
}

bool TDataFile::WriteFieldDescriptors() {
  if (!descriptorsChanged_) return false;
  // A table without fields has no descriptor area: a 0-byte write would cut
  // the file (and its records) off at offset 512.
  if (!fields_.empty()) {
    std::vector<std::uint8_t> area(fields_.size() * kFieldDescriptorSize);
    EncodeFieldDescriptors(fields_, area.data());
    // Only the local copy in `area` is enciphered; fields_ stays readable.
    if (header_.Encrypted) EncryptBuffer(area.data(), area.size());
    {
      TFileSectionGuard section(*this);
      WriteAt(kTableFileHeaderSize, area.data(), static_cast<std::int32_t>(area.size()));
    }
    TableOwner().MarkTableWritten();
    if (TableOwner().ForceBufferFlush()) Flush();
  }
  // Reached only when the write went through. A failed one leaves the flag set, and the next
  // write-back tries again.
  descriptorsChanged_ = false;
  return true;
}

// Takes over the name, subtype, texts and Required only. Type, sizes, offset and number keep their
// values, because existing records are read by them.
void TDataFile::UpdateFieldDescriptor(std::int32_t n, const FieldDescriptor& field) {
  if (n < 1 || static_cast<std::size_t>(n) > fields_.size()) {
    RaiseDataFileError(KORVEL_OUTOFRANGE, std::to_string(n));
  }
  FieldDescriptor& target = fields_[static_cast<std::size_t>(n - 1)];
  // The subtype may change how the value is stored (wide characters): the
  // records were written with the old size.
  if (StoredFieldSize(target.DataType, field.SubType, target.DeclaredSize) != target.StoredSize) {
    RaiseDataFileError(KORVEL_INVALIDFLDTYPE, target.Name);
  }
  target.Name = CutName(field.Name);
  target.SubType = field.SubType;
  target.Description = CutText(field.Description, kDescriptionLength);
  target.Required = field.Required;
  target.DefaultValue = CutText(field.DefaultValue, kValueTextLength);
  target.MinValue = CutText(field.MinValue, kValueTextLength);
  target.MaxValue = CutText(field.MaxValue, kValueTextLength);
  // The name was just cut to its room, so the mark from loading must go, or a later verify would
  // report it as too long.
  if (n <= static_cast<std::int32_t>(nameTooLong_.size())) nameTooLong_[n - 1] = false;
  descriptorsChanged_ = true;
}

// Looks up by position from 1, while FindFieldByNumber goes by the number stored in the
// descriptor. The two can differ in a damaged table open for maintenance. The pointer leads into
// fields_ and is good only until the fields are replaced.
const FieldDescriptor* TDataFile::GetFieldDescriptor(std::int32_t n) const {
  if (n == kRecordIdFieldNumber) return &RecordIdField();
  if (n == kRecordHashFieldNumber) return &RecordHashField();
  if (n < 1 || static_cast<std::size_t>(n) > fields_.size()) return nullptr;
  return &fields_[static_cast<std::size_t>(n - 1)];
}

const FieldDescriptor* TDataFile::FindFieldByNumber(std::int32_t number) const {
  if (number == kRecordIdFieldNumber) return &RecordIdField();
  if (number == kRecordHashFieldNumber) return &RecordHashField();
  for (const FieldDescriptor& field : fields_) {
    if (field.Number == number) return &field;
  }
  return nullptr;
}

const FieldDescriptor* TDataFile::FindFieldByName(const std::string& name) const {
  // The two built-in names are tried first, so a table field of the same name is not found by
  // name.
  if (CompareNames(name, RecordIdField().Name) == 0) return &RecordIdField();
  if (CompareNames(name, RecordHashField().Name) == 0) return &RecordHashField();
  for (const FieldDescriptor& field : fields_) {
    if (CompareNames(name, field.Name) == 0) return &field;
  }
  return nullptr;
}

std::int32_t TDataFile::GetFieldPosition(const std::string& name) const {
  if (CompareNames(name, RecordIdField().Name) == 0) return kRecordIdFieldNumber;
  if (CompareNames(name, RecordHashField().Name) == 0) return kRecordHashFieldNumber;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (CompareNames(name, fields_[i].Name) == 0) return static_cast<std::int32_t>(i + 1);
  }
  // 0 means not found: real fields start at 1, and the built-in ones answer with their own field
  // numbers.
  return 0;
}

// ---------------------------------------------------------------------------
// Verify and repair

bool TDataFile::RunHeaderChecks(TableFileHeader& header, std::vector<FieldDescriptor>& fields,
                                const std::vector<bool>& nameTooLong, std::int64_t fileSize,
                                bool fix, ITableRepairLog* log, bool raiseAtFirst,
                                std::int64_t& cutTo) const {
  // The return value tells whether the input was sound, so a fault that was fixed still gives
  // false. `fix` mends the caller's header and fields in place, `log` may be null, and cutTo stays
  // -1 unless the file should be shortened.
  bool sound = true;
  cutTo = -1;
  // Every fault passes through here. With raiseAtFirst the first one ends the run by an exception,
  // before any fix is made.
  auto report = [&](const std::string& text) {
    sound = false;
    if (raiseAtFirst) RaiseDataFileError(KORVEL_HEADERCORRUPT);
    if (log != nullptr) log->LogRepairMessage(text);
  };
  const std::string fieldEnding = fix ? " in table header, error fixed" : " in table header";
  const std::string fileEnding = fix ? ", error fixed" : "";

  // Only the raising verify looks at the locale: a missing one lies with the machine and cannot be
  // mended in the file.
  if (raiseAtFirst && header.LocaleId != 0 &&
      !IsLocaleInstalled(static_cast<std::uint32_t>(header.LocaleId))) {
    RaiseDataFileError(KORVEL_CANNOTLOADLDDRV);
  }

  // The offset at which the next stored field should begin; it starts right after the record
  // prefix.
  std::uint32_t running = kRecordPrefixSize;
  std::uint16_t blobs = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    FieldDescriptor& field = fields[i];
    const std::int32_t position = static_cast<std::int32_t>(i + 1);
    const std::string number = std::to_string(position);
    // What the type makes of the declared size, not what the file says.
    field.StoredSize = StoredFieldSize(field.DataType, field.SubType, field.DeclaredSize);
    field.StoredDecimals = field.DeclaredDecimals;

    if (TrimBlanks(field.Name).empty()) {
      report("Invalid field name (blank) for field # " + number + fieldEnding);
      // A blank third field becomes "Repaired_Fld3".
      if (fix) field.Name = "Repaired_Fld" + number;
    } else if (!IsIdentStart(static_cast<unsigned char>(field.Name[0]))) {
      report("Invalid field name (first character) for field " + field.Name + fieldEnding);
      // Keeps the old name readable behind the added character: "1abc" becomes "_1abc". The result
      // is cut again because it grew.
      if (fix) field.Name = CutName("_" + field.Name);
    }
    if (field.Name.size() > kFieldNameLength || (i < nameTooLong.size() && nameTooLong[i])) {
      report("Invalid field name (too long) for field " + field.Name + fieldEnding);
      if (fix) field.Name = CutName(field.Name);
    }
    const std::string trimmed = TrimBlanks(field.Name);
    // Looks only at the fields before this one, so the first bearer of a name keeps it and the
    // later one is renamed: a second "Name" in place 3 becomes "_3Name".
    for (std::size_t j = 0; j < i && !trimmed.empty(); ++j) {
      if (CompareNames(TrimBlanks(fields[j].Name), trimmed) == 0) {
        report("Invalid field name (duplicate) for field " + field.Name + fieldEnding);
        // The number alone would start the name with a digit, which the
        // next verify would report again.
        if (fix) field.Name = CutName("_" + number + field.Name);
        break;
      }
    }
    const std::string& name = field.Name;

    if (!IsKnownFieldType(field.DataType)) {
      report("Invalid field data type (Unknown) for field " + name +
             (fix ? " in table header, error cannot be fixed" : " in table header"));
    }
    if (HasDeclaredSize(field.DataType)) {
      const std::uint16_t most = MaxDeclaredSize(field);
      const std::string shown = "Invalid field length for field " + name + " in table header (" +
                                std::to_string(field.DeclaredSize);
      if (field.DeclaredSize > most) {
        report(shown + (fix ? "), error fixed" : ")"));
        if (fix) {
          field.DeclaredSize = most;
          // The stored size must follow the cut, because the offsets of all later fields are
          // summed from it.
          field.StoredSize = StoredFieldSize(field.DataType, field.SubType, most);
        }
      } else if (field.DeclaredSize == 0) {
        // A declared size of 0 stays as it is: nothing here tells how long the field was meant to
        // be.
        report(shown + (fix ? "), error cannot be fixed" : ")"));
      }
    } else if (field.DeclaredSize != 0 && IsKnownFieldType(field.DataType)) {
      report("Invalid field length for field " + name + fieldEnding);
      if (fix) field.DeclaredSize = 0;
    }
    // Option bytes the file could not be opened with again.
    if (field.CharCase > 2) {
      report("Invalid character case for field " + name + fieldEnding);
      if (fix) field.CharCase = 0;
    }
    if (field.BlobCompression > kMaxBlobCompression) {
      report("Invalid BLOB compression for field " + name + fieldEnding);
      if (fix) field.BlobCompression = 0;
    }
    if (!TDataEngine::IsValidValueText(field.DefaultValue, field.DataType)) {
      report("Invalid default value for field " + name + fieldEnding);
      if (fix) field.DefaultValue.clear();
    }
    if (!TDataEngine::IsValidValueText(field.MinValue, field.DataType)) {
      report("Invalid minimum value for field " + name + fieldEnding);
      if (fix) field.MinValue.clear();
    }
    if (!TDataEngine::IsValidValueText(field.MaxValue, field.DataType)) {
      report("Invalid maximum value for field " + name + fieldEnding);
      if (fix) field.MaxValue.clear();
    }
    if (field.DeclaredDecimals != 0 && field.DataType != field_type::kBcd) {
      report("Invalid field decimals for field " + name + fieldEnding);
      if (fix) {
        field.DeclaredDecimals = 0;
        field.StoredDecimals = 0;
      }
    }
    // Computed fields take no room in the record, so their offset is not checked and they do not
    // move `running`.
    if (!field.Computed && field.Offset != running) {
      report("Invalid field offset for field " + name + fieldEnding);
      // The offset has 16 bits. When the fields add up to more, it is held at 65535 instead of
      // wrapping round to a small offset that looks valid.
      if (fix) field.Offset = static_cast<std::uint16_t>(std::min<std::uint32_t>(running, 65535u));
    }
    if (field.Number != position) {
      report("Invalid field number for field " + name + fieldEnding);
      if (fix) field.Number = static_cast<std::int16_t>(position);
    }
    if (field.DataType == field_type::kBlob) ++blobs;
    // Each stored field takes its size and one null-flag byte: after a 4-byte field the next
    // begins 5 bytes further on.
    if (!field.Computed) running += field.StoredSize + 1u;
  }

  const std::uint32_t computed = RoundRecordSize(running);
  // Also guards the narrowing to 16 bits below: a size above the maximum is reported but never
  // stored.
  const bool computedFits = computed <= kMaxRecordSize;
  if (header.RecordSize != computed) {
    report("Invalid physical record length in table header" +
           (fix ? (computedFits ? std::string(", error fixed") : ", error cannot be fixed")
                : std::string()));
    if (fix && computedFits) header.RecordSize = static_cast<std::uint16_t>(computed);
  }

  // The file is measured with a record size that is safe to divide by: the
  // stored one when it is sound, else what the fields give.
  std::int64_t size = ValidRecordSize(header.RecordSize) ? header.RecordSize
                      : computedFits                     ? static_cast<std::int64_t>(computed)
                                                         : 0;
  // A size of 0 means that neither the header nor the fields give a usable one. The file is then
  // not measured, which also avoids dividing by 0.
  if (size > 0) {
    const std::int64_t first =
        static_cast<std::int64_t>(FirstRecordOffset(static_cast<std::uint32_t>(fields.size())));
    std::int64_t count = 0;
    if (fileSize != std::numeric_limits<std::int64_t>::max() && fileSize > first) {
      count = (fileSize - first) / size;
      if ((fileSize - first) % size != 0) {
        report("Physical records not aligned on even record size boundaries" + fileEnding);
        // With records of 40 bytes and 100 bytes behind the first offset, two whole records count
        // and the cut falls 80 bytes past that offset.
        if (fix) cutTo = first + count * size;
      }
    } else if (fileSize == std::numeric_limits<std::int64_t>::max()) {
      // No file to measure (working out a layout only).
      count = std::max<std::int64_t>(std::int64_t{header.Prefix.NextNumber} - 1, 0);
    }
    // Leaves room for the + 1 that turns a count into NextNumber.
    count = std::min<std::int64_t>(count, kMaxInt32 - 1);
    // Whole slots past the published count are what a commit cut short
    // left behind: its header never counted them, opening ignores them and
    // the next header write cuts them off. A repair publishes them only
    // when their records verify (the cursor's repair decides that).
    const std::int64_t published = std::max<std::int64_t>(header.Prefix.BufferCount(), 0);
    if (header.Prefix.NextNumber < 1 || published > count) {
      report("Physical record count not correct" + fileEnding);
      // A header counting 15 records in a file that holds 12 gets NextNumber 13. One counting 10
      // keeps its 10, and the two slots past them stay unpublished.
      if (fix) header.Prefix.NextNumber = static_cast<std::int32_t>(count + 1);
    } else {
      count = published;
    }
    if (header.Prefix.FreeChainHead < 0 || header.Prefix.FreeChainHead > count) {
      report("Invalid next free record pointer" + fileEnding);
      if (fix) header.Prefix.FreeChainHead = 0;
    }
    // The cursor's record pass counts the live records and reports the
    // count; until then it must at least fit the records, or the repaired
    // file would not open again.
    if (fix) {
      header.RecordCount =
          static_cast<std::int32_t>(std::clamp<std::int64_t>(header.RecordCount, 0, count));
    }
  }
  if (header.BlobFieldCount != blobs) {
    report("Invalid BLOB field count in table header" + fileEnding);
    if (fix) header.BlobFieldCount = blobs;
  }
  return sound;
}

// Works on copies with fixing off, so the table is not changed. It returns when everything is
// sound and raises at the first fault.
void TDataFile::VerifyHeader() {
  TableFileHeader header = header_;
  std::vector<FieldDescriptor> fields = fields_;
  std::int64_t cutTo = -1;
  RunHeaderChecks(header, fields, nameTooLong_, GetSize(), false, nullptr, true, cutTo);
}

namespace {

// The record size the fields give (the prefix, each stored field with its
// null-flag byte, rounded up).
std::uint32_t FieldsRecordSize(const std::vector<FieldDescriptor>& fields) {
  // The same sum that RunHeaderChecks makes, without judging or mending anything. CheckFieldCount
  // uses it to ask whether a set of fields fits the stored record size.
  std::uint32_t running = kRecordPrefixSize;
  for (const FieldDescriptor& field : fields) {
    if (!field.Computed) {
      running += StoredFieldSize(field.DataType, field.SubType, field.DeclaredSize) + 1u;
    }
  }
  return RoundRecordSize(running);
}

}  // namespace

// Tells a wrong field count from a wrong layout. False means that the layout cannot be settled.
// header, fields and nameTooLong are the caller's copies and are corrected even when only
// verifying, so the later checks run with the right count.
bool TDataFile::CheckFieldCount(TableFileHeader& header, std::vector<FieldDescriptor>& fields,
                                std::vector<bool>& nameTooLong, bool fix,
                                ITableRepairLog* log) {
  // An enciphered descriptor area cannot be read in parts.
  if (header.Encrypted || !IsOpen() || FieldsRecordSize(fields) == header.RecordSize) return true;
  const std::int64_t size = GetSize();
  std::vector<FieldDescriptor> run;
  std::vector<bool> runTooLong;
  std::vector<std::uint8_t> image(kFieldDescriptorSize);
  for (std::size_t n = 1; n <= kMaxFieldCount; ++n) {
    const std::int64_t at =
        static_cast<std::int64_t>(kTableFileHeaderSize + (n - 1) * kFieldDescriptorSize);
    if (at + static_cast<std::int64_t>(kFieldDescriptorSize) > size) break;
    {
      TFileSectionGuard section(*this);
      if (ReadAt(at, image.data(), static_cast<std::int32_t>(image.size()), true) !=
          static_cast<std::int32_t>(image.size())) {
        break;
      }
    }
    FieldDescriptor field;
    (void)field.Decode(image.data());
    // A true descriptor in place n carries the number n and a known type. The first place that
    // fails this ends the run, normally where the records begin.
    if (field.Number != static_cast<std::int16_t>(n) || !IsKnownFieldType(field.DataType)) break;
    run.push_back(field);
    runTooLong.push_back(image[field_offset::kName] > kFieldNameLength);
  }
  // The file shows as many descriptors as the header counts, so the fault lies elsewhere and is
  // left to RunHeaderChecks.
  if (run.size() == fields.size()) return true;
  // The descriptors in the file describe the stored record size: the count
  // alone was wrong. Otherwise nothing tells which layout the records have.
  const bool mendable = FieldsRecordSize(run) == header.RecordSize;
  if (log != nullptr) {
    log->LogRepairMessage(std::string("Invalid field count in table header") +
                          (!fix ? "" : mendable ? ", error fixed" : ", error cannot be fixed"));
  }
  if (!mendable) return false;
  header.FieldCount = static_cast<std::uint16_t>(run.size());
  fields = std::move(run);
  nameTooLong = std::move(runTooLong);
  return true;
}

// Returns whether the file was sound before the repair, so a successful repair still gives false.
// Nothing of the new header or descriptors is written here; the two change flags leave that to the
// next write-back.
bool TDataFile::RepairFile(ITableRepairLog* log, bool verifyOnly) {
  // Records cached under the old layout go out under it before the file is
  // measured: counted afterwards, they would fall outside the repaired
  // record count (or be written back past a cut).
  if (!verifyOnly && HasDirtyBuffers()) WriteDirtyBuffers(false);
  TableFileHeader header = header_;
  std::vector<FieldDescriptor> fields = fields_;
  std::vector<bool> tooLong = nameTooLong_;
  const std::size_t countBefore = fields.size();
  if (!CheckFieldCount(header, fields, tooLong, !verifyOnly, log)) {
    // The records are not read, nor is the layout "mended" around them.
    layoutSound_ = false;
    return false;
  }
  std::int64_t cutTo = -1;
  // RunHeaderChecks stands first so that it runs in any case. The count comparison then turns the
  // result false when CheckFieldCount had to correct the number of fields.
  const bool sound =
      RunHeaderChecks(header, fields, tooLong, GetSize(), !verifyOnly, log, false, cutTo) &&
      fields.size() == countBefore;
  if (verifyOnly) return sound;

  // The cache starts again with the repaired layout.
  DiscardBuffers();
  // Only a file ending in part of a record is cut. Whole slots past the count stay for the
  // cursor's repair to look at.
  if (cutTo >= 0) {
    TruncateAt(cutTo);
    if (TableOwner().ForceBufferFlush()) Flush();
    TableOwner().MarkTableWritten();
  }
  header.Prefix.Version = kTableFileVersion;
  // The cursor's repair rebuilds the chain from the records' status bytes.
  header.Prefix.FreeChainHead = 0;
  header_ = header;
  fields_ = std::move(fields);
  nameTooLong_.assign(fields_.size(), false);
  layoutSound_ = ValidateDataFileHeader(header_) == KORVEL_NONE &&
                 ValidateFieldDescriptors(header_, fields_) == KORVEL_NONE;
  // If the repaired size is still not valid, the old one stays, so offsets are never worked out
  // with an impossible size.
  if (ValidRecordSize(header_.RecordSize)) recordSize_ = header_.RecordSize;
  headerChanged_ = true;
  descriptorsChanged_ = true;
  ResetCache();
  return sound;
}

// Reads a slot behind the published count straight from the file, past the cache, and deciphers
// it. False for a slot within the count or not wholly in the file. `out` must have room for
// recordSize_ bytes.
bool TDataFile::ReadSlotPastCount(std::int32_t n, std::uint8_t* out) {
  if (!IsOpen() || n <= GetBufferCount() || recordSize_ <= 0) return false;
  // Slots count from 1: slot 11 starts 10 record sizes past the first record. The product is taken
  // in 64 bits.
  const std::int64_t offset = static_cast<std::int64_t>(FirstRecordOffset(header_.FieldCount)) +
                              static_cast<std::int64_t>(n - 1) * recordSize_;
  if (offset + recordSize_ > GetSize()) return false;
  std::int32_t got = 0;
  {
    TFileSectionGuard section(*this);
    got = ReadAt(offset, out, recordSize_, true);
  }
  if (got != recordSize_) return false;
  if (header_.Encrypted) DecryptBuffer(out, static_cast<std::size_t>(recordSize_));
  return true;
}

// Only ever raises the count: 12 slots give NextNumber 13. A smaller or equal count is ignored,
// and so is one whose + 1 would overflow.
void TDataFile::PublishSlots(std::int32_t count) {
  if (count <= GetBufferCount() || count >= kMaxInt32) return;
  SetHeaderInt(header_.Prefix.NextNumber, count + 1);
}

// ---------------------------------------------------------------------------
// Free-record chain

bool TDataFile::AllocRecord(ICacheCursor* cursor, TRecord*& out) {
  // Gives out the head of the free chain, or a new slot at the end when the chain is empty. False,
  // with `out` null, means that the buffer could not be had. A record given out has not been
  // released here.
  out = nullptr;
  const std::int32_t count = GetBufferCount();
  const std::int32_t head = header_.Prefix.FreeChainHead;
  TBuffer* buffer = nullptr;
  if (head == 0) {
    if (!GetBuffer(cursor, 0, count + 1, false, kReadDirectionNone, buffer)) return false;
    auto* record = static_cast<TRecord*>(buffer);
    record->SetStatus(kRecordInUse);
    record->PutRecordNumber(record->Number());
    out = record;
    return true;
  }
  if (head < 0 || head > count) RaiseBuffersCorrupt();
  if (!GetBuffer(cursor, 0, head, false, kReadDirectionNone, buffer)) return false;
  auto* record = static_cast<TRecord*>(buffer);
  // Read before PutRecordNumber writes the record's own number over the link.
  std::int32_t next = record->GetRecordLink();
  // The head written by a commit cut short before its header (in use
  // under an id never published) is still free; its link to the rest of
  // the chain is gone, so the chain ends here and the free records behind
  // it wait for a repair to chain them again.
  if (!record->Dirty() && record->GetRecordID() > header_.LastRecordID &&
      record->GetStatus() == kRecordInUse) {
    record->SetStatus(kRecordFree);
    next = 0;
  }
  // A chain that leads to a live record, out of the file or back to itself
  // is damaged: handing the record out would overwrite data.
  if (record->GetStatus() != kRecordFree || next < 0 || next > count || next == head) {
    // Released before the raise, as no caller gets the record and nobody else would give it back.
    ReleaseBuffer(buffer);
    RaiseBuffersCorrupt();
  }
  // The head moves only after the checks, so a refused record leaves the chain in the header
  // unchanged.
  SetHeaderInt(header_.Prefix.FreeChainHead, next);
  record->SetStatus(kRecordInUse);
  record->PutRecordNumber(head);
  out = record;
  return true;
}

// Writes ready-made record images behind the last record without going through the cache. False
// means that nothing was written and the caller must append record by record. RecordCount and
// LastRecordID are not touched.
bool TDataFile::AppendRecordImages(const std::uint8_t* images, std::int32_t count) {
  if (count <= 0) return true;
  if (!CopiesFileImages() || header_.Prefix.FreeChainHead != 0 || TableOwner().InTransaction())
    return false;
  // With 10 records and 5 images, first is 11, last is 15 and NextNumber becomes 16. 64 bits keep
  // the sum from overflowing before the limits are checked.
  const std::int64_t first = std::int64_t{GetBufferCount()} + 1;
  const std::int64_t last = first + count - 1;
  // A buffer left from a longer view of the file would become a twin.
  for (std::int64_t n = first; n <= last; ++n) {
    if (FindCached(static_cast<std::int32_t>(n)) != nullptr) return false;
  }
  // The checks an append makes before each record, for the last one.
  const std::int64_t size = GetBufferSize();
  if (size <= 0) RaiseBuffersCorrupt();
  if (last - 1 >= Engine().MaxRecordCount() || last >= std::numeric_limits<std::int32_t>::max() ||
      GetFirstBufferOffset() + (last - 1) * size > Engine().MaxFileSize())
    RaiseTableError(KORVEL_TABLEFULL);
  // Each write takes as many whole records as fit the run limit. A record larger than the limit
  // still goes out, one at a time.
  const std::int64_t perRun = std::max<std::int64_t>(kMaxRunBytes / size, 1);
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t run = std::min<std::int64_t>(perRun, count - done);
    WriteAt(GetFirstBufferOffset() + (first - 1 + done) * size, images + done * size,
            static_cast<std::int32_t>(run * size));
    TableOwner().MarkTableWritten();
    done += run;
  }
  // Moved only when all runs are written. If a write fails before, the images lie past the count,
  // where the next header write may cut them off.
  header_.Prefix.NextNumber = static_cast<std::int32_t>(last + 1);
  headerChanged_ = true;
  return true;
}

// Puts the record at the front of the chain. With head 7, freeing record 3 links 3 to 7 and makes
// 3 the head, so the next AllocRecord takes 3 first. The count of live records is not changed
// here.
void TDataFile::FreeRecordSlot(TRecord& record) {
  const std::int32_t n = record.Number();
  // Freeing a free record twice would link the chain into a loop.
  if (record.GetStatus() == kRecordFree || n < 1 || n > GetBufferCount()) RaiseBuffersCorrupt();
  record.SetStatus(kRecordFree);
  record.SetNextFreeRecord(header_.Prefix.FreeChainHead);
  SetHeaderInt(header_.Prefix.FreeChainHead, n);
}

// Walks the chain without changing it. The return value tells only whether the records could be
// had; the verdict is in `sound`, and `length` counts the records visited.
bool TDataFile::CheckFreeChain(ICacheCursor* cursor, std::int32_t& length, bool& sound) {
  length = 0;
  sound = true;
  const std::int32_t count = GetBufferCount();
  // A header opened for repair may count far more records than the file
  // holds: no chain is longer than the records that can really be read.
  const std::int32_t walkable = WalkableBufferCount();
  std::int32_t n = header_.Prefix.FreeChainHead;
  if (n < 0 || n > count) {
    sound = false;
    return true;
  }
  // A loop meets the record remembered at doubling distances (Brent)
  // within twice its length, long before the bound in a large file.
  std::int32_t remembered = 0;
  std::int64_t distance = 1;
  std::int64_t steps = 0;
  while (n != 0) {
    // In a chain 5, 8, 5 record 5 is remembered after the first step, so meeting it again ends the
    // walk with length 2.
    if (length >= walkable || n > walkable || n == remembered) {
      sound = false;
      break;
    }
    TBuffer* buffer = nullptr;
    if (!GetBuffer(cursor, 0, n, false, kReadDirectionNone, buffer)) return false;
    const auto* record = static_cast<const TRecord*>(buffer);
    const std::uint8_t status = record->GetStatus();
    const std::int32_t next = record->GetRecordLink();
    // Status and link are copied out before the release, since the buffer may not be used after
    // it.
    ReleaseBuffer(buffer);
    ++length;
    if (status != kRecordFree || next < 0 || next > count) {
      sound = false;
      break;
    }
    if (++steps == distance) {
      remembered = n;
      distance *= 2;
      steps = 0;
    }
    n = next;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Lock bytes

std::int64_t TDataFile::RecordLockTop() const {
  return Engine().LockTop();
}

// Locks stand for records by position alone: record n has the byte top - n, so with a top of 1000
// record 3 locks byte 997. False also means that there is no lock range or the number lies outside
// it.
bool TDataFile::LockRecordByte(std::int32_t n) {
  const std::int64_t top = RecordLockTop();
  if (top <= 0 || n < 1 || n > Engine().MaxRecordCount()) return false;
  return LockRegion(true, top - n, 1);
}

bool TDataFile::UnlockRecordByte(std::int32_t n) {
  const std::int64_t top = RecordLockTop();
  if (top <= 0 || n < 1 || n > Engine().MaxRecordCount()) return false;
  return LockRegion(false, top - n, 1);
}

// One region over all possible records, not only the existing ones. With a top of 10000 and 5000
// records at most, it runs from byte 5000 to 9999, the bytes of records 5000 down to 1.
bool TDataFile::LockAllRecordBytes() {
  const std::int64_t top = RecordLockTop();
  const std::int64_t count = Engine().MaxRecordCount();
  if (top <= 0 || count <= 0) return false;
  return LockRegion(true, top - count, count);
}

bool TDataFile::UnlockAllRecordBytes() {
  const std::int64_t top = RecordLockTop();
  const std::int64_t count = Engine().MaxRecordCount();
  if (top <= 0 || count <= 0) return false;
  return LockRegion(false, top - count, count);
}

// With a top of 1000, records 3 to 5 have the bytes 997 down to 995, so the range starts at 995
// and is 3 bytes long.
bool TDataFile::UnlockRecordBytesBetween(std::int32_t first, std::int32_t last) {
  const std::int64_t top = RecordLockTop();
  if (top <= 0 || first < 1 || last < first || last > Engine().MaxRecordCount()) return false;
  // Record n's byte is top - n: the higher record, the lower byte.
  return UnlockRegionsWithin(top - last, static_cast<std::int64_t>(last) - first + 1);
}

bool TDataFile::LockAllRecordBytesOver() {
  const std::int64_t top = RecordLockTop();
  const std::int64_t count = Engine().MaxRecordCount();
  if (top <= 0 || count <= 0) return false;
  return LockRegionOver(top - count, count);
}

// `records` must be ascending: it is read backwards so that the bytes to keep ascend. With a top
// of 1000, records 2 and 5 give 995 and 998.
bool TDataFile::UnlockAllRecordBytesKeeping(const std::vector<std::int32_t>& records) {
  const std::int64_t top = RecordLockTop();
  const std::int64_t count = Engine().MaxRecordCount();
  if (top <= 0 || count <= 0) return false;
  // Record n's byte is top - n: the bytes ascend as the records descend.
  std::vector<std::int64_t> keep;
  keep.reserve(records.size());
  for (auto n = records.rbegin(); n != records.rend(); ++n) {
    // One number out of range refuses the whole call before any lock is given up.
    if (*n < 1 || *n > count) return false;
    keep.push_back(top - *n);
  }
  return UnlockRegionKeeping(top - count, count, keep);
}

// Semaphores lie right below the record bytes, so the two never meet. With a top of 10000 and 5000
// records at most, record 5000 has byte 5000 and semaphore 1 has byte 4999.
bool TDataFile::LockSemaphoreByte(std::int32_t n) {
  const std::int64_t top = RecordLockTop();
  if (top <= 0 || n < 1 || n > kSemaphoreCount) return false;
  return LockRegion(true, top - Engine().MaxRecordCount() - n, 1);
}

bool TDataFile::UnlockSemaphoreByte(std::int32_t n) {
  const std::int64_t top = RecordLockTop();
  if (top <= 0 || n < 1 || n > kSemaphoreCount) return false;
  return LockRegion(false, top - Engine().MaxRecordCount() - n, 1);
}

// ---------------------------------------------------------------------------
// Remote tables

void TDataFile::ReadRemoteInfo(IRemoteReply& reply, std::int64_t serverVersion) {
  // The reply is read strictly in order: header, then the password from servers new enough to send
  // it, then one descriptor per field. Skipping a part would make the next one be read as
  // something else.
  std::uint8_t image[kTableFileHeaderSize];
  if (reply.ReadReplyParam(image, static_cast<std::int32_t>(sizeof image)) !=
      static_cast<std::int32_t>(sizeof image)) {
    RaiseDataFileError(KORVEL_UNCOMPRESS);
  }
  TableFileHeader header;
  if (header.Decode(image) != KORVEL_NONE || ValidateDataFileHeader(header) != KORVEL_NONE) {
    RaiseDataFileError(KORVEL_HEADERCORRUPT);
  }

  std::string password;
  const bool withPassword = serverVersion >= kRemotePasswordVersion;
  if (withPassword) {
    char text[kShortStringMax];
    const std::int32_t length = reply.ReadReplyParam(text, static_cast<std::int32_t>(sizeof text));
    // The length is checked before it is used to copy from the fixed buffer.
    if (length < 0 || length > static_cast<std::int32_t>(sizeof text)) {
      RaiseDataFileError(KORVEL_UNCOMPRESS);
    }
    password.assign(text, static_cast<std::size_t>(length));
  }

  const std::size_t count = header.FieldCount;
  std::vector<std::uint8_t> area(count * kFieldDescriptorSize);
  for (std::size_t i = 0; i < count; ++i) {
    if (reply.ReadReplyParam(area.data() + i * kFieldDescriptorSize,
                             static_cast<std::int32_t>(kFieldDescriptorSize)) !=
        static_cast<std::int32_t>(kFieldDescriptorSize)) {
      RaiseDataFileError(KORVEL_UNCOMPRESS);
    }
  }
  std::vector<FieldDescriptor> fields(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (fields[i].Decode(area.data() + i * kFieldDescriptorSize) != KORVEL_NONE) {
      RaiseDataFileError(KORVEL_HEADERCORRUPT);
    }
  }
  if (ValidateFieldDescriptors(header, fields) != KORVEL_NONE) {
    RaiseDataFileError(KORVEL_HEADERCORRUPT);
  }

  // Assigned only after the whole reply has been read and validated, so a bad reply leaves the
  // former state in place. Both change flags are cleared, because what came from the server is no
  // local change.
  header_ = header;
  fields_ = std::move(fields);
  nameTooLong_.assign(fields_.size(), false);
  recordSize_ = header.RecordSize;
  layoutSound_ = true;
  headerChanged_ = false;
  descriptorsChanged_ = false;
  loaded_ = true;
  if (withPassword) dataOwner_.SetRemotePassword(password);
}

void TDataFile::ReadCounters(IRemoteReply& reply) {
  std::uint8_t value[8];
  // A value of any other length means that the reply does not have the expected form, so it is
  // refused before it is decoded.
  auto readExactly = [&](std::int32_t size) {
    if (reply.ReadReplyParam(value, size) != size) RaiseDataFileError(KORVEL_UNCOMPRESS);
  };
  readExactly(4);
  const std::int32_t physical = le::LoadI32(value);
  readExactly(4);
  const std::int32_t lastAutoInc = le::LoadI32(value);
  readExactly(8);
  const double lastUpdated = le::LoadDouble(value);
  readExactly(4);
  const std::int32_t recordCount = le::LoadI32(value);
  // The largest 32-bit number is refused because physical + 1 is stored below. There can be no
  // more live records than physical ones, and an update time that is not finite is no time at all.
  if (physical < 0 || physical == kMaxInt32 || recordCount < 0 || recordCount > physical ||
      !std::isfinite(lastUpdated)) {
    RaiseDataFileError(KORVEL_HEADERCORRUPT);
  }
  // 10 physical records give NextNumber 11. The fields are set directly and not through
  // SetHeaderInt, so the server's counters do not mark the header as changed.
  header_.Prefix.NextNumber = physical + 1;
  header_.LastAutoInc = lastAutoInc;
  header_.SetLastUpdated(lastUpdated);
  header_.RecordCount = recordCount;
}

// The replies for a table and for a cursor carry the same four values in the same order, so both
// go through ReadCounters.
void TDataFile::ReadRemoteCounters(IRemoteReply& reply) {
  ReadCounters(reply);
}

void TDataFile::ReadCursorCounters(IRemoteReply& reply) {
  ReadCounters(reply);
}

}  // namespace korvel
