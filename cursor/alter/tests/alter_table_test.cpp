// Structure changes end to end: each path with its backups, the data-loss
// questions and their answers, a stop at any question, a failed move at
// any step of the swap, and the auto-increment counter.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/alter/alter_loss.h"
#include "cursor/alter/tests/alter_table_fixture.h"
#include "storage/session/table_swap.h"

namespace korvel {
namespace {

using testing::AlterTableFixture;
using testing::CodeOf;
using testing::MakeField;
using testing::TClaimRow;
using testing::TLossAnswers;

class AlterTableTest : public AlterTableFixture {
 protected:
  // Without answers no callback is set at all, which is a case of its own and not the same as a
  // callback that continues.
  void Alter(const TAlterTableInput& input, TLossAnswers* answers = nullptr) {
    auto cursor = Cursor();
    if (answers != nullptr) cursor->SetDataLossCallback(answers, &TLossAnswers::Routine);
    cursor->AlterTable(input);
  }
  // The first record (physical order: Id order) of each amount.
  std::map<std::int32_t, TClaimRow> FirstOfEachAmount() const {
    // Walking by Id matches physical order only for a table fresh from Fill, where rows were
    // appended in Id order. Amounts 4, 7, 4 in Ids 1, 2, 3 keep Ids 1 and 2.
    std::map<std::int32_t, TClaimRow> kept;
    std::set<std::int32_t> seen;
    for (const auto& [id, row] : model_) {
      if (seen.insert(row.Amount).second) kept[id] = row;
    }
    return kept;
  }
  void ExpectNoBackups() {
    for (const char* name : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) {
      EXPECT_FALSE(FileThere(name)) << name;
    }
  }
};

TEST_F(AlterTableTest, ADescriptionChangeWritesOnlyHeadersAndDescriptors) {
  Fill();
  const std::string index = Bytes("Claim.idx");
  const std::string blobs = Bytes("Claim.blb");
  const std::string data = Bytes("Claim.dat");
  TAlterTableInput input = Unchanged();
  input.Table.Fields[1].Description = "who made the claim";
  // The field gets a new name but keeps its number, 3. The index refers to fields by number, so
  // its keys stay valid and its file need not change.
  input.Table.Fields[2].Name = "Sum";
  input.Table.Description = "claims, renamed";
  input.Table.UserMajorVersion = 3;
  TLossAnswers answers;
  Alter(input, &answers);

  EXPECT_TRUE(answers.Calls.empty());
  EXPECT_EQ(Bytes("Claim.idx"), index) << "no key was touched";
  EXPECT_EQ(Bytes("Claim.blb"), blobs);
  const std::string after = Bytes("Claim.dat");
  // 512 + 768 * 4 = 3584, with one block of 768 for each of the four fields. Bytes from there on
  // must be the same after the change, and the bytes before must differ.
  const std::size_t records = 512 + 768 * 4;
  ASSERT_EQ(after.size(), data.size());
  EXPECT_EQ(after.substr(records), data.substr(records)) << "no record was touched";
  EXPECT_NE(after.substr(0, records), data.substr(0, records));
  ExpectNoBackups();

  auto cursor = Cursor();
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetFieldDef(2).Descriptor.Description, "who made the claim");
  EXPECT_EQ(cursor->GetFieldDef(3).Descriptor.Name, "Sum");
  EXPECT_EQ(cursor->GetDescription(), "claims, renamed");
  EXPECT_EQ(cursor->GetUserMajorVersion(), 3);
  cursor->CloseCursor();
}

// Fill leaves 48 rows with at most ten amounts, so at least 38 questions are asked. Going on each
// time keeps the first record of each amount and removes the rest.
TEST_F(AlterTableTest, AUniqueIndexOverRepeatedValuesAsksForEachAndPurgesAfterThePass) {
  for (const bool noBackup : {false, true}) {
    SCOPED_TRACE(noBackup ? "no backup" : "backup");
    Fill();
    TAlterTableInput input = Unchanged();
    input.NoBackup = noBackup;
    input.Table.SecondaryCount = 2;
    input.Table.Indexes[2].Name = "OneOfEach";
    input.Table.Indexes[2].FieldNumbers[0] = testing::kClaimAmount;
    input.Table.Indexes[2].Unique = true;
    TLossAnswers answers;
    Alter(input, &answers);

    // model_ still holds the rows from before the change, so the survivors can be worked out after
    // the alter.
    const auto kept = FirstOfEachAmount();
    ASSERT_EQ(answers.Calls.size(), model_.size() - kept.size());
    for (const auto& [cause, text] : answers.Calls) {
      EXPECT_EQ(cause, kLossKeyViolation);
      EXPECT_EQ(text, "OneOfEach");
    }
    ExpectTable(kept);
    // Only the index file gets a backup on this path, although records are removed from the data
    // file too.
    EXPECT_EQ(FileThere("Claim.ibk"), !noBackup);
    EXPECT_FALSE(FileThere("Claim.dbk"));
    auto cursor = Cursor();
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 2);
    EXPECT_TRUE(cursor->IndexExists("OneOfEach"));
    cursor->CloseCursor();
    Cursor()->DeleteTable();
    // The second pass expects no .ibk, so the one left by the first pass has to go.
    std::remove(dir_.file("Claim.ibk").c_str());
  }
}

