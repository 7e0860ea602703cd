#pragma once

// A database in a temporary folder and statements run on it through the
// statement handle (parse, prepare, execute), with records written and
// read through cursors as plain rows of texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor/core/tests/cursor_test_support.h"
#include "sql/query_statement.h"
#include "storage/engine/engine_error.h"

namespace korvel::testing {

// One record: the value texts of its fields in field order; nullopt NULL.
using TRow = std::vector<std::optional<std::string>>;

// A value as text, by the field's type; the inverse of PutValue.
inline std::optional<std::string> ValueText(const TDataCursor& cursor, const std::uint8_t* record,
                                            std::int32_t n) {
  const FieldDescriptor& field = cursor.GetFieldDef(n).Descriptor;
  bool isNull = false;
  switch (field.DataType) {
    case field_type::kString: {
      std::vector<char> text(field.DeclaredSize + 8u, 0);
      cursor.GetFieldValue(n, record, isNull, text.data());
      if (isNull) return std::nullopt;
      return std::string(text.data());
    }
    case field_type::kSmallInt:
    case field_type::kBoolean: {
      std::int16_t v = 0;
      cursor.GetFieldValue(n, record, isNull, &v);
      if (isNull) return std::nullopt;
      return std::to_string(v);
    }
    case field_type::kFloat:
    case field_type::kTimestamp: {
      double v = 0;
      cursor.GetFieldValue(n, record, isNull, &v);
      if (isNull) return std::nullopt;
      return std::to_string(v);
    }
    case field_type::kLargeInt: {
      std::int64_t v = 0;
      cursor.GetFieldValue(n, record, isNull, &v);
      if (isNull) return std::nullopt;
      return std::to_string(v);
    }
    default: {
      std::int32_t v = 0;
      cursor.GetFieldValue(n, record, isNull, &v);
      if (isNull) return std::nullopt;
      return std::to_string(v);
    }
  }
}

inline void PutValue(TDataCursor& cursor, std::uint8_t* record, std::int32_t n,
                     const std::optional<std::string>& text) {
  if (!text) return;
  const FieldDescriptor& field = cursor.GetFieldDef(n).Descriptor;
  switch (field.DataType) {
    case field_type::kString: {
      std::vector<char> value(text->begin(), text->end());
      value.push_back(0);
      cursor.SetFieldValue(n, record, false, true, value.data());
      return;
    }
    case field_type::kSmallInt:
    case field_type::kBoolean: {
      const auto v = static_cast<std::int16_t>(std::stoi(*text));
      cursor.SetFieldValue(n, record, false, true, &v);
      return;
    }
    case field_type::kFloat:
    case field_type::kTimestamp: {
      const double v = std::stod(*text);
      cursor.SetFieldValue(n, record, false, true, &v);
      return;
    }
    case field_type::kLargeInt: {
      const std::int64_t v = std::stoll(*text);
      cursor.SetFieldValue(n, record, false, true, &v);
      return;
    }
    default: {
      const std::int32_t v = std::stoi(*text);
      cursor.SetFieldValue(n, record, false, true, &v);
      return;
    }
  }
}

class DdlFixture : public ::testing::Test, protected CursorFixture {
 protected:
  // Parses, prepares and runs one statement; the statement handle for its
  // plan and counts.
  std::unique_ptr<TQueryStatement> Run(const std::string& sql, bool plan = false) {
    auto statement = std::make_unique<TQueryStatement>(*directory_);
    statement->PrepareStatement(sql);
    statement->ExecuteStatement({}, plan);
    return statement;
  }

  // The code of the engine error the statement raises (KORVEL_NONE: none).
  ErrorCode RunCode(const std::string& sql) {
    return CodeOf([&] { (void)Run(sql); });
  }

  // The message text (context) of the error the statement raises.
  std::string RunError(const std::string& sql) {
    try {
      (void)Run(sql);
    } catch (const EKORVELEngineError& error) {
      return error.ErrorMessage();
    }
    return {};
  }

  // Appends rows through a cursor of its own (values in field order).
  void AppendRows(const std::string& table, const std::vector<TRow>& rows) {
    auto cursor = NewCursor(table);
    cursor->OpenCursor();
    std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
    for (const TRow& row : rows) {
      cursor->InitRecordBuffer(record.data());
      for (std::size_t i = 0; i < row.size(); ++i) {
        PutValue(*cursor, record.data(), static_cast<std::int32_t>(i + 1), row[i]);
      }
      cursor->AppendRecord(record.data(), false, false, false, false, true);
    }
    cursor->CloseCursor();
  }

  // Every record in primary index order.
  std::vector<TRow> ReadRows(const std::string& table) {
    auto cursor = NewCursor(table);
    cursor->OpenCursor();
    std::vector<TRow> rows;
    std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) {
      TRow row;
      for (std::int32_t n = 1; n <= cursor->FieldCount(); ++n) {
        row.push_back(ValueText(*cursor, record.data(), n));
      }
      rows.push_back(std::move(row));
    }
    cursor->CloseCursor();
    return rows;
  }

  static std::vector<TRow> Sorted(std::vector<TRow> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The field names in order, each with its type ("Name:1:20" is a
  // string of 20 characters).
  std::vector<std::string> FieldShape(const std::string& table) {
    auto cursor = NewCursor(table);
    cursor->OpenCursor();
    std::vector<std::string> shape;
    for (const TCursorFieldDef& def : cursor->FieldDefs()) {
      const FieldDescriptor& f = def.Descriptor;
      std::string text = f.Name + ":" + std::to_string(f.DataType);
      if (f.DeclaredSize != 0) text += ":" + std::to_string(f.DeclaredSize);
      shape.push_back(text);
    }
    cursor->CloseCursor();
    return shape;
  }

  // Index slot 0..n as "name(field,field DESC)": the primary has no name.
  std::vector<std::string> IndexShape(const std::string& table) {
    auto cursor = NewCursor(table);
    cursor->OpenCursor();
    std::vector<std::string> shape;
    for (std::int32_t slot = 0; slot <= cursor->GetSecondaryIndexCount(); ++slot) {
      const IndexDescriptor& index = cursor->GetIndexDef(static_cast<std::uint32_t>(slot));
      std::string text = index.Name + "(";
      for (std::uint32_t i = 0; i < index.KeyFieldCount; ++i) {
        if (i > 0) text += ",";
        const std::int16_t number = index.FieldNumbers[i];
        text += number == kRecordIdFieldNumber     ? std::string("RecordID")
                : number == kRecordHashFieldNumber ? std::string("RecordHash")
                                                   : cursor->GetFieldDef(number).Descriptor.Name;
        if (index.FieldDescending[i] != 0) text += " DESC";
      }
      text += ")";
      if (index.Unique && slot > 0) text += " UNIQUE";
      if (index.CaseInsensitive) text += " NOCASE";
      shape.push_back(text);
    }
    cursor->CloseCursor();
    return shape;
  }

  std::string FileBytes(const std::string& name) { return ReadWholeFile(dir_.file(name)); }
};

}  // namespace korvel::testing
