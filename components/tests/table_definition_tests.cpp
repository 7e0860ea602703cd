// Field and index definitions of the table component, and the structure
// builder that turns them into a new table's definition.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/tables/korvel_field_defs.h"
#include "components/tables/korvel_index_defs.h"
#include "components/tables/table_structure.h"
#include "components/tests/component_fixture.h"
#include "framework/field_defs.h"
#include "framework/index_defs.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using testing::MessageOf;

// Checks the field and index definition collections on their own, then the builder that turns them
// into the numbered fields and index slots of a create-table input. The usual path is to add
// definitions, move the primary index to the front and call BuildCreateTableInput with the table
// settings. Failures are compared as values: MessageOf yields the message of what an action
// throws, and EngineCodeOf yields the code of an engine error, or 0 if the action throws nothing.
// Exceptions of other types pass through EngineCodeOf and fail the test.
template <class F>
ErrorCode EngineCodeOf(F&& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

TEST(TableFieldDefTest, ChoosingATypeTakesItsDefaultSize) {
  const struct {
    TFieldType type;
    int size;
  } cases[] = {{ftString, 20}, {ftBCD, 4},        {ftBytes, 16},      {ftVarBytes, 16},
               {ftFixedChar, 20}, {ftWideString, 20}, {ftArray, 10}, {ftGuid, 38},
               {ftInteger, 0},  {ftMemo, 0},       {ftDateTime, 0}};
  for (const auto& c : cases) {
    TKORVELFieldDefs defs(nullptr, nullptr);
    // The collection's own Add with parameters hides the inherited one without, so the cast to
    // TCollection is needed to get a blank definition that has no type yet.
    TKORVELFieldDef* def = static_cast<TKORVELFieldDef*>(static_cast<TCollection&>(defs).Add());
    def->SetDataType(c.type);
    EXPECT_EQ(def->Size(), c.size) << FieldTypeName(c.type);
  }
}

// The cases sit on both sides of each limit: 512 passes and 513 fails for strings, 32 passes and
// 33 fails for the decimals of ftBCD. Types without a declared size, such as ftInteger and ftMemo,
// take 0 and refuse other sizes tried here.
TEST(TableFieldDefTest, SizeIsCheckedAgainstTheType) {
  const struct {
    TFieldType type;
    int size;
    bool valid;
  } cases[] = {{ftString, 1, true},     {ftString, 512, true},  {ftString, 513, false},
               {ftString, -1, false},   {ftBytes, 512, true},   {ftGuid, 38, true},
               {ftWideString, 0, false}, {ftBCD, 0, true},      {ftBCD, 32, true},
               {ftBCD, 33, false},      {ftInteger, 0, true},   {ftInteger, 4, false},
               {ftMemo, 1, false}};
  for (const auto& c : cases) {
    const std::string message = MessageOf([&] { CheckFieldSize(c.type, c.size); });
    EXPECT_EQ(message, c.valid ? "" : "Invalid field size") << FieldTypeName(c.type) << " " << c.size;
  }
  TKORVELFieldDefs defs(nullptr, nullptr);
  auto* def = static_cast<TKORVELFieldDef*>(static_cast<TCollection&>(defs).Add());
  def->SetDataType(ftString);
  EXPECT_EQ(def->Size(), 20);
  // An explicit 0 is kept for a string and does not fall back to the default of 20.
  def->SetSize(0);
  EXPECT_EQ(def->Size(), 0);
  EXPECT_EQ(MessageOf([&] { def->SetSize(513); }), "Invalid field size");
}

TEST(TableFieldDefTest, AddRefusesAMissingNameAndABadSizeLeavingTheCollection) {
  TKORVELFieldDefs defs(nullptr, nullptr);
  defs.Add(1, "Number", ftInteger, 0, true);
  EXPECT_EQ(MessageOf([&] { defs.Add(2, "", ftString, 10, false); }), "Field name missing");
  EXPECT_EQ(MessageOf([&] { defs.Add(2, "Name", ftString, 600, false); }), "Invalid field size");
  // Neither refused Add may leave a half-filled definition behind, so the count is still 1.
  ASSERT_EQ(defs.Count(), 1);
  // The lookup ignores case but returns the definition with its name as it was first spelled.
  EXPECT_EQ(defs.Find("NUMBER")->Name(), "Number");
  EXPECT_TRUE(defs.Find("Number")->Required());
  EXPECT_EQ(MessageOf([&] { defs.Find("Missing"); }), "Field 'Missing' not found");
  defs.CheckInvariants();
}

TEST(TableFieldDefTest, CopiesToAndFromTheFrameworkDefinition) {
  TKORVELFieldDefs defs(nullptr, nullptr);
  TKORVELFieldDef* own = defs.Add(3, "Patient ID", ftString, 40, true, "x", "a", "z", "The patient",
                                  TFieldCharCase::fcUpperCase, 6);
  TFieldDefs framework(nullptr, nullptr);
  TFieldDef* plain = framework.AddFieldDef();
  plain->Assign(*own);
  EXPECT_EQ(plain->Name(), "Patient ID");
  EXPECT_EQ(plain->DataType(), ftString);
  EXPECT_EQ(plain->Size(), 40);
  EXPECT_EQ(plain->FieldNo(), 3);
  EXPECT_TRUE(plain->Required());

  // From the framework: the engine attributes stay as they were.
  plain->SetSize(30);
  plain->SetRequired(false);
  own->Assign(*plain);
  EXPECT_EQ(own->Size(), 30);
  EXPECT_FALSE(own->Required());
  EXPECT_EQ(own->Description(), "The patient");
  EXPECT_EQ(own->CharCase(), TFieldCharCase::fcUpperCase);
  EXPECT_EQ(own->Compression(), 6);

  // Between two collections of the component's own kind the engine attributes are copied too,
  // unlike in the exchange with the framework definition.
  TKORVELFieldDefs copy(nullptr, nullptr);
  copy.Assign(defs);
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy[0]->MaxValue(), "z");
  EXPECT_EQ(copy[0]->DefaultValue(), "x");
}

