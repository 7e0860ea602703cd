/*
 * Writes a complete small table to disk through the storage classes, and supplies the table and
 * reply objects those classes can work with when no real session surrounds them. WriteSampleTable
 * fills the data, index and BLOB files in turn, closing each, then reads all three back as bytes.
 * The field list and the password cipher are common to the files, so they agree on layout and key.
 * DataOwner insists on a cipher before it converts bytes, while TableContext without one passes
 * them through unchanged. All of it runs on one engine, which the first call to Engine starts.
 */
#include "fuzz/fuzz_tables.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "foundation/error_codes.h"
#include "storage/engine/engine_error.h"
#include "storage/table/blob_file.h"
#include "storage/table/index_file.h"
#include "testing/engine_test_support.h"

namespace korvel::fuzz {

// The engine is created once and not deleted, so objects destroyed late at process exit can still
// refer to it.
TDataEngine& Engine() {
  static TDataEngine* engine = [] {
    auto* e = new TDataEngine();
    e->StartEngine("korvel.lck");
    return e;
  }();
  return *engine;
}

namespace {

using testing::MakeIndex;

FieldDescriptor MakeField(std::int16_t number, const char* name, std::uint8_t type,
                          std::uint16_t declared = 0, std::uint8_t subType = 0,
                          std::uint8_t decimals = 0) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.DeclaredSize = declared;
  field.DeclaredDecimals = decimals;
  return field;
}

constexpr std::int16_t kId = 1;
constexpr std::int16_t kName = 2;
constexpr std::int16_t kNotes = 3;
constexpr std::int16_t kAmount = 5;
constexpr std::int16_t kCode = 6;

// Hands back the password's MD5 digest along with the cipher made from it: DataOwner keeps the
// digest to compare check blocks, TableContext drops it.
std::unique_ptr<TCipherContext> PasswordCipher(TDigest& digest) {
  digest = MD5String(kPassword);
  return Engine().InitCrypto(digest);
}

IndexDescriptor FullTextIndex() { return testing::MakeFullTextIndex({kName, kNotes}); }

// Key i of a slot: shared leading bytes, a distinct middle and trailing
// zeros, so every packing mode has something to pack; a non-unique key ends
// with the record number.
std::vector<std::uint8_t> SampleKey(std::uint16_t keySize, std::int32_t i, std::int32_t record,
                                    bool suffix) {
  std::vector<std::uint8_t> key(keySize, 0);
  for (std::size_t b = 0; b < key.size() && b < 3; ++b) key[b] = static_cast<std::uint8_t>(b + 1);
  // Byte 3 grows with i, so keys made in order also sort in order: i = 0 to 9 give 'A' to 'J'.
  // This holds up to i = 190, where the byte reaches 255.
  if (key.size() > 3) key[3] = static_cast<std::uint8_t>('A' + i);
  if (key.size() > 4) key[4] = static_cast<std::uint8_t>('a' + (i * 7) % 26);
  if (suffix && key.size() >= 4) {
    // The high byte goes first, so a plain byte comparison orders otherwise equal keys by record
    // number; record 12 ends the key with 0, 0, 0, 12.
    const std::size_t at = key.size() - 4;
    key[at] = static_cast<std::uint8_t>(record >> 24);
    key[at + 1] = static_cast<std::uint8_t>(record >> 16);
    key[at + 2] = static_cast<std::uint8_t>(record >> 8);
    key[at + 3] = static_cast<std::uint8_t>(record);
  }
  return key;
}

// A root inner page over two leaves for the slot.
void WriteTree(TIndexFile& file, std::uint8_t slot, std::int32_t keysPerLeaf,
               std::int32_t records) {
  const IndexDescriptor& index = file.GetIndexDescriptor(slot);
  const bool suffix = !index.Unique && slot != kFullTextSlot;
  // With n buffers in the file, the root becomes page n + 1 and the leaves n + 2 and n + 3. The
  // numbers are fixed beforehand because the pages link to each other.
  const std::int32_t root = file.GetBufferCount() + 1;
  const std::int32_t leaves[2] = {root + 1, root + 2};
  TPage* page = nullptr;
  // Pages are appended in number order: the root first, filled last.
  if (!file.GetPage(nullptr, slot, root, page)) return;
  page->SetPageType(kPageRootInner);
  file.ReleasePage(page);
  std::int32_t key = 0;
  std::vector<std::vector<std::uint8_t>> lastKeys;
  for (int l = 0; l < 2; ++l) {
    if (!file.GetPage(nullptr, slot, leaves[l], page)) return;
    page->SetPageType(kPageLeaf);
    page->SetPriorPage(l == 0 ? 0 : leaves[0]);
    page->SetNextPage(l == 0 ? leaves[1] : 0);
    std::vector<std::uint8_t> bytes;
    for (std::int32_t e = 0; e < keysPerLeaf; ++e, ++key) {
      // Wraps so that links stay within 1 to records: with 4 records, key 4 links to record 1
      // again. The lower bound of 1 avoids dividing by zero for a table without records.
      const std::int32_t record = 1 + key % std::max(records, 1);
      bytes = SampleKey(page->KeySize(), key, record, suffix);
      std::int32_t p = e;
      page->InsertEntry(bytes.data(), p);
      page->SetEntryLink(p, record);
      page->UpdatePackedSize(p, true);
    }
    lastKeys.push_back(bytes);
    file.ReleasePage(page);
  }
  if (!file.GetPage(nullptr, slot, root, page)) return;
  // Each root entry pairs a leaf with that leaf's last key, which is why the leaves are filled
  // first: with five keys per leaf these are keys 4 and 9.
  for (int l = 0; l < 2; ++l) {
    std::int32_t p = l;
    page->InsertEntry(lastKeys[l].data(), p);
    page->SetEntryLink(p, leaves[l]);
    page->SetEntryRecordCount(p, keysPerLeaf);
  }
  file.ReleasePage(page);
  // Set last, so a failed GetPage above leaves the slot's root page as it was.
  file.SetRootPage(slot, root);
}

}  // namespace

