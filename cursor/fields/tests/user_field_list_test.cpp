// A user field list over a cursor's own fields: random lists (chosen,
// reordered, repeated, renamed fields) read against the own list record by
// record, filters written with the user's names against the same filter in
// the own names, a clone of a record keeping the fields the list hides, and
// the lists the cursor refuses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cursor/fields/tests/field_set_probe.h"
#include "cursor/filters/tests/filter_fixture.h"

namespace korvel::testing {
namespace {

// Checks a user field list by reading one record buffer through two numberings, the list's and the
// cursor's own, and requiring both to give the same values. ValueOf does the read in either
// numbering, and VisibleIds walks the cursor so that two filters can be compared by the records
// they keep. The cursor tests write rows through a separate writer, close it, then open the cursor
// that gets the list. The last test needs no table: it builds a small field set by hand, spoils
// one property at a time and expects the invariant check to object.
class UserFieldListTest : public FilterFixture {};

// A field's value as text ("NULL" for none) by the given numbering.
std::string ValueOf(const TDataCursor& cursor, const std::uint8_t* record, std::int32_t n, bool own) {
  const FieldDescriptor& field = own ? cursor.OwnFieldDef(n).Descriptor : cursor.GetFieldDef(n).Descriptor;
  // The extra zero bytes end a string that fills its whole StoredSize, and they give the four-byte
  // read below enough room for a shorter field.
  std::vector<char> value(static_cast<std::size_t>(field.StoredSize) + 8, 0);
  bool isNull = false;
  if (own) {
    cursor.GetOwnFieldValue(n, record, isNull, value.data());
  } else {
    cursor.GetFieldValue(n, record, isNull, value.data());
  }
  if (isNull) return "NULL";
  if (field.DataType == field_type::kString) return std::string(value.data());
  // Whatever is not a string is read as a 32-bit integer, so a field of another type needs its own
  // branch before a test uses it here.
  std::int32_t number = 0;
  std::memcpy(&number, value.data(), sizeof number);
  return std::to_string(number);
}

// Moves the cursor: it rewinds first and reads until the result is no longer KORVEL_NONE. As a
// set, the result ignores the order of the records, so only membership is compared.
std::set<std::int32_t> VisibleIds(TDataCursor& cursor) {
  std::set<std::int32_t> ids;
  std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
    ids.insert(TDataCursor::GetRecordID(record.data()));
  }
  return ids;
}

TEST_F(UserFieldListTest, RandomListsReadTheOwnFieldsTheyName) {
  // The environment variable replaces the fixed seed, and the trace below puts the seed into
  // failure messages, so a failing run can be repeated.
  const unsigned seed = std::getenv("KORVEL_USER_LIST_SEED") != nullptr
                            ? static_cast<unsigned>(std::atoi(std::getenv("KORVEL_USER_LIST_SEED")))
                            : 20261214u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  CreateFilterTable("People");
  auto writer = OpenWriter("People");
  const char* names[] = {"ann", "bob", "cid", "dan", "eve"};
  for (std::int32_t i = 0; i < 40; ++i) {
    FilterRow row;
    // An unset field takes one draw and a set one takes two, so adding or moving a draw changes
    // all data and lists after it for the same seed. Ids come from 0 to 19 over 40 rows, so values
    // repeat.
    if (random() % 8 != 0) row.Id = static_cast<std::int32_t>(random() % 20);
    if (random() % 8 != 0) row.Name = names[random() % 5];
    if (random() % 3 != 0) row.Code = std::string(1, static_cast<char>('a' + random() % 4));
    (void)AppendValues(*writer, row);
  }
  writer->CloseCursor();

  auto cursor = NewCursor("People");
  cursor->OpenCursor();
  const char* ownNames[] = {"Id", "Name", "Code"};
  // Sized once, before any list is set, and used in all rounds: the test relies on a list leaving
  // the record's size alone.
  std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
  for (int round = 0; round < 40; ++round) {
    // 1..5 entries over the three own fields, each under a name of its own.
    std::vector<TUserField> list;
    // With four or five entries over three own fields, at least one field must appear twice.
    const std::size_t count = 1 + random() % 5;
    for (std::size_t i = 0; i < count; ++i) {
      TUserField field;
      field.OwnField = static_cast<std::int16_t>(1 + random() % 3);
      // The index keeps names distinct when an own field repeats: entries 0 and 2 on own field 2
      // become "F0Name" and "F2Name", so a filter can tell them apart.
      field.Name = "F" + std::to_string(i) + ownNames[field.OwnField - 1];
      list.push_back(field);
    }
    cursor->SetUserFieldList(list);
    cursor->CheckInvariants();
    ASSERT_EQ(cursor->FieldCount(), count);
    ASSERT_EQ(cursor->OwnFieldCount(), 3);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::int32_t>(i + 1);
        ASSERT_EQ(cursor->GetFieldDef(n).Descriptor.Name, list[i].Name);
        ASSERT_EQ(cursor->OwnFieldNumber(n), list[i].OwnField);
        // Both reads use the same bytes. If the list starts with own field 3, user field 1 must
        // read as own field 3 does.
        ASSERT_EQ(ValueOf(*cursor, record.data(), n, false),
                  ValueOf(*cursor, record.data(), list[i].OwnField, true));
      }
    }

