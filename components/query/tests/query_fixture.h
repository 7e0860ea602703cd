/*
 * Gives test cases a database opened on a temporary folder and two ways to read rows back: through
 * a query component, or through a statement run on the database's own handle. Both deliver rows as
 * optional texts, with nullopt for null, so results compare with a plain ==. Queries name their
 * database as "QDB" and belong to the fixture, which releases them before the database.
 */
#pragma once

// A database component over a scratch folder ("QDB") and queries bound to
// it; statements can also run through a raw statement handle on the same
// directory.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/korvel_database.h"
#include "components/query/korvel_query.h"
#include "components/tests/component_fixture.h"
#include "cursor/core/data_cursor.h"
#include "framework/fields.h"
#include "sql/query_statement.h"
#include "testing/temp_dir.h"

namespace korvel::testing {

using TRowText = std::vector<std::optional<std::string>>;

class QueryFixture : public ComponentsFixture {
 protected:
  QueryFixture() {
    database_ = std::make_unique<TKORVELDatabase>(nullptr);
    database_->SetDatabaseName("QDB");
    database_->SetDirectory(dir_.path());
    database_->Open();
  }
  ~QueryFixture() override {
    queries_.clear();
    database_.reset();
  }

  // The reference survives later calls, because the vector moves only its pointers when it grows.
  // It ends when the query is popped or the fixture goes.
  TKORVELQuery& NewQuery(const std::string& sql = "") {
    queries_.push_back(std::make_unique<TKORVELQuery>(nullptr));
    TKORVELQuery& query = *queries_.back();
    query.SetDatabaseName("QDB");
    if (!sql.empty()) query.SetSQLText(sql);
    return query;
  }

  // Runs a statement (or script) with no result.
  std::int32_t Exec(const std::string& sql) {
    TKORVELQuery& query = NewQuery(sql);
    query.ExecSQL();
    const std::int32_t rows = query.RowsAffected();
    // Takes off the query made above, which is still the last one. When ExecSQL throws, this is
    // skipped and the query stays until the destructor.
    queries_.pop_back();
    return rows;
  }

  // A field's value as text: floats through std::to_string, so that the
  // raw cursor's reading compares equal.
  static std::optional<std::string> FieldText(const TField& field) {
    if (field.IsNull()) return std::nullopt;
    // Fixed six decimals, so 2.5 reads "2.500000" here and in RawText.
    if (field.DataType() == ftFloat || field.DataType() == ftCurrency) return std::to_string(field.AsFloat());
    return field.AsString();
  }

  // Every row of an open query from the first.
  static std::vector<TRowText> Rows(TKORVELQuery& query) {
    std::vector<TRowText> rows;
    query.CheckInvariants();
    query.First();
    while (!query.Eof()) {
      TRowText row;
      for (int i = 0; i < query.Fields().Count(); ++i) row.push_back(FieldText(*query.Fields()[i]));
      rows.push_back(std::move(row));
      query.Next();
    }
    return rows;
  }

  // Every row of a SELECT run through a raw statement handle.
  std::vector<TRowText> RawRows(const std::string& sql) {
    TQueryStatement statement(*database_->Handle());
    statement.PrepareStatement(sql);
    statement.ExecuteStatement({}, false);
    TDataCursor& cursor = *statement.ResultCursor();
    std::vector<TRowText> rows;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      TRowText row;
      // Cursor fields count from 1, while the query's Fields() count from 0.
      for (std::int32_t n = 1; n <= cursor.FieldCount(); ++n) row.push_back(RawText(cursor, record.data(), n));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  static std::optional<std::string> RawText(const TDataCursor& cursor, const std::uint8_t* record,
                                            std::int32_t n) {
    const FieldDescriptor& field = cursor.GetFieldDef(n).Descriptor;
    bool isNull = false;
    // The buffer starts as zeros and has room past the declared size, so a string of full length
    // still ends at a zero byte when read as a C string below.
    std::vector<std::uint8_t> value(static_cast<std::size_t>(field.DeclaredSize) + 64u, 0);
    cursor.GetFieldValue(n, record, isNull, value.data());
    if (isNull) return std::nullopt;
    // The argument only selects T. Copying the bytes avoids reading the buffer through a pointer
    // of another type.
    auto load = [&]<class T>(T) {
      T v{};
      std::memcpy(&v, value.data(), sizeof(T));
      return v;
    };
    switch (field.DataType) {
      case field_type::kString: return std::string(reinterpret_cast<const char*>(value.data()));
      case field_type::kSmallInt: return std::to_string(load(std::int16_t{}));
      case field_type::kInteger: return std::to_string(load(std::int32_t{}));
      case field_type::kLargeInt: return std::to_string(load(std::int64_t{}));
      case field_type::kFloat: return std::to_string(load(double{}));
      default: return "?";
    }
  }

  // Declared first and so destroyed last, after the database that works in the folder.
  TempDir dir_;
  std::unique_ptr<TKORVELDatabase> database_;
  std::vector<std::unique_ptr<TKORVELQuery>> queries_;
};

}  // namespace korvel::testing
