// The table upgrade end to end on disk: the version gate, the refusal of
// old files this build cannot read, and, through a decoder that hands over
// an old table from memory, the new table, the swap of the files and the
// failures that must leave the old files as they were.

#include "cursor/maintenance/upgrade_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cursor/blobs/tests/blob_test_support.h"
#include "foundation/native_value.h"
#include "storage/format/little_endian.h"
#include "storage/session/table_swap.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::MakeField;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

// An old table as a decoder delivers it.
struct OldTable {
  // The header inside carries the version that decides how the builder lays out BCD values and
  // BLOB references.
  TOldTableDefinition Definition;
  // Raw record images in slot order, free slots included; record n is at index n - 1.
  std::vector<std::vector<std::uint8_t>> Records;
  std::vector<TOldBlobBlock> Blocks;
  // Reading this record raises 8962 (0: none).
  std::int32_t FailAtRecord = 0;
  // Runs before each record is read.
  std::function<void(std::int32_t)> BeforeRecord;
};

// Serves an OldTable through the decoder interface, so the upgrade can be driven without parsing
// any old file. Record and block numbers start at 1. It keeps a reference to the table, so the
// table has to outlive the upgrade, and changes a test makes before the run are seen.
class MemoryDecoder final : public IOldTableDecoder {
 public:
  MemoryDecoder(const OldTable& table, TDataEngine& engine) : table_(table), engine_(engine) {}
  void ReadDefinition(TOldTableDefinition& out) override { out = table_.Definition; }
  std::int32_t RecordCount() override { return static_cast<std::int32_t>(table_.Records.size()); }
  void ReadRecord(std::int32_t n, std::vector<std::uint8_t>& image) override {
    // The hook runs before the failure check and before the image is copied, so a test can change
    // the files on disk at a known point of the conversion.
    if (table_.BeforeRecord) table_.BeforeRecord(n);
    // Numbers start at 1, so the default FailAtRecord of 0 matches no record.
    if (n == table_.FailAtRecord) engine_.RaiseDataEngineError(KORVEL_FILECORRUPT);
    image = table_.Records.at(static_cast<std::size_t>(n - 1));
  }
  std::int32_t BlobBlockCount() override { return static_cast<std::int32_t>(table_.Blocks.size()); }
  void ReadBlobBlock(std::int32_t n, TOldBlobBlock& out) override {
    out = table_.Blocks.at(static_cast<std::size_t>(n - 1));
  }

 private:
  const OldTable& table_;
  TDataEngine& engine_;
};

// Builds old tables: fields laid out from offset 9 as old records are.
class OldTableBuilder {
 public:
  OldTableBuilder(std::uint8_t version, std::int32_t blockSize) {
    table_.Definition.Header.Version = version;
    table_.Definition.BlobBlockSize = blockSize;
  }
  // The value bytes the old version stores for the field.
  std::int16_t AddField(FieldDescriptor field) {
    // Two layouts are built: below version 5 a BLOB reference is a position alone and a BCD value
    // a scaled integer; from version 5 on a reference has 8 bytes and a BCD value its current
    // size.
    const bool old = table_.Definition.Header.Version < kFirstBlockNumberVersion;
    // The number follows the order of the calls and replaces the 0 the tests pass to MakeField.
    // The field constants of the fixtures depend on that order.
    field.Number = static_cast<std::int16_t>(table_.Definition.Fields.size() + 1);
    if (field.DataType == field_type::kBlob) {
      field.StoredSize = old ? kOldBlobReferenceSize : 8;
      table_.Definition.HasBlobFile = true;
    } else if (field.DataType == field_type::kBcd && old) {
      field.StoredSize = kOldBcdSize;
    } else {
      field.StoredSize = StoredFieldSize(field.DataType, field.SubType, field.DeclaredSize);
    }
    field.Offset = static_cast<std::uint16_t>(size_);
    // One byte more than the value, for the flag in front of it. A version 5 BLOB field at offset
    // 9 takes 1 + 8 bytes, so the next field starts at 18.
    size_ += field.StoredSize + 1u;
    table_.Definition.Header.RecordSize = size_;
    table_.Definition.Fields.push_back(field);
    return field.Number;
  }
  // A record slot: status, link and RecordID set.
  std::size_t AddRecord(std::uint8_t status, std::int32_t link, std::int32_t id) {
    // The image gets the size reached so far, so all fields have to be added before the first
    // record. Zero bytes leave every field unset until Value is called for it.
    std::vector<std::uint8_t> image(size_, 0);
    image[0] = status;
    le::StoreI32(image.data() + 1, link);
    le::StoreI32(image.data() + 5, id);
    table_.Records.push_back(image);
    // The size after the append is the number of the new record, counted from 1 as Value and
    // SetBlobReference expect it.
    return table_.Records.size();
  }
  // Returns where the value bytes start and, as a side effect, sets the field's flag. A field that
  // is to stay null must not be asked for here, or its flag has to be cleared afterwards.
  std::uint8_t* Value(std::size_t record, std::int16_t field) {
    const FieldDescriptor& f = table_.Definition.Fields.at(static_cast<std::size_t>(field - 1));
    std::uint8_t* at = table_.Records.at(record - 1).data() + f.Offset;
    at[0] = 1;
    return at + 1;
  }
  // The raw position the old version stores for block n.
  std::int32_t Position(std::int32_t n) const {
    // Zero stands for "no block" in every version, so the ends of chains and an empty free list
    // need no case of their own.
    if (n == 0) return 0;
    if (table_.Definition.Header.Version >= kFirstBlockNumberVersion) return n;
    // With the first block at 512 and a block size of 500, block 3 lies at 512 + 2 * 500 = 1512.
    return static_cast<std::int32_t>(kOldFirstBlobBlockOffset) +
           (n - 1) * table_.Definition.BlobBlockSize;
  }
  // The value bytes a block of the old size can hold: 482 for a block size of 500.
  std::int32_t Payload() const { return table_.Definition.BlobBlockSize - 18; }
  // Stores `value` in the given blocks (appending empty blocks up to the
  // largest), stamped with `id`; the raw position of the first block.
  std::int32_t StoreBlob(const std::vector<std::uint8_t>& value,
                         const std::vector<std::int32_t>& blocks, std::int32_t id) {
    // The value is cut into payload-sized pieces in the order of `blocks`, which need not ascend.
    // The list must have exactly as many entries as the value needs: 700 bytes at 482 per block
    // take two, with 482 and 218 bytes. With further entries, value.size() - from would wrap
    // around.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::int32_t n = blocks[i];
      // The vector is only ever enlarged here, so blocks stored by earlier calls keep their
      // contents.
      if (table_.Blocks.size() < static_cast<std::size_t>(n)) table_.Blocks.resize(n);
      TOldBlobBlock& block = table_.Blocks[static_cast<std::size_t>(n - 1)];
      const std::size_t from = i * static_cast<std::size_t>(Payload());
      const std::size_t used =
          std::min<std::size_t>(static_cast<std::size_t>(Payload()), value.size() - from);
      block.Payload.assign(value.begin() + static_cast<std::ptrdiff_t>(from),
                           value.begin() + static_cast<std::ptrdiff_t>(from + used));
      block.Header.UsedBytes = static_cast<std::uint16_t>(used);
      block.Header.BlobID = id;
      // The total size stands in the first block; the blocks after it carry 0.
      block.Header.BlobSize = i == 0 ? static_cast<std::int32_t>(value.size()) : 0;
      // Links are stored in the raw form of the version, as offsets or as numbers, so the upgrade
      // has to convert them as well as the references.
      block.Header.PriorBlock = i == 0 ? 0 : Position(blocks[i - 1]);
      block.Header.NextBlock = i + 1 < blocks.size() ? Position(blocks[i + 1]) : 0;
    }
    return Position(blocks.front());
  }
  // Before version 5 a reference is the position alone; from 5 on the id
  // follows it.
  void SetBlobReference(std::size_t record, std::int16_t field, std::int32_t position,
                        std::int32_t id = 0) {
    std::uint8_t* at = Value(record, field);
    le::StoreI32(at, position);
    // Below version 5 the field has room for the position alone, and an id written after it would
    // run into the next field.
    if (table_.Definition.Header.Version >= kFirstBlockNumberVersion) le::StoreI32(at + 4, id);
  }
  OldTable& Table() { return table_; }

 private:
  OldTable table_;
  // The first field follows the status byte, the 4-byte link and the 4-byte RecordID.
  std::uint32_t size_ = 9;
};

