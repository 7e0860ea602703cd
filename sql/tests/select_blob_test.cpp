// BLOB columns (memo, binary, graphic) in SELECT results: a canned result
// copies each value whole into its own table's BLOB file, so every value
// reads back equal to the source's, through live and canned results alike,
// and stays readable after the source changes.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

using TValue = std::optional<std::string>;

// The value of field n: a BLOB whole (NULL as nullopt), others as text.
TValue FieldText(TDataCursor& cursor, std::uint8_t* record, std::int32_t n) {
  if (cursor.GetFieldDef(n).Descriptor.DataType != field_type::kBlob) return ValueText(cursor, record, n);
  bool isNull = false;
  std::uint8_t reference[8] = {};
  cursor.GetFieldValue(n, record, isNull, reference);
  if (isNull) return std::nullopt;
  const std::int32_t size = cursor.OpenBlob(n, record, false, true, false, TDataCursor::kBlobModeRead);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  const std::int32_t read = size > 0 ? cursor.GetBlob(n, record, false, size, bytes.data(), 0) : 0;
  cursor.FreeBlob(n, record, false, false);
  EXPECT_EQ(read, size);
  return bytes;
}

struct TTable {
  std::vector<std::string> Names;
  std::vector<std::vector<TValue>> Rows;
};

TTable ReadAll(TDataCursor& cursor) {
  TTable table;
  for (const TCursorFieldDef& def : cursor.FieldDefs()) table.Names.push_back(def.Descriptor.Name);
  std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
    std::vector<TValue> row;
    for (std::int32_t n = 1; n <= cursor.FieldCount(); ++n) row.push_back(FieldText(cursor, record.data(), n));
    table.Rows.push_back(std::move(row));
  }
  return table;
}

std::string Pattern(std::size_t size, int seed, bool text) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = text ? static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26)
                    : static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 17) & 0xFF);
  }
  return bytes;
}

class SelectBlobTest : public SelectFixture {
 protected:
  // Field order of Docs: Id, Code, Body (memo), Bin (binary), Pic (graphic).
  static constexpr int kBody = 2;
  static constexpr int kSizedRows = 5;
  // More rows than a cursor may hold open BLOB buffers: a canned result
  // must free each row's buffers once the row is written.
  static constexpr int kRows = 150;

  void SetUp() override {
    // A BLOB block larger than a result's default: the result takes it.
    (void)Run(
        "CREATE TABLE Docs (Id INTEGER, Code INTEGER, Body MEMO, Bin BLOB, Pic GRAPHIC, PRIMARY KEY (Id) "
        "BLOB BLOCK SIZE 2048)");
    // Rows 1-5 carry NULL, empty, 1 byte, 5,000 bytes and 300 KB, each
    // column a different size in a row; the rest carry short values.
    const std::optional<std::size_t> sizes[kSizedRows] = {std::nullopt, 0, 1, 5000, 300000};
    auto cursor = NewCursor("Docs");
    cursor->OpenCursor();
    std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
    for (int id = 1; id <= kRows; ++id) {
      cursor->InitRecordBuffer(record.data());
      const std::int32_t code = (id * 7) % 5;
      cursor->SetFieldValue(1, record.data(), false, true, &id);
      cursor->SetFieldValue(2, record.data(), false, true, &code);
      for (int c = 0; c < 3; ++c) {
        std::optional<std::string> value;
        if (id <= kSizedRows) {
          const auto size = sizes[(id - 1 + c * 2) % kSizedRows];
          if (size) value = Pattern(*size, id + c, c == 0);
        } else if ((id + c) % 4 != 0) {
          value = Pattern(static_cast<std::size_t>(id % 9 + 1), id + c, c == 0);
        }
        written_[id].push_back(value);
        if (!value) continue;
        const std::int32_t n = 3 + c;
        (void)cursor->OpenBlob(n, record.data(), false, true, false, TDataCursor::kBlobModeWrite);
        if (!value->empty()) {
          cursor->PutBlob(n, record.data(), false, static_cast<std::int32_t>(value->size()), value->data(), 0);
        }
      }
      cursor->AppendRecord(record.data(), false, false, false, false, true);
    }
    cursor->CloseCursor();
    auto reader = NewCursor("Docs");
    reader->OpenCursor();
    source_ = ReadAll(*reader);
    reader->CloseCursor();
    for (const auto& row : source_.Rows) byId_[std::stoi(*row[0])] = row;
  }

