// Optimise of a table whose records hold no BLOB and no indexed word, with
// enough records to fill several of the batches in which such records go
// to the new table. Random appends, deletes and modifies (NULLs among the
// values), then an optimise in a random order: every row, RecordID and NULL
// must equal a model, each index order the model's, the slots must follow
// the order the optimise read in, and verify must find the table sound.
// Encrypted, the same table takes its records through the cache.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/indexes/tests/indexes_whole.h"
#include "cursor/tables/table_operations.h"
#include "storage/session/data_session.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel::plain_optimise {

// Field numbers count from 1 and must match the order of input.Fields in Create, since Put and Get
// address fields by them.
constexpr std::int32_t kId = 1;
constexpr std::int32_t kName = 2;
constexpr std::int32_t kAmount = 3;
constexpr std::int32_t kNote = 4;
// Amounts and notes are NULL where the model holds these.
constexpr std::int32_t kNullAmount = -1;

// Equality covers RecordID too, so a model row matches a row read from the table only after its
// RecordID has been read back into the model.
struct TRow {
  std::int32_t Id = 0;
  std::string Name;
  std::int32_t Amount = kNullAmount;
  std::string Note;  // empty: NULL
  std::int32_t RecordID = 0;
  bool operator==(const TRow&) const = default;
};

// Seed, encrypted.
class PlainOptimiseTest : public ::testing::TestWithParam<std::tuple<unsigned, bool>> {
 protected:
  PlainOptimiseTest() : session_(std::make_unique<TDataSession>(engine_)) {
    engine_.StartEngine("korvel.lck");
    directory_ = &session_->OpenDirectory("db", dir_.path(), false, false, 0);
  }
  // Closes the directory while the session and the engine are still alive; the members are
  // destroyed only after this body.
  ~PlainOptimiseTest() override { session_->CloseDirectory(directory_, true); }

  // Optimise and verify use the exclusive default, while the bulk changes run on a shared cursor.
  // An exclusive open needs the others closed first, so the test closes its cursor at each change.
  std::unique_ptr<TDataCursor> Cursor(bool exclusive = true) {
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName("Plain");
    cursor->SetExclusive(exclusive);
    return cursor;
  }

  // Plain(Id, Name, Amount, Note): primary on Id, "ByName" unique,
  // "ByAmount" not.
  void Create(bool encrypted) {
    TCreateTableInput input;
    input.Fields = {testing::MakeField(kId, "Id", field_type::kInteger),
                    testing::MakeField(kName, "Name", field_type::kString, 24),
                    testing::MakeField(kAmount, "Amount", field_type::kInteger),
                    testing::MakeField(kNote, "Note", field_type::kString, 60)};
    input.Indexes[0].FieldNumbers[0] = kId;
    input.Indexes[0].Unique = true;
    input.SecondaryCount = 2;
    input.Indexes[1].Name = "ByName";
    input.Indexes[1].FieldNumbers[0] = kName;
    // The unique index makes a repeated name an error, which is why the test draws its names
    // through freshName.
    input.Indexes[1].Unique = true;
    input.Indexes[2].Name = "ByAmount";
    input.Indexes[2].FieldNumbers[0] = kAmount;
    if (encrypted) {
      input.Encrypted = true;
      input.Password = "plain key";
      // The session is given the password so that cursors opened later can read the encrypted
      // table.
      session_->AddPassword("plain key");
    }
    const TTextCharSet none{};
    Cursor()->CreateTable(input, false, nullptr, none, none);
  }

  // A null pointer stores NULL, so the sentinel amount and the empty note become NULL here and Get
  // turns them back. RecordID is not written, as the cursor assigns it.
  static void Put(TDataCursor& cursor, std::uint8_t* record, const TRow& row) {
    cursor.SetFieldValue(kId, record, false, false, &row.Id);
    cursor.SetFieldValue(kName, record, false, false, row.Name.c_str());
    cursor.SetFieldValue(kAmount, record, false, false,
                         row.Amount == kNullAmount ? nullptr : &row.Amount);
    cursor.SetFieldValue(kNote, record, false, false,
                         row.Note.empty() ? nullptr : row.Note.c_str());
  }

  static TRow Get(TDataCursor& cursor, const std::uint8_t* record) {
    TRow row;
    bool isNull = false;
    // One buffer serves both strings; its 80 bytes hold the longer field, 60 characters, and a
    // terminator.
    std::vector<char> text(80, 0);
    cursor.GetFieldValue(kId, record, isNull, &row.Id);
    cursor.GetFieldValue(kName, record, isNull, text.data());
    row.Name = text.data();
    cursor.GetFieldValue(kAmount, record, isNull, &row.Amount);
    if (isNull) row.Amount = kNullAmount;
    // Cleared between the two reads so that no tail of the name can show up behind a shorter note.
    std::fill(text.begin(), text.end(), 0);
    cursor.GetFieldValue(kNote, record, isNull, text.data());
    row.Note = isNull ? std::string() : std::string(text.data());
    row.RecordID = TDataCursor::GetRecordID(record);
    return row;
  }

