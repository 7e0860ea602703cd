// The field set: the flags a table's definitions imply after an open, a
// list placed on an open cursor sizing the buffers, close forgetting it
// all, and the check naming each broken rule.

#include "cursor/fields/cursor_field_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/core/tests/cursor_test_support.h"
#include "cursor/fields/tests/field_set_probe.h"

namespace korvel {
namespace {

using testing::MakeField;

class CursorFieldSetTest : public ::testing::Test, protected testing::CursorFixture {};

// Creates one table per case, so each flag is seen alone, then all together and none at all. Every
// case goes through the same open, list placement and close.
TEST_F(CursorFieldSetTest, TheOpenDerivesTheFlagsFromTheTablesFields) {
  struct Case {
    const char* name;
    bool autoInc, required, defaultValue, maxValue;
  };
  const std::vector<Case> cases = {
      {"Plain", false, false, false, false}, {"Auto", true, false, false, false},
      {"Req", false, true, false, false},    {"Dflt", false, false, true, false},
      {"Max", false, false, false, true},    {"All", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTableDefinition definition;
    definition.Fields = {
        MakeField(1, "Id", field_type::kInteger, 0, c.autoInc ? field_subtype::kAutoInc : 0),
        MakeField(2, "Name", field_type::kString, 20), MakeField(3, "Code", field_type::kInteger)};
    // Each setting sits on a different part of the definition: auto-increment on field 1, required
    // on field 2, the default and the maximum on field 3. In the "All" case the flags must
    // therefore be gathered across the whole list.
    definition.Fields[1].Required = c.required;
    if (c.defaultValue) definition.Fields[2].DefaultValue = "5";
    if (c.maxValue) definition.Fields[2].MaxValue = "90";
    CreateTable(c.name, definition);
    auto cursor = NewCursor(c.name);
    cursor->OpenCursor();
    EXPECT_EQ(cursor->FieldCount(), 3);
    EXPECT_EQ(cursor->HasAutoIncField(), c.autoInc);
    // One flag stands for both kinds of check, so the "Req" and the "Max" case must each raise it.
    EXPECT_EQ(cursor->HasValueChecks(), c.required || c.maxValue);
    EXPECT_EQ(cursor->HasDefaultValues(), c.defaultValue);
    EXPECT_FALSE(cursor->HasComputedFields());
    EXPECT_EQ(cursor->GetRecordSize(), cursor->Table()->GetRecordSize());
    cursor->CheckInvariants();
    // A list placed on the open cursor: its flags, buffers of its size.
    std::vector<TCursorFieldDef> defs;
    // Copies the descriptors alone, which is enough for a list of stored fields: none of them is
    // computed, so none needs an Expression.
    for (const auto& def : cursor->FieldDefs()) {
      TCursorFieldDef copy;
      copy.Descriptor = def.Descriptor;
      defs.push_back(std::move(copy));
    }
    std::uint16_t size = cursor->RecordSize();
    TCursorFieldDef computed;
    computed.Descriptor = MakeField(4, "More", field_type::kInteger);
    computed.Descriptor.StoredSize = 4;
    // The added field begins where the record ended, so it overlaps no stored field.
    computed.Descriptor.Offset = size;
    computed.Descriptor.Computed = true;
    // One has-value byte and 4 bytes of data.
    size = static_cast<std::uint16_t>(size + 5);
    defs.push_back(std::move(computed));
    cursor->InstallFieldDefinitions(std::move(defs), size);
    EXPECT_EQ(cursor->FieldCount(), 4);
    EXPECT_EQ(cursor->RecordSize(), size);
    EXPECT_TRUE(cursor->HasComputedFields());
    // The new list still contains field 1, so its flag must survive the replacement while the
    // computed flag is added.
    EXPECT_EQ(cursor->HasAutoIncField(), c.autoInc);
    cursor->CheckInvariants();
    // This is the last data byte of the added field; buffers left at the table's record size would
    // be overrun here.
    cursor->CurrentRecord()[size - 1] = 7;  // inside the buffer (ASan)
    cursor->CloseCursor();
    // The placed list must go with the close as well, not only the one the open made.
    EXPECT_EQ(cursor->FieldCount(), 0);
    EXPECT_EQ(cursor->RecordSize(), 0);
    EXPECT_FALSE(cursor->HasAutoIncField() || cursor->HasValueChecks() ||
                 cursor->HasDefaultValues() || cursor->HasComputedFields());
    cursor->CheckInvariants();
  }
}

// Each rule of the field set (and the face's rules on it) broken on a real
// cursor, the way a fault in the open, the close or an edit would leave it.
// A list may hold as many fields as a cursor can: one more is refused with
// the field limit and the cursor keeps the list it had.
TEST_F(CursorFieldSetTest, AListOfTheMostFieldsIsTakenAndOneMoreIsRefused) {
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "Id", field_type::kInteger)};
  CreateTable("Wide", definition);
  auto cursor = NewCursor("Wide");
  cursor->OpenCursor();
  // The order matters: the refused list comes second, when the cursor already holds the largest
  // one, so a count that is still kMaxCursorFields shows that the earlier list was kept.
  for (const std::uint32_t count : {kMaxCursorFields, kMaxCursorFields + 1}) {
    SCOPED_TRACE(count);
    std::vector<TCursorFieldDef> defs(1);
    defs[0].Descriptor = cursor->FieldDefs()[0].Descriptor;
    // Starts from the table's record size, because after the first pass the cursor's own size
    // already includes the computed fields.
    std::uint32_t size = cursor->Table()->GetRecordSize();
    // Field 1 is the table's own, so numbering starts at 2 and the list ends with exactly count
    // entries, each computed one taking 5 bytes after the one before.
    for (std::uint32_t n = 2; n <= count; ++n) {
      TCursorFieldDef computed;
      computed.Descriptor = MakeField(static_cast<std::int32_t>(n), "C" + std::to_string(n), field_type::kInteger);
      computed.Descriptor.StoredSize = 4;
      computed.Descriptor.Offset = static_cast<std::uint16_t>(size);
      computed.Descriptor.Computed = true;
      size += 5;
      defs.push_back(std::move(computed));
    }
    // Stays KORVEL_NONE when nothing is raised, so one variable serves both outcomes. An exception
    // of another type is not caught and fails the test.
    ErrorCode code = KORVEL_NONE;
    try {
      cursor->InstallFieldDefinitions(std::move(defs), static_cast<std::uint16_t>(size));
    } catch (const EKORVELEngineError& error) {
      code = error.ErrorCode();
    }
    if (count == kMaxCursorFields) {
      EXPECT_EQ(code, KORVEL_NONE);
      EXPECT_EQ(cursor->FieldCount(), static_cast<std::int32_t>(kMaxCursorFields));
    } else {
      EXPECT_EQ(code, KORVEL_FLDLIMIT);
      EXPECT_EQ(cursor->FieldCount(), static_cast<std::int32_t>(kMaxCursorFields));
    }
    cursor->CheckInvariants();
  }
  cursor->CloseCursor();
}

// Takes a sound cursor per case, breaks one thing through the probe and expects CheckInvariants to
// name that rule. The open flag says whether the rule is about an open or a closed cursor.
TEST_F(CursorFieldSetTest, EachBrokenRuleIsNamedOnARealCursor) {
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                       MakeField(2, "Name", field_type::kString, 20),
                       MakeField(3, "Code", field_type::kInteger)};
  CreateTable("Rules", definition);
  using TProbe = TFieldSetProbe;
  struct Case {
    const char* rule;
    bool open;
    std::function<void(TDataCursor&)> breakIt;
  };
  // Rule 2 is broken both ways, by an emptied buffer and by one a single byte too long. Rule 4's
  // case gives an Expression to a field that is not computed, and rule 5's raises a flag on a
  // closed cursor, which has no fields.
  const std::vector<Case> cases = {
      {"TCursorFieldSet: 1:", true, [](TDataCursor& c) { ++TProbe::Count(c); }},
      {"TCursorFieldSet: 2:", true, [](TDataCursor& c) { TProbe::Buffer(c, 3).clear(); }},
      {"TCursorFieldSet: 2:", true, [](TDataCursor& c) { TProbe::Buffer(c, 2).push_back(0); }},
      {"TCursorFieldSet: 3:", true,
       [](TDataCursor& c) {
         // An integer needs 5 bytes with its has-value byte, so starting 4 before the end puts its
         // last byte one past the record.
         TProbe::Defs(c)[2].Descriptor.Offset = static_cast<std::uint16_t>(c.RecordSize() - 4);
       }},
      {"TCursorFieldSet: 3:", true,
       [](TDataCursor& c) {
         // The lower bound of the same rule: the field would begin on the last byte of the prefix.
         TProbe::Defs(c)[0].Descriptor.Offset = static_cast<std::uint16_t>(kRecordPrefixSize - 1);
       }},
      {"TCursorFieldSet: 4:", true,
       [](TDataCursor& c) { TProbe::Defs(c)[1].Expression = NewExpToken(nkColumnName, 0, "Id"); }},
      {"TCursorFieldSet: 5:", false,
       [](TDataCursor& c) { TProbe::SetFlags(c, {.Defaults = true}); }},
      {"TCursorFieldSet: 6:", true,
       [](TDataCursor& c) {
         c.SetUserFieldList({{3, "X"}, {1, "Y"}});
         // The second entry stands for table field 1; one byte more and its descriptor no longer
         // agrees with that field.
         TProbe::UserDefs(c)[1].Descriptor.StoredSize += 1;
       }},
      {"TCursorFieldSet: 6:", true,
       [](TDataCursor& c) {
         c.SetUserFieldList({{3, "X"}, {1, "Y"}});
         // The table has three fields, so number 4 refers to none.
         TProbe::UserDefs(c)[0].TableFieldNumber = 4;
       }},
      {"TCursorFieldSet: 7:", true,
       [](TDataCursor& c) {
         ASSERT_TRUE(c.TableFieldExists("Name"));  // builds the units
         // The rename goes straight to the definitions, so the units built by the lookup above
         // still hold the old name. EditInPlace is the route that has them built again.
         TProbe::Defs(c)[1].Descriptor.Name = "Other";
       }},
      {"TDataCursor: 1: a closed cursor holds record buffers", false,
       [](TDataCursor& c) {
         // All four buffers change together and still agree in size, so the expected complaint is
         // TDataCursor's rule and not rule 2, which a single differing buffer breaks.
         for (std::size_t i = 0; i < 4; ++i) TProbe::Buffer(c, i).assign(8, 0);
       }},
      {"TDataCursor: 2: an open cursor has no record buffers", true,
       [](TDataCursor& c) {
         for (std::size_t i = 0; i < 4; ++i) TProbe::Buffer(c, i).clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // A new cursor each time, so damage from one case cannot reach the next.
    auto cursor = NewCursor("Rules");
    if (c.open) cursor->OpenCursor();
    // Proves the cursor sound beforehand, so the error caught below can come only from breakIt.
    cursor->CheckInvariants();
    c.breakIt(*cursor);
    try {
      cursor->CheckInvariants();
      ADD_FAILURE() << "not caught";
    } catch (const std::logic_error& error) {
      // A match at position 0 means the message must begin with the rule; another rule reported
      // first fails the case.
      EXPECT_EQ(std::string(error.what()).rfind(c.rule, 0), 0u) << error.what();
    }
  }
}

// An edit of the definitions in place goes through the field set, which
// has the record-buffer units built again: lookups see the edit.
TEST_F(CursorFieldSetTest, AnEditInPlaceRebuildsTheRecordUnits) {
  CreateTable("Edits");
  auto cursor = NewCursor("Edits");
  cursor->OpenCursor();
  // This lookup has the units built with the old name; without it the later lookups could build
  // them fresh and would prove nothing about the edit.
  ASSERT_TRUE(cursor->TableFieldExists("Name"));
  TFieldSetProbe::EditInPlace(*cursor)[1].Descriptor.Name = "Title";
  cursor->CheckInvariants();
  EXPECT_TRUE(cursor->TableFieldExists("Title"));
  EXPECT_FALSE(cursor->TableFieldExists("Name"));
  cursor->CheckInvariants();
  // The table's own descriptor change reaches the cursor's copy the same way.
  FieldDescriptor renamed = cursor->GetStoredFieldDef(1);
  renamed.Name = "Key";
  cursor->SetTableFieldDef(1, renamed);
  // The first line looks the new name up, the second reads the cursor's own definition, so both
  // copies are checked.
  EXPECT_TRUE(cursor->TableFieldExists("Key"));
  EXPECT_EQ(cursor->OwnFieldDef(1).Descriptor.Name, "Key");
  cursor->CheckInvariants();
  cursor->CloseCursor();
}

// A field set whose state a test may break.
class TBrokenFieldSet : public TCursorFieldSet {
 public:
  // Begins as a sound set of one integer field right after the prefix, with a record size of
  // prefix plus 5, so each case has exactly one thing wrong.
  TBrokenFieldSet() {
    TCursorFieldDef def;
    def.Descriptor = MakeField(1, "Id", field_type::kInteger);
    def.Descriptor.StoredSize = 4;
    def.Descriptor.Offset = kRecordPrefixSize;
    std::vector<TCursorFieldDef> defs;
    defs.push_back(std::move(def));
    PlaceDefinitions(std::move(defs), static_cast<std::uint16_t>(kRecordPrefixSize + 5), true);
  }
  std::vector<TCursorFieldDef>& Defs() { return TFieldSetProbe::Defs(*this); }
  std::uint16_t& Count() { return TFieldSetProbe::Count(*this); }
  std::uint16_t& Size() { return TFieldSetProbe::Size(*this); }
  std::vector<std::uint8_t>& Buffer(std::size_t i) { return TFieldSetProbe::Buffer(*this, i); }
  // Leaves a set with neither definitions nor buffers, the state in which a raised flag breaks
  // rule 5.
  void Forget() {
    ForgetDefinitions();
    FreeRecordBuffers();
  }
  void Flags(const TFieldFlags& flags) { SetFlags(flags); }
};

// Tests the same rules on a bare field set, with no table or cursor, so a failure here points at
// TCursorFieldSet itself. Rules 6 and 7 have no case because the set has no user list and no units
// built.
TEST(CursorFieldSetRulesTest, EachBrokenRuleIsNamed) {
  struct Case {
    const char* rule;
    void (*breakIt)(TBrokenFieldSet&);
  };
  // In the first rule 3 case a stored size of 5 needs 6 bytes where the record leaves 5; in the
  // second, offset 0 lies inside the prefix. Rule 5 calls Forget first, so the flag is raised with
  // no field behind it.
  const std::vector<Case> cases = {
      {"1:", [](TBrokenFieldSet& s) { s.Count() = 2; }},
      {"2:", [](TBrokenFieldSet& s) { s.Buffer(3).clear(); }},
      {"2:", [](TBrokenFieldSet& s) { s.Buffer(1).push_back(0); }},
      {"3:", [](TBrokenFieldSet& s) { s.Defs()[0].Descriptor.StoredSize = 5; }},
      {"3:", [](TBrokenFieldSet& s) { s.Defs()[0].Descriptor.Offset = 0; }},
      {"4:", [](TBrokenFieldSet& s) { s.Defs()[0].Expression = NewExpToken(nkColumnName, 0, "Id"); }},
      {"5:", [](TBrokenFieldSet& s) { s.Forget(); s.Flags({.Checks = true}); }},
  };
  for (const Case& c : cases) {
    TBrokenFieldSet set;
    EXPECT_NO_THROW(set.CheckInvariants());
    c.breakIt(set);
    try {
      set.CheckInvariants();
      ADD_FAILURE() << "not caught: " << c.rule;
    } catch (const std::logic_error& error) {
      // Searches the whole message, since the rule here is just its number without the class name
      // in front.
      EXPECT_NE(std::string(error.what()).find(c.rule), std::string::npos) << error.what();
    }
  }
}

// Feeds one descriptor at a time to TFieldFlags::Of. Comparing whole structs also proves that the
// flags not named stay off.
TEST(CursorFieldSetRulesTest, FlagsFollowEachKindOfDescriptor) {
  auto flagsOf = [](FieldDescriptor d) {
    std::vector<TCursorFieldDef> defs(1);
    defs[0].Descriptor = d;
    return TFieldFlags::Of(defs);
  };
  FieldDescriptor plain = MakeField(1, "A", field_type::kInteger);
  EXPECT_EQ(flagsOf(plain), TFieldFlags{});
  FieldDescriptor min = plain;
  // Covers the minimum, which the table cases above leave out; they raise the check flag by a
  // required field or a maximum.
  min.MinValue = "1";
  EXPECT_EQ(flagsOf(min), TFieldFlags{.Checks = true});
  FieldDescriptor autoString = MakeField(1, "A", field_type::kString, 5, field_subtype::kAutoInc);
  EXPECT_EQ(flagsOf(autoString), TFieldFlags{});  // only an integer counts up
  FieldDescriptor computed = plain;
  computed.Computed = true;
  EXPECT_EQ(flagsOf(computed), TFieldFlags{.Computed = true});
}

}  // namespace
}  // namespace korvel
