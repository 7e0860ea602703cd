// The record stream's writer and bounded reader without a table: golden
// bytes, the version gates, a randomized round trip, every cut of a stream
// and a table of forged ones, and the byte table in docs/formats/.

#include "cursor/streams/record_stream_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "storage/format/table_format.h"
#include "testing/format_docs.h"

namespace korvel {
namespace {

using TBytes = std::vector<std::uint8_t>;

// Builds record streams in memory and reads them back, with no table behind them. A stream is a
// 16-byte digest, an 8-byte version, a 2-byte field count, the field definitions and then the
// records, and writer and reader must both be taken through it in that order. Several tests share
// one three-field sample, which they compare with bytes written out by hand or damage at computed
// offsets to see which error text results. A change to the sample's definitions or values
// therefore moves offsets in more than one test.
std::vector<TStreamFieldDef> ThreeFields() {
  return {{field_type::kInteger, 4, 0, "Id"},
          {field_type::kString, 3, 0, "Nm"},
          {field_type::kBlob, 8, 0, "Note"}};
}

// Joins the parts in order with nothing between them, so a golden stream can be written one piece
// to a line.
TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the digest in memory order, which is also the order the stream stores it in.
TBytes DigestBytes(const TDigest& d) {
  return TBytes(d.begin(), d.end());
}

// A stream with one record of each kind of value, in the given mode.
TBytes SampleStream(std::uint8_t mode, std::int64_t version = kStreamVersion) {
  // The version decides how wide a definition's size is and whether a record header carries a
  // hash. It is given at construction because the definitions, written next, already depend on it.
  TRecordStreamWriter writer(kDefaultSignatureDigest, version);
  writer.WriteFieldDefinitions(ThreeFields());
  for (int i = 0; i < 3; ++i) {
    // A plain stream has no record headers. In the other modes the header must come before the
    // record's values, since the reader takes it first.
    if (mode != kStreamPlain) {
      TStreamRecordHeader header;
      header.RecordNumber = i + 1;
      header.RecordID = 100 + i;
      // The fills are 0xA0, 0xA1 and 0xA2, so a hash read from the wrong record would not match.
      header.RecordHash.fill(static_cast<std::uint8_t>(0xA0 + i));
      header.State = static_cast<std::uint8_t>(mode == kStreamChanges ? 3 : 0);
      writer.WriteRecordHeader(header);
    }
    // Four bytes with the low byte first, the size the Id definition declares; the third record
    // gives 2, 0, 0, 0.
    const TBytes id = {static_cast<std::uint8_t>(i), 0, 0, 0};
    writer.WriteValue(id);
    // The middle record's string is NULL, which takes a single has-value byte of 0 and no content,
    // so the BLOB's own has-value byte follows at once.
    if (i == 1) {
      writer.WriteNull();
    } else {
      // Two characters and a closing zero fill the 3 bytes the definition declares: "aa" in the
      // first record and "ac" in the third.
      writer.WriteValue(TBytes{'a', static_cast<std::uint8_t>('a' + i), 0});
    }
    // The lengths are 0, 5 and 10. The first is an empty BLOB and not a NULL: it is stored as a
    // has-value byte of 1 and a length of 0.
    writer.WriteBlob(TBytes(static_cast<std::size_t>(i * 5), 'z'));
  }
  writer.CheckInvariants();
  return writer.Take();
}

// Compares the first 79 bytes: 49 of header and definitions, 14 of record 1 and 16 of record 2.
// The 24 bytes of record 3 are left out of the comparison.
TEST(RecordStreamFormat, GoldenHeaderBytes) {
  const TBytes stream = SampleStream(kStreamPlain);
  const TBytes expectedStart = Concat({
      DigestBytes(MD5String("PWWGKR_YLV")),
      {0x68, 0xA6, 0, 0, 0, 0, 0, 0},  // 42600
      {3, 0},                          // field count
      {field_type::kInteger, 4, 0, 0, 2, 'I', 'd'},
      {field_type::kString, 3, 0, 0, 2, 'N', 'm'},
      {field_type::kBlob, 8, 0, 0, 4, 'N', 'o', 't', 'e'},
      // Record 1: 0, "aa", an empty BLOB.
      {1, 0, 0, 0, 0, 1, 'a', 'a', 0, 1, 0, 0, 0, 0},
      // Record 2: 1, NULL, five bytes.
      {1, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 'z', 'z', 'z', 'z', 'z'},
  });
  // Must stop the test when it fails, because the range taken below would run past the end of a
  // shorter stream.
  ASSERT_GE(stream.size(), expectedStart.size());
  EXPECT_EQ(
      TBytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(expectedStart.size())),
      expectedStart);
}

TEST(RecordStreamFormat, HeadersFollowTheVersionGates) {
  // 42600: record number, RecordID, hash, state.
  const TBytes current = SampleStream(kStreamWithHeaders);
  // Digest, version and count take 26 bytes. Each definition takes 5 bytes plus its name, so 5+2,
  // 5+2 and 5+4, and the first record starts at 49.
  const std::size_t defsEnd = 26 + 7 + 7 + 9;
  // The header is 25 bytes: 4 of record number, 4 of RecordID, 16 of hash and 1 of state.
  const TBytes header(current.begin() + defsEnd, current.begin() + defsEnd + 25);
  TBytes expected = {1, 0, 0, 0, 100, 0, 0, 0};
  expected.insert(expected.end(), 16, 0xA0);
  expected.push_back(0);
  EXPECT_EQ(header, expected);

  // 41700: no hash; 40100: one-byte sizes as well.
  for (const std::int64_t version : {std::int64_t{41700}, std::int64_t{40100}}) {
    SCOPED_TRACE(version);
    const TBytes old = SampleStream(kStreamWithHeaders, version);
    TRecordStreamReader reader(old);
    reader.ReadHeader(kDefaultSignatureDigest);
    EXPECT_EQ(reader.Version(), version);
    EXPECT_FALSE(reader.HasRecordHash());
    EXPECT_EQ(reader.Fields(), ThreeFields());
    // With one-byte sizes each of the three definitions is a byte shorter, so version 40100 has
    // its first record at 46 and version 41700 still at 49.
    const std::size_t oldDefsEnd = version >= kStreamWideSizeVersion ? defsEnd : defsEnd - 3;
    EXPECT_EQ(reader.Position(), oldDefsEnd);
    const TStreamRecordHeader h = reader.ReadRecordHeader();
    EXPECT_EQ(h.RecordNumber, 1);
    EXPECT_EQ(h.RecordID, 100);
    EXPECT_FALSE(h.HasHash);
    // Without the 16 hash bytes the header shrinks from 25 to 9 bytes. A reader that skipped a
    // hash here would take the record's values for header bytes.
    EXPECT_EQ(reader.Position(), oldDefsEnd + 9);
  }
}

// ReadHeader compares the stream's digest with the one passed in and with the default one, and
// either match is enough. So the MYAPP stream opens for MYAPP and is refused for OTHER, while a
// default stream opens for MYAPP too.
TEST(RecordStreamFormat, ReaderAcceptsTheEngineOrTheDefaultSignature) {
  const TDigest own = MD5String("MYAPP");
  TRecordStreamWriter writer(own);
  writer.WriteFieldDefinitions(ThreeFields());
  const TBytes stream = writer.Take();
  TRecordStreamReader ownReader(stream);
  EXPECT_NO_THROW(ownReader.ReadHeader(own));
  TRecordStreamReader otherReader(stream);
  EXPECT_THROW(otherReader.ReadHeader(MD5String("OTHER")), ERecordStreamFormat);
  const TBytes defaults = SampleStream(kStreamPlain);
  TRecordStreamReader defaultReader(defaults);
  EXPECT_NO_THROW(defaultReader.ReadHeader(own));
}

// Random definitions and records through the writer, read back value by
// value against the model the writer was fed from.
TEST(RecordStreamFormat, RandomizedRoundTrip) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // comes back on the next run. One more or one less call to random() changes all the data after
  // it.
  std::mt19937 random(1234);
  for (int round = 0; round < 40; ++round) {
    const std::uint8_t mode = static_cast<std::uint8_t>(random() % 3);
    const std::int64_t version = std::vector<std::int64_t>{40100, 41700, 42600}[random() % 3];
    std::vector<TStreamFieldDef> fields;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int f = 0; f < count; ++f) {
      switch (random() % 4) {
        case 0:
          fields.push_back({field_type::kInteger, 4, 0, "I" + std::to_string(f)});
          break;
        case 1:
          // Versions below 40200 are given sizes from 1 to 255, which fit a one-byte size. Later
          // ones go up to 513, the largest string definition that is accepted.
          fields.push_back(
              {field_type::kString,
               static_cast<std::uint16_t>(1 + random() % (version < 40200 ? 255 : 513)), 0,
               "S" + std::to_string(f)});
          break;
        case 2:
          fields.push_back({field_type::kBcd, 34, 2, "B" + std::to_string(f)});
          break;
        default:
          fields.push_back({field_type::kBlob, 8, 0, "M" + std::to_string(f)});
          break;
      }
    }
    struct TModelRecord {
      TStreamRecordHeader Header;
      std::vector<std::optional<TBytes>> Values;
    };
    // Holds 0 to 7 records. With none, the reader must be at its end as soon as the definitions
    // are read.
    std::vector<TModelRecord> model(random() % 8);
    TRecordStreamWriter writer(kDefaultSignatureDigest, version);
    writer.WriteFieldDefinitions(fields);
    for (TModelRecord& record : model) {
      record.Header.RecordNumber = static_cast<std::int32_t>(random() % 100);
      record.Header.RecordID = static_cast<std::int32_t>(random());
      for (auto& b : record.Header.RecordHash) b = static_cast<std::uint8_t>(random());
      record.Header.State = static_cast<std::uint8_t>(random() % 4);
      if (mode != kStreamPlain) writer.WriteRecordHeader(record.Header);
      for (const TStreamFieldDef& field : fields) {
        // About a quarter of the values are NULL, kept in the model as an empty optional. That
        // differs from a BLOB whose random size is 0, which is kept as a present but empty vector.
        if (random() % 4 == 0) {
          record.Values.emplace_back();
          writer.WriteNull();
          continue;
        }
        // Only a BLOB stores its own length. The reader takes the length of other values from the
        // definition, so they must be exactly StoredSize bytes long or later reads would start at
        // the wrong place.
        const std::size_t size =
            field.DataType == field_type::kBlob ? random() % 300 : field.StoredSize;
        TBytes value(size);
        for (auto& b : value) b = static_cast<std::uint8_t>(random());
        if (field.DataType == field_type::kBlob) {
          writer.WriteBlob(value);
        } else {
          writer.WriteValue(value);
        }
        record.Values.emplace_back(std::move(value));
      }
    }
    const TBytes stream = writer.Take();
    TRecordStreamReader reader(stream);
    reader.ReadHeader(kDefaultSignatureDigest);
    // The loops below use one index for the reader's fields and the model's values, so the lists
    // must agree before any value is read.
    ASSERT_EQ(reader.Fields(), fields);
    for (const TModelRecord& record : model) {
      ASSERT_FALSE(reader.AtEnd());
      if (mode != kStreamPlain) {
        const TStreamRecordHeader h = reader.ReadRecordHeader();
        EXPECT_EQ(h.RecordNumber, record.Header.RecordNumber);
        EXPECT_EQ(h.RecordID, record.Header.RecordID);
        EXPECT_EQ(h.State, record.Header.State);
        // The model fills a hash in every round, but streams older than this version do not carry
        // it, so there is nothing to compare for them.
        if (version >= kStreamRecordHashVersion) {
          EXPECT_EQ(h.RecordHash, record.Header.RecordHash);
        }
      }
      for (std::size_t f = 0; f < fields.size(); ++f) {
        const bool has = reader.ReadHasValue(f);
        // A wrong has-value answer would put the reader out of step with the model and make later
        // comparisons meaningless, so the test stops here.
        ASSERT_EQ(has, record.Values[f].has_value());
        if (!has) continue;
        const auto read =
            fields[f].DataType == field_type::kBlob ? reader.ReadBlob(f) : reader.ReadValue(f);
        EXPECT_EQ(TBytes(read.begin(), read.end()), *record.Values[f]);
      }
      reader.CheckInvariants();
    }
    EXPECT_TRUE(reader.AtEnd());
  }
}

