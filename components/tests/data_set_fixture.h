/*
 * Runs cursor data sets against a real table in a temporary directory. The fixture opens a session
 * and a database, creates the table and hands out data sets that it owns, each of which builds its
 * own cursor when it opens. Seed and Stored bypass the data sets with separate cursors, so a test
 * can compare what a data set shows with what the table holds. Data sets borrow the directory of
 * the open database, so they must be destroyed before the database, and the database before the
 * session.
 */
#pragma once

// A small descendant of the cursor data set that opens a cursor on a table
// of a temporary database, and a fixture with a table "T":
//   1 Id      integer, required (the primary index, unique)
//   2 Name    string(20)         (secondary index "ByName", not unique)
//   3 Amount  integer
//   4 Big     64-bit integer
//   5 Notes   memo
// The model every test compares with is Id -> (Name, Amount).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "components/datasets/korvel_data_set.h"
#include "components/korvel_database.h"
#include "components/korvel_session.h"
#include "components/tests/component_fixture.h"
#include "cursor/core/data_cursor.h"
#include "storage/session/data_directory.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel::testing {

class TTestDataSet : public TKORVELDataSet {
 public:
  TTestDataSet(TDataDirectory* directory, std::string tableName, std::string indexName = std::string(),
               bool naturalOrder = false)
      : TKORVELDataSet(nullptr),
        directory_(directory),
        tableName_(std::move(tableName)),
        indexName_(std::move(indexName)),
        naturalOrder_(naturalOrder) {}
  // Closing happens here while the overrides of this class can still be reached. An exception
  // leaving a destructor would end the whole program, so it is turned into a test failure instead.
  ~TTestDataSet() override {
    try {
      Close();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "closing raised: " << error.what();
    }
  }

  // No cursor at all: opening must fail.
  bool refuseCursor = false;

  std::unique_ptr<TDataCursor> CreateCursor() override {
    if (refuseCursor) return nullptr;
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName(tableName_);
    cursor->OpenCursor();
    // The table is opened first and its order chosen afterwards. Natural order takes precedence,
    // and indexName_ is then ignored. An empty name selects the primary index.
    if (naturalOrder_) {
      cursor->SetIndexNumber(kNaturalOrderSlot);
    } else {
      cursor->SetIndexName(indexName_);
    }
    return cursor;
  }
  void ImportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                   const TTextTransferOptions& options) override {
    // Works on the data set's own cursor, which exists only while the data set is open.
    ImportFromFile(*Cursor(), fileName, fieldNames, options);
  }
  void ExportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                   const TTextTransferOptions& options) override {
    ExportToFile(*Cursor(), fileName, fieldNames, options);
  }
  // The qualified call reaches the base overload that takes a cursor. This one-argument override
  // hides that overload from an unqualified call.
  void LoadFromStream(TStream& stream) override { TKORVELDataSet::LoadFromStream(*Cursor(), stream); }
  void SaveToStream(TStream& stream) override { TKORVELDataSet::SaveToStream(*Cursor(), stream); }

  // The code mapping and the raw reads, for the tests.
  TGetResult Map(ErrorCode code, std::exception_ptr error, bool doCheck) {
    // The buffer only gives the mapping a record of the right size to work on. It is thrown away,
    // and the caller gets just the answer.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(Layout().TotalSize()), 0);
    return MapCursorAnswer(buffer.data(), code, std::move(error), doCheck);
  }
  TGetResult Read(TGetMode mode, bool doCheck) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(Layout().TotalSize()) + 1, 0);
    return GetRecord(buffer.data(), mode, doCheck);
  }
  void SetStateFieldValueForTest(TDataSetState state, TField* field, const TVariant& value) {
    SetStateFieldValue(state, field, value);
  }
  using TKORVELDataSet::InstallDataLossBridge;
  using TKORVELDataSet::InstallLogBridge;
  using TKORVELDataSet::InstallProgressBridge;
  using TKORVELDataSet::InstallSteppedProgressBridge;
  using TKORVELDataSet::ActiveBuffer;
  using TKORVELDataSet::InternalFirst;
  using TKORVELDataSet::InternalLast;

 private:
  // Borrowed from the fixture's database, so it has to outlive this data set.
  TDataDirectory* directory_;
  std::string tableName_;
  std::string indexName_;
  bool naturalOrder_;
};

using TModel = std::map<std::int32_t, std::pair<std::string, std::int32_t>>;

class DataSetFixture : public ComponentsFixture {
 protected:
  DataSetFixture() {
    session_ = std::make_unique<TKORVELSession>(nullptr);
    session_->SetSessionName("DataSets");
    // Few retries and a short wait let a lock conflict fail soon instead of holding up the tests.
    // They are set before the database is opened.
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
    database_ = std::make_unique<TKORVELDatabase>(session_.get());
    database_->SetDatabaseName("DataSetDb");
    database_->SetDirectory(dir_.path());
    database_->Open();
    CreateTable("T");
  }
  ~DataSetFixture() override {
    // Data sets go first because their cursors work on the database's directory. The database
    // follows, and the session it was created with goes last.
    dataSets_.clear();
    engine_->SetEngineDefaults();
    database_.reset();
    session_.reset();
  }

  // Needs an open database, because the handle is dereferenced unchecked.
  TDataDirectory& Directory() { return *database_->Handle(); }

