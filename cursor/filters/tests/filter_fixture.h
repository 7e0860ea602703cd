#pragma once

// A table for the filter tests: Id (integer), Name (20 characters) and
// Code (10 characters) under locale 0, values possibly NULL, with the
// default primary index and indexes on Id, Name (case-insensitive), Name
// (case-sensitive) and Id descending; Code has none. Rows are written
// through the cursor's own write path (NavigationFixture::AppendImage and
// DeleteRow) and mirrored in a model.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cursor/filters/filter_state.h"
#include "cursor/navigation/tests/navigation_fixture.h"
#include "foundation/error_codes.h"
#include "storage/engine/engine_error.h"

namespace korvel::testing {

struct FilterRow {
  std::optional<std::int32_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Code;
};

namespace filter_slots {
inline constexpr std::uint8_t kPrimary = 0;  // RecordID
inline constexpr std::uint8_t kId = 1;
inline constexpr std::uint8_t kNameNoCase = 2;
inline constexpr std::uint8_t kName = 3;
inline constexpr std::uint8_t kIdDesc = 4;
}  // namespace filter_slots

class FilterFixture : public ::testing::Test, protected NavigationFixture {
 protected:
  void CreateFilterTable(const std::string& name) {
    TTableDefinition definition;
    definition.LocaleId = 0;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 20),
                         MakeField(3, "Code", field_type::kString, 10)};
    definition.SecondaryIndexes = {
        Index(definition.Fields, "Id", {1}, {false}, false, false),
        Index(definition.Fields, "NameNoCase", {2}, {false}, false, true),
        Index(definition.Fields, "Name", {2}, {false}, false, false),
        Index(definition.Fields, "IdDesc", {1}, {true}, false, false)};
    CreateTable(name, definition);
    indexed_ = true;
  }

  std::unique_ptr<TDataCursor> OpenWriter(const std::string& name) {
    auto cursor = NewCursor(name);
    cursor->OpenCursor();
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    return cursor;
  }

  std::int32_t AppendValues(TDataCursor& writer, const FilterRow& row) {
    std::vector<std::uint8_t> image(writer.RecordSize(), 0);
    writer.SetFieldValue(1, image.data(), false, false, row.Id ? &*row.Id : nullptr);
    writer.SetFieldValue(2, image.data(), false, false, row.Name ? row.Name->c_str() : nullptr);
    writer.SetFieldValue(3, image.data(), false, false, row.Code ? row.Code->c_str() : nullptr);
    std::int32_t recordId = 0;
    const std::int32_t n = AppendImage(writer, std::move(image), recordId);
    rows_[n] = row;
    return n;
  }

  void DeleteValues(TDataCursor& writer, std::int32_t n) {
    DeleteRow(writer, n);
    rows_.erase(n);
  }

  // The physical numbers of the live records for which the tree holds, by
  // the evaluator over each record as stored.
  std::set<std::int32_t> EvaluatorSet(TDataCursor& cursor, TExpToken& tree) {
    std::set<std::int32_t> set;
    for (const auto& [n, row] : rows_) {
      TRecord* record = nullptr;
      cursor.BeginReadLock();
      if (!cursor.FetchRecord(n, false, record)) throw std::runtime_error("table changed");
      std::vector<std::uint8_t> image(cursor.RecordSize(), 0);
      std::memcpy(image.data(), record->Data(),
                  std::min<std::size_t>(image.size(), static_cast<std::size_t>(record->DataSize())));
      cursor.ReleaseRecordBuffer(record);
      cursor.EndReadLock();
      EvaluateExpression(tree, image.data(), &cursor, &TDataCursor::LoadColumnValueForFilter, 0);
      if (!tree.IsNull && ConditionHolds(tree)) set.insert(n);
    }
    return set;
  }

  static std::set<std::int32_t> Bits(const TRecordsBitmap& bitmap) {
    std::set<std::int32_t> set;
    bitmap.ForEachSetRecord([&](std::int32_t n) { set.insert(n); });
    return set;
  }

  std::set<std::int32_t> LiveSet() const {
    std::set<std::int32_t> set;
    for (const auto& [n, row] : rows_) set.insert(n);
    return set;
  }

  // The engine error an action raises: its code and message.
  template <class Fn>
  static std::pair<ErrorCode, std::string> ErrorOf(Fn&& fn) {
    try {
      fn();
    } catch (const EKORVELEngineError& e) {
      return {e.ErrorCode(), e.what()};
    }
    return {KORVEL_NONE, ""};
  }

  std::map<std::int32_t, FilterRow> rows_;
};

}  // namespace korvel::testing
