#pragma once

// A table of integers, strings (empty and NULL among them), dates and
// small and large integers with random indexes, written and deleted as the
// write path does, and a word field with its full-text keys; the record
// images of the live records for the evaluator.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "cursor/keys/index_key_builder.h"
#include "foundation/locale_collation.h"
#include "foundation/ordered_keys.h"
#include "storage/table/data_file.h"

namespace korvel::testing {

namespace key_fields {
inline constexpr std::int16_t kId = 1;     // Integer
inline constexpr std::int16_t kName = 2;   // String(6)
inline constexpr std::int16_t kDay = 3;    // Date
inline constexpr std::int16_t kSmall = 4;  // SmallInt
inline constexpr std::int16_t kBig = 5;    // LargeInt
inline constexpr std::int16_t kWords = 6;  // String(40), full-text
inline constexpr std::int16_t kRate = 7;   // Float
}  // namespace key_fields

// One record's values; nullopt is NULL.
struct TKeyRow {
  std::optional<std::int32_t> Id;
  std::optional<std::string> Name;
  std::optional<std::int32_t> Day;
  std::optional<std::int16_t> Small;
  std::optional<std::int64_t> Big;
  std::string Words;
  std::optional<double> Rate;
};

class KeyRangeFixture : protected CursorFixture {
 protected:
  static std::vector<FieldDescriptor> Fields() {
    return {MakeField(key_fields::kId, "Id", field_type::kInteger),
            MakeField(key_fields::kName, "Name", field_type::kString, 6),
            MakeField(key_fields::kDay, "Day", field_type::kDate),
            MakeField(key_fields::kSmall, "Small", field_type::kSmallInt),
            MakeField(key_fields::kBig, "Big", field_type::kLargeInt),
            MakeField(key_fields::kWords, "Words", field_type::kString, 40),
            MakeField(key_fields::kRate, "Rate", field_type::kFloat)};
  }

  // Creates and opens the table with these secondary indexes (the primary
  // index is the RecordID default) and a full-text index on Words.
  void Create(std::vector<IndexDescriptor> secondary, std::int32_t locale = 0,
              std::int32_t pageSize = 1024) {
    TTableDefinition definition;
    definition.LocaleId = locale;
    definition.IndexPageSize = pageSize;
    definition.Fields = Fields();
    definition.SecondaryIndexes = std::move(secondary);
    definition.TextIndex = MakeFullTextIndex({key_fields::kWords});
    CreateTable("Keys", definition);
    cursor_ = NewCursor("Keys");
    cursor_->SetExclusive(true);
    cursor_->OpenCursor();
  }

  std::vector<FieldDescriptor> TableFields() const {
    std::vector<FieldDescriptor> fields;
    for (std::int32_t f = 1; f <= cursor_->GetTableFieldCount(); ++f)
      fields.push_back(cursor_->TableFieldDefByNumber(f));
    return fields;
  }

  TIndexKeyLayout Layout(std::uint8_t slot) const {
    TIndexKeyLayout layout;
    if (MakeKeyLayout(slot, cursor_->Table()->GetIndexDescriptor(slot), TableFields(),
                      static_cast<std::uint32_t>(cursor_->GetTableLocale()), nullptr,
                      layout) != KORVEL_NONE)
      throw std::runtime_error("layout");
    return layout;
  }

  // The full-text keys of a record: one per distinct word of Words.
  std::vector<std::vector<std::uint8_t>> WordKeys(const TKeyRow& row, std::int32_t recordId) const {
    std::set<std::string> words;
    std::string word;
    for (char c : row.Words + " ") {
      if (c == ' ') {
        if (!word.empty()) {
          LocaleUpperCase(static_cast<std::uint32_t>(cursor_->GetTableLocale()), word);
          words.insert(word);
        }
        word.clear();
      } else {
        word += c;
      }
    }
    std::vector<std::vector<std::uint8_t>> keys;
    for (const std::string& w : words) {
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      key[0] = 1;
      key[1] = 0;
      key[2] = static_cast<std::uint8_t>(key_fields::kWords);
      std::memcpy(key.data() + 3, w.data(), std::min<std::size_t>(w.size(), 61));
      IntegerKey(recordId, key.data() + 64);
      keys.push_back(key);
    }
    return keys;
  }

