#pragma once

// A table with a full-text index over a string field and a memo, whose
// records are inserted and deleted through the cursor's own write path by a
// second cursor, and modified by calling the word index's record form under
// the write lock as the write path does (so a test sees its verdict and
// its failure), and readers of slot 31's leaves.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cursor/btree/tests/tree_leaves.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "cursor/fulltext/text_word_key.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "storage/table/data_file.h"

namespace korvel::testing {

// Field numbers of the table.
namespace text_fields {
inline constexpr std::int16_t kId = 1;
inline constexpr std::int16_t kName = 2;  // string (60), indexed
inline constexpr std::int16_t kMemo = 3;  // memo, indexed
inline constexpr std::int16_t kCode = 4;  // string (10), not indexed
}  // namespace text_fields

// A leaf entry of slot 31: the key bytes and the physical record.
using TTextLeaf = std::pair<std::vector<std::uint8_t>, std::int32_t>;

class TextIndexFixture : public ::testing::Test, protected CursorFixture {
 protected:
  static constexpr std::uint8_t kSlot = static_cast<std::uint8_t>(kFullTextSlot);

  void SetUp() override { MakeTable(); }

  void MakeTable(std::int32_t locale = 0, bool textIndex = true) {
    if (scribe_) {
      scribe_->CloseCursor();
      scribe_.reset();
    }
    TTableDefinition definition;
    definition.LocaleId = locale;
    definition.IndexPageSize = 1024;
    definition.BlobBlockSize = 128;
    definition.Fields = {
        MakeField(text_fields::kId, "Id", field_type::kInteger),
        MakeField(text_fields::kName, "Name", field_type::kString, 100),
        MakeField(text_fields::kMemo, "Memo", field_type::kBlob, 0, field_subtype::kMemo),
        MakeField(text_fields::kCode, "Code", field_type::kString, 10)};
    if (textIndex) {
      IndexDescriptor words;
      words.Name = kFullTextIndexName;
      words.KeySize = kFullTextKeySize;
      words.Compression = kPackFull;
      words.NoKeyCounts = true;
      words.KeyFieldCount = 2;
      words.FieldNumbers[0] = text_fields::kName;
      words.FieldNumbers[1] = text_fields::kMemo;
      definition.TextIndex = words;
    }
    CreateTable("Notes", definition);
    cursor_ = NewCursor("Notes");
    cursor_->OpenCursor();
  }

  // The cursor that inserts and deletes for the tests: the write path
  // (slot, status, keys, words, BLOBs posted, counters, record-change
  // hooks); the tests' cursor meets the writes as another cursor's.
  TDataCursor& Scribe() {
    if (!scribe_) {
      scribe_ = NewCursor("Notes");
      scribe_->OpenCursor();
      scribe_->SelectIndexNumber(kNaturalOrderSlot);
    }
    // It works with the full-text parameters the test gave the tests'
    // cursor, as if both had read them from the table.
    scribe_->SetTextIndexParams(&cursor_->GetTextIndexStopWords(),
                                cursor_->GetTextIndexSpaceChars(),
                                cursor_->GetTextIndexIncludeChars());
    return *scribe_;
  }

  // The record image of slot n, its own number in the link.
  std::vector<std::uint8_t> ReadRecord(std::int32_t n) {
    std::vector<std::uint8_t> out(cursor_->RecordSize(), 0);
    TRecord* record = nullptr;
    if (!cursor_->FetchRecord(n, true, record)) throw std::runtime_error("table changed");
    std::memcpy(out.data(), record->Data(),
                static_cast<std::size_t>(std::min<std::int32_t>(record->DataSize(),
                                                                cursor_->RecordSize())));
    cursor_->ReleaseRecordBuffer(record);
    return out;
  }

  void SetName(std::uint8_t* image, const std::optional<std::string>& name) {
    SetName(*cursor_, image, name);
  }
  static void SetName(TDataCursor& cursor, std::uint8_t* image,
                      const std::optional<std::string>& name) {
    cursor.SetFieldValue(text_fields::kName, image, false, true, name ? name->c_str() : nullptr);
  }

  void WriteMemo(std::uint8_t* image, const std::string& memo) { WriteMemo(*cursor_, image, memo); }
  static void WriteMemo(TDataCursor& cursor, std::uint8_t* image, const std::string& memo) {
    (void)cursor.OpenBlob(text_fields::kMemo, image, false, false, false, 2);
    cursor.TruncateBlob(text_fields::kMemo, image, false, 0);
    cursor.PutBlob(text_fields::kMemo, image, false, static_cast<std::int32_t>(memo.size()),
                   memo.data(), 0);
  }

  // Stores the image's fields (not its prefix) into slot n.
  void StoreRecord(std::int32_t n, const std::uint8_t* image) {
    TRecord* record = nullptr;
    if (!cursor_->FetchRecord(n, false, record)) throw std::runtime_error("table changed");
    std::memcpy(record->Data() + kRecordPrefixSize, image + kRecordPrefixSize,
                static_cast<std::size_t>(record->DataSize()) - kRecordPrefixSize);
    record->SetDirty(true);
    cursor_->ReleaseRecordBuffer(record);
  }

