// A server's reply describing a remote table's files: ReadRemoteInfo of the
// data file (header, password for servers that send it, descriptors), the
// index file (header, the used descriptors, the full-text descriptor) and
// the BLOB file (header). Byte 0 picks the file (bits 0-1: 0 data, 1 index,
// 2 BLOB) and, for the data file, a server that sends the password (bit 7);
// byte 1 the table's index page size (bits 0-1) and BLOB block size (bits
// 2-3); the rest is the reply, parameters as BytesReply reads them. Every
// failure must be an engine error; what was accepted is then used as a
// remote table uses it (field lookups, page parameters, the counters that
// follow in the reply).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_tables.h"
#include "storage/engine/engine_error.h"
#include "storage/table/blob_file.h"
#include "storage/table/index_file.h"

namespace {

using namespace korvel;
using namespace korvel::fuzz;

void ReadData(bool withPassword, const std::uint8_t* data, std::size_t size) {
  DataOwner owner(false);
  TDataFile file(Engine(), owner);
  BytesReply reply(data, size);
  try {
    file.ReadRemoteInfo(reply, withPassword ? kRemotePasswordVersion : kRemotePasswordVersion - 1);
    // What a remote table does next with what it was sent.
    for (std::int32_t n = 1; n <= file.GetFieldCount(); ++n) {
      const FieldDescriptor* field = file.GetFieldDescriptor(n);
      if (field == nullptr) __builtin_trap();
      (void)file.GetFieldPosition(field->Name);
    }
    file.ReadRemoteCounters(reply);
  } catch (const EKORVELEngineError&) {
  }
}

void ReadIndex(TableContext& table, const std::uint8_t* data, std::size_t size) {
  TIndexFile file(Engine(), table, table);
  BytesReply reply(data, size);
  try {
    file.ReadRemoteInfo(reply);
    for (std::uint32_t slot = 0; slot <= file.GetSecondaryCount(); ++slot) {
      (void)file.PageParams(static_cast<std::uint8_t>(slot));
      (void)file.GetRootPage(slot);
    }
    (void)file.PageParams(static_cast<std::uint8_t>(kFullTextSlot));
  } catch (const EKORVELEngineError&) {
  }
}

void ReadBlob(TableContext& table, const std::uint8_t* data, std::size_t size) {
  TBlobFile file(Engine(), table, table);
  BytesReply reply(data, size);
  try {
    file.ReadRemoteInfo(reply);
    (void)file.Payload();
    (void)file.GetFreeBlock();
  } catch (const EKORVELEngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const std::uint8_t sizes = data[1];
  TableContext table(kPageSizes[sizes & 3], kBlockSizes[(sizes >> 2) & 3], false);
  switch ((data[0] & 3) % 3) {
    case 0: ReadData((data[0] & 0x80) != 0, data + 2, size - 2); break;
    case 1: ReadIndex(table, data + 2, size - 2); break;
    default: ReadBlob(table, data + 2, size - 2); break;
  }
  return 0;
}
