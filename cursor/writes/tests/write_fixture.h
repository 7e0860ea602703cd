/*
 * Derive a test from the fixture, create a table with CreateWriteTable, then get cursors from
 * Open. Rows travel as TWriteRow: Buffer packs one for a write and RowOf unpacks one for
 * comparison. The test keeps its own map from RecordID to row as it writes, and ExpectTableMatches
 * compares the table with it. That comparison goes through the leaves of the index trees and the
 * physical records they point to, not through cursor navigation, so a stale key shows even where
 * the cursor still steps correctly.
 */
#pragma once

// A table written through the cursor's record writes: Id, Name (40) and
// Code with a RecordID primary, a unique index on Code and a non-unique one
// on Name; rows in and out of record buffers; the walk of every index
// against a model keyed by RecordID.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cursor/btree/tests/tree_leaves.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "storage/engine/engine_error.h"
#include "storage/table/data_file.h"

namespace korvel::testing {

// Id is an ordinary column, not the RecordID, and the two may differ. Tests fill the struct by
// position, as in {6, "inside", 6}, so the member order matters.
struct TWriteRow {
  std::int32_t Id = 0;
  std::string Name;
  std::int32_t Code = 0;
  bool operator==(const TWriteRow&) const = default;
};

// Index slots of the table.
namespace write_slots {
inline constexpr std::uint8_t kRecordId = 0;
inline constexpr std::uint8_t kCode = 1;  // unique
inline constexpr std::uint8_t kName = 2;  // not unique
}  // namespace write_slots

// A file that cannot be opened gives an empty vector, not an error, so two missing files compare
// equal.
inline std::vector<char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

class WriteFixture : public CursorFixture {
 protected:
  void CreateWriteTable(const std::string& name = "Claims", bool blob = false,
                        std::uint8_t blobCompression = 0) {
    TTableDefinition definition;
    definition.IndexPageSize = 4096;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 40),
                         MakeField(3, "Code", field_type::kInteger)};
    // Note comes last as field 4, which leaves numbers 1 to 3 valid in Buffer and RowOf with or
    // without the blob.
    if (blob) {
      definition.BlobBlockSize = 128;
      FieldDescriptor note = MakeField(4, "Note", field_type::kBlob, 0, field_subtype::kMemo);
      note.BlobCompression = blobCompression;
      definition.Fields.push_back(note);
    }
    // The order sets the slots: ByCode comes first and gets slot 1, ByName gets slot 2. Keep it in
    // step with write_slots.
    definition.SecondaryIndexes = {MakeFieldIndex(definition.Fields, "ByCode", {3}, {false}, true),
                                   MakeFieldIndex(definition.Fields, "ByName", {2}, {false}, false)};
    CreateTable(name, definition);
  }

  std::unique_ptr<TDataCursor> Open(const std::string& name = "Claims", bool exclusive = false,
                                    TDataDirectory* directory = nullptr) {
    auto cursor = std::make_unique<TDataCursor>(directory ? *directory : *directory_);
    cursor->SetTableName(name);
    cursor->SetExclusive(exclusive);
    cursor->OpenCursor();
    // Cursors start in natural order; a test that wants an index order selects it afterwards.
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    return cursor;
  }

  static std::vector<std::uint8_t> Buffer(TDataCursor& cursor, const TWriteRow& row) {
    // Bytes start at zero and three fields are set. A test that brings its own RecordID puts it in
    // afterwards, and Note is not filled.
    std::vector<std::uint8_t> buffer(cursor.RecordSize(), 0);
    std::int32_t id = row.Id;
    std::int32_t code = row.Code;
    cursor.SetFieldValue(1, buffer.data(), false, true, &id);
    cursor.SetFieldValue(2, buffer.data(), false, true, row.Name.c_str());
    cursor.SetFieldValue(3, buffer.data(), false, true, &code);
    return buffer;
  }

  static TWriteRow RowOf(TDataCursor& cursor, const std::uint8_t* buffer) {
    TWriteRow row;
    bool isNull = false;
    // Room for the 40 characters of Name and a terminator.
    char name[64] = {};
    cursor.GetFieldValue(1, buffer, isNull, &row.Id);
    cursor.GetFieldValue(2, buffer, isNull, name);
    cursor.GetFieldValue(3, buffer, isNull, &row.Code);
    row.Name = name;
    return row;
  }

  // The current record read, then read again with the edit lock.
  static std::vector<std::uint8_t> ReadForEdit(TDataCursor& cursor) {
    std::vector<std::uint8_t> row(cursor.RecordSize());
    // Failures throw because the fatal gtest assertions cannot be used in a function that returns
    // a value.
    if (cursor.GetCurRecord(row.data(), false) != KORVEL_NONE) throw std::runtime_error("read");
    if (cursor.GetCurRecord(row.data(), true) != KORVEL_NONE) throw std::runtime_error("lock");
    return row;
  }

  // Appends the row; its RecordID.
  static std::int32_t Append(TDataCursor& cursor, const TWriteRow& row, bool resync = true) {
    auto buffer = Buffer(cursor, row);
    cursor.AppendRecord(buffer.data(), resync, false, false, false, true);
    // Read from the work record because, without resync, the cursor stays on its earlier record
    // and CurrentRecord would give the wrong RecordID.
    return TDataCursor::GetRecordID(cursor.WorkRecord(1));
  }

  // The leaf entries of the slot's tree in key order: (key, record).
  static std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>> Leaves(
      TDataCursor& cursor, std::uint8_t slot) {
    return TreeLeaves(cursor, slot);
  }

  static std::vector<std::uint8_t> SlotImage(TDataCursor& cursor, std::int32_t n) {
    TRecord* record = nullptr;
    if (!cursor.FetchRecord(n, false, record)) throw std::runtime_error("fetch");
    // Copied before the release, since the pointer is not to be used after it.
    std::vector<std::uint8_t> image(record->Data(),
                                    record->Data() + cursor.Table()->GetRecordSize());
    cursor.ReleaseRecordBuffer(record);
    image.resize(cursor.RecordSize(), 0);
    return image;
  }

  // Every index passes its checks and holds exactly one correct key per
  // live record; the live records are the model's (by RecordID); the
  // record count is the model's size.
  static void ExpectTableMatches(TDataCursor& cursor,
                                 const std::map<std::int32_t, TWriteRow>& model) {
    cursor.BeginReadLock();
    // A failed ASSERT returns from the function at once and SlotImage may throw; the destructor
    // ends the read lock on those paths too.
    struct End {
      TDataCursor& c;
      ~End() { c.EndReadLock(); }
    } end{cursor};
    ASSERT_EQ(cursor.GetRecordCount(), static_cast<std::int32_t>(model.size()));
    TCursorIndexKeys keys(cursor);
    // Slot 0 is the primary, hence <=: two secondary indexes give slots 0, 1 and 2.
    for (std::int32_t s = 0; s <= cursor.Table()->GetIndexCount(); ++s) {
      const auto slot = static_cast<std::uint8_t>(s);
      SCOPED_TRACE("slot " + std::to_string(s));
      EXPECT_NO_THROW(keys.Tree(slot).CheckInvariants());
      std::set<std::int32_t> ids;
      for (const auto& [key, n] : Leaves(cursor, slot)) {
        const auto image = SlotImage(cursor, n);
        ASSERT_EQ(TDataCursor::GetRecordStatus(image.data()), kRecordInUse) << "record " << n;
        const std::int32_t id = TDataCursor::GetRecordID(image.data());
        auto it = model.find(id);
        ASSERT_NE(it, model.end()) << "RecordID " << id << " is not in the model";
        EXPECT_EQ(RowOf(cursor, image.data()), it->second) << "RecordID " << id;
        EXPECT_TRUE(ids.insert(id).second) << "RecordID " << id << " twice";
        std::vector<std::uint8_t> built(kKeyBufferSize, 0);
        keys.BuildKey(slot, image.data(), built.data());
        // Compares as many bytes as the stored key has; the rest of the built buffer is ignored.
        EXPECT_TRUE(std::equal(key.begin(), key.end(), built.begin())) << "record " << n;
      }
      // Catches missing entries. With five rows in the model and four leaf entries, the checks in
      // the loop pass and just this one fails.
      EXPECT_EQ(ids.size(), model.size());
    }
  }

  // The extension is appended as given, so it must bring its own dot.
  std::string TablePath(const std::string& name, const std::string& extension) const {
    return (std::filesystem::path(directory_->DirectoryPath()) / (name + extension)).string();
  }
};

}  // namespace korvel::testing
