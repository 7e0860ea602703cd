#pragma once

// Tables written as an append writes them (a record slot, the header
// counters moved) and deleted as a delete does, with a sorted model of the
// live records, for the navigation tests.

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

  // Adds (remove false) or deletes the record's key in every index.
  static void IndexRecord(TDataCursor& writer, const std::uint8_t* image, std::int32_t n,
                          bool remove) {
    std::vector<FieldDescriptor> fields;
    for (std::int32_t f = 1; f <= writer.GetTableFieldCount(); ++f)
      fields.push_back(writer.TableFieldDefByNumber(f));
    for (std::uint8_t slot = 0; slot <= writer.GetSecondaryIndexCount(); ++slot) {
      TIndexKeyLayout layout;
      if (MakeKeyLayout(slot, writer.Table()->GetIndexDescriptor(slot), fields,
                        static_cast<std::uint32_t>(writer.GetTableLocale()), nullptr,
                        layout) != KORVEL_NONE)
        throw std::runtime_error("layout");
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      BuildIndexKey(layout, fields, std::span<const std::uint8_t>(image, writer.RecordSize()), key);
      TCursorPageStore store(writer, slot);
      TIndexTree tree(layout, store);
      if (remove) {
        tree.DeleteIndexKey(key.data());
      } else {
        tree.InsertIndexKey(key.data(), n);
      }
    }
  }

  // Writes one record with Id and Name through `writer`; returns its slot.
  std::int32_t AppendRow(TDataCursor& writer, std::int32_t id, const std::string& name,
                         const std::string& code = "c") {
    std::vector<std::uint8_t> image(writer.RecordSize(), 0);
    writer.SetFieldValue(1, image.data(), false, false, &id);
    writer.SetFieldValue(2, image.data(), false, false, name.c_str());
    if (writer.GetTableFieldCount() >= 3)
      writer.SetFieldValue(3, image.data(), false, false, code.c_str());
    writer.BeginWriteLock();
    TRecord* record = nullptr;
    if (!writer.AllocRecord(record)) throw std::runtime_error("table changed");
    const std::int32_t n = record->Number();
    const std::size_t size = static_cast<std::size_t>(record->DataSize());
    std::memcpy(record->Data() + kRecordPrefixSize, image.data() + kRecordPrefixSize,
                size - kRecordPrefixSize);
    record->SetStatus(kRecordInUse);
    const std::int32_t recordId = writer.TakeNextRecordID();
    record->SetRecordID(recordId);
    TDataCursor::SetRecordID(image.data(), recordId);
    record->SetDirty(true);
    writer.ReleaseRecordBuffer(record);
    if (indexed_) IndexRecord(writer, image.data(), n, false);
    writer.IncRecordCount();
    writer.FlushBuffers({.IndexChanged = indexed_, .DataChanged = true});
    writer.EndWriteLock();
    model_[n] = {n, id, name, code, recordId};
    return n;
  }

  void DeleteRow(TDataCursor& writer, std::int32_t physical) {
    writer.BeginWriteLock();
    TRecord* record = nullptr;
    if (!writer.FetchRecord(physical, false, record)) throw std::runtime_error("table changed");
    std::vector<std::uint8_t> image(writer.RecordSize(), 0);
    std::memcpy(image.data(), record->Data(),
                std::min<std::size_t>(image.size(), static_cast<std::size_t>(record->DataSize())));
    if (indexed_) IndexRecord(writer, image.data(), physical, true);
    writer.FreeRecordSlot(*record);
    record->SetDirty(true);
    writer.ReleaseRecordBuffer(record);
    writer.DecRecordCount();
    writer.FlushBuffers({.IndexChanged = indexed_, .DataChanged = true});
    writer.EndWriteLock();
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
};

}  // namespace korvel::testing