  void IndexRecord(const std::uint8_t* image, const TKeyRow& row, std::int32_t n, bool remove) {
    const std::vector<FieldDescriptor> fields = TableFields();
    for (std::uint8_t slot = 0; slot <= cursor_->GetSecondaryIndexCount(); ++slot) {
      const TIndexKeyLayout layout = Layout(slot);
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      BuildIndexKey(layout, fields, std::span<const std::uint8_t>(image, cursor_->RecordSize()),
                    key);
      TCursorPageStore store(*cursor_, slot);
      TIndexTree tree(layout, store);
      if (remove) {
        tree.DeleteIndexKey(key.data());
      } else {
        tree.InsertIndexKey(key.data(), n);
      }
    }
    const TIndexKeyLayout text = Layout(static_cast<std::uint8_t>(kFullTextSlot));
    TCursorPageStore store(*cursor_, static_cast<std::uint8_t>(kFullTextSlot));
    TIndexTree tree(text, store);
    for (const auto& key : WordKeys(row, TDataCursor::GetRecordID(image))) {
      if (remove) {
        tree.DeleteIndexKey(key.data());
      } else {
        tree.InsertIndexKey(key.data(), n);
      }
    }
  }

  std::int32_t Add(const TKeyRow& row) {
    TDataCursor& c = *cursor_;
    std::vector<std::uint8_t> image(c.RecordSize(), 0);
    const auto set = [&](std::int16_t f, const void* value) {
      c.SetFieldValue(f, image.data(), false, false, value);
    };
    set(key_fields::kId, row.Id ? &*row.Id : nullptr);
    set(key_fields::kName, row.Name ? row.Name->c_str() : nullptr);
    set(key_fields::kDay, row.Day ? &*row.Day : nullptr);
    set(key_fields::kSmall, row.Small ? &*row.Small : nullptr);
    set(key_fields::kBig, row.Big ? &*row.Big : nullptr);
    set(key_fields::kWords, row.Words.c_str());
    set(key_fields::kRate, row.Rate ? &*row.Rate : nullptr);
    // The field writer keeps an empty text as NULL; a record written by
    // other means may hold it as a value, and the index must tell the two.
    if (row.Name && row.Name->empty())
      image[c.TableFieldDefByNumber(key_fields::kName).Offset] = 1;
    c.BeginWriteLock();
    TRecord* record = nullptr;
    if (!c.AllocRecord(record)) throw std::runtime_error("table changed");
    const std::int32_t n = record->Number();
    const std::int32_t recordId = c.TakeNextRecordID();
    TDataCursor::SetRecordID(image.data(), recordId);
    TDataCursor::SetRecordStatus(image.data(), kRecordInUse);
    std::memcpy(record->Data(), image.data(), static_cast<std::size_t>(record->DataSize()));
    record->SetDirty(true);
    c.ReleaseRecordBuffer(record);
    IndexRecord(image.data(), row, n, false);
    c.IncRecordCount();
    c.FlushBuffers({.IndexChanged = true, .DataChanged = true});
    c.EndWriteLock();
    images_[n] = image;
    rows_[n] = row;
    return n;
  }

  void Remove(std::int32_t n) {
    TDataCursor& c = *cursor_;
    c.BeginWriteLock();
    TRecord* record = nullptr;
    if (!c.FetchRecord(n, false, record)) throw std::runtime_error("table changed");
    IndexRecord(images_.at(n).data(), rows_.at(n), n, true);
    c.FreeRecordSlot(*record);
    record->SetDirty(true);
    c.ReleaseRecordBuffer(record);
    c.DecRecordCount();
    c.FlushBuffers({.IndexChanged = true, .DataChanged = true});
    c.EndWriteLock();
    images_.erase(n);
    rows_.erase(n);
  }

  static std::set<std::int32_t> SetOf(const TRecordsBitmap& bitmap) {
    std::set<std::int32_t> out;
    bitmap.ForEachSetRecord([&](std::int32_t n) { out.insert(n); });
    return out;
  }

  std::unique_ptr<TDataCursor> cursor_;
  // The live records: physical number to image and values.
  std::map<std::int32_t, std::vector<std::uint8_t>> images_;
  std::map<std::int32_t, TKeyRow> rows_;
};

}  // namespace korvel::testing
