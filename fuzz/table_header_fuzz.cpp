// The head of a data file: the 512-byte header and the field descriptors it
// announces, decoded and checked as an open does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/md5.h"
#include "storage/format/table_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  if (size < 512) return 0;
  TableFileHeader header;
  if (header.Decode(data) != 0) return 0;
  (void)CheckFileSignature(header.Prefix, SignatureDigest("PWWGKR_YLV"));
  if (ValidateDataFileHeader(header) != 0) return 0;
  const std::size_t count = header.FieldCount;
  if (size < 512 + count * 768) return 0;
  std::vector<FieldDescriptor> fields(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (fields[i].Decode(data + 512 + i * 768) != 0) return 0;
  }
  (void)ValidateFieldDescriptors(header, fields);
  return 0;
}