  // The source's value of a Docs column for the row with this Id.
  const TValue& Source(int id, const std::string& column) const {
    for (std::size_t c = 0; c < source_.Names.size(); ++c) {
      if (source_.Names[c] == column) return byId_.at(id)[c];
    }
    throw std::runtime_error("no column " + column);
  }

  std::map<int, std::vector<TValue>> written_;
  TTable source_;
  std::map<int, std::vector<TValue>> byId_;
};

// The source itself holds what was written (an empty BLOB is kept as
// NULL), so comparing with it compares with the written values.
TEST_F(SelectBlobTest, TheSourceHoldsTheWrittenValues) {
  ASSERT_EQ(source_.Rows.size(), static_cast<std::size_t>(kRows));
  for (const auto& [id, values] : written_) {
    for (std::size_t c = 0; c < values.size(); ++c) {
      const TValue& stored = byId_.at(id)[static_cast<std::size_t>(kBody) + c];
      if (values[c] && values[c]->empty()) {
        EXPECT_TRUE(!stored || stored->empty()) << id;
      } else {
        EXPECT_EQ(stored, values[c]) << id << " column " << c;
      }
    }
  }
}

TEST_F(SelectBlobTest, LiveAndCannedResultsGiveTheSourcesValues) {
  struct TCase {
    const char* Sql;
    bool Live;                         // asked live
    std::vector<std::string> Sources;  // Docs column of each result column ("" none)
    std::vector<int> Ids;              // expected Ids in order; empty: every row, any order
    bool Canned;
  };
  std::vector<int> byCode;
  for (int code = 0; code < 5; ++code) {
    for (int id = 1; id <= kRows; ++id) {
      if ((id * 7) % 5 == code) byCode.push_back(id);
    }
  }
  const std::vector<int> topFour{byCode.rbegin(), byCode.rbegin() + 4};
  std::vector<int> kept;
  for (int id = 141; id <= kRows; ++id) kept.push_back(id);
  const std::vector<TCase> cases = {
      {"SELECT * FROM Docs", true, {"Id", "Code", "Body", "Bin", "Pic"}, {}, false},
      {"SELECT * FROM Docs", false, {"Id", "Code", "Body", "Bin", "Pic"}, {}, true},
      {"SELECT Id, Code, Body, Bin, Pic FROM Docs ORDER BY Code, Id", true, {"Id", "Code", "Body", "Bin", "Pic"},
       byCode, true},
      {"SELECT Pic, Code, Id, Body FROM Docs ORDER BY Code DESC, Id DESC TOP 4", false, {"Pic", "Code", "Id", "Body"},
       topFour, true},
      {"SELECT Id, Bin AS Data, Body AS Text FROM Docs WHERE Id <= 5", true, {"Id", "Bin", "Body"}, {1, 2, 3, 4, 5},
       true},
      {"SELECT d.Id, e.Pic, e.Body FROM Docs d INNER JOIN Docs e ON e.Id = d.Id", false, {"Id", "Pic", "Body"}, {},
       true},
      {"SELECT Id, Body, COUNT(*) AS N FROM Docs GROUP BY Id", false, {"Id", "Body", ""}, {}, true},
      // Groups HAVING turns away (more than a cursor may hold open BLOB
      // buffers) leave no BLOB behind.
      {"SELECT Id, Body, Bin, Pic, COUNT(*) AS N FROM Docs GROUP BY Id HAVING Id > 140", false,
       {"Id", "Body", "Bin", "Pic", ""}, kept, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    auto statement = Prepared(c.Sql, c.Live);
    // A second execution (of the ordered case) makes a new result table
    // with its own BLOBs.
    const int runs = c.Ids == byCode ? 2 : 1;
    for (int run = 0; run < runs; ++run) {
      statement->ExecuteStatement({}, false);
      EXPECT_EQ(statement->ResultIsLive(), !c.Canned);
      if (c.Canned) {
        EXPECT_EQ(statement->ResultCursor()->GetBlobBlockSize(), 2048);
      }
      TTable result = ReadAll(*statement->ResultCursor());
      ASSERT_EQ(result.Names.size(), c.Sources.size());
      std::size_t idColumn = 0;
      while (c.Sources[idColumn] != "Id") ++idColumn;
      std::vector<int> ids;
      for (const auto& row : result.Rows) {
        const int id = std::stoi(*row[idColumn]);
        ids.push_back(id);
        for (std::size_t k = 0; k < row.size(); ++k) {
          if (c.Sources[k].empty()) continue;
          ASSERT_EQ(row[k], Source(id, c.Sources[k])) << "Id " << id << ", " << result.Names[k];
        }
      }
      if (c.Ids.empty()) {
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRows));
      } else {
        EXPECT_EQ(ids, c.Ids);
      }
    }
  }
}

