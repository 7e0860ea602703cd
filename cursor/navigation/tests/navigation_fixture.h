#pragma once

// Tables written through the cursor's own write path by a cursor of the
// fixture, with a sorted model of the live records, for the navigation
// tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "cursor/keys/index_key_builder.h"
#include "storage/table/data_file.h"

namespace korvel::testing {

struct RowModel {
  std::int32_t Physical = 0;
  std::int32_t Id = 0;
  std::string Name;
  std::string Code;
  std::int32_t RecordId = 0;
};

// Index slots of the indexed table.
namespace nav_slots {
inline constexpr std::uint8_t kId = 0;        // Id, unique
inline constexpr std::uint8_t kName = 1;      // Name, not unique, case-insensitive
inline constexpr std::uint8_t kIdDesc = 2;    // Id descending, unique
inline constexpr std::uint8_t kNameCode = 3;  // Name, Code: unique
}  // namespace nav_slots

class NavigationFixture : protected CursorFixture {
 protected:
  // Opens `table` in natural order.
  std::unique_ptr<TDataCursor> OpenNatural(const std::string& table) {
    auto cursor = NewCursor(table);
    cursor->OpenCursor();
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    return cursor;
  }

  // A table with Id, Name (20) and Code (10) under a locale, and the
  // indexes of nav_slots.
  void CreateIndexedTable(const std::string& name) {
    TTableDefinition definition;
    definition.LocaleId = 1033;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 20),
                         MakeField(3, "Code", field_type::kString, 10)};
    definition.PrimaryIndex = Index(definition.Fields, "", {1}, {false}, true, false);
    definition.SecondaryIndexes = {
        Index(definition.Fields, "Name", {2}, {false}, false, true),
        Index(definition.Fields, "IdDesc", {1}, {true}, true, false),
        Index(definition.Fields, "NameCode", {2, 3}, {false, false}, true, false)};
    CreateTable(name, definition);
    indexed_ = true;
  }

  static IndexDescriptor Index(const std::vector<FieldDescriptor>& fields, const std::string& name,
                               std::vector<std::int16_t> numbers, std::vector<bool> descending,
                               bool unique, bool caseInsensitive) {
    return MakeFieldIndex(fields, name, numbers, descending, unique, kPackNone, caseInsensitive);
  }

  // The cursor that writes for the tests, one per table: it appends and
  // deletes through the cursor's own write path (slot, status, keys of
  // every index, counters, record-change hooks), so the tests' cursors
  // meet the writes as another cursor's and refresh as they would.
  TDataCursor& Scribe(const TDataCursor& cursor) {
    std::unique_ptr<TDataCursor>& scribe = scribes_[cursor.GetTableName()];
    if (!scribe) {
      scribe = NewCursor(cursor.GetTableName());
      scribe->OpenCursor();
      scribe->SelectIndexNumber(kNaturalOrderSlot);
    }
    return *scribe;
  }

  // A table made again drops the cursor that wrote the old one.
  void CreateTable(const std::string& name, TTableDefinition definition = {}) {
    if (auto it = scribes_.find(name); it != scribes_.end()) {
      it->second->CloseCursor();
      scribes_.erase(it);
    }
    CursorFixture::CreateTable(name, std::move(definition));
  }

  // Appends the record image to the table of `writer`; its slot, and its
  // RecordID into recordId. `writer` sees the write as another cursor's,
  // at once.
  std::int32_t AppendImage(TDataCursor& writer, std::vector<std::uint8_t> image,
                           std::int32_t& recordId) {
    TDataCursor& scribe = Scribe(writer);
    scribe.AppendRecord(image.data(), true, false, false, false, true);
    writer.RefreshIfChanged();
    std::vector<std::uint8_t> stored(scribe.RecordSize(), 0);
    if (scribe.GetCurRecord(stored.data(), false) != KORVEL_NONE)
      throw std::runtime_error("the appended record is not current");
    recordId = TDataCursor::GetRecordID(stored.data());
    return scribe.CurrentPhysicalRecord();
  }

  // Appends a record with Id, Name (and Code) to the table of `writer`;
  // returns its slot.
  std::int32_t AppendRow(TDataCursor& writer, std::int32_t id, const std::string& name,
                         const std::string& code = "c") {
    std::vector<std::uint8_t> image(writer.RecordSize(), 0);
    writer.SetFieldValue(1, image.data(), false, false, &id);
    writer.SetFieldValue(2, image.data(), false, false, name.c_str());
    if (writer.GetTableFieldCount() >= 3)
      writer.SetFieldValue(3, image.data(), false, false, code.c_str());
    std::int32_t recordId = 0;
    const std::int32_t n = AppendImage(writer, std::move(image), recordId);
    model_[n] = {n, id, name, code, recordId};
    return n;
  }

  // Deletes the record in slot `physical` of the table of `writer`.
  void DeleteRow(TDataCursor& writer, std::int32_t physical) {
    TDataCursor& scribe = Scribe(writer);
    scribe.GotoPhysicalRecord(physical);
    std::vector<std::uint8_t> row(scribe.RecordSize(), 0);
    if (scribe.GetCurRecord(row.data(), false) != KORVEL_NONE ||
        scribe.CurrentPhysicalRecord() != physical)
      throw std::runtime_error("no record in slot " + std::to_string(physical));
    if (scribe.GetCurRecord(row.data(), true) != KORVEL_NONE)
      throw std::runtime_error("slot " + std::to_string(physical) + " not locked");
    scribe.DeleteRecord(row.data(), false);
    writer.RefreshIfChanged();
    model_.erase(physical);
  }

  // The live rows in natural (physical) order.
  std::vector<RowModel> Natural() const {
    std::vector<RowModel> rows;
    for (const auto& [n, row] : model_) rows.push_back(row);
    return rows;
  }

  static std::int32_t IdOf(TDataCursor& cursor, const std::uint8_t* record) {
    bool isNull = false;
    std::int32_t id = 0;
    cursor.GetFieldValue(1, record, isNull, &id);
    return isNull ? -1 : id;
  }
  static std::int32_t CurrentId(TDataCursor& cursor) {
    return IdOf(cursor, cursor.CurrentRecord());
  }

  std::map<std::int32_t, RowModel> model_;
  bool indexed_ = false;
  std::map<std::string, std::unique_ptr<TDataCursor>> scribes_;
};

}  // namespace korvel::testing
