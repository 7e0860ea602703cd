/*
 * Writes small three-record streams with the real stream writer, one for each pairing of three
 * versions and three modes. Field definitions go first, then each record's values in definition
 * order, preceded by a record header in the modes other than plain.
 */
#include "fuzz/record_stream_seeds.h"

#include "cursor/streams/record_stream_format.h"
#include "storage/format/table_format.h"

namespace korvel::fuzz {

void WriteRecordStreamSeeds(
    const std::function<void(const std::string& name, const std::vector<std::uint8_t>& bytes)>&
        save) {
  const std::vector<TStreamFieldDef> fields = {{field_type::kInteger, 4, 0, "Id"},
                                               {field_type::kString, 11, 0, "Name"},
                                               {field_type::kBcd, 34, 2, "Amount"},
                                               {field_type::kBlob, 8, 0, "Note"}};
  for (const std::int64_t version : {std::int64_t{40100}, std::int64_t{41700}, kStreamVersion}) {
    for (std::uint8_t mode = 0; mode < 3; ++mode) {
      TRecordStreamWriter writer(kDefaultSignatureDigest, version);
      writer.WriteFieldDefinitions(fields);
      for (int i = 0; i < 3; ++i) {
        if (mode != kStreamPlain) {
          TStreamRecordHeader header;
          // In the changes mode the third record gets number 0; otherwise the numbers run 1, 2, 3.
          header.RecordNumber = mode == kStreamChanges && i == 2 ? 0 : i + 1;
          header.RecordID = 10 + i;
          // In the changes mode the states run 3, 1, 3; otherwise they are 0.
          header.State = static_cast<std::uint8_t>(mode == kStreamChanges ? 3 - 2 * (i % 2) : 0);
          writer.WriteRecordHeader(header);
        }
        writer.WriteValue(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 0, 0, 0});
        std::vector<std::uint8_t> name(11, 0);
        name[0] = static_cast<std::uint8_t>('a' + i);
        writer.WriteValue(name);
        if (i == 1) {
          writer.WriteNull();
        } else {
          std::vector<std::uint8_t> bcd(34, 0);
          bcd[0] = 4;     // precision
          bcd[1] = 2;     // scale
          bcd[2] = 0x12;  // 12.34
          bcd[3] = 0x34;
          writer.WriteValue(bcd);
        }
        // The BLOB lengths are 0, 9 and 18, so the first record has an empty BLOB that is still
        // written as a value.
        writer.WriteBlob(std::vector<std::uint8_t>(static_cast<std::size_t>(i * 9), 'z'));
      }
      save("v" + std::to_string(version) + "_mode" + std::to_string(mode), writer.Take());
    }
  }
}

}  // namespace korvel::fuzz
