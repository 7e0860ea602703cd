// The record stream reader over any bytes, walked as a load walks it in
// each mode: header, definitions, record headers and values, with every
// fixed-size value converted to the types a table field may have, as a
// load into a table of other field types does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "cursor/streams/record_stream_format.h"
#include "foundation/convert.h"
#include "foundation/md5.h"
#include "storage/format/table_format.h"

namespace {

using namespace korvel;

void Walk(std::span<const std::uint8_t> data, std::uint8_t mode) {
  TRecordStreamReader reader(data);
  try {
    reader.ReadHeader(SignatureDigest("PWWGKR_YLV"));
    while (!reader.AtEnd()) {
      if (mode != kStreamPlain) (void)reader.ReadRecordHeader();
      for (std::size_t f = 0; f < reader.Fields().size(); ++f) {
        if (!reader.ReadHasValue(f)) continue;
        const TStreamFieldDef& field = reader.Fields()[f];
        if (field.DataType == field_type::kBlob) {
          (void)reader.ReadBlob(f);
          continue;
        }
        const auto value = reader.ReadValue(f);
        static constexpr std::uint8_t kTargets[] = {field_type::kString, field_type::kInteger,
                                                    field_type::kBcd, field_type::kTimestamp};
        for (const std::uint8_t target : kTargets) {
          std::array<std::uint8_t, kValueBufferSize + 2> buffer{};
          std::memcpy(buffer.data(), value.data(), value.size());
          const std::uint16_t size =
              target == field_type::kString ? 21 : StoredFieldSize(target, 0, 0);
          (void)ConvertValue(field.DataType, field.StoredSize, buffer, 2, size, target);
        }
      }
      reader.CheckInvariants();
    }
  } catch (const ERecordStreamFormat&) {
    reader.CheckInvariants();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (std::uint8_t mode = 0; mode < 3; ++mode) Walk(bytes, mode);
  return 0;
}