TEST(TableIndexDefTest, OptionsFieldsAndDescendingFieldsFollowEachOther) {
  TKORVELIndexDefs defs(nullptr, nullptr);
  TKORVELIndexDef* def = defs.Add("ByName", "Last;First", 0);
  // No descending fields were named, so the flag makes all key fields descending.
  def->SetOptions(ixDescending | ixUnique);
  EXPECT_EQ(def->DescFields(), "Last;First");

  TKORVELIndexDef* other = defs.Add("ByCity", "City", 0);
  // The other direction: naming a descending field sets ixDescending although the options were 0.
  other->SetDescFields("City");
  EXPECT_NE(other->Options() & ixDescending, 0);

  // An index is built on an expression or on fields, not both. Setting ixExpression empties the
  // field list, and setting fields clears the flag again.
  other->SetOptions(ixExpression);
  EXPECT_EQ(other->Fields(), "");
  other->SetFields("Town");
  EXPECT_EQ(other->Options() & ixExpression, 0);
  EXPECT_EQ(other->Fields(), "Town");

  // The primary index may have an empty name; DisplayName shows a placeholder for it.
  TKORVELIndexDef* primary = defs.Add("", "Number", ixPrimary | ixUnique);
  EXPECT_EQ(primary->DisplayName(), "<Primary>");
  EXPECT_EQ(def->DisplayName(), "ByName");
  EXPECT_EQ(MessageOf([&] { defs.Add("byname", "X", 0); }), "Duplicate index name 'byname'");
  EXPECT_EQ(MessageOf([&] { defs.Find("Nope"); }), "Index 'Nope' not found");
  defs.CheckInvariants();
}

