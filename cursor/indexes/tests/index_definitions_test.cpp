// Adding, deleting and resetting indexes on a real table whose records are
// written as an append writes them (record slot, keys of every index
// through the tree, header counters), checked against a model of the live
// records: after each operation every index holds exactly one correct key
// per live record and passes its tree checks.

#include <gtest/gtest.h>

#include "cursor/indexes/tests/index_table_fixture.h"

namespace korvel::testing {
namespace {

using IndexDefinitionsTest = IndexTableFixture;

// `answers` is the script for the data-loss callback: the first flag says whether to continue, the
// second whether to stop asking. `calls` is how often the callback must be reached, and a single
// listed answer can serve several calls.
struct TAddCase {
  const char* what;
  bool purge;
  std::vector<TLossScript::TAnswer> answers;
  std::size_t calls;
  bool completes;
  // Physical numbers removed when the add completes.
  std::vector<std::int32_t> removed;
};

// gtest finds this overload by its name and prints the case's text in place of the raw bytes of
// the struct.
void PrintTo(const TAddCase& c, std::ostream* os) { *os << c.what; }

class AddUniqueIndexTest : public IndexDefinitionsTest,
                           public ::testing::WithParamInterface<TAddCase> {};

// Records 1 and 2 come first with codes 10 and 20 and keep their keys, so 3, 5 and 6 are the
// duplicates, met in that order. Continuing each time therefore takes three calls; a stop at the
// second call abandons the add although record 3 was already noted for removal.
TEST_P(AddUniqueIndexTest, DuplicatesAndTheCallback) {
  const TAddCase& c = GetParam();
  // Codes 10 at records 1, 3 and 6, 20 at 2 and 5; record 7 deleted.
  Create(std::nullopt, {Definition("ByName", {2}, false)});
  for (const TRow& row : std::vector<TRow>{{1, "a", 10}, {2, "b", 20}, {3, "c", 10},
                                           {4, "d", 30}, {5, "e", 20}, {6, "f", 10},
                                           {7, "g", 50}, {8, "h", 40}}) {
    (void)Add(row);
  }
  // Leaves a free slot behind, so the fill has one to pass over and the free record saved next
  // belongs to a chain that is not empty.
  Remove(7);
  const std::int32_t freeBefore = cursor_->GetFreeRecord();
  const auto before = model_;
  TLossScript script;
  script.Answers = c.answers;
  cursor_->SetDataLossCallback(&script, &TLossScript::Routine);

  cursor_->AddSecondaryIndex(Definition("ByCode", {3}, true), c.purge);

  EXPECT_EQ(script.Calls.size(), c.calls);
  for (const auto& [cause, text] : script.Calls) {
    // Cause 1 marks a duplicate key.
    EXPECT_EQ(cause, 1);
    EXPECT_NE(text.find("9729"), std::string::npos) << text;
  }
  EXPECT_FALSE(BackupExists());
  if (c.completes) {
    EXPECT_TRUE(cursor_->IndexExists("ByCode"));
    EXPECT_EQ(Table().GetIndexCount(), 2);
    // The add removed these records from the table, so the model must lose them too before the
    // indexes are compared with it.
    for (const std::int32_t n : c.removed) model_.erase(n);
  } else {
    // Ended early: the old indexes, every record, the record chain as it was.
    EXPECT_FALSE(cursor_->IndexExists("ByCode"));
    EXPECT_EQ(Table().GetIndexCount(), 1);
    EXPECT_EQ(model_, before);
    EXPECT_EQ(cursor_->GetFreeRecord(), freeBefore);
  }
  ExpectIndexesMatchModel();
  // Each record left in the model must still be live in its slot. Every fetched buffer is released
  // before the next fetch.
  for (const auto& [n, row] : model_) {
    TRecord* record = nullptr;
    ASSERT_TRUE(cursor_->FetchRecord(n, false, record));
    EXPECT_NE(record->GetStatus(), kRecordFree) << "record " << n;
    cursor_->ReleaseRecordBuffer(record);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddUniqueIndexTest,
    ::testing::Values(
        TAddCase{"callback continues: later duplicates go", false, {{true, false}}, 3, true,
                 {3, 5, 6}},
        TAddCase{"callback stops at the first", false, {{false, false}}, 1, false, {}},
        TAddCase{"purge: no calls", true, {{false, false}}, 0, true, {3, 5, 6}},
        TAddCase{"stop asking after the first", false, {{true, true}}, 1, true, {3, 5, 6}},
        TAddCase{"stopped after a duplicate was noted", false, {{true, false}, {false, false}}, 2,
                 false, {}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(IndexDefinitionsTest, NonUniqueIndexTakesEveryRecord) {
  Create(std::nullopt, {});
  // Names repeat every 7 records and codes every 3, so the 300 records share 21 name and code
  // pairs. Only the record suffix of a non-unique index keeps their keys apart.
  for (int i = 1; i <= 300; ++i) (void)Add({i, "n" + std::to_string(i % 7), i % 3});
  for (int n = 5; n <= 300; n += 11) Remove(n);
  std::vector<std::int32_t> percents;
  cursor_->SetProgressCallback(&percents, [](void* data, std::int32_t percent) {
    static_cast<std::vector<std::int32_t>*>(data)->push_back(percent);
  });
  // The blanks around the name are trimmed before it is stored, which the next check confirms.
  cursor_->AddSecondaryIndex(Definition("  ByCodeName ", {3, 2}, false), false);
  EXPECT_EQ(Table().GetIndexDescriptor(1).Name, "ByCodeName");
  // Code takes 5 bytes, Name 20 + 2 = 22 and the non-unique suffix 4, 31 in all.
  EXPECT_EQ(Table().GetIndexDescriptor(1).KeySize, 5 + 22 + 4);
  EXPECT_EQ(Table().GetIndexDescriptor(1).KeyFieldCount, 2);
  ExpectIndexesMatchModel();
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  // Progress may repeat a value but must not go back.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
}

// Ids are 3, 1, 3 and 2 at physical records 1 to 4. With purge on, record 1 keeps Id 3 and record
// 3 is removed as its duplicate.
TEST_F(IndexDefinitionsTest, AddPrimaryReplacesTheRecordIdPrimary) {
  Create(std::nullopt, {Definition("ByName", {2}, false)});
  for (const TRow& row : std::vector<TRow>{{3, "c", 1}, {1, "a", 2}, {3, "x", 3}, {2, "b", 4}})
    (void)Add(row);
  ASSERT_TRUE(cursor_->HasDefaultPrimaryIndex());
  const std::int32_t pagesBefore = cursor_->GetIndexPageCount();
  // Neither the name nor the non-unique flag given here survives: a primary is stored unnamed and
  // unique.
  cursor_->AddPrimaryIndex(Definition("ignored", {1}, false), true);
  EXPECT_FALSE(cursor_->HasDefaultPrimaryIndex());
  EXPECT_TRUE(Table().GetIndexDescriptor(0).Unique);
  EXPECT_EQ(Table().GetIndexDescriptor(0).Name, "");
  // The model is keyed by physical number, so this drops the fourth-column-free row {3, "x", 3} at
  // record 3, not every row whose Id is 3.
  model_.erase(3);  // Id 3 again
  ExpectIndexesMatchModel();
  // The RecordID primary's page went back to the free chain for the new one.
  EXPECT_EQ(cursor_->GetIndexPageCount(), pagesBefore);
  // A second primary is refused and changes nothing.
  EXPECT_EQ(CodeOf([&] { cursor_->AddPrimaryIndex(Definition("", {3}, true), false); }),
            KORVEL_PRIMARYKEYREDEFINE);
  EXPECT_FALSE(BackupExists());
  ExpectIndexesMatchModel();
}

TEST_F(IndexDefinitionsTest, RefusedDefinitionsChangeNothing) {
  Create(std::nullopt, {Definition("ByName", {2}, false)});
  (void)Add({1, "a", 1});
  struct TRefusal {
    const char* what;
    IndexDescriptor index;
    bool primary;
    ErrorCode code;
    const char* indexName;
  };
  // Name takes 22 bytes, so sixteen of them make 352, above the 337 that a third of a 1024-byte
  // page's payload allows.
  IndexDescriptor wide = Definition("Wide", {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, true);
  IndexDescriptor widePrimary = wide;
  const std::vector<TRefusal> cases = {
      {"key above a third of the page", wide, false, KORVEL_INVALIDKEY, "Wide"},
      {"the primary is named Primary", widePrimary, true, KORVEL_INVALIDKEY, "Primary"},
      {"no key fields", Definition("Empty", {}, true), false, KORVEL_INVALIDKEY, "Empty"},
      {"unknown field", Definition("Bad", {9}, true), false, KORVEL_INVALIDIDXDESC, "Bad"},
      {"name in use", Definition("byname", {3}, true), false, KORVEL_INDEXEXISTS, "byname"},
      {"name required", Definition("  ", {3}, true), false, KORVEL_INDEXNAMEREQUIRED, ""},
      {"bad name", Definition("1st", {3}, true), false, KORVEL_INVALIDINDEXNAME, "1st"},
  };
  for (const TRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Caught here and not through CodeOf, because the index name carried by the error is checked
    // as well as its code.
    try {
      if (c.primary)
        cursor_->AddPrimaryIndex(c.index, false);
      else
        cursor_->AddSecondaryIndex(c.index, false);
      ADD_FAILURE() << "not refused";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code);
      EXPECT_EQ(error.ErrorIndexName(), c.indexName);
    }
    // Checked after every case, so each refusal starts from the same table: one secondary index,
    // the RecordID primary and no backup.
    EXPECT_EQ(Table().GetIndexCount(), 1);
    EXPECT_TRUE(cursor_->HasDefaultPrimaryIndex());
    EXPECT_FALSE(BackupExists());
    ExpectIndexesMatchModel();
  }
}

TEST_F(IndexDefinitionsTest, AddNeedsExclusiveWritableUse) {
  Create(std::nullopt, {});
  auto shared = NewCursor("Claims");
  // The fixture's cursor has to let go of the table before the other one can open it shared.
  cursor_->CloseCursor();
  shared->OpenCursor();
  EXPECT_EQ(CodeOf([&] { shared->AddSecondaryIndex(Definition("ByCode", {3}, true), false); }),
            KORVEL_NEEDEXCLACCESS);
  // No index ByCode exists here, yet the error is about access: the exclusive check comes before
  // the name is looked up.
  EXPECT_EQ(CodeOf([&] { shared->DeleteIndex("ByCode"); }), KORVEL_NEEDEXCLACCESS);
  EXPECT_EQ(CodeOf([&] { shared->DeleteAllIndexes(); }), KORVEL_NEEDEXCLACCESS);
  shared->CloseCursor();
  // Set while the cursor is closed, so that the open below is a read-only one.
  cursor_->SetReadOnly(true);
  cursor_->OpenCursor();
  EXPECT_EQ(CodeOf([&] { cursor_->AddPrimaryIndex(Definition("", {3}, true), false); }),
            KORVEL_OSEACCES);
  EXPECT_EQ(CodeOf([&] { cursor_->DeleteIndex(""); }), KORVEL_OSEACCES);
}

TEST_F(IndexDefinitionsTest, DeleteIndexByNameFreesItsPages) {
  Create(std::nullopt, {Definition("ByName", {2}, false), Definition("ByCode", {3}, false),
                        Definition("ById", {1}, true)});
  for (int i = 1; i <= 200; ++i) (void)Add({i, "name" + std::to_string(i), i % 17});
  // Taken while all three indexes exist; the count must return to this value once ByCode has been
  // deleted and added again.
  const std::int32_t pages = cursor_->GetIndexPageCount();
  EXPECT_EQ(CodeOf([&] { cursor_->DeleteIndex("NoSuch"); }), KORVEL_INVALIDINDEXNAME);
  try {
    cursor_->DeleteIndex("NoSuch");
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorIndexName(), "NoSuch");
  }
  // The name matches after trimming and without regard to case.
  cursor_->DeleteIndex("  bycode ");
  EXPECT_EQ(Table().GetIndexCount(), 2);
  // The indexes behind the deleted one move down a slot: ById goes from 3 to 2. A slot number kept
  // from before the delete may therefore name another index.
  EXPECT_EQ(Table().GetIndexDescriptor(1).Name, "ByName");
  EXPECT_EQ(Table().GetIndexDescriptor(2).Name, "ById");
  EXPECT_FALSE(cursor_->IndexExists("ByCode"));
  ExpectIndexesMatchModel();
  // Its pages are free again: the same index added back fits in them.
  cursor_->AddSecondaryIndex(Definition("ByCode", {3}, false), false);
  EXPECT_EQ(cursor_->GetIndexPageCount(), pages);
  ExpectIndexesMatchModel();
}

TEST_F(IndexDefinitionsTest, DeletingThePrimaryBringsBackRecordIds) {
  Create(Definition("", {1}, true), {Definition("ByCode", {3}, false)});
  for (int i = 1; i <= 120; ++i) (void)Add({i, "n", i % 5});
  // Two neighbouring free slots, which the rebuilt primary must not give keys.
  Remove(40);
  Remove(41);
  ASSERT_FALSE(cursor_->HasDefaultPrimaryIndex());
  {
    // A wrong count is put right by the rebuild.
    cursor_->BeginWriteLock();
    cursor_->SetRecordCount(999);
    cursor_->EndWriteLock();
  }
  // An empty name means the primary. The index count stays 1 because it covers the secondary
  // indexes only, and ByCode remains.
  cursor_->DeleteIndex("");
  EXPECT_TRUE(cursor_->HasDefaultPrimaryIndex());
  EXPECT_EQ(Table().GetIndexCount(), 1);
  ExpectIndexesMatchModel();
}

TEST_F(IndexDefinitionsTest, DeleteAllLeavesRecordIdPrimaryAndFullText) {
  // The last argument gives the table a full-text index, whose descriptor is copied below to show
  // that it comes through unchanged.
  Create(Definition("", {1}, true),
         {Definition("ByName", {2}, false), Definition("ByCode", {3}, true)}, true);
  for (int i = 1; i <= 50; ++i) (void)Add({i, "n" + std::to_string(i), i});
  const IndexDescriptor words = Table().GetIndexDescriptor(kFullTextSlot);
  cursor_->DeleteAllIndexes();
  EXPECT_EQ(Table().GetIndexCount(), 0);
  EXPECT_TRUE(cursor_->HasDefaultPrimaryIndex());
  EXPECT_EQ(Table().GetIndexDescriptor(kFullTextSlot), words);
  ExpectIndexesMatchModel();
  // Again on a table that has only the RecordID primary: its keys stay.
  cursor_->DeleteAllIndexes();
  EXPECT_TRUE(cursor_->HasDefaultPrimaryIndex());
  ExpectIndexesMatchModel();
}

TEST_F(IndexDefinitionsTest, IndexExistsByTrimmedNameIgnoringCase) {
  // One secondary index is enough: the empty name has to find the primary, and "ByCod" shows that
  // a leading part of a name does not match.
  Create(std::nullopt, {Definition("ByCode", {3}, false)});
  struct TName {
    const char* name;
    bool exists;
  };
  for (const TName& c : std::vector<TName>{{"ByCode", true},
                                           {"BYCODE", true},
                                           {"  bycode  ", true},
                                           {"", true},  // the primary
                                           {"ByCod", false},
                                           {"Nope", false}}) {
    EXPECT_EQ(cursor_->IndexExists(c.name), c.exists) << '"' << c.name << '"';
  }
}

TEST_F(IndexDefinitionsTest, ResetDefaultIndexesRefillsTheRecordIdPrimary) {
  Create(Definition("", {3}, true), {}, true);
  // Codes fall as records are appended, from 999 to 920, so the old primary's order is the reverse
  // of RecordID order and its keys could not pass for the new ones.
  for (int i = 1; i <= 80; ++i) (void)Add({i, "n", 1000 - i});
  Remove(7);
  cursor_->ResetDefaultIndexes();
  EXPECT_TRUE(cursor_->HasDefaultPrimaryIndex());
  // A reset drops the full-text index too, whereas DeleteAllIndexes keeps it.
  EXPECT_TRUE(Table().GetIndexDescriptor(kFullTextSlot).IsEmpty());
  ExpectIndexesMatchModel();
}

}  // namespace
}  // namespace korvel::testing
