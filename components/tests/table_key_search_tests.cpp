// The table component's road: open a table by name with an index field
// list, search a key, read the fields. Index selection and its errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/tests/table_fixture.h"
#include "framework/data_source_link.h"

namespace korvel {
namespace {

using testing::MessageOf;
using testing::TableFixture;
using testing::TTestTable;

// Tests searching keys through a table component whose index is picked by name or by field list.
// The constructor writes fifty Claim records through one component and closes it; the tests then
// open further components on the same folder and judge FindKey by the fields of the record it
// lands on. The selector is usually set before Open, because Open is where it is resolved against
// the table's indexes. Tests that need other key shapes create their own tables beside Claim.
class TableKeySearch : public TableFixture {
 protected:
  TableKeySearch() {
    CreateClaim();
    TTestTable& writer = NewTable();
    writer.Open();
    // Numbers run from 10 to 500 in tens, so 125 falls in a gap. The patient repeats every seven
    // records: P3 gets n = 3, 10, 17 and so on, that is Numbers 30, 100, 170.
    for (std::int32_t n = 1; n <= 50; ++n) {
      AddClaim(writer, n * 10, "P" + std::to_string(n % 7), n);
    }
    writer.Close();
  }
};

TEST_F(TableKeySearch, FindKeyFoundGivesTheRowThroughItsFields) {
  TTestTable& claim = NewTable();
  claim.SetIndexFieldNames("Number");
  claim.Open();
  EXPECT_EQ(claim.IndexName(), "");
  EXPECT_EQ(claim.IndexFieldNames(), "Number");
  for (std::int32_t n : {10, 250, 500, 130}) {
    ASSERT_TRUE(claim.FindKey({TVariant(n)})) << n;
    EXPECT_EQ(claim.FieldByName("Number")->AsInteger(), n);
    EXPECT_EQ(claim.FieldByName("Patient ID")->AsString(), "P" + std::to_string(n / 10 % 7));
    EXPECT_EQ(claim.FieldByName("Amount")->AsInteger(), n / 10);
  }
  claim.CheckInvariants();
}

TEST_F(TableKeySearch, NotFoundAnswersFalseRunsNoAfterScrollAndKeepsTheRecord) {
  TTestTable& claim = NewTable();
  claim.SetIndexFieldNames("Number");
  claim.Open();
  ASSERT_TRUE(claim.FindKey({TVariant(120)}));
  int afterScroll = 0;
  int beforeScroll = 0;
  claim.AfterScroll = [&](TDataSet&) { ++afterScroll; };
  claim.BeforeScroll = [&](TDataSet&) { ++beforeScroll; };
  // The misses cover a gap between keys (125), values below the first key (5 and -1) and one above
  // the last (9999).
  for (std::int32_t missing : {125, 5, 9999, -1}) {
    EXPECT_FALSE(claim.FindKey({TVariant(missing)})) << missing;
    EXPECT_EQ(claim.FieldByName("Number")->AsInteger(), 120);
  }
  EXPECT_EQ(afterScroll, 0);
  // BeforeScroll runs before the outcome is known, once for each of the four searches; AfterScroll
  // is kept for a search that succeeds.
  EXPECT_EQ(beforeScroll, 4);
  // The data set still moves from the record it shows.
  claim.Next();
  // Reaching 130 from 120 shows that the failed searches left the position alone as well as the
  // field values; the last one looked for a key before the first record.
  EXPECT_EQ(claim.FieldByName("Number")->AsInteger(), 130);
  afterScroll = 0;
  ASSERT_TRUE(claim.FindKey({TVariant(30)}));
  EXPECT_EQ(afterScroll, 1);
}

TEST_F(TableKeySearch, FewerValuesSearchTheLeadingFieldsMoreRaise) {
  TTestTable& claim = NewTable();
  claim.SetIndexFieldNames("Patient ID");  // a leading part of "Patient ID;Number"
  claim.Open();
  EXPECT_EQ(claim.IndexFieldNames(), "Patient ID");
  ASSERT_TRUE(claim.FindKey({TVariant("P3")}));
  EXPECT_EQ(claim.FieldByName("Patient ID")->AsString(), "P3");
  // The first record of the patient in Number order: 3 * 10.
  EXPECT_EQ(claim.FieldByName("Number")->AsInteger(), 30);
  // The selector named one field, but the index has two, so a second value is accepted. Number 100
  // was written with n = 10, and 10 % 7 is 3.
  ASSERT_TRUE(claim.FindKey({TVariant("P3"), TVariant(100)}));
  EXPECT_EQ(claim.FieldByName("Number")->AsInteger(), 100);
  EXPECT_FALSE(claim.FindKey({TVariant("P9")}));
  EXPECT_EQ(MessageOf([&] { claim.FindKey({TVariant("P3"), TVariant(100), TVariant(1)}); }),
            "Field index out of range");
  EXPECT_EQ(claim.State(), TDataSetState::dsBrowse);
}

TEST_F(TableKeySearch, AnIndexWithoutFieldsRaises) {
  TTestTable& claim = NewTable();
  claim.Open();
  // Natural order: the current index has no key fields.
  claim.Cursor()->SetIndexNumber(kNaturalOrderSlot);
  // The index was changed on the cursor, behind the component, so the component has to read its
  // index information again before FindKey can see that there are no key fields.
  claim.ReadIndexInfo();
  EXPECT_EQ(MessageOf([&] { claim.FindKey({TVariant(10)}); }),
            "No fields defined for the current index");
}

TEST_F(TableKeySearch, SelectorErrorsAndIndexChanges) {
  {
    TTestTable& table = NewTable();
    table.SetIndexFieldNames("Amount");
    // The closed table accepted the list; the error comes from Open, as no index starts with
    // Amount. The failed Open has to leave the table inactive and give up the database it took.
    EXPECT_EQ(MessageOf([&] { table.Open(); }), "No index for fields 'Amount'");
    EXPECT_FALSE(table.Active());
    EXPECT_FALSE(table.Use().Held());
  }
  {
    TTestTable& table = NewTable();
    table.SetIndexName("NoSuchIndex");
    EXPECT_NE(MessageOf([&] { table.Open(); }), "");
    EXPECT_FALSE(table.Active());
    EXPECT_FALSE(table.Use().Held());
  }
  TTestTable& table = NewTable();
  table.SetIndexName("ByPatient");
  table.Open();
  ASSERT_TRUE(table.FindKey({TVariant("P0"), TVariant(70)}));
  // Switching the index keeps the record and changes the order.
  table.SetIndexFieldNames("Number");
  EXPECT_EQ(table.IndexName(), "");
  EXPECT_EQ(table.FieldByName("Number")->AsInteger(), 70);
  table.Next();
  // In patient order the record after P0 and 70 would be P0 and 140, so 80 can only come from the
  // Number order.
  EXPECT_EQ(table.FieldByName("Number")->AsInteger(), 80);
  // On an open table the setter itself raises, and the previous list stays in force.
  EXPECT_EQ(MessageOf([&] { table.SetIndexFieldNames("Amount"); }), "No index for fields 'Amount'");
  EXPECT_EQ(table.IndexFieldNames(), "Number");
  table.CheckInvariants();
}

TEST_F(TableKeySearch, AColumnWhoseOnlyIndexIsDescendingCannotSelectOne) {
  TTestTable& maker = NewTable("Ordered");
  maker.FieldDefs().Add(0, "Amount", ftInteger, 0, false);
  maker.FieldDefs().Add(0, "Code", ftString, 10, false);
  // Amount leads only a descending index here and comes second in ByCode, so neither can serve the
  // list "Amount".
  maker.IndexDefs().Add("ByAmountDown", "Amount", ixDescending);
  maker.IndexDefs().Add("ByCode", "Code;Amount", 0);
  maker.CreateTable();
  TTestTable& table = NewTable("Ordered");
  table.SetIndexFieldNames("Amount");
  EXPECT_EQ(MessageOf([&] { table.Open(); }), "No index for fields 'Amount'");
  // The same list through the collection after reading the table.
  TTestTable& reader = NewTable("Ordered");
  EXPECT_EQ(reader.IndexDefs().GetIndexForFields("Amount", false), nullptr);
  // Field names match without regard to case, but only as whole names: "Cod" finds nothing.
  ASSERT_NE(reader.IndexDefs().GetIndexForFields("code", false), nullptr);
  EXPECT_EQ(reader.IndexDefs().GetIndexForFields("Code", false)->Name(), "ByCode");
  EXPECT_EQ(reader.IndexDefs().GetIndexForFields("Cod", false), nullptr);
}

TEST_F(TableKeySearch, ALongerTableNameIsRefusedNotCut) {
  TTestTable& table = NewTable(std::string(300, 'C'));
  const std::string message = MessageOf([&] { table.Open(); });
  EXPECT_NE(message.find("11013"), std::string::npos) << message;
  EXPECT_FALSE(table.Use().Held());
  // A name the cursor would cut opens nothing either (no table of the cut
  // name may answer for it).
  CreateClaim(std::string(60, 'D'));
  TTestTable& cut = NewTable(std::string(61, 'D'));
  EXPECT_NE(MessageOf([&] { cut.Open(); }).find("11013"), std::string::npos);
}

TEST_F(TableKeySearch, ATableNameWithADirectorySetsTheDatabase) {
  TTestTable& table = NewTable();
  table.SetDatabaseName("");
  table.SetTableName(dir_.path() + "/Claim");
  EXPECT_EQ(table.TableName(), "Claim");
  table.SetIndexFieldNames("Number");
  table.Open();
  EXPECT_TRUE(table.FindKey({TVariant(40)}));
}

// Seven 512-character strings and one of 504: a key of 4,104 bytes, 4,108
// with the suffix of a non-unique index, built in the search's key area.
TEST_F(TableKeySearch, FindKeyOnAKeyOfMoreThan4100Bytes) {
  constexpr int kParts = 8;
  TTestTable& maker = NewTable("Wide");
  std::string list;
  for (int i = 0; i < kParts; ++i) {
    maker.FieldDefs().Add(0, "S" + std::to_string(i), ftString, i + 1 < kParts ? 512 : 504, false);
    list += (i ? ";S" : "S") + std::to_string(i);
  }
  maker.FieldDefs().Add(0, "Row", ftInteger, 0, false);
  maker.IndexDefs().Add("Everything", list, 0);
  TTableCreateArguments arguments;
  arguments.IndexPageSize = 16384;
  maker.CreateTable(arguments);
  // Each part is 500 equal letters and a number: row 7, part 2 gives 500 times 'j' and "72". The
  // longest is 503 characters, which still fits the 504 of the last field.
  auto part = [](int row, int i) { return std::string(500, static_cast<char>('a' + (row + i) % 26)) + std::to_string(row * 10 + i); };
  TTestTable& table = NewTable("Wide");
  table.SetIndexName("Everything");
  table.Open();
  ASSERT_GT(table.Cursor()->KeyLength(), 4100);
  for (int row = 0; row < 12; ++row) {
    table.Append();
    for (int i = 0; i < kParts; ++i) table.FieldByName("S" + std::to_string(i))->SetAsString(part(row, i));
    table.FieldByName("Row")->SetAsInteger(row);
    table.Post();
  }
  for (int row : {7, 0, 11}) {
    std::vector<TVariant> values;
    for (int i = 0; i < kParts; ++i) values.emplace_back(part(row, i));
    ASSERT_TRUE(table.FindKey(values)) << row;
    EXPECT_EQ(table.FieldByName("Row")->AsInteger(), row);
    // Two of the eight values are enough, since the first part starts with a different letter in
    // each of the twelve rows, from 'a' to 'l'.
    values.resize(2);
    ASSERT_TRUE(table.FindKey(values)) << row;
    EXPECT_EQ(table.FieldByName("Row")->AsInteger(), row);
  }
  std::vector<TVariant> missing(kParts, TVariant(std::string(503, 'z')));
  EXPECT_FALSE(table.FindKey(missing));
}

}  // namespace
}  // namespace korvel