  // Looks the id up through the active index, so the primary must be selected first. A miss makes
  // ASSERT_TRUE return from this function only; the caller carries on.
  static void Find(TDataCursor& cursor, std::int32_t id, std::vector<std::uint8_t>& record) {
    std::vector<std::uint8_t> key(cursor.RecordSize(), 0);
    cursor.SetFieldValue(kId, key.data(), false, false, &id);
    ASSERT_TRUE(cursor.FindKey(false, key.data(), record.data(), 0, false, 0)) << id;
  }

  // The rows in the order of an index ("" primary, "-" the slots'
  // physical order).
  static std::vector<TRow> InOrder(TDataCursor& cursor, const std::string& index) {
    if (index == "-") {
      std::vector<TRow> rows;
      std::vector<std::uint8_t> record(cursor.RecordSize());
      // Physical record numbers run from 1 to the count inclusive. This walk expects a live record
      // in each slot, so it suits a freshly optimised table.
      for (std::int32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n) {
        TRecord* slot = nullptr;
        EXPECT_TRUE(cursor.FetchRecord(n, false, slot));
        if (slot == nullptr) break;
        // The slot's bytes are copied first so that its buffer can be released before the row is
        // decoded and on each turn of the loop.
        std::copy(slot->Data(), slot->Data() + cursor.RecordSize(), record.begin());
        cursor.ReleaseRecordBuffer(slot);
        EXPECT_TRUE(IsLiveRecordStatus(TDataCursor::GetRecordStatus(record.data()))) << n;
        rows.push_back(Get(cursor, record.data()));
      }
      return rows;
    }
    if (index.empty()) {
      cursor.SetIndexNumber(0);
    } else {
      cursor.SetIndexName(index);
    }
    cursor.SetToBegin();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    std::vector<TRow> rows;
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) rows.push_back(Get(cursor, record.data()));
    return rows;
  }

  // The model's rows in an index's order: NULL amounts first, equal ones by
  // RecordID.
  std::vector<TRow> ModelOrder(const std::string& index) const {
    // The map sorts by a tuple in which only the parts the index uses vary. RecordID is the third
    // part for ByAmount because emplace drops a duplicate key: amount 7 with RecordIDs 12 and 30
    // gives two entries in that order. NULL is -1 and sorts ahead of 0.
    std::map<std::tuple<std::int32_t, std::string, std::int32_t>, TRow> sorted;
    for (const auto& [id, row] : model_) {
      if (index == "ByName") {
        sorted.emplace(std::tuple{0, row.Name, 0}, row);
      } else if (index == "ByAmount") {
        sorted.emplace(std::tuple{row.Amount, std::string(), row.RecordID}, row);
      } else {
        sorted.emplace(std::tuple{id, std::string(), 0}, row);
      }
    }
    std::vector<TRow> rows;
    for (const auto& [key, row] : sorted) rows.push_back(row);
    return rows;
  }

  // Walks the table by each index in turn and so leaves the cursor off the primary. Callers select
  // index 0 again before they use Find.
  void ExpectModel(TDataCursor& cursor) {
    for (const char* index : {"", "ByName", "ByAmount"}) {
      EXPECT_TRUE(InOrder(cursor, index) == ModelOrder(index)) << "order of '" << index << "'";
    }
    EXPECT_EQ(cursor.GetRecordCount(), static_cast<std::int32_t>(model_.size()));
    testing::ExpectIndexesWhole(cursor);
  }

  bool Verifies() {
    auto cursor = Cursor();
    std::vector<std::string> lines;
    // The lambda captures nothing, so the list reaches it through the data pointer. Its lines are
    // reported only when verify fails.
    cursor->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    const bool clean = cursor->VerifyRepairTable(true, false, false, false);
    for (const std::string& line : lines) {
      if (!clean) ADD_FAILURE() << line;
    }
    return clean;
  }

  TDataEngine engine_;
  testing::TempDir dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  std::map<std::int32_t, TRow> model_;
};