class UpgradeTableTest : public testing::BlobFixture {
 protected:
  std::string Base(const std::string& table) const { return dir_.path() + "/" + table; }

  // Stand-ins for an old table's three files: only their bytes matter.
  void WriteOldFiles(const std::string& table, std::uint8_t version, bool blobFile = true,
                     std::size_t dataSize = 400) {
    std::string data(dataSize, '\0');
    // A pattern that changes from byte to byte, so that a file cut, shifted or partly rewritten
    // differs from its snapshot. The version byte is set after it, since the pattern would
    // otherwise overwrite it.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    data[kOldVersionOffset] = static_cast<char>(version);
    WriteWholeFile(Base(table) + engine_.TableDataExtension(), data);
    WriteWholeFile(Base(table) + engine_.TableIndexExtension(), std::string(2560, 'i'));
    if (blobFile)
      WriteWholeFile(Base(table) + engine_.TableBlobExtension(), std::string(1012, 'b'));
  }

  // Every file of the directory with its bytes.
  std::map<std::string, std::string> Files() const {
    // Comparing two such maps shows changed contents as well as files added or removed, so a
    // temporary file left behind fails a test just as a damaged table does.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      files[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
    }
    return files;
  }

  // A cursor set up the way the upgrade demands, with exclusive access, and with its three
  // callbacks writing into the vectors of the fixture. The lambdas capture nothing and get their
  // vector through the data pointer.
  std::unique_ptr<TDataCursor> UpgradeCursor(const std::string& table) {
    auto cursor = NewCursor(table);
    cursor->SetExclusive(true);
    cursor->SetStatusMessageCallback(&lines_, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    cursor->SetLogMessageCallback(&steps_, [](void* data, const std::string& text, std::int32_t v) {
      static_cast<std::vector<std::pair<std::string, std::int32_t>>*>(data)->emplace_back(text, v);
    });
    cursor->SetProgressCallback(&percents_, [](void* data, std::int32_t percent) {
      static_cast<std::vector<std::int32_t>*>(data)->push_back(percent);
    });
    return cursor;
  }

  TOldTableDecoderFactory Decoders(const OldTable& table) {
    // The factory holds the table by reference and builds a new decoder on each call. The count
    // lets tests prove that a refused upgrade did not get as far as decoding.
    return [this, &table](TDataDirectory&, const std::string&,
                          const std::array<std::uint8_t, kOldDataHeaderSize>& header) {
      ++decoderCalls_;
      // The old header is handed over raw, and a decoder may only be asked for when its version
      // byte is below the current version.
      EXPECT_LT(header[kOldVersionOffset], kTableFileVersion);
      return std::make_unique<MemoryDecoder>(table, engine_);
    };
  }
  TUpgradeRepair Repair() {
    // Takes the place of the closing repair and merely records its two options. Its line goes into
    // the same vector as the status messages, so its position among them shows when it was called.
    // The cursor has to be closed at that point.
    return [this](TDataCursor& cursor, std::uint8_t option1, std::uint8_t option2) {
      EXPECT_FALSE(cursor.IsOpen());
      lines_.push_back("repair " + std::to_string(option1) + " " + std::to_string(option2));
    };
  }

  void ExpectLines(const std::vector<std::string>& patterns) {
    // The counts are compared with ASSERT because the loop indexes both vectors. Patterns are
    // needed for the lines that end in a time; each has to match its whole line.
    ASSERT_EQ(lines_.size(), patterns.size()) << ::testing::PrintToString(lines_);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines_[i], std::regex(patterns[i])))
          << lines_[i] << " vs " << patterns[i];
    }
  }

  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, std::int32_t>> steps_;
  std::vector<std::int32_t> percents_;
  int decoderCalls_ = 0;
};

TEST_F(UpgradeTableTest, CurrentAndNewerTablesAreLeftAsTheyAreWithTheirLine) {
  MakeTable(512);
  const std::string path = Base("Claim") + engine_.TableDataExtension();
  struct Case {
    std::uint8_t version;
    const char* line;
  };
  const Case cases[] = {
      {6, "Claim is already at the highest table version of 4.00, upgrade aborted"},
      {7,
       "Claim is already at a higher table version then the current engine version, upgrade "
       "aborted"},
      {255,
       "Claim is already at a higher table version then the current engine version, "
       "upgrade aborted"},
  };
  const OldTable unused;
  for (const Case& c : cases) {
    // A valid table is made once and just its version byte is changed per case, so the version is
    // the sole reason for the refusal.
    std::string data = ReadWholeFile(path);
    data[kOldVersionOffset] = static_cast<char>(c.version);
    WriteWholeFile(path, data);
    const auto before = Files();
    lines_.clear();
    auto cursor = UpgradeCursor("Claim");
    // Neither case raises an error: the upgrade reports its line and returns, without building a
    // decoder or touching a file.
    RunTableUpgrade(*cursor, Decoders(unused), Repair(), 0, 0);
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    EXPECT_EQ(Files(), before) << "version " << int{c.version};
    EXPECT_EQ(decoderCalls_, 0);
    // The cursor's own operation gives the same.
    lines_.clear();
    // The same cursor reports its line again, so a run that stops at the version check keeps the
    // status callback. A completed run drops it.
    cursor->UpgradeTable();
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(UpgradeTableTest, OldFilesThisBuildCannotReadAreRefusedUntouched) {
  for (std::uint8_t version = 0; version < kTableFileVersion; ++version) {
    const std::string table = "Old" + std::to_string(version);
    // Old headers are shorter than the current 512 bytes.
    WriteOldFiles(table, version, true, kOldDataHeaderSize);
    const auto before = Files();
    lines_.clear();
    auto cursor = UpgradeCursor(table);
    // The start line is reported before the refusal, and no completion line follows it.
    EXPECT_EQ(CodeOf([&] { cursor->UpgradeTable(); }), KORVEL_OLDVERSION);
    ExpectLines({"Upgrade of table " + table + " to version 4.00 started at .+"});
    TableFileHeader header;
    EXPECT_EQ(CodeOf([&] { (void)cursor->ReadTableHeader(header); }), KORVEL_OLDVERSION);
    EXPECT_EQ(CodeOf([&] { cursor->OpenCursor(); }), KORVEL_OLDVERSION);
    EXPECT_EQ(Files(), before) << "version " << int{version};
  }
  // A short header of a newer version is refused for its version too.
  WriteOldFiles("Newer", 9, false, kOldDataHeaderSize);
  // A newer version gets another code than an old one, BADSIGNATURE instead of OLDVERSION, when
  // the header is read or the table opened. The upgrade itself does not raise for it; it reports
  // its line and returns.
  const auto before = Files();
  auto cursor = UpgradeCursor("Newer");
  TableFileHeader header;
  EXPECT_EQ(CodeOf([&] { (void)cursor->ReadTableHeader(header); }), KORVEL_BADSIGNATURE);
  EXPECT_EQ(CodeOf([&] { cursor->OpenCursor(); }), KORVEL_BADSIGNATURE);
  lines_.clear();
  cursor->UpgradeTable();
  EXPECT_EQ(lines_, std::vector<std::string>{"Newer is already at a higher table version then the "
                                             "current engine version, upgrade aborted"});
  EXPECT_EQ(Files(), before);
}

TEST_F(UpgradeTableTest, PreconditionsComeFirst) {
  WriteOldFiles("Claim", 3);
  const auto before = Files();
  const OldTable unused;
  // Each cursor breaks one condition: no exclusive access, read-only, no such table. Each has its
  // own error code, and no start line appears, so these checks come before the first message.
  auto shared = UpgradeCursor("Claim");
  shared->SetExclusive(false);
  EXPECT_EQ(CodeOf([&] { RunTableUpgrade(*shared, Decoders(unused), Repair(), 0, 0); }),
            KORVEL_NEEDEXCLACCESS);
  auto readOnly = UpgradeCursor("Claim");
  readOnly->SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { RunTableUpgrade(*readOnly, Decoders(unused), Repair(), 0, 0); }),
            KORVEL_OSEACCES);
  auto missing = UpgradeCursor("Nothing");
  EXPECT_EQ(CodeOf([&] { RunTableUpgrade(*missing, Decoders(unused), Repair(), 0, 0); }),
            KORVEL_OSENOENT);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(decoderCalls_, 0);
  EXPECT_EQ(Files(), before);
}