    // One entry's field compared with a constant: the user's name and the
    // own name must keep the same records.
    const TUserField& pick = list[random() % count];
    // Id is compared with a bare number and the string fields with a quoted one, giving texts such
    // as "F0Name >= 'cid'". Constants come from the same ranges as the rows, so matches are
    // likely.
    const std::string constant =
        pick.OwnField == 1 ? std::to_string(random() % 20)
                           : "'" + (pick.OwnField == 2 ? std::string(names[random() % 5])
                                                       : std::string(1, static_cast<char>('a' + random() % 4))) +
                                 "'";
    const char* ops[] = {"=", "<>", "<", ">="};
    const std::string op = ops[random() % 4];
    TFilter* user = cursor->AddFilter(nullptr, pick.Name + " " + op + " " + constant, false, false,
                                      false, false, nullptr, false, nullptr);
    cursor->ActivateFilter(user);
    const std::set<std::int32_t> byUser = VisibleIds(*cursor);
    // Read while the user's filter is still active, for comparison with the count under the
    // own-name filter.
    const std::int32_t userCount = cursor->VisibleRecordCount();
    cursor->DropFilter(nullptr);
    // The empty list restores the own numbering, without which the own names in the second filter
    // would not resolve.
    cursor->SetUserFieldList({});
    ASSERT_EQ(cursor->FieldCount(), 3);
    TFilter* own = cursor->AddFilter(nullptr, std::string(ownNames[pick.OwnField - 1]) + " " + op + " " + constant,
                                     false, false, false, false, nullptr, false, nullptr);
    cursor->ActivateFilter(own);
    EXPECT_EQ(byUser, VisibleIds(*cursor)) << pick.Name << " " << op << " " << constant;
    EXPECT_EQ(userCount, cursor->VisibleRecordCount());
    cursor->DropFilter(nullptr);
  }
  cursor->CloseCursor();
}

TEST_F(UserFieldListTest, ACloneKeepsTheFieldsTheListHides) {
  CreateFilterTable("People");
  auto writer = OpenWriter("People");
  FilterRow row;
  row.Id = 7;
  row.Name = "ann";
  row.Code = "q";
  (void)AppendValues(*writer, row);
  writer->CloseCursor();
  auto cursor = NewCursor("People");
  cursor->OpenCursor();
  // Hides Id and shifts the rest: user field 1 is own field 2 (Name), and user field 2 is own
  // field 3 (Code).
  cursor->SetUserFieldList({{2, "Who"}, {3, "Kind"}});
  cursor->SetToBegin();
  std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
  ASSERT_EQ(cursor->GetNextRecord(record.data()), KORVEL_NONE);
  std::vector<std::uint8_t> clone(cursor->RecordSize(), 0);
  ASSERT_EQ(cursor->CloneCurRecord(clone.data()), KORVEL_NONE);
  // Id has no user number here, so only the own numbering can show that the clone kept it.
  EXPECT_EQ(ValueOf(*cursor, clone.data(), 1, true), "7");
  EXPECT_EQ(ValueOf(*cursor, clone.data(), 2, true), "ann");
  EXPECT_EQ(ValueOf(*cursor, clone.data(), 3, true), "q");
  EXPECT_EQ(ValueOf(*cursor, clone.data(), 1, false), "ann");
  // The stored field behind a user's name is the user's field; an own
  // name the list hides is none.
  ASSERT_NE(cursor->StoredFieldDefByName("kind"), nullptr);
  // Descriptor.Number is the position in the user's list, 2 for "Kind", whose own number is 3.
  // TableFieldNumber, checked below for "Who", holds the own number instead.
  EXPECT_EQ(cursor->StoredFieldDefByName("kind")->Descriptor.Number, 2);
  EXPECT_EQ(cursor->StoredFieldDefByName("Code"), nullptr);
  EXPECT_EQ(cursor->FieldDefByName("Who").TableFieldNumber, 2);
  // A record located by the user's field numbers finds the own fields,
  // through an index (Name) and through a filter (Code has none).
  for (const std::int16_t field : {1, 2}) {
    for (const char* value : {"ann", "q", "zz"}) {
      std::vector<std::uint8_t> wanted(cursor->RecordSize(), 0);
      cursor->SetFieldValue(field, wanted.data(), false, false, value);
      // The crossed pairs matter: "ann" in user field 2 must not be found, although own field 2
      // holds it, so a user number mistaken for an own number shows up.
      const bool expected = std::string(value) == (field == 1 ? "ann" : "q");
      cursor->SetToBegin();
      EXPECT_EQ(cursor->LocateRecord(1, &field, nullptr, 0, false, wanted.data()), expected)
          << field << " " << value;
    }
  }
  // Reopening gives the own list back.
  cursor->CloseCursor();
  cursor->OpenCursor();
  EXPECT_FALSE(cursor->HasUserFieldList());
  EXPECT_EQ(cursor->FieldCount(), 3);
  cursor->CheckInvariants();
}