std::vector<FieldDescriptor> SampleFields(std::uint8_t blobCompression) {
  std::vector<FieldDescriptor> fields = {
      MakeField(kId, "ID", field_type::kInteger),
      MakeField(kName, "Name", field_type::kString, 40),
      MakeField(kNotes, "Notes", field_type::kBlob, 0, field_subtype::kMemo),
      MakeField(4, "Stamp", field_type::kTimestamp),
      MakeField(kAmount, "Amount", field_type::kBcd, 0, 0, 2),
      MakeField(kCode, "Code", field_type::kString, 10)};
  fields[2].BlobCompression = blobCompression;
  RecordLayout layout;
  (void)AssignRecordLayout(fields, layout);
  return fields;
}

// ---------------------------------------------------------------------------
// Stand-ins

TableContext::TableContext(std::int32_t pageSize, std::int32_t blockSize, bool encrypted,
                           std::uint8_t blobCompression)
    : pageSize_(pageSize), blockSize_(blockSize), fields_(SampleFields(blobCompression)) {
  if (encrypted) {
    TDigest digest{};
    cipher_ = PasswordCipher(digest);
  }
}

void TableContext::EncryptBuffer(void* data, std::size_t length) {
  if (cipher_ != nullptr) Engine().EncryptBuffer(*cipher_, data, length);
}

void TableContext::DecryptBuffer(void* data, std::size_t length) {
  if (cipher_ != nullptr) Engine().DecryptBuffer(*cipher_, data, length);
}

DataOwner::DataOwner(bool encrypted) {
  if (encrypted) cipher_ = PasswordCipher(digest_);
}

// Reverses CheckBlock: decrypting the block must give back the password digest. The work is done
// on a copy because decryption overwrites its buffer. A mismatch, or having no cipher, raises the
// rights error.
void DataOwner::OpenWithCheckBlock(const TDigest& checkBlock) {
  if (cipher_ != nullptr) {
    TDigest copy = checkBlock;
    Engine().DecryptBuffer(*cipher_, copy.data(), copy.size());
    if (copy == digest_) return;
  }
  RaiseNoPassword();
}

