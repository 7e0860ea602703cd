#pragma once

// A table whose records are appended and deleted through the cursor's own
// write path (or, for the tests that play the record-change hooks, deleted
// behind the cursor's back), a model of its live records,
// and the check that every index holds exactly one correct key per live
// record and passes its tree checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cursor/btree/tests/tree_leaves.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/index_definition_rules.h"
#include "storage/table/data_file.h"
#include "storage/table/index_file.h"

namespace korvel::testing {

struct TRow {
  std::int32_t Id = 0;
  std::string Name;
  std::int32_t Code = 0;
  bool operator==(const TRow&) const = default;
};

// The data-loss callback's script: one answer per call (the last one
// repeats), and what it was asked.
struct TLossScript {
  struct TAnswer {
    bool ContinueOn = true;
    bool StopAsking = false;
  };
  std::vector<TAnswer> Answers{{}};
  std::vector<std::pair<std::int32_t, std::string>> Calls;

  static void Routine(void* data, std::int32_t cause, const std::string& context,
                      bool& continueOn, bool& stopAsking) {
    auto* self = static_cast<TLossScript*>(data);
    const std::size_t i = std::min(self->Calls.size(), self->Answers.size() - 1);
    self->Calls.emplace_back(cause, context);
    continueOn = self->Answers[i].ContinueOn;
    stopAsking = self->Answers[i].StopAsking;
  }
};

inline IndexDescriptor Definition(const std::string& name, std::vector<std::int16_t> fields,
                           bool unique) {
  IndexDescriptor index;
  index.Name = name;
  index.Unique = unique;
  for (std::size_t i = 0; i < fields.size(); ++i) index.FieldNumbers[i] = fields[i];
  return index;
}

class IndexTableFixture : public CursorFixture, public ::testing::Test {
 protected:
  // Id, Name (20), Code; the given primary (none: RecordID), secondary
  // indexes and, with text, a full-text index on Name.
  void Create(std::optional<IndexDescriptor> primary, std::vector<IndexDescriptor> secondary,
              bool text = false) {
    TTableDefinition definition;
    definition.IndexPageSize = 1024;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 20),
                         MakeField(3, "Code", field_type::kInteger)};
    std::string bad;
    if (primary) {
      if (CompleteAddedIndex(*primary, true, definition.Fields, 1024, bad) != KORVEL_NONE)
        throw std::runtime_error("primary");
      primary->Name.clear();
      definition.PrimaryIndex = *primary;
    }
    for (IndexDescriptor& index : secondary) {
      if (CompleteAddedIndex(index, false, definition.Fields, 1024, bad) != KORVEL_NONE)
        throw std::runtime_error("secondary");
    }
    definition.SecondaryIndexes = secondary;
    if (text) {
      IndexDescriptor words;
      words.Name = kFullTextIndexName;
      words.KeySize = kFullTextKeySize;
      words.Compression = kPackFull;
      words.NoKeyCounts = true;
      words.KeyFieldCount = 1;
      words.FieldNumbers[0] = 2;
      definition.TextIndex = words;
    }
    CreateTable("Claims", definition);
    cursor_ = NewCursor("Claims");
    cursor_->SetExclusive(true);
    cursor_->OpenCursor();
  }

  TDataTable& Table() { return *cursor_->Table(); }

  // Appends the row through the cursor's write path (slot, keys of every
  // index, counters, the cursor's own record-change hooks), the cursor
  // left where it stood; the record's slot.
  std::int32_t Add(const TRow& row) {
    std::vector<std::uint8_t> buffer(cursor_->RecordSize(), 0);
    std::int32_t id = row.Id;
    std::int32_t code = row.Code;
    cursor_->SetFieldValue(1, buffer.data(), false, true, &id);
    cursor_->SetFieldValue(2, buffer.data(), false, true, row.Name.c_str());
    cursor_->SetFieldValue(3, buffer.data(), false, true, &code);
    cursor_->AppendRecord(buffer.data(), false, false, false, false, true);
    // The write path's work copy carries the slot it chose.
    const std::int32_t n = TDataCursor::GetRecordLink(cursor_->WorkRecord(1));
    model_[n] = row;
    return n;
  }

  // Deletes record n through the cursor's own write path: natural order to
  // reach the slot, then the order the test chose again.
  void Remove(std::int32_t n) {
    const std::uint8_t slot = cursor_->IndexSlot();
    cursor_->SelectIndexNumber(kNaturalOrderSlot);
    cursor_->GotoPhysicalRecord(n);
    std::vector<std::uint8_t> row(cursor_->RecordSize(), 0);
    // The lock read compares with the record as last read.
    if (cursor_->GetCurRecord(row.data(), false) != KORVEL_NONE ||
        cursor_->CurrentPhysicalRecord() != n ||
        cursor_->GetCurRecord(row.data(), true) != KORVEL_NONE)
      throw std::runtime_error("no record in slot " + std::to_string(n));
    cursor_->DeleteRecord(row.data(), false);
    cursor_->SelectIndexNumber(slot);
    model_.erase(n);
  }

  // Deletes record n behind the cursor's back (slot, keys, counters), as
  // another cursor's write would; the test plays the record-change hooks.
  // Not the write path: the cursor is exclusive and it would move off the record first.
  void RemoveBehindTheCursor(std::int32_t n) {
    cursor_->BeginWriteLock();
    TRecord* record = nullptr;
    if (!cursor_->FetchRecord(n, false, record)) throw std::runtime_error("table changed");
    std::vector<std::uint8_t> image(record->Data(), record->Data() + Table().GetRecordSize());
    image.resize(cursor_->RecordSize(), 0);
    ForEachKey(image.data(), [&](TCursorIndexKeys& keys, std::uint8_t slot,
                                 const std::uint8_t* key) { keys.DeleteKey(slot, key); });
    cursor_->FreeRecordSlot(*record);
    cursor_->ReleaseRecordBuffer(record);
    cursor_->DecRecordCount();
    cursor_->FlushBuffers({.IndexChanged = true, .DataChanged = true});
    cursor_->EndWriteLock();
    model_.erase(n);
  }

  template <class F>
  void ForEachKey(const std::uint8_t* record, F&& f) {
    TCursorIndexKeys keys(*cursor_);
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    for (std::int32_t slot = 0; slot <= Table().GetIndexCount(); ++slot) {
      std::fill(key.begin(), key.end(), std::uint8_t{0});
      keys.BuildKey(static_cast<std::uint8_t>(slot), record, key.data());
      f(keys, static_cast<std::uint8_t>(slot), key.data());
    }
  }

  // The leaf entries of the slot's tree in key order: (key, record).
  std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>> Leaves(std::uint8_t slot) {
    return TreeLeaves(*cursor_, slot);
  }

  // Every index 0..n passes its tree checks and holds exactly the key of
  // each live record of the model; the record count is the model's.
  void ExpectIndexesMatchModel() {
    ASSERT_EQ(cursor_->GetRecordCount(), static_cast<std::int32_t>(model_.size()));
    TCursorIndexKeys keys(*cursor_);
    for (std::int32_t s = 0; s <= Table().GetIndexCount(); ++s) {
      const auto slot = static_cast<std::uint8_t>(s);
      SCOPED_TRACE("slot " + std::to_string(s));
      EXPECT_NO_THROW(keys.Tree(slot).CheckInvariants());
      std::set<std::int32_t> linked;
      for (const auto& [key, n] : Leaves(slot)) {
        ASSERT_TRUE(model_.count(n)) << "key of record " << n << " that is not live";
        linked.insert(n);
        TRecord* record = nullptr;
        ASSERT_TRUE(cursor_->FetchRecord(n, false, record));
        std::vector<std::uint8_t> image(record->Data(), record->Data() + Table().GetRecordSize());
        cursor_->ReleaseRecordBuffer(record);
        image.resize(cursor_->RecordSize(), 0);
        std::vector<std::uint8_t> built(kKeyBufferSize, 0);
        keys.BuildKey(slot, image.data(), built.data());
        EXPECT_TRUE(std::equal(key.begin(), key.end(), built.begin())) << "record " << n;
      }
      EXPECT_EQ(linked.size(), model_.size());
    }
  }

  std::vector<std::int32_t> LiveSlots() const {
    std::vector<std::int32_t> out;
    for (const auto& [n, row] : model_) out.push_back(n);
    return out;
  }

  bool BackupExists() {
    return std::filesystem::exists(std::filesystem::path(directory_->DirectoryPath()) /
                                   ("Claims" + engine_.TableIndexBackupExtension()));
  }

  std::unique_ptr<TDataCursor> cursor_;
  std::map<std::int32_t, TRow> model_;
};

}  // namespace korvel::testing