TEST_P(PlainOptimiseTest, RowsSlotsAndIndexOrdersMatchTheModel) {
  const auto [seed, encrypted] = GetParam();
  Create(encrypted);
  // The seed fixes the whole run, including the order chosen for the optimise, so a failing case
  // can be repeated.
  std::mt19937 random(seed);
  std::set<std::string> names;
  auto freshName = [&] {
    std::string name;
    // Draws until the name is new to the set: 4213 becomes P0004213, and a second 4213 is drawn
    // again. Deletes and renames take names out of the set.
    do {
      char text[16];
      std::snprintf(text, sizeof text, "P%07u", static_cast<unsigned>(random() % 10000000));
      name = text;
    } while (!names.insert(name).second);
    return name;
  };
  auto fill = [&](TRow& row) {
    // One amount in eight is NULL on average and the rest fall in 0 to 39, clear of the sentinel.
    // With 24,000 rows that is some 525 per value, so ties broken by RecordID are common.
    row.Amount = random() % 8 == 0 ? kNullAmount : static_cast<std::int32_t>(random() % 40);
    row.Note = random() % 5 == 0 ? std::string() : "note " + std::to_string(random() % 100000);
  };
  {
    auto cursor = Cursor(false);
    cursor->OpenCursor();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    // Enough live records for more than one batch of images.
    constexpr std::int32_t kAppends = 24000;
    directory_->StartTransaction(false);
    for (std::int32_t id = 1; id <= kAppends; ++id) {
      TRow row;
      row.Id = id;
      row.Name = freshName();
      fill(row);
      cursor->ClearRecordBuffer(record.data());
      Put(*cursor, record.data(), row);
      cursor->AppendRecord(record.data(), false, false, false, false, true);
      model_[id] = row;
    }
    directory_->CommitTransaction(false, true, false);
    // Find needs the primary index, both in the loop below and when the RecordIDs are collected.
    cursor->SetIndexNumber(0);
    // Even if each step were a delete, 21,000 of the 24,000 rows would remain.
    for (int step = 0; step < 3000; ++step) {
      auto it = model_.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(random() % model_.size()));
      Find(*cursor, it->first, record);
      if (random() % 2 == 0) {
        cursor->DeleteRecord(record.data(), false);
        // The name leaves the set before the model row is erased, because it is read through the
        // same iterator.
        names.erase(it->second.Name);
        model_.erase(it);
        continue;
      }
      ASSERT_EQ(cursor->GetCurRecord(record.data(), true), KORVEL_NONE);
      TRow& row = it->second;
      if (random() % 2 == 0) {
        names.erase(row.Name);
        row.Name = freshName();
      }
      fill(row);
      Put(*cursor, record.data(), row);
      cursor->ModifyRecord(record.data(), true, false, false);
    }
    // RecordIDs are known only once the table has assigned them. They are read here and not again
    // until after the optimise has been checked, so that check proves the optimise kept them.
    for (auto& [id, row] : model_) {
      Find(*cursor, id, record);
      row.RecordID = TDataCursor::GetRecordID(record.data());
    }
    ExpectModel(*cursor);
    cursor->CloseCursor();
  }

  static const char* const kOrders[] = {"", "ByName", "ByAmount"};
  const std::string order = kOrders[random() % 3];
  SCOPED_TRACE("optimised in order '" + order + "'");
  auto cursor = Cursor();
  EXPECT_EQ(cursor->OptimizeTable(order, true), 0);
  // Verify opens its own exclusive cursor, so it runs before this one is opened.
  EXPECT_TRUE(Verifies());
  cursor->OpenCursor();
  // Equal counts mean the slots of the deleted records did not come over to the new table.
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), cursor->GetRecordCount());
  EXPECT_TRUE(InOrder(*cursor, "-") == ModelOrder(order)) << "slots in the optimise's order";
  ExpectModel(*cursor);

  // The rebuilt table goes on as any other: an append, a modify, a delete.
  std::vector<std::uint8_t> record(cursor->RecordSize());
  TRow added;
  // Well above the 24,000 ids in use, so the primary key cannot clash.
  added.Id = 1000000;
  added.Name = freshName();
  fill(added);
  cursor->ClearRecordBuffer(record.data());
  Put(*cursor, record.data(), added);
  cursor->AppendRecord(record.data(), false, false, false, false, true);
  model_[added.Id] = added;
  // ExpectModel left the cursor on another index.
  cursor->SetIndexNumber(0);
  Find(*cursor, model_.begin()->first, record);
  cursor->DeleteRecord(record.data(), false);
  model_.erase(model_.begin());
  // A reference into the model, so the fill below changes the expected row directly. The name
  // stays as it is, which keeps ByName unique.
  TRow& changed = std::next(model_.begin(), static_cast<std::ptrdiff_t>(model_.size() / 2))->second;
  Find(*cursor, changed.Id, record);
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), KORVEL_NONE);
  fill(changed);
  Put(*cursor, record.data(), changed);
  cursor->ModifyRecord(record.data(), true, false, false);
  // The appended row has no RecordID in the model yet, and without it the comparison would fail.
  for (auto& [id, row] : model_) {
    Find(*cursor, id, record);
    row.RecordID = TDataCursor::GetRecordID(record.data());
  }
  ExpectModel(*cursor);
  cursor->CloseCursor();
  EXPECT_TRUE(Verifies());
}

// Two seeds, each plain and encrypted, make four runs.
INSTANTIATE_TEST_SUITE_P(SeedsAndCiphers, PlainOptimiseTest,
                         ::testing::Combine(::testing::Values(5u, 20261215u),
                                            ::testing::Bool()));

}  // namespace korvel::plain_optimise
