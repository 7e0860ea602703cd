#pragma once

// A table of integers, strings (empty and NULL among them), dates and
// small and large integers with random indexes, and a word field with its
// full-text keys, written and deleted through the cursor's own write path
// by a second cursor; the record images of the live records for the
// evaluator.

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
    if (scribe_) {
      scribe_->CloseCursor();
      scribe_.reset();
    }
    CreateTable("Keys", definition);
    cursor_ = NewCursor("Keys");
    cursor_->OpenCursor();
  }

  // The cursor that writes for the tests: appends and deletes run the
  // write path (slot, status, keys of every index, words, counters,
  // record-change hooks), and the tests' cursor meets them as another
  // cursor's, refreshed at once as its next operation would be.
  TDataCursor& Scribe() {
    if (!scribe_) {
      scribe_ = NewCursor("Keys");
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
    TDataCursor& w = Scribe();
    w.AppendRecord(image.data(), true, false, false, false, true);
    c.RefreshIfChanged();
    std::vector<std::uint8_t> stored(w.RecordSize(), 0);
    if (w.GetCurRecord(stored.data(), false) != KORVEL_NONE)
      throw std::runtime_error("the appended record is not current");
    const std::int32_t n = w.CurrentPhysicalRecord();
    images_[n] = stored;
    rows_[n] = row;
    return n;
  }

  void Remove(std::int32_t n) {
    TDataCursor& w = Scribe();
    w.GotoPhysicalRecord(n);
    std::vector<std::uint8_t> row(w.RecordSize(), 0);
    // The lock read compares with the record as last read.
    if (w.GetCurRecord(row.data(), false) != KORVEL_NONE || w.CurrentPhysicalRecord() != n ||
        w.GetCurRecord(row.data(), true) != KORVEL_NONE)
      throw std::runtime_error("no record in slot " + std::to_string(n));
    w.DeleteRecord(row.data(), false);
    cursor_->RefreshIfChanged();
    images_.erase(n);
    rows_.erase(n);
  }

  static std::set<std::int32_t> SetOf(const TRecordsBitmap& bitmap) {
    std::set<std::int32_t> out;
    bitmap.ForEachSetRecord([&](std::int32_t n) { out.insert(n); });
    return out;
  }

  std::unique_ptr<TDataCursor> cursor_;
  std::unique_ptr<TDataCursor> scribe_;
  // The live records: physical number to image and values.
  std::map<std::int32_t, std::vector<std::uint8_t>> images_;
  std::map<std::int32_t, TKeyRow> rows_;
};

}  // namespace korvel::testing