// Reads a whole stream as a mode-1 load would; the text of the first
// format fault, or "" when the stream is whole.
std::string ReadAll(const TBytes& stream, std::uint8_t mode) {
  TRecordStreamReader reader(stream);
  try {
    reader.ReadHeader(kDefaultSignatureDigest);
    // The end is asked for only between records. A cut inside a record is therefore met by one of
    // the reads, which throws, and cannot pass for a whole stream.
    while (!reader.AtEnd()) {
      if (mode != kStreamPlain) (void)reader.ReadRecordHeader();
      for (std::size_t f = 0; f < reader.Fields().size(); ++f) {
        // A NULL has no bytes after its has-value byte, so reading on would consume the next
        // field.
        if (!reader.ReadHasValue(f)) continue;
        if (reader.Fields()[f].DataType == field_type::kBlob) {
          (void)reader.ReadBlob(f);
        } else {
          (void)reader.ReadValue(f);
        }
      }
      reader.CheckInvariants();
    }
  } catch (const ERecordStreamFormat& error) {
    // The reader has to keep its invariants after a refused read as well, not just after whole
    // records.
    reader.CheckInvariants();
    return error.what();
  }
  return "";
}

// Every cut of a stream is either a whole stream (cut between records) or
// raises one of the format texts; none reads past its end (ASan).
TEST(RecordStreamFormat, EveryCutIsRefusedOrWhole) {
  for (const std::uint8_t mode : {kStreamPlain, kStreamWithHeaders}) {
    const TBytes stream = SampleStream(mode);
    for (std::size_t n = 0; n < stream.size(); ++n) {
      // An exact copy, so that ASan sees any read past the cut.
      const TBytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
      const std::string text = ReadAll(cut, mode);
      // No text means the cut fell on a record border. In the plain sample these are 49, with no
      // records, then 63 and 79.
      if (text.empty()) continue;
      EXPECT_TRUE(text.find("in stream data") != std::string::npos) << n << ": " << text;
    }
    EXPECT_EQ(ReadAll(stream, mode), "");
  }
}

