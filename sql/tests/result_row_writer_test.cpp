// The lean write path of new result tables, against a sorted model: the
// records in key order with RecordIDs in arrival order, the counts, and a
// table the table check finds sound (every key in its index), whether the
// rows were all gathered or most of them went past the memory budget
// through the ordinary append.

#include <algorithm>
#include <random>

#include "sql/run/result_row_writer.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

using Rows = std::vector<TRow>;

struct TModelRow {
  std::optional<std::int32_t> Amount;  // NULL keys sort first
  std::string Name;
  std::int32_t Arrival = 0;  // 1-based: the RecordID it must get
};

class ResultRowWriterTest : public SelectFixture {
 protected:
  static std::vector<TModelRow> RandomRows(std::uint32_t seed, std::int32_t count) {
    std::mt19937 random(seed);
    std::vector<TModelRow> rows;
    for (std::int32_t i = 0; i < count; ++i) {
      TModelRow row;
      if (random() % 10 != 0) row.Amount = static_cast<std::int32_t>(random() % 101) - 50;
      row.Name = "n" + std::to_string(random() % 100000) + "_" + std::to_string(i);
      row.Arrival = i + 1;
      rows.push_back(row);
    }
    return rows;
  }

  // Writes the rows through the writer into a new table, gathering at most
  // budgetRows rows in memory (0: the default budget).
  void Write(const std::string& table, const std::vector<TModelRow>& rows,
             std::size_t budgetRows) {
    (void)Run("CREATE TABLE " + table +
              " (Amount INTEGER, Name VARCHAR(20), PRIMARY KEY (Amount, Name))");
    auto cursor = NewCursor(table);
    cursor->SetExclusive(true);
    cursor->OpenCursor();
    ASSERT_TRUE(TResultRowWriter::Suits(*cursor, true));
    EXPECT_FALSE(TResultRowWriter::Suits(*cursor, false));
    const std::size_t recordSize = static_cast<std::size_t>(cursor->RecordSize());
    TResultRowWriter writer(*cursor, budgetRows == 0 ? TResultRowWriter::kDefaultBudgetBytes
                                                     : budgetRows * recordSize);
    std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
    for (const TModelRow& row : rows) {
      std::fill(record.begin(), record.end(), 0);
      cursor->InitRecordBuffer(record.data());
      if (row.Amount) PutValue(*cursor, record.data(), 1, std::to_string(*row.Amount));
      PutValue(*cursor, record.data(), 2, row.Name);
      writer.Add(record.data());
      writer.CheckInvariants();
    }
    writer.Finish();
    writer.CheckInvariants();
    EXPECT_EQ(writer.Pending(), 0u);
    cursor->CloseCursor();
  }

  // Every record in primary order, with its RecordID.
  std::vector<TModelRow> ReadBack(const std::string& table) {
    auto cursor = NewCursor(table);
    cursor->OpenCursor();
    std::vector<TModelRow> rows;
    std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) {
      TModelRow row;
      const auto amount = ValueText(*cursor, record.data(), 1);
      if (amount) row.Amount = std::stoi(*amount);
      row.Name = ValueText(*cursor, record.data(), 2).value_or("");
      row.Arrival = TDataCursor::GetRecordID(record.data());
      rows.push_back(row);
    }
    EXPECT_EQ(cursor->GetRecordCount(), static_cast<std::int32_t>(rows.size()));
    // Backwards the same rows, reversed.
    std::vector<std::string> backwards;
    cursor->SetToEnd();
    while (cursor->GetPriorRecord(record.data()) == KORVEL_NONE) {
      backwards.push_back(ValueText(*cursor, record.data(), 2).value_or(""));
    }
    std::reverse(backwards.begin(), backwards.end());
    std::vector<std::string> forwards;
    for (const TModelRow& row : rows) forwards.push_back(row.Name);
    EXPECT_EQ(backwards, forwards);
    cursor->CloseCursor();
    return rows;
  }
};