// A stop at the k-th question leaves every record, key, word and BLOB as
// it was: nothing was purged, and the index file is the copy put back.
TEST_F(AlterTableTest, AStopAtAnyQuestionOfARebuildLeavesTheTableAsItWas) {
  for (std::size_t k = 1; k <= 4; ++k) {
    SCOPED_TRACE("stop at question " + std::to_string(k));
    Fill();
    const std::string data = Bytes("Claim.dat");
    const std::string blobs = Bytes("Claim.blb");
    TAlterTableInput input = Unchanged();
    // A new unique index, the old one dropped, and other stop words.
    input.Table.Indexes[1].Name = "OneOfEach";
    input.Table.Indexes[1].Unique = true;
    input.StopWordsGiven = true;
    input.StopWords = {"red"};
    TLossAnswers answers;
    // Answers 1 to k - 1 continue and the k-th stops, so exactly k questions must be asked. For k
    // = 1 the only answer is the stop.
    answers.Answers.assign(k, {});
    answers.Answers.back().ContinueOn = false;
    Alter(input, &answers);
    EXPECT_EQ(answers.Calls.size(), k);
    ExpectTable(model_);
    EXPECT_EQ(Bytes("Claim.dat"), data);
    EXPECT_EQ(Bytes("Claim.blb"), blobs);
    // NoBackup is not set here; even so a stopped change may leave no backup file behind.
    ExpectNoBackups();
    auto cursor = Cursor();
    cursor->OpenCursor();
    EXPECT_TRUE(cursor->IndexExists("ByAmount"));
    EXPECT_FALSE(cursor->IndexExists("OneOfEach"));
    // The default list has 22 words. A count of 1 would mean that the given list stayed in place
    // after the stop.
    EXPECT_EQ(cursor->GetTextIndexStopWords().Count(), 22);
    cursor->CloseCursor();
  }
}

// Any failure in the middle of the work (here: the callback itself fails
// at its k-th question) leaves the table as it was and nothing behind.
TEST_F(AlterTableTest, AFailureMidwayLeavesTheTableAsItWas) {
  // Leaves both flags as the engine set them, so the questions before the K-th continue, and the
  // K-th throws instead of answering.
  struct TThrowAt {
    std::size_t K = 0;
    std::size_t Asked = 0;
    static void Routine(void* data, std::int32_t, const std::string&, bool&, bool&) {
      auto* self = static_cast<TThrowAt*>(data);
      if (++self->Asked == self->K) throw std::runtime_error("callback failed");
    }
  };
  for (const bool copy : {false, true}) {
    for (std::size_t k = 1; k <= 3; ++k) {
      SCOPED_TRACE(std::string(copy ? "copy" : "rebuild") + ", failure at question " +
                   std::to_string(k));
      // 24 rows remain over at most ten amounts, so at least 14 questions would come up and the
      // third is sure to be reached.
      Fill(30);
      const std::string data = Bytes("Claim.dat");
      const std::string index = Bytes("Claim.idx");
      const std::string blobs = Bytes("Claim.blb");
      TAlterTableInput input = Unchanged();
      input.Table.Indexes[1].Name = "OneOfEach";
      input.Table.Indexes[1].Unique = true;
      // A new index page size forces a full copy; without it the same input only rebuilds the
      // index. Both paths must clean up after the exception.
      if (copy) input.Table.IndexPageSize = 8192;
      TThrowAt thrower;
      thrower.K = k;
      auto cursor = Cursor();
      cursor->SetDataLossCallback(&thrower, &TThrowAt::Routine);
      // The callback's own exception must come out of AlterTable with its type unchanged.
      EXPECT_THROW(cursor->AlterTable(input), std::runtime_error);
      // The cursor has to be closed by the failure itself, as the checks below open the table
      // exclusively with other cursors.
      EXPECT_FALSE(cursor->IsOpen());
      EXPECT_EQ(Bytes("Claim.dat"), data);
      EXPECT_EQ(Bytes("Claim.idx"), index);
      EXPECT_EQ(Bytes("Claim.blb"), blobs);
      EXPECT_EQ(Tables(), std::vector<std::string>{"Claim"});
      ExpectNoBackups();
      ExpectTable(model_);
    }
  }
}