TEST(RecordStreamFormat, ForgedStreamsGiveTheirTexts) {
  const TBytes good = SampleStream(kStreamPlain);
  const std::size_t defs = record_stream_offset::kFields;
  const std::size_t firstRecord = defs + 7 + 7 + 9;
  // Overwrites bytes in place and keeps the length, so the forged bytes are the one difference
  // from the good stream. The range written must lie inside it.
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    TBytes out = good;
    std::size_t i = at;
    for (std::uint8_t b : bytes) out[i++] = b;
    return out;
  };
  auto cut = [&](std::size_t n) {
    return TBytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // Numbers are stored low byte first: {0x01, 0x04} at 24 is a count of 1025, {0xFE, 0xFF} a size
  // of -2 and {0x30, 0x75} a size of 30000. From firstRecord, byte 0 is Id's has-value byte, 1 to
  // 4 its value, 5 to 8 belong to Nm, 9 is Note's has-value byte and 10 to 13 its length. A cut at
  // +11 thus leaves one of four length bytes.
  const struct {
    const char* name;
    TBytes stream;
    std::string text;
  } cases[] = {
      {"empty digest", cut(10), stream_error::kSignature},
      {"foreign digest", with(3, {0x00}), stream_error::kSignature},
      {"version cut", cut(20), stream_error::kVersion},
      {"count missing", cut(25), stream_error::kFieldCount},
      {"count zero", with(24, {0, 0}), stream_error::kFieldCount},
      {"count negative", with(24, {0xFF, 0xFF}), stream_error::kFieldCount},
      {"count 1025", with(24, {0x01, 0x04}), stream_error::kFieldCount},
      {"definition cut", cut(defs + 3), stream_error::kFieldDefinitions},
      {"name past the end", cut(defs + 6), stream_error::kFieldDefinitions},
      {"unknown type", with(defs, {99}), stream_error::kFieldDefinitions},
      {"integer of 8 bytes", with(defs + 1, {8, 0}), stream_error::kFieldDefinitions},
      {"negative size", with(defs + 1, {0xFE, 0xFF}), stream_error::kFieldDefinitions},
      {"string of 30000", with(defs + 7 + 1, {0x30, 0x75}), stream_error::kFieldDefinitions},
      {"string of 0", with(defs + 7 + 1, {0, 0}), stream_error::kFieldDefinitions},
      {"BLOB of 4", with(defs + 14 + 1, {4, 0}), stream_error::kFieldDefinitions},
      {"value cut", cut(firstRecord + 3), stream_error::kDataValue},
      {"null byte missing", cut(firstRecord + 5), stream_error::kNullByte},
      {"BLOB size cut", cut(firstRecord + 11), stream_error::kBlobSize},
      {"BLOB size negative", with(firstRecord + 10, {0xFF, 0xFF, 0xFF, 0xFF}),
       stream_error::kBlobSize},
      {"BLOB past the end", with(firstRecord + 10, {0xFF, 0xFF, 0xFF, 0x7F}),
       stream_error::kBlobData},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(c.stream, kStreamPlain), c.text) << c.name;
  }
  // A value error names its field.
  const TBytes shortValue = cut(firstRecord + 3);
  TRecordStreamReader reader(shortValue);
  reader.ReadHeader(kDefaultSignatureDigest);
  // The has-value byte is still there, so this succeeds. Just two of Id's four value bytes follow
  // it, and the fault comes from ReadValue.
  ASSERT_TRUE(reader.ReadHasValue(0));
  try {
    (void)reader.ReadValue(0);
    ADD_FAILURE() << "no error";
  } catch (const ERecordStreamFormat& error) {
    EXPECT_EQ(error.FieldName(), "Id");
  }
  // A header cut short.
  const TBytes headed = SampleStream(kStreamWithHeaders);
  // Leaves 10 of the header's 25 bytes: both numbers and the first two bytes of the hash.
  EXPECT_EQ(ReadAll(TBytes(headed.begin(),
                           headed.begin() + static_cast<std::ptrdiff_t>(firstRecord + 10)),
                    kStreamWithHeaders),
            stream_error::kRecordHeader);
}

