// What a commit leaves in the caches must never hide another process's
// later writes: this process runs transactions of reads and changes, and
// between two of them a second process changes and deletes records. Each
// transaction must see the table as the model says it is, by slot and by
// every index, and the last state must be whole in the files.

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cursor/indexes/tests/index_table_fixture.h"
#include "cursor/writes/tests/helper/lock_process.h"

namespace korvel {
namespace {

using testing::Definition;
using testing::LockProcess;
using testing::TRow;

class CommitCacheTest : public testing::IndexTableFixture {
 protected:
  void SetUp() override {
    // A unique primary on Id, a unique index on Name and a non-unique one
    // on Code (the field the other process changes).
    Create(Definition("", {1}, true),
           {Definition("ByName", {2}, true), Definition("ByCode", {3}, false)});
    for (std::int32_t id = 1; id <= kRows; ++id) Add({id, "N" + std::to_string(id), id % 7});
    cursor_->CloseCursor(false);
    cursor_ = NewCursor("Claims");
    cursor_->OpenCursor();
    cursor_->SelectIndexNumber(kNaturalOrderSlot);
  }

  std::string Path() { return directory_->DirectoryPath(); }

  TRow Read(const std::uint8_t* image) {
    TRow row;
    bool isNull = false;
    std::vector<char> name(32, 0);
    cursor_->GetFieldValue(1, image, isNull, &row.Id);
    cursor_->GetFieldValue(2, image, isNull, name.data());
    cursor_->GetFieldValue(3, image, isNull, &row.Code);
    row.Name = name.data();
    return row;
  }

  // Record n as this process's cursor reads it now, by slot.
  TRow ReadSlot(std::int32_t n) {
    std::vector<std::uint8_t> image(cursor_->RecordSize());
    cursor_->SelectIndexNumber(kNaturalOrderSlot);
    cursor_->GotoPhysicalRecord(n);
    const ErrorCode code = cursor_->GetCurRecord(image.data(), false);
    if (code != KORVEL_NONE) return TRow{-static_cast<std::int32_t>(code), "", 0};
    return Read(image.data());
  }

  // Every live row found by its Id (primary) with the model's values; the
  // Codes under each value of the ByCode index are the model's.
  void ExpectIndexesAgree() {
    std::vector<std::uint8_t> key(cursor_->RecordSize(), 0);
    std::vector<std::uint8_t> out(cursor_->RecordSize(), 0);
    cursor_->SelectIndexNumber(0);
    for (const auto& [n, row] : model_) {
      cursor_->ClearRecordBuffer(key.data());
      std::int32_t id = row.Id;
      cursor_->SetFieldValue(1, key.data(), false, false, &id);
      ASSERT_TRUE(cursor_->FindKey(false, key.data(), out.data(), 0, false, 0)) << row.Id;
      EXPECT_EQ(Read(out.data()), row);
    }
    std::map<std::int32_t, std::set<std::int32_t>> byCode;
    for (const auto& [n, row] : model_) byCode[row.Code].insert(row.Id);
    cursor_->SelectIndexNumber(2);
    std::map<std::int32_t, std::set<std::int32_t>> walked;
    cursor_->SetToBegin();
    while (cursor_->GetNextRecord(out.data()) == KORVEL_NONE) {
      const TRow row = Read(out.data());
      walked[row.Code].insert(row.Id);
    }
    EXPECT_EQ(walked, byCode);
    cursor_->SelectIndexNumber(kNaturalOrderSlot);
  }

  static constexpr std::int32_t kRows = 40;
};

TEST_F(CommitCacheTest, AnotherProcessWritingBetweenTransactionsIsSeen) {
  auto other = std::make_unique<LockProcess>(Path(), "Claims");
  std::mt19937 random(36);
  std::vector<std::uint8_t> image(cursor_->RecordSize());
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // This process: a transaction that reads every record (filling the
    // caches with them and the index pages) and changes a few.
    const bool commit = round % 4 != 3;
    std::map<std::int32_t, TRow> kept = model_;
    directory_->StartTransaction(false);
    for (const auto& [n, row] : model_) EXPECT_EQ(ReadSlot(n), row) << "slot " << n;
    ExpectIndexesAgree();
    for (int change = 0; change < 3 && !model_.empty(); ++change) {
      auto at = model_.begin();
      std::advance(at, static_cast<long>(random() % model_.size()));
      const std::int32_t n = at->first;
      cursor_->GotoPhysicalRecord(n);
      ASSERT_EQ(cursor_->GetCurRecord(image.data(), false), KORVEL_NONE);
      const std::int32_t code = 100 + round * 10 + change;
      cursor_->SetFieldValue(3, image.data(), false, true, &code);
      cursor_->ModifyRecord(image.data(), true, false, true);
      at->second.Code = code;
    }
    if (commit) {
      directory_->CommitTransaction(false, true, false);
    } else {
      directory_->RollbackTransaction(false);
      model_ = kept;
    }
    // The other process, between two transactions: a change of Code and,
    // now and then, a delete.
    for (int change = 0; change < 2 && !model_.empty(); ++change) {
      auto at = model_.begin();
      std::advance(at, static_cast<long>(random() % model_.size()));
      const std::int32_t code = 500 + round * 10 + change;
      ASSERT_EQ(other->Ask("modify " + std::to_string(at->first) + " " + std::to_string(code)),
                "ok");
      at->second.Code = code;
    }
    if (round % 3 == 1) {
      auto at = model_.begin();
      std::advance(at, static_cast<long>(random() % model_.size()));
      ASSERT_EQ(other->Ask("delete " + std::to_string(at->first)), "ok");
      model_.erase(at);
    }
  }
  // Outside any transaction as well, and in the files.
  for (const auto& [n, row] : model_) EXPECT_EQ(ReadSlot(n), row) << "slot " << n;
  other.reset();
  cursor_->CloseCursor(false);
  cursor_ = NewCursor("Claims");
  cursor_->SetExclusive(true);
  cursor_->OpenCursor();
  ExpectIndexesMatchModel();
}

}  // namespace
}  // namespace korvel