// Version 3, old BLOB block size 500: four record slots (the second free),
// BLOB chains, BCD values, a reserved field name.
class ClaimUpgradeTest : public UpgradeTableTest {
 protected:
  static constexpr std::int16_t kName = 1;
  static constexpr std::int16_t kOldId = 2;
  static constexpr std::int16_t kAmount = 3;
  static constexpr std::int16_t kNotes = 4;
  static constexpr std::int16_t kPic = 5;
  static constexpr std::int16_t kCounter = 6;
  static constexpr std::int16_t kBorn = 7;

  // The values are chosen so that what the upgrade must correct differs from what it must keep:
  // stale links, a counter below the stored values, a null auto-increment value and blocks that
  // are not in the order of the fields.
  ClaimUpgradeTest() : builder_(3, 500) {
    builder_.AddField(MakeField(0, "Name", field_type::kString, 20));
    builder_.AddField(MakeField(0, "RecordID", field_type::kInteger));
    FieldDescriptor amount = MakeField(0, "Amount", field_type::kBcd);
    amount.DeclaredDecimals = 2;
    amount.DefaultValue = "1.5";
    builder_.AddField(amount);
    builder_.AddField(MakeField(0, "Notes", field_type::kBlob, 0, field_subtype::kMemo));
    builder_.AddField(MakeField(0, "Pic", field_type::kBlob, 0, field_subtype::kGraphic));
    builder_.AddField(MakeField(0, "Counter", field_type::kInteger, 0, field_subtype::kAutoInc));
    FieldDescriptor born = MakeField(0, "Born", field_type::kDate);
    born.DefaultValue = "DATE";
    builder_.AddField(born);

    TOldTableDefinition& definition = builder_.Table().Definition;
    definition.Header.LastRecordID = 12;
    // Below the 9 that record 3 stores in its Counter field, so the upgrade has to raise it.
    definition.Header.LastAutoInc = 7;
    definition.Header.FreeRecord = 2;
    definition.Header.Description = "old claims";
    definition.Header.UserMajorVersion = 3;
    definition.Header.UserMinorVersion = 1;
    IndexDescriptor byName;
    byName.Name = "ByName";
    byName.Descending = true;
    byName.CaseInsensitive = true;
    byName.KeyFieldCount = 1;
    byName.FieldNumbers[0] = kName;
    byName.KeySize = 3;  // stale: computed again
    definition.SecondaryIndexes.push_back(byName);
    IndexDescriptor text;
    // The text index gets no name here; the new table is expected to have it under
    // kFullTextIndexName.
    text.FieldNumbers[0] = kName;
    text.KeyFieldCount = 1;
    definition.TextIndex = text;

    // Record 1: a two-block memo (blocks 1, 2), no picture.
    notes1_ = Bytes(700, 1);
    // The link 99 names no slot of this table. A record in use takes its own slot number as its
    // link when converted, so the value must do no harm.
    builder_.AddRecord(0, 99, 10);
    std::memcpy(builder_.Value(1, kName), "alpha", 5);
    le::StoreI32(builder_.Value(1, kOldId), 111);
    le::Store64(builder_.Value(1, kAmount), 123452);  // 123.45
    builder_.SetBlobReference(1, kNotes, builder_.StoreBlob(notes1_, {1, 2}, 1));
    le::StoreI32(builder_.Value(1, kCounter), 5);
    // Value has set the flag along with the 5, and it is cleared again here. The old field counts
    // as null but still holds a number, and the new record must show the 5 with its flag set.
    builder_.Table().Records[0][definition.Fields[kCounter - 1].Offset] = 0;
    // Record 2: a free slot.
    builder_.AddRecord(1, 0, 0);
    // Record 3: memo in block 4, picture in block 3; block 5 is free.
    notes3_ = Bytes(100, 3);
    pic3_ = Bytes(50, 4);
    builder_.AddRecord(0, 3, 12);
    std::memcpy(builder_.Value(3, kName), "gamma", 5);
    // The last digit 1 stands for one decimal, so the number is 5 and the value -0.5, or -5000 as
    // currency. The field declares two decimals, and the new value has to come out with a scale of
    // 2.
    le::Store64(builder_.Value(3, kAmount), static_cast<std::uint64_t>(-51));  // -0.5
    // The picture goes into block 3 and the memo into block 4, against the field order. The ids
    // still follow the fields: (3 - 1) * 2 + 1 = 5 for the memo and 6 for the picture.
    builder_.SetBlobReference(3, kPic, builder_.StoreBlob(pic3_, {3}, 6));
    builder_.SetBlobReference(3, kNotes, builder_.StoreBlob(notes3_, {4}, 5));
    le::StoreI32(builder_.Value(3, kCounter), 9);
    // Record 4: nothing but its id.
    builder_.AddRecord(0, 4, 11);
    // Block 5 is added empty and heads the free chain. Its header is all zero, so the chain ends
    // with it.
    builder_.Table().Blocks.resize(5);
    definition.BlobFreeHead = builder_.Position(5);
  }

  // The order is part of the expectation: definitions, records, indexes, BLOB header, BLOB blocks,
  // then the repair, and the completion line last. The 4 records are slots and include the free
  // one.
  std::vector<std::string> ExpectedLines() const {
    return {"Upgrade of table Claim to version 4.00 started at .+",
            "Field name 'RecordID' is a reserved field name and has been changed to "
            "'_RecordID'",
            "Field definitions of Claim upgraded to latest table version 4.00",
            "4 records of Claim upgraded to latest table version 4.00",
            "Index definitions of Claim upgraded to latest table version 4.00",
            "BLOB header of Claim upgraded to latest table version 4.00",
            "5 BLOB blocks of Claim upgraded to latest table version 4.00",
            "repair 7 9",
            "Upgrade of table Claim to version 4.00 completed at .+"};
  }

  OldTableBuilder builder_;
  std::vector<std::uint8_t> notes1_, notes3_, pic3_;
};

