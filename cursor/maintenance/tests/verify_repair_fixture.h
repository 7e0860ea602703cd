/*
 * Builds a small table through the cursor API, then lets a test damage it byte by byte. The usual
 * path is MakeSoundTable, Files for an image of each file, edits to the images at places found by
 * RecordAt, BlockAt or NoteChain, WriteFiles, and RunCheck to verify or repair the result. Rows
 * then reads the table back through a new cursor, and Expected gives the row to compare with. The
 * place helpers depend on sizes that MakeSoundTable measures, so it must run first, and cursors
 * must be closed before a run, which is refused on a table in use.
 */
#pragma once

// A sound table for the verify and repair tests, its files as bytes, and
// the runs of VerifyRepairTable with their report lines.
//
// The table: Id, Name (40), Code, Note (memo) and Seq (auto-increment),
// the RecordID primary, a unique index on Code, a non-unique one on Name
// and a full-text index on Name; BLOB blocks of 128 bytes (110 of payload).
// Record i (1..8) stands in slot i with RecordID i, Code i, Seq i and a note
// of 60 x i bytes (none for record 3); records 4 and 6 are deleted.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cursor/blobs/blob_slots.h"
#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"
#include "storage/table/data_file.h"

namespace korvel::testing {

struct TVerifyRun {
  // The return value of VerifyRepairTable. The tests expect false from a repair that mended
  // damage, so a second verify is what shows the table sound.
  bool Result = false;
  // The lines between the start and end lines.
  std::vector<std::string> Lines;
};

using TFileImages = std::map<std::string, std::vector<std::uint8_t>>;

// Holds no gtest base: a test class derives from ::testing::Test and from this class side by side.
class VerifyRepairFixture : protected CursorFixture {
 protected:
  static constexpr std::int32_t kId = 1;
  static constexpr std::int32_t kName = 2;
  static constexpr std::int32_t kCode = 3;
  static constexpr std::int32_t kNote = 4;
  static constexpr std::int32_t kSeq = 5;
  static constexpr std::int32_t kBlockSize = 128;
  // Note 8, for example, has 480 bytes: four full blocks hold 440 and a fifth holds the last 40.
  static constexpr std::int32_t kPayload = kBlockSize - 18;
  static constexpr const char* kTable = "Claims";