// The primary index rebuilt: over another field, then the RecordID
// default, then back; the other indexes keep their keys throughout.
TEST_F(AlterTableTest, ThePrimaryIndexIsRebuiltLikeAnyOther) {
  // The table is filled once, outside the loop, so each pass starts from the index the pass before
  // it built. The last pass returns from the RecordID default to Id.
  Fill();
  for (const std::int16_t key : {std::int16_t{testing::kClaimName}, std::int16_t{0},
                                 std::int16_t{testing::kClaimId}}) {
    SCOPED_TRACE("primary key field " + std::to_string(key));
    TAlterTableInput input = Unchanged();
    input.Table.Indexes[0] = {};
    // Field number 0 means that no field is named, which gives the default primary index on
    // RecordID.
    input.Table.Indexes[0].FieldNumbers[0] = key;
    input.Table.Indexes[0].Unique = true;
    input.NoBackup = true;
    TLossAnswers answers;
    Alter(input, &answers);
    // Names are "N" plus the Id and so all different; the unique index over Name finds no repeated
    // key to ask about.
    EXPECT_TRUE(answers.Calls.empty());
    ExpectTable(model_);
    auto cursor = Cursor();
    cursor->OpenCursor();
    EXPECT_EQ(cursor->HasDefaultPrimaryIndex(), key == 0);
    cursor->CloseCursor();
    ExpectNoBackups();
  }
}

// The records, their hashes and the other indexes must come through untouched, while the full-text
// index loses exactly the keys of the two new stop words.
TEST_F(AlterTableTest, NewStopWordsRebuildTheWordsOnly) {
  Fill();
  TAlterTableInput input = Unchanged();
  input.StopWordsGiven = true;
  input.StopWords = {"cat", "fox"};
  std::vector<std::int32_t> progress;
  {
    auto cursor = Cursor();
    // A lambda without captures can serve as a plain function pointer; the vector reaches it
    // through the data argument.
    cursor->SetProgressCallback(&progress, [](void* data, std::int32_t percent) {
      static_cast<std::vector<std::int32_t>*>(data)->push_back(percent);
    });
    cursor->AlterTable(input);
  }
  // Has to be a fatal check, because calling back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  auto words = ModelWords(model_);
  for (auto it = words.begin(); it != words.end();) {
    // ModelWords holds upper case, so the stop words given as "cat" and "fox" are compared as
    // "CAT" and "FOX".
    it = (it->first == "CAT" || it->first == "FOX") ? words.erase(it) : std::next(it);
  }
  auto cursor = Cursor();
  cursor->OpenCursor();
  EXPECT_EQ(Rows(*cursor), model_);
  EXPECT_EQ(WordKeys(*cursor), words);
  EXPECT_EQ(cursor->GetTextIndexStopWords().Count(), 2);
  ExpectIndexesWhole(*cursor);
  cursor->CloseCursor();
  EXPECT_TRUE(FileThere("Claim.ibk"));
}

TEST_F(AlterTableTest, AFullCopyLeavesBackupsAndKeepsRecordIDsAndHashes) {
  for (const bool noBackup : {false, true}) {
    SCOPED_TRACE(noBackup ? "no backup" : "backup");
    // Clears the backups of the pass before; otherwise the pass without backups would find them
    // and fail.
    for (const char* name : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) std::remove(dir_.file(name).c_str());
    Fill();
    std::int32_t nextRecordID = 0;
    {
      auto cursor = Cursor();
      cursor->OpenCursor();
      // Fill deletes the last row it appended, Id 60, so the counter cannot be worked out from the
      // rows that remain. The copy has to carry it over.
      nextRecordID = cursor->GetNextRecordID();
      cursor->CloseCursor();
    }
    TAlterTableInput input = Unchanged();
    input.NoBackup = noBackup;
    input.Table.IndexPageSize = 8190;  // rounded up to 8192
    TLossAnswers answers;
    std::vector<std::int32_t> progress;
    {
      auto cursor = Cursor();
      cursor->SetDataLossCallback(&answers, &TLossAnswers::Routine);
      cursor->SetProgressCallback(&progress, [](void* data, std::int32_t percent) {
        static_cast<std::vector<std::int32_t>*>(data)->push_back(percent);
      });
      cursor->AlterTable(input);
    }
    EXPECT_TRUE(answers.Calls.empty());
    // A single final 100 would not do: the copy must also report on its way.
    ASSERT_GT(progress.size(), 2u) << "progress while copying";
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
    ExpectTable(model_);
    for (const char* name : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) {
      EXPECT_EQ(FileThere(name), !noBackup) << name;
    }
    EXPECT_EQ(Tables(), std::vector<std::string>{"Claim"}) << "no temporary table is left";
    auto cursor = Cursor();
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetIndexPageSize(), 8192);
    EXPECT_EQ(cursor->GetNextRecordID(), nextRecordID);
    // A copy writes the 48 live records only, so none of the slots freed by Fill remain and both
    // counts agree.
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), cursor->GetRecordCount()) << "free slots gone";
    cursor->CloseCursor();
  }
}