TEST_F(ClaimUpgradeTest, ConvertsTheOldTableAndKeepsTheOldFilesBeside) {
  WriteOldFiles("Claim", 3);
  const auto old = Files();
  auto cursor = UpgradeCursor("Claim");
  RunTableUpgrade(*cursor, Decoders(builder_.Table()), Repair(), 7, 9);
  ExpectLines(ExpectedLines());
  EXPECT_EQ(decoderCalls_, 1);
  for (const char* step :
       {"Upgrading field definitions for Claim", "Upgrading records for Claim",
        "Upgrading index definitions for Claim", "Upgrading BLOB blocks for Claim"}) {
    // The step text and its final percentage are looked up as a pair, so a step that starts but
    // stops short of 100 is not found.
    EXPECT_NE(std::find(steps_.begin(), steps_.end(), std::make_pair(std::string(step), 100)),
              steps_.end())
        << step;
  }
  // Each named step runs from 0 to 100, the progress callback alike.
  EXPECT_EQ(std::count(percents_.begin(), percents_.end(), 100), 4);
  EXPECT_TRUE(std::is_sorted(steps_.begin(), steps_.begin() + 2,
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
  // The callbacks are let go afterwards.
  const std::size_t count = lines_.size();
  // After a completed upgrade the cursor no longer reports to the fixture, so this message must
  // not arrive.
  cursor->ReportStatusMessage("after");
  EXPECT_EQ(lines_.size(), count);

  // The old files, unchanged, under the upgrade extensions; nothing else is
  // left but the new table's three files.
  const auto files = Files();
  EXPECT_EQ(files.at("Claim" + engine_.TableDataUpgradeExtension()),
            old.at("Claim" + engine_.TableDataExtension()));
  EXPECT_EQ(files.at("Claim" + engine_.TableIndexUpgradeExtension()),
            old.at("Claim" + engine_.TableIndexExtension()));
  EXPECT_EQ(files.at("Claim" + engine_.TableBlobUpgradeExtension()),
            old.at("Claim" + engine_.TableBlobExtension()));
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  std::set<std::string> expected{"Claim" + engine_.TableDataExtension(),
                                 "Claim" + engine_.TableIndexExtension(),
                                 "Claim" + engine_.TableBlobExtension(),
                                 "Claim" + engine_.TableDataUpgradeExtension(),
                                 "Claim" + engine_.TableIndexUpgradeExtension(),
                                 "Claim" + engine_.TableBlobUpgradeExtension()};
  // Names that do not begin with the table name are accepted as they are. Anything beginning with
  // "Claim" has to be one of the six expected files, which is how a forgotten work file would show
  // up.
  for (const auto& name : names) {
    if (name.find("Claim") != 0) expected.insert(name);  // the lock file
  }
  EXPECT_EQ(names, expected);

  TableFileHeader header;
  // The call returns the password of the table, which is empty for one that is not encrypted.
  EXPECT_EQ(cursor->ReadTableHeader(header), "");
  EXPECT_EQ(header.Prefix.Version, kTableFileVersion);
  EXPECT_EQ(header.Description, "old claims");
  EXPECT_EQ(header.UserMajorVersion, 3);
  EXPECT_EQ(header.UserMinorVersion, 1);
  EXPECT_EQ(header.BlobBlockSize, 504) << "500 rounded up to a multiple of 8";
  EXPECT_EQ(header.IndexPageSize, 4096);
  // Slots 1, 3 and 4 are in use; slot 2 is free and heads the free chain checked below.
  EXPECT_EQ(header.RecordCount, 3);
  EXPECT_EQ(header.LastRecordID, 12);
  EXPECT_EQ(header.LastAutoInc, 9) << "never below the largest value stored";
  // Ids are given by position, two per slot, so the four slots reach up to (4 - 1) * 2 + 2 = 8.
  EXPECT_GE(header.LastBlobID, 8) << "no new BLOB takes an id the records hold";
  EXPECT_EQ(header.Prefix.FreeChainHead, 2);

  cursor->OpenCursor();
  ASSERT_EQ(cursor->FieldCount(), 7);
  std::vector<std::string> fieldNames;
  for (std::int32_t n = 1; n <= 7; ++n) fieldNames.push_back(cursor->GetStoredFieldDef(n).Name);
  EXPECT_EQ(fieldNames, (std::vector<std::string>{"Name", "_RecordID", "Amount", "Notes", "Pic",
                                                  "Counter", "Born"}));
  EXPECT_EQ(cursor->GetStoredFieldDef(kAmount).DefaultValue, "1.5");
  EXPECT_EQ(cursor->GetStoredFieldDef(kBorn).DefaultValue, "CURRENT_DATE");
  EXPECT_EQ(cursor->GetBlobBlockCount(), 5);
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), 4);
  const IndexDescriptor& byName = cursor->GetIndexDef(1);
  EXPECT_EQ(byName.Name, "ByName");
  EXPECT_TRUE(byName.Descending && byName.CaseInsensitive);
  EXPECT_EQ(byName.FieldDescending[0], 1);
  // The last entry is checked although the index has a single key field, because the old direction
  // applies to the whole array.
  EXPECT_EQ(byName.FieldDescending[127], 1);
  EXPECT_EQ(cursor->GetIndexDef(kFullTextSlot).Name, kFullTextIndexName);

  struct Expected {
    std::int32_t n;
    std::int32_t id;
    std::int64_t amount;  // currency; -1: null
    BlobReference notes, pic;
    std::int32_t counter;
  };
  // References are first block and id. An empty BLOB field gets its id as well: record 4 has no
  // values, yet holds ids 7 and 8 with block 0.
  const Expected records[] = {{1, 10, 1234500, {1, 1}, {0, 2}, 5},
                              {3, 12, -5000, {4, 5}, {3, 6}, 9},
                              {4, 11, -1, {0, 7}, {0, 8}, 0}};
  for (const Expected& e : records) {
    auto record = ReadRecord(*cursor, e.n);
    SCOPED_TRACE(e.n);
    EXPECT_EQ(TDataCursor::GetRecordStatus(record.data()), kRecordInUse);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), e.id);
    EXPECT_EQ(TDataCursor::GetRecordHash(record.data()), cursor->ComputeRecordHash(record.data()));
    const std::uint16_t amountAt = cursor->GetStoredFieldDef(kAmount).Offset;
    // Record 3 has a negative amount that is not null, so the sign alone cannot mark the null case
    // and the record number is tested too.
    if (e.amount < 0 && e.n == 4) {
      EXPECT_EQ(record[amountAt], 0);
    } else {
      const TBcd bcd = LoadBcd(record.data() + amountAt + 1);
      std::int64_t currency = 0;
      EXPECT_TRUE(TryBcdToCurrency(bcd, currency));
      EXPECT_EQ(currency, e.amount);
      EXPECT_EQ(BcdScale(bcd), 2);
    }
    EXPECT_EQ(ReferenceIn(*cursor, kNotes, record.data()), e.notes);
    EXPECT_EQ(ReferenceIn(*cursor, kPic, record.data()), e.pic);
    const std::uint16_t counterAt = cursor->GetStoredFieldDef(kCounter).Offset;
    EXPECT_EQ(record[counterAt], 1) << "auto-increment values always count as set";
    EXPECT_EQ(le::LoadI32(record.data() + counterAt + 1), e.counter);
  }
  auto one = ReadRecord(*cursor, 1);
  // The memo was stored as 482 + 218 bytes and is read back through the larger blocks of the new
  // table, so it is right only if the pieces were joined correctly.
  EXPECT_EQ(ReadValue(*cursor, kNotes, one.data()), notes1_);
  EXPECT_EQ(le::LoadI32(one.data() + cursor->GetStoredFieldDef(kOldId).Offset + 1), 111);
  auto three = ReadRecord(*cursor, 3);
  EXPECT_EQ(ReadValue(*cursor, kNotes, three.data()), notes3_);
  EXPECT_EQ(ReadValue(*cursor, kPic, three.data()), pic3_);
  auto two = ReadRecord(*cursor, 2);
  EXPECT_EQ(TDataCursor::GetRecordStatus(two.data()), kRecordFree);
  EXPECT_EQ(Chain(*cursor, 1), (std::vector<std::int32_t>{1, 2}));
  // The repair in this test does nothing to the table, so the chains and the free list checked
  // here come from the conversion itself.
  EXPECT_EQ(FreeChain(*cursor), (std::vector<std::int32_t>{5}));
  cursor->CloseCursor();
}

TEST_F(ClaimUpgradeTest, AnEarlierUpgradeCopyIsReplaced) {
  WriteOldFiles("Claim", 3);
  const std::string oldData = ReadWholeFile(Base("Claim") + engine_.TableDataExtension());
  // An upgrade copy already present must neither stop the swap nor survive it: the file has to end
  // up with the bytes of the old table just replaced.
  WriteWholeFile(Base("Claim") + engine_.TableDataUpgradeExtension(), "earlier");
  auto cursor = UpgradeCursor("Claim");
  RunTableUpgrade(*cursor, Decoders(builder_.Table()), Repair(), 7, 9);
  EXPECT_EQ(ReadWholeFile(Base("Claim") + engine_.TableDataUpgradeExtension()), oldData);
}

