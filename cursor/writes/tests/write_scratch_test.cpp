// A cursor's record writes keep their key layouts, journal and images from
// one write to the next. Whatever changes the indexes between two writes
// (an index added or deleted, later slots moving down, a rollback reading
// the descriptors again) must be seen by the next write, and a failed write
// must leave nothing behind for the next one.

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cursor/writes/tests/write_fixture.h"
#include "cursor/writes/write_scratch.h"
#include "storage/table/index_file.h"

namespace korvel::testing {
namespace {

IndexDescriptor Definition(const std::string& name, const std::vector<std::int16_t>& fields) {
  IndexDescriptor index;
  index.Name = name;
  index.Unique = false;
  for (std::size_t i = 0; i < fields.size(); ++i) index.FieldNumbers[i] = fields[i];
  return index;
}

class WriteScratchTest : public WriteFixture, public ::testing::Test {
 protected:
  // Secondary indexes the model test adds and deletes (ByCode, unique,
  // stays): each with its key fields.
  struct TOptionalIndex {
    const char* Name;
    std::vector<std::int16_t> Fields;
  };
  static std::vector<TOptionalIndex> OptionalIndexes() {
    return {{"ByName", {2}}, {"ById", {1}}, {"ByCodeName", {3, 2}}};
  }
};

// What kept layouts could miss: an index that did not exist when the cursor
// last wrote, and slots that moved down under it.
TEST_F(WriteScratchTest, AnIndexAddedOrDeletedBetweenWritesIsWrittenRight) {
  CreateWriteTable();
  auto cursor = Open("Claims", true);
  std::map<std::int32_t, TWriteRow> model;
  auto append = [&](const TWriteRow& row) {
    Append(*cursor, row);
    model[TDataCursor::GetRecordID(cursor->CurrentRecord())] = row;
  };
  for (int i = 1; i <= 3; ++i) append({i, "n" + std::to_string(i), i});
  const std::uint64_t before = cursor->Table()->IndexDescriptorsVersion();

  // Added: slot 3 gets the key of the next append, as of every earlier row.
  cursor->AddSecondaryIndex(Definition("ById", {1}), false);
  EXPECT_NE(cursor->Table()->IndexDescriptorsVersion(), before);
  ASSERT_EQ(cursor->Table()->GetIndexCount(), 3);
  append({4, "n4", 4});
  EXPECT_EQ(Leaves(*cursor, 3).size(), 4u);
  ExpectTableMatches(*cursor, model);

  // Deleted below it: ById moves down to slot 2, where ByName's layout was.
  cursor->DeleteIndex("ByName");
  ASSERT_EQ(cursor->Table()->GetIndexCount(), 2);
  append({5, "n5", 5});
  ExpectTableMatches(*cursor, model);
  // A modify and a delete on the moved slot.
  cursor->SetIndexNumber(kNaturalOrderSlot);
  cursor->GotoPhysicalRecord(2);
  std::vector<std::uint8_t> row = ReadForEdit(*cursor);
  ASSERT_EQ(RowOf(*cursor, row.data()), (TWriteRow{2, "n2", 2}));
  const TWriteRow changed{42, "n2", 2};
  auto buffer = Buffer(*cursor, changed);
  cursor->ModifyRecord(buffer.data(), true, false, true);
  model[TDataCursor::GetRecordID(row.data())] = changed;
  ExpectTableMatches(*cursor, model);
  cursor->GotoPhysicalRecord(1);
  row = ReadForEdit(*cursor);
  cursor->DeleteRecord(row.data(), true);
  model.erase(TDataCursor::GetRecordID(row.data()));
  ExpectTableMatches(*cursor, model);
}

// Nothing that only writes records moves the descriptors' version: the
// layouts are made once for many writes.
TEST_F(WriteScratchTest, PlainWritesKeepTheDescriptorsVersionAndTheLayouts) {
  CreateWriteTable();
  auto cursor = Open("Claims", true);
  Append(*cursor, {1, "a", 1});
  const std::uint64_t version = cursor->Table()->IndexDescriptorsVersion();
  for (int i = 2; i <= 20; ++i) Append(*cursor, {i, "a", i});
  directory_->StartTransaction(false);
  Append(*cursor, {21, "a", 21});
  directory_->CommitTransaction(false, true, false);
  EXPECT_EQ(cursor->Table()->IndexDescriptorsVersion(), version);
  // Reading the descriptors again moves it, even when they are the same.
  cursor->Table()->ResetIndexHeader();
  EXPECT_NE(cursor->Table()->IndexDescriptorsVersion(), version);
  // Two index files never share a version.
  CreateWriteTable("Second");
  auto second = Open("Second", true);
  EXPECT_NE(second->Table()->IndexDescriptorsVersion(),
            cursor->Table()->IndexDescriptorsVersion());
}

// A lease of a leased scratch is a scratch of its own; a released one holds
// no journal, whatever the write left in it.
TEST_F(WriteScratchTest, ALeaseInsideALeaseGetsItsOwnScratch) {
  CreateWriteTable();
  auto cursor = Open();
  TWriteScratch* first = nullptr;
  {
    TWriteScratchLease outer(*cursor);
    first = &*outer;
    outer->Undo.AddEntry("index key", 1, 0, 7, std::vector<std::uint8_t>{1, 2, 3});
    {
      TWriteScratchLease inner(*cursor);
      EXPECT_NE(&*inner, first);
      EXPECT_EQ(inner->Undo.Size(), 0u);
    }
    EXPECT_EQ(outer->Undo.Size(), 1u);
    EXPECT_NO_THROW(outer->CheckInvariants());
  }
  EXPECT_FALSE(first->Leased);
  EXPECT_EQ(first->Undo.Size(), 0u);
  EXPECT_NO_THROW(first->CheckInvariants());
  // The cursor keeps the same scratch for the next write.
  TWriteScratchLease again(*cursor);
  EXPECT_EQ(&*again, first);
}

TEST_F(WriteScratchTest, CheckInvariantsRefusesALeftOverJournal) {
  CreateWriteTable();
  auto cursor = Open();
  TWriteScratch scratch(*cursor);
  scratch.Undo.AddEntry("index key", 1, 0, 7);
  EXPECT_THROW(scratch.CheckInvariants(), std::logic_error);
  scratch.Leased = true;
  EXPECT_NO_THROW(scratch.CheckInvariants());
}

// A modify leaves each slot's old and new key in the scratch as pairs; a
// store that does not split into pairs is refused.
TEST_F(WriteScratchTest, ModifyKeysLieInPairsAndBrokenStoresAreRefused) {
  CreateWriteTable();
  auto cursor = Open();
  cursor->SetIndexName("ByCode");
  Append(*cursor, {1, "a", 10});
  auto buffer = Buffer(*cursor, {2, "b", 11});
  (void)ReadForEdit(*cursor);
  cursor->ModifyRecord(buffer.data(), true, false, true);
  TWriteScratchLease lease(*cursor);
  EXPECT_NO_THROW(lease->CheckInvariants());
  ASSERT_EQ(lease->KeyAt.size(), static_cast<std::size_t>(cursor->Table()->GetIndexCount()) + 2);
  struct TCase {
    const char* Name;
    std::vector<std::size_t> At;
    std::size_t Bytes;
  };
  const TCase cases[] = {
      {"no keys", {}, 0},
      {"one pair", {0, 8}, 8},
      {"not from 0", {2, 8}, 8},
      {"short of the store", {0, 8}, 10},
      {"an odd pair", {0, 3, 8}, 8},
      {"falling starts", {0, 8, 4}, 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWriteScratch scratch(*cursor);
    scratch.KeyAt = c.At;
    scratch.KeyBytes.assign(c.Bytes, 0);
    const bool good = c.At.empty() || std::string(c.Name) == "one pair";
    if (good)
      EXPECT_NO_THROW(scratch.CheckInvariants());
    else
      EXPECT_THROW(scratch.CheckInvariants(), std::logic_error);
  }
}

// Random appends, modifies and deletes (unique violations included), index
// additions and deletions, transactions committed and rolled back, all
// through one cursor: after every step every index holds exactly the model's
// rows with keys built afresh.
TEST_F(WriteScratchTest, RandomWritesAndIndexChangesKeepEveryIndexEqualToTheModel) {
  CreateWriteTable();
  auto cursor = Open("Claims", true);
  std::mt19937 random(3607);
  std::map<std::int32_t, TWriteRow> model;
  std::map<std::int32_t, std::int32_t> slotOf;  // RecordID -> slot
  std::map<std::int32_t, TWriteRow> committedModel;
  std::map<std::int32_t, std::int32_t> committedSlots;
  std::vector<bool> present = {true, false, false};  // of OptionalIndexes()
  bool inTransaction = false;
  int violations = 0;
  int rollbacks = 0;
  int indexChanges = 0;
  for (int step = 0; step < 160; ++step) {
    const int op = static_cast<int>(random() % 20);
    if (op == 0 && !inTransaction) {
      // An index added or deleted (never inside a transaction: adding one
      // commits it first).
      const std::size_t which = random() % present.size();
      const TOptionalIndex index = OptionalIndexes()[which];
      if (present[which]) {
        cursor->DeleteIndex(index.Name);
      } else {
        cursor->AddSecondaryIndex(Definition(index.Name, index.Fields), false);
      }
      present[which] = !present[which];
      cursor->SetIndexNumber(kNaturalOrderSlot);
      ++indexChanges;
    } else if (op == 1 && !inTransaction) {
      directory_->StartTransaction(false);
      inTransaction = true;
    } else if (op == 2 && inTransaction) {
      directory_->CommitTransaction(false, true, false);
      inTransaction = false;
    } else if (op == 3 && inTransaction) {
      directory_->RollbackTransaction(false);
      inTransaction = false;
      model = committedModel;
      slotOf = committedSlots;
      ++rollbacks;
    } else {
      const TWriteRow row{static_cast<std::int32_t>(random() % 1000),
                          "n" + std::to_string(random() % 25),
                          static_cast<std::int32_t>(random() % 90)};
      if (op < 11 || model.empty()) {
        bool duplicate = false;
        for (const auto& [id, r] : model) duplicate = duplicate || r.Code == row.Code;
        auto buffer = Buffer(*cursor, row);
        const ErrorCode code =
            CodeOf([&] { cursor->AppendRecord(buffer.data(), true, false, false, false, true); });
        if (duplicate) {
          ASSERT_EQ(code, KORVEL_KEYVIOL) << "step " << step;
          ++violations;
        } else {
          ASSERT_EQ(code, KORVEL_NONE) << "step " << step;
          const std::int32_t id = TDataCursor::GetRecordID(cursor->CurrentRecord());
          model[id] = row;
          slotOf[id] = TDataCursor::GetRecordLink(buffer.data());
        }
      } else {
        auto it = model.begin();
        std::advance(it, static_cast<long>(random() % model.size()));
        const std::int32_t id = it->first;
        cursor->SetIndexNumber(kNaturalOrderSlot);
        cursor->GotoPhysicalRecord(slotOf[id]);
        std::vector<std::uint8_t> current = ReadForEdit(*cursor);
        ASSERT_EQ(TDataCursor::GetRecordID(current.data()), id);
        if (op < 17) {
          bool clash = false;
          for (const auto& [other, r] : model) clash = clash || (other != id && r.Code == row.Code);
          auto buffer = Buffer(*cursor, row);
          const ErrorCode code =
              CodeOf([&] { cursor->ModifyRecord(buffer.data(), true, false, true); });
          if (clash) {
            ASSERT_EQ(code, KORVEL_KEYVIOL) << "step " << step;
            ++violations;
            cursor->CancelRecord();
          } else {
            ASSERT_EQ(code, KORVEL_NONE) << "step " << step;
            model[id] = row;
          }
        } else {
          cursor->DeleteRecord(current.data(), true);
          model.erase(id);
          slotOf.erase(id);
        }
      }
    }
    ExpectTableMatches(*cursor, model);
    if (HasFailure()) FAIL() << "step " << step;
    if (!inTransaction) {
      committedModel = model;
      committedSlots = slotOf;
    }
  }
  if (inTransaction) directory_->CommitTransaction(false, true, false);
  cursor.reset();
  auto fresh = Open("Claims", true);
  ExpectTableMatches(*fresh, model);
  EXPECT_GT(violations, 0);
  EXPECT_GT(rollbacks, 0);
  EXPECT_GT(indexChanges, 2);
}

}  // namespace
}  // namespace korvel::testing