void DataOwner::EncryptBuffer(void* data, std::size_t length) {
  if (cipher_ == nullptr) RaiseNoPassword();
  Engine().EncryptBuffer(*cipher_, data, length);
}

void DataOwner::DecryptBuffer(void* data, std::size_t length) {
  if (cipher_ == nullptr) RaiseNoPassword();
  Engine().DecryptBuffer(*cipher_, data, length);
}

TDigest DataOwner::CheckBlock() {
  TDigest block = digest_;
  if (cipher_ != nullptr) Engine().EncryptBuffer(*cipher_, block.data(), block.size());
  return block;
}

void DataOwner::RaiseNoPassword() const {
  TErrorContext context;
  context.TableName = "Fuzz";
  Engine().RaiseDataEngineError(KORVEL_NOTSUFFTABLERIGHTS, context);
}

std::int32_t BytesReply::ReadReplyParam(void* buffer, std::int32_t capacity) {
  // Fewer than two bytes cannot hold a length, so a single leftover byte is dropped and counts as
  // the end. The bytes 3, 0, 'a', 'b', 'c' give "abc" and return 3; the next call returns 0.
  if (size_ - at_ < 2) {
    at_ = size_;
    return 0;
  }
  const std::size_t length = data_[at_] | (std::size_t{data_[at_ + 1]} << 8);
  at_ += 2;
  // at_ does not pass size_, so the subtraction cannot wrap. A negative capacity is raised to 0
  // before the cast, which would otherwise turn it into a huge room and let the copy overrun the
  // buffer.
  if (length > size_ - at_ || length > static_cast<std::size_t>(std::max(capacity, 0))) {
    Engine().RaiseDataEngineError(KORVEL_UNCOMPRESS);
  }
  std::memcpy(buffer, data_ + at_, length);
  at_ += length;
  return static_cast<std::int32_t>(length);
}

// Only the low 16 bits of the size are written, low byte first, so size must stay below 65536 for
// a reader to find the next parameter.
void AppendReplyParam(std::vector<std::uint8_t>& reply, const std::uint8_t* data,
                      std::size_t size) {
  reply.push_back(static_cast<std::uint8_t>(size));
  reply.push_back(static_cast<std::uint8_t>(size >> 8));
  reply.insert(reply.end(), data, data + size);
}