  // Both length and starting letter depend on i, so a note pieced together from another record's
  // blocks does not compare equal. Note 1 begins "bi": (0 * 7 + 1) % 26 is 1, then (7 + 1) % 26 is
  // 8.
  static std::vector<std::uint8_t> Note(std::int32_t i) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(60 * i));
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k] = static_cast<std::uint8_t>('a' + (k * 7 + static_cast<std::size_t>(i)) % 26);
    return out;
  }
  static std::string NameOf(std::int32_t i) { return "word" + std::to_string(i) + " common"; }

  void MakeTable() {
    TTableDefinition definition;
    definition.IndexPageSize = 4096;
    definition.BlobBlockSize = kBlockSize;
    definition.Fields = {MakeField(kId, "Id", field_type::kInteger),
                         MakeField(kName, "Name", field_type::kString, 40),
                         MakeField(kCode, "Code", field_type::kInteger),
                         MakeField(kNote, "Note", field_type::kBlob, 0, field_subtype::kMemo),
                         MakeField(kSeq, "Seq", field_type::kInteger, 0, field_subtype::kAutoInc)};
    // The order counts: tests select ByCode as index 1 and find ByName's root page in the index
    // header by the number 2.
    definition.SecondaryIndexes = {
        MakeFieldIndex(definition.Fields, "ByCode", {kCode}, {false}, true),
        MakeFieldIndex(definition.Fields, "ByName", {kName}, {false}, false)};
    IndexDescriptor words;
    words.Name = kFullTextIndexName;
    words.KeySize = kFullTextKeySize;
    words.Compression = kPackFull;
    words.NoKeyCounts = true;
    words.KeyFieldCount = 1;
    words.FieldNumbers[0] = kName;
    definition.TextIndex = words;
    CreateTable(kTable, definition);
  }

  std::unique_ptr<TDataCursor> OpenTable() {
    auto cursor = NewCursor(kTable);
    cursor->OpenCursor();
    // Leaves the index the cursor opened on, so reads walk the record slots. A test that wants
    // index order opens a cursor of its own.
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    return cursor;
  }

  // Appends record i (RecordID, Seq and slot follow the order of appends).
  static void AppendRow(TDataCursor& cursor, std::int32_t i, bool withNote = true) {
    // Seq is not set below, and neither is Note when withNote is false; both stay zero in the
    // buffer passed to the append.
    std::vector<std::uint8_t> buffer(cursor.RecordSize(), 0);
    const std::string name = NameOf(i);
    cursor.SetFieldValue(kId, buffer.data(), false, true, &i);
    cursor.SetFieldValue(kName, buffer.data(), false, true, name.c_str());
    cursor.SetFieldValue(kCode, buffer.data(), false, true, &i);
    if (withNote) {
      const auto note = Note(i);
      (void)cursor.OpenBlob(kNote, buffer.data(), false, false, false, TDataCursor::kBlobModeWrite);
      // The note is written before AppendRecord, so that the record goes in with its reference to
      // the BLOB.
      cursor.TruncateBlob(kNote, buffer.data(), false, 0);
      cursor.PutBlob(kNote, buffer.data(), false, static_cast<std::int32_t>(note.size()),
                     note.data(), 0);
    }
    cursor.AppendRecord(buffer.data(), true, false, false, false, true);
    // Skipped when AppendRecord throws; a caller that catches the error and goes on with the
    // cursor must free the BLOBs itself.
    cursor.FreeAllBlobs(true);
  }

  static void DeleteSlot(TDataCursor& cursor, std::int32_t n) {
    cursor.GotoPhysicalRecord(n);
    std::vector<std::uint8_t> row(cursor.RecordSize());
    // A failed ASSERT returns from this helper only: the record stays, and the caller carries on.
    ASSERT_EQ(cursor.GetCurRecord(row.data(), false), KORVEL_NONE);
    ASSERT_EQ(cursor.GetCurRecord(row.data(), true), KORVEL_NONE);
    cursor.DeleteRecord(row.data(), true);
    cursor.FreeAllBlobs(true);
  }

  void MakeSoundTable() {
    MakeTable();
    auto cursor = OpenTable();
    for (std::int32_t i = 1; i <= 8; ++i) AppendRow(*cursor, i, i != 3);
    DeleteSlot(*cursor, 4);
    // Record 6 must go last: its freed blocks then head the BLOB free chain, and an undelete test
    // counts on a growing note taking one of them.
    DeleteSlot(*cursor, 6);
    recordSize_ = cursor->Table()->GetRecordSize();
    firstRecord_ = DataFirstBufferOffset(cursor->Table()->GetFieldCount());
    noteOffset_ = cursor->GetStoredFieldDef(kNote).Offset;
    codeOffset_ = cursor->GetStoredFieldDef(kCode).Offset;
    idOffset_ = cursor->GetStoredFieldDef(kId).Offset;
    cursor->CloseCursor();
  }

  // ---- Runs.
  TVerifyRun RunCheck(bool verifyOnly, bool undelete = false, bool force = false,
                 bool lenient = false) {
    // Declared before the cursor, so it outlives the cursor whose callback points to it.
    std::vector<std::string> lines;
    auto cursor = NewCursor(kTable);
    cursor->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    TVerifyRun run;
    // The arguments stand in another order than RunCheck's own: RunCheck(false, true), a repair
    // with undelete, arrives here as (false, false, true, false).
    run.Result = cursor->VerifyRepairTable(verifyOnly, lenient, undelete, force);
    const std::string kind = verifyOnly ? "Verification" : "Repair";
    EXPECT_GE(lines.size(), 2u);
    // EXPECT_GE does not stop the run, and with fewer than two lines the range taken below would
    // be invalid. Exactly two lines give an empty list.
    if (lines.size() < 2) return run;
    const std::string name = kTable;
    EXPECT_TRUE(std::regex_match(lines.front(),
                                 std::regex(kind + " of table " + name + " started at .+")))
        << lines.front();
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex(kind + " of table " + name + " completed at .+")))
        << lines.back();
    run.Lines.assign(lines.begin() + 1, lines.end() - 1);
    return run;
  }

  // ---- Files.
  std::string PathOf(const std::string& extension) const {
    return (std::filesystem::path(directory_->DirectoryPath()) / (std::string(kTable) + extension))
        .string();
  }
  TFileImages Files() const {
    TFileImages out;
    for (const auto& entry : std::filesystem::directory_iterator(directory_->DirectoryPath())) {
      const std::string name = entry.path().filename().string();
      // Matches only at position 0, and the dot keeps out tables whose names merely begin with
      // this one.
      if (name.rfind(std::string(kTable) + ".", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The key keeps its leading dot, the form PathOf appends to the table name.
      out[entry.path().extension().string()] =
          std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  void WriteFiles(const TFileImages& files) const {
    for (const auto& [extension, bytes] : files) {
      // Truncation matters when an image was cut short: no tail of the old file may remain. Files
      // absent from the map are left as they are.
      std::ofstream out(PathOf(extension), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
  }
  // Extensions of the data, index and BLOB files.
  std::string DataExt() const { return engine_.TableDataExtension(); }
  std::string IndexExt() const { return engine_.TableIndexExtension(); }
  std::string BlobExt() const { return engine_.TableBlobExtension(); }

  // ---- Places in the files.
  std::size_t RecordAt(std::int32_t n) const {
    // Slots count from 1, so record 8 starts seven record sizes after the first. Deleted records
    // keep their slots and count too.
    return static_cast<std::size_t>(firstRecord_ + static_cast<std::int64_t>(n - 1) * recordSize_);
  }
  static std::size_t BlockAt(std::int32_t b) {
    // Blocks count from 1 and follow the first 512 bytes: block 3 starts at 512 + 2 * 128 = 768.
    return 512 + static_cast<std::size_t>(b - 1) * kBlockSize;
  }
  // The blocks of record n's note, in chain order, as the files hold them.
  std::vector<std::int32_t> NoteChain(const TFileImages& files, std::int32_t n) const {
    const auto& data = files.at(DataExt());
    const auto& blob = files.at(BlobExt());
    std::vector<std::int32_t> chain;
    // In the record, the note field holds one byte, then the first block's number at +1 and the
    // BLOB id at +5. A first block of 0 gives an empty chain.
    std::int32_t b = le::LoadI32(&data[RecordAt(n) + noteOffset_ + 1]);
    // The limit ends the walk on a chain that loops; the sound table's longest note takes 5
    // blocks.
    while (b != 0 && chain.size() < 100) {
      chain.push_back(b);
      b = le::LoadI32(&blob[BlockAt(b) + blob_block_offset::kNextBlock]);
    }
    return chain;
  }
  std::int32_t NoteId(const TFileImages& files, std::int32_t n) const {
    return le::LoadI32(&files.at(DataExt())[RecordAt(n) + noteOffset_ + 5]);
  }

  // ---- The table as a reader sees it.
  struct TRowSeen {
    std::int32_t Id = 0;
    std::string Name;
    std::int32_t Code = 0;
    std::vector<std::uint8_t> Note;
    // Compares the note's bytes as well, so one EXPECT_EQ checks the whole row. A NULL note and an
    // empty one look the same here.
    bool operator==(const TRowSeen&) const = default;
  };
  // Live records by RecordID.
  std::map<std::int32_t, TRowSeen> Rows() {
    std::map<std::int32_t, TRowSeen> out;
    auto cursor = OpenTable();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    // Any code other than KORVEL_NONE ends the walk, which is why tests also check the number of
    // rows.
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) {
      TRowSeen row;
      bool isNull = false;
      // Room for the 40 characters of Name and a terminator, cleared anew for each row.
      char name[64] = {};
      cursor->GetFieldValue(kId, record.data(), isNull, &row.Id);
      cursor->GetFieldValue(kName, record.data(), isNull, name);
      row.Name = name;
      cursor->GetFieldValue(kCode, record.data(), isNull, &row.Code);
      const std::int32_t size = cursor->OpenBlob(kNote, record.data(), false, false, false, 1);
      row.Note.resize(static_cast<std::size_t>(size));
      if (size > 0) (void)cursor->GetBlob(kNote, record.data(), false, size, row.Note.data(), 0);
      // Releases this row's BLOB before the next read reuses the record buffer.
      cursor->FreeBlob(kNote, record.data(), true, false);
      // RecordID can differ from the Id field: a record 30 appended to the sound table is its
      // ninth and gets RecordID 9. Tests that look rows up by Id therefore key the map again.
      out[TDataCursor::GetRecordID(record.data())] = row;
    }
    cursor->CloseCursor();
    return out;
  }
  static TRowSeen Expected(std::int32_t i, bool withNote = true) {
    // Record 3 is expected without a note whatever withNote says, as MakeSoundTable gives it none.
    return {i, NameOf(i), i, withNote && i != 3 ? Note(i) : std::vector<std::uint8_t>{}};
  }

  // These stay 0 until MakeSoundTable has run; MakeTable alone does not set them. The field
  // offsets count from the start of a record, while firstRecord_ counts from the start of the data
  // file.
  std::int32_t recordSize_ = 0;
  std::int64_t firstRecord_ = 0;
  std::int32_t noteOffset_ = 0;
  std::int32_t codeOffset_ = 0;
  std::int32_t idOffset_ = 0;
};

}  // namespace korvel::testing