TEST_F(UserFieldListTest, ListsTheCursorRefuses) {
  CreateFilterTable("People");
  auto cursor = NewCursor("People");
  cursor->OpenCursor();
  struct Case {
    const char* what;
    std::vector<TUserField> list;
    ErrorCode code;
  };
  // The numeric cases sit one step outside a limit. In the second, a good entry precedes the bad
  // one, so a list applied halfway would be noticed by the check that no list remains.
  const std::vector<Case> cases = {
      {"no field 0", {{0, "A"}}, KORVEL_OUTOFRANGE},
      {"no field past the last", {{1, "A"}, {4, "B"}}, KORVEL_OUTOFRANGE},
      {"a RecordID entry", {{-1, "A"}}, KORVEL_OUTOFRANGE},
      {"an empty name", {{1, ""}}, KORVEL_INVALIDFIELDNAME},
      {"a name of 61 characters", {{1, std::string(61, 'n')}}, KORVEL_INVALIDFIELDNAME},
      {"1025 entries", std::vector<TUserField>(1025, TUserField{1, "A"}), KORVEL_FLDLIMIT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { cursor->SetUserFieldList(c.list); }).first, c.code) << c.what;
    EXPECT_FALSE(cursor->HasUserFieldList()) << c.what;
  }
  // The limits themselves pass.
  cursor->SetUserFieldList({{3, std::string(60, 'n')}});
  EXPECT_EQ(cursor->FieldCount(), 1);
  // All 1024 entries share one name and one own field, so neither kind of repetition is a reason
  // for refusal.
  cursor->SetUserFieldList(std::vector<TUserField>(1024, TUserField{1, "A"}));
  EXPECT_EQ(cursor->FieldCount(), 1024);
  cursor->CheckInvariants();
  cursor->CloseCursor();

  // A table with a BLOB field: its BLOB buffers are kept by the own
  // numbers, so no list is laid over it.
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                       MakeField(2, "Memo", field_type::kBlob, 0, field_subtype::kMemo)};
  CreateTable("Notes", definition);
  auto notes = NewCursor("Notes");
  notes->OpenCursor();
  // The entry names only the integer field; the BLOB elsewhere in the table is enough for the
  // refusal.
  EXPECT_EQ(ErrorOf([&] { notes->SetUserFieldList({{1, "A"}}); }).first, KORVEL_INVALIDFLDTYPE);
  EXPECT_FALSE(notes->HasUserFieldList());
}

TEST(CursorFieldSetUserListRules, AUserFieldThatDiffersFromItsOwnFieldIsNamed) {
  class TSet : public TCursorFieldSet {
   public:
    TSet() {
      std::vector<TCursorFieldDef> defs;
      for (std::int16_t n = 1; n <= 2; ++n) {
        TCursorFieldDef def;
        def.Descriptor = MakeField(n, n == 1 ? "Id" : "Code", field_type::kInteger);
        def.Descriptor.StoredSize = 4;
        // Id starts right after the prefix and Code five bytes later, so the four-byte values do
        // not overlap and both end within the 16 bytes allowed after the prefix.
        def.Descriptor.Offset = static_cast<std::uint16_t>(kRecordPrefixSize + 5 * (n - 1));
        defs.push_back(std::move(def));
      }
      PlaceDefinitions(std::move(defs), static_cast<std::uint16_t>(kRecordPrefixSize + 16), true);
      // Swapped on purpose: user entry 0 is own entry 1, so a mix-up of the two numberings cannot
      // pass unnoticed. The own definitions must be in place first, since these entries refer to
      // them.
      PlaceUserFields({{2, "X"}, {1, "Y"}});
    }
    std::vector<TCursorFieldDef>& User() { return TFieldSetProbe::UserDefs(*this); }
    void Replace() { PlaceDefinitions({}, 0, true); }
  };
  TSet sound;
  sound.CheckInvariants();
  EXPECT_EQ(sound.FieldDefs()[0].Descriptor.Offset, sound.OwnFieldDefs()[1].Descriptor.Offset);
  // Placing new own definitions must drop the user list, whose entries described the old ones.
  sound.Replace();
  EXPECT_FALSE(sound.HasUserFieldList());

  // Each entry spoils one property a user field must keep: its position number, its own field
  // number, its offset or its data type.
  const std::vector<void (*)(TSet&)> breaks = {
      [](TSet& s) { s.User()[0].Descriptor.Number = 2; },
      [](TSet& s) { s.User()[1].TableFieldNumber = 3; },
      [](TSet& s) { s.User()[0].Descriptor.Offset += 1; },
      [](TSet& s) { s.User()[1].Descriptor.DataType = field_type::kString; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A fresh set per case, so that one change cannot hide behind an earlier one.
    TSet set;
    breaks[i](set);
    try {
      set.CheckInvariants();
      ADD_FAILURE() << "case " << i;
    } catch (const std::logic_error& e) {
      // The message must contain "6:", so a logic_error about a different rule does not count as a
      // pass.
      EXPECT_NE(std::string(e.what()).find("6:"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvel::testing