// A new BLOB block size alone is a full copy: every BLOB is written again in
// blocks of the new size (rounded up to 8), the old files kept as backups.
TEST_F(AlterTableTest, ANewBlobBlockSizeCopiesEveryBlob) {
  for (const char* name : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) std::remove(dir_.file(name).c_str());
  Fill();
  TAlterTableInput input = Unchanged();
  input.Table.BlobBlockSize = 130;  // rounded up to 136
  Cursor()->AlterTable(input);
  ExpectTable(model_);
  for (const char* name : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) EXPECT_TRUE(FileThere(name)) << name;
  auto cursor = Cursor();
  cursor->OpenCursor();
  // 130 is not a multiple of 8; the next one is 17 * 8 = 136.
  EXPECT_EQ(cursor->GetBlobBlockSize(), 136);
  cursor->CloseCursor();
}

// Dropping a field asks cause 3 for every record; the stop-asking flag ends
// the questions and its continue answer holds; no callback continues.
TEST_F(AlterTableTest, ADroppedFieldIsAskedForEachRecordUntilTheQuestionsStop) {
  struct TCase {
    const char* Name;
    bool Callback;
    std::vector<TLossAnswers::TAnswer> Answers;
    std::size_t Questions;  // 0: one per record
    bool Dropped;
  };
  // In the second case the third answer would stop the change. It is there to show that no third
  // question is asked after the second answer ended the questions. In the third case the second
  // answer ends them with a stop, which must hold for the whole change.
  const std::vector<TCase> cases = {
      {"every record asked", true, {{true, false}}, 0, true},
      {"stop asking, go on", true, {{true, false}, {true, true}, {false, false}}, 2, true},
      {"stop asking, stop", true, {{true, false}, {false, true}}, 2, false},
      {"no callback", false, {}, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Fill();
    TAlterTableInput input = Unchanged();
    input.Table.Fields.pop_back();
    // The full-text index is over Notes, field 4, which no longer exists in the new definition, so
    // its slot is emptied along with the field.
    input.Table.Indexes[kFullTextSlot] = {};
    TLossAnswers answers;
    // The case without a callback has no answers; the default one then stays, since the script may
    // not be empty.
    if (!c.Answers.empty()) answers.Answers = c.Answers;
    Alter(input, c.Callback ? &answers : nullptr);
    if (c.Callback) {
      EXPECT_EQ(answers.Calls.size(), c.Questions == 0 ? model_.size() : c.Questions);
      for (const auto& [cause, text] : answers.Calls) {
        EXPECT_EQ(cause, kLossFieldDropped);
        EXPECT_EQ(text, "Notes");
      }
    }
    if (c.Dropped) {
      auto expected = model_;
      for (auto& [id, row] : expected) row.Notes.clear();
      auto cursor = Cursor();
      cursor->OpenCursor();
      EXPECT_EQ(cursor->FieldCount(), 3);
      auto rows = Rows(*cursor);
      // The hash depends on the definition, so it differs once a field is gone. Rows has already
      // compared it with the one computed from the record, and copying the old value takes it out
      // of this comparison.
      for (auto& [id, row] : rows) row.Hash = expected[id].Hash;
      EXPECT_EQ(rows, expected);
      ExpectIndexesWhole(*cursor);
      cursor->CloseCursor();
    } else {
      ExpectTable(model_);
      ExpectNoBackups();
    }
    EXPECT_EQ(Tables(), std::vector<std::string>{"Claim"});
    // The next case may check that no backup exists, so those of a completed change are removed
    // here.
    for (const char* name : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) std::remove(dir_.file(name).c_str());
  }
}

// A string that becomes an integer: each value that is no number is asked
// with cause 4 and left at the new field's default (none: NULL).
TEST_F(AlterTableTest, AValueThatDoesNotConvertIsAskedAndLeftAtTheDefault) {
  // Each third Id gets a name that is a number: Id 6 is "60", Id 7 is "N7".
  Fill(40, 7, [](std::int32_t id) {
    return id % 3 == 0 ? std::to_string(id * 10) : "N" + std::to_string(id);
  });
  TAlterTableInput input = Unchanged();
  input.Table.Fields[1] = MakeField(testing::kClaimName, "Name", field_type::kInteger);
  TLossAnswers answers;
  Alter(input, &answers);
  std::size_t words = 0;
  auto expected = model_;
  for (auto& [id, row] : expected) {
    // "N7" does not convert, costs a question and becomes NULL, which Get shows as "<null>". "60"
    // becomes the integer 60, which Get writes out as "60" again, so those names stay as they are.
    // Of the 32 rows left by Fill, 21 are asked about.
    if (id % 3 != 0) {
      ++words;
      row.Name = "<null>";
    }
  }
  ASSERT_EQ(answers.Calls.size(), words);
  for (const auto& [cause, text] : answers.Calls) {
    EXPECT_EQ(cause, kLossConversion);
    EXPECT_EQ(text, "Name");
  }
  auto cursor = Cursor();
  cursor->OpenCursor();
  auto rows = Rows(*cursor);
  for (auto& [id, row] : rows) row.Hash = expected[id].Hash;
  EXPECT_EQ(rows, expected);
  ExpectIndexesWhole(*cursor);
  EXPECT_EQ(WordKeys(*cursor), ModelWords(expected));
  cursor->CloseCursor();
  EXPECT_TRUE(FileThere("Claim.dbk"));
  EXPECT_TRUE(FileThere("Claim.bbk"));
}

// Required values, and a minimum that some values break (cause 2), a new
// unique index they break (cause 1): the records are left out.
TEST_F(AlterTableTest, ACopyLeavesOutRecordsTheNewChecksRefuse) {
  Fill();
  TAlterTableInput input = Unchanged();
  // The limit is given as text. Amounts 0, 1 and 2 fall below it, so at most seven rows, one for
  // each amount from 3 to 9, can survive.
  input.Table.Fields[2].MinValue = "3";
  input.Table.SecondaryCount = 2;
  input.Table.Indexes[2].Name = "OneOfEach";
  input.Table.Indexes[2].FieldNumbers[0] = testing::kClaimAmount;
  input.Table.Indexes[2].Unique = true;
  TLossAnswers answers;
  Alter(input, &answers);
  std::map<std::int32_t, TClaimRow> kept;
  std::set<std::int32_t> seen;
  std::size_t below = 0;
  std::size_t repeated = 0;
  for (const auto& [id, row] : model_) {
    // The value check comes first: a record refused for its amount must not count as the first
    // holder of a key. Amounts 2, 5, 5 give one value question, one key question and one kept row.
    if (row.Amount < 3) {
      ++below;
    } else if (!seen.insert(row.Amount).second) {
      ++repeated;
    } else {
      kept[id] = row;
    }
  }
  std::size_t checks = 0;
  std::size_t keys = 0;
  for (const auto& [cause, text] : answers.Calls) {
    // The two kinds of question are told apart by cause and only counted, so the test does not
    // depend on how they are mixed.
    if (cause == kLossValueCheck) {
      ++checks;
      EXPECT_EQ(text, "Amount");
    } else {
      EXPECT_EQ(cause, kLossKeyViolation);
      EXPECT_EQ(text, "OneOfEach");
      ++keys;
    }
  }
  EXPECT_EQ(checks, below);
  EXPECT_EQ(keys, repeated);
  ExpectTable(kept);
}

// A failed move at each step of the swap: before the new files are in
// place the old table comes back whole; after it, the new one is whole.
TEST_F(AlterTableTest, AFailedMoveAtAnyStepLeavesOneWholeTable) {
  TAlterTableInput input = Unchanged();
  input.Table.IndexPageSize = 8192;
  // Kept so that directory_ can be put back after the in-memory round; the fixture's destructor
  // closes whatever it points to.
  TDataDirectory* onDisk = directory_;
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "in-memory database" : "on disk");
    if (memory) directory_ = &session_->OpenDirectory("Memory", "", false, false, 0);
    // One run to learn the moves, and which of them puts the new data file
    // under the table's name.
    std::vector<std::pair<std::string, std::string>> moves;
    Fill(30);
    // Called for each move with both names. Returning KORVEL_NONE lets the move go ahead, so this
    // run completes normally while it records the list.
    SetTableSwapMoveHookForTesting([&](const std::string& from, const std::string& to) {
      moves.emplace_back(from, to);
      return KORVEL_NONE;
    });
    Alter(input);
    SetTableSwapMoveHookForTesting({});
    if (memory) {
      // An in-memory database keeps no backup files, although the input does not turn them off.
      for (const char* name : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) {
        EXPECT_FALSE(GetFileRegistry(engine_, true).FileExists(directory_->Path() + name)) << name;
      }
    }
    const auto total = static_cast<int>(moves.size());
    ASSERT_GE(total, 6);
    int newInPlace = 0;
    for (int m = 0; m < total; ++m) {
      const std::string& to = moves[static_cast<std::size_t>(m)].second;
      // The length test keeps the subtraction from wrapping round; 9 is the length of "Claim.dat".
      // The position is stored counted from 1, like k below: a match at m = 3 gives 4.
      if (to.size() >= 9 && to.compare(to.size() - 9, 9, "Claim.dat") == 0) newInPlace = m + 1;
    }
    ASSERT_GT(newInPlace, 0);
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE("move " + std::to_string(k) + " of " + std::to_string(total));
      for (const char* name : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) {
        std::remove(dir_.file(name).c_str());
      }
      Fill(30);
      int call = 0;
      SetTableSwapMoveHookForTesting([&](const std::string&, const std::string&) {
        // Exactly one call fails, the k-th; the calls after it succeed.
        return ++call == k ? KORVEL_WRITEERR : KORVEL_NONE;
      });
      const ErrorCode code = CodeOf([&] { Alter(input); });
      // The hook lives outside this block but holds references to call and k, so it must be
      // cleared before they go out of scope and before the table is used again.
      SetTableSwapMoveHookForTesting({});
      // An error is reported even when the failure came late enough for the new table to stay.
      EXPECT_NE(code, KORVEL_NONE);
      auto cursor = Cursor();
      cursor->OpenCursor();
      // Until the new data file has the name, the old table is back.
      EXPECT_EQ(cursor->GetIndexPageSize(), k <= newInPlace ? 4096 : 8192);
      cursor->CloseCursor();
      ExpectTable(model_);
      // Leaves only the inner loop, so the in-memory directory is still closed and directory_ is
      // still put back.
      if (HasFailure()) break;
    }
    if (memory) session_->CloseDirectory(directory_, true);
    directory_ = onDisk;
  }
}