// A canned result owns its copies: changing and deleting the source rows
// afterwards leaves the result's values as they were; a table made by INTO
// keeps them and passes the table check.
TEST_F(SelectBlobTest, ACannedResultOwnsItsCopies) {
  auto statement = Prepared("SELECT Id, Body, Bin, Code FROM Docs WHERE Id <= 5 ORDER BY Code");
  statement->ExecuteStatement({}, false);
  (void)Select("SELECT Id, Pic, Body, Code INTO Kept FROM Docs ORDER BY Code");
  (void)Run("UPDATE Docs SET Body = 'changed' WHERE Id <= 5");
  (void)Run("DELETE FROM Docs WHERE Id > 3");
  const TTable result = ReadAll(*statement->ResultCursor());
  ASSERT_EQ(result.Rows.size(), 5u);
  for (const auto& row : result.Rows) {
    const int id = std::stoi(*row[0]);
    EXPECT_EQ(row[1], Source(id, "Body")) << id;
    EXPECT_EQ(row[2], Source(id, "Bin")) << id;
  }
  auto kept = NewCursor("Kept");
  kept->OpenCursor();
  const TTable copy = ReadAll(*kept);
  ASSERT_EQ(copy.Rows.size(), static_cast<std::size_t>(kRows));
  for (const auto& row : copy.Rows) {
    const int id = std::stoi(*row[0]);
    ASSERT_EQ(row[1], Source(id, "Pic")) << id;
    ASSERT_EQ(row[2], Source(id, "Body")) << id;
  }
  kept->CloseCursor();
  std::vector<std::string> lines;
  kept->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
    static_cast<std::vector<std::string>*>(data)->push_back(text);
  });
  EXPECT_TRUE(kept->VerifyRepairTable(true, false, false, false)) << ::testing::PrintToString(lines);
}

// INSERT ... SELECT reads the memo values from a canned result.
TEST_F(SelectBlobTest, InsertSelectCarriesMemosThroughACannedResult) {
  (void)Run("CREATE TABLE Target (Id INTEGER, Body MEMO, Code INTEGER, PRIMARY KEY (Id))");
  (void)Run("INSERT INTO Target SELECT Id, Body, Code FROM Docs WHERE Id <= 20 ORDER BY Code");
  auto target = NewCursor("Target");
  target->OpenCursor();
  const TTable rows = ReadAll(*target);
  ASSERT_EQ(rows.Rows.size(), 20u);
  for (const auto& row : rows.Rows) EXPECT_EQ(row[1], Source(std::stoi(*row[0]), "Body")) << *row[0];
}

// Where equal rows are dropped (DISTINCT, set operations without ALL), a
// BLOB column is refused, and so is a BLOB set against another type.
TEST_F(SelectBlobTest, ComparedRowsStillRefuseBlobColumns) {
  const struct {
    const char* Sql;
    const char* Message;
  } cases[] = {
      {"SELECT DISTINCT Id, Body FROM Docs", "Invalid DISTINCT BLOB column"},
      {"SELECT Id, Body FROM Docs UNION SELECT Id, Body FROM Docs", "without the ALL clause on queries containing BLOB"},
      {"SELECT Id, Body FROM Docs EXCEPT SELECT Id, Body FROM Docs", "without the ALL clause on queries containing BLOB"},
      {"SELECT Id, Body FROM Docs UNION ALL SELECT Id, Code FROM Docs", "Expected"},
      {"SELECT Id, Code FROM Docs INTERSECT ALL SELECT Id, Bin FROM Docs", "Expected"},
      {"SELECT Id FROM Docs ORDER BY Body", "column name"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(SelectError(c.Sql).find(c.Message), std::string::npos) << c.Sql << ": " << SelectError(c.Sql);
  }
}

}  // namespace
}  // namespace korvel::testing