TEST_F(ClaimUpgradeTest, AFailureBeforeTheSwapLeavesEveryFileAsItWas) {
  WriteOldFiles("Claim", 3);
  const auto before = Files();
  // Records 1 and 2 have been converted by then, so the new table is partly written when the error
  // comes and has to be removed again.
  builder_.Table().FailAtRecord = 3;
  auto cursor = UpgradeCursor("Claim");
  EXPECT_EQ(CodeOf([&] { RunTableUpgrade(*cursor, Decoders(builder_.Table()), Repair(), 0, 0); }),
            KORVEL_FILECORRUPT);
  EXPECT_EQ(Files(), before);
  // The repair must not run after a failure, as the table in place is still the old one.
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "repair 0 0"), 0);

  // A BCD value no currency holds stops it the same way.
  builder_.Table().FailAtRecord = 0;
  // Record 4 had no amount until now; asking for its address also sets the flag. The number
  // 922337203685477580 without decimals does not fit a currency, so this time the conversion
  // fails, not the reading.
  le::Store64(builder_.Value(4, kAmount), static_cast<std::uint64_t>(INT64_MAX - 7));
  EXPECT_EQ(CodeOf([&] { RunTableUpgrade(*cursor, Decoders(builder_.Table()), Repair(), 0, 0); }),
            KORVEL_FILECORRUPT);
  EXPECT_EQ(Files(), before);
}

TEST_F(ClaimUpgradeTest, OldFilesChangedDuringTheConversionAreNotReplaced) {
  WriteOldFiles("Claim", 3);
  const std::string path = Base("Claim") + engine_.TableDataExtension();
  // Another upgrade puts its table in place while this one converts.
  builder_.Table().BeforeRecord = [&](std::int32_t n) {
    // The change is made once, at the second record, after the upgrade has read the version and
    // before it can swap the files.
    if (n != 2) return;
    std::string data = ReadWholeFile(path);
    data[kOldVersionOffset] = static_cast<char>(kTableFileVersion);
    WriteWholeFile(path, data);
  };
  // The expected state is worked out before the run: all old files, with the version byte of the
  // data file as the other upgrade leaves it. The refused swap must keep that change and leave no
  // files of its own.
  const auto before = [&] {
    auto files = Files();
    files.at("Claim" + engine_.TableDataExtension())[kOldVersionOffset] =
        static_cast<char>(kTableFileVersion);
    return files;
  }();
  auto cursor = UpgradeCursor("Claim");
  EXPECT_EQ(CodeOf([&] { RunTableUpgrade(*cursor, Decoders(builder_.Table()), Repair(), 0, 0); }),
            KORVEL_OSEACCES);
  EXPECT_EQ(Files(), before);
}

TEST_F(ClaimUpgradeTest, AFailedSwapPutsTheOldFilesBack) {
  WriteOldFiles("Claim", 3);
  const auto before = Files();
  const std::string data = engine_.TableDataExtension();
  for (int failAt = 1; failAt <= 3; ++failAt) {
    int moves = 0;
    // The hook answers for each move of the swap and refuses the one whose turn it is. The count
    // matches failAt once, so any move that follows, including one that undoes an earlier move,
    // goes through.
    SetTableSwapMoveHookForTesting([&](const std::string&, const std::string&) {
      return ++moves == failAt ? KORVEL_OSEACCES : KORVEL_NONE;
    });
    auto cursor = UpgradeCursor("Claim");
    EXPECT_EQ(CodeOf([&] { RunTableUpgrade(*cursor, Decoders(builder_.Table()), Repair(), 0, 0); }),
              KORVEL_OSEACCES)
        << failAt;
    // The hook refers to the local counter of this round, so it has to be removed before the round
    // ends. It would also reach into later tests.
    SetTableSwapMoveHookForTesting({});
    EXPECT_EQ(Files(), before) << "failing move " << failAt;
  }
}

TEST_F(ClaimUpgradeTest, AnEncryptedTableNeedsItsPasswordInTheSession) {
  TOldTableHeader& header = builder_.Table().Definition.Header;
  // The records in memory stay plain; the flag and the password tell the upgrade that the new
  // table has to be encrypted.
  header.Encrypted = true;
  header.Password = "s3cret";
  WriteOldFiles("Claim", 3);
  const auto before = Files();
  auto cursor = UpgradeCursor("Claim");
  // No password is known to the session and no handler is set, so the upgrade is refused and the
  // files stay as they were.
  EXPECT_EQ(CodeOf([&] { RunTableUpgrade(*cursor, Decoders(builder_.Table()), Repair(), 0, 0); }),
            KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(Files(), before);

  int asked = 0;
  // The handler adds the password to the session and returns true to have it tried. The counter
  // behind the data pointer shows that a whole upgrade asks once; the password then stays known
  // for the calls below.
  session_->SetPasswordHandler({[](void* data, TDataSession& session) {
                                  ++*static_cast<int*>(data);
                                  session.AddPassword("s3cret");
                                  return true;
                                },
                                &asked});
  RunTableUpgrade(*cursor, Decoders(builder_.Table()), Repair(), 0, 0);
  EXPECT_EQ(asked, 1);
  TableFileHeader stored;
  EXPECT_EQ(cursor->ReadTableHeader(stored), "s3cret");
  EXPECT_TRUE(stored.Encrypted);
  // The records are enciphered with it: the raw file does not show them.
  EXPECT_EQ(ReadWholeFile(Base("Claim") + engine_.TableDataExtension()).find("gamma"),
            std::string::npos);
  cursor->OpenCursor();
  auto three = ReadRecord(*cursor, 3);
  // The string is built up to the first zero byte, which works because the rest of the
  // 20-character field is zero in the old image.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(three.data()) +
                        cursor->GetStoredFieldDef(kName).Offset + 1),
            "gamma");
  EXPECT_EQ(ReadValue(*cursor, kNotes, three.data()), notes3_);
  cursor->CloseCursor();
}