TEST_F(AlterTableTest, TheChecksComeBeforeAnyFileChanges) {
  Fill(20);
  const std::string data = Bytes("Claim.dat");
  const std::string index = Bytes("Claim.idx");
  TAlterTableInput changed = Unchanged();
  // Accepted, this would be a full copy. The invalid inputs below build on it, so an input let
  // through by mistake would change the files and be noticed.
  changed.Table.IndexPageSize = 8192;
  {
    auto open = Cursor();
    open->OpenCursor();
    EXPECT_EQ(CodeOf([&] { open->AlterTable(changed); }), KORVEL_TABLEOPEN);
    open->CloseCursor();
  }
  // The cursor is closed but not exclusive, and that alone is enough to refuse the change.
  EXPECT_EQ(CodeOf([&] { Cursor(false)->AlterTable(changed); }), KORVEL_NEEDEXCLACCESS);
  {
    auto readOnly = Cursor();
    readOnly->SetReadOnly(true);
    EXPECT_EQ(CodeOf([&] { readOnly->AlterTable(changed); }), KORVEL_OSEACCES);
  }
  TAlterTableInput twice = changed;
  twice.Table.Fields[2].Name = "Name";
  EXPECT_NE(CodeOf([&] { Alter(twice); }), KORVEL_NONE);
  TAlterTableInput badBlock = changed;
  badBlock.Table.BlobBlockSize = 40;
  EXPECT_NE(CodeOf([&] { Alter(badBlock); }), KORVEL_NONE);
  TAlterTableInput badKey = changed;
  // The table has four fields, so an index over field 9 points at nothing.
  badKey.Table.Indexes[1].FieldNumbers[0] = 9;
  EXPECT_NE(CodeOf([&] { Alter(badKey); }), KORVEL_NONE);
  EXPECT_EQ(Bytes("Claim.dat"), data);
  EXPECT_EQ(Bytes("Claim.idx"), index);
  EXPECT_EQ(Tables(), std::vector<std::string>{"Claim"});
  ExpectNoBackups();
}