  void Finish() {
    cursor_->FreeAllBlobs(true);
    cursor_->FlushBuffers({.BlobsChanged = true, .IndexChanged = true, .DataChanged = true});
    cursor_->EndWriteLock();
  }

  // An insert through the write path; the record's slot.
  std::int32_t Insert(const std::optional<std::string>& name,
                      const std::optional<std::string>& memo = std::nullopt) {
    TDataCursor& w = Scribe();
    std::vector<std::uint8_t> image(w.RecordSize(), 0);
    SetName(w, image.data(), name);
    if (memo) WriteMemo(w, image.data(), *memo);
    try {
      w.AppendRecord(image.data(), true, false, false, false, true);
    } catch (...) {
      w.FreeAllBlobs(true);
      throw;
    }
    w.FreeAllBlobs(true);
    cursor_->RefreshIfChanged();
    return w.CurrentPhysicalRecord();
  }

  // A modify of slot n: a name (nullopt: NULL) and, when given, a new memo.
  // By hand, not the write path: the tests check the word form's own verdict and undo.
  bool Modify(std::int32_t n, const std::optional<std::string>& name,
              const std::optional<std::string>& memo) {
    cursor_->BeginWriteLock();
    const std::vector<std::uint8_t> before = ReadRecord(n);
    std::vector<std::uint8_t> after = before;
    SetName(after.data(), name);
    if (memo) WriteMemo(after.data(), *memo);
    const bool changed = cursor_->UpdateRecordWords(before.data(), after.data());
    (void)cursor_->PostRecordBlobs(after.data(), false);
    StoreRecord(n, after.data());
    Finish();
    return changed;
  }

  // A delete of slot n through the write path.
  void Delete(std::int32_t n) {
    TDataCursor& w = Scribe();
    w.GotoPhysicalRecord(n);
    std::vector<std::uint8_t> row(w.RecordSize(), 0);
    // The lock read compares with the record as last read.
    if (w.GetCurRecord(row.data(), false) != KORVEL_NONE || w.CurrentPhysicalRecord() != n ||
        w.GetCurRecord(row.data(), true) != KORVEL_NONE)
      throw std::runtime_error("no record in slot " + std::to_string(n));
    w.DeleteRecord(row.data(), false);
    cursor_->RefreshIfChanged();
  }

  std::int32_t RecordIdOf(std::int32_t n) {
    cursor_->BeginReadLock();
    const std::vector<std::uint8_t> image = ReadRecord(n);
    cursor_->EndReadLock();
    return TDataCursor::GetRecordID(image.data());
  }

  // The leaf entries of slot 31 in key order; the tree's checks pass and
  // every key holds the key invariants.
  std::vector<TTextLeaf> Leaves() {
    std::vector<TTextLeaf> out;
    cursor_->BeginReadLock();
    TCursorIndexKeys keys(*cursor_);
    keys.Tree(kSlot).CheckInvariants();
    for (auto& [key, n] : TreeLeaves(*cursor_, kSlot)) {
      CheckTextWordKey(key.data());
      out.emplace_back(std::move(key), n);
    }
    cursor_->EndReadLock();
    return out;
  }

  // The words of slot 31 as (field, word, RecordID, physical record).
  using TWordEntry = std::tuple<std::int16_t, std::string, std::int32_t, std::int32_t>;
  std::set<TWordEntry> Words() {
    std::set<TWordEntry> out;
    for (const auto& [key, n] : Leaves()) {
      const TTextWordKeyParts parts = DecodeTextWordKey(key.data());
      out.emplace(parts.FieldNumber, parts.Word, parts.RecordID, n);
    }
    return out;
  }

  // The key bytes as written down in the format table, built here by hand.
  static std::vector<std::uint8_t> ExpectedKey(std::int16_t field, const std::string& word,
                                               std::int32_t recordId) {
    std::vector<std::uint8_t> key(68, 0);
    key[0] = 1;
    key[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(field) >> 8);
    key[2] = static_cast<std::uint8_t>(field & 0xFF);
    for (std::size_t i = 0; i < word.size(); ++i)
      key[3 + i] = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(word[i])));
    const std::uint32_t id = static_cast<std::uint32_t>(recordId) ^ 0x80000000u;
    key[64] = static_cast<std::uint8_t>(id >> 24);
    key[65] = static_cast<std::uint8_t>(id >> 16);
    key[66] = static_cast<std::uint8_t>(id >> 8);
    key[67] = static_cast<std::uint8_t>(id);
    return key;
  }

  std::unique_ptr<TDataCursor> cursor_;
  std::unique_ptr<TDataCursor> scribe_;
};

}  // namespace korvel::testing
