/*
 * Checks searches by key on an index: whether a call reports a find, and which record the cursor
 * rests on after a hit, a miss or a key beyond either end. One cursor fills a table of five rows
 * and another searches it; Image turns a few field values into the record image that the search,
 * range and locate calls take. Result and resting place are checked apart, since a search can fail
 * and still move the cursor. Further tests cover active ranges, locating by fields when another
 * index or none serves, and the error raised for a key violation.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cursor/filters/filter_state.h"
#include "cursor/navigation/tests/navigation_fixture.h"

namespace korvel {
namespace {

using testing::CodeOf;
namespace slots = testing::nav_slots;

class KeySearchTest : public ::testing::Test, protected testing::NavigationFixture {
 protected:
  // The rows go in before cursor_ is opened. "Delta" (20) and "delta" (30) are one key on the
  // case-insensitive name index, where 20 comes first as the earlier record, and two keys on the
  // index over name and code.
  void SetUp() override {
    CreateIndexedTable("Claim");
    writer_ = NewCursor("Claim");
    writer_->OpenCursor();
    AppendRow(*writer_, 10, "alpha", "a");
    AppendRow(*writer_, 20, "Delta", "b");
    AppendRow(*writer_, 30, "delta", "c");
    AppendRow(*writer_, 40, "gamma", "d");
    AppendRow(*writer_, 50, "omega", "e");
    cursor_ = NewCursor("Claim");
    cursor_->OpenCursor();
  }

  // A record image; a null name leaves Name NULL.
  std::vector<std::uint8_t> Image(std::optional<std::int32_t> id, const char* name,
                                  const char* code = nullptr) {
    // cursor_ lays out the image, so this works only once SetUp has run. Fields that are not given
    // keep their zero bytes.
    std::vector<std::uint8_t> image(cursor_->RecordSize(), 0);
    if (id) cursor_->SetFieldValue(1, image.data(), false, false, &*id);
    if (name != nullptr) cursor_->SetFieldValue(2, image.data(), false, false, name);
    if (code != nullptr) cursor_->SetFieldValue(3, image.data(), false, false, code);
    return image;
  }

  std::unique_ptr<TDataCursor> writer_;
  std::unique_ptr<TDataCursor> cursor_;
};

// Exact misses differ by index. On the unique ones the cursor stays where it was; on the
// non-unique name index it moves to the next key, so "gz" ends on omega (50). A NULL key field
// finds nothing and does not move the cursor.
TEST_F(KeySearchTest, FindKeyTable) {
  struct Case {
    const char* what;
    std::uint8_t slot;
    std::optional<std::int32_t> id;
    const char* name;
    const char* code;
    // Number of leading fields compared whole. partialLength then gives the characters compared of
    // the field after them: 0 and 2 with "GA" compare two characters of the first field, 1 and 1
    // with "exx" compare only the "e" of the second. With both at 0 the whole key counts.
    std::int32_t fieldCount;
    std::uint16_t partialLength;
    // With nearest set, a miss moves on to the next key in index order: 35 leads to 40 ascending
    // but to 30 descending, and a key past the end leads to the last record. The result is false
    // all the same.
    bool nearest;
    bool found;
    std::int32_t idAfter;  // the record the cursor then stands on
  };
  // Before each case the cursor stands on the index's first record.
  const Case cases[] = {
      {"unique exact present", slots::kId, 30, nullptr, nullptr, 0, 0, false, true, 30},
      {"unique exact absent stays", slots::kId, 35, nullptr, nullptr, 0, 0, false, false, 10},
      {"unique exact beyond stays", slots::kId, 99, nullptr, nullptr, 0, 0, false, false, 10},
      {"unique nearest between", slots::kId, 35, nullptr, nullptr, 0, 0, true, false, 40},
      {"unique nearest below all", slots::kId, 5, nullptr, nullptr, 0, 0, true, false, 10},
      {"unique nearest beyond: last", slots::kId, 99, nullptr, nullptr, 0, 0, true, false, 50},
      {"descending nearest", slots::kIdDesc, 35, nullptr, nullptr, 0, 0, true, false, 30},
      {"non-unique all fields, suffix ignored",
       slots::kName,
       {},
       "DELTA",
       nullptr,
       0,
       0,
       false,
       true,
       20},
      {"non-unique partial 2 under the collation",
       slots::kName,
       {},
       "GA",
       nullptr,
       0,
       2,
       false,
       true,
       40},
      {"non-unique partial 2 absent", slots::kName, {}, "gz", nullptr, 0, 2, false, false, 50},
      {"non-unique beyond the last: on the last",
       slots::kName,
       {},
       "zzz",
       nullptr,
       0,
       0,
       false,
       false,
       50},
      {"NULL key field", slots::kName, {}, nullptr, nullptr, 0, 0, false, false, 10},
      {"field count 1 of 2", slots::kNameCode, {}, "gamma", "zz", 1, 0, false, true, 40},
      {"field count 1 of 2, partial 3 of the second",
       slots::kNameCode,
       {},
       "omega",
       "exx",
       1,
       1,
       false,
       true,
       50},
      {"two fields, absent, stays", slots::kNameCode, {}, "omega", "zz", 0, 0, false, false, 10},
      {"two fields present", slots::kNameCode, {}, "omega", "e", 0, 0, false, true, 50},
  };
  std::vector<std::uint8_t> out(cursor_->RecordSize());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cursor_->SelectIndexNumber(c.slot);
    ASSERT_TRUE(cursor_->SetToRecNo(1));
    const auto image = Image(c.id, c.name, c.code);
    // Without the fill, bytes left from the case before could hide a search that copied nothing.
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(
        cursor_->FindKey(false, image.data(), out.data(), c.partialLength, c.nearest, c.fieldCount),
        c.found);
    EXPECT_EQ(CurrentId(*cursor_), c.idAfter);
    EXPECT_EQ(IdOf(*cursor_, out.data()), c.idAfter);  // copied, found or not
    EXPECT_FALSE(cursor_->IsEOF());
    EXPECT_EQ(cursor_->VisibleRecordCount(), 5);
  }
}

// The cursor compares keys under the table's locale: on a case-sensitive
// index "Delta" sorts after "delta" and before "gamma", which byte order
// would put first of all. A search that compared bytes would miss it.
TEST_F(KeySearchTest, SearchesCompareUnderTheTablesLocale) {
  cursor_->SetIndexNumber(testing::nav_slots::kNameCode);
  struct Row {
    std::int32_t id;
    const char* name;
    const char* code;
  };
  for (const Row& row : {Row{10, "alpha", "a"}, Row{20, "Delta", "b"}, Row{30, "delta", "c"},
                         Row{40, "gamma", "d"}, Row{50, "omega", "e"}}) {
    SCOPED_TRACE(row.name);
    // The temporary image lives until the end of the full expression, so the pointer taken from it
    // holds for the whole call.
    EXPECT_TRUE(cursor_->FindKey(false, Image(std::nullopt, row.name, row.code).data(), nullptr, 0,
                                 false, 0));
    EXPECT_EQ(CurrentId(*cursor_), row.id);
  }
}

// A range given on the leading field of a unique two-field index spans
// every second field: the ends are widened past the given prefix.
TEST_F(KeySearchTest, ARangeOnALeadingFieldSpansTheRest) {
  cursor_->SetIndexNumber(testing::nav_slots::kNameCode);
  // Both ends carry the code "a", while the only "delta" row has code "c". With one field counted
  // the code drops out and that row is in the range; with both fields counted, delta plus a to
  // delta plus a would hold nothing. "Delta" stays outside because this index tells case apart.
  const std::vector<std::uint8_t> from = Image(std::nullopt, "delta", "a");
  const std::vector<std::uint8_t> to = Image(std::nullopt, "delta", "a");
  cursor_->SetKeyRange(false, from.data(), 1, to.data(), 1);
  EXPECT_EQ(cursor_->VisibleRecordCount(), 1);
  cursor_->SetToBegin();
  std::vector<std::uint8_t> out(cursor_->RecordSize(), 0);
  ASSERT_EQ(cursor_->GetNextRecord(out.data()), KORVEL_NONE);
  EXPECT_EQ(IdOf(*cursor_, out.data()), 30);
}

TEST_F(KeySearchTest, FindKeyWithAKeyGivenAndWithoutASource) {
  cursor_->SelectIndexNumber(slots::kId);
  ASSERT_TRUE(cursor_->SetToRecNo(2));
  EXPECT_FALSE(cursor_->FindKey(true, nullptr, nullptr, 0, false, 0));
  EXPECT_EQ(CurrentId(*cursor_), 20);
  // The key of id 40 in key form: taken from a search on the record.
  ASSERT_TRUE(cursor_->FindKey(false, Image(40, nullptr).data(), nullptr, 0, false, 0));
  // On an index the bookmark is the record's key and takes KeyLength bytes. It can be handed back
  // with FindKey's first argument true, which marks the source as a finished key and not a record
  // image.
  std::vector<std::uint8_t> key(cursor_->KeyLength());
  cursor_->GetBookmark(key.data());
  ASSERT_TRUE(cursor_->SetToRecNo(1));
  EXPECT_TRUE(cursor_->FindKey(true, key.data(), nullptr, 0, false, 0));
  EXPECT_EQ(CurrentId(*cursor_), 40);
}

// A range set on a cursor that rests on a record keeps it when the record
// is inside; outside, the record is sought again within the range and the
// cursor rests on the nearest record there.
TEST_F(KeySearchTest, ARangeSetWhereTheCursorRestsKeepsOnlyARecordInsideIt) {
  cursor_->SelectIndexNumber(slots::kId);
  const struct {
    std::int32_t restOn;
    std::int32_t idAfter;
  } cases[] = {{30, 30}, {40, 40}, {50, 40}, {10, 20}};
  // The range is 20 to 40 in each case, so 50 lies above it and comes to rest on 40, and 10 lies
  // below it and comes to rest on 20.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restOn);
    // The range of the case before has to go first. An exact search does not find keys outside an
    // active range, so looking for 50 or 10 would fail under 20 to 40.
    cursor_->ClearRange();
    ASSERT_TRUE(cursor_->FindKey(false, Image(c.restOn, nullptr).data(), nullptr, 0, false, 0));
    cursor_->SetKeyRange(false, Image(20, nullptr).data(), 0, Image(40, nullptr).data(), 0);
    EXPECT_EQ(CurrentId(*cursor_), c.idAfter);
    EXPECT_EQ(cursor_->VisibleRecordCount(), 3);
  }
}

TEST_F(KeySearchTest, KeysOutsideAnActiveRange) {
  cursor_->SelectIndexNumber(slots::kId);
  cursor_->SetKeyRange(false, Image(20, nullptr).data(), 0, Image(40, nullptr).data(), 0);
  EXPECT_EQ(cursor_->VisibleRecordCount(), 3);
  ASSERT_TRUE(cursor_->SetToRecNo(2));
  // The cursor stands on 30. Exact searches for 50 and 10, both outside the range, fail and leave
  // it there. With nearest they still fail but move to the bound on that side, 40 for a key above
  // and 20 for one below.
  EXPECT_FALSE(cursor_->FindKey(false, Image(50, nullptr).data(), nullptr, 0, false, 0));
  EXPECT_EQ(CurrentId(*cursor_), 30);
  EXPECT_FALSE(cursor_->FindKey(false, Image(10, nullptr).data(), nullptr, 0, false, 0));
  EXPECT_EQ(CurrentId(*cursor_), 30);
  EXPECT_FALSE(cursor_->FindKey(false, Image(50, nullptr).data(), nullptr, 0, true, 0));
  EXPECT_EQ(CurrentId(*cursor_), 40);
  EXPECT_FALSE(cursor_->IsEOF());
  EXPECT_FALSE(cursor_->FindKey(false, Image(5, nullptr).data(), nullptr, 0, true, 0));
  EXPECT_EQ(CurrentId(*cursor_), 20);
  EXPECT_TRUE(cursor_->FindKey(false, Image(40, nullptr).data(), nullptr, 0, false, 0));
  // Numbers count within the range: 40 is record 3 here, though it is the fourth of the whole
  // index.
  EXPECT_EQ(cursor_->CurrentRecordNumber(), 3);
  // Both bounds belong to the range.
  EXPECT_TRUE(cursor_->FindKey(false, Image(20, nullptr).data(), nullptr, 0, false, 0));
  EXPECT_EQ(CurrentId(*cursor_), 20);
  EXPECT_EQ(cursor_->CurrentRecordNumber(), 1);
}

TEST_F(KeySearchTest, ASearchThatFindsNothingKeepsTheCountsForTheNext) {
  cursor_->SelectIndexNumber(slots::kName);
  EXPECT_FALSE(cursor_->FindKey(false, Image({}, "zzz").data(), nullptr, 0, false, 0));
  EXPECT_EQ(cursor_->VisibleRecordCount(), 5);
  EXPECT_EQ(cursor_->RangeLast(), 5);
  // The count must come through both the failed search and SetEmpty, and the next search must find
  // its record with no other positioning in between.
  cursor_->SetEmpty();
  EXPECT_EQ(cursor_->VisibleRecordCount(), 5);
  EXPECT_TRUE(cursor_->FindKey(false, Image({}, "alpha").data(), nullptr, 0, false, 0));
  EXPECT_EQ(CurrentId(*cursor_), 10);
}

TEST_F(KeySearchTest, FindRecordByKeyAndGotoKeyPartial) {
  cursor_->SelectIndexNumber(slots::kNameCode);
  std::vector<std::uint8_t> out(cursor_->RecordSize());
  EXPECT_TRUE(cursor_->FindRecordByKey(Image({}, "gamma", "d").data(), out.data()));
  EXPECT_EQ(IdOf(*cursor_, out.data()), 40);
  EXPECT_EQ(cursor_->CurrentRecordNumber(), 4);
  EXPECT_FALSE(cursor_->FindRecordByKey(Image({}, "gamma", "x").data(), out.data()));
  EXPECT_TRUE(cursor_->GotoKeyPartial(Image({}, "omega").data(), 1));
  EXPECT_EQ(CurrentId(*cursor_), 50);
  EXPECT_FALSE(cursor_->GotoKeyPartial(nullptr, 1));
  // No field count, or all of them, searches the whole key: a name that
  // is there with another code is not found.
  EXPECT_TRUE(cursor_->GotoKeyPartial(Image({}, "gamma", "d").data(), 0));
  EXPECT_EQ(CurrentId(*cursor_), 40);
  // The stored key is gamma with d. Counts of 0 and 2 compare gamma with x and miss; a count of 1
  // leaves the code out and hits.
  EXPECT_FALSE(cursor_->GotoKeyPartial(Image({}, "gamma", "x").data(), 0));
  EXPECT_FALSE(cursor_->GotoKeyPartial(Image({}, "gamma", "x").data(), 2));
  EXPECT_TRUE(cursor_->GotoKeyPartial(Image({}, "gamma", "x").data(), 1));
  // Beyond the last key the cursor rests on the last record.
  ASSERT_TRUE(cursor_->SetToRecNo(1));
  (void)cursor_->GotoKeyPartial(Image({}, "zzz").data(), 1);
  EXPECT_EQ(CurrentId(*cursor_), 50);
  EXPECT_EQ(cursor_->CurrentRecordNumber(), 5);
  EXPECT_FALSE(cursor_->IsEOF());
}

TEST_F(KeySearchTest, ALocateBeyondTheLastKeyRestsOnTheLastRecord) {
  cursor_->SelectIndexNumber(slots::kName);
  // Field 2 is Name, as in Image. The index in use already leads with it, so the slot is the same
  // after the locate.
  const std::int16_t name[] = {2};
  std::vector<std::uint8_t> out(cursor_->RecordSize());
  ASSERT_TRUE(cursor_->SetToRecNo(2));
  EXPECT_FALSE(cursor_->LocateRecord(1, name, out.data(), 0, true, Image({}, "zzz").data()));
  EXPECT_EQ(cursor_->IndexSlot(), slots::kName);
  EXPECT_EQ(CurrentId(*cursor_), 50);
  EXPECT_FALSE(cursor_->IsEOF());
}

TEST_F(KeySearchTest, LocateUsesAnIndexThatTheFieldsLead) {
  cursor_->SelectIndexNumber(slots::kId);
  ASSERT_TRUE(cursor_->SetToRecNo(1));
  // 99 is neither of the slots expected below, so the checks also show that the call has written
  // its answer.
  std::uint8_t slot = 99;
  const std::int16_t name[] = {2};
  // Case-sensitive Name leads Name+Code; case-insensitive Name is slot 1.
  ASSERT_TRUE(cursor_->FindIndexForFields(1, name, false, slot));
  EXPECT_EQ(slot, slots::kNameCode);
  ASSERT_TRUE(cursor_->FindIndexForFields(1, name, true, slot));
  EXPECT_EQ(slot, slots::kName);
  // Code is only the second field of the index over name and code, so no index leads with it and
  // the lookup fails.
  const std::int16_t code[] = {3};
  EXPECT_FALSE(cursor_->FindIndexForFields(1, code, false, slot));

  std::vector<std::uint8_t> out(cursor_->RecordSize());
  EXPECT_TRUE(cursor_->LocateRecord(1, name, out.data(), 0, false, Image({}, "gamma").data()));
  EXPECT_EQ(IdOf(*cursor_, out.data()), 40);
  EXPECT_EQ(cursor_->IndexSlot(), slots::kId);  // the original index again
  EXPECT_EQ(CurrentId(*cursor_), 40);
  EXPECT_EQ(cursor_->CurrentRecordNumber(), 4);
  // Partial: two characters of the last field.
  EXPECT_TRUE(cursor_->LocateRecord(1, name, out.data(), 2, true, Image({}, "OMx").data()));
  EXPECT_EQ(CurrentId(*cursor_), 50);
  EXPECT_FALSE(cursor_->LocateRecord(1, name, out.data(), 0, true, Image({}, "beta").data()));
  EXPECT_EQ(cursor_->IndexSlot(), slots::kId);
  // No index serves: a temporary filter finds the record.
  EXPECT_TRUE(cursor_->LocateRecord(1, code, out.data(), 0, false, Image({}, "", "c").data()));
  EXPECT_EQ(IdOf(*cursor_, out.data()), 30);
  EXPECT_EQ(CurrentId(*cursor_), 30);
  // A range on another index: the same, within the range.
  cursor_->SetKeyRange(false, Image(20, nullptr).data(), 0, Image(40, nullptr).data(), 0);
  EXPECT_TRUE(cursor_->LocateRecord(1, name, out.data(), 0, true, Image({}, "GAMMA").data()));
  EXPECT_EQ(CurrentId(*cursor_), 40);
  // omega is id 50, outside 20 to 40, so the locate fails and the cursor keeps the record it had.
  EXPECT_FALSE(cursor_->LocateRecord(1, name, out.data(), 0, true, Image({}, "omega").data()));
  EXPECT_EQ(CurrentId(*cursor_), 40);
  // A filter used for a locate must be gone afterwards, or it would go on hiding records from
  // later reads.
  EXPECT_TRUE(cursor_->FilterState().Filters.empty());
}

TEST_F(KeySearchTest, KeyViolationNamesTheIndex) {
  cursor_->SelectIndexNumber(slots::kId);
  try {
    // The call has to throw, so coming back from it runs into FAIL. The name in the error follows
    // the index selected at that moment, which is why the check is repeated on a second index.
    cursor_->RaiseKeyViolation();
    FAIL();
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_KEYVIOL);
    EXPECT_EQ(error.ErrorIndexName(), "Primary");
    EXPECT_NE(std::string(error.what()).find("Primary"), std::string::npos);
  }
  cursor_->SelectIndexNumber(slots::kNameCode);
  try {
    cursor_->RaiseKeyViolation();
    FAIL();
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorIndexName(), "NameCode");
  }
}

}  // namespace
}  // namespace korvel