// Seq(No auto-increment, Label): values 1..10 issued, the highest three
// deleted. Whatever the path and the given value, the next one is above
// every value issued before.
TEST_F(AlterTableTest, AutoIncrementValuesAreNeverIssuedTwice) {
  struct TCase {
    const char* Name;
    std::int32_t Given;
    bool FullCopy;
    // The larger of 10 and Given, plus 1: keeping gives 11, a lower 5 gives 11, and 40 gives 41.
    // The highest live value is 7, so a counter taken from the rows would give 8.
    std::int32_t Next;
  };
  const std::vector<TCase> cases = {
      {"copy, keep", -1, true, 11},      {"copy, lower", 5, true, 11},
      {"copy, higher", 40, true, 41},    {"definitions, keep", -1, false, 11},
      {"definitions, lower", 5, false, 11}, {"definitions, higher", 40, false, 41},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCreateTableInput seq;
    seq.Fields = {MakeField(1, "No", field_type::kInteger, 0, field_subtype::kAutoInc),
                  MakeField(2, "Label", field_type::kString, 10)};
    seq.Indexes[0].FieldNumbers[0] = 1;
    seq.Indexes[0].Unique = true;
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName("Seq");
    cursor->SetExclusive(true);
    const TTextCharSet none{};
    TCreateTableInput created = seq;
    cursor->CreateTable(created, true, nullptr, none, none);
    cursor->OpenCursor();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    auto append = [&] {
      // The full copy widens Label and with it the record, so the buffer takes the current size on
      // each call and not the one from before the alter.
      record.assign(cursor->RecordSize(), 0);
      cursor->ClearRecordBuffer(record.data());
      // No is left unset, so the engine has to issue its value.
      cursor->SetFieldValue(2, record.data(), false, false, "x");
      cursor->AppendRecord(record.data(), false, false, false, false, true);
      // The value the new record holds: the highest of the table.
      std::int32_t highest = 0;
      cursor->SetIndexNumber(kNaturalOrderSlot);
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) {
        bool isNull = true;
        std::int32_t value = 0;
        cursor->GetFieldValue(1, record.data(), isNull, &value);
        if (!isNull) highest = std::max(highest, value);
      }
      return highest;
    };
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(append(), i);
    // append leaves the cursor in natural order; the search by No needs the primary index again.
    cursor->SetIndexNumber(0);
    for (std::int32_t no = 8; no <= 10; ++no) {
      std::vector<std::uint8_t> key(cursor->RecordSize(), 0);
      cursor->SetFieldValue(1, key.data(), false, false, &no);
      ASSERT_TRUE(cursor->FindKey(false, key.data(), record.data(), 0, false, 0));
      cursor->DeleteRecord(record.data(), false);
    }
    cursor->CloseCursor();

    TAlterTableInput input;
    input.Table = seq;
    input.Table.LastAutoInc = c.Given;
    input.NoBackup = true;
    // Widening Label from 10 to 20 forces the full copy. In the other cases only the description
    // and perhaps the counter change.
    if (c.FullCopy) input.Table.Fields[1] = MakeField(2, "Label", field_type::kString, 20);
    input.Table.Description = "sequence";
    cursor->AlterTable(input);
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetRecordCount(), 7);
    EXPECT_EQ(cursor->GetDescription(), "sequence");
    EXPECT_EQ(append(), c.Next);
    cursor->CloseCursor();
  }
}