  void CreateTable(const std::string& name, bool withPrimary = true) {
    TTableDefinition definition;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger), MakeField(2, "Name", field_type::kString, 20),
                         MakeField(3, "Amount", field_type::kInteger), MakeField(4, "Big", field_type::kLargeInt),
                         MakeField(5, "Notes", field_type::kBlob, 0, field_subtype::kMemo)};
    definition.Fields[0].Required = true;
    definition.Fields[1].Description = "Customer name";
    // Index fields are given by number from 1, so {1} is Id, while definition.Fields counts from
    // 0. The last argument is true for this unique index and false for ByName, which may therefore
    // hold equal names.
    if (withPrimary) definition.PrimaryIndex = MakeFieldIndex(definition.Fields, "", {1}, {false}, true);
    definition.SecondaryIndexes = {MakeFieldIndex(definition.Fields, "ByName", {2}, {false}, false)};
    TDataTable& table = Directory().CreateTable(name, false, definition);
    // The table returned by CreateTable is not used further. Each cursor later opens it by name.
    Directory().CloseTable(&table, false, false, false, false);
  }

  // A data set on table T (owned by the fixture), opened.
  TTestDataSet& Open(const std::string& indexName = std::string(), bool naturalOrder = false,
                     const std::string& table = "T") {
    // The vector holds pointers, so references returned earlier stay valid when it grows. Tests
    // rely on this when they keep two data sets open.
    dataSets_.push_back(std::make_unique<TTestDataSet>(&Directory(), table, indexName, naturalOrder));
    TTestDataSet& dataSet = *dataSets_.back();
    dataSet.Open();
    return dataSet;
  }

  // Rows written straight through a cursor of their own.
  void Seed(const TModel& rows, const std::string& table = "T") {
    TDataCursor cursor(Directory());
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::vector<std::uint8_t> buffer(cursor.RecordSize(), 0);
    for (const auto& [id, row] : rows) {
      // One buffer serves all rows, so it is cleared each time to keep values of the previous row
      // out. Notes is never set.
      cursor.ClearRecordBuffer(buffer.data());
      std::int32_t key = id;
      std::int32_t amount = row.second;
      // The id is widened before multiplying, because the product passes the 32-bit range from id
      // 3 on: 3 * 1000000007 is 3000000021.
      std::int64_t big = static_cast<std::int64_t>(id) * 1000000007LL;
      cursor.SetFieldValue(1, buffer.data(), false, true, &key);
      cursor.SetFieldValue(2, buffer.data(), false, true, row.first.c_str());
      cursor.SetFieldValue(3, buffer.data(), false, true, &amount);
      cursor.SetFieldValue(4, buffer.data(), false, true, &big);
      cursor.AppendRecord(buffer.data(), false, false, false, false, true);
    }
    cursor.CloseCursor();
  }

  // Every stored row, read through a cursor of its own.
  TModel Stored(const std::string& table = "T") {
    TModel rows;
    TDataCursor cursor(Directory());
    cursor.SetTableName(table);
    cursor.OpenCursor();
    // Natural order makes the check independent of the indexes under test.
    cursor.SetIndexNumber(kNaturalOrderSlot);
    cursor.SetToBegin();
    std::vector<std::uint8_t> buffer(cursor.RecordSize(), 0);
    // Any code other than KORVEL_NONE ends the loop, an error as well as the end of the table.
    while (cursor.GetNextRecord(buffer.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t id = 0;
      std::int32_t amount = 0;
      // Room for the 20 characters of Name and the closing zero.
      char name[32] = {};
      cursor.GetFieldValue(1, buffer.data(), isNull, &id);
      cursor.GetFieldValue(2, buffer.data(), isNull, name);
      cursor.GetFieldValue(3, buffer.data(), isNull, &amount);
      rows[id] = {name, amount};
    }
    cursor.CloseCursor();
    return rows;
  }

  // The rows the data set shows, read with First / Next, in its order.
  static std::vector<std::pair<std::int32_t, std::pair<std::string, std::int32_t>>> Shown(TKORVELDataSet& dataSet) {
    std::vector<std::pair<std::int32_t, std::pair<std::string, std::int32_t>>> rows;
    dataSet.First();
    while (!dataSet.Eof()) {
      rows.push_back({dataSet.FieldByName("Id")->AsInteger(),
                      {dataSet.FieldByName("Name")->AsString(), dataSet.FieldByName("Amount")->AsInteger()}});
      dataSet.Next();
      // Stops a walk in which Eof never comes. On a normal return the data set is left at Eof, so
      // callers that need a position must move again.
      if (rows.size() > 100000) break;
    }
    return rows;
  }
  static TModel ShownModel(TKORVELDataSet& dataSet) {
    TModel model;
    // The map loses the order, and insert keeps the first of two rows with the same id. Tests that
    // care about order or repeats use Shown.
    for (const auto& row : Shown(dataSet)) model.insert(row);
    return model;
  }

  // Declared first and so destroyed last, after the database has been released.
  TempDir dir_;
  std::unique_ptr<TKORVELSession> session_;
  std::unique_ptr<TKORVELDatabase> database_;
  std::vector<std::unique_ptr<TTestDataSet>> dataSets_;
};

}  // namespace korvel::testing
