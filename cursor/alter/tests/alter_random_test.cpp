// Random sequences of structure changes against a model: appends and
// deletes through the write path between changes, then one of a new or
// dropped unique index (questions answered at random, a stop now and then),
// new stop words, a wider or narrower Name (a full copy), or a new
// description. After every step the table holds exactly the model's rows,
// keys and words.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cursor/alter/tests/alter_table_fixture.h"

namespace korvel {
namespace {

using testing::AlterTableFixture;
using testing::TClaimRow;
using testing::TLossAnswers;

// The fixture's model_ holds the rows the table should have, and the members at the end of this
// class hold the definition it should have. Current builds the next input from those members, so
// one left stale would undo or repeat an earlier change.
class AlterRandomTest : public AlterTableFixture {
 protected:
  // The live Ids in physical order.
  std::vector<std::int32_t> PhysicalOrder() {
    // This order decides which record of a repeated Amount survives a unique index. Id order
    // cannot stand in for it once records have been deleted and others appended.
    auto cursor = Cursor();
    cursor->OpenCursor();
    std::vector<std::int32_t> ids;
    cursor->SetIndexNumber(kNaturalOrderSlot);
    cursor->SetToBegin();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) ids.push_back(Get(*cursor, record.data()).Id);
    cursor->CloseCursor();
    return ids;
  }

  void AppendAndDelete(std::mt19937& random) {
    auto cursor = Cursor();
    cursor->OpenCursor();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    for (int i = 0; i < 4; ++i) {
      TClaimRow row;
      row.Id = nextId_++;
      row.Name = "R" + std::to_string(row.Id);
      // A repeated Amount would break the unique index while it exists, so each row then gets 1000
      // + Id: Id 31 stores 1031, clear of the random 0 to 9.
      row.Amount = uniqueAmount_ ? 1000 + row.Id : static_cast<std::int32_t>(random() % 10);
      row.Notes = Words(random);
      cursor->ClearRecordBuffer(record.data());
      cursor->SetFieldValue(testing::kClaimId, record.data(), false, false, &row.Id);
      cursor->SetFieldValue(testing::kClaimName, record.data(), false, false, row.Name.c_str());
      cursor->SetFieldValue(testing::kClaimAmount, record.data(), false, false, &row.Amount);
      (void)cursor->OpenBlob(testing::kClaimNotes, record.data(), false, false, false,
                             TDataCursor::kBlobModeWrite);
      cursor->PutBlob(testing::kClaimNotes, record.data(), false,
                      static_cast<std::int32_t>(row.Notes.size()), row.Notes.data(), 0);
      cursor->AppendRecord(record.data(), false, false, false, false, true);
      cursor->FreeAllBlobs(true);
      model_[row.Id] = row;
    }
    cursor->SetIndexNumber(0);
    for (int i = 0; i < 2 && !model_.empty(); ++i) {
      auto it = model_.begin();
      std::advance(it, static_cast<long>(random() % model_.size()));
      std::int32_t id = it->first;
      std::vector<std::uint8_t> key(cursor->RecordSize(), 0);
      cursor->SetFieldValue(testing::kClaimId, key.data(), false, false, &id);
      ASSERT_TRUE(cursor->FindKey(false, key.data(), record.data(), 0, false, 0));
      cursor->DeleteRecord(record.data(), false);
      model_.erase(it);
    }
    // RecordIDs and hashes as written.
    for (const auto& [id, row] : Rows(*cursor)) {
      // The rows went into the model before these two values were known. An Id the model lacks
      // would gain an entry here whose own Id is 0, which does not match the row in the table.
      model_[id].RecordID = row.RecordID;
      model_[id].Hash = row.Hash;
    }
    cursor->CloseCursor();
  }

  // The table's current definition as an alter input.
  TAlterTableInput Current() const {
    // Unchanged describes the table as Fill created it, so the changes made since have to be put
    // on top; without that the next alter would also take them back.
    TAlterTableInput input = Unchanged();
    input.Table.Fields[1] =
        testing::MakeField(testing::kClaimName, "Name", field_type::kString, nameSize_);
    if (uniqueAmount_) {
      input.Table.SecondaryCount = 2;
      input.Table.Indexes[2].Name = "OneOfEach";
      input.Table.Indexes[2].FieldNumbers[0] = testing::kClaimAmount;
      input.Table.Indexes[2].Unique = true;
    }
    input.StopWordsGiven = true;
    input.StopWords.assign(stopWords_.begin(), stopWords_.end());
    return input;
  }

  void ExpectModel() {
    // Words are left out of this check because ModelWords knows nothing of stop words; they are
    // compared below, once the stop words have been taken out.
    ExpectTable(model_, false);
    auto words = ModelWords(model_);
    for (auto it = words.begin(); it != words.end();) {
      // ModelWords gives upper case while the stop words chosen from kWords are lower case: "RED"
      // is looked up as "red".
      std::string lower = it->first;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      it = stopWords_.count(lower) != 0 ? words.erase(it) : std::next(it);
    }
    auto cursor = Cursor();
    cursor->OpenCursor();
    EXPECT_EQ(WordKeys(*cursor), words);
    EXPECT_EQ(cursor->GetFieldDef(testing::kClaimName).Descriptor.DeclaredSize, nameSize_);
    EXPECT_EQ(cursor->IndexExists("OneOfEach"), uniqueAmount_);
    cursor->CloseCursor();
  }