TEST(TableIndexDefTest, AddKeepsTheDescendingFlagThatDescFieldsBrings) {
  TKORVELIndexDefs defs(nullptr, nullptr);
  // The options passed in lack ixDescending. Storing them must not wipe out the flag that the
  // descending field "Date" brings, whichever is applied first.
  TKORVELIndexDef* def = defs.Add("ByDate", "Date;Number", ixUnique, "Date", TIndexCompression::icFull);
  EXPECT_EQ(def->Options(), ixUnique | ixDescending);
  EXPECT_EQ(def->DescFields(), "Date");
  EXPECT_EQ(def->Compression(), TIndexCompression::icFull);
}

TEST(TableIndexDefTest, GetIndexForFieldsPrefersTheExactListThenAFieldBoundaryPrefix) {
  struct TIndexRow {
    const char* name;
    const char* fields;
    std::uint8_t options;
  };
  // The order matters: "A;B" stands before the exact "a", so a search that took the first match
  // would return AthenB for "A".
  const std::vector<TIndexRow> table = {
      {"AB", "AB", 0},
      {"AthenB", "A;B", 0},
      {"Desc", "C", ixDescending},
      {"CThenD", "C;D", 0},
      {"Upper", "E", ixCaseInsensitive},
      {"E2", "E;F", 0},
      {"Exact", "a", 0},
  };
  TKORVELIndexDefs defs(nullptr, nullptr);
  for (const TIndexRow& row : table) defs.Add(row.name, row.fields, row.options);
  const struct {
    const char* fields;
    bool caseInsensitive;
    const char* expected;  // nullptr: none
  } cases[] = {
      {"A", false, "Exact"},    // the exact list beats an earlier prefix
      {"a;b", false, "AthenB"},  // names compare ignoring case
      {"A;", false, nullptr},
      {"ABC", false, nullptr},
      {"C", false, "CThenD"},   // a descending index never matches
      {"E", true, "Upper"},
      {"E;F", true, nullptr},   // only case-insensitive ones count
      {"B", false, nullptr},
  };
  for (const auto& c : cases) {
    TKORVELIndexDef* found = defs.GetIndexForFields(c.fields, c.caseInsensitive);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.fields;
    } else {
      // An assertion that ends the test, because the next line dereferences the result.
      ASSERT_NE(found, nullptr) << c.fields;
      EXPECT_EQ(found->Name(), c.expected) << c.fields;
    }
  }
  // "A;B" is found for "A" when no index has exactly "A".
  TKORVELIndexDefs second(nullptr, nullptr);
  // "AB" also begins with "A", but no semicolon follows there, so it is passed over and the later
  // "A;B" is found.
  second.Add("AB", "AB", 0);
  second.Add("AthenB", "A;B", 0);
  ASSERT_NE(second.GetIndexForFields("A", false), nullptr);
  EXPECT_EQ(second.GetIndexForFields("A", false)->Name(), "AthenB");
  // FindIndexForFields throws where GetIndexForFields returns nullptr.
  EXPECT_EQ(MessageOf([&] { second.FindIndexForFields("Q"); }), "No index for fields 'Q'");
}

// Holds one pair of collections without owner or table for the tests that build a single
// definition; the limits test makes its own pair for each case.
class TableStructureTest : public testing::ComponentsFixture {
 protected:
  TableStructureTest() : fields_(nullptr, nullptr), indexes_(nullptr, nullptr) {}

  void AddFields(int count) {
    // Names count from 1, so AddFields(2) gives F1 and F2, matching the field numbers the builder
    // assigns.
    for (int i = 0; i < count; ++i) fields_.Add(0, "F" + std::to_string(i + 1), ftInteger, 0, false);
  }

  TKORVELFieldDefs fields_;
  TKORVELIndexDefs indexes_;
};