TEST_F(AlterTableTest, PurgeRecordTakesOnlyTheKeysTheIndexesHold) {
  Fill(30);
  auto cursor = Cursor();
  cursor->OpenCursor();
  // Record 3's key leaves slot 1 first (as if that index were being
  // rebuilt); the purge must not need it there.
  std::vector<std::uint8_t> image(cursor->RecordSize(), 0);
  TDataCursor::SetRecordLink(image.data(), 3);
  {
    TRecord* record = nullptr;
    ASSERT_TRUE(cursor->FetchRecord(3, false, record));
    std::copy_n(record->Data(), cursor->Table()->GetRecordSize(), image.begin());
    cursor->ReleaseRecordBuffer(record);
  }
  // Set again because the copy has written over the start of the image since the first call.
  TDataCursor::SetRecordLink(image.data(), 3);
  // Taking out the key, the purge and the flush all happen under one write lock, and the flush
  // comes before the lock is given up.
  cursor->BeginWriteLock();
  {
    TCursorIndexKeys keys(*cursor);
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    keys.BuildKey(1, image.data(), key.data());
    keys.DeleteKey(1, key.data());
  }
  // 1 is the slot whose key was taken out above; the keys in the other indexes still have to be
  // removed.
  cursor->PurgeRecord(image.data(), 1);
  cursor->FlushBuffers({.Force = true, .BlobsChanged = true, .IndexChanged = true,
                        .DataChanged = true});
  cursor->EndWriteLock();
  cursor->CloseCursor();
  // Record 3 is the row with Id 3: Fill appends in Id order to a new table and deletes multiples
  // of 5 only.
  model_.erase(3);
  ExpectTable(model_);
}

// Progress in percent of the physical record count, each time it has grown
// by at least the session's step since the last report, then a final 100;
// for each path that reads the records and each step size.
TEST_F(AlterTableTest, ProgressIsReportedAtEachStepAndAtTheEnd) {
  struct TCase {
    const char* Name;
    bool Copy;
    std::uint16_t Steps;
  };
  const std::vector<TCase> cases = {
      {"rebuild, 20 steps", false, 20}, {"rebuild, 3 steps", false, 3},
      {"copy, 20 steps", true, 20},     {"copy, 7 steps", true, 7},
      {"copy, one step", true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* name : {"Claim.dbk", "Claim.ibk", "Claim.bbk"}) {
      std::remove(dir_.file(name).c_str());
    }
    Fill(37);
    session_->SetProgressSteps(c.Steps);
    // Whole-number division: 20 steps report each 5 percent, 7 steps each 14, 3 steps each 33. 0
    // steps means a step of 100.
    const std::int32_t step = c.Steps == 0 ? 100 : 100 / c.Steps;
    std::int32_t physical = 0;
    {
      auto cursor = Cursor();
      cursor->OpenCursor();
      // Progress is measured against all physical records, including the slots Fill freed by
      // deleting.
      physical = cursor->GetPhysicalRecordCount();
      cursor->CloseCursor();
    }
    std::vector<std::int32_t> expected;
    std::int32_t reported = 0;
    for (std::int32_t n = 1; n <= physical; ++n) {
      const std::int32_t percent = n * 100 / physical;
      // With 37 records and a step of 5, record 1 is at 2 percent and not reported, record 2 at 5
      // is, record 3 at 8 is not, record 4 at 10 is. The next report is 16, at record 6, since
      // record 5 is only at 13.
      if (percent - reported >= step) {
        expected.push_back(percent);
        reported = percent;
      }
    }
    // Added even if the loop has already reached 100: with a step of 100 the last record reports
    // 100 and the end reports it again, so two are expected.
    expected.push_back(100);
    TAlterTableInput input = Unchanged();
    if (c.Copy) {
      input.Table.IndexPageSize = 8192;
    } else {
      // Turning the direction of ByAmount rebuilds that index without losing anything, so no
      // question comes up.
      input.Table.Indexes[1].Descending = true;
    }
    std::vector<std::int32_t> progress;
    {
      auto cursor = Cursor();
      cursor->SetProgressCallback(&progress, [](void* data, std::int32_t percent) {
        static_cast<std::vector<std::int32_t>*>(data)->push_back(percent);
      });
      cursor->AlterTable(input);
    }
    EXPECT_EQ(progress, expected);
    ExpectTable(model_);
  }
  session_->SetProgressSteps(20);
}