// The in-memory database: the files live in the engine's memory registry.
TEST_F(ClaimUpgradeTest, UpgradesATableOfTheMemoryDatabase) {
  // The same fixture data as on disk, but the three old files and their upgrade copies exist in
  // the engine's memory alone, so the swap has to work without the file system.
  TDataDirectory& memory = session_->OpenDirectory("Memory", "", false, false, 0);
  const std::string base = memory.Path() + "Claim";
  auto write = [&](const std::string& name, const std::string& bytes) {
    // Marking the file as in-memory before creating it is what places it in the registry; the
    // reading helper below has to do the same before it opens one.
    TEngineFile file(engine_);
    file.SetFileName(name);
    file.SetInMemory(true);
    file.CreateFile();
    file.WriteAt(0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    file.Close();
  };
  auto read = [&](const std::string& name) {
    TEngineFile file(engine_);
    file.SetFileName(name);
    file.SetInMemory(true);
    file.SetReadOnly(true);
    file.Open();
    std::string bytes(static_cast<std::size_t>(file.GetSize()), '\0');
    (void)file.ReadAt(0, bytes.data(), static_cast<std::int32_t>(bytes.size()), true);
    file.Close();
    return bytes;
  };
  std::string data(300, 'd');
  data[kOldVersionOffset] = 3;
  write(base + engine_.TableDataExtension(), data);
  write(base + engine_.TableIndexExtension(), std::string(2560, 'i'));
  write(base + engine_.TableBlobExtension(), std::string(1012, 'b'));

  // Built without the fixture's helper, so no callbacks are set: the upgrade has to run without
  // anyone listening.
  TDataCursor cursor(memory);
  cursor.SetTableName("Claim");
  cursor.SetExclusive(true);
  RunTableUpgrade(cursor, Decoders(builder_.Table()), Repair(), 0, 0);
  EXPECT_EQ(read(base + engine_.TableDataUpgradeExtension()), data);
  EXPECT_EQ(read(base + engine_.TableIndexUpgradeExtension()), std::string(2560, 'i'));
  EXPECT_EQ(read(base + engine_.TableBlobUpgradeExtension()), std::string(1012, 'b'));
  cursor.OpenCursor();
  EXPECT_EQ(cursor.GetPhysicalRecordCount(), 4);
  auto three = ReadRecord(cursor, 3);
  EXPECT_EQ(ReadValue(cursor, kNotes, three.data()), notes3_);
  EXPECT_EQ(ReadValue(cursor, kPic, three.data()), pic3_);
  cursor.CloseCursor();
}

// Random old tables against a model of their BLOB values: chains in
// scattered blocks of odd old sizes, records with and without values.
TEST_F(UpgradeTableTest, RandomBlobChainsReadBackThroughTheNewTable) {
  // A fixed seed, so that a failing round can be run again with the same sequence of numbers.
  std::mt19937 random(20261213);
  for (int round = 0; round < 6; ++round) {
    const std::string table = "Random" + std::to_string(round);
    // Even rounds take versions 2, 3 and 4 in turn, odd rounds version 5, so both forms of BLOB
    // positions are covered.
    const std::uint8_t version = static_cast<std::uint8_t>(round % 2 == 0 ? 2 + round / 2 : 5);
    // Old sizes are odd numbers from 65 to 663 and thus never a multiple of 8, so the block size
    // has to be rounded up in each of these rounds.
    const std::int32_t blockSize =
        version < 5 ? 64 + 2 * static_cast<std::int32_t>(random() % 300) + 1 : 256;
    OldTableBuilder builder(version, blockSize);
    const std::int16_t key = builder.AddField(MakeField(0, "Key", field_type::kInteger));
    const std::int16_t memo =
        builder.AddField(MakeField(0, "Memo", field_type::kBlob, 0, field_subtype::kMemo));
    const std::int16_t pic =
        builder.AddField(MakeField(0, "Pic", field_type::kBlob, 0, field_subtype::kGraphic));
    const std::int32_t records = 1 + static_cast<std::int32_t>(random() % 25);
    // Plan every value's block count first, then scatter the blocks.
    std::map<std::pair<std::int32_t, std::int16_t>, std::vector<std::uint8_t>> model;
    std::int32_t blocksNeeded = 0;
    for (std::int32_t n = 1; n <= records; ++n) {
      builder.AddRecord(0, n, n);
      le::StoreI32(builder.Value(static_cast<std::size_t>(n), key), n * 3);
      for (const std::int16_t field : {memo, pic}) {
        // About a third of the fields stay without a value; they are missing from the model and
        // must come out with first block 0.
        if (random() % 3 == 0) continue;
        const std::size_t size = 1 + random() % 1500;
        model[{n, field}] = Bytes(size, static_cast<std::uint32_t>(random()));
        // Rounded up to whole blocks, the same formula the loop that stores the values uses, so
        // the shuffled list has an entry for each block needed.
        blocksNeeded += static_cast<std::int32_t>((size + builder.Payload() - 1) /
                                                  static_cast<std::size_t>(builder.Payload()));
      }
    }
    const std::int32_t spare = static_cast<std::int32_t>(random() % 4);
    std::vector<std::int32_t> order(static_cast<std::size_t>(blocksNeeded + spare));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i + 1);
    // A random order of all block numbers. Handing it out in consecutive slices scatters each
    // value over the file and still gives no block to two values.
    std::shuffle(order.begin(), order.end(), random);
    std::size_t next = 0;
    for (const auto& [slot, value] : model) {
      const std::size_t count =
          (value.size() + builder.Payload() - 1) / static_cast<std::size_t>(builder.Payload());
      std::vector<std::int32_t> blocks(order.begin() + static_cast<std::ptrdiff_t>(next),
                                       order.begin() + static_cast<std::ptrdiff_t>(next + count));
      next += count;
      // The blocks carry the ids the new records get (the closing repair
      // stamps them otherwise).
      const std::int32_t id = (slot.first - 1) * 2 + (slot.second == memo ? 1 : 2);
      builder.SetBlobReference(static_cast<std::size_t>(slot.first), slot.second,
                               builder.StoreBlob(value, blocks, id), id);
    }
    // StoreBlob grows the vector no further than the largest block it used, and the highest
    // numbers may be among the spare ones.
    builder.Table().Blocks.resize(order.size());
    // The spare blocks make up the old free chain.
    std::int32_t head = 0;
    // Built from the end, each block pointing to the one linked before it, so the last number ends
    // the chain with 0 and the first spare one becomes the head. Without spare blocks the loop
    // does not run and the head stays 0.
    for (std::size_t i = order.size(); i > next; --i) {
      const std::int32_t b = order[i - 1];
      builder.Table().Blocks[static_cast<std::size_t>(b - 1)].Header.NextBlock = head;
      head = builder.Position(b);
    }
    builder.Table().Definition.BlobFreeHead = head;

    WriteOldFiles(table, version);
    lines_.clear();
    auto cursor = UpgradeCursor(table);
    RunTableUpgrade(*cursor, Decoders(builder.Table()), Repair(), 0, 0);
    SCOPED_TRACE(::testing::Message()
                 << table << " version " << int{version} << " block size " << blockSize);
    cursor->OpenCursor();
    // Rounded up to a multiple of 8: 65 becomes 72, while the 256 of version 5 stays.
    EXPECT_EQ(cursor->GetBlobBlockSize(), (blockSize + 7) / 8 * 8);
    EXPECT_EQ(cursor->GetBlobBlockCount(), static_cast<std::int32_t>(order.size()));
    const auto payload = static_cast<std::size_t>(cursor->GetBlobPayloadSize());
    std::set<std::int32_t> seen;
    for (std::int32_t n = 1; n <= records; ++n) {
      auto record = ReadRecord(*cursor, n);
      EXPECT_EQ(le::LoadI32(record.data() + cursor->GetStoredFieldDef(key).Offset + 1), n * 3);
      for (const std::int16_t field : {memo, pic}) {
        const auto found = model.find({n, field});
        const BlobReference reference = ReferenceIn(*cursor, field, record.data());
        // Old versions get ids by position; version 5 keeps its own.
        if (version < kFirstBlockNumberVersion || found != model.end()) {
          EXPECT_EQ(reference.BlobID, (n - 1) * 2 + (field == memo ? 1 : 2));
        }
        if (found == model.end()) {
          EXPECT_EQ(reference.FirstBlock, 0);
        } else {
          EXPECT_EQ(ReadValue(*cursor, field, record.data()), found->second)
              << "record " << n << " field " << field;
          // Every block but the last is full at the new block size.
          const std::vector<std::int32_t> chain = Chain(*cursor, reference.FirstBlock);
          std::size_t left = found->second.size();
          // Values are packed again for the larger blocks. At an old size of 65 a block holds 47
          // bytes and at the new 72 it holds 54, so 100 bytes shrink from three blocks to two.
          // Each block must therefore hold the full payload or all that is left.
          for (const std::int32_t b : chain) {
            TBlock* block = nullptr;
            ASSERT_TRUE(cursor->FetchBlobBlock(b, 1, block));
            EXPECT_EQ(block->GetUsedBytes(), std::min<std::size_t>(left, payload));
            left -= std::min<std::size_t>(left, payload);
            // Each fetched block is handed back before the next one is fetched.
            cursor->ReleaseBlobBlock(block);
            EXPECT_TRUE(seen.insert(b).second) << "block " << b << " in two chains";
          }
          EXPECT_EQ(left, 0u);
        }
      }
    }
    // No block is lost: what the values do not hold is free.
    for (const std::int32_t b : FreeChain(*cursor)) {
      EXPECT_TRUE(seen.insert(b).second) << "free block " << b << " also in a chain";
    }
    // Each insertion above proved its block new, so an equal count means that every block of the
    // old table is in one value or in the free chain, including those saved by repacking.
    EXPECT_EQ(seen.size(), order.size());
    cursor->CloseCursor();
  }
}