TEST_F(TableStructureTest, BuildsFieldsAndIndexesInSlots) {
  fields_.Add(0, "Number", ftInteger, 0, true);
  fields_.Add(0, "Patient ID", ftString, 30, false, "", "", "", "who", TFieldCharCase::fcUpperCase);
  fields_.Add(0, "Amount", ftBCD, 2, false);
  fields_.Add(0, "Notes", ftMemo, 0, false, "", "", "", "", TFieldCharCase::fcNoChange, 6);
  // Added ahead of the primary index on purpose, so that MovePrimaryIndexFirst has something to
  // move.
  indexes_.Add("ByPatient", "Patient ID;RecordID", ixCaseInsensitive, "RecordID");
  indexes_.Add("", "Number", ixPrimary | ixUnique);
  MovePrimaryIndexFirst(indexes_);
  ASSERT_NE(indexes_[0]->Options() & ixPrimary, 0);
  TTableCreateArguments arguments;
  arguments.TextIndexFields = "Notes";
  arguments.LocaleID = 7;
  arguments.UserMajorVersion = 3;
  arguments.UserMinorVersion = 14;
  arguments.Encrypted = true;
  arguments.Password = "secret";
  arguments.Description = "Claims";
  arguments.IndexPageSize = 8192;
  arguments.BlobBlockSize = 1024;
  arguments.CreationValue = 99;
  const TCreateTableInput input = BuildCreateTableInput(fields_, indexes_, arguments);

  // The table settings pass through unchanged.
  EXPECT_EQ(input.LocaleId, 7u);
  EXPECT_EQ(input.UserMajorVersion, 3);
  EXPECT_EQ(input.UserMinorVersion, 14);
  EXPECT_TRUE(input.Encrypted);
  EXPECT_EQ(input.Password, "secret");
  EXPECT_EQ(input.Description, "Claims");
  EXPECT_EQ(input.IndexPageSize, 8192);
  EXPECT_EQ(input.BlobBlockSize, 1024);
  EXPECT_EQ(input.LastAutoInc, 99);

  ASSERT_EQ(input.Fields.size(), 4u);
  EXPECT_EQ(input.Fields[1].Number, 2);
  // The builder also writes the numbers back into the definitions: each was added with 0, and the
  // fourth now has 4.
  EXPECT_EQ(fields_[3]->FieldNo(), 4);
  EXPECT_EQ(input.Fields[1].DeclaredSize, 30);
  EXPECT_EQ(input.Fields[1].CharCase, 2);
  EXPECT_EQ(input.Fields[1].Description, "who");
  // For ftBCD the size of the definition ends up as the number of decimals.
  EXPECT_EQ(input.Fields[2].DeclaredDecimals, 2);
  EXPECT_TRUE(input.Fields[0].Required);
  EXPECT_EQ(input.Fields[3].BlobCompression, 6);

  // Neither the primary index nor the full-text index counts as secondary.
  EXPECT_EQ(input.SecondaryCount, 1u);
  EXPECT_EQ(input.Indexes[0].FieldNumbers[0], 1);
  EXPECT_TRUE(input.Indexes[0].Unique);
  EXPECT_EQ(input.Indexes[1].Name, "ByPatient");
  EXPECT_EQ(input.Indexes[1].KeyFieldCount, 2);
  EXPECT_EQ(input.Indexes[1].FieldNumbers[0], 2);
  // RecordID is not one of the table's fields, so it gets -1 in place of a field number.
  EXPECT_EQ(input.Indexes[1].FieldNumbers[1], -1);
  // The flags follow key positions: of "Patient ID;RecordID" just the second part was named
  // descending, which gives 0 and 1.
  EXPECT_EQ(input.Indexes[1].FieldDescending[0], 0);
  EXPECT_EQ(input.Indexes[1].FieldDescending[1], 1);
  EXPECT_TRUE(input.Indexes[1].CaseInsensitive);
  // The full-text index has slot 31 to itself, beyond the 30 slots open to secondary indexes.
  EXPECT_EQ(input.Indexes[31].Name, "Sys Text");
  EXPECT_TRUE(input.Indexes[31].TextIndex);
  EXPECT_EQ(input.Indexes[31].FieldNumbers[0], 4);
}