TEST_F(ResultRowWriterTest, RowsLandInKeyOrderWithTheirArrivalRecordIds) {
  const std::vector<TModelRow> rows = RandomRows(41, 3000);
  std::vector<TModelRow> expected = rows;
  std::sort(expected.begin(), expected.end(), [](const TModelRow& a, const TModelRow& b) {
    if (a.Amount != b.Amount) return a.Amount < b.Amount;  // nullopt first
    return a.Name < b.Name;
  });
  const struct {
    const char* Table;
    std::size_t BudgetRows;
  } cases[] = {
      {"Gathered", 0},
      // Past the budget the rest are appended one by one onto the tree the
      // first batch built.
      {"Spilled", 1},
      {"SpilledLate", 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Table);
    Write(c.Table, rows, c.BudgetRows);
    const std::vector<TModelRow> back = ReadBack(c.Table);
    ASSERT_EQ(back.size(), expected.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      ASSERT_EQ(back[i].Amount, expected[i].Amount) << i;
      ASSERT_EQ(back[i].Name, expected[i].Name) << i;
      ASSERT_EQ(back[i].Arrival, expected[i].Arrival) << i;
    }
    auto verifier = NewCursor(c.Table);
    std::vector<std::string> lines;
    verifier->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    EXPECT_TRUE(verifier->VerifyRepairTable(true, false, false, false))
        << ::testing::PrintToString(lines);
  }
}

// Result rows carry their RecordHash, whichever path wrote them: a table
// kept by INTO (record by record), a saved temporary result (gathered and
// sorted) and a TOP result (kept through its index) all pass the check.
TEST_F(ResultRowWriterTest, EveryResultTablePassesTheTableCheck) {
  Rows rows;
  for (int i = 1; i <= 40; ++i) rows.push_back({std::to_string(i), std::to_string(i % 7)});
  MakeTable("Source", "Amount INTEGER", rows);
  (void)Select("SELECT Id, Amount INTO Kept FROM Source ORDER BY Amount");
  auto sorted = Prepared("SELECT Id, Amount FROM Source ORDER BY Amount DESC");
  sorted->ExecuteStatement({}, false);
  sorted->SaveResult(directory_->Path(), "Sorted", false);
  auto top = Prepared("SELECT Id, Amount FROM Source ORDER BY Amount TOP 5");
  top->ExecuteStatement({}, false);
  top->SaveResult(directory_->Path(), "Top", false);
  for (const char* table : {"Kept", "Sorted", "Top"}) {
    SCOPED_TRACE(table);
    auto verifier = NewCursor(table);
    std::vector<std::string> lines;
    verifier->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    EXPECT_TRUE(verifier->VerifyRepairTable(true, false, false, false))
        << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(ReadRows("Top").size(), 5u);
  EXPECT_EQ(ReadRows("Sorted").front(), (TRow{"6", "6"}));
}

TEST_F(ResultRowWriterTest, OnlyANewTableOfItsOwnIsWrittenThisWay) {
  (void)Run("CREATE TABLE Keyed (Id INTEGER, Amount INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE TABLE Indexed (Id INTEGER, Amount INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE INDEX ByAmount ON Indexed (Amount)");
  (void)Run("CREATE TABLE Filled (Id INTEGER, Amount INTEGER, PRIMARY KEY (Id))");
  AppendRows("Filled", {{"1", "2"}});
  const struct {
    const char* Table;
    bool Temporary;
    bool Suits;
  } cases[] = {
      {"Keyed", true, true},
      {"Keyed", false, false},   // an INTO table others may see
      {"Indexed", true, false},  // a second index to keep
      {"Filled", true, false},   // rows already there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Table) + (c.Temporary ? " temporary" : ""));
    auto cursor = NewCursor(c.Table);
    cursor->SetExclusive(true);
    cursor->OpenCursor();
    EXPECT_EQ(TResultRowWriter::Suits(*cursor, c.Temporary), c.Suits);
    cursor->CloseCursor();
  }
}

}  // namespace
}  // namespace korvel::testing
