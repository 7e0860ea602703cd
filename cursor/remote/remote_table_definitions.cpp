#include "cursor/remote/remote_table_definitions.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "foundation/error_codes.h"
#include <cctype>
#include "wire/wire_error.h"

namespace korvel {

namespace {

[[noreturn]] void Malformed() { throw wire::EWireError(KORVEL_UNCOMPRESS, "malformed table definitions"); }

void ReadExactly(wire::TParamReader& reader, std::uint8_t* out, std::size_t size) {
  if (reader.ReadInto(out, size) != size) Malformed();
}

// Slots 0..31 exist; 31 is the full-text index.
constexpr std::uint8_t kLastIndexSlot = 31;
constexpr std::size_t kSecondaryCountOffset = 33;

std::mutex& CacheLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::pair<const void*, std::string>, std::weak_ptr<const TRemoteTableDefinitions>>&
Cache() {
  static std::map<std::pair<const void*, std::string>, std::weak_ptr<const TRemoteTableDefinitions>>
      cache;
  return cache;
}

std::string FoldedName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

}  // namespace

TRemoteTableDefinitions TRemoteTableDefinitions::Read(wire::TParamReader& reader,
                                                      bool withDescription) {
  TRemoteTableDefinitions d;
  d.ReadOnly = reader.ReadBool();
  d.FilesReadOnly = reader.ReadBool();
  std::uint8_t image[kFieldDescriptorSize] = {};
  ReadExactly(reader, image, kTableFileHeaderSize);
  if (d.Header.Decode(image) != KORVEL_NONE) Malformed();
  if (withDescription) d.Description = reader.ReadText();
  // The count comes from the header: each descriptor must have arrived
  // before anything is sized by it.
  const std::size_t count = d.Header.FieldCount;
  if (count == 0 || count > reader.Remaining() / (4 + kFieldDescriptorSize)) Malformed();
  d.Fields.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    ReadExactly(reader, image, kFieldDescriptorSize);
    if (d.Fields[i].Decode(image) != KORVEL_NONE) Malformed();
  }
  d.IndexHeader.assign(kTableFileHeaderSize, 0);
  ReadExactly(reader, d.IndexHeader.data(), kTableFileHeaderSize);
  const std::size_t last = d.IndexHeader[kSecondaryCountOffset];
  if (last >= kLastIndexSlot) Malformed();
  d.Indexes.resize(last + 2);
  for (IndexDescriptor& index : d.Indexes) {
    ReadExactly(reader, image, kIndexDescriptorSize);
    if (index.Decode(image) != KORVEL_NONE) Malformed();
  }
  d.BlobHeader.assign(kTableFileHeaderSize, 0);
  ReadExactly(reader, d.BlobHeader.data(), kTableFileHeaderSize);
  try {
    d.CheckInvariants();
  } catch (const std::logic_error&) {
    Malformed();
  }
  return d;
}

void TRemoteTableDefinitions::CheckInvariants() const {
  if (Fields.size() != Header.FieldCount) throw std::logic_error("definitions: 1: field count");
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i].Number != static_cast<std::int16_t>(i + 1)) {
      throw std::logic_error("definitions: 1: field numbers");
    }
    // Computed fields lie after the stored record, in the cursor's part.
    if (!Fields[i].Computed &&
        static_cast<std::uint32_t>(Fields[i].Offset) + Fields[i].StoredSize + 1 > Header.RecordSize) {
      throw std::logic_error("definitions: 3: a field lies outside the record");
    }
  }
  if (Indexes.size() < 2) throw std::logic_error("definitions: 2: index slots");
}

std::shared_ptr<const TRemoteTableDefinitions> FindRemoteDefinitions(const void* directory,
                                                                     const std::string& table) {
  std::lock_guard guard(CacheLock());
  auto it = Cache().find({directory, FoldedName(table)});
  if (it == Cache().end()) return nullptr;
  auto kept = it->second.lock();
  if (kept == nullptr) Cache().erase(it);
  return kept;
}

void KeepRemoteDefinitions(const void* directory, const std::string& table,
                           const std::shared_ptr<const TRemoteTableDefinitions>& definitions) {
  std::lock_guard guard(CacheLock());
  // Entries whose cursors are all gone go first.
  std::erase_if(Cache(), [](const auto& entry) { return entry.second.expired(); });
  Cache()[{directory, FoldedName(table)}] = definitions;
}

}  // namespace korvel