// Slot 0 is kept for the primary index even when there is none, so secondary indexes start at slot
// 1 either way.
TEST_F(TableStructureTest, WithoutAPrimaryDefinitionSlotZeroStaysEmpty) {
  AddFields(2);
  indexes_.Add("ByF2", "F2", 0);
  const TCreateTableInput input = BuildCreateTableInput(fields_, indexes_, {});
  EXPECT_TRUE(input.Indexes[0].IsEmpty());
  EXPECT_EQ(input.Indexes[1].Name, "ByF2");
  EXPECT_EQ(input.SecondaryCount, 1u);
}

TEST_F(TableStructureTest, TwoPrimaryDefinitionsAreRefused) {
  AddFields(2);
  indexes_.Add("P1", "F1", ixPrimary);
  indexes_.Add("P2", "F2", ixPrimary);
  EXPECT_EQ(MessageOf([&] { MovePrimaryIndexFirst(indexes_); }), "Only one primary index allowed per table");
}

TEST_F(TableStructureTest, LimitsAreEngineErrorsBeforeAnythingIsBuilt) {
  struct TCase {
    const char* what;
    int fields;
    int indexes;
    bool primary;
    int keyFields;
    ErrorCode code;
  };
  // Each limit is tried at its last good value and one above. The index limit concerns secondary
  // ones: 31 definitions with a primary leave 30 and pass, while 31 without a primary fail.
  const TCase cases[] = {
      {"1023 fields", 1023, 0, false, 1, 0},
      {"1024 fields", 1024, 0, false, 1, KORVEL_FLDLIMIT},
      {"30 secondary", 40, 30, false, 1, 0},
      {"31 without a primary", 40, 31, false, 1, KORVEL_INDEXLIMIT},
      {"31 with a primary", 40, 31, true, 1, 0},
      {"32 with a primary", 40, 32, true, 1, KORVEL_INDEXLIMIT},
      {"128 key fields", 130, 1, false, 128, 0},
      {"129 key fields", 130, 1, false, 129, KORVEL_INDEXLIMIT},
  };
  for (const TCase& c : cases) {
    // Fresh collections for each case, as definitions left from an earlier one would add to the
    // counts.
    TKORVELFieldDefs fields(nullptr, nullptr);
    TKORVELIndexDefs indexes(nullptr, nullptr);
    for (int i = 0; i < c.fields; ++i) fields.Add(0, "F" + std::to_string(i + 1), ftInteger, 0, false);
    for (int i = 0; i < c.indexes; ++i) {
      std::string list;
      // Index i starts its key at field i + 1, so three key fields for index 0 would give
      // "F1;F2;F3". The remainder keeps the names within the fields that exist.
      for (int k = 0; k < c.keyFields; ++k) list += (k ? ";F" : "F") + std::to_string((i + k) % c.fields + 1);
      // At most the first index is primary, so it already stands in front and
      // MovePrimaryIndexFirst is not needed.
      indexes.Add("I" + std::to_string(i), list, c.primary && i == 0 ? ixPrimary : 0);
    }
    EXPECT_EQ(EngineCodeOf([&] { (void)BuildCreateTableInput(fields, indexes, {}); }), c.code) << c.what;
  }
}

TEST_F(TableStructureTest, AnUnknownKeyFieldIsNamed) {
  AddFields(1);
  // F1 exists, so the error has to name the second key field and not the whole list.
  indexes_.Add("Bad", "F1;Ghost", 0);
  EXPECT_EQ(MessageOf([&] { (void)BuildCreateTableInput(fields_, indexes_, {}); }),
            "Field 'Ghost' not found");
}

}  // namespace
}  // namespace korvel