// Old tables of versions 3 and 5 through the real closing repair: the
// upgraded table must pass a separate verification with nothing to report,
// read back as the model says and take new records.
class UpgradeWithRepairTest : public UpgradeTableTest {
 protected:
  static constexpr std::int16_t kName = 1;
  static constexpr std::int16_t kOldId = 2;
  static constexpr std::int16_t kAmount = 3;
  static constexpr std::int16_t kNotes = 4;
  static constexpr std::int16_t kPic = 5;
  static constexpr std::int16_t kCounter = 6;

  // What a slot must hold after the upgrade, independent of the version the old table is built
  // for. An empty vector means no BLOB value, and an amount without a value means null.
  struct ModelRecord {
    std::int32_t Slot = 0;
    std::int32_t Id = 0;
    std::string Name;
    std::int32_t OldId = 0;
    std::optional<std::int64_t> Amount;  // currency
    std::vector<std::uint8_t> Notes, Pic;
  };

  // Six slots: 2 and 5 deleted (the free-record chain 2 -> 5), 4 without
  // values; BLOB chains scattered over the blocks with spare free blocks.
  OldTable Build(std::uint8_t version, std::int32_t blockSize, std::int32_t blobIdBase) {
    OldTableBuilder builder(version, blockSize);
    builder.AddField(MakeField(0, "Name", field_type::kString, 20));
    builder.AddField(MakeField(0, "RecordID", field_type::kInteger));
    FieldDescriptor amount = MakeField(0, "Amount", field_type::kBcd);
    amount.DeclaredDecimals = 2;
    builder.AddField(amount);
    builder.AddField(MakeField(0, "Notes", field_type::kBlob, 0, field_subtype::kMemo));
    builder.AddField(MakeField(0, "Pic", field_type::kBlob, 0, field_subtype::kGraphic));
    builder.AddField(MakeField(0, "Counter", field_type::kInteger, 0, field_subtype::kAutoInc));
    TOldTableDefinition& definition = builder.Table().Definition;
    // The largest id in use is the 20 of slot 6, so records appended later have to get higher
    // ones. The auto-increment value below is less than the 6 stored in that slot.
    definition.Header.LastRecordID = 20;
    definition.Header.LastAutoInc = 4;
    definition.Header.FreeRecord = 2;
    IndexDescriptor byName;
    byName.Name = "ByName";
    byName.KeyFieldCount = 1;
    byName.FieldNumbers[0] = kName;
    definition.SecondaryIndexes.push_back(byName);

    model_.clear();
    const std::size_t payload = static_cast<std::size_t>(builder.Payload());
    auto blocksOf = [&](const std::vector<std::uint8_t>& value) {
      return static_cast<std::int32_t>((value.size() + payload - 1) / payload);
    };
    // The sizes sit on block borders: four blocks with a short last one, a single small block, one
    // exactly full, and three with one byte in the last. That makes 9 blocks, 12 with the spare
    // ones. Amounts count hundredths here, so 123456 is 1234.56. The zero in slot 6 is a set
    // value, unlike the null in slot 4.
    model_ = {{1, 14, "delta", 7, 123456, Bytes(3 * payload + 17, 1), Bytes(40, 2)},
              {3, 17, "alpha", -9, -50, Bytes(payload, 3), {}},
              {4, 15, "", 0, std::nullopt, {}, {}},
              {6, 20, "charlie", 12, 0, {}, Bytes(2 * payload + 1, 4)}};
    std::int32_t needed = 0;
    for (const ModelRecord& m : model_) needed += blocksOf(m.Notes) + blocksOf(m.Pic);
    const std::int32_t spare = 3;
    std::vector<std::int32_t> order(static_cast<std::size_t>(needed + spare));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i + 1);
    // Seeded with the version, so each version has its own block order, and the same one whenever
    // the table is built again.
    std::mt19937 random(version);
    std::shuffle(order.begin(), order.end(), random);
    std::size_t next = 0;
    std::size_t m = 0;
    for (std::int32_t slot = 1; slot <= 6; ++slot) {
      if (slot == 2 || slot == 5) {
        builder.AddRecord(kRecordFree, slot == 2 ? 5 : 0, 0);
        continue;
      }
      // The model lists the used slots in ascending order; the running index relies on that and
      // does not move for the deleted slots 2 and 5.
      const ModelRecord& r = model_[m++];
      builder.AddRecord(0, slot, r.Id);
      if (!r.Name.empty()) std::memcpy(builder.Value(slot, kName), r.Name.data(), r.Name.size());
      le::StoreI32(builder.Value(slot, kOldId), r.OldId);
      if (r.Amount) {
        if (version < kFirstBlockNumberVersion) {
          // The old scaled form: digits times ten plus the decimals.
          const std::int64_t digits = *r.Amount < 0 ? -*r.Amount : *r.Amount;
          // The decimals digit is added to the magnitude and the sign applied last: -50 gives
          // -(500 + 2) = -502. Adding 2 to -500 would give -498, which reads as 49 with 8
          // decimals.
          const std::int64_t scaled = (digits * 10 + 2) * (*r.Amount < 0 ? -1 : 1);
          le::Store64(builder.Value(slot, kAmount), static_cast<std::uint64_t>(scaled));
        } else {
          TBcd bcd;
          // The model's hundredths times 100 are the four-decimal currency the function takes.
          CurrencyToBcd(2, bcd, *r.Amount * 100);
          StoreBcd(builder.Value(slot, kAmount), bcd);
        }
      }
      le::StoreI32(builder.Value(slot, kCounter), slot);
      for (const std::int16_t field : {kNotes, kPic}) {
        const std::vector<std::uint8_t>& value = field == kNotes ? r.Notes : r.Pic;
        if (value.empty()) continue;
        const auto count = static_cast<std::size_t>(blocksOf(value));
        std::vector<std::int32_t> blocks(order.begin() + static_cast<std::ptrdiff_t>(next),
                                         order.begin() + static_cast<std::ptrdiff_t>(next + count));
        next += count;
        // Version 5 keeps its own ids; older blocks carry none the new
        // records know, so the repair has to stamp them.
        const std::int32_t id = version < kFirstBlockNumberVersion
                                    ? 0
                                    : blobIdBase + slot * 2 + (field == kNotes ? 0 : 1);
        builder.SetBlobReference(static_cast<std::size_t>(slot), field,
                                 builder.StoreBlob(value, blocks, id), id);
      }
    }
    builder.Table().Blocks.resize(order.size());
    std::int32_t head = 0;
    // Links the spare blocks from the last to the first, so the head is the first one the values
    // did not use.
    for (std::size_t i = order.size(); i > next; --i) {
      const std::int32_t b = order[i - 1];
      builder.Table().Blocks[static_cast<std::size_t>(b - 1)].Header.NextBlock = head;
      head = builder.Position(b);
    }
    definition.BlobFreeHead = head;
    blockCount_ = static_cast<std::int32_t>(order.size());
    // Returns a copy, as the builder ends here. The caller has to keep it alive while the upgrade
    // runs, because the decoder refers to it.
    return builder.Table();
  }

  // A separate verification: true, with only its start and end lines.
  void ExpectCleanVerification(const std::string& table) {
    // A new cursor with its own list of messages, so nothing the upgrade reported can mix in.
    std::vector<std::string> lines;
    auto cursor = NewCursor(table);
    cursor->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    EXPECT_TRUE(cursor->VerifyRepairTable(true, false, false, false))
        << ::testing::PrintToString(lines);
    // A problem found would add a line of its own, so exactly two lines mean there was nothing to
    // report.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex("Verification of table " + table + " started at .+")));
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("Verification of table " + table + " completed at .+")));
  }

  void ExpectModel(TDataCursor& cursor, bool freeSlotsKept) {
    for (const ModelRecord& r : model_) {
      SCOPED_TRACE(r.Slot);
      auto record = ReadRecord(cursor, r.Slot);
      EXPECT_EQ(TDataCursor::GetRecordStatus(record.data()), kRecordInUse);
      EXPECT_EQ(TDataCursor::GetRecordID(record.data()), r.Id);
      EXPECT_EQ(TDataCursor::GetRecordHash(record.data()), cursor.ComputeRecordHash(record.data()));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()) +
                            cursor.GetStoredFieldDef(kName).Offset + 1),
                r.Name);
      EXPECT_EQ(le::LoadI32(record.data() + cursor.GetStoredFieldDef(kOldId).Offset + 1),
                r.OldId);
      const std::uint16_t amountAt = cursor.GetStoredFieldDef(kAmount).Offset;
      if (!r.Amount) {
        EXPECT_EQ(record[amountAt], 0);
      } else {
        EXPECT_EQ(record[amountAt], 1);
        std::int64_t currency = 0;
        EXPECT_TRUE(TryBcdToCurrency(LoadBcd(record.data() + amountAt + 1), currency));
        // Hundredths to currency: 123456 becomes 12345600, which is 1234.56 with four decimals.
        EXPECT_EQ(currency, *r.Amount * 100);
      }
      EXPECT_EQ(le::LoadI32(record.data() + cursor.GetStoredFieldDef(kCounter).Offset + 1),
                r.Slot);
      for (const std::int16_t field : {kNotes, kPic}) {
        const std::vector<std::uint8_t>& value = field == kNotes ? r.Notes : r.Pic;
        // For an empty field just the first block is compared, since its id depends on the version
        // the table came from.
        if (value.empty()) {
          EXPECT_EQ(ReferenceIn(cursor, field, record.data()).FirstBlock, 0);
        } else {
          EXPECT_EQ(ReadValue(cursor, field, record.data()), value) << "field " << field;
        }
      }
    }
    for (const std::int32_t slot : {2, 5}) {
      // After records have been appended the deleted slots may be in use again, so the caller can
      // switch this check off.
      if (!freeSlotsKept) break;
      auto record = ReadRecord(cursor, slot);
      EXPECT_EQ(TDataCursor::GetRecordStatus(record.data()), kRecordFree) << slot;
    }
  }

  std::vector<ModelRecord> model_;
  std::int32_t blockCount_ = 0;
};