// Strings may be one byte longer than kBytes, 513 against 512, as a string's stored size counts
// its closing zero. The fixed-size types listed here pass at their own size, and kBcd and
// kLargeInt are also shown to fail at another.
TEST(RecordStreamFormat, DefinitionSizesByType) {
  const struct {
    std::uint8_t type;
    std::uint16_t size;
    bool valid;
  } cases[] = {
      {field_type::kString, 1, true},    {field_type::kString, 513, true},
      {field_type::kString, 514, false}, {field_type::kBytes, 512, true},
      {field_type::kBytes, 513, false},  {field_type::kVarBytes, 0, false},
      {field_type::kDate, 4, true},      {field_type::kBoolean, 2, true},
      {field_type::kSmallInt, 2, true},  {field_type::kInteger, 4, true},
      {field_type::kFloat, 8, true},     {field_type::kBcd, 34, true},
      {field_type::kBcd, 8, false},      {field_type::kTime, 4, true},
      {field_type::kTimestamp, 8, true}, {field_type::kWord, 2, true},
      {field_type::kLargeInt, 8, true},  {field_type::kLargeInt, 4, false},
      {field_type::kBlob, 8, true},      {13, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidStreamFieldDef({c.type, c.size, 0, "F"}), c.valid)
        << int(c.type) << "/" << c.size;
  }
}

// The documented tables match the offsets the code reads and writes at.
TEST(RecordStreamFormatDocs, RowsMatchTheOffsets) {
  std::ifstream in(testing::FormatDocPath("record_stream.md"));
  ASSERT_TRUE(in.good());
  // Matches table rows that hold an offset, a size that may be blank and a name in backquotes. The
  // first and third groups are used; the size is not compared.
  const std::regex row(R"(^\| (\d+) \| (\d*) ?\| `(\w+)` \|)");
  std::vector<std::pair<std::string, std::size_t>> rows;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) rows.emplace_back(match[3], std::stoul(match[1]));
  }
  // The vectors are compared whole, so a missing, extra or reordered row fails too. The last four
  // offsets count from the start of a record header, not from the start of the stream.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"Signature", record_stream_offset::kSignature},
      {"Version", record_stream_offset::kVersion},
      {"FieldCount", record_stream_offset::kFieldCount},
      {"Fields", record_stream_offset::kFields},
      {"RecordNumber", record_stream_header::kRecordNumber},
      {"RecordID", record_stream_header::kRecordID},
      {"RecordHash", record_stream_header::kRecordHash},
      {"State", record_stream_header::kStateWithHash},
  };
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace korvel
