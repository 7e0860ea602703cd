#pragma once

// A scratch database folder and Claim-like tables made through the table
// component itself ("Number" integer, "Patient ID" string, "Amount"
// integer, "Notes" memo).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "components/tables/korvel_table.h"
#include "components/tests/component_fixture.h"
#include "cursor/core/data_cursor.h"
#include "testing/temp_dir.h"

namespace korvel::testing {

// Reaches the protected index information of the data set.
class TTestTable : public TKORVELTable {
 public:
  using TKORVELTable::TKORVELTable;
  using TKORVELTable::ReadIndexInfo;
};

class TableFixture : public ComponentsFixture {
 protected:
  ~TableFixture() override { tables_.clear(); }

  TTestTable& NewTable(const std::string& name = "Claim") {
    tables_.push_back(std::make_unique<TTestTable>(nullptr));
    TTestTable& table = *tables_.back();
    table.SetDatabaseName(dir_.path());
    table.SetTableName(name);
    return table;
  }

  // Claim: no primary definition (the default one on RecordID), a unique
  // index on Number, one on Patient ID then Number.
  void CreateClaim(const std::string& name = "Claim") {
    TTestTable& table = NewTable(name);
    table.FieldDefs().Add(0, "Number", ftInteger, 0, false);
    table.FieldDefs().Add(0, "Patient ID", ftString, 20, false);
    table.FieldDefs().Add(0, "Amount", ftInteger, 0, false);
    table.FieldDefs().Add(0, "Notes", ftMemo, 0, false);
    table.IndexDefs().Add("ByNumber", "Number", ixUnique);
    table.IndexDefs().Add("ByPatient", "Patient ID;Number", 0);
    table.CreateTable();
  }

  static void AddClaim(TKORVELTable& table, std::int32_t number, const std::string& patient,
                       std::int32_t amount) {
    table.Append();
    table.FieldByName("Number")->SetAsInteger(number);
    table.FieldByName("Patient ID")->SetAsString(patient);
    table.FieldByName("Amount")->SetAsInteger(amount);
    table.Post();
  }

  // The Number column of every visible record, in order.
  static std::vector<std::int32_t> Numbers(TKORVELTable& table) {
    std::vector<std::int32_t> numbers;
    table.First();
    while (!table.Eof()) {
      numbers.push_back(table.FieldByName("Number")->AsInteger());
      table.Next();
    }
    return numbers;
  }

  // Whether any file of the folder is named after the table.
  bool TableFilesExist(const std::string& name) const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(name + ".", 0) == 0) return true;
    }
    return false;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<TTestTable>> tables_;
};

}  // namespace korvel::testing