TEST_F(UpgradeWithRepairTest, OldTablesComeOutSoundThroughTheClosingRepair) {
  struct Case {
    std::uint8_t version;
    std::int32_t blockSize;
    std::int32_t blobIdBase;
  };
  const Case cases[] = {{3, 500, 0}, {5, 500, 0}, {5, 256, 1000}};
  for (const Case& c : cases) {
    const std::string table = "Old" + std::to_string(c.version) + "x" +
                              std::to_string(c.blockSize) + "x" + std::to_string(c.blobIdBase);
    SCOPED_TRACE(table);
    const OldTable old = Build(c.version, c.blockSize, c.blobIdBase);
    WriteOldFiles(table, c.version);
    lines_.clear();
    {
      // The upgrading cursor has exclusive access and must be gone before the verification opens
      // the table, hence the block around it.
      auto cursor = UpgradeCursor(table);
      RunTableUpgrade(*cursor, Decoders(old), ClosingUpgradeRepair(), 0, 0);
    }
    const std::regex completed("Upgrade of table " + table + " to version 4.00 completed at .+");
    EXPECT_TRUE(std::regex_match(lines_.back(), completed)) << ::testing::PrintToString(lines_);
    ExpectCleanVerification(table);

    auto cursor = NewCursor(table);
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetStoredFieldDef(kOldId).Name, "_RecordID");
    EXPECT_EQ(cursor->GetBlobBlockSize(), (c.blockSize + 7) / 8 * 8);
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    ExpectModel(*cursor, true);
    // Every block is in one chain or free.
    std::set<std::int32_t> seen;
    std::set<std::int32_t> ids;
    // Ids and blocks are collected over the whole table: no two BLOBs may share an id, and no
    // block may belong to two chains or to a chain and the free list.
    for (const ModelRecord& r : model_) {
      auto record = ReadRecord(*cursor, r.Slot);
      for (const std::int16_t field : {kNotes, kPic}) {
        const BlobReference reference = ReferenceIn(*cursor, field, record.data());
        if (reference.FirstBlock == 0) continue;
        EXPECT_TRUE(ids.insert(reference.BlobID).second) << "BLOB id " << reference.BlobID;
        for (const std::int32_t b : Chain(*cursor, reference.FirstBlock)) {
          EXPECT_TRUE(seen.insert(b).second) << "block " << b;
        }
      }
    }
    for (const std::int32_t b : FreeChain(*cursor)) EXPECT_TRUE(seen.insert(b).second) << b;
    // All 12 blocks are accounted for, since each was entered once.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(blockCount_));

    // Appends: the new records take fresh ids and their BLOBs fresh ids.
    std::vector<std::uint8_t> buffer(cursor->RecordSize());
    // Three appends are one more than the two deleted slots, so reusing those cannot be enough and
    // at least one record has to go behind the last slot.
    for (int k = 0; k < 3; ++k) {
      cursor->ClearRecordBuffer(buffer.data());
      const std::string name = "new" + std::to_string(k);
      cursor->SetFieldValue(kName, buffer.data(), false, true, name.c_str());
      const std::vector<std::uint8_t> notes =
          Bytes(static_cast<std::size_t>(300 + 400 * k), static_cast<std::uint32_t>(50 + k));
      (void)cursor->OpenBlob(kNotes, buffer.data(), false, false, false, 2);
      cursor->PutBlob(kNotes, buffer.data(), false, static_cast<std::int32_t>(notes.size()),
                      notes.data(), 0);
      cursor->AppendRecord(buffer.data(), false, false, false, false, true);
      cursor->FreeAllBlobs(true);
      // A record in use links to itself, so after the append the link in the buffer is the slot
      // the record was given.
      const std::int32_t slot = TDataCursor::GetRecordLink(buffer.data());
      auto stored = ReadRecord(*cursor, slot);
      // The old header named 20 as the last RecordID, and a lower or equal one here would mean
      // that the upgrade lost that count.
      EXPECT_GT(TDataCursor::GetRecordID(stored.data()), 20);
      EXPECT_EQ(ReadValue(*cursor, kNotes, stored.data()), notes);
      const BlobReference reference = ReferenceIn(*cursor, kNotes, stored.data());
      // The ids of the upgraded BLOBs are in the set already, so a new BLOB that repeats one of
      // them, or one of an earlier append, fails here.
      EXPECT_TRUE(ids.insert(reference.BlobID).second) << "BLOB id " << reference.BlobID;
    }
    EXPECT_EQ(cursor->GetRecordCount(), 7);
    // The upgraded records must be untouched by the appends; the free slots are no longer expected
    // to be free.
    ExpectModel(*cursor, false);
    cursor->CloseCursor();
    // Verified a second time after the cursor is closed, to show that the upgraded table also
    // stays sound when it is written to.
    ExpectCleanVerification(table);
  }
}

TEST_F(UpgradeWithRepairTest, NewBlobIdsStayAboveTheIdsAVersion5TableBrings) {
  // Ids 1002..1013 stand far above the six slots' two BLOB fields.
  const OldTable old = Build(5, 256, 1000);
  WriteOldFiles("Ids", 5);
  auto cursor = UpgradeCursor("Ids");
  // The recording repair is used on purpose: it leaves the table alone, so the last BLOB id can
  // only come from the conversion. Counting by position would give 6 * 2 = 12, far below the 1000
  // + 6 * 2 + 1 = 1013 that the records hold.
  RunTableUpgrade(*cursor, Decoders(old), Repair(), 0, 0);
  TableFileHeader header;
  EXPECT_EQ(cursor->ReadTableHeader(header), "");
  EXPECT_GE(header.LastBlobID, 1013);
}

}  // namespace
}  // namespace korvel
