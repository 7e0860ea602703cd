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

#include "cursor/core/tests/cursor_test_support.h"
#include "storage/table/data_file.h"

namespace korvel::testing {

struct RowModel {
  std::int32_t Physical = 0;
  std::int32_t Id = 0;
  std::string Name;
};

class NavigationFixture : protected CursorFixture {
 protected:
  // Opens `table` in natural order.
  std::unique_ptr<TDataCursor> OpenNatural(const std::string& table) {
    auto cursor = NewCursor(table);
    cursor->OpenCursor();
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    return cursor;
  }

  // Writes one record with Id and Name through `writer`; returns its slot.
  std::int32_t AppendRow(TDataCursor& writer, std::int32_t id, const std::string& name) {
    std::vector<std::uint8_t> image(writer.RecordSize(), 0);
    writer.SetFieldValue(1, image.data(), false, false, &id);
    writer.SetFieldValue(2, image.data(), false, false, name.c_str());
    writer.BeginWriteLock();
    TRecord* record = nullptr;
    if (!writer.AllocRecord(record)) throw std::runtime_error("table changed");
    const std::int32_t n = record->Number();
    const std::size_t size = static_cast<std::size_t>(record->DataSize());
    std::memcpy(record->Data() + kRecordPrefixSize, image.data() + kRecordPrefixSize,
                size - kRecordPrefixSize);
    record->SetStatus(kRecordInUse);
    record->SetRecordID(writer.TakeNextRecordID());
    record->SetDirty(true);
    writer.ReleaseRecordBuffer(record);
    writer.IncRecordCount();
    writer.FlushBuffers({.DataChanged = true});
    writer.EndWriteLock();
    model_[n] = {n, id, name};
    return n;
  }

  void DeleteRow(TDataCursor& writer, std::int32_t physical) {
    writer.BeginWriteLock();
    TRecord* record = nullptr;
    if (!writer.FetchRecord(physical, false, record)) throw std::runtime_error("table changed");
    writer.FreeRecordSlot(*record);
    record->SetDirty(true);
    writer.ReleaseRecordBuffer(record);
    writer.DecRecordCount();
    writer.FlushBuffers({.DataChanged = true});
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
};

}  // namespace korvel::testing