// An integer field that becomes auto-increment keeps its values, and the
// counter goes above the highest of them, whatever value is given, so no
// value is issued twice (a copy reads the values, the table never counted
// them).
TEST_F(AlterTableTest, AnIntegerBecomingAutoIncrementCountsFromItsHighestValue) {
  struct TCase {
    const char* Name;
    std::int32_t Given;
    // One above the larger of 50, the highest value stored, and Given: 20 and 50 both lead to 51,
    // and 80 leads to 81.
    std::int32_t Next;
  };
  const std::vector<TCase> cases = {
      {"keep", -1, 51}, {"lower", 20, 51}, {"equal", 50, 51}, {"higher", 80, 81}};
  // The highest value is not the last one, so a counter that merely followed the last record read
  // would end at 12 and not at 50.
  const std::vector<std::int32_t> values = {3, 50, 7, 12};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCreateTableInput plain;
    plain.Fields = {MakeField(1, "No", field_type::kInteger),
                    MakeField(2, "Label", field_type::kString, 10)};
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName("Seq");
    cursor->SetExclusive(true);
    const TTextCharSet none{};
    TCreateTableInput created = plain;
    cursor->CreateTable(created, true, nullptr, none, none);
    cursor->OpenCursor();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    for (std::int32_t value : values) {
      cursor->ClearRecordBuffer(record.data());
      cursor->SetFieldValue(1, record.data(), false, false, &value);
      cursor->SetFieldValue(2, record.data(), false, false, "x");
      cursor->AppendRecord(record.data(), false, false, false, false, true);
    }
    // A NULL is no value issued.
    cursor->ClearRecordBuffer(record.data());
    cursor->SetFieldValue(2, record.data(), false, false, "null");
    cursor->AppendRecord(record.data(), false, false, false, false, true);
    cursor->CloseCursor();

    TAlterTableInput input;
    input.Table = plain;
    // The subtype of the field is the only change to the fields; the stored values are plain
    // integers before and after.
    input.Table.Fields[0].SubType = field_subtype::kAutoInc;
    input.Table.LastAutoInc = c.Given;
    input.NoBackup = true;
    cursor->AlterTable(input);
    cursor->OpenCursor();
    std::set<std::int32_t> kept;
    cursor->SetIndexNumber(kNaturalOrderSlot);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t value = 0;
      cursor->GetFieldValue(1, record.data(), isNull, &value);
      if (!isNull) kept.insert(value);
    }
    // Also shows that the NULL row stayed NULL: a number issued for it during the copy would be
    // one more value in the set.
    EXPECT_EQ(kept, std::set<std::int32_t>(values.begin(), values.end()));
    cursor->ClearRecordBuffer(record.data());
    cursor->SetFieldValue(2, record.data(), false, false, "new");
    cursor->AppendRecord(record.data(), false, false, false, false, true);
    std::int32_t highest = 0;
    // The cursor is still in natural order from the scan above, so it only has to go back to the
    // start.
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t value = 0;
      cursor->GetFieldValue(1, record.data(), isNull, &value);
      if (!isNull) highest = std::max(highest, value);
    }
    EXPECT_EQ(highest, c.Next);
    cursor->CloseCursor();
  }
}

// Each rebuild of the words frees the old word tree's pages for reuse: the
// index file does not grow with every change of the stop words.
TEST_F(AlterTableTest, RebuildingTheWordsAgainAndAgainReusesTheFreedPages) {
  Fill();
  std::vector<std::int32_t> pages;
  for (int round = 0; round < 6; ++round) {
    TAlterTableInput input = Unchanged();
    input.StopWordsGiven = true;
    // The word changes from round to round, so each alter really has a new list to build the word
    // index for.
    input.StopWords = {round % 2 == 0 ? "cat" : "fox"};
    input.NoBackup = true;
    Alter(input);
    auto cursor = Cursor();
    cursor->OpenCursor();
    pages.push_back(cursor->Table()->GetIndexPageCount());
    cursor->CloseCursor();
  }
  // Round 1 and round 5, the last, both use "fox" and so hold the same words; the page counts can
  // be compared directly.
  EXPECT_LE(pages.back(), pages[1]) << "pages leak with each rebuild";
  // The words are not compared, because ModelWords would still expect the current stop word.
  ExpectTable(model_, false);
}

}  // namespace
}  // namespace korvel