  std::int32_t nextId_ = 1;
  bool uniqueAmount_ = false;
  std::uint16_t nameSize_ = 30;
  std::set<std::string> stopWords_;
};

// The draws come from mt19937 with fixed seeds and plain remainders, so a failing seed and step
// can be repeated exactly. Each step works out the expected rows from the model and the scripted
// answers, not from the altered table.
TEST_F(AlterRandomTest, RandomChangesKeepTheModel) {
  static const char* const kWords[] = {"red", "green", "blue", "cat", "mat", "sat",
                                       "ocean", "delta", "ridge", "amber", "fox", "lantern"};
  for (const std::uint32_t seed : {11u, 29u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Fill(30, seed);
    nextId_ = 31;
    uniqueAmount_ = false;
    nameSize_ = 30;
    // The engine's default list holds none of the test's words.
    stopWords_.clear();
    {
      auto cursor = Cursor();
      cursor->OpenCursor();
      // Current hands the stop words over with each change, so the set must start as the list the
      // new table really has; an empty set would make the first step a change of stop words too.
      const TLocaleStringList& list = cursor->GetTextIndexStopWords();
      for (int i = 0; i < list.Count(); ++i) stopWords_.insert(list[i]);
      cursor->CloseCursor();
    }
    for (int step = 0; step < 8; ++step) {
      AppendAndDelete(random);
      TAlterTableInput input = Current();
      input.NoBackup = random() % 2 == 0;
      TLossAnswers answers;
      const auto kind = random() % 4;
      SCOPED_TRACE("step " + std::to_string(step) + ", change " + std::to_string(kind));
      std::map<std::int32_t, TClaimRow> expected = model_;
      if (kind == 0) {
        if (uniqueAmount_) {
          input.Table.SecondaryCount = 1;
          input.Table.Indexes[2] = {};
          uniqueAmount_ = false;
        } else {
          // Continue mostly; one stop in five leaves everything.
          answers.Answers.clear();
          bool stops = false;
          // Each answer is a stop with a chance of 1 in 40. The script ends at the first stop or
          // after 64 answers, and a question beyond its end gets the last answer again.
          for (int i = 0; i < 64; ++i) {
            const bool go = random() % 40 != 0;
            answers.Answers.push_back({go, false});
            if (!go) break;
          }
          input.Table.SecondaryCount = 2;
          input.Table.Indexes[2].Name = "OneOfEach";
          input.Table.Indexes[2].FieldNumbers[0] = testing::kClaimAmount;
          input.Table.Indexes[2].Unique = true;
          // Plays the build of the unique index: the first record of an Amount is kept, each later
          // one costs a question and is dropped if the answer is to go on. Amounts 4, 7, 4 ask
          // once, for the third record.
          std::set<std::int32_t> seen;
          std::map<std::int32_t, TClaimRow> kept;
          std::size_t asked = 0;
          for (const std::int32_t id : PhysicalOrder()) {
            if (seen.insert(model_[id].Amount).second) {
              kept[id] = model_[id];
            } else if (!stops) {
              const std::size_t i = std::min(asked, answers.Answers.size() - 1);
              ++asked;
              if (!answers.Answers[i].ContinueOn) stops = true;
            }
          }
          // After a stop neither the rows nor uniqueAmount_ change, so the next Current still
          // describes a table without the index.
          if (!stops) {
            expected = kept;
            uniqueAmount_ = true;
          }
        }
      } else if (kind == 1) {
        stopWords_.clear();
        for (int i = 0; i < 3; ++i) stopWords_.insert(kWords[random() % 12]);
        input.StopWords.assign(stopWords_.begin(), stopWords_.end());
      } else if (kind == 2) {
        // The Ids reach 62 at most, so names such as "R62" fit both sizes and narrowing cuts
        // nothing off.
        nameSize_ = nameSize_ == 30 ? 40 : 30;
        input.Table.Fields[1] =
            testing::MakeField(testing::kClaimName, "Name", field_type::kString, nameSize_);
      } else {
        input.Table.Description = "step " + std::to_string(step);
      }
      auto cursor = Cursor();
      cursor->SetDataLossCallback(&answers, &TLossAnswers::Routine);
      cursor->AlterTable(input);
      model_ = expected;
      if (kind == 2) {
        // The values are the same; their hash follows the new definition
        // (the rows check that it is the one computed from the record).
        auto reader = Cursor();
        reader->OpenCursor();
        for (const auto& [id, row] : Rows(*reader)) {
          // Using [] on a missing Id would add it. The test with count keeps a row that should be
          // gone out of the model, so ExpectModel still sees the difference.
          if (model_.count(id) != 0) model_[id].Hash = row.Hash;
        }
        reader->CloseCursor();
      }
      ExpectModel();
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace korvel