// ---------------------------------------------------------------------------
// Sample tables

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SampleImages WriteSampleTable(const std::string& dir, const std::string& stem,
                              const SampleOptions& options) {
  const std::int32_t pageSize = kPageSizes[options.pageSizeIndex % 4];
  const std::int32_t blockSize = kBlockSizes[options.blockSizeIndex % 4];
  const std::uint8_t level = options.compressedBlobs ? 6 : 0;
  const std::string base = dir + "/" + stem;

  DataOwner owner(options.encrypted);
  {
    TDataFile file(Engine(), owner);
    file.SetFileName(base + ".dat");
    file.CreateFile();
    file.SetTableInfo(0, 1, 2, options.encrypted, owner.CheckBlock(), "Sample table",
                      pageSize, blockSize, 0);
    std::vector<FieldDescriptor> fields = SampleFields(level);
    file.SetFieldDescriptors(fields);
    file.WriteHeader(true);
    for (std::int32_t n = 1; n <= options.records; ++n) {
      TRecord* record = nullptr;
      if (!file.AllocRecord(nullptr, record)) break;
      // Starts after the record prefix so that the fill does not overwrite it. The pattern depends
      // on record and offset and wraps at a byte: n = 2, i = 30 gives 273, stored as 17.
      for (std::int32_t i = kRecordPrefixSize; i < record->DataSize(); ++i) {
        record->Data()[i] = static_cast<std::uint8_t>(n * 31 + i * 7 + 1);
      }
      record->SetRecordID(file.TakeNextRecordID());
      file.ReleaseBuffer(record);
      file.IncRecordCount();
    }
    for (std::int32_t f = 0; f < options.freedRecords && f < options.records; ++f) {
      TBuffer* buffer = nullptr;
      // Picks records 2, 5, 8 and so on, so live records stay between the freed ones. The default
      // of 2 frees records 2 and 5 and leaves 10 of 12.
      const std::int32_t n = 2 + f * 3;
      if (n > options.records) break;
      if (!file.GetBuffer(nullptr, 0, n, false, kReadDirectionNone, buffer)) break;
      file.FreeRecordSlot(*static_cast<TRecord*>(buffer));
      file.ReleaseBuffer(buffer);
      file.DecRecordCount();
    }
    (void)file.WriteChanges(true, false);
    file.Close();
  }

  TableContext table(pageSize, blockSize, options.encrypted, level);
  {
    TIndexFile file(Engine(), table, table);
    file.SetFileName(base + ".idx");
    file.CreateFile();
    const std::vector<FieldDescriptor> fields(table.GetTableFields().begin(),
                                              table.GetTableFields().end());
    file.SetPrimaryIndex(MakeIndex(fields, "", {kId}, true, kPackNone));
    for (std::uint8_t mode = kPackNone; mode <= kPackFull; ++mode) {
      (void)file.AddSecondaryIndex(
          MakeIndex(fields, "ByName" + std::to_string(mode), {kName}, false, mode));
    }
    (void)file.AddSecondaryIndex(MakeIndex(fields, "ByCode", {kCode, kAmount}, true, kPackFull,
                                           true));
    file.SetIndexDescriptor(kFullTextSlot, FullTextIndex());
    // Slot 0 is the primary index and the secondaries follow, hence the inclusive bound; the
    // full-text slot gets its tree separately. WriteTree reads the slot's descriptor, so the
    // descriptors must be set by now.
    for (std::uint8_t slot = 0; slot <= file.GetSecondaryCount(); ++slot) {
      WriteTree(file, slot, options.keysPerLeaf, options.records);
    }
    WriteTree(file, kFullTextSlot, options.keysPerLeaf, options.records);
    (void)file.WriteIndexDescriptors(false);
    (void)file.WriteHeader(true);
    file.Close();
  }

  {
    TBlobFile file(Engine(), table, table);
    file.SetFileName(base + ".blb");
    file.CreateFile();
    (void)file.WriteHeader(true);
    const FieldDescriptor field = table.GetTableFields()[2];
    // Uncompressed, 5000 bytes exceed even the largest block size of 4096, so each block size gets
    // at least one value that spans several blocks.
    const std::int32_t lengths[] = {1, 40, 493, 1200, 5000};
    std::int32_t id = 0;
    std::vector<std::unique_ptr<TBlobBuffer>> buffers;
    for (std::int32_t length : lengths) {
      auto buffer = std::make_unique<TBlobBuffer>(nullptr, Engine());
      buffer->SetField(field);
      std::vector<std::uint8_t> value(static_cast<std::size_t>(length));
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The text has 25 characters, so i % 25 does not reach its terminator. Each repeat is
        // shifted by 0, 1 or 2: the first letter is 'N' at 0, 'O' at 25, 'P' at 50 and 'N' again
        // at 75.
        value[i] = static_cast<std::uint8_t>("Notes on the claim, line "[i % 25] + (i / 25) % 3);
      }
      buffer->SetValue(value);
      file.WriteBlobChain(*buffer, ++id);
      buffers.push_back(std::move(buffer));
    }
    // One freed chain, so the free chain is not empty.
    file.FreeBlobChain(*buffers[1]);
    (void)file.WriteHeader(true);
    file.Close();
  }

  SampleImages images;
  images.data = ReadFileBytes(base + ".dat");
  images.index = ReadFileBytes(base + ".idx");
  images.blob = ReadFileBytes(base + ".blb");
  return images;
}

}  // namespace korvel::fuzz
